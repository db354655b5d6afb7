#include "netplay/snes_netplay_rb.h"

// FIXME: rollback is not built yet; nothing is kept.
void snes_netplay_rb_set_replay_frame(SnesNetplayReplayFrameHook *) {}

void snes_netplay_rb_set_modset(const char *, SnesNetplayModsetFunc *, SnesNetplayModsetFunc *) {}
