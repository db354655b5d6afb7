// Co-op corner spawns: a switch the co-op spawn search reads. Emulation
// thread only.
#pragma once

// Whether the switch is on.
bool CoopCornerSpawnsEnabled(void);
// Registers the switch with the mod runtime (called once, before main).
void register_coop_corner_spawns(void);
