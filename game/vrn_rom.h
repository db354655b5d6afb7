// The player's image of the earlier game (Mordale): found, verified and kept
// for the life of the process, and the decoders of its sprite frames,
// palettes, portraits and fire and effect tiles. Main thread only.
//
// Pictures are one byte per pixel (colour index 0..15), rows top to bottom:
// frames and portraits 32 by 32 (1,024 bytes), blocks 16 by 16 (256 bytes).
// Colours are 15-bit BGR words with the top bit cleared. Every call answers
// 0, false or null on a bad argument or when no image is loaded.
#pragma once

#include <cstddef>
#include <cstdint>

// The image is 4 MiB; a file may carry a 512-byte copier header in front.
inline constexpr size_t kVrnRomSize = 0x400000;
inline constexpr size_t kVrnRomHeaderedSize = 0x400200;

// The accepted 4 MiB image, or null; runs the search on its first call (a
// search that found nothing is not repeated).
const uint8_t *VrnRom(void);
// The path the image was read from while VrnRom() gives one, else null.
const char *VrnRomPath(void);
// Loads the file at path: true at once when an image is loaded already,
// false for a null or empty path or a file that is not accepted.
bool VrnRomLoad(const char *path);
// Whether the image's identity (its SHA-256) is known to this build; until
// it is, no file is accepted and nothing that needs the image is offered.
bool VrnRomIdentityKnown(void);
// Whether data is the earlier game's image: 0x400000 bytes, or 0x400200 with
// a header that is not looked at, whose last 4 MiB have the expected SHA-256.
bool VrnRomAccept(const uint8_t *data, size_t size);
// Installs a caller-owned 4 MiB image without any check (the search counts
// as done, the tile streams are unpacked again).
void VrnRomForTests(const uint8_t *data);

// ROM address of sprite frame 0..63 of earlier-game character 0..5.
uint32_t VrnFramePc(unsigned character, unsigned frame);
// Decodes that frame into out (1,024 bytes).
bool VrnFrame(unsigned character, unsigned frame, uint8_t *out);
// Decodes the 32 by 32 frame whose top-left tile lies at the ROM address
// (0xC00000 and up, image offset at most 0x3FF980) inside a 16-tile-wide sheet.
bool VrnFrameAt(uint32_t address, uint8_t *out);
// ROM address of extra pose 0..3 of a character (second column: 128 further).
uint32_t VrnExtraPosePc(unsigned character, unsigned pose, bool second_column);
// ROM address of champion frame 0..1 of a character.
uint32_t VrnChampionPc(unsigned character, unsigned frame);
// Sprite colour 0..15 of palette 0..4 of a character.
uint16_t VrnColor(unsigned character, unsigned palette, unsigned colour);
// Decodes the 32 by 32 portrait of a character into out (1,024 bytes).
bool VrnPortrait(unsigned character, uint8_t *out);
// Portrait colour 0..15 of palette 0..4 of a character.
uint16_t VrnPortraitColor(unsigned character, unsigned palette, unsigned colour);
// The 16 by 16 block of fire tiles tile, +1, +16, +17 (tile 0..238).
bool VrnFireBlock(unsigned tile, uint8_t *out);
// Fire colour 0..15.
uint16_t VrnFireColor(unsigned colour);
// The 16 by 16 block of effect tiles code - 128, +1, +16, +17 (code 128..174).
bool VrnEffectBlock(unsigned code, uint8_t *out);

// Test seams. The digest an image must have (null: the built-in one); the
// game's package is registered again, so that what it offers follows.
void VrnRomSetDigestForTests(const uint8_t *digest32);
// Forgets the image, its path, the search and the unpacked tiles.
void VrnRomForgetForTests(void);
// Candidate files read in full since the process started.
unsigned VrnRomReadsForTests(void);
