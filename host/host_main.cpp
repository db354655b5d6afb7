#include "host/host_main.h"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "host/host_report.h"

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

void Die(const char *message) {
  host_report_fatal(message);
  fprintf(stderr, "Error: %s\n", message ? message : "(null)");
  exit(1);
}

char *ReadWholeFile(const char *path, size_t *length) {
  FILE *f = fopen(path, "rb");
  if (!f) return nullptr;
  if (fseek(f, 0, SEEK_END) != 0) {
    fclose(f);
    Die("fread failed");
  }
  long size = ftell(f);
  if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    Die("fread failed");
  }
  char *buf = static_cast<char *>(malloc((size_t)size + 1));
  if (!buf) {
    fclose(f);
    Die("malloc failed");
  }
  if (fread(buf, 1, (size_t)size, f) != (size_t)size) {
    fclose(f);
    free(buf);
    Die("fread failed");
  }
  fclose(f);
  buf[size] = 0;
  if (length) *length = (size_t)size;
  return buf;
}
