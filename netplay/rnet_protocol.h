// Peer datagram protocol, wire version 3: the byte layout of every message
// two peer sessions exchange, its FNV-1a seal, the wire-generation tail of
// the rollback-control messages, one encoder per message and the single
// decoder. Everything here is pure: no state, no allocation, no printing.
//
// Every datagram:
//   0  u32 protocol tag (the caller's; the game uses the bytes "TENR")
//   4  u16 message type
//   6  u32 session id
//   10 body (per type, below)
//   .. u16 wire generation (types 20..25 only, when tagged)
//   -4 u32 FNV-1a of every byte before it
// All fields little-endian and unsigned. Sizes include the seal.
//
// A keyed match (one whose peers were given a match key) authenticates
// every datagram after its seal; the transport adds and checks these forms
// and the decoder never sees them:
//   HELLO to a peer not linked yet: the HELLO carries this side's ephemeral
//     X25519 public key (bytes 14..45) and is followed by a 16-byte tag,
//     HMAC-SHA-256 under the given key of every byte before it, cut to 16
//     (rnet_proto_auth_*). An older build reads such a HELLO's first 14
//     bytes as ever, so it can tell the version apart.
//   Everything else (HELLO too, once linked), the link form: after the
//     seal  u8 receiver's wire slot, u8 sender's wire slot, u64 counter
//     (1, 2, ... per link and direction), then 16 bytes: HMAC-SHA-256 under
//     the link key of every byte before them, cut to 16 (rnet_proto_link_*).
//   The link key of the host and the peer in wire slot k comes from the
//   X25519 secret of their two public keys, the key the peer was given, the
//   session id, k and both public keys (rnet_proto_link_key); each match
//   draws new public keys, so no link key outlives its match.
//
//   type               size            body after the header
//   1  HELLO           18 (50 keyed)   slot, slot count, input delay, wire version,
//                                      keyed: 32-byte X25519 public key
//   2  READY           18              slot, 3 zero
//   3  START           18              u32 start tick
//   4  INPUT           22 + rows (+acks) slot, row count 1..21, u16 wire gen, u32 ack tick,
//                                      rows {u32 tick, len 0..32, 0, payload},
//                                      with 3+ slots: count 3..8 then count x u32
//   5  DELAY_SYNC      22              delay, 3 zero, u32 first tick
//   6  INPUT_CONFIRM   26              slot, u16 wire gen, 0, u32 tick, u32 hash
//   7  BYE             18              slot, 3 zero
//   8  STATE_BEGIN     30              slot, op, target, 0, u32 id, u32 size, u32 checksum
//   9  STATE_CHUNK     30 + n          slot, 3 zero, u32 id, u32 offset, u16 n 1..1120, u16 0, data
//   10 STATE_ACK       26              slot, 3 zero, u32 id, u32 contiguous bytes
//   11 STATE_PROBE     26              slot, op, target, replied mask, u32 size, u32 checksum
//   12 PROBE_REPLY     26              slot, op, target, have, u32 size, u32 checksum
//   13 SIO_MULTI_XFER  24              slot, code, u32 word, u16, u16
//   14 PROBE_DONE      26              slot, op, target, 0, u32 size, u32 checksum
//   20 RB_SYNC         34 (+2)         slot, seat, kind, flags, u32 epoch, mismatch, load, target
//                                      (kinds below; an epoch's seat is epoch % 8, its opener)
//   21 RB_SEAL_ROWS    34 + 9n (+2)    slot, seat, u16 n 0..24, u32 epoch, base, target, first,
//                                      n rows {u16 buttons, x, y, extra0, invented, present,
//                                      extra1, extra2}
//   22 RB_BASELINE     40 (+2)         slot, 0, u32 epoch, u32 load, 4 x u32 digest
//   23 RB_POST         32 (+2)         slot, flag, u32 epoch, tick, digest, spare
//   24 RB_FRAME_COMMIT 24 (+2)         slot, 0, u32 tick, u32 hash
//   25 RB_RESOLVED     20 (+2)         slot, 0, u32 resolved-through tick
//   26 MODSET          18 + n          slot, 0, u16 n, text (no terminator)
//   27 MODSET_ACK      18 + n          slot, status, u16 n, text (no terminator)
//   28 STATE_DIGEST    26              slot, u16 wire gen, flags, u32 tick, u32 digest
//                                      (flags bit 0: the sender found the states apart)
#pragma once

#include <cstddef>
#include <cstdint>

enum {
  RNET_WIRE_VERSION = 3,
  RNET_HEADER_BYTES = 10,
  RNET_DATAGRAM_MAX = 1200,      // every buffer the session sends or receives
  RNET_SHORT_DATAGRAM = 64,      // short control messages
  RNET_RB_TAGGED_MAX = 1198,     // longest rollback message that may be tagged
  RNET_PAYLOAD_MAX = 32,
  RNET_INPUT_ROWS_MAX = 21,
  RNET_ACKS_MIN = 3,
  RNET_ACKS_MAX = 8,
  RNET_CHUNK_MAX = 1120,
  RNET_SEAL_ROWS_MAX = 24,
  RNET_MODSET_TEXT_MAX = 1024,
  RNET_MODSET_ACK_TEXT_MAX = 96,
  RNET_MATCH_KEY_BYTES = 16,
  RNET_AUTH_TAG_BYTES = 16,
  RNET_HELLO_BYTES = 18,
  RNET_HELLO_KEYED_BYTES = 50,
  RNET_PUBLIC_KEY_BYTES = 32,
  RNET_LINK_KEY_BYTES = 32,
  RNET_LINK_TRAILER_BYTES = 26,  // receiver, sender, u64 counter, 16-byte tag
};

enum : uint16_t {
  RNET_MSG_HELLO = 1,
  RNET_MSG_READY = 2,
  RNET_MSG_START = 3,
  RNET_MSG_INPUT = 4,
  RNET_MSG_DELAY_SYNC = 5,
  RNET_MSG_INPUT_CONFIRM = 6,
  RNET_MSG_BYE = 7,
  RNET_MSG_STATE_BEGIN = 8,
  RNET_MSG_STATE_CHUNK = 9,
  RNET_MSG_STATE_ACK = 10,
  RNET_MSG_STATE_PROBE = 11,
  RNET_MSG_PROBE_REPLY = 12,
  RNET_MSG_SIO_MULTI_XFER = 13,
  RNET_MSG_PROBE_DONE = 14,
  RNET_MSG_RB_SYNC = 20,
  RNET_MSG_RB_SEAL_ROWS = 21,
  RNET_MSG_RB_BASELINE = 22,
  RNET_MSG_RB_POST = 23,
  RNET_MSG_RB_FRAME_COMMIT = 24,
  RNET_MSG_RB_RESOLVED = 25,
  RNET_MSG_MODSET = 26,
  RNET_MSG_MODSET_ACK = 27,
  RNET_MSG_STATE_DIGEST = 28,
};

// RB_SYNC kinds (byte 12) and what their seat byte (11) holds.
enum : uint8_t {
  RNET_RB_NACK = 0,             // refuses the epoch's episode; seat: the seat its BEGIN corrects
  RNET_RB_BEGIN = 1,            // opens (or, with RNET_RB_BEGIN_TIP_EXTEND, extends) an episode; seat: as NACK
  RNET_RB_ABORT = 2,            // seat: as NACK
  RNET_RB_COMMIT = 3,           // seat: as NACK
  RNET_RB_IDENTITY = 4,         // seat: the sender's
  RNET_RB_QUIESCE = 5,          // seat: the sender's
  RNET_RB_DIGEST_REQUEST = 6,   // seat: the seat asked
  RNET_RB_PROFILE_OFFER = 7,    // seat: a byte of the profile
  RNET_RB_PROFILE_CHOICE = 8,   // seat: 0
  RNET_RB_DESYNC = 9,           // seat: the sender's
  RNET_RB_MATCH_END = 10,       // seat: the sender's
};
// RB_SYNC flags of a BEGIN (byte 13).
enum : uint8_t { RNET_RB_BEGIN_LIGHT_TIP = 1, RNET_RB_BEGIN_TIP_EXTEND = 2 };

// The session's input row: one seat's payload for one tick. Bytes of the
// payload beyond len are zero.
struct RNetWireRow {
  uint32_t tick;
  uint16_t len;  // 0..32
  uint8_t payload[RNET_PAYLOAD_MAX];
  uint8_t valid;
};

// One rollback seal row as it travels: the nine wire fields of an input row
// in wire order (the tick is not sent; row i belongs to first + i).
struct RNetWireSealRow {
  uint16_t buttons;
  uint8_t stick_x;
  uint8_t stick_y;
  uint8_t extra0;
  uint8_t invented;
  uint8_t present;
  uint8_t extra1;
  uint8_t extra2;
};

// A decoded datagram; zero-filled before decoding, so fields a type does not
// carry read 0.
struct RNetMsg {
  uint16_t type;
  uint32_t session_id;
  uint8_t slot;  // sender's wire slot (types that carry one)
  // HELLO
  uint8_t slot_count;
  uint8_t delay;
  uint8_t wire_version;
  uint8_t hello_keyed;  // the HELLO carries a public key
  uint8_t hello_key[RNET_PUBLIC_KEY_BYTES];
  // START
  uint32_t start_tick;
  // INPUT
  uint32_t ack_tick;
  uint8_t ack_count;  // 0 without an ack list
  uint32_t acks[RNET_ACKS_MAX];
  // DELAY_SYNC
  uint8_t sync_delay;
  uint32_t sync_first_tick;
  // INPUT_CONFIRM, STATE_DIGEST (tick and digest)
  uint32_t confirm_tick;
  uint32_t confirm_hash;
  uint8_t digest_flags;  // STATE_DIGEST
  // INPUT, INPUT_CONFIRM and the tail of types 20..25; 0 when absent
  uint16_t wire_gen;
  // INPUT rows (valid flag left 0)
  uint32_t row_count;
  RNetWireRow rows[RNET_INPUT_ROWS_MAX];
  // STATE_* and probes
  uint8_t state_op;
  uint8_t state_target;
  uint8_t state_receivers;  // STATE_BEGIN: the seats it is for (bit per seat; 0: every peer)
  uint32_t xfer_id;
  uint32_t xfer_size;
  uint32_t xfer_checksum;
  uint32_t chunk_offset;
  uint16_t chunk_len;
  uint32_t acked_bytes;
  uint8_t chunk[RNET_CHUNK_MAX];
  uint8_t probe_have;
  uint8_t probe_replied;
  // Rollback words: RB_SYNC epoch, mismatch, load, target; RB_SEAL_ROWS
  // epoch, base tick, -, target tick; RB_BASELINE epoch, -, load, -;
  // RB_POST epoch, -, -, tick.
  uint32_t rb_word[4];
  // RB_SYNC
  uint8_t rb_seat;
  uint8_t rb_kind;
  uint8_t rb_flags;
  // RB_SEAL_ROWS
  uint8_t seal_seat;
  uint32_t seal_first;
  uint16_t seal_count;
  RNetWireSealRow seal_rows[RNET_SEAL_ROWS_MAX];
  // RB_BASELINE digest values 1-3; RB_POST digest in the first
  uint32_t rb_digest[3];
  uint32_t baseline_digest4;
  uint32_t post_spare;
  uint8_t post_flag;
  // RB_FRAME_COMMIT
  uint32_t commit_tick;
  uint32_t commit_hash;
  // RB_RESOLVED
  uint32_t resolved_tick;
  // MODSET (text_len is also MODSET_ACK's)
  char modset_text[RNET_MODSET_TEXT_MAX];
  uint16_t text_len;
  // MODSET_ACK
  uint8_t modset_ack_status;
  uint8_t bye_failed;  // BYE: the sender's match failed
  char modset_ack_text[RNET_MODSET_ACK_TEXT_MAX];
  // SIO_MULTI_XFER
  uint8_t sio_code;
  uint32_t sio_word;
  uint16_t sio_half0;
  uint16_t sio_half1;
};

// "0.1.0".
const char *rnet_version_string(void);

// 32-bit FNV-1a of len bytes (the offset basis for an empty range). The
// update form continues a running hash: start from RNET_FNV_BASIS.
enum : uint32_t { RNET_FNV_BASIS = 2166136261u, RNET_FNV_PRIME = 16777619u };
uint32_t rnet_proto_checksum(const void *bytes, size_t len);
uint32_t rnet_proto_checksum_update(uint32_t hash, const void *bytes, size_t len);
uint32_t rnet_checksum(const void *bytes, size_t len);

// 1 for the rollback-control types 20..25 (they carry the generation tail).
int rnet_proto_is_rb_control(uint16_t type);

// Moves the seal of an encoded message 2 bytes on and puts the 16-bit wire
// generation where it was: the new length, or -1 when len is below 14 or the
// capacity below len + 2.
int rnet_proto_tag_rb_epoch(uint8_t *buf, size_t len, size_t cap, uint16_t wire_gen);

// 0 when the datagram is accepted into out (zeroed first), -1 otherwise.
int rnet_proto_decode(const uint8_t *data, size_t len, uint32_t tag, RNetMsg *out);

// Encoders write one complete sealed message (never the generation tail)
// and return its length, or -1 for an argument out of range or a buffer
// below the minimum capacity given after each.
int rnet_proto_encode_hello(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                            uint8_t slot_count, uint8_t delay);  // 20
// The HELLO of a keyed match, with this side's public key: 50 bytes.
int rnet_proto_encode_hello_keyed(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                  uint8_t slot_count, uint8_t delay,
                                  const uint8_t public_key[RNET_PUBLIC_KEY_BYTES]);  // 50
int rnet_proto_encode_ready(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot);  // 18
int rnet_proto_encode_start(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id,
                            uint32_t start_tick);  // 20
// 32 plus the rows; row count 1..21, each row's len 0..32.
int rnet_proto_encode_input(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                            uint16_t wire_gen, uint32_t ack_tick, const RNetWireRow *rows, int row_count);
// The same with the ack list (count 3..8): 32, the rows and 1 + 4 x count.
int rnet_proto_encode_input_acks(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                 uint16_t wire_gen, uint32_t ack_tick, const RNetWireRow *rows, int row_count,
                                 const uint32_t *acks, int ack_count);
int rnet_proto_encode_delay_sync(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t delay,
                                 uint32_t first_tick);  // 24
int rnet_proto_encode_input_confirm(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                    uint16_t wire_gen, uint32_t tick, uint32_t hash);  // 28
// The machine-state digest of a tick the sender ran; flags bit 0 says the
// sender found the states apart.
int rnet_proto_encode_state_digest(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                   uint16_t wire_gen, uint32_t tick, uint32_t digest, uint8_t flags);  // 28
int rnet_proto_encode_bye(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot);  // 18
// BYE with byte 11 set: the sender leaves because its match failed (older
// builds send 0 there and ignore it).
int rnet_proto_encode_bye_failed(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot);
int rnet_proto_encode_state_begin(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                  uint8_t op, uint8_t target, uint32_t xfer_id, uint32_t size,
                                  uint32_t checksum);  // 32
// STATE_BEGIN naming the seats it is for in byte 13 (bit per seat 0..7; 0,
// as older builds send, is every peer).
int rnet_proto_encode_state_begin_to(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                     uint8_t op, uint8_t target, uint8_t receivers, uint32_t xfer_id, uint32_t size,
                                     uint32_t checksum);  // 32
// 30 + n; n 1..1120.
int rnet_proto_encode_state_chunk(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                  uint32_t xfer_id, uint32_t offset, const uint8_t *data, int n);
int rnet_proto_encode_state_ack(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                uint32_t xfer_id, uint32_t contiguous);  // 26
int rnet_proto_encode_state_probe(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                  uint8_t op, uint8_t target, uint32_t size, uint32_t checksum);  // 28
int rnet_proto_encode_state_probe_ex(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                     uint8_t op, uint8_t target, uint32_t size, uint32_t checksum,
                                     uint8_t replied_mask);  // 28
int rnet_proto_encode_state_probe_reply(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id,
                                        uint8_t slot, uint8_t op, uint8_t target, int have, uint32_t size,
                                        uint32_t checksum);  // 28
int rnet_proto_encode_state_probe_done(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                       uint8_t op, uint8_t target, uint32_t size, uint32_t checksum);  // 28
int rnet_proto_encode_sio_multi_xfer(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                     uint8_t code, uint32_t word, uint16_t half0, uint16_t half1);  // 24
int rnet_proto_encode_rb_sync(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                              uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, uint8_t seat,
                              uint8_t kind, uint8_t flags);  // 36
// 34 + 9n; rows may be null only when n is 0; n above 24 is cut to 24.
int rnet_proto_encode_rb_seal_rows(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                   uint32_t epoch, uint32_t base_tick, uint32_t target_tick, uint8_t seat,
                                   uint32_t first, const RNetWireSealRow *rows, int n);
int rnet_proto_encode_rb_baseline(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                  uint32_t epoch, uint32_t load, uint32_t d0, uint32_t d1, uint32_t d2,
                                  uint32_t d3);  // 40
int rnet_proto_encode_rb_post(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                              uint32_t epoch, uint32_t tick, uint32_t digest, uint32_t spare, int flag);  // 32
int rnet_proto_encode_rb_frame_commit(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                      uint32_t tick, uint32_t hash);  // 24
int rnet_proto_encode_rb_resolved(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                  uint32_t tick);  // 20
// 18 + n; the text may be null (empty); at most its first 1024 bytes go.
int rnet_proto_encode_modset(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                             const char *text);
// 18 + n; at most the first 96 bytes of the text go.
int rnet_proto_encode_modset_ack(uint8_t *buf, size_t cap, uint32_t tag, uint32_t session_id, uint8_t slot,
                                 uint8_t status, const char *text);

// The tag of a datagram of a keyed match: HMAC-SHA-256 of bytes[0..len)
// under the 16-byte key, cut to 16 bytes.
void rnet_proto_auth_tag(const uint8_t key[RNET_MATCH_KEY_BYTES], const uint8_t *bytes, size_t len,
                         uint8_t out[RNET_AUTH_TAG_BYTES]);
// 1 when the last 16 of len bytes are the tag of the bytes before them
// (compared in constant time); 0 otherwise, also for a datagram too short to
// hold a header, a seal and a tag.
int rnet_proto_auth_check(const uint8_t key[RNET_MATCH_KEY_BYTES], const uint8_t *bytes, size_t len);
// A match key written as exactly 32 hexadecimal digits (either case): 0 and
// the key, or -1 with out untouched.
int rnet_proto_parse_match_key(const char *hex, uint8_t out[RNET_MATCH_KEY_BYTES]);
// The key as 32 lower-case hexadecimal digits and a NUL.
void rnet_proto_format_match_key(const uint8_t key[RNET_MATCH_KEY_BYTES], char out[2 * RNET_MATCH_KEY_BYTES + 1]);

// ---- Links of a keyed match

// A fresh X25519 key pair: 0, or -1 when none could be made.
int rnet_proto_x25519_keypair(uint8_t private_key[RNET_PUBLIC_KEY_BYTES], uint8_t public_key[RNET_PUBLIC_KEY_BYTES]);
// The link key of the host and the peer in wire slot 'seat': the X25519
// secret of private_key and peer_key, then HMAC-SHA-256 extract (salt: the
// key the peer was given) and expand over "TENR link", the session id, the
// seat and both public keys (host's first). 0, or -1 for a public key that
// gives no secret.
int rnet_proto_link_key(const uint8_t given[RNET_MATCH_KEY_BYTES], const uint8_t private_key[RNET_PUBLIC_KEY_BYTES],
                        const uint8_t peer_key[RNET_PUBLIC_KEY_BYTES], uint32_t session_id, uint8_t seat,
                        const uint8_t host_key[RNET_PUBLIC_KEY_BYTES], const uint8_t seat_key[RNET_PUBLIC_KEY_BYTES],
                        uint8_t out[RNET_LINK_KEY_BYTES]);
// Appends the link form (receiver, sender, counter, tag) to len bytes: the
// new length, or -1 when the capacity is short.
int rnet_proto_link_seal(const uint8_t key[RNET_LINK_KEY_BYTES], uint8_t *buf, size_t len, size_t cap, uint8_t to,
                         uint8_t from, uint64_t counter);
// The receiver, sender and counter of a link-form datagram, unchecked: 0,
// or -1 when it is too short to carry them.
int rnet_proto_link_peek(const uint8_t *buf, size_t len, uint8_t *to, uint8_t *from, uint64_t *counter);
// 1 when the last 16 bytes are the link tag of the bytes before them under
// key (compared in constant time).
int rnet_proto_link_check(const uint8_t key[RNET_LINK_KEY_BYTES], const uint8_t *buf, size_t len);

// ---- Who may send what

// Roles of a wire slot: the host (0), a guest (a seat below the seat
// count) and a spectator (any slot at or above it).
enum : uint8_t { RNET_ROLE_HOST = 1, RNET_ROLE_GUEST = 2, RNET_ROLE_SPECTATOR = 4 };
// Which seat a body names besides byte 10 that must be its sender's.
enum : uint8_t {
  RNET_SEAT_RULE_NONE = 0,    // none: the body names no other seat, or names another seat's by right
  RNET_SEAT_RULE_BYTE11 = 1,  // byte 11 (RB_SEAL_ROWS: whose rows they are)
  RNET_SEAT_RULE_SYNC = 2,    // RB_SYNC: by its kind (rnet_proto_sync_seat_rule)
  RNET_SEAT_RULE_EPOCH = 3,   // an RB_SYNC kind: the seat of its epoch (a BEGIN that is not a tip extension)
};
struct RNetRolePolicy {
  uint8_t senders;    // roles that send the type (0: no such type)
  uint8_t relayed;    // a hub passes it on to the other seats; else it goes only between the host and one peer
  uint8_t slot_byte;  // byte 10 names the sender's wire slot
  uint8_t seat_rule;  // RNET_SEAT_RULE_*
};
// One row per message type: the hubs and the receivers both go by it.
RNetRolePolicy rnet_proto_role_policy(uint16_t type);
uint8_t rnet_proto_role_of(uint32_t wire_slot, uint32_t slots);
// Null when a receiver (the host when receiver_is_host) may take the type
// from that sender's wire slot; otherwise why not.
const char *rnet_proto_role_refusal(uint16_t type, uint32_t sender, uint32_t slots, int receiver_is_host);
// The rule of an RB_SYNC kind (NONE, BYTE11 or EPOCH); NONE for a kind that
// does not exist.
uint8_t rnet_proto_sync_seat_rule(uint8_t kind, uint8_t flags);
// Null when every seat the body of a datagram (len bytes, header to seal, no
// link form) names as its sender's is the sender's wire slot; otherwise why
// not (also for a body too short to show it). Hubs and receivers both go by
// it: a hub with the slot of the link it came by, a receiver with byte 10,
// which the hub bound to that link before relaying.
const char *rnet_proto_seat_refusal(const uint8_t *d, size_t len, uint32_t sender);
// "HELLO", "READY", ...; "unknown" for a type that does not exist.
const char *rnet_proto_type_name(uint16_t type);
