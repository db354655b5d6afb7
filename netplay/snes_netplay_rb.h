// Rollback glue between the netplay session and the runtime.
// snes_netplay_rb_set_replay_frame and snes_netplay_rb_set_modset, which the
// desktop host calls, are declared in host/host_hooks.h.
#pragma once

#include "host/host_hooks.h"
