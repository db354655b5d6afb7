// Netplay diagnostics: the netplay log (stderr redirected into
// saves/netplay/netplay_log.txt with SNES_NET_DIAG), one JSON-lines file per
// match with a summary line and sample lines, slow-pump lines, the frame
// counters the host feeds and the disconnect detail line. Main thread only.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "host/atomic_file.h"
#include "netplay/rnet_ice_state.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_session.h"
#include "netplay/snes_netplay.h"
#include "netplay/snes_netplay_rb.h"

namespace {

// The limit is inclusive and shared by three measurements: the gap between pumps, the length of a
// pump and a reported operation. 250 ms counts as slow, 249 ms does not.
constexpr uint64_t kSlowMs = 250;
constexpr uint64_t kRecentGapMs = 30000;
constexpr uint64_t kSlowRepeatMs = 5000;
constexpr const char *kLogPath = "saves/netplay/netplay_log.txt";
// Counts the plain name too, so the last name tried ends in _100.
constexpr int kNameTries = 100;

// Holds two lifetimes. The switch, the redirection, the folder flag and the interval last for the
// whole process, while the file, its match number, the summary flag and the last write time belong
// to one match and are cleared by np_diag_close_file.
struct Diag {
  int enabled = -1;  // -1 until read
  bool stderr_redirected;
  bool folders_made;
  uint32_t interval_ms;  // 0 until read
  FILE *file;
  // The g_np.match_counter the file was opened for. When the two differ, snes_netplay_diag_tick
  // opens a new file even if nobody closed the old one.
  uint32_t file_match;
  bool summary_written;
  uint32_t last_write;  // ticks; 0 = never
};
Diag s_diag;

// Only the first character decides: unset, empty and anything starting with 0 are off, so "01" is
// off while "no" is on.
bool env_on(const char *name) {
  const char *v = getenv(name);
  return v && v[0] && v[0] != '0';
}

// The variable is read at the first call and the answer kept, so changing the environment later
// has no effect in this process.
bool diag_on() {
  if (s_diag.enabled < 0) s_diag.enabled = env_on("SNES_NET_DIAG");
  return s_diag.enabled > 0;
}

// mkdir creates one level at a time, so the parent must come first. The results are ignored
// because an existing folder is reported as an error too; a real failure shows up when a file in
// the folder is opened.
void make_folders() {
  if (s_diag.folders_made) return;
  mkdir("saves", 0755);
  mkdir("saves/netplay", 0755);
  s_diag.folders_made = true;
}

// The ICE hub does not count here, so a hub match gets "lan" from ice_path and in the summary's
// transport. The samples take their transport from snes_netplay_transport_name, which tells the
// two apart.
bool one_agent() { return g_np.ice; }

// "lan" without one ICE agent, else the state and the selected path.
const char *ice_path(const RNetSessionStats &st) {
  if (!one_agent()) return "lan";
  // Tested before the path, so that a path selected earlier cannot hide a failure.
  if (st.ice_state == 5) return "failed";
  if (st.ice_path[0]) return st.ice_path;
  // States 3 and 4 without a path give "unknown", not "pending", because snes_netplay_diag_tick no
  // longer waits for a path in these states.
  return st.ice_state == 3 || st.ice_state == 4 ? "unknown" : "pending";
}

// Unlike ice_path this includes the hub, so a hub match can show a real ICE state beside the path
// "lan".
const char *ice_state_name(const RNetSessionStats &st) {
  return g_np.ice || g_np.ice_hub ? rnet_ice_state_name(st.ice_state) : "idle";
}

}  // namespace

FILE *np_diag_create_file(const char *stem, char *path, size_t path_size) {
  for (int i = 1; i <= kNameTries; i++) {
    if (i == 1)
      snprintf(path, path_size, "%s.jsonl", stem);
    else
      snprintf(path, path_size, "%s_%d.jsonl", stem, i);
    // O_EXCL makes the test for an existing file and its creation one step, so two processes
    // starting in the same second cannot both get the same name.
    int fd = open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd >= 0) {
      FILE *f = fdopen(fd, "w");
      if (!f) close(fd);
      return f;
    }
    // Only a taken name is worth another number. Other errors, such as a missing folder, would
    // meet the next name as well.
    if (errno != EEXIST) return nullptr;
  }
  return nullptr;
}

namespace {

// Closes the file of an earlier match first. On failure the file pointer stays null, which makes a
// later diagnostics tick try again.
bool open_match_file() {
  if (s_diag.file) fclose(s_diag.file);
  s_diag.file = nullptr;
  char stamp[32];
  time_t now = time(nullptr);
  struct tm local;
  // Without a usable local time the process ticks stand in, so the name still gets a stamp.
  if (!localtime_r(&now, &local) || !strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local))
    snprintf(stamp, sizeof(stamp), "%u", np_ticks_ms());
  char stem[160], path[200];
  // Role and seat are part of the name, so a host and a guest sharing one folder get separate
  // files even within the same second.
  snprintf(stem, sizeof(stem), "saves/netplay/net_diag_%s_%s_slot%u", stamp, g_np.is_host ? "host" : "guest",
           g_np.seat);
  FILE *f = np_diag_create_file(stem, path, sizeof(path));
  if (!f) return false;
  // Line buffering hands each record to the system at its newline, so the file can be followed
  // during the match and finished lines outlast a crash.
  setvbuf(f, nullptr, _IOLBF, 0);
  s_diag.file = f;
  s_diag.file_match = g_np.match_counter;
  // Each new file must begin with its own summary, also when the previous file had one already.
  s_diag.summary_written = false;
  fprintf(stderr, "snes_netplay: diag writing %s (SNES_NET_DIAG_HZ interval %ums)\n", path, np_diag_interval_ms());
  return true;
}

// Returned by value so that each js() call within one fprintf has its own buffer; a shared static
// buffer would print the same text in several fields. The temporaries live until the end of the
// full expression, which keeps their text pointers valid during the call.
struct Json {
  char text[600];
};
Json js(const char *text, size_t max) {
  Json j;
  np_diag_json_text(text, max, j.text, sizeof(j.text));
  return j;
}

// Needs an open file. Texts that come from settings or from the session go through js(), since a
// quote in one of them would break the JSON line; the fixed words are printed directly.
void write_summary(const RNetSessionStats &st) {
  const char *path = ice_path(st);
  // Of the TURN settings only the host, the port and the configured flag are written, not the user
  // name or the password. The arguments must keep the order and types of the format string.
  fprintf(s_diag.file,
          "{\"type\":\"summary\",\"t_ms\":%u,\"match\":\"%s\",\"lobby_server\":\"%s\",\"lobby_id\":\"%s\","
          "\"is_host\":%d,\"slot\":%d,\"session_id\":%u,\"input_delay\":%d,\"force_input_relay\":%d,"
          "\"transport\":\"%s\",\"bind\":\"%s\",\"peer\":\"%s\",\"turn_configured\":%d,\"stun_host\":\"%s\","
          "\"stun_port\":%u,\"turn_host\":\"%s\",\"turn_port\":%u,\"ice_state\":\"%s\",\"ice_path\":\"%s\","
          "\"ice_nat\":\"%s\",\"ice_local\":\"%s\",\"ice_remote\":\"%s\"}\n",
          np_ticks_ms(), js(g_np.match_kind[0] ? g_np.match_kind : "unknown", 77).text,
          js(g_np.lobby_server, 277).text, js(g_np.lobby_id, 77).text, (int)g_np.is_host, (int)g_np.seat,
          g_np.session_id, (int)g_np.delay, (int)g_np.force_input_relay, one_agent() ? "ice" : "lan",
          js(g_np.bind, 77).text, js(g_np.peer, 77).text, (int)g_np.turn_configured, js(g_np.stun_host, 137).text,
          g_np.stun_port, js(g_np.turn_host, 137).text, g_np.turn_port, ice_state_name(st), js(path, 77).text,
          np_diag_ice_nat(path, one_agent()), js(st.ice_local, 117).text, js(st.ice_remote, 117).text);
}

void write_sample(const RNetSessionStats &st) {
  const char *path = ice_path(st);
  // Both host tests are needed: in a hosted match the room host may sit in a seat other than 0.
  // Whoever is not such a guest gets -1 as auth_buffer, which keeps "no buffer" apart from an
  // empty one.
  const bool auth_guest = g_np.host_authority && !g_np.is_host && g_np.seat != 0 && !g_np_rollback;
  fprintf(s_diag.file,
          "{\"t_ms\":%u,\"slot\":%d,\"transport\":\"%s\",\"ice_state\":\"%s\",\"ice_path\":\"%s\","
          "\"ice_nat\":\"%s\",\"turn\":%d,\"ice_local\":\"%s\",\"ice_remote\":\"%s\",\"running\":%d,"
          "\"sim_tick\":%u,\"frames_finished\":%u,\"delay\":%u,\"stall\":\"%s\",\"stall_ms\":%u,"
          "\"stall_max_ms\":%u,\"stall_streaks\":%u,\"consec_stalls\":%u,\"admit_ok\":%u,\"remote_lead\":%d,"
          "\"remote_wire\":%u,\"peer_rx_age_ms\":%llu,\"peer_gone\":%d,\"desync\":%d,\"desync_tick\":%u,"
          "\"state_busy\":%d,\"state_op\":%u,\"pkts_rx\":%u,\"input_sends\":%u,\"is_host\":%d,"
          "\"host_authority\":%d,\"backlog\":%d,\"resend_rows\":%u,\"rows_dropped\":%u,\"auth_buffer\":%d,"
          "\"input_jumps\":%u,\"presend\":%u,\"frames\":%u,\"catchup\":%u,\"catchup_total\":%u,"
          "\"draw_skips\":%u,\"draw_skips_total\":%u,\"ready_mask\":%u,\"presents\":%u,\"frame_ms_avg\":%.2f,"
          "\"frame_ms_max\":%.2f,\"pump_gap_max_ms\":%llu,\"pump_dur_max_ms\":%llu}\n",
          np_ticks_ms(), (int)g_np.seat, snes_netplay_transport_name(), ice_state_name(st), js(path, 77).text,
          np_diag_ice_nat(path, one_agent()), strcmp(path, "relay") == 0, js(st.ice_local, 117).text,
          js(st.ice_remote, 117).text, (int)st.running, st.sim_tick, g_np.frames_finished, (unsigned)st.delay,
          rnet_admit_stall_name(st.stall_reason), st.stall_ms, st.stall_max_ms, st.stall_streaks,
          st.consecutive_stalls, st.admits, st.remote_lead, st.remote_tip, (unsigned long long)st.peer_rx_age_ms,
          (int)st.peer_gone, (int)st.desync, st.desync_tick, (int)st.state_busy, (unsigned)st.state_op,
          st.packets_rx, st.input_sends, (int)g_np.is_host, (int)st.host_authority, st.backlog, st.resend_rows,
          st.rows_dropped, auth_guest ? snes_host_auth_buffer_rows() : -1, st.input_jumps, st.presend,
          g_np.window_frames, g_np.window_catchup_frames, g_np.catchup_total, g_np.window_draw_skips,
          g_np.draw_skips_total, (unsigned)st.ready_mask, g_np.window_presents,
          g_np.window_frames ? g_np.window_frame_ms_sum / g_np.window_frames : 0.0, g_np.window_frame_ms_max,
          (unsigned long long)g_np.pump_gap_max, (unsigned long long)g_np.pump_duration_max);
  // The window restarts after each sample, so its figures cover only the time since the previous
  // one: 30 frames totalling 480 ms give an average of 16.00, and the next window begins at zero.
  // The totals and the pump maxima are not cleared here.
  g_np.window_frames = g_np.window_catchup_frames = g_np.window_presents = g_np.window_draw_skips = 0;
  g_np.window_frame_ms_sum = g_np.window_frame_ms_max = 0;
}

// One slow-work line, at most every 5 s per kind.
void slow_line(int kind_bit, uint64_t *noted, const char *kind, const char *operation, uint64_t elapsed_ms) {
  const uint64_t now = rnet_os_monotonic_ms();
  // The flag bit tells "never noted" from a stored time, so the first slow event of a kind is
  // printed at once. After a line at 10000 ms, one at 14999 is dropped and one at 15000 is
  // printed.
  if ((g_np.slow_note_flags >> kind_bit) & 1 && now - *noted < kSlowRepeatMs) return;
  g_np.slow_note_flags |= 1u << kind_bit;
  *noted = now;
  RNetSessionStats st;
  rnet_session_get_stats(g_np.session, &st);
  fprintf(stderr,
          "snes_netplay: local_slow kind=%s operation=%.47s elapsed_ms=%llu monotonic_ms=%llu session=%u slot=%d "
          "transport=%s sim=%u peer_rx_age_ms=%llu peer_gone=%d remote_wire=%u pump_gap_max_ms=%llu "
          "pump_duration_max_ms=%llu\n",
          kind, operation, (unsigned long long)elapsed_ms, (unsigned long long)now, g_np.session_id, (int)g_np.seat,
          snes_netplay_transport_name(), st.sim_tick, (unsigned long long)st.peer_rx_age_ms, (int)st.peer_gone,
          st.remote_tip, (unsigned long long)g_np.pump_gap_max, (unsigned long long)g_np.pump_duration_max);
}

}  // namespace

// The start is taken at the first call, so the count begins near 0. The 32-bit result wraps after
// about 49 days; unsigned differences between two readings stay right across the wrap.
uint32_t np_ticks_ms(void) {
  static uint64_t start = rnet_os_monotonic_ms();
  return (uint32_t)(rnet_os_monotonic_ms() - start);
}

// Unset or empty means 2 per second, thus 500 ms. Text without a number reads as 0 and is raised
// to 1, thus 1000 ms; 30 and above give 33 ms. The lower limit also prevents a division by zero.
uint32_t np_diag_interval_for(const char *hz) {
  unsigned long rate = hz && *hz ? strtoul(hz, nullptr, 10) : 2;
  if (rate < 1) rate = 1;
  if (rate > 30) rate = 30;
  return (uint32_t)(1000 / rate);
}

uint32_t np_diag_interval_ms(void) {
  // Zero can serve as the "not read yet" mark because np_diag_interval_for returns 33 to 1000.
  if (!s_diag.interval_ms) s_diag.interval_ms = np_diag_interval_for(getenv("SNES_NET_DIAG_HZ"));
  return s_diag.interval_ms;
}

// Takes the words ice_path produces. Without an agent the path is not looked at; server- and
// peer-reflexive candidates both count as "stun", and a word not listed gives "unknown".
const char *np_diag_ice_nat(const char *path, int agent) {
  if (!agent) return "lan";
  if (!path || !*path || strcmp(path, "pending") == 0) return "pending";
  if (strcmp(path, "failed") == 0) return "failed";
  if (strcmp(path, "relay") == 0) return "turn";
  if (strcmp(path, "srflx") == 0 || strcmp(path, "prflx") == 0) return "stun";
  if (strcmp(path, "host") == 0) return "host";
  return "unknown";
}

void np_diag_json_text(const char *text, size_t max, char *out, size_t out_size) {
  if (!out || !out_size) return;
  size_t n = 0;
  // One byte of the buffer is held back for the terminator, whatever max asks for.
  const size_t limit = max < out_size - 1 ? max : out_size - 1;
  for (const char *p = text ? text : ""; *p; p++) {
    // The unsigned type matters: where char is signed, bytes from 0x80 up would be negative, fall
    // under the control character test and drop out of UTF-8 names.
    const unsigned char c = (unsigned char)*p;
    if (c < 0x20) continue;
    const bool escape = c == '"' || c == '\\';
    // An escape needs room for both of its characters. With a limit of 3, the text a"b becomes a,
    // backslash, quote: the pair just fits and b is cut.
    if (n + (escape ? 2 : 1) > limit) break;
    if (escape) out[n++] = '\\';
    out[n++] = (char)c;
  }
  out[n] = 0;
}

// The redirection happens once per process and is not undone, so later matches append to the same
// log. The header line is written for each match, also when SNES_NET_DIAG_KEEP_STDERR leaves
// stderr where it was.
void np_diag_open_log(void) {
  if (!diag_on()) return;
  if (!s_diag.stderr_redirected && !env_on("SNES_NET_DIAG_KEEP_STDERR")) {
    make_folders();
    // Text still buffered belongs to the old destination and must leave before the descriptor is
    // replaced.
    fflush(stderr);
    const int fd = atomic_file_open_append(kLogPath, 0644, nullptr);
    if (fd >= 0 && dup2(fd, STDERR_FILENO) >= 0) {
      setvbuf(stderr, nullptr, _IONBF, 0);
      s_diag.stderr_redirected = true;
    }
    // After dup2 the first descriptor is a spare copy. If stderr had been closed, open may have
    // returned descriptor 2 itself, and closing it would close the log.
    if (fd >= 0 && fd != STDERR_FILENO) close(fd);
  }
  fprintf(stderr,
          "\n===== netplay match: role=%s slot=%d host_authority=%d session=%u ticks_ms=%u monotonic_ms=%llu =====\n",
          g_np.is_host ? "host" : "guest", (int)g_np.seat, (int)g_np.host_authority, g_np.session_id, np_ticks_ms(),
          (unsigned long long)rnet_os_monotonic_ms());
}

// Works without an open file as well. Resetting the last write time lets the next match write its
// first record without waiting for the interval.
void np_diag_close_file(void) {
  if (s_diag.file) fclose(s_diag.file);
  s_diag.file = nullptr;
  s_diag.file_match = 0;
  s_diag.summary_written = false;
  s_diag.last_write = 0;
}

// Writes at most one sample per interval once the summary is out. The first record passes through
// three steps in order: the ICE outcome is known, the match's file is open, the summary is
// written; only then do samples follow.
void snes_netplay_diag_tick(void) {
  if (!diag_on() || !g_np.running || !g_np.session) return;
  RNetSessionStats st;
  rnet_session_get_stats(g_np.session, &st);
  // The summary is written once per file, so with one ICE agent it waits until a path is known or
  // the state is 3, 4 or 5; earlier it would record "pending" for good.
  if (one_agent() && !s_diag.summary_written) {
    const bool known = st.ice_path[0] && strcmp(st.ice_path, "pending") != 0 && strcmp(st.ice_path, "unknown") != 0;
    if (st.ice_state != 5 && st.ice_state != 3 && st.ice_state != 4 && !known) return;
  }
  const uint32_t now = np_ticks_ms();
  if (s_diag.last_write && s_diag.summary_written && now - s_diag.last_write < np_diag_interval_ms()) return;
  // Zero means "never written", so a write at tick 0 is stored as 1.
  s_diag.last_write = now ? now : 1;
  make_folders();
  if (!s_diag.file || s_diag.file_match != g_np.match_counter) {
    if (!open_match_file()) return;
  }
  if (!s_diag.summary_written) {
    write_summary(st);
    s_diag.summary_written = true;
  }
  write_sample(st);
}

// A catch-up frame counts in both the frame and the catch-up counters, so the catch-up figure is a
// part of the frame figure, not an addition to it.
void snes_netplay_note_frame(int catchup, double frame_ms) {
  if (!g_np.running || !g_np.session) return;
  g_np.window_frames++;
  g_np.window_frame_ms_sum += frame_ms;
  if (frame_ms > g_np.window_frame_ms_max) g_np.window_frame_ms_max = frame_ms;
  if (catchup) {
    g_np.window_catchup_frames++;
    g_np.catchup_total++;
  }
}

void snes_netplay_note_present(void) {
  if (g_np.running && g_np.session) g_np.window_presents++;
}

void snes_netplay_note_draw_skip(void) {
  if (!g_np.running || !g_np.session) return;
  g_np.window_draw_skips++;
  g_np.draw_skips_total++;
}

// Must be paired with np_diag_pump_end: the gap runs from the end of the previous pump to this
// start, so the pump's own working time is not part of it.
void np_diag_pump_begin(void) {
  const uint64_t now = rnet_os_monotonic_ms();
  g_np.pump_start = now;
  // Before the first finished pump pump_end is still 0, and the whole monotonic clock would be
  // taken for a gap.
  if (!g_np.pumped_once) return;
  g_np.pump_gap = now >= g_np.pump_end ? now - g_np.pump_end : 0;
  if (g_np.pump_gap > g_np.pump_gap_max) g_np.pump_gap_max = g_np.pump_gap;
  // The largest gap of the last half minute: this machine's own stalls.
  if (g_np.pump_gap >= g_np.recent_gap || now - g_np.recent_gap_at > kRecentGapMs) {
    // A 400 ms gap noted at 10 s stays until a gap of at least 400 ms comes, or until a pump
    // starts later than 40 s, when even a small gap replaces it.
    g_np.recent_gap = g_np.pump_gap;
    g_np.recent_gap_at = now;
  }
  if (g_np.pump_gap >= kSlowMs) {
    // Kept apart from the current gap, which the next pump overwrites, so that the disconnect line
    // can still name the last slow one.
    g_np.last_slow_pump_gap = g_np.pump_gap;
    slow_line(0, &g_np.pump_gap_note, "pump_gap", "between_pumps", g_np.pump_gap);
  }
}

void np_diag_pump_end(void) {
  const uint64_t now = rnet_os_monotonic_ms();
  g_np.pump_end = now;
  g_np.pumped_once = 1;
  g_np.pump_duration = now >= g_np.pump_start ? now - g_np.pump_start : 0;
  if (g_np.pump_duration > g_np.pump_duration_max) g_np.pump_duration_max = g_np.pump_duration;
  if (g_np.pump_duration >= kSlowMs)
    slow_line(1, &g_np.pump_duration_note, "pump_duration", "session_pump", g_np.pump_duration);
}

// The latest slow operation and the longest one are recorded separately, even when the repeat
// limit suppresses the printed line. On a tie the earlier longest one keeps its name.
void snes_netplay_note_slow_operation(const char *name, uint64_t ms) {
  if (!g_np.running || !g_np.session || ms < kSlowMs) return;
  const char *op = name && *name ? name : "unknown";
  g_np.slow_operation_ms = ms;
  // The name is copied, since the disconnect line may print it long after the caller's text is
  // gone.
  snprintf(g_np.slow_operation_name, sizeof(g_np.slow_operation_name), "%.47s", op);
  if (ms > g_np.slow_operation_max_ms) {
    g_np.slow_operation_max_ms = ms;
    snprintf(g_np.slow_operation_max_name, sizeof(g_np.slow_operation_max_name), "%.47s", op);
  }
  slow_line(2, &g_np.slow_operation_note, "operation", g_np.slow_operation_name, ms);
}

// Prints one line per match. It may be called while everybody is still heard: then it returns
// without setting the flag, and a later call can still report. It only describes the loss and does
// not end the match.
void snes_netplay_log_peer_disconnect(uint32_t timeout_ms) {
  if (!g_np.running || !g_np.session || g_np.disconnect_logged) return;
  const uint32_t timeout = timeout_ms ? timeout_ms : 1500;
  const uint32_t silent = rnet_session_disconnected_peers(g_np.session, timeout);
  const bool all = rnet_session_peer_disconnected(g_np.session, timeout) != 0;
  if (!all && !silent) return;
  g_np.disconnect_logged = 1;
  RNetSessionStats st;
  rnet_session_get_stats(g_np.session, &st);
  bool heard = false;
  // One slot with an age of zero or more is enough to show that something was received, which
  // rules out "initial_link_budget" below.
  for (int k = 0; k < RNET_SLOTS_MAX; k++) heard |= st.slot_rx_age_ms[k] >= 0;
  // The order decides when several causes hold: a goodbye outranks silence, a link that never
  // delivered anything comes next, and silence of all peers goes before that of single seats.
  const char *reason = st.peer_gone                                        ? "received_bye"
                       : (!st.packets_rx && !st.peer_rx_age_ms && !heard) ? "initial_link_budget"
                       : all                                              ? "packet_silence"
                                                                          : "seat_silence";
  uint64_t budget = timeout;
  if (strcmp(reason, "received_bye") == 0) budget = 0;
  // The larger of 60 timeouts and 90 s: a timeout of 1500 ms gives 90000, one of 2000 ms gives
  // 120000. The ull constant makes the product 64 bits wide, so a large timeout does not overflow.
  // The budget is only printed here.
  if (strcmp(reason, "initial_link_budget") == 0) budget = 60ull * timeout > 90000 ? 60ull * timeout : 90000;
  // The rollback driver has stall names of its own; a null or empty one is printed as "unknown".
  const char *stall = g_np_rollback ? snes_netplay_rb_stall_tag() : rnet_admit_stall_name(st.stall_reason);
  const uint64_t now = rnet_os_monotonic_ms();
  fprintf(stderr,
          "snes_netplay: peer_disconnect_detail reason=%s timeout_ms=%u effective_budget_ms=%llu monotonic_ms=%llu "
          "session=%u slot=%d transport=%s sim=%u frames_finished=%u peer_rx_age_ms=%llu peer_gone=%d "
          "peer_gone_mask=%08x remote_wire=%u remote_lead=%d packets_rx=%u input_bundle_attempts=%u stall=%s "
          "session_age_ms=%llu pump_gap_ms=%llu pump_gap_max_ms=%llu last_slow_pump_gap_ms=%llu "
          "pump_duration_ms=%llu pump_duration_max_ms=%llu slow_operation=%.47s slow_operation_ms=%llu "
          "slow_operation_max_ms=%llu slow_operation_max_name=%.47s silent_seats=%x\n",
          reason, timeout, (unsigned long long)budget, (unsigned long long)now, g_np.session_id, (int)g_np.seat,
          snes_netplay_transport_name(), st.sim_tick, g_np.frames_finished, (unsigned long long)st.peer_rx_age_ms,
          (int)st.peer_gone, st.bye_mask, st.remote_tip, st.remote_lead, st.packets_rx, st.input_sends,
          stall && *stall ? stall : "unknown",
          (unsigned long long)(now >= g_np.match_start ? now - g_np.match_start : 0),
          (unsigned long long)g_np.pump_gap, (unsigned long long)g_np.pump_gap_max,
          (unsigned long long)g_np.last_slow_pump_gap, (unsigned long long)g_np.pump_duration,
          (unsigned long long)g_np.pump_duration_max,
          g_np.slow_operation_name[0] ? g_np.slow_operation_name : "none", (unsigned long long)g_np.slow_operation_ms,
          (unsigned long long)g_np.slow_operation_max_ms,
          g_np.slow_operation_max_name[0] ? g_np.slow_operation_max_name : "none", silent);
  fflush(stderr);
}
