#include "host/host_main.h"
#include "host/host_main_internal.h"
#include "runtime/common_rtl.h"

uint8_t g_netplay_exit_requested;

// FIXME: the netplay frame glue is not built yet: one plain frame, no
// hooks and no picture.
void NetplayReplayFrame(uint32_t input, uint32_t, int *) { RtlRunFrame(input); }
