/*
 * Resolves the paths tests read from and loads the files there. The data folder comes from the
 * environment at every call, while the ROM and fixture folders are fixed by the build. A file that
 * cannot be opened shows as an empty result or false, not as an exception.
 */
#include "support/testdata.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdio>
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "support/test_paths.h"

namespace testdata {

std::string Dir() {
  const char *env = std::getenv("TESTDATA_DIR");
  if (env && *env) return env;
  return test_paths::kTestdataDefault;
}

std::string Path(const std::string &relative) { return Dir() + "/" + relative; }

std::string TestRom(const std::string &name) { return std::string(test_paths::kTestRomDir) + "/" + name + ".sfc"; }

std::string ProgramPath() { return test_paths::kProgramPath; }

std::string FixturePath(const std::string &relative) { return std::string(test_paths::kFixtureDir) + "/" + relative; }

std::vector<uint8_t> ReadFile(const std::string &path) {
  std::vector<uint8_t> data;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return data;
  uint8_t buf[65536];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) data.insert(data.end(), buf, buf + n);
  fclose(f);
  return data;
}

bool Exists(const std::string &relative) {
  struct stat st;
  return stat(Path(relative).c_str(), &st) == 0;
}

bool UnderCi() {
  const char *ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

std::vector<std::string> FilesEndingIn(const std::string &dir, const std::string &suffix) {
  std::vector<std::string> files;
  std::error_code ec;
  // With ec given, a folder that cannot be opened yields no entries rather than an exception.
  for (auto &e : std::filesystem::directory_iterator(dir, ec)) {
    std::string n = e.path().filename().string();
    // A name that is nothing but the suffix does not count.
    if (n.size() > suffix.size() && n.compare(n.size() - suffix.size(), suffix.size(), suffix) == 0)
      files.push_back(e.path().string());
  }
  // Directory order is unspecified, so sorting makes runs repeatable.
  std::sort(files.begin(), files.end());
  return files;
}

bool ForEachGzLine(const std::string &path, const std::function<void(const std::string &)> &fn) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<char> buf(1 << 16);
  std::string line;
  while (gzgets(f, buf.data(), (int)buf.size())) {
    // gzgets returns at most 65535 characters here, so a longer line arrives in pieces that are
    // joined until the newline comes.
    line += buf.data();
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      // Blank lines are not passed on.
      if (!line.empty()) fn(line);
      line.clear();
    }
  }
  // The last line may lack a newline.
  if (!line.empty()) fn(line);
  gzclose(f);
  return true;
}

}  // namespace testdata
