#include "launcher/psx_pad_binds.h"

// FIXME: the PSX pad-profile store is not built yet.
void rui_psx_pad_binds_init(const char *) {}
