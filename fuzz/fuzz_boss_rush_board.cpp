// A chat message read back as a boss-rush board. Whatever the text, each
// category holds at most five runs of its own player count, best first, with
// times of 1 to 356,400 frames and names of 1 to 16 bytes; and the board
// written out again reads back the same.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "game/boss_rush_ranking.h"

namespace {

void CheckBoard(const BrBoard &b) {
  for (int k = 0; k < kBrCategories; k++) {
    FUZZ_CHECK(b.counts[k] <= kBrPlaces, "category %d holds %u", k + 1, b.counts[k]);
    for (int i = 0; i < b.counts[k]; i++) {
      const BrEntry &e = b.entries[k][i];
      FUZZ_CHECK(e.player_count == k + 1, "%u players in category %d", e.player_count, k + 1);
      FUZZ_CHECK(e.frames >= 1 && e.frames <= kBrMaxFrames, "time %u", e.frames);
      FUZZ_CHECK(i == 0 || b.entries[k][i - 1].frames <= e.frames, "category %d out of order", k + 1);
      for (int s = 0; s < e.player_count; s++) {
        size_t n = strnlen(e.seats[s].name, sizeof(e.seats[s].name));
        FUZZ_CHECK(n >= 1 && n <= kBrNameBytes, "name of %zu bytes", n);
        FUZZ_CHECK(e.seats[s].character < 20, "character %u", e.seats[s].character);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  BrBoard board;
  BrParseBoard(text.c_str(), &board);
  CheckBoard(board);
  static char msg[65536];
  size_t len = BrBoardPayload(&board, msg, sizeof(msg));
  FUZZ_CHECK(len > 0, "a parsed board does not fit the message");
  BrBoard again;
  BrParseBoard(msg, &again);
  FUZZ_CHECK(memcmp(again.counts, board.counts, sizeof(board.counts)) == 0, "counts changed on the round trip");
  for (int k = 0; k < kBrCategories; k++)
    for (int i = 0; i < board.counts[k]; i++) {
      const BrEntry &a = board.entries[k][i], &b = again.entries[k][i];
      FUZZ_CHECK(a.frames == b.frames && strcmp(a.date, b.date) == 0 && a.online == b.online, "entry changed");
      for (int s = 0; s < a.player_count; s++)
        FUZZ_CHECK(strcmp(a.seats[s].name, b.seats[s].name) == 0 && a.seats[s].character == b.seats[s].character,
                   "seat changed");
    }
  return 0;
}
