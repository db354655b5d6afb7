// Starting and ending a match on 127.0.0.1: the seat and spectator checks,
// the transport choice and its failures, the values a match runs with, and
// a guest's own save folder with its personal save data given back.
#include "netplay/snes_netplay.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_session.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_save.h"
#include "support/netplay_peers.h"

namespace {

using hostenv::ReadFile;
using hostenv::ScopedCwd;
using hostenv::ScopedEnv;
using hostenv::TempDir;
using hostenv::WriteFile;
using netplay_test::Loopback;
using netplay_test::RawPeer;

// A fresh working folder (saves/ lands there) and the variables a start
// reads, unset; the match is shut down and the save root restored at the end.
struct StartScope {
  // Members are destroyed in reverse order after the destructor's body, so the variables and the
  // working folder are put back before the temporary folder goes.
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  ScopedEnv authority{"SNES_NET_HOST_AUTHORITY", nullptr}, force_turn{"SNES_NET_FORCE_TURN", nullptr},
      stun{"SNES_NET_STUN_HOST", "127.0.0.1"}, latency{"RNET_SIM_LATENCY_MS", nullptr},
      loss{"RNET_SIM_LOSS_PCT", nullptr};
  // Runs while the temporary folder is still current, so whatever the shutdown saves lands there.
  // It also ends a match that a failed ASSERT left running.
  ~StartScope() {
    snes_netplay_shutdown();
    RtlSetSaveRoot(nullptr);
  }
};

// A match's configuration towards a raw peer on 127.0.0.1.
SnesNetplayConfig Config(const RawPeer &peer) {
  SnesNetplayConfig c;
  snes_netplay_config_defaults(&c);
  c.enabled = 1;
  // Port 0 lets the system pick a free port, so tests running side by side do not collide.
  snprintf(c.bind, sizeof(c.bind), "127.0.0.1:0");
  snprintf(c.peer, sizeof(c.peer), "%s", Loopback(peer.port()).c_str());
  return c;
}

// Starts a match with stderr captured: the result and the text.
int Start(const SnesNetplayConfig *c, std::string *err) {
  // Just the output of the start itself is captured. googletest allows one stderr capture at a
  // time, so no caller may hold one open around this call.
  testing::internal::CaptureStderr();
  int rc = snes_netplay_start(c);
  *err = testing::internal::GetCapturedStderr();
  return rc;
}

TEST(SnesNetplayStart, RefusalsLeaveNoMatch) {
  StartScope scope;
  RawPeer peer;
  // A null line leaves the text unchecked, while an empty one demands silence. Codes: -1 for a
  // refused configuration, -4 for ICE with no lobby, -3 when the transport cannot be opened. Nine
  // seats are cut to 8 before the ports are checked, which is why that message names 8.
  struct Case {
    const char *what;
    std::function<void(SnesNetplayConfig &)> edit;
    int rc;
    const char *line;
  } cases[] = {
      {"not enabled", [](auto &c) { c.enabled = 0; }, -1, ""},
      {"9 seats on two plain ports", [](auto &c) { c.seats = 9; }, -1,
       "snes_netplay: 8 seats requested but the port configuration reaches only 2 — enable a multitap "
       "(SNES_MULTITAP / RtlSetMultitap) on every peer\n"},
      {"3 seats on two plain ports", [](auto &c) { c.seats = 3; }, -1,
       "snes_netplay: 3 seats requested but the port configuration reaches only 2 — enable a multitap "
       "(SNES_MULTITAP / RtlSetMultitap) on every peer\n"},
      {"spectator with relay slot 0", [](auto &c) { c.spectator = 1; }, -1,
       "snes_netplay: spectator without a usable relay slot (0, seats=2) — refusing to start\n"},
      {"spectator with relay slot 256",
       [](auto &c) {
         c.spectator = 1;
         c.relay_slot = 256;
       },
       -1, "snes_netplay: spectator without a usable relay slot (256, seats=2) — refusing to start\n"},
      {"spectator with a seat's slot",
       [](auto &c) {
         // With two seats, slots 0 and 1 belong to players, so a spectator may not take slot 1
         // even though it is not zero.
         c.spectator = 1;
         c.relay_slot = 1;
       },
       -1, "snes_netplay: spectator without a usable relay slot (1, seats=2) — refusing to start\n"},
      {"ICE without a lobby", [](auto &c) { c.transport = 1; }, -4,
       "snes_netplay: ICE requested but Vesk lobby not connected\n"},
      {"an unusable bind", [](auto &c) { snprintf(c.bind, sizeof(c.bind), "127.0.0.1:99999"); }, -3, nullptr},
      {"a bind that is no endpoint", [](auto &c) { snprintf(c.bind, sizeof(c.bind), "127.0.0.1:x"); },
       -3, nullptr},
      {"ICE hub guest without the lobby's agent",
       [](auto &c) {
         // Seat 1 makes this the guest side of the hub; the next case keeps the default seat 0 and
         // so meets the host's message.
         c.ice_hub = 1;
         c.seat = 1;
       },
       -3, "snes_netplay: no ICE guest handover is pending (slot 1 of 2)\n"},
      {"ICE hub host without the lobby's agents", [](auto &c) { c.ice_hub = 1; }, -3,
       "snes_netplay: no ICE hub handover is pending (slot 0 of 2)\n"},
      {"a malformed match key", [](auto &c) { c.match_keyed = -1; }, -1,
       "snes_netplay: SNES_NET_MATCH_KEY must be 32 hexadecimal digits, the same on every peer — refusing to "
       "start\n"},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    rnet_lobby_ice_discard();  // the lobby's hand-over error starts empty
    SnesNetplayConfig c = Config(peer);
    k.edit(c);
    std::string err;
    EXPECT_EQ(Start(&c, &err), k.rc);
    if (k.line) {
      EXPECT_EQ(err, k.line);
    }
    // After a refusal the state reads as if no start had been tried, save root included. The cases
    // share one scope, so anything left behind would also leak into the next case.
    EXPECT_EQ(g_np.session, nullptr);
    EXPECT_EQ(snes_netplay_local_slot(), -1);
    EXPECT_STREQ(snes_netplay_transport_name(), "none");
    EXPECT_EQ(snes_netplay_is_host(), 0);
    EXPECT_STREQ(RtlSaveRoot(), "saves");
  }
  EXPECT_EQ(snes_netplay_start(nullptr), -1);
}

TEST(SnesNetplayStart, MatchRunsWithClampedValues) {
  StartScope scope;
  RawPeer peer;
  // The numbers after the edit are what the running match must hold, not what was asked for. A
  // prediction of 0 stays 0, while other values are brought into 2 to 32: 1 becomes 2 and 50
  // becomes 32.
  struct Case {
    const char *what;
    std::function<void(SnesNetplayConfig &)> edit;
    int seat, seats, delay, prediction;
    uint32_t session_id;
    int host_authority;
  } cases[] = {
      // SNES_NET_HOST_AUTHORITY=1 unless a case says otherwise.
      {"delay 30, seat 5 of 2, session id 0",
       [](auto &c) {
         // Values above the range drop to its top: delay 30 to 20, seat 5 to 1, the last of two
         // seats. Session id 0 is replaced by 1.
         c.delay = 30;
         c.seat = 5;
         c.session_id = 0;
       },
       1, 2, 20, 0, 1, 0},
      {"seat -3, one seat, delay -1",
       [](auto &c) {
         // Values below the range rise to its bottom: seat -3 to 0, one seat to two, delay -1 to
         // 0.
         c.seat = -3;
         c.seats = 1;
         c.delay = -1;
       },
       0, 2, 0, 0, 1, 0},
      {"prediction 1", [](auto &c) { c.prediction = 1; }, 0, 2, 2, 2, 1, 0},
      {"prediction 50", [](auto &c) { c.prediction = 50; }, 0, 2, 2, 32, 1, 0},
      {"host authority in delay-sync mode", [](auto &c) { c.rollback = 0; }, 0, 2, 2, 0, 1, 1},
      {"host authority off in delay-sync mode",
       [](auto &c) {
         c.rollback = 0;
         // The edit runs after the loop has set the variable to 1, so this value is the one the
         // start reads. The loop's ScopedEnv undoes it at the end of the round.
         setenv("SNES_NET_HOST_AUTHORITY", "0", 1);
       },
       0, 2, 2, 0, 1, 0},
      {"host authority has no effect in rollback mode", [](auto &c) { c.rollback = 1; }, 0, 2, 2, 0, 1, 0},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    ScopedEnv authority("SNES_NET_HOST_AUTHORITY", "1");
    SnesNetplayConfig c = Config(peer);
    k.edit(c);
    std::string err;
    ASSERT_EQ(Start(&c, &err), 0) << err;
    char line[512];
    // The start line must report the adjusted values too, so it is built from the expectations
    // rather than from the configuration.
    snprintf(line, sizeof(line),
             "snes_netplay: started transport=lan slot=%d input_player=0 session=%u delay=%d host_authority=%d "
             "force_input_relay=0 bind=127.0.0.1:0 peer=%s\n",
             k.seat, k.session_id, k.delay, k.host_authority, c.peer);
    EXPECT_NE(err.find(line), std::string::npos) << err;
    EXPECT_EQ(snes_netplay_local_slot(), k.seat);
    EXPECT_EQ(snes_netplay_is_host(), k.seat == 0);
    EXPECT_EQ(g_np.seats, (uint32_t)k.seats);
    EXPECT_EQ(g_np.prediction, (uint32_t)k.prediction);
    EXPECT_EQ(g_np.session->config.input_delay, k.delay);
    EXPECT_EQ(g_np.session->config.session_id, k.session_id);
    EXPECT_EQ(g_np.session->config.host_authority, k.host_authority);
    EXPECT_EQ(g_np.session->config.protocol_tag, netplay_test::kTag);
    EXPECT_EQ(g_np.session->config.admission_margin, 3);
    EXPECT_STREQ(g_np.match_kind, "direct_ip");
    // g_np holds a single match, so each case ends its own before the next one starts.
    snes_netplay_shutdown();
  }
}

// A match with a key authenticates its datagrams; one without plays and
// says so once at start.
TEST(SnesNetplayStart, AMatchKeyKeysTheSessionAndItsAbsenceIsSaid) {
  StartScope scope;
  RawPeer peer;
  const char kUnkeyed[] = "snes_netplay: this match is not authenticated";
  for (bool keyed : {false, true}) {
    SCOPED_TRACE(keyed ? "keyed" : "not keyed");
    SnesNetplayConfig c = Config(peer);
    if (keyed) {
      c.match_keyed = 1;
      // One marked byte is enough to see that the configuration's key reaches the session's
      // transport.
      c.match_key[3] = 0x5C;
    }
    std::string err;
    ASSERT_EQ(Start(&c, &err), 0) << err;
    // The notice and the key exclude each other: exactly one of the two rounds may print it.
    EXPECT_EQ(err.find(kUnkeyed) != std::string::npos, !keyed) << err;
    EXPECT_EQ(rnet_session_match_keyed(g_np.session), keyed ? 1 : 0);
    EXPECT_EQ(g_np.session->transport.key[3], keyed ? 0x5C : 0);
    snes_netplay_shutdown();
  }
}

TEST(SnesNetplayStart, SeatsBeyondTwoNeedTheMultitapAndMayUseTheHub) {
  StartScope scope;
  RawPeer peer;
  // The multitap setting belongs to the runtime and would outlast this test, while the refusal
  // cases count on two plain ports.
  struct Restore {
    ~Restore() {
      RtlSetMultitap(0, 0);
      RtlSetMultitap(1, 0);
    }
  } restore;
  // Each multitap turns one port into four, so both together reach 8 seats and a request for 9 is
  // cut to 8.
  RtlSetMultitap(0, 1);
  RtlSetMultitap(1, 1);
  struct Case {
    const char *what;
    int seats, lan_hub;
    bool peer;
    int expect_seats, hub;
  } cases[] = {
      {"9 seats reach 8", 9, 0, true, 8, 0},
      {"a LAN hub host with a peer plays two-peer", 3, 1, true, 3, 0},
      {"a LAN hub host without a peer hosts the hub", 3, 1, false, 3, 1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    SnesNetplayConfig c = Config(peer);
    c.seats = k.seats;
    c.lan_hub = (uint32_t)k.lan_hub;
    // An empty peer address is what turns a LAN hub host into the hub; with a peer named, lan_hub
    // has no effect on the transport.
    if (!k.peer) c.peer[0] = 0;
    std::string err;
    ASSERT_EQ(Start(&c, &err), 0) << err;
    EXPECT_EQ(g_np.seats, (uint32_t)k.expect_seats);
    EXPECT_EQ(g_np.session->config.slots, k.expect_seats);
    EXPECT_EQ(g_np.session->transport.hub, k.hub);
    snes_netplay_shutdown();
  }
}

TEST(SnesNetplayStart, GuestPlaysInItsOwnSaveFolderAndGetsItsSaveBack) {
  StartScope scope;
  RawPeer host;
  std::vector<uint8_t> sram(2048);
  struct Restore {
    // Declared after the vector and therefore destroyed before it: g_sram no longer points into
    // the vector when StartScope, destroyed last, shuts down the final match.
    uint8_t *sram = g_sram;
    uint32_t size = g_sram_size;
    ~Restore() {
      g_sram = sram;
      g_sram_size = size;
    }
  } restore;
  // No ROM is booted; the test's own zeroed buffer serves as the cartridge's SRAM. The personal
  // bytes expected in it later can thus only come from the save file.
  g_sram = sram.data();
  g_sram_size = (uint32_t)sram.size();
  std::string personal(sram.size(), '\0');
  // Starts 01, 08, 0F, while the match's data below starts F0, F1, F2, so a mix-up of the two
  // saves shows at once.
  for (size_t i = 0; i < personal.size(); i++) personal[i] = (char)(i * 7 + 1);
  WriteFile("saves/save.srm", personal);

  SnesNetplayConfig c = Config(host);
  c.seat = 1;
  std::string err;
  ASSERT_EQ(Start(&c, &err), 0) << err;
  EXPECT_NE(err.find("snes_netplay: guest save root -> saves/netplay\n"), std::string::npos) << err;
  EXPECT_STREQ(RtlSaveRoot(), "saves/netplay");
  EXPECT_TRUE(hostenv::Exists("saves/netplay"));
  EXPECT_EQ(snes_netplay_is_host(), 0);
  EXPECT_EQ(snes_netplay_is_spectator(), 0);

  // The match's save data (what the host sent) ends in the netplay folder.
  std::string match(sram.size(), '\0');
  // Fills the SRAM and the expected copy in one step, so both hold the same bytes.
  for (size_t i = 0; i < sram.size(); i++) sram[i] = (uint8_t)(match[i] = (char)(0xF0 ^ i));
  testing::internal::CaptureStderr();
  // Order matters inside the shutdown: the match's SRAM has to be written while the root is still
  // saves/netplay, and only then may the root change and the personal save be loaded. The other
  // way round, match data would end in the personal file. The checks below cover both files, the
  // SRAM and the root.
  snes_netplay_shutdown();
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "snes_netplay: guest restored personal save root -> saves\n");
  EXPECT_EQ(ReadFile("saves/netplay/save.srm"), match);
  EXPECT_EQ(std::string(sram.begin(), sram.end()), personal);
  EXPECT_EQ(ReadFile("saves/save.srm"), personal);
  EXPECT_STREQ(RtlSaveRoot(), "saves");
  // The host heard the guest leave.
  bool bye = false;
  // Other datagrams may have arrived before the farewell, so all of them are searched. The decoder
  // returns 0 for a message it accepts.
  for (const netplay_test::Bytes &d : host.Drain()) {
    RNetMsg m;
    bye = bye || (rnet_proto_decode(d.data(), d.size(), netplay_test::kTag, &m) == 0 && m.type == RNET_MSG_BYE);
  }
  EXPECT_TRUE(bye);

  // A second shutdown changes nothing.
  testing::internal::CaptureStderr();
  // The SRAM holds the personal save by now; a repeated save into the netplay folder would
  // overwrite the match's data there.
  snes_netplay_shutdown();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(std::string(sram.begin(), sram.end()), personal);
  EXPECT_EQ(ReadFile("saves/netplay/save.srm"), match);

  // The host of a match keeps the personal folder.
  c.seat = 0;
  // Only the seat differs from the guest's configuration, so the change of folder depends on it
  // alone. This match is left running for StartScope to end.
  ASSERT_EQ(Start(&c, &err), 0) << err;
  EXPECT_EQ(err.find("guest save root"), std::string::npos);
  EXPECT_STREQ(RtlSaveRoot(), "saves");
  EXPECT_EQ(snes_netplay_is_host(), 1);
}

TEST(SnesNetplayStart, SessionHooksCarryThePadAndTheHostSyncBytes) {
  StartScope scope;
  RawPeer peer;
  SnesNetplayConfig c = Config(peer);
  std::string err;
  ASSERT_EQ(Start(&c, &err), 0) << err;
  RNetSession *s = g_np.session;
  // Static so that the hook lambda can write to it without capturing anything.
  static uint8_t s_applied[2];
  snes_netplay_set_sync_byte_hooks([](uint8_t *b) { b[0] = 0x11, b[1] = 0x22; },
                                   [](uint8_t *b) { s_applied[0] = b[0], s_applied[1] = b[1]; });
  g_np.local_pad = 0x0ABC;
  g_np.local_pad_staged = 1;
  RNetWireRow row;
  // The hooks are called directly, without running a tick. The sampled row is the pad word in
  // little-endian order, BC 0A for 0x0ABC, followed by the two sync bytes.
  s->hooks.sample_local(5, &row, s->hooks.user);
  EXPECT_EQ(row.tick, 5u);
  EXPECT_EQ(row.len, 4);
  EXPECT_EQ(row.valid, 1);
  const uint8_t sampled[4] = {0xBC, 0x0A, 0x11, 0x22};
  EXPECT_EQ(memcmp(row.payload, sampled, 4), 0);

  // Seats 0..2 of a tick: the pads masked to 12 bits, seat 0's sync bytes.
  RNetWireRow rows[3] = {row, {}, {}};
  // Turns seat 0's pad word into 0xFABC; the upper four bits must be gone after publishing,
  // leaving 0xABC. Likewise 0x1234 from seat 1 becomes 0x234.
  rows[0].payload[1] = 0xFA;
  rows[1] = {5, 2, {0x34, 0x12}, 1};
  // A payload of one byte counts as no buttons pressed, although the row is marked valid.
  rows[2] = {5, 1, {0x77}, 1};  // too short for a pad word
  s->hooks.publish(5, rows, 3, s->hooks.user);
  EXPECT_EQ(g_np.published_pads[0], 0xABC);
  EXPECT_EQ(g_np.published_pads[1], 0x234);
  EXPECT_EQ(g_np.published_pads[2], 0);
  // Publishing only marks seat 0's sync bytes as pending; they reach the hook when
  // snes_netplay_apply_host_sync is called.
  EXPECT_EQ(g_np.host_sync_pending, 1u);
  snes_netplay_apply_host_sync();
  EXPECT_EQ(s_applied[0], 0x11);
  EXPECT_EQ(s_applied[1], 0x22);
  // The hooks are cleared so that later tests do not run with these.
  snes_netplay_set_sync_byte_hooks(nullptr, nullptr);
}

}  // namespace
