#include "snes/snes.h"

#include <cassert>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"
#include "runtime/state_stream.h"
#include "snes/apu.h"
#include "snes/cart.h"
#include "snes/cpu.h"
#include "snes/dma.h"
#include "snes/joypad.h"
#include "snes/ppu.h"
#include "snes/sdd1.h"
#include "snes/snes_hooks.h"

Snes *g_snes;
Cpu *g_snes_cpu;
Ppu *g_ppu;
Dma *g_dma;
uint8_t g_ppu_wlog_src;
uint8_t g_quillfen_last_hdmaen;

static uint32_t s_saveload_version = 10;
static bool s_raster_irq_beam_off;
static bool s_beam_hold;
static SnesMasterClockChargeHook *s_master_clock_charge_hook;
static SnesWramWriteLogHook *s_wram_write_log_hook;
static uint64_t s_catchup_calls, s_catchup_cycles_total;
static EnvSwitch s_reg_trace{"QUILLFEN_REG_TRACE"};
static int s_dma_trig_msgs, s_nmitimen_msgs;

enum { kWramMask = 0x1ffff, kTimingBlockSize = 96, kOldTimingBlockSize = 40 };

static bool RegTrace() { return env_switch_flag(&s_reg_trace, false); }

// ---------------------------------------------------------------------------
// Lifetime
// ---------------------------------------------------------------------------

Snes *snes_init(uint8_t *wram) {
  Snes *snes = static_cast<Snes *>(calloc(1, sizeof(Snes)));
  snes->wram = wram;
  snes->cpu = cpu_init();
  snes->apu = apu_init();
  snes->dma = dma_init(snes);
  snes->ppu = ppu_init();
  snes->cart = cart_init(snes);
  snes->port_pad = g_jp.pads;
  return snes;
}

void snes_free(Snes *snes) {
  if (!snes) return;
  cpu_free(snes->cpu);
  apu_free(snes->apu);
  dma_free(snes->dma);
  ppu_free(snes->ppu);
  cart_free(snes->cart);
  free(snes);
}

void snes_reset(Snes *snes, int clear_wram) {
  cart_reset(snes->cart);
  cpu_reset(snes->cpu);
  apu_reset(snes->apu);
  dma_reset(snes->dma);
  ppu_reset(snes->ppu);
  ppu_rasterReset();
  if (clear_wram) memset(snes->wram, 0, 0x20000);
  snes->wram_port_adr = 0;
  snes->hpos = snes->vpos = 0;
  snes->apu_catchup = 0;
  snes->h_irq_enabled = snes->v_irq_enabled = snes->nmi_enabled = 0;
  snes->htime = snes->vtime = 0x1ff;
  snes->in_nmi = snes->irq_line = 0;
  snes->nmi_flag = 0;
  snes->in_vblank = 0;
  snes->auto_joy_enabled = 0;
  snes->auto_joy_busy = 0;
  snes->strobe = 0;
  snes->serial_count[0] = snes->serial_count[1] = 0;
  snes->latched_pad[0] = snes->latched_pad[1] = 0;
  joypad_reset_state();
  snes->wrio_latch = 1;  // WRIO powers on as $FF
  snes->multiplicand = 0xff;
  snes->mul_result = 0xfe01;
  snes->dividend = 0xffff;
  snes->quotient = 0x0101;
}

// ---------------------------------------------------------------------------
// Beam
// ---------------------------------------------------------------------------

// Advances the beam by up to `clocks`. With events, HDMA runs at hpos 1024 of
// visible lines, HDMA is initialised at line 0 and the timer IRQ is raised at
// its point, where the advance stops one clock past the point. Returns the
// clocks advanced; master_clock is the caller's business.
static uint32_t AdvanceBeam(Snes *snes, uint32_t clocks, bool events) {
  uint32_t done = 0;
  while (done < clocks) {
    uint32_t hpos = snes->hpos, vpos = snes->vpos;
    uint32_t step = (events && vpos <= 224 && hpos < kSnesHdmaPoint) ? kSnesHdmaPoint - hpos
                                                                     : kSnesClocksPerLine - hpos;
    if (step > clocks - done) step = clocks - done;

    if (vpos == kSnesFirstVblankLine && hpos == 0 && snes->auto_joy_enabled) {
      snes->auto_joy_busy = kSnesAutoJoyBusyClocks;
      joypad_auto_read(snes);
    }
    if (snes->auto_joy_busy) snes->auto_joy_busy = snes->auto_joy_busy > step ? snes->auto_joy_busy - step : 0;

    if (events && !s_raster_irq_beam_off && (snes->h_irq_enabled || snes->v_irq_enabled)) {
      uint32_t point = snes->h_irq_enabled ? snes->htime * 4u : 0;
      bool line_ok = (snes->h_irq_enabled && !snes->v_irq_enabled) || vpos == snes->vtime;
      if (line_ok && point < kSnesClocksPerLine) {
        if (hpos > point) {
          uint32_t key = vpos * 65536 + point;
          if (!snes->irq_seen && key != snes->irq_late_key) {
            snes->irq_late_key = key;
            snes->irq_late_count++;
            snes->irq_late_line = (uint16_t)vpos;
            snes->irq_late_by = (uint16_t)(hpos - point);
          }
        } else if (point < hpos + step) {
          snes->irq_line = 1;
          snes->irq_raised++;
          snes->irq_seen = 1;
          snes->hpos = (uint16_t)(point + 1);
          done += point - hpos + 1;
          snes->in_vblank = snes->vpos >= kSnesFirstVblankLine;
          return done;
        }
      }
    }

    hpos += step;
    snes->hpos = (uint16_t)hpos;
    if (events && !snes->hdma_beam_off && vpos <= 224 && hpos == kSnesHdmaPoint) {
      dma_doHdma(snes->dma);
    } else if (hpos >= kSnesClocksPerLine) {
      snes->hpos = 0;
      if (vpos == 224) {
        snes->nmi_flag = 1;
        ppu_rasterFieldBoundary();
        snes->vpos = kSnesFirstVblankLine;
      } else if (vpos >= kSnesLinesPerFrame - 1) {
        snes->nmi_flag = 0;
        if (events) {
          if (!snes->hdma_beam_off) dma_initHdma(snes->dma);
          if ((snes->h_irq_enabled || snes->v_irq_enabled) && !snes->irq_seen) {
            snes->irq_missed_frames++;
            snes->irq_missed_vtime = snes->vtime;
          }
        }
        snes->irq_seen = 0;
        snes->vpos = 0;
      } else {
        snes->vpos = (uint16_t)(vpos + 1);
      }
    }
    done += step;
  }
  snes->in_vblank = snes->vpos >= kSnesFirstVblankLine;
  return done;
}

uint32_t snes_advance_master_cycles(Snes *snes, uint32_t clocks) {
  if (!clocks) return 0;
  uint32_t adv = AdvanceBeam(snes, clocks, true);
  snes->master_clock += adv;
  return adv;
}

void snes_sync_master_clock(Snes *snes, uint64_t target) {
  if (s_beam_hold) return;
  if (target < snes->master_clock) {
    snes->master_clock = target;
    return;
  }
  uint64_t left = target - snes->master_clock;
  // A frame brings the beam back to where it stood, so longer gaps cost one
  // frame's walk; only the skipped frames' events are lost.
  if (left > kSnesClocksPerFrame) {
    uint64_t skip = (left - 1) / kSnesClocksPerFrame * kSnesClocksPerFrame;
    snes->master_clock += skip;
    left -= skip;
  }
  // Stops early at a timer IRQ point: the caller takes the IRQ first.
  snes->master_clock += AdvanceBeam(snes, (uint32_t)left, true);
}

void snes_count_master_clock(Snes *snes, uint64_t target) {
  if (s_beam_hold) return;
  assert(target < snes_beam_event_clock(snes));
  if (target < snes->master_clock) {
    snes->master_clock = target;
    return;
  }
  // One pass of AdvanceBeam that meets no event: only the clocks move.
  uint32_t step = (uint32_t)(target - snes->master_clock);
  if (step) {
    if (snes->auto_joy_busy) snes->auto_joy_busy = snes->auto_joy_busy > step ? snes->auto_joy_busy - step : 0;
    snes->hpos = (uint16_t)(snes->hpos + step);
  }
  snes->in_vblank = snes->vpos >= kSnesFirstVblankLine;
  snes->master_clock = target;
}

// Mirrors one pass of AdvanceBeam's loop with events: a pass that ends below
// every point named here runs none of its event branches.
uint64_t snes_beam_event_clock(const Snes *snes) {
  uint32_t hpos = snes->hpos, vpos = snes->vpos;
  if (vpos == kSnesFirstVblankLine && hpos == 0 && snes->auto_joy_enabled) return snes->master_clock;
  uint32_t until = (vpos <= 224 && hpos < kSnesHdmaPoint) ? kSnesHdmaPoint - hpos : kSnesClocksPerLine - hpos;
  if (!s_raster_irq_beam_off && (snes->h_irq_enabled || snes->v_irq_enabled)) {
    uint32_t point = snes->h_irq_enabled ? snes->htime * 4u : 0;
    bool line_ok = (snes->h_irq_enabled && !snes->v_irq_enabled) || vpos == snes->vtime;
    if (line_ok && point < kSnesClocksPerLine) {
      if (hpos > point) {
        if (!snes->irq_seen && vpos * 65536 + point != snes->irq_late_key) return snes->master_clock;
      } else if (point - hpos + 1 < until) {
        until = point - hpos + 1;
      }
    }
  }
  return snes->master_clock + until;
}

uint32_t snes_master_clocks_until_line(const Snes *snes, uint32_t line) {
  if (!snes || line >= kSnesLinesPerFrame) return 0;
  if (snes->vpos == line && snes->hpos == 0) return 0;
  uint32_t lines = line > snes->vpos ? line - snes->vpos : line + kSnesLinesPerFrame - snes->vpos;
  return lines * kSnesClocksPerLine - snes->hpos;
}

// The IRQ point of the enabled timers on a line; false when none can fire.
static bool IrqPoint(const Snes *snes, uint32_t *point) {
  if (!snes->h_irq_enabled && !snes->v_irq_enabled) return false;
  if (snes->h_irq_enabled && snes->htime > 340) return false;
  if (snes->v_irq_enabled && snes->vtime > 261) return false;
  *point = snes->h_irq_enabled ? snes->htime * 4u : 0;
  return true;
}

// Clocks from the beam to the next IRQ point; a point the beam stands on
// counts as now (the beam raises it on its next advance).
static uint64_t ClocksToIrq(const Snes *snes, uint32_t point) {
  int64_t hpos = snes->hpos, vpos = snes->vpos;
  if (!snes->v_irq_enabled) return hpos <= point ? point - hpos : point - hpos + kSnesClocksPerLine;
  int64_t vtime = snes->vtime, lines;
  if (vtime > vpos) lines = vtime - vpos;
  else if (vtime < vpos) lines = vtime - vpos + kSnesLinesPerFrame;
  else lines = hpos <= point ? 0 : kSnesLinesPerFrame;
  return (uint64_t)(lines * kSnesClocksPerLine + point - hpos);
}

uint32_t snes_master_clocks_until_irq(const Snes *snes) {
  uint32_t point;
  if (!snes || snes->irq_line || !IrqPoint(snes, &point)) return 0;
  uint64_t d = ClocksToIrq(snes, point);
  return d > UINT32_MAX ? UINT32_MAX : (uint32_t)d;
}

bool snes_next_irq_master(const Snes *snes, uint64_t now, uint64_t *out) {
  uint32_t point;
  if (!snes || !out || !IrqPoint(snes, &point)) return false;
  *out = now + ClocksToIrq(snes, point);
  return true;
}

void snes_set_hdma_beam_enabled(Snes *snes, int enabled) { snes->hdma_beam_off = !enabled; }
void snes_set_raster_irq_beam_enabled(int enabled) { s_raster_irq_beam_off = !enabled; }
void snes_beam_hold(int hold) { s_beam_hold = hold != 0; }
void snes_set_master_clock_charge_hook(SnesMasterClockChargeHook *hook) { s_master_clock_charge_hook = hook; }
void snes_set_wram_write_log_hook(SnesWramWriteLogHook *hook) { s_wram_write_log_hook = hook; }

void snes_catchupApu(Snes *snes) {
  if (snes->apu_catchup > 10000) snes->apu_catchup = 10000;
  int n = snes->apu_catchup > 0 ? (int)snes->apu_catchup : 0;
  audio_trace_set_producer(1);
  apu_run(snes->apu, (uint64_t)n);
  audio_trace_set_producer(0);
  snes->apu_catchup -= n;
  if (snes->apu_catchup < 0) snes->apu_catchup = 0;
  s_catchup_calls++;
  s_catchup_cycles_total += (uint64_t)n;
}

void snes_catchup_stats(uint64_t *calls, uint64_t *cycles) {
  if (calls) *calls = s_catchup_calls;
  if (cycles) *cycles = s_catchup_cycles_total;
}

uint16_t SwapInputBits(uint16_t word) { return joypad_auto_read_word(word); }

// ---------------------------------------------------------------------------
// Buses
// ---------------------------------------------------------------------------

static void WramStore(Snes *snes, uint32_t offset, uint8_t val, const char *source) {
  offset &= kWramMask;
  uint8_t old = snes->wram[offset];
  snes->wram[offset] = val;
  if (s_wram_write_log_hook) s_wram_write_log_hook(offset, val, source);
  debug_on_wram_write_byte(offset, old, val);
}

uint8_t snes_read(Snes *snes, uint32_t adr) {
  uint8_t bank = (adr >> 16) & 0xff;
  uint16_t off = adr & 0xffff;
  if (bank == 0x7e || bank == 0x7f) return snes->wram[adr & kWramMask];
  if (!(bank & 0x40)) {
    if (off < 0x2000) return snes->wram[off];
    if ((off & 0xff00) == 0x2100) return snes_readBBus(snes, off & 0xff);
    if (off == 0x4016 || off == 0x4017 || (off >= 0x4200 && off <= 0x421f)) return snes_readReg(snes, off);
    if (off >= 0x4300 && off < 0x4380) return dma_read(snes->dma, off);
  }
  return cart_read(snes->cart, bank, off);
}

void snes_write(Snes *snes, uint32_t adr, uint8_t val) {
  uint8_t bank = (adr >> 16) & 0xff;
  uint16_t off = adr & 0xffff;
  if (bank == 0x7e || bank == 0x7f) {
    WramStore(snes, adr, val, "snes_write");
  } else if (!(bank & 0x40)) {
    if (off < 0x2000) {
      WramStore(snes, off, val, "snes_write_mirror");
    } else if ((off & 0xff00) == 0x2100) {
      snes_writeBBus(snes, off & 0xff, val);
    } else if (off >= 0x4200 && off <= 0x421f) {
      snes_writeReg(snes, off, val);
    } else if (off == 0x4016) {
      joypad_write_strobe(snes, val);
    } else if (off >= 0x4300 && off < 0x4380) {
      dma_write(snes->dma, off, val);
      Cart *cart = snes->cart;
      if (cart && cart->type == 8 && cart->sdd1) sdd1_dma_channel_write(cart->sdd1, off, val);
    }
  }
  // The cartridge sees every write; coprocessor registers in the system area
  // reach it this way.
  cart_write(snes->cart, bank, off, val);
}

uint8_t snes_readBBus(Snes *snes, uint8_t adr) {
  if (adr <= 0x3f) return ppu_read(g_ppu, adr);
  if (adr <= 0x7f) {
    RtlApuLock();
    rtl_sync_apu_to_cpu_locked();
    uint8_t v = rtl_apu_port_observers_read(0x2100 | adr, snes->apu->portsOut[adr & 3]);
    audio_trace_on_cpu_port_read(adr & 3, v);
    RtlApuUnlock();
    return v;
  }
  if (adr == 0x80) {
    uint8_t v = snes->wram[snes->wram_port_adr & kWramMask];
    snes->wram_port_adr = (snes->wram_port_adr + 1) & kWramMask;
    return v;
  }
  return 0;
}

void snes_writeBBus(Snes *snes, uint8_t adr, uint8_t val) {
  if (adr <= 0x3f) {
    ppu_write(g_ppu, adr, val);
  } else if (adr <= 0x7f) {
    RtlApuWrite(0x2100 | adr, val);
  } else if (adr == 0x80) {
    WramStore(snes, snes->wram_port_adr, val, "wmdata");
    snes->wram_port_adr = (snes->wram_port_adr + 1) & kWramMask;
  } else if (adr == 0x81) {
    snes->wram_port_adr = (snes->wram_port_adr & 0x1ff00) | val;
  } else if (adr == 0x82) {
    snes->wram_port_adr = (snes->wram_port_adr & 0x100ff) | val << 8;
  } else if (adr == 0x83) {
    snes->wram_port_adr = (snes->wram_port_adr & 0xffff) | (uint32_t)(val & 1) << 16;
  }
}

// ---------------------------------------------------------------------------
// CPU-side registers
// ---------------------------------------------------------------------------

// Clocks from the beam to the next point where HDMA takes channel n over:
// the HDMA of a visible line while the channel's table runs, or the HDMA
// start of the next frame. The table's state is the DMA unit's; where the
// frame drivers run HDMA while drawing, it is that of the last drawn frame,
// which only matters for a general DMA started on a visible line.
static uint64_t ClocksToHdmaTakeover(const Snes *snes, int n) {
  const DmaChannel &ch = snes->dma->channel[n];
  uint32_t hpos = snes->hpos, vpos = snes->vpos;
  uint64_t until = snes_master_clocks_until_line(snes, 0);
  if (!until) until = kSnesClocksPerFrame;
  bool running = !ch.hdmaDone || (snes->dma->hdmaInitPending >> n & 1);
  if (running && vpos <= 224) {
    if (hpos < kSnesHdmaPoint) return kSnesHdmaPoint - hpos;
    if (vpos < 224) return kSnesClocksPerLine - hpos + kSnesHdmaPoint;
  }
  return until;
}

// Bytes the general DMA moves on each selected channel, and the clocks it
// takes. On the console HDMA has the channel to itself: its start of frame,
// and each HDMA line while the channel's table runs, end a general DMA on a
// channel whose HDMA is enabled, also one still waiting for its turn.
static uint64_t GeneralDmaPlan(const Snes *snes, uint8_t val, uint32_t bytes[8]) {
  uint64_t cost = 12;
  for (int n = 0; n < 8; n++) {
    bytes[n] = 0;
    if (!((val >> n) & 1)) continue;
    const DmaChannel &ch = snes->dma->channel[n];
    uint32_t size = ch.size ? ch.size : 0x10000;
    if (ch.hdmaActive) {
      uint64_t stop = ClocksToHdmaTakeover(snes, n), first = cost + 8;
      uint64_t room = stop > first ? (stop - first + 7) / 8 : 0;
      if (room < size) size = (uint32_t)room;
    }
    bytes[n] = size;
    if (size) cost += 8 + 8 * (uint64_t)size;
  }
  return cost;
}

// General DMA: the whole cost is charged first, then every byte moves.
static void StartGeneralDma(Snes *snes, uint8_t val) {
  Dma *dma = snes->dma;
  if (RegTrace() && val && s_dma_trig_msgs < 30) {
    s_dma_trig_msgs++;
    for (int n = 0; n < 8; n++) {
      if (!((val >> n) & 1)) continue;
      const DmaChannel &ch = dma->channel[n];
      fprintf(stderr, "[DMA_TRIG] ch%d bAdr=$%02X src=%02X:%04X size=$%04X\n", n, ch.bAdr, ch.aBank, ch.aAdr,
              ch.size);
    }
  }
  uint32_t bytes[8];
  uint64_t cost = GeneralDmaPlan(snes, val, bytes);
  // A channel that HDMA ends early moves only its share: its size register
  // counts that share, then holds what was left, as on the console.
  uint32_t left[8] = {};
  for (int n = 0; n < 8; n++) {
    if (!((val >> n) & 1)) continue;
    DmaChannel &ch = dma->channel[n];
    uint32_t size = ch.size ? ch.size : 0x10000;
    if (!bytes[n]) {
      val &= (uint8_t)~(1 << n);
      continue;
    }
    left[n] = size - bytes[n];
    ch.size = (uint16_t)bytes[n];
    ppudma_record_dma(n, ch.bAdr, (uint32_t)ch.aBank << 16 | ch.aAdr, bytes[n]);
  }
  if (s_master_clock_charge_hook) {
    s_master_clock_charge_hook(snes, (uint32_t)cost);
  } else {
    // A timer IRQ point inside the transfer stops an advance early; keep
    // advancing so the whole cost is charged.
    while (cost) {
      uint32_t piece = cost > UINT32_MAX ? UINT32_MAX : (uint32_t)cost;
      uint32_t adv = AdvanceBeam(snes, piece, true);
      snes->master_clock += adv;
      cost -= adv;
    }
  }
  dma_startDma(dma, val, false);
  while (dma_cycle(dma)) {
  }
  for (int n = 0; n < 8; n++)
    if (left[n]) dma->channel[n].size = (uint16_t)left[n];
}

uint8_t snes_readReg(Snes *snes, uint16_t adr) {
  switch (adr) {
    case 0x4016: return joypad_read_port(snes, 0);
    case 0x4017: return joypad_read_port(snes, 1);
    case 0x4210: {
      uint8_t v = snes->nmi_flag ? 0x82 : (uint8_t)(snes->in_nmi << 7 | 2);
      snes->nmi_flag = snes->in_nmi = 0;
      return v;
    }
    case 0x4211: {
      uint8_t v = (uint8_t)(snes->irq_line << 7);
      snes->irq_line = 0;
      return v;
    }
    case 0x4212:
      // A polling loop must see the beam move: step it without events.
      if (!g_interp_apu_driving) AdvanceBeam(snes, 64, false);
      return (uint8_t)((snes->in_vblank || snes->vpos >= kSnesFirstVblankLine) << 7 |
                       (snes->hpos >= kSnesHdmaPoint) << 6 | (snes->auto_joy_busy != 0));
    case 0x4213: return joypad_read_iobit();
    case 0x4214: return snes->quotient & 0xff;
    case 0x4215: return snes->quotient >> 8;
    case 0x4216: return snes->mul_result & 0xff;
    case 0x4217: return snes->mul_result >> 8;
    default:
      if (adr >= 0x4218 && adr <= 0x421f) return joypad_auto_read_reg_addr(snes, adr);
      return 0;
  }
}

void snes_writeReg(Snes *snes, uint16_t adr, uint8_t val) {
  switch (adr) {
    case 0x4016: joypad_write_strobe(snes, val); break;
    case 0x4200:
      snes->auto_joy_enabled = val & 1;
      if (!(val & 1)) snes->auto_joy_busy = 0;
      snes->h_irq_enabled = (val >> 4) & 1;
      snes->v_irq_enabled = (val >> 5) & 1;
      snes->nmi_enabled = val >> 7;
      if (!snes->h_irq_enabled && !snes->v_irq_enabled) snes->irq_line = 0;
      if (RegTrace() && s_nmitimen_msgs < 20) {
        s_nmitimen_msgs++;
        fprintf(stderr, "[CPU_W] $4200=$%02X (NMI=%d IRQ_h=%d IRQ_v=%d AJR=%d)\n", val, val >> 7, (val >> 4) & 1,
                (val >> 5) & 1, val & 1);
      }
      break;
    case 0x4201:
      if (!(val & 0x80) && snes->wrio_latch) ppu_read(snes->ppu, 0x37);
      snes->wrio_latch = val >> 7;
      joypad_write_iobit(snes, val);
      break;
    case 0x4202: snes->multiplicand = val; break;
    case 0x4203:
      // The multiplier also lands in RDDIV (high byte 0), as on the console.
      snes->mul_result = (uint16_t)(snes->multiplicand * val);
      snes->quotient = val;
      break;
    case 0x4204: snes->dividend = (snes->dividend & 0xff00) | val; break;
    case 0x4205: snes->dividend = (uint16_t)((snes->dividend & 0xff) | val << 8); break;
    case 0x4206:
      if (val) {
        snes->quotient = snes->dividend / val;
        snes->mul_result = snes->dividend % val;
      } else {
        snes->quotient = 0xffff;
        snes->mul_result = snes->dividend;
      }
      break;
    case 0x4207: snes->htime = (snes->htime & 0x100) | val; break;
    case 0x4208: snes->htime = (uint16_t)((snes->htime & 0xff) | (val & 1) << 8); break;
    case 0x4209:
      snes->vtime = (snes->vtime & 0x100) | val;
      if (snes->v_irq_enabled && snes->vpos < kSnesFirstVblankLine && snes->vtime < snes->vpos) {
        snes->vtime_behind_count++;
        snes->vtime_behind_vtime = snes->vtime;
        snes->vtime_behind_line = snes->vpos;
      }
      break;
    case 0x420a: snes->vtime = (uint16_t)((snes->vtime & 0xff) | (val & 1) << 8); break;
    case 0x420b: StartGeneralDma(snes, val); break;
    case 0x420c:
      g_quillfen_last_hdmaen = val;
      ppu_wlog_note_reg(0x420c, val);
      ppu_rasterRecord(0x420c, snes->vpos, val);
      dma_startDma(snes->dma, val, true);
      break;
    default: break;  // $420D-$420F and the read-only registers
  }
}

// ---------------------------------------------------------------------------
// Hardware state stream
// ---------------------------------------------------------------------------

void snes_saveload_set_version(uint32_t version) { s_saveload_version = version ? version : 10; }
uint32_t snes_saveload_get_version(void) { return s_saveload_version; }

// Offsets 0-25 of both timing forms.
static void SaveloadTimingHead(Snes *snes, RtlStateStream *s) {
  rtl_sl_u16(s, &snes->hpos);
  rtl_sl_u16(s, &snes->vpos);
  rtl_sl_zero(s, 4);
  rtl_sl_f64(s, &snes->apu_catchup);
  rtl_sl_flag(s, &snes->h_irq_enabled);
  rtl_sl_flag(s, &snes->v_irq_enabled);
  rtl_sl_flag(s, &snes->nmi_enabled);
  rtl_sl_zero(s, 1);
  rtl_sl_u16(s, &snes->htime);
  rtl_sl_u16(s, &snes->vtime);
  rtl_sl_flag(s, &snes->in_nmi);
  rtl_sl_flag(s, &snes->irq_line);
}

// The 96-byte timing block.
static void SaveloadTiming(Snes *snes, RtlStateStream *s) {
  SaveloadTimingHead(snes, s);
  rtl_sl_zero(s, 2);
  rtl_sl_u32(s, &snes->irq_raised);
  rtl_sl_u32(s, &snes->irq_missed_frames);
  rtl_sl_u16(s, &snes->irq_missed_vtime);
  rtl_sl_flag(s, &snes->irq_seen);
  rtl_sl_zero(s, 1);
  rtl_sl_u32(s, &snes->irq_late_count);
  rtl_sl_u32(s, &snes->irq_late_key);
  rtl_sl_u16(s, &snes->irq_late_line);
  rtl_sl_u16(s, &snes->irq_late_by);
  rtl_sl_u32(s, &snes->vtime_behind_count);
  rtl_sl_u16(s, &snes->vtime_behind_vtime);
  rtl_sl_u16(s, &snes->vtime_behind_line);
  rtl_sl_zero(s, 20);
  rtl_sl_flag(s, &snes->in_vblank);
  rtl_sl_flag(s, &snes->hdma_beam_off);
  rtl_sl_flag(s, &snes->auto_joy_enabled);
  rtl_sl_zero(s, 1);
  rtl_sl_u16(s, &snes->auto_joy_busy);
  rtl_sl_flag(s, &snes->wrio_latch);
  rtl_sl_u8(s, &snes->multiplicand);
  rtl_sl_u16(s, &snes->mul_result);
  rtl_sl_u16(s, &snes->dividend);
  rtl_sl_u16(s, &snes->quotient);
  rtl_sl_zero(s, 2);
}

void snes_saveload_timing(Snes *snes, RtlStateStream *s) { SaveloadTiming(snes, s); }

// The older 40-byte timing form (read only, after a 216-byte DMA block).
static void LoadOldTiming(Snes *snes, RtlStateStream *s) {
  SaveloadTimingHead(snes, s);
  rtl_sl_flag(s, &snes->in_vblank);
  rtl_sl_flag(s, &snes->auto_joy_enabled);
  rtl_sl_u16(s, &snes->auto_joy_busy);
  rtl_sl_zero(s, 2);
  rtl_sl_u16(s, &snes->mul_result);
  rtl_sl_u16(s, &snes->dividend);
  rtl_sl_u16(s, &snes->quotient);
  rtl_sl_zero(s, 2);
  snes->irq_raised = snes->irq_missed_frames = 0;
  snes->irq_missed_vtime = 0;
  snes->irq_seen = 0;
  snes->irq_late_count = snes->irq_late_key = 0;
  snes->irq_late_line = snes->irq_late_by = 0;
  snes->vtime_behind_count = 0;
  snes->vtime_behind_vtime = snes->vtime_behind_line = 0;
  snes->hdma_beam_off = snes->wrio_latch = snes->multiplicand = 0;
}

// The 216-byte DMA block of old streams: channels, wait count, busy, 3 spare.
static void LoadOldDmaBlock(Dma *dma, RtlStateStream *s) {
  dma_saveload(dma, s);  // recognises the older form by the same peek
  dma->hdmaInitPending = 0;
}

// Values restored from a stream are brought into their ranges before use.
static void ClampRestored(Snes *snes) {
  snes->hpos %= kSnesClocksPerLine;
  snes->vpos %= kSnesLinesPerFrame;
  snes->htime &= 0x1ff;
  snes->vtime &= 0x1ff;
  snes->wram_port_adr &= kWramMask;
  if (snes->auto_joy_busy > kSnesAutoJoyBusyClocks) snes->auto_joy_busy = kSnesAutoJoyBusyClocks;
  if (!(snes->apu_catchup >= 0)) snes->apu_catchup = 0;  // also catches NaN
  if (snes->apu_catchup > 10000) snes->apu_catchup = 10000;
  for (uint8_t &c : snes->serial_count)
    if (c > 16) c = 16;
  snes->strobe &= 1;
  snes->nmi_flag = snes->nmi_flag ? 1 : 0;
  snes->in_vblank = snes->vpos >= kSnesFirstVblankLine;
}

void snes_saveload(Snes *snes, RtlStateStream *s) {
  uint32_t v = snes_saveload_get_version();
  cpu_saveload(snes->cpu, s);
  apu_saveload(snes->apu, s);
  // Streams up to version 7 may hold the 216-byte DMA block with the 40-byte
  // timing form; the picture unit's header right after it tells.
  bool old_dma = v <= 7 && dma_stream_has_old_block(s);
  if (old_dma) LoadOldDmaBlock(snes->dma, s);
  else dma_saveload(snes->dma, s);
  ppu_saveload(snes->ppu, s);
  cart_saveload(snes->cart, s);
  if (v >= 6) {
    if (old_dma) LoadOldTiming(snes, s);
    else SaveloadTiming(snes, s);
  }
  rtl_sl_bytes(s, snes->wram, 0x20000);
  rtl_sl_u32(s, &snes->wram_port_adr);
  if (v >= 7) {
    rtl_sl_u8(s, &snes->strobe);
    rtl_sl_u8(s, &snes->serial_count[0]);
    rtl_sl_u8(s, &snes->serial_count[1]);
    rtl_sl_u16(s, &snes->latched_pad[0]);
    rtl_sl_u16(s, &snes->latched_pad[1]);
  }
  if (v >= 8) joypad_saveload(s);
  if (v >= 10) rtl_sl_u8(s, &snes->nmi_flag);

  if (v < 7) {
    snes->strobe = 0;
    snes->serial_count[0] = snes->serial_count[1] = 0;
    snes->latched_pad[0] = snes->latched_pad[1] = 0;
  }
  if (v < 10) snes->nmi_flag = 0;
  if (!rtl_sl_saving(s)) ClampRestored(snes);
  snes->cpu->e = 0;
}
