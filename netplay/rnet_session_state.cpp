// State transfers and state probes.
// FIXME: not built yet: no transfer or probe starts, incoming STATE_* and
// probe messages are ignored, and no block is ever ready.
#include <cstdlib>
#include <cstring>

#include "netplay/rnet_session.h"
#include "netplay/rnet_session_internal.h"

void rnet_session_state_on_message(RNetSession *, const RNetMsg *) {}

void rnet_session_state_drive(RNetSession *) {}

int rnet_session_state_transfer_active(const RNetSession *) { return 0; }

void rnet_session_state_release_all(RNetSession *s) {
  free(s->state.out.data);
  s->state.out.data = nullptr;
  for (RNetStateIncoming &in : s->state.in) {
    free(in.data);
    in.data = nullptr;
  }
}

int rnet_session_state_begin(RNetSession *, uint8_t, uint8_t, const uint8_t *, uint32_t) { return -1; }

int rnet_session_state_busy(const RNetSession *) { return 0; }

int rnet_session_state_take_ready(RNetSession *, uint8_t *, uint8_t *, const uint8_t **, uint32_t *) { return 0; }

int rnet_session_state_take_ready_from(RNetSession *, int *, uint8_t *, uint8_t *, const uint8_t **, uint32_t *) {
  return 0;
}

void rnet_session_state_finish(RNetSession *s, int resync) {
  if (!s) return;
  s->state.reader = -1;
  if (resync) rnet_session_hard_resync(s);
}

void rnet_session_state_finish_from(RNetSession *s, int, int resync) { rnet_session_state_finish(s, resync); }

int rnet_session_state_progress(const RNetSession *, int, uint32_t *, uint32_t *) { return 0; }

uint32_t rnet_session_state_pending_receivers(const RNetSession *) { return 0; }

uint32_t rnet_session_state_inbound_mask(const RNetSession *) { return 0; }

int rnet_session_state_drop_peer(RNetSession *, int) { return 0; }

int rnet_session_state_probe(RNetSession *, uint8_t, uint8_t, uint32_t, uint32_t) { return -1; }

int rnet_session_state_probe_take_reply(RNetSession *, int *) { return 0; }

int rnet_session_state_probe_take_reply_from(RNetSession *, int, int *) { return 0; }

void rnet_session_state_probe_replies(const RNetSession *, uint32_t *targets, uint32_t *replied, uint32_t *matched) {
  if (targets) *targets = 0;
  if (replied) *replied = 0;
  if (matched) *matched = 0;
}

int rnet_session_state_probe_pending(const RNetSession *, uint8_t *, uint8_t *, uint32_t *, uint32_t *) { return 0; }

void rnet_session_state_probe_reply(RNetSession *, int) {}

void rnet_session_state_probe_finish(RNetSession *) {}
