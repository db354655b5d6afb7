// The gamepad binding store and the SNES pad spec: input.ini's layout,
// other components' lines kept, the d-pad repair, pad names and profiles,
// and files that are never rewritten.
#include "launcher/pad_binds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/atomic_file.h"
#include "launcher/snes_pad_binds.h"
#include "launcher_test_util.h"

namespace {

using launchertest::Exists;
using launchertest::ReadFile;
using launchertest::TempDir;
using launchertest::WriteFile;

// The exact bytes a new file must begin with. The blank line at the end belongs to it, so the
// expected file is this string with kDefaultMapping joined straight on.
const char kHeader[] =
    "; quillfen input mapping. A SNES button is active when any listed\n"
    "; source is pressed. Per-device overrides live in [mapping.<guid>],\n"
    "; keyed by SDL joystick GUID so each controller keeps its own layout.\n"
    "; [gamepads] lists previously used pads (guid = display name).\n"
    "\n";

// Keys are padded to 11 columns, the length of name_custom, which shares the layout in a pad's own
// section. The line order is also the button index the calls take: 0 up, 1 down, 2 left, 3 right,
// 4 select, 5 start, 6 a, 7 b, 8 x, 9 y, 10 l, 11 r.
const char kDefaultMapping[] =
    "[mapping]\n"
    "up          = dpup\n"
    "down        = dpdown\n"
    "left        = dpleft\n"
    "right       = dpright\n"
    "select      = back\n"
    "start       = start\n"
    "a           = b\n"
    "b           = a\n"
    "x           = y\n"
    "y           = x\n"
    "l           = leftshoulder\n"
    "r           = rightshoulder\n"
    "\n";

// The last eight characters, 01000000, come back in the fallback name that ValuesNamesAndProfiles
// expects.
const char kGuid[] = "03000000de280000ff11000001000000";

// Reads the source shown for one button. A null guid asks for the global [mapping]; the
// std::string result copies the text out of the local buffer before it goes away.
std::string Label(const std::string &path, const char *guid, int button) {
  char out[48];
  rui_snes_pad_binds_label(path.c_str(), guid, button, out, sizeof(out));
  return out;
}

// Each test gets its own folder, but the store behind the calls lasts as long as the process. That
// is why every call names the path again, and why tests begin from a file or path of their own.
class PadBinds : public testing::Test {
 protected:
  TempDir dir;
  // Gives a path only. Nothing exists there until a test writes it or the store does.
  std::string Ini() { return dir / "input.ini"; }
};

TEST_F(PadBinds, NewFileHasTheHeaderAndThePaddedMapping) {
  ASSERT_NE(rui_snes_pad_binds_init(Ini().c_str()), nullptr);
  EXPECT_EQ(ReadFile(Ini()), std::string(kHeader) + kDefaultMapping);
  EXPECT_EQ(Label(Ini(), nullptr, 6), "b") << "SNES A is the pad's east button";
  // Index 12 is one past the last of the twelve buttons.
  EXPECT_EQ(Label(Ini(), nullptr, 12), "(unbound)");
  EXPECT_EQ(rui_snes_pad_binds_deadzone(Ini().c_str(), kGuid), 10) << "the description's for an unknown pad";
}

TEST_F(PadBinds, OtherComponentsLinesStayOnTopAndAreNeverCut) {
  // At 1007 characters, this line would come back cut or split if lines were read through a short
  // fixed buffer.
  const std::string long_line = "path = " + std::string(1000, 'p');
  WriteFile(Ini(), "# kept comment\n\n[video]\nscale = 3\n" + long_line +
                       "\n[mapping]\nup = a\n[gamepads]\nold = Old Pad\n[mapping.old]\nb = x\n[audio]\nvolume = 5\n");
  std::vector<int> steps;
  // The hook lambda captures nothing, so it reaches the vector through a static pointer. The
  // pointer is set anew on each run because steps is a local.
  static std::vector<int> *s_steps;
  s_steps = &steps;
  atomic_file_set_step_hook([](int step) { s_steps->push_back(step); });
  rui_snes_pad_binds_remember(Ini().c_str(), kGuid, "Arcade Stick", 25);
  // The hook has to go before steps leaves scope, or a later write would push into a dead vector.
  atomic_file_set_step_hook(nullptr);
  // One run of 1 to 4 also shows that remembering a pad writes the file once; a second write would
  // append the steps again.
  EXPECT_EQ(steps, (std::vector<int>{1, 2, 3, 4})) << "a tear-free rewrite";

  const std::string text = ReadFile(Ini());
  // Foreign lines keep their order but lose the blank line, and [audio] moves up behind [video]
  // because the store's own sections between them are written again further down.
  const std::string kept = "# kept comment\n[video]\nscale = 3\n" + long_line + "\n[audio]\nvolume = 5\n";
  ASSERT_EQ(text.compare(0, kept.size(), kept), 0) << text;
  const std::string rest = text.substr(kept.size());
  EXPECT_EQ(rest.compare(0, 11, "[gamepads]\n"), 0) << rest;
  EXPECT_NE(rest.find("old = Old Pad\n" + std::string(kGuid) + " = Arcade Stick\n\n[mapping]\n"), std::string::npos)
      << rest;
  // The old pad's section gave only b. Its up = a comes from the global [mapping], and 10 is the
  // default deadzone.
  EXPECT_NE(rest.find("[mapping.old]\ndeadzone    = 10\nname_custom = 0\nup          = a\n"), std::string::npos)
      << "a pad starts from the global mapping";
  EXPECT_NE(rest.find(std::string("[mapping.") + kGuid + "]\ndeadzone    = 25\n"), std::string::npos);
  EXPECT_EQ(Label(Ini(), "old", 7), "x") << "the pad's own source";
  EXPECT_EQ(Label(Ini(), kGuid, 7), "a");
}

TEST_F(PadBinds, TwoDirectionsOnOneSourceAreRepairedAndRewritten) {
  // Two clashes: up and down share dpdown, and left = dpright meets the default of right, which
  // has no line here. In each pair the direction sitting on the other's default goes back to its
  // own, so up becomes dpup and left dpleft.
  const std::string file = "[mapping]\nup = dpdown\ndown = dpdown\nleft = dpright\n";
  WriteFile(Ini(), file);
  rui_snes_pad_binds_init(Ini().c_str());
  EXPECT_EQ(Label(Ini(), nullptr, 0), "dpup");
  EXPECT_EQ(Label(Ini(), nullptr, 1), "dpdown");
  EXPECT_EQ(Label(Ini(), nullptr, 2), "dpleft");
  EXPECT_NE(ReadFile(Ini()), file);
  EXPECT_NE(ReadFile(Ini()).find("up          = dpup\n"), std::string::npos);

  // A file that needs nothing is read and left alone.
  const std::string clean = "[mapping]\nup = dpleft\nleft = a\n";
  WriteFile(Ini(), clean);
  rui_snes_pad_binds_init(Ini().c_str());
  EXPECT_EQ(Label(Ini(), nullptr, 0), "dpleft") << "left no longer has its default";
  EXPECT_EQ(ReadFile(Ini()), clean);
}

TEST_F(PadBinds, ValuesNamesAndProfiles) {
  // Mixed case in section, keys and values, a list of sources, two words for unbound and a key the
  // spec does not have. There is no [gamepads] section, so both pads are known from their own
  // sections alone.
  WriteFile(Ini(), "[MAPPING]\nA = X, Y\nB = None\nl = disabled\nturbo = a\n"
                   "[mapping.0300abcd]\nname = From Section\nDeadzone = 250\nname_custom = 0\n"
                   "[mapping.short]\ndeadzone = -4\n");
  rui_snes_pad_binds_init(Ini().c_str());
  EXPECT_EQ(Label(Ini(), nullptr, 6), "x") << "only the first source, lower case";
  EXPECT_EQ(Label(Ini(), nullptr, 7), "a") << "unbound falls back to the description's default";
  // 250 comes down to 100, and the -4 of the next pad goes up to 0.
  EXPECT_EQ(rui_snes_pad_binds_deadzone(Ini().c_str(), "0300ABCD"), 100) << "clamped; GUIDs ignore case";
  EXPECT_EQ(rui_snes_pad_binds_deadzone(Ini().c_str(), "short"), 0);

  ASSERT_EQ(rui_snes_pad_binds_known_count(Ini().c_str()), 2);
  char guid[40], name[64];
  ASSERT_EQ(rui_snes_pad_binds_known_at(Ini().c_str(), 0, guid, sizeof(guid), name, sizeof(name)), 1);
  EXPECT_STREQ(name, "From Section");
  ASSERT_EQ(rui_snes_pad_binds_known_at(Ini().c_str(), 1, guid, sizeof(guid), name, sizeof(name)), 1);
  EXPECT_STREQ(name, "Controller") << "a GUID under 8 characters";
  // The generic name "Gamepad" is not kept; the pad is called Controller, an ellipsis and the last
  // eight characters of its GUID.
  rui_snes_pad_binds_remember(Ini().c_str(), kGuid, "Gamepad", -1);
  ASSERT_EQ(rui_snes_pad_binds_known_at(Ini().c_str(), 2, guid, sizeof(guid), name, sizeof(name)), 1);
  EXPECT_STREQ(guid, kGuid);
  // The literal is split because a hex escape takes every hex digit that follows it, so \xA6 would
  // swallow the zeros and ones.
  EXPECT_STREQ(name, "Controller \xE2\x80\xA6" "01000000");
  EXPECT_EQ(rui_snes_pad_binds_known_at(Ini().c_str(), 3, guid, sizeof(guid), name, sizeof(name)), 0);

  // A name the player gave outlives the names SDL reports.
  rui_snes_pad_binds_rename(Ini().c_str(), kGuid, "My\nPad");
  // Only the name is protected: the same call still moves the deadzone to 30.
  rui_snes_pad_binds_remember(Ini().c_str(), kGuid, "Xbox Controller", 30);
  rui_snes_pad_binds_name(Ini().c_str(), kGuid, name, sizeof(name));
  EXPECT_STREQ(name, "MyPad") << "no text can start a line of its own";
  EXPECT_EQ(rui_snes_pad_binds_name_is_custom(Ini().c_str(), kGuid), 1);
  EXPECT_EQ(rui_snes_pad_binds_deadzone(Ini().c_str(), kGuid), 30);

  // Buttons and axes by SDL code; a reset goes to the description, not [mapping].
  rui_snes_pad_binds_set(Ini().c_str(), kGuid, 0, 1, 9, 0);    // leftshoulder
  rui_snes_pad_binds_set(Ini().c_str(), kGuid, 1, 2, 1, -1);   // lefty-
  rui_snes_pad_binds_set(Ini().c_str(), kGuid, 2, 2, 99, 1);   // no such axis
  rui_snes_pad_binds_set(Ini().c_str(), kGuid, 3, 0, 0, 0);    // unbound
  rui_snes_pad_binds_set(Ini().c_str(), kGuid, 12, 1, 0, 0);   // no such button
  // An empty GUID stands for no pad. The pad count checked after the delete shows that it added
  // none.
  rui_snes_pad_binds_set(Ini().c_str(), "", 0, 1, 0, 0);
  rui_snes_pad_binds_init(Ini().c_str());  // what the file says
  EXPECT_EQ(Label(Ini(), kGuid, 0), "leftshoulder");
  EXPECT_EQ(Label(Ini(), kGuid, 1), "lefty-");
  EXPECT_EQ(Label(Ini(), kGuid, 2), "axis+");
  EXPECT_EQ(Label(Ini(), kGuid, 3), "dpright") << "an unbound pad button shows the global source";
  EXPECT_EQ(Label(Ini(), kGuid, 6), "x") << "a new pad starts from [mapping]";
  // Button 6 tells the two origins apart: [mapping] gives x, the description b.
  rui_snes_pad_binds_reset(Ini().c_str(), kGuid);
  EXPECT_EQ(Label(Ini(), kGuid, 6), "b");
  EXPECT_EQ(Label(Ini(), kGuid, 0), "dpup");

  // The empty name leaves MyPad in place while the 0 clears its custom mark. The deadzone, 30
  // before the reset, now reads 10.
  rui_snes_pad_binds_save_profile(Ini().c_str(), kGuid, "", 0, -1);
  rui_snes_pad_binds_name(Ini().c_str(), kGuid, name, sizeof(name));
  EXPECT_STREQ(name, "MyPad");
  EXPECT_EQ(rui_snes_pad_binds_name_is_custom(Ini().c_str(), kGuid), 0);
  EXPECT_EQ(rui_snes_pad_binds_deadzone(Ini().c_str(), kGuid), 10);

  rui_snes_pad_binds_delete(Ini().c_str(), kGuid);
  EXPECT_EQ(rui_snes_pad_binds_known_count(Ini().c_str()), 2);
  // Searching the whole text covers both the [gamepads] line and the pad's own section.
  EXPECT_EQ(ReadFile(Ini()).find(kGuid), std::string::npos);
}

TEST_F(PadBinds, AFileNotReadWholeIsNeverRewritten) {
  // A fifo without a writer would block a plain open for reading, so that case also catches a
  // hang. In the large file "[other]\n" is 8 bytes, which makes the total 4194305, one byte above
  // 4 MiB.
  struct Case {
    const char *what;
    std::function<void(const std::string &)> make;
  } cases[] = {
      {"fifo", [](const std::string &p) { ASSERT_EQ(mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const std::string &p) { std::filesystem::create_directory(p); }},
      {"above 4 MiB",
       [](const std::string &p) { WriteFile(p, "[other]\n" + std::string((4u << 20) + 1 - 8, 'x')); }},
  };
  int n = 0;
  for (const Case &c : cases) {
    const std::string path = dir / ("input" + std::to_string(n++) + ".ini");
    c.make(path);
    struct stat before, after;
    // An ASSERT inside make returns from that lambda only, so this stat is what stops the test
    // when the object was not created.
    ASSERT_EQ(stat(path.c_str(), &before), 0) << c.what;
    rui_snes_pad_binds_init(path.c_str());
    rui_snes_pad_binds_remember(path.c_str(), kGuid, "Pad", 20);
    rui_snes_pad_binds_set(path.c_str(), kGuid, 0, 1, 0, 0);
    ASSERT_EQ(stat(path.c_str(), &after), 0) << c.what;
    // A new file renamed over the path would change the inode, and a write in place would change
    // the size, so both are compared.
    EXPECT_EQ(before.st_ino, after.st_ino) << c.what;
    EXPECT_EQ(before.st_size, after.st_size) << c.what;
    EXPECT_EQ(Label(path, kGuid, 1), "dpdown") << c.what << ": read as empty";
  }
}

TEST_F(PadBinds, ProbePrefixesAskForOneRewrite) {
  static const char *const keys[] = {"up", "down", "ls_x"};
  static const char *const defaults[] = {"dpup", "dpdown", "leftx+"};
  static const char *const probes[] = {"ls_", "rs_", nullptr};
  // By position: keys, defaults, a count of 3, then later the default deadzone 15, the key width
  // 6, no header and the probe prefixes.
  static const RuiPadSpec spec = {keys, defaults, 3, 2, 15, 6, nullptr, probes, 0};
  // No key here starts with ls_ or rs_, so the file counts as an older layout and is written out
  // in full with the missing defaults.
  WriteFile(Ini(), "[mapping]\nup = a\n");
  rui_pad_binds_init(&spec, Ini().c_str());
  const std::string once = ReadFile(Ini());
  EXPECT_EQ(once, "[mapping]\nup     = a\ndown   = dpdown\nls_x   = leftx+\n\n") << "no header, width 6";
  // The indented ls_x satisfies the probe, so the missing down line is no reason to write.
  WriteFile(Ini(), "[mapping]\nup = b\n  ls_x = a\n");
  rui_pad_binds_init(&spec, Ini().c_str());
  EXPECT_EQ(ReadFile(Ini()), "[mapping]\nup = b\n  ls_x = a\n") << "a file of this layout is left alone";
}

TEST_F(PadBinds, FullStoresAndFullPadTables) {
  // A deadzone of 5 differs from the default 10, so reading 10 for pad16 proves that it has no
  // entry.
  for (int i = 0; i < 17; i++) rui_snes_pad_binds_remember(Ini().c_str(), ("pad" + std::to_string(i)).c_str(), "", 5);
  EXPECT_EQ(rui_snes_pad_binds_known_count(Ini().c_str()), 16);
  EXPECT_EQ(rui_snes_pad_binds_deadzone(Ini().c_str(), "pad16"), 10) << "the 17th pad is not kept";
  EXPECT_EQ(ReadFile(Ini()).find("pad16"), std::string::npos);

  // Stores are never given back: in a child, take every free one and one more.
  ExpectPassesInChild([&] {
    static const char *const keys[] = {"a"};
    static const RuiPadSpec one = {keys, nullptr, 1, 0, 7, 0, nullptr, nullptr, 0};
    // Four entries with equal contents still take a store each, so a spec is told apart by its
    // address, not by its values. Static storage keeps those addresses from being reused.
    static const RuiPadSpec specs[RUI_PAD_MAX_STORES] = {one, one, one, one};
    testing::internal::CaptureStderr();
    for (const RuiPadSpec &spec : specs) rui_pad_binds_init(&spec, Ini().c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[pad_binds] no free store for spec"), std::string::npos) << "the SNES store holds one";
    // Asking again does not help a spec that was turned away, yet its deadzone still answers from
    // the description, and the SNES store goes on working.
    EXPECT_EQ(rui_pad_binds_init(&specs[RUI_PAD_MAX_STORES - 1], Ini().c_str()), nullptr);
    EXPECT_EQ(rui_pad_binds_deadzone(&specs[RUI_PAD_MAX_STORES - 1], Ini().c_str(), kGuid), 7) << "the description's default";
    EXPECT_NE(rui_snes_pad_binds_init(Ini().c_str()), nullptr);
  });
}

// A pad's layout reads back unchanged whatever other pads are remembered,
// also with a full store: a GUID that would read back as another pad (and
// so take a slot of its own) is not remembered.
TEST_F(PadBinds, APadsLayoutNeverChangesWhenAnotherIsRemembered) {
  // Each name collides with the file's own syntax: the ] of a section header, the = between GUID
  // and name, blanks at either end, or a first character that opens a comment or a section.
  for (const char *odd : {"odd]pad", "odd=pad", " oddpad", "oddpad ", "#oddpad", ";oddpad", "[oddpad"}) {
    SCOPED_TRACE(std::string("'") + odd + "'");
    std::remove(Ini().c_str());
    rui_snes_pad_binds_init(Ini().c_str());
    std::vector<std::string> pads;
    // Sixteen pads are offered but the odd one is refused, so fifteen are kept and one slot stays
    // free. Codes 0 to 3 in turn give neighbouring pads different sources, which would show a
    // mix-up.
    for (int i = 0; i < 16; i++) {
      // The odd one sixth; the last pad has no name, so only its own section brings it back.
      const std::string guid = i == 5 ? odd : "pad" + std::to_string(i);
      rui_snes_pad_binds_remember(Ini().c_str(), guid.c_str(), i == 15 ? "" : "Pad", 5);
      rui_snes_pad_binds_set(Ini().c_str(), guid.c_str(), 0, 1, i % 4, 0);
      if (i != 5) pads.push_back(guid);
    }
    EXPECT_EQ(rui_snes_pad_binds_deadzone(Ini().c_str(), odd), 10) << "not remembered";
    // These labels are taken before the file is read again, as the reference for both passes.
    std::vector<std::string> labels;
    for (const std::string &guid : pads) labels.push_back(Label(Ini(), guid.c_str(), 0));
    // The first pass reads 15 pads and then adds onemore in the last slot; the second reads 16 and
    // checks that the older layouts did not move.
    for (int pass = 0; pass < 2; pass++) {
      rui_snes_pad_binds_init(Ini().c_str());
      EXPECT_EQ(rui_snes_pad_binds_known_count(Ini().c_str()), 15 + pass);
      for (size_t i = 0; i < pads.size(); i++) EXPECT_EQ(Label(Ini(), pads[i].c_str(), 0), labels[i]) << pads[i];
      rui_snes_pad_binds_remember(Ini().c_str(), "onemore", "Pad", 5);
    }
  }
}

TEST(SnesPadSpec, LegacyTokensAndLauncherOrder) {
  const struct {
    const char *token;
    const char *source;
  } kTokens[] = {{"DpadUp", "dpup"}, {"Lb", "leftshoulder"}, {"r2", "righttrigger"}, {"Home", nullptr},
                 {"", nullptr},      {nullptr, nullptr},     {"dpadupdpadupdpadupdpadup", nullptr}};
  for (const auto &t : kTokens) {
    // Tokens match in any case. EXPECT_STREQ takes two null pointers as equal, so the unknown,
    // empty, null and overlong tokens need no branch of their own.
    const char *got = rui_snes_pad_binds_legacy_token(t.token);
    EXPECT_STREQ(got, t.source) << (t.token ? t.token : "(null)");
  }
  // The launcher lists the four directions, then a, b, x, y, l, r, start and select. Its 4 is
  // therefore a, index 6 in the store, and its 11 is select, index 4. Outside 0 to 11 the answer
  // is -1.
  const int kExpected[13] = {0, 1, 2, 3, 6, 7, 8, 9, 10, 11, 5, 4, -1};
  for (int i = 0; i < 13; i++) EXPECT_EQ(rui_snes_pad_binds_index_from_ui(i), kExpected[i]) << i;
  EXPECT_EQ(rui_snes_pad_binds_index_from_ui(-1), -1);
}

}  // namespace
