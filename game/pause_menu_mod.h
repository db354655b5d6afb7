// Pause menu. Emulation thread only.
#pragma once

#include <cstdint>

#include "runtime/state_stream.h"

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
// Registers the mod with the mod runtime (called once, before main).
void register_pause_menu(void);
// The mod's "PMS1" save block.
void PauseMenuSave(RtlStateStream *s);
void PauseMenuLoad(RtlStateStream *s, uint32_t version);
