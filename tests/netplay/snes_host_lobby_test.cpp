// The game's binding of the host layer: the configuration it builds from the
// desktop host's lobby info and options, the soft exit, and the binding as
// the program's launcher start-up runs it.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "host/host_test_env.h"
#include "mods/mod_runtime.h"
#include "netplay/recomp_netplay_host.h"
#include "netplay/rnet_lobby.h"
#include "netplay/snes_host_lobby.h"
#include "netplay/snes_lobby_client.h"
#include "netplay/snes_netplay.h"
#include "support/child.h"
#include "support/lobby_server.h"
#include "support/mod_fixtures.h"
#include "support/test_host.h"
#include "support/rebuilt_program.h"
#include "support/test_paths.h"

namespace {

// Holds the valid info block that the tests hand to snes_host_lobby_init; its third member is the
// path that recomp_netplay_host_lan_path returns afterwards. There is no set-up or tear-down here:
// each test on this fixture does its work inside ExpectPassesInChild, so state left by one
// initialisation cannot reach the next test.
class HostLobbyBinding : public ::testing::Test {
 protected:
  SnesHostLobbyInfo info_ = {"Quillfen", "1.0", "/tmp/np_binding_unused_lobby.txt", "Netplay Lobby"};
};

TEST_F(HostLobbyBinding, MaxPlayersOutsideTwoToEightMeanEight) {
  // The layer and the lobby client are process-wide: the test runs in a child.
  ExpectPassesInChild([&] {
    // 1, 9 and 0 lie outside 2 to 8 and must come out as 8, while 5 and 2 pass through. The 0 is
    // also what a zeroed options block holds.
    const struct {
      int max_players, size;
    } cases[] = {{1, 8}, {9, 8}, {0, 8}, {5, 5}, {2, 2}};
    for (const auto &c : cases) {
      SnesHostLobbyOptions options = {};
      options.max_players = c.max_players;
      // The cases share one child, so each initialisation must also replace the size left by the
      // one before, such as 8 giving way to 5.
      ASSERT_EQ(snes_host_lobby_init(&info_, &options), 0);
      EXPECT_EQ(rnet_lobby_max_players(), c.size) << c.max_players;
      // Only the lobby's size is corrected. The stored options keep the number as given, so the
      // first case reads 8 from the lobby and 1 here.
      EXPECT_EQ(snes_host_lobby_options()->max_players, c.max_players);
    }
    // Null options are accepted. The last case left a size of 2, so reading 8 next shows that the
    // default is set anew.
    ASSERT_EQ(snes_host_lobby_init(&info_, nullptr), 0);
    EXPECT_EQ(rnet_lobby_max_players(), 8);
    EXPECT_STREQ(rnet_lobby_platform(), "snes");
  });
}

TEST_F(HostLobbyBinding, AnEmptyGameIdTouchesNothing) {
  // The layer and the lobby client are process-wide: the test runs in a child.
  ExpectPassesInChild([&] {
    // A successful initialisation with 3 seats comes first, to give the refused calls something
    // they could disturb.
    SnesHostLobbyOptions options = {};
    options.max_players = 3;
    ASSERT_EQ(snes_host_lobby_init(&info_, &options), 0);
    // Path and seat count differ from the accepted ones, so a refused call that stored part of its
    // input would show up as 6 seats or /tmp/other.txt.
    SnesHostLobbyInfo empty = {"", "9.9", "/tmp/other.txt", "X"};
    options.max_players = 6;
    EXPECT_EQ(snes_host_lobby_init(&empty, &options), -1);
    EXPECT_EQ(snes_host_lobby_init(nullptr, &options), -1);
    EXPECT_EQ(rnet_lobby_max_players(), 3);
    EXPECT_EQ(snes_host_lobby_options()->max_players, 3);
    EXPECT_STREQ(recomp_netplay_host_lan_path(), "/tmp/np_binding_unused_lobby.txt");
  });
}

// The game's fill-caps hook sees the caps in the game's layout with the
// launcher's picture flags; what it sets is published normalised, and what
// the game's layout does not carry survives the round trip.
TEST_F(HostLobbyBinding, FillCapsTakesTheLaunchersFlagsAndTheGamesHook) {
  ExpectPassesInChild([&] {
    // Static because the hook below captures nothing and could not write to an ordinary local.
    static SnesMatchCaps seen;
    SnesHostLobbyOptions options = {};
    options.fill_caps = [](void *, const RecompLauncherCSettings *, SnesMatchCaps *caps) {
      // The copy is taken before the hook makes its changes, so seen holds what the hook was
      // given: a delay of 4, not 30.
      seen = *caps;
      caps->input_delay = 30;
      caps->ws_extra = 7;
    };
    ASSERT_EQ(snes_host_lobby_init(&info_, &options), 0);
    const RecompNetplayHostConfig *config = snes_host_lobby_config();
    ASSERT_NE(config->fill_caps, nullptr);
    ASSERT_NE(config->last_fork, nullptr);
    EXPECT_EQ(config->caps_codec, snes_lobby_caps_codec());
    RecompLauncherCSettings settings{};
    // Any value other than 0 or 1 shows the conversion to a flag: 5 here reaches the hook as 1.
    settings.widescreen = 5;
    settings.ignore_aspect = 1;
    RecompNetplayCapsChoices choices{};
    choices.input_delay = 4;
    choices.session_variant = 3;
    choices.relay_via_ice = 1;
    RNetMatchCaps caps;
    recomp_netplay_build_caps(config, &choices, &settings, &caps);
    EXPECT_EQ(seen.widescreen, 1u);
    EXPECT_EQ(seen.ignore_aspect, 1u);
    EXPECT_EQ(seen.input_delay, 4);
    // The hook runs after the player's choice is filled in and before the limits are applied: 4
    // becomes 30 in the hook, then 20 in the published caps.
    EXPECT_EQ(caps.input_delay, 20);
    EXPECT_EQ(caps.session_variant, 3);
    EXPECT_EQ(caps.relay_via_ice, 1);
    SnesMatchCaps game;
    // Converting the published caps back shows that ws_extra, which only the hook set, travels
    // inside them.
    snes_lobby_caps_from_rnet(&caps, &game);
    EXPECT_EQ(game.widescreen, 1u);
    EXPECT_EQ(game.ignore_aspect, 1u);
    EXPECT_EQ(game.ws_extra, 7);
    // Without a settings block the flags stay off.
    recomp_netplay_build_caps(config, &choices, nullptr, &caps);
    // The hook ran again for this build and overwrote seen, so this is not the value from the
    // first one.
    EXPECT_EQ(seen.widescreen, 0u);
    uint32_t tick = 0, local = 0, peer = 0;
    char detail[32] = "";
    EXPECT_EQ(config->last_fork(nullptr, &tick, detail, sizeof(detail), &local, &peer), 0);
  });
}

// The game's mod table answers from the mod runtime: rows cut to the
// caller's room, the mod set, and the check as agree (0) or differ (1).
TEST_F(HostLobbyBinding, TheModTableForwardsToTheModRuntime) {
  ExpectPassesInChild([&] {
    hostenv::TempDir root;
    // Twenty packages are more than the 16 rows that plan_rows returns. The zero-padded numbers
    // make text order equal numeric order, so row 15 can be expected to be pkg.15.
    for (int i = 0; i < 20; i++) {
      char id[32];
      snprintf(id, sizeof(id), "pkg.%02d", i);
      modfix::WritePackage(root.path(), id, "1.0",
                           modfix::Manifest(id, "1.0", testhost::RomSha256(),
                                            "[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n"));
    }
    ASSERT_EQ(snes_mod_runtime_initialize_c(root.path().c_str(), modfix::kGameId, testhost::RomSha256().c_str()), 1)
        << snes_mod_runtime_last_error_c();
    ASSERT_EQ(snes_host_lobby_init(&info_, nullptr), 0);
    const RecompNetplayModHooks *mods = snes_host_lobby_config()->mods;
    ASSERT_NE(mods, nullptr);
    RecompNetplayModRow rows[20];
    // The filler is neither zero nor a valid id, so the string checks pass only if each checked
    // field was written and terminated.
    memset(rows, 0x7f, sizeof(rows));
    // The room offered is 20, yet 16 rows come back: the plan has a limit of its own besides the
    // caller's.
    EXPECT_EQ(mods->plan_rows(mods->user, rows, 20), 16);
    EXPECT_STREQ(rows[0].id, "pkg.00");
    EXPECT_STREQ(rows[15].id, "pkg.15");
    EXPECT_STREQ(rows[15].version, "1.0");
    EXPECT_STREQ(rows[15].features, "main");
    EXPECT_STREQ(rows[15].missing_files, "");
    memset(rows, 0x7f, sizeof(rows));
    EXPECT_EQ(mods->installed_rows(mods->user, rows, 4), 4);
    EXPECT_STREQ(rows[3].id, "pkg.03");
    EXPECT_EQ((unsigned char)rows[4].id[0], 0x7fu) << "nothing past the caller's room";
    EXPECT_EQ(mods->plan_rows(mods->user, rows, 0), 0);

    static char set[4096];
    ASSERT_GT(mods->effective_set(mods->user, set, sizeof(set)), 0);
    // Searching backwards from position 0 can match only at the start, so this tests a prefix.
    // Each line of a set reads id@version/feature.
    EXPECT_EQ(std::string(set).rfind("pkg.00@1.0/main\npkg.01@1.0/main\n", 0), 0u) << set;
    char message[160];
    EXPECT_EQ(mods->check_set(mods->user, set, message, sizeof(message)), 0) << message;
    EXPECT_EQ(mods->check_set(mods->user, "other.pkg@1.0/main\n", message, sizeof(message)), 1);
    EXPECT_STREQ(message, "missing mod: other.pkg");
    EXPECT_EQ(mods->check_set(mods->user, "pkg.00@2.0/main\n", message, sizeof(message)), 1) << "another version";
    // The answer has three values: 1 for the package in that version, 0 for the package in another
    // version, -1 for an unknown id.
    EXPECT_EQ(mods->have_package(mods->user, "pkg.07", "1.0", message, sizeof(message)), 1);
    EXPECT_EQ(mods->have_package(mods->user, "pkg.07", "2.0", message, sizeof(message)), 0);
    EXPECT_EQ(mods->have_package(mods->user, "nope", "", message, sizeof(message)), -1);
    EXPECT_EQ(mods->adopt_set(mods->user, "pkg.02@1.0/main\n", message, sizeof(message)), 0) << message;
    // Adopting replaces the set instead of adding to it: one line is left of the earlier ones.
    ASSERT_GT(mods->effective_set(mods->user, set, sizeof(set)), 0);
    EXPECT_STREQ(set, "pkg.02@1.0/main\n");

    // A package crosses through export and install by its requested name.
    uint8_t *blob = nullptr;
    size_t size = 0;
    char digest[65], error[192];
    ASSERT_EQ(mods->export_package("pkg.05", "1.0", &blob, &size, digest, sizeof(digest), error, sizeof(error)), 1)
        << error;
    hostenv::TempDir other;
    // Moving the runtime to an empty root makes pkg.05 absent, so the final have_package check can
    // succeed only through the install.
    ASSERT_EQ(snes_mod_runtime_initialize_c(other.path().c_str(), modfix::kGameId, testhost::RomSha256().c_str()), 1);
    char id[96] = "pkg.06", version[32] = "1.0";
    EXPECT_EQ(mods->install(blob, size, digest, id, sizeof(id), version, sizeof(version), error, sizeof(error)), 0)
        << "a package other than the one asked for";
    // install takes both names as writable buffers, so they are filled afresh after the refused
    // call.
    snprintf(id, sizeof(id), "pkg.05");
    snprintf(version, sizeof(version), "1.0");
    ASSERT_EQ(mods->install(blob, size, digest, id, sizeof(id), version, sizeof(version), error, sizeof(error)), 1)
        << error;
    EXPECT_STREQ(id, "pkg.05");
    EXPECT_STREQ(version, "1.0");
    // The blob belongs to the caller after the export and goes back through the table's own
    // function, once both installs have read it.
    mods->free_blob(blob);
    EXPECT_EQ(mods->have_package(mods->user, "pkg.05", "1.0", message, sizeof(message)), 1);
  });
}

TEST(HostSession, SoftExitAsksForTheLobbyOnlyWhenAnnounced) {
  // This test runs in the shared test process, so the global is cleared here and again at the end.
  g_return_to_lobby = 0;
  testing::internal::CaptureStderr();
  snes_netplay_soft_exit_to_lobby("peer lost", 0);
  EXPECT_EQ(g_return_to_lobby, 0);
  snes_netplay_soft_exit_to_lobby("", 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(g_return_to_lobby, 1);
  // An empty reason is printed as a question mark. The escaped bytes are the UTF-8 form of a long
  // dash.
  EXPECT_NE(err.find("snes_netplay: ended (?) \xE2\x80\x94 returning to lobby\n"), std::string::npos) << err;
  // First and last position being equal means the text occurs once, since the check above has
  // already shown that it is there.
  EXPECT_EQ(err.find("returning to lobby"), err.rfind("returning to lobby")) << "the unannounced exit asks for nothing";
  g_return_to_lobby = 0;
}

// How a match ended decides the program's exit status: the players' own
// choices end it normally, anything else is reported as a failure.
TEST(HostSession, AMatchThatEndsBeforeItIsDoneIsAFailure) {
  struct Case {
    const char *reason;
    bool early;
  } cases[] = {
      {"quiesced", false},        {"sdl_quit", false},    {"escape", false},
      {"peer_disconnect", true},  {"connect_timeout", true}, {"desync", true},
      {"boot_digest_missing", true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.reason);
    testing::internal::CaptureStderr();
    snes_netplay_soft_exit_to_lobby(c.reason, 0);
    std::string err = testing::internal::GetCapturedStderr();
    // The flag follows from the reason text alone, as the second argument is 0 throughout:
    // "escape" gives 0, "desync" gives 1.
    EXPECT_EQ(snes_netplay_ended_early(), c.early ? 1 : 0);
    EXPECT_NE(err.find(std::string("snes_netplay: match over (") + c.reason + ")"), std::string::npos) << err;
  }
}

TEST(HostLobbyProgram, TheLauncherStartUpBindsTheHostLayer) {
  rebuilt::Program program(test_paths::kTesthostProgram);
  // The value is copied because the pointer from getenv need not stay valid once the variable is
  // removed. The program is then started without a display.
  std::string display = getenv("DISPLAY") ? getenv("DISPLAY") : "";
  unsetenv("DISPLAY");
  rebuilt::Result r = program.Run({}, {"QUILLFEN_TEST_LAUNCHER_RESULT=1"});
  // Restored before the assertions, because a failing ASSERT_TRUE returns at once and would leave
  // later tests without DISPLAY.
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
  // One server serves both runs, so the count at the end covers them together; a connection from
  // the bogus role would make it 2.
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
