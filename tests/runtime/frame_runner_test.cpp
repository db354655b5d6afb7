// Game registration, the frame runner, resets, the watchdog and the console start-up.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "host/host_main.h"
#include "rt_fixture.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "runtime/interp_bridge.h"
#include "runtime/test_rom.h"
#include "snes/cart.h"
#include "snes/cpu.h"
#include "snes/joypad.h"
#include "snes/snes.h"

namespace {

using FrameTest = RuntimeTest;

// The hooks are plain functions without a context argument, so they report through these counters.
// Each test zeroes the ones it reads before it runs a frame.
int s_frames_run, s_post_frames, s_hw_resets;
uint32_t s_filter_or;
bool s_filter_result;

void CountFrame() { s_frames_run++; }
void CountPostFrame() { s_post_frames++; }
void CountHardwareReset() { s_hw_resets++; }
// Adds the bits of s_filter_or to the packed word of both pads and answers s_filter_result; false
// cancels the frame.
bool Filter(uint32_t *input) {
  *input |= s_filter_or;
  return s_filter_result;
}

TEST_F(FrameTest, TheInputFilterRewritesThePadsOrCancelsTheFrame) {
  s_info.run_one_frame = CountFrame;
  s_info.post_frame = CountPostFrame;
  s_info.input_filter = Filter;
  struct Case {
    const char *name;
    // One word carries both pads: pad 1 in bits 0-11 and pad 2 in bits 12-23, hence the shift by
    // 12 in the first case.
    uint32_t input, filter_or;
    bool pass;
    uint16_t pad0, pad1;
  };
  // In the last case the player holds Down and the filter adds Up. Both end up cleared, which
  // shows that opposite directions are removed after the filter has run, not before.
  const Case cases[] = {
      {"filter adds A on pad 2", kPadB, (uint32_t)kPadA << 12, true, kPadB, kPadA},
      {"filter cancels", kPadB, 0, false, 0, 0},
      {"filter adds Up to a held Down", kPadDown, kPadUp, true, 0, 0},
  };
  for (const Case &c : cases) {
    // With both pads at 0 beforehand, the cancelled case can tell that its kPadB never reached a
    // pad.
    RtlSetPadState(0, 0);
    RtlSetPadState(1, 0);
    s_frames_run = s_post_frames = 0;
    s_filter_or = c.filter_or;
    s_filter_result = c.pass;
    // The counter runs on from case to case, so the check is on its step and not on its value.
    uint32_t counter = snes_frame_counter;
    // The result is 0 for a cancelled frame too; callers cannot tell the two apart by it.
    EXPECT_EQ(RtlRunFrame(c.input), 0);
    EXPECT_EQ(snes_frame_counter, counter + (c.pass ? 1 : 0)) << c.name;
    EXPECT_EQ(s_frames_run, c.pass ? 1 : 0) << c.name;
    EXPECT_EQ(s_post_frames, c.pass ? 1 : 0) << c.name;
    EXPECT_EQ(RtlGetPadState(0), c.pad0) << c.name;
    EXPECT_EQ(RtlGetPadState(1), c.pad1) << c.name;
    EXPECT_EQ(g_snes->port_pad[0], c.pad0) << c.name;
    EXPECT_EQ(g_snes->port_pad[1], c.pad1) << c.name;
  }
}

TEST_F(FrameTest, OppositeDirectionsAreCleared) {
  const uint32_t kUpDown = kPadUp | kPadDown, kLeftRight = kPadLeft | kPadRight;
  struct Case {
    const char *name;
    uint32_t input;
    uint16_t pad0, pad1;
  };
  // The last row gives each pad 0xfff. Its four direction bits, 0x0f0, form two opposite pairs and
  // go, which leaves 0xf0f.
  const Case cases[] = {
      {"Up and Down on pad 1", kUpDown, 0, 0},
      {"Left and Right on both pads", kLeftRight | kLeftRight << 12, 0, 0},
      {"Up and Down on pad 2 only", kPadB | kUpDown << 12, kPadB, 0},
      {"Up with Left is kept", kPadUp | kPadLeft, kPadUp | kPadLeft, 0},
      {"every button", 0xffffff, 0x0f0f, 0x0f0f},
  };
  for (const Case &c : cases) {
    RtlRunFrame(c.input);
    EXPECT_EQ(RtlGetPadState(0), c.pad0) << c.name;
    EXPECT_EQ(RtlGetPadState(1), c.pad1) << c.name;
    EXPECT_EQ(g_snes->port_pad[0], c.pad0) << c.name;
    EXPECT_EQ(g_snes->port_pad[1], c.pad1) << c.name;
  }
  // The seat setters clear them the same way.
  RtlSetPadState(1, 0xffff);
  // Bits 12-15 of 0xffff are dropped along with the directions.
  EXPECT_EQ(RtlGetPadState(1), 0x0f0f);
  EXPECT_EQ(g_snes->port_pad[1], 0x0f0f);
  // If seat 9 existed it would read back 0x0f0f; the 0 shows that the write had no effect there,
  // while seat 5 below keeps its button.
  RtlSetPadState(9, 0x0fff);
  EXPECT_EQ(RtlGetPadState(9), 0);
  RtlSetPadState(5, kPadStart);
  EXPECT_EQ(RtlGetPadState(5), kPadStart);
}

// The switch is read once per process: every case runs in a fresh process.
TEST_F(FrameTest, SnesMultitapChoosesTheMultitapAndSaysSo) {
  // The threadsafe style starts the test binary anew for the child instead of only forking, so a
  // switch already read in this process is not inherited.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char *value;
    const char *expect;  // regular expression over stderr
  };
  // A port with a multitap seats four players and one without seats one: 4 + 4 = 8, 4 + 1 = 5, 1 +
  // 1 = 2. A value that is not understood leaves two seats.
  const Case cases[] = {
      {"8", "quillfen: multitap port1=1 port2=1 \\(8 seats\\)\nseats=8\n"},
      {"both", "quillfen: multitap port1=1 port2=1 \\(8 seats\\)\nseats=8\n"},
      {"port2", "quillfen: multitap port1=0 port2=1 \\(5 seats\\)\nseats=5\n"},
      {"1", "quillfen: multitap port1=1 port2=0 \\(5 seats\\)\nseats=5\n"},
      {"off", "quillfen: multitap port1=0 port2=0 \\(2 seats\\)\nseats=2\n"},
      {"bogus", "SNES_MULTITAP=bogus not understood \\(expected port1, port2, both, or off\\) .* ignoring\nseats=2\n"},
  };
  for (const Case &c : cases) {
    // The first frame reads the variable. The seat count is printed after a second frame without
    // it, so a second reading would show up as 2 seats. _exit skips the exit handlers, hence the
    // explicit flush.
    EXPECT_EXIT(
        {
          setenv("SNES_MULTITAP", c.value, 1);
          RtlRunFrame(0);
          unsetenv("SNES_MULTITAP");
          RtlRunFrame(0);  // not read again
          fprintf(stderr, "seats=%d\n", RtlPlayerCount());
          fflush(stderr);
          _exit(0);
        },
        testing::ExitedWithCode(0), c.expect)
        << c.value;
  }
}

TEST_F(FrameTest, EachFrameBringsTheAudioUnitToItsBoundary) {
  s_info.post_frame = CountPostFrame;
  s_post_frames = 0;
  // The reset puts the frame counter at 0, so the absolute values below hold whatever the fixture
  // ran before.
  RtlReset(1);
  for (int i = 0; i < 3; i++) RtlRunFrame(0);
  EXPECT_EQ(snes_frame_counter, 3u);
  EXPECT_EQ(rtl_apu_last_frame_target(), 3u * 17088);
  EXPECT_EQ(s_post_frames, 3);

  // A speculative frame runs, counts, but leaves the audio unit alone.
  RtlSetSpeculativeFrame(1);
  RtlRunFrame(0);
  RtlSetSpeculativeFrame(0);
  EXPECT_EQ(snes_frame_counter, 4u);
  // The target stays at 3 * 17088 = 51264 although the counter has moved on to 4.
  EXPECT_EQ(rtl_apu_last_frame_target(), 3u * 17088);
  RtlRunFrame(0);
  // The target follows the frame counter: this fifth frame also makes up for the speculative one
  // and moves it by two frames' worth, to 85440.
  EXPECT_EQ(rtl_apu_last_frame_target(), 5u * 17088);
}

uint64_t s_frame_clocks;
void SpendClocks() { g_cpu.master_clock += s_frame_clocks; }

// Extended timing stays on once enabled: it runs in a child.
TEST_F(FrameTest, ExtendedTimingGivesLongFramesMoreAudio) {
  ChildResult r = RunInChild([] {
    s_info.run_one_frame = SpendClocks;
    RtlEnableExtendedFrameTiming();
    // One frame period, two periods, and a frame shorter than a period.
    const uint64_t kClocks[] = {357368, 2 * 357368, 100000};
    for (uint64_t clocks : kClocks) {
      s_frame_clocks = clocks;
      // Taken before the frame, so the printed difference is the audio time this frame alone was
      // given.
      uint64_t start = g_apu_frame_clock[2];
      RtlRunFrame(0);
      printf("%llu %llu %.2f\n", (unsigned long long)clocks, (unsigned long long)(rtl_apu_last_frame_target() - start),
             RtlLastFramePeriods());
    }
  });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 0);
  // 714736 clocks are two periods and earn 2 * 17088 = 34176 audio cycles; 100000 clocks still
  // earn one whole period, never less.
  EXPECT_EQ(r.out, "357368 17088 1.00\n714736 34176 2.00\n100000 17088 1.00\n");
}

TEST_F(FrameTest, ResetKeepsSramOnlyWhenAsked) {
  s_info.hardware_reset = CountHardwareReset;
  ASSERT_EQ(g_sram_size, 8192u);
  struct Case {
    int flags;
    uint8_t sram_after;
  };
  // Flag 1 keeps the battery RAM and 0 clears it.
  for (Case c : {Case{1, 0x5a}, Case{0, 0x00}}) {
    memset(g_sram, 0x5a, g_sram_size);
    for (int i = 0; i < 3; i++) RtlRunFrame(0);
    // These values all differ from those expected after the reset, so a field the reset skipped
    // would be noticed.
    g_cpu.A = 0x1234;
    g_cpu.S = 0x0100;
    g_cpu.e = 0;
    g_cpu.master_clock = 123456789;
    g_ram[0x42] = 1;
    uint64_t generation = RtlStateGeneration();
    s_hw_resets = 0;
    RtlReset(c.flags);
    EXPECT_EQ(g_sram[0], c.sram_after) << "flags " << c.flags;
    EXPECT_EQ(g_sram[g_sram_size - 1], c.sram_after) << "flags " << c.flags;
    EXPECT_EQ(RtlStateGeneration(), generation + 1);
    EXPECT_EQ(snes_frame_counter, 0u);
    EXPECT_EQ(s_hw_resets, 1);
    EXPECT_EQ(g_ram[0x42], 0) << "work RAM is cleared";
    // The register record of compiled code restarts too, on the same clock.
    EXPECT_EQ(g_cpu.A, 0);
    EXPECT_EQ(g_cpu.S, 0x01ff);
    EXPECT_EQ(g_cpu.e, 1);
    EXPECT_EQ(g_cpu.P, 0x34);
    EXPECT_EQ(g_cpu.master_clock, 123456789u);
    EXPECT_EQ(g_snes->master_clock, 123456789u);
    EXPECT_EQ(g_snes_cpu->e, 0) << "the system CPU is in native mode";
    EXPECT_EQ(g_snes_cpu->sp, 0x01ff);
  }
}

// Runaway game code: holds the audio lock, sits inside compiled frames and an
// interpreter run, and never returns.
void RunAway() {
  // The lock, the two stack entries and the driving flag are left behind on purpose. The loop has
  // no exit, so control leaves from inside WatchdogCheck and no cleanup here could run.
  RtlApuLock();
  RecompStackPush("runaway_outer");
  RecompStackPush("runaway_inner");
  g_interp_apu_driving = 1;
  for (;;) WatchdogCheck();
}

TEST_F(FrameTest, TheWatchdogAbandonsARunawayFrameCleanly) {
  RtlRunFrame(0);  // the watchdog sleeps during frame 0
  s_info.run_one_frame = RunAway;
  s_info.post_frame = CountPostFrame;
  s_post_frames = 0;
  // The report prints the limit with one decimal, so 0.06 appears as 0.1s.
  watchdog_set_limit_seconds(0.06);
  uint32_t counter = snes_frame_counter;
  testing::internal::CaptureStderr();
  RtlRunFrame(0);
  std::string err = testing::internal::GetCapturedStderr();
  watchdog_set_limit_seconds(5.0);
  EXPECT_NE(err.find("=== WATCHDOG: Frame 1 exceeded 0.1s ==="), std::string::npos) << err;
  EXPECT_NE(err.find("  [0] runaway_inner\n  [1] runaway_outer\n"), std::string::npos) << err;
  EXPECT_NE(err.find("=== stack-balance auditor: disabled ===\n"), std::string::npos);
  EXPECT_EQ(g_watchdog_tripped, 1u);
  EXPECT_EQ(snes_frame_counter, counter + 1) << "the rest of the frame still runs";
  EXPECT_EQ(s_post_frames, 1);
  EXPECT_EQ(RtlApuLockDepth(), 0) << "the audio lock taken in the frame is released";
  EXPECT_EQ(g_recomp_stack_top, 0);
  EXPECT_EQ(g_interp_apu_driving, 0u) << "the interpreter bridge is put back to idle";
  EXPECT_EQ(g_watchdog_jmp_armed, 0);

  // A second, ordinary frame shows that no leftover of the abandoned one blocks the runner.
  s_info.run_one_frame = CountFrame;
  s_frames_run = 0;
  RtlRunFrame(0);
  EXPECT_EQ(s_frames_run, 1) << "the next frame runs as usual";
}

// A reset clears work RAM, so this mark survives only if initialize runs after it.
void InitializeGame() { g_ram[0x77] = 0x99; }

TEST_F(FrameTest, TheConsoleStartUpBuildsAndPublishesTheMachine) {
  s_info.initialize = InitializeGame;
  s_info.hardware_reset = CountHardwareReset;
  s_hw_resets = 0;
  // Starting a console carries the master clock on instead of restarting it.
  g_cpu.master_clock = 5000;
  ASSERT_TRUE(Start(test_rom::HiRom(3)));
  EXPECT_EQ(g_ram[0x77], 0x99) << "initialize runs last";
  EXPECT_EQ(s_hw_resets, 1) << "the machine is reset before initialize";
  EXPECT_EQ(g_snes->cart->type, 2);
  EXPECT_EQ(g_snes_cpu, g_snes->cpu);
  EXPECT_EQ(g_ppu, g_snes->ppu);
  EXPECT_EQ(g_dma, g_snes->dma);
  EXPECT_EQ(g_rom, g_snes->cart->rom);
  EXPECT_EQ(g_sram, g_snes->cart->ram);
  EXPECT_EQ(g_sram_size, 8192u);
  EXPECT_EQ(g_cpu.ram, g_ram);
  EXPECT_EQ(g_cpu.master_clock, 5000u);

  Snes *running = g_snes;
  testing::internal::CaptureStdout();
  EXPECT_EQ(rtl_console_start(nullptr, 0), nullptr);
  // Too short to be a cartridge; the refusal names the size on stdout.
  std::vector<uint8_t> tiny(100);
  EXPECT_EQ(rtl_console_start(tiny.data(), tiny.size()), nullptr);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("rom to small (100 bytes)"), std::string::npos);
  EXPECT_EQ(g_snes, running) << "a refused ROM leaves the running console alone";
}

TEST(SetupBuild, TheConsoleStartUpStopsWithTheSetupMessage) {
  std::vector<uint8_t> rom = test_rom::LoRom();
  // SnesInit ends the process with status 1, so it needs a child.
  ChildResult r = RunInChild([&] { SnesInit(rom.data(), rom.size()); });
  ASSERT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1);
  const std::string kLine =
      "Error: This is a setup build with no recompiled game code.\n"
      "Start it with --launcher and use \"Generate & rebuild\" with your own ROM; the rebuilt executable in "
      "build/ is the playable one.\n";
  // Without this check a shorter output would make the unsigned subtraction below wrap and substr
  // throw.
  ASSERT_GE(r.out.size(), kLine.size()) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - kLine.size()), kLine) << "the message is the last thing said";
}

TEST(GameRegistration, TitleAndReplacement) {
  // The registration is global; it is put back at the end for the tests that follow.
  const RtlGameInfo *kept = g_rtl_game_info;
  RtlRegisterGame(nullptr);
  EXPECT_STREQ(rtl_game_title(), "unknown");
  // Static, so the records outlive their registration. Both start zeroed, which leaves b without a
  // title.
  static RtlGameInfo a{}, b{};
  a.title = "first";
  RtlRegisterGame(&a);
  EXPECT_STREQ(rtl_game_title(), "first");
  RtlRegisterGame(&b);
  EXPECT_STREQ(rtl_game_title(), "unknown") << "a record without a title";
  RtlRegisterGame(kept);
}

}  // namespace
