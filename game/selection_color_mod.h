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
// The seat's (0..4) colour while it is chosen on the select screen or until
// the match has taken it; -1 otherwise or when the mod is off.
int SelectionColorSeat(unsigned seat);
// Draws the frame through the menu translation with this mod's observer
// alone (none when the mod is off).
void SelectionColorDrawPpuFrame(void);
// Registers the mod with the mod runtime (called once, before main).
void register_selection_colors(void);
// The mod's "SCL1" save block.
void SelectionColorSave(RtlStateStream *s);
void SelectionColorLoad(RtlStateStream *s, uint32_t version);
