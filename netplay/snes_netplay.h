// Game-side netplay glue: the configuration a match starts from, starting
// and ending a match (the peer session, its transport, a guest's own save
// folder), the session's hooks into the game, and the status the host and
// the host tools ask for. The calls the desktop host and the save-state menu
// make are declared in host/host_hooks.h, snes_netplay_active in
// runtime/runtime_hooks.h. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "host/host_hooks.h"
#include "runtime/runtime_hooks.h"

struct RNetSession;

// The glue's record of the running match, zeroed entirely by shutdown.
// Times are monotonic milliseconds (rnet_os_monotonic_ms) unless marked as
// SDL ticks; owners of the later fields are named beside them.
struct SnesNetplayState {
  RNetSession *session;  // null when stopped
  // Local input and the agreed pads of the current tick
  uint32_t local_pad;  // 12-bit word staged for the next tick
  uint32_t local_pad_staged;
  uint32_t running;  // between a successful start and shutdown
  uint32_t seats;    // player seats, 2..8
  uint32_t seat;     // local seat; seats for a spectator
  uint32_t spectator;
  uint32_t input_pad;  // 1: the second pad plays
  uint32_t admitted;   // delay-sync: a tick was admitted and not yet finished
  uint32_t staged_for_tick;
  uint32_t staged_tick;
  uint16_t published_pads[8];
  uint8_t host_sync[2];  // the host's sync bytes of the current tick
  uint32_t host_sync_pending;
  // Transport
  uint32_t ice;      // one ICE agent
  uint32_t ice_hub;  // the ICE hub
  uint32_t guest_save_root;  // the save root is "saves/netplay"
  // SRAM synchronisation
  uint32_t sram_push_started, sram_synced, sram_pushed;
  // Synced save-state menu
  uint32_t menu_phase, menu_serial, phase_start_ticks, hold_tick, hold_armed, state_touched, hard_resync_done;
  uint32_t last_command, last_command_value, control_counter, last_guest_command;
  int32_t host_cursor, cursor_sent;
  uint32_t menu_request, menu_request_slot;
  uint8_t *pause_state;  // the host's menu pause snapshot (freed by shutdown)
  uint64_t pause_state_size;
  uint32_t pause_state_hash;
  // Save/load synchronisation
  uint32_t load_phase, load_slot, load_applied, load_cooldown_until_ticks;
  // Desync recovery: the menu's hold and state transfer without the menu
  // (snes_netplay_sync.cpp). resync: the running menu phase is one;
  // resyncs: those done this match; desync_ticks: when a desync was found
  // that no resync has repaired yet (SDL ticks, 0 = none).
  uint32_t resync, resyncs, desync_ticks, desync_logged, desync_told;
  // A rollback guest behind the host's tick runs on to it (until this SDL
  // tick at most) before its state is compared.
  uint32_t resync_catch_up, resync_catch_up_until;
  // Host authority: this side's machine-state digest of each tick it ran, by
  // tick % 128, and the tick whose digests were found apart here (told to
  // the host until it resynchronises).
  uint32_t digest_tick[128], digest_value[128];
  uint8_t digest_have[128];
  uint32_t digest_apart, digest_apart_tick, digest_apart_value;
  // Bounded waits: when the running resync or load step last moved (SDL
  // ticks), and the transfer progress it last saw.
  uint32_t step_ticks, step_progress;
  // A silent peer's notice (snes_netplay_frame.cpp)
  uint32_t stall_noticed, stall_seat, stall_budget;
  uint64_t stall_notice_ms;
  uint64_t recent_gap, recent_gap_at;  // this side's largest pump gap of late (snes_netplay_diag.cpp)
  char desync_why[160];
  // The seat (plus one; 0: none known) the desync waiting for a resync is
  // owed to, and the one the match's end for a desync names.
  uint32_t desync_seat1, end_seat1;
  char end_reason[48];  // why the match ends, once it must (else empty)
  // ICE settings of the start
  char stun_host[128];
  char turn_host[128];
  char turn_user[192];
  char turn_password[128];
  char local_address[16];
  uint32_t turn_configured;
  // The match
  char match_kind[24];  // "hosted_lobby" or "direct_ip"
  char lobby_server[256];
  char lobby_id[64];
  char bind[64];
  char peer[64];
  uint32_t delay;       // 0..20
  uint32_t prediction;  // 0 or 2..32
  uint32_t force_input_relay;
  uint32_t session_id;  // 1 or more
  uint32_t is_host;     // seat 0, or the lobby's room host of a hosted match
  uint32_t stun_port, turn_port;
  uint32_t match_counter;  // one diagnostics file per match
  uint32_t frames_finished;
  uint32_t host_authority;  // delay-sync match with the host merging inputs
  // Diagnostics window
  uint32_t window_frames, window_catchup_frames, window_presents;
  double window_frame_ms_sum, window_frame_ms_max;
  uint32_t catchup_total, window_draw_skips, draw_skips_total;
  // Waiting report and backlog log
  uint64_t wait_start, wait_last_report;
  uint32_t wait_last_ready_mask;
  uint64_t backlog_last_log;
  uint32_t backlog_level;
  // Pump and slow-operation timing
  uint64_t match_start;
  uint64_t pump_start, pump_end, pump_gap, pump_gap_max, last_slow_pump_gap, pump_duration, pump_duration_max;
  uint64_t slow_operation_ms, slow_operation_max_ms, pump_gap_note, pump_duration_note, slow_operation_note;
  uint32_t slow_note_flags;  // bit 0 pump gap, 1 pump duration, 2 slow operation noted
  uint32_t pumped_once;
  uint32_t disconnect_logged;
  // The ROM check before tick 1: every seat's ROM digest equals ours, or
  // the match was refused for a differing one.
  uint32_t rom_agreed, rom_refused;
  char slow_operation_name[48];
  char slow_operation_max_name[48];
};

extern SnesNetplayState g_np;
extern uint8_t g_np_rollback;        // the rollback driver runs this match
extern uint8_t g_return_to_lobby;    // a return to the lobby was asked for
extern uint32_t g_connect_wait_started_ms;  // SDL ticks; 0 = not waiting

// The game's sync bytes: capture writes them at payload byte 2 of the local
// row, apply receives the host's two bytes of the tick.
typedef void SnesNetplaySyncBytesHook(uint8_t *bytes);
extern SnesNetplaySyncBytesHook *g_capture_sync_bytes;
extern SnesNetplaySyncBytesHook *g_apply_sync_bytes;

// Installs the two hooks (either may be null).
void snes_netplay_set_sync_byte_hooks(SnesNetplaySyncBytesHook *capture, SnesNetplaySyncBytesHook *apply);
// Hands the pending host sync bytes to the apply hook.
void snes_netplay_apply_host_sync(void);
// "none" when stopped; else "ice", "ice_hub", "relay" or "lan".
const char *snes_netplay_transport_name(void);
// The local seat, or -1 when no match runs.
int snes_netplay_local_slot(void);
// ---- The end of the match (snes_netplay_end.cpp)

// A new match starts: nothing about the last one's end carries over.
void snes_netplay_end_begin(void);

// Delay-sync admission: takes the peers' END messages, gives this side's
// word once it stands at the agreed end; 1 while the next tick may not run.
int snes_netplay_end_hold(void);
// Delay-sync: 1 while the match stands at its agreed end, waiting there.
int snes_netplay_end_reached(void);
// Delay-sync: the ticks still to run before the agreed end; -1 without one.
int snes_netplay_end_ticks_left(void);
// Delay-sync, host authority: 1 when the tick after the one about to run
// is sure to run (so that this one may go undrawn): no end known here comes
// before it, a guest holds the host's row of it (the host sends the row of a
// tick only as it runs it), and from now on this player's word on the end
// counts it as run, so that no end agreed later comes before it either.
int snes_netplay_end_promise_next(void);
// Delay-sync, three seats or more, while seats other than the host are
// silent for timeout_ms: 1 while the players still here end the match on a
// tick they agree (the host proposes it at once and names the seats to its
// guests, a guest waits for that word), 0 when the match ends at once (two
// seats, a spectator, the host silent, everyone silent or gone, no player
// left to agree with).
int snes_netplay_end_vanished(uint32_t timeout_ms);
// The seats counted as vanished in this match (0 once it has shut down).
uint32_t snes_netplay_end_vanished_seats(void);

// ---- Per-frame netplay (snes_netplay_frame.cpp)

// Status; all 0 (the seat -1, the seat count 2) when no match runs.
int snes_netplay_is_running(void);  // handshake complete
int snes_netplay_rollback_active(void);
int snes_netplay_quiesced(void);
int snes_netplay_draining(void);
// Why the match must end: "rom_mismatch" after the ROM check refused the
// match, else a reason the glue set (a desync it could not repair), else the
// rollback glue's refusal text, else null.
const char *snes_netplay_refusal(void);
int snes_netplay_ice_failed(void);
uint32_t snes_netplay_sim_tick(void);
uint32_t snes_netplay_frames_finished(void);
int snes_netplay_input_delay(void);  // 2 when unknown
int snes_netplay_remote_lead(void);
uint64_t snes_netplay_clock_ms(void);  // monotonic milliseconds
int snes_netplay_needs_local_sample(void);
int snes_netplay_input_desync(uint32_t *tick, uint32_t *local, uint32_t *remote);
// 1 when a peer said goodbye, or, once the match runs, when every peer or
// one seat was silent for timeout_ms (0 means 1500 ms).
int snes_netplay_peer_disconnected(uint32_t timeout_ms);
// A new match has not ended yet (snes_netplay_ended_early reads 0).
void snes_netplay_forget_end(void);
// 1 when a peer said goodbye by choice (it did not vanish, and its BYE does
// not say its match failed).
int snes_netplay_peer_left(void);
// While the match runs: a seat silent for more than a second is named on
// screen and in the log (waited for up to budget_ms); its return is logged.
void snes_netplay_stall_report(uint32_t budget_ms);
// How long a silent peer is waited for: base_ms, stretched by twice this
// side's own largest stall of the last half minute (at most 8 s more): a
// machine that stalls makes its peers' datagrams late too. While a peer is
// waited for, the budget only grows.
uint32_t snes_netplay_stall_budget(uint32_t base_ms);
// Takes a silent seat's notice off the screen (the match no longer waits
// for it).
void snes_netplay_stall_notice_withdraw(void);
int snes_netplay_state_barrier(void);
// Connect wait: 1 once timeout_ms passed without the session running.
void snes_netplay_connect_wait_reset(void);
int snes_netplay_connect_timed_out(uint32_t timeout_ms);
void snes_netplay_request_return_to_lobby(void);
void snes_netplay_clear_return_to_lobby(void);
// The barrier's waiting report while the session does not run yet.
void snes_netplay_wait_report(void);
// 1 when a host-authority guest has fallen too far behind to go on.
int snes_netplay_auth_guest_lost(void);

// ---- Diagnostics (snes_netplay_diag.cpp)

// Milliseconds since the process first asked (the glue's "ticks").
uint32_t np_ticks_ms(void);
// With SNES_NET_DIAG: stderr into saves/netplay/netplay_log.txt and the
// match's header line. Called by the start.
void np_diag_open_log(void);
// Closes the match's diagnostics file and forgets its state.
void np_diag_close_file(void);
// Pump timing around each session pump (slow gaps and pumps are printed).
void np_diag_pump_begin(void);
void np_diag_pump_end(void);
// The sample interval in ms (SNES_NET_DIAG_HZ, read once).
uint32_t np_diag_interval_ms(void);
// Creates stem.jsonl exclusively, or stem_2.jsonl, stem_3.jsonl, ... when a
// match of the same second took the name; its path into path. Null on failure.
FILE *np_diag_create_file(const char *stem, char *path, size_t path_size);
// Uncached forms for tests: the interval for a rate text, the NAT word.
uint32_t np_diag_interval_for(const char *hz);
const char *np_diag_ice_nat(const char *path, int one_agent);
// JSON text value: quotes and backslashes escaped, control characters
// dropped, cut to at most max characters (never inside an escape).
void np_diag_json_text(const char *text, size_t max, char *out, size_t out_size);
void snes_netplay_diag_tick(void);
void snes_netplay_note_slow_operation(const char *name, uint64_t ms);
void snes_netplay_log_peer_disconnect(uint32_t timeout_ms);

// The variable as an unsigned decimal (strtoul, no range check), else the
// fallback when it is unset or empty.
unsigned long env_u(const char *name, unsigned long fallback);

// ---- Synced saves and the synced menu (snes_netplay_sync.cpp)

// Guests' probe answers, finished transfers, the host's load
// synchronisation, menu phases and SRAM push; part of every session pump.
void snes_netplay_sync_pump(void);
// Slot files (the slot's save file, present at 1..8,388,600 bytes) and the
// slot blob: "PNST", the file's size (32-bit little-endian), the file, then
// the thumbnail file when there is one.
int np_read_slot_file(int slot, uint8_t **data, size_t *size);  // 0 and a heap copy, else -1
int np_write_slot_file(int slot, const uint8_t *data, size_t size);  // tear-free; 0 or -1
int np_slot_crc(int slot, uint32_t *size, uint32_t *checksum);  // 1 when present
int np_apply_slot_file(int slot);  // 1 when loaded into the machine
int np_slot_blob(int slot, uint8_t **blob, size_t *size);  // 1 with a heap blob
int np_store_slot_blob(int slot, const uint8_t *blob, size_t size);  // 1 when written
// The parts of a slot blob from a peer: 1 with the file and the thumbnail
// (either may be empty) pointing into blob; 0 when it is shorter than its
// header, lacks "PNST" or names more bytes than follow.
int np_slot_blob_split(const uint8_t *blob, size_t size, const uint8_t **file, size_t *file_size,
                       const uint8_t **thumb, size_t *thumb_size);
void np_thumb_path(int slot, char *out);  // 256 characters
void np_apply_sram_blob(const uint8_t *data, size_t size);
// The match must end for reason (printed once, the return to the lobby
// asked for); the barrier then ends it with that reason.
void snes_netplay_end_match(const char *reason);
// 1 while a desync waits for the host's resynchronisation (no tick runs).
int snes_netplay_desync_waiting(void);
// The seat a match that ended for a desync names (whose game kept falling
// out of step with the others'), -1 when none is known.
int snes_netplay_desync_seat(void);
// Host authority: after a tick ran, its machine-state digest is kept and
// sent to the peers; the peers' digests are compared at every pump and a
// difference is a desync.
void snes_netplay_digest_tick(uint32_t tick);
// Test seam: once in a resynchronisation this process stops taking part in
// it (no answers, no steps, no time limit of its own), as a peer whose
// resync hangs; 0 ends it.
void snes_netplay_test_wedge_resync(int on);
// Test seam: this process finds a desync once, at its next pump, as if its
// own checks had found one. Safe to call from a signal handler.
void snes_netplay_test_force_desync(void);
// Forgets which validation knobs (SNES_NET_MENU_FORCE_MISMATCH) fired.
void snes_netplay_sync_reset_for_test(void);
