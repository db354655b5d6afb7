/*
 * Keeps fixed tables of 16-bit PCM clips and playing voices, and adds the voices onto output
 * blocks. Registering copies samples into a clip slot; starting a voice ties it to that clip and
 * yields a handle for later gain, pitch, stop and status calls. The mixer then advances each busy
 * voice one output frame at a time and frees it at its end. Both tables are shared with the mixer,
 * so the control functions take the APU lock themselves, while the mixer expects it to be held
 * already.
 */
#include "host/mod_audio.h"

#include <cstdlib>
#include <cstring>

#include "snes/snes_hooks.h"

namespace {

struct ModClip {
  int16_t *samples;  // owned, channels interleaved; null when the slot is free
  uint32_t frames;
  uint32_t rate;
  int channels;
};

struct ModVoice {
  int clip;           // 0 when free
  // The high 32 bits are the frame index and the low 32 the fraction between frames.
  uint64_t position;  // frames, 32.32 fixed point
  int gain;
  int pitch;
  int loop;
  uint32_t loop_start, loop_end;
  uint32_t generation;
};

// Holds the APU lock for a scope, so early returns release it too.
struct LockGuard {
  LockGuard() { RtlApuLock(); }
  ~LockGuard() { RtlApuUnlock(); }
};

// Keeps 27 bits, so a generation shifted left by 4 leaves room for the slot number and the top bit
// clear.
constexpr uint32_t kGenerationMask = 0x7ffffff;

}  // namespace

static ModClip s_clips[kModAudioClipSlots];
static uint64_t s_total_bytes;
static ModVoice s_voices[kModAudioVoices];
static uint32_t s_voice_generation;
static int s_cursor;
static uint32_t s_reset_generation;

static int ClampInt(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

static const ModClip *ClipById(int id) {
  if (id < 1 || id > kModAudioClipSlots || !s_clips[id - 1].samples) return nullptr;
  return &s_clips[id - 1];
}

// The busy voice a handle names, or null.
static ModVoice *VoiceByHandle(uint32_t handle) {
  // The low four bits hold slot + 1, so 0 names no voice. The generation must match as well, or an
  // old handle would control whatever sound took over the slot.
  uint32_t n = handle & 15;
  if (n < 1 || n > kModAudioVoices) return nullptr;
  ModVoice *v = &s_voices[n - 1];
  if (!v->clip || (v->generation & kGenerationMask) != handle >> 4) return nullptr;
  return v;
}

int snes_mod_audio_register_pcm_s16(const int16_t *samples, uint32_t frames, uint32_t rate, int channels) {
  // The product is taken in 64 bits, so a huge frame count can't wrap past the limit.
  if ((channels != 1 && channels != 2) || rate < kModAudioMinRate || rate > kModAudioMaxRate || frames == 0 ||
      !samples || (uint64_t)frames * (uint64_t)channels > kModAudioMaxSamples)
    return 0;
  uint64_t bytes = (uint64_t)frames * (uint64_t)channels * sizeof(int16_t);
  LockGuard lock;
  if (s_total_bytes + bytes > kModAudioMaxTotalBytes) return 0;
  int slot = 0;
  while (slot < kModAudioClipSlots && s_clips[slot].samples) slot++;
  if (slot == kModAudioClipSlots) return 0;
  int16_t *copy = (int16_t *)malloc((size_t)bytes);
  if (!copy) return 0;
  memcpy(copy, samples, (size_t)bytes);
  // Tables and byte total change only after the copy succeeded; a refusal leaves them as they
  // were.
  s_clips[slot] = ModClip{copy, frames, rate, channels};
  s_total_bytes += bytes;
  return slot + 1;
}

void snes_mod_audio_unregister(int clip_id) {
  LockGuard lock;
  if (!ClipById(clip_id)) return;
  // Voices must go before the samples are freed, or the mixer would read released memory.
  for (ModVoice &v : s_voices)
    if (v.clip == clip_id) v = ModVoice{};
  ModClip &c = s_clips[clip_id - 1];
  s_total_bytes -= (uint64_t)c.frames * (uint64_t)c.channels * sizeof(int16_t);
  free(c.samples);
  c = ModClip{};
}

// Starts a voice; the caller holds the lock. The handle, or 0.
static uint32_t StartVoice(int clip_id, int gain, int loop, uint32_t loop_start, uint32_t loop_end) {
  const ModClip *clip = ClipById(clip_id);
  if (!clip) return 0;
  if (loop) {
    // An end of 0 or past the clip means the clip's end, and a start not before the end becomes 0:
    // with 1000 frames, start 1200 and end 0 give 0 to 1000. The end is exclusive.
    if (loop_end == 0 || loop_end >= clip->frames) loop_end = clip->frames;
    if (loop_start >= loop_end) loop_start = 0;
    if (loop_end - loop_start < 2) return 0;
  } else {
    loop_start = loop_end = 0;
  }
  int chosen = -1;
  for (int i = 0; i < kModAudioVoices && chosen < 0; i++)
    if (!s_voices[i].clip) chosen = i;
  // With no free voice, the first non-looping one from the cursor on is replaced; if all loop, the
  // one at the cursor is.
  for (int k = 0; k < kModAudioVoices && chosen < 0; k++) {
    int i = (s_cursor + k) % kModAudioVoices;
    if (!s_voices[i].loop) chosen = i;
  }
  if (chosen < 0) chosen = s_cursor;
  s_cursor = (chosen + 1) % kModAudioVoices;
  ModVoice &v = s_voices[chosen];
  v.position = 0;
  v.generation = ++s_voice_generation;
  v.pitch = 1024;
  v.gain = ClampInt(gain, 0, kModAudioMaxGain);
  v.clip = clip_id;
  v.loop = loop;
  v.loop_start = loop_start;
  v.loop_end = loop_end;
  // Slot 0 with generation 1 gives 1 << 4 | 1 = 17.
  return (v.generation & kGenerationMask) << 4 | (uint32_t)(chosen + 1);
}

int snes_mod_audio_play(int clip_id, int gain) { return snes_mod_audio_play_voice(clip_id, gain) != 0; }

uint32_t snes_mod_audio_play_voice(int clip_id, int gain) {
  LockGuard lock;
  return StartVoice(clip_id, gain, 0, 0, 0);
}

uint32_t snes_mod_audio_play_loop(int clip_id, int gain, uint32_t loop_start, uint32_t loop_end) {
  LockGuard lock;
  return StartVoice(clip_id, gain, 1, loop_start, loop_end);
}

int snes_mod_audio_set_voice_gain(uint32_t handle, int gain) {
  LockGuard lock;
  ModVoice *v = VoiceByHandle(handle);
  if (v) v->gain = ClampInt(gain, 0, kModAudioMaxGain);
  return v != nullptr;
}

int snes_mod_audio_set_voice_pitch(uint32_t handle, int pitch) {
  LockGuard lock;
  ModVoice *v = VoiceByHandle(handle);
  if (v) v->pitch = ClampInt(pitch, kModAudioMinPitch, kModAudioMaxPitch);
  return v != nullptr;
}

void snes_mod_audio_stop_voice(uint32_t handle) {
  LockGuard lock;
  if (ModVoice *v = VoiceByHandle(handle)) *v = ModVoice{};
}

int snes_mod_audio_voice_active(uint32_t handle) {
  LockGuard lock;
  return VoiceByHandle(handle) != nullptr;
}

void snes_mod_audio_stop_all(void) {
  LockGuard lock;
  // Clips stay registered. The voice generation isn't reset, so handles from before don't match
  // the next voices started.
  for (ModVoice &v : s_voices) v = ModVoice{};
  s_cursor = 0;
  s_reset_generation++;
}

uint32_t snes_mod_audio_reset_generation(void) {
  LockGuard lock;
  return s_reset_generation;
}

// Channel ch of frame n, interpolated toward frame n + 1 by the fraction f
// (2^-32 units); the last frame holds.
static inline int32_t Interpolate(const ModClip &c, uint32_t n, uint32_t f, int ch) {
  int32_t s0 = c.samples[(size_t)n * c.channels + ch];
  int32_t s1 = n + 1 < c.frames ? c.samples[(size_t)(n + 1) * c.channels + ch] : s0;
  // The product needs 64 bits. Halfway (f = 2^31) from 100 to 200 gives 150.
  return s0 + (int32_t)(((int64_t)f * (s1 - s0)) / ((int64_t)1 << 32));
}

static inline int16_t Clamp16(int32_t v) { return (int16_t)(v < -32768 ? -32768 : v > 32767 ? 32767 : v); }

// The audio callback: the caller holds the audio lock. No allocation.
void snes_mod_audio_mix(int16_t *block, int frames, int rate, int channels) {
  if ((channels != 1 && channels != 2) || rate < kModAudioMinRate || rate > kModAudioMaxRate || frames <= 0 ||
      !block)
    return;
  bool stereo = channels == 2;
  for (int i = 0; i < frames; i++) {
    int16_t *out = block + (size_t)i * channels;
    // Starts from what the block already holds, so voices are added to it; clamping waits until
    // all are summed.
    int32_t left = out[0];
    int32_t right = stereo ? out[1] : 0;
    for (ModVoice &v : s_voices) {
      if (!v.clip) continue;
      const ModClip *clip = ClipById(v.clip);
      uint32_t n = (uint32_t)(v.position >> 32);
      if (!clip || n >= clip->frames) {
        v = ModVoice{};
        continue;
      }
      uint32_t f = (uint32_t)v.position;
      int32_t l, r;
      if (!stereo && clip->channels == 2) {
        l = (Interpolate(*clip, n, f, 0) + Interpolate(*clip, n, f, 1)) / 2;
        r = 0;
      } else {
        l = Interpolate(*clip, n, f, 0);
        r = stereo ? Interpolate(*clip, n, f, clip->channels == 2 ? 1 : 0) : 0;
      }
      // Gain is a percentage: 100 leaves the sample unchanged.
      left += v.gain * l / 100;
      if (stereo) right += v.gain * r / 100;

      int pitch = v.pitch < 1 ? 1024 : v.pitch;
      // Clip frames per output frame, in 32.32; pitch 1024 is normal speed. A 22050 Hz clip at
      // 44100 Hz output steps by 2^31, half a frame.
      uint64_t step = (((uint64_t)clip->rate << 32) / (uint64_t)rate) * (uint64_t)pitch / 1024;
      uint64_t next = v.position + step;
      if (next < v.position) {
        v = ModVoice{};
        continue;
      }
      v.position = next;
      uint32_t frame = (uint32_t)(next >> 32);
      if (v.loop && frame >= v.loop_end) {
        // Subtracting the loop length keeps the fraction: in a loop from 100 to 200, 200.5 becomes
        // 100.5. If one step overshoots by more than a whole loop, as 349 becoming 249, the voice
        // restarts at the loop start.
        v.position -= (uint64_t)(v.loop_end - v.loop_start) << 32;
        frame = (uint32_t)(v.position >> 32);
        if (frame < v.loop_start || frame >= v.loop_end) v.position = (uint64_t)v.loop_start << 32;
      } else if (!v.loop && frame >= clip->frames) {
        v = ModVoice{};
      }
    }
    out[0] = Clamp16(left);
    if (stereo) out[1] = Clamp16(right);
  }
}
