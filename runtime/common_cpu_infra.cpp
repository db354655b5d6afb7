#include "runtime/common_cpu_infra.h"

#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/env_switch.h"
#include "host/report_text.h"
#include "runtime/common_rtl.h"
#include "runtime/interp_bridge.h"
#include "runtime/recomp_hw.h"
#include "runtime/runtime_hooks.h"
#include "snes/cart.h"
#include "snes/cpu.h"
#include "snes/cx4.h"
#include "snes/snes.h"

uint8_t *g_rom;
uint8_t *g_sram;
uint32_t g_sram_size;

static uint64_t s_unreachable_count;
static CpuStoreHook *s_store_hook;

uint32_t cpu_fnv1a(const uint8_t *data, size_t len) {
  uint32_t h = 0x811c9dc5u;
  for (size_t i = 0; i < len; i++) h = (h ^ data[i]) * 16777619u;
  return h;
}

static inline Cart *CurCart() { return g_snes ? g_snes->cart : nullptr; }
static inline bool IsSystemBank(uint8_t bank) { return !(bank & 0x40); }
static inline bool IsApuPort(uint16_t adr) { return adr >= 0x2140 && adr < 0x2180; }
static inline bool InWindow6000(uint16_t adr) { return adr >= 0x6000 && adr < 0x8000; }
static inline bool IsLoRomFamily(uint8_t type) {
  return type == kCartLoRom || type == kCartCx4 || type == kCartDsp1LoRom || type == kCartSdd1;
}

// Work-RAM offset of a CPU address, or -1 when it is not work RAM.
static inline int32_t WramOffset(uint8_t bank, uint16_t adr) {
  if (bank == 0x7e) return adr;
  if (bank == 0x7f) return 0x10000 + adr;
  if (IsSystemBank(bank) && adr < 0x2000) return adr;
  return -1;
}

// Cartridge window that goes to cart_read/cart_write as a whole.
static inline bool IsCartWindow(const Cart *cart, uint8_t bank, uint16_t adr) {
  switch (cart->type) {
    case kCartSuperFx:
    case kCartSa1: return true;
    case kCartCx4: return IsSystemBank(bank) && InWindow6000(adr);
    case kCartDsp1LoRom:
    case kCartDsp1HiRom: return (bank & 0x60) == 0 && InWindow6000(adr);
    default: return false;
  }
}

// ---------------------------------------------------------------------------
// Write logging (QUILLFEN_WLOG, QUILLFEN_WLOG_ADDR and their companions)
// ---------------------------------------------------------------------------

enum { kWlogUnknown = 0, kWlogOff = 1, kWlogOn = 2 };
static int s_wlog_mode;
// Scoped log of the writes made by routines with a name prefix.
static FILE *s_wlog_file;
static int s_wlog_max_calls = 3;
static const char *s_wlog_prefix = "vram_payload_handler_M";
static int s_wlog_calls;
static int s_wlog_scope_depth;  // stack depth that owns the open scope; 0 none
static bool s_wlog_scope_open;
static bool s_wlog_scope_wrote;
static int s_wlog_scope_index;
static const char *s_wlog_scope_name;
static CpuState s_wlog_scope_entry;
// Address-range log.
static FILE *s_wlog_addr_file;
static uint32_t s_wlog_addr_lo, s_wlog_addr_hi;
static uint64_t s_wlog_addr_cap = 2000000, s_wlog_addr_lines;
static bool s_wlog_state;
static bool s_wlog_halt;
static uint32_t s_wlog_halt_offset;
static uint32_t s_wlog_halt_min;
static EnvSwitch s_wlog_path{"QUILLFEN_WLOG"};
static EnvSwitch s_wlog_max_calls_switch{"QUILLFEN_WLOG_MAXCALLS"};
static EnvSwitch s_wlog_prefix_switch{"QUILLFEN_WLOG_FUNC_PREFIX"};
static EnvSwitch s_wlog_addr{"QUILLFEN_WLOG_ADDR"};
static EnvSwitch s_wlog_addr_cap_switch{"QUILLFEN_WLOG_ADDR_CAP"};
static EnvSwitch s_wlog_state_switch{"QUILLFEN_WLOG_STATE"};
static EnvSwitch s_wlog_addr_halt{"QUILLFEN_WLOG_ADDR_HALT"};

// Opens the logs the switches name, once.
static void WlogInit() {
  s_wlog_mode = kWlogOff;
  const char *path = env_switch_text(&s_wlog_path);
  if (path && *path) {
    s_wlog_file = fopen(path, "w");
    if (const char *v = env_switch_text(&s_wlog_max_calls_switch); v && *v) s_wlog_max_calls = atoi(v);
    if (const char *v = env_switch_text(&s_wlog_prefix_switch); v) s_wlog_prefix = v;
  }
  if (const char *range = env_switch_text(&s_wlog_addr); range && *range) {
    char *end;
    unsigned long lo = strtoul(range, &end, 16);
    if (*end == ':') {
      unsigned long hi = strtoul(end + 1, &end, 16);
      if (*end == ':' && end[1]) {
        s_wlog_addr_file = fopen(end + 1, "w");
        if (s_wlog_addr_file) setvbuf(s_wlog_addr_file, nullptr, _IONBF, 0);
        s_wlog_addr_lo = (uint32_t)lo & 0xffff;
        s_wlog_addr_hi = (uint32_t)hi & 0xffff;
      }
    }
    if (const char *v = env_switch_text(&s_wlog_addr_cap_switch); v && *v) s_wlog_addr_cap = strtoull(v, nullptr, 10);
    s_wlog_state = env_switch_nonempty(&s_wlog_state_switch);
    if (const char *h = env_switch_text(&s_wlog_addr_halt); h && *h) {
      char *e2;
      unsigned long off = strtoul(h, &e2, 16);
      if (*e2 == ':') {
        s_wlog_halt = true;
        s_wlog_halt_offset = (uint32_t)off & 0x1ffff;
        s_wlog_halt_min = (uint32_t)strtoul(e2 + 1, nullptr, 16);
      }
    }
  }
  if (s_wlog_file || s_wlog_addr_file) s_wlog_mode = kWlogOn;
}

static inline bool WlogOn() {
  if (__builtin_expect(s_wlog_mode == kWlogUnknown, 0)) WlogInit();
  return s_wlog_mode == kWlogOn;
}

static void WlogOpenScope(const char *name, int depth) {
  if (!WlogOn() || !s_wlog_file || s_wlog_scope_open || s_wlog_calls >= s_wlog_max_calls) return;
  s_wlog_scope_open = true;
  s_wlog_scope_wrote = false;
  s_wlog_scope_depth = depth;
  s_wlog_scope_name = name ? name : "?";
  s_wlog_scope_index = s_wlog_calls++;
  s_wlog_scope_entry = g_cpu;
}

static void WlogCloseScope() {
  if (!s_wlog_scope_open) return;
  if (s_wlog_scope_wrote) {
    fprintf(s_wlog_file, "# EXIT %d A=%04X X=%04X Y=%04X M=%d Xf=%d DB=%02X\n", s_wlog_scope_index, g_cpu.A,
            g_cpu.X, g_cpu.Y, g_cpu.m, g_cpu.x, g_cpu.DB);
    fflush(s_wlog_file);
  }
  s_wlog_scope_open = false;
  s_wlog_scope_depth = 0;
}

void cpu_wlog_scope_open(const char *name) { WlogOpenScope(name, -1); }

void cpu_wlog_scope_close(void) {
  if (s_wlog_scope_depth == -1) WlogCloseScope();
}

static void WlogHalt(uint8_t val, uint32_t offset) {
  fprintf(stderr,
          "[wlog_addr] HALT: write of %02X to g_ram[%04lX] at frame=%d func=%s IPC=%06X -- exiting for "
          "post-mortem\n",
          val, (unsigned long)offset, (int)snes_frame_counter, g_last_recomp_func ? g_last_recomp_func : "?",
          g_interp_wlog_pc24);
  if (g_interp_recent_dump_hook) g_interp_recent_dump_hook(512, stderr);
  fflush(nullptr);
  exit(42);
}

static void WlogWrite(CpuState *cpu, uint8_t bank, uint16_t adr, uint16_t val, int width) {
  if (s_wlog_scope_open) {
    if (!s_wlog_scope_wrote) {
      const CpuState &e = s_wlog_scope_entry;
      fprintf(s_wlog_file, "# CALL %d %s A=%04X X=%04X Y=%04X M=%d Xf=%d DB=%02X PB=%02X\n", s_wlog_scope_index,
              s_wlog_scope_name, e.A, e.X, e.Y, e.m, e.x, e.DB, e.PB);
      s_wlog_scope_wrote = true;
    }
    fprintf(s_wlog_file, "%02X:%04X=%0*X w%d\n", bank, adr, width * 2, val, width);
  }
  if (s_wlog_addr_file && adr >= s_wlog_addr_lo && adr <= s_wlog_addr_hi && s_wlog_addr_lines < s_wlog_addr_cap) {
    s_wlog_addr_lines++;
    char state[320] = "";
    if (s_wlog_state) {
      uint16_t d = cpu->D;
      auto b = [&](int o) { return cpu_read8(cpu, 0, (uint16_t)(d + o)); };
      auto w = [&](int o) { return (unsigned)(b(o) | b(o + 1) << 8); };
      snprintf(state, sizeof(state),
               " A=%04X X=%04X Y=%04X S=%04X D=%04X DB=%02X M=%u Xf=%u IPC=%06X p34=%02X%04X p38=%04X p3C=%04X "
               "p3E=%04X p42=%02X p46=%02X p4A=%02X p4E=%02X p52=%02X p53=%02X p54=%04X p56=%02X p57=%02X",
               cpu->A, cpu->X, cpu->Y, cpu->S, cpu->D, cpu->DB, cpu->m, cpu->x, g_interp_wlog_pc24, b(0x36), w(0x34),
               w(0x38), w(0x3c), w(0x3e), b(0x42), b(0x46), b(0x4a), b(0x4e), b(0x52), b(0x53), w(0x54), b(0x56),
               b(0x57));
    }
    fprintf(s_wlog_addr_file, "f%-6d %02X:%04X=%0*X w%d %s%s%s", (int)snes_frame_counter, bank, adr, width * 2, val,
            width, g_last_recomp_func ? g_last_recomp_func : "?", state, "\n");
    if (s_wlog_halt) {
      for (int i = 0; i < width; i++) {
        int32_t off = WramOffset(bank, (uint16_t)(adr + i));
        uint8_t byte = (uint8_t)(val >> (8 * i));
        if (off >= 0 && (uint32_t)off == s_wlog_halt_offset && byte >= s_wlog_halt_min) WlogHalt(byte, (uint32_t)off);
      }
    }
  }
}

// ---------------------------------------------------------------------------
// Bus
// ---------------------------------------------------------------------------

uint32_t cpu_region_speed_at(uint32_t adr24, int memsel) {
  uint8_t bank = (adr24 >> 16) & 0xff;
  uint16_t adr = adr24 & 0xffff;
  if (bank >= 0x40 && bank < 0x80) return 8;
  if (bank >= 0xc0) return memsel ? 6 : 8;
  if (adr < 0x2000) return 8;
  if (adr < 0x4000) return 6;
  if (adr < 0x4200) return 12;
  if (adr < 0x6000) return 6;
  if (adr < 0x8000) return 8;
  return (bank & 0x80) && memsel ? 6 : 8;
}

uint32_t cpu_region_speed(uint32_t adr24) { return cpu_region_speed_at(adr24, g_memsel); }

// ---------------------------------------------------------------------------
// Bus page table
// ---------------------------------------------------------------------------

CpuBusPage g_cpu_bus_pages[CPU_BUS_PAGE_COUNT];

// What the table was built for: the direct pages depend on nothing else.
static struct {
  bool built;
  const Cart *cart;
  uint8_t type;
  const uint8_t *rom;
  uint32_t rom_size;
} s_pages_key;

// ROM bytes of a page on a LoROM or HiROM board, or null. Only whole pages
// that the mapping keeps contiguous qualify (the mapped size is a power of
// two of at least 32 KiB, so a 4 KiB page never wraps inside).
static uint8_t *RomPage(const Cart *cart, uint32_t first) {
  if (!cart || !cart->rom || cart->romSize < 0x8000) return nullptr;
  uint8_t bank = (uint8_t)(first >> 16);
  uint16_t adr = (uint16_t)first;
  if (bank == 0x7e || bank == 0x7f) return nullptr;
  uint32_t mask = cart->romSize - 1;
  if (cart->type == kCartHiRom) return (first & 0x408000) ? cart->rom + ((first & 0x3fffff) & mask) : nullptr;
  if (cart->type == kCartLoRom && adr >= 0x8000)
    return cart->rom + (((uint32_t)(bank & 0x7f) << 15 | (adr & 0x7fff)) & mask);
  return nullptr;
}

static void BuildPages(const Cart *cart) {
  for (uint32_t i = 0; i < CPU_BUS_PAGE_COUNT; i++) {
    CpuBusPage &p = g_cpu_bus_pages[i];
    uint32_t first = i << CPU_BUS_PAGE_SHIFT, last = first | CPU_BUS_PAGE_MASK;
    uint8_t bank = (uint8_t)(first >> 16);
    uint16_t adr = (uint16_t)first;
    for (int memsel = 0; memsel < 2; memsel++) {
      uint32_t s = cpu_region_speed_at(first, memsel);
      p.speed[memsel] = (uint8_t)(s == cpu_region_speed_at(last, memsel) ? s : 0);
    }
    // The S-DD1 board counts $7E/$7F reads as continuous: they stay decoded.
    if ((bank == 0x7e || bank == 0x7f) && !(cart && cart->type == kCartSdd1)) {
      p.kind = kCpuBusPageWram;
      p.base = &g_ram[(first & 0x1ffff)];
    } else if (IsSystemBank(bank) && adr < 0x2000) {
      p.kind = kCpuBusPageLowWram;
      p.base = &g_ram[adr];
    } else if (uint8_t *rom = RomPage(cart, first)) {
      p.kind = kCpuBusPageRom;
      p.base = rom;
    } else {
      p.kind = kCpuBusPageDecoded;
      p.base = nullptr;
    }
  }
}

void cpu_bus_pages_sync(void) {
  const Cart *cart = CurCart();
  uint8_t type = cart ? cart->type : 0;
  const uint8_t *rom = cart ? cart->rom : nullptr;
  uint32_t rom_size = cart ? cart->romSize : 0;
  if (s_pages_key.built && s_pages_key.cart == cart && s_pages_key.type == type && s_pages_key.rom == rom &&
      s_pages_key.rom_size == rom_size)
    return;
  BuildPages(cart);
  s_pages_key = {true, cart, type, rom, rom_size};
}

int32_t cpu_sram_offset(uint8_t bank, uint16_t adr) {
  Cart *cart = CurCart();
  if (!cart || !cart->ram || !cart->ramSize) return -1;
  uint32_t mask = cart->ramSize - 1;
  if (IsLoRomFamily(cart->type) && adr < 0x8000 && ((bank >= 0x70 && bank <= 0x7d) || (bank >= 0xf0 && bank <= 0xfd)))
    return (int32_t)(((uint32_t)(bank & 0x0f) << 15 | adr) & mask);
  if ((cart->type == kCartDsp1LoRom || cart->type == kCartDsp1HiRom) && (bank & 0x60) == 0x20 && InWindow6000(adr))
    return (int32_t)(adr & 0x1fff & mask);
  if ((cart->type == kCartHiRom || cart->type == kCartDsp1HiRom) && (bank & 0x7f) < 0x40 && InWindow6000(adr))
    return (int32_t)(((((uint32_t)bank << 13) & 0x7ffff) | (adr & 0x1fff)) & mask);
  return -1;
}

static inline void NoteBus(Cart *cart, uint8_t bank, uint16_t adr) {
  if (cart) cart->cpuBusAddress = (uint32_t)bank << 16 | adr;
}

static inline void CountRegAccess(uint16_t adr) {
  g_main_cpu_cycles_estimate += 256;
  if (IsApuPort(adr)) g_apu_pace_cycles_estimate += 256;
}

// Cartridge read outside the coprocessor windows; `mapped` is false for the
// LoROM system-bank $6000-$7FFF hole, which leaves the open bus alone.
static inline uint8_t ReadCartMemory(CpuState *cpu, Cart *cart, uint8_t bank, uint16_t adr, bool *mapped) {
  *mapped = true;
  if (cart) {
    int32_t off = cpu_sram_offset(bank, adr);
    if (off >= 0) return cart->ram[off];
    if (cart->type == kCartLoRom && IsSystemBank(bank) && InWindow6000(adr)) {
      *mapped = false;
      return cpu->open_bus;
    }
  }
  uint8_t *p = RomPtr((uint32_t)bank << 16 | adr);
  if (!p) {
    *mapped = false;
    return cpu->open_bus;
  }
  return *p;
}

uint8_t cpu_read8(CpuState *cpu, uint8_t bank, uint16_t adr) {
  Cart *cart = CurCart();
  NoteBus(cart, bank, adr);
  uint8_t v;
  int32_t wram = WramOffset(bank, adr);
  if (wram >= 0) {
    v = g_ram[wram];
  } else if (IsSystemBank(bank) && adr < 0x6000) {
    CountRegAccess(adr);
    v = ReadRegOpenBus(adr, cpu->open_bus);
  } else if (cart && IsCartWindow(cart, bank, adr)) {
    v = cart_read(cart, bank, adr);
  } else {
    bool mapped;
    v = ReadCartMemory(cpu, cart, bank, adr, &mapped);
    if (!mapped) return v;
  }
  cpu->open_bus = v;
  return v;
}

static inline void WramStoreByte(uint32_t off, uint8_t val) {
  uint8_t old = g_ram[off];
  g_ram[off] = val;
  if (s_store_hook && off >= 0x1e72 && off <= 0x1e79) s_store_hook(off, g_interp_wlog_pc24);
  debug_on_wram_write_byte(off, old, val);
}

void cpu_write8(CpuState *cpu, uint8_t bank, uint16_t adr, uint8_t val) {
  Cart *cart = CurCart();
  NoteBus(cart, bank, adr);
  cpu->open_bus = val;
  if (__builtin_expect(s_wlog_mode != kWlogOff, 0) && WlogOn()) WlogWrite(cpu, bank, adr, val, 1);
  int32_t wram = WramOffset(bank, adr);
  if (wram >= 0) {
    WramStoreByte((uint32_t)wram, val);
  } else if (IsSystemBank(bank) && adr < 0x6000) {
    CountRegAccess(adr);
    WriteReg(adr, val);
  } else if (cart && IsCartWindow(cart, bank, adr)) {
    cart_write(cart, bank, adr, val);
  } else if (cart) {
    int32_t off = cpu_sram_offset(bank, adr);
    if (off >= 0) cart->ram[off] = val;
  }
}

// High byte of a word that starts in ROM: the adjacent ROM byte, modulo the
// mapped size (the mirrored image has no end to run past).
static inline uint8_t AdjacentRomByte(CpuState *cpu, Cart *cart, const uint8_t *p, uint8_t bank, uint16_t adr) {
  if (cart && cart->rom && p >= cart->rom && p < cart->rom + cart->romSize) {
    uint8_t v = cart->rom[((uint32_t)(p - cart->rom) + 1) & (cart->romSize - 1)];
    cpu->open_bus = v;
    return v;
  }
  return cpu_read8(cpu, bank, (uint16_t)(adr + 1));
}

uint16_t cpu_read16(CpuState *cpu, uint8_t bank, uint16_t adr) {
  Cart *cart = CurCart();
  int32_t wram = WramOffset(bank, adr);
  if (wram >= 0) {
    bool split = (bank >= 0x7e) ? adr == 0xffff : adr == 0x1fff;
    if (split) {
      uint8_t lo = cpu_read8(cpu, bank, adr);
      return (uint16_t)(lo | cpu_read8(cpu, bank, (uint16_t)(adr + 1)) << 8);
    }
    NoteBus(cart, bank, (uint16_t)(adr + 1));
    uint16_t v = (uint16_t)(g_ram[wram] | g_ram[wram + 1] << 8);
    cpu->open_bus = (uint8_t)(v >> 8);
    return v;
  }
  if (IsSystemBank(bank) && adr < 0x6000) {
    NoteBus(cart, bank, adr);
    CountRegAccess(adr);
    return ReadRegWord(adr);  // leaves the high byte on the open bus
  }
  if (cart && IsCartWindow(cart, bank, adr)) {
    uint8_t lo = cpu_read8(cpu, bank, adr);
    uint16_t next = (uint16_t)(adr + 1);
    bool both = cart->type == kCartSuperFx || cart->type == kCartSa1 || next >= 0x6000;
    uint8_t hi;
    if (both) {
      NoteBus(cart, bank, next);
      hi = cart_read(cart, bank, next);
      cpu->open_bus = hi;
    } else {
      hi = cpu_read8(cpu, bank, next);
    }
    return (uint16_t)(lo | hi << 8);
  }
  if (cart) {
    int32_t off = cpu_sram_offset(bank, adr);
    if (off >= 0) {
      NoteBus(cart, bank, adr);
      uint8_t lo = cart->ram[off];
      cpu->open_bus = lo;
      return (uint16_t)(lo | cpu_read8(cpu, bank, (uint16_t)(adr + 1)) << 8);
    }
    if (cart->type == kCartLoRom && IsSystemBank(bank) && InWindow6000(adr)) {
      uint8_t lo = cpu_read8(cpu, bank, adr);
      return (uint16_t)(lo | cpu_read8(cpu, bank, (uint16_t)(adr + 1)) << 8);
    }
  }
  NoteBus(cart, bank, adr);
  uint8_t *p = RomPtr((uint32_t)bank << 16 | adr);
  if (!p) {
    uint8_t lo = cpu->open_bus;
    return (uint16_t)(lo | cpu_read8(cpu, bank, (uint16_t)(adr + 1)) << 8);
  }
  uint8_t lo = *p;
  cpu->open_bus = lo;
  return (uint16_t)(lo | AdjacentRomByte(cpu, cart, p, bank, adr) << 8);
}

void cpu_write16(CpuState *cpu, uint8_t bank, uint16_t adr, uint16_t val) {
  Cart *cart = CurCart();
  uint8_t lo = (uint8_t)val, hi = (uint8_t)(val >> 8);
  int32_t wram = WramOffset(bank, adr);
  if (wram >= 0) {
    bool split = (bank >= 0x7e) ? adr == 0xffff : adr == 0x1fff;
    if (split) {
      cpu_write8(cpu, bank, adr, lo);
      cpu_write8(cpu, bank, (uint16_t)(adr + 1), hi);
      return;
    }
    NoteBus(cart, bank, (uint16_t)(adr + 1));
    cpu->open_bus = hi;
    if (__builtin_expect(s_wlog_mode != kWlogOff, 0) && WlogOn()) WlogWrite(cpu, bank, adr, val, 2);
    uint32_t off = (uint32_t)wram;
    uint16_t old = (uint16_t)(g_ram[off] | g_ram[off + 1] << 8);
    g_ram[off] = lo;
    g_ram[off + 1] = hi;
    if (s_store_hook && off >= 0x1e71 && off <= 0x1e79)
      s_store_hook((off == 0x1e74 || off == 0x1e78) ? off + 1 : off, g_interp_wlog_pc24);
    debug_on_wram_write_word(off, old, val);
    return;
  }
  if (IsSystemBank(bank) && adr < 0x6000) {
    NoteBus(cart, bank, adr);
    cpu->open_bus = hi;
    if (__builtin_expect(s_wlog_mode != kWlogOff, 0) && WlogOn()) WlogWrite(cpu, bank, adr, val, 2);
    CountRegAccess(adr);
    WriteRegWord(adr, val);
    return;
  }
  if (cart && IsCartWindow(cart, bank, adr)) {
    cpu_write8(cpu, bank, adr, lo);
    uint16_t next = (uint16_t)(adr + 1);
    bool both = cart->type == kCartSuperFx || cart->type == kCartSa1 || next >= 0x6000;
    if (both) {
      NoteBus(cart, bank, next);
      cpu->open_bus = hi;
      cart_write(cart, bank, next, hi);
    } else {
      cpu_write8(cpu, bank, next, hi);
    }
    return;
  }
  int32_t off = cart ? cpu_sram_offset(bank, adr) : -1;
  if (off < 0) return;  // a word that starts in ROM is dropped whole
  cpu_write8(cpu, bank, adr, lo);
  cpu_write8(cpu, bank, (uint16_t)(adr + 1), hi);
}

// QUILLFEN_PACELOG: one line per paced access.
static EnvSwitch s_pacelog{"QUILLFEN_PACELOG"};

static inline void Pace(CpuState *cpu, const char *kind, uint8_t bank, uint16_t adr, uint32_t clocks) {
  cpu->master_clock += clocks;
  if (__builtin_expect(env_switch_set(&s_pacelog), 0))
    fprintf(stderr, "[pace] f=%d %s b=$%02X a=$%04X sp=%u\n", (int)snes_frame_counter, kind, bank, adr, clocks);
}

static inline uint32_t WordSpeed(uint8_t bank, uint16_t adr) {
  uint32_t a = (uint32_t)bank << 16;
  return cpu_region_speed(a | adr) + cpu_region_speed(a | (uint16_t)(adr + 1));
}

uint8_t cpu_read8_paced(CpuState *cpu, uint8_t bank, uint16_t adr) {
  Pace(cpu, "r8", bank, adr, cpu_region_speed((uint32_t)bank << 16 | adr));
  return cpu_read8(cpu, bank, adr);
}

uint16_t cpu_read16_paced(CpuState *cpu, uint8_t bank, uint16_t adr) {
  Pace(cpu, "r16", bank, adr, WordSpeed(bank, adr));
  return cpu_read16(cpu, bank, adr);
}

void cpu_write8_paced(CpuState *cpu, uint8_t bank, uint16_t adr, uint8_t val) {
  Pace(cpu, "w8", bank, adr, cpu_region_speed((uint32_t)bank << 16 | adr));
  cpu_write8(cpu, bank, adr, val);
}

void cpu_write16_paced(CpuState *cpu, uint8_t bank, uint16_t adr, uint16_t val) {
  Pace(cpu, "w16", bank, adr, WordSpeed(bank, adr));
  cpu_write16(cpu, bank, adr, val);
}

// ---------------------------------------------------------------------------
// Pointers
// ---------------------------------------------------------------------------

static bool s_offrails_seen;
static EnvSwitch s_offrails_stderr{"QUILLFEN_OFFRAILS_STDERR"};

uint8_t *RomPtr(uint32_t adr24) {
  uint8_t bank = (adr24 >> 16) & 0xff;
  uint16_t adr = adr24 & 0xffff;
  Cart *cart = CurCart();
  if (cart && cart->type == kCartCx4 && IsSystemBank(bank) && InWindow6000(adr) && cart->cx4) {
    if (uint8_t *p = cx4_ram_ptr(cart->cx4, adr)) return p;
  }
  uint8_t *p = cart ? cart_getRomPtr(cart, bank, adr) : nullptr;
  if (p && bank != 0x7e && bank != 0x7f) return p;
  if (!s_offrails_seen) {
    s_offrails_seen = true;
    const char *v = env_switch_text(&s_offrails_stderr);
    if (v && *v && strcmp(v, "0") != 0) {
      fprintf(stderr, "[off-rails-romptr] addr=$%06X PB=$%02X DB=$%02X S=$%04X func=%s interp=$%06X\n",
              adr24 & 0xffffff, g_cpu.PB, g_cpu.DB, g_cpu.S, g_last_recomp_func ? g_last_recomp_func : "<none>",
              g_interp_wlog_pc24);
    }
  }
  if (p) return p;
  return cart ? cart->rom : nullptr;
}

uint8_t *SnesRomPtr(uint32_t adr24) {
  Cart *cart = CurCart();
  return cart ? cart_getRomPtr(cart, (uint8_t)(adr24 >> 16), (uint16_t)adr24) : nullptr;
}

uint8_t SnesRomImageByte(uint32_t offset) {
  const Cart *cart = CurCart();
  return cart && cart->rom && offset < cart->loadedSize ? cart->rom[offset] : 0;
}

static uint8_t *IndirTarget(uint32_t adr) {
  adr &= 0xffffff;
  uint8_t bank = (adr >> 16) & 0xff;
  if (bank == 0x7e || bank == 0x7f) return &g_ram[adr & 0x1ffff];
  if (adr & 0xe000) return RomPtr(adr);
  return &g_ram[adr & 0x11fff];
}

uint8_t *IndirPtrDB(uint32_t ram_offset, uint32_t add) {
  uint32_t o = ram_offset & 0x1ffff;
  uint16_t ptr = (uint16_t)(g_ram[o] | g_ram[(o + 1) & 0x1ffff] << 8);
  uint8_t db = g_snes_cpu ? g_snes_cpu->db : 0;
  return IndirTarget(((uint32_t)db << 16 | ptr) + add);
}

uint8_t *IndirPtr_Slow(uint32_t adr24, uint32_t add) { return IndirTarget(adr24 + add); }

void MemCpy(void *dst, const void *src, int len) {
  if (len > 0) memcpy(dst, src, (size_t)len);
}

uint32_t Unreachable(void) {
  printf("Unreachable!\n");
  s_unreachable_count++;
  return 0;
}

uint64_t cpu_unreachable_count(void) { return s_unreachable_count; }

void cpu_set_stage_window_store_hook(CpuStoreHook *hook) { s_store_hook = hook; }
void cpu_dbg_funcname(void) {}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

static const DispatchEntry kEmptyTable[1] = {{DISPATCH_END_PC, {nullptr, nullptr, nullptr, nullptr}, 0}};
static bool s_selected;
static const DispatchEntry *s_table;
static uint32_t s_table_count;
static const RamRoutineGuard *s_guards;
static uint32_t s_guard_count;
static uint64_t s_runs, s_misses;

struct GuardNote {
  uint32_t pc;
  uint64_t refusals;
};
static GuardNote s_guard_notes[32];
static int s_guard_note_count;

void cpu_select_program(const DispatchEntry *table, uint32_t count, const RamRoutineGuard *guards,
                        uint32_t guard_count) {
  if (!table) {
    s_selected = false;
    return;
  }
  s_selected = true;
  s_table = table;
  s_table_count = count;
  s_guards = guards;
  s_guard_count = guards ? guard_count : 0;
}

void cpu_select_interpreted_program(void) { cpu_select_program(kEmptyTable, 0, nullptr, 0); }

static inline void ActiveTables(const DispatchEntry **t, uint32_t *n, const RamRoutineGuard **g, uint32_t *gn) {
  if (s_selected) {
    *t = s_table;
    *n = s_table_count;
    *g = s_guards;
    *gn = s_guard_count;
  } else {
    *t = g_dispatch_table;
    *n = g_dispatch_table_count;
    *g = g_ram_routine_guards;
    *gn = g_ram_routine_guard_count;
  }
}

template <typename Row>
static inline const Row *FindRow(const Row *rows, uint32_t count, uint32_t pc) {
  uint32_t lo = 0, hi = count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    if (rows[mid].pc < pc) lo = mid + 1;
    else hi = mid;
  }
  return (lo < count && rows[lo].pc == pc) ? &rows[lo] : nullptr;
}

static inline bool InWramBanks(uint32_t target) { return target >= 0x7e0000 && target <= 0x7fffff; }

// Hash of the live work-RAM bytes of a guarded routine (16-bit wrap in its bank).
static uint32_t LiveHash(uint32_t target, uint32_t length) {
  uint32_t base = (target & 0x10000), adr = target & 0xffff;
  uint32_t h = 0x811c9dc5u;
  for (uint32_t i = 0; i < length; i++) h = (h ^ g_ram[base | ((adr + i) & 0xffff)]) * 16777619u;
  return h;
}

static void NoteGuardRefusal(uint32_t pc, bool missing, uint32_t expected, uint32_t got) {
  GuardNote *note = nullptr;
  for (int i = 0; i < s_guard_note_count; i++)
    if (s_guard_notes[i].pc == pc) note = &s_guard_notes[i];
  if (!note) {
    note = s_guard_note_count < 32 ? &s_guard_notes[s_guard_note_count++] : &s_guard_notes[0];
    note->pc = pc;
    note->refusals = 0;
  }
  uint64_t n = ++note->refusals;
  if (n & (n - 1)) return;  // only the 1st, 2nd, 4th, 8th, ... refusal is told
  if (missing)
    fprintf(stderr,
            "[ram-guard] $%06X has an AOT body but no guard record; refusing to bounce, running interpreter floor "
            "[x%llu]\n",
            pc, (unsigned long long)n);
  else
    fprintf(stderr,
            "[ram-guard] $%06X live WRAM bytes no longer match the recompiled snapshot (expected FNV %08X, got "
            "%08X); running interpreter floor [x%llu]\n",
            pc, expected, got, (unsigned long long)n);
  fflush(stderr);
}

static bool GuardPasses(uint32_t target, const RamRoutineGuard *guards, uint32_t guard_count) {
  const RamRoutineGuard *g = FindRow(guards, guard_count, target);
  if (!g) {
    NoteGuardRefusal(target, true, 0, 0);
    return false;
  }
  uint32_t got = LiveHash(target, g->length);
  if (got == g->hash) return true;
  NoteGuardRefusal(target, false, g->hash, got);
  return false;
}

// Mirrored lookups only where both banks show the same ROM byte.
static bool MirrorAllowed(uint32_t target, uint32_t mirror) {
  Cart *cart = CurCart();
  if (!cart) return true;
  uint8_t *a = cart_getRomPtr(cart, (target >> 16) & 0xff, target & 0xffff);
  uint8_t *b = cart_getRomPtr(cart, (mirror >> 16) & 0xff, mirror & 0xffff);
  return a && a == b;
}

static inline bool InRomHalfOfSystemBank(uint32_t target) { return (target & 0x408000) == 0x8000; }

struct Lookup {
  const DispatchEntry *entry;  // exact or mirrored entry, if any
  RecompBody *body;            // usable body, if any
};

static Lookup LookupTarget(const CpuState *cpu, uint32_t target) {
  target &= 0xffffff;
  const DispatchEntry *table;
  const RamRoutineGuard *guards;
  uint32_t count, guard_count;
  ActiveTables(&table, &count, &guards, &guard_count);
  int mx = (cpu->m ? 2 : 0) | (cpu->x ? 1 : 0);
  Lookup r = {FindRow(table, count, target), nullptr};
  if (r.entry) {
    RecompBody *b = r.entry->body[mx];
    if (b && (!InWramBanks(target) || GuardPasses(target, guards, guard_count))) {
      r.body = b;
      return r;
    }
  }
  if (InRomHalfOfSystemBank(target)) {
    uint32_t mirror = target ^ 0x800000;
    if (MirrorAllowed(target, mirror)) {
      if (const DispatchEntry *m = FindRow(table, count, mirror)) {
        if (!r.entry) r.entry = m;
        if (m->body[mx]) {
          r.entry = m;
          r.body = m->body[mx];
        }
      }
    }
  }
  return r;
}

static inline uint32_t RunBody(CpuState *cpu, RecompBody *body, uint32_t target, uint8_t frame) {
  s_runs++;
  cpu->host_return_valid = frame;
  cpu->PB = (uint8_t)(target >> 16);
  return body(cpu);
}

uint32_t cpu_dispatch_pc_from(CpuState *cpu, uint32_t target, uint16_t expected_s, uint32_t site_pc) {
  Lookup l = LookupTarget(cpu, target);
  if (l.body) return RunBody(cpu, l.body, target, 0);
  s_misses++;
  cpu->PB = (uint8_t)(target >> 16);
  if (l.entry) {
    cpu->host_return_valid = 0;
    return interp_tier_dispatch_popped_return(cpu, target & 0xffffff, site_pc, expected_s);
  }
  cpu->S = expected_s;
  return 0;
}

uint32_t cpu_dispatch_pc(CpuState *cpu, uint32_t target, uint16_t expected_s) {
  return cpu_dispatch_pc_from(cpu, target, expected_s, 0xffffff);
}

uint32_t cpu_dispatch_call_pc(CpuState *cpu, uint32_t target, uint32_t site_pc) {
  uint16_t ret = (uint16_t)(site_pc + 2);
  cpu_write8(cpu, 0, cpu->S, (uint8_t)(ret >> 8));
  cpu_write8(cpu, 0, (uint16_t)(cpu->S - 1), (uint8_t)ret);
  cpu->S = (uint16_t)(cpu->S - 2);
  Lookup l = LookupTarget(cpu, target);
  if (l.body) return RunBody(cpu, l.body, target, 2);
  s_misses++;
  return interp_tier_run_call(cpu, target & 0xffffff, site_pc);
}

uint32_t cpu_dispatch_call_pc_pushed(CpuState *cpu, uint32_t target, uint32_t site_pc, uint8_t frame_size,
                                     uint32_t *return_pc_out) {
  Lookup l = LookupTarget(cpu, target);
  if (l.body) return RunBody(cpu, l.body, target, frame_size);
  s_misses++;
  return interp_tier_run_call_frame(cpu, target & 0xffffff, site_pc, frame_size, return_pc_out);
}

uint32_t cpu_dispatch_pc_paired(CpuState *cpu, uint32_t target, uint8_t frame_size) {
  Lookup l = LookupTarget(cpu, target);
  if (l.body) return RunBody(cpu, l.body, target, frame_size);
  s_misses++;
  return 0;
}

int cpu_dispatch_has_entry(CpuState *cpu, uint32_t target) { return LookupTarget(cpu, target).body != nullptr; }

// The row of target (24-bit), or of its mirror in the other half of a system
// bank when target has none and the mirror is allowed.
static const DispatchEntry *EntryOrMirror(uint32_t target) {
  const DispatchEntry *table;
  const RamRoutineGuard *guards;
  uint32_t count, guard_count;
  ActiveTables(&table, &count, &guards, &guard_count);
  const DispatchEntry *e = FindRow(table, count, target);
  if (!e && InRomHalfOfSystemBank(target) && MirrorAllowed(target, target ^ 0x800000))
    e = FindRow(table, count, target ^ 0x800000);
  return e;
}

uint32_t cpu_dispatch_inline_arg_bytes(uint32_t target) {
  const DispatchEntry *e = EntryOrMirror(target & 0xffffff);
  return e ? e->inline_arg_bytes : 0;
}

const char *cpu_dispatch_entry_reason(uint32_t target, int mx) {
  target &= 0xffffff;
  const DispatchEntry *e = EntryOrMirror(target);
  if (!e) return "missing_entry";
  if (!e->body[mx & 3]) return "missing_exact_variant";
  if (!InWramBanks(target)) return "compiled_entry_available_check_policy";
  const DispatchEntry *table;
  const RamRoutineGuard *guards;
  uint32_t count, guard_count;
  ActiveTables(&table, &count, &guards, &guard_count);
  const RamRoutineGuard *g = FindRow(guards, guard_count, target);
  if (!g) return "ram_guard_missing";
  if (LiveHash(target, g->length) != g->hash) return "ram_guard_mismatch";
  return "compiled_entry_available_check_policy";
}

int cpu_aot_rom_mapping_matches(uint32_t adr24, uint32_t rom_offset, int len) {
  Cart *cart = CurCart();
  if (!cart || !cart->rom || len < 1 || len > 4) return 0;
  if ((uint64_t)rom_offset + (uint64_t)len > cart->romSize) return 0;
  uint8_t bank = (adr24 >> 16) & 0xff;
  for (int i = 0; i < len; i++) {
    uint8_t *p = cart_getRomPtr(cart, bank, (uint16_t)(adr24 + i));
    if (p != cart->rom + rom_offset + i) return 0;
  }
  return 1;
}

void cpu_dispatch_found_totals(uint64_t *runs, uint64_t *misses) {
  if (runs) *runs = s_runs;
  if (misses) *misses = s_misses;
}

int cpu_dispatch_log_count(void) { return 0; }
void cpu_dispatch_log_at(int) {}

void CpuDispatchLogDumpText(ReportText *t) {
  report_text_add(t, "  \"dispatch_log\": {\"disabled\":true,\"total\":0,\"shown\":0,\"events\":[]},\n");
}

void CpuDispatchLogDumpJson(FILE *f) { report_text_to_file(f, CpuDispatchLogDumpText); }

// ---------------------------------------------------------------------------
// Recompiled call stack
// ---------------------------------------------------------------------------

const char *g_recomp_stack[kRecompStackMax];
uint16_t g_cpu_entry_s[kRecompStackMax];
uint8_t g_cpu_entry_return_frame[kRecompStackMax];
uint8_t g_cpu_entry_s_valid[kRecompStackMax];
uint8_t g_cpu_entry_tailcall[kRecompStackMax];
int g_recomp_stack_top;
const char *g_last_recomp_func = "(none)";

uint8_t g_tailcall_context_valid;
uint16_t g_tailcall_entry_s;
uint8_t g_tailcall_hrv;
uint32_t g_interrupt_context_depth;

static EnvSwitch s_stack_cap_abort{"QUILLFEN_STACK_CAP_ABORT"};

static void Push(const char *name, bool usable_s) {
  if (g_recomp_stack_top >= kRecompStackMax) {
    if (env_switch_nonempty(&s_stack_cap_abort)) {
      fprintf(stderr, "\n[recomp-stack-cap] next=%s depth=%d\n", name ? name : "(null)", g_recomp_stack_top);
      RecompStackDump();
      fflush(nullptr);
      abort();
    }
    g_last_recomp_func = name;
    return;
  }
  int i = g_recomp_stack_top++;
  g_recomp_stack[i] = name;
  if (__builtin_expect(s_wlog_mode != kWlogOff, 0) && WlogOn() && s_wlog_file && !s_wlog_scope_open && name &&
      strncmp(name, s_wlog_prefix, strlen(s_wlog_prefix)) == 0)
    WlogOpenScope(name, g_recomp_stack_top);
  uint8_t hrv = g_cpu.host_return_valid;
  g_cpu_entry_s[i] = g_cpu.S;
  g_cpu_entry_return_frame[i] = (hrv == 2 || hrv == 3) ? hrv : 0;
  g_cpu_entry_s_valid[i] = usable_s;
  g_cpu_entry_tailcall[i] = 0;
  g_last_recomp_func = name;
}

void RecompStackPush(const char *name) { Push(name, true); }
void RecompStackPushInterpreter(const char *name) { Push(name, false); }

void RecompStackPop(void) {
  if (g_recomp_stack_top <= 0) return;
  if (s_wlog_scope_open && s_wlog_scope_depth == g_recomp_stack_top) WlogCloseScope();
  g_recomp_stack_top--;
  g_last_recomp_func = g_recomp_stack_top ? g_recomp_stack[g_recomp_stack_top - 1] : "(none)";
}

void RecompStackPopYield(void) { RecompStackPop(); }

void RecompStackDump(void) {
  int top = g_recomp_stack_top;
  fprintf(stderr, "Recomp call stack (%d deep):\n", top);
  for (int i = 0; i < top && i < kRecompStackMax; i++) {
    const char *n = g_recomp_stack[top - 1 - i];
    fprintf(stderr, "  [%d] %s\n", i, n ? n : "?");
  }
}

void recomp_dump_frame_array(FILE *f, uint16_t mark_s) {
  for (int i = g_recomp_stack_top - 1; i >= 0; i--) {
    const char *n = g_recomp_stack[i];
    fprintf(f, "    [%2d] entry_s=$%04X hrv=%u %s%s%s%s\n", i, g_cpu_entry_s[i], g_cpu_entry_return_frame[i],
            n ? n : "?", g_cpu_entry_tailcall[i] ? " (tail)" : "", i == g_recomp_stack_top - 1 ? "   <- innermost" : "",
            (mark_s && mark_s == g_cpu_entry_s[i]) ? "   <== MATCH" : "");
  }
  fflush(f);
}

void cpu_tailcall_inherit_return_context(uint16_t entry_s, uint8_t frame_size) {
  g_tailcall_context_valid = 1;
  g_tailcall_entry_s = entry_s;
  g_tailcall_hrv = frame_size;
}

int cpu_take_tailcall_return_context(uint16_t *entry_s, uint8_t *frame_size) {
  if (!entry_s && g_recomp_stack_top > 0) g_cpu_entry_s_valid[g_recomp_stack_top - 1] = 0;
  if (!g_tailcall_context_valid) return 0;
  if (entry_s) *entry_s = g_tailcall_entry_s;
  if (frame_size) *frame_size = g_tailcall_hrv;
  g_tailcall_context_valid = 0;
  g_tailcall_entry_s = 0;
  g_tailcall_hrv = 0;
  if (entry_s && g_recomp_stack_top > 0) g_cpu_entry_tailcall[g_recomp_stack_top - 1] = 1;
  return 1;
}

void cpu_tailcall_context_save(CpuTailcallContext *out) {
  if (!out) return;
  out->valid = g_tailcall_context_valid;
  out->entry_s = g_tailcall_entry_s;
  out->hrv = g_tailcall_hrv;
}

void cpu_tailcall_context_restore(const CpuTailcallContext *in) {
  if (!in) return;
  g_tailcall_context_valid = in->valid;
  g_tailcall_entry_s = in->entry_s;
  g_tailcall_hrv = in->hrv;
}

void cpu_interrupt_context_enter(void) { g_interrupt_context_depth++; }
void cpu_interrupt_context_leave(void) {
  if (g_interrupt_context_depth) g_interrupt_context_depth--;
}
int cpu_interrupt_context_active(void) { return g_interrupt_context_depth > 0; }

// Index of the first entry from depth - 2 down to 0 whose usable entry S (plus
// the return frame when with_frame) equals s, or -1.
static int FindAncestor(uint16_t s, bool with_frame) {
  int depth = g_recomp_stack_top;
  if (depth < 2 || depth > kRecompStackMax) return -1;
  for (int k = depth - 2; k >= 0; k--) {
    if (!g_cpu_entry_s_valid[k]) continue;
    uint16_t key = (uint16_t)(g_cpu_entry_s[k] + (with_frame ? g_cpu_entry_return_frame[k] : 0));
    if (key == s) return k;
  }
  return -1;
}

static int SkipFor(int k) {
  if (k < 0) return -1;
  int skip = 1;
  for (int i = k + 2; i < g_recomp_stack_top; i++)
    if (!g_cpu_entry_tailcall[i]) skip++;
  return skip;
}

int cpu_resolve_post_return_skip(uint16_t s) { return SkipFor(FindAncestor(s, true)); }

// QUILLFEN_TRAP_ANCESTOR fragments and the optional frame range.
static bool s_trap_read;
static char s_trap_frags[16][64];
static int s_trap_frag_count;
static bool s_trap_has_range;
static int s_trap_lo, s_trap_hi;
static EnvSwitch s_trap_ancestor{"QUILLFEN_TRAP_ANCESTOR"};
static EnvSwitch s_trap_ancestor_frames{"QUILLFEN_TRAP_ANCESTOR_FRAMES"};

static void ReadTrapSwitches() {
  s_trap_read = true;
  const char *v = env_switch_text(&s_trap_ancestor);
  if (!v || !*v) return;
  while (*v && s_trap_frag_count < 16) {
    const char *comma = strchr(v, ',');
    size_t n = comma ? (size_t)(comma - v) : strlen(v);
    if (n > 63) n = 63;
    if (n) {
      memcpy(s_trap_frags[s_trap_frag_count], v, n);
      s_trap_frags[s_trap_frag_count++][n] = 0;
    }
    if (!comma) break;
    v = comma + 1;
  }
  const char *r = env_switch_text(&s_trap_ancestor_frames);
  if (r && sscanf(r, "%d-%d", &s_trap_lo, &s_trap_hi) == 2) s_trap_has_range = true;
}

int cpu_resolve_ancestor_skip(uint16_t s) {
  int result = SkipFor(FindAncestor(s, false));
  if (!s_trap_read) ReadTrapSwitches();
  if (s_trap_frag_count && g_recomp_stack_top > 0) {
    int f = (int)snes_frame_counter;
    bool in_range = !s_trap_has_range || (f >= s_trap_lo && f <= s_trap_hi);
    bool hit = false;
    for (int i = 0; in_range && !hit && i < g_recomp_stack_top; i++)
      for (int j = 0; !hit && j < s_trap_frag_count; j++)
        hit = g_recomp_stack[i] && strstr(g_recomp_stack[i], s_trap_frags[j]);
    if (hit) {
      fprintf(stderr, "[trap-anc] f%d ret_s=$%04X top=%d -> skip=%d\n", f, s, g_recomp_stack_top, result);
      recomp_dump_frame_array(stderr, s);
    }
  }
  return result;
}

// ---------------------------------------------------------------------------
// Abandoned dispatches
// ---------------------------------------------------------------------------

struct AbandonSite {
  uint32_t site;
  uint64_t hits;
  int32_t first_frame, last_frame;
  uint8_t last_hrv;
};
static AbandonSite s_abandon[256];
static int s_abandon_count;
static uint64_t s_abandon_total, s_abandon_overflow;
static bool s_legacy_hrv_told;

uint32_t cpu_unresolved_abandon_balanced(CpuState *cpu, uint32_t site_pc, uint16_t entry_s, uint8_t frame_size) {
  if (frame_size == 1) {
    frame_size = 0;
    if (!s_legacy_hrv_told) {
      s_legacy_hrv_told = true;
      fprintf(stderr,
              "[abandon_balanced] LEGACY hrv==1 seen at $%06X (S=$%04X entry_s=$%04X) \u2014 a host_return_valid "
              "setter still writes boolean 1; frame size unknown, restoring entry baseline only\n",
              site_pc, cpu->S, entry_s);
    }
  }
  s_abandon_total++;
  AbandonSite *site = nullptr;
  for (int i = 0; i < s_abandon_count; i++)
    if (s_abandon[i].site == site_pc) site = &s_abandon[i];
  if (!site) {
    if (s_abandon_count < 256) {
      site = &s_abandon[s_abandon_count++];
      *site = AbandonSite{site_pc, 0, (int32_t)snes_frame_counter, 0, 0};
      fprintf(stderr,
              "[unresolved-abandon] first hit site=$%06X frame=%d entry_s=$%04X hrv=%u (handler side effects "
              "SKIPPED \u2014 authorize this dispatch)\n",
              site_pc, (int)snes_frame_counter, entry_s, frame_size);
    } else {
      s_abandon_overflow++;
    }
  }
  if (site) {
    site->hits++;
    site->last_frame = (int32_t)snes_frame_counter;
    site->last_hrv = frame_size;
  }
  cpu->S = (uint16_t)(entry_s + frame_size);
  return 0;
}

// Without stdio: the crash report writes it from a signal handler.
void CpuUnresolvedAbandonDumpText(ReportText *t) {
  report_text_add(t, "  \"unresolved_abandons\": {\n    \"total_hits\": ");
  report_text_udec(t, s_abandon_total);
  report_text_add(t, ",\n    \"distinct_sites\": ");
  report_text_dec(t, s_abandon_count);
  report_text_add(t, ",\n    \"overflowed_hits\": ");
  report_text_udec(t, s_abandon_overflow);
  report_text_add(t, ",\n    \"sites\": [");
  const int most = (int)(sizeof(s_abandon) / sizeof(s_abandon[0]));
  const int count = s_abandon_count < 0 ? 0 : s_abandon_count > most ? most : s_abandon_count;
  for (int i = 0; i < count; i++) {
    const AbandonSite &a = s_abandon[i];
    report_text_add(t, i ? ",\n      {\"site\": \"0x" : "\n      {\"site\": \"0x");
    report_text_hex(t, a.site, a.site > 0xFFFFFF ? 8 : 6);
    report_text_add(t, "\", \"hits\": ");
    report_text_udec(t, a.hits);
    report_text_add(t, ", \"first_frame\": ");
    report_text_dec(t, a.first_frame);
    report_text_add(t, ", \"last_frame\": ");
    report_text_dec(t, a.last_frame);
    report_text_add(t, ", \"last_hrv\": ");
    report_text_udec(t, a.last_hrv);
    report_text_add(t, "}");
  }
  report_text_add(t, "\n    ]\n  },\n");
}

void CpuUnresolvedAbandonDumpJson(FILE *f) { report_text_to_file(f, CpuUnresolvedAbandonDumpText); }

void RecompStackBalDumpText(ReportText *t) {
  report_text_add(t, "  \"stack_balance\": [],\n");
  report_text_add(t, "  \"stack_balance_disabled\": true,\n");
}

void RecompStackBalDumpJson(FILE *f) { report_text_to_file(f, RecompStackBalDumpText); }

void RecompStackBalDumpStderr(void) {
  fputs("=== stack-balance auditor: disabled ===\n", stderr);
  fflush(stderr);
}

void *recomp_snap_lookup(void) { return nullptr; }

// ---------------------------------------------------------------------------
// Watchdog
// ---------------------------------------------------------------------------

jmp_buf g_watchdog_jmp;
int g_watchdog_jmp_armed;
uint32_t g_watchdog_tripped;
static clock_t s_wd_start;
static bool s_wd_enabled;
static uint32_t s_wd_calls;
static uint64_t s_wd_total;
static double s_wd_limit = 5.0;

void watchdog_set_limit_seconds(double seconds) { s_wd_limit = seconds > 0 ? seconds : 5.0; }

void WatchdogFrameStart(void) {
  s_wd_start = clock();
  s_wd_enabled = true;
  g_watchdog_tripped = 0;
  s_wd_calls = 0;
  s_wd_total = 0;
  if (s_wlog_scope_open) WlogCloseScope();
  g_recomp_stack_top = 0;
  g_tailcall_context_valid = 0;
  g_interrupt_context_depth = 0;
}

void WatchdogCheck(void) {
  snes_refresh_charge();
  if (snes_frame_counter == 0 || !s_wd_enabled) return;
  s_wd_total++;
  if (++s_wd_calls < 10000) return;
  s_wd_calls = 0;
  double secs = (double)(clock() - s_wd_start) / CLOCKS_PER_SEC;
  if (secs <= s_wd_limit) return;
  fprintf(stderr,
          "\n=== WATCHDOG: Frame %d exceeded %.1fs ===\nGame mode: %d | WatchdogCheck calls: %d\nCall stack (most "
          "recent first):\n",
          (int)snes_frame_counter, s_wd_limit, g_ram[0x100], (int)s_wd_total);
  if (g_recomp_stack_top > 0) {
    for (int i = 0; i < g_recomp_stack_top; i++) {
      const char *n = g_recomp_stack[g_recomp_stack_top - 1 - i];
      fprintf(stderr, "  [%d] %s\n", i, n ? n : "?");
    }
  } else {
    fprintf(stderr, "  (empty \u2014 last was %s)\n", g_last_recomp_func ? g_last_recomp_func : "(none)");
  }
  fputc('\n', stderr);
  RecompStackBalDumpStderr();
  s_wd_enabled = false;
  g_watchdog_tripped = 1;
  if (g_watchdog_jmp_armed) {
    g_watchdog_jmp_armed = 0;
    longjmp(g_watchdog_jmp, 1);
  }
}

void WatchdogRecover(int audio_lock_depth) {
  while (RtlApuLockDepth() > audio_lock_depth) RtlApuUnlock();
  if (s_wlog_scope_open) WlogCloseScope();
  g_recomp_stack_top = 0;
  g_tailcall_context_valid = 0;
  g_tailcall_entry_s = 0;
  g_tailcall_hrv = 0;
  g_interrupt_context_depth = 0;
  interp_bridge_abandon_frame();
}

// ---------------------------------------------------------------------------
// DRAM refresh
// ---------------------------------------------------------------------------

uint64_t g_refresh_charged_upto;
uint64_t g_refresh_phase;
static_assert(CPU_REFRESH_LINE_CLOCKS == kSnesClocksPerLine, "a line of master clocks");

void snes_refresh_charge(void) {
  uint64_t m = g_cpu.master_clock, c = g_refresh_charged_upto;
  if (c == 0 || c > m) {
    g_refresh_charged_upto = m;
    return;
  }
  g_refresh_phase += m - c;
  if (g_refresh_phase >= 0x554554) {  // a jump (a loaded state) is not charged
    g_refresh_phase = 0;
    g_refresh_charged_upto = m;
    return;
  }
  if (g_refresh_phase >= kSnesClocksPerLine) {
    uint64_t lines = g_refresh_phase / kSnesClocksPerLine;
    g_refresh_phase %= kSnesClocksPerLine;
    g_cpu.master_clock += 40 * lines;
  }
  g_refresh_charged_upto = g_cpu.master_clock;
}

void snes_refresh_exempt(void) { g_refresh_charged_upto = g_cpu.master_clock; }

void snes_refresh_state_get(uint64_t *phase, uint64_t *charged_upto) {
  if (phase) *phase = g_refresh_phase;
  if (charged_upto) *charged_upto = g_refresh_charged_upto;
}

void snes_refresh_state_set(uint64_t phase, uint64_t charged_upto) {
  g_refresh_phase = phase % kSnesClocksPerLine;
  g_refresh_charged_upto = charged_upto;
}

// ---------------------------------------------------------------------------
// Console start-up
// ---------------------------------------------------------------------------

Snes *rtl_console_start(const uint8_t *data, size_t size) {
  Snes *snes = snes_init(g_ram);
  if (!snes) return nullptr;
  if (!snes_loadRom(snes, data, size)) {
    snes_free(snes);
    return nullptr;
  }
  Snes *old = g_snes;
  g_snes = snes;
  g_snes_cpu = snes->cpu;
  g_ppu = snes->ppu;
  g_dma = snes->dma;
  g_rom = snes->cart->rom;
  g_sram = snes->cart->ram;
  g_sram_size = snes->cart->ramSize;
  if (old) snes_free(old);
  cpu_state_init(&g_cpu, g_ram);
  RtlReset(0);
  const RtlGameInfo *info = g_rtl_game_info;
  if (info && info->initialize) info->initialize();
  return snes;
}
