#include "launcher/n64_binds.h"

// FIXME: the N64 binding store is not built yet.
void rui_n64_binds_init(const char *) {}
