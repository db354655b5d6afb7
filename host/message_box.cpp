#include "host/message_box.h"

#include <SDL2/SDL_messagebox.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "host/end_signals.h"

enum { kBoxChildrenMax = 64 };

// The thread showing the box, and the children it had before: the box's
// processes are the ones that came after.
static volatile pid_t s_box_thread;
static pid_t s_before[kBoxChildrenMax];
static volatile int s_before_count;

// The children of thread tid (Linux: /proc/self/task/<tid>/children), at
// most max. Safe in a signal handler.
static int s_children(pid_t tid, pid_t *out, int max) {
  char path[64] = "/proc/self/task/";
  char digits[16];
  int n = 0;
  for (unsigned v = (unsigned)tid; n == 0 || v; v /= 10) digits[n++] = (char)('0' + v % 10);
  size_t at = strlen(path);
  while (n) path[at++] = digits[--n];
  memcpy(path + at, "/children", 10);
  int fd = open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[1024];
  ssize_t got = read(fd, text, sizeof(text) - 1);
  close(fd);
  int count = 0;
  pid_t pid = 0;
  for (ssize_t i = 0; i < got && count < max; i++) {
    if (text[i] >= '0' && text[i] <= '9') {
      pid = pid * 10 + (text[i] - '0');
    } else if (pid) {
      out[count++] = pid;
      pid = 0;
    }
  }
  if (pid && count < max) out[count++] = pid;
  return count;
}

static void s_end_with_box(int sig) {
  pid_t now[kBoxChildrenMax];
  const int count = s_children(s_box_thread, now, kBoxChildrenMax);
  for (int i = 0; i < count; i++) {
    bool before = false;
    for (int k = 0; k < s_before_count; k++) before = before || s_before[k] == now[i];
    // A forked box keeps the handlers it inherited: only SIGKILL ends it.
    if (!before) kill(now[i], SIGKILL);
  }
  // The handler was reset on entry and the signal is not held: it ends the
  // program as it would have without a box.
  raise(sig);
}

int host_message_box_show(uint32_t flags, const char *title, const char *text) {
  const char *driver = getenv("SDL_VIDEODRIVER");
  if (driver && strcmp(driver, "dummy") == 0) return -1;
  s_box_thread = (pid_t)syscall(SYS_gettid);
  s_before_count = s_children(s_box_thread, s_before, kBoxChildrenMax);
  EndSignals saved;
  end_signals_take(&saved, s_end_with_box, SA_RESETHAND | SA_NODEFER);
  const int rc = SDL_ShowSimpleMessageBox(flags, title, text, nullptr);
  end_signals_restore(&saved);
  return rc == 0 ? 0 : -1;
}
