// The system record: the console around the game code, its A-bus and B-bus,
// the CPU-side registers $4016/$4017 and $4200-$421F, and beam timing.
#pragma once

#include <cstdint>

struct Apu;
struct Cart;
struct Cpu;
struct Dma;
struct Ppu;
struct RtlStateStream;

// Timing of the console (master clocks).
enum {
  kSnesMasterClockHz = 21477272,
  kSnesClocksPerLine = 1364,
  kSnesLinesPerFrame = 262,
  kSnesClocksPerFrame = 357368,
  kSnesFirstVblankLine = 225,
  kSnesHdmaPoint = 1024,
  kSnesAutoJoyBusyClocks = 4224,
  // The largest general DMA: 12 clocks to start, then per channel 8 and 8 a
  // byte, eight channels of 65,536 bytes.
  kSnesGeneralDmaMaxClocks = 12 + 8 * (8 + 8 * 65536),
};

struct Snes {
  Cpu *cpu;    // owned
  Apu *apu;    // owned; its output ports answer $2140-$217F
  Ppu *ppu;    // owned
  Dma *dma;    // owned
  Cart *cart;  // owned
  // Pad words of ports 1 and 2 (bit 0 = B ... bit 11 = R): seats 0 and 1 of
  // the joypad unit, g_jp.pads, where the runtime stores them.
  uint16_t *port_pad;
  uint8_t strobe;        // bit 0 of the last $4016 write
  uint8_t serial_count[2];
  uint16_t latched_pad[2];
  uint8_t frame_skip;  // host neither draws nor presents the frame; never saved
  uint32_t wram_port_adr;  // $2180 address, 17 bits
  uint8_t *wram;           // 128 KiB, the caller's
  uint8_t nmi_flag;
  uint64_t master_clock;
  // --- from here on: the 96-byte timing block of the state stream ---
  uint16_t hpos;  // 0..1363
  uint16_t vpos;  // 0..261
  double apu_catchup;
  uint8_t h_irq_enabled, v_irq_enabled, nmi_enabled;
  uint16_t htime, vtime;
  uint8_t in_nmi;
  uint8_t irq_line;  // TIMEUP
  // IRQ diagnostics
  uint32_t irq_raised;
  uint32_t irq_missed_frames;
  uint16_t irq_missed_vtime;
  uint8_t irq_seen;
  uint32_t irq_late_count;
  uint32_t irq_late_key;
  uint16_t irq_late_line;
  uint16_t irq_late_by;
  uint32_t vtime_behind_count;
  uint16_t vtime_behind_vtime;
  uint16_t vtime_behind_line;
  uint8_t in_vblank;
  uint8_t hdma_beam_off;
  uint8_t auto_joy_enabled;
  uint16_t auto_joy_busy;
  uint8_t wrio_latch;
  uint8_t multiplicand;
  uint16_t mul_result;
  uint16_t dividend;
  uint16_t quotient;
};

typedef void SnesMasterClockChargeHook(Snes *snes, uint32_t clocks);
typedef void SnesWramWriteLogHook(uint32_t offset, uint8_t value, const char *source);

// The running console, published by the console start-up.
extern Snes *g_snes;
extern Cpu *g_snes_cpu;
extern Ppu *g_ppu;
extern Dma *g_dma;
// Source tag of picture-unit register writes: 0 CPU, 1 DMA, 2 HDMA, 3 replay.
extern uint8_t g_ppu_wlog_src;
// Last HDMAEN ($420C) value written.
extern uint8_t g_quillfen_last_hdmaen;

// Creates the record around the caller's 128 KiB work RAM with its CPU
// record, audio unit, DMA unit, picture unit and cartridge; nothing is reset.
Snes *snes_init(uint8_t *wram);
// Frees the parts and the record; the work RAM stays the caller's.
void snes_free(Snes *snes);
// Power-on state; the work RAM is cleared when clear_wram is non-zero.
void snes_reset(Snes *snes, int clear_wram);

// Stream version every component block consults (0 means 10).
void snes_saveload_set_version(uint32_t version);
uint32_t snes_saveload_get_version(void);
// The hardware state stream, both directions.
void snes_saveload(Snes *snes, RtlStateStream *s);
// The 96-byte timing block of the system record's section, alone.
void snes_saveload_timing(Snes *snes, RtlStateStream *s);

// A-bus (24-bit address).
uint8_t snes_read(Snes *snes, uint32_t adr);
void snes_write(Snes *snes, uint32_t adr, uint8_t val);
// B-bus (low byte of $21xx).
uint8_t snes_readBBus(Snes *snes, uint8_t adr);
void snes_writeBBus(Snes *snes, uint8_t adr, uint8_t val);
// CPU-side registers $4016/$4017, $4200-$421F.
uint8_t snes_readReg(Snes *snes, uint16_t adr);
void snes_writeReg(Snes *snes, uint16_t adr, uint8_t val);

// Advances the beam with events by up to `clocks`; adds what was advanced to
// master_clock. Returns early (fewer clocks) right after a timer IRQ point.
uint32_t snes_advance_master_cycles(Snes *snes, uint32_t clocks);
// Brings the beam to an absolute master-clock position (see snes.cpp). A
// target behind master_clock only moves the clock. One call walks at most
// one frame with events: whole frames before the last are skipped, leaving
// the beam where walking them would.
void snes_sync_master_clock(Snes *snes, uint64_t target);
// The master clock at which the beam meets its next event: the HDMA point,
// the end of the line, the timer IRQ point, or at once when an advance would
// start by reading the pads or noting a late IRQ. Bringing the beam to any
// clock below it, in one sync or in several, only counts clocks: the lines,
// flags and IRQ records come out the same.
uint64_t snes_beam_event_clock(const Snes *snes);
// snes_sync_master_clock for a target below snes_beam_event_clock, where the
// walk only counts clocks (the caller knows the beam has not changed since
// it asked for the event clock).
void snes_count_master_clock(Snes *snes, uint64_t target);
// Clocks from the beam to the start of `line` (0 at its start or for line >= 262).
uint32_t snes_master_clocks_until_line(const Snes *snes, uint32_t line);
// Clocks until the next timer IRQ fires; 0 when pending or impossible.
uint32_t snes_master_clocks_until_irq(const Snes *snes);
// Absolute position of the next timer IRQ counted from `now`; false when none.
bool snes_next_irq_master(const Snes *snes, uint64_t now, uint64_t *out);

void snes_set_hdma_beam_enabled(Snes *snes, int enabled);
void snes_set_raster_irq_beam_enabled(int enabled);
void snes_beam_hold(int hold);
void snes_set_master_clock_charge_hook(SnesMasterClockChargeHook *hook);
void snes_set_wram_write_log_hook(SnesWramWriteLogHook *hook);

// Runs the audio unit for the cycles owed by the CPU side (at most 10,000).
void snes_catchupApu(Snes *snes);
void snes_catchup_stats(uint64_t *calls, uint64_t *cycles);

// 16-bit bit reversal (pad word to JOY register order).
uint16_t SwapInputBits(uint16_t word);
