/*
 * Renders a stage sound once into a clip and replays that clip on request. TqeStageSoundPrepare
 * claims a slot and has Capture load a private audio unit from the ROM's tables, issue the sound's
 * command and record the result. TqeStageSoundPlay only looks up the slot, so a sound must be
 * prepared first.
 */
#include "game/tqe_sound.h"

#include <initializer_list>

#include "game/vrn_sound.h"
#include "host/mod_audio.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "snes/apu.h"

namespace {

enum : uint32_t {
  // Offsets into the ROM image. Block pointers take 3 bytes each, so block 88 is read at 0x5F69B +
  // 264 = 0x5F7A3.
  kBlockTable = 0x5F69B,
  kSetTable = 0x1AC2E0,
  kSetBank = 0x1A0000,
  kSampleAddresses = 0x1AD042,
  kSampleLengths = 0x1AD1BF,
  kCommands = 0x86D0,
};
constexpr int64_t kBudget = 400000000;
constexpr uint32_t kMaxBlocks = 64, kMaxSamples = 60;

struct Slot {
  uint32_t set;
  uint16_t sound;
  // Tells a used slot from a zeroed one, which would otherwise match set 0, sound 0.
  uint8_t claimed;
  int clip;
  uint32_t voice;
};
Slot slots[4];

uint8_t Byte(uint32_t offset) { return SnesRomImageByte(offset & 0x3FFFFF); }
uint16_t Read16(uint32_t offset) { return (uint16_t)(Byte(offset) | Byte(offset + 1) << 8); }
uint32_t Read24(uint32_t offset) { return Read16(offset) | (uint32_t)Byte(offset + 2) << 16; }

bool Blocks(SoundUpload *u, uint32_t b) { return SoundUploadList(u, Read24(kBlockTable + 3 * b), kMaxBlocks); }

// The set's own blocks, then each listed sample as one more block, then the end.
bool SampleSet(SoundUpload *u, uint32_t s) {
  const uint32_t header = kSetBank + Read16(kSetTable + 2 * s);
  u->source = kSetBank + Read16(header);
  uint16_t dest = Read16(header + 2);
  if (!SoundUploadBegin(u) || !SoundUploadBlocks(u, kMaxBlocks)) return false;
  // Samples are packed end to end: dest 0x4000 with length 0x120 puts the next at 0x4120. The list
  // ends at 0xFF or after 60 entries.
  for (uint32_t i = 0; i < kMaxSamples; i++) {
    const uint8_t n = Byte(header + 4 + i);
    if (n == 0xFF) break;
    const uint32_t from = Read24(kSampleAddresses + 3 * n) & 0x3FFFFF;
    const uint16_t length = Read16(kSampleLengths + 2 * n);
    if (!length || !SoundUploadData(u, from, length, dest)) return false;
    dest = (uint16_t)(dest + length);
    u->source = (from + length) & 0x3FFFFF;
  }
  return SoundUploadEnd(u);
}

int Capture(uint8_t command) {
  SoundUpload u{};
  u.apu = SoundUnitStart();
  if (!u.apu) return 0;
  u.byte = Byte;
  u.budget = kBudget;
  int clip = 0;
  bool ok = Blocks(&u, 88) && Blocks(&u, 86) && SampleSet(&u, 0);
  if (ok) {
    u.toggle = 0;
    // toggle is 0 here, so the two values are 0x81 and 0x01; the flip below then makes it 0x80.
    ok = SoundCommand(&u, (uint8_t)((u.toggle | 1) ^ 0x80), (uint8_t)(u.toggle | 1));
    u.toggle ^= 0x80;
  }
  // After a failure the remaining uploads are skipped, and the unit is still freed below.
  for (uint32_t b : {1u, 13u, 38u, 63u}) ok = ok && Blocks(&u, b);
  ok = ok && SampleSet(&u, 24);
  if (ok) {
    SoundDrain(u.apu);
    const uint8_t ask = (uint8_t)(command | u.toggle);
    if (SoundCommand(&u, ask ^ 0x80, ask)) clip = SoundCaptureClip(u.apu);
  }
  apu_free(u.apu);
  return clip;
}

Slot *Find(uint32_t set, uint16_t sound) {
  for (Slot &s : slots)
    if (s.claimed && s.set == set && s.sound == sound) return &s;
  return nullptr;
}

}  // namespace

int TqeStageSoundPrepare(uint32_t set, uint16_t sound) {
  if (Slot *s = Find(set, sound)) return (int)(s - slots);
  for (Slot &s : slots) {
    if (s.claimed) continue;
    s = Slot{set, sound, 1, 0, 0};
    // Other sounds, and failed captures, keep their slot with clip 0 and are not tried again.
    // Sound 0x234 reads its command at 0x86D0 + 0x34 = 0x8704.
    if (sound >= 0x200 && sound <= 0x2FF && set == 24 && g_rom) {
      const uint8_t command = Byte(kCommands + (sound & 0xFF));
      if (command) s.clip = Capture(command);
    }
    return (int)(&s - slots);
  }
  return -1;
}

void TqeStageSoundPlay(uint32_t set, uint16_t sound) {
  Slot *s = Find(set, sound);
  if (!s || !s->clip || RtlRepeatedFrame()) return;
  if (s->voice) snes_mod_audio_stop_voice(s->voice);
  s->voice = snes_mod_audio_play_voice(s->clip, 100);
}

int TqeStageSoundClip(uint32_t set, uint16_t sound) {
  const Slot *s = Find(set, sound);
  return s ? s->clip : 0;
}

void TqeStageSoundForgetForTests(void) {
  for (Slot &s : slots) s = Slot{};
}
