#include "runtime/beam_frame_driver.h"

#include <cstring>

#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/generic_frame_driver.h"
#include "runtime/interp_bridge.h"
#include "runtime/state_stream.h"
#include "snes/cart.h"
#include "snes/cx4.h"
#include "snes/dma.h"
#include "snes/ppu.h"
#include "snes/sa1.h"
#include "snes/snes.h"
#include "snes/superfx.h"

enum : uint32_t {
  kPassLimit = 1024,     // passes of game code per frame
  kBeamStepLimit = 1200, // beam advances to reach the deadline
  kExtraHead = 9,
};

static uint32_t s_resume_pc;  // 24-bit; 0 = not booted
static uint8_t s_wai_halted;

void snes_beam_frame_driver_reset(void) {
  s_resume_pc = 0;
  s_wai_halted = 0;
}

uint32_t snes_beam_frame_driver_resume_pc(void) { return s_resume_pc; }
bool snes_beam_frame_driver_wai_halted(void) { return s_wai_halted != 0; }

static bool IrqPending(const Snes *snes) {
  if (snes->irq_line) return true;
  const Cart *cart = snes->cart;
  if (!cart) return false;
  return (cart->superfx && cart->superfx->irqLine) || (cart->cx4 && cx4_irq_pending(cart->cx4)) ||
         (cart->sa1 && sa1_cpu_irq_pending(cart->sa1));
}

static void TakeResumePc() {
  if (uint32_t pc = interp_bridge_lle_resume_pc()) s_resume_pc = pc;
}

// An interrupt handler on the bridge, with the frame deadline.
static void RunInterrupt(Snes *snes, uint32_t vector_adr, uint64_t deadline) {
  s_resume_pc = frame_driver_run_interrupt(snes, vector_adr, deadline, s_resume_pc);
}

static void SyncBeamAndCoprocessors(Snes *snes) {
  snes_sync_master_clock(snes, g_cpu.master_clock);
  if (snes->cart) cart_sync_coprocessors(snes->cart, g_cpu.master_clock);
}

void snes_beam_frame_driver_run_frame(void) {
  Snes *snes = g_snes;
  if (!snes) return;
  CpuState *cpu = &g_cpu;
  uint32_t until = snes_master_clocks_until_line(snes, kSnesFirstVblankLine);
  uint64_t deadline = snes->master_clock + (until ? until : (uint32_t)kSnesClocksPerFrame);

  bool booted = s_resume_pc != 0;
  if (booted) {
    ppu_checkOverscan(snes->ppu);
    ppu_handleVblank(snes->ppu);
  } else {
    s_resume_pc = frame_driver_read_vector(snes, 0xfffc);
  }
  snes_set_hdma_beam_enabled(snes, 0);
  snes_set_raster_irq_beam_enabled(1);
  ppu_rasterBegin(snes->ppu);

  if (booted && snes->nmi_enabled) {
    snes->in_nmi = 1;
    s_wai_halted = 0;
    RunInterrupt(snes, 0xffea, deadline);
    snes->in_nmi = 0;
  }

  uint32_t pass = 0;
  for (; pass < kPassLimit && cpu->master_clock < deadline; pass++) {
    if (s_wai_halted && IrqPending(snes)) s_wai_halted = 0;
    if (!s_wai_halted && (cpu->I || !IrqPending(snes))) {
      interp_bridge_set_master_deadline(deadline);
      interp_bridge_run_until_quiescent(cpu, s_resume_pc);
      interp_bridge_set_master_deadline(0);
      TakeResumePc();
      if (interp_bridge_lle_took_wai()) s_wai_halted = 1;
    }
    if (cpu->master_clock >= deadline) break;
    if (!cpu->I && IrqPending(snes)) {
      s_wai_halted = 0;
      RunInterrupt(snes, 0xffee, deadline);
      if (cpu->master_clock >= deadline) break;
      continue;
    }
    // Nothing to run until an interrupt: idle to the next IRQ point, at most a
    // scanline at a time. Refresh is not charged for idle time.
    if (cpu->master_clock <= snes->master_clock) {
      uint32_t o = snes_master_clocks_until_irq(snes);
      uint64_t step = (o >= 1 && o < kSnesClocksPerLine) ? (uint64_t)o + 1 : (uint64_t)kSnesClocksPerLine;
      if (step > deadline - cpu->master_clock) step = deadline - cpu->master_clock;
      cpu->master_clock += step;
      snes_refresh_exempt();
    }
    SyncBeamAndCoprocessors(snes);
  }
  if (pass == kPassLimit && cpu->master_clock < deadline) {
    cpu->master_clock = deadline;
    snes_refresh_exempt();
    SyncBeamAndCoprocessors(snes);
  }

  for (uint32_t i = 0; i < kBeamStepLimit && snes->master_clock < deadline; i++) {
    uint64_t left = deadline - snes->master_clock;
    if (!snes_advance_master_cycles(snes, left > UINT32_MAX ? UINT32_MAX : (uint32_t)left)) break;
  }
  if (snes->cart) cart_sync_coprocessors(snes->cart, cpu->master_clock);
}

void snes_beam_frame_driver_draw_ppu_frame_observed(BeamLineObserver *observer, void *user) {
  Snes *snes = g_snes;
  if (!snes) return;
  Ppu *ppu = snes->ppu;
  Dma *dma = snes->dma;
  snes_set_hdma_beam_enabled(snes, 0);
  ppu_rasterRenderBegin(ppu);
  dma_initHdma(dma);
  // HDMA runs in the horizontal blank at the end of every line from line 0
  // on, forced blank or not: line L shows what the CPU wrote up to line L - 1
  // and then the HDMA of line L - 1.
  for (int line = 1; line <= 224; line++) {
    ppu_rasterApplyLine(ppu, line - 1);
    uint8_t hdmaen;
    if (ppu_rasterTakeHdmaen(&hdmaen)) dma_startDma(dma, hdmaen, true);
    dma_doHdma(dma);
    ppu_runLine(ppu, line);
    if (observer) observer(ppu, line, user);
  }
  ppu_rasterRenderEnd(ppu);
}

void snes_beam_frame_driver_draw_ppu_frame(void) { snes_beam_frame_driver_draw_ppu_frame_observed(nullptr, nullptr); }

// ---------------------------------------------------------------------------
// Rollback extra (layout in the header)
// ---------------------------------------------------------------------------

uint64_t snes_beam_frame_driver_exec_state_bound(void) { return ppu_raster_state_bound() + kExtraHead; }

uint64_t snes_beam_frame_driver_exec_state_save(uint8_t *dst, uint64_t capacity) {
  if (!dst || capacity < kExtraHead) return 0;
  memcpy(dst, "BFD2", 4);
  rtl_put_le32(dst + 4, s_resume_pc);
  dst[8] = s_wai_halted ? 1 : 0;
  size_t n = ppu_raster_state_save(dst + kExtraHead, (size_t)(capacity - kExtraHead));
  return n ? kExtraHead + n : 0;
}

bool snes_beam_frame_driver_exec_state_load(const uint8_t *src, uint64_t length) {
  if (!src || length <= kExtraHead || memcmp(src, "BFD2", 4) != 0) return false;
  uint32_t resume = rtl_le32(src + 4);
  uint8_t halted = src[8];
  if (halted > 1 || resume > 0xffffff) return false;
  if (!ppu_raster_state_load(src + kExtraHead, (size_t)(length - kExtraHead))) return false;
  s_resume_pc = resume;
  s_wai_halted = halted;
  return true;
}
