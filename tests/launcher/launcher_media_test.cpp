// Media extras over files in a temporary folder: the password record, the
// save-RAM import and clear, the MSU-1 target name and the ROM patch tool's
// failure texts, and the option operations' guards.
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "host/crc32.h"
#include "host/sha256.h"
#include "launcher/launcher_model_media.h"
#include "launcher_test_util.h"
#include "support/patch_builder.h"

namespace {

using launchertest::Exists;
using launchertest::NewModel;
using launchertest::Noise;
using launchertest::ReadFile;
using launchertest::ScopedCwd;
using launchertest::ScopedAppImage;
using launchertest::ScopedEnv;
using launchertest::TempDir;
using launchertest::WriteFile;

// Runs the launcher model's media operations on real files in a temporary folder and checks three
// things: the files afterwards, the status text or stderr, and the model's fields. A test makes a
// model, initialises it, points its path fields at strings that the test owns and then calls the
// operations. Several tests set those pointers back to null at the end, as the strings may be gone
// before the model is. World supplies the folder, the working directory and the AppImage path.
struct World {
  // Must stay the first member: the other two are built from its path, and members are destroyed
  // in reverse order, so the folder goes last.
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  ScopedAppImage appimage{dir / "Game.AppImage"};
};

TEST(LauncherMedia, PasswordBecomesARecordInTheSave) {
  World w;
  const std::string save = w.dir / "game.sav";
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, nullptr, nullptr);
  m->password_save_path = save.c_str();
  m->password_record_offset = 0x100;

  // A password is twelve digits from 1 to 8. The refused ones hold a 0, a 9, eleven digits,
  // thirteen digits, a letter, and nothing at all; none may create the save.
  for (const char *refused : {"123-456-780-234", "123-456-789-234", "12345678123", "1234567812341",
                              "123-456-781-23x", ""}) {
    launcher_model_password_commit(m.get(), refused);
    EXPECT_FALSE(Exists(save)) << refused;
  }
  // Blanks and the line end around the password and the hyphens inside it are dropped before the
  // digits are counted.
  launcher_model_password_commit(m.get(), " 123-456-781-234\r\n");
  const std::string bytes = ReadFile(save);
  ASSERT_EQ(bytes.size(), 2048u);
  std::string want(2048, 0);
  // The 22 bytes are 8 for the tag with its NUL, one byte of 1, twelve digits stored as numbers
  // and a check byte. The check byte stands at 0x9B after the first digit, and each further digit
  // d makes it the low byte of h * 33, XOR d: 0x9B * 33 = 0x13FB, and 0xFB XOR 2 = 0xF9, and so on
  // to 0x56. The length is given because the text holds a NUL.
  want.replace(0x100, 22, std::string("QORPASS\0\1\1\2\3\4\5\6\7\x08\1\2\3\4\x56", 22));
  EXPECT_EQ(bytes, want);

  // Twelve 1s: 0x9B, then eleven steps of h * 33 XOR 1.
  launcher_model_password_commit(m.get(), "111 111 111 111");
  // The digits start 9 bytes into the record, so these 13 bytes are the digits and the check byte.
  EXPECT_EQ(ReadFile(save).substr(0x100 + 9, 13), std::string(12, 1) + "\x1a");
  // The second record replaces the first inside the file, which does not grow.
  EXPECT_EQ(ReadFile(save).size(), 2048u);

  // Without a save file the text file is rewritten.
  const std::string text_file = w.dir / "password.txt";
  m->password_save_path = nullptr;
  m->password_text_path = text_file.c_str();
  // Three digits would be refused for a save, but the text file takes them as typed, with a line
  // end added.
  launcher_model_password_commit(m.get(), "8-8-8");
  EXPECT_EQ(ReadFile(text_file), "8-8-8\n");
  // text_file was declared after the model and is destroyed before it, so the pointer is cleared
  // here.
  m->password_text_path = nullptr;
}

TEST(LauncherMedia, SaveRamImportKeepsTheOldSaveAndClearMovesIt) {
  World w;
  // The backup's name is the whole save name with .bak added: game.srm.bak.
  const std::string save = w.dir / "game.srm", bak = save + ".bak";
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, nullptr, nullptr);
  m->sram_path = save.c_str();
  WriteFile(save, "old save");
  WriteFile(w.dir / "chosen.srm", "chosen save");

  // Nothing to read: the save stays.
  launcher_model_import_sram(m.get(), (w.dir / "missing.srm").c_str());
  EXPECT_EQ(ReadFile(save), "old save");
  EXPECT_FALSE(Exists(bak));
  // The backup cannot be written: the save stays.
  mkdir(bak.c_str(), 0755);
  launcher_model_import_sram(m.get(), (w.dir / "chosen.srm").c_str());
  EXPECT_EQ(ReadFile(save), "old save");
  // Frees the name for the successful import below.
  rmdir(bak.c_str());
  // A file far too large for a save is not taken.
  const std::string huge = w.dir / "huge.srm";
  WriteFile(huge, "");
  // Sets the size to one byte above the limit without writing that much data.
  ASSERT_EQ(truncate(huge.c_str(), (off_t)kLauncherSaveFileLimit + 1), 0);
  launcher_model_import_sram(m.get(), huge.c_str());
  EXPECT_EQ(ReadFile(save), "old save");

  // With both files usable, the old save goes to the backup and the chosen one takes its place.
  launcher_model_import_sram(m.get(), (w.dir / "chosen.srm").c_str());
  EXPECT_EQ(ReadFile(save), "chosen save");
  EXPECT_EQ(ReadFile(bak), "old save");

  // Clearing moves the save onto the backup's name, so the "old save" kept there is replaced by
  // "chosen save".
  launcher_model_clear_sram(m.get());
  EXPECT_FALSE(Exists(save));
  EXPECT_EQ(ReadFile(bak), "chosen save");
  // No save: the backup stays as it is.
  launcher_model_clear_sram(m.get());
  EXPECT_EQ(ReadFile(bak), "chosen save");
  // A first import without an old save makes no backup.
  unlink(bak.c_str());
  launcher_model_import_sram(m.get(), (w.dir / "chosen.srm").c_str());
  EXPECT_EQ(ReadFile(save), "chosen save");
  EXPECT_FALSE(Exists(bak));
  m->sram_path = nullptr;
}

// The MSU-1 name gets .msu1 before the last extension of the file name, or at its end if there is
// none. A dot in a folder name does not count, as /games.v2/Game shows. The extension helper
// answers .rom for a name without an extension or with one that is too long: 12 characters with
// the dot are kept, 13 are not.
TEST(LauncherMedia, FileNames) {
  struct Case {
    const char *rom, *msu1, *extension;
  } const kCases[] = {
      {"/games/Game.sfc", "/games/Game.msu1.sfc", ".sfc"},
      {"/games/Game", "/games/Game.msu1", ".rom"},
      {"/games.v2/Game", "/games.v2/Game.msu1", ".rom"},
      {"Game.tar.SMC", "Game.tar.msu1.SMC", ".SMC"},
      {"/g/Game.abcdefghijkl", "/g/Game.msu1.abcdefghijkl", ".rom"},
      {"/g/Game.abcdefghijk", "/g/Game.msu1.abcdefghijk", ".abcdefghijk"},
  };
  for (const Case &c : kCases) {
    char out[600];
    EXPECT_EQ(lm_msu1_target_path(c.rom, out), 1) << c.rom;
    EXPECT_STREQ(out, c.msu1);
    EXPECT_STREQ(lm_path_extension(c.rom), c.extension) << c.rom;
  }
  char out[600];
  // 595 characters, 5 for .msu1 and the closing NUL make 601, one more than the buffer holds. The
  // call returns 0 and leaves an empty string, not a cut path.
  EXPECT_EQ(lm_msu1_target_path(std::string(595, 'a').c_str(), out), 0);
  EXPECT_STREQ(out, "");
}

TEST(LauncherMedia, ReadWholeFileIsBounded) {
  World w;
  WriteFile(w.dir / "empty", "");
  WriteFile(w.dir / "ten", "0123456789");
  // The limit is inclusive: ten bytes pass with a limit of 10 and fail with 9. An empty file is a
  // success with size 0.
  struct Case {
    const char *name;
    uint64_t limit;
    int ok;
    size_t size;
  } const kCases[] = {{"empty", 4, 1, 0}, {"ten", 10, 1, 10}, {"ten", 9, 0, 0}, {"missing", 10, 0, 0}};
  for (const Case &c : kCases) {
    uint8_t *data = nullptr;
    // Starts at a value that no case expects, so a failed read must set the size to 0 itself.
    size_t size = 99;
    EXPECT_EQ(lm_read_whole_file((w.dir / c.name).c_str(), c.limit, &data, &size), c.ok) << c.name;
    EXPECT_EQ(size, c.size) << c.name;
    // Even the empty file gives a buffer, so a null pointer means failure. The caller frees the
    // buffer.
    EXPECT_EQ(data != nullptr, c.ok == 1) << c.name;
    free(data);
  }
}

TEST(LauncherMedia, RomPatchReportsWhyItCannotPrepare) {
  World w;
  const std::string image = Noise(64 << 10, 7);
  WriteFile(w.dir / "game.sfc", image);
  // 'A' at 0x10: a good patch, written whole (its bytes hold NULs).
  WriteFile(w.dir / "fix.ips", std::string("PATCH\x00\x00\x10\x00\x01\x41" "EOF", 14));
  // A record that claims 16 bytes and carries 1; patches made for another
  // source and with a broken target checksum.
  WriteFile(w.dir / "broken.ips", std::string("PATCH\x00\x00\x10\x00\x10\x41" "EOF", 14));
  using patch_builder::Bps;
  const patch_builder::Bytes source(image.begin(), image.end());
  const patch_builder::Bytes other = patch_builder::Text(Noise(64 << 10, 8));
  const auto bytes = [](const patch_builder::Bytes &b) { return std::string(b.begin(), b.end()); };
  // A BPS patch carries the checksum of its source. This one is made for other, so it does not fit
  // game.sfc.
  WriteFile(w.dir / "other.bps", bytes(Bps(other, {patch_builder::SourceRead(other.size())})));
  patch_builder::BpsOptions bad_crc;
  // Here the source fits, and the failure comes after patching, when the result is compared with
  // the checksum in the patch.
  bad_crc.wrong_target_crc = true;
  WriteFile(w.dir / "crc.bps", bytes(Bps(source, {patch_builder::SourceRead(source.size())}, bad_crc)));
  uint8_t digest[32];
  // The model compares the chosen ROM with this digest, and patching requires that match.
  sha256_compute(image.data(), image.size(), digest);
  RecompLauncherCDescriptor d{};
  d.name = "Tessaline";
  d.system_name = "SUPER NINTENDO";
  d.expected_sha256 = &digest;
  d.expected_sha256_count = 1;
  d.rom_patch_offered = 1;
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, &d, nullptr);

  // Off: nothing to prepare; the source is the current ROM.
  EXPECT_EQ(launcher_model_prepare_rom_patch(m.get()), 1);
  // Without a patch file the switch stays off and the status says why.
  launcher_model_toggle_rom_patch(m.get());
  EXPECT_STREQ(m->rom_patch_status, "Select a patch file first.");
  EXPECT_EQ(m->settings.rom_patch_enabled, 0);

  // Choosing a file also turns the patch on.
  launcher_model_set_rom_patch(m.get(), (w.dir / "fix.ips").c_str());
  EXPECT_EQ(m->settings.rom_patch_enabled, 1);
  const std::string cache = w.dir / "cache";
  mkdir(cache.c_str(), 0755);
  // Each step gets past the check that stopped an earlier one: first the ROM, then the cache
  // folder, then reading the files, then applying the patch. A null rom means that none is chosen
  // in that step, and the model keeps its state from one step to the next.
  struct Step {
    const char *rom, *cache_dir, *patch, *status;
  } const kSteps[] = {
      {nullptr, nullptr, "fix.ips", "The source ROM must verify before applying a patch."},
      {"game.sfc", nullptr, "fix.ips", "Patch file or cache directory is unavailable."},
      {"game.sfc", cache.c_str(), "missing.ips", "Could not read the source ROM or patch file."},
      {"game.sfc", cache.c_str(), "broken.ips", "Patch rejected: wrong source, invalid data, or checksum failure."},
      {"game.sfc", cache.c_str(), "other.bps", "Patch rejected: wrong source, invalid data, or checksum failure."},
      {"game.sfc", cache.c_str(), "crc.bps", "Patch rejected: wrong source, invalid data, or checksum failure."},
  };
  for (const Step &s : kSteps) {
    if (s.rom) launcher_model_set_rom(m.get(), (w.dir / s.rom).c_str());
    m->rom_patch_cache_dir = s.cache_dir;
    launcher_model_set_rom_patch(m.get(), (w.dir / s.patch).c_str());
    EXPECT_EQ(launcher_model_prepare_rom_patch(m.get()), 0) << s.status;
    EXPECT_STREQ(m->rom_patch_status, s.status);
    // A failed step leaves no prepared path that could be started by mistake.
    EXPECT_STREQ(m->rom_patch_prepared_path, "");
  }
  // The ROM was verified all along, so the last rejections came from the patches.
  EXPECT_EQ(m->rom_verdict, kLauncherRomVerified);
  // The good patch is prepared into the cache.
  launcher_model_set_rom_patch(m.get(), (w.dir / "fix.ips").c_str());
  ASSERT_EQ(launcher_model_prepare_rom_patch(m.get()), 1) << m->rom_patch_status;
  EXPECT_STREQ(m->rom_patch_status, "Patch prepared and checksum-verified.");
  std::string patched = image;
  // fix.ips names offset 00 00 10, length 00 01 and the byte 41, so the prepared copy differs from
  // the image in this one byte.
  patched[0x10] = 'A';
  EXPECT_EQ(ReadFile(m->rom_patch_prepared_path), patched);
  launcher_model_clear_rom_patch(m.get());
  EXPECT_EQ(m->settings.rom_patch_enabled, 0);
  EXPECT_STREQ(m->settings.rom_patch_path, "");
  // With the patch cleared, preparing succeeds again without work and the source is the chosen ROM
  // itself.
  EXPECT_EQ(launcher_model_prepare_rom_patch(m.get()), 1);
  EXPECT_STREQ(m->settings.rom_patch_source, m->rom_path);
  // cache was declared after the model and is destroyed before it.
  m->rom_patch_cache_dir = nullptr;
}

TEST(LauncherMedia, Msu1PatchWritesAPatchedCopyBesideTheRomAndSwitchesToIt) {
  const std::string image = launchertest::Cartridge(64 << 10, 5);
  std::string patched = image;
  // The same three bytes at 0x20 as in the good patch, so this is the copy that the launcher
  // should write.
  patched.replace(0x20, 3, "MSU");
  const patch_builder::Bytes good = patch_builder::Ips({{0x20, patch_builder::Text("MSU")}});
  struct Case {
    const char *name;
    std::string patch;  // empty: no patch file
    bool offered, written;
    // Null means that nothing may be printed.
    const char *said;   // on stderr, after the patch or target path
  } const kCases[] = {
      {"patched", std::string(good.begin(), good.end()), true, true, "launcher: wrote MSU-1 patched ROM: "},
      {"a broken patch", std::string("PATCH\x00\x00\x20\x00\x10MSU" "EOF", 16), true, false,
       "launcher: IPS patch failed ("},
      {"no patch file", "", true, false, nullptr},
      {"not offered", std::string(good.begin(), good.end()), false, false, nullptr},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case, so a target written by an earlier one cannot be mistaken for
    // this one's.
    World w;
    const std::string rom = w.dir / "game.sfc", patch = w.dir / "msu1.ips", target = w.dir / "game.msu1.sfc";
    WriteFile(rom, image);
    if (!c.patch.empty()) WriteFile(patch, c.patch);
    RecompLauncherCDescriptor d{};
    d.name = "Tessaline";
    d.system_name = "SUPER NINTENDO";
    d.msu1_offered = c.offered;
    d.msu1_patch_path = patch.c_str();
    // The checksum of the unpatched image, so the original is the ROM that the model expects.
    d.expected_crc32 = crc32_compute(image.data(), image.size());
    d.expected_crc32_present = 1;
    auto m = NewModel();
    launcher_model_init(m.get(), nullptr, &d, rom.c_str());
    EXPECT_EQ(m->msu1_patch_offered, c.offered ? 1 : 0);
    testing::internal::CaptureStderr();
    launcher_model_apply_msu1_patch(m.get());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(ReadFile(rom), image);  // the original is never changed
    EXPECT_EQ(Exists(target), c.written);
    if (c.written) {
      EXPECT_EQ(ReadFile(target), patched);
    }
    EXPECT_EQ(m->msu1_patch_applied, c.written ? 1 : 0);
    // The model moves on to the patched copy when it was written and otherwise stays with the
    // original.
    EXPECT_EQ(std::string(m->rom_path).find("game.msu1.sfc") != std::string::npos, c.written) << m->rom_path;
    // The message goes on with a path: the target after a success, the patch file after a failure.
    // The text that follows is not compared.
    const std::string said = c.said ? std::string(c.said) + (c.written ? target : patch) : "";
    EXPECT_EQ(err.substr(0, said.size()), said) << err;
    // An empty prefix matches any output, so silence needs its own check.
    if (!c.said) {
      EXPECT_EQ(err, "");
    }
  }
}

TEST(LauncherMedia, OptionsFollowTheirOffers) {
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, nullptr, nullptr);
  launcher_model_set_solar_zip(m.get(), "  12345-6789 0123456\t");
  EXPECT_STREQ(m->settings.solar_zip, "");  // not offered
  m->solar_offered = 1;
  launcher_model_set_solar_zip(m.get(), "  12345-6789 0123456\t");
  // The blanks at the ends are removed first and the rest is cut to 15 characters: "12345-6789
  // 0123456" loses its last three.
  EXPECT_STREQ(m->settings.solar_zip, "12345-6789 0123");
  launcher_model_set_solar_country(m.get(), "\tBR ");
  EXPECT_STREQ(m->settings.solar_country, "BR");
  // Values outside the range are moved to its nearest end: 12 becomes 8 here, and 10 becomes 300
  // for full sun below.
  launcher_model_set_solar_manual_step(m.get(), 12);
  EXPECT_EQ(m->settings.solar_manual_step, 8);
  launcher_model_set_solar_full_sun(m.get(), 10);
  EXPECT_EQ(m->settings.solar_full_sun, 300);
  EXPECT_STREQ(launcher_model_audio_device_label(m.get()), "(system default)");
  launcher_model_set_audio_device(m.get(), "USB Audio");
  EXPECT_STREQ(launcher_model_audio_device_label(m.get()), "USB Audio");
  // The SNES profile has no multitap: two of four players are not hidden.
  m->player_count = 4;
  EXPECT_EQ(launcher_model_multitap_available(m.get()), 0);
  EXPECT_EQ(launcher_model_visible_player_count(m.get()), 4);
  EXPECT_EQ(launcher_model_memcard_blocks_used(m.get(), 0), 37);
  EXPECT_EQ(launcher_model_memcard_blocks_used(m.get(), 2), 0);
  // Read before the call, so the test does not depend on the default. The stylus was not offered,
  // so toggling it must change nothing.
  const int stylus = m->settings.virtual_stylus;
  launcher_model_toggle_virtual_stylus(m.get());
  EXPECT_EQ(m->settings.virtual_stylus, stylus);
}

}  // namespace
