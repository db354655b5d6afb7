// The selector's banner as the calls it makes into the overlay drawing:
// this program wraps snes_ovl_fill_rect and snes_ovl_draw_text at link time,
// records each call, then lets it draw. The group "arcade" holds the active
// "Alpha", an available "Beta" and a declared "Gamma" that cannot run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host/content_variant.h"
#include "host/variant_selector.h"
#include "support/child.h"
#include "support/mod_runtime_standin.h"
#include "support/testdata.h"
#include "support/test_paths.h"

namespace {

// Filled by the two wrappers in drawing order and emptied by Draw, so a comparison checks the
// order of the calls as well as their arguments.
std::vector<std::string> s_calls;

// Eight upper-case digits with leading zeros, alpha first, the form used in the expected calls.
std::string Hex(uint32_t v) {
  char b[16];
  snprintf(b, sizeof(b), "%08X", v);
  return b;
}

}  // namespace

// The primitives' linker names (C++ mangling), as the program wraps them.
void RealFillRect(uint32_t *, int, int, int, int, int, int, uint32_t) __asm__("__real__Z18snes_ovl_fill_rectPjiiiiiij");
// With the linker's --wrap option, the __real_ name reaches the original function and calls to the
// plain name go to the __wrap_ one. The letters after the function name encode its parameter types
// (Pj is uint32_t *, i is int), so a changed signature needs new strings here.
void RealDrawText(uint32_t *, int, int, int, int, const char *, uint32_t, int) __asm__(
    "__real__Z18snes_ovl_draw_textPjiiiiPKcji");
// Declared outside the unnamed namespace: internal linkage would hide the symbol from the linker,
// and the wrapped calls would not resolve.
void WrapFillRect(uint32_t *, int, int, int, int, int, int, uint32_t) __asm__("__wrap__Z18snes_ovl_fill_rectPjiiiiiij");
void WrapDrawText(uint32_t *, int, int, int, int, const char *, uint32_t, int) __asm__(
    "__wrap__Z18snes_ovl_draw_textPjiiiiPKcji");

void WrapFillRect(uint32_t *image, int width, int height, int x, int y, int w, int h, uint32_t colour) {
  s_calls.push_back("image " + std::to_string(width) + "x" + std::to_string(height) + " rect " + std::to_string(x) +
                    "," + std::to_string(y) + " " + std::to_string(w) + "x" + std::to_string(h) + " " + Hex(colour));
  // Passing the call on keeps the pixels real, which the comparison with the stored images depends
  // on.
  RealFillRect(image, width, height, x, y, w, h, colour);
}

void WrapDrawText(uint32_t *image, int width, int height, int x, int y, const char *text, uint32_t colour, int scale) {
  // Records the text as the primitive receives it: the name registered as "Alpha" arrives as
  // 'ALPHA'.
  s_calls.push_back("image " + std::to_string(width) + "x" + std::to_string(height) + " text " + std::to_string(x) +
                    "," + std::to_string(y) + " '" + text + "' " + Hex(colour) + " x" + std::to_string(scale));
  RealDrawText(image, width, height, x, y, text, colour, scale);
}

namespace {

enum : uint32_t { kRight = 1 << 7, kUp = 1 << 4 };

// Builds the group, shows the selector and leaves the filter's frame count
// at frames.
void Show(std::vector<uint8_t> &wram, int frames) {
  // The last two arguments are a work RAM address and the value that marks the game's selector
  // screen; Show stores 0x42 at 0x100 below to meet them.
  snes_variant_register_builtin("alpha", "Alpha", "main", "arcade", 0, 1, 0x100, 0x42);
  snes_variant_register_builtin("beta", "Beta", "betamod", "arcade", 1, 1, 0x100, 0x42);
  SnesVariantDecl d = {};
  snprintf(d.id, sizeof(d.id), "gamma");
  snprintf(d.display_name, sizeof(d.display_name), "Gamma");
  snprintf(d.module, sizeof(d.module), "gammamod");
  snprintf(d.selector_group, sizeof(d.selector_group), "arcade");
  snprintf(d.package_id, sizeof(d.package_id), "pkg");
  snprintf(d.feature_id, sizeof(d.feature_id), "feat");
  // Places Gamma after Alpha (0) and Beta (1), so two steps to the right reach it.
  d.selector_order = 2;
  snes_variant_register_declared(&d);
  // Has to come before the refresh, which works out Gamma's status; that status is the 'ENABLE IT
  // IN MODS' line of the banner.
  mod_standin_set_feature_enabled(0);
  snes_variant_refresh(nullptr, 0);
  wram[0x100] = 0x42;
  snes_variant_selector_sync();
  // The filter is what looks at work RAM, once per frame. With frames at 0 the first look is left
  // to HighlightAt.
  for (int i = 0; i < frames; i++) snes_variant_selector_filter_input(0, wram.data());
}

std::vector<std::string> Draw(int width, int pitch_pixels, int height = 64) {
  std::vector<uint32_t> frame((size_t)pitch_pixels * height);
  s_calls.clear();
  // The pitch is passed in bytes: 520 pixels become 2080. The buffer is sized by pitch, not width,
  // so wider rows fit.
  snes_variant_selector_draw(frame.data(), pitch_pixels * 4, width, height);
  return s_calls;
}

// The highlight at 0 (the active Alpha), 1 (Beta, profile 3) or 2 (Gamma).
void HighlightAt(std::vector<uint8_t> &wram, int index) {
  for (int i = 0; i < index; i++) {
    snes_variant_selector_filter_input(kRight, wram.data());
    // A frame with nothing held separates the presses; otherwise two steps would look like one
    // long hold.
    snes_variant_selector_filter_input(0, wram.data());
  }
  // One Up on Beta leads to the 'PROFILE 3/3' of the expected text.
  if (index == 1) {
    snes_variant_selector_filter_input(kUp, wram.data());
    snes_variant_selector_filter_input(0, wram.data());
  }
}

// Glyphs are 8 pixels wide per scale step and lines are centred: 'ALPHA' at 511 starts at (511 -
// 40) / 2 = 235, and at 512 with scale 2 at (512 - 80) / 2 = 216. The arrows stand 16 pixels
// before the name and 8 after it, at 219 and 283. The small rectangles take 6 pixels each, so
// three start at (511 - 18) / 2 = 246; the yellow one marks the highlight.
TEST(SelectorDraw, TheBannerAtWidths511And512) {
  const struct Case {
    const char *what;
    // HighlightAt runs the filter too, so its calls add to frames: highlights 1 and 2 add four
    // each. A pitch above the width shows up as the image width, 520, while centring still uses
    // 511.
    int highlight, frames, width, pitch;
    // In the 100-pixel row the reason is 17 characters, 136 pixels, and centring would give -18;
    // the expected x is 0.
    std::vector<std::string> calls;
  } kCases[] = {
      {"the active variant at 511: scale 1, arrows in their shown half (frame 16)", 0, 16, 511, 511,
       {"image 511x64 rect 0,4 511x26 C0101018",
        "image 511x64 text 235,7 'ALPHA' FF6BE06B x1",
        "image 511x64 text 219,7 '<' FFFFD24D x1",
        "image 511x64 text 283,7 '>' FFFFD24D x1",
        "image 511x64 text 183,17 'PLAYING  PROFILE 1' FF8A8A96 x1",
        "image 511x64 rect 246,27 4x2 FFFFD24D",
        "image 511x64 rect 252,27 4x2 FF8A8A96",
        "image 511x64 rect 258,27 4x2 FF8A8A96"}},
      {"the active variant at 512: scale 2, arrows in their hidden half (frame 15)", 0, 15, 512, 512,
       {"image 512x64 rect 0,8 512x52 C0101018",
        "image 512x64 text 216,14 'ALPHA' FF6BE06B x2",
        "image 512x64 text 112,34 'PLAYING  PROFILE 1' FF8A8A96 x2",
        "image 512x64 rect 238,54 8x4 FFFFD24D",
        "image 512x64 rect 250,54 8x4 FF8A8A96",
        "image 512x64 rect 262,54 8x4 FF8A8A96"}},
      {"an available variant with its chosen profile; rows of a wider pitch", 1, 0, 511, 520,
       {"image 520x64 rect 0,4 511x26 C0101018",
        "image 520x64 text 239,7 'BETA' FFF0F0F0 x1",
        "image 520x64 text 223,7 '<' FFFFD24D x1",
        "image 520x64 text 279,7 '>' FFFFD24D x1",
        "image 520x64 text 139,17 'PROFILE 3/3  A: PLAY  B: BACK' FFF0F0F0 x1",
        "image 520x64 rect 246,27 4x2 FF8A8A96",
        "image 520x64 rect 252,27 4x2 FFFFD24D",
        "image 520x64 rect 258,27 4x2 FF8A8A96"}},
      {"a variant that cannot run shows why, never left of the edge", 2, 0, 100, 100,
       {"image 100x64 rect 0,4 100x26 C0101018",
        "image 100x64 text 30,7 'GAMMA' FFF0F0F0 x1",
        "image 100x64 text 14,7 '<' FFFFD24D x1",
        "image 100x64 text 78,7 '>' FFFFD24D x1",
        "image 100x64 text 0,17 'ENABLE IT IN MODS' FFFF8A6B x1",
        "image 100x64 rect 41,27 4x2 FF8A8A96",
        "image 100x64 rect 47,27 4x2 FF8A8A96",
        "image 100x64 rect 53,27 4x2 FFFFD24D"}},
  };
  for (const Case &c : kCases) {
    // Show registers the same variants for every row, so each row needs a process with empty
    // registries.
    ExpectPassesInChild([&] {
      SCOPED_TRACE(c.what);
      std::vector<uint8_t> wram(0x20000);
      Show(wram, c.frames);
      HighlightAt(wram, c.highlight);
      // Checked first, so that a navigation failure is not reported as a drawing difference.
      ASSERT_EQ(snes_variant_selector_highlight_index(), c.highlight);
      EXPECT_EQ(Draw(c.width, c.pitch), c.calls);
    });
  }
}

// The banner over a dark picture, both scales, arrows shown (frame 16).
TEST(SelectorDraw, TheBannerMatchesItsImagesAtWidths511And512) {
  // The two widths on either side of the change from scale 1 to scale 2.
  for (int width : {511, 512}) {
    ExpectPassesInChild([&] {
      std::vector<uint8_t> wram(0x20000);
      Show(wram, 16);
      HighlightAt(wram, 1);
      const int height = 64;
      // An even, non-black fill, so the stored image also fixes how the band colour C0101018 is
      // laid over the picture.
      std::vector<uint32_t> frame((size_t)width * height, 0xFF203040u);
      snes_variant_selector_draw(frame.data(), width * 4, width, height);
      std::string name = "selector_" + std::to_string(width) + ".png";
      // An empty string means no difference; otherwise the text appears in the failure message.
      EXPECT_EQ(testdata::PngDifference(frame.data(), width, height, std::string(test_paths::kVariantGoldenDir) + "/" + name), "");
    });
  }
}

TEST(SelectorDraw, NothingIsDrawnWhileHiddenOrIntoNoFrame) {
  ExpectPassesInChild([] {
    std::vector<uint8_t> wram(0x20000);
    Show(wram, 1);
    // Shows that the selector is visible, so the empty results below come from the arguments and
    // not from a hidden banner.
    ASSERT_FALSE(Draw(256, 256).empty());
    std::vector<uint32_t> frame(256 * 64);
    s_calls.clear();
    // 1024 is the byte pitch of 256 pixels. Each call spoils one argument only: the frame, the
    // width, then the height.
    snes_variant_selector_draw(nullptr, 1024, 256, 64);
    snes_variant_selector_draw(frame.data(), 1024, 0, 64);
    snes_variant_selector_draw(frame.data(), 1024, 256, 0);
    EXPECT_TRUE(s_calls.empty());
    wram[0x100] = 0;
    // Changing the byte is not enough by itself; the filter has to run once to notice that the
    // selector screen is gone.
    snes_variant_selector_filter_input(0, wram.data());
    EXPECT_TRUE(Draw(256, 256).empty()) << "the game left its selector screen";
  });
}

}  // namespace
