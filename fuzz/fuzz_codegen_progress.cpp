// Lines of the code generator's standard output. A line is plain text unless
// it begins with "{"; the texts taken from a JSON line stay within their
// fields, and the fraction is a number or -1.
#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "launcher/quillfen_codegen_host.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string line(reinterpret_cast<const char *>(data), size);
  static CodegenProgressLine parsed;
  quillfen_codegen_parse_progress(line.c_str(), &parsed);
  const bool json = line.c_str()[0] == '{';
  FUZZ_CHECK((parsed.kind == kCodegenLinePlain) == !json, "kind %d for a line starting 0x%02x", parsed.kind,
             (unsigned char)line.c_str()[0]);
  FUZZ_CHECK(parsed.kind >= kCodegenLinePlain && parsed.kind <= kCodegenLineOther, "kind %d", parsed.kind);
  FUZZ_CHECK(memchr(parsed.message, 0, sizeof(parsed.message)) && memchr(parsed.phase, 0, sizeof(parsed.phase)),
             "an unterminated text");
  FUZZ_CHECK(!std::isnan(parsed.pct), "a NaN fraction");
  if (!json) FUZZ_CHECK(parsed.pct == -1.0f && !parsed.message[0] && !parsed.phase[0], "fields of a plain line");
  return 0;
}
