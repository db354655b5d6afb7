// Lobby server bytes. The lobby client connects to a listening socket of
// this process on 127.0.0.1; the input is then what the server sends: the
// first byte picks the form (0: a proper Upgrade answer followed by the
// rest as raw frame bytes; 1: the rest is the whole answer, Upgrade
// included; 2: the rest split at line feeds, each line one text frame
// after a proper Upgrade answer; 3: the same lines, each cut in two
// fragments (a text frame without FIN and a continuation), with a ping of
// the line's first bytes between them). The pump reads and dispatches it; queued
// signals are drained. The client must never read or write out of bounds
// and must end connected or cleanly closed. The harness resets its end of
// each connection before the client closes, so no run leaves a connection
// in TIME_WAIT, and takes only the client's own connection from its
// listener, so a stray one cannot fill the listener's queue.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_lobby_internal.h"
#include "netplay/rnet_ws.h"

namespace {

// The listening socket, made once: non-blocking, so that a connection left
// in its queue can be taken without waiting.
int Listener(int *port) {
  static int fd = -1;
  static int bound_port = 0;
  if (fd < 0) {
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in addr = {};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(addr);
    int big = 1 << 20;
    setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &big, sizeof(big));
    if (bind(fd, (sockaddr *)&addr, sizeof(addr)) != 0 || listen(fd, 64) != 0 ||
        getsockname(fd, (sockaddr *)&addr, &len) != 0) {
      fuzz::Fail("cannot listen on 127.0.0.1: %s", strerror(errno));
    }
    bound_port = ntohs(addr.sin_port);
  }
  *port = bound_port;
  return fd;
}

// Closes a connection with a reset: neither side is left in TIME_WAIT,
// whichever closed first, so a long run does not use up the loopback's
// ports.
void Abort(int fd) {
  const linger now = {1, 0};
  setsockopt(fd, SOL_SOCKET, SO_LINGER, &now, sizeof(now));
  close(fd);
}

// Takes every connection waiting on the listener; the one from the client's
// port, or -1. The others (none are expected) are reset.
int TakeClient(int listener, int client_port) {
  int mine = -1;
  for (int tries = 0; tries < 200 && mine < 0; tries++) {
    sockaddr_in peer = {};
    socklen_t len = sizeof(peer);
    const int fd = accept4(listener, (sockaddr *)&peer, &len, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) break;
      pollfd p = {listener, POLLIN, 0};
      poll(&p, 1, 10);
      continue;
    }
    if (ntohs(peer.sin_port) == client_port)
      mine = fd;
    else
      Abort(fd);
  }
  if (mine >= 0) {
    const int blocking = fcntl(mine, F_GETFL) & ~O_NONBLOCK;
    fcntl(mine, F_SETFL, blocking);
  }
  return mine;
}

// The local port of the lobby client's connection; 0 when it has none.
int ClientPort() {
  sockaddr_in local = {};
  socklen_t len = sizeof(local);
  const int fd = lobby_client::g_lc.stream.fd;
  if (fd < 0 || getsockname(fd, (sockaddr *)&local, &len) != 0) return 0;
  return ntohs(local.sin_port);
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
  const int rc = rnet_lobby_connect(url.c_str());
  if (rc != 0) fuzz::Fail("cannot connect to the fuzz listener on port %d (%d: %s)", port, rc, strerror(errno));
  const int server = TakeClient(listener, ClientPort());
  if (server < 0) fuzz::Fail("no connection from the lobby client to accept");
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
  Abort(server);
  rnet_lobby_disconnect();
  return 0;
}
