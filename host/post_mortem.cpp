#include "host/post_mortem.h"

#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <ctime>

#include "host/host_report.h"
#include "host/ppu_dma_trace.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"

static const char kReportFile[] = "last_run_report.json";

static pthread_mutex_t g_dump_mutex = PTHREAD_MUTEX_INITIALIZER;
static PostMortemSectionFn *g_game_section_fn;

// A crash report is built in memory first: the stream is opened at start-up,
// so the signal path neither allocates nor takes a lock someone else holds.
static char s_crash_buf[512 << 10];
static FILE *s_crash_stream;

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

size_t post_mortem_json_escape(const char *text, char *out, size_t size) {
  static const char kHex[] = "0123456789abcdef";
  if (!out || size == 0) return 0;
  size_t pos = 0;
  for (const unsigned char *c = (const unsigned char *)(text ? text : ""); *c && pos + 7 <= size; c++) {
    const char *esc = nullptr;
    switch (*c) {
      case '\t': esc = "\\t"; break;
      case '\n': esc = "\\n"; break;
      case '\r': esc = "\\r"; break;
      case '"': esc = "\\\""; break;
      case '\\': esc = "\\\\"; break;
    }
    if (esc) {
      out[pos++] = esc[0];
      out[pos++] = esc[1];
    } else if (*c < 0x20) {
      const char u[] = {'\\', 'u', '0', '0', kHex[*c >> 4], kHex[*c & 15]};
      memcpy(out + pos, u, sizeof(u));
      pos += sizeof(u);
    } else {
      out[pos++] = (char)*c;
    }
  }
  out[pos] = 0;
  return pos;
}

// "%Y-%m-%dT%H:%M:%SZ" without the C library's time zone lock.
static void s_utc_stamp(char out[32]) {
  time_t now = time(nullptr);
  if (now < 0) {
    strcpy(out, "?");
    return;
  }
  int64_t days = now / 86400, secs = now % 86400;
  // Civil date from days since 1970-01-01 (proleptic Gregorian).
  int64_t z = days + 719468, era = z / 146097, doe = z - era * 146097;
  int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100), mp = (5 * doy + 2) / 153;
  int64_t d = doy - (153 * mp + 2) / 5 + 1, m = mp < 10 ? mp + 3 : mp - 9;
  int64_t y = yoe + era * 400 + (m <= 2);
  const int64_t fields[6] = {y, m, d, secs / 3600, secs / 60 % 60, secs % 60};
  const char seps[6] = {'-', '-', 'T', ':', ':', 'Z'};
  const int widths[6] = {4, 2, 2, 2, 2, 2};
  char *p = out;
  for (int i = 0; i < 6; i++) {
    int64_t v = fields[i];
    if (i == 0 && (v < 0 || v > 9999)) {
      strcpy(out, "?");
      return;
    }
    for (int k = widths[i] - 1; k >= 0; k--, v /= 10) p[k] = (char)('0' + v % 10);
    p += widths[i];
    *p++ = seps[i];
  }
  *p = 0;
}

static void s_write_report(FILE *f, const char *reason) {
  char text[kPostMortemEscapedName];
  char stamp[32];
  s_utc_stamp(stamp);
  post_mortem_json_escape(reason, text, kPostMortemEscapedReason);
  fprintf(f, "{\n  \"reason\": \"%s\",\n  \"timestamp\": \"%s\",\n", text, stamp);
  host_report_dump_json(f);
  fputs("  \"seh\": null,\n", f);
  fprintf(f,
          "  \"status\": {\n    \"frame\": %d,\n    \"main_cycles\": %llu,\n    \"trace_write_idx\": %llu,\n"
          "    \"dbpb_write_idx\": %llu\n  },\n",
          (int)snes_frame_counter, (unsigned long long)g_main_cpu_cycles_estimate, 0ull, 0ull);
  const CpuState *c = &g_cpu;
  fprintf(f,
          "  \"cpu\": {\n    \"A\": %u, \"X\": %u, \"Y\": %u, \"S\": %u, \"D\": %u,\n"
          "    \"DB\": %u, \"PB\": %u, \"P\": %u,\n    \"m_flag\": %u, \"x_flag\": %u, \"emulation\": %u\n  },\n",
          c->A, c->X, c->Y, c->S, c->D, c->DB, c->PB, c->P, c->m, c->x, c->e);

  fputs("  \"wram\": {\n", f);
  const size_t arrays = sizeof(kWramArrays) / sizeof(kWramArrays[0]);
  for (size_t a = 0; a < arrays; a++) {
    fprintf(f, "    \"%s\": [", kWramArrays[a].name);
    for (uint32_t i = 0; i < kWramArrays[a].count; i++)
      fprintf(f, i ? ",%u" : "%u", g_ram[kWramArrays[a].offset + i]);
    fputs(a + 1 < arrays ? "],\n" : "]\n", f);
  }
  fputs("  },\n", f);

  int top = g_recomp_stack_top;
  post_mortem_json_escape(g_last_recomp_func ? g_last_recomp_func : "(none)", text, sizeof(text));
  fprintf(f, "  \"recomp_stack\": {\n    \"top\": %d,\n    \"last_func\": \"%s\",\n    \"frames\": [", top, text);
  int shown = top < 0 ? 0 : top > kRecompStackMax ? kRecompStackMax : top;
  for (int i = shown - 1; i >= 0; i--) {
    post_mortem_json_escape(g_recomp_stack[i] ? g_recomp_stack[i] : "?", text, sizeof(text));
    fprintf(f, "%s\"%s\"", i == shown - 1 ? "" : ",", text);
  }
  fputs("]\n  },\n", f);

  if (g_game_section_fn) g_game_section_fn(f);
  RecompStackBalDumpJson(f);
  CpuUnresolvedAbandonDumpJson(f);
  CpuDispatchLogDumpJson(f);
  ppudma_dump_json(f);
  fputs("  \"trace_recent\": {\"disabled\": true},\n", f);
  fputs("  \"dbpb_recent\": {\"disabled\": true},\n", f);
  fputs("  \"scoped_tripwire\": {\"disabled\": true},\n", f);
  fputs("  \"px_tripwire\": {\"disabled\": true},\n", f);
  fputs("  \"threads\": []\n", f);
  fputs("}\n", f);
}

static void s_put(const char *a, const char *b = "", const char *c = "") {
  const char *parts[3] = {a, b, c};
  for (const char *p : parts) {
    for (size_t n = strlen(p); n > 0;) {
      ssize_t w = write(STDERR_FILENO, p, n);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) return;
      p += w;
      n -= (size_t)w;
    }
  }
}

static void s_note_copy(bool from_signal) {
  const char *copy = host_report_preserve_crash_copy(kReportFile);
  if (!copy) return;
  if (from_signal) {
    s_put("[post_mortem] crash report preserved: ", copy, "\n");
  } else {
    fprintf(stderr, "[post_mortem] crash report preserved: %s\n", copy);
  }
}

static void s_dump_crash(const char *reason, int code) {
  if (pthread_mutex_trylock(&g_dump_mutex) != 0) {
    s_put("[post_mortem] a report is being written; the crash report is skipped\n");
    return;
  }
  host_report_write_minidump((void *)(intptr_t)code);
  if (!s_crash_stream) post_mortem_prepare_crash_report();
  if (s_crash_stream) {
    rewind(s_crash_stream);
    s_write_report(s_crash_stream, reason);
    fflush(s_crash_stream);
    long length = ftell(s_crash_stream);
    int fd = open(kReportFile, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) {
      const char *why = strerrordesc_np(errno);
      s_put("[post_mortem] cannot write last_run_report.json: ", why ? why : "?", "\n");
    } else {
      const char *p = s_crash_buf;
      for (size_t n = length > 0 ? (size_t)length : 0; n > 0;) {
        ssize_t w = write(fd, p, n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) break;
        p += w;
        n -= (size_t)w;
      }
      close(fd);
      s_note_copy(true);
    }
  }
  pthread_mutex_unlock(&g_dump_mutex);
}

void recomp_post_mortem_dump(const char *reason, int code) {
  if (reason && (strcmp(reason, "signal") == 0 || strcmp(reason, "seh") == 0)) {
    s_dump_crash(reason, code);
    return;
  }
  pthread_mutex_lock(&g_dump_mutex);
  FILE *f = fopen(kReportFile, "w");
  if (!f) {
    fprintf(stderr, "[post_mortem] cannot write %s: %s\n", kReportFile, strerror(errno));
  } else {
    s_write_report(f, reason);
    fclose(f);
    if (host_report_has_fatal()) s_note_copy(false);
  }
  pthread_mutex_unlock(&g_dump_mutex);
}

void post_mortem_atexit(void) { recomp_post_mortem_dump("atexit", 0); }

void recomp_post_mortem_set_game_section(PostMortemSectionFn *writer) { g_game_section_fn = writer; }

void post_mortem_prepare_crash_report(void) {
  if (!s_crash_stream) s_crash_stream = fmemopen(s_crash_buf, sizeof(s_crash_buf), "w");
}
