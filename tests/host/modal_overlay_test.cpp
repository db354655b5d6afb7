// The modal overlays' pieces that need no window: the filmstrip's pad
// navigation between pumps, and the frozen picture composed under the
// save-state browser through a renderer that only hands out a buffer.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "host/host_descriptor.h"
#include "host/host_main_internal.h"
#include "host/host_startup.h"
#include "host/host_video.h"
#include "host/snes_savestate_menu.h"
#include "host_test_env.h"

namespace {

// Checks two parts of the modal overlays without a window. Pad states with made-up clock times go
// through the filmstrip's navigation, and the actions of each pump are compared in order. For the
// frozen picture, the global renderer table is swapped for one that draws into a plain buffer, the
// save-state browser is opened, and one present call is read back pixel by pixel. The renderer
// table, the startup game and the video sizes are globals, so the fixture sets them up before a
// test and puts them back after it.
enum : uint32_t { kB = 0x001, kLeft = 0x040, kRight = 0x080, kA = 0x100 };

TEST(RewindFilmstrip, PadStepsOnPressThenRepeatsAfter350MsEvery90) {
  struct Pump {
    // The pad value is what is held at that moment, not what changed, and ms is a running clock,
    // so presses and delays come from comparing pumps. For Right pressed at 1000 the repeats fall
    // at 1350, 1440 and 1530; 1349 and 1439 are one short.
    uint32_t pad, ms;
    std::vector<int> want;
  };
  const int back = kRewindNavBack, fwd = kRewindNavForward;
  struct Case {
    const char *what;
    std::vector<Pump> pumps;
  } cases[] = {
      {"Right held",
       {{kRight, 1000, {fwd}},
        {kRight, 1100, {}},
        {kRight, 1349, {}},
        {kRight, 1350, {fwd}},
        {kRight, 1439, {}},
        {kRight, 1440, {fwd}},
        {kRight, 1530, {fwd}}}},
      {"Left held", {{kLeft, 50, {back}}, {kLeft, 399, {}}, {kLeft, 400, {back}}, {kLeft, 490, {back}}}},
      {"Left and Right together step once each and never repeat",
       {{kLeft | kRight, 0, {back, fwd}}, {kLeft | kRight, 400, {}}, {kLeft | kRight, 900, {}}}},
      {"A and B in one pump commit, then close", {{kA | kB, 0, {kRewindNavCommit, kRewindNavClose}}}},
      {"a release starts the delay again",
       {{kRight, 0, {fwd}}, {0, 100, {}}, {kRight, 200, {fwd}}, {kRight, 500, {}}, {kRight, 550, {fwd}}}},
      {"turning from Right to Left", {{kRight, 0, {fwd}}, {kLeft, 360, {back}}, {kLeft, 700, {}}, {kLeft, 710, {back}}}},
  };
  for (const Case &c : cases) {
    // A zeroed state means nothing was held before, so a button in a case's first pump counts as a
    // press. The delay belongs to the latest press: Left taken up at 360 repeats at 710.
    RewindNav nav = {};
    for (size_t i = 0; i < c.pumps.size(); i++) {
      int actions[5];
      int n = RewindNavPump(&nav, c.pumps[i].pad, c.pumps[i].ms, actions);
      EXPECT_EQ(std::vector<int>(actions, actions + n), c.pumps[i].want) << c.what << ", pump " << i;
    }
  }
}

// Hands out a w x h buffer with a few spare words after each row.
struct BufferRenderer {
  // The renderer table holds plain functions with no object behind them, so the state has to be
  // static and carries over from test to test.
  static inline std::vector<uint32_t> buffer;
  static inline int pitch_pixels, width, height, begins, ends;
  static inline bool give_buffer;
  static bool Init(SDL_Window *) { return true; }
  static void Nothing(void) {}
  static void OutputSize(int *w, int *h) { *w = *h = 0; }
  static void BeginDraw(int w, int h, uint32_t **pixels, int *pitch) {
    begins++;
    // The pitch is wider than the picture, so code that takes rows to be width pixels apart puts
    // them in the wrong place.
    width = w, height = h, pitch_pixels = w + 3;
    // Refilled at each draw, so a pixel that was not written shows up as 0xDEADBEEF, the spare
    // words included.
    buffer.assign((size_t)pitch_pixels * h, 0xDEADBEEF);
    *pixels = give_buffer ? buffer.data() : nullptr;
    *pitch = give_buffer ? pitch_pixels * 4 : 0;
  }
  static void EndDraw(void) { ends++; }
  // An x from width to width + 2 reads the spare words after a row.
  static uint32_t At(int x, int y) { return buffer[(size_t)y * pitch_pixels + x]; }
};

class FrozenPicture : public testing::Test {
 protected:
  void SetUp() override {
    saved_funcs_ = g_renderer_funcs;
    saved_game_ = g_host_startup.game;
    g_host_startup.game = nullptr;
    g_renderer_funcs = {BufferRenderer::Init,      BufferRenderer::Nothing, BufferRenderer::OutputSize,
                        BufferRenderer::BeginDraw, BufferRenderer::EndDraw, BufferRenderer::Nothing};
    BufferRenderer::begins = BufferRenderer::ends = 0;
    BufferRenderer::give_buffer = true;
    g_host_video.frozen_w = g_host_video.frozen_h = 0;  // earlier tests may leave a frozen frame
    ASSERT_TRUE(cwd_.ok());
    // The empty pad goes first, so that 0x804 arrives as a change whatever an earlier test left
    // held. If the browser does not open, the test body is skipped but TearDown still runs.
    snes_savestate_menu_poll_open(0);
    ASSERT_TRUE(snes_savestate_menu_poll_open(0x804));
  }
  void TearDown() override {
    snes_savestate_menu_poll_open(0);
    snes_savestate_menu_close();
    g_renderer_funcs = saved_funcs_;
    g_host_startup.game = saved_game_;
    g_host_video.frozen_w = g_host_video.frozen_h = 0;
    g_host_video.snes_width = 256;
    g_host_video.snes_height = 224;
  }
  hostenv::TempDir dir_;
  // Must be declared after dir_, whose path it reads; it is also destroyed first.
  hostenv::ScopedCwd cwd_{dir_.path()};
  RendererFuncs saved_funcs_;
  const SnesDesktopDescriptor *saved_game_;
};

// The browser's 512 x 448 panel fitted into a 200 x 100 output is 114 x 99
// at x 43; the columns beside it show the frozen frame enlarged two times.
TEST_F(FrozenPicture, TheFrameIsEnlargedTwoTimesBesideTheBrowserPanel) {
  g_host_video.frozen_w = 100;
  g_host_video.frozen_h = 50;
  // The multiplication scatters the values so that neighbouring pixels differ and a shift by one
  // row or column is caught. The top byte keeps them opaque.
  for (int i = 0; i < 100 * 50; i++) g_host_video.frozen_frame[i] = 0xFF000000u | (uint32_t)(i * 2654435761u >> 8);
  PresentFrozenWithOverlay();
  ASSERT_EQ(BufferRenderer::begins, 1);
  EXPECT_EQ(BufferRenderer::ends, 1);
  ASSERT_EQ(BufferRenderer::width, 200);
  ASSERT_EQ(BufferRenderer::height, 100);
  const uint32_t *panel = nullptr;
  int pw = 0, ph = 0;
  ASSERT_TRUE(snes_savestate_menu_overlay_image(&panel, &pw, &ph));
  for (int y = 0; y < 100; y++) {
    // The panel covers columns 43 to 156, so 42 and 157 are the nearest ones outside it.
    for (int x : {0, 1, 20, 41, 42, 157, 158, 199})
      ASSERT_EQ(BufferRenderer::At(x, y), g_host_video.frozen_frame[(y / 2) * 100 + x / 2]) << x << "," << y;
    // The panel is 99 rows high from the top: opaque, nearest-scaled.
    uint32_t want = y < 99 ? panel[(y * ph / 99) * pw + (100 - 43) * pw / 114] : g_host_video.frozen_frame[49 * 100 + 50];
    // Column 100 is 57 of 114 into the panel, hence its middle column. Row 99 lies below the panel
    // and shows the frozen frame's row 49.
    EXPECT_EQ(BufferRenderer::At(100, y), want) << "row " << y;
    EXPECT_EQ(BufferRenderer::At(200, y), 0xDEADBEEFu) << "nothing past the row";
  }
}

TEST_F(FrozenPicture, WithoutAFrozenFrameTheCurrentFrameSizeIsCleared) {
  // SetUp left the frozen size at 0, so the size comes from these fields, doubled to 128 x 64. The
  // pixels beside the panel must be 0 rather than the fill value, which shows they were cleared.
  g_host_video.snes_width = 64;
  g_host_video.snes_height = 32;
  PresentFrozenWithOverlay();
  ASSERT_EQ(BufferRenderer::width, 128);
  ASSERT_EQ(BufferRenderer::height, 64);
  // The panel is 73 wide at x 27.
  for (int y = 0; y < 64; y++)
    for (int x : {0, 26, 100, 127}) ASSERT_EQ(BufferRenderer::At(x, y), 0u) << x << "," << y;
}

TEST_F(FrozenPicture, ARendererWithoutABufferOnlyEndsTheDraw) {
  // The draw has begun even though no pixels were handed out, so it must still be ended, with
  // nothing written through the null pointer.
  BufferRenderer::give_buffer = false;
  PresentFrozenWithOverlay();
  EXPECT_EQ(BufferRenderer::begins, 1);
  EXPECT_EQ(BufferRenderer::ends, 1);
}

}  // namespace
