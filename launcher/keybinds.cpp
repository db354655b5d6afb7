/*
 * Holds one row of sixteen scancodes per player and reads and writes them as a sectioned text
 * file. Init picks the path and lets VisitRow copy what the file names over the current table,
 * writing the file from the table when it is missing. The button setter and reset touch memory
 * only, so a caller must save afterwards to keep a change. A bit set remembers which of players 3
 * to 8 the file named, so that saving keeps their sections.
 */
#include "launcher/keybinds.h"

#include <cstdio>
#include <cstring>

#include "host/atomic_file.h"
#include "host/keybinds.h"

// This order is the column order of each row. kButtonBit, kDefaultRow and s_binds follow it, so a
// change here has to be made in all of them.
static const char *const kButtonNames[kRecompKeybindsButtons] = {
    "a", "b", "x", "y", "l", "r", "start", "select", "up", "down", "left", "right", "l2", "r2", "l3", "r3",
};

// SNES pad bit of the first twelve buttons.
static const uint16_t kButtonBit[12] = {0x08, 0x800, 0x04, 0x400, 0x02, 0x01, 0x100, 0x200, 0x80, 0x40, 0x20, 0x10};

// X Z S A C V Return RShift Up Down Left Right, Q E for l2 and r2.
static const RecompKeybindsRow kDefaultRow = {27, 29, 22, 4, 6, 25, 40, 229, 82, 81, 80, 79, 20, 8, 0, 0};

enum { kKeyboardStateSize = 512 };

static const char kFileHeader[] =
    "# Controller Keybinds\n"
    "# Edit values to customize. Restart the game to apply.\n"
    "# Use SDL key names. Common: A B C ... Z, 0-9, F1-F12, Up Down Left Right,\n"
    "# Return, Tab, Space, Left Shift, Right Shift, Left Ctrl, Right Ctrl,\n"
    "# Backspace, Escape, Backslash. Use \"None\" to leave a button unbound.\n"
    "#\n"
    "# l2/r2/l3/r3 are only used by systems with a deeper button set than\n"
    "# SNES (e.g. PSX L2/R2 shoulders, L3/R3 stick clicks); harmless if unused.\n"
    "#\n"
    "# Both players default to the same keys. Only a player whose Input\n"
    "# source is Keyboard reads them, so this is not a conflict unless you\n"
    "# put BOTH players on the keyboard -- rebind one if you do.\n"
    "\n";

// Players 3 to 8 have no initialiser and so start with every button at 0.
static RecompKeybindsRow s_binds[kRecompKeybindsPlayers] = {
    {27, 29, 22, 4, 6, 25, 40, 229, 82, 81, 80, 79, 20, 8, 0, 0},
    {27, 29, 22, 4, 6, 25, 40, 229, 82, 81, 80, 79, 20, 8, 0, 0},
};
static unsigned s_named_players;  // bit 0 = player 3
static char s_path[512];

static int Row(int player) { return player >= 1 && player <= kRecompKeybindsPlayers ? player - 1 : 0; }

static void VisitRow(void *, int row, int button, uint32_t scancode) {
  // A negative button only marks the row as named by the file. The shift needs row 2 or above: row
  // 4, player 5, sets bit 2, the same bit that saving tests as player - 3.
  if (button < 0)
    s_named_players |= 1u << (row - 2);
  else
    s_binds[row][button] = (int32_t)scancode;
}

static void WriteSection(FILE *f, const char *name, const RecompKeybindsRow row) {
  fprintf(f, "[%s]\n", name);
  for (int b = 0; b < kRecompKeybindsButtons; b++) keybinds_write_line(f, kButtonNames[b], (uint32_t)row[b]);
  fputc('\n', f);
}

void recompui_keybinds_save(void) {
  if (!s_path[0]) strcpy(s_path, "keybinds.ini");
  AtomicFile af;
  if (!atomic_file_begin(&af, s_path, 0666)) return;
  fputs(kFileHeader, af.file);
  WriteSection(af.file, "player1", s_binds[0]);
  WriteSection(af.file, "player2", s_binds[1]);
  for (int player = 3; player <= kRecompKeybindsPlayers; player++) {
    bool bound = false;
    for (int32_t key : s_binds[player - 1]) bound = bound || key != 0;
    // A player from 3 on is written when a key is bound or the file named the player, so a section
    // with every button unbound is not lost.
    if (!bound && !(s_named_players & (1u << (player - 3)))) continue;
    char name[24];
    snprintf(name, sizeof(name), "player%d", player);
    WriteSection(af.file, name, s_binds[player - 1]);
  }
  if (!atomic_file_commit(&af)) return;
  printf("[Keybinds] Wrote %s\n", s_path);
}

void recompui_keybinds_init(const char *path) {
  const char *sep = nullptr;
  for (const char *c = path; c && *c; c++)
    if (*c == '/' || *c == '\\') sep = c;
  const size_t folder = sep ? (size_t)(sep - path) : 0;
  // sep is tested itself because a separator at index 0 also gives folder 0. The path keeps its
  // separator, so a folder of 497 copies 498 characters; with the 12 of keybinds.ini and the NUL
  // that is 511 of the 512 bytes.
  if (!sep || folder > 497)
    strcpy(s_path, "keybinds.ini");
  else
    snprintf(s_path, sizeof(s_path), "%.*skeybinds.ini", (int)folder + 1, path);
  s_named_players = 0;
  const int why = keybinds_read_file(s_path, kButtonNames, kRecompKeybindsButtons, VisitRow, nullptr);
  if (why == kAtomicFileReadMissing) {
    recompui_keybinds_save();
  } else if (why == kAtomicFileReadOk) {
    printf("[Keybinds] Loaded %s\n", s_path);
  }
}

// The caller gets the live table, not a copy, so writes through the pointer take effect at once
// but reach the file only with a save.
RecompKeybindsRow *recompui_keybinds_get(void) { return s_binds; }

int recompui_keybinds_button_count(void) { return kRecompKeybindsButtons; }

const char *recompui_keybinds_button_name(int button) {
  return button >= 0 && button < kRecompKeybindsButtons ? kButtonNames[button] : "?";
}

int recompui_keybinds_get_button(int player, int button) {
  return button >= 0 && button < kRecompKeybindsButtons ? s_binds[Row(player)][button] : 0;
}

void recompui_keybinds_set_button(int player, int button, int scancode) {
  if (button >= 0 && button < kRecompKeybindsButtons) s_binds[Row(player)][button] = scancode;
}

void recompui_keybinds_reset_player(int player) {
  const int row = Row(player);
  // Only the first two players have default keys; a reset leaves players 3 to 8 with nothing
  // bound.
  if (row < 2)
    memcpy(s_binds[row], kDefaultRow, sizeof(RecompKeybindsRow));
  else
    memset(s_binds[row], 0, sizeof(RecompKeybindsRow));
}

uint16_t recompui_keybinds_read_player(const uint8_t *keyboard_state, int player) {
  if (!keyboard_state) return 0;
  const RecompKeybindsRow &row = s_binds[Row(player)];
  uint16_t bits = 0;
  // Codes outside 1..511 are skipped, as they mean unbound or would read past the state. With a on
  // 27, a non-zero keyboard_state[27] adds 0x08.
  for (int b = 0; b < 12; b++)
    if (row[b] > 0 && row[b] < kKeyboardStateSize && keyboard_state[row[b]]) bits |= kButtonBit[b];
  return bits;
}

void recompui_sha1_hex(const uint8_t digest[20], char out[41]) {
  static const char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 20; i++) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 15];
  }
  out[40] = 0;
}
