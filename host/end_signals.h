// SIGTERM and SIGINT while the program is held in a call that does not come
// back to the main loop. SDL's own handlers turn either signal into a quit
// event that only the main loop reads, so for the length of such a call the
// caller puts its own handler in their place, or their default action,
// which ends the program by the signal.
#pragma once

#include <signal.h>

// What end_signals_take found, on the caller's stack.
struct EndSignals {
  struct sigaction old[2];
  sigset_t old_mask;
};

// Installs handler (null: the default action) with flags for SIGTERM and
// SIGINT and unblocks both on the calling thread.
void end_signals_take(EndSignals *saved, void (*handler)(int), int flags);
// Puts back the handlers and the thread's signal mask that take found.
void end_signals_restore(const EndSignals *saved);
