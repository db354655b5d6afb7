/*
 * Translates match settings between the game's layout and the rnet_lobby_ client's, and forwards
 * the game's lobby calls. The three display switches and ws_extra have no fields of their own in
 * RNetMatchCaps, so the codec and the converters both keep them as words in its engine block and
 * must agree on their order. Outgoing caps go through snes_lobby_caps_to_rnet into storage on the
 * caller's stack; incoming ones come back through snes_lobby_caps_from_rnet. The forwarding calls
 * run snes_lobby_configure first, so the client knows the game and its codec before it does
 * anything.
 */
#include "netplay/snes_lobby_client.h"

#include <cstdio>
#include <cstring>

namespace {

// Also stands in for a null or empty version in snes_lobby_set_game_identity.
const char kGameVersion[] = "3.2.2";

// The game's four words at the head of the lobby caps' engine block.
enum { kWordWidescreen, kWordWidescreenHud, kWordIgnoreAspect, kWordWsExtra };

// The index counts 32-bit words, so 3 (kWordWsExtra) gives offset 12. Copying with memcpy asks no
// alignment of the engine block.
uint32_t engine_word(const RNetMatchCaps *caps, int index) {
  uint32_t v;
  memcpy(&v, caps->engine + index * sizeof(v), sizeof(v));
  return v;
}

void set_engine_word(RNetMatchCaps *caps, int index, uint32_t v) {
  memcpy(caps->engine + index * sizeof(v), &v, sizeof(v));
}

// Writes a fragment, not a whole object: it starts with a comma because it continues members
// already written. Returns the length without the terminator, or -1.
int snes_caps_write(const RNetMatchCaps *caps, char *out, size_t capacity, void *) {
  if (!caps || !out) return -1;
  int n = snprintf(out, capacity, ",\"widescreen\":%s,\"widescreen_hud\":%s,\"ignore_aspect\":%s,\"ws_extra\":%d",
                   engine_word(caps, kWordWidescreen) ? "true" : "false",
                   engine_word(caps, kWordWidescreenHud) ? "true" : "false",
                   engine_word(caps, kWordIgnoreAspect) ? "true" : "false", (int32_t)engine_word(caps, kWordWsExtra));
  // snprintf returns the length it needed, so n equal to capacity already means that the last
  // character was cut off. Half a fragment would break the JSON around it.
  if (n < 0 || (size_t)n >= capacity) return -1;
  return n;
}

// The key names must match those snes_caps_write uses. Null arguments leave the caps as they were.
void snes_caps_parse(const char *json, RNetMatchCaps *caps, void *, int) {
  if (!json || !caps) return;
  set_engine_word(caps, kWordWidescreen, rnet_lobby_json_get_bool(json, "widescreen", 0) == 1);
  // Unlike the other two switches, a missing widescreen_hud counts as on.
  set_engine_word(caps, kWordWidescreenHud, rnet_lobby_json_get_bool(json, "widescreen_hud", 1) == 1);
  set_engine_word(caps, kWordIgnoreAspect, rnet_lobby_json_get_bool(json, "ignore_aspect", 0) == 1);
  int extra = rnet_lobby_json_get_int(json, "ws_extra", 0);
  // Negative widths become 0: -8 is stored as 0, while 16 stays 16.
  set_engine_word(caps, kWordWsExtra, (uint32_t)(extra > 0 ? extra : 0));
}

const RNetLobbyCapsCodec g_snes_codec = {snes_caps_write, snes_caps_parse, nullptr};

}  // namespace

const RNetLobbyCapsCodec *snes_lobby_caps_codec(void) { return &g_snes_codec; }

// The flag is set before the work, so later calls return at once and the configuration is handed
// over a single time.
void snes_lobby_configure(void) {
  static bool s_done = false;
  if (s_done) return;
  s_done = true;
  const RNetLobbyConfig config = {nullptr, kGameVersion, "snes", 8, 0, "SNES_NET_"};
  rnet_lobby_configure(&config);
  rnet_lobby_set_caps_codec(&g_snes_codec);
}

const char *snes_lobby_default_url(void) {
  snes_lobby_configure();
  return rnet_lobby_default_url();
}

int snes_lobby_connect(const char *url) {
  snes_lobby_configure();
  return rnet_lobby_connect(url);
}

const char *snes_lobby_game_version(void) {
  snes_lobby_configure();
  return rnet_lobby_game_version();
}

int snes_lobby_version_filter_strict(void) {
  snes_lobby_configure();
  return rnet_lobby_version_filter_strict();
}

void snes_lobby_set_game_identity(const char *game_id, const char *version) {
  snes_lobby_configure();
  rnet_lobby_set_game_identity(game_id, version && version[0] ? version : kGameVersion);
}

// Only the fields named here are carried over; what else the lobby's caps hold stays zero from the
// memset.
void snes_lobby_caps_to_rnet(const SnesMatchCaps *game, RNetMatchCaps *lobby) {
  if (!lobby) return;
  memset(lobby, 0, sizeof(*lobby));
  if (!game) return;
  lobby->enabled = (int32_t)game->valid;
  set_engine_word(lobby, kWordWidescreen, game->widescreen);
  set_engine_word(lobby, kWordWidescreenHud, game->widescreen_hud);
  set_engine_word(lobby, kWordIgnoreAspect, game->ignore_aspect);
  lobby->input_delay = game->input_delay;
  set_engine_word(lobby, kWordWsExtra, (uint32_t)game->ws_extra);
  lobby->force_turn = (int32_t)game->force_turn;
  lobby->force_input_relay = (int32_t)game->force_input_relay;
  lobby->rollback = (int32_t)game->rollback;
  lobby->input_prediction = game->input_prediction;
  lobby->mod_plan_count = game->mod_count;
  // The copies below take their length from the game's side, so these checks stop the build if
  // either layout changes size alone.
  static_assert(sizeof(lobby->mod_plan) == sizeof(game->mods), "mod rows differ");
  static_assert(sizeof(lobby->mod_set) == sizeof(game->mod_set), "mod set differs");
  static_assert(sizeof(lobby->mod_cosmetic_allow) == sizeof(game->cosmetic_allow), "cosmetic list differs");
  memcpy(lobby->mod_plan, game->mods, sizeof(game->mods));
  memcpy(lobby->mod_set, game->mod_set, sizeof(game->mod_set));
  memcpy(lobby->mod_cosmetic_allow, game->cosmetic_allow, sizeof(game->cosmetic_allow));
  static_assert(sizeof(lobby->disc_fp) == sizeof(game->disc_fp), "ROM fingerprint differs");
  memcpy(lobby->disc_fp, game->disc_fp, sizeof(game->disc_fp));
}

// The mirror of snes_lobby_caps_to_rnet: a field added to one must be added to the other, or it is
// lost on the way through the lobby.
void snes_lobby_caps_from_rnet(const RNetMatchCaps *lobby, SnesMatchCaps *game) {
  if (!game) return;
  memset(game, 0, sizeof(*game));
  if (!lobby) return;
  game->valid = (uint32_t)lobby->enabled;
  game->widescreen = engine_word(lobby, kWordWidescreen);
  game->widescreen_hud = engine_word(lobby, kWordWidescreenHud);
  game->ignore_aspect = engine_word(lobby, kWordIgnoreAspect);
  game->input_delay = lobby->input_delay;
  game->ws_extra = (int32_t)engine_word(lobby, kWordWsExtra);
  game->force_turn = (uint32_t)lobby->force_turn;
  game->force_input_relay = (uint32_t)lobby->force_input_relay;
  game->rollback = (uint32_t)lobby->rollback;
  game->input_prediction = lobby->input_prediction;
  game->mod_count = lobby->mod_plan_count;
  memcpy(game->mods, lobby->mod_plan, sizeof(game->mods));
  memcpy(game->mod_set, lobby->mod_set, sizeof(game->mod_set));
  memcpy(game->cosmetic_allow, lobby->mod_cosmetic_allow, sizeof(game->cosmetic_allow));
  memcpy(game->disc_fp, lobby->disc_fp, sizeof(game->disc_fp));
}

// Converts game caps into storage, or gives null for null.
static const RNetMatchCaps *to_rnet_or_null(const SnesMatchCaps *caps, RNetMatchCaps *storage) {
  // The result points into the caller's storage, which must therefore live until the lobby call
  // returns. Null is passed on, so that "no caps" stays distinct from caps that are all zero.
  if (!caps) return nullptr;
  snes_lobby_caps_to_rnet(caps, storage);
  return storage;
}

int snes_lobby_create(const char *name, const char *game_name, const char *game_version, const char *password,
                      const char *host_bind, const SnesMatchCaps *caps, int max_slots) {
  snes_lobby_configure();
  RNetMatchCaps storage;
  return rnet_lobby_create(name, game_name, game_version, password, host_bind, to_rnet_or_null(caps, &storage),
                           max_slots);
}

int snes_lobby_set_match_caps(const SnesMatchCaps *caps) {
  snes_lobby_configure();
  RNetMatchCaps storage;
  return rnet_lobby_set_match_caps(to_rnet_or_null(caps, &storage));
}

int snes_lobby_request_start(const SnesMatchCaps *caps) {
  snes_lobby_configure();
  RNetMatchCaps storage;
  return rnet_lobby_request_start(to_rnet_or_null(caps, &storage));
}

const SnesMatchCaps *snes_lobby_match_caps(void) {
  snes_lobby_configure();
  static SnesMatchCaps s_caps;
  const RNetMatchCaps *caps = rnet_lobby_match_caps();
  // Caps that are not enabled are treated like none, so the reader gets an all-zero struct and not
  // leftover settings with valid 0.
  snes_lobby_caps_from_rnet(caps && caps->enabled ? caps : nullptr, &s_caps);
  return &s_caps;
}

int snes_lobby_automatch_ruleset_get(int index, SnesAutomatchRuleset *out) {
  snes_lobby_configure();
  RNetAutomatchRuleset rs;
  // On failure out is not touched, so callers must look at the result before reading it.
  if (!out || !rnet_lobby_automatch_ruleset_get(index, &rs)) return 0;
  static_assert(sizeof(out->id) == sizeof(rs.id) && sizeof(out->label) == sizeof(rs.label) &&
                    sizeof(out->caps_summary) == sizeof(rs.caps_summary) &&
                    sizeof(out->game_version) == sizeof(rs.game_version),
                "ruleset texts differ");
  memcpy(out->id, rs.id, sizeof(rs.id));
  memcpy(out->label, rs.label, sizeof(rs.label));
  memcpy(out->caps_summary, rs.caps_summary, sizeof(rs.caps_summary));
  // The caps need the converter because the two layouts differ; the texts around them have equal
  // sizes and are copied whole.
  snes_lobby_caps_from_rnet(&rs.caps, &out->caps);
  memcpy(out->game_version, rs.game_version, sizeof(rs.game_version));
  return 1;
}
