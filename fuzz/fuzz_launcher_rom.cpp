// ROM identification over a chosen file from outside: the input is the file.
// Its size modulo 4 picks what the test descriptor expects: 0 nothing, 1 the
// image's own SHA-256, 2 another dump while a catalogue row names this one
// by CRC-32, 3 nothing known but a describer.
//   - a chosen file always gets a verdict (1 to 6) and, unless it is
//     verified or merely unverified, a detail;
//   - the hex texts are the digests of the image (copier or NES header
//     skipped);
//   - mode 1 verifies any non-empty file, mode 2 calls it a wrong dump;
//     an archive verdict only follows archive magic;
//   - choosing the same file again gives the same state; the headline and
//     the report are terminated and the report's length is its result.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "host/crc32.h"
#include "host/sha1.h"
#include "host/sha256.h"
#include "launcher/launcher_model.h"

namespace {

LauncherModel s_model, s_again;

int Describe(void *, const uint8_t *data, size_t size, char *text, size_t text_size) {
  snprintf(text, text_size, "It holds %zu bytes starting 0x%02X.", size, size ? data[0] : 0);
  return 1;
}

bool ArchiveMagic(const uint8_t *d, size_t n) {
  return (n >= 4 && d[0] == 'P' && d[1] == 'K') || (n >= 6 && d[0] == 0x37 && d[1] == 0x7A) ||
         (n >= 6 && memcmp(d, "Rar!", 4) == 0) || (n >= 2 && d[0] == 0x1F && d[1] == 0x8B);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string &dir = fuzz::EnterTempDir("fuzz_launcher_rom");
  fuzz::RunAsAppImage(dir + "/TessalineQuillfen.AppImage");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FUZZ_CHECK(fuzz::WriteFile("game.sfc", data, size), "cannot write game.sfc");
  size_t skip = 0;
  if (size % 1024 == 512)
    skip = 512;
  else if (size > 16 && memcmp(data, "NES\x1a", 4) == 0)
    skip = 16;
  const uint8_t *image = data + skip;
  const size_t image_size = size - skip;
  uint8_t sha256[32], sha1[20];
  char sha256_text[65], sha1_text[41], crc_text[9];
  sha256_compute(image, image_size, sha256);
  snes_sha1_compute(image, image_size, sha1);
  sha256_hex(sha256, sha256_text);
  sha1_hex(sha1, sha1_text);
  crc32_hex(crc32_compute(image, image_size), crc_text);

  const int mode = (int)(size % 4);
  static const uint8_t kOther[32] = {1, 2, 3};
  RecompLauncherCRomRevision row = {"This dump", "", "", crc_text, 0, "A note."};
  RecompLauncherCDescriptor d{};
  d.name = "Fuzz Game";
  d.system_name = "SUPER NINTENDO";
  d.rom_hint = "A hint.";
  if (mode == 1) {
    d.expected_sha256 = &sha256;
    d.expected_sha256_count = 1;
  } else if (mode == 2) {
    d.expected_sha256 = &kOther;
    d.expected_sha256_count = 1;
    d.revisions = &row;
    d.revision_count = 1;
  } else if (mode == 3) {
    d.expected_sha256 = &kOther;
    d.expected_sha256_count = 1;
    d.describe_rom_cb = Describe;
  }
  launcher_model_init(&s_model, nullptr, &d, "game.sfc");
  const LauncherModel &m = s_model;
  FUZZ_CHECK(m.rom_chosen, "no ROM chosen");
  FUZZ_CHECK(m.rom_verdict >= 1 && m.rom_verdict <= 6, "verdict %d", m.rom_verdict);
  FUZZ_CHECK(memchr(m.rom_detail, 0, sizeof(m.rom_detail)), "unterminated detail");
  FUZZ_CHECK(m.rom_verdict <= 2 || m.rom_detail[0], "verdict %d without a detail", m.rom_verdict);
  if (size == 0) {
    FUZZ_CHECK(m.rom_verdict == kLauncherRomUnreadable && strcmp(m.rom_detail, "This file is empty.") == 0,
               "empty file: verdict %d, '%s'", m.rom_verdict, m.rom_detail);
    return 0;
  }
  FUZZ_CHECK(strcmp(m.rom_sha256_hex, sha256_text) == 0 && strcmp(m.rom_sha1_hex, sha1_text) == 0 &&
                 strcmp(m.rom_crc32_hex, crc_text) == 0,
             "digests of the image differ");
  FUZZ_CHECK(strcmp(m.rom_size_text, "--") != 0, "no size text");
  if (mode == 1) FUZZ_CHECK(m.rom_verdict == kLauncherRomVerified, "own digest: verdict %d", m.rom_verdict);
  if (mode == 2) FUZZ_CHECK(m.rom_verdict == kLauncherRomWrongDump, "catalogued: verdict %d", m.rom_verdict);
  if (m.rom_verdict == kLauncherRomArchive) FUZZ_CHECK(ArchiveMagic(data, size), "archive without magic");

  launcher_model_init(&s_again, nullptr, &d, "game.sfc");
  FUZZ_CHECK(s_again.rom_verdict == m.rom_verdict && strcmp(s_again.rom_detail, m.rom_detail) == 0,
             "a second choice differs");
  char headline[64], report[2048];
  FUZZ_CHECK(launcher_model_rom_headline(&m, headline, sizeof(headline)) > 0, "empty headline");
  const int len = launcher_model_rom_report(&m, report, sizeof(report));
  FUZZ_CHECK(len == (int)strlen(report) && strncmp(report, "Fuzz Game: ", 11) == 0, "report '%s'", report);
  return 0;
}
