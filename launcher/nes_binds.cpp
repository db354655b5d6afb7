#include "launcher/nes_binds.h"

// FIXME: the NES binding store is not built yet.
void rui_nes_binds_init(const char *) {}
void rui_nes_zapper_get(const char *, int *, int *) {}
