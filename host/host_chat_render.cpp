// Chat text rendering: the chat font, two glyph caches, software drawing of
// the chat panel and the seat name tags into 32-bit images (0xAARRGGBB,
// straight alpha), and the overlay quads the renderers composite.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "host/atomic_file.h"
#include "host/host_chat.h"
#include "host/host_chat_internal.h"
#include "host/host_clock.h"
#include "host/host_descriptor.h"
#include "host/host_paths.h"

#define STBTT_STATIC
#define STB_TRUETYPE_IMPLEMENTATION
#include <stb/stb_truetype.h>

namespace {

// Draws the chat into images and hands them out as quads. Text becomes cells of code point and
// colour, each cell maps to a glyph slot in the cache chosen by set_font_px, and the glyph's
// coverage is blended into an image. host_chat_overlay gathers the name tags, whose images are
// kept per seat, and then the panel from host_chat_render, which draws again only when its content
// key or size changes. The helpers share s_cache and the s_target fields, so both must be set
// before anything is measured or drawn. Nothing is shown until host_chat_load_font has accepted a
// font.
constexpr long kFontBytesMax = 32L << 20;
// 224 slots for code points 32 to 255 and 24 for 0x2010 to 0x2027; must agree with SlotOf.
constexpr int kGlyphSlots = 248;
constexpr int kQuestionSlot = '?' - 32;
// Enough for the longest entry: 63 bytes of sender, 2 of separator and 255 of text make 320, and a
// cell uses up at least one byte.
constexpr int kCellsMax = 320;
constexpr int kRowsMax = 96;
constexpr int kEntriesMax = kChatLinesMax + 1;  // the lines and the notice
// Eight seats and the panel need nine at most.
constexpr int kQuadsMax = 16;
constexpr int kTagCellsMax = 16;

constexpr uint32_t kNoticeColor = 0xFFB347;
constexpr uint32_t kSystemColor = 0x7CE38B;
constexpr uint32_t kSelfColor = 0xFFD54F;
constexpr uint32_t kTextColor = 0xF5F1E6;
constexpr uint32_t kWhite = 0xFFFFFF;
// The count must stay 8, because EntryCells picks a colour with the low three bits of a hash.
constexpr uint32_t kNameColors[8] = {0x4FC3F7, 0xBA68C8, 0x81C784, 0xF06292,
                                     0x4DD0E1, 0x9FA8FF, 0xFF7A7A, 0xC5E1A5};

// One rendered glyph. The bitmap holds 8-bit coverage, belongs to the cache and is null for a
// glyph without a shape, such as the space. Offsets run from the pen position on the baseline,
// with negative y above it.
struct ChatGlyph {
  uint8_t *bitmap;
  int32_t width, height;
  int32_t x_offset, y_offset;
  float advance;
  int32_t ready;
  int32_t missing;  // the font lacks it: drawn as "?"
};

// Glyphs of a single pixel size; px 0 marks an empty cache.
struct ChatGlyphCache {
  ChatGlyph slots[kGlyphSlots];
  int32_t px;
  float scale;
  int32_t ascent, descent;
};

struct ChatCell {
  uint32_t code_point;
  uint32_t color;
};

// One wrapped row. The cells point into s_runs, so a row is good only until that run is filled
// again.
struct PanelRow {
  const ChatCell *cells;
  int32_t count;
  int32_t width;
  float alpha;
};

// stb_truetype keeps a pointer to the font data in info, so bytes must live as long as info is
// used.
struct ChatFont {
  uint8_t *bytes;
  stbtt_fontinfo info;
  bool loaded;
};

ChatFont s_font;
// Cache 0 serves the panel and cache 1 the tags. With a single one, their different sizes would
// throw out each other's glyphs every frame.
ChatGlyphCache s_caches[2];
ChatGlyphCache *s_cache = &s_caches[0];
int32_t s_generation;

// The current target image.
uint32_t *s_target;
int s_target_w, s_target_h;

// The buffer only grows: capacity counts the pixels allocated, width and height the part in use.
// The key stands for the content last drawn.
struct PanelImage {
  uint32_t *pixels;
  int32_t width, height;
  size_t capacity;
  uint64_t key;
  int32_t generation;
};
PanelImage s_panel;

// One run per panel entry, as the rows point into them until they are drawn. The extra last run is
// scratch for the input line and for tag text, each drawn before the run is filled again.
ChatCell s_runs[kEntriesMax + 1][kCellsMax];
HostChatQuad s_quads[kQuadsMax];
HostChatQuad s_handed[kQuadsMax];

// Zeroing also sets px to 0, so the next set_font_px computes the scale anew instead of returning
// early.
void ClearCache(ChatGlyphCache *cache) {
  for (ChatGlyph &g : cache->slots) free(g.bitmap);
  memset(cache, 0, sizeof(*cache));
}

// 'A' (65) gets slot 33 and 0x2014 gets 228. Code points outside both ranges share the slot of
// '?'.
int SlotOf(uint32_t cp) {
  if (cp >= 32 && cp <= 255) return (int)cp - 32;
  if (cp >= 0x2010 && cp <= 0x2027) return 224 + (int)(cp - 0x2010);
  return kQuestionSlot;
}

void FillSlot(ChatGlyph *g, int glyph_index) {
  float scale = s_cache->scale;
  int advance = 0, bearing = 0;
  stbtt_GetGlyphHMetrics(&s_font.info, glyph_index, &advance, &bearing);
  g->advance = (float)advance * scale;
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  if (stbtt_GetGlyphBox(&s_font.info, glyph_index, &x0, &y0, &x1, &y1)) {
    // Font coordinates grow upwards and image rows downwards, so y1 gives the top edge. Rounding
    // outwards keeps the edge pixels: at scale 0.01 a box from -20 to 1450 spans rows -15 to 1, a
    // height of 16.
    int bx0 = (int)std::floor((float)x0 * scale), by0 = (int)std::floor((float)-y1 * scale);
    int bx1 = (int)std::ceil((float)x1 * scale), by1 = (int)std::ceil((float)-y0 * scale);
    g->width = bx1 - bx0;
    g->height = by1 - by0;
    g->x_offset = bx0;
    g->y_offset = by0;
    if (g->width > 0 && g->height > 0 && scale > 0) {
      g->bitmap = static_cast<uint8_t *>(malloc((size_t)g->width * (size_t)g->height));
      if (g->bitmap)
        stbtt_MakeGlyphBitmap(&s_font.info, g->bitmap, g->width, g->height, g->width, scale, scale, glyph_index);
    }
  }
  // Set even when the bitmap could not be allocated: the glyph then takes its space but draws
  // nothing, and is not tried again.
  g->ready = 1;
}

int Round(double v) { return (int)std::lround(v); }

// ---- Drawing operations

void set_font_px(int cache, int px) {
  s_cache = &s_caches[cache];
  if (s_cache->px == px) return;
  ClearCache(s_cache);
  s_cache->px = px;
  int ascent = 0, descent = 0, gap = 0;
  stbtt_GetFontVMetrics(&s_font.info, &ascent, &descent, &gap);
  s_cache->scale = ascent != descent ? (float)px / (float)(ascent - descent) : 0.0f;
  s_cache->ascent = Round((float)ascent * s_cache->scale);
  s_cache->descent = Round((float)-descent * s_cache->scale);
}

// Returns the slot to draw for a code point and fills it on first use. A glyph the font lacks is
// remembered as missing and leads to '?'. If '?' itself is missing, its empty slot is returned,
// which ends the recursion.
int glyph(uint32_t cp) {
  int slot = SlotOf(cp);
  ChatGlyph *g = &s_cache->slots[slot];
  if (g->ready) return g->missing ? kQuestionSlot : slot;
  // An unsupported code point shares this slot, so '?' must be loaded here; otherwise the slot
  // would keep the shape of whichever character came first.
  if (slot == kQuestionSlot && cp != '?') return glyph('?');
  int index = stbtt_FindGlyphIndex(&s_font.info, (int)cp);
  if (index == 0 && cp != ' ') {
    g->ready = 1;
    g->missing = 1;
    return cp == '?' ? slot : glyph('?');
  }
  FillSlot(g, index);
  return slot;
}

// Decodes UTF-8 into cells from index count on and returns the new count, so calls can be chained.
// The bytes E2 80 94 become 0x2014. A byte that starts no whole sequence becomes one '?'. A
// sequence cut off by the terminator fails the continuation test, so reading stops there.
int push_text(ChatCell *cells, int count, const char *text, uint32_t color) {
  const uint8_t *p = reinterpret_cast<const uint8_t *>(text ? text : "");
  while (count < kCellsMax && *p) {
    uint32_t cp = *p;
    int n = 1;
    if (cp >= 0x80) {
      int len = (cp & 0xE0) == 0xC0 ? 2 : (cp & 0xF0) == 0xE0 ? 3 : (cp & 0xF8) == 0xF0 ? 4 : 0;
      bool whole = len > 0;
      for (int i = 1; whole && i < len; i++) whole = (p[i] & 0xC0) == 0x80;
      if (whole) {
        cp = len == 2 ? cp & 0x1F : len == 3 ? cp & 0x0F : cp & 0x07;
        for (int i = 1; i < len; i++) cp = cp << 6 | (p[i] & 0x3F);
        n = len;
      } else {
        cp = '?';
      }
    }
    cells[count++] = {cp, color};
    p += n;
  }
  return count;
}

// Lays a colour over a pixel with straight alpha. An empty pixel takes the colour as it is, since
// it has none of its own to mix in.
void BlendPixel(uint32_t *d, int a, uint32_t color) {
  uint32_t da = *d >> 24;
  if (a >= 255 || da == 0) {
    *d = (uint32_t)(a > 255 ? 255 : a) << 24 | color;
    return;
  }
  // The multiplication and shift divide by 255. Alpha 128 over an opaque pixel leaves 255 * 127 /
  // 255 = 127 of the old one, and the sum is 255 again.
  uint32_t dd = (da * (uint32_t)(255 - a) * 32897u) >> 23;
  uint32_t out = (uint32_t)a + dd;
  uint32_t rgb = 0;
  for (int shift = 0; shift <= 16; shift += 8) {
    uint32_t s = color >> shift & 0xFF, t = *d >> shift & 0xFF;
    rgb |= ((s * (uint32_t)a + t * dd) / out) << shift;
  }
  *d = out << 24 | rgb;
}

void draw_glyph(int slot, int x, int y, uint32_t color, int alpha) {
  const ChatGlyph *g = &s_cache->slots[slot];
  if (!g->bitmap) return;
  for (int row = 0; row < g->height; row++) {
    int ty = y + g->y_offset + row;
    if (ty < 0 || ty >= s_target_h) continue;
    for (int col = 0; col < g->width; col++) {
      int tx = x + g->x_offset + col;
      if (tx < 0 || tx >= s_target_w) continue;
      int c = g->bitmap[row * g->width + col];
      // Below 255 the product would come out as alpha 0.
      if (c * alpha <= 254) continue;
      BlendPixel(&s_target[(size_t)ty * s_target_w + tx], c * alpha / 255, color);
    }
  }
}

// Fills from the left edge of the target, cut to its bounds. Full alpha overwrites the pixels,
// anything less is blended.
void fill_rect(int y, int width, int height, uint32_t color, int alpha) {
  if (alpha <= 0 || width <= 0) return;
  if (y < 0) {
    height += y;
    y = 0;
  }
  if (width > s_target_w) width = s_target_w;
  if (y + height > s_target_h) height = s_target_h - y;
  for (int row = y; row < y + height; row++) {
    uint32_t *d = &s_target[(size_t)row * s_target_w];
    for (int x = 0; x < width; x++) {
      if (alpha >= 255)
        d[x] = 0xFFu << 24 | color;
      else
        BlendPixel(&d[x], alpha, color);
    }
  }
}

void draw_cells(const ChatCell *cells, int count, int x, int y, int alpha, int shadow) {
  // The pen keeps fractions and is rounded per glyph, so rounding errors do not add up along the
  // row.
  float pen = (float)x;
  for (int i = 0; i < count; i++) {
    int slot = glyph(cells[i].code_point);
    int px = Round(pen);
    draw_glyph(slot, px + shadow, y + shadow, 0, alpha * 220 / 255);
    draw_glyph(slot, px, y, cells[i].color, alpha);
    pen += s_cache->slots[slot].advance;
  }
}

float Advance(const ChatCell &cell) { return s_cache->slots[glyph(cell.code_point)].advance; }

// Rounded-up width of the cells without their trailing spaces.
int CellsWidth(const ChatCell *cells, int count) {
  while (count > 0 && cells[count - 1].code_point == ' ') count--;
  float sum = 0;
  for (int i = 0; i < count; i++) sum += Advance(cells[i]);
  return (int)std::ceil(sum);
}

uint32_t Fnv1a(const char *text) {
  uint32_t h = 0x811C9DC5u;
  for (const uint8_t *p = reinterpret_cast<const uint8_t *>(text); *p; p++) h = (h ^ *p) * 0x01000193u;
  return h;
}

// The old key enters shifted both ways, so the order of the folded values matters as well as the
// values.
void Fold(uint64_t *key, uint64_t v) { *key ^= v + 0x9E3779B97F4A7C15ull + (*key << 6) + (*key >> 2); }

// A null line stands for the notice. System lines and lines without a sender carry no name. The
// name's colour comes from the account where there is one, so it survives a change of name.
int EntryCells(ChatCell *cells, const HostChatLine *line) {
  if (!line) return push_text(cells, 0, g_chat.notice, kNoticeColor);
  if (line->is_system || !line->sender[0]) return push_text(cells, 0, line->text, kSystemColor);
  uint32_t name_color =
      line->is_self ? kSelfColor : kNameColors[Fnv1a(line->account[0] ? line->account : line->sender) & 7];
  int n = push_text(cells, 0, line->sender, name_color);
  n = push_text(cells, n, ": ", name_color);
  return push_text(cells, n, line->text, kTextColor);
}

// Word wrap: the rows of one entry into rows (at most max); their count.
int WrapEntry(const ChatCell *cells, int count, int content, float alpha, PanelRow *rows, int max) {
  int n = 0;
  int i = 0;
  while (i < count && n < max) {
    int start = i, last_space = -1;
    float sum = 0;
    int j = start;
    for (; j < count; j++) {
      float adv = Advance(cells[j]);
      // The first cell is taken even if it is too wide; without that, a narrow panel would never
      // get past it.
      if (j > start && sum + adv > (float)content) break;
      sum += adv;
      if (j > start && cells[j].code_point == ' ') last_space = j;
    }
    // Breaks behind the last space when the row overflowed, else within the word. With room for 8
    // equal cells "hello world" breaks after cell 6, and the next row starts at "w".
    int end = j < count && last_space > start ? last_space + 1 : j;
    rows[n++] = {cells + start, end - start, CellsWidth(cells + start, end - start), alpha};
    i = end;
    while (i < count && cells[i].code_point == ' ') i++;
  }
  return n;
}

// At age 5.175 s the result is 0.5. From 5.35 s on it is 0 or less, which the callers take as
// gone.
float FadeAlpha(double age) {
  if (age < kChatPopupSeconds) return 1.0f;
  return (float)(1.0 - (age - kChatPopupSeconds) / kChatFadeSeconds);
}

bool PanelImageFits(int width, int height) {
  size_t need = (size_t)width * (size_t)height;
  if (s_panel.capacity < need) {
    uint32_t *grown = static_cast<uint32_t *>(realloc(s_panel.pixels, need * sizeof(uint32_t)));
    // A failed realloc leaves the old block allocated, so it is freed here. The reset also clears
    // the key, so a later call draws anew.
    if (!grown) {
      free(s_panel.pixels);
      s_panel = {};
      return false;
    }
    s_panel.pixels = grown;
    s_panel.capacity = need;
  }
  s_panel.width = width;
  s_panel.height = height;
  // The drawing blends onto what is there, so the image must start fully transparent.
  memset(s_panel.pixels, 0, need * sizeof(uint32_t));
  return true;
}

// Draws a seat's tag with text size t and outline width o. The outline goes first, then the text
// on top, and last the whole image is made translucent. On failure the tag has no image, which
// makes host_chat_overlay try again next time.
bool BuildTag(HostChatTag *tag, int t, int o) {
  set_font_px(1, t);
  ChatCell *cells = s_runs[kEntriesMax];
  int count = push_text(cells, 0, tag->name, kWhite);
  if (count > kTagCellsMax) count = kTagCellsMax;
  int text_w = CellsWidth(cells, count);
  int w = text_w + 2 * o + 2, h = s_cache->ascent + s_cache->descent + 2 * o + 1;
  free(tag->image);
  tag->image = static_cast<uint32_t *>(calloc((size_t)w * (size_t)h, sizeof(uint32_t)));
  if (!tag->image) return false;
  s_target = tag->image;
  s_target_w = w;
  s_target_h = h;
  int baseline = s_cache->ascent + o;
  // The outline: each glyph's coverage laid around it in near-black.
  for (int dy = -o; dy <= o; dy++) {
    for (int dx = -o; dx <= o; dx++) {
      if (!dx && !dy) continue;
      // Starts one column further in than the outline is wide; the image width allows for this
      // with its 2 * o + 2.
      float pen = (float)(o + 1);
      for (int i = 0; i < count; i++) {
        const ChatGlyph *g = &s_cache->slots[glyph(cells[i].code_point)];
        int gx = Round(pen) + dx + g->x_offset, gy = baseline + dy + g->y_offset;
        for (int row = 0; g->bitmap && row < g->height; row++) {
          if (gy + row < 0 || gy + row >= h) continue;
          for (int col = 0; col < g->width; col++) {
            if (gx + col < 0 || gx + col >= w) continue;
            int c = g->bitmap[row * g->width + col];
            if (c < 2) continue;
            // Scales coverage by 235/255, so 255 becomes 235. Coverage 1 would give 0, which is
            // why it is skipped above.
            int a = (int)(((uint32_t)c * 7730795u) >> 23);
            BlendPixel(&tag->image[(size_t)(gy + row) * w + gx + col], a, 0x101010);
          }
        }
        pen += g->advance;
      }
    }
  }
  float pen = (float)(o + 1);
  for (int i = 0; i < count; i++) {
    int slot = glyph(cells[i].code_point);
    draw_glyph(slot, Round(pen), baseline, 0, 220);
    draw_glyph(slot, Round(pen), baseline, kWhite, 255);
    pen += s_cache->slots[slot].advance;
  }
  // Scales the finished image's alpha by 191/255. Doing it last fades outline and text evenly,
  // where translucent strokes would show through each other.
  for (size_t i = 0; i < (size_t)w * (size_t)h; i++) {
    uint32_t a = tag->image[i] >> 24;
    tag->image[i] = ((a * 6283327u) >> 23) << 24 | (tag->image[i] & 0xFFFFFF);
  }
  tag->image_w = w;
  tag->image_h = h;
  tag->anchor_x = w / 2;
  tag->anchor_y = h;
  // Size and name together tell host_chat_overlay whether this image still fits the seat.
  tag->image_px = t;
  ChatCopyText(tag->image_name, sizeof(tag->image_name), tag->name);
  tag->generation = ++s_generation;
  return true;
}

uint32_t Be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }

// The font's table directory and every table it lists lie inside the file.
bool TablesInside(const uint8_t *bytes, size_t size, int offset) {
  if ((size_t)offset + 12 > size) return false;
  // The directory is 12 bytes plus 16 per table, so 10 tables need 172 bytes. Each record holds
  // the table's offset at byte 8 and its length at byte 12.
  size_t tables = (size_t)bytes[offset + 4] << 8 | bytes[offset + 5];
  if ((size_t)offset + 12 + 16 * tables > size) return false;
  for (size_t i = 0; i < tables; i++) {
    const uint8_t *record = bytes + offset + 12 + 16 * i;
    // Added in 64 bits, so that a large offset and length cannot wrap around to a small sum.
    if ((uint64_t)Be32(record + 8) + Be32(record + 12) > size) return false;
  }
  return true;
}

}  // namespace

// ---- Font

int host_chat_load_font(const char *path) {
  if (!path || !*path) return 0;
  FILE *f = atomic_file_fopen_read(path, nullptr);
  if (!f) return 0;
  long size = fseek(f, 0, SEEK_END) == 0 ? ftell(f) : -1;
  if (size <= 0 || size > kFontBytesMax || fseek(f, 0, SEEK_SET) != 0) {
    fclose(f);
    return 0;
  }
  // Zeroed bytes after the file keep the header probes of a short file inside the block.
  uint8_t *bytes = static_cast<uint8_t *>(calloc((size_t)size + 16, 1));
  bool read = bytes && fread(bytes, 1, (size_t)size, f) == (size_t)size;
  fclose(f);
  stbtt_fontinfo info;
  int offset = read ? stbtt_GetFontOffsetForIndex(bytes, 0) : -1;
  // The order matters: the table bounds are checked before stb_truetype reads through the
  // directory. Until all checks pass, the current font is untouched.
  if (offset < 0 || !TablesInside(bytes, (size_t)size, offset) || !stbtt_InitFont(&info, bytes, offset)) {
    free(bytes);
    return 0;
  }
  // Both caches hold glyphs of the old font and would otherwise go on being used at an unchanged
  // size.
  ClearCache(&s_caches[0]);
  ClearCache(&s_caches[1]);
  free(s_font.bytes);
  s_font.bytes = bytes;
  s_font.info = info;
  s_font.loaded = true;
  return 1;
}

int host_chat_font_loaded(void) { return s_font.loaded; }

// Prefers the bold face, and for each face the folder beside the program over the working folder.
int host_chat_find_font(void) {
  for (const char *name : {"assets/fonts/LatoLatin-Bold.ttf", "assets/fonts/LatoLatin-Regular.ttf"}) {
    char path[1024];
    if (quillfen_exe_dir_path(name, path, sizeof(path)) && host_chat_load_font(path)) return 1;
    if (host_chat_load_font(name)) return 1;
  }
  return 0;
}

// ---- Panel

void ChatForgetPanel(void) {
  s_panel.key = 0;
  s_panel.width = s_panel.height = 0;
}

// Derives all sizes from 3% of the output height. At 1920x1080 that gives text of 32 pixels, lines
// of 42, padding 9, margin 14, shadow 2 and a width of 691.
HostChatPanelLayout host_chat_panel_layout(int output_w, int output_h) {
  HostChatPanelLayout l;
  int d = Round(output_h * 0.03);
  l.px = d < 12 ? 12 : d > 48 ? 48 : d;
  l.line = Round(l.px * 1.3);
  l.pad = d < 14 ? 3 : l.px * 3 / 10;
  l.margin = d < 16 ? 6 : l.px * 45 / 100;
  l.shadow = d >= 32 ? l.px >> 4 : 1;
  l.width = (int)(output_w * 0.36);
  if (l.width < 14 * l.px) l.width = 14 * l.px;
  // Applied after the minimum width, so on a narrow output the margins win.
  if (l.width > output_w - 2 * l.margin) l.width = output_w - 2 * l.margin;
  return l;
}

int host_chat_render(int output_w, int output_h, double now, const uint32_t **pixels, int *x, int *y, int *w,
                     int *h, int *generation) {
  HostChatState *c = &g_chat;
  if (output_w < 64 || output_h < 64 || !c->active || !s_font.loaded) return 0;
  const HostChatPanelLayout l = host_chat_panel_layout(output_w, output_h);
  set_font_px(0, l.px);
  // The highest row's top edge: a quarter down the output while typing, half way down for popups.
  const int limit = c->typing ? output_h >> 2 : output_h >> 1;

  // Visible entries, oldest first: index into the lines, -1 for the notice.
  struct Entry {
    int line;
    float alpha;
  } entries[kEntriesMax];
  int entry_count = 0;
  for (int i = 0; i < c->line_count; i++) {
    const HostChatLine *line = &c->lines[i];
    if (c->typing) {
      entries[entry_count++] = {i, 1.0f};
      continue;
    }
    if (line->popup_time < 0) continue;
    double age = now - line->popup_time;
    if (age >= kChatPopupSeconds + kChatFadeSeconds) continue;
    float alpha = FadeAlpha(age);
    if (alpha > 0) entries[entry_count++] = {i, alpha};
  }
  // The notice comes last and so sits below the chat lines. Once faded out it is switched off here
  // in the shared state.
  if (c->notice_time >= 0) {
    float alpha = FadeAlpha(now - c->notice_time);
    if (alpha > 0)
      entries[entry_count++] = {-1, alpha};
    else
      c->notice_time = -1;
  }
  if (entry_count == 0 && !c->typing) return 0;

  // Stacking from the bottom: newest entry first, each entry's rows last first.
  const int bottom = output_h - 6 * l.px / 10;
  // The input bar takes one line, and the extra quarter line is the gap above it.
  const int input_h = c->typing ? l.line + l.line / 4 : 0;
  const int content = l.width - 2 * l.pad;
  static PanelRow taken[kRowsMax];  // bottom row first
  int taken_count = 0;
  // The key gathers output size, input line, caret phase and the rows taken, to tell whether the
  // last image can be used again.
  uint64_t key = 0x14650FB0739D0383ull;
  Fold(&key, (uint64_t)output_w);
  Fold(&key, (uint64_t)output_h);
  Fold(&key, c->typing);
  // Changes every half second, counted from the opening of the input line.
  const bool caret = ((int64_t)((now - c->open_time) * 2)) % 2 == 0;
  if (c->typing) {
    Fold(&key, caret);
    for (int i = 0; i < c->input_len; i++) Fold(&key, (uint8_t)c->input[i]);
  }
  bool full = false;
  for (int e = entry_count - 1; e >= 0 && !full; e--) {
    const Entry &entry = entries[e];
    ChatCell *cells = s_runs[e];
    int count = EntryCells(cells, entry.line >= 0 ? &c->lines[entry.line] : nullptr);
    PanelRow rows[kRowsMax];
    int row_count = WrapEntry(cells, count, content, entry.alpha, rows, kRowsMax - taken_count);
    int before = taken_count;
    for (int r = row_count - 1; r >= 0; r--) {
      int top = bottom - input_h - (taken_count + 1) * l.line;
      // The first row that does not fit ends the stacking, so older entries cannot slip in above a
      // gap. A long entry may show just its last rows.
      if (top < limit || taken_count >= kRowsMax) {
        full = true;
        break;
      }
      taken[taken_count++] = rows[r];
    }
    if (taken_count > before) {
      Fold(&key, entry.line >= 0 ? c->lines[entry.line].seq : 0xFFFFFFFFu);
      // Counts the fade in steps of 1/64, so alpha 0.5 folds as 32 and smaller changes cause no
      // new drawing.
      Fold(&key, (uint64_t)(int64_t)(entry.alpha * 64));
    }
  }
  Fold(&key, (uint64_t)taken_count);
  if (taken_count == 0 && !c->typing) return 0;

  const int top = bottom - input_h - taken_count * l.line;
  const int height = bottom - top;
  if (!(key == s_panel.key && s_panel.pixels && s_panel.width == l.width && s_panel.height == height)) {
    if (!PanelImageFits(l.width, height)) return 0;
    s_target = s_panel.pixels;
    s_target_w = l.width;
    s_target_h = height;
    // Centres ascent plus descent within the line height.
    const int baseline = s_cache->ascent + (l.line - s_cache->ascent - s_cache->descent) / 2;
    for (int r = 0; r < taken_count; r++) {
      // The rows were taken from the bottom up, so they are read backwards to draw from the top.
      const PanelRow &row = taken[taken_count - 1 - r];
      int ry = r * l.line;
      int a = Round(row.alpha * 255);
      int box = row.width + 2 * l.pad;
      fill_rect(ry, box < l.width ? box : l.width, l.line, 0, a * 165 / 255);
      draw_cells(row.cells, row.count, l.pad, ry + baseline, a, l.shadow);
    }
    if (c->typing) {
      fill_rect(height - l.line, l.width, l.line, 0, 200);
      fill_rect(height - 2, l.width, 2, kSelfColor, 200);
      ChatCell *cells = s_runs[kEntriesMax];
      int count = push_text(cells, 0, c->input, kWhite);
      if (caret && count < kCellsMax) cells[count++] = {'_', kWhite};
      // Drops cells from the front until the rest fits, so the end of the text, where typing goes
      // on, stays in view.
      int first = 0;
      while (first < count && CellsWidth(cells + first, count - first) > content) first++;
      draw_cells(cells + first, count - first, l.pad, height - l.line + baseline, 255, l.shadow);
    }
    // Stored after the drawing, so the key describes pixels that exist.
    s_panel.key = key;
    s_panel.generation = ++s_generation;
  }
  *pixels = s_panel.pixels;
  *x = l.margin;
  *y = top;
  *w = l.width;
  *h = height;
  *generation = s_panel.generation;
  return 1;
}

// ---- Overlay

int host_chat_overlay(int output_w, int output_h, const SnesHostRect *picture, int frame_w, int frame_h,
                      const HostChatQuad **quads, double now) {
  int n = 0;
  if (quads) *quads = s_quads;
  if (!g_chat.active || !s_font.loaded) return 0;
  if (picture && picture->w > 0 && picture->h > 0 && frame_w > 0 && frame_h > 0) {
    float sx = (float)picture->w / (float)frame_w, sy = (float)picture->h / (float)frame_h;
    // The text is 7.5 emulated pixels high, held between 11 and 44. A 224-line frame shown 960
    // high gives 32, and with it an outline of 4.
    int t = Round(7.5 * sy);
    t = t < 11 ? 11 : t > 44 ? 44 : t;
    int o = (t > 15 ? t : 15) >> 3;
    for (int seat = 0; seat < kChatSeats; seat++) {
      if (!host_chat_tag_visible((unsigned)seat)) continue;
      HostChatTag *tag = &g_chat.tags[seat];
      if ((!tag->image || tag->image_px != t || strcmp(tag->image_name, tag->name) != 0) && !BuildTag(tag, t, o))
        continue;
      int qx = picture->x + Round(tag->x * sx) - tag->anchor_x;
      // Right edge first, then left, so a tag wider than the picture starts at the picture's left
      // edge.
      if (qx > picture->x + picture->w - tag->image_w) qx = picture->x + picture->w - tag->image_w;
      if (qx < picture->x) qx = picture->x;
      int qy = picture->y + Round(tag->y * sy) - tag->anchor_y;
      s_quads[n++] = {tag->image, qx, qy, tag->image_w, tag->image_h, tag->generation, seat + 1};
    }
  }
  HostChatQuad panel = {};
  int gen = 0;
  if (host_chat_render(output_w, output_h, now, &panel.pixels, &panel.x, &panel.y, &panel.w, &panel.h, &gen)) {
    panel.generation = gen;
    panel.slot = 0;
    s_quads[n++] = panel;
  }
  return n;
}

int HostChatOverlay(int output_w, int output_h, const SnesHostRect *picture, int frame_w, int frame_h,
                    const HostChatQuad **quads) {
  const HostChatQuad *made = nullptr;
  int n = host_chat_overlay(output_w, output_h, picture, frame_w, frame_h, &made, MonotonicSeconds());
  if (n > kQuadsMax) n = kQuadsMax;
  // Copies the quads into an array of their own, so a direct host_chat_overlay call does not
  // change what was handed out. The pixel pointers still lead to the chat's images.
  if (n > 0) memcpy(s_handed, made, sizeof(HostChatQuad) * (size_t)n);
  if (quads) *quads = s_handed;
  return n;
}
