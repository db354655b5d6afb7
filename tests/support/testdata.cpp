#include "support/testdata.h"

#include <sys/stat.h>
#include <zlib.h>

#include <cstdlib>
#include <vector>

namespace testdata {

std::string Dir() {
  const char *env = std::getenv("TESTDATA_DIR");
  if (env && *env) return env;
  return QUILLFEN_TESTDATA_DEFAULT;
}

std::string Path(const std::string &relative) { return Dir() + "/" + relative; }

bool Exists(const std::string &relative) {
  struct stat st;
  return stat(Path(relative).c_str(), &st) == 0;
}

bool UnderCi() {
  const char *ci = std::getenv("CI");
  return ci && std::string(ci) == "true";
}

bool ForEachGzLine(const std::string &path, const std::function<void(const std::string &)> &fn) {
  gzFile f = gzopen(path.c_str(), "rb");
  if (!f) return false;
  std::vector<char> buf(1 << 16);
  std::string line;
  while (gzgets(f, buf.data(), (int)buf.size())) {
    line += buf.data();
    if (!line.empty() && line.back() == '\n') {
      line.pop_back();
      if (!line.empty()) fn(line);
      line.clear();
    }
  }
  if (!line.empty()) fn(line);
  gzclose(f);
  return true;
}

}  // namespace testdata
