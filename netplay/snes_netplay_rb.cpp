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

int snes_netplay_rb_poll_admit(void) { return 0; }
void snes_netplay_rb_stage_local(uint32_t) {}
void snes_netplay_rb_finish_frame(void) {}
uint32_t snes_netplay_rb_sim_tick(void) { return 0; }
int snes_netplay_rb_quiesced(void) { return 0; }
int snes_netplay_rb_draining(void) { return 0; }
const char *snes_netplay_rb_refusal(void) { return nullptr; }
const char *snes_netplay_rb_stall_tag(void) { return nullptr; }
