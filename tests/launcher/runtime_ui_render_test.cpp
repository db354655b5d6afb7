// The runtime menu's software renderer, probed pixel by pixel at the places
// its geometry puts the panel, rules, text and toast.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher_theme.h"
#include "launcher/recomp_runtime_ui.h"
#include "support/testdata.h"

namespace {

using Menu = std::unique_ptr<RecompRuntimeUi, decltype(&recomp_runtime_ui_destroy)>;

// Turns channels from 0 to 1 into an opaque pixel, cutting the fraction off: 0.5 gives 127, not
// 128. The tests compare for equality, so this has to agree with the renderer to the last bit.
uint32_t Argb(const LauncherThemeColor &c) {
  return 0xFF000000u | (uint32_t)(uint8_t)(c.r * 255) << 16 | (uint32_t)(uint8_t)(c.g * 255) << 8 |
         (uint32_t)(uint8_t)(c.b * 255);
}

const LauncherTheme kTheme = launcher_theme_by_name(nullptr);
// Must stay below kTheme: constants in one source file are initialised in the order they are
// declared.
const uint32_t kAccent = Argb(kTheme.accent), kBorder = Argb(kTheme.border), kText = Argb(kTheme.text),
               kBlack = 0xFF000000u;

// A pixel buffer the renderer draws over, with rows packed without gaps. The fill colour plays the
// part of the game picture behind the menu.
struct Frame {
  int w, h;
  std::vector<uint32_t> px;
  Frame(int w_, int h_, uint32_t c = kBlack) : w(w_), h(h_), px((size_t)w_ * h_, c) {}
  uint32_t at(int x, int y) const { return px[(size_t)y * w + x]; }
  // The last argument is the length of a row in bytes, hence four times the width.
  void Draw(RecompRuntimeUi *m) { recomp_runtime_ui_render_argb8888(m, px.data(), w, h, 4 * w); }
  // Pixels of colour c in rows y0..y1-1, inside the panel's outline when
  // inner is set.
  int Count(uint32_t c, int y0, int y1, bool inner = false) const {
    int n = 0;
    for (int y = y0; y < y1; y++)
      for (int x = inner ? 8 : 0; x < (inner ? w - 8 : w); x++) n += at(x, y) == c;
    return n;
  }
};

// A slash in the section makes a folder: Video lies inside Display, and the picture test enters it
// as folder 0. NewMenu passes the number of entries as a plain 4, so a new item needs that changed
// as well.
const RecompRuntimeUiItem kItems[] = {
    {"video.scale", "Display/Video", "Scale", "Pick a scale.", kRecompRuntimeUiNumber, 1, 8, 1, nullptr, 0, nullptr},
    {"display.vsync", "Display", "Vsync", nullptr, kRecompRuntimeUiToggle, 0, 1, 1, nullptr, 0, nullptr},
    {"audio.volume", "Audio", "Volume", "Set the volume.", kRecompRuntimeUiNumber, 0, 100, 5, nullptr, 0, nullptr},
    {"system.quit", "System", "Quit game", nullptr, kRecompRuntimeUiAction, 0, 0, 0, nullptr, 0, nullptr},
};

Menu NewMenu(const char *title = "Menu", const char *subtitle = nullptr) {
  RecompRuntimeUiConfig c = {};
  c.title = title;
  c.subtitle = subtitle;
  c.items = kItems;
  c.item_count = 4;
  // The comma expression stores the item's max and then returns 1, so a menu shows Scale at 8 and
  // Volume at 100.
  c.get_value = [](void *, const RecompRuntimeUiItem *item, int32_t *out) { return *out = item->max, 1; };
  return Menu(recomp_runtime_ui_create(&c), recomp_runtime_ui_destroy);
}

// An open menu without dimming over black.
Menu OpenMenu(const char *title = "Menu") {
  Menu m = NewMenu(title);
  recomp_runtime_ui_open(m.get());
  // With dimming at 0, pixels outside the panel keep the frame's own colour, which the tests
  // compare with black.
  recomp_runtime_ui_set_backdrop(m.get(), 0, 1);
  return m;
}

TEST(RuntimeUiRender, PanelAndRulesFollowTheScale) {
  struct Case {
    int w, h, s;
  };
  for (Case c : {Case{256, 224, 1}, Case{512, 448, 2}, Case{300, 100, 1}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    Menu m = OpenMenu();
    Frame f(c.w, c.h);
    f.Draw(m.get());
    // The panel is 244 units wide unless a margin of 6 units on each side leaves less. Widths of
    // 256, 512 and 300 give x = 6, 12 and 28.
    int s = c.s, pw = std::min(244 * s, c.w - 12 * s), x = (c.w - pw) / 2, mid = c.h / 2;
    if (c.w == 256) {
      EXPECT_EQ(x, 6);
    }
    if (c.w == 512) {
      EXPECT_EQ(pw, 488);
    }
    EXPECT_EQ(f.at(x - 1, mid), kBlack);
    // The outline is s pixels thick, so each of its columns and rows is checked; the pixels just
    // outside and just inside must differ.
    for (int t = 0; t < s; t++) {
      EXPECT_EQ(f.at(x + t, mid), kAccent) << "left outline";
      EXPECT_EQ(f.at(x + pw - 1 - t, mid), kAccent) << "right outline";
      EXPECT_EQ(f.at(c.w / 2, 6 * s + t), kAccent) << "top outline";
    }
    EXPECT_NE(f.at(x + s, mid), kAccent);
    EXPECT_EQ(f.at(x + pw, mid), kBlack);
    int bottom = c.h - 34 * s;
    // Each rule starts and ends 8 units in from the panel's edges and is s rows high. At 256 by
    // 224 that means columns 14 to 241 in rows 30 and 186.
    for (int rule_y : {30 * s, bottom - 4 * s}) {
      EXPECT_EQ(f.at(x + 8 * s, rule_y), kBorder) << "rule at " << rule_y;
      EXPECT_EQ(f.at(x + pw - 8 * s - 1, rule_y + s - 1), kBorder) << "rule at " << rule_y;
      EXPECT_NE(f.at(x + 8 * s - 1, rule_y), kBorder) << "rule at " << rule_y;
      EXPECT_NE(f.at(x + pw - 8 * s, rule_y), kBorder) << "rule at " << rule_y;
      EXPECT_NE(f.at(c.w / 2, rule_y - 1), kBorder) << "rule at " << rule_y;
      EXPECT_NE(f.at(c.w / 2, rule_y + s), kBorder) << "rule at " << rule_y;
    }
  }
  // The same geometry in plain numbers, so a mistake shared by the formulas above and the renderer
  // would still show: 224 - 34 - 4 = 186 and 6 + 244 - 1 = 249.
  Frame f(256, 224);
  Menu m = OpenMenu();
  f.Draw(m.get());
  EXPECT_EQ(f.at(100, 30), kBorder);
  EXPECT_EQ(f.at(100, 186), kBorder);
  EXPECT_EQ(f.at(6, 100), kAccent);
  EXPECT_EQ(f.at(249, 100), kAccent);
}

TEST(RuntimeUiRender, DimmingScalesTheGameBehindThePanel) {
  struct Case {
    float dim;
    uint32_t want;
  };
  // 255 * 35 / 255 = 35 (d = 220); the default 150/255 gives d = 130.
  for (Case c : {Case{1.0f, 0xFF232323u}, Case{0.0f, 0xFFFFFFFFu}, Case{150.0f / 255.0f, 0xFF7D7D7Du}}) {
    Menu m = NewMenu();
    recomp_runtime_ui_open(m.get());
    // The third case leaves the backdrop unset on purpose, to test the default. The comparison is
    // exact because both sides are the same expression.
    if (c.dim != 150.0f / 255.0f) recomp_runtime_ui_set_backdrop(m.get(), c.dim, 1);
    // The source alpha is 0 and every expected colour has 0xFF, so the renderer must also make the
    // pixels opaque.
    Frame f(256, 224, 0x00FFFFFF);
    f.Draw(m.get());
    EXPECT_EQ(f.at(0, 0), c.want) << c.dim;
    EXPECT_EQ(f.at(255, 223), c.want) << c.dim;
  }
}

TEST(RuntimeUiRender, TextIsCapitalsAndSkipsBytesAbove0x7F) {
  struct Case {
    const char *a, *b;
  };
  // The second literal is split so that the B is not read as one more digit of the hex escape.
  for (Case c : {Case{"abc xyz", "ABC XYZ"}, Case{"A\xC3\xA9" "B", "AB"}}) {
    Menu ma = OpenMenu(c.a), mb = OpenMenu(c.b);
    Frame fa(256, 224), fb(256, 224);
    fa.Draw(ma.get());
    fb.Draw(mb.get());
    EXPECT_TRUE(fa.px == fb.px) << c.a;
    // Two frames without any title would be equal as well; this count rules that out.
    EXPECT_GT(fa.Count(kAccent, 14, 21, true), 20) << "the title is drawn in accent";
  }
  // 'A' at (14, 14): the top row of the glyph is .###.
  Menu m = OpenMenu("A");
  Frame f(256, 224);
  f.Draw(m.get());
  // The glyph is five columns wide, 14 to 18. Its top row lights 15 to 17, and the bar three rows
  // down reaches column 14.
  EXPECT_NE(f.at(14, 14), kAccent);
  EXPECT_EQ(f.at(15, 14), kAccent);
  EXPECT_EQ(f.at(17, 14), kAccent);
  EXPECT_NE(f.at(18, 14), kAccent);
  EXPECT_EQ(f.at(14, 17), kAccent) << "the bar of the A";
}

TEST(RuntimeUiRender, ToastShowsTheTitleAndAtMostSevenBodyLines) {
  struct Case {
    const char *body;
    int lines;
  };
  // lines includes the title, so ten body lines give 1 + 7 = 8. A newline at the end adds no empty
  // line, and an empty body leaves the title alone.
  const Case cases[] = {{"1\n2\n3\n4\n5\n6\n7\n8\n9\n10", 8}, {"A\nB\n", 3}, {"", 1}};
  for (const Case &c : cases) {
    Menu m = NewMenu();
    recomp_runtime_ui_set_toast(m.get(), "T", c.body);
    Frame f(256, 224);
    f.Draw(m.get());
    // The box starts at row 4 and takes 9 rows per line plus 6. Three lines give a height of 33
    // and a last row of 36.
    int h = 9 * c.lines + 6, last = 4 + h - 1;
    EXPECT_EQ(f.at(128, last), kAccent) << c.body << ": the box's bottom edge";
    EXPECT_EQ(f.at(128, last + 1), kBlack) << c.body;
    EXPECT_GT(f.Count(kAccent, 8, 15), 0) << "the title in accent";
    EXPECT_EQ(f.Count(kText, 8, 15), 0);
    for (int line = 1; line < c.lines; line++)
      EXPECT_GT(f.Count(kText, 8 + 9 * line, 15 + 9 * line), 0) << c.body << ": line " << line;
    // Starts at the bottom edge itself, so body text that ran past the limit would be counted.
    EXPECT_EQ(f.Count(kText, last, 224), 0) << c.body << ": nothing below the box";
    EXPECT_EQ(f.at(0, 100), kBlack) << "a closed menu dims nothing";
  }
}

TEST(RuntimeUiRender, StatusCountsDownOneFramePerCall) {
  Menu m = OpenMenu();
  recomp_runtime_ui_set_status(m.get(), "Saved");
  // The status lasts 180 draws and must still be visible in the last of them; the draw after the
  // loop is the first without it. Each pass uses a new frame, so no text is left over from the one
  // before.
  for (int i = 0; i < 180; i++) {
    Frame f(256, 224);
    f.Draw(m.get());
    ASSERT_GT(f.Count(kAccent, 224 - 18, 224 - 11, true), 20) << "call " << i;
  }
  EXPECT_EQ(m->status_frames, 0u);
  Frame f(256, 224);
  f.Draw(m.get());
  EXPECT_EQ(f.Count(kAccent, 224 - 18, 224 - 11, true), 0);
}

// A picture of the menu for a person to look at; nothing compares it.
TEST(RuntimeUiRender, WritesAPictureOfTheMenu) {
  Menu m = NewMenu("Quillfen", "Settings");
  recomp_runtime_ui_open_section(m.get(), "Display");
  ASSERT_EQ(recomp_runtime_ui_enter_folder(m.get(), 0), 1);
  recomp_runtime_ui_set_status(m.get(), "Saved");
  Frame f(512, 448);
  // Squares of 32 pixels in two colours stand in for a game, so the dimming around the panel can
  // be seen.
  for (int y = 0; y < f.h; y++)
    for (int x = 0; x < f.w; x++) f.px[(size_t)y * f.w + x] = ((x / 32 + y / 32) % 2) ? 0xFF3060C0 : 0xFFE0A040;
  f.Draw(m.get());
  std::string path = testing::TempDir() + "quillfen_runtime_menu.png";
  ASSERT_TRUE(testdata::WritePng(path, f.px, f.w, f.h));
  printf("runtime menu picture: %s\n", path.c_str());
}

}  // namespace
