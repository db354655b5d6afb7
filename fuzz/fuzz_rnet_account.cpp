// Account call answers from the lobby server: the status and body of the
// HTTP answer, then every field the account calls read from a body. Values
// stay within their buffers and terminated; a field counts only when it is
// non-empty.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_common.h"
#include "netplay/rnet_auth.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const char *answer = (const char *)data;
  size_t body = 0;
  int status = rnet_account_parse_answer(answer, size, &body);
  if (size < 12 && status != -4) fuzz::Fail("a short answer has a status");
  if (body > size) fuzz::Fail("body offset past the answer");
  static const char *const kKeys[] = {"url", "code", "session", "handle", "discord_username",
                                      "netplay_secret", "player_id", "nonce"};
  static const size_t kCaps[] = {1, 2, 64, 1024};
  for (const char *key : kKeys) {
    for (size_t cap : kCaps) {
      char out[1024 + 8];
      memset(out, 0x55, sizeof(out));
      int got = rnet_account_reply_field(answer + body, size - body, key, out, cap);
      size_t len = strnlen(out, cap);
      if (len >= cap) fuzz::Fail("field not terminated within %zu bytes", cap);
      if (got != (len > 0 ? 1 : 0)) fuzz::Fail("field %s counted %d with length %zu", key, got, len);
      if (out[cap] != 0x55) fuzz::Fail("field written past its buffer");
    }
  }
  return 0;
}
