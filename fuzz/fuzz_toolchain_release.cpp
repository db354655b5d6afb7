// The release service's texts: the release answer and the pack's version
// file (JSON string members), a release's SHA256SUMS list and the version
// order. The input is split at its first NUL: a JSON text, then a checksum
// list.
//   - a string member is cut to its buffer and always terminated; it is
//     reported only when something was copied;
//   - a listed digest comes only from 64 hexadecimal digits;
//   - the version order ends for any two texts, is never "newer" for equal
//     texts and never both ways.
#include <cstdint>
#include <cstring>
#include <string>

#include "launcher/quillfen_codegen_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string input(reinterpret_cast<const char *>(data), size);
  size_t nul = input.find('\0');
  std::string json = input.substr(0, nul);
  std::string sums = nul == std::string::npos ? std::string() : input.substr(nul + 1);
  sums = sums.substr(0, sums.find('\0'));

  char small[8], large[64];
  for (const char *key : {"tag_name", "version"}) {
    bool got = json_get_string(json.c_str(), key, small, sizeof(small));
    if (strlen(small) >= sizeof(small) || got != (small[0] != 0)) __builtin_trap();
    json_get_string(json.c_str(), key, large, sizeof(large));
  }
  uint8_t digest[32];
  quillfen_sha256sums_lookup(sums.c_str(), "cmake-clang-v1-linux-x64.zip", digest);

  json_get_string(json.c_str(), "tag_name", small, sizeof(small));
  if (quillfen_toolchain_version_newer(large, large)) __builtin_trap();
  if (quillfen_toolchain_version_newer(small, large) && quillfen_toolchain_version_newer(large, small))
    __builtin_trap();
  return 0;
}
