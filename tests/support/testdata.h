// Access to the outside test data folder (vectors and public test ROMs).
#pragma once

#include <functional>
#include <cstdint>
#include <string>
#include <vector>

namespace testdata {

// The folder named by TESTDATA_DIR, else the default beside the source tree.
std::string Dir();

// Full path of a file or folder below the test data folder.
std::string Path(const std::string &relative);

// True when the path below the test data folder exists.
bool Exists(const std::string &relative);

// True when running under CI (CI=true): missing data is then a failure.
bool UnderCi();

// Path of one of our own assembled test ROMs (tests/roms/<name>.s).
std::string TestRom(const std::string &name);

// Path of the built TessalineQuillfen program.
std::string ProgramPath();

// Whole file; empty when it cannot be read.
std::vector<uint8_t> ReadFile(const std::string &path);

// A PNG as 0x00RRGGBB pixels, row-major; empty when it cannot be read.
std::vector<uint32_t> ReadPng(const std::string &path, int *width, int *height);
// The same with its alpha: 0xAARRGGBB (opaque when the file has none).
std::vector<uint32_t> ReadPngArgb(const std::string &path, int *width, int *height);
// Empty when the 0xAARRGGBB image equals the PNG at path (alpha included),
// else what differs: the size, or the count of pixels and the first one.
std::string PngDifference(const uint32_t *image, int width, int height, const std::string &path);
// Writes 0x??RRGGBB pixels as an RGB PNG; false on failure.
bool WritePng(const std::string &path, const std::vector<uint32_t> &pixels, int width, int height);
// The 32-bit top-down frame of a framedump .bmp as 0xAARRGGBB with alpha
// set; empty when the file is not such a picture.
std::vector<uint32_t> BmpPixels(const std::vector<uint8_t> &bmp, int *width, int *height);
// Puts an empty IDAT chunk before the first one of the PNG at path (still a
// valid PNG); false on failure.
bool InsertEmptyPngData(const std::string &path);

// Full path of a file below tests/fixtures/ in the source tree.
std::string FixturePath(const std::string &relative);

// Empty when a 0x00RRGGBB frame matches the screenshot at path under a
// one-step colour mapping, else what differs. Screenshots expand the console's
// 5-bit channels their own way (CGRAM $7800 shows as blue $F8 there, $F7
// here), so every colour of ours must stand for one screenshot colour at most
// one 5-bit step away, and every pixel must agree under that mapping.
std::string ScreenshotDifference(const std::vector<uint32_t> &frame, int width, int height, const std::string &path);
// The same against a screenshot already read (w x h pixels); name is what
// the message calls it.
std::string ScreenshotDifference(const std::vector<uint32_t> &frame, int width, int height,
                                 const std::vector<uint32_t> &png, int w, int h, const std::string &name);

// Calls fn for every line of a gzipped text file; false when it cannot be opened.
bool ForEachGzLine(const std::string &path, const std::function<void(const std::string &)> &fn);

// The files of dir whose names end in suffix, sorted; empty when dir cannot be read.
std::vector<std::string> FilesEndingIn(const std::string &dir, const std::string &suffix);

}  // namespace testdata

// Skips the calling test when the data is absent, or fails it under CI.
#define REQUIRE_TESTDATA(relative)                                                \
  do {                                                                            \
    if (!testdata::Exists(relative)) {                                            \
      if (testdata::UnderCi()) FAIL() << "test data missing: " << testdata::Path(relative); \
      GTEST_SKIP() << "test data missing (set TESTDATA_DIR): " << testdata::Path(relative); \
    }                                                                             \
  } while (0)
