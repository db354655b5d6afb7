// Rollback glue between the netplay session and the runtime.
// snes_netplay_rb_set_replay_frame, snes_netplay_rb_set_modset and
// snes_netplay_rb_set_identity, which the desktop host calls, are declared in
// host/host_hooks.h.
#pragma once

#include <cstdint>

#include "host/host_hooks.h"
#include "netplay/rnet_rollback.h"

struct RNetSession;
struct RbeSnapVt;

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
// The same, the match going on from tick with every peer on one state
// (after a resynchronisation) instead of from tick 0.
int snes_netplay_rb_start_at(uint32_t tick);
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

// The agreed end of the match (rnet_rb_driver_request_end, _end_state).
void snes_netplay_rb_request_end(uint32_t tick);
int snes_netplay_rb_end_state(void);
// Forwards to the rollback driver of the same name.
// The machine back at an earlier tick from the rollback ring: 1 when it
// stands there.
int snes_netplay_rb_rewind_to(uint32_t tick);
void snes_netplay_rb_set_hold(uint32_t tick);
void snes_netplay_rb_clear_hold(void);
int snes_netplay_rb_hold_settled(void);
uint32_t snes_netplay_rb_episode_count(void);
uint32_t snes_netplay_rb_invent_count(void);
uint32_t snes_netplay_rb_promote_count(void);
uint64_t snes_netplay_rb_resim_ticks(void);
uint32_t snes_netplay_rb_desync_count(void);
uint32_t snes_netplay_rb_rtt_estimate_ms(void);
uint32_t snes_netplay_rb_confirmed_through(void);
uint32_t snes_netplay_rb_confirmed_remaining(void);
int snes_netplay_rb_episode_active(void);
int snes_netplay_rb_last_fork(uint32_t *tick, const char **part);
int snes_netplay_rb_fork_digests(uint32_t *local, uint32_t *peer);
// A desync the driver found and could not repair: 1 once per new one, with
// its reason.
int snes_netplay_rb_take_desync(char *why, int size);
// The seat the desync taken last is owed to; -1 when none is known.
int snes_netplay_rb_desync_seat(void);
// A guest's desync, told to the host (sent again while the guest waits).
void snes_netplay_rb_report_desync(void);

// The table the glue saves and loads the ring's snapshots with: rollback
// images written straight into the ring's blocks.
const RbeSnapVt *snes_netplay_rb_snap_table(void);

// SNES_RB_SNAP_DEPTH (or RNET_RB_SNAP_DEPTH when the first is unset): a
// whole decimal number 16..240, else 96.
uint32_t snes_netplay_rb_snap_depth_setting(void);
// The ring depth of the running match (0 before a start).
uint32_t snes_netplay_rb_snap_depth(void);
// The frame's input word: seat 0 in bits 0..11, seat 1 in bits 12..23 with
// two or more seats, bits 30 and 31 set.
uint32_t snes_netplay_rb_pack_word(const uint16_t *pads, const uint32_t *slot_count);
// A row as this console carries it: 0xFFFF (the idle row) becomes 0, other
// buttons keep their low 12 bits; sticks and extra byte 0 cleared.
void snes_netplay_rb_sanitize_row(void *user, int seat, RNetInputRow *row);
