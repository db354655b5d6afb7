#include "host/host_chat.h"

HostChatHost g_host_chat = {false, false, false, -1.0, {}};

// FIXME: the in-game chat is not built yet: no images, no events taken.
int host_chat_typing(void) { return 0; }
int HostChatOverlay(int, int, const SnesHostRect *, int, int, const HostChatQuad **quads) {
  if (quads) *quads = nullptr;
  return 0;
}
void HostChatFrame(void) {}
bool HostChatHandleEvent(const SDL_Event *) { return false; }
