// The game's binding of the lobby client: which game it serves, the game's
// keys in the match caps JSON, its match caps in the game's own layout, and
// the lobby calls the netplay glue makes through it.
#pragma once

#include <cstddef>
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
  char disc_fp[65];  // the host's ROM fingerprint (64 hex digits), empty when not given
};

// The game's match caps codec; never null.
const RNetLobbyCapsCodec *snes_lobby_caps_codec(void);
// Configures the lobby client for this game and installs the codec, once
// per process. Every call below does it first.
void snes_lobby_configure(void);

// The lobby server's URL the game uses unless told otherwise.
const char *snes_lobby_default_url(void);
int snes_lobby_connect(const char *url);
const char *snes_lobby_game_version(void);
int snes_lobby_version_filter_strict(void);
// A null or empty version presents the game's own.
void snes_lobby_set_game_identity(const char *game_id, const char *version);

// Lobby calls that take match caps (null caps stay null).
int snes_lobby_create(const char *name, const char *game_name, const char *game_version, const char *password,
                      const char *host_bind, const SnesMatchCaps *caps, int max_slots);
int snes_lobby_set_match_caps(const SnesMatchCaps *caps);
int snes_lobby_request_start(const SnesMatchCaps *caps);
// The room's match caps (valid 0 when the room has none); never null, and
// overwritten by the next call.
const SnesMatchCaps *snes_lobby_match_caps(void);

// An automatch ruleset with its match caps in the game's layout.
struct SnesAutomatchRuleset {
  char id[48];
  char label[64];
  char caps_summary[96];
  SnesMatchCaps caps;
  char game_version[32];
};

// 1 with the lobby client's ruleset at index, 0 for none or a null out.
int snes_lobby_automatch_ruleset_get(int index, SnesAutomatchRuleset *out);

// Converters; each zeroes the destination first (a null destination does
// nothing, a null source leaves it zeroed).
void snes_lobby_caps_to_rnet(const SnesMatchCaps *game, RNetMatchCaps *lobby);
void snes_lobby_caps_from_rnet(const RNetMatchCaps *lobby, SnesMatchCaps *game);
