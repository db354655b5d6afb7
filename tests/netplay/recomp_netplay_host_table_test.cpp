// The launcher's netplay table: which slots it serves, the slots' answers
// in and out of rooms, the merged lobby browser, the relay status text and
// the pump's desync report. The layer and the lobby client are
// process-wide, so each test runs in a child.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "netplay/recomp_netplay_host.h"
#include "netplay/rnet_chat_filter.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_host_relay.h"
#include "netplay/rnet_lan_beacon.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"
#include "support/child.h"
#include "support/fresh_process.h"
#include "support/lobby_server.h"
#include "support/lobby_step.h"
#include "support/netplay_peers.h"
#include "support/test_time.h"

namespace {

// Looked up at each use because the table exists between init and shutdown; outside that span this
// returns null.
const RecompLauncherCNetplayCallbacks *T() { return recomp_netplay_host_callbacks(); }

// Pumps before each check and checks once more after the deadline, so a condition met during the
// last sleep still counts. A condition that is never true turns this into a plain pump for ms
// milliseconds.
bool PumpUntil(const std::function<bool()> &done, int ms = 5000) {
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    T()->cb_pump(nullptr);
    if (done()) return true;
    usleep(2000);
  }
  return done();
}

int s_stores;
// Counts the calls, so a test can tell a name that was stored from one that was turned down. Each
// child starts with the count at zero.
int CountingStore(void *, const char *) { return ++s_stores; }

int s_forks;
// Reports a fork on every call, each with a new tick (101, 102, ...), so a layer that went on
// asking would find something new to report. s_forks shows how often it did ask.
int AlwaysForked(void *, uint32_t *tick, char *detail, size_t size, uint32_t *mine, uint32_t *theirs) {
  s_forks++;
  *tick = 100 + (uint32_t)s_forks;
  snprintf(detail, size, "wram");
  *mine = 1;
  *theirs = 2;
  return 1;
}

// SetUp and TearDown run in the parent, while the test bodies run in a child that starts with a
// copy of this object. What a child changes in config_ is therefore gone for the next one.
class HostTable : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/np_table_XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    lobby_file_ = dir_ + "/netplay_lan_lobby.txt";
    endpoint_ = netplay_test::Loopback(netplay_test::FreeLoopbackPorts(1)[0]);
    config_ = {};
    config_.game_id = "game";
    config_.game_version = "1.0";
    // Borrows the string's buffer, so lobby_file_ must not be changed while the config is in use.
    config_.lan_lobby_file = lobby_file_.c_str();
    config_.max_players = 4;
  }
  void TearDown() override {
    remove(lobby_file_.c_str());
    // Removes an empty directory and nothing else, hence the lobby file goes first.
    rmdir(dir_.c_str());
  }
  // Opens a LAN room with two seats: the 1 near the end selects LAN, where the online tests pass
  // 0, and the 2 is the number of seats.
  int CreateLan() {
    char ep[64];
    snprintf(ep, sizeof(ep), "%s", endpoint_.c_str());
    return T()->cb_create(nullptr, "Den", ep, "", nullptr, 1, 2);
  }
  // Connects through the table to a script-mode server and welcomes.
  void Welcome(LobbyServer &server) {
    T()->cb_set_url(nullptr, server.Url("/lobby").c_str());
    ASSERT_EQ(T()->cb_connect(nullptr), 0);
    ASSERT_TRUE(server.WaitUpgrade(3000));
    server.Send(server.UpgradeAnswer());
    server.SendText("{\"op\":\"welcome\",\"player_id\":\"me\"}");
    ASSERT_TRUE(PumpUntil([] { return rnet_lobby_ready() == 1; }));
  }
  std::string dir_, lobby_file_, endpoint_;
  RecompNetplayHostConfig config_{};
};

TEST_F(HostTable, ServedWhileInitialisedWithEveryNamedSlotFilled) {
  ExpectPassesInChild([&] {
    EXPECT_EQ(T(), nullptr);
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    ASSERT_NE(T(), nullptr);
    void *const *slots = reinterpret_cast<void *const *>(T());
    // Reads the table as an array of pointers, so these are positions and not names. A callback
    // inserted or removed before one of them shifts the numbers that follow, and the list has to
    // move with it.
    const std::vector<int> empty_slots = {43, 44, 49, 53, 54, 55, 77, 78, 79, 83, 118};
    EXPECT_EQ(slots[0], nullptr);
    for (int i = 1; i < 127; i++) {
      bool is_empty = std::find(empty_slots.begin(), empty_slots.end(), i) != empty_slots.end();
      EXPECT_EQ(slots[i] == nullptr, is_empty) << "slot " << i;
    }
    recomp_netplay_host_shutdown();
    EXPECT_EQ(T(), nullptr);
  });
}

TEST_F(HostTable, NamesSizesAndLanRoomAnswers) {
  ExpectPassesInChild([&] {
    config_.name_store = CountingStore;
    config_.online_max_slots = 12;
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    // An empty name gives the fallback "Player" and is not stored; the store runs for "Ann" alone.
    T()->cb_set_player_name(nullptr, "");
    EXPECT_STREQ(T()->cb_player_name(nullptr), "Player");
    EXPECT_EQ(s_stores, 0);
    T()->cb_set_player_name(nullptr, "Ann");
    EXPECT_STREQ(T()->cb_player_name(nullptr), "Ann");
    EXPECT_EQ(s_stores, 1);
    // The argument picks LAN (1) or online (0). LAN stays at 2 seats although the game allows 4,
    // and the online limit of 12 is cut to 8.
    EXPECT_EQ(T()->cb_create_max_slots(nullptr, 1), 2);
    EXPECT_EQ(T()->cb_create_max_slots(nullptr, 0), 8);
    EXPECT_EQ(T()->cb_lobby_max_slots(nullptr), 0);  // outside any room
    EXPECT_EQ(T()->cb_need_mods_can_transfer(nullptr), 0);
    EXPECT_EQ(T()->cb_name_rejected(nullptr, ""), 0);

    ASSERT_EQ(CreateLan(), 0);
    EXPECT_EQ(T()->cb_in_lobby(nullptr), 1);
    // In a LAN room a return of 0 does not mean that the value changed: the player stays ready
    // after asking not to be, and forced TURN still reads 0 after being set. Server chat and
    // spectators, which need the lobby server, are refused with -1.
    EXPECT_EQ(T()->cb_set_ready(nullptr, 0), 0);
    EXPECT_EQ(T()->cb_local_ready(nullptr), 1);
    EXPECT_EQ(T()->cb_server_chat_send(nullptr, "hi"), -1);
    EXPECT_EQ(T()->cb_lobby_max_slots(nullptr), 2);
    EXPECT_EQ(T()->cb_allow_spectators_set(nullptr, 1), -1);
    EXPECT_EQ(T()->cb_force_turn_set(nullptr, 1), 0);
    EXPECT_EQ(T()->cb_force_turn_get(nullptr), 0);
    // The host's delay goes into the room, normalised.
    EXPECT_EQ(T()->cb_input_delay_set(nullptr, 1), 0);
    EXPECT_EQ(T()->cb_input_delay_get(nullptr), 2);
    EXPECT_EQ(T()->cb_input_delay_set(nullptr, 30), 0);
    EXPECT_EQ(T()->cb_input_delay_get(nullptr), 20);
    EXPECT_EQ(T()->cb_request_start(nullptr, nullptr), -1);  // no guest seated
    T()->cb_leave(nullptr);
    recomp_netplay_host_shutdown();
  });
}

TEST_F(HostTable, DefaultRollbackFollowsTheThreshold) {
  ExpectPassesInChild([&] {
    // The value asked about is 2 throughout. A limit of 3 lies above it and gives 1, an equal
    // limit of 2 gives 0, and a limit of zero or less means that the game states no default, which
    // gives -1.
    struct {
      int threshold, result;
    } cases[] = {{3, 1}, {2, 0}, {0, -1}, {-4, -1}};
    for (const auto &c : cases) {
      config_.rollback_default_limit = c.threshold;
      ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
      EXPECT_EQ(T()->cb_create_default_rollback(nullptr, 2), c.result) << c.threshold;
      recomp_netplay_host_shutdown();
    }
  });
}

// A game whose mode variable asks for delay-sync plays it whatever the
// room says: the room shows delay-sync and refuses a rollback choice.
TEST_F(HostTable, ARoomShowsTheModeTheGameWillPlay) {
  ExpectPassesInChild([&] {
    struct {
      const char *mode;
      int32_t set, get;
    } cases[] = {{nullptr, 0, 1}, {"rb", 0, 1}, {"delay", -1, 0}, {"lockstep", -1, 0}};
    config_.env_prefix = "TEST_NET_";
    for (const auto &c : cases) {
      SCOPED_TRACE(c.mode ? c.mode : "(unset)");
      // The variable's name is env_prefix followed by MODE. It is set before each init, and the
      // layer is shut down after each case so that the next one starts afresh.
      if (c.mode)
        setenv("TEST_NET_MODE", c.mode, 1);
      else
        unsetenv("TEST_NET_MODE");
      ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
      EXPECT_EQ(T()->cb_rollback_set(nullptr, 1), c.set);
      EXPECT_EQ(T()->cb_rollback_get(nullptr), c.get);
      recomp_netplay_host_shutdown();
    }
  });
}

TEST_F(HostTable, OutsideARoomOnlyTheHostPublishesSettings) {
  ExpectPassesInChild([&] {
    // The config keeps a pointer to this local array, so the layer is shut down before the lambda
    // ends.
    const RecompNetplaySessionVariant variants[] = {{1, "delay"}, {2, "rollback"}};
    config_.session_variants = variants;
    config_.session_variant_count = 2;
    config_.default_session_variant = 1;
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    // The return value and the stored value are separate matters. The delay is refused for
    // publishing yet kept, normalised from 1 to 2, while forced TURN is refused and not kept.
    // Rollback and prediction are accepted without a room.
    EXPECT_EQ(T()->cb_input_delay_set(nullptr, 1), -1);  // not a host
    EXPECT_EQ(T()->cb_input_delay_get(nullptr), 2);     // stored, normalised
    EXPECT_EQ(T()->cb_force_turn_set(nullptr, 1), -1);
    EXPECT_EQ(T()->cb_force_turn_get(nullptr), 0);
    EXPECT_EQ(T()->cb_rollback_set(nullptr, 0), 0);
    EXPECT_EQ(T()->cb_rollback_get(nullptr), 0);
    EXPECT_EQ(T()->cb_input_prediction_set(nullptr, 1), 0);
    EXPECT_EQ(T()->cb_input_prediction_get(nullptr), 2);
    // No variant has the id 7, so the choice is refused and the default of 1 stays in force.
    EXPECT_EQ(T()->cb_session_variant_set(nullptr, 7), -1);
    EXPECT_EQ(T()->cb_session_variant_get(nullptr), 1);
    EXPECT_EQ(T()->cb_session_variant_set(nullptr, 2), 0);
    EXPECT_EQ(T()->cb_session_variant_get(nullptr), 2);
    int32_t id = 0;
    // Labels are looked up by position and not by id: position 1 holds the variant with id 2.
    // Position 2 is past the end and gives null.
    EXPECT_STREQ(T()->cb_session_variant_label(nullptr, 1, &id), "rollback");
    EXPECT_EQ(id, 2);
    EXPECT_EQ(T()->cb_session_variant_label(nullptr, 2, &id), nullptr);
    EXPECT_EQ(T()->cb_lobby_mods_download(nullptr), -1);
    recomp_netplay_host_shutdown();
  });
}

// Builds one row of a member list. A path counts as usable when it reads "direct" and fresh is
// set, which is what the relay status test varies.
RNetLobbyMember Member(const char *id, int slot, const char *path, int fresh, int spectator = 0) {
  RNetLobbyMember m;
  memset(&m, 0, sizeof(m));
  snprintf(m.player_id, sizeof(m.player_id), "%s", id);
  m.slot = slot;
  snprintf(m.path, sizeof(m.path), "%s", path);
  m.path_fresh = fresh;
  m.spectator = spectator;
  return m;
}

TEST(HostRelayStatus, HostCountsReachableGuestsAndGuestsReadTheirPath) {
  RNetHostRelayStatus relay;
  memset(&relay, 0, sizeof(relay));
  relay.mode = 1;
  relay.port.done = 1;
  snprintf(relay.port.endpoint, sizeof(relay.port.endpoint), "127.0.0.5:7777");
  snprintf(relay.port.method, sizeof(relay.port.method), "upnp");
  // The status is read as player "h", who is not counted as a guest. Of a, b and c only a has a
  // direct and fresh path: b's is stale and c goes through the relay. The spectator is left out on
  // both sides of the count, which gives 1 of 3.
  std::vector<RNetLobbyMember> members = {Member("h", 0, "", 0), Member("a", 1, "direct", 1),
                                          Member("b", 2, "direct", 0), Member("c", 3, "relay", 1),
                                          Member("s", 8, "direct", 1, 1)};
  char out[512];
  ASSERT_EQ(recomp_netplay_relay_status_text(nullptr, nullptr, &relay, members.data(), (int)members.size(), "h", out,
                                             sizeof(out)),
            1);
  EXPECT_STREQ(out,
               "You carry the match at 127.0.0.5:7777 (upnp). Guests who can reach you: 1 of 3. Any guest who "
               "cannot sends the match through the lobby server's relay.");
  // With no guests the closing sentence about the lobby server's relay falls away, since there is
  // nobody it could apply to.
  members = {Member("h", 0, "", 0)};
  recomp_netplay_relay_status_text(nullptr, nullptr, &relay, members.data(), 1, "h", out, sizeof(out));
  EXPECT_STREQ(out, "You carry the match at 127.0.0.5:7777 (upnp). Guests who can reach you: 0 of 0.");
  // The address is the router's answer: shown printable.
  snprintf(relay.port.endpoint, sizeof(relay.port.endpoint), "127.0.0.5\x1b[2J\x07\xC2\x9B\xFF:7777");
  recomp_netplay_relay_status_text(nullptr, nullptr, &relay, members.data(), 1, "h", out, sizeof(out));
  EXPECT_STREQ(out, "You carry the match at 127.0.0.5?[2J???:7777 (upnp). Guests who can reach you: 0 of 0.");
  snprintf(relay.port.endpoint, sizeof(relay.port.endpoint), "127.0.0.5:7777");

  RNetHostIceStatus ice;
  memset(&ice, 0, sizeof(ice));
  // Role 2 is the guest's view, with the host in row 0; state 4 reads as connected. The path is
  // put in brackets, and the brackets disappear when it is empty.
  ice.role = 2;
  ice.peers_listed = 1;
  ice.rows[0].ice_state = 4;
  snprintf(ice.rows[0].path_kind, sizeof(ice.rows[0].path_kind), "relay");
  ASSERT_EQ(recomp_netplay_relay_status_text(&ice, nullptr, nullptr, nullptr, 0, "", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "Connection to the host: connected (relay).");
  ice.rows[0].path_kind[0] = 0;
  recomp_netplay_relay_status_text(&ice, nullptr, nullptr, nullptr, 0, "", out, sizeof(out));
  EXPECT_STREQ(out, "Connection to the host: connected.");
  // Role 1 is the host's view, with a line per listed peer. Seats are shown counted from one, so
  // seat 2 appears as "Seat 3", and state 5 reads as failed. Row 0 keeps its connected state from
  // above.
  ice.role = 1;
  ice.peers_listed = 2;
  ice.peers_completed = 1;
  ice.rows[1].seat = 2;
  ice.rows[1].ice_state = 5;
  recomp_netplay_relay_status_text(&ice, nullptr, nullptr, nullptr, 0, "", out, sizeof(out));
  // Compares the beginning only, so wording that follows these three lines is not pinned down.
  EXPECT_EQ(std::string(out).rfind("Seat 1: connected\nSeat 3: failed\nPlay starts once every seat is connected.", 0),
            0u)
      << out;
  // Relay host and relay via ICE without a hub report: nothing yet.
  RNetMatchCaps caps;
  memset(&caps, 0, sizeof(caps));
  caps.relay_host = caps.relay_via_ice = 1;
  EXPECT_EQ(recomp_netplay_relay_status_text(nullptr, &caps, &relay, nullptr, 0, "", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "");
}

// One announcement in the beacon's line format. The game and version are those of the fixture's
// config_, and the room's name is made from its id.
std::string Beacon(const std::string &id, const std::string &endpoint) {
  return "RNETBC1\nANNOUNCE\n" + id + "\n" + endpoint + "\ngame\n1.0\nRoom " + id +
         "\npw=0 players=1 max=2 started=0\n";
}

std::string ServerRoom(const std::string &id) {
  return "{\"lobby_id\":\"" + id + "\",\"name\":\"Room " + id +
         "\",\"game_name\":\"game\",\"game_version\":\"1.0\",\"player_count\":1,\"max_slots\":2,"
         "\"has_password\":false}";
}

TEST_F(HostTable, BrowserMergesServerLanAndBeaconRowsByScope) {
  ExpectPassesInChild([&] {
    // A free port for the listener: another program may hold 48777.
    rnet_lan_beacon_test_set_port(netplay_test::FreeLoopbackPorts(1).at(0));
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    T()->cb_pump(nullptr);
    RNetLanBeacon *listen = recomp_netplay_host_beacon_listener();
    ASSERT_NE(listen, nullptr);
    // Rooms announced on this machine's loopback.
    for (const auto &b : {Beacon("b0", "127.0.0.7:7777"), Beacon("b1", "127.0.0.8:7777")})
      ASSERT_EQ(rnet_lan_beacon_listen_inject(listen, b.data(), b.size(), 1), 1);
    RecompLauncherCNetplayLobby row{};
    EXPECT_EQ(T()->cb_list_scope_set(nullptr, 1), 0);
    ASSERT_EQ(T()->cb_list_count(nullptr), 2);
    ASSERT_EQ(T()->cb_list_get(nullptr, 0, &row), 1);
    EXPECT_STREQ(row.lobby_id, "b0");
    // Two rows mean the indices 0 and 1; one past the end returns 0.
    EXPECT_EQ(T()->cb_list_get(nullptr, 2, &row), 0);

    LobbyServer::Options o;
    o.script = true;
    LobbyServer server(o);
    Welcome(server);
    server.SendText("{\"op\":\"lobby_list\",\"players\":[],\"lobbies\":[" + ServerRoom("s0") + "," +
                    ServerRoom("s1") + "," + ServerRoom("s2") + "]}");
    ASSERT_TRUE(PumpUntil([] { return rnet_lobby_list_count() == 3; }));
    ASSERT_EQ(CreateLan(), 0);
    // Scope 0 joins the three sources in a fixed order: server rooms at 0 to 2, this machine's own
    // LAN room at 3, beacon rooms at 4 and 5, six in all. Scope 1 above showed the LAN side alone,
    // and scope 2 below shows the three server rooms alone.
    T()->cb_list_scope_set(nullptr, 0);
    EXPECT_EQ(T()->cb_list_count(nullptr), 6);
    ASSERT_EQ(T()->cb_list_get(nullptr, 2, &row), 1);
    EXPECT_STREQ(row.lobby_id, "s2");
    ASSERT_EQ(T()->cb_list_get(nullptr, 3, &row), 1);
    // The room's own row has no id from a server, so its id is "lan:" followed by the endpoint.
    EXPECT_EQ(std::string(row.lobby_id), "lan:" + endpoint_);
    ASSERT_EQ(T()->cb_list_get(nullptr, 4, &row), 1);
    EXPECT_STREQ(row.lobby_id, "b0");
    T()->cb_list_scope_set(nullptr, 2);
    EXPECT_EQ(T()->cb_list_count(nullptr), 3);
    EXPECT_EQ(T()->cb_list_get(nullptr, 3, &row), 0);
    T()->cb_leave(nullptr);
    recomp_netplay_host_shutdown();
  });
}

// Counts by searching the raw frame text, so it relies on the client writing the key and value
// without a space between them.
size_t DesyncReports(LobbyServer &server) {
  size_t n = 0;
  for (const auto &f : server.Frames())
    if (f.find("\"op\":\"desync_report\"") != std::string::npos) n++;
  return n;
}

TEST_F(HostTable, OneDesyncReportPerLobbyConnection) {
  ExpectPassesInChild([&] {
    config_.last_fork = AlwaysForked;
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    LobbyServer::Options o;
    o.script = true;
    LobbyServer server(o);
    Welcome(server);
    // Each of these pumps could send a report of its own, as the hook claims a fork every time.
    for (int i = 0; i < 20; i++) T()->cb_pump(nullptr);
    ASSERT_TRUE(PumpUntil([&] { return DesyncReports(server) >= 1; }));
    for (int i = 0; i < 20; i++) T()->cb_pump(nullptr);
    // Gives a wrongly sent second report time to reach the server before the frames are counted.
    usleep(50000);
    EXPECT_EQ(DesyncReports(server), 1u);
    // One call in all: once a fork has been reported, the layer stops asking the game on this
    // connection.
    EXPECT_EQ(s_forks, 1);
    rnet_lobby_disconnect();
    T()->cb_pump(nullptr);
    // A new connection earns a new report, even though the process and the layer are the same as
    // before.
    LobbyServer again(o);
    Welcome(again);
    ASSERT_TRUE(PumpUntil([&] { return DesyncReports(again) >= 1; }));
    recomp_netplay_host_shutdown();
  });
}

// The closing quote is part of the search text, so an op is matched whole and not as the beginning
// of a longer one.
size_t FramesWith(LobbyServer &server, const std::string &op) {
  size_t n = 0;
  for (const std::string &f : server.Frames())
    if (f.find("\"op\":\"" + op + "\"") != std::string::npos) n++;
  return n;
}

// An enabled cosmetic mod that no queue approves, until cleared.
const char *s_unapproved = "shiny@1.0\nother@2.0\n";
// Lists one mod per line in the "id@version" form; the refusal quotes the first line. An empty
// text means that every enabled mod is approved.
int Unapproved(void *, char *out, size_t size) { return snprintf(out, size, "%s", s_unapproved); }
std::string s_allow_seen;
void AllowSeen(void *, const char *text) { s_allow_seen = text ? text : "(null)"; }

TEST_F(HostTable, OnlineChatReportsAndNameFilterGoToTheLobbyClient) {
  ExpectPassesInChild([&] {
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    const std::string word = netplay_test::ListedChatWord();
    ASSERT_FALSE(word.empty());
    EXPECT_EQ(T()->cb_name_rejected(nullptr, ("x" + word).c_str()), 0);  // inside a longer word: kept
    EXPECT_EQ(T()->cb_name_rejected(nullptr, ("I am " + word).c_str()), 1);
    EXPECT_EQ(T()->cb_name_rejected(nullptr, "Alice"), 0);
    EXPECT_EQ(T()->cb_name_rejected(nullptr, ""), 0);
    EXPECT_EQ(T()->cb_name_rejected(nullptr, nullptr), 0);
    EXPECT_EQ(T()->cb_server_chat_send(nullptr, "nobody"), -1);  // not connected
    LobbyServer::Options o;
    // In this mode the server answers create, chat and leave by itself, unlike the script mode,
    // where the test sends each answer.
    o.rooms = true;
    LobbyServer server(o);
    T()->cb_set_url(nullptr, server.Url("/lobby").c_str());
    ASSERT_EQ(T()->cb_connect(nullptr), 0);
    ASSERT_TRUE(PumpUntil([] { return rnet_lobby_ready() == 1; }));
    char ep[64] = "127.0.0.1:0";
    ASSERT_EQ(T()->cb_create(nullptr, "Room", ep, "", nullptr, 0, 2), 0);
    ASSERT_TRUE(PumpUntil([] { return rnet_lobby_in_lobby() == 1; }));
    ASSERT_EQ(T()->cb_chat_send(nullptr, ("hello " + word).c_str()), 0);
    ASSERT_TRUE(PumpUntil([] { return T()->cb_chat_count(nullptr) >= 1; }));
    RecompLauncherCNetplayChatLine line;
    ASSERT_EQ(T()->cb_chat_get(nullptr, 0, &line), 1);
    // The filter replaces the word by as many asterisks as it has letters, so the line keeps its
    // length.
    EXPECT_EQ(std::string(line.text), "hello " + std::string(word.size(), '*'));
    EXPECT_EQ(line.is_self, 1);
    EXPECT_EQ(line.is_system, 0);
    EXPECT_NE(line.message_id[0], '\0');
    // Copied out, because line is reused for the calls below while the report still needs the id.
    const std::string mid = line.message_id;
    EXPECT_EQ(T()->cb_chat_get(nullptr, 1, &line), 0);
    ASSERT_EQ(T()->cb_server_chat_send(nullptr, "to all"), 0);
    ASSERT_TRUE(PumpUntil([] { return T()->cb_server_chat_count(nullptr) >= 1; }));
    ASSERT_EQ(T()->cb_server_chat_get(nullptr, 0, &line), 1);
    EXPECT_STREQ(line.text, "to all");
    EXPECT_EQ(line.is_self, 1);
    const char *ids[] = {mid.c_str()};
    ASSERT_EQ(T()->cb_chat_report(nullptr, ids, 1, "spam", "note"), 0);
    ASSERT_TRUE(PumpUntil([&] { return FramesWith(server, "chat_report") == 1; }));
    // The wait above ended with the arrival of the report, so it is the newest frame, and it must
    // name the reported message.
    EXPECT_NE(server.Frames().back().find(mid), std::string::npos);
    // Leaving through the table leaves the online room too.
    T()->cb_leave(nullptr);
    ASSERT_TRUE(PumpUntil([] { return rnet_lobby_in_lobby() == 0; }));
    EXPECT_TRUE(PumpUntil([&] { return FramesWith(server, "leave") == 1; }));
    recomp_netplay_host_shutdown();
  });
}

TEST_F(HostTable, NeedModsOfARefusedJoinComeFromTheLobbyClient) {
  ExpectPassesInChild([&] {
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    LobbyServer::Options o;
    o.script = true;
    LobbyServer server(o);
    Welcome(server);
    // The second mod has no "n" field, which makes the table fall back on its id for the name.
    server.SendText("{\"op\":\"need_mods\",\"lobby_id\":\"R2\",\"host_player_id\":\"x\",\"can_transfer\":true,"
                    "\"mods\":[{\"id\":\"big\",\"ver\":\"3\",\"n\":\"Big Pack\"},{\"id\":\"small\",\"ver\":\"1\"}]}");
    ASSERT_TRUE(PumpUntil([] { return T()->cb_need_mods_count(nullptr) == 2; }));
    RecompLauncherCNetplayModNeed need;
    ASSERT_EQ(T()->cb_need_mods_get(nullptr, 0, &need), 1);
    EXPECT_STREQ(need.id, "big");
    EXPECT_STREQ(need.version, "3");
    EXPECT_STREQ(need.name, "Big Pack");
    ASSERT_EQ(T()->cb_need_mods_get(nullptr, 1, &need), 1);
    EXPECT_STREQ(need.name, "small");  // no name given: the id
    EXPECT_EQ(T()->cb_need_mods_get(nullptr, 2, &need), 0);
    // A null target is answered with 0 even though index 0 exists.
    EXPECT_EQ(T()->cb_need_mods_get(nullptr, 0, nullptr), 0);
    EXPECT_EQ(T()->cb_need_mods_can_transfer(nullptr), 0);  // also when the server offers it
    // Nothing in flight, nothing to download outside a room.
    EXPECT_EQ(T()->cb_mod_xfer_progress(nullptr), -1);
    char text[64] = "x";
    EXPECT_EQ(T()->cb_mod_xfer_failed(nullptr, text, sizeof(text)), 0);
    EXPECT_EQ(T()->cb_lobby_mods_download_one(nullptr, 0), -1);
    EXPECT_EQ(T()->cb_lobby_mods_progress_one(nullptr, 0), -1);
    recomp_netplay_host_shutdown();
  });
}

TEST_F(HostTable, AutomatchRefusesAnUnapprovedModLocallyThenQueuesAndOffers) {
  ExpectPassesInChild([&] {
    // Static, so that the hooks outlive every use the layer makes of the pointer in config_.
    static RecompNetplayModHooks mods{};
    mods.unapproved = Unapproved;
    mods.set_cosmetic_allow = AllowSeen;
    config_.mods = &mods;
    config_.disc_fingerprint = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    LobbyServer::Options o;
    o.rooms = true;
    o.automatch = true;
    LobbyServer server(o);
    EXPECT_EQ(T()->cb_automatch_available(nullptr), 0);  // not connected: nothing asked
    T()->cb_set_url(nullptr, server.Url("/lobby").c_str());
    ASSERT_EQ(T()->cb_connect(nullptr), 0);
    ASSERT_TRUE(PumpUntil([] { return rnet_lobby_ready() == 1; }));
    ASSERT_TRUE(PumpUntil([] { return T()->cb_automatch_available(nullptr) == 1; }));
    // The question is repeated on every pass of the wait above, yet one request goes to the
    // server. The call made before connecting sent nothing.
    EXPECT_EQ(FramesWith(server, "automatch_rulesets"), 1u);
    ASSERT_GE(T()->cb_automatch_ruleset_count(nullptr), 1);
    RecompLauncherCNetplayRuleset r;
    ASSERT_EQ(T()->cb_automatch_ruleset_get(nullptr, 0, &r), 1);
    EXPECT_STREQ(r.id, "duel");
    EXPECT_STREQ(r.label, "Duel");
    EXPECT_EQ(r.players, 2);
    EXPECT_EQ(T()->cb_automatch_ruleset_get(nullptr, 99, &r), 0);
    // Read from the lobby client directly, because the table's row does not carry the caps. The
    // queue's list of allowed cosmetic mods in these caps must be the text handed to the mod hook
    // during the refused attempt.
    RNetAutomatchRuleset duel;
    ASSERT_EQ(rnet_lobby_automatch_ruleset_get(0, &duel), 1);
    // The enabled cosmetic mod is not approved: refused here, nothing sent.
    EXPECT_EQ(T()->cb_automatch_queue(nullptr, "duel"), -1);
    EXPECT_EQ(s_allow_seen, duel.caps.mod_cosmetic_allow);
    EXPECT_STREQ(T()->cb_automatch_error(nullptr), "shiny@1.0 is not on this queue's approved list");
    // Gives a queue request that should not exist a chance to go out, so that the zero below means
    // something.
    for (int i = 0; i < 20; i++) T()->cb_pump(nullptr);
    EXPECT_EQ(FramesWith(server, "automatch_queue"), 0u);
    // With no unapproved mod left, the same call now goes to the server and leads to an offer.
    s_unapproved = "";
    ASSERT_EQ(T()->cb_automatch_queue(nullptr, "duel"), 0);
    ASSERT_TRUE(PumpUntil([] { return T()->cb_automatch_state(nullptr) == kRNetAutomatchOffer; }));
    RecompLauncherCNetplayMatchFound found;
    ASSERT_EQ(T()->cb_automatch_found_get(nullptr, &found), 1);
    EXPECT_STREQ(found.opponent, "Rival");
    EXPECT_STREQ(found.opponent_country, "NZ");
    EXPECT_STREQ(found.ruleset_label, "Duel");
    EXPECT_EQ(found.est_rtt_ms, 40);
    EXPECT_GT(found.accept_secs_left, 0);
    EXPECT_EQ(T()->cb_automatch_pool(nullptr), 5);
    // Passing 0 turns the offer down, which puts the state back to idle at once, without another
    // pump.
    ASSERT_EQ(T()->cb_automatch_accept(nullptr, 0), 0);
    EXPECT_EQ(T()->cb_automatch_state(nullptr), kRNetAutomatchIdle);
    recomp_netplay_host_shutdown();
  });
}

}  // namespace

namespace {

// A mod table with one package of two features, matching any set.
int OnePlanRow(void *, RecompNetplayModRow *rows, int n) {
  if (n < 1) return 0;
  memset(rows, 0, sizeof(*rows));
  snprintf(rows[0].id, sizeof(rows[0].id), "pkg");
  snprintf(rows[0].version, sizeof(rows[0].version), "1.0");
  snprintf(rows[0].features, sizeof(rows[0].features), "a,b");
  return 1;
}
int TwoFeatureSet(void *, char *out, size_t size) { return snprintf(out, size, "pkg@1.0/a\npkg@1.0/b\n"); }
// Returns 0 for every set, which stands for a match. The status text is left untouched.
int AlwaysMatches(void *, const char *, char *, size_t) { return 0; }
// Gives a full set of hooks; the tests then null a single one to get the case they need, such as a
// host without plan rows or a side that cannot check a set.
RecompNetplayModHooks MatchingMods() {
  RecompNetplayModHooks m{};
  m.plan_rows = OnePlanRow;
  m.effective_set = TwoFeatureSet;
  m.check_set = AlwaysMatches;
  return m;
}

// One side of the scripted launch in a forked process; prints its record.
// With set_only the host's table publishes its mod set without plan rows
// (the lobby then lets the start through to every member).
void SelfTestSide(const std::string &url, const char *role, int timeout_ms, bool set_only = false) {
  // Static because the layer keeps using the hooks until the process ends. Without set_only the
  // config has no mod hooks at all, which is how the guest of the modded room comes to lack mod
  // support.
  static RecompNetplayModHooks hooks = MatchingMods();
  hooks.plan_rows = nullptr;
  RecompNetplayHostConfig c{};
  if (set_only) c.mods = &hooks;
  c.game_id = "game";
  c.game_version = "1.0";
  c.max_players = 2;
  c.auto_ready = strcmp(role, "guest") == 0;
  // The directory does not exist, so the sides cannot leave a LAN lobby file behind.
  c.lan_lobby_file = "/nonexistent-dir/netplay_lan_lobby.txt";
  // _exit ends the process without returning into the test that started the side. Code 90 marks a
  // failed init, so it cannot be mistaken for the result of a launch.
  if (recomp_netplay_host_init(&c) != 0) _exit(90);
  const RecompLauncherCNetplayCallbacks *t = recomp_netplay_host_callbacks();
  t->cb_set_url(nullptr, url.c_str());
  // The match goes between the two endpoints the server names, no ICE
  // agents (they would gather beyond the loopback).
  t->cb_relay_via_ice_set(nullptr, 0);
  RecompLauncherCNetplayLaunch launch;
  int rc = recomp_netplay_host_auto_launch(role, nullptr, "Selftest Room", timeout_ms, &launch);
  // The word "end" keeps a space after the last value, because the reading test takes each value
  // up to the next space.
  printf("rc=%d slot=%d session=%u bind=%s peer=%s slots=%d mask=%u end\n", rc, launch.local_slot, launch.session_id,
         launch.bind_endpoint, launch.peer_endpoint, launch.session_slots, launch.active_mask);
  printf("download=%d lobby_mods=%d\n", t->cb_lobby_mods_download(nullptr), t->cb_lobby_mods_count(nullptr));
  // _exit does not write out buffered output, so without this the record could be lost.
  fflush(stdout);
  // Shutting down leaves the room, which closes it for the guest: the host
  // stays a while so the guest reads its launch (or refusal) first. The
  // guest stays until the host has closed the room: a guest leaving at once
  // could take its seat out of the host's members before the host, slower
  // on a busy machine, has filled its own launch from them.
  if (strcmp(role, "host") == 0) {
    for (int i = 0; i < 1500; i++) {
      t->cb_pump(nullptr);
      usleep(1000);
    }
  } else {
    testtime::WaitUntil([&] {
      t->cb_pump(nullptr);
      return !t->cb_in_lobby(nullptr);
    }, 20);
  }
  recomp_netplay_host_shutdown();
  _exit(0);
}

TEST(HostSelfTest, RefusesAnUnknownRoleWithoutConnecting) {
  ExpectPassesInChild([] {
    RecompLauncherCNetplayLaunch launch;
    // Comes before init on purpose: without a config the call has to fail even for a valid role.
    EXPECT_EQ(recomp_netplay_host_auto_launch("host", nullptr, "Room", 1000, &launch), -1);  // not initialised
    RecompNetplayHostConfig c{};
    c.game_id = "game";
    ASSERT_EQ(recomp_netplay_host_init(&c), 0);
    LobbyServer::Options o;
    o.script = true;
    LobbyServer server(o);
    recomp_netplay_host_callbacks()->cb_set_url(nullptr, server.Url("/lobby").c_str());
    // Role names are compared exactly, so "Host" is as unknown as "spectator".
    for (const char *role : {"spectator", "", "Host"})
      EXPECT_EQ(recomp_netplay_host_auto_launch(role, nullptr, "Room", 1000, &launch), -1) << role;
    EXPECT_EQ(recomp_netplay_host_auto_launch("guest", nullptr, "", 1000, &launch), -1);
    EXPECT_EQ(recomp_netplay_host_auto_launch("guest", nullptr, "Room", 1000, nullptr), -1);
    // The server would see the upgrade request of any attempt to connect. None within 200 ms shows
    // that the arguments were refused before the network was touched.
    EXPECT_FALSE(server.WaitUpgrade(200));
    EXPECT_EQ(rnet_lobby_connected(), 0);
    recomp_netplay_host_shutdown();
  });
}

// The two sides of a self-test run as fresh runs of the current test, at
// once (forks from two threads could copy locks another thread holds):
// QUILLFEN_TEST_SIDE holds the role and the server's URL. Inside such a run,
// RunSideIfAsked runs the side, which ends the process.
void RunSideIfAsked(const char *role, const std::function<void(const std::string &url)> &side) {
  const char *v = getenv("QUILLFEN_TEST_SIDE");
  const size_t n = strlen(role);
  if (!v || strncmp(v, role, n) != 0 || v[n] != ' ') return;
  side(v + n + 1);
  // Flushes all open streams, since _exit skips that step.
  fflush(nullptr);
  _exit(0);
}

// Runs one side per role at once, in that order; what each wrote.
std::vector<ChildResult> RunSidesOf(const std::string &url, const std::vector<std::string> &roles) {
  hostenv::TempDir dir;
  std::vector<pid_t> pids;
  // The output files are named by index because a role can occur twice, as with two guests.
  for (size_t i = 0; i < roles.size(); i++)
    pids.push_back(freshprocess::StartFreshProcess("QUILLFEN_TEST_SIDE", roles[i] + " " + url,
                                                   dir / (std::to_string(i) + ".txt")));
  std::vector<ChildResult> out;
  for (size_t i = 0; i < roles.size(); i++) {
    int status = 0;
    // A side that could not be started has no valid pid and is not waited for. It is recorded like
    // one killed by a signal: not exited, status -1.
    const bool ended = pids[i] > 0 && waitpid(pids[i], &status, 0) == pids[i];
    out.push_back({ended && WIFEXITED(status), ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1,
                   hostenv::ReadFile(dir / (std::to_string(i) + ".txt"))});
  }
  return out;
}

void RunSides(const std::string &url, ChildResult *guest, ChildResult *host) {
  // The guest is started first, so it may well look for the room before the host has made it and
  // has to keep looking.
  std::vector<ChildResult> r = RunSidesOf(url, {"guest", "host"});
  *guest = r[0];
  *host = r[1];
}

TEST(HostSelfTest, GuestWithoutTheRoomTimesOut) {
  LobbyServer::Options o;
  o.rooms = true;
  LobbyServer server(o);
  // One side is enough here: no host ever creates the room, and the guest gives up after its 1000
  // ms with -10.
  ChildResult r = RunInChild([&] { SelfTestSide(server.Url("/lobby"), "guest", 1000); });
  EXPECT_NE(r.out.find("rc=-10 "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("[netplay selftest] role=guest stage=launch_timeout"), std::string::npos) << r.out;
}

TEST(HostSelfTest, HostAndGuestFillOneLaunch) {
  RunSideIfAsked("guest", [](const std::string &url) { SelfTestSide(url, "guest", 20000); });
  RunSideIfAsked("host", [](const std::string &url) { SelfTestSide(url, "host", 20000); });
  LobbyServer::Options o;
  o.rooms = true;
  LobbyServer server(o);
  ChildResult guest, host;
  RunSides(server.Url("/lobby"), &guest, &host);
  ASSERT_NE(host.out.find("rc=0 "), std::string::npos) << host.out;
  ASSERT_NE(guest.out.find("rc=0 "), std::string::npos) << guest.out;
  // Starts at the "rc=0 " record, so an earlier log line with the same key is passed over. In
  // "rc=0 slot=1 session=..." the key is found at 5, the value begins at 10 and the space is at
  // 11, so the length is 11 - 5 - 4 - 1 = 1.
  auto field = [](const std::string &out, const std::string &key) {
    size_t at = out.find("rc=0 ");
    at = out.find(key + "=", at);
    return out.substr(at + key.size() + 1, out.find(' ', at) - at - key.size() - 1);
  };
  EXPECT_EQ(field(host.out, "session"), field(guest.out, "session"));
  EXPECT_NE(field(host.out, "slot"), field(guest.out, "slot"));
  // Two seated players take slots 0 and 1, so the mask is 1 + 2 = 3.
  EXPECT_EQ(field(host.out, "mask"), "3");
  EXPECT_EQ(field(host.out, "bind"), "0.0.0.0:7777");
  EXPECT_EQ(field(guest.out, "peer"), "127.0.0.1:7777");  // the host's bind port
  EXPECT_NE(host.out.find("[netplay selftest] role=host stage=start_sent"), std::string::npos) << host.out;
  EXPECT_NE(guest.out.find("[netplay selftest] role=guest stage=join_sent"), std::string::npos) << guest.out;
  EXPECT_NE(guest.out.find("[netplay selftest] role=guest stage=launch slot="), std::string::npos) << guest.out;
}

// A side's table for the game "game" 1.0 in rooms of max_players seats,
// towards the lobby at url, the match between the endpoints the server
// names (no ICE agents: they would gather beyond the loopback).
const RecompLauncherCNetplayCallbacks *StartSide(const std::string &url, int max_players) {
  RecompNetplayHostConfig c{};
  c.game_id = "game";
  c.game_version = "1.0";
  c.max_players = max_players;
  c.lan_lobby_file = "/nonexistent-dir/netplay_lan_lobby.txt";
  if (recomp_netplay_host_init(&c) != 0) _exit(90);
  const RecompLauncherCNetplayCallbacks *t = T();
  t->cb_set_url(nullptr, url.c_str());
  t->cb_relay_via_ice_set(nullptr, 0);
  return t;
}

// One member of a three-seat online room: the lobby step as the launcher
// takes it (its launch line gives digests of the keys); exits 0 once it
// has a launch.
void KeyedRoomSide(const std::string &url, bool host) {
  const RecompLauncherCNetplayCallbacks *t = StartSide(url, 3);
  RecompLauncherCSettings settings;
  memset(&settings, 0, sizeof(settings));
  const int rc = lobbystep::Run(t, host, 3, testtime::Milliseconds(20000), &settings);
  // A guest with its launch says so in the room's chat, then stays until
  // the host has closed the room; the host stays until both have said so.
  if (!host) rnet_lobby_send_chat("launched");
  // Both kinds of member keep pumping while they wait. The guest is done when the host's shutdown
  // has closed the room, which makes the host the one that decides when everybody ends.
  testtime::WaitUntil([&] {
    t->cb_pump(nullptr);
    if (!host) return !t->cb_in_lobby(nullptr);
    RNetLobbyChatLine line;
    int told = 0;
    // Counts through the whole chat again on every pass, with told starting from 0, so a line is
    // not counted twice. The host's own lines are left out, and two guests make 2.
    for (int i = 0; rnet_lobby_chat_get(i, &line); i++) told += !line.is_self && strcmp(line.text, "launched") == 0;
    return told == 2;
  }, 20);
  recomp_netplay_host_shutdown();
  // Hands the result of the lobby step to the parent, which accepts a status of 0 alone.
  _exit(rc == 0 ? 0 : 1);
}

// The host of a three-seat online room hands each guest a key of its own
// (none is another's or the host's), and its launch record names, for each
// guest's session slot, that guest's key and no other.
TEST(HostSelfTest, EachGuestHoldsItsOwnKeyAndTheHostsLaunchNamesItsSlot) {
  RunSideIfAsked("guest", [](const std::string &url) { KeyedRoomSide(url, false); });
  RunSideIfAsked("host", [](const std::string &url) { KeyedRoomSide(url, true); });
  LobbyServer::Options o;
  o.rooms = true;
  LobbyServer server(o);
  // The order fixes the indices used below: 0 is the host, 1 and 2 are the guests.
  std::vector<ChildResult> r = RunSidesOf(server.Url("/lobby"), {"host", "guest", "guest"});
  auto field = [&](size_t side, const std::string &key) {
    return lobbystep::Field(r[side].out, "lobby launch slot=", key);
  };
  for (size_t i = 0; i < r.size(); i++) {
    ASSERT_TRUE(r[i].exited && r[i].status == 0) << r[i].out;
    EXPECT_EQ(field(i, "keyed"), "1") << r[i].out;
  }
  // A set drops equal values, so three entries prove three different keys.
  const std::set<std::string> keys = {field(0, "key"), field(1, "key"), field(2, "key")};
  EXPECT_EQ(keys.size(), 3u) << "a key held twice";
  std::set<std::string> guest_slots;
  for (size_t g : {1, 2}) {
    const std::string slot = field(g, "slot");
    guest_slots.insert(slot);
    // The host's launch line has a field per slot. For the guest in slot 1 it reads "slot1", and
    // its value must equal the key which that guest printed for itself.
    EXPECT_EQ(field(0, "slot" + slot), field(g, "key")) << "slot " << slot << "\n" << r[0].out;
  }
  EXPECT_EQ(guest_slots, (std::set<std::string>{"1", "2"}));
  // Slot 0 is the host's own, for which it names no key, and slot 3 lies beyond the three seats.
  for (const char *none : {"slot0", "slot3"}) EXPECT_EQ(field(0, none), "") << r[0].out;
}

}  // namespace

namespace {

// One side of a room whose host and guest chose different ROM images: the
// guest ("bbbb...") cannot ready and says so in the chat; the host ("aaaa...")
// finds its start held, then picks the guest's image and starts.
void RomSide(const std::string &url, bool host) {
  const RecompLauncherCNetplayCallbacks *t = StartSide(url, 2);
  t->cb_set_player_name(nullptr, host ? "Hal" : "Gus");
  const std::string a(64, 'a'), b(64, 'b');
  char line[256];
  t->cb_local_rom_set(nullptr, host ? a.c_str() : b.c_str(), line, sizeof(line));
  if (t->cb_connect(nullptr) != 0) _exit(91);
  if (!PumpUntil([] { return rnet_lobby_ready() == 1; }, 10000)) _exit(92);
  RecompLauncherCSettings settings{};
  if (host) {
    char endpoint[64] = "0.0.0.0:7777";
    if (t->cb_create(nullptr, "Rom Room", endpoint, nullptr, &settings, 0, 2) != 0) _exit(93);
    if (!PumpUntil([t] { return t->cb_member_count(nullptr) == 2; }, 15000)) _exit(94);
    // The host must not change its image before the guest has seen the refusal, or the guest would
    // wait in vain for a difference that is already gone. The chat line "refused" is the guest's
    // word that it has.
    const bool told = PumpUntil(
        [t] {
          RecompLauncherCNetplayChatLine chat;
          for (int i = 0; i < t->cb_chat_count(nullptr); i++)
            if (t->cb_chat_get(nullptr, i, &chat) && strcmp(chat.text, "refused") == 0) return true;
          return false;
        },
        15000);
    if (!told) _exit(95);
    RecompLauncherCNetplayMember guest{};
    t->cb_member_get(nullptr, 1, &guest);
    // Expected to fail while the images differ. The error is printed and then cleared, so that it
    // cannot be taken for the result of the second start.
    const int start = t->cb_request_start(nullptr, &settings);
    printf("held start=%d error=%s guest_ready=%d\n", start, t->cb_last_error(nullptr), guest.ready);
    t->cb_clear_last_error(nullptr);
    // From here on both sides name the same image. The guest has to notice this and become ready
    // again before the start can go through, which is what the next wait is for.
    t->cb_local_rom_set(nullptr, b.c_str(), line, sizeof(line));
    if (!PumpUntil([t] { return t->cb_all_ready(nullptr) == 1; }, 15000)) _exit(96);
    printf("start=%d\n", t->cb_request_start(nullptr, &settings));
    printf("launch=%d\n", PumpUntil([t] { return t->cb_launch_pending(nullptr) == 1; }, 10000) ? 1 : 0);
    PumpUntil([] { return false; }, 1500);  // the guest reads its launch first
  } else {
    const bool joined = PumpUntil(
        [t] {
          // Static, so the time survives from one pass to the next. The first pass asks at once,
          // since next is 0, and later ones at least 500 ms apart, though the condition runs every
          // few milliseconds.
          static uint64_t next;
          if (rnet_os_monotonic_ms() >= next) {
            t->cb_request_list(nullptr);
            next = rnet_os_monotonic_ms() + 500;
          }
          RecompLauncherCNetplayLobby row;
          // The room is found by name because its id is drawn by the lobby. The join is part of
          // the condition, so a refused join is tried again on a later pass.
          for (int i = 0; i < t->cb_list_count(nullptr); i++)
            if (t->cb_list_get(nullptr, i, &row) && strcmp(row.display_name, "Rom Room") == 0)
              return t->cb_join(nullptr, row.lobby_id, "", "") == 0;
          return false;
        },
        15000);
    if (!joined) _exit(93);
    // The same image is set again on each pass: the call returns 1 with the reason in line once
    // the host's differing image is known, and 0 when there is no objection.
    if (!PumpUntil([&] { return t->cb_local_rom_set(nullptr, b.c_str(), line, sizeof(line)) == 1; }, 15000)) _exit(94);
    printf("refusal=%s local_ready=%d\n", line, t->cb_local_ready(nullptr));
    // Written out now, because the _exit(95) below would drop it from the buffer.
    fflush(stdout);
    t->cb_chat_send(nullptr, "refused");
    if (!PumpUntil([&] { return t->cb_local_rom_set(nullptr, b.c_str(), line, sizeof(line)) == 0; }, 15000)) _exit(95);
    printf("cleared\n");
    printf("launch=%d\n", PumpUntil([t] { return t->cb_launch_pending(nullptr) == 1; }, 20000) ? 1 : 0);
  }
  fflush(stdout);
  recomp_netplay_host_shutdown();
  _exit(0);
}

TEST(HostSelfTest, AGuestWithAnotherRomHoldsTheStartUntilTheImagesAgree) {
  RunSideIfAsked("guest", [](const std::string &url) { RomSide(url, false); });
  RunSideIfAsked("host", [](const std::string &url) { RomSide(url, true); });
  LobbyServer::Options o;
  o.rooms = true;
  LobbyServer server(o);
  ChildResult guest, host;
  RunSides(server.Url("/lobby"), &guest, &host);
  ASSERT_TRUE(host.exited && host.status == 0) << host.status << "\n" << host.out;
  ASSERT_TRUE(guest.exited && guest.status == 0) << guest.status << "\n" << guest.out;
  // The message shows the first eight characters of each 64-character digest. The three escaped
  // bytes are a dash in UTF-8.
  EXPECT_NE(guest.out.find("refusal=ROM images differ (yours bbbbbbbb, the host's aaaaaaaa) \xe2\x80\x94 every player "
                           "needs the same dump of the game"),
            std::string::npos)
      << guest.out;
  EXPECT_NE(guest.out.find("local_ready=0"), std::string::npos) << guest.out;
  EXPECT_NE(host.out.find("held start=-1 error=peer_not_ready guest_ready=0"), std::string::npos) << host.out;
  // The newlines on both sides ask for a whole line, which keeps this apart from the "held start="
  // line.
  EXPECT_NE(host.out.find("\nstart=0\n"), std::string::npos) << host.out;
  EXPECT_NE(host.out.find("launch=1"), std::string::npos) << host.out;
  EXPECT_NE(guest.out.find("cleared\n"), std::string::npos) << guest.out;
  EXPECT_NE(guest.out.find("launch=1"), std::string::npos) << guest.out;
}

// The first line refusing a launch, and the same with the session id
// (the room's, drawn by the lobby) written N.
std::string RefusalLine(const std::string &out) {
  // Returns the line without its newline, or an empty text when nothing was refused, so the
  // comparisons that follow fail instead of passing by accident.
  const size_t at = out.find("netplay: refusing to launch session ");
  return at == std::string::npos ? "" : out.substr(at, out.find('\n', at) - at);
}
// Replaces the first run of digits: "session 4821 - the host" becomes "session N - the host".
// Later numbers in the line stay, and a line without digits comes back unchanged.
std::string SessionAsN(const std::string &line) {
  const size_t at = line.find_first_of("0123456789");
  if (at == std::string::npos) return line;
  return line.substr(0, at) + "N" + line.substr(line.find_first_not_of("0123456789", at));
}

TEST(HostSelfTest, AGuestWithoutModSupportRefusesAModdedRoomOnce) {
  RunSideIfAsked("guest", [](const std::string &url) { SelfTestSide(url, "guest", 8000); });
  RunSideIfAsked("host", [](const std::string &url) { SelfTestSide(url, "host", 8000, true); });
  LobbyServer::Options o;
  o.rooms = true;
  LobbyServer server(o);
  ChildResult guest, host;
  RunSides(server.Url("/lobby"), &guest, &host);
  // The host gets its launch in spite of the refusal: the guest decides for itself and fails with
  // -11 on its own side.
  EXPECT_NE(host.out.find("rc=0 "), std::string::npos) << host.out;
  EXPECT_NE(host.out.find("download=-1 lobby_mods=0"), std::string::npos) << host.out;
  EXPECT_NE(guest.out.find("rc=-11 "), std::string::npos) << guest.out;
  EXPECT_NE(guest.out.find("stage=invalid_launch members=2 ready=1 in_lobby=1 error=mods_unsupported"),
            std::string::npos)
      << guest.out;
  const std::string line = RefusalLine(guest.out);
  EXPECT_EQ(SessionAsN(line), "netplay: refusing to launch session N - the host requires mods and this build has no "
                              "mod support")
      << guest.out;
  // Searches for the same line again behind its first occurrence. The line still holds the real
  // session id, so this covers repeats for that session.
  EXPECT_EQ(guest.out.find(line, guest.out.find(line) + 1), std::string::npos);
}

TEST_F(HostTable, LanPlanGivesARowPerFeature) {
  ExpectPassesInChild([&] {
    RecompNetplayModHooks hooks = MatchingMods();
    // Without a check hook the layer cannot tell whether a set matches, so both rows below carry
    // the "no mod support" status and count as missing, although the plan comes from this very
    // side.
    hooks.check_set = nullptr;
    config_.mods = &hooks;
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    ASSERT_EQ(CreateLan(), 0);
    // The package's features "a,b" are split into a row each. plan_features names the row's own
    // feature, while set_features lists all those the set has for the package, one per line.
    ASSERT_EQ(T()->cb_lobby_mods_count(nullptr), 2);
    RecompLauncherCNetplayLobbyMod row;
    ASSERT_EQ(T()->cb_lobby_mods_get(nullptr, 0, &row), 1);
    EXPECT_STREQ(row.id, "pkg");
    EXPECT_STREQ(row.version, "1.0");
    EXPECT_STREQ(row.plan_features, "a");
    EXPECT_STREQ(row.set_features, "a\nb\n");
    EXPECT_STREQ(row.status, "this build has no mod support");
    ASSERT_EQ(T()->cb_lobby_mods_get(nullptr, 1, &row), 1);
    EXPECT_STREQ(row.plan_features, "b");
    EXPECT_EQ(T()->cb_lobby_mods_get(nullptr, 2, &row), 0);
    EXPECT_EQ(T()->cb_lobby_mods_missing(nullptr), 2);
    T()->cb_leave(nullptr);
    recomp_netplay_host_shutdown();
  });
}

}  // namespace

namespace {

// Pumps the table for ms; on a guest every pending launch is filled.
int PumpFilling(const RecompLauncherCNetplayCallbacks *t, int ms) {
  int fills = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    t->cb_pump(nullptr);
    if (t->cb_launch_pending(nullptr)) {
      RecompLauncherCNetplayLaunch launch;
      t->cb_fill_launch(nullptr, &launch);
      fills++;
    }
    usleep(5000);
  }
  return fills;
}

TEST(HostSelfTest, ARefusalIsReportedOncePerSession) {
  RunSideIfAsked("guest", [](const std::string &url) {
    RecompNetplayHostConfig c{};
    c.game_id = "game";
    c.game_version = "1.0";
    c.auto_ready = 1;
    if (recomp_netplay_host_init(&c) != 0) _exit(90);
    const RecompLauncherCNetplayCallbacks *t = recomp_netplay_host_callbacks();
    t->cb_set_url(nullptr, url.c_str());
    t->cb_relay_via_ice_set(nullptr, 0);
    RecompLauncherCNetplayLaunch launch;
    int rc = recomp_netplay_host_auto_launch("guest", nullptr, "Selftest Room", 8000, &launch);
    // Keeps filling after the first refusal for longer than the host needs for its restarts, which
    // take about four times 400 ms, so the later starts fall within this time.
    printf("rc=%d fills=%d\n", rc, PumpFilling(t, 2500));
    fflush(stdout);
    _exit(0);
  });
  RunSideIfAsked("host", [](const std::string &url) {
    static RecompNetplayModHooks hooks = MatchingMods();
    hooks.plan_rows = nullptr;
    RecompNetplayHostConfig c{};
    c.game_id = "game";
    c.game_version = "1.0";
    c.mods = &hooks;
    if (recomp_netplay_host_init(&c) != 0) _exit(90);
    const RecompLauncherCNetplayCallbacks *t = recomp_netplay_host_callbacks();
    t->cb_set_url(nullptr, url.c_str());
    t->cb_relay_via_ice_set(nullptr, 0);
    RecompLauncherCNetplayLaunch launch;
    int rc = recomp_netplay_host_auto_launch("host", nullptr, "Selftest Room", 8000, &launch);
    printf("rc=%d\n", rc);
    for (int i = 0; i < 3; i++) {
      // Takes the finished launch away before the room is started anew. The pumping in between
      // lets the previous start reach the guest.
      t->cb_clear_launch_pending(nullptr);
      PumpFilling(t, 400);
      printf("restart=%d\n", t->cb_request_start(nullptr, nullptr));
    }
    PumpFilling(t, 400);
    fflush(stdout);
    _exit(0);
  });
  LobbyServer::Options o;
  o.rooms = true;
  LobbyServer server(o);
  ChildResult guest, host;
  RunSides(server.Url("/lobby"), &guest, &host);
  ASSERT_NE(host.out.find("rc=0"), std::string::npos) << host.out;
  ASSERT_NE(guest.out.find("rc=-11 fills="), std::string::npos) << guest.out;
  EXPECT_EQ(guest.out.find("fills=0"), std::string::npos) << guest.out;  // later starts reached the guest
  const std::string line = RefusalLine(guest.out);
  ASSERT_EQ(SessionAsN(line).rfind("netplay: refusing to launch session N - the host requires mods", 0), 0u)
      << guest.out;
  // The guest was asked to fill the launch many times in the same session, yet this line may stand
  // in its output just once.
  EXPECT_EQ(guest.out.find(line, guest.out.find(line) + 1), std::string::npos) << guest.out;
}

}  // namespace

namespace {

// Every room member of an online room reaches the launcher with its seat,
// name, ready flag, host and local marks, latency, country and readiness
// for the room's mods.
TEST_F(HostTable, OnlineMembersReachTheLauncherWithTheirSeatsAndMarks) {
  ExpectPassesInChild([&] {
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    LobbyServer::Options o;
    o.script = true;
    LobbyServer server(o);
    Welcome(server);
    server.SendText(
        "{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"player_count\":3,\"max_slots\":4,"
        "\"local_slot\":1,\"match_caps\":{\"v\":1,\"mod_plan\":[{\"id\":\"arena\",\"ver\":\"1.0\"}]},"
        "\"slots\":[{\"slot\":0,\"player_id\":\"h\",\"display_name\":\"Hana\",\"ready\":true,\"country\":\"NZ\","
        "\"mod_offer\":{\"pkgs\":[{\"id\":\"arena\",\"ver\":\"1.0\"}]}},"
        "{\"slot\":1,\"player_id\":\"me\",\"display_name\":\"Mo\",\"ready\":false},"
        "{\"slot\":3,\"player_id\":\"g\",\"display_name\":\"Gil\",\"ready\":true}],"
        "\"spectators\":[{\"slot\":64,\"player_id\":\"s\",\"display_name\":\"Sal\"}]}");
    // This signal carries the latency that "g" reports, 57 ms. Members without such a signal show
    // -1.
    server.SendText("{\"op\":\"signal\",\"type\":102,\"text\":\"57\",\"from_player_id\":\"g\"}");
    // Waits for the effect of the later frame, so the room from the earlier one is complete as
    // well. Index 2 is Gil on seat 3: the index counts the listed members and skips the empty seat
    // 2.
    ASSERT_TRUE(PumpUntil([] {
      RecompLauncherCNetplayMember m;
      return T()->cb_member_count(nullptr) == 4 && T()->cb_member_get(nullptr, 2, &m) && m.latency_ms == 57;
    }));
    // Hana's offer lists arena 1.0, so she lacks nothing. The others sent no offer and count as
    // lacking the planned package, the spectator included. The host and local marks follow from
    // the player ids "h" and "me".
    struct Want {
      int seat;
      const char *name;
      int ready, is_host, latency, is_local, spectator;
      const char *country;
      int missing_mods;
      const char *missing;
    } want[] = {
        {0, "Hana", 1, 1, -1, 0, 0, "NZ", 0, ""},
        {1, "Mo", 0, 0, -1, 1, 0, "", 1, "arena@1.0"},
        {3, "Gil", 1, 0, 57, 0, 0, "", 1, "arena@1.0"},
        {64, "Sal", 0, 0, -1, 0, 1, "", 1, "arena@1.0"},
    };
    for (int i = 0; i < 4; i++) {
      SCOPED_TRACE(want[i].name);
      RecompLauncherCNetplayMember m;
      // Fills the row with a pattern that is not zero, so a field the table forgets to write fails
      // its check instead of passing as 0 or empty.
      memset(&m, 0x5a, sizeof(m));
      ASSERT_EQ(T()->cb_member_get(nullptr, i, &m), 1);
      EXPECT_EQ(m.seat, want[i].seat);
      EXPECT_STREQ(m.name, want[i].name);
      EXPECT_EQ(m.ready, want[i].ready);
      EXPECT_EQ(m.is_host, want[i].is_host);
      EXPECT_EQ(m.latency_ms, want[i].latency);
      EXPECT_EQ(m.is_local, want[i].is_local);
      EXPECT_EQ(m.spectator, want[i].spectator);
      EXPECT_STREQ(m.country, want[i].country);
      EXPECT_EQ(m.mods_known, 1);
      EXPECT_EQ(m.missing_mods, want[i].missing_mods);
      EXPECT_STREQ(m.missing_files_text, want[i].missing);
      EXPECT_STREQ(m.account_id, "");
    }
    RecompLauncherCNetplayMember past;
    memset(&past, 0x5a, sizeof(past));
    EXPECT_EQ(T()->cb_member_get(nullptr, 4, &past), 0);
    EXPECT_EQ(past.seat, 0);  // zeroed before the index was looked up
    EXPECT_EQ(T()->cb_member_get(nullptr, -1, &past), 0);
    recomp_netplay_host_shutdown();
  });
}

// The host's relay over plain UDP reports to the room: the host sees where
// it carries the match and how many guests reach it.
TEST_F(HostTable, TheHostRelayStatusReachesTheRoom) {
  ExpectPassesInChild([&] {
    const std::string relay_at = netplay_test::Loopback(netplay_test::FreeLoopbackPorts(1)[0]);
    // Both variables are set before init. The address is given here and the router is not asked,
    // which the status later shows as "(env)".
    setenv("RNET_HOST_RELAY_NO_ROUTER", "1", 1);
    setenv("RNET_HOST_RELAY_ENDPOINT", relay_at.c_str(), 1);
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    LobbyServer::Options o;
    o.script = true;
    LobbyServer server(o);
    Welcome(server);
    char bind[64];
    snprintf(bind, sizeof(bind), "%s", netplay_test::Loopback(netplay_test::FreeLoopbackPorts(1)[0]).c_str());
    ASSERT_EQ(T()->cb_create(nullptr, "Den", bind, "", nullptr, 0, 2), 0);
    char out[512];
    EXPECT_EQ(T()->cb_relay_status(nullptr, out, sizeof(out)), 0);  // no room yet
    // The room already holds a guest whose path is direct and fresh, so it counts as reached: 1 of
    // 1. As nobody is left out, the text ends without the sentence about the lobby server's relay.
    server.SendText(
        "{\"op\":\"created\",\"lobby_id\":\"R\",\"host_player_id\":\"me\",\"local_slot\":0,\"player_count\":2,"
        "\"match_caps\":{\"v\":1,\"relay\":\"host\"},"
        "\"slots\":[{\"slot\":0,\"player_id\":\"me\",\"display_name\":\"Mo\"},"
        "{\"slot\":1,\"player_id\":\"g\",\"display_name\":\"Gil\",\"path\":\"direct\",\"path_fresh\":true}]}");
    const std::string want =
        "You carry the match at " + relay_at + " (env). Guests who can reach you: 1 of 1.";
    std::string got;
    // The status may go through other texts first, so the wait asks for the exact one. The last
    // text seen stays in got for the failure message.
    EXPECT_TRUE(PumpUntil([&] {
      if (T()->cb_relay_status(nullptr, out, sizeof(out)) != 1) return false;
      got = out;
      return got == want;
    }))
        << got;
    recomp_netplay_host_shutdown();
  });
}

// The room host's ("h") key for the next match, which a guest needs before
// it takes the launch.
std::string HostKeySignal() {
  return "{\"op\":\"signal\",\"type\":140,\"from_player_id\":\"h\","
         "\"text\":\"00112233445566778899aabbccddeeff\"}";
}

// Back in the room after a match: the player is ready again as the game
// asks and the launch that started the match no longer waits.
TEST_F(HostTable, RematchReadiesThePlayerAgainAndClearsTheLaunch) {
  for (int ready_on_rematch : {1, 0}) {
    SCOPED_TRACE(ready_on_rematch);
    ExpectPassesInChild([&] {
      config_.ready_on_rematch = (uint32_t)ready_on_rematch;
      ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
      LobbyServer::Options o;
      o.script = true;
      LobbyServer server(o);
      Welcome(server);
      // Shared by the joined and the launch frames, so both describe the same room. The local
      // player sits in slot 1 and is not ready.
      const std::string room =
          "\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"local_slot\":1,\"player_count\":2,\"session_id\":7,"
          "\"host_endpoint\":\"127.0.0.1:7001\",\"guest_endpoint\":\"127.0.0.1:7002\","
          "\"slots\":[{\"slot\":0,\"player_id\":\"h\",\"ready\":true},{\"slot\":1,\"player_id\":\"me\"}]";
      const std::string bind = netplay_test::Loopback(netplay_test::FreeLoopbackPorts(1)[0]);
      ASSERT_EQ(T()->cb_join(nullptr, "R", "", bind.c_str()), 0);
      server.SendText("{\"op\":\"joined\"," + room + "}");
      ASSERT_TRUE(PumpUntil([] { return T()->cb_in_lobby(nullptr) == 1; }));
      // Sent between the two other frames: the player must be in the room for the host's key to
      // count, and the launch is not taken without it.
      server.SendText(HostKeySignal());
      server.SendText("{\"op\":\"launch\",\"transport\":\"direct\"," + room + "}");
      ASSERT_TRUE(PumpUntil([] { return T()->cb_launch_pending(nullptr) == 1; }));
      // A set_ready may have gone out earlier, so the test waits for the count to grow past this
      // and does not take an old frame for the new one.
      const size_t before = FramesWith(server, "set_ready");
      EXPECT_EQ(recomp_netplay_host_prepare_rematch(), 0);
      EXPECT_EQ(T()->cb_launch_pending(nullptr), 0);
      ASSERT_TRUE(PumpUntil([&] { return FramesWith(server, "set_ready") > before; }));
      std::string last;
      // Runs through all frames and keeps the last match, which is the one the rematch caused.
      for (const std::string &f : server.Frames())
        if (f.find("\"op\":\"set_ready\"") != std::string::npos) last = f;
      EXPECT_NE(last.find(ready_on_rematch ? "\"ready\":true" : "\"ready\":false"), std::string::npos) << last;
      recomp_netplay_host_shutdown();
    });
  }
}

// Init starts from nothing: the lobby address the launcher gave before is
// forgotten with the rest of the layer's state.
TEST_F(HostTable, InitForgetsTheLauncherLobbyAddress) {
  ExpectPassesInChild([&] {
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    T()->cb_set_url(nullptr, "ws://127.0.0.1:9/elsewhere");
    EXPECT_STREQ(T()->cb_default_url(nullptr), "ws://127.0.0.1:9/elsewhere");
    recomp_netplay_host_shutdown();
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    // The address set before the shutdown is gone, and the lobby client's own default is back.
    EXPECT_STREQ(T()->cb_default_url(nullptr), rnet_lobby_default_url());
    recomp_netplay_host_shutdown();
  });
}

}  // namespace

namespace {

// A room with more seats than players starts a match of its seated players:
// a session that waited for the empty seats would never start.
TEST_F(HostTable, ARoomWithEmptySeatsStartsWithItsSeatedPlayers) {
  ExpectPassesInChild([&] {
    // In this mode slots equal seats. The players sit on 0 and 1, so the match has two slots and
    // the mask 1 + 2 = 3, although the room offers four seats.
    config_.slot_to_seat_mode = 1;
    ASSERT_EQ(recomp_netplay_host_init(&config_), 0);
    LobbyServer::Options o;
    o.script = true;
    LobbyServer server(o);
    Welcome(server);
    const std::string room =
        "\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"local_slot\":1,\"player_count\":2,\"max_slots\":4,"
        "\"session_id\":9,\"host_endpoint\":\"127.0.0.1:7001\",\"guest_endpoint\":\"127.0.0.1:7002\","
        "\"match_caps\":{\"v\":1},"
        "\"slots\":[{\"slot\":0,\"player_id\":\"h\",\"ready\":true},{\"slot\":1,\"player_id\":\"me\",\"ready\":true}]";
    const std::string bind = netplay_test::Loopback(netplay_test::FreeLoopbackPorts(1)[0]);
    ASSERT_EQ(T()->cb_join(nullptr, "R", "", bind.c_str()), 0);
    server.SendText("{\"op\":\"joined\"," + room + "}");
    server.SendText(HostKeySignal());
    server.SendText("{\"op\":\"launch\",\"transport\":\"direct\"," + room + "}");
    ASSERT_TRUE(PumpUntil([] { return T()->cb_launch_pending(nullptr) == 1; }));
    RecompLauncherCNetplayLaunch l;
    memset(&l, 0, sizeof(l));
    ASSERT_EQ(T()->cb_fill_launch(nullptr, &l), 1);
    EXPECT_EQ(l.session_slots, 2);
    EXPECT_EQ(l.players, 2);
    EXPECT_EQ(l.active_mask, 3u);
    EXPECT_EQ(l.local_slot, 1);
    recomp_netplay_host_shutdown();
  });
}

}  // namespace
