// One peer of a match played by the rebuilt program on 127.0.0.1 with the
// two-pads ROM and a scripted pad: its own program folder, present log,
// final screenshot and standard error.
#pragma once

#include <string>
#include <vector>

#include "support/netplay_peers.h"
#include "support/present_log.h"
#include "support/rebuilt_program.h"
#include "support/test_paths.h"
#include "support/testdata.h"

namespace netplay_test {

struct MatchPeer {
  explicit MatchPeer(const std::string &exe = test_paths::kRebuiltProgram) : program(exe) {}
  rebuilt::Program program;
  pid_t pid = -1;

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
        "QUILLFEN_SCREENSHOT=" + program.path("last.ppm"),
        "QUILLFEN_SCREENSHOT_FRAME=" + std::to_string(shot_frame ? shot_frame : frames),
    };
    if (!window) env.push_back("SDL_VIDEODRIVER=dummy");
    env.insert(env.end(), extra.begin(), extra.end());
    pid = program.Start({"--no-launcher", testdata::TestRom("two_pads")}, env);
  }
  rebuilt::Result Wait(double seconds) { return program.Wait(pid, seconds); }
  // Frame number to the picture crc32s presented for it.
  presentlog::Frames Presents() const { return presentlog::Read(program.path("presents.csv")); }
  std::string Screenshot() const { return hostenv::ReadFile(program.path("last.ppm")); }
  std::string Err() const { return hostenv::ReadFile(program.path("stderr.txt")); }
};

}  // namespace netplay_test
