// Boss rush mode. Emulation thread only.
#pragma once

#include <cstddef>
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
// True once the run reached its end (until it leaves for the title).
bool BossRushFinished(void);
// The run's time in frames.
uint32_t BossRushFrames(void);
// Seat mask of the run's players.
uint8_t BossRushRoster(void);
// "%02u:%02u.%02u": minutes (at most 99), seconds and hundredths.
void BossRushFormat(uint32_t frames, char *buf, size_t size);
// 1 to 5 (the player count under the cursor) while the player-count menu is
// open after the boss-rush entry, else 0.
int BossRushPlayerMenuCategory(void);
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
// Text on the finished output frame in the 5 by 7 font with a black
// outline (colour 0xRRGGBB); its width in pixels; darkening of the
// rectangle x0..x1-1 by y0..y1-1.
void BossRushText(int x, int y, const char *text, uint32_t colour);
int BossRushTextWidth(const char *text);
void BossRushShade(int x0, int y0, int x1, int y1);
// Whether the character-select screen keeps the seats' choices: the
// picker's choices must survive the run's start.
bool BossRushKeepChoices(void);
// The picker closed: the run starts, or with `cancelled` the title comes back.
void BossRushPickerDone(bool cancelled);
// Whether the title menu is on screen with the boss-rush entry to draw.
bool BossRushTitleMenu(void);
