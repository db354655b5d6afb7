// In-game chat: the model (mirror of the source's newest lines, popups, the
// input line and the notice, seat names and tags) and its host wiring (the
// chat pump, SDL event routing, the source over the launcher's netplay
// table).
#include "host/host_chat.h"

#include <SDL2/SDL.h>

#include <cstdio>
#include <cstring>

#include "host/host_base.h"
#include "host/host_chat_internal.h"
#include "host/host_clock.h"
#include "host/host_hooks.h"
#include "host/host_netplay.h"
#include "host/snes_savestate_menu.h"
#include "host/util.h"
#include "runtime/runtime_hooks.h"

// Keeps the in-game chat as one state, g_chat, that the model functions change and the drawing
// reads. Each frame HostChatFrame runs host_chat_tick, which mirrors the newest lines of the
// netplay source or detaches, then names the seats and brings SDL text input in line with the
// typing flag. HostChatHandleEvent turns SDL events into calls that open, edit, send or close the
// input line, and it ignores events until a tick has made the chat active. A sent line is not
// added to the mirror here; it shows up when the source lists it in a later tick.
HostChatState g_chat = [] {
  HostChatState s = {};
  // The drawing takes any time from 0 upwards as a running notice, so a zeroed state would count
  // as holding one.
  s.notice_time = -1;
  return s;
}();

HostChatHost g_host_chat = {false, false, false, -1.0, {}, {}, 0};

// Copies at most size - 1 bytes, so a 64-byte buffer takes 63 and the terminator. The cut counts
// bytes and may fall inside a UTF-8 character. With size 0 nothing is written, not even the
// terminator.
void ChatCopyText(char *out, size_t size, const char *text) {
  if (!size) return;
  size_t n = text ? strnlen(text, size - 1) : 0;
  if (n) memcpy(out, text, n);
  out[n] = 0;
}

namespace {

constexpr char kNotAvailable[] = "Chat is not available in this match.";

bool Usable(const HostChatSource *source) { return source && source->count && source->get; }

// Clears what belongs to the ended match. The tag images stay, so a seat that gets the same name
// at the same size again needs no new drawing. seen_seq must return to 0, or the first lines of a
// source that counts from 1 again would not pop up.
void Detach(void) {
  HostChatState *c = &g_chat;
  if (!c->active) return;
  for (HostChatTag &tag : c->tags) {
    tag.visible = 0;
    tag.name[0] = 0;
  }
  c->active = false;
  c->typing = false;
  c->line_count = 0;
  c->seen_seq = 0;
  c->source_count = 0;
  c->source_tail = 0;
  c->input[0] = 0;
  c->input_len = 0;
  c->notice[0] = 0;
  c->notice_time = -1;
  c->source = {};
  ChatForgetPanel();
}

void CloseInput(void) {
  g_chat.typing = false;
  g_chat.input[0] = 0;
  g_chat.input_len = 0;
}

// Trims spaces at both ends and sends the rest. A line of nothing but spaces is not sent, yet it
// closes the input like any other. When the source refuses the line, the notice appears and the
// typed text is gone.
void Send(double now) {
  HostChatState *c = &g_chat;
  const char *start = c->input;
  const char *end = c->input + c->input_len;
  while (start < end && *start == ' ') start++;
  while (end > start && end[-1] == ' ') end--;
  if (start < end) {
    // Holds any input line, since host_chat_text keeps input_len at 255 or less.
    char text[256];
    size_t n = (size_t)(end - start);
    memcpy(text, start, n);
    text[n] = 0;
    if (!c->source.send || c->source.send(c->source.user, text) != 0) host_chat_notice(kNotAvailable, now);
  }
  CloseInput();
}

}  // namespace

// ---- Model

void host_chat_tick(const HostChatSource *source, int enabled, double now) {
  HostChatState *c = &g_chat;
  if (!enabled || !Usable(source)) {
    Detach();
    return;
  }
  // Remembers whether this tick is the one that attaches: the lines already in the source then are
  // backlog and must not pop up.
  bool was_active = c->active;
  c->active = true;
  c->source = *source;
  int total = source->count(source->user);
  if (total < 0) total = 0;
  uint32_t tail = 0;
  if (total > 0) {
    HostChatLine line = {};
    if (source->get(source->user, total - 1, &line)) tail = line.seq;
  }
  // The count alone is not enough to notice a change: a source that drops its oldest line for each
  // new one keeps its count, but the sequence number of its last line moves on.
  if (total == c->source_count && was_active && tail == c->source_tail) return;

  // Built beside c->lines because the loop still looks up popup times in the old mirror. Static,
  // as 64 lines take about 24 KB.
  static HostChatLine fresh[kChatLinesMax];
  int count = 0;
  uint32_t max_seq = c->seen_seq;
  // With 100 lines in the source the loop reads 36 to 99. Hidden lines use up places in this
  // window, so fewer than 64 may be kept.
  for (int i = total > kChatLinesMax ? total - kChatLinesMax : 0; i < total; i++) {
    HostChatLine line = {};
    if (!source->get(source->user, i, &line)) continue;
    line.sender[sizeof(line.sender) - 1] = 0;
    line.text[sizeof(line.text) - 1] = 0;
    line.account[sizeof(line.account) - 1] = 0;
    if (source->hidden && source->hidden(source->user, &line)) continue;
    line.popup_time = -1;
    bool kept = false;
    // A line already mirrored keeps its popup time, so its popup neither restarts nor is cut
    // short. Sequence number 0 identifies no line and is not matched; such a line also fails the
    // test against seen_seq below and does not pop up.
    if (line.seq != 0) {
      for (int j = 0; j < c->line_count; j++) {
        if (c->lines[j].seq == line.seq) {
          line.popup_time = c->lines[j].popup_time;
          kept = true;
          break;
        }
      }
    }
    if (!kept && line.seq > c->seen_seq && was_active) line.popup_time = now;
    if (line.seq > max_seq) max_seq = line.seq;
    fresh[count++] = line;
  }
  memcpy(c->lines, fresh, sizeof(HostChatLine) * (size_t)count);
  c->line_count = count;
  c->seen_seq = max_seq;
  c->source_count = total;
  c->source_tail = tail;
}

int host_chat_active(void) { return g_chat.active; }
int host_chat_typing(void) { return g_chat.typing; }
const char *host_chat_input(void) { return g_chat.input; }
int host_chat_line_count(void) { return g_chat.line_count; }

// Points into the mirror, which a later host_chat_tick overwrites, so callers should not keep it
// across ticks.
const HostChatLine *host_chat_line(int index) {
  return index >= 0 && index < g_chat.line_count ? &g_chat.lines[index] : nullptr;
}

int host_chat_line_popup(int index, double now) {
  const HostChatLine *line = host_chat_line(index);
  return line && line->popup_time >= 0 && now - line->popup_time < kChatPopupSeconds + kChatFadeSeconds;
}

// The open time also starts the caret's blinking in the panel, so the caret is visible for the
// first half second.
int host_chat_open(double now) {
  HostChatState *c = &g_chat;
  if (!c->active || c->typing) return 0;
  c->typing = true;
  c->input[0] = 0;
  c->input_len = 0;
  c->open_time = now;
  return 1;
}

void host_chat_close(void) { CloseInput(); }

int host_chat_can_send(void) {
  const HostChatSource &s = g_chat.source;
  if (!g_chat.active || !s.send) return 0;
  return !s.open || s.open(s.user) ? 1 : 0;
}

void host_chat_notice(const char *text, double now) {
  ChatCopyText(g_chat.notice, sizeof(g_chat.notice), text);
  g_chat.notice_time = g_chat.notice[0] ? now : -1;
}

const char *host_chat_notice_text(void) { return g_chat.notice; }

// Returns 1 for an unknown kind too, so that a key without a chat function still counts as taken
// while typing.
int host_chat_key(int kind, double now) {
  HostChatState *c = &g_chat;
  if (!c->typing) return 0;
  switch (kind) {
    case kHostChatSend: Send(now); break;
    case kHostChatCancel: CloseInput(); break;
    case kHostChatErase:
      if (c->input_len > 0) {
        // Steps back over UTF-8 continuation bytes so that a whole character goes: for the bytes
        // C3 A9 it passes A9 and cuts at C3.
        int at = c->input_len - 1;
        while (at > 0 && ((uint8_t)c->input[at] & 0xC0) == 0x80) at--;
        c->input_len = at;
        c->input[at] = 0;
      }
      break;
    default: break;
  }
  return 1;
}

// Takes whole characters only. A broken byte is skipped on its own and a control character over
// its full length. The first character that does not fit ends the call: at 254 bytes a two-byte
// character would make 256, so it and the rest are dropped.
void host_chat_text(const char *text) {
  HostChatState *c = &g_chat;
  if (!c->typing || !text) return;
  const char *p = text;
  while (*p) {
    bool control = false;
    const int n = Utf8CharLength(p, &control);
    if (n == 0 || control) {
      p += n > 0 ? n : 1;
      continue;
    }
    if (c->input_len + n > 255) break;
    memcpy(c->input + c->input_len, p, (size_t)n);
    c->input_len += n;
    p += n;
  }
  c->input[c->input_len] = 0;
}

void host_chat_set_seat_name(unsigned seat, const char *name) {
  if (seat < kChatSeats) ChatCopyText(g_chat.tags[seat].name, sizeof(g_chat.tags[seat].name), name);
}

const char *host_chat_seat_name(unsigned seat) { return seat < kChatSeats ? g_chat.tags[seat].name : ""; }

void host_chat_set_tag(unsigned seat, int visible, int x, int y) {
  if (seat >= kChatSeats) return;
  HostChatTag *tag = &g_chat.tags[seat];
  tag->visible = visible != 0;
  tag->x = x;
  tag->y = y;
}

// The result is exactly 0 or 1, which lets HostChatFrame compare it with the visibility it last
// reported.
int host_chat_tag_visible(unsigned seat) {
  return seat < kChatSeats && g_chat.tags[seat].visible && g_chat.tags[seat].name[0];
}

// ---- The host's source over the launcher's netplay table

namespace {

// Fetches the table anew on every call, as the other source callbacks do. Any non-zero result
// makes Send show the notice.
int chat_src_send(void *, const char *text) {
  const RecompLauncherCNetplayCallbacks *t = snes_host_lobby_callbacks();
  if (!t || !t->cb_chat_send) return -1;
  return t->cb_chat_send(t->user, text);
}

int chat_src_count(void *) {
  const RecompLauncherCNetplayCallbacks *t = snes_host_lobby_callbacks();
  // Without cb_chat_get no line could be read, so the source reports none.
  if (!t || !t->cb_chat_count || !t->cb_chat_get) return 0;
  return t->cb_chat_count(t->user);
}

int chat_src_get(void *, int index, HostChatLine *line) {
  const RecompLauncherCNetplayCallbacks *t = snes_host_lobby_callbacks();
  if (!t || !t->cb_chat_get) return 0;
  RecompLauncherCNetplayChatLine in = {};
  if (!t->cb_chat_get(t->user, index, &in)) return 0;
  *line = {};
  ChatCopyText(line->sender, sizeof(line->sender), in.name);
  ChatCopyText(line->text, sizeof(line->text), in.text);
  ChatCopyText(line->account, sizeof(line->account), in.account_id);
  line->is_self = in.is_self;
  line->is_system = in.is_system;
  line->seq = in.seq;
  return 1;
}

// Lines without an account and the player's own lines are shown whatever the ignore list holds.
int chat_src_hidden(void *, const HostChatLine *line) {
  return line->account[0] && !line->is_self && recomp_moderation_is_ignored(line->account) ? 1 : 0;
}

// A match from a room whose chat is still reachable; a match of the
// command line or a room left behind has none.
int chat_src_open(void *) {
  const RecompLauncherCNetplayCallbacks *t = snes_host_lobby_callbacks();
  return t && t->cb_chat_send && snes_host_lobby_chat_open() ? 1 : 0;
}

const HostChatSource kHostSource = {nullptr,         chat_src_send,   chat_src_count,
                                    chat_src_get,    chat_src_hidden, chat_src_open};

// text_input must follow each start and stop, because HostChatFrame compares it with the typing
// flag to decide whether SDL has to be called.
void SetTextInput(bool on) {
  if (on)
    SDL_StartTextInput();
  else
    SDL_StopTextInput();
  g_host_chat.text_input = on;
}

}  // namespace

// Collects into empty names and then writes all eight seats, so a seat whose player has left loses
// its name and with it its tag.
void HostChatNameSeats(const RecompLauncherCNetplayCallbacks *t, int seats) {
  char names[kChatSeats][64] = {};
  bool any = false;
  if (t && t->cb_member_count && t->cb_member_get) {
    int count = t->cb_member_count(t->user);
    for (int i = 0; i < count; i++) {
      RecompLauncherCNetplayMember m = {};
      if (!t->cb_member_get(t->user, i, &m) || m.spectator || m.seat < 0 || m.seat >= kChatSeats ||
          m.seat >= seats)
        continue;
      m.name[sizeof(m.name) - 1] = 0;
      if (!m.name[0]) continue;
      ChatCopyText(names[m.seat], sizeof(names[m.seat]), m.name);
      any = true;
    }
  }
  if (!any) {
    if (const char *list = HostGetenv("NET_TEST_NAMES")) {
      // An empty item leaves its seat unnamed: "A,,B" names seats 0 and 2. Names are cut to 63
      // bytes.
      const char *p = list;
      for (int seat = 0; seat < kChatSeats && *p; seat++) {
        const char *end = strchr(p, ',');
        size_t n = end ? (size_t)(end - p) : strlen(p);
        if (n > 63) n = 63;
        memcpy(names[seat], p, n);
        names[seat][n] = 0;
        if (!end) break;
        p = end + 1;
      }
    }
  }
  for (int seat = 0; seat < kChatSeats; seat++) host_chat_set_seat_name((unsigned)seat, names[seat]);
}

// ---- Host wiring

void HostChatFrame(void) {
  bool enabled = g_host_netplay.session && snes_netplay_active();
  if (enabled && !g_host_chat.font_tried) {
    // Set before the search, so a failed one is neither repeated nor reported every frame.
    g_host_chat.font_tried = true;
    if (!host_chat_font_loaded() && !host_chat_find_font())
      fprintf(stderr, "chat: no font at assets/fonts/LatoLatin-*.ttf; in-game chat lines are not drawn\n");
  }
  double now = MonotonicSeconds();
  // Must come before the naming: a tick that detaches clears the names, and the seats are named
  // only while the chat is active.
  host_chat_tick(&kHostSource, enabled, now);
  if (g_chat.active) HostChatNameSeats(snes_host_lobby_callbacks(), snes_netplay_slot_count());
  if (const char *names = HostGetenv("NET_TEST_NAMES"); names && *names) {
    for (int seat = 0; seat < kChatSeats; seat++) {
      int visible = host_chat_tag_visible((unsigned)seat);
      if (visible == g_host_chat.tag_reported[seat]) continue;
      char name[64];
      CopyPrintable(name, sizeof(name), host_chat_seat_name((unsigned)seat));
      fprintf(stderr, "chat: name tag seat %d %s (%s)\n", seat, visible ? "shown" : "hidden", name);
      g_host_chat.tag_reported[seat] = visible;
    }
    // The names the tags carry and the lines that pop up, as they change.
    for (int seat = 0; seat < kChatSeats; seat++) {
      const char *name = host_chat_seat_name((unsigned)seat);
      if (strcmp(name, g_host_chat.name_reported[seat]) == 0) continue;
      char shown[64];
      CopyPrintable(shown, sizeof(shown), name);
      fprintf(stderr, "chat: seat %d named \"%s\"\n", seat, shown);
      ChatCopyText(g_host_chat.name_reported[seat], sizeof(g_host_chat.name_reported[seat]), name);
    }
    for (int i = 0; i < host_chat_line_count(); i++) {
      const HostChatLine *line = host_chat_line(i);
      if (line->seq <= g_host_chat.line_reported || line->popup_time < 0) continue;
      char sender[sizeof(line->sender)], text[sizeof(line->text)];
      CopyPrintable(sender, sizeof(sender), line->sender);
      CopyPrintable(text, sizeof(text), line->text);
      fprintf(stderr, "chat: line %u from \"%s\": %s\n", line->seq, sender, text);
      g_host_chat.line_reported = line->seq;
    }
    // The trace is read while the match runs.
    fflush(stderr);
  }
  if (!g_chat.active) g_host_chat.hold_keyboard = false;
  // Catches input closed outside the event handler, as when the tick detaches in the middle of
  // typing, and stops SDL text input then.
  if (g_host_chat.text_input != (host_chat_typing() != 0)) SetTextInput(host_chat_typing());
}

bool HostChatHandleEvent(const SDL_Event *event) {
  if (!event || !g_chat.active) return false;
  double now = MonotonicSeconds();
  switch (event->type) {
    case SDL_KEYDOWN:
      if (g_chat.typing) {
        // Another key went down, so the next text may belong to it. A second quick "t" is
        // therefore kept.
        g_host_chat.skip_open_char_until = -1;
        // Matches none of the chat's key kinds. host_chat_key does nothing with it, but the event
        // is still consumed, so keys pressed while typing go no further.
        int kind = 4;
        switch (event->key.keysym.sym) {
          case SDLK_BACKSPACE: kind = kHostChatErase; break;
          case SDLK_RETURN:
          case SDLK_KP_ENTER: kind = kHostChatSend; break;
          case SDLK_ESCAPE: kind = kHostChatCancel; break;
          default: break;
        }
        host_chat_key(kind, now);
        if (!g_chat.typing) {
          SetTextInput(false);
          g_host_chat.hold_keyboard = true;
        }
        return true;
      }
      // Shift is allowed, so "T" opens the chat too. A repeat from a key held down does not.
      if (event->key.keysym.sym == SDLK_t && !event->key.repeat &&
          !(event->key.keysym.mod & (KMOD_CTRL | KMOD_ALT | KMOD_GUI)) && !snes_savestate_menu_is_open()) {
        // A match without a chat says so at once rather than after a line
        // was typed for nothing.
        if (!host_chat_can_send()) {
          host_chat_notice(kNotAvailable, now);
          return true;
        }
        if (host_chat_open(now)) {
          // SDL reports the character of the opening key as a separate text event. For a quarter
          // of a second the first text event is checked, and dropped if it is that letter.
          g_host_chat.skip_open_char_until = now + 0.25;
          SetTextInput(true);
          return true;
        }
      }
      return false;
    case SDL_TEXTINPUT:
      if (!g_chat.typing) return false;
      if (g_host_chat.skip_open_char_until > now) {
        g_host_chat.skip_open_char_until = -1;
        if (!strcmp(event->text.text, "t") || !strcmp(event->text.text, "T")) return true;
      }
      host_chat_text(event->text.text);
      return true;
    default: return false;
  }
}
