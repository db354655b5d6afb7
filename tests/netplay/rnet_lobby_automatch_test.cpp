// Automatch against the lobby test server: rulesets, the latency probe on
// 127.0.0.1, queueing, offers and their answers, and refusals.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "netplay/rnet_lobby.h"
#include "support/lobby_server.h"
#include "support/netplay_peers.h"

namespace {

// The lobby client is reached through free functions and keeps its state for the whole process, so
// the fixture disconnects before and after each test and gives the client a game, a name and a ROM
// fingerprint before it connects.
class AutomatchTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rnet_lobby_disconnect();
    rnet_lobby_set_game_identity("Tessaline", "3.2.2");
    rnet_lobby_set_display_name("Ana");
    // A fingerprint of 64 characters must be set before queueing: with an empty one
    // rnet_lobby_automatch_queue returns -1, as RefusalsFailWithTheirTexts shows.
    rnet_lobby_set_disc_fp(std::string(64, 'a').c_str());
  }
  void TearDown() override {
    rnet_lobby_disconnect();
    // Emptied here because the setting would otherwise outlast the test that made it; the refusals
    // test, for one, leaves 64 times 'b'.
    rnet_lobby_set_disc_fp("");
  }
  // Rooms are switched on together with automatch because an accepted offer ends in a room. The
  // probe text chooses whether the server answers the latency probe ("echo") or stays quiet
  // ("silent").
  static LobbyServer::Options Options(const std::string &probe) {
    LobbyServer::Options o;
    o.rooms = true;
    o.automatch = true;
    o.probe = probe;
    return o;
  }
  // A return of 0 from the connect call is not yet a usable connection; the client has to be
  // pumped until it reports ready.
  void Connect(LobbyServer &server) {
    ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
    ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));
  }
  static std::vector<nlohmann::json> Sent(LobbyServer &server, const std::string &op) {
    std::vector<nlohmann::json> out;
    for (const std::string &f : server.Frames()) {
      // With exceptions turned off, a frame that is not JSON gives a discarded value. The
      // is_object check must come before value(), which throws on anything but an object.
      nlohmann::json j = nlohmann::json::parse(f, nullptr, false);
      if (j.is_object() && j.value("op", "") == op) out.push_back(j);
    }
    return out;
  }
};

TEST_F(AutomatchTest, QueueFoundRequeueAcceptJoinsAnAutomatchRoom) {
  LobbyServer server(Options("echo"));
  Connect(server);
  EXPECT_EQ(rnet_lobby_automatch_queue("", 0, ""), -1);  // no ruleset yet
  // The capture starts before the request because the ruleset and probe lines are written during
  // the pumping that follows.
  testing::internal::CaptureStderr();
  ASSERT_EQ(rnet_lobby_automatch_request_rulesets(), 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_automatch_available() == 1; }));
  // The probe goes out with the rulesets and the echo gives a round trip.
  ASSERT_TRUE(PumpLobbyUntil([&] { return server.ProbesReceived() >= 1; }));
  // The server counts the probe before its echo has reached the client. This predicate is never
  // true, so each of the 50 rounds pumps until its short limit runs out, which gives the echo time
  // to arrive and be logged.
  for (int i = 0; i < 50; ++i) PumpLobbyUntil([] { return false; }, 2);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rnet_lobby: automatch 2 ruleset(s) for \"Tessaline\""), std::string::npos) << err;
  EXPECT_NE(err.find("rnet_lobby: automatch probe 127.0.0.1:"), std::string::npos) << err;
  ASSERT_EQ(rnet_lobby_automatch_ruleset_count(), 2);  // the row without an id is skipped
  RNetAutomatchRuleset rs;
  ASSERT_EQ(rnet_lobby_automatch_ruleset_get(0, &rs), 1);
  EXPECT_STREQ(rs.id, "duel");
  EXPECT_EQ(rs.caps.input_delay, 4);
  // Valid indexes are 0 and 1, so 2 is the first one past the end.
  EXPECT_EQ(rnet_lobby_automatch_ruleset_get(2, &rs), 0);

  // An empty ruleset id takes the first ruleset, which is why the frame below carries "duel".
  // Newline and semicolon both separate exemptions, and the trailing semicolon adds no empty
  // entry.
  ASSERT_EQ(rnet_lobby_automatch_queue("", 1, "a@1\nb@2;"), 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_automatch_state() == kRNetAutomatchOffer; }));
  EXPECT_EQ(rnet_lobby_automatch_pool(), 5);
  EXPECT_EQ(rnet_lobby_automatch_queued_secs(), 4);
  EXPECT_EQ(rnet_lobby_automatch_queue("", 1, ""), -1);  // an offer waits
  std::vector<nlohmann::json> queued = Sent(server, "automatch_queue");
  // Queue was called three times so far, but the calls made before the rulesets came and during
  // the offer were refused and must not have sent a frame.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_EQ(queued[0]["titles"][0]["ruleset_id"], "duel");
  EXPECT_EQ(queued[0]["titles"][0]["disc_fp"], std::string(64, 'a'));
  EXPECT_EQ(queued[0]["mod_exempt"], nlohmann::json({"a@1", "b@2"}));
  // The round trip is known because the echo came back; SilentProbeTimesOutAfterTwoSeconds checks
  // that the key is absent otherwise.
  EXPECT_TRUE(queued[0].contains("rtt_ms"));
  RNetAutomatchOffer offer;
  ASSERT_EQ(rnet_lobby_automatch_found_get(&offer), 1);
  EXPECT_STREQ(offer.opponent, "Rival");
  EXPECT_EQ(offer.accept_secs_left, 15);
  EXPECT_EQ(offer.est_rtt_ms, 40);

  // The offer lapses; the next one is accepted and the server opens a room.
  server.SendToPlayers("{\"op\":\"automatch_requeue\",\"titles\":[{\"pool\":2}]}");
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_automatch_state() == kRNetAutomatchQueued; }));
  // The requeue takes the offer away and brings a new pool size, so the 5 read earlier becomes 2.
  EXPECT_EQ(rnet_lobby_automatch_found_get(&offer), 0);
  EXPECT_EQ(rnet_lobby_automatch_pool(), 2);
  // The new ticket id lets the check of the accept frame tell this offer from the lapsed one.
  server.SendToPlayers("{\"op\":\"automatch_found\",\"ticket_id\":\"t-2\",\"opponent\":\"Rival\"}");
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_automatch_state() == kRNetAutomatchOffer; }));
  ASSERT_EQ(rnet_lobby_automatch_accept(1), 0);
  // Accepting changes the state inside the call, without a pump. The return to idle comes with the
  // room.
  EXPECT_EQ(rnet_lobby_automatch_state(), kRNetAutomatchAccepted);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_in_lobby() == 1; }));
  EXPECT_EQ(rnet_lobby_automatch_room(), 1);
  EXPECT_EQ(rnet_lobby_automatch_state(), kRNetAutomatchIdle);
  std::vector<nlohmann::json> accepts = Sent(server, "automatch_accept");
  ASSERT_EQ(accepts.size(), 1u);
  EXPECT_EQ(accepts[0]["ticket_id"], "t-2");
  rnet_lobby_leave();
  EXPECT_EQ(rnet_lobby_automatch_room(), 0);

  // Declining returns to idle at once; cancelling waits for the server.
  ASSERT_EQ(rnet_lobby_automatch_queue("coop", 0, ""), 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_automatch_state() == kRNetAutomatchOffer; }));
  ASSERT_EQ(rnet_lobby_automatch_accept(0), 0);
  EXPECT_EQ(rnet_lobby_automatch_state(), kRNetAutomatchIdle);
  // The decline used up the offer, so there is nothing left to accept.
  EXPECT_EQ(rnet_lobby_automatch_accept(1), -1);
  ASSERT_EQ(rnet_lobby_automatch_queue("coop", 0, ""), 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_automatch_state() == kRNetAutomatchOffer; }));
  // The server answers each queue request with an offer, so a requeue is used to get back to the
  // queued state that the cancel is tested from.
  server.SendToPlayers("{\"op\":\"automatch_requeue\"}");
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_automatch_state() == kRNetAutomatchQueued; }));
  ASSERT_EQ(rnet_lobby_automatch_cancel(), 0);
  EXPECT_EQ(rnet_lobby_automatch_state(), kRNetAutomatchQueued);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_automatch_state() == kRNetAutomatchIdle; }));
}

TEST_F(AutomatchTest, SilentProbeTimesOutAfterTwoSeconds) {
  LobbyServer server(Options("silent"));
  // The probe's time limit follows this clock, so the test can step to the exact limit without
  // waiting two seconds.
  netplay_test::FakeClock clock;
  Connect(server);
  testing::internal::CaptureStderr();
  ASSERT_EQ(rnet_lobby_automatch_request_rulesets(), 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_automatch_available() == 1; }));
  ASSERT_TRUE(PumpLobbyUntil([&] { return server.ProbesReceived() == 1; }));
  // Exactly 2000 is still within the limit and must log nothing; the single step to 2001 below is
  // what ends the probe.
  clock.Advance(2000);
  for (int i = 0; i < 5; ++i) rnet_lobby_pump();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("timed out"), std::string::npos) << err;
  // A second capture keeps the text from before the limit apart from the text after it.
  testing::internal::CaptureStderr();
  clock.Advance(1);
  rnet_lobby_pump();
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rnet_lobby: automatch probe timed out (127.0.0.1:"), std::string::npos) << err;
  EXPECT_NE(err.find(") -- queueing without a latency estimate"), std::string::npos) << err;
  // Queueing without a round trip sends a new probe and no "rtt_ms".
  ASSERT_EQ(rnet_lobby_automatch_queue("duel", 0, ""), 0);
  ASSERT_TRUE(PumpLobbyUntil([&] { return Sent(server, "automatch_queue").size() == 1; }));
  EXPECT_FALSE(Sent(server, "automatch_queue")[0].contains("rtt_ms"));
  EXPECT_TRUE(PumpLobbyUntil([&] { return server.ProbesReceived() == 2; }));
}

TEST_F(AutomatchTest, RefusalsFailWithTheirTexts) {
  LobbyServer::Options o = Options("echo");
  // The server still hands out rulesets but refuses the queue request with this code. The 30 from
  // retry_secs turns up in the text shown to the player.
  o.automatch_error = "cooldown";
  o.retry_secs = 30;
  LobbyServer server(o);
  Connect(server);
  ASSERT_EQ(rnet_lobby_automatch_request_rulesets(), 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_automatch_available() == 1; }));
  ASSERT_EQ(rnet_lobby_automatch_queue("", 0, ""), 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_automatch_state() == kRNetAutomatchFailed; }));
  EXPECT_STREQ(rnet_lobby_automatch_error(), "30 Second Cooldown For Declining");
  // The raw code stays readable in the join info, while rnet_lobby_automatch_error gives the
  // sentence made from it.
  EXPECT_STREQ(rnet_lobby_join_info()->error, "cooldown") << "stored before automatch takes it";
  // Without a ROM fingerprint nothing is queued.
  rnet_lobby_set_disc_fp("");
  EXPECT_EQ(rnet_lobby_automatch_queue("duel", 0, ""), -1);
  EXPECT_STREQ(rnet_lobby_automatch_error(), "this build cannot fingerprint its ROM, so it cannot queue");
  // The fingerprint has to be valid again, or the next call would be refused for the missing
  // fingerprint and not for its exemptions.
  rnet_lobby_set_disc_fp(std::string(64, 'b').c_str());
  std::string many;
  for (int i = 0; i < 60; ++i) many += "mod-" + std::to_string(i) + "@1.0;";
  EXPECT_EQ(rnet_lobby_automatch_queue("duel", 0, many.c_str()), -1);
  EXPECT_STREQ(rnet_lobby_automatch_error(), "too many mod exemptions to declare");
}

}  // namespace
