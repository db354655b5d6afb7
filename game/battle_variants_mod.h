// Battle variants. Emulation thread only.
#pragma once

#include <cstdint>

#include "runtime/state_stream.h"

// Before each frame.
void BattleVariantsBeforeFrame(void);
// After each frame.
void BattleVariantsAfterFrame(void);
// Draws on the finished output frame.
void BattleVariantsDraw(void);
// Session and hardware reset.
void BattleVariantsReset(void);
// Registers the mod with the mod runtime (called once, before main).
void register_battle_variants(void);
// The mod's "BVAR" save block.
void BattleVariantsSave(RtlStateStream *s);
void BattleVariantsLoad(RtlStateStream *s, uint32_t version);
// The enabled flag.
uint8_t BattleVariantsEnabled(void);
// Whether the variant menu is shown.
bool BattleVariantsMenuOpen(void);

// ---- Arena data of the game's image (bounded reads: past the image reads 0).
// The 24-bit address of the first block of the kind in the stage's block
// directory, or 0.
uint32_t BattleVariantsStageBlock(int stage, int kind);
// The number of choices the menu offers for the arena: 5 with the fifth-choice
// marker, else 4 (also for an arena outside 1..13 or without an image).
int BattleVariantsChoiceCount(int arena);
// Builds the previews once an image is there; later calls do nothing.
void BattleVariantsPrepareAll(void);
// The arena's 105 by 91 preview of the choice (0xAARRGGBB rows), or null
// when it is not ready.
const uint32_t *BattleVariantsPreview(int arena, int choice);
// The game's compressed data at the address decoded into n bytes of out;
// the image offset after the last byte read. A run used up by the last output
// byte is followed by the read of the next control byte, which that offset
// counts. Reads past the image give 0.
uint32_t BattleVariantsDecompress(uint32_t source24, uint8_t *out, uint32_t n);
// Test seam: the previews are built again on the next call of
// BattleVariantsPrepareAll (a test plants another cartridge).
void BattleVariantsForgetPreviews(void);
// Draws text in the 5 by 7 menu font at the scale onto a 256 by 224 picture
// whose rows are stride pixels apart; pixels outside it are skipped.
void BattleVariantsGlyphText(uint32_t *pixels, int stride, const char *text, int x, int y, int scale,
                             uint32_t colour);
