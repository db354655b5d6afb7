// LAN play's readers of outside bytes. The first byte picks the reader, the
// rest is its input:
//   0  a beacon announcement (a listener must keep at most 32 rooms, each
//      with a private endpoint and terminated texts)
//   1  a same-machine lobby file (a room that reads must publish and read
//      back to the same room)
//   2  a Direct IP datagram to a host endpoint with a seated guest
//   3  a Direct IP datagram from the host to a joined guest
#include <netinet/in.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <cstdio>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "netplay/rnet_address.h"
#include "netplay/rnet_lan_beacon.h"
#include "netplay/rnet_lan_direct.h"
#include "netplay/rnet_lan_lobby.h"
#include "netplay/rnet_platform.h"

namespace {

std::string s_file, s_file2;
RNetLanBeacon *s_listen;
RNetLanDirectHost *s_host;
RNetLanDirectGuest *s_guest;
RNetLanLobbyRoom s_host_room, s_guest_room;
int s_raw = -1, s_ghost = -1;  // a stranger to the host; the guest's host
uint16_t s_host_port, s_guest_port;

int LoopbackSocket() {
  int fd = rnet_os_socket_create_dgram();
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rnet_os_bind(fd, &at);
  return fd;
}

uint16_t Port(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof(a);
  getsockname(fd, (sockaddr *)&a, &len);
  return ntohs(a.sin_port);
}

void SendRaw(int fd, uint16_t port, const uint8_t *data, size_t size) {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rnet_os_sendto(fd, data, size, &to);
}

void Drain(int fd) {
  uint8_t buf[4096];
  sockaddr_in from;
  int wb = 0;
  while (rnet_os_recvfrom(fd, buf, sizeof(buf), &from, &wb) >= 0) {
  }
}

bool Terminated(const char *text, size_t cap) { return memchr(text, 0, cap) != nullptr; }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string &dir = fuzz::EnterTempDir("fuzz_rnet_lan");
  s_file = dir + "/lobby.txt";
  s_file2 = dir + "/lobby2.txt";
  // Only the listener's parser is fuzzed: it may stay without a socket.
  if (rnet_lan_beacon_listen_open(&s_listen, 0) != 0) rnet_lan_beacon_listen_open(&s_listen, 48999);
  FUZZ_CHECK(s_listen != nullptr, "no beacon listener");
  s_raw = LoopbackSocket();
  s_ghost = LoopbackSocket();
  rnet_os_set_nonblocking(s_raw);
  snprintf(s_host_room.game_id, sizeof(s_host_room.game_id), "game");
  snprintf(s_host_room.game_version, sizeof(s_host_room.game_version), "1.0");
  s_host_port = (uint16_t)rnet_udp_find_free_port(40000, 200);
  std::string ep = "127.0.0.1:" + std::to_string(s_host_port);
  FUZZ_CHECK(rnet_lan_direct_host_open(&s_host, ep.c_str(), &s_host_room) == 0, "no Direct IP host");
  // The guest joins a raw socket that answers for its host.
  std::string ghost = "127.0.0.1:" + std::to_string(Port(s_ghost));
  FUZZ_CHECK(rnet_lan_direct_guest_join_begin(ghost.c_str(), "game", "1.0", "", "G", nullptr, &s_guest) == 0,
             "no guest");
  uint8_t buf[4096];
  sockaddr_in from{};
  int wb = 0;
  rnet_os_poll_recv(s_ghost, 2000);
  FUZZ_CHECK(rnet_os_recvfrom(s_ghost, buf, sizeof(buf), &from, &wb) > 0, "no JOIN_REQ");
  s_guest_port = ntohs(from.sin_port);
  const std::string ok = "RNETDJ1\nJOIN_OK\n127.0.0.1:1\nH\nG\n0\nRoom\ngame\n1.0\n3\n0\n5\n0\n\n";
  SendRaw(s_ghost, s_guest_port, (const uint8_t *)ok.data(), ok.size());
  int rc = 1;
  for (int i = 0; i < 200 && rc == 1; i++) {
    usleep(1000);
    rc = rnet_lan_direct_guest_join_poll(s_guest, &s_guest_room);
  }
  FUZZ_CHECK(rc == 0, "join %d", rc);
  rnet_os_set_nonblocking(s_ghost);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0] & 3;
  data++;
  size--;
  if (which == 0) {
    rnet_lan_beacon_listen_inject(s_listen, data, size);
    int count = rnet_lan_beacon_count(s_listen);
    FUZZ_CHECK(count >= 0 && count <= RNET_LAN_BEACON_ROOMS, "count %d", count);
    RNetLanBeaconRoom r;
    for (int i = 0; rnet_lan_beacon_get(s_listen, i, &r); i++) {
      FUZZ_CHECK(rnet_lan_endpoint_looks_ok(r.endpoint), "kept endpoint %s", r.endpoint);
      FUZZ_CHECK(Terminated(r.room_id, sizeof(r.room_id)) && Terminated(r.room_name, sizeof(r.room_name)) &&
                     Terminated(r.game_version, sizeof(r.game_version)),
                 "unterminated text");
      FUZZ_CHECK(r.started == 0 || r.started == 1, "started %d", r.started);
    }
  } else if (which == 1) {
    fuzz::WriteFile(s_file, data, size);
    RNetLanLobbyRoom a, b;
    if (rnet_lan_lobby_read(s_file.c_str(), nullptr, nullptr, &a) != 0) return 0;
    FUZZ_CHECK(a.input_delay >= 2 && a.input_delay <= 20, "delay %d", a.input_delay);
    FUZZ_CHECK(a.input_prediction >= 2 && a.input_prediction <= 16, "prediction %d", a.input_prediction);
    if (!a.game_id[0] || !a.game_version[0]) return 0;
    FUZZ_CHECK(rnet_lan_lobby_publish(s_file2.c_str(), &a) == 0, "publish failed");
    // Line breaks inside a text are written as blanks.
    for (char *t : {a.host_endpoint, a.guest_name, a.mod_plan})
      for (; *t; t++)
        if (*t == '\r' || *t == '\n') *t = ' ';
    FUZZ_CHECK(rnet_lan_lobby_read(s_file2.c_str(), nullptr, nullptr, &b) == 0, "re-read failed");
    FUZZ_CHECK(a.started == b.started && a.host_slot == b.host_slot && a.input_delay == b.input_delay &&
                   a.rollback == b.rollback && a.input_prediction == b.input_prediction &&
                   a.session_id == b.session_id && a.session_variant == b.session_variant &&
                   strcmp(a.host_endpoint, b.host_endpoint) == 0 && strcmp(a.guest_name, b.guest_name) == 0 &&
                   strcmp(a.mod_plan, b.mod_plan) == 0,
               "room changed in a round trip");
  } else if (which == 2) {
    SendRaw(s_raw, s_host_port, data, size);
    int rtt = -1;
    for (int i = 0; i < 2; i++) rnet_lan_direct_host_pump(s_host, &s_host_room, &rtt);
    FUZZ_CHECK(rtt >= -1 && rtt <= 60000, "rtt %d", rtt);
    RNetLanDirectChat c;
    while (rnet_lan_direct_host_take_chat(s_host, &c)) FUZZ_CHECK(Terminated(c.text, sizeof(c.text)), "chat");
    Drain(s_raw);
    s_host_room.guest_name[0] = 0;
    s_host_room.started = 0;
  } else {
    SendRaw(s_ghost, s_guest_port, data, size);
    int rtt = -1;
    for (int i = 0; i < 2; i++) rnet_lan_direct_guest_pump(s_guest, &s_guest_room, &rtt);
    FUZZ_CHECK(s_guest_room.input_delay >= 2 && s_guest_room.input_delay <= 20, "delay %d",
               s_guest_room.input_delay);
    FUZZ_CHECK(s_guest_room.input_prediction >= 2 && s_guest_room.input_prediction <= 16, "prediction %d",
               s_guest_room.input_prediction);
    RNetLanDirectChat c;
    while (rnet_lan_direct_guest_take_chat(s_guest, &c)) FUZZ_CHECK(Terminated(c.text, sizeof(c.text)), "chat");
    Drain(s_ghost);
  }
  return 0;
}
