// Rollback driver: runs rollback netplay over a peer session for any game
// engine. Each host iteration the host asks whether the next tick may run
// (rnet_rb_driver_poll_admit) and reports each tick it ran
// (rnet_rb_driver_finish_frame). In between the driver predicts missing
// remote input, notices mispredictions when the real input arrives and
// repairs them in episodes agreed with its peers: seal the span's inputs,
// reload a snapshot, re-run the span, compare digests, commit. Everything
// engine-specific goes through RNetRbHostCallbacks.
//
// Every function takes a null driver and then does nothing and returns 0,
// false or null. Main thread only.
#pragma once

#include <cstdint>

#include "netplay/rnet_rollback.h"

struct RNetSession;
struct RNetWireRow;

struct RNetRbConfig {
  RNetSession **session;      // read through at every use
  uint32_t *local_seat;       // 9 and above read as 0; null reads as 0
  uint32_t *slot_count;       // clamped to 1..8; null reads as 2
  int32_t *input_delay;       // negative reads as 0; null reads as 2
  int32_t *prediction;        // default of PREDICTION when above 1
  uint32_t delay_floor_high;  // the scheduler option
  uint32_t expected_mask;     // seats that take part; 0: every seat
  uint32_t replay_mode;       // 0: inline through run_tick; 1: one replayed tick per host iteration
  const char *part_names[3];  // defaults "part0", "part1", "part2"
  uint32_t snap_depth;        // for the start line only
  const char *log_tag;        // "rnet_rb" when null
  const char *settings_prefix;
  uint32_t mispredict_mask;   // low 16 bits; 64 when 0
};

struct RNetRbHostCallbacks {
  void *user;
  int (*snap_save)(void *user, uint32_t tick);
  int (*snap_load)(void *user, uint32_t tick);
  int (*snap_has)(void *user, uint32_t tick);
  int (*snap_oldest)(void *user, uint32_t *tick);
  void (*snap_drop_after)(void *user, uint32_t tick);
  void (*publish)(void *user, uint32_t tick, const RNetInputRow *rows, int count, int replay);
  int (*run_tick)(void *user, uint32_t tick);  // required unless replay mode 1
  void (*resim_begin)(void *user);
  void (*resim_end)(void *user);
  uint32_t (*digest_master)(void *user);
  void (*digest_parts)(void *user, uint32_t out[4]);
  void (*decode_sample)(void *user, int seat, const RNetWireRow *sample, RNetInputRow *out);
  void (*sanitize)(void *user, int seat, RNetInputRow *row);  // optional
  void (*neutral_row)(void *user, int seat, RNetInputRow *out);
  void (*admit_sample)(void *user, int seat, uint32_t tick, const RNetWireRow *sample);  // optional
  void (*boot_digest_noted)(void *user, uint32_t tick, uint32_t digest);               // optional
  void (*request_return_to_lobby)(void *user);
  void (*log_line)(void *user, const char *text);  // optional: standard error without it
  uint32_t (*now_ms)(void *user);
};

typedef int RNetRbModsetFunc(const char *host_text, char *reason, int32_t size);

struct RNetRbDriver;

RNetRbDriver *rnet_rb_driver_create(void);
void rnet_rb_driver_destroy(RNetRbDriver *d);
// Stops the driver; it can be started again.
void rnet_rb_driver_shutdown(RNetRbDriver *d);
// These two survive rnet_rb_driver_start.
void rnet_rb_driver_set_identity(RNetRbDriver *d, uint32_t build_id, uint32_t content_id);
void rnet_rb_driver_set_modset(RNetRbDriver *d, const char *text, RNetRbModsetFunc *check, RNetRbModsetFunc *adopt);
// 1 when running, 0 when refused (with a line saying why).
int rnet_rb_driver_start(RNetRbDriver *d, const RNetRbConfig *config, const RNetRbHostCallbacks *host);

// 0: no tick now (see the stall tag); 1: a live tick's rows were published,
// the host runs it; 2 (replay mode 1): a replayed tick was published.
int rnet_rb_driver_poll_admit(RNetRbDriver *d);
// After every tick the host ran, live or replayed.
void rnet_rb_driver_finish_frame(RNetRbDriver *d);

// Puts the machine back at an earlier tick from its snapshot (an open
// episode is dropped, later snapshots too): 1 when the machine stands at
// the tick (so also when it already did), 0 when it cannot (a later tick,
// no snapshot of it).
int rnet_rb_driver_rewind_to(RNetRbDriver *d, uint32_t tick);
void rnet_rb_driver_set_hold(RNetRbDriver *d, uint32_t tick);
void rnet_rb_driver_clear_hold(RNetRbDriver *d);
bool rnet_rb_driver_hold_settled(const RNetRbDriver *d);
void rnet_rb_driver_request_quiesce(RNetRbDriver *d);
// Proposes to end the match after tick (0: at once) and agrees the end with
// every peer (netplay/rnet_match_end.h): the last tick runs with real rows
// only, once everything before it is repaired, and no tick past the end is
// admitted (stall tag "match_end").
void rnet_rb_driver_request_end(RNetRbDriver *d, uint32_t tick);
// RNET_END_* and the agreed end.
int rnet_rb_driver_end_state(const RNetRbDriver *d, uint32_t *tick);
// 0 none, 1 draining, 2 quiesced, 3 timed out.
int rnet_rb_driver_quiesce_state(const RNetRbDriver *d);
void rnet_rb_driver_debug_state(const RNetRbDriver *d, char *out, int size);

uint32_t rnet_rb_driver_sim_tick(const RNetRbDriver *d);
uint32_t rnet_rb_driver_episode_count(const RNetRbDriver *d);
uint32_t rnet_rb_driver_invent_count(const RNetRbDriver *d);
uint32_t rnet_rb_driver_promote_count(const RNetRbDriver *d);
uint64_t rnet_rb_driver_resim_ticks(const RNetRbDriver *d);
uint32_t rnet_rb_driver_desync_count(const RNetRbDriver *d);
uint32_t rnet_rb_driver_rtt_estimate_ms(const RNetRbDriver *d);
uint32_t rnet_rb_driver_confirmed_through(const RNetRbDriver *d);
uint32_t rnet_rb_driver_confirmed_remaining(const RNetRbDriver *d);
bool rnet_rb_driver_episode_active(const RNetRbDriver *d);
bool rnet_rb_driver_in_resim(const RNetRbDriver *d);
const char *rnet_rb_driver_stall_tag(const RNetRbDriver *d);
const char *rnet_rb_driver_refusal(const RNetRbDriver *d);
// Tick and partition name of the last fork ("?" without one); false when none.
bool rnet_rb_driver_last_fork(const RNetRbDriver *d, uint32_t *tick, const char **part);
bool rnet_rb_driver_fork_digests(const RNetRbDriver *d, uint32_t *local, uint32_t *peer);
// A desync this machine found and could not repair itself (a correction no
// episode can apply any more, a digest fork, a digest chain that stays
// apart): 1 once per new one, with its reason in why. The host brings the
// peers back to one state.
int rnet_rb_driver_take_desync(RNetRbDriver *d, char *why, int size);
// The seat the desync taken last is owed to (the seat whose state or
// messages stand apart, this machine's own seat when its state does, the
// seat that reported it to the host); -1 when none is known.
int rnet_rb_driver_desync_seat(const RNetRbDriver *d);
// A guest tells the host (seat 0) that it found a desync; the host's driver
// then reports one of its own through rnet_rb_driver_take_desync.
void rnet_rb_driver_report_desync(RNetRbDriver *d);
// Right after rnet_rb_driver_start: the match goes on from tick (every peer
// holding the same state there) instead of from tick 0.
void rnet_rb_driver_resume_at(RNetRbDriver *d, uint32_t tick);
