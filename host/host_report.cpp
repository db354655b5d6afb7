/*
 * Keeps recent breadcrumbs and one fatal message under s_mutex, and writes them as JSON members
 * together with facts about the build, system, SDL and loaded modules. A normal dump gathers those
 * facts afresh. A crash dump instead copies a block that host_report_prepare_crash built
 * beforehand, and adds the breadcrumbs only if the lock is free. The preparation must therefore
 * run before a crash and again whenever those facts change. When both locks are needed,
 * s_prepare_mutex is taken before s_mutex.
 */
#include "host/host_report.h"

#include <SDL2/SDL_audio.h>
#include <SDL2/SDL_version.h>
#include <SDL2/SDL_video.h>
#include <dlfcn.h>
#include <errno.h>
#include <link.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

#include "host/atomic_file.h"
#include "host/host_base.h"
#endif

#include "host/env_switch.h"
#include "host/report_text.h"

// One ring entry with a fixed text buffer, so storing it allocates nothing. t_ms counts from the
// first breadcrumb and wraps after about 49.7 days.
struct Breadcrumb {
  uint32_t t_ms;
  char text[kHostReportCrumbLen + 1];
};

static std::mutex s_mutex;
static char s_game[64] = "unknown";
static char s_version[64] = "dev";
static char s_output_dir[512] = ".";
static Breadcrumb s_ring[kHostReportRing];
// Counts every breadcrumb ever stored, not the ring position; the slot is this value modulo
// kHostReportRing.
static uint32_t s_write_count;
static bool s_have_time_base;
static uint64_t s_time_base_ms;
static char s_fatal[512];
static bool s_have_fatal;
static char s_copy_path[768];

// The monotonic clock is unaffected by changes to the system time. 1 s and 250,000,000 ns give
// 1250.
static uint64_t MonotonicMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// JSON string body of in, in a field of limit bytes: it stops while 7 bytes
// are still free, so an escape is never cut.
static void JsonField(ReportText *t, const char *in, size_t limit) { report_text_json(t, in, limit - 2); }

static void AddCrumb(const char *text) {
  uint32_t elapsed;
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    // Read under the lock, so the ring order is also the time order. The first breadcrumb sets the
    // time base and gets 0.
    uint64_t now = MonotonicMs();
    if (!s_have_time_base) {
      s_have_time_base = true;
      s_time_base_ms = now;
    }
    elapsed = (uint32_t)(now - s_time_base_ms);
    // Once 160 entries are stored, the next one (count 160) lands in slot 0 and replaces the
    // oldest.
    Breadcrumb &slot = s_ring[s_write_count % kHostReportRing];
    slot.t_ms = elapsed;
    snprintf(slot.text, sizeof(slot.text), "%s", text);
    s_write_count++;
  }
  // Printed after the lock is released, so slow output does not hold up other threads; their lines
  // may thus appear in another order than in the ring. 12045 ms prints as "+12.045s".
  fprintf(stderr, "[host +%u.%03us] %s\n", elapsed / 1000, elapsed % 1000, text);
  fflush(stdout);
  fflush(stderr);
}

void host_report_breadcrumb(const char *fmt, ...) {
  // Formatted before any lock is taken; longer text is cut to 191 characters.
  char text[kHostReportCrumbLen + 1];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(text, sizeof(text), fmt ? fmt : "", ap);
  va_end(ap);
  AddCrumb(text);
}

void host_report_init(const char *game_name, const char *version) {
  char game[64], ver[64];
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    if (game_name) snprintf(s_game, sizeof(s_game), "%s", game_name);
    if (version) snprintf(s_version, sizeof(s_version), "%s", version);
    // Copies are taken because the lock must be released before the two calls below: both lock
    // s_mutex again, and it is not recursive.
    memcpy(game, s_game, sizeof(game));
    memcpy(ver, s_version, sizeof(ver));
  }
  host_report_prepare_crash();
  host_report_breadcrumb("host_report: %s %s", game, ver);
}

void host_report_set_output_directory(const char *dir) {
  if (!dir || !*dir) return;
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    snprintf(s_output_dir, sizeof(s_output_dir), "%s", dir);
  }
  // The crash copy takes its folder from the prepared block, so a new folder counts there only
  // after this.
  host_report_prepare_crash();
}

void host_report_fatal(const char *message) {
  const char *text = message ? message : "(null)";
  {
    // A later message replaces an earlier one. The scope ends before the breadcrumb, which needs
    // the same lock.
    std::lock_guard<std::mutex> lock(s_mutex);
    snprintf(s_fatal, sizeof(s_fatal), "%s", text);
    s_have_fatal = true;
  }
  host_report_breadcrumb("FATAL: %s", text);
}

int host_report_has_fatal(void) {
  std::lock_guard<std::mutex> lock(s_mutex);
  return s_have_fatal ? 1 : 0;
}

static void CpuBrand(char out[64]) {
  out[0] = 0;
#if defined(__x86_64__) || defined(__i386__)
  unsigned a, b, c, d;
  // Leaf 0x80000000 reports the highest extended leaf. The name needs those up to 0x80000004;
  // without them out stays empty.
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000004u) return;
  unsigned regs[12];
  for (unsigned i = 0; i < 3; i++)
    __get_cpuid(0x80000002u + i, &regs[i * 4], &regs[i * 4 + 1], &regs[i * 4 + 2], &regs[i * 4 + 3]);
  // Three leaves of four 4-byte registers give 48 bytes, plus one for the terminator.
  char brand[49];
  memcpy(brand, regs, 48);
  brand[48] = 0;
  snprintf(out, 64, "%s", brand);
#endif
}

// Carried through the untyped pointer of dl_iterate_phdr; count tells whether an entry needs a
// comma before it.
struct ModuleWalk {
  ReportText *t;
  int count;
};

static int WriteModule(struct dl_phdr_info *info, size_t, void *data) {
  ModuleWalk *walk = static_cast<ModuleWalk *>(data);
  // Each entry whole or not at all: a prepared block has a fixed size.
  char entry_buf[1200];
  ReportText entry;
  report_text_init(&entry, entry_buf, sizeof(entry_buf), -1, nullptr);
  report_text_add(&entry, walk->count ? ",\n    {\"base\": " : "\n    {\"base\": ");
  report_text_udec(&entry, (unsigned long long)info->dlpi_addr);
  report_text_add(&entry, ", \"path\": \"");
  // The main program is listed with an empty name, hence the substitute.
  JsonField(&entry, info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "(main)", 1024);
  report_text_add(&entry, "\"}");
  ReportText *t = walk->t;
  // With neither descriptor nor stream, t cannot be emptied, so the walk stops while 64 bytes are
  // spare for the closing bracket. In a block of 196,608 bytes with 196,000 used, a 600-byte entry
  // is refused (196,664). A non-zero return ends the walk.
  if (t->fd < 0 && !t->file && t->len + entry.len + 64 >= t->size) return 1;
  report_text_add_n(t, entry.buf, entry.len);
  walk->count++;
  return 0;
}

static void AddVersion(ReportText *t, unsigned major, unsigned minor, unsigned patch) {
  report_text_udec(t, major);
  report_text_add(t, ".");
  report_text_udec(t, minor);
  report_text_add(t, ".");
  report_text_udec(t, patch);
}

// The members that do not change while the program runs (once SDL has
// chosen its drivers): build, os, sdl and modules.
static void WriteStaticMembers(ReportText *t) {
  // Local copies let the lock go before the slower system, SDL and module queries.
  char game[64], version[64];
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    memcpy(game, s_game, sizeof(game));
    memcpy(version, s_version, sizeof(version));
  }
  report_text_add(t, "  \"build\": {\"game\": \"");
  JsonField(t, game, 128);
  report_text_add(t, "\", \"version\": \"");
  JsonField(t, version, 128);
  report_text_add(t, "\", \"pe_timestamp\": 0},\n");

  char brand[64];
  CpuBrand(brand);
  struct utsname un;
  // Both branches stop inside an open cpu_brand string, which the shared lines after them fill and
  // close.
  if (uname(&un) != 0) {
    report_text_add(t, "  \"os\": {\"platform\": \"posix\", \"cpu_brand\": \"");
  } else {
    report_text_add(t, "  \"os\": {\"platform\": \"");
    JsonField(t, un.sysname, 128);
    report_text_add(t, "\", \"version\": \"");
    JsonField(t, un.release, 128);
    report_text_add(t, "\", \"arch\": \"");
    JsonField(t, un.machine, 128);
    report_text_add(t, "\", \"cpu_brand\": \"");
  }
  JsonField(t, brand, 128);
  report_text_add(t, "\"},\n");

  // The report names the SDL library actually linked (SDL2 here).
  SDL_version linked = {0, 0, 0};
  SDL_GetVersion(&linked);
  // SDL returns null while no driver is initialised, which is reported as "(none)".
  const char *video_name = SDL_GetCurrentVideoDriver();
  const char *audio_name = SDL_GetCurrentAudioDriver();
  report_text_add(t, "  \"sdl\": {\"compiled\": \"");
  AddVersion(t, SDL_MAJOR_VERSION, SDL_MINOR_VERSION, SDL_PATCHLEVEL);
  report_text_add(t, "\", \"linked\": \"");
  AddVersion(t, linked.major, linked.minor, linked.patch);
  report_text_add(t, "\", \"video_driver\": \"");
  JsonField(t, video_name ? video_name : "(none)", 64);
  report_text_add(t, "\", \"audio_driver\": \"");
  JsonField(t, audio_name ? audio_name : "(none)", 64);
  report_text_add(t, "\"},\n");

  report_text_add(t, "  \"modules\": [");
  ModuleWalk walk = {t, 0};
  dl_iterate_phdr(WriteModule, &walk);
  report_text_add(t, "\n  ],\n");
}

// With the mutex held: the breadcrumbs and the fatal message.
static void WriteRingLocked(ReportText *t) {
  report_text_add(t, "  \"breadcrumbs\": {\"write_idx\": ");
  report_text_udec(t, s_write_count);
  report_text_add(t, ", \"events\": [");
  uint32_t shown = s_write_count < (uint32_t)kHostReportRing ? s_write_count : (uint32_t)kHostReportRing;
  for (uint32_t i = 0; i < shown; i++) {
    // Walks from oldest to newest. After 200 breadcrumbs, shown is 160, so it starts at slot 40
    // and ends at slot 39 (199 % 160).
    const Breadcrumb &b = s_ring[(s_write_count - shown + i) % kHostReportRing];
    report_text_add(t, i ? ",\n    {\"t_ms\": " : "\n    {\"t_ms\": ");
    report_text_udec(t, b.t_ms);
    report_text_add(t, ", \"msg\": \"");
    JsonField(t, b.text, 384);
    report_text_add(t, "\"}");
  }
  report_text_add(t, "\n  ]},\n");
  if (s_have_fatal) {
    report_text_add(t, "  \"fatal\": \"");
    JsonField(t, s_fatal, 1024);
    report_text_add(t, "\",\n");
  }
}

// ---- What the crash path writes from: prepared before any fault.

enum { kCrashBlockSize = 192 << 10 };

// Text and output folder share a block, so publishing one index switches both together.
struct CrashBlock {
  char text[kCrashBlockSize];
  size_t len;
  char output_dir[sizeof(s_output_dir)];
};

// Two blocks, so that a crash on another thread never reads the one being
// prepared; s_crash_block names the one to read (-1: none yet).
static CrashBlock s_crash_blocks[2];
static std::atomic<int> s_crash_block{-1};
static std::mutex s_prepare_mutex;

void host_report_prepare_crash(void) {
  // Serialises preparations; two at once would choose the same block and write over each other.
  std::lock_guard<std::mutex> prepare(s_prepare_mutex);
  // Picks the block that is not published: -1 and 1 lead to 0, and 0 leads to 1. Relaxed order is
  // enough, as the index changes only under s_prepare_mutex.
  const int next = s_crash_block.load(std::memory_order_relaxed) == 0 ? 1 : 0;
  CrashBlock *b = &s_crash_blocks[next];
  ReportText t;
  report_text_init(&t, b->text, sizeof(b->text), -1, nullptr);
  WriteStaticMembers(&t);
  b->len = t.len;
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    memcpy(b->output_dir, s_output_dir, sizeof(s_output_dir));
  }
  // Published last, with release order, so a reader that loads the index with acquire order sees
  // the finished text, length and folder.
  s_crash_block.store(next, std::memory_order_release);
}

void host_report_dump_text(ReportText *t, int crash) {
  if (!crash) {
    WriteStaticMembers(t);
    // Taken only after WriteStaticMembers, which locks the same mutex itself.
    std::lock_guard<std::mutex> lock(s_mutex);
    WriteRingLocked(t);
    return;
  }
  const int at = s_crash_block.load(std::memory_order_acquire);
  // Before the first preparation the index is -1, and the build, os, sdl and modules members are
  // simply absent.
  if (at >= 0) report_text_add_n(t, s_crash_blocks[at].text, s_crash_blocks[at].len);
  // A crash can strike while a breadcrumb is being stored, on this thread
  // too: waiting for the lock would hang the process.
  if (!s_mutex.try_lock()) {
    report_text_add(t, "  \"breadcrumbs\": {\"unavailable\": \"the report lock was held when the crash struck\"},\n");
    return;
  }
  WriteRingLocked(t);
  s_mutex.unlock();
}

void host_report_dump_json(FILE *f) {
  if (!f) return;
  char buf[4096];
  ReportText t;
  report_text_init(&t, buf, sizeof(buf), -1, f);
  host_report_dump_text(&t, 0);
  // Passes on what is still waiting in buf, which disappears when the function returns.
  report_text_flush(&t);
}

int host_report_write_minidump(void *context) { return 0; }

const char *host_report_preserve_crash_copy(const char *report_path) {
  if (!report_path) return nullptr;
  // The folder as last prepared (every change of it prepares again).
  const int at = s_crash_block.load(std::memory_order_acquire);
  // Without a preparation, the copy goes to the working folder.
  const char *dir = at >= 0 ? s_crash_blocks[at].output_dir : ".";
  ReportText name;
  report_text_init(&name, s_copy_path, sizeof(s_copy_path), -1, nullptr);
  report_text_add(&name, dir);
  report_text_add(&name, "/crash_report_");
  const time_t now = time(nullptr);
  if (now < 0) {
    report_text_add(&name, "unknown");
  } else {
    report_text_utc(&name, (long long)now, true);
  }
  report_text_add(&name, ".json");
  // A cut name would point to a different file, so no copy is made.
  if (name.cut) return nullptr;
  report_text_str(&name);

  const int in = atomic_file_open_read(report_path, nullptr, nullptr);
  if (in < 0) return nullptr;
  AtomicFile out;
  if (!atomic_file_begin_raw(&out, s_copy_path, 0644)) {
    close(in);
    return nullptr;
  }
  char buf[4096];
  ReportText copy;
  // The writer uses buf as its own buffer: read fills it directly, and setting len makes the flush
  // write exactly those bytes to the new file.
  report_text_init(&copy, buf, sizeof(buf), out.fd, nullptr);
  bool whole = true;
  for (;;) {
    const ssize_t got = read(in, buf, sizeof(buf));
    // An interrupted read is repeated. Another error marks the copy incomplete, while 0 is the
    // normal end of the file.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) whole = false;
    if (got <= 0) break;
    copy.len = (size_t)got;
    if (!report_text_flush(&copy)) {
      whole = false;
      break;
    }
  }
  close(in);
  // An incomplete copy is abandoned and never committed under the final name.
  if (!whole) {
    atomic_file_abort(&out);
    return nullptr;
  }
  return atomic_file_commit(&out) ? s_copy_path : nullptr;
}

static EnvSwitch s_crash_test{"QUILLFEN_CRASH_TEST"};

void host_report_crash_test_tick(void) {
  static unsigned s_ticks;
  if (!env_switch_nonempty(&s_crash_test)) return;
  // Equality makes the drill fire once: calls 1 to 119 return here, and so do those after the
  // 120th. Calls made while the switch is empty are not counted.
  if (++s_ticks != 120) return;
  char mode[64];
  snprintf(mode, sizeof(mode), "%s", env_switch_text(&s_crash_test));
  host_report_breadcrumb("QUILLFEN_CRASH_TEST firing (mode=%s)", mode);
  if (strcmp(mode, "die") == 0) Die("QUILLFEN_CRASH_TEST=die drill");
  raise(SIGSEGV);
}
