// TessalineUpdater run as the game runs it, against the tests' release
// server on 127.0.0.1: the check, the install of a fake AppImage, the
// refusals that change nothing, the checks of the AppImage path, and what
// a killed run leaves (nothing running, nothing the next run keeps).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_test_env.h"
#include "support/release_server.h"
#include "support/test_paths.h"
#include "support/test_time.h"

namespace {

namespace fs = std::filesystem;
using hostenv::Exists;
using hostenv::ReadFile;
using hostenv::TempDir;
using hostenv::WriteFile;

const char kLatestPath[] = "/repos/tessaline/TessalineQuillfen/releases/latest";
const char kNewName[] = "Tessaline-3.3.0-linux-x86_64.AppImage";
const char kNoAppImage[] = "Run the updater from the AppImage (or pass --appimage PATH).\n";
const char kUpdated[] =
    "Updated to v3.3.0. The launcher now runs Generate & rebuild by itself to build the new version from your ROM.\n";

// The fake AppImage program with the ELF and AppImage type-2 marks, and a
// line that tells one release from another.
std::string FakeAppImage(const std::string &release, bool marks = true) {
  std::string bytes = ReadFile(test_paths::kFakeAppImage);
  if (marks) bytes.replace(8, 3, std::string("AI\x02", 3));
  return bytes + "\nrelease " + release + "\n";
}

std::string Digest(const std::string &bytes) { return Sha256SumsLine(bytes, "x").substr(0, 64); }

int Mode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? (int)(st.st_mode & 07777) : -1;
}

std::set<std::string> Listing(const std::string &dir) {
  std::set<std::string> names;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(dir, ec)) names.insert(e.path().filename().string());
  return names;
}

// Waits (at most 10 s of a quiet machine, scaled) for a file that a detached
// program writes.
bool AppearsSoon(const std::string &path) { return testtime::WaitUntil([&] { return Exists(path); }, 10); }

struct Result {
  int status = -1;
  std::string out, err;
};

// Waits for a child (at most two minutes, or the given time, scaled; then
// it is killed).
int Reap(pid_t pid, double base_seconds = 120) {
  int status = 0;
  for (testtime::Deadline deadline(base_seconds); !deadline.Passed();) {
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  kill(pid, SIGKILL);
  waitpid(pid, &status, 0);
  ADD_FAILURE() << "the program did not end within " << testtime::Seconds(base_seconds) << " s";
  return -1;
}

// An installed copy of the game: the install folder with VERSION 3.2.9 and
// an AppImage, a temporary folder of its own, and a release server.
struct Install {
  TempDir root;
  std::string dir = root / "game";
  std::string tmp = root / "tmp";
  std::string appimage = dir + "/Tessaline-linux-x86_64.AppImage";
  std::string old_bytes = FakeAppImage("v3.2.9");
  std::string new_bytes = FakeAppImage("v3.3.0");
  ReleaseServer server;
  std::string api = server.Url("");

  Install() {
    fs::create_directories(dir);
    fs::create_directories(tmp);
    chmod(dir.c_str(), 0755);
    WriteFile(dir + "/VERSION", "3.2.9 build 7\n");
    PlaceAppImage(appimage, old_bytes);
  }
  static void PlaceAppImage(const std::string &path, const std::string &bytes, int mode = 0755) {
    WriteFile(path, bytes);
    chmod(path.c_str(), mode);
  }
  // Publishes a release whose SHA256SUMS lists the AppImage (sums: the
  // list's text instead; null: no list).
  void Publish(const std::string &tag, const std::string &bytes, const char *sums = "") {
    const std::string listed = Sha256SumsLine("other", "Other-linux-x86_64.AppImage") + Sha256SumsLine(bytes, kNewName);
    api = server.PublishRelease(tag, kNewName, bytes, sums && !*sums ? listed.c_str() : sums);
  }
  // How long a run may take before it is killed and the test fails
  // (seconds of a quiet machine), and TQE_DOWNLOAD_LIMITS for every run
  // (none when empty).
  double run_limit = 120;
  std::string limits;
  // Starts TessalineUpdater with exactly the release service, TMPDIR, PATH
  // and the extra variables, its output into out_file (stdout.txt when
  // empty) and stderr.txt.
  pid_t Start(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {},
              const std::string &out_file = "") {
    std::vector<std::string> env = {"PATH=" + std::string(getenv("PATH")), "TMPDIR=" + tmp,
                                    "TQE_RELEASE_API_URL=" + api};
    for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (getenv(pass)) env.push_back(std::string(pass) + "=" + getenv(pass));
    if (!limits.empty()) env.push_back("TQE_DOWNLOAD_LIMITS=" + limits);
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    const std::string out = out_file.empty() ? root / "stdout.txt" : out_file;
    const pid_t pid = hostenv::SpawnLogged(test_paths::kUpdater, args, env, out, root / "stderr.txt", root.path());
    EXPECT_GT(pid, 0);
    return pid;
  }
  // Starts it and waits for its end (run_limit).
  Result Run(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {},
             const std::string &out_file = "") {
    const std::string out = out_file.empty() ? root / "stdout.txt" : out_file, err = root / "stderr.txt";
    Result r;
    const pid_t pid = Start(args, extra_env, out_file);
    if (pid <= 0) return r;
    r.status = Reap(pid, run_limit);
    if (out_file.empty()) r.out = ReadFile(out);
    r.err = ReadFile(err);
    return r;
  }
  Result Update(std::vector<std::string> args = {}) {
    std::vector<std::string> all = {"--dir", dir, "--appimage", appimage};
    all.insert(all.end(), args.begin(), args.end());
    return Run(all);
  }
  bool AppImageDownloaded() {
    for (const std::string &path : server.Requests())
      if (path.find(".AppImage") != std::string::npos) return true;
    return false;
  }
};

// ---- Check mode

TEST(UpdaterCheck, PrintsTheVersionsAndAnswersWithItsExitCode) {
  struct Case {
    const char *name;
    const char *tag;
    bool sums;
    bool version_file;
    int status;
    std::string out;
  } cases[] = {
      {"newer", "v3.3.0", true, true, 10, "local=3.2.9\nlatest=v3.3.0\n"},
      {"equal", "v3.2.9", true, true, 0, "local=3.2.9\nlatest=v3.2.9\n"},
      {"older", "3.2", true, true, 0, "local=3.2.9\nlatest=3.2\n"},
      {"no VERSION: local 0", "v0.0.1", true, false, 10, "local=0\nlatest=v0.0.1\n"},
      {"no SHA256SUMS", "v3.3.0", false, true, 1, "The latest release has no package for this platform.\n"},
      {"no release", nullptr, true, true, 1, "Could not reach GitHub. Check your internet connection and try again.\n"},
  };
  for (const Case &c : cases) {
    Install in;
    if (c.tag) in.Publish(c.tag, in.new_bytes, c.sums ? "" : nullptr);
    if (!c.version_file) fs::remove(in.dir + "/VERSION");
    const Result r = in.Run({"--check", "--dir", in.dir, "--appimage", "relative.AppImage"});
    EXPECT_EQ(r.status, c.status) << c.name << "\n" << r.err;
    EXPECT_EQ(r.out, c.out) << c.name;
    EXPECT_EQ(in.server.Requests(), std::vector<std::string>{kLatestPath}) << c.name;
    EXPECT_TRUE(Listing(in.tmp).empty()) << c.name << ": the work folder is removed";
    EXPECT_FALSE(Exists(in.dir + "/updater.log")) << c.name << ": no log in check mode";
    EXPECT_EQ(ReadFile(in.appimage), in.old_bytes) << c.name;
  }
}

// A port on 127.0.0.1 that nothing listens on (it was free a moment ago).
int UnusedLoopbackPort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  int port = 0;
  if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof(a)) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len) == 0)
    port = ntohs(a.sin_port);
  if (fd >= 0) close(fd);
  return port;
}

// The updater started by hand from the project folder, as build/ holds it
// after a build: its log goes to the folder it belongs to, never into the
// folder it was started from, and a check that reaches nothing says so and
// writes nothing.
TEST(UpdaterCheck, NothingLandsInTheFolderItWasStartedFrom) {
  struct Case {
    const char *name;
    const char *program;   // the updater, below the project folder
    const char *version;   // where VERSION lies, or null
    const char *log;       // where the install run's log must be
  } const kCases[] = {
      {"VERSION beside it", "build/TessalineUpdater", "build/VERSION", "build/updater.log"},
      {"no VERSION anywhere", "build/TessalineUpdater", nullptr, "build/updater.log"},
      {"an updater folder of the install", "game/updater/TessalineUpdater", "game/VERSION", "game/updater.log"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Install in;
    in.Publish("v3.3.0", in.new_bytes);
    const std::string project = in.root / "project";
    const std::string program = project + "/" + c.program;
    fs::create_directories(fs::path(program).parent_path());
    fs::copy_file(test_paths::kUpdater, program);
    chmod(program.c_str(), 0755);
    if (c.version) WriteFile(project + "/" + c.version, "3.2.9\n");
    const std::set<std::string> before = Listing(project);
    std::vector<std::string> env = {"PATH=" + std::string(getenv("PATH")), "TMPDIR=" + in.tmp};
    for (const char *pass : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
      if (getenv(pass)) env.push_back(std::string(pass) + "=" + getenv(pass));
    auto run = [&](const std::vector<std::string> &args, const std::vector<std::string> &more) {
      std::vector<std::string> all = env;
      all.insert(all.end(), more.begin(), more.end());
      const pid_t pid = hostenv::SpawnLogged(program, args, all, in.root / "out.txt", in.root / "err.txt", project);
      EXPECT_GT(pid, 0);
      return pid > 0 ? Reap(pid) : -1;
    };
    // No network: nothing listens on the port the service is asked at.
    EXPECT_EQ(run({"--check"}, {"TQE_RELEASE_API_URL=http://127.0.0.1:" + std::to_string(UnusedLoopbackPort())}), 1);
    EXPECT_EQ(ReadFile(in.root / "out.txt"), "Could not reach GitHub. Check your internet connection and try again.\n");
    EXPECT_EQ(Listing(project), before) << "nothing new in the folder it was started from";
    EXPECT_FALSE(Exists(project + "/" + c.log)) << "no log in check mode";
    EXPECT_TRUE(Listing(in.tmp).empty());

    EXPECT_EQ(run({}, {"TQE_RELEASE_API_URL=" + in.api}), 1);
    EXPECT_NE(ReadFile(in.root / "out.txt").find(kNoAppImage), std::string::npos) << ReadFile(in.root / "out.txt");
    EXPECT_NE(ReadFile(project + "/" + c.log).find("Tessaline Recompiled updater\n"), std::string::npos);
    std::set<std::string> after = Listing(project);
    after.erase(c.log);
    EXPECT_EQ(after, before) << "only the log is new";
  }
}

// Every download is capped for curl itself: 16 MiB for the release
// metadata and SHA256SUMS, 4 GiB for the AppImage. A curl in front of the
// real one writes down what it was asked.
TEST(UpdaterInstall, CurlIsToldTheLargestSizeOfEachDownload) {
  Install in;
  in.Publish("v3.3.0", in.new_bytes);
  const std::string bin = in.root / "bin", log = in.root / "curl_args.txt";
  fs::create_directories(bin);
  WriteFile(bin + "/curl", "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\" >> \"" + log +
                               "\"; done\necho >> \"" + log + "\"\nexec /usr/bin/curl \"$@\"\n");
  chmod((bin + "/curl").c_str(), 0755);
  hostenv::ScopedEnv path("PATH", (bin + ":" + getenv("PATH")).c_str());
  const Result r = in.Run({"--dir", in.dir, "--appimage", in.appimage});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  std::vector<std::string> calls;
  std::string call;
  std::istringstream text(ReadFile(log));
  for (std::string line; std::getline(text, line);) {
    if (line.empty()) {
      calls.push_back(call);
      call.clear();
    } else {
      call += line + " ";
    }
  }
  ASSERT_EQ(calls.size(), 3u) << ReadFile(log);
  for (const std::string &c : calls) {
    const bool appimage = c.find(".AppImage ") != std::string::npos;
    EXPECT_NE(c.find(appimage ? "--max-filesize 4294967296 " : "--max-filesize 16777216 "), std::string::npos) << c;
  }
}

// Without a network the check says its one clear line; curl's own lines go
// to updater.log in install mode and nowhere in check mode.
TEST(UpdaterCheck, OfflineTheClearMessageComesAlone) {
  const char kOffline[] = "Could not reach GitHub. Check your internet connection and try again.\n";
  Install in;
  in.api = "http://127.0.0.1:" + std::to_string(UnusedLoopbackPort());
  Result r = in.Run({"--check", "--dir", in.dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, kOffline);
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(Exists(in.dir + "/updater.log"));

  r = in.Update();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "Tessaline Recompiled updater\n" + std::string(kOffline));
  EXPECT_EQ(r.err, "");
  const std::string log = ReadFile(in.dir + "/updater.log");
  EXPECT_NE(log.find("\ncurl: (7) "), std::string::npos) << log;
  EXPECT_NE(log.find(kOffline), std::string::npos) << log;
  EXPECT_TRUE(Listing(in.tmp).empty());
}

// The tag is the release service's text: printed with its control bytes
// replaced, in both modes.
TEST(UpdaterCheck, TheTagIsPrintedWithoutControlBytes) {
  Install in;
  in.Publish("v3.3.0", in.new_bytes);
  std::string release = in.server.Body(kLatestPath);
  const std::string tag = "\"tag_name\": \"v3.3.0";
  ASSERT_NE(release.find(tag), std::string::npos);
  release.insert(release.find(tag) + tag.size(), "\x1b]0;pwned\x07\r");
  in.server.Serve(kLatestPath, release);
  Result r = in.Run({"--check", "--dir", in.dir});
  EXPECT_EQ(r.status, 10);
  EXPECT_EQ(r.out, "local=3.2.9\nlatest=v3.3.0?]0;pwned??\n");
  r = in.Update();
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_NE(r.out.find("Installed: 3.2.9    Latest: v3.3.0?]0;pwned??\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Updated to v3.3.0?]0;pwned??. "), std::string::npos) << r.out;
  for (const std::string &text : {r.out, ReadFile(in.dir + "/updater.log")})
    for (char c : text) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7f)) << (int)(unsigned char)c;
}

// A server that never ends its answer, framed in chunks or until the
// connection closes (so that curl knows no length): the updater stops at
// the cap, says so, and leaves nothing behind. The server counts what its
// kernel took; beyond the cap that is what the sockets and curl hold, a
// few MiB.
TEST(UpdaterDownloads, EveryDownloadStopsAtItsCapWhateverTheFraming) {
  using Framing = ReleaseServer::Framing;
  const uint64_t kCap = 16u << 20, kMargin = 8u << 20;
  struct Case {
    const char *name;
    bool metadata;  // latest.json, else SHA256SUMS
    Framing framing;
    bool check;
    std::string said;
  } const kCases[] = {
      {"latest.json in chunks, checked", true, Framing::kChunked, true,
       "The download of the release information stopped at its limit of 16 MiB: the server sent more. Nothing "
       "was changed.\n"},
      {"latest.json until the connection closes, installing", true, Framing::kUntilClose, false,
       "The download of the release information stopped at its limit of 16 MiB: the server sent more. Nothing "
       "was changed.\n"},
      {"SHA256SUMS in chunks, installing", false, Framing::kChunked, false,
       "The download of SHA256SUMS stopped at its limit of 16 MiB: the server sent more. Nothing was changed.\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Install in;
    in.Publish("v3.3.0", in.new_bytes);
    if (c.metadata)
      in.server.ServeEndless(kLatestPath, "{\"tag_name\": \"v3.3.0\", \"assets\": [", c.framing);
    else
      in.server.ServeEndless("/dl/v3.3.0/SHA256SUMS", Sha256SumsLine(in.new_bytes, kNewName), c.framing);
    const Result r = c.check ? in.Run({"--check", "--dir", in.dir}) : in.Update();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("latest="), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
    EXPECT_TRUE(in.server.EndlessHungUp()) << "the updater hung up";
    EXPECT_GE(in.server.EndlessSent(), kCap);
    EXPECT_LE(in.server.EndlessSent(), kCap + kMargin);
    EXPECT_FALSE(in.AppImageDownloaded());
    EXPECT_EQ(ReadFile(in.appimage), in.old_bytes);
    EXPECT_TRUE(Listing(in.tmp).empty()) << "nothing left in the temporary folder";
  }
}

// Redirects are followed while they stay on the same loopback host and
// port; one that leaves it is refused before anything is asked there.
TEST(UpdaterDownloads, ARedirectStaysOnTheLoopbackHostItStartedOn) {
  ReleaseServer elsewhere;
  const std::string moved = "/moved/latest";
  struct Case {
    const char *name;
    std::function<std::string(const Install &)> target;
    int status;
  } const kCases[] = {
      {"the same host and port", [&](const Install &in) { return in.server.Url(moved); }, 10},
      {"another port", [&](const Install &) { return elsewhere.Url(moved); }, 1},
      {"another loopback address",
       [&](const Install &in) { return "http://127.0.0.2:" + std::to_string(in.server.port()) + moved; }, 1},
      {"https on the same host",
       [&](const Install &in) { return "https://127.0.0.1:" + std::to_string(in.server.port()) + moved; }, 1},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Install in;
    in.Publish("v3.3.0", in.new_bytes);
    const std::string release = in.server.Body(kLatestPath);
    in.server.Serve(moved, release);
    elsewhere.Serve(moved, release);
    in.server.Redirect(kLatestPath, c.target(in));
    const Result r = in.Run({"--check", "--dir", in.dir});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    if (c.status == 10) {
      EXPECT_EQ(r.out, "local=3.2.9\nlatest=v3.3.0\n");
      EXPECT_EQ(in.server.Requests(), (std::vector<std::string>{kLatestPath, moved}));
    } else {
      EXPECT_EQ(r.out,
                "The download of the release information stopped: the server sent it somewhere it may not go. "
                "Nothing was changed.\n");
      EXPECT_EQ(in.server.Requests(), std::vector<std::string>{kLatestPath});
    }
    EXPECT_TRUE(elsewhere.Requests().empty());
    EXPECT_TRUE(Listing(in.tmp).empty());
  }
}

// "1 second", "3 seconds": a limit of whole seconds as the updater says it.
std::string SecondsText(int n) { return std::to_string(n) + (n == 1 ? " second" : " seconds"); }

// A server that sends its headers (and maybe part of the body) and then
// nothing, or a byte at a time too slowly to finish: each download ends at
// its limit, scaled down for the test, says which limit it was, and leaves
// nothing behind.
TEST(UpdaterDownloads, AStalledOrTricklingDownloadEndsAtItsTimeLimit) {
  using Stall = ReleaseServer::Stall;
  const int stall = (int)std::ceil(testtime::Seconds(1)), list = (int)std::ceil(testtime::Seconds(2)),
            appimage = list + 1;
  const std::string stalled = " stalled: nothing arrived for " + SecondsText(stall) + ". Nothing was changed.\n";
  auto too_long = [](int limit) {
    return " took longer than its limit of " + SecondsText(limit) + " and was stopped. Nothing was changed.\n";
  };
  const std::string appimage_path = "/dl/v3.3.0/" + std::string(kNewName);
  struct Case {
    const char *name;
    std::string path;
    std::string head;  // body bytes sent before the stall
    Stall how;
    bool check;
    std::string said;
    int waited;  // the limit it ends at
  } const kCases[] = {
      {"the release information stalls after its headers, checked", kLatestPath, "", Stall::kSilent, true,
       "The download of the release information" + stalled, stall},
      {"SHA256SUMS stalls after its headers, installing", "/dl/v3.3.0/SHA256SUMS", "", Stall::kSilent, false,
       "The download of SHA256SUMS" + stalled, stall},
      {"the AppImage stalls halfway, installing", appimage_path, "\x7f" "ELF", Stall::kSilent, false,
       "The download of " + std::string(kNewName) + stalled, stall},
      {"the release information trickles, checked", kLatestPath, "{", Stall::kTrickle, true,
       "The download of the release information" + too_long(list), list},
      {"the AppImage trickles, installing", appimage_path, "\x7f" "ELF", Stall::kTrickle, false,
       "The download of " + std::string(kNewName) + too_long(appimage), appimage},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Install in;
    in.Publish("v3.3.0", in.new_bytes);
    in.server.ServeStalled(c.path, c.head, c.how);
    in.limits = std::to_string(stall) + "," + std::to_string(list) + "," + std::to_string(appimage);
    in.run_limit = 30 + 3 * appimage;
    const auto start = std::chrono::steady_clock::now();
    const Result r = c.check ? in.Run({"--check", "--dir", in.dir}) : in.Update();
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    if (c.check) {
      EXPECT_EQ(r.out, c.said);
    } else {
      EXPECT_NE(r.out.find(c.said), std::string::npos) << r.out;
      EXPECT_NE(ReadFile(in.dir + "/updater.log").find(c.said), std::string::npos) << ReadFile(in.dir + "/updater.log");
    }
    EXPECT_EQ(r.err, "");
    EXPECT_GE(took, c.waited) << "it waited for its limit";
    EXPECT_LE(took, c.waited + testtime::Seconds(10)) << "and ended there";
    EXPECT_TRUE(testtime::WaitUntil([&] { return in.server.StalledHungUp(); }, 10)) << "the updater hung up";
    EXPECT_EQ(ReadFile(in.appimage), in.old_bytes);
    EXPECT_TRUE(Listing(in.tmp).empty()) << "nothing left in the temporary folder";
  }
}

// Redirects that come back to an address already asked for, or go on past
// five, stop the download with a message that says so; updater.log names
// every redirect.
TEST(UpdaterDownloads, ARedirectLoopIsNamedAsSuch) {
  const std::string kLoop = "stopped: the server's redirects go round in a loop. Nothing was changed.\n";
  const std::string kSums = "/dl/v3.3.0/SHA256SUMS";
  struct Case {
    const char *name;
    std::vector<std::pair<std::string, std::string>> redirects;  // path to path
    bool check;                                                  // also run as a check
    std::string said;
    std::vector<std::string> asked;  // the paths asked for, in order
    std::vector<std::string> log;    // lines of updater.log; "@" is the server's address
  } const kCases[] = {
      {"a loop of two",
       {{kLatestPath, "/a"}, {"/a", kLatestPath}},
       true,
       "The download of the release information " + kLoop,
       {kLatestPath, "/a"},
       {"redirected to @/a", "redirected back to @" + std::string(kLatestPath) + ", asked for before: a redirect loop"}},
      {"a redirect to itself",
       {{kLatestPath, kLatestPath}},
       true,
       "The download of the release information " + kLoop,
       {kLatestPath},
       {"redirected back to @" + std::string(kLatestPath) + ", asked for before: a redirect loop"}},
      {"six redirects in a row",
       {{kLatestPath, "/r1"}, {"/r1", "/r2"}, {"/r2", "/r3"}, {"/r3", "/r4"}, {"/r4", "/r5"}, {"/r5", "/r6"}},
       true,
       "The download of the release information stopped: the server redirected it more than 5 times. Nothing was "
       "changed.\n",
       {kLatestPath, "/r1", "/r2", "/r3", "/r4", "/r5"},
       {"redirected to @/r1", "redirected to @/r2", "redirected to @/r3", "redirected to @/r4", "redirected to @/r5",
        "redirected to @/r6: more than 5 redirects, not followed"}},
      {"SHA256SUMS in a loop of two",
       {{kSums, "/s"}, {"/s", kSums}},
       false,
       "The download of SHA256SUMS " + kLoop,
       {kLatestPath, kSums, "/s"},
       {"redirected to @/s", "redirected back to @" + kSums + ", asked for before: a redirect loop"}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    for (const bool check : {true, false}) {
      if (check && !c.check) continue;
      SCOPED_TRACE(check ? "checked" : "installing");
      Install in;
      in.Publish("v3.3.0", in.new_bytes);
      for (const auto &[from, to] : c.redirects) in.server.Redirect(from, in.server.Url(to));
      const Result r = check ? in.Run({"--check", "--dir", in.dir}) : in.Update();
      EXPECT_EQ(r.status, 1) << r.out << r.err;
      if (check)
        EXPECT_EQ(r.out, c.said);
      else
        EXPECT_TRUE(r.out.rfind("Tessaline Recompiled updater\n", 0) == 0 && r.out.size() >= c.said.size() &&
                    r.out.compare(r.out.size() - c.said.size(), c.said.size(), c.said) == 0)
            << r.out;
      EXPECT_EQ(r.err, "");
      std::vector<std::string> asked = c.asked;
      if (check && asked.size() > 1 && asked[1] == kSums) asked.resize(1);
      EXPECT_EQ(in.server.Requests(), asked);
      EXPECT_FALSE(in.AppImageDownloaded());
      EXPECT_TRUE(Listing(in.tmp).empty());
      if (check) {
        EXPECT_FALSE(Exists(in.dir + "/updater.log"));
        continue;
      }
      const std::string log = ReadFile(in.dir + "/updater.log");
      size_t at = 0;
      for (std::string line : c.log) {
        line.replace(line.find('@'), 1, in.server.Url(""));
        at = log.find("\n" + line + "\n", at);
        EXPECT_NE(at, std::string::npos) << line << "\n" << log;
        if (at == std::string::npos) break;
      }
      EXPECT_NE(log.find(c.said), std::string::npos) << log;
    }
  }
}

// The only work folder below TMPDIR ("" when there is none or more).
std::string WorkFolder(const std::string &tmp) {
  const std::set<std::string> names = Listing(tmp);
  return names.size() == 1 ? tmp + "/" + *names.begin() : "";
}

// A check killed in the middle of the release answer leaves no file under
// the answer's name, and the next run removes what it left; a check that
// still runs keeps its folder while others come and go.
TEST(UpdaterCheck, AKilledCheckLeavesNoAnswerAndTheNextRunClearsItsFolder) {
  Install in;
  in.Publish("v3.3.0", in.new_bytes);
  const std::string head = "{\"tag_name\": \"v3.3.0\", \"assets\": [";
  in.server.ServeStalled(kLatestPath, head, ReleaseServer::Stall::kSilent);
  const pid_t stalled = in.Start({"--check", "--dir", in.dir});
  ASSERT_GT(stalled, 0);
  std::string work;
  const bool midway = testtime::WaitUntil(
      [&] {
        work = WorkFolder(in.tmp);
        return in.server.Stalling() && !work.empty() && !Listing(work).empty();
      },
      10);
  if (!midway) kill(stalled, SIGKILL);
  ASSERT_TRUE(midway) << "the check did not start its download";

  ReleaseServer good;
  const std::string api = good.PublishRelease("v3.3.0", kNewName, in.new_bytes,
                                              Sha256SumsLine(in.new_bytes, kNewName).c_str());
  in.api = api;
  Result r = in.Run({"--check", "--dir", in.dir});
  EXPECT_EQ(r.status, 10) << r.out << r.err;
  EXPECT_EQ(Listing(in.tmp), std::set<std::string>{fs::path(work).filename().string()})
      << "the running check keeps its folder";

  kill(stalled, SIGKILL);
  EXPECT_EQ(Reap(stalled, 10), 128 + SIGKILL);
  EXPECT_FALSE(Exists(work + "/latest.json")) << "only a complete answer takes the name";
  EXPECT_EQ(Listing(work).size(), 1u);

  r = in.Run({"--check", "--dir", in.dir});
  EXPECT_EQ(r.status, 10) << r.out << r.err;
  EXPECT_EQ(r.out, "local=3.2.9\nlatest=v3.3.0\n");
  EXPECT_TRUE(Listing(in.tmp).empty()) << "the killed check's folder is removed";
}

// The processes whose parent is pid, with their command names (from
// /proc; zombies left out).
std::vector<std::pair<pid_t, std::string>> Children(pid_t parent) {
  std::vector<std::pair<pid_t, std::string>> found;
  std::error_code ec;
  for (const auto &e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const std::string stat = ReadFile("/proc/" + name + "/stat");
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 4 > stat.size()) continue;
    std::istringstream rest(stat.substr(close + 2));
    char state = 0;
    long ppid = 0;
    if (rest >> state >> ppid && ppid == parent && state != 'Z' && state != 'X')
      found.emplace_back((pid_t)std::stol(name), stat.substr(open + 1, close - open - 1));
  }
  return found;
}

// Whether pid is a process that still runs (a zombie has ended).
bool Runs(pid_t pid) {
  const std::string stat = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  const size_t close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
}

// An updater killed while curl waits on a server that has gone silent takes
// its curl along at once: curl's own time limit (two hours for the AppImage)
// never comes into it, and the server sees the connection close.
TEST(UpdaterDownloads, AKilledUpdaterLeavesNoCurlRunning) {
  struct Case {
    const char *name;
    std::string path;  // the download that stalls
    bool check;
  } const kCases[] = {
      {"the release information, checked", kLatestPath, true},
      {"the AppImage, installing", "/dl/v3.3.0/" + std::string(kNewName), false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Install in;
    in.Publish("v3.3.0", in.new_bytes);
    in.server.ServeStalled(c.path, "\x7f" "ELF", ReleaseServer::Stall::kSilent);
    const pid_t updater =
        c.check ? in.Start({"--check", "--dir", in.dir}) : in.Start({"--dir", in.dir, "--appimage", in.appimage});
    ASSERT_GT(updater, 0);
    std::vector<std::pair<pid_t, std::string>> children;
    const bool midway = testtime::WaitUntil(
        [&] {
          children = Children(updater);
          return in.server.Stalling() && children.size() == 1;
        },
        10);
    kill(updater, SIGKILL);
    EXPECT_EQ(Reap(updater, 10), 128 + SIGKILL);
    ASSERT_TRUE(midway) << "the download did not start";
    ASSERT_EQ(children[0].second, "curl");
    const pid_t curl = children[0].first;
    EXPECT_TRUE(testtime::WaitUntil([&] { return !Runs(curl); }, 2)) << "curl still runs";
    EXPECT_TRUE(testtime::WaitUntil([&] { return in.server.StalledHungUp(); }, 2)) << "the connection is still open";
    if (Runs(curl)) kill(curl, SIGKILL);
  }
}

// The unfinished copies of the AppImage (the tear-free writer's temporary
// names for it) beside it, as a run killed at its publish leaves them.
std::set<std::string> UnfinishedCopies(const Install &in) {
  std::set<std::string> copies;
  for (const std::string &name : Listing(in.dir))
    if (name.rfind(fs::path(in.appimage).filename().string() + ".tmp-", 0) == 0) copies.insert(name);
  return copies;
}

// True when every unfinished copy is held locked by its writer (which takes
// the lock just after making the file; a copy not locked yet is one a
// sweeping run may take, and the writer then starts another).
bool CopiesLocked(const Install &in) {
  const std::set<std::string> copies = UnfinishedCopies(in);
  for (const std::string &name : copies) {
    const int fd = open((in.dir + "/" + name).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool unlocked = flock(fd, LOCK_EX | LOCK_NB) == 0;
    close(fd);
    if (unlocked) return false;
  }
  return !copies.empty();
}

// An updater killed while it writes the new AppImage beside the old one
// leaves that copy (hundreds of MB with a real AppImage). A check while the
// writer still lives (stopped) leaves the copy alone; once it is killed, the
// next run, a check too, removes it. The writer is stopped as soon as the
// copy appears; should the write have ended by then, the run is made again.
TEST(UpdaterCheck, ACopyLeftByAKillAtThePublishGoesAtTheNextRun) {
  Install in;
  // Large enough that its write and sync outlast the stop's way there.
  in.new_bytes.resize(16u << 20, '\n');
  in.Publish("v3.3.0", in.new_bytes);
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(watch, 0);
  ASSERT_GE(inotify_add_watch(watch, in.dir.c_str(), IN_CREATE), 0);
  const std::string copy_prefix = fs::path(in.appimage).filename().string() + ".tmp-";
  const std::vector<std::string> check = {"--check", "--dir", in.dir, "--appimage", in.appimage};
  bool landed = false;
  for (int attempt = 0; attempt < 5 && !landed; attempt++) {
    Install::PlaceAppImage(in.appimage, in.old_bytes);
    const pid_t updater = in.Start({"--dir", in.dir, "--appimage", in.appimage});
    ASSERT_GT(updater, 0);
    bool stopped = false, ended = false;
    for (testtime::Deadline deadline(60); !stopped && !ended && !deadline.Passed();) {
      pollfd p = {watch, POLLIN, 0};
      if (poll(&p, 1, 100) <= 0) {
        ended = waitpid(updater, nullptr, WNOHANG) == updater;
        continue;
      }
      alignas(inotify_event) char buf[4096];
      const ssize_t n = read(watch, buf, sizeof(buf));
      for (ssize_t at = 0; at < n && !stopped;) {
        const auto *e = reinterpret_cast<const inotify_event *>(buf + at);
        if (e->len && std::string(e->name).rfind(copy_prefix, 0) == 0) stopped = kill(updater, SIGSTOP) == 0;
        at += (ssize_t)sizeof(inotify_event) + e->len;
      }
    }
    // Stopped between making the copy and locking it: let it run on a
    // moment at a time until the lock is its.
    int status = 0;
    if (stopped) waitpid(updater, &status, WUNTRACED);
    for (int step = 0; stopped && step < 500 && !CopiesLocked(in); step++) {
      kill(updater, SIGCONT);
      usleep(100);
      kill(updater, SIGSTOP);
      waitpid(updater, &status, WUNTRACED);
    }
    landed = stopped && UnfinishedCopies(in).size() == 1 && CopiesLocked(in) && ReadFile(in.appimage) == in.old_bytes;
    if (landed) {
      const Result r = in.Run(check);
      EXPECT_EQ(r.status, 10) << r.out << r.err;
      EXPECT_EQ(UnfinishedCopies(in).size(), 1u) << "the live writer's copy stays";
    }
    if (!ended) {
      kill(updater, SIGKILL);
      EXPECT_EQ(Reap(updater, 10), 128 + SIGKILL);
    }
  }
  close(watch);
  ASSERT_TRUE(landed) << "the writer was never stopped while the copy was written";
  EXPECT_EQ(UnfinishedCopies(in).size(), 1u) << "the killed run left its copy";

  const Result r = in.Run(check);
  EXPECT_EQ(r.status, 10) << r.out << r.err;
  EXPECT_EQ(r.out, "local=3.2.9\nlatest=v3.3.0\n");
  EXPECT_TRUE(UnfinishedCopies(in).empty());
  EXPECT_EQ(ReadFile(in.appimage), in.old_bytes);
  EXPECT_TRUE(Listing(in.tmp).empty()) << "the killed run's work folder went too";
}

// A run of any kind removes, beside the AppImage it is given, the copies
// that no live run is writing, whatever process id their names carry, and
// nothing else that looks like one.
TEST(UpdaterCheck, EveryRunRemovesOnlyTheCopiesNoRunIsWriting) {
  struct Kind {
    const char *name;
    std::vector<std::string> args;
    const char *tag;
    int status;
  } const kKinds[] = {
      {"a check", {"--check"}, "v3.3.0", 10},
      {"an install with nothing newer", {}, "v3.2.9", 0},
      {"an install", {}, "v3.3.0", 0},
  };
  const std::string base = "Tessaline-linux-x86_64.AppImage";
  char own[16];
  snprintf(own, sizeof(own), "%x", (unsigned)getpid());
  // Left by killed runs: no process holds them (pid 1 lives, but did not
  // write this).
  const std::vector<std::string> gone = {base + ".tmp-7ffffff0-0-1a2b3", base + ".tmp-1-ff-0"};
  // A copy a live run is writing: it holds the lock.
  const std::string writing = base + ".tmp-" + own + "-3-4";
  // Other shapes of name, another file's copy.
  const std::vector<std::string> other_files = {base + ".tmp-notes", base + ".tmp-1-2",    base + ".tmp-1-2-3-4",
                                                base + ".tmp-1-2-xyz", base + ".tmp-0-2-3", base + ".tqenew",
                                                "Other-linux-x86_64.AppImage.tmp-1-2-3"};
  const std::string folder = base + ".tmp-2-2-2", link = base + ".tmp-3-3-3", theirs = base + ".tmp-4-4-4";
  for (const Kind &k : kKinds) {
    SCOPED_TRACE(k.name);
    Install in;
    in.Publish(k.tag, in.new_bytes);
    for (const std::string &name : gone) WriteFile(in.dir + "/" + name, in.old_bytes);
    WriteFile(in.dir + "/" + writing, "half");
    const int held = open((in.dir + "/" + writing).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(held, 0);
    ASSERT_EQ(flock(held, LOCK_EX), 0);
    std::set<std::string> expected = {"VERSION", base, writing, folder, link};
    for (const std::string &name : other_files) {
      WriteFile(in.dir + "/" + name, "x");
      expected.insert(name);
    }
    fs::create_directory(in.dir + "/" + folder);
    WriteFile(in.root / "target", "target");
    fs::create_symlink(in.root / "target", in.dir + "/" + link);
    if (getuid() == 0) {
      WriteFile(in.dir + "/" + theirs, "theirs");
      ASSERT_EQ(chown((in.dir + "/" + theirs).c_str(), 65534, 65534), 0);
      expected.insert(theirs);
    }
    if (k.args.empty()) expected.insert("updater.log");
    std::vector<std::string> args = k.args;
    args.insert(args.end(), {"--dir", in.dir, "--appimage", in.appimage});
    const Result r = in.Run(args);
    close(held);
    EXPECT_EQ(r.status, k.status) << r.out << r.err;
    EXPECT_EQ(Listing(in.dir), expected);
    EXPECT_EQ(ReadFile(in.root / "target"), "target");
    EXPECT_EQ(ReadFile(in.dir + "/" + writing), "half");
  }
}

// The game's own check, run by a copy of the update probe lying beside a
// copy of the real updater.
TEST(UpdaterCheck, TheGameShowsTheNewVersion) {
  Install in;
  in.Publish("v3.3.0", in.new_bytes);
  const std::string bin = in.root / "installed/bin";
  fs::create_directories(bin);
  for (const auto &[from, to] : {std::pair<std::string, std::string>{test_paths::kUpdater, "TessalineUpdater"},
                                 {test_paths::kUpdateProbe, "tqe_update_probe"}}) {
    fs::copy_file(from, bin + "/" + to);
    chmod((bin + "/" + to).c_str(), 0755);
  }
  WriteFile(bin + "/VERSION", "3.2.9\n");
  std::vector<std::string> env = {"PATH=" + std::string(getenv("PATH")), "TMPDIR=" + in.tmp,
                                  "TQE_RELEASE_API_URL=" + in.api, "TQE_DISCORD=0"};
  const pid_t pid = hostenv::SpawnLogged(bin + "/tqe_update_probe", {"configure"}, env, in.root / "probe.txt",
                                         in.root / "probe_err.txt");
  ASSERT_GT(pid, 0);
  EXPECT_EQ(Reap(pid), 0);
  const std::string out = ReadFile(in.root / "probe.txt");
  EXPECT_NE(out.find("\nnote=Installed: v3.2.9. New version v3.3.0 is available! Update to play online"),
            std::string::npos)
      << out << ReadFile(in.root / "probe_err.txt");
  EXPECT_NE(out.find("\nnotice=You have v3.2.9, but v3.3.0 is out"), std::string::npos) << out;
}

// ---- Install mode

TEST(UpdaterInstall, ReplacesTheAppImageAndStartsIt) {
  Install in;
  in.Publish("v3.3.0", in.new_bytes);
  chmod(in.appimage.c_str(), 0700);
  // Earlier runs' work folders of ours go; another user's and a link stay.
  WriteFile(in.tmp + "/tqe-update-old/latest.json", "{}");
  WriteFile(in.root / "kept/file", "kept");
  fs::create_directory_symlink(in.root / "kept", in.tmp + "/tqe-update-link");
  const bool root = getuid() == 0;
  if (root) {
    WriteFile(in.tmp + "/tqe-update-theirs/file", "theirs");
    EXPECT_EQ(chown((in.tmp + "/tqe-update-theirs").c_str(), 65534, 65534), 0);
  }
  const pid_t game = fork();  // a game that has already closed
  if (game == 0) _exit(0);
  waitpid(game, nullptr, 0);

  const Result r = in.Update({"--wait-pid", std::to_string(game), "--launch"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(ReadFile(in.appimage), in.new_bytes);
  EXPECT_EQ(Mode(in.appimage), 0755);
  const std::string checksum_ok = "Checksum OK (" + Digest(in.new_bytes).substr(0, 16) + "...).\n";
  for (const std::string &line :
       {std::string("Tessaline Recompiled updater\n"), std::string("Installed: 3.2.9    Latest: v3.3.0\n"),
        std::string("Waiting for the game to close...\n"), "Downloading " + std::string(kNewName) + "...\n",
        std::string("Downloading  [########################] 100%  "), checksum_ok, std::string(kUpdated)})
    EXPECT_NE(r.out.find(line), std::string::npos) << line << "\n" << r.out;
  const std::string log = ReadFile(in.dir + "/updater.log");
  EXPECT_EQ(log.rfind("---- ", 0), 0u) << log;
  EXPECT_NE(log.find(checksum_ok), std::string::npos) << log;
  EXPECT_NE(log.find(kUpdated), std::string::npos) << log;

  std::set<std::string> left = Listing(in.tmp);
  const std::set<std::string> stay = root ? std::set<std::string>{"tqe-update-link", "tqe-update-theirs"}
                                          : std::set<std::string>{"tqe-update-link"};
  EXPECT_EQ(left, stay);
  EXPECT_EQ(ReadFile(in.root / "kept/file"), "kept");

  ASSERT_TRUE(AppearsSoon(in.dir + "/launched.txt"));
  EXPECT_EQ(ReadFile(in.dir + "/launched.txt"), "args=0\nexe=" + in.appimage + "\nsession_leader=1\n");
  const std::set<std::string> beside = {"VERSION", "Tessaline-linux-x86_64.AppImage", "updater.log", "launched.txt"};
  EXPECT_EQ(Listing(in.dir), beside);
}

TEST(UpdaterInstall, StartsTheGameAlsoWhenNothingIsNewer) {
  Install in;
  in.Publish("v3.2.9", in.new_bytes);
  const Result r = in.Run({"--dir", in.dir, "--launch"}, {"TQE_APPIMAGE=" + in.appimage, "APPIMAGE=/nowhere"});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("Installed: 3.2.9    Latest: v3.2.9\nYou already have the newest version.\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(in.AppImageDownloaded());
  ASSERT_TRUE(AppearsSoon(in.dir + "/launched.txt"));
  EXPECT_EQ(ReadFile(in.appimage), in.old_bytes);
  EXPECT_TRUE(Listing(in.tmp).empty());
}

// Started from inside the mounted AppImage, as the game starts it: the
// image lies elsewhere and APPIMAGE names it. A stale APPIMAGE outside a
// mount still names no image the updater may replace.
TEST(UpdaterInstall, FromInsideTheMountedAppImageItReplacesThatImage) {
  Install in;
  in.Publish("v3.3.0", in.new_bytes);
  const std::string mount = in.root / "mount", bin = mount + "/usr/bin";
  fs::create_directories(bin);
  fs::copy_file(test_paths::kUpdater, bin + "/TessalineUpdater");
  chmod((bin + "/TessalineUpdater").c_str(), 0755);
  WriteFile(mount + "/usr/VERSION", "3.2.9\n");
  const std::string downloads = in.root / "Downloads", image = downloads + "/Tessaline-linux-x86_64.AppImage";
  fs::create_directories(downloads);
  chmod(downloads.c_str(), 0755);
  Install::PlaceAppImage(image, in.old_bytes);

  struct Case {
    const char *name;
    bool appdir;
    int status;
    std::string bytes;
  } cases[] = {
      {"a stale APPIMAGE", false, 1, in.old_bytes},
      {"inside the mount", true, 0, in.new_bytes},
  };
  for (const Case &c : cases) {
    std::vector<std::string> env = {"PATH=" + std::string(getenv("PATH")), "TMPDIR=" + in.tmp,
                                    "TQE_RELEASE_API_URL=" + in.api, "APPIMAGE=" + image};
    if (c.appdir) env.push_back("APPDIR=" + mount);
    const pid_t pid = hostenv::SpawnLogged(bin + "/TessalineUpdater", {}, env, in.root / "out.txt", in.root / "err.txt");
    ASSERT_GT(pid, 0);
    EXPECT_EQ(Reap(pid), c.status) << c.name << "\n" << ReadFile(in.root / "out.txt");
    EXPECT_EQ(ReadFile(image), c.bytes) << c.name;
  }
  EXPECT_NE(ReadFile(in.root / "out.txt").find(kUpdated), std::string::npos) << ReadFile(in.root / "out.txt");
}

TEST(UpdaterInstall, AnOutsideLauncherInstallIsLeftToIt) {
  Install in;
  in.Publish("v3.3.0", in.new_bytes);
  WriteFile(in.dir + "/installed-build.txt", "");
  Result r = in.Update();
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.out.find("This copy was installed by Ambrix Launcher: update it from Ambrix (or pass --force).\n"),
            std::string::npos)
      << r.out;
  EXPECT_FALSE(in.AppImageDownloaded());
  EXPECT_EQ(ReadFile(in.appimage), in.old_bytes);

  r = in.Update({"--force"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(in.appimage), in.new_bytes);
}

TEST(UpdaterInstall, ForceInstallsTheSameVersion) {
  Install in;
  in.Publish("v3.2.9", in.new_bytes);
  const Result r = in.Update({"--force"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(ReadFile(in.appimage), in.new_bytes);
}

TEST(UpdaterInstall, ProgressIsDrawnOnATerminal) {
  Install in;
  in.Publish("v3.3.0", in.new_bytes);
  const int master = posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(grantpt(master), 0);
  ASSERT_EQ(unlockpt(master), 0);
  const Result r = in.Run({"--dir", in.dir, "--appimage", in.appimage}, {}, ptsname(master));
  std::string out;
  char buf[4096];
  for (ssize_t n; (n = read(master, buf, sizeof(buf))) > 0;) out.append(buf, (size_t)n);
  close(master);
  EXPECT_EQ(r.status, 0) << out;
  const size_t drawn = out.find("\rDownloading  [");
  const size_t final_line = out.find("] 100%  ");
  EXPECT_NE(drawn, std::string::npos) << out;
  EXPECT_NE(final_line, std::string::npos) << out;
  EXPECT_NE(out.find("  done in ", final_line), std::string::npos) << out;
  // The line stays in the log, without the carriage return.
  const std::string log = ReadFile(in.dir + "/updater.log");
  EXPECT_NE(log.find("\nDownloading  [########################] 100%  "), std::string::npos) << log;
  EXPECT_EQ(log.find('\r'), std::string::npos) << log;
}

// Whatever stands at updater.log's name, an install opens it without
// waiting, writes nowhere else, says why it keeps no log, and goes on.
TEST(UpdaterInstall, AnUpdaterLogThatIsNoFileIsNamedAndLeftAsItIs) {
  const std::string kNotRegular = "is not a regular file.";
  struct Case {
    const char *name;
    std::function<void(const std::string &log, const std::string &root)> make;
    std::string why;
  } cases[] = {
      {"a FIFO", [](const std::string &log, const std::string &) { ASSERT_EQ(mkfifo(log.c_str(), 0644), 0); },
       kNotRegular},
      {"a folder", [](const std::string &log, const std::string &) { fs::create_directory(log); }, kNotRegular},
      {"a link to a device", [](const std::string &log, const std::string &) { fs::create_symlink("/dev/null", log); },
       kNotRegular},
      {"a dangling link",
       [](const std::string &log, const std::string &root) { fs::create_symlink(root + "/elsewhere.log", log); },
       kNotRegular},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Install in;
    in.Publish("v3.3.0", in.new_bytes);
    const std::string log = in.dir + "/updater.log";
    c.make(log, in.root.path());
    const auto before = fs::symlink_status(log).type();
    in.run_limit = 20;
    const Result r = in.Update();
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("Tessaline Recompiled updater\nNo log is written: " + log + " " + c.why + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(ReadFile(in.appimage), in.new_bytes);
    EXPECT_EQ(fs::symlink_status(log).type(), before);
    EXPECT_FALSE(Exists(in.root / "elsewhere.log")) << "nothing is written where a link points";
  }
}

// ---- Refusals: the old AppImage stays as it was

TEST(UpdaterInstall, RefusalsChangeNothing) {
  const char kMismatch[] = "The download does not match the release checksum. Nothing was changed.\n";
  struct Case {
    const char *name;
    std::string sums;  // "": the right list
    bool marks;
    int stop_after;  // stop listening at this request (0: never)
    std::string message;
  } cases[] = {
      {"a digest that does not match", Sha256SumsLine("other bytes", kNewName), true, 0, kMismatch},
      {"the digest in upper case", "", true, 0, kMismatch},
      {"the AppImage is not listed", Sha256SumsLine("x", "Other-linux-x86_64.AppImage"), true, 0, kMismatch},
      {"a server that stops after the metadata", "", true, 1, "The download failed. Nothing was changed.\n"},
      {"a download without the AppImage marks", "", false, 0, "The download is not an AppImage. Nothing was changed.\n"},
  };
  for (const Case &c : cases) {
    Install in;
    const std::string served = FakeAppImage("v3.3.0", c.marks);
    std::string sums = c.sums.empty() ? Sha256SumsLine(served, kNewName) : c.sums;
    if (std::string(c.name) == "the digest in upper case")
      for (size_t i = 0; i < 64; i++) sums[i] = (char)toupper((unsigned char)sums[i]);
    in.Publish("v3.3.0", served, sums.c_str());
    if (c.stop_after) in.server.StopAfter(c.stop_after);
    const Result r = in.Update({"--launch"});
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
    EXPECT_NE(r.out.find(c.message), std::string::npos) << c.name << "\n" << r.out;
    EXPECT_EQ(r.out.find("Updated to"), std::string::npos) << c.name;
    EXPECT_EQ(Digest(ReadFile(in.appimage)), Digest(in.old_bytes)) << c.name;
    EXPECT_EQ(Mode(in.appimage), 0755) << c.name;
    const std::set<std::string> beside = {"VERSION", "Tessaline-linux-x86_64.AppImage", "updater.log"};
    EXPECT_EQ(Listing(in.dir), beside)
        << c.name << ": nothing written beside the AppImage, nothing started";
    EXPECT_TRUE(Listing(in.tmp).empty()) << c.name;
  }
}

// ---- The AppImage path

// Writes a fake AppImage at a path below the test's folder and names it.
std::function<std::string(Install &)> Placed(const std::string &rel, bool marks = true) {
  return [rel, marks](Install &in) {
    const std::string path = in.root / rel;
    fs::create_directories(fs::path(path).parent_path());
    Install::PlaceAppImage(path, FakeAppImage("v3.2.9", marks));
    return path;
  };
}

// Names the installed AppImage after changing the mode of it or its folder.
std::function<std::string(Install &)> Chmod(bool folder, int mode) {
  return [folder, mode](Install &in) {
    chmod((folder ? in.dir : in.appimage).c_str(), (mode_t)mode);
    return in.appimage;
  };
}

TEST(UpdaterInstall, TheAppImagePathIsChecked) {
  struct Case {
    const char *name;
    // Prepares the install and returns the --appimage argument.
    std::function<std::string(Install &)> prepare;
    bool taken;
  } cases[] = {
      {"relative", [](Install &) { return std::string("game/Tessaline-linux-x86_64.AppImage"); }, false},
      {"a symbolic link",
       [](Install &in) {
         fs::create_symlink(in.appimage, in.dir + "/Link.AppImage");
         return in.dir + "/Link.AppImage";
       },
       false},
      {"without the AppImage marks", Placed("game/Plain.AppImage", false), false},
      {"not named .AppImage", Placed("game/Tessaline.bin"), false},
      {"missing", [](Install &in) { return in.dir + "/Missing.AppImage"; }, false},
      {"writable by others", Chmod(false, 0757), false},
      {"writable by the group", Chmod(false, 0775), false},
      {"in a folder writable by others", Chmod(true, 0777), false},
      {"outside the install folder", Placed("elsewhere/T.AppImage"), false},
      {"two levels below the install folder", Placed("game/a/b/T.AppImage"), false},
      {"one level below the install folder", Placed("game/apps/T.AppImage"), true},
      {"through a link to the install folder",
       [](Install &in) {
         fs::create_directory_symlink(in.dir, in.root / "via");
         return in.root / "via/Tessaline-linux-x86_64.AppImage";
       },
       true},
  };
  for (const Case &c : cases) {
    Install in;
    in.Publish("v3.3.0", in.new_bytes);
    const std::string path = c.prepare(in);
    const Result r = in.Run({"--dir", in.dir, "--appimage", path});
    chmod(in.dir.c_str(), 0755);
    if (c.taken) {
      EXPECT_EQ(r.status, 0) << c.name << "\n" << r.out;
      EXPECT_EQ(ReadFile(path), in.new_bytes) << c.name;
      continue;
    }
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_EQ(r.out, "Tessaline Recompiled updater\n" + std::string(kNoAppImage)) << c.name;
    EXPECT_TRUE(in.server.Requests().empty()) << c.name << ": nothing is fetched";
    EXPECT_EQ(ReadFile(in.appimage), in.old_bytes) << c.name;
  }
  if (getuid() == 0) {  // owned by another user
    Install in;
    in.Publish("v3.3.0", in.new_bytes);
    ASSERT_EQ(chown(in.appimage.c_str(), 65534, 65534), 0);
    const Result r = in.Update();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(in.server.Requests().empty());
  }
}

TEST(UpdaterInstall, WithoutAnAppImageOnlyTheCheckRuns) {
  Install in;
  in.Publish("v3.3.0", in.new_bytes);
  const Result r = in.Run({"--dir", in.dir});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("Installed: 3.2.9    Latest: v3.3.0\n" + std::string(kNoAppImage)), std::string::npos)
      << r.out;
  EXPECT_FALSE(in.AppImageDownloaded());
}

}  // namespace
