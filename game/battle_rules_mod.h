// Battle rules. Emulation thread only.
#pragma once

#include <cstdint>

#include "runtime/state_stream.h"

struct Ppu;

// Before each frame.
void BattleRulesBeforeFrame(void);
// After each frame.
void BattleRulesAfterFrame(void);
// Before the frame is rendered.
void BattleRulesPrepareDraw(void);
// Right after the frame is rendered.
void BattleRulesFinishDraw(void);
// Draws on the finished output frame.
void BattleRulesDraw(void);
// Session and hardware reset.
void BattleRulesReset(void);
// Registers the mod with the mod runtime (called once, before main).
void register_battle_rules(void);
// The mod's "RBRS" save block.
void BattleRulesSave(RtlStateStream *s);
void BattleRulesLoad(RtlStateStream *s, uint32_t version);
// Whether the rules page is open.
bool BattleRulesPageOpen(void);
// Writes the rules page's text into VRAM at line 1 (through the
// translation's undo list).
void BattleRulesApplyText(Ppu *ppu);
// The enabled flag.
uint8_t BattleRulesEnabled(void);
// Enabled and the start countdown running.
bool BattleRulesCountdownActive(void);
// Enabled and Disable Skills set.
bool BattleRulesAbilitiesOff(void);
// Enabled and Domino set.
bool BattleRulesDomino(void);
// The throw range when enabled, else 3.
uint8_t BattleRulesThrowRange(void);
