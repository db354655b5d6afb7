// Special abilities of the extra characters in a match: interpreter hooks
// on the game's pad handling, movement speed, bomb range, death test, clock
// effect and object-state stores; each seat's state in work RAM at
// $7F:F840..$7F:F8F1; game routines reached by calls injected at the pad
// site. Emulation thread only.
#pragma once

#include <cstdint>

// Puts the abilities' hooks in place and renders their sounds; after a
// reset or a snapshot load it looks at the optional sites again, else it
// returns at once.
void SpecialAbilitiesInstall(void);
// Whether the seat's (0..4) exhaustion timer runs.
bool SpecialAbilityDebuffed(unsigned seat);
// Whether the seat's (0..4) daze timer runs.
bool SpecialAbilityDazed(unsigned seat);
// The pose of an active ability: its direction (0 right, 1 down, 2 left,
// 3 up), with a frame index or an earlier-game frame address (0 when the
// pose is given by index); -1 when none is drawn.
int SpecialAbilityPose(unsigned seat, int *frame_index, uint32_t *frame_address);
// Draws the abilities' effects for the frame being composed.
void SpecialAbilityDraw(void);
