/*
 * Routes the game's register accesses to the picture, DMA, audio, MSU-1 and coprocessor code, and
 * keeps the audio unit in step with the CPU's master clock. While the frame timeline is valid, an
 * audio port write is queued with the guest cycle it belongs to, and reads first run the unit up
 * to that cycle. Otherwise an estimate of elapsed cycles is accumulated and worked off before the
 * port is touched. The upload at the end bypasses the byte-by-byte port protocol by copying blocks
 * straight into audio RAM, then resets the catch-up marks.
 */
#include "runtime/recomp_hw.h"

#include <cstdio>
#include <cstdlib>

#include "host/env_switch.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/interp_bridge.h"
#include "runtime/runtime_hooks.h"
#include "snes/apu.h"
#include "snes/cart.h"
#include "snes/dma.h"
#include "snes/dsp.h"
#include "snes/interp816.h"
#include "snes/msu1.h"
#include "snes/ppu.h"
#include "snes/sa1.h"
#include "snes/sdd1.h"
#include "snes/snes.h"
#include "snes/spc.h"

uint8_t g_memsel;

// A catch-up to the guest clock runs at most a frame of audio cycles; the
// unit is brought to that clock at every port access, bridge flush and frame
// boundary, so in play it owes less. The upload handshakes wait on the sound
// program and get more.
enum : uint64_t { kGuestCatchUpBudget = kApuCyclesPerFrame, kGuestSyncBudget = 1048576, kUploadQueueBudget = 4194304 };

static inline Cart *CurCart() { return g_snes ? g_snes->cart : nullptr; }
// The four ports repeat through this whole range, so users of the address reduce it with & 3:
// 0x2146 is port 2.
static inline bool IsApuPort(uint16_t adr) { return adr >= 0x2140 && adr < 0x2180; }

// 0x3000 lies in both this range and the Super FX one, so the cartridge type has to decide as well
// as the address.
static inline bool IsSa1Window(const Cart *cart, uint16_t adr) {
  return cart && cart->type == kCartSa1 && cart->sa1 &&
         ((adr >= 0x2200 && adr < 0x2400) || (adr >= 0x3000 && adr < 0x3800));
}

static inline bool IsSuperFxWindow(const Cart *cart, uint16_t adr) {
  return cart && cart->type == kCartSuperFx && adr >= 0x3000 && adr < 0x3300;
}

static inline bool IsSdd1Window(const Cart *cart, uint16_t adr) {
  return cart && cart->type == kCartSdd1 && adr >= 0x4800 && adr <= 0x4807;
}

// ---------------------------------------------------------------------------
// Registers
// ---------------------------------------------------------------------------

void recomp_write_internal_reg(uint16_t adr, uint8_t val) {
  if (g_snes) snes_writeReg(g_snes, adr, val);
}

uint8_t recomp_read_internal_reg(uint16_t adr) { return g_snes ? snes_readReg(g_snes, adr) : 0; }

void WriteReg(uint16_t adr, uint8_t val) {
  Snes *snes = g_snes;
  if (!snes) return;
  // Brings the beam to the CPU's present before the write lands, so a mid-frame change takes
  // effect at the right position. The DMA measurement below also relies on it.
  snes_sync_master_clock(snes, g_cpu.master_clock);
  Cart *cart = snes->cart;
  if (IsSa1Window(cart, adr) || IsSuperFxWindow(cart, adr) || IsSdd1Window(cart, adr)) {
    // The coprocessor must reach the CPU's clock before it sees the new value, or it would act on
    // it too early in its own time.
    cart_sync_coprocessors(cart, g_cpu.master_clock);
    cart_write(cart, 0, adr, val);
    return;
  }
  if (adr >= 0x2000 && adr <= 0x2007) {
    if (msu1_enabled()) msu1_write(adr, val);
  } else if (IsApuPort(adr)) {
    // The mod filter comes first: when it claims the write, neither the port observers nor the
    // audio unit see it.
    if (!snes_mod_runtime_filter_apu_write_c(adr, val)) RtlApuWrite(adr, val);
  } else if (adr >= 0x2100 && adr < 0x2140) {
    ppu_write(g_ppu, adr & 0xff, val);
  } else if (adr >= 0x2180 && adr <= 0x2183) {
    snes_writeBBus(snes, adr & 0xff, val);
  } else if (adr == 0x4016) {
    snes_writeReg(snes, adr, val);  // the joypad latch
  } else if (adr >= 0x4200 && adr <= 0x421f) {
    if (adr == 0x420d) g_memsel = val & 1;
    if (adr == 0x420c) g_quillfen_last_hdmaen = val;
    uint64_t beam_before = snes->master_clock;
    recomp_write_internal_reg(adr, val);
    // The CPU stands still while a general DMA runs: the time it charged to
    // the beam passes for the CPU too, or the beam runs ahead of the CPU and
    // every later frame starts at the wrong line.
    // The interpreter's lazily counted audio leaves that time out as its
    // per-instruction count does.
    if (adr == 0x420b) {
      // The beam was read after the sync above, so the difference is only what this write charged.
      // If the beam moves from 1000 to 9192, the CPU clock gains 8192, and so does the audio mark
      // while counting is deferred.
      const uint64_t dma = snes->master_clock - beam_before;
      g_cpu.master_clock += dma;
      if (g_interp_bus.apu_deferred) g_interp_bus.apu_mark += dma;
    }
  } else if (adr >= 0x4300 && adr < 0x4380) {
    dma_write(g_dma, adr, val);
    // The S-DD1 watches the channel registers, as it does on the system bus.
    if (cart && cart->type == kCartSdd1 && cart->sdd1) sdd1_dma_channel_write(cart->sdd1, adr, val);
  }
}

uint8_t ReadRegOpenBus(uint16_t adr, uint8_t open_bus) {
  Snes *snes = g_snes;
  if (!snes) return open_bus;
  // No coprocessor window covers the CPU's own registers.
  if (adr >= 0x4200 && adr <= 0x421f) return snes_readReg(snes, adr);
  Cart *cart = snes->cart;
  if (IsSa1Window(cart, adr) || IsSuperFxWindow(cart, adr) || IsSdd1Window(cart, adr)) {
    cart_sync_coprocessors(cart, g_cpu.master_clock);
    // Only the SA-1 path is handed the open-bus byte; the other two use the generic cartridge
    // read.
    return cart->type == kCartSa1 ? sa1_cpu_read(cart->sa1, 0, adr, open_bus) : cart_read(cart, 0, adr);
  }
  if (adr >= 0x2000 && adr <= 0x2007) return msu1_enabled() ? msu1_read(adr) : open_bus;
  if (adr == 0x2137) {
    // Reading $2137 latches the beam counters, so the beam must be current first or the game would
    // latch an old position.
    snes_sync_master_clock(snes, g_cpu.master_clock);
    return ppu_read(g_ppu, 0x37);
  }
  if (IsApuPort(adr)) return snes_read(snes, adr);
  if (adr >= 0x2100 && adr < 0x2140) return ppu_read(g_ppu, adr & 0xff);
  if (adr == 0x2180) return snes_readBBus(snes, 0x80);
  if (adr == 0x4016 || adr == 0x4017) return snes_readReg(snes, adr);
  if (adr >= 0x4300 && adr < 0x4380) return dma_read(g_dma, adr);
  return open_bus;
}

uint8_t ReadReg(uint16_t adr) { return ReadRegOpenBus(adr, g_cpu.open_bus); }

uint16_t ReadRegWord(uint16_t adr) {
  // Both ports are sampled under one lock after one sync, so the sound program cannot change one
  // byte between the two reads.
  if (IsApuPort(adr) && g_snes) {
    Apu *apu = g_snes->apu;
    RtlApuLock();
    rtl_sync_apu_to_cpu_locked();
    uint8_t lo = apu->portsOut[adr & 3];
    uint8_t hi = apu->portsOut[(adr + 1) & 3];
    RtlApuUnlock();
    // Observers run after the lock is released, and each byte is offered under its own address.
    lo = rtl_apu_port_observers_read(adr, lo);
    hi = rtl_apu_port_observers_read((uint16_t)(adr + 1), hi);
    g_cpu.open_bus = hi;
    return (uint16_t)(lo | hi << 8);
  }
  uint8_t lo = ReadRegOpenBus(adr, g_cpu.open_bus);
  // The low byte is on the bus when the high one is fetched, so an unmapped high address returns
  // the low byte again.
  g_cpu.open_bus = lo;
  uint8_t hi = ReadRegOpenBus((uint16_t)(adr + 1), lo);
  g_cpu.open_bus = hi;
  return (uint16_t)(lo | hi << 8);
}

void WriteRegWord(uint16_t adr, uint16_t val) {
  uint8_t lo = (uint8_t)val, hi = (uint8_t)(val >> 8);
  if (IsApuPort(adr)) {
    // The game's sound driver expects the high port before the low one.
    WriteReg((uint16_t)(adr + 1), hi);
    WriteReg(adr, lo);
    return;
  }
  // $2118 included: VMAIN's remapping and increment choice apply per byte.
  WriteReg(adr, lo);
  WriteReg((uint16_t)(adr + 1), hi);
}

// ---------------------------------------------------------------------------
// Port observers
// ---------------------------------------------------------------------------

template <typename Fn>
struct ObserverList {
  // The first count entries are in use, without gaps.
  Fn *fns[8];
  int count;

  int Add(Fn *fn) {
    if (!fn) return 0;
    // The duplicate test precedes the capacity test, so adding a function again succeeds even on a
    // full list.
    for (int i = 0; i < count; i++)
      if (fns[i] == fn) return 1;
    if (count >= 8) return 0;
    fns[count++] = fn;
    return 1;
  }

  void Remove(Fn *fn) {
    for (int i = 0; i < count; i++) {
      if (fns[i] != fn) continue;
      // Later entries move down one place to keep registration order: removing B from A, B, C
      // leaves A, C.
      for (int j = i + 1; j < count; j++) fns[j - 1] = fns[j];
      count--;
      return;
    }
  }
};

static ObserverList<RtlApuPortReadObserver> s_read_observers;
static ObserverList<RtlApuPortWriteObserver> s_write_observers;

int RtlAddApuPortReadObserver(RtlApuPortReadObserver *fn) { return s_read_observers.Add(fn); }
void RtlRemoveApuPortReadObserver(RtlApuPortReadObserver *fn) { s_read_observers.Remove(fn); }
int RtlAddApuPortObserver(RtlApuPortWriteObserver *fn) { return s_write_observers.Add(fn); }
void RtlRemoveApuPortObserver(RtlApuPortWriteObserver *fn) { s_write_observers.Remove(fn); }

uint8_t rtl_apu_port_observers_read(uint16_t adr, uint8_t val) {
  // Each observer sees the value as the previous one left it; the first to return true ends the
  // chain, and its value stands.
  for (int i = 0; i < s_read_observers.count; i++)
    if (s_read_observers.fns[i](adr, &val)) break;
  return val;
}

int rtl_apu_port_observers_filter(uint16_t adr, uint8_t val) {
  int swallowed = 0;
  // Unlike the read chain, this does not stop at the first claim, so later observers still see a
  // swallowed write.
  for (int i = 0; i < s_write_observers.count; i++)
    if (s_write_observers.fns[i](adr, val)) swallowed = 1;
  return swallowed;
}

// ---------------------------------------------------------------------------
// APU catch-up
// ---------------------------------------------------------------------------

uint64_t rtl_apu_guest_target(void) {
  // Maps master clocks linearly to audio cycles, multiplying before dividing to keep precision. In
  // the normal branch, halfway through a frame with the counter at 3 gives 3.5 frames' worth of
  // cycles.
  uint64_t mc = g_cpu.master_clock;
  if (g_extended_frame_timing) {
    // Here the frame's start is a stored pair, master clock and matching audio cycle. A CPU clock
    // before that start counts as no time elapsed.
    uint64_t elapsed = mc > g_apu_frame_clock[0] ? mc - g_apu_frame_clock[0] : 0;
    return g_apu_frame_clock[1] + elapsed * kApuCyclesPerFrame / kSnesClocksPerFrame;
  }
  // A port access never reaches past the frame's last cycle.
  uint64_t elapsed = mc - g_apu_frame_start_master;
  if (elapsed > kSnesClocksPerFrame - 1) elapsed = kSnesClocksPerFrame - 1;
  return (uint64_t)snes_frame_counter * kApuCyclesPerFrame + elapsed * kApuCyclesPerFrame / kSnesClocksPerFrame;
}

void RtlApuWrite(uint16_t adr, uint8_t val) {
  // Observers run before the audio lock is taken, and a swallowed write never reaches the queue or
  // the port.
  if (rtl_apu_port_observers_filter(adr, val)) return;
  if (!g_snes) return;
  Apu *apu = g_snes->apu;
  uint8_t port = adr & 3;
  RtlApuLock();
  // Without a timeline the unit first works off the time it owes, so the sound program spends that
  // time with the old port value.
  if (!g_apu_frame_time_valid) {
    rtl_accumulate_apu_catchup();
    snes_catchupApu(g_snes);
  }
  audio_trace_on_cpu_port_write(port, val);
  if (g_apu_frame_time_valid) {
    uint64_t stamp = rtl_apu_guest_target();
    // A full queue never loses a write: the unit runs until a slot frees up.
    while (!apu_schedulePortWrite(apu, port, val, stamp)) apu_cycle(apu);
  } else {
    apu_writePortNow(apu, port, val);
  }
  RtlApuUnlock();
}

void rtl_sync_apu_to_cpu_locked(void) {
  if (!g_snes) return;
  // The legacy path has no target cycle; it runs whatever the accumulated estimate allows.
  if (!g_apu_frame_time_valid) {
    rtl_accumulate_apu_catchup();
    snes_catchupApu(g_snes);
    return;
  }
  audio_trace_set_producer(1);
  uint64_t before = g_snes->apu->apuCycles;
  // The budget bounds the run, so a stuck unit cannot hang the caller; a failure is reported and
  // play continues.
  bool ok = apu_runToGuestCycle(g_snes->apu, rtl_apu_guest_target(), kGuestCatchUpBudget);
  audio_trace_on_guest_sync(0, g_snes->apu->apuCycles - before);
  audio_trace_set_producer(0);
  if (!ok) fprintf(stderr, "[apu] CPU-port guest-clock sync timed out\n");
}

// Legacy catch-up memory.
static EnvSwitch s_touch_cycles{"QUILLFEN_APU_TOUCH_CYCLES"};
// Host time of the last accounting, and whether there has been one: the first call has no interval
// to add.
static uint64_t s_wall_last_ms;
static bool s_wall_seen;
// The ring's read position when last seen to change, and the host time of that change; together
// they show whether anything is taking audio out.
static uint32_t s_ring_read_seen;
static uint64_t s_ring_moved_ms;

void rtl_accumulate_apu_catchup(void) {
  if (g_interp_apu_driving || !g_snes) return;
  // Consumes the estimate: moving the mark at once keeps the same cycles from being counted by the
  // next call.
  uint64_t delta = g_apu_pace_cycles_estimate - g_apu_last_sync_cycles;
  g_apu_last_sync_cycles = g_apu_pace_cycles_estimate;
  double touch_cycles = env_switch_real(&s_touch_cycles, 0);
  // A positive setting replaces 256 as the weight of one access: 128 gives a scale of 0.5, or
  // about 36.6 audio cycles per access instead of 73.
  double touch_scale = touch_cycles > 0 ? touch_cycles / 256.0 : 1.0;
  // The estimate grows by 256 per port access: one access is worth about 73 audio cycles.
  g_snes->apu_catchup += (double)(uint64_t)((double)delta * touch_scale) * 2.0 / 7.0;
  g_apu_last_sync_master = g_cpu.master_clock;

  // When nobody drains the output ring, keep the unit running at about
  // 1.024 MHz of wall time.
  uint64_t now = audio_trace_wall_ms();
  // The top-up below depends on host timing, so these modes go without it. The timestamp still
  // advances, so the time spent in them is not added later.
  if (snes_rb_probe_armed() || snes_runahead_active() || snes_netplay_active()) {
    s_wall_last_ms = now;
    s_wall_seen = true;
    audio_trace_on_pace(1, 0);
    return;
  }
  Dsp *dsp = g_snes->apu->dsp;
  uint32_t read = dsp ? dsp->ringRead : 0;
  if (read != s_ring_read_seen) {
    s_ring_read_seen = read;
    s_ring_moved_ms = now;
  }
  // The reader counts as active for 250 ms after its position last moved.
  bool consumer_active = now - s_ring_moved_ms < 250;
  uint64_t added = 0;
  if (s_wall_seen && !consumer_active) {
    uint64_t elapsed = now - s_wall_last_ms;
    // Caps one top-up at 32 * 1024 = 32768 cycles, so a long pause does not turn into a burst of
    // audio work.
    if (elapsed > 32) elapsed = 32;
    added = elapsed * 1024;
    g_snes->apu_catchup += (double)added;
  }
  s_wall_last_ms = now;
  s_wall_seen = true;
  audio_trace_on_pace(consumer_active, added);
}

void rtl_apu_pace_check(void) {
  if (snes_frame_counter == 0) return;
  // Fewer than 1024 master clocks since the last mark are left to a later call, which keeps
  // frequent checks cheap.
  if (g_cpu.master_clock - g_apu_last_sync_master < 1024) return;
  RtlApuLock();
  // The timeline path of the sync does not move this mark itself; without this line each later
  // check would sync again.
  g_apu_last_sync_master = g_cpu.master_clock;
  rtl_sync_apu_to_cpu_locked();
  RtlApuUnlock();
}

// ---------------------------------------------------------------------------
// Sound-program upload
// ---------------------------------------------------------------------------

static int UploadFromDp(CpuState *cpu, bool handle, bool live) {
  // Works in stages: read the source pointer, let the audio unit settle, copy the blocks, then
  // start or resume the sound program. Failures after the lock is taken must release it before
  // returning.
  if (!g_snes) return 0;
  Apu *apu = g_snes->apu;
  uint16_t d = cpu->D;
  uint8_t ptr[3];
  // The pointer is stored low, high, bank, and its address wraps at 16 bits. Bytes 00 80 0C name
  // 0C:8000.
  for (int i = 0; i < 3; i++) ptr[i] = g_ram[(uint16_t)(d + i)];
  uint8_t bank = ptr[2];
  uint16_t stream_adr = (uint16_t)(ptr[0] | ptr[1] << 8);
  uint32_t src = (uint32_t)bank << 16 | stream_adr;

  RtlApuLock();
  bool ipl = apu->iplVisible != 0;
  // Port writes made before the upload must reach the sound program before its memory is replaced.
  if (!apu_runUntilPortQueueEmpty(apu, kUploadQueueBudget)) {
    RtlApuUnlock();
    fprintf(stderr, "[apu] queued port events did not reach upload boundary\n");
    return 0;
  }
  // A running sound program must be ready for a transfer before its RAM is overwritten. While the
  // boot ROM is visible there is no such program to wait for.
  if (live && !ipl && !apu_waitForTransferReady(apu, 1, apu->portsIn[1], kGuestSyncBudget)) {
    Spc *spc = apu->spc;
    fprintf(stderr,
            "[apu] SPC transfer-ready timeout pc=%04x stopped=%d in=%02x%02x out=%02x%02x edge=%02x%02x "
            "buf=%02x%02x\n",
            spc ? spc->pc : 0, spc ? spc->stopped : 0, apu->portsIn[0], apu->portsIn[1], apu->portsOut[0],
            apu->portsOut[1], apu->ram[0], apu->ram[1], apu->ram[4], apu->ram[5]);
    RtlApuUnlock();
    return 0;
  }
  apu_clearPortQueue(apu);

  // Blocks: 16-bit length n, 16-bit audio-RAM address, n bytes; n = 0 ends the
  // stream and its address is the entry point.
  // The stream is walked through the mirrored ROM image from where the
  // pointer resolves, wrapping at the image's power-of-two size.
  Cart *cart = g_snes->cart;
  const uint8_t *start = RomPtr(src);
  bool in_rom = cart && cart->rom && start >= cart->rom && start < cart->rom + cart->romSize;
  uint32_t base = in_rom ? (uint32_t)(start - cart->rom) : 0;
  // One position serves headers and data alike, so the order of next_byte calls is the stream
  // format.
  uint32_t pos = 0;
  auto next_byte = [&]() -> uint8_t {
    uint32_t i = pos++;
    // The mask wraps only for a power-of-two size: in a 0x100000-byte image, offset 0x100002 reads
    // byte 2.
    if (in_rom) return cart->rom[(base + i) & (cart->romSize - 1)];
    // Outside the ROM image the offset wraps within the source bank instead, and an unmapped byte
    // reads as 0.
    const uint8_t *p = RomPtr((src & 0xff0000) | ((src + i) & 0xffff));
    return p ? *p : 0;
  };
  uint16_t entry = 0;
  int blocks = 0;
  for (;;) {
    // Both header words are low byte first: 03 00 00 02 announces three bytes for audio address
    // 0x0200.
    uint16_t n = next_byte();
    n |= (uint16_t)(next_byte() << 8);
    uint16_t dst = next_byte();
    dst |= (uint16_t)(next_byte() << 8);
    if (n == 0) {
      entry = dst;
      break;
    }
    // Stops a stream that never yields a zero length. A terminator after exactly 512 blocks is
    // still accepted; on failure the blocks already copied stay in audio RAM.
    if (blocks++ >= 512) {
      RtlApuUnlock();
      fprintf(stderr, "[apu] bad SPC upload stream at %02X:%04X\n", bank, stream_adr);
      return 0;
    }
    // The destination wraps within the 64 KB of audio RAM.
    for (uint32_t i = 0; i < n; i++) apu->ram[(uint16_t)(dst + i)] = next_byte();
  }

  if (ipl) {
    // The boot ROM never ran the transfer: install the program directly.
    audio_trace_on_spc_port_read(1, apu->portsIn[1]);
    for (int i = 0; i < 4; i++) apu->portsIn[i] = apu->portsOut[i] = 0;
    apu->iplVisible = 0;
    // Time owed from before the upload is dropped, so the new program does not start by running it
    // off.
    g_snes->apu_catchup = 0;
    apu->cyclesLeft = 0;
    // An entry of 0 leaves the processor's registers and program counter as they were.
    if (entry != 0 && apu->spc) {
      Spc *spc = apu->spc;
      spc->a = spc->x = spc->y = 0;
      // 0xef is the stack pointer the boot ROM itself would have set.
      if (spc->sp == 0) spc->sp = 0xef;
      spc->pc = entry;
    }
  } else if (!live) {
    // Only the ports are cleared here: the entry point is not used, and the sound processor
    // continues from its present program counter.
    for (int i = 0; i < 4; i++) apu->portsIn[i] = apu->portsOut[i] = 0;
  } else if (!apu_finishHleTransfer(apu, entry, kGuestSyncBudget)) {
    // The new blocks are already in audio RAM when this fails; only the hand-over to the entry
    // point is incomplete.
    RtlApuUnlock();
    fprintf(stderr, "[apu] SPC transfer terminator timed out\n");
    return 0;
  }
  // Restarts the catch-up marks at the present, so time before the upload is not charged to the
  // unit afterwards.
  g_apu_last_sync_cycles = g_apu_pace_cycles_estimate;
  g_apu_last_sync_master = g_cpu.master_clock;
  RtlApuUnlock();
  if (handle) {
    // Only the low byte of A is cleared; the high byte survives.
    cpu->A &= 0xff00;
    cpu->X = cpu->Y = 0;
    cpu->Z = 1;
    cpu->N = 0;
    // Zero and negative exist both as fields and as bits 1 and 7 of P, and must agree: 0xB0
    // becomes 0x32.
    cpu->P = (uint8_t)((cpu->P & 0x7d) | 0x02);
  }
  return 1;
}

// The first flag sets the CPU registers as after the game's own routine; the second makes a
// running sound program take part in the handshake.
int RtlUploadSpcImageFromDp(CpuState *cpu) { return UploadFromDp(cpu, false, false); }
int RtlUploadSpcImageFromDpLive(CpuState *cpu) { return UploadFromDp(cpu, false, true); }
int RtlHandleSpcUpload(CpuState *cpu) { return UploadFromDp(cpu, true, false); }
