// Earlier-game characters: the activation plugin that asks for the player's
// image of the earlier game. Emulation thread only.
#pragma once

// Whether the plugin is active (the extra-characters drive then switches
// itself on).
bool RuskelKingsWanted(void);
// Whether the earlier game's image is loaded: false while the plugin is off;
// else the file chosen on the Mods page is tried, then the search runs once,
// and the first call prints which image was found or that none was.
bool RuskelKingsReady(void);
// Registers the mod with the mod runtime (called once, before main).
void register_ruskel_kings(void);
