// Matches that start from a lobby: two test-host programs meet through the
// lobby test server (room mode, 127.0.0.1), the launcher stand-in runs the
// host layer's scripted launch, and the desktop host starts the match from
// the launch record; both must show the same picture every frame.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/ice_link.h"
#include "support/lobby_server.h"
#include "support/lobby_step.h"
#include "support/mod_fixtures.h"
#include "support/netplay_match_peer.h"
#include "support/netplay_peers.h"
#include "support/present_log.h"
#include "support/rebuilt_program.h"
#include "support/test_host.h"
#include "support/test_time.h"
#include "support/testdata.h"

namespace {

using netplay_test::FreeLoopbackPorts;
using netplay_test::Loopback;

const char *const kScriptHost = "30 10\n40 80\n25 100\n50 1\n90 880\n35 0\n";
const char *const kScriptGuest = "20 800\n60 40\n33 200\n70 3\n44 8\n";

// The package both peers have: its one feature claims the test host's
// breadcrumb plugin and is on by default only where on is true.
std::string CrumbManifest(const std::string &rom_sha256, bool on) {
  return modfix::Manifest("test.plan", "1", rom_sha256,
                          "[[feature]]\nid = \"crumb\"\nname = \"Crumb\"\ndefault_enabled = " +
                              std::string(on ? "true" : "false") + "\n[[plugin]]\nfeature = \"crumb\"\nid = \"" +
                              std::string(testhost::kBreadcrumbPlugin) + "\"\n");
}

// Pictures are compared for every frame both sides presented. A guest that
// catches up runs some frames undrawn, more so on a busy machine, so at
// least half of the frames must be common to both logs.

// One side of a lobby match: the test host in its own folder, whose
// launcher stand-in runs the launcher step its environment asks for.
struct LobbyPeer {
  rebuilt::Program program{test_paths::kTesthostProgram};
  pid_t pid = -1;
  std::string rom_name;

  std::string Rom() const { return program.path(rom_name + ".sfc"); }

  // The ROM (the two-pads ROM unless named) is the program's expected ROM,
  // so its mod runtime starts for it.
  explicit LobbyPeer(const std::string &rom = "two_pads") : rom_name(rom) {
    std::filesystem::copy_file(testdata::TestRom(rom), Rom());
  }

  std::string RomSha256() const { return testhost::Sha256Hex(hostenv::ReadFile(Rom())); }

  // Starts the program with the environment every lobby match shares and
  // the test's own.
  void Start(const std::string &url, const std::string &script, uint32_t frames,
             const std::vector<std::string> &extra) {
    hostenv::WriteFile(program.path("pads.txt"), script);
    std::vector<std::string> env = {
        "SDL_AUDIODRIVER=dummy",
        "QUILLFEN_TEST_LAUNCHER_RESULT=0",
        "QUILLFEN_TEST_LAUNCHER_NETPLAY_TIMEOUT=60000",
        "QUILLFEN_TEST_LAUNCHER_ROM=" + Rom(),
        "QUILLFEN_TESTHOST_ROM=" + Rom(),
        "RNET_LOBBY_URL=" + url,
        "SNES_NET_STUN_HOST=127.0.0.1",
        "RNET_HOST_ICE_BIND=127.0.0.1",
        "RNET_HOST_ICE_NO_STUN=1",
        "QUILLFEN_NET_TEST_INPUT_SCRIPT=" + program.path("pads.txt"),
        "QUILLFEN_RUN_FRAMES=" + std::to_string(frames),
        "QUILLFEN_PRESENT_LOG=" + program.path("presents.csv"),
    };
    env.insert(env.end(), extra.begin(), extra.end());
    pid = program.Start({}, env);
  }
  rebuilt::Result Wait(double seconds) { return program.Wait(pid, seconds); }
  presentlog::Frames Presents() const { return presentlog::Read(program.path("presents.csv")); }
};

// Waits until the lobby server has received n frames of the operation; the
// seats of a room follow the order of its joins.
bool WaitForOps(LobbyServer &server, const std::string &op, size_t n) {
  const std::string tag = "\"op\":\"" + op + "\"";
  for (int i = 0; i < 1200; i++) {
    size_t seen = 0;
    for (const std::string &frame : server.Frames()) seen += frame.find(tag) != std::string::npos;
    if (seen >= n) return true;
    usleep(50000);
  }
  return false;
}

// "key=value" of the self-test's launch line.
std::string LaunchField(const std::string &err, const std::string &key) {
  return lobbystep::Field(err, "stage=launch slot=", key);
}

// The host layer's scripted self-test fills the launch record on both
// sides; the desktop host starts the match from it.
TEST(LobbyMatch, TwoProgramsPlayFromTheLobbysLaunch) {
  REQUIRE_X_SERVER();
  constexpr uint32_t kFrames = 600;
  LobbyServer::Options o;
  o.rooms = true;
  LobbyServer server(o);
  LobbyPeer host, guest;
  // The host plays with the package's feature on; the guest has it off and
  // takes the host's mod set before the launch. The room does not relay
  // over ICE: the self-test starts as soon as all are ready, before the
  // room's ICE agents could connect.
  modfix::WritePackage(host.program.path("mods/preloaded"), "test.plan", "1", CrumbManifest(host.RomSha256(), true));
  modfix::WritePackage(guest.program.path("mods/preloaded"), "test.plan", "1", CrumbManifest(guest.RomSha256(), false));
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  const std::string url = server.Url("/lobby");
  // The host plays on past the guest's last frame, so that its goodbye
  // cannot end the guest's match a frame early.
  // The room's endpoints name port 7777: the match gets ports of its own.
  host.Start(url, kScriptHost, kFrames + 120,
             {"QUILLFEN_TEST_LAUNCHER_RELAY_VIA_ICE=0", "QUILLFEN_TEST_LAUNCHER_NETPLAY=host",
              "SNES_NET_BIND=" + Loopback(ports[0]), "SNES_NET_PEER=" + Loopback(ports[1])});
  guest.Start(url, kScriptGuest, kFrames,
              {"QUILLFEN_TEST_LAUNCHER_RELAY_VIA_ICE=0", "QUILLFEN_TEST_LAUNCHER_NETPLAY=guest",
               "SNES_NET_BIND=" + Loopback(ports[1]), "SNES_NET_PEER=" + Loopback(ports[0])});
  rebuilt::Result h = host.Wait(180), g = guest.Wait(180);
  EXPECT_NE(g.err.find("exit: RUN_FRAMES reached after 600 frames"), std::string::npos) << g.err;
  for (const rebuilt::Result *r : {&h, &g}) {
    ASSERT_TRUE(r->exited) << r->err;
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_NE(r->err.find("snes_netplay: started transport=lan"), std::string::npos) << r->err;
    EXPECT_NE(r->err.find(std::string(testhost::kBreadcrumbPlugin) + " activated\n"), std::string::npos)
        << "both play with the host's mods\n"
        << r->err;
  }
  EXPECT_NE(g.err.find("netplay: matched the host's mod configuration:\ntest.plan@1/crumb\n"), std::string::npos)
      << g.err;
  // One session; the host binds what the guest names as its peer.
  EXPECT_EQ(LaunchField(h.err, "session"), LaunchField(g.err, "session"));
  EXPECT_NE(LaunchField(h.err, "session"), "") << h.err << "\n-----guest:\n" << g.err;
  EXPECT_NE(LaunchField(h.err, "slot"), LaunchField(g.err, "slot"));
  EXPECT_EQ(LaunchField(h.err, "bind"), "0.0.0.0:7777");
  EXPECT_EQ(LaunchField(g.err, "peer"), "127.0.0.1:7777");
  presentlog::Frames a = host.Presents(), b = guest.Presents();
  presentlog::Comparison c = presentlog::Compare(a, b);
  EXPECT_GE(c.common, (int)kFrames / 2) << presentlog::Coverage(a, b, c);
  EXPECT_EQ(c.first_difference, 0u) << "the pictures differ first at frame " << c.first_difference;
  EXPECT_TRUE(a.count(kFrames) && b.count(kFrames));
}

// What a program's log says of its ICE paths, for a failure message: the
// transport it started, its ICE settings, every line of the ICE agent
// (selected pairs, fallbacks, failures) and how its wait for the host went.
std::string IceStory(const std::string &err) {
  std::string out;
  size_t waits = 0;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    const bool wait = line.find("snes_netplay: waiting ") == 0;
    if (line.find("rnet_ice: ") == 0 || line.find("  local:") == 0 || line.find("  remote:") == 0 ||
        line.find("snes_netplay: started transport=") == 0 || line.find("snes_netplay: ICE ") == 0 ||
        line.find("connect_timeout") != std::string::npos || (wait && waits++ < 2))
      out += "  " + line + "\n";
  }
  return out.empty() ? "  (no ICE lines)\n" : out;
}

// Whether the last pair the log names as selected is relayed on both sides.
bool SelectedRelayPair(const std::string &err) {
  const size_t at = err.rfind("rnet_ice: selected candidates\n");
  if (at == std::string::npos) return false;
  const size_t local = err.find("  local:", at), remote = err.find("  remote:", at);
  if (local == std::string::npos || remote == std::string::npos) return false;
  auto line = [&](size_t from) { return err.substr(from, err.find('\n', from) - from); };
  return line(local).find(" typ relay") != std::string::npos && line(remote).find(" typ relay") != std::string::npos;
}

// Two programs meet in a room through the launcher stand-in's lobby step
// and play over the room's transport: ICE agents of the match signalled
// through the lobby with TURN from the local coturn, the same with every
// direct path blocked (the host falls back to the relay first and its
// guest follows it there), or the host's plain UDP carried over the ICE
// agents the room connected beforehand. A failure names the case and tells
// each program's ICE story.
TEST(LobbyMatch, TwoProgramsPlayThroughALobbyRoom) {
  REQUIRE_X_SERVER();
  constexpr uint32_t kFrames = 1800;
  ice_test::TurnServer turn;
  ASSERT_TRUE(turn.ready());
  struct Case {
    const char *what;
    std::string transport, relay_via;
    std::vector<std::string> env, host_env, guest_env;
    std::string started;
    bool relay_only;
  } cases[] = {
      {"ice", "ice", "", {"QUILLFEN_TEST_LAUNCHER_RELAY_VIA_ICE=0", "SNES_NET_TRANSPORT=ice"}, {}, {},
       "snes_netplay: started transport=ice", false},
      // The host gives up on direct paths after 2 s, the guest would wait a
      // minute: the guest reaches the relay only by following the host.
      {"ice, direct paths blocked: the guest follows the host to the relay",
       "ice",
       "",
       {"QUILLFEN_TEST_LAUNCHER_RELAY_VIA_ICE=0", "SNES_NET_TRANSPORT=ice"},
       {"RNET_ICE_RELAY_FALLBACK_MS=2000"},
       {"RNET_ICE_RELAY_FALLBACK_MS=60000", "RNET_ICE_RELAY_PRIVATE_MS=30000"},
       "snes_netplay: started transport=ice",
       true},
      {"host, relayed over ICE", "host", "ice", {"QUILLFEN_TEST_LAUNCHER_RELAY_VIA_ICE=1"}, {}, {},
       "snes_netplay: started transport=ice_hub", false},
  };
  std::vector<std::unique_ptr<LobbyServer>> servers;
  std::vector<std::unique_ptr<LobbyPeer>> peers;
  for (const Case &c : cases) {
    LobbyServer::Options o;
    o.rooms = true;
    o.transport = c.transport;
    o.relay_via = c.relay_via;
    o.ice_relay_only = c.relay_only;
    o.turn_keys = "\"stun_host\":\"127.0.0.1\",\"stun_port\":" + std::to_string(turn.port()) +
                  ",\"turn_host\":\"127.0.0.1\",\"turn_port\":" + std::to_string(turn.port()) + ",\"username\":\"" +
                  turn.user() + "\",\"password\":\"" + turn.password() + "\"";
    servers.push_back(std::make_unique<LobbyServer>(o));
    const std::string url = servers.back()->Url("/lobby");
    for (const char *role : {"host", "guest"}) {
      const bool host = role[0] == 'h';
      std::vector<std::string> env = c.env;
      env.insert(env.end(), (host ? c.host_env : c.guest_env).begin(), (host ? c.host_env : c.guest_env).end());
      env.push_back(std::string("QUILLFEN_TEST_LAUNCHER_LOBBY=") + role);
      peers.push_back(std::make_unique<LobbyPeer>());
      peers.back()->Start(url, host ? kScriptHost : kScriptGuest, host ? kFrames + 120 : kFrames, env);
    }
  }
  for (size_t i = 0; i < sizeof(cases) / sizeof(cases[0]); i++) {
    const Case &k = cases[i];
    LobbyPeer &host = *peers[2 * i], &guest = *peers[2 * i + 1];
    rebuilt::Result h = host.Wait(240), g = guest.Wait(240);
    SCOPED_TRACE(std::string(k.what) + "\n---- the host's ICE story\n" + IceStory(h.err) +
                 "---- the guest's ICE story\n" + IceStory(g.err));
    EXPECT_NE(g.err.find("exit: RUN_FRAMES reached after 1800 frames"), std::string::npos) << g.err;
    for (const rebuilt::Result *r : {&h, &g}) {
      ASSERT_TRUE(r->exited) << r->err;
      EXPECT_EQ(r->status, 0) << r->err;
      EXPECT_NE(r->err.find(k.started), std::string::npos) << r->err;
      if (k.transport == "ice")
        EXPECT_NE(r->err.find("snes_netplay: ICE stun=127.0.0.1:" + std::to_string(turn.port()) +
                              " turn=127.0.0.1:" + std::to_string(turn.port()) + " user=" + turn.user() +
                              " bind=127.0.0.1\n"),
                  std::string::npos)
            << "TURN from the lobby's credentials\n"
            << r->err;
      EXPECT_NE(r->err.find("launcher stand-in: lobby launch slot="), std::string::npos) << r->err;
      if (k.relay_only) EXPECT_TRUE(SelectedRelayPair(r->err)) << "the match went through the relay";
    }
    if (k.relay_only) {
      EXPECT_NE(h.err.find("rnet_ice: TURN fallback after host/STUN stall (2000ms)"), std::string::npos);
      EXPECT_NE(g.err.find("rnet_ice: peer ICE restart \xe2\x80\x94 adopting force_relay\n"), std::string::npos);
    }
    presentlog::Frames a = host.Presents(), b = guest.Presents();
    presentlog::Comparison c = presentlog::Compare(a, b);
    EXPECT_GE(c.common, (int)kFrames / 2) << presentlog::Coverage(a, b, c);
    EXPECT_EQ(c.first_difference, 0u) << "the pictures differ first at frame " << c.first_difference;
    EXPECT_TRUE(a.count(kFrames) && b.count(kFrames));
  }
}

// A guest that lacks the host's package cannot start the match: it fetches
// the package from the host over an ICE link on 127.0.0.1, installs it, and
// the host's next start launches a match both play with it.
TEST(LobbyMatch, AGuestFetchesTheHostsModThenBothPlay) {
  REQUIRE_X_SERVER();
  constexpr uint32_t kFrames = 600;
  LobbyServer::Options o;
  o.rooms = true;
  o.turn_keys = "\"stun_host\":\"127.0.0.1\",\"stun_port\":9,\"turn_host\":\"127.0.0.1\",\"turn_port\":9,"
                "\"username\":\"u\",\"password\":\"p\"";
  LobbyServer server(o);
  LobbyPeer host, guest;
  modfix::WritePackage(host.program.path("mods/preloaded"), "test.plan", "1", CrumbManifest(host.RomSha256(), true));
  std::vector<uint16_t> ports = FreeLoopbackPorts(2);
  const std::string url = server.Url("/lobby");
  host.Start(url, kScriptHost, kFrames + 120,
             {"QUILLFEN_TEST_LAUNCHER_RELAY_VIA_ICE=0", "QUILLFEN_TEST_LAUNCHER_LOBBY=host",
              "SNES_NET_BIND=" + Loopback(ports[0]), "SNES_NET_PEER=" + Loopback(ports[1])});
  guest.Start(url, kScriptGuest, kFrames,
              {"QUILLFEN_TEST_LAUNCHER_RELAY_VIA_ICE=0", "QUILLFEN_TEST_LAUNCHER_LOBBY=guest",
               "SNES_NET_BIND=" + Loopback(ports[1]), "SNES_NET_PEER=" + Loopback(ports[0])});
  rebuilt::Result h = host.Wait(180), g = guest.Wait(180);
  EXPECT_NE(h.err.find("launcher stand-in: lobby start -1 (peer_needs_mods)\n"), std::string::npos) << h.err;
  EXPECT_NE(h.err.find("launcher stand-in: lobby start 0 ()\n"), std::string::npos) << h.err;
  EXPECT_NE(g.err.find("rnet_lobby: installed test.plan@1 from the host\n"), std::string::npos) << g.err;
  EXPECT_NE(g.err.find("exit: RUN_FRAMES reached after 600 frames"), std::string::npos) << g.err;
  for (const rebuilt::Result *r : {&h, &g}) {
    ASSERT_TRUE(r->exited) << r->err;
    EXPECT_EQ(r->status, 0) << r->err;
    EXPECT_NE(r->err.find(std::string(testhost::kBreadcrumbPlugin) + " activated\n"), std::string::npos)
        << "both play with the host's mods\n"
        << r->err;
  }
  EXPECT_TRUE(std::filesystem::exists(guest.program.path("mods/preloaded/packages/test.plan/1/manifest.toml")));
  presentlog::Frames a = host.Presents(), b = guest.Presents();
  presentlog::Comparison c = presentlog::Compare(a, b);
  EXPECT_GE(c.common, (int)kFrames / 2) << presentlog::Coverage(a, b, c);
  EXPECT_EQ(c.first_difference, 0u) << "the pictures differ first at frame " << c.first_difference;
  EXPECT_TRUE(a.count(kFrames) && b.count(kFrames));
}

// Three programs in a three-seat room whose host carries the match: the
// launch record switches the host's LAN hub on, and all three show the same
// picture every frame and the same last picture.
TEST(LobbyMatch, ThreeProgramsPlayThroughTheHostsLanHub) {
  REQUIRE_X_SERVER();
  constexpr uint32_t kFrames = 3600;
  LobbyServer::Options o;
  o.rooms = true;
  LobbyServer server(o);
  LobbyPeer peers[3];
  const char *scripts[3] = {kScriptHost, kScriptGuest, "45 2\n30 64\n60 1024\n"};
  std::vector<uint16_t> ports = FreeLoopbackPorts(3);
  const std::string url = server.Url("/lobby");
  for (int i = 0; i < 3; i++) {
    std::vector<std::string> env = {"QUILLFEN_TEST_LAUNCHER_RELAY_VIA_ICE=0", "QUILLFEN_TEST_LAUNCHER_LOBBY_SLOTS=3",
                                    std::string("QUILLFEN_TEST_LAUNCHER_LOBBY=") + (i ? "guest" : "host"),
                                    "SNES_MULTITAP=port2", "SNES_NET_BIND=" + Loopback(ports[i]),
                                    "QUILLFEN_SCREENSHOT=" + peers[i].program.path("last.ppm"),
                                    "QUILLFEN_SCREENSHOT_FRAME=" + std::to_string(kFrames)};
    if (i) env.push_back("SNES_NET_PEER=" + Loopback(ports[0]));
    peers[i].Start(url, scripts[i], i ? kFrames : kFrames + 120, env);
    // The guests join in order, so their seats follow.
    EXPECT_TRUE(i ? WaitForOps(server, "join", i) : WaitForOps(server, "create", 1)) << i;
  }
  rebuilt::Result r[3];
  for (int i = 0; i < 3; i++) r[i] = peers[i].Wait(300);
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(r[i].exited) << r[i].err;
    EXPECT_EQ(r[i].status, 0) << r[i].err;
    EXPECT_NE(r[i].err.find("launcher stand-in: lobby launch slot=" + std::to_string(i) + " slots=3 "),
              std::string::npos)
        << r[i].err;
    // The host serves the hub: it names no peer.
    const size_t at = r[i].err.find("snes_netplay: started transport=lan slot=" + std::to_string(i) + " ");
    ASSERT_NE(at, std::string::npos) << r[i].err;
    const std::string line = r[i].err.substr(at, r[i].err.find('\n', at) - at);
    const std::string peer = " peer=" + (i ? Loopback(ports[0]) : "");
    EXPECT_EQ(line.substr(line.size() - peer.size()), peer) << line;
    if (i) EXPECT_NE(r[i].err.find("exit: RUN_FRAMES reached after 3600 frames"), std::string::npos) << r[i].err;
  }
  presentlog::Frames host = peers[0].Presents();
  for (int i = 1; i < 3; i++) {
    presentlog::Frames guest = peers[i].Presents();
    presentlog::Comparison c = presentlog::Compare(host, guest);
    EXPECT_GE(c.common, (int)kFrames / 2) << i << ": " << presentlog::Coverage(host, guest, c);
    EXPECT_EQ(c.first_difference, 0u) << "guest " << i << ": the pictures differ first at frame " << c.first_difference;
    EXPECT_TRUE(guest.count(kFrames)) << i;
  }
  const std::string shot = hostenv::ReadFile(peers[0].program.path("last.ppm"));
  EXPECT_FALSE(shot.empty());
  for (int i = 1; i < 3; i++)
    EXPECT_TRUE(shot == hostenv::ReadFile(peers[i].program.path("last.ppm"))) << "guest " << i << "'s last picture";
}

// A room of n test hosts on the lobby test server, more than two carried by
// the host's LAN hub: each joins after the one before, so peer i sits in
// seat i. Every peer plays in rollback mode with a multitap on port 2 over
// a link of latency_ms; own(i, peer) adds its own variables and script(i)
// gives its pads.
struct RollbackRoom {
  LobbyServer server{[] {
    LobbyServer::Options o;
    o.rooms = true;
    return o;
  }()};
  std::vector<std::unique_ptr<LobbyPeer>> peers;

  RollbackRoom(int seats, const std::string &rom, uint32_t frames, int latency_ms,
               const std::function<std::vector<std::string>(int, LobbyPeer &)> &own,
               const std::function<std::string(int)> &script) {
    std::vector<uint16_t> ports = FreeLoopbackPorts(seats);
    const std::string url = server.Url("/lobby");
    for (int i = 0; i < seats; i++) {
      peers.push_back(std::make_unique<LobbyPeer>(rom));
      LobbyPeer &p = *peers.back();
      std::vector<std::string> env = {"QUILLFEN_TEST_LAUNCHER_RELAY_VIA_ICE=0",
                                      "QUILLFEN_TEST_LAUNCHER_LOBBY_SLOTS=" + std::to_string(seats),
                                      std::string("QUILLFEN_TEST_LAUNCHER_LOBBY=") + (i ? "guest" : "host"),
                                      "SNES_MULTITAP=port2", "SNES_NET_MODE=rb",
                                      "RNET_SIM_LATENCY_MS=" + std::to_string(latency_ms),
                                      "SNES_NET_BIND=" + Loopback(ports[i])};
      if (i) env.push_back("SNES_NET_PEER=" + Loopback(ports[0]));
      std::vector<std::string> mine = own(i, p);
      env.insert(env.end(), mine.begin(), mine.end());
      p.Start(url, script(i), frames, env);
      EXPECT_TRUE(i ? WaitForOps(server, "join", i) : WaitForOps(server, "create", 1)) << i;
    }
  }
};

// The colour the pad-seats ROM shows while only seat k holds Right:
// 0x0100 << k as a 15-bit colour, each 5-bit channel widened to 8 bits.
uint32_t SeatRightColour(int seat) {
  const uint32_t c = 0x0100u << seat;
  auto wide = [](uint32_t v) { return v << 3 | v >> 2; };
  return wide(c & 31) << 16 | wide(c >> 5 & 31) << 8 | wide(c >> 10 & 31);
}

// The centre pixel of a peer's screenshot (0 when it has none).
uint32_t ShotCentre(const LobbyPeer &p) {
  int w = 0, h = 0;
  std::vector<uint32_t> pixels = rebuilt::ReadPpm(p.program.path("last.ppm"), &w, &h);
  return pixels.empty() ? 0 : pixels[(size_t)(h / 2) * w + w / 2];
}

// Rollback matches of two, three and four programs (more than two through
// the host's LAN hub) of a ROM whose picture shows which seat holds which
// button: the last seat holds Right from frame 300 and every program's
// picture shows it, the seat told apart from the others.
TEST(LobbyMatch, EverySeatsPadReachesTheGameInRollbackMatches) {
  REQUIRE_X_SERVER();
  constexpr uint32_t kFrames = 600, kShot = 560;
  for (int seats : {2, 3, 4}) {
    SCOPED_TRACE(testing::Message() << seats << " programs");
    RollbackRoom room(
        seats, "pad_seats", kFrames, 20,
        [&](int, LobbyPeer &p) {
          return std::vector<std::string>{"QUILLFEN_SCREENSHOT=" + p.program.path("last.ppm"),
                                          "QUILLFEN_SCREENSHOT_FRAME=" + std::to_string(kShot)};
        },
        [&](int i) { return std::string(i == seats - 1 ? "300 0\n300 80\n" : "600 0\n"); });
    auto &peers = room.peers;
    for (int i = 0; i < seats; i++) {
      SCOPED_TRACE(i);
      rebuilt::Result r = peers[i]->Wait(300);
      ASSERT_TRUE(r.exited) << r.err;
      EXPECT_NE(r.err.find("ROLLBACK start slot=" + std::to_string(i) + " slots=" + std::to_string(seats)),
                std::string::npos)
          << r.err;
      EXPECT_EQ(ShotCentre(*peers[i]), SeatRightColour(seats - 1))
          << std::hex << ShotCentre(*peers[i]) << ": seat " << std::dec << seats - 1 << "'s Right is not in the picture\n"
          << r.err;
    }
  }
}

// Three programs in a room whose members each hold a key of their own: the
// host's launch names each guest's key for that guest's slot (the launch
// lines give digests of the keys), and the match through the host's LAN
// hub, linked under those keys, plays: the last seat's Right, held from
// frame 150, is in every program's picture.
TEST(LobbyMatch, ThreeMembersEachHoldingTheirOwnKeyPlayARoomMatch) {
  REQUIRE_X_SERVER();
  constexpr uint32_t kFrames = 300, kShot = 260;
  RollbackRoom room(
      3, "pad_seats", kFrames, 0,
      [&](int, LobbyPeer &p) {
        return std::vector<std::string>{"QUILLFEN_SCREENSHOT=" + p.program.path("last.ppm"),
                                        "QUILLFEN_SCREENSHOT_FRAME=" + std::to_string(kShot)};
      },
      [](int i) { return std::string(i == 2 ? "150 0\n150 80\n" : "300 0\n"); });
  std::vector<std::string> err;
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    rebuilt::Result r = room.peers[i]->Wait(300);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    err.push_back(r.err);
    EXPECT_EQ(lobbystep::Field(r.err, "lobby launch slot=", "keyed"), "1") << r.err;
    EXPECT_EQ(ShotCentre(*room.peers[i]), SeatRightColour(2))
        << std::hex << ShotCentre(*room.peers[i]) << ": seat 2's Right is not in the picture\n" << r.err;
  }
  auto field = [&](int i, const std::string &key) { return lobbystep::Field(err[i], "lobby launch slot=", key); };
  EXPECT_EQ((std::set<std::string>{field(0, "key"), field(1, "key"), field(2, "key")}).size(), 3u);
  for (int i : {1, 2}) EXPECT_EQ(field(0, "slot" + std::to_string(i)), field(i, "key")) << err[0];
}

// What one program of a repair room left: its standard error (and the end
// of it), its state trace, last picture and last frame presented, and the
// longest time its match stood still (no new frame presented) between its
// 60th frame and the last few.
struct RepairSeat {
  std::string err, end;
  std::map<uint32_t, std::string> trace;
  std::string shot;
  std::set<std::string> last_present;  // the pictures presented for the last frame
  uint64_t longest_still_ms = 0;
  uint32_t still_after = 0;  // the frame it stood still after
};

// Watches the present logs of a room's programs while they run: for each,
// the longest wall time between two new highest frames presented, from
// frame 60 to frame last - 5.
class StillWatch {
 public:
  StillWatch(const std::vector<std::string> &logs, uint32_t last)
      : logs_(logs), longest_(logs.size(), 0), at_(logs.size(), 0), thread_([this, last] { Run(last); }) {}
  ~StillWatch() { Stop(); }
  void Stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  uint64_t Longest(size_t i) const { return longest_[i]; }
  uint32_t LongestAt(size_t i) const { return at_[i]; }  // the frame it stood still after

 private:
  static uint64_t NowMs() {
    return (uint64_t)std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
  }
  void Run(uint32_t last) {
    std::vector<uint32_t> top(logs_.size(), 0);
    std::vector<uint64_t> since(logs_.size(), 0);
    while (!stop_) {
      const uint64_t now = NowMs();
      for (size_t i = 0; i < logs_.size(); i++) {
        uint32_t highest = 0;
        for (const auto &p : presentlog::Presents(logs_[i])) highest = std::max(highest, p.first);
        if (highest > top[i]) {
          top[i] = highest;
          since[i] = now;
        } else if (top[i] >= 60 && top[i] + 5 < last && since[i] && now - since[i] > longest_[i]) {
          longest_[i] = now - since[i];
          at_[i] = top[i];
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  std::vector<std::string> logs_;
  std::vector<uint64_t> longest_;
  std::vector<uint32_t> at_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A rollback room of 'seats' programs through the host's LAN hub, on two
// cores, over a link that loses 5 % of its datagrams, each forcing a
// misprediction of every forced_every-th row it receives, with the default snapshot
// ring, playing a ROM that folds all four pads into its picture while every
// seat presses (script(i) gives seat i's pads); with 'fixed', the input
// delay stays as the room starts it; the last seat gets last_env too (the
// test host's QUILLFEN_TEST_ROGUE, a misbehaving member). Every peer
// repairs the mispredictions of every seat in episodes, no correction is
// lost, no resynchronisation is needed, and all end on the same tick, their
// state traces agreeing frame by frame to the last one and their last
// pictures the same.
std::vector<RepairSeat> RepairRoom(int seats, uint32_t frames, bool fixed, const std::vector<std::string> &last_env,
                                   const std::function<std::string(int)> &script, int forced_every = 7) {
  netplay_test::TwoCores two;  // the programs started here run on two cores
  RollbackRoom room(
      seats, "four_pads", frames, 60,
      [&](int i, LobbyPeer &p) {
        std::vector<std::string> env = {"RNET_SIM_LOSS_PCT=5", "QUILLFEN_STATE_TRACE=" + p.program.path("trace.csv"),
                                        "QUILLFEN_SCREENSHOT=" + p.program.path("last.ppm"),
                                        "QUILLFEN_SCREENSHOT_FRAME=" + std::to_string(frames)};
        if (forced_every) env.push_back("SNES_RB_FORCE_MISPREDICT=" + std::to_string(forced_every));
        if (fixed)
          for (const char *e : {"RBE_RB_AUTO_DELAY=0", "RBE_RB_ADAPT_DELAY=0"}) env.push_back(e);
        if (i == seats - 1) env.insert(env.end(), last_env.begin(), last_env.end());
        return env;
      },
      script);
  auto &peers = room.peers;
  std::vector<std::string> logs;
  for (const auto &p : peers) logs.push_back(p->program.path("presents.csv"));
  StillWatch still(logs, frames);
  std::vector<rebuilt::Result> results;
  for (int i = 0; i < seats; i++) results.push_back(peers[i]->Wait(900));
  still.Stop();
  std::vector<RepairSeat> out(seats);
  std::string all;
  for (int i = 0; i < seats; i++) {
    SCOPED_TRACE(i);
    const rebuilt::Result &r = results[i];
    RepairSeat &seat = out[i];
    seat.longest_still_ms = still.Longest(i);
    seat.still_after = still.LongestAt(i);
    seat.err = r.err;
    seat.end = r.err.substr(r.err.size() > 3000 ? r.err.size() - 3000 : 0);
    seat.trace = netplay_test::ReadTrace(peers[i]->program.path("trace.csv"));
    seat.shot = hostenv::ReadFile(peers[i]->program.path("last.ppm"));
    const presentlog::Frames presents = peers[i]->Presents();
    if (presents.count(frames)) seat.last_present = presents.at(frames);
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("snes_netplay: started transport=lan slot=" + std::to_string(i) + " "), std::string::npos)
        << r.err;
    const size_t start = r.err.find("ROLLBACK start slot=" + std::to_string(i) + " slots=" + std::to_string(seats));
    EXPECT_NE(start, std::string::npos) << r.err;
    if (start != std::string::npos) {
      EXPECT_NE(r.err.find(" snap_interval=1 snap_depth=96 ", start), std::string::npos) << "the default ring";
    }
    EXPECT_GE(netplay_test::CountOf(r.err, "rbe: RESIM episode #"), forced_every == 7 ? 20u : 5u) << r.err;
    all += r.err;
    EXPECT_EQ(r.err.find("LOST"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("DESYNC"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("RB match end: every peer stands at tick " + std::to_string(frames) + "\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after " + std::to_string(frames) + " frames"), std::string::npos)
        << r.err;
  }
  // Episodes corrected the rows of every seat the picture takes, those of
  // the multitap (pads 3 and 4: seats 2 and 3) too.
  for (int seat = 0; seat < seats; seat++)
    EXPECT_NE(all.find("initiator slot=" + std::to_string(seat) + " mismatch="), std::string::npos) << seat;
  // Every frame a peer predicted wrong was run again in an episode: by
  // their last lines per frame the traces agree, to the last frame.
  const RepairSeat &host = out[0];
  EXPECT_TRUE(host.trace.count(frames));
  EXPECT_FALSE(host.trace.count(frames + 1)) << "no frame past the end";
  EXPECT_FALSE(host.shot.empty());
  for (int i = 1; i < seats; i++) {
    const RepairSeat &guest = out[i];
    EXPECT_TRUE(guest.trace.count(frames)) << "guest " << i;
    EXPECT_FALSE(guest.trace.count(frames + 1)) << "guest " << i << ": no frame past the end";
    const uint32_t differ = netplay_test::FirstTraceDifference(host.trace, guest.trace, frames);
    EXPECT_EQ(differ, 0u) << "guest " << i << "'s trace: "
                          << (guest.trace.count(differ) ? guest.trace.at(differ) : "none") << " against the host's "
                          << (host.trace.count(differ) ? host.trace.at(differ) : "none")
                          << "\n---- the host's last lines\n" << host.end << "\n---- the guest's last lines\n"
                          << guest.end;
    EXPECT_TRUE(host.shot == guest.shot) << "guest " << i << ": the last pictures differ\n---- the host's last lines\n"
                                         << host.end << "\n---- the guest's last lines\n" << guest.end;
    EXPECT_TRUE(!host.last_present.empty() && !guest.last_present.empty())
        << "guest " << i << ": host presented the last frame " << host.last_present.size() << " times, guest "
        << guest.last_present.size();
    EXPECT_EQ(host.last_present, guest.last_present) << "guest " << i << ": the last frame presented";
  }
  return out;
}

// Three and four programs repair mispredictions in rollback episodes (see
// RepairRoom) while their pads change every 20 to 90 frames, and no honest
// seat refuses anything.
TEST(LobbyMatch, ThreeAndFourRollbackProgramsRepairMispredictionsOnTwoCores) {
  REQUIRE_X_SERVER();
  constexpr uint32_t kFrames = 600;
  for (int seats : {3, 4}) {
    SCOPED_TRACE(testing::Message() << seats << " programs");
    const std::vector<RepairSeat> honest = RepairRoom(
        seats, kFrames, false, {}, [&](int i) { return netplay_test::QuietingPadScript(i + 1, kFrames); });
    for (int i = 0; i < seats; i++) {
      EXPECT_EQ(honest[i].err.find("recomp_net: dropped "), std::string::npos) << "seat " << i << "\n" << honest[i].err;
      EXPECT_EQ(honest[i].err.find("recomp-net: dropped "), std::string::npos) << "seat " << i << "\n" << honest[i].err;
    }
  }
}

// Seat i's pads for a match of 'frames': buttons of its own, held from the
// first frame to past the end.
std::string HeldPad(int i, uint32_t frames) {
  static const unsigned kHeld[] = {0x080, 0x010, 0x100, 0x800};
  char line[32];
  snprintf(line, sizeof(line), "%u %x\n", frames + 100, kHeld[i]);
  return std::string(line);
}

// The same rooms with a fixed input delay, each seat holding buttons of its
// own from the first frame (pads that do not change, so a match plays the
// same rows however its episodes fall), once as they are and once with the
// last seat misbehaving:
// during every episode another seat opens it sends, through its own link to
// the host's hub, seat 1's and the host's rows of the span pressing every
// button, BEGINs of their epochs and NACKs in their names. The hub drops
// and counts them and names the sending seat; the honest seats play the
// match frame by frame as without it.
TEST(LobbyMatch, AMemberSpeakingForOtherSeatsInRollbackEpisodesChangesNothing) {
  REQUIRE_X_SERVER();
  constexpr uint32_t kFrames = 420;
  const auto held = [&](int i) { return HeldPad(i, kFrames); };
  for (int seats : {3, 4}) {
    SCOPED_TRACE(testing::Message() << seats << " programs");
    const std::vector<RepairSeat> honest = RepairRoom(seats, kFrames, true, {}, held);
    for (int i = 0; i < seats; i++)
      EXPECT_EQ(honest[i].err.find("recomp_net: dropped "), std::string::npos) << "seat " << i << "\n" << honest[i].err;
    if (HasFailure()) return;
    SCOPED_TRACE("with a misbehaving member");
    const int rogue = seats - 1;
    const std::vector<RepairSeat> with = RepairRoom(seats, kFrames, true, {"QUILLFEN_TEST_ROGUE=30"}, held);
    for (int i = 0; i < rogue; i++) {
      SCOPED_TRACE(i);
      const uint32_t differ = netplay_test::FirstTraceDifference(honest[0].trace, with[i].trace, kFrames);
      EXPECT_EQ(differ, 0u) << "seat " << i << "'s trace beside the match without the rogue: "
                            << (with[i].trace.count(differ) ? with[i].trace.at(differ) : "none") << " against "
                            << (honest[0].trace.count(differ) ? honest[0].trace.at(differ) : "none");
      EXPECT_TRUE(with[i].shot == honest[0].shot) << "seat " << i << "'s last picture";
      EXPECT_EQ(with[i].last_present, honest[0].last_present) << "seat " << i << "'s last frame presented";
    }
    // The rogue sent its forms during real episodes, every one of them was
    // dropped and counted by the host's hub (a link loses 5 %), and no
    // honest seat took a BEGIN of the epochs it made up.
    const netplay_test::RogueRollbackForms forms =
        netplay_test::RogueFormsOf(with[rogue].err, netplay_test::EpisodeEpochs(with[0].err));
    EXPECT_GE(forms.rounds_during, 10u) << with[rogue].err;
    EXPECT_GE(netplay_test::RefusedForAnotherSeat(with[0].err), forms.sent * 85 / 100)
        << forms.sent << " sent\n" << with[0].err;
    for (int i = 0; i < rogue; i++) EXPECT_FALSE(netplay_test::TookARogueForm(with[i].err)) << with[i].err;
    // The host named the seat in every refusal line; no honest guest saw
    // anything to refuse.
    const std::string named = "recomp_net: dropped ";
    size_t lines = 0;
    for (size_t at = with[0].err.find(named); at != std::string::npos; at = with[0].err.find(named, at + 1)) {
      const std::string line = with[0].err.substr(at, with[0].err.find('\n', at) - at);
      EXPECT_NE(line.find(" from seat " + std::to_string(rogue) + ": "), std::string::npos) << line;
      lines++;
    }
    EXPECT_GE(lines, 1u) << with[0].err;
    for (int i = 1; i < rogue; i++)
      EXPECT_EQ(with[i].err.find("recomp_net: dropped "), std::string::npos) << "seat " << i << "\n" << with[i].err;
  }
}

// A resynchronisation of a three-program rollback room in which one
// guest's state already matches the host's and the other's does not: the
// host finds a desync (SIGUSR2, the test host's switch) wherever the guests
// stand; each compares its state at the host's tick (from its snapshot
// when past it, running on to it when behind), the first matching, the
// last reporting a difference (SNES_NET_MENU_FORCE_MISMATCH flips a byte of
// its state as it answers). Only the last takes the host's state, and all
// three go on from the host's tick and play to the end, their traces
// agreeing from there on.
TEST(LobbyMatch, AResyncBringsBackTheSeatWhoseStateMatchedToo) {
  REQUIRE_X_SERVER();
  constexpr uint32_t kFrames = 900;
  netplay_test::TwoCores two;
  RollbackRoom room(
      3, "four_pads", kFrames, 60,
      [&](int i, LobbyPeer &p) {
        std::vector<std::string> env = {"RNET_SIM_LOSS_PCT=5", "QUILLFEN_STATE_TRACE=" + p.program.path("trace.csv")};
        if (i == 2) env.push_back("SNES_NET_MENU_FORCE_MISMATCH=1");
        return env;
      },
      [&](int i) { return netplay_test::QuietingPadScript(i + 1, kFrames); });
  auto &peers = room.peers;
  // A room can take a while to form on a machine running other matches:
  // the resync, not the start, is what this test checks.
  if (!testtime::WaitUntil([&] { return peers[2]->Presents().size() >= 240; }, 150)) {
    // What each program was doing instead.
    for (int i = 0; i < 3; i++) {
      const rebuilt::Result r = peers[i]->Wait(0);
      ADD_FAILURE() << "seat " << i << " presented " << peers[i]->Presents().size() << " frames\n"
                    << r.err.substr(r.err.size() > 6000 ? r.err.size() - 6000 : 0);
    }
    return;
  }
  kill(peers[0]->pid, SIGUSR2);
  std::string err[3];
  std::map<uint32_t, std::string> trace[3];
  for (int i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    rebuilt::Result r = peers[i]->Wait(300);
    err[i] = r.err;
    trace[i] = netplay_test::ReadTrace(peers[i]->program.path("trace.csv"));
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after " + std::to_string(kFrames) + " frames"), std::string::npos)
        << r.err;
    EXPECT_EQ(netplay_test::CountOf(r.err, "resync #1 done at tick "), 1u) << r.err;
    EXPECT_EQ(r.err.find("peer_disconnect_detail"), std::string::npos) << r.err;
  }
  EXPECT_NE(err[0].find("DESYNC at sim "), std::string::npos) << err[0];
  const size_t done_at = err[0].find("resync #1 done at tick ");
  ASSERT_NE(done_at, std::string::npos) << err[0];
  const std::string resync_tick = std::to_string(strtoul(err[0].c_str() + done_at + 23, nullptr, 10));
  // A guest that cannot run on to the host's tick within its second (a
  // machine this slow) stops short and takes the host's state instead.
  if (err[1].find("snes_netplay: resync: the host's tick " + resync_tick + " not reached in ") != std::string::npos) {
    EXPECT_NE(err[1].find("snes_netplay: menu applied host state at tick "), std::string::npos) << err[1];
  } else {
    const size_t paused = err[1].find("snes_netplay: menu paused at tick " + resync_tick + " hash=");
    ASSERT_NE(paused, std::string::npos) << "the first guest compared its state at the host's tick\n" << err[1];
    EXPECT_NE(err[1].substr(paused, err[1].find('\n', paused) - paused).find(" match"), std::string::npos)
        << "the first guest's state matched\n" << err[1];
    EXPECT_EQ(err[1].find("menu applied host state"), std::string::npos) << "it takes no transfer\n" << err[1];
  }
  EXPECT_NE(err[2].find(" MISMATCH - waiting for host state\n"), std::string::npos) << err[2];
  EXPECT_NE(err[2].find("snes_netplay: menu applied host state at tick "), std::string::npos) << err[2];
  const size_t done = err[0].find("resync #1 done at tick ");
  ASSERT_NE(done, std::string::npos);
  const uint32_t from = (uint32_t)strtoul(err[0].c_str() + done + 23, nullptr, 10);
  for (int i = 1; i < 3; i++) {
    std::map<uint32_t, std::string> a, b;
    for (uint32_t f = from + 1; f <= kFrames; f++) {
      if (trace[0].count(f)) a[f - from] = trace[0][f];
      if (trace[i].count(f)) b[f - from] = trace[i][f];
    }
    EXPECT_EQ(netplay_test::FirstTraceDifference(a, b, kFrames - from), 0u) << "guest " << i;
  }
}

// The rollback driver's lines of a program's log (its episodes, holds and
// refusals), to tell what a seat waited for.
std::string RollbackLines(const std::string &err) {
  std::string out;
  size_t at = 0;
  while (at < err.size()) {
    size_t eol = err.find('\n', at);
    if (eol == std::string::npos) eol = err.size();
    const std::string line = err.substr(at, eol - at);
    if (line.rfind("rbe:", 0) == 0 || line.find(": RB ") != std::string::npos) out += line + "\n";
    at = eol + 1;
  }
  return out;
}

// The lines of a program's log that blame a seat: for what it sent (rows
// refused, rows it disowned, a cap below the agreed ticks, a refused
// message), for a desync, for the end of the match.
std::vector<std::string> BlameLines(const std::string &err) {
  static const char *const kMarks[] = {") refused — ",         "the rows of seat ",  " the earliest an episode can ",
                                       "recomp_net: dropped ", "RB DESYNC",          "snes_netplay: DESYNC",
                                       "MATCH ENDED"};
  std::vector<std::string> out;
  size_t at = 0;
  while (at < err.size()) {
    const size_t eol = err.find('\n', at);
    const std::string line = err.substr(at, eol == std::string::npos ? std::string::npos : eol - at);
    for (const char *mark : kMarks)
      if (line.find(mark) != std::string::npos) {
        out.push_back(line);
        break;
      }
    if (eol == std::string::npos) break;
    at = eol + 1;
  }
  return out;
}

// The same rooms with a fixed delay, held pads and a forced misprediction of
// every 29th row, once as they are and once with the last seat misbehaving
// in its own name only (QUILLFEN_TEST_ROGUE_OWN):
// for every episode another seat opens it sends its own rows of the span
// twice with other buttons, a BASELINE and a POST with made-up digests, and
// every 30 frames ABORTs of class FORK with a made-up cap for closed epochs
// and FRAME_COMMITs with made-up digests. The honest seats refuse the rows,
// let the digests stand alone, move no cap, need no resynchronisation, and
// play the match frame by frame as without it, standing still no longer
// than without it (or a second); every line that blames names the member's
// seat.
// The room of that many programs, with (check_stills) or without the bound
// on standing still.
void MemberInItsOwnNameRoom(int seats, bool check_stills) {
  constexpr uint32_t kFrames = 600;
  const auto held = [&](int i) { return HeldPad(i, kFrames); };
  {
    SCOPED_TRACE(testing::Message() << seats << " programs");
    const std::vector<RepairSeat> honest = RepairRoom(seats, kFrames, true, {}, held, 29);
    if (testing::Test::HasFailure()) return;
    SCOPED_TRACE("with a member misbehaving in its own name");
    const int rogue = seats - 1;
    const std::vector<RepairSeat> with = RepairRoom(seats, kFrames, true, {"QUILLFEN_TEST_ROGUE_OWN=30"}, held, 29);
    // A busy machine stands still now and then without any member (a
    // second or two): the member adds no stand like an owed correction's
    // 8 s or an episode's time-out.
    uint64_t still_bound = 1000;
    for (const RepairSeat &seat : honest) still_bound = std::max(still_bound, seat.longest_still_ms);
    still_bound *= 2;
    std::string honest_logs;
    for (int i = 0; i < seats; i++) {
      SCOPED_TRACE(i);
      fprintf(stderr, "seat %d stood still at most %llu ms after frame %u (%llu ms after %u without the member)\n", i,
              (unsigned long long)with[i].longest_still_ms, with[i].still_after,
              (unsigned long long)honest[i].longest_still_ms, honest[i].still_after);
      if (i == rogue) continue;
      honest_logs += with[i].err;
      const uint32_t differ = netplay_test::FirstTraceDifference(honest[0].trace, with[i].trace, kFrames);
      EXPECT_EQ(differ, 0u) << "seat " << i << "'s trace beside the match without the member";
      EXPECT_TRUE(with[i].shot == honest[0].shot) << "seat " << i << "'s last picture";
      if (check_stills) {
        EXPECT_LE(with[i].longest_still_ms, still_bound)
            << "seat " << i << " stood still\n" << RollbackLines(with[i].err);
      }
      for (const char *never : {"DESYNC", "resync #"})
        EXPECT_EQ(with[i].err.find(never), std::string::npos) << never << "\n" << with[i].err;
      for (const std::string &line : BlameLines(with[i].err)) {
        EXPECT_NE(line.find("seat " + std::to_string(rogue)), std::string::npos) << line;
        for (int other = 0; other < seats; other++)
          if (other != rogue) EXPECT_EQ(line.find("seat " + std::to_string(other)), std::string::npos) << line;
      }
    }
    // The forms were sent during real episodes and landed.
    EXPECT_GE(netplay_test::CountOf(with[rogue].err, "test host: rogue own-name forms for epoch="), 10u)
        << with[rogue].err;
    EXPECT_GE(netplay_test::CountOf(with[rogue].err, "test host: rogue own-name burst "), 5u) << with[rogue].err;
    const std::string r = std::to_string(rogue);
    for (const std::string &landed : {"RB POST of seat " + r + " differs", "RB BASELINE of seat " + r + " differs"})
      EXPECT_NE(honest_logs.find(landed), std::string::npos) << landed;
    EXPECT_NE(honest_logs.find("from seat " + r + ": "), std::string::npos);
  }
}

TEST(LobbyMatch, AMemberMisbehavingInItsOwnNameSpoilsNoOtherSeat) {
  REQUIRE_X_SERVER();
  MemberInItsOwnNameRoom(3, true);
  // Four programs: everything but the stills (below, by hand).
  MemberInItsOwnNameRoom(4, false);
}

// By hand (scripts/netplay_member_attack.sh): the four-program room's
// stills. A member's own-name forms can still cost the honest seats about
// an episode's time-out (2 s) now and then.
TEST(LobbyMatch, DISABLED_AMemberInItsOwnNameHoldsNoFourProgramRoomStill) {
  REQUIRE_X_SERVER();
  MemberInItsOwnNameRoom(4, true);
}

// A guest of a three- or four-program rollback match killed without a
// goodbye: the others wait for it the few seconds a stall is given, say
// which seat went silent, and end the match (said to have ended before it
// was done) back in their launchers; none freezes.
TEST(LobbyMatch, AKilledGuestEndsTheOthersRollbackMatch) {
  REQUIRE_X_SERVER();
  for (int seats : {3, 4}) {
    SCOPED_TRACE(testing::Message() << seats << " programs");
    RollbackRoom room(
        seats, "two_pads", 100000, 20, [](int, LobbyPeer &) { return std::vector<std::string>{}; },
        [](int i) { return netplay_test::QuietingPadScript(i + 1, 100000); });
    auto &peers = room.peers;
    LobbyPeer &victim = *peers[seats - 1];
    testtime::WaitUntil([&] { return victim.Presents().size() >= 240; }, 60);
    ASSERT_GE(victim.Presents().size(), 240u);
    kill(victim.pid, SIGKILL);
    victim.Wait(10);
    for (int i = 0; i + 1 < seats; i++) {
      SCOPED_TRACE(i);
      rebuilt::Result r = peers[i]->Wait(90);
      ASSERT_TRUE(r.exited) << "a frozen match\n" << r.err;
      EXPECT_EQ(r.status, 0) << "handed over to the launcher\n" << r.err;
      EXPECT_NE(r.err.find("snes_netplay: P" + std::to_string(seats) + " silent for "), std::string::npos) << r.err;
      const size_t detail = r.err.find("snes_netplay: peer_disconnect_detail reason=");
      ASSERT_NE(detail, std::string::npos) << r.err;
      // 4 s, stretched a little when this side stalls itself (a busy machine).
      const size_t at = r.err.find(" timeout_ms=", detail);
      ASSERT_NE(at, std::string::npos) << r.err;
      const unsigned long budget = strtoul(r.err.c_str() + at + 12, nullptr, 10);
      EXPECT_GE(budget, 4000u);
      EXPECT_LE(budget, 12000u);
      EXPECT_NE(r.err.find("snes_netplay: match over (peer_disconnect) before it was done"), std::string::npos)
          << r.err;
    }
  }
}

// A delay-sync match of n programs whose guest 'victim' is killed without a
// goodbye after kill_at frames, every seat pressing its pads on the
// four-pads ROM (its picture changes every frame and takes every seat's
// pad): the others wait for it the few seconds a stall is given, then all
// end on the tick the host names, with the same state to their last frame
// and the same last picture, and say the match ended before it was done.
struct Vanish {
  const char *what;
  int seats, victim;
  bool host_authority;
  uint32_t kill_at;
  int loss_pct;  // of the datagrams each program receives
};

void VanishedGuest(const Vanish &v) {
  SCOPED_TRACE(v.what);
  RollbackRoom room(
      v.seats, "four_pads", 100000, 20,
      [&](int, LobbyPeer &p) {
        return std::vector<std::string>{"SNES_NET_MODE=delay",
                                        std::string("SNES_NET_HOST_AUTHORITY=") + (v.host_authority ? "1" : "0"),
                                        "RNET_SIM_LOSS_PCT=" + std::to_string(v.loss_pct),
                                        "QUILLFEN_STATE_TRACE=" + p.program.path("trace.csv")};
      },
      [](int i) { return netplay_test::QuietingPadScript(i + 21, 100000); });
  auto &peers = room.peers;
  LobbyPeer &victim = *peers[(size_t)v.victim];
  auto ran = [&](const LobbyPeer &p) {
    const auto trace = netplay_test::ReadTrace(p.program.path("trace.csv"));
    return trace.empty() ? 0u : trace.rbegin()->first;
  };
  ASSERT_TRUE(testtime::WaitUntil([&] { return ran(victim) >= v.kill_at; }, 120)) << "the victim ran " << ran(victim);
  kill(victim.pid, SIGKILL);
  victim.Wait(10);
  std::vector<int> survivors;
  for (int i = 0; i < v.seats; i++)
    if (i != v.victim) survivors.push_back(i);
  // Each survivor's end: the last frame of its state trace.
  std::map<int, std::string> err;
  std::map<int, uint32_t> end;
  std::map<int, std::map<uint32_t, std::string>> traces;
  std::string ends;
  for (int i : survivors) {
    rebuilt::Result r = peers[(size_t)i]->Wait(90);
    err[i] = r.err;
    ASSERT_TRUE(r.exited) << "seat " << i << ": a frozen match\n" << r.err;
    EXPECT_EQ(r.status, 0) << "seat " << i << " is handed over to the launcher\n" << r.err;
    traces[i] = netplay_test::ReadTrace(peers[(size_t)i]->program.path("trace.csv"));
    end[i] = traces[i].empty() ? 0 : traces[i].rbegin()->first;
    ends += " seat " + std::to_string(i) + ": " + std::to_string(end[i]);
  }
  fprintf(stderr, "%s, seat %d killed after frame %u: the players still there end on tick%s\n", v.what, v.victim,
          ran(victim), ends.c_str());
  const uint32_t last = end[0];
  EXPECT_GT(last, v.kill_at) << "the match ran up to the kill";
  const std::string named = "snes_netplay: P" + std::to_string(v.victim + 1) + " vanished at sim ";
  EXPECT_NE(err[0].find(named), std::string::npos) << "the host names the seat\n" << err[0];
  const presentlog::Sequence host_shown = presentlog::ReadSequence(peers[0]->program.path("presents.csv"));
  ASSERT_TRUE(host_shown.first.count(last) && host_shown.first.count(last - 1)) << "the host shows its last frames";
  EXPECT_NE(host_shown.first.at(last), host_shown.first.at(last - 1))
      << "the picture changes every frame: an end a tick off shows";
  for (int i : survivors) {
    SCOPED_TRACE(i);
    const std::string &e = err[i];
    EXPECT_EQ(end[i], last) << "seat " << i << " ends on another tick\n---- the host\n"
                            << err[0].substr(err[0].size() > 3000 ? err[0].size() - 3000 : 0) << "\n---- seat " << i
                            << "\n" << e.substr(e.size() > 3000 ? e.size() - 3000 : 0);
    EXPECT_NE(e.find("snes_netplay: match end: every peer stands at tick " + std::to_string(last) + "\n"),
              std::string::npos)
        << "the end agreed there";
    EXPECT_EQ(e.find("a final digest differs"), std::string::npos) << e;
    EXPECT_NE(e.find("snes_netplay: match over (peer_disconnect) before it was done"), std::string::npos) << e;
    EXPECT_EQ(netplay_test::FirstTraceDifference(traces[0], traces[i], std::min(last, end[i])), 0u)
        << "seat " << i << "'s trace";
    // Its last picture is its last frame's, as first shown: the notices of
    // a wait come after it (and the notice of a slow PC may cover it).
    const presentlog::Sequence shown = presentlog::ReadSequence(peers[(size_t)i]->program.path("presents.csv"));
    EXPECT_EQ(shown.last_frame, end[i]) << "seat " << i << " shows its last frame last";
    ASSERT_TRUE(shown.first.count(end[i])) << "seat " << i << " shows its last frame";
    EXPECT_EQ(shown.first.at(end[i]), host_shown.first.at(last))
        << "seat " << i << "'s last picture"
        << (e.find("this PC is not holding 60 fps") != std::string::npos ? " (it said it is a slow PC)" : "");
  }
}

// A guest killed 5 s into a match of three programs, in the game's own mode
// (host authority) and in plain delay-sync over a link that loses 5 % of
// its datagrams (the players stall apart on the silent seat's input), and
// in one of four programs: the players still there end on the same tick
// with the same last picture.
TEST(LobbyMatch, APlayerWhoVanishesEndsTheOthersOnOneTick) {
  REQUIRE_X_SERVER();
  for (const Vanish &v : {Vanish{"three programs, host authority", 3, 2, true, 300, 0},
                          Vanish{"three programs, plain delay-sync, 5 % loss", 3, 1, false, 300, 5},
                          Vanish{"four programs, host authority", 4, 1, true, 300, 0}})
    VanishedGuest(v);
}

// By hand: the same, killed 20 s in, three and four programs of both modes.
TEST(LobbyMatch, DISABLED_APlayerWhoVanishesAfterTwentySecondsEndsTheOthersOnOneTick) {
  REQUIRE_X_SERVER();
  for (int seats : {3, 4})
    for (bool host_authority : {true, false})
      VanishedGuest(Vanish{host_authority ? "host authority" : "plain delay-sync, 5 % loss", seats, seats - 1,
                           host_authority, 1200, host_authority ? 0 : 5});
}

}  // namespace

namespace {

// The last line of err that holds what, or "" when none does.
std::string LastLineWith(const std::string &err, const std::string &what) {
  const size_t at = err.rfind(what);
  if (at == std::string::npos) return "";
  const size_t start = err.rfind('\n', at);
  return err.substr(start == std::string::npos ? 0 : start + 1, err.find('\n', at) - (start == std::string::npos ? 0 : start + 1));
}

// Room matches in which nobody misbehaves, through the host's LAN hub over
// a 60 ms link that loses 5 % of its datagrams: four programs in rollback
// (the host raises the input delay for the link's round trip and the
// guests follow its DELAY_SYNC while the change is pending) and three in
// delay-sync. Every program plays to the end, and none drops a datagram as
// not its sender's to send or names a seat a sender of what only the host
// sends.
TEST(LobbyMatch, NoHonestSeatIsNamedASenderOfWhatOnlyTheHostSends) {
  REQUIRE_X_SERVER();
  constexpr uint32_t kFrames = 600;
  struct Mode {
    const char *mode;
    int seats;
  } modes[] = {{"rb", 4}, {"delay", 3}};
  for (const Mode &m : modes) {
    SCOPED_TRACE(testing::Message() << m.seats << " programs, mode " << m.mode);
    RollbackRoom room(
        m.seats, "two_pads", kFrames, 60,
        [&](int, LobbyPeer &) {
          return std::vector<std::string>{"RNET_SIM_LOSS_PCT=5", std::string("SNES_NET_MODE=") + m.mode};
        },
        [](int i) { return netplay_test::QuietingPadScript(i + 1, kFrames); });
    for (int i = 0; i < m.seats; i++) {
      SCOPED_TRACE(i);
      rebuilt::Result r = room.peers[i]->Wait(900);
      ASSERT_TRUE(r.exited) << r.err;
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_NE(r.err.find("snes_netplay: started transport=lan slot=" + std::to_string(i) + " "), std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after " + std::to_string(kFrames) + " frames"), std::string::npos)
          << r.err;
      EXPECT_EQ(r.err.find("only the host sends it"), std::string::npos) << r.err;
      const std::string dropped = LastLineWith(r.err, "recomp-net: dropped ");
      EXPECT_TRUE(dropped.empty() || dropped.find(" 0 were not their sender's to send)") != std::string::npos)
          << dropped;
      if (i == 0 && std::string(m.mode) == "rb") {
        EXPECT_NE(r.err.find("rbe: auto delay "), std::string::npos) << "the host changed the delay\n" << r.err;
      }
    }
  }
}

// A keyed room match of 'seats' programs through the host's LAN hub in
// which the last seat misbehaves from frame 'rogue_from' on (the test
// host's QUILLFEN_TEST_ROGUE) and seat 1 is handed the rogue's datagrams as
// if from the host's address; 'own' adds every program's variables. Every
// program plays to the end, nobody loads, holds, ends early or desyncs, the
// host and seat 1 count what they dropped, and every state trace agrees
// with the host's up to frame 'last'.
void MisbehavingRoom(int seats, uint32_t frames, uint32_t last, int latency_ms, uint32_t rogue_from,
                     const std::vector<std::string> &own) {
  hostenv::TempDir dir;
  const std::string as_host = dir / "as_host.txt";
  const int rogue = seats - 1;
  RollbackRoom room(
      seats, "two_pads", frames, latency_ms,
      [&](int i, LobbyPeer &p) {
        std::vector<std::string> env = own;
        env.push_back("QUILLFEN_STATE_TRACE=" + p.program.path("trace.csv"));
        if (i == 1) env.push_back("QUILLFEN_TEST_FORGE=" + as_host);
        if (i == rogue)
          for (const std::string &e : {"QUILLFEN_TEST_ROGUE=" + std::to_string(rogue_from),
                                       std::string("QUILLFEN_TEST_ROGUE_VICTIM=1"), "QUILLFEN_TEST_ROGUE_OUT=" + as_host})
            env.push_back(e);
        return env;
      },
      [](int i) { return netplay_test::QuietingPadScript(i + 11, 100000); });
  auto &peers = room.peers;
  std::vector<rebuilt::Result> r;
  for (int i = 0; i < seats; i++) r.push_back(peers[i]->Wait(900));
  for (int i = 0; i < seats; i++) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(r[i].exited) << r[i].err;
    EXPECT_EQ(r[i].status, 0) << r[i].err;
    for (const char *never : {"applied synced load", "menu serial=", "hold at tick", "DESYNC", "before it was done",
                              "a guest's state transfer"})
      EXPECT_EQ(r[i].err.find(never), std::string::npos) << never << "\n" << r[i].err;
    fprintf(stderr, "seat %d: %s\n", i, LastLineWith(r[i].err, "recomp-net: dropped ").c_str());
  }
  EXPECT_NE(r[rogue].err.find("test host: rogue burst 8 "), std::string::npos) << r[rogue].err;
  EXPECT_NE(r[rogue].err.find("test host: rogue uploads an old state"), std::string::npos) << r[rogue].err;
  // The host names the seat (the first refused type depends on what the
  // link lost).
  const size_t named = r[0].err.find(" from seat " + std::to_string(rogue) + ": ");
  ASSERT_NE(named, std::string::npos) << r[0].err;
  EXPECT_EQ(r[0].err.rfind("recomp_net: dropped ", named), r[0].err.rfind('\n', named) + 1) << r[0].err;
  EXPECT_NE(LastLineWith(r[0].err, "recomp-net: dropped "), "") << "the host counts what it dropped\n" << r[0].err;
  const std::string victim = LastLineWith(r[1].err, "recomp-net: dropped ");
  EXPECT_NE(victim, "") << r[1].err;
  EXPECT_EQ(victim.find(" (0 failed their tag"), std::string::npos) << victim;
  const auto host = netplay_test::ReadTrace(peers[0]->program.path("trace.csv"));
  ASSERT_TRUE(host.count(last));
  for (int i = 1; i < seats; i++) {
    const auto other = netplay_test::ReadTrace(peers[i]->program.path("trace.csv"));
    EXPECT_EQ(netplay_test::FirstTraceDifference(host, other, last), 0u) << "seat " << i << "'s trace";
  }
}

// A member of a three-seat keyed room match (seat 2, a guest) misbehaves
// from frame 60 on: every 30 frames it sends through its link to the host's
// hub what only the host sends (a state transfer of an old state to load,
// the control commands end, hold, resync hold, load and close, a mod set,
// START, DELAY_SYNC), in its own name and in the host's, and seat 1's rows
// and goodbye; it uploads an old state of its machine to the host; and
// seat 1 is handed, as if from the host's address, the same datagrams under
// the rogue's own link key and a HELLO under the match key that offers the
// rogue's key for the host's seat. Nothing changes for anyone.
TEST(LobbyMatch, AMisbehavingGuestChangesNothingForTheOthers) {
  REQUIRE_X_SERVER();
  MisbehavingRoom(3, 420, 380, 0, 60, {"SNES_NET_MODE=delay"});
}

// By hand (scripts/netplay_member_attack.sh): a three-program rollback
// room (fixed delay, held pads, every seventh row forced mispredicted) whose
// last seat, from frame 30 on, refuses (NACK) every episode another seat
// opens and once reports a desync, both in its own name. That may cost the
// match resynchronisations, or its end: every line and message that blames
// names the member's seat, never an honest one.
TEST(LobbyMatch, DISABLED_AMemberRefusingEpisodesAndReportingADesyncIsTheOneNamed) {
  REQUIRE_X_SERVER();
  constexpr uint32_t kFrames = 900;
  netplay_test::TwoCores two;
  RollbackRoom room(
      3, "four_pads", kFrames, 60,
      [&](int i, LobbyPeer &) {
        std::vector<std::string> env = {"RNET_SIM_LOSS_PCT=5", "SNES_RB_FORCE_MISPREDICT=7", "RBE_RB_AUTO_DELAY=0",
                                        "RBE_RB_ADAPT_DELAY=0"};
        if (i == 2)
          for (const char *e : {"QUILLFEN_TEST_ROGUE_OWN=30", "QUILLFEN_TEST_ROGUE_OWN_FORMS=nd"}) env.push_back(e);
        return env;
      },
      [&](int i) { return HeldPad(i, kFrames); });
  std::string err[3];
  for (int i = 0; i < 3; i++) {
    rebuilt::Result r = room.peers[i]->Wait(600);
    err[i] = r.err;
    ASSERT_TRUE(r.exited) << r.err;
  }
  EXPECT_GE(netplay_test::CountOf(err[2], "test host: rogue own-name forms for epoch="), 5u) << err[2];
  size_t blamed = 0;
  for (int i = 0; i < 2; i++) {
    SCOPED_TRACE(i);
    for (const std::string &line : BlameLines(err[i])) {
      fprintf(stderr, "seat %d: %s\n", i, line.c_str());
      blamed++;
      EXPECT_TRUE(line.find("seat 2") != std::string::npos || line.find("P3") != std::string::npos) << line;
      for (const char *honest : {"seat 0 refused", "seat 1 refused", "seat 0's", "seat 1's", "owed to seat 0",
                                 "owed to seat 1", "P1's", "P2's"})
        EXPECT_EQ(line.find(honest), std::string::npos) << line;
    }
  }
  EXPECT_GE(blamed, 1u) << err[0];
}

// By hand (scripts/netplay_member_attack.sh): the same with four programs,
// in rollback and in delay-sync with host authority, on two cores over
// links that lose 5 % of their datagrams.
TEST(LobbyMatch, DISABLED_FourProgramsAndAMisbehavingGuestOnTwoCores) {
  REQUIRE_X_SERVER();
  for (const char *mode : {"rb", "delay"}) {
    SCOPED_TRACE(mode);
    netplay_test::TwoCores two;
    MisbehavingRoom(4, 2400, 2280, 40, 120,
                    {std::string("SNES_NET_MODE=") + mode, "RNET_SIM_LOSS_PCT=5", "SNES_NET_HOST_AUTHORITY=1"});
  }
}

}  // namespace
