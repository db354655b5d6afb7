// The game window in a real X server: what a screen capture shows of it
// through either renderer, closing it, hotkeys typed into it, the modal
// overlays and OpenGL screenshots. The test ROM's picture is a red backdrop,
// so the letterbox is where red stops.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_chat.h"
#include "host/host_descriptor.h"
#include "host/host_main_internal.h"
#include "host/opengl.h"
#include "host/qor_config.h"
#include "support/rebuilt_program.h"
#include "support/testdata.h"
#include "support/test_paths.h"
#include "support/test_time.h"

// Xlib's macros (None, Bool, Status) clash with GoogleTest's names: last.
#include <SDL2/SDL_syswm.h>
#include "x_window.h"

// SDL's X11 video keeps a D-Bus connection whose buffer libdbus holds until
// dbus_shutdown; the in-process window tests keep SDL up to the end.
extern "C" const char *__lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

namespace {

using namespace xwin;

// The names of a running process's threads.
std::vector<std::string> ThreadNames(pid_t pid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto &task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::string name = hostenv::ReadFile(task.path() / "comm");
    while (!name.empty() && name.back() == '\n') name.pop_back();
    names.push_back(name);
  }
  return names;
}

// Runs the tone ROM in a 1280x720 window with the given renderer setting and
// checks the letterboxed picture and that the run's output says renderer_says;
// *names gets the program's threads seen while it showed the picture.
void ExpectLetterboxedPicture(const std::string &renderer_line, const std::string &renderer_says = "",
                              std::vector<std::string> *names = nullptr) {
  rebuilt::Program program;
  program.WriteConfig("[Graphics]\nWindowSize = 1280x720\n" + renderer_line);
  pid_t pid = program.Start({"--no-launcher", testdata::TestRom("tone")}, {"SDL_AUDIODRIVER=dummy"});
  ASSERT_GT(pid, 0);
  XWindow x;
  ASSERT_TRUE(x.connected());
  bool found = x.Find(pid, 30);
  Capture c = found ? x.GrabWhenRed(program.path("window.xwd"), 30) : Capture();
  if (found && names) *names = ThreadNames(pid);
  if (found) x.Close();
  rebuilt::Result r = program.Wait(pid);
  ASSERT_TRUE(found) << "no window\n" << r.err;
  ASSERT_EQ(c.width, 1280) << r.err;
  ASSERT_EQ(c.height, 720);

  // The picture covers x 160..1119 of every row; black bars beside it.
  int misplaced = 0;
  for (int y = 0; y < c.height; y++) {
    for (int x0 = 0; x0 < c.width; x0++) {
      bool inside = x0 >= 160 && x0 < 1120;
      if (inside ? !IsRed(c.at(x0, y)) : !IsBlack(c.at(x0, y))) misplaced++;
    }
  }
  EXPECT_EQ(misplaced, 0) << "pixels outside the 960x720 picture at x=160 (or black inside it)";
  EXPECT_TRUE(IsBlack(c.at(159, 360)) && IsRed(c.at(160, 360)) && IsRed(c.at(1119, 360)) && IsBlack(c.at(1120, 360)));
  EXPECT_NE(r.err.find(renderer_says), std::string::npos) << r.err;
}

TEST(GameWindow, A1280x720WindowLetterboxesTheFrameAt4to3) {
  REQUIRE_X_SERVER();
  ExpectLetterboxedPicture("");
}

// The software renderer draws into the window's own framebuffer: the same
// picture, and no GL rasterizer threads (Mesa's llvmpipe workers) behind it.
TEST(GameWindow, TheSoftwareRendererShowsThePictureWithoutGl) {
  REQUIRE_X_SERVER();
  std::vector<std::string> names;
  ExpectLetterboxedPicture("Renderer = software\n", "sdl renderer: software", &names);
  ASSERT_FALSE(names.empty());
  for (const std::string &name : names) EXPECT_EQ(name.rfind("llvmpipe", 0), std::string::npos) << name;
}

TEST(GameWindow, TheOpenGLRendererPlacesThePictureLikeTheSdlOne) {
  REQUIRE_X_SERVER();
  ExpectLetterboxedPicture("OutputMethod = OpenGL\n", "renderer initialized: opengl");
}

TEST(GameWindow, ClosingTheWindowSavesAndEndsTheProgram) {
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  pid_t pid = program.Start({"--no-launcher", testdata::TestRom("tone")}, {"SDL_AUDIODRIVER=dummy"});
  ASSERT_GT(pid, 0);
  XWindow x;
  ASSERT_TRUE(x.connected());
  bool found = x.Find(pid, 30);
  if (found) {
    x.GrabWhenRed(program.path("window.xwd"), 30);
    x.Close();
  }
  rebuilt::Result r = program.Wait(pid, found ? 60 : 1);
  ASSERT_TRUE(found) << "no window\n" << r.err;
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;

  size_t quit = r.err.find("exit: SDL_QUIT event after ");
  size_t totals = r.err.find("video totals: simulations=");
  size_t service = r.err.find("frame service: implementation=LLE");
  ASSERT_NE(quit, std::string::npos) << r.err;
  EXPECT_LT(quit, totals);
  EXPECT_LT(totals, service);

  std::string sram = hostenv::ReadFile(program.path("saves/save.srm"));
  ASSERT_EQ(sram.size(), 2048u) << "SRAM written at shutdown";
  EXPECT_EQ((unsigned char)sram[0], 0xA5);
  std::string report = hostenv::ReadFile(program.path("last_run_report.json"));
  EXPECT_NE(report.find("exit: SDL_QUIT event after "), std::string::npos) << "the exit report follows the loop";
  struct stat srm_stat, report_stat;
  ASSERT_EQ(stat(program.path("saves/save.srm").c_str(), &srm_stat), 0);
  ASSERT_EQ(stat(program.path("last_run_report.json").c_str(), &report_stat), 0);
  EXPECT_GE(report_stat.st_mtim.tv_sec * 1000000000LL + report_stat.st_mtim.tv_nsec,
            srm_stat.st_mtim.tv_sec * 1000000000LL + srm_stat.st_mtim.tv_nsec)
      << "the report is written after SRAM";
}

// ---- Hotkeys typed into the window (xdotool, through XTEST)

// Polls until the present log holds a row.
bool WaitForPresents(const std::string &log, double seconds) {
  return testtime::WaitUntil(
      [&] {
        std::string text = hostenv::ReadFile(log);
        return std::count(text.begin(), text.end(), '\n') >= 2;
      },
      seconds, std::chrono::milliseconds(100));
}

// Starts the program on a test ROM, waits for its picture (the tone ROM's
// red; any other ROM's first presents), gives its window the keyboard, runs
// keys, then closes the window and waits for the end. With until given,
// the window is closed once the program's log holds it (or the wait ends).
rebuilt::Result RunWithKeys(const rebuilt::Program &program, const std::vector<std::string> &env,
                            const std::function<void()> &keys, const std::string &rom = "tone",
                            const std::string &until = "") {
  std::vector<std::string> all = {"SDL_AUDIODRIVER=dummy"};
  if (rom != "tone") all.push_back("QUILLFEN_PRESENT_LOG=" + program.path("presents.csv"));
  all.insert(all.end(), env.begin(), env.end());
  pid_t pid = program.Start({"--no-launcher", testdata::TestRom(rom)}, all);
  XWindow x;
  bool found = pid > 0 && x.connected() && x.Find(pid, 30);
  bool shown = false;
  if (found && rom == "tone") {
    Capture c = x.GrabWhenRed(program.path("window.xwd"), 30);
    shown = c.width > 0 && IsRed(c.at(c.width / 2, c.height / 2));
  } else if (found) {
    // Once the renderer presents, its window (SDL may have made it anew) is
    // the one to type into.
    shown = WaitForPresents(program.path("presents.csv"), 30) && x.Find(pid, 30) &&
            x.Grab(program.path("window.xwd")).width > 0;
  }
  bool focused = shown && Xdotool({"windowfocus", "--sync", std::to_string(x.id())});
  if (focused) {
    Sleep(0.3);
    keys();
    if (until.empty())
      Sleep(0.5);
    else
      testtime::WaitUntil(
          [&] { return hostenv::ReadFile(program.path("stderr.txt")).find(until) != std::string::npos; }, 30,
          std::chrono::milliseconds(100));
  }
  if (found) x.Close();
  rebuilt::Result r = program.Wait(pid, found ? 60 : 1);
  if (!focused) r.status = -100;
  EXPECT_TRUE(focused) << (found ? "no picture or no focus\n" : "no window\n") << r.err;
  return r;
}

#define REQUIRE_XDOTOOL()                                                                    \
  do {                                                                                       \
    if (!rebuilt::OnPath("xdotool")) {                                                       \
      if (testdata::UnderCi()) FAIL() << "xdotool is missing (install xdotool)";            \
      GTEST_SKIP() << "xdotool is missing: the hotkey tests type into the window with it"; \
    }                                                                                        \
  } while (0)

TEST(GameWindowHotkeys, ShiftF1SavesSlotZeroAndF1LoadsIt) {
  REQUIRE_XDOTOOL();
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  // Outside netplay T opens no chat line: the hotkeys after it still act.
  rebuilt::Result r = RunWithKeys(program, {}, [] {
    Xdotool({"key", "t"});
    Sleep(0.3);
    Xdotool({"key", "shift+F1"});
    Sleep(0.5);
    Xdotool({"key", "F1"});
  });
  ASSERT_EQ(r.status, 0) << r.err;
  size_t saving = r.out.find("*** Saving slot 0: ");
  size_t loading = r.out.find("*** Loading slot 0: ");
  ASSERT_NE(saving, std::string::npos) << r.out;
  ASSERT_NE(loading, std::string::npos) << r.out;
  EXPECT_LT(saving, loading);
}

// The dark box and white letters of an on-screen message, counted in the
// capture's rectangle [x0, x1) x [y0, y1).
void CountNotice(const Capture &c, int x0, int y0, int x1, int y1, int *box, int *ink) {
  *box = *ink = 0;
  for (int y = y0; y < y1 && y < c.height; y++)
    for (int x = x0; x < x1 && x < c.width; x++) {
      const uint32_t p = c.at(x, y);
      const int r = p >> 16 & 0xff, g = p >> 8 & 0xff, b = p & 0xff;
      if (r >= 0x10 && r <= 0x30 && g >= 0x10 && g <= 0x30 && b >= 0x10 && b <= 0x30) ++*box;
      if (r > 0xe0 && g > 0xe0 && b > 0xe0) ++*ink;
    }
}

// Shift+F1 shows "Slot 1 saved" over the picture's top-left corner, in the
// window itself; the capture is kept as tests/shots/save_notice.png in the
// build folder.
TEST(GameWindowHotkeys, ShiftF1ShowsTheSaveNoticeOnScreen) {
  REQUIRE_XDOTOOL();
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  program.WriteConfig("[Graphics]\nWindowSize = 1280x720\n");
  pid_t pid = program.Start({"--no-launcher", testdata::TestRom("tone")}, {"SDL_AUDIODRIVER=dummy"});
  ASSERT_GT(pid, 0);
  XWindow x;
  bool found = x.connected() && x.Find(pid, 30);
  Capture before = found ? x.GrabWhenRed(program.path("before.xwd"), 30) : Capture();
  int box = 0, ink = 0;
  if (before.width == 1280) CountNotice(before, 160, 0, 640, 120, &box, &ink);
  EXPECT_EQ(box, 0) << "no message before the key";
  bool focused = before.width == 1280 && Xdotool({"windowfocus", "--sync", std::to_string(x.id())}) &&
                 Xdotool({"key", "shift+F1"});
  Capture shown;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
       focused && std::chrono::steady_clock::now() < end; Sleep(0.05)) {
    shown = x.Grab(program.path("shown.xwd"));
    if (shown.width != 1280) continue;
    CountNotice(shown, 160, 0, 640, 120, &box, &ink);
    if (box > 2000 && ink > 300) break;
  }
  if (found) x.Close();
  rebuilt::Result r = program.Wait(pid, found ? 60 : 1);
  ASSERT_TRUE(focused) << (found ? "no picture or no focus\n" : "no window\n") << r.err;
  EXPECT_GT(box, 2000) << "the message's box over the picture";
  EXPECT_GT(ink, 300) << "its letters";
  const std::string shots = std::string(test_paths::kBinaryDir) + "/tests/shots";
  std::filesystem::create_directories(shots);
  EXPECT_TRUE(testdata::WritePng(shots + "/save_notice.png", shown.pixels, shown.width, shown.height));
  EXPECT_NE(r.out.find("*** Saving slot 0: "), std::string::npos) << r.out;
  // Outside the box the picture is unchanged.
  EXPECT_TRUE(IsRed(shown.at(640, 600)) && IsRed(shown.at(1100, 20)));
}

TEST(GameWindowHotkeys, KeypadPlusRaisesTheVolumeThatIsWrittenBackAtTheEnd) {
  REQUIRE_XDOTOOL();
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  program.WriteConfig("[Sound]\nVolume = 98\n");
  rebuilt::Result r = RunWithKeys(program, {}, [] {
    Xdotool({"key", "KP_Add"});
    Sleep(0.2);
    Xdotool({"key", "KP_Add"});
  });
  ASSERT_EQ(r.status, 0) << r.err;
  std::string config = hostenv::ReadFile(program.path("config.ini"));
  EXPECT_NE(config.find("Volume = 100\n"), std::string::npos) << config;
  EXPECT_EQ(config.find("Volume = 98"), std::string::npos) << config;
}

// The frame numbers of a present log's rows.
std::vector<long> PresentedFrames(const std::string &log_path) {
  std::istringstream log(hostenv::ReadFile(log_path));
  std::string line;
  std::vector<long> frames;
  if (!std::getline(log, line) || line != "present,frame,alpha,crc32,luma") return frames;
  while (std::getline(log, line) && line.find(',') != std::string::npos)
    frames.push_back(strtol(line.c_str() + line.find(',') + 1, nullptr, 10));
  return frames;
}

// Presents sixteen frames after the one before, on a multiple of sixteen.
int TurboPresents(const std::vector<long> &frames) {
  int n = 0;
  for (size_t i = 1; i < frames.size(); i++) n += frames[i] - frames[i - 1] == 16 && frames[i] % 16 == 0;
  return n;
}

TEST(GameWindowHotkeys, TurboPresentsOneFrameInSixteen) {
  REQUIRE_XDOTOOL();
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  std::string log_path = program.path("presents.csv");
  // Tab is held until turbo has shown in the log, however slowly a busy
  // machine runs the frames.
  rebuilt::Result r = RunWithKeys(program, {"QUILLFEN_PRESENT_LOG=" + log_path, "QUILLFEN_NO_FRAME_SKIP=1"}, [&] {
    Xdotool({"keydown", "Tab"});
    testtime::WaitUntil([&] { return TurboPresents(PresentedFrames(log_path)) >= 5; }, 30,
                        std::chrono::milliseconds(50));
    Xdotool({"keyup", "Tab"});
  });
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(hostenv::ReadFile(log_path).rfind("present,frame,alpha,crc32,luma\n", 0), 0u);
  std::vector<long> frames = PresentedFrames(log_path);
  ASSERT_GT(frames.size(), 10u);
  // Every frame is presented, except while Tab is held: then only the
  // multiples of 16. A gap ends at one (turbo on or still on) or starts at
  // one (turbo off again).
  int turbo_presents = 0;
  for (size_t i = 1; i < frames.size(); i++) {
    long gap = frames[i] - frames[i - 1];
    if (gap == 1) continue;
    EXPECT_TRUE(frames[i] % 16 == 0 || frames[i - 1] % 16 == 0)
        << "frames " << frames[i - 1] + 1 << " to " << frames[i] - 1 << " not presented";
    EXPECT_LE(gap, 16) << "after frame " << frames[i - 1];
    turbo_presents += gap == 16 && frames[i] % 16 == 0;
  }
  EXPECT_GE(turbo_presents, 4) << "presents sixteen frames apart while Tab was held";
}

TEST(GameWindowHotkeys, ScreenshotsUnderTheSdlRendererSayWhyOnceForTwoQuickPresses) {
  REQUIRE_XDOTOOL();
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  program.WriteConfig("[KeyMap]\nScreenshot = k\n");
  // Paused, the loop only polls events, so it takes each key as it comes; one
  // xdotool run types both, so starting a second one does not stretch the gap.
  rebuilt::Result r = RunWithKeys(program, {}, [] {
    Xdotool({"key", "p"});
    Sleep(0.3);
    Xdotool({"key", "--delay", "300", "k", "k"});
  });
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string message =
      "Screenshots require OutputMethod = OpenGL in config.ini (shaders share the same limitation).\n";
  int count = 0;
  for (size_t at = r.err.find(message); at != std::string::npos; at = r.err.find(message, at + 1)) count++;
  EXPECT_EQ(count, 1) << r.err;
}

// A test finger on the touch pad's Right in a 1280x720 window: the pad-log
// ROM logs Right, and the window shows the pad over the (black) game with
// Right in the pressed colour.
TEST(GameWindow, TheTouchPadsTestFingerPressesRightOverTheGame) {
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  program.WriteConfig("[Graphics]\nWindowSize = 1280x720\n");
  // The program ends by itself after its frames, so that the pad log holds
  // frames that ran however busy the machine is (paced, they take 5 s).
  pid_t pid = program.Start({"--no-launcher", testdata::TestRom("pad_log")},
                            {"SDL_AUDIODRIVER=dummy", "QUILLFEN_TOUCH_PAD=1", "QUILLFEN_TOUCH_PAD_TEST=0.2159,0.755",
                             "QUILLFEN_RUN_FRAMES=300"});
  ASSERT_GT(pid, 0);
  XWindow x;
  ASSERT_TRUE(x.connected());
  bool found = x.Find(pid, 30);
  // The d-pad's centre is (176.4, 543.6); its Right arm covers x 202..300.
  auto bluish = [](uint32_t p) { return (p & 0xff) > (p >> 16 & 0xff) + 30; };
  Capture c;
  for (testtime::Deadline end(30); found && !end.Passed(); Sleep(0.1)) {
    c = x.Grab(program.path("window.xwd"));
    if (c.width == 1280 && bluish(c.at(250, 544))) break;
    if (c.width == 0 && !x.Find(pid, 5)) break;
  }
  rebuilt::Result r = program.Wait(pid);
  ASSERT_TRUE(found) << "no window\n" << r.err;
  EXPECT_NE(r.err.find("[touch_pad] on-screen controller enabled (test fingers)\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after 300 frames"), std::string::npos) << r.err;
  ASSERT_EQ(c.width, 1280) << "the window was gone before a capture showed the pressed arm\n" << r.err;
  EXPECT_TRUE(bluish(c.at(250, 544))) << std::hex << c.at(250, 544) << ": the pressed Right arm";
  uint32_t left_arm = c.at(100, 544);
  EXPECT_TRUE(!bluish(left_arm) && (left_arm & 0xff) > 40) << std::hex << left_arm << ": the idle Left arm";
  EXPECT_TRUE(IsBlack(c.at(640, 300))) << "the game's picture";

  std::string sram = hostenv::ReadFile(program.path("saves/save.srm"));
  ASSERT_EQ(sram.size(), 8192u) << r.err;
  int right = 0, other = 0;
  for (size_t n = 1; n < 4096; n++) {
    uint16_t pad = (uint16_t)((unsigned char)sram[2 * n] | (unsigned char)sram[2 * n + 1] << 8);
    right += pad == 0x0100;
    other += pad != 0 && pad != 0x0100;
  }
  // How many frames ran before the close depends on the machine's load.
  EXPECT_GT(right, 0) << "frames that saw Right";
  EXPECT_EQ(other, 0);
}

// The configuration the launcher leaves after its first run: seat 1 set to a
// gamepad. With no pad connected, the keyboard's Right still reaches the
// game: the pad-colour ROM turns its backdrop green while Right is held.
TEST(GameWindowInput, WithoutAGamepadTheKeyboardPlaysSeatOne) {
  REQUIRE_XDOTOOL();
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  program.WriteConfig("[GamepadMap]\nEnableGamepad1 = true\n[Controller]\nSourceP1 = 2\n");
  pid_t pid = program.Start({"--no-launcher", testdata::TestRom("pad_colour")},
                            {"SDL_AUDIODRIVER=dummy", "QUILLFEN_PRESENT_LOG=" + program.path("presents.csv")});
  ASSERT_GT(pid, 0);
  XWindow x;
  ASSERT_TRUE(x.connected());
  bool shown = x.Find(pid, 30) && WaitForPresents(program.path("presents.csv"), 30) && x.Find(pid, 30);
  Capture before, held;
  auto green = [](uint32_t p) { return (p >> 8 & 0xff) > 40 && (p >> 16 & 0xff) < 16 && (p & 0xff) < 16; };
  if (shown) before = x.Grab(program.path("window.xwd"));
  bool focused = shown && Xdotool({"windowfocus", "--sync", std::to_string(x.id())});
  if (focused) {
    Xdotool({"keydown", "Right"});
    testtime::WaitUntil(
        [&] {
          held = x.Grab(program.path("window.xwd"));
          return held.width > 0 && green(held.at(held.width / 2, held.height / 2));
        },
        30, std::chrono::milliseconds(100));
    Xdotool({"keyup", "Right"});
  }
  if (shown) x.Close();
  rebuilt::Result r = program.Wait(pid);
  ASSERT_TRUE(focused) << "no window, picture or focus\n" << r.err;
  ASSERT_GT(before.width, 0);
  EXPECT_TRUE(IsBlack(before.at(before.width / 2, before.height / 2))) << std::hex << before.at(0, 0);
  ASSERT_GT(held.width, 0);
  EXPECT_TRUE(green(held.at(held.width / 2, held.height / 2)))
      << std::hex << held.at(held.width / 2, held.height / 2) << ": Right did not reach the game\n"
      << r.err;
  EXPECT_NE(hostenv::ReadFile(program.path("config.ini")).find("SourceP1 = 2"), std::string::npos)
      << "the stored source stays";
}

// ---- Modal overlays over the frozen game

// A P6 file's pixel, 0x00RRGGBB.
uint32_t PpmAt(const std::vector<uint32_t> &pixels, int width, int x, int y) { return pixels[(size_t)y * width + x]; }

TEST(ModalOverlays, HotkeysOpenThemOverTheEnlargedFrameAndTheyDumpOnce) {
  REQUIRE_XDOTOOL();
  REQUIRE_X_SERVER();
  struct Case {
    const char *key, *dump_switch, *kind;
  } cases[] = {{"F11", "QUILLFEN_OVERLAY_DUMP", "save-state browser"},
               {"F12", "QUILLFEN_REWIND_DUMP", "rewind filmstrip"}};
  for (const Case &c : cases) {
    rebuilt::Program program;
    std::string dump = program.path("o.ppm");
    rebuilt::Result r = RunWithKeys(program, {std::string(c.dump_switch) + "=" + dump}, [&] {
      Xdotool({"key", c.key});
      Sleep(0.5);
      Xdotool({"key", "Escape"});
    });
    ASSERT_EQ(r.status, 0) << r.err;
    std::string line = "[overlay_dump] wrote " + dump + " (512x448, " + c.kind + ")\n";
    size_t at = r.err.find(line);
    ASSERT_NE(at, std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("[overlay_dump]", at + 1), std::string::npos) << "once per process\n" << r.err;
    EXPECT_NE(r.err.find(std::string(c.kind) + " CLOSED after "), std::string::npos) << r.err;
    int w = 0, h = 0;
    std::vector<uint32_t> px = rebuilt::ReadPpm(dump, &w, &h);
    ASSERT_EQ(w, 512) << c.kind;
    ASSERT_EQ(h, 448);
    if (std::string(c.key) == "F11") {
      // The opaque panel covers the whole enlarged frame: its title bar.
      EXPECT_EQ(PpmAt(px, w, 5, 5), 0x171B25u);
      EXPECT_EQ(PpmAt(px, w, 500, 420), 0x171B25u);
    } else {
      // The red frame above the 176-row strip along the bottom.
      for (int x : {0, 256, 511}) {
        EXPECT_TRUE(IsRed(PpmAt(px, w, x, 0)) && IsRed(PpmAt(px, w, x, 271))) << "column " << x;
        EXPECT_FALSE(IsRed(PpmAt(px, w, x, 272))) << "column " << x;
      }
      EXPECT_EQ(PpmAt(px, w, 5, 447), 0x171B25u) << "the strip's footer";
    }
  }
}

TEST(ModalOverlays, TheBrowserSelfTestPumpsThirtyPresentsAndCloses) {
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  std::string dump = program.path("o.ppm");
  rebuilt::Result r = program.Run({"--no-launcher", testdata::TestRom("tone")},
                                  {"SDL_AUDIODRIVER=dummy", "QUILLFEN_RUN_FRAMES=150", "QUILLFEN_OVERLAY_SELFTEST=120",
                                   "QUILLFEN_OVERLAY_DUMP=" + dump});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  size_t open = r.err.find("[overlay_selftest] opening save-state browser at frame 120\n");
  size_t wrote = r.err.find("[overlay_dump] wrote " + dump + " (512x448, save-state browser)\n");
  size_t closed = r.err.find("[overlay_selftest] pumped 30 present passes, closed: ok\n");
  ASSERT_NE(open, std::string::npos) << r.err;
  ASSERT_NE(wrote, std::string::npos) << r.err;
  ASSERT_NE(closed, std::string::npos) << r.err;
  EXPECT_LT(open, wrote) << "the frozen presents draw the browser\n" << r.err;
  EXPECT_LT(wrote, closed);
}

// The self-test pad holds Select+R at frame 16 and Select+R3 at frame 76;
// each overlay runs its pad steps and closes from the pad, and the verdict
// comes at frame 136.
TEST(ModalOverlays, TheSelfTestPadOpensAndClosesBothOverlaysFromThePad) {
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  rebuilt::Result r = program.Run({"--no-launcher", testdata::TestRom("tone")},
                                  {"SDL_AUDIODRIVER=dummy", "QUILLFEN_RUN_FRAMES=150",
                                   "QUILLFEN_OVERLAY_SELFTEST_PAD=0x10",
                                   "QUILLFEN_NO_FRAME_SKIP=1"});  // the chords need their frames' events
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> in_order = {
      "[overlay_selftest_pad] virtual gamepad attached\n",
      "[overlay_selftest_pad] frame 16: holding Select+R on the pad\n",
      "save-state browser OPEN",
      "save-state browser CLOSED after ",
      "[overlay_selftest_pad] frame 76: holding Select+R3 on the pad\n",
      "rewind filmstrip OPEN",
      "rewind filmstrip CLOSED after ",
      "[overlay_selftest_pad] ok: browser and rewind both opened and closed from the pad\n",
  };
  size_t at = 0;
  for (const std::string &line : in_order) {
    size_t found = r.err.find(line, at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << line << "\n" << r.err;
    at = found + line.size();
  }
  EXPECT_EQ(r.err.find("FAIL"), std::string::npos) << r.err;
}

// The pad-log ROM writes the pad word it reads in each vblank to SRAM. Y is
// held while the filmstrip opens and closes, then B is pressed: the game
// must never see the two together, as Y stays masked until it is let go.
// A loaded machine runs few frames per key press, so any frame counts.
TEST(ModalOverlays, AButtonHeldWhenAnOverlayClosesWaitsForItsRelease) {
  REQUIRE_XDOTOOL();
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  rebuilt::Result r = RunWithKeys(
      program, {},
      [] {
        Xdotool({"keydown", "a"});
        Sleep(1.0);
        Xdotool({"key", "F12"});
        Sleep(1.0);
        Xdotool({"key", "Escape"});
        Sleep(1.0);
        Xdotool({"keydown", "z"});
        Sleep(1.0);
        Xdotool({"keyup", "z"});
        Xdotool({"keyup", "a"});
        Sleep(0.3);
        Xdotool({"keydown", "a"});
        Sleep(1.0);
        Xdotool({"keyup", "a"});
      },
      "pad_log");
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_NE(r.err.find("rewind filmstrip CLOSED after "), std::string::npos) << r.err;
  std::string sram = hostenv::ReadFile(program.path("saves/save.srm"));
  ASSERT_EQ(sram.size(), 8192u);
  const uint16_t kY = 0x4000, kB = 0x8000;
  int y_frames = 0, b_frames = 0, both = 0, y_after_b = 0;
  for (size_t n = 1; n < 4096; n++) {
    uint16_t pad = (uint16_t)((unsigned char)sram[2 * n] | (unsigned char)sram[2 * n + 1] << 8);
    y_frames += (pad & kY) != 0;
    b_frames += (pad & kB) != 0;
    both += (pad & (kY | kB)) == (kY | kB);
    y_after_b += b_frames > 0 && (pad & kY);
  }
  EXPECT_GT(y_frames, 0) << "Y reached the game before the filmstrip";
  EXPECT_GT(b_frames, 0) << "B reached the game";
  EXPECT_GT(y_after_b, 0) << "Y reached the game again once pressed anew";
  EXPECT_EQ(both, 0) << "frames that saw the held Y together with B";
}

TEST(ModalOverlays, ClosingTheWindowInsideOneEndsTheProgramNormally) {
  REQUIRE_XDOTOOL();
  REQUIRE_X_SERVER();
  struct Case {
    const char *key, *kind;
  } cases[] = {{"F11", "save-state browser"}, {"F12", "rewind filmstrip"}};
  for (const Case &c : cases) {
    rebuilt::Program program;
    // The window is closed once the overlay is open.
    const std::string open_line = std::string(c.kind) + " OPEN - guest frozen";
    rebuilt::Result r = RunWithKeys(program, {}, [&] { Xdotool({"key", c.key}); }, "tone", open_line);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    size_t open = r.err.find(open_line);
    size_t closed = r.err.find(std::string(c.kind) + " CLOSED after ");
    size_t exit = r.err.find("exit: loop ended after ");
    size_t service = r.err.find("frame service: implementation=LLE");
    ASSERT_NE(open, std::string::npos) << r.err;
    EXPECT_LT(open, closed) << r.err;
    EXPECT_LT(closed, exit) << r.err;
    EXPECT_LT(exit, service) << r.err;
    EXPECT_EQ(hostenv::ReadFile(program.path("saves/save.srm")).size(), 2048u) << "SRAM written at shutdown";
  }
}

// ---- OpenGL screenshots

uint32_t Le32(const std::string &d, size_t at) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(d.data()) + at;
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// A pixel of a bottom-up 32-bit BMP by its stored row, 0x00RRGGBB.
uint32_t BmpAt(const std::string &bmp, int width, int stored_row, int x) {
  return Le32(bmp, 54 + ((size_t)stored_row * width + x) * 4) & 0xFFFFFFu;
}

// Checks a screenshot's header for a w x h window.
void ExpectBmpHeader(const std::string &bmp, int w, int h) {
  ASSERT_EQ(bmp.size(), 54u + (size_t)w * h * 4);
  EXPECT_EQ(bmp.substr(0, 2), "BM");
  EXPECT_EQ(Le32(bmp, 2), bmp.size());
  EXPECT_EQ(Le32(bmp, 10), 54u);
  EXPECT_EQ(Le32(bmp, 14), 40u);
  EXPECT_EQ(Le32(bmp, 18), (uint32_t)w);
  EXPECT_EQ(Le32(bmp, 22), (uint32_t)h) << "positive: rows bottom-up";
  EXPECT_EQ(Le32(bmp, 26), 1u | 32u << 16) << "one plane, 32 bits";
  EXPECT_EQ(Le32(bmp, 30), 0u);
  EXPECT_EQ(Le32(bmp, 34), (uint32_t)w * h * 4);
}

// The local time as the screenshot name writes it.
std::string LocalStamp(time_t t) {
  struct tm tm = {};
  localtime_r(&t, &tm);
  char text[32];
  strftime(text, sizeof(text), "%Y%m%d_%H%M%S", &tm);
  return text;
}

// The frame-rate display puts a dark panel in the picture's top-left corner,
// so the picture is not the same upside down.
TEST(GameWindowHotkeys, AnOpenGLScreenshotIsTheWindowBottomRowFirstWithoutTheFlash) {
  REQUIRE_XDOTOOL();
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  program.WriteConfig("[Graphics]\nWindowSize = 1280x720\nOutputMethod = OpenGL\n[KeyMap]\nScreenshot = k\n");
  time_t before = time(nullptr);
  rebuilt::Result r = RunWithKeys(program, {"QUILLFEN_OSD_FPS=1"}, [] { Xdotool({"key", "k"}); });
  time_t after = time(nullptr);
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string said = "Screenshot saved: screenshots/screenshot_";
  size_t at = r.out.find(said);
  ASSERT_NE(at, std::string::npos) << r.out << r.err;
  size_t start = at + said.size() - std::string("screenshot_").size();
  std::string name = r.out.substr(start, r.out.find('\n', at) - start);
  std::string stamp = name.size() > 26 ? name.substr(11, 15) : "";
  ASSERT_EQ(name, "screenshot_" + stamp + ".bmp") << r.out;
  EXPECT_GE(stamp, LocalStamp(before));
  EXPECT_LE(stamp, LocalStamp(after));
  std::string bmp = hostenv::ReadFile(program.path("screenshots/" + name));
  ExpectBmpHeader(bmp, 1280, 720);
  if (HasFatalFailure()) return;
  // Window row y is stored row 719 - y. Red picture at x 160..1119, black
  // bars beside it; the panel covers the picture's top-left corner.
  for (int y : {0, 360, 719}) {
    EXPECT_EQ(BmpAt(bmp, 1280, 719 - y, 159), 0u) << "window row " << y;
    EXPECT_TRUE(IsRed(BmpAt(bmp, 1280, 719 - y, 160)) && IsRed(BmpAt(bmp, 1280, 719 - y, 1119))) << y;
  }
  uint32_t panel = BmpAt(bmp, 1280, 719 - 20, 170);
  EXPECT_TRUE(panel == 0x202020u || panel == 0xFFFFFFu) << std::hex << panel << ": the panel, not flashed";
  EXPECT_TRUE(IsRed(BmpAt(bmp, 1280, 20, 170))) << "window row 699";
}

// The renderer in this process: a fake chat source gives one opaque green
// 32 x 16 image at (10, 20) of an 800 x 480 window; the frame is red above
// blue. The window shows the image over the letterboxed picture; the
// screenshot taken in the same draw holds neither the image nor the flash.
struct FakeChat {
  static inline uint32_t pixels[32 * 16];
  static inline HostChatQuad quad;
  static inline SnesHostRect picture;
  static inline int calls, frame_w, frame_h;
  static int Overlay(int, int, const SnesHostRect *rect, int fw, int fh, const HostChatQuad **quads) {
    calls++;
    picture = *rect;
    frame_w = fw, frame_h = fh;
    for (uint32_t &p : pixels) p = 0xFF00FF00u;
    quad = HostChatQuad{pixels, 10, 20, 32, 16, 1, 0};
    *quads = &quad;
    return 1;
  }
};

void DrawHalves(const RendererFuncs &gl) {
  uint32_t *pixels = nullptr;
  int pitch = 0;
  gl.BeginDraw(256, 224, &pixels, &pitch);
  ASSERT_TRUE(pixels);
  ASSERT_EQ(pitch, 1024);
  for (int y = 0; y < 224; y++)
    for (int x = 0; x < 256; x++) pixels[y * 256 + x] = y < 112 ? 0xFFFF0000u : 0xFF0000FFu;
  gl.EndDraw();
}

TEST(OpenGLRenderer, ChatImagesGoOverThePictureAndNotIntoScreenshots) {
  REQUIRE_X_SERVER();
  hostenv::TempDir dir;
  hostenv::ScopedCwd cwd(dir.path());
  ASSERT_EQ(SDL_Init(SDL_INIT_VIDEO), 0) << SDL_GetError();
  Config saved = g_config;
  g_config.ignore_aspect_ratio = 0;
  g_config.display_aspect = 0;
  g_config.linear_filtering = 0;
  g_config.shader = nullptr;
  RendererFuncs gl = {};
  OpenGLRenderer_Create(&gl);
  SDL_Window *window = SDL_CreateWindow("gl", 0, 0, 800, 480, SDL_WINDOW_OPENGL | SDL_WINDOW_SHOWN);
  ASSERT_TRUE(window) << SDL_GetError();
  ASSERT_TRUE(gl.Init(window));
  quillfen_opengl_set_window_overlay(FakeChat::Overlay);

  OpenGLRenderer_RequestScreenshot();
  DrawHalves(gl);
  std::string shot;
  for (const auto &e : std::filesystem::directory_iterator(dir / "screenshots")) shot = e.path().string();
  Sleep(0.2);  // past the flash
  DrawHalves(gl);
  SDL_SysWMinfo info;
  SDL_VERSION(&info.version);
  ASSERT_TRUE(SDL_GetWindowWMInfo(window, &info));
  Capture c = GrabWindow(info.info.x11.window, dir / "window.xwd");
  quillfen_opengl_set_window_overlay(nullptr);
  g_config = saved;
  // The window, its context and SDL stay until the process ends, as in the
  // program (the renderer's Destroy does nothing).

  EXPECT_EQ(FakeChat::calls, 2);
  EXPECT_EQ(FakeChat::frame_w, 256);
  EXPECT_EQ(FakeChat::frame_h, 224);
  EXPECT_EQ(FakeChat::picture.x, 80);
  EXPECT_EQ(FakeChat::picture.y, 0);
  EXPECT_EQ(FakeChat::picture.w, 640);
  EXPECT_EQ(FakeChat::picture.h, 480);

  ASSERT_EQ(c.width, 800);
  ASSERT_EQ(c.height, 480);
  EXPECT_EQ(c.at(10, 20), 0x00FF00u);
  EXPECT_EQ(c.at(41, 35), 0x00FF00u);
  EXPECT_EQ(c.at(42, 35), 0u);
  EXPECT_EQ(c.at(79, 100), 0u);
  EXPECT_EQ(c.at(80, 100), 0xFF0000u);
  EXPECT_EQ(c.at(719, 239), 0xFF0000u);
  EXPECT_EQ(c.at(719, 240), 0x0000FFu);
  EXPECT_EQ(c.at(720, 240), 0u);

  std::string bmp = hostenv::ReadFile(shot);
  ExpectBmpHeader(bmp, 800, 480);
  if (HasFatalFailure()) return;
  for (int y = 0; y < 480; y++)
    for (int x : {0, 10, 41, 79, 80, 400, 719, 720, 799}) {
      uint32_t want = x < 80 || x >= 720 ? 0u : y < 240 ? 0xFF0000u : 0x0000FFu;
      ASSERT_EQ(BmpAt(bmp, 800, 479 - y, x), want) << "window (" << x << "," << y << ")";
    }
}

// Mesa told to offer OpenGL 3.0 gives no 3.3 core context. The error box is
// left out as under the dummy video driver.
TEST(OpenGLRenderer, WithoutACoreContextItStopsWithYouNeedOpenGL33) {
  REQUIRE_X_SERVER();
  EXPECT_EXIT(
      {
        setenv("MESA_GL_VERSION_OVERRIDE", "3.0", 1);
        if (SDL_Init(SDL_INIT_VIDEO) != 0) exit(7);
        RendererFuncs gl = {};
        OpenGLRenderer_Create(&gl);
        SDL_Window *window = SDL_CreateWindow("gl", 0, 0, 320, 240, SDL_WINDOW_OPENGL);
        if (!window) exit(8);
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        gl.Init(window);
        exit(9);
      },
      testing::ExitedWithCode(1), "Error: You need OpenGL 3.3\n");
}

// ---- The in-game launcher over the running game (the test host's scripted
// launcher answers launch, 0, with its edits)

const char kLiveApplied[] = "in-game launcher CLOSED - settings applied, guest resuming\n";

std::vector<std::string> InGameEnv(const std::vector<std::string> &more) {
  std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "QUILLFEN_TEST_INGAME_LAUNCHER=1",
                                  "QUILLFEN_INGAME_LAUNCHER_SELFTEST=30", "QUILLFEN_TEST_LAUNCHER_RESULT=0"};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

size_t Count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) n++;
  return n;
}

// Runs the test host until it ends, then waits for the program it started
// again, when it did (sharing its output files), to end too: both write the frame
// service line at their shutdown.
rebuilt::Result RunAndRelaunch(const rebuilt::Program &program, const std::vector<std::string> &args,
                               const std::vector<std::string> &env) {
  rebuilt::Result r = program.Run(args, env);
  if (r.err.find("in-game launcher: restarted\n") == std::string::npos) return r;
  testtime::WaitUntil([&] { return Count(hostenv::ReadFile(program.path("stderr.txt")), "frame service: ") >= 2; },
                      60, std::chrono::milliseconds(100));
  r.err = hostenv::ReadFile(program.path("stderr.txt"));
  return r;
}

using rebuilt::ExpectInOrder;

TEST(InGameLauncher, OnlyAWindowScaleChangeResizesTheWindowLive) {
  REQUIRE_X_SERVER();
  rebuilt::Program program(test_paths::kTesthostProgram);
  pid_t pid = program.Start({"--no-launcher", testdata::TestRom("busy")},
                            InGameEnv({"QUILLFEN_TEST_LAUNCHER_EDIT=scale=2"}));
  XWindow x;
  bool found = x.connected() && x.Find(pid, 30);
  Capture c;
  // The window opens at the default scale 3 (960 x 720).
  for (testtime::Deadline end(30); found && !end.Passed() && c.width != 640; Sleep(0.1)) {
    c = x.Grab(program.path("window.xwd"));
    if (c.width == 0) x.Find(pid, 1);
  }
  if (found) x.Close();
  rebuilt::Result r = program.Wait(pid);
  ASSERT_TRUE(found) << r.err;
  EXPECT_EQ(c.width, 640) << "scale 2 of the 320 x 240 window\n" << r.err;
  EXPECT_EQ(c.height, 480);
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectInOrder(r.err, {"in-game launcher OPEN - guest frozen", "launcher stand-in: in-game\n",
                        "in-game launcher: action=0 rom=(unchanged)\n", kLiveApplied, "exit: SDL_QUIT event after "});
  EXPECT_EQ(r.err.find("restart"), std::string::npos) << r.err;
  EXPECT_NE(hostenv::ReadFile(program.path("config.ini")).find("WindowScale = 2\n"), std::string::npos);
}

TEST(InGameLauncher, AnAudioRateChangeRestartsFromAResumeSnapshot) {
  REQUIRE_X_SERVER();
  rebuilt::Program program(test_paths::kTesthostProgram);
  std::string resume = program.path("saves/resume.sav");
  rebuilt::Result r = RunAndRelaunch(
      program, {"--no-launcher", testdata::TestRom("busy")},
      InGameEnv({"QUILLFEN_RUN_FRAMES=90", "QUILLFEN_TEST_LAUNCHER_EDIT=freq=22050"}));
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectInOrder(r.err, {"audio device opened: freq=32000",
                        "in-game launcher: the audio rate changed, which a running game cannot take; restarting "
                        "from this moment\n",
                        "exit: in-game launcher: restarting to apply a setting after ", "in-game launcher: restarted\n",
                        "audio device opened: freq=22050", "resume state loaded: " + resume + "\n",
                        // The new process opens the launcher too, and nothing has changed for it.
                        kLiveApplied, "exit: RUN_FRAMES reached after 90 frames"});
  EXPECT_EQ(Count(r.err, "in-game launcher: restarted\n"), 1u);
  EXPECT_EQ(r.err.find("launcher: opening GUI"), std::string::npos) << "the start-up launcher stays shut\n" << r.err;
  EXPECT_FALSE(std::filesystem::exists(resume)) << "the new process deletes it";
}

TEST(InGameLauncher, ACopyOfTheRomIsTheSameRomAndAnotherRomRestartsWithoutResuming) {
  REQUIRE_X_SERVER();
  struct Case {
    const char *what;
    bool copy;  // else the tone ROM
  } cases[] = {{"a byte-identical copy", true}, {"another ROM", false}};
  for (const Case &c : cases) {
    rebuilt::Program program(test_paths::kTesthostProgram);
    std::string chosen = c.copy ? program.path("copy.sfc") : testdata::TestRom("tone");
    if (c.copy) std::filesystem::copy_file(testdata::TestRom("busy"), chosen);
    // Without mods the test host runs any ROM.
    if (!c.copy) hostenv::WriteFile(program.path("mods"), "not a folder");
    rebuilt::Result r = RunAndRelaunch(program, {"--no-launcher", testdata::TestRom("busy")},
                                       InGameEnv({"QUILLFEN_RUN_FRAMES=60", "QUILLFEN_TEST_LAUNCHER_ROM=" + chosen}));
    ASSERT_TRUE(r.exited) << c.what << "\n" << r.err;
    EXPECT_EQ(r.status, 0) << c.what << "\n" << r.err;
    if (c.copy) {
      ExpectInOrder(r.err, {"in-game launcher: action=0 rom=" + chosen + "\n", kLiveApplied});
      EXPECT_EQ(r.err.find("restart"), std::string::npos) << r.err;
      continue;
    }
    ExpectInOrder(r.err, {"in-game launcher: a different ROM changed, which a running game cannot take; restarting\n",
                          "in-game launcher: restarted\n", "rom resolved: " + chosen + "\n",
                          "exit: RUN_FRAMES reached after 60 frames"});
    EXPECT_EQ(r.err.find("resume state"), std::string::npos) << r.err;
    EXPECT_FALSE(std::filesystem::exists(program.path("saves/resume.sav")));
  }
}

TEST(InGameLauncher, TheRestartSelfTestRestartsExactlyOnce) {
  REQUIRE_X_SERVER();
  rebuilt::Program program(test_paths::kTesthostProgram);
  rebuilt::Result r = RunAndRelaunch(
      program, {"--no-launcher", testdata::TestRom("busy")},
      InGameEnv({"QUILLFEN_RUN_FRAMES=90", "QUILLFEN_INGAME_LAUNCHER_SELFTEST_RESTART=1"}));
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectInOrder(r.err, {"in-game launcher: the self-test changed, which a running game cannot take; restarting from "
                        "this moment\n",
                        "in-game launcher: restarted\n", "resume state loaded: "});
  EXPECT_EQ(Count(r.err, "[ingame_launcher_selftest] opening the launcher"), 1u) << r.err;
  EXPECT_EQ(Count(r.err, "exit: RUN_FRAMES reached after 90 frames"), 1u) << "the new process runs on\n" << r.err;
}

// The program's file is gone by the time it starts itself again.
TEST(InGameLauncher, ARestartThatCannotStartEndsWithStatus1) {
  REQUIRE_X_SERVER();
  rebuilt::Program program(test_paths::kTesthostProgram);
  pid_t pid = program.Start({"--no-launcher", testdata::TestRom("busy")},
                            InGameEnv({"QUILLFEN_INGAME_LAUNCHER_SELFTEST_RESTART=1"}));
  ASSERT_GT(pid, 0);
  std::filesystem::remove(program.exe());
  rebuilt::Result r = program.Wait(pid);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  ExpectInOrder(r.err, {"[relaunch] posix_spawn(" + program.exe(), ") failed: No such file or directory\n",
                        "in-game launcher: restart FAILED; start the game again\n"});
}

// ---- The in-game chat of a netplay match (the chat test program)

const char kLatoBold[] = "/usr/share/fonts/truetype/lato/Lato-Bold.ttf";

// Pixels of the capture's rectangle that are neither black nor the picture's red.
int Drawn(const Capture &c, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; y++)
    for (int x = x0; x < x1; x++) n += !IsBlack(c.at(x, y)) && !IsRed(c.at(x, y));
  return n;
}

// The chat test program in a 1280x720 window on the tone ROM, its chat
// lines and sent lines in files beside it; fonts beside it when asked.
struct ChatRun {
  rebuilt::Program program{test_paths::kChathostProgram};
  std::string lines = program.path("chat_lines.txt"), sent = program.path("chat_sent.txt");
  explicit ChatRun(bool fonts) {
    program.WriteConfig("[Graphics]\nWindowSize = 1280x720\n");
    hostenv::WriteFile(lines, "Bob\thello\n");
    if (fonts) {
      std::filesystem::create_directories(program.path("assets/fonts"));
      std::filesystem::copy_file(kLatoBold, program.path("assets/fonts/LatoLatin-Bold.ttf"));
    }
  }
  pid_t Start() const {
    return program.Start({"--no-launcher", testdata::TestRom("tone")},
                         {"SDL_AUDIODRIVER=dummy", "QUILLFEN_NET_TEST_NAMES=Alice", "QUILLFEN_TEST_CHAT_LINES=" + lines,
                          "QUILLFEN_TEST_CHAT_SENT=" + sent});
  }
};

void TypeHi(const XWindow &x) {
  ASSERT_TRUE(Xdotool({"windowfocus", "--sync", std::to_string(x.id())}));
  Sleep(0.3);
  Xdotool({"key", "--delay", "150", "t", "h", "i", "Return"});
  Sleep(0.5);
}

TEST(GameChat, ALineShowsInTheLowerLeftAndFadesTheTagFloatsAndTypingSends) {
  REQUIRE_XDOTOOL();
  REQUIRE_X_SERVER();
  if (!std::filesystem::exists(kLatoBold)) {
    if (testdata::UnderCi()) FAIL() << "fonts-lato is missing";
    GTEST_SKIP() << "fonts-lato is missing";
  }
  ChatRun run(true);
  pid_t pid = run.Start();
  ASSERT_GT(pid, 0);
  XWindow x;
  ASSERT_TRUE(x.connected());
  bool found = x.Find(pid, 30);
  Capture first = found ? x.GrabWhenRed(run.program.path("window.xwd"), 30) : Capture();
  // The panel's lower left: the black bar left of the picture, above its bottom margin.
  const int kPanelX0 = 9, kPanelX1 = 160, kPanelY0 = 640, kPanelY1 = 707;
  int before = first.width == 1280 ? Drawn(first, kPanelX0, kPanelY0, kPanelX1, kPanelY1) : -1;
  const auto written = std::chrono::steady_clock::now();
  hostenv::WriteFile(run.lines, "Bob\thello\nCarol\tsecond line arrives\n");
  Capture shown;
  for (testtime::Deadline end(5); found && !end.Passed(); Sleep(0.1)) {
    shown = x.Grab(run.program.path("window.xwd"));
    if (shown.width == 1280 && Drawn(shown, kPanelX0, kPanelY0, kPanelX1, kPanelY1) > 50) break;
  }
  // The popup lasts 5.35 s from the line's arrival, which is after it was
  // written; a starved program may present its next picture much later.
  Capture gone;
  std::chrono::duration<double> gone_after{0};
  if (found) {
    testtime::WaitUntil(
        [&] {
          gone = x.Grab(run.program.path("window.xwd"));
          gone_after = std::chrono::steady_clock::now() - written;
          return gone.width == 1280 && Drawn(gone, kPanelX0, kPanelY0, kPanelX1, kPanelY1) == 0;
        },
        30, std::chrono::milliseconds(100));
    TypeHi(x);
    x.Close();
  }
  rebuilt::Result r = run.program.Wait(pid, found ? 60 : 1);
  ASSERT_TRUE(found) << "no window\n" << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  ASSERT_EQ(first.width, 1280) << r.err;
  EXPECT_EQ(before, 0) << "lines present at the start do not pop up";
  ASSERT_EQ(shown.width, 1280);
  EXPECT_GT(Drawn(shown, kPanelX0, kPanelY0, kPanelX1, kPanelY1), 50) << "the new line in the lower left";
  EXPECT_EQ(Drawn(shown, kPanelX0, 0, kPanelX1, kPanelY0 - 60), 0) << "nothing above the panel";
  ASSERT_EQ(gone.width, 1280);
  EXPECT_EQ(Drawn(gone, kPanelX0, kPanelY0, kPanelX1, kPanelY1), 0) << "gone after 5.35 s";
  EXPECT_GE(gone_after.count(), 5.0) << "gone before its time";

  // Seat 0's tag: anchored at (128, 112) of the picture, window (640, 360).
  int whitish = 0;
  for (int y = 320; y < 360; y++)
    for (int x0 = 600; x0 < 680; x0++) {
      uint32_t p = shown.at(x0, y);
      whitish += (p >> 16 & 0xff) > 200 && (p >> 8 & 0xff) > 150 && (p & 0xff) > 150;
    }
  EXPECT_GT(whitish, 20) << "the name's letters above the anchor";
  EXPECT_EQ(Drawn(shown, 560, 362, 720, 420), 0) << "nothing below the anchor";
  EXPECT_NE(r.err.find("chat: name tag seat 0 shown (Alice)\n"), std::string::npos) << r.err;
  EXPECT_EQ(hostenv::ReadFile(run.sent), "hi\n") << r.err;
}

TEST(GameChat, WithoutAFontTheChatSaysSoAndStillSends) {
  REQUIRE_XDOTOOL();
  REQUIRE_X_SERVER();
  ChatRun run(false);
  pid_t pid = run.Start();
  ASSERT_GT(pid, 0);
  XWindow x;
  ASSERT_TRUE(x.connected());
  bool found = x.Find(pid, 30);
  Capture c = found ? x.GrabWhenRed(run.program.path("window.xwd"), 30) : Capture();
  if (found && c.width > 0) TypeHi(x);
  if (found) x.Close();
  rebuilt::Result r = run.program.Wait(pid, found ? 60 : 1);
  ASSERT_TRUE(found) << "no window\n" << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("chat: no font at assets/fonts/LatoLatin-*.ttf; in-game chat lines are not drawn\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(hostenv::ReadFile(run.sent), "hi\n") << r.err;
}

}  // namespace
