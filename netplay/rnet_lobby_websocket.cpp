// The lobby client's WebSocket: the send path with its pending queue, and
// reading the upgrade answer and the frames.
#include <strings.h>
#include <cstdio>
#include <cstring>

#include "host/util.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_lobby_internal.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_tls.h"
#include "netplay/rnet_ws.h"

using namespace lobby_client;

// ---- Send path

namespace {

void mark_lost(const char *reason) {
  g_lc.lost = 1;
  copy_text(g_lc.lost_reason, sizeof(g_lc.lost_reason), reason);
  fprintf(stderr,
          "rnet_lobby: lobby connection lost on send: %s (backlog %zu bytes, %llu would-blocks, %llu mid-frame); "
          "disconnecting\n",
          reason, rnet_ws_tx_pending(&g_lc.tx), (unsigned long long)g_lc.tx.would_blocks,
          (unsigned long long)g_lc.tx.mid_frame_stalls);
}

int ws_send(const char *text) {
  if (g_lc.lost) return -1;
  int rc = rnet_ws_tx_queue_text(&g_lc.tx, text, 1);
  if (rc == -2) {
    mark_lost("outbound backlog over its cap (server not reading)");
    return -1;
  }
  if (rc != 0) {
    fprintf(stderr, "rnet_lobby: cannot frame a %zu-byte message: %.40s...\n", strlen(text), Printable(text, 40).text);
    return -1;
  }
  if (!rnet_tls_is_open(&g_lc.stream)) return -1;
  if (rnet_ws_tx_flush(&g_lc.tx, &g_lc.stream) < 0) {
    mark_lost("socket error");
    return -1;
  }
  return 0;
}

}  // namespace

namespace lobby_client {

void flush_pending() {
  if (!g_lc.handshake_complete) return;
  for (int i = 0; i < g_lc.pending_count; ++i) {
    if (ws_send(g_lc.pending[i]) != 0) break;
  }
  g_lc.pending_count = 0;
  if (g_lc.lost || !rnet_tls_is_open(&g_lc.stream)) return;
  if (rnet_ws_tx_flush(&g_lc.tx, &g_lc.stream) < 0) mark_lost("socket error");
}

// The send rule without the final flush.
int queue_send(const char *text) {
  size_t len = strlen(text);
  if (len > kMsgMax - 1) {
    fprintf(stderr, "rnet_lobby: refusing to send a %zu-byte frame (limit %zu): %.40s...\n", len, kMsgMax - 1,
            Printable(text, 40).text);
    return -1;
  }
  if (g_lc.handshake_complete && rnet_tls_is_open(&g_lc.stream)) return ws_send(text);
  if (g_lc.pending_count >= kPendingMax) {
    fprintf(stderr, "rnet_lobby: send queue full before the handshake; dropping %.40s...\n", Printable(text, 40).text);
    return -1;
  }
  memcpy(g_lc.pending[g_lc.pending_count++], text, len + 1);
  return 0;
}

int lobby_send(const char *text) {
  int rc = queue_send(text);
  flush_pending();
  return rc;
}

}  // namespace lobby_client

// ---- Reading

namespace {

// Answers a ping with a pong carrying its payload (RFC 6455, 5.5.3).
void send_pong(const uint8_t *payload, size_t len) {
  if (g_lc.lost || len > 125) return;
  int rc = rnet_ws_tx_queue_pong(&g_lc.tx, payload, len);
  if (rc == -2) {
    mark_lost("outbound backlog over its cap (server not reading)");
    return;
  }
  if (rc == 0 && rnet_tls_is_open(&g_lc.stream) && rnet_ws_tx_flush(&g_lc.tx, &g_lc.stream) < 0) mark_lost("socket error");
}

// One data frame of a text message: a whole message (FIN) is dispatched at
// once; a fragmented one is gathered from its continuation frames until the
// frame with FIN, within the size of one message (larger ones are dropped).
void take_text(int opcode, bool fin, const uint8_t *payload, size_t len) {
  const size_t cap = kRecvMax - 2;
  if (opcode == 1) {
    s_mod.msg_fill = 0;
    s_mod.msg_open = 1;
  } else if (!s_mod.msg_open) {
    return;  // a continuation of nothing we gather (or of a binary message)
  }
  if (s_mod.msg_fill + len > cap) {
    fprintf(stderr, "rnet_lobby: server message larger than %zu bytes; dropped\n", cap);
    s_mod.msg_open = 0;
    s_mod.msg_fill = 0;
    return;
  }
  memcpy(s_mod.msg + s_mod.msg_fill, payload, len);
  s_mod.msg_fill += len;
  if (!fin) return;
  s_mod.msg[s_mod.msg_fill] = '\0';
  s_mod.msg_open = 0;
  s_mod.msg_fill = 0;
  handle_server_json(s_mod.msg);
}

// Dispatches every complete frame at the front of the receive buffer.
void dispatch_frames() {
  while (g_lc.connected && g_lc.recv_fill >= 2) {
    const uint8_t *f = g_lc.recv;
    size_t len = f[1] & 0x7f;
    // A server never masks, and no lobby message needs the 64-bit length:
    // either leaves the stream unreadable from here on.
    if ((f[1] & 0x80) || len == 127) {
      fprintf(stderr, "rnet_lobby: server sent a %s frame; disconnecting\n",
              (f[1] & 0x80) ? "masked" : "64-bit-length");
      rnet_lobby_disconnect();
      return;
    }
    size_t head = 2;
    if (len == 126) {
      if (g_lc.recv_fill < 4) return;
      len = ((size_t)f[2] << 8) | f[3];
      head = 4;
    }
    if (g_lc.recv_fill < head + len) return;
    const int opcode = f[0] & 0x0f;
    const bool fin = (f[0] & 0x80) != 0;
    if (opcode == 8) {
      rnet_lobby_disconnect();
      return;
    }
    if (opcode == 9) {
      send_pong(f + head, len);
    } else if (opcode == 0 || opcode == 1) {
      take_text(opcode, fin, f + head, len);
      if (!g_lc.connected) return;
    } else if (opcode == 2) {
      s_mod.msg_open = 0;  // a binary message: its continuations are not text
    }
    size_t frame = head + len;
    memmove(g_lc.recv, g_lc.recv + frame, g_lc.recv_fill - frame);
    g_lc.recv_fill -= frame;
  }
}

// 1 when the server's answer is "HTTP/1.1 101" with our accept key.
int upgrade_accepted(const char *answer) {
  if (strncmp(answer, "HTTP/1.1 101", 12) != 0 || (answer[12] != ' ' && answer[12] != '\r')) return 0;
  const char *line = strstr(answer, "\r\n");
  while (line && line[2] != '\r') {
    line += 2;
    if (strncasecmp(line, "Sec-WebSocket-Accept:", 21) == 0) {
      const char *v = line + 21;
      while (*v == ' ' || *v == '\t') ++v;
      size_t n = strcspn(v, " \t\r");
      return n == 28 && strncmp(v, g_lc.accept_expected, 28) == 0;
    }
    line = strstr(line, "\r\n");
  }
  return 0;
}

}  // namespace

namespace lobby_client {

// 1 when the handshake is complete after this read; 0 to end the pump.
int read_handshake() {
  char buf[kHandshakeMax];
  size_t room = kHandshakeMax - 1 - g_lc.handshake_fill;
  int would_block = 0;
  long n = rnet_tls_recv(&g_lc.stream, buf, room, &would_block);
  if (n < 0 && would_block) return 0;
  if (n <= 0) {
    rnet_lobby_disconnect();
    return 0;
  }
  memcpy(g_lc.handshake + g_lc.handshake_fill, buf, (size_t)n);
  g_lc.handshake_fill += (size_t)n;
  g_lc.handshake[g_lc.handshake_fill] = '\0';
  const char *blank = strstr(g_lc.handshake, "\r\n\r\n");
  if (!blank) {
    if (g_lc.handshake_fill >= kHandshakeMax - 1) rnet_lobby_disconnect();
    return 0;
  }
  if (!upgrade_accepted(g_lc.handshake)) {
    const size_t line = strcspn(g_lc.handshake, "\r\n");
    fprintf(stderr, "rnet_lobby: server refused the WebSocket upgrade: %.*s\n", line > 80 ? 80 : (int)line,
            Printable(g_lc.handshake, line > 80 ? 80 : line).text);
    rnet_lobby_disconnect();
    return 0;
  }
  size_t body = (size_t)(blank + 4 - g_lc.handshake);
  size_t rest = g_lc.handshake_fill - body;
  memcpy(g_lc.recv, g_lc.handshake + body, rest);
  g_lc.recv_fill = rest;
  g_lc.handshake_fill = 0;
  g_lc.handshake[0] = '\0';
  g_lc.handshake_complete = 1;
  return 1;
}

void read_frames() {
  flush_pending();
  if (g_lc.lost) {
    rnet_lobby_disconnect();
    return;
  }
  dispatch_frames();
  while (g_lc.connected) {
    if (g_lc.recv_fill == kRecvMax) {
      fprintf(stderr, "rnet_lobby: server frame larger than %zu bytes; disconnecting\n", kRecvMax);
      rnet_lobby_disconnect();
      return;
    }
    int would_block = 0;
    long n = rnet_tls_recv(&g_lc.stream, g_lc.recv + g_lc.recv_fill, kRecvMax - g_lc.recv_fill, &would_block);
    if (n < 0 && would_block) return;
    if (n <= 0) {
      rnet_lobby_disconnect();
      return;
    }
    g_lc.recv_fill += (size_t)n;
    dispatch_frames();
  }
}

}  // namespace lobby_client
