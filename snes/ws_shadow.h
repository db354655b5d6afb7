// Widescreen tile shadow: a large world of tilemap entries for tracked layers
// 0 (BG1) and 1 (BG2) that answers the background renderer's margin tiles.
// All state is process-wide; layer numbers above 1 do nothing (or answer 0
// or the default).
#pragma once

#include <cstdint>

struct Ppu;

void WsShadowSetWorld(int layer, int32_t world_x, int32_t world_y);
void WsShadowSetScroll(int layer, int32_t x, int32_t y);
void WsShadowSetPeriodicFold(int layer);
void WsShadowSetBlankTile(int layer, uint32_t entry);
void WsShadowSetRetainHistory(int layer, int flag);
void WsShadowSetCaptureCols(int layer, int n);
void WsShadowSetWestKeep(int layer, int n);
void WsShadowSetEastKeep(int layer, int n);
void WsShadowSetRejectEastEcho(int layer, int flag);
void WsShadowSetRespectGameWrites(int layer, int frames);
// Mirrors a tilemap write (VRAM word index, the whole new word).
void WsShadowOnVramWrite(uint16_t word_adr, uint16_t word);
// Once per frame, after the game has set world and scroll.
void WsShadowFrame(Ppu *ppu);
// Margin tile for the background renderer; default_entry when unknown.
uint16_t WsShadowTile(int layer, int screen_x, int layer_y, int leftmost_tile_x, uint16_t map_adr,
                      uint16_t default_entry);
void WsShadowPrefillTile(int layer, int tile_x, int tile_y, uint16_t entry);
void WsShadowForceTile(int layer, int tile_x, int tile_y, uint16_t entry);
void WsShadowForceWestViewportTile(int layer, int tile_x, int tile_y, uint16_t entry);
void WsShadowPrefillWestViewportTile(int layer, int tile_x, int tile_y, uint16_t entry);
void WsShadowInvalidateTile(int layer, int tile_x, int tile_y);
// 1 and *entry when the world tile is known, else 0.
int WsShadowLookupWorldTile(int layer, int tile_x, int tile_y, uint16_t *entry);
// 0 unknown, 1 known, 2 known and guessed; *entry (optional) receives the entry.
int WsShadowDebugCell(int layer, int tile_x, int tile_y, uint16_t *entry);
// Copies the layer's twelve margin counters (zeroes for layers above 1).
void WsShadowGetMarginStats(int layer, uint64_t out[12]);
// 1 when the layer is tracked this frame with folding on or a world.
int WsShadowLayerActive(int layer);
int32_t WsShadowWorldX(int layer);
int32_t WsShadowWorldY(int layer);
int32_t WsShadowScrollX(int layer);
int32_t WsShadowScrollY(int layer);
int32_t WsShadowPresentWorldY(int layer);
void WsShadowReset(void);
void WsShadowExtendEdges(void);
void WsShadowExtendSolidEdges(void);
void WsShadowContinueSeam(void);
