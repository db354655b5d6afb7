// The state tools in whole runs of the rebuilt program on the busy test ROM,
// in a private X server: rewind's start-up lines, the save-state browser's
// self-test, the frame-rate display in a screenshot, and run-ahead's
// screenshot two frames ahead.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "support/rebuilt_program.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

// SDL's disk driver writes the sound to a file in place of a device, so these runs need no sound
// card. The file goes to a path the program object gives.
std::vector<std::string> AudioToDisk(const rebuilt::Program &program) {
  return {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + program.path("audio.raw")};
}

// The environment is taken by value and the additions go behind it, so the caller's list stays as
// it was.
std::vector<std::string> With(std::vector<std::string> env, const std::vector<std::string> &more) {
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

// The frame number of the screenshot the run announced, or -1.
long ScreenshotFrame(const rebuilt::Result &r, const std::string &path) {
  // The path and the size are part of the search text, so a line about another file or a picture
  // of another size gives -1, which the callers' check for at least 16 then fails.
  std::string line = "screenshot: wrote " + path + " (256x224) at frame ";
  size_t at = r.err.find(line);
  return at == std::string::npos ? -1 : strtol(r.err.c_str() + at + line.size(), nullptr, 10);
}

// The harness picture after that many frames (no input), 0x00RRGGBB. The
// busy ROM's picture is richest in its first frames: its tilemap rows are
// replaced one a frame by mostly empty tiles.
std::vector<uint32_t> HarnessFrame(long frames) {
  // A ROM that does not boot gives an empty picture. Callers compare sizes before they index, so
  // this ends the test there.
  if (!harness::BootFile(testdata::TestRom("busy"))) return {};
  harness::RunFrames((int)frames);
  std::vector<uint32_t> frame = harness::Frame();
  // Drops the top byte, because the pixels read from the PPM carry no alpha to compare with.
  for (uint32_t &p : frame) p &= 0xFFFFFFu;
  return frame;
}

TEST(StateToolsProgram, RewindRingAndTheSaveStateBrowserSelfTest) {
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  rebuilt::Result r = program.Run({"--no-launcher", testdata::TestRom("busy")},
                                  With(AudioToDisk(program), {"QUILLFEN_RUN_FRAMES=120", "QUILLFEN_OVERLAY_SELFTEST=60",
                                                              "QUILLFEN_OVERLAY_SELFTEST_SAVELOAD=1"}));
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  // 60 snapshots 6 frames apart span 360 frames, which is 6.0 s at 60 frames a second.
  size_t ring = r.err.find("[snes_rewind] 60 snapshots every 6 frames (6.0s of history)\n");
  ASSERT_NE(ring, std::string::npos) << r.err;
  // The search starts at the ring line, so the size line has to come after it.
  size_t size = r.err.find("[snes_rewind] snapshot is ", ring);
  ASSERT_NE(size, std::string::npos) << r.err;
  unsigned long bytes = 0;
  int end = 0;
  // sscanf returns 1 as soon as the number is read, even if the words after it differ. %n is not
  // counted and is stored only when the whole text matched, so end staying 0 reveals a changed
  // line.
  ASSERT_EQ(sscanf(r.err.c_str() + size,
                   "[snes_rewind] snapshot is %lu bytes; the newest is kept whole, each older one as its change\n%n",
                   &bytes, &end),
            1);
  EXPECT_GT(end, 0) << "the line says how the ring keeps its entries";
  EXPECT_GT(bytes, 100000u);
  // Entries are changes: no line states depth times the image size.
  EXPECT_EQ(r.err.find("; ring is "), std::string::npos) << r.err;

  EXPECT_NE(r.err.find("[overlay_selftest] after load, menu is closed\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[overlay_selftest] pumped 30 present passes, closed: ok\n"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("FAILED"), std::string::npos) << r.err;
  std::string slot = hostenv::ReadFile(program.path("saves/save0.sav"));
  EXPECT_EQ(slot.substr(0, 4), "SLTR");
  std::string thumb = hostenv::ReadFile(program.path("saves/save0.sav.thumb"));
  // 12 header bytes and 128 x 112 pixels of 4 bytes: 12 + 57344 = 57356.
  ASSERT_EQ(thumb.size(), 57356u);
  // The sizes follow the four letters as little-endian 32-bit words, 0x80 = 128 and 0x70 = 112.
  // The length 12 is given because the string would otherwise end at its first zero byte.
  EXPECT_EQ(thumb.substr(0, 12), std::string("STHB\x80\0\0\0\x70\0\0\0", 12));
}

TEST(StateToolsProgram, FrameRateDisplayIsADarkPanelWithWhiteTextTopLeft) {
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  std::string shot = program.path("shot.ppm");
  rebuilt::Result r =
      program.Run({"--no-launcher", testdata::TestRom("busy")},
                  With(AudioToDisk(program), {"QUILLFEN_RUN_FRAMES=40", "QUILLFEN_OSD_FPS=1",
                                              "QUILLFEN_SCREENSHOT=" + shot, "QUILLFEN_SCREENSHOT_FRAME=16"}));
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  long frame = ScreenshotFrame(r, shot);
  // The shot may be taken later than frame 16, so the harness is run to the frame the log names,
  // not to the one asked for.
  ASSERT_GE(frame, 16) << r.err;
  int w = 0, h = 0;
  std::vector<uint32_t> got = rebuilt::ReadPpm(shot, &w, &h);
  ASSERT_EQ(w, 256);
  ASSERT_EQ(h, 224);
  std::vector<uint32_t> want = HarnessFrame(frame);
  ASSERT_EQ(want.size(), got.size());

  // Every difference lies in one box at the top-left, which holds only the
  // panel's dark grey and white.
  int x0 = 256, y0 = 224, x1 = -1, y1 = -1;
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++)
      if (got[(size_t)y * w + x] != want[(size_t)y * w + x]) {
        x0 = std::min(x0, x), y0 = std::min(y0, y), x1 = std::max(x1, x), y1 = std::max(y1, y);
      }
  // The box starts inside out (x0 = 256, x1 = -1), so the first differing pixel sets all four
  // edges. An x1 still at -1 means that no pixel differed.
  ASSERT_GE(x1, 0) << "the display shows";
  EXPECT_LE(x0, 4);
  EXPECT_LE(y0, 4);
  EXPECT_LT(x1, 128) << "a short status line";
  EXPECT_LT(y1, 24);
  int dark = 0, white = 0, other = 0;
  for (int y = y0; y <= y1; y++)
    for (int x = x0; x <= x1; x++) {
      uint32_t p = got[(size_t)y * w + x];
      p == 0x202020u ? dark++ : p == 0xFFFFFFu ? white++ : other++;
    }
  EXPECT_EQ(other, 0) << "inside the box (" << x0 << "," << y0 << ")-(" << x1 << "," << y1 << ")";
  EXPECT_GT(dark, white);
  EXPECT_GT(white, 10);
}

TEST(StateToolsProgram, RunaheadPresentsTheFrameTwoAhead) {
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  std::string shot = program.path("shot.ppm");
  rebuilt::Result r =
      program.Run({"--no-launcher", testdata::TestRom("busy")},
                  With(AudioToDisk(program), {"QUILLFEN_RUN_FRAMES=40", "QUILLFEN_RUNAHEAD=2",
                                              "QUILLFEN_SCREENSHOT=" + shot, "QUILLFEN_SCREENSHOT_FRAME=16"}));
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[runahead] 2 frame(s)\n"), std::string::npos) << r.err;
  long frame = ScreenshotFrame(r, shot);
  ASSERT_GE(frame, 16) << r.err;
  int w = 0, h = 0;
  std::vector<uint32_t> got = rebuilt::ReadPpm(shot, &w, &h);
  ASSERT_EQ(w, 256);
  ASSERT_EQ(h, 224);
  // The log counts the game's own frames while the picture is two further on: a shot announced at
  // frame 16 must equal harness frame 18.
  std::vector<uint32_t> want = HarnessFrame(frame + 2);
  ASSERT_EQ(want.size(), got.size());
  int differ = 0;
  for (size_t i = 0; i < want.size(); i++) differ += got[i] != want[i];
  EXPECT_EQ(differ, 0) << "pixels that differ from the harness frame " << frame + 2;
  // Compares the harness with itself two frames apart. On a still picture the check above would
  // pass without any run-ahead.
  std::vector<uint32_t> same_frame = HarnessFrame(frame);
  int moved = 0;
  for (size_t i = 0; i < want.size(); i++) moved += same_frame[i] != want[i];
  EXPECT_GT(moved, 1000) << "the picture moves from frame to frame";
}

}  // namespace
