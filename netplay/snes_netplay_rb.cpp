#include "netplay/snes_netplay_rb.h"

// FIXME: rollback is not built yet: it is never enabled, so every match
// runs in delay-sync mode, and nothing is kept.
void snes_netplay_rb_set_replay_frame(SnesNetplayReplayFrameHook *) {}

void snes_netplay_rb_set_modset(const char *, SnesNetplayModsetFunc *, SnesNetplayModsetFunc *) {}

void snes_netplay_rb_set_default(int) {}

int snes_netplay_rb_enabled(void) { return 0; }

void snes_netplay_rb_bind(const SnesNetplayRbBinding *) {}

int snes_netplay_rb_start(void) { return 0; }

void snes_netplay_rb_shutdown(void) {}
