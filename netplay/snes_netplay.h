// Game-side netplay glue: what the runtime and the host tools ask of a
// session. The record SnesNetplayConfig and the calls the desktop host and
// the save-state menu make (defaults, overrides, start, host and spectator
// queries, the synchronised menu) are declared in host/host_hooks.h;
// snes_netplay_active in runtime/runtime_hooks.h.
#pragma once

#include "host/host_hooks.h"
#include "runtime/runtime_hooks.h"
