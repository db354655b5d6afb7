// Where each seat's name tag goes, from the game's work RAM.
#include <gtest/gtest.h>

#include <functional>
#include <vector>

#include "game/name_tags.h"

namespace {

// Seat 1 in play in a Normal stage at (100, 100) with no scroll, riding (no
// 8-pixel drop).
std::vector<uint8_t> Stage() {
  std::vector<uint8_t> ram(0x20000);
  ram[0x0AEE] = 1;
  ram[0x1031] = 13;
  // Bit s of $1D25 puts seat s in play, so 0x02 means seat 1 alone. The entries written as base +
  // 1 below are seat 1's bytes in per-seat arrays.
  ram[0x1D25] = 0x02;
  ram[0x1782 + 1] = 0x80;
  ram[0x182A + 1] = 100;
  ram[0x1872 + 1] = 100;
  return ram;
}

// The two halves of a position live in separate byte arrays, so their addresses are passed
// separately. A negative v is stored in two's complement: -1 writes $FF to both.
void Put16(std::vector<uint8_t> &ram, uint32_t low, uint32_t high, int v) {
  ram[low] = (uint8_t)v;
  ram[high] = (uint8_t)(v >> 8);
}

TEST(NameTags, Place) {
  using Edit = std::function<void(std::vector<uint8_t> &)>;
  // A null edit keeps the stage as Stage() built it. There Y 100 gives 75, so the tag sits 25
  // lines above the player; a scroll of (40, -20) gives 100 - 40 = 60 and 100 + 20 - 25 = 95. The
  // Y cases bracket the accepted results 8 to 223: 32 would give 7 and 249 would give 224.
  struct Case {
    const char *name;
    Edit edit;
    int seat;
    bool shown;
    int x, y;
  } cases[] = {
      {"in play", nullptr, 1, true, 100, 75},
      {"seat 0 is not in play", nullptr, 0, false, 0, 0},
      {"seat 5 has no tag", nullptr, 5, false, 0, 0},
      {"X 255", [](auto &r) { Put16(r, 0x182A + 1, 0x1842 + 1, 255); }, 1, true, 255, 75},
      {"X 256", [](auto &r) { Put16(r, 0x182A + 1, 0x1842 + 1, 256); }, 1, false, 0, 0},
      {"X left of the screen", [](auto &r) { Put16(r, 0x182A + 1, 0x1842 + 1, -1); }, 1, false, 0, 0},
      {"scrolled", [](auto &r) { Put16(r, 0x1D3B, 0x1D3C, 40); Put16(r, 0x1D3D, 0x1D3E, -20); }, 1, true, 60, 95},
      {"Y 32", [](auto &r) { Put16(r, 0x1872 + 1, 0x188A + 1, 32); }, 1, false, 0, 0},
      {"Y 33", [](auto &r) { Put16(r, 0x1872 + 1, 0x188A + 1, 33); }, 1, true, 100, 8},
      {"Y 248", [](auto &r) { Put16(r, 0x1872 + 1, 0x188A + 1, 248); }, 1, true, 100, 223},
      {"Y 249", [](auto &r) { Put16(r, 0x1872 + 1, 0x188A + 1, 249); }, 1, false, 0, 0},
      {"on foot drops 8", [](auto &r) { r[0x1782 + 1] = 0; }, 1, true, 100, 83},
      {"paused", [](auto &r) { r[0x1D1D] = 1; }, 1, false, 0, 0},
      {"mode 12", [](auto &r) { r[0x1031] = 12; }, 1, false, 0, 0},
      {"not in a stage", [](auto &r) { r[0x0AEE] = 2; }, 1, false, 0, 0},
      {"mode 116 outside a battle", [](auto &r) { r[0x1031] = 116; }, 1, false, 0, 0},
      {"object gone", [](auto &r) { r[0x17FA + 1] = 0x80; }, 1, false, 0, 0},
      {"state gone", [](auto &r) { r[0x15A2 + 1] = 0x80; }, 1, false, 0, 0},
      {"dead in Normal mode", [](auto &r) { r[0x101F + 1] = 1; }, 1, false, 0, 0},
      {"battle arena, taking part", [](auto &r) { r[0x1D1A] = 1; r[0x1031] = 116; r[0x6269 + 1] = 0x81; }, 1, true,
       100, 75},
      {"battle, not taking part", [](auto &r) { r[0x1D1A] = 1; r[0x6269 + 1] = 2; }, 1, false, 0, 0},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> ram = Stage();
    if (c.edit) c.edit(ram);
    int x = -1, y = -1;
    const int shown = NameTagPlace(ram.data(), c.seat, &x, &y);
    EXPECT_EQ(shown, c.shown ? 1 : 0) << c.name;
    // Coordinates are compared when a tag was both expected and returned, so a wrong visibility is
    // reported once, not twice.
    if (c.shown && shown) {
      EXPECT_EQ(std::make_pair(x, y), std::make_pair(c.x, c.y)) << c.name;
    }
  }
}

}  // namespace
