/*
 * Writes a JSON report of the console's state (CPU registers, chosen RAM ranges, the function
 * stack and several logs) when the program ends, crashes or asks for one. recomp_post_mortem_dump
 * picks one of two paths by the reason and holds g_dump_mutex throughout. s_dump then chooses the
 * file name, lets s_write_report fill a ReportText and commits the result through the atomic
 * writer. The crash path runs inside a signal handler, so it uses a raw descriptor, a static
 * buffer and s_put; the ordinary path uses stdio and can add the game's own section.
 */
#include "host/post_mortem.h"

#include <errno.h>
#include <pthread.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "host/atomic_file.h"
#include "host/host_report.h"
#include "host/ppu_dma_trace.h"
#include "host/report_text.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"

static const char kReportFile[] = "last_run_report.json";
// Where the report goes when something other than a regular file (a FIFO, a
// device, a folder) stands at kReportFile: it is neither waited on nor
// replaced.
static const char kReportAside[] = "last_run_report.alt.json";

// Allows one report at a time; it also guards the static crash buffer in s_dump.
static pthread_mutex_t g_dump_mutex = PTHREAD_MUTEX_INITIALIZER;
static PostMortemSectionFn *g_game_section_fn;

// Offsets count from the start of g_ram, which holds bus address 0x7E0000, so 0x7F8000 becomes
// 0x18000. Counts are in bytes, and each byte is printed as one decimal number.
static const struct {
  const char *name;
  uint32_t offset;
  uint32_t count;
} kWramArrays[] = {
    {"GameMode_0100", 0x0100, 16},    {"DP_0080", 0x0080, 32},
    {"DP_low_0000", 0x0000, 32},      {"sprite_type_009E", 0x009E, 12},
    {"sprite_status_14C8", 0x14C8, 12}, {"player_state_1925", 0x1925, 32},
    {"init_sig_7F8000", 0x18000, 4},
};

// Escapes into the caller's buffer alone: there is no descriptor or file to flush to. The check
// for size 0 also keeps size - 1 from wrapping round.
size_t post_mortem_json_escape(const char *text, char *out, size_t size) {
  if (!out || size == 0) return 0;
  ReportText t;
  report_text_init(&t, out, size, -1, nullptr);
  report_text_json(&t, text, size - 1);
  report_text_str(&t);
  return t.len;
}

static void s_add_u(ReportText *t, const char *label, unsigned long long v) {
  report_text_add(t, label);
  report_text_udec(t, v);
}

// The whole report. With crash set it writes only what a signal handler
// may: no stdio, no lock it could wait on, and no game section (its writer
// takes a stdio file).
static void s_write_report(ReportText *t, const char *reason, bool crash) {
  report_text_add(t, "{\n  \"reason\": \"");
  report_text_json(t, reason, kPostMortemEscapedReason - 1);
  report_text_add(t, "\",\n  \"timestamp\": \"");
  report_text_utc(t, (long long)time(nullptr), false);
  report_text_add(t, "\",\n");
  host_report_dump_text(t, crash ? 1 : 0);
  report_text_add(t, "  \"seh\": null,\n");
  report_text_add(t, "  \"status\": {\n    \"frame\": ");
  report_text_dec(t, (int)snes_frame_counter);
  s_add_u(t, ",\n    \"main_cycles\": ", (unsigned long long)g_main_cpu_cycles_estimate);
  report_text_add(t, ",\n    \"trace_write_idx\": 0,\n    \"dbpb_write_idx\": 0\n  },\n");
  const CpuState *c = &g_cpu;
  s_add_u(t, "  \"cpu\": {\n    \"A\": ", c->A);
  s_add_u(t, ", \"X\": ", c->X);
  s_add_u(t, ", \"Y\": ", c->Y);
  s_add_u(t, ", \"S\": ", c->S);
  s_add_u(t, ", \"D\": ", c->D);
  s_add_u(t, ",\n    \"DB\": ", c->DB);
  s_add_u(t, ", \"PB\": ", c->PB);
  s_add_u(t, ", \"P\": ", c->P);
  s_add_u(t, ",\n    \"m_flag\": ", c->m);
  s_add_u(t, ", \"x_flag\": ", c->x);
  s_add_u(t, ", \"emulation\": ", c->e);
  report_text_add(t, "\n  },\n");

  report_text_add(t, "  \"wram\": {\n");
  const size_t arrays = sizeof(kWramArrays) / sizeof(kWramArrays[0]);
  for (size_t a = 0; a < arrays; a++) {
    report_text_add(t, "    \"");
    report_text_add(t, kWramArrays[a].name);
    report_text_add(t, "\": [");
    for (uint32_t i = 0; i < kWramArrays[a].count; i++) {
      if (i) report_text_add(t, ",");
      report_text_udec(t, g_ram[kWramArrays[a].offset + i]);
    }
    report_text_add(t, a + 1 < arrays ? "],\n" : "]\n");
  }
  report_text_add(t, "  },\n");

  // Read once, so the printed top and the frames below come from the same value.
  int top = g_recomp_stack_top;
  report_text_add(t, "  \"recomp_stack\": {\n    \"top\": ");
  report_text_dec(t, top);
  report_text_add(t, ",\n    \"last_func\": \"");
  report_text_json(t, g_last_recomp_func ? g_last_recomp_func : "(none)", kPostMortemEscapedName - 1);
  report_text_add(t, "\",\n    \"frames\": [");
  // The raw top is printed above, but the loop is clamped to the array: a negative top lists
  // nothing, and one past kRecompStackMax lists the entries that exist. With top 3 the order is 2,
  // 1, 0, newest first.
  int shown = top < 0 ? 0 : top > kRecompStackMax ? kRecompStackMax : top;
  for (int i = shown - 1; i >= 0; i--) {
    report_text_add(t, i == shown - 1 ? "\"" : ",\"");
    report_text_json(t, g_recomp_stack[i] ? g_recomp_stack[i] : "?", kPostMortemEscapedName - 1);
    report_text_add(t, "\"");
  }
  report_text_add(t, "]\n  },\n");

  // The game writes straight to the file, so text still held in the buffer must go out first, or
  // the section would land ahead of it.
  if (g_game_section_fn && !crash && t->file) {
    report_text_flush(t);
    g_game_section_fn(t->file);
  }
  RecompStackBalDumpText(t);
  CpuUnresolvedAbandonDumpText(t);
  CpuDispatchLogDumpText(t);
  ppudma_dump_text(t);
  report_text_add(t, "  \"trace_recent\": {\"disabled\": true},\n");
  report_text_add(t, "  \"dbpb_recent\": {\"disabled\": true},\n");
  report_text_add(t, "  \"scoped_tripwire\": {\"disabled\": true},\n");
  report_text_add(t, "  \"px_tripwire\": {\"disabled\": true},\n");
  report_text_add(t, "  \"threads\": []\n");
  report_text_add(t, "}\n");
}

// Standard error without stdio.
static void s_put(const char *a, const char *b = "", const char *c = "", const char *d = "") {
  char buf[512];
  ReportText t;
  report_text_init(&t, buf, sizeof(buf), STDERR_FILENO, nullptr);
  report_text_add(&t, a);
  report_text_add(&t, b);
  report_text_add(&t, c);
  report_text_add(&t, d);
  report_text_flush(&t);
}

// Prints through stdio, or without it from a signal handler.
static void s_say(bool from_signal, const char *a, const char *b = "", const char *c = "", const char *d = "") {
  if (from_signal) {
    s_put(a, b, c, d);
  } else {
    fprintf(stderr, "%s%s%s%s", a, b, c, d);
  }
}

// A path that cannot be examined, such as a missing file, counts as ordinary, so a first report
// can be created. stat follows links, so a link is judged by its target.
static bool s_special(const char *path) {
  struct stat st;
  return stat(path, &st) == 0 && !S_ISREG(st.st_mode);
}

// The name the report is written under, or null (said why) when both names
// hold something other than a regular file. Safe in a signal handler.
static const char *s_report_target(bool from_signal) {
  if (!s_special(kReportFile)) return kReportFile;
  if (s_special(kReportAside)) {
    s_say(from_signal, "[post_mortem] cannot write ", kReportFile, ": neither it nor ", kReportAside);
    s_say(from_signal, " is a regular file\n");
    return nullptr;
  }
  s_say(from_signal, "[post_mortem] ", kReportFile, " is not a regular file; the report is written to ", kReportAside);
  s_say(from_signal, "\n");
  return kReportAside;
}

static void s_cannot_write(bool from_signal, const char *path, int err) {
  // strerrordesc_np does no translation and gives null for an unknown number, unlike strerror,
  // which may use locale data that a signal handler must not touch.
  const char *why = strerrordesc_np(err);
  s_say(from_signal, "[post_mortem] cannot write ", path, ": ", why ? why : "?");
  s_say(from_signal, "\n");
}

static void s_note_copy(bool from_signal, const char *report) {
  const char *copy = host_report_preserve_crash_copy(report);
  if (copy) s_say(from_signal, "[post_mortem] crash report preserved: ", copy, "\n");
}

// The report through the tear-free writer. After a crash signal it is built
// in fixed buffers and written with write(2).
static void s_dump(const char *reason, bool crash) {
  const char *target = s_report_target(crash);
  if (!target) return;
  AtomicFile af;
  if (!(crash ? atomic_file_begin_raw(&af, target, 0644) : atomic_file_begin(&af, target, 0666))) {
    s_cannot_write(crash, target, errno);
    return;
  }
  // Static, to keep 16 KiB off a signal handler's possibly small stack; the mutex held by the
  // caller makes sharing it possible.
  static char s_crash_buf[16 << 10];
  char buf[4096];
  ReportText t;
  if (crash)
    report_text_init(&t, s_crash_buf, sizeof(s_crash_buf), af.fd, nullptr);
  else
    report_text_init(&t, buf, sizeof(buf), -1, af.file);
  s_write_report(&t, reason, crash);
  if (!report_text_flush(&t)) {
    // Saved first, because the abort makes calls of its own that may change errno.
    const int err = errno;
    atomic_file_abort(&af);
    s_cannot_write(crash, target, err);
    return;
  }
  // Only a fully flushed report gets here, so a failed write does not replace the previous one.
  if (!atomic_file_commit(&af)) {
    s_cannot_write(crash, target, errno);
    return;
  }
  if (af.unreadable_mode >= 0) {
    char mode[] = "0000";
    // Each octal digit is three bits, filled in from the right: mode 0200 has 2 in bits 6 to 8,
    // which lands in mode[1] and gives "0200".
    for (int i = 0; i < 4; i++) mode[3 - i] = (char)('0' + ((af.unreadable_mode >> (3 * i)) & 7));
    s_say(crash, "[post_mortem] ", target, " had mode ", mode);
    s_say(crash, ", which its owner cannot read; the new report has the usual mode\n");
  }
  // Runs after the commit because the copy is made from the finished report. An ordinary exit
  // keeps one too if a fatal error was recorded.
  if (crash || host_report_has_fatal()) s_note_copy(crash, target);
}

// The reasons "signal" and "seh" select the crash path; any other, null included, takes the
// ordinary one.
void recomp_post_mortem_dump(const char *reason, int code) {
  if (reason && (strcmp(reason, "signal") == 0 || strcmp(reason, "seh") == 0)) {
    // The interrupted thread may itself hold the mutex, and waiting here would then never end, so
    // a crash during a report gives up its own.
    if (pthread_mutex_trylock(&g_dump_mutex) != 0) {
      s_put("[post_mortem] a report is being written; the crash report is skipped\n");
      return;
    }
    host_report_write_minidump((void *)(intptr_t)code);
    s_dump(reason, true);
  } else {
    pthread_mutex_lock(&g_dump_mutex);
    s_dump(reason, false);
  }
  pthread_mutex_unlock(&g_dump_mutex);
}

void post_mortem_atexit(void) { recomp_post_mortem_dump("atexit", 0); }

// Takes no lock, so the writer should be set before a report can start; null leaves the section
// out.
void recomp_post_mortem_set_game_section(PostMortemSectionFn *writer) { g_game_section_fn = writer; }

void post_mortem_prepare_crash_report(void) { host_report_prepare_crash(); }
