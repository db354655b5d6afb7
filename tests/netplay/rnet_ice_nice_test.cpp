// The ICE agent over libnice on 127.0.0.1: host paths without STUN, relay
// paths through a local coturn, and teardown while datagrams flow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netplay/rnet_ice_agent.h"
#include "support/ice_link.h"

namespace {

using ice_test::SignalQueue;

RNetIceConfig HostConfig(bool offerer) {
  RNetIceConfig c;
  memset(&c, 0, sizeof(c));
  c.bind_address = "127.0.0.1";
  c.offerer = offerer ? 1 : 0;
  return c;
}

std::vector<uint8_t> Payload(int index, int side) {
  std::vector<uint8_t> d(40 + index % 400);
  for (size_t i = 0; i < d.size(); i++) d[i] = (uint8_t)(index * 7 + (int)i * 13 + side);
  memcpy(d.data(), &index, sizeof(index));
  return d;
}

// Sends count datagrams from one agent to the other in bursts and checks
// that each arrives once, in order and intact.
void ExpectCarries(RNetIceAgent *from, RNetIceAgent *to, int side, int count) {
  int received = 0;
  uint8_t buf[2048];
  size_t len = 0;
  for (int sent = 0; sent < count;) {
    for (int burst = 0; burst < 50 && sent < count; burst++, sent++) {
      std::vector<uint8_t> d = Payload(sent, side);
      ASSERT_EQ(rnet_ice_agent_send(from, d.data(), d.size()), (int)d.size());
    }
    ASSERT_TRUE(ice_test::WaitFor(
        [&] {
          while (rnet_ice_agent_recv(to, buf, sizeof(buf), &len) == 0) {
            std::vector<uint8_t> want = Payload(received, side);
            EXPECT_EQ(std::vector<uint8_t>(buf, buf + len), want) << "datagram " << received;
            received++;
          }
          return received >= sent;
        },
        5000))
        << "received " << received << " of " << sent;
  }
  EXPECT_EQ(received, count);
  EXPECT_EQ(rnet_ice_agent_recv_drops(to), 0u);
}

TEST(IceNice, HostPathOnLoopbackCarriesDatagramsBothWays) {
  SignalQueue qa, qb;
  RNetIceConfig ca = HostConfig(true), cb = HostConfig(false);
  RNetIceAgent *a = rnet_ice_agent_create(&ca, ice_test::QueueSignal, &qa);
  RNetIceAgent *b = rnet_ice_agent_create(&cb, ice_test::QueueSignal, &qb);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(rnet_ice_agent_start_gathering(a), 0);
  ASSERT_EQ(rnet_ice_agent_start_gathering(b), 0);
  EXPECT_TRUE(qb.signals.empty()) << "the answerer waits for the offer";
  ASSERT_TRUE(ice_test::LinkAgents(a, &qa, b, &qb)) << rnet_ice_state_name(rnet_ice_agent_state(a)) << " / "
                                                     << rnet_ice_state_name(rnet_ice_agent_state(b));
  ExpectCarries(a, b, 1, 1000);
  ExpectCarries(b, a, 2, 1000);
  for (RNetIceAgent *agent : {a, b}) {
    char kind[16], local[96], remote[96];
    rnet_ice_agent_selected_info(agent, kind, sizeof(kind), local, sizeof(local), remote, sizeof(remote));
    EXPECT_STREQ(kind, "host");
    EXPECT_EQ(std::string(local).rfind("127.0.0.1:", 0), 0u) << local;
    EXPECT_EQ(std::string(remote).rfind("127.0.0.1:", 0), 0u) << remote;
  }
  rnet_ice_agent_destroy(a);
  rnet_ice_agent_destroy(b);
}

TEST(IceNice, DestroyWhileDatagramsFlowLeavesNoCallbackRunning) {
  SignalQueue qa, qb;
  RNetIceConfig ca = HostConfig(true), cb = HostConfig(false);
  RNetIceAgent *a = rnet_ice_agent_create(&ca, ice_test::QueueSignal, &qa);
  RNetIceAgent *b = rnet_ice_agent_create(&cb, ice_test::QueueSignal, &qb);
  ASSERT_EQ(rnet_ice_agent_start_gathering(a), 0);
  ASSERT_EQ(rnet_ice_agent_start_gathering(b), 0);
  ASSERT_TRUE(ice_test::LinkAgents(a, &qa, b, &qb));
  uint8_t d[1000];
  memset(d, 0x5a, sizeof(d));
  // The receiver goes away in the middle of a burst; the sender keeps on.
  for (int i = 0; i < 300; i++) rnet_ice_agent_send(a, d, sizeof(d));
  rnet_ice_agent_destroy(b);
  for (int i = 0; i < 300; i++) rnet_ice_agent_send(a, d, sizeof(d));
  ice_test::WaitFor([] { return false; }, 200);
  rnet_ice_agent_destroy(a);
}

TEST(IceNice, ForceRelayThroughCoturnSignalsAndUsesOnlyRelayCandidates) {
  ice_test::TurnServer turn;
  ASSERT_TRUE(turn.ready()) << "coturn did not start on 127.0.0.1";
  SignalQueue qa, qb;
  RNetIceConfig ca = turn.Config(true, true), cb = turn.Config(false, true);
  testing::internal::CaptureStderr();
  RNetIceAgent *a = rnet_ice_agent_create(&ca, ice_test::QueueSignal, &qa);
  RNetIceAgent *b = rnet_ice_agent_create(&cb, ice_test::QueueSignal, &qb);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(rnet_ice_agent_start_gathering(a), 0);
  ASSERT_EQ(rnet_ice_agent_start_gathering(b), 0);
  std::vector<RNetIceSignal> seen;
  bool linked = ice_test::WaitFor(
      [&] {
        rnet_ice_agent_poll(a);
        rnet_ice_agent_poll(b);
        for (SignalQueue *q : {&qa, &qb})
          for (const RNetIceSignal &s : q->signals) seen.push_back(s);
        ice_test::Deliver(&qa, b);
        ice_test::Deliver(&qb, a);
        return rnet_ice_agent_state(a) == RNET_ICE_COMPLETED && rnet_ice_agent_state(b) == RNET_ICE_COMPLETED;
      },
      15000);
  ASSERT_TRUE(linked);
  int candidates = 0;
  for (const RNetIceSignal &s : seen) {
    std::string text = s.text;
    size_t at = 0;
    while ((at = text.find("candidate:", at)) != std::string::npos) {
      size_t end = text.find('\n', at);
      std::string line = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
      EXPECT_NE(line.find(" typ relay"), std::string::npos) << line;
      candidates++;
      at += 10;
    }
  }
  EXPECT_GT(candidates, 0);
  for (RNetIceAgent *agent : {a, b}) {
    char kind[16];
    rnet_ice_agent_selected_info(agent, kind, sizeof(kind), nullptr, 0, nullptr, 0);
    EXPECT_STREQ(kind, "relay");
  }
  ExpectCarries(a, b, 3, 100);

  // A pushed host candidate is neither added nor counted.
  RNetIceSignal host = {};
  host.type = RNET_ICE_SIG_REMOTE_CAND;
  snprintf(host.text, sizeof(host.text), "a=candidate:1 1 UDP 2015363327 8.8.8.8 40000 typ host");
  ASSERT_EQ(rnet_ice_agent_remote_only_private(b), 1) << "the relay candidates are on 127.0.0.1";
  rnet_ice_agent_push_signal(b, &host);
  EXPECT_EQ(rnet_ice_agent_remote_only_private(b), 1) << "a public host candidate was counted";
  rnet_ice_agent_destroy(a);
  rnet_ice_agent_destroy(b);
  std::string log = testing::internal::GetCapturedStderr();
  EXPECT_EQ(log.find(turn.password()), std::string::npos) << "the TURN password was logged";
}

}  // namespace
