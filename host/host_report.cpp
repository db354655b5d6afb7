#include "host/host_report.h"

#include <SDL2/SDL_audio.h>
#include <SDL2/SDL_version.h>
#include <SDL2/SDL_video.h>
#include <dlfcn.h>
#include <link.h>
#include <sys/utsname.h>

#include <csignal>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>

#include "host/host_base.h"
#endif

#include "host/env_switch.h"

struct Breadcrumb {
  uint32_t t_ms;
  char text[kHostReportCrumbLen + 1];
};

static std::mutex s_mutex;
static char s_game[64] = "unknown";
static char s_version[64] = "dev";
static char s_output_dir[512] = ".";
static Breadcrumb s_ring[kHostReportRing];
static uint32_t s_write_count;
static bool s_have_time_base;
static uint64_t s_time_base_ms;
static char s_fatal[512];
static bool s_have_fatal;
static char s_copy_path[768];

static uint64_t MonotonicMs(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

// JSON string body of in, in a field of limit bytes; stops while 7 bytes are
// still free, so an escape is never cut.
static void JsonEscape(const char *in, char *out, size_t limit) {
  size_t pos = 0;
  for (const unsigned char *c = (const unsigned char *)(in ? in : ""); *c && limit - pos > 7; c++) {
    switch (*c) {
      case '"': pos += (size_t)snprintf(out + pos, limit - pos, "\\\""); break;
      case '\\': pos += (size_t)snprintf(out + pos, limit - pos, "\\\\"); break;
      case '\t': pos += (size_t)snprintf(out + pos, limit - pos, "\\t"); break;
      case '\n': pos += (size_t)snprintf(out + pos, limit - pos, "\\n"); break;
      case '\r': pos += (size_t)snprintf(out + pos, limit - pos, "\\r"); break;
      default:
        if (*c < 0x20)
          pos += (size_t)snprintf(out + pos, limit - pos, "\\u%04x", *c);
        else
          out[pos++] = (char)*c;
    }
  }
  out[pos] = 0;
}

static void AddCrumb(const char *text) {
  uint32_t elapsed;
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    uint64_t now = MonotonicMs();
    if (!s_have_time_base) {
      s_have_time_base = true;
      s_time_base_ms = now;
    }
    elapsed = (uint32_t)(now - s_time_base_ms);
    Breadcrumb &slot = s_ring[s_write_count % kHostReportRing];
    slot.t_ms = elapsed;
    snprintf(slot.text, sizeof(slot.text), "%s", text);
    s_write_count++;
  }
  fprintf(stderr, "[host +%u.%03us] %s\n", elapsed / 1000, elapsed % 1000, text);
  fflush(stdout);
  fflush(stderr);
}

void host_report_breadcrumb(const char *fmt, ...) {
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
    memcpy(game, s_game, sizeof(game));
    memcpy(ver, s_version, sizeof(ver));
  }
  host_report_breadcrumb("host_report: %s %s", game, ver);
}

void host_report_set_output_directory(const char *dir) {
  if (!dir || !*dir) return;
  std::lock_guard<std::mutex> lock(s_mutex);
  snprintf(s_output_dir, sizeof(s_output_dir), "%s", dir);
}

void host_report_fatal(const char *message) {
  const char *text = message ? message : "(null)";
  {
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
  if (!__get_cpuid(0x80000000u, &a, &b, &c, &d) || a < 0x80000004u) return;
  unsigned regs[12];
  for (unsigned i = 0; i < 3; i++)
    __get_cpuid(0x80000002u + i, &regs[i * 4], &regs[i * 4 + 1], &regs[i * 4 + 2], &regs[i * 4 + 3]);
  char brand[49];
  memcpy(brand, regs, 48);
  brand[48] = 0;
  snprintf(out, 64, "%s", brand);
#endif
}

struct ModuleWalk {
  FILE *f;
  int count;
};

static int WriteModule(struct dl_phdr_info *info, size_t, void *data) {
  ModuleWalk *walk = static_cast<ModuleWalk *>(data);
  char path[1024];
  JsonEscape(info->dlpi_name && *info->dlpi_name ? info->dlpi_name : "(main)", path, sizeof(path));
  fprintf(walk->f, "%s\n    {\"base\": %llu, \"path\": \"%s\"}", walk->count ? "," : "",
          (unsigned long long)info->dlpi_addr, path);
  walk->count++;
  return 0;
}

// The report names the SDL library actually linked (SDL2 here).
static void WriteSdl(FILE *f) {
  SDL_version linked = {0, 0, 0};
  SDL_GetVersion(&linked);
  const char *video_name = SDL_GetCurrentVideoDriver();
  const char *audio_name = SDL_GetCurrentAudioDriver();
  char video_text[64], audio_text[64];
  JsonEscape(video_name ? video_name : "(none)", video_text, sizeof(video_text));
  JsonEscape(audio_name ? audio_name : "(none)", audio_text, sizeof(audio_text));
  fprintf(f,
          "  \"sdl\": {\"compiled\": \"%u.%u.%u\", \"linked\": \"%u.%u.%u\", \"video_driver\": \"%s\", "
          "\"audio_driver\": \"%s\"},\n",
          SDL_MAJOR_VERSION, SDL_MINOR_VERSION, SDL_PATCHLEVEL, linked.major, linked.minor,
          linked.patch, video_text, audio_text);
}

void host_report_dump_json(FILE *f) {
  if (!f) return;
  char game[128], version[128];
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    JsonEscape(s_game, game, sizeof(game));
    JsonEscape(s_version, version, sizeof(version));
  }
  fprintf(f, "  \"build\": {\"game\": \"%s\", \"version\": \"%s\", \"pe_timestamp\": %u},\n", game,
          version, 0u);

  char brand[64], brand_text[128];
  CpuBrand(brand);
  JsonEscape(brand, brand_text, sizeof(brand_text));
  struct utsname un;
  if (uname(&un) != 0) {
    fprintf(f, "  \"os\": {\"platform\": \"posix\", \"cpu_brand\": \"%s\"},\n", brand_text);
  } else {
    char sys[128], rel[128], mach[128];
    JsonEscape(un.sysname, sys, sizeof(sys));
    JsonEscape(un.release, rel, sizeof(rel));
    JsonEscape(un.machine, mach, sizeof(mach));
    fprintf(f,
            "  \"os\": {\"platform\": \"%s\", \"version\": \"%s\", \"arch\": \"%s\", \"cpu_brand\": "
            "\"%s\"},\n",
            sys, rel, mach, brand_text);
  }

  WriteSdl(f);

  fputs("  \"modules\": [", f);
  ModuleWalk walk = {f, 0};
  dl_iterate_phdr(WriteModule, &walk);
  fputs("\n  ],\n", f);

  std::lock_guard<std::mutex> lock(s_mutex);
  fprintf(f, "  \"breadcrumbs\": {\"write_idx\": %u, \"events\": [", s_write_count);
  uint32_t shown = s_write_count < (uint32_t)kHostReportRing ? s_write_count : (uint32_t)kHostReportRing;
  for (uint32_t i = 0; i < shown; i++) {
    const Breadcrumb &b = s_ring[(s_write_count - shown + i) % kHostReportRing];
    char text[384];
    JsonEscape(b.text, text, sizeof(text));
    fprintf(f, "%s\n    {\"t_ms\": %u, \"msg\": \"%s\"}", i ? "," : "", b.t_ms, text);
  }
  fputs("\n  ]},\n", f);
  if (s_have_fatal) {
    char fatal[1024];
    JsonEscape(s_fatal, fatal, sizeof(fatal));
    fprintf(f, "  \"fatal\": \"%s\",\n", fatal);
  }
}

int host_report_write_minidump(void *context) { return 0; }

const char *host_report_preserve_crash_copy(const char *report_path) {
  if (!report_path) return nullptr;
  char stamp[32];
  time_t now = time(nullptr);
  struct tm tm;
  if (!gmtime_r(&now, &tm) || !strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &tm))
    strcpy(stamp, "unknown");
  char dir[512];
  {
    std::lock_guard<std::mutex> lock(s_mutex);
    memcpy(dir, s_output_dir, sizeof(dir));
  }
  int n = snprintf(s_copy_path, sizeof(s_copy_path), "%s/crash_report_%s.json", dir, stamp);
  if (n < 0 || (size_t)n >= sizeof(s_copy_path)) return nullptr;

  FILE *in = fopen(report_path, "rb");
  if (!in) return nullptr;
  FILE *out = fopen(s_copy_path, "wb");
  if (!out) {
    fclose(in);
    return nullptr;
  }
  char buf[4096];
  size_t got;
  while ((got = fread(buf, 1, sizeof(buf), in)) > 0) fwrite(buf, 1, got, out);
  fclose(in);
  fclose(out);
  return s_copy_path;
}

static EnvSwitch s_crash_test{"QUILLFEN_CRASH_TEST"};

void host_report_crash_test_tick(void) {
  static unsigned s_ticks;
  if (!env_switch_nonempty(&s_crash_test)) return;
  if (++s_ticks != 120) return;
  char mode[64];
  snprintf(mode, sizeof(mode), "%s", env_switch_text(&s_crash_test));
  host_report_breadcrumb("QUILLFEN_CRASH_TEST firing (mode=%s)", mode);
  if (strcmp(mode, "die") == 0) Die("QUILLFEN_CRASH_TEST=die drill");
  raise(SIGSEGV);
}
