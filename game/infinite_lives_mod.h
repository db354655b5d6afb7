// Infinite lives: the Normal-mode lives stock never ends below 9. Emulation
// thread only.
#pragma once

#include <cstdint>

// Before each frame: tops the stock up and chains the lives hook.
void InfiniteLivesBeforeFrame(void);
// After each frame: tops the stock up.
void InfiniteLivesAfterFrame(void);
// Session and hardware reset: takes the hook off the chain.
void InfiniteLivesReset(void);
// Whether the mod is switched on.
bool InfiniteLivesEnabled(void);
// Registers the mod with the mod runtime (called once, before main).
void register_infinite_lives(void);

// Whether work RAM shows a Normal-mode stage: scene 8 or 13..115 outside a
// battle game. Infinite time asks the same.
bool InfiniteLivesNormalStage(const uint8_t *wram);
