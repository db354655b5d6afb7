/*
 * Holds one table of scancodes per player, fills it with built-in defaults, lays the lines of a
 * text file over them, and turns SDL's keyboard state into pad bits. keybinds_init has to run
 * first: it sets both the table and the path that keybinds_save later writes to. The file reader
 * keeps no bindings itself but hands each line to a visitor, which lets another store parse the
 * same format with its own button names. Loading and saving share the alias, name and section
 * helpers, so what is written reads back as the same rows.
 */
#include "host/keybinds.h"

#include <SDL2/SDL_keyboard.h>
#include <SDL2/SDL_scancode.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "host/host_paths.h"

static const char *const kButtonNames[kKeybindsButtons] = {
    "a", "b", "x", "y", "l", "r", "start", "select", "up", "down", "left", "right",
};

// Pad bit of each button in row order.
static const uint8_t kButtonPadBit[kKeybindsButtons] = {8, 0, 9, 1, 10, 11, 3, 2, 4, 5, 6, 7};

static const KeybindsRow kDefaultRow = {
    SDL_SCANCODE_X,      SDL_SCANCODE_Z,      SDL_SCANCODE_S,  SDL_SCANCODE_A,
    SDL_SCANCODE_C,      SDL_SCANCODE_V,      SDL_SCANCODE_RETURN, SDL_SCANCODE_RSHIFT,
    SDL_SCANCODE_UP,     SDL_SCANCODE_DOWN,   SDL_SCANCODE_LEFT,   SDL_SCANCODE_RIGHT,
};

// Tried only after SDL's own names have failed. Names must be lower case, because the lookup
// lowers the value before it compares: "LShift" becomes "lshift" and gives 225, which SDL itself
// only knows as "Left Shift".
static const struct {
  const char *name;
  uint32_t scancode;
} kKeyAliases[] = {
    {"enter", 40}, {"return", 40},   {"tab", 43},        {"space", 44},  {"lshift", 225},
    {"rshift", 229}, {"lctrl", 224}, {"rctrl", 228},    {"backslash", 49}, {"esc", 41},
    {"escape", 41}, {"backspace", 42},
};

// Every line with text starts with #, which the reader skips, so the header never turns into a
// binding.
static const char *const kFileHeader =
    "# SNES Controller Keybinds\n"
    "# Edit values to customize. Restart the game to apply.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave a button unbound.\n"
    "#\n"
    "# Both players default to the same keys. Only a player whose Input\n"
    "# source is Keyboard reads them, so this is not a conflict unless you\n"
    "# put BOTH players on the keyboard -- rebind one if you do.\n"
    "\n";

static KeybindsRow s_binds[kKeybindsPlayers];
// Remembers sections that were present in the file even if they bind nothing, so that a save does
// not drop them.
static unsigned s_named_players;  // bit 0 = player 3
static char s_path[512];

static uint32_t SdlScancodeFromName(const char *name) { return (uint32_t)SDL_GetScancodeFromName(name); }

// The range test comes first because SDL's lookup only covers scancodes below SDL_NUM_SCANCODES.
// An empty name becomes null, so callers have one case to test.
static const char *SdlScancodeName(uint32_t scancode) {
  if (scancode == 0 || scancode >= SDL_NUM_SCANCODES) return nullptr;
  const char *name = SDL_GetScancodeName((SDL_Scancode)scancode);
  return name && *name ? name : nullptr;
}

// The result is always a valid row index, 0 to 7, so callers index s_binds without a check of
// their own.
static int Row(int player) { return player >= 2 && player <= kKeybindsPlayers ? player - 1 : 0; }

static void Defaults(void) {
  memset(s_binds, 0, sizeof(s_binds));
  memcpy(s_binds[0], kDefaultRow, sizeof(KeybindsRow));
  memcpy(s_binds[1], kDefaultRow, sizeof(KeybindsRow));
  s_named_players = 0;
}

// Works in place: it cuts the tail by writing zeros and returns a pointer into the same buffer,
// which must be writable and outlive the result.
static char *Trim(char *s) {
  while (isspace((unsigned char)*s)) s++;
  size_t n = strlen(s);
  while (n > 0 && isspace((unsigned char)s[n - 1])) s[--n] = 0;
  return s;
}

uint32_t keybinds_key_from_name(const char *value) {
  if (!value || !*value) return 0;
  uint32_t sc = SdlScancodeFromName(value);
  if (sc) return sc;
  char lower[32];
  size_t i = 0;
  // Keeps at most 31 characters. A longer value is cut, which cannot hide a match since the
  // aliases are far shorter.
  for (; value[i] && i < sizeof(lower) - 1; i++) lower[i] = (char)tolower((unsigned char)value[i]);
  lower[i] = 0;
  for (const auto &alias : kKeyAliases)
    if (strcmp(lower, alias.name) == 0) return alias.scancode;
  return 0;
}

// Row selected by a section name, -1 for none.
static int SectionRow(const char *name) {
  if (strcmp(name, "player1") == 0) return 0;
  if (strcmp(name, "player2") == 0) return 1;
  // "player3" gives '3' - '1' = row 2. The test of name[7] turns away "player30", and the match is
  // case-sensitive.
  if (strncmp(name, "player", 6) == 0 && name[6] >= '3' && name[6] <= '8' && name[7] == 0) return name[6] - '1';
  return -1;
}

void keybinds_write_line(FILE *f, const char *button, uint32_t scancode) {
  const char *key = SdlScancodeName(scancode);
  fprintf(f, "%-7s = %s\n", button, key ? key : "None");
}

static void WriteSection(FILE *f, const char *name, const KeybindsRow row) {
  fprintf(f, "[%s]\n", name);
  for (int b = 0; b < kKeybindsButtons; b++) keybinds_write_line(f, kButtonNames[b], row[b]);
  fputc('\n', f);
}

int keybinds_read_file(const char *path, const char *const *names, int count, KeybindsVisit *visit, void *user) {
  int why = kAtomicFileReadOk;
  int fd = atomic_file_open_read(path, nullptr, &why);
  // From here the stream owns the descriptor and fclose closes both; only when fdopen fails must
  // fd be closed by hand.
  FILE *f = fd >= 0 ? fdopen(fd, "rb") : nullptr;
  if (!f) {
    if (fd >= 0) close(fd);
    // A link to nothing also reports as missing. Telling the two apart matters because
    // keybinds_init answers "missing" by writing a new file.
    if (why == kAtomicFileReadMissing && atomic_file_dangling(path)) return kAtomicFileReadDangling;
    return why == kAtomicFileReadOk ? kAtomicFileReadUnopened : why;
  }
  char line[256];
  int row = -1;
  while (fgets(line, sizeof(line), f)) {
    char *s = Trim(line);
    if (!*s || *s == '#' || *s == ';') continue;
    if (*s == '[') {
      char *end = strchr(s, ']');
      if (end) *end = 0;
      // An unknown section sets row to -1, so its lines are skipped instead of landing in the
      // previous player's row.
      row = SectionRow(s + 1);
      if (row >= 2) visit(user, row, -1, 0);
      continue;
    }
    char *eq = strchr(s, '=');
    if (!eq || row < 0) continue;
    *eq = 0;
    // As large as line, so a key copied from it fits with its terminator. Dropping inner spaces
    // and case makes "S tart" match "start".
    char key[256];
    size_t k = 0;
    for (const char *c = s; *c; c++)
      if (!isspace((unsigned char)*c)) key[k++] = (char)tolower((unsigned char)*c);
    key[k] = 0;
    for (int b = 0; b < count; b++) {
      if (strcmp(key, names[b]) == 0) {
        // An unknown key name arrives as 0 and unbinds the button, whereas a button with no line
        // keeps its default.
        visit(user, row, b, keybinds_key_from_name(Trim(eq + 1)));
        break;
      }
    }
  }
  fclose(f);
  return kAtomicFileReadOk;
}

static void VisitHostRow(void *, int row, int button, uint32_t scancode) {
  // The reader sends button -1 only for rows 2 to 7, so the shift count is 0 to 5.
  if (button < 0)
    s_named_players |= 1u << (row - 2);
  else
    s_binds[row][button] = scancode;
}

void keybinds_save(void) {
  const char *path = s_path[0] ? s_path : "keybinds.ini";
  AtomicFile af;
  if (!atomic_file_begin(&af, path, 0666)) return;
  FILE *f = af.file;
  fputs(kFileHeader, f);
  WriteSection(f, "player1", s_binds[0]);
  WriteSection(f, "player2", s_binds[1]);
  for (int player = 3; player <= kKeybindsPlayers; player++) {
    const KeybindsRow &row = s_binds[player - 1];
    bool bound = false;
    for (int b = 0; b < kKeybindsButtons; b++) bound = bound || row[b] != 0;
    // Players 3 to 8 are written only if they have a binding or had a section in the file; a
    // default file therefore holds just the first two.
    if (!bound && !(s_named_players & (1u << (player - 3)))) continue;
    char name[24];
    snprintf(name, sizeof(name), "player%d", player);
    WriteSection(f, name, row);
  }
  if (!atomic_file_commit(&af)) return;
  printf("[Keybinds] Wrote %s\n", path);
}

void keybinds_init(const char *program_path) {
  Defaults();
  char appimage[1024];
  const char *source = quillfen_appimage_path(appimage, sizeof(appimage)) ? appimage : program_path;
  const char *sep = nullptr;
  for (const char *c = source; c && *c; c++)
    if (*c == '/' || *c == '\\') sep = c;
  size_t dir_len = sep ? (size_t)(sep - source) + 1 : 0;
  // 498 characters of folder, 12 of file name and the terminator make 511, which fits s_path. A
  // longer folder falls back to the working folder.
  if (!sep || dir_len > 498)
    strcpy(s_path, "keybinds.ini");
  else
    snprintf(s_path, sizeof(s_path), "%.*skeybinds.ini", (int)dir_len, source);

  const int why = keybinds_read_file(s_path, kButtonNames, kKeybindsButtons, VisitHostRow, nullptr);
  if (why == kAtomicFileReadMissing) {
    keybinds_save();
    return;
  }
  if (why != kAtomicFileReadOk) {
    // Neither waited on nor replaced: the defaults stand for this run.
    fprintf(stderr, "[Keybinds] '%s' was not read: %s\n", s_path, atomic_file_read_refusal(why));
    return;
  }
  printf("[Keybinds] Loaded %s\n", s_path);
}

KeybindsRow *keybinds_get(void) { return s_binds; }

int keybinds_button_count(void) { return kKeybindsButtons; }

const char *keybinds_button_name(int index) {
  return index >= 0 && index < kKeybindsButtons ? kButtonNames[index] : "?";
}

uint32_t keybinds_get_button(int player, int index) {
  return index >= 0 && index < kKeybindsButtons ? s_binds[Row(player)][index] : 0;
}

void keybinds_set_button(int player, int index, uint32_t scancode) {
  if (index >= 0 && index < kKeybindsButtons) s_binds[Row(player)][index] = scancode;
}

// Changes only the table: nothing is saved, and a section that was named in the file stays named.
void keybinds_reset_player(int player) {
  int row = Row(player);
  if (row < 2)
    memcpy(s_binds[row], kDefaultRow, sizeof(KeybindsRow));
  else
    memset(s_binds[row], 0, sizeof(KeybindsRow));
}

uint16_t keybinds_read_player_runner(const uint8_t *keyboard_state, int player) {
  if (!keyboard_state) return 0;
  const KeybindsRow &row = s_binds[Row(player)];
  uint16_t bits = 0;
  for (int b = 0; b < kKeybindsButtons; b++) {
    uint32_t sc = row[b];
    // With the defaults, holding X presses "a", row index 0, whose pad bit is 8: the result is
    // 0x100.
    if (sc != 0 && sc < SDL_NUM_SCANCODES && keyboard_state[sc]) bits |= 1u << kButtonPadBit[b];
  }
  return bits;
}

uint16_t keybinds_read_player(const uint8_t *keyboard_state, int player) {
  uint16_t runner = keybinds_read_player_runner(keyboard_state, player);
  uint16_t bits = 0;
  // Mirrors the twelve bits: bit 8 ("a", 0x100) moves to bit 3 (0x008), and bit 0 ("b") to bit 11
  // (0x800).
  for (int i = 0; i < 12; i++)
    if (runner & (1u << i)) bits |= 1u << (11 - i);
  return bits;
}
