// The ICE forms of the transport over fake agents behind its send and
// receive hooks: one agent, and the host's hub of agents with its rotation
// and relaying.
#include <gtest/gtest.h>

#include <deque>
#include <vector>

#include "netplay/rnet_protocol.h"
#include "netplay/rnet_transport.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct FakeAgent {
  // Datagrams waiting to be received, oldest first; a test fills the queue and FakeRecv empties
  // it.
  std::deque<Bytes> in;
  std::vector<Bytes> sent;
  int send_result = -2;  // -2: the length
};

// The transport gets a FakeAgent under the type of a real agent, and the hooks cast it back. Fake
// is therefore valid only for a pointer that Agent made.
FakeAgent *Fake(RNetIceAgent *a) { return reinterpret_cast<FakeAgent *>(a); }
RNetIceAgent *Agent(FakeAgent *f) { return reinterpret_cast<RNetIceAgent *>(f); }

int FakeSend(RNetIceAgent *a, const uint8_t *bytes, size_t len) {
  FakeAgent *f = Fake(a);
  // Recorded before the result is chosen, so a send that reports failure still shows up in the
  // list.
  f->sent.emplace_back(bytes, bytes + len);
  return f->send_result == -2 ? (int)len : f->send_result;
}

int FakeRecv(RNetIceAgent *a, uint8_t *buf, size_t cap, size_t *len_out) {
  FakeAgent *f = Fake(a);
  if (f->in.empty()) return -1;
  // Copied before the pop, which destroys the queue's own element.
  Bytes d = f->in.front();
  f->in.pop_front();
  *len_out = d.size() < cap ? d.size() : cap;
  // A datagram longer than the buffer is cut to cap, and the rest is lost because it has already
  // left the queue.
  std::copy(d.begin(), d.begin() + (long)*len_out, buf);
  return 0;
}

// A datagram of 20 bytes from seat 'slot' (byte 10) of the given type.
Bytes FromSeat(uint8_t slot, uint16_t type = 4) {
  Bytes d(20, 0x11);
  // The type is stored low byte first in bytes 4 and 5. The other bytes keep the filler 0x11, so a
  // relayed copy can be compared whole.
  d[4] = (uint8_t)type;
  d[5] = (uint8_t)(type >> 8);
  d[10] = slot;
  return d;
}

TEST(RnetTransportIce, HubNeedsHooksAndAtLeastOneAgent) {
  RNetTransport t;
  rnet_transport_init(&t);
  RNetIceAgent *none[RNET_TRANSPORT_SEATS] = {};
  FakeAgent only;
  RNetIceAgent *zero_only[RNET_TRANSPORT_SEATS] = {Agent(&only)};
  EXPECT_EQ(rnet_transport_start_ice_hub(&t, FakeSend, FakeRecv, none), -1);
  EXPECT_EQ(rnet_transport_start_ice_hub(&t, FakeSend, FakeRecv, zero_only), -1) << "slot 0 is never used";
  EXPECT_EQ(rnet_transport_start_ice_hub(&t, nullptr, FakeRecv, zero_only), -1);
  EXPECT_EQ(t.mode, RNET_TRANSPORT_NONE);
  uint8_t buf[64];
  // A transport that was never started answers -1, unlike the 0 of a started one with nothing
  // waiting.
  EXPECT_EQ(rnet_transport_recv(&t, buf, sizeof(buf)), -1);
}

TEST(RnetTransportIce, HubReceivesInRotationAndRelaysToTheOtherGuests) {
  FakeAgent f[RNET_TRANSPORT_SEATS];
  RNetIceAgent *agents[RNET_TRANSPORT_SEATS] = {};
  for (int seat : {2, 4, 5}) agents[seat] = Agent(&f[seat]);
  RNetTransport t;
  rnet_transport_init(&t);
  ASSERT_EQ(rnet_transport_start_ice_hub(&t, FakeSend, FakeRecv, agents), 0);
  EXPECT_EQ(t.mode, RNET_TRANSPORT_ICE_HUB);
  EXPECT_EQ(t.hub, 1);
  f[2].in.push_back(FromSeat(2));
  f[5].in.push_back(Bytes(13, 5));  // too short: discarded
  f[5].in.push_back(FromSeat(5));
  // Starting at 3, the search passes the empty seats 3 and 4 and takes from 5, although the
  // datagram of seat 2 was queued first. The next search goes on after 5, comes round to 2 and
  // leaves the index at 3.
  t.rr_index = 3;
  uint8_t buf[64];
  ASSERT_EQ(rnet_transport_recv(&t, buf, sizeof(buf)), 20);
  EXPECT_EQ(buf[10], 5);
  EXPECT_EQ(t.rr_index, 6);
  EXPECT_TRUE(t.seat_known[5]);
  EXPECT_EQ(t.has_peer, 1);
  // Relaying happens inside the receive call: no send has been made by the test so far.
  EXPECT_EQ(f[2].sent.size(), 1u);
  EXPECT_EQ(f[4].sent.size(), 1u);
  EXPECT_TRUE(f[5].sent.empty()) << "not back to its sender";
  ASSERT_EQ(rnet_transport_recv(&t, buf, sizeof(buf)), 20);
  EXPECT_EQ(buf[10], 2);
  EXPECT_EQ(t.rr_index, 3);
  EXPECT_EQ(rnet_transport_recv(&t, buf, sizeof(buf)), 0);

  // Sends go to every guest; the result is the last one that succeeded.
  f[5].send_result = -1;
  // Seat 5 fails and comes last, yet the result is the 30 of the seats before it. Once all three
  // fail the hub returns 0, where a single agent passes on its -1.
  Bytes d(30, 7);
  EXPECT_EQ(rnet_transport_send(&t, d.data(), d.size()), 30);
  for (int seat : {2, 4, 5}) f[seat].send_result = -1;
  EXPECT_EQ(rnet_transport_send(&t, d.data(), d.size()), 0);
  rnet_transport_shutdown(&t);
  EXPECT_EQ(t.mode, RNET_TRANSPORT_NONE);
  EXPECT_EQ(t.agents[2], nullptr);
}

TEST(RnetTransportIce, HubTakesFromEachAgentOnlyItsOwnSeat) {
  FakeAgent f[RNET_TRANSPORT_SEATS];
  RNetIceAgent *agents[RNET_TRANSPORT_SEATS] = {};
  for (int seat : {2, 3}) agents[seat] = Agent(&f[seat]);
  RNetTransport t;
  rnet_transport_init(&t);
  ASSERT_EQ(rnet_transport_start_ice_hub(&t, FakeSend, FakeRecv, agents), 0);
  struct Case {
    const char *what;
    // Each of these arrives through the agent of seat 2. The first two have an accepted type but
    // name another seat; the rest name seat 2 but carry a type the hub does not take from a guest.
    Bytes datagram;
  } refused[] = {
      {"rows for seat 3", FromSeat(3)},
      {"rows for the host's seat", FromSeat(0)},
      {"a START", FromSeat(2, 3)},
      {"a DELAY_SYNC", FromSeat(2, 5)},
      {"a probe's end", FromSeat(2, RNET_MSG_PROBE_DONE)},
      {"a control probe", FromSeat(2, RNET_MSG_STATE_PROBE)},
      {"a mod set", FromSeat(2, RNET_MSG_MODSET)},
      {"a type that does not exist", FromSeat(2, 15)},
  };
  uint8_t buf[64];
  uint32_t count = 0;
  for (const Case &c : refused) {
    f[2].in.push_back(c.datagram);
    // A refused datagram looks to the caller like an empty queue, so only the counter shows the
    // refusal. It adds up over the cases and reaches 8 after the last one.
    EXPECT_EQ(rnet_transport_recv(&t, buf, sizeof(buf)), 0) << c.what;
    EXPECT_TRUE(f[3].sent.empty()) << c.what << ": relayed";
    EXPECT_EQ(rnet_transport_refused(&t), ++count) << c.what;
  }
  // What goes between a guest and the host (an upload) reaches the host
  // and no other guest.
  f[2].in.push_back(FromSeat(2, RNET_MSG_STATE_BEGIN));
  ASSERT_EQ(rnet_transport_recv(&t, buf, sizeof(buf)), 20);
  EXPECT_TRUE(f[3].sent.empty());
  f[2].in.push_back(FromSeat(2));
  ASSERT_EQ(rnet_transport_recv(&t, buf, sizeof(buf)), 20);
  EXPECT_EQ(Bytes(buf, buf + 20), FromSeat(2));
  // One entry, byte for byte what seat 2 sent: the hub relays without rewriting, and the upload
  // before it left nothing here.
  EXPECT_EQ(f[3].sent, std::vector<Bytes>{FromSeat(2)});
  // The closing count names the agent every drop came through.
  char from[256];
  rnet_transport_drop_sources(&t, from, sizeof(from));
  // The seat named is that of the agent, not the one claimed in byte 10; the dropped datagrams
  // also claimed seats 3 and 0. Seat 3 had no drops and is not listed.
  EXPECT_EQ(std::string(from), "the ICE agent of seat 2: " + std::to_string(count));
  rnet_transport_shutdown(&t);
}

TEST(RnetTransportIce, SingleAgentGoesThroughTheHooks) {
  FakeAgent f;
  RNetTransport t;
  rnet_transport_init(&t);
  rnet_transport_start_ice(&t, FakeSend, FakeRecv, Agent(&f));
  EXPECT_EQ(t.mode, RNET_TRANSPORT_ICE);
  uint8_t buf[64];
  EXPECT_EQ(rnet_transport_recv(&t, buf, sizeof(buf)), 0);
  // Five bytes pass through here, while the hub discards a datagram of 13: with a single agent the
  // transport hands on short datagrams as they come.
  f.in.push_back(Bytes(5, 3));
  EXPECT_EQ(rnet_transport_recv(&t, buf, sizeof(buf)), 5);
  Bytes d(20, 1);
  EXPECT_EQ(rnet_transport_send(&t, d.data(), d.size()), 20);
  f.send_result = -1;
  EXPECT_EQ(rnet_transport_send(&t, d.data(), d.size()), -1);
  rnet_transport_shutdown(&t);
}

}  // namespace
