// Lobby server messages as the client reads them: parsed as one JSON
// object, checked key by key against the types the client reads, then
// handed to the handlers of "chat", "server_chat", "automatch_status",
// "automatch_found", "automatch_requeue" and "need_mods" and read as match
// caps. Checks: a message that fails the check is never a JSON object the
// check would pass on a second reading; every stored text stays terminated
// within its field.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netplay/rnet_lobby.h"
#include "netplay/rnet_lobby_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text((const char *)data, size);
  LobbyJson msg;
  if (rnet_lobby_msg_parse(text.c_str(), &msg) != 0) return 0;
  const int checked = rnet_lobby_msg_check(msg);
  LobbyJson again;
  if (rnet_lobby_msg_parse(lj_dump(msg).c_str(), &again) != 0 || rnet_lobby_msg_check(again) != checked) abort();
  if (checked != 0) return 0;
  for (const char *op : {"chat", "server_chat", "automatch_status", "automatch_found", "automatch_requeue"}) {
    if (!rnet_lobby_chat_dispatch(op, msg)) rnet_lobby_automatch_dispatch(op, msg);
  }
  rnet_lobby_handle_need_mods(msg);
  if (const LobbyJson *caps = lj_object(msg, "match_caps")) {
    RNetMatchCaps out;
    rnet_lobby_caps_from_json(*caps, &out);
    if (strnlen(out.mod_set, sizeof(out.mod_set)) == sizeof(out.mod_set) || out.mod_plan_count > 16) abort();
  }
  RNetLobbyChatLine line;
  for (int i = 0; i < rnet_lobby_chat_count(); ++i) {
    if (!rnet_lobby_chat_get(i, &line) || strnlen(line.text, sizeof(line.text)) == sizeof(line.text)) abort();
  }
  for (int i = 0; i < rnet_lobby_need_mods_count(); ++i) {
    const RNetModPkg *row = rnet_lobby_need_mods_get(i);
    if (!row || strnlen(row->id, sizeof(row->id)) == sizeof(row->id)) abort();
  }
  rnet_lobby_chat_clear();
  return 0;
}
