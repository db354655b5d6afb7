// Delay-sync matches through the program: two rebuilt programs on 127.0.0.1
// play the two-pads ROM with different scripted pads over a lossy, slow
// link and must show the same picture every frame; a killed peer ends the
// other's match, and one whose partner never starts ends at the connect
// wait; with diagnostics on, the netplay log and the match's JSON lines are
// written.
#include <gtest/gtest.h>
#include <signal.h>

#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/netplay_match_peer.h"
#include "support/netplay_peers.h"
#include "support/present_log.h"
#include "support/rebuilt_program.h"
#include "support/test_paths.h"
#include "support/testdata.h"

namespace {

using netplay_test::FreeLoopbackPorts;
using netplay_test::Loopback;

const char *const kScriptA = "30 10\n40 80\n25 100\n50 1\n90 880\n35 0\n";
const char *const kScriptB = "20 800\n60 40\n33 200\n70 3\n44 8\n";
const char *const kScriptC = "20 800\n60 40\n33 200\n70 3\n44 9\n";  // B with one button more at its end
const char *const kScriptD = "30 10\n40 80\n25 100\n50 1\n90 880\n35 4\n";  // A with Start at its end

// A delay-sync peer.
struct Peer : netplay_test::MatchPeer {
  Peer(const std::string &exe = test_paths::kRebuiltProgram) : MatchPeer(exe) {}
  void Start(int seat, uint16_t bind, uint16_t peer, const std::string &script, uint32_t frames,
             const std::vector<std::string> &extra = {}, bool window = true) {
    std::vector<std::string> env = {"RNET_SIM_LATENCY_MS=80", "RNET_SIM_LOSS_PCT=5"};
    env.insert(env.end(), extra.begin(), extra.end());
    MatchPeer::Start("delay", seat, bind, peer, script, frames, env, window);
  }
};

struct Match {
  std::string what;
  std::string script0, script1;
  std::vector<std::string> extra;
  Peer peers[2];
};

TEST(SnesNetplayMatch, TwoProgramsShowTheSamePictureEveryFrame) {
  REQUIRE_X_SERVER();
  constexpr uint32_t kFrames = 3600;
  // The game's start-up turns host authority on unless it is set. Without
  // it every tick waits for the other side's row and its confirmation, a
  // round trip of 2 x 80 ms: an input delay of 14 frames covers it.
  const std::vector<std::string> plain = {"SNES_NET_HOST_AUTHORITY=0", "SNES_NET_DELAY=14"};
  Match matches[] = {
      {"delay-sync", kScriptA, kScriptB, plain, {}},
      {"delay-sync, the guest's script changed", kScriptA, kScriptC, plain, {}},
      {"delay-sync, the host's script changed", kScriptD, kScriptB, plain, {}},
      {"host authority", kScriptA, kScriptB, {"SNES_NET_HOST_AUTHORITY=1"}, {}},
  };
  constexpr int kMatches = sizeof(matches) / sizeof(matches[0]);
  std::vector<uint16_t> ports = FreeLoopbackPorts(2 * kMatches);
  for (int m = 0; m < kMatches; m++)
    for (int seat = 0; seat < 2; seat++)
      matches[m].peers[seat].Start(seat, ports[2 * m + seat], ports[2 * m + 1 - seat],
                                   seat ? matches[m].script1 : matches[m].script0, kFrames, matches[m].extra);
  for (Match &m : matches) {
    SCOPED_TRACE(m.what);
    for (Peer &p : m.peers) {
      rebuilt::Result r = p.Wait(240);
      ASSERT_TRUE(r.exited) << r.err;
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after 3600 frames"), std::string::npos) << r.err;
    }
    auto a = m.peers[0].Presents(), b = m.peers[1].Presents();
    int common = 0;
    for (const auto &[frame, crcs] : a) {
      auto it = b.find(frame);
      if (it == b.end()) continue;
      common++;
      EXPECT_EQ(crcs, it->second) << "frame " << frame;
    }
    EXPECT_GE(common, 3000);
    EXPECT_TRUE(a.count(kFrames) && b.count(kFrames));
    const std::string shot = m.peers[0].Screenshot();
    EXPECT_FALSE(shot.empty());
    EXPECT_TRUE(shot == m.peers[1].Screenshot()) << "the final pictures differ";
  }
  for (int m : {1, 2})
    EXPECT_TRUE(matches[0].peers[0].Screenshot() != matches[m].peers[0].Screenshot())
        << matches[m].what << ": another script for one peer must change the picture";
}

TEST(SnesNetplayMatch, AKilledPeerEndsTheOthersMatch) {
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  Peer host, guest;
  host.Start(0, ports[0], ports[1], kScriptA, 100000, {}, false);
  guest.Start(1, ports[1], ports[0], kScriptB, 100000, {}, false);
  // Both play for a while, then the guest dies without a goodbye.
  for (int i = 0; i < 3000 && guest.Presents().size() < 240; i++) usleep(10000);
  ASSERT_GE(guest.Presents().size(), 240u);
  kill(guest.pid, SIGKILL);
  guest.Wait(10);
  rebuilt::Result r = host.Wait(60);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1) << "a match that ends before it is done is a failure\n" << r.err;
  EXPECT_NE(r.err.find("snes_netplay: match over (peer_disconnect) before it was done"), std::string::npos) << r.err;
  // A peer that stalls is waited for a few seconds, with a notice, first.
  EXPECT_NE(r.err.find("snes_netplay: P2 silent for "), std::string::npos) << r.err;
  const std::string detail = "snes_netplay: peer_disconnect_detail reason=packet_silence timeout_ms=";
  ASSERT_NE(r.err.find(detail), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("peer_disconnect_detail"), r.err.rfind("peer_disconnect_detail")) << "printed once";
  EXPECT_NE(r.err.find("exit: netplay barrier requested exit after "), std::string::npos) << r.err;
}

// The connect wait (30 s) ends a match that never linked before the budget
// for a peer never heard from (90 s) runs out, so the match ends there,
// without a disconnect line. The test host's netplay clock runs 20 times
// fast: the wait passes in 1.5 s.
TEST(SnesNetplayMatch, APeerWhosePartnerNeverStartsEndsAtTheConnectWait) {
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  Peer lone(test_paths::kTesthostProgram);
  lone.Start(0, ports[0], ports[1], kScriptA, 100000,
             {"QUILLFEN_TESTHOST_ROM=" + testdata::TestRom("two_pads"), "QUILLFEN_TEST_NET_CLOCK_RATE=20"}, false);
  rebuilt::Result r = lone.Wait(60);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_NE(r.err.find("snes_netplay: waiting for peer transport=lan timeout=30000ms\n"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" for seats: P2=silent (nothing received) ready_mask=0x1 pkts_rx=0\n"), std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("exit: netplay barrier requested exit after 0 frames"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("peer_disconnect_detail"), std::string::npos) << r.err;
}

// A second program told to use the port a match already holds says so and
// does not start; the first keeps its port and its match.
TEST(SnesNetplayMatch, AMatchPortThatIsTakenIsNotShared) {
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  Peer first, second;
  first.Start(0, ports[0], ports[1], kScriptA, 100000, {}, false);
  for (int i = 0; i < 3000 && first.Err().find("snes_netplay: started transport=lan") == std::string::npos; i++)
    usleep(10000);
  ASSERT_NE(first.Err().find("snes_netplay: started transport=lan"), std::string::npos) << first.Err();
  second.Start(0, ports[0], ports[1], kScriptA, 100000, {}, false);
  rebuilt::Result r = second.Wait(60);
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("recomp_net: cannot bind the match's port " + Loopback(ports[0]) + " (Address already in use)"),
            std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("snes_netplay: cannot open UDP on " + Loopback(ports[0])), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("snes_netplay: started"), std::string::npos) << r.err;
  // The first still owns its port: a partner that comes now plays with it.
  Peer partner;
  partner.Start(1, ports[1], ports[0], kScriptB, 120, {}, false);
  rebuilt::Result p = partner.Wait(120);
  kill(first.pid, SIGKILL);
  first.Wait(10);
  ASSERT_TRUE(p.exited) << p.err;
  EXPECT_NE(p.err.find("exit: RUN_FRAMES reached after 120 frames"), std::string::npos) << p.err;
}

TEST(SnesNetplayMatch, DiagnosticsWriteTheLogAndOneJsonLinesFilePerMatch) {
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  Peer peers[2];
  const std::vector<std::string> diag = {"SNES_NET_DIAG=1", "SNES_NET_DIAG_HZ=10"};
  for (int seat = 0; seat < 2; seat++)
    peers[seat].Start(seat, ports[seat], ports[1 - seat], seat ? kScriptB : kScriptA, 180, diag, false);
  for (int seat = 0; seat < 2; seat++) {
    SCOPED_TRACE(seat ? "guest" : "host");
    Peer &p = peers[seat];
    rebuilt::Result r = p.Wait(90);
    ASSERT_TRUE(r.exited);
    EXPECT_EQ(r.status, 0);
    const std::string log = hostenv::ReadFile(p.program.path("saves/netplay/netplay_log.txt"));
    EXPECT_NE(log.find(std::string("\n===== netplay match: role=") + (seat ? "guest" : "host") + " slot=" +
                       std::to_string(seat) + " host_authority="),
              std::string::npos)
        << log;
    EXPECT_NE(log.find("snes_netplay: diag writing saves/netplay/net_diag_"), std::string::npos) << log;
    std::vector<std::string> files;
    for (const auto &e : std::filesystem::directory_iterator(p.program.path("saves/netplay")))
      if (e.path().filename().string().rfind("net_diag_", 0) == 0) files.push_back(e.path().string());
    ASSERT_EQ(files.size(), 1u);
    EXPECT_NE(files[0].find(std::string(seat ? "_guest_slot1" : "_host_slot0") + ".jsonl"), std::string::npos);
    // Every line is one JSON document.
    EXPECT_EQ(rebuilt::RunTool({"python3", "-m", "json.tool", "--json-lines", files[0], "/dev/null"}), 0);
    std::istringstream in(hostenv::ReadFile(files[0]));
    std::string line;
    int lines = 0;
    while (std::getline(in, line)) {
      if (lines == 0) {
        EXPECT_EQ(line.rfind("{\"type\":\"summary\",", 0), 0u) << line;
      } else {
        EXPECT_NE(line.find("\"sim_tick\":"), std::string::npos) << line;
      }
      lines++;
    }
    EXPECT_GE(lines, 5) << "a summary and samples at 10 per second over three seconds";
  }
}

}  // namespace
