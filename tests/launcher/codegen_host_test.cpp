// The rebuild host: hand-off to the rebuilt program, the toolchain pack from
// a picked zip or a checked download, and the children's environment.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "host/env_switch.h"
#include "host/host_descriptor.h"
#include "host/host_startup.h"
#include "host/sha256.h"
#include "launcher/quillfen_codegen_host.h"
#include "launcher/quillfen_codegen_host_internal.h"
#include "launcher_test_util.h"
#include "runtime/test_rom.h"
#include "support/child.h"
#include "support/test_paths.h"
#include "support/test_time.h"

namespace fs = std::filesystem;

// Passed to posix_spawnp in the download fixture, so that the local server starts with this
// process's environment.
extern char **environ;

namespace {

const std::string kFixtures = test_paths::kCodegenFixtureDir;

// Makes a new private folder for one test, which the test removes itself. The path is made
// canonical because the tests compare it as text with paths the host reports, and a symlink in
// /tmp would make equal folders look different. An empty string means the folder could not be
// made.
std::string MakeTemp() {
  char tmpl[] = "/tmp/codegen_test.XXXXXX";
  const char *dir = mkdtemp(tmpl);
  return dir ? fs::canonical(dir).string() : std::string();
}

// A file that is missing or cannot be opened reads as an empty string, with no error. The polling
// loops below depend on this: they read a pid file, a /proc entry or a server log that may not
// exist yet or any more.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// Makes the parent folders first, so a test can name a deep path in an empty tree. Binary mode
// keeps CR LF as written, and the temporary stream closes at the end of the statement, so the text
// is on disk for the next line. An existing file is replaced.
void WriteFile(const std::string &path, const std::string &text) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

// Sets or (for null) unsets each variable, and makes the switches read again.
void SetEnv(const std::vector<std::pair<const char *, const char *>> &vars) {
  // The overwrite flag of 1 replaces inherited values, so the shell that started the tests cannot
  // change a case. The change lasts for the life of the process, which is why the tests call this
  // inside a child.
  for (auto &[name, value] : vars) value ? setenv(name, value, 1) : unsetenv(name);
  env_switch_reset();
}

// ---- Hand-off

SnesDesktopDescriptor s_game = [] {
  // Fields not named here stay zero or null. The version is the one that the hand-off cases call
  // "this setup", so changing it means changing the expected messages as well.
  SnesDesktopDescriptor d = {};
  d.display_name = "Game";
  d.version = "3.2.2";
  return d;
}();

// One row of the hand-off table: the state of the build folder and switches, then what must
// follow. For a row that hands off, auto_rebuild and note are not checked, since the launcher
// descriptor is not looked at.
struct HandoffCase {
  const char *name;
  const char *version_file;  // null: none
  const char *no_handoff;    // QUILLFEN_NO_HANDOFF, null unset
  bool failure_marker;
  bool old_program;  // the rebuilt program is older than this one
  bool hands_off;
  const char *message;  // a line on stderr, or null
  int auto_rebuild;
  const char *note;    // in the wizard's note, or null for no note
  bool no_program = false;  // build/ holds no rebuilt program
};

// Each case gets its own project copy and runs the autowire step in a child, because that step may
// end in another program and because the folder and environment change. A hand-off is proved by
// the record file, and a refusal by the descriptor fields the child prints.
TEST(CodegenHandoff, HandsOverOnlyToAnUpToDateRebuiltProgram) {
  // The %s takes the version read from the file, and the three escaped bytes are a UTF-8 dash.
  // With "3.2" the line reads "the rebuilt game is version 3.2, this setup is 3.2.2", then the
  // advice to rebuild.
  const char *kVersionMsg = "quillfen-codegen: the rebuilt game is version %s, this setup is 3.2.2 \xE2\x80\x94 rebuild before playing";
  // Only the line ending is dropped before versions are compared: "3.2.2\r\n" equals 3.2.2, while
  // "3.2.2 \n" keeps its blank and differs. A switch set to "0" counts as not set. Rows that leave
  // out the last field get no_program = false.
  const HandoffCase kCases[] = {
      {"same version, CR LF", "3.2.2\r\n", nullptr, false, false, true, nullptr, 0, nullptr},
      {"trailing blank", "3.2.2 \n", nullptr, false, false, false, "3.2.2 ", 1,
       "The rebuilt game is version 3.2.2  and this setup"},
      {"older version", "3.2\n", nullptr, false, false, false, "3.2", 1,
       "The rebuilt game is version 3.2 and this setup is 3.2.2"},
      {"NO_HANDOFF=0", "3.2.2\n", "0", false, false, true, nullptr, 0, nullptr},
      {"NO_HANDOFF=1", "3.2.2\n", "1", false, false, false, nullptr, 1, nullptr},
      // An interrupted rebuild left the program of an earlier one: the wizard, not that program.
      {"failure marker", "3.2.2\n", nullptr, true, false, false, "the last rebuild did not finish", 0,
       "The last Generate & rebuild did not finish"},
      {"no version, setup newer", nullptr, nullptr, false, true, false, "is newer than the rebuilt game", 1,
       "This setup program is newer than the rebuilt game"},
      {"no rebuilt program", nullptr, nullptr, false, false, false, nullptr, 0, "There is no rebuilt game at", true},
  };
  for (const HandoffCase &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string tmp = MakeTemp(), root = tmp + "/project", work = tmp + "/work", record = tmp + "/record.txt";
    fs::copy(test_paths::kCodegenProjectDir, root, fs::copy_options::recursive);
    // copy_file does not create folders, so build/ must exist before the program is copied into
    // it. It is also made when there is no program, so that row tests a missing file and not a
    // missing folder.
    fs::create_directories(root + "/build");
    fs::create_directories(work);
    std::string exe = root + "/build/TessalineQuillfen";
    if (!c.no_program) fs::copy_file(kFixtures + "/TessalineQuillfen", exe);
    if (c.version_file) WriteFile(exe + ".build-version", c.version_file);
    if (c.failure_marker) WriteFile(root + "/build/quillfen_rebuild_failed.txt", "failed\n");
    if (c.old_program) {
      // Access time and modification time, in that order, in seconds since the epoch: far enough
      // back that the copied program is older than any fresh test binary. The row that uses this
      // has no version file, so the file times have to decide.
      struct timespec old[2] = {{1000000000, 0}, {1000000000, 0}};
      utimensat(AT_FDCWD, exe.c_str(), old, 0);
    }
    ChildResult r = RunInChild([&] {
      // Switches that no case sets are cleared here too, and the toolchain cache points into the
      // temporary folder, so a pack installed for the user running the tests has no effect.
      SetEnv({{"QUILLFEN_PROJECT_ROOT", root.c_str()}, {"QUILLFEN_BUILD_DIR", nullptr},
              {"QUILLFEN_NO_HANDOFF", c.no_handoff}, {"QUILLFEN_SETUP_HANDOFF", nullptr},
              {"QUILLFEN_NO_AUTO_REBUILD", nullptr}, {"QUILLFEN_TEST_RECORD", record.c_str()},
              {"TAVREL_TOOLCHAIN_DIR", nullptr}, {"TAVREL_TOOLCHAIN_CACHE", (tmp + "/cache").c_str()}});
      g_host_startup.game = &s_game;
      // Starts from a folder other than the project root, so that "folder=" with the root in the
      // record shows the hand-off changed folder by itself. The exit status 3 keeps a failed chdir
      // apart from a normal end.
      if (chdir(work.c_str()) != 0) _exit(3);
      RecompLauncherCDescriptor d = {};
      quillfen_codegen_host_autowire(&d, "Game");
      // The parent has its own memory and cannot see d, so the fields travel back as text in
      // r.out. The descriptor was zeroed, so any non-zero value here was written by the autowire
      // step.
      printf("returned auto_rebuild=%d setup_required=%d\n", d.auto_rebuild, d.setup_required);
      printf("note=%s\n", d.setup_note ? d.setup_note : "");
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.out;
    if (c.hands_off) {
      // The comparison covers the whole record: the program's own path as first argument, then
      // --launcher and nothing else, run in the project root with the hand-off mark set.
      EXPECT_EQ(ReadFile(record), "arg=" + exe + "\narg=--launcher\nfolder=" + root + "\nhandoff=1\n") << r.out;
      EXPECT_NE(r.out.find("this is the setup build; the rebuilt game is " + exe), std::string::npos) << r.out;
    } else {
      // Without a hand-off the fixture program must not have run at all, and each such case must
      // still come back in setup mode; only auto_rebuild differs from row to row.
      EXPECT_FALSE(fs::exists(record)) << r.out;
      EXPECT_NE(r.out.find("returned auto_rebuild=" + std::to_string(c.auto_rebuild) + " setup_required=1"),
                std::string::npos)
          << r.out;
    }
    if (c.message) {
      char line[256];
      snprintf(line, sizeof(line), kVersionMsg, c.message);
      // The message column has two uses. Text with "newer" or "finish" in it is searched for as it
      // stands; other text is a version that was put into kVersionMsg above. A new message without
      // either word would be treated as a version.
      std::string want = strstr(c.message, "newer") || strstr(c.message, "finish") ? c.message : line;
      EXPECT_NE(r.out.find(want), std::string::npos) << r.out;
    }
    if (!c.hands_off) {
      // A null note becomes the search text "note=\n", which matches only an empty note. A given
      // note is matched from its start, so the rest of the text, such as a path, is free to vary.
      EXPECT_NE(r.out.find(std::string("note=") + (c.note ? c.note : "\n")), std::string::npos) << r.out;
    }
    fs::remove_all(tmp);
  }
}

// A program started by a hand-off does not hand off again, and a project tree
// that another user may write is not used.
TEST(CodegenHandoff, NoSecondHandOffAndNoForeignTree) {
  std::string tmp = MakeTemp(), root = tmp + "/project", record = tmp + "/record.txt";
  fs::copy(test_paths::kCodegenProjectDir, root, fs::copy_options::recursive);
  fs::create_directories(root + "/build");
  fs::copy_file(kFixtures + "/TessalineQuillfen", root + "/build/TessalineQuillfen");
  WriteFile(root + "/build/TessalineQuillfen.build-version", "3.2.2\n");
  // The first pass keeps the tree private and sets the hand-off mark; the second opens the tree to
  // other users and clears the mark. The order matters, because the chmod stays in force on the
  // shared tree.
  for (int foreign = 0; foreign < 2; foreign++) {
    if (foreign) chmod(root.c_str(), 0777);
    ChildResult r = RunInChild([&] {
      SetEnv({{"QUILLFEN_PROJECT_ROOT", root.c_str()}, {"QUILLFEN_SETUP_HANDOFF", foreign ? nullptr : "1"},
              // A refused root sends the search up from the test program, which
              // may reach this checkout's own build: no hand-off there.
              {"QUILLFEN_NO_HANDOFF", foreign ? "1" : nullptr}, {"QUILLFEN_TEST_RECORD", record.c_str()},
              {"TAVREL_TOOLCHAIN_CACHE", (tmp + "/cache").c_str()}});
      g_host_startup.game = &s_game;
      if (chdir(tmp.c_str()) != 0) _exit(3);
      RecompLauncherCDescriptor d = {};
      quillfen_codegen_host_autowire(&d, "Game");
      printf("root=%s\n", g_codegen_host.project_root);
    });
    EXPECT_FALSE(fs::exists(record)) << r.out;
    // In the first pass the root must be accepted, so the missing hand-off can only come from the
    // mark. In the second pass the same root must not be the one in use.
    EXPECT_EQ(r.out.find("root=" + root + "\n") != std::string::npos, !foreign) << r.out;
  }
  fs::remove_all(tmp);
}

// The rebuilt program wires nothing: no setup mode, no hand-off, no rebuild.
TEST(CodegenHandoff, RebuiltFormInstallsNothing) {
  std::string tmp = MakeTemp(), root = tmp + "/project";
  fs::copy(test_paths::kCodegenProjectDir, root, fs::copy_options::recursive);
  fs::create_directories(root + "/build");
  fs::copy_file(kFixtures + "/TessalineQuillfen", root + "/build/TessalineQuillfen");
  WriteFile(root + "/build/TessalineQuillfen.build-version", "3.1\n");
  // Both probe programs see the same tree, with a rebuilt program of version 3.1. The setup probe
  // shows that this tree does ask for a rebuild, so the silence of the rebuilt probe comes from
  // its form and not from the tree.
  for (const char *probe : {test_paths::kCodegenProbeSetup, test_paths::kCodegenProbeRebuilt}) {
    // Compared through std::string, because comparing the two char pointers would test addresses
    // and not text.
    bool rebuilt = probe == std::string(test_paths::kCodegenProbeRebuilt);
    // The command clears an inherited QUILLFEN_NO_HANDOFF and joins stderr to stdout. The second
    // point matters for the exact comparison below: a stray message from the rebuilt form would
    // then fail the test.
    std::string cmd = "cd " + tmp + " && env -u QUILLFEN_NO_HANDOFF QUILLFEN_PROJECT_ROOT=" + root + " TAVREL_TOOLCHAIN_CACHE=" + tmp +
                      "/cache " + probe + " 2>&1";
    FILE *p = popen(cmd.c_str(), "r");
    ASSERT_TRUE(p);
    std::string out;
    char buf[512];
    while (fgets(buf, sizeof(buf), p)) out += buf;
    // pclose gives a wait status, and zero means that the shell command ended normally with exit
    // code 0.
    EXPECT_EQ(pclose(p), 0) << out;
    if (rebuilt) {
      EXPECT_EQ(out, "setup_offered=0 setup_required=0 auto_rebuild=0\n");
    } else {
      EXPECT_NE(out.find("setup_offered=1 setup_required=1 auto_rebuild=1"), std::string::npos) << out;
      EXPECT_NE(out.find("quillfen-codegen: the rebuilt game is version 3.1"), std::string::npos) << out;
    }
  }
  fs::remove_all(tmp);
}

// After a rebuild the launcher names the program; the ROM goes to rom.cfg
// beside that program, where it looks for it, in a form it can resolve.
TEST(CodegenHandoff, RelaunchStartsTheNamedProgram) {
  std::string tmp = MakeTemp(), record = tmp + "/record.txt", game = tmp + "/game/TessalineQuillfen";
  fs::create_directories(tmp + "/game");
  fs::copy_file(kFixtures + "/TessalineQuillfen", game);
  // The named pass starts the fixture program, and the other pass has an empty program name, which
  // must end the process with status 1 and a single message.
  for (bool named : {true, false}) {
    ChildResult r = RunInChild([&] {
      SetEnv({{"QUILLFEN_TEST_RECORD", record.c_str()}});
      if (chdir(tmp.c_str()) != 0) _exit(3);
      snprintf(g_last_relaunch_exe, sizeof(g_last_relaunch_exe), "%s", named ? game.c_str() : "");
      // The ROM is given relative to the current folder. The expected rom.cfg holds the full path,
      // since the program looks for that file beside itself and may run elsewhere. The blank must
      // survive unquoted, and the ROM file need not exist.
      quillfen_codegen_host_relaunch_or_exit("roms/a b.sfc");
    });
    if (named) {
      EXPECT_TRUE(r.exited && r.status == 0) << r.out;
      // Unlike the hand-off, a relaunch keeps the current folder, here tmp, and does not set the
      // hand-off mark.
      EXPECT_EQ(ReadFile(record), "arg=" + game + "\narg=--launcher\nfolder=" + tmp + "\nhandoff=(unset)\n");
      EXPECT_EQ(ReadFile(tmp + "/game/rom.cfg"), tmp + "/roms/a b.sfc\n");
      EXPECT_FALSE(fs::exists(tmp + "/rom.cfg"));
      EXPECT_NE(r.out.find("quillfen-codegen: relaunching " + game), std::string::npos);
    } else {
      EXPECT_TRUE(r.exited && r.status == 1) << r.out;
      EXPECT_EQ(r.out, "quillfen-codegen: relaunch requested but no path\n");
    }
  }
  fs::remove_all(tmp);
}

// ---- Generate and rebuild

struct Call {
  std::string text;  // "(none)" for a null text
  // The fraction as reported, where -1 is what the cases below expect for a line that carries no
  // "pct".
  float fraction;
};
// Collects the progress callbacks in order. The tests pass Record as the C callback and a Calls
// object as its user pointer, so that object must outlive the host call.
struct Calls {
  std::vector<Call> calls;
  // Copies the text, so a test can look at it after the callback's buffer is gone. A null text is
  // stored as "(none)" to keep it apart from an empty one.
  static void Record(void *user, const char *text, float fraction) {
    static_cast<Calls *>(user)->calls.push_back({text ? text : "(none)", fraction});
  }
  // Compares the float exactly, so ask only for a value the host passes on unchanged, such as
  // 0.5f; use EXPECT_FLOAT_EQ for a fraction that was added up.
  bool Has(const std::string &text, float fraction) const {
    for (const Call &c : calls)
      if (c.text == text && c.fraction == fraction) return true;
    return false;
  }
};

// A project tree under tmp with the given generator script, configured in
// this (child) process; tools from the system PATH, CMake as given.
std::string Project(const std::string &tmp, const std::string &script, const char *cmake,
                    const char *expected_sha256 = nullptr) {
  // The tree holds just the script and one cfg file. An empty script still creates the file, which
  // is what the rebuild tests need because they do not run a generator.
  std::string root = tmp + "/project";
  WriteFile(root + "/quillfen/quillfen_cli.py", script);
  WriteFile(root + "/recomp/bank00.cfg", "# marker\n");
  SetEnv({{"QUILLFEN_PROJECT_ROOT", root.c_str()}, {"QUILLFEN_BUILD_DIR", nullptr}, {"QUILLFEN_NO_HANDOFF", "1"},
          {"TAVREL_TOOLCHAIN_DIR", nullptr}, {"TAVREL_TOOLCHAIN_CACHE", (tmp + "/cache").c_str()},
          {"TAVREL_DATA_HOME", nullptr}, {"XDG_DATA_HOME", nullptr}, {"HOME", (tmp + "/home").c_str()},
          {"CMAKE", cmake}, {"PYTHON", nullptr}});
  // Runs after the environment is set and before the new configuration is applied, so nothing
  // remembered from earlier tools or folders carries over into this project.
  quillfen_codegen_host_reset_for_test();
  // Static, because the configuration carries pointers to this name and the tests call the host
  // after this function has returned. The descriptor copy below is static for the same reason.
  static char s_name[] = "TessalineQuillfen";
  CodegenHostConfig cfg = {};
  cfg.cmake_target = s_name;
  cfg.exe_name = s_name;
  cfg.cfg_roots = 1;
  cfg.expected_sha256 = expected_sha256;
  static SnesDesktopDescriptor s_game_version = s_game;
  g_host_startup.game = &s_game_version;
  RecompLauncherCDescriptor d = {};
  quillfen_codegen_host_apply(&d, &cfg);
  // The tests call host_prepare_generate directly; this check ties them to the launcher, which
  // reaches the same function through its callback.
  EXPECT_EQ(d.generate_cb, host_prepare_generate);
  return root;
}

// A LoROM image with a cartridge header, as a file's bytes.
std::string PlainRom() {
  // 0x8000 is 32768 bytes, the smallest size the host accepts: the refusal test cuts off one byte
  // and expects an error.
  const std::vector<uint8_t> rom = test_rom::LoRom(0, 0x8000);
  return std::string(rom.begin(), rom.end());
}

// A generator script that prints the given lines and exits with code.
std::string FakeGenerator(const std::vector<std::string> &lines, int code, bool writes_sources) {
  // The script uses relative paths, so its sources land under the folder it is run in. Leaving out
  // the sources with exit code 0 gives the case where a generator claims success without a result.
  std::string script = "import os, sys\n";
  if (writes_sources)
    script += "os.makedirs('src/gen', exist_ok=True)\nopen('src/gen/dispatch_v2.c', 'w').close()\n";
  for (const std::string &line : lines) {
    std::string quoted;
    // Escapes quotes and backslashes for a single-quoted Python string, so it's becomes it\'s and
    // JSON lines come out unchanged. A line break is not escaped, so each entry must be one line.
    for (char c : line) quoted += c == '\'' || c == '\\' ? std::string("\\") + c : std::string(1, c);
    script += "print('" + quoted + "')\n";
  }
  return script + "sys.exit(" + std::to_string(code) + ")\n";
}

// Runs a scripted generator and checks three things against the same lines: the progress calls,
// the returned error and the log. Event lines become progress calls and stay out of the log; plain
// lines go to the log and show up in the error only on failure.
TEST(CodegenGenerate, ProgressLinesAndExitCodes) {
  struct Case {
    const char *name;
    std::vector<std::string> lines;
    int code;
    bool writes_sources;
    std::vector<Call> want;  // calls between the start and the end
    const char *error;       // null: success; "%s" is the log path
  };
  // An event without "pct" gives -1, and one whose texts are both empty gives a null text. The
  // value " -1.5e-1" shows that a blank, a sign and an exponent are read, giving -0.15. Exit code
  // 3 maps to the fixed wrong-dump text. Other failures quote the output with the last line first
  // and leave out the Traceback line.
  const Case kCases[] = {
      {"phase with pct",
       {R"({"event":"phase","phase":"emit","pct":0.5})", R"({"event":"phase","phase":"emit"})",
        R"({"event":"phase","message":"","phase":""})", R"({"event":"phase","message":"Scan","pct": -1.5e-1})"},
       0, true, {{"emit", 0.5f}, {"emit", -1.0f}, {"(none)", -1.0f}, {"Scan", -0.15f}}, nullptr},
      {"indented JSON is plain text, log events are shown",
       {R"( {"event":"phase","phase":"emit","pct":0.5})", R"({"event":"log","message":"hello"})",
        R"({"event":"other","message":"nope"})"},
       0, true, {{"hello", -1.0f}}, nullptr},
      {"wrong dump", {R"({"event":"error","message":"ROM error: sha256 differs"})", "plain error line"}, 3, false,
       {{"ROM error: sha256 differs", -1.0f}}, "ROM verification failed (wrong dump)."},
      {"failure names its lines", {"fatal: first", "Traceback (most recent call last)", "KeyError: boom"}, 2, false, {},
       "quillfen generate failed (exit 2).\nKeyError: boom\nfatal: first\nLog: %s"},
      {"success without sources", {}, 0, false, {}, "quillfen generate finished without writing src/gen/dispatch_v2.c."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string tmp = MakeTemp();
    const std::string rom = tmp + "/roms/game.sfc";
    // The file must be a ROM with a valid header, because the host refuses anything else before it
    // starts the generator.
    WriteFile(rom, PlainRom());
    ExpectPassesInChild([&] {
      std::string root = Project(tmp, FakeGenerator(c.lines, c.code, c.writes_sources), nullptr);
      ASSERT_EQ(chdir(root.c_str()), 0);
      Calls calls;
      char out[512] = "", error[256] = "";
      int ok = host_prepare_generate(rom.c_str(), out, sizeof(out), error, sizeof(error), Calls::Record, &calls);
      ASSERT_FALSE(calls.calls.empty());
      EXPECT_EQ(calls.calls.front().text, "Starting quillfen generate\xE2\x80\xA6");
      // Cuts off the opening call and, after success, the closing "Generate complete". A failed
      // run has no closing call, so its last event is kept and compared.
      std::vector<Call> middle(calls.calls.begin() + 1, calls.calls.end() - (ok ? 1 : 0));
      ASSERT_EQ(middle.size(), c.want.size());
      for (size_t i = 0; i < middle.size(); i++) {
        EXPECT_EQ(middle[i].text, c.want[i].text) << i;
        EXPECT_FLOAT_EQ(middle[i].fraction, c.want[i].fraction) << i;
      }
      std::string log = ReadFile(root + "/build/quillfen_rebuild.log");
      if (c.error) {
        char want[512];
        // The expected error doubles as the format string. Rows without %s simply ignore the log
        // path, but a new row must not contain any other percent sign.
        snprintf(want, sizeof(want), c.error, (root + "/build/quillfen_rebuild.log").c_str());
        EXPECT_EQ(ok, 0);
        EXPECT_STREQ(error, want);
      } else {
        EXPECT_EQ(ok, 1) << error;
        EXPECT_EQ(out, rom);
        EXPECT_EQ(calls.calls.back().text, "Generate complete");
      }
      // rfind with position 0 can match only at the start, so this tests for a prefix. The same
      // form is used for error texts further down.
      EXPECT_EQ(log.rfind("\n==== quillfen generate ====\n", 0), 0u) << log;
      for (const std::string &line : c.lines) {
        // Only a brace in the first column makes a line an event. The JSON line with a leading
        // blank is therefore plain text: it is expected in the log and brings no progress call.
        bool plain = line[0] != '{';
        EXPECT_EQ(log.find(line + "\n") != std::string::npos, plain) << line;
      }
    });
    fs::remove_all(tmp);
  }
}

// The project's own generator: the ROM (its copier header skipped) checked
// against the expected digest, then the sources of the rebuilt form.
TEST(CodegenGenerate, TheProjectGeneratorWritesTheRebuiltFormSources) {
  std::string script = ReadFile(std::string(test_paths::kSourceDir) + "/quillfen/quillfen_cli.py");
  const std::string rom = PlainRom();
  uint8_t digest[32];
  char sha[65];
  // The digest covers the ROM alone, while the file written below has 512 extra bytes in front. A
  // match is therefore possible only if the header is skipped before hashing.
  sha256_compute(rom.data(), rom.size(), digest);
  sha256_hex(digest, sha);
  // A well-formed digest that does not match, so the second case fails on the comparison and not
  // on the format.
  const std::string other(64, 'a');
  struct Case {
    const char *expected;
    const char *error;
  } const kCases[] = {{sha, nullptr}, {other.c_str(), "ROM verification failed (wrong dump)."}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.expected);
    std::string tmp = MakeTemp();
    WriteFile(tmp + "/game.smc", std::string(512, 'h') + rom);
    ExpectPassesInChild([&] {
      std::string root = Project(tmp, script, nullptr, c.expected);
      Calls calls;
      char out[512] = "", error[256] = "";
      int ok = host_prepare_generate((tmp + "/game.smc").c_str(), out, sizeof(out), error, sizeof(error),
                                     Calls::Record, &calls);
      // The marker is expected after a successful generate too. New sources are not yet a new
      // program, and the hand-off test shows that this marker keeps an old program from being
      // started in the meantime.
      EXPECT_TRUE(fs::exists(root + "/build/quillfen_rebuild_failed.txt"));
      if (c.error) {
        EXPECT_EQ(ok, 0);
        EXPECT_STREQ(error, c.error);
        EXPECT_FALSE(fs::exists(root + "/src/gen"));
        // Leaves only the lambda; the parent still checks the child's result and removes the
        // folder.
        return;
      }
      ASSERT_EQ(ok, 1) << error;
      EXPECT_TRUE(calls.Has("Writing generated sources", 0.5f));
      for (const char *name : {"dispatch_v2.c", "console_startup.c"})
        EXPECT_EQ(ReadFile(root + "/src/gen/" + name),
                  ReadFile(std::string(test_paths::kSourceDir) + "/tests/fixtures/gen/" + name))
            << name;
      EXPECT_TRUE(fs::is_regular_file(root + "/recomp/funcs.h"));
      EXPECT_EQ(fs::file_size(root + "/recomp/funcs.h"), 0u);
      std::vector<std::string> left;
      // Looks through the whole tree for names that begin with a dot, the form a leftover
      // temporary file would have.
      for (const auto &e : fs::recursive_directory_iterator(root)) left.push_back(e.path().filename());
      EXPECT_EQ(std::count_if(left.begin(), left.end(), [](const std::string &n) { return n[0] == '.'; }), 0)
          << "no temporary file is left";
    });
    fs::remove_all(tmp);
  }
}

// A file the game could not run is refused before the generator starts:
// the sources and the failure marker of the last rebuild stay as they were.
TEST(CodegenGenerate, AFileWithoutACartridgeHeaderIsRefusedBeforeTheGenerator) {
  // The loop stops at 65540 bytes and the case cuts that to 65536. This is well above the minimum
  // of 32768, so the size check passes and only the missing header can cause the refusal.
  std::string text;
  while (text.size() < 65536) text += "text\n";
  const struct {
    const char *file;
    std::string bytes;
    const char *why;
  } kCases[] = {
      {"t.sfc", text.substr(0, 65536),
       "it holds no SNES cartridge header (map mode, checksum, reset vector), so it is not a ROM image."},
      {"short.sfc", PlainRom().substr(0, 32767), "it is 32767 bytes; a ROM has at least 32768."},
      {"gone.sfc", "", "it cannot be opened for reading."},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.file);
    std::string tmp = MakeTemp();
    // Empty bytes mean that the file is not written at all, which gives the "cannot be opened"
    // case.
    if (!c.bytes.empty()) WriteFile(tmp + "/" + c.file, c.bytes);
    ExpectPassesInChild([&] {
      std::string root = Project(tmp, FakeGenerator({"ran"}, 0, true), nullptr);
      // Puts a known text in place of the last rebuild's sources. The scripted generator would
      // truncate this file, so the unchanged text below proves that it never ran.
      WriteFile(root + "/src/gen/dispatch_v2.c", "// the last rebuild's\n");
      Calls calls;
      char out[512] = "", error[256] = "";
      const int ok = host_prepare_generate((tmp + "/" + c.file).c_str(), out, sizeof(out), error, sizeof(error),
                                           Calls::Record, &calls);
      EXPECT_EQ(ok, 0);
      // The message names the file without its folder; the full path was passed in.
      EXPECT_EQ(std::string(error), std::string(c.file) + " was not used: " + c.why);
      EXPECT_TRUE(calls.calls.empty()) << "no generator step was started";
      EXPECT_EQ(ReadFile(root + "/src/gen/dispatch_v2.c"), "// the last rebuild's\n");
      EXPECT_FALSE(fs::exists(root + "/build/quillfen_rebuild.log"));
    });
    fs::remove_all(tmp);
  }
}

// A CMake that records its calls, configures by writing a cache and
// build.ninja, and builds as FAKE_BUILD says: ok (the rebuilt program and
// its version file), setup (the program alone) or fail.
const char kFakeCmake[] = R"(#!/bin/sh
echo "$*" >> "$FAKE_CMAKE_CALLS"
if [ "$1" = "-S" ]; then
  printf 'CMAKE_HOME_DIRECTORY:INTERNAL=%s\n' "$2" > "$4/CMakeCache.txt"
  : > "$4/build.ninja"
  i=0; while [ $i -lt 85 ]; do echo "configure line $i"; i=$((i+1)); done
  exit 0
fi
case "$FAKE_BUILD" in
  ok) : > "$2/TessalineQuillfen"; echo 3.2.2 > "$2/TessalineQuillfen.build-version"; echo "[2/2] Linking" ;;
  setup) : > "$2/TessalineQuillfen"; echo "[2/2] Linking" ;;
  *) echo "[1/2] Building x.o"; echo "x.c:1: error: boom" >&2; echo "FAILED: x.o"
     echo "ninja: build stopped: subcommand failed."; exit 1 ;;
esac
)";

// Drives host_rebuild_game with a scripted CMake and reads back the arguments it was called with.
// This shows whether the configure step ran or the existing build tree was used again, and how a
// failed build is reported.
TEST(CodegenRebuild, ConfiguresWhenNeededAndNamesTheFailure) {
  struct Case {
    const char *name;
    const char *cache_home;  // null: no build tree yet; "%s" is the project root
    const char *build;
    bool configures;
    const char *error;  // the start of the error text; null: success
  };
  // The home folder in the cache is compared with trailing slashes and backslashes ignored, so
  // root// still counts as this project. A different folder forces a new configure. For a stopped
  // build the error quotes ninja's last line first, then the FAILED line, and leaves out the
  // compiler's message.
  const Case kCases[] = {
      {"first build", nullptr, "ok", true, nullptr},
      {"home differs only in slashes", "%s//", "ok", false, nullptr},
      {"home with backslashes", "%s\\\\", "ok", false, nullptr},
      {"moved tree", "/elsewhere/project", "ok", true, nullptr},
      {"ninja stopped", "%s", "fail", false,
       "cmake --build failed (exit 1).\nninja: build stopped: subcommand failed.\nFAILED: x.o\nLog: "},
      {"setup program built", "%s", "setup", false, "The build made the setup program, not the rebuilt game"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string tmp = MakeTemp(), calls_file = tmp + "/calls.txt";
    WriteFile(tmp + "/cmake", kFakeCmake);
    chmod((tmp + "/cmake").c_str(), 0755);
    // Uses RunInChild because the parent needs the output for its check on the moved-tree message.
    // The child therefore has to report its own test failures through its exit status at the end.
    ChildResult r = RunInChild([&] {
      std::string root = Project(tmp, "", (tmp + "/cmake").c_str());
      SetEnv({{"FAKE_CMAKE_CALLS", calls_file.c_str()}, {"FAKE_BUILD", c.build}});
      if (c.cache_home) {
        char home[1200];
        snprintf(home, sizeof(home), c.cache_home, root.c_str());
        // The entry is placed after another one and ends in CR LF, so the reader must search by
        // line and drop the line ending before it compares folders.
        WriteFile(root + "/build/CMakeCache.txt", std::string("X:STRING=1\nCMAKE_HOME_DIRECTORY:INTERNAL=") + home + "\r\n");
        WriteFile(root + "/build/build.ninja", "");
        // Two dependency folders that are treated differently: a new configure removes the
        // -subbuild folder and keeps the -build one, while a plain build leaves both.
        WriteFile(root + "/build/_deps/zlib-subbuild/x", "");
        WriteFile(root + "/build/_deps/zlib-build/x", "");
      }
      Calls calls;
      char out[512] = "", error[256] = "";
      int ok = host_rebuild_game("", out, sizeof(out), error, sizeof(error), Calls::Record, &calls);
      std::string calls_made = ReadFile(calls_file);
      // A position of 0 means that configuring was the first call recorded. When the tree is
      // reused, the first line is the --build call and the result is false.
      bool configured = calls_made.find("-S " + root + " -B " + root + "/build -DCMAKE_BUILD_TYPE=Release") == 0;
      EXPECT_EQ(configured, c.configures) << calls_made;
      EXPECT_NE(calls_made.find("--build " + root + "/build --parallel --target TessalineQuillfen\n"),
                std::string::npos)
          << calls_made;
      if (c.cache_home) {
        EXPECT_EQ(fs::exists(root + "/build/_deps/zlib-subbuild"), !c.configures);
        EXPECT_TRUE(fs::exists(root + "/build/_deps/zlib-build"));
      }
      if (configured) {
        // The fraction climbs by 0.005 a line and falls back every 80 lines.
        std::map<std::string, float> fractions;
        for (const Call &call : calls.calls) fractions[call.text] = call.fraction;
        EXPECT_FLOAT_EQ(fractions["configure line 79"], 0.445f);
        EXPECT_FLOAT_EQ(fractions["configure line 80"], 0.05f);
        EXPECT_TRUE(calls.Has("Configuring build (first time)\xE2\x80\xA6", 0.05f));
      }
      if (!c.error) {
        EXPECT_EQ(ok, 1) << error;
        EXPECT_EQ(std::string(out), root + "/build/TessalineQuillfen");
        EXPECT_EQ(calls.calls.back().text, "Build complete");
      } else {
        EXPECT_EQ(ok, 0);
        EXPECT_EQ(std::string(error).rfind(c.error, 0), 0u) << error;
      }
      std::string log = ReadFile(root + "/build/quillfen_rebuild.log");
      // The table ends this error at "Log: " because the path is known only here; now the whole
      // text is compared.
      if (strcmp(c.build, "fail") == 0) {
        EXPECT_EQ(std::string(error), std::string(c.error) + root + "/build/quillfen_rebuild.log");
      }
      EXPECT_NE(log.find("\n==== cmake --build ====\n"), std::string::npos) << log;
      // _exit does not flush stdio, so without this the child's failure messages would be lost
      // from r.out.
      fflush(nullptr);
      _exit(testing::Test::HasFailure() ? 1 : 0);
    });
    EXPECT_TRUE(r.exited && r.status == 0) << r.out;
    // Of the two cases that configure, only the moved tree may print this line; a first build has
    // no earlier folder to mention.
    EXPECT_EQ(r.out.find("build tree was configured in another folder") != std::string::npos,
              strcmp(c.name, "moved tree") == 0)
        << r.out;
    fs::remove_all(tmp);
  }
}

// Without usable tools the rebuild stops; it never fetches them itself.
TEST(CodegenRebuild, MissingToolsAreNotDownloaded) {
  std::string tmp = MakeTemp();
  ExpectPassesInChild([&] {
    // The PATH offers python3 and a compiler but no CMake, so the tools are incomplete.
    std::string path = launchertest::ToolsFolder(tmp + "/tools", {"python3", "cc"});
    Project(tmp, "", nullptr);
    SetEnv({{"PATH", path.c_str()}, {"TAVREL_TOOLCHAIN_URL", "http://127.0.0.1:9/none"}});
    Calls calls;
    char out[512] = "", error[256] = "";
    EXPECT_EQ(host_rebuild_game("", out, sizeof(out), error, sizeof(error), Calls::Record, &calls), 0);
    EXPECT_EQ(std::string(error).rfind("No portable toolchain found.", 0), 0u) << error;
    EXPECT_TRUE(calls.calls.empty());
    // No dl folder in the cache and no progress call: a download was not even begun, as opposed to
    // begun and failed on the unreachable address.
    EXPECT_FALSE(fs::exists(tmp + "/cache/dl"));
  });
  fs::remove_all(tmp);
}

// ---- Toolchain pack

struct Progress {
  std::vector<std::string> texts;
  // Keeps only the texts and drops the fraction; a null text adds nothing. The tests use the last
  // entry to see how an install ended.
  static void Record(void *user, const char *text, float) {
    if (text) static_cast<Progress *>(user)->texts.emplace_back(text);
  }
};

// A child's environment for the toolchain: a cache under tmp and a PATH of
// just the given tools.
void ToolchainEnv(const std::string &tmp, const std::vector<std::string> &tools) {
  std::string path = launchertest::ToolsFolder(tmp + "/tools", tools);
  SetEnv({{"TAVREL_TOOLCHAIN_CACHE", (tmp + "/cache").c_str()}, {"TAVREL_TOOLCHAIN_DIR", nullptr},
          {"TAVREL_DATA_HOME", nullptr}, {"XDG_DATA_HOME", nullptr}, {"HOME", (tmp + "/home").c_str()},
          {"CMAKE", nullptr}, {"PYTHON", nullptr}, {"PATH", path.c_str()},
          {"TAVREL_PACK_ENV_LOG", (tmp + "/env_sh.log").c_str()}});
  // Drops remembered tools, so the next lookup uses the PATH and cache set just above.
  quillfen_codegen_host_reset_for_test();
}

// Runs a command through the host's own child runner and returns its output, one entry per line. A
// non-zero exit fails the test, but the lines are still returned.
std::vector<std::string> ChildLines(const std::vector<const char *> &argv) {
  std::vector<std::string> lines;
  std::vector<const char *> args = argv;
  // The runner takes a C-style argument list, which has to end in a null pointer.
  args.push_back(nullptr);
  int rc = quillfen_codegen_host_run(
      args.data(), false, [](void *user, const char *line) { static_cast<std::vector<std::string> *>(user)->push_back(line); },
      &lines);
  EXPECT_EQ(rc, 0);
  return lines;
}

// Counts whole entries between colons, so /x/bin is not found inside /x/python/bin.
int Count(const std::string &path_value, const std::string &dir) {
  int n = 0;
  std::stringstream s(path_value);
  for (std::string part; std::getline(s, part, ':');) n += part == dir;
  return n;
}

// A cancel ends the running child and what it started, and no child starts
// afterwards until the host is configured again.
TEST(CodegenJobs, CancelEndsTheChildAndItsChildren) {
  std::string tmp = MakeTemp(), pidfile = tmp + "/grandchild.pid";
  quillfen_codegen_host_reset_for_test();
  // The shell starts a sleep in the background, writes down its pid and waits. The job thus has a
  // child of its own, which killing the shell alone would leave running.
  std::string script = "sleep 60 & echo $! > " + pidfile + "; wait";
  std::atomic<int> rc{-100};
  // The runner blocks until its child ends, so it needs a thread of its own while this one
  // cancels. The result is atomic because both threads use it, and -100 would show that it was
  // never set.
  std::thread job([&] {
    const char *argv[] = {"sh", "-c", script.c_str(), nullptr};
    rc = quillfen_codegen_host_run(argv, false, nullptr, nullptr);
  });
  testtime::WaitUntil([&] { return !ReadFile(pidfile).empty(); }, 10);
  const pid_t grandchild = (pid_t)atoi(ReadFile(pidfile).c_str());
  ASSERT_GT(grandchild, 0);
  const auto start = std::chrono::steady_clock::now();
  quillfen_codegen_host_cancel_jobs(0);
  job.join();
  // Well before the job's own 60 s.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::duration<double>(testtime::Seconds(10)));
  EXPECT_EQ(rc.load(), 1) << "killed";
  // The orphaned sleep is gone (or a zombie waiting for its new parent).
  const bool gone = testtime::WaitUntil(
      [&] {
        // No stat file means that the process is gone. Otherwise the state letter follows the
        // program name in brackets, so ") Z " marks a zombie, which has already ended.
        std::string stat = ReadFile("/proc/" + std::to_string(grandchild) + "/stat");
        return stat.empty() || stat.find(") Z ") != std::string::npos;
      },
      10);
  EXPECT_TRUE(gone) << "the job's grandchild still runs";
  // Cleans up after a failed check, so the sleep does not outlive the test.
  if (!gone) kill(grandchild, SIGKILL);

  const char *again[] = {"true", nullptr};
  // After a cancel even a harmless command must be refused without starting. The reset that
  // follows lifts this; it also matters for later tests, since this one runs in the test process
  // itself.
  EXPECT_EQ(quillfen_codegen_host_run(again, false, nullptr, nullptr), kCodegenRunSpawnFailed);
  quillfen_codegen_host_reset_for_test();
  EXPECT_EQ(quillfen_codegen_host_run(again, false, nullptr, nullptr), 0);
  fs::remove_all(tmp);
}

// Installs a picked zip with different tools on the PATH, then checks the pack from two sides: the
// tool paths the host reports and the environment a real child receives.
TEST(CodegenToolchain, PickedZipInstallsAndReachesTheChildren) {
  struct Case {
    const char *name;
    const char *zip;
    std::vector<std::string> tools;
    const char *pack;  // under the cache
  };
  // Either unzip or python3 is enough to unpack. A zip with one folder around the pack is accepted
  // as it is, and the pack root then lies one level deeper.
  const Case kCases[] = {
      {"unzip", "pack.zip", {"tar", "unzip"}, "offline"},
      {"python3 only", "pack.zip", {"python3"}, "offline"},
      {"one top-level folder", "pack_nested.zip", {"tar", "unzip", "python3"}, "offline/cmake-clang-v1"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string tmp = MakeTemp();
    ExpectPassesInChild([&] {
      ToolchainEnv(tmp, c.tools);
      std::string path_before = getenv("PATH");
      // Nothing may be ready beforehand, or the checks after the install would prove nothing.
      ASSERT_EQ(host_toolchain_is_ready(), 0);
      Progress progress;
      char error[256];
      // Mode 0 gives no consent to a download, as the download cases show, yet a zip picked by the
      // user is installed.
      ASSERT_EQ(host_ensure_toolchain_with_progress(0, (kFixtures + "/" + c.zip).c_str(), error, sizeof(error),
                                                    Progress::Record, &progress),
                1)
          << error;
      EXPECT_EQ(progress.texts.back(), "Toolchain ready");
      EXPECT_EQ(host_toolchain_is_ready(), 1);
      std::string pack = tmp + "/cache/" + c.pack;
      CodegenTools tools;
      quillfen_codegen_host_tools(&tools);
      EXPECT_EQ(std::string(tools.toolchain_root), pack);
      EXPECT_EQ(std::string(tools.cmake), pack + "/bin/cmake");
      EXPECT_EQ(std::string(tools.python), pack + "/python/bin/python3");

      std::vector<std::string> lines =
          ChildLines({"/bin/sh", "-c", "printf '%s\\n' \"$PATH\" \"$TAVREL_PACK_ENV\" \"$TAVREL_TOOLCHAIN_DIR\""});
      ASSERT_EQ(lines.size(), 3u);
      // The pack's folders come before the old PATH, so its tools win over those of the system.
      // The next lines show that env.sh was sourced for the child and that the pack root was
      // passed on.
      EXPECT_EQ(lines[0], pack + "/python:" + pack + "/python/bin:" + pack + "/bin:" + path_before);
      EXPECT_EQ(Count(lines[0], pack + "/bin"), 1);
      EXPECT_EQ(lines[1], "sourced");
      EXPECT_EQ(lines[2], pack);
      // The changes belong to the children only; the host's own PATH and variables must stay as
      // they were.
      EXPECT_EQ(std::string(getenv("PATH")), path_before);
      EXPECT_EQ(getenv("TAVREL_TOOLCHAIN_DIR"), nullptr);
    });
    fs::remove_all(tmp);
  }
}

// The zip's path is handed over as an argument, never read by a shell.
TEST(CodegenToolchain, ZipPathIsNotShellText) {
  std::string tmp = MakeTemp();
  // A shell that read this name would run the touch command and create the pwn file. The command
  // text contains slashes, so part of the name turns into folders, which have to be made before
  // the copy.
  std::string zip = tmp + "/$(touch " + tmp + "/pwn).zip";
  fs::create_directories(fs::path(zip).parent_path());
  fs::copy_file(kFixtures + "/pack.zip", zip);
  ExpectPassesInChild([&] {
    ToolchainEnv(tmp, {"unzip"});
    char error[256];
    EXPECT_EQ(host_ensure_toolchain_with_progress(0, zip.c_str(), error, sizeof(error), nullptr, nullptr), 1) << error;
  });
  EXPECT_FALSE(fs::exists(tmp + "/pwn"));
  fs::remove_all(tmp);
}

// Entries stay inside the pack: a "../" name lands inside or nowhere, and a
// link out of the pack makes the install fail.
TEST(CodegenToolchain, ZipEntriesStayInsideThePack) {
  std::string tmp = MakeTemp();
  std::string make = "cd " + tmp +
                     " && python3 -c \"import zipfile,sys\n"
                     "z=zipfile.ZipFile('slip.zip','w')\n"
                     "z.writestr('bin/cmake','x')\n"
                     "z.writestr('../escaped.txt','x')\n"
                     "z.close()\n"
                     "z=zipfile.ZipFile('link.zip','w')\n"
                     "z.writestr('bin/cmake','x')\n"
                     "i=zipfile.ZipInfo('bin/outside')\n"
                     "i.create_system=3\n"
                     "i.external_attr=0o120777<<16\n"
                     "z.writestr(i,'/etc')\n"
                     "z.close()\"";
  ASSERT_EQ(system(make.c_str()), 0);
  // Once with each unpacker, since the two handle odd entry names in their own ways.
  for (const char *tool : {"unzip", "python3"}) {
    SCOPED_TRACE(tool);
    ExpectPassesInChild([&] {
      ToolchainEnv(tmp, {tool});
      char error[256];
      // The result is left open, because refusing the zip and dropping the entry are both fine.
      // What counts is that no file appears above the pack folder.
      host_ensure_toolchain_with_progress(0, (tmp + "/slip.zip").c_str(), error, sizeof(error), nullptr, nullptr);
      EXPECT_FALSE(fs::exists(tmp + "/cache/escaped.txt"));
      EXPECT_FALSE(fs::exists(tmp + "/escaped.txt"));
      int ok = host_ensure_toolchain_with_progress(0, (tmp + "/link.zip").c_str(), error, sizeof(error), nullptr,
                                                   nullptr);
      // The link entry carries the Unix type bits for a symlink to /etc. With unzip the install
      // must be refused with this message, and no link may remain in the pack folder.
      if (strcmp(tool, "unzip") == 0) {
        EXPECT_EQ(ok, 0);
        EXPECT_STREQ(error, "The toolchain zip holds links that lead outside the pack; nothing was installed.");
        EXPECT_FALSE(fs::is_symlink(tmp + "/cache/offline/bin/outside"));
      }
    });
  }
  fs::remove_all(tmp);
}

// Makes tmp/name with python's zipfile from (entry, unix mode, text) rows; a
// name ending in "/" is a folder.
void MakeZip(const std::string &tmp, const std::string &name,
             const std::vector<std::tuple<std::string, int, std::string>> &entries) {
  std::string py = "import zipfile\nz=zipfile.ZipFile('" + name + "','w')\n";
  for (const auto &[entry, mode, text] : entries) {
    const bool dir = entry.back() == '/';
    // Builds the mode as octal digits: 0755 is 493, and 493/64 = 7, 493/8%8 = 5 and 493%8 = 5 give
    // back "755". The prefix makes it a regular file (0100000) or a folder (0040000). Names and
    // texts go into single quotes without escaping, so they must contain no quote or backslash.
    py += "i=zipfile.ZipInfo('" + entry + "')\ni.create_system=3\ni.external_attr=(0o" +
          (dir ? "04" : "10") + "0000|0o" + std::to_string(mode / 64) + std::to_string(mode / 8 % 8) +
          std::to_string(mode % 8) + ")<<16" + (dir ? "|0x10" : "") + "\nz.writestr(i,'" + text + "')\n";
  }
  py += "z.close()\n";
  WriteFile(tmp + "/make.py", py);
  ASSERT_EQ(system(("cd " + tmp + " && python3 make.py").c_str()), 0);
}

// Every unpacked file and folder loses the write bits of group and others,
// whatever modes the zip gives, with each unpacker.
TEST(CodegenToolchain, UnpackedPackIsWritableOnlyByItsOwner) {
  std::string tmp = MakeTemp();
  MakeZip(tmp, "open.zip",
          {{"bin/", 0777, ""},
           {"bin/cmake", 0777, "x"},
           {"bin/clang", 0775, "x"},
           {"env.sh", 0666, "true"},
           {"python/", 0777, ""},
           {"python/bin/python3", 0757, "x"}});
  for (const char *tool : {"unzip", "python3"}) {
    SCOPED_TRACE(tool);
    ExpectPassesInChild([&] {
      ToolchainEnv(tmp, {tool});
      char error[256] = "";
      const std::string target = tmp + "/cache/offline";
      ASSERT_EQ(extract_zip((tmp + "/open.zip").c_str(), target.c_str(), error, sizeof(error)), 1) << error;
      // The empty entry checks the pack folder itself, which does not come from the zip.
      for (const char *entry : {"", "bin", "bin/cmake", "bin/clang", "env.sh", "python", "python/bin/python3"}) {
        struct stat st;
        ASSERT_EQ(lstat((target + "/" + entry).c_str(), &st), 0) << entry;
        // The mask 022 holds the write bits of group and others. The zip sets one or both of them
        // on each entry, so a mode copied as it is would fail.
        EXPECT_EQ(st.st_mode & 022, 0u) << entry << std::oct << " mode " << st.st_mode;
        // Removing write access must not cost the owner's execute bit, or the unpacked CMake could
        // not be started.
        if (strcmp(entry, "bin/cmake") == 0) {
          EXPECT_NE(st.st_mode & S_IXUSR, 0u);
        }
      }
    });
  }
  fs::remove_all(tmp);
}

// The unpacked pack that plays the already installed one; its bin/cmake is compared afterwards to
// show that it was not touched.
const std::string kPackSource = std::string(test_paths::kSourceDir) + "/tests/fixtures/toolchain_pack/cmake-clang-v1";

// A failed or refused unpack leaves the pack installed in the same folder,
// and its message names the cause.
TEST(CodegenToolchain, FailedUnpackKeepsTheInstalledPackAndSaysWhy) {
  std::string tmp = MakeTemp();
  // A proper zip with a tool inside but no bin/cmake, which is the file that makes a folder count
  // as a pack.
  MakeZip(tmp, "nocmake.zip", {{"bin/clang", 0755, "x"}});
  WriteFile(tmp + "/text.zip", "not a zip at all\n");
  // A tar archive in a zip's name whose file another user owns: tar, run by
  // root, gives the files their owners back.
  ASSERT_EQ(system(("cd " + tmp +
                    " && python3 -c \"import tarfile,io\n"
                    "t=tarfile.open('foreign.zip','w')\n"
                    "i=tarfile.TarInfo('bin/cmake')\n"
                    "i.size=1\n"
                    "i.mode=0o755\n"
                    "i.uid=54321\n"
                    "t.addfile(i,io.BytesIO(b'x'))\n"
                    "t.close()\"")
                       .c_str()),
            0);
  struct Case {
    const char *name, *zip;
    std::vector<std::string> tools;
    std::string target, error;
  } const kCases[] = {
      {"not a zip", "text.zip", {"tar", "unzip", "python3"}, "offline",
       "The picked file is not a zip archive: " + tmp + "/text.zip"},
      {"no unzip", "../pack.zip", {"tar"}, "offline",
       "Failed to extract the toolchain zip: no unzip program was found. Install unzip (e.g. sudo apt install "
       "unzip) and try again."},
      {"no pack inside", "nocmake.zip", {"unzip"}, "offline",
       "The zip did not contain a cmake-clang-v1 pack (no bin/cmake); nothing was installed."},
      {"cannot create the folder", "../pack.zip", {"unzip"}, "file/offline",
       "Could not create the toolchain folder " + tmp + "/cache/file: Not a directory"},
      {"files of another user", "foreign.zip", {"tar"}, "offline",
       "The toolchain zip holds files owned by another user; nothing was installed."},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    if (strcmp(c.name, "files of another user") == 0 && geteuid() != 0) continue;  // only root restores owners
    // Both folders are made anew for each case. Tools left from an earlier case would still be on
    // the PATH, and the "no unzip" case would then find one.
    fs::remove_all(tmp + "/cache");
    fs::remove_all(tmp + "/tools");
    const std::string target = tmp + "/cache/" + c.target;
    fs::create_directories(tmp + "/cache");
    // For the other target, "file/offline", a plain file is put where a folder is needed, so
    // creating the pack folder fails with "Not a directory".
    if (c.target == "offline")
      fs::copy(kPackSource, target, fs::copy_options::recursive);
    else
      WriteFile(tmp + "/cache/file", "");
    ExpectPassesInChild([&] {
      char error[256] = "";
      ToolchainEnv(tmp, c.tools);
      // A leading "../" marks a zip from the fixtures, and skipping three characters removes it:
      // "../pack.zip" becomes pack.zip there. Other names lie in tmp.
      std::string zip = c.zip[0] == '.' ? kFixtures + "/" + (c.zip + 3) : tmp + "/" + c.zip;
      EXPECT_EQ(extract_zip(zip.c_str(), target.c_str(), error, sizeof(error)), 0);
      EXPECT_EQ(error, c.error);
      if (c.target == "offline") {
        EXPECT_EQ(ReadFile(target + "/bin/cmake"), ReadFile(kPackSource + "/bin/cmake"));
        EXPECT_TRUE(fs::exists(target + "/env.sh"));
      }
      // Nothing is left beside it.
      std::vector<std::string> names;
      for (const auto &e : fs::directory_iterator(tmp + "/cache")) names.push_back(e.path().filename());
      // Lists the cache folder itself, so a half-unpacked folder or a backup beside the pack would
      // show up as a second name.
      EXPECT_EQ(names, std::vector<std::string>{c.target == "offline" ? "offline" : "file"});
    });
  }
  fs::remove_all(tmp);
}

// Checks that the host part of the address is judged as a whole. Names that merely begin with a
// loopback address, a loopback name in front of an @, an octet of 256 and a port with a letter are
// all refused. An https address gives false as well, since the question is only about plain http.
TEST(CodegenToolchain, PlainHttpOnlyToThisMachine) {
  struct Case {
    const char *url;
    bool loopback;
  } const kCases[] = {
      {"http://127.0.0.1:8080/x", true},
      {"http://127.1.2.3/", true},
      {"http://localhost/x", true},
      {"http://localhost:99", true},
      {"http://[::1]:8080/x", true},
      {"http://127.0.0.1.example.net/", false},
      {"http://localhost:@example.net/", false},
      {"http://localhost.example.net/", false},
      {"http://127.0.0.1@example.net/", false},
      {"http://[::1].example.net/", false},
      {"http://[::1]@example.net/", false},
      {"http://127.0.0.256/", false},
      {"http://127.0.0.1:80x/", false},
      {"http://example.net/127.0.0.1", false},
      {"https://127.0.0.1/", false},
      {"", false},
  };
  for (const Case &c : kCases) EXPECT_EQ(codegen_loopback_http(c.url), c.loopback) << c.url;
}

// The parts are compared as numbers, so 1.10 is newer than 1.9. A leading v is ignored, an extra
// part makes a version newer (1.4 to 1.4.1), and equal versions are not an update.
TEST(CodegenToolchain, VersionOrder) {
  struct Case {
    const char *installed, *latest;
    bool newer;
  };
  const Case kCases[] = {{"v1.4", "1.10", true}, {"1.4", "1.4.1", true}, {"1.4.1", "1.4", false},
                         {"1.4", "v1.4", false}, {"", "", false},        {"1.9", "1.10", true},
                         {"2.0", "1.99", false}, {"1.4-rc1", "1.4-rc2", true}};
  for (const Case &c : kCases)
    EXPECT_EQ(quillfen_toolchain_version_newer(c.installed, c.latest), c.newer) << c.installed << " < " << c.latest;
}

TEST(CodegenToolchain, JsonStringsAndChecksumLines) {
  struct JsonCase {
    const char *json, *key, *want;
  };
  const JsonCase kJson[] = {
      {R"({"tag_name":"v1.5","x":1})", "tag_name", "v1.5"},
      {R"({"tag_name" : "v1.5"})", "tag_name", ""},
      {R"({"version":"a\"b\\c\u0041\u0001\n"})", "version", "a\"b\\cA?\n"},
      {R"({"version":""})", "version", ""},
  };
  for (const JsonCase &c : kJson) {
    char out[64];
    // True is returned only for a non-empty value. A missing key and an empty string look the same
    // to the caller, and both leave out empty.
    EXPECT_EQ(json_get_string(c.json, c.key, out, sizeof(out)), c.want[0] != 0) << c.json;
    EXPECT_STREQ(out, c.want) << c.json;
  }
  const std::string digest(64, 'a');
  struct SumsCase {
    std::string text;
    bool listed;
  };
  // Both separators of the checksum format are accepted, two blanks or a blank and a star, as are
  // CR LF and a last line without an ending. The file name must match to its end, so ".sig" does
  // not count, and the digest must be hexadecimal.
  const SumsCase kSums[] = {
      {digest + "  cmake-clang-v1-linux-x64.zip\n", true},
      {digest + " *cmake-clang-v1-linux-x64.zip\r\n", true},
      {"x\n" + digest + "  other.zip\n" + digest + "  cmake-clang-v1-linux-x64.zip", true},
      {digest + "  cmake-clang-v1-linux-x64.zip.sig\n", false},
      {std::string(64, 'z') + "  cmake-clang-v1-linux-x64.zip\n", false},
  };
  for (const SumsCase &c : kSums) {
    uint8_t out[32];
    EXPECT_EQ(quillfen_sha256sums_lookup(c.text.c_str(), "cmake-clang-v1-linux-x64.zip", out), c.listed) << c.text;
  }
}

// ---- Download from a release service on this machine

class CodegenDownload : public testing::Test {
 protected:
  // Starts one server for all download tests. The "good" tree has two releases, "altered" has one
  // byte added to the zip under the old digest, and "nosums" has no checksum file. Each refusal
  // thus has a tree that differs in one point.
  static void SetUpTestSuite() {
    s_root = MakeTemp();
    std::string zip = ReadFile(kFixtures + "/pack.zip");
    uint8_t d[32];
    char hex[65];
    sha256_compute(zip.data(), zip.size(), d);
    sha256_hex(d, hex);
    std::string line = std::string(hex) + "  cmake-clang-v1-linux-x64.zip\n";
    for (const char *tag : {"v1.4", "v1.5"}) {
      WriteFile(s_root + "/good/" + tag + "/cmake-clang-v1-linux-x64.zip", zip);
      // The first line has no valid digest, so the lookup has to pass over it and go on to the
      // right one.
      WriteFile(s_root + "/good/" + tag + "/SHA256SUMS", "0000  other\n" + line);
    }
    WriteFile(s_root + "/altered/v1.4/cmake-clang-v1-linux-x64.zip", zip + "x");
    WriteFile(s_root + "/altered/v1.4/SHA256SUMS", line);
    WriteFile(s_root + "/nosums/v1.4/cmake-clang-v1-linux-x64.zip", zip);
    WriteFile(s_root + "/api/latest.json", R"({"tag_name":"v1.5","name":"newest"})");
    s_log = s_root + "/server.log";
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The order counts: stdout is opened on the log first and stderr is then made a copy of it, so
    // both end up in the same file.
    posix_spawn_file_actions_addopen(&fa, 1, s_log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_adddup2(&fa, 1, 2);
    // Port 0 lets the system pick a free port, and -u turns off buffering so that the line naming
    // the port reaches the log at once.
    const char *argv[] = {"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                          s_root.c_str(), nullptr};
    posix_spawnp(&s_server, "python3", &fa, nullptr, (char *const *)argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    testtime::WaitUntil([] {
      std::string log = ReadFile(s_log);
      // Six characters, " port ", are skipped to reach the number. If it does not appear in time,
      // s_port stays 0 and SetUp fails each test with the log as its message.
      size_t at = log.find(" port ");
      if (at != std::string::npos) s_port = atoi(log.c_str() + at + 6);
      return s_port != 0;
    }, 60);
  }
  static void TearDownTestSuite() {
    // The check matters because s_server starts as -1, and kill with -1 would signal every process
    // this user may signal. The wait then collects the ended server.
    if (s_server > 0) {
      kill(s_server, SIGTERM);
      waitpid(s_server, nullptr, 0);
    }
    fs::remove_all(s_root);
  }
  void SetUp() override { ASSERT_GT(s_port, 0) << ReadFile(s_log); }
  static std::string Url(const std::string &path, int port = 0) {
    return "http://127.0.0.1:" + std::to_string(port ? port : s_port) + "/" + path;
  }
  // Counts the GET lines the server has logged so far. The log grows over the whole suite, so
  // compare two counts and not one absolute number.
  static size_t Requests() {
    std::string log = ReadFile(s_log);
    size_t n = 0;
    for (size_t at = 0; (at = log.find("\"GET ", at)) != std::string::npos; at++) n++;
    return n;
  }

  static std::string s_root, s_log;
  static pid_t s_server;
  static int s_port;
};
std::string CodegenDownload::s_root, CodegenDownload::s_log;
pid_t CodegenDownload::s_server = -1;
int CodegenDownload::s_port = 0;

// Lets the system choose a free loopback port and closes the socket again. Nothing listens there,
// so a connection is refused and curl ends with exit code 7.
int ClosedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  bind(fd, (sockaddr *)&a, sizeof(a));
  getsockname(fd, (sockaddr *)&a, &len);
  close(fd);
  return ntohs(a.sin_port);
}

TEST_F(CodegenDownload, OnlyAListedDigestInstalls) {
  struct Case {
    const char *name;
    std::string base;
    int mode;
    bool ok;
    const char *error;  // the start of the error text
  };
  // Mode 0 refuses to download, mode 1 takes release v1.4, and mode 2 first asks the API address
  // for the newest tag, here v1.5. A zip is installed only if a checksum file was found and lists
  // its digest.
  const Case kCases[] = {
      {"listed", Url("good"), 1, true, ""},
      {"update takes the newest", Url("good"), 2, true, ""},
      {"altered", Url("altered"), 1, false, "The downloaded toolchain does not match its release's SHA-256"},
      {"no SHA256SUMS", Url("nosums"), 1, false, "The toolchain download could not be checked: release v1.4"},
      {"closed port", Url("good", ClosedPort()), 1, false,
       "Toolchain download failed (curl exit 7). Check your network, or pick a cmake-clang-v1 zip you downloaded."},
      {"no consent", Url("good"), 0, false, "No portable toolchain found. Enable download"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    std::string tmp = MakeTemp();
    // Taken before the child starts, as a base for the "no consent" case, which must not cause a
    // single request.
    size_t before = Requests();
    ExpectPassesInChild([&] {
      ToolchainEnv(tmp, {"curl", "unzip", "python3"});
      SetEnv({{"TAVREL_TOOLCHAIN_URL", c.base.c_str()}, {"TAVREL_TOOLCHAIN_API_URL", Url("api/latest.json").c_str()}});
      Progress progress;
      char error[256] = "";
      int ok = host_ensure_toolchain_with_progress(c.mode, nullptr, error, sizeof(error), Progress::Record, &progress);
      EXPECT_EQ(ok, c.ok ? 1 : 0) << error;
      EXPECT_EQ(std::string(error).rfind(c.error, 0), 0u) << error;
      EXPECT_EQ(fs::exists(tmp + "/cache/latest/bin/cmake"), c.ok);
      // The downloaded zip must be gone in each case, after a successful install as well as after
      // a refusal.
      EXPECT_FALSE(fs::exists(tmp + "/cache/dl/cmake-clang-v1-linux-x64.zip"));
      if (!c.ok) {
        EXPECT_FALSE(fs::exists(tmp + "/cache/latest"));
        // Any child started through the host would source the env.sh of an installed pack. Running
        // one here shows that nothing from a refused download was executed.
        ChildLines({"/bin/sh", "-c", "true"});
        EXPECT_FALSE(fs::exists(tmp + "/env_sh.log")) << "env.sh ran";
      } else {
        EXPECT_EQ(progress.texts.back(), "Toolchain ready");
      }
    });
    if (strcmp(c.name, "no consent") == 0) {
      EXPECT_EQ(Requests(), before);
    }
    if (strcmp(c.name, "update takes the newest") == 0) {
      // The release path in the server log proves that the tag from the API answer was used for
      // the download address.
      EXPECT_NE(ReadFile(s_log).find("GET /good/v1.5/cmake-clang-v1-linux-x64.zip"), std::string::npos);
    }
    fs::remove_all(tmp);
  }
}

TEST_F(CodegenDownload, UpdateCheckRunsOffTheCallingThread) {
  std::string tmp = MakeTemp();
  ExpectPassesInChild([&] {
    ToolchainEnv(tmp, {"curl", "unzip"});
    SetEnv({{"TAVREL_TOOLCHAIN_API_URL", Url("api/latest.json").c_str()}});
    char error[256];
    // Installs from a local zip first, since an update check needs an installed version to compare
    // with.
    ASSERT_EQ(host_ensure_toolchain_with_progress(0, (kFixtures + "/pack.zip").c_str(), error, sizeof(error), nullptr,
                                                  nullptr),
              1)
        << error;
    char installed[64], latest[64];
    // The first call only starts the check and returns 0 at once, so that the launcher does not
    // stall on the network. After the wait, the same call gives the stored answer.
    EXPECT_EQ(host_toolchain_update_available(installed, sizeof(installed), latest, sizeof(latest)), 0);
    quillfen_toolchain_wait_update_check();
    EXPECT_EQ(host_toolchain_update_available(installed, sizeof(installed), latest, sizeof(latest)), 1);
    // The installed version comes from the pack and has no v, while the newest is the release tag
    // as published. The comparison accepts both forms.
    EXPECT_STREQ(installed, "1.4");
    EXPECT_STREQ(latest, "v1.5");
    EXPECT_FALSE(fs::exists(tmp + "/cache/dl/latest.json"));
  });
  fs::remove_all(tmp);
}

}  // namespace
