/*
 * Draws chat text with emoji in Dear ImGui, and with it the chat panel, the player menu, the
 * moderation dialogs and a clickable card. emoji_display swaps an emoji run for one character of a
 * sprite block, whose offset in the block is an index into g_emoji_sprites, and emoji_restore
 * swaps it back before chat text is sent. A newly rendered sprite marks the atlas dirty;
 * launcher_emoji_atlas_add then reserves its place, launcher_emoji_atlas_fill copies its pixels
 * into the built texture, and launcher_emoji_untint corrects the colours in the finished draw
 * data. Emoji typed or pasted into the active chat input wait in s_pending for the input's
 * callback. The menu opens the dialogs by setting flags in the model, which the dialogs test when
 * they are drawn.
 */
#include "launcher/launcher_imgui_chat.h"

#include <imgui_internal.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "host/util.h"
#include "launcher/launcher_i18n.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_screens.h"
#include "launcher/recomp_emoji.h"
#include "launcher/recomp_moderation.h"

// A sprite's index is its identity: its code point is kEmojiSpriteBase plus the index, and
// g_emoji_lookup stores the index too. Entries are therefore appended or all cleared together;
// removing or reordering one would turn characters already in a text into other emoji.
std::vector<EmojiSprite> g_emoji_sprites;
// The height asked of the emoji renderer in pixels; at 0 or less no sprites are made and runs stay
// text.
int32_t g_emoji_px;
// Pixel bytes held by the rendered sprites, four per pixel, compared with kEmojiSpriteByteCap
// before the next one is rendered.
int64_t g_emoji_sprite_bytes;
// Set when a sprite has been rendered that the font atlas does not hold yet;
// launcher_emoji_atlas_add clears it.
bool g_emoji_atlas_dirty;

// From a run's bytes to its index in g_emoji_sprites. Runs that failed to render are kept as well,
// so they are not rendered again on every frame that shows them.
static std::unordered_map<std::string, int> g_emoji_lookup;
static ImFont *g_emoji_font;
// Dear ImGui 1.86 drops typed and pasted private-use characters, and cannot
// hold characters above U+FFFF: text with emoji meant for the active chat
// input waits here in sprite form, and the input's callback inserts it at
// the cursor. Dropped at the end of each frame.
static std::string s_pending;
// The item ID of the chat input that was active when last drawn, 0 for none. It lets text events
// and pastes that arrive between draws find out whether a chat input will receive them.
static ImGuiID s_active_chat_input;
// The texture corners of every placed sprite, so that their quads can be
// drawn untinted by the text colour.
static std::unordered_set<uint64_t> s_sprite_uv;

// Packs a texture corner into one integer, each coordinate rounded to a 1/1048576 step, so corners
// can be looked up in a hash set without comparing floats: 0.5 becomes 524288.
static uint64_t s_uv_key(float u, float v) {
  return (uint64_t)(uint32_t)(u * 1048576.0f + 0.5f) << 32 | (uint32_t)(v * 1048576.0f + 0.5f);
}

static const char *T(const char *text) { return launcher_i18n_text(text); }

// ---- UTF-8 units

// The length of the unit at p by its lead byte and the bytes left
// (continuation bytes unchecked); its code point in *cp.
static size_t s_unit(const unsigned char *p, size_t left, uint32_t *cp) {
  // Needs at least one byte left, since the lead byte is read before any length test.
  const unsigned char b = p[0];
  if (b >= 0xC0 && b <= 0xDF && left >= 2) return *cp = (uint32_t)(b & 0x1F) << 6 | (p[1] & 0x3F), 2;
  // The lead byte holds the top bits and each further byte adds six: E2 82 AC gives 0x2000 | 0x80
  // | 0x2C = 0x20AC.
  if (b >= 0xE0 && b <= 0xEF && left >= 3)
    return *cp = (uint32_t)(b & 0x0F) << 12 | (uint32_t)(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3;
  if (b >= 0xF0 && b <= 0xF7 && left >= 4)
    return *cp = (uint32_t)(b & 0x07) << 18 | (uint32_t)(p[1] & 0x3F) << 12 | (uint32_t)(p[2] & 0x3F) << 6 |
                 (p[3] & 0x3F),
           4;
  *cp = b;
  // A stray or cut-off byte counts as a unit of one byte, so a loop that steps by the result
  // always moves on.
  return 1;
}

// Tests the whole reserved block, not whether a sprite with that number exists; s_restore checks
// the index as well.
static bool s_sprite_char(uint32_t cp) { return cp >= kEmojiSpriteBase && cp < kEmojiSpriteBase + kEmojiSpriteMax; }

// A code point of the sprite block as its 3 UTF-8 bytes.
static void s_encode(uint32_t cp, char out[3]) {
  // Three bytes cover code points from U+0800 to U+FFFF: 0xE123 becomes EE 84 A3. No terminator is
  // written.
  out[0] = (char)(0xE0 | (cp >> 12));
  out[1] = (char)(0x80 | ((cp >> 6) & 0x3F));
  out[2] = (char)(0x80 | (cp & 0x3F));
}

// Appends text[0..len) to out (size bytes, used so far in *at), whole
// characters only; as in a log line (CopyPrintable) control characters and
// bytes that start no whole character become '?', and sprite characters from
// outside become U+FFFD. False once full.
static bool s_copy_plain(const char *text, size_t len, char *out, size_t size, size_t *at) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  for (size_t i = 0; i < len;) {
    bool control = false;
    size_t n = (size_t)Utf8CharLength(text + i, &control);
    uint32_t cp = 0;
    const char *src = text + i;
    size_t put = n;
    // A length beyond the end of this piece counts as broken too, because text + i may run on into
    // bytes that belong to the next piece.
    if (n == 0 || n > len - i || control) {
      src = "?";
      put = 1;
      // A broken byte is passed over alone so that the next one gets its own chance as a start,
      // while a whole control character keeps its length and gives a single '?'.
      n = n == 0 || n > len - i ? 1 : n;
    } else if (n == 3 && s_unit(p + i, len - i, &cp) == 3 && s_sprite_char(cp)) {
      // Left as it is, such a character would show whichever local sprite has that number and be
      // restored to that sprite's run. The replacement is also three bytes long, so put stays
      // right.
      src = "\xEF\xBF\xBD";
    }
    // One byte stays free for the terminator, which the caller writes; size must be at least 1 or
    // the subtraction wraps.
    if (*at + put > size - 1) return false;
    memcpy(out + *at, src, put);
    *at += put;
    i += n;
  }
  return true;
}

// The sprite character of a run: made and rendered on first sight; 0 when
// the run stays text.
static uint32_t s_sprite_for(const char *run, size_t len) {
  if (g_emoji_px <= 0) return 0;
  const std::string key(run, len);
  auto found = g_emoji_lookup.find(key);
  // A known run answers from its entry; one whose rendering failed gives 0 and is shown as text.
  if (found != g_emoji_lookup.end()) {
    const EmojiSprite &s = g_emoji_sprites[(size_t)found->second];
    return s.rendered ? s.codepoint : 0;
  }
  // The first limit keeps code points inside the sprite block. The byte cap is tested before
  // rendering, so the last sprite accepted may go past it. A run refused here is not recorded.
  if ((int)g_emoji_sprites.size() >= kEmojiSpriteMax || g_emoji_sprite_bytes >= kEmojiSpriteByteCap) return 0;
  EmojiSprite sprite;
  sprite.text = key;
  sprite.codepoint = kEmojiSpriteBase + (uint32_t)g_emoji_sprites.size();
  sprite.width = sprite.height = 0;
  sprite.rendered = 0;
  sprite.glyph = -1;
  RecompEmojiImage img{};
  if (recomp_emoji_render(run, len, g_emoji_px, &img, 0, 0)) {
    sprite.width = img.width;
    sprite.height = img.height;
    // The pixels are copied so that the renderer's image can be freed at once; a 20 by 20 sprite
    // takes 1600 bytes.
    sprite.pixels.assign(img.pixels, img.pixels + (size_t)img.width * img.height * 4);
    sprite.rendered = 1;
    g_emoji_sprite_bytes += (int64_t)img.width * img.height * 4;
    g_emoji_atlas_dirty = true;
    recomp_emoji_free(&img);
  }
  // The index is taken before the push, so it is the one the new entry is about to get.
  g_emoji_lookup.emplace(key, (int)g_emoji_sprites.size());
  g_emoji_sprites.push_back(std::move(sprite));
  return g_emoji_sprites.back().rendered ? g_emoji_sprites.back().codepoint : 0;
}

// Works from run to run: the text before a run is copied plain, then the run becomes a sprite
// character or, without a sprite, plain text as well. A full buffer ends the output at a whole
// character, and the result is terminated in either case.
void emoji_display(const char *text, char *out, size_t size) {
  if (!out || size == 0) return;
  out[0] = 0;
  if (!text) return;
  const size_t len = strlen(text);
  size_t at = 0, from = 0;
  while (from < len) {
    size_t start = 0, run = 0;
    if (!recomp_emoji_scan(text, len, from, &start, &run)) {
      s_copy_plain(text + from, len - from, out, size, &at);
      break;
    }
    if (!s_copy_plain(text + from, start - from, out, size, &at)) break;
    if (const uint32_t cp = s_sprite_for(text + start, run)) {
      // Three bytes for the sprite character, with one more kept for the terminator.
      if (at + 3 > size - 1) break;
      s_encode(cp, out + at);
      at += 3;
    } else if (!s_copy_plain(text + start, run, out, size, &at)) {
      break;
    }
    from = start + run;
  }
  out[at] = 0;
}

// Sprite characters back to their runs, into out (at most limit bytes).
static std::string s_restore(const char *text, size_t limit) {
  std::string out;
  if (!text) return out;
  const size_t len = strlen(text);
  const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
  for (size_t i = 0; i < len;) {
    uint32_t cp = 0;
    const size_t n = s_unit(p + i, len - i, &cp);
    const size_t index = cp - kEmojiSpriteBase;
    // A character of the block without an entry in the list is copied unchanged, so the index
    // never reaches past the end.
    if (n == 3 && s_sprite_char(cp) && index < g_emoji_sprites.size()) {
      const std::string &run = g_emoji_sprites[index].text;
      // Stops at the first run that does not fit instead of cutting it or skipping to shorter text
      // behind it; half a run could read as a different emoji.
      if (out.size() + run.size() > limit) break;
      out += run;
    } else {
      if (out.size() + n > limit) break;
      out.append(text + i, n);
    }
    i += n;
  }
  return out;
}

// out must hold 1024 bytes: up to 1023 of text and the terminator. A null text gives an empty
// string.
void emoji_restore(const char *text, char *out) {
  if (!out) return;
  const std::string s = s_restore(text, 1023);
  memcpy(out, s.c_str(), s.size() + 1);
}

// Inserts the pending text at the cursor, whole characters that fit.
static void s_insert_pending(ImGuiInputTextCallbackData *data) {
  if (s_pending.empty()) return;
  size_t n = 0;
  // BufSize counts the terminator: with 256 bytes and 250 in use, 5 are left, enough for one
  // sprite character of three bytes but not two.
  const size_t room = data->BufSize > data->BufTextLen + 1 ? (size_t)(data->BufSize - data->BufTextLen - 1) : 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(s_pending.data());
  while (n < s_pending.size()) {
    uint32_t cp = 0;
    const size_t u = s_unit(p + n, s_pending.size() - n, &cp);
    if (n + u > room) break;
    n += u;
  }
  // Inserted text replaces the selection, as typing does. The selection may have been made
  // backwards, so its ends are put in order first.
  if (data->SelectionStart != data->SelectionEnd) {
    const int a = data->SelectionStart < data->SelectionEnd ? data->SelectionStart : data->SelectionEnd;
    const int b = data->SelectionStart < data->SelectionEnd ? data->SelectionEnd : data->SelectionStart;
    data->DeleteChars(a, b - a);
    data->CursorPos = a;
  }
  const std::string piece = s_pending.substr(0, n);
  // Cleared even when only a part fitted; the rest is dropped rather than inserted on a later
  // call.
  s_pending.clear();
  if (piece.empty()) return;
  const int at = data->CursorPos;
  data->InsertChars(at, piece.c_str());
  data->CursorPos = data->SelectionStart = data->SelectionEnd = at + (int)piece.size();
}

// Serves two events. The one sent on every call while the input is active inserts waiting text;
// the one sent after an edit brings the whole buffer into sprite form again.
int emoji_input_callback(ImGuiInputTextCallbackData *data) {
  if (data->EventFlag == ImGuiInputTextFlags_CallbackAlways) {
    s_insert_pending(data);
    return 0;
  }
  if (data->EventFlag != ImGuiInputTextFlags_CallbackEdit) return 0;
  char restored[1024], shown[1024];
  // Going back to the runs first lets the scan see the text as a whole, so characters that now
  // stand together can be recognised as one run.
  emoji_restore(data->Buf, restored);
  emoji_display(restored, shown, sizeof(shown));
  const int shown_len = (int)strlen(shown);
  // An unchanged buffer is left alone, which keeps cursor and selection, and so is one whose new
  // form would not fit with its terminator.
  if (strcmp(shown, data->Buf) == 0 || shown_len >= data->BufSize) return 0;
  int n = data->CursorPos;
  if (n < 0) n = 0;
  if (n > data->BufTextLen) n = data->BufTextLen;
  if (n > 1023) n = 1023;
  // The cursor is a byte offset and the conversion changes lengths, so the part before it is
  // converted by itself and measured. With two letters and a 6-byte run before it, a cursor at 8
  // moves to 5.
  char head[1024];
  memcpy(head, data->Buf, (size_t)n);
  head[n] = 0;
  emoji_restore(head, restored);
  char head_shown[1024];
  emoji_display(restored, head_shown, sizeof(head_shown));
  const int cursor = (int)strlen(head_shown);
  // Changes go through the callback's own calls so that Dear ImGui keeps its length and edit state
  // in step. They move the cursor, so it is set afterwards.
  data->DeleteChars(0, data->BufTextLen);
  data->InsertChars(0, shown);
  data->CursorPos = data->SelectionStart = data->SelectionEnd = cursor;
  return 0;
}

static bool s_chat_input_active() {
  return s_active_chat_input != 0 && ImGui::GetCurrentContext() && ImGui::GetActiveID() == s_active_chat_input;
}

static bool s_has_run(const char *text) {
  size_t start = 0, len = 0;
  return recomp_emoji_scan(text, strlen(text), 0, &start, &len) != 0;
}

// Text bound for the active chat input that needs the sprite form (or that
// must follow such text) is kept for its callback; true when taken.
static bool s_take_pending(const char *text) {
  if (!s_chat_input_active() || (s_pending.empty() && !s_has_run(text))) return false;
  std::string shown(strlen(text) + 1, 0);
  emoji_display(text, shown.data(), shown.size());
  s_pending += shown.c_str();
  return true;
}

// Empties the event's text when it was taken, so that Dear ImGui does not enter the same
// characters a second time. The text need not be terminated within size.
void launcher_emoji_text_event(char *text, size_t size) {
  if (!text || size == 0) return;
  const std::string in(text, strnlen(text, size));
  if (s_take_pending(in.c_str())) text[0] = 0;
}

// Has to come after the chat inputs were drawn, since their callback is what collects the text;
// anything left over would otherwise turn up in an input that is active later.
void launcher_emoji_frame_end(void) { s_pending.clear(); }

// The clipboard handlers found when hooking; the two wrappers below pass on to them.
static const char *(*s_clip_get)(void *);
static void (*s_clip_set)(void *, const char *);

static const char *s_clipboard_get(void *user) {
  const char *raw = s_clip_get ? s_clip_get(user) : nullptr;
  // The empty string makes the paste itself insert nothing; the text goes in through the input's
  // callback instead.
  if (raw && s_take_pending(raw)) return "";
  return raw;
}

static void s_clipboard_set(void *user, const char *text) {
  if (!s_clip_set) return;
  // Other programs have no use for the sprite characters, so copied text gets its real emoji back,
  // without a length limit.
  const std::string restored = s_restore(text, (size_t)-1);
  s_clip_set(user, restored.c_str());
}

void launcher_emoji_hook_clipboard(void) {
  ImGuiIO &io = ImGui::GetIO();
  // Calling this again changes nothing while the wrappers are installed. Without the comparison a
  // second call would save the wrapper as its own predecessor, and it would call itself without
  // end.
  if (io.GetClipboardTextFn != s_clipboard_get) {
    s_clip_get = io.GetClipboardTextFn;
    io.GetClipboardTextFn = s_clipboard_get;
  }
  if (io.SetClipboardTextFn != s_clipboard_set) {
    s_clip_set = io.SetClipboardTextFn;
    io.SetClipboardTextFn = s_clipboard_set;
  }
}

// ---- Atlas

void launcher_emoji_atlas_add(ImFont *font, float font_size, int px) {
  g_emoji_font = font;
  // A new size renders every sprite again but keeps its place and code point, so sprite characters
  // already in a text stay valid. Those past the byte cap, or all of them with px at 0, keep their
  // run and show as text.
  if (px != g_emoji_px) {
    g_emoji_px = px;
    int64_t bytes = 0;
    for (EmojiSprite &s : g_emoji_sprites) {
      s.rendered = 0;
      s.pixels.clear();
      s.width = s.height = 0;
      RecompEmojiImage img{};
      if (px > 0 && bytes < kEmojiSpriteByteCap && recomp_emoji_render(s.text.data(), s.text.size(), px, &img, 0, 0)) {
        s.width = img.width;
        s.height = img.height;
        s.pixels.assign(img.pixels, img.pixels + (size_t)img.width * img.height * 4);
        s.rendered = 1;
        bytes += (int64_t)img.width * img.height * 4;
        recomp_emoji_free(&img);
      }
    }
    g_emoji_sprite_bytes = bytes;
  }
  ImFontAtlas *atlas = ImGui::GetIO().Fonts;
  for (EmojiSprite &s : g_emoji_sprites) {
    // A rectangle index belongs to one set-up of the atlas, so each call starts from none; -1
    // makes the fill step pass the sprite over.
    s.glyph = -1;
    if (!font || !s.rendered || s.width <= 0 || s.height <= 0) continue;
    // This only reserves space, so it has to happen before the atlas is built. The advance is one
    // pixel more than the width, and the offset centres the sprite on the line: a font size of 16
    // and a height of 20 give -2, two pixels above the top.
    s.glyph = atlas->AddCustomRectFontGlyph(font, (ImWchar)s.codepoint, s.width, s.height, (float)s.width + 1,
                                            ImVec2(0, (font_size - (float)s.height) / 2));
  }
  g_emoji_atlas_dirty = false;
}

void launcher_emoji_atlas_fill(void) {
  ImFontAtlas *atlas = ImGui::GetIO().Fonts;
  s_sprite_uv.clear();
  unsigned char *tex = nullptr;
  int tw = 0, th = 0;
  // Builds the atlas if that has not happened yet; the rectangles have no position before. The
  // pixels must be written before the texture is uploaded.
  atlas->GetTexDataAsRGBA32(&tex, &tw, &th);
  if (!tex) return;
  for (const EmojiSprite &s : g_emoji_sprites) {
    if (s.glyph < 0) continue;
    const ImFontAtlasCustomRect *r = atlas->GetCustomRectByIndex(s.glyph);
    // 0xFFFF marks a rectangle the packer found no room for.
    if (!r || r->X == 0xFFFF || r->X + s.width > tw || r->Y + s.height > th) continue;
    // Copied row by row, as the atlas is wider than the sprite. In an atlas 512 wide, a sprite at
    // X 10, Y 3 starts at byte (3 * 512 + 10) * 4 = 6184.
    for (int y = 0; y < s.height; y++)
      memcpy(tex + ((size_t)(r->Y + y) * tw + r->X) * 4, s.pixels.data() + (size_t)y * s.width * 4,
             (size_t)s.width * 4);
    ImVec2 uv0, uv1;
    atlas->CalcCustomRectUV(r, &uv0, &uv1);
    // A glyph's quad uses these four corners, which is how launcher_emoji_untint tells sprites
    // from letters.
    for (const ImVec2 &c : {uv0, ImVec2(uv1.x, uv0.y), uv1, ImVec2(uv0.x, uv1.y)}) s_sprite_uv.insert(s_uv_key(c.x, c.y));
  }
}

// Runs on finished draw data before it is rendered. The texture is multiplied by the vertex
// colour, so white shows a sprite in its own colours; alpha is kept so that faded text fades its
// emoji too: 0x80202020 becomes 0x80FFFFFF.
void launcher_emoji_untint(ImDrawData *draw_data) {
  if (!draw_data || s_sprite_uv.empty()) return;
  for (int i = 0; i < draw_data->CmdListsCount; i++) {
    ImDrawList *list = draw_data->CmdLists[i];
    for (ImDrawVert &v : list->VtxBuffer)
      if (s_sprite_uv.count(s_uv_key(v.uv.x, v.uv.y))) v.col = (v.col & IM_COL32_A_MASK) | (IM_COL32_WHITE & ~IM_COL32_A_MASK);
  }
}

// The list and its lookup go together because one holds indexes into the other. Sprite characters
// still in a text lose their run, and no new sprites are made until launcher_emoji_atlas_add sets
// a size.
void launcher_emoji_reset(void) {
  s_sprite_uv.clear();
  g_emoji_sprites.clear();
  g_emoji_lookup.clear();
  g_emoji_sprite_bytes = 0;
  g_emoji_atlas_dirty = false;
  g_emoji_px = 0;
}

// ---- Chat panel

// A line's fields cut at their size: a source need not terminate them.
template <size_t N>
static void s_field(char (&out)[N], const char (&in)[N]) {
  const size_t n = strnlen(in, N - 1);
  memcpy(out, in, n);
  out[n] = 0;
}

static void s_trim_in_place(char *s) {
  size_t skip = 0;
  while (s[skip] == ' ') skip++;
  // The ranges overlap, hence memmove; the extra byte moves the terminator along. Only spaces are
  // trimmed.
  memmove(s, s + skip, strlen(s + skip) + 1);
  size_t n = strlen(s);
  while (n > 0 && s[n - 1] == ' ') s[--n] = 0;
}

void draw_chat_panel(LauncherModel *m, const LauncherTheme *th, const ChatPanelIo *io, const char *id,
                     const char *title, const char *empty_text, const char *hint, const char *send_failed,
                     char *input, size_t input_size, int32_t *last_serial, uint8_t *refocus) {
  ImGui::PushID(id);
  ImGui::PushStyleColor(ImGuiCol_Text, launcher_imgui_color(th->accent));
  ImGui::TextUnformatted(T(title));
  ImGui::PopStyleColor();
  ImGui::Spacing();

  // Leaves room for the input row: of 300 pixels with a frame height of 24, the log gets 266. In a
  // low window it keeps 80.
  float log_h = ImGui::GetContentRegionAvail().y - (ImGui::GetFrameHeight() + 10);
  if (log_h < 80) log_h = 80;
  if (ImGui::BeginChild("##chat_log", ImVec2(0, log_h), true)) {
    ImGui::PushTextWrapPos(0.0f);
    const int count = io && io->count ? io->count(io->user) : 0;
    int32_t serial = last_serial ? *last_serial : 0;
    bool fetched = false;
    if (count < 1) {
      ImGui::PushStyleColor(ImGuiCol_Text, launcher_imgui_color(th->text_muted));
      ImGui::TextUnformatted(T(empty_text));
      ImGui::PopStyleColor();
    }
    for (int i = 0; i < count && io->get; i++) {
      RecompLauncherCNetplayChatLine raw{};
      if (!io->get(io->user, i, &raw)) continue;
      // Taken before the ignore test, so a hidden line still counts as the newest one.
      serial = raw.seq;
      fetched = true;
      RecompLauncherCNetplayChatLine line{};
      s_field(line.name, raw.name);
      s_field(line.message_id, raw.message_id);
      s_field(line.account_id, raw.account_id);
      s_field(line.text, raw.text);
      char shown[640];
      if (raw.is_system) {
        emoji_display(line.text, shown, sizeof(shown));
        ImGui::PushStyleColor(ImGuiCol_Text, launcher_imgui_color(th->text_muted));
        ImGui::TextUnformatted(shown);
        ImGui::PopStyleColor();
        continue;
      }
      // The player's own lines are shown whatever the list says; system lines were already handled
      // above.
      if (!raw.is_self && recomp_moderation_is_ignored(line.account_id)) continue;
      ImGui::PushID(i);
      char name[128];
      emoji_display(line.name[0] ? line.name : "?", name, sizeof(name));
      ImGui::PushStyleColor(ImGuiCol_Text, launcher_imgui_color(raw.is_self ? th->success : th->primary));
      ImGui::TextUnformatted(name);
      ImGui::PopStyleColor();
      // The menu attaches to the item drawn last, so this has to follow the name directly, before
      // the message text.
      if (!raw.is_self) np_player_menu(m, th, line.account_id, line.name, line.message_id);
      ImGui::SameLine(0, 6);
      emoji_display(line.text, shown, sizeof(shown));
      ImGui::TextUnformatted(shown);
      ImGui::PopID();
    }
    // Scrolls to the end only when the newest line has changed, so that someone reading further up
    // is not pulled down on every frame.
    if (fetched && last_serial && serial != *last_serial) {
      ImGui::SetScrollHereY(1.0f);
      *last_serial = serial;
    }
    ImGui::PopTextWrapPos();
  }
  ImGui::EndChild();

  // Enter takes the focus from the input, so the previous frame asked for it back. The call
  // applies to the next widget and must stand right before the input.
  if (refocus && *refocus) {
    ImGui::SetKeyboardFocusHere();
    *refocus = 0;
  }
  // Leaves 72 pixels for the Send button and 8 for the gap.
  ImGui::SetNextItemWidth(ImGui::GetContentRegionAvail().x - 72 - 8);
  const bool enter = ImGui::InputTextWithHint(
      "##chat_edit", T(hint), input, input_size,
      ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_CallbackEdit | ImGuiInputTextFlags_CallbackAlways,
      emoji_input_callback);
  if (ImGui::IsItemActive())
    s_active_chat_input = ImGui::GetItemID();
  else if (s_active_chat_input == ImGui::GetItemID())
    s_active_chat_input = 0;
  if (enter && refocus) *refocus = 1;
  ImGui::SameLine(0, 8);
  const bool send = ImGui::Button(T("Send"), ImVec2(72, 0));
  if ((enter || send) && input) {
    s_trim_in_place(input);
    if (input[0]) {
      char restored[1024];
      emoji_restore(input, restored);
      // A missing send function counts as a failure. The input is emptied only on 0, so a message
      // that was not sent stays there to be tried again.
      const int32_t r = io && io->send ? io->send(io->user, restored) : -1;
      if (r == 0)
        input[0] = 0;
      else
        snprintf(m->lobby_notice, sizeof(m->lobby_notice), "%s", T(send_failed));
    }
  }
  ImGui::PopID();
}

// ---- Player menu

static void s_muted(const LauncherTheme *th, const char *text) {
  ImGui::PushStyleColor(ImGuiCol_Text, launcher_imgui_color(th->text_muted));
  ImGui::TextUnformatted(text);
  ImGui::PopStyleColor();
}

static void s_tooltip(const char *text) {
  if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", T(text));
}

void np_player_menu(LauncherModel *m, const LauncherTheme *th, const char *account_id, const char *name,
                    const char *message_id) {
  if (m->netplay_mode != 2) return;
  // Plain text has no ID of its own, so the popup needs a name; the caller's pushed row number
  // keeps the menus of different lines apart.
  if (!ImGui::BeginPopupContextItem("##player_menu")) return;
  char title[96];
  emoji_display(name && *name ? name : "Player", title, sizeof(title));
  s_muted(th, title);
  ImGui::Separator();
  // Moderation is keyed by account, so without one the menu can only explain itself.
  if (!account_id || !*account_id) {
    s_muted(th, T("Signed-out players cannot be ignored:"));
    s_muted(th, T("there is no account to remember."));
    ImGui::EndPopup();
    return;
  }
  // 0 is neither, 1 ignored, 2 blocked. Blocking includes ignoring, so at 2 the first entry is
  // ticked but disabled.
  const int level = recomp_moderation_level(account_id);
  if (ImGui::MenuItem(T("Ignore Player"), nullptr, level != 0, level != 2))
    recomp_moderation_set(account_id, name, level == 0 ? 1 : 0);
  s_tooltip(level == 2 ? "Already blocked, which includes this" : "Hide their chat. They can still be in your lobby.");
  // Unblocking goes straight to 0, even if the player had been ignored before.
  if (ImGui::MenuItem(T("Block Player"), nullptr, level == 2))
    recomp_moderation_set(account_id, name, level == 2 ? 0 : 2);
  s_tooltip("Hide their chat, hide them from the lists, and ask the matchmaker not to pair you.");
  const RecompLauncherCNetplayCallbacks *cb = m->netplay;
  if (message_id && *message_id && m->netplay_offered && cb && cb->cb_chat_report) {
    ImGui::Separator();
    if (ImGui::MenuItem(T("Report Message..."))) {
      // Copied into the model because the dialog outlives this menu and the chat line's buffers.
      // Note, status and reason are reset so that nothing carries over from an earlier report.
      snprintf(m->report_message_id, sizeof(m->report_message_id), "%s", message_id);
      snprintf(m->report_name, sizeof(m->report_name), "%s", name && *name ? name : "Player");
      m->report_note[0] = 0;
      m->report_status[0] = 0;
      m->report_reason = 0;
      m->report_open = 1;
    }
    s_tooltip("Send this line to the server's moderation queue. The server records what IT relayed, not text from "
              "here.");
  }
  ImGui::Separator();
  // Only a flag is set here: a popup's ID depends on the ID stack, so one opened inside this menu
  // would not be the one the dialog looks for.
  if (ImGui::MenuItem(T("Moderation list..."))) m->moderation_list_open = 1;
  ImGui::EndPopup();
}

// ---- Mode card

bool np_mode_card(const LauncherTheme *th, const char *id, const char *title, const char *text, float width,
                  bool primary) {
  ImGui::PushID(id);
  const ImVec2 top = ImGui::GetCursorScreenPos();
  // One invisible button takes the input for the whole card, and the look is painted over its
  // area. Focus counts like hovering, so keyboard and gamepad navigation show the card too.
  const bool clicked = ImGui::InvisibleButton("##card", ImVec2(width, 150));
  const bool hot = ImGui::IsItemHovered() || ImGui::IsItemFocused();
  ImDrawList *dl = ImGui::GetWindowDrawList();
  const ImVec2 bottom(top.x + width, top.y + 150);
  dl->AddRectFilled(top, bottom, launcher_imgui_u32(hot ? th->hover : th->panel), 10);
  if (hot)
    dl->AddRect(top, bottom, launcher_imgui_u32(primary ? th->primary : th->info), 10, 0, 2);
  else
    dl->AddRect(top, bottom, launcher_imgui_u32(th->border), 10, 0, 1);
  const char *shown_title = T(title);
  dl->AddText(ImVec2(top.x + 20, top.y + 18), launcher_imgui_u32(primary ? th->accent : th->text), shown_title);
  const char *shown_text = T(text);
  // The text starts 20 pixels in and wraps at width - 48, which leaves 28 on the right: a card 300
  // wide wraps at 252.
  dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(), ImVec2(top.x + 20, top.y + 50), launcher_imgui_u32(th->text_muted),
              shown_text, nullptr, width - 48);
  // Moves on by the card's 150 pixels and a gap of 14; the empty item makes the layout take
  // account of the new position.
  ImGui::SetCursorScreenPos(ImVec2(top.x, top.y + 164));
  ImGui::Dummy(ImVec2(0, 0));
  ImGui::PopID();
  return clicked;
}

// ---- Dialogs

static void s_center_next(float width) {
  const ImGuiViewport *vp = ImGui::GetMainViewport();
  // The position applies only when the dialog appears, so it can be dragged afterwards. A height
  // of 0 lets it fit its content.
  ImGui::SetNextWindowPos(ImVec2(vp->Pos.x + vp->Size.x * 0.5f, vp->Pos.y + vp->Size.y * 0.5f), ImGuiCond_Appearing,
                          ImVec2(0.5f, 0.5f));
  ImGui::SetNextWindowSize(ImVec2(width, 0));
}

void draw_moderation_list_modal(LauncherModel *m, const LauncherTheme *th) {
  const char *title = T("Ignored & Blocked");
  // The flag asks for the dialog and the test keeps it from being opened anew on each frame. The
  // translated title is also the popup's ID, so opening and drawing must use the same text.
  if (m->moderation_list_open == 1 && !ImGui::IsPopupOpen(title)) ImGui::OpenPopup(title);
  s_center_next(520);
  if (!ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  if (recomp_moderation_count() < 1) {
    ImGui::TextUnformatted(T("Nobody is ignored or blocked."));
    s_muted(th, T("Right-click a player's name to add one."));
  } else {
    s_muted(th, T("Names are only labels -- the list follows the account, so renaming does not escape it."));
    ImGui::Spacing();
    if (ImGui::BeginTable("##mod_list", 3,
                          ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg)) {
      ImGui::TableSetupColumn(T("Player"), ImGuiTableColumnFlags_WidthStretch);
      ImGui::TableSetupColumn(T("State"), ImGuiTableColumnFlags_WidthFixed, 90);
      ImGui::TableSetupColumn("", ImGuiTableColumnFlags_WidthFixed, 90);
      const int count = recomp_moderation_count();
      for (int i = 0; i < count; i++) {
        char id[40], name[64], shown[96];
        int level = 0;
        if (!recomp_moderation_get(i, id, sizeof(id), name, sizeof(name), &level)) continue;
        ImGui::PushID(i);
        ImGui::TableNextRow();
        ImGui::TableNextColumn();
        emoji_display(name[0] ? name : "(unknown)", shown, sizeof(shown));
        ImGui::TextUnformatted(shown);
        ImGui::TableNextColumn();
        ImGui::PushStyleColor(ImGuiCol_Text, launcher_imgui_color(level == 2 ? th->warning : th->text_muted));
        ImGui::TextUnformatted(T(level == 2 ? "Blocked" : "Ignored"));
        ImGui::PopStyleColor();
        ImGui::TableNextColumn();
        const bool remove = ImGui::Button(T("Remove"), ImVec2(84, 0));
        ImGui::PopID();
        // Removal changes the list being walked, so the loop ends here, after the row's ID was
        // popped; the remaining rows are back on the next frame.
        if (remove) {
          recomp_moderation_remove(i);
          break;
        }
      }
      ImGui::EndTable();
    }
  }
  ImGui::Spacing();
  if (ImGui::Button(T("Close"), ImVec2(120, 0))) {
    // The flag must be cleared as well, or the next frame would open the dialog again.
    m->moderation_list_open = 0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::EndPopup();
}

namespace {
// key is what the report carries, independent of the language; label is what the player sees,
// translated when drawn.
struct Reason {
  const char *key, *label;
};
// report_reason is an index into these seven rows, so the range check and the loop in the report
// dialog have to change with them.
const Reason kReasons[] = {
    {"harassment", "Harassment"}, {"hate_speech", "Hate speech"},   {"threats", "Threats"},
    {"sexual_content", "Sexual content"}, {"spam", "Spam"}, {"cheating_claim", "Cheating claim"},
    {"other", "Something else"},
};
}  // namespace

void draw_netplay_report_modal(LauncherModel *m, const LauncherTheme *th) {
  const char *title = T("Report Message");
  if (m->report_open == 1 && !ImGui::IsPopupOpen(title)) ImGui::OpenPopup(title);
  s_center_next(520);
  if (!ImGui::BeginPopupModal(title, nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
  s_muted(th, T("Reporting a message from"));
  ImGui::SameLine(0, 5);
  char shown[96];
  emoji_display(m->report_name, shown, sizeof(shown));
  ImGui::TextUnformatted(shown);

  ImGui::Spacing();
  // Done before the table is indexed; a value out of range falls back to the first reason.
  if (m->report_reason < 0 || m->report_reason > 6) m->report_reason = 0;
  s_muted(th, T("Reason"));
  ImGui::SetNextItemWidth(260);
  if (ImGui::BeginCombo("##report_reason", T(kReasons[m->report_reason].label))) {
    for (int i = 0; i < 7; i++)
      if (ImGui::Selectable(T(kReasons[i].label), i == m->report_reason)) m->report_reason = i;
    ImGui::EndCombo();
  }

  ImGui::Spacing();
  s_muted(th, T("Anything to add (optional)"));
  ImGui::SetNextItemWidth(460);
  ImGui::InputTextWithHint("##report_note", T("What happened, in a sentence"), m->report_note,
                           sizeof(m->report_note));

  ImGui::Spacing();
  ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + 460);
  ImGui::PushStyleColor(ImGuiCol_Text, launcher_imgui_color(th->text_muted));
  ImGui::TextWrapped("%s", T("The server already has the message and records its own copy, along with a little of "
                             "the conversation around it. Nothing is sent from here except the reason and your note."));
  ImGui::PopStyleColor();
  ImGui::PopTextWrapPos();

  if (m->report_status[0]) {
    ImGui::Spacing();
    ImGui::PushStyleColor(ImGuiCol_Text, launcher_imgui_color(th->warning));
    ImGui::TextUnformatted(m->report_status);
    ImGui::PopStyleColor();
  }

  ImGui::Spacing();
  if (ImGui::Button(T("Cancel"), ImVec2(120, 0))) {
    m->report_open = 0;
    ImGui::CloseCurrentPopup();
  }
  ImGui::SameLine();
  const RecompLauncherCNetplayCallbacks *cb = m->netplay;
  // Evaluated on each frame, so the button goes grey if the callback or the message ID is no
  // longer there while the dialog is open.
  const bool can_send = m->netplay_offered && cb && cb->cb_chat_report && m->report_message_id[0];
  ImGui::BeginDisabled(!can_send);
  if (ImGui::Button(T("Send Report"), ImVec2(150, 0)) && can_send) {
    char note[1024];
    emoji_restore(m->report_note, note);
    // The callback takes a list of message IDs; this dialog reports one.
    const char *ids[1] = {m->report_message_id};
    // On failure the dialog stays open with its note and shows the status; on success it closes
    // and the confirmation goes to the lobby notice.
    if (cb->cb_chat_report(cb->user, ids, 1, kReasons[m->report_reason].key, note) != 0) {
      snprintf(m->report_status, sizeof(m->report_status), "%s",
               T("Could not send the report. Are you still connected?"));
    } else {
      m->report_open = 0;
      snprintf(m->lobby_notice, sizeof(m->lobby_notice), "%s", T("Report sent to the moderation queue."));
      ImGui::CloseCurrentPopup();
    }
  }
  ImGui::EndDisabled();
  ImGui::EndPopup();
}

// Call this on every frame, also while both dialogs are closed, since it is here that the flags
// set by the player menu are noticed.
void draw_moderation_modals(LauncherModel *m, const LauncherTheme *th) {
  draw_moderation_list_modal(m, th);
  draw_netplay_report_modal(m, th);
}
