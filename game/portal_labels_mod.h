// Portal labels. Emulation thread only.
#pragma once

struct Ppu;

// Whether the mod is on.
bool PortalLabelsEnabled(void);
// Scanline observer.
void PortalLabelsObserve(Ppu *ppu, int line, void *context);
// Registers the mod with the mod runtime (called once, before main).
void register_portal_labels(void);
