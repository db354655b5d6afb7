// The launcher's small services: theme choice, boot-timing marks, the mod
// listing rules and the two drawing helpers' texts.
#include <gtest/gtest.h>

#include <imgui.h>

#include <cstring>
#include <string>

#include "launcher/launcher_boot_timing.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_mod_visibility.h"
#include "launcher/launcher_theme.h"
#include "launcher_test_util.h"
#include "support/launcher_test_host.h"

namespace {

using launchertest::InChild;
using launchertest::ScopedEnv;

// Compares the floats exactly, alpha included. That works here because equal colours come from the
// same constants, with no arithmetic between them.
bool SameColour(const LauncherThemeColor &a, const LauncherThemeColor &b) {
  return a.r == b.r && a.g == b.g && a.b == b.b && a.a == b.a;
}

TEST(LauncherTheme, CodesPickThemesByTheirFirstLetters) {
  const LauncherTheme ps = launcher_theme_by_name("ps"), gb = launcher_theme_gb(), n64 = launcher_theme_n64(),
                      def = launcher_theme_by_name(nullptr);
  // Case is ignored and only the beginning counts: "gbx" still gives the GB theme. The start has
  // to be complete, though: "n6" and "nxy" share letters with "n64" and still fall back to the
  // default, as do "snes" and the empty code.
  struct Case {
    const char *code;
    const LauncherTheme *want;
  } const kCases[] = {{"PSX", &ps},  {"psx", &ps},   {"ps1", &ps},  {"GB", &gb},     {"gbx", &gb},
                      {"N64", &n64}, {"snes", &def}, {"", &def},    {"nxy", &def},   {"n6", &def}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.code);
    const LauncherTheme t = launcher_theme_by_name(c.code);
    // Primary colour, background and scanline switch together stand for the whole theme.
    EXPECT_TRUE(SameColour(t.primary, c.want->primary) && SameColour(t.bg, c.want->bg) &&
                t.scanlines == c.want->scanlines);
  }
  // The default background is (10,13,22) in bytes; PS blue differs from it.
  EXPECT_EQ((int)(def.bg.r * 255 + 0.5f), 10);
  // Adding 0.5 rounds to the nearest byte; a plain cast could turn a product of 12.9999 into 12.
  EXPECT_EQ((int)(def.bg.g * 255 + 0.5f), 13);
  EXPECT_EQ((int)(def.bg.b * 255 + 0.5f), 22);
  // Without this difference the table above could not tell a PS match from a fall back to the
  // default.
  EXPECT_FALSE(SameColour(ps.primary, def.primary));
  // gbc and gb keep the default purple as accent.
  EXPECT_TRUE(SameColour(launcher_theme_gbc().accent, def.accent));
  EXPECT_TRUE(SameColour(gb.accent, def.accent));
  // Only colours and the scanline switch differ.
  for (const LauncherTheme &t : {ps, gb, n64, launcher_theme_nes(), launcher_theme_genesis(),
                                 launcher_theme_by_name("gba"), launcher_theme_by_name("nds")}) {
    EXPECT_EQ(t.font_size, 18);
    EXPECT_EQ(t.window_padding, 24);
    EXPECT_EQ(t.spacing_x, 16);
    // This opacity is the source of the 0.82 in the screen test's background check: a scanline
    // takes away at most 0.18 of a colour.
    EXPECT_FLOAT_EQ(t.scanline.a, 0.18f);
  }
}

// The labels of the timing lines a child printed.
std::vector<std::string> Marks(const std::string &out) {
  // Walks from one "[boot-timing] " tag to the next and keeps the printed order, so that callers
  // can compare whole lists.
  std::vector<std::string> marks;
  for (size_t at = out.find("[boot-timing] "); at != std::string::npos; at = out.find("[boot-timing] ", at + 1)) {
    const size_t end = out.find('\n', at);
    // If the last line has no newline, end is npos and the count is huge; substr then stops at the
    // end of the text.
    const std::string line = out.substr(at, end - at);
    // Cutting after the last double space leaves labels with single spaces whole.
    marks.push_back(line.substr(line.rfind("  ") + 2));
  }
  return marks;
}

TEST(LauncherBootTiming, EitherVariableSwitchesMarksOnTheFirstWins) {
  // A null stands for a variable that is not set. An empty PSX value counts as not set too, so ZEZ
  // decides; "0" is a real answer, which switches the marks off although ZEZ says "1".
  struct Case {
    const char *psx, *zez;
    bool on;
  } const kCases[] = {{nullptr, "1", true}, {"", "1", true}, {"0", "1", false}, {"yes", nullptr, true},
                      {nullptr, "0", false}, {nullptr, nullptr, false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.psx ? c.psx : "-") + "/" + (c.zez ? c.zez : "-"));
    ScopedEnv psx("PSX_LAUNCHER_BOOT_TIMING", c.psx), zez("ZEZ_BOOT_TIMING", c.zez);
    const std::string out = InChild([] {
      launcher_boot_timing_mark("one");
      // A null label must still give a line, with "?" in its place.
      launcher_boot_timing_mark(nullptr);
    });
    const std::vector<std::string> want = c.on ? std::vector<std::string>{"one", "?"} : std::vector<std::string>{};
    EXPECT_EQ(Marks(out), want) << out;
  }
}

TEST(LauncherModVisibility, HiddenFeaturesFollowTheConcealSwitch) {
  launcherhost::FakeMods mods;
  using launcherhost::FakeMods;
  // The two flags are enabled and hidden. The set covers a hidden feature off and on in one
  // package, a plain one, and a package whose sole feature is hidden.
  mods.features = {FakeMods::MakeFeature("pkg.a", "hidden off", false, true),
                   FakeMods::MakeFeature("pkg.a", "hidden on", true, true),
                   FakeMods::MakeFeature("pkg.b", "shown", false, false),
                   FakeMods::MakeFeature("pkg.c", "only hidden", true, true)};
  // With the switch at 0, a hidden feature is listed only while it is enabled, so three of the
  // four remain. At 1, hidden ones go even when enabled, and only "shown" is left.
  for (int conceal : {0, 1}) {
    SCOPED_TRACE(conceal);
    mods.conceal = conceal;
    RecompLauncherCModProvider *p = mods.Provider();
    RecompLauncherCModFeature f;
    std::vector<bool> listed;
    for (int i = 0; i < 4; i++) {
      // Cleared on each pass, so that nothing of the previous feature can stand in for a field
      // left unfilled.
      memset(&f, 0, sizeof(f));
      ASSERT_TRUE(p->feature_get(p->user_data, i, &f));
      listed.push_back(launcher_mod_feature_listed(p, &f));
      // Concealed is not the opposite of listed: "hidden off" with the switch at 0 is neither
      // listed nor concealed.
      EXPECT_EQ(launcher_mod_feature_concealed(p, &f), conceal && f.hidden);
    }
    const std::vector<bool> want = conceal ? std::vector<bool>{false, false, true, false}
                                           : std::vector<bool>{false, true, true, true};
    EXPECT_EQ(listed, want);
    EXPECT_EQ(launcher_mod_listed_feature_count(p), conceal ? 1 : 3);
    EXPECT_EQ(launcher_mod_package_listed(p, "pkg.c"), !conceal);
    // One listed feature is enough for a package: at 0, "hidden on" keeps pkg.a in the list
    // although its other feature is left out.
    EXPECT_EQ(launcher_mod_package_listed(p, "pkg.a"), !conceal);
    EXPECT_TRUE(launcher_mod_package_listed(p, "pkg.b"));
    // A package without features has nothing to conceal and stays listed.
    EXPECT_TRUE(launcher_mod_package_listed(p, "no features"));
  }
  EXPECT_FALSE(launcher_mod_feature_listed(nullptr, nullptr));
  EXPECT_EQ(launcher_mod_listed_feature_count(nullptr), 0);
}

TEST(LauncherDrawingHelpers, ElideLeftKeepsTheLongestTailAndWholeCharacters) {
  // Text can be measured only with a current font, which NewFrame() sets; hence a frame without a
  // window.
  launcherhost::HeadlessFrame frame(800, 600, launcher_theme_by_name(nullptr));
  ImGui::NewFrame();
  const float w = ImGui::CalcTextSize("0123456789").x;
  // Larger than the 309 bytes of the path below plus an ellipsis, so the width does the cutting
  // and not the buffer.
  char out[320];
  elide_left("short", w, out, sizeof(out));
  EXPECT_STREQ(out, "short");
  std::string path(300, 'a');
  path += "/tail.sfc";
  elide_left(path.c_str(), w, out, sizeof(out));
  const std::string got = out;
  // Asks whether the text starts with the ellipsis, which is three bytes in UTF-8; the tail
  // therefore begins at byte 3.
  ASSERT_EQ(got.rfind("\xE2\x80\xA6", 0), 0u) << got;
  EXPECT_LE(ImGui::CalcTextSize(out).x, w);
  // One more character would not fit.
  const std::string tail = got.substr(3);
  // Takes one more byte of the path in front of the tail. The path is plain ASCII, so one byte is
  // one character.
  const std::string longer = "\xE2\x80\xA6" + path.substr(path.size() - tail.size() - 1);
  EXPECT_GT(ImGui::CalcTextSize(longer.c_str()).x, w);
  // Characters are never cut, even where the stray byte of a cut one would
  // be drawn narrower than a whole character.
  ImGui::GetFont()->FallbackAdvanceX = 1.0f;
  std::string accents;
  for (int i = 0; i < 40; i++) accents += "\xC3\xA9";
  elide_left(accents.c_str(), w, out, sizeof(out));
  const std::string cut = std::string(out).substr(3);
  ASSERT_FALSE(cut.empty());
  // Each accented letter is the pair C3 A9, so an even length that starts with C3 means no pair
  // was split.
  EXPECT_EQ(cut.size() % 2, 0u) << cut;
  EXPECT_EQ((unsigned char)cut[0], 0xC3);
  // Nothing fits: the ellipsis alone.
  elide_left(path.c_str(), 1, out, sizeof(out));
  EXPECT_STREQ(out, "\xE2\x80\xA6");
  ImGui::EndFrame();
}

TEST(LauncherPanels, NamesCompareExactlyAndAssetsLieBesideTheProgram) {
  const LauncherPanel *game = launcher_panel_find("game");
  ASSERT_NE(game, nullptr);
  EXPECT_EQ(game->page, 0);
  EXPECT_TRUE(launcher_panel_available(game, nullptr));
  // Unlike theme codes, panel names do not ignore case.
  EXPECT_EQ(launcher_panel_find("Game"), nullptr);
  EXPECT_EQ(launcher_panel_find(nullptr), nullptr);
  EXPECT_FALSE(launcher_panel_available(nullptr, nullptr));
  int rows = 0;
  // The table ends with a row whose name is null; that row is not counted, so a new panel changes
  // the 12 below.
  for (const LauncherPanel *p = launcher_panels_all(); p->name; p++) rows++;
  EXPECT_EQ(rows, 12);

  // Absolute paths, with a leading slash or a drive letter, get no folder in front; only their
  // backslashes turn into slashes.
  EXPECT_STREQ(asset("/abs\\x.tga"), "/abs/x.tga");
  EXPECT_STREQ(asset("C:\\g\\x.tga"), "C:/g/x.tga");
  // An empty name gives the bare program folder with its closing slash, which the relative path
  // below must start with.
  const std::string base = asset("");
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(base.back(), '/');
  EXPECT_EQ(std::string(asset("assets\\img\\pad.tga")), base + "assets/img/pad.tga");
}

}  // namespace
