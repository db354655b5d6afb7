// Room and server chat of the lobby client: sending, the two rings of
// received lines, and chat reports.
#include <cstdio>
#include <cstring>

#include "netplay/rnet_chat_filter.h"
#include "netplay/rnet_chat_report.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_lobby_internal.h"

namespace {

// Sends chat texts as JSON, keeps received room and server lines in two fixed rings, and sends
// chat reports. Incoming messages enter through rnet_lobby_chat_dispatch, and the getters copy
// lines out by index, 0 being the oldest. Sending adds nothing to a ring: the player's own line
// shows up once the server sends it back. The rings are plain globals without a lock, so reading
// and dispatching must not overlap.
constexpr int kRingLines = 64;
constexpr size_t kChatTextMax = 518;
constexpr size_t kGameNameMax = 134;
constexpr size_t kReportMax = 2048;

struct ChatRing {
  RNetLobbyChatLine lines[kRingLines];
  int head;  // index of the oldest line
  int count;
  uint32_t sequence;
};

ChatRing g_room;
ChatRing g_server;

void ring_push(ChatRing &ring, const RNetLobbyChatLine &line) {
  // The slot is computed before head moves. In a full ring with head 5, (5 + 64) % 64 is 5, so the
  // new line replaces the oldest one and head becomes 6.
  int at = (ring.head + ring.count) % kRingLines;
  if (ring.count == kRingLines) {
    ring.head = (ring.head + 1) % kRingLines;
  } else {
    ++ring.count;
  }
  ring.lines[at] = line;
  ring.lines[at].sequence = ++ring.sequence;
}

int ring_get(const ChatRing &ring, int index, RNetLobbyChatLine *out) {
  if (!out || index < 0 || index >= ring.count) return 0;
  *out = ring.lines[(ring.head + index) % kRingLines];
  return 1;
}

// Escapes text for a JSON string, cut to at most max bytes.
void escape_cut(const char *text, char *out, size_t max) { rnet_lobby_json_escape(text, out, max + 2); }

void receive(const LobbyJson &msg, bool room) {
  RNetLobbyChatLine line = {};
  char text[256];
  if (!lj_str(msg, "text", text, sizeof(text)) || !text[0]) return;
  lj_str(msg, "from_player_id", line.player_id, sizeof(line.player_id));
  lj_str(msg, "from_account", line.account, sizeof(line.account));
  lj_str(msg, "from", line.sender_name, sizeof(line.sender_name));
  // Only room chat can carry system lines; the flag is ignored in server chat, whose text goes
  // through the filter below.
  const bool system = room && lj_flag(msg, "system", 0) == 1;
  if (system) {
    memcpy(line.text, text, sizeof(line.text));
    line.is_system = 1;
  } else {
    lj_str(msg, "mid", line.message_id, sizeof(line.message_id));
    rnet_chat_filter_copy(text, line.text, sizeof(line.text));
    const char *self = rnet_lobby_player_id();
    // A missing sender id reads as an empty string, so without the self[0] test it would match a
    // client that has no id yet.
    line.is_self = self[0] && strcmp(line.player_id, self) == 0;
  }
  ring_push(room ? g_room : g_server, line);
}

}  // namespace

int rnet_lobby_chat_dispatch(const char *op, const LobbyJson &msg) {
  if (strcmp(op, "chat") == 0) {
    receive(msg, true);
  } else if (strcmp(op, "server_chat") == 0) {
    receive(msg, false);
  } else {
    // 0 lets handle_server_json offer the op to automatch. A chat message dropped for its empty
    // text still counts as handled.
    return 0;
  }
  return 1;
}

int rnet_lobby_send_chat(const char *text) {
  if (!text || !text[0] || !rnet_lobby_connected() || !rnet_lobby_in_lobby()) return -1;
  // escape_cut passes max + 2 because the escaper stops two bytes short of its size: at most 518
  // bytes and the NUL are written, and an escape pair is never split.
  char escaped[kChatTextMax + 2];
  escape_cut(text, escaped, kChatTextMax);
  char json[kChatTextMax + 64];
  snprintf(json, sizeof(json), "{\"op\":\"chat\",\"text\":\"%s\"}", escaped);
  rnet_lobby_send_text(json);
  return 0;
}

int rnet_lobby_send_server_chat(const char *text) {
  if (!text || !text[0] || !rnet_lobby_connected()) return -1;
  char escaped[kChatTextMax + 2];
  escape_cut(text, escaped, kChatTextMax);
  char game[kGameNameMax + 2];
  escape_cut(rnet_lobby_game_name(), game, kGameNameMax);
  char json[kChatTextMax + kGameNameMax + 96];
  snprintf(json, sizeof(json), "{\"op\":\"server_chat\",\"game_name\":\"%s\",\"text\":\"%s\"}", game, escaped);
  rnet_lobby_send_text(json);
  return 0;
}

int rnet_lobby_chat_count(void) { return g_room.count; }
int rnet_lobby_chat_get(int index, RNetLobbyChatLine *out) { return ring_get(g_room, index, out); }
int rnet_lobby_server_chat_count(void) { return g_server.count; }
int rnet_lobby_server_chat_get(int index, RNetLobbyChatLine *out) { return ring_get(g_server, index, out); }

void rnet_lobby_chat_clear(void) {
  // The sequence runs on: if ten lines came before the clear, the next one gets 11.
  g_room.head = 0;
  g_room.count = 0;
}

int rnet_lobby_report_chat(const char *const *message_ids, int count, const char *reason, const char *note) {
  if (!rnet_lobby_connected()) return -1;
  const bool in_room = rnet_lobby_in_lobby() != 0;
  const RNetLobbyJoinInfo *join = rnet_lobby_join_info();
  // The context only borrows these pointers, so it must not outlive this call. Outside a room the
  // lobby id is empty and the scope is "server".
  const RNetChatReportContext context = {
      rnet_lobby_game_name(),
      rnet_lobby_game_version(),
      rnet_lobby_platform(),
      rnet_lobby_url(),
      in_room && join ? join->lobby_id : "",
      in_room ? "lobby" : "server",
  };
  char report[kReportMax];
  if (rnet_chat_report_build(report, sizeof(report), message_ids, count, reason, note, &context) == 0) return -1;
  rnet_lobby_send_text(report);
  return 0;
}
