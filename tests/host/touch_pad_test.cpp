// The touch pad: its switches, the hit test over the layout in landscape and
// portrait, fingers, hiding on other input, test points, and the SDL
// renderer's portrait picture drawn with the pad under SDL's dummy video
// driver (the window's own framebuffer holds what was presented).
#include <gtest/gtest.h>

#include <SDL2/SDL.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "host/host_main_internal.h"
#include "host/host_video.h"
#include "host/qor_config.h"
#include "host/touch_pad.h"
#include "host_test_env.h"

namespace {

enum : uint16_t { kB = 0x1, kY = 0x2, kSelect = 0x4, kStart = 0x8, kUp = 0x10, kDown = 0x20, kLeft = 0x40,
                  kRight = 0x80, kA = 0x100, kX = 0x200, kL = 0x400, kR = 0x800 };

// Sets the three switches (null: unset) and reads them.
void Init(const char *on, const char *points = nullptr, const char *from = nullptr) {
  const char *names[] = {"QUILLFEN_TOUCH_PAD", "QUILLFEN_TOUCH_PAD_TEST", "QUILLFEN_TOUCH_PAD_TEST_FROM"};
  const char *values[] = {on, points, from};
  for (int i = 0; i < 3; i++) {
    if (values[i])
      setenv(names[i], values[i], 1);
    else
      unsetenv(names[i]);
  }
  touch_pad_init();
}

SDL_Event Finger(uint32_t type, SDL_FingerID id, float x, float y) {
  SDL_Event e = {};
  e.type = type;
  e.tfinger.fingerId = id;
  e.tfinger.x = x;
  e.tfinger.y = y;
  return e;
}

class TouchPad : public testing::Test {
 protected:
  void TearDown() override { Init(nullptr); }
};

TEST_F(TouchPad, TheSwitchIsOnForAnyTextThatDoesNotStartWithZero) {
  struct Case {
    const char *value;
    bool on;
  } cases[] = {{nullptr, false}, {"", false}, {"0", false}, {"0yes", false}, {"1", true}, {"yes", true}};
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    Init(c.value);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(touch_pad_enabled(), c.on) << (c.value ? c.value : "(unset)");
    EXPECT_EQ(err, c.on ? "[touch_pad] on-screen controller enabled\n" : "");
  }
  testing::internal::CaptureStderr();
  Init("1", "0.5,0.5;junk;0.1,0.1");
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[touch_pad] on-screen controller enabled (test fingers)\n");
}

// A 1280 x 720 output: S = 720, the d-pad centre at (176.4, 543.6) with
// R = 144, the face cluster at (1100, 540).
TEST_F(TouchPad, HitTestFollowsTheLayout) {
  const float cx = 176.4f, cy = 543.6f, d = 100 / sqrtf(2);
  struct Case {
    const char *name;
    int w, h;
    float x, y;
    uint16_t want;
  } cases[] = {
      {"d-pad centre", 1280, 720, cx, cy, 0},
      {"100 px right", 1280, 720, cx + 100, cy, kRight},
      {"100 px at 45 degrees up-right", 1280, 720, cx + d, cy - d, kRight | kUp},
      {"100 px down-left", 1280, 720, cx - d, cy + d, kLeft | kDown},
      {"190 px left", 1280, 720, cx - 190, cy, kLeft},
      {"200 px left", 1280, 720, cx - 200, cy, 0},
      {"A", 1280, 720, 1100 + 93.6f, 540, kA},
      {"B", 1280, 720, 1100, 540 + 93.6f, kB},
      {"the face cluster's centre", 1280, 720, 1100, 540, 0},
      {"L at the top left", 1280, 720, 20, 20, kL},
      {"R at the top right", 1280, 720, 1260, 20, kR},
      {"Select", 1280, 720, 640 - 80, 720 - 50, kSelect},
      {"Start", 1280, 720, 640 + 80, 720 - 50, kStart},
      {"the middle of the picture", 1280, 720, 640, 300, 0},
      // Portrait, S = 720: shoulders from y 754.4, Select and Start from 876.8,
      // the d-pad's top at 959.6.
      {"portrait L above Select and Start", 720, 1280, 32.4f + 100, 754.4f + 40, kL},
      {"portrait R", 720, 1280, 720 - 132.4f, 754.4f + 40, kR},
      {"portrait Select", 720, 1280, 360 - 165.6f + 68, 876.8f + 23, kSelect},
      {"portrait Start", 720, 1280, 360 + 28.8f + 68, 876.8f + 23, kStart},
      {"portrait top left is free", 720, 1280, 20, 20, 0},
      {"no width", 0, 720, 0, 0, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(touch_pad_hit(c.w, c.h, c.x, c.y), c.want) << c.name;
}

TEST_F(TouchPad, FingersPressUntilLiftedAndOtherInputHidesThePad) {
  Init("1");
  SDL_Event key = {};
  key.type = SDL_KEYDOWN;
  EXPECT_FALSE(touch_pad_handle_event(&key));
  EXPECT_FALSE(touch_pad_handle_event(nullptr));
  touch_pad_draw(nullptr, 1280, 720);  // records the output size only

  SDL_Event down = Finger(SDL_FINGERDOWN, 7, (176.4f + 100) / 1280, 543.6f / 720);
  EXPECT_TRUE(touch_pad_handle_event(&down));
  EXPECT_EQ(touch_pad_buttons(), kRight);
  SDL_Event move = Finger(SDL_FINGERMOTION, 7, (176.4f - 100) / 1280, 543.6f / 720);
  EXPECT_TRUE(touch_pad_handle_event(&move));
  EXPECT_EQ(touch_pad_buttons(), kLeft);
  SDL_Event stranger_up = Finger(SDL_FINGERUP, 99, 0.5f, 0.5f);
  EXPECT_TRUE(touch_pad_handle_event(&stranger_up)) << "taken, changing nothing";
  EXPECT_EQ(touch_pad_buttons(), kLeft);

  touch_pad_note_other_input();
  EXPECT_EQ(touch_pad_buttons(), 0) << "hidden, finger lifted";
  SDL_Event select = Finger(SDL_FINGERDOWN, 8, 560.0f / 1280, 670.0f / 720);
  EXPECT_TRUE(touch_pad_handle_event(&select));
  EXPECT_EQ(touch_pad_buttons(), kSelect) << "shown again, only the new finger";
  SDL_Event up = Finger(SDL_FINGERUP, 8, 0, 0);
  touch_pad_handle_event(&up);
  EXPECT_EQ(touch_pad_buttons(), 0);

  // Ten fingers at most: an eleventh on Start is not seen.
  for (int i = 0; i < 10; i++) {
    SDL_Event e = Finger(SDL_FINGERDOWN, 100 + i, 0.5f, 0.4f);
    touch_pad_handle_event(&e);
  }
  SDL_Event start = Finger(SDL_FINGERDOWN, 200, 720.0f / 1280, 670.0f / 720);
  EXPECT_TRUE(touch_pad_handle_event(&start));
  EXPECT_EQ(touch_pad_buttons(), 0);

  Init("");
  EXPECT_FALSE(touch_pad_handle_event(&down)) << "off: finger events go on";
  EXPECT_EQ(touch_pad_buttons(), 0);
}

TEST_F(TouchPad, TestPointsPressFromTheirDrawCountAndKeepThePadShown) {
  Init("1", "0.2159,0.755", "3");
  EXPECT_EQ(touch_pad_buttons(), 0) << "draw count 0";
  for (int i = 0; i < 3; i++) touch_pad_draw(nullptr, 1280, 720);
  EXPECT_EQ(touch_pad_buttons(), kRight);
  touch_pad_note_other_input();
  EXPECT_EQ(touch_pad_buttons(), kRight);
}

// The SDL renderer in a 720 x 1280 window: the 4:3 picture (720 x 540)
// would sit at y 370; with the pad it moves up to 4 % of the height, y 51,
// and the pad is drawn over the bottom.
TEST_F(TouchPad, APortraitWindowMovesThePictureUpAndDrawsThePad) {
  hostenv::ScopedEnv driver("SDL_VIDEODRIVER", "dummy");
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  Config saved = g_config;
  g_config.output_method = 1;
  g_config.display_aspect = 0;
  g_config.ignore_aspect_ratio = 0;
  g_config.shader = nullptr;
  SDL_Window *window = SDL_CreateWindow("pad", 0, 0, 720, 1280, 0);
  ASSERT_TRUE(window) << SDL_GetError();
  ASSERT_TRUE(SdlRenderer_Init(window));

  struct Case {
    const char *on;
    int top;
  } cases[] = {{"", 370}, {"1", 51}};
  for (const Case &c : cases) {
    Init(c.on);
    uint32_t *pixels = nullptr;
    int pitch = 0;
    SdlRenderer_BeginDraw(256, 224, &pixels, &pitch);
    ASSERT_TRUE(pixels);
    for (int y = 0; y < 224; y++)
      for (int x = 0; x < 256; x++) pixels[y * (pitch / 4) + x] = 0xFFFF0000u;
    SdlRenderer_EndDraw();
    SDL_Surface *surface = SDL_GetWindowSurface(window);
    ASSERT_TRUE(surface);
    ASSERT_EQ(surface->format->BytesPerPixel, 4);
    auto at = [&](int x, int y) {
      uint32_t p = static_cast<const uint32_t *>(surface->pixels)[y * (surface->pitch / 4) + x];
      uint8_t r, g, b;
      SDL_GetRGB(p, surface->format, &r, &g, &b);
      return (uint32_t)r << 16 | g << 8 | b;
    };
    EXPECT_EQ(at(360, c.top - 1), 0u) << c.on;
    EXPECT_EQ(at(360, c.top), 0xFF0000u) << c.on;
    EXPECT_EQ(at(360, c.top + 539), 0xFF0000u) << c.on;
    EXPECT_EQ(at(360, c.top + 540), 0u) << c.on;
    // The d-pad's disc and cross over the black below the picture.
    uint32_t dpad = at(176, 1280 - 176);
    if (c.on[0])
      EXPECT_GT(dpad & 0xFF, 40u) << std::hex << dpad;
    else
      EXPECT_EQ(dpad, 0u);
  }
  SdlRenderer_Destroy();
  SDL_DestroyWindow(window);
  SDL_Quit();
  g_config = saved;
}

}  // namespace
