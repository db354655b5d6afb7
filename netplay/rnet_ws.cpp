/*
 * Builds WebSocket frames in memory and either sends one straight to a socket or appends it to a
 * growable byte queue that a TLS stream drains at its own pace. Both routes share one frame
 * builder, so length limits and masking are the same for each. The queue keeps two positions, the
 * bytes sent and the end of the last frame sent whole; flushing advances them, and the next append
 * uses them to reclaim space. The handshake helper hashes and Base64-encodes separately from this.
 */
#include "netplay/rnet_ws.h"

#include <sys/socket.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "host/sha1.h"
#include "netplay/rnet_platform.h"

namespace {

const char kWsGuid[] = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

size_t header_size(size_t len, int mask) { return (len < 126 ? 2 : 4) + (mask ? 4 : 0); }

// Length of the frame that starts at p (the queue holds only our own frames).
size_t frame_size_at(const uint8_t *p) {
  // The low seven bits hold the length itself or 126, which means two big-endian bytes follow. A
  // masked 300-byte payload gives 4 + 4 + 300 = 308.
  size_t len = p[1] & 0x7f;
  size_t head = 2;
  if (len == 126) {
    len = ((size_t)p[2] << 8) | p[3];
    head = 4;
  }
  if (p[1] & 0x80) head += 4;
  return head + len;
}

}  // namespace

void rnet_ws_base64(const uint8_t *bytes, size_t len, char *out) {
  size_t o = 0;
  for (size_t i = 0; i < len; i += 3) {
    // Missing bytes of the last group count as zero bits and their characters become '='. The
    // single byte 0x4D gives indexes 19 and 16, so "TQ==".
    uint32_t v = (uint32_t)bytes[i] << 16;
    if (i + 1 < len) v |= (uint32_t)bytes[i + 1] << 8;
    if (i + 2 < len) v |= bytes[i + 2];
    out[o++] = kBase64[(v >> 18) & 63];
    out[o++] = kBase64[(v >> 12) & 63];
    out[o++] = i + 1 < len ? kBase64[(v >> 6) & 63] : '=';
    out[o++] = i + 2 < len ? kBase64[v & 63] : '=';
  }
  out[o] = '\0';
}

int rnet_ws_accept_key(const char *key, char out[29]) {
  if (!key || !out) return -1;
  size_t klen = strlen(key);
  char joined[128];
  if (klen + sizeof(kWsGuid) - 1 >= sizeof(joined)) return -1;
  memcpy(joined, key, klen);
  memcpy(joined + klen, kWsGuid, sizeof(kWsGuid) - 1);
  uint8_t digest[20];
  // The hash gets an explicit length, so the joined text needs no NUL.
  snes_sha1_compute(joined, klen + sizeof(kWsGuid) - 1, digest);
  rnet_ws_base64(digest, sizeof(digest), out);
  return 0;
}

namespace {

// One frame of opcode (FIN set) around len bytes of data.
int frame_bytes(uint8_t opcode, const uint8_t *data, size_t len, int mask, uint8_t *out, size_t capacity) {
  if (len > kRNetWsTextMax) return -1;
  size_t head = header_size(len, mask);
  if (head + len > capacity) return -1;
  out[0] = (uint8_t)(0x80 | opcode);
  uint8_t mask_bit = mask ? 0x80 : 0;
  size_t o = 2;
  if (len < 126) {
    out[1] = (uint8_t)(mask_bit | len);
  } else {
    out[1] = (uint8_t)(mask_bit | 126);
    out[2] = (uint8_t)(len >> 8);
    out[3] = (uint8_t)len;
    o = 4;
  }
  if (!mask) {
    if (len) memcpy(out + o, data, len);
    return (int)(o + len);
  }
  uint8_t key[4];
  // Without random bytes the frame is refused; it is not sent with a predictable mask.
  if (rnet_os_random_bytes(key, sizeof(key)) != 0) return -1;
  memcpy(out + o, key, 4);
  o += 4;
  for (size_t i = 0; i < len; ++i) out[o + i] = data[i] ^ key[i & 3];
  return (int)(o + len);
}

int queue_frame(RNetWsTxQueue *q, uint8_t opcode, const uint8_t *data, size_t len, int mask) {
  if (len > kRNetWsTextMax) return -1;
  size_t limit = q->limit ? q->limit : (size_t)kRNetWsTxLimitDefault;
  // The 8 covers the largest header, 4 bytes plus a 4-byte mask. Checking before anything moves
  // leaves the queue untouched on refusal.
  if (q->used + len + 8 - q->sent > limit) return -2;
  // Only frames sent whole are dropped, because flushing must still find the header of a partly
  // sent one. With used 300, sent 120 and frame_mark 100, they become 200, 20 and 0.
  if (q->frame_mark) {
    memmove(q->buffer, q->buffer + q->frame_mark, q->used - q->frame_mark);
    q->used -= q->frame_mark;
    q->sent -= q->frame_mark;
    q->frame_mark = 0;
  }
  size_t need = q->used + len + 8;
  if (q->capacity < need) {
    size_t cap = q->capacity ? q->capacity : 4096;
    while (cap < need) cap *= 2;
    // A failed realloc leaves the old buffer valid, so the queued frames survive.
    uint8_t *grown = (uint8_t *)realloc(q->buffer, cap);
    if (!grown) return -3;
    q->buffer = grown;
    q->capacity = cap;
  }
  int n = frame_bytes(opcode, data, len, mask, q->buffer + q->used, q->capacity - q->used);
  if (n < 0) return -3;
  q->used += (size_t)n;
  q->frames_queued++;
  if (q->used - q->sent > q->peak_pending) q->peak_pending = q->used - q->sent;
  return 0;
}

}  // namespace

int rnet_ws_frame_text(const char *text, int mask, uint8_t *out, size_t capacity) {
  if (!text || !out) return -1;
  return frame_bytes(0x1, (const uint8_t *)text, strlen(text), mask, out, capacity);
}

int rnet_ws_write_text(int socket, const char *text, int mask) {
  if (!text) return -1;
  size_t len = strlen(text);
  if (len > kRNetWsTextMax) return -1;
  uint8_t stack[2048];
  const size_t capacity = len + 8;
  uint8_t *frame = capacity <= sizeof(stack) ? stack : (uint8_t *)malloc(capacity);
  if (!frame) return -1;
  int n = rnet_ws_frame_text(text, mask, frame, capacity);
  size_t sent = 0;
  while (n > 0 && sent < (size_t)n) {
    ssize_t w = send(socket, frame + sent, (size_t)n - sent, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) break;
    sent += (size_t)w;
  }
  if (frame != stack) free(frame);
  return n > 0 && sent == (size_t)n ? 0 : -1;
}

int rnet_ws_tx_queue_text(RNetWsTxQueue *q, const char *text, int mask) {
  if (!q || !text) return -1;
  return queue_frame(q, 0x1, (const uint8_t *)text, strlen(text), mask);
}

int rnet_ws_tx_queue_pong(RNetWsTxQueue *q, const uint8_t *payload, size_t len) {
  if (!q || (!payload && len) || len > 125) return -1;
  return queue_frame(q, 0xA, payload, len, 1);
}

long rnet_ws_tx_flush(RNetWsTxQueue *q, RNetTlsStream *stream) {
  if (!q) return -1;
  while (q->used > q->sent) {
    int would_block = 0;
    long n = rnet_tls_send(stream, q->buffer + q->sent, q->used - q->sent, &would_block);
    if (n <= 0) {
      if (!would_block) return -1;
      q->would_blocks++;
      if (q->sent != q->frame_mark) q->mid_frame_stalls++;
      return (long)(q->used - q->sent);
    }
    q->sent += (size_t)n;
    // Steps over each frame now fully sent. The header can be read even if only its first byte
    // went out, since whole frames are queued.
    while (q->frame_mark < q->sent) {
      size_t end = q->frame_mark + frame_size_at(q->buffer + q->frame_mark);
      if (end > q->sent) break;
      q->frame_mark = end;
    }
  }
  // Everything has gone out, so the next frame starts at the front of the same allocation.
  q->used = q->sent = q->frame_mark = 0;
  return 0;
}

size_t rnet_ws_tx_pending(const RNetWsTxQueue *q) { return q ? q->used - q->sent : 0; }

void rnet_ws_tx_free(RNetWsTxQueue *q) {
  if (!q) return;
  // The limit is a setting, not queue content; keeping it lets the emptied queue be used again.
  size_t limit = q->limit;
  free(q->buffer);
  memset(q, 0, sizeof(*q));
  q->limit = limit;
}
