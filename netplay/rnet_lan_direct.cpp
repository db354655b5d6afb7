#include "netplay/rnet_lan_direct.h"

#include <arpa/inet.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_protocol.h"

namespace {

constexpr const char *kMagic = "RNETDJ2";
constexpr const char *kOldMagic = "RNETDJ1";
constexpr size_t kMaxDatagram = 2047;
constexpr size_t kCounterBytes = 8, kTagBytes = 16, kTrailer = kCounterBytes + kTagBytes;
constexpr size_t kMaxText = kMaxDatagram - kTrailer;
constexpr size_t kKeyBytes = 32, kNonceBytes = 16;
constexpr int kResendMs = 400;
constexpr size_t kCookieBytes = 16;
// The host's join work. A pump drains the socket (at most
// RNET_LAN_DIRECT_READS_PER_PUMP datagrams), reading of each no more than
// its first lines: a datagram of no command of this protocol is dropped
// there, and of the HELLOs only kHelloShare per IPv4 address (a source) and
// kHellos in all are kept for the work that follows the drain. That work
// takes the kept HELLOs of the sources holding fewest pending joins first,
// and runs at most RNET_LAN_DIRECT_EXCHANGES_PER_PUMP key exchanges, each
// only for a HELLO whose cookie shows that its sender receives at its
// address. A source may start kSourceBurst exchanges at once and one more
// every kSourceEveryMs; all sources that already hold a pending join
// together kAllBurst and one more every kAllEveryMs, those that hold none
// as many again. Of the kPendingJoins joins a source holds at most
// kPendingPerSource: a new one takes the place of its own oldest, which
// keeps its age. A join is its guest's for kPendingMs from its first
// HELLO; before that another source may take its place only when the
// join's source holds at least two more joins than it does, so that a few
// sources cannot hold every place.
constexpr int kPendingJoins = 16;
constexpr int kPendingPerSource = 2;
constexpr uint64_t kPendingMs = 3000;
constexpr int kSources = 32;
constexpr int kSourceBurst = 8;
constexpr uint64_t kSourceEveryMs = 250;
constexpr int kAllBurst = 16;
constexpr uint64_t kAllEveryMs = 60;
constexpr uint64_t kCookieEpochMs = 30000;
constexpr int kHellos = 16;
constexpr int kHelloShare = RNET_LAN_DIRECT_HELLOS_PER_ADDRESS;
constexpr size_t kHelloMax = 256;  // longer HELLOs are none of this protocol
constexpr int kOldAnswers = 4;     // refusals of the older protocol per pump
// The socket holds the datagrams of a flood that arrive between two pumps.
constexpr int kHostRecvBuffer = 1 << 20;

struct ChatQueue {
  RNetLanDirectChat lines[RNET_LAN_DIRECT_CHAT_QUEUE];
  int head;
  int count;
};

// A received datagram's text split into lines.
struct Lines {
  char text[kMaxDatagram + 2];
  const char *line[16];
  int count;
};

// One side's keys of a joined channel: the join's secret (which keys the
// matches), the key of each direction, the last counter sent, and the
// received counters (the highest and a window of 64 below it).
struct Channel {
  bool set;
  uint8_t secret[kKeyBytes];
  uint8_t send[kKeyBytes];
  uint8_t recv[kKeyBytes];
  uint64_t sent;
  uint64_t top;
  uint64_t seen;  // bit i: counter top - i was received
};

void copy_text(char *dst, size_t cap, const char *src) { snprintf(dst, cap, "%s", src ? src : ""); }

const char *nonempty_or(const char *text, const char *fallback) { return text && text[0] ? text : fallback; }

void split(Lines *l, const char *data, size_t len) {
  if (len > kMaxDatagram + 1) len = kMaxDatagram + 1;
  memcpy(l->text, data, len);
  l->text[len] = 0;
  l->count = 0;
  char *p = l->text;
  while (p && l->count < 16) {
    char *nl = strchr(p, '\n');
    if (nl) *nl = 0;
    size_t n = strlen(p);
    while (n > 0 && (p[n - 1] == '\r' || p[n - 1] == '\n')) p[--n] = 0;
    l->line[l->count++] = p;
    p = nl ? nl + 1 : nullptr;
  }
}

// Line i, or "" when the datagram ended before it.
const char *field(const Lines *l, int i) { return i < l->count ? l->line[i] : ""; }
bool present(const Lines *l, int i) { return i < l->count; }

bool whole_long(const char *text, long *out) {
  if (!text || !text[0]) return false;
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  if (*end) return false;
  *out = v;
  return true;
}

int parse_direct_input_delay_line(const char *text) {
  long v;
  if (!whole_long(text, &v)) return 2;
  return v < 2 ? 2 : v > 20 ? 20 : (int)v;
}

int parse_direct_bool_line(const char *text, int previous) {
  long v;
  return whole_long(text, &v) ? v != 0 : previous;
}

int parse_direct_prediction_line(const char *text, int previous) {
  long v;
  if (!whole_long(text, &v)) v = previous;
  return v < 2 ? 2 : v > 16 ? 16 : (int)v;
}

uint32_t parse_u32(const char *text) { return text && text[0] ? (uint32_t)strtoul(text, nullptr, 10) : 0; }

// now - the PING's time, bounded to 0..60000; false when it is no number
// or lies in the future.
bool rtt_from_pong_ts(const char *text, int *rtt) {
  if (!text || !text[0]) return false;
  char *end = nullptr;
  unsigned long long sent = strtoull(text, &end, 10);
  if (*end || text[0] == '-') return false;
  uint64_t now = rnet_os_monotonic_ms();
  if (sent > now) return false;
  uint64_t d = now - sent;
  *rtt = d > 60000 ? 60000 : (int)d;
  return true;
}

// ---- Keys and seals

void to_hex(const uint8_t *bytes, size_t n, char *out) {
  static const char kHex[] = "0123456789abcdef";
  for (size_t i = 0; i < n; i++) {
    out[2 * i] = kHex[bytes[i] >> 4];
    out[2 * i + 1] = kHex[bytes[i] & 15];
  }
  out[2 * n] = 0;
}

// Exactly 2n hexadecimal digits into n bytes.
bool from_hex(const char *text, uint8_t *out, size_t n) {
  if (!text || strlen(text) != 2 * n) return false;
  for (size_t i = 0; i < 2 * n; i++) {
    const char c = text[i];
    const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
    if (v < 0) return false;
    out[i / 2] = (uint8_t)(i % 2 ? (out[i / 2] | v) : v << 4);
  }
  return true;
}

void hmac256(const uint8_t *key, size_t key_len, const uint8_t *msg, size_t len, uint8_t out[kKeyBytes]) {
  unsigned int n = kKeyBytes;
  static const uint8_t kEmpty[1] = {0};
  if (!HMAC(EVP_sha256(), key, (int)key_len, len ? msg : kEmpty, len, out, &n)) memset(out, 0, kKeyBytes);
}

// A fresh X25519 key and its public half; null when none could be made.
EVP_PKEY *x25519_new(uint8_t pub[kKeyBytes]) {
  EVP_PKEY *key = nullptr;
  EVP_PKEY_CTX *ctx = EVP_PKEY_CTX_new_id(EVP_PKEY_X25519, nullptr);
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_keygen(ctx, &key) == 1) {
    size_t n = kKeyBytes;
    if (EVP_PKEY_get_raw_public_key(key, pub, &n) != 1 || n != kKeyBytes) {
      EVP_PKEY_free(key);
      key = nullptr;
    }
  }
  EVP_PKEY_CTX_free(ctx);
  return key;
}

// The shared secret with a peer's public half; false for a key that gives
// none (or the all-zero secret of a low-order point).
bool x25519_shared(EVP_PKEY *mine, const uint8_t peer[kKeyBytes], uint8_t out[kKeyBytes]) {
  EVP_PKEY *theirs = EVP_PKEY_new_raw_public_key(EVP_PKEY_X25519, nullptr, peer, kKeyBytes);
  EVP_PKEY_CTX *ctx = theirs && mine ? EVP_PKEY_CTX_new(mine, nullptr) : nullptr;
  size_t n = kKeyBytes;
  bool ok = ctx && EVP_PKEY_derive_init(ctx) == 1 && EVP_PKEY_derive_set_peer(ctx, theirs) == 1 &&
            EVP_PKEY_derive(ctx, out, &n) == 1 && n == kKeyBytes;
  EVP_PKEY_CTX_free(ctx);
  EVP_PKEY_free(theirs);
  uint8_t any = 0;
  for (size_t i = 0; ok && i < kKeyBytes; i++) any |= out[i];
  return ok && any != 0;
}

// HMAC-SHA-256 of a label and up to two byte strings under key.
void derive(const uint8_t key[kKeyBytes], const char *label, const uint8_t *a, size_t a_len, const uint8_t *b,
            size_t b_len, uint8_t out[kKeyBytes]) {
  uint8_t msg[160];
  const size_t l = strlen(label);
  memcpy(msg, label, l);
  if (a_len) memcpy(msg + l, a, a_len);
  if (b_len) memcpy(msg + l + a_len, b, b_len);
  msg[l + a_len + b_len] = 1;
  hmac256(key, kKeyBytes, msg, l + a_len + b_len + 1, out);
}

// The channel of a join from the X25519 secret, both public keys and
// nonces, and the room's password; the guest's view when guest is true.
void channel_keys(Channel *c, const uint8_t shared[kKeyBytes], const uint8_t guest_pub[kKeyBytes],
                  const uint8_t guest_nonce[kNonceBytes], const uint8_t host_pub[kKeyBytes],
                  const uint8_t host_nonce[kNonceBytes], const char *password, bool guest) {
  uint8_t salt[12 + 2 * kNonceBytes];
  memcpy(salt, "RNETDJ2 join", 12);
  memcpy(salt + 12, guest_nonce, kNonceBytes);
  memcpy(salt + 12 + kNonceBytes, host_nonce, kNonceBytes);
  // The password is folded in after the exchange's secret, its length first.
  uint8_t ikm[kKeyBytes + 1 + 64];
  const size_t pw = password ? strnlen(password, 63) : 0;
  memcpy(ikm, shared, kKeyBytes);
  ikm[kKeyBytes] = (uint8_t)pw;
  if (pw) memcpy(ikm + kKeyBytes + 1, password, pw);
  memset(c, 0, sizeof(*c));
  hmac256(salt, sizeof(salt), ikm, kKeyBytes + 1 + pw, c->secret);
  OPENSSL_cleanse(ikm, sizeof(ikm));
  uint8_t to_host[kKeyBytes], to_guest[kKeyBytes];
  derive(c->secret, "guest to host", guest_pub, kKeyBytes, host_pub, kKeyBytes, to_host);
  derive(c->secret, "host to guest", guest_pub, kKeyBytes, host_pub, kKeyBytes, to_guest);
  memcpy(c->send, guest ? to_host : to_guest, kKeyBytes);
  memcpy(c->recv, guest ? to_guest : to_host, kKeyBytes);
  OPENSSL_cleanse(to_host, sizeof(to_host));
  OPENSSL_cleanse(to_guest, sizeof(to_guest));
  c->set = true;
}

void channel_clear(Channel *c) { OPENSSL_cleanse(c, sizeof(*c)); }

// The key of HELLO_OK's proof: the exchange's secret, both public keys and
// nonces, without the password. An answer whose proof holds but whose seal
// does not came from the exchange with a host keyed by another password.
void proof_key(const uint8_t shared[kKeyBytes], const uint8_t guest_pub[kKeyBytes],
               const uint8_t guest_nonce[kNonceBytes], const uint8_t host_pub[kKeyBytes],
               const uint8_t host_nonce[kNonceBytes], uint8_t out[kKeyBytes]) {
  uint8_t salt[13 + 2 * kNonceBytes], base[kKeyBytes];
  memcpy(salt, "RNETDJ2 proof", 13);
  memcpy(salt + 13, guest_nonce, kNonceBytes);
  memcpy(salt + 13 + kNonceBytes, host_nonce, kNonceBytes);
  hmac256(salt, sizeof(salt), shared, kKeyBytes, base);
  derive(base, "hello proof", guest_pub, kKeyBytes, host_pub, kKeyBytes, out);
  OPENSSL_cleanse(base, sizeof(base));
}

// The match key of a session from the join's secret and START's value.
void match_key(const Channel *c, const uint8_t nonce[kNonceBytes], uint32_t session_id,
               uint8_t out[RNET_MATCH_KEY_BYTES]) {
  uint8_t id[4] = {(uint8_t)session_id, (uint8_t)(session_id >> 8), (uint8_t)(session_id >> 16),
                   (uint8_t)(session_id >> 24)};
  uint8_t full[kKeyBytes];
  derive(c->secret, "match key", nonce, kNonceBytes, id, sizeof(id), full);
  memcpy(out, full, RNET_MATCH_KEY_BYTES);
  OPENSSL_cleanse(full, sizeof(full));
}

void tag_of(const uint8_t key[kKeyBytes], const uint8_t *bytes, size_t len, uint8_t out[kTagBytes]) {
  uint8_t full[kKeyBytes];
  hmac256(key, kKeyBytes, bytes, len, full);
  memcpy(out, full, kTagBytes);
}

// text, the counter and the tag under key into out; the length or -7.
int seal_with(const uint8_t key[kKeyBytes], uint64_t counter, const char *text, uint8_t *out, size_t cap) {
  const size_t n = strlen(text);
  if (n == 0 || n > kMaxText || n + kTrailer > cap) return -7;
  memcpy(out, text, n);
  for (size_t i = 0; i < kCounterBytes; i++) out[n + i] = (uint8_t)(counter >> (8 * i));
  tag_of(key, out, n + kCounterBytes, out + n + kCounterBytes);
  return (int)(n + kTrailer);
}

uint64_t counter_of(const uint8_t *bytes, size_t len) {
  uint64_t c = 0;
  for (size_t i = 0; i < kCounterBytes; i++) c |= (uint64_t)bytes[len - kTrailer + i] << (8 * i);
  return c;
}

bool tag_holds(const uint8_t key[kKeyBytes], const uint8_t *bytes, size_t len) {
  if (len <= kTrailer) return false;
  uint8_t want[kTagBytes];
  tag_of(key, bytes, len - kTagBytes, want);
  return CRYPTO_memcmp(want, bytes + len - kTagBytes, kTagBytes) == 0;
}

// Whether a counter is new to the channel's window (nothing is marked).
bool counter_fresh(const Channel *c, uint64_t n) {
  if (n == 0) return false;
  if (n > c->top) return true;
  const uint64_t back = c->top - n;
  return back < 64 && !(c->seen >> back & 1);
}

void counter_mark(Channel *c, uint64_t n) {
  if (n > c->top) {
    const uint64_t shift = n - c->top;
    c->seen = shift >= 64 ? 1 : (c->seen << shift) | 1;
    c->top = n;
  } else {
    c->seen |= (uint64_t)1 << (c->top - n);
  }
}

// A sealed datagram of the channel: true when its tag holds and its counter
// is new (it is then marked seen).
bool channel_open(Channel *c, const uint8_t *bytes, size_t len) {
  if (!c->set || !tag_holds(c->recv, bytes, len)) return false;
  const uint64_t n = counter_of(bytes, len);
  if (!counter_fresh(c, n)) return false;
  counter_mark(c, n);
  return true;
}

// ---- Sending

int send_bytes(int fd, const sockaddr_in *to, const uint8_t *bytes, int len) {
  if (len <= 0) return len == 0 ? -7 : len;
  return rnet_os_sendto(fd, bytes, (size_t)len, to) == len ? 0 : -1;
}

int send_plain(int fd, const sockaddr_in *to, const char *text) {
  const size_t len = strlen(text);
  if (len == 0 || len > kMaxDatagram) return -7;
  return send_bytes(fd, to, (const uint8_t *)text, (int)len);
}

int send_sealed(Channel *c, int fd, const sockaddr_in *to, const char *text) {
  if (!c->set) return -1;
  uint8_t out[kMaxDatagram + 1];
  const int n = seal_with(c->send, c->sent + 1, text, out, sizeof(out));
  if (n < 0) return n;
  c->sent++;
  return send_bytes(fd, to, out, n);
}

// Formats one datagram's text: the magic, the command and the fields.
int build(char *out, size_t cap, const char *format, ...) __attribute__((format(printf, 3, 4)));
int build(char *out, size_t cap, const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf(out, cap, format, ap);
  va_end(ap);
  return n < 0 || (size_t)n > kMaxText || (size_t)n >= cap ? -7 : 0;
}

// The command of a datagram of this protocol (the line after the magic),
// into cmd; false for anything else.
bool command_of(const uint8_t *bytes, size_t len, const char *magic, char *cmd, size_t cap) {
  const size_t m = strlen(magic);
  if (len < m + 2 || memcmp(bytes, magic, m) != 0 || bytes[m] != '\n') return false;
  size_t i = m + 1, n = 0;
  while (i < len && bytes[i] != '\n' && n + 1 < cap) cmd[n++] = (char)bytes[i++];
  cmd[n] = 0;
  while (n > 0 && cmd[n - 1] == '\r') cmd[--n] = 0;
  return i < len && bytes[i] == '\n';
}

void chat_queue_push(ChatQueue *q, const char *id, const char *name, const char *text) {
  if (!text || !text[0]) return;
  if (q->count == RNET_LAN_DIRECT_CHAT_QUEUE) {
    q->head = (q->head + 1) % RNET_LAN_DIRECT_CHAT_QUEUE;
    q->count--;
  }
  RNetLanDirectChat *c = &q->lines[(q->head + q->count) % RNET_LAN_DIRECT_CHAT_QUEUE];
  memset(c, 0, sizeof(*c));
  copy_text(c->sender_id, sizeof(c->sender_id), id);
  copy_text(c->sender_name, sizeof(c->sender_name), name);
  copy_text(c->text, sizeof(c->text), text);
  q->count++;
}

int chat_queue_take(ChatQueue *q, RNetLanDirectChat *out) {
  if (q->count == 0) return 0;
  if (out) *out = q->lines[q->head];
  q->head = (q->head + 1) % RNET_LAN_DIRECT_CHAT_QUEUE;
  q->count--;
  return 1;
}

bool same_addr(const sockaddr_in *a, const sockaddr_in *b) {
  return a->sin_addr.s_addr == b->sin_addr.s_addr && a->sin_port == b->sin_port;
}

int build_pong(char *out, size_t cap, const char *ts) { return build(out, cap, "%s\nPONG\n%s\n", kMagic, nonempty_or(ts, "0")); }

int build_ping(char *out, size_t cap) {
  return build(out, cap, "%s\nPING\n%llu\n", kMagic, (unsigned long long)rnet_os_monotonic_ms());
}

int build_join_ok(char *out, size_t cap, const RNetLanLobbyRoom *r) {
  return build(out, cap, "%s\nJOIN_OK\n%s\n%s\n%s\n%d\n%s\n%s\n%s\n%d\n%d\n%d\n%d\n%s\n%s\n", kMagic,
               r->host_endpoint, r->host_name, r->guest_name, r->host_slot == 1 ? 1 : 0, r->room_name, r->game_id,
               r->game_version, rnet_lan_clamp_delay(r->input_delay), r->rollback ? 1 : 0,
               rnet_lan_clamp_prediction(r->input_prediction), r->session_variant, r->mod_plan, r->rom_digest);
}

int build_chat(char *out, size_t cap, const char *id, const char *name, const char *text) {
  return build(out, cap, "%s\nCHAT\n%s\n%s\n%s\n", kMagic, id ? id : "", name ? name : "", text);
}

// The room's settings as CAPS and START carry them (defaults for no room).
struct Settings {
  int delay, rollback, prediction, variant;
  uint32_t session_id;
  const char *plan;
  const char *rom;
};
Settings settings_of(const RNetLanLobbyRoom *r) {
  if (!r) return {2, 0, 4, 0, 0, "", ""};
  return {rnet_lan_clamp_delay(r->input_delay), r->rollback ? 1 : 0, rnet_lan_clamp_prediction(r->input_prediction),
          r->session_variant, r->session_id, r->mod_plan, r->rom_digest};
}

// CAPS and START fields from line start on into the room.
void apply_settings(const Lines *l, int start, bool with_session, RNetLanLobbyRoom *room) {
  int i = start;
  room->input_delay = parse_direct_input_delay_line(field(l, i++));
  room->rollback = parse_direct_bool_line(field(l, i++), room->rollback);
  room->input_prediction = parse_direct_prediction_line(field(l, i++), room->input_prediction);
  if (with_session) room->session_id = parse_u32(field(l, i++));
  room->session_variant = atoi(field(l, i++));
  copy_text(room->mod_plan, sizeof(room->mod_plan), field(l, i++));
  // CAPS ends with the host's ROM fingerprint.
  if (!with_session) rnet_lobby_normalise_fp(field(l, i++), room->rom_digest);
}

int open_udp(const sockaddr_in *bind_to, int recv_buffer = 0) {
  rnet_os_startup();
  int fd = rnet_os_socket_create_dgram();
  if (fd < 0) return -1;
  rnet_os_setsockopt_reuseaddr(fd, 1);
  if (recv_buffer) rnet_os_setsockopt_recvbuf(fd, recv_buffer);
  if ((bind_to && rnet_os_bind(fd, bind_to) != 0) || rnet_os_set_nonblocking(fd) != 0) {
    rnet_os_socket_destroy(&fd);
    return -1;
  }
  return fd;
}

// "host:port" with a port other than 0 into an address; -7 when it does not
// parse, -1 when the host does not resolve.
int endpoint_addr(const char *endpoint, sockaddr_in *out) {
  char host[256];
  uint16_t port = 0;
  if (!endpoint || !endpoint[0] || rnet_os_parse_hostport(endpoint, host, sizeof(host), &port) != 0 || port == 0)
    return -7;
  return rnet_os_resolve_sockaddr(host, port, out) == 0 ? 0 : -1;
}

// Seal as the peer would: the receiver's key and its next counter.
int test_seal(const Channel *c, const char *text, uint8_t *out, size_t cap) {
  if (!c->set || !text || !out) return -1;
  return seal_with(c->recv, c->top + 1, text, out, cap);
}

}  // namespace

void rnet_lan_direct_clean_chat(const char *text, char *out, size_t size) {
  if (!out || size == 0) return;
  size_t cap = size - 1 < 255 ? size - 1 : 255, n = 0;
  for (const char *p = text ? text : ""; *p && n < cap; p++) {
    unsigned char c = (unsigned char)*p;
    if (c == '\r' || c == '\n') out[n++] = ' ';
    else if (c >= 0x20) out[n++] = (char)c;
  }
  out[n] = 0;
}

// ---- Host

namespace {

// A join between its HELLO and its JOIN_REQ: the guest's address and key,
// the channel agreed with it and the HELLO_OK that answered it (sent again
// for a repeated HELLO).
struct PendingJoin {
  bool used;
  sockaddr_in from;
  uint8_t guest_pub[kKeyBytes];
  uint64_t at_ms;
  Channel channel;
  uint8_t answer[320];
  int answer_len;
};

// A token bucket: at most `burst` tokens, one more every `every_ms`.
struct Bucket {
  int tokens;
  uint64_t at_ms;
};

void bucket_fill(Bucket *b, int burst, uint64_t now) {
  b->tokens = burst;
  b->at_ms = now;
}

// Refills the bucket for the time gone by; true when it holds a token.
bool bucket_ready(Bucket *b, int burst, uint64_t every_ms, uint64_t now) {
  if (now < b->at_ms) b->at_ms = now;
  const uint64_t add = (now - b->at_ms) / every_ms;
  if ((uint64_t)b->tokens + add >= (uint64_t)burst) {
    bucket_fill(b, burst, now);
  } else {
    b->tokens += (int)add;
    b->at_ms += add * every_ms;
  }
  return b->tokens > 0;
}

// The exchanges an IPv4 address has started, as far as the table recalls.
struct Source {
  bool used;
  uint32_t ip;
  uint64_t seen_ms;
  uint64_t granted_ms;  // its last pending join's start, 0 for none
  Bucket exchanges;
};

// A HELLO kept by the drain for the pump's join work.
struct KeptHello {
  sockaddr_in from;
  size_t len;
  int places;  // its source's pending joins, when the work began
  uint64_t granted_ms;
  uint8_t bytes[kHelloMax];
};

}  // namespace

struct RNetLanDirectHost {
  int fd;
  sockaddr_in guest;
  int connected;
  Channel channel;  // the admitted guest's
  char endpoint[64];
  ChatQueue chat;
  int swap_requested;
  int version_refused;
  PendingJoin pending[kPendingJoins];
  uint8_t cookie_secret[kKeyBytes];
  Source sources[kSources];
  Bucket exchanges;   // of the sources that hold a pending join
  Bucket newcomers;   // of those that hold none
  KeptHello hellos[kHellos];  // of this pump
  int hello_count;
  RNetLanDirectHostWork work;  // of the last pump
  uint8_t match_nonce[kNonceBytes];  // START's value for the keyed match
  int match_keyed;
};

namespace {

void host_drop_guest(RNetLanDirectHost *h) {
  h->connected = 0;
  h->match_keyed = 0;
  channel_clear(&h->channel);
}

PendingJoin *pending_for(RNetLanDirectHost *h, const sockaddr_in *from) {
  for (PendingJoin &p : h->pending)
    if (p.used && same_addr(&p.from, from)) return &p;
  return nullptr;
}

// The pending joins of an IPv4 address.
int places_of(const RNetLanDirectHost *h, uint32_t ip) {
  int n = 0;
  for (const PendingJoin &p : h->pending) n += p.used && p.from.sin_addr.s_addr == ip;
  return n;
}

// A place for a new join from `from`: the oldest of its address's own when
// that address holds its share (*own set: the join keeps that one's age),
// else a free entry, else the oldest join whose time is up or whose address
// holds at least two more than `from`'s; null when none is.
PendingJoin *pending_slot(RNetLanDirectHost *h, const sockaddr_in *from, uint64_t now, bool *own) {
  PendingJoin *free_one = nullptr, *victim = nullptr, *oldest_own = nullptr;
  const int mine = places_of(h, from->sin_addr.s_addr);
  *own = false;
  for (PendingJoin &p : h->pending) {
    if (!p.used) {
      if (!free_one) free_one = &p;
      continue;
    }
    if (p.from.sin_addr.s_addr == from->sin_addr.s_addr) {
      if (!oldest_own || p.at_ms < oldest_own->at_ms) oldest_own = &p;
      continue;
    }
    const bool open = now - p.at_ms >= kPendingMs || places_of(h, p.from.sin_addr.s_addr) >= mine + 2;
    if (open && (!victim || p.at_ms < victim->at_ms)) victim = &p;
  }
  if (mine >= kPendingPerSource) {
    *own = true;
    return oldest_own;
  }
  return free_one ? free_one : victim;
}

Source *source_find(RNetLanDirectHost *h, uint32_t ip) {
  for (Source &s : h->sources)
    if (s.used && s.ip == ip) return &s;
  return nullptr;
}

// The entry of the sender's address: found, or a free one or the one seen
// longest ago, started with a full bucket.
Source *source_for(RNetLanDirectHost *h, uint32_t ip, uint64_t now) {
  if (Source *s = source_find(h, ip)) {
    s->seen_ms = now;
    return s;
  }
  Source *pick = &h->sources[0];
  for (Source &s : h->sources)
    if (pick->used && (!s.used || s.seen_ms < pick->seen_ms)) pick = &s;
  memset(pick, 0, sizeof(*pick));
  pick->used = true;
  pick->ip = ip;
  pick->seen_ms = now;
  bucket_fill(&pick->exchanges, kSourceBurst, now);
  return pick;
}

// A HELLO's cookie: its sender's address, key and nonce under the host's
// secret and the time's epoch.
void hello_cookie(const RNetLanDirectHost *h, uint64_t epoch, const sockaddr_in *from, const uint8_t pub[kKeyBytes],
                  const uint8_t nonce[kNonceBytes], uint8_t out[kCookieBytes]) {
  uint8_t msg[14 + 8 + 4 + 2 + kKeyBytes + kNonceBytes];
  size_t n = 14;
  memcpy(msg, "RNETDJ2 cookie", n);
  for (int i = 0; i < 8; i++) msg[n++] = (uint8_t)(epoch >> (8 * i));
  memcpy(msg + n, &from->sin_addr.s_addr, 4);
  memcpy(msg + n + 4, &from->sin_port, 2);
  memcpy(msg + n + 6, pub, kKeyBytes);
  memcpy(msg + n + 6 + kKeyBytes, nonce, kNonceBytes);
  static_assert(kCookieBytes == kTagBytes, "a cookie is a cut tag");
  tag_of(h->cookie_secret, msg, sizeof(msg), out);
}

// Whether text is the cookie of this epoch or the one before.
bool cookie_holds(const RNetLanDirectHost *h, const char *text, const sockaddr_in *from,
                  const uint8_t pub[kKeyBytes], const uint8_t nonce[kNonceBytes]) {
  uint8_t got[kCookieBytes], want[kCookieBytes];
  if (!from_hex(text, got, kCookieBytes)) return false;
  const uint64_t epoch = rnet_os_monotonic_ms() / kCookieEpochMs;
  for (uint64_t back = 0; back < 2; back++) {
    hello_cookie(h, epoch - back, from, pub, nonce, want);
    if (CRYPTO_memcmp(got, want, kCookieBytes) == 0) return true;
  }
  return false;
}

int host_send(RNetLanDirectHost *h, const char *text) {
  return h->connected ? send_sealed(&h->channel, h->fd, &h->guest, text) : -1;
}

// HELLO_NAK: this host speaks another room protocol. The HELLO's nonce goes
// back, so that only the guest that asked takes the refusal.
void send_hello_nak(RNetLanDirectHost *h, const Lines *l, const sockaddr_in *from) {
  uint8_t nonce[kNonceBytes];
  const bool echo = from_hex(field(l, 4), nonce, kNonceBytes);
  char out[128];
  if (build(out, sizeof(out), "%s\nHELLO_NAK\nversion\n%d\n%s%s", kMagic, RNET_LAN_ROOM_PROTOCOL,
            echo ? field(l, 4) : "", echo ? "\n" : "") == 0)
    send_plain(h->fd, from, out);
  h->version_refused = 1;
}

// HELLO: a HELLO of another room protocol, or of this one without a cookie
// line (a build before the cookie round), gets HELLO_NAK; one without the
// cookie of its sender's address, key and nonce gets HELLO_COOKIE; one with
// it, within the limits above, a key exchange and HELLO_OK, sealed under the
// channel agreed. A repeated HELLO gets the same HELLO_OK again.
void host_hello(RNetLanDirectHost *h, const RNetLanLobbyRoom *room, const Lines *l, const sockaddr_in *from) {
  if (strcmp(field(l, 2), "2") != 0) {
    send_hello_nak(h, l, from);
    return;
  }
  uint8_t guest_pub[kKeyBytes], guest_nonce[kNonceBytes];
  if (!room || !from_hex(field(l, 3), guest_pub, kKeyBytes) || !from_hex(field(l, 4), guest_nonce, kNonceBytes))
    return;
  if (!field(l, 5)[0]) {
    send_hello_nak(h, l, from);
    return;
  }
  PendingJoin *p = pending_for(h, from);
  if (p && memcmp(p->guest_pub, guest_pub, kKeyBytes) == 0) {
    send_bytes(h->fd, from, p->answer, p->answer_len);
    return;
  }
  char text[192];
  if (!cookie_holds(h, field(l, 5), from, guest_pub, guest_nonce)) {
    uint8_t cookie[kCookieBytes];
    char hex[2 * kCookieBytes + 1];
    hello_cookie(h, rnet_os_monotonic_ms() / kCookieEpochMs, from, guest_pub, guest_nonce, cookie);
    to_hex(cookie, kCookieBytes, hex);
    if (build(text, sizeof(text), "%s\nHELLO_COOKIE\n%d\n%s\n", kMagic, RNET_LAN_ROOM_PROTOCOL, hex) == 0)
      send_plain(h->fd, from, text);
    return;
  }
  const uint64_t now = rnet_os_monotonic_ms();
  Source *src = source_for(h, from->sin_addr.s_addr, now);
  bool own = p != nullptr;  // a new key from the same address takes its place
  if (!p) p = pending_slot(h, from, now, &own);
  // Newcomers draw on a budget of their own, which those that hold joins
  // cannot spend.
  Bucket *all = places_of(h, from->sin_addr.s_addr) ? &h->exchanges : &h->newcomers;
  if (!p || h->work.exchanges >= RNET_LAN_DIRECT_EXCHANGES_PER_PUMP ||
      !bucket_ready(&src->exchanges, kSourceBurst, kSourceEveryMs, now) ||
      !bucket_ready(all, kAllBurst, kAllEveryMs, now))
    return;  // the guest asks again
  src->exchanges.tokens--;
  all->tokens--;
  h->work.exchanges++;
  uint8_t host_pub[kKeyBytes], host_nonce[kNonceBytes], shared[kKeyBytes], proof[kKeyBytes];
  EVP_PKEY *key = x25519_new(host_pub);
  const bool ok = key && rnet_os_random_bytes(host_nonce, sizeof(host_nonce)) == 0 &&
                  x25519_shared(key, guest_pub, shared);
  EVP_PKEY_free(key);
  if (!ok) return;
  // A join that takes its source's own place ages from that one's HELLO.
  const uint64_t first_ms = own && p->used ? p->at_ms : now;
  memset(p, 0, sizeof(*p));
  channel_keys(&p->channel, shared, guest_pub, guest_nonce, host_pub, host_nonce, room->password, false);
  proof_key(shared, guest_pub, guest_nonce, host_pub, host_nonce, proof);
  OPENSSL_cleanse(shared, sizeof(shared));
  char pub_hex[2 * kKeyBytes + 1], nonce_hex[2 * kNonceBytes + 1], proof_hex[2 * kTagBytes + 1];
  to_hex(host_pub, kKeyBytes, pub_hex);
  to_hex(host_nonce, kNonceBytes, nonce_hex);
  const int head =
      snprintf(text, sizeof(text), "%s\nHELLO_OK\n%d\n%s\n%s\n", kMagic, RNET_LAN_ROOM_PROTOCOL, pub_hex, nonce_hex);
  uint8_t tag[kTagBytes];
  tag_of(proof, (const uint8_t *)text, (size_t)head, tag);
  OPENSSL_cleanse(proof, sizeof(proof));
  to_hex(tag, kTagBytes, proof_hex);
  if (build(text + head, sizeof(text) - (size_t)head, "%s\n", proof_hex) != 0) return;
  p->answer_len = seal_with(p->channel.send, 0, text, p->answer, sizeof(p->answer));
  if (p->answer_len < 0) return;
  p->used = true;
  p->from = *from;
  memcpy(p->guest_pub, guest_pub, kKeyBytes);
  p->at_ms = first_ms;
  src->granted_ms = now;
  send_bytes(h->fd, from, p->answer, p->answer_len);
}

// The drain's share of HELLOs: the newest of an address (IPv4 address and
// port), at most kHelloShare of an IPv4 address and kHellos in all; when
// all are kept, one of an IPv4 address that has more kept than this one's
// gives way. The rest cost their first lines only.
void keep_hello(RNetLanDirectHost *h, const uint8_t *bytes, size_t len, const sockaddr_in *from) {
  if (len > kHelloMax) return;
  KeptHello *slot = nullptr;
  int share = 0;
  for (int i = 0; i < h->hello_count && !slot; i++) {
    KeptHello &k = h->hellos[i];
    if (same_addr(&k.from, from)) slot = &k;
    else share += k.from.sin_addr.s_addr == from->sin_addr.s_addr;
  }
  if (!slot && share >= kHelloShare) return;
  if (!slot && h->hello_count < kHellos) slot = &h->hellos[h->hello_count++];
  for (int i = h->hello_count - 1; i >= 0 && !slot; i--) {
    int theirs = 0;
    for (int j = 0; j < h->hello_count; j++)
      theirs += h->hellos[j].from.sin_addr.s_addr == h->hellos[i].from.sin_addr.s_addr;
    if (theirs > share + 1) slot = &h->hellos[i];
  }
  if (!slot) return;
  slot->from = *from;
  slot->len = len;
  memcpy(slot->bytes, bytes, len);
}

// The kept HELLOs, those of the sources that hold fewest pending joins
// first, then of the sources whose last join began longest ago.
void host_hellos(RNetLanDirectHost *h, const RNetLanLobbyRoom *room) {
  h->work.hellos = h->hello_count;
  KeptHello *order[kHellos];
  for (int i = 0; i < h->hello_count; i++) {
    KeptHello &k = h->hellos[i];
    const Source *src = source_find(h, k.from.sin_addr.s_addr);
    k.places = places_of(h, k.from.sin_addr.s_addr);
    k.granted_ms = src ? src->granted_ms : 0;
    int at = i;
    for (; at > 0; at--) {
      const KeptHello &before = *order[at - 1];
      if (before.places < k.places || (before.places == k.places && before.granted_ms <= k.granted_ms)) break;
      order[at] = order[at - 1];
    }
    order[at] = &k;
  }
  for (int i = 0; i < h->hello_count; i++) {
    Lines l;
    split(&l, (const char *)order[i]->bytes, order[i]->len);
    host_hello(h, room, &l, &order[i]->from);
  }
  h->hello_count = 0;
}

// JOIN_REQ over a channel agreed at HELLO: refused with a reason, or the
// guest is admitted and the channel becomes the guest's.
void host_join(RNetLanDirectHost *h, RNetLanLobbyRoom *room, PendingJoin *p, const Lines *l, int *changed) {
  const char *game = field(l, 2), *version = field(l, 3);
  const char *name = nonempty_or(field(l, 4), "Player");
  char out[kMaxDatagram + 1];
  const char *reason = nullptr;
  if (strcmp(game, room->game_id) != 0 || strcmp(version, room->game_version) != 0) reason = "identity";
  else if (room->started) reason = "started";
  else if (room->guest_name[0]) reason = "full";
  if (reason) {
    if (build(out, sizeof(out), "%s\nJOIN_NAK\n%s\n", kMagic, reason) == 0)
      send_sealed(&p->channel, h->fd, &p->from, out);
    return;
  }
  copy_text(room->guest_name, sizeof(room->guest_name), name);
  rnet_lobby_normalise_fp(field(l, 5), room->guest_rom_digest);
  room->started = 0;
  host_drop_guest(h);
  h->channel = p->channel;
  h->guest = p->from;
  h->connected = 1;
  channel_clear(&p->channel);
  memset(p, 0, sizeof(*p));
  if (build_join_ok(out, sizeof(out), room) == 0) host_send(h, out);
  *changed = 1;
}

// A datagram of the admitted guest's channel.
void host_from_guest(RNetLanDirectHost *h, RNetLanLobbyRoom *room, const char *cmd, const Lines *l, int *rtt_ms,
                     int *changed) {
  char out[kMaxDatagram + 1];
  if (strcmp(cmd, "PING") == 0) {
    if (build_pong(out, sizeof(out), field(l, 2)) == 0) host_send(h, out);
  } else if (strcmp(cmd, "PONG") == 0) {
    int rtt;
    if (rtt_ms && rtt_from_pong_ts(field(l, 2), &rtt)) *rtt_ms = rtt;
  } else if (strcmp(cmd, "JOIN_REQ") == 0 && room) {
    // The admitted guest asks again (an answer was lost, or its ROM changed).
    if (room->started) {
      if (build(out, sizeof(out), "%s\nJOIN_NAK\nstarted\n", kMagic) == 0) host_send(h, out);
      return;
    }
    char rom[65];
    rnet_lobby_normalise_fp(field(l, 5), rom);
    if (room->guest_name[0] && strcmp(rom, room->guest_rom_digest) != 0) {
      copy_text(room->guest_rom_digest, sizeof(room->guest_rom_digest), rom);
      *changed = 1;
    }
    if (build_join_ok(out, sizeof(out), room) == 0) host_send(h, out);
  } else if (strcmp(cmd, "SWAPREQ") == 0) {
    h->swap_requested = 1;
  } else if (strcmp(cmd, "CHATREQ") == 0 && room) {
    char text[256];
    rnet_lan_direct_clean_chat(field(l, 3), text, sizeof(text));
    if (!text[0]) return;
    const char *name = nonempty_or(room->guest_name, "Player");
    chat_queue_push(&h->chat, field(l, 2), name, text);
    if (build_chat(out, sizeof(out), field(l, 2), name, text) == 0) host_send(h, out);
  } else if (strcmp(cmd, "LEAVE") == 0 && room && room->guest_name[0]) {
    room->guest_name[0] = 0;
    room->guest_rom_digest[0] = 0;
    room->started = 0;
    host_drop_guest(h);
    *changed = 1;
  }
}

}  // namespace

int rnet_lan_direct_host_open(RNetLanDirectHost **out, const char *endpoint, const RNetLanLobbyRoom *) {
  if (!out || !endpoint || !endpoint[0]) return -7;
  *out = nullptr;
  sockaddr_in at;
  int rc = endpoint_addr(endpoint, &at);
  if (rc != 0) return rc;
  RNetLanDirectHost *h = (RNetLanDirectHost *)calloc(1, sizeof(RNetLanDirectHost));
  if (!h) return -1;
  h->fd = open_udp(&at, kHostRecvBuffer);
  if (h->fd < 0 || rnet_os_random_bytes(h->cookie_secret, sizeof(h->cookie_secret)) != 0) {
    rnet_lan_direct_host_close(&h);
    return -1;
  }
  bucket_fill(&h->exchanges, kAllBurst, rnet_os_monotonic_ms());
  bucket_fill(&h->newcomers, kAllBurst, rnet_os_monotonic_ms());
  copy_text(h->endpoint, sizeof(h->endpoint), endpoint);
  *out = h;
  return 0;
}

void rnet_lan_direct_host_close(RNetLanDirectHost **host) {
  if (!host || !*host) return;
  rnet_os_socket_destroy(&(*host)->fd);
  OPENSSL_cleanse(*host, sizeof(**host));
  free(*host);
  *host = nullptr;
}

int rnet_lan_direct_host_connected(const RNetLanDirectHost *h) { return h && h->connected; }

int rnet_lan_direct_host_take_version_refusal(RNetLanDirectHost *h) {
  if (!h || !h->version_refused) return 0;
  h->version_refused = 0;
  return 1;
}

int rnet_lan_direct_host_pump(RNetLanDirectHost *h, RNetLanLobbyRoom *room, int *rtt_ms) {
  if (!h || h->fd < 0) return 0;
  int changed = 0, old_answers = 0;
  h->work = {0, 0, 0};
  h->hello_count = 0;
  while (h->work.datagrams < RNET_LAN_DIRECT_READS_PER_PUMP) {
    uint8_t buf[kMaxDatagram + 1];
    sockaddr_in from;
    int would_block = 0;
    int n = rnet_os_recvfrom(h->fd, buf, sizeof(buf), &from, &would_block);
    if (n < 0) break;
    h->work.datagrams++;
    if (n == 0 || buf[0] == 0) continue;
    char cmd[16];
    if (command_of(buf, (size_t)n, kOldMagic, cmd, sizeof(cmd))) {
      // A guest of the previous room protocol: told in words it reads.
      if (strcmp(cmd, "JOIN_REQ") == 0 && old_answers < kOldAnswers) {
        old_answers++;
        send_plain(h->fd, &from, "RNETDJ1\nJOIN_NAK\nidentity\n");
        h->version_refused = 1;
      }
      continue;
    }
    if (!command_of(buf, (size_t)n, kMagic, cmd, sizeof(cmd))) continue;
    if (strcmp(cmd, "HELLO") == 0) {
      keep_hello(h, buf, (size_t)n, &from);
      continue;
    }
    if ((size_t)n <= kTrailer) continue;
    Lines l;
    if (h->connected && channel_open(&h->channel, buf, (size_t)n)) {
      split(&l, (const char *)buf, (size_t)n - kTrailer);
      host_from_guest(h, room, cmd, &l, rtt_ms, &changed);
      continue;
    }
    PendingJoin *p = room && strcmp(cmd, "JOIN_REQ") == 0 ? pending_for(h, &from) : nullptr;
    if (p && channel_open(&p->channel, buf, (size_t)n)) {
      split(&l, (const char *)buf, (size_t)n - kTrailer);
      host_join(h, room, p, &l, &changed);
    }
  }
  host_hellos(h, room);
  return changed;
}

int rnet_lan_direct_host_ping(RNetLanDirectHost *h) {
  if (!h || !h->connected) return -1;
  char out[128];
  if (build_ping(out, sizeof(out)) != 0) return -7;
  return host_send(h, out);
}

int rnet_lan_direct_host_notify_room(RNetLanDirectHost *h, const RNetLanLobbyRoom *r) {
  if (!h || !r) return -7;
  if (!h->connected) return 0;
  char out[kMaxDatagram + 1];
  if (build(out, sizeof(out), "%s\nROOM\n%d\n%s\n%s\n%d\n", kMagic, r->host_slot == 1 ? 1 : 0, r->host_name,
            r->guest_name, r->started ? 1 : 0) != 0)
    return -7;
  return host_send(h, out);
}

int rnet_lan_direct_host_notify_caps(RNetLanDirectHost *h, const RNetLanLobbyRoom *r) {
  if (!h || !h->connected) return -1;
  Settings s = settings_of(r);
  char out[kMaxDatagram + 1];
  if (build(out, sizeof(out), "%s\nCAPS\n%d\n%d\n%d\n%d\n%s\n%s\n", kMagic, s.delay, s.rollback, s.prediction,
            s.variant, s.plan, s.rom) != 0)
    return -7;
  return host_send(h, out);
}

int rnet_lan_direct_host_key_match(RNetLanDirectHost *h, RNetLanLobbyRoom *room) {
  if (!h || !room || !h->connected) return -1;
  if (rnet_os_random_bytes(h->match_nonce, sizeof(h->match_nonce)) != 0) return -1;
  match_key(&h->channel, h->match_nonce, room->session_id, room->match_key);
  room->match_keyed = 1;
  h->match_keyed = 1;
  return 0;
}

namespace {

// START, with the value that keys the match (empty when none was drawn: the
// guest then refuses it) and the port of the match's chat when given.
int send_start(RNetLanDirectHost *h, const RNetLanLobbyRoom *r, uint16_t chat_port) {
  Settings s = settings_of(r);
  char nonce[2 * kNonceBytes + 1] = "";
  if (h->match_keyed) to_hex(h->match_nonce, kNonceBytes, nonce);
  char port[16] = "";
  if (chat_port) snprintf(port, sizeof(port), "%u\n", (unsigned)chat_port);
  char out[kMaxDatagram + 1];
  if (build(out, sizeof(out), "%s\nSTART\n%d\n%d\n%d\n%u\n%d\n%s\n%s\n%s", kMagic, s.delay, s.rollback,
            s.prediction, s.session_id, s.variant, s.plan, nonce, port) != 0)
    return -7;
  return host_send(h, out);
}

}  // namespace

int rnet_lan_direct_host_notify_start(RNetLanDirectHost *h, const RNetLanLobbyRoom *r) {
  if (!h || !h->connected) return -1;
  return send_start(h, r, 0);
}

int rnet_lan_direct_host_start_match(RNetLanDirectHost *h, const RNetLanLobbyRoom *r) {
  if (!h || !h->connected) return -1;
  // The new socket listens on the room's address, on any free port.
  char host[256] = "";
  uint16_t room_port = 0;
  sockaddr_in at;
  if (rnet_os_parse_hostport(h->endpoint, host, sizeof(host), &room_port) != 0 || !host[0] ||
      rnet_os_resolve_sockaddr(host, room_port, &at) != 0) {
    memset(&at, 0, sizeof(at));
    at.sin_family = AF_INET;
    host[0] = 0;
  }
  at.sin_port = 0;
  int fd = open_udp(&at, kHostRecvBuffer);
  const uint16_t port = fd >= 0 ? rnet_os_local_port(fd) : 0;
  if (!port) {
    rnet_os_socket_destroy(&fd);
    send_start(h, r, 0);
    return -1;
  }
  if (send_start(h, r, port) != 0) {
    rnet_os_socket_destroy(&fd);
    return -1;
  }
  rnet_os_socket_destroy(&h->fd);
  h->fd = fd;
  snprintf(h->endpoint, sizeof(h->endpoint), "%s:%u", host[0] ? host : "0.0.0.0", (unsigned)port);
  return port;
}

int rnet_lan_direct_host_notify_kick(RNetLanDirectHost *h) {
  if (!h || !h->connected) return -1;
  char out[64];
  build(out, sizeof(out), "%s\nKICK\n", kMagic);
  host_send(h, out);
  host_drop_guest(h);
  return 0;
}

int rnet_lan_direct_host_notify_close(RNetLanDirectHost *h) {
  if (!h) return -7;
  if (!h->connected) return 0;
  char out[64];
  build(out, sizeof(out), "%s\nCLOSE\n", kMagic);
  host_send(h, out);
  host_drop_guest(h);
  return 0;
}

int rnet_lan_direct_host_send_chat(RNetLanDirectHost *h, const char *sender_id, const char *sender_name,
                                   const char *text) {
  char clean[256];
  rnet_lan_direct_clean_chat(text, clean, sizeof(clean));
  if (!h || !clean[0]) return -7;
  chat_queue_push(&h->chat, sender_id, sender_name, clean);
  if (!h->connected) return 0;
  char out[kMaxDatagram + 1];
  if (build_chat(out, sizeof(out), sender_id, sender_name, clean) != 0) return -7;
  return host_send(h, out);
}

int rnet_lan_direct_host_take_chat(RNetLanDirectHost *h, RNetLanDirectChat *out) {
  return h ? chat_queue_take(&h->chat, out) : 0;
}

int rnet_lan_direct_host_take_swap_request(RNetLanDirectHost *h) {
  if (!h || !h->swap_requested) return 0;
  h->swap_requested = 0;
  return 1;
}

int rnet_lan_direct_host_send_swap_result(RNetLanDirectHost *h, int accepted) {
  if (!h) return -7;
  if (!h->connected) return 0;
  char out[64];
  build(out, sizeof(out), "%s\nSWAPRES\n%d\n", kMagic, accepted ? 1 : 0);
  return host_send(h, out);
}

int rnet_lan_direct_host_test_seal(const RNetLanDirectHost *h, const char *text, uint8_t *out, size_t cap) {
  return h && h->connected ? test_seal(&h->channel, text, out, cap) : -1;
}

void rnet_lan_direct_host_last_work(const RNetLanDirectHost *h, RNetLanDirectHostWork *out) {
  if (out) *out = h ? h->work : RNetLanDirectHostWork{0, 0, 0};
}

// ---- Guest

struct RNetLanDirectGuest {
  int fd;
  sockaddr_in host;
  char endpoint[64];
  ChatQueue chat;
  int swap_answered;
  int swap_accepted;
  int pending;
  int result;
  uint64_t last_req_ms;
  EVP_PKEY *key;  // the join's X25519 key, until HELLO_OK
  uint8_t pub[kKeyBytes];
  uint8_t nonce[kNonceBytes];
  uint8_t cookie[kCookieBytes];  // the host's for this join, from HELLO_COOKIE
  bool has_cookie;
  uint64_t ping_value;  // the older protocol's PING carries it; only its PONG echoes it
  char password[64];
  Channel channel;  // set from a HELLO_OK whose seal held
  char game_id[64];
  char game_version[32];
  char name[64];
  char rom_digest[65];
  int rom_told;  // the host has been sent a request naming rom_digest since the join
  int kicked;
  uint16_t match_port;  // the host's chat port named by START, 0 for none
};

namespace {

int guest_send(RNetLanDirectGuest *g, const char *text) { return send_sealed(&g->channel, g->fd, &g->host, text); }

// HELLO with the host's cookie ("-" before it came), and with old_ping the
// older protocol's PING that only an older host answers.
void send_hello(RNetLanDirectGuest *g, bool old_ping) {
  char pub[2 * kKeyBytes + 1], nonce[2 * kNonceBytes + 1], cookie[2 * kCookieBytes + 1] = "-", text[192];
  to_hex(g->pub, kKeyBytes, pub);
  to_hex(g->nonce, kNonceBytes, nonce);
  if (g->has_cookie) to_hex(g->cookie, kCookieBytes, cookie);
  if (build(text, sizeof(text), "%s\nHELLO\n%d\n%s\n%s\n%s\n", kMagic, RNET_LAN_ROOM_PROTOCOL, pub, nonce, cookie) == 0)
    send_plain(g->fd, &g->host, text);
  if (old_ping && build(text, sizeof(text), "%s\nPING\n%llu\n", kOldMagic, (unsigned long long)g->ping_value) == 0)
    send_plain(g->fd, &g->host, text);
}

int send_join_req(RNetLanDirectGuest *g) {
  char text[kMaxDatagram + 1];
  if (build(text, sizeof(text), "%s\nJOIN_REQ\n%s\n%s\n%s\n%s\n", kMagic, g->game_id, g->game_version,
            nonempty_or(g->name, "Player"), g->rom_digest) != 0)
    return -7;
  return guest_send(g, text);
}

int nak_result(const char *reason) {
  if (strcmp(reason, "password") == 0) return RNET_LAN_JOIN_PASSWORD;
  if (strcmp(reason, "full") == 0) return RNET_LAN_JOIN_FULL;
  if (strcmp(reason, "identity") == 0) return RNET_LAN_JOIN_IDENTITY;
  if (strcmp(reason, "started") == 0) return RNET_LAN_JOIN_STARTED;
  return -1;
}

void fill_from_join_ok(const RNetLanDirectGuest *g, const Lines *l, RNetLanLobbyRoom *r) {
  memset(r, 0, sizeof(*r));
  copy_text(r->mod_plan, sizeof(r->mod_plan), field(l, 13));
  copy_text(r->host_endpoint, sizeof(r->host_endpoint), nonempty_or(field(l, 2), g->endpoint));
  copy_text(r->host_name, sizeof(r->host_name), nonempty_or(field(l, 3), "Host"));
  copy_text(r->guest_name, sizeof(r->guest_name), nonempty_or(field(l, 4), nonempty_or(g->name, "Player")));
  r->host_slot = strcmp(field(l, 5), "1") == 0;
  copy_text(r->room_name, sizeof(r->room_name), nonempty_or(field(l, 6), "LAN Lobby"));
  copy_text(r->game_id, sizeof(r->game_id), nonempty_or(field(l, 7), g->game_id));
  copy_text(r->game_version, sizeof(r->game_version), nonempty_or(field(l, 8), g->game_version));
  rnet_lobby_normalise_fp(field(l, 14), r->rom_digest);
  r->input_delay = parse_direct_input_delay_line(field(l, 9));
  r->rollback = parse_direct_bool_line(field(l, 10), 0);
  long p;
  r->input_prediction = whole_long(field(l, 11), &p) ? (p < 2 ? 2 : p > 16 ? 16 : (int)p) : 4;
  r->session_variant = atoi(field(l, 12));
}

// What a HELLO_OK from the host's address tells.
enum class HelloOk { kJoined, kOtherPassword, kNotOurs };

// HELLO_OK: the channel when its seal holds; kOtherPassword when only its
// proof does (the host keyed the channel with another password); kNotOurs
// for anything else, which changes nothing.
HelloOk take_hello_ok(RNetLanDirectGuest *g, const uint8_t *bytes, size_t len, const Lines *l) {
  uint8_t host_pub[kKeyBytes], host_nonce[kNonceBytes], shared[kKeyBytes];
  if (strcmp(field(l, 2), "2") != 0 || !from_hex(field(l, 3), host_pub, kKeyBytes) ||
      !from_hex(field(l, 4), host_nonce, kNonceBytes) || !x25519_shared(g->key, host_pub, shared))
    return HelloOk::kNotOurs;
  Channel c;
  channel_keys(&c, shared, g->pub, g->nonce, host_pub, host_nonce, g->password, true);
  HelloOk result = HelloOk::kNotOurs;
  uint8_t proof[kTagBytes];
  if (tag_holds(c.recv, bytes, len) && counter_of(bytes, len) == 0) {
    g->channel = c;
    result = HelloOk::kJoined;
  } else if (present(l, 5) && from_hex(field(l, 5), proof, kTagBytes)) {
    // The proof covers the datagram up to its own line.
    uint8_t key[kKeyBytes], want[kTagBytes];
    proof_key(shared, g->pub, g->nonce, host_pub, host_nonce, key);
    tag_of(key, bytes, (size_t)(l->line[5] - l->text), want);
    OPENSSL_cleanse(key, sizeof(key));
    if (CRYPTO_memcmp(want, proof, kTagBytes) == 0) result = HelloOk::kOtherPassword;
  }
  OPENSSL_cleanse(shared, sizeof(shared));
  channel_clear(&c);
  return result;
}

int join_failed(RNetLanDirectGuest *g, int result) {
  g->pending = 0;
  g->result = result;
  return result;
}

}  // namespace

int rnet_lan_direct_guest_join_begin(const char *endpoint, const char *game_id, const char *version,
                                     const char *password, const char *name, const char *bind,
                                     RNetLanDirectGuest **out) {
  if (!out || !endpoint || !endpoint[0] || !game_id || !game_id[0]) return -7;
  *out = nullptr;
  char host[256];
  uint16_t port = 0;
  if (rnet_os_parse_hostport(endpoint, host, sizeof(host), &port) != 0 || port == 0) return -7;
  RNetLanDirectGuest *g = (RNetLanDirectGuest *)calloc(1, sizeof(RNetLanDirectGuest));
  if (!g) return -1;
  g->fd = -1;
  if (rnet_os_resolve_sockaddr(host, port, &g->host) != 0) {
    free(g);
    return -1;
  }
  sockaddr_in local;
  memset(&local, 0, sizeof(local));
  local.sin_family = AF_INET;
  if (bind && bind[0]) {
    char bhost[256];
    uint16_t bport = 0;
    if (rnet_os_parse_hostport(bind, bhost, sizeof(bhost), &bport) == 0 && bport != 0 &&
        rnet_os_resolve_sockaddr(bhost, bport, &local) != 0) {
      free(g);
      return -1;
    }
  }
  g->fd = open_udp(&local);
  g->key = g->fd >= 0 ? x25519_new(g->pub) : nullptr;
  if (!g->key || rnet_os_random_bytes(g->nonce, sizeof(g->nonce)) != 0 ||
      rnet_os_random_bytes(&g->ping_value, sizeof(g->ping_value)) != 0) {
    rnet_lan_direct_guest_close(&g);
    return -1;
  }
  copy_text(g->endpoint, sizeof(g->endpoint), endpoint);
  copy_text(g->game_id, sizeof(g->game_id), game_id);
  copy_text(g->game_version, sizeof(g->game_version), version);
  copy_text(g->name, sizeof(g->name), nonempty_or(name, "Player"));
  copy_text(g->password, sizeof(g->password), password);
  g->pending = 1;
  g->last_req_ms = rnet_os_monotonic_ms();
  send_hello(g, true);
  *out = g;
  return 0;
}

int rnet_lan_direct_guest_set_rom_digest(RNetLanDirectGuest *g, const char *digest) {
  if (!g) return -7;
  char rom[65];
  rnet_lobby_normalise_fp(digest, rom);
  if (strcmp(rom, g->rom_digest) != 0) {
    copy_text(g->rom_digest, sizeof(g->rom_digest), rom);
    g->rom_told = 0;
  }
  // While the join is pending its requests carry the digest; after it the
  // request goes once more, as the host may have admitted an earlier one.
  if (g->pending || g->fd < 0 || g->rom_told) return 0;
  g->rom_told = 1;
  return send_join_req(g) == 0 ? 0 : -1;
}

void rnet_lan_direct_guest_close(RNetLanDirectGuest **guest) {
  if (!guest || !*guest) return;
  rnet_os_socket_destroy(&(*guest)->fd);
  EVP_PKEY_free((*guest)->key);
  OPENSSL_cleanse(*guest, sizeof(**guest));
  free(*guest);
  *guest = nullptr;
}

namespace {

// One datagram from the host's address while the join is pending: a result
// that ends the join, 0 joined, or RNET_LAN_JOIN_PENDING. An answer ends the
// join only when it shows that the host read this join: HELLO_NAK and the
// older protocol's PONG echo this join's values, HELLO_OK holds its seal or
// its proof, JOIN_OK and JOIN_NAK are sealed.
int join_answer(RNetLanDirectGuest *g, const uint8_t *buf, size_t n, RNetLanLobbyRoom *room) {
  char cmd[16];
  Lines l;
  if (command_of(buf, n, kOldMagic, cmd, sizeof(cmd))) {
    split(&l, (const char *)buf, n);
    char value[24];
    snprintf(value, sizeof(value), "%llu", (unsigned long long)g->ping_value);
    if (strcmp(cmd, "PONG") == 0 && strcmp(field(&l, 2), value) == 0) return join_failed(g, RNET_LAN_JOIN_VERSION);
    return RNET_LAN_JOIN_PENDING;
  }
  if (!command_of(buf, n, kMagic, cmd, sizeof(cmd))) return RNET_LAN_JOIN_PENDING;
  if (strcmp(cmd, "HELLO_NAK") == 0) {
    split(&l, (const char *)buf, n);
    char nonce[2 * kNonceBytes + 1];
    to_hex(g->nonce, kNonceBytes, nonce);
    if (strcmp(field(&l, 2), "version") == 0 && strcmp(field(&l, 4), nonce) == 0)
      return join_failed(g, RNET_LAN_JOIN_VERSION);
    return RNET_LAN_JOIN_PENDING;
  }
  if (strcmp(cmd, "HELLO_COOKIE") == 0) {
    // A new cookie is used at once; a wrong one only costs the host another.
    split(&l, (const char *)buf, n);
    uint8_t cookie[kCookieBytes];
    if (!g->channel.set && from_hex(field(&l, 3), cookie, kCookieBytes) &&
        (!g->has_cookie || memcmp(cookie, g->cookie, kCookieBytes) != 0)) {
      memcpy(g->cookie, cookie, kCookieBytes);
      g->has_cookie = true;
      send_hello(g, false);
      g->last_req_ms = rnet_os_monotonic_ms();
    }
    return RNET_LAN_JOIN_PENDING;
  }
  if (n <= kTrailer) return RNET_LAN_JOIN_PENDING;
  split(&l, (const char *)buf, n - kTrailer);
  if (strcmp(cmd, "HELLO_OK") == 0) {
    if (g->channel.set) return RNET_LAN_JOIN_PENDING;
    const HelloOk got = take_hello_ok(g, buf, n, &l);
    if (got == HelloOk::kOtherPassword) return join_failed(g, RNET_LAN_JOIN_PASSWORD);
    if (got == HelloOk::kJoined) {
      EVP_PKEY_free(g->key);
      g->key = nullptr;
      send_join_req(g);
      g->last_req_ms = rnet_os_monotonic_ms();
    }
    return RNET_LAN_JOIN_PENDING;
  }
  if (!channel_open(&g->channel, buf, n)) return RNET_LAN_JOIN_PENDING;
  if (strcmp(cmd, "JOIN_NAK") == 0) return join_failed(g, present(&l, 2) ? nak_result(field(&l, 2)) : -1);
  if (strcmp(cmd, "JOIN_OK") == 0) {
    fill_from_join_ok(g, &l, room);
    g->pending = 0;
    g->result = 0;
    return 0;
  }
  return RNET_LAN_JOIN_PENDING;
}

}  // namespace

int rnet_lan_direct_guest_join_poll(RNetLanDirectGuest *g, RNetLanLobbyRoom *room) {
  if (!g || !room) return -7;
  if (!g->pending) return g->result;
  if (g->fd < 0) return -1;
  for (int reads = 0; reads < RNET_LAN_DIRECT_GUEST_READS_PER_POLL; reads++) {
    uint8_t buf[kMaxDatagram + 1];
    sockaddr_in from;
    int would_block = 0;
    int n = rnet_os_recvfrom(g->fd, buf, sizeof(buf), &from, &would_block);
    if (n < 0) break;
    // Every answer to the join comes from the address it went to.
    if (!same_addr(&from, &g->host)) continue;
    const int rc = join_answer(g, buf, (size_t)n, room);
    if (rc != RNET_LAN_JOIN_PENDING) return rc;
  }
  const uint64_t now = rnet_os_monotonic_ms();
  if (now - g->last_req_ms >= (uint64_t)kResendMs) {
    if (g->channel.set) send_join_req(g);
    else send_hello(g, true);
    g->last_req_ms = now;
  }
  return RNET_LAN_JOIN_PENDING;
}

int rnet_lan_direct_guest_join(const char *endpoint, const char *game_id, const char *version, const char *password,
                               const char *name, const char *bind, int timeout_ms, RNetLanLobbyRoom *room,
                               RNetLanDirectGuest **out) {
  if (!room || !out) return -7;
  memset(room, 0, sizeof(*room));
  *out = nullptr;
  RNetLanDirectGuest *g = nullptr;
  int rc = rnet_lan_direct_guest_join_begin(endpoint, game_id, version, password, name, bind, &g);
  if (rc != 0) return rc;
  if (timeout_ms <= 0) timeout_ms = 2000;
  uint64_t start = rnet_os_monotonic_ms();
  for (;;) {
    rc = rnet_lan_direct_guest_join_poll(g, room);
    if (rc != RNET_LAN_JOIN_PENDING) break;
    uint64_t now = rnet_os_monotonic_ms();
    if (now - start >= (uint64_t)timeout_ms) {
      rc = RNET_LAN_JOIN_TIMEOUT;
      break;
    }
    uint64_t left = (uint64_t)timeout_ms - (now - start);
    rnet_os_poll_recv(g->fd, left < (uint64_t)kResendMs ? (int)left : kResendMs);
  }
  if (rc != 0) {
    rnet_lan_direct_guest_close(&g);
    memset(room, 0, sizeof(*room));
    return rc;
  }
  *out = g;
  return 0;
}

int rnet_lan_direct_guest_pump(RNetLanDirectGuest *g, RNetLanLobbyRoom *room, int *rtt_ms) {
  if (!g || g->fd < 0) return -1;
  if (g->pending) return 0;
  uint8_t buf[kMaxDatagram + 1];
  sockaddr_in from;
  int would_block = 0;
  int n = rnet_os_recvfrom(g->fd, buf, sizeof(buf), &from, &would_block);
  if (n < 0) return would_block ? 0 : -1;
  char cmd[16];
  // Only the host's channel speaks to a joined guest: a datagram whose seal
  // fails or that was seen before changes nothing, whoever sent it.
  if ((size_t)n <= kTrailer || !command_of(buf, (size_t)n, kMagic, cmd, sizeof(cmd)) ||
      !channel_open(&g->channel, buf, (size_t)n))
    return 0;
  Lines l;
  split(&l, (const char *)buf, (size_t)n - kTrailer);
  char out[128];
  if (strcmp(cmd, "PING") == 0) {
    if (build_pong(out, sizeof(out), field(&l, 2)) == 0) guest_send(g, out);
  } else if (strcmp(cmd, "PONG") == 0) {
    int rtt;
    if (rtt_ms && rtt_from_pong_ts(field(&l, 2), &rtt)) {
      *rtt_ms = rtt;
      return RNET_LAN_GUEST_RTT;
    }
  } else if (strcmp(cmd, "ROOM") == 0) {
    if (!room) return 0;
    room->host_slot = field(&l, 2)[0] == '1';
    if (present(&l, 3)) copy_text(room->host_name, sizeof(room->host_name), field(&l, 3));
    if (present(&l, 4)) copy_text(room->guest_name, sizeof(room->guest_name), field(&l, 4));
    room->started = field(&l, 5)[0] == '1';
  } else if (strcmp(cmd, "SWAPRES") == 0) {
    g->swap_answered = 1;
    g->swap_accepted = field(&l, 2)[0] == '1';
  } else if (strcmp(cmd, "CHAT") == 0) {
    char text[256];
    rnet_lan_direct_clean_chat(field(&l, 4), text, sizeof(text));
    chat_queue_push(&g->chat, field(&l, 2), field(&l, 3), text);
  } else if (strcmp(cmd, "START") == 0) {
    // Every match is keyed: a START without its value is refused whole.
    uint8_t nonce[kNonceBytes];
    if (!from_hex(field(&l, 8), nonce, kNonceBytes)) return RNET_LAN_GUEST_UNKEYED;
    if (room) {
      apply_settings(&l, 2, true, room);
      room->started = 1;
      match_key(&g->channel, nonce, room->session_id, room->match_key);
      room->match_keyed = 1;
    }
    const uint32_t port = parse_u32(field(&l, 9));
    g->match_port = port > 0 && port <= 65535 ? (uint16_t)port : 0;
    return RNET_LAN_GUEST_START;
  } else if (strcmp(cmd, "CAPS") == 0) {
    if (room) apply_settings(&l, 2, false, room);
  } else if (strcmp(cmd, "KICK") == 0 || strcmp(cmd, "CLOSE") == 0) {
    g->kicked = cmd[0] == 'K';
    return RNET_LAN_GUEST_CLOSED;
  }
  return 0;
}

int rnet_lan_direct_guest_kicked(const RNetLanDirectGuest *g) { return g && g->kicked; }

int rnet_lan_direct_guest_ping(RNetLanDirectGuest *g) {
  if (!g || g->fd < 0 || g->pending) return -1;
  char out[128];
  if (build_ping(out, sizeof(out)) != 0) return -7;
  return guest_send(g, out);
}

int rnet_lan_direct_guest_send_swap_request(RNetLanDirectGuest *g) {
  if (!g) return -7;
  if (g->pending) return -1;
  char out[64];
  build(out, sizeof(out), "%s\nSWAPREQ\n", kMagic);
  return guest_send(g, out);
}

int rnet_lan_direct_guest_take_swap_result(RNetLanDirectGuest *g, int *accepted) {
  if (!g || !g->swap_answered) return 0;
  g->swap_answered = 0;
  if (accepted) *accepted = g->swap_accepted;
  return 1;
}

int rnet_lan_direct_guest_send_chat(RNetLanDirectGuest *g, const char *sender_id, const char *text) {
  char clean[256];
  rnet_lan_direct_clean_chat(text, clean, sizeof(clean));
  if (!g || !text || !clean[0]) return -7;
  if (g->pending) return -1;
  char out[kMaxDatagram + 1];
  if (build(out, sizeof(out), "%s\nCHATREQ\n%s\n%s\n", kMagic, sender_id ? sender_id : "", clean) != 0) return -7;
  return guest_send(g, out);
}

int rnet_lan_direct_guest_take_chat(RNetLanDirectGuest *g, RNetLanDirectChat *out) {
  return g ? chat_queue_take(&g->chat, out) : 0;
}

int rnet_lan_direct_guest_leave(RNetLanDirectGuest *g) {
  if (!g || g->fd < 0) return -1;
  if (g->pending) return 0;
  char out[64];
  build(out, sizeof(out), "%s\nLEAVE\n", kMagic);
  return guest_send(g, out);
}

int rnet_lan_direct_guest_follow_match(RNetLanDirectGuest *g) {
  if (!g || g->fd < 0 || !g->match_port) return -1;
  g->host.sin_port = htons(g->match_port);
  g->match_port = 0;
  return 0;
}

int rnet_lan_direct_guest_test_seal(const RNetLanDirectGuest *g, const char *text, uint8_t *out, size_t cap) {
  return g && !g->pending ? test_seal(&g->channel, text, out, cap) : -1;
}
