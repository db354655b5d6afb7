// Desyncs found during a match, through the program: two test-host programs
// on 127.0.0.1 whose games fall apart on purpose (inputs hashed wrongly in
// delay-sync, work RAM corrupted under host authority or in rollback, or
// every episode forked in rollback). The peers come back to one state from
// the host's and their traces agree again a few seconds later; when that
// keeps failing, or the resynchronisation itself hangs, both end the match
// with a reason and a failure status. Never do they play on apart.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "support/netplay_match_peer.h"
#include "support/netplay_peers.h"
#include "support/test_paths.h"
#include "support/testdata.h"

namespace {

using netplay_test::CountOf;
using netplay_test::FreeLoopbackPorts;
using netplay_test::MatchPeer;

// The tick of the last "resync #n done at tick T" line; 0 when none.
uint32_t LastResyncTick(const std::string &err) {
  const std::string key = " done at tick ";
  const size_t at = err.rfind(key);
  return at == std::string::npos ? 0 : (uint32_t)strtoul(err.c_str() + at + key.size(), nullptr, 10);
}

TEST(SnesNetplayResync, APeerThatFallsApartIsBroughtBackToTheHostsState) {
  constexpr uint32_t kFrames = 900;
  const std::string kEnded =
      "snes_netplay: MATCH ENDED \xe2\x80\x94 the players' games fell out of step and could not be brought back "
      "together; every player leaves the match\n";
  struct Case {
    const char *what;
    const char *mode;
    std::vector<std::string> both, guest;
    std::vector<const char *> causes;  // lines of either log, one of which names the desync
    bool ends;          // it keeps failing: the match ends
  } cases[] = {
      {"delay-sync: one tick's inputs hashed wrongly",
       "delay",
       {"SNES_NET_HOST_AUTHORITY=0"},
       {"QUILLFEN_TEST_INPUT_DESYNC_TICK=150"},
       {"snes_netplay: DESYNC at sim "},
       false},
      {"rollback: the guest's work RAM corrupted", "rb", {}, {"QUILLFEN_TEST_CORRUPT_WRAM_FRAME=200"},
       {"test host: work RAM corrupted after frame 200"}, false},
      // The game's own mode: host authority is on unless set otherwise.
      {"delay-sync with host authority: the guest's work RAM corrupted",
       "delay",
       {},
       {"QUILLFEN_TEST_CORRUPT_WRAM_FRAME=200"},
       {"snes_netplay: DESYNC at sim "},
       false},
      {"rollback: every episode forks",
       "rb",
       {"SNES_RB_FORCE_FORK=1", "SNES_RB_FORCE_MISPREDICT=7"},
       {},
       // A starved machine may first find a correction that the forks keep
       // from being applied.
       {"episodes in a row; the peers are brought back to one state", "stayed owed for"},
       true},
  };
  constexpr int kCases = sizeof(cases) / sizeof(cases[0]);
  std::vector<uint16_t> ports = FreeLoopbackPorts(2 * kCases);
  std::vector<std::unique_ptr<MatchPeer>> peers;
  for (int c = 0; c < kCases; c++)
    for (int seat = 0; seat < 2; seat++) {
      std::vector<std::string> env = {"RNET_SIM_LATENCY_MS=20",
                                      "QUILLFEN_TESTHOST_ROM=" + testdata::TestRom("two_pads")};
      env.insert(env.end(), cases[c].both.begin(), cases[c].both.end());
      if (seat) env.insert(env.end(), cases[c].guest.begin(), cases[c].guest.end());
      peers.push_back(std::make_unique<MatchPeer>(test_paths::kTesthostProgram));
      peers.back()->Start(cases[c].mode, seat, ports[2 * c + seat], ports[2 * c + 1 - seat],
                          netplay_test::QuietingPadScript(seat + 1, kFrames), kFrames, env, false);
    }
  for (int c = 0; c < kCases; c++) {
    const Case &k = cases[c];
    SCOPED_TRACE(k.what);
    rebuilt::Result r[2];
    for (int seat = 0; seat < 2; seat++) r[seat] = peers[2 * c + seat]->Wait(300);
    for (int seat = 0; seat < 2; seat++) {
      SCOPED_TRACE(seat ? "guest" : "host");
      ASSERT_TRUE(r[seat].exited) << r[seat].err;
      if (k.ends) {
        EXPECT_EQ(r[seat].status, 1) << r[seat].err;
        EXPECT_EQ(CountOf(r[seat].err, kEnded), 1u) << r[seat].err;
        EXPECT_EQ(CountOf(r[seat].err, "resync #3 done at tick "), 1u) << r[seat].err;
        EXPECT_EQ(CountOf(r[seat].err, "resync #4"), 0u) << r[seat].err;
        EXPECT_EQ(CountOf(r[seat].err, "RUN_FRAMES reached"), 0u) << "it did not play on apart\n" << r[seat].err;
      } else {
        EXPECT_EQ(r[seat].status, 0) << r[seat].err;
        EXPECT_EQ(CountOf(r[seat].err, kEnded), 0u) << r[seat].err;
      }
    }
    const std::string both = r[0].err + r[1].err;
    EXPECT_TRUE(std::any_of(k.causes.begin(), k.causes.end(),
                            [&](const char *cause) { return both.find(cause) != std::string::npos; }))
        << both;
    if (k.ends) continue;
    // Both went on from one state: from the last resynchronisation (or the
    // fault, when an episode repaired it) the traces agree to the end.
    const uint32_t from = std::max(LastResyncTick(r[0].err), LastResyncTick(r[1].err));
    const auto ta = peers[2 * c]->Trace(), tb = peers[2 * c + 1]->Trace();
    const uint32_t last = std::min(ta.empty() ? 0 : ta.rbegin()->first, tb.empty() ? 0 : tb.rbegin()->first);
    EXPECT_GE(last, kFrames - 40);
    ASSERT_LT(from + 180, last) << "the peers agree again within a few seconds";
    for (uint32_t frame = from + 180; frame <= last; frame++)
      ASSERT_EQ(ta.at(frame), tb.at(frame)) << "frame " << frame;
  }
}

// A resynchronisation that one side never moves on (it hangs in it, a test
// switch of the test host) does not freeze the other: the waiting side gives
// up within seconds and says why, and both leave the match with a failure
// status, neither playing on (the game's own mode, host authority).
TEST(SnesNetplayResync, AResyncHoldThatIsNeverReleasedEndsOnEveryPeer) {
  constexpr uint32_t kFrames = 900, kCorrupt = 120;
  struct Case {
    const char *what;
    int wedged;  // the seat that hangs in the resync
    const char *gives_up;  // the waiting side's line
    const char *ended;     // its line as it ends the match: the host names the guest whose state fell apart
  } cases[] = {
      {"the host hangs", 0, "snes_netplay: resync failed: no word from the host (phase ",
       "snes_netplay: MATCH ENDED \xe2\x80\x94 the players' games fell out of step and could not be brought back "
       "together; every player leaves the match\n"},
      {"the guest hangs", 1, "snes_netplay: resync failed: timeout (phase ",
       "snes_netplay: MATCH ENDED \xe2\x80\x94 P2's game kept falling out of step with the others' and could not be "
       "brought back together; every player leaves the match\n"},
  };
  std::vector<uint16_t> ports = FreeLoopbackPorts(4);
  std::vector<std::unique_ptr<MatchPeer>> peers;
  for (int c = 0; c < 2; c++)
    for (int seat = 0; seat < 2; seat++) {
      std::vector<std::string> env = {"QUILLFEN_TESTHOST_ROM=" + testdata::TestRom("two_pads")};
      if (seat == 1) env.push_back("QUILLFEN_TEST_CORRUPT_WRAM_FRAME=" + std::to_string(kCorrupt));
      if (seat == cases[c].wedged) env.push_back("QUILLFEN_TEST_WEDGE_RESYNC=1");
      peers.push_back(std::make_unique<MatchPeer>(test_paths::kTesthostProgram));
      peers.back()->Start("delay", seat, ports[2 * c + seat], ports[2 * c + 1 - seat],
                          netplay_test::QuietingPadScript(seat + 1, kFrames), kFrames, env, false);
    }
  for (int c = 0; c < 2; c++) {
    SCOPED_TRACE(cases[c].what);
    rebuilt::Result r[2];
    for (int seat = 0; seat < 2; seat++) r[seat] = peers[2 * c + seat]->Wait(120);
    const int waiting = 1 - cases[c].wedged;
    for (int seat = 0; seat < 2; seat++) {
      SCOPED_TRACE(seat ? "guest" : "host");
      ASSERT_TRUE(r[seat].exited) << r[seat].err;
      EXPECT_EQ(r[seat].status, 1) << r[seat].err;
      EXPECT_EQ(CountOf(r[seat].err, "resync #1: every peer stops"), 1u) << r[seat].err;
      EXPECT_EQ(CountOf(r[seat].err, "resync #1 done"), 0u) << r[seat].err;
      EXPECT_EQ(CountOf(r[seat].err, "RUN_FRAMES reached"), 0u) << "it did not play on\n" << r[seat].err;
      // Neither ran on past the hold.
      const auto trace = peers[2 * c + seat]->Trace();
      ASSERT_FALSE(trace.empty());
      EXPECT_LT(trace.rbegin()->first, kCorrupt + 120) << r[seat].err;
    }
    EXPECT_EQ(CountOf(r[waiting].err, cases[c].gives_up), 1u) << r[waiting].err;
    EXPECT_EQ(CountOf(r[waiting].err, cases[c].ended), 1u) << r[waiting].err;
    // The side that hung learns it from the other's goodbye.
    EXPECT_EQ(CountOf(r[cases[c].wedged].err, "snes_netplay: peer_disconnect_detail reason=received_bye"), 1u)
        << r[cases[c].wedged].err;
  }
}

}  // namespace
