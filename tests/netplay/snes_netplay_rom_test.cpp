// Peers whose ROM images differ never play one match: two programs of the
// game, one on the fixture cartridge and one on the same image with one
// byte changed, both refuse a delay-sync and a rollback match before its
// first tick with the same line naming both images' digests; on equal
// images they play.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "support/netplay_match_peer.h"
#include "support/netplay_peers.h"
#include "support/test_host.h"
#include "support/test_time.h"
#include "support/tqe_cart.h"

namespace {

using netplay_test::CountOf;
using netplay_test::FreeLoopbackPorts;
using netplay_test::MatchPeer;

constexpr uint32_t kFrames = 240;

struct Match {
  std::string mode;
  bool same;
  MatchPeer peers[2];
};

TEST(SnesNetplayRom, PeersWithDifferentRomImagesRefuseBeforeTheFirstTick) {
  tqecart::TqeCart first;
  first.PlantSites();
  tqecart::TqeCart second = first;
  second.Put(0xC719DB, {0x03});  // a site byte: only the first is the supported dump
  const std::string first_sha = first.Sha256(), second_sha = second.Sha256();
  const std::string line = "snes_netplay: ROM images differ (seat 0 " + first_sha.substr(0, 8) + ", seat 1 " +
                           second_sha.substr(0, 8) +
                           ") \xe2\x80\x94 every player needs the same dump of the game; this match cannot start\n";

  Match matches[] = {{"delay", false, {}}, {"rb", false, {}}, {"delay", true, {}}, {"rb", true, {}}};
  constexpr int kMatches = sizeof(matches) / sizeof(matches[0]);
  std::vector<uint16_t> ports = FreeLoopbackPorts(2 * kMatches);
  for (int m = 0; m < kMatches; m++)
    for (int seat = 0; seat < 2; seat++) {
      MatchPeer &peer = matches[m].peers[seat];
      const tqecart::TqeCart &cart = seat == 1 && !matches[m].same ? second : first;
      peer.rom = peer.program.path("game.sfc");
      ASSERT_TRUE(cart.WriteTo(peer.rom));
      peer.Start(matches[m].mode, seat, ports[2 * m + seat], ports[2 * m + 1 - seat], "", kFrames,
                 {"RNET_SIM_LATENCY_MS=20"}, false);
    }
  for (Match &m : matches) {
    SCOPED_TRACE(m.mode + (m.same ? ", equal images" : ", different images"));
    if (!m.same) {
      // A refused match admits nothing and waits for a lobby there is none
      // of: stop it once both peers said why.
      testtime::WaitUntil(
          [&] {
            return m.peers[0].Err().find(line) != std::string::npos &&
                   m.peers[1].Err().find(line) != std::string::npos;
          },
          60);
      for (MatchPeer &p : m.peers) kill(p.pid, SIGKILL);
    }
    for (int seat = 0; seat < 2; seat++) {
      SCOPED_TRACE(seat ? "guest" : "host");
      MatchPeer &p = m.peers[seat];
      rebuilt::Result r = p.Wait(180);
      const std::string err = p.Err();
      if (m.same) {
        ASSERT_TRUE(r.exited) << err;
        EXPECT_EQ(r.status, 0) << err;
        EXPECT_EQ(CountOf(err, "ROM images differ"), 0u) << err;
        EXPECT_FALSE(p.Trace().empty()) << "the match played\n" << err;
        continue;
      }
      EXPECT_EQ(CountOf(err, line), 1u) << err << "\n--- its partner:\n" << m.peers[1 - seat].Err();
      EXPECT_EQ(CountOf(err, "ROM images differ"), 1u) << "one line\n" << err;
      EXPECT_EQ(CountOf(err, "MOD SETS DIFFER"), 0u) << err;
      EXPECT_TRUE(p.Trace().empty()) << "no tick was run\n" << err;
    }
  }
}

}  // namespace
