// Peer session: one object per match that links 2 to 8 seats (and any number
// of spectators, each speaking through a relay slot) over one transport,
// agrees when play starts and with which input delay, exchanges each seat's
// input rows, decides when a tick may run, moves state blocks between peers
// and relays rollback and mod-set messages. It knows nothing of the game:
// the glue creates it with a configuration and a hook record, calls
// rnet_session_pump once per frame and asks it for admission.
//
// Link states: 0 linking (an ICE transport is connecting), 1 hello, 2 ready
// (a peer's HELLO arrived), 3 running (START sent or received; never left).
// Slot 0 is the host, which alone sends START.
//
// Conventions: a null session makes every function do nothing and return 0,
// -1 or false; refusals are -1; queries return 1 or 0; out records are
// zeroed and filled by the callee. Single-threaded. Logs go to standard
// error with "recomp-net: " (session) and "recomp_net: " (queues).
//
// The functions are grouped by file: rnet_session.cpp (object, handshake,
// delay, liveness, resync), rnet_session_input.cpp (input exchange and
// admission), rnet_session_state.cpp (state transfer and probes),
// rnet_session_queues.cpp (profile agreement, rollback queues, mod sets,
// serial relay), rnet_session_ice.cpp (ICE transports), and
// rnet_session_stats.cpp (statistics).
#pragma once

#include <cstddef>
#include <cstdint>

#include "netplay/rnet_protocol.h"
#include "netplay/rnet_rings.h"
#include "netplay/rnet_rollback.h"
#include "netplay/rnet_transport.h"

struct RNetIceAgent;
struct RNetIceConfig;
struct RNetIceSignal;
struct RNetSession;

enum { RNET_SLOTS_MAX = 8 };
enum { RNET_DELAY_MAX = 20 };  // the longest input delay a session agrees to (ticks)
constexpr uint32_t RNET_TICK_NONE = 0xFFFFFFFFu;  // "no tick" (all ones)
enum { RNET_LINK_LINKING = 0, RNET_LINK_HELLO = 1, RNET_LINK_READY = 2, RNET_LINK_RUNNING = 3 };

// Copied at creation.
struct RNetSessionConfig {
  uint8_t slots;             // seats, 2..8
  uint8_t local_slot;        // seat played here; equal to slots for a spectator
  uint8_t relay_slot;        // a spectator's slot on the wire (0: its local slot)
  uint8_t input_delay;       // ticks; follows every delay change in the session's copy
  uint8_t admission_margin;  // least rows repeated in every input bundle
  uint32_t session_id;       // in every datagram header, required of every received one
  uint32_t protocol_tag;     // first four bytes of every datagram
  uint32_t active_seat_mask; // bit per seat taking part; 0: every seat below slots
  uint8_t host_authority;    // 1: the host merges every seat's input
};

// Copied at creation; sample_local and publish are required.
struct RNetSessionHooks {
  // Fills the local seat's payload for a tick (a length above 32 is cut).
  void (*sample_local)(uint32_t tick, RNetWireRow *out, void *user);
  // The agreed rows of an admitted tick, one per seat.
  void (*publish)(uint32_t tick, const RNetWireRow *rows, int row_count, void *user);
  // Optional millisecond clock; the platform's monotonic clock when absent.
  uint64_t (*now_ms)(void *user);
  // Optional: each ICE signalling message to forward to the peer.
  void (*on_signal)(const RNetIceSignal *signal, void *user);
  void *user;
};

// One seat's profile in the profile agreement: two free words, capability
// bits (bit 0 required) and a fourth word below 256.
struct RNetProfile {
  uint32_t word0;
  uint32_t word1;
  uint32_t caps;
  uint32_t word3;
};

struct RNetProfileAgreement {
  uint8_t active;
  uint8_t failed;
  uint32_t nonce;           // not 0
  uint32_t expected_mask;   // active seats
  uint32_t have_mask;       // seats whose profile is held
  uint32_t confirmed_mask;  // seats that confirmed the same choice (0 until chosen)
  uint32_t included_mask;   // seats whose confirmation included the local seat
  uint32_t chosen_index;
  uint32_t chosen_hash;
  RNetProfile profiles[RNET_SLOTS_MAX];
  uint64_t last_send_ms;  // never 0 once set
  uint8_t dirty;
};

// Input bookkeeping, acknowledgements and the host-authority carry.
struct RNetSessionInput {
  uint32_t peer_ack;                        // two-slot sessions: the peer holds local rows up to here
  uint32_t contiguous[RNET_SLOTS_MAX];      // newest tick held without a gap (RNET_TICK_NONE: none)
  RNetWireRow carry[RNET_SLOTS_MAX];        // host authority: the row last used per seat
  uint32_t carry_tick[RNET_SLOTS_MAX];
  uint8_t has_carry[RNET_SLOTS_MAX];
  uint32_t input_jumps;
  uint32_t presend;
  uint32_t rows_dropped;
  uint32_t resend_rows;
  uint32_t slot_ack[RNET_SLOTS_MAX];        // each seat's acknowledgement of local rows
  uint8_t ack_known[RNET_SLOTS_MAX];
  uint64_t ack_ms[RNET_SLOTS_MAX];          // when each seat's acknowledgement last moved on (0: never)
  // Host authority, a guest: the newest tick of any host row seen (kept or
  // not), under wire generation host_seen_gen.
  uint32_t host_seen;
  uint16_t host_seen_gen;
  uint8_t host_seen_valid;
};

// Input confirmations by tick % 128 and the input-desync record.
struct RNetSessionConfirm {
  uint32_t local_tick[RNET_RING_SIZE];
  uint32_t local_hash[RNET_RING_SIZE];
  uint8_t prepared[RNET_RING_SIZE];
  uint32_t peer_tick[RNET_RING_SIZE][RNET_SLOTS_MAX];
  uint32_t peer_hash[RNET_RING_SIZE][RNET_SLOTS_MAX];
  uint8_t peer_present[RNET_RING_SIZE][RNET_SLOTS_MAX];
  uint64_t sent_ms[RNET_RING_SIZE];
  uint8_t desync;
  uint32_t desync_tick;
  uint32_t desync_local_hash;
  uint32_t desync_remote_hash;
  // Host authority: each seat's machine-state digests by tick % 128, and the
  // seats whose digest said they found the states apart.
  uint32_t digest_tick[RNET_RING_SIZE][RNET_SLOTS_MAX];
  uint32_t digest[RNET_RING_SIZE][RNET_SLOTS_MAX];
  uint8_t digest_present[RNET_RING_SIZE][RNET_SLOTS_MAX];
  uint32_t digest_alarm_mask;
};

// Admission statistics; stall reasons are listed at rnet_admit_stall_name.
struct RNetAdmitStats {
  uint32_t stall_reason;
  uint32_t consecutive_stalls;
  uint32_t admits;
  uint32_t stall_streaks;
  uint64_t stall_start_ms;  // 0 when not stalled
  uint32_t stall_ms;
  uint32_t stall_max_ms;
};

enum { RNET_STATE_MAX_BYTES = 8388608, RNET_STATE_CHUNKS_MAX = 7490 };

struct RNetStateOutgoing {
  uint8_t active;
  uint8_t complete;  // every receiver acknowledged everything
  uint8_t op;
  uint8_t target;
  uint32_t xfer_id;
  uint32_t total;
  uint32_t checksum;
  uint8_t *data;  // owned copy
  uint32_t receivers;
  uint32_t acked[RNET_SLOTS_MAX];
  uint64_t progress_ms[RNET_SLOTS_MAX];
  uint64_t advanced_ms[RNET_SLOTS_MAX];  // when each receiver's acknowledgement last rose
  uint32_t send_pos;
  uint64_t last_pass_ms;
  uint64_t last_begin_ms;
  uint64_t line_ms;
  uint32_t line_acked;
  uint64_t start_ms;
  uint32_t window_bytes;
  uint32_t chunks_per_pass;
  uint32_t rto_ms;
};

struct RNetStateIncoming {
  uint8_t active;
  uint8_t complete;
  uint8_t op;
  uint8_t target;
  uint32_t xfer_id;
  uint32_t size;
  uint32_t checksum;
  uint32_t contiguous;
  uint8_t *data;  // owned, zero-filled at allocation
  uint64_t last_ack_ms;
  uint64_t start_ms;
  uint64_t advanced_ms;  // when the contiguous count last rose
  uint8_t chunks[(RNET_STATE_CHUNKS_MAX + 7) / 8];
  uint8_t chunk_seen;  // a chunk of this transfer arrived
};

struct RNetStateAnnounced {
  uint32_t xfer_id;
  uint32_t size;
  uint32_t checksum;
  uint8_t op;
  uint8_t target;
  uint8_t complete;
  uint64_t direct_ack_ms;
};

struct RNetStateProbe {
  uint8_t active;
  uint8_t prober;
  uint32_t targets;
  uint32_t replied;
  uint32_t matched;
  uint8_t answer_pending;
  uint8_t answered;
  uint8_t op;
  uint8_t target;
  uint32_t size;
  uint32_t checksum;
  uint64_t last_send_ms;
  uint8_t reply_pending;
  uint8_t done;
  uint8_t done_op;
  uint8_t done_target;
  uint32_t done_size;
  uint32_t done_checksum;
};

// State transfers and probes.
struct RNetSessionState {
  RNetStateOutgoing out;
  RNetStateIncoming in[RNET_SLOTS_MAX];  // by sending slot
  int32_t reader;                         // 0..7 incoming, 8 outgoing, -1 none
  uint8_t busy;
  uint32_t id_counter;
  RNetStateAnnounced announced[RNET_SLOTS_MAX];
  uint32_t learned_window;
  uint32_t learned_chunks;
  RNetStateProbe probe;
  // Host: the guest whose upload (op 5) the host asked for, + 1; 0 none.
  uint8_t upload_from;
  // Incoming transfers given up because their sender stopped.
  uint32_t given_up;
};

// Where a hub agent's signals come from.
struct RNetSessionIceEmit {
  RNetSession *session;
  int32_t peer_slot;
};

// Bounded message queues: a ring with write index, read index and count.
template <typename T, int N>
struct RNetQueue {
  T entries[N];
  int32_t write;
  int32_t read;
  int32_t count;
};

struct RNetRbSyncEntry {
  uint32_t epoch, mismatch, load, target;
  uint8_t seat, kind, flags;
  uint8_t slot;  // sender
};
struct RNetRbSealRowsEntry {
  uint32_t epoch, base_tick, target_tick, first;
  uint8_t seat;
  uint16_t count;
  RNetWireSealRow rows[RNET_SEAL_ROWS_MAX];
  uint8_t slot;
};
struct RNetRbBaselineEntry {
  uint32_t epoch, load;
  uint32_t digest[4];
  uint8_t slot;
};
struct RNetRbPostEntry {
  uint32_t epoch, tick, digest, spare;
  uint8_t flag;
  uint8_t slot;
};
struct RNetRbCommitEntry {
  uint32_t tick, hash;
  uint8_t slot;
};
struct RNetRbResolvedEntry {
  uint32_t tick;
  uint8_t slot;
};
struct RNetSioEntry {
  uint32_t word;
  uint16_t half0, half1;
  uint8_t code;
};

enum { RNET_RB_QUEUE_CAP = 32, RNET_COMMIT_QUEUE_CAP = 256, RNET_SIO_QUEUE_CAP = 32 };

// One zero-filled allocation, owned by the caller of rnet_session_create.
struct RNetSession {
  RNetProfileAgreement profiles;
  RNetSessionConfig config;
  RNetSessionHooks hooks;
  // Transport and ICE agents
  RNetTransport transport;
  RNetIceAgent *ice_agent;
  RNetIceAgent *hub_agents[RNET_SLOTS_MAX];  // by peer slot 1..7
  RNetSessionIceEmit hub_emit[RNET_SLOTS_MAX];
  uint32_t hub_mask;
  int32_t link_state;
  // Ring 0: the local seat's rows; ring 1 + s: rows received from slot s.
  RNetInputRing rings[1 + RNET_SLOTS_MAX];
  // Handshake
  uint8_t ready[RNET_SLOTS_MAX];
  uint8_t ready_primed;
  uint8_t start_sent;
  uint8_t delay;  // effective input delay
  // Delay change
  uint8_t delay_pending;
  uint8_t pending_delay;
  uint32_t pending_first_tick;
  uint64_t last_delay_sync_ms;
  uint32_t sim_tick;  // the next tick to admit
  RNetSessionInput input;
  uint64_t last_hello_ms;
  uint64_t last_ready_ms;
  uint64_t last_bundle_ms;
  uint32_t last_bundle_newest;
  uint8_t bundle_sent;
  uint8_t is_host;    // local slot 0
  uint8_t observer;   // local slot >= slots
  uint8_t wire_slot;  // relay slot when non-zero, else local slot
  RNetSessionConfirm confirm;
  // Liveness (session clock; 0 = never)
  uint64_t last_rx_ms;
  uint64_t created_ms;  // platform clock
  uint8_t peer_gone;
  uint64_t slot_rx_ms[RNET_SLOTS_MAX];
  uint32_t bye_mask;
  uint32_t bye_failed_mask;
  uint32_t vanished_mask;  // seats whose confirmations are no longer awaited
  RNetSessionState state;
  uint8_t input_suppress;
  uint16_t wire_gen;  // count of hard resyncs
  RNetAdmitStats admit;
  uint32_t packets_rx;
  uint32_t input_sends;
  // Arrival of each received row, by slot and tick % 128
  uint64_t arrival_ms[RNET_SLOTS_MAX][RNET_RING_SIZE];
  uint32_t arrival_tick[RNET_SLOTS_MAX][RNET_RING_SIZE];
  uint64_t ice_start_ms;
  uint64_t link_up_ms;
  // The single agent's phase, in the flag of every signal it sends: 1 on
  // direct paths, 2 once relay-only (a fallback, the peer's or its own, or
  // force relay from the start); whether the peer's description of this
  // phase was taken; the peer's signals dropped for an earlier phase.
  uint8_t ice_phase;
  uint8_t ice_peer_described;
  uint32_t ice_stale_signals;
  int32_t rb_peer_slot;  // -1: any peer
  // Message queues
  RNetQueue<RNetRbCommitEntry, RNET_COMMIT_QUEUE_CAP> q_commit;
  RNetQueue<RNetRbSyncEntry, RNET_RB_QUEUE_CAP> q_sync;
  RNetQueue<RNetRbSealRowsEntry, RNET_RB_QUEUE_CAP> q_seal;
  RNetQueue<RNetRbBaselineEntry, RNET_RB_QUEUE_CAP> q_baseline;
  RNetQueue<RNetRbPostEntry, RNET_RB_QUEUE_CAP> q_post;
  RNetQueue<RNetRbResolvedEntry, RNET_RB_QUEUE_CAP> q_resolved;
  int32_t last_take_slot;
  uint32_t queue_drops;
  uint8_t peer_wire_version;  // 0 none; 255 for a peer that announced version 0
  uint32_t hello_refused_mask;  // wire slots whose HELLO named another version
  uint32_t hello_taken_mask;    // wire slots whose HELLO of this version was taken
  char modset_text[RNET_MODSET_TEXT_MAX];
  uint8_t modset_have;
  char modset_ack_text[RNET_SLOTS_MAX][RNET_MODSET_ACK_TEXT_MAX];
  uint8_t modset_ack_status[RNET_SLOTS_MAX];
  uint32_t modset_ack_mask;  // slots with an unread answer
  RNetQueue<RNetSioEntry, RNET_SIO_QUEUE_CAP> q_sio;
  // Key problems of the transport already reported, and when.
  uint32_t key_problems_seen;
  uint64_t key_problem_line_ms;
};

// Statistics snapshot; the comments give the keys of the diagnostics lines.
struct RNetSessionStats {
  uint32_t sim_tick;  // "sim_tick"
  uint8_t delay;      // "delay"
  uint8_t local_slot;
  uint8_t slots;
  uint32_t running;         // "running"
  uint32_t peer_gone;       // "peer_gone"
  uint64_t peer_rx_age_ms;  // "peer_rx_age_ms"
  uint32_t remote_tip;      // "remote_wire"
  int32_t remote_lead;      // "remote_lead"
  uint32_t stall_reason;    // "stall" (as its name)
  uint32_t consecutive_stalls;  // "consec_stalls"
  uint32_t admits;              // "admit_ok"
  uint32_t stall_streaks;       // "stall_streaks"
  uint32_t stall_ms;            // "stall_ms"
  uint32_t stall_max_ms;        // "stall_max_ms"
  uint32_t desync;              // "desync"
  uint32_t desync_tick;         // "desync_tick"
  uint32_t desync_local_hash;
  uint32_t desync_remote_hash;
  int32_t ice_state;
  char ice_path[16];     // "ice_path"
  char ice_local[96];    // "ice_local"
  char ice_remote[96];   // "ice_remote"
  uint32_t ice_recv_drops;
  uint32_t state_busy;   // "state_busy"
  uint8_t state_op;      // "state_op"
  uint32_t state_sending;
  uint32_t state_total;
  uint32_t state_done;
  uint32_t packets_rx;   // "pkts_rx"
  uint32_t input_sends;  // "input_sends"
  uint32_t state_receivers;
  uint32_t state_receivers_done;
  uint8_t incoming_mask;
  uint32_t probe_targets;
  uint32_t probe_replied;
  uint32_t bye_mask;
  int64_t slot_rx_age_ms[RNET_SLOTS_MAX];
  uint32_t host_authority;  // "host_authority"
  uint32_t rows_dropped;    // "rows_dropped"
  uint32_t resend_rows;     // "resend_rows"
  int32_t backlog;          // "backlog"
  uint32_t input_jumps;     // "input_jumps"
  uint32_t presend;         // "presend"
  uint8_t ready_mask;       // "ready_mask"
};

// ---- Object, handshake, delay, liveness (rnet_session.cpp) ----

// Null for a missing config or hooks (or sample_local or publish), slots
// outside 2..8, a local slot above slots, or a spectator (local slot =
// slots) whose relay slot is non-zero and below slots.
RNetSession *rnet_session_create(const RNetSessionConfig *config, const RNetSessionHooks *hooks);
// Frees transfer buffers, shuts the transport down, destroys the agents.
void rnet_session_destroy(RNetSession *s);
// UDP towards one peer (the first sender is learnt when peer is empty), or
// as a LAN hub: link state 1 and HELLO on the next pump; -1 when the
// transport fails.
int rnet_session_start_lan(RNetSession *s, const char *bind, const char *peer);
int rnet_session_start_lan_hub(RNetSession *s, const char *bind);
// The key this seat was given (16 bytes; null: none). With a key the host
// and each peer link under keys of their own (rnet_transport.h): every
// datagram carries a counter under its link's tag, and one whose tag or
// counter fails is dropped and counted. Set it before a start; it holds for
// every transport the session starts afterwards. -1 when the links' key
// pair could not be made (the session is then unkeyed).
int rnet_session_set_match_key(RNetSession *s, const uint8_t *key);
// On the host, for a match whose members each hold a key of their own: the
// key of the member in wire slot 'slot' (players' seats and spectators'
// relay slots). Each such slot links only under its own key, and a slot
// without one does not link (rnet_transport_set_slot_key). Set after the
// match key, before a start. -1 when unkeyed or the table is full.
int rnet_session_set_slot_key(RNetSession *s, int slot, const uint8_t *key);
// 1 when a match key is set.
int rnet_session_match_keyed(const RNetSession *s);
// Datagrams dropped: a failed tag or counter, a sender speaking for a seat
// that is not its own, or a type the sender's role does not send or this
// seat does not take from it (the role table of rnet_protocol.h).
uint32_t rnet_session_refused_datagrams(const RNetSession *s);
// Why datagrams of this session failed only for the key (RNET_KEY_*: the
// keys differ, or only one side has one), with the slot they named; 0 when
// none did.
int rnet_session_key_problem(const RNetSession *s, int *slot);
// Once per frame: ICE upkeep, receive, handshake, profile agreement, state
// transfers, keepalive, input bundle, pending delay change.
void rnet_session_pump(RNetSession *s);
// 1 when a datagram is waiting on the UDP socket (waits at most timeout ms);
// other transports sleep the timeout and answer 0.
int rnet_session_wait_recv(RNetSession *s, int timeout_ms);
// Simulation tick + 1 (or set); a pending delay change applies once the tick
// reaches its first tick.
void rnet_session_advance(RNetSession *s);
void rnet_session_set_sim_tick(RNetSession *s, uint32_t tick);
uint32_t rnet_session_sim_tick(const RNetSession *s);
int rnet_session_is_running(const RNetSession *s);
int rnet_session_local_slot(const RNetSession *s);  // -1 without a session
int rnet_session_is_observer(const RNetSession *s);
int rnet_session_committed_delay(const RNetSession *s);
// The delay an agreed change moves to at its first tick; 0 when none is pending.
int rnet_session_pending_delay(const RNetSession *s);
// Asks every peer to move to another input delay (clamped to 2..20) from a
// common future tick; 1 when a DELAY_SYNC was sent. The host's running
// session only: a guest follows the host's (0).
int rnet_session_request_delay_change(RNetSession *s, int delay);
// BYE three times back to back; -1 without a transport. With failed set,
// the BYE says this side leaves because its match failed.
int rnet_session_send_bye(RNetSession *s);
int rnet_session_send_bye_failed(RNetSession *s, int failed);
// Liveness. A timeout of 0 answers false except after a BYE; a peer never
// heard from counts as gone once more than max(90 s, 60 x timeout) passed
// since creation (in link states 1 and 3).
int rnet_session_peer_disconnected(const RNetSession *s, uint32_t timeout_ms);
int rnet_session_peer_slot_disconnected(const RNetSession *s, int slot, uint32_t timeout_ms);
uint32_t rnet_session_disconnected_peers(const RNetSession *s, uint32_t timeout_ms);
int rnet_session_peer_gone(const RNetSession *s, int slot);
uint32_t rnet_session_peer_gone_mask(const RNetSession *s);
// The seats whose BYE said their match failed.
uint32_t rnet_session_peer_failed_mask(const RNetSession *s);
// The seats that vanished from a match that now ends at a tick its players
// agree: a tick no longer waits for their input confirmations (it still
// needs their rows), nor a leave for their acknowledgements. Replaces the
// set; 0 for none.
void rnet_session_set_vanished(RNetSession *s, uint32_t mask);
// Ms since the last datagram of a remote slot, -1 when never heard.
int64_t rnet_session_peer_rx_age_ms(const RNetSession *s, int slot);
// Counts every active remote seat without a BYE as heard now; the time.
uint64_t rnet_session_touch_peer_liveness(RNetSession *s);
// After a state load on every peer: empties rings, confirmations, queues and
// acknowledgements, restarts at tick 0 under the next wire generation (old
// messages are then ignored) and suppresses input sending.
void rnet_session_hard_resync(RNetSession *s);
void rnet_session_set_input_send_suppress(RNetSession *s, int flag);
void rnet_session_clear_remote_inputs(RNetSession *s);
// 0 when no peer announced another wire version, else that version (-1 for 0).
int rnet_session_peer_wire_version_mismatch(const RNetSession *s);
// The seats this side plays with (the host: every active remote seat; a
// guest or spectator: the host's) whose HELLO was refused for its version,
// a bit per seat.
uint32_t rnet_session_refused_peers(const RNetSession *s);

// ---- Input exchange and admission (rnet_session_input.cpp) ----

// Stall reasons.
enum {
  RNET_STALL_OK = 0,
  RNET_STALL_NOT_RUNNING = 1,
  RNET_STALL_STATE_XFER = 2,
  RNET_STALL_SIM_MISMATCH = 3,
  RNET_STALL_DESYNC = 4,
  RNET_STALL_WAIT_LOCAL = 5,
  RNET_STALL_WAIT_REMOTE = 6,
  RNET_STALL_WAIT_CONFIRM = 7,
};
// "ok", "not_running", "state_xfer", "sim_mismatch", "desync",
// "wait_local_input", "wait_remote_input", "wait_confirm"; "unknown" above 7.
const char *rnet_admit_stall_name(uint32_t code);
// 1 when the tick was admitted (its rows went to publish), 0 when it stalls.
int rnet_session_try_admit(RNetSession *s, uint32_t tick);
int rnet_session_auth_refresh_local(RNetSession *s);
void rnet_session_prime_delay_inputs(RNetSession *s, const uint8_t *payload, int len);
int rnet_session_prepare_local_tip(RNetSession *s, uint32_t tick);
// 1 when the row is held (the local ring for the local slot).
int rnet_session_peek_input(const RNetSession *s, int slot, uint32_t tick, RNetWireRow *out);
// 1 when held; an inactive seat below slots reads as a neutral row; 0 for
// the local slot.
int rnet_session_peek_remote_input(const RNetSession *s, int slot, uint32_t tick, RNetWireRow *out);
// 1 with the newest tick held from an active remote seat.
int rnet_session_remote_tip(const RNetSession *s, int slot, uint32_t *tick_out);
// 1 with the newest local tick that remote seat said it holds (its last
// acknowledgement of the local rows); 0 when it has acknowledged none.
int rnet_session_peer_ack(const RNetSession *s, int slot, uint32_t *tick_out);
// Ms since that acknowledgement moved on, or -1 when it never has.
int64_t rnet_session_peer_ack_age_ms(const RNetSession *s, int slot);
// Ms since that row arrived, or -1 when no arrival of that tick is recorded.
int64_t rnet_session_remote_arrival_age_ms(const RNetSession *s, int slot, uint32_t tick);
// 1 when every remote seat still in the match holds the newest local row
// (or nothing waits on one: not running, a spectator, no local row).
int rnet_session_local_rows_acked(const RNetSession *s);
// Host authority, a guest: 1 when the host's row of the simulation tick is
// missing and can no longer come: the host has run so far past it that its
// bundles no longer reach back to it.
int rnet_session_auth_row_gone(const RNetSession *s);
// Machine-state digests (host authority): sends this side's digest of a tick
// it ran to every peer, alarm set when this side found the states apart; 0,
// or -1 when not running or a spectator.
int rnet_session_send_state_digest(RNetSession *s, uint32_t tick, uint32_t digest, int alarm);
// 1 with a seat's digest of the tick when it arrived under the current wire
// generation.
int rnet_session_peer_state_digest(const RNetSession *s, int slot, uint32_t tick, uint32_t *digest);
// The seats whose digest said they found the states apart (until the next
// hard resync).
uint32_t rnet_session_state_digest_alarms(const RNetSession *s);
// 1 when an input desync was recorded.
int rnet_session_input_desync(const RNetSession *s, uint32_t *tick, uint32_t *local_hash, uint32_t *remote_hash);
// Test seam: every session of this process hashes the rows of that tick
// wrongly (on 0 stops it) until its first hard resync, so its confirmation
// of the tick disagrees with the peers' and both sides record an input
// desync, which a resynchronisation repairs.
void rnet_session_test_set_input_hash_fault(int on, uint32_t tick);
// Test seam: no session of this process sends its digest of that tick (on 0
// stops it), as a peer that never sends it.
void rnet_session_test_withhold_frame_commit(int on, uint32_t tick);

// ---- State transfer and probes (rnet_session_state.cpp) ----

int rnet_session_state_begin(RNetSession *s, uint8_t op, uint8_t target, const uint8_t *data, uint32_t size);
// The same, for the seats of the mask alone (bit per seat): its STATE_BEGIN
// names them, and every other seat leaves it alone. -1 when none of them is
// a receiver.
int rnet_session_state_begin_to(RNetSession *s, uint8_t op, uint8_t target, const uint8_t *data, uint32_t size,
                                uint32_t seats);
int rnet_session_state_busy(const RNetSession *s);
int rnet_session_state_take_ready(RNetSession *s, uint8_t *op, uint8_t *target, const uint8_t **data,
                                  uint32_t *size);
int rnet_session_state_take_ready_from(RNetSession *s, int *slot, uint8_t *op, uint8_t *target,
                                       const uint8_t **data, uint32_t *size);
void rnet_session_state_finish(RNetSession *s, int resync);
void rnet_session_state_finish_from(RNetSession *s, int slot, int resync);
int rnet_session_state_progress(const RNetSession *s, int slot, uint32_t *acked, uint32_t *total);
uint32_t rnet_session_state_pending_receivers(const RNetSession *s);
uint32_t rnet_session_state_inbound_mask(const RNetSession *s);
int rnet_session_state_drop_peer(RNetSession *s, int slot);
int rnet_session_state_probe(RNetSession *s, uint8_t op, uint8_t target, uint32_t size, uint32_t checksum);
int rnet_session_state_probe_take_reply(RNetSession *s, int *all_match);
int rnet_session_state_probe_take_reply_from(RNetSession *s, int slot, int *match);
void rnet_session_state_probe_replies(const RNetSession *s, uint32_t *targets, uint32_t *replied,
                                      uint32_t *matched);
int rnet_session_state_probe_pending(const RNetSession *s, uint8_t *op, uint8_t *target, uint32_t *size,
                                     uint32_t *checksum);
void rnet_session_state_probe_reply(RNetSession *s, int have);
void rnet_session_state_probe_finish(RNetSession *s);
// Host: takes one upload (op 5) from that guest seat, the transfer the host
// asked it for; an upload from any other seat, or none asked for, is
// refused. -1 when this is no host or the seat no active guest.
int rnet_session_state_expect_upload(RNetSession *s, int slot);
// Incoming transfers given up because their sender stopped sending (no new
// data for a few seconds); each also printed its reason.
uint32_t rnet_session_state_given_up(const RNetSession *s);

// ---- Profile agreement, rollback queues, mod sets, serial relay
//      (rnet_session_queues.cpp) ----

// Sends need link state 3 (the serial relay 2 or 3): 0, or -1 when refused.
int rnet_session_send_rb_sync(RNetSession *s, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target,
                              uint8_t seat, uint8_t kind, uint8_t flags);
// At most 24 rows go; rows are required.
int rnet_session_send_rb_seal_rows(RNetSession *s, uint32_t epoch, uint32_t base_tick, uint32_t target_tick,
                                   uint8_t seat, uint32_t first, const RNetInputRow *rows, int row_count);
int rnet_session_send_rb_baseline(RNetSession *s, uint32_t epoch, uint32_t load, uint32_t d0, uint32_t d1,
                                  uint32_t d2, uint32_t d3);
int rnet_session_send_rb_post(RNetSession *s, uint32_t epoch, uint32_t tick, uint32_t digest, uint32_t spare,
                              int flag);
int rnet_session_send_rb_frame_commit(RNetSession *s, uint32_t tick, uint32_t hash);
int rnet_session_send_rb_resolved(RNetSession *s, uint32_t tick);
// The host's mod set; -1 on a guest.
int rnet_session_send_modset(RNetSession *s, const char *text);
int rnet_session_send_modset_ack(RNetSession *s, uint8_t status, const char *text);
// Sent twice back to back.
int rnet_session_send_sio_multi_xfer(RNetSession *s, uint8_t code, uint32_t word, uint16_t half0, uint16_t half1);

// Takes: 1 with the oldest entry (any output may be null), 0 when empty.
// Rollback takes set the last-take slot to the entry's sender.
int rnet_session_take_rb_sync(RNetSession *s, uint32_t *epoch, uint32_t *mismatch, uint32_t *load,
                              uint32_t *target, uint8_t *seat, uint8_t *kind, uint8_t *flags);
// rows_out holds at least 24 rows; row i gets tick first + i (its trailing
// zero bytes are left as they were).
int rnet_session_take_rb_seal_rows(RNetSession *s, uint32_t *epoch, uint32_t *base_tick, uint32_t *target_tick,
                                   uint8_t *seat, uint32_t *first, RNetInputRow *rows_out, int *row_count);
int rnet_session_take_rb_baseline(RNetSession *s, uint32_t *epoch, uint32_t *load, uint32_t *d0, uint32_t *d1,
                                  uint32_t *d2, uint32_t *d3);
int rnet_session_take_rb_post(RNetSession *s, uint32_t *epoch, uint32_t *tick, uint32_t *digest, uint32_t *spare,
                              uint8_t *flag);
int rnet_session_take_rb_frame_commit(RNetSession *s, uint32_t *tick, uint32_t *hash);
int rnet_session_take_rb_resolved(RNetSession *s, uint32_t *tick);
int rnet_session_rb_last_take_from(const RNetSession *s);  // -1 without a session
uint32_t rnet_session_rb_ctrl_dropped(const RNetSession *s);
// Accept rollback messages from this peer only; -1 accepts every peer.
void rnet_session_set_rb_peer_slot(RNetSession *s, int slot);
// 1 when an unread mod-set text was copied; the text is consumed even when
// it does not fit (then 0).
int rnet_session_take_modset(RNetSession *s, char *buf, size_t cap);
// 1 for the lowest slot with an unread answer (text cut to cap - 1).
int rnet_session_take_modset_ack(RNetSession *s, uint8_t *status, char *buf, size_t cap);
int rnet_session_poll_sio_multi_xfer(RNetSession *s, uint8_t *code, uint32_t *word, uint16_t *half0,
                                     uint16_t *half1);
// Profile agreement, begun before the link comes up.
int rnet_session_profiles_begin(RNetSession *s, uint32_t nonce, const RNetProfile *profile);
// -1 inactive or failed, 0 incomplete, 1 when every active seat confirmed
// the same choice.
int rnet_session_profiles_status(const RNetSession *s, uint32_t *chosen, uint32_t *hash);
int rnet_session_profiles_peer(const RNetSession *s, int slot, RNetProfile *out);

// ---- ICE transports (rnet_session_ice.cpp) ----

int rnet_session_start_ice(RNetSession *s, const RNetIceConfig *config);
int rnet_session_start_ice_hub(RNetSession *s, const RNetIceConfig *config, uint32_t peer_mask);
int rnet_session_adopt_ice_agent(RNetSession *s, RNetIceAgent *agent);
struct RNetSessionHubEntry {
  int peer_slot;  // 1..7
  RNetIceAgent *agent;
};
int rnet_session_start_ice_hub_adopt(RNetSession *s, const RNetSessionHubEntry *entries, int count);
void rnet_session_push_signal(RNetSession *s, const RNetIceSignal *signal);
int rnet_session_push_signal_from(RNetSession *s, int peer_slot, const RNetIceSignal *signal);
int rnet_session_ice_state(const RNetSession *s);

// ---- Statistics (rnet_session_stats.cpp) ----

void rnet_session_get_stats(const RNetSession *s, RNetSessionStats *out);
