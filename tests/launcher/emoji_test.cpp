// Emoji runs in UTF-8 text, colour emoji rendered from Debian's colour emoji
// font, and the flag sheet: its cells, letters of either case, empty cells
// falling back to the font, and sheets of the wrong size refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <stb/stb_image_write.h>

#include <string>
#include <vector>

#include "launcher/recomp_emoji.h"
#include "launcher_test_util.h"

namespace {

using launchertest::InChild;
using launchertest::ScopedEnv;
using launchertest::TempDir;

// Each run found from the start to the end as "start+length".
std::string Runs(const std::string &text) {
  std::string out;
  size_t at = 0, start = 0, len = 0;
  while (recomp_emoji_scan(text.data(), text.size(), at, &start, &len)) {
    out += (out.empty() ? "" : " ") + std::to_string(start) + "+" + std::to_string(len);
    at = start + len;
  }
  return out;
}

TEST(EmojiScan, FindsEachRunOfTheEmojiGrammar) {
  const std::string vs16 = "\xEF\xB8\x8F", keycap = "\xE2\x83\xA3", zwj = "\xE2\x80\x8D";
  const std::string de = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA", ri_a = "\xF0\x9F\x87\xA6";
  const std::string heart = "\xE2\x9D\xA4", thumbs = "\xF0\x9F\x91\x8D", tone = "\xF0\x9F\x8F\xBD";
  const std::string black_flag = "\xF0\x9F\x8F\xB4", cancel = "\xF3\xA0\x81\xBF";
  std::string tags;
  for (char c : std::string("gbeng")) tags += std::string("\xF3\xA0\x81") + (char)(0x80 + (c - 0x40));
  const std::string woman = "\xF0\x9F\x91\xA9", laptop = "\xF0\x9F\x92\xBB";
  struct Case {
    const char *name;
    std::string text, runs;
  } const kCases[] = {
      {"keycap with VS16", "1" + vs16 + keycap, "0+7"},
      {"keycap without VS16", "x1" + keycap, "1+4"},
      {"digit alone", "1", ""},
      {"digit with VS16 only", "1" + vs16 + "x", ""},
      {"hash in text", "#tag #1", ""},
      {"flag pair", de, "0+8"},
      {"single indicator before a letter", ri_a + "b", "0+4"},
      {"three indicators", de + ri_a, "0+8 8+4"},
      {"heart alone", heart + " x", ""},
      {"heart with VS16", heart + vs16, "0+6"},
      {"one skin tone joins", thumbs + tone, "0+8"},
      {"a second skin tone does not", thumbs + tone + tone, "0+8 8+4"},
      {"a skin tone takes no other", tone + tone, "0+4 4+4"},
      {"tags with cancel", black_flag + tags + cancel, "0+28"},
      {"tags without cancel", black_flag + tags, "0+4"},
      {"tags then text", black_flag + tags + "x", "0+4"},
      {"ZWJ chain", woman + zwj + laptop, "0+11"},
      {"ZWJ before a letter", woman + zwj + "a", "0+4"},
      {"ZWJ at the end", "a" + woman + zwj, "1+4"},
      {"invalid bytes", "\xF0\x9F\x98" + std::string("\xFF\x80") + "\xF0\x9F\x98\x80", "5+4"},
      {"cut lead bytes", "\xF0\x9F\x98", ""},
      {"text-default then skin tone", std::string("\xE2\x98\x9D") + vs16 + tone, "0+10"},
      {"text-default without VS16", "\xC2\xA9 2024", ""},
      {"overlap counts as emoji", "\xE2\x9A\xA1", "0+3"},
  };
  for (const Case &c : kCases) EXPECT_EQ(Runs(c.text), c.runs) << c.name;
  size_t s = 9, l = 9;
  EXPECT_EQ(recomp_emoji_scan(nullptr, 4, 0, &s, &l), 0);
  EXPECT_EQ(recomp_emoji_scan("\xF0\x9F\x98\x80", 4, 0, nullptr, &l), 0);
  EXPECT_EQ(recomp_emoji_scan("\xF0\x9F\x98\x80", 4, 4, &s, &l), 0);
}

const char kGrin[] = "\xF0\x9F\x98\x80";

// Pixels whose colour channels differ: not grey.
int ColourPixels(const RecompEmojiImage &img) {
  int n = 0;
  for (int i = 0; i < img.width * img.height; i++) {
    const uint8_t *p = img.pixels + 4 * i;
    if (p[3] > 128 && (abs(p[0] - p[1]) > 40 || abs(p[1] - p[2]) > 40)) n++;
  }
  return n;
}

TEST(ColourEmoji, RendersFromDebiansColourFont) {
  InChild([] {
    ScopedEnv font("RECOMP_UI_EMOJI_FONT", nullptr);
    EXPECT_STREQ(recomp_emoji_backend_name(), "freetype");
    EXPECT_EQ(recomp_emoji_backend_available(), 1);
    RecompEmojiImage img{};
    ASSERT_EQ(recomp_emoji_render(kGrin, 4, 16, &img, 0, 0), 1);
    EXPECT_EQ(img.height, 16);
    EXPECT_GE(img.width, 14);
    EXPECT_LE(img.width, 20);
    EXPECT_GT(ColourPixels(img), 40);
    recomp_emoji_free(&img);
    EXPECT_EQ(img.pixels, nullptr);
    // One pixel high still has a width; a ZWJ sequence is its glyphs side
    // by side.
    ASSERT_EQ(recomp_emoji_render(kGrin, 4, 1, &img, 0, 0), 1);
    EXPECT_EQ(img.height, 1);
    EXPECT_GE(img.width, 1);
    recomp_emoji_free(&img);
    ASSERT_EQ(recomp_emoji_render("\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x92\xBB", 11, 32, &img, 0, 0), 1);
    EXPECT_GE(img.width, 56);
    recomp_emoji_free(&img);
    // Nothing to draw, or nothing asked.
    img.width = 7;
    EXPECT_EQ(recomp_emoji_render("abc", 3, 16, &img, 0, 0), 0);
    EXPECT_EQ(img.width, 0);
    img.width = 7;
    EXPECT_EQ(recomp_emoji_render(kGrin, 4, 0, &img, 0, 0), 0);
    EXPECT_EQ(img.width, 7);
    EXPECT_EQ(recomp_emoji_render(kGrin, 0, 16, &img, 0, 0), 0);
  });
}

// The compose pass on glyphs of 4-pixel advances, one pixel row each: the
// columns each glyph's pixels land in, for the middle glyph drawn or not.
TEST(ColourEmoji, EveryGlyphMovesThePenDrawnOrNot) {
  // A premultiplied BGRA run of width opaque pixels of blue b.
  const auto glyph = [](int advance, int left, int top, int width, uint8_t b) {
    RecompEmojiGlyph g{advance, left, top, width, 1, {}};
    for (int i = 0; i < width; i++) g.bgra.insert(g.bgra.end(), {b, 0, 0, 255});
    return g;
  };
  RecompEmojiGlyph failed{4, 0, 0, 0, 0, {}};   // did not render
  RecompEmojiGlyph grey{4, 0, 2, 2, 1, {}};     // rendered, not a colour bitmap
  struct Case {
    const char *name;
    RecompEmojiGlyph middle;
    std::string blues;  // the canvas row by column: '1', '2', '3' the glyph, '.' empty
  } const kCases[] = {
      {"all drawn", glyph(4, 1, 2, 2, 2), "11...22.33.."},
      {"the middle one failed", failed, "11......33.."},
      {"the middle one not in colour", grey, "11......33.."},
      {"placed off the canvas end", glyph(4, 30, 2, 2, 2), "11......33.."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    const std::vector<RecompEmojiGlyph> glyphs = {glyph(4, 0, 2, 2, 1), c.middle, glyph(4, 0, 2, 2, 3)};
    std::vector<uint32_t> acc(12 * 2 * 4, 0);
    recomp_emoji_compose(glyphs, 2, 12, 2, acc.data());
    std::string row;
    for (int x = 0; x < 12; x++) row += acc[x * 4 + 3] ? (char)('0' + acc[x * 4 + 2]) : '.';
    EXPECT_EQ(row, c.blues);
  }
}

TEST(ColourEmoji, AnOutlineFontLeavesNoBackEnd) {
  InChild([] {
    ScopedEnv font("RECOMP_UI_EMOJI_FONT", "/usr/share/fonts/truetype/lato/Lato-Regular.ttf");
    EXPECT_STREQ(recomp_emoji_backend_name(), "none");
    RecompEmojiImage img{};
    EXPECT_EQ(recomp_emoji_render(kGrin, 4, 16, &img, 0, 0), 0);
    EXPECT_EQ(img.pixels, nullptr);
  });
}

// A FIFO named as the font is not waited on: Debian's colour font serves.
TEST(ColourEmoji, AFifoNamedAsTheFontIsNotWaitedOn) {
  TempDir dir;
  const std::string fifo = dir / "font.ttf";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  InChild([&] {
    alarm(10);  // a read that waits on the FIFO ends here
    ScopedEnv font("RECOMP_UI_EMOJI_FONT", fifo.c_str());
    EXPECT_STREQ(recomp_emoji_backend_name(), "freetype");
  });
}

// A 26 x 26-cell sheet of w x h pixels: cell (row, col) is solid in a colour
// made of its letters unless listed as empty.
std::string WriteSheet(const TempDir &dir, const char *name, int w, int h,
                       const std::vector<std::pair<int, int>> &empty = {}) {
  std::vector<uint8_t> px((size_t)w * h * 4, 0);
  const int cw = w / 26, ch = h / 26;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const int r = cw && ch ? y / ch : 0, c = cw && ch ? x / cw : 0;
      bool skip = false;
      for (auto e : empty) skip = skip || (e.first == r && e.second == c);
      if (skip) continue;
      uint8_t *p = &px[((size_t)y * w + x) * 4];
      p[0] = (uint8_t)(r * 9);
      p[1] = (uint8_t)(c * 9);
      p[2] = 200;
      p[3] = 255;
    }
  const std::string path = dir / name;
  EXPECT_TRUE(stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4));
  return path;
}

TEST(FlagSheet, CellsLettersAndFallback) {
  InChild([] {
    TempDir dir;
    const std::string de = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    char a = 0, b = 0;
    EXPECT_EQ(recomp_emoji_flags_code(de.data(), de.size(), &a, &b), 1);
    EXPECT_EQ(std::string() + a + b, "DE");
    EXPECT_EQ(recomp_emoji_flags_code(de.data(), 4, &a, &b), 0);
    EXPECT_EQ(recomp_emoji_flags_code(kGrin, 4, nullptr, nullptr), 0);
    EXPECT_EQ(recomp_emoji_flags_available(), 0);
    EXPECT_EQ(recomp_emoji_flags_has('D', 'E'), 0);

    // 260 x 130: 10 x 5 cells; "DE" (row 3, column 4) left empty later.
    ASSERT_EQ(recomp_emoji_flags_load(WriteSheet(dir, "flags.png", 260, 130).c_str()), 1);
    EXPECT_EQ(recomp_emoji_flags_available(), 1);
    RecompEmojiImage img{};
    ASSERT_EQ(recomp_emoji_flags_render('d', 'e', 10, &img, 0, 0), 1);
    EXPECT_EQ(img.width, 20);  // 10 x 10 / 5
    EXPECT_EQ(img.height, 10);
    EXPECT_EQ(img.pixels[0], 27);
    EXPECT_EQ(img.pixels[1], 36);
    EXPECT_EQ(img.pixels[2], 200);
    EXPECT_EQ(img.pixels[3], 255);
    recomp_emoji_free(&img);
    ASSERT_EQ(recomp_emoji_render(de.data(), de.size(), 5, &img, 0, 0), 1);
    EXPECT_EQ(img.width, 10);
    EXPECT_EQ(img.pixels[0], 27);
    recomp_emoji_free(&img);
    EXPECT_EQ(recomp_emoji_flags_has('[', 'E'), 0);
    EXPECT_EQ(recomp_emoji_flags_render('D', '1', 10, &img, 0, 0), 0);

    // The wrong size or not a PNG: refused, the sheet stays.
    EXPECT_EQ(recomp_emoji_flags_load(WriteSheet(dir, "bad.png", 250, 260).c_str()), 0);
    EXPECT_EQ(recomp_emoji_flags_load((dir / "missing.png").c_str()), 0);
    launchertest::WriteFile(dir / "text.png", "not a picture");
    EXPECT_EQ(recomp_emoji_flags_load((dir / "text.png").c_str()), 0);
    ASSERT_EQ(recomp_emoji_flags_render('D', 'E', 5, &img, 0, 0), 1);
    EXPECT_EQ(img.width, 10);
    recomp_emoji_free(&img);

    // An empty cell: the font draws the flag instead.
    ASSERT_EQ(recomp_emoji_flags_load(WriteSheet(dir, "holes.png", 26, 26, {{3, 4}}).c_str()), 1);
    EXPECT_EQ(recomp_emoji_flags_has('D', 'E'), 0);
    EXPECT_EQ(recomp_emoji_flags_has('D', 'F'), 1);
    ASSERT_EQ(recomp_emoji_render(de.data(), de.size(), 16, &img, 0, 0), 1);
    EXPECT_EQ(img.height, 16);
    EXPECT_GT(ColourPixels(img), 20);
    EXPECT_NE(img.pixels[4 * (8 * img.width + img.width / 2) + 2], 200);
    recomp_emoji_free(&img);
  });
}

}  // namespace
