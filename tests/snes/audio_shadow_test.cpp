// Shadow mixer: the switch, the hand-off in the sample step and the verifier's
// engage / degrade / recover rules.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "host/env_switch.h"
#include "runtime/common_rtl.h"
#include "runtime/state_stream.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/dsp_shadow.h"
#include "snes/spc.h"

namespace {

constexpr char kSwitch[] = "QUILLFEN_AUDIO_SHADOW";

// Sets or clears the switch for the lifetime of the object.
struct SwitchScope {
  std::optional<std::string> saved;
  explicit SwitchScope(const char *value) {
    if (const char *old = getenv(kSwitch)) saved = old;
    if (value) setenv(kSwitch, value, 1);
    else unsetenv(kSwitch);
    env_switch_reset();
  }
  ~SwitchScope() {
    if (saved) setenv(kSwitch, saved->c_str(), 1);
    else unsetenv(kSwitch);
    env_switch_reset();
  }
};

// A unit with the sound CPU halted and one looping BRR voice keyed on
// directly through the S-DSP registers.
struct Voice {
  Apu *apu;
  explicit Voice(const char *switch_value) {
    SwitchScope scope(switch_value);
    apu = apu_init();
    apu_reset(apu);
    apu->spc->stopped = 1;
    uint8_t *ram = apu->ram;
    rtl_put_le16(ram + 0x1000, 0x2000);  // DIR $10, source 0: start = loop = $2000
    rtl_put_le16(ram + 0x1002, 0x2000);
    const uint8_t brr[9] = {0xB3, 0x13, 0x57, 0x9B, 0xDF, 0xEC, 0xA8, 0x64, 0x20};
    memcpy(ram + 0x2000, brr, sizeof(brr));
    const uint8_t regs[][2] = {{0x6C, 0x20}, {0x5D, 0x10}, {0x0C, 0x7F}, {0x1C, 0x7F}, {0x00, 0x7F},
                               {0x01, 0x50}, {0x03, 0x04}, {0x05, 0x8F}, {0x06, 0xE0}, {0x4C, 0x01}};
    for (auto &r : regs) dsp_write(apu->dsp, r[0], r[1]);
  }
  ~Voice() { apu_free(apu); }
  std::vector<int16_t> Samples(int n) {
    std::vector<int16_t> out(2 * (size_t)n);
    int got = 0;
    while (got < n) {
      apu_cycle(apu);
      got += dsp_getSamples(apu->dsp, out.data() + 2 * got, n - got);
    }
    return out;
  }
};

TEST(AudioShadow, SwitchOffOrZeroKeepsTheHardwareMix) {
  Voice unset(nullptr), zero("0");
  EXPECT_EQ(unset.apu->dsp->shadow, nullptr);
  EXPECT_EQ(zero.apu->dsp->shadow, nullptr);
  std::vector<int16_t> a = unset.Samples(20000), b = zero.Samples(20000);
  EXPECT_EQ(a, b);
  bool loud = false;
  for (int16_t s : a) loud = loud || std::abs(s) > 1000;
  EXPECT_TRUE(loud);
}

TEST(AudioShadow, SwitchOnArmsAndCannotEngageBeforeAFullWindow) {
  testing::internal::CaptureStderr();
  Voice on("1");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err,
            "[audio] SNES S-DSP shadow mixer ARMED (verified-enhancement; reverts to hardware mix on "
            "divergence)\n");
  ASSERT_NE(on.apu->dsp->shadow, nullptr);
  EXPECT_EQ(on.apu->dsp->shadow->armed, 1u);

  Voice off(nullptr);
  const int n = kShadowBlockSamples * kShadowWindowBlocks - 1;
  EXPECT_EQ(on.Samples(n), off.Samples(n)) << "output changed inside the first window";
  EXPECT_EQ(on.apu->dsp->shadow->engaged, 0);

  // The empty value switches it on too.
  testing::internal::CaptureStderr();
  Voice empty("");
  testing::internal::GetCapturedStderr();
  EXPECT_NE(empty.apu->dsp->shadow, nullptr);
}

TEST(AudioShadow, EngagedShadowReplacesTheDryMixAtHalfScale) {
  std::vector<uint8_t> aram(0x10000);
  Dsp *dsp = dsp_init(aram.data());
  dsp_reset(dsp);
  DspVoice &v = dsp->voices[0];
  for (int16_t &s : v.samples) s = 8000;
  v.level = 2048;
  v.volL = 64;
  v.volR = -32;
  dsp->mainVolL = 64;
  dsp->mainVolR = 64;
  DspShadow verifier;
  shadow_verifier_init(&verifier);
  int l = 0, r = 0;
  dsp_shadow_process(&verifier, dsp, 1234, -1234, &l, &r);  // not armed: pass-through
  EXPECT_EQ(l, 1234);
  EXPECT_EQ(r, -1234);
  verifier.armed = 1;
  verifier.engaged = 1;
  dsp_shadow_process(&verifier, dsp, 1234, -1234, &l, &r);
  EXPECT_EQ(l, 2000);   // 8000 / 2 * 64/64 * 64/128
  EXPECT_EQ(r, -1000);  // truncated toward zero
  dsp_free(dsp);
}

// ---------------------------------------------------------------------------
// Verifier
// ---------------------------------------------------------------------------

enum Window {
  kSilent,  // hardware level below 0.002
  kGood,    // shadow follows the hardware envelope at the same level
  kAnti,    // shadow moves against the hardware envelope
  kHalf,    // shadow follows at half the level
};

// Feeds one window of 65,536 samples; the hardware envelope rises and falls
// once per window, too slowly for a 56-block lag to line up an inverted copy.
void Feed(DspShadow *v, Window w) {
  const int n = kShadowBlockSamples * kShadowWindowBlocks;
  for (int i = 0; i < n; i++) {
    float m = 0.5f * (float)std::sin(2 * M_PI * i / n);
    float canon = w == kSilent ? 0.001f : 0.2f * (1 + m);
    float shadow = w == kAnti ? 0.2f * (1 - m) : w == kHalf ? 0.1f * (1 + m) : canon;
    shadow_verifier_judge(v, canon, -canon, shadow, -shadow);
  }
}

TEST(ShadowVerifier, EngagesDegradesAndRecovers) {
  struct Step {
    Window window;
    int engaged, strikes, required, good_run;
    bool message;
  };
  const Step steps[] = {
      {kSilent, 0, 0, 1, 0, false},  // silence changes nothing
      {kGood, 1, 0, 1, 1, false},    // one good window engages at first
      {kAnti, 1, 1, 1, 1, false},
      {kGood, 1, 0, 1, 1, false},    // a good window takes a strike back
      {kAnti, 1, 1, 1, 1, false},
      {kAnti, 1, 2, 1, 1, false},
      {kSilent, 1, 2, 1, 1, false},
      {kAnti, 0, 0, 2, 0, true},     // third strike degrades
      {kGood, 0, 0, 2, 1, false},
      {kAnti, 0, 0, 2, 0, false},    // a bad window restarts the run
      {kGood, 0, 0, 2, 1, false},
      {kGood, 1, 0, 2, 2, false},    // two in a row engage again
  };
  DspShadow v;
  shadow_verifier_init(&v);
  v.armed = 1;
  int k = 0;
  for (const Step &s : steps) {
    Feed(&v, s.window);
    EXPECT_EQ(v.engaged, s.engaged) << "window " << k;
    EXPECT_EQ(v.strikes, (uint32_t)s.strikes) << "window " << k;
    EXPECT_EQ(v.requiredGood, (uint32_t)s.required) << "window " << k;
    EXPECT_EQ(v.goodRun, (uint32_t)s.good_run) << "window " << k;
    EXPECT_EQ(v.message[0] != 0, s.message) << "window " << k << ": " << v.message;
    if (s.message) {
      EXPECT_NE(strstr(v.message, "driver variant or unsupported feature"), nullptr);
    }
    v.message[0] = 0;
    EXPECT_EQ(v.historyCount, 0u) << "windows do not overlap";
    k++;
  }
  EXPECT_EQ(v.calibrated, 0);
}

TEST(ShadowVerifier, RequiredGoodWindowsDoubleUpToSixteen) {
  DspShadow v;
  shadow_verifier_init(&v);
  v.armed = 1;
  const uint32_t expect[] = {2, 4, 8, 16, 16};
  for (uint32_t want : expect) {
    v.engaged = 1;
    for (int i = 0; i < 3; i++) Feed(&v, kAnti);
    EXPECT_EQ(v.engaged, 0);
    EXPECT_EQ(v.requiredGood, want);
  }
}

TEST(ShadowVerifier, ThreeSimilarRatiosCalibrateWithoutJudging) {
  DspShadow v;
  shadow_verifier_init(&v);
  v.armed = 1;
  for (int i = 0; i < 3; i++) Feed(&v, kHalf);
  EXPECT_EQ(v.calibrated, 1);
  EXPECT_NEAR(v.gainScale, 2.0f, 0.02f);
  EXPECT_EQ(v.ratioCount, 3u);
  EXPECT_EQ(v.engaged, 0);
  EXPECT_EQ(v.goodRun, 0u);
}

TEST(ShadowVerifier, FlatHardwareEnvelopeCountsAsCorrelated) {
  DspShadow v;
  shadow_verifier_init(&v);
  v.armed = 1;
  v.envCanon[0] = v.envCanon[1] = 0.3f;  // already settled
  const int n = kShadowBlockSamples * kShadowWindowBlocks;
  for (int i = 0; i < n; i++) {
    float shadow = (i / 4096) % 2 ? 0.36f : 0.24f;  // wobbles, same mean level
    shadow_verifier_judge(&v, 0.3f, 0.3f, shadow, shadow);
  }
  EXPECT_EQ(v.engaged, 1);
}

}  // namespace
