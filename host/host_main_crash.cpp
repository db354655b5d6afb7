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
#include "host/host_main_internal.h"
#include "host/host_report.h"
#include "host/host_startup.h"
#include "host/message_box.h"
#include "host/post_mortem.h"
#include "host/report_text.h"
#include "runtime/common_cpu_infra.h"

void HostStopWithMessage(const char *message) {
  const char *text = message ? message : "(null)";
  host_message_box_show(SDL_MESSAGEBOX_ERROR, g_host_startup.window_title, text);
  fprintf(stderr, "Error: %s\n", text);
  exit(1);
}

void Die(const char *message) {
  host_report_fatal(message ? message : "(null)");
  HostStopWithMessage(message);
}

// ---- The crash path: text built in fixed buffers, written with write(2).

static char s_crash_buf[1024];

static void s_crash_text(ReportText *t) { report_text_init(t, s_crash_buf, sizeof(s_crash_buf), STDERR_FILENO, nullptr); }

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

void dump_cpu_state(void) {
  s_flush_streams();
  ReportText t;
  s_crash_text(&t);
  const CpuState *c = &g_cpu;
  const struct {
    const char *label;
    unsigned value;
    int width;
  } kRegs[] = {{"  CpuState: A=", c->A, 4}, {" X=", c->X, 4},   {" Y=", c->Y, 4},   {" S=", c->S, 4},
               {" D=", c->D, 4},            {" DB=", c->DB, 2}, {" PB=", c->PB, 2}, {" P=", c->P, 2}};
  for (const auto &r : kRegs) {
    report_text_add(&t, r.label);
    report_text_hex(&t, r.value, r.width);
  }
  report_text_add(&t, " m=");
  report_text_udec(&t, c->m);
  report_text_add(&t, " x=");
  report_text_udec(&t, c->x);
  report_text_add(&t, " e=");
  report_text_udec(&t, c->e);
  report_text_add(&t, "\n");
  report_text_flush(&t);
}

// RecompStackDump's text, written without stdio.
static void s_dump_recomp_stack(void) {
  ReportText t;
  s_crash_text(&t);
  int top = g_recomp_stack_top;
  report_text_add(&t, "Recomp call stack (");
  report_text_dec(&t, top);
  report_text_add(&t, " deep):\n");
  int shown = top < 0 ? 0 : top > kRecompStackMax ? kRecompStackMax : top;
  for (int i = 0; i < shown; i++) {
    const char *name = g_recomp_stack[shown - 1 - i];
    report_text_add(&t, "  [");
    report_text_dec(&t, i);
    report_text_add(&t, "] ");
    report_text_add(&t, name ? name : "?");
    report_text_add(&t, "\n");
  }
  report_text_flush(&t);
}

static std::atomic<int> s_crashing;
static thread_local volatile sig_atomic_t t_in_crash;

void crash_handler(int sig) {
  // Only async-signal-safe calls from here on, on data prepared before the
  // fault. A fault inside the handler ends the process at once; a crash on
  // another thread waits (half a second at most) for the first one to end it.
  if (t_in_crash) _exit(128 + sig);
  t_in_crash = 1;
  if (s_crashing.exchange(1) != 0) {
    for (int i = 0; i < 10; i++) {
      struct timespec ts = {0, 50 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    _exit(128 + sig);
  }
  s_flush_streams();
  ReportText t;
  s_crash_text(&t);
  report_text_add(&t, "\n*** CRASH (signal ");
  report_text_dec(&t, sig);
  report_text_add(&t, ") in recomp func: ");
  report_text_add(&t, g_last_recomp_func ? g_last_recomp_func : "(unknown)");
  report_text_add(&t, " ***\n");
  report_text_flush(&t);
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
