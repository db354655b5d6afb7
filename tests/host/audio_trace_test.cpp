// The audio trace on the harness (the BRR test ROM keeps the sound CPU, the
// S-DSP and the ports busy) and through its hooks: samples per frame, drop
// runs, port reads, the WAV dump.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/audio_trace.h"
#include "host_test_env.h"
#include "support/rebuilt_program.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

// The counters may already hold what earlier tests in this process did, so the tests take one
// snapshot before a step and one after it and compare the difference.
AudioTraceStats Stats() {
  AudioTraceStats st;
  audio_trace_get_stats(&st);
  return st;
}

// The events recorded since total (the event count of an earlier Stats()).
std::vector<AudioTraceEvent> EventsSince(uint64_t total) {
  // Sized for the largest number of events asked for, then cut to the number actually copied.
  std::vector<AudioTraceEvent> events(kAudioTraceEvents);
  uint64_t oldest = 0;
  events.resize(audio_trace_copy_events(total, kAudioTraceEvents, events.data(), &oldest));
  return events;
}

// 534 is the S-DSP's output for one frame: 32040 samples a second, the rate the WAV test expects,
// divided by 60 frames.
TEST(AudioTrace, TheBrrRomProduces534SamplesAFrame) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("brr_voices")));
  harness::RunFrames(10);
  for (int i = 0; i < 5; i++) {
    AudioTraceStats before = Stats();
    harness::RunFrames(1);
    AudioTraceStats after = Stats();
    EXPECT_EQ(after.produced - before.produced, 534u) << "frame " << i;
    EXPECT_EQ(after.produced_cpu - before.produced_cpu, 534u) << "all made by the CPU-side catch-ups";
    EXPECT_GT(after.reg_writes, 0u);
  }
  uint64_t produced = 0, consumed = 0;
  // The clocks are a second way to the same count, so they must agree with the statistics.
  audio_trace_sample_clocks(&produced, &consumed);
  EXPECT_EQ(produced, Stats().produced);
  EXPECT_EQ(audio_trace_consume_quantum(), 534u) << "nothing larger was consumed";
}

TEST(AudioTrace, DroppedSamplesInARowMakeOneRun) {
  // The lock is held from the first snapshot to the last hook, so that other code taking it cannot
  // slip samples or events in between.
  RtlApuLock();
  AudioTraceStats st = Stats();
  for (int i = 0; i < 3; i++) audio_trace_on_sample(1000, -1000, true, 8192);
  // A kept sample ends the run of three, giving event {2, 3}. The next dropped sample starts a run
  // that the register write ends: {2, 1}, then {1, 0} for the write itself. The last run has
  // nothing after it and is still reported.
  audio_trace_on_sample(5, 5, false, 8191);
  audio_trace_on_sample(1, 1, true, 8192);
  // 0x4c is the S-DSP's key-on register, and bit 0 stands for voice 0.
  audio_trace_on_reg_write(0x4c, 0x01);
  audio_trace_on_sample(1, 1, true, 8192);
  RtlApuUnlock();
  std::vector<AudioTraceEvent> events = EventsSince(st.events);
  ASSERT_EQ(events.size(), 4u);
  struct {
    uint8_t kind;
    uint32_t value;
  } want[] = {{2, 3}, {2, 1}, {1, 0}, {2, 1}};
  for (size_t i = 0; i < events.size(); i++) {
    EXPECT_EQ(events[i].kind, want[i].kind) << i;
    EXPECT_EQ(events[i].value, want[i].value) << i;
  }
  AudioTraceStats after = Stats();
  EXPECT_EQ(after.drop_runs - st.drop_runs, 3u);
  EXPECT_EQ(after.dropped - st.dropped, 5u);
  // Five samples were dropped, 3 + 1 + 1, but those of value 1 are too quiet to count as audible,
  // which leaves the three at 1000 and -1000.
  EXPECT_EQ(after.dropped_audible - st.dropped_audible, 3u);
  EXPECT_EQ(after.key_ons - st.key_ons, 1u);
  EXPECT_EQ(after.occupancy, 8192u);
}

TEST(AudioTrace, CountersOfTheHooksWithoutEvents) {
  struct Case {
    const char *what;
    std::function<void()> hook;
    // A pointer to member lets one loop read a different counter for each hook.
    uint64_t AudioTraceStats::*field;
    uint64_t delta;
  } cases[] = {
      {"guest sync, frame boundary", [] { audio_trace_on_guest_sync(1, 70); }, &AudioTraceStats::guest_sync_flagged, 70},
      {"guest sync, port access", [] { audio_trace_on_guest_sync(0, 9); }, &AudioTraceStats::guest_sync_unflagged, 9},
      {"pace amount", [] { audio_trace_on_pace(0, 2048); }, &AudioTraceStats::pace_sum, 2048},
      {"pace calls", [] { audio_trace_on_pace(1, 0); }, &AudioTraceStats::pace_calls, 1},
      {"fast-forward discard", [] { audio_trace_on_fast_forward_discard(300, 10); }, &AudioTraceStats::ff_discarded,
       300},
      {"underflow silence", [] { audio_trace_on_output_underflow(3, 531); }, &AudioTraceStats::underflow_silence, 531},
      {"priming", [] { audio_trace_on_output_priming(0); }, &AudioTraceStats::priming, 1},
  };
  for (const Case &c : cases) {
    RtlApuLock();
    uint64_t before = Stats().*c.field;
    c.hook();
    RtlApuUnlock();
    EXPECT_EQ(Stats().*c.field - before, c.delta) << c.what;
  }
  // This depends on the order of the cases: the last pace call in the table passed 1 as its flag,
  // after an earlier one had passed 0.
  EXPECT_EQ(Stats().pace_last_flag, 1u);
}

TEST(AudioTrace, PortReadsAreRecordedWhenNewOrFresh) {
  // The steps are one sequence, not separate cases: whether a read is recorded depends on the
  // value last seen and on whether the port was written since.
  struct Step {
    const char *what;
    void (*hook)(int, uint8_t);
    uint8_t value;
    int recorded;  // -1: either (depends on what ran before)
  } steps[] = {
      {"the CPU writes the port", audio_trace_on_cpu_port_apply, 0x5a, 1},
      {"sound-CPU read", audio_trace_on_spc_port_read, 0x5a, 1},
      {"the same value again", audio_trace_on_spc_port_read, 0x5a, 0},
      {"the CPU writes the port again", audio_trace_on_cpu_port_apply, 0x5a, 1},
      {"the same value, now fresh", audio_trace_on_spc_port_read, 0x5a, 1},
      {"and again", audio_trace_on_spc_port_read, 0x5a, 0},
      {"sound-CPU write", audio_trace_on_spc_port_write, 0x11, -1},
      {"another sound-CPU write", audio_trace_on_spc_port_write, 0x22, 1},
      {"the same write", audio_trace_on_spc_port_write, 0x22, 0},
      {"CPU read after it", audio_trace_on_cpu_port_read, 0x22, 1},
      {"CPU read again", audio_trace_on_cpu_port_read, 0x22, 0},
  };
  RtlApuLock();
  for (const Step &s : steps) {
    AudioTraceStats st = Stats();
    uint64_t ports = 0, oldest = 0;
    // With no room and no buffer nothing is copied; the call just reports the number of port
    // events so far.
    audio_trace_copy_port_events(0, 0, nullptr, &oldest, &ports);
    s.hook(2, s.value);
    uint64_t ports_after = 0;
    audio_trace_copy_port_events(0, 0, nullptr, &oldest, &ports_after);
    // The hook has run all the same. It leaves 0x11 as the last value written, so the 0x22 of the
    // next step is certain to be new.
    if (s.recorded < 0) continue;
    EXPECT_EQ(ports_after - ports, (uint64_t)s.recorded) << s.what;
    EXPECT_EQ(Stats().events - st.events, (uint64_t)s.recorded) << s.what;
  }
  // A CPU write overwritten before the sound CPU read it.
  AudioTraceStats st = Stats();
  // Two writes to port 3 with no read between them lose one value, so the count rises by one.
  audio_trace_on_cpu_port_apply(3, 1);
  audio_trace_on_cpu_port_apply(3, 2);
  RtlApuUnlock();
  EXPECT_EQ(Stats().port_overwrites[3] - st.port_overwrites[3], 1u);
}

TEST(AudioTrace, DumpingZeroSamplesWritesTheRingAsAWav) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("brr_voices")));
  harness::RunFrames(130);  // more than the ring holds
  hostenv::TempDir dir;
  std::string path = dir / "ring.wav";
  uint64_t first = 0, count = 0;
  // A start of -1 with a count of 0 asks for the whole ring, and the range it really wrote comes
  // back in first and count.
  ASSERT_EQ(audio_trace_dump_wav(path.c_str(), -1, 0, &first, &count), 0);
  EXPECT_EQ(count, (uint64_t)kAudioTraceSamples);
  EXPECT_EQ(first + count, Stats().produced);
  // 44 bytes of WAV header, then 4 bytes a sample: two channels of 16 bits.
  EXPECT_EQ(hostenv::ReadFile(path).size(), 44u + 4 * count);
  if (!rebuilt::OnPath("python3")) GTEST_SKIP() << "python3 is missing";
  // Python's wave module reads the header on its own terms, so a mistake shared by the writer and
  // this test would still show.
  std::string check = "import sys, wave\nw = wave.open(sys.argv[1])\n"
                      "sys.exit(0 if (w.getnchannels(), w.getframerate(), w.getsampwidth(), w.getnframes()) == "
                      "(2, 32040, 2, " + std::to_string(count) + ") else 1)\n";
  EXPECT_EQ(rebuilt::RunTool({"python3", "-c", check, path}), 0);

  struct Case {
    const char *name;
    std::string path;
    int64_t first;
    uint64_t count;
    int result;
    uint64_t written;
  } cases[] = {
      {"a range", dir / "part.wav", (int64_t)first + 10, 100, 0, 100},
      {"an empty path", "", 0, 0, -1, 0},
      {"a folder that does not exist", dir / "no/such.wav", 0, 0, -1, 0},
  };
  for (const Case &c : cases) {
    // 99 is a value no case expects, so a failed dump has to set the count to 0 itself.
    uint64_t f = 99, n = 99;
    testing::internal::CaptureStderr();
    EXPECT_EQ(audio_trace_dump_wav(c.path.c_str(), c.first, c.count, &f, &n), c.result) << c.name;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(n, c.written) << c.name;
    if (c.result == 0) {
      EXPECT_EQ(f, (uint64_t)c.first) << c.name;
    }
    // The message is checked for the path that cannot be opened; for the empty path the result and
    // the count are enough.
    if (!c.path.empty() && c.result < 0) {
      EXPECT_EQ(err, "audio_trace_dump_wav: cannot open " + c.path + "\n");
    }
  }
}

}  // namespace
