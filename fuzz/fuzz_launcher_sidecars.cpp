// The launcher's sidecar files from outside. The input is rom.cfg; then, up
// to its first NUL, it is written as disc.cfg through the host's path
// callbacks and read back.
//   - a remembered path is the first line without its CR and LF ends, and
//     names a file that opens; a first line that names such a file (and
//     fits) is always taken;
//   - a written sidecar has one line per line of the value and ends with a
//     line feed; a refused write leaves no file;
//   - through the callbacks, a first line that names an existing file comes
//     back as that same file.
// The program path (APPIMAGE) lies in the target's own folder, which is the
// game folder and the working folder; it holds roms/a.sfc.
#include <sys/stat.h>

#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "host/host_paths.h"
#include "launcher/launcher_model_internal.h"

namespace {

std::string FirstLine(const std::string &text) {
  std::string line = text.substr(0, text.find('\n'));
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n')) line.pop_back();
  return line;
}

bool SameFile(const char *a, const char *b) {
  char ra[PATH_MAX], rb[PATH_MAX];
  return realpath(a, ra) && realpath(b, rb) && strcmp(ra, rb) == 0;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string &dir = fuzz::EnterTempDir("fuzz_launcher_sidecars");
  fuzz::RunAsAppImage(dir + "/TessalineQuillfen.AppImage");
  mkdir("roms", 0755);
  fuzz::WriteFile("roms/a.sfc", std::string("rom"));
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  const std::string raw = text.substr(0, text.find('\n'));
  const std::string line = FirstLine(text);
  const bool plain = raw.size() < 1024 && raw.find('\0') == std::string::npos;

  lm_set_path_callbacks(nullptr, nullptr);
  FUZZ_CHECK(fuzz::WriteFile("rom.cfg", data, size), "cannot write rom.cfg");
  char out[1024];
  const int got = lm_try_cached_rom_name("rom.cfg", out);
  FUZZ_CHECK(got == 0 || got == 1, "result %d", got);
  FUZZ_CHECK(memchr(out, 0, sizeof(out)), "unterminated path");
  if (got) {
    FUZZ_CHECK(plain && out == line, "rom.cfg gave '%s' for the line '%s'", out, line.c_str());
    FUZZ_CHECK(lm_path_opens(out), "'%s' does not open", out);
  } else if (plain && !line.empty()) {
    FUZZ_CHECK(!lm_path_opens(line.c_str()), "'%s' opens but was not taken", line.c_str());
  }

  const std::string value = text.substr(0, strnlen(text.c_str(), text.size()));
  lm_set_path_callbacks(quillfen_portable_path, quillfen_resolve_stored_path);
  remove("disc.cfg");
  if (lm_write_sidecar_in_dir(nullptr, "disc.cfg", value.c_str())) {
    fuzz::Bytes b = fuzz::ReadFile("disc.cfg");
    const std::string written(b.begin(), b.end());
    if (value.empty()) {
      FUZZ_CHECK(b.empty(), "an empty value left a file");
    } else {
      size_t lines_in = 1, lines_out = 0;
      for (char c : value) lines_in += c == '\n';
      for (char c : written) lines_out += c == '\n';
      FUZZ_CHECK(!written.empty() && written.back() == '\n', "no final line feed");
      FUZZ_CHECK(lines_out == lines_in, "%zu lines written for %zu", lines_out, lines_in);
      const std::string first = value.substr(0, value.find('\n'));
      if (!first.empty() && first.back() != '\r' && lm_path_opens(first.c_str())) {
        FUZZ_CHECK(lm_try_cached_rom_name("disc.cfg", out) == 1 && SameFile(out, first.c_str()),
                   "'%s' came back as '%s'", first.c_str(), out);
      }
    }
  } else {
    struct stat st;
    FUZZ_CHECK(stat("disc.cfg", &st) != 0, "a refused write left disc.cfg");
  }
  lm_set_path_callbacks(nullptr, nullptr);
  return 0;
}
