// The SRAM reader with its .bak fallback. Input: a flags byte (bit 0:
// save.srm exists, bit 1: save.srm.bak exists), two bytes giving the SRAM
// size (1 + value % 8192), then the contents of save.srm and save.srm.bak
// split on the marker "--bak--". SRAM ends as the start of save.srm when that
// holds the whole SRAM, else of the .bak when that does; else a short save.srm
// is kept as far as it goes (the rest as it was), and without one SRAM stays
// as it was.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl_save.h"

namespace {

uint8_t s_sram[8192];

bool Whole(bool present, const fuzz::Bytes &file, size_t n) { return present && file.size() >= n; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_sram");
  RtlSetSaveRoot("saves");
  mkdir("saves", 0755);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 3) return 0;
  const bool main_present = data[0] & 1, bak_present = data[0] & 2;
  const uint32_t n = 1 + (uint32_t)(data[1] | data[2] << 8) % sizeof(s_sram);
  fuzz::Bytes main_file, bak_file;
  bool split = false;
  fuzz::SplitOn(data + 3, size - 3, "--bak--", &main_file, &bak_file, &split);

  char path[160];
  RtlSramFilePath(path, sizeof(path));
  const std::string bak = std::string(path) + ".bak";
  remove(path);
  remove(bak.c_str());
  if (main_present) FUZZ_CHECK(fuzz::WriteFile(path, main_file), "cannot write %s", path);
  if (bak_present) FUZZ_CHECK(fuzz::WriteFile(bak, bak_file), "cannot write %s", bak.c_str());

  for (uint32_t i = 0; i < n; i++) s_sram[i] = (uint8_t)(i * 13 + 5);
  const fuzz::Bytes before(s_sram, s_sram + n);
  g_sram = s_sram;
  g_sram_size = n;
  RtlReadSram();
  g_sram = nullptr;
  g_sram_size = 0;

  const fuzz::Bytes got(s_sram, s_sram + n);
  fuzz::Bytes want = before;
  const char *from = "neither file (SRAM as it was)";
  if (Whole(main_present, main_file, n)) {
    want.assign(main_file.begin(), main_file.begin() + n);
    from = "save.srm";
  } else if (Whole(bak_present, bak_file, n)) {
    want.assign(bak_file.begin(), bak_file.begin() + n);
    from = "save.srm.bak";
  } else if (main_present) {
    std::copy(main_file.begin(), main_file.end(), want.begin());
    from = "the start of the short save.srm";
  }
  FUZZ_CHECK(got == want,
             "SRAM of %u bytes (save.srm %s, %zu bytes; .bak %s, %zu bytes) should come from %s: %s", n,
             main_present ? "present" : "absent", main_file.size(), bak_present ? "present" : "absent",
             bak_file.size(), from, fuzz::FirstDiff(want, got).c_str());
  return 0;
}
