// Calls the recompiled-code runtime makes into the layers built on top of it
// (besides those of the hardware model, snes/snes_hooks.h). Each is declared
// here and defined above, under its own module's name; until that module
// stands its definition does nothing. The defining modules include this
// header, so a definition that drifts from its declaration fails to compile.
#pragma once

#include <cstdint>

#include "snes/snes_hooks.h"

// ---- Host services (host/)

// Records a line (cut to 191 characters) with its time since the first one
// for the exit and crash reports, and echoes it to stderr as
// "[host +%u.%03us] %s" (host_report).
void host_report_breadcrumb(const char *fmt, ...) __attribute__((format(printf, 1, 2)));
// PPU/DMA trace (ppu_dma_trace): the end of a frame, and an interrupt taken
// (kind 0 NMI, 1 IRQ).
void ppudma_frame_snapshot(void);
void ppudma_note_interrupt(int kind);
// Audio trace (audio_trace), under the audio lock.
void audio_trace_on_cpu_port_write(int port, uint8_t value);
// Host rendering: a block of priming silence or fade-out, a block cut short
// by an empty ring (silence frames inserted), frames dropped after fast-forward.
void audio_trace_on_output_priming(uint32_t occupancy);
void audio_trace_on_output_underflow(uint32_t occupancy, uint32_t silence);
void audio_trace_on_fast_forward_discard(uint32_t samples, uint32_t occupancy);
// Catch-ups: the APU cycles a guest-clock sync ran (flag: the frame-boundary
// producer), and the legacy wall-clock drive (consumer active, cycles added).
void audio_trace_on_guest_sync(int flag, uint64_t cycles);
void audio_trace_on_pace(int flag, uint64_t amount);
// The trace's monotonic wall clock in milliseconds.
uint64_t audio_trace_wall_ms(void);
// Mod sound clips (mod_audio): stop every playing clip (under the audio
// lock); add the playing clips into an interleaved signed 16-bit block.
void snes_mod_audio_stop_all(void);
void snes_mod_audio_mix(int16_t *block, int frames, int rate, int channels);
// 1 while run-ahead runs frames ahead: depth above 0, a console, no netplay (snes_runahead).
int snes_runahead_active(void);

// ---- Desktop host (host/)

// Nesting count of the audio lock on the calling thread (host_main_audio).
int RtlApuLockDepth(void);
// Records the message for the exit report, shows it, prints "Error: %s\n"
// and ends the process with status 1 (host_main_crash).
[[noreturn]] void Die(const char *message);

// ---- Mod runtime (mods/)

// Runs every registered per-frame mod callback (mod_runtime).
void snes_mod_runtime_frame_tick_c(void);
// 1 when a port filter swallows the CPU write to an APU port (mod_runtime).
int snes_mod_runtime_filter_apu_write_c(uint16_t adr, uint8_t val);

// ---- Game hooks (game/)

// Before every interpreted instruction (game_rtl).
void debug_on_block_enter(uint32_t pc24, uint16_t a, uint16_t x, uint16_t y);
// After every whole-word CPU-bus write into work RAM (game_rtl).
void debug_on_wram_write_word(uint32_t offset, uint16_t old_value, uint16_t new_value);

// ---- Netplay (netplay/)

// Non-zero while a netplay match runs (snes_netplay).
int snes_netplay_active(void);
// Determinism probe (snes_rb_probe): non-zero when QUILLFEN_RB_PROBE armed
// it; called after every frame with its packed input word.
int snes_rb_probe_armed(void);
void snes_rb_probe_after_frame(uint32_t input);
