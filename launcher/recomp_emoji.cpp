/*
 * Finds emoji sequences in UTF-8 text and turns one sequence into an RGBA image of a requested
 * pixel height. The scanner reports byte spans, and such a span is what the render functions take
 * as a run. Rendering tries the flag sheet first, when the run is a pair of regional indicators
 * whose cell holds a picture, and otherwise draws the run from a colour bitmap font through
 * FreeType. The sheet and the font face are file-level state: a successful load replaces the
 * sheet, while the font is looked for once, on first need, and the outcome is kept. Both paths
 * scale by area averaging and write straight, not premultiplied, alpha into zeroed memory that
 * recomp_emoji_free releases.
 */
#include "launcher/recomp_emoji.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/atomic_file.h"
#include "launcher/launcher_gl.h"

// ---- Scanner

namespace {

constexpr uint32_t kZwj = 0x200D, kVs16 = 0xFE0F, kKeycap = 0x20E3, kCancelTag = 0xE007F;

// Both ends are inclusive, so a single code point is written with lo equal to hi.
struct Range {
  uint32_t lo, hi;
};

// Emoji by themselves.
const Range kPresentation[] = {
    {0x231A, 0x231B},   {0x23E9, 0x23EC},   {0x23F0, 0x23F0},   {0x23F3, 0x23F3},   {0x25FD, 0x25FE},
    {0x2614, 0x2615},   {0x2648, 0x2653},   {0x267F, 0x267F},   {0x2693, 0x2693},   {0x26A1, 0x26A1},
    {0x26AA, 0x26AB},   {0x26BD, 0x26BE},   {0x26C4, 0x26C5},   {0x26CE, 0x26CE},   {0x26D4, 0x26D4},
    {0x26EA, 0x26EA},   {0x26F2, 0x26F3},   {0x26F5, 0x26F5},   {0x26FA, 0x26FA},   {0x26FD, 0x26FD},
    {0x2705, 0x2705},   {0x270A, 0x270B},   {0x2728, 0x2728},   {0x274C, 0x274C},   {0x274E, 0x274E},
    {0x2753, 0x2755},   {0x2757, 0x2757},   {0x2795, 0x2797},   {0x27B0, 0x27B0},   {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C},   {0x2B50, 0x2B50},   {0x2B55, 0x2B55},   {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F201, 0x1F201}, {0x1F21A, 0x1F21A}, {0x1F22F, 0x1F22F},
    {0x1F232, 0x1F236}, {0x1F238, 0x1F23A}, {0x1F250, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
    {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
};

// Emoji only when VS16 follows.
const Range kTextDefault[] = {
    {0x00A9, 0x00A9},   {0x00AE, 0x00AE},   {0x203C, 0x203C},   {0x2049, 0x2049},   {0x2122, 0x2122},
    {0x2139, 0x2139},   {0x2194, 0x2199},   {0x21A9, 0x21AA},   {0x2328, 0x2328},   {0x23CF, 0x23CF},
    {0x23ED, 0x23EF},   {0x23F1, 0x23F2},   {0x23F8, 0x23FA},   {0x24C2, 0x24C2},   {0x25AA, 0x25AB},
    {0x25B6, 0x25B6},   {0x25C0, 0x25C0},   {0x25FB, 0x25FC},   {0x2600, 0x2604},   {0x260E, 0x260E},
    {0x2611, 0x2611},   {0x2618, 0x2618},   {0x261D, 0x261D},   {0x2620, 0x2620},   {0x2622, 0x2623},
    {0x2626, 0x2626},   {0x262A, 0x262A},   {0x262E, 0x262F},   {0x2638, 0x263A},   {0x2640, 0x2640},
    {0x2642, 0x2642},   {0x265F, 0x2660},   {0x2663, 0x2663},   {0x2665, 0x2666},   {0x2668, 0x2668},
    {0x267B, 0x267B},   {0x267E, 0x267E},   {0x2692, 0x2697},   {0x2699, 0x2699},   {0x269B, 0x269C},
    {0x26A0, 0x26A7},   {0x26B0, 0x26B1},   {0x26C8, 0x26CF},   {0x26D1, 0x26D1},   {0x26D3, 0x26D3},
    {0x26E9, 0x26F1},   {0x26F4, 0x26F4},   {0x26F7, 0x26F9},   {0x2702, 0x2704},   {0x2708, 0x2709},
    {0x270C, 0x270D},   {0x270F, 0x270F},   {0x2712, 0x2712},   {0x2714, 0x2714},   {0x2716, 0x2716},
    {0x271D, 0x271D},   {0x2721, 0x2721},   {0x2733, 0x2734},   {0x2744, 0x2744},   {0x2747, 0x2747},
    {0x2763, 0x2764},   {0x27A1, 0x27A1},   {0x2934, 0x2935},   {0x2B05, 0x2B07},   {0x3030, 0x3030},
    {0x303D, 0x303D},   {0x3297, 0x3297},   {0x3299, 0x3299},   {0x1F170, 0x1F171}, {0x1F17E, 0x1F17F},
    {0x1F202, 0x1F202}, {0x1F237, 0x1F237},
};
static_assert(sizeof(kPresentation) / sizeof(Range) == 48, "48 presentation ranges");
static_assert(sizeof(kTextDefault) / sizeof(Range) == 72, "72 text-default ranges");

// N is deduced from the array itself, so a table can grow without a separate count to maintain.
template <size_t N>
bool s_in(const Range (&ranges)[N], uint32_t cp) {
  for (const Range &r : ranges)
    if (cp >= r.lo && cp <= r.hi) return true;
  return false;
}

bool s_cont(unsigned char b) { return (b & 0xC0) == 0x80; }

// These five modifiers also lie inside the 0x1F300 to 0x1F64F presentation range, so one standing
// alone scans as an element of its own.
bool s_skin_tone(uint32_t cp) { return cp >= 0x1F3FB && cp <= 0x1F3FF; }
bool s_regional(uint32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }
// The range stops just before kCancelTag, which lets the scanner tell the end of a tag sequence
// from its contents.
bool s_tag(uint32_t cp) { return cp >= 0xE0020 && cp <= 0xE007E; }
// Ordinary text characters, which is why the scanner accepts them only with a keycap mark behind
// them.
bool s_keycap_base(uint32_t cp) { return cp == '#' || cp == '*' || (cp >= '0' && cp <= '9'); }

}  // namespace

// One code point, leniently: invalid bytes give U+FFFD and a length of 1.
static size_t utf8_decode(const unsigned char *p, size_t n, uint32_t *cp) {
  // Length 0 is returned only for empty input, and callers use it as their end-of-text test.
  if (n == 0) {
    *cp = 0;
    return 0;
  }
  const unsigned char b = p[0];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  if (b >= 0xC0 && b <= 0xDF && n >= 2 && s_cont(p[1])) {
    *cp = (uint32_t)(b & 0x1F) << 6 | (p[1] & 0x3F);
    return 2;
  }
  if (b >= 0xE0 && b <= 0xEF && n >= 3 && s_cont(p[1]) && s_cont(p[2])) {
    *cp = (uint32_t)(b & 0x0F) << 12 | (uint32_t)(p[1] & 0x3F) << 6 | (p[2] & 0x3F);
    return 3;
  }
  // F0 9F 98 80 gives 0x1F << 12 | 0x18 << 6 | 0 = 0x1F600. A sequence cut short by n or by a
  // wrong continuation byte falls through to U+FFFD, and its length of 1 lets decoding resume at
  // the very next byte.
  if (b >= 0xF0 && b <= 0xF7 && n >= 4 && s_cont(p[1]) && s_cont(p[2]) && s_cont(p[3])) {
    *cp = (uint32_t)(b & 0x07) << 18 | (uint32_t)(p[1] & 0x3F) << 12 | (uint32_t)(p[2] & 0x3F) << 6 | (p[3] & 0x3F);
    return 4;
  }
  *cp = 0xFFFD;
  return 1;
}

static int is_emoji_text_default(uint32_t cp) { return s_in(kTextDefault, cp); }

// The byte length of the element at p, 0 when none starts there.
static size_t scan_element(const unsigned char *p, size_t n) {
  uint32_t c = 0, next = 0;
  size_t at = utf8_decode(p, n, &c);
  if (at == 0) return 0;
  size_t k = 0;
  // The VS16 in the middle is optional: "1", VS16, keycap is 1 + 3 + 3 = 7 bytes, and 4 without
  // VS16. A digit with no keycap mark gives 0 and stays text.
  if (s_keycap_base(c)) {
    k = utf8_decode(p + at, n - at, &next);
    if (k && next == kVs16) {
      at += k;
      k = utf8_decode(p + at, n - at, &next);
    }
    return k && next == kKeycap ? at + k : 0;
  }
  // Regional indicators pair up from the left, 8 bytes a pair. With three in a row the first two
  // form one element and the third becomes a 4-byte element by itself.
  if (s_regional(c)) {
    k = utf8_decode(p + at, n - at, &next);
    return k && s_regional(next) ? at + k : at;
  }
  // This test has to come before the text-default one because the tables overlap: 0x26A1 is listed
  // here and also falls in 0x26A0 to 0x26A7 there, where it would need a VS16 to count.
  if (s_in(kPresentation, c)) {
    k = utf8_decode(p + at, n - at, &next);
    if (k && next == kVs16) {
      at += k;
      k = utf8_decode(p + at, n - at, &next);
    }
    // A modifier does not take another modifier, so two in a row scan as two elements.
    if (!s_skin_tone(c) && k && s_skin_tone(next)) {
      at += k;
      k = utf8_decode(p + at, n - at, &next);
    }
    // A tag sequence counts only when the cancel tag closes it.
    size_t tags = at;
    // The loop moves tags ahead while at stays behind the base, so an unclosed sequence can be
    // dropped without undoing anything.
    while (k && s_tag(next)) {
      tags += k;
      k = utf8_decode(p + tags, n - tags, &next);
    }
    // At least one tag must precede the cancel tag. A black flag, five tags and the cancel tag
    // come to 4 + 20 + 4 = 28 bytes; without the closing tag the element is just the 4-byte flag.
    if (tags > at && k && next == kCancelTag) at = tags + k;
    return at;
  }
  if (is_emoji_text_default(c)) {
    k = utf8_decode(p + at, n - at, &next);
    if (!k || next != kVs16) return 0;
    at += k;
    k = utf8_decode(p + at, n - at, &next);
    if (k && s_skin_tone(next)) at += k;
    return at;
  }
  return 0;
}

// Reports the first sequence at or after from, with start counted from the beginning of text. The
// two outputs are written only when 1 is returned. To walk a whole text, call again with from set
// to start + length.
int recomp_emoji_scan(const char *text, size_t len, size_t from, size_t *start, size_t *length) {
  if (!text || !start || !length) return 0;
  const unsigned char *t = reinterpret_cast<const unsigned char *>(text);
  for (size_t at = from; at < len;) {
    const size_t el = scan_element(t + at, len - at);
    if (el == 0) {
      // Moves on by a whole code point, so the bytes inside a multi-byte character are not tried
      // as starting points.
      uint32_t cp;
      const size_t step = utf8_decode(t + at, len - at, &cp);
      at += step ? step : 1;
      continue;
    }
    size_t end = at + el;
    // Joins elements linked by ZWJ into one span: 0x1F468, ZWJ, 0x1F4BB is 4 + 3 + 4 = 11 bytes.
    // The joiner is taken only together with an element after it, so a trailing ZWJ stays outside
    // the span.
    for (;;) {
      uint32_t cp = 0;
      const size_t z = utf8_decode(t + end, len - end, &cp);
      if (!z || cp != kZwj) break;
      const size_t more = scan_element(t + end + z, len - end - z);
      if (!more) break;
      end += z + more;
    }
    *start = at;
    *length = end - at;
    return 1;
  }
  return 0;
}

// ---- Images

void recomp_emoji_free(RecompEmojiImage *img) {
  if (!img) return;
  free(img->pixels);
  // Clearing the pointer makes a second call on the same image harmless, as free accepts null.
  memset(img, 0, sizeof(*img));
}

// The zeroed pixels matter: both scalers skip fully transparent output pixels and rely on them
// already being 0. Width and height are set only on success.
static bool s_image_alloc(RecompEmojiImage *out, int w, int h) {
  out->pixels = static_cast<uint8_t *>(calloc((size_t)w * (size_t)h, 4));
  if (!out->pixels) return false;
  out->width = w;
  out->height = h;
  return true;
}

// ---- FreeType back end

namespace {

// Tried in this order, after the font named by the environment.
const char *const kFontFiles[] = {
    "/usr/share/fonts/noto/NotoColorEmoji.ttf",         "/usr/share/fonts/truetype/noto/NotoColorEmoji.ttf",
    "/usr/share/fonts/google-noto-emoji/NotoColorEmoji.ttf", "/usr/share/fonts/google-noto/NotoColorEmoji.ttf",
    "/usr/share/fonts/TTF/NotoColorEmoji.ttf",          "/usr/local/share/fonts/NotoColorEmoji.ttf",
    "/System/Library/Fonts/Apple Color Emoji.ttc",
};

// The largest font file read: the colour emoji font is about 10 MiB.
constexpr uint64_t kFontFileMax = 64u << 20;

// Set before the first attempt, so a failed search is not repeated on later calls.
bool s_ft_tried;
FT_Library s_ft_lib;
// Non-null only once setup has succeeded completely, which makes it the test for a usable font.
FT_Face s_ft_face;
char *s_ft_bytes;  // the face's file, read whole
// Height in pixels of the chosen bitmap size; it is also the height of the canvas on which glyphs
// are combined before scaling.
int s_strike_h;

// A face from the regular file at path, read whole, so a FIFO or a device
// named by the environment is refused instead of waited on; its bytes go to
// *bytes and must outlive the face.
FT_Face s_open_face(const char *path, char **bytes) {
  size_t size = 0;
  char *data = atomic_file_read_whole(path, kFontFileMax, &size, nullptr);
  FT_Face face = nullptr;
  // FreeType reads from this buffer for as long as the face lives and does not copy it. On success
  // the caller takes over the buffer; on failure it is freed below. Index 0 picks the first face
  // of a collection file.
  if (data && FT_New_Memory_Face(s_ft_lib, reinterpret_cast<const FT_Byte *>(data), (FT_Long)size, 0, &face) == 0) {
    *bytes = data;
    return face;
  }
  free(data);
  return nullptr;
}

// The face goes first because it still refers to the bytes.
void s_drop_face(FT_Face face, char *bytes) {
  FT_Done_Face(face);
  free(bytes);
}

bool s_probed;
int s_backend;  // 0 none, 1 FreeType

bool s_ft_setup() {
  if (s_ft_tried) return s_ft_face != nullptr;
  s_ft_tried = true;
  if (FT_Init_FreeType(&s_ft_lib) != 0) return false;
  char *bytes = nullptr;
  const char *env = getenv("RECOMP_UI_EMOJI_FONT");
  // An unset or empty variable, or a file that does not open as a font, falls through to the
  // built-in list. The search ends at the first file that opens; the colour check below applies to
  // that one alone.
  FT_Face face = env && *env ? s_open_face(env, &bytes) : nullptr;
  for (size_t i = 0; !face && i < sizeof(kFontFiles) / sizeof(kFontFiles[0]); i++)
    face = s_open_face(kFontFiles[i], &bytes);
  if (!face) return false;
  // Embedded bitmap sizes are required because available_sizes[0] is read next.
  if (!FT_HAS_COLOR(face) || face->num_fixed_sizes < 1) {
    s_drop_face(face, bytes);
    return false;
  }
  // The tallest embedded size is taken, so that most requests shrink the bitmap instead of
  // enlarging it.
  int best = 0;
  for (int i = 1; i < face->num_fixed_sizes; i++)
    if (face->available_sizes[i].height > face->available_sizes[best].height) best = i;
  if (FT_Select_Size(face, best) != 0) {
    s_drop_face(face, bytes);
    return false;
  }
  s_strike_h = face->available_sizes[best].height;
  // FreeType metrics are 26.6 fixed point, so shifting right by 6 yields whole pixels.
  if (s_strike_h < 1) s_strike_h = (int)(face->size->metrics.height >> 6);
  if (s_strike_h < 1) s_strike_h = 109;
  s_ft_face = face;
  s_ft_bytes = bytes;
  return true;
}

// Code points that get no glyph of their own. No shaping takes place, so a ZWJ sequence is drawn
// as its parts side by side, a skin-toned emoji as its base, and a keycap as its bare character.
bool s_skipped(uint32_t cp) {
  return cp == kZwj || cp == kKeycap || cp == kVs16 || s_skin_tone(cp) || (cp >= 0xE0020 && cp <= 0xE007F);
}

// The font's code point decoding: by lead byte and bytes left only.
size_t s_decode_loose(const unsigned char *p, size_t n, uint32_t *cp) {
  const unsigned char b = p[0];
  if (b < 0x80) return *cp = b, 1;
  if (b >= 0xC0 && b <= 0xDF && n >= 2) return *cp = (uint32_t)(b & 0x1F) << 6 | (p[1] & 0x3F), 2;
  if (b >= 0xE0 && b <= 0xEF && n >= 3)
    return *cp = (uint32_t)(b & 0x0F) << 12 | (uint32_t)(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3;
  if (b >= 0xF0 && b <= 0xF7 && n >= 4)
    return *cp = (uint32_t)(b & 0x07) << 18 | (uint32_t)(p[1] & 0x3F) << 12 | (uint32_t)(p[2] & 0x3F) << 6 |
                 (p[3] & 0x3F),
           4;
  return *cp = 0xFFFD, 1;
}

// Decides whether the font back end works by rendering U+1F600 once at 16 pixels and remembering
// the result. The first call can therefore read a font file; later ones only return the stored
// value.
int s_probe() {
  if (!s_probed) {
    s_probed = true;
    RecompEmojiImage img{};
    s_backend = recomp_emoji_render_freetype("\xF0\x9F\x98\x80", 4, 16, &img) ? 1 : 0;
    recomp_emoji_free(&img);
  }
  return s_backend;
}

}  // namespace

// Lays the glyphs out from left to right and blends each over what is already there. acc must hold
// canvas_w * canvas_h * 4 values of premultiplied RGBA, zeroed for an empty canvas.
void recomp_emoji_compose(const std::vector<RecompEmojiGlyph> &glyphs, int ascender, int canvas_w, int canvas_h,
                          uint32_t *acc) {
  int pen = 0;
  for (const RecompEmojiGlyph &g : glyphs) {
    const int x0 = pen + g.left;
    // The pen moves before the size check, so a glyph without pixels still keeps its space.
    pen += g.advance;
    if (g.bgra.size() < (size_t)g.width * (size_t)g.rows * 4) continue;
    // top is measured upwards from the baseline. A glyph taller than the ascender is pushed down
    // instead of losing its top: ascender 95 and top 100 give -5, which becomes row 0.
    int y0 = ascender - g.top;
    if (y0 < 0) y0 = 0;
    for (int r = 0; r < g.rows; r++) {
      const int y = y0 + r;
      if (y < 0 || y >= canvas_h) continue;
      for (int c = 0; c < g.width; c++) {
        const int x = x0 + c;
        if (x < 0 || x >= canvas_w) continue;
        const uint8_t *s = &g.bgra[((size_t)r * g.width + c) * 4];  // B G R A, premultiplied
        uint32_t *d = &acc[((size_t)y * canvas_w + x) * 4];
        // Source-over on premultiplied values, swapping BGRA to RGBA on the way. Red 100 with
        // alpha 128 over red 200 gives 100 + 200 * 127 / 255 = 199.
        const uint32_t sa = s[3], inv = 255 - sa;
        d[0] = s[2] + d[0] * inv / 255;
        d[1] = s[1] + d[1] * inv / 255;
        d[2] = s[0] + d[2] * inv / 255;
        d[3] = sa + d[3] * inv / 255;
      }
    }
  }
}

int recomp_emoji_render_freetype(const char *run, size_t len, int px, RecompEmojiImage *out) {
  if (!out || !run || len == 0 || px < 1) return 0;
  // This overwrites the pixel pointer without freeing it, so an image already held in out has to
  // be released beforehand. Failures after this point leave out empty.
  memset(out, 0, sizeof(*out));
  if (!s_ft_setup()) return 0;
  FT_Face face = s_ft_face;

  // At most 16 glyphs are drawn; the rest of a longer run is ignored.
  FT_UInt glyphs[16];
  int count = 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(run);
  for (size_t at = 0; at < len && count < 16;) {
    uint32_t cp = 0;
    at += s_decode_loose(p + at, len - at, &cp);
    if (s_skipped(cp)) continue;
    // Index 0 means the font lacks the character; it is dropped without leaving a gap.
    if (FT_UInt gi = FT_Get_Char_Index(face, cp)) glyphs[count++] = gi;
  }
  if (count == 0) return 0;

  int advances[16];
  int64_t canvas_w = 0;
  // The first of two passes: the canvas width must be known before anything is placed. Glyphs are
  // loaded again in the second pass because every load overwrites the face's single slot.
  for (int i = 0; i < count; i++) {
    if (FT_Load_Glyph(face, glyphs[i], FT_LOAD_COLOR) != 0) return 0;
    int adv = (int)(face->glyph->advance.x >> 6);
    if (adv < 1) adv = (int)face->glyph->bitmap.width;
    advances[i] = adv;
    canvas_w += adv;
  }
  const int ch = s_strike_h;
  // Bounds the canvas before its width is narrowed to int and used to size the accumulator.
  if (canvas_w <= 0 || ch <= 0 || canvas_w > 16 * 4096) return 0;
  const int cw = (int)canvas_w;
  std::vector<uint32_t> acc((size_t)cw * (size_t)ch * 4, 0);  // premultiplied RGBA
  const int ascender = (int)(face->size->metrics.ascender >> 6);
  std::vector<RecompEmojiGlyph> placed((size_t)count);
  for (int i = 0; i < count; i++) {
    if (FT_Load_Glyph(face, glyphs[i], FT_LOAD_COLOR) != 0) return 0;
    FT_GlyphSlot slot = face->glyph;
    RecompEmojiGlyph &g = placed[(size_t)i];
    g.advance = advances[i];
    // A glyph that does not come out as a colour bitmap leaves its gap.
    if (slot->format != FT_GLYPH_FORMAT_BITMAP && FT_Render_Glyph(slot, FT_RENDER_MODE_NORMAL) != 0) continue;
    const FT_Bitmap &bm = slot->bitmap;
    if (bm.pixel_mode != FT_PIXEL_MODE_BGRA || !bm.buffer) continue;
    g.left = slot->bitmap_left;
    g.top = slot->bitmap_top;
    g.width = (int32_t)bm.width;
    g.rows = (int32_t)bm.rows;
    g.bgra.resize((size_t)bm.width * bm.rows * 4);
    // Copied row by row because pitch may include padding or be negative. The signed cast keeps a
    // negative pitch from turning into a huge unsigned offset.
    for (unsigned r = 0; r < bm.rows; r++)
      memcpy(&g.bgra[(size_t)r * bm.width * 4], bm.buffer + (ptrdiff_t)r * bm.pitch, (size_t)bm.width * 4);
  }
  recomp_emoji_compose(placed, ascender, cw, ch, acc.data());

  // Height becomes exactly px and width follows in proportion: a 136 by 128 canvas at px 32 has
  // scale 0.25 and ends up 34 wide.
  const double scale = (double)px / ch;
  int ow = (int)floor(cw * scale + 0.5);
  if (ow < 1) ow = 1;
  if (!s_image_alloc(out, ow, px)) return 0;
  for (int y = 0; y < px; y++) {
    // Source rows covered by output row y: at scale 0.25, row 1 averages rows 4 to 7. When
    // enlarging, the span could be empty, so it is widened to one row and then cut at the canvas
    // edge.
    int r0 = (int)floor(y / scale), r1 = (int)floor((y + 1) / scale);
    if (r1 < r0 + 1) r1 = r0 + 1;
    if (r1 > ch) r1 = ch;
    for (int x = 0; x < ow; x++) {
      int c0 = (int)floor(x / scale), c1 = (int)floor((x + 1) / scale);
      if (c1 < c0 + 1) c1 = c0 + 1;
      if (c1 > cw) c1 = cw;
      uint64_t sum[4] = {0, 0, 0, 0}, n = 0;
      for (int r = r0; r < r1; r++)
        for (int c = c0; c < c1; c++, n++)
          for (int k = 0; k < 4; k++) sum[k] += acc[((size_t)r * cw + c) * 4 + k];
      uint8_t *o = out->pixels + ((size_t)y * ow + x) * 4;
      if (n == 0) continue;
      const uint64_t a = sum[3] / n;
      // Divides the averaged colour by the averaged alpha to undo premultiplication: red 64 at
      // alpha 128 becomes 64 * 255 / 128 = 127. With zero alpha the colour stays 0, which also
      // avoids dividing by zero.
      if (sum[3] >= n && a > 0) {
        for (int k = 0; k < 3; k++) {
          const uint64_t v = (sum[k] / n) * 255 / a;
          o[k] = (uint8_t)(v > 255 ? 255 : v);
        }
      }
      o[3] = (uint8_t)a;
    }
  }
  return 1;
}

const char *recomp_emoji_freetype_name(void) { return "freetype"; }
int recomp_emoji_render_win32(void) { return 0; }
int recomp_emoji_backend_available(void) { return s_probe(); }
const char *recomp_emoji_backend_name(void) { return s_probe() ? "freetype" : "none"; }

// ---- Flag sheet

namespace {

// Owned here and released through launcher_image_free when another sheet takes its place.
uint8_t *s_sheet;
int s_sheet_w, s_cell_w, s_cell_h;
// Indexed by first letter, then second letter, matching the rows and columns of the sheet.
uint8_t s_present[26][26];

// Maps a letter of either case to 0 to 25 and anything else to -1, which callers must reject
// before indexing.
int s_letter(char c) {
  if (c >= 'a' && c <= 'z') c = (char)(c - 'a' + 'A');
  return c >= 'A' && c <= 'Z' ? c - 'A' : -1;
}

bool s_is_png(const char *path) {
  static const unsigned char kSig[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  unsigned char head[8] = {};
  FILE *f = atomic_file_fopen_read(path, nullptr);
  if (!f) return false;
  const bool ok = fread(head, 1, 8, f) == 8 && memcmp(head, kSig, 8) == 0;
  fclose(f);
  return ok;
}

}  // namespace

int recomp_emoji_flags_load(const char *path) {
  if (!path || !*path || !s_is_png(path)) return 0;
  int w = 0, h = 0;
  uint8_t *px = launcher_image_load_rgba(path, &w, &h);
  if (!px) return 0;
  // The sheet must divide evenly into 26 by 26 cells: 1040 by 780 gives cells of 40 by 30.
  if (w < 26 || h < 26 || w % 26 || h % 26) {
    launcher_image_free(px);
    return 0;
  }
  // The old sheet is dropped only after the new one has passed every check, so a failed load
  // leaves the current flags in use.
  launcher_image_free(s_sheet);
  s_sheet = px;
  s_sheet_w = w;
  s_cell_w = w / 26;
  s_cell_h = h / 26;
  for (int r = 0; r < 26; r++)
    for (int c = 0; c < 26; c++) {
      // A cell counts as present once one pixel has nonzero alpha. Blank cells let
      // recomp_emoji_render fall back to the font for that pair.
      uint8_t any = 0;
      for (int y = 0; y < s_cell_h && !any; y++)
        for (int x = 0; x < s_cell_w && !any; x++)
          any = px[((size_t)(r * s_cell_h + y) * w + (size_t)(c * s_cell_w + x)) * 4 + 3] != 0;
      s_present[r][c] = any;
    }
  return 1;
}

int recomp_emoji_flags_available(void) { return s_sheet != nullptr; }

int recomp_emoji_flags_code(const char *run, size_t len, char *first, char *second) {
  if (!run || len != 8) return 0;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(run);
  // Regional indicators are F0 9F 87 followed by A6 to BF, so the last byte alone carries the
  // letter. AB and B7 give offsets 5 and 17, which are F and R.
  for (int i = 0; i < 2; i++)
    if (p[4 * i] != 0xF0 || p[4 * i + 1] != 0x9F || p[4 * i + 2] != 0x87 || p[4 * i + 3] < 0xA6 ||
        p[4 * i + 3] > 0xBF)
      return 0;
  if (first) *first = (char)('A' + (p[3] - 0xA6));
  if (second) *second = (char)('A' + (p[7] - 0xA6));
  return 1;
}

int recomp_emoji_flags_has(char first, char second) {
  const int r = s_letter(first), c = s_letter(second);
  return s_sheet && r >= 0 && c >= 0 && s_present[r][c];
}

int recomp_emoji_flags_render(char first, char second, int px, RecompEmojiImage *out, float, float) {
  if (!out) return 0;
  memset(out, 0, sizeof(*out));
  if (px < 1 || !recomp_emoji_flags_has(first, second)) return 0;
  const int row = s_letter(first), col = s_letter(second);
  // Keeps the cell's proportions: a 40 by 30 cell at px 24 becomes 32 wide.
  const int ow = (int)floor((double)px * s_cell_w / s_cell_h + 0.5);
  if (ow < 1 || !s_image_alloc(out, ow, px)) return 0;
  for (int y = 0; y < px; y++) {
    // The products are formed in 64 bits so that large sizes do not overflow int. As in the font
    // path, each output pixel covers at least one source pixel.
    int r0 = (int)((int64_t)y * s_cell_h / px), r1 = (int)((int64_t)(y + 1) * s_cell_h / px);
    if (r1 < r0 + 1) r1 = r0 + 1;
    if (r1 > s_cell_h) r1 = s_cell_h;
    for (int x = 0; x < ow; x++) {
      int c0 = (int)((int64_t)x * s_cell_w / ow), c1 = (int)((int64_t)(x + 1) * s_cell_w / ow);
      if (c1 < c0 + 1) c1 = c0 + 1;
      if (c1 > s_cell_w) c1 = s_cell_w;
      double sum[3] = {0, 0, 0}, wsum = 0;
      int n = 0;
      for (int r = r0; r < r1; r++)
        for (int c = c0; c < c1; c++, n++) {
          const uint8_t *s =
              s_sheet + ((size_t)(row * s_cell_h + r) * s_sheet_w + (size_t)(col * s_cell_w + c)) * 4;
          // Sheet pixels have straight alpha, so colours are weighted by it to keep transparent
          // pixels from tinting the edges. One opaque pixel with red 255 averaged with one clear
          // pixel gives red 255 and alpha 128.
          const double a = s[3] / 255.0;
          for (int k = 0; k < 3; k++) sum[k] += a * s[k];
          wsum += a;
        }
      uint8_t *o = out->pixels + ((size_t)y * ow + x) * 4;
      if (n == 0 || wsum <= 0) continue;
      for (int k = 0; k < 3; k++) {
        const double v = floor(sum[k] / wsum + 0.5);
        o[k] = (uint8_t)(v < 0 ? 0 : v > 255 ? 255 : v);
      }
      o[3] = (uint8_t)floor(wsum / n * 255 + 0.5);
    }
  }
  return 1;
}

// ---- Either source

int recomp_emoji_render(const char *run, size_t len, int px, RecompEmojiImage *out, float, float) {
  if (!out || !run || len == 0 || px < 1) return 0;
  memset(out, 0, sizeof(*out));
  char a = 0, b = 0;
  // A flag missing from the sheet, or no sheet at all, goes on to the font. Once the cell is
  // present, the sheet's result is final, even if it is a failure.
  if (recomp_emoji_flags_code(run, len, &a, &b) && recomp_emoji_flags_has(a, b))
    return recomp_emoji_flags_render(a, b, px, out, 0, 0);
  if (!s_probe()) return 0;
  return recomp_emoji_render_freetype(run, len, px, out);
}
