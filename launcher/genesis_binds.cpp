#include "launcher/genesis_binds.h"

// FIXME: the Genesis binding store is not built yet.
void rui_genesis_binds_init(const char *) {}
