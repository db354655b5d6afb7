// A boss-rush run in a rollback match: two programs of the game on the
// fixture cartridge planted for the mods, with boss rush chosen for that
// dump, start a run on their fourth frame and play on with a forced
// misprediction every 7th remote row. The run's veto keeps the players'
// save states out, not the snapshots the episodes load: every correction is
// repaired, the traces agree and the run's timer is on both last pictures.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "support/netplay_match_peer.h"
#include "support/netplay_peers.h"
#include "support/tqe_cart.h"

namespace {

using netplay_test::CountOf;
using netplay_test::FreeLoopbackPorts;
using netplay_test::MatchPeer;

constexpr uint32_t kFrames = 900, kShotFrame = 860;

// The frame routine: the screen lit; a frame count that stops at 5; on
// frame 2 the title menu with the
// cursor on boss rush's entry and the confirm command, on frame 3 the
// player-count menu for two, on frame 4 the start command; then the script
// fetch with X = $0B, as the game's script interpreter takes a command.
std::vector<uint8_t> FrameRoutine() {
  std::vector<uint8_t> code = {0xA9, 0x0F, 0x8D, 0x00, 0x21,  // LDA #$0F; STA $2100
                               0xAD, 0x22, 0x1F, 0xC9, 0x05,  // the frame count stops at 5:
                               0xB0, 0x03, 0xEE, 0x22, 0x1F};  // LDA; CMP #5; BCS +3; INC $1F22
  auto on_frame = [&](uint8_t frame, const std::vector<uint8_t> &body) {
    code.insert(code.end(), {0xAD, 0x22, 0x1F, 0xC9, frame, 0xD0, (uint8_t)body.size()});  // LDA; CMP; BNE +n
    code.insert(code.end(), body.begin(), body.end());
  };
  on_frame(2, {0xA9, 0x02, 0x8D, 0x31, 0x10,    // mode 2
               0x9C, 0x36, 0x10,                // the main menu level
               0x8D, 0x32, 0x10,                // cursor 2: the new entry
               0xA9, 0xA8, 0x85, 0x0A, 0xA9, 0x18, 0x85, 0x0B, 0xA9, 0xC7, 0x85, 0x0C});  // script C7:18A8
  on_frame(3, {0xA9, 0x01, 0x8D, 0x36, 0x10,    // the player-count menu
               0xA9, 0x03, 0x8D, 0x25, 0x1D,    // two players
               0x9C, 0x24, 0x1D});
  on_frame(4, {0xA9, 0x18, 0x85, 0x0A, 0xA9, 0x19, 0x85, 0x0B});  // script C7:1918
  code.insert(code.end(), {0xC2, 0x30, 0xA9, 0x34, 0x12, 0xA2, 0x0B, 0x00, 0xA0, 0x78, 0x56,  // REP; A, X, Y
                           0x5C, 0x30, 0x02, 0xC2});                                          // JML $C20230
  return code;
}

TEST(BossRushRollback, CorrectionsDuringARunAreRepaired) {
  tqecart::TqeCart cart;
  cart.PlantSites();
  tqecart::PlantBossRushRoutines(cart);
  cart.Put(tqecart::kPlantFrame, FrameRoutine());
  const std::string state = "format_version = 1\n\n[[rom]]\nsha256 = \"" + cart.Sha256() +
                            "\"\n\n[[feature]]\npackage_id = \"tessaline\"\nid = \"boss.rush\"\nenabled = true\n";
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  MatchPeer peers[2];
  for (int seat = 0; seat < 2; seat++) {
    MatchPeer &p = peers[seat];
    p.rom = p.program.path("game.sfc");
    ASSERT_TRUE(cart.WriteTo(p.rom));
    hostenv::WriteFile(p.program.path("mods/preloaded/state.toml"), state);
    p.Start("rb", seat, ports[seat], ports[1 - seat], netplay_test::QuietingPadScript(seat + 1, kFrames), kFrames,
            {"RNET_SIM_LATENCY_MS=60", "SNES_RB_FORCE_MISPREDICT=7"}, false, kShotFrame);
  }
  for (int seat = 0; seat < 2; seat++) {
    SCOPED_TRACE(seat ? "guest" : "host");
    rebuilt::Result r = peers[seat].Wait(400);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("mods: unavailable"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("RB correction LOST"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("FORK"), std::string::npos) << r.err;
    EXPECT_GE(CountOf(r.err, "rbe: RESIM episode #"), 10u) << r.err;
  }
  const auto ta = peers[0].Trace(), tb = peers[1].Trace();
  ASSERT_TRUE(ta.count(kShotFrame) && tb.count(kShotFrame))
      << "traced " << ta.size() << " and " << tb.size() << " frames\n" << peers[0].Err() << peers[1].Err();
  const uint32_t differ = netplay_test::FirstTraceDifference(ta, tb, kShotFrame);
  EXPECT_EQ(differ, 0u) << "the traces differ first at frame " << differ;
  // The run's time is drawn at y 21 ending at x 253 (grey on the black
  // backdrop) on both peers' pictures of the shot frame.
  for (MatchPeer &p : peers) {
    int width = 0, height = 0;
    std::vector<uint32_t> pixels = rebuilt::ReadPpm(p.program.path("last.ppm"), &width, &height);
    ASSERT_GE(height, 30) << "no screenshot";
    int lit = 0;
    for (int y = 20; y < 30; y++)
      for (int x = width - 45; x < width - 2; x++) lit += (pixels[(size_t)y * width + x] & 0xFFFFFF) != 0;
    EXPECT_GT(lit, 20) << "the run's timer is shown";
  }
}

}  // namespace
