#include "game/discord_presence.h"

// FIXME: the mod is not built yet; it stays off and every entry returns at once.

void TqeDiscordFrame(void) {}
