// A netplay host's mod-set text from outside (a peer's message): the input
// is the text, compared with and adopted into a selection over the
// sample packages of the tests. Neither entry throws out of the C boundary, and:
//   - the reader's lines write back to a text that reads the same lines;
//   - the comparison answers a code from 0 to 4 with a terminated message
//     in the 96-byte buffer, and 0 exactly when the texts are equal;
//   - the adoption answers what the comparison answered unless that was 3,
//     and then changes nothing; after an adoption that answered 0, the
//     comparison is 0 or 3 again (a host text that is not canonical can
//     still differ byte for byte).
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "mods/mod_runtime_internal.h"
#include "support/mod_fixtures.h"

namespace {

using namespace Quillfen::internal;

const std::string kRom(64, '5');
Runtime s_start;

std::string Written(const std::vector<ModsetLine> &lines) {
  std::string text;
  for (const ModsetLine &line : lines) {
    text += line.package + "@" + line.version + "/" + line.feature;
    for (const auto &[id, value] : line.options) text += " " + id + "=" + value;
    text += "\n";
  }
  return text;
}

void CheckLines(const std::vector<ModsetLine> &lines) {
  for (const ModsetLine &line : lines) {
    FUZZ_CHECK(line.package.find_first_of("@\n") == std::string::npos, "package '%s'", line.package.c_str());
    FUZZ_CHECK(line.version.find_first_of("/\n") == std::string::npos, "version '%s'", line.version.c_str());
    FUZZ_CHECK(line.feature.find_first_of(" \n") == std::string::npos, "feature '%s'", line.feature.c_str());
    for (const auto &[id, value] : line.options) {
      FUZZ_CHECK(id.find_first_of("= \t\r\n") == std::string::npos, "option id '%s'", id.c_str());
      FUZZ_CHECK(value.find_first_of(" \t\r\n") == std::string::npos, "option value '%s'", value.c_str());
    }
  }
}

int Answer(int (*entry)(const char *, char *, int32_t), const std::string &text, std::string &message) {
  char buffer[96];
  memset(buffer, 0x5A, sizeof(buffer));
  int code = entry(text.c_str(), buffer, sizeof(buffer));
  FUZZ_CHECK(code >= 0 && code <= 4, "code %d", code);
  FUZZ_CHECK(memchr(buffer, 0, sizeof(buffer)) != nullptr, "an unterminated message");
  message = buffer;
  return code;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_modset");
  for (const auto &[name, text] : modfix::SampleManifests(kRom)) {
    Package p;
    fuzz::WriteFile("manifest.toml", text);
    if (!read_manifest("manifest.toml", p, nullptr)) fuzz::Fail("sample %s refused", name.c_str());
    modfix::WritePackage("root", p.id, p.version, text);
  }
  std::string error;
  if (!mod_runtime_initialize("root", modfix::kGameId, kRom, &error)) fuzz::Fail("cannot start: %s", error.c_str());
  s_start = state();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  // The entries take a C string: the text ends at the first NUL.
  std::string text(reinterpret_cast<const char *>(data), size);
  text.resize(strlen(text.c_str()));

  std::vector<ModsetLine> lines = parse_modset(text);
  CheckLines(lines);
  std::string written = Written(lines);
  FUZZ_CHECK(parse_modset(written) == lines, "the lines written back read differently: %s", written.c_str());

  state() = s_start;
  std::string message;
  int checked = Answer(snes_mod_runtime_check_set_c, text, message);
  FUZZ_CHECK((checked == 0) == (modset_text() == text), "code %d for '%s' against '%s'", checked, text.c_str(),
             modset_text().c_str());
  FUZZ_CHECK((checked == 0) == message.empty(), "code %d with message '%s'", checked, message.c_str());
  const std::string before = modset_text();
  int adopted = Answer(snes_mod_runtime_adopt_set_c, text, message);
  if (checked != 3) {
    FUZZ_CHECK(adopted == checked, "adopted %d after comparing %d", adopted, checked);
    FUZZ_CHECK(modset_text() == before, "an adoption that answered %d changed the selection", adopted);
  } else {
    FUZZ_CHECK(adopted == 0 || adopted == 3, "adopted %d after comparing 3", adopted);
  }
  if (adopted == 0) {
    int again = Answer(snes_mod_runtime_check_set_c, text, message);
    FUZZ_CHECK(again == 0 || again == 3, "compared %d after adopting", again);
  }
  return 0;
}
