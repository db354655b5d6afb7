// Room-list latency probes of the lobby client over the in-memory ICE back
// end: which rooms are probed and how many at once, the measured figure the
// list then shows, and the answering side of the room's host.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/host_test_env.h"
#include "netplay/rnet_ice_rtt.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"
#include "support/ice_backend_standin.h"
#include "support/ice_link.h"
#include "support/lobby_server.h"
#include "support/netplay_peers.h"

namespace {

using nlohmann::json;

// Real time bounds the wait while a FakeClock stands still, so under one the probes do not age or
// time out however long this pumps.
bool PumpLobbyUntil(const std::function<bool()> &done, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    rnet_lobby_pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// The game name and version match the identity that SetUp gives the client. has_password is the
// field that keeps a room from being probed.
std::string Room(const std::string &id, bool password = false) {
  return "{\"lobby_id\":\"" + id + "\",\"name\":\"" + id + "\",\"game_name\":\"Tessaline\",\"game_version\":\"dev\"," +
         "\"has_password\":" + (password ? "true" : "false") + ",\"host_rtt_ms\":-1}";
}

std::string List(const std::vector<std::string> &ids, const std::vector<std::string> &locked = {}) {
  std::string rows;
  for (const std::string &id : ids) rows += (rows.empty() ? "" : ",") + Room(id);
  for (const std::string &id : locked) rows += (rows.empty() ? "" : ",") + Room(id, true);
  return "{\"op\":\"lobby_list\",\"lobbies\":[" + rows + "]}";
}

// Finds a room's present index by its id, so a test need not assume that the client keeps the
// server's order. The result is -1 when the room is not listed.
int RowOf(const std::string &id) {
  RNetLobbyRoom row;
  for (int i = 0; i < rnet_lobby_list_count(); ++i) {
    if (rnet_lobby_list_get(i, &row) && id == row.lobby_id) return i;
  }
  return -1;
}

class LobbyListProbe : public ::testing::Test {
 protected:
  // The probes ask the STUN server the credentials name (on this machine);
  // the test environment's "no STUN" would take it away.
  hostenv::ScopedEnv stun_on_{"RNET_HOST_ICE_NO_STUN", nullptr};
  void SetUp() override {
    ice_standin::Reset();
    rnet_lobby_disconnect();
    rnet_lobby_set_game_identity("Tessaline", "dev");
    LobbyServer::Options o;
    o.script = true;
    server_ = std::make_unique<LobbyServer>(o);
    ASSERT_EQ(rnet_lobby_connect(server_->Url("/lobby").c_str()), 0);
    ASSERT_TRUE(server_->WaitUpgrade(3000));
    server_->Send(server_->UpgradeAnswer());
    server_->SendText("{\"op\":\"welcome\",\"player_id\":\"me\"}");
    ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));
    // Probes take their STUN server from the credentials: this machine.
    Deliver(
        "{\"op\":\"turn_credentials\",\"ok\":true,\"stun_host\":\"127.0.0.1\",\"stun_port\":3478,"
        "\"turn_host\":\"127.0.0.1\",\"username\":\"u\",\"password\":\"p\"}");
    ASSERT_EQ(rnet_lobby_turn_credentials()->valid, 1u);
  }
  void TearDown() override {
    rnet_lobby_disconnect();
    server_.reset();
    ice_standin::Reset();
  }
  void Deliver(const std::string &text) {
    static int seq = 0;
    const std::string mark = "mark" + std::to_string(++seq);
    // Both frames go out in one send with the marker last, so when it comes out the client has
    // handled text. The wait is done by pumping, so probes may already have started or ended when
    // this returns.
    server_->Send(LobbyServer::Frame(1, text) +
                  LobbyServer::Frame(1, "{\"op\":\"signal\",\"type\":7,\"text\":\"" + mark + "\"}"));
    ASSERT_TRUE(PumpLobbyUntil([&] {
      int type = 0, flag = 0;
      char got[64];
      while (rnet_lobby_poll_signal(&type, &flag, got, sizeof(got))) {
        if (mark == got) return true;
      }
      return false;
    }));
  }
  // The probe_signal messages the client sent, parsed.
  std::vector<json> ProbeSignals() {
    std::vector<json> out;
    for (const std::string &f : server_->Frames()) {
      if (f.find("\"op\":\"probe_signal\"") != std::string::npos) out.push_back(json::parse(f));
    }
    return out;
  }
  // A room can have several signals; its id is kept at the first one. The order is therefore the
  // order in which the probes first sent something.
  std::vector<std::string> ProbedRooms() {
    std::vector<std::string> rooms;
    for (const json &j : ProbeSignals()) {
      const std::string id = j["lobby_id"];
      if (std::find(rooms.begin(), rooms.end(), id) == rooms.end()) rooms.push_back(id);
    }
    return rooms;
  }
  std::unique_ptr<LobbyServer> server_;
};

TEST_F(LobbyListProbe, FourAtOnceNeverAPasswordRoomAndRefreshedOnceThreeSecondsOld) {
  netplay_test::FakeClock clock;
  // The list fetched without the player asking probes nothing.
  Deliver(List({"a", "b"}));
  rnet_lobby_pump();
  EXPECT_EQ(ice_standin::Created(), 0);

  ASSERT_EQ(rnet_lobby_request_list(), 0);
  Deliver(List({"a", "b", "c", "d", "e"}, {"locked"}));
  rnet_lobby_pump();
  // Six rooms are listed; five are open and four of those start at once, so "e" has to wait.
  ASSERT_EQ(ice_standin::Created(), 4);
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(ice_standin::HasStun(ice_standin::At(i)));
    // TURN is left out although the credentials name a TURN host. The client controls, as the
    // room's host is the answering side.
    EXPECT_FALSE(ice_standin::HasTurn(ice_standin::At(i)));
    EXPECT_TRUE(ice_standin::Controlling(ice_standin::At(i)));
  }
  ASSERT_TRUE(PumpLobbyUntil([&] { return ProbedRooms().size() == 4; }));
  EXPECT_EQ(ProbedRooms(), (std::vector<std::string>{"a", "b", "c", "d"}));
  for (const json &j : ProbeSignals()) {
    EXPECT_EQ(j["to_player_id"], "");
    const int type = j["type"];
    EXPECT_TRUE(type == 1 || type == 3 || type == 5) << j.dump();
    // The flag is the probe's generation, which the answer has to repeat; 0 and anything above 255
    // are outside its range.
    EXPECT_GE(j["flag"].get<int>(), 1);
    EXPECT_LE(j["flag"].get<int>(), 255);
  }
  // The fifth starts when one finishes; a failed agent finishes without a figure.
  ice_standin::SetState(ice_standin::At(0), RNET_ICE_FAILED);
  rnet_lobby_pump();
  EXPECT_TRUE(ice_standin::Destroyed(ice_standin::At(0)));
  ASSERT_EQ(ice_standin::Created(), 5);
  // Starts at 7 so that a 0 can only come from the call.
  int measured = 7;
  EXPECT_EQ(rnet_lobby_list_latency_ms(RowOf("a"), &measured), -1);
  EXPECT_EQ(measured, 0);
  ASSERT_TRUE(PumpLobbyUntil([&] { return ProbedRooms().size() == 5; }));
  EXPECT_EQ(ProbedRooms().back(), "e");

  // Asked again within 3 s: the finished room is not probed again.
  ASSERT_EQ(rnet_lobby_request_list(), 0);
  Deliver(List({"a", "b", "c", "d", "e"}, {"locked"}));
  rnet_lobby_pump();
  EXPECT_EQ(ice_standin::Created(), 5);
  // Once its probe is 3 s old it is wanted again, and starts when the
  // others give up after 6 s.
  clock.Advance(3000);
  ASSERT_EQ(rnet_lobby_request_list(), 0);
  Deliver(List({"a", "b", "c", "d", "e"}, {"locked"}));
  rnet_lobby_pump();
  // "a" is wanted again, but b, c, d and e still hold the four places.
  EXPECT_EQ(ice_standin::Created(), 5);
  // The five probes began at the same fake time, so this brings the four running ones to 3,000 +
  // 3,001 = 6,001 ms. The pump ends them together and gives one freed place to "a".
  clock.Advance(3001);
  rnet_lobby_pump();
  EXPECT_EQ(ice_standin::Created(), 6);
  for (int i = 1; i < 5; ++i) EXPECT_TRUE(ice_standin::Destroyed(ice_standin::At(i))) << i;
  for (const json &j : ProbeSignals()) EXPECT_NE(j["lobby_id"], "locked");

  // A room gone from the list takes its probe with it.
  Deliver(List({"b"}));
  EXPECT_TRUE(ice_standin::Destroyed(ice_standin::At(5)));
}

TEST_F(LobbyListProbe, MeasuresThroughTheHostsAnswerAndPrefersItToTheEstimate) {
  ASSERT_EQ(rnet_lobby_request_list(), 0);
  Deliver(List({"a"}));
  ASSERT_TRUE(PumpLobbyUntil([] { return ice_standin::Created() == 1; }));
  EXPECT_EQ(RowOf("a"), 0);
  int measured = 7;
  // Until a measure is in, the call returns the estimate and reports 0 in measured; a 1 there
  // later marks the figure as a real measure.
  EXPECT_EQ(rnet_lobby_list_latency_ms(0, &measured), rnet_lobby_list_latency_estimate_ms(0));
  EXPECT_EQ(measured, 0);

  // The room's host answers with a probe of its own; its signals come back
  // through the server as "probe_signal" from the host.
  RNetIceRtt *host = nullptr;
  ice_test::SignalQueue host_out;
  // A zeroed config leaves offerer false, so this end answers probes and sends none of its own.
  RNetIceConfig config = {};
  ASSERT_EQ(rnet_ice_rtt_open(&host, &config, ice_test::QueueSignal, &host_out), 0);
  // ProbeSignals returns the full history each time the lambda runs, so taken marks where the last
  // pass stopped and keeps a signal from being pushed twice.
  size_t taken = 0;
  int generation = 0;
  ASSERT_TRUE(PumpLobbyUntil(
      [&] {
        std::vector<json> sent = ProbeSignals();
        for (; taken < sent.size(); ++taken) {
          generation = sent[taken]["flag"];
          RNetIceSignal s = {};
          // Turns a signal the client sent into the one its peer receives: 1 becomes 2 for a
          // description and 3 becomes 4 for a candidate, while 5 stays 5.
          s.type = sent[taken]["type"].get<int>() + (sent[taken]["type"] == 5 ? 0 : 1);
          s.flag = (uint8_t)generation;
          s.seat = 255;
          snprintf(s.text, sizeof(s.text), "%s", sent[taken]["text"].get<std::string>().c_str());
          rnet_ice_rtt_push_signal(host, &s);
        }
        rnet_ice_rtt_pump(host);
        while (!host_out.signals.empty()) {
          const RNetIceSignal &s = host_out.signals.front();
          server_->SendText(json{{"op", "probe_signal"},
                                 {"lobby_id", "a"},
                                 {"from_player_id", "h"},
                                 {"type", s.type},
                                 {"flag", generation},
                                 {"text", s.text}}
                                .dump());
          host_out.signals.pop_front();
        }
        return rnet_lobby_list_latency_ms(0, &measured) >= 0 && measured == 1;
      },
      8000));
  EXPECT_LT(rnet_lobby_list_latency_ms(0, nullptr), 1000);
  EXPECT_TRUE(ice_standin::Destroyed(ice_standin::At(0))) << "closed once it has its figure";
  // The host end is local to this test, so TearDown does not close it.
  rnet_ice_rtt_close(&host);
}

TEST_F(LobbyListProbe, HostAnswersEachRequesterAndEvictsTheOldestOfNine) {
  netplay_test::FakeClock clock;
  Deliver("{\"op\":\"created\",\"lobby_id\":\"R\",\"slots\":[{\"slot\":0,\"player_id\":\"me\"}]}");
  auto description = [&](const std::string &from, int generation) {
    // The step of 10 ms gives every answer an age of its own, so which one is the oldest is
    // certain.
    clock.Advance(10);
    Deliver(json{{"op", "probe_signal"},
                 {"lobby_id", "R"},
                 {"from_player_id", from},
                 {"type", 1},
                 {"flag", generation},
                 {"text", "v=0\nfrom " + from + "\n"}}
                .dump());
  };
  description("x1", 5);
  ASSERT_EQ(ice_standin::Created(), 1);
  RNetIceBackend *first = ice_standin::At(0);
  EXPECT_FALSE(ice_standin::Controlling(first));
  EXPECT_EQ(ice_standin::RemoteDescriptions(first).size(), 1u);
  // The answer goes back to the requester with its generation.
  ASSERT_TRUE(PumpLobbyUntil([&] {
    for (const json &j : ProbeSignals())
      if (j["to_player_id"] == "x1" && j["lobby_id"] == "R" && j["flag"] == 5) return true;
    return false;
  }));
  // A candidate of another generation is not taken; one of the same is.
  const std::string candidate = ice_standin::CandidateLine("host");
  Deliver(json{{"op", "probe_signal"}, {"lobby_id", "R"}, {"from_player_id", "x1"}, {"type", 3}, {"flag", 6},
               {"text", candidate}}
              .dump());
  EXPECT_TRUE(ice_standin::RemoteCandidates(first).empty());
  Deliver(json{{"op", "probe_signal"}, {"lobby_id", "R"}, {"from_player_id", "x1"}, {"type", 3}, {"flag", 5},
               {"text", candidate}}
              .dump());
  EXPECT_EQ(ice_standin::RemoteCandidates(first).size(), 1u);
  // Another room's signals and bad generations open nothing.
  Deliver(json{{"op", "probe_signal"}, {"lobby_id", "S"}, {"from_player_id", "y"}, {"type", 1}, {"flag", 1},
               {"text", "v=0\n"}}
              .dump());
  Deliver(json{{"op", "probe_signal"}, {"lobby_id", "R"}, {"from_player_id", "y"}, {"type", 1}, {"flag", 256},
               {"text", "v=0\n"}}
              .dump());
  // The first of the two names room S, which this client does not host. The second has generation
  // 256, one past the top of the range; cut to a byte it would read as 0.
  EXPECT_EQ(ice_standin::Created(), 1);

  // With x1 these make eight, the most that are kept at a time.
  for (int i = 2; i <= 8; ++i) description("x" + std::to_string(i), 1);
  ASSERT_EQ(ice_standin::Created(), 8);
  EXPECT_FALSE(ice_standin::Destroyed(first));
  description("x9", 1);
  ASSERT_EQ(ice_standin::Created(), 9);
  EXPECT_TRUE(ice_standin::Destroyed(first)) << "the ninth requester takes the oldest answer";
  for (int i = 1; i < 9; ++i) EXPECT_FALSE(ice_standin::Destroyed(ice_standin::At(i))) << i;
  // Answers live 15 s.
  clock.Advance(15000);
  rnet_lobby_pump();
  // x9 was the last to open, and the clock has moved exactly 15,000 ms since, so it is just inside
  // the limit. A further 100 ms ends it along with the rest.
  EXPECT_FALSE(ice_standin::Destroyed(ice_standin::At(8)));
  clock.Advance(100);
  rnet_lobby_pump();
  for (int i = 0; i < 9; ++i) EXPECT_TRUE(ice_standin::Destroyed(ice_standin::At(i))) << i;
}

TEST_F(LobbyListProbe, AServerWithoutProbesFinishesThemAndADisconnectForgetsIt) {
  ASSERT_EQ(rnet_lobby_request_list(), 0);
  Deliver(List({"a", "b"}));
  ASSERT_TRUE(PumpLobbyUntil([] { return ice_standin::Created() == 2; }));
  // The detail names probe_signal as the operation the server refused. The client then ends both
  // running probes at once, instead of letting them run into their 6 s limit.
  Deliver("{\"op\":\"error\",\"code\":\"bad_op\",\"detail\":\"probe_signal\"}");
  EXPECT_EQ(rnet_lobby_list_probe_unsupported(), 1);
  EXPECT_TRUE(ice_standin::Destroyed(ice_standin::At(0)));
  EXPECT_TRUE(ice_standin::Destroyed(ice_standin::At(1)));
  ASSERT_EQ(rnet_lobby_request_list(), 0);
  Deliver(List({"a", "b", "c"}));
  rnet_lobby_pump();
  // "c" is new and places are free, yet no probe starts: the mark set by the error still holds on
  // this connection.
  EXPECT_EQ(ice_standin::Created(), 2);
  rnet_lobby_disconnect();
  rnet_lobby_pump();
  // Dropping the connection clears the mark, so that a server joined later is tried afresh.
  EXPECT_EQ(rnet_lobby_list_probe_unsupported(), 0);
}

}  // namespace
