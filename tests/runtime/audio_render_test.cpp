// Audio rendering for the host device: rate control, priming, underflow and
// fade-in, fast-forward recovery and producer rewind.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/audio_render.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/snes.h"

namespace {

// A system record published as g_snes for the test, its ring filled by hand.
class RenderTest : public testing::Test {
 protected:
  std::vector<uint8_t> wram = std::vector<uint8_t>(0x20000);
  Snes *saved = g_snes;
  Snes *snes = nullptr;
  Dsp *dsp = nullptr;
  uint32_t next_value = 0;

  void SetUp() override {
    snes = snes_init(wram.data());
    snes_reset(snes, 1);
    g_snes = snes;
    dsp = snes->apu->dsp;
    RtlSetAudioOutputRate(32040);
    RtlSetAudioSourceRate(32040);
    RtlAudioRenderReset(1);
  }
  void TearDown() override {
    g_snes = saved;
    snes_free(snes);
    RtlSetAudioOutputRate(32040);
    RtlSetAudioSourceRate(32040);
    RtlAudioRenderReset(1);
  }
  // Appends n frames of a ramp (left = value, right = -value).
  void Fill(uint32_t n) {
    for (uint32_t i = 0; i < n; i++) {
      int16_t *slot = dsp->ring[dsp->ringWrite % kDspRingFrames];
      int16_t v = (int16_t)(1000 + next_value++ % 20000);
      slot[0] = v;
      slot[1] = (int16_t)-v;
      dsp->ringWrite++;
    }
  }
  void FillConstant(uint32_t n, int16_t v) {
    for (uint32_t i = 0; i < n; i++) {
      int16_t *slot = dsp->ring[dsp->ringWrite % kDspRingFrames];
      slot[0] = slot[1] = v;
      dsp->ringWrite++;
    }
  }
  std::vector<int16_t> Render(int frames) {
    std::vector<int16_t> out(2 * (size_t)frames, 0x5555);
    RtlRenderAudio(out.data(), frames, 2);
    return out;
  }
  // Output blocks until the fade-out of the held frame is over.
  void DrainFadeOut() { Render(kAudioRenderFadeFrames); }
};

TEST_F(RenderTest, RingAtTargetAndDeviceAtRingRateStepsExactlyOneFrame) {
  DrainFadeOut();
  Fill(kAudioRenderTargetFrames);
  int16_t first_l, first_r;
  dsp_peek(dsp, 0, &first_l, &first_r);
  std::vector<int16_t> out = Render(512);
  EXPECT_EQ(dsp_available(dsp), (uint32_t)kAudioRenderTargetFrames - 512);
  // Step 1.0 reads ring frames in place; the fade-in scales the first 64.
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[2 * 100], (int16_t)(1000 + 100));
  EXPECT_EQ(out[2 * 100 + 1], (int16_t)-(1000 + 100));
  EXPECT_EQ(out[2 * 32], (int16_t)((1000 + 32) * 32 / 64));
  EXPECT_EQ(out[2 * 511], (int16_t)(1000 + 511));
}

TEST_F(RenderTest, OccupancyMovesTheRatioWithinItsLimits) {
  struct Case {
    const char *what;
    uint32_t occupancy;  // kept in the ring before every block
    double ratio;        // ring frames consumed per output frame
  };
  const Case cases[] = {
      {"at the target", kAudioRenderTargetFrames, 1.0},
      {"200 % saturates high", 2 * kAudioRenderTargetFrames, 1.005},
      {"110 % is 1.005 too", kAudioRenderTargetFrames * 11 / 10, 1.005},
      {"105 %", kAudioRenderTargetFrames * 105 / 100, 1.0025},
      {"5 % saturates low", kAudioRenderTargetFrames / 20, 0.995},
  };
  for (const Case &c : cases) {
    RtlAudioRenderReset(1);
    dsp->ringRead = dsp->ringWrite;
    DrainFadeOut();
    Fill(kAudioRenderTargetFrames);  // prime at the target
    Render(1);
    uint64_t consumed = 0, produced = 0;
    for (int block = 0; block < 400; block++) {
      uint32_t have = dsp_available(dsp);
      if (have < c.occupancy) Fill(c.occupancy - have);
      else dsp->ringRead += have - c.occupancy;
      uint32_t before = dsp->ringRead;
      Render(100);
      if (block >= 300) {  // the smoothed occupancy has settled
        consumed += dsp->ringRead - before;
        produced += 100;
      }
    }
    EXPECT_NEAR((double)consumed / produced, c.ratio, 0.0002) << c.what;
  }
}

TEST_F(RenderTest, OutputRateSetsTheStepAndOutOfRangeRatesAreIgnored) {
  const struct {
    double rate, result;
  } cases[] = {{7999, 32040}, {192001, 32040}, {192000, 192000}, {8000, 8000}, {48000, 48000}};
  for (auto &c : cases) {
    RtlSetAudioOutputRate(32040);
    RtlSetAudioOutputRate(c.rate);
    EXPECT_EQ(RtlAudioOutputRate(), c.result) << "asked " << c.rate;
  }
  RtlSetAudioOutputRate(16020);  // two ring frames per output frame
  DrainFadeOut();
  Fill(kAudioRenderTargetFrames);
  Render(100);
  EXPECT_EQ(dsp_available(dsp), (uint32_t)kAudioRenderTargetFrames - 200);
}

// The step is the ring's fill rate over the frames the device plays per real
// second: with the backlog held at the target, that many ring frames go per
// output frame. The device's own rate, which other sound is mixed at, stays.
TEST_F(RenderTest, TheStepIsTheSourceRateOverThePlayedRate) {
  const struct {
    double source, played;
  } cases[] = {{32092.8, 32000}, {32092.8, 31680}, {32092.8, 32320}, {32040, 48000}, {7999, 32040}};
  for (auto &c : cases) {
    RtlSetAudioSourceRate(32040);
    RtlSetAudioSourceRate(c.source);
    RtlSetAudioOutputRate(32000);
    RtlSetAudioPlayedRate(c.played);
    double source = c.source >= 8000 ? c.source : 32040;
    EXPECT_EQ(RtlAudioSourceRate(), source) << "asked " << c.source;
    EXPECT_EQ(RtlAudioPlayedRate(), c.played);
    EXPECT_EQ(RtlAudioOutputRate(), 32000);
    RtlAudioRenderReset(1);
    dsp->ringRead = dsp->ringWrite;
    DrainFadeOut();
    Fill(kAudioRenderTargetFrames);
    Render(1);
    uint64_t consumed = 0, produced = 0;
    for (int block = 0; block < 400; block++) {
      uint32_t have = dsp_available(dsp);
      if (have < kAudioRenderTargetFrames) Fill(kAudioRenderTargetFrames - have);
      else dsp->ringRead += have - kAudioRenderTargetFrames;
      uint32_t before = dsp->ringRead;
      Render(100);
      if (block >= 300) {
        consumed += dsp->ringRead - before;
        produced += 100;
      }
    }
    EXPECT_NEAR((double)consumed / produced, source / c.played, 0.0002) << c.source << " / " << c.played;
  }
}

TEST_F(RenderTest, UnderflowFadesOutThenSilenceUntilPrimedThenFadesIn) {
  DrainFadeOut();
  FillConstant(kAudioRenderTargetFrames, 6400);
  Render(kAudioRenderTargetFrames - 100);  // fade-in, then full level
  std::vector<int16_t> out = Render(200);  // about 100 left: underflow
  int first_filler = 0;
  while (first_filler < 200 && out[2 * first_filler] == 6400) first_filler++;
  EXPECT_GE(first_filler, 95);
  EXPECT_LE(first_filler, 100);
  EXPECT_EQ(out[2 * first_filler], 6400 * 63 / 64) << "fade-out starts one step down";
  EXPECT_EQ(out[2 * (first_filler + 30)], 6400 * 33 / 64);
  EXPECT_EQ(out[2 * (first_filler + 63)], 0);
  EXPECT_EQ(out[2 * 199], 0);

  uint32_t left = dsp_available(dsp);
  FillConstant(kAudioRenderTargetFrames - 1 - left, 3200);  // one short of the target
  out = Render(50);
  for (int i = 0; i < 50; i++) EXPECT_EQ(out[2 * i], 0) << i;
  EXPECT_EQ(dsp_available(dsp), (uint32_t)kAudioRenderTargetFrames - 1);

  FillConstant(1, 3200);
  out = Render(100);
  EXPECT_EQ(out[0], 0);
  EXPECT_EQ(out[2 * 16], 3200 * 16 / 64);
  EXPECT_EQ(out[2 * 63], 3200 * 63 / 64);
  EXPECT_EQ(out[2 * 64], 3200);
}

TEST_F(RenderTest, FastForwardEndTrimsTheRingAndCrossFadesFromTheLastFrame) {
  DrainFadeOut();
  FillConstant(3000, 1000);
  Render(200);
  std::vector<int16_t> out = Render(200);
  ASSERT_EQ(g_audio_last_output_l, 1000);

  RtlAudioSetFastForward(1);
  EXPECT_EQ(g_audio_fast_forward, 1);
  FillConstant(kDspRingFrames - dsp_available(dsp), -2000);  // a full ring
  RtlAudioSetFastForward(0);
  EXPECT_EQ(dsp_available(dsp), (uint32_t)kAudioRenderTargetFrames);
  EXPECT_EQ(g_audio_recovery_remaining, (uint32_t)kAudioRenderCrossFadeFrames);
  EXPECT_EQ(g_audio_recovery_frames, (uint32_t)kAudioRenderTrimSteps);

  out = Render(200);
  EXPECT_EQ(out[0], (-2000 * 1 + 1000 * 127) / 128);
  EXPECT_EQ(out[2 * 64], (-2000 * 65 + 1000 * 63) / 128);
  EXPECT_EQ(out[2 * 127], -2000);
  EXPECT_EQ(g_audio_recovery_remaining, 0u);

  // Later calls with it off trim once more each, counting down when nothing drops.
  RtlAudioSetFastForward(0);
  EXPECT_EQ(g_audio_recovery_frames, (uint32_t)kAudioRenderTrimSteps - 1);
  FillConstant(500, -2000);
  RtlAudioSetFastForward(0);
  EXPECT_EQ(dsp_available(dsp), (uint32_t)kAudioRenderTargetFrames);
  EXPECT_EQ(g_audio_recovery_frames, (uint32_t)kAudioRenderTrimSteps);
}

// Dropping excess keeps the newest frames and cross-fades into them from the
// last output; with nothing to drop the output goes on untouched.
TEST_F(RenderTest, TrimKeepsTheNewestFramesAndCrossFadesOnlyWhenItDrops) {
  const struct {
    uint32_t queued, keep, want_dropped;
  } cases[] = {{3000, 2136, 864}, {2136, 2136, 0}, {100, 2136, 0}, {kDspRingFrames, 0, kDspRingFrames}};
  for (const auto &c : cases) {
    RtlAudioRenderReset(1);
    dsp->ringRead = dsp->ringWrite;
    DrainFadeOut();
    FillConstant(3000, 1000);
    Render(200);
    Render(200);
    ASSERT_EQ(g_audio_last_output_l, 1000);
    dsp->ringRead = dsp->ringWrite;
    next_value = 0;
    Fill(c.queued);
    EXPECT_EQ(RtlAudioTrim(c.keep), c.want_dropped) << c.queued << " queued, " << c.keep << " kept";
    EXPECT_EQ(dsp_available(dsp), c.queued - c.want_dropped) << c.queued;
    if (dsp_available(dsp)) {
      int16_t l, r;
      dsp_peek(dsp, 0, &l, &r);
      EXPECT_EQ(l, (int16_t)(1000 + c.want_dropped)) << "the oldest frame kept, " << c.queued << " queued";
    }
    EXPECT_EQ(g_audio_recovery_remaining, c.want_dropped ? (uint32_t)kAudioRenderCrossFadeFrames : 0u) << c.queued;
  }
}

TEST_F(RenderTest, ProducerRewindStopsAtTheReadIndex) {
  Fill(100);
  uint32_t cursor = RtlAudioProducerCursor();
  EXPECT_EQ(cursor, 100u);
  Fill(50);
  RtlAudioRewindProducer(cursor);
  EXPECT_EQ(dsp_available(dsp), 100u);
  dsp_advance(dsp, 80);
  RtlAudioRewindProducer(cursor - 60);  // older than the read index
  EXPECT_EQ(dsp->ringWrite, dsp->ringRead);
  EXPECT_EQ(dsp_available(dsp), 0u);
}

TEST_F(RenderTest, NothingRenderedForEmptyBlocks) {
  int16_t out[4] = {7, 7, 7, 7};
  RtlRenderAudio(out, 0, 2);
  RtlRenderAudio(out, -5, 2);
  EXPECT_EQ(out[0], 7);
  EXPECT_EQ(out[3], 7);
}

}  // namespace
