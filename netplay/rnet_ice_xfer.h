// Blob channel over a fresh ICE agent: numbered blobs sent as "RNETXF1"
// frames of 1,024-byte chunks with a 16 KiB window, cumulative
// acknowledgements and a go-back resend after 200 ms of silence. Both
// directions work at once. Runs on its owner's thread; nothing printed.
#pragma once

#include <cstddef>
#include <cstdint>

#include "netplay/rnet_ice_agent.h"

enum {
  RNET_XFER_QUEUE = 16,
  RNET_XFER_DONE_SLOTS = 4,
  RNET_XFER_CHUNK = 1024,
  RNET_XFER_WINDOW = 16384,
  RNET_XFER_FAIL_TEXT = 96,
};

struct RNetXferSend {
  uint8_t *data;
  uint64_t size;
  uint32_t id;
  uint64_t acked;
  uint64_t pos;
  uint64_t last_send_ms;
};

struct RNetXferDone {
  uint8_t *data;
  uint64_t size;
};

struct RNetIceXfer {
  RNetIceAgent *agent;
  RNetIceEmitFn emit;
  void *user;
  uint64_t opened_ms;
  int32_t failed;
  char fail_text[RNET_XFER_FAIL_TEXT];
  RNetXferSend queue[RNET_XFER_QUEUE];
  uint32_t queue_count;
  uint32_t last_id;
  uint8_t *recv_buf;
  uint64_t recv_total;
  uint64_t recv_got;
  uint32_t recv_id;
  int32_t receiving;
  uint32_t last_done_id;  // last blob completed here (0: none) and its size
  uint64_t last_done_total;
  RNetXferDone done[RNET_XFER_DONE_SLOTS];
  uint32_t done_count;
  uint64_t max_blob;  // largest total a peer may declare
};

// 0 with a new channel whose agent gathers; -1 when the agent cannot be
// made or cannot start. max_blob bounds what the peer may send (0: no
// bound but the format's).
int rnet_ice_xfer_open(RNetIceXfer **out, const RNetIceConfig *config, RNetIceEmitFn emit, void *user,
                       uint64_t max_blob);
// Destroys the agent and every blob; clears the pointer.
void rnet_ice_xfer_close(RNetIceXfer **xfer);
void rnet_ice_xfer_push_signal(RNetIceXfer *xfer, const RNetIceSignal *signal);
// Polls the agent, receives, acknowledges and sends.
void rnet_ice_xfer_pump(RNetIceXfer *xfer);
// Takes ownership of data (malloc'd) and queues it: 0, or -1 (the data is
// freed) for a missing or failed channel, a full queue or null data with a
// size above 0.
int rnet_ice_xfer_queue_blob(RNetIceXfer *xfer, uint8_t *data, uint64_t size);
// 1 when nothing is queued (also for a missing channel).
int rnet_ice_xfer_send_idle(const RNetIceXfer *xfer);
// 1 and the oldest completed blob (the caller frees it), 0 when none.
int rnet_ice_xfer_take_blob(RNetIceXfer *xfer, uint8_t **data, uint64_t *size);
// Percent of the blob in progress; -2 when failed, -1 for a missing channel
// or when nothing is queued and nothing waits.
int rnet_ice_xfer_progress(const RNetIceXfer *xfer);
// 1 and the failure text when the channel failed.
int rnet_ice_xfer_failed(const RNetIceXfer *xfer, char *text, size_t cap);
// Fails the channel ("transfer failed" without a reason) and tells the peer.
void rnet_ice_xfer_fail(RNetIceXfer *xfer, const char *reason);
// The agent's selected path kind, or "unknown".
void rnet_ice_xfer_path(RNetIceXfer *xfer, char *text, size_t cap);
int rnet_ice_xfer_state(const RNetIceXfer *xfer);
