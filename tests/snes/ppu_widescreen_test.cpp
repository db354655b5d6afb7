// Picture unit in widescreen: the limits of the settings, the margin
// policies of the background layers on rendered frames, sprites at the
// edges and overlay captures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "host/env_switch.h"
#include "snes/ppu.h"
#include "snes/ppu_widescreen.h"
#include "widescreen_rom.h"

namespace {

using namespace widescreen_rom;

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

struct SetterCase {
  const char *name;
  std::function<int(Ppu *)> act;  // the setter's result; 0 for setters without one
  int result;
  std::function<void(const Ppu *)> check;
};

bool AllZero(const void *p, size_t n) {
  const uint8_t *b = static_cast<const uint8_t *>(p);
  for (size_t i = 0; i < n; i++)
    if (b[i]) return false;
  return true;
}

// The setters get its address and a claimed size. The mode-7 HD cases claim 1 << 30 bytes, so
// width or scale is left as the reason for a refusal.
std::vector<uint32_t> s_surface(800 * 224);

// A segment maps picture columns, first to end, onto output columns. The first one here fills -64
// up to 128 and the second begins at 100, so they overlap and the band is refused.
const PpuElasticSegment kCrossing[2] = {{0, 128, -64, 128}, {128, 256, 100, 320}};
const PpuElasticSegment kWhole[1] = {{0, 256, -64, 320}};

// PpuWsExtraOverride with QUILLFEN_WS_EXTRA set to value (null: unset); the
// environment is put back afterwards.
int ExtraOverride(const char *value) {
  const char *saved = getenv("QUILLFEN_WS_EXTRA");
  // Copied, because setenv and unsetenv may invalidate the pointer getenv returned.
  std::string keep = saved ? saved : "";
  if (value) setenv("QUILLFEN_WS_EXTRA", value, 1);
  else unsetenv("QUILLFEN_WS_EXTRA");
  // The reset has to follow both changes of the variable, and the call has to sit between the two
  // resets, or the override could come from an earlier reading.
  env_switch_reset();
  int extra = PpuWsExtraOverride();
  if (saved) setenv("QUILLFEN_WS_EXTRA", keep.c_str(), 1);
  else unsetenv("QUILLFEN_WS_EXTRA");
  env_switch_reset();
  return extra;
}

void Nothing(const Ppu *) {}

TEST(PpuWidescreenSettings, SetterLimits) {
  // The limits in numbers: a margin holds at most 272 pixels, and a side no more than the extra
  // space, so 500 under 120 gives 120. Sprites 120 up to 140 end at 128, which leaves 8. In the
  // split band the outer 32 columns move 64 pixels outwards and the 32 columns next to them
  // stretch to 96. A capture from -300 up to -200 starts at -272, while one from -400 up to -300
  // has nothing left. A pitch of 1026 bytes is no whole number of 4-byte pixels.
  const SetterCase cases[] = {
      {"extra space 300 stores 272 in all three widths and wipes a clamp band set before",
       [](Ppu *p) {
         PpuSetWidescreenLayerClampBand(p, 1, 10, 20);
         PpuSetExtraSpace(p, 300);
         return 0;
       },
       0,
       [](const Ppu *p) {
         EXPECT_EQ(p->extra_space, 272);
         EXPECT_EQ(p->extra_left, 272);
         EXPECT_EQ(p->extra_right, 272);
         EXPECT_EQ(p->clamp_band[1].end, 0);
       }},
      {"side space -5, 500 under 120 gives 0 and 120",
       [](Ppu *p) {
         PpuSetExtraSpace(p, 120);
         PpuSetExtraSideSpace(p, -5, 500, 40);
         return 0;
       },
       0,
       [](const Ppu *p) {
         EXPECT_EQ(p->extra_left, 0);
         EXPECT_EQ(p->extra_right, 120);
         EXPECT_EQ(p->side_param, 16);
       }},
      {"HUD shift range 120, 20 stores 8",
       [](Ppu *p) {
         PpuSetWsHudOamShiftRange(p, 120, 20);
         return 0;
       },
       0,
       [](const Ppu *p) {
         EXPECT_EQ(p->oam_shift_first, 120);
         EXPECT_EQ(p->oam_shift_count, 8);
       }},
      {"HUD shift range from 128 clears it",
       [](Ppu *p) {
         PpuSetWsHudOamShiftRange(p, 10, 5);
         PpuSetWsHudOamShiftRange(p, 128, 5);
         return 0;
       },
       0,
       [](const Ppu *p) {
         EXPECT_EQ(p->oam_shift_first, 0);
         EXPECT_EQ(p->oam_shift_count, 0);
       }},
      {"an elastic band whose second segment starts before the first ends is refused",
       [](Ppu *p) {
         PpuSetWidescreenLayerElasticBandSlot(p, 2, 1, 0, 100, kWhole, 1);
         PpuSetWidescreenLayerElasticBandSlot(p, 2, 1, 0, 100, kCrossing, 2);
         return 0;
       },
       0, [](const Ppu *p) { EXPECT_TRUE(AllZero(&p->elastic_band[2][1], sizeof(PpuElasticBand))); }},
      {"a split band pins the picture's edges to the margins' outer edges",
       [](Ppu *p) {
         PpuSetExtraSpace(p, 64);
         return PpuSetWidescreenLayerElasticSplitBandSlot(p, 5, 3, 10, 20, 32, 64, 192, 224);
       },
       1,
       [](const Ppu *p) {
         const PpuElasticBand &b = p->elastic_band[5][3];
         const PpuElasticSegment want[5] = {
             {0, 32, -64, -32}, {32, 64, -32, 64}, {64, 192, 64, 192}, {192, 224, 192, 288}, {224, 256, 288, 320}};
         ASSERT_EQ(b.count, 5);
         EXPECT_EQ(b.first, 10);
         EXPECT_EQ(b.end, 20);
         EXPECT_EQ(memcmp(b.seg, want, sizeof(want)), 0);
       }},
      {"an anchor band without a left column is stored as zeros",
       [](Ppu *p) {
         PpuSetWidescreenLayerAnchorBandSlot(p, 1, 2, 0, 100, 0, 200);
         return 0;
       },
       0, [](const Ppu *p) { EXPECT_TRUE(AllZero(&p->anchor_band[1][2], sizeof(PpuAnchorBand))); }},
      {"capture at X = -300, width 100 stores -272 to -200",
       [](Ppu *p) { return PpuSetOverlayCapture(p, 1, -300, 5, 100, 10, 3); }, 1,
       [](const Ppu *p) {
         const PpuOverlayCapture &c = p->overlay_capture[1];
         EXPECT_EQ(c.x0, -272);
         EXPECT_EQ(c.x1, -200);
         EXPECT_EQ(c.y0, 5);
         EXPECT_EQ(c.y1, 15);
         EXPECT_EQ(c.exclusive, 1);
         EXPECT_EQ(c.oam_count, 0);
       }},
      {"capture at X = -400, width 100 is refused",
       [](Ppu *p) { return PpuSetOverlayCapture(p, 1, -400, 5, 100, 10, 0); }, 0,
       [](const Ppu *p) { EXPECT_EQ(p->overlay_capture[1].x1, 0); }},
      {"surface pitch 1026 is refused",
       [](Ppu *p) { return PpuBindOverlaySurface(p, 0, s_surface.data(), 1026 * 224, 1026); }, 0,
       [](const Ppu *p) { EXPECT_EQ(p->overlay_surface[0].pixels, nullptr); }},
      {"surface pitch 1024 is accepted",
       [](Ppu *p) { return PpuBindOverlaySurface(p, 0, s_surface.data(), 1024 * 224, 1024); }, 1,
       [](const Ppu *p) { EXPECT_EQ(p->overlay_surface[0].pitch, 1024u); }},
      {"a surface shorter than 224 rows at its pitch is refused",
       [](Ppu *p) { return PpuBindOverlaySurface(p, 0, s_surface.data(), 1024 * 223, 1024); }, 0,
       [](const Ppu *p) { EXPECT_EQ(p->overlay_surface[0].pixels, nullptr); }},
      {"mode-7 HD width 801 is refused",
       [](Ppu *p) { return PpuBindMode7HdSurface(p, s_surface.data(), 1 << 30, 801 * 4, 801, 100, 1); }, 0,
       [](const Ppu *p) { EXPECT_EQ(p->m7hd.pixels, nullptr); }},
      {"mode-7 HD scale 5 is refused",
       [](Ppu *p) { return PpuBindMode7HdSurface(p, s_surface.data(), 1 << 30, 256 * 20, 256, 10, 5); }, 0,
       [](const Ppu *p) { EXPECT_EQ(p->m7hd.pixels, nullptr); }},
      {"mode-7 HD with null pixels always succeeds",
       [](Ppu *p) { return PpuBindMode7HdSurface(p, nullptr, 0, 3, 9999, -1, 77); }, 1,
       [](const Ppu *p) { EXPECT_EQ(p->m7hd.scale, 0u); }},
      {"QUILLFEN_WS_EXTRA=500 gives 272", [](Ppu *) { return ExtraOverride("500"); }, 272, Nothing},
      {"QUILLFEN_WS_EXTRA unset gives -1", [](Ppu *) { return ExtraOverride(nullptr); }, -1, Nothing},
      {"mode-2 capture of layer 2 turns capture off",
       [](Ppu *p) {
         PpuSetMode2LayerCapture(p, 0);
         return PpuSetMode2LayerCapture(p, 2);
       },
       0, [](const Ppu *p) { EXPECT_EQ(PpuGetMode2LayerCapture(const_cast<Ppu *>(p)), nullptr); }},
  };
  for (const SetterCase &c : cases) {
    SCOPED_TRACE(c.name);
    Ppu *p = ppu_init();
    ppu_reset(p);
    EXPECT_EQ(c.act(p), c.result);
    c.check(p);
    ppu_free(p);
  }
}

// ---------------------------------------------------------------------------
// Margin policies on frames (the test ROM, margins of 64 pixels)
// ---------------------------------------------------------------------------

void NoEnhancement(Ppu *, int, int, void *) {}

struct MarginCase {
  const char *name;
  int hofs;
  uint8_t tm;
  std::function<void(Ppu *)> setup;  // per frame, after the extra space
  std::function<void()> check;
};

// Expects the whole row of each line in lines to be f(x).
void ExpectRows(std::initializer_list<int> lines, const std::function<uint32_t(int)> &f, int from = -64,
                int to = 320) {
  for (int line : lines)
    for (int x = from; x < to; x++) ASSERT_EQ(At(line, x), f(x)) << "line " << line << " x " << x;
}

TEST(PpuWidescreenMargins, PoliciesOfTheBackgroundLayers) {
  const MarginCase cases[] = {
      {"by default the margins continue the tilemap", 5, 0x01, nullptr,
       [] { ExpectRows({1, 100, 224}, [](int x) { return Bg1At(x + 5); }); }},
      {"a clamped layer leaves the margins to the backdrop", 5, 0x01,
       [](Ppu *p) { PpuSetWidescreenLayerClamp(p, 0x01); },
       [] { ExpectRows({1, 224}, [](int x) { return x < 0 || x >= 256 ? 0 : Bg1At(x + 5); }); }},
      {"a clamp band holds only its lines", 5, 0x01,
       [](Ppu *p) { PpuSetWidescreenLayerClampBand(p, 0, 0, 100); },
       [] {
         // The band's end line is exclusive: 99 is still clamped, 100 is not.
         ExpectRows({99}, [](int x) { return x < 0 || x >= 256 ? 0 : Bg1At(x + 5); });
         ExpectRows({100}, [](int x) { return Bg1At(x + 5); });
       }},
      {"repeat shows column 255 at x = -1", 5, 0x01, [](Ppu *p) { PpuSetWidescreenLayerRepeat(p, 0x01); },
       [] {
         EXPECT_EQ(At(50, -1), At(50, 255));
         ExpectRows({50}, [](int x) { return Bg1At((x < 0 ? x + 256 : x >= 256 ? x - 256 : x) + 5); });
       }},
      {"mirror shows column 0 at x = -1", 5, 0x01, [](Ppu *p) { PpuSetWidescreenLayerMirror(p, 0x01); },
       [] {
         EXPECT_EQ(At(50, -1), At(50, 0));
         // The reflection doubles the edge column: x = 256 shows column 511 - 256 = 255, just as x
         // = -1 shows column 0.
         ExpectRows({50}, [](int x) { return Bg1At((x < 0 ? -1 - x : x >= 256 ? 511 - x : x) + 5); });
       }},
      {"a world band reflects at its edge", 3, 0x01,
       [](Ppu *p) { PpuSetWidescreenLayerWorldMirrorBand(p, 0, 0, 240, 0, 201); },
       [] {
         // The band's right edge lies at x = 198, where a tile starts at x = 197.
         ASSERT_NE(Bg1At(197 + 3), Bg1At(196 + 3));
         // With a scroll of 3, world columns 0 to 200 lie at x = -3 to 197. The reflection doubles
         // the edge column, so 198 repeats 197 and 199 repeats 196.
         EXPECT_EQ(At(50, 198), At(50, 197));
         EXPECT_EQ(At(50, 199), At(50, 196));
         EXPECT_EQ(At(50, -4), At(50, -3)) << "and at its left edge";
         ExpectRows({50}, [](int x) { return Bg1At(x + 3); }, -3, 198);
       }},
      {"an elastic segment 0-256 onto -64..320 samples columns 0, 1, 1, 2", 7, 0x01,
       [](Ppu *p) { PpuSetWidescreenLayerElasticBand(p, 0, 0, 240, kWhole, 1); },
       [] {
         ASSERT_NE(Bg1At(7), Bg1At(8));
         ASSERT_NE(Bg1At(8), Bg1At(9));
         EXPECT_EQ(At(50, -64), Bg1At(7 + 0));
         // One output pixel is 256 / 384 = 2/3 of a column, so the first four fall on 0, 0.67,
         // 1.33 and 2 and round to 0, 1, 1 and 2.
         EXPECT_EQ(At(50, -63), Bg1At(7 + 1));
         EXPECT_EQ(At(50, -62), Bg1At(7 + 1));
         EXPECT_EQ(At(50, -61), Bg1At(7 + 2));
         EXPECT_EQ(At(50, 319), Bg1At(7 + 255));
       }},
      {"a left gap of 16 shows at x = -1 what x = -17 would show", 0, 0x01,
       [](Ppu *p) { PpuSetWidescreenLayerMarginGap(p, 0, 16, 8); },
       [] {
         EXPECT_EQ(At(50, -1), Bg1At(-17));
         // The gap skips tilemap columns instead of showing empty ones; on the right, x = 256
         // shows what 264 would.
         ExpectRows({50}, [](int x) { return Bg1At(x < 0 ? x - 16 : x >= 256 ? x + 8 : x); });
       }},
      {"a stretch band spreads the 256 columns over the whole line", 5, 0x01,
       [](Ppu *p) { PpuSetWidescreenLayerStretchBand(p, 0, 40, 60); },
       [] {
         // Unlike the elastic segment this truncates: x = -63 gives 256 / 384 = 0, so the first
         // two pixels both show column 0.
         ExpectRows({50}, [](int x) { return Bg1At((x + 64) * 256 / 384 + 5); });
         ExpectRows({60}, [](int x) { return Bg1At(x + 5); });
       }},
      {"the BG3 HUD split leaves [e - d, e) and [f, f + d) free of BG3", 0, 0x04,
       [](Ppu *p) { PpuSetWidescreenHudSplit(p, 100, 64, 192); },
       [] {
         ExpectRows({1, 99}, [](int x) { return (x >= 0 && x < 64) || (x >= 192 && x < 256) ? 0 : Colour(kBg3); });
         ExpectRows({100}, [](int x) { return x < 0 || x >= 256 ? 0 : Colour(kBg3); });
       }},
      {"with a line enhancer and zero insets BG1 stays inside 0-255, BG3 does not", 5, 0x05,
       [](Ppu *p) {
         PpuSetWidescreenBg3Widen(p, 1);
         // The enhancer draws nothing. That one is set at all is what keeps BG1 out of the
         // margins, which the next case shows by passing null.
         PpuSetWidescreenLineEnhancer(p, NoEnhancement, nullptr);
       },
       [] { ExpectRows({50}, [](int x) { return x < 0 || x >= 256 ? Colour(kBg3) : Bg1At(x + 5); }); }},
      {"without the line enhancer BG1 covers BG3 in the margins", 5, 0x05,
       [](Ppu *p) {
         PpuSetWidescreenBg3Widen(p, 1);
         PpuSetWidescreenLineEnhancer(p, nullptr, nullptr);
       },
       [] { ExpectRows({50}, [](int x) { return Bg1At(x + 5); }); }},
  };
  ASSERT_TRUE(Boot());
  for (const MarginCase &c : cases) {
    SCOPED_TRACE(c.name);
    Place(c.hofs, c.tm);
    harness::SetDrawing(64, c.setup);
    harness::RunFrames(2);
    ASSERT_EQ(harness::FrameWidth(), 384);
    c.check();
  }
}

// The per-pixel renderer continues every layer's tilemap into the margins
// and applies only the anchor bands; the fast renderer draws the same
// anchored picture.
TEST(PpuWidescreenMargins, PerPixelRendererAppliesOnlyTheAnchorBand) {
  // Four policies that the fast renderer would show in the margins; here the plain tilemap is
  // expected in spite of them.
  auto policies = [](Ppu *p) {
    PpuSetWidescreenLayerClamp(p, 0x01);
    PpuSetWidescreenLayerMirror(p, 0x01);
    PpuSetWidescreenLayerMarginGap(p, 0, 16, 16);
    PpuSetWidescreenLayerElasticBand(p, 0, 0, 240, kWhole, 1);
  };
  auto anchored = [](Ppu *p) { PpuSetWidescreenLayerAnchorBand(p, 0, 0, 240, 32, 224); };
  // Columns 0-31 move 64 pixels left, 224-255 64 pixels right.
  auto anchored_row = [](int x) {
    // Columns 0 to 31 land on -64 to -33, so the row reads column x + 64 there; x = -64 shows
    // column 0. The gap from -32 to 31 and the one from 224 to 287 show the backdrop.
    if (x < -32) return Bg1At(x + 64 + 5);
    if (x < 32 || (x >= 224 && x < 288)) return 0u;
    if (x >= 288) return Bg1At(x - 64 + 5);
    return Bg1At(x + 5);
  };

  ASSERT_TRUE(Boot(0));
  Place(5);
  harness::SetDrawing(64, policies);
  harness::RunFrames(2);
  ExpectRows({1, 120}, [](int x) { return Bg1At(x + 5); });
  harness::SetDrawing(64, anchored);
  harness::RunFrames(1);
  ExpectRows({1, 120}, anchored_row);

  ASSERT_TRUE(Boot(kPpuRenderFast));
  Place(5);
  harness::SetDrawing(64, anchored);
  harness::RunFrames(2);
  ExpectRows({1, 120}, anchored_row);
}

// Both renderers move anchored BG1 and BG2 columns the same way, also in
// mode 2, whose offset-per-tile drawer anchors too.
TEST(PpuWidescreenMargins, RenderersAgreeOnAnchoredLayers) {
  for (uint8_t mode : {1, 2}) {
    SCOPED_TRACE("mode " + std::to_string(mode));
    Ppu *p = ppu_init();
    ppu_reset(p);
    // Seeded with the mode, so the picture is random but the same in every run and a failing pixel
    // can be reproduced.
    std::mt19937 rng(mode);
    for (int i = 0; i < 0x8000; i++) p->vram[i] = (uint16_t)rng();
    // ANDing a second random word leaves a bit set in one case of four instead of one of two.
    // BG1's first 256 tiles lie here, so more of its pixels are transparent and BG2 shows through.
    for (int i = 0x1000; i < 0x2000; i++) p->vram[i] &= (uint16_t)rng();  // sparser pixels
    for (int i = 0; i < 256; i++) p->cgram[i] = (uint16_t)(rng() & 0x7fff);
    PpuRegs &r = p->regs;
    r.inidisp = 0x0f;
    r.bgmode = mode;
    // BG1 and BG2 are shown; BG3 stays off the screen, but in mode 2 its tilemap holds the
    // per-tile offsets of the other two, which is why its registers are set too.
    r.tm = 0x03;
    // The upper bits place the tilemaps at words 0x4000, 0x4800 and 0x5000; the lowest two make
    // them 64 columns wide, 64 rows high, and both.
    r.bgsc[0] = 0x41;
    r.bgsc[1] = 0x4a;
    r.bgsc[2] = 0x53;
    r.bg12nba = 0x21;
    r.bg34nba = 0x03;
    r.hofs[0] = 21;
    r.vofs[0] = 3;
    r.hofs[1] = 250;
    r.hofs[2] = 13;
    std::vector<uint32_t> rows[2];
    for (int k = 0; k < 2; k++) {
      Ppu *q = ppu_init();
      // Both renderers start from the same bytes. This works as long as a Ppu owns no memory of
      // its own, since every copy is freed. The copy's frame buffer is bound afterwards.
      memcpy(q, p, sizeof(Ppu));
      rows[k].assign(384 * 224, 0);
      PpuBeginDrawing(q, rows[k].data(), 384 * 4, k ? kPpuRenderFast : 0);
      // Set before the bands, as setting the extra space can wipe bands already there.
      PpuSetExtraSpace(q, 64);
      PpuSetWidescreenLayerAnchorBand(q, 0, 0, 240, 40, 200);
      PpuSetWidescreenLayerAnchorBandSlot(q, 1, 1, 50, 150, 16, 128);
      for (int line = 0; line <= 224; line++) ppu_runLine(q, line);
      ppu_free(q);
    }
    for (int line = 1; line <= 224; line++)
      for (int x = -64; x < 320; x++) {
        size_t i = (size_t)(line - 1) * 384 + 64 + x;
        ASSERT_EQ(rows[1][i], rows[0][i]) << "line " << line << " x " << x;
      }
    ppu_free(p);
  }
}

// ---------------------------------------------------------------------------
// Sprites and captures (picture units built by the test)
// ---------------------------------------------------------------------------

constexpr uint32_t kWhite = 0xffffff;

// Fills one tile with colour number v. A word holds two bitplanes of one row, the even plane in
// its low byte, and each further pair of planes follows 8 words later. For base 0x1000, 4 bits,
// tile 1 and v = 1, words 0x1010 to 0x1017 become 0x00ff and 0x1018 to 0x101f become 0.
void SolidTile(Ppu *p, uint32_t base, int bpp, int tile, int v) {
  for (int y = 0; y < 8; y++)
    for (int k = 0; k < bpp / 2; k++) {
      uint16_t w = 0;
      if ((v >> (2 * k)) & 1) w |= 0x00ff;
      if ((v >> (2 * k + 1)) & 1) w |= 0xff00;
      p->vram[(base + tile * bpp * 4 + y + 8 * k) & 0x7fff] = w;
    }
}

// Writes sprite i into both OAM tables. x9 is a 9-bit position, so -40 is passed as 512 - 40 =
// 472: the low byte 0xd8 goes to the low table and bit 8 to the high one.
void SetSprite(Ppu *p, int i, int x9, int y, uint16_t attr) {
  p->oam[2 * i] = (uint16_t)((x9 & 0xff) | (y & 0xff) << 8);
  p->oam[2 * i + 1] = attr;
  int sh = (i & 3) * 2;
  // A high-table byte holds two bits for each of four sprites. Both are cleared, which also
  // selects the small size, and the neighbours' bits stay.
  p->high_oam[i >> 2] = (uint8_t)((p->high_oam[i >> 2] & ~(3 << sh)) | ((x9 >> 8) & 1) << sh);
}

// A picture unit with white 8x8 sprites of tile 1 (all parked below the
// picture), rendered a frame at a time with margins of 64 pixels.
struct Unit {
  Ppu *p = ppu_init();
  std::vector<uint32_t> px;
  int extra = 64;
  Unit() {
    ppu_reset(p);
    for (int i = 0; i < 128; i++) SetSprite(p, i, 0, 240, 1);
    SolidTile(p, 0, 4, 1, 1);
    // Sprite colours start at CGRAM 128, so colour 1 of palette 0 is entry 0x81.
    p->cgram[0x81] = 0x7fff;
    p->regs.inidisp = 0x0f;
    p->regs.tm = 0x10;
  }
  ~Unit() { ppu_free(p); }
  void Frame(const std::function<void(Ppu *)> &setup = nullptr, int extra_space = 64) {
    extra = extra_space;
    // A fill no test expects, so a pixel that was not drawn fails the comparison.
    px.assign((size_t)(256 + 2 * extra) * 224, 0xdeadbeef);
    PpuBeginDrawing(p, px.data(), (uint32_t)(256 + 2 * extra) * 4, kPpuRenderFast);
    PpuSetExtraSpace(p, extra);
    // Runs after the extra space, so it can narrow the sides again, as the right-hint test does.
    if (setup) setup(p);
    for (int line = 0; line <= 224; line++) ppu_runLine(p, line);
  }
  uint32_t At(int line, int x) const { return px[(size_t)(line - 1) * (256 + 2 * extra) + extra + x]; }
};

TEST(PpuWidescreenSprites, LeftHintsShowHintedAndRecentlyMovedSprites) {
  static const uint8_t kHints[16] = {0x02};  // sprite 1
  Unit u;
  // Sprites wholly in the left margin: 0 without a hint, 1 with one, 2
  // moves 5 pixels in frame 2, 3 jumps 40 pixels in frame 2.
  SetSprite(u.p, 0, 512 - 40, 20, 1);
  SetSprite(u.p, 1, 512 - 40, 40, 1);
  SetSprite(u.p, 2, 512 - 40, 60, 1);
  SetSprite(u.p, 3, 512 - 60, 80, 1);
  auto hints = [](Ppu *p) { PpuWsSetOamLeftHints(p, kHints); };
  for (int frame = 1; frame <= 7; frame++) {
    SCOPED_TRACE("frame " + std::to_string(frame));
    if (frame == 2) {
      SetSprite(u.p, 2, 512 - 35, 60, 1);
      SetSprite(u.p, 3, 512 - 20, 80, 1);
    }
    u.Frame(hints);
    EXPECT_EQ(u.At(22, -40), 0u) << "not hinted";
    EXPECT_EQ(u.At(42, -40), kWhite) << "hinted";
    // A move of a few pixels makes the unhinted sprite visible in the frame of the move and the
    // three after it; from frame 6 on it is hidden again, though it still stands in the same
    // place.
    bool moved_lately = frame >= 2 && frame <= 5;
    EXPECT_EQ(u.At(62, -35), moved_lately ? kWhite : 0u) << "moved 5 pixels in frame 2";
    EXPECT_EQ(u.At(82, -20), 0u) << "a jump of 40 pixels is no move";
  }
  u.Frame([](Ppu *p) { PpuWsSetOamLeftHints(p, nullptr); });
  EXPECT_EQ(u.At(22, -40), kWhite) << "without hints every margin sprite shows";
}

TEST(PpuWidescreenSprites, RightHintsAndHudSprites) {
  static const uint8_t kHints[16] = {0x10};  // sprite 4
  Unit u;
  // 300 is -212 as a 9-bit position (300 - 512), so a sprite there is ambiguous and the hint
  // decides for the right margin.
  SetSprite(u.p, 4, 300, 20, 1);
  SetSprite(u.p, 5, 300, 40, 1);
  // HUD sprites 8-11 above line 32 with HUD columns 64 and 192; sprite 12 is
  // outside the shift range and sprite 11 below the HUD line.
  SetSprite(u.p, 8, 10, 10, 1);
  SetSprite(u.p, 9, 200, 10, 1);
  SetSprite(u.p, 10, 100, 10, 1);
  SetSprite(u.p, 12, 30, 10, 1);
  SetSprite(u.p, 11, 10, 100, 1);
  // Sprite 8 at x = 10 lies left of column 64 and is expected at 10 - 64 = -54; sprite 9 at x =
  // 200 lies right of 192 and is expected at 264.
  u.Frame([](Ppu *p) {
    PpuWsSetOamRightHints(p, kHints);
    PpuSetWsHudOamBand(p, 32, 64, 192);
    PpuSetWsHudOamShiftRange(p, 8, 4);
  });
  EXPECT_EQ(u.At(22, 300), kWhite) << "hinted: drawn in the right margin";
  // -212 lies outside a margin of 64, so the sprite is nowhere to be seen; the wider frame below
  // finds it.
  EXPECT_EQ(u.At(42, 300), 0u) << "not hinted: wraps to -212";
  EXPECT_EQ(u.At(12, 10 - 64), kWhite) << "left HUD sprite moves left by the margin";
  EXPECT_EQ(u.At(12, 10), 0u);
  EXPECT_EQ(u.At(12, 200 + 64), kWhite) << "right HUD sprite moves right by the margin";
  EXPECT_EQ(u.At(12, 200), 0u);
  EXPECT_EQ(u.At(12, 100), kWhite) << "between the HUD columns it stays";
  EXPECT_EQ(u.At(12, 30), kWhite) << "outside the shift range it stays";
  EXPECT_EQ(u.At(102, 10), kWhite) << "below the HUD line it stays";

  // A left margin of 272 and a right one of 64 show where the sprite went.
  u.Frame(
      [](Ppu *p) {
        // The buffer has 272 pixels on both sides, so At still finds its columns although the
        // right margin is narrowed to 64.
        PpuSetExtraSideSpace(p, 272, 64, 0);
        PpuWsSetOamRightHints(p, kHints);
      },
      272);
  EXPECT_EQ(u.At(22, 300), kWhite) << "hinted: drawn in the right margin";
  EXPECT_EQ(u.At(22, -212), 0u);
  EXPECT_EQ(u.At(42, 300), 0u);
  EXPECT_EQ(u.At(42, -212), kWhite) << "not hinted: wraps to -212";
}

TEST(PpuWidescreenCaptures, LayersAndSpritesIntoOverlaySurfaces) {
  const uint32_t kBlue = Level(20);
  Unit u;
  PpuRegs &r = u.p->regs;
  r.bgmode = 1;
  r.tm = 0x11;
  r.bgsc[0] = 0x40;
  r.bg12nba = 0x01;
  SolidTile(u.p, 0x1000, 4, 1, 1);
  // Map entry 1 is tile 1 with palette 0, which makes BG1 blue all over, margins included.
  for (int i = 0; i < 0x800; i++) u.p->vram[0x4000 + i] = 1;
  u.p->cgram[1] = 20 << 10;
  SetSprite(u.p, 0, 100, 150, 0x3001);  // priority 3, in front of BG1
  SetSprite(u.p, 1, 120, 150, 0x3001);

  for (int exclusive = 0; exclusive < 2; exclusive++) {
    SCOPED_TRACE(exclusive ? "exclusive" : "shared");
    // Surfaces 512 pixels wide put x = 0 at column (512 - 256) / 2 = 128. The fill value shows
    // that a capture also clears what it does not cover, since 0 is expected there.
    std::vector<uint32_t> bg(512 * 224, 0x12345678), obj(512 * 224, 0x12345678);
    u.Frame([&](Ppu *p) {
      ASSERT_EQ(PpuBindOverlaySurface(p, 0, bg.data(), bg.size() * 4, 2048), 1);
      ASSERT_EQ(PpuSetOverlayCapture(p, 0, -40, 10, 100, 20, exclusive), 1);
      ASSERT_EQ(PpuBindOverlaySurface(p, 4, obj.data(), obj.size() * 4, 2048), 1);
      ASSERT_EQ(PpuSetOverlayCapture(p, 4, 0, 140, 256, 20, 0), 1);
      ASSERT_EQ(PpuSetOverlayOamRange(p, 1, 1), 1);
    });
    // BG1 on lines 11-30 at x = -40..59: surface row line - 1, column x + 128.
    for (int line : {10, 11, 30, 31}) {
      bool in = line >= 11 && line <= 30;
      for (int x = -128; x < 384; x++) {
        bool cap = in && x >= -40 && x < 60;
        ASSERT_EQ(bg[(size_t)(line - 1) * 512 + x + 128], cap ? 0xff000000u | kBlue : 0u)
            << "line " << line << " x " << x;
      }
      // An exclusive capture takes the layer out of the picture inside its rectangle only; x = 60
      // and x = -41 just outside keep BG1.
      EXPECT_EQ(u.At(line, -40), in && exclusive ? 0u : kBlue) << "line " << line;
      EXPECT_EQ(u.At(line, 59), in && exclusive ? 0u : kBlue) << "line " << line;
      EXPECT_EQ(u.At(line, 60), kBlue);
      EXPECT_EQ(u.At(line, -41), kBlue);
    }
    // The sprite capture takes sprite 1 only; both stay in the picture.
    EXPECT_EQ(obj[(size_t)150 * 512 + 120 + 128], 0xffffffffu);
    EXPECT_EQ(obj[(size_t)150 * 512 + 100 + 128], 0u);
    EXPECT_EQ(u.At(151, 100), kWhite);
    EXPECT_EQ(u.At(151, 120), kWhite);
  }
}

}  // namespace
