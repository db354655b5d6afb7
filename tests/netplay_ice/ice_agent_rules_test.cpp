// The ICE agent's own rules over the in-memory back end: when it gathers,
// peer restarts, the one-time relay restart, force-relay filtering, the
// remote candidate census and the bounded queues.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "netplay/rnet_ice_agent.h"
#include "support/ice_backend_standin.h"
#include "support/ice_link.h"

namespace {

using ice_test::SignalQueue;

// Keeps every agent made through Make and destroys it at the end. A test that destroys an agent
// itself must also clear `agents_`, or TearDown would destroy it a second time.
class IceAgentRules : public ::testing::Test {
 protected:
  void SetUp() override { ice_standin::Reset(); }
  void TearDown() override {
    for (RNetIceAgent *a : agents_) rnet_ice_agent_destroy(a);
    ice_standin::Reset();
  }
  // Right after this call ice_standin::Last() is the new agent's back end, which is how the tests
  // get hold of it. Without a queue the agent gets no signal hook.
  RNetIceAgent *Make(bool offerer, bool turn = false, bool force_relay = false, SignalQueue *out = nullptr) {
    RNetIceConfig c = {};
    c.offerer = offerer;
    if (turn) {
      c.turn_host = "127.0.0.1";
      c.turn_user = "user";
      c.turn_password = "secret-word";
    }
    c.force_relay = force_relay;
    RNetIceAgent *a = rnet_ice_agent_create(&c, out ? ice_test::QueueSignal : nullptr, out);
    EXPECT_NE(a, nullptr);
    agents_.push_back(a);
    return a;
  }
  // The text is cut to the size of the signal's field, so a long description passed here would
  // arrive shortened.
  static RNetIceSignal Signal(int type, const std::string &text, int flag = 0) {
    RNetIceSignal s = {};
    s.type = type;
    s.flag = (uint8_t)flag;
    s.seat = 255;
    snprintf(s.text, sizeof(s.text), "%s", text.c_str());
    return s;
  }
  static int Count(const SignalQueue &q, int type) {
    int n = 0;
    for (const RNetIceSignal &s : q.signals) n += s.type == type;
    return n;
  }
  std::vector<RNetIceAgent *> agents_;
};

TEST_F(IceAgentRules, AnswererGathersOnceAfterTheRemoteDescriptionOffererOnceAtStart) {
  SignalQueue qa, qb;
  RNetIceAgent *offer = Make(true, false, false, &qa);
  RNetIceBackend *offer_b = ice_standin::Last();
  RNetIceAgent *answer = Make(false, false, false, &qb);
  RNetIceBackend *answer_b = ice_standin::Last();
  // For an answerer this succeeds but only makes it wait: nothing is gathered or signalled until
  // the remote description arrives.
  ASSERT_EQ(rnet_ice_agent_start_gathering(answer), 0);
  EXPECT_EQ(ice_standin::GatherCount(answer_b), 0);
  EXPECT_TRUE(qb.signals.empty());
  ASSERT_EQ(rnet_ice_agent_start_gathering(offer), 0);
  EXPECT_EQ(ice_standin::GatherCount(offer_b), 1);
  EXPECT_TRUE(ice_standin::Controlling(offer_b));
  ASSERT_EQ(Count(qa, RNET_ICE_SIG_LOCAL_DESC), 1);

  ASSERT_TRUE(ice_test::LinkAgents(offer, &qa, answer, &qb, 1000));
  // Moves what the answerer still has to say over to the offerer after the link is up, so that its
  // candidate and its end of gathering have arrived before the checks below.
  rnet_ice_agent_poll(answer);
  ice_test::Deliver(&qb, offer);
  EXPECT_EQ(ice_standin::GatherCount(answer_b), 1);
  EXPECT_FALSE(ice_standin::Controlling(answer_b));
  EXPECT_EQ(ice_standin::GatherCount(offer_b), 1) << "the answer made the offerer gather again";
  EXPECT_EQ(ice_standin::Created(), 2) << "the first description is no restart";
  EXPECT_TRUE(ice_standin::RemoteGatheringDone(offer_b));
  EXPECT_EQ(ice_standin::RemoteCandidates(offer_b).size(), 1u);
}

// Both cases push the same description, whose one candidate is a relay. The back end is rebuilt in
// both, but force-relay is adopted only by the agent that has a TURN server; without one it could
// gather nothing.
TEST_F(IceAgentRules, SecondRemoteDescriptionRecreatesTheAgentAndAdoptsForceRelayOnlyWithTurn) {
  struct Case {
    bool turn;
    bool force_relay_after;
    int restart_lines;
  } cases[] = {{true, true, 1}, {false, false, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.turn ? "with TURN" : "without TURN");
    ice_standin::Reset();
    RNetIceAgent *a = Make(false, c.turn);
    ASSERT_EQ(rnet_ice_agent_start_gathering(a), 0);
    RNetIceSignal desc = Signal(RNET_ICE_SIG_REMOTE_DESC, "v=0\na=candidate:1 1 UDP 9 127.0.0.1 7 typ relay\n");
    testing::internal::CaptureStderr();
    // The first push is the normal answerer's start. The second is taken as a peer restart: back
    // end 0 is destroyed, and its successor gets the description that caused the restart and
    // gathers once.
    rnet_ice_agent_push_signal(a, &desc);
    rnet_ice_agent_push_signal(a, &desc);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(ice_standin::Created(), 2);
    EXPECT_TRUE(ice_standin::Destroyed(ice_standin::At(0)));
    RNetIceBackend *now = ice_standin::Last();
    EXPECT_EQ(ice_standin::ForceRelay(now), c.force_relay_after);
    EXPECT_EQ(rnet_ice_agent_is_force_relay(a), c.force_relay_after ? 1 : 0);
    EXPECT_EQ(ice_standin::RemoteDescriptions(now).size(), 1u);
    EXPECT_EQ(ice_standin::GatherCount(now), 1);
    size_t lines = 0;
    for (size_t at = 0; (at = log.find("rnet_ice: peer ICE restart — adopting force_relay\n", at)) != std::string::npos;
         at++)
      lines++;
    EXPECT_EQ(lines, (size_t)c.restart_lines) << log;
    // A third description restarts again, but the line is not printed again.
    testing::internal::CaptureStderr();
    rnet_ice_agent_push_signal(a, &desc);
    EXPECT_EQ(testing::internal::GetCapturedStderr().find("peer ICE restart"), std::string::npos);
    EXPECT_EQ(ice_standin::Created(), 3);
    // Destroyed here because the next case resets the back end; clearing the list keeps TearDown
    // away from the dead pointer.
    rnet_ice_agent_destroy(a);
    agents_.clear();
  }
}

TEST_F(IceAgentRules, RelayRestartHappensOnceAndNeedsTurn) {
  RNetIceAgent *plain = Make(true, false);
  EXPECT_EQ(rnet_ice_agent_restart_force_relay(plain), -1);
  RNetIceAgent *a = Make(true, true);
  ASSERT_EQ(rnet_ice_agent_start_gathering(a), 0);
  // Failed and frozen is the worst state to restart from. The checks below show that the restart
  // clears both, so the agent takes signals again and does not report the old failure.
  ice_standin::SetState(ice_standin::Last(), RNET_ICE_FAILED);
  rnet_ice_agent_freeze(a);
  int created = ice_standin::Created();
  EXPECT_EQ(rnet_ice_agent_restart_force_relay(a), 0);
  EXPECT_EQ(ice_standin::Created(), created + 1);
  EXPECT_TRUE(ice_standin::ForceRelay(ice_standin::Last()));
  EXPECT_FALSE(ice_standin::HasStun(ice_standin::Last()));
  EXPECT_EQ(ice_standin::GatherCount(ice_standin::Last()), 1) << "the offerer gathers again at once";
  EXPECT_EQ(rnet_ice_agent_is_frozen(a), 0);
  EXPECT_EQ(rnet_ice_agent_relay_fallback_done(a), 1);
  EXPECT_NE(rnet_ice_agent_state(a), RNET_ICE_FAILED);
  // The fallback is used up after one go. The refusal also has to leave the running back end
  // alone, hence the unchanged count.
  EXPECT_EQ(rnet_ice_agent_restart_force_relay(a), -1);
  EXPECT_EQ(ice_standin::Created(), created + 1);
}

TEST_F(IceAgentRules, ForceRelaySignalsAndAcceptsOnlyRelayCandidates) {
  ice_standin::SetGatherKinds({"host", "srflx", "relay"});
  SignalQueue q;
  RNetIceAgent *a = Make(true, true, true, &q);
  RNetIceBackend *b = ice_standin::Last();
  EXPECT_TRUE(ice_standin::ForceRelay(b));
  ASSERT_EQ(rnet_ice_agent_start_gathering(a), 0);
  rnet_ice_agent_poll(a);
  int candidate_lines = 0;
  for (const RNetIceSignal &s : q.signals) {
    std::string text = s.text;
    // Looks at every candidate in a signal, as a description may hold several. If the last line
    // has no newline, the length passed to substr is huge and is cut to the end of the text.
    for (size_t at = 0; (at = text.find("candidate:", at)) != std::string::npos; at++) {
      std::string line = text.substr(at, text.find('\n', at) - at);
      EXPECT_NE(line.find(" typ relay"), std::string::npos) << line;
      candidate_lines++;
    }
  }
  EXPECT_EQ(candidate_lines, 2) << "the relay candidate in the description and trickled";

  // Mixes the awkward cases for the filter: an indented host line, CRLF line ends, a blank line
  // and a last line ending in a bare CR. The host line goes, the blank line stays, and every line
  // comes out ending in a single newline.
  RNetIceSignal desc = Signal(RNET_ICE_SIG_REMOTE_DESC,
                              "v=0\r\n  a=candidate:1 1 UDP 9 192.0.2.1 7 typ host\r\n"
                              "a=candidate:2 1 UDP 9 192.0.2.2 8 typ relay\r\n\r\nm=x\r");
  rnet_ice_agent_push_signal(a, &desc);
  ASSERT_EQ(ice_standin::RemoteDescriptions(b).size(), 1u);
  EXPECT_EQ(ice_standin::RemoteDescriptions(b)[0], "v=0\na=candidate:2 1 UDP 9 192.0.2.2 8 typ relay\n\nm=x\n");

  RNetIceSignal host = Signal(RNET_ICE_SIG_REMOTE_CAND, ice_standin::CandidateLine("host", "198.51.100.4"));
  rnet_ice_agent_push_signal(a, &host);
  EXPECT_TRUE(ice_standin::RemoteCandidates(b).empty());
  EXPECT_EQ(rnet_ice_agent_remote_only_private(a), 0) << "the host candidate was counted";
  RNetIceSignal relay = Signal(RNET_ICE_SIG_REMOTE_CAND, ice_standin::CandidateLine("relay", "10.1.1.1"));
  rnet_ice_agent_push_signal(a, &relay);
  EXPECT_EQ(ice_standin::RemoteCandidates(b).size(), 1u);
  // The host candidate pushed before has an address outside the private ranges. Had it entered the
  // census, the answer would be 0; a candidate dropped by the filter is therefore not counted
  // either.
  EXPECT_EQ(rnet_ice_agent_remote_only_private(a), 1);
}

// A relay-only agent whose description is too long to filter sends none,
// rather than the unfiltered one.
TEST_F(IceAgentRules, ForceRelayFailsClosedWhenTheFilterFails) {
  // The text the back end writes by itself, repeated here so that its length can be subtracted
  // when the padding is worked out.
  const std::string head = "v=0\nm=application 0 ICE/SDP\na=standin-id:1\n";
  struct Case {
    size_t length;  // of the whole description
    int sent;
  } cases[] = {{4093, 1}, {4094, 0}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.length);
    ice_standin::Reset();
    ice_standin::SetGatherKinds({});
    // The 5 stands for "a=x:" and the line's newline. For 4,093 characters the head takes 43 and
    // the padding 4,045: 43 + 4 + 4,045 + 1 = 4,093.
    ice_standin::SetDescriptionExtra("a=x:" + std::string(c.length - head.size() - 5, 'p'));
    SignalQueue q;
    RNetIceAgent *a = Make(true, true, true, &q);
    testing::internal::CaptureStderr();
    ASSERT_EQ(rnet_ice_agent_start_gathering(a), 0);
    std::string log = testing::internal::GetCapturedStderr();
    ASSERT_EQ(Count(q, RNET_ICE_SIG_LOCAL_DESC), c.sent);
    if (c.sent)
      EXPECT_EQ(strlen(q.signals.front().text), 2047u) << "cut to the signal";
    else
      EXPECT_NE(log.find("rnet_ice: force_relay: local description too long to filter"), std::string::npos) << log;
    rnet_ice_agent_destroy(a);
    agents_.clear();
  }
  char out[4096];
  // This text has no newline, so its 4,092 characters match the description of 4,093 above, whose
  // count includes the final one. One character more is refused in both places.
  std::string text = std::string(4092, 'a');
  EXPECT_EQ(rnet_ice_sdp_relay_only(text.c_str(), out, sizeof(out)), 0);
  text += "b";
  EXPECT_EQ(rnet_ice_sdp_relay_only(text.c_str(), out, sizeof(out)), -1);
}

TEST_F(IceAgentRules, CensusCountsPublicIpv4Only) {
  struct Case {
    const char *address;
    int is_public;
  } cases[] = {{"10.0.0.2", 0},     {"192.168.1.5", 0},  {"127.0.0.1", 0},    {"169.254.3.3", 0},
               {"172.16.0.1", 0},   {"172.31.255.9", 0}, {"172.32.0.1", 1},   {"100.64.1.1", 1},
               {"203.0.113.7", 1},  {"host.example", 0}, {"2001:db8::1", 0},  {"1.2.3.256", 0},
               {"1.2.3", 0},        {"01.2.3.4x", 0}};
  for (const Case &c : cases)
    EXPECT_EQ(rnet_ice_candidate_is_public(ice_standin::CandidateLine("host", c.address).c_str() + 2), c.is_public)
        << c.address;
  EXPECT_EQ(rnet_ice_candidate_is_public("a=candidate:1 1 UDP 9 8.8.8.8 1 typ host"), 1);
  EXPECT_EQ(rnet_ice_candidate_is_public("garbage"), 0);

  RNetIceAgent *a = Make(true);
  // The answer is 1 only with at least one candidate counted and none of them public, so an empty
  // census gives 0.
  EXPECT_EQ(rnet_ice_agent_remote_only_private(a), 0) << "no candidate yet";
  for (const char *address : {"10.0.0.2", "192.168.1.5"}) {
    RNetIceSignal s = Signal(RNET_ICE_SIG_REMOTE_CAND, ice_standin::CandidateLine("host", address));
    rnet_ice_agent_push_signal(a, &s);
  }
  EXPECT_EQ(rnet_ice_agent_remote_only_private(a), 1);
  // One public candidate is enough to turn the answer back to 0, however many private ones came
  // before.
  RNetIceSignal pub = Signal(RNET_ICE_SIG_REMOTE_CAND, ice_standin::CandidateLine("srflx", "203.0.113.7"));
  rnet_ice_agent_push_signal(a, &pub);
  EXPECT_EQ(rnet_ice_agent_remote_only_private(a), 0);
  EXPECT_STREQ(rnet_ice_state_name(6), "unknown");
  EXPECT_STREQ(rnet_ice_state_name(4), "completed");
}

TEST_F(IceAgentRules, ReceiveQueueRefusesOversizeAndDropsTheOldestWhenFull) {
  RNetIceAgent *a = Make(true);
  RNetIceBackend *b = ice_standin::Last();
  std::vector<uint8_t> big(2049, 1);
  // One byte over the limit drops the datagram whole; it is not shortened to fit. The 2,048-byte
  // one below passes complete.
  ice_standin::Receive(b, big.data(), big.size());
  uint8_t buf[2048];
  size_t len = 0;
  EXPECT_EQ(rnet_ice_agent_recv(a, buf, sizeof(buf), &len), -1) << "a 2,049-byte datagram was queued";
  std::vector<uint8_t> max(2048, 2);
  ice_standin::Receive(b, max.data(), max.size());
  ASSERT_EQ(rnet_ice_agent_recv(a, buf, sizeof(buf), &len), 0);
  EXPECT_EQ(len, 2048u);
  // The queue holds 256, so the numbers 0 to 256 are one too many: 0 is pushed out, the drop
  // counter goes to 1 and the first read gives 1.
  for (uint32_t i = 0; i < 257; i++) ice_standin::Receive(b, &i, sizeof(i));
  EXPECT_EQ(rnet_ice_agent_recv_drops(a), 1u);
  uint32_t first = 0;
  uint64_t at = 0;
  ASSERT_EQ(rnet_ice_agent_recv_at(a, (uint8_t *)&first, sizeof(first), &len, &at), 0);
  EXPECT_EQ(first, 1u) << "the oldest one goes";
  EXPECT_NE(at, 0u);
  int left = 1;
  // Reads 4-byte datagrams into 2 bytes. The rest of each is lost and the datagram still leaves
  // the queue, so the loop ends. The count starts at 1 for the one already read: 1 + 255 = 256.
  while (rnet_ice_agent_recv(a, buf, 2, &len) == 0) {
    EXPECT_EQ(len, 2u) << "cut to the capacity";
    left++;
  }
  EXPECT_EQ(left, 256);
}

TEST_F(IceAgentRules, SendsOnlyWhileConnectedAndFrozenAgentsIgnoreSignals) {
  RNetIceAgent *a = Make(false);
  RNetIceBackend *b = ice_standin::Last();
  uint8_t d[4] = {1, 2, 3, 4};
  EXPECT_EQ(rnet_ice_agent_send(a, d, 4), -1);
  // Connected is enough for sending; the agent need not have completed. The result is then the
  // number of bytes.
  ice_standin::SetState(b, RNET_ICE_CONNECTED);
  EXPECT_EQ(rnet_ice_agent_send(a, d, 4), 4);
  rnet_ice_agent_freeze(a);
  RNetIceSignal desc = Signal(RNET_ICE_SIG_REMOTE_DESC, "v=0\n");
  RNetIceSignal cand = Signal(RNET_ICE_SIG_REMOTE_CAND, ice_standin::CandidateLine("host"));
  // The pushes report nothing back, so the back end's empty lists are the proof that a frozen
  // agent passes neither kind on.
  rnet_ice_agent_push_signal(a, &desc);
  rnet_ice_agent_push_signal(a, &cand);
  EXPECT_TRUE(ice_standin::RemoteDescriptions(b).empty());
  EXPECT_TRUE(ice_standin::RemoteCandidates(b).empty());
  // Type 6 turns a waiting answerer into an offerer that gathers at once.
  RNetIceAgent *w = Make(false);
  ASSERT_EQ(rnet_ice_agent_start_gathering(w), 0);
  // The new role travels in the flag, and the text stays empty. The agent had already been told to
  // gather and was waiting, so no second start call is needed.
  RNetIceSignal offerer = Signal(RNET_ICE_SIG_OFFERER, "", 1);
  rnet_ice_agent_push_signal(w, &offerer);
  EXPECT_EQ(ice_standin::GatherCount(ice_standin::Last()), 1);
}

}  // namespace
