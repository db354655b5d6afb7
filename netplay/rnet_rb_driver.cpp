// Rollback driver: the host contract, settings, start, the per-tick
// admission with its corrections, the end of a tick, and the accessors.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_protocol.h"
#include "netplay/rnet_rb_driver_internal.h"
#include "netplay/rnet_sched.h"
#include "netplay/rnet_session.h"

namespace {

// Exclusive-or pattern of the boot-fork validation.
constexpr uint32_t kBootForkPattern = 0xA5A5F00Du;
// Exclusive-or pattern of the content id under FORCE_MOD_MISMATCH.
constexpr uint32_t kContentForkPattern = 0x5C3E0F71u;

// The order is shared by index with the array in slot_filled, the case numbers in slot_required
// and the loop of 19 in the start. A new callback has to be added in all of these places, or a
// missing slot is reported under another slot's name.
const char *const kSlotNames[] = {"snap_save",   "snap_load",     "snap_has",      "snap_oldest",
                                  "snap_drop_after", "publish",   "run_tick",      "resim_begin",
                                  "resim_end",   "digest_master", "digest_parts",  "decode_sample",
                                  "sanitize",    "neutral_row",   "admit_sample",  "boot_digest_noted",
                                  "request_return_to_lobby", "log_line", "now_ms"};

// Which slots are required; run_tick depends on the replay mode.
bool slot_required(int i, uint32_t replay_mode) {
  // Optional are sanitize (12), admit_sample (14), boot_digest_noted (15) and log_line (17); each
  // is tested for null where it is called. run_tick (6) may be absent only in replay mode 1, where
  // the host iterations run the replayed ticks one by one.
  switch (i) {
    case 6: return replay_mode != 1;
    case 12: case 14: case 15: case 17: return false;
    default: return true;
  }
}

bool slot_filled(const RNetRbHostCallbacks &h, int i) {
  // The casts to const void * only serve the null test; the pointers are never called through this
  // array.
  const void *slots[] = {(const void *)h.snap_save,     (const void *)h.snap_load,    (const void *)h.snap_has,
                         (const void *)h.snap_oldest,   (const void *)h.snap_drop_after, (const void *)h.publish,
                         (const void *)h.run_tick,      (const void *)h.resim_begin,  (const void *)h.resim_end,
                         (const void *)h.digest_master, (const void *)h.digest_parts, (const void *)h.decode_sample,
                         (const void *)h.sanitize,      (const void *)h.neutral_row,  (const void *)h.admit_sample,
                         (const void *)h.boot_digest_noted, (const void *)h.request_return_to_lobby,
                         (const void *)h.log_line,      (const void *)h.now_ms};
  return slots[i] != nullptr;
}

// The variable a setting is read from: the prefixed name when the prefix is
// non-empty and that variable exists, else RNET_RB_<key>.
const char *setting(const RNetRbDriver *d, const char *key, char *name, size_t cap) {
  const char *prefix = d->cfg.settings_prefix;
  if (prefix && *prefix) {
    snprintf(name, cap, "%s_%s", prefix, key);
    // The test is for existence, so a prefixed variable that is set but empty still hides the
    // RNET_RB_ one. The name buffer keeps the last name tried even when neither exists, which lets
    // read_settings name the variable in its log lines.
    if (const char *v = getenv(name)) return v;
  }
  snprintf(name, cap, "RNET_RB_%s", key);
  return getenv(name);
}

// A wholly decimal value inside lo..hi, else the default.
int64_t setting_num(const RNetRbDriver *d, const char *key, int64_t def, int64_t lo, int64_t hi) {
  char name[128];
  const char *v = setting(d, key, name, sizeof(name));
  if (!v || !*v) return def;
  const char *p = v;
  if (*p == '-' || *p == '+') p++;
  if (!*p) return def;
  for (const char *q = p; *q; q++)
    if (*q < '0' || *q > '9') return def;
  // At most 12 characters after the sign keep strtoll far from overflow; leading zeros count
  // towards them.
  if (strlen(p) > 12) return def;
  const int64_t n = strtoll(v, nullptr, 10);
  // A value out of range is not clamped: PREDICTION=40 against 1..32 gives the default, not 32.
  return n < lo || n > hi ? def : n;
}

// Any decimal prefix, at least 0.
uint32_t setting_prefix_num(const RNetRbDriver *d, const char *key) {
  char name[128];
  const char *v = setting(d, key, name, sizeof(name));
  if (!v || !*v) return 0;
  // "3abc" gives 3 and "abc" gives 0, which leaves the option off. The upper bound keeps the value
  // printable as an int, as the log lines cast it.
  const long long n = strtoll(v, nullptr, 10);
  return n < 0 ? 0 : n > 0x7FFFFFFF ? 0x7FFFFFFFu : (uint32_t)n;
}

// On when set, non-empty and not starting with "0"; the name consulted.
bool setting_flag(const RNetRbDriver *d, const char *key, char *name, size_t cap) {
  const char *v = setting(d, key, name, cap);
  // Only the first character counts: "0", "00" and "0x1" are off, while "no" and "false" are on.
  return v && *v && *v != '0';
}

int32_t delay_cell(const RNetRbDriver *d) {
  // Without a delay cell the delay counts as 2; a negative cell counts as 0.
  if (!d->cfg.input_delay) return 2;
  return *d->cfg.input_delay < 0 ? 0 : *d->cfg.input_delay;
}

int popcount8(uint32_t m) { return __builtin_popcount(m & 0xFF); }

// ---- Core callbacks

int core_save(void *user, uint32_t tick) {
  RNetRbDriver *d = static_cast<RNetRbDriver *>(user);
  return d->host.snap_save(d->host.user, tick);
}

int core_load(void *user, uint32_t tick) {
  RNetRbDriver *d = static_cast<RNetRbDriver *>(user);
  return d->host.snap_load(d->host.user, tick);
}

// Index 0 is the master digest and 1 to 3 pick one part. digest_parts fills an array of four whose
// element 0 is never handed on here.
uint32_t core_digest(void *user, int index) {
  RNetRbDriver *d = static_cast<RNetRbDriver *>(user);
  if (index == 0) return d->host.digest_master(d->host.user);
  if (index < 1 || index > 3) return 0;
  uint32_t parts[4] = {};
  d->host.digest_parts(d->host.user, parts);
  return parts[index];
}

// The slowest peer decides, since each peer's window must have confirmed the tick. With no peers
// nothing counts as confirmed, rather than everything.
bool core_confirmed(void *user, uint32_t tick) {
  const RNetRbDriver *d = static_cast<const RNetRbDriver *>(user);
  const uint32_t peers = rb_peer_mask(d);
  if (!peers) return false;
  for (int seat = 0; seat < RNET_RB_SEATS; seat++)
    if ((peers >> seat & 1) && !rnet_hc_confirm_through(&d->hc[seat], tick)) return false;
  return true;
}

bool core_input_row(void *user, int seat, uint32_t tick, RNetInputRow *out) {
  return rb_get_input_row(static_cast<RNetRbDriver *>(user), seat, tick, out);
}

// ---- Scheduler gates

RNetRbDriver *of(void *user) { return static_cast<RNetRbDriver *>(user); }

uint32_t gate_now(void *user) { return rb_now(of(user)); }
uint32_t gate_rtt(void *user) { return of(user)->rtt; }
bool gate_episode(void *user) {
  // Tip hold is left out because it has its own gate: poll_admit still admits new ticks in that
  // stage, but not in these three.
  const int stage = of(user)->stage;
  return stage == RB_STAGE_SEALING || stage == RB_STAGE_REPLAYING || stage == RB_STAGE_VERIFYING;
}
bool gate_tip_holding(void *user) { return of(user)->stage == RB_STAGE_TIP_HOLD; }
bool gate_lockstep(void *user) { return rb_lockstep_gate(of(user)); }
const char *gate_lockstep_tag(void *user) {
  const RNetRbDriver *d = of(user);
  // The same test as in rb_lockstep_gate, put first so that a match about to end is named as such
  // even while another reason also holds. The last tag is what remains when only lockstep_until is
  // in force.
  if (d->end.state != RNET_END_NONE && d->sim + 1 >= d->end.tick) return "match_end";
  return d->hold_set ? "session_hold" : d->lockstep_pinned ? "lockstep_pinned" : "desync_cooldown";
}
uint32_t gate_episodes(void *user) { return of(user)->episodes_opened; }
uint64_t gate_replay_ticks(void *user) { return of(user)->resim_ticks; }

// The match checks before a tick is admitted: the mod set must be settled
// before the first tick, and tick 1 waits for the boot digest check.
bool gate_pre_admit(void *user, uint32_t sim, uint32_t, const char **tag) {
  RNetRbDriver *d = of(user);
  // A refused match skips both waits, so that the tag reported is "refused" and not a wait that
  // will never end.
  if (!d->refusal && d->modset_text && !d->ms_settled && d->stage == RB_STAGE_IDLE) {
    if (tag) *tag = "modset_wait";
    return true;
  }
  if (!d->refusal && sim == 1 && d->stage == RB_STAGE_IDLE && d->running && !d->chk.boot_done) {
    const uint32_t peers = rb_peer_mask(d);
    // finish_frame notes the same local digest in the window of each peer, so the lowest peer's
    // window can stand for our own digest.
    const int lowest = peers ? __builtin_ctz(peers) : -1;
    uint32_t ours = 0;
    const bool known = lowest >= 0 && rnet_hc_local_digest(&d->hc[lowest], 0, &ours);
    if (known && !d->boot_noted) {
      d->boot_noted = true;
      if (d->host.boot_digest_noted) d->host.boot_digest_noted(d->host.user, 0, ours);
    }
    uint32_t peer[RNET_RB_CHECK_SEATS] = {};
    uint32_t have = 0;
    for (int seat = 0; seat < RNET_RB_CHECK_SEATS; seat++)
      if ((peers >> seat & 1) && rnet_hc_peer_digest(&d->hc[seat], 0, &peer[seat])) have |= 1u << seat;
    const int hold = rnet_rb_checks_boot(&d->chk, known, ours, peer, have, peers, rb_now(d), sim);
    rb_note_refusal(d);
    if (d->chk.boot_forked == 1) {
      // Moving from 1 to 2 makes the desync be noted once. The check sets the flag only on the
      // call that sets boot_done, so it cannot fall back to 1 within this match.
      d->chk.boot_forked = 2;
      rb_note_desync(d, rb_odd_seat(d, have, peer, ours), "the peers' states after tick 0 differ");
    }
    if (hold && !d->refusal) {
      if (tag) *tag = "boot_digest_wait";
      return true;
    }
  }
  if (d->refusal) {
    if (tag) *tag = "refused";
    return true;
  }
  return false;
}

// Lines of the match checks go where the driver's own lines go.
void checks_log(void *user, const char *line) {
  // These lines already carry their tag, so they bypass rb_log, which would put the tag in front a
  // second time.
  const RNetRbDriver *d = static_cast<const RNetRbDriver *>(user);
  if (d->host.log_line)
    d->host.log_line(d->host.user, line);
  else
    fputs(line, stderr);
}

void bind_scheduler(RNetRbDriver *d) {
  RNetSchedBinding b = {};
  // The session, delay, prediction, seat and rollback switch are handed over as addresses into the
  // driver or the host's cells. The driver must therefore stay allocated while it is bound, which
  // is why stop unbinds before destroy frees it.
  b.session = d->cfg.session;
  b.delay = d->cfg.input_delay;
  b.prediction = &d->prediction;
  b.local_slot = reinterpret_cast<int *>(d->cfg.local_seat);
  b.delay_floor_high = (int)d->cfg.delay_floor_high;
  b.rollback_on = &d->rollback_on;
  b.user = d;
  b.now_ms = gate_now;
  b.rtt_ms = gate_rtt;
  b.episode_active = gate_episode;
  b.tip_holding = gate_tip_holding;
  b.lockstep_no_invent = gate_lockstep;
  b.lockstep_tag = gate_lockstep_tag;
  b.media_hold = nullptr;
  b.desync_hold = gate_lockstep;
  b.pre_admit_hold = gate_pre_admit;
  b.episode_count = gate_episodes;
  b.replay_ticks = gate_replay_ticks;
  rnet_sched_bind(&b);
  d->sched_bound = true;
}

void unbind_scheduler(RNetRbDriver *d) {
  // The call that clears the binding names no driver, so it is made only by one that has bound
  // itself.
  if (!d->sched_bound) return;
  rnet_sched_bind(nullptr);
  d->sched_bound = false;
}

void stop(RNetRbDriver *d) {
  // An open replay is closed while the host table is still held; the start clears that table right
  // after calling stop. On a driver that never started, in_resim is false and the host is not
  // called.
  if (d->in_resim && d->host.resim_end) d->host.resim_end(d->host.user);
  d->in_resim = false;
  rnet_rb_destroy(d->core);
  d->core = nullptr;
  unbind_scheduler(d);
}

void empty_corrections(RNetRbDriver *d) {
  for (uint32_t i = 0; i < RB_CORR_TICKS; i++) {
    // The empty mark is -1 because 0 is a real seat. After calloc or memset alone, entry 0 would
    // read as a correction owed by seat 0 at tick 0, so both create and start have to call this.
    d->corr_seat[i] = -1;
    d->corr_tick[i] = 0;
  }
}

// The prediction window of a delay: a link that needs a longer delay also
// brings later rows past it.
int32_t prediction_for(int32_t delay) { return (delay < 2 ? 2 : delay > 28 ? 28 : delay) + 4; }

void read_settings(RNetRbDriver *d) {
  char name[128];
  // A host cell above 1 fixes the window, though the setting can still override it; 0 or 1 leaves
  // the window to the delay.
  const int32_t pred_cell = d->cfg.prediction ? *d->cfg.prediction : 0;
  int32_t pred_default = 6;
  if (pred_cell > 1) {
    pred_default = pred_cell;
  } else if (d->cfg.input_delay) {
    // A delay of 5 gives a window of 9. Delays below 2 count as 2 and give 6, those above 28 count
    // as 28 and give 32, the setting's own upper limit.
    pred_default = prediction_for(delay_cell(d));
  }
  // A setting equal to the default cannot be told from no setting, so the window then still
  // follows the delay.
  d->prediction = (int32_t)setting_num(d, "PREDICTION", pred_default, 1, 32);
  // Unless the host or the setting fixed it, the window follows the delay.
  d->prediction_follows = pred_cell <= 1 && d->cfg.input_delay && d->prediction == pred_default;
  d->snap_interval = (uint32_t)setting_num(d, "SNAP_INTERVAL", 1, 1, 16);
  d->episode_timeout_ms = (uint32_t)setting_num(d, "EPISODE_TIMEOUT_MS", 2000, 100, 30000);
  d->lockstep_ticks = (uint32_t)setting_num(d, "LOCKSTEP_TICKS", 60, 0, 600);
  d->lockstep_pinned = setting_flag(d, "LOCKSTEP", name, sizeof(name));
  // The name buffer is refilled by the next lookup, so the name is copied into the driver now.
  snprintf(d->lockstep_var, sizeof(d->lockstep_var), "%.95s", name);
  const char *pin_reason = d->lockstep_var;
  if (!d->lockstep_pinned && rb_observer(d)) {
    // An observer is pinned whatever the setting says, so it waits for the real rows of the
    // players and never runs a tick on a guess.
    d->lockstep_pinned = true;
    pin_reason = "observer";
  }
  if (d->lockstep_pinned) rb_log(d, "rbe: LOCKSTEP pinned on — remote input is never predicted (%s)\n", pin_reason);
  d->force_fork = setting_prefix_num(d, "FORCE_FORK");
  if (d->force_fork) rb_log(d, "rbe: FORCE FORK every %d baseline exchange (validation only)\n", (int)d->force_fork);
  d->force_mispredict = setting_prefix_num(d, "FORCE_MISPREDICT");
  if (d->force_mispredict)
    rb_log(d, "rbe: FORCE MISPREDICT every %d remote row (validation only)\n", (int)d->force_mispredict);
  // Values other than 0 and 1 fall outside the range and leave these switches off.
  d->force_boot_fork = setting_num(d, "FORCE_BOOT_FORK", 0, 0, 1) != 0;
  d->force_mod_mismatch = setting_num(d, "FORCE_MOD_MISMATCH", 0, 0, 1) != 0;
  // Existence alone turns this on, so an empty value counts as a forced mod set too.
  if (const char *v = setting(d, "FORCE_MODSET", name, sizeof(name))) {
    d->has_force_modset = true;
    snprintf(d->force_modset, sizeof(d->force_modset), "%s", v);
  }
  d->allow_boot_fork = setting_num(d, "ALLOW_BOOT_FORK", 0, 0, 1) != 0;
  // Looked up again only for the name: setting_num keeps the name it consulted to itself, and the
  // match checks print it in their "continuing anyway" lines.
  setting(d, "ALLOW_BOOT_FORK", name, sizeof(name));
  snprintf(d->allow_boot_var, sizeof(d->allow_boot_var), "%.95s", name);
  d->allow_mod_mismatch = setting_num(d, "ALLOW_MOD_MISMATCH", 0, 0, 1) != 0;
  setting(d, "ALLOW_MOD_MISMATCH", name, sizeof(name));
  snprintf(d->allow_mod_var, sizeof(d->allow_mod_var), "%.95s", name);
  d->tip_runway = (uint32_t)setting_num(d, "TIP_RUNWAY", 12, 0, 32);
}

// ---- Corrections

// A row of the seat made from a session sample: the tick, present, real.
void decode_row(RNetRbDriver *d, int seat, const RNetWireRow &sample, uint32_t tick, RNetInputRow *out) {
  *out = {};
  // The host decodes into a zeroed row, and the three fields below are set afterwards so that its
  // callback cannot decide them. The tick is the sim tick, not the wire tick the sample was
  // fetched by.
  d->host.decode_sample(d->host.user, seat, &sample, out);
  out->tick = tick;
  out->present = 1;
  out->invented = 0;
}

// Retries the oldest open correction; false when none applies, so that the
// scan runs instead. A correction no episode can reach any more is a desync.
bool correction_retry(RNetRbDriver *d) {
  // The retry normally waits for sim to reach retry_at. While the tick itself is held, sim stands
  // still and would never get there, so the clock decides instead.
  const bool retry_due = d->sim >= d->retry_at || (rb_tick_held(d) && rb_elapsed(d, d->retry_ms, RB_HELD_RETRY_MS));
  if (d->stage != RB_STAGE_IDLE || rb_cooling(d) || !retry_due || d->quiesce || d->deferred.on || d->sim == 0)
    return false;
  uint32_t tick;
  int seat;
  if (!rb_oldest_correction(d, &tick, &seat)) return false;
  uint32_t floor;
  if (!rb_snapshot_floor(d, tick, &floor)) {
    uint32_t oldest = 0;
    d->host.snap_oldest(d->host.user, &oldest);
    rb_log(d,
           "RB correction LOST tick=%u slot=%d — no snapshot reaches it any more (ring oldest=%u). This peer ran "
           "that tick on input its owner never sent; unless the guest ignored that input, the peers now differ.\n",
           tick, seat, oldest);
    // The entry is emptied before the desync is noted, so one lost correction is reported once and
    // no longer holds the admission.
    d->corr_seat[tick % RB_CORR_TICKS] = -1;
    rb_note_correction_desync(d, tick, seat, "can no longer be applied");
    return true;
  }
  const uint32_t last = d->sim - 1;
  // The replay runs tick..last inclusive, which is one row more than the difference. With sim at
  // 100 and tick 90, last is 99, the difference 9 and the rows ten, so the strict test allows at
  // most RB_SPAN_MAX rows.
  if (last - tick < RB_SPAN_MAX) {
    rb_log(d, "RB correction retried tick=%u slot=%d — the episode that should have applied it did not commit\n",
           tick, seat);
    if (!rb_open_initiator(d, tick, seat)) {
      // Both clocks are set after a failed open: the tick for normal running, the time for a held
      // tick.
      d->retry_at = d->sim + RB_COOLDOWN_TICKS;
      d->retry_ms = rb_now(d);
    }
    return true;
  }
  rb_log(d,
         "RB correction LOST tick=%u slot=%d — replaying it now would re-run %u..%u, more than the %u-row seal mask "
         "carries. This peer ran that tick on input its owner never sent; unless the guest ignored that input, the "
         "peers now differ.\n",
         tick, seat, tick, last, (unsigned)RB_SPAN_MAX);
  d->corr_seat[tick % RB_CORR_TICKS] = -1;
  rb_note_correction_desync(d, tick, seat, "can no longer be applied");
  return true;
}

// A late real row that contradicts the prediction a tick ran on: its
// decision (0 or 1: a misprediction), the real row promoted either way.
// -1 when the tick ran on no prediction or its real row is not in.
int late_row_decision(RNetRbDriver *d, RNetSession *s, uint32_t seat, uint32_t t, RNetInputRow *predicted,
                      RNetInputRow *actual) {
  // Only rows still marked as invented are judged. The results are -1 for nothing to judge, 2 for
  // a real row equal to the prediction, and otherwise the core's decision; callers act on 0 and 1
  // only.
  if (!rnet_ih_get(&d->hist, (int)seat, t, predicted) || !predicted->invented) return -1;
  RNetWireRow sample;
  if (!rnet_session_peek_remote_input(s, (int)seat, rnet_sched_wire_for_sim(t), &sample) || !sample.valid) return -1;
  decode_row(d, (int)seat, sample, t, actual);
  // Buttons and both stick axes are what is compared; a difference in another field does not count
  // as a misprediction.
  if (actual->buttons == predicted->buttons && actual->stick_x == predicted->stick_x &&
      actual->stick_y == predicted->stick_y) {
    rnet_ih_promote(&d->hist, (int)seat, actual);
    return 2;
  }
  const int decision = rnet_rb_decide_stick_replace(d->core, predicted, actual, 1);
  rnet_ih_promote(&d->hist, (int)seat, actual);
  return decision;
}

uint32_t scan_frontier(const RNetRbDriver *d) {
  uint32_t frontier = rb_resolved(d) + 1;
  // The scan looks back at most 128 ticks. With sim at 500 and resolved at 300 it starts at 372,
  // not 301; with resolved at 450 it starts at 451. finish_frame reports corrections that fall
  // behind this reach as lost.
  if (d->sim > 128 && d->sim - 128 > frontier) frontier = d->sim - 128;
  return frontier;
}

void correction_scan(RNetRbDriver *d) {
  RNetSession *s = rb_session(d);
  if (!s || d->sim == 0) return;
  const uint32_t frontier = scan_frontier(d);
  const uint32_t slots = rb_slots(d), local = rb_local(d);
  // Per seat only the earliest contradicted tick is handled in one pass, hence the break; later
  // ones wait for another poll. A seat that opens an episode changes the stage, so the seats after
  // it take the other branch.
  for (uint32_t seat = 0; seat < slots; seat++) {
    if (seat == local) continue;
    for (uint32_t t = frontier; t < d->sim; t++) {
      RNetInputRow predicted, actual;
      const int decision = late_row_decision(d, s, seat, t, &predicted, &actual);
      if (decision < 0 || decision >= 2) continue;
      // The note carries the rollback depth: with sim at 100 and t at 96 it is 4.
      rnet_sched_note_mispredict(d->sim - t);
      // Noted before an episode is tried. If the open fails, is deferred or does not commit, the
      // entry remains for correction_retry.
      rb_note_correction(d, t, (int)seat);
      if (d->stage == RB_STAGE_IDLE) {
        if (rb_cooling(d))
          rb_log(d, "RB correction deferred tick=%u slot=%d — cooldown until %u, re-opened after it\n", t, (int)seat,
                 d->cooldown_until);
        else if (d->deferred.on)
          rb_log(d, "RB correction deferred tick=%u slot=%d — following epoch=%u first, re-opened after it\n", t,
                 (int)seat, d->deferred.epoch);
        else
          rb_open_initiator(d, t, (int)seat);
      } else if (t < d->ep.load_tick || t > d->ep.target_tick) {
        // Only ticks outside the running episode's span get here. In tip hold the episode is first
        // offered an extension; otherwise the row is counted per stage and logged, and its noted
        // correction stays owed.
        if (!(d->stage == RB_STAGE_TIP_HOLD && rb_tip_extend(d, t, (int)seat, -1))) {
          const uint32_t n = ++d->unapplied[d->stage];
          rb_log(d, "RB late wire UNAPPLIED stage=%s tick=%u slot=%d sim=%u span=%u..%u pub=%04x wire=%04x (n=%u)\n",
                 rb_stage_name(d->stage), t, (int)seat, d->sim, d->ep.load_tick, d->ep.target_tick,
                 predicted.buttons, actual.buttons, n);
        }
      }
      break;
    }
  }
}

// ---- Admission

void forced_cancel(RNetRbDriver *d) {
  if (d->forced_seat < 0) return;
  if (d->forced_tick != d->sim) {
    // A replay has since moved the tip: the tick is run again from rows
    // already compared, where a real prediction never happens.
    rb_log(d, "rbe: injected mispredict cancelled slot=%d sim=%u — it was for tick %u, since run again by a replay\n",
           d->forced_seat, d->sim, d->forced_tick);
    d->forced_seat = -1;
  } else if (rb_lockstep_gate(d)) {
    // Under lockstep nothing may be invented. A forced seat skips its real row, so keeping the
    // injection would hold the tick although that row may already be in.
    rb_log(d, "rbe: injected mispredict cancelled slot=%d sim=%u — lockstep forbids invent\n", d->forced_seat, d->sim);
    d->forced_seat = -1;
  }
}

// Ticks between an owed correction's snapshot floor and the tick to admit
// beyond which an episode could no longer reach it: the seal span, or the
// snapshot ring (the baseline load also saves the live tip).
uint32_t owed_reach(const RNetRbDriver *d) {
  uint32_t reach = RB_SPAN_MAX - 2;
  const uint32_t interval = d->snap_interval < 2 ? 1 : d->snap_interval;
  if (d->cfg.snap_depth >= 2) {
    // A depth of 16 at interval 2 spans (16 - 1) * 2 = 30 ticks and caps the reach at 28, if that
    // is below the limit of the seal span.
    const uint32_t ring = (d->cfg.snap_depth - 1) * interval;
    if (ring >= 2 && ring - 2 < reach) reach = ring - 2;
  }
  return reach;
}

// The admission holds the tick while admitting it would carry the oldest
// owed correction out of every episode's reach; the retry then opens the
// episode that applies it. A hold that outlasts its bound is a desync.
bool owed_hold(RNetRbDriver *d) {
  uint32_t tick, floor;
  int seat;
  // Tells a hold that goes on from a new one, so the clock starts and the line is logged once per
  // hold.
  const bool was = d->owed_holding;
  d->owed_holding = false;
  if (!rb_oldest_correction(d, &tick, &seat) || !rb_snapshot_floor(d, tick, &floor) ||
      d->sim - floor < owed_reach(d)) {
    // Clearing the stamp makes the next hold start with a fresh time bound.
    d->owed_hold_ms = 0;
    return false;
  }
  d->owed_holding = true;
  if (!was || !d->owed_hold_ms) {
    // Zero means "no hold", so the lowest bit is forced on. The stamp may then lie 1 ms ahead of
    // the clock, which rb_elapsed copes with.
    d->owed_hold_ms = rb_now(d) | 1;
    rb_log(d, "RB correction hold at sim=%u — tick=%u slot=%d is owed and must stay within reach (load %u)\n", d->sim,
           tick, seat, floor);
  } else if (!d->quiesce && rb_elapsed(d, d->owed_hold_ms, RB_OWED_HOLD_MAX_MS)) {
    char what[48];
    snprintf(what, sizeof(what), "stayed owed for %u ms", RB_OWED_HOLD_MAX_MS);
    // Reached on each poll past the bound. The reason text stays the same for the same correction,
    // so rb_note_desync drops the repeats while the first is still pending.
    rb_note_correction_desync(d, tick, seat, what);
  }
  return true;
}

// Collects one row per seat for tick sim, publishes them and returns 1, or returns 0 with
// stall_tag set. sim does not move here; finish_frame advances it after the host has run the tick.
// A stall inside the seat loop leaves the rows of earlier seats in the history, and the next poll
// puts them again for the same tick.
int admit(RNetRbDriver *d) {
  RNetSession *s = rb_session(d);
  RNetSessionStats st;
  rnet_session_get_stats(s, &st);
  const uint32_t peers = rb_peer_mask(d);
  const bool several = popcount8(peers) > 1;
  if (several) {
    bool any = false;
    uint32_t slowest = 0;
    for (int seat = 0; seat < RNET_RB_SEATS; seat++) {
      uint32_t tip;
      if (!(peers >> seat & 1) || !rnet_session_remote_tip(s, seat, &tip)) continue;
      // With several peers the one furthest behind sets the pace. Tips of 105 and 102 at sim 100
      // give tip 102 and lead 2. The signed difference keeps the order right across a wrap of the
      // counter.
      if (!any || (int32_t)(tip - slowest) < 0) slowest = tip;
      any = true;
    }
    if (any) {
      st.remote_tip = slowest;
      st.remote_lead = (int32_t)(slowest - d->sim);
    }
  }
  rnet_sched_sync_delay_from_session();
  if (d->prediction_follows) {
    // A longer delay on its way widens the window at once: the ticks up to
    // its first run at the short delay on predictions anyway, and holding
    // them in freezes only puts that first tick off.
    const int32_t pending = rnet_session_pending_delay(s);
    d->prediction = prediction_for(pending > delay_cell(d) ? pending : delay_cell(d));
  }
  // The local input is prepared once per tick, however often a held tick is polled. A failed
  // attempt leaves prepared_tick behind, so the next poll tries again.
  if (!d->prepared || d->prepared_tick != d->sim) {
    if (rnet_session_prepare_local_tip(s, d->sim)) {
      d->prepared = true;
      d->prepared_tick = d->sim;
    }
  }
  // The holds come before the seat loop, so a held tick has put no row in the history and counted
  // no forced misprediction.
  if (owed_hold(d)) {
    d->stall_tag = "correction_hold";
    return 0;
  }
  const uint32_t wire = rnet_sched_wire_for_sim(d->sim);
  if (rnet_sched_pre_admit(d->sim, wire, &st)) {
    // Copied so that stall_tag points into the driver and does not depend on how long the
    // scheduler's text lives.
    snprintf(d->stall_buf, sizeof(d->stall_buf), "%s", rnet_sched_admit_stall_tag());
    d->stall_tag = d->stall_buf;
    return 0;
  }
  const uint32_t slots = rb_slots(d), local = rb_local(d);
  bool invented = false;
  for (uint32_t seat = 0; seat < slots; seat++) {
    RNetInputRow row = {};
    RNetWireRow sample;
    if (seat == local) {
      if (rnet_session_peek_input(s, (int)seat, wire, &sample)) {
        decode_row(d, (int)seat, sample, d->sim, &row);
        if (d->host.admit_sample) d->host.admit_sample(d->host.user, (int)seat, d->sim, &sample);
      } else {
        // Our own seat is never predicted: without a published sample it runs on the neutral row,
        // which is marked as real.
        d->host.neutral_row(d->host.user, (int)seat, &row);
        row.tick = d->sim;
        row.present = 1;
        row.invented = 0;
      }
      rnet_ih_put(&d->hist, (int)seat, &row);
      d->pub[seat] = row;
      continue;
    }
    // Validation: every Nth remote row is predicted and corrupted.
    // Counted once per tick: ticks run again after an episode count no more.
    if (d->force_mispredict && !d->quiesce && !d->refusal &&
        !(d->forced_counted[seat] && (int32_t)(d->sim - d->forced_last[seat]) <= 0)) {
      d->forced_counted[seat] = true;
      d->forced_last[seat] = d->sim;
      // The count runs over the remote rows of all seats together: with 30, every 30th counted row
      // is chosen, and it is passed over if an earlier injection is still pending.
      if (++d->forced_count % d->force_mispredict == 0 && d->forced_seat < 0) {
        d->forced_seat = (int32_t)seat;
        d->forced_tick = d->sim;
        rb_log(d, "rbe: forced late row slot=%d sim=%u (invent + corrupt)\n", (int)seat, d->sim);
      }
    }
    // Must run before the next line reads forced_seat, since it may clear it.
    if (d->forced_seat == (int32_t)seat) forced_cancel(d);
    const bool forced = d->forced_seat == (int32_t)seat;
    // A forced seat passes over a real row that is already in. The row is only peeked at, so it
    // stays in the session for the correction scan, which then finds it at odds with the
    // prediction.
    if (!forced && rnet_session_peek_remote_input(s, (int)seat, wire, &sample) && sample.valid) {
      decode_row(d, (int)seat, sample, d->sim, &row);
      if (d->host.admit_sample) d->host.admit_sample(d->host.user, (int)seat, d->sim, &sample);
      rnet_ih_put(&d->hist, (int)seat, &row);
      rnet_sched_note_remote_hit();
      d->pub[seat] = row;
      continue;
    }
    // The wait for a missing row is judged by that seat's own tip, not by the slowest peer's tip
    // put into st above.
    RNetSessionStats seat_st = st;
    uint32_t tip;
    if (several && rnet_session_remote_tip(s, (int)seat, &tip)) {
      seat_st.remote_tip = tip;
      seat_st.remote_lead = (int32_t)(tip - d->sim);
    }
    const char *tag = nullptr;
    // A non-zero result means wait: the tick is not admitted and the seat is asked again on the
    // next poll. Zero allows the prediction below.
    if (rnet_sched_on_remote_miss((int)seat, d->sim, wire, &seat_st, d->prediction, &tag)) {
      snprintf(d->stall_buf, sizeof(d->stall_buf), "%s", tag && *tag ? tag : "remote_miss");
      d->stall_tag = d->stall_buf;
      if (forced) {
        const size_t n = strlen(d->stall_buf);
        // A tag ending in "_grace" keeps the injection alive for the next poll; another stall
        // cancels it. The length test stops the suffix pointer from falling before the start of
        // the text.
        if (n < 6 || strcmp(d->stall_buf + n - 6, "_grace") != 0) {
          rb_log(d, "rbe: injected mispredict cancelled slot=%d sim=%u — scheduler stalled (%s)\n", (int)seat,
                 d->sim, d->stall_buf);
          d->forced_seat = -1;
        }
      }
      return 0;
    }
    rnet_ih_invent_hold_last(&d->hist, (int)seat, d->sim, &row);
    if (forced) {
      d->forced_row[seat] = true;
      d->forced_row_tick[seat] = d->sim;
      // The value before the corruption is kept so that the prediction of the next tick can go
      // back to it.
      d->forced_row_clean[seat] = row.buttons;
      // A mask whose low 16 bits are zero falls back to 64, so at least one bit flips here:
      // buttons 0x0001 become 0x0041.
      row.buttons ^= (uint16_t)(d->cfg.mispredict_mask & 0xFFFF ? d->cfg.mispredict_mask & 0xFFFF : 64);
      d->forced_seat = -1;
    } else if (d->forced_row[seat] && d->forced_row_tick[seat] + 1 == d->sim) {
      // One corrupted row stays one misprediction: the next prediction
      // holds the row it replaced while that row is still the corrupted one.
      RNetInputRow before;
      if (rnet_ih_get(&d->hist, (int)seat, d->sim - 1, &before) && before.invented &&
          before.buttons == row.buttons)
        row.buttons = d->forced_row_clean[seat];
    }
    // Done before the row enters the history, so the published row and the one a late real row is
    // later compared with are the same.
    rb_sanitize(d, (int)seat, &row);
    row.tick = d->sim;
    row.present = 1;
    // This mark is what makes the correction scan look at the row again once the real one is in.
    row.invented = 1;
    rnet_ih_put(&d->hist, (int)seat, &row);
    invented = true;
    d->pub[seat] = row;
  }
  rnet_sched_post_admit(invented ? 1 : 0);
  rnet_sched_clear_admit_stall();
  d->stall_tag = nullptr;
  // Saved before the tick is published, so the snapshot of tick N is the state N starts from, and
  // rewinding to N sets sim to N. An interval of 4 saves at 0, 4, 8 and so on.
  if (d->snap_interval < 2 || d->sim % d->snap_interval == 0) d->host.snap_save(d->host.user, d->sim);
  d->host.publish(d->host.user, d->sim, d->pub, (int)slots, 0);
  // Tells finish_frame that a new tick was run; 2 marks a replayed one.
  d->admitted = 1;
  return 1;
}

// At most every 50 ms: ask a seat for the digest of the tick its window
// waits on, when it is missing or differs from ours (a digest sent before
// the peer replayed that tick, whose newer one was lost, is asked again).
void digest_requests(RNetRbDriver *d) {
  const uint32_t peers = rb_peer_mask(d);
  if (!peers || (d->stage != RB_STAGE_IDLE && d->stage != RB_STAGE_TIP_HOLD)) return;
  if (d->digest_request_ms && !rb_elapsed(d, d->digest_request_ms, 50)) return;
  d->digest_request_ms = rb_now(d) | 1;
  for (int seat = 0; seat < RNET_RB_SEATS; seat++) {
    if (!(peers >> seat & 1)) continue;
    const RNetHashConfirm &w = d->hc[seat];
    // The first tick not yet confirmed, or tick 0 while the window is not valid. It is asked for
    // only if we have run it and hold our own digest of it, as there is nothing to compare
    // otherwise.
    const uint32_t next = w.valid ? w.confirmed_through + 1 : 0;
    uint32_t local, peer;
    if (next < d->sim && rnet_hc_local_digest(&w, next, &local) &&
        (!rnet_hc_peer_digest(&w, next, &peer) || peer != local))
      rb_send_sync(d, 0, next, 0, 0, seat, RB_KIND_DIGEST_REQUEST, 0);
  }
}

// A deferred follow waits for the load tick, then for the real rows of the
// ticks before it that ran on predictions.
void deferred_follow_step(RNetRbDriver *d) {
  if (!d->deferred.on || d->stage != RB_STAGE_IDLE) return;
  // A copy, because the deferral is switched off before its values go to the follower or into the
  // NACK.
  RNetRbDeferred f = d->deferred;
  uint32_t owed = 0;
  int owed_seat = -1;
  uint32_t missing = 0;
  // Our own rows must reach the later of the mismatch and target ticks, since the follower has to
  // supply them for the whole span.
  const bool sampled = rb_local_rows_through(d, f.load, f.mismatch > f.target ? f.mismatch : f.target, &missing);
  const bool reached = d->sim >= f.load && sampled;
  const bool rows_owed = reached && rb_unverified_before(d, f.load, &owed, &owed_seat);
  if (reached && !rows_owed) {
    rb_log(d, "RB follow resumed epoch=%u after %u ms — our sim=%u reached load=%u\n", f.epoch,
           rb_now(d) - f.since_ms, d->sim, f.load);
    d->deferred.on = false;
    d->follows_waited++;
    rb_open_follower(d, f.epoch, f.mismatch, f.load, f.target, f.seat, f.flags);
    return;
  }
  // The progress stamp restarts each time sim has moved. With a time-out of 2000 ms the follow is
  // refused after more than 1000 ms without a new tick, or after more than 2000 ms in all.
  if (!d->deferred.seen_ms || d->deferred.seen_sim != d->sim) {
    d->deferred.seen_sim = d->sim;
    d->deferred.seen_ms = rb_now(d) | 1;
  }
  // Half the episode time-out without a tick run here, or the whole of it.
  if (rb_elapsed(d, d->deferred.seen_ms, d->episode_timeout_ms / 2) ||
      rb_elapsed(d, f.since_ms, d->episode_timeout_ms)) {
    // The initiator's next episode loads from the tick the NACK names.
    const uint32_t frontier = rows_owed ? owed - 1 : rb_resolved(d);
    if (rows_owed)
      rb_log(d,
             "RB follow refused epoch=%u span=%u..%u — seat %d's row of tick=%u did not come within %u ms; NACK at "
             "frontier=%u\n",
             f.epoch, f.load, f.target, owed_seat, owed, rb_now(d) - f.since_ms, frontier);
    else if (d->sim >= f.load)
      rb_log(d,
             "RB follow refused epoch=%u span=%u..%u — our rows did not reach tick=%u within %u ms; NACK at "
             "frontier=%u\n",
             f.epoch, f.load, f.target, missing, rb_now(d) - f.since_ms, frontier);
    else
      rb_log(d,
             "RB follow refused epoch=%u span=%u..%u — no snapshot at load tick: our sim=%u did not reach it within "
             "%u ms; NACK at frontier=%u\n",
             f.epoch, f.load, f.target, d->sim, rb_now(d) - f.since_ms, frontier);
    d->deferred.on = false;
    rb_send_nack(d, f.epoch, f.mismatch, f.load, frontier, f.seat);
  }
}

bool peers_reachable(const RNetRbDriver *d) {
  const uint32_t peers = rb_peer_mask(d);
  // Only a single peer can make the match unreachable; with several, one that is gone does not
  // count here. The test also keeps a zero mask away from __builtin_ctz, which is undefined for 0.
  if (popcount8(peers) != 1) return true;
  return !rnet_session_peer_gone(rb_session(d), __builtin_ctz(peers));
}

}  // namespace

// ---- Shared helpers

void rb_note_late_corrections(RNetRbDriver *d, uint32_t before) {
  RNetSession *s = rb_session(d);
  if (!s) return;
  // Like correction_scan, but it only notes: no episode is opened, and the loop goes on past the
  // first hit, so each late tick before the bound is recorded.
  const uint32_t end = before < d->sim ? before : d->sim;
  const uint32_t slots = rb_slots(d), local = rb_local(d);
  for (uint32_t seat = 0; seat < slots; seat++) {
    if (seat == local) continue;
    for (uint32_t t = scan_frontier(d); t < end; t++) {
      RNetInputRow predicted, actual;
      const int decision = late_row_decision(d, s, seat, t, &predicted, &actual);
      if (decision < 0 || decision >= 2) continue;
      rnet_sched_note_mispredict(d->sim - t);
      rb_note_correction(d, t, (int)seat);
    }
  }
}

bool rb_local_rows_through(RNetRbDriver *d, uint32_t from, uint32_t to, uint32_t *missing) {
  // An observer has no rows of its own, and a reversed or overlong range is not checked; these
  // count as complete.
  if (rb_observer(d) || to < from || to - from >= RB_SPAN_MAX) return true;
  for (uint32_t t = from;; t++) {
    RNetInputRow row = {};
    // More than a test: rb_get_input_row also stores a row it takes from the published input in
    // the history.
    if (!rb_get_input_row(d, (int)rb_local(d), t, &row)) {
      if (missing) *missing = t;
      return false;
    }
    // The end test sits in the body so that a range ending at the largest uint32_t still stops.
    if (t == to) return true;
  }
}

bool rb_unverified_before(const RNetRbDriver *d, uint32_t before, uint32_t *tick, int *seat) {
  RNetSession *s = rb_session(d);
  if (!s) return false;
  const uint32_t end = before < d->sim ? before : d->sim;
  const uint32_t slots = rb_slots(d), local = rb_local(d);
  bool found = false;
  for (uint32_t seat_i = 0; seat_i < slots; seat_i++) {
    if (seat_i == local || !rb_takes_part(d, (int)seat_i)) continue;
    // The bound on *tick lets later seats search only below the best find, so the result is the
    // earliest such tick over the seats. The outputs are written only when the function returns
    // true.
    for (uint32_t t = scan_frontier(d); t < end && (!found || t < *tick); t++) {
      RNetInputRow row;
      RNetWireRow sample;
      if (!rnet_ih_get(&d->hist, (int)seat_i, t, &row) || !row.invented) continue;
      // A real row waiting in the session settles the tick although the history still holds the
      // prediction, because rb_get_input_row prefers that real row.
      if (rnet_session_peek_remote_input(s, (int)seat_i, rnet_sched_wire_for_sim(t), &sample) && sample.valid)
        continue;
      *tick = t;
      *seat = (int)seat_i;
      found = true;
      break;
    }
  }
  return found;
}

void rb_log(const RNetRbDriver *d, const char *fmt, ...) {
  char msg[4096];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(msg, sizeof(msg), fmt, ap);
  va_end(ap);
  // The tag is cut at 48 characters, so with ": " and the terminator it needs 51 bytes on top of
  // the message, and 64 are there.
  char line[4096 + 64];
  // Lines that begin with "rbe: " carry their own prefix and go out without the tag.
  if (strncmp(msg, "rbe: ", 5) == 0)
    snprintf(line, sizeof(line), "%s", msg);
  else
    snprintf(line, sizeof(line), "%.48s: %s", d->cfg.log_tag ? d->cfg.log_tag : "rnet_rb", msg);
  if (d->host.log_line)
    d->host.log_line(d->host.user, line);
  else
    fputs(line, stderr);
}

RNetSession *rb_session(const RNetRbDriver *d) { return d->cfg.session ? *d->cfg.session : nullptr; }

uint32_t rb_local(const RNetRbDriver *d) {
  if (!d->cfg.local_seat) return 0;
  // Seat 8 is let through: with at most eight slots it lies past them and so makes an observer.
  // Values from 9 up fall back to seat 0.
  return *d->cfg.local_seat >= 9 ? 0 : *d->cfg.local_seat;
}

uint32_t rb_slots(const RNetRbDriver *d) {
  if (!d->cfg.slot_count) return 2;
  const uint32_t n = *d->cfg.slot_count;
  return n < 1 ? 1 : n > 8 ? 8 : n;
}

// In a match of two slots, a local seat of 2 or more watches and does not play.
bool rb_observer(const RNetRbDriver *d) { return rb_local(d) >= rb_slots(d); }

bool rb_takes_part(const RNetRbDriver *d, int seat) {
  if (seat < 0 || (uint32_t)seat >= rb_slots(d)) return false;
  // An empty expected mask means that each seat within the slots takes part.
  return !d->cfg.expected_mask || (d->cfg.expected_mask >> seat & 1);
}

uint32_t rb_peer_mask(const RNetRbDriver *d) {
  uint32_t mask = d->cfg.expected_mask ? d->cfg.expected_mask : 0xFF;
  // With no expected mask, three slots and local seat 1, 0xFF becomes 0x7 and then 0x5: seats 0
  // and 2. An observer clears nothing, so the players are all its peers.
  mask &= (1u << rb_slots(d)) - 1;
  const uint32_t local = rb_local(d);
  if (local < 8) mask &= ~(1u << local);
  return mask;
}

uint32_t rb_now(const RNetRbDriver *d) { return d->host.now_ms ? d->host.now_ms(d->host.user) : 0; }

// The signed difference survives a wrap of the clock and treats a stamp slightly in the future as
// not elapsed. That matters for stamps made with "| 1": 1001 read at 1000 gives -1. Exactly ms is
// not yet elapsed.
bool rb_elapsed(const RNetRbDriver *d, uint32_t since, uint32_t ms) { return (int32_t)(rb_now(d) - since) > (int32_t)ms; }

const char *rb_stage_name(int stage) {
  static const char *const kNames[] = {"idle", "sealing", "replaying", "verifying", "tiphold"};
  return stage >= 0 && stage <= 4 ? kNames[stage] : "?";
}

void rb_sanitize(const RNetRbDriver *d, int seat, RNetInputRow *row) {
  if (d->host.sanitize) d->host.sanitize(d->host.user, seat, row);
}

bool rb_get_input_row(RNetRbDriver *d, int seat, uint32_t tick, RNetInputRow *out) {
  if (seat < 0 || (uint32_t)seat >= rb_slots(d) || !out) return false;
  const bool local = (uint32_t)seat == rb_local(d);
  if (local || rb_takes_part(d, seat)) {
    // The sources are tried in order: the history, the real row in the session if the held one is
    // missing or predicted, and for our own seat the published input. A prediction with no real
    // row yet is still returned with invented set, so a caller that needs proven input must look
    // at that flag.
    const bool held = rnet_ih_get(&d->hist, seat, tick, out);
    RNetWireRow real;
    // A seat's real row that came after its tick ran on a prediction is
    // sealed as it is (the history keeps the prediction for the scan).
    if (!local && (!held || out->invented) &&
        rnet_session_peek_remote_input(rb_session(d), seat, rnet_sched_wire_for_sim(tick), &real) && real.valid) {
      decode_row(d, seat, real, tick, out);
    } else if (!held) {
      if (!local) return false;
      RNetWireRow sample;
      if (!rnet_session_peek_input(rb_session(d), seat, rnet_sched_wire_for_sim(tick), &sample)) return false;
      decode_row(d, seat, sample, tick, out);
      rb_log(d, "RB local row sealed from published input tick=%u (our tip=%u) slot=%d buttons=%04x\n", tick,
             d->sim ? d->sim - 1 : 0, seat, out->buttons);
      // Stored before rb_sanitize runs below, which then changes only the copy handed to the
      // caller.
      rnet_ih_put(&d->hist, seat, out);
    }
  } else {
    // A seat that does not take part sends nothing, so its row is decoded from an empty sample
    // instead of being waited for.
    RNetWireRow empty = {};
    empty.tick = rnet_sched_wire_for_sim(tick);
    empty.valid = 1;
    decode_row(d, seat, empty, tick, out);
  }
  rb_sanitize(d, seat, out);
  return true;
}

// While this is true the admission keeps sim where it is, so waits counted in ticks need a clock
// beside them.
bool rb_tick_held(const RNetRbDriver *d) { return d->owed_holding || d->end_holding; }

bool rb_cooling(const RNetRbDriver *d) {
  if (d->sim >= d->cooldown_until) return false;
  // A held tick would never reach cooldown_until, so the cooldown then ends by time.
  return !(rb_tick_held(d) && rb_elapsed(d, d->cooldown_ms, RB_HELD_RETRY_MS));
}

void rb_start_cooldown(RNetRbDriver *d) {
  d->cooldown_until = d->sim + RB_COOLDOWN_TICKS;
  d->cooldown_ms = rb_now(d);
}

void rb_note_desync(RNetRbDriver *d, int seat, const char *fmt, ...) {
  char why[sizeof(d->desync_why)];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(why, sizeof(why), fmt, ap);
  va_end(ap);
  // Compared as finished text, in a buffer as large as the stored one so that both are cut alike.
  // The same reason is counted once while pending; a different one replaces it and counts again.
  if (d->desync_pending && strcmp(why, d->desync_why) == 0) return;
  d->desync_pending = true;
  d->desyncs_noted++;
  d->desync_seat = seat >= 0 && seat < RNET_RB_SEATS ? seat : -1;
  snprintf(d->desync_why, sizeof(d->desync_why), "%s", why);
  rb_log(d, "RB DESYNC — %s; the peers are brought back to one state\n", why);
}

bool rb_peer_input_row(RNetRbDriver *d, int seat, uint32_t tick, RNetInputRow *out) {
  RNetWireRow sample;
  // Real rows only: there is no fall-back to the history, so a prediction never leaves this
  // function.
  if (!rnet_session_peek_remote_input(rb_session(d), seat, rnet_sched_wire_for_sim(tick), &sample) || !sample.valid)
    return false;
  decode_row(d, seat, sample, tick, out);
  rb_sanitize(d, seat, out);
  return true;
}

int rb_odd_seat(const RNetRbDriver *d, uint32_t peers_in, const uint32_t peer[RNET_RB_SEATS], uint32_t ours) {
  const int local = (int)rb_local(d);
  uint32_t all[RNET_RB_SEATS] = {}, value = 0, apart = 0;
  for (int seat = 0; seat < RNET_RB_SEATS; seat++) all[seat] = peer[seat];
  // An observer at seat 8 has no place in the array, so its digest takes no part in the vote.
  if (local < RNET_RB_SEATS) all[local] = ours;
  // A majority decides who is odd. If we are seat 0 with digest A and seats 1 and 2 sent A and B,
  // the value is A, apart is 0x4 and the result is seat 2. If the majority is not ours, we are the
  // odd one. Without a majority the first peer that differs from us is named.
  if (rb_majority(d, peers_in | 1u << local, all, &value, &apart))
    return value == ours ? (apart ? __builtin_ctz(apart) : -1) : local;
  for (int seat = 0; seat < RNET_RB_SEATS; seat++)
    if ((peers_in >> seat & 1) && peer[seat] != ours) return seat;
  return -1;
}

bool rb_majority(const RNetRbDriver *d, uint32_t have, const uint32_t digest[RNET_RB_SEATS], uint32_t *value,
                 uint32_t *apart) {
  // The count is of those who take part, ourselves included, not of the digests that are in. Below
  // three there is no vote, since two sides that differ cannot show which is wrong.
  const int n = 1 + popcount8(rb_peer_mask(d));
  if (n < 3) return false;
  for (int a = 0; a < RNET_RB_SEATS; a++) {
    if (!(have >> a & 1)) continue;
    int agree = 0;
    uint32_t differ = 0;
    for (int b = 0; b < RNET_RB_SEATS; b++) {
      if (!(have >> b & 1)) continue;
      if (digest[b] == digest[a])
        agree++;
      else
        differ |= 1u << b;
    }
    // More than half of the whole match must agree: 2 of 3, or 3 of 4. A silent peer thus counts
    // against a majority, and at most one value can win.
    if (2 * agree > n) {
      *value = digest[a];
      *apart = differ;
      return true;
    }
  }
  return false;
}

void rb_note_correction_desync(RNetRbDriver *d, uint32_t tick, int seat, const char *what) {
  // If a seat has refused or aborted the episodes, it is named as the cause; otherwise the desync
  // goes to no seat.
  if (d->refuser >= 0)
    rb_note_desync(d, d->refuser,
                   "a correction at tick %u %s: seat %d refused or aborted the %u episode(s) that would apply it", tick,
                   what, d->refuser, d->refusals);
  else
    rb_note_desync(d, -1, "a correction at tick %u (seat %d) %s", tick, seat, what);
}

bool rb_lockstep_gate(const RNetRbDriver *d) {
  // Four separate reasons, each enough alone. The match end starts it one tick early: with an end
  // at 200, ticks from 199 on run on real input only.
  return d->lockstep_pinned || d->hold_set || (d->lockstep_until && d->sim < d->lockstep_until) ||
         (d->end.state != RNET_END_NONE && d->sim + 1 >= d->end.tick);
}

uint32_t rb_resolved(const RNetRbDriver *d) { return rnet_rb_resolved_through(d->core); }

bool rb_oldest_correction(const RNetRbDriver *d, uint32_t *tick, int *seat) {
  // Limits the walk to ticks that exist, as sim - n would wrap below zero early in a match.
  const uint32_t n = d->sim < RB_CORR_TICKS ? d->sim : RB_CORR_TICKS;
  for (uint32_t t = d->sim - n; t != d->sim; t++) {
    const uint32_t i = t % RB_CORR_TICKS;
    // An entry counts only if its stored tick matches; one left from an earlier lap of the ring is
    // passed over. Walking upwards makes the first hit the oldest.
    if (d->corr_seat[i] >= 0 && d->corr_tick[i] == t) {
      *tick = t;
      *seat = d->corr_seat[i];
      return true;
    }
  }
  return false;
}

void rb_note_correction(RNetRbDriver *d, uint32_t tick, int seat) {
  // One entry per tick: a second seat at the same tick replaces the first, and the tick to replay
  // from is unchanged.
  d->corr_tick[tick % RB_CORR_TICKS] = tick;
  d->corr_seat[tick % RB_CORR_TICKS] = (int8_t)seat;
}

void rb_send_sync(RNetRbDriver *d, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, int seat,
                  int kind, int flags) {
  rnet_session_send_rb_sync(rb_session(d), epoch, mismatch, load, target, (uint8_t)(seat < 0 ? 0 : seat),
                            (uint8_t)kind, (uint8_t)flags);
}

// ---- Life cycle

RNetRbDriver *rnet_rb_driver_create(void) {
  // The memory is zeroed, so only fields whose empty value is not 0 need setting: seats use -1, as
  // 0 is a real seat.
  RNetRbDriver *d = static_cast<RNetRbDriver *>(calloc(1, sizeof(RNetRbDriver)));
  if (!d) return nullptr;
  d->forced_seat = -1;
  d->missing_seat = -1;
  d->refuser = d->desync_seat = d->desync_taken_seat = -1;
  empty_corrections(d);
  return d;
}

void rnet_rb_driver_destroy(RNetRbDriver *d) {
  if (!d) return;
  stop(d);
  free(d);
}

void rnet_rb_driver_shutdown(RNetRbDriver *d) {
  if (!d) return;
  // The core and the scheduler binding go first, then the counters. The driver stays allocated,
  // and running at false makes the per-tick calls return at once until a new start.
  stop(d);
  d->running = false;
  d->sim = 0;
  d->stage = RB_STAGE_IDLE;
  d->admitted = 0;
  d->posts = d->commits = 0;
  d->ep = {};
  d->episodes_opened = d->desyncs = 0;
  d->resim_ticks = 0;
  d->fork_has = false;
  d->stall_tag = nullptr;
}

void rnet_rb_driver_set_identity(RNetRbDriver *d, uint32_t build_id, uint32_t content_id) {
  if (!d) return;
  d->build_id = build_id;
  d->content_id = content_id;
}

void rnet_rb_driver_set_modset(RNetRbDriver *d, const char *text, RNetRbModsetFunc *check, RNetRbModsetFunc *adopt) {
  if (!d) return;
  // The text is kept as a pointer, so it must stay valid while the driver may read it. A start
  // carries it and the two functions over its clearing.
  d->modset_text = text;
  d->modset_check = check;
  d->modset_adopt = adopt;
}

int rnet_rb_driver_start(RNetRbDriver *d, const RNetRbConfig *config, const RNetRbHostCallbacks *host) {
  if (!d) return 0;
  // A driver that still runs must give up its core and scheduler binding before the memset below
  // wipes the pointers to them. The identity and mod set are set before the start, so they are
  // saved around it.
  stop(d);
  const uint32_t build_id = d->build_id, content_id = d->content_id;
  const char *modset_text = d->modset_text;
  RNetRbModsetFunc *check = d->modset_check, *adopt = d->modset_adopt;
  memset(d, 0, sizeof(*d));
  d->build_id = build_id;
  d->content_id = content_id;
  d->modset_text = modset_text;
  d->modset_check = check;
  d->modset_adopt = adopt;
  d->forced_seat = -1;
  d->missing_seat = -1;
  d->refuser = d->desync_seat = d->desync_taken_seat = -1;
  empty_corrections(d);
  if (!config || !host) {
    // Goes straight to stderr because no host table, and so no log function, has been taken over
    // yet.
    fprintf(stderr, "rnet_rb: driver start with no %s — refused\n", config ? "host" : "config");
    return 0;
  }
  d->cfg = *config;
  d->host = *host;
  for (int i = 0; i < 19; i++) {
    if (!slot_required(i, d->cfg.replay_mode) || slot_filled(d->host, i)) continue;
    rb_log(d,
           "RB start refused — host callback %s is missing. A driver with a hole in its host would run a rollback "
           "path that cannot work, with no error.\n",
           i == 6 ? "run_tick (required by RNET_RB_REPLAY_INLINE)" : kSlotNames[i]);
    // Drops the copied table again, so that nothing calls into a host that was turned down.
    d->host = {};
    return 0;
  }
  // Only the cell is tested. The session in it is read afresh through rb_session, so the host may
  // swap it, and poll_admit does nothing while it is null.
  if (!d->cfg.session) {
    rb_log(d, "RB start with no session binding — cfg.session is NULL, so there is no wire to run an episode over.\n");
    return 0;
  }
  // Has to come before the checks and the core are set up, since both take values from the
  // settings.
  read_settings(d);
  snprintf(d->chk_tag, sizeof(d->chk_tag), "%.48s: ", d->cfg.log_tag ? d->cfg.log_tag : "rnet_rb");
  // The checks keep pointers to the tag and the two variable names, which is why these are arrays
  // inside the driver and not locals.
  rnet_rb_checks_init(&d->chk, d->chk_tag, d->allow_mod_var, d->allow_mod_mismatch, d->allow_boot_var,
                      d->allow_boot_fork, d->host.request_return_to_lobby, d->host.user);
  d->chk.log_line = checks_log;
  d->chk.log_user = d;
  d->chk.build_id = d->build_id;
  // The pattern is not zero, so the forced id differs from the real one. If both sides force it,
  // equal sets compare equal again.
  d->chk.content_id = d->content_id ^ (d->force_mod_mismatch ? kContentForkPattern : 0);

  RNetRbCoreConfig cc = {};
  cc.local_seat = rb_local(d);
  cc.input_delay = (uint32_t)delay_cell(d);
  cc.seal_capacity = 0;
  cc.slot_count = rb_slots(d);
  cc.expected_peer_mask = d->cfg.expected_mask;
  cc.tip_runway = d->tip_runway;
  // A runway of 12 gives a depth of 16, one of 20 gives 20.
  cc.light_tip_max_depth = d->tip_runway > 16 ? d->tip_runway : 16;
  cc.tip_seal_slack = 0;
  RNetRbCoreHost ch = {};
  ch.user = d;
  ch.vt_save_state = core_save;
  ch.vt_load_state = core_load;
  ch.vt_advance_sim = rb_advance_sim;
  ch.vt_state_digest = core_digest;
  ch.vt_hash_confirm_through = core_confirmed;
  ch.vt_get_input_row = core_input_row;
  d->core = rnet_rb_create(&cc, &ch);
  if (!d->core) {
    rb_log(d, "RB start refused — rollback session rejected slot=%u slots=%u\n", rb_local(d), rb_slots(d));
    return 0;
  }

  const uint32_t slots = rb_slots(d);
  rnet_ih_reset(&d->hist, (int)slots);
  for (int seat = 0; seat < RNET_RB_SEATS; seat++) {
    rnet_hc_reset(&d->hc[seat]);
    if ((uint32_t)seat >= slots) continue;
    RNetInputRow row = {};
    d->host.neutral_row(d->host.user, seat, &row);
    row.tick = 0;
    row.present = 1;
    row.invented = 0;
    rnet_ih_set_neutral(&d->hist, seat, &row);
    // Tick 0 gets a neutral row for each seat, so a prediction has something to hold before the
    // first real row is in.
    rnet_ih_put(&d->hist, seat, &row);
  }
  d->rollback_on = 1;
  // The returns for a failed start lie above this line, so such a start leaves no scheduler bound
  // to this driver.
  bind_scheduler(d);
  const uint32_t peers = rb_peer_mask(d);
  // The session is told a single peer seat only if there is exactly one; otherwise -1.
  rnet_session_set_rb_peer_slot(rb_session(d), popcount8(peers) == 1 ? __builtin_ctz(peers) : -1);
  d->stage = RB_STAGE_IDLE;
  d->stage_ms = rb_now(d);
  d->running = true;
  rb_log(d, "ROLLBACK start slot=%d slots=%d D=%d P=%d snap_interval=%u snap_depth=%u (reach %u ticks) tip_runway=%u\n",
         (int)rb_local(d), (int)slots, (int)delay_cell(d), (int)d->prediction, d->snap_interval, d->cfg.snap_depth,
         d->snap_interval * d->cfg.snap_depth, d->tip_runway);
  if (d->cfg.replay_mode == 1) rb_log(d, "RB replay shape: incremental (one replayed tick per host iteration)\n");
  return 1;
}

// ---- Per tick

int rnet_rb_driver_poll_admit(RNetRbDriver *d) {
  if (!d || !d->running) return 0;
  RNetSession *s = rb_session(d);
  if (!s) return 0;
  // A replay under way takes the whole call: no messages are read and no scan runs until it leaves
  // this stage.
  if (d->stage == RB_STAGE_REPLAYING) return rb_replay_step(d);
  if (!rnet_session_is_running(s)) {
    if (d->quiesce == 1) rb_take_messages(d);
    rb_quiesce_upkeep(d, false);
    return 0;
  }
  // Messages come first, so the steps below judge the newest rows and digests. The stage steps and
  // the end check follow, and only then may a new tick be admitted.
  rb_take_messages(d);
  digest_requests(d);
  deferred_follow_step(d);
  rb_modset_step(d);
  rb_identity_step(d);
  // A retry that acted replaces the scan for this poll, so the oldest owed correction goes ahead
  // of newly found ones.
  if (!correction_retry(d)) correction_scan(d);
  switch (d->stage) {
    case RB_STAGE_TIP_HOLD: rb_step_tip_hold(d); break;
    case RB_STAGE_VERIFYING: rb_step_verifying(d); break;
    case RB_STAGE_SEALING: rb_step_sealing(d); break;
    default: break;
  }
  rb_quiesce_upkeep(d, peers_reachable(d));
  rb_chain_check(d);
  rb_end_step(d);
  // The stage is read again because the steps above may have moved it, for example from sealing to
  // replaying, and the replay then starts in this same call.
  switch (d->stage) {
    case RB_STAGE_SEALING:
    case RB_STAGE_VERIFYING: d->stall_tag = "episode"; return 0;
    case RB_STAGE_REPLAYING: return rb_replay_step(d);
    default: break;
  }
  if (d->refusal) {
    d->stall_tag = "refused";
    return 0;
  }
  if (rb_end_gate(d)) return 0;
  if (d->hold_set && d->sim >= d->hold_tick) {
    if (!d->hold_reached) {
      d->hold_reached = true;
      rb_log(d, "RB hold reached at %u\n", d->sim);
    }
    d->stall_tag = "session_hold";
    return 0;
  }
  return admit(d);
}

void rnet_rb_driver_finish_frame(RNetRbDriver *d) {
  if (!d || !d->running) return;
  // Read and cleared at once, so a second call, or one without an admitted tick, advances nothing.
  const int kind = d->admitted;
  d->admitted = 0;
  if (kind == 2 && d->stage == RB_STAGE_REPLAYING) {
    rb_replay_step_done(d);
    return;
  }
  if (d->in_resim || kind != 1) return;
  // Taken after the host has run the tick and before sim moves on, so it is the digest of the
  // state after tick sim.
  uint32_t digest = d->host.digest_master(d->host.user);
  if (d->sim == 0 && d->force_boot_fork) {
    digest ^= kBootForkPattern;
    rb_log(d, "rbe: forced boot fork — publishing %08x for tick 0\n", digest);
  }
  const uint32_t peers = rb_peer_mask(d);
  for (int seat = 0; seat < RNET_RB_SEATS; seat++)
    if (peers >> seat & 1) rnet_hc_note_local(&d->hc[seat], d->sim, digest);
  RNetSession *s = rb_session(d);
  rnet_session_send_rb_frame_commit(s, d->sim, digest);
  d->sim++;
  rnet_session_set_sim_tick(s, d->sim);
  if (d->sim > 129) {
    // At sim 200 this is tick 71, just below the scan's lower bound of 72. A correction still owed
    // there can no longer be served from the history.
    const uint32_t old = d->sim - 129, i = old % RB_CORR_TICKS;
    if (d->corr_seat[i] >= 0 && d->corr_tick[i] == old) {
      rb_log(d,
             "RB correction LOST tick=%u slot=%d — it aged out of the input history before any episode could replay "
             "it. This peer ran that tick on input its owner never sent; unless the guest ignored that input, the "
             "peers now differ.\n",
             old, d->corr_seat[i]);
      rb_note_correction_desync(d, old, d->corr_seat[i], "aged out");
      d->corr_seat[i] = -1;
    }
  }
  if (d->lockstep_until && d->sim >= d->lockstep_until) {
    rb_log(d, "RB lockstep released at %u — predicting again\n", d->sim);
    d->lockstep_until = 0;
  }
  rb_identity_step(d);
  bool any = false;
  uint32_t lowest = 0;
  for (int seat = 0; seat < RNET_RB_SEATS; seat++) {
    if (!(peers >> seat & 1)) continue;
    rnet_hc_heal_stale_gap(&d->hc[seat]);
    // One peer without a valid window withdraws the whole result, so the core is not told of a
    // convergence that this peer has not shown.
    if (!d->hc[seat].valid) {
      any = false;
      lowest = 0;
      break;
    }
    const uint32_t c = rnet_hc_resolved_through(&d->hc[seat]);
    // The slowest peer sets the value: 40, 37 and 45 give 37.
    if (!any || c < lowest) lowest = c;
    any = true;
  }
  rb_chain_check(d);
  if (any) rnet_rb_set_peer_convergence(d->core, lowest);
}

int rnet_rb_driver_take_desync(RNetRbDriver *d, char *why, int size) {
  if (!d || !d->desync_pending) return 0;
  d->desync_pending = false;
  // The seat is set aside with the taken desync, so rnet_rb_driver_desync_seat and the report
  // still name it if another one is noted meanwhile.
  d->desync_taken_seat = d->desync_seat;
  if (why && size > 0) snprintf(why, (size_t)size, "%s", d->desync_why);
  return 1;
}

int rnet_rb_driver_desync_seat(const RNetRbDriver *d) { return d ? d->desync_taken_seat : -1; }

void rnet_rb_driver_report_desync(RNetRbDriver *d) {
  if (!d || !d->running || rb_local(d) == 0) return;
  // The target word names the seat the desync is owed to, plus one (older
  // builds send 0 there: none).
  const uint32_t owed = d->desync_taken_seat >= 0 ? (uint32_t)d->desync_taken_seat + 1 : 0;
  rb_send_sync(d, 0, 0, d->sim, owed, (int)rb_local(d), RB_KIND_DESYNC, 0);
}

int rnet_rb_driver_rewind_to(RNetRbDriver *d, uint32_t tick) {
  if (!d || !d->running) return 0;
  if (tick == d->sim) return 1;
  // The snapshot is loaded before anything else changes, so a failure here leaves sim, the episode
  // and the later snapshots as they were.
  if (tick > d->sim || !d->host.snap_has(d->host.user, tick) || !d->host.snap_load(d->host.user, tick)) return 0;
  if (d->stage != RB_STAGE_IDLE) {
    d->tiphold_reason = "rewound for a resync";
    rb_end_episode(d);
  }
  d->deferred.on = false;
  // Snapshots after the tick belong to the run that is being given up, and loading one later would
  // bring its state back.
  d->host.snap_drop_after(d->host.user, tick);
  rb_log(d, "RB rewound to tick %u (sim was %u)\n", tick, d->sim);
  d->sim = tick;
  rnet_session_set_sim_tick(rb_session(d), tick);
  return 1;
}

void rnet_rb_driver_resume_at(RNetRbDriver *d, uint32_t tick) {
  // Meant for a driver that has started but not run a tick; in other cases the call does nothing.
  if (!d || !d->running || d->sim != 0 || tick == 0) return;
  d->sim = tick;
  // Every seat's row of the first tick is its neutral row, as at tick 0;
  // the digests before it are of another state and are not compared.
  const uint32_t slots = rb_slots(d);
  for (uint32_t seat = 0; seat < slots; seat++) {
    RNetInputRow row = {};
    d->host.neutral_row(d->host.user, (int)seat, &row);
    row.tick = tick;
    row.present = 1;
    row.invented = 0;
    rnet_ih_put(&d->hist, (int)seat, &row);
  }
  // Resuming at 500 primes the windows at 499, so tick 500 is the first whose digests are
  // compared.
  for (int seat = 0; seat < RNET_RB_SEATS; seat++) rnet_hc_prime_after(&d->hc[seat], tick - 1);
  rnet_rb_set_peer_convergence(d->core, tick - 1);
  // The peers start from the state one of them sent: there is no boot to
  // check, and the mod set this match agreed before the resync still holds
  // (none is sent or awaited again).
  d->chk.boot_done = 1;
  d->ms_started = d->ms_settled = d->ms_agreed = true;
  rnet_session_set_sim_tick(rb_session(d), tick);
  rb_log(d, "RB resumed at tick %u\n", tick);
}

// ---- Accessors

uint32_t rnet_rb_driver_sim_tick(const RNetRbDriver *d) { return d ? d->sim : 0; }
uint32_t rnet_rb_driver_episode_count(const RNetRbDriver *d) { return d ? d->episodes_opened : 0; }
uint32_t rnet_rb_driver_invent_count(const RNetRbDriver *d) { return d ? d->hist.invented_count : 0; }
uint32_t rnet_rb_driver_promote_count(const RNetRbDriver *d) { return d ? d->hist.promoted_count : 0; }
uint64_t rnet_rb_driver_resim_ticks(const RNetRbDriver *d) { return d ? d->resim_ticks : 0; }
uint32_t rnet_rb_driver_desync_count(const RNetRbDriver *d) { return d ? d->desyncs : 0; }
uint32_t rnet_rb_driver_rtt_estimate_ms(const RNetRbDriver *d) { return d ? d->rtt : 0; }
uint32_t rnet_rb_driver_confirmed_through(const RNetRbDriver *d) { return d ? rb_resolved(d) : 0; }
uint32_t rnet_rb_driver_confirmed_remaining(const RNetRbDriver *d) {
  if (!d) return 0;
  // Without a core nothing has been resolved, so each tick run counts as remaining. With sim at
  // 120 and 110 resolved the result is 10.
  if (!d->core) return d->sim;
  const uint32_t r = rb_resolved(d);
  return d->sim > r ? d->sim - r : 0;
}
// Unlike gate_episode this counts tip hold as active, though new ticks are admitted in that stage.
bool rnet_rb_driver_episode_active(const RNetRbDriver *d) { return d && d->stage != RB_STAGE_IDLE; }
bool rnet_rb_driver_in_resim(const RNetRbDriver *d) { return d && d->in_resim; }
// The pointer may lead into a buffer that the next stall overwrites, so a caller that keeps the
// text must copy it. It is null after an admitted tick.
const char *rnet_rb_driver_stall_tag(const RNetRbDriver *d) { return d ? d->stall_tag : nullptr; }
const char *rnet_rb_driver_refusal(const RNetRbDriver *d) { return d ? d->refusal : nullptr; }
bool rnet_rb_driver_last_fork(const RNetRbDriver *d, uint32_t *tick, const char **part) {
  // Without a recorded fork the outputs are left untouched; either output pointer may be null.
  if (!d || !d->fork_has) return false;
  if (tick) *tick = d->fork_tick;
  if (part) *part = d->fork_part ? d->fork_part : "?";
  return true;
}
bool rnet_rb_driver_fork_digests(const RNetRbDriver *d, uint32_t *local, uint32_t *peer) {
  if (!d || !d->fork_has) return false;
  if (local) *local = d->fork_local;
  if (peer) *peer = d->fork_peer;
  return true;
}
