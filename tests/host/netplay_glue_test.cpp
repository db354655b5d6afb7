// The netplay frame glue: the local pad the session samples (test script,
// seeded test pad, live keyboard with the chat's hold), the window pump while
// a frame waits, and the rollback driver's replay hook.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "host/host_chat.h"
#include "host/host_descriptor.h"
#include "host/host_input.h"
#include "host/host_main.h"
#include "host/host_main_internal.h"
#include "host/host_netplay.h"
#include "host/host_startup.h"
#include "host/keybinds.h"
#include "host/qor_config.h"
#include "host/snes_savestate_menu.h"
#include "host_test_env.h"
#include "runtime/cpu_state.h"
#include "snes/snes.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

using hostenv::ScopedEnv;
using hostenv::TempDir;

// Drives the frame glue in-process through the globals it shares with the host: a test sets the
// frame counter, the input state or an SDL event, calls the glue once, and checks the pad, exit
// code or trace that comes back. The fixture resets input, chat hold and test pad on both sides of
// a test and puts back the config and frame counter; a test that changes other globals restores
// those itself. The picture-drop and menu-switch tests further down need no fixture, as their
// state lives in a window struct or is set again by a configure call.
class NetplayGlue : public testing::Test {
 protected:
  void SetUp() override {
    saved_frame_ = snes_frame_counter;
    saved_config_ = g_config;
    g_host_input = HostInput{};
    g_host_chat.hold_keyboard = false;
    // The glue keeps its test input between samples, so a test that changes the environment must
    // call this before the next sample, or the earlier script or seed stays in force.
    NetplayTestInputForget();
  }
  void TearDown() override {
    snes_frame_counter = saved_frame_;
    g_config = saved_config_;
    g_host_input = HostInput{};
    g_host_chat.hold_keyboard = false;
    NetplayTestInputForget();
  }
  // The frame reaches the glue through the global counter, not through an argument, so samples can
  // be taken for frames in any order without running the machine.
  uint16_t PadAt(uint32_t frame) {
    snes_frame_counter = frame;
    return netplay_capture_pad(nullptr, 0, 0);
  }
  TempDir dir_;

 private:
  uint32_t saved_frame_;
  Config saved_config_;
};

TEST_F(NetplayGlue, TheScriptGivesItsPadsByFrameAndThenTheSeedOrNothing) {
  std::string script = dir_ / "input.txt";
  // A line is a frame count and a pad in hex: "30 10" covers frames 0 to 29 with 0x010, and "30
  // 80" covers frames 30 to 59 with 0x080.
  hostenv::WriteFile(script, "30 10\n30 80\n");
  ScopedEnv path("QUILLFEN_NET_TEST_INPUT_SCRIPT", script.c_str());
  // The cast gives both list elements one type; a bare nullptr would keep the loop's list type
  // from being deduced.
  for (const char *seed : {(const char *)nullptr, "12345"}) {
    ScopedEnv seed_env("QUILLFEN_NET_TEST_INPUT", seed);
    NetplayTestInputForget();
    SCOPED_TRACE(seed ? "with a seed" : "without a seed");
    for (uint32_t f = 0; f < 30; f++) ASSERT_EQ(PadAt(f), 0x010) << "frame " << f;
    for (uint32_t f = 30; f < 60; f++) ASSERT_EQ(PadAt(f), 0x080) << "frame " << f;
    if (!seed) {
      EXPECT_EQ(PadAt(60), 0) << "a script that ran out gives nothing";
      EXPECT_EQ(PadAt(5000), 0);
    }
  }
  // With the seed the frames after the script follow the seeded pad.
  ScopedEnv seed_env("QUILLFEN_NET_TEST_INPUT", "12345");
  NetplayTestInputForget();
  std::vector<uint16_t> after;
  // The seeded pad changes only at multiples of 8, so one sample in eight frames is enough. Frame
  // 60 is 7 * 8 + 4, which puts the 64 samples in the middle of successive holds, the last at
  // frame 564.
  for (uint32_t f = 60; f < 60 + 8 * 64; f += 8) after.push_back(PadAt(f));
  // Unset by hand because `path` lives to the end of the test. The same frames sampled with the
  // seed alone must then give the same pads, so the script's 60 frames do not shift the seeded
  // sequence.
  unsetenv("QUILLFEN_NET_TEST_INPUT_SCRIPT");
  NetplayTestInputForget();
  for (size_t i = 0; i < after.size(); i++) ASSERT_EQ(PadAt(60 + 8 * (uint32_t)i), after[i]);
}

TEST_F(NetplayGlue, TheSeededPadHoldsForEightFramesWithoutYSelectOrHighBits) {
  for (const char *seed : {"1", "12345", "2147483647", "4294967295"}) {
    ScopedEnv seed_env("QUILLFEN_NET_TEST_INPUT", seed);
    NetplayTestInputForget();
    int changes = 0, with_b = 0, with_start = 0;
    // Starting from frame 0's own pad keeps the first pass of the loop from counting as a change.
    uint16_t previous = PadAt(0);
    for (uint32_t f = 0; f < 8 * 400; f++) {
      uint16_t pad = PadAt(f);
      // 0xFF9 leaves bits 0 and 3 to 11 allowed; bits 1 and 2 and those from 12 up must be clear.
      ASSERT_EQ(pad & ~0xFF9u, 0u) << "seed " << seed << " frame " << f << ": Y, Select or a bit above 11";
      if (f % 8 != 0) {
        ASSERT_EQ(pad, previous) << "seed " << seed << " frame " << f;
      }
      changes += pad != previous;
      with_b += pad & 1;
      with_start += (pad >> 3) & 1;
      previous = pad;
    }
    // 3,200 frames make 400 holds and so at most 399 changes. The bound is lower because two
    // neighbouring holds may draw the same pad.
    EXPECT_GT(changes, 300) << seed;
    EXPECT_GT(with_b, 0) << seed;
    EXPECT_GT(with_start, 0) << seed;
  }
  // Seeds differ; the high bit of the number is masked off.
  ScopedEnv a("QUILLFEN_NET_TEST_INPUT", "7");
  NetplayTestInputForget();
  std::vector<uint16_t> seven;
  for (uint32_t f = 0; f < 800; f += 8) seven.push_back(PadAt(f));
  ScopedEnv b("QUILLFEN_NET_TEST_INPUT", "2147483655");  // 7 + 2^31
  NetplayTestInputForget();
  for (size_t i = 0; i < seven.size(); i++) ASSERT_EQ(PadAt(8 * (uint32_t)i), seven[i]);
}

// The keyboard's Up key (SDL's own key-state array, as a real key would set
// it) under the chat's keyboard hold.
TEST_F(NetplayGlue, TheChatsKeyboardHoldLastsUntilASampleWithNoKeyDown) {
  g_config.input_source[0] = 1;
  keybinds_set_button(1, 8, SDL_SCANCODE_W);  // Up
  // SDL hands its array out as read-only, hence the cast. No event is involved: the key counts as
  // down until the test writes 0.
  uint8_t *keys = const_cast<uint8_t *>(SDL_GetKeyboardState(nullptr));
  ASSERT_NE(keys, nullptr);
  keys[SDL_SCANCODE_W] = 1;
  EXPECT_EQ(PadAt(0), 0x010) << "the live keyboard";

  g_host_chat.hold_keyboard = true;
  EXPECT_EQ(PadAt(1), 0) << "held back while the key is still down";
  EXPECT_EQ(PadAt(2), 0);
  EXPECT_TRUE(g_host_chat.hold_keyboard);
  keys[SDL_SCANCODE_W] = 0;
  // The sample that finds the keys up still gives nothing itself; only the press after it reaches
  // the pad again.
  EXPECT_EQ(PadAt(3), 0);
  EXPECT_FALSE(g_host_chat.hold_keyboard) << "a sample with no key down ends the hold";
  keys[SDL_SCANCODE_W] = 1;
  EXPECT_EQ(PadAt(4), 0x010);

  // Pads are never held back; the second input player takes seat 2's bits.
  g_host_chat.hold_keyboard = true;
  g_host_input.pad_buttons = 0x080;
  g_host_input.gamepad[0].stick_dir = 0x020;
  // 0x080 | 0x020. W is still down, so the missing 0x010 shows that the hold covers the keyboard
  // alone.
  EXPECT_EQ(PadAt(5), 0x0A0);
  keys[SDL_SCANCODE_W] = 0;
  // TearDown does not restore the key bindings, so the binding to W is undone here.
  keybinds_reset_player(1);
}

TEST_F(NetplayGlue, ThePumpGivesOneForEscapeAndTwoForAClosedWindow) {
  ScopedEnv driver("SDL_VIDEODRIVER", "dummy");
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  auto key = [](SDL_Keycode sym, uint32_t type) {
    SDL_Event ev = {};
    ev.type = type;
    ev.key.keysym.sym = sym;
    ev.key.keysym.scancode = SDL_GetScancodeFromKey(sym);
    SDL_PushEvent(&ev);
  };
  struct Case {
    const char *name;
    std::function<void()> push;
    // Put into exit_requested before the pump runs; the pump must use it up, whichever way the
    // case ends.
    uint8_t pending;
    int32_t want;
  } cases[] = {
      {"nothing", [] {}, 0, 0},
      {"Escape", [&] { key(SDLK_ESCAPE, SDL_KEYDOWN); }, 0, 1},
      {"window closed", [] {
         SDL_Event ev = {};
         ev.type = SDL_QUIT;
         SDL_PushEvent(&ev);
       }, 0, 2},
      {"the loop's pending Escape", [] {}, 1, 1},
      {"a key up", [&] { key(SDLK_ESCAPE, SDL_KEYUP); }, 0, 0},
      {"Escape with the save-state browser open",
       [&] {
         snes_savestate_menu_poll_open(0);  // a fresh press follows a release
         // A failed ASSERT leaves only this lambda, and the case goes on. With the browser open
         // the Escape belongs to it, so the wanted code is 0.
         ASSERT_TRUE(snes_savestate_menu_poll_open(0x804));
         key(SDLK_ESCAPE, SDL_KEYDOWN);
       },
       0, 0},
  };
  for (const Case &c : cases) {
    // Drops what starting the video driver or the case before left queued, so that only this
    // case's event decides the code.
    SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
    // Set again for each case, since the closed window clears it.
    g_host_netplay.from_lobby = 1;
    g_host_netplay.exit_requested = c.pending;
    c.push();
    // -1 is no valid answer here, so a pump that never writes the code fails even where 0 is
    // wanted.
    int32_t code = -1;
    netplay_poll_events(nullptr, &code);
    EXPECT_EQ(code, c.want) << c.name;
    EXPECT_EQ(g_host_netplay.exit_requested, 0) << c.name;
    EXPECT_EQ(g_host_netplay.from_lobby, c.want == 2 ? 0 : 1) << c.name << ": a closed window leaves the lobby";
    snes_savestate_menu_close();
  }
  g_host_netplay.from_lobby = 0;
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// The key-up releases the pad bit a key-down command set.
TEST_F(NetplayGlue, ThePumpReleasesPadKeys) {
  ScopedEnv driver("SDL_VIDEODRIVER", "dummy");
  ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  SDL_FlushEvents(SDL_FIRSTEVENT, SDL_LASTEVENT);
  hostenv::WriteFile(dir_ / "config.ini", "[KeyMap]\nControls = Up, Down, Left, Right, Right Shift, Return, x, z, s, a, c, v\n");
  ConfigReloadKeyMap((dir_ / "config.ini").c_str());
  // Two bits are down, and only Up's 0x010 may go; 0x100 must survive its release.
  g_host_input.input_state = 0x010 | 0x100;
  SDL_Keycode up = SDLK_UP;
  ASSERT_EQ(FindCmdForSdlKey(up, 0), 1) << "seat 1's Up";
  SDL_Event ev = {};
  ev.type = SDL_KEYUP;
  ev.key.keysym.sym = up;
  SDL_PushEvent(&ev);
  int32_t code = -1;
  netplay_poll_events(nullptr, &code);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(g_host_input.input_state, 0x100u);
  SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

// The descriptor's hooks get no context pointer, so the probe records into statics. These outlive
// a test, which is why the test clears them first.
struct ReplayProbe {
  static inline int before_input = 0;
  static inline std::vector<uint32_t> drawn, after;
  static void BeforeInput() { before_input++; }
  static void BeforeDraw(uint32_t frame) { drawn.push_back(frame); }
  static void AfterDraw(uint32_t *, uint32_t frame) { after.push_back(frame); }
};

TEST_F(NetplayGlue, TheReplayHookRunsOneFrameAndDrawsItAsFramePlusOne) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("tone")));
  ReplayProbe::before_input = 0;
  ReplayProbe::drawn.clear();
  ReplayProbe::after.clear();
  SnesDesktopDescriptor desc = {};
  desc.display_name = "replay";
  desc.before_input = ReplayProbe::BeforeInput;
  desc.before_draw = ReplayProbe::BeforeDraw;
  desc.after_draw = ReplayProbe::AfterDraw;
  const SnesDesktopDescriptor *saved = g_host_startup.game;
  g_host_startup.game = &desc;
  uint32_t frames = snes_frame_counter;
  // The fixture does not cover g_host_netplay, so the test copies it and puts it back once the
  // counters are checked.
  const HostNetplay saved_netplay = g_host_netplay;
  g_host_netplay.replay_frames = g_host_netplay.replay_frames_drawn = 0;
  char *trace_text = nullptr;
  size_t trace_size = 0;
  // The text and its size are only dependable after a flush or close, so the trace is read after
  // fclose, and the buffer is then the test's to free.
  FILE *trace = open_memstream(&trace_text, &trace_size);
  g_host_loop_shared.state_trace = trace;
  NetplayReplayFrame(0, 41, nullptr);
  EXPECT_EQ(ReplayProbe::before_input, 1);
  EXPECT_EQ(snes_frame_counter, frames + 1) << "exactly one frame ran";
  EXPECT_EQ(ReplayProbe::drawn, std::vector<uint32_t>{42});
  EXPECT_EQ(ReplayProbe::after, std::vector<uint32_t>{42});
  // A re-simulated frame (the don't-draw flag set) runs but is not drawn.
  g_snes->frame_skip = 1;
  NetplayReplayFrame(0, 42, nullptr);
  g_snes->frame_skip = 0;
  g_host_startup.game = saved;
  // Detached before the close, so that the host is not left with a closed stream.
  g_host_loop_shared.state_trace = nullptr;
  fclose(trace);
  const std::string lines = trace_text;
  free(trace_text);
  // Both frames count and leave a trace line; only the first was drawn.
  EXPECT_EQ(g_host_netplay.replay_frames, 2u);
  EXPECT_EQ(g_host_netplay.replay_frames_drawn, 1u);
  g_host_netplay = saved_netplay;
  // rfind at position 0 asks whether the text starts with "42,": trace lines, too, carry the
  // replayed frame plus one.
  EXPECT_EQ(lines.rfind("42,", 0), 0u) << lines;
  EXPECT_NE(lines.find("\n43,"), std::string::npos) << lines;
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 2) << lines;
  EXPECT_EQ(ReplayProbe::before_input, 2);
  EXPECT_EQ(snes_frame_counter, frames + 2);
  EXPECT_EQ(ReplayProbe::drawn, std::vector<uint32_t>{42});
  EXPECT_EQ(ReplayProbe::after, std::vector<uint32_t>{42});
}

}  // namespace

// ---- The picture-drop window of a match's catch-up frames

namespace {

// Feeds n catch-up frames spread over the window from start_ms, drawn ones
// taking drawn_ms each; the result of closing that window at close_ms.
struct SkipRun {
  // Kept across Window calls, so the time of the last notice carries over from one window to the
  // next.
  NetplayFrameSkipWindow w = {};
  int Window(uint32_t start_ms, int skipped, int drawn, double drawn_ms, uint32_t close_ms, std::string *err) {
    // The first drawn frame opens the window. From 1000 with 60 skips, the skipped frames fall at
    // 1010 to 1069 and the other drawn ones from 5001, all before the close at 6000.
    NetplayNoteFrameSkip(&w, start_ms, false, drawn_ms / 1000.0, 60.0);
    // Skipped frames carry 30 ms, unlike the drawn ones; counted by mistake, they would lift the
    // reported average above drawn_ms.
    for (int i = 0; i < skipped; i++) NetplayNoteFrameSkip(&w, start_ms + 10 + i, true, 0.030, 60.0);
    for (int i = 1; i < drawn; i++) NetplayNoteFrameSkip(&w, start_ms + 4000 + i, false, drawn_ms / 1000.0, 60.0);
    testing::internal::CaptureStderr();
    // Only the closing call has its output captured and its result returned.
    int done = NetplayNoteFrameSkip(&w, close_ms, false, drawn_ms / 1000.0, 60.0);
    *err = testing::internal::GetCapturedStderr();
    return done;
  }
};

}  // namespace

TEST(NetplayFrameSkip, AWindowOfMoreThan59SkipsIsReportedWithItsCause) {
  struct Case {
    const char *what;
    int skipped;
    // 850 / 60 is about 14.17 ms, so 14 falls under the limit and blames the arrival of frames,
    // while 20 blames this PC.
    double drawn_ms;
    uint32_t close_ms;  // the window opened at 1000
    int done;
    std::string line;
  } cases[] = {
      {"59 skipped pictures are not reported", 59, 20, 6000, 0, ""},
      {"60 skipped pictures with slow drawn frames", 60, 20, 6000, kFrameSkipReported | kFrameSkipNoticed,
       "snes_netplay: frame_skip 60 pictures skipped in 5000 ms to keep up with the host (drawn frame avg 20.0 ms: "
       "this PC is not holding 60 fps)\n"},
      {"drawn frames under 850 / 60 ms: the host's frames arrive unevenly", 80, 14, 6000, kFrameSkipReported,
       "snes_netplay: frame_skip 80 pictures skipped in 5000 ms to keep up with the host (drawn frame avg 14.0 ms: "
       "uneven arrival of the host's frames)\n"},
      {"the window lasts until 4,999 ms have passed", 70, 20, 5999, 0, ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh run for each case, or the notice of one would silence the next.
    SkipRun run;
    std::string err;
    EXPECT_EQ(run.Window(1000, c.skipped, 10, c.drawn_ms, c.close_ms, &err), c.done);
    EXPECT_EQ(err, c.line);
  }
}

TEST(NetplayFrameSkip, TheSlowPcNoticeShowsAtMostOnceIn30Seconds) {
  SkipRun run;
  std::string err;
  // Back-to-back slow windows: a notice, then lines only until 30 s passed.
  EXPECT_EQ(run.Window(1000, 60, 10, 20, 6000, &err), kFrameSkipReported | kFrameSkipNoticed);
  EXPECT_EQ(run.Window(6000, 60, 10, 20, 11000, &err), kFrameSkipReported);
  EXPECT_EQ(run.Window(30000, 60, 10, 20, 35999, &err), kFrameSkipReported) << "29,999 ms after the notice";
  // 41000 is 35,000 ms after the notice at 6000, so a second one is due; the windows in between
  // did not push that time back.
  EXPECT_EQ(run.Window(35999, 60, 10, 20, 41000, &err), kFrameSkipReported | kFrameSkipNoticed);
  EXPECT_NE(err.find("this PC is not holding 60 fps"), std::string::npos);
}

// ---- The netplay menu test's switches

TEST(NetplayMenuTest, TheSwitchCountsOnlyAsTheProcessStartedWithIt) {
  // Outside a match this process is no session host: the guest's side runs,
  // whose menu requests the session refuses.
  struct Case {
    const char *what;
    bool at_start, later;
    bool runs;
  } cases[] = {
      {"set at start-up", true, true, true},
      {"set after start-up (by a launch record or a peer)", false, true, false},
      {"removed after start-up", true, false, true},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::string err;
    {
      ScopedEnv start("SNES_NET_MENU_SELFTEST", c.at_start ? "1" : nullptr);
      // Takes the switch from the environment as it is now; the scope then ends, so the later
      // value can differ from it.
      NetplayMenuSelftestConfigure();
    }
    {
      ScopedEnv later("SNES_NET_MENU_SELFTEST", c.later ? "1" : nullptr);
      testing::internal::CaptureStderr();
      // Three frames in a row, yet one line at most is expected: the guest's side runs once and
      // does not repeat.
      NetplayMenuSelftest(29);
      NetplayMenuSelftest(30);
      NetplayMenuSelftest(31);
      err = testing::internal::GetCapturedStderr();
    }
    EXPECT_EQ(err, c.runs ? "[netplay_menu_test] guest actions refused\n" : "");
  }
  // Both scopes are gone, so this configures from the process's own environment and no case's
  // switch stays behind.
  NetplayMenuSelftestConfigure();
}
