// WebSocket (RFC 6455) client framing for the lobby: the accept key of the
// Upgrade handshake, text frames, and the transmit queue that holds whole
// frames while the stream would block. Only client-to-server text frames are
// built here; the lobby pump reads the server's frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netplay/rnet_tls.h"

enum {
  kRNetWsTextMax = 65535,          // longest payload framed (no 64-bit length form)
  kRNetWsTxLimitDefault = 262144,  // cap on unsent bytes when limit is 0
};

struct RNetWsTxQueue {
  uint8_t *buffer;    // whole frames back to back
  size_t used;        // bytes of frames in buffer
  size_t sent;        // bytes already handed to the stream
  size_t frame_mark;  // end of the last completely sent frame (<= sent)
  size_t capacity;
  size_t limit;       // cap on unsent bytes; 0 means kRNetWsTxLimitDefault
  uint64_t frames_queued;
  uint64_t would_blocks;      // flushes stopped by a stream that would block
  uint64_t mid_frame_stalls;  // those that stopped inside a frame
  uint64_t peak_pending;
};

// The Sec-WebSocket-Accept value for a Sec-WebSocket-Key: Base64 of the SHA-1
// of key + the protocol GUID; 28 characters and a NUL. 0, or -1 for a null
// pointer or a key of 92 characters or more.
int rnet_ws_accept_key(const char *key, char out[29]);
// Base64 (RFC 4648, padded) of len bytes; out holds 4 * ceil(len / 3) + 1.
void rnet_ws_base64(const uint8_t *bytes, size_t len, char *out);
// One text frame of text into out, masked with a fresh random key when mask
// is non-zero. The frame length, or -1 for a null pointer, a text over
// kRNetWsTextMax bytes or a frame that does not fit capacity.
int rnet_ws_frame_text(const char *text, int mask, uint8_t *out, size_t capacity);

// Frames text and sends the whole frame on a socket at once. 0 when every
// byte went out; -1 for a null text, a text over kRNetWsTextMax bytes, a
// failed allocation, or a send that fails, would block or sends nothing.
int rnet_ws_write_text(int socket, const char *text, int mask);

// Appends one frame. 0; -1 for a null pointer or a text over kRNetWsTextMax;
// -2 when the unsent bytes would pass the limit; -3 when the buffer cannot
// grow.
int rnet_ws_tx_queue_text(RNetWsTxQueue *q, const char *text, int mask);
// Appends a masked pong frame carrying a ping's payload (at most 125
// bytes): 0, -1 for bad arguments, -2 and -3 as for a text.
int rnet_ws_tx_queue_pong(RNetWsTxQueue *q, const uint8_t *payload, size_t len);
// Sends what the stream takes: 0 when the queue is empty afterwards, the
// bytes still unsent when the stream would block, -1 on a stream error.
long rnet_ws_tx_flush(RNetWsTxQueue *q, RNetTlsStream *stream);
size_t rnet_ws_tx_pending(const RNetWsTxQueue *q);
// Frees the buffer and zeroes every field but limit.
void rnet_ws_tx_free(RNetWsTxQueue *q);
