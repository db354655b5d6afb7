// Interpreter bridge: the core's bus callbacks over the runtime's CPU bus,
// with per-instruction bus timing, the progress counters the wait-loop
// detectors key on, and the batched audio catch-up.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/interp_bridge.h"
#include "runtime/recomp_hw.h"
#include "runtime/runtime_hooks.h"
#include "snes/apu.h"
#include "snes/cart.h"
#include "snes/snes.h"

uint64_t g_interp_bridge_write_epoch;
InterpBridgeBus g_interp_bus;

static EnvSwitch s_regwrite_diag{"QUILLFEN_REGWRITE_DIAG"};
static EnvSwitch s_apu_port_diag{"QUILLFEN_APU_PORT_DIAG"};
static EnvSwitch s_no_apu{"QUILLFEN_INTERP_NOAPU"};
static EnvSwitch s_flush_thresh{"QUILLFEN_LLE_APU_FLUSH_THRESH"};
static uint32_t s_port_write_msgs, s_port_read_msgs;
static uint16_t s_last_port_read = 0xffff;
static bool s_port_read_seen;

static inline Cart *BusCart() { return g_snes ? g_snes->cart : nullptr; }
static inline bool IsSystemBank(uint8_t bank) { return !(bank & 0x40); }
static inline bool IsApuPort(uint32_t a) { return (a & 0x40ffc0) == 0x2140; }

// Master clocks of one access.
static inline uint32_t Speed(const CpuBusPage &page, uint32_t a) { return cpu_bus_page_speed(&page, a, g_memsel); }

static inline void Time(const CpuBusPage &page, uint32_t a) {
  InterpBridgeBus &bus = g_interp_bus;
  if (bus.bus_timing_active) {
    bus.bus_cycles++;
    bus.bus_master += Speed(page, a);
  }
}

static inline void Time(uint32_t a) { Time(g_cpu_bus_pages[a >> CPU_BUS_PAGE_SHIFT], a); }

// Sources that can change without a CPU write.
static inline bool IsContinuous(const Cart *cart, uint32_t a) {
  uint8_t bank = (uint8_t)(a >> 16);
  uint16_t off = (uint16_t)a;
  if (IsSystemBank(bank))
    return off < 0x2000 || (off >= 0x2134 && off <= 0x217f) || (off >= 0x3000 && off <= 0x32ff) || off == 0x4016 ||
           off == 0x4017 || off == 0x4212;
  return cart && cart->type == kCartSdd1;
}

// Reads that are neither ROM nor low work RAM.
static inline bool IsVolatile(Cart *cart, uint32_t a) {
  uint8_t bank = (uint8_t)(a >> 16);
  uint16_t off = (uint16_t)a;
  if (bank == 0x7e || bank == 0x7f) return false;
  if (IsSystemBank(bank)) {
    if (off < 0x2000) return false;
    if (off < 0x8000) return true;
  }
  if (!g_snes || !cart) return true;
  if (cart->type == kCartSdd1 && bank >= 0xc0) return true;
  return cart_getRomPtr(cart, bank, off) == nullptr;
}

static inline void Track(uint32_t a, uint8_t v) { interp_bus_track(a, v); }

// System-bank registers whose reads show nothing of the beam: the joypad
// ports and auto-read words, the multiply/divide results, the audio ports and
// the work-RAM port. Their reads leave a lazily kept beam where it is.
static inline bool BeamBlindRead(uint32_t a) {
  if (!IsSystemBank((uint8_t)(a >> 16))) return false;
  uint16_t off = (uint16_t)a;
  return (off >= 0x4214 && off <= 0x421f) || off == 0x4016 || off == 0x4017 || (off >= 0x2140 && off <= 0x2180);
}

// What the bus does around a read of each system-bank register
// ($2000-$5FFF): the sources IsContinuous names, the audio ports, the reads
// BeamBlindRead names, and the CPU's own registers ($4200-$421F).
enum : uint8_t { kRegContinuous = 1, kRegPort = 2, kRegBeamBlind = 4, kRegCpu = 8 };
static const struct RegClasses {
  uint8_t v[0x4000];
  constexpr RegClasses() : v() {
    for (uint32_t off = 0x2000; off < 0x6000; off++) {
      uint8_t k = 0;
      if ((off >= 0x2134 && off <= 0x217f) || (off >= 0x3000 && off <= 0x32ff) || off == 0x4016 || off == 0x4017 ||
          off == 0x4212)
        k |= kRegContinuous;
      if (off >= 0x2140 && off < 0x2180) k |= kRegPort;
      if ((off >= 0x4214 && off <= 0x421f) || off == 0x4016 || off == 0x4017 || (off >= 0x2140 && off <= 0x2180))
        k |= kRegBeamBlind;
      if (off >= 0x4200 && off <= 0x421f) k |= kRegCpu;
      v[off - 0x2000] = k;
    }
  }
} kRegClasses;

// Registers, SRAM and coprocessor boards: the full decoder. A read changes
// nothing the beam's next event depends on, so the lazy beam only catches up
// (unless the read is blind to it); a read that moved the beam anyway makes
// the next instruction end sync.
//
// A system-bank register ($2000-$5FFF) takes the same steps with the
// classification and cpu_read8's register branch inline.
static inline uint8_t ReadRegister(CpuState *cpu, Cart *cart, uint32_t a) {
  InterpBridgeBus &bus = g_interp_bus;
  uint16_t off = (uint16_t)a;
  const uint8_t k = kRegClasses.v[off - 0x2000];
  bus.volatile_read_epoch++;
  if (k & kRegContinuous) bus.continuous_read_epoch++;
  if (k & kRegPort) bridge_apu_flush(cpu);
  Snes *snes = g_snes;
  if (!(k & kRegBeamBlind)) interp_beam_catch_up_for_read(cpu);
  uint32_t beam = snes ? (uint32_t)snes->vpos << 16 | snes->hpos : 0;
  if (cart) cart->cpuBusAddress = a;
  g_main_cpu_cycles_estimate += 256;
  if (k & kRegPort) g_apu_pace_cycles_estimate += 256;
  // ReadRegOpenBus, with the CPU's own registers taken first as it does.
  uint8_t v = snes && (k & kRegCpu) ? snes_readReg(snes, off) : ReadRegOpenBus(off, cpu->open_bus);
  cpu->open_bus = v;
  if (snes && beam != ((uint32_t)snes->vpos << 16 | snes->hpos)) bus.beam_due = 0;
  if (k & kRegContinuous) Track(a, v);
  return v;
}

static uint8_t ReadDecoded(CpuState *cpu, uint32_t a);

uint8_t interp_bus_read_decoded_timed(CpuState *cpu, uint32_t a, bool timed) {
  if (timed) {
    const CpuBusPage &page = g_cpu_bus_pages[a >> CPU_BUS_PAGE_SHIFT];
    g_interp_bus.bus_cycles++;
    g_interp_bus.bus_master += Speed(page, a);
  } else {
    Time(a);
  }
  return ReadDecoded(cpu, a);
}

static uint8_t ReadDecoded(CpuState *cpu, uint32_t a) {
  Cart *cart = BusCart();
  uint8_t bank = (uint8_t)(a >> 16);
  uint16_t off = (uint16_t)a;
  if (IsSystemBank(bank) && off >= 0x2000 && off < 0x6000) return ReadRegister(cpu, cart, a);
  if (IsVolatile(cart, a)) g_interp_bus.volatile_read_epoch++;
  bool continuous = IsContinuous(cart, a);
  if (continuous) g_interp_bus.continuous_read_epoch++;
  if (IsApuPort(a)) bridge_apu_flush(cpu);
  Snes *snes = g_snes;
  if (!BeamBlindRead(a)) interp_beam_catch_up_for_read(cpu);
  uint32_t beam = snes ? (uint32_t)snes->vpos << 16 | snes->hpos : 0;
  uint8_t v = cpu_read8(cpu, bank, off);
  if (snes && beam != ((uint32_t)snes->vpos << 16 | snes->hpos)) g_interp_bus.beam_due = 0;
  if (continuous) Track(a, v);
  return v;
}

static inline uint8_t BusRead(CpuState *cpu, uint32_t a) { return interp_bus_read(cpu, a, false); }

static void SyncApuAfterPortWrite() {
  if (!g_snes || !g_snes->apu) return;
  RtlApuLock();
  rtl_sync_apu_to_cpu_locked();
  RtlApuUnlock();
}

void interp_bus_write(CpuState *cpu, uint32_t a, uint8_t v, bool timed) {
  a &= 0xffffff;
  uint16_t off = (uint16_t)a;
  InterpBridgeBus &bus = g_interp_bus;
  bool regdiag = bus.regwrite_diag && off >= 0x2100 && off <= 0x43ff;
  if (regdiag) fprintf(stderr, "[regwrite] -> $%04X = %02X\n", off, v);
  const CpuBusPage &page = g_cpu_bus_pages[a >> CPU_BUS_PAGE_SHIFT];
  if (timed) {
    bus.bus_cycles++;
    bus.bus_master += Speed(page, a);
  } else {
    Time(page, a);
  }
  g_interp_bridge_write_epoch++;
  g_interp_bus.progress_epoch++;
  bool port = IsApuPort(a);
  if (port) {
    if (bus.apu_port_diag && s_port_write_msgs < 131072) {
      s_port_write_msgs++;
      fprintf(stderr, "[apu_port] write $%04X=%02X master=%llu\n", off & 0x217f, v,
              (unsigned long long)cpu->master_clock);
    }
    bridge_apu_flush(cpu);
  }
  // Work RAM and ROM pages hold no register: the beam cannot see the write.
  if (!page.base) interp_beam_catch_up(cpu);
  cpu_write8(cpu, (uint8_t)(a >> 16), off, v);
  if (port) SyncApuAfterPortWrite();
  if (regdiag) fprintf(stderr, "[regwrite]    $%04X done\n", off);
}

// The register window the word callbacks take: adjacent bytes, $2000-$5FFE
// of a bank without bit 22.
static inline bool InWordWindow(uint32_t low, uint32_t high) { return interp_bus_word_window(low, high); }

static inline bool BusReadWord(CpuState *cpu, uint32_t low, uint32_t high, uint16_t *out) {
  low &= 0xffffff;
  high &= 0xffffff;
  return InWordWindow(low, high) && interp_bus_read_word_window(cpu, low, high, out);
}

bool interp_bus_read_word_window(CpuState *cpu, uint32_t low, uint32_t high, uint16_t *out) {
  Time(low);
  Time(high);
  Cart *cart = BusCart();
  g_interp_bus.volatile_read_epoch++;
  bool continuous = IsContinuous(cart, low) || IsContinuous(cart, high);
  if (continuous) g_interp_bus.continuous_read_epoch++;
  if (IsApuPort(low)) bridge_apu_flush(cpu);
  Snes *snes = g_snes;
  if (!BeamBlindRead(low) || !BeamBlindRead(high)) interp_beam_catch_up_for_read(cpu);
  uint32_t beam = snes ? (uint32_t)snes->vpos << 16 | snes->hpos : 0;
  uint16_t v = cpu_read16(cpu, (uint8_t)(low >> 16), (uint16_t)low);
  if (snes && beam != ((uint32_t)snes->vpos << 16 | snes->hpos)) g_interp_bus.beam_due = 0;
  *out = v;
  if (g_interp_bus.apu_port_diag && (uint16_t)low == 0x2140 && (!s_port_read_seen || v != s_last_port_read) &&
      s_port_read_msgs < 256) {
    s_port_read_seen = true;
    s_last_port_read = v;
    s_port_read_msgs++;
    fprintf(stderr, "[apu_port] read $2140=%04X pc-master=%llu pending=%llu\n", v,
            (unsigned long long)cpu->master_clock, (unsigned long long)g_interp_bus.apu_pending_master);
  }
  if (continuous) {
    Track(low, (uint8_t)v);
    Track(high, (uint8_t)(v >> 8));
  }
  return true;
}

static inline bool BusWriteWord(CpuState *cpu, uint32_t low, uint32_t high, uint16_t value, bool rmw) {
  low &= 0xffffff;
  high &= 0xffffff;
  return !rmw && InWordWindow(low, high) && interp_bus_write_word_window(cpu, low, high, value);
}

bool interp_bus_write_word_window(CpuState *cpu, uint32_t low, uint32_t high, uint16_t value) {
  Time(low);
  Time(high);
  g_interp_bridge_write_epoch++;
  g_interp_bus.progress_epoch++;
  bool port = IsApuPort(low);
  if (port) {
    if (g_interp_bus.apu_port_diag && s_port_write_msgs < 131072) {
      s_port_write_msgs++;
      fprintf(stderr, "[apu_port] writew $%04X=%04X master=%llu\n", (uint16_t)low & 0x217f, value,
              (unsigned long long)cpu->master_clock);
    }
    bridge_apu_flush(cpu);
  }
  interp_beam_catch_up(cpu);
  cpu_write16(cpu, (uint8_t)(low >> 16), (uint16_t)low, value);
  if (port) SyncApuAfterPortWrite();
  return true;
}

// The bus settings a run latches at its start; the public entry points take
// them afresh.
static void LatchBus() {
  InterpBridgeBus &bus = g_interp_bus;
  cpu_bus_pages_sync();
  bus.apu_flush_thresh = bridge_bounce_flush_thresh();
  bus.no_apu = env_switch_set(&s_no_apu);
  bus.regwrite_diag = env_switch_set(&s_regwrite_diag);
  bus.apu_port_diag = env_switch_set(&s_apu_port_diag);
  Cart *cart = BusCart();
  bus.beam_eager = cart && (cart->superfx || cart->cx4 || cart->dsp1 || cart->sdd1 || cart->sa1);
  interp_bus_latch_cart();
}

void interp_bus_latch_cart(void) {
  Cart *cart = BusCart();
  g_interp_bus.cart = cart;
  g_interp_bus.sa1 = cart && cart->type == kCartSa1 && cart->sa1;
}

uint8_t bridge_bus_read(CpuState *cpu, uint32_t a) {
  LatchBus();
  return BusRead(cpu, a);
}

void bridge_bus_write(CpuState *cpu, uint32_t a, uint8_t v) {
  LatchBus();
  interp_bus_write(cpu, a, v, false);
}

bool bridge_bus_read_word(CpuState *cpu, uint32_t low, uint32_t high, uint16_t *out) {
  LatchBus();
  return BusReadWord(cpu, low, high, out);
}

bool bridge_bus_write_word(CpuState *cpu, uint32_t low, uint32_t high, uint16_t value, bool rmw) {
  LatchBus();
  return BusWriteWord(cpu, low, high, value, rmw);
}

void bridge_apu_flush(CpuState *cpu) {
  InterpBridgeBus &bus = g_interp_bus;
  interp_apu_settle(cpu);
  if (env_switch_set(&s_no_apu)) {
    bus.apu_pending_master = 0;
    return;
  }
  if (!bus.apu_pending_master) return;
  Snes *snes = g_snes;
  if (!snes) return;
  Cart *cart = snes->cart;
  bool sa1 = cart && cart->type == kCartSa1 && cart->sa1;
  bool timeline = rtl_apu_frame_timeline_active() &&
                  (sa1 || (rtl_apu_extended_frame_timing() && snes->apu && snes->apu->anchored));
  RtlApuLock();
  if (timeline) {
    g_apu_last_sync_master = cpu->master_clock;
  } else {
    snes->apu_catchup += (double)bus.apu_pending_master * (double)kApuCyclesPerFrame / (double)kSnesClocksPerFrame;
    g_apu_last_sync_master = cpu->master_clock;
    snes_catchupApu(snes);
  }
  rtl_sync_apu_to_cpu_locked();
  RtlApuUnlock();
  bus.apu_pending_master = 0;
}

// Unset or empty: 1024; else the number in C notation, 0 for none or a
// negative one.
uint64_t bridge_bounce_flush_thresh(void) {
  if (!env_switch_nonempty(&s_flush_thresh)) return 1024;
  return (uint64_t)env_switch_c_int(&s_flush_thresh, 0, 0, INT64_MAX);
}

void interp_bridge_reset_dynamic_cache(void) {
  InterpBridgeBus &bus = g_interp_bus;
  memset(bus.dynamic, 0, sizeof(bus.dynamic));
  bus.continuous_read_epoch = 0;
  bus.dynamic_progress_epoch = 0;
  bus.volatile_read_epoch = 0;
  g_interp_bridge_write_epoch = 0;
  bus.progress_epoch++;
}

// ---------------------------------------------------------------------------
// The core's callbacks (user = the CpuState)
// ---------------------------------------------------------------------------

// The run latched the bus at its start (interp_bus_attach).
static uint8_t CoreRead(void *user, uint32_t a) { return BusRead(static_cast<CpuState *>(user), a); }
static void CoreWrite(void *user, uint32_t a, uint8_t v) {
  interp_bus_write(static_cast<CpuState *>(user), a, v, false);
}
static bool CoreReadWord(void *user, uint32_t lo, uint32_t hi, uint16_t *v) {
  return BusReadWord(static_cast<CpuState *>(user), lo, hi, v);
}
static bool CoreWriteWord(void *user, uint32_t lo, uint32_t hi, uint16_t v, bool rmw) {
  return BusWriteWord(static_cast<CpuState *>(user), lo, hi, v, rmw);
}

void interp_bus_attach(Interp816 *core, CpuState *cpu) {
  LatchBus();
  g_interp_bus.beam_due = 0;
  g_interp_bus.beam_behind = false;
  core->user = cpu;
  core->read = CoreRead;
  core->write = CoreWrite;
  core->read_word = CoreReadWord;
  core->write_word = CoreWriteWord;
  interp816_latch_switches(core);
}
