// The program's start-up: the command line, the generated config.ini, the
// setup build's stop at the console start, the exit and crash reports, and
// the steps of the start-up on their own.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_audio.h"
#include "host/host_descriptor.h"
#include "host/host_main.h"
#include "host/host_startup.h"
#include "host/host_video.h"
#include "host/qor_config.h"
#include "host_test_env.h"
#include "runtime/common_rtl.h"
#include "support/testdata.h"

namespace {

namespace fs = std::filesystem;
using hostenv::ReadFile;
using hostenv::ScopedCwd;
using hostenv::ScopedEnv;
using hostenv::TempDir;
using hostenv::WriteFile;

const char kSetupMessage[] =
    "Error: This is a setup build with no recompiled game code.\n"
    "Start it with --launcher and use \"Generate & rebuild\" with your own ROM; the rebuilt executable in build/ "
    "is the playable one.\n";

// status is the exit code when exited is set and the negated signal number otherwise, such as -11
// for a segmentation fault. The starting values stay when the program could not be started.
struct RunResult {
  bool exited = false;
  int status = -1;
  std::string out, err;
};

// A copy of the program in a fresh folder (the program anchors itself to its
// own folder, which must not be the build folder), run with a bare
// environment: the dummy SDL drivers, no display, and PATH holding only the
// folder's bin/ (so no file chooser is found unless a test puts one there).
class Program {
 public:
  Program() {
    fs::create_directories(dir_ / "bin");
    fs::copy_file(testdata::ProgramPath(), exe());
    fs::permissions(exe(), fs::perms::owner_all);
  }
  std::string exe() const { return dir_ / "TessalineQuillfen"; }
  // The folder as the program sees it (symbolic links resolved).
  std::string dir() const { return fs::canonical(dir_.path()).string(); }
  std::string path(const std::string &rel) const { return dir_ / rel; }

  RunResult Run(const std::vector<std::string> &args, const std::vector<std::string> &extra_env = {},
                const std::string &cwd = "") const {
    std::vector<std::string> env = {"PATH=" + path("bin"), "HOME=" + dir_.path(), "SDL_VIDEODRIVER=dummy",
                                    "SDL_AUDIODRIVER=dummy"};
    // An extra entry of the form NAME=value replaces the default of that name. A bare NAME only
    // removes it: SDL_VIDEODRIVER without = takes the dummy driver out and puts nothing back.
    // Without the erase the list would hold a replaced name twice.
    for (const std::string &e : extra_env) {
      std::string name = e.substr(0, e.find('='));
      std::erase_if(env, [&](const std::string &v) { return v.rfind(name + "=", 0) == 0; });
      if (e.find('=') != std::string::npos) env.push_back(e);
    }
    std::string out_file = path("stdout.txt"), err_file = path("stderr.txt");
    RunResult r;
    pid_t pid = hostenv::SpawnLogged(exe(), args, env, out_file, err_file, cwd.empty() ? dir_.path() : cwd);
    if (pid < 0) return r;
    int status = 0;
    // A signal to the test can break off the wait with EINTR before the child has ended; the wait
    // is then taken up again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    r.exited = WIFEXITED(status);
    r.status = r.exited ? WEXITSTATUS(status) : -WTERMSIG(status);
    r.out = ReadFile(out_file);
    r.err = ReadFile(err_file);
    // The logs live in the program's folder, so they are removed once read and do not turn up
    // among the files a test looks for.
    fs::remove(out_file);
    fs::remove(err_file);
    return r;
  }

 private:
  TempDir dir_;
};

std::vector<std::string> Breadcrumbs(const std::string &err) {
  std::vector<std::string> crumbs;
  std::istringstream in(err);
  for (std::string line; std::getline(in, line);) {
    // Keeps the text after the bracketed opening: [host +N] rom loaded: 32768 bytes becomes rom
    // loaded: 32768 bytes. Lines that open otherwise, such as the usage text, are dropped.
    if (line.rfind("[host +", 0) != 0) continue;
    size_t at = line.find("] ");
    if (at != std::string::npos) crumbs.push_back(line.substr(at + 2));
  }
  return crumbs;
}

// Whether every prefix occurs as the start of a line, in this order.
bool InOrder(const std::vector<std::string> &lines, const std::vector<std::string> &prefixes, std::string *why) {
  // The position only moves forward, and past each match, so one line cannot serve two prefixes.
  // Lines in between are allowed: for the prefixes a, c the list a, b, c passes and c, a does not.
  size_t at = 0;
  for (const std::string &p : prefixes) {
    while (at < lines.size() && lines[at].rfind(p, 0) != 0) at++;
    if (at == lines.size()) {
      *why = "missing or out of order: " + p;
      return false;
    }
    at++;
  }
  return true;
}

int CountOf(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

std::vector<std::string> CrashCopies(const std::string &dir) {
  std::vector<std::string> copies;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("crash_report_", 0) == 0) copies.push_back(e.path());
  return copies;
}

// ---------------------------------------------------------------- the program

TEST(ProgramCommandLine, HelpAndRefusedOptions) {
  // One folder serves all the cases: a refused option or a request for help writes no config.ini,
  // and the last check of each round would show one left behind.
  Program p;
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // must appear on standard error
  } cases[] = {
      {{"--help"}, 0, "usage: " + p.exe() + " [options] [<rom>]\n"},
      {{"-h"}, 0, "  --help, -h            this message.\n"},
      {{"--bogus"}, 2, "unknown option: --bogus\n\nusage: "},
      {{"x.sfc", "--bogus"}, 2, "unknown option: --bogus\n"},
      {{"--launcher", "--no-launcher"}, 2, "--launcher and --no-launcher are mutually exclusive\n"},
      {{"--coverage-capture=maybe"}, 2, "--coverage-capture requires on or off\n"},
      {{"--config"}, 2, "--config requires a path\n"},
  };
  for (const Case &c : cases) {
    std::string name = testing::PrintToString(c.args);
    RunResult r = p.Run(c.args);
    EXPECT_TRUE(r.exited) << name;
    EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
    EXPECT_NE(r.err.find(c.err), std::string::npos) << name << "\n" << r.err;
    EXPECT_FALSE(hostenv::Exists(p.path("config.ini"))) << name << ": nothing is written before the options pass";
  }
}

TEST(ProgramConfig, GeneratesTheDefaultFileOnce) {
  Program p;
  // No ROM is named and PATH holds no file chooser, so the run ends with 1, but only after the
  // configuration has been written.
  RunResult r = p.Run({});
  EXPECT_EQ(r.status, 1) << "no ROM to be had\n" << r.err;
  EXPECT_NE(r.out.find("[config.ini] Generated config.ini in the anchored directory\n"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(p.path("config.ini")), kDefaultConfigIniContent);
  EXPECT_NE(r.err.find("\nYou must legally own a copy of Tessaline.\n"), std::string::npos) << r.err;

  // A file that is there is read, not replaced.
  WriteFile(p.path("config.ini"), "[Sound]\nVolume = 40\n");
  // The second run is in the same folder. The short text differs from the default, so a rewrite or
  // an addition would show in the comparison.
  r = p.Run({});
  EXPECT_EQ(r.out.find("Generated"), std::string::npos) << r.out;
  EXPECT_EQ(ReadFile(p.path("config.ini")), "[Sound]\nVolume = 40\n");
}

TEST(ProgramConfig, AnchorsToItsOwnFolder) {
  Program p;
  TempDir elsewhere;
  // The working folder and the program's folder differ here, which tells anchoring apart from
  // merely writing to where the program was started.
  RunResult r = p.Run({}, {}, elsewhere.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_TRUE(hostenv::Exists(p.path("config.ini")));
  EXPECT_FALSE(hostenv::Exists(elsewhere / "config.ini"));
  std::string why;
  EXPECT_TRUE(InOrder(Breadcrumbs(r.err), {"config dir anchored: " + p.dir() + " (exe-dir anchor: ok)"}, &why))
      << why << "\n" << r.err;
}

TEST(ProgramConfig, AnotherConfigFileIsNotCreated) {
  Program p;
  TempDir work;
  // A relative --config path is taken from the folder the program was started in: the warning
  // names other.ini in the work folder, not a file beside the program. A named file that is
  // missing gives a warning and is not created, and the default file is not made either.
  RunResult r = p.Run({"--config", "other.ini"}, {}, work.path());
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(r.out.find("Generated"), std::string::npos) << r.out;
  EXPECT_FALSE(hostenv::Exists(p.path("config.ini")));
  EXPECT_FALSE(hostenv::Exists(work / "config.ini"));
  EXPECT_FALSE(hostenv::Exists(work / "other.ini"));
  EXPECT_NE(r.err.find("Warning: Unable to read config file " + (work / "other.ini") + "\n"), std::string::npos)
      << r.err;
}

TEST(ProgramConfig, TooManyGamepadBindingsWarnAndTheProgramStarts) {
  Program p;
  std::string text = "[GamepadMap]\n";
  for (int i = 0; i < 90; i++)
    text += "Controls = DpadUp, DpadDown, DpadLeft, DpadRight, Back, Start, B, A, Y, X, L1, R1\n";
  WriteFile(p.path("config.ini"), text);
  RunResult r = p.Run({"--no-launcher", testdata::TestRom("nmi_counter")});
  EXPECT_TRUE(r.exited);
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(CountOf(r.err, "Too many joypad keys"), 1) << r.err;
  EXPECT_NE(r.err.find("config.ini:87: Too many joypad keys; the rest are ignored\n"), std::string::npos) << r.err;
  std::string why;
  EXPECT_TRUE(InOrder(Breadcrumbs(r.err), {"config parsed: ", "rom loaded: 32768 bytes"}, &why)) << why << "\n" << r.err;
  EXPECT_NE(r.err.find(kSetupMessage), std::string::npos) << "the start-up goes on to the console\n" << r.err;
}

TEST(ProgramSetupBuild, StopsAtTheConsoleStart) {
  Program p;
  const std::string rom = testdata::TestRom("nmi_counter");
  // Prefixes in the order the start-up reaches them. The same list is held against standard error
  // and against the report, so both have to tell the same story.
  const std::vector<std::string> crumbs = {
      "host_report: Tessaline 3.2.2",
      "config dir anchored: ",
      "config parsed: output=0 new_renderer=1 scale=3 fullscreen=0 audio=1 freq=32000 samples=512",
      "rom resolved: " + rom,
      "SDL init ok: video=dummy audio=dummy",
      "rom loaded: 32768 bytes",
      "FATAL: This is a setup build with no recompiled game code.",
  };
  struct Case {
    const char *name;
    std::vector<std::string> args;
  } cases[] = {
      {"--no-launcher", {"--no-launcher", rom}},
      {"the dummy video driver skips the launcher", {rom}},
      {"--rom", {"--rom", rom, "--no-launcher"}},
  };
  for (const Case &c : cases) {
    // The cases share a folder, so copies from an earlier round go first; otherwise the count of
    // one at the end would be wrong from the second case on.
    for (const std::string &copy : CrashCopies(p.path(""))) fs::remove(copy);
    RunResult r = p.Run(c.args);
    EXPECT_TRUE(r.exited) << c.name;
    EXPECT_EQ(r.status, 1) << c.name << "\n" << r.err;
    EXPECT_NE(r.err.find(kSetupMessage), std::string::npos) << c.name << "\n" << r.err;
    std::string why;
    EXPECT_TRUE(InOrder(Breadcrumbs(r.err), crumbs, &why)) << c.name << ": " << why << "\n" << r.err;
    EXPECT_EQ(r.err.find("not built yet; starting as with --no-launcher"), std::string::npos) << c.name;

    // With exceptions switched off a bad text gives a discarded value, which the next line turns
    // into a failure naming the case. That check has to be fatal, as the fields are read straight
    // after.
    nlohmann::json report = nlohmann::json::parse(ReadFile(p.path("last_run_report.json")), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << c.name << ": the report is not JSON";
    EXPECT_EQ(report["reason"], "atexit") << c.name;
    EXPECT_EQ(report["fatal"].get<std::string>().rfind("This is a setup build", 0), 0u) << c.name;
    std::vector<std::string> msgs;
    for (const auto &e : report["breadcrumbs"]["events"]) msgs.push_back(e["msg"]);
    EXPECT_TRUE(InOrder(msgs, crumbs, &why)) << c.name << ": report breadcrumbs " << why;
    EXPECT_EQ(CrashCopies(p.path("")).size(), 1u) << c.name << ": a fatal error keeps a copy";
  }
}

TEST(ProgramSetupBuild, OpensTheLauncherOnceAndEndsWhenItCloses) {
  Program p;
  // Without the dummy video driver the launcher opens (on SDL's offscreen
  // driver when there is no display); its smoke limit closes it. The GL
  // driver's own allocations outlive the run.
  RunResult r = p.Run({testdata::TestRom("nmi_counter")},
                      {"SDL_VIDEODRIVER", "ZEZ_SMOKE_FRAMES=3", "ASAN_OPTIONS=detect_leaks=0"});
  EXPECT_EQ(CountOf(r.err, "launcher: opening GUI\n"), 1) << r.err;
  // Two endings are accepted. Action 2 goes with a launcher that could not open its window, and
  // the program ends with 1; action 1 is the launcher closing, and the program ends with 0.
  if (CountOf(r.err, "launcher: action=2 rom=(none)\n") == 1) {
    // No OpenGL: the program stops with the no-window message.
    EXPECT_EQ(r.status, 1) << r.err;
  } else {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(CountOf(r.err, "launcher: action=1 rom=(none)\n"), 1) << r.err;
    EXPECT_EQ(CountOf(r.err, "exit: player quit from the launcher\n"), 1) << r.err;
  }
  EXPECT_EQ(CountOf(r.err, "rom resolved: "), 0) << r.err;
}

TEST(ProgramCrash, SignalLeavesAReport) {
  struct Case {
    const char *signal;
    int number;
  } cases[] = {{"SEGV", 11}, {"ABRT", 6}};
  for (const Case &c : cases) {
    Program p;
    // The program waits for the file chooser; the chooser signals the program.
    WriteFile(p.path("bin/zenity"), std::string("#!/bin/sh\nkill -") + c.signal + " $PPID\nexit 1\n");
    fs::permissions(p.path("bin/zenity"), fs::perms::owner_all);
    // Replaces Run's default PATH. The folder's bin comes first, so the script made above is found
    // before an installed chooser; no ROM is given, so the program has to ask for one.
    RunResult r = p.Run({}, {"PATH=" + p.path("bin") + ":/usr/bin:/bin"});
    EXPECT_TRUE(r.exited) << c.signal << ": ended by the handler, not by the signal";
    // The shell's convention for a death by signal, here an ordinary exit code: 139 for SEGV and
    // 134 for ABRT.
    EXPECT_EQ(r.status, 128 + c.number) << c.signal << "\n" << r.err;
    std::string line = "\n*** CRASH (signal " + std::to_string(c.number) + ") in recomp func: (none) ***\n";
    // Searching for the two pieces joined proves that the register line follows the crash line
    // directly.
    EXPECT_NE(r.err.find(line + "  CpuState: A="), std::string::npos) << c.signal << "\n" << r.err;
    EXPECT_NE(r.err.find("Recomp call stack (0 deep):\n"), std::string::npos) << c.signal;
    nlohmann::json report = nlohmann::json::parse(ReadFile(p.path("last_run_report.json")), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << c.signal;
    EXPECT_EQ(report["reason"], "signal") << c.signal;
    EXPECT_EQ(CrashCopies(p.path("")).size(), 1u) << c.signal;
  }
}

// ---------------------------------------------------------------- start-up steps

TEST(StartupDescriptor, RefusedWithoutNameOrGameInfo) {
  // The record may be all zero, since in its case it is the missing display name that has to be
  // refused. Each descriptor lacks one of the two fields, so both checks are needed to pass.
  static const RtlGameInfo info = {};
  SnesDesktopDescriptor no_info = {};
  no_info.display_name = "X";
  SnesDesktopDescriptor no_name = {};
  no_name.game_info = &info;
  struct Case {
    const char *name;
    const SnesDesktopDescriptor *game;
  } cases[] = {{"null", nullptr}, {"no game info", &no_info}, {"no display name", &no_name}};
  for (const Case &c : cases) {
    char arg0[] = "prog";
    char *argv[] = {arg0, nullptr};
    testing::internal::CaptureStderr();
    // The call is made inside the test process, so a refusal has to come back as a return value;
    // an exit would end the tests.
    int rc = quillfen_desktop_main(c.game, 1, argv);
    EXPECT_EQ(rc, 2) << c.name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "quillfen_desktop_main: descriptor needs display_name and game_info\n")
        << c.name;
  }
}

TEST(StartupEnvironment, HostGetenvTriesBothPrefixes) {
  SnesDesktopDescriptor game = {};
  game.env_prefix = "TQE";
  // The descriptor is a local variable, so the global pointer is put back before the test returns;
  // otherwise it would point at a dead object.
  const SnesDesktopDescriptor *saved = g_host_startup.game;
  g_host_startup.game = &game;
  struct Case {
    const char *name, *framework, *prefixed, *want;
  } cases[] = {
      {"framework name first", "a", "b", "a"},
      {"an empty framework value falls back", "", "b", "b"},
      {"the prefixed name alone", nullptr, "b", "b"},
      {"empty everywhere", "", "", nullptr},
      {"unset everywhere", nullptr, nullptr, nullptr},
  };
  for (const Case &c : cases) {
    ScopedEnv f("QUILLFEN_ENTRY_TEST", c.framework), g("TQE_ENTRY_TEST", c.prefixed);
    const char *got = HostGetenv("ENTRY_TEST");
    EXPECT_STREQ(got, c.want) << c.name;
  }
  {
    ScopedEnv g("TQE_ENTRY_TEST", "b");
    game.env_prefix = nullptr;
    EXPECT_EQ(HostGetenv("ENTRY_TEST"), nullptr) << "no prefix, no second name";
  }
  // The 9 characters of QUILLFEN_ and 90 more make 99. The variable exists under its full name, so
  // null shows that the length was refused. The prefix is still null here, so no second name is
  // tried.
  std::string long_name(90, 'N');
  ScopedEnv f(("QUILLFEN_" + long_name).c_str(), "x");
  EXPECT_EQ(HostGetenv(long_name.c_str()), nullptr) << "a name that does not fit is not cut";
  g_host_startup.game = saved;
}

TEST(StartupFolders, SwitchDirectoryLooksTwoFoldersUp) {
  struct Case {
    const char *name;
    // An empty entry puts config.ini in the root itself. Seen from a/b/c that is three folders up
    // (a/b, a, root), one more than the search goes, so the working folder stays.
    std::vector<std::string> configs;  // folders below the root holding config.ini
    std::string want;                  // where the working folder ends, below the root
  } cases[] = {
      {"here", {"a/b/c", "a/b"}, "a/b/c"},
      {"parent", {"a/b"}, "a/b"},
      {"grandparent", {"a"}, "a"},
      {"parent before grandparent", {"a", "a/b"}, "a/b"},
      {"three up is too far", {""}, "a/b/c"},
  };
  for (const Case &c : cases) {
    TempDir root;
    fs::create_directories(root / "a/b/c");
    for (const std::string &d : c.configs) WriteFile(root / (d.empty() ? "" : d + "/") + "config.ini", "");
    ScopedCwd cwd(root / "a/b/c");
    testing::internal::CaptureStdout();
    SwitchDirectory();
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(fs::current_path(), fs::canonical(root / c.want)) << c.name;
    if (c.want != "a/b/c") {
      EXPECT_EQ(out, "Found config.ini in " + fs::canonical(root / c.want).string() + "\n") << c.name;
    }
  }
}

TEST(StartupSettings, VolumeAudioAndWindowScaleAreNormalised) {
  struct Case {
    const char *name;
    const char *ini;
    // Expected values after parsing and normalising. In 16 bits 96000 would wrap to 30464, inside
    // 11025 to 48000, and 109636 to exactly 44100, so the range has to be judged on the full
    // number. A buffer of 0 has its own case because the usual test n & (n - 1) gives 0 for it as
    // for a power of two. The gain is the volume scaled to 128: 50 * 128 / 100 is 64.
    unsigned freq, channels, samples, scale, volume;
    int gain;
  } cases[] = {
      {"defaults", "", 32040, 2, 512, 2, 100, 128},
      {"rate below the range", "[Sound]\nAudioFreq = 8000\n", 44100, 2, 512, 2, 100, 128},
      {"rates at the ends stay", "[Sound]\nAudioFreq = 48000\n", 48000, 2, 512, 2, 100, 128},
      {"lowest rate stays", "[Sound]\nAudioFreq = 11025\n", 11025, 2, 512, 2, 100, 128},
      {"96000 is above the range, not wrapped into it", "[Sound]\nAudioFreq = 96000\n", 44100, 2, 512, 2, 100, 128},
      {"65536 + 44100 is out of range too", "[Sound]\nAudioFreq = 109636\n", 44100, 2, 512, 2, 100, 128},
      {"buffer not a power of two", "[Sound]\nAudioSamples = 1000\n", 32040, 2, 2048, 2, 100, 128},
      {"buffer 0", "[Sound]\nAudioSamples = 0\n", 32040, 2, 2048, 2, 100, 128},
      {"six channels", "[Sound]\nAudioChannels = 6\n", 32040, 2, 512, 2, 100, 128},
      {"mono stays", "[Sound]\nAudioChannels = 1\n", 32040, 1, 512, 2, 100, 128},
      {"scale 0 means 2", "[Graphics]\nWindowScale = 0\n", 32040, 2, 512, 2, 100, 128},
      {"scale 25 means 10", "[Graphics]\nWindowScale = 25\n", 32040, 2, 512, 10, 100, 128},
      {"scale 4 stays", "[Graphics]\nWindowScale = 4\n", 32040, 2, 512, 4, 100, 128},
      {"volume above 100", "[Sound]\nVolume = 150\n", 32040, 2, 512, 2, 100, 128},
      {"half volume", "[Sound]\nVolume = 50\n", 32040, 2, 512, 2, 50, 64},
      {"silence", "[Sound]\nVolume = 0\n", 32040, 2, 512, 2, 0, 0},
  };
  // The mixer's gain and the window scale outlive the test: put them back.
  const Config saved_config = g_config;
  const auto saved_gain = g_host_audio.mixer_volume;
  const auto saved_scale = g_host_video.current_window_scale;
  TempDir dir;
  ScopedCwd cwd(dir.path());
  for (const Case &c : cases) {
    WriteFile(dir / "c.ini", c.ini);
    // A fresh Config for each case, since a file names only some of the keys and the last case's
    // values could otherwise stay.
    g_config = Config{};
    ParseConfigFile("c.ini");
    HostApplyVolume();
    HostNormalizeWindowAndAudio();
    EXPECT_EQ(g_config.audio_freq, c.freq) << c.name;
    EXPECT_EQ(g_config.audio_channels, c.channels) << c.name;
    EXPECT_EQ(g_config.audio_samples, c.samples) << c.name;
    EXPECT_EQ(g_host_video.current_window_scale, c.scale) << c.name;
    EXPECT_EQ(g_config.volume, c.volume) << c.name;
    EXPECT_EQ(g_host_audio.mixer_volume, c.gain) << c.name;
  }
  g_config = saved_config;
  g_host_audio.mixer_volume = saved_gain;
  g_host_video.current_window_scale = saved_scale;
}

TEST(StartupSettings, DefaultConfigText) {
  // The third descriptor gets both the menu flag and its own text, which is what shows the order
  // of preference; with the text alone its case would say nothing about the flag.
  SnesDesktopDescriptor plain = {}, menu = {}, own = {};
  menu.state_menu_keys = 1;
  own.state_menu_keys = 1;
  own.default_config = "[General]\n";
  EXPECT_STREQ(HostDefaultConfigText(nullptr), kDefaultConfigIniContent);
  EXPECT_STREQ(HostDefaultConfigText(&plain), kDefaultConfigIniContent);
  EXPECT_STREQ(HostDefaultConfigText(&menu), ConfigStateMenuIniContent());
  EXPECT_STREQ(HostDefaultConfigText(&own), "[General]\n") << "the game's own text comes first";
}

TEST(StartupSettings, DebugPortMustBeAWholePortNumber) {
  // The number may be decimal, hexadecimal or octal: 0x1F90 is 8080 and 017 is 15, while 08 fails
  // on a digit that octal lacks. Leading space and a minus sign are refused although the C
  // library's strtoul takes both, and the row of 20 nines is refused as too large.
  struct Case {
    const char *text;
    int valid;
  } cases[] = {
      {"7777", 1},  {"1", 1},       {"65535", 1}, {"0x1F90", 1}, {"017", 1},  {"0", 0},    {"65536", 0},
      {"12ab", 0},  {"-1", 0},      {" 80", 0},   {"", 0},       {"0x", 0},   {"08", 0},   {"99999999999999999999", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(HostDebugPortValid(c.text), c.valid) << "'" << c.text << "'";
  EXPECT_EQ(HostDebugPortValid(nullptr), 0);
}

TEST(StartupResumeState, OnlyTheProgramsOwnFileIsDeleted) {
  struct Case {
    const char *name;
    std::string file;    // created below the folder
    std::string given;   // the path as named on the command line
    int loaded;
    // Deletion takes two things: the state loaded, and the path leads to saves/resume.sav below
    // the working folder. The spelling with .. and . leads there and counts;
    // other/saves/resume.sav ends in the same words but is another file, so comparing the tail of
    // the path would delete a player's state.
    bool deleted;
  } cases[] = {
      {"the own restart file", "saves/resume.sav", "saves/resume.sav", 1, true},
      {"the own file spelled another way", "saves/resume.sav", "saves/../saves/./resume.sav", 1, true},
      {"a state the player named", "mine.sav", "mine.sav", 1, false},
      {"a player's file of the same name elsewhere", "other/saves/resume.sav", "other/saves/resume.sav", 1, false},
      {"the own file that did not load", "saves/resume.sav", "saves/resume.sav", 0, false},
  };
  for (const Case &c : cases) {
    TempDir dir;
    ScopedCwd cwd(dir.path());
    WriteFile(dir / c.file, "state");
    std::string given = dir / c.given;
    testing::internal::CaptureStderr();
    HostFinishResumeState(given.c_str(), c.loaded);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(hostenv::Exists(dir / c.file), !c.deleted) << c.name;
    // The message repeats the path as given, dots and all, and after a failed load it says that
    // the file was kept.
    std::string crumb = std::string("resume state ") + (c.loaded ? "loaded" : "FAILED to load (kept)") + ": " + given;
    EXPECT_NE(err.find(crumb), std::string::npos) << c.name << "\n" << err;
  }
}

}  // namespace
