// State transfers and state probes: blocks of up to 8 MiB over the session's
// datagrams with a sliding window, per-receiver acknowledgements,
// retransmission and, on ICE paths, an adaptive window; probes that ask the
// receivers whether they already hold a block.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_session.h"
#include "netplay/rnet_session_internal.h"

namespace {

// The kUdp values are fixed for a transfer, while the kIce ones are the start timeout and the
// bounds between which a new transfer's window and chunk count are clamped. Windows are in bytes,
// chunk counts are per call of drive_sender, and the timeouts and intervals are milliseconds on
// the session clock.
enum : uint32_t {
  kChunk = RNET_CHUNK_MAX,
  kUdpWindow = 256 * 1024,
  kUdpChunks = 128,
  kUdpTimeout = 40,
  kIceWindowMin = 32 * 1024,
  kIceWindowMax = 256 * 1024,
  kIceChunksMin = 16,
  kIceChunksMax = 64,
  kIceTimeout = 80,
  kBeginResendUdp = 40,
  kBeginResendIce = 80,
  kProbeResend = 8,
  kReplyResend = 50,
  kDirectAckEvery = 20,
  kProgressLineEvery = 500,
};
constexpr uint64_t kBeginDeadlineMs = 10000;
// A transfer whose data stops: the receiver gives it up after this long
// without a new chunk, the sender gives up a receiver whose acknowledgement
// has not risen for twice as long.
constexpr uint64_t kStallMs = 5000;

bool on_ice(const RNetSession *s) {
  return s->transport.mode == RNET_TRANSPORT_ICE || s->transport.mode == RNET_TRANSPORT_ICE_HUB;
}

// Returns a mask with one bit per slot. Op 5 goes to slot 0 alone; other ops go to the paired peer
// when rb_peer_slot is set, otherwise to each active remote slot. An empty mask makes the callers
// refuse to start a transfer or a probe.
uint32_t receivers_of(const RNetSession *s, uint8_t op) {
  if (op == 5) return 1u;
  if (s->rb_peer_slot >= 0)
    return rnet_session_slot_active_remote(s, s->rb_peer_slot) ? 1u << s->rb_peer_slot : 0u;
  uint32_t mask = 0;
  for (int slot = 0; slot < RNET_SLOTS_MAX; slot++)
    if (rnet_session_slot_active_remote(s, slot)) mask |= 1u << slot;
  return mask;
}

bool incoming_unfinished(const RNetStateIncoming &in) { return in.active && !in.complete; }

// Unlike rnet_session_state_transfer_active, this also counts a transfer that is complete but not
// yet released. A finished buffer therefore blocks new transfers and probes until one of the
// finish calls frees it.
bool any_transfer_active(const RNetSession *s) {
  if (s->state.out.active) return true;
  for (const RNetStateIncoming &in : s->state.in)
    if (in.active) return true;
  return false;
}

// A probe for size 0 runs like the others but does not mark the session busy.
bool probe_holds_busy(const RNetStateProbe &p) { return p.active && p.size != 0; }

// The busy flag is derived from the transfers and the probe, so call this after a change to either
// that may end the busy state.
void recompute_busy(RNetSession *s) {
  s->state.busy = (rnet_session_state_transfer_active(s) || probe_holds_busy(s->state.probe)) ? 1 : 0;
}

// The done_ fields outlive the reset on purpose: on_reply uses them to answer a receiver that
// missed the DONE message and is still repeating its reply.
void clear_probe(RNetSession *s) {
  RNetStateProbe &p = s->state.probe;
  uint8_t done = p.done, done_op = p.done_op, done_target = p.done_target;
  uint32_t done_size = p.done_size, done_checksum = p.done_checksum;
  p = RNetStateProbe{};
  p.done = done;
  p.done_op = done_op;
  p.done_target = done_target;
  p.done_size = done_size;
  p.done_checksum = done_checksum;
  if (!rnet_session_state_transfer_active(s)) s->state.busy = 0;
}

// Frees the sender's private copy and resets every outgoing field. The reader value RNET_SLOTS_MAX
// stands for the outgoing transfer, so it must not survive the buffer.
void release_out(RNetSession *s) {
  free(s->state.out.data);
  s->state.out = RNetStateOutgoing{};
  if (s->state.reader == RNET_SLOTS_MAX) s->state.reader = -1;
}

// Works on an idle slot too, since its data pointer is null. The announcement for the slot is
// kept, which lets late chunks and repeated BEGINs of a finished transfer still be acknowledged.
void release_in(RNetSession *s, int slot) {
  RNetStateIncoming &in = s->state.in[slot];
  // The upload the host asked for is over once its transfer goes.
  if (in.active && in.op == 5 && s->state.upload_from == slot + 1) s->state.upload_from = 0;
  free(in.data);
  memset(&in, 0, sizeof(in));
  if (s->state.reader == slot) s->state.reader = -1;
}

// ---- sends ----

void send_begin(RNetSession *s) {
  // The receiver mask travels as one byte, so just bits 0 to 7 reach the wire.
  const RNetStateOutgoing &o = s->state.out;
  uint8_t buf[64];
  int len = rnet_proto_encode_state_begin_to(buf, sizeof buf, s->config.protocol_tag, s->config.session_id,
                                             s->wire_slot, o.op, o.target, (uint8_t)(o.receivers & 0xff), o.xfer_id,
                                             o.total, o.checksum);
  if (len > 0) rnet_session_send_raw(s, buf, len);
}

// Acknowledgements are cumulative: the value is the number of bytes held without a gap from the
// start, so a lost one is covered by the next.
void send_ack(RNetSession *s, uint32_t id, uint32_t contiguous) {
  uint8_t buf[64];
  int len = rnet_proto_encode_state_ack(buf, sizeof buf, s->config.protocol_tag, s->config.session_id, s->wire_slot,
                                        id, contiguous);
  if (len > 0) rnet_session_send_raw(s, buf, len);
}

// The message carries the seats already heard from, and on_probe stays silent on a seat whose bit
// is set. A repeat thus draws answers just from those still missing.
void send_probe(RNetSession *s) {
  const RNetStateProbe &p = s->state.probe;
  uint8_t buf[64];
  int len = rnet_proto_encode_state_probe_ex(buf, sizeof buf, s->config.protocol_tag, s->config.session_id,
                                             s->wire_slot, p.op, p.target, p.size, p.checksum,
                                             (uint8_t)(p.replied & 0xff));
  if (len > 0) rnet_session_send_raw(s, buf, len);
}

// The answer is a parameter because the first reply goes out before it is stored in the probe;
// repeats pass the stored value.
void send_reply(RNetSession *s, int have) {
  const RNetStateProbe &p = s->state.probe;
  uint8_t buf[64];
  int len = rnet_proto_encode_state_probe_reply(buf, sizeof buf, s->config.protocol_tag, s->config.session_id,
                                                s->wire_slot, p.op, p.target, have, p.size, p.checksum);
  if (len > 0) rnet_session_send_raw(s, buf, len);
}

void send_done(RNetSession *s, uint8_t op, uint8_t target, uint32_t size, uint32_t checksum) {
  uint8_t buf[64];
  int len = rnet_proto_encode_state_probe_done(buf, sizeof buf, s->config.protocol_tag, s->config.session_id,
                                               s->wire_slot, op, target, size, checksum);
  if (len > 0) rnet_session_send_raw(s, buf, len);
}

// ---- sender ----

uint32_t min_acked(const RNetStateOutgoing &o) {
  // Starting from the total means that an empty receiver mask counts as fully acknowledged.
  // Dropping the last receiver therefore completes the transfer instead of leaving it open.
  uint32_t min = o.total;
  for (int r = 0; r < RNET_SLOTS_MAX; r++)
    if ((o.receivers >> r) & 1 && o.acked[r] < min) min = o.acked[r];
  return min;
}

// Completion keeps the transfer active and its data allocated so that
// rnet_session_state_take_ready_from can hand it out. On ICE the window reached here can only
// raise the learned values; losses lower them in drive_sender.
void check_complete(RNetSession *s) {
  RNetStateOutgoing &o = s->state.out;
  if (!o.active || o.complete || min_acked(o) < o.total) return;
  o.complete = 1;
  if (on_ice(s)) {
    if (s->state.learned_window < o.window_bytes) s->state.learned_window = o.window_bytes;
    if (s->state.learned_chunks < o.chunks_per_pass) s->state.learned_chunks = o.chunks_per_pass;
  }
  recompute_busy(s);
}

// One pass of the sender: repeat the BEGIN if needed, rewind for receivers that timed out, then
// send the next chunks the window allows. There is one send position for all receivers, so a
// rewind for one of them repeats data for the whole group.
void drive_sender(RNetSession *s) {
  RNetStateOutgoing &o = s->state.out;
  if (!o.active || o.complete || !o.data) return;
  uint64_t now = rnet_session_now(s);
  bool ice = on_ice(s);
  // A receiver at zero may have missed the BEGIN, without which it cannot place chunks. The zero
  // acknowledgement that answers a BEGIN does not count as progress, so the repeats go on until
  // its first bytes are acknowledged.
  bool any_zero = false;
  for (int r = 0; r < RNET_SLOTS_MAX; r++)
    if ((o.receivers >> r) & 1 && o.acked[r] == 0) any_zero = true;
  if (any_zero && now - o.last_begin_ms >= (ice ? kBeginResendIce : kBeginResendUdp)) {
    send_begin(s);
    o.last_begin_ms = now;
  }
  uint32_t min = min_acked(o);
  if (min < o.total) {
    bool loss = false;
    for (int r = 0; r < RNET_SLOTS_MAX; r++) {
      if (!((o.receivers >> r) & 1) || o.acked[r] >= o.total) continue;
      // progress_ms is the retransmission timer: it restarts on a rising acknowledgement and also
      // on a timeout. Until either has happened it is zero and the start of the transfer is used.
      uint64_t last = o.progress_ms[r] ? o.progress_ms[r] : o.start_ms;
      if (now - last < o.rto_ms) continue;
      // Restarting the timer gives the repeated chunks a full timeout to be acknowledged before
      // the next rewind.
      o.progress_ms[r] = now;
      bool rewound = false;
      // When several receivers time out in one pass, the position ends at the lowest
      // acknowledgement among them, as each step can only move it back.
      if (o.acked[r] < o.send_pos) {
        o.send_pos = o.acked[r];
        rewound = true;
      }
      if (rewound || o.acked[r] == min) loss = true;
    }
    // The flag makes the window shrink once per pass, however many receivers timed out. For
    // example 65536 bytes becomes 32768, 16 chunks become 8 and a timeout of 80 ms becomes 100;
    // the floors are 8192 bytes and 4 chunks, the ceiling 180 ms.
    if (loss && ice) {
      o.window_bytes = (o.window_bytes > 16384 ? o.window_bytes : 16384) / 2;
      if (o.window_bytes < 8192) o.window_bytes = 8192;
      o.chunks_per_pass = (o.chunks_per_pass > 8 ? o.chunks_per_pass : 8) / 2;
      if (o.chunks_per_pass < 4) o.chunks_per_pass = 4;
      o.rto_ms = o.rto_ms + 20 < 180 ? o.rto_ms + 20 : 180;
      // Lowering the learned values at once makes the next transfer start carefully even if this
      // one never completes.
      if (s->state.learned_window > o.window_bytes) s->state.learned_window = o.window_bytes;
      if (s->state.learned_chunks > o.chunks_per_pass) s->state.learned_chunks = o.chunks_per_pass;
    }
  }
  // After a rewind an acknowledgement can jump past the send position, because the receiver
  // already held the later chunks. Skipping ahead avoids sending them again.
  if (o.send_pos < min) o.send_pos = min;
  // The window is counted from the slowest receiver. With 11200 bytes acknowledged and a window of
  // 32768 the limit is 43968; the limit applies to where a chunk starts, so the one at 43680 still
  // goes out and ends at 44800.
  uint64_t limit64 = (uint64_t)min + o.window_bytes;
  uint32_t limit = limit64 < o.total ? (uint32_t)limit64 : o.total;
  uint8_t buf[RNET_CHUNK_MAX + 64];
  for (uint32_t n = 0; o.send_pos < limit && n < o.chunks_per_pass; n++) {
    // The last chunk is cut to what remains: a block of 3000 bytes goes out as 1120, 1120 and 760.
    uint32_t len = o.total - o.send_pos < kChunk ? o.total - o.send_pos : kChunk;
    int wire = rnet_proto_encode_state_chunk(buf, sizeof buf, s->config.protocol_tag, s->config.session_id,
                                             s->wire_slot, o.xfer_id, o.send_pos, o.data + o.send_pos, (int)len);
    if (wire > 0) rnet_session_send_raw(s, buf, wire);
    o.send_pos += len;
  }
  o.last_pass_ms = now;
  // A line is printed when the slowest acknowledgement has moved, or after 500 ms without
  // movement, so a stuck transfer still shows up in the log.
  if (min != o.line_acked || now - o.line_ms >= kProgressLineEvery) {
    // At least 1 ms is assumed, since the rate below divides by this value.
    uint64_t elapsed = now - o.start_ms ? now - o.start_ms : 1;
    int receivers = 0, done = 0;
    for (int r = 0; r < RNET_SLOTS_MAX; r++) {
      if (!((o.receivers >> r) & 1)) continue;
      receivers++;
      done += o.acked[r] >= o.total;
    }
    char extra[64] = "";
    if (receivers > 1) snprintf(extra, sizeof extra, " rcv_done=%d/%d mask=0x%02x", done, receivers, o.receivers);
    fprintf(stderr, "rnet_state: xfer_id=%u op=%u %u/%u acked (%u KiB/s) cwnd=%u chunks=%u to=%ums%s%s\n", o.xfer_id,
            o.op, min, o.total, (unsigned)((uint64_t)min * 1000 / elapsed / 1024), o.window_bytes, o.chunks_per_pass,
            o.rto_ms, ice ? " (ice)" : "", extra);
    o.line_acked = min;
    o.line_ms = now;
  }
  check_complete(s);
}

// The prober repeats its question until each target has replied. The other side repeats a reply
// only while reply_pending is set, which ends when a matching DONE arrives or the probe is
// cleared.
void drive_probe(RNetSession *s) {
  RNetStateProbe &p = s->state.probe;
  if (!p.active) return;
  uint64_t now = rnet_session_now(s);
  if (p.prober && p.replied != p.targets && now - p.last_send_ms >= kProbeResend) {
    send_probe(s);
    p.last_send_ms = now;
  } else if (!p.prober && p.reply_pending && now - p.last_send_ms >= kReplyResend) {
    send_reply(s, p.answered);
    p.last_send_ms = now;
  }
}

// ---- receiving ----

// 0 new, 1 repeat, 2 stale.
int classify_id(uint32_t id, uint32_t old) {
  // Zero means that nothing was announced before; the sender skips zero when it numbers transfers.
  if (!old) return 0;
  // Ids with bit 30 set are uploads that carry a seat number above a 24-bit counter, so two of
  // those are compared by the counter alone. Others are compared over 30 bits.
  uint32_t mask = (id & (1u << 30)) && (old & (1u << 30)) ? 0xffffffu : 0x3fffffffu;
  uint32_t d = (id - old) & mask;
  if (d == 0) return id == old ? 1 : 2;
  // The difference wraps, so an id less than half the range ahead is new and the rest are old.
  // With old 10, id 12 gives 2 and is new, while id 7 gives 0x3ffffffd and is stale.
  return d > mask / 2 ? 2 : 0;
}

void on_begin(RNetSession *s, const RNetMsg &m) {
  int from = m.slot;
  // Direction check: a host accepts op 5 alone, and not from slot 0, while a guest accepts the
  // other ops and never op 5.
  if (m.state_op == 5 ? (!s->is_host || from == 0) : s->is_host) {
    if (s->is_host) rnet_transport_note_refusal(&s->transport, from, m.type, "a guest sends the host op 5 alone");
    return;
  }
  // The host takes a guest's state only in a flow it opened, from that seat.
  if (m.state_op == 5 && s->state.upload_from != from + 1) {
    rnet_transport_note_refusal(&s->transport, from, m.type, "an upload the host did not ask this seat for");
    return;
  }
  // The size limit is checked before the allocation below, which uses the announced size. A zero
  // id is refused because it marks an empty announcement.
  if (m.xfer_size < 1 || m.xfer_size > RNET_STATE_MAX_BYTES || !m.xfer_id) return;
  // A transfer for other seats (a resync sends the host's state only to the
  // seats whose state differs) leaves this seat's probe and transfers alone.
  // A spectator has no bit and takes what it overhears.
  const bool seat = s->wire_slot < 8 && s->wire_slot < s->config.slots;
  if (m.state_receivers && seat && !(m.state_receivers >> s->wire_slot & 1)) return;
  uint64_t now = rnet_session_now(s);
  RNetStateAnnounced &a = s->state.announced[from];
  RNetStateIncoming &in = s->state.in[from];
  switch (classify_id(m.xfer_id, a.xfer_id)) {
    case 1:
      // The sender repeats its BEGIN until it sees progress, so a repeat must not restart the
      // transfer. It is answered with the current state, or with the full size once complete, even
      // if the buffer has been released since.
      if (a.size == m.xfer_size && a.checksum == m.xfer_checksum && a.op == m.state_op && a.target == m.state_target) {
        if (a.complete)
          send_ack(s, m.xfer_id, a.size);
        else if (in.active && in.xfer_id == m.xfer_id)
          send_ack(s, m.xfer_id, in.contiguous);
      }
      return;
    case 2:
      return;
    default:
      break;
  }
  RNetStateProbe &p = s->state.probe;
  // The probe is settled by the arriving transfer if this side was the one asked, or if the sender
  // is the only seat it was asking. A probe to several seats goes on.
  if (p.active && (!p.prober || p.targets == (1u << from))) clear_probe(s);
  RNetStateOutgoing &o = s->state.out;
  // An unfinished transfer of our own gives way when the new sender is its only receiver; one with
  // other receivers continues.
  if (o.active && !o.complete && o.receivers == (1u << from)) release_out(s);
  release_in(s, from);
  // The announcement is recorded only after this succeeds. If memory runs out, the sender's next
  // BEGIN is again seen as new and the allocation is retried.
  uint8_t *data = static_cast<uint8_t *>(calloc(1, m.xfer_size));
  if (!data) {
    recompute_busy(s);
    return;
  }
  in.active = 1;
  in.op = m.state_op;
  in.target = m.state_target;
  in.xfer_id = m.xfer_id;
  in.size = m.xfer_size;
  in.checksum = m.xfer_checksum;
  in.data = data;
  in.start_ms = now;
  in.advanced_ms = now;
  in.last_ack_ms = now;
  a = RNetStateAnnounced{m.xfer_id, m.xfer_size, m.xfer_checksum, m.state_op, m.state_target, 0, 0};
  s->state.busy = 1;
  send_ack(s, m.xfer_id, 0);
}

void on_chunk(RNetSession *s, const RNetMsg &m) {
  int from = m.slot;
  RNetStateIncoming &in = s->state.in[from];
  RNetStateAnnounced &a = s->state.announced[from];
  uint64_t now = rnet_session_now(s);
  if (!(in.active && !in.complete && in.xfer_id == m.xfer_id)) {
    // The sender still sends although everything arrived, so the final acknowledgement was
    // probably lost. It is repeated from the announcement, at most once per 20 ms so that a burst
    // of late chunks does not draw one answer each.
    if (a.complete && a.xfer_id == m.xfer_id) {
      if (now - a.direct_ack_ms >= kDirectAckEvery) {
        send_ack(s, m.xfer_id, a.size);
        a.direct_ack_ms = now;
      }
    } else if (s->is_host && !(in.active && in.xfer_id == m.xfer_id)) {
      rnet_transport_note_refusal(&s->transport, from, m.type, "no upload of this seat is under way");
    }
    return;
  }
  // Chunks start on the 1120-byte grid and are whole (the last one short),
  // so a set bit always stands for a fully received chunk.
  uint32_t off = m.chunk_offset, n = m.chunk_len;
  if (off % kChunk || off >= in.size) return;
  // Demanding the exact length keeps the copy inside the buffer. For a size of 3000 the chunk at
  // offset 2240 must have 760 bytes.
  uint32_t want = in.size - off < kChunk ? in.size - off : kChunk;
  if (n != want) return;
  memcpy(in.data + off, m.chunk, n);
  in.chunk_seen = 1;
  uint32_t index = off / kChunk;
  // Offset 11200 is chunk 10, which is bit 2 of byte 1. A duplicate chunk sets the same bit again
  // and changes nothing else in the count.
  in.chunks[index / 8] |= (uint8_t)(1u << (index % 8));
  const uint32_t before = in.contiguous;
  // Moves the gap-free end over chunks that arrived earlier out of order. With chunks 0 and 2
  // present it stands at 1120; when chunk 1 arrives it goes to 3360, or to the size if the block
  // ends sooner.
  while (in.contiguous < in.size) {
    uint32_t i = in.contiguous / kChunk;
    if (!((in.chunks[i / 8] >> (i % 8)) & 1)) break;
    in.contiguous = in.contiguous + kChunk < in.size ? in.contiguous + kChunk : in.size;
  }
  // Only growth of the gap-free part counts as progress, so duplicates or chunks beyond a gap do
  // not postpone the stall limit.
  if (in.contiguous != before) in.advanced_ms = now;
  bool reached = in.contiguous == in.size;
  if (reached) {
    // The checksum covers the whole block and decides completion; until it matches, the data is
    // not offered to the caller.
    if (rnet_checksum(in.data, in.size) == in.checksum) {
      in.complete = 1;
      a.complete = 1;
      a.direct_ack_ms = now;
      recompute_busy(s);
    } else {
      // Every byte is received again.
      in.contiguous = 0;
      memset(in.chunks, 0, sizeof in.chunks);
    }
  }
  // On ICE each accepted chunk is acknowledged, which feeds the sender's adaptive window.
  // Elsewhere more than 3 ms must pass between acknowledgements, except that reaching the end is
  // reported at once.
  if (on_ice(s) || now - in.last_ack_ms > 3 || reached) {
    send_ack(s, in.xfer_id, in.contiguous);
    in.last_ack_ms = now;
  }
}

void on_ack(RNetSession *s, const RNetMsg &m) {
  RNetStateOutgoing &o = s->state.out;
  int from = m.slot;
  if (!o.active || o.complete || !((o.receivers >> from) & 1) || m.xfer_id != o.xfer_id) return;
  // Clamped to the total so that the comparisons with it stay valid.
  uint32_t v = m.acked_bytes < o.total ? m.acked_bytes : o.total;
  // Values can arrive late or twice; since they are cumulative, one that is not higher brings no
  // news and must not restart the timers.
  if (v <= o.acked[from]) return;
  uint32_t old_min = min_acked(o);
  o.acked[from] = v;
  o.progress_ms[from] = rnet_session_now(s);
  // Kept apart from progress_ms, which timeouts also restart. This one moves only on real
  // progress, and expire_stalled_receivers relies on that.
  o.advanced_ms[from] = o.progress_ms[from];
  o.last_pass_ms = 0;
  // The window grows only when the slowest receiver advances: 8192 bytes and 2 chunks per step, up
  // to 256 KiB and 64 chunks. The timeout falls by 5 ms per step to no less than 40, so 80 becomes
  // 75 and 45 becomes 40.
  if (min_acked(o) > old_min && on_ice(s)) {
    o.window_bytes = o.window_bytes + 8192 < kIceWindowMax ? o.window_bytes + 8192 : kIceWindowMax;
    o.chunks_per_pass = o.chunks_per_pass + 2 < kIceChunksMax ? o.chunks_per_pass + 2 : kIceChunksMax;
    o.rto_ms = o.rto_ms > 45 ? o.rto_ms - 5 : 40;
  }
  check_complete(s);
}

bool probe_equals(const RNetStateProbe &p, const RNetMsg &m) {
  return p.op == m.state_op && p.target == m.state_target && p.size == m.xfer_size && p.checksum == m.xfer_checksum;
}

void on_probe(RNetSession *s, const RNetMsg &m) {
  // The replied mask has a bit per seat 0..7: a spectator's relay slot
  // (up to 255) has none, and is never a shift count.
  const bool replied = s->wire_slot < 8 && ((m.probe_replied >> s->wire_slot) & 1);
  // A guest with a transfer it has not released stays silent. Nothing is lost, as the prober
  // repeats the question.
  if (s->is_host || replied || any_transfer_active(s)) return;
  RNetStateProbe &p = s->state.probe;
  // A question that is new, changed or not yet answered is set up for
  // rnet_session_state_probe_pending to pick up. The same question after an answer skips this and
  // gets the stored answer again, without asking the caller twice.
  if (!p.active || p.prober || p.answer_pending || !probe_equals(p, m)) {
    clear_probe(s);
    p.active = 1;
    p.answer_pending = 1;
    p.op = m.state_op;
    p.target = m.state_target;
    p.size = m.xfer_size;
    p.checksum = m.xfer_checksum;
    if (p.size) s->state.busy = 1;
    return;
  }
  send_reply(s, p.answered);
}

void on_reply(RNetSession *s, const RNetMsg &m) {
  RNetStateProbe &p = s->state.probe;
  int from = m.slot;
  // Replies count only for a targeted seat and for the block now being asked about; a late one
  // from an earlier probe fails the comparison. If a seat replies more than once, its last answer
  // stands.
  if (p.active && p.prober && ((p.targets >> from) & 1) && probe_equals(p, m)) {
    p.replied |= 1u << from;
    if (m.probe_have)
      p.matched |= 1u << from;
    else
      p.matched &= ~(1u << from);
    return;
  }
  // The probe is over but this seat still reports a match, so it has not seen the DONE and would
  // keep repeating. The remembered probe is enough to send it again.
  if (m.probe_have && s->is_host && p.done && p.done_op == m.state_op && p.done_target == m.state_target &&
      p.done_size == m.xfer_size && p.done_checksum == m.xfer_checksum)
    send_done(s, p.done_op, p.done_target, p.done_size, p.done_checksum);
}

void on_done(RNetSession *s, const RNetMsg &m) {
  RNetStateProbe &p = s->state.probe;
  // Ends the wait that rnet_session_state_probe_reply began, and only for the same block, so a
  // DONE from an earlier probe cannot end a newer one.
  if (p.active && !p.prober && p.reply_pending && probe_equals(p, m)) {
    clear_probe(s);
    recompute_busy(s);
  }
}

}  // namespace

void rnet_session_state_on_message(RNetSession *s, const RNetMsg *m) {
  // The handlers use the slot as an array index and as a shift count without checking it again, so
  // the bound here must stay ahead of the dispatch.
  if (!s || !m || m->slot >= RNET_SLOTS_MAX || m->slot == s->wire_slot) return;
  if (s->rb_peer_slot >= 0 && m->slot != s->rb_peer_slot) return;
  switch (m->type) {
    case RNET_MSG_STATE_BEGIN:
      on_begin(s, *m);
      break;
    case RNET_MSG_STATE_CHUNK:
      on_chunk(s, *m);
      break;
    case RNET_MSG_STATE_ACK:
      on_ack(s, *m);
      break;
    case RNET_MSG_STATE_PROBE:
      on_probe(s, *m);
      break;
    case RNET_MSG_PROBE_REPLY:
      on_reply(s, *m);
      break;
    case RNET_MSG_PROBE_DONE:
      on_done(s, *m);
      break;
    default:
      break;
  }
}

// A transfer whose sender stops would hold the session busy (and admission
// stalled) for good. An announced one that never brings a chunk is given up
// after kBeginDeadlineMs, one whose data stops after kStallMs, and the
// sender's announcement forgotten so that a new STATE_BEGIN starts it
// afresh.
void expire_stalled_incoming(RNetSession *s) {
  const uint64_t now = rnet_session_now(s);
  for (int slot = 0; slot < RNET_SLOTS_MAX; slot++) {
    RNetStateIncoming &in = s->state.in[slot];
    if (!in.active || in.complete) continue;
    // Before the first chunk the clock runs from the BEGIN, with the longer limit; afterwards it
    // runs from the last growth of the gap-free part.
    const uint64_t since = in.chunk_seen ? in.advanced_ms : in.start_ms;
    const uint64_t limit = in.chunk_seen ? kStallMs : kBeginDeadlineMs;
    // The first test keeps the unsigned subtraction from wrapping when the clock reads earlier
    // than the stored time.
    if (now < since || now - since < limit) continue;
    if (in.chunk_seen)
      fprintf(stderr, "rnet_state: xfer_id=%u op=%u from slot %d stopped at %u of %u bytes for %llu ms; given up\n",
              (unsigned)in.xfer_id, (unsigned)in.op, slot, (unsigned)in.contiguous, (unsigned)in.size,
              (unsigned long long)limit);
    else
      fprintf(stderr, "rnet_state: xfer_id=%u from slot %d sent no data in %llu ms; dropped\n", (unsigned)in.xfer_id,
              slot, (unsigned long long)limit);
    release_in(s, slot);
    s->state.announced[slot] = RNetStateAnnounced{};
    s->state.given_up++;
    recompute_busy(s);
  }
}

// The sender's side: a receiver whose acknowledgement stops rising is given
// up (the transfer may then be complete for the others).
void expire_stalled_receivers(RNetSession *s) {
  RNetStateOutgoing &o = s->state.out;
  if (!o.active || o.complete) return;
  const uint64_t now = rnet_session_now(s);
  for (int r = 0; r < RNET_SLOTS_MAX; r++) {
    if (!((o.receivers >> r) & 1) || o.acked[r] >= o.total) continue;
    // Uses advanced_ms because progress_ms is restarted by each retransmission timeout and would
    // hardly ever reach this limit.
    const uint64_t since = o.advanced_ms[r] ? o.advanced_ms[r] : o.start_ms;
    if (now < since || now - since < 2 * kStallMs) continue;
    fprintf(stderr,
            "rnet_state: xfer_id=%u op=%u: slot %d acknowledged nothing new for %llu ms (%u of %u bytes); given up "
            "on it\n",
            (unsigned)o.xfer_id, (unsigned)o.op, r, (unsigned long long)(2 * kStallMs), (unsigned)o.acked[r],
            (unsigned)o.total);
    // Clears the receiver's bit in the mask the loop is reading, which is harmless because later
    // slots are tested against the updated mask.
    rnet_session_state_drop_peer(s, r);
  }
}

// Must be called regularly, as timeouts, repeats and further chunks all depend on it. Stalled
// peers are removed first, so that a receiver just given up no longer holds back the window in the
// same call.
void rnet_session_state_drive(RNetSession *s) {
  if (!s) return;
  expire_stalled_incoming(s);
  expire_stalled_receivers(s);
  drive_sender(s);
  drive_probe(s);
}

// Counts unfinished transfers only; one that is complete and waiting to be read does not keep the
// session busy.
int rnet_session_state_transfer_active(const RNetSession *s) {
  if (!s) return 0;
  if (s->state.out.active && !s->state.out.complete) return 1;
  for (const RNetStateIncoming &in : s->state.in)
    if (incoming_unfinished(in)) return 1;
  return 0;
}

// Frees the buffers but leaves the active flags and sizes as they are. The pointers are cleared,
// so a second call does no harm.
void rnet_session_state_release_all(RNetSession *s) {
  free(s->state.out.data);
  s->state.out.data = nullptr;
  for (RNetStateIncoming &in : s->state.in) {
    free(in.data);
    in.data = nullptr;
  }
}

int rnet_session_state_begin(RNetSession *s, uint8_t op, uint8_t target, const uint8_t *data, uint32_t size) {
  return rnet_session_state_begin_to(s, op, target, data, size, ~0u);
}

// Returns -1 without sending when a precondition fails, otherwise 0 with the BEGIN and the first
// chunks already handed to the transport. The data is copied, so the caller may reuse its buffer
// on return.
int rnet_session_state_begin_to(RNetSession *s, uint8_t op, uint8_t target, const uint8_t *data, uint32_t size,
                                uint32_t seats) {
  if (!s || !data || size < 1 || size > RNET_STATE_MAX_BYTES || s->link_state != RNET_LINK_RUNNING || s->observer)
    return -1;
  // A completed transfer counts here too, so the caller has to finish the previous one before
  // starting the next.
  if (any_transfer_active(s)) return -1;
  // Op 5 is the guest's upload and is refused on the host; the other ops up to 6 are the host's
  // alone. on_begin applies the same split on the receiving side.
  if (op == 5 ? s->is_host : (!s->is_host || op > 6)) return -1;
  uint32_t receivers = receivers_of(s, op) & seats;
  if (!receivers) return -1;
  // Allocated before anything is reset, so a failure leaves the current probe as it was.
  uint8_t *copy = static_cast<uint8_t *>(malloc(size));
  if (!copy) {
    recompute_busy(s);
    return -1;
  }
  clear_probe(s);
  release_out(s);
  memcpy(copy, data, size);
  RNetStateOutgoing &o = s->state.out;
  o.active = 1;
  o.op = op;
  o.target = target;
  if (++s->state.id_counter == 0) s->state.id_counter = 1;
  o.xfer_id = s->state.id_counter;
  // An upload id holds the counter in its low 24 bits, the seat less one in bits 24 to 29, and bit
  // 30 as the mark classify_id looks for. Seat 3 with counter 5 gives 0x42000005.
  if (op == 5) {
    if (!(s->state.id_counter & 0xffffffu)) s->state.id_counter++;
    uint32_t low = s->state.id_counter & 0xffffffu;
    o.xfer_id = low | ((uint32_t)((s->config.local_slot - 1) & 0x3f) << 24) | (1u << 30);
  }
  o.total = size;
  o.checksum = rnet_checksum(copy, size);
  o.data = copy;
  o.receivers = receivers;
  uint64_t now = rnet_session_now(s);
  o.start_ms = now;
  o.line_ms = now;
  // A new ICE transfer starts from what earlier ones learned, clamped to 32 to 256 KiB and 16 to
  // 64 chunks. A learned window of 8192 after heavy loss therefore starts again at 32768.
  if (on_ice(s)) {
    uint32_t w = s->state.learned_window, c = s->state.learned_chunks;
    o.window_bytes = w < kIceWindowMin ? kIceWindowMin : w > kIceWindowMax ? kIceWindowMax : w;
    o.chunks_per_pass = c < kIceChunksMin ? kIceChunksMin : c > kIceChunksMax ? kIceChunksMax : c;
    o.rto_ms = kIceTimeout;
  } else {
    o.window_bytes = kUdpWindow;
    o.chunks_per_pass = kUdpChunks;
    o.rto_ms = kUdpTimeout;
  }
  s->state.busy = 1;
  send_begin(s);
  o.last_begin_ms = now;
  // Sends the first chunks at once instead of waiting for the next drive call.
  drive_sender(s);
  return 0;
}

int rnet_session_state_busy(const RNetSession *s) {
  if (!s) return 0;
  const RNetStateProbe &p = s->state.probe;
  // Stricter and looser than the busy flag at once: a probe of size 0 counts here while it waits,
  // but a prober with all replies in does not.
  if (p.active && ((p.prober && p.replied != p.targets) || p.answer_pending || p.reply_pending)) return 1;
  return rnet_session_state_transfer_active(s);
}

// Offers the completed outgoing transfer first, then the completed incoming one with the lowest
// slot. Nothing is consumed: the data pointer stays owned by the session, and the same transfer is
// offered again until it is finished. The choice is remembered in reader for
// rnet_session_state_finish.
int rnet_session_state_take_ready_from(RNetSession *s, int *slot, uint8_t *op, uint8_t *target, const uint8_t **data,
                                       uint32_t *size) {
  if (!s) return 0;
  const RNetStateOutgoing &o = s->state.out;
  int from = -1;
  if (o.active && o.complete) {
    s->state.reader = RNET_SLOTS_MAX;
    if (slot) *slot = s->config.local_slot;
    if (op) *op = o.op;
    if (target) *target = o.target;
    if (data) *data = o.data;
    if (size) *size = o.total;
    return 1;
  }
  for (int i = 0; i < RNET_SLOTS_MAX && from < 0; i++)
    if (s->state.in[i].active && s->state.in[i].complete) from = i;
  if (from < 0) return 0;
  const RNetStateIncoming &in = s->state.in[from];
  s->state.reader = from;
  if (slot) *slot = from;
  if (op) *op = in.op;
  if (target) *target = in.target;
  if (data) *data = in.data;
  if (size) *size = in.size;
  return 1;
}

int rnet_session_state_take_ready(RNetSession *s, uint8_t *op, uint8_t *target, const uint8_t **data,
                                  uint32_t *size) {
  return rnet_session_state_take_ready_from(s, nullptr, op, target, data, size);
}

// Releases what the last take_ready call handed out. Without such a call it picks a completed
// transfer in the same order, outgoing first and then the lowest slot.
void rnet_session_state_finish(RNetSession *s, int resync) {
  if (!s) return;
  int reader = s->state.reader;
  if (reader == RNET_SLOTS_MAX) {
    release_out(s);
  } else if (reader >= 0 && reader < RNET_SLOTS_MAX) {
    release_in(s, reader);
  } else if (s->state.out.active && s->state.out.complete) {
    release_out(s);
  } else {
    int first = -1;
    for (int i = 0; i < RNET_SLOTS_MAX && first < 0; i++)
      if (s->state.in[i].active && s->state.in[i].complete) first = i;
    if (first >= 0) {
      release_in(s, first);
    } else {
      // With nothing complete, the call acts as an abort of all incoming transfers, finished or
      // not; an unfinished outgoing one keeps running.
      for (int i = 0; i < RNET_SLOTS_MAX; i++) release_in(s, i);
    }
  }
  s->state.reader = -1;
  recompute_busy(s);
  // The resync comes last, after the buffers are gone and the busy flag is up to date.
  if (resync) rnet_session_hard_resync(s);
}

// Names the transfer directly instead of relying on reader: a negative slot drops everything in
// both directions, the local slot means the outgoing transfer, and another slot means the one
// received from it. Unfinished transfers are dropped as well.
void rnet_session_state_finish_from(RNetSession *s, int slot, int resync) {
  if (!s) return;
  if (slot < 0) {
    release_out(s);
    for (int i = 0; i < RNET_SLOTS_MAX; i++) release_in(s, i);
  } else if (slot == s->config.local_slot) {
    release_out(s);
  } else if (slot < RNET_SLOTS_MAX) {
    release_in(s, slot);
  }
  s->state.reader = -1;
  recompute_busy(s);
  if (resync) rnet_session_hard_resync(s);
}

// Returns 1 only for a slot that is a receiver of the current transfer. That includes a completed
// one until it is released, so 100 percent can still be read.
int rnet_session_state_progress(const RNetSession *s, int slot, uint32_t *acked, uint32_t *total) {
  if (acked) *acked = 0;
  if (total) *total = 0;
  if (!s || slot < 0 || slot >= RNET_SLOTS_MAX) return 0;
  const RNetStateOutgoing &o = s->state.out;
  if (!o.active || !((o.receivers >> slot) & 1)) return 0;
  if (acked) *acked = o.acked[slot];
  if (total) *total = o.total;
  return 1;
}

uint32_t rnet_session_state_pending_receivers(const RNetSession *s) {
  if (!s || !s->state.out.active) return 0;
  const RNetStateOutgoing &o = s->state.out;
  uint32_t mask = 0;
  for (int r = 0; r < RNET_SLOTS_MAX; r++)
    if ((o.receivers >> r) & 1 && o.acked[r] < o.total) mask |= 1u << r;
  return mask;
}

uint32_t rnet_session_state_inbound_mask(const RNetSession *s) {
  if (!s) return 0;
  uint32_t mask = 0;
  for (int i = 0; i < RNET_SLOTS_MAX; i++)
    if (incoming_unfinished(s->state.in[i])) mask |= 1u << i;
  return mask;
}

// Takes a seat out of the outgoing transfer and out of a probe this side is running, and returns 1
// if it was in either. Transfers coming from that seat are not touched; they end through their own
// stall limit.
int rnet_session_state_drop_peer(RNetSession *s, int slot) {
  if (!s || slot < 0 || slot >= RNET_SLOTS_MAX) return 0;
  int dropped = 0;
  RNetStateOutgoing &o = s->state.out;
  if (o.active && ((o.receivers >> slot) & 1)) {
    o.receivers &= ~(1u << slot);
    o.acked[slot] = 0;
    dropped = 1;
    // The dropped seat may have been the last one lagging, in which case the transfer is now
    // complete for the rest.
    check_complete(s);
  }
  RNetStateProbe &p = s->state.probe;
  if (p.active && p.prober && ((p.targets >> slot) & 1)) {
    // Removed from all three masks together, because the result is found by comparing them for
    // equality; a leftover bit would keep them from ever matching.
    p.targets &= ~(1u << slot);
    p.replied &= ~(1u << slot);
    p.matched &= ~(1u << slot);
    dropped = 1;
  }
  return dropped;
}

int rnet_session_state_probe(RNetSession *s, uint8_t op, uint8_t target, uint32_t size, uint32_t checksum) {
  if (!s || !s->is_host || s->link_state != RNET_LINK_RUNNING || any_transfer_active(s)) return -1;
  const RNetStateProbe &cur = s->state.probe;
  // A probe still waiting for replies is not replaced, but one with all replies in may be, even if
  // it was never finished.
  if (cur.active && cur.prober && cur.replied != cur.targets) return -1;
  if (op > 6 || op == 5 || size > RNET_STATE_MAX_BYTES) return -1;
  uint32_t targets = receivers_of(s, op);
  if (!targets) return -1;
  clear_probe(s);
  RNetStateProbe &p = s->state.probe;
  p.active = 1;
  p.prober = 1;
  p.targets = targets;
  p.op = op;
  p.target = target;
  p.size = size;
  p.checksum = checksum;
  if (size) s->state.busy = 1;
  send_probe(s);
  p.last_send_ms = rnet_session_now(s);
  return 0;
}

// Returns 1 once each target has replied, and leaves the probe in place;
// rnet_session_state_probe_finish ends it.
int rnet_session_state_probe_take_reply(RNetSession *s, int *all_match) {
  if (all_match) *all_match = 0;
  if (!s) return 0;
  const RNetStateProbe &p = s->state.probe;
  if (!p.active || !p.prober || p.replied != p.targets) return 0;
  if (all_match) *all_match = p.matched == p.targets ? 1 : 0;
  return 1;
}

// Gives one seat's answer as soon as it is in, without waiting for the others. A return of 0 means
// no answer yet, which differs from an answer of no match.
int rnet_session_state_probe_take_reply_from(RNetSession *s, int slot, int *match) {
  if (match) *match = 0;
  if (!s || slot < 0 || slot >= RNET_SLOTS_MAX) return 0;
  const RNetStateProbe &p = s->state.probe;
  if (!p.active || !p.prober || !((p.replied >> slot) & 1)) return 0;
  if (match) *match = (p.matched >> slot) & 1;
  return 1;
}

void rnet_session_state_probe_replies(const RNetSession *s, uint32_t *targets, uint32_t *replied, uint32_t *matched) {
  const RNetStateProbe *p = s && s->state.probe.active && s->state.probe.prober ? &s->state.probe : nullptr;
  if (targets) *targets = p ? p->targets : 0;
  if (replied) *replied = p ? p->replied : 0;
  if (matched) *matched = p ? p->matched : 0;
}

// Reports a question the caller still has to answer. It can be read repeatedly, since only
// rnet_session_state_probe_reply clears the pending mark.
int rnet_session_state_probe_pending(const RNetSession *s, uint8_t *op, uint8_t *target, uint32_t *size,
                                     uint32_t *checksum) {
  const RNetStateProbe *p = s && s->state.probe.active && !s->state.probe.prober && s->state.probe.answer_pending
                                ? &s->state.probe
                                : nullptr;
  if (op) *op = p ? p->op : 0;
  if (target) *target = p ? p->target : 0;
  if (size) *size = p ? p->size : 0;
  if (checksum) *checksum = p ? p->checksum : 0;
  return p ? 1 : 0;
}

void rnet_session_state_probe_reply(RNetSession *s, int have) {
  if (!s) return;
  RNetStateProbe &p = s->state.probe;
  if (!p.active || p.prober || !p.answer_pending) return;
  have = have ? 1 : 0;
  send_reply(s, have);
  // Kept for the repeats sent by on_probe and drive_probe.
  p.answered = (uint8_t)have;
  p.answer_pending = 0;
  p.last_send_ms = rnet_session_now(s);
  // A match for op 1 or 4 ends the probe here; for other ops the reply is repeated until the DONE
  // arrives. Without a match the probe stays active and holds the session busy until the
  // transfer's BEGIN clears it in on_begin.
  if (p.size) {
    if (have && (p.op == 1 || p.op == 4))
      clear_probe(s);
    else if (have)
      p.reply_pending = 1;
  } else {
    if (!rnet_session_state_transfer_active(s)) s->state.busy = 0;
    if (p.op == 1 || p.op == 4) clear_probe(s);
  }
  recompute_busy(s);
}

void rnet_session_state_probe_finish(RNetSession *s) {
  if (!s) return;
  RNetStateProbe &p = s->state.probe;
  if (!p.active || !p.prober) return;
  // DONE is sent only when all targets hold the block; otherwise the seats without it are still
  // waiting for a transfer. The values are stored before clear_probe, which carries them over for
  // late replies.
  if (p.size && p.replied == p.targets && p.matched == p.targets) {
    send_done(s, p.op, p.target, p.size, p.checksum);
    p.done = 1;
    p.done_op = p.op;
    p.done_target = p.target;
    p.done_size = p.size;
    p.done_checksum = p.checksum;
  }
  clear_probe(s);
  recompute_busy(s);
}

// Has to come before the guest's BEGIN, which on_begin otherwise refuses. The slot is stored plus
// one so that zero means no upload is expected; a later call replaces the seat, and releasing the
// upload clears it.
int rnet_session_state_expect_upload(RNetSession *s, int slot) {
  if (!s || !s->is_host || !rnet_session_slot_active_remote(s, slot)) return -1;
  s->state.upload_from = (uint8_t)(slot + 1);
  return 0;
}

// Counts incoming transfers that were given up; receivers dropped on the sending side are not
// included.
uint32_t rnet_session_state_given_up(const RNetSession *s) { return s ? s->state.given_up : 0; }
