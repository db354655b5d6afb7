// Text translation: the table reader's failures and value syntax, and the
// patches applied to the cartridge image, work RAM and video memory of the
// busy test ROM on the harness through the C entries.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "mods/snes_text_xlate.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "support/child.h"
#include "support/harness.h"
#include "support/testdata.h"
#include "support/work_folder.h"

namespace {

class TextXlate : public testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(folder_.ok()); }
  // The C entries take no handle and work on state shared by the whole process, so each test has
  // to shut the translator down for the next one.
  void TearDown() override { snes_text_xlate_shutdown_c(); }

  // Writes the table and loads it for the language.
  bool Load(const std::string &table, const char *language = "en") {
    // Each call writes the same file name, so a test can load several tables in turn and the last
    // one counts.
    folder_.Write("table.toml", table.data(), table.size());
    return snes_text_xlate_init_c((folder_.path() + "/table.toml").c_str(), language);
  }
  std::string Stats() {
    char json[1024];
    snes_text_xlate_debug_json_c("stats", json, sizeof(json));
    return json;
  }
  std::string Error() { return snes_text_xlate_last_error_c(); }

  WorkFolder folder_;
};

// A counter of the stats line.
unsigned long Counter(const std::string &json, const std::string &name) {
  // The quotes in the search text keep a name from matching inside a longer one. The number starts
  // after the name, two quotes and a colon: for "rom_patches" that is 11 + 3 = 14 characters on. A
  // missing counter gives ~0ul, so it cannot pass for a zero.
  size_t at = json.find("\"" + name + "\":");
  return at == std::string::npos ? ~0ul : strtoul(json.c_str() + at + name.size() + 3, nullptr, 10);
}

TEST_F(TextXlate, LoadingFailsForAMissingPathAnUnreadableFileAndALineWithoutEquals) {
  EXPECT_FALSE(snes_text_xlate_init_c(nullptr, "en"));
  EXPECT_EQ(Error(), "missing translation table path");
  EXPECT_FALSE(snes_text_xlate_init_c("", "en"));
  EXPECT_EQ(Error(), "missing translation table path");
  std::string missing = folder_.path() + "/absent.toml";
  EXPECT_FALSE(snes_text_xlate_init_c(missing.c_str(), "en"));
  EXPECT_EQ(Error(), "cannot open translation table: " + missing);
  EXPECT_FALSE(snes_text_xlate_init_c(folder_.path().c_str(), "en")) << "a folder is no table";
  const std::string fifo = folder_.path() + "/fifo.toml";
  // Opening a FIFO for reading normally waits for a writer, and none comes here. The loader must
  // refuse it without waiting.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The alarm's signal ends the process by default, so the attempt runs in a child and a hang
  // costs only that child.
  ExpectPassesInChild([&] {
    alarm(10);  // a read that waits on the FIFO ends here
    EXPECT_FALSE(snes_text_xlate_init_c(fifo.c_str(), "en"));
    EXPECT_EQ(Error(), "cannot open translation table: " + fifo);
  });

  // A header cut short is a key line; line numbers count every line.
  EXPECT_FALSE(Load("# a comment\n\n[[glyph]] # still a header\nchar = \"a\"\n[[glyph]\n"));
  EXPECT_EQ(Error(), "invalid translation line 5");
  char language[16];
  // The return value is the length of the name without its terminator, 3 for "off".
  EXPECT_EQ(snes_text_xlate_identity_c(language, sizeof(language)), 3);
  EXPECT_STREQ(language, "off") << "not loaded";
}

TEST_F(TextXlate, ValuesParseAsTheirRowsAskOrFallThroughToATextTarget) {
  // Rows are counted even when their number is refused, so all four ram_patch rows remain. Of the
  // two glyphs only the one with hex bytes does, and the unknown notes section does not make
  // loading fail.
  ASSERT_TRUE(Load("schema = 1\ndefault_lang = \"pt\"\npt_fallback = \"en\"\nfallback_pt = \"en\"\n"
                   "[[rom_patch]]\n"
                   "address = 0x1FFFF\n"
                   "source_hex = \"01:02-03 04_05\"\n"
                   "en_hex = \"012\"\n"            // odd: a text target named en_hex
                   "pt = \"a#b\"\n"                // '#' inside quotes
                   "[[ram_patch]]\naddress = 131071\nsource_hex = \"AA\"\n"
                   "[[ram_patch]]\naddress = -1\n"
                   "[[ram_patch]]\naddress = 0x1FFFFFFFF\n"
                   "[[ram_patch]]\naddress = 12abc\n"
                   "[[notes]]\nanything = \"x\"\n"
                   "[[glyph]]\nchar = \"\xC3\xA9\"\n"  // no bytes: dropped
                   "[[glyph]]\nchar = \"\xC3\xA1\"\nhex = \"8A\"\n",
                   "pt"));
  std::string json = Stats();
  EXPECT_EQ(Counter(json, "rom_patches"), 1u) << json;
  EXPECT_EQ(Counter(json, "ram_patches"), 4u);
  EXPECT_EQ(Counter(json, "glyphs"), 1u);
  EXPECT_EQ(Counter(json, "language_fallbacks"), 1u) << "both spellings name the one fallback of pt";
  EXPECT_NE(json.find("\"effective_language\":\"pt\""), std::string::npos) << json;
}

// The values themselves, seen through what the patches do: an address of
// 131071 and 0x1FFFF both reach the last work-RAM byte; refused numbers leave
// the address at 0; five hex bytes make a five-byte source.
TEST_F(TextXlate, NumbersAndHexStringsReachMemoryAsWritten) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("busy")));
  struct Case {
    const char *address;
    // Bank addresses are taken relative to 0x7E0000, so 0X7e2000 reaches offset 0x2000.
    uint32_t offset;  // where the patch writes; ~0u: refused (address stays 0)
  } cases[] = {{"0x1FFFF", 0x1FFFF}, {"131071", 0x1FFFF}, {"0X7e2000", 0x2000},
               {"-1", ~0u},          {"0x1FFFFFFFF", ~0u}, {"12abc", ~0u}};
  for (const Case &c : cases) {
    uint8_t *wram = harness::Wram();
    // All three possible targets are set back to the source byte before each case. Otherwise the
    // 0x22 from the case before would already be there and the check would prove nothing.
    wram[0] = wram[0x1FFFF] = wram[0x2000] = 0x11;
    ASSERT_TRUE(Load(std::string("[[ram_patch]]\naddress = ") + c.address +
                     "\nsource_hex = \"11\"\nen_hex = \"22\"\n"));
    snes_text_xlate_on_frame_c();
    // A refused number is seen by its effect: the address stays 0, so the patch lands on the first
    // byte of work RAM.
    uint32_t at = c.offset == ~0u ? 0 : c.offset;
    EXPECT_EQ(wram[at], 0x22) << c.address;
  }
  // Colon, hyphen, blank and underscore are skipped between hex digits, so the first source is the
  // five bytes 01 to 05, as many as the translation has.
  ASSERT_TRUE(Load("[[ram_patch]]\naddress = 0x100\nsource_hex = \"01:02-03 04_05\"\nen_hex = \"0a0b0c0d0e\"\n"
                   "[[ram_patch]]\naddress = 0x200\nsource_hex = \"012\"\nen_hex = \"99\"\n"));
  uint8_t *wram = harness::Wram();
  memcpy(wram + 0x100, "\x01\x02\x03\x04\x05", 5);
  wram[0x200] = 0;
  snes_text_xlate_on_frame_c();
  EXPECT_EQ(memcmp(wram + 0x100, "\x0a\x0b\x0c\x0d\x0e", 5), 0);
  EXPECT_EQ(wram[0x200], 0) << "an odd hex source is refused, and a patch without source does nothing";
}

TEST_F(TextXlate, RomPatchesTranslateAndLanguageOffRestoresTheSource) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("busy")));
  uint8_t *rom = g_snes->cart->rom;
  uint8_t original[3];
  // The bytes are saved before any patch runs. They supply the source text, so the patch matches
  // whatever the ROM holds at 0x40, and later show that the restore is exact.
  memcpy(original, rom + 0x40, 3);
  char source[16];
  snprintf(source, sizeof(source), "%02x%02x%02x", original[0], original[1], original[2]);
  // The second patch lies far outside the image and must be passed over; the count of one apply
  // below shows that it adds nothing.
  ASSERT_TRUE(Load(std::string("[[rom_patch]]\naddress = 0x40\nsource_hex = \"") + source +
                   "\"\nen = \"abc\"\n[[rom_patch]]\naddress = 0x7FFFFFF0\nsource_hex = \"00\"\nen_hex = \"01\"\n"));
  snes_text_xlate_on_frame_c();
  EXPECT_EQ(memcmp(rom + 0x40, "abc", 3), 0);
  snes_text_xlate_on_frame_c();
  EXPECT_EQ(Counter(Stats(), "rom_applies"), 1u) << "once per change of language";

  // Setting the language only asks for the change; the next frame puts the source bytes back, and
  // that counts as a second apply.
  snes_text_xlate_set_language_c("off");
  snes_text_xlate_on_frame_c();
  EXPECT_EQ(memcmp(rom + 0x40, original, 3), 0);
  EXPECT_EQ(Counter(Stats(), "rom_applies"), 2u);
  // Four bytes are just enough for "off" and its terminator.
  char language[4];
  EXPECT_EQ(snes_text_xlate_identity_c(language, sizeof(language)), 3);
  EXPECT_STREQ(language, "off");
}

TEST_F(TextXlate, AMissingGlyphFallsBackAlongTheChainAndLeavesItsMessage) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("busy")));
  // The first entry's pt text starts with a character that has no glyph, so the whole text is
  // given up and the chain from pt to en supplies 61 62 63, "abc". The second entry's character is
  // mapped to 8A, and the z after it needs no mapping.
  ASSERT_TRUE(Load("fallback_pt = \"en\"\n"
                   "[[glyph]]\nchar = \"\xC3\xA1\"\nhex = \"8A\"\n"
                   "[[entry]]\naddress = 0x7E0300\nsource_hex = \"414243\"\n"
                   "pt = \"\xC3\xA9xy\"\nen_hex = \"616263\"\n"
                   "[[entry]]\naddress = 0x7E0310\nsource_hex = \"4142\"\npt = \"\xC3\xA1z\"\n",
                   "pt"));
  uint8_t *wram = harness::Wram();
  // The source bytes must be in work RAM before the frame, because a patch is applied only where
  // its source is found.
  memcpy(wram + 0x300, "ABC", 3);
  memcpy(wram + 0x310, "AB", 2);
  snes_text_xlate_on_frame_c();
  EXPECT_EQ(memcmp(wram + 0x300, "abc", 3), 0) << "the en bytes";
  EXPECT_EQ(wram[0x310], 0x8A) << "a glyph's bytes";
  EXPECT_EQ(wram[0x311], 'z') << "ASCII passes through";
  // The message stays although the fallback supplied a translation, so an error text here does not
  // mean that nothing was written.
  EXPECT_EQ(Error(), "missing glyph mapping for '\xC3\xA9'");
}

TEST_F(TextXlate, RamPatchesMapBankAddressesAndSkipWhatDoesNotFit) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("busy")));
  uint8_t *wram = harness::Wram();
  memcpy(wram + 0x2000, "\x10\x20", 2);
  // The first byte matches the source, so only the length can stop this patch: its second byte
  // would fall at 0x20000, one past the end.
  wram[0x1FFFF] = 0x10;
  wram[0x400] = 0x77;  // neither source nor a translation
  ASSERT_TRUE(Load("[[ram_patch]]\naddress = 0x7E2000\nsource_hex = \"1020\"\nen_hex = \"3040\"\n"
                   "[[ram_patch]]\naddress = 0x1FFFF\nsource_hex = \"1020\"\nen_hex = \"3040\"\n"
                   "[[ram_patch]]\naddress = 0x400\nsource_hex = \"10\"\nen_hex = \"30\"\n"));
  snes_text_xlate_on_frame_c();
  EXPECT_EQ(memcmp(wram + 0x2000, "\x30\x40", 2), 0);
  EXPECT_EQ(wram[0x1FFFF], 0x10) << "runs past the end of work RAM";
  EXPECT_EQ(wram[0x400], 0x77) << "unrelated bytes stay";
  // Of the three patches only the first is counted; those passed over leave the counter alone.
  EXPECT_EQ(Counter(Stats(), "ram_applies"), 1u);
}

TEST_F(TextXlate, VramPatchesWriteByteWiseAndObeyTheirGuard) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("busy")));
  // The array holds 16-bit words while the table gives byte addresses: the word is the address
  // halved, and an odd address means its high byte. So 0x201 is the high byte of word 0x100.
  uint16_t *vram = g_ppu->vram;
  vram[0x100] = 0x41AA;  // bytes 0x200 = AA, 0x201 = 41
  vram[0x101] = 0xBB42;  // bytes 0x202 = 42, 0x203 = BB
  vram[0x200] = 0x4443;
  // Word 0x300 is byte address 0x600. Its bytes are 01 00, low byte first, while the guard asks
  // for 00 02, which is the word 0x0200.
  vram[0x300] = 0x0001;  // the guard location
  ASSERT_TRUE(Load("[[vram_patch]]\naddress = 0x201\nsource_hex = \"4142\"\nen = \"xy\"\n"
                   "[[vram_patch]]\naddress = 0x400\nsource_hex = \"4344\"\nen = \"zz\"\n"
                   "guard_address = 0x600\nguard_hex = \"0002\"\n"));
  snes_text_xlate_on_frame_c();
  EXPECT_EQ(vram[0x100], ('x' << 8) | 0xAA) << "the high byte of the first word";
  EXPECT_EQ(vram[0x101], 0xBB00 | 'y') << "the low byte of the next";
  EXPECT_EQ(vram[0x200], 0x4443) << "the guard does not match";

  // Storing into the array directly tells the translator nothing, so the patch is not tried again
  // until the write entry is called.
  vram[0x300] = 0x0200;  // now it does
  snes_text_xlate_on_frame_c();
  EXPECT_EQ(vram[0x200], 0x4443) << "not pending without a VRAM write";
  // Calling the entry is enough to make the patch pending again, even with zeros for both
  // arguments.
  snes_text_xlate_on_vram_write_c(0, 0);
  snes_text_xlate_on_frame_c();
  EXPECT_EQ(vram[0x200], ('z' << 8) | 'z');
}

TEST_F(TextXlate, DebugJsonEscapesEveryControlCharacterAndRefusesOtherCommands) {
  // The folder's name holds a tab, a control character without a short escape, a quote and a
  // backslash, so the table path in the stats line needs each kind of escape.
  std::string dir = folder_.path() + "/tab\there\x01" + "\"q\\";
  ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
  std::string path = dir + "/t.toml";
  FILE *f = fopen(path.c_str(), "w");
  ASSERT_TRUE(f);
  fputs("default_lang = \"en\"\n", f);
  // Closing flushes the text to disk; until then the loader could find the file empty.
  fclose(f);
  ASSERT_TRUE(snes_text_xlate_init_c(path.c_str(), "e\x1f"));
  std::string json = Stats();
  // The stats go beside the odd folder and not into it, because this path is handed to the shell,
  // which would interpret the quote and the backslash.
  std::string file = folder_.path() + "/stats.json";
  f = fopen(file.c_str(), "w");
  ASSERT_TRUE(f);
  fputs(json.c_str(), f);
  fclose(f);
  // An independent parser decides whether the line is valid JSON; the searches below only check
  // how the odd characters are spelled. The test needs python3 on the path.
  if (system(("python3 -m json.tool " + file + " > /dev/null").c_str()) != 0)
    ADD_FAILURE() << "python3 -m json.tool refused " << json;
  EXPECT_NE(json.find("tab\\there\\u0001\\\"q\\\\"), std::string::npos) << json;
  EXPECT_NE(json.find("\"language\":\"e\\u001f\""), std::string::npos) << json;

  char out[128];
  int n = snes_text_xlate_debug_json_c("reload", out, sizeof(out));
  EXPECT_STREQ(out, "{\"ok\":false,\"error\":\"unsupported xlate command\"}");
  EXPECT_EQ(n, (int)strlen(out));
  // Without a buffer or without room nothing can be written, and 0 is returned.
  EXPECT_EQ(snes_text_xlate_debug_json_c(nullptr, nullptr, 10), 0);
  EXPECT_EQ(snes_text_xlate_debug_json_c(nullptr, out, 0), 0);
  EXPECT_GT(snes_text_xlate_debug_json_c(nullptr, out, sizeof(out)), 0) << "null is stats";
  // rfind limited to position 0 tests for a prefix only.
  EXPECT_EQ(std::string(out).rfind("{\"ok\":true,", 0), 0u);
}

}  // namespace
