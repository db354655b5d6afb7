// "Generate & rebuild" for real, in a copy of this source tree: the setup
// build's launcher model runs the project's generator over a ROM, CMake
// configures and builds the rebuilt program, which then runs the ROM as the
// headless harness does, and the setup program hands over to it. Slow (a
// whole Release build of the program), so only the optimised suite runs it.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "host/env_switch.h"
#include "host/host_descriptor.h"
#include "host/host_startup.h"
#include "launcher/launcher_model.h"
#include "launcher/quillfen_codegen_host.h"
#include "support/child.h"
#include "support/harness.h"
#include "support/rebuilt_program.h"
#include "support/release_server.h"
#include "support/testdata.h"
#include "support/test_paths.h"

namespace fs = std::filesystem;

namespace {

std::string Read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The source tree without build folders (ours, whatever its name),
// version control and generated sources.
void CopySourceTree(const std::string &to) {
  fs::create_directories(to);
  const std::string ours = fs::weakly_canonical(test_paths::kBinaryDir).string() + "/";
  for (const auto &entry : fs::directory_iterator(test_paths::kSourceDir)) {
    std::string name = entry.path().filename();
    if (name.rfind("build", 0) == 0 || name[0] == '.') continue;
    if (ours.rfind(fs::weakly_canonical(entry.path()).string() + "/", 0) == 0) continue;
    fs::copy(entry.path(), to + "/" + name, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
  }
  fs::remove_all(to + "/src/gen");
  fs::remove(to + "/recomp/funcs.h");
}

const SnesDesktopDescriptor kGame = [] {
  SnesDesktopDescriptor d = {};
  d.display_name = "Game";
  d.version = "3.2.2";
  return d;
}();

// Runs Generate & rebuild as the setup wizard does, on the job thread, and
// checks what it leaves behind.
void GenerateAndRebuild(const std::string &root, const std::string &rom) {
  ChildResult r = RunInChild([&] {
    setenv("QUILLFEN_PROJECT_ROOT", root.c_str(), 1);
    setenv("QUILLFEN_NO_HANDOFF", "1", 1);
    // The model keeps its rom.cfg and disc.cfg in the working folder and
    // beside the program: a stand-in folder here, not this test program's.
    const std::string program = root + "/../setup/TessalineQuillfen";
    if (!hostenv::Exists(program)) hostenv::WriteFile(program, "");
    setenv("APPIMAGE", program.c_str(), 1);
    setenv("APPDIR", hostenv::ScopedAppImage::ExeDir().c_str(), 1);
    if (chdir((root + "/../setup").c_str()) != 0) _exit(3);
    setenv("TAVREL_TOOLCHAIN_CACHE", (root + "/../toolchain-cache").c_str(), 1);
    // The copy's compiles hit the cache of earlier copies.
    setenv("CCACHE_BASEDIR", root.c_str(), 1);
    for (const char *name : {"QUILLFEN_BUILD_DIR", "TAVREL_TOOLCHAIN_DIR", "CMAKE", "PYTHON", "CFLAGS", "CXXFLAGS"})
      unsetenv(name);
    env_switch_reset();
    g_host_startup.game = &kGame;
    RecompLauncherCDescriptor d = {};
    quillfen_codegen_host_autowire(&d, "Game");
    auto m = std::make_unique<LauncherModel>();
    launcher_model_init(m.get(), nullptr, &d, nullptr);
    launcher_model_start_prepare_disc(m.get(), rom.c_str());
    std::vector<std::string> statuses;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(80);
    while (m->job_running && std::chrono::steady_clock::now() < deadline) {
      launcher_model_poll_prepare_disc(m.get());
      if (statuses.empty() || statuses.back() != m->job_status) statuses.emplace_back(m->job_status);
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::string seen;
    for (const std::string &s : statuses) seen += "  " + s + "\n";
    EXPECT_EQ(m->action, 3) << m->job_error << "\n" << seen;
    EXPECT_STREQ(m->job_output_path, (root + "/build/TessalineQuillfen").c_str());
    ASSERT_GE(statuses.size(), 3u) << seen;
    EXPECT_EQ(statuses[1], "Starting quillfen generate\xE2\x80\xA6") << seen;
    EXPECT_EQ(statuses.back().rfind("Build complete", 0), 0u) << seen;
    fflush(nullptr);
    _exit(testing::Test::HasFailure() ? 1 : 0);
  });
  ASSERT_TRUE(r.exited && r.status == 0) << r.out;
  EXPECT_FALSE(fs::exists(fs::path(test_paths::kBinaryDir) / "tests/disc.cfg"));

  std::string log = Read(root + "/build/quillfen_rebuild.log"), steps;
  std::istringstream lines(log);
  for (std::string line; std::getline(lines, line);)
    if (line.rfind("==== ", 0) == 0) steps += line + "\n";
  EXPECT_EQ(steps, "==== quillfen generate ====\n==== cmake configure ====\n==== cmake --build ====\n") << log;
  EXPECT_EQ(Read(root + "/build/TessalineQuillfen.build-version"), "3.2.2\n");
  EXPECT_FALSE(fs::exists(root + "/build/quillfen_rebuild_failed.txt"));
}

// The updater is built beside the rebuilt program with the VERSION file the
// game finds it by. Asked with no network, it says so and writes nothing
// into the folder it was started from.
void UpdaterShipsBesideTheGame(const std::string &root) {
  const std::string updater = root + "/build/TessalineUpdater";
  ASSERT_TRUE(fs::is_regular_file(updater));
  EXPECT_EQ(Read(root + "/build/VERSION"), "3.2.2\n");
  hostenv::TempDir cwd, tmp;
  std::string nowhere;  // a loopback port nothing listens on any more: no network
  {
    ReleaseServer gone;
    nowhere = gone.Url("");
  }
  const pid_t pid = hostenv::SpawnLogged(updater, {"--check"},
                                         {"PATH=/usr/bin:/bin", "TMPDIR=" + tmp.path(), "TQE_RELEASE_API_URL=" + nowhere},
                                         tmp / "out.txt", tmp / "err.txt", cwd.path());
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 1) << Read(tmp / "err.txt");
  EXPECT_EQ(Read(tmp / "out.txt"), "Could not reach GitHub. Check your internet connection and try again.\n");
  EXPECT_TRUE(fs::is_empty(cwd.path())) << "nothing written into the current folder";
  EXPECT_FALSE(fs::exists(root + "/build/updater.log"));
}

// The rebuilt program's launcher finds that updater: its update check asks
// the release service (ours, on 127.0.0.1) through it.
void TheGamesUpdateCheckRunsTheUpdater(const std::string &root) {
  ReleaseServer server;
  const std::string api = server.PublishRelease("v3.3.0", "Tessaline-3.3.0-linux-x86_64.AppImage", "bytes", "");
  hostenv::TempDir home;
  std::vector<std::string> env = {"PATH=/usr/bin:/bin", "HOME=" + home.path(), "TMPDIR=" + home.path(),
                                  "TQE_RELEASE_API_URL=" + api, "TQE_DISCORD=0", "SDL_AUDIODRIVER=dummy",
                                  "ZEZ_SCRIPT=wait:100000;quit", "ASAN_OPTIONS=detect_leaks=0"};
  // The tests' endpoints on this machine, but with the update check on.
  for (const std::string &e : rebuilt::NetEnv())
    if (e.rfind("TQE_NO_UPDATE_CHECK=", 0) != 0) env.push_back(e);
  for (const char *name : {"DISPLAY", "XAUTHORITY"})
    if (const char *v = getenv(name)) env.push_back(std::string(name) + "=" + v);
  const pid_t pid = hostenv::SpawnLogged(root + "/build/TessalineQuillfen", {"--launcher"}, env, home / "out.txt",
                                         home / "err.txt");
  ASSERT_GT(pid, 0);
  const std::string latest = "/repos/tessaline/TessalineQuillfen/releases/latest";
  bool asked = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::minutes(3);
       !asked && std::chrono::steady_clock::now() < end;) {
    for (const std::string &path : server.Requests()) asked = asked || path == latest;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  kill(pid, SIGKILL);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(asked) << Read(home / "err.txt");
}

// The rebuilt program runs the ROM to the picture the harness renders.
void RunsLikeTheHarness(const std::string &exe, const std::string &rom) {
  rebuilt::Program program(exe);
  rebuilt::Result r = program.Run({"--no-launcher", rom},
                                  {"SDL_AUDIODRIVER=dummy", "QUILLFEN_RUN_FRAMES=300",
                                   "QUILLFEN_SCREENSHOT=" + program.path("shot.ppm"), "QUILLFEN_SCREENSHOT_FRAME=250"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after 300 frames\n"), std::string::npos) << r.err;
  int w = 0, h = 0;
  std::vector<uint32_t> shot = rebuilt::ReadPpm(program.path("shot.ppm"), &w, &h);
  ASSERT_EQ(w, 256) << r.err;
  ASSERT_EQ(h, 224);
  ASSERT_TRUE(harness::BootFile(rom));
  harness::RunFrames(300);
  EXPECT_EQ(harness::FrameDifferences(shot), 0) << "pixels that differ from the harness frame";
}

// The setup program's launcher hands over to the rebuilt program, which opens
// its own launcher without any rebuild-host line.
void SetupHandsOver(const std::string &root) {
  rebuilt::Program setup(test_paths::kSetupProgram);
  rebuilt::Result r = setup.Run({"--launcher"}, {"QUILLFEN_PROJECT_ROOT=" + root, "ZEZ_SMOKE_FRAMES=3",
                                                 "SDL_AUDIODRIVER=dummy", "QUILLFEN_NO_FRAME_SKIP=1"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  const std::string handoff = "quillfen-codegen: this is the setup build; the rebuilt game is " + root +
                              "/build/TessalineQuillfen \xE2\x80\x94 starting it instead\n";
  size_t at = r.err.find(handoff);
  ASSERT_NE(at, std::string::npos) << r.err;
  std::string after = r.err.substr(at + handoff.size());
  EXPECT_EQ(after.find("quillfen-codegen:"), std::string::npos) << after;
  EXPECT_NE(after.find("exit: player quit from the launcher"), std::string::npos) << after;
}

TEST(CodegenRealRoad, GenerateRebuildRunAndHandOver) {
#ifdef QUILLFEN_REAL_ROAD_ELSEWHERE
  GTEST_SKIP() << "the optimised build's suite runs the real rebuild";
#endif
  REQUIRE_TESTDATA("roms/peterlemon-cpu/CPUADC.sfc");
  REQUIRE_X_SERVER();
  const std::string rom = testdata::Path("roms/peterlemon-cpu/CPUADC.sfc");
  hostenv::TempDir tmp;
  const std::string root = tmp / "repo";
  CopySourceTree(root);
  fs::create_directories(tmp / "setup");
  GenerateAndRebuild(root, rom);
  if (HasFatalFailure()) return;
  UpdaterShipsBesideTheGame(root);
  TheGamesUpdateCheckRunsTheUpdater(root);
  RunsLikeTheHarness(root + "/build/TessalineQuillfen", rom);
  SetupHandsOver(root);
}

}  // namespace
