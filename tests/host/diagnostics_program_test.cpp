// Diagnostics in whole runs of the rebuilt program: the audio statistics
// line, frame dumps, and the interpreter's trap for a corrupted control
// transfer.
#include <gtest/gtest.h>

#include <zlib.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "rebuilt_program.h"
#include "support/testdata.h"

namespace {

// Adds an audio setup that needs no sound card: SDL's disk driver writes the samples to a file in
// the program's own folder, so runs side by side do not share one.
std::vector<std::string> Env(const rebuilt::Program &program, std::vector<std::string> more) {
  more.push_back("SDL_AUDIODRIVER=disk");
  more.push_back("SDL_DISKAUDIOFILE=" + program.path("audio.raw"));
  return more;
}

// Fourteen names after the #, one for each number StatsLines demands of a line.
const char kStatsHeader[] =
    "# ms produced consumed dropped dropped_audible drop_runs underflows consume_calls occupancy hiwater prod_cpu "
    "prod_audio missing_frames priming\n";

// The statistics lines in text: the ms column of each, or an empty list
// when one line does not hold 14 numbers.
std::vector<unsigned long long> StatsLines(const std::string &text) {
  std::vector<unsigned long long> ms;
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    // Header lines and other output that does not begin with a digit are passed over. The cast is
    // needed because isdigit is undefined for a negative char, which a UTF-8 byte can be.
    if (line.empty() || !isdigit((unsigned char)line[0])) continue;
    std::istringstream fields(line);
    std::vector<unsigned long long> numbers;
    unsigned long long v;
    while (fields >> v) numbers.push_back(v);
    // Reading stops at the end of the line or at the first text that is not a number, and only the
    // former sets eof. So 14 numbers followed by a word fail just as 13 numbers do, and the empty
    // list then fails the caller's minimum of three lines.
    if (numbers.size() != 14 || !fields.eof()) return {};
    ms.push_back(numbers[0]);
  }
  return ms;
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(DiagnosticsProgram, AudioStatisticsLineOnStderrInAFileOrNowhere) {
  REQUIRE_X_SERVER();
  struct Case {
    const char *value;
    bool on_stderr, in_file;
  } cases[] = {{"1", true, false}, {"stats.txt", false, true}, {"0", false, false}};
  // All three runs are started before the first is waited for, so their five seconds overlap; each
  // has its own folder and files.
  rebuilt::Program programs[3];
  pid_t pids[3];
  for (int i = 0; i < 3; i++) {
    rebuilt::Program &p = programs[i];
    // With text already there, a file that was appended to, replaced or left alone can be told
    // apart afterwards.
    hostenv::WriteFile(p.path("stats.txt"), "kept\n");
    p.StartInItsFolder();
    pids[i] = p.Start({"--no-launcher", testdata::TestRom("busy")},
                      Env(p, {"QUILLFEN_RUN_FRAMES=300", std::string("QUILLFEN_AUDIO_STATS=") + cases[i].value}));
  }
  for (int i = 0; i < 3; i++) {
    const Case &c = cases[i];
    SCOPED_TRACE(c.value);
    rebuilt::Result r = programs[i].Wait(pids[i]);
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    std::string file = hostenv::ReadFile(programs[i].path("stats.txt"));
    const std::string &out = c.on_stderr ? r.err : file;
    if (c.on_stderr || c.in_file) {
      EXPECT_EQ(Count(out, kStatsHeader), 1u) << out;
      // The text is cut at the header, so lines printed before it cannot be taken for statistics.
      std::vector<unsigned long long> ms = StatsLines(out.substr(out.find(kStatsHeader)));
      ASSERT_GE(ms.size(), 3u) << "a line a second over five seconds\n" << out;
      for (size_t k = 1; k < ms.size(); k++) EXPECT_GE(ms[k] - ms[k - 1], 1000u) << out;
    }
    if (c.in_file) {
      EXPECT_EQ(file.rfind("kept\n", 0), 0u) << "appended";
    }
    // The place a case did not name is checked too: no header on standard error here, no change to
    // the file below.
    if (!c.on_stderr) {
      EXPECT_EQ(Count(r.err, "# ms produced"), 0u) << r.err;
    }
    if (!c.in_file) {
      EXPECT_EQ(file, "kept\n");
    }
  }
}

uint32_t Crc(const std::string &bytes) {
  return (uint32_t)crc32(0, reinterpret_cast<const Bytef *>(bytes.data()), (uInt)bytes.size());
}

TEST(DiagnosticsProgram, FrameDumpsOfARange) {
  REQUIRE_X_SERVER();
  struct Case {
    bool pixels;
  } cases[] = {{false}, {true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.pixels ? "pixels and video" : "work RAM only");
    rebuilt::Program program;
    std::string dir = program.path("dumps");
    // The start is given in hexadecimal and the end in decimal, and both ends belong to the range:
    // 0x10 to 20 is frames 16 to 20, five in all.
    std::vector<std::string> env = {"QUILLFEN_RUN_FRAMES=60", "QUILLFEN_FRAMEDUMP_START=0x10",
                                    "QUILLFEN_FRAMEDUMP_END=20"};
    if (c.pixels) {
      env.push_back("QUILLFEN_FRAMEDUMP_PIXELS=1");
      env.push_back("QUILLFEN_FRAMEDUMP_VIDEO=1");
      env.push_back("QUILLFEN_NO_FRAME_SKIP=1");  // a loaded machine would drop pictures
    }
    rebuilt::Result r = program.Run({"--framedump", dir, testdata::TestRom("busy")}, Env(program, env));
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("framedump: writing to '" + dir + "' frames 16..20\n"), std::string::npos) << r.err;
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
    int bmps = 0;
    for (const std::string &name : names) {
      unsigned frame = 0;
      ASSERT_EQ(sscanf(name.c_str(), "frame_%6u", &frame), 1) << name;
      EXPECT_TRUE(frame >= 16 && frame <= 20) << name;
      if (name.size() > 4 && name.substr(name.size() - 4) == ".bmp") {
        bmps++;
        std::string bmp = hostenv::ReadFile(dir + "/" + name);
        // 54 bytes are the BMP file header of 14 and the info header of 40; the reads at 18, 22
        // and 28 need them to be there.
        ASSERT_GE(bmp.size(), 54u);
        int32_t width, height;
        memcpy(&width, &bmp[18], 4);
        memcpy(&height, &bmp[22], 4);
        EXPECT_LT(height, 0) << "top-down";
        EXPECT_EQ(bmp[28], 32);
        // Rows of 4-byte pixels need no padding, so the size follows from the dimensions alone;
        // the height is negative and has its sign turned first.
        EXPECT_EQ(bmp.size(), 54u + 4u * (size_t)width * (size_t)-height);
      }
    }
    for (unsigned frame = 16; frame <= 20; frame++) {
      char base[64];
      snprintf(base, sizeof base, "%s/frame_%06u", dir.c_str(), frame);
      std::string wram = hostenv::ReadFile(std::string(base) + "_wram.bin");
      ASSERT_EQ(wram.size(), 131072u) << base;
      nlohmann::json json = nlohmann::json::parse(hostenv::ReadFile(std::string(base) + ".json"));
      // The checksum in the JSON is compared with one computed from the dumped bytes, written as
      // 0x and eight capital hex digits.
      char crc[16];
      snprintf(crc, sizeof crc, "0x%08X", Crc(wram));
      EXPECT_EQ(json["frame"], frame);
      EXPECT_EQ(json["wram_size"], 131072);
      EXPECT_EQ(json["crc32_wram"], crc);
      if (!c.pixels) continue;
      EXPECT_EQ(hostenv::ReadFile(std::string(base) + "_vram.bin").size(), 65536u);
      EXPECT_EQ(hostenv::ReadFile(std::string(base) + "_cgram.bin").size(), 512u);
      nlohmann::json ppu = nlohmann::json::parse(hostenv::ReadFile(std::string(base) + "_ppu.json"));
      EXPECT_EQ(ppu["frame"], frame);
      EXPECT_EQ(ppu["bg_maps"].size(), 4u);
    }
    // Without pictures each frame leaves a .bin and a .json and nothing more: 5 times 2 is 10.
    if (c.pixels)
      EXPECT_EQ(bmps, 5) << "every frame is presented";
    else
      EXPECT_EQ(names.size(), 10u);
  }
}

TEST(DiagnosticsProgram, TheBankTrapEndsACorruptedControlTransfer) {
  rebuilt::Program program;
  rebuilt::Result r = program.Run({"--no-launcher", testdata::TestRom("badpb")},
                                  {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "QUILLFEN_TRAP_BADPB=1",
                                   "QUILLFEN_RUN_FRAMES=60"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 43) << r.err;
  // The searches below start from this position, so the traces must come after the trap's message.
  size_t trap = r.err.find("[trap-badpb] interp entered PB=$40 at pc=$408000 op=$");
  ASSERT_NE(trap, std::string::npos) << r.err;
  EXPECT_NE(r.err.find(" — corrupted control transfer\n", trap), std::string::npos) << r.err;
  for (const char *part : {"[interp_trace] BAIL entry=$", "[interp_recent] last ",
                           "[interp_edges] last ", "[interp_resume] last "})
    EXPECT_NE(r.err.find(part, trap), std::string::npos) << part << "\n" << r.err.substr(trap, 2000);
  EXPECT_NE(r.err.find(" jump     $", trap), std::string::npos) << "the JML is among the edges";
  // Without the switch the program runs on.
  rebuilt::Program plain;
  // The same ROM ends with 0 here, so the status 43 above comes from the switch and not from the
  // jump itself.
  rebuilt::Result p = plain.Run({"--no-launcher", testdata::TestRom("badpb")},
                                {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "QUILLFEN_RUN_FRAMES=30"});
  ASSERT_TRUE(p.exited) << p.err;
  EXPECT_EQ(p.status, 0) << p.err;
  EXPECT_EQ(p.err.find("[trap-badpb]"), std::string::npos);
}

}  // namespace
