// The launcher script without a window: parsing, the commands that change the
// model, waiting for the model, and the messages of what it does not know.
#include <gtest/gtest.h>

#include <string>

#include <SDL2/SDL.h>

#include "launcher/launcher_debug.h"
#include "launcher/launcher_platform_sdl3.h"
#include "launcher_test_util.h"

namespace {

using launchertest::InChild;
using launchertest::NewModel;
using launchertest::ScopedEnv;

// A fresh model and the script read from ZEZ_SCRIPT.
struct Scripted {
  explicit Scripted(const std::string &script) : env("ZEZ_SCRIPT", script.c_str()) {
    launcher_model_init(m.get(), nullptr, nullptr, nullptr);
    launcher_debug_init();
  }
  // Steps with the model until it quits; the number of steps taken.
  int RunToEnd(int limit = 1000) {
    int steps = 0;
    while (m->action == kLauncherActionNone && steps < limit) {
      launcher_debug_step(nullptr, m.get());
      steps++;
    }
    return steps;
  }
  ScopedEnv env;
  std::unique_ptr<LauncherModel> m = NewModel();
};

TEST(LauncherDebug, ParsesUpToSixtyFourCommands) {
  struct Case {
    std::string script;
    int commands;
  } const kCases[] = {
      {"", 0}, {" ; ;\t", 0}, {"quit", 1}, {"  view:settings ;;wait:2;  quit", 3}, {std::string(2100, 'x'), 1},
  };
  for (const Case &c : kCases) {
    const std::string out = InChild([&] {
      Scripted s(c.script);
      EXPECT_EQ(launcher_debug_active(), c.commands > 0);
    });
    EXPECT_EQ(out, c.commands ? "[dbg] script: " + std::to_string(c.commands) + " commands\n" : "") << c.script;
  }
  std::string seventy;
  for (int i = 1; i <= 70; i++) seventy += i == 64 ? "player:5;" : i > 64 ? "player:6;" : "wait:0;";
  const std::string out = InChild([&] {
    Scripted s(seventy);
    EXPECT_EQ(s.RunToEnd(), 65);
    EXPECT_EQ(s.m->config_player, 5);
    EXPECT_EQ(s.m->action, kLauncherActionQuit);
  });
  EXPECT_EQ(out, "[dbg] script: 64 commands\n");
}

TEST(LauncherDebug, CommandsChangeTheModel) {
  struct Case {
    const char *script;
    int view, player;
  } const kCases[] = {
      {"view:settings", 1, 0}, {"view:assist_tools", 5, 0}, {"view:netplay_mode", 8, 0},
      {"view:mods", 0, 0},     {"view:Settings", 0, 0},     {"player:12", 0, 7},
      {"player:-1", 0, 0},     {"player:3x", 0, 3},         {"player:x", 0, 0},
  };
  for (const Case &c : kCases) {
    InChild([&] {
      Scripted s(std::string(c.script) + ";player:+0");
      s.m->config_player = 4;
      launcher_debug_step(nullptr, s.m.get());
      EXPECT_EQ(s.m->view, c.view) << c.script;
      EXPECT_EQ(s.m->config_player, strncmp(c.script, "player:", 7) == 0 ? c.player : 4) << c.script;
      // The next command comes next: the first was consumed.
      launcher_debug_step(nullptr, s.m.get());
      EXPECT_EQ(s.m->config_player, 0) << c.script;
    });
  }
  InChild([] {
    Scripted s("view:netplay");
    s.m->netplay_entered = 1;
    launcher_debug_step(nullptr, s.m.get());
    EXPECT_EQ(s.m->view, kLauncherViewLobbyBrowser);
    EXPECT_EQ(s.m->netplay_entered, 0);
  });
}

TEST(LauncherDebug, WaitsForTheModelOnlyWhereItMust) {
  InChild([] {
    Scripted s("view:settings;quit");
    for (int i = 0; i < 3; i++) EXPECT_EQ(launcher_debug_step_pending(nullptr), 0);
    launcher_debug_step(nullptr, s.m.get());
    EXPECT_EQ(s.m->view, kLauncherViewSettings);
    EXPECT_EQ(launcher_debug_step_pending(nullptr), 1);
  });
  InChild([] {
    Scripted s("wait:2;player:3");
    // The wait runs without a model: one step for it, two waited.
    for (int i = 0; i < 3; i++) EXPECT_EQ(launcher_debug_step_pending(nullptr), 0);
    EXPECT_EQ(s.RunToEnd(), 2);
    EXPECT_EQ(s.m->config_player, 3);
  });
  InChild([] {
    Scripted s("player:1;wait:5");
    s.m->action = kLauncherActionLaunch;  // a model with an action takes nothing
    launcher_debug_step(nullptr, s.m.get());
    s.m->action = kLauncherActionNone;
    EXPECT_EQ(s.m->config_player, 0);
  });
}

TEST(LauncherDebug, UnknownNamesAreReportedAndTheScriptGoesOn) {
  const std::string out = InChild([] {
    Scripted s("key:no such key;bogus;player:2");
    EXPECT_EQ(s.RunToEnd(), 4);
    EXPECT_EQ(s.m->config_player, 2);
  });
  EXPECT_EQ(out, "[dbg] script: 3 commands\n[dbg] unknown key: no such key\n[dbg] unknown command: bogus\n");
}

// A click lands where the script says, held to a million pixels each way
// (a float beyond int is no position); one that is not a number is dropped.
TEST(LauncherDebug, ClickPositionsAreHeldInRange) {
  struct Case {
    const char *arg;
    bool clicked;
    int x, y;
  } const kCases[] = {
      {"10.5,20", true, 10, 20},         {"1e10,-1e10", true, 1000000, -1000000},
      {"inf,-inf", true, 1000000, -1000000}, {"-3e9,4e38", true, -1000000, 1000000},
      {"nan,5", false, 0, 0},
  };
  for (const Case &c : kCases) {
    InChild([&] {
      ScopedEnv driver("SDL_VIDEODRIVER", "dummy");
      ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
      LauncherPlatform p = {};
      p.window = SDL_CreateWindow("t", 0, 0, 64, 64, 0);
      ASSERT_NE(p.window, nullptr) << SDL_GetError();
      Scripted s(std::string("click:") + c.arg + ";quit");
      launcher_debug_step(&p, s.m.get());
      SDL_Event e;
      bool moved = false;
      while (SDL_PollEvent(&e))
        if (e.type == SDL_MOUSEMOTION && e.motion.windowID == SDL_GetWindowID(p.window)) {
          moved = true;
          EXPECT_EQ(e.motion.x, c.x) << c.arg;
          EXPECT_EQ(e.motion.y, c.y) << c.arg;
        }
      EXPECT_EQ(moved, c.clicked) << c.arg;
      SDL_DestroyWindow(p.window);
      SDL_Quit();
    });
  }
}

TEST(LauncherDebug, ViewNames) {
  const char *const kNames[] = {"Dashboard", "Settings", "Controller", "Netplay",
                                "Mods",      "Assist Tools", "Credits", "Lobby"};
  for (int v = 0; v < 8; v++) EXPECT_STREQ(launcher_view_name(v), kNames[v]);
  for (int v : {-1, 8, 9}) EXPECT_STREQ(launcher_view_name(v), "?");
}

}  // namespace
