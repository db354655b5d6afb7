// Normal-mode character picker. Emulation thread only.
#pragma once

#include <cstdint>

#include "runtime/state_stream.h"

// Whether the plugin is switched on.
bool NormalCharacterEnabled(void);
// Before each frame.
void NormalCharacterBeforeFrame(void);
// Puts the picker's interpreter hook on top of the chain, after every before-frame hook.
void NormalCharacterInstallHook(void);
// After each frame.
void NormalCharacterFrame(void);
// Session and hardware reset.
void NormalCharacterReset(void);
// After a snapshot load (the game record's after_load).
void NormalCharacterLoaded(uint32_t version);
// For a boss-rush run: takes the title snapshot (non-zero when taken), and
// opens the select screen from it (non-zero when opened).
int NormalCharacterSnapshotBossRush(void);
int NormalCharacterOpenBossRush(void);
// Registers the mod with the mod runtime (called once, before main).
void register_normal_characters(void);
// Block 1 of the extra state: the execution record, the frame driver's
// resume point and the picker's "RNC2" block.
void NormalCharacterSave(RtlStateStream *s);
void NormalCharacterLoad(RtlStateStream *s, uint32_t version);
