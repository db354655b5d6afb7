// The netplay host layer: its configuration and lifecycle, two-seat LAN
// rooms between this process and a forked host process on 127.0.0.1, the
// launcher's LAN records and the rematch. Every test shuts the layer down.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "netplay/recomp_netplay_host.h"
#include "netplay/rnet_lan_beacon.h"
#include "netplay/rnet_lan_direct.h"
#include "netplay/rnet_lan_lobby.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"
#include "support/child.h"
#include "support/netplay_peers.h"

using netplay_test::RawPeer;

namespace {

uint16_t s_guest_port;

std::string ReadAll(const std::string &path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Pumps until done() holds or ms pass; the last done().
bool PumpUntil(const std::function<bool()> &done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    cb_pump(nullptr);
    if (done()) return true;
    usleep(2000);
  }
  return done();
}

class HostLayer : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/np_host_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    lobby_file_ = dir_ + "/netplay_lan_lobby.txt";
    port_ = netplay_test::FreeLoopbackPorts(1)[0];
    endpoint_ = netplay_test::Loopback(port_);
    config_ = {};
    config_.game_id = "game";
    config_.game_version = "1.0";
    config_.lan_lobby_file = lobby_file_.c_str();
    config_.max_players = 5;
    config_.slot_to_seat_mode = 1;
  }
  void TearDown() override {
    remove(lobby_file_.c_str());
    remove((dir_ + "/host.log").c_str());
    rmdir(dir_.c_str());
  }
  int Create(const char *password = "pw", int max_slots = 2) {
    char ep[64];
    snprintf(ep, sizeof(ep), "%s", endpoint_.c_str());
    return cb_create(nullptr, "Den", ep, password, nullptr, 1, max_slots);
  }
  // Runs the host's script in a forked process whose stderr goes to
  // host.log; the script's result is its exit status.
  pid_t ForkHost(const std::function<int()> &script) {
    std::string log = dir_ + "/host.log";
    fflush(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
      if (!freopen(log.c_str(), "w", stderr)) _exit(90);
      setvbuf(stderr, nullptr, _IONBF, 0);
      int rc = script();
      recomp_netplay_host_shutdown();
      _exit(rc);
    }
    return pid;
  }
  int WaitHost(pid_t pid) {
    int status = 0;
    for (int i = 0; i < 3000; i++) {
      if (waitpid(pid, &status, WNOHANG) == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
      usleep(10000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return 99;
  }
  // A room of this game at the test's endpoint in the lobby file.
  bool PublishFileRoom() {
    RNetLanLobbyRoom file{};
    snprintf(file.game_id, sizeof(file.game_id), "game");
    snprintf(file.game_version, sizeof(file.game_version), "1.0");
    snprintf(file.host_endpoint, sizeof(file.host_endpoint), "%s", endpoint_.c_str());
    return rnet_lan_lobby_publish(lobby_file_.c_str(), &file) == 0;
  }
  bool WaitForFile() {
    for (int i = 0; i < 500; i++) {
      RNetLanLobbyRoom r;
      if (rnet_lan_lobby_read(lobby_file_.c_str(), nullptr, nullptr, &r) == 0) return true;
      usleep(10000);
    }
    return false;
  }
  std::string dir_, lobby_file_, endpoint_;
  uint16_t port_ = 0;
  RecompNetplayHostConfig config_{};
};

TEST_F(HostLayer, InitChecksTheConfigurationAndSizesRooms) {
  // The layer and the lobby client are process-wide: the test runs in a child.
  ExpectPassesInChild([&] {
    const RecompNetplaySessionVariant variants[] = {{3, "three"}, {5, "five"}};
    config_.session_variants = variants;
    config_.session_variant_count = 2;
    config_.default_session_variant = 4;
    EXPECT_EQ(recomp_netplay_host_init(&config_), -1);
    EXPECT_EQ(recomp_netplay_host_callbacks(), nullptr);
    config_.default_session_variant = 5;
    EXPECT_EQ(recomp_netplay_host_init(&config_), 0);
    EXPECT_EQ(recomp_netplay_host_init(nullptr), -1);
    RecompNetplayHostConfig no_id = config_;
    no_id.game_id = "";
    EXPECT_EQ(recomp_netplay_host_init(&no_id), -1);

    const struct {
      int max_players, online_max_slots, size;
    } cases[] = {{0, 0, 2}, {5, 0, 5}, {5, 12, 8}, {1, 0, 2}, {8, 3, 3}};
    config_.session_variants = nullptr;
    config_.session_variant_count = 0;
    config_.default_session_variant = 0;
    for (const auto &c : cases) {
      config_.max_players = c.max_players;
      config_.online_max_slots = c.online_max_slots;
      testing::internal::CaptureStderr();
      ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(rnet_lobby_max_players(), c.size);
      std::string line = "netplay: " + std::to_string(c.size) + "-player rooms online; LAN / Direct IP rooms are two seats";
      EXPECT_EQ(err.find(line) != std::string::npos, c.size > 2) << err;
      EXPECT_NE(err.find("built without mod support"), std::string::npos);
      EXPECT_STREQ(recomp_netplay_host_resume_endpoint(), "");
      EXPECT_NE(recomp_netplay_host_callbacks(), nullptr);
      recomp_netplay_host_shutdown();
      EXPECT_EQ(recomp_netplay_host_callbacks(), nullptr);
    }
  });
}

int s_hook_calls;
int ExeDirHook(void *, const char *name, char *out, size_t size) {
  s_hook_calls++;
  snprintf(out, size, "/first/%d/%s", s_hook_calls, name);
  return 1;
}

TEST_F(HostLayer, LobbyFilePathIsResolvedOnce) {
  // The layer and the lobby client are process-wide: the test runs in a child.
  ExpectPassesInChild([&] {
    config_.exe_dir_path = ExeDirHook;
    const struct {
      const char *file, *want;
    } cases[] = {{"/abs/lobby.txt", "/abs/lobby.txt"},
                 {"\\share\\lobby.txt", "\\share\\lobby.txt"},
                 {"C:lobby.txt", "C:lobby.txt"},
                 {"", "/first/1/netplay_lan_lobby.txt"},
                 {"mine.txt", "/first/1/mine.txt"}};
    for (const auto &c : cases) {
      s_hook_calls = 0;
      config_.lan_lobby_file = c.file;
      ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
      EXPECT_STREQ(recomp_netplay_host_lan_path(), c.want) << c.file;
      EXPECT_STREQ(recomp_netplay_host_lan_path(), c.want) << c.file;  // the hook would now answer "/first/2/"
    }
  });
}

TEST_F(HostLayer, LanCreateMakesATwoSeatRoomAndLeaveDeletesTheFile) {
  // The layer and the lobby client are process-wide: the test runs in a child.
  ExpectPassesInChild([&] {
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    testing::internal::CaptureStderr();
    ASSERT_EQ(Create("pw", 4), 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("LAN / Direct IP rooms are TWO seats in this build (recomp-net lan_lobby / lan_direct carry one "
                       "joiner); asked for 4, creating a two-seat room."),
              std::string::npos)
        << err;
    // The match settings are built first, as for every room, and say so.
    const size_t plan = err.find("netplay: publishing mod plan (none) - this build has no mod support\n");
    EXPECT_NE(plan, std::string::npos) << err;
    EXPECT_LT(plan, err.find("LAN / Direct IP rooms are TWO seats")) << err;
    EXPECT_STREQ(cb_last_error(nullptr), "lan_two_seats_only");
    EXPECT_EQ(recomp_netplay_host_in_lan(), 1);
    EXPECT_EQ(cb_is_host(nullptr), 1);
    EXPECT_EQ(cb_member_count(nullptr), 2);
    EXPECT_EQ(cb_all_ready(nullptr), 0);
    EXPECT_STREQ(recomp_netplay_host_resume_endpoint(), endpoint_.c_str());
    // A loopback room is never announced; the refusal is said once.
    testing::internal::CaptureStderr();
    for (int i = 0; i < 3; i++) cb_pump(nullptr);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "is not a private IPv4 address; not announcing it to the LAN"), 1u) << err;
    RecompLauncherCNetplayMember m{};
    ASSERT_EQ(cb_member_get(nullptr, 0, &m), 1);
    EXPECT_STREQ(m.name, "Host");
    EXPECT_EQ(m.is_local, 1);
    EXPECT_EQ(cb_member_get(nullptr, 2, &m), 0);
    RecompLauncherCNetplayLobby row{};
    ASSERT_EQ(recomp_netplay_host_fill_lan_row(&row), 1);
    EXPECT_EQ(std::string(row.lobby_id), "lan:" + endpoint_);
    EXPECT_STREQ(row.display_name, "LAN - Den");
    EXPECT_EQ(row.player_count, 1);
    EXPECT_EQ(row.max_players, 2);
    EXPECT_EQ(row.has_password, 1);
    // With the guest seat empty a swap is only a move of the host itself.
    EXPECT_EQ(cb_seat_swap_request(nullptr, 1), -1);
    EXPECT_EQ(cb_seat_move_self(nullptr, 0), -1);
    EXPECT_EQ(cb_seat_move_self(nullptr, 1), 0);
    RNetLanLobbyRoom file{};
    ASSERT_EQ(rnet_lan_lobby_read(lobby_file_.c_str(), "game", "1.0", &file), 0);
    EXPECT_EQ(file.host_slot, 1);
    EXPECT_EQ(cb_set_ready(nullptr, 1), 0);
    EXPECT_EQ(cb_local_ready(nullptr), 1);
    recomp_netplay_host_leave();
    EXPECT_EQ(access(lobby_file_.c_str(), F_OK), -1);
    EXPECT_EQ(recomp_netplay_host_in_lan(), 0);
  });
}

// The launcher hears how the hosted LAN room is announced: to the network
// for a private address, to this computer only for another; and when the
// host leaves, the listeners hear that the room is closed.
TEST_F(HostLayer, TheHostedLanRoomSaysHowItIsAnnouncedAndItsClosing) {
  const struct {
    std::string address;
    int announce;
  } kCases[] = {{"127.0.0.1", 1}, {"192.168.77.5", 2}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.address);
    ExpectPassesInChild([&] {
      // Every announcement goes to the loopback, whatever the room's address.
      rnet_lan_beacon_test_set_destination("127.0.0.1");
      ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
      const RecompLauncherCNetplayCallbacks *t = recomp_netplay_host_callbacks();
      ASSERT_NE(t->cb_lan_announce, nullptr);
      EXPECT_EQ(t->cb_lan_announce(nullptr), 0) << "no room";
      const std::string endpoint = c.address + ":" + std::to_string(port_);
      char ep[64];
      snprintf(ep, sizeof(ep), "%s", endpoint.c_str());
      netplay_test::SendTap tap;
      ASSERT_EQ(cb_create(nullptr, "Den", ep, "", nullptr, 1, 2), 0);
      const std::string announce = "RNETBC1\nANNOUNCE\nlan:" + endpoint + "\n";
      EXPECT_TRUE(PumpUntil([&] { return !tap.Last(announce).empty(); }));
      EXPECT_EQ(t->cb_lan_announce(nullptr), c.announce);
      EXPECT_TRUE(tap.Last("RNETBC1\nCLOSE\n").empty());
      cb_leave(nullptr);
      const netplay_test::Bytes closing = tap.Last("RNETBC1\nCLOSE\n");
      EXPECT_EQ(std::string(closing.begin(), closing.end()), "RNETBC1\nCLOSE\nlan:" + endpoint + "\n" + endpoint + "\n");
      EXPECT_EQ(t->cb_lan_announce(nullptr), 0) << "no room";
      recomp_netplay_host_shutdown();
      rnet_lan_beacon_test_set_destination(nullptr);
    });
  }
}

TEST_F(HostLayer, BeaconRowsAndTheirFloors) {
  // The layer and the lobby client are process-wide: the test runs in a child.
  ExpectPassesInChild([&] {
    // A free port for the listener: another program may hold 48777.
    rnet_lan_beacon_test_set_port(netplay_test::FreeLoopbackPorts(1).at(0));
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    cb_pump(nullptr);
    RNetLanBeacon *listen = recomp_netplay_host_beacon_listener();
    ASSERT_NE(listen, nullptr);
    // Rooms announced on this machine's loopback.
    const std::string rooms[] = {
        "RNETBC1\nANNOUNCE\nlan:127.0.0.7:7777\n127.0.0.7:7777\ngame\n\n\npw=0 players=0 max=0 started=0\n",
        "RNETBC1\nANNOUNCE\nother\n127.0.0.8:7777\nelse\n1.0\nX\n",
        "RNETBC1\nANNOUNCE\nlive\n127.0.0.9:7777\ngame\n1.0\nY\npw=0 players=2 max=2 started=1\n",
        "RNETBC1\nANNOUNCE\nnamed\n127.0.0.10:7777\ngame\n1.0\nZ\npw=1 players=2 max=2 started=0\n",
    };
    for (const auto &r : rooms) ASSERT_EQ(rnet_lan_beacon_listen_inject(listen, r.data(), r.size(), 1), 1);
    RecompLauncherCNetplayLobby row{};
    ASSERT_EQ(recomp_netplay_host_fill_beacon_row(0, nullptr, &row), 1);
    EXPECT_STREQ(row.lobby_id, "lan:127.0.0.7:7777");
    EXPECT_STREQ(row.display_name, "LAN - 127.0.0.7:7777");
    EXPECT_STREQ(row.game_version, "1.0");
    EXPECT_EQ(row.player_count, 1);
    EXPECT_EQ(row.max_players, 2);
    EXPECT_EQ(row.latency_ms, -1);
    ASSERT_EQ(recomp_netplay_host_fill_beacon_row(1, nullptr, &row), 1);
    EXPECT_STREQ(row.display_name, "LAN - Z");
    EXPECT_EQ(row.has_password, 1);
    EXPECT_EQ(recomp_netplay_host_fill_beacon_row(2, nullptr, nullptr), 0);
    EXPECT_EQ(recomp_netplay_host_fill_beacon_row(0, "127.0.0.7:7777", &row), 1);
    EXPECT_STREQ(row.lobby_id, "named");
  });
}

// A Direct IP host of the module alone, pumped on its own thread.
class RawHost {
 public:
  RawHost(const std::string &endpoint, const char *password) {
    room_ = {};
    snprintf(room_.game_id, sizeof(room_.game_id), "game");
    snprintf(room_.game_version, sizeof(room_.game_version), "1.0");
    snprintf(room_.host_endpoint, sizeof(room_.host_endpoint), "%s", endpoint.c_str());
    snprintf(room_.password, sizeof(room_.password), "%s", password);
    ok_ = rnet_lan_direct_host_open(&host_, endpoint.c_str(), &room_) == 0;
    thread_ = std::thread([this] {
      while (!stop_) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          rnet_lan_direct_host_pump(host_, &room_, nullptr);
        }
        usleep(1000);
      }
    });
  }
  ~RawHost() {
    stop_ = true;
    thread_.join();
    rnet_lan_direct_host_close(&host_);
  }
  bool ok() const { return ok_; }
  // Runs fn with the endpoint and its room between two pumps.
  void With(const std::function<void(RNetLanDirectHost *, RNetLanLobbyRoom *)> &fn) {
    std::lock_guard<std::mutex> lock(mutex_);
    fn(host_, &room_);
  }

 private:
  std::mutex mutex_;
  RNetLanLobbyRoom room_;
  RNetLanDirectHost *host_ = nullptr;
  bool ok_ = false;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

TEST_F(HostLayer, JoinFallsBackToTheLobbyFileOnlyWhenDirectIpFails) {
  // The layer and the lobby client are process-wide: the test runs in a child.
  ExpectPassesInChild([&] {
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    rnet_lobby_set_display_name("Gus");
    RNetLanLobbyRoom file{};
    snprintf(file.room_name, sizeof(file.room_name), "Den");
    snprintf(file.game_id, sizeof(file.game_id), "game");
    snprintf(file.game_version, sizeof(file.game_version), "1.0");
    snprintf(file.host_endpoint, sizeof(file.host_endpoint), "%s", endpoint_.c_str());
    snprintf(file.host_name, sizeof(file.host_name), "Hal");
    ASSERT_EQ(rnet_lan_lobby_publish(lobby_file_.c_str(), &file), 0);
    std::string id = "lan:" + endpoint_;
    {
      // The Direct IP host refuses the password: -2 at once, the file (which
      // would take the same password) untouched.
      RawHost host(endpoint_, "secret");
      ASSERT_TRUE(host.ok());
      EXPECT_EQ(cb_join(nullptr, id.c_str(), "", nullptr), -2);
      RNetLanLobbyRoom now{};
      ASSERT_EQ(rnet_lan_lobby_read(lobby_file_.c_str(), nullptr, nullptr, &now), 0);
      EXPECT_STREQ(now.guest_name, "");
      EXPECT_EQ(recomp_netplay_host_in_lan(), 0);
    }
    // Nobody answers on the port: the same-machine file takes the guest.
    RawPeer silent;
    std::string silent_id = "lan:" + netplay_test::Loopback(silent.port());
    ASSERT_EQ(cb_join(nullptr, silent_id.c_str(), "", nullptr), 0);
    EXPECT_EQ(recomp_netplay_host_in_lan(), 1);
    EXPECT_EQ(cb_is_host(nullptr), 0);
    EXPECT_EQ(cb_member_count(nullptr), 2);
    EXPECT_EQ(cb_all_ready(nullptr), 1);
    RecompLauncherCNetplayMember m{};
    ASSERT_EQ(cb_member_get(nullptr, 1, &m), 1);
    EXPECT_STREQ(m.name, "Gus");
    EXPECT_EQ(m.is_local, 1);
    EXPECT_EQ(m.seat, 1);
    EXPECT_EQ(cb_chat_send(nullptr, "hi"), -1);  // a lobby-file guest has no chat
    // The host's kick through the file drops the guest at its next sync.
    ASSERT_EQ(rnet_lan_lobby_kick(lobby_file_.c_str()), 0);
    EXPECT_EQ(cb_in_lobby(nullptr), 0);
    // Without a file nothing answers: -3.
    ASSERT_EQ(rnet_lan_lobby_leave(lobby_file_.c_str(), 1), 0);
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(cb_join(nullptr, silent_id.c_str(), "", nullptr), -3);
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2400));
    EXPECT_EQ(recomp_netplay_host_in_lan(), 0);
  });
}

// The host's side of the room test: seats, a swap on request, chat, kick.
int HostRoomScript(const RecompNetplayHostConfig &config, const std::string &endpoint) {
  if (recomp_netplay_host_init(&config) != 0) return 10;
  rnet_lobby_set_display_name("Hal");
  char ep[64];
  snprintf(ep, sizeof(ep), "%s", endpoint.c_str());
  if (cb_create(nullptr, "Den", ep, "pw", nullptr, 1, 2) != 0) return 11;
  if (!PumpUntil([] { return cb_all_ready(nullptr) == 1; }, 10000)) return 12;
  if (!PumpUntil([] { return cb_seat_swap_incoming(nullptr, nullptr, 0, nullptr) == 1; })) return 13;
  char name[64];
  int seat = -1;
  if (cb_seat_swap_incoming(nullptr, name, sizeof(name), &seat) != 1 || strcmp(name, "Gus") != 0 || seat != 1)
    return 14;
  if (cb_seat_swap_respond(nullptr, 1) != 0) return 15;
  if (!PumpUntil([] { return cb_chat_count(nullptr) >= 1; })) return 16;
  RecompLauncherCNetplayChatLine line{};
  // The guest's listed word arrives masked.
  const std::string masked = "from guest " + std::string(netplay_test::ListedChatWord().size(), '*');
  if (cb_chat_get(nullptr, 0, &line) != 1 || line.text != masked || line.is_self) return 17;
  for (int i = 1; i <= 65; i++) {
    std::string text = "h" + std::to_string(i);
    if (cb_chat_send(nullptr, text.c_str()) != 0) return 18;
    cb_pump(nullptr);
  }
  if (cb_chat_get(nullptr, 63, &line) != 1 || strcmp(line.text, "h65") != 0 || !line.is_self) return 19;
  // Wait for the guest to have read every line, then kick it.
  usleep(300000);
  PumpUntil([] { return false; }, 300);
  if (cb_kick_member(nullptr, 0) != 0) return 20;  // the guest now plays seat 0
  PumpUntil([] { return false; }, 200);
  return cb_all_ready(nullptr) == 0 ? 0 : 21;
}

TEST_F(HostLayer, TwoProcessRoomSwapsSeatsChatsAndKicks) {
  // The layer and the lobby client are process-wide: the test runs in a child.
  ExpectPassesInChild([&] {
    pid_t pid = ForkHost([&] { return HostRoomScript(config_, endpoint_); });
    ASSERT_TRUE(WaitForFile());
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    rnet_lobby_set_display_name("Gus");
    std::string id = "lan:" + endpoint_;
    EXPECT_EQ(cb_join(nullptr, id.c_str(), "nope", nullptr), -2);
    ASSERT_EQ(cb_join(nullptr, id.c_str(), "pw", nullptr), 0);
    EXPECT_EQ(cb_is_host(nullptr), 0);
    EXPECT_EQ(cb_move_member(nullptr, 0, 1), -1);
    EXPECT_EQ(cb_kick_member(nullptr, 0), -1);
    // Ask for the host's seat; the host accepts.
    ASSERT_EQ(cb_seat_swap_request(nullptr, 0), 0);
    EXPECT_EQ(cb_seat_swap_request(nullptr, 0), -1);  // one request at a time
    ASSERT_TRUE(PumpUntil([] { return cb_seat_swap_outgoing(nullptr) == 2; }));
    RecompLauncherCNetplayMember m{};
    ASSERT_TRUE(PumpUntil([&] { return cb_member_get(nullptr, 1, &m) == 1 && m.seat == 0; }));
    EXPECT_STREQ(m.name, "Gus");
    cb_seat_swap_clear(nullptr);
    EXPECT_EQ(cb_seat_swap_outgoing(nullptr), 0);
    // Chat both ways; the ring keeps the last 64 of 66 lines.
    ASSERT_FALSE(netplay_test::ListedChatWord().empty());
    ASSERT_EQ(cb_chat_send(nullptr, ("from guest " + netplay_test::ListedChatWord()).c_str()), 0);
    ASSERT_TRUE(PumpUntil([] { return cb_chat_count(nullptr) == 64; }, 8000));
    ASSERT_TRUE(PumpUntil([] {
      RecompLauncherCNetplayChatLine l{};
      return cb_chat_get(nullptr, 63, &l) == 1 && strcmp(l.text, "h65") == 0;
    }));
    RecompLauncherCNetplayChatLine first{}, last{};
    ASSERT_EQ(cb_chat_get(nullptr, 0, &first), 1);
    ASSERT_EQ(cb_chat_get(nullptr, 63, &last), 1);
    EXPECT_STREQ(first.text, "h2");
    EXPECT_STREQ(first.name, "Hal");
    EXPECT_STREQ(first.message_id, "");
    EXPECT_STREQ(first.account_id, "");
    EXPECT_EQ(first.is_system, 0);
    EXPECT_EQ(first.is_self, 0);
    EXPECT_EQ(last.seq, first.seq + 63);
    // The kick drops the guest out of the room.
    EXPECT_TRUE(PumpUntil([] { return cb_in_lobby(nullptr) == 0; }, 8000));
    EXPECT_EQ(WaitHost(pid), 0) << ReadAll(dir_ + "/host.log");
  });
}

// The host of the ROM test: runs "aaaa..." while its guest runs "bbbb...";
// once the guest has named its image (it says so in the chat) the start is
// held, then the host picks the guest's image and starts.
int HostRomScript(const RecompNetplayHostConfig &config, const std::string &endpoint) {
  if (recomp_netplay_host_init(&config) != 0) return 10;
  const RecompLauncherCNetplayCallbacks *t = recomp_netplay_host_callbacks();
  t->cb_local_rom_set(nullptr, std::string(64, 'a').c_str(), nullptr, 0);
  char ep[64];
  snprintf(ep, sizeof(ep), "%s", endpoint.c_str());
  if (cb_create(nullptr, "Den", ep, "", nullptr, 1, 2) != 0) return 11;
  const bool named = PumpUntil(
      [] {
        RecompLauncherCNetplayChatLine l{};
        for (int i = 0; i < cb_chat_count(nullptr); i++)
          if (cb_chat_get(nullptr, i, &l) == 1 && strcmp(l.text, "named") == 0) return true;
        return false;
      },
      10000);
  if (!named) return 12;
  RecompLauncherCNetplayMember guest{};
  if (cb_member_get(nullptr, 1, &guest) != 1 || guest.ready != 0 || cb_all_ready(nullptr) != 0) return 13;
  if (cb_request_start(nullptr, nullptr) != -1) return 14;
  if (strcmp(cb_last_error(nullptr), "peer_rom_mismatch") != 0) return 15;
  cb_clear_last_error(nullptr);
  t->cb_local_rom_set(nullptr, std::string(64, 'b').c_str(), nullptr, 0);
  if (!PumpUntil([] { return cb_all_ready(nullptr) == 1; }, 5000)) return 16;
  if (cb_request_start(nullptr, nullptr) != 0) return 17;
  PumpUntil([] { return false; }, 500);  // the guest reads START first
  return 0;
}

TEST_F(HostLayer, ALanGuestOfAnotherRomHoldsTheStartUntilTheImagesAgree) {
  // The layer and the lobby client are process-wide: the test runs in a child.
  ExpectPassesInChild([&] {
    pid_t pid = ForkHost([&] { return HostRomScript(config_, endpoint_); });
    ASSERT_TRUE(WaitForFile());
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    const RecompLauncherCNetplayCallbacks *t = recomp_netplay_host_callbacks();
    const std::string mine(64, 'b');
    char line[256];
    EXPECT_EQ(t->cb_local_rom_set(nullptr, mine.c_str(), line, sizeof(line)), 0);  // no room yet
    ASSERT_EQ(cb_join(nullptr, ("lan:" + endpoint_).c_str(), "", nullptr), 0);
    ASSERT_EQ(t->cb_local_rom_set(nullptr, mine.c_str(), line, sizeof(line)), 1);
    EXPECT_NE(std::string(line).find("ROM images differ (yours bbbbbbbb, the host's aaaaaaaa)"), std::string::npos)
        << line;
    ASSERT_EQ(cb_chat_send(nullptr, "named"), 0);
    EXPECT_TRUE(PumpUntil([&] { return t->cb_local_rom_set(nullptr, mine.c_str(), line, sizeof(line)) == 0; }, 8000));
    EXPECT_STREQ(line, "");
    EXPECT_TRUE(PumpUntil([] { return cb_launch_pending(nullptr) == 1; }, 8000));
    EXPECT_EQ(WaitHost(pid), 0) << ReadAll(dir_ + "/host.log");
  });
}

// The host of the launch-record test: starts once the guest is seated and
// checks its own record.
int HostLaunchScript(const RecompNetplayHostConfig &config, const std::string &endpoint, uint16_t port,
                     const std::string &key_file) {
  if (recomp_netplay_host_init(&config) != 0) return 10;
  char ep[64];
  snprintf(ep, sizeof(ep), "%s", endpoint.c_str());
  if (cb_create(nullptr, "Den", ep, "", nullptr, 1, 2) != 0) return 11;
  if (!PumpUntil([] { return cb_all_ready(nullptr) == 1; }, 10000)) return 12;
  if (cb_request_start(nullptr, nullptr) != 0 || cb_launch_pending(nullptr) != 1) return 13;
  RecompLauncherCNetplayLaunch l{};
  if (recomp_netplay_host_callbacks()->cb_fill_launch(nullptr, &l) != 1) return 14;
  if (std::string(l.bind_endpoint) != "0.0.0.0:" + std::to_string(port) || l.peer_endpoint[0]) return 15;
  if (!l.match_keyed) return 16;
  // The key the guest must have derived, for the test to compare.
  std::ofstream(key_file) << std::string((const char *)l.match_key, sizeof(l.match_key));
  // A Direct IP guest's key is not written to the lobby file.
  RNetLanLobbyRoom file{};
  if (rnet_lan_lobby_read(config.lan_lobby_file, nullptr, nullptr, &file) != 0 || !file.started || file.match_keyed)
    return 17;
  return 0;
}

// The guest's match binds any free port: the one it joined the room from
// may still be held, and the host learns the guest's address from the match.
TEST_F(HostLayer, LanLaunchRecordsBindTheRoomPortOnTheHostAndAnyPortOnTheGuest) {
  // The layer and the lobby client are process-wide: the test runs in a child.
  ExpectPassesInChild([&] {
    const std::string key_file = dir_ + "/key";
    pid_t pid = ForkHost([&] { return HostLaunchScript(config_, endpoint_, port_, key_file); });
    ASSERT_TRUE(WaitForFile());
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    const std::string bind = netplay_test::Loopback(netplay_test::FreeLoopbackPorts(1)[0]);
    ASSERT_EQ(cb_join(nullptr, ("lan:" + endpoint_).c_str(), "", bind.c_str()), 0);
    ASSERT_TRUE(PumpUntil([] { return cb_launch_pending(nullptr) == 1; }, 10000));
    RecompLauncherCNetplayLaunch l{};
    ASSERT_EQ(recomp_netplay_host_callbacks()->cb_fill_launch(nullptr, &l), 1);
    EXPECT_STREQ(l.bind_endpoint, "0.0.0.0:0");
    EXPECT_EQ(std::string(l.peer_endpoint), endpoint_);
    EXPECT_EQ(l.local_slot, 1);
    EXPECT_EQ(WaitHost(pid), 0) << ReadAll(dir_ + "/host.log");
    // Both launch records carry the same key: the guest derived it.
    EXPECT_EQ(l.match_keyed, 1);
    EXPECT_EQ(ReadAll(key_file), std::string((const char *)l.match_key, sizeof(l.match_key)));
    remove(key_file.c_str());
  });
}

// The guest of a room joined by Direct IP: forged datagrams from the host's
// own address (a START and a KICK in this protocol with a wrong seal, in the
// older protocol, and the host's own sealed START sent again) neither start
// a match nor end the membership; the host's real KICK does.
TEST_F(HostLayer, AForgedStartOrKickFromTheHostsAddressChangesNothing) {
  ExpectPassesInChild([&] {
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    RawHost host(endpoint_, "");
    ASSERT_TRUE(host.ok());
    netplay_test::SendTap tap;
    const uint16_t guest_port = netplay_test::FreeLoopbackPorts(1)[0];
    ASSERT_EQ(cb_join(nullptr, ("lan:" + endpoint_).c_str(), "", netplay_test::Loopback(guest_port).c_str()), 0);
    // A real chat line the guest reads (its bytes are replayed below), and
    // the START the host would send, sealed but never delivered.
    host.With([](RNetLanDirectHost *h, RNetLanLobbyRoom *) { rnet_lan_direct_host_send_chat(h, "H", "H", "hi"); });
    const netplay_test::Bytes chat = tap.Last("RNETDJ2\nCHAT\n");
    ASSERT_FALSE(chat.empty());
    ASSERT_TRUE(PumpUntil([] { return cb_chat_count(nullptr) == 1; }));
    uint8_t sealed[512];
    int n = -1;
    host.With([&](RNetLanDirectHost *h, RNetLanLobbyRoom *) {
      // As the guest's seal would read it: a START needs the host's key.
      uint8_t other[512];
      n = rnet_lan_direct_host_test_seal(h, "RNETDJ2\nSTART\n4\n0\n4\n3\n0\n\n00112233445566778899aabbccddeeff\n",
                                         other, sizeof(other));
      memcpy(sealed, other, n > 0 ? (size_t)n : 0);
    });
    ASSERT_GT(n, 24);
    netplay_test::SameAddress forger(port_);
    ASSERT_TRUE(forger.ok());
    const std::vector<netplay_test::Bytes> forged = {
        chat,
        netplay_test::Bytes(sealed, sealed + n),  // sealed the guest's way, not the host's
        netplay_test::Bytes(sealed, sealed + n - 24),
    };
    const char *plain[] = {
        "RNETDJ2\nKICK\n",
        "RNETDJ2\nCLOSE\n",
        "RNETDJ1\nSTART\n4\n0\n4\n99\n0\n\n00112233445566778899aabbccddeeff\n",
        "RNETDJ1\nKICK\n",
    };
    for (const auto &bytes : forged) forger.SendTo(guest_port, bytes);
    for (const char *text : plain) forger.SendTo(guest_port, std::string(text));
    for (int i = 0; i < 40; i++) {
      cb_pump(nullptr);
      EXPECT_EQ(cb_launch_pending(nullptr), 0);
      EXPECT_EQ(cb_in_lobby(nullptr), 1);
      usleep(2000);
    }
    EXPECT_EQ(recomp_netplay_host_in_lan(), 1);
    EXPECT_EQ(cb_chat_count(nullptr), 1);
    EXPECT_STREQ(cb_last_error(nullptr), "");
    host.With([](RNetLanDirectHost *h, RNetLanLobbyRoom *) { rnet_lan_direct_host_notify_kick(h); });
    EXPECT_TRUE(PumpUntil([] { return cb_in_lobby(nullptr) == 0; }));
    EXPECT_STREQ(cb_last_error(nullptr), "lan_kicked");
  });
}

// Every match is keyed: a START without its key, by Direct IP or in the
// lobby file, is not played; the guest leaves the room and is told why.
TEST_F(HostLayer, AStartWithoutAKeyIsRefusedWithAReason) {
  ExpectPassesInChild([&] {
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    {
      RawHost host(endpoint_, "");
      ASSERT_TRUE(host.ok());
      ASSERT_EQ(cb_join(nullptr, ("lan:" + endpoint_).c_str(), "", nullptr), 0);
      host.With([](RNetLanDirectHost *h, RNetLanLobbyRoom *r) {
        r->session_id = 3;
        rnet_lan_direct_host_notify_start(h, r);  // no key drawn
      });
      testing::internal::CaptureStderr();
      EXPECT_TRUE(PumpUntil([] { return cb_in_lobby(nullptr) == 0; }));
      const std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(cb_launch_pending(nullptr), 0);
      EXPECT_STREQ(cb_last_error(nullptr), "lan_start_unkeyed");
      EXPECT_NE(err.find("started a match without a match key -- leaving the room"), std::string::npos) << err;
      cb_clear_last_error(nullptr);
    }
    // The lobby file of a host on this machine, started without a key line.
    ASSERT_TRUE(PublishFileRoom());
    RawPeer silent;
    ASSERT_EQ(cb_join(nullptr, ("lan:" + netplay_test::Loopback(silent.port())).c_str(), "", nullptr), 0);
    rnet_lan_lobby_set_started(lobby_file_.c_str(), 1);
    EXPECT_EQ(cb_launch_pending(nullptr), 0);
    EXPECT_EQ(recomp_netplay_host_in_lan(), 0);
    EXPECT_STREQ(cb_last_error(nullptr), "lan_start_unkeyed");
  });
}

// A guest of the previous room protocol asks to join this host's room: it
// gets the refusal it reads as another game or version, and the host's page
// and standard error say a player of a different version tried to join.
TEST_F(HostLayer, AGuestOfThePreviousRoomProtocolIsRefusedAndTheHostSaysSo) {
  ExpectPassesInChild([&] {
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    ASSERT_EQ(Create(""), 0);
    RawPeer old_guest;
    const std::string req = "RNETDJ1\nJOIN_REQ\ngame\n1.0\n\nOld\n";
    testing::internal::CaptureStderr();
    std::string answer;
    for (int i = 0; i < 100 && answer.empty(); i++) {
      old_guest.SendTo(port_, (const uint8_t *)req.data(), (int)req.size());
      cb_pump(nullptr);
      const auto got = old_guest.Recv(20);
      answer.assign(got.begin(), got.end());
    }
    cb_pump(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, "RNETDJ1\nJOIN_NAK\nidentity\n");
    EXPECT_STREQ(cb_last_error(nullptr), "lan_guest_version");
    EXPECT_EQ(Count(err, "refused a LAN guest of a different version of LAN play"), 1u) << err;
    EXPECT_EQ(cb_all_ready(nullptr), 0);
  });
}

// A host of the previous room protocol (which answers its own PING and
// ignores this build's HELLO): the join ends at once with the version
// result, not after the time-out, and the same-machine lobby file is not
// tried instead.
TEST_F(HostLayer, AHostOfThePreviousRoomProtocolIsToldApart) {
  ExpectPassesInChild([&] {
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    ASSERT_TRUE(PublishFileRoom());
    RawPeer old_host;
    std::atomic<bool> stop{false};
    std::thread answer([&] {
      while (!stop) {
        const auto got = old_host.Recv(20);
        const std::string text(got.begin(), got.end());
        if (text.rfind("RNETDJ1\nPING\n", 0) != 0) continue;
        // The older host's PONG goes back to the port it came from; the
        // guest's bind is the one port the test chose.
        const std::string pong = "RNETDJ1\nPONG\n" + text.substr(13);
        old_host.SendTo(s_guest_port, (const uint8_t *)pong.data(), (int)pong.size());
      }
    });
    s_guest_port = netplay_test::FreeLoopbackPorts(1)[0];
    testing::internal::CaptureStderr();
    const int rc = cb_join(nullptr, ("lan:" + netplay_test::Loopback(old_host.port())).c_str(), "",
                           netplay_test::Loopback(s_guest_port).c_str());
    const std::string err = testing::internal::GetCapturedStderr();
    stop = true;
    answer.join();
    EXPECT_EQ(rc, -5);
    EXPECT_NE(err.find("runs a different version of LAN play"), std::string::npos) << err;
    EXPECT_EQ(recomp_netplay_host_in_lan(), 0);
    RNetLanLobbyRoom now{};
    ASSERT_EQ(rnet_lan_lobby_read(lobby_file_.c_str(), nullptr, nullptr, &now), 0);
    EXPECT_STREQ(now.guest_name, "");
  });
}

// The host of the kick test: kicks the guest as soon as it is seated.
int HostKickScript(const RecompNetplayHostConfig &config, const std::string &endpoint) {
  if (recomp_netplay_host_init(&config) != 0) return 10;
  char ep[64];
  snprintf(ep, sizeof(ep), "%s", endpoint.c_str());
  if (cb_create(nullptr, "Den", ep, "", nullptr, 1, 2) != 0) return 11;
  if (!PumpUntil([] { return cb_all_ready(nullptr) == 1; }, 10000)) return 12;
  int guest = 0;
  RecompLauncherCNetplayMember m{};
  if (cb_member_get(nullptr, 1, &m) == 1) guest = m.seat;
  if (cb_kick_member(nullptr, guest) != 0) return 13;
  PumpUntil([] { return false; }, 300);
  return 0;
}

TEST_F(HostLayer, AKickReadByTheLaunchPollEndsTheMembership) {
  // The layer and the lobby client are process-wide: the test runs in a child.
  ExpectPassesInChild([&] {
    pid_t pid = ForkHost([&] { return HostKickScript(config_, endpoint_); });
    ASSERT_TRUE(WaitForFile());
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    std::string id = "lan:" + endpoint_;
    ASSERT_EQ(cb_join(nullptr, id.c_str(), "", nullptr), 0);
    // Only the launcher's launch poll runs: it reads the kick.
    bool left = false;
    for (int i = 0; i < 2000 && !left; i++) {
      EXPECT_EQ(cb_launch_pending(nullptr), 0);
      left = recomp_netplay_host_in_lan() == 0;
      usleep(2000);
    }
    EXPECT_TRUE(left);
    EXPECT_EQ(WaitHost(pid), 0) << ReadAll(dir_ + "/host.log");
  });
}

// The host's side of the rematch test: two starts, the first re-listen
// held up by a socket on the room's port, then leave on the guest's word.
int HostRematchScript(const RecompNetplayHostConfig &config, const std::string &endpoint, uint16_t port,
                      const std::string &done_marker) {
  if (recomp_netplay_host_init(&config) != 0) return 10;
  char ep[64];
  snprintf(ep, sizeof(ep), "%s", endpoint.c_str());
  if (cb_create(nullptr, "Den", ep, "pw", nullptr, 1, 2) != 0) return 11;
  if (!PumpUntil([] { return cb_all_ready(nullptr) == 1; }, 10000)) return 12;
  if (cb_request_start(nullptr, nullptr) != 0 || cb_launch_pending(nullptr) != 1) return 13;
  // The match holds the port for a while.
  int blocker = rnet_os_socket_create_dgram();
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  if (rnet_os_bind(blocker, &at) != 0) return 14;
  recomp_netplay_host_prepare_rematch();
  PumpUntil([] { return false; }, 1200);
  rnet_os_socket_destroy(&blocker);
  if (!PumpUntil([] { return cb_all_ready(nullptr) == 1; }, 30000)) return 15;
  // Second match; afterwards someone else takes the guest's seat.
  if (cb_request_start(nullptr, nullptr) != 0) return 16;
  recomp_netplay_host_prepare_rematch();
  if (!PumpUntil([] { return cb_all_ready(nullptr) == 1; }, 10000)) return 17;
  if (!PumpUntil([&] { return access(done_marker.c_str(), F_OK) == 0; }, 30000)) return 18;
  recomp_netplay_host_leave();
  return 0;
}

TEST_F(HostLayer, RematchReopensTheHostAndReseatsTheGuest) {
  // The layer and the lobby client are process-wide: the test runs in a child.
  ExpectPassesInChild([&] {
    std::string marker = dir_ + "/done";
    pid_t pid = ForkHost([&] { return HostRematchScript(config_, endpoint_, port_, marker); });
    ASSERT_TRUE(WaitForFile());
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    rnet_lobby_set_display_name("Gus");
    std::string id = "lan:" + endpoint_;
    ASSERT_EQ(cb_join(nullptr, id.c_str(), "pw", nullptr), 0);
    ASSERT_TRUE(PumpUntil([] { return cb_launch_pending(nullptr) == 1; }, 10000));
    cb_clear_launch_pending(nullptr);

    testing::internal::CaptureStderr();
    recomp_netplay_host_prepare_rematch();
    bool back = PumpUntil([] { return cb_chat_send(nullptr, "back") == 0; }, 30000);
    bool reseated = PumpUntil([] { return cb_all_ready(nullptr) == 1; }, 2000);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(back && reseated) << err;
    EXPECT_NE(err.find("recomp_netplay: LAN rematch: re-joining the host at " + endpoint_), std::string::npos) << err;
    EXPECT_NE(err.find("recomp_netplay: LAN rematch: re-seated with the host at " + endpoint_), std::string::npos);
    EXPECT_EQ(recomp_netplay_host_in_lan(), 1);

    // Second match: a stranger takes the seat before this guest comes back.
    ASSERT_TRUE(PumpUntil([] { return cb_launch_pending(nullptr) == 1; }, 10000));
    RNetLanDirectGuest *stranger = nullptr;
    RNetLanLobbyRoom stranger_room{};
    int joined = -1;
    for (int i = 0; i < 50 && joined != 0; i++)
      joined = rnet_lan_direct_guest_join(endpoint_.c_str(), "game", "1.0", "pw", "Zed", nullptr, 200,
                                          &stranger_room, &stranger);
    ASSERT_EQ(joined, 0);
    testing::internal::CaptureStderr();
    recomp_netplay_host_prepare_rematch();
    bool out = PumpUntil([] { return recomp_netplay_host_in_lan() == 0; }, 10000);
    err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(out) << err;
    EXPECT_NE(err.find("refused the guest back (rc=-2: its seat is taken) -- leaving the room"), std::string::npos)
        << err;
    EXPECT_STREQ(cb_last_error(nullptr), "lan_rejoin_refused");
    EXPECT_STREQ(recomp_netplay_host_resume_endpoint(), endpoint_.c_str());

    std::ofstream(marker) << "1";
    rnet_lan_direct_guest_close(&stranger);
    EXPECT_EQ(WaitHost(pid), 0);
    std::string log = ReadAll(dir_ + "/host.log");
    std::string listen = "0.0.0.0:" + std::to_string(port_);
    EXPECT_EQ(Count(log, "recomp_netplay: LAN rematch: Direct IP re-listen on " + listen +
                             " failed (port still held?) -- retrying"),
              1u)
        << log;
    EXPECT_EQ(Count(log, "recomp_netplay: LAN rematch: listening on " + listen +
                             " again; the guest's seat is open for it to re-join"),
              2u)
        << log;
    EXPECT_EQ(access(lobby_file_.c_str(), F_OK), -1);
    remove(marker.c_str());
  });
}

}  // namespace
