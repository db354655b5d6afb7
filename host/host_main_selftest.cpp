// Self-test drivers: the virtual-pad overlay test and the netplay menu test.
#include "host/host_main_internal.h"

// FIXME: the self-test drivers are not built yet: no virtual pad exists.
void OverlaySelftestPadAttach(void) {}
void OverlaySelftestPadFrame(uint32_t) {}
void NetplayMenuSelftest(uint32_t) {}
void OverlaySelftestPadTick(uint32_t) {}
