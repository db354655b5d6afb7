// The supported dump: the one table of every cartridge site the game's mods
// compare before they patch, and the image check the desktop host starts
// the mod runtime by when the descriptor names no ROM digest.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "game/game_rtl.h"
#include "game/rom_sites.h"
#include "support/tqe_cart.h"

namespace {

// Copies the list pointers in table order, which the mod-name comparison below relies on; the
// lists themselves stay where RomSitesAll keeps them.
std::vector<const GameRomSiteList *> Lists() {
  size_t count = 0;
  const GameRomSiteList *const *lists = RomSitesAll(&count);
  return std::vector<const GameRomSiteList *>(lists, lists + count);
}

// Every byte some site demands: image offset to the byte (0xFF for free space).
std::map<uint32_t, uint8_t> Demands(std::string *conflict) {
  // The caller passes a non-null, empty `conflict`; it is filled with the first clash only, so a
  // later clash does not overwrite the message.
  std::map<uint32_t, uint8_t> out;
  for (const GameRomSiteList *list : Lists())
    for (size_t s = 0; s < list->count; s++) {
      const GameRomSite &site = list->sites[s];
      for (uint32_t i = 0; i < site.length; i++) {
        // The mask turns a cartridge address into an offset in the 4 MiB image: $C7:19DB is
        // 0xC719DB, and & 0x3FFFFF leaves 0x0719DB.
        const uint32_t at = (site.address + i) & 0x3FFFFF;
        const uint8_t want = site.bytes ? site.bytes[i] : 0xFF;
        // emplace keeps the byte already there, so where sites overlap the earliest list's demand
        // stands and `it->second` is the value to compare with.
        auto [it, added] = out.emplace(at, want);
        if (!added && it->second != want && conflict->empty()) {
          char text[96];
          snprintf(text, sizeof(text), "%s wants %02X at image offset %06X, another site %02X", list->mod, want, at,
                   it->second);
          *conflict = text;
        }
      }
    }
  return out;
}

// Returns an empty string for an accepted image, else the reason. The preset text shows up as the
// reason if a refusal writes none.
std::string Check(const std::vector<uint8_t> &image) {
  char why[256] = "unchanged";
  return RomSitesCheckImage(image.data(), image.size(), why, sizeof(why)) ? "" : why;
}

TEST(RomSites, NoTwoModsDemandDifferentBytesOfOneDump) {
  std::string conflict;
  const std::map<uint32_t, uint8_t> demands = Demands(&conflict);
  EXPECT_EQ(conflict, "");
  // Overlapping sites count once here, since the map is keyed by image offset.
  EXPECT_GT(demands.size(), 1000u) << "every mod that checks its sites is in the table";
  std::vector<std::string> mods;
  for (const GameRomSiteList *list : Lists()) mods.push_back(list->mod);
  // The vectors compare in order, so adding, dropping or moving a mod in the table means editing
  // this list too.
  EXPECT_EQ(mods, (std::vector<std::string>{"HUD faces", "mount improvements", "gold battle", "pause menu",
                                            "battle variants", "battle rules", "boss rush", "co-op",
                                            "clock's mount exemption", "hidden character", "extra characters",
                                            "special abilities"}));
}

// Planting the sites keeps the fixture's own code: every planted byte was
// free space in the fixture or already the byte planted.
TEST(RomSites, PlantingTheSitesLeavesTheFixturesCodeAlone) {
  const tqecart::TqeCart plain;
  // Masked offsets reach 0x3FFFFF at most, so this size keeps the indexing below in bounds.
  ASSERT_EQ(plain.bytes().size(), 0x400000u);
  std::string conflict;
  for (const auto &[at, want] : Demands(&conflict)) {
    const uint8_t had = plain.bytes()[at];
    EXPECT_TRUE(had == 0xFF || had == want) << "image offset " << std::hex << at << " holds " << (int)had
                                            << ", a site wants " << (int)want;
  }
}

TEST(RomSites, ThePlantedFixtureIsTheSupportedDumpOnFileAndInTheConsole) {
  tqecart::TqeCart cart;
  // The bare image has to fail first; otherwise the pass after planting would prove nothing about
  // PlantSites.
  EXPECT_NE(Check(cart.bytes()), "") << "the bare fixture lacks sites";
  cart.PlantSites();
  EXPECT_EQ(Check(cart.bytes()), "");
  // Boot comes after planting because GameRomSitesMatch takes no image: it compares against the
  // running console.
  ASSERT_TRUE(cart.Boot());
  for (const GameRomSiteList *list : Lists()) EXPECT_TRUE(GameRomSitesMatch(*list)) << list->mod;
}

TEST(RomSites, AnyOtherImageIsRefusedWithTheFirstDifferenceNamed) {
  tqecart::TqeCart planted;
  planted.PlantSites();
  struct Case {
    const char *what;
    void (*change)(std::vector<uint8_t> &image);
    const char *why;
  };
  // The reasons are matched as whole strings. The sizes follow from the changes: 0x100000 is
  // 1048576, and 0x400000 + 1 is 4194305.
  const Case cases[] = {
      {"a 1 MiB image", [](std::vector<uint8_t> &b) { b.resize(0x100000); },
       "it is 1048576 bytes; the game is a 4 MiB image"},
      {"one byte more", [](std::vector<uint8_t> &b) { b.push_back(0xFF); },
       "it is 4194305 bytes; the game is a 4 MiB image"},
      {"a LoROM header", [](std::vector<uint8_t> &b) { b[0xFFD5] = 0x20; }, "its header does not map it as HiROM"},
      {"the boss-rush limit byte", [](std::vector<uint8_t> &b) { b[0x0719DB] = 0x03; },
       "boss rush: $C7:19DB holds 03 where the game has 02"},
      {"a byte of the boss-rush space", [](std::vector<uint8_t> &b) { b[0x073105] = 0x12; },
       "boss rush: $C7:3105 holds 12 where the game has FF (free space)"},
      {"the last kill store's operand", [](std::vector<uint8_t> &b) { b[0x0442E7] = 0x14; },
       "special abilities: $C4:42E7 holds 14 where the game has 15"},
      {"the first HUD site", [](std::vector<uint8_t> &b) { b[0x0505F1] = 0x5C; },
       "HUD faces: $C5:05F1 holds 5C where the game has 22"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh copy for each case, so that one change alone decides the reason.
    std::vector<uint8_t> image = planted.bytes();
    c.change(image);
    EXPECT_EQ(Check(image), c.why);
  }
  // A change outside every site is another dump the mods work on alike.
  std::vector<uint8_t> image = planted.bytes();
  // XOR with a nonzero value alters the byte whatever it held. The offset must stay outside every
  // site: a mod that claims it would make this check fail.
  image[0x3FFFF0] ^= 0x5A;
  EXPECT_EQ(Check(image), "");
}

}  // namespace
