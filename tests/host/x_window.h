// Helpers of the tests that look at a program's window in an X server:
// captures through xwd, the window found by its process id, closed the way a
// window manager does, and keys typed with xdotool. Include it last: Xlib's
// macros (None, Bool, Status) clash with GoogleTest's names.
#pragma once

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "support/rebuilt_program.h"
#include "support/test_time.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace xwin {

// A screen capture as 0x00RRGGBB pixels.
struct Capture {
  int width = 0, height = 0;
  std::vector<uint32_t> pixels;
  uint32_t at(int x, int y) const { return pixels[(size_t)y * width + x]; }
};

inline uint32_t Be32(const std::string &d, size_t at) {
  const unsigned char *p = reinterpret_cast<const unsigned char *>(d.data()) + at;
  return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

inline int Shift(uint32_t mask) {
  int s = 0;
  while (mask && !(mask & 1)) mask >>= 1, s++;
  return s;
}

// Reads a 24/32-bit ZPixmap XWD file as xwd writes it.
inline Capture ReadXwd(const std::string &path) {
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

inline bool IsRed(uint32_t p) { return (p >> 16 & 0xff) > 200 && (p >> 8 & 0xff) < 40 && (p & 0xff) < 40; }
inline bool IsBlack(uint32_t p) { return (p >> 16 & 0xff) < 16 && (p >> 8 & 0xff) < 16 && (p & 0xff) < 16; }

// A capture of the window with that X id, through xwd.
inline Capture GrabWindow(unsigned long id, const std::string &file) {
  if (rebuilt::RunTool({"xwd", "-silent", "-id", std::to_string(id), "-out", file}) != 0) return {};
  return ReadXwd(file);
}

// The X side of a running program: its top-level window, found by
// _NET_WM_PID, captured with xwd and closed the way a window manager does.
class XWindow {
 public:
  // Windows come and go while the tree is walked (SDL opens and drops
  // probe windows at start-up); a request on a vanished one must not end
  // the test through Xlib's default handler.
  // On the X server DISPLAY names, or on the one given.
  explicit XWindow(const char *display = nullptr) : display_(XOpenDisplay(display)) {
    XSetErrorHandler([](Display *, XErrorEvent *) { return 0; });
  }
  ~XWindow() {
    if (display_) XCloseDisplay(display_);
  }
  bool connected() const { return display_ != nullptr; }
  Window id() const { return window_; }

  // Polls until the process shows a viewable window (seconds of a quiet
  // machine, scaled).
  bool Find(pid_t pid, double seconds) {
    pid_ = pid;
    for (testtime::Deadline end(seconds); !end.Passed(); Nap()) {
      window_ = Search(DefaultRootWindow(display_), pid);
      if (window_) return true;
    }
    return false;
  }

  Capture Grab(const std::string &file) const { return GrabWindow(window_, file); }

  // Polls captures until the pixel at the window's centre is red. SDL makes
  // the window again when its renderer wants OpenGL, so a window that is
  // gone is looked for anew.
  Capture GrabWhenRed(const std::string &file, double seconds) {
    Capture c;
    for (testtime::Deadline end(seconds); !end.Passed(); Nap()) {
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

inline void Sleep(double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); }

inline bool Xdotool(std::vector<std::string> args) {
  args.insert(args.begin(), "xdotool");
  return rebuilt::RunTool(args) == 0;
}

}  // namespace xwin
