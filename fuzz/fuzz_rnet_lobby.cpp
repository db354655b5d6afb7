// Lobby server bytes. The lobby client connects to a listening socket of
// this process on 127.0.0.1; the input is then what the server sends: the
// first byte picks the form (0: a proper Upgrade answer followed by the
// rest as raw frame bytes; 1: the rest is the whole answer, Upgrade
// included; 2: the rest split at line feeds, each line one text frame
// after a proper Upgrade answer; 3: the same lines, each cut in two
// fragments (a text frame without FIN and a continuation), with a ping of
// the line's first bytes between them). The pump reads and dispatches it; queued
// signals are drained. The client must never read or write out of bounds
// and must end connected or cleanly closed.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_ws.h"

namespace {

int Listener(int *port) {
  static int fd = -1;
  static int bound_port = 0;
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    if (bind(fd, (sockaddr *)&addr, sizeof(addr)) != 0 || listen(fd, 4) != 0 ||
        getsockname(fd, (sockaddr *)&addr, &len) != 0) {
      fuzz::Fail("cannot listen on 127.0.0.1");
    }
    bound_port = ntohs(addr.sin_port);
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
  }
  *port = bound_port;
  return fd;
}

std::string Frame(const std::string &payload, uint8_t first = 0x81) {
  std::string f(1, (char)first);
  if (payload.size() < 126) {
    f += (char)payload.size();
  } else {
    f += (char)126;
    f += (char)(payload.size() >> 8);
    f += (char)(payload.size() & 0xff);
  }
  return f + payload;
}

std::string Answer(const std::string &request) {
  std::string key;
  size_t at = request.find("Sec-WebSocket-Key: ");
  if (at != std::string::npos) key = request.substr(at + 19, 24);
  char accept[29] = "";
  rnet_ws_accept_key(key.c_str(), accept);
  return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
         "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  static bool entered = [] {
    fuzz::EnterTempDir("fuzz_rnet_lobby");
    // Rooms the input makes never reach out: no router search, a fixed
    // public endpoint for the host's port, hub agents without STUN.
    setenv("RNET_HOST_RELAY_NO_ROUTER", "1", 1);
    setenv("RNET_HOST_RELAY_ENDPOINT", "127.0.0.1:7777", 1);
    setenv("RNET_HOST_ICE_NO_STUN", "1", 1);
    return true;
  }();
  (void)entered;
  int port = 0;
  int listener = Listener(&port);
  const std::string url = "ws://127.0.0.1:" + std::to_string(port) + "/lobby";
  if (rnet_lobby_connect(url.c_str()) != 0) fuzz::Fail("cannot connect to the fuzz listener");
  int server = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
  if (server < 0) fuzz::Fail("no connection to accept");
  char request[1024];
  ssize_t got = recv(server, request, sizeof(request) - 1, 0);
  std::string req(request, got > 0 ? (size_t)got : 0);
  const int mode = data[0] % 4;
  const std::string rest((const char *)data + 1, size - 1);
  std::string bytes;
  if (mode == 1) {
    bytes = rest;
  } else if (mode == 0) {
    bytes = Answer(req) + rest;
  } else {
    bytes = Answer(req);
    size_t start = 0;
    while (start <= rest.size()) {
      size_t end = rest.find('\n', start);
      if (end == std::string::npos) end = rest.size();
      const std::string line = rest.substr(start, end - start);
      if (mode == 2) {
        bytes += Frame(line);
      } else {
        const size_t half = line.size() / 2;
        bytes += Frame(line.substr(0, half), 0x01) + Frame(line.substr(0, half < 125 ? half : 125), 0x89) +
                 Frame(line.substr(half), 0x80);
      }
      start = end + 1;
    }
  }
  size_t off = 0;
  while (off < bytes.size()) {
    ssize_t n = send(server, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (n <= 0) break;
    off += (size_t)n;
  }
  for (int i = 0; i < 4 && rnet_lobby_connected(); ++i) rnet_lobby_pump();
  int type = 0, flag = 0;
  char text[256];
  while (rnet_lobby_poll_signal(&type, &flag, text, sizeof(text))) {
  }
  if (rnet_lobby_ready() && !rnet_lobby_connected()) fuzz::Fail("ready while closed");
  rnet_lobby_disconnect();
  close(server);
  return 0;
}
