// Rollback matches through the program: two rebuilt programs on 127.0.0.1
// play the two-pads ROM with different scripted pads over a slow link,
// predict the late inputs, repair mispredictions in episodes and end on the
// same state; SIGUSR1 to one peer drains rollback on both and ends the
// match.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "netplay/rnet_protocol.h"
#include "support/netplay_match_peer.h"
#include "support/netplay_peers.h"
#include "support/present_log.h"
#include "support/rebuilt_program.h"
#include "support/test_paths.h"
#include "support/test_time.h"
#include "support/testdata.h"

namespace {

using netplay_test::FreeLoopbackPorts;
using netplay_test::MatchPeer;
using netplay_test::CountOf;

constexpr uint32_t kFrames = 3600;
// The peer that reaches the last frame first says goodbye, which ends the
// other's match at once, a few frames short: pictures are compared before.
constexpr uint32_t kShotFrame = 3560;

std::string Script(uint32_t seed) { return netplay_test::QuietingPadScript(seed, kFrames); }

struct RbMatch {
  std::string what;
  std::vector<std::string> env;
  bool forced;
  MatchPeer peers[2];
};

TEST(SnesNetplayRbMatch, TwoProgramsRepairMispredictionsAndEndOnTheSameState) {
  REQUIRE_X_SERVER();
  RbMatch matches[] = {
      {"forced mispredictions every 7th remote row",
       {"RNET_SIM_LATENCY_MS=60", "SNES_RB_FORCE_MISPREDICT=7"},
       true,
       {}},
      {"10% loss", {"RNET_SIM_LATENCY_MS=60", "RNET_SIM_LOSS_PCT=10"}, false, {}},
  };
  constexpr int kMatches = sizeof(matches) / sizeof(matches[0]);
  std::vector<uint16_t> ports = FreeLoopbackPorts(2 * kMatches);
  for (int m = 0; m < kMatches; m++)
    for (int seat = 0; seat < 2; seat++)
      matches[m].peers[seat].Start("rb", seat, ports[2 * m + seat], ports[2 * m + 1 - seat], Script(seat + 1),
                                   kFrames, matches[m].env, true, kShotFrame);
  for (RbMatch &m : matches) {
    SCOPED_TRACE(m.what);
    int finished = 0;
    for (int seat = 0; seat < 2; seat++) {
      SCOPED_TRACE(seat ? "the guest (seat 1)" : "the host (seat 0)");
      MatchPeer &p = m.peers[seat];
      rebuilt::Result r = p.Wait(400);
      ASSERT_TRUE(r.exited) << "did not end within its wait of " << testtime::Seconds(400) << " s\n" << r.err;
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find("ROLLBACK start slot="), std::string::npos) << r.err;
      if (r.err.find("exit: RUN_FRAMES reached after 3600 frames") != std::string::npos) {
        finished++;
      } else {
        const size_t at = r.err.find("exit: netplay barrier requested exit after ");
        ASSERT_NE(at, std::string::npos) << r.err;
        EXPECT_GE(strtoul(r.err.c_str() + at + 43, nullptr, 10), kShotFrame + 10) << r.err;
      }
      EXPECT_EQ(r.err.find("RB correction LOST"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("FORK"), std::string::npos) << r.err;
      if (m.forced) {
        // Every episode compared the peers' states after its replay.
        EXPECT_GE(CountOf(r.err, "rbe: RESIM episode #"), 20u) << r.err;
        EXPECT_GE(CountOf(r.err, "RB committed epoch="), 10u) << r.err;
        // The episodes re-ran their frames through the program's replay hook.
        const size_t replay = r.err.find("netplay: rollback replay frames=");
        ASSERT_NE(replay, std::string::npos) << r.err;
        EXPECT_GE(strtoul(r.err.c_str() + replay + 32, nullptr, 10), 20u) << r.err;
      }
    }
    EXPECT_GE(finished, 1);
    // Every frame either peer predicted wrong was run again in an episode
    // through the replay hook: by their last lines the traces agree.
    const auto ta = m.peers[0].Trace(), tb = m.peers[1].Trace();
    for (int seat = 0; seat < 2; seat++)
      ASSERT_TRUE((seat ? tb : ta).count(kShotFrame))
          << "seat " << seat << " never ran frame " << kShotFrame << "; its last traced frame is "
          << ((seat ? tb : ta).empty() ? 0 : (seat ? tb : ta).rbegin()->first) << "\n"
          << m.peers[seat].Err();
    const uint32_t differ = netplay_test::FirstTraceDifference(ta, tb, kShotFrame);
    EXPECT_EQ(differ, 0u) << "the traces differ first at frame " << differ;
    // A frame drawn before its episode repaired it shows the misprediction,
    // and with forced mispredictions repairs go on after the pads are quiet:
    // there the traces above are the check. Without forcing, the pads go
    // quiet 120 frames before the end, so every picture from 99 frames
    // before the end on that both drew must agree. A catch-up frame may go
    // undrawn on a busy machine (then few are drawn by both), but never the
    // screenshot's frame: both draw it and take the screenshot there.
    if (m.forced) continue;
    auto a = m.peers[0].Presents(), b = m.peers[1].Presents();
    for (int seat = 0; seat < 2; seat++)
      ASSERT_TRUE((seat ? b : a).count(kShotFrame))
          << "seat " << seat << " did not draw the screenshot's frame " << kShotFrame << "\n"
          << m.peers[seat].Err();
    int compared = 0, drawn[2] = {0, 0};
    for (uint32_t frame = kFrames - 99; frame <= kFrames; frame++) {
      drawn[0] += a.count(frame) != 0;
      drawn[1] += b.count(frame) != 0;
      if (!a.count(frame) || !b.count(frame)) continue;
      compared++;
      EXPECT_EQ(a[frame], b[frame]) << "the pictures differ at " << presentlog::Describe(a, b, frame)
                                    << " (host against guest)";
    }
    SCOPED_TRACE(testing::Message() << compared << " pictures compared; of the last 100 frames the host drew "
                                    << drawn[0] << ", the guest " << drawn[1]);
    const std::string shot = m.peers[0].Screenshot();
    EXPECT_FALSE(shot.empty());
    EXPECT_TRUE(shot == m.peers[1].Screenshot()) << "the final pictures (frame " << kShotFrame << ") differ";
  }
}

TEST(SnesNetplayRbMatch, SigusrDrainsRollbackOnBothPeers) {
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  MatchPeer peers[2];
  const std::vector<std::string> env = {"RNET_SIM_LATENCY_MS=20"};
  for (int seat = 0; seat < 2; seat++)
    peers[seat].Start("rb", seat, ports[seat], ports[1 - seat], Script(seat + 1), 100000, env, false);
  testtime::WaitUntil([&] { return peers[1].Presents().size() >= 120; }, 60);
  ASSERT_GE(peers[1].Presents().size(), 120u) << peers[1].Err();
  const std::string line = "snes_netplay: SIGUSR1 — draining rollback, then exiting\n";
  kill(peers[0].pid, SIGUSR1);
  for (int i = 0; i < 1000 && peers[0].Err().find(line) == std::string::npos; i++) usleep(10000);
  kill(peers[0].pid, SIGUSR1);  // a second signal while draining
  for (int seat = 0; seat < 2; seat++) {
    SCOPED_TRACE(seat ? "guest" : "host");
    rebuilt::Result r = peers[seat].Wait(60);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CountOf(r.err, line), seat == 0 ? 1u : 0u) << r.err;
    EXPECT_NE(r.err.find("RB quiesced at sim="), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("snes_netplay: rollback drained — exiting\n"), std::string::npos) << r.err;
  }
}

// A forged RB_RESOLVED far in the future, sent into a running match to
// each program from its partner's address, changes nothing: misprediction
// checks go on, no repair or resynchronisation is needed, and the traces
// agree.
TEST(SnesNetplayRbMatch, AForgedResolvedTickChangesNothing) {
  constexpr uint32_t kLong = 900, kLast = kLong - 40;
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  std::unique_ptr<MatchPeer> peers[2];
  for (int seat = 0; seat < 2; seat++) {
    peers[seat] = std::make_unique<MatchPeer>(test_paths::kTesthostProgram);
    peers[seat]->Start("rb", seat, ports[seat], ports[1 - seat], netplay_test::QuietingPadScript(seat + 1, kLong),
                       kLong,
                       {"RNET_SIM_LATENCY_MS=20", "SNES_RB_FORCE_MISPREDICT=7", "SNES_NET_SESSION_ID=77",
                        "QUILLFEN_TESTHOST_ROM=" + testdata::TestRom("two_pads"),
                        "QUILLFEN_TEST_FORGE=" + peers[seat]->program.path("forged.txt")},
                       false);
  }
  testtime::WaitUntil([&] { return peers[0]->Presents().size() >= 200; }, 60);
  ASSERT_GE(peers[0]->Presents().size(), 200u) << peers[0]->Err();
  const uint32_t forged_at = peers[0]->Presents().rbegin()->first;
  // Each program gets, from its partner's address, an RB_RESOLVED in the
  // partner's name for a tick far ahead (every round to the end).
  for (int to = 0; to < 2; to++) {
    const netplay_test::Bytes resolved = netplay_test::Encode(
        [&](uint8_t *p, size_t c) { return rnet_proto_encode_rb_resolved(p, c, netplay_test::kTag, 77, (uint8_t)(1 - to), 0x7ffffff0); },
        0);
    hostenv::WriteFile(peers[to]->program.path("forged.txt"), netplay_test::ForgeLine(ports[1 - to], resolved));
  }
  for (int seat = 0; seat < 2; seat++) {
    SCOPED_TRACE(seat ? "guest" : "host");
    rebuilt::Result r = peers[seat]->Wait(300);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("DESYNC"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("LOST"), std::string::npos) << r.err;
  }
  // The programs still find their forced mispredictions after the forgery
  // as they happen, from the late rows (not later, from the digests, as a
  // chain repair). The one that runs behind finds them: the one ahead
  // waits for its partner's rows instead of predicting them.
  int found = 0;
  std::string logs;
  for (auto &p : peers) {
    const std::string log = p->Err();
    std::set<uint32_t> chain;
    const std::string repair = "RB chain repair tick=", opened = "RESIM episode #";
    for (size_t at = log.find(repair); at != std::string::npos; at = log.find(repair, at + 1))
      chain.insert((uint32_t)strtoul(log.c_str() + at + repair.size(), nullptr, 10));
    for (size_t at = log.find(opened); at != std::string::npos; at = log.find(opened, at + 1)) {
      const size_t eol = log.find('\n', at);
      const std::string line = log.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
      const size_t m = line.find(" initiator slot=");
      const size_t mm = line.find("mismatch=");
      if (m == std::string::npos || mm == std::string::npos) continue;
      const uint32_t tick = (uint32_t)strtoul(line.c_str() + mm + 9, nullptr, 10);
      found += tick > forged_at + 30 && !chain.count(tick);
    }
    logs += log;
  }
  EXPECT_GE(found, 5) << logs;
  const auto ta = peers[0]->Trace(), tb = peers[1]->Trace();
  ASSERT_TRUE(ta.count(kLast) && tb.count(kLast));
  EXPECT_EQ(netplay_test::FirstTraceDifference(ta, tb, kLast), 0u);
}

// Two keyed programs in rollback, forcing mispredictions over a link that
// loses 5 % of its datagrams, with a fixed input delay, each holding
// buttons of its own from the first frame (pads that do not change, so a
// match plays the same rows however its episodes fall); in one such match
// the guest misbehaves from frame 30 on (the test host's rogue, whose
// victim is the host): during every episode the host opens it sends,
// through its own link, the host's rows of the span pressing every button,
// BEGINs of the host's epochs and NACKs in the host's name, besides what
// only the host sends. The host drops them, counts them and names seat 1; the
// match plays to its end, both programs agreeing frame by frame with each
// other and with the same match without the misbehaviour.
TEST(SnesNetplayRbMatch, AGuestSpeakingForTheHostsSeatChangesNothing) {
  REQUIRE_X_SERVER();
  constexpr uint32_t kLong = 900;
  std::vector<uint16_t> ports = FreeLoopbackPorts(4);
  std::unique_ptr<MatchPeer> peers[2][2];
  for (int m = 0; m < 2; m++)
    for (int seat = 0; seat < 2; seat++) {
      std::vector<std::string> env = {"RNET_SIM_LATENCY_MS=60", "RNET_SIM_LOSS_PCT=5", "SNES_RB_FORCE_MISPREDICT=7",
                                      "RBE_RB_AUTO_DELAY=0", "RBE_RB_ADAPT_DELAY=0", "SNES_NET_DELAY=6",
                                      "SNES_NET_MATCH_KEY=00112233445566778899aabbccddeeff",
                                      "QUILLFEN_TESTHOST_ROM=" + testdata::TestRom("two_pads")};
      if (m == 1 && seat == 1)
        for (const char *e : {"QUILLFEN_TEST_ROGUE=30", "QUILLFEN_TEST_ROGUE_VICTIM=0"}) env.push_back(e);
      peers[m][seat] = std::make_unique<MatchPeer>(test_paths::kTesthostProgram);
      peers[m][seat]->Start("rb", seat, ports[2 * m + seat], ports[2 * m + 1 - seat], seat ? "1000 10\n" : "1000 80\n",
                            kLong, env);
    }
  std::string err[2][2];
  for (int m = 0; m < 2; m++)
    for (int seat = 0; seat < 2; seat++) {
      SCOPED_TRACE(testing::Message() << (m ? "with" : "without") << " the rogue, seat " << seat);
      rebuilt::Result r = peers[m][seat]->Wait(400);
      err[m][seat] = r.err;
      ASSERT_TRUE(r.exited) << r.err;
      EXPECT_EQ(r.status, 0) << r.err;
      for (const char *never : {"DESYNC", "LOST", "FORK", "before it was done"})
        EXPECT_EQ(r.err.find(never), std::string::npos) << never << "\n" << r.err;
      EXPECT_NE(r.err.find("RB match end: every peer stands at tick " + std::to_string(kLong) + "\n"),
                std::string::npos)
          << r.err;
    }
  const auto clean = peers[0][0]->Trace();
  ASSERT_TRUE(clean.count(kLong));
  EXPECT_EQ(netplay_test::FirstTraceDifference(clean, peers[0][1]->Trace(), kLong), 0u) << "without the rogue";
  for (int seat = 0; seat < 2; seat++) {
    SCOPED_TRACE(seat);
    const auto trace = peers[1][seat]->Trace();
    const uint32_t differ = netplay_test::FirstTraceDifference(clean, trace, kLong);
    EXPECT_EQ(differ, 0u) << (trace.count(differ) ? trace.at(differ) : "none") << " against the match without it: "
                          << (clean.count(differ) ? clean.at(differ) : "none");
    const std::string shot = peers[1][seat]->Screenshot();
    EXPECT_FALSE(shot.empty());
    EXPECT_TRUE(shot == peers[0][0]->Screenshot()) << "the last pictures differ";
  }
  // The guest sent its forms during the host's episodes; the host dropped
  // and counted them, named seat 1, and took none.
  const std::string &host = err[1][0];
  const netplay_test::RogueRollbackForms forms =
      netplay_test::RogueFormsOf(err[1][1], netplay_test::EpisodeEpochs(host));
  EXPECT_GE(forms.rounds_during, 10u) << err[1][1];
  EXPECT_GE(netplay_test::RefusedForAnotherSeat(host), forms.sent * 85 / 100) << forms.sent << " sent\n" << host;
  EXPECT_FALSE(netplay_test::TookARogueForm(host)) << host;
  const size_t named = host.find("recomp_net: dropped ");
  ASSERT_NE(named, std::string::npos) << host;
  EXPECT_NE(host.substr(named, host.find('\n', named) - named).find(" from seat 1: "), std::string::npos) << host;
  EXPECT_EQ(err[0][0].find("recomp_net: dropped "), std::string::npos) << err[0][0];
}

// One program stopped for 3 s mid-match, as by a hitch or a dropped link:
// the other names the silent seat, waits for it, and the match goes on in
// step to its end.
TEST(SnesNetplayRbMatch, AProgramStoppedForThreeSecondsIsWaitedFor) {
  constexpr uint32_t kLong = 900, kLast = kLong - 40;
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  MatchPeer peers[2];
  for (int seat = 0; seat < 2; seat++)
    peers[seat].Start("rb", seat, ports[seat], ports[1 - seat], netplay_test::QuietingPadScript(seat + 1, kLong),
                      kLong, {"RNET_SIM_LATENCY_MS=20"}, false);
  testtime::WaitUntil([&] { return peers[1].Presents().size() >= 300; }, 60);
  ASSERT_GE(peers[1].Presents().size(), 300u) << peers[1].Err();
  kill(peers[1].pid, SIGSTOP);
  sleep(3);
  kill(peers[1].pid, SIGCONT);
  int finished = 0;
  for (int seat = 0; seat < 2; seat++) {
    SCOPED_TRACE(seat ? "guest" : "host");
    rebuilt::Result r = peers[seat].Wait(300);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err.find("peer_disconnect_detail"), std::string::npos) << r.err;
    finished += r.err.find("exit: RUN_FRAMES reached after 900 frames") != std::string::npos;
  }
  EXPECT_GE(finished, 1);
  const std::string host = peers[0].Err();
  EXPECT_NE(host.find("snes_netplay: P2 silent for "), std::string::npos) << host;
  EXPECT_NE(host.find("snes_netplay: P2 answers again \xe2\x80\x94 the match goes on\n"), std::string::npos) << host;
  const auto ta = peers[0].Trace(), tb = peers[1].Trace();
  ASSERT_TRUE(ta.count(kLast) && tb.count(kLast));
  EXPECT_EQ(netplay_test::FirstTraceDifference(ta, tb, kLast), 0u);
}

// Programs whose start-up is slow (the first picture of one takes 6 s, as a
// renderer that builds its shaders on a busy computer) still start their
// match and play it: that work is done before the peer answers at all, and
// until every peer is ready to run its first tick, silence is the connect
// wait's.
TEST(SnesNetplayRbMatch, ProgramsThatStartSlowlyStillPlay) {
  constexpr uint32_t kShort = 300;
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  std::unique_ptr<MatchPeer> peers[2];
  for (int seat = 0; seat < 2; seat++) {
    peers[seat] = std::make_unique<MatchPeer>(test_paths::kTesthostProgram);
    std::vector<std::string> env = {"RNET_SIM_LATENCY_MS=20", "QUILLFEN_TESTHOST_ROM=" + testdata::TestRom("two_pads")};
    if (seat) env.push_back("QUILLFEN_TEST_SLOW_FIRST_PRESENT_MS=6000");
    peers[seat]->Start("rb", seat, ports[seat], ports[1 - seat], netplay_test::QuietingPadScript(seat + 1, kShort),
                       kShort, env, false);
  }
  for (int seat = 0; seat < 2; seat++) {
    SCOPED_TRACE(seat ? "guest" : "host");
    rebuilt::Result r = peers[seat]->Wait(300);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("ROLLBACK start slot="), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("peer_disconnect_detail"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after " + std::to_string(kShort) + " frames"), std::string::npos)
        << r.err;
    // What was simulated and what was drawn are checked apart: a program
    // that runs behind its schedule (its slow start, a busy computer) runs
    // frames back to back undrawn, so any frame but the last may go
    // undrawn; the last one is always drawn (the screenshot's).
    const std::map<uint32_t, std::string> trace = peers[seat]->Trace();
    const presentlog::Frames presents = peers[seat]->Presents();
    uint32_t missing = 0;
    for (uint32_t frame = kShort; frame >= 1; frame--)
      if (!trace.count(frame)) missing = frame;
    std::string undrawn;
    for (uint32_t frame = kShort - 60; frame <= kShort; frame++)
      if (!presents.count(frame)) undrawn += " " + std::to_string(frame);
    std::string skips;
    for (const std::string &what : {"frame_skip ", "] perf: ", "renderer warmed up"})
      for (size_t at = r.err.find(what); at != std::string::npos; at = r.err.find(what, at + 1)) {
        const size_t start = r.err.rfind('\n', at) + 1;
        skips += "  " + r.err.substr(start, r.err.find('\n', at) - start) + "\n";
      }
    const std::string story = "simulated to frame " + std::to_string(trace.empty() ? 0 : trace.rbegin()->first) +
                              " (first frame missing from the trace: " + std::to_string(missing) + "); presented " +
                              std::to_string(presents.size()) + " frames, the last " +
                              std::to_string(presents.empty() ? 0 : presents.rbegin()->first) +
                              "; undrawn of the last 60:" + (undrawn.empty() ? " none" : undrawn) +
                              "\nits lines on drawing:\n" + skips;
    EXPECT_EQ(missing, 0u) << "every frame was simulated\n" << story;
    EXPECT_TRUE(presents.count(kShort)) << "the last frame was drawn\n" << story;
  }
  EXPECT_NE(peers[1]->Err().find("netplay: renderer warmed up in "), std::string::npos);
}

// Two programs that must not play each other refuse the match before tick
// 1 runs, and so does a program whose peer's boot digest never comes (no
// start is left unverified). Two programs of one game whose starting states
// differ are brought to the host's state instead and play to the end.
TEST(SnesNetplayRbMatch, MatchChecksRepairAForkedStartAndRefuseWhatCannotBePlayed) {
  struct Case {
    const char *what;
    std::vector<std::string> host_env, guest_env;
    const char *refusal[2];  // per seat; null: that seat does not refuse
    int repairs;             // resynchronisations before the match plays on; -1: none or one
  } cases[] = {
      {"agreeing peers", {}, {}, {nullptr, nullptr}, 0},
      {"forced boot fork", {"SNES_RB_FORCE_BOOT_FORK=1"}, {}, {nullptr, nullptr}, 1},
      // Only the published digest forks, not the state: the chain that stays
      // apart may be repaired before the match ends, or the match ends first.
      {"allowed boot fork",
       {"SNES_RB_FORCE_BOOT_FORK=1", "SNES_RB_ALLOW_BOOT_FORK=1"},
       {"SNES_RB_ALLOW_BOOT_FORK=1"},
       {nullptr, nullptr},
       -1},
      {"forced mod mismatch", {}, {"SNES_RB_FORCE_MOD_MISMATCH=1"}, {"mod_set_mismatch", "mod_set_mismatch"}, 0},
      {"a boot digest that never comes", {}, {"QUILLFEN_TEST_WITHHOLD_DIGEST_TICK=0"}, {"boot_digest_missing", nullptr},
       0},
  };
  constexpr int kCases = sizeof(cases) / sizeof(cases[0]);
  // Long enough for a chain that stays apart to be found on a busy machine.
  constexpr uint32_t kShort = 600;
  std::vector<uint16_t> ports = FreeLoopbackPorts(2 * kCases);
  // The test host program: the rebuilt program with the test switches.
  std::vector<std::unique_ptr<MatchPeer>> peers;
  for (int c = 0; c < kCases; c++)
    for (int seat = 0; seat < 2; seat++) {
      std::vector<std::string> env = {"RNET_SIM_LATENCY_MS=20",
                                      "QUILLFEN_TESTHOST_ROM=" + testdata::TestRom("two_pads")};
      const auto &own = seat ? cases[c].guest_env : cases[c].host_env;
      env.insert(env.end(), own.begin(), own.end());
      peers.push_back(std::make_unique<MatchPeer>(test_paths::kTesthostProgram));
      peers.back()->Start("rb", seat, ports[2 * c + seat], ports[2 * c + 1 - seat], Script(seat + 1), kShort, env,
                          false);
    }
  for (int c = 0; c < kCases; c++) {
    const Case &k = cases[c];
    SCOPED_TRACE(k.what);
    size_t mismatch_lines = 0;
    uint32_t resync_tick = 0;
    for (int seat = 0; seat < 2; seat++) {
      SCOPED_TRACE(seat ? "guest" : "host");
      MatchPeer &p = *peers[2 * c + seat];
      rebuilt::Result r = p.Wait(300);
      ASSERT_TRUE(r.exited) << r.err;
      const std::string err = p.Err();
      EXPECT_EQ(CountOf(err, "UNVERIFIED"), 0u) << err;
      if (k.refusal[seat]) {
        EXPECT_EQ(CountOf(err, "RB match refused ("), 1u) << err;
        EXPECT_EQ(CountOf(err, std::string("RB match refused (") + k.refusal[seat] + ") at sim="), 1u) << err;
        EXPECT_EQ(r.status, 1) << "a refused match is a failure\n" << err;
        EXPECT_EQ(p.Presents().count(kShort), 0u) << "the refused match did not play on";
        continue;
      }
      if (k.refusal[1 - seat]) {
        EXPECT_EQ(p.Presents().count(kShort), 0u) << "its peer left";
        continue;
      }
      EXPECT_EQ(r.status, 0) << err;
      EXPECT_EQ(CountOf(err, "RB match refused"), 0u) << err;
      EXPECT_GE(CountOf(err, std::string("snes_netplay: peer identity matches (") + (seat ? "seat 0" : "seat 1")),
                1u)
          << err;
      if (k.repairs >= 0) EXPECT_EQ(CountOf(err, "resync #1 done at tick "), (size_t)k.repairs) << err;
      else EXPECT_LE(CountOf(err, "resync #1 done at tick "), 1u) << err;
      const size_t done = err.find("resync #1 done at tick ");
      if (done != std::string::npos) resync_tick = (uint32_t)strtoul(err.c_str() + done + 23, nullptr, 10);
      if (k.host_env.empty()) {
        EXPECT_EQ(CountOf(err, "snes_netplay: RB boot digest agreed ("), 1u) << err;
      } else {
        // The side that sees the forked digest first starts the repair; the
        // other may be stopped by it before the digest reaches it.
        EXPECT_LE(CountOf(err, "RB BOOT DIGEST MISMATCH ours="), 1u) << err;
        mismatch_lines += CountOf(err, "RB BOOT DIGEST MISMATCH ours=");
      }
    }
    if (!k.host_env.empty()) EXPECT_GE(mismatch_lines, 1u) << "the forked start was seen";
    if (k.refusal[0] || k.refusal[1]) continue;
    const auto ta = peers[2 * c]->Trace(), tb = peers[2 * c + 1]->Trace();
    const uint32_t last = std::min(ta.empty() ? 0 : ta.rbegin()->first, tb.empty() ? 0 : tb.rbegin()->first);
    EXPECT_GE(last, kShort - 20);
    // From the host's state on (a peer stopped before the resync tick runs
    // no frame up to it), the traces agree frame by frame.
    std::map<uint32_t, std::string> from_a, from_b;
    for (const auto &[frame, line] : ta)
      if (frame > resync_tick) from_a[frame - resync_tick] = line;
    for (const auto &[frame, line] : tb)
      if (frame > resync_tick) from_b[frame - resync_tick] = line;
    EXPECT_EQ(netplay_test::FirstTraceDifference(from_a, from_b, last - resync_tick), 0u)
        << "frames after tick " << resync_tick;
  }
}

}  // namespace
