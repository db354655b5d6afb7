/*
 * Turns a constant table of mod features into the text manifest of a built-in package and hands
 * that text to the mod runtime. BuildManifest writes the package keys first, then a feature
 * section and a plugin section for each row it offers, and last the resource section of the
 * earlier game's image. What it offers depends on VrnRomIdentityKnown at the moment of the call,
 * so nothing is cached between calls. The only state kept is the string behind the pointer that
 * GamePackageManifest returns.
 */
#include "game/game_package.h"

#include <cstring>
#include <string>

#include "game/vrn_rom.h"
#include "mods/mod_runtime.h"

namespace {

// BuildManifest skips this many characters of a plugin id without comparing them, so the plugin
// ids in the table have to begin with exactly this text.
constexpr char kPluginPrefix[] = "tessaline.";

// Row order is the order of the manifest's sections. The last value of a row is presentation_only.
const GamePackageFeature kFeatures[] = {
    {"tessaline.ptbr.menus", "Portuguese menus", "Presentation",
     "Shows the game's menus, in-battle banners, endings and arena names in Brazilian Portuguese.", true},
    {"tessaline.normal.characters", "Character picker", "Normal mode",
     "Every player of a story game chooses a character on the game's own select screen.", false},
    {"tessaline.normal.portal-labels", "Portal labels", "Presentation",
     "Writes under each open warp gate of a stage the zone and stage it leads to.", true},
    {"tessaline.normal.hud-faces", "HUD faces", "Normal mode",
     "The status bar shows the faces of the characters players 1 and 2 play.", false},
    {"tessaline.jorrel.improvements", "Mount improvements", "Normal mode",
     "Rideable mounts dash, stun and kick bombs that keep their kicker as owner.", false},
    {"tessaline.gold.battle", "Extra battle arenas", "Battle",
     "Thirteen arenas instead of ten, and the hyper option: the winner takes a defeated player's equipment.", false},
    {"tessaline.pause.menu", "Pause menu", "General",
     "A menu over the paused game: resume, force a draw, or go back to the stage select or the world map.", false},
    {"tessaline.normal.infinite-lives", "Infinite lives", "Normal mode",
     "The lives stock of a story game never runs out.", false},
    {"tessaline.normal.infinite-time", "Infinite time", "Normal mode", "The stage timer is refilled.", false},
    {"tessaline.battle.com-level-4", "Computer level 4", "Battle", "Computer players play at level 4.", false},
    {"tessaline.battle.variants", "Battle variants", "Battle",
     "Choose an arena's layout before the match: the standard one, the four the game unlocks with stage codes, or "
     "blocks that are items.",
     false},
    {"tessaline.battle.rules", "Battle rules", "Battle",
     "Five house rules for battle games, set on a page of the battle-setup menu.", false},
    {"tessaline.boss.rush", "Boss rush", "Boss rush",
     "A fourth title-menu entry: a timed run through the bosses, with its results and a ranking.", false},
    {"tessaline.normal.coop", "Co-op for 3 to 5 players", "Normal mode",
     "Three to five players play the story game together (the extra players need a multitap).", false},
    {"tessaline.normal.coop.corner-spawns", "Co-op corner spawns", "Normal mode",
     "In a co-op game the extra players start in the stage's corners.", false},
    {"tessaline.selection.colors", "Seat colours", "Battle",
     "Each player picks a colour of their character on the select screen with L and R.", false},
    {"tessaline.extra-characters.characters", "Extra characters", "Characters",
     "More roster characters on the character-select screen.", false},
    {"tessaline.ruskel-kings.characters", "Ruskel Kings", "Characters",
     "Six characters of the earlier game, Mordale, drawn from your own copy of its ROM (every player supplies "
     "their own).",
     false},
};

// A manifest text value: the text in double quotes, with '"' and '\' escaped.
std::string Quoted(const char *text) {
  // Only the two characters that would end or alter a quoted value get a backslash, so a"b becomes
  // "a\"b". Other characters, line breaks included, pass through unchanged.
  std::string out = "\"";
  for (const char *p = text; *p; p++) {
    if (*p == '"' || *p == '\\') out += '\\';
    out += *p;
  }
  return out + "\"";
}

std::string BuildManifest() {
  // The earlier game's characters need its image, which is accepted only by
  // a digest this build may not know yet: until it does, neither the
  // feature nor its file is offered.
  const bool earlier_game = VrnRomIdentityKnown();
  // The package's own keys have to come before the first [[...]] header, because a key after a
  // header belongs to that section.
  std::string text = "format_version = 1\nid = " + Quoted(kGamePackageId) +
                     "\nversion = \"1.0.0\"\nname = \"Tessaline\"\nauthor = \"tessaline\"\n"
                     "description = \"The game's own mods, built into this program.\"\n";
  for (const GamePackageFeature &f : kFeatures) {
    // The prefix is 10 characters long, so "tessaline.ptbr.menus" gives the feature id
    // "ptbr.menus".
    const std::string id = f.plugin + strlen(kPluginPrefix);
    // Skipping here drops the feature and its plugin section together, so no plugin is left naming
    // a feature that is not offered.
    if (id == kRuskelKingsFeature && !earlier_game) continue;
    text += "\n[[feature]]\nid = " + Quoted(id.c_str()) + "\nname = " + Quoted(f.name) +
            "\ngroup = " + Quoted(f.group) + "\ndescription = " + Quoted(f.description) + "\n";
    // Written before the [[plugin]] header below, since after it the key would fall into the
    // plugin's section. A false value is shown by leaving the key out.
    if (f.presentation_only) text += "presentation_only = true\n";
    // The short id ties the plugin to its feature, while the plugin's own id keeps the full
    // prefix.
    text += "\n[[plugin]]\nfeature = " + Quoted(id.c_str()) + "\nid = " + Quoted(f.plugin) + "\n";
  }
  // The same answer that decided the skip in the loop, read once, so the resource cannot name a
  // feature that was left out.
  if (earlier_game)
    text += std::string("\n[[resource]]\nfeature = ") + Quoted(kRuskelKingsFeature) + "\nid = " +
            Quoted(kVrnRomResource) +
            "\nlabel = \"Mordale ROM\"\n"
            "description = \"Your own image of the earlier game, Mordale (.sfc or .smc).\"\n"
            "file_patterns = \"*.sfc,*.smc\"\nfile_description = \"Mordale ROM\"\nrequired = false\n";
  return text;
}

}  // namespace

// Returns the whole table, including the earlier game's row when the manifest leaves it out. The
// count pointer is written without a null test.
const GamePackageFeature *GamePackageFeatures(size_t *count) {
  *count = sizeof(kFeatures) / sizeof(kFeatures[0]);
  return kFeatures;
}

const char *GamePackageManifest(void) {
  // Being local, the string is built on first use, which matters because registration already runs
  // from a constructor before main. All callers share it, so calls must not overlap.
  static std::string text;
  text = BuildManifest();
  return text.c_str();
}

// Each call builds the text afresh, so calling again passes on the current answer about the
// earlier game's image.
void register_game_package(void) { snes_mod_register_builtin_package(GamePackageManifest()); }
