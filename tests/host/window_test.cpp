// The game window in a real X server: what a screen capture shows of it, and
// closing it. The test ROM's picture is a red backdrop, so the letterbox is
// where red stops.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "rebuilt_program.h"
#include "support/testdata.h"

// Xlib's macros (None, Bool, Status) clash with GoogleTest's names: last.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace {

// A screen capture as 0x00RRGGBB pixels.
struct Capture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[(size_t)y * width + x]; }
};

uint32_t Be32(const std::string &d, size_t at) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(d.data()) + at;
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

int Shift(uint32_t mask) {
  int s = 0;
  while (mask && !(mask & 1)) mask >>= 1, s++;
  return s;
}

// Reads a 24/32-bit ZPixmap XWD file as xwd writes it.
Capture ReadXwd(const std::string &path) {
  Capture c;
  std::string d = hostenv::ReadFile(path);
  if (d.size() < 100) return c;
  uint32_t header_size = Be32(d, 0), width = Be32(d, 16), height = Be32(d, 20), byte_order = Be32(d, 28),
           bpp = Be32(d, 44), bytes_per_line = Be32(d, 48), red = Be32(d, 56), green = Be32(d, 60),
           blue = Be32(d, 64), ncolors = Be32(d, 76);
  size_t start = (size_t)header_size + (size_t)ncolors * 12;
  if (bpp != 32 || d.size() < start + (size_t)bytes_per_line * height) return c;
  c.width = (int)width;
  c.height = (int)height;
  c.pixels.resize((size_t)width * height);
  for (uint32_t y = 0; y < height; y++) {
    for (uint32_t x = 0; x < width; x++) {
      const unsigned char *p = reinterpret_cast<const unsigned char *>(d.data()) + start + y * bytes_per_line + 4 * x;
      uint32_t v = byte_order == 0 ? (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24
                                   : Be32(d, start + y * bytes_per_line + 4 * x);
      c.pixels[(size_t)y * width + x] = ((v & red) >> Shift(red)) << 16 | ((v & green) >> Shift(green)) << 8 |
                                        (v & blue) >> Shift(blue);
    }
  }
  return c;
}

bool IsRed(uint32_t p) { return (p >> 16 & 0xff) > 200 && (p >> 8 & 0xff) < 40 && (p & 0xff) < 40; }
bool IsBlack(uint32_t p) { return (p >> 16 & 0xff) < 16 && (p >> 8 & 0xff) < 16 && (p & 0xff) < 16; }

// The X side of a running program: its top-level window, found by
// _NET_WM_PID, captured with xwd and closed the way a window manager does.
class XWindow {
 public:
  // Windows come and go while the tree is walked (SDL opens and drops
  // probe windows at start-up); a request on a vanished one must not end
  // the test through Xlib's default handler.
  XWindow() : display_(XOpenDisplay(nullptr)) { XSetErrorHandler([](Display *, XErrorEvent *) { return 0; }); }
  ~XWindow() {
    if (display_) XCloseDisplay(display_);
  }
  bool connected() const { return display_ != nullptr; }
  Window id() const { return window_; }

  // Polls until the process shows a viewable window.
  bool Find(pid_t pid, double seconds) {
    pid_ = pid;
    for (auto end = Deadline(seconds); std::chrono::steady_clock::now() < end; Nap()) {
      window_ = Search(DefaultRootWindow(display_), pid);
      if (window_) return true;
    }
    return false;
  }

  Capture Grab(const std::string &file) const {
    if (rebuilt::RunTool({"xwd", "-silent", "-id", std::to_string(window_), "-out", file}) != 0) return {};
    return ReadXwd(file);
  }

  // Polls captures until the pixel at the window's centre is red. SDL makes
  // the window again when its renderer wants OpenGL, so a window that is
  // gone is looked for anew.
  Capture GrabWhenRed(const std::string &file, double seconds) {
    Capture c;
    for (auto end = Deadline(seconds); std::chrono::steady_clock::now() < end; Nap()) {
      c = Grab(file);
      if (c.width > 0 && IsRed(c.at(c.width / 2, c.height / 2))) break;
      if (c.width == 0) {
        Window again = Search(DefaultRootWindow(display_), pid_);
        if (again) window_ = again;
      }
    }
    return c;
  }

  void Close() const {
    XEvent ev = {};
    ev.xclient.type = ClientMessage;
    ev.xclient.window = window_;
    ev.xclient.message_type = XInternAtom(display_, "WM_PROTOCOLS", False);
    ev.xclient.format = 32;
    ev.xclient.data.l[0] = (long)XInternAtom(display_, "WM_DELETE_WINDOW", False);
    ev.xclient.data.l[1] = CurrentTime;
    XSendEvent(display_, window_, False, NoEventMask, &ev);
    XFlush(display_);
  }

 private:
  static std::chrono::steady_clock::time_point Deadline(double s) {
    return std::chrono::steady_clock::now() +
           std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(s));
  }
  static void Nap() { std::this_thread::sleep_for(std::chrono::milliseconds(100)); }

  Window Search(Window w, pid_t pid) {
    Atom pid_atom = XInternAtom(display_, "_NET_WM_PID", True);
    if (pid_atom != None) {
      Atom type;
      int format;
      unsigned long n = 0, after = 0;
      unsigned char *data = nullptr;
      if (XGetWindowProperty(display_, w, pid_atom, 0, 1, False, XA_CARDINAL, &type, &format, &n, &after, &data) ==
              Success &&
          data) {
        bool match = n == 1 && (pid_t) * reinterpret_cast<unsigned long *>(data) == pid;
        XFree(data);
        XWindowAttributes attr;
        if (match && XGetWindowAttributes(display_, w, &attr) && attr.map_state == IsViewable) return w;
      }
    }
    Window root, parent, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display_, w, &root, &parent, &children, &count)) {
      for (unsigned int i = 0; i < count && !found; i++) found = Search(children[i], pid);
      if (children) XFree(children);
    }
    return found;
  }

  Display *display_;
  Window window_ = 0;
  pid_t pid_ = 0;
};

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
// checks the letterboxed picture; *names gets the program's threads seen
// while it showed the picture.
void ExpectLetterboxedPicture(const std::string &renderer_line, std::vector<std::string> *names = nullptr) {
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
  if (!renderer_line.empty()) {
    EXPECT_NE(r.err.find("sdl renderer: software"), std::string::npos) << r.err;
  }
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
  ExpectLetterboxedPicture("Renderer = software\n", &names);
  ASSERT_FALSE(names.empty());
  for (const std::string &name : names) EXPECT_EQ(name.rfind("llvmpipe", 0), std::string::npos) << name;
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

void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

bool Xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return rebuilt::RunTool(args) == 0;
}

// Starts the program on the tone ROM, waits for its picture, gives its window
// the keyboard, runs keys, then closes the window and waits for the end.
rebuilt::Result RunWithKeys(const rebuilt::Program &program, const std::vector<std::string> &env,
                            const std::function<void()> &keys) {
  std::vector<std::string> all = {"SDL_AUDIODRIVER=dummy"};
  all.insert(all.end(), env.begin(), env.end());
  pid_t pid = program.Start({"--no-launcher", testdata::TestRom("tone")}, all);
  XWindow x;
  bool found = pid > 0 && x.connected() && x.Find(pid, 30);
  Capture c = found ? x.GrabWhenRed(program.path("window.xwd"), 30) : Capture();
  bool red = c.width > 0 && IsRed(c.at(c.width / 2, c.height / 2));
  bool focused = red && Xdotool({"windowfocus", "--sync", std::to_string(x.id())});
  if (focused) {
    Sleep(0.3);
    keys();
    Sleep(0.5);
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
  rebuilt::Result r = RunWithKeys(program, {}, [] {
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

TEST(GameWindowHotkeys, TurboPresentsOneFrameInSixteen) {
  REQUIRE_XDOTOOL();
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  std::string log_path = program.path("presents.csv");
  rebuilt::Result r = RunWithKeys(program, {"QUILLFEN_PRESENT_LOG=" + log_path, "QUILLFEN_NO_FRAME_SKIP=1"}, [] {
    Xdotool({"keydown", "Tab"});
    Sleep(2.5);
    Xdotool({"keyup", "Tab"});
  });
  ASSERT_EQ(r.status, 0) << r.err;
  std::istringstream log(hostenv::ReadFile(log_path));
  std::string line;
  std::getline(log, line);
  ASSERT_EQ(line, "present,frame,alpha,crc32,luma");
  std::vector<long> frames;
  while (std::getline(log, line)) frames.push_back(std::stol(line.substr(line.find(',') + 1)));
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

}  // namespace
