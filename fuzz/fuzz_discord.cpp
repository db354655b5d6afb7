// Bytes from the Discord client's IPC socket. A test socket stands in for
// the client: each input is written to the game's connection, which the
// launcher's join poll and the frame step then pump. Whatever arrives, the
// pump never blocks, a code it hands to the launcher is 1 to 47 of the
// invite's characters, and what it sends back is whole frames of at most
// 0xFFF7 bytes of JSON. A connection the input made the game drop is opened
// again for the next input.
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "game/discord_presence.h"
#include "launcher/launcher_ng_capi.h"

namespace {

uint64_t s_now = 1000000;
uint64_t Clock() { return s_now; }
int s_listener = -1, s_peer = -1;
RecompLauncherCDescriptor s_launcher;
std::string s_sent;  // bytes the game sent and the checks have not consumed

void Poll(uint64_t ms) {
  s_now += ms;
  char code[64];
  if (s_launcher.external_join_poll(nullptr, code, sizeof(code))) {
    const size_t n = strlen(code);
    FUZZ_CHECK(n >= 1 && n <= 47, "join code of %zu characters", n);
    for (size_t i = 0; i < n; i++)
      FUZZ_CHECK(strchr("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-._", code[i]),
                 "character 0x%02x in a join code", (unsigned char)code[i]);
  }
}

// Reads what the game sent and checks its framing; false when the game
// closed the connection.
bool Drain() {
  char buf[65536];
  for (;;) {
    const ssize_t n = read(s_peer, buf, sizeof(buf));
    if (n > 0) {
      s_sent.append(buf, (size_t)n);
      continue;
    }
    if (n == 0) return false;
    break;
  }
  while (s_sent.size() >= 8) {
    const uint8_t *h = reinterpret_cast<const uint8_t *>(s_sent.data());
    const uint32_t len = h[4] | h[5] << 8 | h[6] << 16 | (uint32_t)h[7] << 24;
    FUZZ_CHECK(len < 0xFFF8 && h[0] <= 4 && !h[1] && !h[2] && !h[3], "bad frame sent: op %u, length %u", h[0], len);
    if (s_sent.size() < 8 + (size_t)len) break;
    s_sent.erase(0, 8 + len);
  }
  return true;
}

void Connect() {
  if (s_peer >= 0) close(s_peer);
  s_peer = -1;
  s_sent.clear();
  for (int i = 0; i < 3 && s_peer < 0; i++) {
    Poll(20000);
    s_peer = accept4(s_listener, nullptr, nullptr, SOCK_NONBLOCK);
  }
  FUZZ_CHECK(s_peer >= 0, "the game did not connect");
  Drain();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string &dir = fuzz::EnterTempDir("fuzz_discord");
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
  unsetenv("TQE_DISCORD");
  s_listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/discord-ipc-0", dir.c_str());
  unlink(addr.sun_path);
  if (bind(s_listener, (sockaddr *)&addr, sizeof(addr)) != 0 || listen(s_listener, 8) != 0)
    fuzz::Fail("cannot listen on %s", addr.sun_path);
  tqe_discord_set_clock_for_test(Clock);
  TqeDiscordConfigureLauncher(&s_launcher);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (s_peer < 0) Connect();
  size_t written = 0;
  while (written < size) {
    const ssize_t n = send(s_peer, data + written, size - written, MSG_NOSIGNAL);
    if (n <= 0) break;
    written += (size_t)n;
  }
  Poll(300);
  s_now += 1100;
  TqeDiscordFrame();
  if (!Drain()) {
    close(s_peer);
    s_peer = -1;
  }
  return 0;
}
