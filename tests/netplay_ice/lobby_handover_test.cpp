// The lobby client's ICE hand-over over the in-memory back end: the host
// ICE hub follows the room, and at "launch" its completed agents are handed
// to the match (host) or its agent to the host (guest).
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "host/host_test_env.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"
#include "support/ice_backend_standin.h"
#include "support/lobby_server.h"

namespace {

using hostenv::ScopedEnv;

// Checks the condition before it pumps, so one that holds already costs nothing. The deadline runs
// on the steady clock and not the lobby's clock, so it still ends the wait when a test has frozen
// that clock.
bool PumpLobbyUntil(const std::function<bool()> &done, int ms = 3000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    rnet_lobby_pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

class LobbyHandover : public ::testing::Test {
 protected:
  // The lobby client keeps its state outside this class, so a connection from an earlier test is
  // dropped first. The test then plays the server itself: it answers the upgrade and sends the
  // welcome, which names this client "me", the id the slot lists below use.
  void SetUp() override {
    ice_standin::Reset();
    rnet_lobby_disconnect();
    LobbyServer::Options o;
    o.script = true;
    server_ = std::make_unique<LobbyServer>(o);
    ASSERT_EQ(rnet_lobby_connect(server_->Url("/lobby").c_str()), 0);
    ASSERT_TRUE(server_->WaitUpgrade(3000));
    server_->Send(server_->UpgradeAnswer());
    server_->SendText("{\"op\":\"welcome\",\"player_id\":\"me\"}");
    ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));
  }
  void TearDown() override {
    // Puts the real clock back first, since one test swaps it and it would otherwise stay swapped
    // for the tests that follow.
    rnet_os_test_set_clock(nullptr);
    rnet_lobby_ice_discard();
    rnet_lobby_disconnect();
    server_.reset();
    ice_standin::Reset();
  }
  // Sends a server message and pumps until a marker signal behind it came out.
  void Deliver(const std::string &text) {
    // Static, so that each marker is new in the whole run and a late one cannot end the wait of a
    // later call.
    static int seq = 0;
    const std::string mark = "mark" + std::to_string(++seq);
    server_->Send(LobbyServer::Frame(1, text) +
                  LobbyServer::Frame(1, "{\"op\":\"signal\",\"type\":7,\"text\":\"" + mark + "\"}"));
    // Messages are handled in order, so once the marker comes out the message before it has been
    // dealt with. Polling throws away any signal queued ahead of the marker; a test cannot deliver
    // an ordinary signal here and read it afterwards.
    ASSERT_TRUE(PumpLobbyUntil([&] {
      int type = 0, flag = 0;
      char got[64];
      while (rnet_lobby_poll_signal(&type, &flag, got, sizeof(got))) {
        if (mark == got) return true;
      }
      return false;
    }));
  }
  // Completes every live back end the hub made.
  void CompleteAll() {
    for (int i = 0; i < ice_standin::Created(); ++i) {
      // Destroyed back ends are skipped: the count includes agents the hub has since replaced.
      if (!ice_standin::Destroyed(ice_standin::At(i))) ice_standin::SetState(ice_standin::At(i), RNET_ICE_COMPLETED);
    }
    for (int i = 0; i < 5; ++i) rnet_lobby_pump();
  }
  // Members are constructed before SetUp runs, so both variables are in place before the client
  // connects.
  ScopedEnv no_stun_{"RNET_HOST_ICE_NO_STUN", "1"};
  ScopedEnv bind_{"RNET_HOST_ICE_BIND", "127.0.0.1"};
  std::unique_ptr<LobbyServer> server_;
};

const char kIceCaps[] = "\"match_caps\":{\"v\":1,\"input_delay\":4,\"relay\":\"host\",\"relay_via\":\"ice\"}";
const char kSlots[] =
    "\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,\"player_id\":\"g1\",\"display_name\":\"Gil\","
    "\"ready\":true},{\"slot\":2,\"player_id\":\"g2\",\"ready\":true}]";
// The room host's key for the next match, as its signal reaches a guest.
const char kKeyFromHost[] =
    "{\"op\":\"signal\",\"type\":140,\"from_player_id\":\"h\",\"text\":\"00112233445566778899aabbccddeeff\"}";

TEST_F(LobbyHandover, HostHandsOverOneAgentPerSeatedGuest) {
  Deliver(std::string("{\"op\":\"created\",\"lobby_id\":\"R\",") + kIceCaps + "," + kSlots + "}");
  // Seat 0 is this client, so the three slots give two agents, for g1 and g2.
  ASSERT_TRUE(PumpLobbyUntil([] { return ice_standin::Created() == 2; }));
  RNetHostIceStatus status;
  ASSERT_EQ(rnet_lobby_host_ice_status(&status), 1);
  EXPECT_EQ(status.peers_listed, 2);
  CompleteAll();
  // A member's latency is the hub's own measure when it has one.
  EXPECT_EQ(rnet_lobby_member_latency_ms(1), -1);
  // Poses as g1's echo of a probe sent 80 ms ago with no wait at the far end. Real time goes on,
  // so the figure is checked as a range from 80 up to 1,000 and not as one value.
  const std::string answer = "RNETHP1Q" + std::to_string(rnet_os_monotonic_ms() - 80) + " 0";
  ice_standin::Receive(ice_standin::At(0), answer.data(), answer.size());
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_member_latency_ms(1) >= 80; }));
  EXPECT_LT(rnet_lobby_member_latency_ms(1), 1000);
  ASSERT_EQ(rnet_lobby_request_start(nullptr), 0);  // draws the match key
  Deliver(std::string("{\"op\":\"launch\",\"transport\":\"host\",\"relay_via\":\"ice\",") + kSlots + "}");
  ASSERT_EQ(rnet_lobby_launch_pending(), 1) << rnet_lobby_ice_launch_error();
  EXPECT_EQ(rnet_lobby_join_info()->ice_handover, 1);
  EXPECT_STREQ(rnet_lobby_join_info()->bind, "0.0.0.0:0");
  RNetLobbyJoinInfo filled;
  EXPECT_EQ(rnet_lobby_try_fill_launch(&filled), 1);

  // Too small an output keeps the agents for a second try.
  RNetLobbyIceSeat seats[8];
  // There is room for one seat but two are ready; the call hands over nothing rather than a part,
  // so the retry below can still get both.
  EXPECT_EQ(rnet_lobby_ice_take_hub(seats, 1), -1);
  EXPECT_STREQ(rnet_lobby_ice_launch_error(), "output array too small for 2 seats");
  EXPECT_FALSE(ice_standin::Destroyed(ice_standin::At(0)));
  // The guest's call gives null on a host and leaves the hub's record as it was.
  EXPECT_EQ(rnet_lobby_ice_take_guest_agent(), nullptr);
  ASSERT_EQ(rnet_lobby_ice_take_hub(seats, 8), 2);
  EXPECT_EQ(seats[0].slot, 1);
  EXPECT_STREQ(seats[0].player_id, "g1");
  EXPECT_EQ(seats[1].slot, 2);
  ASSERT_NE(seats[0].agent, nullptr);
  ASSERT_NE(seats[1].agent, nullptr);
  EXPECT_EQ(rnet_ice_agent_is_frozen(seats[0].agent), 1);
  // Taken: the record is empty and leaving the room no longer touches them.
  EXPECT_EQ(rnet_lobby_ice_take_hub(seats, 8), -1);
  rnet_lobby_leave();
  EXPECT_FALSE(ice_standin::Destroyed(ice_standin::At(0)));
  // Ownership went over with the take, so the test has to destroy both agents itself.
  rnet_host_ice_destroy_agent(seats[0].agent);
  rnet_host_ice_destroy_agent(seats[1].agent);
}

TEST_F(LobbyHandover, GuestHandsOverItsAgentAndADiscardDestroysIt) {
  Deliver(std::string("{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",") + kIceCaps +
          ",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"me\"}]}");
  ASSERT_TRUE(PumpLobbyUntil([] { return ice_standin::Created() == 1; }));
  Deliver(kKeyFromHost);
  const std::string launch =
      "{\"op\":\"launch\",\"transport\":\"host\",\"relay_via\":\"ice\",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},"
      "{\"slot\":1,\"player_id\":\"me\"}]}";
  // Not completed yet: refused.
  Deliver(launch);
  // The refusal comes in two forms: a short code in the join info and a full sentence for the
  // launch error.
  EXPECT_EQ(rnet_lobby_launch_pending(), 0);
  EXPECT_STREQ(rnet_lobby_join_info()->error, "ice_not_connected");
  EXPECT_STREQ(rnet_lobby_ice_launch_error(), "this client is not connected to the host over ICE");
  // The refusal left launch pending clear, so the hub builds the agent again.
  ASSERT_TRUE(PumpLobbyUntil([] {
    RNetHostIceStatus st;
    rnet_lobby_host_ice_status(&st);
    // A nonzero state shows that the rebuilt agent is running; without this wait CompleteAll could
    // find no live back end to complete.
    return st.peers_listed == 1 && st.rows[0].ice_state != 0;
  }));
  CompleteAll();
  Deliver(launch);
  ASSERT_EQ(rnet_lobby_launch_pending(), 1) << rnet_lobby_ice_launch_error();
  RNetLobbyIceSeat seats[8];
  // Asking for the hub on a guest fails but keeps the agent, which the discard below still finds
  // and destroys.
  EXPECT_EQ(rnet_lobby_ice_take_hub(seats, 8), -1);
  RNetIceBackend *backend = ice_standin::Last();
  rnet_lobby_ice_discard();
  EXPECT_TRUE(ice_standin::Destroyed(backend));
  EXPECT_EQ(rnet_lobby_ice_take_guest_agent(), nullptr);
  EXPECT_STREQ(rnet_lobby_ice_launch_error(), "no ICE guest handover is pending");
}

TEST_F(LobbyHandover, HubSignalsComeOnlyFromSeatedMembers) {
  // "s" is in the room, but as a spectator, so one back end is made, for g1.
  Deliver(std::string("{\"op\":\"created\",\"lobby_id\":\"R\",") + kIceCaps +
          ",\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,\"player_id\":\"g1\"}],"
          "\"spectators\":[{\"slot\":64,\"player_id\":\"s\"}]}");
  ASSERT_TRUE(PumpLobbyUntil([] { return ice_standin::Created() == 1; }));
  RNetIceBackend *agent = ice_standin::Last();
  testing::internal::CaptureStderr();
  Deliver("{\"op\":\"signal\",\"type\":131,\"flag\":1,\"text\":\"v=0\\n\",\"from_player_id\":\"s\"}");
  Deliver("{\"op\":\"signal\",\"type\":131,\"flag\":1,\"text\":\"v=0\\n\",\"from_player_id\":\"nobody\"}");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("host-ice signal from \"s\" refused"), std::string::npos) << err;
  EXPECT_NE(err.find("host-ice signal from \"nobody\" refused"), std::string::npos) << err;
  EXPECT_TRUE(ice_standin::RemoteDescriptions(agent).empty());
  Deliver("{\"op\":\"signal\",\"type\":131,\"flag\":1,\"text\":\"v=0\\n\",\"from_player_id\":\"g1\"}");
  EXPECT_EQ(ice_standin::RemoteDescriptions(agent).size(), 1u);
  // The hub's answer goes back to that player through the lobby.
  ASSERT_TRUE(PumpLobbyUntil([&] {
    // Looks for each field by itself, so the order of the fields in the message does not matter.
    for (const std::string &f : server_->Frames()) {
      if (f.find("\"op\":\"signal\"") != std::string::npos && f.find("\"to_player_id\":\"g1\"") != std::string::npos &&
          f.find("\"type\":131") != std::string::npos)
        return true;
    }
    return false;
  }));
}

// The clock hook is given a plain function, so the time it reports lives outside the test that
// moves it.
uint64_t g_now = 5000000;
uint64_t Now() { return g_now; }

TEST_F(LobbyHandover, AHandOverNotTakenInAMinuteIsDiscarded) {
  rnet_os_test_set_clock(Now);
  Deliver(std::string("{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",") + kIceCaps +
          ",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"me\"}]}");
  ASSERT_TRUE(PumpLobbyUntil([] { return ice_standin::Created() == 1; }));
  CompleteAll();
  Deliver(kKeyFromHost);
  Deliver(
      "{\"op\":\"launch\",\"transport\":\"host\",\"relay_via\":\"ice\",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},"
      "{\"slot\":1,\"player_id\":\"me\"}]}");
  ASSERT_EQ(rnet_lobby_launch_pending(), 1) << rnet_lobby_ice_launch_error();
  RNetIceBackend *backend = ice_standin::Last();
  // Time alone changes nothing; the discard happens in the pump that follows. The limit itself
  // still counts as in time, so it takes 60,001 ms.
  g_now += 60000;
  rnet_lobby_pump();
  EXPECT_FALSE(ice_standin::Destroyed(backend)) << "kept for 60,000 ms";
  g_now += 1;
  rnet_lobby_pump();
  EXPECT_TRUE(ice_standin::Destroyed(backend));
  EXPECT_EQ(rnet_lobby_ice_take_guest_agent(), nullptr);
}

}  // namespace
