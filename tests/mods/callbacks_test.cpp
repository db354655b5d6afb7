// Callbacks of the game's mods: registration, the frame tick and the
// audio-port filter on the running busy ROM, failures inside callbacks, and
// the synthetic SRAM request seen by a later cartridge load.
#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>
#include <string>
#include <vector>

#include "mods/mod_runtime_internal.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/recomp_hw.h"
#include "snes/apu.h"
#include "snes/snes.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

using namespace Quillfen::internal;

// Registered callbacks are plain functions without a context argument, so they can report only
// through file-scope variables. The order of the entries is what the tests compare.
std::vector<std::string> s_calls;
int s_frames_seen;
// Thrower stays registered while a test changes this, so the same list can fail on one frame and
// run through on the next.
bool s_throw;

void CountFrame() { s_frames_seen++; }
void First() { s_calls.push_back("first"); }
void Thrower() {
  s_calls.push_back("thrower");
  if (s_throw) throw std::runtime_error("the mod fell over");
}
void Last() { s_calls.push_back("last"); }
void Reset() {}
// A non-zero answer claims the write. Only $2140 is claimed, so a write to $2141 still goes
// through and can serve as the counter-check.
int ClaimPort0(uint16_t address, uint8_t) { return address == 0x2140; }
int ClaimAll(uint16_t, uint8_t) {
  s_calls.push_back("claim all");
  return 1;
}
// It would claim the write as well, so the returned 1 cannot tell which filter answered. Only the
// missing log entry proves that the walk ended before it.
int NeverAsked(uint16_t, uint8_t) {
  s_calls.push_back("never asked");
  return 1;
}
// It never returns a value, so the 0 that the test reads must come from the runtime's own handling
// of the exception.
int ThrowingFilter(uint16_t, uint8_t) { throw std::runtime_error("bad filter"); }

class ModCallbacks : public testing::Test {
 protected:
  void SetUp() override {
    // The lists belong to the runtime and not to the fixture. A callback left over from an earlier
    // test would add its own entries to the log.
    clear_activation_lists();
    s_calls.clear();
    s_frames_seen = 0;
    s_throw = false;
  }
  // Cleared again afterwards, so that these callbacks do not run in the frames of later tests in
  // the same process.
  void TearDown() override { clear_activation_lists(); }
};

TEST_F(ModCallbacks, RegistrationKeepsOrderAndEachFunctionOnce) {
  EXPECT_EQ(snes_mod_register_frame_callback(nullptr), 0);
  EXPECT_EQ(snes_mod_register_apu_write_callback(nullptr), 0);
  EXPECT_EQ(snes_mod_register_reset_callback(nullptr), 0);
  EXPECT_EQ(snes_mod_register_frame_callback(First), 1);
  EXPECT_EQ(snes_mod_register_frame_callback(Last), 1);
  // A repeated registration answers 1 like the first one but adds no entry: the tick below logs
  // "first", "last" and not "first", "last", "first".
  EXPECT_EQ(snes_mod_register_frame_callback(First), 1);
  snes_mod_runtime_frame_tick_c();
  EXPECT_EQ(s_calls, (std::vector<std::string>{"first", "last"}));

  // Reset functions outlive clear_activation_lists, so the list may already hold entries here,
  // even Reset itself when the test is repeated in one process. Hence the upper bound of one more
  // entry, with the exact count of Reset checked separately.
  size_t resets = reset_callbacks().size();
  EXPECT_EQ(snes_mod_register_reset_callback(Reset), 1);
  EXPECT_EQ(snes_mod_register_reset_callback(Reset), 1);
  EXPECT_LE(reset_callbacks().size(), resets + 1);
  EXPECT_EQ(std::count(reset_callbacks().begin(), reset_callbacks().end(), Reset), 1);

  // The first filter that claims a write ends the walk.
  s_calls.clear();
  EXPECT_EQ(snes_mod_register_apu_write_callback(ClaimAll), 1);
  EXPECT_EQ(snes_mod_register_apu_write_callback(NeverAsked), 1);
  EXPECT_EQ(snes_mod_runtime_filter_apu_write_c(0x2143, 1), 1);
  EXPECT_EQ(s_calls, std::vector<std::string>{"claim all"});

  // One call empties both lists. The tick then logs nothing, and the write to $2140 answers 0
  // although ClaimAll would have claimed it.
  clear_activation_lists();
  s_calls.clear();
  snes_mod_runtime_frame_tick_c();
  EXPECT_TRUE(s_calls.empty()) << "the frame list was emptied";
  EXPECT_EQ(snes_mod_runtime_filter_apu_write_c(0x2140, 1), 0);
}

TEST_F(ModCallbacks, AThrowingCallbackCostsOnlyTheRestOfThatFrame) {
  ASSERT_EQ(snes_mod_register_frame_callback(First), 1);
  ASSERT_EQ(snes_mod_register_frame_callback(Thrower), 1);
  ASSERT_EQ(snes_mod_register_frame_callback(Last), 1);
  s_throw = true;
  // Capturing has to begin before the tick, because the failure is printed during the call. The
  // exception itself must not leave the runtime's C function.
  testing::internal::CaptureStderr();
  snes_mod_runtime_frame_tick_c();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "mods: snes_mod_runtime_frame_tick_c failed: the mod fell over\n");
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "Mods are unavailable: the mod fell over");
  // Last was registered after Thrower, so its absence shows that the walk stopped at the
  // exception, while the work of First stands.
  EXPECT_EQ(s_calls, (std::vector<std::string>{"first", "thrower"}));

  s_throw = false;
  s_calls.clear();
  snes_mod_runtime_frame_tick_c();
  EXPECT_EQ(s_calls, (std::vector<std::string>{"first", "thrower", "last"})) << "the next frame runs them all";

  // A throwing filter answers 0: the write then goes to the audio unit.
  ASSERT_EQ(snes_mod_register_apu_write_callback(ThrowingFilter), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(snes_mod_runtime_filter_apu_write_c(0x2140, 1), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "mods: snes_mod_runtime_filter_apu_write_c failed: bad filter\n");
  EXPECT_STREQ(snes_mod_runtime_last_error_c(), "Mods are unavailable: bad filter");
}

TEST_F(ModCallbacks, HooksReachTheRunningConsole) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("busy")));
  harness::RunFrames(30);  // the sound program is running and port 0 follows the frame count
  Apu *apu = g_snes->apu;
  uint8_t port0 = apu->portsIn[0];
  // This proves that port 0 really moves without a filter. Otherwise the unchanged port further
  // down would say nothing about the claim.
  harness::RunFrames(2);
  ASSERT_NE(apu->portsIn[0], port0) << "the ROM writes port 0 every frame";

  ASSERT_EQ(snes_mod_register_frame_callback(CountFrame), 1);
  ASSERT_EQ(snes_mod_register_frame_callback(CountFrame), 1);
  ASSERT_EQ(snes_mod_register_apu_write_callback(ClaimPort0), 1);
  // The reference value is read again after the filter is in place, since the port kept changing
  // until then.
  port0 = apu->portsIn[0];
  harness::RunFrames(10);
  EXPECT_EQ(s_frames_seen, 10) << "once per frame, though registered twice";
  EXPECT_EQ(apu->portsIn[0], port0) << "the claimed writes never reach the audio unit";

  // ClaimPort0 answers 0 for this address, so the value has to arrive in portsIn[1], next to the
  // port that is being held.
  WriteReg(0x2141, 0xa5);
  harness::RunFrames(1);
  EXPECT_EQ(apu->portsIn[1], 0xa5) << "a write to $2141 is not claimed";
}

// The accepted samples are powers of two from 1024 to 131072. Of the refused ones, 512 and 262144
// lie outside that range and 3000 is no power of two.
TEST_F(ModCallbacks, SyntheticSramRequests) {
  struct Step {
    uint32_t size;
    int answer;
  };
  const Step fresh[] = {{1024, 1}, {2048, 1}, {131072, 1}};
  for (const Step &s : fresh) {
    clear_activation_lists();
    EXPECT_EQ(snes_mod_request_synthetic_sram_c(s.size), s.answer) << s.size;
    EXPECT_EQ(snes_mod_runtime_synthetic_sram_size_c(), s.size);
  }
  clear_activation_lists();
  EXPECT_EQ(snes_mod_runtime_synthetic_sram_size_c(), 0u);
  const Step refused[] = {{0, 0}, {512, 0}, {3000, 0}, {262144, 0}};
  for (const Step &s : refused) EXPECT_EQ(snes_mod_request_synthetic_sram_c(s.size), s.answer) << s.size;
  EXPECT_EQ(snes_mod_runtime_synthetic_sram_size_c(), 0u);
  // Asking again for the pending size is granted, another size is not, and the first request
  // stands: after 8192, 8192 and 16384 the size is still 8192.
  const Step sequence[] = {{8192, 1}, {8192, 1}, {16384, 0}};
  for (const Step &s : sequence) EXPECT_EQ(snes_mod_request_synthetic_sram_c(s.size), s.answer) << s.size;
  EXPECT_EQ(snes_mod_runtime_synthetic_sram_size_c(), 8192u);

  // The busy ROM's header declares no SRAM: a cartridge loaded now gets the request.
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("busy")));
  EXPECT_EQ(g_sram_size, 8192u);
  // With the request dropped, the same ROM loads with no SRAM. This shows that the 8192 bytes came
  // from the request and that a load does not carry them over to the next one.
  clear_activation_lists();
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("busy")));
  EXPECT_EQ(g_sram_size, 0u);
}

}  // namespace
