// Extra roster characters. Emulation thread only.
#pragma once

struct Ppu;

// Before each frame.
void ExtraCharactersBeforeFrame(void);
// Whether the mod is on.
bool ExtraCharactersEnabled(void);
// Whether mounts are drawn without sprite pages.
bool ExtraCharactersPagelessMounts(void);
// Scanline observer.
void ExtraCharactersObserve(Ppu *ppu, int line, void *context);
// Registers the mod with the mod runtime (called once, before main).
void register_extra_characters(void);
