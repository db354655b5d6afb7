/*
 * Turns configuration text into g_config and two binding maps, then answers which command a key or
 * pad button means. Text goes from ParseConfigFile through ParseOneConfigFile to s_parse_lines,
 * which cuts each line in place and hands it with its section kind to HandleIniConfig; the row
 * parsers here fill the maps through KeyMapHash_Add and s_joymap_insert. Defaults are added after
 * the files have been read, so that what a file says takes precedence. The maps, the include stack
 * and the current line are statics without a lock. Switches that change the defaults have to be
 * set before a read or reload.
 */
#include "host/qor_config.h"

#include <SDL2/SDL_keyboard.h>
#include <SDL2/SDL_keycode.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "host/host_base.h"
#include "host/qor_config_internal.h"
#include "host/util.h"

// A keyboard binding in a hash bucket. Links are indices plus one rather than pointers, because
// realloc may move the array; a zeroed bucket table then reads as empty.
struct KeyMapEntry {
  uint16_t key;
  uint16_t cmd;
  uint16_t next;  // 1-based, 0 ends the bucket
};

struct GamepadMapEntry {
  uint32_t modifiers;  // bit b: button b must be held as well
  uint16_t cmd;
  uint16_t next;  // 1-based, 0 ends the chain
};

// Both maxima are whole numbers of steps (40 times 256 and 16 times 64), so growth stops exactly
// at them, and both fit the 16-bit links.
enum {
  kKeyMapBuckets = 255,
  kKeyMapStep = 256,
  kKeyMapMax = 10240,
  kJoyMapChains = kMaxPads * kGamepadButtonCount,
  kJoyMapStep = 64,
  kJoyMapMax = 1024,
  kMaxIncludeDepth = 10,
  kPathSize = 1024,
};

static uint16_t keymap_hash_first[kKeyMapBuckets];
static KeyMapEntry *keymap_hash;
static int keymap_hash_size, keymap_hash_capacity;
static bool has_keynameid[kKeyNameIdCount];

static uint16_t joymap_first[kJoyMapChains];
static GamepadMapEntry *joymap_ents;
static int joymap_size, joymap_capacity;
static uint8_t has_assigned_joypad_controls;
static bool s_joymap_full_told;

// The file and line being applied, for messages about them (null: none).
static const char *s_line_path;
static int s_line_no;

static int s_pad_seats = 2;
static bool s_state_menu_defaults;
static bool s_rewind_keys;
static bool s_keymap_migrated;
static bool s_deadzone_migrated;
static bool s_player_src_seen[kMaxPads];

// Texts of the files read by ParseConfigFile. g_config.shader points into
// one of them; when a read ends, the others are freed.
struct KeptText {
  char *text;
  size_t size;
};
static KeptText *s_kept_texts;
static size_t s_kept_count, s_kept_capacity;

// Takes ownership of text. The list doubles from 8 entries; the texts themselves do not move, so
// pointers into them outlast the growth.
static void s_keep_text(char *text, size_t size) {
  if (s_kept_count == s_kept_capacity) {
    size_t cap = s_kept_capacity ? s_kept_capacity * 2 : 8;
    void *grown = realloc(s_kept_texts, cap * sizeof(KeptText));
    if (!grown) Die("realloc failure");
    s_kept_texts = static_cast<KeptText *>(grown);
    s_kept_capacity = cap;
  }
  s_kept_texts[s_kept_count++] = KeptText{text, size};
}

// Compares as integers, since ordering pointers into different allocations is not defined. The end
// counts as inside: an empty value at the very end of a text points at start + size.
static bool s_text_holds(const KeptText &k, const char *p) {
  uintptr_t at = (uintptr_t)p, start = (uintptr_t)k.text;
  return p && at >= start && at <= start + k.size;
}

// Frees every kept text that g_config no longer points into.
static void s_release_unused_texts(void) {
  // Compacts the list in place: kept does not pass i, so an entry is read before its place is
  // overwritten. With a null shader every text goes.
  size_t kept = 0;
  for (size_t i = 0; i < s_kept_count; i++) {
    if (s_text_holds(s_kept_texts[i], g_config.shader))
      s_kept_texts[kept++] = s_kept_texts[i];
    else
      free(s_kept_texts[i].text);
  }
  s_kept_count = kept;
}

size_t ConfigKeptTextCount(void) { return s_kept_count; }

// ---- Switches and flags

void ConfigSetPadSeats(int n) { s_pad_seats = n < 3 ? 2 : n > kMaxPads ? kMaxPads : n; }
int ConfigPadSeats(void) { return s_pad_seats; }
void ConfigEnableRewindKeys(void) { s_rewind_keys = true; }
bool ConfigRewindKeysEnabled(void) { return s_rewind_keys; }
bool ConfigKeyMapMigrated(void) { return s_keymap_migrated; }
bool ConfigDeadzoneMigrated(void) { return s_deadzone_migrated; }
void ConfigSetDeadzoneMigrated(void) { s_deadzone_migrated = true; }
void ConfigSetPlayerSourceSeen(int n) { s_player_src_seen[n] = true; }

bool ConfigHasPlayerSource(int n) { return n >= 0 && n < kMaxPads && s_player_src_seen[n]; }

// Packs a keycode into 10 bits: F7 is SDL's scancode 64 with the scancode flag, so it becomes 64 +
// 512 = 576, while the letter l stays 108. Bits that do not fit are dropped without notice, so
// keycodes from outside are checked before they come here.
static uint16_t s_pack(int32_t keycode) {
  return (uint16_t)((keycode & 0x1ff) | ((keycode & SDLK_SCANCODE_MASK) ? kPackedScancode : 0));
}

// Frees F7 and F8 for the new commands by moving load slots 6 and 7 away. The flag makes
// s_bind_key_element move the same two bindings when a file still spells out the old keys.
void ConfigUseStateMenuDefaults(void) {
  s_state_menu_defaults = true;
  kDefaultKbdControls[kCmdSaveStateMenu] = s_pack(SDLK_F7);
  kDefaultKbdControls[kCmdRewind] = s_pack(SDLK_F8);
  kDefaultKbdControls[kCmdLoadSlot0 + 6] = s_pack(SDLK_F11);
  kDefaultKbdControls[kCmdLoadSlot0 + 7] = s_pack(SDLK_F12);
}

void ConfigUseInGameLauncherDefaults(void) {
  kDefaultKbdControls[kCmdOpenLauncher] = s_pack(SDLK_l) | kPackedCtrl;
}

// ---- Keyboard map

static int32_t s_key_from_name(const char *name) { return SDL_GetKeyFromName(name); }

static bool s_is_menu_cmd(int cmd) { return cmd == kCmdSaveStateMenu || cmd == kCmdRewind; }
// Load slots are 25 to 44 and save slots 45 to 64, one unbroken range.
static bool s_is_slot_cmd(int cmd) { return cmd >= kCmdLoadSlot0 && cmd < kCmdSaveSlot0 + 20; }

// Walks the key's bucket and appends at its end when the key is new. In general the first binding
// of a key stays, which is how file rows beat defaults added later. Packed key 576, for example,
// falls in bucket 576 % 255 = 66.
int KeyMapHash_Add(uint16_t packed_key, uint16_t command) {
  if (!packed_key) return 0;
  uint16_t *link = &keymap_hash_first[packed_key % kKeyMapBuckets];
  while (*link) {
    KeyMapEntry *e = &keymap_hash[*link - 1];
    if (e->key == packed_key) {
      // A slot gives way to the state menu or rewind on the same key.
      if (s_is_menu_cmd(command) && s_is_slot_cmd(e->cmd)) {
        e->cmd = command;
        return 1;
      }
      // A slot arriving after the menu command is dropped but counts as resolved, so no duplicate
      // warning appears; other clashes return 0 and keep the old command.
      return s_is_slot_cmd(command) && s_is_menu_cmd(e->cmd);
    }
    link = &e->next;
  }
  if (keymap_hash_size == keymap_hash_capacity) {
    if (keymap_hash_capacity >= kKeyMapMax) Die("Too many keys");
    int cap = keymap_hash_capacity + kKeyMapStep;
    void *grown = realloc(keymap_hash, (size_t)cap * sizeof(KeyMapEntry));
    if (!grown) Die("realloc failure");
    keymap_hash = static_cast<KeyMapEntry *>(grown);
    keymap_hash_capacity = cap;
    // The old link may point into the array that realloc has just moved, so the end of the chain
    // is found again.
    link = &keymap_hash_first[packed_key % kKeyMapBuckets];
    while (*link) link = &keymap_hash[*link - 1].next;
  }
  keymap_hash[keymap_hash_size] = KeyMapEntry{packed_key, command, 0};
  *link = (uint16_t)++keymap_hash_size;
  return 1;
}

// Empties the map but keeps its array for reuse. Clearing the row flags lets the defaults return
// for rows that the next read does not give.
static void s_keymap_clear(void) {
  memset(keymap_hash_first, 0, sizeof(keymap_hash_first));
  keymap_hash_size = 0;
  memset(has_keynameid, 0, sizeof(has_keynameid));
}

static void s_add_default_keys(void) {
  for (int row = 1; row <= 26; row++) {
    if (has_keynameid[row]) continue;
    for (int i = 0; i < kKeyNameId[row].count; i++) {
      uint16_t packed = kDefaultKbdControls[kKeyNameId[row].first + i];
      // The result does not matter: a default whose key a file has already used simply loses.
      if (packed) KeyMapHash_Add(packed, (uint16_t)(kKeyNameId[row].first + i));
    }
  }
}

static void s_bind_key_element(const char *element, uint16_t cmd) {
  if (!*element || StringEqualsNoCase(element, "None") || StringEqualsNoCase(element, "(unbound)"))
    return;
  static const struct {
    const char *prefix;
    uint16_t bit;
  } kModifiers[] = {{"Shift+", kPackedShift}, {"Ctrl+", kPackedCtrl}, {"Alt+", kPackedAlt}};
  uint16_t mods = 0;
  const char *name = element;
  // Goes round until a pass finds no prefix, so modifiers may come in any order: "Alt+Shift+F5"
  // takes Alt in the first pass and Shift in the second.
  for (bool more = true; more;) {
    more = false;
    for (const auto &m : kModifiers) {
      if (const char *rest = StringStartsWithNoCase(name, m.prefix)) {
        mods |= m.bit;
        name = rest;
        more = true;
      }
    }
  }
  int32_t key = s_key_from_name(name);
  // A keycode with bits that s_pack drops could pass for another key once packed, so it counts as
  // unknown.
  if (key == SDLK_UNKNOWN || (key & ~(0x1ff | SDLK_SCANCODE_MASK))) {
    fprintf(stderr, "Unknown key: '%s'\n", name);
    return;
  }
  // Former default bindings move to their new keys.
  if (s_state_menu_defaults && mods == 0) {
    if (cmd == kCmdLoadSlot0 + 6 && key == SDLK_F7) key = SDLK_F11;
    if (cmd == kCmdLoadSlot0 + 7 && key == SDLK_F8) key = SDLK_F12;
  }
  // Shift with = or - becomes the keypad key without a modifier, and the flag lets
  // ConfigKeyMapMigrated report the change.
  if (mods == kPackedShift && ((cmd == kCmdVolumeUp && key == SDLK_EQUALS) ||
                               (cmd == kCmdVolumeDown && key == SDLK_MINUS))) {
    key = cmd == kCmdVolumeUp ? SDLK_KP_PLUS : SDLK_KP_MINUS;
    mods = 0;
    s_keymap_migrated = true;
  }
  if (!KeyMapHash_Add(s_pack(key) | mods, cmd)) fprintf(stderr, "Duplicate key: '%s'\n", name);
}

// An element's position picks its command in the multi-command rows, and an empty one still uses
// up its position: in "F1,,F3" the third element binds first + 2. Elements beyond count are
// ignored there. The row is marked as given even when its value is empty, which switches its
// defaults off.
void ConfigParseKeyMapRow(int row, char *value) {
  const KeyNameId &r = kKeyNameId[row];
  bool single = row >= 11;  // Fullscreen .. OpenLauncher: one command, any number of keys
  has_keynameid[row] = true;
  char *cursor = value;
  for (int i = 0; cursor; i++) {
    char *element = NextDelim(&cursor, ',');
    if (!single && i >= r.count) break;
    // Row 0 binds its keys to command 0, which a lookup returns just as it does for no binding;
    // the key is then taken, so a default cannot claim it.
    uint16_t cmd = row == 0 ? 0 : single ? r.first : (uint16_t)(r.first + i);
    s_bind_key_element(element, cmd);
  }
}

// Modifiers must match exactly: Ctrl+A does not find a binding for plain A. Left and right
// variants count alike. A modifier key does not count its own modifier, so a press of left Shift
// can match a binding for that key alone.
int FindCmdForSdlKey(int32_t keycode, uint16_t modifiers) {
  if (keycode & ~(0x1ff | SDLK_SCANCODE_MASK)) return 0;
  uint16_t packed = s_pack(keycode);
  if ((modifiers & KMOD_CTRL) && keycode != SDLK_LCTRL && keycode != SDLK_RCTRL)
    packed |= kPackedCtrl;
  if ((modifiers & KMOD_ALT) && keycode != SDLK_LALT && keycode != SDLK_RALT) packed |= kPackedAlt;
  if ((modifiers & KMOD_SHIFT) && keycode != SDLK_LSHIFT && keycode != SDLK_RSHIFT)
    packed |= kPackedShift;
  for (uint16_t i = keymap_hash_first[packed % kKeyMapBuckets]; i; i = keymap_hash[i - 1].next) {
    if (keymap_hash[i - 1].key == packed) return keymap_hash[i - 1].cmd;
  }
  return 0;
}

// ---- Gamepad map

static const struct {
  const char *name;
  uint8_t button;
} kGamepadButtonNames[] = {
    {"Back", 4},      {"Guide", 5},     {"Start", 6},      {"L3", 7},          {"R3", 8},
    {"L1", 9},        {"R1", 10},       {"DpadUp", 11},    {"DpadDown", 12},   {"DpadLeft", 13},
    {"DpadRight", 14}, {"L2", 15},      {"R2", 16},        {"Lb", 9},          {"Rb", 10},
    {"A", 0},         {"B", 1},         {"X", 2},          {"Y", 3},
};

// Button named at the start of text (any case) or -1; *rest after the name.
static int ParseGamepadButtonName(const char *text, const char **rest) {
  // Names are tried by prefix in table order, which is why the one-letter names stand last:
  // otherwise "Back" would be read as B with "ack" left over.
  for (const auto &b : kGamepadButtonNames) {
    if ((*rest = StringStartsWithNoCase(text, b.name)) != nullptr) return b.button;
  }
  return -1;
}

// Reads names joined by '+': the last is the trigger, the others are modifiers. "L1+R1+A" gives
// trigger 0 and mask 512 + 1024 = 1536. The outputs are set only on success.
static bool s_parse_pad_element(const char *element, uint32_t *modifiers, int *trigger) {
  uint32_t mask = 0;
  for (const char *p = element;;) {
    int button = ParseGamepadButtonName(p, &p);
    if (button < 0) return false;
    while (*p == ' ' || *p == '\t') p++;
    if (!*p) {
      *modifiers = mask;
      *trigger = button;
      return true;
    }
    if (*p++ != '+') return false;
    mask |= 1u << button;
  }
}

static int s_popcount(uint32_t v) { return __builtin_popcount(v); }

// A full map takes no more entries; the first refused one is told once.
static void s_joymap_full(void) {
  if (s_joymap_full_told) return;
  s_joymap_full_told = true;
  if (s_line_path)
    fprintf(stderr, "%s:%d: Too many joypad keys; the rest are ignored\n", s_line_path, s_line_no);
  else
    fprintf(stderr, "Warning: Too many joypad keys; the rest are ignored\n");
}

// Most modifiers first; at_tail puts the entry after every other one.
static void s_joymap_insert(int pad, int button, uint32_t modifiers, uint16_t cmd, bool at_tail) {
  // Growth comes before the chain walk, so that link cannot point into an array that realloc then
  // moves.
  if (joymap_size == joymap_capacity) {
    if (joymap_capacity >= kJoyMapMax) {
      s_joymap_full();
      return;
    }
    int cap = joymap_capacity + kJoyMapStep;
    void *grown = realloc(joymap_ents, (size_t)cap * sizeof(GamepadMapEntry));
    if (!grown) Die("realloc failure");
    joymap_ents = static_cast<GamepadMapEntry *>(grown);
    joymap_capacity = cap;
  }
  uint16_t *link = &joymap_first[pad * kGamepadButtonCount + button];
  while (*link) {
    const GamepadMapEntry &e = joymap_ents[*link - 1];
    // Stops at the first entry with as many modifiers or fewer, so a newer binding goes ahead of
    // its equals and wins: of two L1+A bindings the later one is found first. Defaults pass every
    // entry and apply only when nothing before them matches.
    if (!at_tail && s_popcount(e.modifiers) <= s_popcount(modifiers)) break;
    link = &joymap_ents[*link - 1].next;
  }
  joymap_ents[joymap_size] = GamepadMapEntry{modifiers, cmd, *link};
  *link = (uint16_t)++joymap_size;
}

void ParseGamepadArray(int pad, char *value, int first, int count) {
  if (pad < 0 || pad >= kMaxPads) return;
  char *cursor = value;
  for (int i = 0; i < count && cursor; i++) {
    char *element = NextDelim(&cursor, ',');
    // Empty and unknown elements bind nothing but still use up their position in the list.
    if (!*element) continue;
    uint32_t modifiers;
    int trigger;
    if (!s_parse_pad_element(element, &modifiers, &trigger)) {
      fprintf(stderr, "Unknown gamepad button: '%s'\n", element);
      continue;
    }
    // With first 0 the entry holds command 0; standing ahead of the default, it hides that default
    // whenever it matches.
    s_joymap_insert(pad, trigger, modifiers, (uint16_t)(first ? first + i : 0), false);
  }
}

// Rows 1 to 8 are the controls of pads 0 to 7; the other rows act on pad 0. A controls row marks
// its pad as assigned even when it is empty, which turns off all twelve defaults of that pad.
void ConfigParseGamepadRow(int row, char *value) {
  bool controls = row >= 1 && row <= 8;
  int pad = controls ? row - 1 : 0;
  if (controls) has_assigned_joypad_controls |= (uint8_t)(1 << pad);
  ParseGamepadArray(pad, value, kKeyNameId[row].first, kKeyNameId[row].count);
}

void AddDefaultGamepadControls(void) {
  for (int p = 0; p < s_pad_seats; p++) {
    if (has_assigned_joypad_controls & (1 << p)) continue;
    // The first two pads' commands start at 1 and 13; later pads continue after the hotkeys at 81.
    // Pad 7 gets 81 + 5 * 12 = 141 up to 152, the last command id.
    int c = p == 0 ? 1 : p == 1 ? 13 : 81 + (p - 2) * 12;
    for (int j = 0; j < 12; j++) s_joymap_insert(p, kDefaultGamepadCmds[j], 0, (uint16_t)(c + j), true);
  }
}

// Extra held buttons do not prevent a match, unlike modifiers on the keyboard. The chain order
// lets L1+A win over plain A while L1 is held; without L1 the search goes on to plain A.
int FindCmdForGamepadButton(int pad_button, uint32_t held) {
  if (pad_button < 0 || pad_button >= kJoyMapChains) return 0;
  for (uint16_t i = joymap_first[pad_button]; i; i = joymap_ents[i - 1].next) {
    if ((joymap_ents[i - 1].modifiers & ~held) == 0) return joymap_ents[i - 1].cmd;
  }
  return 0;
}

// Keeps the array for reuse. Resetting the told flag lets a rebuilt map warn once more when it
// fills up.
static void s_joymap_clear(void) {
  memset(joymap_first, 0, sizeof(joymap_first));
  joymap_size = 0;
  has_assigned_joypad_controls = 0;
  s_joymap_full_told = false;
}

// ---- Files

char *ConfigReadTextFile(const char *path, size_t *length, bool *missing) {
  int why = kAtomicFileReadOk;
  char *text = atomic_file_read_whole(path, kConfigMaxFileSize, length, &why);
  if (missing) *missing = why == kAtomicFileReadMissing;
  return text;
}

static const struct {
  const char *name;
  const char *header;  // for the prefix row: the header's start
  int section;
} kSectionHeaders[] = {
    {"KeyMap", nullptr, kConfigSectionKeyMap},
    {"Graphics", nullptr, kConfigSectionGraphics},
    {"Sound", nullptr, kConfigSectionSound},
    {"General", nullptr, kConfigSectionGeneral},
    {"Features", nullptr, kConfigSectionFeatures},
    {"GamepadMap", nullptr, kConfigSectionGamepadMap},
    {"Netplay", nullptr, kConfigSectionNetplay},
    {"Controller", nullptr, kConfigSectionController},
    {nullptr, "[Controller.", kConfigSectionControllerProfile},
    {"Video", nullptr, kConfigSectionVideo},
    {"Emulation", nullptr, kConfigSectionVideo},
    {"Rewind", nullptr, kConfigSectionRewind},
    {"Diagnostics", nullptr, kConfigSectionDiagnostics},
};

enum { kNoSection = -1, kIgnoredSection = -2 };

// The kind a header opens. The header's text is NUL-terminated here.
static int s_section_of(const ConfigLine &header) {
  // The "[Controller." row matches by prefix, so headers that start that way share one kind. An
  // unknown header gives kIgnoredSection rather than kNoSection, so its keys do not each draw a
  // message.
  for (const auto &h : kSectionHeaders) {
    bool match = h.name ? ConfigLineIsSection(header, h.name) : StringStartsWithNoCase(header.text, h.header) != nullptr;
    if (match) return h.section;
  }
  return kIgnoredSection;
}

// The next line of [*cursor, end) (ConfigNextLine) with its comment and
// blanks cut as the reader takes them (ConfigLineRead), cut in place with
// NULs; null after the last one. A NUL inside a line ends that line only.
static char *s_next_line(char **cursor, char *end) {
  size_t size = 0;
  const char *at = *cursor;
  char *line = const_cast<char *>(ConfigNextLine(&at, end, &size));
  *cursor = const_cast<char *>(at);
  if (!line) return nullptr;
  // The terminator lands just past the line. For a last line without a line break that is text +
  // size, so the buffer needs one writable byte beyond its length.
  line[size] = 0;
  return NextLineStripComments(&line);
}

// The files being read, outermost first: an include of one of them would
// only read it again and again.
struct FileId {
  dev_t dev;
  ino_t ino;
};
// Depths 0 to 11 can be open at once, since s_include lets a file at depth 10 open one at depth
// 11; hence the two extra places.
static FileId s_include_stack[kMaxIncludeDepth + 2];
static int s_include_top;

// Compares device and inode, so another spelling of the path or a symbolic link to the same file
// is recognised too.
static bool s_on_include_stack(const char *path) {
  struct stat st;
  if (stat(path, &st) != 0) return false;
  for (int i = 0; i < s_include_top; i++) {
    if (s_include_stack[i].dev == st.st_dev && s_include_stack[i].ino == st.st_ino) return true;
  }
  return false;
}

// A loop gets its own warning; too great a depth, too long a path and an unreadable file share the
// other. In each case the including file is read on.
static void s_include(const char *path, char *line, int depth) {
  char *cursor = line;
  const char *name = NextPossiblyQuotedString(&cursor);
  char *target = ReplaceFilenameWithNewPath(path, name);
  if (!target) Die("malloc failed");
  if (depth <= kMaxIncludeDepth && strlen(target) < kPathSize && s_on_include_stack(target)) {
    fprintf(stderr, "Warning: %s is already being read; include skipped\n", target);
  } else if (!(depth <= kMaxIncludeDepth && strlen(target) < kPathSize &&
               ParseOneConfigFile(target, depth + 1))) {
    fprintf(stderr, "Warning: Unable to read %s\n", target);
  }
  free(target);
}

static void s_parse_lines(const char *path, char *text, size_t size, int depth);

int ParseOneConfigFile(const char *path, int depth) {
  size_t size = 0;
  char *text = ConfigReadTextFile(path, &size, nullptr);
  if (!text) return 0;
  // Kept before parsing, because applying the Shader key stores a pointer into this text.
  s_keep_text(text, size);
  struct stat st;
  bool pushed = s_include_top < (int)(sizeof(s_include_stack) / sizeof(s_include_stack[0])) &&
                stat(path, &st) == 0;
  // Stands on the stack only while its lines are parsed, so two includes of one file, one after
  // the other, are both read.
  if (pushed) s_include_stack[s_include_top++] = FileId{st.st_dev, st.st_ino};
  s_parse_lines(path, text, size, depth);
  if (pushed) s_include_top--;
  return 1;
}

// Cuts a key line (line is its ConfigLine's text, NUL-terminated) into its
// key and its value; returns the value.
static char *s_cut_key(char *line, const ConfigLine &l) {
  // The offset turns the const value pointer back into a writable one. Ending the key with a NUL
  // lets key and value be used as strings without copying.
  char *value = line + (l.value - l.text);
  line[l.name_size] = 0;
  return value;
}

static void s_parse_lines(const char *path, char *text, size_t size, int depth) {
  // The section is local, so an included file starts with none and leaves the including file's
  // section as it was.
  int section = kNoSection, lineno = 0;
  for (char *cursor = text, *line; (line = s_next_line(&cursor, text + size)) != nullptr;) {
    lineno++;
    if (!*line) continue;
    if (SkipPrefix(line, "!include ")) {
      s_include(path, line + strlen("!include "), depth);
      continue;
    }
    // Set again for each line, since an included file leaves s_line_path null when it ends.
    s_line_path = path;
    s_line_no = lineno;
    const ConfigLine l = ConfigLineRead(line, strlen(line));
    if (l.kind == kConfigLineHeader) {
      section = s_section_of(l);
      if (section == kIgnoredSection)
        fprintf(stderr, "%s:%d: Invalid .ini section %s\n", path, lineno, line);
      continue;
    }
    if (section == kNoSection) {
      fprintf(stderr, "%s:%d: Expecting [section]\n", path, lineno);
      continue;
    }
    if (l.kind != kConfigLineKey) {
      fprintf(stderr, "%s:%d: Expecting 'key=value'\n", path, lineno);
      continue;
    }
    // The header has already been reported, so its keys pass silently.
    if (section == kIgnoredSection) continue;
    char *value = s_cut_key(line, l);
    if (!HandleIniConfig(section, line, value))
      fprintf(stderr, "%s:%d: Can't parse '%s'\n", path, lineno, line);
  }
  s_line_path = nullptr;
}

void ParseConfigFile(const char *path) {
  if (!path) path = "config.ini";
  ConfigRestoreDefaults();
  memset(s_player_src_seen, 0, sizeof(s_player_src_seen));
  if (!ParseOneConfigFile(path, 0)) fprintf(stderr, "Warning: Unable to read config file %s\n", path);
  s_add_default_keys();
  AddDefaultGamepadControls();
  // Comes last because a later file may replace Shader: only now is it settled which text g_config
  // still points into.
  s_release_unused_texts();
}

// Applies one section of one file without following include lines. The text is freed here rather
// than kept, which suits key and pad rows: they become map entries while they are parsed.
static void s_reload_one(const char *path, const char *header, int section, bool skip) {
  size_t size = 0;
  char *text = ConfigReadTextFile(path, &size, nullptr);
  if (!text) return;
  bool inside = false;
  int lineno = 0;
  for (char *cursor = text, *line; (line = s_next_line(&cursor, text + size)) != nullptr;) {
    lineno++;
    const ConfigLine l = ConfigLineRead(line, strlen(line));
    if (l.kind == kConfigLineHeader) {
      // Any other header ends the section, and the same header may open it again further down.
      inside = StringEqualsNoCase(line, header);
      continue;
    }
    if (!inside || l.kind != kConfigLineKey) continue;
    char *value = s_cut_key(line, l);
    if (skip && (StringEqualsNoCase(line, "EnableGamepad1") ||
                 StringEqualsNoCase(line, "EnableGamepad2") ||
                 StringEqualsNoCase(line, "GamepadDeadzone")))
      continue;
    s_line_path = path;
    s_line_no = lineno;
    HandleIniConfig(section, line, value);
  }
  s_line_path = nullptr;
  free(text);
}

void ReloadSection(const char *path, const char *header, int section, bool skip) {
  s_reload_one(path ? path : "config.ini", header, section, skip);
  s_reload_one("config.local.ini", header, section, skip);
}

void ConfigReloadKeyMap(const char *path) {
  s_keymap_clear();
  ReloadSection(path, "[KeyMap]", kConfigSectionKeyMap, false);
  s_add_default_keys();
}

// Without the clearing, old entries would stay in the chains and defaults would be added a second
// time. The skip flag leaves the pad switches and the deadzone in g_config as they are, so only
// bindings are rebuilt from those keys' section.
void ConfigReloadGamepadMap(const char *path) {
  s_joymap_clear();
  ReloadSection(path, "[GamepadMap]", kConfigSectionGamepadMap, true);
  AddDefaultGamepadControls();
}
