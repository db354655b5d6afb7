// Pasted room invites. A code found is 1 to 47 of the invite's characters
// (letters, digits, '-', '.', '_') and stands in the text right after
// "tqe:<version>:"; formatting that code again gives a text that parses back
// to it.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "game/discord_presence.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  const std::string text(reinterpret_cast<const char *>(data), size);
  char code[48];
  if (!TqeRoomInviteParse(text.c_str(), code, sizeof(code))) return 0;
  const size_t n = strlen(code);
  FUZZ_CHECK(n >= 1 && n <= 47, "code of %zu characters", n);
  for (size_t i = 0; i < n; i++)
    FUZZ_CHECK(strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._", code[i]),
               "character 0x%02x in the code", (unsigned char)code[i]);
  FUZZ_CHECK(text.find(std::string(":") + code) != std::string::npos, "code not in the text");
  char again[512], back[48];
  FUZZ_CHECK(TqeRoomInviteFormat("3.2.2", code, again, sizeof(again)) == 1, "format refused %s", code);
  FUZZ_CHECK(TqeRoomInviteParse(again, back, sizeof(back)) && strcmp(back, code) == 0, "round trip of %s", code);
  return 0;
}
