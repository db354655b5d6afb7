// The ROM check of the programs started without their launcher: a file with
// no plausible cartridge header is refused with its reason (and no usage)
// and a non-zero exit, whether it is named on the command line or
// remembered in rom.cfg (which then forgets it), by the rebuilt program and
// the setup program alike; public test ROMs still play.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "not_a_rom.h"
#include "support/rebuilt_program.h"
#include "support/testdata.h"
#include "support/test_paths.h"

namespace {

namespace fs = std::filesystem;

int CountOf(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Headless, and with no file chooser on PATH.
std::vector<std::string> Headless(const rebuilt::Program &program, std::vector<std::string> more = {}) {
  fs::create_directories(program.path("bin"));
  std::vector<std::string> env = {"PATH=" + program.path("bin"), "SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"};
  env.insert(env.end(), more.begin(), more.end());
  return env;
}

bool CrashCopyIn(const std::string &dir) {
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().filename().string().rfind("crash_report_", 0) == 0) return true;
  return false;
}

TEST(ProgramRomCheck, AFileWithoutACartridgeHeaderIsRefusedOnEveryRoad) {
  const struct {
    const char *name;
    const char *program;
  } kPrograms[] = {{"rebuilt", test_paths::kRebuiltProgram}, {"setup", test_paths::kSetupProgram}};
  for (const auto &p : kPrograms) {
    for (const not_a_rom::File &f : not_a_rom::Files()) {
      for (const bool remembered : {false, true}) {
        SCOPED_TRACE(std::string(p.name) + " program, " + f.name + (remembered ? " in rom.cfg" : " on the command line"));
        rebuilt::Program program(p.program);
        const std::string rom = program.path(f.name);
        hostenv::WriteFile(rom, f.bytes);
        if (remembered) hostenv::WriteFile(program.path("rom.cfg"), rom + "\n");
        std::vector<std::string> args = {"--no-launcher"};
        if (!remembered) args.push_back(rom);
        const rebuilt::Result r = program.Run(args, Headless(program, {"QUILLFEN_RUN_FRAMES=30"}));
        ASSERT_TRUE(r.exited) << r.err;
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(CountOf(r.err, "[Launcher] '" + rom + "' was not used: " + not_a_rom::kNoHeader + "\n"), 1) << r.err;
        EXPECT_NE(r.err.find("\nYou must legally own a copy of "), std::string::npos) << r.err;
        if (remembered) {
          EXPECT_NE(r.err.find("[Launcher] No ROM selected - exiting.\n"), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("Warning: continuing anyway"), std::string::npos) << r.err;
        EXPECT_EQ(r.out.find("[Launcher] ROM: "), std::string::npos) << r.out;
        EXPECT_EQ(r.err.find("SDL init ok"), std::string::npos) << "stopped before the machine is started\n" << r.err;
        EXPECT_EQ(r.err.find("setup build"), std::string::npos) << r.err;
        EXPECT_FALSE(hostenv::Exists(program.path("rom.cfg")))
            << (remembered ? "rom.cfg forgets a ROM it refused" : "a refused file is not remembered");
        EXPECT_EQ(r.err.find("usage: "), std::string::npos) << "no usage after a refused file\n" << r.err;
        EXPECT_FALSE(CrashCopyIn(program.path("")));
      }
    }
  }
}

// gilyon's CPU test and the MSU-1 demo (also behind a copier header) pass
// the check: the rebuilt program plays them, the setup program reaches its
// console start.
TEST(ProgramRomCheck, PublicTestRomsStillPlay) {
  REQUIRE_TESTDATA("roms/gilyon-snes-tests/cputest-basic.sfc");
  REQUIRE_TESTDATA("roms/peterlemon-msu/AUDIO.sfc");
  const std::string cpu = testdata::Path("roms/gilyon-snes-tests/cputest-basic.sfc");
  const std::string msu = testdata::Path("roms/peterlemon-msu/AUDIO.sfc");
  for (const char *program_path : {test_paths::kRebuiltProgram, test_paths::kSetupProgram}) {
    const bool rebuilt_form = std::string(program_path) == test_paths::kRebuiltProgram;
    rebuilt::Program program(program_path);
    const std::string headered = program.path("AUDIO.smc");
    hostenv::WriteFile(headered, std::string(512, '\0') + hostenv::ReadFile(msu));
    for (const std::string &rom : {cpu, msu, headered}) {
      SCOPED_TRACE(rom + (rebuilt_form ? " (rebuilt)" : " (setup)"));
      const rebuilt::Result r =
          program.Run({"--no-launcher", rom}, Headless(program, {"QUILLFEN_RUN_FRAMES=30"}));
      ASSERT_TRUE(r.exited) << r.err;
      EXPECT_EQ(r.err.find("was not used"), std::string::npos) << r.err;
      EXPECT_NE(r.out.find("[Launcher] ROM: " + rom + "\n"), std::string::npos) << r.out;
      if (rebuilt_form) {
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.err.find("exit: RUN_FRAMES reached after 30 frames"), std::string::npos) << r.err;
      } else {
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("This is a setup build with no recompiled game code."), std::string::npos) << r.err;
      }
    }
  }
}

}  // namespace
