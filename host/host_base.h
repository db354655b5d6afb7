// What every host module may need of the program's top level, without its
// top-level header: the fatal-error stop, the audio lock and the host's
// environment switches.
#pragma once

// Die (records the message as the report's fatal message, shows it in an
// error box unless the video driver is the dummy one, prints "Error: %s\n"
// and exits with status 1 through exit, so the exit report is written) and
// RtlApuLockDepth are declared with the runtime's calls; RtlApuLock and
// RtlApuUnlock with the hardware model's.
//
// The audio lock is a recursive mutex with a nesting count per thread. Every
// user of the audio unit, its port queue and the output ring holds it; the
// audio device callback holds it for its whole run.
#include "runtime/runtime_hooks.h"

// The value of QUILLFEN_<name>, else of <prefix>_<name> with the descriptor's
// environment prefix; the first that is set and not empty, else null. The
// text is the environment's. A name that does not fit 96 bytes reads null.
const char *HostGetenv(const char *name);
