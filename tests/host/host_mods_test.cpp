// The mods following the ROM the launcher is given: whether they run for it
// and, when not, the reason the launcher shows (the ROM, or the package
// folder that stopped the runtime), said once per ROM on standard error with
// the outside text's control bytes replaced. Each case runs in a forked
// child, since the start-up record is process-wide.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "host/host_descriptor.h"
#include "host/host_main_internal.h"
#include "host/host_startup.h"
#include "host/host_test_env.h"
#include "support/child.h"
#include "support/mod_fixtures.h"

namespace {

// The game's check: the dump it supports starts with 'G'; its reason
// carries a byte of the image, as a check may.
int32_t FirstByteIsG(const uint8_t *image, size_t size, char *why, size_t why_size) {
  if (size && image[0] == 'G') return 1;
  snprintf(why, why_size, "first byte %c\x1b[2J", size ? image[0] : '-');
  return 0;
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

struct FollowRom {
  hostenv::TempDir dir;
  SnesDesktopDescriptor game = {};
  FollowRom() {
    game.display_name = "Test";
    game.mod_game_id = modfix::kGameId;
    game.mod_rom_check = FirstByteIsG;
    g_host_startup.game = &game;
    g_host_startup.mods_follow_rom = 1;
    snprintf(g_host_startup.mods_root, sizeof(g_host_startup.mods_root), "%s", (dir / "mods").c_str());
  }
  std::string Rom(const std::string &name, const std::string &bytes) const {
    hostenv::WriteFile(dir / name, bytes);
    return dir / name;
  }
  // Whether the mods run for the ROM, and the reason given when not.
  std::pair<int, std::string> Ask(const std::string &rom) const {
    char why[512] = "stale";
    const int ready = HostModsForLauncherRom(nullptr, rom.c_str(), why, sizeof(why));
    return {ready, why};
  }
};

TEST(HostMods, TheLauncherIsToldWhyTheModsDoNotRunForTheChosenRom) {
  ExpectPassesInChild([] {
    FollowRom f;
    const std::string bad = f.Rom("bad.sfc", "Bxxx"), good = f.Rom("good.sfc", "Gxxx");
    const std::string kWhy = "this ROM is not the supported dump (first byte B?[2J)";
    const struct {
      std::string rom;
      int ready;
      std::string why;
    } kSteps[] = {{bad, 0, kWhy}, {good, 1, ""}, {bad, 0, kWhy}, {"", 0, ""}, {bad, 0, kWhy}};
    testing::internal::CaptureStderr();
    for (const auto &step : kSteps) {
      SCOPED_TRACE(step.rom);
      EXPECT_EQ(f.Ask(step.rom), std::make_pair(step.ready, step.why));
      EXPECT_EQ(g_host_startup.mods_ready, step.ready);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "mods: unavailable: " + kWhy + "\n"), 1u) << err;
    EXPECT_EQ(err.find('\x1b'), std::string::npos) << err;
  });
}

TEST(HostMods, APackageThatStopsTheRuntimeIsNamedWithItsFolder) {
  ExpectPassesInChild([] {
    FollowRom f;
    const std::string good = f.Rom("good.sfc", "Gxxx");
    const std::string mods = f.dir / "mods";
    modfix::WritePackage(mods, "quillfen.diagnostics.coverage", "1.0.0",
                         modfix::Manifest("quillfen.diagnostics.coverage", "1.0.0", std::string(64, 'a')));
    const std::string kWhy =
        "Coverage Capture is an engine-owned mod; it cannot be replaced by a package. Package folder: " + mods +
        "/packages/quillfen.diagnostics.coverage/1.0.0";
    testing::internal::CaptureStderr();
    EXPECT_EQ(f.Ask(good), std::make_pair(0, kWhy));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("mods: unavailable: " + kWhy + "\n"), std::string::npos) << err;
    // Once the folder is gone the mods run.
    std::filesystem::remove_all(mods + "/packages/quillfen.diagnostics.coverage");
    EXPECT_EQ(f.Ask(good), std::make_pair(1, std::string()));
  });
}

}  // namespace
