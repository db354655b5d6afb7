// Hidden-character unlock. Emulation thread only.
#pragma once

struct Ppu;

// Before each frame.
void SubordinateBeforeFrame(void);
// Whether the module is switched on.
bool SubordinateEnabled(void);
// Scanline observer: at line 1 draws the hidden character's grid figure,
// portraits and stage faces into borrowed sprite blocks (logged), at line
// 224 puts every word back.
void SubordinateObserve(Ppu *ppu, int line, void *context);
// Switches the hidden-character unlock on (the extra-characters plugin's
// activation calls it).
void SubordinateActivate(void);
// Cartridge patches held in the undo list (11 when the unlock landed).
int SubordinatePatchCount(void);
// Registers the mod with the mod runtime (called once, before main).
void register_subordinate(void);
