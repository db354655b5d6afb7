// Slot files and slot blobs of the synced saves in a fresh working folder:
// a blob carries a slot and its thumbnail to another slot, malformed blobs
// write nothing, an oversized slot file counts as missing, and received
// SRAM replaces the cartridge's.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "netplay/rnet_protocol.h"
#include "netplay/snes_netplay.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl_save.h"
#include "support/harness.h"
#include "support/testdata.h"
#include "support/work_folder.h"

namespace {

// The path comes from the runtime's own naming, so the tests look exactly where the code under
// test writes. A slot's thumbnail is the same path with ".thumb" appended.
std::string SlotPath(int slot) {
  char path[256];
  RtlSaveSlotPath(slot, path, sizeof path);
  return path;
}

std::vector<uint8_t> Bytes(const std::string &s) { return std::vector<uint8_t>(s.begin(), s.end()); }

TEST(SnesNetplaySlots, BlobCarriesTheSlotAndItsThumbnail) {
  WorkFolder folder;
  ASSERT_TRUE(folder.ok());
  // The slot files below are written straight into the save folder, so it has to exist first.
  RtlEnsureSaveDir();
  struct Case {
    bool thumb;
  } cases[] = {{true}, {false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.thumb ? "with a thumbnail" : "without");
    // The first round leaves a thumbnail at slot 4. Without this removal the second round could
    // find that old file and not see what its own store did.
    std::filesystem::remove(SlotPath(4) + ".thumb");
    const std::string file(3000, 'S'), thumb = "STHB-picture";
    hostenv::WriteFile(SlotPath(3), file);
    std::filesystem::remove(SlotPath(3) + ".thumb");
    if (c.thumb) hostenv::WriteFile(SlotPath(3) + ".thumb", thumb);
    uint8_t *blob = nullptr;
    size_t size = 0;
    ASSERT_EQ(np_slot_blob(3, &blob, &size), 1);
    ASSERT_EQ(size, 8 + file.size() + (c.thumb ? thumb.size() : 0));
    // The header is the magic followed by the slot's length as four little-endian bytes: 3000 is
    // 0x0BB8, hence b8 0b 00 00. The thumbnail has no length of its own; it is whatever follows
    // the slot's bytes, so the sizes are 3020 with the 12-byte thumbnail and 3008 without.
    EXPECT_EQ(std::string(reinterpret_cast<char *>(blob), 8), std::string("PNST\xb8\x0b\0\0", 8));
    EXPECT_EQ(np_store_slot_blob(4, blob, size), 1);
    // The blob belongs to the caller once np_slot_blob has returned 1.
    free(blob);
    EXPECT_EQ(hostenv::ReadFile(SlotPath(4)), file);
    EXPECT_EQ(std::filesystem::exists(SlotPath(4) + ".thumb"), c.thumb);
    if (c.thumb) EXPECT_EQ(hostenv::ReadFile(SlotPath(4) + ".thumb"), thumb);
    uint32_t n = 0, sum = 0;
    EXPECT_EQ(np_slot_crc(4, &n, &sum), 1);
    EXPECT_EQ(n, file.size());
    // Count and checksum cover the slot file alone; the thumbnail does not enter either.
    EXPECT_EQ(sum, rnet_checksum(file.data(), file.size()));
  }
  uint8_t *blob = nullptr;
  size_t size = 0;
  EXPECT_EQ(np_slot_blob(7, &blob, &size), 0) << "no slot file";
}

TEST(SnesNetplaySlots, MalformedBlobsWriteNothing) {
  WorkFolder folder;
  ASSERT_TRUE(folder.ok());
  struct Case {
    const char *what;
    // The blobs hold zero bytes, so each literal is given its length; built from a plain C string
    // it would stop at the first zero. A length of 0xffffffff plus the 8-byte header wraps to 7 in
    // 32 bits, which would pass a careless comparison with the 12 bytes present.
    std::string blob;
  } cases[] = {
      {"seven bytes", std::string("PNST\x01\0\0", 7)},
      {"no magic", std::string("PNSX\x01\0\0\0x", 9)},
      {"length past the end", std::string("PNST\x05\0\0\0abcd", 12)},
      {"length far past the end", std::string("PNST\xff\xff\xff\xff", 8) + "abcd"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<uint8_t> b = Bytes(c.blob);
    EXPECT_EQ(np_store_slot_blob(5, b.data(), b.size()), 0);
    EXPECT_FALSE(std::filesystem::exists(SlotPath(5)));
    // RtlEnsureSaveDir is not called in this test, so a refused blob must not even create the
    // folder.
    EXPECT_FALSE(std::filesystem::exists("saves"));
  }
}

TEST(SnesNetplaySlots, OversizedOrEmptySlotFileCountsAsMissing) {
  WorkFolder folder;
  ASSERT_TRUE(folder.ok());
  RtlEnsureSaveDir();
  // The limit leaves room for the blob header: 8388600 + 8 is exactly 8 MiB, and one byte more is
  // refused.
  struct Case {
    size_t size;
    bool present;
  } cases[] = {{0, false}, {1, true}, {8388600, true}, {8388601, false}, {9000000, false}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.size);
    hostenv::WriteFile(SlotPath(2), std::string(c.size, 'x'));
    uint8_t *data = nullptr;
    size_t n = 0;
    // The two calls report differently: reading gives 0 or -1, the checksum gives 1 or 0. The
    // pointer starts as null, so the free below also holds when nothing was read.
    EXPECT_EQ(np_read_slot_file(2, &data, &n), c.present ? 0 : -1);
    free(data);
    uint32_t size = 0, sum = 0;
    EXPECT_EQ(np_slot_crc(2, &size, &sum), c.present ? 1 : 0);
  }
}

TEST(SnesNetplaySlots, ReceivedSramReplacesTheCartridgesAndIsWritten) {
  WorkFolder folder;
  ASSERT_TRUE(folder.ok());
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("pad_log")));
  ASSERT_EQ(g_sram_size, 8192u);
  // A filler that is neither the blob's byte nor zero: the zeros expected from index 100 on can
  // then only come from np_apply_sram_blob.
  memset(g_sram, 0xEE, g_sram_size);
  std::vector<uint8_t> data(100, 0x42);
  np_apply_sram_blob(data.data(), data.size());
  EXPECT_EQ(g_sram[0], 0x42);
  EXPECT_EQ(g_sram[99], 0x42);
  EXPECT_EQ(g_sram[100], 0) << "the rest is cleared";
  EXPECT_EQ(g_sram[8191], 0);
  char path[256];
  RtlSramFilePath(path, sizeof path);
  std::string file = hostenv::ReadFile(path);
  // The file holds the whole SRAM, not just the 100 bytes received.
  ASSERT_EQ(file.size(), 8192u);
  EXPECT_EQ((uint8_t)file[0], 0x42);
  // Null data with a length that is not zero must leave the SRAM as it was.
  np_apply_sram_blob(nullptr, 10);
  EXPECT_EQ(g_sram[0], 0x42);
}

}  // namespace
