// The determinism probe on the busy test ROM through the harness: its
// setting, a clean probe that leaves the game's course alone, and a game
// whose frame code reads a static the snapshot does not carry.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/env_switch.h"
#include "netplay/snes_rb_probe.h"
#include "netplay/snes_state_digest.h"
#include "runtime/beam_frame_driver.h"
#include "runtime/common_rtl.h"
#include "runtime/cpu_state.h"
#include "support/harness.h"
#include "support/rebuilt_program.h"
#include "support/testdata.h"

namespace {

TEST(RbProbe, SettingParse) {
  struct Case {
    const char *text;
    int period, depth;
  } cases[] = {{nullptr, 0, 3}, {"", 0, 3},      {"0", 0, 3},     {"-5", 0, 3},   {"abc", 0, 3},
               {"60", 60, 3},   {"60:", 60, 3},  {"60:0", 60, 1}, {"60:99", 60, 16}, {"7:5", 7, 5}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.text ? c.text : "(unset)");
    int period = -1, depth = -1;
    snes_rb_probe_parse(c.text, &period, &depth);
    EXPECT_EQ(period, c.period);
    EXPECT_EQ(depth, c.depth);
  }
}

// Sets QUILLFEN_RB_PROBE (null: unset) for one test and puts it back.
class ProbeSetting {
 public:
  explicit ProbeSetting(const char *value) {
    value ? setenv("QUILLFEN_RB_PROBE", value, 1) : unsetenv("QUILLFEN_RB_PROBE");
    Reread();
  }
  ~ProbeSetting() {
    unsetenv("QUILLFEN_RB_PROBE");
    Reread();
  }

 private:
  static void Reread() {
    env_switch_reset();
    snes_rb_probe_reset_for_test();
  }
};

// A static the snapshot does not carry, which the frame code writes into
// work RAM: a replay from a restored snapshot sees a different value.
uint8_t s_unsaved;
void LeakyFrame() {
  snes_beam_frame_driver_run_frame();
  g_ram[0x1F000] = ++s_unsaved;
}

struct ProbeRun {
  std::string err;
  std::vector<uint8_t> wram;
  uint32_t master = 0;
};

ProbeRun RunBusy(int frames, const RtlGameInfo *game = nullptr) {
  std::vector<uint8_t> rom = testdata::ReadFile(testdata::TestRom("busy"));
  ProbeRun r;
  testing::internal::CaptureStderr();
  bool booted = harness::Boot(rom, 1, game);
  if (booted) harness::RunFrames(frames, 0x21);
  r.err = testing::internal::GetCapturedStderr();
  EXPECT_TRUE(booted);
  r.wram.assign(harness::Wram(), harness::Wram() + 0x20000);
  r.master = snes_state_digest(0);
  return r;
}

int Count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(RbProbe, OffWithoutSettingAndFrameZeroNeverProbed) {
  ProbeSetting setting("0");
  EXPECT_EQ(snes_rb_probe_armed(), 0);
  ProbeRun r = RunBusy(30);
  EXPECT_EQ(Count(r.err, "rb_probe:"), 0) << r.err;
  EXPECT_EQ(snes_rb_probe_completed(), 0);
}

TEST(RbProbe, CleanProbeLeavesTheGameAlone) {
  ProbeRun plain;
  {
    ProbeSetting setting(nullptr);
    // The first boot of a process leaves some start-up state that later
    // boots do not have: both compared runs are later boots.
    RunBusy(1);
    plain = RunBusy(130);
  }
  ProbeSetting setting("60:3");
  ProbeRun probed = RunBusy(130);
  EXPECT_EQ(Count(probed.err, "rb_probe: armed \xe2\x80\x94 every 60 frames, replay depth 3 (QUILLFEN_RB_PROBE)\n"), 1)
      << probed.err;
  EXPECT_EQ(Count(probed.err, "rb_probe:"), 1) << probed.err;
  EXPECT_EQ(snes_rb_probe_completed(), 2);  // frames 60 and 120
  EXPECT_EQ(snes_rb_probe_failures(), 0);
  EXPECT_EQ(probed.master, plain.master);
  EXPECT_TRUE(probed.wram == plain.wram);
}

TEST(RbProbe, UnsavedStaticDiverges) {
  struct Case {
    const char *setting;
    int step, depth;
    bool wram_detail;
  } cases[] = {{"50:1", 1, 1, true}, {"50:4", 1, 4, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.setting);
    ProbeSetting setting(c.setting);
    RtlGameInfo game = harness::GameRecord();
    game.run_one_frame = LeakyFrame;
    s_unsaved = 0;
    ProbeRun r = RunBusy(50, &game);
    char want[96];
    snprintf(want, sizeof want, "rb_probe: DIVERGED frame=50 step=%d/%d partition=wram ", c.step, c.depth);
    EXPECT_EQ(Count(r.err, want), 1) << r.err;
    EXPECT_EQ(Count(r.err, "(fail 1 of 1 probes)\n"), 1) << r.err;
    EXPECT_EQ(Count(r.err, "rb_probe:   pass2==pass3: NO (a replayed frame mutates unrestored host state)\n"), 1)
        << r.err;
    EXPECT_EQ(Count(r.err, "rb_probe:   wram bytes differ=1 first=$7E:F000 (bank 1)"), c.wram_detail ? 1 : 0) << r.err;
    EXPECT_EQ(Count(r.err, "(re-run with depth=1 to dump the differing WRAM bytes)"), c.wram_detail ? 0 : 1) << r.err;
    EXPECT_EQ(Count(r.err, "rb_probe:   Snes tail bytes differ="), c.wram_detail ? 1 : 0) << r.err;
  }
}

TEST(RbProbe, StaticsComparisonNamesTheChangedByte) {
  ProbeSetting setting("50:2");
  setenv("QUILLFEN_RB_PROBE_STATICS", "1", 1);
  env_switch_reset();
  RtlGameInfo game = harness::GameRecord();
  game.run_one_frame = LeakyFrame;
  s_unsaved = 0;
  ProbeRun r = RunBusy(50, &game);
  unsetenv("QUILLFEN_RB_PROBE_STATICS");
  env_switch_reset();
  char want[64];
  snprintf(want, sizeof want, "rb_probe:   .bss  @%p ", (void *)&s_unsaved);
  EXPECT_EQ(Count(r.err, want), 1) << r.err;
  EXPECT_EQ(Count(r.err, "rb_probe:   statics differing at replay entry: "), 1) << r.err;
}

// Through the program: the probe announces itself once, says nothing more on
// a clean run and leaves the per-frame state trace as it was.
TEST(RbProbe, ProgramRunKeepsItsStateTrace) {
  std::string traces[2], errs[2];
  const char *settings[2] = {nullptr, "60:3"};
  for (int i = 0; i < 2; i++) {
    rebuilt::Program program;
    // No audio device: its thread drains the output ring while the probe
    // compares snapshots, which would make ring bytes differ by chance.
    program.WriteConfig("[Sound]\nEnableAudio = 0\n");
    std::vector<std::string> env = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "QUILLFEN_RUN_FRAMES=600",
                                    "QUILLFEN_STATE_TRACE=" + program.path("trace.txt")};
    if (settings[i]) env.push_back(std::string("QUILLFEN_RB_PROBE=") + settings[i]);
    rebuilt::Result r = program.Run({"--no-launcher", testdata::TestRom("busy")}, env, 120);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    traces[i] = hostenv::ReadFile(program.path("trace.txt"));
    errs[i] = r.err;
  }
  EXPECT_EQ(Count(errs[0], "rb_probe:"), 0) << errs[0];
  EXPECT_EQ(Count(errs[1], "rb_probe: armed \xe2\x80\x94 every 60 frames, replay depth 3 (QUILLFEN_RB_PROBE)\n"), 1)
      << errs[1];
  EXPECT_EQ(Count(errs[1], "rb_probe:"), 1) << errs[1];
  EXPECT_GE(Count(traces[0], "\n"), 590);
  EXPECT_TRUE(traces[0] == traces[1]);
}

}  // namespace
