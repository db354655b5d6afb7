// The game's built-in mod package: one feature per trusted plugin of the
// game's mod registrations (game_rtl.cpp), with the resource the earlier
// game's characters read. The mod runtime's catalogue adds it for whatever
// ROM the runtime runs for, so the launcher's Mods page offers the game's
// own mods without any package installed.
#pragma once

#include <cstddef>

inline constexpr char kGamePackageId[] = "tessaline";
// The feature of the earlier game's characters and its owner file.
inline constexpr char kRuskelKingsFeature[] = "ruskel-kings.characters";
inline constexpr char kVrnRomResource[] = "vrn-rom";

// One feature: the plugin it claims (its id is the plugin's without the
// "tessaline." prefix), its name, group and description, and whether it only
// changes what the players see.
struct GamePackageFeature {
  const char *plugin;
  const char *name;
  const char *group;
  const char *description;
  bool presentation_only;
};

// The features in registration order; count in *count.
const GamePackageFeature *GamePackageFeatures(size_t *count);
// The package's manifest text, without [[target]] rows, built again on every
// call (valid until the next); the earlier game's feature and its file only
// while that game's image can be recognised (VrnRomIdentityKnown).
const char *GamePackageManifest(void);
// Hands the manifest to the mod runtime; called by the mods' registration
// and again whenever what it offers changes.
void register_game_package(void);
