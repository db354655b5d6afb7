// The main loop and what it drives: the pacing clock, the audio callback and
// its flush after a state load, frame geometry and presentation through a
// headless renderer, and whole runs of the rebuilt program.
#include <gtest/gtest.h>

#include <SDL.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "host/host_descriptor.h"
#include "host/env_switch.h"
#include "host/host_audio.h"
#include "host/host_clock.h"
#include "host/host_main_internal.h"
#include "host/host_relaunch.h"
#include "host/host_startup.h"
#include "host/host_video.h"
#include "host/qor_config.h"
#include "host/snes_osd.h"
#include "launcher/recomp_frame_blend.h"
#include "support/rebuilt_program.h"
#include "runtime/audio_render.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_snapshot.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/ppu.h"
#include "snes/ppu_widescreen.h"
#include "snes/snes.h"
#include "support/harness.h"
#include "support/testdata.h"
#include "support/test_time.h"

namespace {

// NaN fails every ordered comparison and infinity counts as greater than zero, so a plain test for
// a positive number does not catch both. The cases below feed them in as rates, as a measured
// display rate and, for NaN, as a deadline.
const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// ---- Pacing clock

TEST(PacingClock, ResetReplacesRatesThatAreNotPositiveAndFinite) {
  // Each rate is judged by itself: with -5 and 120 the simulation rate falls back to 60.098811862
  // while 120 stays, and with 50 and minus infinity it is the other way round. Being small is no
  // reason for the fallback, since 1e-9 is kept as given.
  struct Case {
    double simulation, presentation, want_simulation, want_presentation;
  } cases[] = {
      {0, 0, 60.098811862, 60.0},     {-5, 120, 60.098811862, 120},   {kInf, kNaN, 60.098811862, 60.0},
      {1e-9, 1e-9, 1e-9, 1e-9},       {50, -kInf, 50, 60.0},
  };
  for (const Case &c : cases) {
    SnesHostClock clock;
    // Filling the clock with 0xff bytes first turns its doubles into NaN and its counters into
    // huge numbers, so a field that the reset forgets to set shows up in the checks below.
    memset(&clock, 0xff, sizeof(clock));
    snes_host_clock_reset(&clock, 7.5, c.simulation, c.presentation);
    SCOPED_TRACE(testing::Message() << "rates " << c.simulation << ", " << c.presentation);
    EXPECT_EQ(clock.simulation_hz, c.want_simulation);
    EXPECT_EQ(clock.presentation_hz, c.want_presentation);
    EXPECT_EQ(clock.simulation_deadline, 7.5);
    EXPECT_EQ(clock.presentation_deadline, 7.5);
    EXPECT_EQ(clock.simulated_frames + clock.presentations + clock.missed_presentations, 0u);
  }
}

// Rate 50: one period is 0.02 s; the clock starts at 100.
TEST(PacingClock, SimulationDoneKeepsOrDropsTheSchedule) {
  // The deadline first moves on by the frame's periods, and lateness counts from that new
  // deadline. With one period it becomes 100.02: finishing at 100.139 is 0.119 s late and keeps
  // the schedule, while 100.15 is 0.13 s late and restarts it at 100.15 + 0.02 = 100.17. The edge
  // of the window lies between those two.
  struct Case {
    const char *name;
    double now, periods;
    int keep;
    double want_deadline;
  } cases[] = {
      {"on time", 100.01, 1, 0, 100.02},
      {"finishing exactly at the target is not late", 100.02, 1, 0, 100.02},
      {"late within the catch-up window stays on the schedule", 100.05, 1, 0, 100.02},
      {"late by just under the window stays on the schedule", 100.139, 1, 0, 100.02},
      {"a stall past the window restarts one period after now", 100.15, 1, 0, 100.17},
      {"a stall with keep stays on the schedule", 101.0, 1, 1, 100.02},
      {"a long frame of 2.5 periods", 100.0, 2.5, 0, 100.05},
  };
  for (const Case &c : cases) {
    SnesHostClock clock;
    snes_host_clock_reset(&clock, 100.0, 50, 60);
    // Of the deadlines in the table just 100.17 lies above 100.1, so the wanted deadline also
    // tells which case is a stall. The case with keep finishes far later, at 101.0, yet must
    // return 0 and leave the stall counter alone.
    bool stall = c.want_deadline > 100.1;
    EXPECT_EQ(snes_host_clock_simulation_done(&clock, c.now, c.periods, c.keep), stall ? 1 : 0) << c.name;
    EXPECT_NEAR(clock.simulation_deadline, c.want_deadline, 1e-9) << c.name;
    EXPECT_EQ(clock.simulated_frames, 1u) << c.name;
    EXPECT_EQ(clock.stalls, stall ? 1u : 0u) << c.name;
  }
}

// The main loop's pacing over simulated time: wait for the deadline, run a
// frame of the given cost, advance the clock, present (at the given cost)
// unless the picture is dropped. Rate 50; runs until `seconds` have passed.
struct PacedRun {
  uint64_t frames = 0, presents = 0, dropped = 0, longest_drop_run = 0, stalls = 0;
};

// Time here is a plain number that moves on by the costs given, so the results do not depend on
// the speed of the machine. The callbacks get a zero-based index: cost sees the frame number,
// present_cost the number of pictures shown so far, which leaves out the dropped ones.
PacedRun SimulatePacing(double seconds, const std::function<double(uint64_t)> &cost,
                        const std::function<double(uint64_t)> &present_cost = [](uint64_t) { return 0.0; }) {
  PacedRun r;
  SnesHostClock clock;
  snes_host_clock_reset(&clock, 0.0, 50, 50);
  double now = 0;
  uint32_t in_a_row = 0;
  while (true) {
    // Jumping to the deadline plays the part of the wait. When the frame is already due, time
    // stays where it is and the late frame starts at once, which is how the loop catches up.
    if (!snes_host_clock_simulation_due(&clock, now)) now = clock.simulation_deadline;
    // The end is checked between frames, so a frame that starts before the limit is run to its end
    // and counted.
    if (now >= seconds) break;
    now += cost(r.frames++);
    snes_host_clock_simulation_done(&clock, now, 1, 0);
    // The clock has to be advanced first, because the picture is judged against the deadline of
    // the next frame. The length of the current run of drops goes in as well, so that the clock
    // can force a picture after too many.
    if (snes_host_clock_drop_picture(&clock, now, in_a_row)) {
      r.dropped++;
      r.longest_drop_run = std::max<uint64_t>(r.longest_drop_run, ++in_a_row);
    } else {
      in_a_row = 0;
      now += present_cost(r.presents++);
      // The first call also starts the simulation schedule again, one period after the picture was
      // shown. With a frame cost of 0.005 s and no present cost, frame 1 is thus due at 0.025 s,
      // and frame n at 0.005 + 0.02 n.
      snes_host_clock_presentation_done(&clock, now);
    }
  }
  r.stalls = clock.stalls;
  return r;
}

// Emulated time must not be lost to lateness short of a stall: the frame count stays at 500 and
// the pictures pay for it. In the stall case the lost second does cost frames: frame 100 runs from
// 2.005 to 3.005 s, the schedule restarts at 3.025 s, and 450 frames are left instead of 500.
TEST(PacingClock, LateFramesAreMadeUpByDroppingPicturesNeverFrames) {
  struct Case {
    const char *name;
    std::function<double(uint64_t)> cost;
    uint64_t want_frames, want_dropped, want_stalls;
    std::function<double(uint64_t)> present_cost = [](uint64_t) { return 0.0; };
  };
  // In the case of 3.5 periods, frame 100 runs from 2.005 to 2.075 s with the next deadline at
  // 2.025, so its picture is dropped. Frames 101 to 103 end at 2.08, 2.085 and 2.09 against 2.045,
  // 2.065 and 2.085 and are dropped too. Frame 104 ends at 2.095, before 2.105, and is shown: four
  // drops.
  const Case cases[] = {
      {"every frame on time", [](uint64_t) { return 0.005; }, 500, 0, 0},
      {"one frame 3.5 periods long", [](uint64_t i) { return i == 100 ? 0.07 : 0.005; }, 500, 4, 0},
      {"a frame every second 2 periods long", [](uint64_t i) { return i % 50 == 10 ? 0.04 : 0.005; }, 500, 20, 0},
      {"a one-second stall starts the schedule again", [](uint64_t i) { return i == 100 ? 1.0 : 0.005; }, 450, 0,
       1},
      // The renderer sets itself up on the first picture: the schedule starts
      // once it is shown (frame 1 at 0.325 s) instead of stalling behind it.
      {"a slow first picture starts the schedule", [](uint64_t) { return 0.005; }, 485, 0, 0,
       [](uint64_t i) { return i == 0 ? 0.3 : 0.0; }},
  };
  for (const Case &c : cases) {
    // With frames due at 0.005 + 0.02 n, the last one before 9.99 s is frame 499 at 9.985 s, which
    // makes 500. The limit lies between two due times, so rounding in the sums cannot change the
    // count.
    PacedRun r = SimulatePacing(9.99, c.cost, c.present_cost);
    EXPECT_EQ(r.frames, c.want_frames) << c.name;
    EXPECT_EQ(r.dropped, c.want_dropped) << c.name;
    EXPECT_EQ(r.stalls, c.want_stalls) << c.name;
    EXPECT_EQ(r.presents + r.dropped, r.frames) << c.name;
  }
  // A machine too slow for the rate (frames 1.1 periods long) falls behind
  // until a stall starts the schedule again, and still shows a picture at
  // least every kSnesHostMaxDropsInARow + 1 frames.
  PacedRun slow = SimulatePacing(9.99, [](uint64_t) { return 0.022; });
  // Each frame overruns by 0.002 s, so the lateness adds up until it passes the catch-up window.
  // Before that the drop limit comes into play: a late picture has to be shown once the run of
  // drops is at its maximum.
  EXPECT_GT(slow.stalls, 0u);
  EXPECT_LE(slow.longest_drop_run, (uint64_t)kSnesHostMaxDropsInARow);
  EXPECT_GT(slow.presents, slow.frames / (kSnesHostMaxDropsInARow + 1));
}

// The deadline moves on by at least one period of 0.02 s, even for a picture shown early, and then
// by whole periods until it lies after now. At 100.07 it goes from 100.00 to 100.02 and on to
// 100.04, 100.06 and 100.08; the three extra steps are the missed presentations.
TEST(PacingClock, PresentationDoneStaysOnItsGridAndCountsMissedPeriods) {
  struct Case {
    double now;
    uint64_t want_missed;
    double want_deadline;
  } cases[] = {
      {99.99, 0, 100.02},
      {100.0, 0, 100.02},
      {100.0 + 3.5 * 0.02, 3, 100.08},
      {100.0 + 0.0199, 0, 100.02},
  };
  for (const Case &c : cases) {
    SnesHostClock clock;
    // The reset time of 90 lies almost ten seconds before the first picture. That gap must not
    // count as missed periods, which the count of 0 in three of the cases shows.
    snes_host_clock_reset(&clock, 90.0, 60, 50);
    snes_host_clock_presentation_done(&clock, 99.98);  // the first picture starts the grid at 100
    EXPECT_NEAR(clock.presentation_deadline, 100.0, 1e-9);
    EXPECT_NEAR(clock.simulation_deadline, 99.98 + 1 / 60.0, 1e-9);
    snes_host_clock_presentation_done(&clock, c.now);
    EXPECT_EQ(clock.missed_presentations, c.want_missed) << "now " << c.now;
    EXPECT_NEAR(clock.presentation_deadline, c.want_deadline, 1e-9) << "now " << c.now;
    EXPECT_GT(clock.presentation_deadline, c.now);
    EXPECT_EQ(clock.presentations, 2u);
  }
}

// The period in progress runs from one period before the simulation deadline up to the deadline
// itself, here from 100.00 to 100.02, so 100.01 gives 0.5. Times outside that span are clamped:
// 99.0 gives 0 and 101.0 gives 1.
TEST(PacingClock, AlphaIsTheShareOfTheCurrentPeriodWithinZeroAndOne) {
  SnesHostClock clock;
  snes_host_clock_reset(&clock, 100.0, 50, 60);
  snes_host_clock_simulation_done(&clock, 100.0, 1, 0);  // deadline 100.02
  struct Case {
    double now, want;
  } cases[] = {{100.0, 0}, {100.01, 0.5}, {100.02, 1}, {99.0, 0}, {101.0, 1}};
  for (const Case &c : cases) EXPECT_NEAR(snes_host_clock_alpha(&clock, c.now), c.want, 1e-9) << "now " << c.now;
}

// When a comparison involves NaN, a minimum depends on the order of its operands. The last case
// settles it: a simulation deadline that is NaN gives way to the presentation deadline.
TEST(PacingClock, NextDeadlineIsTheEarlierOne) {
  SnesHostClock clock;
  snes_host_clock_reset(&clock, 0, 60, 60);
  struct Case {
    double simulation, presentation, want;
  } cases[] = {{1.0, 2.0, 1.0}, {3.0, 2.0, 2.0}, {kNaN, 2.0, 2.0}};
  for (const Case &c : cases) {
    clock.simulation_deadline = c.simulation;
    clock.presentation_deadline = c.presentation;
    EXPECT_EQ(snes_host_clock_next_deadline(&clock), c.want) << c.simulation << " / " << c.presentation;
  }
}

// A setting from the valid list wins over the display, as 144 does over 60. A setting of 0, or one
// that is not on the list such as 75, follows the measured rate. That rate is capped at 360, and
// one that is not finite or far too low, such as 0.5, gives 60.
TEST(PacingClock, PresentationRateFollowsTheSettingOrTheDisplay) {
  struct Case {
    int setting;
    double measured, want;
  } cases[] = {{75, 59.94, 59.94}, {0, 500, 360}, {0, 0.5, 60}, {144, 60, 144},
               {0, kInf, 60},      {0, kNaN, 60}, {360, 1, 360}, {0, 119.88, 119.88}};
  for (const Case &c : cases)
    EXPECT_EQ(snes_host_presentation_hz(c.setting, c.measured), c.want) << c.setting << " / " << c.measured;
  const int valid[] = {0, 60, 90, 120, 144, 165, 240, 360};
  for (int n : valid) EXPECT_TRUE(snes_host_valid_fps(n)) << n;
  const int invalid[] = {-60, 1, 59, 75, 100, 361};
  for (int n : invalid) EXPECT_FALSE(snes_host_valid_fps(n)) << n;
}

// The value counts by the number it starts with, after leading spaces: 3x reads as 3 and switches
// skipping off, while abc and the empty string read as 0 and leave it on.
TEST(PacingClock, FrameSkipIsOffForAnyNumberButZero) {
  struct Case {
    const char *value;
    bool allowed;
  } cases[] = {{nullptr, true}, {"", true},    {"0", true},   {"abc", true},
               {"1", false},    {"-2", false}, {"3x", false}, {" 7", false}};
  for (const Case &c : cases) {
    hostenv::ScopedEnv env("QUILLFEN_NO_FRAME_SKIP", c.value);
    env_switch_reset();
    EXPECT_EQ(FrameSkipAllowed(), c.allowed) << (c.value ? c.value : "(unset)");
  }
  // The last ScopedEnv has gone out of scope by now, so this reset keeps the test's values from
  // reaching later tests.
  env_switch_reset();
}

// Counts added at a steady rate, with the gaps and jumps a meter meets.
TEST(RateMeter, MeasuresACountPerSecondFromCheckpointsUpToTwoSecondsBack) {
  struct Case {
    const char *name;
    double seconds;      // how long counts come in, every 16 ms
    double rate;         // per second
    double pause_at;     // a gap of 2 s from this time; 0 none
    double want;         // 0: no measurement yet
  };
  // In the gap case the counts go on for less than half a second after the jump, from 5.504 to
  // 5.984 s. That is too short for a new measurement, as the first case shows, so the wanted rate
  // can come just from what was measured before the gap.
  const Case cases[] = {
      {"under half a second measures nothing", 0.45, 32000, 0, 0},
      {"a steady rate", 10, 31680, 0, 31680},
      {"another", 10, 32092.8, 0, 32092.8},
      {"a gap starts the checkpoints again and keeps the last rate", 6, 32000, 5.5, 32000},
  };
  for (const Case &c : cases) {
    SnesHostRateMeter meter;
    snes_host_rate_reset(&meter);
    double carried = 0, t = 100;
    for (double at = 0; at < c.seconds; at += 0.016) {
      if (c.pause_at > 0 && at >= c.pause_at && at < c.pause_at + 0.016) t += 2;
      // Counts are whole numbers, so the fraction is carried to the next step. At 31,680 a second
      // a step is worth 506.88: the first adds 506 and leaves 0.88 over. Cutting the fraction off
      // each time would give 31,625 a second, outside the tolerance of 0.05 %.
      carried += c.rate * 0.016;
      uint64_t n = (uint64_t)carried;
      carried -= (double)n;
      snes_host_rate_add(&meter, t + at, n);
    }
    if (c.want == 0) {
      EXPECT_EQ(snes_host_rate(&meter), 0) << c.name;
    } else {
      EXPECT_NEAR(snes_host_rate(&meter), c.want, c.want * 0.0005) << c.name;
    }
  }
  SnesHostRateMeter meter;
  snes_host_rate_reset(&meter);
  for (int i = 0; i < 200; i++) snes_host_rate_add(&meter, 10 + i * 0.01, 100);
  EXPECT_NEAR(snes_host_rate(&meter), 10000, 1);
  snes_host_rate_add(&meter, 5, 100);  // time went back: the checkpoints start again
  // The sample with the earlier time becomes the sole checkpoint. The rate has to survive this,
  // because a caller that follows it would otherwise see it fall to 0.
  EXPECT_EQ(meter.kept, 1u);
  EXPECT_NEAR(snes_host_rate(&meter), 10000, 1) << "the last rate stays";
}

// ---- Audio device callback

TEST(AudioOutput, BlockIsOneSixtiethOfTheRateRoundedHalfUp) {
  // A rate that 60 does not divide is rounded: 11025 / 60 = 183.75 gives 184, 32000 / 60 = 533.33
  // gives 533, and the exact half 8010 / 60 = 133.5 goes up to 134.
  struct Case {
    int rate, frames;
  } cases[] = {{48000, 800}, {11025, 184}, {44100, 735}, {32040, 534}, {32000, 533}, {8010, 134}};
  for (const Case &c : cases) EXPECT_EQ(AudioFramesPerBlock(c.rate), c.frames) << c.rate << " Hz";
}

// The callback without a console: nothing is queued, so every request is silence.
class NoConsole : public testing::Test {
 protected:
  void SetUp() override { g_snes = nullptr; }
  void TearDown() override { g_snes = saved_; }
  // The initializer runs when the fixture is constructed, before SetUp clears the global, so
  // TearDown has the real pointer to put back.
  Snes *saved_ = g_snes;
};

// At 32,040 Hz a block is 534 frames. A request of 1,024 leaves the prefill at four blocks, 2,136.
// A request of 2,000 needs itself plus one block, 2,534, and the high-water mark moves to 2,048
// above that, 4,582. For 4,096 the sum would be 4,630, but the prefill stops at 4,608, as it does
// for 9,000.
TEST_F(NoConsole, LargeDeviceRequestsRaiseTheCushion) {
  struct Case {
    uint32_t request_frames, want_prefill, want_high_water;
  } cases[] = {{1024, 2136, 4096}, {2000, 2534, 4582}, {4096, 4608, 6656}, {9000, 4608, 6656}};
  for (const Case &c : cases) {
    HostAudioPrepareBlock(32040);
    // A frame is two 16-bit samples, so four bytes. The 0x55 fill lets the count of zeros below
    // tell bytes the callback wrote from bytes it left alone.
    std::vector<uint8_t> out((size_t)c.request_frames * 4, 0x55);
    AudioStreamCallback(nullptr, out.data(), (int)out.size());
    EXPECT_EQ(g_host_audio.prefill, c.want_prefill) << c.request_frames;
    EXPECT_EQ(g_host_audio.high_water, c.want_high_water) << c.request_frames;
    EXPECT_EQ(g_host_audio.request_max, c.request_frames);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0), (long)out.size()) << "the whole buffer is filled";
  }
}

bool Silent(const std::vector<int16_t> &samples) {
  return std::all_of(samples.begin(), samples.end(), [](int16_t s) { return s == 0; });
}

// 300 frames a request: less than a block, so blocks are left half played.
std::vector<int16_t> Pull(int frames = 300) {
  // The samples start out non-zero, so a callback that leaves part of the buffer unwritten cannot
  // pass for silence.
  std::vector<int16_t> out((size_t)frames * 2, 0x5555);
  AudioStreamCallback(nullptr, reinterpret_cast<uint8_t *>(out.data()), frames * 4);
  return out;
}

TEST(AudioOutput, SilentUntilThePrefillThenSoundThenSilentAfterAStateLoad) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("tone")));
  RtlSetAudioOutputRate(32040);
  HostAudioPrepareBlock(32040);
  // The generation seen by the loop is brought level with the current one first. The check after
  // the load then reports that load and not something that happened before it.
  g_host_loop_shared.state_generation = RtlStateGeneration();
  // The call with a null buffer and size 0 returns the size needed, and the second call fills a
  // buffer of that size and returns the bytes written.
  std::vector<uint8_t> snapshot(RtlSaveSnapshotToMemory(nullptr, 0));
  ASSERT_FALSE(snapshot.empty());
  ASSERT_EQ(RtlSaveSnapshotToMemory(snapshot.data(), snapshot.size()), snapshot.size());

  uint32_t underflows = g_host_audio.underflow_blocks;
  EXPECT_TRUE(Silent(Pull())) << "nothing queued yet";
  // A request that finds nothing queued counts as an underflow even before the device is primed.
  // For that reason the test of the device clock further down starts its own count after priming.
  EXPECT_GT(g_host_audio.underflow_blocks, underflows);

  // Ten frames queue far more sound than the prefill asks for. Each later step adds a whole
  // frame's sound and takes a request of 300, so the queue does not run dry, and one request with
  // sound among the six is enough.
  harness::RunFrames(10);
  bool sound = false;
  for (int i = 0; i < 6; i++) {
    harness::RunFrames(1);
    sound = sound || !Silent(Pull());
  }
  EXPECT_TRUE(sound) << "the tone reaches the device once the backlog passed the prefill";

  ASSERT_TRUE(RtlLoadSnapshotFromMemory(snapshot.data(), snapshot.size()));
  EXPECT_EQ(HostCheckStateGeneration(), 1);
  EXPECT_EQ(HostCheckStateGeneration(), 0) << "one flush per change";
  EXPECT_TRUE(Silent(Pull())) << "no stale sound right after the load";
  // The flush also takes back the primed state, so sound starts again once a new prefill has
  // gathered.
  EXPECT_FALSE(g_host_audio.primed);
}

// The rebuilt tone ROM booted, the block prepared for 32,000 Hz, and the
// ring holding `backlog` frames (the callback not yet primed).
void BootToneWithBacklog(uint32_t backlog) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("tone")));
  HostAudioPrepareBlock(32000);
  ResetAudioTimeline();
  Dsp *dsp = g_snes->apu->dsp;
  // Moving the read position up to the write position empties the ring of what booting left there.
  // The positions count on without wrapping and are reduced modulo kDspRingFrames when a slot is
  // addressed.
  dsp->ringRead = dsp->ringWrite;
  for (uint32_t i = 0; i < backlog; i++) dsp->ring[dsp->ringWrite++ % kDspRingFrames][0] = 1000;
}

// After a paced frame the ring keeps at most the high-water mark; beyond it
// the oldest sound goes, down to the prefill.
TEST(AudioOutput, SoundBeyondTheHighWaterMarkIsDroppedDownToThePrefill) {
  // The mark itself is still allowed: a backlog equal to it stays whole, and one frame more brings
  // it down to the prefill. Dropping to the prefill and not just to the mark leaves room before
  // the next drop. The counter must grow by exactly the frames removed, 0 in the first two cases.
  const struct {
    uint32_t backlog, want_backlog;
  } cases[] = {{kAudioHighWaterStart - 1000, kAudioHighWaterStart - 1000},
               {kAudioHighWaterStart, kAudioHighWaterStart},
               {kAudioHighWaterStart + 1, kAudioPrefillStart},
               {kDspRingFrames - 1, kAudioPrefillStart}};
  for (const auto &c : cases) {
    BootToneWithBacklog(c.backlog);
    uint32_t before = g_host_audio.excess_dropped;
    HostAudioDropExcess();
    EXPECT_EQ(dsp_available(g_snes->apu->dsp), c.want_backlog) << c.backlog;
    EXPECT_EQ(g_host_audio.excess_dropped - before, c.backlog - c.want_backlog) << c.backlog;
  }
}

// Frames queued while the device waited for its prefill (catch-up frames
// after a stall) would only delay the sound: it starts from the newest ones.
TEST(AudioOutput, SoundStartsFromTheNewestPrefillFrames) {
  // How many ring frames a request of 512 uses up is left open here. The first backlog, exactly
  // the prefill, gives the amount left over in the plain case, and the larger ones must end at the
  // same amount.
  std::vector<uint32_t> left;
  for (uint32_t backlog : {(uint32_t)kAudioPrefillStart, 3000u, 6000u}) {
    BootToneWithBacklog(backlog);
    std::vector<uint8_t> request(512 * 4);
    HostAudioFill(request.data(), (int)request.size(), 0);
    ASSERT_TRUE(g_host_audio.primed) << backlog;
    left.push_back(dsp_available(g_snes->apu->dsp));
  }
  EXPECT_LE(left[0], (uint32_t)kAudioPrefillStart);
  EXPECT_EQ(left[1], left[0]) << "3,000 queued";
  EXPECT_EQ(left[2], left[0]) << "6,000 queued";
}

// A device whose clock is off by a percent, as a test double on simulated
// real time: paced frames on the pacing clock, each followed by the excess
// check, and the device's requests of 512 frames at its own pace, the way
// SDL's disk driver takes them (one block, then a sleep that may wake late).
// The renderer follows both measured rates, so over 20 s the backlog never
// passes the high-water mark (no sound dropped) and never runs dry once
// primed.
TEST(AudioOutput, ADeviceClockOffByAPercentCostsNeitherFramesNorUnderflows) {
  const double kFrameHz = 60.098811862;
  const struct Case {
    const char *name;
    int nominal_hz;        // the rate the device was opened at
    double period;         // seconds between requests
    double late_wake;      // up to this much later, evenly spread
  } cases[] = {
      {"1 % slow: opened at 32,323 Hz, 512 frames every 16 ms", 32323, 0.016, 0},
      {"1 % fast", 32000, 512 / 32320.0, 0},
      {"1 % slow, waking up to 1 ms late", 32323, 0.016 - 0.0005, 0.001},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(harness::BootFile(testdata::TestRom("tone")));
    HostAudioPrepareBlock(c.nominal_hz);
    std::vector<uint8_t> request(512 * 4);
    SnesHostClock clock;
    snes_host_clock_reset(&clock, 0, kFrameHz, kFrameHz);
    double next_request = 0;
    uint32_t underflows = 0, dropped = g_host_audio.excess_dropped, requests = 0, lcg = 1;
    bool primed = false;
    // The loop handles two kinds of event in order of time. Every request due up to the next
    // frame's deadline is served first, and the frame counter moves on when a frame is run. 1,202
    // frames at about 60.1 a second make the 20 s.
    for (int frame = 0; frame < 1202;) {  // 20 s
      if (next_request <= clock.simulation_deadline) {
        uint32_t before = g_host_audio.underflow_blocks;
        HostAudioFill(request.data(), (int)request.size(), next_request);
        // The flag still holds its value from before this request, so the silence up to priming is
        // not counted as an underflow.
        if (primed) underflows += g_host_audio.underflow_blocks - before;
        primed = primed || g_host_audio.primed;
        // A small generator with a fixed start value spreads the delays, so each run sees the same
        // sequence. Bits 16 to 30 are used and divided by 0x7fff, which gives a factor from 0 to
        // 1.
        lcg = lcg * 1103515245u + 12345u;
        next_request += c.period + c.late_wake * (double)(lcg >> 16 & 0x7fff) / 0x7fff;
        requests++;
        continue;
      }
      double now = clock.simulation_deadline;
      harness::RunFrames(1);
      // Noting the frame with its time is what lets the source rate be measured. The excess check
      // comes last, once the frame's sound is in the ring.
      HostAudioNoteFrame(now, 1);
      snes_host_clock_simulation_done(&clock, now, 1, 0);
      HostAudioDropExcess();
      frame++;
    }
    // The time of the next request closes the span that the requests so far have covered, so 512
    // frames for each request over that time is the pace the device really kept.
    double played_hz = 512.0 * requests / next_request;
    EXPECT_TRUE(primed);
    EXPECT_EQ(underflows, 0u) << "silent blocks after priming";
    EXPECT_EQ(g_host_audio.excess_dropped - dropped, 0u) << "frames dropped beyond the high-water mark";
    EXPECT_EQ(clock.stalls, 0u);
    EXPECT_NEAR(RtlAudioPlayedRate(), played_hz, played_hz * 0.0005) << "the measured device rate";
    EXPECT_EQ(RtlAudioOutputRate(), c.nominal_hz) << "the rate other sound is mixed at";
    // One emulated frame yields 534 sound frames, so the rate is 60.098811862 * 534, about
    // 32,092.8 a second.
    EXPECT_NEAR(RtlAudioSourceRate(), kFrameHz * 534, 5) << "the measured S-DSP rate";
  }
}

// ---- Frame geometry and presentation

struct GeometryCase {
  int32_t wide, width, height;
  int want_width, want_height, want_extra;
};
// The hook is a plain function pointer and cannot capture the current case, so it reads the case
// from here. It has to be set before PreparePpuFrame asks for the size.
GeometryCase s_geometry;

void AskFrameSize(int, int, int *width, int *height) {
  *width = s_geometry.width;
  *height = s_geometry.height;
}

// A size that does not fit is not trimmed: the frame goes back to 256 x 224 as a whole, as 1,025 x
// 224 and 256 x 241 do. The margin on each side is half the width beyond 256 and needs the
// widescreen flag: 800 gives (800 - 256) / 2 = 272, and 257 gives 0.
TEST(FramePresentation, FrameSizeHookIsClampedToWhatTheFrameBufferHolds) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("tone")));
  const GeometryCase cases[] = {
      {0, 1025, 224, 256, 224, 0}, {1, 801, 224, 256, 224, 0},   {0, 256, 0, 256, 224, 0},
      {0, 256, 241, 256, 224, 0},  {1, 800, 240, 800, 240, 272}, {1, 512, 224, 512, 224, 128},
      {1, 257, 224, 257, 224, 0},  {0, 800, 240, 800, 240, 0},
      // 1,024 x 224 is allowed by width alone but is larger than the frame buffer.
      {0, 1024, 224, 256, 224, 0},
  };
  const SnesDesktopDescriptor *saved = g_host_startup.game;
  int32_t saved_flags = g_host_video.ppu_render_flags;
  for (const GeometryCase &c : cases) {
    SnesDesktopDescriptor desc = {};
    desc.display_name = "geometry";
    desc.widescreen_frame = c.wide;
    desc.frame_size = AskFrameSize;
    s_geometry = c;
    g_host_startup.game = &desc;
    // Starting without flags means that a fast-renderer bit found afterwards was set while the
    // frame was prepared.
    g_host_video.ppu_render_flags = 0;  // the per-pixel renderer
    PpuSetWidescreenLayerClampBand(g_ppu, 1, 10, 20);  // the last frame's game setting
    PreparePpuFrame();
    SCOPED_TRACE(testing::Message() << "asked " << c.width << "x" << c.height << (c.wide ? " widescreen" : ""));
    EXPECT_EQ(g_host_video.snes_width, c.want_width);
    EXPECT_EQ(g_host_video.snes_height, c.want_height);
    EXPECT_EQ(g_host_video.ws_extra, c.want_extra);
    EXPECT_EQ(g_host_video.ws_active, c.want_extra != 0);
    EXPECT_EQ(g_ppu->pixels, g_host_video.my_pixels);
    EXPECT_EQ(g_ppu->pitch, c.wide ? (uint32_t)c.want_width * 4 : 1024u);
    EXPECT_EQ(g_ppu->render_flags & kPpuRenderFast, c.want_extra ? kPpuRenderFast : 0u)
        << "a widescreen margin needs the fast renderer";
    EXPECT_EQ(g_ppu->extra_space, c.want_extra);
    EXPECT_EQ(g_ppu->extra_left, c.want_extra);
    EXPECT_EQ(g_ppu->extra_right, c.want_extra);
    EXPECT_EQ(g_ppu->clamp_band[1].end, 0) << "the frame starts without the last frame's layer settings";
  }
  // The descriptor lives on the stack of each loop round, so the global must stop pointing to it
  // before the test ends.
  g_host_startup.game = saved;
  g_host_video.ppu_render_flags = saved_flags;
}

// A renderer without a window: hands out a buffer with padding after each row.
struct HeadlessRenderer {
  static inline std::vector<uint32_t> buffer;
  static inline int pitch_pixels = 0, begins = 0, ends = 0;
  static inline bool give_buffer = true;
  static bool Init(SDL_Window *) { return true; }
  static void Destroy(void) {}
  static void GetOutputSize(int *w, int *h) { *w = 1280, *h = 720; }
  static void BeginDraw(int w, int h, uint32_t **pixels, int *pitch) {
    begins++;
    // Rows lie 16 pixels further apart than the picture is wide. A copy that takes the width for
    // the pitch would put every row after the first in the wrong place, and the 0xDEADBEEF fill
    // shows a write into the padding.
    pitch_pixels = w + 16;
    buffer.assign((size_t)pitch_pixels * h, 0xDEADBEEF);
    *pixels = give_buffer ? buffer.data() : nullptr;
    *pitch = give_buffer ? pitch_pixels * 4 : 0;
  }
  static void EndDraw(void) { ends++; }
  static void Reconfigure(void) {}
};

class HeadlessPresent : public testing::Test {
 protected:
  void SetUp() override {
    saved_funcs_ = g_renderer_funcs;
    saved_game_ = g_host_startup.game;
    g_host_startup.game = nullptr;
    // The initializer goes by position, so the functions must stand in the order of the fields of
    // RendererFuncs.
    g_renderer_funcs = {HeadlessRenderer::Init,      HeadlessRenderer::Destroy, HeadlessRenderer::GetOutputSize,
                        HeadlessRenderer::BeginDraw, HeadlessRenderer::EndDraw, HeadlessRenderer::Reconfigure};
    HeadlessRenderer::begins = HeadlessRenderer::ends = 0;
    HeadlessRenderer::give_buffer = true;
    // The multiplier is odd and the result is cut to 24 bits, so the 57,344 pixels all get
    // different values. A row that is shifted, swapped or copied twice therefore cannot compare
    // equal.
    for (size_t i = 0; i < 256 * 224; i++) g_host_video.my_pixels[i] = (uint32_t)(i * 2654435761u) & 0xffffff;
    // What an earlier test left on screen (a message, the volume bar) has
    // gone: the frame is compared bare.
    static const SnesOsdClock kLater = {[]() -> uint32_t { return SDL_GetTicks() + 0x40000000u; }, nullptr, nullptr};
    snes_osd_set_clock(&kLater);
    // Both calls must run while the late clock is in place, so that the messages expire in this
    // empty present. The clock is taken out again right after, before the test draws.
    snes_osd_needs_present();
    snes_osd_present_done();
    snes_osd_set_clock(nullptr);
  }
  void TearDown() override {
    g_renderer_funcs = saved_funcs_;
    g_host_startup.game = saved_game_;
  }
  RendererFuncs saved_funcs_;
  const SnesDesktopDescriptor *saved_game_;
};

TEST_F(HeadlessPresent, CopiesTheFrameIntoTheRendererBufferAndKeepsAFrozenCopy) {
  // Zeroing the size first makes sure that the 256 x 224 found below comes from this present and
  // not from an earlier one.
  g_host_video.frozen_w = g_host_video.frozen_h = 0;
  DrawPpuFrameWithPerf();
  EXPECT_EQ(HeadlessRenderer::begins, 1);
  EXPECT_EQ(HeadlessRenderer::ends, 1);
  const std::vector<uint32_t> &b = HeadlessRenderer::buffer;
  int pitch = HeadlessRenderer::pitch_pixels;
  for (int y = 0; y < 224; y++) {
    ASSERT_EQ(memcmp(&b[(size_t)y * pitch], &g_host_video.my_pixels[(size_t)y * 256], 256 * 4), 0) << "row " << y;
    for (int x = 256; x < pitch; x++) ASSERT_EQ(b[(size_t)y * pitch + x], 0xDEADBEEFu) << "padding of row " << y;
  }
  EXPECT_EQ(g_host_video.frozen_w, 256);
  EXPECT_EQ(g_host_video.frozen_h, 224);
  EXPECT_EQ(memcmp(g_host_video.frozen_frame, g_host_video.my_pixels, 256 * 224 * 4), 0);
}

TEST_F(HeadlessPresent, ARendererWithoutABufferOnlyEndsTheDraw) {
  // The size 7 is one that no real frame has, so finding it unchanged shows that the copy was
  // skipped. The draw must still be ended once for the one that was begun.
  g_host_video.frozen_w = g_host_video.frozen_h = 7;
  HeadlessRenderer::give_buffer = false;
  DrawPpuFrameWithPerf();
  EXPECT_EQ(HeadlessRenderer::begins, 1);
  EXPECT_EQ(HeadlessRenderer::ends, 1);
  EXPECT_EQ(g_host_video.frozen_w, 7) << "nothing else of the present happens";
}

// With FrameBlend on, a new present mixes with the previous emulated frame; a
// re-present of the same frame number mixes with it without advancing; a
// game reset starts afresh.
TEST_F(HeadlessPresent, BlendingMixesNewFramesAndHoldsOnARepresent) {
  struct Step {
    const char *name;
    uint32_t present_frame;
    uint32_t colour;
    bool reset_before;
    uint32_t want;
  };
  // Mixing is the mean of each channel, and the even values make the halves exact: 0xFE with 0
  // gives 0x7F. The re-present mixes green with the stored blue frame 11, giving 0x007F7F, but is
  // not stored itself. Frame 12 therefore mixes red with blue, 0x7F007F, with no green in it.
  const Step steps[] = {
      {"first present only stores", 10, 0x000000, false, 0x000000},
      {"next frame mixes", 11, 0x0000FE, false, 0x00007F},
      {"re-present holds", 11, 0x00FE00, false, 0x007F7F},
      {"next frame mixes with the last stored", 12, 0xFE0000, false, 0x7F007F},
      {"after a game reset it only stores", 13, 0x020202, true, 0x020202},
      {"then mixes again", 14, 0x000000, false, 0x010101},
  };
  ASSERT_EQ(g_host_video.blend, nullptr);
  g_config.frame_blend = 1;
  FrameBlendConfigure();
  ASSERT_NE(g_host_video.blend, nullptr);
  for (const Step &s : steps) {
    if (s.reset_before) GameReset();
    g_host_video.present_frame = s.present_frame;
    for (size_t i = 0; i < 256 * 224; i++) g_host_video.my_pixels[i] = s.colour;
    DrawPpuFrameWithPerf();
    const std::vector<uint32_t> &b = HeadlessRenderer::buffer;
    EXPECT_EQ(b[0] & 0xFFFFFF, s.want) << s.name;
    // The last pixel is checked along with the first, so a blend that stops early or uses the
    // wrong pitch for later rows is noticed.
    EXPECT_EQ(b[(size_t)223 * HeadlessRenderer::pitch_pixels + 255] & 0xFFFFFF, s.want) << s.name;
  }
  g_config.frame_blend = 0;
  // The blender is destroyed before its pointer is cleared. Leaving it in place would mix the
  // pictures of later tests and break the check for null at the start of this one.
  recomp_frame_blend_destroy(g_host_video.blend);
  g_host_video.blend = nullptr;
}

// ---- Relaunch

TEST(Relaunch, ArgumentsStartAtTheLauncherSwitchAndEndWithTheRom) {
  struct Case {
    uint8_t open_launcher, resume_saved;
    const char *config;
    std::vector<std::string> want;
  } cases[] = {
      {0, 0, nullptr, {"--no-launcher", "--rom", "/games/a.sfc"}},
      {1, 0, nullptr, {"--launcher", "--rom", "/games/a.sfc"}},
      {0, 1, nullptr, {"--no-launcher", "--resume-state", "/run/saves/resume.sav", "--rom", "/games/a.sfc"}},
      {0, 1, "my.ini",
       {"--no-launcher", "--config", "my.ini", "--resume-state", "/run/saves/resume.sav", "--rom", "/games/a.sfc"}},
      {1, 0, "my.ini", {"--launcher", "--config", "my.ini", "--rom", "/games/a.sfc"}},
  };
  for (const Case &c : cases) {
    HostRelaunch relaunch = {};
    relaunch.requested = 1;
    relaunch.open_launcher = c.open_launcher;
    // Both paths are filled in for every case, so whether --resume-state appears depends on this
    // flag and not on an empty path.
    relaunch.resume_saved = c.resume_saved;
    snprintf(relaunch.rom_path, sizeof(relaunch.rom_path), "/games/a.sfc");
    snprintf(relaunch.resume_path, sizeof(relaunch.resume_path), "/run/saves/resume.sav");
    const char *args[kRelaunchArgsMax + 1] = {};
    int n = HostRelaunchArgs(&relaunch, c.config, args);
    ASSERT_LE(n, kRelaunchArgsMax);
    EXPECT_EQ(std::vector<std::string>(args, args + n), c.want);
  }
}

// A stand-in for the program (as the running AppImage): a script that writes its
// argv[0] and arguments, one a line, to args.txt beside it.
struct ArgsScript {
  explicit ArgsScript(const hostenv::TempDir &dir) : path(dir / "prog.sh"), out(dir / "args.txt") {
    // The script writes to a temporary name and renames it at the end. The rename happens in one
    // step within the folder, so once args.txt exists it is complete, and Wait cannot read half of
    // it.
    hostenv::WriteFile(path, "#!/bin/sh\nfor a in \"$0\" \"$@\"; do printf '%s\\n' \"$a\"; done > " + out + ".tmp\nmv " +
                                 out + ".tmp " + out + "\n");
    chmod(path.c_str(), 0755);
  }
  // What the script wrote, once it has run (empty when it never does).
  std::string Wait() const {
    testtime::WaitUntil([&] { return std::filesystem::exists(out); }, 10, std::chrono::milliseconds(50));
    return hostenv::ReadFile(out);
  }
  std::string path, out;
};

TEST(Relaunch, StartsTheProgramWithUpTo32ArgumentsAndReportsASpawnFailure) {
  hostenv::TempDir too_many_dir, dir;
  ArgsScript too_many(too_many_dir), script(dir);
  std::vector<std::string> args;
  for (int i = 0; i < 33; i++) args.push_back("a" + std::to_string(i));
  // The pointers are taken after the last string was added. Taken earlier, they could dangle when
  // the vector grows and moves its strings.
  std::vector<const char *> argv;
  for (const std::string &a : args) argv.push_back(a.c_str());
  {
    // The path applies within its block, so each launch below sees its own script and the two
    // output files stay apart.
    hostenv::ScopedAppImage app(too_many.path);
    EXPECT_EQ(quillfen_host_relaunch(33, argv.data()), 0) << "33 arguments start nothing";
  }
  {
    hostenv::ScopedAppImage app(script.path);
    ASSERT_EQ(quillfen_host_relaunch(32, argv.data()), 1);
  }
  std::string want = script.path + "\n";
  for (int i = 0; i < 32; i++) want += args[i] + "\n";
  EXPECT_EQ(script.Wait(), want) << "argv[0] is the program, then the arguments";
  // Checking for a missing file too early would prove nothing. By now the later launch has
  // finished, so the earlier one would have had its time to write.
  EXPECT_FALSE(std::filesystem::exists(too_many.out)) << "started before the one that ran";

  std::string unstartable = dir / "unstartable";  // a file without execute bits
  hostenv::ScopedAppImage app(unstartable);
  testing::internal::CaptureStderr();
  EXPECT_EQ(quillfen_host_relaunch(1, argv.data()), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[relaunch] posix_spawn(" + unstartable + ") failed: Permission denied\n");
}

TEST(InGameLauncher, SameRomImageComparesTheBytesOfTwoPaths) {
  hostenv::TempDir dir;
  // The lengths are given because the data holds a zero byte, at which a plain C string would end.
  // The file other.sfc differs after that zero, so a comparison as text would miss it, and
  // longer.sfc repeats all of a.sfc first, so comparing just the shorter length would miss that.
  hostenv::WriteFile(dir / "a.sfc", std::string("\x01\x02\x03\x00\x05", 5));
  hostenv::WriteFile(dir / "copy.sfc", std::string("\x01\x02\x03\x00\x05", 5));
  hostenv::WriteFile(dir / "other.sfc", std::string("\x01\x02\x03\x00\x06", 5));
  hostenv::WriteFile(dir / "longer.sfc", std::string("\x01\x02\x03\x00\x05\x00", 6));
  std::string a = dir / "a.sfc", missing = dir / "missing.sfc";
  // An empty path counts as the same ROM, whichever side it is on. A path that cannot be read
  // counts as different, unless both texts are equal.
  struct Case {
    std::string x, y;
    bool same;
  } cases[] = {
      {"", a, true},
      {a, "", true},
      {missing, missing, true},  // the same text is not read
      {a, dir / "copy.sfc", true},
      {a, dir / "other.sfc", false},
      {a, dir / "longer.sfc", false},
      {a, missing, false},
      {missing, a, false},
      {a, dir.path(), false},  // a folder is no ROM
  };
  for (const Case &c : cases) EXPECT_EQ(SameRomImage(c.x.c_str(), c.y.c_str()), c.same) << c.x << " | " << c.y;
}

// ---- Whole runs of the rebuilt program

std::string Lines(const std::string &text, const std::string &needle) {
  std::string found;
  for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
    found += text.substr(at, text.find('\n', at) - at) + "\n";
  return found;
}

TEST(RebuiltProgram, RunFramesEndsTheRunWithTheHarnessPicture) {
  REQUIRE_TESTDATA("roms/peterlemon-cpu/CPUADC.sfc");
  REQUIRE_X_SERVER();
  std::string rom = testdata::Path("roms/peterlemon-cpu/CPUADC.sfc");
  rebuilt::Program program;
  rebuilt::Result r = program.Run({"--no-launcher", rom},
                                  {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + program.path("audio.raw"),
                                   "QUILLFEN_RUN_FRAMES=300", "QUILLFEN_SCREENSHOT=" + program.path("shot.ppm"),
                                   "QUILLFEN_SCREENSHOT_FRAME=250"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after 300 frames\n"), std::string::npos) << r.err;
  // A loaded machine may drop frames to catch up, so the screenshot is taken
  // at the first present from frame 250 on; the ROM's screen is final by then.
  EXPECT_NE(r.err.find("screenshot: wrote " + program.path("shot.ppm") + " (256x224) at frame "),
            std::string::npos)
      << r.err;

  int w = 0, h = 0;
  std::vector<uint32_t> shot = rebuilt::ReadPpm(program.path("shot.ppm"), &w, &h);
  ASSERT_EQ(w, 256);
  ASSERT_EQ(h, 224);
  // FrameDifferences compares with the harness's current frame, so the same ROM has to be booted
  // and run here first. The frame numbers of the two pictures need not agree, because the screen
  // no longer changes by then.
  ASSERT_TRUE(harness::BootFile(rom));
  harness::RunFrames(300);
  const std::vector<uint32_t> &want = harness::Frame();
  EXPECT_EQ(harness::FrameDifferences(shot), 0) << "pixels that differ from the harness frame";
  // Two blank pictures would also be equal. More than 100 pixels unlike the first one rule that
  // out.
  uint32_t first = want[0];
  EXPECT_GT(std::count_if(want.begin(), want.end(), [first](uint32_t p) { return p != first; }), 100)
      << "the picture shows something";
}

TEST(RebuiltProgram, ATonePlaysIntoTheDiskAudioFile) {
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  rebuilt::Result r = program.Run({"--no-launcher", testdata::TestRom("tone")},
                                  {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + program.path("audio.raw"),
                                   "QUILLFEN_RUN_FRAMES=120"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("audio device opened: freq=32000 (want 32000) ch=2"), std::string::npos) << r.err;
  std::string raw = hostenv::ReadFile(program.path("audio.raw"));
  ASSERT_GT(raw.size(), 32000u) << "at least half a second of sound";
  std::vector<int16_t> samples(raw.size() / 2);
  // The file holds raw 16-bit samples in the machine's own byte order, so the bytes are copied
  // into place as they are.
  memcpy(samples.data(), raw.data(), samples.size() * 2);
  int peak = 0;
  // The peak over the whole file is taken because the start is silent until the prefill has
  // gathered.
  for (int16_t s : samples) peak = std::max(peak, std::abs((int)s));
  EXPECT_GT(peak, 4000) << "the file holds the tone\n" << Lines(r.err, "audio");
}

TEST(RebuiltProgram, AnUnavailableRendererFallsBackToAuto) {
  rebuilt::Program program;
  // The config asks for a renderer this build does not have. The run must still reach its 30
  // frames and end with status 0, so the fallback is reported as a message and not as a failure.
  program.WriteConfig("[Graphics]\nRenderer = vulkan\n");
  rebuilt::Result r = program.Run({"--no-launcher", testdata::TestRom("tone")},
                                  {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "QUILLFEN_RUN_FRAMES=30"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[video] Renderer 'vulkan' is not available in this build; using Auto\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after 30 frames"), std::string::npos) << r.err;
}

// A file the console refuses at start is the player's, not a crash: the
// message names the file and the loader's reason (given by the ROM choice's
// check, also for a file that is not there), and no crash report is written.
TEST(ProgramStart, ARefusedRomNamesTheFileAndTheReasonWithoutACrashReport) {
  const struct {
    // The messages start at the quote that closes the file name, since the folder in front of it
    // differs from run to run.
    const char *file;
    std::string message;
  } kCases[] = {
      {"notes.txt", "' was not used: it is 24 bytes; a ROM has at least 32768.\n"},
      {"missing.sfc", "' was not used: it cannot be opened for reading.\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.file);
    rebuilt::Program program;
    hostenv::WriteFile(program.path("notes.txt"), std::string(24, 'x'));
    rebuilt::Result r =
        program.Run({"--no-launcher", program.path(c.file)}, {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"});
    // Having exited with status 1 sets a refusal apart from a process ended by a signal, as a
    // crash would be.
    EXPECT_TRUE(r.exited);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    // Searching backwards from position 0 can match at the start of the name alone, so a result of
    // 0 means that the name begins with crash_report_.
    for (const auto &e : std::filesystem::directory_iterator(program.path("")))
      EXPECT_NE(e.path().filename().string().rfind("crash_report_", 0), 0u) << e.path() << "\n" << r.err;
  }
}

}  // namespace
