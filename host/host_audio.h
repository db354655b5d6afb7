// Desktop host: the audio device's state; owned by host/host_main_audio.cpp.
// The block fields and counters change under the audio lock (the device
// callback runs on SDL's audio thread).
#pragma once

#include <cstdint>

#include "host/host_clock.h"

enum {
  kAudioPrefillStart = 2136,
  kAudioHighWaterStart = 4096,
  kAudioCushionMax = 4608,
};

struct HostAudio {
  uint32_t device;  // SDL device id, 0 without sound
  uint8_t channels;
  int32_t frames_per_block;
  uint8_t primed;
  uint32_t prefill = kAudioPrefillStart;
  uint32_t high_water = kAudioHighWaterStart;
  uint32_t request_max;
  uint64_t callback_count;
  uint32_t underflow_blocks;
  uint32_t excess_dropped;  // frames dropped beyond the high-water mark
  int32_t device_hz;        // the device's nominal rate
  double made_hz;           // nominal S-DSP samples per real second
  SnesHostRateMeter made;   // audio cycles the frames gave the S-DSP
  SnesHostRateMeter played; // frames the device took
  uint8_t unavailable;
  int32_t mixer_volume = 128;  // output gain 0..128
  void *spc_player;            // the game's sound player, or null
};

extern HostAudio g_host_audio;
