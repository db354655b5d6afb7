// Run-ahead on the busy test ROM: the depth and its messages, 300 steps at
// depth 2 against the plain run (work RAM, the presented picture two frames
// ahead, the audio), a host without a capture callback, a game that cannot
// be rolled back, and a restore that fails.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/snes_runahead.h"
#include "host_test_env.h"
#include "runtime/common_rtl.h"
#include "snes/ppu.h"
#include "state_tools_util.h"
#include "support/child.h"

namespace {

const uint32_t kInput = 0x100;

// What the capture callback saw: the phases in order and the CRC of every
// picture drawn in phase 1.
struct Captured {
  std::string phases;
  std::vector<uint32_t> presented;
  std::vector<uint8_t> frame_skip;
  std::vector<uint8_t> speculative;  // during each call
};

std::vector<uint32_t> s_picture(256 * 224);

void Draw() {
  PpuBeginDrawing(g_ppu, s_picture.data(), 256 * 4, 1);
  g_rtl_game_info->draw_ppu_frame();
}

void Capture(void *context, int phase) {
  Captured *c = static_cast<Captured *>(context);
  c->phases += (char)('0' + phase);
  Draw();
  if (phase == 1) c->presented.push_back(state_tools::Crc(s_picture));
  c->speculative.push_back((uint8_t)RtlSpeculativeFrame());
  c->frame_skip.push_back(g_snes->frame_skip);
}

// The plain run: work RAM, picture and audio samples so far after each frame.
struct PlainRun {
  std::vector<uint32_t> wram, picture;
  std::vector<size_t> samples;
  std::vector<int16_t> audio;
};

// The depth stays set (and unused) through the plain run: with run-ahead on,
// the runtime's audio catch-up takes no wall-clock time, so both runs are
// free of it.
PlainRun RunPlain(const RtlGameInfo *game, int frames) {
  PlainRun run;
  if (!state_tools::BootBusy(game)) return run;
  EXPECT_GT(snes_runahead_frames(), 0);
  run.wram.push_back(state_tools::WramCrc());
  run.picture.push_back(0);
  run.samples.push_back(0);
  for (int f = 1; f <= frames; f++) {
    RtlRunFrame(kInput);
    Draw();
    run.wram.push_back(state_tools::WramCrc());
    run.picture.push_back(state_tools::Crc(s_picture));
    state_tools::DrainAudio(&run.audio);
    run.samples.push_back(run.audio.size());
  }
  return run;
}

RtlGameInfo s_game = state_tools::BusyGame();

class Runahead : public testing::Test {
 protected:
  // The first console a process boots does not run quite like the ones
  // after it (runtime state outlives a boot): the runs compared here all
  // come after a first one.
  void SetUp() override {
    Quiet([] { snes_runahead_set_frames(0); });
    ASSERT_TRUE(state_tools::BootBusy(&s_game));
    RtlRunFrame(0);
  }
  void TearDown() override {
    Quiet([] { snes_runahead_set_frames(0); });
    snes_runahead_set_capture(nullptr, nullptr);
    snes_runahead_shutdown();
  }
  static void Quiet(void (*fn)()) {
    testing::internal::CaptureStderr();
    fn();
    testing::internal::GetCapturedStderr();
  }
};

TEST_F(Runahead, DepthAndItsMessages) {
  struct Step {
    const char *name;
    int set;          // depth to set, or
    const char *env;  // QUILLFEN_RUNAHEAD for snes_runahead_configure
    int depth;
    const char *message;
  } steps[] = {
      {"9 clamps to 4", 9, nullptr, 4, "[runahead] 4 frame(s)\n"},
      {"a repeat prints nothing", 9, nullptr, 4, ""},
      {"4 again", 4, nullptr, 4, ""},
      {"-3 is off", -3, nullptr, 0, "[runahead] 0 frame(s) (off)\n"},
      {"and so is a repeat, silently", -3, nullptr, 0, ""},
      {"1", 1, nullptr, 1, "[runahead] 1 frame(s)\n"},
      {"the environment overrides the configuration", 0, "2", 2, "[runahead] 2 frame(s)\n"},
      {"an empty variable changes nothing", 0, "", 2, ""},
      {"text that is not a number reads 0", 0, "fast", 0, "[runahead] 0 frame(s) (off)\n"},
      {"0 when already off", 0, nullptr, 0, ""},
  };
  for (const Step &s : steps) {
    testing::internal::CaptureStderr();
    if (s.env) {
      hostenv::ScopedEnv env("QUILLFEN_RUNAHEAD", s.env);
      snes_runahead_configure();
    } else {
      snes_runahead_set_frames(s.set);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), s.message) << s.name;
    EXPECT_EQ(snes_runahead_frames(), s.depth) << s.name;
  }
  hostenv::ScopedEnv unset("QUILLFEN_RUNAHEAD", nullptr);
  snes_runahead_configure();
  EXPECT_EQ(snes_runahead_frames(), 0);
}

TEST_F(Runahead, ThreeHundredStepsAtDepthTwoMatchThePlainRun) {
  const int kSteps = 300;
  Quiet([] { snes_runahead_set_frames(2); });
  PlainRun plain = RunPlain(&s_game, kSteps + 2);
  ASSERT_EQ((int)plain.wram.size(), kSteps + 3);

  ASSERT_TRUE(state_tools::BootBusy(&s_game));
  Captured captured;
  snes_runahead_set_capture(Capture, &captured);
  ASSERT_EQ(snes_runahead_active(), 1);
  std::vector<int16_t> audio;
  int wram_wrong = 0, picture_wrong = 0, first_wrong = -1;
  for (int n = 1; n <= kSteps; n++) {
    size_t presented = captured.presented.size();
    uint32_t counter = snes_frame_counter;
    ASSERT_EQ(snes_runahead_run_frame(kInput), 1) << "step " << n;
    ASSERT_EQ(snes_frame_counter, counter + 1) << "one frame per step";
    ASSERT_EQ(captured.presented.size(), presented + 1) << "one picture per step";
    state_tools::DrainAudio(&audio);
    if (state_tools::WramCrc() != plain.wram[n]) wram_wrong++, first_wrong = first_wrong < 0 ? n : first_wrong;
    if (captured.presented.back() != plain.picture[n + 2]) picture_wrong++;
  }
  EXPECT_EQ(wram_wrong, 0) << "work RAM differs from the plain run first after step " << first_wrong;
  EXPECT_EQ(picture_wrong, 0) << "pictures that are not the plain run's frame n + 2";
  EXPECT_EQ(captured.phases.substr(0, 6), "010101");
  EXPECT_EQ(captured.frame_skip[0], 0) << "phase 0: the real frame";
  EXPECT_EQ(captured.speculative[0], 0) << "phase 0: the real frame";
  EXPECT_EQ(captured.speculative[1], 1) << "phase 1: before the speculative mark is cleared";
  EXPECT_EQ(snes_runahead_frames(), 2);

  // The audio the host reads is the plain run's, sample for sample.
  std::vector<int16_t> want(plain.audio.begin(), plain.audio.begin() + (long)plain.samples[kSteps]);
  ASSERT_GT(want.size(), 0u);
  EXPECT_TRUE(audio == want) << audio.size() << " samples against " << want.size();
}

TEST_F(Runahead, HiddenFramesBeforeTheLastRunUndrawn) {
  ASSERT_TRUE(state_tools::BootBusy(&s_game));
  Captured captured;
  snes_runahead_set_capture(
      [](void *context, int phase) {
        Captured *c = static_cast<Captured *>(context);
        c->phases += (char)('0' + phase);
      },
      &captured);
  // Records the frame-skip byte of every frame the game runs, and every draw.
  static std::string s_skips, s_speculative, s_draws;
  s_skips.clear();
  s_speculative.clear();
  s_draws.clear();
  static RtlGameInfo recording = s_game;
  recording.run_one_frame = [] {
    s_skips += (char)('0' + g_snes->frame_skip);
    s_speculative += (char)('0' + RtlSpeculativeFrame());
    s_game.run_one_frame();
  };
  recording.draw_ppu_frame = [] {
    s_draws += 'd';
    s_game.draw_ppu_frame();
  };
  RtlRegisterGame(&recording);
  g_snes->frame_skip = 0;
  Quiet([] { snes_runahead_set_frames(3); });
  ASSERT_EQ(snes_runahead_run_frame(kInput), 1);
  EXPECT_EQ(s_skips, "0110") << "real frame, two hidden undrawn, the last hidden drawn";
  EXPECT_EQ(s_speculative, "0111") << "the hidden frames are speculative";
  EXPECT_EQ(RtlSpeculativeFrame(), 0);
  EXPECT_EQ(s_draws, "") << "run-ahead draws nothing itself";
  EXPECT_EQ(captured.phases, "01");
  EXPECT_EQ(g_snes->frame_skip, 0) << "put back";
}

TEST_F(Runahead, WithoutACaptureCallbackTheFirstStepReturns0AndWarnsOnce) {
  ChildResult r = RunInChild([] {
    if (!state_tools::BootBusy(&s_game)) return;
    fflush(stdout);
    snes_runahead_set_capture(nullptr, nullptr);
    snes_runahead_set_frames(2);
    uint32_t counter = snes_frame_counter;
    int first = snes_runahead_run_frame(kInput);
    printf("first=%d depth=%d ran=%u\n", first, snes_runahead_frames(), snes_frame_counter - counter);
    fflush(stdout);
    snes_runahead_set_frames(2);
    int second = snes_runahead_run_frame(kInput);
    printf("second=%d depth=%d\n", second, snes_runahead_frames());
  });
  ASSERT_TRUE(r.exited && r.status == 0) << r.out;
  size_t load = r.out.find("[runahead] 2 frame(s)\n");
  ASSERT_NE(load, std::string::npos) << r.out;
  EXPECT_EQ(r.out.substr(load),
            "[runahead] 2 frame(s)\n"
            "[runahead] host provided no frame capture; disabling run-ahead\n"
            "first=0 depth=0 ran=0\n"
            "[runahead] 2 frame(s)\n"
            "second=0 depth=0\n");
}

// A game whose execution state has no bound: every step plays normally,
// and run-ahead switches itself off on the 120th such frame.
TEST_F(Runahead, AGameThatCannotBeRolledBackPlaysNormally) {
  static RtlGameInfo unrewindable = s_game;
  unrewindable.exec_state_bound = [] { return (uint64_t)0; };
  Quiet([] { snes_runahead_set_frames(2); });
  PlainRun plain = RunPlain(&unrewindable, 121);
  ASSERT_TRUE(state_tools::BootBusy(&unrewindable));
  Captured captured;
  snes_runahead_set_capture(Capture, &captured);
  std::vector<int16_t> audio;
  testing::internal::CaptureStderr();
  for (int n = 1; n <= 119; n++) {
    ASSERT_EQ(snes_runahead_run_frame(kInput), 1);
    state_tools::DrainAudio(&audio);
    ASSERT_EQ(state_tools::WramCrc(), plain.wram[n]) << "step " << n;
    ASSERT_EQ(captured.presented.back(), plain.picture[n]) << "the real frame is presented";
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(snes_runahead_frames(), 2);
  EXPECT_EQ(captured.phases, std::string(119, '1'));

  testing::internal::CaptureStderr();
  EXPECT_EQ(snes_runahead_run_frame(kInput), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[runahead] this build cannot rewind the game's execution position; disabling run-ahead\n");
  EXPECT_EQ(snes_runahead_frames(), 0);
  EXPECT_EQ(state_tools::WramCrc(), plain.wram[120]);
  EXPECT_EQ(snes_runahead_run_frame(kInput), 0) << "off: the caller runs the frame";
}

// A restore that fails leaves the machine whole at the last hidden frame.
TEST_F(Runahead, AFailedRestoreLeavesTheMachineAtTheLastHiddenFrame) {
  static int s_refusals;
  static RtlGameInfo refusing = s_game;
  refusing.exec_state_load = [](const uint8_t *src, uint64_t length) {
    if (s_refusals > 0) {
      s_refusals--;
      return false;
    }
    return s_game.exec_state_load(src, length);
  };
  Quiet([] { snes_runahead_set_frames(2); });
  PlainRun plain = RunPlain(&refusing, 8);
  ASSERT_TRUE(state_tools::BootBusy(&refusing));
  Captured captured;
  snes_runahead_set_capture(Capture, &captured);
  std::vector<int16_t> audio;
  for (int n = 1; n <= 3; n++) {
    ASSERT_EQ(snes_runahead_run_frame(kInput), 1);
    state_tools::DrainAudio(&audio);
  }
  ASSERT_EQ(state_tools::WramCrc(), plain.wram[3]);

  s_refusals = 1;
  uint32_t counter = snes_frame_counter;
  testing::internal::CaptureStderr();
  EXPECT_EQ(snes_runahead_run_frame(kInput), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[runahead] rollback load FAILED; disabling run-ahead (the guest has advanced 2 extra frame(s))\n");
  EXPECT_EQ(snes_runahead_frames(), 0);
  EXPECT_EQ(state_tools::WramCrc(), plain.wram[6]) << "the last hidden frame";
  EXPECT_EQ(snes_frame_counter, counter + 3);
  EXPECT_EQ(captured.presented.back(), plain.picture[6]);
  // It goes on from there as the plain run does.
  state_tools::DrainAudio(&audio);
  RtlRunFrame(kInput);
  EXPECT_EQ(state_tools::WramCrc(), plain.wram[7]);
}

}  // namespace
