// The on-screen display with a fake millisecond clock and performance
// counter: the status line and the message image, the frame-rate estimate,
// message lifetimes, the volume bar, and drawing through an SDL renderer.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/snes_osd.h"
#include "state_tools_util.h"

namespace {

using state_tools::Image;
using state_tools::OsdTextImage;

// Plain globals, because the clock's lambdas capture nothing. SetUp only moves the milliseconds
// forward and resets neither the counter nor the frequency, so whatever a test leaves in them
// carries into the next one.
uint32_t s_now_ms;
uint64_t s_counter;
uint64_t s_frequency = 1000000;

// The lambdas read the globals at each call, so a test moves time by assigning to them. The object
// is static because SetUp hands the display its address.
const SnesOsdClock kFakeClock = {[] { return s_now_ms; }, [] { return s_counter; }, [] { return s_frequency; }};

// The display with nothing shown, on the fake clock.
class Osd : public testing::Test {
 protected:
  // Tests with a table of cases call this again for each case, so it has to clear whatever the
  // last case left, not just prepare a fresh display.
  void SetUp() override {
    snes_osd_set_clock(&kFakeClock);
    snes_osd_set_width(0);
    snes_osd_set_fps_visible(0);
    snes_osd_set_turbo(0);
    s_now_ms += 1000000;  // every message and the volume bar expire
    // Whatever has just expired may still be owed one last present. This pair of calls uses it up,
    // so that the assertion below sees an idle display.
    snes_osd_needs_present();
    snes_osd_present_done();
    ASSERT_EQ(snes_osd_needs_present(), 0);
  }
  void TearDown() override { snes_osd_set_clock(nullptr); }

  // Frames at a steady rate of frequency / step per second.
  static void Frames(int n, uint64_t step) {
    for (int i = 0; i < n; i++) {
      // The counter moves before the call, so consecutive calls are exactly one step apart: at a
      // frequency of 600,000 a step of 10,000 is 60 frames per second.
      s_counter += step;
      snes_osd_note_frame();
    }
  }
};

// Copies the pixels out of the display, so the result does not depend on how long the returned
// pointer stays valid. With nothing to show, no pixels are copied.
Image Current() {
  const uint32_t *px = nullptr;
  Image img;
  if (snes_osd_image(&px, &img.w, &img.h) && px) img.px.assign(px, px + (size_t)img.w * img.h);
  return img;
}

::testing::AssertionResult Shows(const std::vector<std::string> &lines) {
  // The sizes are compared before the pixels, so the loop can index both images with one counter.
  Image want = OsdTextImage(lines), got = Current();
  if (got.w != want.w || got.h != want.h)
    return ::testing::AssertionFailure() << "image " << got.w << "x" << got.h << ", want " << want.w << "x" << want.h;
  for (size_t i = 0; i < want.px.size(); i++)
    if (got.px[i] != want.px[i])
      return ::testing::AssertionFailure() << "pixel (" << i % want.w << ", " << i / want.w << ") differs";
  return ::testing::AssertionSuccess();
}

TEST_F(Osd, StatusLineAndMessageImages) {
  std::string seventy(70, 'M');
  struct Case {
    const char *name;
    bool fps, turbo;
    const char *message;
    std::vector<std::string> want;
    int height;
  } cases[] = {
      {"turbo alone", false, true, nullptr, {"TURBO"}, 24},
      {"a message alone", false, false, "Quick state saved", {"Quick state saved"}, 24},
      {"status and message: 42 rows, the message from y 22", false, true, "HI", {"TURBO", "HI"}, 42},
      {"a 70-character message is cut to 63", false, false, seventy.c_str(), {std::string(63, 'M')}, 24},
      {"a tab is drawn as ?", false, false, "A\tB", {"A?B"}, 24},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Expires the previous case's message and turns the status line off.
    SetUp();
    snes_osd_set_turbo(c.turbo);
    if (c.message) snes_osd_push(c.message, 1000);
    EXPECT_TRUE(Shows(c.want));
    // The height is written out in the table as well, so it does not rest on OsdTextImage alone:
    // 24 rows for one line, and 24 + 18 = 42 for two.
    EXPECT_EQ(Current().h, c.height);
  }
  SetUp();
  // The outputs start as values that are neither null nor zero, so the checks below prove that the
  // call itself cleared them. The pointer is never read through.
  const uint32_t *px = reinterpret_cast<const uint32_t *>(1);
  int w = 1, h = 1;
  EXPECT_EQ(snes_osd_image(&px, &w, &h), 0) << "nothing to show";
  EXPECT_EQ(px, nullptr);
  EXPECT_EQ(w + h, 0);
  snes_osd_push("", 1000);
  snes_osd_push(nullptr, 1000);
  EXPECT_EQ(snes_osd_image(nullptr, nullptr, nullptr), 0) << "empty and null messages are ignored";
}

// A message wider than the frame the image goes on wraps at spaces onto
// more lines, 18 rows apart, and the image stays inside that width; one
// that fits keeps its single line.
TEST_F(Osd, AMessageWiderThanItsFrameWraps) {
  // 43 characters. The first 31, up to "match", take 31 * 16 + 8 = 504 pixels, exactly the wide
  // limit. At 200 pixels (200 - 8) / 16 = 12 characters fit, so "Waiting for" stands alone.
  const char kKeys[] = "Waiting for the host: the match keys differ";
  struct Case {
    const char *name;
    int width;  // image pixels; 504 is a 256-wide frame at half size
    bool turbo;
    const char *message;
    std::vector<std::string> want;
  } cases[] = {
      {"no limit", 0, false, kKeys, {kKeys}},
      {"a 256-wide frame", 504, false, kKeys, {"Waiting for the host: the match", "keys differ"}},
      {"under the status line", 504, true, kKeys, {"TURBO", "Waiting for the host: the match", "keys differ"}},
      {"a narrow frame", 200, false, kKeys, {"Waiting for", "the host:", "the match", "keys differ"}},
      {"a message that fits", 504, false, "Slot 1 saved", {"Slot 1 saved"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Has to come after SetUp, which puts the width back to 0, meaning no limit.
    snes_osd_set_width(c.width);
    snes_osd_set_turbo(c.turbo);
    snes_osd_push(c.message, 1000);
    EXPECT_TRUE(Shows(c.want));
    if (c.width) EXPECT_LE(Current().w, c.width);
  }
}

TEST_F(Osd, FrameRateEstimate) {
  s_frequency = 600000;
  snes_osd_set_fps_visible(1);
  EXPECT_EQ(snes_osd_fps(), 0.0f) << "no frame yet";
  // Eleven frames make ten intervals of 10,000 ticks, and 600,000 / 10,000 = 60.
  Frames(11, 10000);  // the first only starts the clock
  EXPECT_FLOAT_EQ(snes_osd_fps(), 60.0f) << "average * 64 / 10 after 10 frames";
  EXPECT_TRUE(Shows({"60 FPS"}));
  // 64 new intervals push out all ten of the faster ones, leaving 600,000 / 20,000 = 30 with no
  // trace of the old rate.
  Frames(64, 20000);
  EXPECT_NEAR(snes_osd_fps(), 30.0f, 1e-3) << "the last 64 once the ring is full";

  // 59.7 with turbo on reads 60.
  s_frequency = 597000;
  snes_osd_toggle_fps();
  snes_osd_toggle_fps();  // back on: the history starts again
  EXPECT_EQ(snes_osd_fps(), 0.0f);
  // Two frames give a single interval, which is enough for an estimate: 597,000 / 10,000 = 59.7,
  // shown rounded as 60.
  Frames(2, 10000);
  snes_osd_set_turbo(1);
  EXPECT_NEAR(snes_osd_fps(), 59.7f, 1e-4);
  EXPECT_TRUE(Shows({"60 FPS  TURBO"}));
  // SetUp does not restore the frequency, so the test does it here.
  s_frequency = 1000000;

  snes_osd_set_fps_visible(0);
  EXPECT_TRUE(Shows({"TURBO"}));
  snes_osd_set_turbo(0);
  EXPECT_EQ(snes_osd_needs_present(), 1) << "once more after the status line went";
  snes_osd_present_done();
  EXPECT_EQ(snes_osd_needs_present(), 0);
}

TEST_F(Osd, MessageLifetimes) {
  struct Case {
    const char *name;
    int duration, lasts;
  } cases[] = {
      {"a duration of 0 lasts 2,000 ms", 0, 2000},
      {"a negative duration lasts 2,000 ms", -5, 2000},
      {"500 ms", 500, 500},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    // Taken before the push, so the deadline is exactly start plus the duration.
    uint32_t start = s_now_ms;
    snes_osd_push("HELLO", c.duration);
    // The last millisecond of the message. With 500 ms it still shows at start + 499 and is gone
    // at start + 500.
    s_now_ms = start + (uint32_t)c.lasts - 1;
    EXPECT_EQ(snes_osd_needs_present(), 1);
    EXPECT_TRUE(Shows({"HELLO"}));
    s_now_ms = start + (uint32_t)c.lasts;
    EXPECT_EQ(snes_osd_image(nullptr, nullptr, nullptr), 0);
    // The image call above already found the message expired, yet a present is still owed to wipe
    // it from the window. It stays owed until snes_osd_present_done.
    EXPECT_EQ(snes_osd_needs_present(), 1) << "once more to clear it";
    snes_osd_present_done();
    EXPECT_EQ(snes_osd_needs_present(), 0);
  }

  // Deadlines compare by signed difference across the clock's wrap.
  s_now_ms = 0xFFFFFF00u;
  // The deadline wraps: 0xFFFFFF00 is 256 ms before zero, so 1,000 ms later is 744, or 0x2E8. At
  // 0x100 only 512 ms have passed.
  snes_osd_push("WRAP", 1000);
  s_now_ms = 0x00000100u;
  EXPECT_TRUE(Shows({"WRAP"}));
  s_now_ms = 0x000002E8u;
  EXPECT_EQ(snes_osd_image(nullptr, nullptr, nullptr), 0);

  // Slot messages count from 1; a new message replaces the old one.
  snes_osd_push_slot_saved(0);
  EXPECT_TRUE(Shows({"Slot 1 saved"}));
  snes_osd_push_slot_loaded(11);
  EXPECT_TRUE(Shows({"Slot 12 loaded"}));
  snes_osd_push_slot_empty(5);
  EXPECT_TRUE(Shows({"Slot 6 empty"}));
  // Slot messages have the default life of 2,000 ms: shown after 1,999 and gone one millisecond
  // later.
  s_now_ms += 1999;
  EXPECT_TRUE(Shows({"Slot 6 empty"}));
  s_now_ms += 1;
  EXPECT_EQ(snes_osd_image(nullptr, nullptr, nullptr), 0);
}

TEST_F(Osd, VolumeBar) {
  const uint32_t kBack = 0xC0202020u, kTrack = 0xFF505050u, kFill = 0xFFFFFFFFu;
  // The track is 128 rows, 4 to 131, filled from the bottom: 50% fills 64 rows, so the first is
  // 132 - 64 = 68. 1% is 1.28 rows and fills two, 130 and 131. Row 132 lies below the track, so
  // nothing is filled. Values outside 0 to 100 are clamped.
  struct Case {
    int percent, first_filled_row;
    const char *label;
  } cases[] = {{50, 68, "50%"}, {0, 132, "0%"}, {100, 4, "100%"}, {1, 130, "1%"}, {250, 4, "100%"}, {-9, 132, "0%"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.percent);
    uint32_t start = s_now_ms;
    snes_osd_note_volume(c.percent);
    const uint32_t *px = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(snes_osd_volume_image(&px, &w, &h), 1);
    ASSERT_EQ(w, 60);
    ASSERT_EQ(h, 160);
    for (int y = 0; y < 136; y++)
      for (int x = 0; x < 60; x++) {
        uint32_t want = kBack;
        if (x >= 22 && x <= 37 && y >= 4 && y <= 131) want = y >= c.first_filled_row ? kFill : kTrack;
        // Marks on both sides of the track, two rows thick, at each quarter of its height: 4 + 32,
        // 4 + 64 and 4 + 96.
        if ((x == 20 || x == 21 || x == 38 || x == 39) &&
            (y == 36 || y == 37 || y == 68 || y == 69 || y == 100 || y == 101))
          want = 0xFFC0C0C0u;
        ASSERT_EQ(px[y * 60 + x], want) << "at (" << x << ", " << y << ")";
      }
    // The label, centred below the bar at twice the glyph size.
    int n = (int)strlen(c.label);
    for (int i = 0; i < n; i++) {
      // The font table starts at the space character, 0x20.
      const uint8_t *glyph = kFont8x8[c.label[i] - 0x20];
      for (int j = 0; j < 8; j++)
        for (int k = 0; k < 8; k++) {
          // n characters of 16 pixels centred on column 30 start at 30 - 8n. For "100%" that is
          // -2, so the first glyph loses two columns, which the next line skips.
          int x = 30 - 8 * n + 16 * i + 2 * k, y = 138 + 2 * j;
          if (x < 0 || x >= 60) continue;
          EXPECT_EQ(px[y * 60 + x], (glyph[j] >> k & 1) ? kFill : kBack) << c.label << " at " << x << "," << y;
        }
    }
    s_now_ms = start + 1499;
    EXPECT_EQ(snes_osd_volume_image(nullptr, nullptr, nullptr), 1);
    s_now_ms = start + 1500;
    // Asking is enough to expire the bar, and the same call still reports the present that removes
    // it.
    EXPECT_EQ(snes_osd_needs_present(), 1) << "the call that expires it";
    EXPECT_EQ(snes_osd_volume_image(nullptr, nullptr, nullptr), 0);
    snes_osd_present_done();
  }
}

TEST_F(Osd, DrawsThroughASoftwareRendererAt8x8) {
  SDL_Surface *surface = SDL_CreateRGBSurfaceWithFormat(0, 200, 100, 32, SDL_PIXELFORMAT_ARGB8888);
  ASSERT_NE(surface, nullptr) << SDL_GetError();
  SDL_Renderer *renderer = SDL_CreateSoftwareRenderer(surface);
  ASSERT_NE(renderer, nullptr) << SDL_GetError();
  // Black everywhere, so a pixel outside the image must read 0 once its alpha is masked off.
  SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
  SDL_RenderClear(renderer);

  snes_osd_draw_sdl(nullptr);
  snes_osd_draw_sdl(renderer);  // nothing to show
  snes_osd_push("AB", 1000);
  snes_osd_draw_sdl(renderer);
  // SDL may queue drawing commands. Presenting carries them out, so the surface can be read
  // afterwards.
  SDL_RenderPresent(renderer);

  Image want = OsdTextImage({"AB"});
  // The pitch is in bytes, hence the division by 4. Alpha is masked off and only the colour
  // compared.
  auto at = [&](int x, int y) {
    return static_cast<const uint32_t *>(surface->pixels)[(size_t)y * (surface->pitch / 4) + x] & 0xFFFFFFu;
  };
  // Mismatches are counted, so a wrong image gives one failure and not up to 20,000.
  int wrong = 0;
  for (int y = 0; y < 100; y++)
    for (int x = 0; x < 200; x++) {
      bool inside = x >= 8 && y >= 8 && x < 8 + want.w && y < 8 + want.h;
      uint32_t expected = inside ? want.px[(size_t)(y - 8) * want.w + (x - 8)] & 0xFFFFFFu : 0;
      wrong += at(x, y) != expected;
    }
  EXPECT_EQ(wrong, 0) << "the image at (8, 8), black elsewhere";
  EXPECT_EQ(at(8, 8), 0x202020u);
  // Image pixel (8, 4): past a margin of 4, with glyphs at twice their size, this is column 2 of
  // the glyph's top row.
  EXPECT_EQ(at(16, 12), 0xFFFFFFu) << "the top of the A";

  // A new size makes a new texture.
  snes_osd_push("ABCD", 1000);
  snes_osd_draw_sdl(renderer);
  SDL_RenderPresent(renderer);
  // Image column 71, the last of a four-character image 4 * 16 + 8 = 72 wide. The "AB" image was
  // only 40 wide, so its texture could not have reached this far.
  EXPECT_EQ(at(8 + 16 * 4 + 7, 20), 0x202020u);
  SDL_DestroyRenderer(renderer);
  SDL_FreeSurface(surface);

  // Another renderer after the first is gone.
  SDL_Surface *second = SDL_CreateRGBSurfaceWithFormat(0, 100, 50, 32, SDL_PIXELFORMAT_ARGB8888);
  // The fake clock has not moved, so "ABCD" is still showing. SDL textures belong to the renderer
  // that made them and are destroyed with it, so the display must make a new one here.
  SDL_Renderer *other = SDL_CreateSoftwareRenderer(second);
  ASSERT_NE(other, nullptr);
  snes_osd_draw_sdl(other);
  SDL_RenderPresent(other);
  EXPECT_EQ(static_cast<const uint32_t *>(second->pixels)[8 * (second->pitch / 4) + 8] & 0xFFFFFFu, 0x202020u);
  SDL_DestroyRenderer(other);
  SDL_FreeSurface(second);
}

}  // namespace
