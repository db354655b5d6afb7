// What the session's source files share among themselves.
#pragma once

#include "netplay/rnet_session.h"

// The session clock: the now_ms hook, else the platform clock.
uint64_t rnet_session_now(const RNetSession *s);
// Sends one datagram; the transport's result is ignored.
void rnet_session_send_raw(RNetSession *s, const uint8_t *bytes, int len);
// Tags a rollback-control message with the wire generation and sends it; -1
// when the encoding failed or is too long to tag.
int rnet_session_send_rb_control(RNetSession *s, uint8_t *buf, size_t cap, int len);
// A slot below 8 and below slots that takes part (the mask, or every seat).
int rnet_session_slot_active(const RNetSession *s, int slot);
// An active seat other than the local one.
int rnet_session_slot_active_remote(const RNetSession *s, int slot);
// Mask of the active seats.
uint32_t rnet_session_active_mask(const RNetSession *s);
// Whether this seat takes a received message (m, decoded from len bytes)
// from the sender it names: what the sender's role sends, and every seat
// its body names as the sender's its own (the role table of
// rnet_protocol.h); a refusal is counted and said.
bool rnet_session_role_allows(RNetSession *s, const RNetMsg &m, const uint8_t *bytes, size_t len);

// Input exchange (rnet_session_input.cpp).
void rnet_session_input_on_input(RNetSession *s, const RNetMsg *m);
void rnet_session_input_on_confirm(RNetSession *s, const RNetMsg *m);
void rnet_session_input_on_digest(RNetSession *s, const RNetMsg *m);
void rnet_session_input_send_bundle(RNetSession *s);
// Neutral local rows for ticks 0..delay-1 that the local ring lacks.
void rnet_session_input_seed_neutral(RNetSession *s);

// State transfers (rnet_session_state.cpp).
void rnet_session_state_on_message(RNetSession *s, const RNetMsg *m);
void rnet_session_state_drive(RNetSession *s);
// 1 while any transfer of this session is unfinished.
int rnet_session_state_transfer_active(const RNetSession *s);
void rnet_session_state_release_all(RNetSession *s);

// Queues and profile agreement (rnet_session_queues.cpp).
void rnet_session_queues_on_message(RNetSession *s, const RNetMsg *m);
void rnet_session_queues_clear(RNetSession *s);
void rnet_session_profiles_pump(RNetSession *s);
// 1 while an active agreement has failed or is incomplete.
int rnet_session_profiles_blocking(const RNetSession *s);

// ICE (rnet_session_ice.cpp).
void rnet_session_ice_upkeep(RNetSession *s);
void rnet_session_ice_release(RNetSession *s);
