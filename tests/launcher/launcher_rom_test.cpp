// ROM choice and identification over fixture files, with the expectations in
// test descriptors made from the fixtures' own digests.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/sha256.h"
#include "launcher/launcher_model_internal.h"
#include "launcher_test_util.h"
#include "runtime/test_rom.h"
#include "support/testdata.h"

namespace {

using launchertest::Crc32Hex;
using launchertest::NewModel;
using launchertest::Noise;
using launchertest::RunProgram;
using launchertest::ScopedCwd;
using launchertest::ScopedAppImage;
using launchertest::ScopedEnv;
using launchertest::Sha1Hex;
using launchertest::Sha256Hex;
using launchertest::TempDir;
using launchertest::WriteFile;

std::string Headline(const LauncherModel *m) {
  char buf[128];
  launcher_model_rom_headline(m, buf, sizeof(buf));
  return buf;
}

// A working folder of its own (no sidecars) and an executable path inside it.
struct RomWorld {
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  ScopedAppImage appimage{dir / "Game.AppImage"};
};

TEST(LauncherRom, HeaderedFileIsHashedWithoutItsHeaderAsTheToolsDo) {
  RomWorld w;
  const std::string image = launchertest::Cartridge(4u << 20, 1);
  const std::string file = Noise(512, 2) + image;
  ASSERT_EQ(file.size(), 4194816u);
  WriteFile(w.dir / "game.smc", file);
  WriteFile(w.dir / "tail.sfc", image);

  uint8_t digest[32];
  sha256_compute(image.data(), image.size(), digest);
  RecompLauncherCDescriptor d{};
  d.name = "Tessaline";
  d.system_name = "SUPER NINTENDO";
  d.expected_sha256 = &digest;
  d.expected_sha256_count = 1;
  d.expected_crc32 = crc32_compute(image.data(), image.size());
  d.expected_crc32_present = 1;
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, &d, (w.dir / "game.smc").c_str());

  const std::string tail = w.dir / "tail.sfc";
  int status = -1;
  const std::string sha256 = launchertest::FirstWord(RunProgram({"sha256sum", tail}, &status));
  ASSERT_EQ(status, 0);
  const std::string sha1 = launchertest::FirstWord(RunProgram({"sha1sum", tail}, &status));
  ASSERT_EQ(status, 0);
  const std::string crc = launchertest::FirstWord(
      RunProgram({"python3", "-c", "import sys, zlib; print('%08X' % zlib.crc32(open(sys.argv[1], 'rb').read()))",
                  tail},
                 &status));
  ASSERT_EQ(status, 0);
  EXPECT_EQ(m->rom_sha256_hex, sha256);
  EXPECT_EQ(m->rom_sha1_hex, sha1);
  EXPECT_EQ(m->rom_crc32_hex, crc);
  EXPECT_STREQ(m->rom_size_text, "4.00 MB (32 Mbit)");
  EXPECT_STREQ(m->rom_display_name, "game.smc");
  EXPECT_EQ(m->rom_verdict, kLauncherRomVerified);
  EXPECT_TRUE(m->crc_match && m->sha256_match);
  EXPECT_EQ(Headline(m.get()), "ROM verified");
}

// What one case expects of a fixture file.
struct VerdictCase {
  const char *what;
  std::string file;  // in the world's folder; empty: the empty path
  int expect_crc;    // 0 none, 1 the good ROM's, 2 another's
  bool expect_sha256;
  std::vector<RecompLauncherCRomRevision> rows;
  bool describe;
  int verdict;
  std::string headline;
  std::string detail;
};

const char *s_description = "Its header reads \"OTHER GAME\".";
int Describe(void *user, const uint8_t *, size_t size, char *text, size_t text_size) {
  *static_cast<size_t *>(user) = size;
  snprintf(text, text_size, "%s", s_description);
  return 1;
}

TEST(LauncherRom, VerdictsAndTheirWords) {
  RomWorld w;
  const std::string good = Noise(0x8000, 10), wrong = Noise(0x8000, 11), other = Noise(0x8000, 12);
  WriteFile(w.dir / "good.sfc", good);
  WriteFile(w.dir / "wrong.sfc", wrong);
  WriteFile(w.dir / "other.sfc", other);
  WriteFile(w.dir / "empty.sfc", "");
  std::filesystem::create_directories(w.dir / "folder.sfc");
  ASSERT_EQ(mkfifo((w.dir / "fifo.sfc").c_str(), 0600), 0);
  {
    int status = -1;
    RunProgram({"python3", "-c",
         "import sys, zipfile\n"
         "with zipfile.ZipFile(sys.argv[2], 'w', zipfile.ZIP_DEFLATED) as z: z.write(sys.argv[1], 'good.sfc')",
         w.dir / "good.sfc", w.dir / "good.zip"},
        &status);
    ASSERT_EQ(status, 0);
  }
  // The same size and CRC-32 as the good ROM is not to be had; a file whose
  // CRC-32 is expected but whose SHA-256 is not stands in.
  const std::string good_sha = Sha256Hex(good), wrong_sha1 = Sha1Hex(wrong), wrong_crc = Crc32Hex(wrong);
  const std::string need = "the ROM it was built from (SHA-256 " + good_sha + ")";
  const std::string hint = "Renaming a file does not change which dump it is.";

  const std::vector<VerdictCase> kCases = {
      {"verified", "good.sfc", 1, true, {}, false, 1, "ROM verified", ""},
      {"CRC-32 matches, SHA-256 does not", "wrong.sfc", 2, true, {}, false, 4, "ROM not recognized",
       "This file matches no known dump: it may be another revision or region, a hack, a translation or a bad "
       "dump. Tessaline needs " + need + ". " + hint},
      {"CRC-32 matches, a required row too", "wrong.sfc", 2, true,
       {{"Tessaline (Rev 1)", "", "", wrong_crc.c_str(), 1, ""}}, false, 1, "ROM verified", ""},
      {"a later required row wins over an earlier one", "wrong.sfc", 0, true,
       {{"Tessaline (Beta)", "", "", wrong_crc.c_str(), 0, ""},
        {"Tessaline (Rev 1)", "", wrong_sha1.c_str(), "", 1, ""}},
       false, 1, "ROM verified", ""},
      {"known but not required", "wrong.sfc", 0, true,
       {{"Tessaline (Japan)", "", wrong_sha1.c_str(), "", 0, "Its menus are Japanese."}}, false, 3, "Wrong ROM",
       "This is Tessaline (Japan). Tessaline needs " + need + ". Its menus are Japanese. " + hint},
      {"described by the host", "other.sfc", 0, true, {}, true, 4, "ROM not recognized",
       std::string("This file matches no known dump. ") + s_description + " Tessaline needs " + need + ". " + hint},
      {"a zip of the right ROM", "good.zip", 0, true, {}, false, 5, "Archive, not a ROM",
       "This is a ZIP archive, not a ROM. Extract it first, then select the ROM file that was inside."},
      {"empty", "empty.sfc", 0, true, {}, false, 6, "ROM unreadable", "This file is empty."},
      {"missing", "missing.sfc", 0, true, {}, false, 6, "ROM unreadable",
       "This file could not be opened. It may have been moved or deleted."},
      {"a folder", "folder.sfc", 0, true, {}, false, 6, "ROM unreadable",
       "This file was not used: it is not a regular file."},
      {"a FIFO", "fifo.sfc", 0, true, {}, false, 6, "ROM unreadable",
       "This file was not used: it is not a regular file."},
      {"nothing expected", "other.sfc", 0, false, {}, false, 2, "ROM not verified", ""},
      {"nothing expected, zip", "good.zip", 0, false, {}, false, 5, "Archive, not a ROM",
       "This is a ZIP archive, not a ROM. Extract it first, then select the ROM file that was inside."},
      {"only a required row", "other.sfc", 0, false, {{"", good_sha.c_str(), "", "", 1, ""}}, false, 4,
       "ROM not recognized",
       "This file matches no known dump: it may be another revision or region, a hack, a translation or a bad "
       "dump. Tessaline needs the supported ROM (SHA-256 " + good_sha + "). " + hint},
      {"empty path", "", 0, true, {}, false, 0, "No ROM loaded", ""},
  };
  uint8_t digest[32];
  sha256_compute(good.data(), good.size(), digest);
  for (const VerdictCase &c : kCases) {
    RecompLauncherCDescriptor d{};
    d.name = "Tessaline";
    d.system_name = "SUPER NINTENDO";
    d.rom_hint = hint.c_str();
    if (c.expect_sha256) {
      d.expected_sha256 = &digest;
      d.expected_sha256_count = 1;
    }
    if (c.expect_crc) {
      const std::string &bytes = c.expect_crc == 1 ? good : wrong;
      d.expected_crc32 = crc32_compute(bytes.data(), bytes.size());
      d.expected_crc32_present = 1;
    }
    d.revisions = c.rows.data();
    d.revision_count = (int)c.rows.size();
    size_t described_size = 0;
    if (c.describe) {
      d.describe_rom_cb = Describe;
      d.describe_rom_user = &described_size;
    }
    auto m = NewModel();
    const std::string path = c.file.empty() ? "" : w.dir / c.file;
    // Identified as chosen: a starting ROM would also have to be a cartridge.
    launcher_model_init(m.get(), nullptr, &d, nullptr);
    launcher_model_set_rom(m.get(), path.c_str());
    EXPECT_EQ(m->rom_verdict, c.verdict) << c.what;
    EXPECT_EQ(Headline(m.get()), c.headline) << c.what;
    EXPECT_EQ(m->rom_detail, c.detail) << c.what;
    EXPECT_EQ(m->rom_chosen, !c.file.empty()) << c.what;
    EXPECT_EQ(launcher_model_rom_verified(m.get()), c.verdict == 1) << c.what;
    if (c.describe) {
      EXPECT_EQ(described_size, other.size()) << c.what;
    }
  }
}

TEST(LauncherRom, ReportListsItsLinesInOrder) {
  RomWorld w;
  const std::string rom = Noise(0x10000, 20);
  WriteFile(w.dir / "rom.sfc", rom);
  const std::string sha256 = Sha256Hex(rom), sha1 = Sha1Hex(rom), crc = Crc32Hex(rom);
  const std::string need_sha256 = std::string(64, 'a');
  const RecompLauncherCRomRevision rows[] = {
      {"Tessaline (USA)", need_sha256.c_str(), "", "", 1, ""},
      {"Tessaline (Beta)", "", sha1.c_str(), "", 0, "A prototype."},
  };
  RecompLauncherCDescriptor d{};
  d.name = "Tessaline";
  d.system_name = "SUPER NINTENDO";
  d.revisions = rows;
  d.revision_count = 2;
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, &d, nullptr);
  launcher_model_set_rom(m.get(), (w.dir / "rom.sfc").c_str());
  char report[4096];
  const int len = launcher_model_rom_report(m.get(), report, sizeof(report));
  const std::string want = "Tessaline: Wrong ROM\nFile: " + (w.dir / "rom.sfc") + "\nSHA-256: " + sha256 +
                           "\nSHA-1: " + sha1 + "\nCRC32: " + crc +
                           "\nIdentified as: Tessaline (Beta)\nRequired: Tessaline (USA) (SHA-256 " + need_sha256 +
                           ")\nThis is Tessaline (Beta). Tessaline needs Tessaline (USA) (SHA-256 " + need_sha256 +
                           "). A prototype.\n";
  EXPECT_EQ(report, want);
  EXPECT_EQ(len, (int)want.size());
  EXPECT_TRUE(launcher_model_rom_has_fingerprint(m.get()));

  // Without a ROM: two lines; a cut buffer stays terminated.
  launcher_model_set_rom(m.get(), nullptr);
  launcher_model_rom_report(m.get(), report, sizeof(report));
  EXPECT_STREQ(report, "Tessaline: No ROM loaded\nFile: (none)\nRequired: Tessaline (USA) (SHA-256 " 
                       "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa)\n");
  EXPECT_STREQ(m->rom_display_name, "(none)");
  EXPECT_STREQ(m->rom_size_text, "--");
  char small[10];
  EXPECT_EQ(launcher_model_rom_report(m.get(), small, sizeof(small)), 9);
  EXPECT_STREQ(small, "Tessaline");
  EXPECT_EQ(launcher_model_rom_report(m.get(), nullptr, 0), 0);
}

TEST(LauncherRom, RequirementWordsForEachExpectation) {
  const std::string sha256 = std::string(64, 'b');
  const char *const sha1_list[] = {"0123456789abcdef0123456789abcdef01234567"};
  uint8_t digest[32];
  sha256_from_hex(sha256.c_str(), digest);
  const RecompLauncherCRomRevision rows[] = {
      {"A", "", "", "1234ABCD", 1, ""},
      {"", "", "ffff", "", 1, ""},
      {"C", "", "", "", 0, ""},
  };
  auto m = NewModel();
  memset(m.get(), 0, sizeof(LauncherModel));
  char need[640];
  lm_rom_requirement(m.get(), need);
  EXPECT_STREQ(need, "");
  m->expected_crc32 = 0xBEEF;
  m->expected_crc32_present = 1;
  lm_rom_requirement(m.get(), need);
  EXPECT_STREQ(need, "the ROM it was built from (CRC32 0000BEEF)");
  m->accepted_sha1 = sha1_list;
  m->accepted_sha1_count = 1;
  lm_rom_requirement(m.get(), need);
  EXPECT_STREQ(need, "the ROM it was built from (SHA-1 0123456789abcdef0123456789abcdef01234567)");
  m->expected_sha256 = &digest;
  m->expected_sha256_count = 1;
  lm_rom_requirement(m.get(), need);
  EXPECT_EQ(std::string(need), "the ROM it was built from (SHA-256 " + sha256 + ")");
  m->revisions = rows;
  m->revision_count = 3;
  lm_rom_requirement(m.get(), need);
  EXPECT_STREQ(need, "A (CRC32 1234ABCD) or the supported ROM (SHA-1 ffff)");
}

// Patches a disc with an SBI file into a copy named after the disc.
int PatchDisc(const char *disc, const char *, char *out, size_t out_size, char *, size_t) {
  snprintf(out, out_size, "%s.patched.cue", disc);
  return 1;
}

TEST(LauncherRom, SbiFilesAndThePatchedCopy) {
  RomWorld w;
  WriteFile(w.dir / "game.sfc", launchertest::Cartridge(0x8000, 40));
  WriteFile(w.dir / "game.cue", "FILE");
  WriteFile(w.dir / "game.cue.patched.cue", "FILE");
  // An SBI file without a disc that takes it leaves the chosen ROM as it was.
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, nullptr, (w.dir / "game.sfc").c_str());
  launcher_model_set_rom(m.get(), (w.dir / "fix.SBI").c_str());
  EXPECT_STREQ(m->job_error, "Select a supported disc first, then select its matching SBI file.");
  EXPECT_EQ(m->rom_path, w.dir / "game.sfc");
  EXPECT_EQ(m->rom_verdict, kLauncherRomUnverified);
  // Judging the chosen ROM again.
  launcher_model_set_rom(m.get(), m->rom_path);
  EXPECT_EQ(m->rom_path, w.dir / "game.sfc");
  EXPECT_EQ(m->rom_verdict, kLauncherRomUnverified);

  // A disc with the patch callback takes the patched copy.
  RecompLauncherCDescriptor d{};
  d.system_name = "PLAYSTATION";
  d.sbi_patch_cb = PatchDisc;
  launcher_model_init(m.get(), nullptr, &d, (w.dir / "game.cue").c_str());
  launcher_model_set_rom(m.get(), (w.dir / "fix.sbi").c_str());
  EXPECT_STREQ(m->job_error, "");
  EXPECT_EQ(m->rom_path, w.dir / "game.cue.patched.cue");

  // A prepared patched copy is what launches; choosing again forgets it.
  snprintf(m->rom_patch_prepared_path, sizeof(m->rom_patch_prepared_path), "/cache/patched.sfc");
  EXPECT_STREQ(launcher_model_effective_rom_path(m.get()), "/cache/patched.sfc");
  launcher_model_set_rom(m.get(), (w.dir / "game.cue").c_str());
  EXPECT_EQ(launcher_model_effective_rom_path(m.get()), w.dir / "game.cue");
  EXPECT_STREQ(launcher_model_effective_rom_path(nullptr), "");
}

// A picked file that the console's loader would refuse, or that holds no
// cartridge header, is not taken: the previous ROM stays chosen and in
// rom.cfg, and job_error (shown on the game card and the wizard's media step)
// says why.
TEST(LauncherRom, APickTheLoaderWouldRefuseKeepsThePreviousChoice) {
  RomWorld w;
  const std::string good = w.dir / "good.sfc";
  const std::vector<uint8_t> rom = test_rom::LoRom();
  WriteFile(good, std::string(rom.begin(), rom.end()));
  WriteFile(w.dir / "notes.txt", std::string(24, 'x'));
  WriteFile(w.dir / "one.sfc", "x");
  WriteFile(w.dir / "short.sfc", Noise(0x7fff, 4));
  std::string text;
  while (text.size() < 65536) text += "text\n";
  WriteFile(w.dir / "t.sfc", text.substr(0, 65536));
  WriteFile(w.dir / "zeros.sfc", std::string(1u << 20, '\0'));
  std::filesystem::create_directories(w.dir / "folder.sfc");
  RecompLauncherCDescriptor d{};
  d.name = "Tessaline";
  d.system_name = "SUPER NINTENDO";
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, &d, nullptr);
  ASSERT_TRUE(launcher_model_pick_rom(m.get(), good.c_str()));
  EXPECT_STREQ(m->job_error, "");
  launcher_model_commit(m.get(), nullptr);
  const std::string saved = launchertest::ReadFile(w.dir / "rom.cfg");
  ASSERT_NE(saved.find("good.sfc"), std::string::npos);
  const struct {
    const char *file, *error;
  } kCases[] = {
      {"notes.txt", "notes.txt was not used: it is 24 bytes; a ROM has at least 32768."},
      {"one.sfc", "one.sfc was not used: it is 1 byte; a ROM has at least 32768."},
      {"short.sfc", "short.sfc was not used: it is 32767 bytes; a ROM has at least 32768."},
      {"folder.sfc", "folder.sfc was not used: it is not a regular file."},
      {"missing.sfc", "missing.sfc was not used: it cannot be opened for reading."},
      {"t.sfc",
       "t.sfc was not used: it holds no SNES cartridge header (map mode, checksum, reset vector), so it is not a "
       "ROM image."},
      {"zeros.sfc",
       "zeros.sfc was not used: it holds no SNES cartridge header (map mode, checksum, reset vector), so it is "
       "not a ROM image."},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.file);
    EXPECT_FALSE(launcher_model_pick_rom(m.get(), (w.dir / c.file).c_str()));
    EXPECT_EQ(m->rom_path, good);
    EXPECT_STREQ(m->job_error, c.error);
    launcher_model_commit(m.get(), nullptr);
    EXPECT_EQ(launchertest::ReadFile(w.dir / "rom.cfg"), saved);
  }
  ASSERT_TRUE(launcher_model_pick_rom(m.get(), good.c_str()));
  EXPECT_STREQ(m->job_error, "") << "a good pick clears the reason";
}

// The ROM the launcher starts with (named on the command line, found beside
// the program, or remembered in rom.cfg) is not chosen when it does not open
// or holds no cartridge header: the launcher opens without it (or with the
// remembered one), Play is off without a ROM, and job_error says why in the
// words of every refusal. A notice the host hands over (a remembered ROM it
// forgot) shows there too, unless the start has its own refusal to tell.
TEST(LauncherRom, AStartingRomThatCannotBeUsedIsNotChosen) {
  RomWorld w;
  const std::string good = w.dir / "good.sfc", zeros = w.dir / "zeros.sfc", fifo = w.dir / "fifo.sfc",
                    missing = w.dir / "missing.sfc";
  const std::vector<uint8_t> rom = test_rom::LoRom();
  WriteFile(good, std::string(rom.begin(), rom.end()));
  WriteFile(zeros, std::string(0x10000, '\0'));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string kNoHeader =
      "zeros.sfc was not used: it holds no SNES cartridge header (map mode, checksum, reset vector), so it is "
      "not a ROM image.";
  const std::string kFifo = "fifo.sfc was not used: it is not a regular file.";
  const std::string kNotice = "Your last ROM, gone.sfc, was not used: it cannot be opened for reading.";
  const struct {
    const char *name;
    std::string proposed, remembered;
    const char *notice;
    bool chosen;
    std::string error;
  } kCases[] = {
      {"proposed", zeros, "", nullptr, false, kNoHeader},
      {"remembered in rom.cfg", "", zeros, nullptr, false, kNoHeader},
      {"proposed before a good remembered one", zeros, good, nullptr, false, kNoHeader},
      {"a good one", good, zeros, nullptr, true, ""},
      {"a FIFO proposed", fifo, "", nullptr, false, kFifo},
      {"a missing file proposed", missing, "", nullptr, false,
       "missing.sfc was not used: it cannot be opened for reading."},
      {"a FIFO proposed before a good remembered one", fifo, good, nullptr, true, kFifo},
      {"the host's notice", "", "", kNotice.c_str(), false, kNotice},
      {"the host's notice after a refusal of the start", fifo, "", kNotice.c_str(), false, kFifo},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove(w.dir / "rom.cfg");
    if (!c.remembered.empty()) WriteFile(w.dir / "rom.cfg", c.remembered + "\n");
    RecompLauncherCDescriptor d{};
    d.name = "Tessaline";
    d.system_name = "SUPER NINTENDO";
    d.rom_notice = c.notice;
    auto m = NewModel();
    launcher_model_init(m.get(), nullptr, &d, c.proposed.empty() ? nullptr : c.proposed.c_str());
    EXPECT_EQ(m->rom_chosen != 0, c.chosen);
    EXPECT_EQ(m->rom_path, c.chosen ? good : "");
    EXPECT_EQ(m->job_error, c.error);
    EXPECT_EQ(launcher_model_can_launch(m.get()), c.chosen);
    EXPECT_EQ(Headline(m.get()), c.chosen ? "ROM not verified" : "No ROM loaded");
    if (c.notice) {
      ASSERT_TRUE(launcher_model_pick_rom(m.get(), good.c_str()));
      EXPECT_STREQ(m->job_error, "") << "a good pick clears the notice";
    }
  }
}

// Outside test ROMs are taken, also those whose checksum pair is wrong (the
// MSU-1 demo's is), with or without a copier header in front.
TEST(LauncherRom, PublicTestRomsArePickedEvenWithAWrongChecksum) {
  REQUIRE_TESTDATA("roms/gilyon-snes-tests/cputest-full.sfc");
  RomWorld w;
  RecompLauncherCDescriptor d{};
  d.name = "Tessaline";
  d.system_name = "SUPER NINTENDO";
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, &d, nullptr);
  const std::string msu = testdata::Path("roms/peterlemon-msu/AUDIO.sfc");
  const std::string headered = w.dir / "AUDIO.smc";
  WriteFile(headered, std::string(512, '\0') + launchertest::ReadFile(msu));
  for (const std::string &rom :
       {testdata::Path("roms/gilyon-snes-tests/cputest-full.sfc"), msu, headered,
        testdata::Path("roms/peterlemon-bank/BANKHiROMSlowROM.sfc")}) {
    SCOPED_TRACE(rom);
    EXPECT_TRUE(launcher_model_pick_rom(m.get(), rom.c_str())) << m->job_error;
    EXPECT_EQ(m->rom_path, rom);
    EXPECT_STREQ(m->job_error, "");
  }
}

TEST(LauncherRom, OutsizedPathsAndFilesAreRefused) {
  RomWorld w;
  // A path one byte too long for rom_path leaves no ROM chosen; one that fits is taken.
  const std::string fits = "/" + std::string(510, 'a');
  const std::string too_long = "/" + std::string(511, 'a');
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, nullptr, nullptr);
  launcher_model_set_rom(m.get(), fits.c_str());
  EXPECT_TRUE(m->rom_chosen);
  EXPECT_EQ(m->rom_path, fits);
  launcher_model_set_rom(m.get(), too_long.c_str());
  EXPECT_FALSE(m->rom_chosen);
  EXPECT_STREQ(m->rom_path, "");
  EXPECT_EQ(Headline(m.get()), "No ROM loaded");

  // A file above the host's ROM bound is measured but never read.
  const std::string big = w.dir / "big.sfc";
  WriteFile(big, "");
  ASSERT_EQ(truncate(big.c_str(), (64 << 20) + 1), 0);
  launcher_model_set_rom(m.get(), big.c_str());
  EXPECT_EQ(m->rom_verdict, kLauncherRomUnreadable);
  EXPECT_STREQ(m->rom_detail, "This file could not be read.");
  EXPECT_STREQ(m->rom_size_text, "64.00 MB (512 Mbit)");
  EXPECT_STREQ(m->rom_sha256_hex, "");
}

}  // namespace
