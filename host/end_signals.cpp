/*
 * Swaps the dispositions of SIGTERM and SIGINT and later puts back what was there, with all state
 * kept in the caller's EndSignals.
 */
#include "host/end_signals.h"

#include <pthread.h>

static const int kEndSignals[2] = {SIGTERM, SIGINT};

void end_signals_take(EndSignals *saved, void (*handler)(int), int flags) {
  struct sigaction end = {};
  end.sa_handler = handler ? handler : SIG_DFL;
  end.sa_flags = flags;
  sigemptyset(&end.sa_mask);
  sigset_t unblock;
  sigemptyset(&unblock);
  for (int i = 0; i < 2; i++) {
    sigaction(kEndSignals[i], &end, &saved->old[i]);
    sigaddset(&unblock, kEndSignals[i]);
  }
  // Unblocked last, so a signal already pending meets the new handler.
  pthread_sigmask(SIG_UNBLOCK, &unblock, &saved->old_mask);
}

void end_signals_restore(const EndSignals *saved) {
  pthread_sigmask(SIG_SETMASK, &saved->old_mask, nullptr);
  for (int i = 0; i < 2; i++) sigaction(kEndSignals[i], &saved->old[i], nullptr);
}
