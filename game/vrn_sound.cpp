/*
 * Turns an effect of the earlier game into a mixer clip by playing it once on a short-lived audio
 * unit, so that playing it later touches nothing but the mixer. A render starts a unit, uploads
 * three block lists, drains the start-up output, sends the effect's command and records what comes
 * out. The upload steps must run in the order begin, blocks, end: they hand source, counter and
 * budget on to each other through SoundUpload. What survives a render is kept per effect, indexed
 * by the low seven bits of its id.
 */
#include "game/vrn_sound.h"

#include <cstdlib>
#include <initializer_list>

#include "game/vrn_rom.h"
#include "host/mod_audio.h"
#include "runtime/common_rtl.h"
#include "snes/apu.h"
#include "snes/dsp.h"

namespace {

constexpr uint32_t kWaitStep = 64, kRetryHandshake = 4096;
// At 32,000 Hz, 96,000 frames cap a clip at three seconds. Running 8,192 cycles per 256 frames
// matches 32 cycles per frame.
constexpr uint32_t kCaptureFrames = 96000, kPiece = 256, kPieceCycles = 8192;
constexpr uint32_t kTail = 6400, kSilenceLimit = 16000;
constexpr int kAudible = 17;
// One budget covers the handshake waits of a whole render, not of each list. SoundDrain and
// SoundCaptureClip run the unit without spending it.
constexpr int64_t kVrnBudget = 200000000;
constexpr uint32_t kBlockTable = 0x190;

SoundRegisterClip *register_clip;
unsigned captures;

int clips[128];
uint32_t voices[128];
// Set before the first step that can fail, so a failed render is not repeated until VrnSoundReset.
bool tried[128];

uint16_t Read16(const SoundUpload *u, uint32_t offset) {
  return (uint16_t)(u->byte(offset & 0x3FFFFF) | u->byte((offset + 1) & 0x3FFFFF) << 8);
}

uint32_t Read24(uint8_t (*byte)(uint32_t), uint32_t offset) {
  return byte(offset) | byte(offset + 1) << 8 | (uint32_t)byte(offset + 2) << 16;
}

// Runs 64-cycle steps until out(apu) holds; false when the budget ran out.
template <typename Done>
bool Wait(SoundUpload *u, Done done) {
  while (!done()) {
    // The condition is tested first, so an answer already there succeeds on an empty budget. With
    // 65 cycles left one more step runs; with 64 none does.
    if (u->budget <= kWaitStep) return false;
    apu_run(u->apu, kWaitStep);
    u->budget -= kWaitStep;
  }
  return true;
}

bool Echoed(SoundUpload *u, uint8_t value) {
  return Wait(u, [&] { return u->apu->portsOut[0] == value; });
}

void Port(SoundUpload *u, uint8_t port, uint8_t value) { apu_writePortNow(u->apu, port, value); }

uint8_t VrnByte(uint32_t offset) {
  const uint8_t *image = VrnRom();
  return image ? image[offset & 0x3FFFFF] : 0;
}

}  // namespace

// ---- Private audio units ----------------------------------------------------

Apu *SoundUnitStart(void) {
  captures++;
  Apu *apu = apu_init();
  if (!apu) return nullptr;
  apu_setPrivate(apu);
  apu_reset(apu);
  apu_run(apu, 20000);
  return apu;
}

bool SoundUploadBegin(SoundUpload *u) {
  Port(u, 1, 0x10);
  uint32_t steps = 0;
  const bool ready = Wait(u, [&] {
    if (u->apu->portsOut[0] == 0xAA && u->apu->portsOut[1] == 0xBB) return true;
    // The request is repeated every 4,096 steps of 64 cycles, which is every 262,144 cycles.
    if (++steps % kRetryHandshake == 0) Port(u, 1, 0x10);
    return false;
  });
  u->counter = 0xCC;
  return ready;
}

bool SoundUploadData(SoundUpload *u, uint32_t from, uint32_t count, uint16_t dest) {
  Port(u, 1, 0xFF);
  Port(u, 2, (uint8_t)dest);
  Port(u, 3, (uint8_t)(dest >> 8));
  // Port 0 goes last because the receiver waits for it to change; address and port 1 must be in
  // place by then.
  Port(u, 0, u->counter);
  if (!Echoed(u, u->counter)) return false;
  uint8_t index = 0;
  for (uint32_t i = 0; i < count; i++) {
    index = (uint8_t)i;
    Port(u, 1, u->byte((from + i) & 0x3FFFFF));
    Port(u, 0, index);
    if (!Echoed(u, index)) return false;
  }
  // The next counter must differ from the index that would follow, and must not be 0. After 100
  // bytes the last index is 99 and the counter 101; a last index of 254 gives 256, which becomes
  // 1.
  const unsigned next = (unsigned)index + 2;
  u->counter = (uint8_t)(next > 255 ? 1 : next);
  return true;
}

bool SoundUploadBlocks(SoundUpload *u, uint32_t max_blocks) {
  for (uint32_t n = 0;; n++) {
    const uint16_t length = Read16(u, u->source);
    if (!length) {
      u->source = (u->source + 2) & 0x3FFFFF;
      return true;
    }
    // Checked after the zero length, so a list of exactly max_blocks blocks still succeeds.
    if (max_blocks && n >= max_blocks) return false;
    const uint16_t dest = Read16(u, u->source + 2);
    if (!SoundUploadData(u, u->source + 4, length, dest)) return false;
    u->source = (u->source + 4 + length) & 0x3FFFFF;
  }
}

bool SoundUploadEnd(SoundUpload *u) {
  const uint16_t entry = Read16(u, u->source);
  // 0xAA is what SoundUploadBegin waits for on port 0, so the final counter steps over it.
  const uint8_t counter = u->counter == 0xAA ? 0xAB : u->counter;
  Port(u, 1, 0);
  Port(u, 2, (uint8_t)entry);
  Port(u, 3, (uint8_t)(entry >> 8));
  Port(u, 0, counter);
  u->counter = counter;
  return Echoed(u, counter);
}

bool SoundUploadList(SoundUpload *u, uint32_t source, uint32_t max_blocks) {
  u->source = source & 0x3FFFFF;
  return SoundUploadBegin(u) && SoundUploadBlocks(u, max_blocks) && SoundUploadEnd(u);
}

bool SoundCommand(SoundUpload *u, uint8_t value, uint8_t answer) {
  Port(u, 0, value);
  return Echoed(u, answer);
}

void SoundDrain(Apu *apu) {
  apu_run(apu, 102400);
  int16_t scratch[512 * 2];
  while (dsp_available(apu->dsp) && dsp_getSamples(apu->dsp, scratch, 512) > 0) {
  }
}

int SoundCaptureClip(Apu *apu) {
  int16_t *buffer = static_cast<int16_t *>(malloc(sizeof(int16_t) * 2 * kCaptureFrames));
  if (!buffer) return 0;
  uint32_t taken = 0, end = 0;
  bool silent = false;
  while (taken < kCaptureFrames) {
    apu_run(apu, kPieceCycles);
    const uint32_t want = kCaptureFrames - taken < kPiece ? kCaptureFrames - taken : kPiece;
    const int got = dsp_getSamples(apu->dsp, buffer + 2 * taken, (int)want);
    if (got <= 0) break;
    for (int i = 0; i < got; i++) {
      const int l = buffer[2 * (taken + i)], r = buffer[2 * (taken + i) + 1];
      if (abs(l) >= kAudible || abs(r) >= kAudible) end = taken + i + 1;
    }
    // Frames up to the last audible one are kept; 6,400 quiet frames (0.2 s) after it end the
    // recording, and more than 16,000 frames without any sound give it up.
    taken += (uint32_t)got;
    if (end && taken - end >= kTail) break;
    if (!end && taken > kSilenceLimit) {
      silent = true;
      break;
    }
  }
  int clip = 0;
  if (end && !silent) clip = (register_clip ? register_clip : snes_mod_audio_register_pcm_s16)(buffer, end, 32000, 2);
  free(buffer);
  return clip;
}

void SoundSetRegisterForTests(SoundRegisterClip *fn) { register_clip = fn; }
unsigned SoundCapturesForTests(void) { return captures; }

// ---- The earlier game's effects ---------------------------------------------

void VrnSoundPrepare(unsigned id) {
  const unsigned e = id & 0x7F;
  if (tried[e]) return;
  tried[e] = true;
  if (!VrnRom()) return;
  SoundUpload u{};
  u.apu = SoundUnitStart();
  if (!u.apu) return;
  u.byte = VrnByte;
  u.budget = kVrnBudget;
  bool ok = true;
  for (uint32_t b : {49u, 46u, 47u}) {
    ok = SoundUploadList(&u, Read24(VrnByte, kBlockTable + 3 * b), 0);
    if (!ok) break;
    u.toggle = (uint8_t)(~u.counter & 0x80);
  }
  if (ok) {
    SoundDrain(u.apu);
    // The byte sent has the counter's bit 7 and the awaited answer the opposite one. For effect 5
    // and a final counter of 0x90, toggle is 0, 0x85 is sent and 0x05 awaited.
    const uint8_t ask = (uint8_t)(e | u.toggle);
    if (SoundCommand(&u, ask ^ 0x80, ask)) clips[e] = SoundCaptureClip(u.apu);
  }
  apu_free(u.apu);
}

void VrnSoundPlay(unsigned id) {
  const unsigned e = id & 0x7F;
  if (!clips[e] || RtlRepeatedFrame()) return;
  if (voices[e]) snes_mod_audio_stop_voice(voices[e]);
  voices[e] = snes_mod_audio_play_voice(clips[e], 100);
}

int VrnSoundClip(unsigned id) { return clips[id & 0x7F]; }
uint32_t VrnSoundVoice(unsigned id) { return voices[id & 0x7F]; }

void VrnSoundReset(void) {
  for (unsigned e = 0; e < 128; e++) {
    if (clips[e]) snes_mod_audio_unregister(clips[e]);
    clips[e] = 0;
    voices[e] = 0;
    tried[e] = false;
  }
}
