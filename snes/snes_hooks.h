// Calls the hardware model makes into the layers built on top of it. Each is
// declared here and defined above, under its own module's name; until that
// module stands its definition does nothing. The defining modules include
// this header, so a definition that drifts from its declaration fails to
// compile.
#pragma once

#include <cstdint>

// ---- Recompiled-code runtime (runtime/)

extern "C" {
// Frames emulated since reset (common_rtl); stamps the picture unit's write log.
extern uint32_t snes_frame_counter;
// Non-zero while the interpreter bridge drives the audio unit itself
// (interp_bridge); the beam then skips its own catch-up.
extern uint32_t g_interp_apu_driving;
// CPU write to an APU port, $2140-$217F (recomp_hw); takes the audio lock.
void RtlApuWrite(uint16_t adr, uint8_t val);
// The value a CPU read of an APU port returns after the read observers (recomp_hw).
uint8_t rtl_apu_port_observers_read(uint16_t adr, uint8_t val);
// Brings the audio unit to the CPU's present; the caller holds the audio lock.
void rtl_sync_apu_to_cpu_locked(void);
}
// The host device's output rate in Hz (audio_render); the MSU-1 resamples to it.
double RtlAudioOutputRate(void);
// One interpreted instruction's cost for coverage capture (tier2_capture):
// processor (0 S-CPU, 1 SA-1), 24-bit PC, X flag | M flag << 1, E flag,
// cycles; kept only while capture is on.
void tier2_capture_cpu_instruction(int processor, uint32_t pc24, int mx, int emulation, int cycles);

// ---- Host services (host/)

// PPU/DMA trace: one general DMA transfer (ppu_dma_trace).
void ppudma_record_dma(int channel, uint8_t b_adr, uint32_t src, uint32_t size);

// Audio trace (audio_trace): called under the audio lock; they take no lock
// and allocate nothing. Producer tag: 0 none, 1 CPU-side catch-up, 2 audio side.
void audio_trace_set_producer(int tag);
// A CPU port write became visible to the sound CPU.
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

// ---- Desktop host (host/)

// The one audio lock (host_main_audio): every user of the audio unit, its
// port queue and the output ring holds it; it nests per thread.
void RtlApuLock(void);
void RtlApuUnlock(void);

// ---- Mod runtime (mods/)

// SRAM size a mod asked the cartridge to have, or 0 (mod_runtime).
uint32_t snes_mod_runtime_synthetic_sram_size_c(void);
// Marks text-translation patches for re-application after a VRAM write (snes_text_xlate).
void snes_text_xlate_on_vram_write_c(uint32_t word_index, uint32_t unused);

// ---- Game hooks (game/)

// After every byte stored into work RAM, 17-bit offset (game_rtl).
void debug_on_wram_write_byte(uint32_t offset, uint8_t old_value, uint8_t new_value);
