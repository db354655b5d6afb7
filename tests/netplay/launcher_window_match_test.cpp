// Netplay as a player meets it, through the windows: two copies of the
// rebuilt program (the real launcher, host layer and lobby client), each in
// a folder and HOME of its own and on an X server of its own, meet in an
// online room of the lobby test server on 127.0.0.1 or in a LAN room, and
// play a match of the busy test ROM. The launcher's script driver works the
// room pages (ZEZ_SCRIPT, and ZEZ_SCRIPT_NEXT for the launcher that opens
// after a match); xdotool types into the games. Every name and address is
// on this machine. With QUILLFEN_TEST_SHOTS_DIR set, the screenshots are
// kept there.
#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "support/mod_fixtures.h"
#include "support/netplay_peers.h"
#include "support/rebuilt_program.h"
#include "support/testdata.h"
#include "support/test_paths.h"
#include "support/tqe_cart.h"
#include "host/sha256.h"
#include "host/x_window.h"

namespace {

using netplay_test::FreeLoopbackPorts;
using Clock = std::chrono::steady_clock;

// Polls until what() holds (true) or the time is up (false).
bool Until(const std::function<bool()> &what, double seconds) {
  for (auto end = Clock::now() + std::chrono::duration<double>(seconds); Clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(100)))
    if (what()) return true;
  return what();
}

// Reads one line from fd within the time; empty when none came.
std::string ReadLine(int fd, double seconds) {
  std::string line;
  pollfd p = {fd, POLLIN, 0};
  for (auto end = Clock::now() + std::chrono::duration<double>(seconds);
       Clock::now() < end && line.find('\n') == std::string::npos;) {
    if (poll(&p, 1, 100) <= 0) continue;
    char c;
    if (read(fd, &c, 1) != 1) break;
    line += c;
  }
  return line;
}

// A child process of ours, ended by its id.
void EndChild(pid_t pid) {
  if (pid <= 0) return;
  kill(pid, SIGTERM);
  for (int i = 0; i < 300; i++, usleep(10000))
    if (waitpid(pid, nullptr, WNOHANG) == pid) return;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

// A second X server (Xvfb, on a display number it picks itself), so that
// the two players' windows never lie over each other: a window under
// another loses the pointer the script driver moves.
class XServer {
 public:
  XServer() {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "1600x1000x24", "-nolisten", "tcp",
             (char *)nullptr);
      _exit(127);
    }
    close(fds[1]);
    const std::string line = ReadLine(fds[0], 30);
    close(fds[0]);
    if (!line.empty() && isdigit((unsigned char)line[0])) display_ = ":" + line.substr(0, line.find('\n'));
  }
  ~XServer() { EndChild(pid_); }
  const std::string &display() const { return display_; }

 private:
  pid_t pid_ = -1;
  std::string display_;
};

// The lobby test server in a process of its own; it stops when its
// standard input closes.
class LobbyProcess {
 public:
  explicit LobbyProcess(const std::vector<std::string> &args = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<std::string> argv_s = {test_paths::kLobbyServer};
      argv_s.insert(argv_s.end(), args.begin(), args.end());
      std::vector<char *> argv;
      for (std::string &a : argv_s) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    stdin_ = in[1];
    stdout_ = out[0];
    sscanf(ReadLine(stdout_, 30).c_str(), "port %d", &port_);
  }
  ~LobbyProcess() {
    if (stdin_ >= 0) close(stdin_);
    for (int i = 0; i < 300 && pid_ > 0; i++, usleep(10000))
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) pid_ = -1;
    EndChild(pid_);
    if (stdout_ >= 0) close(stdout_);
  }
  int port() const { return port_; }
  std::string Url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/lobby"; }

 private:
  pid_t pid_ = -1;
  int stdin_ = -1, stdout_ = -1;
  int port_ = 0;
};

size_t Count(const std::string &text, const std::string &part) {
  size_t n = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) n++;
  return n;
}

// Keeps a screenshot where QUILLFEN_TEST_SHOTS_DIR says, as name.
void Keep(const std::string &file, const std::string &name) {
  const char *dir = getenv("QUILLFEN_TEST_SHOTS_DIR");
  if (!dir || !*dir || !hostenv::Exists(file)) return;
  std::error_code ec;
  std::filesystem::copy_file(file, std::string(dir) + "/" + name, std::filesystem::copy_options::overwrite_existing,
                             ec);
}

// One player: the rebuilt program in its own folder (also its HOME) on its
// X server, its name in config.ini, its room's address and port in the
// launcher's network settings, the busy test ROM on its command line, the
// chat's font beside it.
class Player {
 public:
  Player(const std::string &tag, const std::string &name, const std::string &display)
      : tag_(tag), name_(name), display_(display) {
    program_.WriteConfig("[Netplay]\nPlayerName = " + name + "\n");
    port_ = FreeLoopbackPorts(1)[0];
    hostenv::WriteFile(program_.path("saves/netplay/network settings"),
                       "preferred_ip=127.0.0.1\npreferred_port=" + std::to_string(port_) + "\n");
    std::error_code ec;
    std::filesystem::create_directory_symlink(std::string(test_paths::kBinaryDir) + "/assets", program_.path("assets"),
                                              ec);
  }
  ~Player() { StopAll(); }

  void Start(const std::string &lobby_url, const std::string &script, const std::string &next,
             const std::vector<std::string> &extra = {}) {
    std::vector<std::string> env = {
        "DISPLAY=" + display_,
        "SDL_AUDIODRIVER=dummy",
        "QUILLFEN_NO_HANDOFF=1",
        "TQE_NO_UPDATE_CHECK=1",
        "RNET_LOBBY_URL=" + lobby_url,
        "SNES_NET_STUN_HOST=127.0.0.1",
        "RNET_HOST_ICE_BIND=127.0.0.1",
        "RNET_HOST_ICE_NO_STUN=1",
        "QUILLFEN_NET_TEST_NAMES=Seat0,Seat1",
        "QUILLFEN_PRESENT_LOG=" + program_.path("presents.csv"),
        "ZEZ_LABEL_LOG=" + program_.path("labels.txt"),
        "ZEZ_SCRIPT=" + script,
        "ZEZ_SCRIPT_NEXT=" + next,
    };
    env.insert(env.end(), extra.begin(), extra.end());
    pid_ = program_.Start({"--launcher", "--rom", rom_.empty() ? testdata::TestRom("busy") : rom_}, env);
  }
  // Plays this ROM file instead of the busy test ROM.
  void UseRom(const std::string &path) { rom_ = path; }
  const std::string &name() const { return name_; }
  const std::string &display() const { return display_; }
  uint16_t port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string path(const std::string &rel) const { return program_.path(rel); }
  std::string Labels() const { return hostenv::ReadFile(path("labels.txt")); }
  std::string Err() const { return hostenv::ReadFile(path("stderr.txt")); }
  size_t Presents() const {
    const std::string text = hostenv::ReadFile(path("presents.csv"));
    return (size_t)std::count(text.begin(), text.end(), '\n');
  }
  bool WaitLabel(const std::string &text, double seconds) const {
    return Until([&] { return Labels().find(text) != std::string::npos; }, seconds);
  }
  // The program's standard error reaches its file when it ends (or fills
  // its buffer); the first program ends with the match.
  bool WaitErr(const std::string &text, double seconds) const {
    return Until([&] { return Err().find(text) != std::string::npos; }, seconds);
  }
  // A shot the script driver wrote (and kept).
  bool WaitShot(const std::string &file, double seconds) const {
    const bool there = Until([&] { return hostenv::Exists(path(file)); }, seconds);
    // A shot being written: kept once its size holds.
    for (std::string last; there;) {
      xwin::Sleep(0.3);
      const std::string now = hostenv::ReadFile(path(file));
      if (!now.empty() && now == last) break;
      last = now;
    }
    Keep(path(file), KeptName(file));
    return there;
  }
  std::string KeptName(const std::string &file) const { return tag_ + "_" + name_ + "_" + file; }
  // Every running process of this program: the one started and the one it
  // starts again after a match.
  std::vector<pid_t> Processes() const {
    std::vector<pid_t> found;
    DIR *d = opendir("/proc");
    while (dirent *e = d ? readdir(d) : nullptr) {
      const pid_t p = (pid_t)atoi(e->d_name);
      if (p <= 0) continue;
      std::error_code ec;
      const auto exe = std::filesystem::read_symlink("/proc/" + std::string(e->d_name) + "/exe", ec);
      if (!ec && exe.string() == program_.exe()) found.push_back(p);
    }
    if (d) closedir(d);
    return found;
  }
  void StopAll() {
    for (pid_t p : Processes()) kill(p, SIGKILL);
    if (pid_ > 0) program_.Wait(pid_, 10);
    pid_ = -1;
  }

 private:
  std::string tag_, name_, display_, rom_;
  rebuilt::Program program_;
  uint16_t port_ = 0;
  pid_t pid_ = -1;
};

// Runs fn with DISPLAY naming the player's X server (for xdotool).
template <typename F>
auto OnDisplay(const Player &p, F fn) {
  const char *was = getenv("DISPLAY");
  const std::string old = was ? was : "";
  setenv("DISPLAY", p.display().c_str(), 1);
  auto result = fn();
  if (was)
    setenv("DISPLAY", old.c_str(), 1);
  else
    unsetenv("DISPLAY");
  return result;
}

// Finds the player's game window and gives it the keyboard; false when
// neither took within three tries (a window SDL makes again, or a loaded
// server that does not move the focus in time).
bool FocusGame(const Player &p) {
  for (int attempt = 1; attempt <= 3; attempt++) {
    xwin::XWindow x(p.display().c_str());
    if (!x.connected() || !x.Find(p.pid(), 30)) {
      fprintf(stderr, "%s: game window not found (try %d)\n", p.name().c_str(), attempt);
      continue;
    }
    if (OnDisplay(p, [&] { return xwin::Xdotool({"windowfocus", "--sync", std::to_string(x.id())}); })) return true;
    fprintf(stderr, "%s: the game window did not take the focus (try %d)\n", p.name().c_str(), attempt);
  }
  return false;
}

// Types a chat line into the player's game: T opens the line, Return sends.
bool TypeChat(const Player &p, const std::string &text) {
  if (!FocusGame(p)) return false;
  return OnDisplay(p, [&] {
    xwin::Sleep(0.3);
    xwin::Xdotool({"key", "t"});
    xwin::Sleep(0.5);
    xwin::Xdotool({"type", "--delay", "30", text});
    xwin::Sleep(0.2);
    return xwin::Xdotool({"key", "Return"});
  });
}

// A capture of the player's game window, kept as file.
bool GrabGame(const Player &p, const std::string &file) {
  xwin::XWindow x(p.display().c_str());
  if (!x.connected() || !x.Find(p.pid(), 30)) return false;
  const xwin::Capture c = x.Grab(p.path(file));
  Keep(p.path(file), p.KeptName(file));
  return c.width > 0;
}

// The player leaves its game with Escape; false when its window is not found
// or does not take the focus.
bool LeaveGame(const Player &p) {
  if (!FocusGame(p)) return false;
  return OnDisplay(p, [&] {
    xwin::Sleep(0.3);
    return xwin::Xdotool({"key", "Escape"});
  });
}

bool BothPlaying(const Player &a, const Player &b, size_t frames, double seconds = 120) {
  return Until([&] { return a.Presents() > frames && b.Presents() > frames; }, seconds);
}

#define REQUIRE_TOOLS()                                                                   \
  do {                                                                                    \
    for (const char *tool : {"xdotool", "Xvfb"}) {                                        \
      if (rebuilt::OnPath(tool)) continue;                                                \
      if (testdata::UnderCi()) FAIL() << tool << " is missing";                           \
      GTEST_SKIP() << tool << " is missing: the test drives two X servers with it";       \
    }                                                                                     \
  } while (0)

// The room pages' scripts. The mode page's cards (LAN on the left, Online
// on the right); the test server offers no sign-in, so the sign-in page
// moves on after one try.
const std::string kToOnline =
    "wait:3;view:netplay_mode;wait:3;click:674,260;wait:30;clicklabel:Sign in with Discord;wait:60;";
const std::string kToLan = "wait:3;view:netplay_mode;wait:3;click:230,260;wait:30;";

std::string Seated(int n, int of) { return "  " + std::to_string(n) + " / " + std::to_string(of) + " seated"; }

// Waits (in the script) until the room shows n of its seats taken.
std::string WaitSeated(int n, int of) {
  std::string s;
  for (int i = 0; i < 4; i++) s += "hoverlabel:" + Seated(n, of) + ";";
  return s;
}

// The host's script: create the room, wait for the guest, keep a shot of
// the room and press PLAY; the launch ends the script.
std::string HostScript(const std::string &to, int of) {
  return to + "clicklabel:Host Lobby;wait:20;clicklabel:Create Lobby;wait:30;" + WaitSeated(2, of) +
         "wait:180;shot:room.png;clicklabel:PLAY;wait:100000";
}

// The guest's script: join, keep a shot of the room, wait for the start.
std::string GuestScript(const std::string &to, const std::string &join, int of) {
  return to + join + "wait:10;" + WaitSeated(2, of) + "wait:10;shot:room.png;wait:100000";
}

// Join Direct to 127.0.0.1 and the host's port, typed into the dialog (the
// click lands in the middle of its Port field).
std::string JoinDirect(uint16_t port) {
  return "clicklabel:Join Direct;wait:20;click:376,503;wait:3;key:End;wait:2;key:Backspace;wait:2;key:Backspace;wait:2;"
         "key:Backspace;wait:2;key:Backspace;wait:2;text:" +
         std::to_string(port) + ";wait:3;clicklabel:Join Direct;";
}

// The launcher that opens after the match: a shot once the room or the
// netplay page shows why the match ended.
std::string BackScript(const std::string &reason) {
  std::string s;
  for (int i = 0; i < 3; i++) s += "hoverlabel:Match ended: " + reason + ";";
  return s + "wait:30;shot:back.png;wait:100000";
}

// ---- Online

// Both room pages list both players by name in their seats with the host
// mark, a latency figure and their ready flags; PLAY starts a match both
// games play; a chat line typed in each game shows in the other and the
// seats carry the room's names. When the guest leaves its game, the host is
// told why and finds its room open again.
TEST(LauncherWindowMatch, AnOnlineRoomStartsChatsBothWaysAndTheHostKeepsItsRoom) {
  REQUIRE_X_SERVER();
  REQUIRE_TOOLS();
  XServer second;
  ASSERT_FALSE(second.display().empty());
  LobbyProcess lobby({"--transport", "direct"});
  ASSERT_GT(lobby.port(), 0);
  const int of = 5;  // the game's seats: the room's default size
  Player host("online", "Hosty", getenv("DISPLAY")), guest("online", "Guesty", second.display());
  const std::string left = "The other player left the match.", you_left = "You left the match.";
  host.Start(lobby.Url(), HostScript(kToOnline, of), BackScript(left));
  ASSERT_TRUE(host.WaitLabel(Seated(1, of), 120)) << host.Labels();
  guest.Start(lobby.Url(), GuestScript(kToOnline, "clicklabel:Join;", of), BackScript(you_left));
  ASSERT_TRUE(BothPlaying(host, guest, 120)) << host.Err() << guest.Err();
  for (const Player *p : {&host, &guest}) {
    SCOPED_TRACE(p->name());
    EXPECT_TRUE(p->WaitShot("room.png", 10));
    const std::string labels = p->Labels();
    // (The rows' names are drawn as they are, not logged: the screenshots
    // show them, and the games name their seats from the same rows.)
    EXPECT_NE(labels.find(Seated(2, of)), std::string::npos) << labels;
    EXPECT_NE(labels.find("\nHost\n"), std::string::npos) << labels;       // the host's mark
    EXPECT_NE(labels.find("\nConnected\n"), std::string::npos) << labels;  // the guest is ready
    EXPECT_TRUE(std::regex_search(labels, std::regex("\n[0-9]+ ms\n"))) << labels;
  }
  ASSERT_TRUE(TypeChat(host, "hello from the host"));
  EXPECT_TRUE(GrabGame(host, "game.xwd"));
  ASSERT_TRUE(TypeChat(guest, "and back from the guest"));
  EXPECT_TRUE(GrabGame(guest, "game.xwd"));
  // The guest leaves its game with Escape.
  LeaveGame(guest);
  const auto left_at = Clock::now();
  ASSERT_TRUE(host.WaitLabel("Match ended: " + left, 90)) << host.Err();
  const double seconds = std::chrono::duration<double>(Clock::now() - left_at).count();
  printf("the host showed why the match ended %.1f s after the guest left\n", seconds);
  EXPECT_TRUE(host.WaitShot("back.png", 60));
  EXPECT_NE(host.Labels().find(Seated(1, of)), std::string::npos) << host.Labels();
  EXPECT_TRUE(guest.WaitLabel("Match ended: " + you_left, 60)) << guest.Err();
  EXPECT_TRUE(guest.WaitShot("back.png", 60));
  // The seats were named from the room and the lines went both ways.
  for (const Player *p : {&host, &guest}) {
    SCOPED_TRACE(p->name());
    const std::string err = p->Err();
    EXPECT_NE(err.find("chat: seat 0 named \"Hosty\""), std::string::npos) << err;
    EXPECT_NE(err.find("chat: seat 1 named \"Guesty\""), std::string::npos) << err;
    EXPECT_NE(err.find("from \"Hosty\": hello from the host"), std::string::npos) << err;
    EXPECT_NE(err.find("from \"Guesty\": and back from the guest"), std::string::npos) << err;
  }
  EXPECT_EQ(Count(host.Err(), "netplay: returning to the lobby: " + left), 1u) << host.Err();
}

// A guest whose ROM differs from the host's by one byte (the busy test ROM
// with its last byte changed): its room page names both images' digests,
// it never shows ready, and the host's PLAY does not start a match.
TEST(LauncherWindowMatch, AGuestOfAnotherRomImageIsToldAndTheHostCannotStart) {
  REQUIRE_X_SERVER();
  REQUIRE_TOOLS();
  XServer second;
  ASSERT_FALSE(second.display().empty());
  LobbyProcess lobby({"--transport", "direct"});
  ASSERT_GT(lobby.port(), 0);
  const int of = 5;
  Player host("rom", "Hosty", getenv("DISPLAY")), guest("rom", "Guesty", second.display());
  std::vector<uint8_t> image = testdata::ReadFile(testdata::TestRom("busy"));
  ASSERT_FALSE(image.empty());
  image.back() ^= 0x01;
  const std::string changed = guest.path("changed.sfc");
  hostenv::WriteFile(changed, std::string(image.begin(), image.end()));
  guest.UseRom(changed);
  const auto hex8 = [](const std::vector<uint8_t> &bytes) {
    uint8_t digest[32];
    sha256_compute(bytes.data(), bytes.size(), digest);
    char hex[65];
    sha256_hex(digest, hex);
    return std::string(hex, 8);
  };
  const std::string mine = hex8(image), hosts = hex8(testdata::ReadFile(testdata::TestRom("busy")));
  const std::string line = "ROM images differ (yours " + mine + ", the host's " + hosts + ")";
  host.Start(lobby.Url(), HostScript(kToOnline, of), "");
  ASSERT_TRUE(host.WaitLabel(Seated(1, of), 120)) << host.Labels();
  guest.Start(lobby.Url(), GuestScript(kToOnline, "clicklabel:Join;", of), "");
  EXPECT_TRUE(guest.WaitLabel(line, 120)) << guest.Labels();
  EXPECT_TRUE(guest.WaitShot("room.png", 120));
  // The host's PLAY waits for the guest, and nobody plays.
  EXPECT_TRUE(host.WaitShot("room.png", 120));
  EXPECT_TRUE(host.WaitLabel("Waiting for every player to be ready", 60)) << host.Labels();
  EXPECT_FALSE(Until([&] { return host.Presents() > 0 || guest.Presents() > 0; }, 5));
}

// The input delay the host's match started with (after its program ended).
int StartedDelay(const Player &host) {
  std::smatch m;
  const std::string err = host.Err();
  return std::regex_search(err, m, std::regex("snes_netplay: started [^\n]* delay=([0-9]+)")) ? std::stoi(m[1]) : -1;
}

// One online room with PLAY pressed by the host; the host's game is left
// with Escape once both play. The host's match delay, or -1.
int OnlineMatchDelay(const std::string &tag, const std::vector<std::string> &guest_env, std::string *host_labels) {
  XServer second;
  LobbyProcess lobby({"--transport", "direct"});
  if (second.display().empty() || lobby.port() <= 0) return -1;
  Player host(tag, "Hosty", getenv("DISPLAY")), guest(tag, "Guesty", second.display());
  host.Start(lobby.Url(), HostScript(kToOnline, 5), "");
  if (!host.WaitLabel(Seated(1, 5), 120)) return -1;
  guest.Start(lobby.Url(), GuestScript(kToOnline, "clicklabel:Join;", 5), "", guest_env);
  const bool playing = BothPlaying(host, guest, 60);
  host.WaitShot("room.png", 10);
  *host_labels = host.Labels();
  if (!playing) return -1;
  LeaveGame(host);
  Until([&] { return StartedDelay(host) >= 0; }, 60);
  return StartedDelay(host);
}

// The room measures each guest's round trip to its host through the same
// link as the match: with a link simulated on the guest's side, the host's
// room shows the larger figure and the start's automatic delay grows.
TEST(LauncherWindowMatch, ASimulatedLinkRaisesTheRoomsLatencyAndTheStartsDelay) {
  REQUIRE_X_SERVER();
  REQUIRE_TOOLS();
  std::string plain_labels, slow_labels;
  const int plain = OnlineMatchDelay("loopback", {}, &plain_labels);
  const int slow = OnlineMatchDelay("slow", {"RNET_SIM_LATENCY_MS=300"}, &slow_labels);
  ASSERT_GT(plain, 0) << plain_labels;
  ASSERT_GT(slow, 0) << slow_labels;
  printf("automatic input delay: %d frames on loopback, %d with 300 ms simulated\n", plain, slow);
  EXPECT_GT(slow, plain);
  EXPECT_TRUE(std::regex_search(slow_labels, std::regex("\n([3-9][0-9][0-9]|[0-9]{4,}) ms\n"))) << slow_labels;
}

// A room whose host carries the match over plain UDP (no ICE hub): both
// rooms say how the host's port and the guest's path stand.
TEST(LauncherWindowMatch, BothRoomsShowTheHostRelaysState) {
  REQUIRE_X_SERVER();
  REQUIRE_TOOLS();
  XServer second;
  ASSERT_FALSE(second.display().empty());
  LobbyProcess lobby;  // the host carries the match
  ASSERT_GT(lobby.port(), 0);
  Player host("relay", "Hosty", getenv("DISPLAY")), guest("relay", "Guesty", second.display());
  const std::string at = "127.0.0.1:" + std::to_string(host.port());
  const std::string info = "wait:120;shot:relay.png;clicklabel:Close;wait:100000";
  host.Start(lobby.Url(),
             kToOnline + "clicklabel:Host Lobby;wait:20;clicklabel:Create Lobby;wait:30;" + WaitSeated(2, 5) +
                 "clicklabel:Settings;" + info,
             "", {"RNET_HOST_ICE_OFF=1", "RNET_HOST_RELAY_ENDPOINT=" + at});
  ASSERT_TRUE(host.WaitLabel(Seated(1, 5), 120)) << host.Labels();
  guest.Start(lobby.Url(), kToOnline + "clicklabel:Join;wait:10;" + WaitSeated(2, 5) + "clicklabel:Room Info;" + info,
              "", {"RNET_HOST_ICE_OFF=1"});
  const std::string carry = "You carry the match at " + at + " (env). Guests who can reach you: 1 of 1.";
  const std::string reach = "The host carries the match; you reach it directly (" + at + ").";
  EXPECT_TRUE(host.WaitLabel(carry, 120)) << host.Labels() << host.Err();
  EXPECT_TRUE(guest.WaitLabel(reach, 120)) << guest.Labels() << guest.Err();
  EXPECT_TRUE(host.WaitShot("relay.png", 60));
  EXPECT_TRUE(guest.WaitShot("relay.png", 60));
}

// ---- LAN

// A LAN room started from its room pages: the room's chat goes both ways in
// the match over the Direct IP link, the seats carry the players' names,
// and when the host's game is killed the guest is told the link was lost
// and is back on the LAN page.
TEST(LauncherWindowMatch, ALanRoomKeepsItsChatThroughTheMatchAndAKilledHostIsReported) {
  REQUIRE_X_SERVER();
  REQUIRE_TOOLS();
  XServer second;
  ASSERT_FALSE(second.display().empty());
  Player host("lan", "Hosty", getenv("DISPLAY")), guest("lan", "Guesty", second.display());
  const std::string lost = "The connection to the other player was lost.";
  // No lobby server: its address leads nowhere.
  host.Start("ws://127.0.0.1:9/lobby", HostScript(kToLan, 2), "");
  ASSERT_TRUE(host.WaitLabel(Seated(1, 2), 120)) << host.Labels();
  guest.Start("ws://127.0.0.1:9/lobby", GuestScript(kToLan, JoinDirect(host.port()), 2), BackScript(lost));
  ASSERT_TRUE(BothPlaying(host, guest, 120)) << host.Err() << guest.Err();
  for (const Player *p : {&host, &guest}) {
    SCOPED_TRACE(p->name());
    EXPECT_TRUE(p->WaitShot("room.png", 10));
    const std::string labels = p->Labels();
    EXPECT_NE(labels.find(Seated(2, 2)), std::string::npos) << labels;
    EXPECT_NE(labels.find("\nConnected\n"), std::string::npos) << labels;
  }
  ASSERT_TRUE(TypeChat(host, "lan hello from the host"));
  EXPECT_TRUE(GrabGame(host, "game.xwd"));
  ASSERT_TRUE(TypeChat(guest, "lan reply from the guest"));
  EXPECT_TRUE(GrabGame(guest, "game.xwd"));
  // Both lines reached the host's game before it is killed.
  EXPECT_TRUE(Until([&] {
    return host.Err().find("from \"Guesty\": lan reply from the guest") != std::string::npos;
  }, 30)) << host.Err();
  kill(host.pid(), SIGKILL);
  const auto killed_at = Clock::now();
  ASSERT_TRUE(guest.WaitLabel("Match ended: " + lost, 90)) << guest.Err();
  printf("the guest showed why the match ended %.1f s after the host was killed\n",
         std::chrono::duration<double>(Clock::now() - killed_at).count());
  EXPECT_TRUE(guest.WaitShot("back.png", 60));
  const std::string err = guest.Err();
  EXPECT_NE(err.find("chat: seat 0 named \"Hosty\""), std::string::npos) << err;
  EXPECT_NE(err.find("from \"Hosty\": lan hello from the host"), std::string::npos) << err;
  EXPECT_NE(err.find("from \"Guesty\": lan reply from the guest"), std::string::npos) << err;
  EXPECT_NE(err.find("netplay: returning to the lobby: " + lost), std::string::npos) << err;
}

// When the host of a LAN room leaves its game, the guest is told why and is
// back on the LAN page (not the online one). The host's hosting left no
// lobby URL of its own in its network settings: started again with another
// RNET_LOBBY_URL, the host's launcher reaches that lobby.
TEST(LauncherWindowMatch, ALanGuestWhoseHostLeavesIsBackOnTheLanPage) {
  REQUIRE_X_SERVER();
  REQUIRE_TOOLS();
  XServer second;
  ASSERT_FALSE(second.display().empty());
  Player host("lanleave", "Hosty", getenv("DISPLAY")), guest("lanleave", "Guesty", second.display());
  const std::string left = "The other player left the match.", you_left = "You left the match.";
  host.Start("ws://127.0.0.1:9/lobby", HostScript(kToLan, 2), BackScript(you_left));
  ASSERT_TRUE(host.WaitLabel(Seated(1, 2), 120)) << host.Labels();
  guest.Start("ws://127.0.0.1:9/lobby", GuestScript(kToLan, JoinDirect(host.port()), 2), BackScript(left));
  ASSERT_TRUE(BothPlaying(host, guest, 120)) << host.Err() << guest.Err();
  // The host leaves its game with Escape.
  ASSERT_TRUE(LeaveGame(host));
  ASSERT_TRUE(guest.WaitLabel("Match ended: " + left, 90)) << guest.Err();
  EXPECT_TRUE(guest.WaitShot("back.png", 60));
  // The LAN page's own labels, and none of the online page's.
  const std::string labels = guest.Labels();
  EXPECT_NE(labels.find("\nJoin Direct\n"), std::string::npos) << labels;
  for (const char *online : {"Could not reach lobby server.", "PLAYERS ONLINE", "Connecting to lobby server"})
    EXPECT_EQ(labels.find(online), std::string::npos) << online << "\n" << labels;
  EXPECT_TRUE(host.WaitShot("back.png", 60));
  // The host's settings hold no lobby URL it never chose.
  const std::string settings = hostenv::ReadFile(host.path("saves/netplay/network settings"));
  EXPECT_NE(settings.find("lobby_url=\n"), std::string::npos) << settings;
  host.StopAll();
  LobbyProcess lobby({"--transport", "direct"});
  ASSERT_GT(lobby.port(), 0);
  host.Start(lobby.Url(), kToOnline + "wait:60;shot:online.png;wait:100000", "");
  EXPECT_TRUE(host.WaitLabel("This lobby server does not list who is online.", 120)) << host.Labels() << host.Err();
  EXPECT_TRUE(host.WaitShot("online.png", 60));
}

// ---- By hand
//
// Walks the launcher roads of a few faults through the real program, with a
// screenshot at each point that shows how the road ends; run by hand with
// --gtest_also_run_disabled_tests and QUILLFEN_TEST_SHOTS_DIR set, and look
// at the screenshots. The LAN roads need the beacon port free on this
// machine: run them inside a network namespace of their own
// (unshare -n sh -c 'ip link set lo up && ...') where another program holds
// it.

std::string getenv_or(const char *name, const char *otherwise) {
  const char *v = getenv(name);
  return v && *v ? v : otherwise;
}

// The modification time of a file the player's program wrote, in seconds.
double Written(const Player &p, const std::string &file) {
  std::error_code ec;
  const auto t = std::filesystem::last_write_time(p.path(file), ec);
  return ec ? -1 : std::chrono::duration<double>(t.time_since_epoch()).count();
}

// True when the script driver gave up waiting for this label.
bool NotFound(const Player &p, const std::string &label) {
  return p.Err().find("[dbg] label not found: " + label + "\n") != std::string::npos;
}

std::string Repeat(const std::string &command, int n) {
  std::string s;
  for (int i = 0; i < n; i++) s += command + ";";
  return s;
}

// A LAN room on loopback (not a private address) tells its host that the
// network does not hear of it, why and where others join it; Join Direct's
// text says which hosts announce. Another copy on this computer lists it,
// and a third sees it Full (no Join) once the guest took its seat. When the
// host leaves, the row leaves the third's list at once.
TEST(LauncherWindowMatch, DISABLED_ByHandLanRoomsAnnounceCloseAndShowFull) {
  REQUIRE_X_SERVER();
  REQUIRE_TOOLS();
  XServer second, third;
  ASSERT_FALSE(second.display().empty());
  ASSERT_FALSE(third.display().empty());
  Player host("hlan", "Hosty", getenv("DISPLAY")), guest("hlan", "Guesty", second.display()),
      watcher("hlan", "Watchy", third.display());
  const std::string no_lobby = "ws://127.0.0.1:9/lobby";
  const std::string empty = "No lobbies yet - host one.";
  host.Start(no_lobby,
             kToLan + "clicklabel:Host Lobby;wait:20;shot:lan_create_dialog.png;click:" +
                 getenv_or("HC_LAN_PW_AT", "528,563") + ";wait:3;text:sesame;wait:3;clicklabel:Create Lobby;wait:60;"
                 "shot:lan_room_note.png;" +
                 WaitSeated(2, 2) + "wait:60;shot:lan_room_seated.png;wait:900;clicklabel:Leave Lobby;wait:1;"
                 "shot:lan_host_left.png;wait:600;quit",
             "");
  ASSERT_TRUE(host.WaitLabel(Seated(1, 2), 120)) << host.Labels();
  watcher.Start(no_lobby, kToLan + Repeat("hoverlabel:1/2", 4) + "wait:10;shot:lan_list_open.png;" +
                              Repeat("hoverlabel:Full", 6) + "wait:10;shot:lan_list_full.png;" +
                              Repeat("hoverlabel:" + empty, 8) + "shot:lan_list_closed.png;wait:60;quit",
                "");
  // 6: Join Direct without a password, then from the list's row without
  // one, with a wrong one and with the right one.
  guest.Start(no_lobby, kToLan + JoinDirect(host.port()) + "wait:30;shot:direct_password_none.png;clicklabel:Cancel;"
                            "wait:10;" + Repeat("hoverlabel:1/2", 4) + "clicklabel:Join;wait:20;clicklabel:Join;"
                            "wait:30;shot:lan_password_none.png;clicklabel:Password;wait:3;text:x;wait:3;"
                            "clicklabel:Join;wait:30;shot:lan_password_wrong.png;clicklabel:Password;wait:3;key:End;"
                            "wait:2;key:Backspace;wait:2;text:sesame;wait:3;clicklabel:Join;wait:60;" +
                            WaitSeated(2, 2) + "wait:30;shot:lan_guest_seated.png;wait:3000;quit",
              "");
  // 2: the host's room says it is not announced, why, and where to join.
  const std::string at = "127.0.0.1", port = std::to_string(host.port());
  const std::string note = "This room is not announced on your local network: its address " + at +
                           " is not a private one (10.x, 172.16-31.x or 192.168.x), so only copies of the game on "
                           "this computer list it. Other players join with Join Direct at " + at + ", port " + port +
                           ".";
  EXPECT_TRUE(host.WaitLabel(note, 60)) << host.Labels();
  EXPECT_TRUE(host.WaitShot("lan_room_note.png", 60));
  const std::string kAnnounce = "hosts on a private address";
  EXPECT_TRUE(Until([&] { return guest.Labels().find(kAnnounce) != std::string::npos; }, 60)) << guest.Labels();
  const std::string direct = guest.Labels();
  EXPECT_NE(direct.find("hosts on a private address (10.x, 172.16-31.x, 192.168.x) announce their rooms on the local "
                        "network by UDP broadcast; other rooms are listed only on their own computer"),
            std::string::npos)
      << direct;
  EXPECT_EQ(direct.find("hosts announce via UDP broadcast"), std::string::npos) << direct;
  // 6: the two refusals read apart; the right password seats the guest.
  EXPECT_TRUE(guest.WaitShot("direct_password_none.png", 120));
  EXPECT_TRUE(guest.WaitShot("lan_password_none.png", 120));
  EXPECT_TRUE(guest.WaitShot("lan_password_wrong.png", 120));
  EXPECT_TRUE(guest.WaitLabel("This lobby needs a password.", 60)) << guest.Labels();
  EXPECT_TRUE(guest.WaitLabel("Incorrect password.", 60)) << guest.Labels();
  EXPECT_TRUE(host.WaitShot("lan_create_dialog.png", 60));
  // 3: listed, joined from the list, then Full for the third player.
  EXPECT_TRUE(watcher.WaitShot("lan_list_open.png", 120)) << watcher.Err();
  EXPECT_TRUE(guest.WaitShot("lan_guest_seated.png", 120)) << guest.Err();
  EXPECT_TRUE(host.WaitShot("lan_room_seated.png", 60));
  EXPECT_TRUE(watcher.WaitShot("lan_list_full.png", 120));
  EXPECT_TRUE(host.WaitShot("lan_host_left.png", 120));
  EXPECT_TRUE(watcher.WaitShot("lan_list_closed.png", 120));
  EXPECT_TRUE(Until([&] { return watcher.Processes().empty(); }, 60));
  EXPECT_TRUE(Until([&] { return host.Processes().empty(); }, 60));
  EXPECT_FALSE(NotFound(watcher, "1/2")) << watcher.Err();
  EXPECT_FALSE(NotFound(watcher, "Full")) << watcher.Err();
  const double gone = Written(watcher, "lan_list_closed.png") - Written(host, "lan_host_left.png");
  printf("the closed room left the other launcher's list %.2f s after its host left it\n", gone);
  EXPECT_GE(gone, 0.0);
  EXPECT_LT(gone, 3.0);
  EXPECT_NE(host.Err().find("is not a private IPv4 address; not announcing it to the LAN (announcing it on this "
                            "computer only)"),
            std::string::npos)
      << host.Err();
}

// An online room: after a match each player's "Match ended" banner is
// there where the launcher came back (the host's room, opened again), and
// goes when the player leaves that room, and when it leaves the netplay
// page; it is not back on the online page after.
TEST(LauncherWindowMatch, DISABLED_ByHandTheMatchEndedBannerGoesWithItsRoom) {
  REQUIRE_X_SERVER();
  REQUIRE_TOOLS();
  XServer second;
  ASSERT_FALSE(second.display().empty());
  LobbyProcess lobby({"--transport", "direct"});
  ASSERT_GT(lobby.port(), 0);
  const int of = 5;
  Player host("hbanner", "Hosty", getenv("DISPLAY")), guest("hbanner", "Guesty", second.display());
  const std::string left = "The other player left the match.", you_left = "You left the match.";
  const auto back = [](const std::string &reason) {
    const std::string banner = "hoverlabel:Match ended: " + reason;
    return Repeat(banner, 3) + "wait:30;shot:banner.png;" + Repeat("hoverlabel:Leave Lobby", 4) +
           "shot:banner_room.png;clicklabel:Leave Lobby;wait:60;shot:banner_left_room.png;" + banner +
           ";clicklabel:< Back;wait:60;shot:banner_left_page.png;" + banner +
           ";click:674,260;wait:30;clicklabel:Sign in with Discord;wait:90;shot:banner_online_again.png;" + banner +
           ";quit";
  };
  host.Start(lobby.Url(), HostScript(kToOnline, of), back(left));
  ASSERT_TRUE(host.WaitLabel(Seated(1, of), 120)) << host.Labels();
  guest.Start(lobby.Url(), GuestScript(kToOnline, Repeat("hoverlabel:1/5", 3) + "clicklabel:Join;", of), back(you_left));
  ASSERT_TRUE(BothPlaying(host, guest, 120)) << host.Err() << guest.Err();
  LeaveGame(guest);
  EXPECT_TRUE(host.WaitLabel("Match ended: " + left, 90)) << host.Err();
  // The guest's banner is looked for by its script: three looks find it
  // before it is left, and the count below says whether it went.
  for (const Player *p : {&host, &guest}) {
    SCOPED_TRACE(p->name());
    for (const char *shot : {"banner.png", "banner_room.png", "banner_left_room.png", "banner_left_page.png",
                             "banner_online_again.png"})
      EXPECT_TRUE(p->WaitShot(shot, 120)) << shot;
    EXPECT_TRUE(Until([&] { return p->Processes().empty(); }, 90));
  }
  // The host came back to its room: each of the three looks for the banner
  // after it left that room gave up.
  EXPECT_FALSE(NotFound(host, "Leave Lobby")) << host.Err();
  EXPECT_EQ(Count(host.Err(), "[dbg] label not found: Match ended: " + left + "\n"), 3u) << host.Err();
  // The guest: three when it came back to the room, two when to the list.
  const size_t guest_gone = Count(guest.Err(), "[dbg] label not found: Match ended: " + you_left + "\n");
  printf("the guest came back to %s\n", NotFound(guest, "Leave Lobby") ? "the lobby list" : "the room");
  EXPECT_EQ(guest_gone, NotFound(guest, "Leave Lobby") ? 2u : 3u) << guest.Err();
}

// An online room with a password: a join without it and one with a wrong
// one, as the lobby server refuses them, then the right one.
TEST(LauncherWindowMatch, DISABLED_ByHandOnlinePasswordRefusals) {
  REQUIRE_X_SERVER();
  REQUIRE_TOOLS();
  XServer second;
  ASSERT_FALSE(second.display().empty());
  LobbyProcess lobby({"--transport", "direct"});
  ASSERT_GT(lobby.port(), 0);
  Player host("hpass", "Hosty", getenv("DISPLAY")), guest("hpass", "Guesty", second.display());
  const std::string none = "This lobby needs a password.", wrong = "Incorrect password.";
  host.Start(lobby.Url(),
             kToOnline + "clicklabel:Host Lobby;wait:20;click:" + getenv_or("HC_PW_AT", "528,570") +
                 ";wait:3;text:sesame;wait:3;clicklabel:Create Lobby;wait:30;" + WaitSeated(2, 5) +
                 "wait:60;quit",
             "");
  ASSERT_TRUE(host.WaitLabel(Seated(1, 5), 120)) << host.Labels();
  guest.Start(lobby.Url(),
              kToOnline + Repeat("hoverlabel:1/5", 3) + "wait:10;shot:online_list_locked.png;clicklabel:Join;wait:20;"
                          "clicklabel:Join;hoverlabel:" + none + ";wait:10;shot:online_password_none.png;"
                          "clicklabel:Join;wait:20;clicklabel:Password;wait:3;text:x;wait:3;clicklabel:Join;"
                          "hoverlabel:" + wrong + ";wait:10;shot:online_password_wrong.png;clicklabel:Join;wait:20;"
                          "clicklabel:Password;wait:3;text:sesame;wait:3;clicklabel:Join;wait:10;" +
                          WaitSeated(2, 5) + "wait:10;shot:online_password_right.png;wait:60;quit",
              "");
  for (const char *shot : {"online_list_locked.png", "online_password_none.png", "online_password_wrong.png",
                           "online_password_right.png"})
    EXPECT_TRUE(guest.WaitShot(shot, 120)) << shot;
  EXPECT_TRUE(Until([&] { return guest.Processes().empty(); }, 60));
  printf("guest labels:\n%s\n", guest.Labels().c_str());
  EXPECT_NE(guest.Labels().find(Seated(2, 5)), std::string::npos) << guest.Labels();
}

// One player, the supported dump: the Network Settings dialog under
// RNET_LOBBY_URL edits the saved lobby URL and says the environment's wins,
// and Save keeps the environment's URL out of the file; an online room's
// Mods dialog, with a mod folder of the game's own id beside the program,
// wraps why the mods do not run inside its list.
TEST(LauncherWindowMatch, DISABLED_ByHandNetworkSettingsAndTheRoomsModsDialog) {
  REQUIRE_X_SERVER();
  REQUIRE_TOOLS();
  LobbyProcess lobby({"--transport", "direct"});
  ASSERT_GT(lobby.port(), 0);
  Player host("hsettings", "Hosty", getenv("DISPLAY"));
  tqecart::TqeCart cart = tqecart::LivesCart();
  cart.PlantSites();
  ASSERT_TRUE(cart.WriteTo(host.path("first.sfc")));
  host.UseRom(host.path("first.sfc"));
  const std::string root = host.path("mods/preloaded");
  modfix::WritePackage(root, "tessaline", "1.0.0", modfix::Manifest("tessaline", "1.0.0", std::string(64, 'a')));
  const std::string saved = "ws://127.0.0.1:1/saved-lobby";
  const std::string file = host.path("saves/netplay/network settings");
  hostenv::WriteFile(file, hostenv::ReadFile(file) + "lobby_url=" + saved + "\n");
  host.Start(lobby.Url(), kToOnline + "clicklabel:Network Settings;wait:30;shot:network_settings.png;"
                                      "clicklabel:Save;wait:30;shot:network_settings_saved.png;"
                                      "clicklabel:Host Lobby;wait:20;clicklabel:Create Lobby;wait:30;"
                                      "clicklabel:Mods;wait:30;shot:room_mods_dialog.png;wait:10;quit",
             "");
  EXPECT_TRUE(host.WaitShot("network_settings.png", 120)) << host.Err();
  EXPECT_TRUE(host.WaitShot("network_settings_saved.png", 120)) << host.Err();
  EXPECT_TRUE(host.WaitShot("room_mods_dialog.png", 120)) << host.Err();
  EXPECT_TRUE(Until([&] { return host.Processes().empty(); }, 60));
  const std::string labels = host.Labels();
  EXPECT_NE(labels.find("RNET_LOBBY_URL is set: the game uses " + lobby.Url() +
                        " while it is set. The URL saved here is used when it is not."),
            std::string::npos)
      << labels;
  const std::string settings = hostenv::ReadFile(file);
  EXPECT_NE(settings.find("lobby_url=" + saved + "\n"), std::string::npos) << settings;
  EXPECT_EQ(settings.find(lobby.Url()), std::string::npos) << settings;
  const std::string reason = "Tessaline is built into this program; it cannot be replaced by a package. Package "
                             "folder: " + root + "/packages/tessaline/1.0.0";
  EXPECT_NE(labels.find("Mods unavailable: " + reason), std::string::npos) << labels;
  EXPECT_FALSE(NotFound(host, "Mods")) << host.Err();
  printf("settings file:\n%s\n", settings.c_str());
}

// One player, the supported dump, its Mods page: a feature chosen while the
// search shows it gives way when another search hides it, and while no row
// matches the detail pane shows no feature.
TEST(LauncherWindowMatch, DISABLED_ByHandTheModsPagesDetailFollowsTheList) {
  REQUIRE_X_SERVER();
  REQUIRE_TOOLS();
  Player player("hmods", "Solo", getenv("DISPLAY"));
  tqecart::TqeCart cart = tqecart::LivesCart();
  cart.PlantSites();
  ASSERT_TRUE(cart.WriteTo(player.path("first.sfc")));
  player.UseRom(player.path("first.sfc"));
  const std::string search = "clicklabel:Search features, groups, packages...;wait:3;key:End;wait:2;";
  const std::string none = "Install or select a feature to configure it.";
  player.Start("ws://127.0.0.1:9/lobby",
               "wait:3;clicklabel:Mods;wait:10;shot:mods_page.png;" + search + "text:rush;wait:5;clicklabel:Boss "
               "rush;wait:10;clicklabel:Boss rush;wait:10;shot:mods_chosen.png;" + search + Repeat("key:Backspace;wait:2", 4) +
               "text:lives;wait:10;shot:mods_search_hides_chosen.png;hoverlabel:Boss rush;" + search + "text:zzz;wait:10;"
               "shot:mods_search_matches_none.png;hoverlabel:" + none + ";quit",
               "");
  for (const char *shot : {"mods_page.png", "mods_chosen.png", "mods_search_hides_chosen.png",
                           "mods_search_matches_none.png"})
    EXPECT_TRUE(player.WaitShot(shot, 120)) << shot;
  EXPECT_TRUE(Until([&] { return player.Processes().empty(); }, 60));
  EXPECT_FALSE(NotFound(player, none)) << player.Err();
  // Neither the list nor the detail pane drew the hidden feature.
  EXPECT_TRUE(NotFound(player, "Boss rush")) << player.Err();
  printf("labels:\n%s\n", player.Labels().c_str());
}

}  // namespace
