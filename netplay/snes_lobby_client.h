// The game's binding of the lobby client: its match caps in the game's own
// layout, and the lobby calls the netplay glue makes through it.
#pragma once

#include <cstdint>

#include "netplay/rnet_lobby.h"

enum { SNES_MATCH_CAPS_MODS = 16 };

// The room's match settings as the game reads them.
struct SnesMatchCaps {
  uint32_t valid;
  uint32_t widescreen;
  uint32_t widescreen_hud;
  uint32_t ignore_aspect;
  int32_t input_delay;
  int32_t ws_extra;
  uint32_t force_turn;
  uint32_t force_input_relay;
  uint32_t rollback;
  int32_t input_prediction;
  int32_t mod_count;
  RNetModPkg mods[SNES_MATCH_CAPS_MODS];
  char mod_set[512];
  char cosmetic_allow[512];
};

// The room's match caps (valid 0 when the room has none); never null, and
// overwritten by the next call.
const SnesMatchCaps *snes_lobby_match_caps(void);
// The lobby server's URL the game uses unless told otherwise.
const char *snes_lobby_default_url(void);
