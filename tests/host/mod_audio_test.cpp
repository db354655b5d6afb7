// Mod sound clips and their mixer: the clip registry's limits, voice
// allocation and handles, loops, pitch and gain arithmetic, and the mix as
// the host hears it through the audio renderer, stopped by reset and load.
#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <vector>

#include "host/mod_audio.h"
#include "runtime/audio_render.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_snapshot.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

// Drives the clip registry, the eight-voice mixer and the audio renderer through their public
// calls and compares the results with worked numbers. A test registers samples to get a clip id,
// plays that id to get a voice, then mixes a block, which also moves the voice forward, so
// successive blocks continue one another. Clips and voices are global state, so the fixture
// empties both around a test. The first test calls the mixer directly; the second goes through a
// booted console, whose own output must be silent before exact samples can be compared.
class ModAudioTest : public testing::Test {
 protected:
  void SetUp() override { Clear(); }
  void TearDown() override { Clear(); }
  // Ids run from 1 to the slot count, so this reaches clips whose ids a test never kept. Ids with
  // no clip are passed too.
  static void Clear() {
    for (int id = 1; id <= kModAudioClipSlots; id++) snes_mod_audio_unregister(id);
    snes_mod_audio_stop_all();
  }
  // A mono clip holding value in every frame.
  static int Constant(int16_t value, uint32_t frames = 100, uint32_t rate = 48000) {
    std::vector<int16_t> s(frames, value);
    return snes_mod_audio_register_pcm_s16(s.data(), frames, rate, 1);
  }
  // The block starts at zero, so what comes back is the mod sound alone. Calling it again picks up
  // where the voices stopped.
  static std::vector<int16_t> Mix(int frames, int rate = 48000, int channels = 1) {
    std::vector<int16_t> block((size_t)frames * channels, 0);
    snes_mod_audio_mix(block.data(), frames, rate, channels);
    return block;
  }
};

struct ClipCase {
  const char *name;
  std::function<void()> check;
};

// An ASSERT inside a case returns from that case's lambda, so the cases after it still run.
TEST_F(ModAudioTest, ClipsVoicesAndTheMixer) {
  const ClipCase kCases[] = {
      {"the 65th clip is refused and the others stay",
       [] {
         // Ids are handed out in order from 1, which holds because the registry was just emptied.
         // Id 0 is the refusal value.
         for (int i = 0; i < kModAudioClipSlots; i++) ASSERT_EQ(Constant(1, 10), i + 1);
         EXPECT_EQ(Constant(1, 10), 0);
         EXPECT_EQ(snes_mod_audio_play(1, 100), 1);
         EXPECT_EQ(snes_mod_audio_play(kModAudioClipSlots, 100), 1);
       }},
      {"a clip that would bring the total above 16 MiB is refused and the others stay",
       [] {
         // 16,000,000 + 777,216 bytes is exactly 16 MiB.
         std::vector<int16_t> big(8000000, 7);
         // Sizes are counted in 16-bit samples: 8,000,000 take 16,000,000 bytes and 388,608 take
         // 777,216. Both must be accepted, so the limit itself is allowed.
         int a = snes_mod_audio_register_pcm_s16(big.data(), 8000000, 48000, 1);
         int b = snes_mod_audio_register_pcm_s16(big.data(), 388608, 48000, 1);
         ASSERT_NE(a, 0);
         ASSERT_NE(b, 0);
         // One more mono frame is 2 bytes past the limit, even though clip slots are still free.
         EXPECT_EQ(Constant(1, 1), 0);
         EXPECT_EQ(snes_mod_audio_play(a, 100), 1);
         snes_mod_audio_unregister(b);
         EXPECT_NE(Constant(1, 1), 0) << "unregistering gives the bytes back";
       }},
      {"malformed clips are refused",
       [] {
         // Large enough for the biggest claim below, 4,194,305 stereo frames, which come to
         // 16,777,220 bytes, 4 above 16 MiB.
         std::vector<int16_t> s(2 * 4194305, 0);
         EXPECT_EQ(snes_mod_audio_register_pcm_s16(s.data(), 10, 48000, 3), 0);
         // 7,999 and 192,001 lie one outside the accepted rates; 8,000 and 192,000 are taken
         // further down, so both ends of the range are inclusive.
         EXPECT_EQ(snes_mod_audio_register_pcm_s16(s.data(), 10, 7999, 1), 0);
         EXPECT_EQ(snes_mod_audio_register_pcm_s16(s.data(), 10, 192001, 1), 0);
         EXPECT_EQ(snes_mod_audio_register_pcm_s16(s.data(), 0, 48000, 1), 0);
         EXPECT_EQ(snes_mod_audio_register_pcm_s16(nullptr, 10, 48000, 1), 0);
         EXPECT_EQ(snes_mod_audio_register_pcm_s16(s.data(), 4194305, 48000, 2), 0) << "8,388,610 samples";
         EXPECT_NE(snes_mod_audio_register_pcm_s16(s.data(), 10, 8000, 2), 0);
         EXPECT_NE(snes_mod_audio_register_pcm_s16(s.data(), 10, 192000, 1), 0);
       }},
      {"a ninth sound replaces the first non-looping voice from the cursor",
       [] {
         int id = Constant(1);
         uint32_t h[8];
         h[0] = snes_mod_audio_play_loop(id, 100, 0, 0);
         h[1] = snes_mod_audio_play_loop(id, 100, 0, 0);
         for (int i = 2; i < 8; i++) h[i] = snes_mod_audio_play_voice(id, 100);
         // The low four bits of a handle hold the voice number counted from 1, so a valid handle
         // is never 0. The bits above must differ between two sounds on the same voice, or an old
         // handle would steer the new sound.
         for (int i = 0; i < 8; i++) ASSERT_EQ(h[i] & 15, (uint32_t)i + 1);
         // Eight plays bring the cursor round to voice 1. The search passes the loops on 1 and 2
         // and takes 3, leaving the cursor at 4 for the tenth sound.
         uint32_t ninth = snes_mod_audio_play_voice(id, 100);
         EXPECT_EQ(ninth & 15, 3u) << "voices 1 and 2 loop";
         EXPECT_EQ(snes_mod_audio_voice_active(h[2]), 0) << "the older handle refers to nothing";
         EXPECT_EQ(snes_mod_audio_set_voice_gain(h[2], 50), 0);
         EXPECT_EQ(snes_mod_audio_voice_active(ninth), 1);
         uint32_t tenth = snes_mod_audio_play_voice(id, 100);
         EXPECT_EQ(tenth & 15, 4u) << "the search starts after the last voice taken";
         EXPECT_EQ(snes_mod_audio_voice_active(h[0]) + snes_mod_audio_voice_active(h[1]), 2);
       }},
      {"with all eight looping the voice at the cursor is replaced",
       [] {
         int id = Constant(1);
         uint32_t h[8];
         for (uint32_t &x : h) x = snes_mod_audio_play_loop(id, 100, 0, 0);
         // With no plain voice to take, the loop at the cursor goes and the cursor moves on, so
         // two more loops land on voices 1 and 2.
         EXPECT_EQ(snes_mod_audio_play_loop(id, 100, 0, 0) & 15, 1u);
         EXPECT_EQ(snes_mod_audio_play_loop(id, 100, 0, 0) & 15, 2u);
         EXPECT_EQ(snes_mod_audio_voice_active(h[0]), 0);
         EXPECT_EQ(snes_mod_audio_voice_active(h[2]), 1);
         // This puts a plain sound on voice 3 and the cursor on 4. The next search passes loops on
         // 4 to 8, 1 and 2 before it comes back to 3.
         EXPECT_EQ(snes_mod_audio_play_voice(id, 100) & 15, 3u);
         EXPECT_EQ(snes_mod_audio_play_voice(id, 100) & 15, 3u) << "the plain voice goes before any loop";
       }},
      {"a loop shorter than 2 frames is refused",
       [] {
         int id = Constant(1, 100);
         // The loop end is exclusive: 10 to 11 holds one frame, 10 to 12 holds two.
         EXPECT_EQ(snes_mod_audio_play_loop(id, 100, 10, 11), 0u);
         EXPECT_NE(snes_mod_audio_play_loop(id, 100, 10, 12), 0u);
         EXPECT_EQ(snes_mod_audio_play_loop(id, 100, 99, 0), 0u) << "end 0 is the clip's end: 99..100";
         EXPECT_EQ(snes_mod_audio_play_loop(id + 1, 100, 0, 0), 0u) << "no such clip";
       }},
      {"32,000 Hz at pitch 2048 on a 48,000 Hz output advances 4/3 frames per output frame",
       [] {
         // Pitch 1024 is normal speed, so 2048 doubles the rate ratio: 32,000 / 48,000 * 2 = 4/3.
         // A slope of 96 makes that 128 per output frame, a whole number, and the last sample,
         // 19,104, still fits 16 bits.
         std::vector<int16_t> ramp(200);
         for (int i = 0; i < 200; i++) ramp[i] = (int16_t)(96 * i);
         int id = snes_mod_audio_register_pcm_s16(ramp.data(), 200, 32000, 1);
         uint32_t h = snes_mod_audio_play_voice(id, 100);
         ASSERT_EQ(snes_mod_audio_set_voice_pitch(h, 2048), 1);
         std::vector<int16_t> out = Mix(150);
         for (int i = 0; i < 149; i++) {
           // Position 4i/3 on a ramp of 96 per frame; the step is a hair
           // short of 4/3 in 32.32 fixed point.
           double expected = 96.0 * 4.0 * i / 3.0;
           ASSERT_LE(std::fabs(out[i] - expected), 1.0) << "output frame " << i;
         }
         EXPECT_EQ(snes_mod_audio_voice_active(h), 1);
         // After 150 frames the rounded-down step leaves the position just under 200, so the voice
         // is still active. One more frame carries it past the end.
         Mix(1);
         EXPECT_EQ(snes_mod_audio_voice_active(h), 0) << "200 clip frames last 150 output frames";
       }},
      {"pitch and gain are clamped",
       [] {
         std::vector<int16_t> ramp(4000);
         for (int i = 0; i < 4000; i++) ramp[i] = (int16_t)(8 * i);
         int id = snes_mod_audio_register_pcm_s16(ramp.data(), 4000, 48000, 1);
         uint32_t h = snes_mod_audio_play_voice(id, 100);
         // The pitch is held to 4096, so the three frames read positions 0, 4 and 8, and 8 * 8 =
         // 64. The voice is left at frame 12.
         snes_mod_audio_set_voice_pitch(h, 100000);
         EXPECT_EQ(Mix(3)[2], 64) << "4096: 4 frames a step";
         snes_mod_audio_set_voice_pitch(h, 1);
         // A negative gain counts as 0 but the voice keeps moving: the muted frame takes it from
         // 12 to 12.25. The next two samples are therefore 8 * 12.25 = 98 and 8 * 12.5 = 100.
         snes_mod_audio_set_voice_gain(h, -5);
         EXPECT_EQ(Mix(1)[0], 0) << "gain 0 at frame 12";
         snes_mod_audio_set_voice_gain(h, 100);
         EXPECT_EQ(Mix(2), (std::vector<int16_t>{98, 100})) << "256: a quarter frame a step";
       }},
      {"gain 200 on a full-scale sample clamps rather than wrapping",
       [] {
         int up = Constant(32767), down = Constant(-32768);
         // Gain 200 doubles 32,767 to 65,534, which would come out as -2 if it were cut to 16
         // bits.
         snes_mod_audio_play(up, 200);
         EXPECT_EQ(Mix(4), std::vector<int16_t>(4, 32767));
         // Four of the clip's 100 frames have been played, so without this the loud positive voice
         // would add to the negative one.
         snes_mod_audio_stop_all();
         snes_mod_audio_play(down, 250);
         EXPECT_EQ(Mix(4), std::vector<int16_t>(4, -32768));
       }},
      {"unregistering a playing clip silences it at once",
       [] {
         int id = Constant(1000);
         // A loop has no end of its own, so the silence below can come only from removing the
         // clip.
         uint32_t h = snes_mod_audio_play_loop(id, 100, 0, 0);
         EXPECT_EQ(Mix(2), std::vector<int16_t>(2, 1000));
         snes_mod_audio_unregister(id);
         EXPECT_EQ(snes_mod_audio_voice_active(h), 0);
         EXPECT_EQ(Mix(2), std::vector<int16_t>(2, 0));
       }},
      {"a loop moves back by its length and a plain voice ends with its clip",
       [] {
         std::vector<int16_t> ramp(12);
         for (int i = 0; i < 12; i++) ramp[i] = (int16_t)(100 * i);
         int id = snes_mod_audio_register_pcm_s16(ramp.data(), 12, 48000, 1);
         uint32_t loop = snes_mod_audio_play_loop(id, 100, 6, 10);
         // The voice starts at frame 0, not at the loop start. The 950 is position 9.5, halfway
         // between frames 9 and 10: interpolation there reads the frame just past the loop, as
         // blending with frame 6 would give 750.
         snes_mod_audio_set_voice_pitch(loop, 1536);
         // 1.5 frames a step: 10.5 goes back to 6.5, 11 to 7.
         EXPECT_EQ(Mix(11), (std::vector<int16_t>{0, 150, 300, 450, 600, 750, 900, 650, 800, 950, 700}));
         snes_mod_audio_stop_voice(loop);
         EXPECT_EQ(snes_mod_audio_voice_active(loop), 0);
         uint32_t once = snes_mod_audio_play_voice(id, 100);
         std::vector<int16_t> expect(14, 0);
         for (int i = 0; i < 12; i++) expect[i] = (int16_t)(100 * i);
         EXPECT_EQ(Mix(14), expect);
         EXPECT_EQ(snes_mod_audio_voice_active(once), 0);
       }},
      {"stereo clips into mono and stereo blocks, mono clips into both channels",
       [] {
         const int16_t lr[] = {1001, -301, 1001, -301};
         int stereo = snes_mod_audio_register_pcm_s16(lr, 2, 48000, 2);
         int mono = Constant(50);
         snes_mod_audio_play(stereo, 100);
         snes_mod_audio_play(mono, 100);
         // A mono block gets the average of left and right: (1001 - 301) / 2 = 350, plus 50 from
         // the mono clip, makes 400.
         EXPECT_EQ(Mix(1)[0], (1001 - 301) / 2 + 50);
         // Both voices still have frames left and would add to the second pair.
         snes_mod_audio_stop_all();
         snes_mod_audio_play(stereo, 100);
         snes_mod_audio_play(mono, 100);
         EXPECT_EQ(Mix(1, 48000, 2), (std::vector<int16_t>{1051, -251}));
         std::vector<int16_t> untouched = {5, 5};
         // The mono voice is still playing, so a mix that went ahead would change the fives.
         snes_mod_audio_mix(untouched.data(), 1, 7999, 2);
         snes_mod_audio_mix(untouched.data(), 1, 48000, 3);
         EXPECT_EQ(untouched, (std::vector<int16_t>{5, 5})) << "a rate or channel count out of range mixes nothing";
       }},
  };
  for (const ClipCase &c : kCases) {
    SCOPED_TRACE(c.name);
    // SetUp runs once for the whole table, while the cases count on ids and voices starting from
    // 1.
    Clear();
    c.check();
  }
}

// The console's sound first, mod clips on top, in the block the device gets.
TEST_F(ModAudioTest, ClipsReachTheHostBlockAndStopOnResetAndLoad) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("nmi_counter")));
  // At this rate the 48,000 Hz clip moves one frame per output frame.
  RtlSetAudioOutputRate(48000);
  harness::RunFrames(10);
  std::vector<int16_t> block(2 * 800);
  RtlRenderAudio(block.data(), 800, 2);  // may end the fade-out of an earlier program's sound
  RtlRenderAudio(block.data(), 800, 2);
  ASSERT_EQ(block, std::vector<int16_t>(block.size(), 0)) << "the console is silent";

  int mono = Constant(1000, 48000);
  // At 16,000 Hz a step is a third of a frame, so the three frames loop every 9 output frames.
  // Identical frames keep the result constant through interpolation and wrapping.
  const int16_t lr[] = {1200, -800, 1200, -800, 1200, -800};
  int stereo = snes_mod_audio_register_pcm_s16(lr, 3, 16000, 2);
  ASSERT_NE(mono, 0);
  ASSERT_NE(stereo, 0);
  const struct {
    const char *name;
    int clip, gain;
    int16_t left, right;
  } kBlocks[] = {
      {"mono clip at half gain", mono, 50, 500, 500},
      {"stereo clip", stereo, 100, 1200, -800},
  };
  for (const auto &b : kBlocks) {
    SCOPED_TRACE(b.name);
    // The loop from the previous row would otherwise go on sounding under this one.
    snes_mod_audio_stop_all();
    uint32_t h = snes_mod_audio_play_loop(b.clip, b.gain, 0, 0);
    ASSERT_NE(h, 0u);
    RtlRenderAudio(block.data(), 800, 2);
    for (int i = 0; i < 800; i++) {
      ASSERT_EQ(block[2 * i], b.left) << "frame " << i;
      ASSERT_EQ(block[2 * i + 1], b.right) << "frame " << i;
    }
  }

  // A null buffer of size 0 asks for the snapshot's size; the second call fills the buffer and
  // must report the same size.
  std::vector<uint8_t> image(RtlSaveSnapshotToMemory(nullptr, 0));
  ASSERT_EQ(RtlSaveSnapshotToMemory(image.data(), image.size()), image.size());
  const struct {
    const char *name;
    std::function<void()> event;
  } kStops[] = {
      {"console reset", [] { RtlReset(1); }},
      {"snapshot load", [&] { ASSERT_EQ(RtlLoadSnapshotFromMemory(image.data(), image.size()), 1); }},
  };
  for (const auto &s : kStops) {
    SCOPED_TRACE(s.name);
    uint32_t handles[kModAudioVoices];
    for (uint32_t &h : handles) h = snes_mod_audio_play_loop(mono, 100, 0, 0);
    // Read before the event, since the count must rise by exactly one for a reset and for a load
    // alike.
    uint32_t generation = snes_mod_audio_reset_generation();
    s.event();
    EXPECT_EQ(snes_mod_audio_reset_generation(), generation + 1);
    for (uint32_t h : handles) EXPECT_EQ(snes_mod_audio_voice_active(h), 0);
  }
  // The output rate is global and outlives this test.
  RtlSetAudioOutputRate(32040);
}

}  // namespace
