#include "launcher/n64_pad_binds.h"

// FIXME: the N64 pad-profile store is not built yet.
void rui_n64_pad_binds_init(const char *) {}
