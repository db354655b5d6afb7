/*
 * Creates a session that a target can feed directly, with hooks that sample empty rows and drop
 * what is published.
 */
#include "fuzz/fuzz_netplay.h"

#include "netplay/rnet_session.h"

namespace fuzz {
namespace {

void SampleNothing(uint32_t, RNetWireRow *out, void *) { out->len = 0; }
void PublishNothing(uint32_t, const RNetWireRow *, int, void *) {}

}  // namespace

RNetSession *RunningSession(int slots, int local_slot) {
  RNetSessionConfig c = {};
  c.slots = (uint8_t)slots;
  c.local_slot = (uint8_t)local_slot;
  c.input_delay = 2;
  c.admission_margin = 3;
  c.session_id = 1;
  c.protocol_tag = kNetplayTag;
  RNetSessionHooks h = {};
  h.sample_local = &SampleNothing;
  h.publish = &PublishNothing;
  RNetSession *s = rnet_session_create(&c, &h);
  // No handshake runs here, so the state is set by hand; a failed create returns null.
  if (s) s->link_state = RNET_LINK_RUNNING;
  return s;
}

}  // namespace fuzz
