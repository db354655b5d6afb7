// The launcher's chat and moderation pieces shared by the netplay screens:
// the chat panel, colour emoji in chat text (each emoji run shown as one
// private-use character whose glyph is the rendered sprite, and turned back
// before text leaves the launcher), the right-click player menu, the
// "Ignored & Blocked" and "Report Message" dialogs, and the netplay mode
// card. Drawing thread only.
#pragma once

#include <imgui.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "host/launcher_capi.h"
#include "launcher/launcher_theme.h"

struct LauncherModel;

// A chat source: send answers 0 when the line was accepted; get fills a
// line (non-zero) for an index below count.
struct ChatPanelIo {
  void *user;
  int32_t (*send)(void *user, const char *text);
  int32_t (*count)(void *user);
  int32_t (*get)(void *user, int32_t index, RecompLauncherCNetplayChatLine *line);
};

// The chat log with its input line. The input, the last seen serial and the
// refocus flag belong to the caller; a refused send writes send_failed into
// the model's lobby notice.
void draw_chat_panel(LauncherModel *m, const LauncherTheme *th, const ChatPanelIo *io, const char *id,
                     const char *title, const char *empty_text, const char *hint, const char *send_failed,
                     char *input, size_t input_size, int32_t *last_serial, uint8_t *refocus);

// ---- Emoji sprites

// Sprites take the private-use characters from U+E000 (Dear ImGui's
// characters are 16-bit here).
constexpr uint32_t kEmojiSpriteBase = 0xE000;
constexpr int kEmojiSpriteMax = 1024;
constexpr int64_t kEmojiSpriteByteCap = 8388608;

struct EmojiSprite {
  std::string text;    // the run's UTF-8 bytes
  uint32_t codepoint;  // kEmojiSpriteBase + index
  int32_t width, height;
  std::vector<uint8_t> pixels;  // RGBA, straight alpha
  uint8_t rendered;
  int32_t glyph;  // the atlas rectangle, -1 until placed
};

extern std::vector<EmojiSprite> g_emoji_sprites;
extern int32_t g_emoji_px;            // sprite height; 0: emoji stay text
extern int64_t g_emoji_sprite_bytes;  // pixel bytes of all sprites
extern bool g_emoji_atlas_dirty;      // new sprites wait for the atlas

// text with each emoji run replaced by its sprite's character (made on first
// sight); private-use characters of the sprite block arriving in text show
// as U+FFFD. out is always terminated.
void emoji_display(const char *text, char *out, size_t size);
// The inverse: each sprite character becomes its run again; at most 1,023
// bytes and a terminator (out holds 1,024).
void emoji_restore(const char *text, char *out);
// The chat input's edit callback: typed or pasted emoji become sprites, the
// cursor staying behind the same character.
int emoji_input_callback(ImGuiInputTextCallbackData *data);
// Typed and pasted text with emoji, bound for the active chat input, reaches
// it in sprite form through its callback; copied text leaves with its runs.
// Hook the clipboard after the platform back end has started; pass every
// text event (emptied when taken); end every frame.
void launcher_emoji_hook_clipboard(void);
void launcher_emoji_text_event(char *text, size_t size);
void launcher_emoji_frame_end(void);

// The loop's part of the font atlas: every sprite rendered again when px
// changed (while under the byte cap), and a glyph rectangle in font for each
// rendered sprite (before the atlas is built); then their pixels copied in
// (after it is built).
void launcher_emoji_atlas_add(ImFont *font, float font_size, int px);
void launcher_emoji_atlas_fill(void);
// Dear ImGui multiplies glyphs by the text colour: sprite quads of the frame
// are set back to white (keeping their alpha), so emoji keep their colours
// in coloured names.
void launcher_emoji_untint(ImDrawData *draw_data);
// Forgets every sprite (a new launcher run).
void launcher_emoji_reset(void);

// ---- Player menu and dialogs

// The right-click menu of the last drawn item (online mode only): ignore,
// block, report the message (when message_id is given) and the list.
void np_player_menu(LauncherModel *m, const LauncherTheme *th, const char *account_id, const char *name,
                    const char *message_id);
// A clickable card width x 150; true on the frame it is clicked.
bool np_mode_card(const LauncherTheme *th, const char *id, const char *title, const char *text, float width,
                  bool primary);
void draw_netplay_report_modal(LauncherModel *m, const LauncherTheme *th);
void draw_moderation_list_modal(LauncherModel *m, const LauncherTheme *th);
