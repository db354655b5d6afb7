// The on-screen display with a fake millisecond clock and performance
// counter: the status line and the message image, the frame-rate estimate,
// message lifetimes, the volume bar, and drawing through an SDL renderer.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_main_internal.h"
#include "host/snes_osd.h"
#include "state_tools_util.h"

namespace {

using state_tools::Image;
using state_tools::OsdTextImage;

uint32_t s_now_ms;
uint64_t s_counter;
uint64_t s_frequency = 1000000;

const SnesOsdClock kFakeClock = {[] { return s_now_ms; }, [] { return s_counter; }, [] { return s_frequency; }};

// The display with nothing shown, on the fake clock.
class Osd : public testing::Test {
 protected:
  void SetUp() override {
    snes_osd_set_clock(&kFakeClock);
    snes_osd_set_fps_visible(0);
    snes_osd_set_turbo(0);
    s_now_ms += 1000000;  // every message and the volume bar expire
    snes_osd_needs_present();
    snes_osd_present_done();
    ASSERT_EQ(snes_osd_needs_present(), 0);
  }
  void TearDown() override { snes_osd_set_clock(nullptr); }

  // Frames at a steady rate of frequency / step per second.
  static void Frames(int n, uint64_t step) {
    for (int i = 0; i < n; i++) {
      s_counter += step;
      snes_osd_note_frame();
    }
  }
};

Image Current() {
  const uint32_t *px = nullptr;
  Image img;
  if (snes_osd_image(&px, &img.w, &img.h) && px) img.px.assign(px, px + (size_t)img.w * img.h);
  return img;
}

::testing::AssertionResult Shows(const std::vector<std::string> &lines) {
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
    SetUp();
    snes_osd_set_turbo(c.turbo);
    if (c.message) snes_osd_push(c.message, 1000);
    EXPECT_TRUE(Shows(c.want));
    EXPECT_EQ(Current().h, c.height);
  }
  SetUp();
  const uint32_t *px = reinterpret_cast<const uint32_t *>(1);
  int w = 1, h = 1;
  EXPECT_EQ(snes_osd_image(&px, &w, &h), 0) << "nothing to show";
  EXPECT_EQ(px, nullptr);
  EXPECT_EQ(w + h, 0);
  snes_osd_push("", 1000);
  snes_osd_push(nullptr, 1000);
  EXPECT_EQ(snes_osd_image(nullptr, nullptr, nullptr), 0) << "empty and null messages are ignored";
}

// A notice wider than the picture wraps at blanks to the width given: a
// word longer than a line is broken, at most eight lines are shown, and the
// status line comes first.
TEST_F(Osd, MessagesWrapToTheWidthGiven) {
  const int k31 = 16 * 31 + 8, k4 = 16 * 4 + 8;
  const struct {
    const char *name;
    bool turbo;
    const char *message;
    int width;
    std::vector<std::string> want;
  } cases[] = {
      {"a notice of 43 characters in 31", false, "Waiting for the host: the match keys differ", k31,
       {"Waiting for the host: the match", "keys differ"}},
      {"blanks at the break are dropped", false, "one  two   three", 16 * 5 + 8, {"one", "two", "three"}},
      {"a word longer than a line is broken", false, "ABCDEFGHIJ KL", k4, {"ABCD", "EFGH", "IJ", "KL"}},
      {"after the status line", true, "Resynchronising with the other players", k31,
       {"TURBO", "Resynchronising with the other", "players"}},
      {"eight lines at most", false, "A B C D E F G H I J", 16 + 8, {"A", "B", "C", "D", "E", "F", "G", "H"}},
      {"no width: 64 characters a line", false, "Waiting for the host: the match keys differ", 0,
       {"Waiting for the host: the match keys differ"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    snes_osd_set_turbo(c.turbo);
    snes_osd_push(c.message, 1000);
    const uint32_t *px = nullptr;
    Image got;
    ASSERT_EQ(snes_osd_image_within(c.width, &px, &got.w, &got.h), 1);
    got.px.assign(px, px + (size_t)got.w * got.h);
    const Image want = OsdTextImage(c.want);
    EXPECT_LE(got.w, c.width > 0 ? c.width : 16 * 64 + 8);
    ASSERT_EQ(got.w, want.w);
    ASSERT_EQ(got.h, want.h);
    EXPECT_TRUE(got.px == want.px);
    // The widest image again: one line.
    EXPECT_TRUE(Shows(c.turbo ? std::vector<std::string>{"TURBO", c.message} : std::vector<std::string>{c.message}));
    snes_osd_set_turbo(0);
  }
}

// On the game's 256-pixel picture, drawn at half size, a notice of 43
// characters wraps into two lines that end before the right edge (its
// 2-pixel margin kept), where it would run 92 pixels past it in one line.
TEST_F(Osd, TheNoticeOnThePictureWrapsWithinIt) {
  const uint32_t kGreen = 0xFF00FF00u;
  std::vector<uint32_t> frame(256 * 224, kGreen);
  snes_osd_push("Waiting for the host: the match keys differ", 1000);
  ComposeOsd(frame.data(), 256 * 4, 256, 224, 2);
  auto at = [&](int x, int y) { return frame[(size_t)y * 256 + x]; };
  EXPECT_EQ(at(2, 2), 0xFF202020u) << "the notice's panel";
  EXPECT_EQ(at(1, 2), kGreen) << "its left margin";
  int right = 0;
  for (int x = 0; x < 256; x++)
    if (at(x, 3) != kGreen) right = x;
  EXPECT_EQ(right, 2 + (16 * 31 + 8) / 2 - 1) << "31 characters a line";
  EXPECT_EQ(at(2, 2 + 42 / 2 - 1), 0xFF202020u) << "two lines";
  EXPECT_EQ(at(2, 2 + 42 / 2), kGreen);
}

TEST_F(Osd, FrameRateEstimate) {
  s_frequency = 600000;
  snes_osd_set_fps_visible(1);
  EXPECT_EQ(snes_osd_fps(), 0.0f) << "no frame yet";
  Frames(11, 10000);  // the first only starts the clock
  EXPECT_FLOAT_EQ(snes_osd_fps(), 60.0f) << "average * 64 / 10 after 10 frames";
  EXPECT_TRUE(Shows({"60 FPS"}));
  Frames(64, 20000);
  EXPECT_NEAR(snes_osd_fps(), 30.0f, 1e-3) << "the last 64 once the ring is full";

  // 59.7 with turbo on reads 60.
  s_frequency = 597000;
  snes_osd_toggle_fps();
  snes_osd_toggle_fps();  // back on: the history starts again
  EXPECT_EQ(snes_osd_fps(), 0.0f);
  Frames(2, 10000);
  snes_osd_set_turbo(1);
  EXPECT_NEAR(snes_osd_fps(), 59.7f, 1e-4);
  EXPECT_TRUE(Shows({"60 FPS  TURBO"}));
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
    uint32_t start = s_now_ms;
    snes_osd_push("HELLO", c.duration);
    s_now_ms = start + (uint32_t)c.lasts - 1;
    EXPECT_EQ(snes_osd_needs_present(), 1);
    EXPECT_TRUE(Shows({"HELLO"}));
    s_now_ms = start + (uint32_t)c.lasts;
    EXPECT_EQ(snes_osd_image(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(snes_osd_needs_present(), 1) << "once more to clear it";
    snes_osd_present_done();
    EXPECT_EQ(snes_osd_needs_present(), 0);
  }

  // Deadlines compare by signed difference across the clock's wrap.
  s_now_ms = 0xFFFFFF00u;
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
  s_now_ms += 1999;
  EXPECT_TRUE(Shows({"Slot 6 empty"}));
  s_now_ms += 1;
  EXPECT_EQ(snes_osd_image(nullptr, nullptr, nullptr), 0);
}

TEST_F(Osd, VolumeBar) {
  const uint32_t kBack = 0xC0202020u, kTrack = 0xFF505050u, kFill = 0xFFFFFFFFu;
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
        if ((x == 20 || x == 21 || x == 38 || x == 39) &&
            (y == 36 || y == 37 || y == 68 || y == 69 || y == 100 || y == 101))
          want = 0xFFC0C0C0u;
        ASSERT_EQ(px[y * 60 + x], want) << "at (" << x << ", " << y << ")";
      }
    // The label, centred below the bar at twice the glyph size.
    int n = (int)strlen(c.label);
    for (int i = 0; i < n; i++) {
      const uint8_t *glyph = kFont8x8[c.label[i] - 0x20];
      for (int j = 0; j < 8; j++)
        for (int k = 0; k < 8; k++) {
          int x = 30 - 8 * n + 16 * i + 2 * k, y = 138 + 2 * j;
          if (x < 0 || x >= 60) continue;
          EXPECT_EQ(px[y * 60 + x], (glyph[j] >> k & 1) ? kFill : kBack) << c.label << " at " << x << "," << y;
        }
    }
    s_now_ms = start + 1499;
    EXPECT_EQ(snes_osd_volume_image(nullptr, nullptr, nullptr), 1);
    s_now_ms = start + 1500;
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
  SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255);
  SDL_RenderClear(renderer);

  snes_osd_draw_sdl(nullptr);
  snes_osd_draw_sdl(renderer);  // nothing to show
  snes_osd_push("AB", 1000);
  snes_osd_draw_sdl(renderer);
  SDL_RenderPresent(renderer);

  Image want = OsdTextImage({"AB"});
  auto at = [&](int x, int y) {
    return static_cast<const uint32_t *>(surface->pixels)[(size_t)y * (surface->pitch / 4) + x] & 0xFFFFFFu;
  };
  int wrong = 0;
  for (int y = 0; y < 100; y++)
    for (int x = 0; x < 200; x++) {
      bool inside = x >= 8 && y >= 8 && x < 8 + want.w && y < 8 + want.h;
      uint32_t expected = inside ? want.px[(size_t)(y - 8) * want.w + (x - 8)] & 0xFFFFFFu : 0;
      wrong += at(x, y) != expected;
    }
  EXPECT_EQ(wrong, 0) << "the image at (8, 8), black elsewhere";
  EXPECT_EQ(at(8, 8), 0x202020u);
  EXPECT_EQ(at(16, 12), 0xFFFFFFu) << "the top of the A";

  // A new size makes a new texture.
  snes_osd_push("ABCD", 1000);
  snes_osd_draw_sdl(renderer);
  SDL_RenderPresent(renderer);
  EXPECT_EQ(at(8 + 16 * 4 + 7, 20), 0x202020u);

  // A notice wider than the output wraps to end 8 pixels before its edge
  // (11 characters in 200 pixels).
  SDL_RenderClear(renderer);
  snes_osd_push("Waiting for P2 (no answer yet)", 1000);
  snes_osd_draw_sdl(renderer);
  SDL_RenderPresent(renderer);
  want = OsdTextImage({"Waiting for", "P2 (no", "answer yet)"});
  wrong = 0;
  for (int y = 0; y < 100; y++)
    for (int x = 0; x < 200; x++) {
      bool inside = x >= 8 && y >= 8 && x < 8 + want.w && y < 8 + want.h;
      uint32_t expected = inside ? want.px[(size_t)(y - 8) * want.w + (x - 8)] & 0xFFFFFFu : 0;
      wrong += at(x, y) != expected;
    }
  EXPECT_EQ(wrong, 0) << "the wrapped notice at (8, 8), black elsewhere";
  SDL_DestroyRenderer(renderer);
  SDL_FreeSurface(surface);

  // Another renderer after the first is gone.
  SDL_Surface *second = SDL_CreateRGBSurfaceWithFormat(0, 100, 50, 32, SDL_PIXELFORMAT_ARGB8888);
  SDL_Renderer *other = SDL_CreateSoftwareRenderer(second);
  ASSERT_NE(other, nullptr);
  snes_osd_draw_sdl(other);
  SDL_RenderPresent(other);
  EXPECT_EQ(static_cast<const uint32_t *>(second->pixels)[8 * (second->pitch / 4) + 8] & 0xFFFFFFu, 0x202020u);
  SDL_DestroyRenderer(other);
  SDL_FreeSurface(second);
}

}  // namespace
