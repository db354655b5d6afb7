// Audio trace: recorder of what happens on the audio path. The hooks are
// called under the host's audio lock from the audio unit, the S-DSP and the
// audio renderer; they take no lock and allocate nothing.
#pragma once

#include <cstdint>

// Producer tag stored with every event: 0 none, 1 CPU-side catch-up, 2 audio side.
void audio_trace_set_producer(int tag);

// CPU-to-APU ports.
void audio_trace_on_cpu_port_write(int port, uint8_t value);
// A CPU write became visible to the sound CPU.
void audio_trace_on_cpu_port_apply(int port, uint8_t value);
void audio_trace_on_cpu_port_read(int port, uint8_t value);
// Sound-CPU side of the ports ($F4-$F7).
void audio_trace_on_spc_port_read(int port, uint8_t value);
void audio_trace_on_spc_port_write(int port, uint8_t value);

// S-DSP register write ($00-$7F).
void audio_trace_on_reg_write(uint8_t reg, uint8_t value);
// One output sample of the S-DSP; dropped when the ring was full; occupancy
// is the number of frames waiting afterwards.
void audio_trace_on_sample(int16_t left, int16_t right, bool dropped, uint32_t occupancy);
// Frames taken from the output ring (first is the old read index, ignored).
void audio_trace_on_consume(uint32_t first, uint32_t chunk, uint32_t occupancy);

// Host rendering: a block of priming silence or fade-out, a block cut short
// by an empty ring (silence frames inserted), frames dropped after fast-forward.
void audio_trace_on_output_priming(uint32_t occupancy);
void audio_trace_on_output_underflow(uint32_t occupancy, uint32_t silence);
void audio_trace_on_fast_forward_discard(uint32_t samples, uint32_t occupancy);
