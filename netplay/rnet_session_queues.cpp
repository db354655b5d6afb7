// Messages the session carries for others: the rollback driver's episode
// control (RB_SYNC .. RB_RESOLVED) in bounded queues, the mod-set texts, the
// opaque serial-transfer relay, and the session's own profile agreement
// (RB_SYNC kinds 7 and 8).
#include <cstdio>
#include <cstring>

#include "netplay/rnet_session.h"
#include "netplay/rnet_session_internal.h"

namespace {

// Profile messages travel as RB_SYNC datagrams, and the dispatcher diverts these two kinds to the
// agreement, so they never enter q_sync and a driver taking RB_SYNC entries does not see them.
constexpr uint8_t kKindProfileOffer = RNET_RB_PROFILE_OFFER;
constexpr uint8_t kKindProfileChoice = RNET_RB_PROFILE_CHOICE;
// Shortest wait between two unprompted sends; a set dirty flag skips it.
constexpr uint64_t kProfileResendMs = 100;

// ---- queue rings ----

template <typename T, int N>
T &q_at(RNetQueue<T, N> &q, int i) {
  // Index 0 is the oldest entry. With N = 8, read = 6 and i = 3, the slot is (6 + 3) % 8 = 1. The
  // caller keeps i below count, since slots past it hold stale data.
  return q.entries[(q.read + i) % N];
}

// The caller must have made room first. On a full ring this would overwrite the oldest entry and
// push count past N, after which read and write no longer describe the contents.
template <typename T, int N>
void q_push(RNetQueue<T, N> &q, const T &e) {
  q.entries[q.write] = e;
  q.write = (q.write + 1) % N;
  q.count++;
}

// Only moves the read position, so the entry's bytes stay in place until a later push reuses the
// slot. The queue must not be empty.
template <typename T, int N>
void q_discard_oldest(RNetQueue<T, N> &q) {
  q.read = (q.read + 1) % N;
  q.count--;
}

template <typename T, int N>
bool q_pop(RNetQueue<T, N> &q, T *out) {
  if (q.count == 0) return false;
  *out = q.entries[q.read];
  q_discard_oldest(q);
  return true;
}

// Entries are not wiped; a count of zero is enough to make them unreachable.
template <typename T, int N>
void q_clear(RNetQueue<T, N> &q) {
  q.write = q.read = q.count = 0;
}

template <typename T, int N>
bool q_full(const RNetQueue<T, N> &q) {
  return q.count >= N;
}

// Counts each drop but prints only the first and then every 64th (1, 64, 128, ...), so a stalled
// host does not flood stderr. The counter is shared by the queues that report drops.
void drop_note(RNetSession *s, const char *name) {
  s->queue_drops++;
  if (s->queue_drops == 1 || s->queue_drops % 64 == 0)
    fprintf(stderr,
            "recomp_net: %s dropped -- episode-control queue full (%d entries, %u dropped this session); the host "
            "is not draining rb_* messages between pumps\n",
            name, RNET_RB_QUEUE_CAP, s->queue_drops);
}

// Room for an epoch-ordered message: while full, an oldest entry that is not
// older than the new one keeps its place and the new one is dropped;
// otherwise the oldest gives way.
template <typename T, int N>
bool make_room_by_epoch(RNetSession *s, RNetQueue<T, N> &q, uint32_t epoch, const char *name) {
  while (q_full(q)) {
    // The signed difference keeps the order right across wraparound: an oldest epoch of 0xFFFFFFFF
    // against a new epoch of 1 gives -2, so the oldest counts as older and gives way. Equal epochs
    // give 0, and the new message is dropped.
    if ((int32_t)(q_at(q, 0).epoch - epoch) >= 0) {
      drop_note(s, name);
      return false;
    }
    q_discard_oldest(q);
  }
  return true;
}

// The row's tick is left out, because the chunk's first tick and the row's position give it back
// on the other side. Sticks cross as raw unsigned bytes and unpack_row restores the sign: -3
// travels as 253.
void pack_row(const RNetInputRow &in, RNetWireSealRow *out) {
  out->buttons = in.buttons;
  out->stick_x = (uint8_t)in.stick_x;
  out->stick_y = (uint8_t)in.stick_y;
  out->extra0 = in.extra[0];
  out->invented = in.invented;
  out->present = in.present;
  out->extra1 = in.extra[1];
  out->extra2 = in.extra[2];
}

// The inverse of pack_row, except that the caller supplies the tick.
void unpack_row(const RNetWireSealRow &in, uint32_t tick, RNetInputRow *out) {
  out->tick = tick;
  out->buttons = in.buttons;
  out->stick_x = (int8_t)in.stick_x;
  out->stick_y = (int8_t)in.stick_y;
  out->invented = in.invented;
  out->present = in.present;
  out->extra[0] = in.extra0;
  out->extra[1] = in.extra1;
  out->extra[2] = in.extra2;
}

// ---- receiving ----

void on_rb_sync(RNetSession *s, const RNetMsg &m) {
  // The initialiser is positional, so its order must match the fields of RNetRbSyncEntry.
  RNetRbSyncEntry e = {m.rb_word[0], m.rb_word[1], m.rb_word[2], m.rb_word[3], m.rb_seat, m.rb_kind, m.rb_flags,
                       m.slot};
  // A resent message is absorbed only while its twin is still queued; once the driver has taken
  // that one, the same message is queued again. All eight fields must match, so two messages of
  // one epoch that differ in flags are both kept.
  for (int i = 0; i < s->q_sync.count; i++) {
    const RNetRbSyncEntry &q = q_at(s->q_sync, i);
    if (q.slot == e.slot && q.epoch == e.epoch && q.mismatch == e.mismatch && q.load == e.load &&
        q.target == e.target && q.seat == e.seat && q.kind == e.kind && q.flags == e.flags)
      return;
  }
  // Unlike the epoch-ordered queues, a full sync queue refuses the newcomer whatever its epoch, so
  // what is already queued keeps its order.
  if (q_full(s->q_sync)) {
    drop_note(s, "RB_SYNC");
    return;
  }
  q_push(s->q_sync, e);
}

void on_rb_seal_rows(RNetSession *s, const RNetMsg &m) {
  RNetRbSealRowsEntry e;
  // Rows beyond count stay zero, as the copy below fills only the rows that were received.
  memset(&e, 0, sizeof(e));
  e.epoch = m.rb_word[0];
  // The words keep the positions they have in RB_SYNC: 0 is the epoch, 1 the base or mismatch
  // tick, 2 the load tick, 3 the target tick. Seal rows do not use word 2.
  e.base_tick = m.rb_word[1];
  e.target_tick = m.rb_word[3];
  e.first = m.seal_first;
  e.seat = m.seal_seat;
  e.count = m.seal_count;
  memcpy(e.rows, m.seal_rows, sizeof(RNetWireSealRow) * m.seal_count);
  e.slot = m.slot;
  for (int i = 0; i < s->q_seal.count; i++) {
    const RNetRbSealRowsEntry &q = q_at(s->q_seal, i);
    // The same rows again; other rows of the same chunk are kept for the
    // driver to refuse and name.
    if (q.slot == e.slot && q.epoch == e.epoch && q.base_tick == e.base_tick && q.target_tick == e.target_tick &&
        q.seat == e.seat && q.first == e.first && q.count == e.count &&
        memcmp(q.rows, e.rows, sizeof(RNetWireSealRow) * e.count) == 0)
      return;
  }
  if (make_room_by_epoch(s, s->q_seal, e.epoch, "RB_SEAL_ROWS")) q_push(s->q_seal, e);
}

// A sender has at most one queued baseline per epoch and load tick. A repeat overwrites the
// digests in place, so the driver takes the latest values without losing the entry's turn in the
// queue.
void on_rb_baseline(RNetSession *s, const RNetMsg &m) {
  RNetRbBaselineEntry e = {m.rb_word[0], m.rb_word[2],
                           {m.rb_digest[0], m.rb_digest[1], m.rb_digest[2], m.baseline_digest4}, m.slot};
  for (int i = 0; i < s->q_baseline.count; i++) {
    RNetRbBaselineEntry &q = q_at(s->q_baseline, i);
    if (q.slot == e.slot && q.epoch == e.epoch && q.load == e.load) {
      memcpy(q.digest, e.digest, sizeof(q.digest));
      return;
    }
  }
  if (make_room_by_epoch(s, s->q_baseline, e.epoch, "RB_BASELINE")) q_push(s->q_baseline, e);
}

// As with baselines, a repeat for the same sender, epoch and tick refreshes the queued entry, so a
// later digest or flag replaces the earlier one.
void on_rb_post(RNetSession *s, const RNetMsg &m) {
  RNetRbPostEntry e = {m.rb_word[0], m.rb_word[3], m.rb_digest[0], m.post_spare, m.post_flag, m.slot};
  for (int i = 0; i < s->q_post.count; i++) {
    RNetRbPostEntry &q = q_at(s->q_post, i);
    if (q.slot == e.slot && q.epoch == e.epoch && q.tick == e.tick) {
      q.digest = e.digest;
      q.spare = e.spare;
      q.flag = e.flag;
      return;
    }
  }
  if (make_room_by_epoch(s, s->q_post, e.epoch, "RB_POST")) q_push(s->q_post, e);
}

void on_rb_frame_commit(RNetSession *s, const RNetMsg &m) {
  // A full commit queue loses its oldest entry with no drop note or count, so
  // rnet_session_rb_ctrl_dropped does not reflect these losses. Repeats are not merged either.
  if (q_full(s->q_commit)) q_discard_oldest(s->q_commit);
  q_push(s->q_commit, RNetRbCommitEntry{m.commit_tick, m.commit_hash, m.slot});
}

// Keeps one entry per sender, holding its furthest tick. If slot 2 reports 100, 140 and then 120
// before the driver takes any, a single entry with 140 remains. The signed difference keeps this
// right when ticks wrap.
void on_rb_resolved(RNetSession *s, const RNetMsg &m) {
  for (int i = 0; i < s->q_resolved.count; i++) {
    RNetRbResolvedEntry &q = q_at(s->q_resolved, i);
    if (q.slot != m.slot) continue;
    if ((int32_t)(m.resolved_tick - q.tick) > 0) q.tick = m.resolved_tick;
    return;
  }
  if (q_full(s->q_resolved)) {
    drop_note(s, "RB_RESOLVED");
    return;
  }
  q_push(s->q_resolved, RNetRbResolvedEntry{m.resolved_tick, m.slot});
}

void on_sio(RNetSession *s, const RNetMsg &m) {
  // The newest transfers win, and the discarded one is not counted as a drop. The sender's slot is
  // not stored, so a poll cannot tell who sent the word.
  if (q_full(s->q_sio)) q_discard_oldest(s->q_sio);
  q_push(s->q_sio, RNetSioEntry{m.sio_word, m.sio_half0, m.sio_half1, m.sio_code});
}

// ---- profile agreement ----

uint32_t fnv_u32(uint32_t hash, uint32_t v) {
  // Bytes are laid out low byte first by hand, so seats with different native byte order hash the
  // same values to the same result.
  uint8_t b[4] = {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)(v >> 16), (uint8_t)(v >> 24)};
  return rnet_proto_checksum_update(hash, b, sizeof(b));
}

bool profile_equal(const RNetProfile &a, const RNetProfile &b) {
  return a.word0 == b.word0 && a.word1 == b.word1 && a.caps == b.caps && a.word3 == b.word3;
}

// Runs after each accepted offer and once at the start, but acts only when every expected offer is
// in. Each seat computes the choice by itself from the same data, and the CHOICE messages then
// only check that the results agree.
void profiles_try_choose(RNetSession *s) {
  RNetProfileAgreement &p = s->profiles;
  // A nonzero confirmed_mask doubles as the mark that the choice was already made, since this
  // function sets the own bit. Without that test a repeated offer would reset the confirmations
  // gathered so far.
  if (p.failed || p.confirmed_mask || p.have_mask != p.expected_mask) return;
  uint32_t hash = fnv_u32(RNET_FNV_BASIS, p.nonce);
  hash = fnv_u32(hash, s->config.slots);
  hash = fnv_u32(hash, p.have_mask);
  uint32_t caps = 0xFFFFFFFFu;
  // Slots are hashed in ascending order, not in order of arrival, so the hash matches on each
  // seat. The slot number goes in too, so swapping two seats' profiles changes the result.
  for (int slot = 0; slot < RNET_SLOTS_MAX; slot++) {
    if (!((p.have_mask >> slot) & 1)) continue;
    const RNetProfile &profile = p.profiles[slot];
    hash = fnv_u32(hash, (uint32_t)slot);
    hash = fnv_u32(hash, profile.word0);
    hash = fnv_u32(hash, profile.word1);
    hash = fnv_u32(hash, profile.caps);
    hash = fnv_u32(hash, profile.word3);
    caps &= profile.caps;
  }
  // Bit 0 is the option each seat must support. Besides failing the agreement, this test
  // guarantees that the downward search below finds a set bit and stops.
  if (!(caps & 1)) {
    p.failed = 1;
    return;
  }
  // Picks the highest bit common to all seats. Caps of 0x0B and 0x07 leave 0x03, so the index is
  // 1.
  uint32_t index = 31;
  while (!((caps >> index) & 1)) index--;
  p.chosen_index = index;
  p.chosen_hash = fnv_u32(hash, index);
  // The own seat counts as confirmed and as included from the start, as it sends itself no
  // message.
  p.confirmed_mask = p.included_mask = 1u << s->config.local_slot;
  p.dirty = 1;
}

// Failure is sticky: once failed is set, later messages are ignored and the pump stops sending.
// Messages that arrive before the agreement begins are also ignored, and the sender's repeats make
// up for them.
void on_profile_message(RNetSession *s, const RNetMsg &m) {
  RNetProfileAgreement &p = s->profiles;
  if (!p.active || p.failed || m.slot >= RNET_SLOTS_MAX || m.slot == s->config.local_slot ||
      !((p.expected_mask >> m.slot) & 1))
    return;
  const uint32_t bit = 1u << m.slot;
  // The nonce ties a message to this agreement; a different one fails it instead of being skipped,
  // so the seats must begin with the same value.
  if (m.rb_word[0] != p.nonce || m.rb_flags != 0) {
    p.failed = 1;
    return;
  }
  if (m.rb_kind == kKindProfileOffer) {
    // The fourth word arrives in the seat byte, because the three other words already hold word0,
    // word1 and caps.
    RNetProfile offered = {m.rb_word[1], m.rb_word[2], m.rb_word[3], m.rb_seat};
    // A repeated offer is harmless if it is identical. A changed one fails the agreement, because
    // the choice may already rest on the first.
    if (!(offered.caps & 1) || ((p.have_mask & bit) && !profile_equal(p.profiles[m.slot], offered))) {
      p.failed = 1;
      return;
    }
    p.profiles[m.slot] = offered;
    p.have_mask |= bit;
    profiles_try_choose(s);
    return;
  }
  // Before the last offer arrives there is no local choice to compare with. A peer that got the
  // offers sooner may send its choice early; it is passed over and judged when it is repeated.
  if (p.have_mask != p.expected_mask) return;
  uint32_t mask = m.rb_word[3];
  // The peer must have reached the same index and hash, must list itself as confirmed and must
  // name no seat outside the expected ones.
  if (m.rb_word[1] != p.chosen_index || m.rb_word[2] != p.chosen_hash || m.rb_seat != 0 || !(mask & bit) ||
      (mask & ~p.expected_mask)) {
    p.failed = 1;
    return;
  }
  // A new confirmation marks the state dirty, so the next pump sends the grown mask at once
  // instead of waiting for the resend interval.
  if (!(p.confirmed_mask & bit)) {
    p.confirmed_mask |= bit;
    p.dirty = 1;
  }
  // The peer's mask lists the seats whose choice it has accepted. With local slot 1, a mask of 0x3
  // from slot 0 shows that it has received this seat's choice; 0x1 shows that it has not yet.
  if ((mask >> s->config.local_slot) & 1) p.included_mask |= bit;
}

// A negative rb_peer_slot turns the filter off. The dispatcher applies it to RB_SYNC, RB_BASELINE
// and RB_POST; seal rows, commits, resolved ticks and profile messages pass whatever the setting.
bool peer_filtered(const RNetSession *s, const RNetMsg &m) {
  return s->rb_peer_slot >= 0 && m.slot != s->rb_peer_slot;
}

}  // namespace

void rnet_session_queues_on_message(RNetSession *s, const RNetMsg *m) {
  // Messages that carry this seat's own wire slot are its own coming back, and queueing them would
  // make the driver treat them as a peer's.
  if (m->slot == s->wire_slot) return;
  switch (m->type) {
    case RNET_MSG_RB_SYNC:
      if (m->rb_kind == kKindProfileOffer || m->rb_kind == kKindProfileChoice)
        on_profile_message(s, *m);
      else if (!peer_filtered(s, *m))
        on_rb_sync(s, *m);
      break;
    case RNET_MSG_RB_SEAL_ROWS:
      on_rb_seal_rows(s, *m);
      break;
    case RNET_MSG_RB_BASELINE:
      if (!peer_filtered(s, *m)) on_rb_baseline(s, *m);
      break;
    case RNET_MSG_RB_POST:
      if (!peer_filtered(s, *m)) on_rb_post(s, *m);
      break;
    case RNET_MSG_RB_FRAME_COMMIT:
      on_rb_frame_commit(s, *m);
      break;
    case RNET_MSG_RB_RESOLVED:
      on_rb_resolved(s, *m);
      break;
    case RNET_MSG_MODSET:
      // There is one mailbox, not a queue: a newer text replaces one not yet taken.
      memcpy(s->modset_text, m->modset_text, sizeof(s->modset_text));
      s->modset_have = 1;
      break;
    case RNET_MSG_MODSET_ACK:
      // The slot indexes the arrays and shifts the mask, so it must be in range. Each seat has its
      // own place, and a later acknowledgement from the same seat replaces its earlier one.
      if (m->slot < RNET_SLOTS_MAX) {
        memcpy(s->modset_ack_text[m->slot], m->modset_ack_text, sizeof(s->modset_ack_text[m->slot]));
        s->modset_ack_status[m->slot] = m->modset_ack_status;
        s->modset_ack_mask |= 1u << m->slot;
      }
      break;
    case RNET_MSG_SIO_MULTI_XFER:
      on_sio(s, *m);
      break;
    default:
      break;
  }
}

// Empties the message rings only. The mod-set mailboxes, the profile agreement and the drop
// counter keep their values.
void rnet_session_queues_clear(RNetSession *s) {
  q_clear(s->q_commit);
  q_clear(s->q_sync);
  q_clear(s->q_seal);
  q_clear(s->q_baseline);
  q_clear(s->q_post);
  q_clear(s->q_resolved);
  q_clear(s->q_sio);
}

// ---- sending ----

int rnet_session_send_rb_sync(RNetSession *s, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target,
                              uint8_t seat, uint8_t kind, uint8_t flags) {
  if (!s || s->link_state != RNET_LINK_RUNNING) return -1;
  uint8_t buf[RNET_SHORT_DATAGRAM];
  int len = rnet_proto_encode_rb_sync(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id, s->wire_slot,
                                      epoch, mismatch, load, target, seat, kind, flags);
  return rnet_session_send_rb_control(s, buf, sizeof(buf), len);
}

int rnet_session_send_rb_seal_rows(RNetSession *s, uint32_t epoch, uint32_t base_tick, uint32_t target_tick,
                                   uint8_t seat, uint32_t first, const RNetInputRow *rows, int row_count) {
  if (!s || s->link_state != RNET_LINK_RUNNING || !rows || row_count < 0) return -1;
  // Rows past the limit are left out of this datagram, so a caller with a longer range must send
  // the rest in further calls with a larger first.
  if (row_count > RNET_SEAL_ROWS_MAX) row_count = RNET_SEAL_ROWS_MAX;
  RNetWireSealRow packed[RNET_SEAL_ROWS_MAX];
  for (int i = 0; i < row_count; i++) pack_row(rows[i], &packed[i]);
  uint8_t buf[RNET_DATAGRAM_MAX];
  int len = rnet_proto_encode_rb_seal_rows(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id,
                                           s->wire_slot, epoch, base_tick, target_tick, seat, first, packed, row_count);
  return rnet_session_send_rb_control(s, buf, sizeof(buf), len);
}

int rnet_session_send_rb_baseline(RNetSession *s, uint32_t epoch, uint32_t load, uint32_t d0, uint32_t d1,
                                  uint32_t d2, uint32_t d3) {
  if (!s || s->link_state != RNET_LINK_RUNNING) return -1;
  uint8_t buf[RNET_SHORT_DATAGRAM];
  int len = rnet_proto_encode_rb_baseline(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id,
                                          s->wire_slot, epoch, load, d0, d1, d2, d3);
  return rnet_session_send_rb_control(s, buf, sizeof(buf), len);
}

int rnet_session_send_rb_post(RNetSession *s, uint32_t epoch, uint32_t tick, uint32_t digest, uint32_t spare,
                              int flag) {
  if (!s || s->link_state != RNET_LINK_RUNNING) return -1;
  uint8_t buf[RNET_SHORT_DATAGRAM];
  int len = rnet_proto_encode_rb_post(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id, s->wire_slot,
                                      epoch, tick, digest, spare, flag);
  return rnet_session_send_rb_control(s, buf, sizeof(buf), len);
}

namespace {
// Test seam: the digest of this tick is never sent (a peer of an older build).
bool s_withhold_digest_on;
// File-wide state, so the setting affects all sessions in the process, not just one.
uint32_t s_withhold_digest_tick;
}  // namespace

void rnet_session_test_withhold_frame_commit(int on, uint32_t tick) {
  s_withhold_digest_on = on != 0;
  s_withhold_digest_tick = tick;
}

int rnet_session_send_rb_frame_commit(RNetSession *s, uint32_t tick, uint32_t hash) {
  if (!s || s->link_state != RNET_LINK_RUNNING) return -1;
  // Returns 0, not -1, so the caller cannot tell the withheld digest from one that went out.
  if (s_withhold_digest_on && tick == s_withhold_digest_tick) return 0;
  uint8_t buf[RNET_SHORT_DATAGRAM];
  int len = rnet_proto_encode_rb_frame_commit(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id,
                                              s->wire_slot, tick, hash);
  return rnet_session_send_rb_control(s, buf, sizeof(buf), len);
}

int rnet_session_send_rb_resolved(RNetSession *s, uint32_t tick) {
  if (!s || s->link_state != RNET_LINK_RUNNING) return -1;
  uint8_t buf[RNET_SHORT_DATAGRAM];
  int len = rnet_proto_encode_rb_resolved(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id,
                                          s->wire_slot, tick);
  return rnet_session_send_rb_control(s, buf, sizeof(buf), len);
}

int rnet_session_send_modset(RNetSession *s, const char *text) {
  // Only the host may send the mod-set text; the other seats answer through
  // rnet_session_send_modset_ack.
  if (!s || !s->is_host || s->link_state != RNET_LINK_RUNNING || !text) return -1;
  uint8_t buf[RNET_DATAGRAM_MAX];
  int len = rnet_proto_encode_modset(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id, s->wire_slot,
                                     text);
  rnet_session_send_raw(s, buf, len);
  return 0;
}

int rnet_session_send_modset_ack(RNetSession *s, uint8_t status, const char *text) {
  if (!s || s->link_state != RNET_LINK_RUNNING) return -1;
  uint8_t buf[RNET_SHORT_DATAGRAM + RNET_MODSET_ACK_TEXT_MAX];
  int len = rnet_proto_encode_modset_ack(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id,
                                         s->wire_slot, status, text);
  rnet_session_send_raw(s, buf, len);
  return 0;
}

int rnet_session_send_sio_multi_xfer(RNetSession *s, uint8_t code, uint32_t word, uint16_t half0, uint16_t half1) {
  // Transfers are also allowed in the READY state, before the session runs, which the rollback
  // senders refuse.
  if (!s || s->transport.mode == RNET_TRANSPORT_NONE ||
      (s->link_state != RNET_LINK_READY && s->link_state != RNET_LINK_RUNNING))
    return -1;
  uint8_t buf[RNET_SHORT_DATAGRAM];
  int len = rnet_proto_encode_sio_multi_xfer(buf, sizeof(buf), s->config.protocol_tag, s->config.session_id,
                                             s->wire_slot, code, word, half0, half1);
  rnet_session_send_raw(s, buf, len);
  // Sent twice so that one lost datagram does not lose the transfer. on_sio does not merge
  // repeats, so a receiver may poll the same transfer twice.
  rnet_session_send_raw(s, buf, len);
  return 0;
}

// ---- taking ----

int rnet_session_take_rb_sync(RNetSession *s, uint32_t *epoch, uint32_t *mismatch, uint32_t *load, uint32_t *target,
                              uint8_t *seat, uint8_t *kind, uint8_t *flags) {
  RNetRbSyncEntry e;
  // With nothing queued it returns 0 and leaves the outputs and last_take_slot untouched. Each
  // output pointer may be null; the entry is consumed all the same.
  if (!s || !q_pop(s->q_sync, &e)) return 0;
  if (epoch) *epoch = e.epoch;
  if (mismatch) *mismatch = e.mismatch;
  if (load) *load = e.load;
  if (target) *target = e.target;
  if (seat) *seat = e.seat;
  if (kind) *kind = e.kind;
  if (flags) *flags = e.flags;
  s->last_take_slot = e.slot;
  return 1;
}

int rnet_session_take_rb_seal_rows(RNetSession *s, uint32_t *epoch, uint32_t *base_tick, uint32_t *target_tick,
                                   uint8_t *seat, uint32_t *first, RNetInputRow *rows_out, int *row_count) {
  if (!s || s->q_seal.count == 0) return 0;
  // Reads the entry in place instead of copying the whole row array, and so discards it only after
  // its last use.
  const RNetRbSealRowsEntry &e = q_at(s->q_seal, 0);
  if (epoch) *epoch = e.epoch;
  if (base_tick) *base_tick = e.base_tick;
  if (target_tick) *target_tick = e.target_tick;
  if (seat) *seat = e.seat;
  if (first) *first = e.first;
  // Rebuilds the ticks from the chunk's start: first = 120 with three rows gives 120, 121 and 122.
  // rows_out must have room for every row of the chunk, up to RNET_SEAL_ROWS_MAX.
  if (rows_out)
    for (int i = 0; i < e.count; i++) unpack_row(e.rows[i], e.first + (uint32_t)i, &rows_out[i]);
  if (row_count) *row_count = e.count;
  s->last_take_slot = e.slot;
  q_discard_oldest(s->q_seal);
  return 1;
}

int rnet_session_take_rb_baseline(RNetSession *s, uint32_t *epoch, uint32_t *load, uint32_t *d0, uint32_t *d1,
                                  uint32_t *d2, uint32_t *d3) {
  RNetRbBaselineEntry e;
  if (!s || !q_pop(s->q_baseline, &e)) return 0;
  if (epoch) *epoch = e.epoch;
  if (load) *load = e.load;
  if (d0) *d0 = e.digest[0];
  if (d1) *d1 = e.digest[1];
  if (d2) *d2 = e.digest[2];
  if (d3) *d3 = e.digest[3];
  s->last_take_slot = e.slot;
  return 1;
}

int rnet_session_take_rb_post(RNetSession *s, uint32_t *epoch, uint32_t *tick, uint32_t *digest, uint32_t *spare,
                              uint8_t *flag) {
  RNetRbPostEntry e;
  if (!s || !q_pop(s->q_post, &e)) return 0;
  if (epoch) *epoch = e.epoch;
  if (tick) *tick = e.tick;
  if (digest) *digest = e.digest;
  if (spare) *spare = e.spare;
  if (flag) *flag = e.flag;
  s->last_take_slot = e.slot;
  return 1;
}

int rnet_session_take_rb_frame_commit(RNetSession *s, uint32_t *tick, uint32_t *hash) {
  RNetRbCommitEntry e;
  if (!s || !q_pop(s->q_commit, &e)) return 0;
  if (tick) *tick = e.tick;
  if (hash) *hash = e.hash;
  s->last_take_slot = e.slot;
  return 1;
}

int rnet_session_take_rb_resolved(RNetSession *s, uint32_t *tick) {
  RNetRbResolvedEntry e;
  if (!s || !q_pop(s->q_resolved, &e)) return 0;
  if (tick) *tick = e.tick;
  s->last_take_slot = e.slot;
  return 1;
}

// Names the sender of the most recent successful take of any kind that records one, so ask before
// taking another message. Polling a serial transfer does not change it.
int rnet_session_rb_last_take_from(const RNetSession *s) { return s ? s->last_take_slot : -1; }

uint32_t rnet_session_rb_ctrl_dropped(const RNetSession *s) { return s ? s->queue_drops : 0; }

void rnet_session_set_rb_peer_slot(RNetSession *s, int slot) {
  // Any negative slot is stored as -1. The filter works on arrival, so messages queued before the
  // change can still be taken.
  if (s) s->rb_peer_slot = slot < 0 ? -1 : slot;
}

int rnet_session_take_modset(RNetSession *s, char *buf, size_t cap) {
  if (!s || !s->modset_have) return 0;
  s->modset_have = 0;
  size_t n = strlen(s->modset_text);
  if (!buf || n >= cap) return 0;
  memcpy(buf, s->modset_text, n + 1);
  return 1;
}

int rnet_session_take_modset_ack(RNetSession *s, uint8_t *status, char *buf, size_t cap) {
  if (!s || !s->modset_ack_mask) return 0;
  // The mask is nonzero here, so the search ends. The lowest slot goes first: a mask of 0x6 yields
  // slot 1, then slot 2 on the next call.
  int slot = 0;
  while (!((s->modset_ack_mask >> slot) & 1)) slot++;
  s->modset_ack_mask &= ~(1u << slot);
  if (status) *status = s->modset_ack_status[slot];
  // A text longer than the buffer is cut short and still terminated.
  if (buf && cap) snprintf(buf, cap, "%s", s->modset_ack_text[slot]);
  s->last_take_slot = slot;
  return 1;
}

int rnet_session_poll_sio_multi_xfer(RNetSession *s, uint8_t *code, uint32_t *word, uint16_t *half0,
                                     uint16_t *half1) {
  RNetSioEntry e;
  if (!s || !q_pop(s->q_sio, &e)) return 0;
  if (code) *code = e.code;
  if (word) *word = e.word;
  if (half0) *half0 = e.half0;
  if (half1) *half1 = e.half1;
  return 1;
}

// ---- profile agreement ----

int rnet_session_profiles_begin(RNetSession *s, uint32_t nonce, const RNetProfile *profile) {
  // The agreement must be set up while still linking at tick 0, and only once. word3 has to fit in
  // a byte because the offer carries it in the seat field, and caps needs bit 0 as the common
  // fallback.
  if (!s || !profile || s->link_state != RNET_LINK_LINKING || s->sim_tick != 0 || !nonce || !(profile->caps & 1) ||
      profile->word3 >= 256 || s->observer || !rnet_session_slot_active(s, s->config.local_slot) ||
      s->profiles.active)
    return -1;
  RNetProfileAgreement &p = s->profiles;
  memset(&p, 0, sizeof(p));
  p.active = 1;
  // The set of seats is fixed here; each one must offer and confirm before the agreement
  // completes.
  p.expected_mask = rnet_session_active_mask(s);
  p.nonce = nonce;
  p.profiles[s->config.local_slot] = *profile;
  p.have_mask = 1u << s->config.local_slot;
  p.dirty = 1;
  // A session whose only active seat is this one has all its offers already and completes here
  // without any traffic.
  profiles_try_choose(s);
  return 0;
}

// Returns -1 when the agreement is inactive or failed, 0 while pending and 1 when every expected
// seat has confirmed. The outputs are written only with 1.
int rnet_session_profiles_status(const RNetSession *s, uint32_t *chosen, uint32_t *hash) {
  if (!s || !s->profiles.active || s->profiles.failed) return -1;
  const RNetProfileAgreement &p = s->profiles;
  if (!p.confirmed_mask || p.confirmed_mask != p.expected_mask) return 0;
  if (chosen) *chosen = p.chosen_index;
  if (hash) *hash = p.chosen_hash;
  return 1;
}

// Also returns the local profile for the own slot, and still answers after a failure, so a host
// can compare what each seat offered.
int rnet_session_profiles_peer(const RNetSession *s, int slot, RNetProfile *out) {
  if (!s || slot < 0 || slot >= RNET_SLOTS_MAX || !((s->profiles.have_mask >> slot) & 1)) return 0;
  if (out) *out = s->profiles.profiles[slot];
  return 1;
}

// An agreement that was never begun does not block.
int rnet_session_profiles_blocking(const RNetSession *s) {
  return s->profiles.active && (s->profiles.failed || s->profiles.confirmed_mask != s->profiles.expected_mask);
}

void rnet_session_profiles_pump(RNetSession *s) {
  RNetProfileAgreement &p = s->profiles;
  // Sending goes on until every seat has confirmed and every seat's
  // confirmation has included this one: a seat that stopped at its own
  // completion could leave a peer that missed its choice waiting for good.
  if (s->link_state != RNET_LINK_RUNNING || !p.active || p.failed ||
      (p.confirmed_mask == p.expected_mask && p.included_mask == p.expected_mask))
    return;
  uint64_t now = rnet_session_now(s);
  // With a last send at 1000, a call at 1050 waits and one at 1100 sends. If the clock has stepped
  // back, it sends at once, as the unsigned difference would be meaningless.
  if (!p.dirty && p.last_send_ms && now >= p.last_send_ms && now - p.last_send_ms < kProfileResendMs) return;
  const RNetProfile &own = p.profiles[s->config.local_slot];
  // The offer is repeated along with the choice, since a peer may still lack it and cannot choose
  // without it.
  rnet_session_send_rb_sync(s, p.nonce, own.word0, own.word1, own.caps, (uint8_t)own.word3, kKindProfileOffer, 0);
  if (p.confirmed_mask)
    rnet_session_send_rb_sync(s, p.nonce, p.chosen_index, p.chosen_hash, p.confirmed_mask, 0, kKindProfileChoice, 0);
  // Zero in last_send_ms means nothing was sent yet, so a clock reading of 0 is stored as 1.
  p.last_send_ms = now ? now : 1;
  p.dirty = 0;
}
