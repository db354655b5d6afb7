// Portuguese menus: the menu translation drawn into VRAM while the frame is
// rendered, and the rewrites other mods need from the same observer (the
// boss-rush title entry, the co-op count menu, the hyper label, the rules
// page). Every VRAM word changed at line 1 is recorded in one undo list and
// put back after line 224. Emulation thread only.
#pragma once

#include <cstdint>

#include "game/game_rtl.h"

// Renders the frame for the desktop host; observer (may be null) runs after
// each rendered line with context, behind the translation's own work.
// Neither is kept after the call.
void PtbrDrawPpuFrameObserved(GameLineObserver *observer, void *context);
// The same without a chained observer.
void PtbrDrawPpuFrame(void);
// The translation's scanline observer (lines 1 to 224; context unused):
// its own work, then the observer chained for the frame.
void PtbrObserveLine(Ppu *ppu, int line, void *context);
// The same with an explicit chained observer (null: none).
void PtbrObserveLineChained(Ppu *ppu, int line, GameLineObserver *chain, void *context);
// Whether the feature is on.
int PtbrEnabled(void);
// Pause-menu label 0 to 7 in the feature's language; "" for any other index.
const char *PtbrPauseLabel(int index);
// Registers the mod with the mod runtime (called once, before main).
void register_ptbr(void);

// The other mods' answers the observer asks for.
struct PtbrQueries {
  bool (*gold_hyper)(void);
  bool (*rules_page_open)(void);
  void (*rules_apply_text)(Ppu *ppu);
  bool (*coop_menu)(void);
  unsigned (*coop_count)(void);
  bool (*title_menu)(void);
};
// Test seam: answers from queries instead (null: the mods' own).
void PtbrSetQueries(const PtbrQueries *queries);

// ---- The undo list (8,192 records), shared with the renderer and the
// ending, strip and arena handlers.
constexpr uint32_t kPtbrUndoCapacity = 8192;
// Whether n more records fit.
bool PtbrUndoRoom(uint32_t n);
// Records the word's value, then writes value (address masked to 15 bits).
// Without room nothing is written.
void PtbrUndoWrite(Ppu *ppu, uint32_t word_address, uint16_t value);
// Records in use.
uint32_t PtbrUndoCount(void);

// ---- The handlers of the endings, the game-over strip and the arena
// names (ptbr_screens.cpp), run at line 1 while the feature is on.
void PtbrDefeatStrips(Ppu *ppu);
void PtbrEndings(Ppu *ppu);
void PtbrArenaNames(Ppu *ppu);
// After line 224: puts the sprite table back when the arena rewrite saved it.
void PtbrArenaRestore(Ppu *ppu);
// Forgets the arena of the stage select (feature reset).
void PtbrArenaReset(void);
// Whether the nine sprites of sprite banner b (0 or 1) are on screen.
bool PtbrBannerOnScreen(const Ppu *ppu, int b);
