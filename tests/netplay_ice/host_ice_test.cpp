// The host ICE hub over the in-memory back end, with hooks that record what
// it sends: held signals, generations, the guest's path reports and
// rebuilds, and round-trip probes.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_sig_hold.h"
#include "support/ice_backend_standin.h"
#include "support/netplay_peers.h"

namespace {

using hostenv::ScopedEnv;
using netplay_test::FakeClock;

// One call of the hub's signal hook. The strings are copies, so a test can read them long after
// the hook has returned.
struct Sent {
  std::string to;
  int type;
  int flag;
  std::string text;
};

// The hub takes plain function pointers and a user pointer, so the hooks are static and find their
// recorder through `user`. A test sets `json_result` to -1 to make the hub believe that a report
// could not be sent; the text is recorded either way.
struct Recorder {
  std::vector<Sent> signals;
  std::vector<std::string> json;
  int json_result = 0;
  static void Signal(const char *to, int type, int flag, const char *text, void *user) {
    ((Recorder *)user)->signals.push_back({to, type, flag, text});
  }
  static int Json(const char *text, void *user) {
    Recorder *r = (Recorder *)user;
    r->json.push_back(text);
    return r->json_result;
  }
};

// Drives one hub by hand: time moves when a test advances the fake clock, and timed work such as
// expiry, path reports and rebuilds happens in the next Update. The in-memory back end is shared
// by the whole process, so it is reset before and after each test.
class HostIce : public ::testing::Test {
 protected:
  void SetUp() override {
    ice_standin::Reset();
    hub_ = rnet_host_ice_create();
  }
  void TearDown() override {
    rnet_host_ice_destroy(&hub_);
    EXPECT_EQ(hub_, nullptr);
    ice_standin::Reset();
  }
  // The player list moves into a member, so the pointer in the config still points at live data
  // after this returns. An empty vector may give a null data pointer; `none_` takes its place,
  // with a count of 0.
  void Update(bool is_host, std::vector<RNetHostIcePlayer> players, int own_seat = 0) {
    players_ = std::move(players);
    RNetHostIceConfig c = {};
    c.enabled = 1;
    c.is_host = is_host;
    c.own_seat = own_seat;
    c.players = players_.data() ? players_.data() : &none_;
    c.player_count = (int)players_.size();
    c.send_signal = Recorder::Signal;
    c.send_json = Recorder::Json;
    c.user = &rec_;
    rnet_host_ice_update(hub_, &c);
  }
  RNetHostIceStatus Status() {
    RNetHostIceStatus st;
    rnet_host_ice_status(hub_, &st);
    return st;
  }
  ScopedEnv no_stun_{"RNET_HOST_ICE_NO_STUN", "1"};
  ScopedEnv bind_{"RNET_HOST_ICE_BIND", nullptr};
  FakeClock clock_;
  RNetHostIce *hub_ = nullptr;
  Recorder rec_;
  std::vector<RNetHostIcePlayer> players_;
  RNetHostIcePlayer none_ = {};
};

const std::string kCand = ice_standin::CandidateLine("host", "127.0.0.1", 6000);

// Signals for an unlisted player are accepted, but no agent is made for them. Listing g1 at seat 1
// creates the agent and replays the two signals sent for seat 1. The one for seat 2 is not
// replayed, yet it leaves the hold too, so the count drops from 3 to 0.
TEST_F(HostIce, SignalsBeforeTheGuestIsListedAreHeldThenReplayed) {
  Update(true, {});
  ASSERT_EQ(Status().role, RNET_HOST_ICE_HOST);
  EXPECT_EQ(rnet_host_ice_push_signal(hub_, "g1", 1, 131, 1, "v=0\na=standin-id:99\n"), 0);
  EXPECT_EQ(rnet_host_ice_push_signal(hub_, "g1", 1, 133, 1, kCand.c_str()), 0);
  EXPECT_EQ(rnet_host_ice_push_signal(hub_, "g1", 2, 133, 1, "from another seat"), 0);
  EXPECT_EQ(rnet_host_ice_held_count(hub_, "g1"), 3);
  EXPECT_EQ(ice_standin::Created(), 0);

  Update(true, {{"g1", 1}});
  ASSERT_EQ(ice_standin::Created(), 1);
  RNetIceBackend *b = ice_standin::Last();
  EXPECT_FALSE(ice_standin::HasStun(b)) << "RNET_HOST_ICE_NO_STUN=1";
  EXPECT_EQ(ice_standin::RemoteDescriptions(b).size(), 1u);
  ASSERT_EQ(ice_standin::RemoteCandidates(b).size(), 1u) << "the other seat's signal is skipped";
  EXPECT_EQ(ice_standin::RemoteCandidates(b)[0], kCand);
  EXPECT_EQ(rnet_host_ice_held_count(hub_, "g1"), 0);
  EXPECT_EQ(Status().rows[0].generation, 1u);
  // The answer leaves with the guest's generation, as types 131, 133, 135.
  ASSERT_FALSE(rec_.signals.empty());
  EXPECT_EQ(rec_.signals[0].to, "g1");
  EXPECT_EQ(rec_.signals[0].type, 131);
  EXPECT_EQ(rec_.signals[0].flag, 1);
  EXPECT_EQ(rec_.signals.back().type, 135);

  // A player who never gets a record: dropped after 30 s.
  EXPECT_EQ(rnet_host_ice_push_signal(hub_, "ghost", 3, 133, 1, kCand.c_str()), 0);
  // The limit is exclusive: at exactly 30,000 ms the signal is still held, and one millisecond
  // more drops it. Expiry happens in Update, hence the call after each step.
  clock_.Advance(30000);
  Update(true, {{"g1", 1}});
  EXPECT_EQ(rnet_host_ice_held_count(hub_, "ghost"), 1);
  clock_.Advance(1);
  Update(true, {{"g1", 1}});
  EXPECT_EQ(rnet_host_ice_held_count(hub_, "ghost"), 0);
}

TEST_F(HostIce, HoldIsBoundedPerIdAndInIds) {
  Update(true, {});
  for (int i = 0; i < 24; i++) ASSERT_EQ(rnet_host_ice_push_signal(hub_, "a", 1, 133, 1, "c"), 0) << i;
  EXPECT_EQ(rnet_host_ice_push_signal(hub_, "a", 1, 133, 1, "c"), -1);
  EXPECT_EQ(Status().held_overflow, 1u);
  // Together with "a" these seven ids make eight, which is as many as the hold keeps; the ninth id
  // is turned away although it has no signal yet.
  for (int i = 1; i < 8; i++)
    ASSERT_EQ(rnet_host_ice_push_signal(hub_, ("id" + std::to_string(i)).c_str(), 1, 133, 1, "c"), 0);
  EXPECT_EQ(rnet_host_ice_push_signal(hub_, "ninth", 1, 133, 1, "c"), -1);
  EXPECT_EQ(Status().held_overflow, 2u);
  EXPECT_EQ(Status().refused, 0u) << "a full hold is not a refusal";
}

TEST_F(HostIce, PushesThatAreRefusedAndCounted) {
  EXPECT_EQ(rnet_host_ice_push_signal(hub_, "g1", 1, 131, 1, "v=0"), -1) << "the hub is off";
  Update(true, {});
  struct Case {
    const char *sender;
    int seat, type, flag;
  } cases[] = {{nullptr, 1, 131, 1}, {"", 1, 131, 1}, {"g", -1, 131, 1}, {"g", 1, 132, 1},
               {"g", 1, 134, 1},     {"g", 1, 136, 1}, {"g", 1, 130, 1},  {"g", 1, 131, 256}, {"g", 1, 131, -1}};
  // Read after the hub is switched on, so the test does not depend on whether the push made while
  // it was off was counted.
  uint32_t refused = Status().refused;
  // Each case breaks one rule: a sender id must be present, the seat must not be negative, the
  // type must be 131, 133 or 135, and the flag must fit 0 to 255.
  for (const Case &c : cases) {
    EXPECT_EQ(rnet_host_ice_push_signal(hub_, c.sender, c.seat, c.type, c.flag, "x"), -1) << c.type;
    EXPECT_EQ(Status().refused, ++refused);
  }
  EXPECT_EQ(rnet_host_ice_held_count(hub_, "g"), 0);
  // This test of the type is wider than what a push takes: 132, 134 and 136 belong to the hub's
  // range but were refused above.
  for (int type = 131; type <= 136; type++) EXPECT_EQ(rnet_host_ice_sig_is_ours(type), 1);
  EXPECT_EQ(rnet_host_ice_sig_is_ours(130), 0);
  EXPECT_EQ(rnet_host_ice_sig_is_ours(137), 0);
}

// The flag of a signal is its generation. A host record starts at 0 and stays silent until a
// description with a non-zero flag arrives; it then takes that number over and puts it on its
// answers. Signals that do not fit are dropped, although the push still returns 0.
TEST_F(HostIce, HostHubFollowsTheGuestsGeneration) {
  Update(true, {{"g1", 1}});
  ASSERT_EQ(ice_standin::Created(), 1);
  EXPECT_EQ(ice_standin::GatherCount(ice_standin::Last()), 0) << "the host answers";
  ASSERT_EQ(rnet_host_ice_push_signal(hub_, "g1", 1, 131, 0, "v=0\n"), 0);
  EXPECT_TRUE(ice_standin::RemoteDescriptions(ice_standin::Last()).empty()) << "flag 0";
  EXPECT_TRUE(rec_.signals.empty()) << "silent without a generation";
  ASSERT_EQ(rnet_host_ice_push_signal(hub_, "g1", 1, 131, 1, "v=0\n"), 0);
  EXPECT_EQ(ice_standin::RemoteDescriptions(ice_standin::Last()).size(), 1u);
  EXPECT_EQ(Status().rows[0].generation, 1u);
  // The repeat must not reach the agent, which takes a second description for a peer restart and
  // would rebuild its back end in the middle of connecting.
  ASSERT_EQ(rnet_host_ice_push_signal(hub_, "g1", 1, 131, 1, "v=0\n"), 0);
  EXPECT_EQ(ice_standin::Created(), 1) << "the current generation again";
  EXPECT_EQ(ice_standin::RemoteDescriptions(ice_standin::Last()).size(), 1u);
  // A candidate cannot start a generation. This one is ahead of the description for generation 2
  // and is dropped, not kept for it.
  ASSERT_EQ(rnet_host_ice_push_signal(hub_, "g1", 1, 133, 2, kCand.c_str()), 0);
  EXPECT_TRUE(ice_standin::RemoteCandidates(ice_standin::Last()).empty()) << "a candidate of another generation";
  // A description with a new generation replaces the agent: the old back end is destroyed, and the
  // new one gets this description and answers under flag 2.
  ASSERT_EQ(rnet_host_ice_push_signal(hub_, "g1", 1, 131, 2, "v=0\n"), 0);
  ASSERT_EQ(ice_standin::Created(), 2);
  EXPECT_TRUE(ice_standin::Destroyed(ice_standin::At(0)));
  EXPECT_EQ(ice_standin::RemoteDescriptions(ice_standin::Last()).size(), 1u);
  EXPECT_EQ(Status().rows[0].generation, 2u);
  EXPECT_EQ(rec_.signals.back().flag, 2);
  // The guest leaves its seat: the record goes.
  Update(true, {{"g1", 4}});
  EXPECT_TRUE(ice_standin::Destroyed(ice_standin::At(1)));
  EXPECT_EQ(Status().rows[0].generation, 0u) << "a new record for the new seat";
}

TEST_F(HostIce, GuestHubHearsTheHostOnly) {
  Update(false, {{"host", 0}}, 2);
  ASSERT_EQ(Status().role, RNET_HOST_ICE_GUEST);
  ASSERT_EQ(ice_standin::Created(), 1);
  EXPECT_EQ(ice_standin::GatherCount(ice_standin::Last()), 1) << "the guest offers";
  ASSERT_FALSE(rec_.signals.empty());
  EXPECT_EQ(rec_.signals[0].to, "host");
  EXPECT_EQ(rec_.signals[0].flag, 1);
  // The seat is the host's, but the sender id is not, so a guest counts this as refused and does
  // not hold it for later.
  EXPECT_EQ(rnet_host_ice_push_signal(hub_, "other", 0, 131, 1, "v=0\n"), -1);
  EXPECT_EQ(Status().refused, 1u);
  EXPECT_EQ(rnet_host_ice_push_signal(hub_, "host", 0, 131, 1, "v=0\n"), 0);
  EXPECT_EQ(ice_standin::RemoteDescriptions(ice_standin::Last()).size(), 1u);
  EXPECT_EQ(Status().refused, 1u);
  // A new own seat starts over.
  Update(false, {{"host", 0}}, 3);
  EXPECT_EQ(ice_standin::Created(), 2);
}

TEST_F(HostIce, StalledGuestAgentReportsFailOnceAndIsRebuiltLater) {
  // Without automatic connecting the agent never completes by itself, which lets the stall timer
  // run out.
  ice_standin::SetAutoConnect(false);
  Update(false, {{"host", 0}}, 1);
  ASSERT_EQ(ice_standin::Created(), 1);
  // The stall limit is exclusive as well: 25,000 ms is still in time and 25,001 is not. The second
  // Update after that shows that the failure is reported once per stalled agent.
  clock_.Advance(25000);
  Update(false, {{"host", 0}}, 1);
  EXPECT_TRUE(rec_.json.empty()) << "not stalled yet";
  clock_.Advance(1);
  Update(false, {{"host", 0}}, 1);
  Update(false, {{"host", 0}}, 1);
  ASSERT_EQ(rec_.json.size(), 1u);
  EXPECT_EQ(rec_.json[0], "{\"op\":\"path_report\",\"path\":\"fail\"}");
  EXPECT_STREQ(Status().last_path, "fail");
  EXPECT_EQ(Status().path_reports, 1u);
  // The wait for the rebuild runs from the update that reported the failure. Here the limit is
  // inclusive: nothing happens at 19,999 ms, and the agent is replaced at 20,000.
  clock_.Advance(19999);
  Update(false, {{"host", 0}}, 1);
  EXPECT_EQ(ice_standin::Created(), 1);
  clock_.Advance(1);
  Update(false, {{"host", 0}}, 1);
  ASSERT_EQ(ice_standin::Created(), 2);
  EXPECT_EQ(Status().rows[0].generation, 2u);
  EXPECT_EQ(rec_.signals.back().flag, 2) << "the new offer carries the new generation";
  EXPECT_EQ(rec_.json.size(), 1u);

  // After generation 255 comes 1.
  hub_->peers[0].generation = 255;
  clock_.Advance(25001);
  Update(false, {{"host", 0}}, 1);
  clock_.Advance(20000);
  Update(false, {{"host", 0}}, 1);
  EXPECT_EQ(ice_standin::Created(), 3);
  EXPECT_EQ(Status().rows[0].generation, 1u);
}

TEST_F(HostIce, CompletedGuestReportsDirectWithTheKind) {
  struct Case {
    const char *kind;
    const char *json;
  } cases[] = {{"srflx", "{\"op\":\"path_report\",\"path\":\"direct\",\"ice\":\"srflx\"}"},
               {"host", "{\"op\":\"path_report\",\"path\":\"direct\",\"ice\":\"host\"}"},
               {"relay", "{\"op\":\"path_report\",\"path\":\"direct\"}"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.kind);
    // A new hub and an empty back end for each case, so that no report or timer of the previous
    // kind is left and Last() is this case's agent.
    rnet_host_ice_destroy(&hub_);
    ice_standin::Reset();
    hub_ = rnet_host_ice_create();
    rec_.json.clear();
    Update(false, {{"host", 0}}, 1);
    // The kinds have to be in place before the state changes, since the next update builds its
    // report from them. A relay pair gets no "ice" field in the report, but the status row still
    // names it.
    ice_standin::SetPairKinds(ice_standin::Last(), c.kind, c.kind);
    ice_standin::SetState(ice_standin::Last(), RNET_ICE_COMPLETED);
    // With the hook failing, the report does not count as made and the next update sends it again
    // without any wait. After the success a further update at the same time sends nothing.
    rec_.json_result = -1;
    Update(false, {{"host", 0}}, 1);
    rec_.json_result = 0;
    Update(false, {{"host", 0}}, 1);
    ASSERT_EQ(rec_.json.size(), 2u) << "a failed report is tried again";
    EXPECT_EQ(rec_.json[1], c.json);
    Update(false, {{"host", 0}}, 1);
    EXPECT_EQ(rec_.json.size(), 2u);
    clock_.Advance(45000);
    Update(false, {{"host", 0}}, 1);
    EXPECT_EQ(rec_.json.size(), 3u) << "reported again after 45 s";
    RNetHostIceStatus st = Status();
    EXPECT_EQ(st.peers_completed, 1);
    EXPECT_STREQ(st.rows[0].path_kind, c.kind);
    EXPECT_EQ(rnet_host_ice_peer_completed(hub_, "host"), 1);
  }
}

TEST_F(HostIce, ProbeAnswersUpdateTheRoundTrip) {
  Update(false, {{"host", 0}}, 1);
  RNetIceBackend *b = ice_standin::Last();
  ice_standin::SetState(b, RNET_ICE_COMPLETED);
  Update(false, {{"host", 0}}, 1);
  EXPECT_EQ(rnet_host_ice_peer_rtt_ms(hub_, 0), -1);
  // Feeds in one probe answer: the time at which the probe was sent, then how long the other side
  // kept it. The sample is now minus the first minus the second, so sent 55 ms ago and kept 15
  // gives 40. The first sample is taken as it is; later ones are averaged in.
  auto answer = [&](uint64_t sent_at, unsigned waited) {
    std::string text = "RNETHP1Q" + std::to_string(sent_at) + " " + std::to_string(waited);
    ice_standin::Receive(b, text.data(), text.size());
    Update(false, {{"host", 0}}, 1);
  };
  answer(clock_.now() - 80, 0);
  EXPECT_EQ(rnet_host_ice_peer_rtt_ms(hub_, 0), 80);
  answer(clock_.now() - 55, 15);
  EXPECT_EQ(rnet_host_ice_peer_rtt_ms(hub_, 0), 70) << "(3 x 80 + 40 + 2) / 4";
  answer(clock_.now() - 60000, 0);
  EXPECT_EQ(rnet_host_ice_peer_rtt_ms(hub_, 0), 70) << "older than 59,999 ms";
  answer(clock_.now() + 5, 0);
  EXPECT_EQ(rnet_host_ice_peer_rtt_ms(hub_, 0), 70) << "from the future";
  // 10 - 50 is negative and becomes 0, so the average is (3 x 70 + 0 + 2) / 4 = 53.
  answer(clock_.now() - 10, 50);
  EXPECT_EQ(rnet_host_ice_peer_rtt_ms(hub_, 0), 53) << "a negative sample counts as 0";
  EXPECT_EQ(rnet_host_ice_peer_rtt_ms(hub_, 5), -1);
}

// With the link simulator on, a probe's answer is held as the match's
// datagrams are: the round trip the room shows grows by the hold.
TEST_F(HostIce, ASimulatedLinkHoldsTheProbesAnswers) {
  ScopedEnv latency("RNET_SIM_LATENCY_MS", "100");
  Update(false, {{"host", 0}}, 1);
  RNetIceBackend *b = ice_standin::Last();
  ice_standin::SetState(b, RNET_ICE_COMPLETED);
  Update(false, {{"host", 0}}, 1);
  // The probe is 80 ms old on arrival and is then held for 100 ms. The round trip is measured on
  // release, which gives 180.
  const std::string text = "RNETHP1Q" + std::to_string(clock_.now() - 80) + " 0";
  ice_standin::Receive(b, text.data(), text.size());
  Update(false, {{"host", 0}}, 1);
  EXPECT_EQ(rnet_host_ice_peer_rtt_ms(hub_, 0), -1) << "still on its way";
  clock_.Advance(99);
  Update(false, {{"host", 0}}, 1);
  EXPECT_EQ(rnet_host_ice_peer_rtt_ms(hub_, 0), -1);
  clock_.Advance(1);
  Update(false, {{"host", 0}}, 1);
  EXPECT_EQ(rnet_host_ice_peer_rtt_ms(hub_, 0), 180);
}

TEST_F(HostIce, TakingACompletedAgentEmptiesItsRecord) {
  Update(false, {{"host", 0}}, 1);
  EXPECT_EQ(rnet_host_ice_take_completed(hub_, "host"), nullptr);
  ice_standin::SetState(ice_standin::Last(), RNET_ICE_COMPLETED);
  // No Update is needed between completion and this call. The agent now belongs to the caller, who
  // has to destroy it; the hub's record is gone, so a second take gives null.
  RNetIceAgent *agent = rnet_host_ice_take_completed(hub_, "host");
  ASSERT_NE(agent, nullptr);
  EXPECT_EQ(rnet_ice_agent_is_frozen(agent), 1);
  EXPECT_EQ(Status().peers_listed, 0);
  EXPECT_EQ(rnet_host_ice_take_completed(hub_, "host"), nullptr);
  rnet_host_ice_destroy_agent(agent);
  EXPECT_TRUE(ice_standin::Destroyed(ice_standin::Last()));
  // Switching the hub off drops everything.
  Update(false, {{"host", 0}}, 1);
  // A null config is the off switch, and it destroys the agents the hub still owns.
  rnet_host_ice_update(hub_, nullptr);
  EXPECT_EQ(Status().role, RNET_HOST_ICE_OFF);
  EXPECT_TRUE(ice_standin::Destroyed(ice_standin::Last()));
}

// A zeroed struct is a valid empty hold. Signals are grouped by id, and a group's age counts from
// its first signal, so later ones do not prolong it.
TEST(SigHold, EntriesExpireTogetherFromTheirFirstSignal) {
  RNetSigHold hold = {};
  RNetIceSignal sig = {};
  sig.type = 4;
  // The hold itself accepts seat -1, which the hub's own push refuses before it gets here.
  ASSERT_EQ(rnet_sig_hold_push(&hold, "p", -1, &sig, 1000), 0);
  ASSERT_EQ(rnet_sig_hold_push(&hold, "p", -1, &sig, 20000), 0);
  ASSERT_EQ(rnet_sig_hold_push(&hold, "later", 3, &sig, 5000), 0);
  EXPECT_EQ(rnet_sig_hold_push(&hold, "", 1, &sig, 5000), -1);
  EXPECT_EQ(rnet_sig_hold_push(&hold, "x", 1, nullptr, 5000), -1);
  // Bad arguments are refused without being counted; the overflow counter stands for a full hold.
  EXPECT_EQ(hold.overflow, 0u);
  ASSERT_NE(rnet_sig_hold_get(&hold, "later", 0), nullptr);
  EXPECT_EQ(rnet_sig_hold_get(&hold, "later", 0)->seat, 3);
  EXPECT_EQ(rnet_sig_hold_get(&hold, "later", 1), nullptr);
  // "p" is 31,001 - 1,000 = 30,001 ms old and goes. "later" is 26,001 ms old and stays.
  rnet_sig_hold_expire(&hold, 31001, 30000);
  EXPECT_EQ(rnet_sig_hold_count(&hold, "p"), 0) << "its second signal leaves with the first";
  EXPECT_EQ(rnet_sig_hold_count(&hold, "later"), 1);
  // Here now lies before the time of the entry. An unsigned difference would wrap to a huge age,
  // so such an entry has to be kept explicitly.
  rnet_sig_hold_expire(&hold, 4000, 30000);
  EXPECT_EQ(rnet_sig_hold_count(&hold, "later"), 1) << "taken after now";
  std::string long_id(80, 'k');
  ASSERT_EQ(rnet_sig_hold_push(&hold, long_id.c_str(), 0, &sig, 1), 0);
  EXPECT_EQ(rnet_sig_hold_count(&hold, long_id.substr(0, 63).c_str()), 1) << "ids are kept to 63 characters";
  rnet_sig_hold_clear(&hold);
  EXPECT_EQ(rnet_sig_hold_count(&hold, "later"), 0);
}

}  // namespace
