// The mods view in the window form of the test host under a real X server
// (each test runs again under xvfb-run): the mod runtime's own provider over
// installed packages, a feature switched on and committed at PLAY, and a ROM
// patch applied at PLAY or refused.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "host/crc32.h"
#include "host/sha1.h"
#include "launcher_test_util.h"
#include "support/mod_fixtures.h"
#include "support/rebuilt_program.h"
#include "support/test_host.h"
#include "support/test_paths.h"
#include "support/testdata.h"

namespace {

namespace fs = std::filesystem;

// The window form with busy.sfc (the test descriptor's ROM) beside it.
struct WindowProgram {
  rebuilt::Program program{test_paths::kTesthostWindowProgram};
  WindowProgram() {
    // The program runs in its own folder, so the relative names config.ini, busy.sfc and patched/
    // all resolve there.
    program.StartInItsFolder();
    fs::copy_file(testdata::TestRom("busy"), program.path("busy.sfc"));
  }
  // Runs the program once with a script that clicks by label. The built-in file picker is forced
  // because its labels are within the script's reach, and SDL's dummy driver removes the need for
  // a sound device.
  rebuilt::Result Run(const std::string &script) {
    return program.Run({"--launcher", "--config", "config.ini", "busy.sfc"},
                       {"ZEZ_SCRIPT=" + script, "ZEZ_LABEL_LOG=" + program.path("labels.txt"),
                        "RECOMP_UI_BUILTIN_FILE_PICKER=1", "SDL_AUDIODRIVER=dummy", "QUILLFEN_NO_FRAME_SKIP=1",
                        "QUILLFEN_RUN_FRAMES=30", "TQE_NO_UPDATE_CHECK=1"},
                       120);
  }
  std::string Labels() const { return hostenv::ReadFile(program.path("labels.txt")); }
};

bool HasLine(const std::string &text, const std::string &line) {
  // The newline put in front lets the first line match too. Whole lines are compared, so "Install"
  // is not satisfied by "Installed packages". A last line without a newline does not count.
  return ("\n" + text).find("\n" + line + "\n") != std::string::npos;
}

std::string Sha1Hex(const std::string &bytes) {
  uint8_t digest[20];
  snes_sha1_compute(reinterpret_cast<const uint8_t *>(bytes.data()), bytes.size(), digest);
  static const char kHex[] = "0123456789abcdef";
  std::string hex;
  for (uint8_t b : digest) {
    // The high half of the byte comes first, so 0xA5 gives "a5".
    hex += kHex[b >> 4];
    hex += kHex[b & 15];
  }
  return hex;
}

TEST(LauncherModsWindow, BothPagesShowAndAFeatureSwitchedOnIsCommittedAtPlay) {
  REQUIRE_X_SERVER();
  WindowProgram w;
  const std::string root = w.program.path("mods/preloaded");
  // The plugin is tied to the feature crumb, which starts switched off. The plugin's activation
  // line in the output therefore shows that the switch made in the launcher reached the game.
  modfix::WritePackage(root, "test.plan", "1",
                       modfix::Manifest("test.plan", "1", testhost::RomSha256(),
                                        "[[feature]]\nid = \"crumb\"\nname = \"Crumb\"\ndefault_enabled = false\n"
                                        "[[plugin]]\nfeature = \"crumb\"\nid = \"" +
                                            std::string(testhost::kBreadcrumbPlugin) + "\"\n"));
  modfix::WritePackage(root, "test.other", "1",
                       modfix::Manifest("test.other", "1", testhost::RomSha256(),
                                        "[[feature]]\nid = \"other\"\nname = \"Other\"\ndefault_enabled = true\n"));
  const std::string features = w.program.path("features.png"), packages = w.program.path("packages.png");
  // The view opens on the features page, so that shot comes first. The script then goes back to
  // Features, because Enable all is on that page.
  const rebuilt::Result r = w.Run("wait:3;clicklabel:Mods;wait:3;shot:" + features +
                                  ";clicklabel:Installed packages;wait:3;shot:" + packages +
                                  ";clicklabel:Features;wait:2;clicklabel:Enable all;wait:2;clicklabel:PLAY;wait:60");
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  // A label that was not found is reported only in the output, so a step that missed its target
  // has to be looked for here.
  EXPECT_EQ(r.err.find("[dbg] label not found"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[dbg] shot -> " + features + " (1100x880)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[dbg] shot -> " + packages + " (1100x880)"), std::string::npos) << r.err;
  const std::string a = hostenv::ReadFile(features), b = hostenv::ReadFile(packages);
  EXPECT_FALSE(a.empty());
  EXPECT_NE(a, b) << "the two pages look alike";
  const std::string labels = w.Labels();
  for (const char *label : {"Features", "Installed packages", "Enable all", "Install", "ROM PATCH"})
    EXPECT_TRUE(HasLine(labels, label)) << label << "\n" << labels;
  EXPECT_FALSE(HasLine(labels, "No mod features installed.")) << labels;
  EXPECT_FALSE(HasLine(labels, "No matching packages.")) << labels;

  EXPECT_NE(r.err.find("launcher: action=0 rom="), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(std::string(testhost::kBreadcrumbPlugin) + " activated\n"), std::string::npos) << r.err;
  // The choice is written to state.toml under the mods root. The three lines have to stand
  // together, so the enabled flag is known to belong to crumb.
  const std::string state = hostenv::ReadFile(w.program.path("mods/preloaded/state.toml"));
  EXPECT_NE(state.find("package_id = \"test.plan\"\nid = \"crumb\"\nenabled = true\n"), std::string::npos) << state;
}

// Picks the patch in the ROM patch card through the built-in browser.
std::string PickPatchThenPlay(const std::string &patch) {
  // The whole path is typed into the browser's file field, so the script need not walk through
  // folders to reach the patch.
  return "wait:3;clicklabel:Mods;wait:3;clicklabel:Browse...;wait:3;text:" + patch +
         ";wait:2;clicklabel:Use selected file;wait:3;clicklabel:PLAY;wait:60";
}

TEST(LauncherModsWindow, PlayAppliesTheChosenIpsPatchAndRefusesAForeignBps) {
  REQUIRE_X_SERVER();
  const std::string rom = hostenv::ReadFile(testdata::TestRom("busy"));
  // The first record writes four bytes at 0x10, so the ROM has to be longer than that for the
  // record to overwrite existing data.
  ASSERT_GT(rom.size(), 0x20u);
  {
    WindowProgram w;
    // One record over the first bytes and one past the end.
    std::string ips = "PATCH";
    // An IPS record is a three-byte offset and a two-byte length, high byte first, followed by the
    // data: here offset 0x10 and length 4. The explicit size of 5 keeps the zero bytes, at which a
    // plain string literal would end.
    ips += std::string("\x00\x00\x10\x00\x04", 5) + "QFEN";
    // The second record starts two bytes past the end and so leaves a gap, which the patcher has
    // to fill with zeros. The result is four bytes longer than the ROM.
    const size_t end = rom.size() + 2;
    ips += std::string{(char)(end >> 16), (char)(end >> 8), (char)end, 0, 2} + "XY";
    ips += "EOF";
    hostenv::WriteFile(w.program.path("fix.ips"), ips);
    std::string expected = rom;
    expected.replace(0x10, 4, "QFEN");
    expected += std::string("\0\0XY", 4);

    const rebuilt::Result r = w.Run(PickPatchThenPlay(w.program.path("fix.ips")));
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 0) << r.err;
    // The cached file is named after the hashes of both the ROM and the patch, so another ROM or
    // another patch gets a file of its own.
    const std::string cached =
        w.program.path("patched/" + Sha1Hex(rom) + "-" + Sha1Hex(ips) + ".sfc");
    EXPECT_EQ(hostenv::ReadFile(cached), expected) << r.err;
    EXPECT_NE(r.err.find("launcher: action=0 rom=patched/" + Sha1Hex(rom) + "-" + Sha1Hex(ips) + ".sfc"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("rom loaded: " + std::to_string(expected.size()) + " bytes"), std::string::npos) << r.err;
  }
  {
    WindowProgram w;
    // A BPS patch made for another source: only target reads, sealed with
    // the CRC-32 of some other ROM.
    const std::string other = "not the busy ROM";
    std::string bps = "BPS1";
    // Small BPS numbers take one byte with the high bit set. The source size is 16 (0x90), the
    // target size 2 and the metadata size 0. The action 0x85 holds 5, which is (2 - 1) * 4 + 1: a
    // target read of two bytes, the "ok" that follows.
    bps += std::string{(char)(0x80 | other.size()), (char)0x82, (char)0x80, (char)0x85} + "ok";
    auto le32 = [&bps](uint32_t v) {
      for (int i = 0; i < 4; i++) bps += (char)(v >> (8 * i));
    };
    // The order is fixed by the format: source, target, then the patch itself. The last checksum
    // covers everything before it, so it can be computed only once the other two are in place. The
    // patch is thus well formed, and only its source is wrong.
    le32(crc32_compute(other.data(), other.size()));
    le32(crc32_compute("ok", 2));
    le32(crc32_compute(bps.data(), bps.size()));
    hostenv::WriteFile(w.program.path("foreign.bps"), bps);
    // After a refusal the launcher is still open, so the script can take a shot and has to quit by
    // itself.
    const rebuilt::Result r = w.Run(PickPatchThenPlay(w.program.path("foreign.bps")) + ";shot:" +
                                    w.program.path("refused.png") + ";quit");
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.err.find("launcher: action=0"), std::string::npos) << "the game did not start\n" << r.err;
    EXPECT_EQ(r.err.find("rom loaded"), std::string::npos) << r.err;
    // The folder for patched ROMs is there, but the refused patch left no file in it.
    EXPECT_TRUE(fs::is_empty(w.program.path("patched")));
    EXPECT_NE(r.err.find("[dbg] shot -> " + w.program.path("refused.png")), std::string::npos) << r.err;
    EXPECT_TRUE(HasLine(w.Labels(), "Patch rejected: wrong source, invalid data, or checksum failure."))
        << w.Labels();
  }
}

}  // namespace
