/*
 * Checks that a ROM image holds the bytes expected at a set of listed sites. RomSitesCheckImage
 * tests size and header first, then walks the lists in order and stops at the first byte that
 * differs, writing the reason to the caller's buffer. RomSitesAll hands out the same lists.
 */
#include "game/rom_sites.h"

#include <cstdio>

namespace {

const GameRomSiteList *const kLists[] = {
    &kNormalHudSites,   &kJorrelSites,      &kGoldBattleSites,  &kPauseMenuSites,
    &kBattleVariantsSites, &kBattleRulesSites, &kBossRushSites, &kNormalCoopSites,
    &kClockMountsSites, &kSubordinateSites, &kExtraCharactersSites, &kExtraAbilitiesSites,
};

constexpr size_t kImageSize = 0x400000;  // 4 MiB; a site's image offset is its address AND 0x3FFFFF
constexpr size_t kMapModeByte = 0xFFD5;  // the HiROM header's map mode; low nibble 1

// Returns 0 so that a check can fail in one statement; a long reason is cut to fit the buffer.
int32_t Refuse(char *why, size_t why_size, const char *text) {
  if (why && why_size) snprintf(why, why_size, "%s", text);
  return 0;
}

}  // namespace

const GameRomSiteList *const *RomSitesAll(size_t *count) {
  *count = sizeof(kLists) / sizeof(kLists[0]);
  return kLists;
}

int32_t RomSitesCheckImage(const uint8_t *image, size_t size, char *why, size_t why_size) {
  char text[160];
  // Must come first: with exactly 4 MiB, the header read and the masked offsets below stay inside
  // the image.
  if (!image || size != kImageSize) {
    snprintf(text, sizeof(text), "it is %zu bytes; the game is a 4 MiB image", image ? size : 0);
    return Refuse(why, why_size, text);
  }
  if ((image[kMapModeByte] & 0x0F) != 1) return Refuse(why, why_size, "its header does not map it as HiROM");
  for (const GameRomSiteList *list : kLists) {
    for (size_t s = 0; s < list->count; s++) {
      const GameRomSite &site = list->sites[s];
      for (uint32_t i = 0; i < site.length; i++) {
        const uint32_t address = (site.address + i) & 0xFFFFFF;
        // A site without bytes is free space and must hold 0xFF throughout.
        const uint8_t have = image[address & 0x3FFFFF], want = site.bytes ? site.bytes[i] : 0xFF;
        if (have == want) continue;
        snprintf(text, sizeof(text), "%s: $%02X:%04X holds %02X where the game has %02X%s", list->mod,
                 (unsigned)(address >> 16), (unsigned)(address & 0xFFFF), have, want,
                 site.bytes ? "" : " (free space)");
        return Refuse(why, why_size, text);
      }
    }
  }
  if (why && why_size) why[0] = 0;
  return 1;
}
