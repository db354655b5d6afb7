#include "netplay/rnet_sched.h"

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_session.h"

namespace {

// ---- Settings (read once per process, on first use) ----

struct IntSetting {
  const char *first, *second;
  int fallback, low, high;
  bool read;
  bool given;  // the environment named a value
  int value;
};

IntSetting s_zero_delay = {"RBE_RB_ZERO_DELAY", "PSX_RB_ZERO_DELAY", 0, INT32_MIN, INT32_MAX, false, false, 0};
IntSetting s_timesync = {"RBE_RB_TIMESYNC", "PSX_RB_TIMESYNC", 1, INT32_MIN, INT32_MAX, false, false, 0};
IntSetting s_auto_delay = {"RBE_RB_AUTO_DELAY", "PSX_RB_AUTO_DELAY", 1, INT32_MIN, INT32_MAX, false, false, 0};
IntSetting s_adapt_delay = {"RBE_RB_ADAPT_DELAY", "PSX_RB_ADAPT_DELAY", 1, INT32_MIN, INT32_MAX, false, false, 0};
IntSetting s_gap1_invent = {"RBE_RB_GAP1_INVENT", "PSX_RB_GAP1_INVENT", 1, INT32_MIN, INT32_MAX, false, false, 0};
IntSetting s_gap1_grace = {"RBE_RB_GAP1_GRACE_MS", "PSX_RB_GAP1_GRACE_MS", -1, 0, 40, false, false, 0};
IntSetting s_grace_floor = {"RBE_RB_INVENT_GRACE_MS", "PSX_RB_INVENT_GRACE_MS", 8, 0, 200, false, false, 0};
int s_cross_os = -1;  // -1 not read yet

// Reads a setting once; *first_read tells the caller to log it.
int setting(IntSetting &s, bool *first_read = nullptr) {
  if (first_read) *first_read = !s.read;
  if (!s.read) {
    s.read = true;
    s.value = s.fallback;
    const char *text = rnet_env(s.first, s.second);
    char *end = nullptr;
    long v = text ? strtol(text, &end, 10) : 0;
    if (text && end != text) {
      s.given = true;
      s.value = v < s.low ? s.low : v > s.high ? s.high : (int)v;
    }
  }
  return s.value;
}

bool cross_os_enabled() {
  if (s_cross_os < 0) {
    const char *text = rnet_env("RBE_CROSS_OS_PACING_DIAG", "PSX_NETPLAY_CROSS_OS_PACING_DIAG");
    s_cross_os = text && strcmp(text, "1") == 0;
  }
  return s_cross_os == 1;
}

void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));
void log_line(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  vfprintf(stderr, format, ap);
  va_end(ap);
  fflush(stderr);
}

// ---- Time ----

// Times are 32-bit milliseconds; 0 means unset, so stored times are never 0.
uint32_t stamp(uint32_t t) { return t ? t : 1; }
int32_t since(uint32_t now, uint32_t then) { return (int32_t)(now - then); }
// A deadline that is set and still ahead.
bool ahead(uint32_t now, uint32_t deadline) { return deadline && since(now, deadline) < 0; }

// At most once per period; a limiter never fired fires at once.
bool every(uint32_t *last, uint32_t now, uint32_t period_ms) {
  if (*last && since(now, *last) < (int32_t)period_ms) return false;
  *last = stamp(now);
  return true;
}

// ---- State ----

struct Stats {
  int64_t sum;
  int32_t min, max;
  uint32_t count;
  void add(int32_t v) {
    if (!count || v < min) min = v;
    if (!count || v > max) max = v;
    sum += v;
    count++;
  }
  int32_t avg() const { return count ? (int32_t)(sum / count) : 0; }
};

// Round trips in wall time, of one remote seat: its newest acknowledgement
// of our rows and the round trips of the last ones that moved it on.
constexpr uint32_t kRttRun = 3;  // round trips whose highest is one reading
// Round trips of rows sent once the seat was heard running that make the
// settled reading, and the one of them, in rising order, it takes: the
// link's jitter shows in the spread, a stall of either side only in the
// two longest.
constexpr uint32_t kRttSettled = 8;
constexpr uint32_t kRttSettledRank = 5;
struct RoundTrips {
  bool ack_known;
  uint32_t ack, count;
  uint32_t ms[kRttRun];  // the last run
  uint32_t newest_ms;    // the highest of the last run; 0 before the first run
  // When the seat's rows first came past the delay prefix (it runs); 0 not yet.
  uint32_t heard_ms;
  uint32_t settled_n;                // readings of rows sent since then
  uint32_t settled[kRttSettled];
};

// When a local row was first sent.
struct RowSent {
  uint32_t tick, ms;  // ms 0: none
};
constexpr uint32_t kRowsSent = 256;

// Reset by bind and reset_session.
struct State {
  char stall[80];
  // Tip tracker
  bool tip_seen, tip_advanced;
  uint32_t tip_last, tip_time, tip_ema;
  // Timesync
  uint32_t ts_tick_ema, ts_debt, ts_pegged, ts_off_until, ts_last_wire, ts_last_wire_time, ts_hold_until;
  bool ts_logged;
  uint32_t mispredicts;
  uint64_t mispredict_age_sum;
  uint32_t mispredict_age_max, notes_applied, notes_suppressed_rb, notes_suppressed_off, debt_added;
  Stats phase_lead;
  uint32_t phase_debt_at, notes_suppressed_behind;
  // Link estimate from the remote seats' rows and their acknowledgements
  // of ours, in sixteenths of a tick: how far this side runs ahead of its
  // slowest peer (the two sides' figures are opposite, so only the one
  // ahead is ever paced) and the round trip.
  bool link_known, link_sampled, link_restart;
  uint32_t link_sim, link_hold_until;
  int32_t link_delay;
  int32_t link_ahead_x16;
  uint32_t link_rtt_x16;
  // Automatic delay window; no sample is taken before every seat is heard
  // running (a start's waits are not the link's), nor before the hold time
  // (a delay change reaches the peers' rows a round trip later)
  bool ad_heard;
  uint32_t ad_hold_until;
  uint32_t ad_ticks, ad_misses, ad_late_count, ad_late_sum, ad_late_max;
  int64_t ad_lead_sum;
  int32_t ad_lead_min;
  uint32_t ad_hist[64];  // the window's leads -31..32, for its low percentile
  bool ad_miss_pending;
  uint32_t ad_miss_start;
  uint32_t transit_x16;
  bool transit_known;
  // Round trips in wall time
  RowSent rows_sent[kRowsSent];
  RoundTrips rtt[RNET_SLOTS_MAX];
  // The delay the first readings asked for (0: none yet); the settled
  // reading asks once more, and no more then or once a window changed it
  int rtt_asked;
  bool rtt_done;
  // The last time a freeze was entered after the last delay change
  uint32_t freeze_since_change;
  // Cushion
  bool cushion_pending;
  uint32_t cushion_start, catchup_until;
  // Prediction-cap freeze
  bool frozen;
  uint32_t freeze_window_entries, freeze_window_start, freeze_last_entry, last_bump;
  // Gap 1
  uint32_t gap1_shrink_until, gap1_expire_streak;
  // Counters
  uint32_t invent_gap[3], gap1_grace_stalls, gap1_case_a, gap1_case_b;
  uint32_t invent_runway_empty, invent_tip_stale, invent_gap1, cushion_waits, freeze_stalls, freeze_entries;
  // Scorecard window
  bool sc_open;
  uint32_t sc_start, sc_episodes, sc_gap1, sc_tip_stale, sc_miss_need;
  uint64_t sc_replay;
  Stats sc_lead, sc_slack;
  bool sc_sim_seen;
  uint32_t sc_last_sim;
  bool boot_wait_logged;
};

struct GraceSeat {
  bool active;
  uint32_t wire, start;
  bool expired, budget_logged;
};

// Survives rebinding.
struct Process {
  // Automatic delay memory
  uint32_t ad_last_eval, ad_streak, ad_last_change;
  int ad_last_target = -1;
  // Invent grace
  GraceSeat grace[8];
  uint32_t grace_tick_ema, grace_expire_streak, grace_off_until;
  // Per-wire markers
  bool miss_wire_set;
  uint32_t miss_wire;
  bool ladder_wire_set;
  uint32_t ladder_wire, ladder_start;
  bool cushion_wait_wire_set, gap1_grace_wire_set;
  uint32_t cushion_wait_wire, gap1_grace_wire;
  // Rate limiters and once-only lines
  uint32_t runway_line, phase_line, cross_line, keep_line, hole_line, invent_line, invent_burst, stats_line;
  uint32_t hole_need, hole_tip;
  bool hole_seen;
  bool floor_logged, consumption_logged;
  // Increments since the previous cross-platform line
  uint32_t cross_debt_added, cross_gap[3], cross_gap1_grace, cross_tip_stale, cross_runway, cross_cushion;
};

RNetSchedBinding s_bind;
State s_st;
Process s_proc;

// ---- Binding reads ----

uint32_t now() { return s_bind.now_ms ? s_bind.now_ms(s_bind.user) : 0; }
int delay_d() { return s_bind.delay ? *s_bind.delay : 0; }
int prediction_p() { return s_bind.prediction ? *s_bind.prediction : 0; }
int local_slot() { return s_bind.local_slot ? *s_bind.local_slot : -1; }
RNetSession *session() { return s_bind.session ? *s_bind.session : nullptr; }
bool gate(bool (*fn)(void *)) { return fn && fn(s_bind.user); }
bool media_hold() { return gate(s_bind.media_hold); }
bool episode_active() { return gate(s_bind.episode_active); }
bool tip_holding() { return gate(s_bind.tip_holding); }
uint32_t rtt_raw() { return s_bind.rtt_ms ? s_bind.rtt_ms(s_bind.user) : 0; }

// Synthetic round-trip time from D, or the measured one when trusted and larger.
uint32_t invent_rtt_ms(uint32_t *raw_out = nullptr) {
  const int d = delay_d();
  uint32_t synth = 17;
  if (d >= 1) {
    const int64_t v = (int64_t)d * 17 / 4;
    synth = (uint32_t)(v < 8 ? 8 : v > 24 ? 24 : v);
  }
  const uint32_t raw = rtt_raw();
  if (raw >= 4 && raw > synth) synth = raw;
  if (raw_out) *raw_out = raw;
  return synth;
}

bool timesync_on(uint32_t t) { return setting(s_timesync) != 0 && !ahead(t, s_st.ts_off_until); }

void set_stall(const char *text) {
  if (!text) text = "";
  snprintf(s_st.stall, sizeof(s_st.stall), "%s", text);
}

double transit_ticks() { return s_st.transit_x16 / 16.0; }

uint32_t tick_ms() { return s_st.ts_tick_ema ? s_st.ts_tick_ema : 17; }

// One-way transit in whole ticks from the link estimate (half the round
// trip); -1 while unknown.
int link_transit() { return s_st.link_known ? (int)((s_st.link_rtt_x16 + 16) / 32) : -1; }

// The link estimate, once per sim tick, from every remote seat whose rows
// and acknowledgement are in. A seat's newest row is its sim when it sent
// it plus D; its acknowledgement is our newest row it held then, our sim a
// transit earlier plus D. So, with equal transits both ways,
// sim + ack + D - 2 x tip is twice how far this side runs ahead of that
// seat, and sim + D - ack the round trip, whatever the transit is.
void link_sample(uint32_t sim, uint32_t t) {
  RNetSession *s = session();
  if (!s || (s_st.link_sampled && s_st.link_sim == sim)) return;
  s_st.link_sampled = true;
  s_st.link_sim = sim;
  const int64_t d = delay_d() < 0 ? 0 : delay_d();
  // A new delay reaches the peers' rows and their acknowledgements a
  // transit and a round trip later: the figures between are of neither
  // delay, so the estimate starts again after them.
  if (d != s_st.link_delay) {
    const uint32_t rtt_ms = s_st.link_known ? s_st.link_rtt_x16 * tick_ms() / 16 : 0;
    s_st.link_hold_until = stamp(t + 2 * rtt_ms + 250);
    s_st.link_delay = (int32_t)d;
    s_st.link_restart = true;
  }
  if (ahead(t, s_st.link_hold_until)) return;
  const int local = rnet_session_local_slot(s);
  bool any = false;
  int64_t ahead_x2 = 0, rtt = 0;
  for (int seat = 0; seat < RNET_SLOTS_MAX; seat++) {
    uint32_t tip, ack;
    if (seat == local || !rnet_session_remote_tip(s, seat, &tip) || !rnet_session_peer_ack(s, seat, &ack)) continue;
    const int64_t a = (int64_t)sim + ack + d - 2 * (int64_t)tip;
    const int64_t r = (int64_t)sim + d - ack;
    if (!any || a > ahead_x2) ahead_x2 = a;
    if (!any || r > rtt) rtt = r;
    any = true;
  }
  if (!any) return;
  ahead_x2 = ahead_x2 < -64 ? -64 : ahead_x2 > 64 ? 64 : ahead_x2;
  rtt = rtt < 0 ? 0 : rtt > 128 ? 128 : rtt;
  const int32_t a16 = (int32_t)ahead_x2 * 8, r16 = (int32_t)rtt * 16;
  if (!s_st.link_known || s_st.link_restart) {
    s_st.link_restart = false;
    s_st.link_ahead_x16 = a16;
    s_st.link_rtt_x16 = (uint32_t)r16;
    s_st.link_known = true;
  } else {
    s_st.link_ahead_x16 = (15 * s_st.link_ahead_x16 + a16) / 16;
    s_st.link_rtt_x16 = (15 * s_st.link_rtt_x16 + (uint32_t)r16) / 16;
  }
}

// ---- Round trips in wall time ----

// The delay a round trip asks for: its half in ticks of 1/60.099 s, and two
// ticks for a lost datagram and the phase of the ticks.
int delay_for_round_trip(uint32_t rtt_ms) {
  return (int)(((uint64_t)rtt_ms * 60099u / 2 + 999999u) / 1000000u) + 2;
}

// The sim tick's newest local row goes out now (the driver prepares it
// before it asks for admission); only its first sending counts.
void note_row_sent(uint32_t sim, uint32_t t) {
  const uint32_t row = sim + (uint32_t)(delay_d() < 0 ? 0 : delay_d());
  RowSent &r = s_st.rows_sent[row % kRowsSent];
  if (r.ms && r.tick == row) return;
  r.tick = row;
  r.ms = stamp(t);
}

// A seat's acknowledgement that moves on names the newest of our rows it
// held when it answered: the time since that row went out is a round trip,
// whatever pace the match keeps meanwhile (the link estimate counts ticks,
// of which a start still waiting for its rows plays few). The highest of
// each run of 3 gives a first reading. Rows sent before the seat was heard
// running waited there for it to start and read long (1.5 to 3 times the
// link's round trip), so the settled reading is taken from the first 8
// rows sent once its rows came past the delay prefix. A start that waits
// for its rows sends few of them, so the runs are short. The session tells
// when the acknowledgement came, so one that came while admission was held
// (an episode) reads no longer for it.
void sample_round_trips(uint32_t t) {
  RNetSession *s = session();
  if (!s) return;
  const int local = rnet_session_local_slot(s);
  const uint32_t prefix = (uint32_t)(delay_d() > 2 ? delay_d() : 2);
  for (int seat = 0; seat < RNET_SLOTS_MAX; seat++) {
    uint32_t ack, tip;
    if (seat == local || !rnet_session_peer_ack(s, seat, &ack)) continue;
    RoundTrips &r = s_st.rtt[seat];
    if (!r.heard_ms && rnet_session_remote_tip(s, seat, &tip) && tip > prefix) r.heard_ms = stamp(t);
    if (r.ack_known && (int32_t)(ack - r.ack) <= 0) continue;
    r.ack_known = true;
    r.ack = ack;
    const RowSent &row = s_st.rows_sent[ack % kRowsSent];
    const int64_t age = rnet_session_peer_ack_age_ms(s, seat);
    const int64_t ms = age >= 0 && row.ms && row.tick == ack ? since(t, row.ms) - age : -1;
    if (ms < 0 || ms > 4000) continue;
    if (r.heard_ms && since(row.ms, r.heard_ms) >= 0 && r.settled_n < kRttSettled)
      r.settled[r.settled_n++] = (uint32_t)ms;
    r.ms[r.count++ % kRttRun] = (uint32_t)ms;
    if (r.count < kRttRun) continue;
    uint32_t newer = 0;
    for (uint32_t i = 0; i < kRttRun; i++) newer = r.ms[i] > newer ? r.ms[i] : newer;
    r.newest_ms = newer;
  }
}

// The round trip of the slowest seat, once every seat heard from has a
// run of readings (settled: once every one has its settled reading); 0
// before.
uint32_t round_trip(bool settled) {
  uint32_t high = 0;
  for (const RoundTrips &r : s_st.rtt) {
    uint32_t ms = r.newest_ms;
    if (settled) {
      uint32_t sorted[kRttSettled];
      memcpy(sorted, r.settled, sizeof(sorted));
      std::sort(sorted, sorted + kRttSettled);
      ms = r.settled_n == kRttSettled ? sorted[kRttSettledRank] : 0;
    }
    if (r.count && !ms) return 0;
    if (ms > high) high = ms;
  }
  return high;
}

// Asks the peers for another delay; 1 when asked. A change already on its
// way to this delay or a longer one stands: a shorter one would undo it
// before it applies.
int ask_delay(RNetSession *s, int delay) {
  const int pending = rnet_session_pending_delay(s);
  if (pending && pending >= delay) return 0;
  return rnet_session_request_delay_change(s, delay);
}

// ---- Lines ----

void maybe_log_stats(uint32_t t) {
  if (!every(&s_proc.stats_line, t, 5000)) return;
  log_line(
      "rbe: admit stats invent_gap1=%u gap2=%u gap3+=%u gap1_grace=%u gap1_case_a=%u gap1_case_b=%u tip_ema=%u "
      "invent_runway_empty=%u invent_tip_stale=%u invent_gap1_legacy=%u cushion_wait=%u pcap_stalls=%u "
      "pcap_enters=%u freeze=%d D=%d P=%d cushion=%d mispredict=%u note_late=%u suppressed_rb=%u "
      "suppressed_off=%u debt_ms=%u debt_added=%u\n",
      s_st.invent_gap[0], s_st.invent_gap[1], s_st.invent_gap[2], s_st.gap1_grace_stalls, s_st.gap1_case_a,
      s_st.gap1_case_b, s_st.tip_ema, s_st.invent_runway_empty, s_st.invent_tip_stale, s_st.invent_gap1,
      s_st.cushion_waits, s_st.freeze_stalls, s_st.freeze_entries, s_st.frozen ? 1 : 0, delay_d(), prediction_p(),
      s_st.cushion_pending ? 1 : 0, s_st.mispredicts, s_st.notes_applied, s_st.notes_suppressed_rb,
      s_st.notes_suppressed_off, s_st.ts_debt, s_st.debt_added);
}

// Increments of a counter since the previous cross-platform line.
uint32_t delta(uint32_t current, uint32_t *mark) {
  uint32_t d = current >= *mark ? current - *mark : current;
  *mark = current;
  return d;
}

void maybe_log_cross_os(uint32_t t, uint32_t sim, int32_t lead) {
  if (!cross_os_enabled() || !every(&s_proc.cross_line, t, 1000)) return;
  const uint32_t hold = ahead(t, s_st.ts_hold_until) ? (uint32_t)-since(t, s_st.ts_hold_until) : 0;
  const uint32_t tip_age = s_st.tip_advanced ? (uint32_t)since(t, s_st.tip_time) : 0;
  Process &p = s_proc;
  const uint32_t d_debt = delta(s_st.debt_added, &p.cross_debt_added);
  const uint32_t d_gap1 = delta(s_st.invent_gap[0], &p.cross_gap[0]);
  const uint32_t d_gap2 = delta(s_st.invent_gap[1], &p.cross_gap[1]);
  const uint32_t d_gap3 = delta(s_st.invent_gap[2], &p.cross_gap[2]);
  const uint32_t d_grace = delta(s_st.gap1_grace_stalls, &p.cross_gap1_grace);
  const uint32_t d_stale = delta(s_st.invent_tip_stale, &p.cross_tip_stale);
  const uint32_t d_runway = delta(s_st.invent_runway_empty, &p.cross_runway);
  const uint32_t d_cushion = delta(s_st.cushion_waits, &p.cross_cushion);
  log_line(
      "rbe: cross_os_pacing platform=%s slot=%d sim=%u hr=%u remote_lead=%d D=%d P=%d tip_ema=%u tip_age=%u "
      "debt_ms=%u d_debt_added=%u d_invent_gap1=%u gap2=%u gap3+=%u grace=%u tip_stale=%u runway=%u "
      "cushion_wait=%u stall=%s freeze=%d cushion=%d\n",
      "linux", local_slot(), sim, hold, lead, delay_d(), prediction_p(), s_st.tip_ema, tip_age, s_st.ts_debt, d_debt,
      d_gap1, d_gap2, d_gap3, d_grace, d_stale, d_runway, d_cushion, s_st.stall[0] ? s_st.stall : "-",
      s_st.frozen ? 1 : 0, s_st.cushion_pending ? 1 : 0);
}

// ---- Pre-admission steps ----

void track_tip(uint32_t tip, uint32_t t) {
  if (!s_st.tip_seen) {
    s_st.tip_seen = true;
  } else if (tip != s_st.tip_last) {
    const int32_t gap = since(t, s_st.tip_time);
    if (gap >= 1 && gap <= 250)
      s_st.tip_ema = s_st.tip_ema ? (3 * s_st.tip_ema + (uint32_t)gap) / 4 : (uint32_t)gap;
    s_st.tip_advanced = true;
  } else {
    return;
  }
  s_st.tip_last = tip;
  s_st.tip_time = stamp(t);
}

// Timesync pacing; true while the tick is held.
bool pace(uint32_t wire, uint32_t t) {
  if (media_hold()) {
    s_st.ts_debt = 0;
    s_st.ts_hold_until = 0;
    s_st.ts_logged = false;
    return false;
  }
  if (wire != s_st.ts_last_wire) {
    const int32_t gap = since(t, s_st.ts_last_wire_time);
    if (s_st.ts_last_wire != 0 && wire == s_st.ts_last_wire + 1 && gap >= 1 && gap <= 250)
      s_st.ts_tick_ema = s_st.ts_tick_ema ? (7 * s_st.ts_tick_ema + (uint32_t)gap) / 8 : (uint32_t)gap;
    s_st.ts_last_wire = wire;
    s_st.ts_last_wire_time = stamp(t);
    if (s_st.ts_debt) {
      const uint32_t before = s_st.ts_debt;
      const uint32_t shave = before < 6 ? before : 6;
      s_st.ts_debt -= shave;
      s_st.ts_hold_until = stamp(t + shave);
      if (before < 7) s_st.ts_logged = false;
      if (!s_st.ts_logged)
        log_line("rbe: timesync pacing (debt=%u ms tick=%u ms — shaving <=6 ms/tick)\n", before, s_st.ts_tick_ema);
      s_st.ts_logged = true;
    }
  }
  if (ahead(t, s_st.ts_hold_until)) return true;
  s_st.ts_hold_until = 0;
  return false;
}

// Debt while this side runs a tick or more ahead of its slowest peer (the
// link estimate): half the lead, at most once per settling time (the pacing
// shaved, a round trip, the estimate's average). The peer behind sees
// itself behind and adds none, so the two never slow down together.
void phase_control(uint32_t t) {
  if (media_hold() || episode_active() || tip_holding() || gate(s_bind.lockstep_no_invent) || !s_st.link_known ||
      s_st.link_restart || ahead(t, s_st.link_hold_until))
    return;
  if (s_st.link_ahead_x16 < 16) return;
  const uint32_t tick = tick_ms();
  const uint32_t rtt_ms = s_st.link_rtt_x16 * tick / 16;
  const uint32_t settle = rtt_ms + 400 > 500 ? rtt_ms + 400 : 500;
  if (s_st.phase_debt_at && since(t, s_st.phase_debt_at) < (int32_t)settle) return;
  s_st.phase_debt_at = stamp(t);
  // A start where one side began a transit before the other is made up
  // in one step.
  const uint32_t cap = 8 * tick;
  const uint32_t add = (uint32_t)s_st.link_ahead_x16 * tick / 32;
  const uint32_t debt = s_st.ts_debt + add < cap ? s_st.ts_debt + add : cap;
  if (debt > s_st.ts_debt) s_st.debt_added += debt - s_st.ts_debt;
  s_st.ts_debt = debt;
}

void periodic_lines(uint32_t sim, uint32_t wire, const RNetSessionStats *stats, uint32_t t) {
  const int d = delay_d();
  if (every(&s_proc.runway_line, t, 1000)) {
    uint32_t raw = 0;
    const uint32_t rtt = invent_rtt_ms(&raw);
    const int32_t depth = (int32_t)(wire - stats->remote_tip);
    log_line(
        "rbe: runway sim=%u wire=%u remote_tip=%u D=%d P=%d pred_depth=%u remote_lead=%d runway_rem=%d cushion=%d "
        "rtt=%u rtt_raw=%u\n",
        sim, wire, stats->remote_tip, d < 0 ? 0 : d, prediction_p(), depth < 0 ? 0u : (uint32_t)depth,
        stats->remote_lead, stats->remote_lead, s_st.cushion_pending ? 1 : 0, rtt, raw);
  }
  if (every(&s_proc.phase_line, t, 1000)) {
    const Stats &l = s_st.phase_lead;
    log_line(
        "rbe: phase ctrl slot=%d sim=%u lead=%d lead_avg=%d lead_min=%d lead_max=%d debt_ms=%u debt_added=%u "
        "mispredict=%u mispredict_age_avg=%u mispredict_age_max=%u note_late=%u suppressed_rb=%u "
        "suppressed_off=%u D=%d suppressed_behind=%u ahead=%.2f rtt_ticks=%.1f\n",
        local_slot(), sim, stats->remote_lead, l.avg(), l.count ? l.min : 0, l.count ? l.max : 0, s_st.ts_debt,
        s_st.debt_added, s_st.mispredicts,
        s_st.mispredicts ? (uint32_t)(s_st.mispredict_age_sum / s_st.mispredicts) : 0, s_st.mispredict_age_max,
        s_st.notes_applied, s_st.notes_suppressed_rb, s_st.notes_suppressed_off, d, s_st.notes_suppressed_behind,
        s_st.link_ahead_x16 / 16.0, s_st.link_rtt_x16 / 16.0);
    s_st.phase_lead = Stats{};
  }
  maybe_log_cross_os(t, sim, stats->remote_lead);
}

// The lowest delay rollback plays at.
int delay_floor() { return s_bind.delay_floor_high ? 6 : 3; }

// Before the windows change it, the host proposes the delay the round trip
// asks for, up to the longest the session takes: first, to raise it, as
// soon as every seat has a run of readings (a start's first rows waited for
// the peer and read long, which only errs high), then once, higher or
// lower, from the settled reading. A change of its own on the way is left
// to apply first: asking again would put it off.
void seed_delay(RNetSession *s, uint32_t t) {
  Process &p = s_proc;
  State &st = s_st;
  if (st.rtt_done || (!st.rtt_asked && p.ad_last_change)) return;
  const uint32_t settled = round_trip(true);
  const uint32_t rtt_ms = settled ? settled : st.rtt_asked ? 0 : round_trip(false);
  if (!rtt_ms) return;
  const int want = delay_for_round_trip(rtt_ms);
  const int target = want > RNET_DELAY_MAX ? RNET_DELAY_MAX : want < delay_floor() ? delay_floor() : want;
  const int d = delay_d();
  const int pending = rnet_session_pending_delay(s);
  if (st.rtt_asked && pending) return;
  if (settled) st.rtt_done = true;
  if (settled ? target == d : target <= d) return;
  if (target < d ? rnet_session_request_delay_change(s, target) != 1 : ask_delay(s, target) != 1) return;
  st.rtt_asked = target;
  p.ad_last_change = stamp(t);
  p.ad_last_target = target;
  p.ad_streak = 0;
  log_line("rbe: auto delay %d → %d (round trip %u ms%s: a transit of %d ticks%s)\n", d, target, rtt_ms,
           settled ? " once the link settled" : ", first readings", want - 2,
           want > target ? "; the longest delay the session takes" : "");
}

// Automatic delay: at most every 5 s the host proposes a delay from the
// window's misses, lateness and lead.
constexpr int32_t kDecreaseAfterMs = 10000;

// The window starts again: once the peers run, and after a new delay, whose
// window's rows were of the old one, as are those on their way, a round
// trip's worth (the peers' acknowledgements of them and their own rows):
// it starts after them.
void restart_arrival_window(uint32_t t, bool hold) {
  State &st = s_st;
  uint32_t rtt_ms = 0;
  for (const RoundTrips &r : st.rtt) rtt_ms = r.newest_ms > rtt_ms ? r.newest_ms : rtt_ms;
  if (!rtt_ms && st.link_known) rtt_ms = st.link_rtt_x16 * tick_ms() / 16;
  st.ad_hold_until = hold ? stamp(t + 2 * rtt_ms + 250) : 0;
  st.ad_ticks = st.ad_misses = st.ad_late_count = st.ad_late_sum = st.ad_late_max = 0;
  st.ad_lead_sum = 0;
  st.ad_lead_min = 0;
  memset(st.ad_hist, 0, sizeof(st.ad_hist));
  st.ad_miss_pending = false;
  st.freeze_since_change = 0;
}

void auto_delay(uint32_t t) {
  bool first = false;
  const bool on = setting(s_auto_delay, &first) != 0;
  if (first && on)
    log_line("rbe: auto delay ON (§57: D provisioned from arrival misses/lateness, host-proposed; "
             "RBE_RB_AUTO_DELAY=0 off)\n");
  RNetSession *s = session();
  if (on && s && rnet_sched_real_delay_enabled() && local_slot() == 0 && !media_hold()) seed_delay(s, t);
  // The window fills until it holds 120 ticks, however long a slow match
  // takes for them: a match too slow to fill it in 5 s is the one that
  // needs its delay raised. Before the first change 60 ticks do: a link
  // slower than the starting delay is found in the match's first second.
  const uint32_t need_ticks = s_proc.ad_last_change ? 120 : 60;
  if (!on || !s || !rnet_sched_real_delay_enabled() || s_st.ad_ticks < need_ticks ||
      !every(&s_proc.ad_last_eval, t, 5000))
    return;
  State &st = s_st;
  Process &p = s_proc;
  const uint32_t ticks = st.ad_ticks, misses = st.ad_misses, late_n = st.ad_late_count;
  const uint32_t late_sum = st.ad_late_sum, late_max = st.ad_late_max;
  const int64_t lead_sum = st.ad_lead_sum;
  const int32_t lead_min = st.ad_lead_min;
  // The low lead: all but the lowest 2 % of the window's leads reach it.
  int32_t lead_low = lead_min;
  for (uint32_t i = 0, seen = 0; i < 64; i++) {
    seen += st.ad_hist[i];
    if (seen > ticks * 2 / 100) {
      lead_low = (int32_t)i - 31;
      break;
    }
  }
  st.ad_ticks = st.ad_misses = st.ad_late_count = st.ad_late_sum = st.ad_late_max = 0;
  st.ad_lead_sum = 0;
  st.ad_lead_min = 0;
  memset(st.ad_hist, 0, sizeof(st.ad_hist));
  if (media_hold()) return;
  const int d = delay_d();
  const int64_t lead_avg_x16 = lead_sum * 16 / ticks;
  int64_t sample = (int64_t)d * 16 - lead_avg_x16 - 16;
  sample = sample < 0 ? 0 : sample > 192 ? 192 : sample;
  st.transit_x16 = st.transit_known ? (7 * st.transit_x16 + (uint32_t)sample) / 8 : (uint32_t)sample;
  st.transit_known = true;
  if (local_slot() != 0) return;

  const uint32_t per_mille = misses * 1000 / ticks;
  const uint32_t tick_len = st.ts_tick_ema ? st.ts_tick_ema : 17;
  int target = d;
  // Enough delay that all but the latest 2 % of the rows arrive before they
  // are needed, at once: a link slower than the delay (its rows predicted,
  // which the miss count does not hold) is not made up a tick at a time.
  int add = lead_low < 0 ? -lead_low : 0;
  if (late_n > 0 && per_mille > 20) {
    const uint32_t late_avg = late_sum / late_n;
    const uint32_t late_ticks = (late_avg + tick_len - 1) / tick_len;
    const int step = late_ticks < 2 ? 1 : 2;
    if (add < step) add = step;
  }
  // With no row late, shorter until the latest row of the window has a
  // tick to spare.
  if (add) target = d + add;
  else if (misses == 0 && lead_min > 1) target = d - lead_min + 1;
  const int floor = delay_floor();
  target = target < floor ? floor : target > RNET_DELAY_MAX ? RNET_DELAY_MAX : target;

  const bool changed_before = p.ad_last_change != 0;
  if (target == d) {
    p.ad_streak = 0;
    p.ad_last_target = d;
    return;
  }
  // A raise applies at once; a decrease must be seen again first.
  if (target > d) {
    p.ad_last_target = target;
    p.ad_streak = changed_before ? 2 : 1;
  } else if (p.ad_last_target != -1 && p.ad_last_target < d) {
    if (p.ad_last_target > target) target = p.ad_last_target;
    p.ad_last_target = target;
    p.ad_streak++;
  } else if (target == p.ad_last_target) {
    p.ad_streak++;
  } else {
    p.ad_last_target = target;
    p.ad_streak = 1;
    if (changed_before) return;  // must be seen again
  }
  if (p.ad_streak < (changed_before ? 2u : 1u)) return;
  // A shorter delay waits 10 s after a change, and after a freeze at the
  // delay it would shorten (the freezes of a start at the floor say nothing
  // of the delay since).
  if (target < d && ((p.ad_last_change && since(t, p.ad_last_change) < kDecreaseAfterMs) ||
                     (st.freeze_since_change && since(t, st.freeze_since_change) < kDecreaseAfterMs)))
    return;
  if (ask_delay(s, target) != 1) return;
  st.rtt_done = true;
  p.ad_streak = 0;
  p.ad_last_change = stamp(t);
  log_line(
      "rbe: auto delay %d → %d (arrival: miss=%u/%u (%u‰) late avg=%ums max=%ums n=%u lead_avg=%.2f lead_min=%d "
      "transit_est=%.2f ticks)\n",
      d, target, misses, ticks, per_mille, late_n ? late_sum / late_n : 0, late_max, late_n,
      (double)lead_sum / ticks, lead_min, transit_ticks());
}

uint32_t grown(uint64_t now_v, uint64_t start) { return (uint32_t)(now_v >= start ? now_v - start : now_v); }

// Scorecard: every 30 s one line of how the window played.
void scorecard(uint32_t sim, uint32_t wire, int32_t lead, uint32_t t) {
  State &st = s_st;
  const uint32_t episodes = s_bind.episode_count ? s_bind.episode_count(s_bind.user) : 0;
  const uint64_t replay = s_bind.replay_ticks ? s_bind.replay_ticks(s_bind.user) : 0;
  auto open = [&] {
    st.sc_open = true;
    st.sc_start = stamp(t);
    st.sc_episodes = episodes;
    st.sc_replay = replay;
    st.sc_gap1 = st.invent_gap1;
    st.sc_tip_stale = st.invent_tip_stale;
    st.sc_miss_need = 0;
    st.sc_lead = Stats{};
    st.sc_slack = Stats{};
  };
  if (!st.sc_open) open();
  if (!st.sc_sim_seen || sim != st.sc_last_sim) {
    st.sc_sim_seen = true;
    st.sc_last_sim = sim;
    // The lead this side will see once the pacing has brought it in step
    // with its slowest peer: a side ahead (at the start, one side starts a
    // transit before the other) sees less, one behind more.
    int32_t steady = lead;
    if (st.link_known) steady += (st.link_ahead_x16 + (st.link_ahead_x16 < 0 ? -8 : 8)) / 16;
    if (st.ad_heard && !episode_active() && !tip_holding() && !ahead(t, st.ad_hold_until) && steady >= -31 &&
        steady <= 31) {
      if (!st.ad_ticks || steady < st.ad_lead_min) st.ad_lead_min = steady;
      st.ad_ticks++;
      st.ad_lead_sum += steady;
      st.ad_hist[steady + 31]++;
    }
    st.sc_lead.add(lead);
    if (RNetSession *s = session())
      for (int seat = 0; seat < 8; seat++) {
        const int64_t age = rnet_session_remote_arrival_age_ms(s, seat, wire);
        if (age >= 0) st.sc_slack.add(age > INT32_MAX ? INT32_MAX : (int32_t)age);
      }
  }
  if (since(t, st.sc_start) < 30000) return;
  const uint32_t eps = grown(episodes, st.sc_episodes);
  const uint32_t depth_ticks = grown(replay, st.sc_replay);
  const Stats &l = st.sc_lead, &k = st.sc_slack;
  log_line(
      "rbe: scorecard dt=%.1fs ep=+%u depth_avg=%.1f gap1=+%u tip_stale=+%u miss_need=%u lead avg=%.2f min=%d max=%d "
      "slack avg=%.0fms min=%u max=%u n=%u transit_est=%.2f D=%d cushion=%d\n",
      since(t, st.sc_start) / 1000.0, eps, eps ? (double)depth_ticks / eps : 0.0, grown(st.invent_gap1, st.sc_gap1),
      grown(st.invent_tip_stale, st.sc_tip_stale), st.sc_miss_need, l.count ? (double)l.sum / l.count : 0.0,
      l.count ? l.min : 0, l.count ? l.max : 0, k.count ? (double)k.sum / k.count : 0.0,
      k.count ? (uint32_t)k.min : 0u, k.count ? (uint32_t)k.max : 0u, k.count,
      st.transit_known ? transit_ticks() : -1.0, delay_d(), st.cushion_pending ? 1 : 0);
  open();
}

// Ends a cushion rebuild once the remote lead is back inside its bounds.
void resolve_cushion(int32_t lead, uint32_t t) {
  State &st = s_st;
  if (!st.cushion_pending || episode_active()) return;
  const int d = delay_d();
  const int d_pos = d < 0 ? 0 : d;
  const int p = prediction_p() > 0 ? prediction_p() : 4;
  const int upper = d + p > d_pos + 2 ? d + p : d_pos + 2;
  int achievable = d - 1;
  // The lead a link whose transit exceeds the delay can give is below 0:
  // the rebuild ends there instead of holding every miss until the match
  // crawls in step with its round trip.
  const int link = link_transit();
  int full = d_pos;
  if (link >= 0) {
    const int reach = d - 1 - link > -p ? d - 1 - link : -p;
    if (reach < achievable) achievable = reach;
    if (d_pos - link < full) full = d_pos - link;
  } else if (st.transit_known) {
    const int transit = (int)((st.transit_x16 + 8) / 16);
    const int reach = d - 1 - transit > 1 ? d - 1 - transit : 1;
    if (reach < achievable) achievable = reach;
  }
  if (lead >= full && lead <= upper) {
    st.cushion_pending = false;
    st.catchup_until = 0;
    log_line("rbe: cushion rebuilt FULL remote_lead=%d D=%d\n", lead, d);
  } else if (lead >= achievable && lead <= upper && since(t, st.cushion_start) >= 400) {
    st.cushion_pending = false;
    log_line("rbe: cushion rebuilt ACH remote_lead=%d achievable=%d D=%d transit_est=%.2f held=%ums\n", lead,
             achievable, d, st.transit_known ? transit_ticks() : 0.0, (uint32_t)since(t, st.cushion_start));
  } else if (lead > upper && every(&s_proc.keep_line, t, 1000)) {
    if (ahead(t, st.catchup_until)) {
      log_line("rbe: cushion CATCHUP (absurd lead=%d > %d — invent allowed until catchup expires)\n", lead, upper);
    } else {
      st.catchup_until = 0;
      log_line("rbe: cushion KEEP (absurd lead=%d > %d — not a rebuilt cushion; refuse invent)\n", lead, upper);
    }
  }
}

// ---- Remote-miss ladder ----

// The invent grace of one seat and wire tick: 1 wait, 0 go.
int invent_grace(int seat, uint32_t wire, uint32_t cap, bool count_expiries, uint32_t t) {
  bool first = false;
  const int floor = setting(s_grace_floor, &first);
  if (first)
    log_line("rbe: invent grace floor=%d ms (minimum stall before hold-last invent; RBE_RB_INVENT_GRACE_MS — actual "
             "per-stall budget scales up from measured/synth RTT, see 'rb invent grace budget' lines; gap=1 uses a "
             "short cap, see §23)\n",
             floor);
  Process &p = s_proc;
  if (p.grace_off_until && !ahead(t, p.grace_off_until)) p.grace_off_until = 0;
  if (seat < 0 || seat >= 8 || floor == 0 || p.grace_off_until) return 0;
  GraceSeat &g = p.grace[seat];
  if (!g.active || g.wire != wire) {
    if (g.active && !g.expired) p.grace_expire_streak = 0;
    const int32_t gap = since(t, g.start);
    if (g.active && wire == g.wire + 1 && gap >= 1 && gap <= 250)
      p.grace_tick_ema = p.grace_tick_ema ? (3 * p.grace_tick_ema + (uint32_t)gap) / 4 : (uint32_t)gap;
    g = GraceSeat{true, wire, stamp(t), false, false};
    return 1;
  }
  uint32_t raw = 0;
  const uint32_t rtt = invent_rtt_ms(&raw);
  const int d = delay_d();
  const uint32_t tick = p.grace_tick_ema ? p.grace_tick_ema : 17;
  const uint32_t delay_ms = d < 1 ? 0 : (uint32_t)d * tick;
  uint32_t budget = rtt * 3 / 2 > (uint32_t)floor ? rtt * 3 / 2 : (uint32_t)floor;
  const uint32_t half = delay_ms / 2 > 20 ? delay_ms / 2 : 20;
  if (budget > half) budget = half;
  if (budget > 80) budget = 80;
  if (budget > cap) budget = cap;
  if (!g.budget_logged) {
    g.budget_logged = true;
    log_line("rbe: invent grace budget=%u ms (floor=%d rtt=%u rtt_raw=%u tick_ema=%u delay_ms=%u cap=%u) slot=%d "
             "wire=%u\n",
             budget, floor, rtt, raw, p.grace_tick_ema, delay_ms, cap, seat, wire);
  }
  if (since(t, g.start) < (int32_t)budget) return 1;
  if (!g.expired) {
    g.expired = true;
    if (count_expiries && ++p.grace_expire_streak >= 15) {
      p.grace_expire_streak = 0;
      p.grace_off_until = stamp(t + 5000);
      log_line("rbe: invent grace OFF 5s (remote input consistently later than %u ms)\n", budget);
    }
  }
  return 0;
}

void gap1_note_expire_invent(uint32_t t) {
  if (rtt_raw() <= 3) {
    s_st.gap1_expire_streak = 0;
    return;
  }
  if (++s_st.gap1_expire_streak < 10) return;
  s_st.gap1_expire_streak = 0;
  s_st.gap1_shrink_until = stamp(t + 1000);
  log_line("rbe: gap1 invent grace SHRINK %ums for %ums (stall expired into invent repeatedly; trusted RTT only)\n",
           6u, 1000u);
}

// Once per wire tick for a marker; true the first time.
bool first_for_wire(bool *set, uint32_t *marker, uint32_t wire) {
  if (*set && *marker == wire) return false;
  *set = true;
  *marker = wire;
  return true;
}

// The first present tick after need up to the tip tells how wide the hole
// in the seat's received rows is.
void diag_wire_hole(int seat, uint32_t sim, uint32_t need, uint32_t tip, int32_t lead, const char *reason,
                    uint32_t t) {
  RNetSession *s = session();
  if (!s) return;
  set_stall("wire_hole");
  int64_t first_present = -1;
  for (uint32_t k = need; k < tip; k++) {
    if (rnet_session_peek_remote_input(s, seat, k + 1, nullptr)) {
      first_present = (int64_t)k + 1;
      break;
    }
  }
  const uint32_t hole_end = first_present >= 0 ? (uint32_t)first_present - 1 : tip;
  const uint32_t span = hole_end >= need ? hole_end - need + 1 : 1;
  const int d = delay_d();
  const uint32_t window = (uint32_t)(d > 2 ? d : 2);
  const uint32_t red_low = tip > window ? tip - window : 0;
  Process &p = s_proc;
  const bool fresh = !p.hole_seen || p.hole_need != need || p.hole_tip != tip;
  if (!fresh && p.hole_line && since(t, p.hole_line) < 1000) return;
  p.hole_seen = true;
  p.hole_need = need;
  p.hole_tip = tip;
  p.hole_line = stamp(t);
  log_line("rbe: WIRE_HOLE slot=%d sim=%u need=%u tip=%u hole_end=%u hole_span=%u first_present=%d lead=%d "
           "red_win_lo≈%u need_in_red_win=%d stall=%s (tip-window retransmit may no longer cover need)\n",
           seat, sim, need, tip, hole_end, span, (int)first_present, lead, red_low, need >= red_low ? 1 : 0,
           reason ? reason : "?");
}

int stall(const char *reason, const char **out, bool hole_check, int seat, uint32_t sim, uint32_t wire,
          const RNetSessionStats *stats, uint32_t t) {
  if (hole_check && wire < stats->remote_tip && session())
    diag_wire_hole(seat, sim, wire, stats->remote_tip, stats->remote_lead, reason, t);
  else
    set_stall(reason);
  if (out) *out = reason;
  return 1;
}

int invent_now(const char *reason, uint32_t gap, uint32_t sim, uint32_t wire, const RNetSessionStats *stats,
               const char **out, uint32_t t) {
  State &st = s_st;
  if (strcmp(reason, "RUNWAY_EMPTY") == 0) st.invent_runway_empty++;
  else if (strcmp(reason, "TIP_STALE") == 0) st.invent_tip_stale++;
  else st.invent_gap1++;
  if (gap >= 1) st.invent_gap[gap >= 3 ? 2 : gap - 1]++;
  Process &p = s_proc;
  const bool burst = p.invent_line && since(t, p.invent_line) < 50;
  p.invent_line = stamp(t);
  const uint32_t depth = wire > stats->remote_tip ? wire - stats->remote_tip : 0;
  if (!burst) p.invent_burst = 0;
  if (!burst || ++p.invent_burst % 16 == 0)
    log_line("rbe: invent sim=%u wire=%u remote_tip=%u D=%d pred_depth=%u remote_lead=%d reason=%s%s\n", sim, wire,
             stats->remote_tip, delay_d(), depth, stats->remote_lead, reason, burst ? " (burst)" : "");
  if (st.ad_miss_pending) {
    st.ad_miss_pending = false;
    if (st.ad_misses) st.ad_misses--;
  }
  set_stall(nullptr);
  if (out) *out = reason;
  return 0;
}

// Enters the prediction-cap freeze; on the host, the third freeze within
// 5 s asks for one more tick of delay.
void enter_freeze(uint32_t wire, uint32_t tip, int pcap, uint32_t t) {
  State &st = s_st;
  st.freeze_stalls++;
  st.freeze_last_entry = stamp(t);
  st.freeze_since_change = stamp(t);
  if (!st.frozen) {
    st.frozen = true;
    st.freeze_entries++;
    const int d = delay_d();
    log_line("rbe: pcap FREEZE enter wire=%u remote=%u P=%d gap=%u D=%d\n", wire, tip, pcap, wire - tip, d);
    RNetSession *s = session();
    if (setting(s_adapt_delay) != 0 && s && local_slot() == 0 && !media_hold()) {
      if (!st.freeze_window_start || since(t, st.freeze_window_start) > 5000) {
        st.freeze_window_start = stamp(t);
        st.freeze_window_entries = 1;
      } else if (++st.freeze_window_entries >= 3 && (!st.last_bump || since(t, st.last_bump) > 9999) &&
                 d < RNET_DELAY_MAX && ask_delay(s, d + 1) == 1) {
        st.freeze_window_entries = 0;
        st.freeze_window_start = st.last_bump = stamp(t);
        log_line("rbe: adaptive delay bump %d → %d (pcap freezes in window; P stays %d)\n", d, d + 1, pcap);
      }
    }
  }
  maybe_log_stats(t);
}

const char *lockstep_reason() {
  const char *r = nullptr;
  if (s_bind.lockstep_tag) r = s_bind.lockstep_tag(s_bind.user);
  else if (media_hold()) r = "media";
  else if (gate(s_bind.desync_hold)) r = "desync_hold";
  return r && r[0] ? r : "lockstep_no_invent";
}

}  // namespace

const char *rnet_env(const char *first, const char *second) {
  const char *v = first ? getenv(first) : nullptr;
  if (v && v[0]) return v;
  v = second ? getenv(second) : nullptr;
  return v && v[0] ? v : nullptr;
}

void rnet_sched_reset_session(void) { s_st = State{}; }

void rnet_sched_bind(const RNetSchedBinding *binding) {
  rnet_sched_reset_session();
  s_bind = binding ? *binding : RNetSchedBinding{};
}

int rnet_sched_real_delay_enabled(void) {
  const bool zero = setting(s_zero_delay) != 0;
  if (!s_proc.consumption_logged) {
    s_proc.consumption_logged = true;
    log_line(zero ? "rbe: consumption ZERO-DELAY (legacy: guest tick T plays wire T+D sampled the same admit — no "
                    "cushion, permanent pred_depth 1)\n"
                  : "rbe: consumption REAL-DELAY (§44: guest tick T plays wire T; local sample stored at T+D — D is "
                    "a real cushion; RBE_RB_ZERO_DELAY=1 restores legacy)\n");
  }
  return zero ? 0 : 1;
}

uint32_t rnet_sched_wire_for_sim(uint32_t sim) {
  if (rnet_sched_real_delay_enabled() || !s_bind.delay) return sim;
  const int d = delay_d();
  return sim + (uint32_t)(d < 0 ? 0 : d > 255 ? 255 : d);
}

void rnet_sched_sync_delay_from_session(void) {
  RNetSession *s = session();
  if (!s || !s_bind.delay) return;
  int d = rnet_session_committed_delay(s) & 0xFF;
  if (d < 2) return;
  if (d == 2 && s_bind.rollback_on && *s_bind.rollback_on && rnet_sched_real_delay_enabled()) {
    d = 3;
    if (!s_proc.floor_logged) {
      s_proc.floor_logged = true;
      log_line("rbe: delay floor %u → %u (rollback min D; lobby seed was undersized)\n", 2u, 3u);
    }
  }
  if (d != *s_bind.delay) {
    log_line("rbe: delay committed %d → %u (session)\n", *s_bind.delay, (unsigned)d);
    *s_bind.delay = d;
    restart_arrival_window(now(), true);
  }
}

int rnet_sched_pre_admit(uint32_t sim, uint32_t wire, const RNetSessionStats *stats) {
  if (!stats) return 0;
  const uint32_t t = now();
  const int32_t lead = stats->remote_lead;
  track_tip(stats->remote_tip, t);
  note_row_sent(sim, t);
  sample_round_trips(t);

  const char *reason = nullptr;
  if (s_bind.pre_admit_hold && s_bind.pre_admit_hold(s_bind.user, sim, wire, &reason)) {
    set_stall(reason && reason[0] ? reason : "pre_admit_hold");
    maybe_log_cross_os(t, sim, lead);
    return 1;
  }
  if (!episode_active() && timesync_on(t) && pace(wire, t)) {
    set_stall("timesync_pace");
    maybe_log_cross_os(t, sim, lead);
    return 1;
  }
  s_st.phase_lead.add(lead);
  // The slowest peer's rows came past the delay prefix: it runs.
  if (!s_st.ad_heard && (int64_t)stats->remote_tip > (delay_d() > 2 ? delay_d() : 2)) {
    s_st.ad_heard = true;
    restart_arrival_window(t, false);
  }
  link_sample(sim, t);
  if (timesync_on(t)) phase_control(t);
  periodic_lines(sim, wire, stats, t);
  auto_delay(t);
  scorecard(sim, wire, lead, t);
  resolve_cushion(lead, t);
  return 0;
}

int rnet_sched_on_remote_miss(int seat, uint32_t sim, uint32_t wire, const RNetSessionStats *stats,
                              int prediction_cap, const char **reason) {
  if (reason) *reason = nullptr;
  if (!stats) return 1;
  State &st = s_st;
  Process &p = s_proc;
  const uint32_t t = now();
  const uint32_t tip = stats->remote_tip;
  const int32_t lead = stats->remote_lead;
  const uint32_t gap = wire > tip ? wire - tip : 0;

  if (first_for_wire(&p.miss_wire_set, &p.miss_wire, wire)) {
    st.sc_miss_need++;
    if (st.ad_heard && !ahead(t, st.ad_hold_until)) {
      st.ad_misses++;
      st.ad_miss_pending = true;
      st.ad_miss_start = stamp(t);
    }
  }
  if (gate(s_bind.lockstep_no_invent)) return stall(lockstep_reason(), reason, true, seat, sim, wire, stats, t);

  const int d = delay_d();
  const int d_boot = s_bind.delay ? d : 2;
  if ((int64_t)tip <= (d_boot > 2 ? d_boot : 2)) {
    if (!st.boot_wait_logged) {
      st.boot_wait_logged = true;
      log_line("rbe: boot tip wait sim=%u wire=%u remote_tip=%u D=%d (no invent until peer past delay-prefix — "
               "rematch dig asymmetry)\n",
               sim, wire, tip, d_boot);
    }
    return stall("boot_tip_wait", reason, false, seat, sim, wire, stats, t);
  }
  if ((int64_t)wire > (int64_t)tip + prediction_cap) {
    enter_freeze(wire, tip, prediction_cap, t);
    return stall("pcap_freeze", reason, false, seat, sim, wire, stats, t);
  }
  if (st.cushion_pending && !episode_active()) {
    const int pc = prediction_cap < 1 ? 4 : prediction_cap <= 2 ? 2 : prediction_cap;
    if (st.catchup_until && !ahead(t, st.catchup_until)) st.catchup_until = 0;
    if (!(st.catchup_until && lead > d + pc))
      return stall("cushion_rebuild", reason, true, seat, sim, wire, stats, t);
  }

  bool first = false;
  const bool gap1_mode = setting(s_gap1_invent, &first) != 0;
  if (first)
    log_line("rbe: gap1 invent %s (short grace then invent while remote_lead healthy%s)\n", gap1_mode ? "ON" : "OFF",
             gap1_mode ? "" : "; RBE_RB_GAP1_INVENT=0");
  if (!p.ladder_wire_set || p.ladder_wire != wire) {
    p.ladder_wire_set = true;
    p.ladder_wire = wire;
    p.ladder_start = stamp(t);
  }
  const int32_t waited = since(t, p.ladder_start);
  uint32_t raw = 0;
  const uint32_t rtt = invent_rtt_ms(&raw);

  if (!gap1_mode && lead >= 1) {
    const uint32_t wait = 4 * rtt < 150 ? 150 : 4 * rtt > 400 ? 400 : 4 * rtt;
    if (waited < (int32_t)wait) {
      if (first_for_wire(&p.cushion_wait_wire_set, &p.cushion_wait_wire, wire)) {
        st.cushion_waits++;
        if (gap == 1) {
          st.gap1_grace_stalls++;
          maybe_log_stats(t);
        }
      }
      return stall("tip_stale_wait", reason, true, seat, sim, wire, stats, t);
    }
    return invent_now("TIP_STALE", gap, sim, wire, stats, reason, t);
  }

  if (gap1_mode && gap == 1) {
    bool cap_first = false;
    const int flat = setting(s_gap1_grace, &cap_first);
    const bool adaptive = !s_gap1_grace.given;
    if (cap_first) {
      if (adaptive)
        log_line("rbe: gap1 invent grace: adaptive §28 split (healthy/advancing tip waits a few ms; stale tip invents "
                 "now; RBE_RB_GAP1_GRACE_MS forces a flat cap)\n");
      else
        log_line("rbe: gap1 invent grace cap=%d ms (RBE_RB_GAP1_GRACE_MS override; §28 adaptive split disabled)\n",
                 flat);
    }
    const char *why = "GAP1_LEGACY";
    uint32_t cap = 0;
    if (adaptive) {
      const uint32_t ema = st.tip_ema ? st.tip_ema : 51;
      const bool case_a = st.tip_advanced && lead >= 1 && 2 * (uint64_t)since(t, st.tip_time) < 3 * (uint64_t)ema;
      why = case_a ? "GAP1_PHASE" : "GAP1_LEGACY";
      (case_a ? st.gap1_case_a : st.gap1_case_b)++;
      if (media_hold()) return invent_now(why, gap, sim, wire, stats, reason, t);
      cap = raw < 34 ? raw / 2 + 4 : 20;
    } else {
      if (flat == 0) return invent_now(why, gap, sim, wire, stats, reason, t);
      cap = (uint32_t)flat;
      if (raw >= 4 && ahead(t, st.gap1_shrink_until)) {
        if (cap > 6) cap = 6;
      } else {
        st.gap1_shrink_until = 0;
      }
    }
    if (invent_grace(seat, wire, cap, false, t)) {
      if (first_for_wire(&p.gap1_grace_wire_set, &p.gap1_grace_wire, wire)) {
        st.gap1_grace_stalls++;
        maybe_log_stats(t);
      }
      return stall("gap1_grace", reason, false, seat, sim, wire, stats, t);
    }
    gap1_note_expire_invent(t);
    return invent_now(why, gap, sim, wire, stats, reason, t);
  }

  if (gap >= 2) {
    // While the remote tip advances in step the missing rows are in
    // flight, gap ticks away: waiting brings none of them, so the seat is
    // predicted at once. Only a stale tip is waited for.
    const uint32_t ema = st.tip_ema ? st.tip_ema : 51;
    const bool flowing = st.tip_advanced && 2 * (uint64_t)since(t, st.tip_time) < 3 * (uint64_t)ema;
    if (flowing) return invent_now("RUNWAY_EMPTY", gap, sim, wire, stats, reason, t);
    const int32_t depth_cap = raw >= 41 ? (int32_t)raw : 40;
    if (waited < depth_cap) return stall("depth_stale_wait", reason, false, seat, sim, wire, stats, t);
  }
  if (invent_grace(seat, wire, 12, true, t)) return stall("runway_grace", reason, true, seat, sim, wire, stats, t);
  return invent_now("RUNWAY_EMPTY", gap, sim, wire, stats, reason, t);
}

void rnet_sched_note_remote_hit(void) {
  State &st = s_st;
  st.gap1_expire_streak = 0;
  if (!st.ad_miss_pending) return;
  st.ad_miss_pending = false;
  const int32_t late = since(now(), st.ad_miss_start);
  if (late < 0 || late > 1999) return;
  st.ad_late_sum += (uint32_t)late;
  if ((uint32_t)late > st.ad_late_max) st.ad_late_max = (uint32_t)late;
  st.ad_late_count++;
}

void rnet_sched_post_admit(int invented) {
  const uint32_t t = now();
  set_stall(nullptr);
  if (s_st.frozen) {
    s_st.frozen = false;
    log_line("rbe: pcap FREEZE exit (remote caught up / invent ok) D=%d enters=%u\n", delay_d(), s_st.freeze_entries);
  }
  if (invented) maybe_log_stats(t);
  if (RNetSession *s = session()) {
    RNetSessionStats stats;
    rnet_session_get_stats(s, &stats);
    maybe_log_cross_os(t, stats.sim_tick, stats.remote_lead);
  }
}

void rnet_sched_note_mispredict(uint32_t age) {
  State &st = s_st;
  st.mispredicts++;
  st.mispredict_age_sum += age;
  if (age > st.mispredict_age_max) st.mispredict_age_max = age;
  if (setting(s_timesync) == 0) return;
  const uint32_t t = now();
  if (episode_active() || tip_holding() || media_hold()) {
    st.notes_suppressed_rb++;
    return;
  }
  if (ahead(t, st.ts_off_until)) {
    st.notes_suppressed_off++;
    return;
  }
  // Every peer mispredicts when the link is slower than the delay; only the
  // side that runs ahead pays for it.
  if (!st.link_known || st.link_ahead_x16 < 8) {
    st.notes_suppressed_behind++;
    return;
  }
  st.ts_off_until = 0;
  const uint32_t ema = st.ts_tick_ema;
  const uint32_t step = ema ? ema * 5 / 4 : 20;
  const uint32_t cap = ema ? 3 * ema : 50;
  const int d = delay_d();
  const uint32_t dd = d > 0 ? (uint32_t)d : 2;
  const uint32_t extra = age > dd ? (age - dd) * step / 4 : 0;
  if (st.ts_debt >= cap) {
    if (++st.ts_pegged >= 18) {
      st.ts_pegged = 0;
      st.ts_debt = 0;
      st.ts_off_until = stamp(t + 10000);
      log_line("rbe: timesync OFF 10s (mispredicts keep landing at the pacing cap — transit latency, not phase "
               "skew)\n");
      return;
    }
  } else {
    st.ts_pegged = 0;
  }
  const uint64_t want = (uint64_t)st.ts_debt + step + extra;
  const uint32_t debt = want < cap ? (uint32_t)want : cap;
  if (debt > st.ts_debt) st.debt_added += debt - st.ts_debt;
  st.ts_debt = debt;
  st.notes_applied++;
}

void rnet_sched_note_episode_boundary(void) {
  s_st.ts_pegged = 0;
  if (!s_st.cushion_pending) s_st.cushion_start = stamp(now());
  s_st.cushion_pending = true;
}

void rnet_sched_timesync_on_episode_boundary(void) { rnet_sched_note_episode_boundary(); }

void rnet_sched_arm_absurd_invent_catchup(void) {
  s_st.catchup_until = stamp(now() + 2500);
  log_line("rbe: absurd invent catchup armed %u ms (baseline-abort realign — invent allowed despite absurd lead)\n",
           2500u);
}

void rnet_sched_set_admit_stall(const char *text) { set_stall(text); }
void rnet_sched_clear_admit_stall(void) { set_stall(nullptr); }
const char *rnet_sched_admit_stall_tag(void) { return s_st.stall; }
