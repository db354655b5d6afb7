// Matches in the game window: two test-host programs on 127.0.0.1 under an
// X server. How a match ends (Escape in a window, a closed window, a lost
// peer), the return of a lobby match to the launcher, the picture drop of a
// guest too slow for the game, and the netplay menu test's guest side.
#include <signal.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "support/netplay_peers.h"
#include "support/present_log.h"
#include "support/rebuilt_program.h"
#include "support/testdata.h"
#include "support/test_paths.h"
#include "support/test_time.h"
#include "x_window.h"

namespace {

using namespace xwin;
using netplay_test::FreeLoopbackPorts;
using netplay_test::Loopback;

size_t Count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

// One side of a two-seat match: the test host in its own folder, its pads
// from the seeded test input, its presents logged.
struct Peer {
  rebuilt::Program program{test_paths::kTesthostProgram};
  pid_t pid = -1;

  // A match of the command line's netplay settings, or (lobby) of the
  // launch record the launcher stand-in answers for the seat.
  void Start(int seat, uint16_t bind, uint16_t peer, bool lobby, const std::vector<std::string> &extra = {}) {
    std::vector<std::string> env = {
        "SDL_AUDIODRIVER=dummy",
        "SNES_NET_BIND=" + Loopback(bind),
        "SNES_NET_PEER=" + Loopback(peer),
        "SNES_NET_STUN_HOST=127.0.0.1",
        "QUILLFEN_NET_TEST_INPUT=" + std::to_string(11 + seat),
        "QUILLFEN_PRESENT_LOG=" + program.path("presents.csv"),
    };
    std::vector<std::string> args;
    if (lobby) {
      env.push_back("QUILLFEN_TEST_LAUNCHER_NETPLAY_SLOT=" + std::to_string(seat));
      env.push_back("QUILLFEN_TEST_LAUNCHER_ROM=" + testdata::TestRom("busy"));
    } else {
      env.push_back("SNES_NETPLAY=1");
      env.push_back("SNES_NET_SLOT=" + std::to_string(seat));
      args = {"--no-launcher", testdata::TestRom("busy")};
    }
    env.insert(env.end(), extra.begin(), extra.end());
    pid = program.Start(args, env);
  }
  size_t Presents() const {
    std::string text = hostenv::ReadFile(program.path("presents.csv"));
    return (size_t)std::count(text.begin(), text.end(), '\n');
  }
  std::string Err() const { return hostenv::ReadFile(program.path("stderr.txt")); }
  rebuilt::Result Wait(double seconds = 60) { return program.Wait(pid, seconds); }
};

// Both peers present frames of the match.
bool BothPlaying(const Peer &a, const Peer &b, size_t frames) {
  return testtime::WaitUntil([&] { return a.Presents() > frames && b.Presents() > frames; }, 60,
                             std::chrono::milliseconds(100));
}

using rebuilt::ExpectInOrder;

TEST(NetplayWindow, EscapeInTheHostsWindowOrClosingTheGuestsEndsBothProcesses) {
  REQUIRE_X_SERVER();
  if (!rebuilt::OnPath("xdotool")) {
    if (testdata::UnderCi()) FAIL() << "xdotool is missing (install xdotool)";
    GTEST_SKIP() << "xdotool is missing: the test types into the window with it";
  }
  struct Case {
    const char *what;
    bool escape;  // else the guest's window is closed
  } cases[] = {{"Escape in the host's window", true}, {"the guest's window closed", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint16_t> ports = FreeLoopbackPorts(2);
    Peer peers[2];
    // The in-game launcher is offered outside a match.
    for (int seat = 0; seat < 2; seat++)
      peers[seat].Start(seat, ports[seat], ports[1 - seat], false, {"QUILLFEN_TEST_INGAME_LAUNCHER=1"});
    ASSERT_TRUE(BothPlaying(peers[0], peers[1], 60)) << peers[0].Err() << peers[1].Err();
    XWindow x;
    Peer &target = peers[c.escape ? 0 : 1];
    ASSERT_TRUE(x.connected() && x.Find(target.pid, 30)) << target.Err();
    if (c.escape) {
      ASSERT_TRUE(Xdotool({"windowfocus", "--sync", std::to_string(x.id())}));
      Sleep(0.3);
      // The in-game launcher's key opens nothing during a match.
      Xdotool({"key", "ctrl+l"});
      Sleep(1.0);
      Xdotool({"key", "Escape"});
    } else {
      x.Close();
    }
    for (Peer &p : peers) {
      rebuilt::Result r = p.Wait(60);
      ASSERT_TRUE(r.exited) << r.err;
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find("exit: netplay barrier requested exit after "), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("in-game launcher"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("launcher stand-in"), std::string::npos) << r.err;
    }
  }
}

// The newest frame a peer presented.
uint32_t LastPresented(const Peer &p) {
  presentlog::Frames frames = presentlog::Read(p.program.path("presents.csv"));
  return frames.empty() ? 0 : frames.rbegin()->first;
}

// One "INPUT desync" line of a peer's log: tick, local and remote hash.
struct DesyncLine {
  int count = 0;
  std::string tick, local, remote;
};

DesyncLine ReadDesync(const std::string &err) {
  static const std::regex line("snes_netplay: INPUT desync tick=([0-9]+) local=([0-9a-f]{8}) "
                               "remote=([0-9a-f]{8}) \u2014 stalled\n");
  DesyncLine d;
  for (auto it = std::sregex_iterator(err.begin(), err.end(), line); it != std::sregex_iterator(); ++it, d.count++) {
    d.tick = (*it)[1];
    d.local = (*it)[2];
    d.remote = (*it)[3];
  }
  return d;
}

TEST(NetplayWindow, ARecordedInputDesyncIsRepairedFromTheHostsState) {
  REQUIRE_X_SERVER();
  if (!rebuilt::OnPath("xdotool")) {
    if (testdata::UnderCi()) FAIL() << "xdotool is missing (install xdotool)";
    GTEST_SKIP() << "xdotool is missing: the test types into the window with it";
  }
  // Plain delay-sync (host authority confirms no hashes); the guest's
  // program hashes the inputs of one tick wrongly until it resynchronises.
  // Both sides record the desync (each sends its confirmation of the tick);
  // the host's state then goes to the guest and the match goes on.
  constexpr uint32_t kTick = 150;
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  Peer peers[2];
  peers[0].Start(0, ports[0], ports[1], false, {"SNES_NET_HOST_AUTHORITY=0"});
  peers[1].Start(1, ports[1], ports[0], false,
                 {"SNES_NET_HOST_AUTHORITY=0", "QUILLFEN_TEST_INPUT_DESYNC_TICK=" + std::to_string(kTick)});
  DesyncLine lines[2];
  testtime::WaitUntil(
      [&] {
        for (int seat = 0; seat < 2; seat++) lines[seat] = ReadDesync(peers[seat].Err());
        return lines[0].count && lines[1].count;
      },
      60, std::chrono::milliseconds(100));
  ASSERT_TRUE(lines[0].count && lines[1].count) << peers[0].Err() << peers[1].Err();
  for (int seat = 0; seat < 2; seat++) {
    SCOPED_TRACE(seat ? "guest" : "host");
    EXPECT_EQ(lines[seat].tick, std::to_string(kTick));
    EXPECT_EQ(strtoul(lines[seat].local.c_str(), nullptr, 16) ^ strtoul(lines[seat].remote.c_str(), nullptr, 16),
              0x5A5AC3C3u);
  }
  EXPECT_EQ(lines[0].local, lines[1].remote);
  EXPECT_EQ(lines[0].remote, lines[1].local);
  // Both play on past the tick.
  testtime::WaitUntil([&] { return LastPresented(peers[0]) > kTick + 200 && LastPresented(peers[1]) > kTick + 200; },
                      60, std::chrono::milliseconds(100));
  for (int seat = 0; seat < 2; seat++) EXPECT_GT(LastPresented(peers[seat]), kTick + 200) << peers[seat].Err();

  // Escape in the host's window ends its match, and the other's with it.
  XWindow x;
  ASSERT_TRUE(x.connected() && x.Find(peers[0].pid, 30)) << peers[0].Err();
  ASSERT_TRUE(Xdotool({"windowfocus", "--sync", std::to_string(x.id())}));
  Sleep(0.3);
  Xdotool({"key", "Escape"});
  for (int seat = 0; seat < 2; seat++) {
    SCOPED_TRACE(seat ? "guest" : "host");
    rebuilt::Result r = peers[seat].Wait(60);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(Count(r.err, "snes_netplay: resync #1 done at tick "), 1u) << r.err;
    EXPECT_EQ(ReadDesync(r.err).count, 1) << "printed once";
  }
}

TEST(NetplayWindow, ALobbyMatchThatEndsReturnsToTheLauncherAndOtherMatchesDoNot) {
  REQUIRE_X_SERVER();
  const std::string rom = testdata::TestRom("busy");
  struct Case {
    const char *what;
    bool lobby;
  } cases[] = {{"a match the launcher started", true}, {"a match of the command line", false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint16_t> ports = FreeLoopbackPorts(2);
    Peer host, guest;
    host.Start(0, ports[0], ports[1], c.lobby);
    guest.Start(1, ports[1], ports[0], c.lobby);
    ASSERT_TRUE(BothPlaying(host, guest, 60)) << host.Err() << guest.Err();
    // The guest is lost without a goodbye: the host's match ends.
    kill(guest.pid, SIGKILL);
    guest.Wait(10);
    rebuilt::Result r = host.Wait(60);
    ASSERT_TRUE(r.exited) << r.err;
    // A match that ends before it is done is a failure of the program,
    // unless it hands over to the launcher, which the player goes on in.
    EXPECT_EQ(r.status, c.lobby ? 0 : 1) << r.err;
    if (!c.lobby) {
      EXPECT_NE(r.err.find("exit: netplay barrier requested exit after "), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("restart"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("launcher stand-in"), std::string::npos) << r.err;
      continue;
    }
    // The program started again opens its launcher, which closes.
    std::string err;
    testtime::WaitUntil([&] { return Count(err = host.Err(), "exit: player quit from the launcher") > 0; }, 30,
                        std::chrono::milliseconds(100));
    ExpectInOrder(err, {"launcher stand-in: args=\n", "launcher stand-in: lobby launch for seat 0\n",
                        "exit: netplay barrier requested exit after ",
                        "netplay: returning to the lobby: The connection to the other player was lost.\n",
                        "in-game launcher: restarted\n", " initial=" + rom + "\n",
                        "launcher stand-in: args=--launcher --rom " + rom + "\n",
                        "exit: player quit from the launcher"});
    EXPECT_EQ(Count(err, "launcher stand-in: args="), 2u) << err;
  }
}

// The guest draws each picture 20 ms late: it keeps up with a host at game
// speed only by skipping pictures. The host draws no window, so that it holds
// game speed; a machine too busy to run the host at game speed gives the
// guest nothing to skip, which is why this suite runs alone (tests/limits).
TEST(NetplayWindowPace, AGuestTooSlowForTheGameSkipsPicturesAndSaysWhy) {
  REQUIRE_X_SERVER();
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  Peer host, guest;
  host.Start(0, ports[0], ports[1], false, {"QUILLFEN_RUN_FRAMES=900", "SDL_VIDEODRIVER=dummy"});
  guest.Start(1, ports[1], ports[0], false, {"QUILLFEN_TEST_SLOW_DRAW_MS=20", "QUILLFEN_RUN_FRAMES=900"});
  rebuilt::Result h = host.Wait(90), g = guest.Wait(90);
  ASSERT_TRUE(g.exited) << g.err;
  EXPECT_EQ(g.status, 0) << g.err;
  EXPECT_NE(g.err.find("snes_netplay: frame_skip "), std::string::npos) << g.err;
  EXPECT_NE(g.err.find("(drawn frame avg "), std::string::npos) << g.err;
  EXPECT_NE(g.err.find(" ms: this PC is not holding 60 fps)\n"), std::string::npos) << g.err;
  EXPECT_EQ(h.err.find("snes_netplay: frame_skip "), std::string::npos) << h.err;
}

// Over the netplay stand-in (a match whose shared save-state menu the host
// opens at once and which pauses it until closed).
TEST(NetplayWindow, TheHostsBrowserPausesTheMatchAndEscapeClosesItWithoutEndingTheMatch) {
  REQUIRE_X_SERVER();
  if (!rebuilt::OnPath("xdotool")) {
    if (testdata::UnderCi()) FAIL() << "xdotool is missing (install xdotool)";
    GTEST_SKIP() << "xdotool is missing: the test types into the window with it";
  }
  rebuilt::Program program{test_paths::kChathostProgram};
  pid_t pid = program.Start({"--no-launcher", testdata::TestRom("tone")}, {"SDL_AUDIODRIVER=dummy"});
  XWindow x;
  bool found = pid > 0 && x.connected() && x.Find(pid, 30);
  Capture c = found ? x.GrabWhenRed(program.path("window.xwd"), 30) : Capture();
  bool focused = c.width > 0 && Xdotool({"windowfocus", "--sync", std::to_string(x.id())});
  if (focused) {
    Sleep(0.3);
    Xdotool({"key", "F11"});  // the save-state browser's hotkey
    Sleep(1.0);
    Xdotool({"key", "Escape"});
    Sleep(1.0);
  }
  if (found) x.Close();
  rebuilt::Result r = program.Wait(pid, found ? 60 : 1);
  ASSERT_TRUE(focused) << r.err;
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectInOrder(r.err, {"netplay: the match is paused while the host manages savestates\n",
                        "netplay: the match resumes after the host's savestate menu\n",
                        "exit: netplay barrier requested exit after "});
  EXPECT_EQ(Count(r.err, "netplay: the match is paused"), 1u) << r.err;
}

// The menu test's host side over the stand-in's shared menu: open, save,
// load and cancel, with an image of the menu before the save.
TEST(NetplayWindow, TheMenuTestsHostSavesLoadsAndCancels) {
  REQUIRE_X_SERVER();
  rebuilt::Program program{test_paths::kChathostProgram};
  std::filesystem::create_directory(program.path("shots"));
  rebuilt::Result r = program.Run({"--no-launcher", testdata::TestRom("tone")},
                                  {"SDL_AUDIODRIVER=dummy", "QUILLFEN_RUN_FRAMES=900", "SNES_NET_MENU_SELFTEST=1",
                                   "SNES_NET_MENU_SELFTEST_HOLD_MS=200", "SNES_NET_MENU_SELFTEST_START=30",
                                   "SNES_NET_MENU_SELFTEST_SHOTS=" + program.path("shots")});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  ExpectInOrder(r.err, {"[netplay_menu_test] action=save frame=", "[netplay_menu_test] action=load frame=",
                        "[netplay_menu_test] action=cancel frame=", "exit: RUN_FRAMES reached after 900 frames"});
  std::string bmp = hostenv::ReadFile(program.path("shots/menu-host-1.bmp"));
  ASSERT_GE(bmp.size(), 54u);
  auto le32 = [&](size_t at) {
    const unsigned char *p = reinterpret_cast<const unsigned char *>(bmp.data()) + at;
    return (int32_t)((uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24);
  };
  EXPECT_EQ(bmp.compare(0, 2, "BM"), 0);
  const int32_t w = le32(18), h = -le32(22);
  EXPECT_GT(w, 0);
  EXPECT_GT(h, 0) << "top-down";
  EXPECT_EQ(bmp.size(), 54u + (size_t)w * h * 4);
  EXPECT_EQ((size_t)le32(2), bmp.size());
}

TEST(NetplayWindow, TheMenuTestsGuestFindsItsRequestsRefused) {
  REQUIRE_X_SERVER();
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  Peer peers[2];
  for (int seat = 0; seat < 2; seat++) {
    std::filesystem::create_directory(peers[seat].program.path("shots"));
    peers[seat].Start(seat, ports[seat], ports[1 - seat], false,
                      {"QUILLFEN_RUN_FRAMES=240", "SNES_NET_MENU_SELFTEST=1", "SNES_NET_MENU_SELFTEST_START=60",
                       "SNES_NET_MENU_SELFTEST_SHOTS=" + peers[seat].program.path("shots")});
  }
  int reached = 0;
  std::string both;
  for (int seat = 0; seat < 2; seat++) {
    rebuilt::Result r = peers[seat].Wait(90);
    both += r.err;
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    // The first to reach its last frame leaves; the other may hear it
    // leave before its own last frame.
    reached += r.err.find("exit: RUN_FRAMES reached after 240 frames") != std::string::npos;
    EXPECT_EQ(Count(r.err, "[netplay_menu_test] guest actions refused\n"), seat == 1 ? 1u : 0u) << r.err;
  }
  EXPECT_GE(reached, 1) << both;
}

}  // namespace
