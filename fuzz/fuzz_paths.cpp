// Paths from outside: each input line (at most 8) is normalised, made
// portable and resolved again; the whole input is also read as rom.cfg, and
// the first line is remembered in rom.cfg and read back.
//   - normalising a normalised path changes nothing;
//   - the portable form resolves back to the path's normalised absolute form
//     (or, as the contract allows, to a readable file of the same base name
//     in a ROM search folder);
//   - rom.cfg gives back what resolving the portable form gives.
// The program path (APPIMAGE) lies in the target's own folder, so the game
// folder, the program folder and the working folder are that folder; it
// holds roms/game.sfc for the search by base name.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "host/host_paths.h"
#include "host/launcher_cache.h"

namespace {

std::string Normalise(const std::string &path) {
  char out[1024];
  normalise_path(path.c_str(), out, sizeof(out));
  FUZZ_CHECK(strlen(out) < sizeof(out), "unterminated normal form");
  return out;
}

std::string BaseName(const std::string &path) {
  size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

bool Readable(const std::string &path) {
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  close(fd);
  return true;
}

void CheckLine(const std::string &line, bool remember) {
  const std::string once = Normalise(line);
  const std::string twice = Normalise(once);
  FUZZ_CHECK(twice == once, "normalising '%s' gives '%s', then '%s'", line.c_str(), once.c_str(), twice.c_str());

  char abs[1024], portable[1024], resolved[1024];
  if (line.empty() || line.size() > 900 || !quillfen_abspath(line.c_str(), abs, sizeof(abs))) return;
  if (!quillfen_portable_path(line.c_str(), portable, sizeof(portable))) return;
  const std::string want = Normalise(abs);
  const int found = quillfen_resolve_stored_path(portable, resolved, sizeof(resolved));
  const std::string got = Normalise(resolved);
  if (got != want) {
    // Allowed: a file of the same base name found in a search folder.
    FUZZ_CHECK(found == 1 && Readable(resolved) && BaseName(resolved) == BaseName(portable),
               "'%s' is remembered as '%s', which resolves to '%s' (%d), not '%s'", line.c_str(), portable,
               resolved, found, want.c_str());
  }

  if (!remember || line.find('\r') != std::string::npos) return;
  FUZZ_CHECK(quillfen_rom_cache_write(line.c_str()) == 1, "rom.cfg not written for '%s'", line.c_str());
  // rom.cfg itself may now be what a search by base name finds.
  quillfen_resolve_stored_path(portable, resolved, sizeof(resolved));
  char cached[1024];
  FUZZ_CHECK(quillfen_rom_cache_read(cached, sizeof(cached)) == 1, "rom.cfg not read back for '%s'", line.c_str());
  FUZZ_CHECK(strcmp(cached, resolved) == 0, "rom.cfg gives '%s' for '%s', resolving gives '%s'", cached,
             line.c_str(), resolved);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string &dir = fuzz::EnterTempDir("fuzz_paths");
  fuzz::RunAsAppImage(dir + "/TessalineQuillfen.AppImage");
  mkdir("roms", 0755);
  fuzz::WriteFile("roms/game.sfc", std::string("rom"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The whole input as rom.cfg.
  char cfg[1024];
  FUZZ_CHECK(fuzz::WriteFile("rom.cfg", data, size), "cannot write rom.cfg");
  if (quillfen_rom_cache_read(cfg, sizeof(cfg))) FUZZ_CHECK(strlen(cfg) < sizeof(cfg), "unterminated rom.cfg path");
  remove("rom.cfg");

  std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= text.size() && lines.size() < 8) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(std::string(text.c_str() + start, strnlen(text.c_str() + start, end - start)));
    start = end + 1;
  }
  for (size_t i = 0; i < lines.size(); i++) CheckLine(lines[i], i == 0);
  remove("rom.cfg");
  return 0;
}
