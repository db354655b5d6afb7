// Colour emoji for the launcher's texts: the scanner that finds each emoji
// run (one user-visible emoji, possibly several code points) in UTF-8 bytes,
// and the renderers that turn a run into an RGBA image of a given pixel
// height, from a sheet of country flags or a colour emoji font through
// FreeType. Both sources are optional. Drawing thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

// Finds the first emoji run at or after byte offset from: 1 with its start
// and byte length, 0 when there is none (or an argument is null).
int recomp_emoji_scan(const char *text, size_t len, size_t from, size_t *start, size_t *length);

// One rendered run: straight-alpha RGBA rows top to bottom, owned by the
// record until recomp_emoji_free.
struct RecompEmojiImage {
  int32_t width;
  int32_t height;
  uint8_t *pixels;
};

// Renders a run px pixels high: from the flag sheet when the run is a flag
// pair with a cell there, else from the colour font. 1 with out filled;
// 0 with out cleared (null out or run, len 0 or px < 1 leave out alone).
// The two trailing numbers are unused.
int recomp_emoji_render(const char *run, size_t len, int px, RecompEmojiImage *out, float, float);
void recomp_emoji_free(RecompEmojiImage *img);
// One glyph of a run as the font renderer's compose pass takes it: its
// advance and, when it came out as a colour bitmap, its placement and its
// premultiplied BGRA rows (bgra empty otherwise).
struct RecompEmojiGlyph {
  int32_t advance, left, top, width, rows;
  std::vector<uint8_t> bgra;  // width * rows * 4 bytes
};
// The compose pass: the glyphs side by side, source over, on a canvas of
// canvas_w x canvas_h premultiplied RGBA pixels (acc, 4 words each, zeroed
// by the caller). A glyph lands at the pen plus its left and ascender minus
// its top (not above the first row); pixels off the canvas are dropped. The
// pen moves on by every glyph's advance, drawn or not: the canvas width is
// the sum of them all.
void recomp_emoji_compose(const std::vector<RecompEmojiGlyph> &glyphs, int ascender, int canvas_w, int canvas_h,
                          uint32_t *acc);
// "freetype" when a colour emoji font works, else "none" (probed once).
const char *recomp_emoji_backend_name(void);
int recomp_emoji_backend_available(void);
const char *recomp_emoji_freetype_name(void);
int recomp_emoji_render_freetype(const char *run, size_t len, int px, RecompEmojiImage *out);
// No such back end on this platform: 0.
int recomp_emoji_render_win32(void);

// Loads a PNG sheet of 26 x 26 flag cells (row: first letter, column: second
// letter); 1 on success, else the previous sheet stays.
int recomp_emoji_flags_load(const char *path);
int recomp_emoji_flags_available(void);
// 1 when run is exactly one pair of regional indicators; the letters 'A'..'Z'
// (each output optional).
int recomp_emoji_flags_code(const char *run, size_t len, char *first, char *second);
// 1 when a sheet is loaded and the cell of the two letters (either case) is
// not empty.
int recomp_emoji_flags_has(char first, char second);
int recomp_emoji_flags_render(char first, char second, int px, RecompEmojiImage *out, float, float);
