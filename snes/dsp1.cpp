/*
 * Emulates the DSP-1 coprocessor in one of two ways: by interpreting its firmware, or, when no
 * firmware file is found, by a port model that hands whole commands to dsp1_hle_execute_state.
 * dsp1_load_firmware chooses the way, and must run before the first sync. dsp1_sync turns master
 * clocks into DSP cycles, which either execute instructions or count down the model's busy time.
 * The port functions do no catch-up themselves, so the caller syncs first. Both ways share the
 * same handshake flags: RQM for ready, DRC for one-byte transfers, DRS for the second half of a
 * word.
 */
#include "snes/dsp1.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "host/env_switch.h"
#include "runtime/state_stream.h"

// The uPD77C25 runs at 7.6 MHz against the 21,477,272 Hz master clock.
static const uint64_t kDspHz = 7600000;
// Also the divisor in dsp1_sync, so a valid clock_remainder is below this value and fits 32 bits.
static const uint64_t kMasterHz = 21477272;
// No catch-up spans more than a frame (357,368 master clocks): after a reset
// or a load the reference may lie far behind the master clock.
static const uint64_t kMaxElapsed = 357368;
// DSP cycles of one frame, the most a saved debt can be.
static const int64_t kMaxPending = (int64_t)(kMaxElapsed * kDspHz / kMasterHz) + 1;
// The longest busy time the firmware-free port model sets.
static const uint32_t kMaxBusy = 529;

static EnvSwitch s_rom_switch{"QUILLFEN_DSP1_ROM"};
static EnvSwitch s_timing_switch{"QUILLFEN_DSP1_TIMING_TRACE"};
// Shared by all instances, so these two messages appear once per process, not once per chip.
static bool s_guard_reported, s_missing_reported;

// On when the switch's text starts with '1'; unset or empty text counts as off.
static bool TimingTrace() {
  const char *v = env_switch_text(&s_timing_switch);
  return v && v[0] == '1';
}

// Zero-filled, so neither firmware nor the port model is active until dsp1_load_firmware has run.
// Null when out of memory.
Dsp1 *dsp1_create(void) { return static_cast<Dsp1 *>(calloc(1, sizeof(Dsp1))); }

void dsp1_destroy(Dsp1 *dsp1) { free(dsp1); }

// Everything from the stack through the flags of B.
static void ClearRegisters(Dsp1 *d) {
  // Data RAM is not part of this, so its contents survive both a reset and a firmware load.
  memset(d->stack, 0, sizeof(d->stack));
  d->pc = d->rp = d->dp = 0;
  d->sp = 0;
  d->si = d->so = d->k = d->l = d->m = d->n = d->a = d->b = d->tr = d->trb = d->dr = 0;
  d->p0 = d->p1 = d->ei = d->sic = d->soc = d->drc = d->dma = d->drs = d->usf0 = d->usf1 = d->rqm = 0;
  d->siack = d->soack = d->reserved = 0;
  d->flagsA = Dsp1AluFlags{};
  d->flagsB = Dsp1AluFlags{};
}

// Keeps the ROM contents, the data RAM, the counters and the choice between firmware and port
// model. Null is ignored.
void dsp1_reset(Dsp1 *d) {
  if (!d) return;
  d->pending_cycles = 0;
  d->clock_remainder = 0;
  d->last_sync = 0;
  ClearRegisters(d);
  if (d->hle_active) {
    // An idle port model waits for a one-byte command: DRC set for 8-bit transfers and RQM set for
    // ready. ClearRegisters has just cleared both, and no firmware is there to raise them.
    d->hle = Dsp1Hle{};
    d->drc = 1;
    d->drs = 0;
    d->rqm = 1;
  }
}

// ---------------------------------------------------------------------------
// Firmware
// ---------------------------------------------------------------------------

// Loads one candidate; false (with a message for a wrong size) to try the next.
static bool LoadFile(Dsp1 *d, const char *path) {
  int fd = atomic_file_open_read(path, nullptr, nullptr);
  if (fd < 0) return false;
  // One byte larger than a valid image, so that an oversized file gives a different count and is
  // refused instead of being cut to fit.
  static uint8_t buf[kDsp1FirmwareSize + 1];
  size_t n = atomic_file_read_fd(fd, buf, sizeof(buf));
  close(fd);
  if (n != kDsp1FirmwareSize) {
    fprintf(stderr, "[dsp1] %s is %u bytes, expected 8192 - ignoring\n", path, (unsigned)n);
    return false;
  }
  // The first instruction tells the byte order: the known first word, else
  // an LD (top two bits set) at one end.
  const uint32_t b0 = buf[0], b1 = buf[1], b2 = buf[2];
  bool little;
  // With the known first word 0x97c000, a file starting 00 c0 97 is little-endian and one starting
  // 97 c0 00 is big-endian. The weaker LD test comes after both exact matches, and little-endian
  // is the fallback.
  if ((b2 << 16 | b1 << 8 | b0) == 0x97c000) little = true;
  else if ((b0 << 16 | b1 << 8 | b2) == 0x97c000) little = false;
  else if ((b2 & 0xc0) == 0xc0) little = true;
  else if ((b0 & 0xc0) == 0xc0) little = false;
  else little = true;
  // The image starts with 2,048 program words of three bytes, 6,144 bytes in all.
  for (int i = 0; i < 2048; i++) {
    const uint8_t *p = buf + 3 * i;
    d->prom[i] = little ? (uint32_t)(p[0] | p[1] << 8 | p[2] << 16) : (uint32_t)(p[0] << 16 | p[1] << 8 | p[2]);
  }
  // The 1,024 data words of two bytes follow the program and share its byte order; 6,144 + 2,048
  // gives the 8,192 bytes expected.
  for (int i = 0; i < 1024; i++) {
    const uint8_t *p = buf + 6144 + 2 * i;
    d->drom[i] = little ? (uint16_t)(p[0] | p[1] << 8) : (uint16_t)(p[0] << 8 | p[1]);
  }
  d->firmware_loaded = 1;
  d->pending_cycles = 0;
  d->clock_remainder = 0;
  d->last_sync = 0;
  ClearRegisters(d);
  fprintf(stderr, "[dsp1] loaded %s (%s firmware byte order)\n", path, little ? "ares" : "reversed");
  return true;
}

// Returns 1 with firmware loaded, 0 when the port model takes over or d is null. The first
// candidate of the right size wins: the file named by the switch, then the known names in the
// working directory, in firmware/, and beside the game ROM.
int dsp1_load_firmware(Dsp1 *d, const char *rom_path) {
  if (!d) return 0;
  d->firmware_loaded = 0;
  d->hle_active = 0;
  static const char *const kNames[] = {"dsp1b.rom", "dsp1.rom", "dsp1.bin"};
  const char *named = env_switch_text(&s_rom_switch);
  if (named && *named && LoadFile(d, named)) return 1;
  for (const char *name : kNames)
    if (LoadFile(d, name)) return 1;
  char path[1100];
  for (const char *name : kNames) {
    snprintf(path, sizeof(path), "firmware/%s", name);
    if (LoadFile(d, path)) return 1;
  }
  // The limit leaves room in path for the folder, the longest name (9 characters) and the
  // terminator, so snprintf cannot cut a name short.
  if (rom_path && strlen(rom_path) <= 1003) {
    // Length of the folder part including its last separator: "roms/game.sfc" gives 5, so the
    // first try is "roms/dsp1b.rom". Without a separator it stays 0 and the bare names are tried
    // again.
    size_t folder = 0;
    for (size_t i = 0; rom_path[i]; i++)
      if (rom_path[i] == '/' || rom_path[i] == '\\') folder = i + 1;
    for (const char *name : kNames) {
      snprintf(path, sizeof(path), "%.*s%s", (int)folder, rom_path, name);
      if (LoadFile(d, path)) return 1;
    }
  }
  // Must be set before the reset, which puts the ports into their ready state only when the model
  // is active.
  d->hle_active = 1;
  dsp1_reset(d);
  fprintf(stderr,
          "[dsp1] no firmware found; using firmware-free HLE. Unverified commands stop execution and request "
          "firmware.\n");
  return 0;
}

// ---------------------------------------------------------------------------
// uPD77C25 interpreter
// ---------------------------------------------------------------------------

static uint16_t StatusWord(const Dsp1 *d) {
  return (uint16_t)(d->rqm << 15 | d->usf1 << 14 | d->usf0 << 13 | d->drs << 12 | d->dma << 11 | d->drc << 10 |
                    d->soc << 9 | d->sic << 8 | d->ei << 7 | d->p1 << 1 | d->p0);
}

// The firmware raises RQM by moving DR.
static void RaiseRqm(Dsp1 *d) {
  d->rqm = 1;
  if (!d->trace_on) return;
  // The stage counts RQM raises since the command byte. For a command of two input words, stages 1
  // and 2 ask for the words and stage 3 is the first with the result, which is why the compute
  // line waits for inputs + 1. The cycle count runs from the command byte, so it includes the time
  // spent waiting for inputs.
  d->trace_stage++;
  unsigned long long cycles = (unsigned long long)(d->instructions - d->trace_start);
  fprintf(stderr, "[dsp1-timing] command=%02x stage=%u dsp_cycles=%llu\n", d->trace_command, d->trace_stage, cycles);
  int inputs = 0;
  if (dsp1_hle_command_shape(d->trace_command, &inputs, nullptr) && d->trace_stage == inputs + 1) {
    fprintf(stderr, "[dsp1-compute] command=%02x input=", d->trace_command);
    for (int i = 0; i < d->trace_input_count; i++) fprintf(stderr, "%s%04x", i ? "," : "", d->trace_inputs[i]);
    fprintf(stderr, " dsp_cycles=%llu\n", cycles);
  }
}

// Fetches the value for the internal bus. Source 8 has a side effect: it raises RQM, while source
// 9 reads the same register quietly.
static uint16_t ReadSource(Dsp1 *d, int src) {
  switch (src) {
    case 0: return d->trb;
    case 1: return d->a;
    case 2: return d->b;
    case 3: return d->tr;
    case 4: return d->dp;
    case 5: return d->rp;
    case 6: return d->drom[d->rp & 0x3ff];
    // The clamp value after an overflow in A. 0x7fff + 1 leaves S1 set, which selects 0x7fff; an
    // overflow below 0x8000 leaves S1 clear and selects 0x8000.
    case 7: return d->flagsA.s1 ? 0x7fff : 0x8000;
    case 8: RaiseRqm(d); return d->dr;
    case 9: return d->dr;
    case 10: return StatusWord(d);
    case 11:
    case 12: return d->si;
    case 13: return d->k;
    case 14: return d->l;
    // dp indexes the 256 words directly, so whatever sets it must keep it within 8 bits, as
    // WriteDest, ExecOp and the state load do.
    default: return d->ram[d->dp];
  }
}

// DRS (bit 12) and RQM (bit 15) are not taken from the value: they belong to the port handshake.
static void WriteStatus(Dsp1 *d, uint16_t v) {
  bool drc_was_clear = !d->drc;
  d->p0 = v & 1;
  d->p1 = (v >> 1) & 1;
  d->ei = (v >> 7) & 1;
  d->sic = (v >> 8) & 1;
  d->soc = (v >> 9) & 1;
  d->drc = (v >> 10) & 1;
  d->dma = (v >> 11) & 1;
  d->usf0 = (v >> 13) & 1;
  d->usf1 = (v >> 14) & 1;
  // The byte position restarts if the port was in 8-bit mode before this write. In 16-bit mode it
  // stays, so a word that is half transferred keeps its place.
  if (!drc_was_clear) d->drs = 0;
}

static void WriteDest(Dsp1 *d, int dst, uint16_t v) {
  switch (dst) {
    case 0: break;
    case 1: d->a = v; break;
    case 2: d->b = v; break;
    case 3: d->tr = v; break;
    case 4: d->dp = v & 0xff; break;
    case 5: d->rp = v & 0x3ff; break;
    case 6:
      d->dr = v;
      RaiseRqm(d);
      break;
    case 7: WriteStatus(d, v); break;
    case 8:
    case 9: d->so = v; break;
    case 10: d->k = v; break;
    // Loads both factors in one move: K from the bus and L from data ROM at RP.
    case 11:
      d->k = v;
      d->l = d->drom[d->rp & 0x3ff];
      break;
    // The mirror case: L from the bus and K from data RAM with bit 6 of the address forced on, so
    // DP = 0x05 reads word 0x45.
    case 12:
      d->l = v;
      d->k = d->ram[d->dp | 0x40];
      break;
    case 13: d->l = v; break;
    case 14: d->trb = v; break;
    default: d->ram[d->dp] = v; break;
  }
}

// Applies one operation to A or B and updates that accumulator's flags. The carry input comes from
// the other accumulator, which lets A and B be chained as a 32-bit pair.
static void Alu(Dsp1 *d, int op, bool use_b, uint16_t p) {
  uint16_t &acc = use_b ? d->b : d->a;
  Dsp1AluFlags &f = use_b ? d->flagsB : d->flagsA;
  const uint32_t other_c = use_b ? d->flagsA.c : d->flagsB.c;
  const uint32_t q = acc;
  uint32_t r = 0;
  bool arithmetic = false, subtract = false;
  uint32_t operand = p, carry = 0;
  switch (op) {
    case 1: r = q | p; break;
    case 2: r = q & p; break;
    case 3: r = q ^ p; break;
    case 4: r = q - p, arithmetic = subtract = true; break;
    case 5: r = q + p, arithmetic = true; break;
    case 6: r = q - p - other_c, arithmetic = subtract = true, carry = other_c; break;
    case 7: r = q + p + other_c, arithmetic = true, carry = other_c; break;
    case 8: r = q - 1, arithmetic = subtract = true, operand = 1; break;
    case 9: r = q + 1, arithmetic = true, operand = 1; break;
    case 10: r = ~q; break;
    // Arithmetic shift: the cast keeps the sign bit, so 0x8002 becomes 0xc001.
    case 11: r = (uint32_t)((int16_t)q >> 1); break;
    // Rotates left through the other accumulator's carry; the next two shift in ones, and the last
    // swaps the bytes.
    case 12: r = q << 1 | other_c; break;
    case 13: r = q << 2 | 3; break;
    case 14: r = q << 4 | 15; break;
    case 15: r = q << 8 | q >> 8; break;
    default: return;
  }
  const uint16_t result = (uint16_t)r;
  f.s0 = result >> 15;
  f.z = result == 0;
  if (arithmetic) {
    // r and operand + carry are 32 bits wide, so nothing is lost before the test: 0xffff + 1 gives
    // 0x10000, hence carry 1, result 0 and Z set. For subtraction the carry is a borrow.
    f.c = subtract ? (q < operand + carry) : (r > 0xffff);
    // Signed overflow shows in bit 15. Adding overflows when the result's sign differs from both
    // inputs; subtracting when the inputs' signs differ and the result's sign is not that of q.
    uint32_t ov = subtract ? (q ^ result) & (q ^ operand) : (q ^ result) & (operand ^ result);
    f.ov0 = (ov >> 15) & 1;
    // OV1 counts overflows modulo two, so opposite overflows cancel; S1
    // keeps the sign seen before the first of them.
    if (!f.ov1) f.s1 = f.s0;
    // Toggled after S1 has looked at the old value. 0x7fff + 1 sets S1 and OV1; subtracting 1 then
    // overflows back, which clears OV1 but leaves S1 set until the next arithmetic operation.
    if (f.ov0) f.ov1 ^= 1;
  } else {
    // The right shift puts the lost bit 0 into carry, the rotate the lost bit 15. The other
    // logical operations clear it.
    f.c = op == 11 ? (q & 1) : op == 12 ? (q >> 15) : 0;
    f.ov0 = f.ov1 = 0;
    f.s1 = f.s0;
  }
  acc = result;
}

// OP and RT: ALU operation, one move, then the pointer updates.
static void ExecOp(Dsp1 *d, uint32_t op) {
  const int pselect = (op >> 20) & 3, alu = (op >> 16) & 15, dpl = (op >> 13) & 3, dphm = (op >> 9) & 15;
  const int src = (op >> 4) & 15, dst = op & 15;
  const bool use_b = (op >> 15) & 1, rpdec = (op >> 8) & 1;
  // Read before the ALU runs, so a move out of an accumulator carries its old value. The write
  // comes after the ALU, so a move into the same accumulator replaces the result while the flags
  // stay.
  const uint16_t idb = ReadSource(d, src);
  if (alu) {
    // M and N hold the product worked out at the end of the previous instruction.
    uint16_t p = pselect == 0 ? d->ram[d->dp] : pselect == 1 ? idb : pselect == 2 ? d->m : d->n;
    Alu(d, alu, use_b, p);
  }
  WriteDest(d, dst, idb);
  // A move into DP wins over the pointer update. Otherwise the low nibble steps without carrying
  // into the high one, which is then XORed: DP = 0x35 with an increment and dphm = 1 becomes 0x26.
  if (dst != 4) {
    uint8_t low = d->dp & 15;
    if (dpl == 1) low = (low + 1) & 15;
    else if (dpl == 2) low = (low - 1) & 15;
    else if (dpl == 3) low = 0;
    d->dp = (uint16_t)(((d->dp & 0xf0) | low) ^ (dphm << 4));
  }
  // Likewise a move into RP suppresses the decrement, which wraps from 0 to 0x3ff.
  if (dst != 5 && rpdec) d->rp = (d->rp - 1) & 0x3ff;
}

static bool JumpCondition(const Dsp1 *d, uint32_t brch) {
  if (brch == 0x100 || brch == 0x101) return true;
  if (brch >= 0x080 && brch <= 0x0af) {
    if (brch & 1) return false;
    // Even codes split into three fields: bit 0 of the index is the wanted value, bit 1 picks A or
    // B, the rest picks the flag. Code 0x08a gives index 5, so it jumps when A's Z is 1. The range
    // check above keeps the flag number at 5 or less.
    const uint32_t index = (brch - 0x080) >> 1, set = index & 1;
    const Dsp1AluFlags &f = ((index >> 1) & 1) ? d->flagsB : d->flagsA;
    const uint8_t kinds[6] = {f.c, f.z, f.ov0, f.ov1, f.s0, f.s1};
    return kinds[index >> 2] == set;
  }
  const uint8_t dpl = d->dp & 15;
  switch (brch) {
    case 0x0b0: return dpl == 0;
    case 0x0b1: return dpl != 0;
    case 0x0b2: return dpl == 15;
    case 0x0b3: return dpl != 15;
    case 0x0b4: return !d->siack;
    case 0x0b6: return d->siack;
    case 0x0b8: return !d->soack;
    case 0x0ba: return d->soack;
    case 0x0bc: return !d->rqm;
    case 0x0be: return d->rqm;
    default: return false;
  }
}

// Runs one instruction, counted as one DSP cycle.
static void Execute(Dsp1 *d) {
  const uint32_t op = d->prom[d->pc & 0x7ff];
  // Advanced before decoding, so a call pushes the address of the instruction after it.
  d->pc = (d->pc + 1) & 0x7ff;
  switch (op >> 22) {
    case 0: ExecOp(d, op); break;
    case 1:
      ExecOp(d, op);
      // The return address is taken after the whole operation has run. The stack has 16 entries
      // and its pointer wraps in both directions.
      d->sp = (d->sp - 1) & 15;
      d->pc = d->stack[d->sp] & 0x7ff;
      break;
    case 2: {
      const uint32_t brch = (op >> 13) & 0x1ff, target = (op >> 2) & 0x7ff;
      if (brch == 0) {
        // Branch code 0 takes its target from the SO register.
        d->pc = d->so & 0x7ff;
      } else if (brch == 0x140 || brch == 0x141) {
        d->stack[d->sp] = d->pc;
        d->sp = (d->sp + 1) & 15;
        d->pc = (uint16_t)target;
      } else if (JumpCondition(d, brch)) {
        d->pc = (uint16_t)target;
      }
      break;
    }
    // Loads the 16-bit immediate in bits 6-21 straight into a destination.
    default: WriteDest(d, op & 15, (uint16_t)(op >> 6)); break;
  }
  // Recomputed after each instruction, so a new K or L shows in M and N for the next one. The
  // factors act as signed 15-bit fractions: 0x4000 times 0x4000 is 0x10000000, giving M = 0x2000
  // and N = 0. N holds the low 15 product bits, shifted up by one.
  const int32_t product = (int32_t)(int16_t)d->k * (int16_t)d->l;
  d->m = (uint16_t)(product >> 15);
  d->n = (uint16_t)((uint32_t)product << 1);
  d->instructions++;
}

// ---------------------------------------------------------------------------
// Firmware-free ports
// ---------------------------------------------------------------------------

static void SetBusy(Dsp1 *d, uint32_t cycles) {
  d->hle.busy = cycles;
  d->rqm = 0;
}

static void CountDown(Dsp1 *d, uint64_t cycles) {
  Dsp1Hle &h = d->hle;
  if (!h.busy) return;
  // Compared in 64 bits before narrowing; cycles beyond the busy time are dropped, not carried
  // over.
  h.busy = cycles >= h.busy ? 0 : h.busy - (uint32_t)cycles;
  if (!h.busy) d->rqm = 1;
}

// Busy time after a command ran, as the firmware's timing shows it.
static uint32_t BusyAfter(const Dsp1Hle &h) {
  const uint16_t *in = h.inputs;
  // The largest result must stay within kMaxBusy, or HleValid would refuse a state saved during
  // that wait.
  switch (h.command) {
    case 0x00:
    case 0x04:
    case 0x0c:
    case 0x20: return 4;
    case 0x08:
    case 0x18: return 6;
    case 0x0a: return 130;
    case 0x10: return 40;
    case 0x28: return 65;
    case 0x02:
      if (in[0] == 0x0ee0) return in[5] == 0x8000 ? 505 : in[5] == 0x00c0 ? 517 : 521;
      return in[0] == 0x0880 ? 529 : in[0] == 0x0800 ? 483 : 503;
    case 0x06: {
      // The time depends on inputs 0 and 5 of the last command 0x02, which RunCommand kept, as
      // well as on this command's own first two inputs.
      const uint16_t p0 = h.parameterLow[0], u = h.parameterHigh[2], v = in[0], t = in[1];
      if (p0 == 0x0ee0) {
        if (v <= 0x0430) return u == 0x00c0 ? 327 : u == 0x8000 ? 339 : 334;
        if (v == 0x0ee0) {
          if (u == 0x8000) return 321;
          if (u == 0x00c0) return t == 0x0a50 ? 342 : (t == 0x0b10 || t == 0x0bd0) ? 346 : 344;
          return t == 0x0bd0 ? 298 : 338;
        }
        if (v == 0x0e60) {
          if (u == 0x00c0) return (t & 0x80) ? 351 : 353;
          return u == 0x8000 ? 353 : 356;
        }
        return 338;
      }
      if (p0 == 0x0800) return t < 0x0b10 ? 336 : 334;
      return 338;
    }
    default: return 2;
  }
}

// Stops the chip on a command the set cannot serve, with the port history.
static void Fail(Dsp1 *d, uint8_t command) {
  Dsp1Hle &h = d->hle;
  h.phase = kDsp1PhaseFailed;
  h.failedCommand = command;
  // With no busy time left CountDown does nothing, so RQM stays clear and the host sees a port
  // that is not ready. Later accesses leave the phase as it is.
  h.busy = 0;
  d->drc = 1;
  d->drs = 0;
  d->rqm = 0;
}

// Prints the newest accesses, oldest first. Callers record the failing access before this, so it
// ends the list.
static void ReportFailure(const Dsp1 *d) {
  const uint64_t count = d->ring_count < (uint64_t)kDsp1HostRingSize ? d->ring_count : (uint64_t)kDsp1HostRingSize;
  for (uint64_t i = d->ring_count - count; i < d->ring_count; i++) {
    const Dsp1HostAccess &e = d->ring[i % kDsp1HostRingSize];
    fprintf(stderr, "[dsp1-host] master=%llu %c=%02x sr=%02x phase=%u command=%02x input_byte=%u output_byte=%u\n",
            (unsigned long long)e.master, e.write ? 'W' : 'R', e.value, e.status, e.phase, e.command, e.inputByte,
            e.outputByte);
  }
  fprintf(stderr, "[dsp1] HLE stopped on unsupported or invalid command %02x; provide DSP-1 firmware to continue\n",
          d->hle.failedCommand);
}

static uint8_t StatusByte(const Dsp1 *d) {
  uint8_t s = (uint8_t)(StatusWord(d) >> 8);
  // DRS is hidden from the host in 8-bit mode, where there is no second half to wait for.
  if (d->drc) s &= (uint8_t)~0x10;
  return s;
}

static void Record(Dsp1 *d, uint8_t value, bool write) {
  const Dsp1Hle &h = d->hle;
  // The count runs freely and the slot is its remainder, so old entries are overwritten. Status
  // and phase are those after the access took effect.
  Dsp1HostAccess &e = d->ring[d->ring_count++ % kDsp1HostRingSize];
  e = Dsp1HostAccess{d->last_sync, value, write, StatusByte(d), h.phase, h.command, h.inputByte, h.outputByte, 0};
}

// A data access without a catch-up since the last one still lets time pass.
static void BeforeAccess(Dsp1 *d) {
  Dsp1Hle &h = d->hle;
  // Without this a host making several accesses at one clock value would see the port stay busy.
  // The accessed flag keeps the very first access from matching a zeroed lastAccess.
  if (h.accessed && h.lastAccess == d->last_sync) CountDown(d, 6);
  h.lastAccess = d->last_sync;
  h.accessed = 1;
}

// Runs the command whose inputs are in; false when the set refuses it.
static bool RunCommand(Dsp1 *d) {
  Dsp1Hle &h = d->hle;
  if (h.command == 0x02) {
    // Command 0x06's busy time needs these later, after its own inputs have replaced them. The two
    // copies overlap: input 3 is both the last of the low set and the first of the high one.
    memcpy(h.parameterLow, h.inputs, sizeof(h.parameterLow));
    memcpy(h.parameterHigh, h.inputs + 3, sizeof(h.parameterHigh));
  }
  int produced = 0;
  return dsp1_hle_execute_state(&h.state, h.command, h.inputs, h.inputCount, h.outputs, kDsp1HleMaxOutputs,
                                &produced) == 1;
}

static void EndCommand(Dsp1 *d) {
  Dsp1Hle &h = d->hle;
  h.phase = kDsp1PhaseIdle;
  d->drc = 1;
  d->drs = 0;
  SetBusy(d, 3);
}

// Drives the command protocol: a command byte, then input words low byte first, then output.
// Writes are accepted even while the port is busy.
static void HleWrite(Dsp1 *d, uint8_t val) {
  Dsp1Hle &h = d->hle;
  BeforeAccess(d);
  bool failed = false;
  switch (h.phase) {
    case kDsp1PhaseIdle: {
      int inputs = 0, outputs = 0;
      if (!dsp1_hle_command_shape(val, &inputs, &outputs)) {
        Fail(d, val);
        failed = true;
        break;
      }
      d->command_counts[val]++;
      h.command = val;
      h.inputCount = (uint8_t)inputs;
      h.outputCount = (uint8_t)outputs;
      h.inputByte = h.outputByte = 0;
      h.outputAborted = 0;
      // Input words need 16-bit transfers, so DRC is cleared. A command without inputs runs at
      // once and the phase stays idle.
      if (inputs) {
        h.phase = kDsp1PhaseInput;
        d->drc = 0;
        d->drs = 0;
      } else if (!RunCommand(d)) {
        Fail(d, val);
        failed = true;
        break;
      }
      SetBusy(d, 2);
      break;
    }
    case kDsp1PhaseInput: {
      // The byte count addresses both word and half: inputByte 5 fills the upper byte of word 2.
      uint16_t &word = h.inputs[h.inputByte >> 1];
      word = (h.inputByte & 1) ? (uint16_t)((word & 0x00ff) | val << 8) : (uint16_t)((word & 0xff00) | val);
      h.inputByte++;
      d->drs ^= 1;
      if (h.inputByte < 2 * h.inputCount) {
        // Busy time follows a complete word; between its two bytes RQM is left alone.
        if (!(h.inputByte & 1)) SetBusy(d, 2);
        break;
      }
      // The last input byte starts the command, and its results are ready at once. The delay the
      // host sees is added below through BusyAfter, which relies on what RunCommand stored.
      if (!RunCommand(d)) {
        Fail(d, h.command);
        failed = true;
        break;
      }
      d->drs = 0;
      if (h.outputCount) {
        h.phase = kDsp1PhaseOutput;
        h.outputByte = 0;
      } else {
        h.phase = kDsp1PhaseIdle;
        d->drc = 1;
      }
      SetBusy(d, BusyAfter(h));
      break;
    }
    case kDsp1PhaseOutput:
      // A write during output uses up one output byte just as a read does, and marks the command
      // as interrupted, which stops Raster from continuing.
      h.outputByte++;
      d->drs ^= 1;
      h.outputAborted = 1;
      if (h.outputByte >= 2 * h.outputCount) EndCommand(d);
      else if (!(h.outputByte & 1)) SetBusy(d, 2);
      break;
    default: break;
  }
  Record(d, val, true);
  if (failed) ReportFailure(d);
}

static uint8_t HleRead(Dsp1 *d) {
  Dsp1Hle &h = d->hle;
  BeforeAccess(d);
  uint8_t v = 0;
  bool failed = false;
  // A read while busy, or outside the output phase, returns 0 and moves nothing, so the host can
  // poll without losing output bytes.
  if (h.phase == kDsp1PhaseOutput && d->rqm) {
    const uint16_t word = h.outputs[h.outputByte >> 1];
    v = (h.outputByte & 1) ? (uint8_t)(word >> 8) : (uint8_t)word;
    h.outputByte++;
    d->drs ^= 1;
    if (h.outputByte < 2 * h.outputCount) {
      if (!(h.outputByte & 1)) SetBusy(d, 2);
    } else if (h.command == 0x0a && !h.outputAborted) {
      // Raster goes on with the next line until a write interrupts it.
      h.inputs[0]++;
      if (RunCommand(d)) {
        h.outputByte = 0;
        d->drs = 0;
        // Shorter than the 130 cycles BusyAfter gives the first line.
        SetBusy(d, 121);
      } else {
        Fail(d, h.command);
        failed = true;
      }
    } else {
      EndCommand(d);
    }
  }
  Record(d, v, false);
  if (failed) ReportFailure(d);
  return v;
}

// ---------------------------------------------------------------------------
// Bus and clock
// ---------------------------------------------------------------------------

void dsp1_sync(Dsp1 *d, uint64_t master_clock) {
  // The flag keeps a nested call from running the interpreter inside its own loop.
  if (!d || d->in_sync) return;
  // A reference ahead of the clock is moved to it and no time passes. This is how the first sync
  // after a state load finds its base.
  if (master_clock <= d->last_sync) {
    d->last_sync = master_clock;
    return;
  }
  uint64_t elapsed = master_clock - d->last_sync;
  if (elapsed > kMaxElapsed) elapsed = kMaxElapsed;
  d->last_sync = master_clock;
  // The remainder carries the fraction, so short steps add up without drift: 100 clocks give
  // 760,000,000, which is 35 cycles with 8,295,480 left over. The cap on elapsed keeps the product
  // far inside 64 bits.
  const uint64_t t = elapsed * kDspHz + d->clock_remainder;
  const uint64_t cycles = t / kMasterHz;
  d->clock_remainder = (uint32_t)(t % kMasterHz);
  if (d->hle_active) {
    CountDown(d, cycles);
    return;
  }
  d->pending_cycles += (int64_t)cycles;
  if (!d->firmware_loaded) {
    if (!s_missing_reported) {
      s_missing_reported = true;
      d->missing_reports++;
      fprintf(stderr,
              "[dsp1] firmware missing; DSP-1 will not execute. Set QUILLFEN_DSP1_ROM or place dsp1b.rom/dsp1.rom "
              "nearby.\n");
    }
    // Dropped so that debt does not pile up while nothing can run.
    d->pending_cycles = 0;
    return;
  }
  d->in_sync = 1;
  // Each pass pays off one cycle, so the loop ends with 4,096 to spare unless something adds debt
  // while it runs.
  uint64_t guard = (uint64_t)(d->pending_cycles > 0 ? d->pending_cycles : 0) + 4096;
  while (d->pending_cycles > 0) {
    if (guard-- == 0) {
      if (!s_guard_reported) {
        s_guard_reported = true;
        fprintf(stderr, "[dsp1] sync guard tripped; DSP is not converging\n");
      }
      d->pending_cycles = 0;
      break;
    }
    Execute(d);
    d->pending_cycles--;
  }
  d->in_sync = 0;
}

// Odd addresses give the status byte, even ones the data port. Reading status changes neither the
// flags nor the transfer position.
uint8_t dsp1_read(Dsp1 *d, uint16_t adr) {
  if (!d) return 0;
  d->host_reads++;
  if (adr & 1) return StatusByte(d);
  if (d->hle_active) return HleRead(d);
  // In 8-bit mode one access completes the transfer. In 16-bit mode the low byte comes first and
  // RQM falls only after the high byte, which tells the firmware that the whole word was taken.
  if (d->drc) {
    d->rqm = 0;
    return (uint8_t)d->dr;
  }
  if (!d->drs) {
    d->drs = 1;
    return (uint8_t)d->dr;
  }
  d->drs = 0;
  d->rqm = 0;
  return (uint8_t)(d->dr >> 8);
}

void dsp1_write(Dsp1 *d, uint16_t adr, uint8_t val) {
  if (!d) return;
  d->host_writes++;
  // Status cannot be written by the host, though the access is still counted.
  if (adr & 1) return;
  if (d->hle_active) {
    HleWrite(d, val);
    return;
  }
  if (d->drc) {
    // A byte counts as a command only when the chip had asked for one. It is stored in DR either
    // way.
    if (d->rqm) {
      d->command_counts[val]++;
      if (TimingTrace()) {
        d->trace_on = 1;
        d->trace_start = d->instructions;
        d->trace_command = val;
        d->trace_stage = 0;
        d->trace_input_count = 0;
      }
    }
    d->dr = (uint16_t)((d->dr & 0xff00) | val);
    d->rqm = 0;
    return;
  }
  if (!d->drs) {
    d->dr = (uint16_t)((d->dr & 0xff00) | val);
    d->drs = 1;
    return;
  }
  d->dr = (uint16_t)((d->dr & 0x00ff) | val << 8);
  d->drs = 0;
  d->rqm = 0;
  if (d->trace_on && d->trace_input_count < 7) d->trace_inputs[d->trace_input_count++] = d->dr;
}

// Byte view of the 256 data RAM words, low byte at the even address: adr 5 is the upper byte of
// word 2. Addresses from 512 up read as 0, and writes to them are ignored.
uint8_t dsp1_read_data_ram(Dsp1 *d, uint16_t adr) {
  if (!d || adr >= 512) return 0;
  uint16_t w = d->ram[adr >> 1];
  return (adr & 1) ? (uint8_t)(w >> 8) : (uint8_t)w;
}

void dsp1_write_data_ram(Dsp1 *d, uint16_t adr, uint8_t val) {
  if (!d || adr >= 512) return;
  uint16_t &w = d->ram[adr >> 1];
  w = (adr & 1) ? (uint16_t)((w & 0x00ff) | val << 8) : (uint16_t)((w & 0xff00) | val);
}

int dsp1_firmware_loaded(const Dsp1 *d) { return d && d->firmware_loaded ? 1 : 0; }
int dsp1_hle_active(const Dsp1 *d) { return d && d->hle_active ? 1 : 0; }
int dsp1_hle_failed(const Dsp1 *d) { return d && d->hle_active && d->hle.phase == kDsp1PhaseFailed ? 1 : 0; }
uint8_t dsp1_hle_failed_command(const Dsp1 *d) { return d ? d->hle.failedCommand : 0; }
uint64_t dsp1_instructions_executed(const Dsp1 *d) { return d ? d->instructions : 0; }
uint64_t dsp1_host_reads(const Dsp1 *d) { return d ? d->host_reads : 0; }
uint64_t dsp1_host_writes(const Dsp1 *d) { return d ? d->host_writes : 0; }
uint64_t dsp1_command_count(const Dsp1 *d, uint8_t command) { return d ? d->command_counts[command] : 0; }

// ---------------------------------------------------------------------------
// State block (716 bytes, little-endian)
//     0  512  data RAM, 256 words
//   512   32  stack, 16 words
//   544    6  pc, rp, dp
//   550    2  sp, filler
//   552   22  si, so, k, l, m, n, a, b, tr, trb, dr
//   574   11  P0, P1, EI, SIC, SOC, DRC, DMA, DRS, USF0, USF1, RQM
//   585    3  SI and SO acknowledge, reserved
//   588   12  flags of A, flags of B: OV0, OV1, Z, C, S0, S1
//   600    8  pending cycles (signed)
//   608    4  clock remainder
//   612  104  firmware-free state:
//             0 projection state (38), 38 inputs (7 words), 52 outputs (4 words),
//             60 phase, command, input words, output words, input byte,
//             output byte, output interrupted, failed command (1 each),
//             68 busy (4), 72 Parameter inputs 0-3 (8), 80 Parameter inputs
//             3-6 (8), 88 last access (8), 96 accessed (1), 97 reserved (7)
// ---------------------------------------------------------------------------

static void SaveloadFlags(RtlStateStream *s, Dsp1AluFlags *f) {
  uint8_t *fields[6] = {&f->ov0, &f->ov1, &f->z, &f->c, &f->s0, &f->s1};
  for (uint8_t *p : fields) rtl_sl_flag(s, p);
}

// One sequence serves both saving and loading, so its order is the format. The 18 words, the valid
// flag and a filler byte make up the 38 bytes of projection state.
static void SaveloadHle(RtlStateStream *s, Dsp1Hle *h) {
  Dsp1HleState &st = h->state;
  int16_t *words[] = {&st.sinAas, &st.cosAas, &st.sinAzs, &st.cosAzs, &st.cx, &st.cy,
                      &st.cz,     &st.gx,     &st.gy,     &st.gz,     &st.lesMantissa, &st.lesExponent,
                      &st.les,    &st.fzMantissa, &st.fzExponent, &st.cosAzsLes, &st.secAzsCoefficient,
                      &st.secAzsExponent};
  for (int16_t *w : words) rtl_sl_u16(s, reinterpret_cast<uint16_t *>(w));
  rtl_sl_flag(s, &st.valid);
  rtl_sl_zero(s, 1);
  rtl_sl_u16_array(s, h->inputs, kDsp1HleMaxInputs);
  rtl_sl_u16_array(s, h->outputs, kDsp1HleMaxOutputs);
  rtl_sl_u8(s, &h->phase);
  rtl_sl_u8(s, &h->command);
  rtl_sl_u8(s, &h->inputCount);
  rtl_sl_u8(s, &h->outputCount);
  rtl_sl_u8(s, &h->inputByte);
  rtl_sl_u8(s, &h->outputByte);
  rtl_sl_flag(s, &h->outputAborted);
  rtl_sl_u8(s, &h->failedCommand);
  rtl_sl_u32(s, &h->busy);
  rtl_sl_u16_array(s, h->parameterLow, 4);
  rtl_sl_u16_array(s, h->parameterHigh, 4);
  rtl_sl_u64(s, &h->lastAccess);
  rtl_sl_flag(s, &h->accessed);
  rtl_sl_zero(s, 7);
}

// Carries neither the ROM contents nor whether firmware or the port model is in use, so a block is
// loaded into whichever is active.
static void Transfer(Dsp1 *d, RtlStateStream *s) {
  rtl_sl_u16_array(s, d->ram, 256);
  rtl_sl_u16_array(s, d->stack, 16);
  rtl_sl_u16(s, &d->pc);
  rtl_sl_u16(s, &d->rp);
  rtl_sl_u16(s, &d->dp);
  rtl_sl_u8(s, &d->sp);
  rtl_sl_zero(s, 1);
  uint16_t *regs[] = {&d->si, &d->so, &d->k, &d->l, &d->m, &d->n, &d->a, &d->b, &d->tr, &d->trb, &d->dr};
  for (uint16_t *r : regs) rtl_sl_u16(s, r);
  uint8_t *flags[] = {&d->p0,   &d->p1,   &d->ei,   &d->sic,   &d->soc,   &d->drc,
                      &d->dma,  &d->drs,  &d->usf0, &d->usf1,  &d->rqm,   &d->siack, &d->soack};
  for (uint8_t *f : flags) rtl_sl_flag(s, f);
  rtl_sl_zero(s, 1);
  SaveloadFlags(s, &d->flagsA);
  SaveloadFlags(s, &d->flagsB);
  // Passed as its 64-bit pattern, which preserves a negative value.
  rtl_sl_u64(s, reinterpret_cast<uint64_t *>(&d->pending_cycles));
  rtl_sl_u32(s, &d->clock_remainder);
  SaveloadHle(s, &d->hle);
}

// The port state of a loaded block must fit the command it names.
static bool HleValid(const Dsp1Hle &h) {
  if (h.phase > kDsp1PhaseFailed || h.busy > kMaxBusy) return false;
  if (h.inputCount > kDsp1HleMaxInputs || h.outputCount > kDsp1HleMaxOutputs) return false;
  // These bounds keep the byte counters inside the input and output word arrays.
  if (h.inputByte > 2 * h.inputCount || h.outputByte > 2 * h.outputCount) return false;
  if (h.phase != kDsp1PhaseInput && h.phase != kDsp1PhaseOutput) return true;
  int inputs = 0, outputs = 0;
  if (!dsp1_hle_command_shape(h.command, &inputs, &outputs)) return false;
  if (h.inputCount != inputs || h.outputCount != outputs) return false;
  // Strictly less, because the last input byte starts the command and leaves this phase; a full
  // count here would put the next byte past the expected words. The output test below follows the
  // same rule.
  if (h.phase == kDsp1PhaseInput) return h.inputByte < 2 * h.inputCount;
  return h.outputCount > 0 && h.outputByte < 2 * h.outputCount;
}

void dsp1_saveload(Dsp1 *d, RtlStateStream *s) {
  if (!d || !s) return;
  if (rtl_sl_saving(s)) {
    Transfer(d, s);
    return;
  }
  // Static because the record holds both ROMs and the access log, a lot for the stack. Calls that
  // load must therefore not overlap.
  static Dsp1 keep;
  keep = *d;
  Transfer(d, s);
  // A failed stream may have filled just some of the fields, so the whole record goes back to its
  // copy.
  if (rtl_sl_failed(s)) {
    *d = keep;
    return;
  }
  // Brings the pointers into the ranges the interpreter indexes with. Stack entries need no mask
  // here, as a return masks what it pops.
  d->pc &= 0x7ff;
  d->rp &= 0x3ff;
  d->dp &= 0xff;
  d->sp &= 15;
  const char *why = nullptr;
  // An unbounded debt would make the next sync run for a very long time.
  if (d->pending_cycles > kMaxPending || d->pending_cycles < -kMaxPending) why = "pending cycles";
  else if (d->clock_remainder >= kMasterHz) why = "clock remainder";
  else if (!HleValid(d->hle)) why = "firmware-free port state";
  if (why) {
    fprintf(stderr, "[dsp1] state block refused: %s out of range\n", why);
    // Marks the stream as failed so that the caller learns of the refusal; this function returns
    // nothing.
    RtlStateStreamFail(s);
    *d = keep;
    return;
  }
  // The block was saved at a catch-up; the next one only takes the restored
  // master clock as its reference.
  d->last_sync = UINT64_MAX;
}
