// A guest's download of a package it lacks, driven through the launcher's
// netplay table: the host layer hands the mod table's export and install
// hooks to the lobby client, the host (a fresh run of this program, also
// through its layer) publishes the package in its plan and exports it, and
// the guest's table shows it installed once it crossed the link on
// 127.0.0.1.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "netplay/recomp_netplay_host.h"
#include "netplay/rnet_lobby.h"
#include "support/lobby_server.h"

namespace {

const RecompLauncherCNetplayCallbacks *T() { return recomp_netplay_host_callbacks(); }

constexpr size_t kPackageSize = 200000;
// Not computed from the package's bytes: ExportPackage hands out this text and Install compares
// it, which shows that the digest crosses the link unchanged.
const std::string kDigest(64, 'd');

// The value depends on the position, so lost or swapped data shows up in Install. Byte 0 is 5,
// byte 1 is 18 and byte 20 is 265 - 256 = 9; the pattern repeats every 256 bytes.
uint8_t PatternByte(size_t i) { return (uint8_t)(i * 13 + 5); }

// The mod table of one side: the host runs "arena" 1.0 and plans it; the
// guest has nothing until the download installs it.
struct Table {
  bool has_arena = false;
  int exports = 0, installs = 0;
};
// Host and guest run in separate processes, so each has its own copy, and an install on the
// guest's side leaves the host's counters alone.
Table g_table;

int PlanRows(void *, RecompNetplayModRow *rows, int n) {
  if (!g_table.has_arena || n < 1) return 0;
  snprintf(rows[0].id, sizeof(rows[0].id), "arena");
  snprintf(rows[0].version, sizeof(rows[0].version), "1.0");
  snprintf(rows[0].name, sizeof(rows[0].name), "Arena Pack");
  return 1;
}

// A null version matches whichever version is installed. The name is written just when the package
// is there and the caller gave a buffer.
int HavePackage(void *, const char *id, const char *version, char *name, size_t size) {
  const bool have = g_table.has_arena && strcmp(id, "arena") == 0 && (!version || strcmp(version, "1.0") == 0);
  if (have && name) snprintf(name, size, "Arena Pack");
  return have ? 1 : 0;
}

int ExportPackage(const char *id, const char *version, uint8_t **blob, size_t *size, char *digest,
                  size_t digest_size, char *error, size_t error_size) {
  if (!g_table.has_arena || strcmp(id, "arena") != 0 || strcmp(version, "1.0") != 0) {
    snprintf(error, error_size, "not installed");
    return 0;
  }
  // Counted after the refusal above, so the number covers real exports. The blob is allocated here
  // and passes to the caller, which gives it back through FreeBlob.
  g_table.exports++;
  *blob = (uint8_t *)malloc(kPackageSize);
  for (size_t i = 0; i < kPackageSize; i++) (*blob)[i] = PatternByte(i);
  *size = kPackageSize;
  snprintf(digest, digest_size, "%s", kDigest.c_str());
  return 1;
}

void FreeBlob(uint8_t *blob) { free(blob); }

int Install(const uint8_t *blob, size_t size, const char *digest, char *id, size_t id_size, char *version,
            size_t version_size, char *error, size_t error_size) {
  // The size is compared first: on a mismatch the loop does not run, so blob is not read by a
  // wrong length. A refusal leaves the table as it was and puts the reason in error.
  bool same = size == kPackageSize && kDigest == digest;
  for (size_t i = 0; same && i < size; i++) same = blob[i] == PatternByte(i);
  if (!same) {
    snprintf(error, error_size, "the package's bytes differ");
    return 0;
  }
  g_table.installs++;
  g_table.has_arena = true;
  snprintf(id, id_size, "arena");
  snprintf(version, version_size, "1.0");
  return 1;
}

// The hooks not named here stay null, and so does the user pointer, which is why the functions
// above work on g_table.
const RecompNetplayModHooks kMods = [] {
  RecompNetplayModHooks m = {};
  m.plan_rows = PlanRows;
  m.have_package = HavePackage;
  m.export_package = ExportPackage;
  m.free_blob = FreeBlob;
  m.install = Install;
  return m;
}();

class HostModDownload : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before Connect initialises the layer, to keep the ICE sockets on the loopback.
    setenv("RNET_HOST_ICE_BIND", "127.0.0.1", 1);
    config_.game_id = "game";
    config_.game_version = "1.0";
    config_.max_players = 2;
    config_.mods = &kMods;
    g_table = Table{};
  }
  void TearDown() override {
    recomp_netplay_host_shutdown();
    // The lobby client is process-wide and was given this table's hooks, so they are taken out
    // again for whatever test runs next.
    rnet_lobby_set_mod_transfer_hooks(nullptr, nullptr, nullptr, nullptr);
    unsetenv("RNET_HOST_ICE_BIND");
  }
  bool Pump(const std::function<bool()> &done, int ms) {
    return PumpLobbyUntil(
        [&] {
          T()->cb_pump(nullptr);
          return done();
        },
        ms);
  }
  // Connects through the table and waits for the lobby's welcome.
  bool Connect(const char *url, const char *name) {
    // Must come first, as there is no callback table before the layer is initialised. The wait at
    // the end also asks for valid TURN credentials, which being ready alone does not promise.
    if (recomp_netplay_host_init(&config_) != 0) return false;
    rnet_lobby_set_display_name(name);
    T()->cb_set_url(nullptr, url);
    return T()->cb_connect(nullptr) == 0 &&
           Pump([] { return rnet_lobby_ready() == 1 && rnet_lobby_turn_credentials()->valid; }, 5000);
  }
  RecompNetplayHostConfig config_{};
};

TEST_F(HostModDownload, GuestDownloadsTheHostsPackageAndHasItInstalled) {
  LobbyServer::Options options;
  options.rooms = true;
  options.turn_keys =
      "\"stun_host\":\"127.0.0.1\",\"stun_port\":9,\"turn_host\":\"127.0.0.1\",\"turn_port\":9,"
      "\"username\":\"u\",\"password\":\"p\"";
  LobbyServer server(options);
  const std::string url = server.Url("/lobby");
  std::vector<std::string> env = hostenv::EnvironmentForOneTest();
  // Tells the spawned run where the lobby is. Without this variable HostSide skips itself, so it
  // does no harm in an ordinary run of all tests.
  env.push_back("QUILLFEN_TEST_MOD_HOST_URL=" + url);
  hostenv::TempDir dir;
  pid_t host = hostenv::SpawnLogged("/proc/self/exe", {"--gtest_filter=HostModDownload.HostSide"}, env,
                                    dir / "host.txt", dir / "host.txt");
  ASSERT_GT(host, 0);

  ASSERT_TRUE(Connect(url.c_str(), "Gus"));
  T()->cb_list_scope_set(nullptr, 2);
  int asks = 0;
  ASSERT_TRUE(Pump(
      [&] {
        // Asks on the 1st, 101st, 201st pass and so on: the host is still starting, and a single
        // early request could be answered before its room exists.
        if (++asks % 100 == 1) T()->cb_request_list(nullptr);
        return T()->cb_list_count(nullptr) == 1;
      },
      10000))
      << hostenv::ReadFile(dir / "host.txt");
  RecompLauncherCNetplayLobby room{};
  ASSERT_EQ(T()->cb_list_get(nullptr, 0, &room), 1);
  ASSERT_EQ(T()->cb_join(nullptr, room.lobby_id, "", "127.0.0.1:0"), 0);
  ASSERT_TRUE(Pump([] { return T()->cb_member_count(nullptr) == 2 && T()->cb_lobby_mods_count(nullptr) == 1; },
                   5000));

  // The plan's package is missing here, and the table offers its download.
  RecompLauncherCNetplayLobbyMod mod{};
  ASSERT_EQ(T()->cb_lobby_mods_get(nullptr, 0, &mod), 1);
  EXPECT_STREQ(mod.id, "arena");
  EXPECT_STREQ(mod.version, "1.0");
  EXPECT_EQ(mod.installed, 0);
  EXPECT_STREQ(mod.status, "not installed");
  EXPECT_EQ(T()->cb_lobby_mods_missing(nullptr), 1);
  ASSERT_EQ(T()->cb_lobby_mods_can_download(nullptr), 1);

  testing::internal::CaptureStderr();
  ASSERT_EQ(T()->cb_lobby_mods_download(nullptr), 0);
  // Also stops when the progress reads -2, so a failed transfer is reported at once instead of
  // after 30 seconds.
  const bool done = Pump([] { return g_table.installs == 1 || T()->cb_mod_xfer_progress(nullptr) == -2; }, 30000);
  // The condition is never true, so this pumps for the full 100 ms and gives a second, unwanted
  // install time to show in the count below.
  Pump([] { return false; }, 100);
  const std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(done) << err << hostenv::ReadFile(dir / "host.txt");
  char failure[256] = "";
  EXPECT_EQ(T()->cb_mod_xfer_failed(nullptr, failure, sizeof(failure)), 0) << failure;
  EXPECT_EQ(g_table.installs, 1) << err;
  EXPECT_NE(err.find("netplay: downloading all 1 missing mod(s) from the host"), std::string::npos) << err;
  EXPECT_NE(err.find("rnet_lobby: installed arena@1.0 from the host"), std::string::npos) << err;
  ASSERT_EQ(T()->cb_lobby_mods_get(nullptr, 0, &mod), 1);
  EXPECT_EQ(mod.installed, 1);
  EXPECT_STREQ(mod.status, "");
  EXPECT_EQ(T()->cb_lobby_mods_missing(nullptr), 0);

  T()->cb_leave(nullptr);
  int status = 0;
  // WNOHANG keeps the table pumped while the host winds down; a blocking wait would stop the pump
  // that carries this side's leave.
  ASSERT_TRUE(Pump([&] { return waitpid(host, &status, WNOHANG) == host; }, 20000));
  const std::string out = hostenv::ReadFile(dir / "host.txt");
  // Exit code 0 is not enough, since a run that skipped its test or matched none ends with 0 too.
  // The text proves that one test ran and passed.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("[  PASSED  ] 1 test") != std::string::npos)
      << out;
  EXPECT_NE(out.find("rnet_lobby: sending arena@1.0 (200000 bytes)"), std::string::npos) << out;
}

// The host's side, run by the guest's test in a process of its own: creates
// the room with its plan, exports the package once, and ends when the guest
// has left.
TEST_F(HostModDownload, HostSide) {
  const char *url = getenv("QUILLFEN_TEST_MOD_HOST_URL");
  if (!url) GTEST_SKIP() << "run by GuestDownloadsTheHostsPackageAndHasItInstalled";
  g_table.has_arena = true;
  ASSERT_TRUE(Connect(url, "Hal"));
  char endpoint[64] = "127.0.0.1:0";
  ASSERT_EQ(T()->cb_create(nullptr, "Mods", endpoint, "", nullptr, 0, 2), 0);
  ASSERT_TRUE(Pump([] { return T()->cb_member_count(nullptr) == 2; }, 10000));
  // The guest leaving is the signal to finish. The limit is longer than the guest's own 30 seconds
  // for the download.
  ASSERT_TRUE(Pump([] { return T()->cb_member_count(nullptr) == 1; }, 40000));
  EXPECT_EQ(g_table.exports, 1);
}

}  // namespace
