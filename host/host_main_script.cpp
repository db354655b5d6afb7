// Input scripts (--script): timed pad presses, work-RAM writes and dumps.
#include "host/host_input.h"
#include "host/host_main_internal.h"

HostScript g_host_script;

// FIXME: input scripts are not built yet: a script is never loaded.
void LoadScript(const char *) {}
uint32_t TickScript(void) { return 0; }
void ApplyScriptForcePokes(void) {}
