// LAN play's readers of outside bytes. The first byte picks the reader, the
// rest is its input:
//   0  a beacon announcement (a listener must keep at most 32 rooms, each
//      with a private endpoint and terminated texts)
//   1  a same-machine lobby file (a room that reads must publish and read
//      back to the same room)
//   2  a Direct IP datagram to a host endpoint with a seated guest
//   3  a Direct IP datagram from the host to a joined guest
// For 2 and 3, bit 2 of the first byte seals the rest (up to a NUL) as the
// joined peer would, so that the text behind the seal is read too. For 3,
// bit 3 sends the rest instead from the address of a host that a guest is
// joining (the join's answers): the join never completes without the
// host's keys, and ends only as "another version" (an answer echoing the
// join's values, which the fuzzer may learn from its comparisons).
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
int s_raw = -1;  // a stranger to both endpoints
uint16_t s_host_port, s_guest_port;
int s_joined_host = -1;  // the host a pending guest joins, a raw socket
RNetLanDirectGuest *s_joiner;
uint16_t s_joiner_port;

int LoopbackSocket() {
  int fd = rnet_os_socket_create_dgram();
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rnet_os_bind(fd, &at);
  return fd;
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

// Joins the guest to the host again (after a LEAVE or a refusal the
// fuzzer's input caused); 0 once it is seated.
int Seat() {
  rnet_lan_direct_guest_close(&s_guest);
  s_host_room.guest_name[0] = 0;
  s_host_room.started = 0;
  std::string ep = "127.0.0.1:" + std::to_string(s_host_port);
  s_guest_port = (uint16_t)rnet_udp_find_free_port(41000, 200);
  std::string bind = "127.0.0.1:" + std::to_string(s_guest_port);
  if (rnet_lan_direct_guest_join_begin(ep.c_str(), "game", "1.0", "", "G", bind.c_str(), &s_guest) != 0) return -1;
  int rc = 1;
  for (int i = 0; i < 2000 && rc == 1; i++) {
    rnet_lan_direct_host_pump(s_host, &s_host_room, nullptr);
    rc = rnet_lan_direct_guest_join_poll(s_guest, &s_guest_room);
    if (rc == 1) usleep(200);
  }
  return rc;
}

// A guest joining the raw host anew; 0 once its HELLO went out.
int BeginJoin() {
  rnet_lan_direct_guest_close(&s_joiner);
  std::string ep = "127.0.0.1:" + std::to_string(rnet_os_local_port(s_joined_host));
  s_joiner_port = (uint16_t)rnet_udp_find_free_port(42000, 200);
  std::string bind = "127.0.0.1:" + std::to_string(s_joiner_port);
  const int rc = rnet_lan_direct_guest_join_begin(ep.c_str(), "game", "1.0", "pw", "J", bind.c_str(), &s_joiner);
  Drain(s_joined_host);
  return rc;
}

// The datagram as the joined peer of the endpoint would seal it, or raw.
std::string Sealed(bool to_host, const uint8_t *data, size_t size) {
  const std::string text((const char *)data, strnlen((const char *)data, size));
  uint8_t out[4096];
  const int n = to_host ? rnet_lan_direct_host_test_seal(s_host, text.c_str(), out, sizeof(out))
                        : rnet_lan_direct_guest_test_seal(s_guest, text.c_str(), out, sizeof(out));
  return n > 0 ? std::string((const char *)out, (size_t)n) : std::string();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  const std::string &dir = fuzz::EnterTempDir("fuzz_rnet_lan");
  s_file = dir + "/lobby.txt";
  s_file2 = dir + "/lobby2.txt";
  // Only the listener's parser is fuzzed: it may stay without a socket.
  if (rnet_lan_beacon_listen_open(&s_listen, 0) != 0) rnet_lan_beacon_listen_open(&s_listen, 48999);
  FUZZ_CHECK(s_listen != nullptr, "no beacon listener");
  s_raw = LoopbackSocket();
  rnet_os_set_nonblocking(s_raw);
  snprintf(s_host_room.game_id, sizeof(s_host_room.game_id), "game");
  snprintf(s_host_room.game_version, sizeof(s_host_room.game_version), "1.0");
  s_host_port = (uint16_t)rnet_udp_find_free_port(40000, 200);
  std::string ep = "127.0.0.1:" + std::to_string(s_host_port);
  FUZZ_CHECK(rnet_lan_direct_host_open(&s_host, ep.c_str(), &s_host_room) == 0, "no Direct IP host");
  FUZZ_CHECK(Seat() == 0, "no guest");
  s_joined_host = LoopbackSocket();
  rnet_os_set_nonblocking(s_joined_host);
  FUZZ_CHECK(BeginJoin() == 0, "no joining guest");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t which = data[0] & 3;
  const bool seal = data[0] & 4;
  const bool joining = which == 3 && (data[0] & 8);
  data++;
  size--;
  if (joining) {
    SendRaw(s_joined_host, s_joiner_port, data, size);
    RNetLanLobbyRoom room;
    int rc = RNET_LAN_JOIN_PENDING;
    for (int i = 0; i < 2 && rc == RNET_LAN_JOIN_PENDING; i++) rc = rnet_lan_direct_guest_join_poll(s_joiner, &room);
    FUZZ_CHECK(rc == RNET_LAN_JOIN_PENDING || rc == RNET_LAN_JOIN_VERSION, "a join ended by %d", rc);
    Drain(s_joined_host);
    if (rc != RNET_LAN_JOIN_PENDING) FUZZ_CHECK(BeginJoin() == 0, "no joining guest");
    return 0;
  }
  std::string sealed;
  if (seal && which >= 2) {
    sealed = Sealed(which == 2, data, size);
    data = (const uint8_t *)sealed.data();
    size = sealed.size();
    if (size == 0) return 0;
  }
  if (which == 0) {
    rnet_lan_beacon_listen_inject(s_listen, data, size, 0);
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
    // An input that freed the seat (LEAVE) or started the room: seated again.
    if (!rnet_lan_direct_host_connected(s_host) || s_host_room.started) FUZZ_CHECK(Seat() == 0, "no guest");
  } else {
    SendRaw(s_raw, s_guest_port, data, size);
    int rtt = -1;
    for (int i = 0; i < 2; i++) {
      s_guest_room.match_keyed = 0;
      // A START the guest takes always keys the match.
      if (rnet_lan_direct_guest_pump(s_guest, &s_guest_room, &rtt) == RNET_LAN_GUEST_START)
        FUZZ_CHECK(s_guest_room.match_keyed == 1 && s_guest_room.started == 1, "a start without a key");
    }
    FUZZ_CHECK(s_guest_room.input_delay >= 2 && s_guest_room.input_delay <= 20, "delay %d",
               s_guest_room.input_delay);
    FUZZ_CHECK(s_guest_room.input_prediction >= 2 && s_guest_room.input_prediction <= 16, "prediction %d",
               s_guest_room.input_prediction);
    RNetLanDirectChat c;
    while (rnet_lan_direct_guest_take_chat(s_guest, &c)) FUZZ_CHECK(Terminated(c.text, sizeof(c.text)), "chat");
  }
  return 0;
}
