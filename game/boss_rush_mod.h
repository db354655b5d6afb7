// Boss rush mode. Emulation thread only.
#pragma once

#include <cstdint>

#include "runtime/state_stream.h"

// Before each frame.
void BossRushBeforeFrame(void);
// After each frame.
void BossRushAfterFrame(void);
// Draws on the finished output frame.
void BossRushDraw(void);
// Session and hardware reset.
void BossRushReset(void);
// True while a boss-rush run is under way.
bool BossRushActive(void);
// Whether the mod is switched on.
bool BossRushEnabled(void);
// Ends the run and goes back to the title.
void BossRushQuitToTitle(void);
// False while a run forbids snapshots.
bool BossRushSnapshotsAllowed(void);
// Registers the mod with the mod runtime (called once, before main).
void register_boss_rush(void);
// The mod's "BRSH" save block.
void BossRushSave(RtlStateStream *s);
void BossRushLoad(RtlStateStream *s, uint32_t version);
// Whether the title menu is on screen with the boss-rush entry to draw.
bool BossRushTitleMenu(void);
