// Pause menu. Emulation thread only.
#pragma once

struct Ppu;

// Before each frame.
void PauseMenuBeforeFrame(void);
// After each frame.
void PauseMenuAfterFrame(void);
// Whether the menu may show.
bool PauseMenuEnabled(void);
// Scanline observer.
void PauseMenuObserve(Ppu *ppu, int line, void *context);
// Session and hardware reset.
void PauseMenuReset(void);
