// Beam frame driver: frames end at the start of scanline 225; NMI at frame
// start and IRQs follow the beam; the game's code runs on the interpreter
// bridge (which bounces into compiled routines); the picture unit records its
// register writes while the game runs and replays them line by line, with
// HDMA, when the frame is drawn.
//
// Emulation thread only. The driver's resume PC and WAI flag are not part of
// the plain snapshot; they travel in the rollback extra below.
#pragma once

#include <cstdint>

struct Ppu;

// Runs the game's code from where it stopped up to the next start of line
// 225 (357,368 master clocks when the beam already stands there). The first
// frame after a reset starts at the reset vector and delivers no NMI.
void snes_beam_frame_driver_run_frame(void);
// Renders the recorded frame into the picture unit's output (lines 1-224).
void snes_beam_frame_driver_draw_ppu_frame(void);
// The same, calling observer(ppu, line, user) after each line 1-224 is rendered.
typedef void BeamLineObserver(Ppu *ppu, int line, void *user);
void snes_beam_frame_driver_draw_ppu_frame_observed(BeamLineObserver *observer, void *user);
// Not booted (next frame starts at the reset vector), WAI flag clear.
void snes_beam_frame_driver_reset(void);

// Rollback extra "BFD2" (little-endian):
//   0   4   "BFD2"
//   4   4   resume PC (24 bits)
//   8   1   WAI-halted flag (0 or 1)
//   9   n   the picture unit's recording state "RAS1"
// Bound: the recording bound + 9.
uint64_t snes_beam_frame_driver_exec_state_bound(void);
// Bytes written into dst, or 0 (no dst, capacity below 9, recording not saved).
uint64_t snes_beam_frame_driver_exec_state_save(uint8_t *dst, uint64_t capacity);
// 1 when the block was taken; 0, with nothing changed, for a block of 9 bytes
// or less, a wrong magic, a flag above 1, a PC above 24 bits or a refused recording.
bool snes_beam_frame_driver_exec_state_load(const uint8_t *src, uint64_t length);

// The driver's resume PC (0 = not booted) and WAI flag, for the state tools.
uint32_t snes_beam_frame_driver_resume_pc(void);
bool snes_beam_frame_driver_wai_halted(void);
