// Input scripts: button lists and byte strings, what each tick hands the
// frame and writes into work RAM, the lines that are refused, and whole
// scripted runs of the rebuilt program on the pad-logging test ROM.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_input.h"
#include "host/host_main_internal.h"
#include "host_test_env.h"
#include "support/rebuilt_program.h"
#include "runtime/common_rtl.h"
#include "support/testdata.h"

namespace {

using hostenv::ScopedEnv;
using hostenv::TempDir;

// Pad bits of seat 1; seat 2 has the same bits shifted left by 12, so its Start is 0x8000.
enum : uint32_t { kA = 0x100, kB = 0x001, kStart = 0x008 };

// Loads a script from text; what loading printed.
std::string Load(const TempDir &dir, const std::string &text) {
  // Every call rewrites the same file, and loading replaces the script that was active before.
  hostenv::WriteFile(dir / "script.txt", text);
  testing::internal::CaptureStderr();
  LoadScript((dir / "script.txt").c_str());
  return testing::internal::GetCapturedStderr();
}

std::vector<uint32_t> Ticks(int n) {
  std::vector<uint32_t> bits;
  // Every call moves the script on by one frame, so two calls of Ticks in a row continue where the
  // first stopped.
  for (int i = 0; i < n; i++) bits.push_back(TickScript());
  return bits;
}

class InputScript : public testing::Test {
 protected:
  // The script is global, so an empty one is loaded to stop writes that would run on into the next
  // test. Turbo is cleared separately because it belongs to the input state and not to the script.
  void TearDown() override {
    hostenv::WriteFile(dir_ / "empty.txt", "");
    LoadScript((dir_ / "empty.txt").c_str());
    g_host_input.turbo = 0;
  }
  TempDir dir_;
};

TEST(InputScriptText, ButtonListsGiveTheirPadMasks) {
  // Plus, comma and bar all separate names: "a,b|x" is 0x100 + 0x001 + 0x200. An unknown name is
  // reported and skipped while the others still count, and capitals make a name unknown. An empty
  // name anywhere, or one that is too long, silently gives 0 for the whole list.
  struct Case {
    const char *text;
    uint32_t mask;
    const char *message;
  } cases[] = {
      {"start+a", 0x108, ""},
      {"a,b|x", 0x301, ""},
      {"p2:start", 0x8000, ""},
      {"p1:l+p2:r", 0x800400, ""},
      {"up+down+left+right+select+y", 0x0F6, ""},
      {"a++b", 0, ""},
      {"+a", 0, ""},
      {"a+", 0, ""},
      {"", 0, ""},
      {"A+b", kB, "script: unknown button 'A'\n"},
      {"p3:a", 0, "script: unknown button 'p3:a'\n"},
      {"a+bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", kA, "script: unknown button 'bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb'\n"},
      {"a+bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb", 0, ""},
  };
  for (const Case &c : cases) {
    testing::internal::CaptureStderr();
    uint32_t mask = ParseButtonMask(c.text);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(mask, c.mask) << "'" << c.text << "'";
    EXPECT_EQ(err, c.message) << "'" << c.text << "'";
  }
}

TEST(InputScriptText, HexBytesAreAnEvenNumberOfDigitsThatFitWorkRam) {
  // Addresses are offsets into work RAM, whose last byte is 0x1FFFF. Two bytes at 0x1FFFE just
  // fit, two at 0x1FFFF don't, and a console address such as 0x7E0010 is refused.
  struct Case {
    uint32_t address;
    const char *text;
    std::vector<uint8_t> bytes;  // empty: refused
  } cases[] = {
      {0x100, "A5ff01", {0xA5, 0xFF, 0x01}}, {0x1FFFE, "1234", {0x12, 0x34}}, {0x1FFFF, "1234", {}},
      {0x100, "A5F", {}},                    {0x100, "", {}},                 {0x100, "G0", {}},
      {0x100, "0x12", {}},                   {0x7E0010, "00", {}},
  };
  for (const Case &c : cases) {
    // Starts at -1 so that the 0 expected after a refusal must have been written by the parser.
    int32_t count = -1;
    uint8_t *bytes = ParseHexBytes(c.address, c.text, &count);
    std::vector<uint8_t> got = bytes ? std::vector<uint8_t>(bytes, bytes + count) : std::vector<uint8_t>();
    // The buffer belongs to the caller. After a refusal it is null, which free accepts.
    free(bytes);
    EXPECT_EQ(got, c.bytes) << std::hex << c.address << " '" << c.text << "'";
    if (c.bytes.empty()) {
      EXPECT_EQ(count, 0) << c.text;
    }
  }
}

TEST_F(InputScript, PressesFollowTheirWaitsWithOneIdleFrameBetween) {
  // In the first case the wait covers ticks 0 to 9, A is down in 10 to 12, 13 is idle and B
  // follows in 14. The idle frame lets the game see a release between two presses. Waits in a row
  // add up, a press of 0 frames still takes its idle frame, and an unknown command is skipped
  // without taking time.
  struct Case {
    const char *script;
    std::vector<uint32_t> bits;
  } cases[] = {
      {"wait 10\npress a 3\npress b\n",
       {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, kA, kA, kA, 0, kB, 0, 0}},
      {"wait 2 # two\nwait 1\npress start+p2:start 2\n", {0, 0, 0, 0x8008, 0x8008, 0}},
      {"press a 0\npress b\n", {0, kB, 0}},
      {"wait 2\njump 5\npress a\n", {0, 0, kA, 0}},
  };
  for (const Case &c : cases) {
    Load(dir_, c.script);
    // The expected lists end in idle ticks, which shows that the last press is released and not
    // repeated.
    EXPECT_EQ(Ticks((int)c.bits.size()), c.bits) << c.script;
  }
}

TEST_F(InputScript, WritesLastOneFrameSomeFramesOrTheWholeRun) {
  // A count of 0 is treated as one frame. The last case would run past the end of work RAM, so
  // neither of its bytes is written; it also shows that loading drops the forced write of the case
  // before.
  struct Case {
    const char *script;
    std::vector<bool> written;
  } cases[] = {
      {"poke 0100 A5\n", {true, false, false, false}},
      {"pokefor 0100 A5 0\n", {true, false, false, false}},
      {"pokefor 0100 A5 3\n", {true, true, true, false}},
      {"forcepoke 0100 A5\n", {true, true, true, true}},
      {"poke 1FFFF A5A5\n", {false, false, false, false}},
  };
  for (const Case &c : cases) {
    Load(dir_, c.script);
    std::vector<bool> written;
    for (size_t i = 0; i < c.written.size(); i++) {
      // Cleared before every tick, so finding A5 afterwards means it was written in this very
      // frame.
      g_ram[0x100] = 0;
      TickScript();
      ApplyScriptForcePokes();  // as the main loop does after each frame
      written.push_back(g_ram[0x100] == 0xA5);
    }
    EXPECT_EQ(written, c.written) << c.script;
  }
}

TEST_F(InputScript, UntilWaitsForWorkRamOrFailsAfterItsTimeout) {
  // The plain form compares one byte, so it can never equal 1FF and times out. The 16-bit form
  // reads the low byte first: 0xFF at 0x100 and 1 at 0x101 make 0x1FF. A timeout of 3 is reported
  // in the fourth tick, after three full frames of waiting.
  struct Case {
    const char *script;
    uint8_t low, high;  // work RAM 0x100 and 0x101
    int ticks;
    bool failed;
    const char *message;
  } cases[] = {
      {"until 0100 == 05 3\npress a\n", 4, 0, 5, true, "until 00100 timed out after 3 frames\n"},
      {"until 0100 == 05 3\n", 5, 0, 1, false, "until 00100 ok after 0 frames\n"},
      {"until 0100 == 1FF 2\n", 0xFF, 1, 3, true, "until 00100 timed out after 2 frames\n"},
      {"until16 0100 == 1FF 2\n", 0xFF, 1, 1, false, "until 00100 ok after 0 frames\n"},
      {"until16 0100 != 1FF 2\n", 0xFF, 1, 3, true, "until 00100 timed out after 2 frames\n"},
  };
  for (const Case &c : cases) {
    Load(dir_, c.script);
    // Set after loading and before the first tick, since the condition is already tested in that
    // tick.
    g_ram[0x100] = c.low;
    g_ram[0x101] = c.high;
    testing::internal::CaptureStderr();
    std::vector<uint32_t> bits = Ticks(c.ticks);
    std::string err = testing::internal::GetCapturedStderr();
    SCOPED_TRACE(c.script);
    EXPECT_EQ(g_host_input.script_failed, c.failed);
    // A timeout also asks the program to quit, which is why the press after it never appears in
    // the ticks below.
    EXPECT_EQ(g_host_input.script_quit, c.failed);
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_EQ(std::count(bits.begin(), bits.end(), 0u), c.ticks) << "no script input while waiting";
  }
  Load(dir_, "until 0100 == 05 3\npress a\n");
  g_ram[0x100] = 4;
  testing::internal::CaptureStderr();
  Ticks(2);
  testing::internal::GetCapturedStderr();
  // The value changes after two failed ticks, so the third one reports 2 frames and goes straight
  // on to the press.
  g_ram[0x100] = 5;
  testing::internal::CaptureStderr();
  std::vector<uint32_t> bits = Ticks(2);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("until 00100 ok after 2 frames\n"), std::string::npos);
  EXPECT_EQ(bits, (std::vector<uint32_t>{kA, 0})) << "the press follows in the tick the value holds";
}

TEST_F(InputScript, RefusedLinesAreReportedAndSkipped) {
  // A word at 1FFFF would need a byte past work RAM, so 1FFFE is the last address the 16-bit form
  // takes. Only the bad turbo line marks the script as failed, and the quit after it is still
  // loaded. Waits are not entries of their own, so a script of waits alone has none. Comments are
  // cut off before a line is reported.
  struct Case {
    const char *script;
    int entries;
    bool failed;
    const char *message;  // "": loading prints nothing
  } cases[] = {
      {"until 7E0010 == 00\n", 0, false, "script: bad until line: until 7E0010 == 00\n"},
      {"until16 1FFFF == 00 # last word\n", 0, false, "script: bad until16 line: until16 1FFFF == 00\n"},
      {"until16 1FFFE == 00\n", 1, false, "script: loaded 1 entries from '"},
      {"until 0100 <> 00\n", 0, false, "script: bad until line: until 0100 <> 00\n"},
      {"until 0100 ==\n", 0, false, "script: bad until line: until 0100 ==\n"},
      {"turbo maybe\nquit\n", 1, true, "script: expected 'turbo on' or 'turbo off': turbo maybe\n"},
      {"jump 3\n", 0, false, "script: unknown command 'jump'\n"},
      {"poke 0100 ABC\npoke 1FFFF 1234\npoke zz 12\n", 0, false, ""},
      {"wait 3\nwait 4\n", 0, false, ""},
      {"# only a comment\n\n", 0, false, ""},
  };
  for (const Case &c : cases) {
    std::string err = Load(dir_, c.script);
    SCOPED_TRACE(c.script);
    EXPECT_EQ(g_host_script.count, c.entries);
    EXPECT_EQ(g_host_input.script_failed, c.failed);
    // Messages are compared as a prefix, because the "loaded" line goes on with the path of the
    // temporary folder.
    if (*c.message)
      EXPECT_EQ(err.rfind(c.message, 0), 0u) << err;
    else
      EXPECT_EQ(err, "");
  }
}

TEST_F(InputScript, InstantEntriesRunInTheTickTheyAreReached) {
  ScopedEnv dump_dir("QUILLFEN_DUMP_DIR", (dir_ / "dumps").c_str());
  // The counter is global and may have moved in earlier tests, so the expected text takes its
  // present value.
  std::string frame = "script f=" + std::to_string(snes_frame_counter);
  Load(dir_, "turbo on\ndump ../x\nquit\npress a\n");
  testing::internal::CaptureStderr();
  // A single tick runs all three entries, as none of them takes a frame. The refused dump is
  // logged as partial and does not stop the script or mark it as failed.
  uint32_t bits = TickScript();
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(bits, 0u);
  EXPECT_EQ(g_host_input.turbo, 1);
  EXPECT_EQ(err, frame + " turbo on\nstate_dump: refused the name '../x': not a plain file name\n" + frame +
                     " dump ../x partial\n" + frame + " quit\n");
  EXPECT_TRUE(g_host_input.script_quit);
  EXPECT_FALSE(g_host_input.script_failed);
  EXPECT_EQ(Ticks(2), (std::vector<uint32_t>{0, 0})) << "nothing runs after quit";
}

// ---- Whole runs

// The pad words pad_log.sfc left in saves/save.srm, one per entry.
std::vector<uint16_t> PadLog(const rebuilt::Program &program) {
  std::string sram = hostenv::ReadFile(program.path("saves/save.srm"));
  // Two bytes make a word. They are copied in the host's byte order, which fits the console's low
  // byte first on a little-endian machine.
  std::vector<uint16_t> words(sram.size() / 2);
  memcpy(words.data(), sram.data(), words.size() * 2);
  return words;
}

TEST(ScriptedRun, ThePadLogShowsWhatTheScriptPressed) {
  rebuilt::Program program;
  hostenv::WriteFile(program.path("run.txt"), "wait 10\npress a 3\npress b\nquit\n");
  rebuilt::Result r = program.Run({"--script", program.path("run.txt"), testdata::TestRom("pad_log")},
                                  {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy"});
  // Checked before the status, which says nothing useful if the program did not end by itself.
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<uint16_t> log = PadLog(program);
  ASSERT_EQ(log.size(), 4096u) << "8 KiB of SRAM\n" << r.err;
  // A frame runs from the vblank that ended the one before, where the game
  // reads its pad: entry f - 1 holds the pad of frame f (entry 0 has no
  // frame before it). The ROM's words: A 0x0080, B 0x8000.
  std::vector<uint16_t> want = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x0080, 0x0080, 0x0080, 0, 0x8000, 0};
  EXPECT_EQ(std::vector<uint16_t>(log.begin(), log.begin() + 16), want);
  // B is down in tick 14 and released in 15, so the quit is reached in tick 16.
  EXPECT_NE(r.err.find("script f=16 quit\n"), std::string::npos) << r.err;
}

TEST(ScriptedRun, OutcomesAndExitStatus) {
  // Status 3 stands for a failed script and 0 for one that quits. In the first case 2 frames of
  // wait and 5 of timeout make 7. The bad turbo line fails while loading, so the run ends after 0
  // frames and its presses are never played. Refused until lines don't fail the run: the wait and
  // quit after them still work.
  struct Case {
    const char *name;
    const char *script;
    int status;
    std::vector<std::string> messages;
  } cases[] = {
      {"an until that never holds", "wait 2\nuntil 1000 == 1FF 5\npress a\n", 3,
       {"script f=7 until 01000 timed out after 5 frames\n", "exit: script until timed out after 7 frames\n"}},
      {"a turbo line that is neither on nor off", "press a\nturbo maybe\npress b\n", 3,
       {"script: expected 'turbo on' or 'turbo off': turbo maybe\n", "exit: script until timed out after 0 frames\n"}},
      {"addresses past work RAM", "until16 1FFFF == 00\nuntil 7E0010 == 00\nwait 3\nquit\n", 0,
       {"script: bad until16 line: until16 1FFFF == 00\n", "script: bad until line: until 7E0010 == 00\n",
        "script f=3 quit\n", "exit: script quit after 3 frames\n"}},
      {"a dump name that leaves its folder", "dump ../x\nquit\n", 0,
       {"state_dump: refused the name '../x': not a plain file name\n", "script f=0 dump ../x partial\n",
        "script f=0 quit\n"}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    rebuilt::Program program;
    // Created up front so that the emptiness check at the end has a folder to look at.
    std::filesystem::create_directories(program.path("dumps"));
    hostenv::WriteFile(program.path("run.txt"), c.script);
    rebuilt::Result r = program.Run({"--script", program.path("run.txt"), testdata::TestRom("pad_log")},
                                    {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy",
                                     "QUILLFEN_DUMP_DIR=" + program.path("dumps")});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, c.status) << r.err;
    for (const std::string &m : c.messages) EXPECT_NE(r.err.find(m), std::string::npos) << m << "\n" << r.err;
    // From the dump folder, "../x" would land in the program's own folder, so a file there whose
    // name starts with x means the refusal came too late.
    for (const auto &e : std::filesystem::directory_iterator(program.path("")))
      EXPECT_NE(e.path().filename().string().rfind("x", 0), 0u) << "written beside the dump folder: " << e.path();
    EXPECT_TRUE(std::filesystem::is_empty(program.path("dumps")));
  }
}

}  // namespace
