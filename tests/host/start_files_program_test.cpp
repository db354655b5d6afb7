// What the program opens by name at start and exit, met through the real
// program: something other than a regular file at any of those names (a
// FIFO above all) is refused with its reason and never waited on, a ROM that
// cannot be opened is refused before rom.cfg remembers it, a remembered one
// that no longer opens is forgotten, and SIGTERM ends a box shown at start.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "support/rebuilt_program.h"
#include "support/testdata.h"
#include "support/test_time.h"

namespace {

namespace fs = std::filesystem;

// How long a start (or an exit) may take on a quiet machine, with room for
// a loaded one: a program that waits on a FIFO never ends by itself.
constexpr double kStartSeconds = 20;

// Headless, and with no file chooser on PATH.
std::vector<std::string> Headless(const rebuilt::Program &program) {
  fs::create_directories(program.path("bin"));
  return {"PATH=" + program.path("bin"), "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "QUILLFEN_RUN_FRAMES=2"};
}

bool IsFifo(const std::string &path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0 && S_ISFIFO(st.st_mode);
}

void Fifo(const std::string &path) { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0) << path; }

// Runs the program within kStartSeconds (scaled). One still running then is
// killed; *stuck says so, with where the kernel holds it (wait_for_partner:
// opening a FIFO nobody opens from the other end).
rebuilt::Result RunBounded(const rebuilt::Program &program, const std::vector<std::string> &args,
                           const std::vector<std::string> &env, std::string *stuck) {
  const pid_t pid = program.Start(args, env);
  const bool ended = pid > 0 && testtime::WaitUntil(
                                    [&] {
                                      siginfo_t info = {};
                                      return waitid(P_PID, (id_t)pid, &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                                             info.si_pid == pid;
                                    },
                                    kStartSeconds);
  stuck->clear();
  if (!ended) {
    char text[160];
    snprintf(text, sizeof(text), "still running %.0f s after the start, held by the kernel in ",
             testtime::Seconds(kStartSeconds));
    *stuck = text + hostenv::ReadFile("/proc/" + std::to_string(pid) + "/wchan");
  }
  return program.Wait(pid, ended ? kStartSeconds : 0);
}

// A text of the table with "@/" standing for the program's folder.
std::string In(const rebuilt::Program &program, std::string text) {
  for (size_t at = text.find("@/"); at != std::string::npos; at = text.find("@/", at))
    text.replace(at, 2, program.path(""));
  return text;
}

// A FIFO at each name the start or the exit opens: the program ends within
// the time with the reason (or, for the report, ends normally and writes it
// beside the FIFO), and the FIFO is left as it was.
TEST(ProgramStartFiles, AFifoAtAnyNameIsRefusedWithoutWaiting) {
  const std::string rom = testdata::TestRom("tone");
  const std::string kRefused = "[Launcher] '@/x.sfc' was not used: it is not a regular file.\n";
  const std::string kNoRom = "[Launcher] No ROM selected - exiting.\n", kOwn = "You must legally own a copy of ";
  const std::string kRan = "exit: RUN_FRAMES reached after 2 frames\n";
  const struct {
    const char *fifo;  // made in the program's folder
    const char *road;
    std::vector<std::string> args;
    std::string rom_cfg;  // written first, when not empty
    int status;
    std::vector<std::string> lines;  // in stderr, in this order
  } kCases[] = {
      {"x.sfc", "named on the command line", {"--no-launcher", "@/x.sfc"}, "", 1, {kRefused, kOwn}},
      {"x.sfc", "named by --rom", {"--no-launcher", "--rom", "@/x.sfc"}, "", 1, {kRefused, kOwn}},
      {"x.sfc", "remembered in rom.cfg", {"--no-launcher"}, "@/x.sfc\n", 1,
       {kRefused + "[Launcher] rom.cfg no longer remembers it.\n", kNoRom}},
      {"rom.cfg", "read at start", {"--no-launcher"}, "", 1,
       {"[Launcher] '@/rom.cfg' was not read: it is not a regular file.\n", kNoRom}},
      {"config.ini", "read at start", {"--no-launcher", rom}, "", 1,
       {"[config.ini] '@/config.ini' was not read: it is not a regular file.\n"}},
      {"keybinds.ini", "read at start", {"--no-launcher", rom}, "", 0,
       {"[Keybinds] '@/keybinds.ini' was not read: it is not a regular file.\n", kRan}},
      {"last_run_report.json", "written at exit", {"--no-launcher", rom}, "", 0,
       {kRan, "[post_mortem] last_run_report.json is not a regular file; the report is written to "
              "last_run_report.alt.json\n"}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string("a FIFO as ") + c.fifo + ", " + c.road);
    rebuilt::Program program;
    Fifo(program.path(c.fifo));
    if (!c.rom_cfg.empty()) hostenv::WriteFile(program.path("rom.cfg"), In(program, c.rom_cfg));
    std::vector<std::string> args;
    for (const std::string &a : c.args) args.push_back(In(program, a));
    std::string stuck;
    const rebuilt::Result r = RunBounded(program, args, Headless(program), &stuck);
    if (!stuck.empty() || !r.exited) {
      ADD_FAILURE() << stuck << "\n" << r.err;
      continue;
    }
    EXPECT_EQ(r.status, c.status) << r.err;
    std::vector<std::string> lines;
    for (const std::string &l : c.lines) lines.push_back(In(program, l));
    rebuilt::ExpectInOrder(r.err, lines);
    EXPECT_TRUE(IsFifo(program.path(c.fifo))) << "the FIFO is neither removed nor replaced";
    if (c.status != 0) EXPECT_FALSE(hostenv::Exists(program.path("rom.cfg")) && !IsFifo(program.path("rom.cfg")))
        << "nothing remembered";
    EXPECT_EQ(r.out.find("[Launcher] ROM: " + program.path("x.sfc")), std::string::npos) << r.out;
    if (std::string(c.fifo) == "last_run_report.json") {
      const auto report =
          nlohmann::json::parse(hostenv::ReadFile(program.path("last_run_report.alt.json")), nullptr, false);
      ASSERT_FALSE(report.is_discarded()) << "the report is written beside the FIFO";
      EXPECT_EQ(report["reason"], "atexit");
    }
  }
}

// A ROM that cannot be opened (no read permission, a link to nothing), is
// not a file (a folder) or holds no cartridge is refused on the command line
// and through --rom before anything is remembered: a non-zero exit with the
// reason and no usage, rom.cfg as it was. Remembered in rom.cfg it is
// forgotten, with a notice, so the next start does not refuse it again.
TEST(ProgramStartFiles, ARomThatCannotBeOpenedIsRefusedBeforeItIsRemembered) {
  const std::string good = testdata::TestRom("tone");
  const bool root = geteuid() == 0;
  struct File {
    const char *name;
    std::function<void(const std::string &path)> make;
    const char *reason;
  };
  const File kFiles[] = {
      {"unreadable.sfc",
       [&](const std::string &path) {
         hostenv::WriteFile(path, hostenv::ReadFile(good));
         fs::permissions(path, fs::perms::none);
       },
       "it cannot be opened for reading."},
      {"dangling.sfc", [](const std::string &path) { fs::create_symlink("gone.sfc", path); },
       "it cannot be opened for reading."},
      {"folder.sfc", [](const std::string &path) { fs::create_directory(path); }, "it is not a regular file."},
      {"notes.sfc", [](const std::string &path) { hostenv::WriteFile(path, std::string(24, 'x')); },
       "it is 24 bytes; a ROM has at least 32768."},
  };
  enum Road { kCommandLine, kRomOption, kRomCfg };
  for (const File &f : kFiles) {
    if (root && std::string(f.name) == "unreadable.sfc") {
      // Root reads a file of mode 000; the folder row stands in for a ROM root cannot read.
      printf("[ SKIPPED  ] %s: running as root, which reads a file of mode 000\n", f.name);
      continue;
    }
    for (Road road : {kCommandLine, kRomOption, kRomCfg}) {
      SCOPED_TRACE(std::string(f.name) +
                   (road == kCommandLine ? " on the command line" : road == kRomOption ? " by --rom" : " in rom.cfg"));
      rebuilt::Program program;
      const std::string bad = program.path(f.name);
      f.make(bad);
      const std::string remembered = road == kRomCfg ? bad + "\n" : good + "\n";
      hostenv::WriteFile(program.path("rom.cfg"), remembered);
      std::vector<std::string> args = {"--no-launcher"};
      if (road == kCommandLine) args.push_back(bad);
      if (road == kRomOption) args.insert(args.end(), {"--rom", bad});
      std::string stuck;
      const rebuilt::Result r = RunBounded(program, args, Headless(program), &stuck);
      ASSERT_TRUE(stuck.empty() && r.exited) << stuck << "\n" << r.err;
      EXPECT_NE(r.status, 0) << r.err;
      const std::string refused = "[Launcher] '" + bad + "' was not used: " + f.reason + "\n";
      if (road == kRomCfg) {
        rebuilt::ExpectInOrder(r.err, {refused + "[Launcher] rom.cfg no longer remembers it.\n",
                                       "[Launcher] No ROM selected - exiting.\n"});
        EXPECT_FALSE(hostenv::Exists(program.path("rom.cfg"))) << "forgotten";
      } else {
        rebuilt::ExpectInOrder(r.err, {refused, "You must legally own a copy of "});
        EXPECT_EQ(hostenv::ReadFile(program.path("rom.cfg")), remembered) << "rom.cfg unchanged";
      }
      EXPECT_EQ(r.out.find("[Launcher] ROM: "), std::string::npos) << r.out;
      EXPECT_EQ(r.err.find("usage: "), std::string::npos) << "no usage after a refused file\n" << r.err;
      EXPECT_EQ(r.err.find("no cached rom.cfg"), std::string::npos) << r.err;
      EXPECT_EQ(r.err.find("unable to load rom"), std::string::npos) << "refused before the load\n" << r.err;
      EXPECT_EQ(r.err.find("SDL init ok"), std::string::npos) << "refused before SDL starts\n" << r.err;
    }
  }
}

// The usage follows only a command line that named no ROM where nothing
// else could supply one; after a refused file (a ROM, or rom.cfg itself)
// the reason stands alone, and the last line claims no cached rom.cfg only
// when there is none.
TEST(ProgramStartFiles, TheUsageFollowsOnlyACommandLineThatNamedNoRom) {
  const std::string kNoChooser = "[Launcher] No ROM specified and no graphical file chooser found (install zenity "
                                 "or kdialog)";
  const std::string kNoRom = "[Launcher] No ROM selected - exiting.\n", kOwn = "You must legally own a copy of ";
  const struct {
    const char *name;
    std::vector<std::string> args;
    const char *rom_cfg;  // written first when not null; "fifo" makes a FIFO
    bool usage;
    std::vector<std::string> lines;  // in stderr, in this order
  } kCases[] = {
      {"nothing named, nothing remembered", {"--no-launcher"}, nullptr, true,
       {kNoChooser + ", and no cached rom.cfg.\nPass the ROM path as the first argument.\n", kNoRom, "usage: ",
        "\n\n" + kOwn}},
      {"a FIFO named", {"--no-launcher", "@/x.sfc"}, nullptr, false,
       {"[Launcher] '@/x.sfc' was not used: it is not a regular file.\n" + kOwn}},
      {"rom.cfg names a file that is no ROM", {"--no-launcher"}, "@/notes.txt\n", false,
       {"[Launcher] '@/notes.txt' was not used: it is 24 bytes; a ROM has at least 32768.\n"
        "[Launcher] rom.cfg no longer remembers it.\n" +
            kNoChooser + ".\nPass the ROM path as the first argument.\n" + kNoRom + kOwn}},
      {"rom.cfg is a FIFO", {"--no-launcher"}, "fifo", false,
       {"[Launcher] '@/rom.cfg' was not read: it is not a regular file.\n" + kNoChooser +
        ".\nPass the ROM path as the first argument.\n" + kNoRom + kOwn}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    rebuilt::Program program;
    Fifo(program.path("x.sfc"));
    hostenv::WriteFile(program.path("notes.txt"), std::string(24, 'x'));
    if (c.rom_cfg && std::string(c.rom_cfg) == "fifo")
      Fifo(program.path("rom.cfg"));
    else if (c.rom_cfg)
      hostenv::WriteFile(program.path("rom.cfg"), In(program, c.rom_cfg));
    std::vector<std::string> args;
    for (const std::string &a : c.args) args.push_back(In(program, a));
    std::string stuck;
    const rebuilt::Result r = RunBounded(program, args, Headless(program), &stuck);
    ASSERT_TRUE(stuck.empty() && r.exited) << stuck << "\n" << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    std::vector<std::string> lines;
    for (const std::string &l : c.lines) lines.push_back(In(program, l));
    rebuilt::ExpectInOrder(r.err, lines);
    EXPECT_EQ(r.err.find("usage: ") != std::string::npos, c.usage) << r.err;
    if (c.rom_cfg && std::string(c.rom_cfg) != "fifo") EXPECT_FALSE(hostenv::Exists(program.path("rom.cfg")));
  }
}

// The box the program shows at start when its launcher window cannot open
// (here: the X11 driver without a display) ends, with the program, on
// SIGTERM. The box is a stand-in zenity on PATH, which SDL shows its boxes
// through; it records its pid and waits.
TEST(ProgramStartFiles, SigtermEndsTheBoxShownAtStart) {
  rebuilt::Program program;
  fs::create_directories(program.path("bin"));
  const std::string pid_file = program.path("zenity.pid");
  hostenv::WriteFile(program.path("bin/zenity"), "#!/bin/sh\necho $$ > '" + pid_file + ".tmp'\nmv '" + pid_file +
                                                      ".tmp' '" + pid_file + "'\nexec sleep 600\n");
  fs::permissions(program.path("bin/zenity"), fs::perms::owner_all);
  const pid_t pid = program.Start({testdata::TestRom("tone")}, {"PATH=" + program.path("bin") + ":/usr/bin:/bin",
                                                                "DISPLAY=", "SDL_VIDEODRIVER=x11",
                                                                "SDL_AUDIODRIVER=dummy"});
  ASSERT_GT(pid, 0);
  const bool shown = testtime::WaitUntil([&] { return hostenv::Exists(pid_file); }, kStartSeconds);
  pid_t box = shown ? (pid_t)std::stol(hostenv::ReadFile(pid_file)) : -1;
  if (!shown) {
    const rebuilt::Result r = program.Wait(pid, 0);
    FAIL() << "no box within " << testtime::Seconds(kStartSeconds) << " s\n" << r.err;
  }
  ASSERT_EQ(kill(pid, SIGTERM), 0);
  const rebuilt::Result r = program.Wait(pid, kStartSeconds);
  // Gone, or a zombie nobody has reaped yet.
  const std::string stat = "/proc/" + std::to_string(box) + "/stat";
  const bool box_left = !testtime::WaitUntil(
      [&] { return !fs::exists(stat) || hostenv::ReadFile(stat).find(") Z") != std::string::npos; }, kStartSeconds);
  if (box_left) kill(box, SIGKILL);
  EXPECT_EQ(r.status, -SIGTERM) << "the program ends by SIGTERM within " << testtime::Seconds(kStartSeconds)
                                << " s\n"
                                << r.err;
  EXPECT_FALSE(box_left) << "the box (pid " << box << ") is still up after SIGTERM";
  EXPECT_NE(r.err.find("FATAL: The launcher window could not open."), std::string::npos) << r.err;
}

}  // namespace
