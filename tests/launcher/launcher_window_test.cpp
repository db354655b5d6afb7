// The launcher's own window in a real X server (each test runs again under
// xvfb-run): the GL context, the size fitted to the usable area and the
// forced scale, colour-keyed textures, SDL left running on request, and the
// script driven through the test loop with its screenshots.
#include <SDL2/SDL.h>

#include <gtest/gtest.h>

#include <GL/gl.h>

#include <functional>
#include <string>
#include <vector>

#include "support/rebuilt_program.h"
#include "launcher/launcher_gl.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_platform_sdl3.h"
#include "launcher_test_util.h"
#include "support/launcher_loop.h"
#include "support/testdata.h"

namespace {

using launchertest::InChild;
using launchertest::ScopedEnv;
using launchertest::TempDir;

// Each case sets its environment in the parent and opens the window in a forked child that
// inherits it, so no forced size, scale, SDL or GL state passes from one case to the next.
TEST(LauncherWindow, OpensACoreContextAndFitsTheRequestToTheDisplay) {
  REQUIRE_X_SERVER();
  struct Case {
    const char *bounds, *scale;
    int request_w, request_h;
    // Width and height are in layout units, pixel_width in real pixels: it equals width times
    // ratio, 800 x 2 = 1600 in the second case.
    int width, height, pixel_width;
    float ratio;
  } const kCases[] = {
      // Room of 1000 x 700 less 2 x 16 (Xvfb has no borders).
      {"1000x700", nullptr, 1280, 800, 968, 668, 968, 1.0f},
      // The launcher scales itself: 1600 pixels laid out at 800.
      {"3000x2000", "2", 800, 600, 800, 600, 1600, 2.0f},
      // A forced scale above 4 is ignored.
      {"3000x2000", "5", 800, 600, 800, 600, 800, 1.0f},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.bounds) + " scale " + (c.scale ? c.scale : "-"));
    ScopedEnv bounds("ZEZ_FORCE_USABLE_BOUNDS", c.bounds), scale("ZEZ_FORCE_SCALE", c.scale);
    std::string out = InChild([&] {
      LauncherPlatform p;
      // A failed ASSERT returns from the lambda alone, so nothing below touches a platform that
      // did not open. InChild then turns the failure into exit status 1, which fails the test in
      // the parent.
      ASSERT_EQ(launcher_platform_open(&p, "Launcher test", c.request_w, c.request_h), 1);
      EXPECT_TRUE(p.gl_major > 3 || (p.gl_major == 3 && p.gl_minor >= 3)) << p.gl_major << "." << p.gl_minor;
      GLint mask = 0;
      glGetIntegerv(0x9126 /* GL_CONTEXT_PROFILE_MASK */, &mask);
      EXPECT_TRUE(mask & 1) << "not a core profile";
      EXPECT_EQ(p.width, c.width);
      EXPECT_EQ(p.height, c.height);
      EXPECT_EQ(p.pixel_width, c.pixel_width);
      EXPECT_FLOAT_EQ(p.pixel_ratio, c.ratio);
      launcher_platform_close(&p);
      EXPECT_EQ(p.window, nullptr);
    });
    EXPECT_NE(out.find("[launcher] OpenGL "), std::string::npos) << out;
    EXPECT_NE(out.find("[launcher] SDL runtime 2."), std::string::npos) << out;
  }
}

TEST(LauncherWindow, ClosingQuitsSdlUnlessAskedToKeepIt) {
  REQUIRE_X_SERVER();
  for (int quit : {1, 0}) {
    SCOPED_TRACE(quit);
    InChild([&] {
      // The choice is made before the open and without naming a platform, so it is not part of any
      // one LauncherPlatform. The fork for each value keeps it from reaching the next pass.
      launcher_platform_set_quit_sdl(quit);
      LauncherPlatform p;
      ASSERT_EQ(launcher_platform_open(&p, nullptr, 640, 480), 1);
      launcher_platform_close(&p);
      // SDL_WasInit returns the asked bits that are still up: 0 after a close that quits SDL, the
      // video bit when SDL was to be kept.
      EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO) != 0, quit == 0);
    });
  }
}

TEST(LauncherWindow, ColourKeyClearsExactlyTheTopLeftColour) {
  REQUIRE_X_SERVER();
  TempDir dir;
  const int w = 4, h = 3;
  // The key and colours one step away from it in each channel.
  const std::vector<uint32_t> pixels = {0x102030, 0x112030, 0x102130, 0x102031,  //
                                        0x102030, 0xFFFFFF, 0x0F2030, 0x102030,  //
                                        0x000000, 0x102030, 0x10202F, 0x101F30};
  const std::string path = dir / "key.png";
  ASSERT_TRUE(testdata::WritePng(path, pixels, w, h));
  InChild([&] {
    LauncherPlatform p;
    ASSERT_EQ(launcher_platform_open(&p, nullptr, 320, 240), 1);
    LauncherTexture t;
    launcher_texture_load_colorkey(&t, path.c_str(), 0);
    ASSERT_NE(t.id, 0u);
    EXPECT_EQ(t.width, w);
    EXPECT_EQ(t.height, h);
    std::vector<uint8_t> rgba((size_t)w * h * 4);
    glBindTexture(GL_TEXTURE_2D, t.id);
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
    // The key colour 0x102030 stands at index 0 and again at 4, 7 and 9. The last two share no
    // side with the others, so clearing just the area joined to the corner would fail.
    for (int i = 0; i < w * h; i++) {
      const uint32_t rgb = (uint32_t)rgba[4 * i] << 16 | rgba[4 * i + 1] << 8 | rgba[4 * i + 2];
      EXPECT_EQ(rgb, pixels[i]) << "pixel " << i;
      EXPECT_EQ(rgba[4 * i + 3], pixels[i] == pixels[0] ? 0 : 255) << "alpha of pixel " << i;
    }
    launcher_texture_free(&t);
    EXPECT_EQ(t.id, 0u);
    launcher_texture_load(&t, (dir / "missing.png").c_str());
    EXPECT_EQ(t.id, 0u);
    launcher_platform_close(&p);
  });
}

TEST(LauncherWindow, ScriptSwitchesViewWaitsTakesAShotAndQuits) {
  REQUIRE_X_SERVER();
  TempDir dir;
  const std::string shot = dir / "x.png";
  // The variable has to be set before the fork for the child to see it. Blanks after a semicolon
  // are allowed.
  ScopedEnv script("ZEZ_SCRIPT", ("view:settings; wait:2;shot:" + shot + "; quit").c_str());
  int width = 0, height = 0;
  const std::string out = InChild([&] {
    LauncherPlatform p;
    ASSERT_EQ(launcher_platform_open(&p, nullptr, 320, 240), 1);
    auto m = launchertest::NewModel();
    launcher_model_init(m.get(), nullptr, nullptr, nullptr);
    std::vector<int> views;
    std::vector<bool> shot_there;
    launcherloop::Log log = launcherloop::Run(&p, m.get(), 0, 20, [&](int) {
      views.push_back(m->view);
      shot_there.push_back(launchertest::Exists(shot));
    });
    EXPECT_EQ(m->action, kLauncherActionQuit);
    // view, wait, two frames waited, shot, quit.
    EXPECT_EQ(views, (std::vector<int>{1, 1, 1, 1, 1, 1}));
    // The file is there from the fifth call on, so the shot is on disk within its own frame,
    // before quit ends the loop.
    EXPECT_EQ(shot_there, (std::vector<bool>{false, false, false, false, true, true}));
    printf("pixels %dx%d\n", p.pixel_width, p.pixel_height);
    launcher_platform_close(&p);
  });
  EXPECT_NE(out.find("[dbg] script: 4 commands"), std::string::npos) << out;
  ASSERT_EQ(sscanf(out.c_str() + out.find("pixels "), "pixels %dx%d", &width, &height), 2) << out;
  EXPECT_NE(out.find("[dbg] shot -> " + shot + " (" + std::to_string(width) + "x" + std::to_string(height) + ")"),
            std::string::npos)
      << out;
  int w = 0, h = 0;
  // GL counts rows from the bottom, so a shot saved unturned would have kBottomColour in row 0.
  // Rows h/2 - 1 and h/2 pin the border between the colours to the exact row.
  std::vector<uint32_t> image = testdata::ReadPng(shot, &w, &h);
  ASSERT_EQ(w, width);
  ASSERT_EQ(h, height);
  // The right way up: red on top.
  for (int y : {0, h / 2 - 1, h / 2, h - 1})
    for (int x : {0, w - 1})
      EXPECT_EQ(image[(size_t)y * w + x], y < h / 2 ? launcherloop::kTopColour : launcherloop::kBottomColour)
          << "at " << x << "," << y;
}

TEST(LauncherWindow, ScriptEventsReachTheLoop) {
  REQUIRE_X_SERVER();
  // 40 bytes with two-byte characters across the 31-byte cut.
  const std::string text = "abcdefghijklmnopqrstuvwxyz0123\xC3\xA9\xC3\xA7xyz";
  // The 30 ASCII bytes put the first two-byte character at offsets 30 and 31, so a plain cut after
  // 31 bytes would split it. The first piece has to stop at 30 bytes, which leaves 10 of the 40
  // for the second.
  ASSERT_EQ(text.size(), 37u);
  const std::string text40 = text + "!!!";
  ScopedEnv script("ZEZ_SCRIPT", ("text:" + text40 + ";key:no such key;key:escape;click:10.5,20;quit").c_str());
  const std::string out = InChild([&] {
    LauncherPlatform p;
    ASSERT_EQ(launcher_platform_open(&p, nullptr, 320, 240), 1);
    launcherloop::Log log = launcherloop::Run(&p, nullptr, 0, 20);
    EXPECT_TRUE(log.finished_without_model);
    std::string joined;
    for (const std::string &t : log.texts) {
      // Whole UTF-8 characters in each piece.
      EXPECT_LE(t.size(), 31u);
      // UTF-8 continuation bytes have the top bits 10: 0xC3 & 0xC0 gives 0xC0 and passes, while a
      // piece starting with 0xA9 would give 0x80.
      EXPECT_NE((uint8_t)t[0] & 0xC0, 0x80) << t;
      joined += t;
    }
    EXPECT_EQ(joined, text40);
    EXPECT_EQ(log.texts.size(), 2u);
    std::vector<uint32_t> scripted;
    for (uint32_t type : log.event_types)
      if (type == SDL_KEYDOWN || type == SDL_KEYUP || type == SDL_MOUSEBUTTONDOWN || type == SDL_MOUSEBUTTONUP)
        scripted.push_back(type);
    EXPECT_EQ(scripted, (std::vector<uint32_t>{SDL_KEYDOWN, SDL_KEYUP, SDL_MOUSEBUTTONDOWN, SDL_MOUSEBUTTONUP}));
    launcher_platform_close(&p);
  });
  // An unknown key name is logged and skipped; the escape and the click after it still arrive.
  EXPECT_NE(out.find("[dbg] unknown key: no such key"), std::string::npos) << out;
}

}  // namespace
