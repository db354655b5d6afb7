// In-game chat and seat name tags, drawn as overlay images over the picture.
#pragma once

#include <cstdint>

union SDL_Event;
struct SnesHostRect;

// One overlay image; the pixels are the chat's. Slot 0 is the chat panel,
// seat + 1 a name tag.
struct HostChatQuad {
  const uint32_t *pixels;
  int32_t x, y;  // top-left corner in output pixels
  int32_t w, h;
  int32_t generation;  // changes whenever the pixels change
  int32_t slot;        // 0..15
};

// The overlay images for this output: their count (0..16); *quads points at
// an array valid until the next call.
int HostChatOverlay(int output_w, int output_h, const SnesHostRect *picture, int frame_w, int frame_h,
                    const HostChatQuad **quads);
// The chat pump, once per main-loop iteration.
void HostChatFrame(void);
// True when the chat consumed the event.
bool HostChatHandleEvent(const SDL_Event *event);

// ---- Seat name tags, set by the game after each frame.
// True while the chat is attached to a netplay chat source.
bool host_chat_active(void);
// The seat's name-tag text; empty when none.
const char *host_chat_seat_name(int seat);
// Shows or hides a seat's tag at a screen position.
void host_chat_set_tag(int seat, bool shown, int x, int y);
