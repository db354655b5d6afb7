// Table-driven text translation: a translation table names text bytes in the
// cartridge ROM image, in work RAM and in video memory together with their
// replacements per language, and the entries below apply them. Everything
// lives in one process-wide state; every entry runs on the emulation thread
// and none takes a lock. Until a table is loaded every entry is harmless.
//
// Table file (text, one item a line; '#' outside double quotes starts a
// comment; blank lines are skipped):
//   default_lang = "en"            fallback_pt = "en"   (or pt_fallback)
//   [[glyph]]       char = "é"  hex = "8A"
//   [[rom_patch]]   ROM offsets          [[entry]] [[ram_patch]] [[glyph_label]]
//   [[vram_patch]]  VRAM byte addresses  work-RAM addresses (0x7E0000-0x7FFFFF
//                                        taken modulo 0x20000)
//   in a patch: address, source_hex, guard_address, guard_hex,
//               <lang>_hex = "bytes", <lang> = "text through the glyphs"
// snes_text_xlate_on_vram_write_c, which the picture unit calls, is declared
// in snes/snes_hooks.h.
#pragma once

#include <cstddef>
#include <cstdint>

#include "snes/snes_hooks.h"

// Resets everything, then reads the table at path for language (null or
// empty: "off"). 1 when it loaded; 0 with the last error set for a missing
// path, a file that cannot be opened or a line without "=" (nothing is then
// applied).
bool snes_text_xlate_init_c(const char *path, const char *language);
// The requested language (null or empty: "off"); ROM and VRAM patches are
// applied again at the next frame.
void snes_text_xlate_set_language_c(const char *language);
// Copies the requested language ("off" without a table) cut to size - 1
// characters; the characters written.
int snes_text_xlate_identity_c(char *buffer, int size);
// After every emulated frame: ROM patches when pending, RAM patches, VRAM
// patches when pending.
void snes_text_xlate_on_frame_c(void);
// The message of the last failure, empty when none; valid until the next call.
const char *snes_text_xlate_last_error_c(void);
// Answers a debug command ("stats", or null for it) as one line of JSON;
// what snprintf returns, 0 for a null buffer or a size that is not positive.
int snes_text_xlate_debug_json_c(const char *command, char *buffer, int size);
// Frees everything and returns to the initial state (language "off").
void snes_text_xlate_shutdown_c(void);
