// The audio unit: SPC700, S-DSP, audio RAM and the four CPU<->APU ports.
#pragma once

#include <cstdint>

struct RtlStateStream;

struct Apu {
  uint8_t ram[0x10000];
  uint32_t cycleCount;  // audio-unit cycles since reset
  uint8_t portsIn[4];   // CPU-to-APU ports as the sound CPU reads them
  uint8_t portsOut[4];  // APU-to-CPU ports (what the main CPU reads)
};

// Zero-filled unit; freed with apu_free.
Apu *apu_init(void);
void apu_free(Apu *apu);
void apu_reset(Apu *apu);
// Runs one audio-unit cycle.
void apu_cycle(Apu *apu);
// The audio-unit blocks of the hardware state stream.
void apu_saveload(Apu *apu, RtlStateStream *s);
