#include "host/host_hooks.h"

// The player's name stays what the configuration already holds.
void snes_netplay_identity_load(char *, size_t) {}
