// The harness game record with the game's own extra state, as the program
// saves it, for the busy test ROM.
#pragma once

#include "game/game_rtl.h"
#include "runtime/common_rtl.h"
#include "support/harness.h"

namespace harness {

inline RtlGameInfo BusyGameWithExtra() {
  RtlGameInfo g = GameRecord();
  g.title = "busy";
  g.save_extra = kGameInfo.save_extra;
  g.load_extra = kGameInfo.load_extra;
  g.after_load = kGameInfo.after_load;
  return g;
}

}  // namespace harness
