// Seat colours. Emulation thread only.
#pragma once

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
