// Mod sound clips and their mixer: up to 64 registered 16-bit PCM clips
// (16 MiB in all) played on eight voices with gain, pitch and loops, mixed
// into the host's output after the console's sound.
//
// Every operation but the mixer takes the audio lock (RtlApuLock) itself;
// snes_mod_audio_mix runs in the audio callback with the lock held by its
// caller. snes_mod_audio_stop_all and snes_mod_audio_mix, which the runtime
// calls, are declared in runtime/runtime_hooks.h.
#pragma once

#include <cstdint>

#include "runtime/runtime_hooks.h"

enum {
  kModAudioClipSlots = 64,
  kModAudioVoices = 8,
  kModAudioMaxTotalBytes = 16 * 1024 * 1024,
  kModAudioMaxSamples = 8 * 1024 * 1024,  // channels x frames of one clip
  kModAudioMinRate = 8000,
  kModAudioMaxRate = 192000,
  kModAudioMaxGain = 200,  // percent
  kModAudioMinPitch = 256,  // 1/1024ths of the clip's own speed
  kModAudioMaxPitch = 4096,
};

// Copies frames x channels interleaved samples (channels 1 or 2, rate
// 8,000-192,000 Hz); the clip id 1..64, or 0 when refused or full.
int snes_mod_audio_register_pcm_s16(const int16_t *samples, uint32_t frames, uint32_t rate, int channels);
// Frees the clip and silences the voices playing it; unknown ids are ignored.
void snes_mod_audio_unregister(int clip_id);

// Starts the clip once (gain in percent, clamped to 0..200): 1 when a voice
// started. A ninth sound replaces the first non-looping voice from the
// replacement cursor, or the voice at the cursor when all eight loop.
int snes_mod_audio_play(int clip_id, int gain);
// The same, giving the voice handle (0 when nothing started).
uint32_t snes_mod_audio_play_voice(int clip_id, int gain);
// Loops frames loop_start..loop_end-1 (an end of 0 or past the clip means the
// clip's end; a start at or past the end means 0); a loop shorter than 2
// frames is refused. The voice handle or 0.
uint32_t snes_mod_audio_play_loop(int clip_id, int gain, uint32_t loop_start, uint32_t loop_end);

// A handle stays valid while its voice plays that start; a reused voice
// makes older handles refer to nothing. 1 when the handle was valid.
int snes_mod_audio_set_voice_gain(uint32_t handle, int gain);
// Pitch in 1/1024ths (1024 = the clip's own speed), clamped to 256..4096.
int snes_mod_audio_set_voice_pitch(uint32_t handle, int pitch);
void snes_mod_audio_stop_voice(uint32_t handle);
int snes_mod_audio_voice_active(uint32_t handle);

// Raised by every snes_mod_audio_stop_all (console reset, snapshot load).
uint32_t snes_mod_audio_reset_generation(void);
