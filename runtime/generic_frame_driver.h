// Generic frame driver, for content variants: a fixed budget of 357,368
// master clocks per frame, a boot policy of memory pokes, and a simplified
// HDMA that writes only picture-unit registers while the frame is drawn.
// Also the interrupt frame both frame drivers push before a handler.
//
// Emulation thread only.
#pragma once

struct Snes;

#include <cstdint>

struct DmaChannel;
struct RtlGameInfo;

// ---------------------------------------------------------------------------
// Boot policy: pokes applied in order at the first frame, then the entry PC
// (0 = the reset vector).
// ---------------------------------------------------------------------------
struct FrameDriverBootPoke {
  uint32_t address;  // 24-bit
  uint8_t value;
};
struct FrameDriverBootPolicy {
  FrameDriverBootPoke pokes[8];
  uint32_t poke_count;  // at most 8
  uint32_t entry_pc;    // 24-bit; 0 = reset vector
};

// Copies the policy (counts above 8 stored as 8); null clears it.
void snes_generic_frame_driver_set_boot_policy(const FrameDriverBootPolicy *policy);
// The stored policy (the driver's; all zero when none was set).
const FrameDriverBootPolicy *snes_generic_frame_driver_boot_policy(void);
// Resume PC 0: the next frame boots.
void snes_generic_frame_driver_reset(void);
void snes_generic_frame_driver_run_frame(void);
// Renders lines 0-224 with the raster IRQ and the simplified HDMA, each
// line's HDMA after the line (line L shows the HDMA of line L - 1).
void snes_generic_frame_driver_draw_ppu_frame(void);
// The driver's one static record, zeroed and refilled: title (a non-empty
// text replaces the 64-byte title, initially "variant"), run_one_frame,
// draw_ppu_frame, save prefix "save", session_reset.
const RtlGameInfo *snes_generic_frame_driver_game_info(const char *title);

// Packs g_cpu's flags into P and pushes bank (native mode only), PC high,
// PC low and P through cpu_write8 at S in bank 0.
void cpu_push_interrupt_frame_at(uint32_t pc24);
// After the push: the 65816 interrupt entry sets I and clears D.
void cpu_enter_interrupt_flags(void);

// Both drivers: the 16-bit vector at adr (read through the system bus).
uint16_t frame_driver_read_vector(Snes *snes, uint32_t adr);
// Both drivers: runs an interrupt handler on the bridge from the vector at
// vector_adr for a CPU that stopped at resume_pc (interrupt frame pushed, I
// set, D clear), with the master-clock deadline (0: none). Returns the resume
// PC the handler leaves, or resume_pc when it leaves none.
uint32_t frame_driver_run_interrupt(Snes *snes, uint32_t vector_adr, uint64_t deadline, uint32_t resume_pc);

// ---------------------------------------------------------------------------
// Simplified HDMA (one record per DMA channel, rebuilt for every drawn frame)
// ---------------------------------------------------------------------------
struct SimpleHdma {
  const uint8_t *table;  // null: finished
  const uint8_t *data;   // indirect data
  uint8_t line_counter;
  uint8_t flags;         // bit 6 indirect, bits 0-2 mode
  uint8_t b_adr;
  uint8_t ind_bank;
};
// Turns beam HDMA off and sets the channel up from the DMA channel record.
void SimpleHdma_Init(SimpleHdma *c, const DmaChannel *ch);
// One line; a table or data pointer that leaves work RAM and the ROM image
// finishes the channel.
void SimpleHdma_DoLine(SimpleHdma *c);
// Work RAM for bank $7E/$7F and the low mirror, else the ROM (never null with a ROM).
const uint8_t *SimpleHdma_GetPtr(uint32_t adr24);
