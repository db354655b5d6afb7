// Mod readiness of room members, refused joins that name missing mods, and
// a package fetched from the room's host over a libnice link on 127.0.0.1
// (the guest in a forked child with its own lobby client).
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "netplay/rnet_ice_xfer.h"
#include "netplay/rnet_lobby.h"
#include "support/lobby_server.h"
#include "host/host_test_env.h"

namespace {


// Both hooks use this size: the exporter allocates it and the installer demands it.
constexpr uint64_t kPackageSize = 300000;

// The value depends on the position, so shifted or swapped bytes are noticed in most places. Index
// 0 gives 7, index 1 gives 38, and index 9 gives 286, which the cast cuts to 30. The pattern
// repeats after 256 bytes.
uint8_t PatternByte(uint64_t i) { return (uint8_t)(i * 31 + 7); }

// Counts calls in this process only; the guest, being a separate process, has its own copy.
int g_exports = 0;
// The host's export hook. On success it returns 1 and hands over a malloc'd block, which FreeBlob
// releases; on an unknown package it returns 0 with a text and leaves the block unset.
int ExportArena(const char *id, const char *version, uint8_t **blob, uint64_t *length, char *sha, char *error,
                void *) {
  // Counted before the package is checked, so a call for a wrong package would show up in the
  // total as well.
  ++g_exports;
  if (strcmp(id, "arena") != 0 || strcmp(version, "1.0") != 0) {
    snprintf(error, 192, "unknown package");
    return 0;
  }
  *blob = (uint8_t *)malloc(kPackageSize);
  for (uint64_t i = 0; i < kPackageSize; ++i) (*blob)[i] = PatternByte(i);
  *length = kPackageSize;
  // The text is 64 times 'c' plus the terminator, hence 65. It is not computed from the bytes;
  // InstallArena simply expects the same text.
  snprintf(sha, 65, "%s", std::string(64, 'c').c_str());
  return 1;
}

// Must stay the counterpart of the malloc in ExportArena.
void FreeBlob(uint8_t *blob, void *) { free(blob); }

// Raised only when a package was accepted, so it doubles as the sign that a transfer is complete.
int g_installs = 0;
// The guest's install hook. It compares size, hash text and each byte with what ExportArena
// produces, and reports the installed id and version through the output buffers.
int InstallArena(const uint8_t *blob, uint64_t length, const char *sha, const char *id, const char *version,
                 char *id_out, char *version_out, char *error, void *) {
  bool same = length == kPackageSize && strcmp(sha, std::string(64, 'c').c_str()) == 0;
  // The loop runs only if the length already matched, and it stops at the first byte that differs.
  for (uint64_t i = 0; same && i < length; ++i) same = blob[i] == PatternByte(i);
  if (!same) {
    snprintf(error, 192, "the bytes differ");
    return 0;
  }
  ++g_installs;
  snprintf(id_out, 96, "%s", id);
  snprintf(version_out, 32, "%s", version);
  return 1;
}

// A plan with one package, the one ExportArena knows. The zero initialisation leaves the other
// fields empty, and mod_plan_count must agree with the entries filled in.
RNetMatchCaps PlanCaps() {
  RNetMatchCaps caps = {};
  caps.enabled = 1;
  caps.input_delay = 6;
  caps.mod_plan_count = 1;
  strcpy(caps.mod_plan[0].id, "arena");
  strcpy(caps.mod_plan[0].ver, "1.0");
  strcpy(caps.mod_plan[0].name, "Arena Pack");
  return caps;
}

// Besides the lobby state, this fixture resets the transfer hooks, and it keeps the link's address
// on loopback through an environment variable.
class LobbyModTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rnet_lobby_disconnect();
    rnet_lobby_set_game_identity("Tessaline", "1.2.0");
    rnet_lobby_set_display_name("Host");
    setenv("RNET_HOST_ICE_BIND", "127.0.0.1", 1);
  }
  void TearDown() override {
    // The transfer is cancelled while its hooks are still set; the hooks go next and the
    // connection last.
    rnet_lobby_mod_cancel();
    rnet_lobby_set_mod_transfer_hooks(nullptr, nullptr, nullptr, nullptr);
    rnet_lobby_disconnect();
    unsetenv("RNET_HOST_ICE_BIND");
  }
};

TEST_F(LobbyModTest, GuestFetchesAMissingPackageFromTheHost) {
  LobbyServer::Options options;
  options.rooms = true;
  // A piece of JSON without its braces, for the server to put into its credentials message. Both
  // addresses are on this machine.
  options.turn_keys =
      "\"stun_host\":\"127.0.0.1\",\"stun_port\":9,\"turn_host\":\"127.0.0.1\",\"turn_port\":9,"
      "\"username\":\"u\",\"password\":\"p\"";
  LobbyServer server(options);
  const std::string url = server.Url("/lobby");
  // The guest is this program again, running only its side.
  std::vector<std::string> env = hostenv::EnvironmentForOneTest();
  env.push_back("QUILLFEN_TEST_MOD_GUEST_URL=" + url);
  hostenv::TempDir dir;
  // /proc/self/exe starts this same binary, and the filter limits it to GuestSide. The last two
  // arguments name one log, read once the guest has ended.
  pid_t guest = hostenv::SpawnLogged("/proc/self/exe", {"--gtest_filter=LobbyModTest.GuestSide"}, env,
                                     dir / "guest.txt", dir / "guest.txt");
  ASSERT_GT(guest, 0);
  // The host only gives packages out, so it sets no install hook; the guest does the reverse.
  rnet_lobby_set_mod_transfer_hooks(ExportArena, FreeBlob, nullptr, nullptr);
  ASSERT_EQ(rnet_lobby_connect(url.c_str()), 0);
  // Being ready does not mean that the credentials have come, so both are waited for before the
  // room is opened.
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1 && rnet_lobby_turn_credentials()->valid; }));
  const RNetMatchCaps caps = PlanCaps();
  ASSERT_EQ(rnet_lobby_create("Mods", nullptr, nullptr, "", "127.0.0.1:0", &caps, 2), 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_member_count() == 2; }, 10000));
  // The guest announced no mods: every plan package is missing.
  char who[64], what[160];
  // The result counts missing packages: one guest lacks the plan's one package, which gives 1.
  ASSERT_TRUE(PumpLobbyUntil([&] { return rnet_lobby_match_blocked_by_mods(who, sizeof(who), what, sizeof(what)) == 1; }));
  EXPECT_STREQ(who, "Guest");
  EXPECT_STREQ(what, "arena@1.0");
  int status = 0;
  // The host must be pumped all this time, because it answers the guest's requests and sends the
  // package. The limit is above the guest's own 10000 and 30000 for its two requests together.
  ASSERT_TRUE(PumpLobbyUntil([&] { return waitpid(guest, &status, WNOHANG) == guest; }, 60000));
  const std::string out = hostenv::ReadFile(dir / "guest.txt");
  // The exit status is not enough: a skipped GuestSide would also exit with 0, so the log must say
  // that one test passed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("[  PASSED  ] 1 test") != std::string::npos)
      << out;
  EXPECT_NE(out.find("rnet_lobby: installed arena@1.0 from the host"), std::string::npos) << out;
  // The guest asks twice, but the request for "ghost" is refused by the plan check and must not
  // reach the export hook.
  EXPECT_EQ(g_exports, 1);
  // The host's side of the transfer has to return to idle too: progress -1 and no package id.
  EXPECT_TRUE(PumpLobbyUntil([] { return rnet_lobby_mod_progress() == -1 && rnet_lobby_mod_in_flight()[0] == '\0'; }));
}

// The guest's side, run by the host's test in a process of its own.
void FetchingGuest(const std::string &url) {
  rnet_lobby_disconnect();
  rnet_lobby_set_display_name("Guest");
  // The guest only receives, so the install hook is enough.
  rnet_lobby_set_mod_transfer_hooks(nullptr, nullptr, InstallArena, nullptr);
  ASSERT_TRUE(rnet_lobby_connect(url.c_str()) == 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1 && rnet_lobby_turn_credentials()->valid; }));
  int asks = 0;
  ASSERT_TRUE(PumpLobbyUntil(
      [&] {
        // The host may not have opened its room yet, so the list is asked for again from time to
        // time.
        if (++asks % 100 == 0) rnet_lobby_request_list();
        return rnet_lobby_list_count() == 1;
      },
      8000));
  RNetLobbyRoom room;
  ASSERT_TRUE(rnet_lobby_list_get(0, &room) == 1);
  ASSERT_TRUE(rnet_lobby_join(room.lobby_id, "", "127.0.0.1:0") == 0);
  // The plan is needed as well as the second member, since the missing mods are worked out from
  // it.
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_member_count() == 2 && rnet_lobby_match_caps()->mod_plan_count == 1; }));
  ASSERT_TRUE(rnet_lobby_local_missing_mods() == 1);
  // A package outside the plan is refused by the host.
  ASSERT_TRUE(rnet_lobby_mod_request("ghost", "1.0") == 0);
  // One request runs at a time. While "ghost" is still unanswered, a second request gets -2 and
  // does not replace it.
  ASSERT_TRUE(rnet_lobby_mod_request("arena", "1.0") == -2);
  // As a progress value, -2 means that the transfer failed, and rnet_lobby_mod_failed then gives
  // the reason.
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_mod_progress() == -2; }, 10000));
  char failure[512];
  ASSERT_TRUE(rnet_lobby_mod_failed(failure, sizeof(failure)) == 1);
  ASSERT_TRUE(strcmp(failure, "that mod is not part of this lobby's plan") == 0);
  // The plan's package crosses the direct link and is installed.
  ASSERT_TRUE(rnet_lobby_mod_request("arena", "1.0") == 0);
  ASSERT_TRUE(strcmp(rnet_lobby_mod_in_flight(), "arena") == 0);
  // Waiting for either outcome ends the test at once on a failure, and the next line can print the
  // reason.
  ASSERT_TRUE(PumpLobbyUntil([] { return g_installs == 1 || rnet_lobby_mod_progress() == -2; }, 30000));
  if (rnet_lobby_mod_failed(failure, sizeof(failure))) fprintf(stderr, "guest: transfer failed: %s\n", failure);
  ASSERT_TRUE(g_installs == 1);
  // The earlier refusal of "ghost" must not linger once a later transfer has succeeded.
  ASSERT_TRUE(rnet_lobby_mod_failed(failure, sizeof(failure)) == 0);
  ASSERT_TRUE(rnet_lobby_mod_progress() == -1);
  ASSERT_TRUE(strcmp(rnet_lobby_mod_in_flight(), "") == 0);
  // The predicate is never true, so this just pumps for 50 short rounds, and the link and the
  // lobby connection are still served for a while after the install before the disconnect ends
  // them.
  for (int i = 0; i < 50; ++i) PumpLobbyUntil([] { return false; }, 2);
  rnet_lobby_disconnect();
}

TEST_F(LobbyModTest, GuestSide) {
  const char *url = getenv("QUILLFEN_TEST_MOD_GUEST_URL");
  // In a normal run of the whole program the variable is absent, and the test skips rather than
  // fails.
  if (!url) GTEST_SKIP() << "run by GuestFetchesAMissingPackageFromTheHost";
  FetchingGuest(url);
}

TEST_F(LobbyModTest, ReadinessNeedModsAndTheRelayCap) {
  LobbyServer::Options options;
  options.script = true;
  LobbyServer server(options);
  ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
  ASSERT_TRUE(server.WaitUpgrade(3000));
  server.Send(server.UpgradeAnswer());
  server.SendText("{\"op\":\"welcome\",\"player_id\":\"me\"}");
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));
  // The plan wants pk@2 with the files hd and sfx, and qq@1. The client itself offers both
  // packages, Gil makes no offer, and Hal offers pk@2 but lists sfx under "nf" and has no qq.
  server.SendText(
      "{\"op\":\"created\",\"lobby_id\":\"R\",\"match_caps\":{\"v\":1,\"mod_plan\":[{\"id\":\"pk\",\"ver\":\"2\","
      "\"f\":\"hd,sfx\"},{\"id\":\"qq\",\"ver\":\"1\"}]},\"slots\":[{\"slot\":0,\"player_id\":\"me\",\"mod_offer\":"
      "{\"pkgs\":[{\"id\":\"pk\",\"ver\":\"2\"},{\"id\":\"qq\",\"ver\":\"1\"}]}},{\"slot\":1,\"player_id\":\"g\","
      "\"display_name\":\"Gil\"},{\"slot\":2,\"player_id\":\"h\",\"display_name\":\"Hal\",\"mod_offer\":{\"pkgs\":"
      "[{\"id\":\"pk\",\"ver\":\"2\",\"nf\":\"sfx\"}]}}]}");
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_member_count() == 3; }));
  char who[64], what[160];
  // Gil lacks two packages and Hal one, which makes 3; Hal's missing file is not part of this
  // number. The texts name the first member blocked and the first package that member lacks.
  EXPECT_EQ(rnet_lobby_match_blocked_by_mods(who, sizeof(who), what, sizeof(what)), 3);
  EXPECT_STREQ(who, "Gil");
  EXPECT_STREQ(what, "pk@2");
  EXPECT_EQ(rnet_lobby_local_missing_mods(), 0);
  // Both start at -1 so that a count of 0 is known to have been written by the call.
  int pkgs = -1, files = -1;
  char text[256];
  ASSERT_EQ(rnet_lobby_member_mod_readiness(1, &pkgs, &files, text, sizeof(text)), 1);
  EXPECT_EQ(pkgs, 2);
  // A package that is missing altogether is counted once, and its files are not counted on top.
  EXPECT_EQ(files, 0);
  EXPECT_STREQ(text, "pk@2;qq@1");
  ASSERT_EQ(rnet_lobby_member_mod_readiness(2, &pkgs, &files, text, sizeof(text)), 1);
  EXPECT_EQ(pkgs, 1);
  EXPECT_EQ(files, 1);
  // A missing file is written as package/file and a missing package as id@version, joined by a
  // semicolon.
  EXPECT_STREQ(text, "pk/sfx;qq@1");
  // The room has members at indexes 0 to 2, so 3 finds nobody.
  EXPECT_EQ(rnet_lobby_member_mod_readiness(3, &pkgs, &files, text, sizeof(text)), 0);
  // Only the host is asked for packages.
  EXPECT_EQ(rnet_lobby_mod_request("pk", "2"), -1);

  testing::internal::CaptureStderr();
  // The second entry has no version and is left out, so one mod is counted and logged. The message
  // names another room, yet the client treats it as the refusal of its join.
  server.SendText("{\"op\":\"need_mods\",\"lobby_id\":\"R2\",\"host_player_id\":\"x\",\"can_transfer\":true,"
                  "\"mods\":[{\"id\":\"big\",\"ver\":\"3\",\"n\":\"Big Pack\"},{\"id\":\"noversion\"}]}");
  // The pumping has to happen inside the capture, because the refusal is logged when the message
  // is handled.
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_need_mods_count() == 1; }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rnet_lobby: refused - this lobby needs 1 mod(s) this build does not have (server "
                     "can_transfer=1)\nrnet_lobby:   missing big@3 - Big Pack\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(rnet_lobby_need_mods_can_transfer(), 1);
  EXPECT_STREQ(rnet_lobby_need_mods_get(0)->name, "Big Pack");
  EXPECT_EQ(rnet_lobby_need_mods_get(1), nullptr);
  // The client was in room R until now; the refusal leaves it in no room.
  EXPECT_EQ(rnet_lobby_in_lobby(), 0);
  EXPECT_STREQ(rnet_lobby_join_info()->error, "need_mods");

  // A 6 MB package may not go through the relay; a direct path has no cap.
  const uint64_t six_mb = 6000000;
  char message[512];
  EXPECT_EQ(rnet_lobby_mod_relay_size_allows("relay", six_mb, "big", message, sizeof(message)), 0);
  EXPECT_STREQ(message,
               "big is 5.7 MB. This connection could not find a direct route between the two of you, so the file "
               "would have to go through the relay server, which is capped at 5 MB. Download the mod from its "
               "original source instead.");
  // The cap is 5 * 1048576 = 5242880 bytes, and a package of exactly that size still passes.
  EXPECT_EQ(rnet_lobby_mod_relay_size_allows("relay", 5242880, "big", message, sizeof(message)), 1);
  EXPECT_EQ(rnet_lobby_mod_relay_size_allows("host", six_mb, "big", message, sizeof(message)), 1);
  // A path that is not known is not held to the relay's cap.
  EXPECT_EQ(rnet_lobby_mod_relay_size_allows(nullptr, six_mb, "big", message, sizeof(message)), 1);
}

// A host of our own on a script-mode server: its blob channel speaks to the
// lobby client's through signals it reads from and writes to the server.
struct FakeHost {
  LobbyServer &server;
  // Stays null until the test opens it. Relay can be called before that, to wait for the client's
  // request.
  RNetIceXfer *channel = nullptr;
  // Index of the first frame not yet looked at, so that no signal is fed to the channel twice.
  size_t seen = 0;
  // Called by the channel for each signal it wants delivered. The type is raised by 120, so 2 goes
  // out as 122, and the sender is "h", the host named in the "joined" message.
  static void Emit(const RNetIceSignal *sig, void *user) {
    FakeHost *h = static_cast<FakeHost *>(user);
    h->server.SendText(nlohmann::json{{"op", "signal"},
                                      {"type", 120 + sig->type},
                                      {"flag", sig->flag},
                                      {"text", sig->text},
                                      {"from_player_id", "h"}}
                           .dump());
  }
  // Feeds the client's transfer signals to the channel; true once a type
  // 110 request was seen.
  bool Relay() {
    bool asked = false;
    std::vector<std::string> frames = server.Frames();
    for (; seen < frames.size(); ++seen) {
      nlohmann::json j = nlohmann::json::parse(frames[seen], nullptr, false);
      if (!j.is_object() || j.value("op", "") != "signal") continue;
      int type = j.value("type", 0);
      if (type == 110) asked = true;
      // The types 121 to 126 carry the transfer's signals. Frames read while there is no channel
      // are passed over for good, because seen moves on regardless.
      if (type < 121 || type > 126 || !channel) continue;
      RNetIceSignal sig = {};
      int t = type - 120;
      // After taking off 120, 1 becomes 2 and 3 becomes 4, and the rest stay as they are: 121 and
      // 122 both arrive as 2, 123 and 124 as 4.
      sig.type = t == 1 ? 2 : t == 3 ? 4 : t;
      sig.seat = 255;
      snprintf(sig.text, sizeof(sig.text), "%s", j.value("text", "").c_str());
      rnet_ice_xfer_push_signal(channel, &sig);
    }
    // Pumped on each call, even without new signals, since the channel makes progress only through
    // this.
    if (channel) rnet_ice_xfer_pump(channel);
    return asked;
  }
};

// Makes a malloc'd copy for rnet_ice_xfer_queue_blob. The callers pass it on and do not free it
// themselves.
uint8_t *Bytes(const std::string &text) {
  uint8_t *b = (uint8_t *)malloc(text.size());
  memcpy(b, text.data(), text.size());
  return b;
}

// The header's length is the limit: a shorter package fails with its
// text; a longer one is refused by the channel before it is taken.
TEST_F(LobbyModTest, PackageOfAnotherSizeThanItsHeaderFails) {
  struct Case {
    uint64_t declared, sent;
    // The two cases are one byte short (999 of 1000) and far too long (4000 against 1000).
    const char *failure;  // null: the channel's own refusal
  } cases[] = {{1000, 999, "the mod arrived a different size than the host said"}, {1000, 4000, nullptr}};
  for (const Case &c : cases) {
    LobbyServer::Options options;
    options.script = true;
    LobbyServer server(options);
    // Each case starts from zero with a server and connection of its own, so the first failure
    // cannot affect the second.
    g_installs = 0;
    rnet_lobby_set_mod_transfer_hooks(nullptr, nullptr, InstallArena, nullptr);
    ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
    ASSERT_TRUE(server.WaitUpgrade(3000));
    server.Send(server.UpgradeAnswer());
    server.SendText("{\"op\":\"welcome\",\"player_id\":\"me\"}");
    server.SendText("{\"op\":\"turn_credentials\",\"ok\":true,\"stun_host\":\"127.0.0.1\",\"stun_port\":9,"
                    "\"turn_host\":\"127.0.0.1\",\"turn_port\":9,\"username\":\"u\",\"password\":\"p\"}");
    server.SendText(
        "{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"match_caps\":{\"v\":1,\"mod_plan\":"
        "[{\"id\":\"arena\",\"ver\":\"1.0\"}]},\"slots\":[{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,"
        "\"player_id\":\"me\"}]}");
    ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_member_count() == 2 && rnet_lobby_turn_credentials()->valid; }));
    FakeHost host{server};
    ASSERT_EQ(rnet_lobby_mod_request("arena", "1.0"), 0);
    // The host's channel is opened only after the client's request has been seen, as a reply to
    // it.
    ASSERT_TRUE(PumpLobbyUntil([&] { return host.Relay(); }));
    RNetIceConfig config = {};
    config.bind_address = "127.0.0.1";
    config.offerer = 1;
    // The channel keeps &host for its callbacks, so it is closed at the end of the round, before
    // host goes out of scope.
    ASSERT_EQ(rnet_ice_xfer_open(&host.channel, &config, FakeHost::Emit, &host, 0), 0);
    ASSERT_TRUE(PumpLobbyUntil(
        [&] {
          // Both ends have to move for the link to come up: Relay serves the host's channel, and
          // PumpLobbyUntil serves the client.
          host.Relay();
          int st = rnet_ice_xfer_state(host.channel);
          return st == 3 || st == 4;
        },
        15000));
    // The header goes first, as a blob of its own, and sets the size the client holds the package
    // to. Here it declares c.declared bytes whatever is sent after it.
    const std::string header = "{\"id\":\"arena\",\"ver\":\"1.0\",\"len\":" + std::to_string(c.declared) +
                               ",\"sha256\":\"" + std::string(64, 'c') + "\"}";
    ASSERT_EQ(rnet_ice_xfer_queue_blob(host.channel, Bytes(header), header.size()), 0);
    // The package itself: c.sent bytes of 'x', so its length differs from the header in both
    // cases.
    ASSERT_EQ(rnet_ice_xfer_queue_blob(host.channel, Bytes(std::string(c.sent, 'x')), c.sent), 0);
    ASSERT_TRUE(PumpLobbyUntil(
        [&] {
          host.Relay();
          return rnet_lobby_mod_progress() == -2;
        },
        15000));
    char failure[256];
    ASSERT_EQ(rnet_lobby_mod_failed(failure, sizeof(failure)), 1);
    if (c.failure) {
      EXPECT_STREQ(failure, c.failure);
    } else {
      // The long package is stopped earlier, by the channel, so the text of the size check after
      // arrival must not appear.
      EXPECT_STRNE(failure, "the mod arrived a different size than the host said");
    }
    // In neither case may the install hook have accepted anything.
    EXPECT_EQ(g_installs, 0);
    rnet_ice_xfer_close(&host.channel);
    rnet_lobby_disconnect();
  }
}

}  // namespace
