// Co-op Normal mode: three to five players in the story mode, the player
// count on the title's player menu, the extra seats' spawns, rejoins,
// parking, palettes and sprite pages. Emulation thread only.
#pragma once

#include <cstdint>

#include "runtime/state_stream.h"

// Before each frame.
void NormalCoopBeforeFrame(void);
// After each frame.
void NormalCoopAfterFrame(void);
// Session and hardware reset.
void NormalCoopReset(void);
// Registers the mod with the mod runtime (called once, before main).
void register_normal_coop(void);
// The mod's "NCP1" save block.
void NormalCoopSave(RtlStateStream *s);
void NormalCoopLoad(RtlStateStream *s, uint32_t version);

// The number of players: the chosen count while co-op's stage condition
// holds or the player menu is shown, else the game's own 1 or 2.
unsigned NormalCoopPlayerCount(void);
// True while the title's player menu is on screen and the mod is on.
bool NormalCoopPlayerMenu(void);
// The graphic number under which an object without a sprite page is drawn,
// or 0.
uint8_t NormalCoopPagelessArchive(int slot);
// Writes every parked player record back to its seat.
void NormalCoopPrepareWorldMapReturn(void);
