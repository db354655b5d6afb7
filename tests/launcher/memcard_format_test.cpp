// Blank memory-card images: the card layout byte by byte, and a write that
// cannot finish leaves the card that stood at the path whole.
#include <signal.h>
#include <sys/resource.h>

#include <gtest/gtest.h>

#include <string>

#include "launcher/memcard_format.h"
#include "launcher_test_util.h"

namespace {

using launchertest::Exists;
using launchertest::InChild;
using launchertest::ReadFile;
using launchertest::TempDir;
using launchertest::WriteFile;

TEST(MemcardFormat, WritesTheBlankCardLayout) {
  TempDir dir;
  const std::string path = dir / "card.mcr";
  ASSERT_EQ(recompui_memcard_format_file(path.c_str()), 0);
  const std::string card = ReadFile(path);
  ASSERT_EQ(card.size(), 131072u);
  auto at = [&](size_t i) { return (uint8_t)card[i]; };
  EXPECT_EQ(at(0), 0x4D);
  EXPECT_EQ(at(1), 0x43);
  EXPECT_EQ(at(127), 0x0E);
  EXPECT_EQ(at(128), 0xA0);
  EXPECT_EQ(at(255), 0xA0);
  for (size_t i = 2048; i <= 2051; i++) EXPECT_EQ(at(i), 0xFF) << i;
  EXPECT_EQ(card.substr(8064, 128), card.substr(0, 128));
  EXPECT_EQ(card.substr(8192), std::string(131072 - 8192, '\xFF'));
  // Every defined frame of block 0 ends in the XOR of its other bytes.
  for (int f = 0; f < 64; f++) {
    if (f >= 36 && f <= 62) continue;
    uint8_t x = 0;
    for (int i = 0; i < 127; i++) x ^= at((size_t)f * 128 + i);
    EXPECT_EQ(at((size_t)f * 128 + 127), x) << "frame " << f;
  }
}

TEST(MemcardFormat, RefusesAnEmptyPathWithoutTouchingTheFolder) {
  TempDir dir;
  launchertest::ScopedCwd cwd(dir.path());
  EXPECT_EQ(recompui_memcard_format_file(""), -1);
  EXPECT_EQ(recompui_memcard_format_file(nullptr), -1);
  EXPECT_EQ(launchertest::RunProgram({"ls", "-A", dir.path()}), "");
}

TEST(MemcardFormat, AWriteCutShortKeepsTheCardThatWasThere) {
  TempDir dir;
  const std::string path = dir / "card.mcr";
  const std::string mine(131072, 'S');
  WriteFile(path, mine);
  InChild([&] {
    // Files may not grow past 64 KiB: the write fails part way.
    signal(SIGXFSZ, SIG_IGN);
    const rlimit limit = {65536, 65536};
    ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
    EXPECT_EQ(recompui_memcard_format_file(path.c_str()), -1);
  });
  EXPECT_EQ(ReadFile(path), mine);
  EXPECT_EQ(launchertest::RunProgram({"ls", "-A", dir.path()}), "card.mcr\n");
}

}  // namespace
