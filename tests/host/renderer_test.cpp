// The renderer list and the choice of a back end, and the letterboxed
// picture rectangle both back ends draw into.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_descriptor.h"
#include "host/host_main_internal.h"
#include "host/host_startup.h"
#include "host/host_video.h"
#include "host/opengl.h"
#include "host/qor_config.h"

namespace {

// Saves and restores the configuration fields and the descriptor these tests change.
class RendererTest : public testing::Test {
 protected:
  // The whole configuration is saved before it is changed. Only fields that would steer the tests
  // by default are cleared; display_aspect, vsync and disable_frame_delay keep their values until
  // a test sets them.
  void SetUp() override {
    saved_config_ = g_config;
    saved_game_ = g_host_startup.game;
    g_host_startup.game = nullptr;
    g_config.ignore_aspect_ratio = 0;
    g_config.renderer[0] = 0;
    g_config.output_method = 0;
  }
  // Restoring the game pointer matters as much as the configuration: the viewport test points it
  // at a descriptor on its own stack, which is gone once the test returns.
  void TearDown() override {
    g_config = saved_config_;
    g_host_startup.game = saved_game_;
  }
  Config saved_config_;
  const SnesDesktopDescriptor *saved_game_;
};

// 8:7 on 1280x720 gives 720 * 8 / 7 = 822.9, rounded to 823, and x = (1280 - 823) / 2 = 228 with
// the half dropped. At 700 rows the picture is 800 wide and one source pixel covers 700 / 224 =
// 3.125 columns, so a gap of 3 is filled and a gap of 5 is kept.
TEST_F(RendererTest, PictureRectangleKeepsTheAspectAndFillsGapsNarrowerThanAPixel) {
  struct Case {
    const char *name;
    // Frame size, output size, then the configuration values. The rows show aspect 0 as 4:3, 1 as
    // 8:7 and 2 as 1:1 for a 256-wide frame; a 512-wide frame doubles the width, so 8:7 becomes
    // 16:7 and 1280 columns need 560 rows.
    int fw, fh, ow, oh, aspect, ignore;
    SnesHostRect want;
  } cases[] = {
      {"4:3 on 1280x720", 256, 224, 1280, 720, 0, 0, {160, 0, 960, 720}},
      {"8:7 on 1280x720", 256, 224, 1280, 720, 1, 0, {228, 0, 823, 720}},
      {"8:7 on 1000x700 leaves 200 columns", 256, 224, 1000, 700, 1, 0, {100, 0, 800, 700}},
      {"8:7, 3 columns wider than the picture, filled", 256, 224, 803, 700, 1, 0, {0, 0, 803, 700}},
      {"8:7, 5 columns wider than the picture, kept", 256, 224, 805, 700, 1, 0, {2, 0, 800, 700}},
      {"1:1 on a tall output", 256, 224, 720, 1280, 2, 0, {0, 280, 720, 720}},
      {"4:3 on portrait 720x1280", 256, 224, 720, 1280, 0, 0, {0, 370, 720, 540}},
      {"ignoring the aspect covers the output", 256, 224, 1280, 720, 0, 1, {0, 0, 1280, 720}},
      {"no output yet", 256, 224, 0, 0, 0, 0, {0, 0, 1, 1}},
      {"widescreen frame", 512, 224, 1280, 720, 1, 0, {0, 80, 1280, 560}},
  };
  for (const Case &c : cases) {
    g_config.display_aspect = (uint8_t)c.aspect;
    g_config.ignore_aspect_ratio = (uint8_t)c.ignore;
    SnesHostRect r;
    // An output of 0x0 must still give a 1x1 rectangle, so a caller does not get an empty one
    // before the window has a size.
    RendererPictureRect(c.fw, c.fh, c.ow, c.oh, &r);
    EXPECT_EQ(r.x, c.want.x) << c.name;
    EXPECT_EQ(r.y, c.want.y) << c.name;
    EXPECT_EQ(r.w, c.want.w) << c.name;
    EXPECT_EQ(r.h, c.want.h) << c.name;
  }
}

// Changes y alone, so a test can tell the hook's effect from the rectangle that was computed
// before it.
void MoveDown(int, int, int, int, SnesHostRect *r) { r->y += 10; }

TEST_F(RendererTest, TheGamesViewportHookHasTheLastWord) {
  // Zeroed first, so the descriptor's other members are empty and the viewport hook is the one
  // thing the game adds.
  SnesDesktopDescriptor desc = {};
  desc.display_name = "viewport";
  desc.viewport = MoveDown;
  g_host_startup.game = &desc;
  SnesHostRect r;
  RendererPictureRect(256, 224, 1280, 720, &r);
  // Without the hook this output gives y = 0 and a width of 960. Seeing 10 and 960 shows that the
  // hook receives the finished rectangle and edits it in place.
  EXPECT_EQ(r.y, 10);
  EXPECT_EQ(r.w, 960);
}

TEST_F(RendererTest, ListStartsWithAutoAndOpenGLAndHidesTheGLDrivers) {
  RendererEnumerate();
  // An assertion, not an expectation, because the lines below read entries 0 and 1. The upper end
  // is left open, since the remaining entries depend on the render drivers SDL offers.
  ASSERT_GE(g_host_video.renderer_count, 2);
  EXPECT_STREQ(g_host_video.renderer_id[0], "auto");
  EXPECT_STREQ(g_host_video.renderer_label[0], "Auto");
  EXPECT_STREQ(g_host_video.renderer_id[1], "opengl");
  EXPECT_STREQ(g_host_video.renderer_label[1], "OpenGL");
  // Starts at 2 because entry 1 is the OpenGL back end itself; a second "opengl" further down
  // would be SDL's driver of that name.
  for (int i = 2; i < g_host_video.renderer_count; i++) {
    EXPECT_STRNE(g_host_video.renderer_id[i], "opengl");
    EXPECT_STRNE(g_host_video.renderer_id[i], "opengles2");
    EXPECT_STREQ(g_host_video.renderer_label_ptr[i], g_host_video.renderer_label[i]);
    // The label is checked only where the driver exists, so a build without the software driver
    // still passes.
    if (!strcmp(g_host_video.renderer_id[i], "software")) {
      EXPECT_STREQ(g_host_video.renderer_label[i], "Software");
    }
  }
}

// A renderer name that is not empty decides, and OutputMethod counts only when it is empty.
// RendererApply then writes both fields back in agreement: "auto" with method 2 ends as method 0,
// and "opengl" with method 0 ends as method 2. Names are compared with case, so "OpenGL" is
// unknown and falls back to Auto.
TEST_F(RendererTest, ChoiceFollowsRendererThenOutputMethod) {
  struct Case {
    const char *renderer;
    int output_method;
    const char *want_id;
    int want_output_method;
    bool warns;
  } cases[] = {
      {"vulkan", 0, "auto", 0, true},   {"", 2, "opengl", 2, false},   {"", 1, "software", 1, false},
      {"", 0, "auto", 0, false},        {"auto", 2, "auto", 0, false}, {"OpenGL", 0, "auto", 0, true},
      {"opengl", 0, "opengl", 2, false},
  };
  for (const Case &c : cases) {
    snprintf(g_config.renderer, sizeof(g_config.renderer), "%s", c.renderer);
    g_config.output_method = (uint8_t)c.output_method;
    // The capture ends before RendererApply runs, so the text compared below comes from the choice
    // alone.
    testing::internal::CaptureStderr();
    int index = RendererChoose();
    std::string err = testing::internal::GetCapturedStderr();
    RendererApply(index);
    SCOPED_TRACE(testing::Message() << "Renderer '" << c.renderer << "', OutputMethod " << c.output_method);
    EXPECT_STREQ(g_host_video.renderer_id[index], c.want_id);
    EXPECT_STREQ(g_config.renderer, c.want_id);
    EXPECT_EQ(g_config.output_method, c.want_output_method);
    std::string warning =
        std::string("[video] Renderer '") + c.renderer + "' is not available in this build; using Auto\n";
    // The whole of stderr is compared, so a choice that should be silent fails on any output.
    EXPECT_EQ(err, c.warns ? warning : "");
  }
}

// VSync 2 asks for adaptive sync, which is interval -1. With the frame delay disabled the result
// is 0 whatever VSync says.
TEST_F(RendererTest, SwapIntervalFollowsVsyncUnlessTheFrameDelayIsOff) {
  struct Case {
    int vsync, disable_frame_delay, want;
  } cases[] = {{0, 0, 0}, {1, 0, 1}, {2, 0, -1}, {1, 1, 0}, {2, 1, 0}};
  for (const Case &c : cases) {
    g_config.vsync = (uint8_t)c.vsync;
    g_config.disable_frame_delay = (uint8_t)c.disable_frame_delay;
    EXPECT_EQ(VSyncInterval(), c.want) << "VSync " << c.vsync << ", DisableFrameDelay " << c.disable_frame_delay;
  }
}

// ---- OpenGL back end (no context needed)

std::vector<int> g_swap_calls;
bool g_swap_refuses_adaptive;

// The call is recorded before the answer is given, so a refused -1 also shows in the list.
// Intervals of 0 and above succeed even while adaptive sync is refused.
int RecordSwapInterval(int interval) {
  g_swap_calls.push_back(interval);
  return interval < 0 && g_swap_refuses_adaptive ? -1 : 0;
}

// The rows without a host interval come first on purpose of order: once a later row has handed one
// over, nothing in this test takes it back.
TEST_F(RendererTest, OpenGLSwapIntervalIsTheHostsOrOneOrZeroWithoutTheFrameDelay) {
  struct Case {
    const char *what;
    int disable_frame_delay;
    std::vector<int> host_intervals;  // one Reconfigure after each; none: one without
    bool refuses_adaptive;
    std::vector<int> want_calls;
  } cases[] = {
      {"no interval from the host", 0, {}, false, {1}},
      {"no interval from the host, DisableFrameDelay", 1, {}, false, {0}},
      {"the host's interval wins over DisableFrameDelay", 1, {1}, false, {1}},
      {"adaptive taken", 0, {-1}, false, {-1}},
      {"adaptive refused falls back to 1", 0, {-1}, true, {-1, 1}},
      {"a changed VSync applies at the next Reconfigure", 0, {1, 0, -1}, false, {1, 0, -1}},
  };
  for (const Case &c : cases) {
    OpenGLRenderer_SetSwapIntervalFunc(RecordSwapInterval);
    g_swap_calls.clear();
    g_swap_refuses_adaptive = c.refuses_adaptive;
    g_config.disable_frame_delay = (uint8_t)c.disable_frame_delay;
    if (c.host_intervals.empty()) kOpenGLRendererFuncs.Reconfigure();
    // The interval is handed over first and takes effect at Reconfigure, so {1, 0, -1} must
    // produce exactly three driver calls in that order.
    for (int interval : c.host_intervals) {
      quillfen_opengl_set_vsync(interval);
      kOpenGLRendererFuncs.Reconfigure();
    }
    EXPECT_EQ(g_swap_calls, c.want_calls) << c.what;
  }
  // Takes the recorder out again, so tests that run later do not reach it through the back end.
  OpenGLRenderer_SetSwapIntervalFunc(nullptr);
}

// 4097x4096 is 4096 pixels more than 4096x4096 and is refused; 100000x100000 is 10^10 pixels, more
// than 32 bits can count. The small frame at the end shows that a refusal does not spoil the next
// request.
TEST_F(RendererTest, OpenGLBeginDrawHandsOutNoBufferForAFrameItCannotHold) {
  struct Case {
    int w, h;
    bool buffer;
  } cases[] = {{256, 224, true}, {512, 448, true}, {0, 224, false}, {256, -1, false},
               {4097, 4096, false}, {100000, 100000, false}, {64, 32, true}};
  for (const Case &c : cases) {
    // The pointer starts as its own address and the pitch as -7, so a refusal passes only if
    // BeginDraw really writes null and 0 rather than leaving the outputs untouched.
    uint32_t *pixels = reinterpret_cast<uint32_t *>(&pixels);
    int pitch = -7;
    kOpenGLRendererFuncs.BeginDraw(c.w, c.h, &pixels, &pitch);
    EXPECT_EQ(pixels != nullptr, c.buffer) << c.w << "x" << c.h;
    // The pitch is in bytes at 4 bytes a pixel: a 256-wide frame gives 1024.
    EXPECT_EQ(pitch, c.buffer ? c.w * 4 : 0) << c.w << "x" << c.h;
    // The whole frame is writable (the sanitizer build checks it).
    if (pixels) pixels[(size_t)c.w * c.h - 1] = 0;
  }
}

}  // namespace
