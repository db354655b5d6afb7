/*
 * Publishes the player's activity to a local Discord client over its Unix socket and takes room
 * invites from it. TqeDiscordFrame drives this during play and JoinPoll in the launcher; each
 * rebuilds the activity and then calls Pump, which connects, flushes, receives and sends what has
 * changed. Room codes from Discord or from pasted text wait in pending_join until JoinPoll hands
 * them to the launcher. The state lives in s_conn without a lock, so calls must not overlap.
 */
#include "game/discord_presence.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "game/game_hooks.h"
#include "game/tqe_launcher.h"
#include "host/env_switch.h"
#include "host/launcher_capi.h"
#include "host/util.h"
#include "runtime/cpu_state.h"
#include "runtime/runtime_hooks.h"

namespace {

enum : uint32_t { kOpHandshake = 0, kOpFrame = 1, kOpClose = 2, kOpPing = 3, kOpPong = 4 };
constexpr size_t kReceiveSize = 64 * 1024;
constexpr size_t kSendSize = 128 * 1024;  // holds the largest frame whole
// Payloads must be shorter than this. With the 8-byte header, 0xFFF8 + 8 is exactly 64 KiB, so any
// accepted frame fits the receive buffer.
constexpr uint32_t kMaxFrame = 0xFFF8;
constexpr size_t kCodeMax = 47;
const char kDefaultVersion[] = "3.2.2";

// open means the socket is connected; ready follows once Discord has answered the handshake. The
// sent_once, frame_worked and poll_worked flags let the first call through whatever the clock
// reads, even near zero.
struct Connection {
  int fd = -1;
  bool open = false;
  bool ready = false;
  uint64_t next_try_ms = 0;
  uint64_t last_sent_ms = 0;
  bool sent_once = false;
  uint32_t nonce = 0;
  uint8_t in[kReceiveSize];
  size_t in_fill = 0;
  uint8_t out[kSendSize];  // framed bytes the socket has not taken yet
  size_t out_fill = 0;
  char activity[1536] = "";
  char last_activity[1536] = "";
  char group[32] = "";
  // Wall-clock seconds, unlike the millisecond fields, because Discord shows the elapsed time from
  // it.
  uint64_t group_since = 0;
  char join_secret[128] = "";
  char pending_join[48] = "";
  char known_room[48] = "";
  bool room_has_password = false;
  uint64_t last_frame_ms = 0, last_poll_ms = 0;
  bool frame_worked = false, poll_worked = false;
};

Connection s_conn;
EnvSwitch s_switch{"TQE_DISCORD"};
uint64_t (*s_clock)(void);

// A monotonic clock keeps the retry and send intervals right when the system time is changed.
uint64_t SystemMs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

uint64_t NowMs() { return s_clock ? s_clock() : SystemMs(); }

// On by default: only a value that starts with 0 switches it off.
bool SwitchedOn() {
  const char *text = env_switch_text(&s_switch);
  return !(text && text[0] == '0');
}

// The colon is left out because it separates version and code in an invite, and quotes and
// backslashes because codes are put into JSON unescaped.
bool IsCodeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// A code the invite parser would take, so that it may stand in JSON as it is.
bool IsPlainCode(const char *code) {
  const size_t n = strlen(code);
  if (n < 1 || n > kCodeMax) return false;
  for (size_t i = 0; i < n; i++)
    if (!IsCodeChar(code[i])) return false;
  return true;
}

// JSON string body of text; stops before the next character once limit
// bytes are written.
void JsonEscape(const char *text, char *out, size_t size, size_t limit) {
  size_t n = 0;
  for (const unsigned char *p = (const unsigned char *)text; *p && n < limit; p++) {
    char piece[8];
    if (*p < 0x20)
      snprintf(piece, sizeof(piece), "\\u%04x", *p);
    else if (*p == '"' || *p == '\\')
      snprintf(piece, sizeof(piece), "\\%c", *p);
    else
      snprintf(piece, sizeof(piece), "%c", *p);
    const size_t len = strlen(piece);
    if (n + len >= size) break;
    memcpy(out + n, piece, len);
    n += len;
  }
  out[n] = 0;
}

// The quoted value of "key" at or after from; "" when absent. A backslash
// takes the next character literally. Returns where the value ends.
const char *JsonString(const char *from, const char *key, char *out, size_t size) {
  out[0] = 0;
  char quoted[64];
  snprintf(quoted, sizeof(quoted), "\"%s\"", key);
  const char *p = strstr(from, quoted);
  if (!p) return from;
  p += strlen(quoted);
  while (*p == ' ' || *p == ':' || *p == '\t' || *p == '\r' || *p == '\n') p++;
  // A value that is not a string, such as null, leaves the result empty.
  if (*p != '"') return p;
  p++;
  size_t n = 0;
  while (*p && *p != '"') {
    if (*p == '\\' && p[1]) p++;
    // A value too long for the buffer is cut, but scanning goes on to its closing quote.
    if (n + 1 < size) out[n++] = *p;
    p++;
  }
  out[n] = 0;
  return p;
}

// Drops both buffers and waits ten seconds before the next attempt. Forgetting last_activity makes
// the activity go out again after a reconnect; a waiting join code is kept.
void Close() {
  if (s_conn.fd >= 0) close(s_conn.fd);
  if (s_conn.open) fprintf(stderr, "discord: disconnected\n");
  s_conn.fd = -1;
  s_conn.open = s_conn.ready = false;
  s_conn.in_fill = 0;
  s_conn.out_fill = 0;
  s_conn.last_activity[0] = 0;
  s_conn.next_try_ms = NowMs() + 10000;
}

// Hands the socket what it takes now; the rest waits for the next pump.
bool Flush() {
  size_t sent = 0;
  while (sent < s_conn.out_fill) {
    // MSG_NOSIGNAL turns a write to a closed socket into an error; otherwise SIGPIPE could end the
    // game.
    const ssize_t n = send(s_conn.fd, s_conn.out + sent, s_conn.out_fill - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    Close();
    return false;
  }
  memmove(s_conn.out, s_conn.out + sent, s_conn.out_fill - sent);
  s_conn.out_fill -= sent;
  return true;
}

// Queues one frame and tries to send it. True means it was queued and the connection still stands,
// not that it has all been sent.
bool SendFrame(uint32_t op, const char *json) {
  // A handler may send several commands in a row; once one of them closes the connection, the rest
  // do nothing.
  if (!s_conn.open) return false;
  const size_t len = strlen(json);
  if (len >= kMaxFrame || s_conn.out_fill + 8 + len > sizeof(s_conn.out)) {
    Close();  // the client has stopped reading
    return false;
  }
  uint8_t *p = s_conn.out + s_conn.out_fill;
  // The header is two little-endian words, opcode then length: opcode 1 with 300 bytes gives 01 00
  // 00 00 2C 01 00 00.
  for (int i = 0; i < 4; i++) {
    p[i] = (uint8_t)(op >> (8 * i));
    p[4 + i] = (uint8_t)(len >> (8 * i));
  }
  memcpy(p + 8, json, len);
  s_conn.out_fill += 8 + len;
  return Flush();
}

bool SendCommand(const char *cmd, const char *evt, const char *args) {
  // The buffers grow along the way so nothing is cut into broken JSON: an activity below 1536
  // bytes goes into 1700 bytes of arguments and then into these 2048.
  char json[2048];
  const unsigned nonce = ++s_conn.nonce;
  if (!args) args = "{}";
  if (evt)
    snprintf(json, sizeof(json), "{\"cmd\":\"%s\",\"evt\":\"%s\",\"args\":%s,\"nonce\":\"%u\"}", cmd, evt, args, nonce);
  else
    snprintf(json, sizeof(json), "{\"cmd\":\"%s\",\"args\":%s,\"nonce\":\"%u\"}", cmd, args, nonce);
  return SendFrame(kOpFrame, json);
}

// Connects to path when the peer is this user's process.
int ConnectSocket(const char *path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // A path too long for the address is refused, since a shortened one would name another socket.
  if (strlen(path) >= sizeof(addr.sun_path)) return -1;
  memcpy(addr.sun_path, path, strlen(path) + 1);
  // Non-blocking from the start: a listener that never accepts (another
  // user's, in a shared folder) must not stop the game in connect.
  const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return -1;
  if (connect(fd, (sockaddr *)&addr, sizeof(addr)) != 0) {
    close(fd);
    return -1;
  }
  ucred cred{};
  socklen_t cred_len = sizeof(cred);
  // The name of a socket does not say who listens on it, so the kernel is asked for the peer's
  // user id and must report our own.
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &cred_len) != 0 || cred.uid != getuid()) {
    fprintf(stderr, "discord: %s belongs to another user; not used\n", path);
    close(fd);
    return -1;
  }
  return fd;
}

void TryConnect(uint64_t now) {
  if (now < s_conn.next_try_ms) return;
  // Set before the search, so a failed one is repeated after five seconds and not at the next
  // pump.
  s_conn.next_try_ms = now + 5000;
  const char *folder = getenv("XDG_RUNTIME_DIR");
  if (!folder || !*folder) folder = getenv("TMPDIR");
  if (!folder || !*folder) folder = "/tmp";
  char flatpak[160];
  snprintf(flatpak, sizeof(flatpak), "app/%s/", kTqeProject.discord_flatpak_id);
  const char *const places[] = {"", flatpak, "snap.discord/", "snap.discord-canary/"};
  int fd = -1;
  // Tries up to ten socket numbers in four places each, plain folder first, and stops at the first
  // that connects.
  for (int i = 0; i < 10 && fd < 0; i++) {
    for (const char *place : places) {
      char path[512];
      snprintf(path, sizeof(path), "%s/%sdiscord-ipc-%d", folder, place, i);
      if ((fd = ConnectSocket(path)) >= 0) break;
    }
  }
  if (fd < 0) return;
  s_conn.fd = fd;
  s_conn.open = true;
  s_conn.ready = false;
  s_conn.in_fill = 0;
  s_conn.out_fill = 0;
  char hello[160];
  snprintf(hello, sizeof(hello), "{\"v\":1,\"client_id\":\"%s\"}", kTqeProject.discord_application_id);
  // The handshake has to be the first frame. Nothing else is sent on our own account until READY
  // arrives.
  SendFrame(kOpHandshake, hello);
}

// "<version>:<code>" at p (just after "tqe:"): 1 with the code in code
// (1 to 47 characters, shorter than size) and the version's length.
int ParseInviteAt(const char *p, char *code, size_t size, size_t *version_len) {
  size_t vlen = 0;
  while (IsCodeChar(p[vlen])) vlen++;
  if (vlen == 0 || p[vlen] != ':') return 0;
  const char *c = p + vlen + 1;
  size_t clen = 0;
  while (IsCodeChar(c[clen])) clen++;
  if (clen < 1 || clen > kCodeMax || clen >= size) return 0;
  memcpy(code, c, clen);
  code[clen] = 0;
  if (version_len) *version_len = vlen;
  return 1;
}

// Only a secret that is itself a well-formed invite names a room.
void HandleJoin(const char *json) {
  char secret[160], code[48];
  size_t version_len = 0;
  JsonString(json, "secret", secret, sizeof(secret));
  if (strncmp(secret, "tqe:", 4) != 0 || !ParseInviteAt(secret + 4, code, sizeof(code), &version_len)) return;
  // A newer invite replaces one that has not been collected yet.
  snprintf(s_conn.pending_join, sizeof(s_conn.pending_join), "%s", code);
  // The code is the room's key: the log says only that an invite was taken.
  fprintf(stderr, "discord: invite accepted (host v%.*s)\n", (int)version_len, secret + 4);
}

void HandleFrame(uint32_t op, const char *json) {
  if (op == kOpPing) {
    // A pong must carry the ping's payload back unchanged.
    SendFrame(kOpPong, json);
    return;
  }
  if (op == kOpClose) {
    char message[256];
    JsonString(json, "message", message, sizeof(message));
    fprintf(stderr, "discord: closed by Discord: %s\n", Printable(message).text);
    Close();
    return;
  }
  if (op != kOpFrame) return;
  char evt[48], cmd[48];
  JsonString(json, "evt", evt, sizeof(evt));
  JsonString(json, "cmd", cmd, sizeof(cmd));
  if (strcmp(cmd, "DISPATCH") == 0 && strcmp(evt, "READY") == 0) {
    s_conn.ready = true;
    fprintf(stderr, "discord: connected\n");
    SendCommand("SUBSCRIBE", "ACTIVITY_JOIN", nullptr);
    SendCommand("SUBSCRIBE", "ACTIVITY_JOIN_REQUEST", nullptr);
    // Makes the activity count as changed, so the same pump that saw READY can send it.
    s_conn.last_activity[0] = 0;
  } else if (strcmp(evt, "ACTIVITY_JOIN") == 0) {
    HandleJoin(json);
  } else if (strcmp(evt, "ACTIVITY_JOIN_REQUEST") == 0) {
    char id[32], escaped[200], args[256];
    // Starts at the user object so that the id found is the user's and not one that stands earlier
    // in the message.
    const char *user = strstr(json, "\"user\"");
    JsonString(user ? user : json, "id", id, sizeof(id));
    if (!id[0]) return;
    JsonEscape(id, escaped, sizeof(escaped), sizeof(escaped) - 8);
    snprintf(args, sizeof(args), "{\"user_id\":\"%s\"}", escaped);
    // Requests are answered without asking the player: invited while a join secret is being
    // advertised, closed otherwise.
    SendCommand(s_conn.join_secret[0] ? "SEND_ACTIVITY_JOIN_INVITE" : "CLOSE_ACTIVITY_REQUEST", nullptr, args);
  } else if (strcmp(evt, "ERROR") == 0) {
    char message[256];
    JsonString(json, "message", message, sizeof(message));
    fprintf(stderr, "discord: error from %s: %s\n", Printable(cmd).text, Printable(message).text);
  }
}

// Reads until the socket has nothing more. A full buffer, an error or a zero-length read, which
// means the peer has hung up, ends the connection.
void Receive() {
  while (s_conn.open) {
    if (s_conn.in_fill >= sizeof(s_conn.in)) {
      Close();
      return;
    }
    const ssize_t n = recv(s_conn.fd, s_conn.in + s_conn.in_fill, sizeof(s_conn.in) - s_conn.in_fill, MSG_DONTWAIT);
    if (n > 0) {
      s_conn.in_fill += (size_t)n;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    Close();
    return;
  }
}

void HandleFrames() {
  size_t pos = 0;
  while (s_conn.open && s_conn.in_fill - pos >= 8) {
    const uint8_t *p = s_conn.in + pos;
    const uint32_t op = p[0] | p[1] << 8 | p[2] << 16 | (uint32_t)p[3] << 24;
    const uint32_t len = p[4] | p[5] << 8 | p[6] << 16 | (uint32_t)p[7] << 24;
    // Checked before the length is used, which keeps both the sum below and the local copy in
    // bounds.
    if (len >= kMaxFrame) {
      Close();
      return;
    }
    // An incomplete frame stays in the buffer until a later pump brings the rest.
    if (s_conn.in_fill - pos < 8 + (size_t)len) break;
    char json[kMaxFrame + 1];
    memcpy(json, p + 8, len);
    json[len] = 0;
    pos += 8 + len;
    HandleFrame(op, json);
  }
  // Close has set in_fill to zero, so subtracting pos here would wrap around to a huge size.
  if (!s_conn.open) return;
  memmove(s_conn.in, s_conn.in + pos, s_conn.in_fill - pos);
  s_conn.in_fill -= pos;
}

void Pump() {
  if (!SwitchedOn()) return;
  const uint64_t now = NowMs();
  if (!s_conn.open) {
    TryConnect(now);
    if (!s_conn.open) return;
  }
  if (s_conn.out_fill && !Flush()) return;
  Receive();
  HandleFrames();
  if (!s_conn.open || !s_conn.ready || !s_conn.activity[0]) return;
  if (strcmp(s_conn.activity, s_conn.last_activity) == 0) return;
  // Sends at most one activity every four seconds. A change made in between is not lost: it still
  // differs from last_activity, so a later pump sends the newest one.
  if (s_conn.sent_once && now - s_conn.last_sent_ms < 4000) return;
  char args[1700];
  snprintf(args, sizeof(args), "{\"pid\":%lu,\"activity\":%s}", (unsigned long)getpid(), s_conn.activity);
  if (!SendCommand("SET_ACTIVITY", nullptr, args)) return;
  // Recorded only after the command was accepted; a failed send leaves the activity due.
  memcpy(s_conn.last_activity, s_conn.activity, sizeof(s_conn.activity));
  s_conn.last_sent_ms = now;
  s_conn.sent_once = true;
}

// The lobby's game version; "dev" (or empty) means nothing set it yet.
const char *Version() {
  const char *v = rnet_lobby_game_version();
  return v && *v && strcmp(v, "dev") != 0 ? v : kDefaultVersion;
}

void Build(int for_launcher) {
  TqeDiscordRoom room;
  TqeDiscordReadRoom(&room, for_launcher);
  TqeDiscordBuildActivity(&room, for_launcher, s_conn.activity, sizeof(s_conn.activity), s_conn.join_secret,
                          sizeof(s_conn.join_secret));
}

int JoinPoll(void *, char *code, size_t size) {
  TqeUpdateNotesPublish();
  if (SwitchedOn()) {
    const uint64_t now = NowMs();
    // The launcher may poll as often as it likes; the room and the socket are looked at every 250
    // ms at most.
    if (!s_conn.poll_worked || now - s_conn.last_poll_ms >= 250) {
      s_conn.poll_worked = true;
      s_conn.last_poll_ms = now;
      Build(1);
      Pump();
    }
  }
  // Stands outside the switch test because pasted invites use the same slot and must work with
  // Discord switched off. A code is handed out once.
  if (!s_conn.pending_join[0] || !code || !size) return 0;
  snprintf(code, size, "%s", s_conn.pending_join);
  s_conn.pending_join[0] = 0;
  return 1;
}

int InviteText(void *, char *text, size_t size) {
  TqeDiscordRoom room;
  TqeDiscordReadRoom(&room, 1);
  // A room outside the public lobby has no invite, and the text is emptied so that no old one
  // remains.
  if (!room.in_room || !room.is_public) {
    if (text && size) text[0] = 0;
    return 0;
  }
  return TqeRoomInviteFormat(Version(), room.code, text, size);
}

int InviteAccept(void *, const char *text) {
  char code[48];
  if (!text || !TqeRoomInviteParse(text, code, sizeof(code))) return 0;
  snprintf(s_conn.pending_join, sizeof(s_conn.pending_join), "%s", code);
  return 1;
}

}  // namespace

void tqe_discord_set_clock_for_test(uint64_t (*now_ms)(void)) { s_clock = now_ms; }

void TqeDiscordReadRoom(TqeDiscordRoom *room, int for_launcher) {
  *room = TqeDiscordRoom{};
  const RNetLobbyJoinInfo *info = rnet_lobby_in_lobby() ? rnet_lobby_join_info() : nullptr;
  if (!info || !info->lobby_id[0]) return;
  room->in_room = 1;
  snprintf(room->code, sizeof(room->code), "%.*s", (int)kCodeMax, info->lobby_id);
  room->is_public = strncmp(room->code, "lan:", 4) != 0;
  room->members = rnet_lobby_member_count();
  // Falls back to the join information, and to at least one member, when the member count is not
  // known.
  if (room->members <= 0) room->members = info->player_count > 1 ? info->player_count : 1;
  room->max = info->max_slots < 2 ? 5 : info->max_slots;
  room->spectator = rnet_lobby_local_is_spectator() != 0;
  // The room list is searched once per new code, and just for the launcher. During play the
  // remembered answer is used, as long as the code still matches.
  if (for_launcher && strcmp(room->code, s_conn.known_room) != 0) {
    snprintf(s_conn.known_room, sizeof(s_conn.known_room), "%s", room->code);
    s_conn.room_has_password = false;
    const int count = rnet_lobby_list_count();
    for (int i = 0; i < count; i++) {
      RNetLobbyRoom row{};
      if (rnet_lobby_list_get(i, &row) && strncmp(row.lobby_id, room->code, sizeof(row.lobby_id)) == 0) {
        s_conn.room_has_password = row.has_password != 0;
        break;
      }
    }
  }
  room->has_password = strcmp(room->code, s_conn.known_room) == 0 && s_conn.room_has_password;
}

void TqeDiscordBuildActivity(const TqeDiscordRoom *room, int for_launcher, char *activity, size_t activity_size,
                             char *secret, size_t secret_size) {
  const char *version = Version();
  const char *details, *group;
  char state[64];
  if (for_launcher) {
    details = room->in_room ? "Online room" : "In the launcher";
    if (room->in_room)
      snprintf(state, sizeof(state), "Waiting for players");
    else
      snprintf(state, sizeof(state), "v%s", version);
    group = room->in_room ? "room" : "launcher";
  } else {
    const unsigned mode = g_ram[0x1031];
    const bool battle = g_ram[0x1D1A] & 1;
    // The mode number and the battle bit must agree: 120 with the bit is a battle and 20 without
    // it a normal game, while either the other way round counts as the menus.
    if (mode >= 116 && battle)
      details = "Battle";
    else if (!battle && (mode == 8 || (mode >= 13 && mode <= 115)))
      details = "Normal Game";
    else
      details = mode == 4 ? "Choosing a ruskel" : "In the menus";
    if (snes_netplay_active()) {
      snprintf(state, sizeof(state), "%s", room->spectator ? "Watching online" : "Playing online");
      group = "online";
    } else {
      snprintf(state, sizeof(state), "Playing offline");
      group = "offline";
    }
  }
  // The start time moves only when the group changes, so going from the menus into a battle keeps
  // the elapsed time running.
  if (strcmp(group, s_conn.group) != 0) {
    snprintf(s_conn.group, sizeof(s_conn.group), "%s", group);
    s_conn.group_since = (uint64_t)time(nullptr);
  }

  // Only codes of the invite's characters are advertised: they go into the
  // JSON as they stand.
  char party[160] = "", secrets[340] = "";
  // Cleared first, so leaving a room or filling it withdraws the old secret, and join requests are
  // then declined.
  if (secret && secret_size) secret[0] = 0;
  if (room->in_room && room->is_public && IsPlainCode(room->code)) {
    snprintf(party, sizeof(party), ",\"party\":{\"id\":\"tqe-%s\",\"size\":[%d,%d]}", room->code, room->members,
             room->max);
    // A join secret is offered only where it can be used: no password, a free place, and a local
    // player who is not a spectator.
    if (!room->has_password && !room->spectator && room->members < room->max && strlen(room->code) < 96 &&
        secret && secret_size) {
      snprintf(secret, secret_size, "tqe:%s:%s", version, room->code);
      char escaped[300];
      JsonEscape(secret, escaped, sizeof(escaped), 256);
      snprintf(secrets, sizeof(secrets), ",\"secrets\":{\"join\":\"%s\"}", escaped);
    }
  }
  char details_json[256], state_json[256], version_json[256];
  // The last character may start at byte 192 and add six, so at most 198 bytes reach the 256-byte
  // buffer.
  JsonEscape(details, details_json, sizeof(details_json), 193);
  JsonEscape(state, state_json, sizeof(state_json), 193);
  JsonEscape(version, version_json, sizeof(version_json), 193);
  // The party and secrets parts bring their own leading comma, so the JSON stays valid when either
  // is empty.
  snprintf(activity, activity_size,
           "{\"details\":\"%s\",\"state\":\"%s\",\"timestamps\":{\"start\":%llu},\"assets\":{\"large_image\":\"%s\","
           "\"large_text\":\"Tessaline Recomp v%s\"}%s%s,\"instance\":false}",
           details_json, state_json, (unsigned long long)s_conn.group_since, "logo", version_json, party, secrets);
}

void TqeDiscordFrame(void) {
  if (!SwitchedOn()) return;
  const uint64_t now = NowMs();
  // Called each frame, but works once a second.
  if (s_conn.frame_worked && now - s_conn.last_frame_ms < 1000) return;
  s_conn.frame_worked = true;
  s_conn.last_frame_ms = now;
  Build(0);
  Pump();
}

void TqeDiscordConfigureLauncher(RecompLauncherCDescriptor *launcher) {
  if (!launcher) return;
  launcher->external_join_poll = JoinPoll;
  launcher->external_join_user = nullptr;
  launcher->invite_text_cb = InviteText;
  launcher->invite_accept_cb = InviteAccept;
  launcher->invite_user = nullptr;
}

int TqeRoomInviteFormat(const char *version, const char *code, char *buf, size_t size) {
  if (!buf || !size) return 0;
  buf[0] = 0;
  if (!version || !code || !code[0] || strncmp(code, "lan:", 4) == 0) return 0;
  const int n = snprintf(buf, size,
                         "Join my Tessaline Recomp room! Copy this whole message, then in the game open Online "
                         "Netplay and press Join from Invite.\nRoom: tqe:%s:%s",
                         version, code);
  // A message that does not fit is dropped whole, because its end holds the room code.
  if (n < 0 || (size_t)n >= size) {
    buf[0] = 0;
    return 0;
  }
  return 1;
}

int TqeRoomInviteParse(const char *text, char *code, size_t size) {
  if (!text || !code || !size) return 0;
  // Tries each "tqe:" in turn, so ordinary text may come first: in "tqe: tqe:3.2.2:ab12" the first
  // has no version and the second gives ab12.
  for (const char *p = strstr(text, "tqe:"); p; p = strstr(p + 4, "tqe:"))
    if (ParseInviteAt(p + 4, code, size, nullptr)) return 1;
  return 0;
}
