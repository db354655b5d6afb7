// Special abilities of the extra characters. Emulation thread only.
#pragma once

// Puts the abilities' hooks in place once the extra characters are
// installed; returns at once when they are.
void SpecialAbilitiesInstall(void);

#include <cstdint>

// The pose an active ability draws for a seat: its direction with the step
// and, for an earlier-game character, the frame's ROM address; -1 for none.
int SpecialAbilityPose(unsigned seat, int *step, uint32_t *frame_address);
// Whether the seat is dazed by an ability.
bool SpecialAbilityDazed(unsigned seat);
// Draws the abilities' effects during the extra characters' line-1 pass.
void SpecialAbilityDraw(void);
