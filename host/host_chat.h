// In-game chat and seat name tags: the chat's model (the newest lines
// mirrored from a chat source, which of them pop up, the line being typed
// and a one-line notice), every seat's name and tag anchor, the host wiring
// (chat pump, SDL event routing) and the drawing of panel and tags into
// overlay images for the renderers. Main thread only. Times are monotonic
// seconds (MonotonicSeconds).
#pragma once

#include <cstdint>

union SDL_Event;
struct SnesHostRect;
struct RecompLauncherCNetplayCallbacks;

// ---- Model

// One mirrored chat line; texts are NUL-terminated UTF-8.
struct HostChatLine {
  char sender[64];
  char text[256];
  char account[40];  // key of the ignore list and of the name colour
  int32_t is_self;
  int32_t is_system;
  uint32_t seq;       // the source's sequence number, 0 when it gives none
  double popup_time;  // -1: does not pop up
};

// Where the chat's lines come from and its sends go; every callback gets
// user first. count and get are required, hidden and open are optional.
struct HostChatSource {
  void *user;
  int (*send)(void *user, const char *text);  // 0 when accepted
  int (*count)(void *user);
  int (*get)(void *user, int index, HostChatLine *line);  // 1 when filled
  int (*hidden)(void *user, const HostChatLine *line);    // non-zero: leave out
  // Non-zero while a line sent now could reach the other players; without
  // it a source with a send counts as open.
  int (*open)(void *user);
};

// Attaches to a usable source and mirrors its newest 64 lines when enabled;
// otherwise detaches (names, tags, lines, input and notice cleared).
void host_chat_tick(const HostChatSource *source, int enabled, double now);
int host_chat_active(void);
int host_chat_typing(void);
const char *host_chat_input(void);
int host_chat_line_count(void);
// Null outside 0..count-1.
const HostChatLine *host_chat_line(int index);
// 1 while the line's popup is younger than 5.35 s.
int host_chat_line_popup(int index, double now);
// Opens the input line when active and not typing: 1 when it opened.
int host_chat_open(double now);
// 1 while attached to a source that can carry a line now.
int host_chat_can_send(void);
void host_chat_close(void);
// One line below the chat lines; null or "" removes it.
void host_chat_notice(const char *text, double now);
const char *host_chat_notice_text(void);
enum { kHostChatSend = 1, kHostChatCancel = 2, kHostChatErase = 3 };
// Applies a key kind to the open input line: 0 when not typing, else 1.
int host_chat_key(int kind, double now);
// Appends typed UTF-8 text while typing (control bytes and broken sequences
// skipped, at most 255 bytes kept).
void host_chat_text(const char *text);
// Seats 0..7: display name (cut to 63 bytes) and the tag's anchor in
// emulated pixels (the tag's bottom centre).
void host_chat_set_seat_name(unsigned seat, const char *name);
const char *host_chat_seat_name(unsigned seat);
void host_chat_set_tag(unsigned seat, int visible, int x, int y);
int host_chat_tag_visible(unsigned seat);

// ---- Host wiring

// The host's flags beside the main loop.
struct HostChatHost {
  bool font_tried;     // the font search has run
  bool text_input;     // SDL text input is started for the chat
  bool hold_keyboard;  // the keyboard stays off the netplay pad until no key is down
  double skip_open_char_until;  // -1, or until when the opening key's text is dropped
  int32_t tag_reported[8];      // the name-tag trace's last visibility
  char name_reported[8][64];    // the trace's last seat names
  uint32_t line_reported;       // the trace's highest line seq
};
extern HostChatHost g_host_chat;

// The pump's naming of seats 0..7: the table's seated, named players below
// seat_count; when none, the comma-separated test names (NET_TEST_NAMES).
void HostChatNameSeats(const RecompLauncherCNetplayCallbacks *table, int seat_count);
// The chat pump, once per main-loop iteration before the events.
void HostChatFrame(void);
// True when the chat consumed the event.
bool HostChatHandleEvent(const SDL_Event *event);

// ---- Drawing

// One overlay image; the pixels are the chat's. Slot 0 is the chat panel,
// seat + 1 a name tag.
struct HostChatQuad {
  const uint32_t *pixels;
  int32_t x, y;  // top-left corner in output pixels
  int32_t w, h;
  int32_t generation;  // changes whenever the pixels change
  int32_t slot;        // 0..15
};

// 1 when the file became the chat font (a refused file keeps the old one).
int host_chat_load_font(const char *path);
int host_chat_font_loaded(void);
// The font search beside the program and in the working folder; 1 when a
// font is loaded.
int host_chat_find_font(void);
// The chat panel's sizes for an output: font size, line height, inner
// spacing, margin, shadow offset and width.
struct HostChatPanelLayout {
  int px, line, pad, margin, shadow, width;
};
HostChatPanelLayout host_chat_panel_layout(int output_w, int output_h);
// The quads for this output at time now (tags first, then the panel); their
// count. *quads points at the chat's own array.
int host_chat_overlay(int output_w, int output_h, const SnesHostRect *picture, int frame_w, int frame_h,
                      const HostChatQuad **quads, double now);
// The panel image: 1 when there is one to show, with its place and generation.
int host_chat_render(int output_w, int output_h, double now, const uint32_t **pixels, int *x, int *y, int *w,
                     int *h, int *generation);
// The overlay images for this output: their count (0..16); *quads points at
// an array valid until the next call.
int HostChatOverlay(int output_w, int output_h, const SnesHostRect *picture, int frame_w, int frame_h,
                    const HostChatQuad **quads);
