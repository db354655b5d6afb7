// LAN discovery beacon, same-machine lobby file and Direct IP endpoints, on
// 127.0.0.1 with the platform clock under the test's control.
#include <dirent.h>
#include <netinet/in.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iostream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/atomic_file.h"
#include "netplay/rnet_lan_beacon.h"
#include "netplay/rnet_lan_direct.h"
#include "netplay/rnet_lan_lobby.h"
#include "netplay/rnet_platform.h"
#include "support/netplay_peers.h"
#include "support/test_time.h"

using netplay_test::Bytes;
using netplay_test::FakeClock;
using netplay_test::RawPeer;
using netplay_test::SameAddress;
using netplay_test::SendTap;

namespace {

std::string Announce(const std::string &id, const std::string &endpoint, const std::string &tail = "") {
  return "RNETBC1\nANNOUNCE\n" + id + "\n" + endpoint + "\ngame\n1.0\nRoom\n" + tail;
}

bool Inject(RNetLanBeacon *b, const std::string &text) {
  return rnet_lan_beacon_listen_inject(b, text.data(), text.size(), 0) == 1;
}

RNetLanBeaconRoom BeaconRoom(const char *id, const char *endpoint) {
  RNetLanBeaconRoom r{};
  snprintf(r.room_id, sizeof(r.room_id), "%s", id);
  snprintf(r.endpoint, sizeof(r.endpoint), "%s", endpoint);
  snprintf(r.game_id, sizeof(r.game_id), "game");
  return r;
}

TEST(LanBeacon, EndpointsMustBePrivateAddressesWithAPort) {
  const struct {
    const char *endpoint;
    int ok;
  } cases[] = {
      {"192.168.1.20:7777", 1}, {"10.0.0.1:1", 1},      {"172.16.0.1:65535", 1}, {"172.31.9.9:7777", 1},
      {"127.0.0.1:7777", 0},    {"8.8.8.8:7777", 0},    {"169.254.1.1:7777", 0}, {"172.32.0.1:7777", 0},
      {"192.168.1.20:0", 0},    {"192.168.1.20:7777x", 0}, {"192.168.1.20:65536", 0}, {"192.168.1:7777", 0},
      {"192.168.1.256:7777", 0}, {":7777", 0},           {"192.168.1.2:", 0},      {"", 0},
  };
  RNetLanBeacon *pub = nullptr, *listen = nullptr;
  ASSERT_EQ(rnet_lan_beacon_publish_open(&pub, 0), 0);
  ASSERT_EQ(rnet_lan_beacon_listen_open(&listen, netplay_test::FreeLoopbackPorts(1).at(0)), 0);
  for (const auto &c : cases) {
    EXPECT_EQ(rnet_lan_endpoint_looks_ok(c.endpoint), c.ok) << c.endpoint;
    RNetLanBeaconRoom room = BeaconRoom("lan:x", c.endpoint);
    EXPECT_EQ(rnet_lan_beacon_publish_set_room(pub, &room), c.ok ? 0 : -1) << c.endpoint;
    EXPECT_EQ(Inject(listen, Announce(std::string("id-") + c.endpoint, c.endpoint)), c.ok == 1) << c.endpoint;
  }
  rnet_lan_beacon_close(&pub);
  rnet_lan_beacon_close(&listen);
  EXPECT_EQ(pub, nullptr);
}

TEST(LanBeacon, ListenerKeepsThirtyTwoFreshRoomsAndForgetsSilentOnes) {
  FakeClock clock;
  RNetLanBeacon *b = nullptr;
  ASSERT_EQ(rnet_lan_beacon_listen_open(&b, netplay_test::FreeLoopbackPorts(1).at(0)), 0);
  for (int i = 0; i < 32; i++) {
    ASSERT_TRUE(Inject(b, Announce("room" + std::to_string(i), "192.168.0.2:" + std::to_string(7000 + i),
                                   "pw=1 players=1 max=2 started=0\n")));
    clock.Advance(10);
  }
  // Room 0 is heard again, so room 1 is now the one heard longest ago.
  ASSERT_TRUE(Inject(b, Announce("room0", "192.168.0.2:7000")));
  ASSERT_TRUE(Inject(b, Announce("room32", "192.168.0.2:7032")));
  EXPECT_EQ(rnet_lan_beacon_count(b), 32);
  char ep[64];
  EXPECT_EQ(rnet_lan_beacon_lookup(b, "room1", ep, sizeof(ep)), 0);
  ASSERT_EQ(rnet_lan_beacon_lookup(b, "room0", ep, sizeof(ep)), 1);
  EXPECT_STREQ(ep, "192.168.0.2:7000");
  EXPECT_EQ(rnet_lan_beacon_lookup(b, "room32", ep, sizeof(ep)), 1);
  RNetLanBeaconRoom row{};
  ASSERT_EQ(rnet_lan_beacon_get(b, 1, &row), 1);  // slot 1 now holds room32
  EXPECT_STREQ(row.room_id, "room32");
  ASSERT_EQ(rnet_lan_beacon_get(b, 2, &row), 1);
  EXPECT_EQ(row.has_password, 1);
  EXPECT_EQ(row.max_players, 2);
  // A room is fresh for exactly 5000 ms after it was last heard.
  clock.Advance(4990);  // room31 was heard 5000 ms ago, room30 5010 ms ago
  EXPECT_EQ(rnet_lan_beacon_count(b), 3);
  clock.Advance(10);
  EXPECT_EQ(rnet_lan_beacon_count(b), 2);
  clock.Advance(1);
  EXPECT_EQ(rnet_lan_beacon_count(b), 0);
  EXPECT_EQ(rnet_lan_beacon_lookup(b, "room0", ep, sizeof(ep)), 0);
  EXPECT_EQ(rnet_lan_beacon_get(b, 0, &row), 0);
  rnet_lan_beacon_close(&b);
}

TEST(LanBeacon, MalformedCountsLineAcceptsWithZeroes) {
  RNetLanBeacon *b = nullptr;
  ASSERT_EQ(rnet_lan_beacon_listen_open(&b, netplay_test::FreeLoopbackPorts(1).at(0)), 0);
  ASSERT_TRUE(Inject(b, "RNETBC1\r\nANNOUNCE\r\nid\r\n10.1.2.3:9\r\n"));
  EXPECT_FALSE(Inject(b, "RNETBC2\nANNOUNCE\nid2\n10.1.2.3:9\n"));
  EXPECT_FALSE(Inject(b, "RNETBC1\nANNOUNCE\n\n10.1.2.3:9\n"));
  RNetLanBeaconRoom row{};
  ASSERT_EQ(rnet_lan_beacon_get(b, 0, &row), 1);
  EXPECT_STREQ(row.endpoint, "10.1.2.3:9");
  EXPECT_EQ(row.players + row.max_players + row.has_password + row.started, 0);
  EXPECT_EQ(rnet_lan_beacon_count(b), 1);
  rnet_lan_beacon_close(&b);
}

TEST(LanBeacon, PublisherSendsToTheSeamAndAListenerHearsIt) {
  FakeClock clock;
  rnet_lan_beacon_test_set_destination("127.0.0.1");
  RawPeer sink;  // a listener socket port chosen by the kernel
  RNetLanBeacon *pub = nullptr;
  ASSERT_EQ(rnet_lan_beacon_publish_open(&pub, sink.port()), 0);
  RNetLanBeaconRoom room = BeaconRoom("lan:192.168.5.5:7777", "192.168.5.5:7777");
  snprintf(room.room_name, sizeof(room.room_name), "Line\nbreak");
  EXPECT_EQ(rnet_lan_beacon_publish_tick(pub), 0);  // nothing announced yet
  EXPECT_TRUE(sink.Recv(50).empty());
  ASSERT_EQ(rnet_lan_beacon_publish_set_room(pub, &room), 0);
  ASSERT_EQ(rnet_lan_beacon_publish_tick(pub), 0);
  auto got = sink.Recv();
  ASSERT_FALSE(got.empty());
  std::string text(got.begin(), got.end());
  EXPECT_NE(text.find("Line break\npw=0 players=0 max=0 started=0\n"), std::string::npos) << text;
  EXPECT_EQ(rnet_lan_beacon_publish_tick(pub), 0);  // not due for 1000 ms
  EXPECT_TRUE(sink.Recv(50).empty());
  ASSERT_EQ(rnet_lan_beacon_publish_set_room(pub, &room), 0);  // the same room again: sent at once
  ASSERT_EQ(rnet_lan_beacon_publish_tick(pub), 0);
  EXPECT_FALSE(sink.Recv().empty());
  clock.Advance(1000);
  ASSERT_EQ(rnet_lan_beacon_publish_tick(pub), 0);
  EXPECT_FALSE(sink.Recv().empty());
  rnet_lan_beacon_close(&pub);
  rnet_lan_beacon_test_set_destination(nullptr);

  // A listener hears what is sent to its port; one opened with port 0 is on
  // the seam's port when set, else on 48777. Nothing is sent to 48777: the
  // game may be listening there on this machine.
  const uint16_t port = netplay_test::FreeLoopbackPorts(1).at(0);
  rnet_lan_beacon_test_set_port(port);
  RNetLanBeacon *listen = nullptr;
  ASSERT_EQ(rnet_lan_beacon_listen_open(&listen, 0), 0);
  rnet_lan_beacon_test_set_port(0);
  RawPeer sender;
  sender.SendTo(port, (const uint8_t *)text.data(), (int)text.size());
  EXPECT_TRUE(testtime::WaitUntil([&] { return rnet_lan_beacon_listen_pump(listen) == 1; }, 1,
                                  std::chrono::milliseconds(2)))
      << "the listener on " << port << " heard nothing within " << testtime::Seconds(1) << " s";
  rnet_lan_beacon_close(&listen);
  // Whether a socket that shares its port with others can bind 48777 now.
  const auto shared_bind_48777 = [] {
    const int fd = socket(AF_INET, SOCK_DGRAM, 0);
    const int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(RNET_LAN_BEACON_PORT);
    const bool ok = bind(fd, (const sockaddr *)&at, sizeof(at)) == 0;
    close(fd);
    return ok;
  };
  if (rnet_lan_beacon_listen_open(&listen, 0) != 0) {
    EXPECT_FALSE(shared_bind_48777()) << "48777 is free, yet a listener of port 0 did not open";
    return;
  }
  // The listener holds 48777: a socket that does not share cannot bind it.
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in at = {};
  at.sin_family = AF_INET;
  at.sin_port = htons(RNET_LAN_BEACON_PORT);
  EXPECT_NE(bind(fd, (const sockaddr *)&at, sizeof(at)), 0) << "a listener of port 0 is not on 48777";
  close(fd);
  rnet_lan_beacon_close(&listen);
}

// A room whose endpoint is not private is not announced to the network but
// to this machine: listeners here hear it on the loopback; the same text
// from the network is refused.
TEST(LanBeacon, ARoomOfThisMachineIsHeardOnTheLoopbackOnly) {
  const uint16_t port = netplay_test::FreeLoopbackPorts(1)[0];
  // Two listeners on the port, as two copies of the game: both hear it.
  RNetLanBeacon *pub = nullptr, *listen = nullptr, *second = nullptr;
  ASSERT_EQ(rnet_lan_beacon_publish_open(&pub, port), 0);
  ASSERT_EQ(rnet_lan_beacon_listen_open(&listen, port), 0);
  ASSERT_EQ(rnet_lan_beacon_listen_open(&second, port), 0);
  RNetLanBeaconRoom room = BeaconRoom("lan:192.0.2.9:7777", "192.0.2.9:7777");
  EXPECT_EQ(rnet_lan_beacon_publish_set_room(pub, &room), -1);
  RNetLanBeaconRoom bad = BeaconRoom("lan:x", "192.0.2.9:0");
  EXPECT_EQ(rnet_lan_beacon_publish_set_local(pub, &bad), -1);
  ASSERT_EQ(rnet_lan_beacon_publish_set_local(pub, &room), 0);
  netplay_test::SendTap tap;
  ASSERT_EQ(rnet_lan_beacon_publish_tick(pub), 0);
  ASSERT_EQ(tap.sent().size(), 1u);
  int accepted = 0;
  for (int i = 0; i < 100 && accepted < 2; i++, usleep(2000))
    accepted += rnet_lan_beacon_listen_pump(listen) + rnet_lan_beacon_listen_pump(second);
  EXPECT_EQ(accepted, 2);
  EXPECT_EQ(rnet_lan_beacon_count(second), 1);
  char ep[64];
  ASSERT_EQ(rnet_lan_beacon_lookup(listen, "lan:192.0.2.9:7777", ep, sizeof(ep)), 1);
  EXPECT_STREQ(ep, "192.0.2.9:7777");
  const std::vector<uint8_t> sent = tap.sent()[0].bytes;
  const std::string text(sent.begin(), sent.end());
  RNetLanBeacon *other = nullptr;
  ASSERT_EQ(rnet_lan_beacon_listen_open(&other, netplay_test::FreeLoopbackPorts(1)[0]), 0);
  EXPECT_FALSE(Inject(other, text));
  rnet_lan_beacon_close(&other);
  rnet_lan_beacon_close(&pub);
  rnet_lan_beacon_close(&listen);
  rnet_lan_beacon_close(&second);
}

// A publisher closed after it announced its room tells the listeners, who
// drop the room at once (well inside the 5 s a silent room stays listed;
// the clock stands still here): the rooms of this machine through the
// loopback as much as the network's. One that never announced sends nothing.
TEST(LanBeacon, AClosedRoomLeavesTheListAtOnce) {
  FakeClock clock;
  for (const bool local : {true, false}) {
    SCOPED_TRACE(local ? "this machine's room" : "a room of the network");
    const uint16_t port = netplay_test::FreeLoopbackPorts(1)[0];
    if (!local) rnet_lan_beacon_test_set_destination("127.0.0.1");
    RNetLanBeacon *pub = nullptr, *listen = nullptr, *silent = nullptr;
    ASSERT_EQ(rnet_lan_beacon_listen_open(&listen, port), 0);
    ASSERT_EQ(rnet_lan_beacon_publish_open(&pub, port), 0);
    ASSERT_EQ(rnet_lan_beacon_publish_open(&silent, port), 0);
    const RNetLanBeaconRoom room =
        local ? BeaconRoom("lan:192.0.2.9:7777", "192.0.2.9:7777") : BeaconRoom("lan:192.168.5.5:7777", "192.168.5.5:7777");
    ASSERT_EQ(local ? rnet_lan_beacon_publish_set_local(pub, &room) : rnet_lan_beacon_publish_set_room(pub, &room), 0);
    ASSERT_EQ(rnet_lan_beacon_publish_set_local(silent, &room), 0);
    ASSERT_EQ(rnet_lan_beacon_publish_tick(pub), 0);
    for (int i = 0; i < 500 && rnet_lan_beacon_count(listen) == 0; i++, usleep(2000)) rnet_lan_beacon_listen_pump(listen);
    ASSERT_EQ(rnet_lan_beacon_count(listen), 1);
    {
      netplay_test::SendTap tap;
      rnet_lan_beacon_close(&silent);
      EXPECT_TRUE(tap.sent().empty()) << "nothing was announced, nothing to close";
    }
    rnet_lan_beacon_close(&pub);
    for (int i = 0; i < 500 && rnet_lan_beacon_count(listen) == 1; i++, usleep(2000)) rnet_lan_beacon_listen_pump(listen);
    EXPECT_EQ(rnet_lan_beacon_count(listen), 0) << "the closed room is still listed";
    char ep[64];
    EXPECT_EQ(rnet_lan_beacon_lookup(listen, room.room_id, ep, sizeof(ep)), 0);
    rnet_lan_beacon_close(&listen);
    rnet_lan_beacon_test_set_destination(nullptr);
  }
}

// A closing names its room by id and endpoint under the announcement's
// rules; it removes only that room.
TEST(LanBeacon, AClosingRemovesOnlyTheRoomItNames) {
  const struct {
    const char *text;
    int from_loopback, accepted;
    const char *left;  // the rooms still listed
  } kCases[] = {
      {"RNETBC1\nCLOSE\nroomA\n192.168.0.2:7000\n", 0, 1, "roomB,roomC"},
      {"RNETBC1\r\nCLOSE\r\nroomA\r\n192.168.0.2:7000\r\n", 0, 1, "roomB,roomC"},
      {"RNETBC1\nCLOSE\nroomA\n192.168.0.2:7001\n", 0, 0, "roomA,roomB,roomC"},
      {"RNETBC1\nCLOSE\nroomZ\n192.168.0.2:7000\n", 0, 0, "roomA,roomB,roomC"},
      {"RNETBC1\nCLOSE\n\n192.168.0.2:7000\n", 0, 0, "roomA,roomB,roomC"},
      {"RNETBC1\nCLOSED\nroomA\n192.168.0.2:7000\n", 0, 0, "roomA,roomB,roomC"},
      {"RNETBC2\nCLOSE\nroomA\n192.168.0.2:7000\n", 0, 0, "roomA,roomB,roomC"},
      // This machine's room may be closed only from this machine.
      {"RNETBC1\nCLOSE\nroomC\n192.0.2.9:7777\n", 0, 0, "roomA,roomB,roomC"},
      {"RNETBC1\nCLOSE\nroomC\n192.0.2.9:7777\n", 1, 1, "roomA,roomB"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.text);
    FakeClock clock;
    RNetLanBeacon *b = nullptr;
    ASSERT_EQ(rnet_lan_beacon_listen_open(&b, netplay_test::FreeLoopbackPorts(1)[0]), 0);
    ASSERT_TRUE(Inject(b, Announce("roomA", "192.168.0.2:7000")));
    ASSERT_TRUE(Inject(b, Announce("roomB", "192.168.0.2:7001")));
    const std::string local = Announce("roomC", "192.0.2.9:7777");
    ASSERT_EQ(rnet_lan_beacon_listen_inject(b, local.data(), local.size(), 1), 1);
    EXPECT_EQ(rnet_lan_beacon_listen_inject(b, c.text, strlen(c.text), c.from_loopback), c.accepted);
    std::string left;
    RNetLanBeaconRoom row{};
    for (int i = 0; rnet_lan_beacon_get(b, i, &row); i++) left += (left.empty() ? "" : ",") + std::string(row.room_id);
    EXPECT_EQ(left, c.left);
    // A closed room announced again is listed again.
    ASSERT_TRUE(Inject(b, Announce("roomA", "192.168.0.2:7000")));
    char ep[64];
    EXPECT_EQ(rnet_lan_beacon_lookup(b, "roomA", ep, sizeof(ep)), 1);
    rnet_lan_beacon_close(&b);
  }
}

// ---- Lobby file

class LanLobbyFile : public ::testing::Test {
 public:
  static RNetLanLobbyRoom Room() {
    RNetLanLobbyRoom r{};
    snprintf(r.room_name, sizeof(r.room_name), "Room");
    snprintf(r.game_id, sizeof(r.game_id), "game");
    snprintf(r.game_version, sizeof(r.game_version), "1.0");
    snprintf(r.host_endpoint, sizeof(r.host_endpoint), "127.0.0.1:7777");
    snprintf(r.host_name, sizeof(r.host_name), "Host");
    r.input_delay = 3;
    r.input_prediction = 5;
    return r;
  }

 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/lan_lobby_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ + "/netplay_lan_lobby.txt";
  }
  void TearDown() override {
    remove(path_.c_str());
    rmdir(dir_.c_str());
  }
  void WriteFile(const std::string &text) const { std::ofstream(path_) << text; }
  std::string ReadFile() const {
    std::ifstream in(path_);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  std::string dir_, path_;
};

TEST_F(LanLobbyFile, OlderVersionsReadWithDefaults) {
  const std::string head = "Room\ngame\n1.0\n127.0.0.1:7777\nHost\n\n\n1\n0\n";
  RNetLanLobbyRoom r{};
  WriteFile("RNET_LAN_LOBBY_1\n" + head);
  ASSERT_EQ(rnet_lan_lobby_read(path_.c_str(), "game", "1.0", &r), 0);
  EXPECT_EQ(r.input_delay, 2);
  EXPECT_EQ(r.input_prediction, 4);
  EXPECT_EQ(r.rollback, 0);
  EXPECT_EQ(r.started, 1);
  WriteFile("RNET_LAN_LOBBY_2\n" + head);  // line 11 is required from version 2
  EXPECT_EQ(rnet_lan_lobby_read(path_.c_str(), nullptr, nullptr, &r), -1);
  WriteFile("RNET_LAN_LOBBY_3\n" + head + "25\n1\n1\n");
  ASSERT_EQ(rnet_lan_lobby_read(path_.c_str(), nullptr, nullptr, &r), 0);
  EXPECT_EQ(r.input_delay, 20);
  EXPECT_EQ(r.rollback, 1);
  EXPECT_EQ(r.input_prediction, 2);
  EXPECT_EQ(r.session_id, 0u);
  EXPECT_STREQ(r.mod_plan, "");
  WriteFile("RNET_LAN_LOBBY_3\n" + head + "4\n0\n8\n4000000000\n-3\na@1/b;c@2/d\n");
  ASSERT_EQ(rnet_lan_lobby_read(path_.c_str(), nullptr, nullptr, &r), 0);
  EXPECT_EQ(r.session_id, 4000000000u);
  EXPECT_EQ(r.session_variant, -3);
  EXPECT_STREQ(r.mod_plan, "a@1/b;c@2/d");
}

// The file carries the started match's key, and only its owner reads it.
TEST_F(LanLobbyFile, TheMatchKeyTravelsInAFileOnlyItsOwnerReads) {
  RNetLanLobbyRoom room = Room();
  room.started = 1;
  room.match_keyed = 1;
  for (int i = 0; i < 16; i++) room.match_key[i] = (uint8_t)(i * 17);
  ASSERT_EQ(rnet_lan_lobby_publish(path_.c_str(), &room), 0);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  RNetLanLobbyRoom r{};
  ASSERT_EQ(rnet_lan_lobby_read(path_.c_str(), "game", "1.0", &r), 0);
  EXPECT_EQ(r.match_keyed, 1);
  EXPECT_EQ(memcmp(r.match_key, room.match_key, 16), 0);
  EXPECT_NE(ReadFile().find("00112233445566778899aabbccddeeff\n"), std::string::npos) << ReadFile();
  // A key line that is not 32 hexadecimal digits is no key.
  const std::string text = ReadFile();
  WriteFile(text.substr(0, text.rfind("00112233")) + "00112233445566778899aabbccddeeff00\n");
  ASSERT_EQ(rnet_lan_lobby_read(path_.c_str(), "game", "1.0", &r), 0);
  EXPECT_EQ(r.match_keyed, 0);
}

TEST_F(LanLobbyFile, RefusalsByKindEndpointAndFilter) {
  RNetLanLobbyRoom r{};
  EXPECT_EQ(rnet_lan_lobby_read(path_.c_str(), nullptr, nullptr, &r), -1);  // missing
  WriteFile("RNET_LAN_LOBBY_9\nRoom\ngame\n1.0\n127.0.0.1:1\nHost\n\n\n0\n0\n");
  EXPECT_EQ(rnet_lan_lobby_read(path_.c_str(), nullptr, nullptr, &r), -4);
  WriteFile("RNET_LAN_LOBBY_1\nRoom\ngame\n1.0\n\nHost\n\n\n0\n0\n");
  EXPECT_EQ(rnet_lan_lobby_read(path_.c_str(), nullptr, nullptr, &r), -4);
  RNetLanLobbyRoom room = Room();
  ASSERT_EQ(rnet_lan_lobby_publish(path_.c_str(), &room), 0);
  EXPECT_EQ(rnet_lan_lobby_read(path_.c_str(), "other", nullptr, &r), -4);
  EXPECT_EQ(rnet_lan_lobby_read(path_.c_str(), "game", "1.1", &r), -4);
  EXPECT_EQ(rnet_lan_lobby_read(path_.c_str(), "game", "1.0", &r), 0);
  room.game_version[0] = 0;
  EXPECT_EQ(rnet_lan_lobby_publish(path_.c_str(), &room), -4);
}

TEST_F(LanLobbyFile, PublishNormalisesAndKeepsSixteenLines) {
  const struct {
    int delay, prediction, want_delay, want_prediction;
  } cases[] = {{1, 0, 2, 4}, {25, 1, 20, 4}, {5, 40, 5, 16}, {2, 2, 2, 2}};
  for (const auto &c : cases) {
    RNetLanLobbyRoom room = Room();
    room.input_delay = c.delay;
    room.input_prediction = c.prediction;
    snprintf(room.host_name, sizeof(room.host_name), "Two\nlines\r");
    ASSERT_EQ(rnet_lan_lobby_publish(path_.c_str(), &room), 0);
    std::string text = ReadFile();
    int lines = 0;
    for (char ch : text) lines += ch == '\n';
    EXPECT_EQ(lines, 16) << text;
    RNetLanLobbyRoom r{};
    ASSERT_EQ(rnet_lan_lobby_read(path_.c_str(), nullptr, nullptr, &r), 0);
    EXPECT_EQ(r.input_delay, c.want_delay);
    EXPECT_EQ(r.input_prediction, c.want_prediction);
    EXPECT_STREQ(r.host_name, "Two lines ");
  }
}

// The file holds the room's password: only its owner may read it, also
// while it is rewritten over a file that others could read.
TEST_F(LanLobbyFile, OnlyItsOwnerCanReadTheRoomsPassword) {
  static std::string s_dir;
  static int s_readable;
  s_dir = dir_;
  s_readable = 0;
  WriteFile("an older file\n");
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  atomic_file_set_step_hook([](int) {
    DIR *d = opendir(s_dir.c_str());
    while (dirent *e = d ? readdir(d) : nullptr) {
      struct stat st;
      const std::string p = s_dir + "/" + e->d_name;
      if (e->d_name[0] != '.' && stat(p.c_str(), &st) == 0 && (st.st_mode & 077)) {
        std::ifstream in(p);
        std::stringstream text;
        text << in.rdbuf();
        if (text.str().find("s3cret") != std::string::npos) s_readable++;
      }
    }
    if (d) closedir(d);
  });
  RNetLanLobbyRoom room = Room();
  snprintf(room.password, sizeof(room.password), "s3cret");
  const int rc = rnet_lan_lobby_publish(path_.c_str(), &room);
  atomic_file_set_step_hook(nullptr);
  ASSERT_EQ(rc, 0);
  struct stat st;
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(s_readable, 0);
}

TEST_F(LanLobbyFile, JoinLeaveKickAndSeats) {
  RNetLanLobbyRoom room = Room();
  snprintf(room.password, sizeof(room.password), "pw");
  ASSERT_EQ(rnet_lan_lobby_publish(path_.c_str(), &room), 0);
  RNetLanLobbyRoom got{};
  EXPECT_EQ(rnet_lan_lobby_join(path_.c_str(), "game", "1.0", nullptr, "Ann", &got), -3);
  ASSERT_EQ(rnet_lan_lobby_join(path_.c_str(), "game", "1.0", "pw", "", &got), 0);
  EXPECT_STREQ(got.guest_name, "Player");
  std::string before = ReadFile();
  EXPECT_EQ(rnet_lan_lobby_join(path_.c_str(), "game", "1.0", "pw", "Bob", &got), -2);
  EXPECT_EQ(ReadFile(), before);
  EXPECT_EQ(rnet_lan_lobby_set_host_slot(path_.c_str(), 1), 0);
  rnet_lan_lobby_set_started(path_.c_str(), 7);
  ASSERT_EQ(rnet_lan_lobby_read(path_.c_str(), nullptr, nullptr, &got), 0);
  EXPECT_EQ(got.host_slot, 1);
  EXPECT_EQ(got.started, 1);
  EXPECT_EQ(rnet_lan_lobby_kick(path_.c_str()), 0);
  ASSERT_EQ(rnet_lan_lobby_read(path_.c_str(), nullptr, nullptr, &got), 0);
  EXPECT_STREQ(got.guest_name, "");
  EXPECT_EQ(got.started, 0);
  EXPECT_EQ(rnet_lan_lobby_leave(path_.c_str(), 1), 0);
  EXPECT_EQ(access(path_.c_str(), F_OK), -1);
  EXPECT_EQ(rnet_lan_lobby_leave(path_.c_str(), 0), -1);

  room.password[0] = 0;
  ASSERT_EQ(rnet_lan_lobby_publish(path_.c_str(), &room), 0);
  EXPECT_EQ(rnet_lan_lobby_join(path_.c_str(), "game", "1.0", "secret", "Ann", nullptr), -3);
}

// ---- Direct IP

std::string Text(const std::vector<uint8_t> &b) { return std::string(b.begin(), b.end()); }

Bytes Encoded(const std::string &text) { return Bytes(text.begin(), text.end()); }

void Send(const RawPeer &p, uint16_t port, const std::string &text) {
  p.SendTo(port, (const uint8_t *)text.data(), (int)text.size());
}

bool Contains(const std::vector<uint8_t> &hay, const std::string &needle) {
  return !needle.empty() && std::search(hay.begin(), hay.end(), needle.begin(), needle.end()) != hay.end();
}

std::string Hex(const uint8_t *bytes, size_t n, bool upper) {
  std::string out;
  char two[3];
  for (size_t i = 0; i < n; i++) {
    snprintf(two, sizeof(two), upper ? "%02X" : "%02x", bytes[i]);
    out += two;
  }
  return out;
}

class LanDirect : public ::testing::Test {
 protected:
  void SetUp() override {
    port_ = netplay_test::FreeLoopbackPorts(1)[0];
    endpoint_ = netplay_test::Loopback(port_);
    room_ = LanLobbyFile::Room();
    snprintf(room_.host_endpoint, sizeof(room_.host_endpoint), "%s", endpoint_.c_str());
    snprintf(room_.password, sizeof(room_.password), "pw");
    ASSERT_EQ(rnet_lan_direct_host_open(&host_, endpoint_.c_str(), &room_), 0);
  }
  void TearDown() override {
    rnet_lan_direct_host_close(&host_);
    rnet_lan_direct_guest_close(&guest_);
  }
  // Pumps the host until the raw peer has an answer.
  std::string HostAnswer(const RawPeer &p) {
    for (int i = 0; i < 100; i++) {
      rnet_lan_direct_host_pump(host_, &room_, &rtt_);
      auto got = p.Recv(5);
      if (!got.empty()) return Text(got);
    }
    return "";
  }
  // Joins a guest; the host pumps while the guest waits.
  int Join(const char *password, RNetLanLobbyRoom *out, const char *game = "game", const char *version = "1.0") {
    rnet_lan_direct_guest_close(&guest_);
    guest_port_ = netplay_test::FreeLoopbackPorts(1)[0];
    std::string bind = netplay_test::Loopback(guest_port_);
    int rc = rnet_lan_direct_guest_join_begin(endpoint_.c_str(), game, version, password, "Gus", bind.c_str(), &guest_);
    if (rc != 0) return rc;
    for (int i = 0; i < 200; i++) {
      rnet_lan_direct_host_pump(host_, &room_, &rtt_);
      rc = rnet_lan_direct_guest_join_poll(guest_, out);
      if (rc != RNET_LAN_JOIN_PENDING) return rc;
      usleep(1000);
    }
    return rc;
  }
  // Pumps the guest until it reports something other than 0.
  int GuestEvent(RNetLanLobbyRoom *room, int tries = 100) {
    for (int i = 0; i < tries; i++) {
      int rc = rnet_lan_direct_guest_pump(guest_, room, &rtt_);
      if (rc != 0) return rc;
      usleep(1000);
    }
    return 0;
  }
  // Sends text sealed by seal (one of the test seals) from the host's own
  // address to the guest; false when it could not be sealed or sent.
  bool SendSealedFromHostAddress(int (*seal)(const void *, const char *, uint8_t *, size_t), const void *endpoint,
                                 const char *text) {
    uint8_t bytes[512];
    const int n = seal(endpoint, text, bytes, sizeof(bytes));
    SameAddress host_side(port_);
    if (n <= 0 || !host_side.ok()) return false;
    host_side.SendTo(guest_port_, std::vector<uint8_t>(bytes, bytes + n));
    return true;
  }
  static int SealAsHost(const void *guest, const char *text, uint8_t *out, size_t cap) {
    return rnet_lan_direct_guest_test_seal((const RNetLanDirectGuest *)guest, text, out, cap);
  }
  static int SealAsGuest(const void *host, const char *text, uint8_t *out, size_t cap) {
    return rnet_lan_direct_host_test_seal((const RNetLanDirectHost *)host, text, out, cap);
  }
  // Pumps the host until it holds a chat line (false when none came).
  bool HostChat(RNetLanDirectChat *line) {
    for (int i = 0; i < 100; i++) {
      if (rnet_lan_direct_host_take_chat(host_, line)) return true;
      rnet_lan_direct_host_pump(host_, &room_, &rtt_);
      usleep(1000);
    }
    return false;
  }
  uint16_t port_ = 0, guest_port_ = 0;
  std::string endpoint_;
  RNetLanLobbyRoom room_{};
  RNetLanDirectHost *host_ = nullptr;
  RNetLanDirectGuest *guest_ = nullptr;
  int rtt_ = -1;
};

// A join is refused for the first reason that holds: the password (the
// guest cannot open the host's sealed answer), then identity, the start,
// a taken seat.
TEST_F(LanDirect, JoinsAreRefusedInTheirOrder) {
  const struct {
    const char *password, *game, *version;
    int started;
    const char *guest;
    int want;
  } cases[] = {
      {"wrong", "game", "9.9", 1, "Zed", RNET_LAN_JOIN_PASSWORD},
      {"", "game", "1.0", 0, "", RNET_LAN_JOIN_PASSWORD},
      {"pw", "other", "1.0", 1, "Zed", RNET_LAN_JOIN_IDENTITY},
      {"pw", "game", "9.9", 0, "", RNET_LAN_JOIN_IDENTITY},
      {"pw", "game", "1.0", 1, "Zed", RNET_LAN_JOIN_STARTED},
      {"pw", "game", "1.0", 0, "Zed", RNET_LAN_JOIN_FULL},
      {"pw", "game", "1.0", 0, "", 0},
  };
  for (const auto &c : cases) {
    room_.started = c.started;
    snprintf(room_.guest_name, sizeof(room_.guest_name), "%s", c.guest);
    RNetLanLobbyRoom g{};
    EXPECT_EQ(Join(c.password, &g, c.game, c.version), c.want) << c.password << " " << c.game << " " << c.version;
    EXPECT_STREQ(room_.guest_name, c.want == 0 ? "Gus" : c.guest);
    // A refusal is final: later polls repeat it without reading.
    EXPECT_EQ(rnet_lan_direct_guest_join_poll(guest_, &g), c.want);
  }
}

TEST_F(LanDirect, OneGuestIsAdmittedAndTheRoomFollowsTheHost) {
  room_.input_prediction = 0;
  RNetLanLobbyRoom g{};
  ASSERT_EQ(Join("pw", &g), 0);
  EXPECT_STREQ(room_.guest_name, "Gus");
  EXPECT_STREQ(g.host_name, "Host");
  EXPECT_STREQ(g.game_version, "1.0");
  EXPECT_EQ(g.input_prediction, 4);
  EXPECT_EQ(g.input_delay, 3);

  // A second machine finds the seat taken.
  RNetLanDirectGuest *second = nullptr;
  RNetLanLobbyRoom other_room{};
  ASSERT_EQ(rnet_lan_direct_guest_join_begin(endpoint_.c_str(), "game", "1.0", "pw", "Zed", nullptr, &second), 0);
  int rc = RNET_LAN_JOIN_PENDING;
  for (int i = 0; i < 200 && rc == RNET_LAN_JOIN_PENDING; i++, usleep(1000)) {
    rnet_lan_direct_host_pump(host_, &room_, &rtt_);
    rc = rnet_lan_direct_guest_join_poll(second, &other_room);
  }
  EXPECT_EQ(rc, RNET_LAN_JOIN_FULL);
  rnet_lan_direct_guest_close(&second);
  // Plain LEAVE or SWAPREQ from anyone free nothing.
  RawPeer other;
  Send(other, port_, "RNETDJ2\nLEAVE\n");
  Send(other, port_, "RNETDJ2\nSWAPREQ\n");
  EXPECT_EQ(HostAnswer(other), "");
  EXPECT_STREQ(room_.guest_name, "Gus");
  EXPECT_EQ(rnet_lan_direct_host_take_swap_request(host_), 0);

  // Chat both ways: the host's own line is queued for itself too.
  ASSERT_EQ(rnet_lan_direct_guest_send_chat(guest_, "Gus", "hi\x01 there\n"), 0);
  RNetLanDirectChat line{};
  ASSERT_TRUE(HostChat(&line));
  EXPECT_STREQ(line.text, "hi there ");
  EXPECT_STREQ(line.sender_name, "Gus");
  EXPECT_EQ(GuestEvent(&g, 20), 0);  // the echoed CHAT needs no action
  ASSERT_EQ(rnet_lan_direct_guest_take_chat(guest_, &line), 1);
  EXPECT_STREQ(line.text, "hi there ");
  EXPECT_EQ(rnet_lan_direct_host_send_chat(host_, "Host", "Host", "\x02\x03"), -7);

  // The host's PING comes back as a PONG that gives the round trip.
  rtt_ = -1;
  ASSERT_EQ(rnet_lan_direct_host_ping(host_), 0);
  EXPECT_EQ(GuestEvent(&g, 20), 0);
  for (int i = 0; i < 100 && rtt_ < 0; i++) {
    rnet_lan_direct_host_pump(host_, &room_, &rtt_);
    usleep(1000);
  }
  EXPECT_GE(rtt_, 0);
  EXPECT_LE(rtt_, 60000);

  ASSERT_EQ(rnet_lan_direct_host_notify_kick(host_), 0);
  EXPECT_EQ(GuestEvent(&g), RNET_LAN_GUEST_CLOSED);
  EXPECT_EQ(rnet_lan_direct_guest_kicked(guest_), 1);
  EXPECT_EQ(rnet_lan_direct_host_connected(host_), 0);
  // The kicked guest's seat stays in the room until the host layer frees it;
  // re-admit it for the rest.
  room_.guest_name[0] = 0;
  ASSERT_EQ(Join("pw", &g), 0);
  ASSERT_EQ(rnet_lan_direct_host_notify_room(host_, &room_), 0);
  EXPECT_EQ(GuestEvent(&g, 20), 0);
  room_.session_id = 77;
  room_.input_delay = 25;
  ASSERT_EQ(rnet_lan_direct_host_key_match(host_, &room_), 0);
  ASSERT_EQ(rnet_lan_direct_host_notify_start(host_, &room_), 0);
  EXPECT_EQ(GuestEvent(&g), RNET_LAN_GUEST_START);
  EXPECT_EQ(g.session_id, 77u);
  EXPECT_EQ(g.input_delay, 20);
  EXPECT_EQ(g.started, 1);
  EXPECT_EQ(g.match_keyed, 1) << "START keys the match";
  EXPECT_EQ(memcmp(g.match_key, room_.match_key, 16), 0);

  ASSERT_EQ(rnet_lan_direct_guest_leave(guest_), 0);
  for (int i = 0; i < 100 && room_.guest_name[0]; i++) {
    rnet_lan_direct_host_pump(host_, &room_, &rtt_);
    usleep(1000);
  }
  EXPECT_STREQ(room_.guest_name, "");
  EXPECT_EQ(rnet_lan_direct_host_connected(host_), 0);
}

// Datagrams from the host's own address that the host's channel did not
// seal (plain, of the older protocol, with a wrong seal) or that it sealed
// and the guest has seen (a replay) change nothing: no start, no end of the
// room, no chat line, no new settings.
TEST_F(LanDirect, ForgedAndReplayedDatagramsFromTheHostsAddressChangeNothing) {
  RNetLanLobbyRoom g{};
  ASSERT_EQ(Join("pw", &g), 0);
  SendTap tap;
  ASSERT_EQ(rnet_lan_direct_host_send_chat(host_, "Host", "Host", "first"), 0);
  room_.session_id = 5;
  ASSERT_EQ(rnet_lan_direct_host_key_match(host_, &room_), 0);
  ASSERT_EQ(rnet_lan_direct_host_notify_start(host_, &room_), 0);
  const std::vector<uint8_t> chat = tap.Last("RNETDJ2\nCHAT\n"), start = tap.Last("RNETDJ2\nSTART\n");
  ASSERT_FALSE(chat.empty());
  ASSERT_FALSE(start.empty());
  EXPECT_EQ(GuestEvent(&g), RNET_LAN_GUEST_START);  // after the CHAT
  RNetLanDirectChat line{};
  ASSERT_EQ(rnet_lan_direct_guest_take_chat(guest_, &line), 1);
  g.started = 0;

  SameAddress forger(port_);
  ASSERT_TRUE(forger.ok());
  std::vector<uint8_t> resealed = start;  // START with one flipped tag byte
  resealed.back() ^= 1;
  std::vector<uint8_t> recounted = chat;  // CHAT under a later counter, old tag
  recounted[recounted.size() - 24] += 7;
  const RNetLanLobbyRoom before = g;
  const std::vector<std::vector<uint8_t>> forged = {
      start,
      chat,
      resealed,
      recounted,
      {},
  };
  const char *plain[] = {
      "RNETDJ2\nSTART\n9\n1\n9\n5\n0\n\n00112233445566778899aabbccddeeff\n",
      "RNETDJ2\nKICK\n",
      "RNETDJ2\nCLOSE\n",
      "RNETDJ2\nCAPS\n9\n1\n9\n0\nx\n\n",
      "RNETDJ2\nROOM\n1\nEve\nEve\n1\n",
      "RNETDJ1\nSTART\n9\n1\n9\n5\n0\n\n00112233445566778899aabbccddeeff\n",
      "RNETDJ1\nKICK\n",
      "RNETDJ1\nCLOSE\n",
  };
  for (const auto &bytes : forged) {
    if (bytes.empty()) continue;
    forger.SendTo(guest_port_, bytes);
    EXPECT_EQ(GuestEvent(&g, 20), 0) << Text(bytes);
  }
  for (const char *text : plain) {
    forger.SendTo(guest_port_, std::string(text));
    EXPECT_EQ(GuestEvent(&g, 20), 0) << text;
  }
  EXPECT_EQ(memcmp(&before, &g, sizeof(g)), 0);
  EXPECT_EQ(rnet_lan_direct_guest_take_chat(guest_, &line), 0);
  // The host's next sealed datagram still goes through.
  ASSERT_EQ(rnet_lan_direct_host_notify_kick(host_), 0);
  EXPECT_EQ(GuestEvent(&g), RNET_LAN_GUEST_CLOSED);
}

// The same at the host: a forged LEAVE or chat line from the guest's
// address frees no seat and queues nothing.
TEST_F(LanDirect, ForgedDatagramsFromTheGuestsAddressChangeNothing) {
  RNetLanLobbyRoom g{};
  ASSERT_EQ(Join("pw", &g), 0);
  SendTap tap;
  ASSERT_EQ(rnet_lan_direct_guest_send_chat(guest_, "Gus", "mine"), 0);
  RNetLanDirectChat line{};
  ASSERT_TRUE(HostChat(&line));
  const std::vector<uint8_t> chat = tap.Last("RNETDJ2\nCHATREQ\n");
  ASSERT_FALSE(chat.empty());
  SameAddress forger(guest_port_);
  ASSERT_TRUE(forger.ok());
  forger.SendTo(port_, chat);
  forger.SendTo(port_, std::string("RNETDJ2\nLEAVE\n"));
  forger.SendTo(port_, std::string("RNETDJ1\nLEAVE\n"));
  forger.SendTo(port_, std::string("RNETDJ2\nSWAPREQ\n"));
  EXPECT_FALSE(HostChat(&line));
  EXPECT_STREQ(room_.guest_name, "Gus");
  EXPECT_EQ(rnet_lan_direct_host_connected(host_), 1);
  EXPECT_EQ(rnet_lan_direct_host_take_swap_request(host_), 0);
}

// Each direction has its own key: a START sealed as the guest seals its
// own datagrams, under a counter the guest has not seen, is not the host's.
TEST_F(LanDirect, ADatagramSealedTheGuestsWayIsNotTheHosts) {
  RNetLanLobbyRoom g{};
  ASSERT_EQ(Join("pw", &g), 0);
  for (int i = 0; i < 8; i++) ASSERT_EQ(rnet_lan_direct_guest_send_swap_request(guest_), 0);
  for (int i = 0; i < 20; i++, usleep(1000)) rnet_lan_direct_host_pump(host_, &room_, &rtt_);
  ASSERT_EQ(rnet_lan_direct_host_take_swap_request(host_), 1);
  ASSERT_TRUE(SendSealedFromHostAddress(SealAsGuest, host_,
                                        "RNETDJ2\nSTART\n3\n0\n4\n8\n0\n\n00112233445566778899aabbccddeeff\n"));
  EXPECT_EQ(GuestEvent(&g, 20), 0);
  EXPECT_EQ(g.started, 0);
}

// Every match is keyed: a START without its value is refused and leaves the
// room as it was.
TEST_F(LanDirect, AStartWithoutAKeyIsRefused) {
  RNetLanLobbyRoom g{};
  ASSERT_EQ(Join("pw", &g), 0);
  room_.session_id = 9;
  ASSERT_EQ(rnet_lan_direct_host_notify_start(host_, &room_), 0);  // no key drawn
  EXPECT_EQ(GuestEvent(&g), RNET_LAN_GUEST_UNKEYED);
  EXPECT_EQ(g.started, 0);
  EXPECT_EQ(g.match_keyed, 0);
  EXPECT_EQ(g.session_id, 0u);
}

// Nothing of the match key, nor the room's password, is in any datagram of
// a join and its start; both sides hold the same key, another join's start
// gives another key.
TEST_F(LanDirect, TheMatchKeyNeverCrossesTheNetwork) {
  snprintf(room_.password, sizeof(room_.password), "hunter2secret");
  std::vector<uint8_t> keys[2];
  std::vector<SendTap::Sent> sent;
  for (auto &key : keys) {
    SendTap tap;
    room_.guest_name[0] = 0;
    room_.started = 0;
    RNetLanLobbyRoom g{};
    ASSERT_EQ(Join("hunter2secret", &g), 0);
    room_.session_id = 41;
    ASSERT_EQ(rnet_lan_direct_host_key_match(host_, &room_), 0);
    ASSERT_GT(rnet_lan_direct_host_start_match(host_, &room_), 0);
    ASSERT_EQ(GuestEvent(&g), RNET_LAN_GUEST_START);
    ASSERT_EQ(g.match_keyed, 1);
    ASSERT_EQ(memcmp(g.match_key, room_.match_key, 16), 0);
    key.assign(room_.match_key, room_.match_key + 16);
    sent = tap.sent();
    ASSERT_GE(sent.size(), 5u);  // HELLO, PING, HELLO_OK, JOIN_REQ, JOIN_OK, START
    for (const auto &d : sent) {
      SCOPED_TRACE(Text(d.bytes));
      EXPECT_FALSE(Contains(d.bytes, std::string(key.begin(), key.end())));
      EXPECT_FALSE(Contains(d.bytes, Hex(key.data(), 16, false)));
      EXPECT_FALSE(Contains(d.bytes, Hex(key.data(), 16, true)));
      EXPECT_FALSE(Contains(d.bytes, "hunter2secret"));
    }
    rnet_lan_direct_host_close(&host_);
    ASSERT_EQ(rnet_lan_direct_host_open(&host_, endpoint_.c_str(), &room_), 0);
  }
  EXPECT_NE(keys[0], keys[1]);
}

// Line i of a datagram's text ("" past its end).
std::string Line(const std::string &text, int i) {
  std::istringstream in(text);
  std::string line;
  for (int k = 0; k <= i; k++)
    if (!std::getline(in, line)) return "";
  return line;
}

// The room protocol's version is told at join, both ways: a guest of the
// older protocol, or of this one before the cookie round (a HELLO without
// its cookie line), gets the refusal it reads as "another game or version"
// and the host notes it; a host of the older protocol (whose PONG echoes
// the older PING's value) or of a newer one (HELLO_NAK echoing the HELLO's
// nonce) ends this guest's join. The same answers without this join's
// values are not the host's reading of this join: the join goes on.
TEST_F(LanDirect, AnotherRoomProtocolIsToldAtJoin) {
  RawPeer old_guest;
  Send(old_guest, port_, "RNETDJ1\nJOIN_REQ\ngame\n1.0\npw\nOld\n");
  EXPECT_EQ(HostAnswer(old_guest), "RNETDJ1\nJOIN_NAK\nidentity\n");
  EXPECT_EQ(rnet_lan_direct_host_take_version_refusal(host_), 1);
  EXPECT_EQ(rnet_lan_direct_host_take_version_refusal(host_), 0);
  Send(old_guest, port_, "RNETDJ1\nPING\n5\n");  // never answered by this build
  EXPECT_EQ(HostAnswer(old_guest), "");
  Send(old_guest, port_, "RNETDJ2\nHELLO\n3\n");
  EXPECT_EQ(HostAnswer(old_guest), "RNETDJ2\nHELLO_NAK\nversion\n2\n");
  const std::string key(64, 'a'), nonce(32, 'b');
  Send(old_guest, port_, "RNETDJ2\nHELLO\n2\n" + key + "\n" + nonce + "\n");  // before the cookie round
  EXPECT_EQ(HostAnswer(old_guest), "RNETDJ2\nHELLO_NAK\nversion\n2\n" + nonce + "\n");
  EXPECT_EQ(rnet_lan_direct_host_take_version_refusal(host_), 1);
  EXPECT_STREQ(room_.guest_name, "");

  const struct {
    const char *name;
    std::function<std::string(const std::string &hello, const std::string &ping)> answer;
    bool ends;
  } hosts[] = {
      {"an older host's PONG", [](const std::string &, const std::string &ping) {
         return "RNETDJ1\nPONG\n" + Line(ping, 2) + "\n";
       }, true},
      {"a newer host's HELLO_NAK", [](const std::string &hello, const std::string &) {
         return "RNETDJ2\nHELLO_NAK\nversion\n3\n" + Line(hello, 4) + "\n";
       }, true},
      {"a PONG of another value", [](const std::string &, const std::string &) {
         return std::string("RNETDJ1\nPONG\n5\n");
       }, false},
      {"a HELLO_NAK without the nonce", [](const std::string &, const std::string &) {
         return std::string("RNETDJ2\nHELLO_NAK\nversion\n3\n");
       }, false},
      {"a HELLO_NAK with another nonce", [](const std::string &, const std::string &) {
         return "RNETDJ2\nHELLO_NAK\nversion\n3\n" + std::string(32, '0') + "\n";
       }, false},
  };
  for (const auto &h : hosts) {
    SCOPED_TRACE(h.name);
    RawPeer other_host;
    uint16_t guest_port = netplay_test::FreeLoopbackPorts(1)[0];
    RNetLanDirectGuest *g = nullptr;
    ASSERT_EQ(rnet_lan_direct_guest_join_begin(netplay_test::Loopback(other_host.port()).c_str(), "game", "1.0", "",
                                               "A", netplay_test::Loopback(guest_port).c_str(), &g),
              0);
    const std::string hello = Text(other_host.Recv()), ping = Text(other_host.Recv());
    EXPECT_EQ(hello.rfind("RNETDJ2\nHELLO\n2\n", 0), 0u) << hello;
    EXPECT_EQ(Line(hello, 5), "-") << "no cookie yet";
    EXPECT_EQ(ping.rfind("RNETDJ1\nPING\n", 0), 0u) << ping;
    Send(other_host, guest_port, h.answer(hello, ping));
    RNetLanLobbyRoom room{};
    int rc = RNET_LAN_JOIN_PENDING;
    for (int i = 0; i < 50 && rc == RNET_LAN_JOIN_PENDING; i++, usleep(1000))
      rc = rnet_lan_direct_guest_join_poll(g, &room);
    EXPECT_EQ(rc, h.ends ? RNET_LAN_JOIN_VERSION : RNET_LAN_JOIN_PENDING);
    rnet_lan_direct_guest_close(&g);
  }
}

// A guest joining a host takes nothing from any other address, not even an
// answer that holds (a HELLO_OK another host of the same password sealed
// for this very HELLO), and from the host's address nothing that does not
// hold: no answer of a stranger ends the join or keys its channel, and the
// real host's answers then seat it.
TEST_F(LanDirect, AnswersFromAnotherAddressOrThatDoNotHoldChangeNothingForAJoiningGuest) {
  guest_port_ = netplay_test::FreeLoopbackPorts(1)[0];
  SendTap tap;
  ASSERT_EQ(rnet_lan_direct_guest_join_begin(endpoint_.c_str(), "game", "1.0", "pw", "Gus",
                                             netplay_test::Loopback(guest_port_).c_str(), &guest_),
            0);
  const std::string hello = Text(tap.Last("RNETDJ2\nHELLO\n")), ping = Text(tap.Last("RNETDJ1\nPING\n"));
  ASSERT_FALSE(hello.empty());
  ASSERT_FALSE(ping.empty());
  // Another host of the same game and password answers this guest's HELLO
  // (through a relay, which takes its cookie as a guest would).
  RNetLanLobbyRoom other_room = room_;
  const uint16_t other_port = netplay_test::FreeLoopbackPorts(1)[0];
  RNetLanDirectHost *other = nullptr;
  ASSERT_EQ(rnet_lan_direct_host_open(&other, netplay_test::Loopback(other_port).c_str(), &other_room), 0);
  RawPeer relay;
  std::string asked = hello;
  Bytes genuine;
  for (int i = 0; i < 4 && genuine.empty(); i++) {
    Send(relay, other_port, asked);
    for (int k = 0; k < 50 && genuine.empty(); k++) {
      rnet_lan_direct_host_pump(other, &other_room, nullptr);
      const Bytes got = relay.Recv(2);
      if (Contains(got, "RNETDJ2\nHELLO_OK\n")) genuine = got;
      else if (Contains(got, "RNETDJ2\nHELLO_COOKIE\n"))
        asked = hello.substr(0, hello.rfind('-')) + Line(Text(got), 3) + "\n";
      if (!got.empty()) break;
    }
  }
  rnet_lan_direct_host_close(&other);
  ASSERT_FALSE(genuine.empty()) << "the other host answered no HELLO";

  RawPeer stranger;
  // While it lives, the host's port is shared: what comes to it may reach
  // either socket.
  auto at_host = std::make_unique<SameAddress>(port_);
  ASSERT_TRUE(at_host->ok());
  Bytes wrong_seal = genuine, garbage = genuine;  // the proof still holds; neither holds
  wrong_seal.back() ^= 1;
  char &digit = (char &)garbage[garbage.size() - 24 - 2];  // the proof's last digit
  digit = digit == '0' ? '1' : '0';
  const std::string nonce = Line(hello, 4), value = Line(ping, 2);
  Bytes other_protocol = Encoded("RNETDJ2\nHELLO_OK\n3\n" + std::string(64, 'a') + "\n" + nonce + "\n");
  other_protocol.resize(other_protocol.size() + 24);
  const struct {
    const char *name;
    Bytes bytes;
    bool from_host;
  } forged[] = {
      {"a HELLO_OK whose seal and proof fail", garbage, false},
      {"a HELLO_OK whose seal fails but its proof holds", wrong_seal, false},
      {"a HELLO_OK of another protocol", other_protocol, false},
      {"a HELLO_OK sealed for this HELLO by another host", genuine, false},
      {"a HELLO_NAK with this join's nonce", Encoded("RNETDJ2\nHELLO_NAK\nversion\n3\n" + nonce + "\n"), false},
      {"an older host's PONG with this join's value", Encoded("RNETDJ1\nPONG\n" + value + "\n"), false},
      {"a JOIN_NAK", Encoded("RNETDJ2\nJOIN_NAK\npassword\n"), false},
      {"a HELLO_OK whose seal and proof fail, from the host's address", garbage, true},
      {"a HELLO_OK of another protocol, from the host's address", other_protocol, true},
      {"a HELLO_NAK from the host's address with another nonce",
       Encoded("RNETDJ2\nHELLO_NAK\nversion\n3\n" + std::string(32, 'c') + "\n"), true},
      {"a PONG from the host's address with another value", Encoded("RNETDJ1\nPONG\n5\n"), true},
  };
  RNetLanLobbyRoom g{};
  for (const auto &f : forged) {
    SCOPED_TRACE(f.name);
    if (f.from_host) at_host->SendTo(guest_port_, f.bytes);
    else stranger.SendTo(guest_port_, f.bytes);
    usleep(2000);
    EXPECT_EQ(rnet_lan_direct_guest_join_poll(guest_, &g), RNET_LAN_JOIN_PENDING);
  }
  at_host.reset();
  // The host's own answers seat the guest on the host's channel.
  int rc = RNET_LAN_JOIN_PENDING;
  for (int i = 0; i < 200 && rc == RNET_LAN_JOIN_PENDING; i++, usleep(1000)) {
    rnet_lan_direct_host_pump(host_, &room_, &rtt_);
    rc = rnet_lan_direct_guest_join_poll(guest_, &g);
  }
  ASSERT_EQ(rc, 0);
  EXPECT_STREQ(room_.guest_name, "Gus");
  ASSERT_EQ(rnet_lan_direct_guest_send_chat(guest_, "Gus", "on the host's channel"), 0);
  RNetLanDirectChat line{};
  ASSERT_TRUE(HostChat(&line));
  EXPECT_STREQ(line.text, "on the host's channel");
}

// UDP sockets on one loopback address (127.0.0.x) that flood a Direct IP
// host with HELLOs, each with a key and nonce of its own. A socket that
// echoes answers the host's cookie as a guest would, as a sender that
// receives at its address does, and once answered holds the join the host
// keeps for it: it goes quiet, or (again) asks for one more join with a new
// key; one that does not never reads, as a sender whose address is forged:
// its HELLOs go without a cookie, with a wrong one, or without the cookie
// line.
class HelloFlood {
 public:
  HelloFlood(const char *ip, int sockets, bool echo, bool again = false)
      : echo_(echo), again_(again), random_(sockets * 7919u + echo) {
    for (int i = 0; i < sockets; i++) {
      Sock s;
      s.fd = rnet_os_socket_create_dgram();
      sockaddr_in at{};
      rnet_os_resolve_sockaddr(ip, 0, &at);
      if (s.fd < 0 || rnet_os_bind(s.fd, &at) != 0 || rnet_os_set_nonblocking(s.fd) != 0) {
        ADD_FAILURE() << "cannot open a UDP socket on " << ip;
        rnet_os_socket_destroy(&s.fd);
        continue;
      }
      s.port = netplay_test::BoundPort(s.fd);
      NewKey(&s);
      socks_.push_back(s);
    }
  }
  ~HelloFlood() {
    for (Sock &s : socks_) rnet_os_socket_destroy(&s.fd);
  }
  HelloFlood(const HelloFlood &) = delete;
  HelloFlood &operator=(const HelloFlood &) = delete;
  std::vector<uint16_t> ports() const {
    std::vector<uint16_t> out;
    for (const Sock &s : socks_) out.push_back(s.port);
    return out;
  }
  // Each socket sends one HELLO to the port.
  void Round(uint16_t port) {
    sockaddr_in to{};
    rnet_os_resolve_sockaddr("127.0.0.1", port, &to);
    for (Sock &s : socks_) {
      std::string cookie = "-";
      if (echo_) {
        uint8_t buf[2048];
        sockaddr_in from;
        int n;
        while ((n = rnet_os_recvfrom(s.fd, buf, sizeof(buf), &from, nullptr)) > 0) {
          const std::string text((const char *)buf, (size_t)n);
          if (text.rfind("RNETDJ2\nHELLO_COOKIE\n", 0) == 0) s.cookie = Line(text, 3);
          if (text.rfind("RNETDJ2\nHELLO_OK\n", 0) == 0 && s.asked && !s.answered) {
            s.answered = true;
            joins_++;
          }
        }
        if (s.answered && !again_) continue;
        if (s.answered) {
          s.answered = s.asked = false;
          s.cookie.clear();
          NewKey(&s);
        }
        cookie = s.cookie.empty() ? "-" : s.cookie;
        s.asked = s.asked || !s.cookie.empty();
      } else {
        const uint32_t kind = rounds_++ % 3;
        cookie = kind == 0 ? "-" : kind == 1 ? HexOf(16) : "";
        NewKey(&s);
      }
      const std::string hello = "RNETDJ2\nHELLO\n2\n" + s.pub + "\n" + s.nonce + "\n" + (cookie.empty() ? "" : cookie + "\n");
      rnet_os_sendto(s.fd, hello.data(), hello.size(), &to);
      sent_++;
      s.cookie.clear();
    }
  }
  int sent() const { return sent_; }
  // Joins the host has kept for these sockets.
  int joins() const { return joins_; }

 private:
  struct Sock {
    int fd = -1;
    uint16_t port = 0;
    std::string pub, nonce, cookie;
    bool asked = false;  // with a cookie for this key
    bool answered = false;
  };
  std::string HexOf(int bytes) {
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < 2 * bytes; i++) out += kHex[random_() & 15];
    return out;
  }
  void NewKey(Sock *s) {
    s->pub = HexOf(32);
    s->nonce = HexOf(16);
  }
  bool echo_, again_;
  std::mt19937 random_;
  std::vector<Sock> socks_;
  uint32_t rounds_ = 0;
  std::atomic<int> sent_{0}, joins_{0};
};

// A Direct IP host flooded with HELLOs from many ports and addresses while a
// guest joins, pumped one frame at a time on the test's clock. Each pump
// drains its socket, reads at most an address's share of HELLOs past their
// first lines and runs at most its share of key exchanges, however many
// wait; senders that never read (a forged source) get cookies only, no key
// exchange and no join's place; senders that answer cookies are held to
// their address's share. A guest that was answered keeps its place however
// many others ask, and joins.
TEST_F(LanDirect, AFloodOfHellosNeitherStallsTheHostNorKeepsAGuestOut) {
  FakeClock clock;
  SendTap tap;
  RNetLanDirectHostWork work{}, total{};
  int pumps = 0;
  auto pump = [&] {
    rnet_lan_direct_host_pump(host_, &room_, &rtt_);
    rnet_lan_direct_host_last_work(host_, &work);
    pumps++;
    total.datagrams += work.datagrams;
    total.exchanges += work.exchanges;
    EXPECT_LE(work.datagrams, RNET_LAN_DIRECT_READS_PER_PUMP) << "pump " << pumps;
    EXPECT_LE(work.exchanges, RNET_LAN_DIRECT_EXCHANGES_PER_PUMP) << "pump " << pumps;
  };
  // A burst of HELLOs from one address, with junk among them: one pump
  // drains them all, and reads no more than the address's share past their
  // first lines; the rest go unanswered.
  HelloFlood forged("127.0.0.1", 24, false);
  RawPeer junk;
  for (int i = 0; i < 5; i++) {
    forged.Round(port_);
    Send(junk, port_, "RNETDJ2\nNOPE\n");
    Send(junk, port_, std::string(40, 'x'));
  }
  const size_t sent_before = tap.sent().size();
  pump();
  EXPECT_EQ(work.datagrams, forged.sent() + 10) << "one pump drains the socket";
  EXPECT_EQ(work.hellos, RNET_LAN_DIRECT_HELLOS_PER_ADDRESS);
  EXPECT_EQ(work.exchanges, 0);
  EXPECT_LE(tap.sent().size() - sent_before, (size_t)RNET_LAN_DIRECT_HELLOS_PER_ADDRESS) << "answers";
  pump();
  EXPECT_EQ(work.datagrams, 0);
  for (int i = 0; i < 20; i++) {
    forged.Round(port_);
    pump();
  }
  EXPECT_EQ(total.datagrams, forged.sent() + 10);
  EXPECT_EQ(total.exchanges, 0) << "no key exchange for a sender that never read its cookie";

  // One frame of the room page: the floods send, the host pumps once, the
  // guest polls (kUntilAnswered: unless the host has answered its HELLO,
  // whose answer then waits unread).
  enum Guest { kAway, kUntilAnswered, kPolls };
  HelloFlood answering("127.0.0.2", 8, true);
  std::vector<std::unique_ptr<HelloFlood>> many;
  RNetLanLobbyRoom g{};
  int rc = RNET_LAN_JOIN_PENDING;
  bool held = false;
  size_t tapped = 0;
  auto answered = [&] {
    const std::vector<SendTap::Sent> sent = tap.sent();
    for (size_t i = tapped; i < sent.size(); i++)
      if (sent[i].ip == "127.0.0.1" && sent[i].port == guest_port_ && Contains(sent[i].bytes, "RNETDJ2\nHELLO_OK\n"))
        return true;
    return false;
  };
  auto frame = [&](Guest guest) {
    forged.Round(port_);
    answering.Round(port_);
    for (auto &f : many) f->Round(port_);
    pump();
    if (guest == kUntilAnswered) held = answered();
    if (guest != kAway && !held && rc == RNET_LAN_JOIN_PENDING) rc = rnet_lan_direct_guest_join_poll(guest_, &g);
    clock.Advance(16);
  };
  for (int i = 0; i < 60; i++) frame(kAway);
  // The guest asks while both floods go on, until the host answers it.
  guest_port_ = netplay_test::FreeLoopbackPorts(1)[0];
  ASSERT_EQ(rnet_lan_direct_guest_join_begin(endpoint_.c_str(), "game", "1.0", "pw", "Gus",
                                             netplay_test::Loopback(guest_port_).c_str(), &guest_),
            0);
  tapped = tap.sent().size();
  for (int i = 0; i < 120 && !held; i++) frame(kUntilAnswered);
  ASSERT_TRUE(held) << "the host never answered the guest's HELLO under the flood";
  ASSERT_EQ(rc, RNET_LAN_JOIN_PENDING);
  // While its answer waits unread, senders from nine more addresses that
  // answer cookies ask for more joins than the host keeps.
  for (int ip = 3; ip <= 11; ip++)
    many.push_back(std::make_unique<HelloFlood>(("127.0.0." + std::to_string(ip)).c_str(), 2, true));
  const int before_hold = total.exchanges;
  for (int i = 0; i < 120; i++) frame(kAway);  // about two seconds
  EXPECT_GE(total.exchanges - before_hold, 3) << "the others took no free place";
  held = false;
  for (int i = 0; i < 60 && rc == RNET_LAN_JOIN_PENDING; i++) frame(kPolls);
  ASSERT_EQ(rc, 0) << "the guest did not join under the flood";
  EXPECT_STREQ(room_.guest_name, "Gus");
  EXPECT_EQ(rnet_lan_direct_host_connected(host_), 1);
  // What the forged senders were sent: cookies and refusals only. Senders
  // on other addresses may have the same port numbers.
  std::vector<uint16_t> forged_ports = forged.ports();
  for (const auto &d : tap.sent()) {
    if (d.ip == "127.0.0.1" && std::find(forged_ports.begin(), forged_ports.end(), d.port) != forged_ports.end()) {
      EXPECT_FALSE(Contains(d.bytes, "RNETDJ2\nHELLO_OK\n")) << "a forged sender was given a join";
    }
  }
  EXPECT_GT(total.datagrams, 1000) << "the flood did not reach the host";
  std::cout << "[ flood    ] " << pumps << " pumps, " << total.datagrams << " datagrams, " << total.exchanges
            << " key exchanges\n";
}

// Sends from a thread of its own until stopped: a round every `every`
// (late rounds are not made up), each returning how many datagrams it sent.
class FloodThread {
 public:
  FloodThread(std::function<int()> round, std::chrono::microseconds every) : start_(Clock::now()) {
    thread_ = std::thread([this, round, every] {
      Clock::time_point next = Clock::now();
      while (!stop_) {
        sent_ += round();
        next += every;
        const Clock::time_point now = Clock::now();
        if (next < now - std::chrono::milliseconds(50)) next = now;
        std::this_thread::sleep_until(next);
      }
    });
  }
  ~FloodThread() { Stop(); }
  FloodThread(const FloodThread &) = delete;
  FloodThread &operator=(const FloodThread &) = delete;
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  // Datagrams a second since the start.
  double Rate() const {
    const double s = std::chrono::duration<double>(Clock::now() - start_).count();
    return s > 0 ? sent_ / s : 0;
  }

 private:
  using Clock = std::chrono::steady_clock;
  Clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::atomic<long> sent_{0};
  std::thread thread_;
};

// Datagrams that are none of the protocol's, from sockets on 127.0.0.2 to
// 127.0.0.5: random bytes, the older magic, and the magic with a command
// it lacks or cut short.
class JunkSenders {
 public:
  JunkSenders() {
    for (int ip = 2; ip <= 5; ip++) {
      int fd = rnet_os_socket_create_dgram();
      sockaddr_in at{};
      rnet_os_resolve_sockaddr(("127.0.0." + std::to_string(ip)).c_str(), 0, &at);
      if (fd < 0 || rnet_os_bind(fd, &at) != 0) {
        ADD_FAILURE() << "cannot open a UDP socket on 127.0.0." << ip;
        rnet_os_socket_destroy(&fd);
        continue;
      }
      fds_.push_back(fd);
    }
    std::mt19937 random(77);
    for (int i = 0; i < 16; i++) {
      std::string noise(20 + random() % 180, 0);
      for (char &c : noise) c = (char)(random() & 255);
      junk_.push_back(noise);
    }
    junk_.push_back("RNETDJ1\nPING\n5\n");
    junk_.push_back("RNETDJ2\nNOPE\n1\n");
    junk_.push_back("RNETDJ2\nHEL");
    junk_.push_back("RNETDJ2\n");
  }
  ~JunkSenders() {
    for (int &fd : fds_) rnet_os_socket_destroy(&fd);
  }
  JunkSenders(const JunkSenders &) = delete;
  JunkSenders &operator=(const JunkSenders &) = delete;
  // count datagrams to the port, spread over the sockets.
  int Send(uint16_t port, int count) {
    sockaddr_in to{};
    rnet_os_resolve_sockaddr("127.0.0.1", port, &to);
    int sent = 0;
    for (int i = 0; i < count && !fds_.empty(); i++, next_++) {
      const std::string &d = junk_[next_ % junk_.size()];
      sent += rnet_os_sendto(fds_[next_ % fds_.size()], d.data(), d.size(), &to) > 0;
    }
    return sent;
  }

 private:
  std::vector<int> fds_;
  std::vector<std::string> junk_;
  size_t next_ = 0;
};

// The host's room page on a thread of its own: a pump every frame (16 ms),
// and the guest's seat freed when the test asks.
class HostFrames {
 public:
  HostFrames(RNetLanDirectHost *host, RNetLanLobbyRoom *room) {
    thread_ = std::thread([this, host, room] {
      while (!stop_) {
        rnet_lan_direct_host_pump(host, room, nullptr);
        RNetLanDirectHostWork work{};
        rnet_lan_direct_host_last_work(host, &work);
        drained_ += work.datagrams;
        if (free_) {
          rnet_lan_direct_host_notify_close(host);
          room->guest_name[0] = 0;
          free_ = false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(16));
      }
    });
  }
  ~HostFrames() {
    stop_ = true;
    thread_.join();
  }
  HostFrames(const HostFrames &) = delete;
  HostFrames &operator=(const HostFrames &) = delete;
  bool FreeSeat() {
    free_ = true;
    return testtime::WaitUntil([this] { return !free_; }, 2, std::chrono::milliseconds(2));
  }
  long drained() const { return drained_; }

 private:
  std::atomic<bool> stop_{false}, free_{false};
  std::atomic<long> drained_{0};
  std::thread thread_;
};

// Direct IP joins while a flood arrives at the host, whose room page pumps
// a frame at a time: 40,000 junk datagrams a second, and HELLOs from eleven
// addresses (127.0.0.2 to .12) that answer their cookies and, once given a
// join, hold it and ask for another. The first join starts with the flood,
// the other nine once it has run a while (and, for the HELLOs, been given
// more joins than the host keeps); each of the ten joins within 5 s.
TEST_F(LanDirect, AGuestJoinsWithinFiveSecondsWhileAFloodArrives) {
  enum Flood { kJunk, kHellos };
  const struct {
    const char *name;
    Flood flood;
  } cases[] = {{"40,000 junk datagrams a second", kJunk}, {"HELLOs answering cookies from 11 addresses", kHellos}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    TearDown();
    SetUp();
    std::vector<std::unique_ptr<HelloFlood>> hellos;
    JunkSenders junk;
    for (int ip = 2; ip <= 12 && c.flood == kHellos; ip++)
      hellos.push_back(std::make_unique<HelloFlood>(("127.0.0." + std::to_string(ip)).c_str(), 4, true, true));
    auto flood_joins = [&] {
      int n = 0;
      for (auto &f : hellos) n += f->joins();
      return n;
    };
    std::unique_ptr<HostFrames> frames = std::make_unique<HostFrames>(host_, &room_);
    // A round a millisecond: 40 junk datagrams, or a HELLO from every socket every 10 ms.
    int round_no = 0;
    FloodThread flood(
        [&] {
          if (c.flood == kJunk) return junk.Send(port_, 40);
          int sent = 0;
          if (round_no++ % 10 == 0)
            for (auto &f : hellos) {
              const int before = f->sent();
              f->Round(port_);
              sent += f->sent() - before;
            }
          return sent;
        },
        std::chrono::microseconds(1000));
    const int limit_ms = testtime::Milliseconds(5000);
    long worst_ms = 0;
    int joined = 0;
    for (int i = 0; i < 10; i++) {
      if (i == 1) {
        const bool ran = testtime::WaitUntil(
            [&] { return c.flood == kJunk ? frames->drained() >= 20000 : flood_joins() >= 40; }, 10);
        EXPECT_TRUE(ran) << "the flood did not get going: " << frames->drained() << " datagrams drained, "
                         << flood_joins() << " joins given to it";
      }
      const auto t0 = std::chrono::steady_clock::now();
      RNetLanLobbyRoom g{};
      RNetLanDirectGuest *guest = nullptr;
      const int rc = rnet_lan_direct_guest_join(endpoint_.c_str(), "game", "1.0", "pw", "Gus", nullptr, limit_ms,
                                                &g, &guest);
      const long ms = (long)std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now() - t0)
                          .count();
      EXPECT_EQ(rc, 0) << "join " << i + 1 << " after " << ms << " ms";
      joined += rc == 0;
      worst_ms = std::max(worst_ms, ms);
      rnet_lan_direct_guest_close(&guest);
      ASSERT_TRUE(frames->FreeSeat());
    }
    const double rate = flood.Rate();
    flood.Stop();
    frames.reset();
    std::cout << "[ flood    ] " << c.name << ": " << joined << " of 10 joined, the slowest in " << worst_ms
              << " ms; the flood sent " << (long)rate << " datagrams a second";
    if (c.flood == kHellos) std::cout << " and was given " << flood_joins() << " joins";
    std::cout << "\n";
  }
}

TEST_F(LanDirect, AfterTheStartJoinsAreRefusedForGood) {
  room_.started = 1;
  RNetLanLobbyRoom g{};
  ASSERT_EQ(Join("pw", &g), RNET_LAN_JOIN_STARTED);
  EXPECT_EQ(rnet_lan_direct_guest_join_poll(guest_, &g), RNET_LAN_JOIN_STARTED);
}

TEST_F(LanDirect, StartSettingsAreBoundedAndKeepPreviousOnGarbage) {
  RNetLanLobbyRoom g{};
  ASSERT_EQ(Join("pw", &g), 0);
  g.input_prediction = 7;
  g.rollback = 1;
  room_.input_delay = 25;
  room_.input_prediction = 40;
  ASSERT_EQ(rnet_lan_direct_host_key_match(host_, &room_), 0);
  ASSERT_EQ(rnet_lan_direct_host_notify_start(host_, &room_), 0);
  ASSERT_EQ(GuestEvent(&g), RNET_LAN_GUEST_START);
  EXPECT_EQ(g.input_delay, 20);
  EXPECT_EQ(g.input_prediction, 16);
  EXPECT_EQ(g.rollback, 0);
  // A sealed START whose prediction is no number keeps the previous one.
  ASSERT_TRUE(SendSealedFromHostAddress(SealAsHost, guest_,
                                        "RNETDJ2\nSTART\n3\n1\nx\n8\n0\n\n00112233445566778899aabbccddeeff\n"));
  ASSERT_EQ(GuestEvent(&g), RNET_LAN_GUEST_START);
  EXPECT_EQ(g.input_prediction, 16);
  EXPECT_EQ(g.rollback, 1);
  EXPECT_EQ(g.session_id, 8u);
}

TEST(LanDirectGuest, BlockingJoinToASilentPortTimesOut) {
  RawPeer silent;
  RNetLanLobbyRoom room{};
  RNetLanDirectGuest *g = nullptr;
  std::string ep = netplay_test::Loopback(silent.port());
  uint64_t start = rnet_os_monotonic_ms();
  EXPECT_EQ(rnet_lan_direct_guest_join(ep.c_str(), "game", "1.0", "", "A", nullptr, 0, &room, &g),
            RNET_LAN_JOIN_TIMEOUT);
  uint64_t took = rnet_os_monotonic_ms() - start;
  EXPECT_GE(took, 1990u);
  EXPECT_LT(took, 3000u);
  EXPECT_EQ(g, nullptr);
  // The request was resent while it waited.
  EXPECT_GE(silent.Drain().size(), 8u);
  EXPECT_EQ(rnet_lan_direct_guest_join("127.0.0.1:0", "game", "1.0", "", "A", nullptr, 0, &room, &g), -7);
}

// Empty fields of JOIN_OK take the defaults; one datagram per pump.
TEST_F(LanDirect, JoinOkWithEmptyFieldsTakesDefaults) {
  room_.host_name[0] = room_.room_name[0] = 0;
  RNetLanLobbyRoom g{};
  ASSERT_EQ(Join("pw", &g), 0);
  EXPECT_STREQ(g.host_name, "Host");
  EXPECT_STREQ(g.room_name, "LAN Lobby");
  EXPECT_STREQ(g.game_id, "game");
  EXPECT_STREQ(g.game_version, "1.0");
  EXPECT_EQ(g.input_delay, 3);
  // A KICK behind a CHAT is seen on the next call.
  ASSERT_EQ(rnet_lan_direct_host_send_chat(host_, "h", "Host", "hello"), 0);
  ASSERT_EQ(rnet_lan_direct_host_notify_kick(host_), 0);
  usleep(20000);
  EXPECT_EQ(rnet_lan_direct_guest_pump(guest_, &g, nullptr), 0);
  EXPECT_EQ(rnet_lan_direct_guest_pump(guest_, &g, nullptr), RNET_LAN_GUEST_CLOSED);
}

}  // namespace
