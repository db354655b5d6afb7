// ROM identification over a chosen file from outside. The first byte steers:
// bits 0-1 pick what the test descriptor expects (0 nothing, 1 the image's
// own SHA-256, 2 another dump while a catalogue row names this one by
// CRC-32, 3 nothing known but a describer); with bit 2 the rest is the file
// as it came, else the rest is the image of a ROM built around it: padded
// to whole KiB and at least 32 KiB, a plausible cartridge header at every
// place the loader looks (so the launcher's ROM check takes it), and with
// bit 3 a 512-byte copier header in front.
//   - a file the ROM check refuses is not chosen, and the launcher says
//     why; a built ROM is never refused;
//   - a chosen file always gets a verdict (1 to 6) and, unless it is
//     verified or merely unverified, a detail;
//   - the hex texts are the digests of the image (copier or NES header
//     skipped);
//   - mode 1 verifies it, mode 2 calls it a wrong dump; an archive verdict
//     only follows archive magic;
//   - choosing the same file again gives the same state; the headline and
//     the report are terminated and the report's length is its result.
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "host/crc32.h"
#include "host/rom_image_verify.h"
#include "host/sha1.h"
#include "host/sha256.h"
#include "launcher/launcher_model.h"
#include "snes/cart.h"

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

// The file of a ROM whose image starts with body: a LoROM header (map mode
// 0x20, a matching checksum pair, the reset vector at $8000) at each of the
// loader's four header places that the file reaches, so whichever it picks
// is plausible.
fuzz::Bytes BuiltRom(const uint8_t *body, size_t size, bool copier) {
  size_t image = (size + 1023) / 1024 * 1024;
  if (image < kCartMinFile) image = kCartMinFile;
  fuzz::Bytes file(copier ? 512 : 0, 0);
  file.insert(file.end(), body, body + size);
  file.resize(file.size() + image - size, 0xff);
  static const uint32_t kPlaces[] = {0x7fc0, 0x81c0, 0xffc0, 0x101c0};
  for (uint32_t place : kPlaces) {
    if (place + 0x40 > file.size()) continue;
    uint8_t *h = file.data() + place;
    memcpy(h, "QUILLFEN FUZZ ROM    ", 21);
    h[0x15] = 0x20;
    h[0x16] = 0;
    h[0x17] = 0x08;
    h[0x18] = 0;
    h[0x1c] = 0xa5, h[0x1d] = 0x5a;  // checksum 0x5aa5
    h[0x1e] = 0x5a, h[0x1f] = 0xa5;  // its complement
    h[0x3c] = 0x00, h[0x3d] = 0x80;  // reset vector
  }
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string &dir = fuzz::EnterTempDir("fuzz_launcher_rom");
  fuzz::RunAsAppImage(dir + "/TessalineQuillfen.AppImage");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *input, size_t input_size) {
  if (input_size < 1) return 0;
  const uint8_t control = input[0];
  const bool as_it_came = control & 4;
  const fuzz::Bytes file =
      as_it_came ? fuzz::Bytes(input + 1, input + input_size) : BuiltRom(input + 1, input_size - 1, control & 8);
  const uint8_t *data = file.data();
  const size_t size = file.size();
  FUZZ_CHECK(fuzz::WriteFile("game.sfc", file), "cannot write game.sfc");
  char why[160] = "";
  const bool refused = rom_image_loader_refusal("game.sfc", why, sizeof(why)) != 0;
  FUZZ_CHECK(as_it_came || !refused, "a built ROM of %zu bytes was refused: %s", size, why);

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

  const int mode = control & 3;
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
  if (refused) {
    FUZZ_CHECK(!m.rom_chosen, "a refused file was chosen (%s)", why);
    FUZZ_CHECK(memchr(m.job_error, 0, sizeof(m.job_error)) && strstr(m.job_error, "game.sfc was not used: "),
               "a refused file without its reason: '%s'", m.job_error);
    return 0;
  }
  FUZZ_CHECK(m.rom_chosen, "no ROM chosen");
  FUZZ_CHECK(m.rom_verdict >= 1 && m.rom_verdict <= 6, "verdict %d", m.rom_verdict);
  FUZZ_CHECK(memchr(m.rom_detail, 0, sizeof(m.rom_detail)), "unterminated detail");
  FUZZ_CHECK(m.rom_verdict <= 2 || m.rom_detail[0], "verdict %d without a detail", m.rom_verdict);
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
