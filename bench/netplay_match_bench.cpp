// Two programs play a netplay match on 127.0.0.1, the rebuilt program with
// the two-pads ROM and scripted pads that change every 20 to 90 frames,
// each receiving through the link simulator at the given latency, jitter
// and loss: frames per wall second from the first frame to the end, in
// rollback and in delay-sync, beside each other. Real speed is 60.0988
// frames a second. Every match must end with the same state traces on both
// programs, or the run is an error. The programs inherit the benchmark's
// CPU affinity (start it under taskset to choose the cores); the machine's
// load moves the figures, so read them with uptime beside them.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "support/netplay_match_peer.h"
#include "support/netplay_peers.h"

namespace {

constexpr uint32_t kFrames = 900;
constexpr double kRealHz = 60.0988;

// Seconds from the program's first frame to its exit line; < 0 when missing.
double PlaySeconds(const std::string &err) {
  unsigned s0 = 0, ms0 = 0, s1 = 0, ms1 = 0;
  size_t first = err.find("] first frame simulated");
  size_t exit = err.find("] exit: ");
  if (first == std::string::npos || exit == std::string::npos) return -1;
  first = err.rfind("[host +", first);
  exit = err.rfind("[host +", exit);
  if (sscanf(err.c_str() + first, "[host +%u.%us]", &s0, &ms0) != 2 ||
      sscanf(err.c_str() + exit, "[host +%u.%us]", &s1, &ms1) != 2)
    return -1;
  return (s1 + ms1 / 1000.0) - (s0 + ms0 / 1000.0);
}

// Arguments: rollback (1) or delay-sync (0); latency, jitter (ms) and loss
// (percent) of what each program receives.
void BM_TwoProgramMatch(benchmark::State &state) {
  const bool rollback = state.range(0) != 0;
  const std::vector<std::string> link = {"RNET_SIM_LATENCY_MS=" + std::to_string(state.range(1)),
                                         "RNET_SIM_JITTER_MS=" + std::to_string(state.range(2)),
                                         "RNET_SIM_LOSS_PCT=" + std::to_string(state.range(3))};
  for (auto _ : state) {
    const std::vector<uint16_t> ports = netplay_test::FreeLoopbackPorts(2);
    netplay_test::MatchPeer peers[2];
    for (int seat = 0; seat < 2; seat++)
      peers[seat].Start(rollback ? "rb" : "delay", seat, ports[seat], ports[1 - seat],
                        netplay_test::QuietingPadScript(seat + 1, kFrames), kFrames, link, false);
    double seconds = 0;
    bool ok = true;
    std::string why;
    for (netplay_test::MatchPeer &p : peers) {
      rebuilt::Result r = p.Wait(600);
      const double s = PlaySeconds(r.err);
      if (!r.exited || r.status != 0 || s <= 0) {
        ok = false;
        why = r.err.substr(r.err.size() > 2000 ? r.err.size() - 2000 : 0);
      }
      seconds += s / 2;
    }
    const auto a = peers[0].Trace(), b = peers[1].Trace();
    if (ok && (!a.count(kFrames) || netplay_test::FirstTraceDifference(a, b, kFrames) != 0)) {
      ok = false;
      why = "the traces differ";
    }
    if (!ok) {
      state.SkipWithError(("the match failed: " + why).c_str());
      break;
    }
    state.SetIterationTime(seconds);
    state.counters["frames_per_s"] = kFrames / seconds;
    state.counters["real_speed"] = kFrames / seconds / kRealHz;
  }
}
BENCHMARK(BM_TwoProgramMatch)
    ->ArgNames({"rollback", "latency_ms", "jitter_ms", "loss_pct"})
    ->Args({1, 0, 0, 0})
    ->Args({0, 0, 0, 0})
    ->Args({1, 60, 20, 5})
    ->Args({0, 60, 20, 5})
    ->Args({1, 150, 50, 5})
    ->Args({0, 150, 50, 5})
    ->UseManualTime()
    ->Unit(benchmark::kSecond)
    ->Iterations(1);

}  // namespace
