// Desktop host: the program's entry into SDL, the main loop, the audio lock.
#pragma once

#include <cstddef>

// The one audio lock: a recursive mutex with a nesting count per thread.
// Every user of the audio unit, its port queue and the output ring holds it.
void RtlApuLock(void);
void RtlApuUnlock(void);
// Nesting count of the calling thread (0 when it does not hold the lock).
int RtlApuLockDepth(void);

// Records the message as the report's fatal message, prints "Error: %s\n"
// and ends the process with status 1.
[[noreturn]] void Die(const char *message);

// Whole file plus a terminating NUL; *length gets the size without it.
// Null when the file cannot be opened; the caller frees the buffer.
char *ReadWholeFile(const char *path, size_t *length);
