/*
 * Gives the fuzz targets their working folder, file helpers and failure exit, and sets
 * process-wide behaviour for fsync and the undefined-behaviour sanitizer. EnterTempDir records the
 * folder it creates in s_temp_dir, and RemoveTempDir deletes that folder either at normal exit or
 * from Fail. Since the working folder changes, relative paths given to ReadFile and WriteFile
 * afterwards resolve inside it.
 */
#include "fuzz/fuzz_common.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "support/test_paths.h"

namespace fuzz {
namespace {

// Empty until EnterTempDir has fully succeeded, so it also tells whether there is a folder to
// remove.
std::string s_temp_dir;

void RemoveTempDir() {
  if (s_temp_dir.empty()) return;
  // The error_code overload keeps a failed removal from throwing during exit or in the middle of
  // Fail.
  std::error_code ec;
  std::filesystem::remove_all(s_temp_dir, ec);
}

}  // namespace

const std::string &EnterTempDir(const char *name) {
  // A later call returns the first folder and ignores its name argument.
  if (!s_temp_dir.empty()) return s_temp_dir;
  const char *tmp = getenv("TMPDIR");
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillfen_" + name + "_XXXXXX";
  // mkdtemp replaces the six X characters in place, so it needs a writable, NUL-terminated copy.
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back(0);
  if (!mkdtemp(buf.data()) || chdir(buf.data()) != 0) {
    fprintf(stderr, "fuzz: no temporary folder for %s\n", name);
    abort();
  }
  s_temp_dir = buf.data();
  atexit(RemoveTempDir);
  return s_temp_dir;
}

void RunAsAppImage(const std::string &path) {
  if (!WriteFile(path, std::string())) {
    fprintf(stderr, "fuzz: cannot make %s\n", path.c_str());
    abort();
  }
  std::error_code ec;
  const std::string exe_dir = std::filesystem::read_symlink("/proc/self/exe", ec).parent_path().string();
  setenv("APPIMAGE", path.c_str(), 1);
  setenv("APPDIR", exe_dir.c_str(), 1);
}

std::string TestRomPath(const char *name) { return std::string(test_paths::kTestRomDir) + "/" + name + ".sfc"; }

std::vector<std::string> TestRomPaths() {
  std::vector<std::string> paths;
  std::error_code ec;
  // With ec, a folder that cannot be opened yields an empty list instead of an exception.
  for (const auto &e : std::filesystem::directory_iterator(test_paths::kTestRomDir, ec))
    if (e.path().extension() == ".sfc") paths.push_back(e.path().string());
  // Directory order is unspecified; sorting keeps the list the same between runs.
  std::sort(paths.begin(), paths.end());
  return paths;
}

Bytes ReadFile(const std::string &path) {
  Bytes data;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return data;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) data.insert(data.end(), buf, buf + n);
  fclose(f);
  return data;
}

bool WriteFile(const std::string &path, const uint8_t *data, size_t size) {
  FILE *f = fopen(path.c_str(), "wb");
  if (!f) return false;
  // An empty vector may pass a null data pointer, so zero bytes skip fwrite and just leave an
  // empty file.
  bool ok = (size == 0 || fwrite(data, 1, size, f) == size);
  // fclose comes first so the file is closed even after a short write, and its result reports
  // errors from flushing buffered bytes.
  return fclose(f) == 0 && ok;
}

void SplitOn(const uint8_t *data, size_t size, const std::string &marker, Bytes *first, Bytes *second,
             bool *found) {
  const uint8_t *end = data + size;
  // With a one-NUL marker, "ab\0cd" splits into "ab" and "cd"; a marker at the very end still
  // counts as found, with second empty.
  const uint8_t *at = std::search(data, end, marker.begin(), marker.end());
  *found = at != end;
  first->assign(data, at);
  if (*found) second->assign(at + marker.size(), end);
  else second->clear();
}

std::string FirstDiff(const Bytes &a, const Bytes &b) {
  size_t n = std::min(a.size(), b.size());
  for (size_t i = 0; i < n; i++) {
    if (a[i] != b[i]) {
      char text[96];
      snprintf(text, sizeof(text), "first difference at byte %zu (%02x / %02x), sizes %zu / %zu", i, a[i], b[i],
               a.size(), b.size());
      return text;
    }
  }
  // Reached when the shorter string is a prefix of the other, so only the sizes differ.
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " / " + std::to_string(b.size());
  return "equal";
}

void Fail(const char *format, ...) {
  va_list ap;
  va_start(ap, format);
  fprintf(stderr, "\n*** property broken: ");
  vfprintf(stderr, format, ap);
  fprintf(stderr, "\n");
  va_end(ap);
  fflush(stderr);
  RemoveTempDir();  // abort() skips the exit handlers
  abort();
}

}  // namespace fuzz

// The targets rewrite their files thousands of times a second; syncing them
// to the disk buys nothing here and would take most of the time.
extern "C" int fsync(int fd) { return fcntl(fd, F_GETFD) == -1 ? -1 : 0; }

// Undefined behaviour stops the run (the build leaves it recoverable), except
// what the list of known reports names.
// The sanitizers ask before the C++ runtime and their own interceptors are
// set up: no allocation and no library call here.
extern "C" __attribute__((no_sanitize("address", "undefined"))) const char *__ubsan_default_options() {
  static char options[4200];
  const char *const parts[3] = {"halt_on_error=1:print_stacktrace=1:suppressions=", test_paths::kSourceDir,
                                "/fuzz/ubsan_known.supp"};
  size_t n = 0;
  // Stopping at n + 1 keeps the last byte free for the terminator, so a long source path is cut
  // short.
  for (int i = 0; i < 3; i++)
    for (const char *c = parts[i]; *c && n + 1 < sizeof(options); c++) options[n++] = *c;
  options[n] = 0;
  return options;
}
