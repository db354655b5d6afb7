/*
 * Wraps the 65816 core for its owner and collects the interpreter's statistics. Instructions run
 * in the Interp816Exec template, which reaches memory through CallbackBus and so through the
 * functions given to interp816_init. An owner creates a core, resets it to load the program
 * counter, then calls interp816_runOpcode repeatedly. Counters, samples and report limits are
 * process-wide and shared by all cores, while registers and the latched sampling switches belong
 * to one core.
 */
#include "snes/interp816.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <ctime>

#include "host/env_switch.h"
#include "runtime/state_stream.h"
#include "snes/interp816_exec.h"

// ---------------------------------------------------------------------------
// Process-wide counters and diagnostics
// ---------------------------------------------------------------------------

uint32_t g_interp816_cur_pc;

static constexpr uint32_t kPageCount = 65536;
static constexpr int kBrkReportLimit = 8;
static constexpr int kPcBuckets = 4096;

Interp816Tally g_interp816_tally;
static_assert(sizeof(g_interp816_tally.page) / sizeof(g_interp816_tally.page[0]) == kPageCount, "one counter per code page");

// Addresses that hash to the same bucket share its count, and pc names only the latest of them.
struct PcBucket {
  uint32_t count;
  uint32_t pc;
};
static PcBucket s_pc_buckets[kPcBuckets];
static uint32_t s_pc_total;
static uint32_t s_pc_skip;

static uint32_t s_hist_count[256];
static uint32_t s_hist_ns[256];
static uint32_t s_hist_counter;

// Counts reports over the whole process; interp816_reset does not clear it.
static int s_brk_reports;

static EnvSwitch s_phase_ms{"QUILLFEN_PHASE_MS"};
static EnvSwitch s_opcode_hist{"QUILLFEN_INTERP_OPCODE_HIST"};

// The monotonic clock does not jump when the system time is set, so differences of two readings
// are usable as durations.
uint64_t quillfen_host_now_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

// Published 65816 base cycles: 8-bit A and index, DL = 0.
const uint8_t kInterp816Cycles[256] = {
    //  0  1  2  3  4  5  6  7  8  9  A  B  C  D  E  F
    7, 6, 7, 4, 5, 3, 5, 6, 3, 2, 2, 4, 6, 4, 6, 5,  // 0
    2, 5, 5, 7, 5, 4, 6, 6, 2, 4, 2, 2, 6, 4, 7, 5,  // 1
    6, 6, 8, 4, 3, 3, 5, 6, 4, 2, 2, 5, 4, 4, 6, 5,  // 2
    2, 5, 5, 7, 4, 4, 6, 6, 2, 4, 2, 2, 4, 4, 7, 5,  // 3
    6, 6, 2, 4, 7, 3, 5, 6, 3, 2, 2, 3, 3, 4, 6, 5,  // 4
    2, 5, 5, 7, 7, 4, 6, 6, 2, 4, 3, 2, 4, 4, 7, 5,  // 5
    6, 6, 6, 4, 3, 3, 5, 6, 4, 2, 2, 6, 5, 4, 6, 5,  // 6
    2, 5, 5, 7, 4, 4, 6, 6, 2, 4, 4, 2, 6, 4, 7, 5,  // 7
    3, 6, 4, 4, 3, 3, 3, 6, 2, 2, 2, 3, 4, 4, 4, 5,  // 8
    2, 6, 5, 7, 4, 4, 4, 6, 2, 5, 2, 2, 4, 5, 5, 5,  // 9
    2, 6, 2, 4, 3, 3, 3, 6, 2, 2, 2, 4, 4, 4, 4, 5,  // A
    2, 5, 5, 7, 4, 4, 4, 6, 2, 4, 2, 2, 4, 4, 4, 5,  // B
    2, 6, 3, 4, 3, 3, 5, 6, 2, 2, 2, 3, 4, 4, 6, 5,  // C
    2, 5, 5, 7, 6, 4, 6, 6, 2, 4, 3, 3, 6, 4, 7, 5,  // D
    2, 6, 3, 4, 3, 3, 5, 6, 2, 2, 2, 3, 4, 4, 6, 5,  // E
    2, 5, 5, 7, 5, 4, 6, 6, 2, 4, 4, 2, 8, 4, 7, 5,  // F
};

// ---------------------------------------------------------------------------
// The owner's callbacks as the bus
// ---------------------------------------------------------------------------

namespace {

// Read and Write call their functions unchecked, so both must be set. The word functions are
// optional, and false is returned when one is absent.
struct CallbackBus {
  static uint8_t Read(Interp816 *c, uint32_t a) { return c->read(c->user, a); }
  static void Write(Interp816 *c, uint32_t a, uint8_t v) { c->write(c->user, a, v); }
  static bool ReadWord(Interp816 *c, uint32_t lo, uint32_t hi, uint16_t *v) {
    return c->read_word && c->read_word(c->user, lo, hi, v);
  }
  static bool WriteWord(Interp816 *c, uint32_t lo, uint32_t hi, uint16_t v, bool rmw) {
    return c->write_word && c->write_word(c->user, lo, hi, v, rmw);
  }
};

using CallbackCore = Interp816Exec<CallbackBus>;

}  // namespace

// ---------------------------------------------------------------------------
// Public interface
// ---------------------------------------------------------------------------

Interp816 *interp816_init(void *user, Interp816ReadFunc read, Interp816WriteFunc write) {
  // The zero fill leaves the word functions null and the registers at 0; the core has no start
  // address until interp816_reset reads the vector.
  Interp816 *c = static_cast<Interp816 *>(calloc(1, sizeof(Interp816)));
  if (!c) return nullptr;
  c->user = user;
  c->read = read;
  c->write = write;
  c->regs.brk_report = 1;
  interp816_latch_switches(c);
  return c;
}

// Copies the environment switches into the core, so a later change of a switch takes effect only
// after another call.
void interp816_latch_switches(Interp816 *core) {
  core->sample = (uint8_t)((env_switch_set(&s_phase_ms) ? kInterp816SamplePc : 0) |
                           (env_switch_flag(&s_opcode_hist, false) ? kInterp816SampleTiming : 0));
}

void interp816_free(Interp816 *core) { free(core); }

uint16_t interp816_reset(Interp816 *core) {
  Interp816Regs &r = core->regs;
  // This is a setting and not a register, so it is carried across the register wipe.
  uint8_t brk = r.brk_report;
  r = Interp816Regs{};
  r.brk_report = brk;
  r.sp = 0x0100;
  // Emulation mode implies 8-bit accumulator and index, so all of these flags are set together.
  r.i = r.xf = r.mf = r.e = 1;
  core->cycles = 0;
  r.pc = (uint16_t)(core->read(core->user, 0x00fffc) | core->read(core->user, 0x00fffd) << 8);
  return r.pc;
}

void interp816_set_brk_hook_enabled(Interp816 *core, bool enabled) {
  if (core) core->regs.brk_report = enabled ? 1 : 0;
}

// Prints pc - 1, so the caller passes registers whose pc is one past the opcode; the cast makes a
// pc of 0 print as FFFF.
void interp816_report_brk(const Interp816Regs *r) {
  if (s_brk_reports >= kBrkReportLimit) return;
  s_brk_reports++;
  fprintf(stderr,
          "[brk] architectural BRK at $%02X:%04X (m=%d x=%d e=%d sp=$%04X) -- vectoring; a guest "
          "that reaches BRK is off the rails\n",
          r->pb, (uint16_t)(r->pc - 1), r->mf, r->xf, r->e, r->sp);
}

void interp816_sample_pc(const Interp816 *c) {
  // Keeps one call in eight. The total counts only the kept ones, so the percentages in the dump
  // stay consistent.
  if ((++s_pc_skip & 7) != 0) return;
  uint32_t pc24 = (uint32_t)c->regs.pb << 16 | c->regs.pc;
  // The shift by 20 leaves 12 bits, an index from 0 to 4095; kPcBuckets and the shift have to
  // change together.
  PcBucket &b = s_pc_buckets[(uint32_t)(pc24 * 0x9E3779B1u) >> 20];
  b.count++;
  b.pc = pc24;
  s_pc_total++;
}

bool interp816_timing_due(void) { return (++s_hist_counter & 63) == 0; }

void interp816_timing_add(uint8_t op, uint64_t ns) {
  // The sum per opcode is 32 bits wide and holds about 4.29 seconds of sampled time between dumps.
  s_hist_ns[op] += (uint32_t)std::min<uint64_t>(ns, 0xffffffffu);
  s_hist_count[op]++;
}

int interp816_runOpcode(Interp816 *c) { return CallbackCore::RunOpcode(c); }

// Block layout: see Interp816Regs.
void interp816_saveload(Interp816 *core, RtlStateStream *s) {
  // Works on a copy, so a failed load leaves the core's registers untouched. The order of the two
  // pointer arrays is the stream layout, and changing it would make existing states load into the
  // wrong fields. The cycle counter is not included.
  Interp816Regs t = core->regs;
  uint16_t *words[] = {&t.a, &t.x, &t.y, &t.sp, &t.pc, &t.dp};
  for (uint16_t *w : words) rtl_sl_u16(s, w);
  rtl_sl_u8(s, &t.pb);
  rtl_sl_u8(s, &t.db);
  uint8_t *flags[] = {&t.c, &t.z, &t.v, &t.n, &t.i, &t.d, &t.xf, &t.mf, &t.e,
                      &t.irq_requested, &t.nmi_requested, &t.waiting, &t.stopped, &t.brk_report};
  for (uint8_t *f : flags) rtl_sl_flag(s, f);
  if (rtl_sl_saving(s) || rtl_sl_failed(s)) return;
  // Never trust the stream for the invariants the core keeps.
  if (t.e) t.mf = t.xf = 1;
  // Comes after the emulation check, which may have just set xf. With 8-bit index registers the
  // high bytes must be zero: a loaded X of 0x1234 becomes 0x34.
  if (t.xf) {
    t.x &= 0xff;
    t.y &= 0xff;
  }
  core->regs = t;
}

// Books one instruction with its cycles under a given address, in the totals and in the counters
// of its 256-byte page: 0x808123 falls in page 0x8081. It also makes that address the current one.
void interp816_account_external(uint32_t pc24, uint32_t cycles) {
  Interp816Tally &t = g_interp816_tally;
  t.insns++;
  t.cycles += cycles;
  g_interp816_cur_pc = pc24;
  uint32_t page = (pc24 >> 8) & 0xffff;
  t.page[page].cycles += cycles;
  t.page[page].insns++;
}

uint64_t interp816_insns_total(void) { return g_interp816_tally.insns; }
uint64_t interp816_cycles_total(void) { return g_interp816_tally.cycles; }
uint64_t interp816_page_cycles(uint32_t page) { return page < kPageCount ? g_interp816_tally.page[page].cycles : 0; }
uint64_t interp816_page_insns(uint32_t page) { return page < kPageCount ? g_interp816_tally.page[page].insns : 0; }
uint32_t interp816_page_count(void) { return kPageCount; }

void interp816_perf_dump(void) {
  // Static to keep 32 KiB off the stack, so two dumps must not run at once. Sorting a copy leaves
  // the hash positions of the live table intact.
  static PcBucket sorted[kPcBuckets];
  std::copy(s_pc_buckets, s_pc_buckets + kPcBuckets, sorted);
  std::stable_sort(sorted, sorted + kPcBuckets,
                   [](const PcBucket &a, const PcBucket &b) { return a.count > b.count; });
  fprintf(stderr, "[phase] top interp PCs (sampled %u):\n", s_pc_total);
  // Counts are in descending order, so the first empty bucket ends the list.
  for (int i = 0; i < 16 && sorted[i].count; i++) {
    double share = s_pc_total ? sorted[i].count * 100.0 / s_pc_total : 0.0;
    fprintf(stderr, "  $%06X  %u (%.1f%%)\n", sorted[i].pc, sorted[i].count, share);
  }
  std::fill(s_pc_buckets, s_pc_buckets + kPcBuckets, PcBucket{});
  s_pc_total = 0;
}

void interp816_opcode_hist_dump(void) {
  int order[256];
  uint64_t grand = 0;
  uint64_t samples = 0;
  for (int i = 0; i < 256; i++) {
    order[i] = i;
    grand += s_hist_ns[i];
    samples += s_hist_count[i];
  }
  // Sorts opcode numbers instead of the counters, so time and count stay paired by opcode.
  std::stable_sort(order, order + 256, [](int a, int b) { return s_hist_ns[a] > s_hist_ns[b]; });
  fprintf(stderr, "[opcode_hist] samples=%d totalhost_ns=%llu\n", (int)samples, (unsigned long long)grand);
  double denom = grand ? (double)grand : 1.0;
  for (int i = 0, shown = 0; i < 256 && shown < 24; i++) {
    int op = order[i];
    // Skips instead of stopping, because an opcode sampled at 0 ns can sort behind unsampled ones.
    // It also keeps the average below from dividing by zero.
    if (!s_hist_count[op]) continue;
    shown++;
    fprintf(stderr, "  op=%02X cnt=%u tot_ns=%u avg=%llu (%.1f%%)\n", op, s_hist_count[op], s_hist_ns[op],
            (unsigned long long)(s_hist_ns[op] / s_hist_count[op]), s_hist_ns[op] * 100.0 / denom);
  }
  std::fill(s_hist_count, s_hist_count + 256, 0u);
  std::fill(s_hist_ns, s_hist_ns + 256, 0u);
  s_hist_counter = 0;
}
