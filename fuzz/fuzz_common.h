// Shared by the fuzz targets and the seed generator: a private working
// folder, whole-file reads and writes, splitting an input on a marker, and
// the property check that stops the run.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace fuzz {

using Bytes = std::vector<uint8_t>;

// Creates a temporary folder named after the target (under TMPDIR, else
// /tmp), makes it the working folder and removes it when the process exits
// or a property breaks; its absolute path.
const std::string &EnterTempDir(const char *name);
// Runs as if from an AppImage at path, as the AppImage runtime starts a
// program: an empty file there, APPIMAGE naming it, APPDIR the folder of this
// program.
void RunAsAppImage(const std::string &path);

// Path of one of our assembled test ROMs (tests/roms/<name>.s), and all of them.
std::string TestRomPath(const char *name);
std::vector<std::string> TestRomPaths();

// Whole file; empty when it cannot be read.
Bytes ReadFile(const std::string &path);
// Replaces the file; false on any error.
bool WriteFile(const std::string &path, const uint8_t *data, size_t size);
inline bool WriteFile(const std::string &path, const Bytes &b) { return WriteFile(path, b.data(), b.size()); }
inline bool WriteFile(const std::string &path, const std::string &s) {
  return WriteFile(path, reinterpret_cast<const uint8_t *>(s.data()), s.size());
}

// Splits data at the first occurrence of marker: the bytes before it and the
// bytes after it (second is empty and *found false when it is absent).
void SplitOn(const uint8_t *data, size_t size, const std::string &marker, Bytes *first, Bytes *second,
             bool *found);

// First differing offset of two byte strings as text ("equal" when none).
std::string FirstDiff(const Bytes &a, const Bytes &b);

// Prints the broken property and aborts (libFuzzer records the input).
[[noreturn]] void Fail(const char *format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace fuzz

#define FUZZ_CHECK(cond, ...)         \
  do {                                \
    if (!(cond)) fuzz::Fail(__VA_ARGS__); \
  } while (0)
