// Admission scheduler of rollback netplay. Tick by tick it decides whether
// the rollback driver may admit the next simulation tick now or must hold
// it a few milliseconds, and, when a remote seat's input for the tick is
// missing, whether to wait for it or to invent it (hold the seat's last
// input and correct later by rollback). Around that it runs four control
// loops: timesync pacing (shaves a few ms per tick while the local side runs
// ahead), automatic input delay (the host proposes a delay first from the
// settled round trip in wall time, then from measured arrival misses and
// lateness, up to the session's longest), the adaptive delay bump (after
// repeated prediction-cap freezes) and the cushion rebuild after each
// episode.
//
// One process-wide instance: only one rollback session is bound at a time.
// The sim tick is the tick being admitted, the wire tick the tick whose
// inputs it consumes; D is the committed input delay, P the prediction cap;
// the remote lead is the remote tip minus the needed wire tick. Times are
// the binding's 32-bit millisecond clock, compared by signed differences.
// Diagnostics go to standard error as lines beginning "rbe: ". Settings
// come from the environment (RBE_RB_* or, when unset, PSX_RB_*), each read
// once per process. Called only from the emulation thread; nothing locks.
#pragma once

#include <cstdint>

struct RNetSession;
struct RNetSessionStats;

// What the driver lends the scheduler; every field may be null. A null cell
// reads as 0 (delay, prediction) or -1 (local slot), a null gate as false,
// a null clock as time 0.
struct RNetSchedBinding {
  RNetSession **session;
  int *delay;          // D; written when the session commits a new delay
  int *prediction;     // P
  int *local_slot;     // seat 0 is the host, the only seat that proposes delays
  int delay_floor_high;  // nonzero: the automatic-delay floor is 6, not 3
  int *rollback_on;
  void *user;          // first argument of every gate
  uint32_t (*now_ms)(void *user);
  uint32_t (*rtt_ms)(void *user);  // 0..3: not trusted
  bool (*episode_active)(void *user);
  bool (*tip_holding)(void *user);
  bool (*lockstep_no_invent)(void *user);
  const char *(*lockstep_tag)(void *user);
  bool (*media_hold)(void *user);
  bool (*desync_hold)(void *user);
  bool (*pre_admit_hold)(void *user, uint32_t sim, uint32_t wire, const char **reason);
  uint32_t (*episode_count)(void *user);
  uint64_t (*replay_ticks)(void *user);
};

// The first variable's value when set and non-empty, else the second's
// under the same rule, else null.
const char *rnet_env(const char *first, const char *second);

// Resets the scheduler's state and copies the binding (null: unbound).
void rnet_sched_bind(const RNetSchedBinding *binding);
// Resets the same state and keeps the binding.
void rnet_sched_reset_session(void);
// 1 in real-delay consumption (the default), 0 in legacy zero-delay.
int rnet_sched_real_delay_enabled(void);
// The wire tick of a sim tick: itself, or sim + D in zero-delay mode.
uint32_t rnet_sched_wire_for_sim(uint32_t sim);
// Copies the session's committed delay into the delay cell (2 becomes 3
// while rollback runs in real-delay mode; below 2 is ignored).
void rnet_sched_sync_delay_from_session(void);
// 1: hold this tick now (the stall tag says why); 0: go on. The statistics
// give the remote tip and lead (0 without them).
int rnet_sched_pre_admit(uint32_t sim, uint32_t wire, const RNetSessionStats *stats);
// For a remote seat whose input for the wire tick is missing: 1 stall and
// wait for it, 0 invent it. *reason (cleared first) gets the reason text.
// Without statistics: 1 with no reason.
int rnet_sched_on_remote_miss(int seat, uint32_t sim, uint32_t wire, const RNetSessionStats *stats,
                              int prediction_cap, const char **reason);
// A remote input was present.
void rnet_sched_note_remote_hit(void);
// The tick was admitted; invented is nonzero when any seat was invented.
void rnet_sched_post_admit(int invented);
// A remote input turned out mispredicted, age ticks ago.
void rnet_sched_note_mispredict(uint32_t age);
// A rollback episode ended: a cushion rebuild is pending.
void rnet_sched_note_episode_boundary(void);
void rnet_sched_timesync_on_episode_boundary(void);
// For 2.5 s an absurd remote lead no longer forbids inventing during a
// cushion rebuild.
void rnet_sched_arm_absurd_invent_catchup(void);
// The stall tag (at most 79 characters; null or empty clears it).
void rnet_sched_set_admit_stall(const char *text);
void rnet_sched_clear_admit_stall(void);
const char *rnet_sched_admit_stall_tag(void);  // "" when clear
