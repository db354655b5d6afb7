// One peer of a match played by the rebuilt program on 127.0.0.1 with the
// two-pads ROM (or another) and a scripted pad: its own program folder, present log,
// final screenshot and standard error.
#pragma once

#include <sched.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/netplay_peers.h"
#include "support/present_log.h"
#include "support/rebuilt_program.h"
#include "support/test_paths.h"
#include "support/testdata.h"

namespace netplay_test {

// A pad script seeded by seed that changes every 20 to 90 frames and goes
// quiet (no further line) quiet frames before frame frames.
inline std::string QuietingPadScript(uint32_t seed, uint32_t frames, uint32_t quiet = 120) {
  static const unsigned kPads[] = {0x0, 0x1, 0x10, 0x80, 0x100, 0x200, 0x800, 0x880, 0x40, 0x3, 0x8, 0x400};
  std::string out;
  uint32_t x = seed * 2654435761u + 12345, t = 0;
  while (t < frames - quiet) {
    x = x * 1664525u + 1013904223u;
    uint32_t d = 20 + (x >> 8) % 71;
    if (t + d > frames - quiet) d = frames - quiet - t;
    char line[32];
    snprintf(line, sizeof(line), "%u %x\n", d, kPads[(x >> 20) % 12]);
    out += line;
    t += d;
  }
  return out;
}

// How often what occurs in text.
inline size_t CountOf(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// A state trace (QUILLFEN_STATE_TRACE) by frame, the last line written for
// each: a frame run again in a rollback episode counts as repaired.
inline std::map<uint32_t, std::string> ReadTrace(const std::string &path) {
  std::map<uint32_t, std::string> out;
  std::istringstream in(hostenv::ReadFile(path));
  for (std::string line; std::getline(in, line);) out[(uint32_t)strtoul(line.c_str(), nullptr, 10)] = line;
  return out;
}

// The first frame of 1..last whose trace lines differ or that one trace
// lacks; 0 when none.
inline uint32_t FirstTraceDifference(const std::map<uint32_t, std::string> &a,
                                     const std::map<uint32_t, std::string> &b, uint32_t last) {
  for (uint32_t frame = 1; frame <= last; frame++) {
    auto x = a.find(frame), y = b.find(frame);
    if (x == a.end() || y == b.end() || x->second != y->second) return frame;
  }
  return 0;
}

// Children started while this scope lives (and threads it starts) run on
// the first two cores this process may use, as on a machine with two.
class TwoCores {
 public:
  TwoCores() {
    sched_getaffinity(0, sizeof(saved_), &saved_);
    cpu_set_t two;
    CPU_ZERO(&two);
    for (int cpu = 0, n = 0; cpu < CPU_SETSIZE && n < 2; cpu++)
      if (CPU_ISSET(cpu, &saved_)) {
        CPU_SET(cpu, &two);
        n++;
      }
    sched_setaffinity(0, sizeof(two), &two);
  }
  ~TwoCores() { sched_setaffinity(0, sizeof(saved_), &saved_); }
  TwoCores(const TwoCores &) = delete;
  TwoCores &operator=(const TwoCores &) = delete;

 private:
  cpu_set_t saved_;
};

// Threads that keep the cores they may use busy until the scope ends.
class BusyWork {
 public:
  explicit BusyWork(int threads) {
    for (int i = 0; i < threads; i++)
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_) x = x + 1;
      });
  }
  ~BusyWork() {
    stop_ = true;
    for (std::thread &t : threads_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

// The epochs a program's log names rollback episodes of.
inline std::set<uint32_t> EpisodeEpochs(const std::string &err) {
  std::set<uint32_t> out;
  const std::string opened = "rbe: RESIM episode #";
  for (size_t at = err.find(opened); at != std::string::npos; at = err.find(opened, at + 1)) {
    const size_t eol = err.find('\n', at), epoch = err.find(" epoch=", at);
    if (epoch < eol) out.insert((uint32_t)strtoul(err.c_str() + epoch + 7, nullptr, 10));
  }
  return out;
}

// What the test host's rogue (QUILLFEN_TEST_ROGUE) did in a rollback match,
// read from its log: its rounds of forms sent during an episode of one of
// 'epochs', and the forms it sent in all.
struct RogueRollbackForms {
  size_t rounds_during = 0;
  unsigned long sent = 0;
};
inline RogueRollbackForms RogueFormsOf(const std::string &rogue_err, const std::set<uint32_t> &epochs) {
  RogueRollbackForms out;
  const std::string form = "test host: rogue rollback forms for epoch=";
  for (size_t at = rogue_err.find(form); at != std::string::npos; at = rogue_err.find(form, at + 1)) {
    out.rounds_during += epochs.count((uint32_t)strtoul(rogue_err.c_str() + at + form.size(), nullptr, 10));
    const size_t all = rogue_err.find(" in all)", at), eol = rogue_err.find('\n', at);
    const size_t count = rogue_err.rfind(", ", all);
    if (all < eol && count != std::string::npos && count > at)
      out.sent = strtoul(rogue_err.c_str() + count + 2, nullptr, 10);
  }
  return out;
}

// Whether a program's log shows it took a rollback form of the rogue: an
// epoch the rogue made up (their counts start at 2^20), whose BEGIN it
// took, or seal rows for another seat than their sender's that passed its
// session and reached its rollback driver.
inline bool TookARogueForm(const std::string &err) {
  for (size_t at = err.find(" epoch="); at != std::string::npos; at = err.find(" epoch=", at + 1))
    if (strtoul(err.c_str() + at + 7, nullptr, 10) >= 8ul << 20) return true;
  return err.find(" ignored \xe2\x80\x94 a seat seals only its own rows") != std::string::npos;
}

// The datagrams a program's closing count says spoke for a seat not their
// own; 0 when it has none.
inline unsigned long RefusedForAnotherSeat(const std::string &err) {
  const size_t total = err.rfind("recomp-net: dropped ");
  if (total == std::string::npos) return 0;
  const size_t at = err.find(" were replays, ", total);
  return at == std::string::npos ? 0 : strtoul(err.c_str() + at + 15, nullptr, 10);
}

// A datagram in the form of the test host's QUILLFEN_TEST_FORGE file: it
// reaches that program's match socket as if it came from 127.0.0.1:from.
inline std::string ForgeLine(uint16_t from, const std::vector<uint8_t> &datagram) {
  std::string out = std::to_string(from) + " ";
  char hex[3];
  for (uint8_t b : datagram) {
    snprintf(hex, sizeof(hex), "%02x", b);
    out += hex;
  }
  return out + "\n";
}

struct MatchPeer {
  explicit MatchPeer(const std::string &exe = test_paths::kRebuiltProgram) : program(exe) {}
  rebuilt::Program program;
  pid_t pid = -1;
  std::string rom = testdata::TestRom("two_pads");  // the ROM the peer plays
  int err_fd = -1;  // where standard error goes instead of stderr.txt, when set

  // mode is SNES_NET_MODE ("delay" or "rb"); extra comes last. The
  // screenshot is taken at shot_frame (the last frame when 0).
  void Start(const std::string &mode, int seat, uint16_t bind, uint16_t peer, const std::string &script,
             uint32_t frames, const std::vector<std::string> &extra = {}, bool window = true, uint32_t shot_frame = 0) {
    hostenv::WriteFile(program.path("pads.txt"), script);
    std::vector<std::string> env = {
        "SDL_AUDIODRIVER=dummy",
        "SNES_NETPLAY=1",
        "SNES_NET_MODE=" + mode,
        "SNES_NET_SLOT=" + std::to_string(seat),
        "SNES_NET_BIND=" + Loopback(bind),
        "SNES_NET_PEER=" + Loopback(peer),
        "SNES_NET_STUN_HOST=127.0.0.1",
        "QUILLFEN_NET_TEST_INPUT_SCRIPT=" + program.path("pads.txt"),
        "QUILLFEN_RUN_FRAMES=" + std::to_string(frames),
        "QUILLFEN_PRESENT_LOG=" + program.path("presents.csv"),
        "QUILLFEN_STATE_TRACE=" + program.path("trace.csv"),
        "QUILLFEN_SCREENSHOT=" + program.path("last.ppm"),
        "QUILLFEN_SCREENSHOT_FRAME=" + std::to_string(shot_frame ? shot_frame : frames),
    };
    if (!window) env.push_back("SDL_VIDEODRIVER=dummy");
    env.insert(env.end(), extra.begin(), extra.end());
    pid = program.Start({"--no-launcher", rom}, env, err_fd);
  }
  rebuilt::Result Wait(double seconds) { return program.Wait(pid, seconds); }
  // Frame number to the picture crc32s presented for it.
  presentlog::Frames Presents() const { return presentlog::Read(program.path("presents.csv")); }
  // Frame number to the state trace's last line for it: a frame the
  // rollback ran again is traced again with the repaired state.
  std::map<uint32_t, std::string> Trace() const { return ReadTrace(program.path("trace.csv")); }
  std::string Screenshot() const { return hostenv::ReadFile(program.path("last.ppm")); }
  std::string Err() const { return hostenv::ReadFile(program.path("stderr.txt")); }
};

}  // namespace netplay_test
