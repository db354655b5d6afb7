#include "host/host_chat.h"

// FIXME: the in-game chat is not built yet: no images, no events taken.
int HostChatOverlay(int, int, const SnesHostRect *, int, int, const HostChatQuad **quads) {
  if (quads) *quads = nullptr;
  return 0;
}
void HostChatFrame(void) {}
bool HostChatHandleEvent(const SDL_Event *) { return false; }
bool host_chat_active(void) { return false; }
const char *host_chat_seat_name(int) { return ""; }
void host_chat_set_tag(int, bool, int, int) {}
