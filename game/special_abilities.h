// Special abilities of the extra characters. Emulation thread only.
#pragma once

// Puts the abilities' hooks in place once the extra characters are
// installed; returns at once when they are.
void SpecialAbilitiesInstall(void);
