// Save root, slot paths and the SRAM file: backups, fallback reads and
// writes interrupted by a crash at each step.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "rt_fixture.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_save.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A file that cannot be opened gives an empty vector, just as an empty file does, so a test that
// has to tell the two apart asks Exists as well.
Bytes ReadAll(const std::string &path) {
  Bytes b;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return b;
  // An int, because EOF lies outside 0 to 255; in a uint8_t a data byte of 0xFF could not be told
  // from the end of the file.
  int c;
  while ((c = fgetc(f)) != EOF) b.push_back((uint8_t)c);
  fclose(f);
  return b;
}

// The folder has to exist already, since fopen does not create one; the callers run mkdir first. A
// failed ASSERT_NE returns from this helper alone, so the calling test records the failure and
// carries on.
void WriteAll(const std::string &path, const Bytes &b) {
  FILE *f = fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  fwrite(b.data(), 1, b.size(), f);
  fclose(f);
}

// True for whatever stat can resolve, a folder included, which is how the tests ask whether
// "saves" was created.
bool Exists(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Since 7 is odd, 256 bytes in a row hold 256 different values, and two patterns with different
// seeds differ at every index. Pattern(1) starts 1, 8, 15 and Pattern(2) starts 2, 9, 16, so one
// byte from the wrong file shows up. The length follows g_sram_size at the time of the call.
Bytes Pattern(uint8_t seed) {
  Bytes b(g_sram_size);
  for (size_t i = 0; i < b.size(); i++) b[i] = (uint8_t)(seed + i * 7);
  return b;
}

// The vector must hold at least g_sram_size bytes; the copy takes its length from the global and
// not from b.
void SetSram(const Bytes &b) { memcpy(g_sram, b.data(), g_sram_size); }
Bytes Sram() { return Bytes(g_sram, g_sram + g_sram_size); }

// Each test runs in a fresh working folder with the default roots.
class SaveFilesTest : public RuntimeTest {
 protected:
  void SetUp() override {
    RuntimeTest::SetUp();
    // A writable array and not a literal pointer, because mkdtemp replaces the six X characters in
    // place.
    char dir[] = "/tmp/quillfen_savesXXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    // Taken before the change of folder, so that TearDown can go back. From here on relative paths
    // such as "saves/save.srm" land in the temporary folder.
    old_cwd_ = std::filesystem::current_path();
    std::filesystem::current_path(dir_);
    RtlSetSaveRoot(nullptr);
    RtlSetQuickSaveRoot(nullptr);
    ASSERT_EQ(g_sram_size, 8192u);
  }
  // The hook and both roots outlive the fixture object, so they are cleared for the next test. The
  // old working folder comes back before remove_all, so the process does not sit in a folder that
  // is being deleted.
  void TearDown() override {
    rtl_sram_set_write_step_hook(nullptr);
    RtlSetSaveRoot(nullptr);
    RtlSetQuickSaveRoot(nullptr);
    std::filesystem::current_path(old_cwd_);
    std::filesystem::remove_all(dir_);
    RuntimeTest::TearDown();
  }
  std::string dir_;
  std::filesystem::path old_cwd_;
};

TEST_F(SaveFilesTest, SaveRootIsStoredTrimmedAndCut) {
  const std::string long_root(120, 'r');
  struct Case {
    const char *set;
    std::string want;
  };
  // Trailing slashes and backslashes are dropped as a run: the three characters a, backslash and
  // slash give "a". A lone "/" stays, since cutting it would leave no root at all. Null selects
  // "saves", and 120 characters are cut to 95.
  const Case kCases[] = {
      {"net/", "net"}, {"/", "/"},     {nullptr, "saves"}, {"", "saves"},
      {"a\\/", "a"},   {"x//", "x"},   {"saves/np", "saves/np"},
      {long_root.c_str(), std::string(95, 'r')},
  };
  for (const Case &c : kCases) {
    RtlSetSaveRoot(c.set);
    // A null pointer must not be streamed as text, so the failure message puts a word in its
    // place.
    EXPECT_EQ(RtlSaveRoot(), c.want) << (c.set ? c.set : "(null)");
  }
}

TEST_F(SaveFilesTest, SlotPaths) {
  struct Case {
    const char *prefix, *title, *quick_root;
    int slot;
    const char *want;
  };
  // The quick root moves the quick slot and leaves numbered slots and the autosave under "saves".
  // A prefix wins over the title; without a prefix the title is joined with an underscore; without
  // either the bare slot name remains.
  const Case kCases[] = {
      {"save", "tessaline", nullptr, 3, "saves/save3.sav"},
      {"save", "tessaline", nullptr, 0, "saves/save0.sav"},
      {"save", "tessaline", nullptr, kRtlQuickSlot, "saves/savequick.sav"},
      {"save", "tessaline", nullptr, kRtlAutosaveSlot, "saves/saveauto.sav"},
      {"save", "tessaline", "quick", kRtlQuickSlot, "quick/savequick.sav"},
      {"save", "tessaline", "quick", 1, "saves/save1.sav"},
      {"save", "tessaline", "quick", kRtlAutosaveSlot, "saves/saveauto.sav"},
      {nullptr, "tess", nullptr, 2, "saves/tess_save2.sav"},
      {nullptr, "tess", nullptr, kRtlQuickSlot, "saves/tess_quick.sav"},
      {nullptr, "tess", nullptr, kRtlAutosaveSlot, "saves/tess_auto.sav"},
      {nullptr, nullptr, nullptr, 4, "saves/save4.sav"},
      {nullptr, nullptr, nullptr, kRtlQuickSlot, "saves/quick.sav"},
      {nullptr, nullptr, nullptr, kRtlAutosaveSlot, "saves/auto.sav"},
  };
  for (const Case &c : kCases) {
    s_info.save_prefix = c.prefix;
    s_info.title = c.title;
    RtlSetQuickSaveRoot(c.quick_root);
    char buf[128];
    int n = RtlSaveSlotPath(c.slot, buf, sizeof(buf));
    EXPECT_STREQ(buf, c.want) << "slot " << c.slot;
    EXPECT_EQ(n, (int)strlen(c.want));
  }
  // The path "saves/save3.sav" has 6 + 9 = 15 characters. The 8-byte buffer keeps the first seven
  // and a terminator, while the return value still reports 15, so a caller detects the cut by
  // comparing it with the buffer size.
  char small[8];
  s_info.save_prefix = "save";
  EXPECT_EQ(RtlSaveSlotPath(3, small, sizeof(small)), 15) << "the length it needs";
  EXPECT_STREQ(small, "saves/s");
}

TEST_F(SaveFilesTest, SlotsSaveAndLoadTheirFiles) {
  s_info.save_prefix = "save";
  RtlSetQuickSaveRoot("quick");
  struct Case {
    int slot;
    const char *path;
  };
  const Case kCases[] = {{3, "saves/save3.sav"}, {kRtlQuickSlot, "quick/savequick.sav"},
                         {kRtlAutosaveSlot, "saves/saveauto.sav"}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.path);
    // The marker depends on the slot, so loading another slot's file would bring back another
    // value. The comparison below is made without the cast, so slot + 40 has to fit in a byte.
    g_ram[0x100] = (uint8_t)(c.slot + 40);
    testing::internal::CaptureStdout();
    ASSERT_EQ(RtlSaveLoad(1, c.slot), 1);
    // The C library may still hold the text in its buffer; it has to reach the captured stream
    // before the capture is read.
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "*** Saving slot " + std::to_string(c.slot) + ": " + c.path + "\n");
    EXPECT_TRUE(Exists(c.path));
    EXPECT_FALSE(Exists(std::string(c.path) + ".tmp"));
    // Cleared so that the marker can only come back from the file.
    g_ram[0x100] = 0;
    testing::internal::CaptureStdout();
    ASSERT_EQ(RtlSaveLoad(0, c.slot), 1);
    fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "*** Loading slot " + std::to_string(c.slot) + ": " + c.path + "\n");
    EXPECT_EQ(g_ram[0x100], c.slot + 40);
  }
  EXPECT_FALSE(Exists("saves/save0.sav")) << "the autosave keeps off the first slot";
}

TEST_F(SaveFilesTest, TwoWritesLeaveTheFirstInTheBackupAndNoTemporaryFile) {
  const Bytes a = Pattern(1), b = Pattern(2);
  SetSram(a);
  ASSERT_EQ(RtlWriteSram(), 1);
  EXPECT_EQ(ReadAll("saves/save.srm"), a);
  SetSram(b);
  ASSERT_EQ(RtlWriteSram(), 1);
  EXPECT_EQ(ReadAll("saves/save.srm"), b);
  EXPECT_EQ(ReadAll("saves/save.srm.bak"), a);
  EXPECT_FALSE(Exists("saves/save.srm.tmp"));
  char path[64];
  RtlSramFilePath(path, sizeof(path));
  EXPECT_STREQ(path, "saves/save.srm");
}

TEST_F(SaveFilesTest, ReadingFallsBackToTheBackup) {
  const Bytes main_file = Pattern(10), backup = Pattern(20), before = Pattern(30);
  const Bytes short_main(main_file.begin(), main_file.begin() + 100);
  struct Case {
    const char *name;
    const Bytes *main, *bak;
    Bytes want;
  };
  // With a short main file and no backup the bytes that are there still count: the first 100 of
  // 8,192 come from the file and the remaining 8,092 keep what SRAM held before.
  Bytes partial = before;
  memcpy(partial.data(), short_main.data(), short_main.size());
  const Case kCases[] = {
      {"main file whole", &main_file, &backup, main_file},
      {"main file missing", nullptr, &backup, backup},
      {"main file short", &short_main, &backup, backup},
      {"main file short, no backup", &short_main, nullptr, partial},
      {"neither file", nullptr, nullptr, before},
  };
  for (const Case &c : kCases) {
    std::filesystem::remove_all("saves");
    mkdir("saves", 0755);
    if (c.main) WriteAll("saves/save.srm", *c.main);
    if (c.bak) WriteAll("saves/save.srm.bak", *c.bak);
    SetSram(before);
    RtlReadSram();
    EXPECT_TRUE(Sram() == c.want) << c.name;
  }
}

TEST_F(SaveFilesTest, AFifoIsNotWaitedOn) {
  const Bytes backup = Pattern(20), before = Pattern(30);
  struct Case {
    const char *name, *fifo;
    const Bytes *bak;
    const Bytes *want;
  };
  // Opening a FIFO for reading normally blocks until a writer appears, and there is none here.
  // Each expected result is therefore the one for a file that is absent.
  const Case kCases[] = {
      {"save.srm a FIFO reads as missing: the backup", "saves/save.srm", &backup, &backup},
      {"save.srm a FIFO, no backup", "saves/save.srm", nullptr, &before},
      {"the backup a FIFO", "saves/save.srm.bak", nullptr, &before},
      {"the legacy file a FIFO", "saves/test.srm", nullptr, &before},
  };
  for (const Case &c : kCases) {
    std::filesystem::remove_all("saves");
    mkdir("saves", 0755);
    ASSERT_EQ(mkfifo(c.fifo, 0600), 0) << c.name;
    if (c.bak) WriteAll("saves/save.srm.bak", *c.bak);
    // Run in a child so that a blocked read costs one process: the alarm signal ends it and
    // r.exited is false. Exit status 3 means that the read came back with the wrong bytes.
    ChildResult r = RunInChild([&] {
      alarm(10);  // a read that waits on the FIFO ends here
      SetSram(before);
      RtlReadSram();
      if (Sram() != *c.want) _exit(3);
    });
    EXPECT_TRUE(r.exited) << c.name << ": the read did not finish";
    EXPECT_EQ(r.status, 0) << c.name << ": SRAM holds other bytes\n" << r.out;
  }
}

TEST_F(SaveFilesTest, ACrashAtAnyStepOfAWriteLeavesAReadableSave) {
  const Bytes old_sram = Pattern(3), new_sram = Pattern(4);
  struct Case {
    int step;
    const Bytes *readable;
  };
  const Case kCases[] = {{1, &old_sram}, {2, &old_sram}, {3, &old_sram}, {4, &new_sram}};
  // The hook is a lambda without captures, so the step reaches it through a static. It is set
  // before the child is started, which inherits the value.
  static int s_kill_at;
  for (const Case &c : kCases) {
    SCOPED_TRACE("killed after step " + std::to_string(c.step));
    std::filesystem::remove_all("saves");
    SetSram(old_sram);
    ASSERT_EQ(RtlWriteSram(), 1);
    // The second write of the same bytes makes the main file and the backup both hold old_sram, so
    // the expected result for steps 1 to 3 does not depend on which of them is read.
    SetSram(old_sram);
    ASSERT_EQ(RtlWriteSram(), 1);  // a backup exists too
    s_kill_at = c.step;
    ChildResult r = RunInChild([&] {
      SetSram(new_sram);
      rtl_sram_set_write_step_hook([](int step) {
        // SIGKILL cannot be caught and runs no exit handlers, so files stay exactly as the step
        // left them.
        if (step == s_kill_at) raise(SIGKILL);
      });
      RtlWriteSram();
    });
    EXPECT_FALSE(r.exited) << "the child died at the step";
    // A pattern that is neither the old nor the new one, so a read that changes nothing cannot
    // pass.
    SetSram(Pattern(99));
    RtlReadSram();
    EXPECT_TRUE(Sram() == *c.readable);
    EXPECT_EQ(ReadAll("saves/save.srm").size(), g_sram_size) << "save.srm is always whole";
    // The next write tidies up after the crash.
    SetSram(new_sram);
    ASSERT_EQ(RtlWriteSram(), 1);
    for (const auto &e : std::filesystem::directory_iterator("saves"))
      EXPECT_EQ(e.path().filename().string().find("save.srm.tmp"), std::string::npos) << e.path();
    EXPECT_EQ(ReadAll("saves/save.srm"), new_sram);
  }
}

TEST_F(SaveFilesTest, FirstWriteWithoutAnOldFile) {
  SetSram(Pattern(5));
  ASSERT_EQ(RtlWriteSram(), 1);
  EXPECT_EQ(ReadAll("saves/save.srm"), Pattern(5));
  EXPECT_FALSE(Exists("saves/save.srm.bak"));
}

TEST_F(SaveFilesTest, WithoutSramNothingIsReadOrWritten) {
  // Both halves of "no SRAM" are tried in turn: a size of zero with a valid pointer, then a null
  // pointer with a valid size. Writing reports 1 in both cases although no folder appears. The
  // globals are put back afterwards because the fixture and later tests use them.
  uint8_t *sram = g_sram;
  uint32_t size = g_sram_size;
  g_sram_size = 0;
  EXPECT_EQ(RtlWriteSram(), 1);
  RtlReadSram();
  EXPECT_FALSE(Exists("saves"));
  g_sram = nullptr;
  g_sram_size = size;
  EXPECT_EQ(RtlWriteSram(), 1);
  EXPECT_FALSE(Exists("saves"));
  g_sram = sram;
}

TEST_F(SaveFilesTest, LegacySramIsCopiedOnceAndRead) {
  mkdir("saves", 0755);
  WriteAll("saves/test.srm", Pattern(7));
  SetSram(Pattern(0));
  RtlReadSram();
  EXPECT_TRUE(Sram() == Pattern(7));
  EXPECT_EQ(ReadAll("saves/save.srm"), Pattern(7));
  EXPECT_TRUE(Exists("saves/test.srm")) << "the legacy file stays";
  // The legacy file gets other bytes than the copy, so a second migration would replace Pattern(7)
  // with Pattern(8) and be noticed.
  WriteAll("saves/test.srm", Pattern(8));
  RtlReadSram();
  EXPECT_TRUE(Sram() == Pattern(7)) << "an existing save.srm wins";
  RtlSetSaveRoot("net");
  // With save.srm gone and test.srm still there, the root "net" is the one thing left that keeps
  // the copy from being made.
  std::filesystem::remove("saves/save.srm");
  RtlMigrateLegacySram("test");
  EXPECT_FALSE(Exists("saves/save.srm")) << "only under the root \"saves\"";
}

}  // namespace
