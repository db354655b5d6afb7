// The desktop host's side of a match: the launch record's settings and the
// admission policies around each netplay frame (declared for the host in
// host/host_hooks.h) and the soft return record. Main thread only.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_hooks.h"

// What a rematch relaunch would carry: the resume flag and the host layer's
// resume endpoint.
struct SnesHostSoftReturn {
  uint32_t resume;
  char endpoint[128];
};

// Prepares a rematch through the host layer and clears the return request;
// with a record and on, marks it to resume at the host layer's endpoint.
void snes_host_app_begin_soft_return(SnesHostSoftReturn *relaunch, int on);
// "connect_timeout_ice" / "connect_timeout_lan" and the player-facing text.
const char *snes_host_connect_timeout_error_code(int ice);
const char *snes_host_connect_timeout_message(int ice);
// Why a match ended, in the player's words: reason is the code the match
// ended with ("peer_disconnect", "escape", a refusal's code, ...), peer_left
// whether a peer said it was leaving, desync_seat the seat a desync's end
// names (-1: none).
void snes_host_app_end_words(const char *reason, int peer_left, int desync_seat, char *out, size_t size);
