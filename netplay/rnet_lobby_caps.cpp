// The room's match settings as JSON ("match_caps", version 1), the mod
// package rows inside them and the installed-mod offer a member announces.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_lobby_internal.h"

namespace {

// Appends formatted text at *used; false when it does not fit.
bool put(char *out, size_t capacity, size_t *used, const char *fmt, ...) __attribute__((format(printf, 4, 5)));
// The terminator needs a byte too: with capacity 10 and 4 used, 5 more bytes fit and 6 do not. On
// failure the text is cut back to what it held before the call.
bool put(char *out, size_t capacity, size_t *used, const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(out + *used, capacity - *used, fmt, ap);
  va_end(ap);
  if (n < 0 || (size_t)n >= capacity - *used) {
    out[*used] = '\0';
    return false;
  }
  *used += (size_t)n;
  return true;
}

}  // namespace

// Writes "name":[...] without outer braces and returns its length. It is all or nothing: if a row
// does not fit, out becomes empty and the result is 0. An empty list still succeeds, so
// "mod_plan":[] returns 13. The name is inserted unescaped and must be plain text.
size_t rnet_lobby_append_mod_pkg_array(char *out, size_t capacity, const char *name, const RNetModPkg *rows,
                                       int count) {
  if (!out || capacity <= 7) {
    if (out && capacity) out[0] = '\0';
    return 0;
  }
  size_t used = 0;
  out[0] = '\0';
  if (!put(out, capacity, &used, "\"%s\":[", name ? name : "")) return 0;
  bool first = true;
  for (int i = 0; rows && i < count; ++i) {
    const RNetModPkg &r = rows[i];
    // Rows without an id or version are left out, matching rnet_lobby_pkg_rows_from_json, which
    // rejects them on reading.
    if (!r.id[0] || !r.ver[0]) continue;
    char id[200], ver[72], n[132], f[388], nf[388];
    rnet_lobby_json_escape(r.id, id, sizeof(id));
    rnet_lobby_json_escape(r.ver, ver, sizeof(ver));
    rnet_lobby_json_escape(r.name, n, sizeof(n));
    rnet_lobby_json_escape(r.features, f, sizeof(f));
    rnet_lobby_json_escape(r.missing_features, nf, sizeof(nf));
    const bool has_nf = r.missing_features[0] != '\0';
    // The three trailing pieces form the optional "nf" member; all are empty when no features are
    // missing.
    if (!put(out, capacity, &used, "%s{\"id\":\"%s\",\"ver\":\"%s\",\"n\":\"%s\",\"f\":\"%s\"%s%s%s}", first ? "" : ",",
             id, ver, n, f, has_nf ? ",\"nf\":\"" : "", has_nf ? nf : "", has_nf ? "\"" : "")) {
      out[0] = '\0';
      return 0;
    }
    // Cleared after a row is written rather than per index, so skipped leading rows do not leave a
    // stray comma.
    first = false;
  }
  if (!put(out, capacity, &used, "]")) {
    out[0] = '\0';
    return 0;
  }
  return used;
}

// Rows must have room for 16 entries. At most the first 16 elements are examined, and the accepted
// ones are packed to the front.
int rnet_lobby_pkg_rows_from_json(const LobbyJson *array, RNetModPkg *rows) {
  if (!array || !array->is_array() || !rows) return 0;
  int count = 0;
  for (size_t i = 0; i < array->size() && i < 16; ++i) {
    const LobbyJson &obj = (*array)[i];
    if (!obj.is_object()) continue;
    RNetModPkg &r = rows[count];
    memset(&r, 0, sizeof(r));
    lj_str(obj, "id", r.id, sizeof(r.id));
    lj_str(obj, "ver", r.ver, sizeof(r.ver));
    lj_str(obj, "n", r.name, sizeof(r.name));
    lj_str(obj, "f", r.features, sizeof(r.features));
    lj_str(obj, "nf", r.missing_features, sizeof(r.missing_features));
    if (r.id[0] && r.ver[0]) {
      ++count;
    } else {
      // Wipes the rejected row, since its slot may be the last one touched and would otherwise
      // keep half-filled data past the count.
      memset(&r, 0, sizeof(r));
    }
  }
  return count;
}

// Returns 0 both for text that fails to parse or check and for a missing or empty array, so
// callers cannot tell these apart.
int rnet_lobby_parse_mod_pkg_array(const char *text, const char *name, RNetModPkg *rows) {
  LobbyJson object;
  if (!name || !rows || rnet_lobby_msg_parse(text, &object) != 0 || rnet_lobby_msg_check(object) != 0) return 0;
  return rnet_lobby_pkg_rows_from_json(lj_array(object, name), rows);
}

// Overwrites the whole struct, so keys absent from the object get defaults rather than keeping
// older settings. A null caps or a non-object returns before anything is touched.
void rnet_lobby_caps_from_json(const LobbyJson &object, RNetMatchCaps *caps) {
  if (!caps || !object.is_object()) return;
  memset(caps, 0, sizeof(*caps));
  caps->input_delay = 6;
  caps->mod_plan_count = rnet_lobby_pkg_rows_from_json(lj_array(object, "mod_plan"), caps->mod_plan);
  lj_str(object, "mod_set", caps->mod_set, sizeof(caps->mod_set));
  lj_str(object, "mod_cosmetic_allow", caps->mod_cosmetic_allow, sizeof(caps->mod_cosmetic_allow));
  int delay = lj_int(object, "input_delay", 6);
  // Clamps to 2 through 20: 1 becomes 2 and 25 becomes 20.
  caps->input_delay = delay < 2 ? 2 : delay >= 20 ? 20 : delay;
  int pred = lj_int(object, "input_prediction", 0);
  // 0 means none, and 1 is raised to 2, so the result is 0 or 2 through 16. For example, -3 gives
  // 0 and 40 gives 16.
  caps->input_prediction = pred < 0 ? 0 : pred == 1 ? 2 : pred > 16 ? 16 : pred;
  caps->session_variant = lj_int(object, "session_variant", 0);
  caps->force_turn = lj_flag(object, "force_turn", 0);
  caps->force_input_relay = lj_flag(object, "force_input_relay", 0);
  char relay[16];
  caps->relay_host = lj_str(object, "relay", relay, sizeof(relay)) && strcmp(relay, "host") == 0;
  caps->relay_via_ice = lj_str(object, "relay_via", relay, sizeof(relay)) && strcmp(relay, "ice") == 0;
  caps->rollback = lj_flag(object, "rollback", 1);
  caps->match_live = lj_flag(object, "match_live", 0);
  char fp[72];
  rnet_lobby_normalise_fp(lj_str(object, "disc_fp", fp, sizeof(fp)) ? fp : nullptr, caps->disc_fp);
  const RNetLobbyCapsCodec *codec = rnet_lobby_installed_codec();
  // Runs after the common fields are filled, so the codec sees them in caps and may change them.
  // It gets the whole object as text, including keys not read here.
  if (codec->parse) codec->parse(lj_dump(object).c_str(), caps, codec->user, caps->match_live);
  // Without this flag rnet_lobby_caps_json_build writes nothing for these settings.
  caps->enabled = 1;
}

// Leaves caps untouched when the text does not parse or fails the check, so callers should
// initialise it first.
void rnet_lobby_parse_match_caps_object(const char *object, RNetMatchCaps *caps) {
  LobbyJson parsed;
  if (!caps || rnet_lobby_msg_parse(object, &parsed) != 0 || rnet_lobby_caps_check(parsed) != 0) return;
  rnet_lobby_caps_from_json(parsed, caps);
}

// The result begins with a comma, because it is meant to be appended to members of an open JSON
// object. It is either complete or empty. The large buffers are static, so calls must not overlap.
void rnet_lobby_caps_json_build(char *out, size_t capacity, const RNetMatchCaps *caps, const char *op) {
  if (!out || capacity == 0) return;
  out[0] = '\0';
  if (!caps || !caps->enabled) return;
  static char plan[4112];
  static char engine[1024];
  static char mod_set[1024], cosmetic[1024];
  bool ok = rnet_lobby_append_mod_pkg_array(plan, sizeof(plan), "mod_plan", caps->mod_plan, caps->mod_plan_count) > 0;
  engine[0] = '\0';
  const RNetLobbyCapsCodec *codec = rnet_lobby_installed_codec();
  if (ok && codec->write) {
    // The codec's text lands directly after the rollback value, so it must be empty or start with
    // a comma, and must not end with one.
    int n = codec->write(caps, engine, sizeof(engine), codec->user);
    if (n < 0 || n > 1023) {
      fprintf(stderr, "rnet_lobby: the engine's match caps keys did not fit; nothing was published\n");
      engine[0] = '\0';
      ok = false;
    }
  }
  if (ok) {
    char pred[40] = "", variant[40] = "", live[48] = "", fp[80] = "";
    if (caps->input_prediction > 0) snprintf(pred, sizeof(pred), ",\"input_prediction\":%d", caps->input_prediction);
    if (caps->session_variant != 0) snprintf(variant, sizeof(variant), ",\"session_variant\":%d", caps->session_variant);
    if (caps->match_live) {
      snprintf(live, sizeof(live), ",\"match_live\":true%s",
               strstr(engine, "\"lobby_kind\"") ? "" : ",\"lobby_kind\":256");
    }
    // The host's ROM fingerprint: guests whose own differs cannot ready.
    char own_fp[65];
    if (rnet_lobby_normalise_fp(caps->disc_fp, own_fp)) snprintf(fp, sizeof(fp), ",\"disc_fp\":\"%s\"", own_fp);
    const char *relay = "";
    if (caps->relay_host) {
      // ICE is named as the relay path when it is both chosen and available; otherwise the host
      // relay is announced without it.
      relay = rnet_lobby_relay_via_ice() && rnet_host_ice_available() ? "\"relay\":\"host\",\"relay_via\":\"ice\","
                                                                      : "\"relay\":\"host\",";
    }
    rnet_lobby_json_escape(caps->mod_set, mod_set, sizeof(mod_set));
    rnet_lobby_json_escape(caps->mod_cosmetic_allow, cosmetic, sizeof(cosmetic));
    int n = snprintf(out, capacity,
                     ",\"match_caps\":{\"v\":1,\"input_delay\":%d%s%s%s,\"force_turn\":%s,\"force_input_relay\":%s,%s"
                     "\"rollback\":%s%s,%s,\"mod_set\":\"%s\",\"mod_cosmetic_allow\":\"%s\"%s}",
                     caps->input_delay, pred, variant, live, caps->force_turn ? "true" : "false",
                     caps->force_input_relay ? "true" : "false", relay, caps->rollback ? "true" : "false", engine, plan,
                     mod_set, cosmetic, fp);
    if (n < 0 || (size_t)n >= capacity) {
      // snprintf has left truncated JSON in out by now; the failure branch below empties it.
      ok = false;
    } else if (n > 4000) {
      fprintf(stderr,
              "rnet_lobby: match caps are %d bytes with %d mod(s); the lobby server discards anything over 4096, so "
              "nothing was published -- reduce the enabled mod set\n",
              n, caps->mod_plan_count);
      ok = false;
    }
  }
  if (!ok) {
    out[0] = '\0';
    fprintf(stderr, "rnet_lobby: match caps would not serialise for `%s` -- sending it without them\n",
            op && op[0] ? op : "?");
  }
}

// The buffer must hold kRNetLobbyOfferMax bytes. A return of 0 means nothing to append. A supplier
// that reports no mods still yields an offer with an empty list, 24 bytes long.
size_t rnet_lobby_append_mod_offer(char *out) {
  if (!out) return 0;
  out[0] = '\0';
  RNetLobbyModOfferFn supplier = nullptr;
  void *context = nullptr;
  rnet_lobby_installed_offer_supplier(&supplier, &context);
  if (!supplier) return 0;
  RNetModPkg rows[16];
  memset(rows, 0, sizeof(rows));
  int count = supplier(rows, 16, context);
  // The supplier's count is not relied on: it is forced into 0 through 16, the size of rows.
  if (count < 0) count = 0;
  if (count > 16) count = 16;
  static char array[4146];
  size_t alen = rnet_lobby_append_mod_pkg_array(array, sizeof(array), "pkgs", rows, count);
  if (alen == 0 || alen > 4143) return 0;
  // The object from its "{" to its "}".
  size_t object_len = alen + 2;
  if (object_len > 2000) {
    fprintf(stderr,
            "rnet_lobby: the installed mod set is %zu bytes, over the lobby server's 2048-byte limit; it was not "
            "announced\n",
            object_len);
    return 0;
  }
  int n = snprintf(out, kRNetLobbyOfferMax, ",\"mod_offer\":{%s}", array);
  return n > 0 ? (size_t)n : 0;
}
