#include "game/special_abilities.h"

// FIXME: the abilities are not built yet; nothing is installed.
void SpecialAbilitiesInstall(void) {}

// FIXME: least forms until the abilities are built: no pose, never dazed,
// nothing drawn.
int SpecialAbilityPose(unsigned, int *step, uint32_t *frame_address) {
  if (step) *step = 0;
  if (frame_address) *frame_address = 0;
  return -1;
}
bool SpecialAbilityDazed(unsigned) { return false; }
void SpecialAbilityDraw(void) {}
