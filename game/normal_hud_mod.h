// HUD faces in Normal mode. Emulation thread only.
#pragma once

struct Ppu;

// Before each frame.
void NormalHudBeforeFrame(void);
// Whether the mod is on.
bool NormalHudEnabled(void);
// Scanline observer.
void NormalHudObserve(Ppu *ppu, int line, void *context);
// Session and hardware reset.
void NormalHudReset(void);
// Registers the mod with the mod runtime (called once, before main).
void register_normal_hud(void);
