// The pause menu and the boss rush in the played game: the fixture
// cartridge's own stage pauses on Start and the program's frame shows the
// open menu; during a boss-rush run the save-state key writes no slot file.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "mod_rig.h"
#include "support/mod_fixtures.h"
#include "support/rebuilt_program.h"
#include "support/test_host.h"
#include "support/test_paths.h"
#include "support/test_time.h"
#include "support/testdata.h"

namespace {

constexpr char kPause[] = "tessaline.pause.menu";
constexpr char kBossRush[] = "tessaline.boss.rush";

// A Normal-mode stage (scene 20) in BG mode 1 with BG3's map at $4000 and its
// tiles at $5000, OBSEL 3, a blue backdrop and white colours; the frame routine reads
// the pad and pauses ($1D1D) on Start. The pause loop's bytes and the title
// script's boss-rush sites are in place.
tqecart::TqeCart StageCart() {
  tqecart::TqeCart cart;
  cart.Put(tqecart::kPlantInit,
           {0xA9, 0x80, 0x8D, 0x00, 0x21,  // forced blank
            0xA9, 0x01, 0x8D, 0x05, 0x21,  // mode 1
            0xA9, 0x03, 0x8D, 0x01, 0x21,  // OBSEL 3
            0xA9, 0x40, 0x8D, 0x09, 0x21,  // BG3 map at $4000
            0xA9, 0x05, 0x8D, 0x0C, 0x21,  // BG3 tiles at $5000
            0xA9, 0x05, 0x8D, 0x2C, 0x21,  // BG1 and BG3 on the main screen
            0x9C, 0x21, 0x21, 0xA9, 0x00, 0x8D, 0x22, 0x21, 0xA9, 0x50, 0x8D, 0x22, 0x21,  // backdrop blue
            0xA2, 0x1F, 0x00, 0xA9, 0xFF, 0x8D, 0x22, 0x21, 0xA9, 0x7F, 0x8D, 0x22, 0x21, 0xCA, 0xD0, 0xF3,
            0xA9, 0x14, 0x8D, 0x31, 0x10,  // scene 20
            0xA9, 0x01, 0x8D, 0xEE, 0x0A,  // a stage
            0xA9, 0x0F, 0x8D, 0x00, 0x21, 0x6B});
  cart.Put(tqecart::kPlantFrame, {0xA9, 0x81, 0x8D, 0x00, 0x42, 0xAD, 0x12, 0x42, 0x29, 0x01, 0xD0, 0xF9, 0xAD,
                                  0x19, 0x42, 0x29, 0x10, 0xF0, 0x05, 0xA9, 0x01, 0x8D, 0x1D, 0x1D, 0x6B});
  cart.Put(0xC500B7, {0x64, 0xB1, 0xA0, 0x04});
  cart.Put(0xC50096, {0x22, 0xED, 0x0C, 0xC0});
  return cart;
}

void WritePackage(const rebuilt::Program &program, const tqecart::TqeCart &cart,
                  const std::vector<std::string> &plugins) {
  std::filesystem::create_directories(program.path("mods/preloaded/packages"));
  modfix::WritePackage(program.path("mods/preloaded"), "tqe.pause", "1",
                       modfix::Manifest("tqe.pause", "1", cart.Sha256(), plugins));
}

// The last dumped frame of a scripted run.
std::vector<uint8_t> RunPaused(const std::vector<std::string> &plugins, std::string *err) {
  rebuilt::Program program(test_paths::kTesthostProgram);
  program.StartInItsFolder();
  tqecart::TqeCart cart = StageCart();
  EXPECT_TRUE(cart.WriteTo(program.path("tqe_cart.sfc")));
  WritePackage(program, cart, plugins);
  hostenv::WriteFile(program.path("run.txt"), "wait 10\npress start 2\nwait 10\nquit\n");
  rebuilt::Result r = program.Run(
      {"--config", "config.ini", "--script", program.path("run.txt"), "--framedump", "d", "tqe_cart.sfc"},
      {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "QUILLFEN_NO_FRAME_SKIP=1", "QUILLFEN_FRAMEDUMP_START=0",
       "QUILLFEN_FRAMEDUMP_END=1000", "QUILLFEN_FRAMEDUMP_PIXELS=1",
       "QUILLFEN_TESTHOST_ROM=" + program.path("tqe_cart.sfc")});
  *err = r.err;
  EXPECT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> bmps;
  if (std::filesystem::exists(program.path("d")))
    for (const auto &entry : std::filesystem::directory_iterator(program.path("d")))
      if (entry.path().extension() == ".bmp") bmps.push_back(entry.path().string());
  std::sort(bmps.begin(), bmps.end());
  return bmps.empty() ? std::vector<uint8_t>{} : testdata::ReadFile(bmps.back());
}

TEST(PauseMenuProgram, StartInAStageShowsTheMenu) {
  std::string err;
  const std::vector<uint8_t> on = RunPaused({kPause}, &err);
  int width = 0, height = 0;
  const std::vector<uint32_t> frame = testdata::BmpPixels(on, &width, &height);
  ASSERT_FALSE(frame.empty()) << err;
  EXPECT_EQ(err.find("mods: unavailable"), std::string::npos) << err;
  const std::string golden = std::string(test_paths::kFixtureDir) + "/pause/menu_open.png";
  if (getenv("QUILLFEN_WRITE_GOLDEN")) {
    ASSERT_TRUE(testdata::WritePng(golden, frame, width, height));
  }
  EXPECT_EQ(testdata::PngDifference(frame.data(), width, height, golden), "");

  const std::vector<uint8_t> off = RunPaused({"tessaline.normal.infinite-lives"}, &err);
  int w2 = 0, h2 = 0;
  const std::vector<uint32_t> plain = testdata::BmpPixels(off, &w2, &h2);
  ASSERT_FALSE(plain.empty()) << err;
  EXPECT_NE(plain, frame) << "without the menu the paused stage looks different";
}

// ---- The save-state key in the window (xdotool)

// Every slot file under the folder.
std::vector<std::string> SlotFiles(const std::string &folder) {
  std::vector<std::string> out;
  for (const auto &entry : std::filesystem::recursive_directory_iterator(folder))
    if (entry.path().extension() == ".sav") out.push_back(entry.path().string());
  return out;
}

struct KeyRun {
  bool typed = false;
  rebuilt::Result result;
  std::vector<std::string> slots;
  std::vector<uint8_t> wram;  // after frame 20
};

// The script starts a boss-rush run from the title (the fixture's script
// fetch at $C2:0230 runs every frame); Shift+F1 is typed into the window.
KeyRun SaveKeyDuringRun(const std::vector<std::string> &plugins) {
  rebuilt::Program program(test_paths::kTesthostProgram);
  program.StartInItsFolder();
  tqecart::TqeCart cart = StageCart();
  cart.Put(0xC719D3, {0x5D, 0x36, 0x10, 0x86, 0x00, 0x49, 0x05, 0x5B, 0x02, 0x5F, 0x37, 0x10});
  cart.Put(0xC718A8, {0x5D, 0x36, 0x10, 0x86, 0x00, 0x49, 0x26});
  cart.Put(0xC70B82, {0x5D, 0x1A, 0x63, 0x86});
  cart.Put(0xC71918, {0x0F, 0x03});
  cart.Put(0xC7193A, {0x0F, 0x03});
  // Each of the three routines returns at once; the script fetch is NOPs
  // with an RTL at $C2:0234.
  for (uint32_t at : {0xC0499Cu, 0xC2033Au, 0xC4286Fu}) cart.Put(at, {0x6B});
  cart.Put(tqecart::kPlantFrame, {0xE2, 0x30, 0xA2, 0x0B, 0x5C, 0x30, 0x02, 0xC2});
  cart.Put(0xC20230, {0xEA, 0xEA, 0xEA, 0xEA, 0x6B});
  EXPECT_TRUE(cart.WriteTo(program.path("tqe_cart.sfc")));
  WritePackage(program, cart, plugins);
  // The title's main menu with the cursor held on the new entry, then the
  // player-count menu, then the start command (frame entries are two frames
  // apart).
  hostenv::WriteFile(program.path("run.txt"),
                     "wait 5\nforcepoke 1032 02\npoke 1031 02\npoke 000A A818C7\npoke 1036 01\n"
                     "poke 000A 1819C7\n");
  KeyRun run;
  const pid_t pid = program.Start(
      {"--no-launcher", "--config", "config.ini", "--script", program.path("run.txt"), "--framedump", "d",
       "tqe_cart.sfc"},
      {"SDL_AUDIODRIVER=dummy", "QUILLFEN_FRAMEDUMP_START=20", "QUILLFEN_FRAMEDUMP_END=21",
       "QUILLFEN_TESTHOST_ROM=" + program.path("tqe_cart.sfc")});
  auto read_wram = [&] {
    if (std::filesystem::exists(program.path("d")))
      for (const auto &entry : std::filesystem::directory_iterator(program.path("d")))
        if (entry.path().string().ends_with("_wram.bin")) run.wram = testdata::ReadFile(entry.path().string());
    return run.wram.size() == 0x20000u;
  };
  if (pid > 0) {
    // The script's frames have run once the frame dump is there. SDL makes
    // its window anew for the renderer: the key goes to the one that is
    // there by then.
    const bool started = testtime::WaitUntil(read_wram, 60, std::chrono::milliseconds(100));
    const std::string limit = std::to_string((int)testtime::Seconds(60));
    run.typed = started && rebuilt::RunTool({"timeout", limit, "xdotool", "search", "--sync", "--onlyvisible", "--pid",
                                             std::to_string(pid), ".*", "windowfocus", "--sync", "key", "shift+F1"}) == 0;
    // The key's frame is over once the host's report has a line after the
    // save's (its report lines are flushed as they are written).
    if (run.typed)
      testtime::WaitUntil(
          [&] {
            const std::string err = hostenv::ReadFile(program.path("stderr.txt"));
            const size_t at = err.find("] savestate save: ");
            return at != std::string::npos && err.find("] perf: ", at) != std::string::npos;
          },
          60, std::chrono::milliseconds(100));
    kill(pid, SIGTERM);
    run.result = program.Wait(pid, 30);
  }
  run.slots = SlotFiles(program.path(""));
  read_wram();
  return run;
}

TEST(BossRushProgram, SaveStateKeyWritesNoSlotDuringARun) {
  if (!rebuilt::OnPath("xdotool")) {
    if (testdata::UnderCi()) FAIL() << "xdotool is missing (install xdotool)";
    GTEST_SKIP() << "xdotool is missing: the test types into the window with it";
  }
  REQUIRE_X_SERVER();
  const KeyRun rush = SaveKeyDuringRun({kBossRush});
  ASSERT_TRUE(rush.typed) << rush.result.err;
  ASSERT_EQ(rush.wram.size(), 0x20000u);
  EXPECT_EQ(rush.wram[0x6274] & 0x80, 0x80) << "the run started";
  EXPECT_EQ(rush.wram[0x1031], 0x67);
  EXPECT_NE(rush.result.out.find("*** Saving slot 0: "), std::string::npos) << "the key reached the save";
  EXPECT_TRUE(rush.slots.empty()) << rush.slots.front();

  const KeyRun plain = SaveKeyDuringRun({kPause});
  ASSERT_TRUE(plain.typed) << plain.result.err;
  EXPECT_EQ(plain.slots.size(), 1u) << "the same key saves outside a run\n" << plain.result.out << plain.result.err;
}

}  // namespace
