/*
 * Tests whether frames replayed from a snapshot reach the same machine state as the first run. The
 * after-frame hook decides from the frame counter whether a probe is due, and run_probe then
 * drives the live machine through the recorded run, the restore and the replay. On a mismatch, if
 * the machine can be restored again, a third pass shows whether the replay at least repeats
 * itself. Settings, counters and the re-entry guard share s_probe. The dumps read live memory as
 * the replay side, so they have to run before the final restore.
 */
#include "netplay/snes_rb_probe.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"
#include "netplay/snes_state_digest.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_snapshot.h"
#include "runtime/cpu_state.h"
#include "snes/snes.h"

// Linker-provided bounds of the program's static storage.
extern "C" char __data_start[], _edata[], __bss_start[], _end[];

namespace {

EnvSwitch s_setting{"QUILLFEN_RB_PROBE"};
EnvSwitch s_no_symmetry{"QUILLFEN_RB_PROBE_NO_SYMMETRY"};
EnvSwitch s_verbose{"QUILLFEN_RB_PROBE_VERBOSE"};
EnvSwitch s_statics{"QUILLFEN_RB_PROBE_STATICS"};

// kMaxDepth is both the clamp in the parser and the size of the digest arrays in run_probe, so the
// depth can't overrun them. kMaxStaticLines limits the printed lines, not the count.
enum : int { kDefaultDepth = 3, kMaxDepth = 16, kWramSize = 0x20000, kResidueTail = 1200, kMaxStaticLines = 40 };

// All zeros means "setting not read yet", which is what the reset relies on. guard is true while
// the probe itself runs frames.
struct Probe {
  bool read;
  int period, depth;
  bool guard;
  int completed, failures;
};
Probe s_probe;

const size_t kTailOffset = offsetof(Snes, hpos);
// The window starts at hpos and stops at 96 bytes or at the end of the record, whichever comes
// first, so reads stay inside Snes.
const size_t kTailSize = sizeof(Snes) - kTailOffset < 96 ? sizeof(Snes) - kTailOffset : 96;

void read_setting() {
  if (s_probe.read) return;
  s_probe.read = true;
  snes_rb_probe_parse(env_switch_text(&s_setting), &s_probe.period, &s_probe.depth);
  if (s_probe.period > 0)
    fprintf(stderr, "rb_probe: armed \xe2\x80\x94 every %d frames, replay depth %d (QUILLFEN_RB_PROBE)\n",
            s_probe.period, s_probe.depth);
}

// Names only the first mismatch in this order, so a wram difference hides one in apu or ppu.
// Differences in cpu, dma or cart come out as "other".
const char *partition_of(const SnesStateDigestParts &a, const SnesStateDigestParts &b) {
  if (a.wram != b.wram) return "wram";
  if (a.apu != b.apu) return "apu";
  if (a.ppu != b.ppu) return "ppu";
  return "other";
}

uint8_t *snes_tail() { return g_snes ? reinterpret_cast<uint8_t *>(g_snes) + kTailOffset : nullptr; }

// Static storage holds sanitizer redzones between globals: read it byte by
// byte without the checks.
__attribute__((no_sanitize("address"))) void copy_statics(uint8_t *dst, const char *from, size_t n) {
  // The volatile read keeps the compiler from turning the loop into a memcpy call, which the
  // sanitizer would intercept and check.
  for (size_t i = 0; i < n; i++) dst[i] = static_cast<const volatile char *>(from)[i];
}

__attribute__((no_sanitize("address"))) void compare_statics(const uint8_t *copy) {
  size_t data_n = (size_t)(_edata - __data_start), bss_n = (size_t)(_end - __bss_start);
  fprintf(stderr, "rb_probe:   [statics base data=%p bss=%p]\n", (void *)__data_start, (void *)__bss_start);
  size_t total = 0;
  int lines = 0;
  struct Area {
    const char *from;
    size_t n;
    const uint8_t *copy;
    // The copy holds .data first and .bss right behind it, the layout run_probe wrote; both places
    // must agree.
    const char *tag;
  } areas[2] = {{__data_start, data_n, copy, ".data"}, {__bss_start, bss_n, copy + data_n, ".bss "}};
  for (const Area &a : areas) {
    for (size_t i = 0; i < a.n; i++) {
      uint8_t now = static_cast<const volatile char *>(a.from)[i];
      if (now == a.copy[i]) continue;
      total++;
      if (lines++ < kMaxStaticLines)
        fprintf(stderr, "rb_probe:   %s @%p %02X->%02X\n", a.tag, (const void *)(a.from + i), a.copy[i], now);
    }
  }
  fprintf(stderr, "rb_probe:   statics differing at replay entry: %zu\n", total);
}

// Save/restore/save must give the same bytes but for those that change
// between two saves in a row.
void symmetry_check(int frame, const uint8_t *a, uint64_t a_n, uint64_t bound) {
  uint8_t *b = static_cast<uint8_t *>(malloc(bound));
  uint8_t *c = static_cast<uint8_t *>(malloc(bound));
  if (!b || !c) {
    free(b);
    free(c);
    return;
  }
  // This second save has to come before the load: it shows which bytes change by themselves while
  // the machine stands still. A refused load counts as a re-save of 0 bytes and is reported as a
  // size mismatch.
  uint64_t b_n = RtlRollbackSaveToMemory(b, bound);
  uint64_t c_n = RtlRollbackLoadFromMemory(a, a_n) ? RtlRollbackSaveToMemory(c, bound) : 0;
  bool same_size = b_n == a_n;
  size_t volatile_n = 0;
  if (same_size)
    for (uint64_t i = 0; i < a_n; i++) volatile_n += a[i] != b[i];
  if (c_n != a_n) {
    fprintf(stderr, "rb_probe: ASYMMETRIC frame=%d \xe2\x80\x94 re-save is %zu bytes, original %zu\n", frame,
            (size_t)c_n, (size_t)a_n);
  } else {
    bool fault = false;
    for (uint64_t i = 0; i < a_n; i++) {
      // A byte is excused only if the two saves in a row differed there too. When those saves
      // differ in size, positions can't be paired and nothing is excused.
      if (a[i] == c[i] || (same_size && a[i] != b[i])) continue;
      // The label splits the snapshot by distance from its end: with 5000 bytes, offsets from 3800
      // up are called the host residue tail. Only the first offending byte is printed.
      fprintf(stderr,
              "rb_probe: ASYMMETRIC frame=%d \xe2\x80\x94 byte +%zu of %zu differs after restore (%02X->%02X, %s) "
              "and is NOT volatile (%zu volatile bytes were excluded). A field is captured but not applied; see "
              "the resync contract in common_rtl\n",
              frame, (size_t)i, (size_t)a_n, a[i], c[i], i + kResidueTail >= a_n ? "host residue tail" : "guest blob",
              volatile_n);
      fault = true;
      break;
    }
    if (!fault && env_switch_nonempty(&s_verbose))
      fprintf(stderr, "rb_probe: symmetric frame=%d (%zu volatile bytes excluded)\n", frame, volatile_n);
  }
  free(b);
  free(c);
}

// Owns the buffers of one probe and frees them on every return path; unallocated ones stay null,
// which free accepts. Pass it by reference, since a copy would free them twice.
struct Buffers {
  uint8_t *a = nullptr, *wram = nullptr, *tail = nullptr, *statics = nullptr;
  ~Buffers() {
    free(a);
    free(wram);
    free(tail);
    free(statics);
  }
};

// Prints what differs at the first diverging step. The callers raise completed beforehand, so the
// "fail of probes" figures include the current probe.
void divergence_report(int frame, int step, int depth, const SnesStateDigestParts *r, const SnesStateDigestParts *p,
                       const Buffers &buf) {
  s_probe.failures++;
  fprintf(stderr, "rb_probe: DIVERGED frame=%d step=%d/%d partition=%s first=%08x replay=%08x (fail %d of %d probes)\n",
          frame, step + 1, depth, partition_of(r[step], p[step]), r[step].master, p[step].master, s_probe.failures,
          s_probe.completed);
  // Live memory stands at the end of the last replayed frame, so it can be compared with the
  // recorded run only if the divergence is at that step. With depth 3 and step 1, the report
  // instead suggests depth 2, which makes that step the last.
  bool last = step == depth - 1;
  if (buf.wram && r[step].wram != p[step].wram) {
    if (last) {
      const uint8_t *run = buf.wram + (size_t)step * kWramSize;
      unsigned count = 0;
      int first = -1;
      for (int i = 0; i < kWramSize; i++) {
        if (run[i] == g_cpu.ram[i]) continue;
        if (first < 0) first = i;
        count++;
      }
      // Offset 0x10012 prints as $7E:0012 (bank 1): the address shows the low 16 bits and the bank
      // number carries the rest.
      if (first >= 0)
        fprintf(stderr, "rb_probe:   wram bytes differ=%u first=$7E:%04X (bank %u) run=%02X replay=%02X\n", count,
                first & 0xffff, (unsigned)(first >> 16), run[first], g_cpu.ram[first]);
    } else {
      fprintf(stderr, "rb_probe:   (re-run with depth=%d to dump the differing WRAM bytes)\n", step + 1);
    }
  }
  if (buf.tail && last && snes_tail()) {
    const uint8_t *run = buf.tail + (size_t)step * kTailSize, *now = snes_tail();
    unsigned count = 0;
    size_t first = 0;
    for (size_t i = 0; i < kTailSize; i++) {
      if (run[i] == now[i]) continue;
      if (!count) first = i;
      count++;
    }
    // With no differing byte the two values print as 0, so that byte 0 isn't quoted as a
    // difference.
    fprintf(stderr, "rb_probe:   Snes tail bytes differ=%u/%u first=+0x%zx (offsetof=0x%zx) run=%02X replay=%02X\n",
            count, (unsigned)kTailSize, first, first + kTailOffset, count ? run[first] : 0, count ? now[first] : 0);
    if (count) {
      fprintf(stderr, "rb_probe:   tail offsets:");
      for (size_t i = 0; i < kTailSize; i++)
        if (run[i] != now[i]) fprintf(stderr, " +%zu(%02X/%02X)", i, run[i], now[i]);
      fprintf(stderr, "\n");
    }
  }
}

// Needs a depth of 1 to 16, as the parser delivers. Returns before the replay has finished count
// neither as completed nor as failed.
void run_probe(int frame, uint32_t input) {
  Buffers buf;
  uint64_t bound = RtlRollbackSnapshotBound();
  buf.a = static_cast<uint8_t *>(malloc(bound));
  if (!buf.a) return;
  uint64_t a_n = RtlRollbackSaveToMemory(buf.a, bound);
  if (!a_n) {
    fprintf(stderr, "rb_probe: FAIL frame=%d \xe2\x80\x94 snapshot save returned 0\n", frame);
    return;
  }
  if (!env_switch_set(&s_no_symmetry)) symmetry_check(frame, buf.a, a_n, bound);

  SnesStateDigestParts d0, d1;
  snes_state_digest_parts(&d0);
  if (!RtlRollbackLoadFromMemory(buf.a, a_n)) {
    fprintf(stderr, "rb_probe: FAIL frame=%d \xe2\x80\x94 round-trip restore refused\n", frame);
    return;
  }
  snes_state_digest_parts(&d1);
  if (d0.master != d1.master)
    fprintf(stderr,
            "rb_probe: LOSSY SNAPSHOT frame=%d partition=%s saved=%08x restored=%08x (wram %08x/%08x apu %08x/%08x "
            "ppu %08x/%08x)\n",
            frame, partition_of(d0, d1), d0.master, d1.master, d0.wram, d1.wram, d0.apu, d1.apu, d0.ppu, d1.ppu);

  const int depth = s_probe.depth;
  SnesStateDigestParts r[kMaxDepth], p[kMaxDepth];
  // One full copy is kept per recorded frame, 3 * 131072 = 393216 bytes at the default depth. If
  // an allocation fails, only that part of the report is dropped.
  if (g_cpu.ram) buf.wram = static_cast<uint8_t *>(malloc((size_t)depth * kWramSize));
  if (g_snes) buf.tail = static_cast<uint8_t *>(malloc((size_t)depth * kTailSize));
  // RtlRunFrame can reach the after-frame hook again; the guard makes that call return at once
  // instead of starting a probe inside the probe.
  s_probe.guard = true;
  // Both passes feed the same input to every frame, so a differing digest can't come from the
  // input.
  for (int i = 0; i < depth; i++) {
    RtlRunFrame(input);
    snes_state_digest_parts(&r[i]);
    if (buf.wram && g_cpu.ram) memcpy(buf.wram + (size_t)i * kWramSize, g_cpu.ram, kWramSize);
    if (buf.tail && snes_tail()) memcpy(buf.tail + (size_t)i * kTailSize, snes_tail(), kTailSize);
  }
  if (!RtlRollbackLoadFromMemory(buf.a, a_n)) {
    fprintf(stderr, "rb_probe: FAIL frame=%d \xe2\x80\x94 snapshot restore refused\n", frame);
    s_probe.guard = false;
    return;
  }
  size_t data_n = (size_t)(_edata - __data_start), bss_n = (size_t)(_end - __bss_start);
  // Taken after the restore and before the replay. The comparison happens after the next restore,
  // so it lists static bytes that the replay or the load left changed.
  if (env_switch_set(&s_statics)) {
    buf.statics = static_cast<uint8_t *>(malloc(data_n + bss_n));
    if (buf.statics) {
      copy_statics(buf.statics, __data_start, data_n);
      copy_statics(buf.statics + data_n, __bss_start, bss_n);
    }
  }
  int step = -1;
  for (int i = 0; i < depth; i++) {
    RtlRunFrame(input);
    snes_state_digest_parts(&p[i]);
    // Keeps the first diverging step, yet the loop goes on so that live memory ends at full depth
    // for the report.
    if (step < 0 && p[i].master != r[i].master) step = i;
  }
  if (!RtlRollbackLoadFromMemory(buf.a, a_n)) {
    // The replay's end state stays for the report; the machine cannot go back.
    s_probe.completed++;
    s_probe.guard = false;
    if (step >= 0) divergence_report(frame, step, depth, r, p, buf);
    return;
  }
  // Runs the frames a third time from the same snapshot. This also brings live memory back to the
  // end of the last frame, where the report reads it.
  if (step >= 0) {
    if (buf.statics) compare_statics(buf.statics);
    // Read right after the restore, so the later subtractions give what this pass alone added to
    // the counters.
    uint64_t master0 = g_cpu.master_clock, pace0 = g_apu_pace_cycles_estimate, blocks0 = g_main_cpu_cycles_estimate;
    double catch0 = g_snes ? g_snes->apu_catchup : 0;
    unsigned hpos0 = g_snes ? g_snes->hpos : 0;
    bool same = true;
    for (int i = 0; i < depth; i++) {
      RtlRunFrame(input);
      SnesStateDigestParts q;
      snes_state_digest_parts(&q);
      same = same && q.master == p[i].master;
    }
    s_probe.guard = false;
    s_probe.completed++;
    fprintf(stderr, "rb_probe:   pass3 charged: master+%llu pace+%llu blocks+%llu catchup %.3f->%.3f hPos %u->%u\n",
            (unsigned long long)(g_cpu.master_clock - master0),
            (unsigned long long)(g_apu_pace_cycles_estimate - pace0),
            (unsigned long long)(g_main_cpu_cycles_estimate - blocks0), catch0, g_snes ? g_snes->apu_catchup : 0,
            hpos0, g_snes ? (unsigned)g_snes->hpos : 0u);
    fprintf(stderr, "rb_probe:   pass2==pass3: %s\n",
            same ? "YES (carrier predates the probe)" : "NO (a replayed frame mutates unrestored host state)");
    divergence_report(frame, step, depth, r, p, buf);
  } else {
    s_probe.guard = false;
    s_probe.completed++;
  }
  // Undoes the probe's frames, so the game goes on from the frame that was probed.
  RtlRollbackLoadFromMemory(buf.a, a_n);
  s_probe.guard = false;
}

}  // namespace

// "60:4" gives period 60 and depth 4, "60:99" is clamped to depth 16, and "60:" keeps depth 3.
// "60:x" gives depth 1, because strtol returns 0 for the x.
void snes_rb_probe_parse(const char *text, int *period, int *depth) {
  *period = 0;
  *depth = kDefaultDepth;
  if (!text || !*text) return;
  char *end = nullptr;
  long n = strtol(text, &end, 10);
  if (end == text || n <= 0) return;
  *period = n > 0x7fffffff ? 0x7fffffff : (int)n;
  if (*end == ':' && end[1]) {
    long m = strtol(end + 1, nullptr, 10);
    *depth = m < 1 ? 1 : m > kMaxDepth ? kMaxDepth : (int)m;
  }
}

void snes_rb_probe_reset_for_test(void) { s_probe = Probe{}; }

int snes_rb_probe_completed(void) { return s_probe.completed; }
int snes_rb_probe_failures(void) { return s_probe.failures; }

int snes_rb_probe_armed(void) {
  read_setting();
  return s_probe.period != 0;
}

void snes_rb_probe_after_frame(uint32_t input) {
  // Comes before anything else, since frames run by a probe land here too.
  if (s_probe.guard) return;
  read_setting();
  if (s_probe.period <= 0) return;
  int frame = (int)snes_frame_counter;
  // With period 60 this lets frames 60, 120 and so on through; frame 0 is left out although it
  // divides evenly.
  if (frame <= 0 || frame % s_probe.period) return;
  run_probe(frame, input);
}
