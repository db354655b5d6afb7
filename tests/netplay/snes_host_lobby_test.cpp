// The game's binding of the host layer: the configuration it builds from the
// desktop host's lobby info and options, the soft exit, and the binding as
// the program's launcher start-up runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "netplay/recomp_netplay_host.h"
#include "netplay/rnet_lobby.h"
#include "netplay/snes_host_lobby.h"
#include "netplay/snes_netplay.h"
#include "support/child.h"
#include "support/lobby_server.h"
#include "support/rebuilt_program.h"
#include "support/test_paths.h"

namespace {

class HostLobbyBinding : public ::testing::Test {
 protected:
  SnesHostLobbyInfo info_ = {"Quillfen", "1.0", "/tmp/np_binding_unused_lobby.txt", "Netplay Lobby"};
};

TEST_F(HostLobbyBinding, MaxPlayersOutsideTwoToEightMeanEight) {
  // The layer and the lobby client are process-wide: the test runs in a child.
  ExpectPassesInChild([&] {
    const struct {
      int max_players, size;
    } cases[] = {{1, 8}, {9, 8}, {0, 8}, {5, 5}, {2, 2}};
    for (const auto &c : cases) {
      SnesHostLobbyOptions options = {};
      options.max_players = c.max_players;
      ASSERT_EQ(snes_host_lobby_init(&info_, &options), 0);
      EXPECT_EQ(rnet_lobby_max_players(), c.size) << c.max_players;
      EXPECT_EQ(snes_host_lobby_options()->max_players, c.max_players);
    }
    ASSERT_EQ(snes_host_lobby_init(&info_, nullptr), 0);
    EXPECT_EQ(rnet_lobby_max_players(), 8);
    EXPECT_STREQ(rnet_lobby_platform(), "snes");
  });
}

TEST_F(HostLobbyBinding, AnEmptyGameIdTouchesNothing) {
  // The layer and the lobby client are process-wide: the test runs in a child.
  ExpectPassesInChild([&] {
    SnesHostLobbyOptions options = {};
    options.max_players = 3;
    ASSERT_EQ(snes_host_lobby_init(&info_, &options), 0);
    SnesHostLobbyInfo empty = {"", "9.9", "/tmp/other.txt", "X"};
    options.max_players = 6;
    EXPECT_EQ(snes_host_lobby_init(&empty, &options), -1);
    EXPECT_EQ(snes_host_lobby_init(nullptr, &options), -1);
    EXPECT_EQ(rnet_lobby_max_players(), 3);
    EXPECT_EQ(snes_host_lobby_options()->max_players, 3);
    EXPECT_STREQ(recomp_netplay_host_lan_path(), "/tmp/np_binding_unused_lobby.txt");
  });
}

TEST(HostSession, SoftExitAsksForTheLobbyOnlyWhenAnnounced) {
  g_return_to_lobby = 0;
  testing::internal::CaptureStderr();
  snes_netplay_soft_exit_to_lobby("peer lost", 0);
  EXPECT_EQ(g_return_to_lobby, 0);
  snes_netplay_soft_exit_to_lobby("", 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_return_to_lobby, 1);
  EXPECT_NE(err.find("snes_netplay: ended (?) \xE2\x80\x94 returning to lobby\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("peer lost"), std::string::npos);
  g_return_to_lobby = 0;
}

TEST(HostLobbyProgram, TheLauncherStartUpBindsTheHostLayer) {
  rebuilt::Program program(test_paths::kTesthostProgram);
  std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  rebuilt::Result r = program.Run({}, {"QUILLFEN_TEST_LAUNCHER_RESULT=1"});
  if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("netplay: 5-player rooms online; LAN / Direct IP rooms are two seats in this build\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("snes_host_lobby_init failed"), std::string::npos) << r.err;
}

TEST(HostLobbyProgram, TheLauncherRunsTheSelfTestForItsRole) {
  LobbyServer::Options o;
  o.rooms = true;
  LobbyServer server(o);
  struct {
    const char *role;
    std::string line;
  } cases[] = {
      {"bogus", "launcher stand-in: netplay self-test result -1\n"},
      {"guest", "[netplay selftest] role=guest stage=launch_timeout"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.role);
    rebuilt::Program program(test_paths::kTesthostProgram);
    std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
    unsetenv("DISPLAY");
    rebuilt::Result r = program.Run({}, {"QUILLFEN_TEST_LAUNCHER_RESULT=1",
                                         std::string("QUILLFEN_TEST_LAUNCHER_NETPLAY=") + c.role,
                                         "QUILLFEN_TEST_LAUNCHER_NETPLAY_TIMEOUT=1000",
                                         "RNET_LOBBY_URL=" + server.Url("/lobby")});
    if (!display.empty()) setenv("DISPLAY", display.c_str(), 1);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_NE(r.err.find(c.line), std::string::npos) << r.err;
  }
  // Only the guest connected.
  EXPECT_EQ(server.UpgradePaths().size(), 1u);
}

}  // namespace
