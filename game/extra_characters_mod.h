// Extra roster characters: roster ids 11 to 19 on an enlarged character-select
// grid of up to 19 cells. Ids 11, 12 and 19 come from this game's own art,
// 13 to 18 from the player's image of the earlier game. Wherever the game
// indexes its own per-character tables an extra id counts as the base
// character (id 1). Emulation thread only.
//
// Work RAM the mod keeps (it travels with work RAM in every snapshot):
//   $7F:F800  20 bytes  picker cell -> roster id (cell n at byte n - 1)
//   $7F:F814  20 bytes  picker cell -> colour
//   $7F:F828   5 bytes  seat -> chosen roster id
//   $7F:F82D   5 bytes  seat -> colour of an extra character (0..4)
#pragma once

#include <cstdint>

struct Ppu;

// Before each frame: the one install attempt after activation, then keeping
// the enlarged tables and the seat colours, and the sprite-frame history.
void ExtraCharactersBeforeFrame(void);
// Whether the mod is on.
bool ExtraCharactersEnabled(void);
// Whether mounts are drawn without sprite pages.
bool ExtraCharactersPagelessMounts(void);
// Scanline observer.
void ExtraCharactersObserve(Ppu *ppu, int line, void *context);
// Registers the mod with the mod runtime (called once, before main).
void register_extra_characters(void);

// ---- Roster queries. "Active": on and every install patch landed.
// Whether the extra-characters feature itself is on (ids 11, 12, 19).
bool TqeExtrasEnabled(void);
// Whether active.
bool ExtraCharactersInstalled(void);
// The cell -> roster id table in g_ram: $7F:F800 when active, else the
// game's own $7E:62C9.
uint8_t *PickerCellCharacters(void);
// The cell -> colour table: $7F:F814 when active, else $7E:62D3.
uint8_t *PickerCellColors(void);
// 19 when active, else 10.
int PickerCellCount(void);
// 1 for roster ids 11..19, else the id unchanged.
unsigned ExtraBaseChoice(unsigned roster_id);
// Stores a seat's (0..4) roster id when active.
void ExtraSetSeatChoice(unsigned seat, uint8_t roster_id);
// Stores a seat's (0..4) colour 0..4 when active.
void ExtraSetSeatColor(unsigned seat, unsigned colour);
// A seat's stored roster id or colour when active, else 0.
uint8_t ExtraCharacterSeatChoice(unsigned seat);
uint8_t ExtraCharacterSeatColor(unsigned seat);
// Colour choices of a roster id: 1 for 11, 12 and 19, 5 for 13..18, else 0.
int ExtraCharacterColorCount(unsigned roster_id);
// The enlarged grid as installed: 2 or 3 rows, 6 or 7 columns.
int ExtraGridRows(void);
int ExtraGridCols(void);
// The live cell at a grid position, or 0.
int ExtraGridAt(int row, int col);
// Install patches held in the undo list.
int ExtraPatchCount(void);
// Whether the art of roster id 19 passed its check.
bool ExtraGravokReady(void);
// Object slot 0..47's sprite-frame pointers: current, then the two before.
const uint32_t *ExtraFrameHistory(unsigned slot);

// ---- Art of this game (image reads are bounded: past the image reads 0).
// The game's compressed data at the address into exactly length bytes of
// out; true when the stream ended at expected_end.
bool ExtraDecompress(uint32_t address, uint8_t *out, uint32_t length, uint32_t expected_end);
// The install checks of the art of roster ids 11 and 12, of the champion
// frames and of roster id 19.
bool ExtraCheckArt(void);
bool ExtraCheckChampion(void);
bool ExtraCheckGravok(void);
// Measures the reference figure (and roster id 19's art when ready).
void ExtraRuskelAnchor(void);
// The anchors: centre x and bottom of the reference figure and of id 19.
void ExtraAnchors(int32_t *ruskel_cx, int32_t *ruskel_bottom, int32_t *gravok_cx, int32_t *gravok_bottom);
// Frame id of entry (0-based) of animation of roster id 19's art.
uint8_t ExtraGravokFrame(unsigned animation, unsigned entry);
// Frame id of roster id 19's death sequence for the seat (152 before it runs).
uint8_t ExtraGravokDeathFrame(unsigned seat);
// A seat's death seen at the frame counter start (the figures keep it).
void ExtraNoteDeath(unsigned seat, bool seen, uint32_t start);

// ---- The 48 by 64 composition canvas, one colour index a pixel.
inline constexpr int kExtraCanvasW = 48, kExtraCanvasH = 64;
uint8_t *ExtraCanvas(void);
void ExtraCanvasClear(void);
// Draws a frame descriptor of this game from a decompressed art buffer.
// Pieces last to first; piece k (< 32) only when bit k of mask is set; small
// pieces lying lower than y offset 1 only with small_pieces.
void ExtraComposePieces(uint32_t frame, const uint8_t *tiles, uint32_t length, int origin_x, int origin_y,
                        bool small_pieces, uint32_t mask);
// Draws a frame descriptor with its tiles read from the cartridge sheet.
void ExtraComposeSheet(uint32_t frame, uint32_t sheet);
// Clears the canvas and draws the character-select figure of roster id
// type + 1 (11..19); false when there is none.
bool ExtraComposeGridFigure(int type);
bool ExtraRowEmpty(int row);
// First row with a pixel (64 when empty); last row with one (-1 when empty).
int ExtraCanvasTop(void);
int ExtraCanvasBottom(void);

// ---- Drawing lent to the special abilities (only inside their draw call).
// Draws width by height pixels (at most 48 by 64) at the screen position with
// a sprite palette of their own (colour 0 ignored); true on success.
bool ExtraEmitPixels(int x, int y, const uint8_t *pixels, int width, int height, const uint16_t colors[16],
                     unsigned priority);
// Draws one animation frame of roster id 11 (skin 0) or 12 (skin 1) with its
// anchor at the screen position.
bool ExtraEmitSkinFrame(unsigned skin, unsigned animation, unsigned frame, int x, int y);
// Tints a screen box (inclusive) with the 15-bit colour for this frame; at
// most two boxes a frame.
bool ExtraTintBox(int left, int top, int right, int bottom, uint16_t color);

// ---- The sprite toolkit, shared with the hidden character's drawing.
// Picture-unit words changed between lines 1 and 224 are logged first and
// put back newest first.
enum : uint8_t { kExtraCgram, kExtraOam, kExtraVram };
struct ExtraSavedWord {
  uint8_t mem;  // kExtraCgram, kExtraOam (low table word) or kExtraVram
  uint16_t index;
  uint16_t old;
};
// Logs the word and writes it; false (nothing written) once the log is full.
bool ExtraLogWord(Ppu *ppu, ExtraSavedWord *log, uint32_t capacity, uint32_t *count, uint8_t mem, uint16_t index,
                  uint16_t value);
// Writes every logged word back, newest first, and empties the log.
void ExtraUndoWords(Ppu *ppu, const ExtraSavedWord *log, uint32_t *count);
// The highest free 16 by 16 sprite block (tile number; never one whose low
// four bits are 15) given the visible entries and the blocks already taken,
// or 0xFFFFFFFF.
uint32_t ExtraFreeBlock(const Ppu *ppu, const uint16_t *taken, uint32_t count);
// VRAM word address of a sprite tile under the current OBSEL.
uint32_t ExtraTileAddress(const Ppu *ppu, unsigned tile);
// The 16 words of a 4-bit planar tile from the 8 by 8 area at (x0, y0) of a
// width by height picture, one colour index a byte (outside reads 0).
void ExtraTileWords(const uint8_t *pixels, int width, int height, int x0, int y0, uint16_t out[16]);
// Sprite entries (0..127): hidden means y 0xE0 to 0xEF.
bool ExtraOamVisible(const Ppu *ppu, unsigned entry);
bool ExtraOamLarge(const Ppu *ppu, unsigned entry);
int ExtraOamX(const Ppu *ppu, unsigned entry);  // 9 bits
int ExtraOamY(const Ppu *ppu, unsigned entry);
unsigned ExtraOamPalette(const Ppu *ppu, unsigned entry);
bool ExtraPaletteInUse(const Ppu *ppu, unsigned palette);
// Sets an entry's two high-table bits (bit 0 x bit 8, bit 1 large).
void ExtraOamSetHigh(Ppu *ppu, unsigned entry, unsigned bits);
// Whether the game shows its character-select screen (mode 4, script
// position $C6:8B48 to $C6:8EE3).
bool ExtraOnSelectScreen(void);

// ---- Sprite blocks, palettes and matching, exposed for tests.
// What line 1 clears before composing; line 224's put-back.
void ExtraDrawBeginForTests(Ppu *ppu);
void ExtraDrawEndForTests(Ppu *ppu);
// Opens (ppu) or closes (null) the abilities' draw call.
void ExtraSetEffectForTests(Ppu *ppu);
// A free 16 by 16 sprite block (tile number), or 0xFFFFFFFF.
uint32_t ExtraBorrowBlock(Ppu *ppu);
unsigned ExtraBorrowedCount(void);
// Colours 1..15 of a sprite palette from a palette source.
void ExtraLoadPalette(Ppu *ppu, unsigned palette, unsigned source);
// The sprite palette that holds the source's colours for lines first..last,
// or 0xFFFFFFFF.
uint32_t ExtraFigurePalette(Ppu *ppu, unsigned source, unsigned palette, const uint8_t *excluded, unsigned count,
                            int first, int last);
unsigned ExtraLineLoadCount(void);
// The object's pieces found among the visible sprites (0: no frame matched).
unsigned ExtraMatchNative(const Ppu *ppu, unsigned offset, unsigned palette, uint8_t entries[16], int *dx, int *dy,
                          int *bottom);
// A seat's mount drawn without a sprite page (its actor index), or 0.
unsigned ExtraPagelessMount(unsigned seat, unsigned *offset);
bool ExtraTrappedByBomb(unsigned actor);
// Pose class of a pose code, with its index.
int ExtraRuskelPose(unsigned code, int *index);
// Frames a seat's pose has lasted.
uint32_t ExtraPoseAge(unsigned seat, uint8_t pose);
// Turns the canvas into sprites at the screen position.
bool ExtraEmit(Ppu *ppu, int x, int y, unsigned palette, unsigned priority, const uint8_t *natives, unsigned count);
const uint8_t *ExtraTakenFlags(void);
void ExtraSetLateLine(int line);
bool ExtraDrawn(void);
// Per seat: the earlier-game frame last drawn (-1 none).
const int *ExtraShownFrames(void);
// The pose log reads its switch again and forgets its last line.
void ExtraPoseLogForgetForTests(void);
