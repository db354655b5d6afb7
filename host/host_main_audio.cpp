#include <mutex>

#include "host/host_main.h"

static std::recursive_mutex s_audio_mutex;
static thread_local int s_audio_lock_depth;

void RtlApuLock(void) {
  s_audio_mutex.lock();
  s_audio_lock_depth++;
}

void RtlApuUnlock(void) {
  if (s_audio_lock_depth <= 0) return;  // unbalanced unlock: nothing held
  s_audio_lock_depth--;
  s_audio_mutex.unlock();
}

int RtlApuLockDepth(void) { return s_audio_lock_depth; }
