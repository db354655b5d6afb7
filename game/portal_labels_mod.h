// Portal labels: a label such as Z2-7 under each open warp gate of a
// normal-game stage, naming where the gate leads. Drawn at line 1 into free
// BG3 tiles and put back after line 224. Emulation thread only.
#pragma once

#include <cstdint>

struct Ppu;

// A gate of the current stage: grid column and row, destination stage id
// and bonus number.
struct PortalLabel {
  uint8_t x, y, stage, bonus;
};

// Whether the mod is on.
bool PortalLabelsEnabled(void);
// Scanline observer; acts at lines 1 and 224 only.
void PortalLabelsObserve(Ppu *ppu, int line, void *context);
// The gates of the current stage (at most 5) from its object scripts in
// the ROM image; the count.
int PortalLabelsFind(PortalLabel *out);
// The label text of a destination stage id ("" for none) into out (8 bytes).
void PortalLabelsText(int stage, int bonus, char *out);
// Registers the mod with the mod runtime (called once, before main).
void register_portal_labels(void);
