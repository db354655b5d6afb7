// Synced saves through the program: two rebuilt programs on 127.0.0.1 play
// the pad-log ROM (battery SRAM, pad 1 logged every frame) with different
// pad scripts; the host's SRAM reaches the guest before its first frame and
// both end with the same save data, the guest's own save left alone. The
// synced save-state menu driven by the menu self-test: the host saves and
// loads on every peer, the guest only mirrors, and a forced divergence on
// the guest is repaired.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "support/netplay_peers.h"
#include "support/rebuilt_program.h"
#include "support/test_time.h"
#include "support/testdata.h"

namespace {

using netplay_test::FreeLoopbackPorts;
using netplay_test::Loopback;

const char *const kScriptA = "30 10\n40 80\n25 100\n50 1\n90 880\n35 0\n";
const char *const kScriptB = "20 800\n60 40\n33 200\n70 3\n44 8\n";

std::string Pattern(size_t size, int seed) {
  std::string s(size, '\0');
  for (size_t i = 0; i < size; i++) s[i] = (char)(i * 7 + (size_t)seed * 13 + (i >> 8));
  return s;
}

struct Peer {
  rebuilt::Program program;
  pid_t pid = -1;
  std::string mode = "delay";  // SNES_NET_MODE
  void Start(int seat, uint16_t bind, uint16_t peer, const std::string &script, uint32_t frames,
             const std::vector<std::string> &extra = {}, bool window = false) {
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
    };
    if (!window) env.push_back("SDL_VIDEODRIVER=dummy");
    env.insert(env.end(), extra.begin(), extra.end());
    pid = program.Start({"--no-launcher", testdata::TestRom("pad_log")}, env);
  }
  rebuilt::Result Wait(double seconds) { return program.Wait(pid, seconds); }
};

int Count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(SnesNetplaySync, HostSramReachesTheGuestBeforeItsFirstFrame) {
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  Peer peers[2];
  const std::string host_sram = Pattern(8192, 1), guest_own = Pattern(8192, 2);
  std::filesystem::create_directories(peers[0].program.path("saves"));
  std::filesystem::create_directories(peers[1].program.path("saves"));
  hostenv::WriteFile(peers[0].program.path("saves/save.srm"), host_sram);
  hostenv::WriteFile(peers[1].program.path("saves/save.srm"), guest_own);
  for (int seat = 0; seat < 2; seat++)
    peers[seat].Start(seat, ports[seat], ports[1 - seat], seat ? kScriptB : kScriptA, 400,
                      {"SNES_NET_HOST_AUTHORITY=0"});
  rebuilt::Result r[2];
  for (int seat = 0; seat < 2; seat++) {
    r[seat] = peers[seat].Wait(120);
    ASSERT_TRUE(r[seat].exited) << r[seat].err;
    EXPECT_EQ(r[seat].status, 0) << r[seat].err;
  }
  EXPECT_EQ(Count(r[0].err, "snes_netplay: syncing host SRAM (8192 bytes)\n"), 1) << r[0].err;
  EXPECT_EQ(Count(r[1].err, "snes_netplay: applied synced SRAM (8192 bytes)\n"), 1) << r[1].err;
  const std::string host_end = hostenv::ReadFile(peers[0].program.path("saves/save.srm"));
  const std::string guest_end = hostenv::ReadFile(peers[1].program.path("saves/netplay/save.srm"));
  ASSERT_EQ(host_end.size(), 8192u);
  EXPECT_NE(host_end, host_sram) << "the host logged its pads";
  // Entries the run logged come from both peers' frames; the rest is the
  // host's save: a guest that took the host's SRAM after its first frame
  // would hold the host's old bytes where its own log should be.
  EXPECT_TRUE(host_end == guest_end) << "the guest's synced save differs from the host's";
  EXPECT_TRUE(hostenv::ReadFile(peers[1].program.path("saves/save.srm")) == guest_own)
      << "the guest's own save was touched";
}

// The ids of the visible windows of a process, newest last.
std::vector<std::string> Windows(pid_t pid) {
  std::vector<std::string> ids;
  std::string cmd = "xdotool search --onlyvisible --pid " + std::to_string(pid) + " 2>/dev/null";
  if (FILE *p = popen(cmd.c_str(), "r")) {
    char line[64];
    while (fgets(line, sizeof line, p)) ids.emplace_back(line, strcspn(line, "\n"));
    pclose(p);
  }
  return ids;
}

// The host's slot keys during a match: Shift+F1 saves slot 0 on every peer,
// F1 loads it on every peer (nothing is sent when both hold it; the host's
// file when the guest's copy is bad), and F1 again while the first load
// runs or its cooldown lasts is refused. The match lasts until Escape in the
// host's window ends it, however slowly a busy machine runs it.
void HostSlotKeys(bool corrupt) {
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  Peer peers[2];
  auto err = [&](int seat) { return hostenv::ReadFile(peers[seat].program.path("stderr.txt")); };
  auto start = [&](int seat) {
    peers[seat].Start(seat, ports[seat], ports[1 - seat], seat ? kScriptB : kScriptA, 1000000,
                      {"SNES_NET_HOST_AUTHORITY=0"}, seat == 0);
  };
  // The guest starts once the host's window is made: a peer that has been
  // heard and then makes its window on a starved machine can stay silent
  // longer than its partner waits for it.
  start(0);
  const bool host_up = testtime::WaitUntil([&] { return err(0).find("] entering main loop\n") != std::string::npos; },
                                           60, std::chrono::milliseconds(50));
  start(1);
  std::string window;
  bool shown = host_up && testtime::WaitUntil(
                              [&] {
                                std::vector<std::string> ids = Windows(peers[0].pid);
                                if (!ids.empty()) window = ids.back();
                                return !window.empty() && Count(err(1), "snes_netplay: applied synced SRAM") == 1;
                              },
                              60, std::chrono::milliseconds(50));
  auto focus = [&] { return rebuilt::RunTool({"xdotool", "windowfocus", "--sync", window}) == 0; };
  bool saved = shown && focus() && rebuilt::RunTool({"xdotool", "key", "shift+F1"}) == 0 &&
               testtime::WaitUntil([&] { return Count(err(1), "snes_netplay: wrote synced save ") == 1; }, 60,
                                   std::chrono::milliseconds(50));
  // The guest's copy goes bad: the load must send the host's file.
  if (saved && corrupt) {
    std::string path = peers[1].program.path("saves/netplay/save0.sav");
    std::string bytes = hostenv::ReadFile(path);
    bytes[bytes.size() / 2] ^= 0x5A;
    hostenv::WriteFile(path, bytes);
  }
  // F1 once, then fourteen times more over 0.7 s: each later press meets
  // the load still running ("load busy") or its 1,500 ms cooldown, even when
  // a busy machine stretches xdotool's pauses to twice their length.
  bool typed = saved && focus() && rebuilt::RunTool({"xdotool", "key", "F1"}) == 0 &&
               rebuilt::RunTool({"xdotool", "key", "--delay", "50", "F1", "F1", "F1", "F1", "F1", "F1", "F1", "F1",
                                 "F1", "F1", "F1", "F1", "F1", "F1"}) == 0;
  bool loaded = typed && testtime::WaitUntil(
                             [&] {
                               return Count(err(0), "snes_netplay: load sync committed (hard_resync)\n") == 1 &&
                                      Count(err(1), "snes_netplay: load sync committed (hard_resync)\n") == 1;
                             },
                             60, std::chrono::milliseconds(50));
  // Escape in the host's window ends the match on both peers.
  if (!window.empty() && focus()) rebuilt::RunTool({"xdotool", "key", "Escape"});
  rebuilt::Result r[2];
  for (int seat = 0; seat < 2; seat++) {
    r[seat] = peers[seat].Wait(60);
    EXPECT_TRUE(r[seat].exited) << r[seat].err;
    EXPECT_EQ(r[seat].status, 0) << r[seat].err;
  }
  EXPECT_TRUE(host_up) << r[0].err;
  EXPECT_TRUE(shown) << r[0].err;
  EXPECT_TRUE(saved) << r[0].err << r[1].err;
  EXPECT_TRUE(loaded) << r[0].err << r[1].err;
  // Every later press lands while the load runs or in its cooldown (the
  // host's stderr is buffered, so this is read once the program has ended).
  EXPECT_GE(Count(r[0].err, "snes_netplay: load cooldown\n"), 1) << r[0].err;
  EXPECT_EQ(Count(r[0].err, "snes_netplay: host saved; async sync slot=0 ("), 1) << r[0].err;
  EXPECT_EQ(Count(r[0].err, "snes_netplay: host load slot=0 \xe2\x80\x94 hash probe ("), 1) << r[0].err;
  EXPECT_EQ(Count(r[0].err, "snes_netplay: load sync committed (hard_resync)\n"), 1) << r[0].err;
  EXPECT_EQ(Count(r[1].err, "snes_netplay: load sync committed (hard_resync)\n"), 1) << r[1].err;
  if (corrupt) {
    EXPECT_EQ(Count(r[1].err, "snes_netplay: guest load slot=0 \xe2\x80\x94 hash miss, waiting transfer\n"), 1)
        << r[1].err;
    EXPECT_EQ(Count(r[1].err, "snes_netplay: applied synced load slot=0 ("), 1) << r[1].err;
    EXPECT_EQ(Count(r[0].err, "snes_netplay: load ready probe failed"), 0) << r[0].err;
  }
}

TEST(SnesNetplaySync, HostSlotKeysSaveAndLoadOnEveryPeer) {
  REQUIRE_X_SERVER();
  if (!rebuilt::OnPath("xdotool")) GTEST_SKIP() << "xdotool is missing: the test types into the host's window";
  for (bool corrupt : {false, true}) {
    SCOPED_TRACE(corrupt ? "the guest's copy is bad: the host sends its file" : "both hold the slot");
    HostSlotKeys(corrupt);
  }
}

struct MenuRun {
  std::string err[2];
};

MenuRun RunMenu(const std::vector<std::string> &guest_extra, const char *mode, bool host_authority) {
  MenuRun out;
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  Peer peers[2];
  std::vector<std::string> common = {host_authority ? "SNES_NET_HOST_AUTHORITY=1" : "SNES_NET_HOST_AUTHORITY=0",
                                     "SNES_NET_MENU_SELFTEST=1", "SNES_NET_MENU_SELFTEST_HOLD_MS=300"};
  for (int seat = 0; seat < 2; seat++) {
    peers[seat].mode = mode;
    std::vector<std::string> extra = common;
    if (seat) extra.insert(extra.end(), guest_extra.begin(), guest_extra.end());
    peers[seat].Start(seat, ports[seat], ports[1 - seat], seat ? kScriptB : kScriptA, 900, extra);
  }
  for (int seat = 0; seat < 2; seat++) {
    rebuilt::Result r = peers[seat].Wait(180);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    out.err[seat] = r.err;
  }
  return out;
}

TEST(SnesNetplaySync, MenuSavesAndLoadsOnEveryPeer) {
  struct Case {
    const char *what;
    std::vector<std::string> guest_extra;
    bool forced;
    bool host_authority;
  } cases[] = {{"agreeing peers", {}, false, false},
               {"forced divergence on the guest", {"SNES_NET_MENU_FORCE_MISMATCH=1"}, true, false},
               // The guest follows the host's merged rows: after the load's
               // new epoch it must take them again and reach the next menu.
               {"host authority", {}, false, true}};
  for (const char *mode : {"delay", "rb"})
  for (const Case &c : cases) {
    // Host authority is a delay-sync setting.
    if (c.host_authority && mode[0] == 'r') continue;
    SCOPED_TRACE(std::string(c.what) + " in " + mode);
    MenuRun run = RunMenu(c.guest_extra, mode, c.host_authority);
    const std::string &host = run.err[0], &guest = run.err[1];
    EXPECT_EQ(Count(host, "[netplay_menu_test] action=save frame="), 1) << host;
    EXPECT_EQ(Count(host, "[netplay_menu_test] action=load frame="), 1) << host;
    EXPECT_EQ(Count(guest, "[netplay_menu_test] guest actions refused\n"), 1) << guest;
    EXPECT_GE(Count(guest, "[netplay_menu_test] guest mirror open frame="), 1) << guest;
    for (const std::string *log : {&host, &guest}) {
      EXPECT_GE(Count(*log, "snes_netplay: menu resumed serial="), 2) << *log;
      EXPECT_GE(Count(*log, " epoch=new\n"), 1) << "a load changes the state\n" << *log;
      EXPECT_EQ(Count(*log, "snes_netplay: menu sync failed"), 0) << *log;
      if (mode[0] == 'r') {
        // The rollback driver itself stopped at each menu's hold tick.
        EXPECT_GE(Count(*log, "snes_netplay: ROLLBACK start slot="), 1) << *log;
        EXPECT_GE(Count(*log, "snes_netplay: RB hold reached at "), 2) << *log;
        EXPECT_EQ(Count(*log, "snes_netplay: RB hold set at "), Count(*log, "snes_netplay: RB hold released at "))
            << *log;
      }
    }
    EXPECT_EQ(Count(host, "snes_netplay: menu load slot=11 applied on every peer\n"), 1) << host;
    if (c.forced) {
      EXPECT_EQ(Count(guest, "snes_netplay: menu FORCED state divergence (validation knob)\n"), 1) << guest;
      EXPECT_EQ(Count(host, "peers MISMATCH - sending host state\n"), 1) << host;
      EXPECT_EQ(Count(guest, "snes_netplay: menu applied host state at tick "), 1) << guest;
      EXPECT_EQ(Count(guest, "snes_netplay: menu FORCED save divergence (validation knob)\n"), 1) << guest;
      EXPECT_EQ(Count(host, "snes_netplay: menu save slot=11 verify peers MISMATCH - sending host slot\n"), 1)
          << host;
      EXPECT_EQ(Count(guest, "snes_netplay: menu save slot=11 replaced by host copy\n"), 1) << guest;
      // The first menu was repaired: both resume it with a new epoch.
      size_t h = host.find("snes_netplay: menu resumed serial=1 "), g = guest.find("snes_netplay: menu resumed serial=1 ");
      ASSERT_NE(h, std::string::npos);
      ASSERT_NE(g, std::string::npos);
      EXPECT_EQ(host.substr(h, host.find('\n', h) - h).substr(host.find(" epoch=", h) - h), " epoch=new");
      EXPECT_EQ(guest.substr(g, guest.find('\n', g) - g).substr(guest.find(" epoch=", g) - g), " epoch=new");
    } else {
      EXPECT_EQ(Count(host, "peers MISMATCH"), 0) << host;
    }
  }
}

}  // namespace
