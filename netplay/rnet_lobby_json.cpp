// The lobby's JSON. A server message is parsed as one JSON object; every key
// is read at its own level of its own object, and the types of the keys the
// client reads are checked against one table before a message is applied.
// One escaper serves every text value written.
#include <cstdio>
#include <cstring>
#include <string>

#include "host/util.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_lobby_internal.h"

namespace {

// No lobby message nests deeper than a mod row inside a member's offer
// inside a "slots" array (4) or a ruleset's caps rows (5); far deeper input
// is refused before anything walks it.
constexpr int kDepthMax = 16;

enum Kind { kStr, kInt, kFlag, kObj, kArr };

// Where an object sits in a message.
enum Ctx { kMsg, kMember, kOffer, kPkg, kCaps, kRoom, kPlayer, kRuleset, kProbe, kTitle, kNone };

struct Field {
  Ctx ctx;
  const char *key;
  Kind kind;
  Ctx child;  // objects of an object or array value (kNone: not looked into)
};

// Every key the client reads, with the type it reads it as and the level it
// lives at. A key of another type refuses the whole message, except inside a
// member row: such a row is dropped on its own when the members are read
// (rnet_lobby_member_row_check). Keys not listed are ignored.
constexpr Field kFields[] = {
    // Message level.
    {kMsg, "op", kStr, kNone},
    {kMsg, "player_id", kStr, kNone},
    {kMsg, "code", kStr, kNone},
    {kMsg, "detail", kStr, kNone},
    {kMsg, "lobby_id", kStr, kNone},
    {kMsg, "session_id", kInt, kNone},
    {kMsg, "local_slot", kInt, kNone},
    {kMsg, "host_endpoint", kStr, kNone},
    {kMsg, "guest_endpoint", kStr, kNone},
    {kMsg, "host_player_id", kStr, kNone},
    {kMsg, "player_count", kInt, kNone},
    {kMsg, "max_slots", kInt, kNone},
    {kMsg, "all_ready", kFlag, kNone},
    {kMsg, "host_spectates", kFlag, kNone},
    {kMsg, "relay_endpoint", kStr, kNone},
    {kMsg, "transport", kStr, kNone},
    {kMsg, "relay_via", kStr, kNone},
    {kMsg, "match_caps", kObj, kCaps},
    {kMsg, "slots", kArr, kMember},
    {kMsg, "spectators", kArr, kMember},
    {kMsg, "allow_spectators", kFlag, kNone},
    {kMsg, "max_spectators", kInt, kNone},
    {kMsg, "spectator_count", kInt, kNone},
    {kMsg, "spectator_relay_base", kInt, kNone},
    {kMsg, "spectator_slot_base", kInt, kNone},
    {kMsg, "asker_player_id", kStr, kNone},
    {kMsg, "asker_name", kStr, kNone},
    {kMsg, "from_slot", kInt, kNone},
    {kMsg, "accept", kFlag, kNone},
    {kMsg, "ok", kFlag, kNone},
    {kMsg, "error", kStr, kNone},
    {kMsg, "stun_host", kStr, kNone},
    {kMsg, "turn_host", kStr, kNone},
    {kMsg, "username", kStr, kNone},
    {kMsg, "password", kStr, kNone},
    {kMsg, "stun_port", kInt, kNone},
    {kMsg, "turn_port", kInt, kNone},
    {kMsg, "ttl_secs", kInt, kNone},
    {kMsg, "type", kInt, kNone},
    {kMsg, "flag", kInt, kNone},
    {kMsg, "text", kStr, kNone},
    {kMsg, "from_player_id", kStr, kNone},
    {kMsg, "from_account", kStr, kNone},
    {kMsg, "from", kStr, kNone},
    {kMsg, "system", kFlag, kNone},
    {kMsg, "mid", kStr, kNone},
    {kMsg, "players", kArr, kPlayer},
    {kMsg, "lobbies", kArr, kRoom},
    {kMsg, "mods", kArr, kPkg},
    {kMsg, "can_transfer", kFlag, kNone},
    {kMsg, "probe", kObj, kProbe},
    {kMsg, "titles", kArr, kTitle},
    {kMsg, "rulesets", kArr, kRuleset},
    {kMsg, "ticket_id", kStr, kNone},
    {kMsg, "queued_secs", kInt, kNone},
    {kMsg, "opponent", kStr, kNone},
    {kMsg, "opponent_country", kStr, kNone},
    {kMsg, "ruleset_id", kStr, kNone},
    {kMsg, "label", kStr, kNone},
    {kMsg, "est_rtt_ms", kInt, kNone},
    {kMsg, "accept_secs", kInt, kNone},
    {kMsg, "retry_secs", kInt, kNone},
    // A member row of "slots" or "spectators".
    {kMember, "slot", kInt, kNone},
    {kMember, "player_id", kStr, kNone},
    {kMember, "display_name", kStr, kNone},
    {kMember, "ready", kFlag, kNone},
    {kMember, "country", kStr, kNone},
    {kMember, "path", kStr, kNone},
    {kMember, "path_fresh", kFlag, kNone},
    {kMember, "mod_offer", kObj, kOffer},
    {kOffer, "pkgs", kArr, kPkg},
    // A mod package row ("pkgs", "mod_plan", "mods").
    {kPkg, "id", kStr, kNone},
    {kPkg, "ver", kStr, kNone},
    {kPkg, "n", kStr, kNone},
    {kPkg, "f", kStr, kNone},
    {kPkg, "nf", kStr, kNone},
    // "match_caps".
    {kCaps, "input_delay", kInt, kNone},
    {kCaps, "input_prediction", kInt, kNone},
    {kCaps, "session_variant", kInt, kNone},
    {kCaps, "force_turn", kFlag, kNone},
    {kCaps, "force_input_relay", kFlag, kNone},
    {kCaps, "relay", kStr, kNone},
    {kCaps, "relay_via", kStr, kNone},
    {kCaps, "rollback", kFlag, kNone},
    {kCaps, "match_live", kFlag, kNone},
    {kCaps, "mod_set", kStr, kNone},
    {kCaps, "mod_cosmetic_allow", kStr, kNone},
    {kCaps, "mod_plan", kArr, kPkg},
    {kCaps, "disc_fp", kStr, kNone},
    // A room of "lobbies".
    {kRoom, "lobby_id", kStr, kNone},
    {kRoom, "name", kStr, kNone},
    {kRoom, "game_name", kStr, kNone},
    {kRoom, "game_version", kStr, kNone},
    {kRoom, "player_count", kInt, kNone},
    {kRoom, "max_slots", kInt, kNone},
    {kRoom, "has_password", kFlag, kNone},
    {kRoom, "host_country", kStr, kNone},
    {kRoom, "allow_spectators", kFlag, kNone},
    {kRoom, "max_spectators", kInt, kNone},
    {kRoom, "spectator_count", kInt, kNone},
    {kRoom, "lobby_kind", kInt, kNone},
    {kRoom, "host_rtt_ms", kInt, kNone},
    // An online player of "players".
    {kPlayer, "display_name", kStr, kNone},
    {kPlayer, "country", kStr, kNone},
    {kPlayer, "lobby_id", kStr, kNone},
    {kPlayer, "lobby_name", kStr, kNone},
    {kPlayer, "hosting", kFlag, kNone},
    {kPlayer, "tag", kStr, kNone},
    {kPlayer, "account", kStr, kNone},
    {kPlayer, "game_name", kStr, kNone},
    // Automatch.
    {kRuleset, "id", kStr, kNone},
    {kRuleset, "label", kStr, kNone},
    {kRuleset, "caps_summary", kStr, kNone},
    {kRuleset, "game_version", kStr, kNone},
    {kRuleset, "match_caps", kObj, kCaps},
    {kProbe, "endpoint", kStr, kNone},
    {kProbe, "magic", kInt, kNone},
    {kProbe, "type", kInt, kNone},
    {kTitle, "pool", kInt, kNone},
};

const char *kind_name(Kind k) {
  switch (k) {
    case kStr:
      return "a string";
    case kInt:
      return "an integer";
    case kFlag:
      return "true, false or a number";
    case kObj:
      return "an object";
    default:
      return "an array";
  }
}

// Integers the client reads are 32-bit words (unsigned ones such as a probe
// magic included).
bool is_word(const LobbyJson &v) {
  if (v.is_number_unsigned()) return v.get<uint64_t>() <= 0xFFFFFFFFull;
  if (v.is_number_integer()) return v.get<int64_t>() >= -2147483648LL;
  return false;
}

bool has_kind(const LobbyJson &v, Kind k) {
  switch (k) {
    case kStr:
      return v.is_string();
    case kInt:
      return is_word(v);
    case kFlag:
      return v.is_boolean() || is_word(v);
    case kObj:
      return v.is_object();
    default:
      return v.is_array();
  }
}

// The first listed key of obj (and of the objects under it) whose value has
// another type; null when there is none.
const Field *check_object(const LobbyJson &obj, Ctx ctx) {
  for (const Field &f : kFields) {
    if (f.ctx != ctx) continue;
    auto it = obj.find(f.key);
    if (it == obj.end()) continue;
    if (!has_kind(*it, f.kind)) return &f;
    if (f.child == kNone) continue;
    if (f.kind == kObj) {
      if (const Field *bad = check_object(*it, f.child)) return bad;
      continue;
    }
    // One member's row does not stand for the room's other members.
    if (f.child == kMember) continue;
    for (const LobbyJson &row : *it) {
      if (!row.is_object()) return &f;
      if (const Field *bad = check_object(row, f.child)) return bad;
    }
  }
  return nullptr;
}

int check_as(const LobbyJson &obj, Ctx ctx) {
  if (!obj.is_object()) return -1;
  const Field *bad = check_object(obj, ctx);
  if (!bad) return 0;
  char got[32] = "", op[32];
  lj_str(obj, "op", got, sizeof(got));
  CopyPrintable(op, sizeof(op), got);
  fprintf(stderr, "rnet_lobby: refusing a%s%s%s message: \"%s\" is not %s%s where it stands\n", op[0] ? " \"" : "", op,
          op[0] ? "\"" : "", bad->key, kind_name(bad->kind), bad->kind == kArr ? " of objects" : "");
  return -1;
}

const LobbyJson *member(const LobbyJson &obj, const char *key) {
  if (!obj.is_object() || !key) return nullptr;
  auto it = obj.find(key);
  return it == obj.end() ? nullptr : &*it;
}

// The object a text holds, or a discarded value.
LobbyJson parse_object(const char *text) {
  LobbyJson parsed;
  if (rnet_lobby_msg_parse(text, &parsed) != 0) return LobbyJson(LobbyJson::value_t::discarded);
  return parsed;
}

}  // namespace

int rnet_lobby_msg_parse(const char *text, LobbyJson *out) {
  if (!text || !out) return -1;
  bool too_deep = false;
  LobbyJson::parser_callback_t depth_guard = [&too_deep](int depth, LobbyJson::parse_event_t, LobbyJson &) {
    if (depth > kDepthMax) too_deep = true;
    return !too_deep;
  };
  LobbyJson parsed = LobbyJson::parse(text, text + strlen(text), depth_guard, false);
  if (too_deep || parsed.is_discarded() || !parsed.is_object()) return -1;
  *out = std::move(parsed);
  return 0;
}

int rnet_lobby_msg_check(const LobbyJson &msg) { return check_as(msg, kMsg); }

int rnet_lobby_member_row_check(const LobbyJson &row) {
  if (!row.is_object()) {
    fprintf(stderr, "rnet_lobby: dropping a member row that is not an object\n");
    return -1;
  }
  const Field *bad = check_object(row, kMember);
  if (!bad) return 0;
  fprintf(stderr, "rnet_lobby: dropping a member row: \"%s\" is not %s%s where it stands\n", bad->key,
          kind_name(bad->kind), bad->kind == kArr ? " of objects" : "");
  return -1;
}

int rnet_lobby_caps_check(const LobbyJson &caps) { return check_as(caps, kCaps); }

bool lj_str(const LobbyJson &obj, const char *key, char *out, size_t size) {
  if (!out || size == 0) return false;
  out[0] = '\0';
  const LobbyJson *v = member(obj, key);
  if (!v || !v->is_string()) return false;
  const std::string &s = v->get_ref<const std::string &>();
  size_t n = s.size() < size - 1 ? s.size() : size - 1;
  // A NUL inside the value ends the text, as it would in C.
  n = strnlen(s.c_str(), n);
  memcpy(out, s.data(), n);
  out[n] = '\0';
  return true;
}

int lj_int(const LobbyJson &obj, const char *key, int def) {
  const LobbyJson *v = member(obj, key);
  if (!v || !is_word(*v)) return def;
  return v->is_number_unsigned() ? (int)(uint32_t)v->get<uint64_t>() : (int)(uint32_t)v->get<int64_t>();
}

int lj_flag(const LobbyJson &obj, const char *key, int def) {
  const LobbyJson *v = member(obj, key);
  if (!v) return def;
  if (v->is_boolean()) return v->get<bool>() ? 1 : 0;
  if (is_word(*v)) return lj_int(obj, key, 0) != 0;
  return def;
}

const LobbyJson *lj_object(const LobbyJson &obj, const char *key) {
  const LobbyJson *v = member(obj, key);
  return v && v->is_object() ? v : nullptr;
}

const LobbyJson *lj_array(const LobbyJson &obj, const char *key) {
  const LobbyJson *v = member(obj, key);
  return v && v->is_array() ? v : nullptr;
}

std::string lj_dump(const LobbyJson &value) { return value.dump(-1, ' ', false, LobbyJson::error_handler_t::replace); }

int rnet_lobby_json_get_int(const char *text, const char *key, int def) { return lj_int(parse_object(text), key, def); }

int rnet_lobby_json_get_bool(const char *text, const char *key, int def) {
  const LobbyJson obj = parse_object(text);
  const LobbyJson *v = member(obj, key);
  return v && v->is_boolean() ? (v->get<bool>() ? 1 : 0) : def;
}

char *rnet_lobby_json_get_str(const char *text, const char *key, char *out, size_t size) {
  if (!out || size == 0) return nullptr;
  return lj_str(parse_object(text), key, out, size) ? out : nullptr;
}

int rnet_lobby_json_extract_object(const char *text, const char *key, char *out, size_t size) {
  if (!out || size == 0) return 0;
  const LobbyJson obj = parse_object(text);
  const LobbyJson *v = lj_object(obj, key);
  if (!v) return 0;
  const std::string dumped = lj_dump(*v);
  if (dumped.size() >= size) return 0;
  memcpy(out, dumped.c_str(), dumped.size() + 1);
  return 1;
}

size_t rnet_lobby_json_escape(const char *src, char *out, size_t size) {
  if (!src || !out || size == 0) return 0;
  out[0] = '\0';
  if (size < 3) return 0;
  size_t o = 0;
  for (const unsigned char *p = (const unsigned char *)src; *p && o + 2 < size; ++p) {
    char pair = 0;
    switch (*p) {
      case '\t': pair = 't'; break;
      case '\n': pair = 'n'; break;
      case '\r': pair = 'r'; break;
      case '"': pair = '"'; break;
      case '\\': pair = '\\'; break;
      default: break;
    }
    if (pair) {
      if (o + 3 >= size) break;
      out[o++] = '\\';
      out[o++] = pair;
    } else if (*p >= 0x20) {
      out[o++] = (char)*p;
    }
  }
  out[o] = '\0';
  return o;
}
