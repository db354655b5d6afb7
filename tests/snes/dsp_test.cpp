// S-DSP: reset state, keys, BRR, envelopes, echo buffer, output ring and a
// small sound program played through the whole audio unit.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "runtime/common_rtl.h"
#include "runtime/state_stream.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/spc.h"

namespace {

// An S-DSP over its own audio RAM: two samples in soft reset (every voice
// released, the key phase back at 0), then running and unmuted.
struct Chip {
  std::vector<uint8_t> aram = std::vector<uint8_t>(0x10000);
  Dsp *dsp = dsp_init(aram.data());
  Chip() {
    dsp_reset(dsp);
    Step(2);
    dsp_write(dsp, 0x6C, 0x20);  // FLG: running, echo writes off
    dsp_write(dsp, 0x5D, 0x10);  // DIR $1000
  }
  ~Chip() { dsp_free(dsp); }
  void Step(int n = 1) {
    for (int i = 0; i < n; i++) dsp_cycle(dsp);
  }
  // Directory entry `src`: start and loop addresses.
  void Source(int src, uint16_t start, uint16_t loop) {
    uint8_t *e = &aram[0x1000 + src * 4];
    rtl_put_le16(e, start);
    rtl_put_le16(e + 2, loop);
  }
  void Brr(uint16_t adr, uint8_t header, uint8_t fill) {
    aram[adr] = header;
    memset(&aram[adr + 1], fill, 8);
  }
  DspVoice &V(int i) { return dsp->voices[i]; }
};

TEST(DspReset, PowerOnState) {
  std::vector<uint8_t> aram(0x10000);
  Dsp *dsp = dsp_init(aram.data());
  dsp_reset(dsp);
  EXPECT_EQ(dsp_read(dsp, 0x7C), 0xFF);  // ENDX
  EXPECT_EQ(dsp_read(dsp, 0x6C), 0x00);  // FLG reads 0 ...
  EXPECT_EQ(dsp->muted, 1);              // ... although the chip is muted
  EXPECT_EQ(dsp->softReset, 1);
  EXPECT_EQ((uint16_t)dsp->noiseValue, 0xC000);  // shift register $4000
  EXPECT_EQ(dsp->echoFrames, 1);
  EXPECT_EQ(dsp->echoLeft, 1);
  EXPECT_EQ(dsp_available(dsp), 0u);
  dsp_free(dsp);
}

TEST(DspReset, UnitMakes534FramesPerEmulatedFrame) {
  Apu *apu = apu_init();
  apu_reset(apu);
  for (int frame = 1; frame <= 3; frame++) {
    for (int i = 0; i < kApuCyclesPerFrame; i++) apu_cycle(apu);
    EXPECT_EQ(dsp_available(apu->dsp), 534u * frame) << "after frame " << frame;
  }
  apu_free(apu);
}

TEST(DspGauss, TableSampleValuesAndUnitGain) {
  const struct {
    int index, value;
  } samples[] = {{0, 0}, {15, 0}, {16, 1}, {255, 370}, {256, 374}, {511, 1305}};
  for (auto &s : samples) EXPECT_EQ(kDspGaussValues[s.index], s.value) << "entry " << s.index;
  for (int i = 0; i < 511; i++) ASSERT_LE(kDspGaussValues[i], kDspGaussValues[i + 1]) << "entry " << i;

  // A constant signal keeps its level at every fraction (the four weights add
  // up to about 2048).
  Chip c;
  for (int k = 0; k < 19; k++) c.V(3).samples[k] = 6000;
  for (int f = 0; f < 256; f++) {
    int s = dsp_getSample(c.dsp, 3, 5, f);
    EXPECT_GE(s, 5996) << "fraction " << f;
    EXPECT_LE(s, 6002) << "fraction " << f;
  }
}

// ---------------------------------------------------------------------------
// Keys
// ---------------------------------------------------------------------------

TEST(DspKeys, KeyOnWaitsForTheKeyPhaseAndCanBeWithdrawn) {
  Chip c;
  c.Source(0, 0x2000, 0x2000);
  dsp_write(c.dsp, 0x4C, 0x01);
  c.Step();  // key phase 0
  EXPECT_EQ(c.V(0).konPending, 1);
  c.Step();  // key phase 1
  EXPECT_EQ(c.V(0).konPending, 0);
  EXPECT_EQ(c.V(0).brrPointer, 0x2000);
  EXPECT_EQ(c.V(0).envStage, kDspEnvAttack);

  dsp_write(c.dsp, 0x4C, 0x02);
  dsp_write(c.dsp, 0x4C, 0x00);  // withdrawn before the next key phase
  c.Step(2);
  EXPECT_EQ(c.V(1).brrPointer, 0);
}

TEST(DspKeys, KeyOnStepSoundsTheSamplesItClears) {
  Chip c;
  for (int k = 0; k < 19; k++) c.V(0).samples[k] = 6000;
  dsp_write(c.dsp, 0x05, 0x8F);  // ADSR, attack rate 15: 1024 a step
  dsp_write(c.dsp, 0x4C, 0x01);
  c.Step();  // key phase 0
  ASSERT_EQ(c.V(0).konPending, 1);
  int sample = dsp_getSample(c.dsp, 0, 0, 0);
  c.Step();  // key-on: the samples go, the level starts at 1024
  EXPECT_EQ(c.V(0).level, 1024);
  EXPECT_EQ(c.V(0).samples[3], 0);
  EXPECT_NE(sample, 0);
  EXPECT_EQ(c.V(0).lastOut, (int16_t)(sample * 1024 >> 11));
}

TEST(DspKeys, KeyOffHoldsReleaseAndBlocksAPendingKeyOn) {
  Chip c;
  c.Source(0, 0x2000, 0x2000);
  dsp_write(c.dsp, 0x5C, 0x01);
  dsp_write(c.dsp, 0x4C, 0x01);
  c.Step(6);
  EXPECT_EQ(c.V(0).envStage, kDspEnvRelease);
  EXPECT_EQ(c.V(0).konPending, 1);
  dsp_write(c.dsp, 0x5C, 0x00);
  c.Step(2);
  EXPECT_EQ(c.V(0).konPending, 0);
  EXPECT_EQ(c.V(0).envStage, kDspEnvAttack);
}

TEST(DspBrr, EndWithoutLoopReleasesAndSetsEndx) {
  Chip c;
  c.Source(2, 0x2000, 0x3000);
  c.Brr(0x2000, 0xC1, 0x11);  // end, no loop
  c.Brr(0x3000, 0xC0, 0x22);
  dsp_write(c.dsp, 0x24, 2);     // voice 2: SRCN 2
  dsp_write(c.dsp, 0x23, 0x10);  // pitch $1000: one sample per step
  dsp_write(c.dsp, 0x27, 0x7F);  // fixed GAIN
  dsp_write(c.dsp, 0x7C, 0x00);  // clear ENDX
  dsp_write(c.dsp, 0x4C, 0x04);
  c.Step(2);
  EXPECT_EQ(dsp_read(c.dsp, 0x7C), 0x00);
  c.Step(16);  // first block decoded
  EXPECT_EQ(c.V(2).endLoopBits, 1);
  EXPECT_EQ(c.V(2).samples[3], 0x1 << 12 >> 1);
  EXPECT_EQ(dsp_read(c.dsp, 0x7C), 0x00);
  c.Step(16);  // next decode follows the loop address and ends the voice
  EXPECT_EQ(dsp_read(c.dsp, 0x7C), 0x04);
  EXPECT_EQ(c.V(2).envStage, kDspEnvRelease);
  EXPECT_EQ(c.V(2).samples[3], 0x2 << 12 >> 1);
  EXPECT_EQ(c.V(2).brrPointer, 0x3009);

  // Key-on leaves ENDX alone; only a write clears it, whatever the value.
  dsp_write(c.dsp, 0x4C, 0x04);
  c.Step(2);
  EXPECT_EQ(c.V(2).envStage, kDspEnvAttack);
  EXPECT_EQ(dsp_read(c.dsp, 0x7C), 0x04);
  dsp_write(c.dsp, 0x7C, 0xFF);
  EXPECT_EQ(dsp_read(c.dsp, 0x7C), 0x00);
}

TEST(DspBrr, FiltersAndShiftsFollowTheFormulas) {
  struct Case {
    const char *what;
    uint8_t header, data;
    int16_t hist1, hist2;
    int16_t first, second;
  };
  const Case cases[] = {
      {"filter 0, shift 4", 0x40, 0x7F, 0, 0, 56, -8},
      {"shift 13+ gives -2048 for negative nibbles, 0 otherwise", 0xD0, 0x87, 0, 0, -2048, 0},
      {"filter 1 adds 15/16 of the last sample", 0x04, 0x00, 1600, 0, 1500, 1406},
      {"filter 2 from two samples", 0x08, 0x00, 1000, 500, 1437, 1801},
      {"filter 3 from two samples", 0x0C, 0x00, 1000, 500, 1389, 1682},
      {"results from 16384 up wrap to 15 bits", 0xC4, 0x70, 16000, 0, -3432, -3218},
      {"a clamped result wraps within 15 bits", 0xC4, 0x70, 20000, 0, -1, -1},
  };
  for (const Case &k : cases) {
    Chip c;
    c.Source(0, 0x2000, 0x2000);
    c.Brr(0x2000, k.header, k.data);
    DspVoice &v = c.V(0);
    dsp_write(c.dsp, 0x4C, 0x01);
    c.Step(2);
    v.hist1 = k.hist1;
    v.hist2 = k.hist2;
    dsp_write(c.dsp, 0x03, 0x3F);  // fastest pitch: decode on the next step
    v.phase = 0xFFFF;
    c.Step();
    EXPECT_EQ(v.samples[3], k.first) << k.what;
    EXPECT_EQ(v.samples[4], k.second) << k.what;
  }
}

// ---------------------------------------------------------------------------
// Envelopes
// ---------------------------------------------------------------------------

TEST(DspEnvelope, AdsrAndGainShapes) {
  struct Case {
    const char *what;
    uint8_t adsr1, adsr2, gain;
    int steps;  // after the key-on step
    int level, stage;
  };
  const Case cases[] = {
      {"attack rate 15 adds 1024 a sample", 0x8F, 0xE0, 0, 0, 1024, kDspEnvAttack},
      {"attack rate 15 tops out and moves to decay", 0x8F, 0xE0, 0, 1, 2047, kDspEnvDecay},
      {"attack rate 14 adds 32 every 3 samples", 0x8E, 0xE0, 0, 8, 96, kDspEnvAttack},
      {"decay to the sustain boundary, then sustain", 0xFF, 0x20, 0, 700, 510, kDspEnvSustain},
      {"fixed GAIN level", 0x00, 0x00, 0x40, 0, 1024, kDspEnvAttack},
      {"linear GAIN increase", 0x00, 0x00, 0xDF, 9, 320, kDspEnvAttack},
      {"bent GAIN increase slows above $600", 0x00, 0x00, 0xFF, 50, 0x600 + 8 * 3, kDspEnvAttack},
  };
  for (const Case &k : cases) {
    Chip c;
    c.Source(0, 0x2000, 0x2000);
    dsp_write(c.dsp, 0x05, k.adsr1);
    dsp_write(c.dsp, 0x06, k.adsr2);
    dsp_write(c.dsp, 0x07, k.gain);
    dsp_write(c.dsp, 0x4C, 0x01);
    c.Step(2 + k.steps);
    EXPECT_EQ(c.V(0).level, k.level) << k.what;
    EXPECT_EQ(c.V(0).envStage, k.stage) << k.what;
    EXPECT_EQ(dsp_read(c.dsp, 0x08), k.level >> 4) << k.what << ": ENVX";
  }
}

TEST(DspEnvelope, ReleaseFallsByEightAndSoftResetSilences) {
  Chip c;
  c.Source(0, 0x2000, 0x2000);
  dsp_write(c.dsp, 0x05, 0x00);  // GAIN mode
  dsp_write(c.dsp, 0x07, 0x40);
  dsp_write(c.dsp, 0x4C, 0x01);
  c.Step(2);
  EXPECT_EQ(c.V(0).level, 1024);
  dsp_write(c.dsp, 0x5C, 0x01);
  c.Step(2);  // honoured on the key phase, then 8 per sample
  EXPECT_EQ(c.V(0).envStage, kDspEnvRelease);
  EXPECT_EQ(c.V(0).level, 1016);
  c.Step(10);
  EXPECT_EQ(c.V(0).level, 1016 - 8 * 10);
  dsp_write(c.dsp, 0x6C, 0xA0);
  c.Step();
  EXPECT_EQ(c.V(0).level, 0);
}

// ---------------------------------------------------------------------------
// Echo buffer
// ---------------------------------------------------------------------------

TEST(DspEcho, LengthZeroIsOneFrameRewrittenEverySample) {
  Chip c;
  dsp_write(c.dsp, 0x6D, 0x40);  // ESA $4000
  dsp_write(c.dsp, 0x7D, 0x00);  // EDL 0
  dsp_write(c.dsp, 0x6C, 0x00);  // echo writes on
  for (int i = 0; i < 8; i++) c.aram[0x4000 + i] = 0x55;
  c.Step(5);
  for (int i = 0; i < 4; i++) EXPECT_EQ(c.aram[0x4000 + i], 0) << i;
  for (int i = 4; i < 8; i++) EXPECT_EQ(c.aram[0x4000 + i], 0x55) << i;
  EXPECT_EQ(c.dsp->echoPos, 0);
}

TEST(DspEcho, NewLengthTakesEffectWhenThePositionWraps) {
  Chip c;
  dsp_write(c.dsp, 0x7D, 0x01);  // 512 frames, from the next wrap
  c.Step();
  EXPECT_EQ(c.dsp->echoLeft, 512);
  c.Step(10);
  dsp_write(c.dsp, 0x7D, 0x02);
  EXPECT_EQ(c.dsp->echoLeft, 502);
  c.Step(501);
  EXPECT_EQ(c.dsp->echoPos, 511);
  c.Step();
  EXPECT_EQ(c.dsp->echoPos, 0);
  EXPECT_EQ(c.dsp->echoLeft, 1024);
}

TEST(DspEcho, FeedbackWritesTheFilteredEchoBack) {
  Chip c;
  dsp_write(c.dsp, 0x6D, 0x40);
  dsp_write(c.dsp, 0x7D, 0x00);
  dsp_write(c.dsp, 0x6C, 0x00);
  dsp_write(c.dsp, 0x7F, 0x7F);  // C7: the newest sample
  dsp_write(c.dsp, 0x0D, 0x40);  // EFB 1/2
  rtl_put_le16(&c.aram[0x4000], 0x4000);
  rtl_put_le16(&c.aram[0x4002], (uint16_t)-0x2000);
  c.Step();
  // fir = (16384 >> 1) * 127 >> 6 = 16256; written back = 16256 * 64 >> 7
  EXPECT_EQ((int16_t)rtl_le16(&c.aram[0x4000]), 8128);
  EXPECT_EQ((int16_t)rtl_le16(&c.aram[0x4002]), -4064);
}

// ---------------------------------------------------------------------------
// Output ring
// ---------------------------------------------------------------------------

TEST(DspRing, FullRingDropsNewFramesUntilTheConsumerReads) {
  Chip c;
  c.Step(kDspRingFrames + 5);
  EXPECT_EQ(dsp_available(c.dsp), (uint32_t)kDspRingFrames);
  EXPECT_EQ(c.dsp->ringWrite, (uint32_t)kDspRingFrames);
  dsp_advance(c.dsp, 1);
  c.Step(3);
  EXPECT_EQ(dsp_available(c.dsp), (uint32_t)kDspRingFrames);
  EXPECT_EQ(c.dsp->ringWrite, (uint32_t)kDspRingFrames + 1);
}

TEST(DspRing, ConsumerOperationsNeverTakeMoreThanWaits) {
  Chip c;
  for (int i = 0; i < 10; i++) {
    int16_t *slot = c.dsp->ring[i];
    slot[0] = (int16_t)(100 + i);
    slot[1] = (int16_t)(-100 - i);
  }
  c.dsp->ringWrite = 10;
  int16_t l, r;
  dsp_peek(c.dsp, 3, &l, &r);
  EXPECT_EQ(l, 103);
  EXPECT_EQ(r, -103);

  int16_t out[8] = {};
  EXPECT_EQ(dsp_getSamples(c.dsp, out, -1), 0);
  EXPECT_EQ(dsp_getSamples(c.dsp, out, 0), 0);
  EXPECT_EQ(dsp_available(c.dsp), 10u);
  EXPECT_EQ(dsp_getSamples(c.dsp, out, 2), 2);
  EXPECT_EQ(out[2], 101);
  EXPECT_EQ(out[3], -101);
  EXPECT_EQ(dsp_trimSamples(c.dsp, 5), 3u);  // 8 waiting, keep 5
  EXPECT_EQ(dsp_trimSamples(c.dsp, 5), 0u);
  dsp_peek(c.dsp, 0, &l, &r);
  EXPECT_EQ(l, 105);
  dsp_advance(c.dsp, 100);
  EXPECT_EQ(dsp_available(c.dsp), 0u);
  EXPECT_EQ(dsp_getSamples(c.dsp, out, 4), 0);

  dsp_output_ring_set_write(c.dsp, 4);  // behind the read index (10)
  EXPECT_EQ(c.dsp->ringWrite, 10u);
  dsp_output_ring_set_write(c.dsp, 12);
  EXPECT_EQ(dsp_available(c.dsp), 2u);
  EXPECT_EQ(dsp_output_ring_write(nullptr), 0u);
}

TEST(DspRing, RollbackBlockRoundTripsAndRefusesBadIndices) {
  Chip a;
  a.Step(300);
  dsp_advance(a.dsp, 120);
  std::vector<uint8_t> block(kDspRingBlockSize);
  dsp_output_ring_save(a.dsp, block.data());
  Chip b;
  ASSERT_TRUE(dsp_output_ring_restore(b.dsp, block.data()));
  EXPECT_EQ(dsp_available(b.dsp), 182u);
  EXPECT_EQ(memcmp(a.dsp->ring, b.dsp->ring, sizeof(a.dsp->ring)), 0);

  rtl_put_le32(block.data() + 32768, 120 + kDspRingFrames + 1);
  Chip d;
  d.Step(7);
  EXPECT_FALSE(dsp_output_ring_restore(d.dsp, block.data()));
  EXPECT_EQ(dsp_available(d.dsp), 9u);
}

// ---------------------------------------------------------------------------
// A sound program on the whole unit
// ---------------------------------------------------------------------------

// MOV $F2,#reg ; MOV $F3,#val
void PutReg(std::vector<uint8_t> &code, uint8_t reg, uint8_t val) {
  const uint8_t op[6] = {0x8F, reg, 0xF2, 0x8F, val, 0xF3};
  code.insert(code.end(), op, op + 6);
}

// Three voices (a looping BRR sample with ADSR, noise with a bent GAIN, and a
// pitch-modulated copy at a fixed GAIN), echo with feedback and FIR, then
// key-off of the first voice after about 30 ms, timed with timer 0.
std::vector<uint8_t> SoundProgram() {
  std::vector<uint8_t> p;
  const uint8_t regs[][2] = {
      {0x6C, 0x1C},                                              // FLG: noise period 4, echo writes on
      {0x5D, 0x03},                                              // DIR $0300
      {0x0C, 0x7F}, {0x1C, 0x70},                                // MVOL
      {0x2C, 0x40}, {0x3C, 0x30},                                // EVOL
      {0x6D, 0x60}, {0x7D, 0x01}, {0x0D, 0x50},                  // ESA $6000, EDL 1, EFB
      {0x0F, 0x40}, {0x1F, 0x20}, {0x7F, 0x10},                  // FIR C0, C1, C7
      {0x4D, 0x05}, {0x3D, 0x02}, {0x2D, 0x04},                  // EON, NON, PMON
      {0x00, 0x7F}, {0x01, 0x60}, {0x02, 0x00}, {0x03, 0x10},    // voice 0
      {0x04, 0x00}, {0x05, 0xFA}, {0x06, 0x2A},
      {0x10, 0x20}, {0x11, 0x20}, {0x13, 0x08}, {0x14, 0x00},    // voice 1
      {0x15, 0x00}, {0x17, 0xFC},
      {0x20, 0x30}, {0x21, 0x50}, {0x22, 0x00}, {0x23, 0x08},    // voice 2
      {0x24, 0x00}, {0x25, 0x00}, {0x27, 0x40},
      {0x4C, 0x07},                                              // KON
  };
  for (auto &r : regs) PutReg(p, r[0], r[1]);
  const uint8_t tail[] = {
      0x8F, 0xF0, 0xFA,  // MOV $FA,#$F0: timer 0 every 30 ms
      0x8F, 0x01, 0xF1,  // MOV $F1,#$01
      0xE4, 0xFD,        // wait: MOV A,$FD
      0xF0, 0xFC,        //       BEQ wait
  };
  p.insert(p.end(), tail, tail + sizeof(tail));
  PutReg(p, 0x5C, 0x01);         // KOFF voice 0
  p.insert(p.end(), {0x2F, 0xFE});  // BRA *
  return p;
}

uint32_t PlayProgramRingCrc(bool *loud) {
  Apu *apu = apu_init();
  apu_reset(apu);
  std::vector<uint8_t> code = SoundProgram();
  memcpy(apu->ram + 0x0200, code.data(), code.size());
  const uint8_t dir[] = {0x00, 0x04, 0x09, 0x04};  // start $0400, loop $0409
  memcpy(apu->ram + 0x0300, dir, sizeof(dir));
  const uint8_t brr[] = {
      0xB0, 0x01, 0x23, 0x45, 0x67, 0x76, 0x54, 0x32, 0x10,  // shift 11, filter 0
      0xA7, 0x77, 0x77, 0x99, 0x99, 0x77, 0x77, 0x99, 0x99,  // shift 10, filter 1, end + loop
  };
  memcpy(apu->ram + 0x0400, brr, sizeof(brr));
  // Installed directly, as the runtime's fast upload does.
  apu->iplVisible = 0;
  apu->spc->pc = 0x0200;
  apu->spc->sp = 0xEF;

  for (int i = 0; i < 8 * kApuCyclesPerFrame; i++) apu_cycle(apu);
  std::vector<int16_t> frames(2 * dsp_available(apu->dsp));
  int n = dsp_getSamples(apu->dsp, frames.data(), (int)frames.size() / 2);
  EXPECT_EQ(n, 8 * 534);
  *loud = false;
  for (int16_t s : frames) *loud = *loud || abs(s) > 2000;
  std::vector<uint8_t> bytes(frames.size() * 2);
  for (size_t i = 0; i < frames.size(); i++) rtl_put_le16(&bytes[2 * i], (uint16_t)frames[i]);
  EXPECT_EQ(apu->timers[0].enabled, 1);
  EXPECT_TRUE(apu->dsp->voices[0].koffHeld) << "program reached its key-off";
  apu_free(apu);
  return (uint32_t)crc32(0, bytes.data(), (uInt)bytes.size());
}

TEST(DspProgram, BrrVoicesWithEchoGiveARepeatableRing) {
  bool loud = false;
  uint32_t first = PlayProgramRingCrc(&loud);
  EXPECT_TRUE(loud) << "the ring should not be silent";
  bool loud2 = false;
  EXPECT_EQ(PlayProgramRingCrc(&loud2), first) << "same program, same ring";
  EXPECT_EQ(first, 0x7D052038u) << std::hex << "ring CRC changed: 0x" << first;
}

}  // namespace
