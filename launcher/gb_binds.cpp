#include "launcher/gb_binds.h"

// FIXME: the Game Boy binding store is not built yet.
void rui_gb_binds_init(const char *) {}
