// The lobby client: rooms, members and the room list of the lobby server.
// Its records and the queries the game layer makes are declared in
// game/game_hooks.h.
#pragma once

#include "game/game_hooks.h"
