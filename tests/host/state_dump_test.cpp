// Machine-state dumps and frame dumps of a harness console: the files, their
// sizes and what parses, the refusals.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "host/framedump.h"
#include "host/state_dump.h"
#include "host_test_env.h"
#include "runtime/common_rtl.h"
#include "support/child.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

// A failed lookup reads as 0, the same as an empty file, so a caller that expects a non-zero size
// also catches a missing file.
size_t Size(const std::string &path) {
  std::error_code ec;
  auto n = std::filesystem::file_size(path, ec);
  return ec ? 0 : (size_t)n;
}

// Returns the dump's own result, 0 on success and -1 on a failure or refusal. The last argument,
// 42, is the frame number that the test reads back from regs.json. Without a frame the pixel
// pointer is null while the pitch and height are still passed.
int Dump(const std::string &folder, const char *name, bool with_frame) {
  const std::vector<uint32_t> &frame = harness::Frame();
  return snes_state_dump(folder.c_str(), name, with_frame ? frame.data() : nullptr, harness::FrameWidth() * 4, 0,
                         harness::kHeight, 42);
}

TEST(StateDump, WritesTheMachineAsASetOfFiles) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("busy")));
  harness::RunFrames(3);
  hostenv::TempDir dir;
  ASSERT_EQ(Dump(dir.path(), "s", true), 0);
  struct File {
    const char *ext;
    // The raw frame is 256 pixels of 4 bytes by 224 rows, 229376 bytes. The BMP has a 54-byte
    // header and 3 bytes a pixel; a row of 768 bytes is already a multiple of 4, so it needs no
    // padding, which gives 172086 bytes.
    size_t size;  // 0: any
  } files[] = {{".fb.bgrx", 1024 * 224}, {".fb.bmp", 54 + 768 * 224}, {".wram.bin", 131072}, {".vram.bin", 65536},
               {".cgram.bin", 512},      {".oam.bin", 544},           {".regs.json", 0},     {".ppuw.tsv", 0},
               {".dma.tsv", 0},          {".apu.tsv", 0},             {".info.json", 0}};
  for (const File &f : files) {
    std::string path = dir / (std::string("s") + f.ext);
    EXPECT_TRUE(hostenv::Exists(path)) << f.ext;
    // The logs and JSON files vary in length, so for them only existence is checked here.
    if (f.size) {
      EXPECT_EQ(Size(path), f.size) << f.ext;
    }
  }
  EXPECT_FALSE(hostenv::Exists(dir / "s.sram.bin")) << "the busy ROM has no save RAM";
  EXPECT_FALSE(hostenv::Exists(dir / "s.gsu.tsv"));
  // Compared with the live memory, so no frame may run between the dump and this line.
  EXPECT_EQ(hostenv::ReadFile(dir / "s.wram.bin"), std::string((const char *)harness::Wram(), 131072));
  std::string bmp = hostenv::ReadFile(dir / "s.fb.bmp");
  ASSERT_EQ(bmp.size(), 54u + 768 * 224);
  // Bottom-up: the first stored row is the frame's last, blue first.
  uint32_t last_row_first = harness::Frame()[(size_t)223 * harness::FrameWidth()];
  // Pixel data starts at byte 54. Blue is the low byte of the frame's pixel and red is bits 16 to
  // 23, two bytes further on in the file. The casts keep a signed char from comparing as negative.
  EXPECT_EQ((uint8_t)bmp[54], (uint8_t)last_row_first);
  EXPECT_EQ((uint8_t)bmp[56], (uint8_t)(last_row_first >> 16));

  nlohmann::json regs = nlohmann::json::parse(hostenv::ReadFile(dir / "s.regs.json"));
  EXPECT_EQ(regs["frame"], 42);
  EXPECT_EQ(regs["dma"].size(), 8u);
  EXPECT_EQ(regs["m7matrix"].size(), 8u);
  nlohmann::json info = nlohmann::json::parse(hostenv::ReadFile(dir / "s.info.json"));
  EXPECT_EQ(info["fb_height"], 224);
  EXPECT_EQ(info["sram_size"], 0);
  EXPECT_EQ(info["source"], "quillfen");
  // The whole file is compared, so the log holds its header and no rows. The two logs below are
  // matched only at position 0, so rows may follow their headers.
  EXPECT_EQ(hostenv::ReadFile(dir / "s.dma.tsv"), "# frame\tline\tphase\tchannel\tdir\tsource\tbreg\tdest\tsize\n");
  EXPECT_EQ(hostenv::ReadFile(dir / "s.apu.tsv").rfind("# frame\tscanline\thclock\tevent\tport\tvalue\tsample\n", 0),
            0u);
  EXPECT_EQ(hostenv::ReadFile(dir / "s.ppuw.tsv").rfind("# frame\tline\taddr\tvalue\tsource", 0), 0u);

  // Without a frame: no frame files, a height of 0.
  ASSERT_EQ(Dump(dir.path(), "n", false), 0);
  EXPECT_FALSE(hostenv::Exists(dir / "n.fb.bmp"));
  EXPECT_EQ(nlohmann::json::parse(hostenv::ReadFile(dir / "n.info.json"))["fb_height"], 0);
}

TEST(StateDump, ASuperFxCartridgeAddsItsJobLog) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("superfx")));
  harness::RunFrames(4);
  hostenv::TempDir dir;
  ASSERT_EQ(Dump(dir.path(), "g", false), 0);
  std::string tsv = hostenv::ReadFile(dir / "g.gsu.tsv");
  const std::string header = "# start_master\tstop_master\tclocks\tpc24\n";
  ASSERT_EQ(tsv.rfind(header, 0), 0u) << tsv;
  std::istringstream rows(tsv.substr(header.size()));
  std::string line;
  int jobs = 0;
  while (std::getline(rows, line)) {
    // A stop of 0 marks a job without a recorded end, and its clocks must then be -1. Otherwise
    // clocks is the difference: start 100 and stop 350 give 250.
    unsigned long long start = 0, stop = 0;
    long long clocks = 0;
    unsigned pc = 0;
    ASSERT_EQ(sscanf(line.c_str(), "%llu\t%llu\t%lld\t%x", &start, &stop, &clocks, &pc), 4) << line;
    EXPECT_EQ(clocks, stop ? (long long)(stop - start) : -1) << line;
    EXPECT_LE(pc, 0xFFFFFFu);
    jobs++;
  }
  // An empty log would pass the loop above without checking anything.
  EXPECT_GT(jobs, 0) << "the fixture starts the GSU every frame";
}

TEST(StateDump, SaveRamAnEmptyFolderAndAFileThatCannotBeOpened) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("pad_log")));
  harness::RunFrames(2);
  hostenv::TempDir dir;
  {
    // The empty folder name resolves against the working folder, so the dump has to run while this
    // scope is open.
    hostenv::ScopedCwd cwd(dir.path());
    ASSERT_TRUE(cwd.ok());
    EXPECT_EQ(Dump("", "here", false), 0);
  }
  EXPECT_EQ(Size(dir / "here.wram.bin"), 131072u) << "the working folder";
  EXPECT_EQ(Size(dir / "here.sram.bin"), 8192u);
  EXPECT_EQ(nlohmann::json::parse(hostenv::ReadFile(dir / "here.info.json"))["sram_size"], 8192);

  // A folder under the file's name makes the open fail for root too, which a permission bit would
  // not.
  ASSERT_EQ(mkdir((dir / "bad.vram.bin").c_str(), 0755), 0);  // cannot be opened as a file
  testing::internal::CaptureStderr();
  EXPECT_EQ(Dump(dir.path(), "bad", false), -1);
  std::string err = testing::internal::GetCapturedStderr();
  // An exact match: the one file that fails is reported once, and the others add no message.
  EXPECT_EQ(err, "state_dump: cannot open '" + (dir / "bad.vram.bin") + "'\n");
  EXPECT_TRUE(hostenv::Exists(dir / "bad.cgram.bin")) << "the rest is written";
  EXPECT_TRUE(hostenv::Exists(dir / "bad.info.json"));
}

TEST(StateDump, NamesThatAreNotOnePlainComponentAreRefused) {
  hostenv::TempDir dir;
  // The backslash is refused too, although a POSIX file name may contain one.
  for (const char *name : {"", ".", "..", "a/b", "a\\b", "../up"}) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(snes_state_dump(dir.path().c_str(), name, nullptr, 0, 0, 0, 0), -1) << name;
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("state_dump: refused the name '") + name + "': not a plain file name\n");
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// Frame dumps install the frame runner's callback: each case runs in a child.
TEST(FrameDump, FramesInRangeAndTheFolderBound) {
  hostenv::TempDir dir;
  ExpectPassesInChild([&] {
    hostenv::ScopedEnv start("QUILLFEN_FRAMEDUMP_START", "0x3");
    hostenv::ScopedEnv end("QUILLFEN_FRAMEDUMP_END", "05");  // octal 5
    hostenv::ScopedEnv pixels("QUILLFEN_FRAMEDUMP_PIXELS", nullptr);
    ASSERT_TRUE(harness::BootFile(testdata::TestRom("busy")));
    testing::internal::CaptureStderr();
    FrameDump_Init((dir / "frames").c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "framedump: writing to '" + (dir / "frames") + "' frames 3..5\n");
    // Runs past frame 5, so the list below also shows that dumping stops at the end of the range:
    // three frames with two files each.
    harness::RunFrames(8);
    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir / "frames")) names.push_back(e.path().filename());
    // A directory iterator gives no fixed order.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"frame_000003.json", "frame_000003_wram.bin", "frame_000004.json",
                                               "frame_000004_wram.bin", "frame_000005.json", "frame_000005_wram.bin"}));
    // Frame 4 lies inside the range, so a missing BMP can't be put down to the range.
    FrameDump_Present(4, harness::Frame().data(), 1024, 256, 224);
    EXPECT_FALSE(hostenv::Exists(dir / "frames/frame_000004.bmp")) << "pixels are off";
  });
  ExpectPassesInChild([&] {
    // dir/A/B exists: a name cut to 511 characters would make a folder there.
    std::string parent = dir.path() + "/" + std::string(200, 'a') + "/" + std::string(200, 'b');
    std::filesystem::create_directories(parent);
    // Brings the path to exactly 512 characters, one over the limit. With a temp folder of 20
    // characters the parent has 422, so 89 letters follow the slash. At least one letter is left
    // only while the temp path has at most 108 characters.
    std::string deep = parent + "/" + std::string(511 - parent.size(), 'c');
    ASSERT_EQ(deep.size(), 512u);
    testing::internal::CaptureStderr();
    FrameDump_Init(deep.c_str());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "framedump: folder name longer than 511 characters, not dumping: '" + deep + "'\n");
    EXPECT_EQ(g_framedump_callback, nullptr);
    // A shortened name would have left a folder here, since its parent exists and creating it
    // would succeed.
    EXPECT_TRUE(std::filesystem::is_empty(parent));
  });
}

}  // namespace
