// Lobby server messages the chat, automatch offer and mod-needs handlers
// read: "chat", "server_chat", "automatch_status", "automatch_found",
// "automatch_requeue" and "need_mods", and the array walker under them.
// Checks: every stored text stays terminated within its field; the walker
// always moves forward and stays inside the text.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "netplay/rnet_lobby.h"
#include "netplay/rnet_lobby_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text((const char *)data, size);
  const char *msg = text.c_str();
  for (const char *op : {"chat", "server_chat", "automatch_status", "automatch_found", "automatch_requeue"}) {
    if (!rnet_lobby_chat_dispatch(op, msg)) rnet_lobby_automatch_dispatch(op, msg);
  }
  rnet_lobby_handle_need_mods(msg);
  RNetLobbyChatLine line;
  for (int i = 0; i < rnet_lobby_chat_count(); ++i) {
    if (!rnet_lobby_chat_get(i, &line) || strnlen(line.text, sizeof(line.text)) == sizeof(line.text)) abort();
  }
  for (int i = 0; i < rnet_lobby_need_mods_count(); ++i) {
    const RNetModPkg *row = rnet_lobby_need_mods_get(i);
    if (!row || strnlen(row->id, sizeof(row->id)) == sizeof(row->id)) abort();
  }
  char object[256];
  const char *at = rnet_lobby_json_array_start(msg, "rows");
  while (at) {
    const char *next = rnet_lobby_json_array_next_object(at, object, sizeof(object));
    if (next && (next <= at || next > msg + strlen(msg))) abort();
    at = next;
  }
  rnet_lobby_chat_clear();
  return 0;
}
