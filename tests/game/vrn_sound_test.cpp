// Effects captured from a private audio unit: a synthetic earlier-game image
// whose blocks 49, 46 and 47 hold a small sound driver, its sample directory
// and a short BRR sample; the driver answers each command on port 0 (the
// command with bit 7 flipped) and keys the sample on, or, in the silent
// variant, keys nothing.
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "game/tqe_sound.h"
#include "game/vrn_rom.h"
#include "game/vrn_sound.h"
#include "host/audio_trace.h"
#include "host/mod_audio.h"
#include "runtime/common_rtl.h"
#include "support/tqe_cart.h"

namespace {

// Appends one transfer-block list: each block {length, destination, bytes},
// a zero length, then the entry address.
void PutList(std::vector<uint8_t> &image, uint32_t at, const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> &blocks,
             uint16_t entry) {
  for (const auto &[dest, bytes] : blocks) {
    const uint16_t n = (uint16_t)bytes.size();
    for (uint8_t b : {(uint8_t)n, (uint8_t)(n >> 8), (uint8_t)dest, (uint8_t)(dest >> 8)}) image[at++] = b;
    for (uint8_t b : bytes) image[at++] = b;
  }
  for (uint8_t b : {(uint8_t)0, (uint8_t)0, (uint8_t)entry, (uint8_t)(entry >> 8)}) image[at++] = b;
}

void PutTableEntry(std::vector<uint8_t> &image, unsigned block, uint32_t offset) {
  const uint32_t address = 0xC00000 | offset;
  image[0x190 + 3 * block] = (uint8_t)address;
  image[0x190 + 3 * block + 1] = (uint8_t)(address >> 8);
  image[0x190 + 3 * block + 2] = (uint8_t)(address >> 16);
}

// The driver at $0200: writes its S-DSP table at $0280, then loops: port 1
// reading 0x10 returns to the boot ROM's receiver; output port 0 always
// answers port 0 with bit 7 flipped, and each new value on port 0 keys
// voice 0 on (key_on 0: keys nothing).
std::vector<uint8_t> Driver(uint8_t key_on) {
  std::vector<uint8_t> code = {
      0xCD, 0x00, 0xF5, 0x80, 0x02, 0x68, 0xFF, 0xF0, 0x0B, 0xC4, 0xF2, 0x3D, 0xF5, 0x80, 0x02, 0xC4, 0xF3,
      0x3D, 0x2F, 0xEE, 0x8F, 0x00, 0x00, 0xE4, 0xF5, 0x68, 0x10, 0xD0, 0x03, 0x5F, 0xC0, 0xFF, 0xE4, 0xF4,
      0x48, 0x80, 0xC4, 0xF4, 0x48, 0x80, 0x64, 0x00, 0xF0, 0xEB, 0xC4, 0x00, 0x8F, 0x4C, 0xF2, 0x8F, key_on,
      0xF3, 0x2F, 0xE1};
  code.resize(0x80, 0x00);
  const uint8_t regs[] = {0x5D, 0x03, 0x00, 0x7F, 0x01, 0x7F, 0x02, 0x00, 0x03, 0x10, 0x04, 0x00, 0x05, 0x00,
                          0x07, 0x7F, 0x0C, 0x7F, 0x1C, 0x7F, 0x2C, 0x00, 0x3C, 0x00, 0x4D, 0x00, 0x3D, 0x00,
                          0x2D, 0x00, 0x6C, 0x20, 0x5C, 0x00, 0xFF};
  code.insert(code.end(), regs, regs + sizeof(regs));
  return code;
}

// 40 BRR blocks of a loud square wave, then 8 of a quiet level (below
// magnitude 17), the last one ending the sample.
std::vector<uint8_t> Sample() {
  std::vector<uint8_t> brr;
  for (int b = 0; b < 40; b++) {
    brr.push_back(0xB0);
    for (int i = 0; i < 8; i++) brr.push_back(i < 4 ? 0x77 : 0x99);
  }
  for (int b = 0; b < 8; b++) {
    brr.push_back(b == 7 ? 0x11 : 0x10);
    for (int i = 0; i < 8; i++) brr.push_back(0x77);
  }
  return brr;
}

std::vector<uint8_t> Image(uint8_t key_on) {
  std::vector<uint8_t> image(kVrnRomSize, 0);
  PutTableEntry(image, 49, 0x10000);
  PutList(image, 0x10000, {{0x0200, Driver(key_on)}}, 0x0200);
  PutTableEntry(image, 46, 0x11000);
  PutList(image, 0x11000, {{0x0300, {0x00, 0x04, 0x00, 0x04}}}, 0x0200);
  PutTableEntry(image, 47, 0x12000);
  PutList(image, 0x12000, {{0x0400, Sample()}}, 0x0200);
  return image;
}

struct Registered {
  std::vector<int16_t> samples;
  uint32_t frames = 0, rate = 0;
  int channels = 0, calls = 0;
};
Registered registered;

int Record(const int16_t *samples, uint32_t frames, uint32_t rate, int channels) {
  registered.samples.assign(samples, samples + (size_t)frames * channels);
  registered.frames = frames;
  registered.rate = rate;
  registered.channels = channels;
  registered.calls++;
  return 9;
}

class Sounds : public testing::Test {
 protected:
  void Use(uint8_t key_on) {
    image_ = Image(key_on);
    VrnRomForTests(image_.data());
  }
  void SetUp() override {
    registered = Registered{};
    SoundSetRegisterForTests(Record);
    VrnSoundReset();
  }
  void TearDown() override {
    VrnSoundReset();
    SoundSetRegisterForTests(nullptr);
    VrnRomForgetForTests();
  }
  std::vector<uint8_t> image_;
};

TEST_F(Sounds, TheAnsweringDriverGivesAClipTrimmedToItsLastSound) {
  Use(0x01);
  VrnSoundPrepare(0x05);
  ASSERT_EQ(registered.calls, 1);
  EXPECT_EQ(registered.rate, 32000u);
  EXPECT_EQ(registered.channels, 2);
  ASSERT_GT(registered.frames, 0u);
  EXPECT_LT(registered.frames, 700u) << "the loud part lasts 640 frames, the quiet one is cut";
  const int16_t *last = &registered.samples[2 * (registered.frames - 1)];
  EXPECT_TRUE(abs(last[0]) >= 17 || abs(last[1]) >= 17);
  EXPECT_EQ(VrnSoundClip(0x05), 9);
  EXPECT_EQ(VrnSoundClip(0x85), 9) << "ids are taken modulo 128";
  const unsigned captures = SoundCapturesForTests();
  VrnSoundPrepare(0x85);
  EXPECT_EQ(SoundCapturesForTests(), captures);
  EXPECT_EQ(registered.calls, 1);
}

TEST_F(Sounds, SilenceGivesNoClipAndNoSecondAttempt) {
  Use(0x00);
  const unsigned captures = SoundCapturesForTests();
  VrnSoundPrepare(0x39);
  EXPECT_EQ(SoundCapturesForTests(), captures + 1);
  EXPECT_EQ(registered.calls, 0);
  EXPECT_EQ(VrnSoundClip(0x39), 0);
  VrnSoundPrepare(0x39);
  VrnSoundPlay(0x39);
  EXPECT_EQ(SoundCapturesForTests(), captures + 1);
}

TEST_F(Sounds, ARepeatedFrameStartsNoSound) {
  SoundSetRegisterForTests(nullptr);  // the real mixer
  Use(0x01);
  VrnSoundPrepare(0x5F);
  ASSERT_NE(VrnSoundClip(0x5F), 0);
  const struct {
    int speculative, resimulated;
    bool plays;
  } kCases[] = {{1, 0, false}, {0, 1, false}, {1, 1, false}, {0, 0, true}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << "speculative " << c.speculative << " resimulated " << c.resimulated);
    VrnSoundReset();
    VrnSoundPrepare(0x5F);
    RtlSetSpeculativeFrame(c.speculative);
    RtlSetResimulatedFrame(c.resimulated);
    VrnSoundPlay(0x5F);
    RtlSetSpeculativeFrame(0);
    RtlSetResimulatedFrame(0);
    EXPECT_EQ(VrnSoundVoice(0x5F) != 0, c.plays);
    if (c.plays) EXPECT_TRUE(snes_mod_audio_voice_active(VrnSoundVoice(0x5F)));
  }
}

TEST_F(Sounds, NoImageNoCapture) {
  const unsigned captures = SoundCapturesForTests();
  VrnSoundPrepare(0x4E);
  EXPECT_EQ(SoundCapturesForTests(), captures);
  EXPECT_EQ(VrnSoundClip(0x4E), 0);
}

TEST_F(Sounds, ACaptureLeavesTheAudioTraceAlone) {
  Use(0x01);
  AudioTraceStats before, after;
  audio_trace_get_stats(&before);
  VrnSoundPrepare(0x5A);
  audio_trace_get_stats(&after);
  ASSERT_EQ(registered.calls, 1);
  EXPECT_EQ(after.events, before.events);
  EXPECT_EQ(after.reg_writes, before.reg_writes);
  EXPECT_EQ(after.produced, before.produced);
  EXPECT_EQ(after.consumed, before.consumed);
  EXPECT_EQ(after.spc_port_writes, before.spc_port_writes);
  EXPECT_EQ(after.spc_port_reads, before.spc_port_reads);
}

// This game's tables on the fixture cartridge: blocks 88 (the driver) and 86
// (the sample directory), one byte for each of blocks 1, 13, 38 and 63, sample
// set 0 without samples, sample set 24 with sample 5 (the BRR sample), and
// command 0x33 for stage sound 0x288.
tqecart::TqeCart StageCart() {
  tqecart::TqeCart cart;
  auto list = [&](uint32_t at, const std::vector<std::pair<uint16_t, std::vector<uint8_t>>> &blocks) {
    std::vector<uint8_t> image(0x2000, 0);
    PutList(image, 0, blocks, 0x0200);
    cart.Put(0xC00000 | at, image);
  };
  auto table = [&](unsigned b, uint32_t at) {
    const uint32_t address = 0xC00000 | at;
    cart.Put(0xC5F69B + 3 * b, {(uint8_t)address, (uint8_t)(address >> 8), (uint8_t)(address >> 16)});
  };
  list(0x310000, {{0x0200, Driver(0x01)}});
  table(88, 0x310000);
  list(0x312000, {{0x0300, {0x00, 0x04, 0x00, 0x04}}});
  table(86, 0x312000);
  list(0x314000, {{0x0500, {0x00}}});
  for (unsigned b : {1u, 13u, 38u, 63u}) table(b, 0x314000);
  // Set headers in bank DA: blocks (a zero length, then the entry), sample
  // address, sample numbers.
  cart.Put(0xDAC2E0, {0x00, 0x80});
  cart.Put(0xDAC2E0 + 48, {0x00, 0x82});
  cart.Put(0xDA8000, {0x00, 0x81, 0x00, 0x04, 0xFF});
  cart.Put(0xDA8100, {0x00, 0x00, 0x00, 0x02});
  cart.Put(0xDA8200, {0x00, 0x83, 0x00, 0x04, 0x05, 0xFF});
  cart.Put(0xDA8300, {0x00, 0x00});
  std::vector<uint8_t> sample = Sample();
  const uint16_t length = (uint16_t)sample.size();
  sample.insert(sample.end(), {0x00, 0x02});  // the entry after the data read last
  cart.Put(0xF20000, sample);
  cart.Put(0xDAD042 + 15, {0x00, 0x00, 0xF2});
  cart.Put(0xDAD1BF + 10, {(uint8_t)length, (uint8_t)(length >> 8)});
  cart.Put(0xC086D0 + 0x88, {0x33});
  return cart;
}

TEST_F(Sounds, AStageSoundIsCapturedFromThisGamesDriver) {
  ASSERT_TRUE(StageCart().Boot());
  TqeStageSoundForgetForTests();
  EXPECT_EQ(TqeStageSoundPrepare(24, 0x288), 0);
  EXPECT_EQ(registered.calls, 1);
  EXPECT_EQ(TqeStageSoundClip(24, 0x288), 9);
  EXPECT_EQ(registered.rate, 32000u);
  EXPECT_GT(registered.frames, 600u);
  EXPECT_LT(registered.frames, 700u);
  EXPECT_EQ(TqeStageSoundPrepare(24, 0x288), 0);
  EXPECT_EQ(registered.calls, 1) << "rendered once";
  EXPECT_EQ(TqeStageSoundPrepare(25, 0x288), 1);
  EXPECT_EQ(registered.calls, 1) << "only set 24 is rendered";
  TqeStageSoundForgetForTests();
}

TEST(StageSounds, FourSlotsForTheLifeOfTheProcess) {
  TqeStageSoundForgetForTests();
  EXPECT_EQ(TqeStageSoundPrepare(24, 0x1FF), 0) << "claimed without a clip";
  EXPECT_EQ(TqeStageSoundClip(24, 0x1FF), 0);
  EXPECT_EQ(TqeStageSoundPrepare(3, 0x201), 1);
  EXPECT_EQ(TqeStageSoundPrepare(3, 0x202), 2);
  EXPECT_EQ(TqeStageSoundPrepare(4, 0x201), 3);
  EXPECT_EQ(TqeStageSoundPrepare(5, 0x201), -1);
  TqeStageSoundPlay(5, 0x201);
  EXPECT_EQ(TqeStageSoundPrepare(3, 0x202), 2);
  TqeStageSoundForgetForTests();
}

}  // namespace
