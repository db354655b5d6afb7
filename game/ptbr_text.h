// The VRAM text renderer of the Portuguese menus: a UTF-8 text becomes a
// small indexed-colour image, with the game's own fonts read from the loaded
// ROM image, or built-in glyphs without one. Emulation thread only.
#pragma once

#include <cstdint>

struct Ppu;

// One text run: where it sits in a tile map, how it is recognised there
// (fields only recognition reads are ignored by the renderer) and how it
// is drawn.
struct PtbrTextRun {
  int32_t layer;       // 0 BG1, 1 BG2, 2 BG3
  int32_t row, col;    // top-left tile of the run
  int32_t width;       // tiles of 8 pixels, at most 28
  int32_t height;      // pixels: 16, or 32 for double size
  int32_t expect_a;    // tile expected at (row, col)
  int32_t expect_b;    // tile expected at (row, col + 1)
  int32_t ink;         // colour of the glyph body
  int32_t first_tile;  // first tile number of the run's graphics
  int32_t font;        // 0 small, 1 white menu, 2-4 blue title, 5 small fixed
  int32_t check_row, check_col, check_tile;  // optional third tile; 0: none
  const char *text;    // NUL-terminated UTF-8
};

// Rendered image: 28 tiles of 8 pixels a row, up to 32 rows, one colour
// index per byte (0 transparent); pixel (x, y) is byte y * kPtbrImagePitch + x.
constexpr int kPtbrImagePitch = 224;
constexpr int kPtbrImageRows = 32;
constexpr int kPtbrImageSize = kPtbrImagePitch * kPtbrImageRows;

// Glyph cell of one character: 16 rows of 24 colour indexes.
typedef uint8_t PtbrGlyphCell[16][24];

// Fills image from the run with the ROM's fonts (the built-in ones without
// g_rom). Returns the run's width in pixels, its height for font 3 at
// heights of 31 and more, or 24 (48 at height 32) when the text overflowed.
uint32_t render_text(uint8_t *image, const PtbrTextRun &run);
// The same with the built-in glyphs; returns 0.
uint32_t render_authored(uint8_t *image, const PtbrTextRun &run);
// Base letter of an accented Latin-1 character; *accent gets 1 cedilla,
// 2 tilde, 3 acute, 4 circumflex or 0.
int native_base(int c, int *accent);
// One small-font glyph into cell; returns its advance in pixels.
int native_small(int c, PtbrGlyphCell cell);

// Forgets the blue-font glyphs cut so far (a new image can come at the
// same address as the last).
void PtbrTextForgetGlyphs(void);

// The next character of a UTF-8 text (0xC3 pairs give 0xC0-0xFF); advances *s.
int PtbrNextChar(const char **s);
// Characters in a text, a 0xC3 pair counting once.
int PtbrCharCount(const char *text);

// Writes the 8 by 8 pixels at (x, y) of an image (pitch bytes a row) as a
// two-bit (bpp 2, 8 words) or four-bit (bpp 4, 16 words) tile at the VRAM
// word address, recording each word in the undo list. Pixels of value 3
// become 2 when three_as_two is set.
void PtbrWriteTile(Ppu *ppu, uint32_t word_address, int bpp, const uint8_t *image, int pitch, int x, int y,
                   bool three_as_two = false);

// Draws a 16-pixel small-font text into BG1: map words at (row, col) on,
// two tile rows of width, tiles first_tile on with attributes. Skipped
// whole when the undo list cannot take 34 records a column.
void PtbrDrawBodyText(Ppu *ppu, int row, int col, int width, int first_tile, uint16_t attributes,
                      const char *text);
// Sets the BG1 map words of a rectangle to value; nothing when the undo
// list cannot take them all, else the VRAM change counter goes up (also for
// an empty rectangle).
void PtbrBlankMap(Ppu *ppu, int row, int col, int rows, int columns, uint16_t value);

// The plain 5 by 7 capital font (bit 4 the leftmost column).
extern const uint8_t kMenuLetters[26][7];
extern const uint8_t kMenuDigits[10][7];
