// The supported dump: the cartridge sites every mod of the game compares
// before it patches or hooks, gathered in one table, and the check of a ROM
// image against that table. Each mod defines its own list next to the
// constants it checks (game/*_mod.cpp); nothing here copies them.
#pragma once

#include <cstddef>
#include <cstdint>

#include "game/game_rtl.h"

extern const GameRomSiteList kNormalHudSites;
extern const GameRomSiteList kJorrelSites;
extern const GameRomSiteList kGoldBattleSites;
extern const GameRomSiteList kPauseMenuSites;
extern const GameRomSiteList kBattleVariantsSites;
extern const GameRomSiteList kBattleRulesSites;
extern const GameRomSiteList kBossRushSites;
extern const GameRomSiteList kNormalCoopSites;
extern const GameRomSiteList kClockMountsSites;
extern const GameRomSiteList kSubordinateSites;
extern const GameRomSiteList kExtraCharactersSites;
extern const GameRomSiteList kExtraAbilitiesSites;

// Every mod's list, in the order the check walks them; count in *count.
const GameRomSiteList *const *RomSitesAll(size_t *count);

// Whether image (size bytes, without a copier header) is the dump the
// game's mods were made for: a 4 MiB HiROM image that holds every site
// (1). Otherwise 0 with the reason in why (cut to why_size, terminated):
// the size, the header, or the first site byte that differs, named by its
// mod and address. The descriptor's supported-dump hook.
int32_t RomSitesCheckImage(const uint8_t *image, size_t size, char *why, size_t why_size);
