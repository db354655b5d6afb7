// Writes the seed corpus of every fuzz target, made here from the project's
// own data: snapshot images and unit blocks of the busy test ROM, our
// assembled test ROMs and small generated cartridge headers, the default
// config.ini and keybinds.ini texts, SRAM file pairs, path lines, input
// scripts and the files the other readers take, each made the way the
// program itself makes them where it does, and the launcher's key writes,
// sidecar lines and chosen files.
// Usage: fuzz_seeds <folder>   (writes <folder>/<target>/seed-*)
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "fuzz/fuzz_machine.h"
#include "fuzz/fuzz_units.h"
#include "host/content_variant.h"
#include "host/keybinds.h"
#include "host/qor_config.h"
#include "host/snes_savestate_menu.h"
#include "launcher/gb_binds.h"
#include "launcher/genesis_binds.h"
#include "launcher/keybinds.h"
#include "launcher/n64_binds.h"
#include "launcher/nes_binds.h"
#include "launcher/psx_binds.h"
#include "launcher/snes_pad_binds.h"
#include "mods/mod_runtime_internal.h"
#include "netplay/rnet_lan_lobby.h"
#include "netplay/rnet_protocol.h"
#include "runtime/common_rtl_save.h"
#include "runtime/common_rtl_snapshot.h"
#include "runtime/state_stream.h"
#include "support/harness.h"
#include "support/image_files.h"
#include "support/testdata.h"
#include "support/patch_builder.h"
#include "support/mod_fixtures.h"
#include "snes/cx4.h"
#include "support/mesh_blobs.h"

namespace {

// Root of the corpus that Seed writes below. main replaces the argument with its absolute path
// before it calls EnterTempDir, so the corpus stays in the same place while the functions below
// use relative scratch names such as keybinds.ini and state-seeds.
std::string s_out;
// Counts successful writes, not distinct files: two seeds with the same target and name would add
// two here and share one path. main prints the total at the end.
int s_count;

// The one place where seeds reach the disk. The target's folder is made on demand, so a new target
// needs no setup, but mkdir makes a single level and therefore relies on main having made s_out. A
// failed write ends the run instead of leaving a corpus with a gap.
void Seed(const char *target, const std::string &name, const fuzz::Bytes &bytes) {
  std::string dir = s_out + "/" + target;
  // The result is not looked at because the folder exists from the target's second seed on. A
  // folder that could not be made shows up as a failed write two steps later.
  mkdir(dir.c_str(), 0755);
  std::string path = dir + "/seed-" + name;
  if (!fuzz::WriteFile(path, bytes)) fuzz::Fail("cannot write %s", path.c_str());
  s_count++;
}

// Copies the text by its iterators, so NUL bytes inside a std::string reach the seed. A plain
// literal passed here turns into a std::string that stops at its first NUL, which is why callers
// with embedded NULs give a length or join the pieces.
void Seed(const char *target, const std::string &name, const std::string &text) {
  Seed(target, name, fuzz::Bytes(text.begin(), text.end()));
}

// Saves the busy machine in every snapshot form and puts the form's number in front, so one target
// can serve them all. main must have booted the machine first. An empty image stops the generator,
// so a form that no longer saves cannot drop out of the corpus unnoticed.
void SnapshotSeeds() {
  for (int form = 0; form < fuzz::kFormCount; form++) {
    fuzz::Bytes b = fuzz::SaveForm(form);
    if (b.empty()) fuzz::Fail("no %s image", fuzz::FormName(form));
    // The form travels as one byte, so kFormCount has to stay within 256. Renumbering the forms
    // changes what seeds written earlier stand for.
    b.insert(b.begin(), (uint8_t)form);
    Seed("fuzz_snapshot", fuzz::FormName(form), b);
  }
  // The loop has gone through all the forms, so the plain one is selected again for the code that
  // saves this machine afterwards.
  fuzz::UseForm(fuzz::kFormPlain);
}

// The extra state of the busy machine's plain image, and the same with the
// picker block's size 0 and no padding (the picker's own boss-rush form).
void ModBlockSeeds() {
  fuzz::Bytes image = fuzz::SaveForm(fuzz::kFormPlain);
  // Size of the guest part at the front of the image. What follows it is the extra state, the part
  // this target takes as its input.
  const size_t head = (size_t)RtlSnapshotGuestSize(nullptr);
  // An image no longer than the guest part has no extra state, and the iterator range below would
  // start at or past its end.
  if (image.size() <= head) fuzz::Fail("no plain image");
  fuzz::Bytes extra(image.begin() + (ptrdiff_t)head, image.end());
  Seed("fuzz_mod_blocks", "extra", extra);
  static const char kTag[] = "RNC2";
  // The search runs to kTag + 4 and so leaves out the literal's closing NUL, which is not part of
  // the tag in the image.
  auto at = std::search(extra.begin(), extra.end(), kTag, kTag + 4);
  if (at == extra.end()) fuzz::Fail("no picker header in the extra state");
  // The header takes 20 bytes from its tag: the 32-bit size is at bytes 16 to 19, and the padding
  // starts right after it. With a tag found at offset 100, the size is at 116 to 119 and the
  // padding starts at 120.
  const size_t header = (size_t)(at - extra.begin()), padding = header + 20;
  // The size field is cleared and the 0x60000 bytes behind the header are cut out together,
  // because a size of 0 goes with no padding. The erase needs that many bytes to be present after
  // the header, so a change of the block's size in the plain image has to be followed here.
  for (int b = 0; b < 4; b++) extra[header + 16 + b] = 0;
  extra.erase(extra.begin() + (ptrdiff_t)padding, extra.begin() + (ptrdiff_t)(padding + 0x60000));
  Seed("fuzz_mod_blocks", "picker-block-size-0", extra);
}

// Saves the units one by one, each behind its index in the unit table. The index is what the input
// carries and the name serves just for the file, so reordering the table changes which unit an
// older seed means. main calls PrepareUnits before this.
void BlockSeeds() {
  size_t count = 0;
  const fuzz::Unit *units = fuzz::Units(&count);
  for (size_t i = 0; i < count; i++) {
    std::string name = units[i].name;
    // Unit names may hold spaces; they become underscores because the name ends up in a file name.
    for (char &c : name)
      if (c == ' ') c = '_';
    fuzz::Bytes b = units[i].save();
    b.insert(b.begin(), (uint8_t)i);
    Seed("fuzz_blocks", name, b);
    // An empty answer means that this unit has no older form to offer, and no seed is written for
    // it. An old form gets the same index byte as the current one, so both go to the same unit.
    fuzz::Bytes old = fuzz::OldFormSeed(i);
    if (!old.empty()) {
      old.insert(old.begin(), (uint8_t)i);
      Seed("fuzz_blocks", name + "_old_form", old);
    }
  }
}

// A cartridge image of size bytes whose header at place names the map mode,
// chip set and sizes, with a matching checksum pair and a reset vector onto
// an SEI.
fuzz::Bytes Cartridge(size_t size, uint32_t place, uint8_t map, uint8_t chipset, uint8_t rom_code,
                      uint8_t sram_code, uint8_t maker, uint8_t subtype) {
  // Everything not set below stays 0xff. The caller has to give a place of at least 0x7fc0,
  // because the code byte is written at place - 0x7fc0, and a size that covers the vector at place
  // + 0x3c.
  fuzz::Bytes b(size, 0xff);
  uint8_t *h = b.data() + place;
  // The title is exactly 21 characters, filling 0x00 to 0x14 without a closing NUL, so the map
  // mode at 0x15 follows it directly.
  memcpy(h, "QUILLFEN FUZZ HEADER ", 21);
  h[0x15] = map;
  h[0x16] = chipset;
  h[0x17] = rom_code;
  h[0x18] = sram_code;
  h[0x19] = 1;
  h[0x1a] = maker;
  h[0x1b] = 0;
  // Complement and checksum are fixed values that add up to 0xffff, as a header detector expects
  // of a matching pair. They are not computed from the image's bytes.
  rtl_put_le16(h + 0x1c, 0x5aa5);
  rtl_put_le16(h + 0x1e, 0xa55a);
  h[-1] = subtype;  // $FFBF
  // With the header at $FFC0 this is $FFFC, the reset vector, and it points to $8000. The byte
  // written next is where $8000 lies in the image: offset 0 for LoROM (0x7fc0 - 0x7fc0), 0x8000
  // for HiROM (0xffc0 - 0x7fc0), and 0x200 more in both cases behind a copier header.
  rtl_put_le16(h + 0x3c, 0x8000);
  b[place - 0x7fc0] = 0x78;  // the reset vector's first byte: SEI
  return b;
}

// Two sources: the test ROMs as they are, named after their files, and small generated images that
// differ in the header fields the loader chooses by. A new mapping or chip needs just one more row
// in the table.
void CartridgeSeeds() {
  for (const std::string &path : fuzz::TestRomPaths()) {
    // A path without a slash keeps its whole text: find_last_of gives npos, and npos + 1 wraps to
    // 0.
    std::string name = path.substr(path.find_last_of('/') + 1);
    Seed("fuzz_cartridge", name, fuzz::ReadFile(path));
  }
  // A copier row adds 0x200 to both the size and the header's place of its plain counterpart, for
  // example 0x8000 and 0x7fc0 to 0x8200 and 0x81c0. The size code counts as 1 KiB shifted left, so
  // 0x05 names 32 KiB (0x8000) and 0x06 names 64 KiB (0x10000).
  const struct {
    const char *name;
    size_t size;
    uint32_t place;
    uint8_t map, chipset, rom_code, sram_code, maker, subtype;
  } kHeaders[] = {
      {"lorom", 0x8000, 0x7fc0, 0x20, 0x00, 0x05, 0x00, 0x01, 0},
      {"lorom_sram", 0x8000, 0x7fc0, 0x20, 0x02, 0x05, 0x03, 0x01, 0},
      {"lorom_copier", 0x8200, 0x81c0, 0x20, 0x02, 0x05, 0x01, 0x01, 0},
      {"hirom", 0x10000, 0xffc0, 0x21, 0x02, 0x06, 0x03, 0x01, 0},
      {"hirom_copier", 0x10200, 0x101c0, 0x21, 0x00, 0x06, 0x00, 0x01, 0},
      {"superfx", 0x10000, 0x7fc0, 0x20, 0x15, 0x06, 0x05, 0x33, 0},
      {"sa1", 0x10000, 0x7fc0, 0x23, 0x35, 0x06, 0x03, 0x33, 0},
      {"dsp1_lorom", 0x8000, 0x7fc0, 0x20, 0x03, 0x05, 0x00, 0x01, 0},
      {"cx4", 0x10000, 0x7fc0, 0x20, 0xf3, 0x06, 0x00, 0x33, 0x10},
      {"sdd1", 0x10000, 0x7fc0, 0x22, 0x43, 0x06, 0x03, 0x33, 0},
      {"custom_chip", 0x8000, 0x7fc0, 0x20, 0xf5, 0x05, 0x00, 0x33, 0x02},
      {"three_mib", 0x30000, 0xffc0, 0x31, 0x00, 0x07, 0x00, 0x01, 0},
  };
  for (const auto &h : kHeaders)
    Seed("fuzz_cartridge", h.name,
         Cartridge(h.size, h.place, h.map, h.chipset, h.rom_code, h.sram_code, h.maker, h.subtype));
}

// Sections and keys set more than once, and headers that name no section.
const char kRepeatedSections[] =
    "[Sound] x\nAudioFreq = 4000\nVolume = 250\n[Sound]\nAudioFreq = 22050\nVolume = 50\n[Graphics]\n"
    "Fullscreen = 1\nFullscreen = 2\n[Sound] # again\n# Volume = 5\nVolume = 60 ; loud\n[Graphics\n"
    "WindowScale = 9\n[ Rewind ]\nDepth = 0\n[Sound] x\nVolume = 25\nAudioFreq = 4000\n";

// Holds the seeds for config.ini and also the two for the room's mod set. A config seed with an
// include is two texts in one input, the main file and then the included one, with a NUL between
// them.
void ConfigSeeds() {
  Seed("fuzz_room_mod_set", "plain", std::string("alpha@1.0/a;beta@2/x"));
  // The entries 0/a and 1/x point at rows of the two-package plan that the target sets up, and
  // both indices are below its row count of 2. gamma@3/y starts with no digit, so the target's own
  // index check does not take it for a row.
  Seed("fuzz_room_mod_set", "compact", std::string("~0/a;1/x;gamma@3/y"));
  Seed("fuzz_config", "default", std::string(kDefaultConfigIniContent));
  Seed("fuzz_config", "state_menu", std::string(ConfigStateMenuIniContent()));
  // The default text with its second half in an included file.
  std::string text = kDefaultConfigIniContent;
  // The cut falls on a section header in the second half of the text, so no section is torn apart.
  // half is the line feed before the bracket: half + 1 leaves that line feed in the main text, and
  // the included part begins with the bracket.
  size_t half = text.find("\n[", text.size() / 2);
  if (half == std::string::npos) half = text.size();
  std::string main_text = text.substr(0, half + 1) + "!include inc.ini\n";
  Seed("fuzz_config", "default_with_include", main_text + std::string(1, '\0') + text.substr(half + 1));
  // The included text ends by including config.ini again, so the two files include each other and
  // the reader has to bound the chain. The main text also covers a quoted include name and a key
  // binding whose key is the equals sign.
  Seed("fuzz_config", "include",
       std::string("[Graphics]\nWindowScale = 2\n!include \"inc.ini\"\nShader = shaders/crt.glslp\n[KeyMap]\n"
                   "VolumeUp = Shift+=\nControls = Up, Down, Left, Right, Right Shift, Return, X, Z, S, A, C, V\n") +
           std::string(1, '\0') +
           "[Sound]\nVolume = 40\n[GamepadMap]\nControls = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, "
           "B, A, Y, X, Lb, Rb\nEnableGamepad3 = yes\n[Controller]\nSourceP3 = 2\n[Rewind]\nDepth = 30\n"
           "!include config.ini\n");
  // One gesture mixes a space and a plus sign as separators, and the other is the word for no
  // gesture in capitals.
  Seed("fuzz_config", "gesture", std::string("[Controller]\nRewindGesture = select r3+start\nLauncherGesture = NONE\n"));
  Seed("fuzz_config", "repeated_sections", std::string(kRepeatedSections));
}

// config.ini, a NUL, then the player name to store.
void NetplayIdentitySeeds() {
  // The separator is a std::string of length one because a NUL inside a literal would end the text
  // there. Adding it also makes the literal sums below std::string sums.
  const std::string nul(1, '\0');
  Seed("fuzz_netplay_identity", "default", std::string(kDefaultConfigIniContent) + nul + "Ann");
  Seed("fuzz_netplay_identity", "sections",
       "[General]\nPlayerName = Zed\n[NETPLAY]\n  playername = Bob \n[Video]\nScale = 2" + nul + "Ann");
  Seed("fuzz_netplay_identity", "header_comment", "[Netplay] ; old\r\nPlayerName = Old\r\n" + nul + "J\xC3\xB6rg");
  // The name holds a line break followed by text that looks like another PlayerName line, then the
  // control characters 0x7F and U+0085. Stored as it stands, it would become two settings.
  Seed("fuzz_netplay_identity", "line_break_name", "[Netplay]\n" + nul + "Ann\nPlayerName = x #1\x7F\xC2\x85");
}

// Takes the default file from the reader itself, so the seed follows a change of the defaults
// without an edit here.
void KeybindsSeeds() {
  // The default file, as the reader writes it when there is none.
  remove("keybinds.ini");
  keybinds_init("./program");
  fuzz::Bytes b = fuzz::ReadFile("keybinds.ini");
  if (b.empty()) fuzz::Fail("no default keybinds.ini");
  Seed("fuzz_keybinds", "default", b);
  // The sections skip player numbers and stop at player8, key names differ in case, and one button
  // is set to None, so the parser's section and name lookups are reached from the start.
  Seed("fuzz_keybinds", "players",
       std::string("[player1]\na = Space\nb = lshift\nstart = Enter\n\n[player3]\nup = I\ndown = K\n"
                   "left = J\nright = L\nselect = None\n; a comment\n[player8]\nx = Keypad 5\n"));
}

// Works on the same keybinds.ini name as KeybindsSeeds, which has left its file behind. The
// removal comes first because otherwise the launcher's reader would find that file and the seed
// would not be the launcher's own default.
void LauncherKeybindsSeeds() {
  // The launcher's default file, with its four extra buttons.
  remove("keybinds.ini");
  recompui_keybinds_init(nullptr);
  fuzz::Bytes b = fuzz::ReadFile("keybinds.ini");
  if (b.empty()) fuzz::Fail("no default launcher keybinds.ini");
  Seed("fuzz_launcher_keybinds", "default", b);
  // The section appears as player1 and as Player1, and the shift key is spelled lshift and Left
  // Shift, so both spellings and a repeated section are covered by one text.
  Seed("fuzz_launcher_keybinds", "players",
       std::string("[player1]\nA = lshift\nl2 = Left Shift\nr3 = None\n[Player1]\nb = Q\n[player5]\na = None\n"));
}

void PadBindsSeeds() {
  // A new input.ini as the store writes it, then one with pads and a
  // section of another component.
  remove("input.ini");
  // The store creates the file here, and the rename and the binding after it use the same GUID.
  // The written seed therefore holds the fixed sections and one pad's own section.
  rui_snes_pad_binds_init("input.ini");
  rui_snes_pad_binds_rename("input.ini", "03000000de280000ff11000001000000", "Arcade Stick");
  rui_snes_pad_binds_set("input.ini", "03000000de280000ff11000001000000", 0, 2, 1, -1);
  fuzz::Bytes b = fuzz::ReadFile("input.ini");
  if (b.empty()) fuzz::Fail("no input.ini");
  Seed("fuzz_pad_binds", "written", b);
  // Puts a foreign section, an input bound twice, a list value, an unfinished value (lefty-) and a
  // pad named in two places into one file. None of these come out of the store's own writer, so
  // the written seed cannot show them.
  Seed("fuzz_pad_binds", "mixed",
       std::string("# other\n[video]\nscale = 3\n[mapping]\nup = dpdown\ndown = dpdown\na = x, y\n"
                   "[mapping.0300abcd]\nname = Pad\ndeadzone = 250\nname_custom = 1\nb = lefty-\n"
                   "[gamepads]\n0300abcd = Named\n"));
  // A pad whose GUID reads back as another pad ("odd"): once written, that
  // one took the slot of the pad only its own section brings back.
  std::string full = "[mapping.late]\na = y\n[gamepads]\nodd]pad = Odd\n";
  // Adds p1 to p13. Together with late, which has just its own section, and odd]pad, the text
  // names 15 pads, so the order in which the reader hands out its slots matters.
  for (int i = 1; i < 14; i++) full += "p" + std::to_string(i) + " = P\n";
  Seed("fuzz_pad_binds", "guid_read_back_as_another", full);
}

// Five stores share one target. Each store writes its own file, most after a binding was changed,
// so the seeds have the exact syntax of the writers. The mixed seed then puts lines of several
// syntaxes into one text.
void OtherBindsSeeds() {
  // Each store's own file, written by the store after a change or two.
  const char *const kFiles[] = {"psx.ini", "input.cfg", "nes.ini", "settings.ini", "runtime_prefs.ini"};
  // Old files go first so that each init starts from nothing and the seeds do not depend on an
  // earlier run in this folder.
  for (const char *f : kFiles) remove(f);
  rui_psx_binds_init("psx.ini");
  rui_psx_binds_set_slot("psx.ini", 0, 6, 1, 44);
  rui_psx_binds_set("psx.ini", 1, 8, 514);
  rui_n64_binds_init("input.cfg");
  rui_n64_binds_set("input.cfg", 1, 8, 1, 7, 2);
  rui_nes_binds_init("nes.ini");
  rui_genesis_binds_init("settings.ini");
  rui_genesis_binds_set_pad("settings.ini", 1, 4, 2, 2, -1);
  rui_gb_binds_init("runtime_prefs.ini");
  rui_gb_binds_set_slot("runtime_prefs.ini", 6, 1, 40);
  // A store that wrote nothing stops the run here. The file name becomes part of the seed's name,
  // so the corpus shows which store a seed came from.
  for (const char *f : kFiles) {
    fuzz::Bytes b = fuzz::ReadFile(f);
    if (b.empty()) fuzz::Fail("no %s", f);
    Seed("fuzz_other_binds", std::string("written_") + f, b);
  }
  Seed("fuzz_other_binds", "mixed",
       std::string("[player1]\ncross = X, Space\nr3 = ,, Keypad ,\nl1 = mouse2\n[PLAYER1]\nup = I\nup = O\n"
                   "[zapper]\nmouse = yes\n[camera]\nzoom_in = P\n"
                   "kb.Z.1=key:44\nkb.Z.0=key:29\npad.L.0=joyaxis-:2\nkb.A.0=none\n"
                   "[input.p2]\nkey.A = 30\npad.A = axis:2:-\n [input.p1]\npad.B = button:3\n"
                   "keyboard.a.0=key:29\nkeyboard.b.1=key:29\n  keyboard.up.1 = key:20\nkeyboard.down.0=key:20\n"));
}

// Input layout: the flags byte, the size value with its low byte first, the main file, the marker
// and the backup file. A size value of 2047 becomes 0xFF 0x07. strlen leaves the marker's NUL out,
// so the backup starts right after the last dash.
fuzz::Bytes SramSeed(uint8_t flags, uint16_t size_value, const fuzz::Bytes &main_file, const fuzz::Bytes &bak) {
  fuzz::Bytes b = {flags, (uint8_t)size_value, (uint8_t)(size_value >> 8)};
  b.insert(b.end(), main_file.begin(), main_file.end());
  const char *marker = "--bak--";
  b.insert(b.end(), marker, marker + strlen(marker));
  b.insert(b.end(), bak.begin(), bak.end());
  return b;
}

// The cases differ in as little as possible: main_missing carries the same two files as both_whole
// and changes only the flags byte from 3 to 2, while the short cases swap a 2048-byte file for one
// of 1000 bytes.
void SramSeeds() {
  fuzz::Bytes whole(2048), other(2048), shorter(1000);
  // Main and backup differ at every index: their difference is 2 * i + 1, which is odd and so
  // cannot be 0 in a byte. Whichever of the two files is taken can therefore be told from any
  // single byte, for example 3 against 6 at index 1.
  for (size_t i = 0; i < whole.size(); i++) whole[i] = (uint8_t)(i * 3), other[i] = (uint8_t)(i * 5 + 1);
  for (size_t i = 0; i < shorter.size(); i++) shorter[i] = (uint8_t)(i ^ 0x5a);
  Seed("fuzz_sram", "both_whole", SramSeed(3, 2047, whole, other));
  Seed("fuzz_sram", "main_short", SramSeed(3, 2047, shorter, other));
  Seed("fuzz_sram", "main_missing", SramSeed(2, 2047, whole, other));
  Seed("fuzz_sram", "bak_short", SramSeed(2, 2047, whole, shorter));
  Seed("fuzz_sram", "small", SramSeed(1, 15, whole, {}));
}

// One input holds several paths, one to a line. Together they cover dot segments, climbing above
// the start, backslashes, doubled slashes, a leading double slash, a drive letter and an empty
// line.
void PathSeeds() {
  Seed("fuzz_paths", "lines",
       std::string("roms/game.sfc\n/tmp/../etc/hosts\n./a/b/../c.sfc\n..\\x\\y.smc\n//server/share/rom.sfc\n"
                   "roms/./missing.sfc\n"));
  Seed("fuzz_paths", "relative", std::string("a/./b//c/\n../..\nx/../../..\n\n."));
  Seed("fuzz_paths", "absolute", std::string("/a//b\\..\\c\n/\n/../x\nC:\\games\\x.sfc\n"));
}

// The first seed mixes lower and upper case digits, both comment signs, leading blanks and a tab,
// a word that is not hexadecimal and a number of eight digits. The second has a line of 100 digits
// followed by a normal one, for a reader that takes lines in pieces.
void InterpTargetSeeds() {
  Seed("fuzz_interp_targets", "listed", std::string("  c08000 ; title screen\n# comment\n\t00A1F3\nzz\n8000abcd\n"));
  Seed("fuzz_interp_targets", "long_line", std::string(100, '7') + "\n1\n");
}

void ScriptSeeds() {
  // Covers a press without a length, both pads in one press, a comment after a command, and a++b
  // with nothing between its plus signs.
  Seed("fuzz_script", "presses", std::string("wait 10\npress a 3\npress b\npress start+p2:start 2 # both\n"
                                             "press a++b\npress up,down|left+right\nquit\n"));
  // The addresses sit on the edge of work RAM, which ends at 0x20000. Two bytes at 0x1FFFE end
  // exactly there, and so does the 16-bit wait; two bytes at 0x1FFFF would reach 0x20001, which
  // the target does not accept in an entry the reader keeps.
  Seed("fuzz_script", "writes",
       std::string("poke 0100 A5ff01\npokefor 0x1FFFE 1234 3\nforcepoke 0200 00\npoke 1FFFF 1234\n"
                   "until 0100 == A5 4\nuntil16 1FFFE != 3412\nuntil 7E0010 == 00\n"));
  // Slot 0 is the one the target saves before its first input, so loadstate has something to load.
  // The dump name ../x leads out of the dump folder, which the target searches for stray files
  // after the ticks.
  Seed("fuzz_script", "machine",
       std::string("loadstate 0\nwait 2\nreset\nturbo on\ndump first\ndump ../x\nturbo off\n"
                   "turbo maybe\njump 3\nquit\n"));
}

// The browser's own thumbnail of the busy ROM's picture, and two it refuses.
void ThumbnailSeeds() {
  // Sets the save root itself because the slot's path, and with it the thumbnail's, is built from
  // it.
  RtlSetSaveRoot("saves");
  mkdir("saves", 0755);
  std::vector<uint32_t> frame = harness::Frame();
  // The frame has to be handed over before the slot is reported as saved, since the thumbnail
  // written at that moment is made from the last frame noted.
  snes_savestate_menu_note_frame(frame.data(), 256, 224);
  snes_savestate_menu_note_slot_saved(0);
  char slot[192];
  RtlSaveSlotPath(0, slot, sizeof(slot));
  fuzz::Bytes thumb = fuzz::ReadFile(std::string(slot) + ".thumb");
  // A file that is missing reads as empty and fails this check too. It also makes sure that bytes
  // 4 to 11, overwritten below, exist.
  if (thumb.size() != kSavestateThumbFileBytes) fuzz::Fail("no thumbnail file beside %s", slot);
  Seed("fuzz_thumbnail", "busy", thumb);
  // A copy, because the original is still needed. Bytes 4 and 8 hold the width and height; they
  // are set to the full 256 by 224 while the file keeps its length, so header and data no longer
  // belong together.
  fuzz::Bytes wide = thumb;
  rtl_put_le32(wide.data() + 4, 256);
  rtl_put_le32(wide.data() + 8, 224);
  Seed("fuzz_thumbnail", "headed_256x224", wide);
  // Shortens the original in place, so this has to stay after the busy seed was written and the
  // wide copy was taken.
  thumb.pop_back();
  Seed("fuzz_thumbnail", "one_byte_short", thumb);
}

// Common shape of the inputs with two files: a flags byte, the first file, the marker text without
// its NUL, the second file. The patch and MSU-1 seeds use it with their own marker, which has to
// match the one their target looks for.
fuzz::Bytes Joined(uint8_t flags, const fuzz::Bytes &first, const char *marker, const fuzz::Bytes &second) {
  fuzz::Bytes b = {flags};
  b.insert(b.end(), first.begin(), first.end());
  b.insert(b.end(), marker, marker + strlen(marker));
  b.insert(b.end(), second.begin(), second.end());
  return b;
}

// Builds IPS and BPS patches against one 1024-byte source for the two patch readers. The records
// are chosen to leave the source's bounds, to overlap and to end early, so that a reader's range
// checks are reached without many mutations.
void PatchSeeds() {
  using namespace patch_builder;
  Bytes source(1024);
  // The i >> 8 term sets the 256-byte pages apart; i * 7 alone repeats after 256 bytes. Byte 0 is
  // 0 and byte 256 is 1, so a copy taken from the wrong page gives other bytes.
  for (size_t i = 0; i < source.size(); i++) source[i] = (uint8_t)(i * 7 + (i >> 8));
  Seed("fuzz_patch", "ips_copy", Joined(0, source, "--patch--", Ips({})));
  // The second record is a run of 64 bytes of 0xEA. The third starts at 1030, six bytes past the
  // end of the 1024-byte source, and the last at 0x7FC0, so the output has to grow and the gaps
  // between records need a defined content.
  Seed("fuzz_patch", "ips_records",
       Joined(0, source, "--patch--",
              Ips({{16, Text("patched")}, {100, {}, 64, 0xEA}, {1030, {1, 2, 3}}, {0x7FC0, Text("TITLE")}})));
  Seed("fuzz_patch", "ips_truncated", Joined(1, source, "--patch--", Ips({{2000, {9}}}, 1500)));
  Seed("fuzz_patch", "ips_far", Joined(3, source, "--patch--", Ips({{0x3FFFF0, Text("far")}})));
  // Target bytes by action: 0 to 63 read from the source, 64 to 79 literal, 80 to 179 from source
  // 300, 180 to 379 from target 10, 380 to 429 from source 150 (400 - 250), 430 to 469 from target
  // 360 (210 + 150). The first target copy runs into bytes it has just written, so it must go byte
  // by byte.
  Seed("fuzz_patch", "bps_all_actions",
       Joined(0, source, "--patch--",
              Bps(source, {SourceRead(64), TargetRead(Text("BPS target bytes")), SourceCopy(100, 300),
                           TargetCopy(200, 10), SourceCopy(50, -250), TargetCopy(40, 150)})));
  BpsOptions meta;
  meta.metadata = Text("<?xml version=\"1.0\"?><patch/>");
  // One literal byte and a 300-byte copy from target offset 0 give 301 times the letter a. The
  // copy reads one byte behind where it writes, so a block copy in its place would give another
  // result.
  Seed("fuzz_patch", "bps_metadata",
       Joined(2, source, "--patch--", Bps(source, {TargetRead(Text("a")), TargetCopy(300, 0)}, meta)));

  // The launcher's applier also reads IPS32: the IPS records with 4-byte offsets.
  const Bytes ips = Ips({{16, Text("patched")}, {100, {}, 64, 0xEA}, {1030, {1, 2, 3}}});
  Bytes ips32 = Text("IPS32");
  // Offset 16 in four bytes, then length 7 in two, high byte first. The seven letters follow.
  ips32.insert(ips32.end(), {0, 0, 0, 16, 0, 7});
  ips32.insert(ips32.end(), {'p', 'a', 't', 'c', 'h', 'e', 'd'});
  // A length of 0 marks a run: offset 100, length 0, run length 64, value 0xEA. The record after
  // it has offset 0x00010000, length 1 and value 9; its offset is 65536, so it also lies far past
  // the 1024-byte source.
  ips32.insert(ips32.end(), {0, 0, 0, 100, 0, 0, 0, 64, 0xEA, 0, 1, 0, 0, 0, 1, 9});
  ips32.insert(ips32.end(), {'E', 'E', 'O', 'F'});
  Seed("fuzz_launcher_patch", "ips_records", Joined(0, source, "--patch--", ips));
  // Takes the last three bytes off, which are the EOF mark that ends an IPS patch.
  Seed("fuzz_launcher_patch", "ips_no_eof", Joined(1, source, "--patch--", Bytes(ips.begin(), ips.end() - 3)));
  Seed("fuzz_launcher_patch", "ips32_records", Joined(0, source, "--patch--", ips32));
  Seed("fuzz_launcher_patch", "bps_all_actions",
       Joined(1, source, "--patch--",
              Bps(source, {SourceRead(64), TargetRead(Text("BPS target bytes")), SourceCopy(100, 300),
                           TargetCopy(200, 10), SourceCopy(50, -250), TargetCopy(40, 150)})));
  // No actions at all: the patch is complete, with its header and checksums, and describes a
  // target of 0 bytes.
  Seed("fuzz_launcher_patch", "bps_empty_target", Joined(0, source, "--patch--", Bps(source, {})));
}

void Msu1Seeds() {
  // headed starts with the MSU1 mark and a 32-bit loop point of 10, low byte first. plain stays
  // empty here, so the same samples follow with and without a header.
  fuzz::Bytes data(300), headed = {'M', 'S', 'U', '1', 10, 0, 0, 0}, plain;
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 13);
  for (int k = 0; k < 400; k++) {
    // Runs from -16000 to 16319 (399 * 81 - 16000), which fits 16 bits. The left sample is v, low
    // byte first; the right one is the inverted low byte with a high byte of 0, so swapped
    // channels would show.
    int16_t v = (int16_t)(k * 81 - 16000);
    for (fuzz::Bytes *t : {&headed, &plain}) t->insert(t->end(), {(uint8_t)v, (uint8_t)(v >> 8), (uint8_t)~v, 0});
  }
  // Joined puts the flags at byte 0, and the seek byte is then slipped in at position 1. The input
  // reads flags, seek, data file, marker, track.
  auto input = [&data](uint8_t flags, uint8_t seek, const fuzz::Bytes &track) {
    fuzz::Bytes b = Joined(flags, data, "--track--", track);
    b.insert(b.begin() + 1, seek);
    return b;
  };
  Seed("fuzz_msu1", "header_44k", input(0x30, 0x20, headed));
  Seed("fuzz_msu1", "plain_48k_repeat", input(0x55, 0x00, plain));
  // The track is three bytes long, so it ends inside the four-letter mark.
  Seed("fuzz_msu1", "short_32k", input(0x12, 0xff, {'M', 'S', 'U'}));
}

void VariantSeeds() {
  // The length is given because the first byte is a NUL: it selects the text reader, while the
  // declaration below starts with 1. Seven counts the NUL, alt, a line feed, 2 and a line feed; a
  // changed text needs a new count.
  Seed("fuzz_variant", "selection", std::string("\0alt\n2\n", 7));
  Seed("fuzz_variant", "selection_crlf", std::string("\0main\r\n3\r\n", 10));
  Seed("fuzz_variant", "selection_unknown", std::string("\0gone\n9\n", 8));
  // Cleared as a whole because its raw bytes become the seed, including fields that are not set
  // below.
  SnesVariantDecl d = {};
  snprintf(d.id, sizeof(d.id), "pkgvar");
  snprintf(d.display_name, sizeof(d.display_name), "Package variant");
  snprintf(d.module, sizeof(d.module), "variantmod");
  snprintf(d.save_namespace, sizeof(d.save_namespace), "pkg.ns-1");
  snprintf(d.selector_group, sizeof(d.selector_group), "arcade");
  snprintf(d.package_id, sizeof(d.package_id), "pkg");
  snprintf(d.feature_id, sizeof(d.feature_id), "feat");
  snprintf(d.patch_path, sizeof(d.patch_path), "packages/pkg/1.0/variant.bps");
  d.boot.pokes[0] = {0x7E0020, 0xAB};
  d.boot.poke_count = 1;
  d.boot.entry_pc = 0x008000;
  fuzz::Bytes b = {1};
  // The seed is the struct's memory as this build lays it out. A change to SnesVariantDecl moves
  // the fields, so the seed has to be generated again for the target to read the same values.
  const uint8_t *raw = reinterpret_cast<const uint8_t *>(&d);
  b.insert(b.end(), raw, raw + sizeof(d));
  Seed("fuzz_variant", "declaration", b);
}

// The accepted sample manifests, and each of them cut before its last section.
void ManifestSeeds() {
  for (const auto &[name, text] : modfix::SampleManifests(std::string(64, '5'))) {
    Seed("fuzz_manifest", name, text);
    size_t last = text.rfind("[[");
    // A manifest without a double bracket has nothing to cut, and one that starts with it would
    // leave an empty text, so neither gets a shortened twin.
    if (last != std::string::npos && last > 0) Seed("fuzz_manifest", name + "_cut", text.substr(0, last));
  }
}

// The supported-dump check: the planted image as it is, with the boss-rush
// limit byte changed, and one 32 KiB short.
void RomSitesSeeds() {
  // The first two bytes choose the image length in the target: an odd first byte means exactly 4
  // MiB. There are no patches behind them, so the planted image is checked unchanged.
  Seed("fuzz_rom_sites", "planted", fuzz::Bytes{0x01, 0x00});
  // DB 19 07 is the offset 0x0719DB, low byte first, and 03 the new byte. Bit 0x40 of the third
  // byte is clear, so the target folds the offset into its range: 0x0719DB & 0x2FFFF is 0x0219DB,
  // and with 0x050000 set it is 0x0719DB again.
  Seed("fuzz_rom_sites", "limit_byte", fuzz::Bytes{0x01, 0x00, 0xDB, 0x19, 0x07, 0x03});
  // An even first byte uses the 16-bit value: 0 - 0x8000 is -32 KiB, which gives an image of
  // 0x3F8000 bytes.
  Seed("fuzz_rom_sites", "short", fuzz::Bytes{0x00, 0x00});
}

// State files as the runtime writes them (odd paths and values, a shared
// owner file, a temporary change), and one with CRLF line ends.
void StateFileSeeds() {
  using namespace Quillfen::internal;
  // This is the runtime's own global state, not a copy. It is cleared here and again at the end,
  // so what is set for these files does not reach ModsetSeeds, which works on the same object.
  Runtime &rt = state();
  rt = Runtime{};
  rt.root = "state-seeds";
  rt.shared_resources["first.rom"] = "roms/first \"game\".sfc";
  rt.selections["demo"].version = "1.0";
  // The values need care when written: a number sign that must not start a comment, and a path
  // with a backslash, a line feed, a tab and a carriage return that have to be escaped. An empty
  // path is kept next to them.
  rt.selections["demo"].features["main"] = FeatureSelection{true, true, {{"rounds", "3"}, {"title", "a # b"}},
                                                            {{"rom", "/owner/a\\b\nc\td\re.smc"}, {"unset", ""}}};
  rt.selections["demo"].features["off"] = FeatureSelection{};
  rt.selections["other"].features["x"].resource_paths["pack"] = "msu/pack";
  // Saves the state as it is at the time of the call and returns the file's text. It holds a
  // reference, so a change made to rt between two calls shows in the next seed. The path read back
  // follows from rt.root above.
  auto written = [&] {
    if (!save_state(rt)) fuzz::Fail("cannot write a state file: %s", rt.last_error.c_str());
    fuzz::Bytes b = fuzz::ReadFile("state-seeds/state.toml");
    return std::string(b.begin(), b.end());
  };
  std::string text = written();
  Seed("fuzz_state_file", "selection", text);
  std::string crlf;
  for (char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  Seed("fuzz_state_file", "crlf", crlf);
  // The saved selection says 0.9 while the current one stays at 1.0, so the file of a temporary
  // change has two differing versions to keep apart.
  rt.saved_selections["demo"].version = "0.9";
  rt.temporary = true;
  Seed("fuzz_state_file", "temporary", written());
  // Kept per ROM digest: the running ROM's section among another's.
  rt.temporary = false;
  // The running ROM's digest is 64 times a, and the stored section belongs to one of 64 times b.
  // The temporary flag is taken back first, so this seed shows the per-ROM form alone.
  rt.rom_scoped = true;
  rt.rom_sha256 = std::string(64, 'a');
  rt.rom_selections[std::string(64, 'b')]["demo"].features["main"] = FeatureSelection{true, true, {}, {}};
  Seed("fuzz_state_file", "per_rom", written());
  rt = Runtime{};
}

// Package archives as the tests make them (python3's zipfile and zlib):
// stored, deflated and with data descriptors; and raw DEFLATE streams of a
// manifest at three levels, after their expected length.
void ArchiveSeeds() {
  std::string manifest = modfix::Manifest("demo", "1.0", std::string(64, '5'));
  // Level 0 gives stored blocks, 1 the fast and 9 the thorough matching, so the streams differ in
  // their block and code types while holding the same text.
  for (int level : {0, 1, 9}) {
    z_stream z = {};
    // Window bits of -15 ask zlib for raw DEFLATE without its header and checksum, which is the
    // form a zip entry holds.
    if (deflateInit2(&z, level, Z_DEFLATED, -15, 8, Z_DEFAULT_STRATEGY) != Z_OK) fuzz::Fail("no deflate");
    // deflateBound leaves enough room for the single Z_FINISH call to end the stream, so any
    // answer other than Z_STREAM_END is an error. Two bytes in front are kept for the expected
    // length.
    fuzz::Bytes b(2 + deflateBound(&z, manifest.size()));
    // The length goes in as 16 bits, low byte first, so the manifest has to stay below 65536
    // bytes.
    b[0] = (uint8_t)manifest.size();
    b[1] = (uint8_t)(manifest.size() >> 8);
    z.next_in = (Bytef *)manifest.data();
    z.avail_in = (uInt)manifest.size();
    z.next_out = b.data() + 2;
    z.avail_out = (uInt)(b.size() - 2);
    if (deflate(&z, Z_FINISH) != Z_STREAM_END) fuzz::Fail("deflate failed");
    b.resize(2 + z.total_out);
    deflateEnd(&z);
    Seed("fuzz_inflate", "level" + std::to_string(level), b);
  }
  modfix::ArchiveSpec stored{{{"manifest.toml", manifest}, {"sub/", ""}, {"sub/a.txt", "quillfen"}}};
  // The second entry's name has a backslash in it, and 300 equal letters make it shrink far below
  // its stated size.
  modfix::ArchiveSpec deflated{{{"manifest.toml", manifest, 8}, {"b\\c.bin", std::string(300, 'q'), 8, 9}}};
  modfix::ArchiveSpec descriptor = deflated;
  descriptor.zipfile = descriptor.descriptor = true;
  // Two entries that normalise to one name (refused).
  modfix::ArchiveSpec twice{{{"manifest.toml", manifest}, {"./manifest.toml", manifest}}};
  // An entry that would land beside the mods root, from the staging folder.
  modfix::ArchiveSpec escape{{{"manifest.toml", manifest}, {"../../../escaped.txt", "x"}}};
  const std::pair<const char *, modfix::ArchiveSpec> kArchives[] = {{"stored", stored},
                                                                    {"deflated", deflated},
                                                                    {"descriptor", descriptor},
                                                                    {"manifest_twice", twice},
                                                                    {"escape", escape}};
  // Stays in the order of kArchives, because the loop below pairs the two lists by index. All
  // specs go to the writer in one call.
  std::vector<std::pair<std::string, modfix::ArchiveSpec>> archives;
  for (const auto &[name, spec] : kArchives) archives.push_back({s_out + "/" + name + ".snesmod", spec});
  if (!modfix::WriteArchives(archives)) fuzz::Fail("python3 could not write the archives");
  for (size_t i = 0; i < archives.size(); i++) {
    Seed("fuzz_zip_archive", kArchives[i].first, fuzz::ReadFile(archives[i].first));
    // The archives were written into the corpus root under their own names. Once copied into seeds
    // they are removed, so the root keeps just the targets' folders.
    remove(archives[i].first.c_str());
  }
}

// Mod-set texts: the one the runtime writes for the sample packages with
// every feature on, and texts that fail each check; allowlists.
void ModsetSeeds() {
  using namespace Quillfen::internal;
  // The same digest goes into the sample manifests and into mod_runtime_initialize, so the
  // packages and the running ROM name the same image.
  const std::string rom(64, '5');
  for (const auto &[name, text] : modfix::SampleManifests(rom)) {
    Package p;
    // The manifest is read once from a scratch file to learn its id and version, which
    // WritePackage needs to place it under modset_root. All packages have to be there before the
    // runtime is initialised from that folder.
    fuzz::WriteFile("manifest.toml", text);
    if (!read_manifest("manifest.toml", p, nullptr)) fuzz::Fail("sample %s refused", name.c_str());
    modfix::WritePackage("modset_root", p.id, p.version, text);
  }
  std::string error;
  if (!mod_runtime_initialize("modset_root", modfix::kGameId, rom, &error)) fuzz::Fail("%s", error.c_str());
  // Turns on all features the runtime lists, and marks the choice as made, so modset_text below
  // has a line for them to write.
  for (const auto &[package, feature] : selected_features()) {
    FeatureSelection &sel = feature_selection(*package, *feature);
    sel.enabled = sel.enabled_set = true;
  }
  Seed("fuzz_modset", "all_on", modset_text());
  Seed("fuzz_modset", "none", std::string("(none)\n"));
  // The lines name a known feature, a missing package, a version that is not the sample's, an
  // unknown feature, an option list with a tab in it, the text for an empty set among other lines,
  // and a last line without the usual form or a line feed.
  Seed("fuzz_modset", "refusals",
       std::string("demo@1.0.0/main\nmissing@1/x\ndemo@9/main\ndemo.options@2.1/nope\n"
                   "demo.options@2.1/rules rounds=4 arena=moon items\tx\n(none)\nno line"));
  // Drops the runtime state built from modset_root, so code that runs later does not see these
  // packages.
  state() = Runtime{};
  Seed("fuzz_cosmetic_allow", "plain", std::string("pkg@1.0"));
  // The digest is in capitals here and in small letters in the next seed, so both spellings of the
  // same 64 digits are in the corpus. Blanks, empty entries and a digest of two digits stand
  // beside it.
  Seed("fuzz_cosmetic_allow", "digests",
       std::string(" pkg@1.0 # 9F86D081884C7D659A2FEAA0C55AD015A3BF4F1B2B0B822CD15D6C15B0F00A08 ;gone@1.0#ab;;"));
  // Names the same package twice with different digests, so the outcome depends on whether the
  // reader goes on after an entry that does not fit.
  Seed("fuzz_cosmetic_allow", "wrong_then_right",
       std::string("pkg@1.0#") + std::string(64, '0') +
           ";pkg@1.0#9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08");
}

// The coprocessors' outside inputs, each after its selector byte.
void CoprocessorSeeds() {
  // One target reads four kinds of input and picks by the first byte: 0 the CX4 data ROM, 1 a DSP
  // firmware, 2 a CX4 program, 3 an S-DD1 stream.
  auto seed = [](const std::string &name, uint8_t selector, const fuzz::Bytes &b) {
    fuzz::Bytes s(1, selector);
    s.insert(s.end(), b.begin(), b.end());
    Seed("fuzz_coprocessors", name, s);
  };
  // Our dump of the CX4 data ROM, and one byte short of it.
  Cx4 *cx4 = cx4_create(nullptr, 0, nullptr, 0);
  if (!cx4) fuzz::Fail("no CX4");
  // Fills the data ROM by computation, so no dump file is needed. The chip is made without a ROM
  // and exists just for this table.
  cx4_synthesize_data_rom(cx4);
  fuzz::Bytes dump(kCx4DataRomFileSize);
  // An entry is 24 bits and takes three bytes, low byte first: 0x123456 becomes 56 34 12. The dump
  // must hold three bytes for each of the entries, which is what the file size constant stands
  // for.
  for (int k = 0; k < kCx4DataRomEntries; k++)
    for (int i = 0; i < 3; i++) dump[3 * k + i] = (uint8_t)(cx4->dataRom[k] >> (8 * i));
  cx4_destroy(cx4);
  seed("cx4_data_rom", 0, dump);
  seed("cx4_data_rom_short", 0, fuzz::Bytes(dump.begin(), dump.end() - 1));
  // A uPD77C25 program of ours: multiplies the two words it is given and
  // answers the product, in either byte order.
  const uint32_t program[] = {0xc00001, 0x000080, 0x97c008, 0x00008a, 0x97c010, 0x00009d,
                              0x210000, 0x000016, 0x97c020, 0xa00000};
  // Writes the same program twice: 0xc00001 becomes 01 00 c0 in the first order and c0 00 01 in
  // the reversed one. The rest of the 8192 bytes stays 0, so a reader that tells the order by
  // content has this program to go by.
  for (bool little : {true, false}) {
    fuzz::Bytes fw(8192, 0);
    for (size_t i = 0; i < sizeof(program) / sizeof(program[0]); i++)
      for (int k = 0; k < 3; k++) fw[3 * i + k] = (uint8_t)(program[i] >> (8 * (little ? k : 2 - k)));
    seed(little ? "dsp1_firmware" : "dsp1_firmware_reversed", 1, fw);
  }
  // A CX4 program: a = 200, count down, multiply, read the data ROM, halt.
  const uint16_t cx4_program[] = {0x6400 | 200, 0x9401, 0x0c04, 0x0801, 0x9861, 0x7000, 0xfc00};
  fuzz::Bytes words;
  // Words go in low byte first. The first one, 0x6400 | 200, is 0x64C8 and becomes C8 64.
  for (uint16_t w : cx4_program) words.insert(words.end(), {(uint8_t)w, (uint8_t)(w >> 8)});
  seed("cx4_program", 2, words);
  // The compressed streams of our S-DD1 test ROM (their $C0 addresses at its start).
  const fuzz::Bytes rom = fuzz::ReadFile(fuzz::TestRomPath("sdd1_dma"));
  // The table at the start holds four addresses of three bytes each, so 12 bytes have to be there
  // before the loop reads them.
  if (rom.size() < 12) fuzz::Fail("no S-DD1 test ROM");
  for (int n = 0; n < 4; n++) {
    // Uses the low 16 bits of the address and leaves out its bank byte: the streams are in bank
    // $C0, which shows the image from its start, so the offset in the bank is the offset in the
    // file.
    const size_t at = (size_t)(rom[3 * n] | rom[3 * n + 1] << 8);
    // The table gives no lengths, so 512 bytes are taken, or fewer where the ROM ends first.
    const size_t end = std::min(rom.size(), at + 512);
    seed("sdd1_stream" + std::to_string(n), 3, fuzz::Bytes(rom.begin() + (long)at, rom.begin() + (long)end));
  }
}

void MeshSeeds() {
  Seed("fuzz_mesh", "minimal", mesh_blobs::Minimal());
  Seed("fuzz_mesh", "rich", mesh_blobs::Rich());
  // All three flags together, so the textured, filtered and blended path is reached by one seed.
  Seed("fuzz_mesh", "grid", mesh_blobs::Grid(16, kHostMeshTextured | kHostMeshBilinear | kHostMeshAlphaBlend));
}

// An input is the change to make, written as section, key and value with bars between them, then
// the marker line and the ini file to change. The marker begins and ends with a line feed, so the
// file's text starts on a fresh line.
void LauncherIniSeeds() {
  const std::string file = "\n==file==\n";
  std::string config = kDefaultConfigIniContent;
  Seed("fuzz_launcher_ini", "default_controls",
       "GamepadMap|Controls|DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, Lb, Rb" + file + config);
  Seed("fuzz_launcher_ini", "new_section", "Controller.03000000de280000ff11000001000000|Name|Pad" + file + config);
  // The key to set exists just as a commented line, next to one whose name merely begins the same
  // way, and the section ends in blank lines with CRLF. It tries where a new line is put and which
  // line ending it gets.
  Seed("fuzz_launcher_ini", "commented",
       "GamepadMap|Controls|A" + file + "[GamepadMap]\r\nControlsP2 = B\r\n# Controls = C\r\n\r\n\r\n[KeyMap]\r\n");
  // Nothing follows the marker, so the file part is empty.
  Seed("fuzz_launcher_ini", "missing_file", "Sound|Volume|80" + file);
  // The value carries a line break and a section header, and a control byte after them. Written as
  // it stands it would open a new section in the file.
  Seed("fuzz_launcher_ini", "control_value",
       std::string("Netplay|Name|Eve\r\n[General]\x01") + file + "[ Netplay ]\nName = x\n[Netplay]\n\tname=y");
  // The key occurs twice in its section and again in a second copy of that section with other
  // letter case, so changing one of them may not change what a reader sees.
  Seed("fuzz_launcher_ini", "later_copies",
       "Graphics|WindowScale|3" + file + "[Graphics]\nWindowScale = 2\nWindowScale = banana\n[Sound]\n[Graphics]\nwindowscale = 9\n");
}

// Capability flags, then config.ini (also read as launcher-window.ini).
void LauncherSettingsSeeds() {
  // The flags byte 0xff sets all eight capabilities. The values behind it are a number with
  // letters after it, a value with a comment, and a path with a number sign in it.
  Seed("fuzz_launcher_settings", "rows",
       std::string("\xff") + "[graphics]\nwindowscale = 3\nVSync = false\nShader = a#b.glslp\n[Sound]\n"
       "Volume = 50 ; c\nAudioFreq = 48000x\n[Rewind]\nDepth = 600\n[Controller]\nGuidP1 = 0300abc\n");
  Seed("fuzz_launcher_settings", "window", std::string("\x00") + "logical_width=640 \nlogical_height=480\r\n");
  Seed("fuzz_launcher_settings", "repeated_sections", std::string("\xc0") + kRepeatedSections);
}

// Choice bytes (player, button, pad button), then config.ini.
void LauncherBindsSeeds() {
  // Three choice bytes, given with their length because the first is a NUL: player 0, button 4,
  // pad button 2.
  const std::string choose("\x00\x04\x02", 3);
  Seed("fuzz_launcher_binds", "default_config", choose + kDefaultConfigIniContent);
  // The list has an empty place and a doubled separator, the plain Controls key is present just as
  // a comment, and a device's own section carries a shorter list.
  Seed("fuzz_launcher_binds", "maps_and_profile",
       std::string("\x02\x0b\x05", 3) +
           "[GamepadMap]\r\n# Controls = old\r\nControlsP3 = Start, ,,DpadRight # note\r\n\r\n"
           "[Controller.0300abc]\nControls = A, B\nName = Couch\nDeadzone = 250\n"
           "[KeyMap]\nPause = none\nTurbo = Ctrl+Tab\n");
  // Section headers with inner blanks, with text after the bracket, in capitals and without a
  // closing bracket, all before or around keys the launcher would edit.
  Seed("fuzz_launcher_binds", "odd_headers", choose + "[ GamepadMap ]\nControls = X\n[GAMEPADMAP] x\ncontrols=L2\n[KeyMap\n");
}

void LauncherSidecarSeeds() {
  Seed("fuzz_launcher_sidecars", "relative", std::string("roms/a.sfc\n"));
  // The input has two parts with a NUL between: the release answer as JSON, and the checksum list.
  // The list shows both line forms, two blanks or a blank and a star before the name, and both
  // line endings.
  Seed("fuzz_toolchain_release", "answer",
       std::string("{\"tag_name\":\"v1.10\",\"version\":\"1.4\\u0041\\n\"}") + '\0' +
           std::string(64, 'a') + "  cmake-clang-v1-linux-x64.zip\r\n" + std::string(64, 'b') + " *other.zip\n");
  Seed("fuzz_launcher_sidecars", "crlf_two_discs", std::string("./roms/a.sfc\r\nroms/b.cue\n"));
  Seed("fuzz_launcher_sidecars", "missing", std::string("roms/missing.sfc\n"));
  Seed("fuzz_launcher_sidecars", "folder", std::string("roms\nroms/../roms/a.sfc\n\n"));
}

void LauncherRomSeeds() {
  // A steering byte, then the ROM's image (bit 2: the file as it came; bit
  // 3: behind a copier header; bits 0-1: what the descriptor expects).
  auto seed = [](const char *name, uint8_t control, const fuzz::Bytes &rest) {
    fuzz::Bytes b(1, control);
    b.insert(b.end(), rest.begin(), rest.end());
    Seed("fuzz_launcher_rom", name, b);
  };
  auto bytes = [](const std::string &text) { return fuzz::Bytes(text.begin(), text.end()); };
  const fuzz::Bytes busy = fuzz::ReadFile(fuzz::TestRomPath("busy"));
  // Runs through the four values of bits 0 and 1. Each is paired with bit 2 clear and set, so 4 |
  // mode gives 4 to 7, and the busy ROM meets every expectation in both ways.
  for (uint8_t mode = 0; mode < 4; mode++) {
    const std::string n = std::to_string(mode);
    seed(("busy_" + n).c_str(), mode, busy);
    seed(("busy_as_it_came_" + n).c_str(), (uint8_t)(4 | mode), busy);
  }
  seed("copier_header", 8, busy);
  seed("small", 1, bytes("a few bytes"));
  // A 16-byte iNES header, the four-byte mark and 12 zero bytes, followed by 8193 bytes, one more
  // than 8 KiB.
  seed("nes_header", 0, bytes(std::string("NES\x1a", 4) + std::string(12, '\0') + std::string(8193, 'n')));
  seed("zip", 0, bytes(std::string("PK\x03\x04", 4) + std::string(102, 'z')));
  seed("gzip", 2, bytes(std::string("\x1f\x8b\x08", 3)));
  // The length is given because the mark ends in a NUL that the literal alone would lose.
  seed("rar", 3, bytes(std::string("Rar!\x1a\x07\x00", 7)));
  seed("zip_as_it_came", 4, bytes(std::string("PK\x03\x04", 4) + std::string(102, 'z')));
}

}  // namespace

// This function and those after it stand outside the unnamed namespace, so their names are visible
// to the linker and must not meet another function of the same name and parameters.
void LauncherImageSeeds() {
  // A PNG as the tests write them and an uncompressed TGA.
  const std::vector<uint32_t> pixels = {0x102030, 0xFF0000, 0x00FF00, 0x102030, 0x0000FF, 0xFFFFFF};
  if (!testdata::WritePng("seed.png", pixels, 3, 2)) fuzz::Fail("cannot write seed.png");
  // Read before the next step, which changes seed.png in place.
  Seed("fuzz_launcher_image", "png", fuzz::ReadFile("seed.png"));
  // An empty first data chunk, which stb_image copies to a null buffer.
  if (!testdata::InsertEmptyPngData("seed.png")) fuzz::Fail("cannot change seed.png");
  Seed("fuzz_launcher_image", "png_empty_first_idat", fuzz::ReadFile("seed.png"));
  // An 18-byte TGA header: type 2 for uncompressed colour, 2 by 2 pixels, 32 bits each, and a
  // descriptor of 8 for the alpha bits. The loop adds the four pixels as blue, green, red and
  // alpha, with blue going 0, 40, 80, 120.
  fuzz::Bytes tga = {0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2, 0, 2, 0, 32, 8};
  for (int i = 0; i < 4; i++) tga.insert(tga.end(), {(uint8_t)(40 * i), 0x20, 0x10, 0xFF});
  Seed("fuzz_launcher_image", "tga", tga);
}

void LauncherScriptSeeds() {
  Seed("fuzz_launcher_script", "views", std::string("view:settings; wait:2;shot:x.png; quit"));
  Seed("fuzz_launcher_script", "input",
       std::string("player:12;capbtn:3;caphk:17;size:640x480;click:10.5,20;key:escape;key:Return;text:hello"));
  // Empty commands, names the script does not know, a negative player and a wait without a number.
  Seed("fuzz_launcher_script", "unknown", std::string(" ;;view:mods;key:no such key;bogus;player:-1;wait:x"));
  // Click positions no int holds.
  Seed("fuzz_launcher_script", "far_clicks", std::string("click:1e10,-1e10;click:nan,inf;quit"));
}

// Translation tables covering every section and key form.
void XlateTableSeeds() {
  // Hex bytes appear without separators, with blanks and with colons, and addresses in hexadecimal
  // and in decimal (131071 is 0x1FFFF). The two languages name each other as fallback, so
  // following the fallbacks without a limit would go round.
  Seed("fuzz_xlate_table", "all_sections",
       "schema = 1\ndefault_lang = \"pt\"\nfallback_pt = \"en\"\nen_fallback = \"pt\"\n"
       "[[glyph]]\nchar = \"\xC3\xA1\"\nhex = \"8A\"\n"
       "[[rom_patch]]\naddress = 0x40\nsource_hex = \"00 00\"\nen_hex = \"41:42\"\npt = \"\xC3\xA1z\"\n"
       "[[entry]]\naddr = 0x7E0100\nsrc_hex = \"0000\"\npt = \"ab\"\n"
       "[[glyph_label]]\naddress = 131071\nsource_hex = \"0000\"\nen = \"zz\"\n"
       "[[vram_patch]]\naddress = 0x201\nsource_hex = \"0000\"\npt = \"q\\\"\"\n"
       "guard_address = 0xFFFF\nguard_hex = \"00\"\n[[other]]\nx = \"y\" # comment\n");
  // The table header lacks its second closing bracket.
  Seed("fuzz_xlate_table", "bad_line", "[[glyph]\n");
}

// A two-pass preset with textures and parameters followed by a source that
// includes itself, and one that includes itself twice.
void ShaderSeeds() {
  // scale_type2 belongs to a third pass while shaders says 2, and the texture N is listed without
  // a file. Both are settings a reader meets without anything to attach them to.
  Seed("fuzz_shader_preset", "two_pass",
       "shaders = 2\nshader0 = a.glsl\nshader1 = \"a.glsl\"\nscale_type0 = source\nscale0 = 0.5\n"
       "filter_linear1 = true\nwrap_mode0 = repeat\nscale_type2 = viewport\ntextures = \"LUT;N\"\n"
       "LUT = lut.png\nLUT_mipmap = 1\nparameters = \"GAIN\"\nGAIN = 0.5\n"
       "\n--source--\n"
       "#pragma parameter GAIN \"Gain\" 1.0 0.0 2.0 0.1\n  #include \"a.glsl\"\nvoid main() {}\n");
  // Read 2^33 times before the reader counted its includes.
  Seed("fuzz_shader_preset", "includes_itself_twice",
       "shaders = 1\nshader0 = a.glsl\n\n--source--\n#include \"a.glsl\"\n#include \"a.glsl\"\n");
}

// Images of each format the decoder takes, after the byte that picks the
// channels, and headers that claim more than their bytes hold.
void ImageDecodeSeeds() {
  // The first byte is the number of channels asked for, 0 for as many as the file has.
  auto seed = [](const std::string &name, int channels, const std::string &file) {
    Seed("fuzz_image_decode", name, std::string(1, (char)channels) + file);
  };
  // Serves as a scratch file in the corpus root: written, read, changed in place, read again and
  // removed. The first seed therefore has to be made before the empty chunk goes in.
  const std::string png = s_out + "/rgb.png";
  if (!testdata::WritePng(png, {0xFF0000u, 0x00FF00u, 0x0000FFu, 0xFFFFFFu}, 2, 2)) fuzz::Fail("cannot write %s", png.c_str());
  const fuzz::Bytes rgb = fuzz::ReadFile(png);
  seed("png_rgb_2x2", 0, std::string(rgb.begin(), rgb.end()));
  if (!testdata::InsertEmptyPngData(png)) fuzz::Fail("cannot change %s", png.c_str());
  const fuzz::Bytes empty_first = fuzz::ReadFile(png);
  seed("png_empty_first_idat", 4, std::string(empty_first.begin(), empty_first.end()));
  remove(png.c_str());
  // Colour type 4 is grey with alpha, so a row is a filter byte and two pixels of two bytes. Two
  // rows make the 10 bytes given here.
  seed("png_grey_alpha", 0, imagefiles::Png(2, 2, 8, 4, std::string("\0\x40\xFF\x80\x00\0\x40\xFF\x80\x00", 10)));
  // A row of 4000 one-bit pixels takes 500 bytes and a filter byte, so the header asks for 4000 *
  // 501 = 2004000 bytes. The data inflates to 5000.
  seed("png_1bit_claims_4000x4000", 1, imagefiles::Png(4000, 4000, 1, 0, std::string(5000, '\0')));
  // The opposite case: one grey pixel needs two bytes, and the data inflates to 1 MiB.
  seed("png_inflates_past_1x1", 0, imagefiles::Png(1, 1, 8, 0, std::string(1 << 20, '\0')));
  seed("tga_rgba", 0, imagefiles::Tga(2, 2, 1, 32, std::string("\x10\x20\x30\xFF\x40\x50\x60\x80", 8)));
  std::string packets;
  // 0xFF is a run packet of 128 equal pixels. Eight of them make 1024, which fills 32 by 32
  // exactly.
  for (int i = 0; i < 8; i++) packets += std::string("\xFF\x30\x20\x10", 4);
  seed("tga_rle_32x32", 3, imagefiles::Tga(10, 32, 32, 24, packets));
  // The first six bytes are a palette of two 24-bit colours. FF 01 and FF 00 are runs of 128
  // pixels each with index 1 and 0, together the 256 pixels of 16 by 16.
  seed("tga_indexed_rle", 0, imagefiles::Tga(9, 16, 16, 8, std::string("\x10\x20\x30\x40\x50\x60\xFF\x01\xFF\x00", 10), true, 2, 24));
  // The header's 18 bytes and 49 of data make the 67 in the name, while 6168 by 6168 pixels of
  // three bytes would need over 114 million.
  seed("tga_67_bytes_claims_6168x6168", 0, imagefiles::Tga(2, 6168, 6168, 24, std::string(49, '\x7F')));
  const std::string jpeg = imagefiles::Jpeg(16, 16, 1, std::vector<uint8_t>(256, 0x80));
  seed("jpeg_16x16", 0, jpeg);
  seed("jpeg_claims_4000x4000", 1, imagefiles::JpegClaiming(jpeg, 4000, 4000));
  // A Huffman table names its symbols with one byte, so 256 is the most that can differ. This one
  // declares one more.
  seed("jpeg_huffman_table_of_257_codes", 0, imagefiles::JpegWithUnusedHuffmanTable(jpeg, 257));
  seed("jpeg_scan_takes_undefined_tables", 0, imagefiles::JpegScanTables(jpeg, 3));
}

// Discord IPC frames: little-endian opcode and length, then the JSON.
std::string DiscordFrame(uint32_t op, const std::string &json) {
  // Builds the 8-byte header byte by byte, low byte first, so the seed is the same on any host.
  // The opcode is at 0 to 3 and the length of the JSON at 4 to 7.
  std::string f(8, 0);
  for (int i = 0; i < 4; i++) {
    f[i] = (char)(op >> (8 * i));
    f[4 + i] = (char)(json.size() >> (8 * i));
  }
  return f + json;
}

void DiscordSeeds() {
  // READY comes first in the join seeds, since the client takes events after the handshake has
  // been answered.
  const std::string ready = DiscordFrame(1, "{\"cmd\":\"DISPATCH\",\"data\":{\"v\":1},\"evt\":\"READY\"}");
  Seed("fuzz_discord", "ready", ready);
  Seed("fuzz_discord", "join",
       ready + DiscordFrame(1, "{\"cmd\":\"DISPATCH\",\"evt\":\"ACTIVITY_JOIN\",\"data\":{\"secret\":"
                               "\"tqe:3.2.2:ABCD12\"}}"));
  Seed("fuzz_discord", "join_request",
       ready + DiscordFrame(1, "{\"cmd\":\"DISPATCH\",\"evt\":\"ACTIVITY_JOIN_REQUEST\",\"data\":{\"user\":"
                               "{\"id\":\"1234567890\",\"username\":\"x\"}}}"));
  Seed("fuzz_discord", "error", DiscordFrame(1, "{\"cmd\":\"SET_ACTIVITY\",\"evt\":\"ERROR\",\"data\":{\"code\":4000,"
                                                "\"message\":\"bad \\\"args\\\"\"}}"));
  // Opcode 3 is a ping and 2 a close, so this seed leaves the path of ordinary frames, which have
  // opcode 1.
  Seed("fuzz_discord", "ping_close", DiscordFrame(3, "{\"n\":1}") + DiscordFrame(2, "{\"code\":1000,\"message\":\"bye\"}"));
  Seed("fuzz_room_invite", "invite",
       std::string("Join my Tessaline Recomp room! Copy this whole message, then in the game open Online Netplay and "
                   "press Join from Invite.\nRoom: tqe:3.2.2:ABCD12"));
  // The first invite has an empty version and the second an empty code, and a well-formed one
  // follows. A parser that gives up at the first mark would not find it.
  Seed("fuzz_room_invite", "broken", std::string("tqe::X tqe:3.2.2: tqe:v-1_2.3:Z9 and more"));
}

// Chat lines as the room's chat gives them: a player's line, a lobby notice,
// an own line, long words, accented and non-Latin text.
void ChatSeeds() {
  // Fields are separated by tabs: sender, text and account. A line without a tab is a notice and
  // has no sender.
  Seed("fuzz_chat_lines", "room",
       "Bob\thello there\tacct-bob\nLobby notice without sender\nAlice\tgg \xC3\xA9t\xC3\xA9\tacct-alice\n");
  // A word of 300 letters has no place to break, and the last line has a long sender and a long
  // account and no line feed at its end.
  Seed("fuzz_chat_lines", "long",
       "Carol\t" + std::string(300, 'w') + "\tacct-carol\n" + std::string(70, 'n') + "\t" +
           std::string(40, 'x') + " " + std::string(40, 'y') + "\t" + std::string(50, 'a'));
  Seed("fuzz_chat_lines", "wide", "\xE4\xB8\xAD\xE6\x96\x87\t\xF0\x9F\x98\x80 \xE2\x80\x94 \xE2\x80\xA6\tacct\n");
  // The words are disguised by dots between letters, a full-width letter, an accented letter and
  // surrounding letters, one way each.
  Seed("fuzz_chat_filter", "disguised", "you B.1.T.C.H and \xEF\xBD\x82itch, absofuckinglutely b\xC3\xADtch");
  // 0xC3 opens a two-byte character, but an ordinary letter follows instead of its second byte.
  // The 1100 letters after it make the line long as well.
  Seed("fuzz_chat_filter", "broken", std::string("bitch \xC3") + std::string(1100, 'a'));
  // One message with the value types the field readers meet: text, numbers, a negative number, a
  // boolean and arrays of objects. One string holds a closing brace, so counting braces without
  // regard to quotes would end the object too early.
  Seed("fuzz_rnet_lobby_messages", "lines",
       "{\"op\":\"chat\",\"text\":\"gg\",\"from_player_id\":\"p1\",\"from\":\"Ana\",\"mid\":\"m1\","
       "\"system\":false,\"queued_secs\":4,\"titles\":[{\"pool\":3}],\"opponent\":\"Rival\",\"accept_secs\":-2,"
       "\"mods\":[{\"id\":\"big\",\"ver\":\"3\",\"n\":\"Big\"}],\"rows\":[{\"a\":\"}\"},{\"b\":{}}]}");
  // A member's name equals one of the message's own keys, and the value beside it has the form of
  // an endpoint. A search for the key's text alone would land on the member instead of the field.
  Seed("fuzz_rnet_lobby_messages", "hostile_member",
       "{\"op\":\"launch\",\"slots\":[{\"slot\":1,\"display_name\":\"relay_endpoint\",\"mod_offer\":\"127.6.6.6:7\"}],"
       "\"transport\":\"udp\",\"match_caps\":{\"input_delay\":4,\"mod_plan\":[{\"id\":\"m\",\"ver\":\"1\"}]}}");
  Seed("fuzz_rnet_lobby_messages", "nested", std::string(40, '[') + "1" + std::string(40, ']'));
}

// Lines as the project's code generator prints them, and plain log lines.
void CodegenProgressSeeds() {
  Seed("fuzz_codegen_progress", "phase", std::string(R"({"event":"phase","message":"Checking the ROM","phase":"verify","pct":0.1})"));
  Seed("fuzz_codegen_progress", "phase_exponent", std::string(R"({"event":"phase","phase":"emit","pct": -1.5e-1})"));
  Seed("fuzz_codegen_progress", "log", std::string(R"j({"event":"log","message":"ROM sha256 \u2026 \"x\" (1024 bytes)"})j"));
  Seed("fuzz_codegen_progress", "error", std::string(R"({"event":"error","message":"ROM CRC-32 cbc67f55 is not the expected 12345678"})"));
  Seed("fuzz_codegen_progress", "plain", std::string("Traceback (most recent call last):"));
}

// Lobby server bytes: a form byte, then messages the server sends (see
// fuzz_rnet_lobby.cpp).
void RnetLobbySeeds() {
  // The welcome that opens the conversation in most of these seeds. The byte in front of a seed
  // picks the form: 2 and 3 take message lines, 0 raw WebSocket bytes, 1 the server's HTTP answer.
  const std::string welcome = "{\"op\":\"welcome\",\"player_id\":\"p-1\"}";
  Seed("fuzz_rnet_lobby", "welcome_lines",
       std::string("\x02") + welcome + "\n{\"op\":\"pong\"}\n{\"op\":\"error\",\"code\":\"room_full\"}\n" +
           "{\"op\":\"error\",\"detail\":\"probe_signal\"}\n{\"op\":\"kicked\"}");
  Seed("fuzz_rnet_lobby", "fragments_and_pings",
       std::string("\x03") + welcome + "\n{\"op\":\"signal\",\"type\":140,\"text\":\"00112233445566778899aabbccddeeff\","
       "\"from_player_id\":\"h\"}\n{\"op\":\"launch\",\"slots\":[{\"display_name\":\"transport\",\"mod_offer\":"
       "\"host\"}]}");
  Seed("fuzz_rnet_lobby", "signals",
       std::string("\x02") + welcome +
           "\n{\"op\":\"signal\",\"type\":3,\"flag\":1,\"text\":\"a=candidate \\\"x\\\"\",\"from_player_id\":\"q\"}"
           "\n{\"op\":\"signal\",\"type\":102,\"text\":\"60000\",\"from_player_id\":\"q\"}"
           "\n{\"op\":\"signal\",\"type\":132,\"text\":\"x\"}\n{\"op\":\"lobby_closed\"}");
  // Walks through a room's life in order: list, creation, a seat request, relay credentials and
  // launch, so later messages find the room that earlier ones set up. lobby_kind is 257, which
  // does not fit a byte and would turn into 1 if cut.
  Seed("fuzz_rnet_lobby", "rooms",
       std::string("\x02") + welcome +
           "\n{\"op\":\"lobby_list\",\"players\":[{\"display_name\":\"A\"}],\"lobbies\":[{\"lobby_id\":\"r\","
           "\"game_version\":\"1\",\"lobby_kind\":257,\"host_rtt_ms\":9}]}"
           "\n{\"op\":\"created\",\"lobby_id\":\"r\",\"match_caps\":{\"v\":1,\"input_delay\":3,\"relay\":\"host\","
           "\"relay_via\":\"ice\",\"mod_plan\":[{\"id\":\"m\",\"ver\":\"1\",\"f\":\"a,b\"}]},\"slots\":[{\"slot\":0,"
           "\"player_id\":\"p-1\"},{\"slot\":1,\"player_id\":\"g\",\"mod_offer\":{\"pkgs\":[{\"id\":\"m\","
           "\"ver\":\"1\",\"nf\":\"b\"}]}}]}"
           "\n{\"op\":\"seat_swap_ask\",\"asker_player_id\":\"g\",\"from_slot\":1}"
           "\n{\"op\":\"turn_credentials\",\"ok\":true,\"turn_host\":\"127.0.0.1\",\"username\":\"u\","
           "\"password\":\"p\",\"ttl_secs\":5}"
           "\n{\"op\":\"launch\",\"transport\":\"host\",\"relay_via\":\"ice\",\"relay_endpoint\":\"127.0.0.1:9\"}");
  Seed("fuzz_rnet_lobby", "probe_answers",
       std::string("\x02") + welcome +
           "\n{\"op\":\"turn_credentials\",\"ok\":true,\"stun_host\":\"127.0.0.1\",\"turn_host\":\"127.0.0.1\","
           "\"username\":\"u\",\"password\":\"p\"}"
           "\n{\"op\":\"created\",\"lobby_id\":\"r\",\"slots\":[{\"slot\":0,\"player_id\":\"p-1\"}]}"
           "\n{\"op\":\"probe_signal\",\"lobby_id\":\"r\",\"from_player_id\":\"x\",\"type\":1,\"flag\":3,"
           "\"text\":\"v=0\\n\"}"
           "\n{\"op\":\"probe_signal\",\"lobby_id\":\"r\",\"from_player_id\":\"x\",\"type\":5,\"flag\":3,"
           "\"text\":\"\"}"
           "\n{\"op\":\"probe_signal\",\"lobby_id\":\"s\",\"from_player_id\":\"h\",\"type\":3,\"flag\":9}"
           "\n{\"op\":\"lobby_update\",\"lobby_id\":\"r\",\"slots\":[{\"slot\":0,\"player_id\":\"p-1\","
           "\"path\":\"\"}]}");
  Seed("fuzz_rnet_lobby_caps", "plan",
       "{\"v\":1,\"input_delay\":25,\"input_prediction\":1,\"session_variant\":2,\"match_live\":true,"
       "\"relay\":\"host\",\"relay_via\":\"ice\",\"mod_set\":\"a\\\"b\",\"mod_plan\":[{\"id\":\"m\",\"ver\":\"1\","
       "\"n\":\"{x}\",\"f\":\"a\",\"nf\":\"b\"},{\"id\":\"n\"}],\"pkgs\":[{\"id\":\"q\",\"ver\":\"2\"}]}");
  Seed("fuzz_rnet_lobby_caps", "rom_fingerprint",
       "{\"v\":1,\"input_delay\":4,\"rollback\":true,\"disc_fp\":\"" + std::string(32, 'A') + std::string(32, '9') +
           "\",\"mod_set\":\"\",\"mod_plan\":[]}");
  // The form byte 0, then a WebSocket frame as on the wire: 0x81 is a final text frame, and its
  // length fits one byte as long as the payload is under 126 bytes. 88 00 is a close frame without
  // a payload.
  std::string raw(1, '\0');
  raw += "\x81";
  raw += (char)welcome.size();
  raw += welcome;
  raw += std::string("\x88\x00", 2);
  Seed("fuzz_rnet_lobby", "raw_close", raw);
  // A length byte of 0x7e says that the length follows in 16 bits, high byte first. 01 00 is 256,
  // the number of letters added.
  std::string big = std::string("\x00\x81\x7e\x01\x00", 5) + std::string(256, 'x');
  Seed("fuzz_rnet_lobby", "raw_16bit", big);
  // The status is 400, but a header line contains 101, the status of an accepted upgrade. A check
  // that looks for 101 anywhere in the answer would take it for one.
  Seed("fuzz_rnet_lobby", "answer_400", std::string("\x01HTTP/1.1 400 Bad Request\r\nX: 101\r\n\r\n"));
  // Account call answers as the lobby server writes them.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nConnection: close\r\n\r\n";
  Seed("fuzz_rnet_account", "start", head + "{\"url\":\"https://lobby.example/auth/page?c=1\",\"code\":\"c-1\"}");
  Seed("fuzz_rnet_account", "poll",
       head + "{\"session\":\"s\\\"q\",\"handle\":\"Ana\\n\",\"discord_username\":\"a\",\"netplay_secret\":\"k\","
              "\"player_id\":\"p\"}");
  Seed("fuzz_rnet_account", "challenge", head + "{\"nonce\" : \"nonce-123\"}");
  Seed("fuzz_rnet_account", "expired", std::string("HTTP/1.1 403 Forbidden\r\n\r\n{\"error\":\"expired\"}"));
}

// Peer datagrams as the session sends them: the golden HELLO, START and
// tagged RB_RESOLVED, a keyed match's HELLO and a READY in the link form,
// and one of every other type at its largest. Every type of the role table
// has one: a type added without a seed stops the generator.
void RnetDatagramSeeds() {
  const uint32_t tag = 0x524e4554u, id = 1;
  // Types seeded so far, filled by the lambda below and compared with the role table at the end of
  // the function.
  std::set<uint16_t> seeded;
  // Encodes one datagram, trims the buffer to its length and notes its type. gen is the rollback
  // epoch to tag it with; the default -1 leaves it untagged, which suits the messages outside
  // rollback.
  auto seed = [&seeded](const char *name, const std::function<int(uint8_t *, size_t)> &encode, int gen = -1) {
    fuzz::Bytes b(RNET_DATAGRAM_MAX + 2);
    int n = encode(b.data(), b.size());
    if (n > 0 && gen >= 0) n = rnet_proto_tag_rb_epoch(b.data(), (size_t)n, b.size(), (uint16_t)gen);
    if (n <= 0) fuzz::Fail("cannot encode the %s seed", name);
    b.resize((size_t)n);
    // The type is read back from the finished datagram, where it stands in bytes 4 and 5 behind
    // the four-byte tag, low byte first. The check at the end thus goes by what was encoded, not
    // by the seed's name.
    seeded.insert((uint16_t)(b[4] | b[5] << 8));
    Seed("fuzz_rnet_datagram", name, b);
  };
  RNetWireRow rows[RNET_INPUT_ROWS_MAX] = {};
  // Every third row is 32 bytes long and the others 2, so rows 0 to 3 have 32, 2, 2 and 32. A
  // reader that assumes equal rows would lose its place.
  for (int i = 0; i < RNET_INPUT_ROWS_MAX; i++) {
    rows[i].tick = 100 + (uint32_t)i;
    rows[i].len = (uint16_t)(i % 3 == 0 ? 32 : 2);
    memset(rows[i].payload, 0x30 + i, rows[i].len);
  }
  const uint32_t acks[8] = {99, 120, 0xFFFFFFFFu, 118, 0, 1, 2, 3};
  uint8_t chunk[RNET_CHUNK_MAX];
  for (int i = 0; i < RNET_CHUNK_MAX; i++) chunk[i] = (uint8_t)(i * 7);
  RNetWireSealRow seal[RNET_SEAL_ROWS_MAX] = {};
  for (int i = 0; i < RNET_SEAL_ROWS_MAX; i++) seal[i] = {(uint16_t)(0x100 * i), (uint8_t)i, 0x80, 1, 0, 1, 2, 3};
  const std::string modset = "quillfen.extra@1.2.0/roster mode=full\nquillfen.rules@0.3.1/timer seconds=99\n";
  seed("hello", [&](uint8_t *b, size_t c) { return rnet_proto_encode_hello(b, c, tag, id, 0, 2, 2); });
  uint8_t public_key[RNET_PUBLIC_KEY_BYTES];
  for (int i = 0; i < RNET_PUBLIC_KEY_BYTES; i++) public_key[i] = (uint8_t)(0x9a + 3 * i);
  seed("hello_keyed", [&](uint8_t *b, size_t c) { return rnet_proto_encode_hello_keyed(b, c, tag, id, 1, 3, 2, public_key); });
  const uint8_t link_key[RNET_LINK_KEY_BYTES] = {0x11, 1};
  seed("ready_linked", [&](uint8_t *b, size_t c) {
    const int n = rnet_proto_encode_ready(b, c, tag, id, 1);
    // A failed encode is passed on as it is, so sealing does not run on it and the lambda above
    // reports it.
    return n > 0 ? rnet_proto_link_seal(link_key, b, (size_t)n, c, 0, 1, 5) : n;
  });
  seed("ready", [&](uint8_t *b, size_t c) { return rnet_proto_encode_ready(b, c, tag, id, 1); });
  seed("start", [&](uint8_t *b, size_t c) { return rnet_proto_encode_start(b, c, tag, id, 0); });
  seed("input", [&](uint8_t *b, size_t c) { return rnet_proto_encode_input(b, c, tag, id, 1, 0, 98, rows, 4); });
  seed("input_acks", [&](uint8_t *b, size_t c) {
    return rnet_proto_encode_input_acks(b, c, tag, id, 2, 0, 98, rows, RNET_INPUT_ROWS_MAX, acks, 8);
  });
  seed("delay_sync", [&](uint8_t *b, size_t c) { return rnet_proto_encode_delay_sync(b, c, tag, id, 4, 112); });
  seed("input_confirm", [&](uint8_t *b, size_t c) { return rnet_proto_encode_input_confirm(b, c, tag, id, 0, 0, 101, 0xabcdef01); });
  seed("bye", [&](uint8_t *b, size_t c) { return rnet_proto_encode_bye(b, c, tag, id, 0); });
  seed("bye_failed", [&](uint8_t *b, size_t c) { return rnet_proto_encode_bye_failed(b, c, tag, id, 1); });
  seed("state_begin", [&](uint8_t *b, size_t c) { return rnet_proto_encode_state_begin(b, c, tag, id, 0, 1, 0, 7, 3361, 0x1234); });
  seed("state_chunk", [&](uint8_t *b, size_t c) { return rnet_proto_encode_state_chunk(b, c, tag, id, 0, 7, 2240, chunk, RNET_CHUNK_MAX); });
  seed("state_ack", [&](uint8_t *b, size_t c) { return rnet_proto_encode_state_ack(b, c, tag, id, 1, 7, 3360); });
  seed("state_probe", [&](uint8_t *b, size_t c) { return rnet_proto_encode_state_probe_ex(b, c, tag, id, 0, 1, 0, 3361, 0x1234, 2); });
  seed("probe_reply", [&](uint8_t *b, size_t c) { return rnet_proto_encode_state_probe_reply(b, c, tag, id, 1, 1, 0, 1, 3361, 0x1234); });
  seed("probe_done", [&](uint8_t *b, size_t c) { return rnet_proto_encode_state_probe_done(b, c, tag, id, 0, 1, 0, 3361, 0x1234); });
  seed("sio", [&](uint8_t *b, size_t c) { return rnet_proto_encode_sio_multi_xfer(b, c, tag, id, 1, 2, 0xdeadbeef, 1, 2); });
  seed("rb_sync", [&](uint8_t *b, size_t c) { return rnet_proto_encode_rb_sync(b, c, tag, id, 0, 8, 140, 136, 150, 1, 1, 0); }, 0);
  seed("rb_profile", [&](uint8_t *b, size_t c) { return rnet_proto_encode_rb_sync(b, c, tag, id, 0, 0x5eed, 1, 2, 3, 4, 7, 0); }, 0);
  seed("rb_seal_rows", [&](uint8_t *b, size_t c) {
    return rnet_proto_encode_rb_seal_rows(b, c, tag, id, 0, 8, 136, 160, 0, 136, seal, RNET_SEAL_ROWS_MAX);
  }, 0);
  seed("rb_baseline", [&](uint8_t *b, size_t c) { return rnet_proto_encode_rb_baseline(b, c, tag, id, 0, 8, 136, 1, 2, 3, 4); }, 0);
  seed("rb_post", [&](uint8_t *b, size_t c) { return rnet_proto_encode_rb_post(b, c, tag, id, 0, 8, 160, 9, 0, 1); }, 0);
  seed("rb_frame_commit", [&](uint8_t *b, size_t c) { return rnet_proto_encode_rb_frame_commit(b, c, tag, id, 0, 160, 0x77); }, 0);
  seed("rb_resolved", [&](uint8_t *b, size_t c) { return rnet_proto_encode_rb_resolved(b, c, tag, id, 0, 100); }, 1);
  seed("modset", [&](uint8_t *b, size_t c) { return rnet_proto_encode_modset(b, c, tag, id, 0, modset.c_str()); });
  seed("modset_ack", [&](uint8_t *b, size_t c) { return rnet_proto_encode_modset_ack(b, c, tag, id, 2, 1, "missing quillfen.extra@1.2.0"); });
  seed("state_digest", [&](uint8_t *b, size_t c) { return rnet_proto_encode_state_digest(b, c, tag, id, 0, 0, 240, 0x5ca1ab1e, 0); });
  seed("state_digest_alarm", [&](uint8_t *b, size_t c) { return rnet_proto_encode_state_digest(b, c, tag, id, 0, 0, 241, 0x0ddba11, 1); });
  // The counter is 32 bits wide because a 16-bit one would wrap after 0xFFFF and the loop would
  // not end. A type without senders in the role table is skipped.
  for (uint32_t type = 0; type <= 0xFFFF; type++)
    if (rnet_proto_role_policy((uint16_t)type).senders && !seeded.count((uint16_t)type))
      fuzz::Fail("no datagram seed of type %u (%s)", type, rnet_proto_type_name((uint16_t)type));
}

// Rollback messages for a started driver: a header byte (two seats, local
// seat 1, inline replay) and datagrams, each behind its 16-bit length; a
// zero length runs one more poll.
void RbDriverSeeds() {
  const uint32_t tag = 0x524e4554u, id = 1;
  RNetWireSealRow seal[RNET_SEAL_ROWS_MAX] = {};
  for (int i = 0; i < RNET_SEAL_ROWS_MAX; i++) seal[i] = {(uint16_t)(0x100 * i), (uint8_t)i, 0x80, 1, 0, 1, 2, 3};
  using Encode = std::function<int(uint8_t *, size_t)>;
  // Frames the messages as the target reads them: the header byte, then for each message its
  // 16-bit length, low byte first, its bytes, and a zero length. The zero lets the driver poll
  // once more before the next message arrives.
  auto seed = [&](const char *name, uint8_t header, const std::vector<Encode> &messages) {
    fuzz::Bytes out = {header};
    for (const Encode &encode : messages) {
      fuzz::Bytes b(RNET_DATAGRAM_MAX + 2);
      int n = encode(b.data(), b.size());
      if (n > 0) n = rnet_proto_tag_rb_epoch(b.data(), (size_t)n, b.size(), 0);
      if (n <= 0) fuzz::Fail("cannot encode the %s seed", name);
      out.push_back((uint8_t)n);
      out.push_back((uint8_t)(n >> 8));
      out.insert(out.end(), b.begin(), b.begin() + n);
      out.push_back(0);
      out.push_back(0);
    }
    Seed("fuzz_rnet_rb_driver", name, out);
  };
  // Puts 1 into the fields at bits 3 and 6 over a 0 in the lowest bits, which makes 0x48.
  const uint8_t two_seats_local_1 = 0 | 1 << 3 | 1 << 6;
  // The messages share epoch 8 and run from the start of the episode to its resolved tick. The
  // driver takes them by its current stage, so the order is part of the seed.
  seed("episode", two_seats_local_1,
       {[&](uint8_t *b, size_t c) { return rnet_proto_encode_rb_sync(b, c, tag, id, 0, 8, 10, 6, 20, 1, 1, 0); },
        [&](uint8_t *b, size_t c) {
          return rnet_proto_encode_rb_seal_rows(b, c, tag, id, 0, 8, 6, 20, 0, 6, seal, RNET_SEAL_ROWS_MAX);
        },
        [&](uint8_t *b, size_t c) { return rnet_proto_encode_rb_baseline(b, c, tag, id, 0, 8, 6, 1, 2, 3, 4); },
        [&](uint8_t *b, size_t c) { return rnet_proto_encode_rb_post(b, c, tag, id, 0, 8, 20, 9, 0, 1); },
        [&](uint8_t *b, size_t c) { return rnet_proto_encode_rb_frame_commit(b, c, tag, id, 0, 20, 0x77); },
        [&](uint8_t *b, size_t c) { return rnet_proto_encode_rb_resolved(b, c, tag, id, 0, 12); }});
  seed("profile_and_resolved", 2,
       {[&](uint8_t *b, size_t c) { return rnet_proto_encode_rb_sync(b, c, tag, id, 0, 0x5eed, 1, 2, 3, 4, 7, 0); },
        [&](uint8_t *b, size_t c) { return rnet_proto_encode_rb_resolved(b, c, tag, id, 0, 100); }});
}

// Episodes as a peer runs them: a BEGIN, its seal rows in chunks of 24, a
// COMMIT and the resolved tick; a tip extension with rows for the later
// target; predicted rows for the local seat; a first index about to wrap.
void RnetSealRowsSeeds() {
  const uint32_t tag = 0x524e4554u, id = 1;
  // Encodes, tags with rollback epoch 0 and puts the 16-bit length in front. The encoder is called
  // before this returns, so callers may capture their local buffers by reference.
  auto datagram = [](const std::function<int(uint8_t *, size_t)> &encode) {
    fuzz::Bytes b(RNET_DATAGRAM_MAX + 2);
    int n = encode(b.data(), b.size());
    if (n > 0) n = rnet_proto_tag_rb_epoch(b.data(), (size_t)n, b.size(), 0);
    if (n <= 0) fuzz::Fail("cannot encode a seal-rows seed");
    fuzz::Bytes framed = {(uint8_t)n, (uint8_t)(n >> 8)};
    framed.insert(framed.end(), b.begin(), b.begin() + n);
    return framed;
  };
  auto sync = [&](uint8_t slot, uint32_t epoch, uint32_t mismatch, uint32_t load, uint32_t target, uint8_t seat,
                  uint8_t kind, uint8_t flags) {
    return datagram([=](uint8_t *b, size_t c) {
      return rnet_proto_encode_rb_sync(b, c, tag, id, slot, epoch, mismatch, load, target, seat, kind, flags);
    });
  };
  // Builds n seal rows whose first value depends on row and seat, 0x40 * i + seat, so rows from
  // different seats or places differ. n must not exceed RNET_SEAL_ROWS_MAX, the size of the local
  // array.
  auto rows = [&](uint8_t slot, uint32_t epoch, uint32_t load, uint32_t target, uint8_t seat, uint32_t first,
                  int n, uint8_t invented) {
    RNetWireSealRow r[RNET_SEAL_ROWS_MAX] = {};
    for (int i = 0; i < n; i++) r[i] = {(uint16_t)(0x40 * i + seat), 0, 0, 0, invented, 1, 0, 0};
    return datagram([&](uint8_t *b, size_t c) {
      return rnet_proto_encode_rb_seal_rows(b, c, tag, id, slot, epoch, load, target, seat, first, r, n);
    });
  };
  auto join = [](std::initializer_list<fuzz::Bytes> parts, uint8_t header) {
    fuzz::Bytes out = {header};
    for (const fuzz::Bytes &p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  // The rows cover ticks 136 to 170, which are 35. They go in two chunks, 24 rows from index 0 and
  // 11 from index 24, because 24 is the size of a chunk here.
  Seed("fuzz_rnet_seal_rows", "episode",
       join({sync(1, 9, 140, 136, 170, 1, 1, 0), rows(1, 9, 136, 170, 1, 0, 24, 0), rows(1, 9, 136, 170, 1, 24, 11, 0),
             sync(1, 9, 140, 136, 170, 1, 3, 0),
             datagram([=](uint8_t *b, size_t c) { return rnet_proto_encode_rb_resolved(b, c, tag, id, 1, 170); })},
            0x00));
  // The first target 205 needs 8 rows from 198. The extension to 220 needs 23, so the second chunk
  // brings the missing 15 from index 8.
  Seed("fuzz_rnet_seal_rows", "tip_extension",
       join({sync(2, 10, 200, 198, 205, 2, 1, 1), rows(2, 10, 198, 205, 2, 0, 8, 0),
             sync(2, 10, 200, 198, 220, 2, 1, 2), rows(2, 10, 198, 220, 2, 8, 15, 0),
             sync(2, 10, 200, 198, 220, 2, 0, 0)},
            0x0b));
  // Ticks 50 to 70 are 21 rows, all marked as invented, for seat 0.
  Seed("fuzz_rnet_seal_rows", "predicted_local_rows",
       join({sync(1, 17, 60, 50, 70, 0, 1, 0), rows(1, 17, 50, 70, 0, 0, 21, 1), sync(1, 17, 60, 50, 70, 0, 2, 0)},
            0x00));
  // 0xFFFFFFF0 plus 24 rows wraps round to 8, so an end computed in 32 bits looks small. The
  // second chunk starts at 60 of the 64 rows from 990 to 1053 and runs past them to 84.
  Seed("fuzz_rnet_seal_rows", "wrapping_first",
       join({sync(3, 25, 1000, 990, 1053, 3, 1, 0), rows(3, 25, 990, 1053, 3, 0xFFFFFFF0u, 24, 0),
             rows(3, 25, 990, 1053, 3, 60, 24, 0)},
            0x1d));
}

// LAN play: an announcement as the publisher writes it, a lobby file as the
// host publishes it, and Direct IP datagrams of each kind (first byte: the
// reader, see fuzz_rnet_lan.cpp).
void RnetLanSeeds() {
  // The announcement as the publisher formats it; tests name only the
  // loopback, which a listener ignores, so the fuzzer finds the accepted
  // forms by changing its digits.
  Seed("fuzz_rnet_lan", "announce",
       std::string(1, '\0') +
           "RNETBC1\nANNOUNCE\nlan:127.0.0.1:7777\n127.0.0.1:7777\nQuillfen\n1.0\nDen\npw=0 players=1 max=2 started=0\n");
  Seed("fuzz_rnet_lan", "close", std::string(1, '\0') + "RNETBC1\nCLOSE\nlan:127.0.0.1:7777\n127.0.0.1:7777\n");

  // Cleared first, so the fields not named below are empty or 0 in the published file. The plan
  // text holds an options part and the word for an empty set.
  RNetLanLobbyRoom r{};
  snprintf(r.room_name, sizeof(r.room_name), "Den");
  snprintf(r.game_id, sizeof(r.game_id), "Quillfen");
  snprintf(r.game_version, sizeof(r.game_version), "1.0");
  snprintf(r.host_endpoint, sizeof(r.host_endpoint), "127.0.0.1:7777");
  snprintf(r.host_name, sizeof(r.host_name), "Hal");
  snprintf(r.guest_name, sizeof(r.guest_name), "Gus");
  snprintf(r.mod_plan, sizeof(r.mod_plan), "pkg@1.0/feature a=1;(none)");
  r.input_delay = 4;
  r.input_prediction = 6;
  r.session_id = 123456;
  // Published by the host's own code to a scratch file, which is removed once read. The byte 1 put
  // in front picks the lobby file reader.
  std::string path = s_out + "/lan_lobby.tmp";
  if (rnet_lan_lobby_publish(path.c_str(), &r) != 0) fuzz::Fail("no lobby file");
  fuzz::Bytes file = fuzz::ReadFile(path);
  remove(path.c_str());
  file.insert(file.begin(), 1);
  Seed("fuzz_rnet_lan", "lobby_file", file);
  Seed("fuzz_rnet_lan", "lobby_file_v1",
       std::string(1, '\1') + "RNET_LAN_LOBBY_1\nDen\nQuillfen\n1.0\n127.0.0.1:7777\nHal\n\n\n0\n0\n");

  // Direct IP: the first byte 2 (to the host) or 3 (to the guest), plus 4
  // for a datagram the fuzzer seals as the joined peer would.
  const std::string rom(64, 'b');
  const std::string key(64, 'a'), nonce(32, 'c');
  // The first byte is 2 + 4: to the host, sealed by the target. The guest's counterpart is 3 + 4,
  // written as octal 7.
  Seed("fuzz_rnet_lan", "host_rom", std::string(1, '\6') + "RNETDJ2\nJOIN_REQ\ngame\n1.0\nGus\n" + rom + "\n");
  Seed("fuzz_rnet_lan", "guest_caps_rom", std::string(1, '\7') + "RNETDJ2\nCAPS\n4\n1\n6\n0\npkg@1.0/a\n" + rom + "\n");
  Seed("fuzz_rnet_lan", "host_hello", std::string(1, '\2') + "RNETDJ2\nHELLO\n2\n" + key + "\n" + nonce + "\n");
  Seed("fuzz_rnet_lan", "host_hello_v3", std::string(1, '\2') + "RNETDJ2\nHELLO\n3\n");
  Seed("fuzz_rnet_lan", "host_old_join", std::string(1, '\2') + "RNETDJ1\nJOIN_REQ\ngame\n1.0\n\nGus\n");
  const char *to_host[] = {"RNETDJ2\nJOIN_REQ\ngame\n1.0\nGus\n", "RNETDJ2\nPING\n12345\n",
                           "RNETDJ2\nCHATREQ\nGus\nhello there\n", "RNETDJ2\nSWAPREQ\n", "RNETDJ2\nLEAVE\n",
                           "RNETDJ2\nPONG\n1\n"};
  const char *to_guest[] = {"RNETDJ2\nSTART\n4\n1\n6\n99\n0\npkg@1.0/a\n",
                            "RNETDJ2\nSTART\n4\n1\n6\n99\n0\n\n00112233445566778899aabbccddeeff\n40123\n",
                            "RNETDJ2\nCAPS\n25\n0\n1\n2\n\n",
                            "RNETDJ2\nROOM\n1\nHal\nGus\n0\n", "RNETDJ2\nCHAT\nHal\nHal\nhi\n",
                            "RNETDJ2\nSWAPRES\n1\n", "RNETDJ2\nKICK\n", "RNETDJ2\nPING\n7\n"};
  // The names carry the position in the list, so inserting a message in the middle renames the
  // seeds after it. Adding at the end leaves the others as they are.
  int i = 0;
  for (const char *t : to_host) Seed("fuzz_rnet_lan", "host_" + std::to_string(i++), std::string(1, '\6') + t);
  i = 0;
  for (const char *t : to_guest) Seed("fuzz_rnet_lan", "guest_" + std::to_string(i++), std::string(1, '\7') + t);
  Seed("fuzz_rnet_lan", "guest_hello_ok", std::string(1, '\3') + "RNETDJ2\nHELLO_OK\n2\n" + key + "\n" + nonce + "\n");
  // 3 plus 8: the answers a joining guest reads from its host's address.
  const char *to_joiner[] = {"RNETDJ2\nHELLO_COOKIE\n2\n00112233445566778899aabbccddeeff\n",
                             "RNETDJ2\nHELLO_NAK\nversion\n3\n00112233445566778899aabbccddeeff\n",
                             "RNETDJ1\nPONG\n12345\n"};
  i = 0;
  // The escape is octal: \13 is 11, that is 3 + 8.
  for (const char *t : to_joiner) Seed("fuzz_rnet_lan", "joiner_" + std::to_string(i++), std::string(1, '\13') + t);
  Seed("fuzz_rnet_lan", "joiner_hello_ok",
       std::string(1, '\13') + "RNETDJ2\nHELLO_OK\n2\n" + key + "\n" + nonce + "\n" + std::string(32, '0') + "\n" +
           std::string(24, '\1'));
}

void UpdaterReleaseSeeds() {
  const std::string image = "Tessaline-3.3.0-linux-x86_64.AppImage";
  const std::string answer =
      "{\n  \"tag_name\": \"v3.3.0\",\n  \"assets\": [\n    {\"name\": \"SHA256SUMS\", \"size\": 104, "
      "\"browser_download_url\": \"https://github.com/tessaline/TessalineQuillfen/releases/download/v3.3.0/"
      "SHA256SUMS\"},\n    {\"name\": \"" + image + "\", \"size\": 81234567,\n     \"browser_download_url\": "
      "\"https://github.com/tessaline/TessalineQuillfen/releases/download/v3.3.0/" + image + "\"}\n  ]\n}\n";
  // The answer, a NUL and the checksum list. One digest is in small letters with two blanks before
  // the name, the other in capitals with a star and a CRLF.
  Seed("fuzz_updater_release", "release",
       answer + '\0' + std::string(64, 'a') + "  " + image + "\n" + std::string(64, 'B') + " *SHA256SUMS\r\n");
  // Offers two images, sizes as a number and as text, and a size in front of the link it might
  // belong to, so pairing a size with its asset by position is put to the test.
  Seed("fuzz_updater_release", "two_images",
       std::string("{\"tag_name\":\"3.10\",\"browser_download_url\":\"http://127.0.0.1:1/a-linux-x86_64.AppImage\","
                   "\"size\":1,\"browser_download_url\":\"x/SHA256SUMS\",\"size\": \"2\",") +
           "\"browser_download_url\":\"b-linux-x86_64.AppImage\"}" + '\0' + std::string(64, '0') + " x\n");
  // Three parts with an empty checksum list in the middle, then a server's redirect. The tag name
  // has a terminal escape sequence in it.
  Seed("fuzz_updater_release", "redirect",
       std::string("{\"tag_name\":\"v1\x1b[2J\"}") + '\0' + '\0' + "tqe-00 302 http://127.0.0.1:8080/moved?x=1");
}

void RnetIceSeeds() {
  // The second candidate line is indented, lacks the a= in front and is a relay with its own
  // related address, while the first is a plain host candidate. A blank line ends the description.
  Seed("fuzz_rnet_ice", "description",
       std::string("v=0\r\nm=application 0 ICE/SDP\r\nc=IN IP4 0.0.0.0\r\na=ice-ufrag:Ab12\r\n"
                   "a=ice-pwd:0123456789abcdefghijkl\r\n"
                   "a=candidate:1 1 UDP 2015363327 127.0.0.1 40000 typ host\r\n"
                   "  candidate:2 1 UDP 16777215 127.0.0.3 50000 typ relay raddr 127.0.0.1 rport 40000\r\n\r\n"));
  Seed("fuzz_rnet_ice", "candidate", std::string("a=candidate:3 1 UDP 1686052607 127.0.0.2 40001 typ srflx\n"));
  Seed("fuzz_rnet_ice", "probe_q", std::string("RNETHP1Q1234567 12"));
  Seed("fuzz_rnet_ice", "probe_p", std::string("RNETHP1P99"));
  Seed("fuzz_rnet_ice", "rtt_q", std::string("RNETIR2Q1234567 12"));
}

// STUN answers (first byte: 0 checks against the answer's own transaction)
// and what routers send.
void RouterSeeds() {
  // The length field says 24: two attributes of 12 bytes, a 4-byte head and 8 of value. The first
  // gives the port plainly as 0x1e61, which is 7777; the second has it mixed with the magic
  // cookie, 0x3f73 ^ 0x2112 = 0x1e61. The two name different addresses, so it shows which one was
  // read.
  fuzz::Bytes stun = {0, 0x01, 0x01, 0, 24, 0x21, 0x12, 0xA4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12,
                      0, 0x01, 0, 8, 0, 1, 0x1e, 0x61, 198, 51, 100, 7,
                      0, 0x20, 0, 8, 0, 1, 0x3f, 0x73, 0xEA, 0x12, 0xD5, 0x47};
  Seed("fuzz_rnet_stun", "both_attributes", stun);
  stun[0] = 1;
  Seed("fuzz_rnet_stun", "other_transaction", stun);
  Seed("fuzz_rnet_router", "ssdp",
       std::string("HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\n"
                   "Location: http://127.0.0.1:5000/rootDesc.xml\r\n\r\n"));
  // The two services give their control address in different forms, one with a leading slash and
  // one without, to be joined with the base address in different ways.
  Seed("fuzz_rnet_router", "description",
       std::string("HTTP/1.1 200 OK\r\nContent-Length: 300\r\n\r\n<root><URLBase>http://127.0.0.1:5000/</URLBase>"
                   "<service><serviceType>urn:schemas-upnp-org:service:WANIPConnection:1</serviceType>"
                   "<controlURL>/ctl/IPConn</controlURL></service>"
                   "<service><serviceType>urn:schemas-upnp-org:service:WANPPPConnection:1</serviceType>"
                   "<controlURL>ctl/PPP</controlURL></service></root>"));
  Seed("fuzz_rnet_router", "soap",
       std::string("HTTP/1.1 200 OK\r\n\r\n<s:Envelope><s:Body><u:GetExternalIPAddressResponse xmlns:u=\"x\">"
                   "<NewExternalIPAddress>127.0.0.5</NewExternalIPAddress></u:GetExternalIPAddressResponse>"
                   "</s:Body></s:Envelope>"));
  Seed("fuzz_rnet_router", "natpmp_address", fuzz::Bytes{0, 128, 0, 0, 0, 0, 0, 9, 127, 0, 0, 5});
  // Opcode 129 answers a mapping request: after the epoch come the inner and outer port, both
  // 0x1e61 (7777), and a lifetime of 0x1c20, which is 7200 seconds.
  Seed("fuzz_rnet_router", "natpmp_mapping",
       fuzz::Bytes{0, 129, 0, 0, 0, 0, 0, 9, 0x1e, 0x61, 0x1e, 0x61, 0, 0, 0x1c, 0x20});
  // The default route, destination 0 with the gateway flag, comes after a route without a gateway,
  // so the reader has to pass the first row. Addresses are hexadecimal with the low byte first.
  Seed("fuzz_rnet_router", "route",
       std::string("Iface\tDestination\tGateway \tFlags\n"
                   "eth0\t0000A8C0\t00000000\t0001\neth0\t00000000\t0101A8C0\t0003\n"));
  Seed("fuzz_rnet_router", "url", std::string("http://127.0.0.1:5000/ctl/IPConn"));
}

// Work RAM for the portal labels (scene, stage check, flags, scroll, gate
// objects) over the fixture cartridge's own banks.
void PortalScriptSeeds() {
  // Three scenes over the same 16-byte head; byte 0 is the one that differs.
  for (uint8_t scene : {8, 13, 60}) {
    std::string head(16, '\0');
    head[0] = (char)scene;
    head[1] = 0x10;
    head[3] = 0x02;
    head[8] = 0x01;
    Seed("fuzz_portal_scripts", "scene_" + std::to_string(scene), head);
  }
}

// The extra characters' art: an earlier-game tile stream (a literal tile, a
// zero tile, the end); this game's pointers to a frame table of one 16 by 16
// piece and an animation table of eight entries, all in bank E8.
void ExtraArtSeeds() {
  fuzz::Bytes vrn = {0x00, 0xAA, 0xBB};
  // A tile of 32 bytes, from 1 up to 0x11 * 14 + 1 = 239, none of them 0, so it cannot be mistaken
  // for the zero tile after it.
  for (int i = 0; i < 32; i++) vrn.push_back((uint8_t)(0x11 * (i % 15) + 1));
  vrn.insert(vrn.end(), {0xAA, 0xBB});
  Seed("fuzz_extra_art", "earlier_game_streams", vrn);
  // Layout: a selector byte, 0x72 bytes of pointers that stand for addresses from 0x16DE, and
  // 0x1000 bytes of the bank. The last pointer, at 0x174D, takes three bytes and ends at 0x1750,
  // exactly 0x72 past the start.
  fuzz::Bytes art(1 + 0x72 + 0x1000, 0);
  auto put16 = [&](size_t at, uint16_t v) {
    art[at] = (uint8_t)v;
    art[at + 1] = (uint8_t)(v >> 8);
  };
  art[0] = 1;
  const size_t bank = 1 + 0x72;
  // A pointer is a 16-bit address, low byte first, and a bank byte. These four lead to the frame
  // table at the start of bank E8, the four below to the animation table at 0x0200.
  for (uint32_t frames : {0x16DEu, 0x16F3u, 0x16F6u, 0x16FCu}) {
    put16(1 + frames - 0x16DE, 0x0000);
    art[1 + frames - 0x16DE + 2] = 0xE8;
  }
  for (uint32_t anims : {0x172Fu, 0x1744u, 0x1747u, 0x174Du}) {
    put16(1 + anims - 0x16DE, 0x0200);
    art[1 + anims - 0x16DE + 2] = 0xE8;
  }
  // The tables do not overlap: 200 frame entries end at 0x190, 100 animation entries run from
  // 0x200 to 0x2C8, and their common list of eight entries stands at 0x300. All frame entries lead
  // to the one piece at 0xF00.
  for (int i = 0; i < 200; i++) put16(bank + 2 * (size_t)i, 0x0F00);
  for (int i = 0; i < 100; i++) put16(bank + 0x200 + 2 * (size_t)i, 0x0300);
  for (int i = 0; i < 8; i++) put16(bank + 0x300 + 2 * (size_t)i, 0x0101);
  const uint8_t piece[8] = {0x01, 0xF8, 0xFF, 0xF0, 0xFF, 0x00, 0x00, 0x41};
  memcpy(art.data() + bank + 0xF00, piece, sizeof(piece));
  Seed("fuzz_extra_art", "this_game_tables", art);
}

// Seat-colour block bodies: choosing on the select screen, and held for
// the match.
void SeatColourSeeds() {
  // A body is 16 bytes, the block's 20 without its tag. The target puts SCL1 in front itself and
  // drops bytes beyond that length.
  Seed("fuzz_seat_colours", "live", fuzz::Bytes{0x01, 0, 1, 2, 3, 4, 0x00, 0x08, 0, 0, 0, 0, 0, 0, 0, 0});
  Seed("fuzz_seat_colours", "pending", fuzz::Bytes{0x02, 5, 0, 1, 5, 2, 0x00, 0x04, 0x00, 0x08, 0, 0, 0, 0, 0, 0});
}

// Boss-rush boards as the ranking's chat messages carry them in footers.
void BossRushBoardSeeds() {
  Seed("fuzz_boss_rush_board", "one_run", std::string("\"footer\": {\"text\": \"tqebr1 c=1 100,-,0,a~1\"}"));
  Seed("fuzz_boss_rush_board", "two_categories",
       std::string("{\"embeds\":[{\"footer\":{\"text\":\"tqebr1 c=1 5000,2026-12-14,1,Ann~3\"}},"
                   "{\"footer\":{\"text\":\"tqebr1 c=2 9000,-,0,Bo~1,Cy~2\"}}]}"));
  // A board text stands in the description ahead of the one in the footer, so a search that does
  // not look at the key would take the wrong one. %41 is the letter A in percent form.
  Seed("fuzz_boss_rush_board", "name_in_description",
       std::string("\"description\":\"tqebr1 c=2 1,-,0,x~1\",\"footer\":{\"text\":\"tqebr1 c=1 7,-,0,%41~0\"}"));
}

// Chat texts with emoji runs, and moderation.ini files.
void EmojiSeeds() {
  // A plain emoji, a keycap made of a digit and two marks, and three regional letters: the first
  // two form a flag and the third is left alone.
  Seed("fuzz_emoji_scan", "mixed",
       "hi \xF0\x9F\x98\x80 1\xEF\xB8\x8F\xE2\x83\xA3 \xF0\x9F\x87\xA9\xF0\x9F\x87\xAA\xF0\x9F\x87\xA6");
  // Sequences that need looking ahead: two emoji joined by a zero-width joiner, a flag with tag
  // characters and their end mark, a heart with its variation mark, and a thumb with two skin
  // tones where one belongs. The last byte, 0xFF, cannot occur in UTF-8.
  Seed("fuzz_emoji_scan", "zwj_tags",
       "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xBF"
       "\xE2\x9D\xA4\xEF\xB8\x8F\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD\xF0\x9F\x8F\xBD\xFF");
  Seed("fuzz_moderation", "two_sections", "# c\n[ignored]\na = Ann\nb =\n\n[blocked]\nc = Cy\n");
  // An entry without a key, one with two equals signs, a section in another letter case, one with
  // text after the bracket, and a line that has a tab and no equals sign.
  Seed("fuzz_moderation", "odd_lines", "[blocked]\r\n = x\n[Ignored]\nd=e=f\n[ignored] ;x\n[ignored]\n\tg\n");
  Seed("fuzz_network_settings", "saved",
       "lobby_url=ws://127.0.0.1:8765/lobby\npreferred_ip=127.0.0.1\npreferred_port=7777\n");
  Seed("fuzz_network_settings", "odd_lines", "lobby_url=\r\npreferred_port =1\npreferred_ip=a=b\r\nnoequals\n");
  Seed("fuzz_rnet_route", "default_and_lan",
       "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
       "eth0\t00000000\t0100007F\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
       "eth0\t0000007F\t00000000\t0001\t0\t0\t100\t00FFFFFF\t0\t0\t0\n");
}

// Room peer texts: missing-files lists, endpoints, author lines and links.
void RoomTextSeeds() {
  // Has an entry twice, an empty one, and one without the slash between package and feature.
  Seed("fuzz_room_texts", "files", "pk/feat;;nofeature;other/thing;pk/feat");
  Seed("fuzz_room_texts", "endpoint", "127.0.0.1:7000");
  // The length of 23 keeps the NULs: 11 for the author text, then a NUL and a name three times, 4
  // bytes each. The target takes Bob, Ann and the word and as link names, all of which occur in
  // the text.
  Seed("fuzz_room_texts", "author", std::string("Ann and Bob\0Bob\0Ann\0and", 23));
}

// Sets up what the seed functions share and then runs them one after another. The machine has to
// be booted and the units prepared before the snapshot and block seeds; functions that reuse a
// scratch file or the mod runtime's state clear it themselves.
int main(int argc, char **argv) {
  if (argc != 2) {
    fprintf(stderr, "usage: %s <folder>\n", argv[0]);
    return 2;
  }
  s_out = argv[1];
  mkdir(s_out.c_str(), 0755);
  char abs[4096];
  // Needs the folder to exist, so it follows mkdir, and it has to come before EnterTempDir, as a
  // relative argument is meant from the folder the program was started in. An existing folder is
  // accepted, and its other files are left alone.
  if (!realpath(s_out.c_str(), abs)) fuzz::Fail("no folder %s", s_out.c_str());
  s_out = abs;
  fuzz::EnterTempDir("fuzz_seeds");
  fuzz::BootBusyMachine();
  fuzz::PrepareUnits();
  SnapshotSeeds();
  ModBlockSeeds();
  RnetLobbySeeds();
  BlockSeeds();
  CartridgeSeeds();
  ConfigSeeds();
  NetplayIdentitySeeds();
  KeybindsSeeds();
  LauncherKeybindsSeeds();
  PadBindsSeeds();
  OtherBindsSeeds();
  SramSeeds();
  PathSeeds();
  ScriptSeeds();
  InterpTargetSeeds();
  ThumbnailSeeds();
  PatchSeeds();
  Msu1Seeds();
  VariantSeeds();
  ManifestSeeds();
  CoprocessorSeeds();
  MeshSeeds();
  LauncherIniSeeds();
  LauncherBindsSeeds();
  LauncherSettingsSeeds();
  LauncherSidecarSeeds();
  LauncherRomSeeds();
  LauncherImageSeeds();
  LauncherScriptSeeds();
  StateFileSeeds();
  RomSitesSeeds();
  ArchiveSeeds();
  ModsetSeeds();
  XlateTableSeeds();
  ShaderSeeds();
  ImageDecodeSeeds();
  DiscordSeeds();
  RnetDatagramSeeds();
  RbDriverSeeds();
  RnetSealRowsSeeds();
  RnetIceSeeds();
  RouterSeeds();
  CodegenProgressSeeds();
  ChatSeeds();
  UpdaterReleaseSeeds();
  EmojiSeeds();
  RnetLanSeeds();
  PortalScriptSeeds();
  ExtraArtSeeds();
  BossRushBoardSeeds();
  RoomTextSeeds();
  SeatColourSeeds();
  printf("%d seeds written to %s\n", s_count, s_out.c_str());
  return 0;
}
