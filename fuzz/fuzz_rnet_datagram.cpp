// Peer datagrams. The decoder keeps every count within its table (21 input
// rows of at most 32 bytes, an ack list of 3 to 8, chunks of 1..1120 bytes,
// 24 seal rows, terminated texts); an accepted datagram encoded again from
// its record decodes to the same record; a broken seal is refused. Accepted
// datagrams then pass the receiver's role check and reach a running
// session's handlers for received inputs, confirmations, state digests
// (kept for their seat and tick), state transfers and probes, rollback
// queues, mod sets and the profile agreement, whose queues and finished
// blocks are drained now and then. Every type of the role table has a
// re-encoder case and a handler (support/datagram_cases.h, checked at start
// and by the netplay tests), and a decoded type is one of the table's.
// The keyed forms: the tag under the given key and the link form both hold
// for the bytes they were made for and fail for any changed bit or another
// key; and the input goes, as it came, tagged under the given key, and in
// the link form (once more as a replay), through a keyed host's hub of
// (fake) agents and a keyed guest's single agent, whose links are pinned:
// what a transport hands on is the inner datagram exactly, once, and what
// the hub relays goes under the other guest's link. Bare, or tagged under a
// key the hub does not hold, the input is handed on only as an older
// build's HELLO (unauthentic, its bytes as they came), and all the hub
// answers is its own HELLO under the seat's key.
#include <cstdint>
#include <cstring>

#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_netplay.h"
#include "netplay/rnet_protocol.h"
#include "netplay/rnet_session.h"
#include "netplay/rnet_session_internal.h"
#include "netplay/rnet_transport.h"
#include "support/datagram_cases.h"

namespace {

using namespace datagram_cases;

constexpr uint32_t kTag = fuzz::kNetplayTag;

// A 4-seat session in seat 1, running, with a profile agreement under way.
RNetSession *Session() {
  static RNetSession *s = [] {
    RNetSession *session = fuzz::RunningSession(4, 1);
    RNetProfile p = {1, 2, 3, 4};
    rnet_session_profiles_begin(session, 0x5eed, &p);
    return session;
  }();
  return s;
}

// The record as encoding can express it: texts up to their first NUL, and
// flags as 0 or 1.
void Normalize(RNetMsg *m) {
  if (m->type == RNET_MSG_MODSET || m->type == RNET_MSG_MODSET_ACK) {
    char *text = m->type == RNET_MSG_MODSET ? m->modset_text : m->modset_ack_text;
    size_t cap = m->type == RNET_MSG_MODSET ? sizeof(m->modset_text) : sizeof(m->modset_ack_text);
    size_t n = strlen(text);
    memset(text + n, 0, cap - n);
    m->text_len = (uint16_t)n;
  }
  m->probe_have = m->probe_have ? 1 : 0;
  m->post_flag = m->post_flag ? 1 : 0;
}

void CheckBounds(const RNetMsg &m) {
  if (m.type == RNET_MSG_INPUT) {
    FUZZ_CHECK(m.row_count >= 1 && m.row_count <= RNET_INPUT_ROWS_MAX, "%u input rows", m.row_count);
    for (uint32_t i = 0; i < m.row_count; i++)
      FUZZ_CHECK(m.rows[i].len <= RNET_PAYLOAD_MAX, "row of %u bytes", m.rows[i].len);
    FUZZ_CHECK(m.ack_count == 0 || (m.ack_count >= RNET_ACKS_MIN && m.ack_count <= RNET_ACKS_MAX), "%u acks",
               m.ack_count);
  }
  FUZZ_CHECK(m.chunk_len <= RNET_CHUNK_MAX, "chunk of %u bytes", m.chunk_len);
  FUZZ_CHECK(m.type != RNET_MSG_STATE_CHUNK || m.chunk_len >= 1, "empty chunk");
  FUZZ_CHECK(m.seal_count <= RNET_SEAL_ROWS_MAX, "%u seal rows", m.seal_count);
  FUZZ_CHECK(memchr(m.modset_text, 0, sizeof(m.modset_text)) != nullptr, "unterminated mod-set text");
  FUZZ_CHECK(memchr(m.modset_ack_text, 0, sizeof(m.modset_ack_text)) != nullptr, "unterminated answer text");
}

// Every type of the protocol's role table has a case in the re-encoder and
// a handler (support/datagram_cases.h), so a new type cannot go unfuzzed: a
// type added without them stops the target at its start (and fails the
// netplay tests).
void CheckEveryTypeKnown() {
  int types = 0;
  for (const std::string &gap : datagram_cases::Gaps(&types)) FUZZ_CHECK(false, "%s", gap.c_str());
  FUZZ_CHECK(types > 0, "the role table lists no type");
}

// What the session's receive pass does with an accepted datagram, for the
// handlers this target can reach.
void Deliver(RNetSession *s, const RNetMsg &m, const uint8_t *data, size_t size) {
  if (m.session_id != s->config.session_id || !rnet_session_role_allows(s, m, data, size)) return;
  if (rnet_proto_is_rb_control(m.type) && m.wire_gen != s->wire_gen) return;
  switch (HandlerOf(m.type)) {
    case kInput: rnet_session_input_on_input(s, &m); break;
    case kConfirm: rnet_session_input_on_confirm(s, &m); break;
    case kDigest: {
      rnet_session_input_on_digest(s, &m);
      uint32_t digest = 0;
      const bool kept = m.wire_gen == s->wire_gen && m.slot < s->config.slots && m.slot != s->config.local_slot;
      FUZZ_CHECK(!kept || (rnet_session_peer_state_digest(s, m.slot, m.confirm_tick, &digest) == 1 &&
                           digest == m.confirm_hash),
                 "seat %u's digest of tick %u was not kept", m.slot, m.confirm_tick);
      FUZZ_CHECK(!kept || !(m.digest_flags & 1) || (rnet_session_state_digest_alarms(s) >> m.slot & 1),
                 "seat %u's alarm was not kept", m.slot);
      break;
    }
    case kQueues: rnet_session_queues_on_message(s, &m); break;
    case kState: rnet_session_state_on_message(s, &m); break;
    case kHandshake:
    case kNoHandler: break;
  }
}

void Drain(RNetSession *s) {
  RNetInputRow rows[RNET_SEAL_ROWS_MAX];
  int count = 0;
  while (rnet_session_take_rb_seal_rows(s, nullptr, nullptr, nullptr, nullptr, nullptr, rows, &count))
    FUZZ_CHECK(count >= 0 && count <= RNET_SEAL_ROWS_MAX, "%d seal rows taken", count);
  while (rnet_session_take_rb_sync(s, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr)) {
  }
  while (rnet_session_take_rb_frame_commit(s, nullptr, nullptr)) {
  }
  char text[RNET_MODSET_TEXT_MAX];
  rnet_session_take_modset(s, text, sizeof(text));
  uint8_t status;
  while (rnet_session_take_modset_ack(s, &status, text, 40)) {
  }
  FUZZ_CHECK(s->q_sync.count <= RNET_RB_QUEUE_CAP && s->q_commit.count <= RNET_COMMIT_QUEUE_CAP, "queue overrun");
  for (const RNetStateIncoming &in : s->state.in)
    FUZZ_CHECK(!in.active || (in.data && in.contiguous <= in.size && in.size <= RNET_STATE_MAX_BYTES),
               "incoming block out of bounds");
  const uint8_t *block = nullptr;
  uint32_t size = 0;
  while (rnet_session_state_take_ready(s, nullptr, nullptr, &block, &size)) {
    FUZZ_CHECK(block && size >= 1 && size <= RNET_STATE_MAX_BYTES, "a finished block of %u bytes", size);
    rnet_session_state_finish(s, 0);
  }
  if (rnet_session_state_probe_pending(s, nullptr, nullptr, nullptr, nullptr)) rnet_session_state_probe_reply(s, 0);
}

// Every property for one datagram.
void Check(const uint8_t *data, size_t size) {
  static RNetMsg m, again;
  // A hub reads the seats a body names before anything decodes it.
  (void)rnet_proto_seat_refusal(data, size, size > 10 ? data[10] : 0);
  if (rnet_proto_decode(data, size, kTag, &m) != 0) return;
  FUZZ_CHECK(rnet_proto_role_policy(m.type).senders != 0, "type %u decoded, but the role table lacks it", m.type);
  CheckBounds(m);

  static uint8_t broken[4096];
  if (size <= sizeof(broken)) {
    memcpy(broken, data, size);
    broken[size - 1] ^= 0x80;
    FUZZ_CHECK(rnet_proto_decode(broken, size, kTag, &again) != 0, "a broken seal was accepted");
  }

  static RNetMsg normal;
  memcpy(&normal, &m, sizeof(normal));
  Normalize(&normal);
  uint8_t buf[RNET_DATAGRAM_MAX + 64];
  int n = Reencode(normal, buf, sizeof(buf), kTag);
  FUZZ_CHECK(n > 0, "type %u did not encode again", normal.type);
  FUZZ_CHECK(rnet_proto_decode(buf, (size_t)n, kTag, &again) == 0, "type %u: its encoding was refused", normal.type);
  FUZZ_CHECK(memcmp(&normal, &again, sizeof(RNetMsg)) == 0, "type %u decoded differently after encoding", normal.type);

  static unsigned s_count;
  RNetSession *s = Session();
  Deliver(s, m, data, size);
  if (++s_count % 16 == 0) Drain(s);
  if (s_count % 1024 == 0) rnet_session_hard_resync(s);
}


// A keyed match's tag under the given key: the bytes with their own tag pass
// the check, the same bytes with any one bit of the tag or the body flipped,
// or under another key, do not; the input as it came never passes by
// chance. The same for the link form under a link key.
void CheckTags(const uint8_t *data, size_t size) {
  static const uint8_t kKey[RNET_MATCH_KEY_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
  static const uint8_t kOther[RNET_MATCH_KEY_BYTES] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};
  static const uint8_t kLink[RNET_LINK_KEY_BYTES] = {7, 7, 7, 7, 1};
  static const uint8_t kOtherLink[RNET_LINK_KEY_BYTES] = {7, 7, 7, 7, 2};
  static uint8_t tagged[RNET_DATAGRAM_MAX + RNET_LINK_TRAILER_BYTES];
  if (size > RNET_DATAGRAM_MAX) return;
  FUZZ_CHECK(!rnet_proto_auth_check(kKey, data, size), "an input passed the tag check");
  FUZZ_CHECK(!rnet_proto_link_check(kLink, data, size), "an input passed the link check");
  memcpy(tagged, data, size);
  rnet_proto_auth_tag(kKey, data, size, tagged + size);
  size_t n = size + RNET_AUTH_TAG_BYTES;
  FUZZ_CHECK(size < 14 || rnet_proto_auth_check(kKey, tagged, n), "its own tag failed");
  FUZZ_CHECK(!rnet_proto_auth_check(kOther, tagged, n), "another key's tag passed");
  size_t bit = size ? (size_t)data[0] * 8 % (n * 8) : 0;
  tagged[bit / 8] ^= (uint8_t)(1u << (bit % 8));
  FUZZ_CHECK(!rnet_proto_auth_check(kKey, tagged, n), "a flipped bit passed");

  const uint64_t counter = size ? data[size - 1] * 0x0101010101ull : 1;
  const int sealed = rnet_proto_link_seal(kLink, tagged, size, sizeof(tagged), 3, 0, counter);
  FUZZ_CHECK(sealed == (int)(size + RNET_LINK_TRAILER_BYTES), "the link form did not fit");
  n = (size_t)sealed;
  uint8_t to = 0, from = 9;
  uint64_t got = 0;
  FUZZ_CHECK(size < 14 || (rnet_proto_link_peek(tagged, n, &to, &from, &got) == 0 && to == 3 && from == 0 &&
                           got == counter),
             "the link form reads back wrong");
  FUZZ_CHECK(size < 14 || rnet_proto_link_check(kLink, tagged, n), "its own link tag failed");
  FUZZ_CHECK(!rnet_proto_link_check(kOtherLink, tagged, n), "another link's tag passed");
  bit = size ? (size_t)data[size / 2] * 8 % (n * 8) : 0;
  tagged[bit / 8] ^= (uint8_t)(1u << (bit % 8));
  FUZZ_CHECK(!rnet_proto_link_check(kLink, tagged, n), "a flipped bit passed the link check");
}

// ---- keyed transports over fake agents

struct FakeAgent {
  uint8_t bytes[RNET_DATAGRAM_MAX];
  size_t len;
  bool waiting;
  std::vector<std::vector<uint8_t>> sent;
};

int FakeSend(RNetIceAgent *agent, const uint8_t *bytes, size_t len) {
  FakeAgent *f = reinterpret_cast<FakeAgent *>(agent);
  if (f->sent.size() < 64) f->sent.emplace_back(bytes, bytes + len);
  return (int)len;
}

int FakeRecv(RNetIceAgent *agent, uint8_t *buf, size_t cap, size_t *len) {
  FakeAgent *f = reinterpret_cast<FakeAgent *>(agent);
  if (!f->waiting || f->len > cap) return -1;
  f->waiting = false;
  memcpy(buf, f->bytes, f->len);
  *len = f->len;
  return 0;
}

RNetIceAgent *AsAgent(FakeAgent *f) { return reinterpret_cast<RNetIceAgent *>(f); }

const uint8_t kGiven[RNET_MATCH_KEY_BYTES] = {0x5e, 0xed};
const uint8_t kSeat2Given[RNET_MATCH_KEY_BYTES] = {0x5e, 0xee};
const uint8_t kLinkOf[3][RNET_LINK_KEY_BYTES] = {{0}, {0x11, 1}, {0x22, 2}};

// A link pinned under a known key, as a first datagram would pin it.
void PinLink(RNetTransport *t, int index, int slot) {
  RNetLink &l = t->links[index];
  memset(&l, 0, sizeof(l));
  l.used = 1;
  l.slot = (uint8_t)slot;
  l.pinned = 1;
  memcpy(l.link_key, kLinkOf[slot ? slot : 1], RNET_LINK_KEY_BYTES);
}

// A keyed host with the hub of agents 1 and 2, whose members each hold a
// key of their own, and a keyed guest in seat 1 with one agent, of a
// three-seat match; links pinned; made afresh now and then so that offers
// and windows start over.
struct Keyed {
  FakeAgent agents[3];
  RNetTransport hub, guest;
  uint64_t counter;
  unsigned inputs;
};

Keyed *KeyedPair() {
  static Keyed *k = new Keyed();
  if (k->inputs++ % 512 == 0) {
    for (FakeAgent &a : k->agents) a.sent.clear(), a.waiting = false;
    rnet_transport_shutdown(&k->hub);
    rnet_transport_shutdown(&k->guest);
    rnet_transport_init(&k->hub);
    rnet_transport_init(&k->guest);
    rnet_transport_set_match(&k->hub, kTag, 1, 0, 3);
    rnet_transport_set_match(&k->guest, kTag, 1, 1, 3);
    rnet_transport_set_key(&k->hub, kGiven);
    rnet_transport_set_slot_key(&k->hub, 1, kGiven);
    rnet_transport_set_slot_key(&k->hub, 2, kSeat2Given);
    rnet_transport_set_key(&k->guest, kGiven);
    RNetIceAgent *agents[RNET_TRANSPORT_SEATS] = {nullptr, AsAgent(&k->agents[1]), AsAgent(&k->agents[2])};
    rnet_transport_start_ice_hub(&k->hub, FakeSend, FakeRecv, agents);
    rnet_transport_start_ice(&k->guest, FakeSend, FakeRecv, AsAgent(&k->agents[0]));
    PinLink(&k->hub, 0, 1);
    PinLink(&k->hub, 1, 2);
    PinLink(&k->guest, 0, 0);
    // The hub's own HELLO, the one it answers a refused HELLO with.
    uint8_t hello[RNET_HELLO_KEYED_BYTES];
    if (rnet_proto_encode_hello_keyed(hello, sizeof(hello), kTag, 1, 0, 3, 2, rnet_transport_public_key(&k->hub)) > 0)
      rnet_transport_send(&k->hub, hello, sizeof(hello));
    k->counter = 0;
  }
  return k;
}

// Hands bytes to the agent and takes what the transport hands on (its
// length; 0 when nothing).
int Through(RNetTransport *t, FakeAgent *agent, const uint8_t *bytes, size_t len, uint8_t *out) {
  if (len > sizeof(agent->bytes)) return 0;
  memcpy(agent->bytes, bytes, len);
  agent->len = len;
  agent->waiting = true;
  int n = 0;
  for (int i = 0; i < 4 && n <= 0; i++) n = rnet_transport_recv(t, out, RNET_DATAGRAM_MAX);
  agent->waiting = false;
  FUZZ_CHECK(n <= (int)len, "%d bytes handed on from %zu", n, len);
  return n > 0 ? n : 0;
}

void CheckKeyedTransports(const uint8_t *data, size_t size) {
  if (size > RNET_DATAGRAM_MAX - RNET_LINK_TRAILER_BYTES) return;
  Keyed *k = KeyedPair();
  static uint8_t wire[RNET_DATAGRAM_MAX], out[RNET_DATAGRAM_MAX];
  // As it came, and tagged under a key the hub does not hold: an older
  // build's HELLO at most, answered with the hub's own HELLO alone.
  static const uint8_t kNobodys[RNET_MATCH_KEY_BYTES] = {0xba, 0xd0};
  memcpy(wire, data, size);
  rnet_proto_auth_tag(kNobodys, data, size, wire + size);
  // An input that carries seat 1's own link tag (a seed sealed under it,
  // which a fresh window takes once) holds the key and is not asked about.
  const bool sealed = rnet_proto_link_check(kLinkOf[1], data, size) == 1;
  for (size_t len : {size, size + RNET_AUTH_TAG_BYTES}) {
    k->agents[1].sent.clear();
    const int got = Through(&k->hub, &k->agents[1], wire, len, out);
    if (sealed && len == size) continue;
    FUZZ_CHECK(got == 0 || (k->hub.rx_authentic == 0 && got >= RNET_HELLO_BYTES &&
                            memcmp(out, data, (size_t)got) == 0 && out[4] == RNET_MSG_HELLO &&
                            out[13] != RNET_WIRE_VERSION),
               "%d bytes of %zu without the hub's key were handed on", got, len);
    // Under the key of the seat the refused HELLO named (seat 2's own, else
    // the given one).
    const uint8_t *seat_key = size > 10 && data[10] == 2 ? kSeat2Given : kGiven;
    for (const std::vector<uint8_t> &answer : k->agents[1].sent)
      FUZZ_CHECK(answer.size() == RNET_HELLO_KEYED_BYTES + RNET_AUTH_TAG_BYTES &&
                     memcmp(answer.data(), k->hub.own_hello, RNET_HELLO_KEYED_BYTES) == 0 &&
                     rnet_proto_auth_check(seat_key, answer.data(), answer.size()),
                 "the hub answered with something else than its HELLO under the seat's key");
  }
  // Tagged under the given key (an offered HELLO, or not).
  memcpy(wire, data, size);
  rnet_proto_auth_tag(kGiven, data, size, wire + size);
  const int offered = Through(&k->hub, &k->agents[1], wire, size + RNET_AUTH_TAG_BYTES, out);
  FUZZ_CHECK(offered == 0 || (k->hub.rx_authentic == 0 && memcmp(out, data, (size_t)offered) == 0),
             "a tagged HELLO was handed on as authentic");
  for (const RNetLink &l : k->hub.links)
    for (const RNetLinkOffer &o : l.offers)
      FUZZ_CHECK(!l.used || l.slot == 1 || !o.used, "seat 1's key made an offer for seat %d", l.slot);
  Through(&k->guest, &k->agents[0], wire, size + RNET_AUTH_TAG_BYTES, out);

  // Under seat 1's link to the hub: handed on exactly once; relayed, when
  // it is, under seat 2's link.
  k->agents[2].sent.clear();
  memcpy(wire, data, size);
  int n = rnet_proto_link_seal(kLinkOf[1], wire, size, sizeof(wire), 0, 1, ++k->counter);
  if (n > 0) {
    const int got = Through(&k->hub, &k->agents[1], wire, (size_t)n, out);
    FUZZ_CHECK(got == 0 || (got == (int)size && memcmp(out, data, size) == 0 && k->hub.rx_link == 1),
               "the hub handed on other bytes than its link carried");
    for (const std::vector<uint8_t> &relayed : k->agents[2].sent) {
      uint8_t to = 0, from = 9;
      FUZZ_CHECK(got > 0, "relayed what it did not take");
      FUZZ_CHECK(rnet_proto_link_check(kLinkOf[2], relayed.data(), relayed.size()) &&
                     rnet_proto_link_peek(relayed.data(), relayed.size(), &to, &from, nullptr) == 0 && to == 2 &&
                     from == 0 && relayed.size() == size + RNET_LINK_TRAILER_BYTES &&
                     memcmp(relayed.data(), data, size) == 0,
                 "a relayed datagram is not seat 2's link form of the input");
    }
    FUZZ_CHECK(Through(&k->hub, &k->agents[1], wire, (size_t)n, out) == 0, "a replay was handed on");
  }
  // Under the guest's link from the host.
  memcpy(wire, data, size);
  n = rnet_proto_link_seal(kLinkOf[1], wire, size, sizeof(wire), 1, 0, ++k->counter);
  if (n > 0) {
    const int got = Through(&k->guest, &k->agents[0], wire, (size_t)n, out);
    FUZZ_CHECK(got == 0 || (got == (int)size && memcmp(out, data, size) == 0), "the guest handed on other bytes");
    FUZZ_CHECK(Through(&k->guest, &k->agents[0], wire, (size_t)n, out) == 0, "a replay reached the guest");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  CheckEveryTypeKnown();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  Check(data, size);
  CheckTags(data, size);
  CheckKeyedTransports(data, size);
  static uint8_t sealed[4096];
  if (size >= 14 && size <= sizeof(sealed)) {
    memcpy(sealed, data, size);
    uint32_t h = rnet_proto_checksum(sealed, size - 4);
    for (int i = 0; i < 4; i++) sealed[size - 4 + i] = (uint8_t)(h >> (8 * i));
    Check(sealed, size);
  }
  return 0;
}
