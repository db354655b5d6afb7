// The launcher hand-off: the settings block seeded from the configuration,
// and the settings committed back into config.ini. Each case runs in a
// forked child, since the seed and the commit change the host's globals;
// and the in-game launcher's return without a window.
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/host_descriptor.h"
#include "host/host_input.h"
#include "host/host_main_internal.h"
#include "host/host_startup.h"
#include "host/host_test_env.h"
#include "host/qor_config.h"
#include "launcher/launcher_ng_capi.h"
#include "support/child.h"
#include "support/test_host.h"
#include "support/work_folder.h"

namespace {

// Lines no host key owns, in an order and spacing of the player's own.
const char kConfig[] =
    "; my settings\n"
    "[Graphics]\n"
    "VSync = %s\n"
    "  CustomThing=keep me   \n"
    "[GamepadMap]\n"
    "GamepadDeadzone = %s\n"
    "[Sound]\n"
    "EnableAudio = 0\n"
    "[Mystery]\n"
    "Answer = 42\n";

std::string Config(const char *vsync, const char *deadzone) {
  char text[512];
  snprintf(text, sizeof(text), kConfig, vsync, deadzone);
  return text;
}

// Reads config.ini, seeds the settings from it with the test descriptor.
void Seed(RecompLauncherCSettings *settings, RecompLauncherCDescriptor *descriptor, int seats) {
  static SnesDesktopDescriptor s_game = testhost::Descriptor();
  s_game.pad_seats = seats;
  g_host_startup.game = &s_game;
  ConfigSetPadSeats(seats);
  ParseConfigFile("config.ini");
  LauncherSeed(settings, descriptor, nullptr, 0);
}

TEST(LauncherHandoff, SeedAndCommit) {
  struct Case {
    const char *vsync_config;
    int vsync_seeded;
    int vsync_committed;
    const char *vsync_line;  // written back
  };
  const Case kCases[] = {
      {"0", 2, 2, "VSync = 0"}, {"1", 1, 1, "VSync = 1"}, {"adaptive", 3, 3, "VSync = adaptive"},
      {"1", 1, 3, "VSync = adaptive"}, {"adaptive", 3, 2, "VSync = 0"}, {"0", 2, 7, "VSync = 1"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string("VSync ") + c.vsync_config + " committed as " + std::to_string(c.vsync_committed));
    ExpectPassesInChild([&] {
      WorkFolder dir({"QUILLFEN_NO_LAUNCHER"});
      ASSERT_TRUE(dir.ok());
      std::string text = Config(c.vsync_config, "3277");
      ASSERT_TRUE(dir.Write("config.ini", text.data(), text.size()));
      RecompLauncherCSettings settings;
      RecompLauncherCDescriptor descriptor;
      Seed(&settings, &descriptor, 2);
      EXPECT_EQ(settings.vsync, c.vsync_seeded);
      EXPECT_EQ(settings.player_deadzone[0], 10);
      EXPECT_EQ(settings.player_deadzone[7], 10);
      EXPECT_EQ(settings.audio_enabled, 0);
      settings.vsync = c.vsync_committed;
      settings.player_deadzone[0] = 30;
      settings.player_source[2] = 2;  // seat 3, beyond the two pad seats
      LauncherCommit(&settings, nullptr);
      EXPECT_EQ(g_config.input_source[2], 0) << "seat 3 is not the descriptor's";
      // The player's lines stay, in order and byte for byte; the host's keys
      // take the new values (keys the file lacked are added).
      std::vector<std::string> kept = {"; my settings", "[Graphics]", c.vsync_line, "  CustomThing=keep me   ",
                                       "[GamepadMap]", "GamepadDeadzone = 9830", "[Sound]", "EnableAudio = 1",
                                       "[Mystery]", "Answer = 42"};
      std::string written = hostenv::ReadFile("config.ini");
      size_t at = 0;
      for (const std::string &line : kept) {
        size_t found = written.find(line + "\n", at);
        EXPECT_TRUE(found != std::string::npos && (found == 0 || written[found - 1] == '\n'))
            << "'" << line << "' missing or out of order in\n"
            << written;
        if (found != std::string::npos) at = found + line.size();
      }
    });
  }
}

TEST(LauncherHandoff, SeatsCommitAsFarAsThePadSeatsReach) {
  ExpectPassesInChild([] {
    WorkFolder dir({"QUILLFEN_NO_LAUNCHER"});
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(dir.Write("config.ini", "[Controller]\nSourceP2 = 0\n", 25));
    RecompLauncherCSettings settings;
    RecompLauncherCDescriptor descriptor;
    Seed(&settings, &descriptor, 3);
    EXPECT_EQ(settings.player_source[0], 2) << "1 + EnableGamepad1, on by default";
    EXPECT_EQ(settings.player_source[1], 0);
    settings.player_source[2] = 2;
    settings.player_source[3] = 2;
    LauncherCommit(&settings, nullptr);
    EXPECT_EQ(g_config.input_source[2], 2);
    EXPECT_EQ(g_config.enable_gamepad[2], 1);
    EXPECT_EQ(g_config.input_source[3], 0) << "three pad seats";
  });
}

TEST(LauncherHandoff, TheDescriptorCarriesTheProviderOnlyWithAStartedRuntime) {
  ExpectPassesInChild([] {
    WorkFolder dir({"QUILLFEN_NO_LAUNCHER"});
    ASSERT_TRUE(dir.ok());
    ASSERT_TRUE(dir.Write("config.ini", "", 0));
    RecompLauncherCSettings settings;
    RecompLauncherCDescriptor descriptor;
    g_host_startup.mods_ready = 0;
    Seed(&settings, &descriptor, 2);
    EXPECT_EQ(descriptor.mod_provider, nullptr);
    EXPECT_EQ(descriptor.mods_for_rom_cb, nullptr);
    // A runtime that could not start: no provider, and the reason for the game card.
    HostModsUnavailable("a package is refused", false);
    Seed(&settings, &descriptor, 2);
    EXPECT_EQ(descriptor.mod_provider, nullptr);
    ASSERT_NE(descriptor.mods_for_rom_cb, nullptr);
    char why[64] = "";
    EXPECT_EQ(descriptor.mods_for_rom_cb(descriptor.mods_for_rom_user, "game.sfc", why, sizeof(why)), 0);
    EXPECT_STREQ(why, "a package is refused");
    g_host_startup.mods_unavailable[0] = 0;
    EXPECT_STREQ(descriptor.system_name, "SUPER NINTENDO");
    EXPECT_STREQ(descriptor.media_word, "ROM");
    EXPECT_EQ(descriptor.netplay_offered, 1);
    EXPECT_EQ(descriptor.describe_rom_cb, HostDescribeRom);
    // The in-game seed leaves the SRAM path and netplay out.
    Seed(&settings, &descriptor, 2);
    LauncherSeed(&settings, &descriptor, "other.ini", 1);
    EXPECT_EQ(descriptor.sram_path, nullptr);
    EXPECT_EQ(descriptor.netplay_offered, 0);
    EXPECT_STREQ(descriptor.config_path, "other.ini");
    EXPECT_EQ(descriptor.in_game, 1);
  });
}

// A launcher whose window cannot open (no display) changes nothing and the
// game resumes; what was held over it stays from the game until let go.
TEST(InGameLauncher, WithoutAWindowTheGameResumesAndHeldButtonsAreMasked) {
  ExpectPassesInChild([] {
    WorkFolder dir({"QUILLFEN_NO_LAUNCHER", "DISPLAY", "WAYLAND_DISPLAY"});
    ASSERT_TRUE(dir.ok());
    setenv("SDL_VIDEODRIVER", "x11", 1);
    static SnesDesktopDescriptor s_game = testhost::Descriptor();
    s_game.in_game_launcher = 1;
    g_host_startup.game = &s_game;
    g_host_input.pad_buttons = 0x002;
    g_host_input.input_state = 0x100;
    g_host_input.gamepad[0].stick_dir = 0x040;
    g_host_input.overlay_release_mask = 0x800;
    g_host_loop_shared.reset_clock = 0;
    uint8_t running = 1;
    const char *reason = "loop ended";
    EXPECT_EQ(RunInGameLauncher(&running, &reason), 0x142u);
    EXPECT_EQ(g_host_input.overlay_release_mask, 0x942u);
    EXPECT_EQ(running, 1);
    EXPECT_STREQ(reason, "loop ended");
    EXPECT_EQ(g_host_input.overlay_modal, 0);
    EXPECT_EQ(g_host_loop_shared.reset_clock, 1);
    EXPECT_EQ(g_relaunch.requested, 0);
    EXPECT_NE(access("config.ini", F_OK), 0) << "no commit without a window";
  });
}

}  // namespace
