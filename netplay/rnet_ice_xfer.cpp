/*
 * Moves whole blobs between two peers over ICE datagrams, some of which may get lost or arrive out
 * of order. The owner queues blobs and calls pump, which polls the agent, waits for the
 * connection, hands received frames to s_on_frame and then sends from the head of the queue. Data
 * frames fill one receive buffer in offset order, while acknowledgements advance the head until it
 * is popped. A finished blob waits in done until it is taken. The first failure sticks and stops
 * the pumping.
 */
#include "netplay/rnet_ice_xfer.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_platform.h"

namespace {

constexpr char kMagic[7] = {'R', 'N', 'E', 'T', 'X', 'F', '1'};
constexpr uint64_t kResendMs = 200;
constexpr uint64_t kConnectMs = 24999;
// Data frame layout: magic 0..6, kind 7, id 8..11, total 12..19, offset 20..27, chunk length
// 28..29, payload from 30. s_on_data and s_send_head must agree on it.
constexpr size_t kHeader = 30;

void s_put32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}
void s_put64(uint8_t *p, uint64_t v) {
  for (int i = 0; i < 8; i++) p[i] = (uint8_t)(v >> (8 * i));
}
uint32_t s_get32(const uint8_t *p) {
  uint32_t v = 0;
  for (int i = 3; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}
uint64_t s_get64(const uint8_t *p) {
  uint64_t v = 0;
  for (int i = 7; i >= 0; i--) v = (v << 8) | p[i];
  return v;
}

// Keeps the first reason; later ones are dropped.
void s_set_failed(RNetIceXfer *x, const char *reason) {
  if (x->failed) return;
  x->failed = 1;
  snprintf(x->fail_text, sizeof(x->fail_text), "%s", reason);
}

// got counts the bytes held from the start of the blob, so a later acknowledgement makes up for a
// lost earlier one.
void s_send_ack(RNetIceXfer *x, uint32_t id, uint64_t got) {
  uint8_t f[20];
  memcpy(f, kMagic, 7);
  f[7] = 2;
  s_put32(f + 8, id);
  s_put64(f + 12, got);
  rnet_ice_agent_send(x->agent, f, sizeof(f));
}

void s_clear_receive(RNetIceXfer *x) {
  free(x->recv_buf);
  x->recv_buf = nullptr;
  x->recv_total = x->recv_got = 0;
  x->recv_id = 0;
  x->receiving = 0;
}

void s_on_data(RNetIceXfer *x, const uint8_t *f, size_t len) {
  uint32_t id = s_get32(f + 8);
  uint64_t total = s_get64(f + 12);
  uint64_t offset = s_get64(f + 20);
  size_t chunk = (size_t)(f[28] | (f[29] << 8));
  // The declared chunk must fit both the limit and the bytes that really arrived, as the memcpy
  // below relies on it.
  if (chunk > RNET_XFER_CHUNK || len < kHeader + chunk) return;
  if (total >= (1ull << 63) || (x->max_blob && total > x->max_blob)) {
    s_clear_receive(x);
    s_set_failed(x, "package too large");
    return;
  }
  // A resend of the blob just completed means the final acknowledgement was
  // lost: acknowledge it whole again instead of receiving it afresh, or the
  // sender would go back to its acknowledged offset for ever.
  if ((!x->receiving || id != x->recv_id) && x->last_done_id != 0 && id == x->last_done_id) {
    s_send_ack(x, id, x->last_done_total);
    return;
  }
  // A new id drops whatever part of another blob was held and starts again at offset 0. A total of
  // 0 allocates nothing and completes on an empty frame at offset 0, with null data.
  if (!x->receiving || id != x->recv_id) {
    s_clear_receive(x);
    x->recv_id = id;
    x->recv_total = total;
    if (total > 0) {
      x->recv_buf = (uint8_t *)malloc((size_t)total);
      if (!x->recv_buf) {
        s_clear_receive(x);
        s_set_failed(x, "out of memory");
        return;
      }
    }
    x->receiving = 1;
  }
  // Only the next bytes in order are accepted. With 2,048 bytes held, a frame at offset 4,096 is
  // dropped and 2,048 is acknowledged again, which also replaces an acknowledgement that got lost.
  if (offset != x->recv_got) {
    s_send_ack(x, x->recv_id, x->recv_got);
    return;
  }
  if (chunk > 0 && chunk > x->recv_total - x->recv_got) {
    s_clear_receive(x);
    s_set_failed(x, "chunk overrun");
    return;
  }
  if (chunk) memcpy(x->recv_buf + x->recv_got, f + kHeader, chunk);
  x->recv_got += chunk;
  s_send_ack(x, x->recv_id, x->recv_got);
  if (x->recv_got == x->recv_total) {
    x->last_done_id = x->recv_id;
    x->last_done_total = x->recv_total;
    if (x->done_count < RNET_XFER_DONE_SLOTS) {
      x->done[x->done_count].data = x->recv_buf;
      x->done[x->done_count].size = x->recv_total;
      x->done_count++;
      // The done slot owns the buffer now; clearing the pointer keeps s_clear_receive from freeing
      // it.
      x->recv_buf = nullptr;
    }
    s_clear_receive(x);
  }
}

void s_pop_head(RNetIceXfer *x) {
  free(x->queue[0].data);
  memmove(&x->queue[0], &x->queue[1], sizeof(x->queue[0]) * (x->queue_count - 1));
  x->queue_count--;
  memset(&x->queue[x->queue_count], 0, sizeof(x->queue[0]));
}

void s_on_ack(RNetIceXfer *x, const uint8_t *f) {
  if (x->queue_count == 0) return;
  RNetXferSend *h = &x->queue[0];
  if (s_get32(f + 8) != h->id) return;
  uint64_t acked = s_get64(f + 12);
  // Ignores an acknowledgement that is older than the known one or claims more than the blob
  // holds.
  if (acked < h->acked || acked > h->size) return;
  h->acked = acked;
  // A go-back may have reset pos below what the peer turns out to hold; those bytes need no
  // resend.
  if (h->pos < acked) h->pos = acked;
  // An empty blob has acked equal to size from the start, so last_send_ms tells whether it was
  // ever sent.
  if (h->acked == h->size && (h->size > 0 || h->last_send_ms != 0)) s_pop_head(x);
}

void s_on_frame(RNetIceXfer *x, const uint8_t *f, size_t len) {
  if (len < 8 || memcmp(f, kMagic, 7) != 0) return;
  switch (f[7]) {
    case 3: {
      char reason[81] = {0};
      if (len >= 9) {
        size_t n = f[8];
        if (n <= 80 && len >= 9 + n) memcpy(reason, f + 9, n);
      }
      s_set_failed(x, reason[0] ? reason : "peer failed");
      break;
    }
    case 2:
      if (len >= 20) s_on_ack(x, f);
      break;
    case 1:
      if (len > kHeader - 1) s_on_data(x, f, len);
      break;
    default:
      break;
  }
}

void s_send_head(RNetIceXfer *x, uint64_t now) {
  RNetXferSend *h = &x->queue[0];
  // Goes back to the acknowledged offset once nothing was sent for 200 ms. With acked at 2,048 the
  // window ends at 18,432; if pos stands there and no acknowledgement comes, all 16 chunks go out
  // again.
  if (h->pos > h->acked + RNET_XFER_WINDOW || (h->pos > h->acked && now - h->last_send_ms >= kResendMs))
    h->pos = h->acked;
  uint8_t f[kHeader + RNET_XFER_CHUNK];
  memcpy(f, kMagic, 7);
  f[7] = 1;
  s_put32(f + 8, h->id);
  s_put64(f + 12, h->size);
  // An empty blob still goes out once, as one empty frame at offset 0,
  // and again after each silent resend period until it is acknowledged.
  if (h->size == 0) {
    if (h->last_send_ms != 0 && now - h->last_send_ms < kResendMs) return;
    s_put64(f + 20, 0);
    f[28] = f[29] = 0;
    rnet_ice_agent_send(x->agent, f, kHeader);
    // 0 means never sent, so a clock reading of 0 is stored as 1.
    h->last_send_ms = now ? now : 1;
    return;
  }
  while (h->pos < h->size && h->pos < h->acked + RNET_XFER_WINDOW) {
    uint64_t left = h->size - h->pos;
    size_t chunk = left < RNET_XFER_CHUNK ? (size_t)left : (size_t)RNET_XFER_CHUNK;
    s_put64(f + 20, h->pos);
    f[28] = (uint8_t)chunk;
    f[29] = (uint8_t)(chunk >> 8);
    memcpy(f + kHeader, h->data + h->pos, chunk);
    // pos stays put when the agent refuses the datagram, so a later pump sends this chunk again.
    if (rnet_ice_agent_send(x->agent, f, kHeader + chunk) < 0) break;
    h->pos += chunk;
    h->last_send_ms = now;
  }
}

}  // namespace

int rnet_ice_xfer_open(RNetIceXfer **out, const RNetIceConfig *config, RNetIceEmitFn emit, void *user,
                       uint64_t max_blob) {
  if (!out) return -1;
  *out = nullptr;
  RNetIceXfer *x = (RNetIceXfer *)calloc(1, sizeof(RNetIceXfer));
  if (!x) return -1;
  x->emit = emit;
  x->user = user;
  x->max_blob = max_blob;
  x->agent = rnet_ice_agent_create(config, emit, user);
  if (!x->agent || rnet_ice_agent_start_gathering(x->agent) != 0) {
    rnet_ice_agent_destroy(x->agent);
    free(x);
    return -1;
  }
  x->opened_ms = rnet_os_monotonic_ms();
  *out = x;
  return 0;
}

void rnet_ice_xfer_close(RNetIceXfer **xfer) {
  if (!xfer || !*xfer) return;
  RNetIceXfer *x = *xfer;
  rnet_ice_agent_destroy(x->agent);
  for (uint32_t i = 0; i < x->queue_count; i++) free(x->queue[i].data);
  for (uint32_t i = 0; i < x->done_count; i++) free(x->done[i].data);
  free(x->recv_buf);
  free(x);
  *xfer = nullptr;
}

void rnet_ice_xfer_push_signal(RNetIceXfer *xfer, const RNetIceSignal *signal) {
  if (xfer && xfer->agent) rnet_ice_agent_push_signal(xfer->agent, signal);
}

void rnet_ice_xfer_pump(RNetIceXfer *x) {
  if (!x || !x->agent || x->failed) return;
  rnet_ice_agent_poll(x->agent);
  int state = rnet_ice_agent_state(x->agent);
  uint64_t now = rnet_os_monotonic_ms();
  if (state == RNET_ICE_FAILED) {
    s_set_failed(x, "ICE failed");
    return;
  }
  // No blob data moves before the connection; the wait ends in failure once more than 24,999 ms
  // have passed since open.
  if (state < RNET_ICE_CONNECTED) {
    if (now - x->opened_ms > kConnectMs) s_set_failed(x, "ICE connect timed out");
    return;
  }
  uint8_t buf[RNET_ICE_DATAGRAM_MAX];
  size_t len = 0;
  while (!x->failed && rnet_ice_agent_recv(x->agent, buf, sizeof(buf), &len) == 0) s_on_frame(x, buf, len);
  // Receiving comes first, so fresh acknowledgements open the window before sending.
  if (!x->failed && x->queue_count > 0) s_send_head(x, now);
}

int rnet_ice_xfer_queue_blob(RNetIceXfer *x, uint8_t *data, uint64_t size) {
  if (!x || x->failed || x->queue_count >= RNET_XFER_QUEUE || (!data && size > 0)) {
    free(data);
    return -1;
  }
  RNetXferSend *e = &x->queue[x->queue_count++];
  memset(e, 0, sizeof(*e));
  e->data = data;
  e->size = size;
  // Ids start at 1, as 0 stands for no completed blob in last_done_id.
  e->id = ++x->last_id;
  return 0;
}

int rnet_ice_xfer_send_idle(const RNetIceXfer *x) { return (!x || x->queue_count == 0) ? 1 : 0; }

int rnet_ice_xfer_take_blob(RNetIceXfer *x, uint8_t **data, uint64_t *size) {
  if (!x || !data || !size || x->done_count == 0) return 0;
  *data = x->done[0].data;
  *size = x->done[0].size;
  memmove(&x->done[0], &x->done[1], sizeof(x->done[0]) * (x->done_count - 1));
  x->done_count--;
  memset(&x->done[x->done_count], 0, sizeof(x->done[0]));
  return 1;
}

int rnet_ice_xfer_progress(const RNetIceXfer *x) {
  if (!x) return -1;
  if (x->failed) return -2;
  // Receiving takes precedence over the send queue: 1,024 of 4,096 bytes gives 25.
  if (x->receiving && x->recv_total > 0) return (int)(x->recv_got * 100 / x->recv_total);
  if (x->queue_count == 0) return x->done_count ? 0 : -1;
  const RNetXferSend *h = &x->queue[0];
  if (h->size == 0) return 0;
  return (int)(h->acked * 100 / h->size);
}

int rnet_ice_xfer_failed(const RNetIceXfer *x, char *text, size_t cap) {
  if (!x || !x->failed) return 0;
  if (text && cap) snprintf(text, cap, "%s", x->fail_text);
  return 1;
}

void rnet_ice_xfer_fail(RNetIceXfer *x, const char *reason) {
  if (!x) return;
  // A channel that had already failed keeps its earlier text, and that text is what the peer gets.
  s_set_failed(x, reason && reason[0] ? reason : "transfer failed");
  if (!x->agent) return;
  uint8_t f[9 + 80];
  size_t n = strlen(x->fail_text);
  // s_on_frame ignores a reason longer than 80 bytes, so the text is cut to that.
  if (n > 80) n = 80;
  memcpy(f, kMagic, 7);
  f[7] = 3;
  f[8] = (uint8_t)n;
  memcpy(f + 9, x->fail_text, n);
  rnet_ice_agent_send(x->agent, f, 9 + n);
}

void rnet_ice_xfer_path(RNetIceXfer *x, char *text, size_t cap) {
  if (!text || cap == 0) return;
  char kind[16] = {0};
  if (x && x->agent) rnet_ice_agent_selected_info(x->agent, kind, sizeof(kind), nullptr, 0, nullptr, 0);
  snprintf(text, cap, "%s", kind[0] ? kind : "unknown");
}

int rnet_ice_xfer_state(const RNetIceXfer *x) { return x && x->agent ? rnet_ice_agent_state(x->agent) : 0; }
