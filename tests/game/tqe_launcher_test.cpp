// The game's update hooks, run from a copy of a test program lying beside a
// fake TessalineUpdater script, and its netplay hooks in-process.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "game/tqe_launcher.h"
#include "game/vrn_rom.h"
#include "host/host_hooks.h"
#include "host/host_test_env.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "support/child.h"
#include "support/mod_fixtures.h"
#include "support/test_paths.h"
#include "support/test_time.h"

namespace {

namespace fs = std::filesystem;
using hostenv::ReadFile;
using hostenv::TempDir;
using hostenv::WriteFile;

// A fake updater: logs its arguments, one per line, into args.log beside
// itself, prints reply.txt and exits with the status in status.txt; like a
// program killed by SIGPIPE, it fails when its reply cannot be written whole.
const char kFakeUpdater[] =
    "#!/bin/sh\n"
    "here=$(dirname \"$0\")\n"
    "printf '%s\\n' \"$@\" > \"$here/args.tmp\" && mv \"$here/args.tmp\" \"$here/args.log\"\n"
    "cat \"$here/reply.txt\" || exit 141\n"
    "exit $(cat \"$here/status.txt\")\n";

// A throwaway installation for one test: a temporary folder with a copy of the probe in bin. The
// tests put an updater, VERSION or other files around that copy, then start it with Run and
// compare the values it prints.
struct Install {
  TempDir dir;
  // Built from dir, as probe is from bin: members are initialised in declaration order, so these
  // three must keep theirs.
  std::string bin = dir / "bin";
  std::string probe = bin + "/tqe_update_probe";

  Install() {
    fs::create_directories(bin);
    fs::copy_file(test_paths::kUpdateProbe, probe);
  }
  // The updater and VERSION in folder (the probe's own by default).
  void AddUpdater(const std::string &reply, int status, const std::string &folder = "") {
    // VERSION is left to the caller, so a test can leave it out or place it in another folder than
    // the updater.
    const std::string where = folder.empty() ? bin : folder;
    WriteFile(where + "/TessalineUpdater", kFakeUpdater);
    // The script has to be executable, yet writable by its owner alone: with 0775 the hooks pass
    // it over, as WhichUpdaterIsTaken shows.
    chmod((where + "/TessalineUpdater").c_str(), 0755);
    WriteFile(where + "/reply.txt", reply);
    WriteFile(where + "/status.txt", std::to_string(status) + "\n");
  }
  // Runs the probe from cwd with extra variables (APPIMAGE always unset).
  std::map<std::string, std::string> Run(const char *mode, const std::vector<std::pair<std::string, std::string>> &env,
                                         const std::string &cwd = "") {
    int fds[2];
    EXPECT_EQ(pipe(fds), 0);
    // The variables and the working folder are changed in the child only, so nothing carries over
    // into the test process or the next Run.
    const pid_t pid = fork();
    if (pid == 0) {
      dup2(fds[1], 1);
      close(fds[0]);
      unsetenv("APPIMAGE");
      // A value from the environment the tests run in would otherwise switch the check off. The
      // loop below comes after this, so a test can still set the variable, even to an empty
      // string.
      unsetenv("TQE_NO_UPDATE_CHECK");
      setenv("TQE_DISCORD", "0", 1);
      for (const auto &[k, v] : env) setenv(k.c_str(), v.c_str(), 1);
      // 126 here and 127 after a failed execl both fail the exit status check in the parent. _exit
      // leaves without running the test program's own exit handlers in the forked copy.
      if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
      execl(probe.c_str(), probe.c_str(), mode, (char *)nullptr);
      _exit(127);
    }
    // The parent's write end has to go before the loop, since read returns 0 only once no writer
    // is left; with it open the loop would never end.
    close(fds[1]);
    std::string out;
    char buf[4096];
    // The output is drained before waitpid. Waiting first could hang both sides if the probe
    // filled the pipe and blocked on its write.
    for (ssize_t n; (n = read(fds[0], buf, sizeof(buf))) > 0;) out.append(buf, (size_t)n);
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << out;
    std::map<std::string, std::string> lines;
    size_t at = 0;
    // Splits the output into key=value lines: "links=2" becomes lines["links"] = "2". A last line
    // without a newline still counts, and a repeated key keeps its last value.
    while (at < out.size()) {
      size_t end = out.find('\n', at);
      if (end == std::string::npos) end = out.size();
      const std::string line = out.substr(at, end - at);
      const size_t eq = line.find('=');
      // Cut at the first '=', so a value may itself contain one; lines without any are dropped.
      if (eq != std::string::npos) lines[line.substr(0, eq)] = line.substr(eq + 1);
      at = end + 1;
    }
    return lines;
  }
};

const char kNoCheckNote[] =
    "Installed: v%s. Could not check for updates. Online play needs the same version on every player.";

// Fills one or two versions into an expected text. A format with a single %s ignores the extra
// argument, and text past 511 characters would be cut off.
std::string Format(const char *format, const std::string &a, const std::string &b = "") {
  char buf[512];
  snprintf(buf, sizeof(buf), format, a.c_str(), b.c_str());
  return buf;
}

// The updater's exit status decides the outcome, not the versions it prints: the last case names
// 3.3.0 as latest but exits with 0, and is up to date. Status 10 means a newer release, but
// without a latest= line it gives the same note as a failure. The installed version comes from
// VERSION, not from local=, and the V of "V3.3.0" is not doubled in the note.
TEST(TqeUpdateHooks, CheckAnswersBecomeTheNoteAndTheNotice) {
  struct Case {
    const char *name;
    std::string reply;
    int status;
    std::string note, notice;
  } cases[] = {
      {"newer release", "local=3.3.0-rc\nlatest=V3.3.0\n", 10,
       Format("Installed: v%s. New version v%s is available! Update to play online (online rooms only match "
              "players on the same version).",
              "3.2.9", "3.3.0"),
       Format("You have v%s, but v%s is out: online players are on the new version, so their rooms do not appear "
              "here and yours would not appear to them. Netplay is disabled until you update (main page: Update "
              "game / Atualizar jogo).",
              "3.2.9", "3.3.0")},
      {"up to date", "local=3.2.9\nlatest=3.2.9\n", 0,
       Format("Installed: v%s (up to date). Online play needs the same version on every player.", "3.2.9"), ""},
      {"newer without latest=", "local=3.2.9\n", 10, Format(kNoCheckNote, "3.2.9"), ""},
      {"failure", "Could not reach GitHub.\n", 1, Format(kNoCheckNote, "3.2.9"), ""},
      // More than a pipe holds: the check reads on, or the updater never exits.
      {"an answer longer than the pipe", "local=3.2.9\nlatest=3.3.0\n" + std::string(256 << 10, '.') + "\n", 0,
       Format("Installed: v%s (up to date). Online play needs the same version on every player.", "3.2.9"), ""},
  };
  for (const Case &c : cases) {
    Install in;
    in.AddUpdater(c.reply, c.status);
    // Only the first word counts: the build text and the CR LF must not reach the version shown,
    // "v3.2.9".
    WriteFile(in.bin + "/VERSION", "3.2.9 build\r\n");
    // Looking up a key the probe did not print gives an empty string, so an expected empty notice
    // also passes when there is no such line.
    auto out = in.Run("configure", {});
    EXPECT_EQ(out["links"], "2") << c.name;
    EXPECT_EQ(out["version"], "v3.2.9") << c.name;
    EXPECT_EQ(out["label"], "Update game / Atualizar jogo") << c.name;
    EXPECT_EQ(out["note0"], "Installed: v3.2.9. Checking for updates...") << c.name;
    EXPECT_EQ(out["note"], c.note) << c.name;
    EXPECT_EQ(out["notice"], c.notice) << c.name;
    // The fake script logs one argument per line, so this pins both their order and their number.
    EXPECT_EQ(ReadFile(in.bin + "/args.log"), "--check\n--dir\n" + in.bin + "\n") << c.name;
  }
}

TEST(TqeUpdateHooks, WhichUpdaterIsTaken) {
  {  // Without VERSION no updater is taken.
    Install in;
    in.AddUpdater("", 0);
    auto out = in.Run("configure", {});
    EXPECT_EQ(out["label"], "(none)");
    EXPECT_EQ(out["version"], "v3.2.2");
    EXPECT_EQ(out["note0"], "(none)");
  }
  {  // One that others may rewrite is not taken either.
    Install in;
    in.AddUpdater("", 0);
    WriteFile(in.bin + "/VERSION", "3.2.9\n");
    // Everything else is as in a working installation, so the group's write bit is the one reason
    // left for refusing it.
    chmod((in.bin + "/TessalineUpdater").c_str(), 0775);
    EXPECT_EQ(in.Run("configure", {})["label"], "(none)");
  }
  {  // Nor one lying in the working folder.
    Install in;
    TempDir elsewhere;
    in.AddUpdater("", 0, elsewhere.path());
    WriteFile(elsewhere / "VERSION", "3.2.9\n");
    auto out = in.Run("configure", {}, elsewhere.path());
    EXPECT_EQ(out["label"], "(none)");
    // The script writes args.log before anything else, so its absence shows that it was not even
    // started.
    EXPECT_FALSE(hostenv::Exists(elsewhere / "args.log"));
  }
  {  // The parent folder counts, with the updater in its "updater" subfolder.
    Install in;
    fs::create_directories(in.dir / "updater");
    in.AddUpdater("", 0, in.dir / "updater");
    WriteFile(in.dir / "VERSION", "4.0.0\n");
    auto out = in.Run("configure", {});
    EXPECT_EQ(out["version"], "v4.0.0");
    EXPECT_EQ(out["label"], "Update game / Atualizar jogo");
  }
}

TEST(TqeUpdateHooks, EmptyNoUpdateCheckRunsNoCheck) {
  Install in;
  in.AddUpdater("", 0);
  WriteFile(in.bin + "/VERSION", "3.2.9\n");
  // Set but empty is enough to turn the check off; the note then stays at its first text.
  auto out = in.Run("configure-1s", {{"TQE_NO_UPDATE_CHECK", ""}});
  EXPECT_EQ(out["note"], "Installed: v3.2.9. Checking for updates...");
  EXPECT_FALSE(hostenv::Exists(in.bin + "/args.log"));
}

TEST(TqeUpdateHooks, UpdateButton) {
  {
    Install in;
    in.AddUpdater("", 0);
    WriteFile(in.bin + "/VERSION", "3.2.9\n");
    WriteFile(in.bin + "/installed-build.txt", "ambrix\n");
    // The check is switched off in these blocks, so an args.log can only come from the button.
    auto out = in.Run("action", {{"TQE_NO_UPDATE_CHECK", "1"}});
    EXPECT_EQ(out["label"], "Update with Ambrix Launcher");
    EXPECT_EQ(out["result"], "0");
    EXPECT_EQ(out["message"], "Close the game and use Update in Ambrix Launcher's library.");
  }
  {
    Install in;
    in.AddUpdater("", 0);
    WriteFile(in.bin + "/VERSION", "3.2.9\n");
    // Run clears APPIMAGE, so the path reaches the updater through TQE_APPIMAGE and has to come
    // back after --appimage.
    auto out = in.Run("action", {{"TQE_APPIMAGE", "/opt/games/Tessaline.AppImage"}, {"TQE_NO_UPDATE_CHECK", "1"}});
    EXPECT_EQ(out["result"], "1");
    EXPECT_EQ(out["message"], "Updater started; the game closes now.");
    std::string log;
    // The updater may still be starting when the probe has exited. The script renames a finished
    // args.tmp to args.log, so once the file exists it is complete.
    testtime::WaitUntil([&] { return hostenv::Exists(in.bin + "/args.log"); }, 10);
    log = ReadFile(in.bin + "/args.log");
    EXPECT_EQ(log, "--wait-pid\n" + out["pid"] + "\n--dir\n" + in.bin + "\n--appimage\n/opt/games/Tessaline.AppImage\n--launch\n");
  }
  {
    Install in;
    in.AddUpdater("", 0);
    WriteFile(in.bin + "/VERSION", "3.2.9\n");
    auto out = in.Run("action", {{"TQE_NO_UPDATE_CHECK", "1"}});
    EXPECT_EQ(out["result"], "0");
    // rfind with position 0 tests for a prefix; the address after it is left unchecked.
    EXPECT_EQ(out["message"].rfind("Updating needs the AppImage. Download the newest release from ", 0), 0u);
  }
}

// ---- Netplay hooks

int s_body_runs;
uint32_t CountingBody(CpuState *) {
  s_body_runs++;
  return 0;
}
// The same body fills all four slots, so the count goes up whichever one the dispatcher picks.
const DispatchEntry kOneBody[] = {
    {0x00c000, {CountingBody, CountingBody, CountingBody, CountingBody}, 0},
    {DISPATCH_END_PC, {nullptr, nullptr, nullptr, nullptr}, 0},
};
const RamRoutineGuard kNoGuards[] = {{DISPATCH_END_PC, 0, 0}};

// Runs in a child because the environment and the selected program belong to the whole process and
// would affect later tests.
TEST(TqeNetplayHooks, PrepareTurnsCompiledCodeOffAndKeepsDelayMode) {
  ExpectPassesInChild([] {
    // One variable is set and the other unset, to show both halves: an existing value stays, a
    // missing one becomes "1".
    setenv("SNES_NET_MODE", "rollback", 1);
    unsetenv("SNES_NET_HOST_AUTHORITY");
    cpu_select_program(kOneBody, 1, kNoGuards, 1);
    cpu_dispatch_pc(&g_cpu, 0x00c000, 0x1ff);
    // Without this first hit, the unchanged count further down would prove nothing.
    ASSERT_EQ(s_body_runs, 1) << "the test table is active";

    char message[256] = "";
    testing::internal::CaptureStderr();
    EXPECT_EQ(TqePrepareNetplay(0, message, sizeof(message)), 1);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("netplay: AOT dispatch off (interpreter only, same path as Android)\n"), std::string::npos)
        << err;
    EXPECT_EQ(cpu_dispatch_has_entry(&g_cpu, 0x00c000), 0);
    cpu_dispatch_pc(&g_cpu, 0x00c000, 0x1ff);
    EXPECT_EQ(s_body_runs, 1) << "the body is no longer called";
    EXPECT_STREQ(getenv("SNES_NET_MODE"), "rollback") << "a value already set is kept";
    EXPECT_STREQ(getenv("SNES_NET_HOST_AUTHORITY"), "1");
  });
}

TEST(TqeNetplayHooks, RuskelKingsNeedsTheEarlierGame) {
  ExpectPassesInChild([] {
    TempDir root;
    const std::string sha(64, 'a');
    // The built-in package's feature switched on.
    hostenv::WriteFile(root / "state.toml",
                       "format_version = 1\n\n[[feature]]\npackage_id = \"tessaline\"\n"
                       "id = \"ruskel-kings.characters\"\nenabled = true\n");
    char message[256] = "";
    EXPECT_EQ(TqeNetplayReady(message, sizeof(message)), 1) << "no mod runtime, no feature";
    // While the earlier game's image cannot be recognised the feature is not
    // offered, so a choice left in the state file neither runs nor stops a match.
    ASSERT_FALSE(VrnRomIdentityKnown());
    ASSERT_EQ(snes_mod_runtime_initialize_c(root.path().c_str(), modfix::kGameId, sha.c_str()), 1)
        << snes_mod_runtime_last_error_c();
    EXPECT_EQ(snes_mod_runtime_feature_enabled_c("tessaline", "ruskel-kings.characters"), 0);
    char path[1024];
    EXPECT_EQ(snes_mod_runtime_resource_path_c("tessaline", "ruskel-kings.characters", "vrn-rom", path, sizeof(path)),
              0);
    EXPECT_EQ(TqeNetplayReady(message, sizeof(message)), 1);
    EXPECT_STREQ(message, "");
    // With the image's digest known it is offered, and a match needs the image.
    const uint8_t digest[32] = {1, 2, 3};
    VrnRomSetDigestForTests(digest);
    // Initialised again from the same state.toml, so the digest is all that differs from the first
    // round.
    ASSERT_EQ(snes_mod_runtime_initialize_c(root.path().c_str(), modfix::kGameId, sha.c_str()), 1)
        << snes_mod_runtime_last_error_c();
    ASSERT_EQ(snes_mod_runtime_feature_enabled_c("tessaline", "ruskel-kings.characters"), 1);
    const char kWhy[] =
        "Ruskel Kings needs your own Mordale ROM: select it on the Mods page (every player supplies their own copy).";
    EXPECT_EQ(TqeNetplayReady(message, sizeof(message)), 0);
    EXPECT_STREQ(message, kWhy);
    // Cleared so that the text compared below has to come from TqePrepareNetplay and not from the
    // call before it.
    message[0] = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(TqePrepareNetplay(1, message, sizeof(message)), 0);
    testing::internal::GetCapturedStderr();
    EXPECT_STREQ(message, kWhy);
  });
}

}  // namespace
