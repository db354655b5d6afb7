// Seat colours. Emulation thread only.
#pragma once

#include <cstdint>

#include "runtime/state_stream.h"

struct Ppu;

// Before each frame.
void SelectionColorBeforeFrame(void);
// After each frame.
void SelectionColorAfterFrame(void);
// Whether the mod is on.
bool SelectionColorEnabled(void);
// Scanline observer.
void SelectionColorObserve(Ppu *ppu, int line, void *context);
// Session and hardware reset.
void SelectionColorReset(void);
// The colour the seat chose, or -1 when none was chosen or the feature is off.
int SelectionColorSeat(unsigned seat);
// Registers the mod with the mod runtime (called once, before main).
void register_selection_colors(void);
// The mod's "SCL1" save block.
void SelectionColorSave(RtlStateStream *s);
void SelectionColorLoad(RtlStateStream *s, uint32_t version);
