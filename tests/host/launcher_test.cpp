// ROM choice: the start-up candidate order, the resolution loop with its
// validators, rom.cfg, the folder scan and the outside file choosers, run
// with fake choosers (small scripts) on PATH.
#include "host/launcher.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "host/launcher_cache.h"
#include "host/crc32.h"
#include "host/launcher_picker.h"
#include "host/rom_identity.h"
#include "host/sha256.h"
#include "host_test_env.h"
#include "not_a_rom.h"
#include "runtime/test_rom.h"

namespace {

using hostenv::Exists;
using hostenv::ReadFile;
using hostenv::ScopedAppImage;
using hostenv::ScopedCwd;
using hostenv::ScopedEnv;
using hostenv::TempDir;
using hostenv::WriteFile;

// Answers the n-th call with the n-th line of <name>.answers (exit 1 past the
// last line) and keeps its arguments and the number of calls beside it.
const char kFakeChooser[] =
    "#!/bin/sh\n"
    "PATH=/usr/bin:/bin\n"
    "me=$(basename \"$0\")\n"
    "dir=$(dirname \"$0\")\n"
    "n=$(cat \"$dir/$me.count\" 2>/dev/null || echo 0)\n"
    "n=$((n+1))\n"
    "echo \"$n\" > \"$dir/$me.count\"\n"
    "printf '%s\\n' \"$@\" > \"$dir/$me.args\"\n"
    "line=$(sed -n \"${n}p\" \"$dir/$me.answers\" 2>/dev/null)\n"
    "[ -n \"$line\" ] || exit 1\n"
    "printf '%s\\n' \"$line\"\n";

// A 32 KiB LoROM cartridge whose bytes differ with the seed.
std::string RomBytes(unsigned seed) {
  // 0x8000 is 32768 bytes, the least the loader accepts as a ROM.
  std::vector<uint8_t> s(0x8000, 0);
  // The low byte of the shifted sum is kept. At offset 0 seed 1 gives 7919 >> 3 = 989, stored as
  // 221, and seed 2 gives 15838 >> 3 = 1979, stored as 187, so the two dumps have different
  // digests.
  for (size_t i = 0; i < s.size(); i++) s[i] = (uint8_t)((i * 131 + seed * 7919) >> 3);
  // The header goes in after the fill, which would otherwise overwrite it. Without it the file
  // would be refused as no ROM before any digest was compared.
  test_rom::PutHeader(s, 0x7fc0, test_rom::Header{});
  return std::string(s.begin(), s.end());
}

// Hashes the bytes with the host's own functions; hex has room for 64 digits and the terminator.
std::string Sha256Text(const std::string &bytes) {
  uint8_t d[32];
  char hex[65];
  sha256_compute(bytes.data(), bytes.size(), d);
  sha256_hex(d, hex);
  return hex;
}

// The game folder G (with its marker), the program in G/bin, the working
// folder G/work, only G/fakebin on PATH; good and wrong dumps in G/roms.
struct World {
  // The order of the members matters. The folder comes first because the others build paths from
  // it, and it is destroyed last. The dumps precede their digests, and the digests precede rows
  // and request, which hold pointers into those strings; a copied World would point into the old
  // one.
  TempDir dir;
  std::string root = dir.path();
  // Placing the AppImage in bin puts rom.cfg there too, where RomCfg and SetRomCfg look for it.
  ScopedAppImage appimage{dir / "bin/Game.AppImage"};
  // With nothing but fakebin on PATH, a chooser installed on the machine cannot open during the
  // test. The fake script sets a PATH of its own for the tools it needs.
  ScopedEnv path_env{"PATH", (dir / "fakebin").c_str()};
  ScopedEnv home{"HOME", (dir / "home").c_str()};
  std::string good = RomBytes(1), wrong = RomBytes(2);
  std::string good_sha = Sha256Text(good), wrong_sha = Sha256Text(wrong);
  std::string good_path = dir / "roms/good.sfc", wrong_path = dir / "roms/wrong.sfc";
  // The wrong dump is in the catalogue as well, so a refusal can name it as the Japanese release
  // and not just call it unknown.
  SnesRomRevision rows[2] = {
      {"Tessaline (USA)", good_sha.c_str(), "", "", ""},
      {"Tessaline (Japan)", wrong_sha.c_str(), "", "", ""},
  };
  RomIdentityRequest request = {good_sha.c_str(), rows, 2, "Tessaline", "HINT"};

  World() {
    // The marker makes this folder the game folder, to which the paths in rom.cfg are relative.
    WriteFile(dir / "rom_identity.txt", "x");
    for (const char *sub : {"bin", "work", "fakebin", "home"}) std::filesystem::create_directories(dir / sub);
    WriteFile(good_path, good);
    WriteFile(wrong_path, wrong);
  }
  // Installs a fake chooser that gives one answer per call and then behaves as cancelled; an empty
  // list is cancelled from the start. The call counter is left alone, so a test that installs the
  // same name again must remove its .count file to begin at the first answer.
  void Chooser(const std::string &name, const std::vector<std::string> &answers) {
    std::string script = dir / ("fakebin/" + name);
    WriteFile(script, kFakeChooser);
    chmod(script.c_str(), 0755);
    std::string text;
    for (const std::string &a : answers) text += a + "\n";
    WriteFile(script + ".answers", text);
  }
  // A chooser that never ran has no count file, which reads as empty and counts as zero.
  int Calls(const std::string &name) {
    std::string n = ReadFile(dir / ("fakebin/" + name + ".count"));
    return n.empty() ? 0 : std::stoi(n);
  }
  // Holds the arguments of the last call, one per line, since the script overwrites the file each
  // time.
  std::string Args(const std::string &name) { return ReadFile(dir / ("fakebin/" + name + ".args")); }
  std::string RomCfg() { return ReadFile(dir / "bin/rom.cfg"); }
  void SetRomCfg(const std::string &text) { WriteFile(dir / "bin/rom.cfg", text); }
};

// Runs one resolver call on construction and keeps its result, its path buffer and both output
// streams. The call must leave a terminated string in the buffer even when it fails, because out
// is read whatever the result. A test must not be capturing a stream itself at that moment, as
// googletest allows one capture per stream.
struct Outcome {
  int result = 0;
  std::string out, err, std_out;
  template <typename F>
  explicit Outcome(F fn) {
    char buf[1024];
    testing::internal::CaptureStdout();
    testing::internal::CaptureStderr();
    result = fn(buf, sizeof(buf));
    err = testing::internal::GetCapturedStderr();
    std_out = testing::internal::GetCapturedStdout();
    out = buf;
  }
};

// This wording also claims that there was no rom.cfg, so it fits just the case where the file did
// not exist.
const char kNoChooser[] =
    "[Launcher] No ROM specified and no graphical file chooser found (install zenity or kdialog), and "
    "no cached rom.cfg.\nPass the ROM path as the first argument.\n";
const std::string kForgotten = "[Launcher] rom.cfg no longer remembers it.\n";
const std::string kNoRom = "[Launcher] No ROM selected - exiting.\n";

// The text fits the wrong dump's bytes alone, because the release name comes from the catalogue
// row with that digest. HINT is the last field of the request, repeated word for word.
std::string WrongLines(const World &w, const std::string &path) {
  return "[Launcher] Wrong ROM: '" + path + "'\n[Launcher] This is Tessaline (Japan). Tessaline needs "
         "Tessaline (USA) (SHA-256 " + w.good_sha + "). HINT\n";
}

// From the second row on, each step takes away the place that won before, so the next place in the
// order has to win. The last rows take away the digest and then the matching file, and nothing may
// be found.
TEST(RomChoice, StartupCandidateOrder) {
  const struct {
    const char *name;
    const char *cmdline;
    bool in_bin, in_game, in_work, scan_copy, digest;
    std::string expect;  // relative to the game folder; "" = none
  } kCases[] = {
      {"command line first", "/x/cmd.sfc", true, true, true, true, true, "/x/cmd.sfc"},
      {"expected name beside the program", nullptr, true, true, true, true, true, "bin/Game.sfc"},
      {"expected name in the game folder", nullptr, false, true, true, true, true, "Game.sfc"},
      {"expected name in the working folder", nullptr, false, false, true, true, true, "work/Game.sfc"},
      {"folder scan by digest", nullptr, false, false, false, true, true, "roms/Copy.SFC"},
      {"no scan without a usable digest", nullptr, false, false, false, true, false, ""},
      {"nothing", nullptr, false, false, false, false, true, ""},
  };
  for (const auto &c : kCases) {
    World w;
    ScopedCwd cwd(w.dir / "work");
    // These one-letter files are no ROMs and are still returned: a candidate found by name is not
    // checked at this step.
    if (c.in_bin) WriteFile(w.dir / "bin/Game.sfc", "a");
    if (c.in_game) WriteFile(w.dir / "Game.sfc", "b");
    if (c.in_work) WriteFile(w.dir / "work/Game.sfc", "c");
    if (c.scan_copy) WriteFile(w.dir / "roms/Copy.SFC", w.good);
    // World's own good dump would match the digest too, so it has to go, or the scan could return
    // it in place of Copy.SFC and the "nothing" row would find a ROM.
    std::filesystem::remove(w.good_path);
    Outcome r([&](char *out, size_t size) {
      return quillfen_launcher_find_candidate(c.cmdline, "Game.sfc", c.digest ? w.good_sha.c_str() : nullptr,
                                              out, size);
    });
    // An absolute expectation is the command line's own path, and an empty one means no candidate;
    // the others are completed with the game folder.
    std::string expect = c.expect.empty() || c.expect[0] == '/' ? c.expect : w.dir / c.expect;
    EXPECT_EQ(r.result, expect.empty() ? 0 : 1) << c.name;
    EXPECT_EQ(r.out, expect) << c.name;
    if (std::string(c.name) == "folder scan by digest") {
      EXPECT_NE(r.err.find("rom found in the game folder: " + expect), std::string::npos) << r.err;
    }
  }
}

TEST(RomChoice, FolderScanMatchesExtensionsAndStopsAtTheFirstHit) {
  World w;
  ScopedCwd cwd(w.dir / "work");
  std::filesystem::remove(w.good_path);
  // Four decoys follow: a bare extension with no name before it, the right bytes under a further
  // extension, the right extension with the wrong bytes, and a folder named like a ROM. None of
  // them may be returned.
  WriteFile(w.dir / ".sfc", w.good);
  WriteFile(w.dir / "game.sfc.bak", w.good);
  WriteFile(w.dir / "other.smc", w.wrong);
  std::filesystem::create_directories(w.dir / "folder.sfc");
  WriteFile(w.dir / "roms/Game.SFC", w.good);
  // This copy matches as well, but roms is searched before bin, so it is found only after the
  // first hit is removed below.
  WriteFile(w.dir / "bin/Later.fig", w.good);
  char out[1024];
  ASSERT_EQ(quillfen_rom_locate_sha256_hex(w.good_sha.c_str(), out, sizeof(out)), 1);
  EXPECT_EQ(std::string(out), w.dir / "roms/Game.SFC");

  std::filesystem::remove(w.dir / "roms/Game.SFC");
  ASSERT_EQ(quillfen_rom_locate_sha256_hex(w.good_sha.c_str(), out, sizeof(out)), 1);
  EXPECT_EQ(std::string(out), w.dir / "bin/Later.fig");
  // A path longer than the buffer gives 0, not a shortened path.
  EXPECT_EQ(quillfen_rom_locate_sha256_hex(w.good_sha.c_str(), out, 10), 0) << "a path that does not fit";

  // Digest text may be in upper case.
  std::string upper = w.good_sha;
  for (char &ch : upper) ch = (char)toupper(ch);
  EXPECT_EQ(quillfen_rom_locate_sha256_hex(upper.c_str(), out, sizeof(out)), 1);
  // A digest of 63 digits, or one with a letter that is no hex digit, finds nothing. The buffer
  // still held the last hit and must come back empty.
  EXPECT_EQ(quillfen_rom_locate_sha256_hex(w.good_sha.substr(0, 63).c_str(), out, sizeof(out)), 0);
  EXPECT_EQ(quillfen_rom_locate_sha256_hex(("z" + w.good_sha.substr(1)).c_str(), out, sizeof(out)), 0);
  EXPECT_STREQ(out, "");
}

TEST(RomChoice, WrongRomOnTheCommandLineWarnsAndRuns) {
  World w;
  // Working in roms lets the bare name "wrong.sfc" resolve to the dump.
  ScopedCwd cwd(w.dir / "roms");
  w.Chooser("zenity", {w.good_path});
  // The option is passed over, the first plain word is the ROM, and the second is ignored although
  // it is the right dump.
  const char *argv[] = {"prog", "--no-launcher", "wrong.sfc", "good.sfc"};
  Outcome r([&](char *out, size_t size) {
    return quillfen_launcher_resolve_rom_identity(4, argv, out, size, &w.request);
  });
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.out, w.wrong_path) << "the first plain word, made absolute";
  EXPECT_EQ(r.err, WrongLines(w, w.wrong_path) +
                       "[Launcher] Warning: continuing anyway with an unverified ROM\n");
  EXPECT_EQ(r.std_out, "[Launcher] ROM: " + w.wrong_path + "\n");
  EXPECT_EQ(w.RomCfg(), "roms/wrong.sfc\n") << "stored in portable form";
  EXPECT_EQ(w.Calls("zenity"), 0) << "no chooser for a ROM named on the command line";
  EXPECT_FALSE(Exists(w.dir / "bin/rom.cfg.tmp"));
}

// A file the console cannot run is refused with the loader's reason on
// every road: named on the command line (where a wrong dump only warns),
// remembered in rom.cfg, or answered by the chooser (which opens again).
TEST(RomChoice, AFileWithoutACartridgeHeaderIsRefusedOnEveryRoad) {
  // reason is the loader's wording, shared by all three roads, so a single refusal line can be
  // expected whichever way the file arrived.
  struct Case {
    const char *file;
    std::string bytes, reason;
  };
  // The text file fails on its size; the files added below must fail for want of a header.
  std::vector<Case> files = {{"notes.txt", std::string(24, 'x'), "it is 24 bytes; a ROM has at least 32768."}};
  for (const not_a_rom::File &f : not_a_rom::Files()) files.push_back({f.name, f.bytes, not_a_rom::kNoHeader});
  enum Road { kCommandLine, kRomCfg, kChooser };
  for (const auto &f : files) {
    for (Road road : {kCommandLine, kRomCfg, kChooser}) {
      SCOPED_TRACE(std::string(f.file) + " from " +
                   (road == kCommandLine ? "the command line" : road == kRomCfg ? "rom.cfg" : "the chooser"));
      World w;
      ScopedCwd cwd(w.dir / "work");
      const std::string bad = w.dir / (std::string("roms/") + f.file);
      WriteFile(bad, f.bytes);
      const std::string refused = "[Launcher] '" + bad + "' was not used: " + f.reason + "\n";
      if (road == kCommandLine) {
        // The chooser would answer with the good dump, so any silent fall back to it would change
        // the result and the call count.
        w.Chooser("zenity", {w.good_path});
        const char *argv[] = {"prog", bad.c_str()};
        uint8_t digest[32];
        ASSERT_EQ(sha256_from_hex(w.good_sha.c_str(), digest), 1);
        const uint32_t crc = crc32_compute(w.good.data(), w.good.size());
        // All four resolvers have to give the same refusal, which shows that the ROM check comes
        // before the digest or CRC verdict. Each is given the good dump's value, so a verdict on
        // this file would have been a mismatch warning.
        const std::function<int(char *, size_t)> kPolicies[] = {
            [&](char *out, size_t size) { return quillfen_launcher_resolve_rom_identity(2, argv, out, size, &w.request); },
            [&](char *out, size_t size) { return quillfen_launcher_resolve_rom(2, argv, out, size, crc); },
            [&](char *out, size_t size) { return quillfen_launcher_resolve_rom_sha256(2, argv, out, size, digest); },
            [&](char *out, size_t size) {
              return quillfen_launcher_resolve_rom_sha256_multi(2, argv, out, size, &digest, 1);
            },
        };
        for (const auto &policy : kPolicies) {
          Outcome r(policy);
          EXPECT_EQ(r.result, 0);
          EXPECT_EQ(r.out, bad) << "the refused path stays in the buffer";
          EXPECT_EQ(r.err, refused) << "no verdict, no \"continuing anyway\"";
          EXPECT_EQ(r.std_out, "");
        }
        EXPECT_FALSE(Exists(w.dir / "bin/rom.cfg")) << "a refused file is not remembered";
        EXPECT_EQ(w.Calls("zenity"), 0);
        // The checks below are for the two roads that go on to the good dump; the command line
        // stops at the refusal.
        continue;
      }
      if (road == kRomCfg) {
        w.SetRomCfg(std::string("roms/") + f.file + "\n");
        w.Chooser("zenity", {w.good_path});
      } else {
        // The refused file is answered first, so reaching the good dump takes a second call.
        w.Chooser("zenity", {bad, w.good_path});
      }
      const char *argv[] = {"prog"};
      Outcome r([&](char *out, size_t size) {
        return quillfen_launcher_resolve_rom_identity(1, argv, out, size, &w.request);
      });
      EXPECT_EQ(r.result, 1);
      EXPECT_EQ(r.out, w.good_path);
      // The extra line appears just for rom.cfg, because a refused answer from the chooser was not
      // remembered in the first place.
      EXPECT_EQ(r.err, road == kRomCfg ? refused + kForgotten : refused);
      EXPECT_EQ(w.Calls("zenity"), road == kRomCfg ? 1 : 2) << "the chooser opens again";
      EXPECT_EQ(w.RomCfg(), "roms/good.sfc\n");
    }
  }
}

TEST(RomChoice, WithoutACandidateRomCfgThenTheChooser) {
  World w;
  ScopedCwd cwd(w.dir / "work");
  w.Chooser("zenity", {w.good_path});
  const char *argv[] = {"prog"};
  char found[1024];
  // Confirms the starting point: no Game.sfc in any of the places, and no digest to scan with.
  ASSERT_EQ(quillfen_launcher_find_candidate(nullptr, "Game.sfc", nullptr, found, sizeof(found)), 0);

  w.SetRomCfg("roms/good.sfc\n");
  Outcome from_cfg([&](char *out, size_t size) {
    return quillfen_launcher_resolve_rom_identity(1, argv, out, size, &w.request);
  });
  EXPECT_EQ(from_cfg.result, 1);
  EXPECT_EQ(from_cfg.out, w.good_path);
  EXPECT_EQ(from_cfg.err, "");
  EXPECT_EQ(w.Calls("zenity"), 0);

  // With rom.cfg gone, the same call has to ask the chooser.
  std::filesystem::remove(w.dir / "bin/rom.cfg");
  Outcome from_chooser([&](char *out, size_t size) {
    return quillfen_launcher_resolve_rom_identity(1, argv, out, size, &w.request);
  });
  EXPECT_EQ(from_chooser.result, 1);
  EXPECT_EQ(from_chooser.out, w.good_path);
  EXPECT_EQ(w.Calls("zenity"), 1);
  // The arguments are compared exactly, as they are the interface to the real zenity.
  EXPECT_EQ(w.Args("zenity"),
            "--file-selection\n--title=Select SNES ROM\n--file-filter=SNES ROMs (.sfc .smc) | *.sfc *.smc "
            "*.SFC *.SMC\n--file-filter=All files | *\n");
  // A ROM taken from the chooser is stored for the next start.
  EXPECT_EQ(w.RomCfg(), "roms/good.sfc\n");
}

TEST(RomChoice, RefusedFilesReopenTheChooser) {
  World w;
  ScopedCwd cwd(w.dir / "work");
  const std::string missing = w.dir / "roms/missing.sfc";
  w.SetRomCfg("roms/wrong.sfc\n");
  // Together with rom.cfg this offers four files in turn: the wrong dump, the wrong dump again, a
  // missing file and the good dump.
  w.Chooser("zenity", {w.wrong_path, missing, w.good_path});
  const char *argv[] = {"prog"};
  Outcome r([&](char *out, size_t size) {
    return quillfen_launcher_resolve_rom_identity(1, argv, out, size, &w.request);
  });
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.out, w.good_path);
  EXPECT_EQ(w.Calls("zenity"), 3);
  // The same wrong dump is reported twice, but "no longer remembers it" follows the first report
  // alone, because only that one came from rom.cfg.
  EXPECT_EQ(r.err, WrongLines(w, w.wrong_path) + kForgotten + WrongLines(w, w.wrong_path) + "[Launcher] '" +
                       missing + "' was not used: it cannot be opened for reading.\n");
  EXPECT_EQ(r.std_out, "[Launcher] ROM: " + w.good_path + "\n");
}

// How the road without a ROM ends: rom.cfg forgets a ROM it named that was
// refused, the refused path comes back (the caller then prints no usage),
// and the last line claims no cached rom.cfg only when there was none.
TEST(RomChoice, WithoutAnAcceptedRomTheRoadSaysWhatHappened) {
  // Differs from kNoChooser by leaving out the claim about rom.cfg, and applies once the file
  // existed, even if it was blank or has just been forgotten.
  const std::string kNoChooserAtAll =
      "[Launcher] No ROM specified and no graphical file chooser found (install zenity or kdialog).\n"
      "Pass the ROM path as the first argument.\n";
  const struct {
    const char *name;
    const char *rom_cfg;  // nullptr: none
    bool chooser;         // one that is cancelled, after its answers
    std::vector<std::string> answers;
    bool refused_back;  // the buffer holds the refused notes.txt (else nothing)
    std::string err;    // "@" stands for the refused file's refusal lines
  } kCases[] = {
      {"no rom.cfg, no chooser", nullptr, false, {}, false, std::string(kNoChooser) + kNoRom},
      {"an empty rom.cfg, no chooser", "\n", false, {}, false, kNoChooserAtAll + kNoRom},
      {"rom.cfg names a non-ROM, no chooser", "roms/notes.txt\n", false, {}, true,
       "@" + kForgotten + kNoChooserAtAll + kNoRom},
      {"rom.cfg names a non-ROM, the chooser is cancelled", "roms/notes.txt\n", true, {}, true,
       "@" + kForgotten + kNoRom},
      {"the chooser answers a non-ROM, then is cancelled", nullptr, true, {"@"}, true, "@" + kNoRom},
      {"no rom.cfg, the chooser is cancelled", nullptr, true, {}, false, kNoRom},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    World w;
    ScopedCwd cwd(w.dir / "work");
    const std::string bad = w.dir / "roms/notes.txt";
    WriteFile(bad, std::string(24, 'x'));
    if (c.rom_cfg) w.SetRomCfg(c.rom_cfg);
    std::vector<std::string> answers;
    // The refused file's full path is known only once World exists, so the table writes "@" and it
    // is filled in here; the expected error text is treated the same way below.
    for (const std::string &a : c.answers) answers.push_back(a == "@" ? bad : a);
    if (c.chooser) w.Chooser("zenity", answers);
    const char *argv[] = {"prog"};
    Outcome r([&](char *out, size_t size) {
      return quillfen_launcher_resolve_rom_identity(1, argv, out, size, &w.request);
    });
    std::string err = c.err;
    if (err[0] == '@')
      err.replace(0, 1, "[Launcher] '" + bad + "' was not used: it is 24 bytes; a ROM has at least 32768.\n");
    EXPECT_EQ(r.result, 0);
    EXPECT_EQ(r.err, err);
    EXPECT_EQ(r.out, c.refused_back ? bad : "");
    EXPECT_EQ(r.std_out, "");
    // True for just one row, the blank rom.cfg: it named no ROM, so there is nothing to forget and
    // the file stays. Rows whose rom.cfg named the refused file must end without it.
    const bool kept_empty = c.rom_cfg && !c.refused_back;
    EXPECT_EQ(Exists(w.dir / "bin/rom.cfg"), kept_empty) << "rom.cfg forgets only a ROM it named";
  }
}

// A remembered wrong dump that the chooser's road refuses is forgotten too.
TEST(RomChoice, ARefusedWrongDumpInRomCfgIsForgotten) {
  World w;
  ScopedCwd cwd(w.dir / "work");
  w.SetRomCfg("roms/wrong.sfc\n");
  // No answers, so the chooser is cancelled at once and no accepted ROM overwrites rom.cfg. Its
  // absence at the end is therefore the forgetting itself.
  w.Chooser("zenity", {});
  const char *argv[] = {"prog"};
  Outcome r([&](char *out, size_t size) {
    return quillfen_launcher_resolve_rom_identity(1, argv, out, size, &w.request);
  });
  EXPECT_EQ(r.result, 0);
  // The refused path is still handed back although the result is 0.
  EXPECT_EQ(r.out, w.wrong_path);
  EXPECT_EQ(w.Calls("zenity"), 1);
  EXPECT_EQ(r.err, WrongLines(w, w.wrong_path) + kForgotten + kNoRom);
  EXPECT_FALSE(Exists(w.dir / "bin/rom.cfg"));
}

TEST(RomChoice, EmptyRomCfgGoesStraightToTheChooser) {
  World w;
  ScopedCwd cwd(w.dir / "work");
  // A line end alone names no ROM, so neither a refusal nor a "no longer remembers it" line may
  // appear.
  w.SetRomCfg("\r\n");
  w.Chooser("zenity", {w.good_path});
  const char *argv[] = {"prog"};
  Outcome r([&](char *out, size_t size) {
    return quillfen_launcher_resolve_rom_identity(1, argv, out, size, &w.request);
  });
  EXPECT_EQ(r.result, 1);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(w.Calls("zenity"), 1);
}

TEST(RomChoice, CancelledZenityOffersKdialogAndAnswersAreTakenLiterally) {
  World w;
  ScopedCwd cwd(w.dir / "work");
  // A path that a shell would expand; the chooser's answer must be used as written.
  const std::string odd = w.dir / "roms/we ird $(touch pwned) 'q'.sfc";
  WriteFile(odd, w.good);
  char out[1024];
  // The picker has three results: -1 when no chooser can be found, 0 when those found gave no
  // answer, and 1 when a path was picked.
  EXPECT_EQ(quillfen_pick_rom_file(out, sizeof(out)), -1) << "none on PATH";
  w.Chooser("zenity", {});
  EXPECT_EQ(quillfen_pick_rom_file(out, sizeof(out)), 0) << "one that is cancelled";
  // The cancelled call above was counted, and the check below expects a single call.
  std::filesystem::remove(w.dir / "fakebin/zenity.count");
  // The carriage return has to be stripped from the end, while the spaces, quotes and dollar sign
  // inside the name must survive.
  w.Chooser("kdialog", {odd + "\r"});
  // Third in line, and not asked as long as kdialog answers.
  w.Chooser("qarma", {w.wrong_path});
  testing::internal::CaptureStderr();
  ASSERT_EQ(quillfen_pick_rom_file(out, sizeof(out)), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(std::string(out), odd) << "trailing carriage return removed";
  EXPECT_EQ(w.Calls("zenity"), 1);
  EXPECT_EQ(w.Calls("kdialog"), 1);
  EXPECT_EQ(w.Calls("qarma"), 0);
  EXPECT_EQ(w.Args("kdialog"), "--getopenfilename\n" + (w.dir / "home") + "\n*.sfc *.smc *.SFC *.SMC|SNES ROMs\n");
  // Had a shell expanded the name, touch would have left this file in the working folder.
  EXPECT_FALSE(Exists(w.dir / "work/pwned"));

  // Too long for the caller's buffer: the next chooser answers.
  w.Chooser("kdialog", {std::string(600, 'k')});
  // Without a fresh count kdialog would look for a second answer, find none and appear cancelled,
  // and the long path would never be tried.
  std::filesystem::remove(w.dir / "fakebin/kdialog.count");
  std::filesystem::remove(w.dir / "fakebin/zenity.count");
  // The 600 characters do not fit in 500, so the answer is dropped whole and qarma is asked, still
  // on its first answer.
  ASSERT_EQ(quillfen_pick_rom_file(out, 500), 1);
  EXPECT_EQ(std::string(out), w.wrong_path);
  EXPECT_EQ(w.Args("qarma"), "--file-selection\n--title=Select SNES ROM\n");
}

TEST(RomChoice, RomCfgKeepsThePortableForm) {
  World w;
  ScopedCwd cwd(w.dir / "work");
  char out[1024];
  EXPECT_EQ(quillfen_rom_cache_read(out, sizeof(out)), 0);
  // An empty path is not stored.
  EXPECT_EQ(quillfen_rom_cache_write(""), 0);
  // The path is relative to the working folder, G/work, so it means G/roms/good.sfc and is stored
  // relative to the game folder.
  ASSERT_EQ(quillfen_rom_cache_write("../roms/good.sfc"), 1);
  EXPECT_EQ(w.RomCfg(), "roms/good.sfc\n");
  ASSERT_EQ(quillfen_rom_cache_read(out, sizeof(out)), 1);
  EXPECT_EQ(std::string(out), w.good_path);

  // A path outside the game folder has no portable form and stays absolute.
  ASSERT_EQ(quillfen_rom_cache_write("/outside/x.sfc"), 1);
  EXPECT_EQ(w.RomCfg(), "/outside/x.sfc\n");
  ASSERT_EQ(quillfen_rom_cache_read(out, sizeof(out)), 1);
  EXPECT_STREQ(out, "/outside/x.sfc") << "a missing file still gives its best guess";

  // The file moved to another search folder: found by its base name.
  w.SetRomCfg("old/place/good.sfc\r\n");
  ASSERT_EQ(quillfen_rom_cache_read(out, sizeof(out)), 1);
  EXPECT_EQ(std::string(out), w.good_path);
}

TEST(RomChoice, ARomCfgLineThatDoesNotFitIsNoRememberedRom) {
  World w;
  ScopedCwd cwd(w.dir / "work");
  // Builds a path of exactly n characters: the slash and n - 1 letters.
  auto path = [](size_t n) { return "/" + std::string(n - 1, 'r'); };  // absolute: kept as it is
  // The stored line may have 1,023 characters, which with the terminator fill a buffer of 1024; CR
  // and LF do not count. The last two rows test the completed path instead: the stored text is
  // short, but the full path needs its own length plus one.
  const struct {
    const char *name;
    std::string text;
    size_t out_size;
    int result;
    std::string out;
  } kCases[] = {
      {"1,023 characters", path(1023) + "\n", 1024, 1, path(1023)},
      {"1,023 characters and CR LF", path(1023) + "\r\n", 1024, 1, path(1023)},
      {"1,023 characters, no line end", path(1023), 1024, 1, path(1023)},
      {"1,024 characters", path(1024) + "\n", 1024, 0, ""},
      {"1,024 characters, no line end", path(1024), 1024, 0, ""},
      {"a long line after the first", "/a.sfc\n" + path(5000) + "\n", 1024, 1, "/a.sfc"},
      {"a small buffer", "/abcdef.sfc\n", 8, 0, ""},
      {"the found file's path does not fit", "roms/good.sfc\n", w.good_path.size(), 0, ""},
      {"the found file's path just fits", "roms/good.sfc\n", w.good_path.size() + 1, 1, w.good_path},
  };
  for (const auto &c : kCases) {
    w.SetRomCfg(c.text);
    // Filled with letters and no terminator, so the reader itself must write the empty string on
    // failure, or the comparison below would run on past the end.
    std::vector<char> out(c.out_size, 'x');
    EXPECT_EQ(quillfen_rom_cache_read(out.data(), out.size()), c.result) << c.name;
    EXPECT_EQ(std::string(out.data()), c.out) << c.name;
  }
}

TEST(RomChoice, OtherValidatorPolicies) {
  World w;
  ScopedCwd cwd(w.dir / "work");
  const char *argv[] = {"prog"};
  uint8_t good_digest[32];
  ASSERT_EQ(sha256_from_hex(w.good_sha.c_str(), good_digest), 1);

  // CRC policy: a wrong rom.cfg entry is refused, the chooser's good file taken.
  w.SetRomCfg("roms/wrong.sfc\n");
  w.Chooser("zenity", {w.good_path});
  uint32_t good_crc = crc32_compute(w.good.data(), w.good.size());
  Outcome crc([&](char *out, size_t size) { return quillfen_launcher_resolve_rom(1, argv, out, size, good_crc); });
  EXPECT_EQ(crc.result, 1);
  EXPECT_EQ(crc.out, w.good_path);
  EXPECT_NE(crc.err.find("ROM CRC32 mismatch."), std::string::npos);

  // SHA-256 policy on the command line: the verdict wording without a catalogue.
  const char *cmd[] = {"prog", w.wrong_path.c_str()};
  Outcome sha([&](char *out, size_t size) {
    return quillfen_launcher_resolve_rom_sha256(2, cmd, out, size, good_digest);
  });
  // On the command line a mismatch still returns 1; the verdict is a warning and not a refusal.
  EXPECT_EQ(sha.result, 1);
  EXPECT_NE(sha.err.find("[Launcher] ROM not recognized: '" + w.wrong_path + "'\n"), std::string::npos);
  EXPECT_NE(sha.err.find("This game needs the original ROM (SHA-256 " + w.good_sha + ")."), std::string::npos);

  // Several digests: an unreadable pick is refused, an unknown one only warned about.
  std::filesystem::remove(w.dir / "bin/rom.cfg");
  // The CRC run above used up one call, so without this the chooser would skip the missing file
  // and start at its second answer.
  std::filesystem::remove(w.dir / "fakebin/zenity.count");
  w.Chooser("zenity", {w.dir / "roms/none.sfc", w.wrong_path});
  // The list holds the good digest alone, so the wrong dump matches nothing and is still loaded,
  // unlike under the CRC policy, which refused it from rom.cfg.
  Outcome multi([&](char *out, size_t size) {
    return quillfen_launcher_resolve_rom_sha256_multi(1, argv, out, size, &good_digest, 1);
  });
  EXPECT_EQ(multi.result, 1);
  EXPECT_EQ(multi.out, w.wrong_path);
  EXPECT_EQ(multi.err, "[Launcher] '" + (w.dir / "roms/none.sfc") +
                           "' was not used: it cannot be opened for reading.\n" +
                           "[Launcher] ROM SHA-256 " + w.wrong_sha + " matches no known hash.\n" +
                           "[Launcher] Warning: '" + w.wrong_path +
                           "' is not a recognized ROM for this build - loading anyway; the game may misbehave.\n");
}

}  // namespace
