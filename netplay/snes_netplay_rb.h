// Rollback glue between the netplay session and the runtime.
// snes_netplay_rb_set_replay_frame and snes_netplay_rb_set_modset, which the
// desktop host calls, are declared in host/host_hooks.h.
#pragma once

#include <cstdint>

#include "host/host_hooks.h"

struct RNetSession;

// The match the glue hands the rollback glue: cells it reads while the match
// runs, and the hooks it calls.
struct SnesNetplayRbBinding {
  RNetSession **session;
  uint32_t *local_slot;
  uint32_t *slot_count;
  uint32_t *delay;
  uint32_t *prediction;
  int delay_floor_high;  // the scheduler option; the glue passes 0
  void (*publish)(uint32_t tick, const uint16_t *pads, int count);
  void (*apply_sync)(const uint8_t *sync_bytes);
};

// Whether a match starts in rollback mode.
void snes_netplay_rb_set_default(int rollback);
int snes_netplay_rb_enabled(void);
// Copies the binding; null clears it.
void snes_netplay_rb_bind(const SnesNetplayRbBinding *binding);
// 1 when rollback runs, 0 when it was refused.
int snes_netplay_rb_start(void);
void snes_netplay_rb_shutdown(void);

// The rollback match's per-frame calls (the driver runs only when started).
int snes_netplay_rb_poll_admit(void);
void snes_netplay_rb_stage_local(uint32_t pad);
void snes_netplay_rb_finish_frame(void);
uint32_t snes_netplay_rb_sim_tick(void);
int snes_netplay_rb_quiesced(void);
int snes_netplay_rb_draining(void);
// The refusal text and the stall tag; null when none.
const char *snes_netplay_rb_refusal(void);
const char *snes_netplay_rb_stall_tag(void);
