#include "runtime/interp_bridge.h"

uint32_t g_interp_apu_driving;
