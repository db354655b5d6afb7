// Portuguese menus: the menu translation drawn into VRAM while the frame is
// rendered. Emulation thread only.
#pragma once

#include "game/game_rtl.h"

// Renders the frame for the desktop host; observer (may be null) runs after
// each rendered line with context. Neither is kept after the call.
void PtbrDrawPpuFrameObserved(GameLineObserver *observer, void *context);
// Registers the mod with the mod runtime (called once, before main).
void register_ptbr(void);
