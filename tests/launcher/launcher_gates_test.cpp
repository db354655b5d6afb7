// The setup wizard's finish gate, the Play gate, the BIOS refresh without a
// BIOS and the sibling-disc search, over fixture files.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "host/sha256.h"
#include "launcher/launcher_model_internal.h"
#include "launcher_test_util.h"

namespace {

using launchertest::NewModel;
using launchertest::Noise;
using launchertest::ScopedCwd;
using launchertest::ScopedAppImage;
using launchertest::ScopedEnv;
using launchertest::TempDir;
using launchertest::WriteFile;

// Rebuild callback that finishes at once: it writes a path into out and answers 1 for success. It
// reports no progress and creates no file, so a test using it sees just the model's handling of a
// finished job.
int InstantRebuild(const char *, char *out, size_t out_size, char *, size_t, RecompLauncherCProgressFn, void *) {
  snprintf(out, out_size, "/opt/game/build/TessalineQuillfen");
  return 1;
}

// The folder the gate tests run in, with two ROM images and a descriptor that expects the first.
// Member order matters: cwd, appimage and the ROM paths are built from dir, so dir is declared
// first and destroyed last. d points at digest inside this object, so a copy would still refer to
// the original's digest, and the object must outlive the model set up from d.
struct GateWorld {
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  ScopedAppImage appimage{dir / "Game.AppImage"};
  std::string rom = dir / "game.sfc", other = dir / "other.sfc";
  uint8_t digest[32];
  RecompLauncherCDescriptor d{};

  GateWorld() {
    const std::string image = launchertest::Cartridge(1u << 20, 7);
    WriteFile(rom, image);
    WriteFile(other, launchertest::Cartridge(1u << 20, 8));
    // Only the image made with 7 is hashed. The one made with 8 has no matching digest, so it
    // serves as the unknown ROM.
    sha256_compute(image.data(), image.size(), digest);
    d.expected_sha256 = &digest;
    d.expected_sha256_count = 1;
    d.setup_offered = 1;
    d.build_at_finish = 1;
    d.rebuild_cb = InstantRebuild;
  }
};

// Drives the job from the test thread until the model has taken in its result. The bound of 20000
// turns, each with a 1 ms sleep, lets a stuck job end in a failed assertion after some 20 seconds
// or more instead of hanging the run.
void PollUntilIdle(LauncherModel *m) {
  for (int i = 0; i < 20000 && m->job_running; i++) {
    launcher_model_poll_prepare_disc(m);
    if (m->job_running) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

TEST(LauncherGates, BuildAtFinishWaitsForTheRebuiltProgram) {
  GateWorld w;
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, &w.d, w.rom.c_str());
  ASSERT_EQ(m->rom_verdict, kLauncherRomVerified);
  EXPECT_EQ(m->setup_open, 0);
  // Init leaves the wizard shut for a verified ROM, so it is opened by hand to reach the finish
  // gate.
  m->setup_open = 1;
  EXPECT_FALSE(launcher_model_can_finish_setup(m.get())) << "a verified ROM alone does not end the wizard";
  // Finishing checks the gate itself: called while the gate is closed, it leaves the wizard open.
  launcher_model_finish_setup(m.get());
  EXPECT_EQ(m->setup_open, 1);

  launcher_model_start_rebuild(m.get());
  EXPECT_FALSE(launcher_model_can_finish_setup(m.get())) << "not while the job runs";
  PollUntilIdle(m.get());
  ASSERT_EQ(m->relaunch_ready, 1);
  EXPECT_TRUE(launcher_model_can_finish_setup(m.get()));
  launcher_model_finish_setup(m.get());
  EXPECT_EQ(m->setup_open, 0);
  // Finishing also clears the job's status text.
  EXPECT_EQ(m->job_status[0], 0);

  w.d.build_at_finish = 0;
  launcher_model_init(m.get(), nullptr, &w.d, w.rom.c_str());
  EXPECT_TRUE(launcher_model_can_finish_setup(m.get())) << "without a build at finish the ROM is enough";
}

TEST(LauncherGates, PlayNeedsAVerifiedRomAndNoJob) {
  GateWorld w;
  auto m = NewModel();
  struct Case {
    const char *name;
    bool sha256_expected, unknown_rom, job_running, patch_enabled, patch_path;
    bool allowed;
  } cases[] = {
      {"verified", true, false, false, false, false, true},
      {"verified while a job runs", true, false, true, false, false, false},
      {"not recognised (verdict 4)", true, true, false, false, false, false},
      {"nothing expected", false, true, false, false, false, true},
      {"patch on without a path", true, false, false, true, false, false},
      {"patch on with a path", true, false, false, true, true, true},
  };
  for (const Case &c : cases) {
    // With a count of 0 there is no digest to compare against, although the pointer stays set.
    // That is how the other ROM may launch in the "nothing expected" case.
    w.d.expected_sha256_count = c.sha256_expected ? 1 : 0;
    w.d.rom_patch_offered = 1;
    launcher_model_init(m.get(), nullptr, &w.d, (c.unknown_rom ? w.other : w.rom).c_str());
    if (c.sha256_expected) {
      EXPECT_EQ(m->rom_verdict, c.unknown_rom ? kLauncherRomUnknown : kLauncherRomVerified) << c.name;
    }
    // Written after init, so the gate reads this case's values whatever init or the case before
    // left in the model.
    m->job_running = c.job_running;
    m->settings.rom_patch_enabled = c.patch_enabled;
    snprintf(m->settings.rom_patch_path, sizeof(m->settings.rom_patch_path), "%s", c.patch_path ? "fix.ips" : "");
    EXPECT_EQ(launcher_model_can_launch(m.get()), c.allowed) << c.name;
  }
  launcher_model_init(m.get(), nullptr, &w.d, nullptr);
  // Cleared by hand so that the result does not hang on what init makes of a null path.
  m->rom_chosen = 0;
  EXPECT_FALSE(launcher_model_can_launch(m.get())) << "no ROM";
}

TEST(LauncherGates, BiosWithoutPathOrCallbacksIsOpenBios) {
  GateWorld w;
  w.d.bios_used = 1;
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, &w.d, w.rom.c_str());
  EXPECT_EQ(m->bios_ok, 1);
  EXPECT_STREQ(m->bios_status, "Using OpenBIOS.");
  // A path that leads nowhere does not fall back to OpenBIOS: bios_ok drops to 0, and that closes
  // the Play gate although the ROM is verified.
  launcher_model_set_bios_path(m.get(), (w.dir / "missing.bin").c_str());
  EXPECT_EQ(m->bios_ok, 0);
  EXPECT_STREQ(m->bios_status, "BIOS file not found.");
  EXPECT_FALSE(launcher_model_can_launch(m.get()));
}

TEST(LauncherGates, SiblingDiscsAreFoundByTheirNumber) {
  struct Case {
    const char *first, *second;
  } cases[] = {{"Game (Disc 1).cue", "Game (Disc 2).cue"}, {"Game CD1.cue", "Game CD2.cue"}};
  for (const Case &c : cases) {
    TempDir dir;
    WriteFile(dir / c.first, "FILE");
    WriteFile(dir / c.second, "FILE");
    const std::string first = dir / c.first, second = dir / c.second;
    // The second entry names a file that does not exist, so index 1 starts out not ready. The
    // search has to find the real file beside the first disc, by changing 1 to 2 in its name. The
    // array borrows the text of first, which must live as long as the model uses it.
    const RecompLauncherCDisc discs[2] = {{1, nullptr, first.c_str()}, {2, nullptr, "/nowhere/disc2.cue"}};
    RecompLauncherCDescriptor d{};
    d.discs = discs;
    d.disc_count = 2;
    auto m = NewModel();
    launcher_model_init(m.get(), nullptr, &d, nullptr);
    ASSERT_EQ(launcher_model_disc_count(m.get()), 2);
    EXPECT_FALSE(launcher_model_disc_ready(m.get(), 1));
    EXPECT_EQ(launcher_model_autofill_sibling_discs(m.get()), 1) << c.first;
    EXPECT_EQ(std::string(launcher_model_disc_path(m.get(), 1)), second) << c.first;
    // Index 1 is the entry numbered 2: the label follows the disc's number, not its index.
    EXPECT_STREQ(launcher_model_disc_label(m.get(), 1), "Disc 2");
  }
}

}  // namespace
