// Colour tables of screen models: maps every 15-bit console colour to the
// 0x00RRGGBB an sRGB display should show for a CRT, composite or Trinitron
// screen, and applies the table to finished 32-bit frames. Process-wide
// state; nothing of the picture unit is read.
#pragma once

#include <cstddef>
#include <cstdint>

enum SnesColorLutKind {
  kSnesColorLutRaw = 0,
  kSnesColorLutCrt = 1,
  kSnesColorLutComposite = 2,
  kSnesColorLutTrinitron = 3,
};

// 1 and *kind for "raw", "crt", "composite" or "trinitron"; 0 otherwise or
// for null pointers.
int snes_color_lut_kind_from_name(const char *name, int *kind);
// Display name of a kind; kinds above 3 give "Raw".
const char *snes_color_lut_kind_name(int kind);
// Builds and activates a model: 1 built, 0 for raw (mapping off, table
// kept), -1 for an unknown kind or an allocation failure (mapping off).
int snes_color_lut_setup_kind(int kind);
// QUILLFEN_SCREEN "crt", "composite" or "trinitron" builds that model (1 on
// success); anything else returns 0 and changes nothing.
int snes_color_lut_setup(void);
// 1 while a built table is in use.
int snes_color_lut_active(void);
// Maps count pixels 0xAARRGGBB from src to dst (alpha kept); without an
// active table copies them. src and dst may be the same buffer.
void snes_color_lut_map(const uint32_t *src, uint32_t *dst, size_t count);
