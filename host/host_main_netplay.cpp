#include "host/host_main.h"
#include "host/host_netplay.h"
#include "runtime/common_rtl.h"

HostNetplay g_host_netplay;

// FIXME: the netplay frame glue is not built yet: one plain frame, no
// hooks and no picture.
void NetplayReplayFrame(uint32_t input, uint32_t, int *) { RtlRunFrame(input); }
