// ROM identity and image verification: verdicts over fixture files, the
// messages in both wordings, catalogue matching, copier headers, archives,
// the header description and the plain comparisons of the ROM choice.
#include "host/rom_identity.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "host/crc32.h"
#include "host/rom_image_verify.h"
#include "host/sha1.h"
#include "host/sha256.h"
#include "host_test_env.h"

namespace {

using hostenv::TempDir;
using hostenv::WriteFile;

// The digests of one image as hex text. Catalogue rows point into these strings, so a value must
// outlive the rows built from it.
struct Digests {
  std::string sha256, sha1, crc32;
};

// The text buffers hold two digits for each byte plus the terminator: 65, 41 and 9. The bytes are
// hashed as given, so callers pass the image without a copier header.
Digests DigestsOf(const std::string &image) {
  uint8_t s256[32], s1[20];
  char h256[65], h1[41], crc[9];
  sha256_compute(image.data(), image.size(), s256);
  snes_sha1_compute(image.data(), image.size(), s1);
  sha256_hex(s256, h256);
  sha1_hex(s1, h1);
  crc32_hex(crc32_compute(image.data(), image.size()), crc);
  return {h256, h1, crc};
}

// What a test wants in a cartridge header. The defaults describe a consistent low-ROM header, and
// a test changes just the fields it is about.
struct Header {
  // Offset of the title in the image: 0x7FC0 for a low-ROM layout, 0xFFC0 for a high-ROM one.
  size_t at = 0x7fc0;
  std::string title = "TESSALINE QUEST";
  uint8_t map_mode = 0x20;
  uint8_t region = 1;
  uint8_t version = 0;
  // The two flags break the pair in different ways: this one stores two values that are not
  // complements, while checksum_ok keeps them complementary but makes the sum wrong.
  bool complement_ok = true;
  bool checksum_ok = true;
  // High byte of the reset vector. 0x80 puts the start address in the upper half of the bank,
  // where cartridge ROM is mapped; 0 makes the header less plausible.
  uint8_t reset_high = 0x80;
};

// Writes a header; the checksum pair is first 0000/FFFF, whose bytes add up
// to the same as any valid pair, so the image sum can be taken before it is set.
void PutHeader(std::string &img, const Header &h) {
  std::string title = h.title;
  // The title field has 21 bytes: a shorter title is padded with spaces and a longer one is cut.
  title.resize(21, ' ');
  img.replace(h.at, 21, title);
  img[h.at + 0x15] = (char)h.map_mode;
  img[h.at + 0x19] = (char)h.region;
  img[h.at + 0x1b] = (char)h.version;
  // These four bytes add up to 510. So does any complementary pair, as with 0x1234 and 0xEDCB:
  // 0x34 + 0xCB and 0x12 + 0xED are 255 each.
  img[h.at + 0x1c] = (char)0xff;
  img[h.at + 0x1d] = (char)0xff;
  img[h.at + 0x1e] = 0;
  img[h.at + 0x1f] = 0;
  img[h.at + 0x3d] = (char)h.reset_high;
}

// Expects the sum taken after PutHeader. The complement is made from the value actually stored, so
// a checksum made wrong by 1 still has a matching complement. Both values are stored low byte
// first.
void SetChecksum(std::string &img, const Header &h, uint16_t sum) {
  uint16_t checksum = h.checksum_ok ? sum : (uint16_t)(sum + 1);
  uint16_t complement = h.complement_ok ? (uint16_t)~checksum : checksum;
  img[h.at + 0x1c] = (char)(complement & 0xff);
  img[h.at + 0x1d] = (char)(complement >> 8);
  img[h.at + 0x1e] = (char)(checksum & 0xff);
  img[h.at + 0x1f] = (char)(checksum >> 8);
}

// Summed as unsigned bytes, because a plain char may be signed and would subtract bytes from 0x80
// up. The result keeps the low 16 bits.
uint16_t PlainSum(const std::string &img) {
  uint32_t s = 0;
  for (unsigned char c : img) s += c;
  return (uint16_t)s;
}

// The generator's sequence is fixed by the C++ standard, so a seed gives the same bytes on every
// platform and Rom(1) in two tests is the same image.
std::string Noise(size_t size, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(size, 0);
  for (char &c : s) c = (char)rng();
  return s;
}

// A power-of-two image with one header; its checksum is the plain byte sum.
std::string Rom(unsigned seed, const Header &h = Header(), size_t size = 0x10000) {
  std::string img = Noise(size, seed);
  // The order matters: the header overwrites noise, so the sum must be taken after it, and the
  // checksum goes in last without changing that sum.
  PutHeader(img, h);
  SetChecksum(img, h, PlainSum(img));
  return img;
}

std::string Describe(const std::string &img) {
  char out[512];
  int ok = snes_rom_describe_header((const uint8_t *)img.data(), img.size(), out, sizeof(out));
  // Checked on every call: the function returns 1 when it wrote a text and 0 when it left an empty
  // string. The buffer is not initialised here, so even the empty result must be written by the
  // function.
  EXPECT_EQ(ok, out[0] != 0);
  return out;
}

TEST(RomIdentity, VerdictsOverFixtureFilesInBothWordings) {
  TempDir dir;
  const std::string good = Rom(1);
  const std::string japan = Rom(2);
  const std::string europe = Rom(3);
  Header hack_header;
  hack_header.title = "HACKED QUEST";
  hack_header.region = 2;
  hack_header.version = 2;
  const std::string hack = Rom(4, hack_header);
  const std::string junk = Noise(5000, 5);
  // Kept in variables because the rows below store pointers into these strings.
  const Digests g = DigestsOf(good), j = DigestsOf(japan), e = DigestsOf(europe);
  const Digests h = DigestsOf(hack), k = DigestsOf(junk);

  // The first three rows are each found through a different digest, and the last has none and must
  // not match anything. Empty strings and null both mean that a field is absent.
  const SnesRomRevision rows[] = {
      {"Tessaline (USA)", g.sha256.c_str(), "", g.crc32.c_str(), ""},
      {"Tessaline (Japan)", "", j.sha1.c_str(), "", "The Japanese release has other menus."},
      {"Tessaline (Europe)", "", "", e.crc32.c_str(), nullptr},
      {"No digests", "", nullptr, "", "never matches"},
  };
  const std::string need = "Tessaline (USA) (SHA-256 " + g.sha256 + ")";
  const std::string unknown_tail =
      "). It may be another revision or region, a hack, a translation or a bad dump. Tessaline needs " +
      need + ". HINT.";

  WriteFile(dir / "good.sfc", good);
  // The same image behind 512 extra bytes must be verified like the bare one.
  WriteFile(dir / "good.smc", std::string(512, '\0') + good);
  WriteFile(dir / "japan.sfc", japan);
  WriteFile(dir / "europe.sfc", europe);
  WriteFile(dir / "hack.sfc", hack);
  WriteFile(dir / "junk.bin", junk);
  WriteFile(dir / "game.zip", std::string("PK\x03\x04", 4) + Noise(100, 6));
  // The signature and 18 zero bytes form the 22-byte end record that is the whole of an empty ZIP
  // file.
  WriteFile(dir / "empty.zip", std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  WriteFile(dir / "game.7z", std::string("7z\xbc\xaf\x27\x1c", 6) + Noise(100, 7));
  WriteFile(dir / "game.rar", std::string("Rar!\x1a\x07", 6) + Noise(100, 8));
  WriteFile(dir / "game.gz", std::string("\x1f\x8b", 2) + Noise(100, 9));
  // Three bytes are enough to be recognised as gzip, while the single byte of one.bin is not and
  // falls under the unknown dumps.
  WriteFile(dir / "tiny.gz", std::string("\x1f\x8b\x08", 3));
  WriteFile(dir / "one.bin", "\x1f");
  WriteFile(dir / "empty.sfc", "");

  const struct {
    const char *file;
    int verdict;
    const char *archive;
    // Index into the rows above, or -1 when none matches.
    int row;
    std::string long_msg;
    std::string short_msg;
  } kCases[] = {
      {"good.sfc", 0, nullptr, 0, "", ""},
      {"good.smc", 0, nullptr, 0, "", ""},
      {"japan.sfc", 1, nullptr, 1,
       "This is Tessaline (Japan). Tessaline needs " + need + ". The Japanese release has other menus. HINT.",
       "Wrong ROM: this is Tessaline (Japan). Select " + need + "."},
      {"europe.sfc", 1, nullptr, 2, "This is Tessaline (Europe). Tessaline needs " + need + ". HINT.",
       "Wrong ROM: this is Tessaline (Europe). Select " + need + "."},
      {"hack.sfc", 2, nullptr, -1,
       "Its header reads \"HACKED QUEST\" v1.2 (Europe). This file does not match any known dump (its "
       "SHA-256 is " + h.sha256 + unknown_tail,
       "Not a known dump (header \"HACKED QUEST\" v1.2, Europe). Select " + need + "."},
      {"junk.bin", 2, nullptr, -1,
       "This file does not match any known dump (its SHA-256 is " + k.sha256 + unknown_tail,
       "Not a known dump. Select " + need + "."},
      {"game.zip", 3, "ZIP", -1,
       "This is a ZIP archive, not a ROM. Extract it first, then select the .sfc or .smc file that was inside.",
       "This is a ZIP archive: extract the ROM from it first."},
      {"empty.zip", 3, "ZIP", -1,
       "This is a ZIP archive, not a ROM. Extract it first, then select the .sfc or .smc file that was inside.",
       "This is a ZIP archive: extract the ROM from it first."},
      {"game.7z", 3, "7-Zip", -1,
       "This is a 7-Zip archive, not a ROM. Extract it first, then select the .sfc or .smc file that was inside.",
       "This is a 7-Zip archive: extract the ROM from it first."},
      {"game.rar", 3, "RAR", -1,
       "This is a RAR archive, not a ROM. Extract it first, then select the .sfc or .smc file that was inside.",
       "This is a RAR archive: extract the ROM from it first."},
      {"game.gz", 3, "gzip", -1,
       "This is a gzip archive, not a ROM. Extract it first, then select the .sfc or .smc file that was inside.",
       "This is a gzip archive: extract the ROM from it first."},
      {"tiny.gz", 3, "gzip", -1,
       "This is a gzip archive, not a ROM. Extract it first, then select the .sfc or .smc file that was inside.",
       "This is a gzip archive: extract the ROM from it first."},
      {"one.bin", 2, nullptr, -1, "", ""},
      {"missing.sfc", 4, nullptr, -1, "This file could not be read. It may have been moved or deleted.",
       "Cannot read this file."},
      {"empty.sfc", 4, nullptr, -1, "This file is empty.", "Cannot read this file (it is empty)."},
  };
  for (const auto &c : kCases) {
    const std::string path = dir / c.file;
    // A title selects the long wording and null the short one. The hint is passed both times but
    // appears in long messages alone, as does the note from the catalogue row.
    for (int with_title = 0; with_title < 2; with_title++) {
      SnesRomIdentityResult r;
      char msg[1536];
      int v = snes_rom_identity_check_file(path.c_str(), rows, 4, g.sha256.c_str(),
                                           with_title ? "Tessaline" : nullptr, "HINT.", &r, msg, sizeof(msg));
      const std::string what = std::string(c.file) + (with_title ? " (title)" : " (no title)");
      EXPECT_EQ(v, c.verdict) << what;
      EXPECT_EQ(r.verdict, c.verdict) << what;
      // The comparison accepts two null pointers as equal, which is how the rows without an
      // archive pass.
      EXPECT_STREQ(r.archive_kind, c.archive) << what;
      EXPECT_EQ(r.matched_row, c.row) << what;
      // The message for the one-byte file is left out of the comparison; its empty strings in the
      // table are placeholders, not expected texts.
      if (std::string(c.file) != "one.bin") {
        EXPECT_EQ(msg, with_title ? c.long_msg : c.short_msg) << what;
      }
    }
  }
  EXPECT_STREQ(snes_rom_identity_verdict_title(0), "ROM verified");
  EXPECT_STREQ(snes_rom_identity_verdict_title(1), "Wrong ROM");
  EXPECT_STREQ(snes_rom_identity_verdict_title(2), "ROM not recognized");
  EXPECT_STREQ(snes_rom_identity_verdict_title(3), "Archive, not a ROM");
  EXPECT_STREQ(snes_rom_identity_verdict_title(4), "ROM unreadable");
}

// The image has 65536 bytes, a multiple of 1024. With 512 more the remainder is 512 and the front
// is skipped; with 511 or 513 more the digest covers the whole file.
TEST(RomIdentity, CopierHeaderIsSkippedOnlyAtSizeModulo1024Of512) {
  const std::string good = Rom(1);
  const Digests g = DigestsOf(good);
  const struct {
    const char *name;
    std::string bytes;
    std::string expect_sha;
  } kCases[] = {
      {"512-byte header", std::string(512, 'H') + good, g.sha256},
      {"511 extra bytes", std::string(511, 'H') + good, DigestsOf(std::string(511, 'H') + good).sha256},
      {"513 extra bytes", std::string(513, 'H') + good, DigestsOf(std::string(513, 'H') + good).sha256},
  };
  for (const auto &c : kCases) {
    SnesRomIdentityResult r;
    // No catalogue, title, hint or message buffer is given: the digests in the result must be
    // filled in all the same.
    snes_rom_identity_check_image((const uint8_t *)c.bytes.data(), c.bytes.size(), nullptr, 0,
                                  g.sha256.c_str(), nullptr, nullptr, &r, nullptr, 0);
    EXPECT_EQ(std::string(r.sha256), c.expect_sha) << c.name;
  }
  SnesRomIdentityResult r;
  std::string headered = std::string(512, 'H') + good;
  snes_rom_identity_check_image((const uint8_t *)headered.data(), headered.size(), nullptr, 0, "x",
                                nullptr, nullptr, &r, nullptr, 0);
  // The other two digests must leave out the copier header as well, or catalogue rows listing just
  // those would miss headered files.
  EXPECT_EQ(std::string(r.sha1), g.sha1);
  EXPECT_EQ(std::string(r.crc32), g.crc32);
}

TEST(RomIdentity, CatalogueMatchingRules) {
  const std::string a = Rom(11), b = Rom(12), zip = std::string("PK\x03\x04", 4) + Noise(60, 13);
  const Digests da = DigestsOf(a), db = DigestsOf(b), dz = DigestsOf(zip);
  // Catalogues may be written in either case, so matching must not depend on it.
  std::string upper = da.sha256;
  for (char &c : upper) c = (char)toupper(c);

  SnesRomRevision crc_only = {"crc", "", "", da.crc32.c_str(), ""};
  SnesRomRevision none = {"none", "", "", "", ""};
  // Its SHA-256 and SHA-1 fit the image but its CRC-32 does not, and one contradicting digest is
  // enough to reject the row.
  SnesRomRevision mixed = {"mixed", upper.c_str(), da.sha1.c_str(), "00000000", ""};
  // The row's empty fields are not compared, so the nonsense passed for SHA-256 and SHA-1 does no
  // harm.
  EXPECT_EQ(snes_rom_revision_matches(&crc_only, "x", "y", da.crc32.c_str()), 1);
  EXPECT_EQ(snes_rom_revision_matches(&none, da.sha256.c_str(), da.sha1.c_str(), da.crc32.c_str()), 0);
  EXPECT_EQ(snes_rom_revision_matches(&mixed, da.sha256.c_str(), da.sha1.c_str(), da.crc32.c_str()), 0)
      << "every digest of the row must agree";
  // A digest the row lists but the caller lacks counts as a mismatch, not as a field to skip.
  EXPECT_EQ(snes_rom_revision_matches(&crc_only, "x", "y", nullptr), 0);
  EXPECT_EQ(snes_rom_revision_matches(nullptr, "x", "y", "z"), 0);

  // Two rows match; the required dump's row wins, else the first is reported.
  const SnesRomRevision rows[] = {
      {"by crc", "", "", da.crc32.c_str(), ""},
      {"other by sha1", "", da.sha1.c_str(), "", ""},
      {"required", upper.c_str(), "", "", ""},
      {"zip set", dz.sha256.c_str(), "", "", ""},
  };
  EXPECT_EQ(snes_rom_revision_find_sha256(rows, 4, da.sha256.c_str()), 2);
  EXPECT_EQ(snes_rom_revision_find_sha256(rows, 0, da.sha256.c_str()), -1);
  // Rows 0 and 1 have an empty SHA-256, and an empty search text must not find them.
  EXPECT_EQ(snes_rom_revision_find_sha256(rows, 4, ""), -1);

  SnesRomIdentityResult r;
  char msg[512];
  // Rows 0, 1 and 2 all fit this image. Row 2 is reported because it carries the required digest.
  int v = snes_rom_identity_check_image((const uint8_t *)a.data(), a.size(), rows, 4, upper.c_str(),
                                        "T", nullptr, &r, msg, sizeof(msg));
  EXPECT_EQ(v, 0) << "an uppercase expected digest matches";
  EXPECT_EQ(r.matched_row, 2);
  EXPECT_STREQ(msg, "");

  // Only the first two rows are passed and the required dump is in neither, so the message has no
  // name for it and says "the original ROM".
  v = snes_rom_identity_check_image((const uint8_t *)a.data(), a.size(), rows, 2, db.sha256.c_str(),
                                    nullptr, nullptr, &r, msg, sizeof(msg));
  EXPECT_EQ(v, 1);
  EXPECT_EQ(r.matched_row, 0) << "of two other matching rows the first is reported";
  EXPECT_EQ(std::string(msg), "Wrong ROM: this is by crc. Select the original ROM (SHA-256 " + db.sha256 + ").");

  // The catalogue is consulted before the archive signature, so a listed file keeps its row even
  // when it starts like a ZIP.
  v = snes_rom_identity_check_image((const uint8_t *)zip.data(), zip.size(), rows, 4, da.sha256.c_str(),
                                    nullptr, nullptr, &r, msg, sizeof(msg));
  EXPECT_EQ(v, 1) << "a listed ZIP is a wrong dump, not an archive";
  EXPECT_EQ(r.archive_kind, nullptr);

  // The path does not exist, yet the verdict is 0: without a required digest there is nothing to
  // compare and no reading error can arise.
  v = snes_rom_identity_check_file("/nonexistent/file", rows, 4, nullptr, "T", nullptr, &r, msg, sizeof(msg));
  EXPECT_EQ(v, 0) << "nothing required: the file is not opened";
  EXPECT_EQ(r.matched_row, -1);
  EXPECT_STREQ(msg, "");
}

TEST(RomIdentity, MessagesAreCutToTheBuffer) {
  const std::string junk = Noise(3000, 21);
  char msg[40];
  // Filled with a visible character so that the terminator must come from the call. 40 bytes leave
  // room for 39 characters of text.
  memset(msg, 'x', sizeof(msg));
  snes_rom_identity_check_image((const uint8_t *)junk.data(), junk.size(), nullptr, 0, "abc",
                                "Tessaline", "hint", nullptr, msg, sizeof(msg));
  EXPECT_EQ(strlen(msg), sizeof(msg) - 1);
  EXPECT_EQ(std::string(msg), std::string("This file does not match any known dump (its SHA-256 is ").substr(0, 39));
}

TEST(RomIdentity, HeaderDescription) {
  EXPECT_EQ(Describe(Rom(31)), "Its header reads \"TESSALINE QUEST\" v1.0 (North America).");

  Header patched;
  // The pair is still complementary, so the header is accepted, but the stored sum is off by 1 and
  // the description says so.
  patched.checksum_ok = false;
  EXPECT_EQ(Describe(Rom(32, patched)),
            "Its header reads \"TESSALINE QUEST\" v1.0 (North America), but its checksum no longer "
            "matches, so it has been patched or is a bad dump.");

  Header blank;
  blank.title = std::string(21, ' ');
  // A region code without a name leaves out the parentheses altogether, while the version is still
  // shown.
  blank.region = 18;
  blank.version = 3;
  EXPECT_EQ(Describe(Rom(33, blank)), "Its header reads \"\" v1.3.") << "all-space title, unknown region";

  Header odd;
  // The literal is split because a hex escape takes as many digits as follow, and the C would
  // become part of it. The quote and the byte 0xC0 each become a space in the text, and the
  // trailing spaces are dropped.
  odd.title = std::string("A\"B\xc0") + "C  ";
  odd.complement_ok = false;  // 2 + 2 + 1 = 5: too low
  EXPECT_EQ(Describe(Rom(34, odd)), "");
  odd.complement_ok = true;
  odd.reset_high = 0;
  odd.map_mode = 0x31;  // not a low-ROM mode: 4 + 2 = 6, enough
  EXPECT_EQ(Describe(Rom(34, odd)), "Its header reads \"A B C\" v1.0 (North America).");

  // One byte short of 0x8000. The header fields at 0x7FC0 are still inside, but an image this
  // short is not searched for them.
  std::string small = Rom(35).substr(0, 0x7fff);
  EXPECT_EQ(Describe(small), "") << "an image of 0x7FFF bytes has no header place";

  // Equal scores: the low-ROM header is described; a better high-ROM header wins.
  std::string both = Noise(0x10000, 36);
  Header low, high;
  low.title = "LOW TITLE";
  high.title = "HIGH TITLE";
  high.at = 0xffc0;
  high.map_mode = 0x21;
  PutHeader(both, low);
  PutHeader(both, high);
  SetChecksum(both, low, PlainSum(both));
  // Storing the first pair did not change the byte sum, so both headers end up with the same
  // checksum and both are right.
  SetChecksum(both, high, PlainSum(both));
  EXPECT_NE(Describe(both).find("LOW TITLE"), std::string::npos);
  low.reset_high = 0;
  // Writing the low header again also resets its checksum pair, and the changed vector byte alters
  // the sum for both headers. Hence the check below looks for the title and not for a whole
  // sentence.
  PutHeader(both, low);
  EXPECT_NE(Describe(both).find("HIGH TITLE"), std::string::npos);

  // A copier header in front changes nothing.
  EXPECT_EQ(Describe(std::string(512, 'H') + Rom(31)), Describe(Rom(31)));
}

// A 3 MiB image is summed as if it filled 4 MiB: the 2 MiB part counts once and the remaining 1
// MiB twice.
TEST(RomIdentity, ChecksumOfAThreeMiBImageCountsItsLastMiBTwice) {
  std::string img = Noise(3u << 20, 41);
  Header h;
  PutHeader(img, h);
  uint32_t first = 0, last = 0;
  for (size_t i = 0; i < (2u << 20); i++) first += (unsigned char)img[i];
  for (size_t i = 2u << 20; i < img.size(); i++) last += (unsigned char)img[i];
  // The 32-bit sums cannot overflow: 2 MiB of 0xFF bytes is about 535 million, and the doubled
  // last part adds at most as much again. The cast keeps the low 16 bits.
  SetChecksum(img, h, (uint16_t)(first + 2 * last));
  EXPECT_EQ(Describe(img), "Its header reads \"TESSALINE QUEST\" v1.0 (North America).");
  SetChecksum(img, h, PlainSum(img));
  EXPECT_NE(Describe(img).find("checksum no longer matches"), std::string::npos)
      << "a plain sum of all bytes is not the cartridge checksum";
}

TEST(RomImageVerify, LoadAndPlainComparisons) {
  TempDir dir;
  const std::string good = Rom(51), other = Rom(52);
  WriteFile(dir / "good.smc", std::string(512, 'H') + good);
  WriteFile(dir / "other.sfc", other);
  WriteFile(dir / "empty.sfc", "");
  const std::string good_path = dir / "good.smc", other_path = dir / "other.sfc";

  RomImage img;
  ASSERT_EQ(rom_image_load(good_path.c_str(), &img), 1);
  // The 512 bytes in front are not counted, and the data pointer starts after them.
  EXPECT_EQ(img.size, good.size());
  EXPECT_EQ(std::string((const char *)img.data, img.size), good);
  // The allocation is released through its own field, as the data pointer may lie inside the block
  // and must not be passed to free.
  free(img.alloc);
  EXPECT_EQ(rom_image_load((dir / "empty.sfc").c_str(), &img), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rom_image_load((dir / "nope.sfc").c_str(), &img), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[Launcher] Cannot open '" + (dir / "nope.sfc") + "'\n");

  uint32_t crc = crc32_compute(good.data(), good.size());
  uint32_t other_crc = crc32_compute(other.data(), other.size());
  // The path does not exist, so a result of 1 shows that an expected value of 0 ends the check
  // before the file is opened.
  EXPECT_EQ(quillfen_rom_verify_crc32("/nonexistent", 0), 1) << "0 checks nothing";
  EXPECT_EQ(quillfen_rom_verify_crc32(good_path.c_str(), crc), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(quillfen_rom_verify_crc32(other_path.c_str(), crc), 0);
  char expect[200];
  snprintf(expect, sizeof(expect),
           "[Launcher] ROM CRC32 mismatch.\n\nExpected: %08X\nGot:      %08X\n\nPlease select the "
           "correct ROM file.\n",
           crc, other_crc);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), expect);

  // Entry 0 belongs to the other image and entry 1 to the good one, so an index returned by the
  // match below tells the two apart.
  uint8_t digests[2][32];
  sha256_compute(other.data(), other.size(), digests[0]);
  sha256_compute(good.data(), good.size(), digests[1]);
  // Null means that no digest is required, and the check passes.
  EXPECT_EQ(quillfen_rom_verify_sha256(other_path.c_str(), nullptr), 1);
  EXPECT_EQ(quillfen_rom_verify_sha256(good_path.c_str(), digests[1]), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(quillfen_rom_verify_sha256(good_path.c_str(), digests[0]), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Launcher] ROM SHA-256 mismatch.\n\nExpected:\n" + DigestsOf(other).sha256 + "\n\nGot:\n" +
                DigestsOf(good).sha256 + "\n\nPlease select the correct ROM file.\n");

  // Returns the index of the digest that fits. With a count of 1 the fitting entry lies beyond the
  // list, and the answer is -1 together with a message naming the file's digest.
  EXPECT_EQ(quillfen_rom_match_sha256(good_path.c_str(), digests, 2), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(quillfen_rom_match_sha256(good_path.c_str(), digests, 1), -1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Launcher] ROM SHA-256 " + DigestsOf(good).sha256 + " matches no known hash.\n");

  EXPECT_EQ(quillfen_rom_sha256_equals(good_path.c_str(), digests[1]), 1);
  EXPECT_EQ(quillfen_rom_sha256_equals(other_path.c_str(), digests[1]), 0);
  // An empty file cannot be loaded, and that counts as not equal.
  EXPECT_EQ(quillfen_rom_sha256_equals((dir / "empty.sfc").c_str(), digests[1]), 0);
}

TEST(RomImageVerify, OversizedFilesAreRefusedBeforeReading) {
  TempDir dir;
  // Sparse files: their size is known without writing the bytes.
  const std::string at_limit = dir / "limit.sfc", over = dir / "over.sfc", huge = dir / "huge.sfc";
  WriteFile(at_limit, "");
  WriteFile(over, "");
  WriteFile(huge, "");
  std::filesystem::resize_file(at_limit, (16u << 20) + 512);
  // The extra 1024 bytes keep the remainder at 512, so this file too has a copier header; without
  // it the image is 1 KiB above 16 MiB.
  std::filesystem::resize_file(over, (16u << 20) + 1024 + 512);
  std::filesystem::resize_file(huge, (64u << 20) + 1);

  // The unwritten parts of a resized file read as zeros, so the file at the limit must hash like
  // 16 MiB of zeros once its first 512 bytes are skipped.
  std::vector<uint8_t> zeros(16u << 20, 0);
  uint8_t digest[32];
  sha256_compute(zeros.data(), zeros.size(), digest);
  EXPECT_EQ(quillfen_rom_sha256_equals(at_limit.c_str(), digest), 1) << "16 MiB + 512-byte header";
  EXPECT_EQ(quillfen_rom_sha256_equals(over.c_str(), digest), 0);

  char msg[256];
  // The required digest is not empty, so the file is really looked at. One byte above 64 MiB, it
  // is reported as unreadable instead of as an unknown dump.
  EXPECT_EQ(snes_rom_identity_check_file(huge.c_str(), nullptr, 0, "ab", "T", nullptr, nullptr, msg,
                                         sizeof(msg)),
            kRomVerdictUnreadable);
  RomImage img;
  EXPECT_EQ(rom_image_load(huge.c_str(), &img), 0);
}

}  // namespace
