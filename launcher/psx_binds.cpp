#include "launcher/psx_binds.h"

// FIXME: the PSX keyboard store is not built yet.
void rui_psx_binds_init(const char *) {}
