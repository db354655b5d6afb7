// Session statistics: a snapshot for diagnostics and the glue's policies.
#include <cstdio>
#include <cstring>

#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_ice_state.h"
#include "netplay/rnet_session.h"
#include "netplay/rnet_session_internal.h"

namespace {

// Fills one flat record with a reading of a session: tick progress, stalls, desync, ICE path,
// state transfer, receive ages and readiness. rnet_session_get_stats zeroes the record, reads the
// clock once and hands the record to ice_texts and state_fields, so a field they leave alone reads
// as zero. The backlog comes late because on a guest it is the remote lead worked out earlier.
// Ages go through the subtraction here, which gives 0 when a stamp is later than the clock reading
// instead of wrapping to a huge number.
uint64_t since(uint64_t now, uint64_t then) { return now >= then ? now - then : 0; }

// The ICE path word and, on one agent, the selected candidates.
void ice_texts(const RNetSession *s, RNetSessionStats *out) {
  // A hub has an agent per guest and so no single selected pair: the path word comes from the
  // combined state, and ice_local and ice_remote stay empty.
  if (s->hub_mask) {
    int state = rnet_session_ice_state(s);
    snprintf(out->ice_path, sizeof(out->ice_path), "%s",
             state == RNET_ICE_FAILED ? "failed" : state == RNET_ICE_COMPLETED ? "hub" : "pending");
    return;
  }
  if (!s->ice_agent) {
    snprintf(out->ice_path, sizeof(out->ice_path), "lan");
    return;
  }
  // The agent's selected-pair query takes its own lock; the session stays unchanged.
  RNetIceAgent *agent = s->ice_agent;
  char kind[16];
  rnet_ice_agent_selected_info(agent, kind, sizeof(kind), out->ice_local, sizeof(out->ice_local), out->ice_remote,
                               sizeof(out->ice_remote));
  // Failure outranks the pair: a failed agent reads "failed" whatever kind it reported.
  if (rnet_ice_agent_state(agent) == RNET_ICE_FAILED)
    snprintf(out->ice_path, sizeof(out->ice_path), "failed");
  else
    snprintf(out->ice_path, sizeof(out->ice_path), "%s", kind[0] ? kind : "pending");
}

// An outgoing transfer goes before an incoming one, and that before a probe, when choosing what
// state_op and the progress describe; the lowest active slot stands for the incoming ones.
void state_fields(const RNetSession *s, RNetSessionStats *out) {
  const RNetSessionState &st = s->state;
  const RNetStateIncoming *first_in = nullptr;
  for (int slot = 0; slot < RNET_SLOTS_MAX; slot++) {
    if (!st.in[slot].active) continue;
    out->incoming_mask |= (uint8_t)(1u << slot);
    if (!first_in) first_in = &st.in[slot];
  }
  out->state_busy = st.out.active || first_in || st.probe.active;
  if (st.out.active) {
    out->state_op = st.out.op;
    out->state_sending = 1;
    out->state_total = st.out.total;
    // Progress is that of the slowest receiver: with a total of 1000 and acknowledgements of 1000
    // and 400, state_done is 400 and only the first receiver's done bit is set. Without receivers
    // it stays at the total.
    uint32_t lowest = st.out.total;
    for (int slot = 0; slot < RNET_SLOTS_MAX; slot++)
      if ((st.out.receivers >> slot) & 1 && st.out.acked[slot] < lowest) lowest = st.out.acked[slot];
    out->state_done = lowest;
    out->state_receivers = st.out.receivers;
    for (int slot = 0; slot < RNET_SLOTS_MAX; slot++)
      if ((st.out.receivers >> slot) & 1 && st.out.acked[slot] >= st.out.total) out->state_receivers_done |= 1u << slot;
  } else if (first_in) {
    out->state_op = first_in->op;
    out->state_total = first_in->size;
    out->state_done = first_in->contiguous;
  } else if (st.probe.active) {
    out->state_op = st.probe.op;
  }
  if (st.probe.prober) {
    out->probe_targets = st.probe.targets;
    out->probe_replied = st.probe.replied;
  }
}

// Host authority: a guest's backlog is its remote lead; the host's is the
// largest distance of a guest's acknowledgement behind the simulation.
int32_t backlog(const RNetSession *s, int32_t remote_lead) {
  if (!s->config.host_authority) return -1;
  if (!s->is_host) return remote_lead;
  // -1 stands when no active guest has a known acknowledgement.
  int32_t worst = -1;
  for (int slot = 1; slot < s->config.slots && slot < RNET_SLOTS_MAX; slot++) {
    if (!rnet_session_slot_active_remote(s, slot) || !s->input.ack_known[slot]) continue;
    uint32_t ack = s->input.slot_ack[slot];
    if (ack == RNET_TICK_NONE) continue;
    // The signed difference holds across a wrap of the tick counter. At tick 100 an
    // acknowledgement of 97 gives 3; one of 103 gives -3, which is raised to -1.
    int32_t d = (int32_t)(s->sim_tick - ack);
    if (d < -1) d = -1;
    if (d > worst) worst = d;
  }
  return worst;
}

}  // namespace

void rnet_session_get_stats(const RNetSession *s, RNetSessionStats *out) {
  if (!out) return;
  // Must come first: the masks below are built with |= and the hub's drops with +=.
  memset(out, 0, sizeof(*out));
  if (!s) return;
  const uint64_t now = rnet_session_now(s);
  const int slots = s->config.slots < RNET_SLOTS_MAX ? (int)s->config.slots : (int)RNET_SLOTS_MAX;
  out->sim_tick = s->sim_tick;
  out->delay = s->delay;
  out->local_slot = s->config.local_slot;
  out->slots = s->config.slots;
  out->running = s->link_state == RNET_LINK_RUNNING;
  out->peer_gone = s->peer_gone;
  // 0 also means that nothing was received yet; the per-slot ages below use -1 for that.
  out->peer_rx_age_ms = s->last_rx_ms ? since(now, s->last_rx_ms) : 0;

  bool any_tip = false;
  uint32_t tip = 0;
  for (int slot = 0; slot < slots; slot++) {
    uint32_t t = 0;
    if (!rnet_session_remote_tip(s, slot, &t)) continue;
    // Newest by signed difference, so a tip of 1 beats 0xFFFFFFFE (difference 3) after a wrap.
    if (!any_tip || (int32_t)(t - tip) > 0) tip = t;
    any_tip = true;
  }
  out->remote_tip = any_tip ? tip : 0;
  bool any_remote = false;
  for (int slot = 0; slot < slots; slot++) any_remote |= rnet_session_slot_active_remote(s, slot) != 0;
  out->remote_lead = any_remote ? (int32_t)(out->remote_tip - s->sim_tick) : 0;

  const RNetAdmitStats &a = s->admit;
  out->stall_reason = a.stall_reason;
  out->consecutive_stalls = a.consecutive_stalls;
  out->admits = a.admits;
  out->stall_streaks = a.stall_streaks;
  // A stall still running is timed from its start; otherwise the stored length is used. The
  // maximum below takes in the running one, so it is never less than stall_ms.
  out->stall_ms = a.stall_start_ms ? (uint32_t)since(now, a.stall_start_ms) : a.stall_ms;
  out->stall_max_ms = a.stall_max_ms > out->stall_ms ? a.stall_max_ms : out->stall_ms;
  out->desync = s->confirm.desync;
  out->desync_tick = s->confirm.desync_tick;
  out->desync_local_hash = s->confirm.desync_local_hash;
  out->desync_remote_hash = s->confirm.desync_remote_hash;

  out->ice_state = rnet_session_ice_state(s);
  ice_texts(s, out);
  if (s->ice_agent) out->ice_recv_drops = rnet_ice_agent_recv_drops(s->ice_agent);
  for (int slot = 1; slot < RNET_SLOTS_MAX; slot++)
    if (s->hub_agents[slot]) out->ice_recv_drops += rnet_ice_agent_recv_drops(s->hub_agents[slot]);

  state_fields(s, out);
  out->packets_rx = s->packets_rx;
  out->input_sends = s->input_sends;
  out->bye_mask = s->bye_mask;
  for (int k = 0; k < RNET_SLOTS_MAX; k++) {
    if (k >= slots || k == s->config.local_slot || !s->slot_rx_ms[k])
      out->slot_rx_age_ms[k] = -1;
    else
      out->slot_rx_age_ms[k] = (int64_t)since(now, s->slot_rx_ms[k]);
  }
  out->host_authority = s->config.host_authority;
  out->rows_dropped = s->input.rows_dropped;
  out->resend_rows = s->input.resend_rows;
  out->backlog = backlog(s, out->remote_lead);
  out->input_jumps = s->input.input_jumps;
  out->presend = s->input.presend;
  for (int k = 0; k < slots; k++) {
    // A ready bit means there is nothing to wait for: the slot said so, is inactive, is this
    // side's own player, or the match runs already. An observer's own slot gets no such exemption.
    bool player_here = !s->observer && k == s->config.local_slot;
    if (s->ready[k] || !rnet_session_slot_active(s, k) || player_here || out->running) out->ready_mask |= 1u << k;
  }
}
