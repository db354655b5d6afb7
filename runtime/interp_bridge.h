// Interpreter bridge: runs routines without compiled code on the 65816 core.
#pragma once

#include <cstdint>

// Non-zero while the bridge advances the audio unit from its own bus clock.
extern uint32_t g_interp_apu_driving;
