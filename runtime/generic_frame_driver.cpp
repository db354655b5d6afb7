/*
 * Drives a game in two halves that share one resume PC: the run step gives the interpreter bridge
 * a master-clock budget, and the draw step renders the picture line by line. The address where a
 * bridge call stopped is carried to the next one, whether that runs main code or an interrupt
 * handler. A resume PC of 0 means not booted, so the next run step boots instead of taking an NMI.
 * The draw step feeds HDMA from per-channel cursors that it rebuilds before its first line.
 */
#include "runtime/generic_frame_driver.h"

#include <cstdio>
#include <cstring>

#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/interp_bridge.h"
#include "snes/cart.h"
#include "snes/dma.h"
#include "snes/ppu.h"
#include "snes/snes.h"

enum : uint32_t { kGenericPassLimit = 64 };

static uint32_t s_resume_pc;  // 24-bit; 0 = not booted
static FrameDriverBootPolicy s_policy;
static RtlGameInfo s_info;
static char s_title[64] = "variant";

// ---------------------------------------------------------------------------
// Interrupt frame
// ---------------------------------------------------------------------------

void cpu_push_interrupt_frame_at(uint32_t pc24) {
  CpuState *cpu = &g_cpu;
  uint8_t p = (uint8_t)((cpu->N ? 0x80 : 0) | (cpu->V ? 0x40 : 0) | (cpu->m ? 0x20 : 0) | (cpu->x ? 0x10 : 0) |
                        (cpu->decimal ? 0x08 : 0) | (cpu->I ? 0x04 : 0) | (cpu->Z ? 0x02 : 0) | (cpu->C ? 0x01 : 0));
  cpu->P = p;
  auto push = [cpu](uint8_t v) {
    cpu_write8(cpu, 0, cpu->S, v);
    cpu->S = (uint16_t)(cpu->S - 1);
  };
  // High bytes go first because the stack grows down and RTI pulls in the opposite order. In
  // native mode with S = $01FF and PC $008123, the bytes $00, $81, $23 and P land at $01FF down to
  // $01FC, leaving S = $01FB.
  if (!cpu->e) push((uint8_t)(pc24 >> 16));
  push((uint8_t)(pc24 >> 8));
  push((uint8_t)pc24);
  push(p);
}

void cpu_enter_interrupt_flags(void) {
  g_cpu.I = 1;
  g_cpu.decimal = 0;
}

// ---------------------------------------------------------------------------
// Boot policy and game record
// ---------------------------------------------------------------------------

void snes_generic_frame_driver_set_boot_policy(const FrameDriverBootPolicy *policy) {
  s_policy = policy ? *policy : FrameDriverBootPolicy{};
  if (s_policy.poke_count > 8) s_policy.poke_count = 8;
}

const FrameDriverBootPolicy *snes_generic_frame_driver_boot_policy(void) { return &s_policy; }

void snes_generic_frame_driver_reset(void) { s_resume_pc = 0; }

const RtlGameInfo *snes_generic_frame_driver_game_info(const char *title) {
  if (title && *title) snprintf(s_title, sizeof(s_title), "%s", title);
  s_info = RtlGameInfo{};
  s_info.title = s_title;
  s_info.run_one_frame = snes_generic_frame_driver_run_frame;
  s_info.draw_ppu_frame = snes_generic_frame_driver_draw_ppu_frame;
  s_info.save_prefix = "save";
  s_info.session_reset = snes_generic_frame_driver_reset;
  return &s_info;
}

// ---------------------------------------------------------------------------
// Frame
// ---------------------------------------------------------------------------

uint16_t frame_driver_read_vector(Snes *snes, uint32_t adr) {
  return (uint16_t)(snes_read(snes, adr) | snes_read(snes, adr + 1) << 8);
}

uint32_t frame_driver_run_interrupt(Snes *snes, uint32_t vector_adr, uint64_t deadline, uint32_t resume_pc) {
  cpu_push_interrupt_frame_at(resume_pc);
  cpu_enter_interrupt_flags();
  interp_bridge_set_master_deadline(deadline);
  interp_bridge_run_interrupt(&g_cpu, frame_driver_read_vector(snes, vector_adr));
  interp_bridge_set_master_deadline(0);
  uint32_t pc = interp_bridge_lle_resume_pc();
  return pc ? pc : resume_pc;
}

static void TakeResumePc() {
  // A 0 from the bridge keeps the old address; storing it would make the next frame boot again.
  if (uint32_t pc = interp_bridge_lle_resume_pc()) s_resume_pc = pc;
}

static void RunInterrupt(Snes *snes, uint32_t vector_adr, uint64_t deadline) {
  s_resume_pc = frame_driver_run_interrupt(snes, vector_adr, deadline, s_resume_pc);
}

static void Boot(Snes *snes) {
  // Read before the pokes, so a poke cannot change which reset address is used; only entry_pc
  // replaces it.
  s_resume_pc = frame_driver_read_vector(snes, 0xfffc);
  const FrameDriverBootPolicy &p = s_policy;
  uint32_t n = p.poke_count > 8 ? 8 : p.poke_count;
  for (uint32_t i = 0; i < n; i++) snes_write(snes, p.pokes[i].address & 0xffffff, p.pokes[i].value);
  if (p.entry_pc) s_resume_pc = p.entry_pc & 0xffffff;
  if (n || p.entry_pc) fprintf(stderr, "[frame-driver] boot policy: %u poke(s), entry $%06X\n", n, s_resume_pc);
}

void snes_generic_frame_driver_run_frame(void) {
  Snes *snes = g_snes;
  if (!snes) return;
  CpuState *cpu = &g_cpu;
  // Counted from the current clock, so an overrun in one frame is not taken off the next.
  uint64_t deadline = cpu->master_clock + kSnesClocksPerFrame;
  if (!s_resume_pc) {
    Boot(snes);
  } else if (snes->nmi_enabled) {
    snes->in_nmi = 1;
    RunInterrupt(snes, 0xffea, deadline);
    snes->in_nmi = 0;
  }
  for (uint32_t pass = 0; pass < kGenericPassLimit && cpu->master_clock < deadline; pass++) {
    interp_bridge_set_master_deadline(deadline);
    interp_bridge_run_until_quiescent(cpu, s_resume_pc);
    interp_bridge_set_master_deadline(0);
    // Must precede the interrupt below, which pushes s_resume_pc as its return address.
    TakeResumePc();
    bool wai = interp_bridge_lle_took_wai() != 0;
    if (snes->irq_line && !cpu->I) RunInterrupt(snes, 0xffee, deadline);
    else if (wai) break;
  }
}

// ---------------------------------------------------------------------------
// Simplified HDMA
// ---------------------------------------------------------------------------

static const uint8_t kUnitLength[8] = {1, 2, 2, 4, 4, 4, 2, 4};
// Register offset of each byte in a transfer unit: mode 3 writes b_adr twice, then b_adr + 1
// twice. Entries past kUnitLength are not read.
static const uint8_t kUnitOffsets[8][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 1, 1},
                                           {0, 1, 2, 3}, {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 1, 1}};

const uint8_t *SimpleHdma_GetPtr(uint32_t adr24) {
  adr24 &= 0xffffff;
  uint8_t bank = (uint8_t)(adr24 >> 16);
  uint16_t adr = (uint16_t)adr24;
  if (bank == 0x7f) return &g_ram[0x10000 + adr];
  if (bank == 0x7e || (!(bank & 0x40) && adr < 0x2000)) return &g_ram[adr];
  return RomPtr(adr24);
}

// n readable bytes at p inside work RAM or the ROM image.
static bool Readable(const uint8_t *p, size_t n) {
  if (!p) return false;
  if (p >= g_ram && p + n <= g_ram + sizeof(g_ram)) return true;
  const Cart *cart = g_snes ? g_snes->cart : nullptr;
  return cart && cart->rom && p >= cart->rom && p + n <= cart->rom + cart->romSize;
}

void SimpleHdma_Init(SimpleHdma *c, const DmaChannel *ch) {
  if (g_snes) snes_set_hdma_beam_enabled(g_snes, 0);
  *c = SimpleHdma{};
  // The cleared record has a null table, which makes SimpleHdma_DoLine skip the channel.
  if (!ch->hdmaActive) return;
  c->table = SimpleHdma_GetPtr((uint32_t)ch->aBank << 16 | ch->aAdr);
  c->flags = (uint8_t)((ch->indirect ? 0x40 : 0) | (ch->mode & 7));
  c->b_adr = ch->bAdr;
  c->ind_bank = ch->indBank;
}

static void Transfer(SimpleHdma *c) {
  int mode = c->flags & 7;
  bool indirect = c->flags & 0x40;
  g_ppu_wlog_src = 2;
  for (int u = 0; u < kUnitLength[mode]; u++) {
    // Direct bytes come out of the table itself, so consuming them leaves the cursor on the next
    // header; indirect bytes advance data and leave table alone.
    const uint8_t **src = indirect ? &c->data : &c->table;
    if (!Readable(*src, 1)) {
      c->table = nullptr;
      break;
    }
    ppu_write(g_ppu, (uint8_t)(c->b_adr + kUnitOffsets[mode][u]), *(*src)++);
  }
  g_ppu_wlog_src = 0;
}

void SimpleHdma_DoLine(SimpleHdma *c) {
  if (!c->table) return;
  // The low seven bits count the lines left, and bit 7 asks for a transfer on these follow-up
  // lines too. Header $83 transfers on three lines; $03 transfers once and then idles for two.
  // Once the low bits reach zero, the next header is read.
  if (c->line_counter & 0x7f) {
    if (c->line_counter & 0x80) Transfer(c);
    c->line_counter--;
    return;
  }
  if (!Readable(c->table, 1)) {
    c->table = nullptr;
    return;
  }
  c->line_counter = *c->table++;
  if (!c->line_counter) {
    c->table = nullptr;
    return;
  }
  if (c->flags & 0x40) {
    if (!Readable(c->table, 2)) {
      c->table = nullptr;
      return;
    }
    uint16_t adr = (uint16_t)(c->table[0] | c->table[1] << 8);
    c->table += 2;
    c->data = SimpleHdma_GetPtr((uint32_t)c->ind_bank << 16 | adr);
  }
  Transfer(c);
  // Header $80 becomes $7F here: bit 7 is gone, so it transfers once and covers 128 lines.
  c->line_counter--;
}

// ---------------------------------------------------------------------------
// Draw
// ---------------------------------------------------------------------------

static int IrqLineOf(const Snes *snes) { return snes->v_irq_enabled ? snes->vtime : -1; }

void snes_generic_frame_driver_draw_ppu_frame(void) {
  Snes *snes = g_snes;
  if (!snes) return;
  dma_startDma(snes->dma, g_quillfen_last_hdmaen, true);
  SimpleHdma channels[8];
  for (int n = 0; n < 8; n++) SimpleHdma_Init(&channels[n], &snes->dma->channel[n]);
  int irq_line = IrqLineOf(snes);
  // HDMA runs in the horizontal blank at the end of each line, as on the
  // console: line L shows the HDMA of line L - 1.
  for (int line = 0; line <= 224; line++) {
    if (line == irq_line) {
      snes->irq_line = 1;
      // Runs before the line is drawn, so picture registers the handler changes already count for
      // this line.
      RunInterrupt(snes, 0xffee, 0);
      snes->irq_line = 0;
      // Read again because the handler may move the IRQ line: a later line fires again in this
      // picture, while one already reached does not.
      irq_line = IrqLineOf(snes);
    }
    ppu_runLine(g_ppu, line);
    for (SimpleHdma &c : channels) SimpleHdma_DoLine(&c);
  }
}
