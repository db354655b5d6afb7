#include <SDL2/SDL_messagebox.h>
#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/host_main.h"
#include "host/host_report.h"
#include "host/host_startup.h"
#include "host/post_mortem.h"
#include "runtime/common_cpu_infra.h"

void Die(const char *message) {
  const char *text = message ? message : "(null)";
  host_report_fatal(text);
  // The dummy video driver means nobody is there to close the box.
  const char *driver = getenv("SDL_VIDEODRIVER");
  if (!driver || strcmp(driver, "dummy") != 0)
    SDL_ShowSimpleMessageBox(SDL_MESSAGEBOX_ERROR, g_host_startup.window_title, text, nullptr);
  fprintf(stderr, "Error: %s\n", text);
  exit(1);
}

// ---- Text for the crash path: built in a fixed buffer, written with write(2).

struct CrashText {
  char buf[1024];
  size_t len;
};

static void s_text_add(CrashText *t, const char *s) {
  for (; s && *s && t->len < sizeof(t->buf); s++) t->buf[t->len++] = *s;
}

static void s_text_dec(CrashText *t, long v) {
  char digits[24];
  int n = 0;
  unsigned long u = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;
  do digits[n++] = (char)('0' + u % 10);
  while ((u /= 10) != 0);
  if (v < 0) digits[n++] = '-';
  while (n > 0 && t->len < sizeof(t->buf)) t->buf[t->len++] = digits[--n];
}

static void s_text_hex(CrashText *t, unsigned v, int width) {
  static const char kHex[] = "0123456789ABCDEF";
  for (int i = width - 1; i >= 0 && t->len < sizeof(t->buf); i--) t->buf[t->len++] = kHex[(v >> (4 * i)) & 15];
}

static void s_text_flush(CrashText *t) {
  const char *p = t->buf;
  for (size_t n = t->len; n > 0;) {
    ssize_t w = write(STDERR_FILENO, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    p += w;
    n -= (size_t)w;
  }
  t->len = 0;
}

// What the program printed before the crash goes out first, unless the
// crash struck while a stream was locked.
static void s_flush_streams(void) {
  FILE *streams[2] = {stdout, stderr};
  for (FILE *f : streams) {
    if (ftrylockfile(f) != 0) continue;
    fflush_unlocked(f);
    funlockfile(f);
  }
}

static CrashText s_crash_text;

void dump_cpu_state(void) {
  s_flush_streams();
  CrashText *t = &s_crash_text;
  const CpuState *c = &g_cpu;
  const struct {
    const char *label;
    unsigned value;
    int width;
  } kRegs[] = {{"  CpuState: A=", c->A, 4}, {" X=", c->X, 4},   {" Y=", c->Y, 4},   {" S=", c->S, 4},
               {" D=", c->D, 4},            {" DB=", c->DB, 2}, {" PB=", c->PB, 2}, {" P=", c->P, 2}};
  for (const auto &r : kRegs) {
    s_text_add(t, r.label);
    s_text_hex(t, r.value, r.width);
  }
  s_text_add(t, " m=");
  s_text_dec(t, c->m);
  s_text_add(t, " x=");
  s_text_dec(t, c->x);
  s_text_add(t, " e=");
  s_text_dec(t, c->e);
  s_text_add(t, "\n");
  s_text_flush(t);
}

// RecompStackDump's text, written without stdio.
static void s_dump_recomp_stack(void) {
  CrashText *t = &s_crash_text;
  int top = g_recomp_stack_top;
  s_text_add(t, "Recomp call stack (");
  s_text_dec(t, top);
  s_text_add(t, " deep):\n");
  s_text_flush(t);
  int shown = top < 0 ? 0 : top > kRecompStackMax ? kRecompStackMax : top;
  for (int i = 0; i < shown; i++) {
    const char *name = g_recomp_stack[shown - 1 - i];
    s_text_add(t, "  [");
    s_text_dec(t, i);
    s_text_add(t, "] ");
    s_text_add(t, name ? name : "?");
    s_text_add(t, "\n");
    s_text_flush(t);
  }
}

static std::atomic<int> s_crashing;
static thread_local volatile sig_atomic_t t_in_crash;

void crash_handler(int sig) {
  // A fault inside the handler ends the process at once; a crash on another
  // thread waits for the first one to end it.
  if (t_in_crash) _exit(128 + sig);
  t_in_crash = 1;
  if (s_crashing.exchange(1) != 0) {
    for (int i = 0; i < 50; i++) {
      struct timespec ts = {0, 100 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    _exit(128 + sig);
  }
  s_flush_streams();
  CrashText *t = &s_crash_text;
  s_text_add(t, "\n*** CRASH (signal ");
  s_text_dec(t, sig);
  s_text_add(t, ") in recomp func: ");
  s_text_add(t, g_last_recomp_func ? g_last_recomp_func : "(unknown)");
  s_text_add(t, " ***\n");
  s_text_flush(t);
  dump_cpu_state();
  s_dump_recomp_stack();
  recomp_post_mortem_dump("signal", 0);
  _exit(128 + sig);
}

// A stack overflow leaves no stack to run the handler on.
static char s_alt_stack[128 << 10];

void HostInstallCrashHandler(void) {
  post_mortem_prepare_crash_report();
  stack_t ss = {};
  ss.ss_sp = s_alt_stack;
  ss.ss_size = sizeof(s_alt_stack);
  sigaltstack(&ss, nullptr);
  struct sigaction sa = {};
  sa.sa_handler = crash_handler;
  sigemptyset(&sa.sa_mask);
  // NODEFER lets a fault inside the handler reach its re-entry guard.
  sa.sa_flags = SA_ONSTACK | SA_NODEFER;
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGABRT, &sa, nullptr);
}
