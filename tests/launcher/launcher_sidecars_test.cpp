// Remembering the chosen media: the commit's rom.cfg, the setup sidecars and
// how initialisation reads them back. Each test runs in a working folder W
// with the executable (APPIMAGE) in a folder E of its own.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "host/atomic_file.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_model_internal.h"
#include "launcher_test_util.h"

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

// Fixture for these tests. Members are built in the order they are declared, and that order
// matters: the temporary folder comes first, then both folders inside it, and only then the change
// into the working folder and the APPIMAGE path, which need them to be there.
struct SidecarWorld {
  TempDir dir;
  std::string work = dir / "work", exe = dir / "exe";
  bool made = std::filesystem::create_directories(work) && std::filesystem::create_directories(exe);
  ScopedCwd cwd{work};
  ScopedAppImage appimage{exe + "/Game.AppImage"};
  std::string rom = launchertest::Cartridge(0x8000, 30);
  std::string rom_path = dir / "roms/game.sfc";
  // Filled in the constructor, once the ROM bytes exist. Descriptors from this struct point here
  // instead of copying, so the world must outlive the models that use them.
  uint8_t digest[32];

  SidecarWorld() {
    WriteFile(rom_path, rom);
    sha256_compute(rom.data(), rom.size(), digest);
  }
  // The callbacks are set without naming a model, so they outlast the one that installed them.
  // Clearing them here keeps a test that used Relative from changing the paths a later test
  // writes.
  ~SidecarWorld() { lm_set_path_callbacks(nullptr, nullptr); }
  RecompLauncherCDescriptor Descriptor() {
    RecompLauncherCDescriptor d{};
    d.name = "Tessaline";
    d.system_name = "SUPER NINTENDO";
    d.expected_sha256 = &digest;
    d.expected_sha256_count = 1;
    return d;
  }
};

// A case without a sidecar name expects rom.cfg. Wherever a file is expected, it must be in both
// the working folder and the executable's folder; wherever none is, it must be in neither.
TEST(LauncherCommit, RomCfgOnlyForAVerifiedRomWithoutARebuildHost) {
  const struct {
    const char *what;
    bool setup_offered;
    bool right_rom;
    const char *sidecar_name;
    bool written;
  } kCases[] = {
      {"verified", false, true, nullptr, true},
      {"verified, own sidecar name", false, true, "last_rom.txt", true},
      {"not recognized while a SHA-256 is expected", false, false, nullptr, false},
      {"rebuild host wired", true, true, nullptr, false},
  };
  for (const auto &c : kCases) {
    // A new world per case, so a file written by one case cannot pass for the output of the next.
    SidecarWorld w;
    RecompLauncherCDescriptor d = w.Descriptor();
    d.setup_offered = c.setup_offered;
    d.rom_sidecar_name = c.sidecar_name;
    std::string path = w.rom_path;
    if (!c.right_rom) {
      path = w.dir / "roms/other.sfc";
      WriteFile(path, launchertest::Cartridge(0x8000, 31));
    }
    RecompLauncherCSettings in{}, out{};
    in.volume = 70;
    in.rewind_depth = 150;
    auto m = NewModel();
    launcher_model_init(m.get(), &in, &d, path.c_str());
    ASSERT_EQ(m->rom_verdict, c.right_rom ? kLauncherRomVerified : kLauncherRomUnknown) << c.what;
    // Changed after initialisation, so 40 in the output proves the commit exports the model's
    // current settings and not the 70 passed in. The untouched rewind depth must still come
    // through as 150.
    m->settings.volume = 40;
    launcher_model_commit(m.get(), &out);
    EXPECT_EQ(out.volume, 40) << c.what;
    EXPECT_EQ(out.rewind_depth, 150) << c.what;

    const std::string name = c.sidecar_name ? c.sidecar_name : "rom.cfg";
    // The commit stores the resolved path, so links in the temporary folder's own path must be
    // resolved here as well. canonical needs an existing file, which holds for both ROMs.
    const std::string want = std::filesystem::canonical(path).string() + "\n";
    for (const std::string &folder : {w.work, w.exe}) {
      const std::string file = folder + "/" + name;
      if (c.written) {
        EXPECT_EQ(ReadFile(file), want) << c.what << ": " << file;
      } else {
        EXPECT_FALSE(Exists(file)) << c.what << ": " << file;
      }
    }
    // No temporary files are left beside them.
    size_t entries = 0;
    // Counts the entries that are not the sidecar itself. Where nothing should be written, the
    // working folder must therefore be empty.
    for (const auto &e : std::filesystem::directory_iterator(w.work)) entries += e.path().filename() != name;
    EXPECT_EQ(entries, 0u) << c.what;
  }
}

TEST(LauncherSidecars, PersistingWithoutARomRemovesThemEverywhere) {
  SidecarWorld w;
  const std::string out_dir = w.dir / "build";
  std::filesystem::create_directories(out_dir);
  RecompLauncherCDescriptor d = w.Descriptor();
  d.setup_offered = 1;
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, &d, nullptr);
  // Names a file that is never created; its folder is what counts, as the third place the sidecars
  // go to.
  snprintf(m->job_output_path, sizeof(m->job_output_path), "%s/Game_rebuilt", out_dir.c_str());

  // First with the ROM: all three folders get rom.cfg and disc.cfg.
  launcher_model_set_rom(m.get(), w.rom_path.c_str());
  lm_persist_setup_sidecars(m.get());
  for (const std::string &folder : {w.work, w.exe, out_dir}) {
    EXPECT_EQ(ReadFile(folder + "/rom.cfg"), w.rom_path + "\n") << folder;
    EXPECT_EQ(ReadFile(folder + "/disc.cfg"), w.rom_path + "\n") << folder;
    EXPECT_FALSE(Exists(folder + "/bios.cfg")) << folder;
  }
  // Planted by hand because persisting without a BIOS wrote none. Its disappearance below shows
  // that removal also covers files this model did not write.
  WriteFile(w.work + "/bios.cfg", "/old/bios.bin\n");

  launcher_model_set_rom(m.get(), "");
  lm_persist_setup_sidecars(m.get());
  for (const std::string &folder : {w.work, w.exe, out_dir})
    for (const char *name : {"rom.cfg", "disc.cfg", "bios.cfg"})
      EXPECT_FALSE(Exists(folder + "/" + name)) << folder << "/" << name;
}

// The callback is a plain function pointer and cannot capture anything, so the calls are kept in a
// static list. The return value 5 lets the test see that the host's answer is handed back to the
// caller of the persist step.
struct Told {
  static inline std::vector<std::string> calls;
  static int Setup(void *user, const char *rom, const char *bios) {
    calls.push_back(std::string(static_cast<const char *>(user)) + "|" + rom + "|" + bios);
    return 5;
  }
};

TEST(LauncherSidecars, TheHostIsToldAndMayWriteThemItself) {
  SidecarWorld w;
  static const char kUser[] = "host";
  for (const bool by_host : {false, true}) {
    SCOPED_TRACE(by_host ? "sidecars by host" : "sidecars by launcher");
    RecompLauncherCDescriptor d = w.Descriptor();
    d.setup_offered = 1;
    d.sidecars_by_host = by_host;
    d.setup_persist_cb = Told::Setup;
    d.setup_user_data = const_cast<char *>(kUser);
    auto m = NewModel();
    launcher_model_init(m.get(), nullptr, &d, w.rom_path.c_str());
    // Cleared after initialisation, so the comparison below sees exactly the calls made by
    // persisting: one, with an empty string for the missing BIOS.
    Told::calls.clear();
    EXPECT_EQ(lm_persist_setup_sidecars(m.get()), 5);
    EXPECT_EQ(Told::calls, std::vector<std::string>{"host|" + w.rom_path + "|"});
    EXPECT_EQ(Exists(w.work + "/rom.cfg"), !by_host);
    EXPECT_EQ(Exists(w.exe + "/disc.cfg"), !by_host);
    // The second round expects no files, so those the launcher wrote in the first must go. In that
    // second round there is nothing to delete and the failing result is ignored.
    remove((w.work + "/rom.cfg").c_str());
    remove((w.work + "/disc.cfg").c_str());
    remove((w.exe + "/rom.cfg").c_str());
    remove((w.exe + "/disc.cfg").c_str());
  }
}

// Makes paths below the working folder relative to it.
int Relative(const char *path, char *out, size_t size) {
  // The closing slash keeps a sibling from matching: with /t/work as the working folder,
  // /t/work2/a.cue is not below it. The comparison is by text, so the path must be spelt as
  // current_path reports it.
  const std::string cwd = std::filesystem::current_path().string() + "/";
  std::string p = path;
  // 0 means not translated, and out is left untouched.
  if (p.compare(0, cwd.size(), cwd) != 0) return 0;
  snprintf(out, size, "%s", p.substr(cwd.size()).c_str());
  return 1;
}

struct Persisted {
  static inline std::vector<std::string> discs;
  static int Multidisc(void *, const char *const *paths, int count, const char *) {
    // Copies the paths into strings, so the check after the call does not depend on the launcher's
    // pointers.
    discs.assign(paths, paths + count);
    return 7;
  }
};

TEST(LauncherSidecars, TwoDiscSetThroughThePortablePathCallback) {
  SidecarWorld w;
  WriteFile(w.work + "/discs/Game (Disc 1).cue", "FILE");
  WriteFile(w.work + "/discs/Game (Disc 2).cue", "FILE");
  const std::string d1 = w.work + "/discs/Game (Disc 1).cue", d2 = w.work + "/discs/Game (Disc 2).cue";
  // The third disc has no path and is dropped at initialisation, which is why 3 go in and 2 are
  // counted.
  const RecompLauncherCDisc discs[] = {{1, "", d1.c_str()}, {2, "", d2.c_str()}, {3, "", ""}};
  RecompLauncherCDescriptor d{};
  d.system_name = "PLAYSTATION";
  d.discs = discs;
  d.disc_count = 3;
  d.portable_path_cb = Relative;
  d.multidisc_persist_cb = Persisted::Multidisc;
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, &d, d2.c_str());
  ASSERT_EQ(m->disc_count, 2);
  // The selection counts from 0 and the disc number from 1, so the second disc is 1 here and 2 in
  // the settings.
  EXPECT_EQ(m->disc_selected, 1);
  EXPECT_EQ(m->settings.disc_number, 2);

  EXPECT_EQ(lm_persist_setup_sidecars(m.get()), 7);
  EXPECT_EQ(ReadFile(w.work + "/disc.cfg"), "discs/Game (Disc 1).cue\ndiscs/Game (Disc 2).cue\n");
  // disc.cfg lists the whole set in disc order, while rom.cfg names just the selected disc.
  EXPECT_EQ(ReadFile(w.work + "/rom.cfg"), "discs/Game (Disc 2).cue\n");
  // The same translated lines beside the executable.
  EXPECT_EQ(ReadFile(w.exe + "/disc.cfg"), "discs/Game (Disc 1).cue\ndiscs/Game (Disc 2).cue\n");
  // The callback gets the full paths; the translation applies to the files alone.
  EXPECT_EQ(Persisted::discs, (std::vector<std::string>{d1, d2}));

  // A disc set is never remembered by the commit.
  remove((w.work + "/rom.cfg").c_str());
  launcher_model_commit(m.get(), nullptr);
  EXPECT_FALSE(Exists(w.work + "/rom.cfg"));
}

TEST(LauncherSidecars, InitReadsTheRememberedRom) {
  SidecarWorld w;
  const std::string other = w.dir / "roms/disc_choice.sfc";
  WriteFile(other, launchertest::Cartridge(0x8000, 32));
  const std::string missing = w.dir / "roms/gone.sfc";
  // The rows pin down the order: a proposed ROM that opens, then rom.cfg, then disc.cfg, then
  // none. A null and an empty proposal both count as no proposal.
  const struct {
    const char *what;
    std::string rom_cfg;   // in the working folder; empty: none
    std::string exe_cfg;   // rom.cfg beside the executable
    std::string disc_cfg;
    const char *proposed;
    std::string chosen;
    std::string error = "";
  } kCases[] = {
      {"CR LF line end", w.rom_path + "\r\n/second/line\n", "", "", nullptr, w.rom_path},
      {"beside the executable", "", w.rom_path + "\n", "", "", w.rom_path},
      {"missing file falls back to disc.cfg", missing + "\n", "", other + "\n", nullptr, other},
      {"then to no ROM", missing + "\n", "", missing + "\n", nullptr, ""},
      {"a proposed ROM that opens wins", w.rom_path + "\n", "", "", other.c_str(), other},
      {"a proposed ROM that is gone is named, not chosen", missing + "\n", "", "", missing.c_str(), "",
       "gone.sfc was not used: it cannot be opened for reading."},
      {"a proposed ROM that is gone leaves the remembered one", w.rom_path + "\n", "", "", missing.c_str(),
       w.rom_path, "gone.sfc was not used: it cannot be opened for reading."},
  };
  // The cases share one world, so all four possible files are deleted before each case writes its
  // own.
  for (const auto &c : kCases) {
    for (const char *name : {"rom.cfg", "disc.cfg"}) {
      remove((w.work + "/" + name).c_str());
      remove((w.exe + "/" + name).c_str());
    }
    if (!c.rom_cfg.empty()) WriteFile(w.work + "/rom.cfg", c.rom_cfg);
    if (!c.exe_cfg.empty()) WriteFile(w.exe + "/rom.cfg", c.exe_cfg);
    if (!c.disc_cfg.empty()) WriteFile(w.work + "/disc.cfg", c.disc_cfg);
    RecompLauncherCDescriptor d = w.Descriptor();
    auto m = NewModel();
    launcher_model_init(m.get(), nullptr, &d, c.proposed);
    EXPECT_EQ(m->rom_path, c.chosen) << c.what;
    EXPECT_EQ(m->rom_chosen, !c.chosen.empty()) << c.what;
    EXPECT_EQ(m->job_error, c.error) << c.what;
  }
}

TEST(LauncherSidecars, WriterAndReaderEdges) {
  SidecarWorld w;
  char out[1024];
  // A name with a slash is read as it stands, not beside the executable.
  WriteFile(w.exe + "/sub/rom.cfg", w.rom_path + "\n");
  EXPECT_EQ(lm_try_cached_rom_name("sub/rom.cfg", out), 0);
  WriteFile(w.work + "/sub/rom.cfg", w.rom_path + "\n");
  EXPECT_EQ(lm_try_cached_rom_name("sub/rom.cfg", out), 1);
  EXPECT_EQ(out, w.rom_path);

  // The longest first line is 1,023 characters; one more is no path at all,
  // though cut to fit it would name the ROM.
  const std::string longest = std::string(1023 - w.rom_path.size(), '/') + w.rom_path;
  // The leading slashes pad the path without changing the file it names. The CR LF form puts 1,025
  // characters in the file and is still accepted, so the limit applies to the path without its
  // line end.
  for (const char *end : {"\n", "\r\n", ""}) {
    WriteFile(w.work + "/long.cfg", longest + end);
    EXPECT_EQ(lm_try_cached_rom_name("long.cfg", out), 1) << "line end " << strlen(end);
    EXPECT_EQ(out, longest);
  }
  WriteFile(w.work + "/long.cfg", longest + "x\n");
  EXPECT_EQ(lm_try_cached_rom_name("long.cfg", out), 0);
  // The loop left the long path in the buffer, so an empty string shows that a refused read clears
  // it.
  EXPECT_STREQ(out, "");

  char path[16];
  EXPECT_EQ(lm_cache_candidate_path("/x", "a/b.cfg", path, sizeof(path)), 1);
  EXPECT_STREQ(path, "a/b.cfg");
  EXPECT_EQ(lm_cache_candidate_path("/x", "rom.cfg", path, sizeof(path)), 1);
  EXPECT_STREQ(path, "/x/rom.cfg");
  EXPECT_EQ(lm_cache_candidate_path("", "rom.cfg", path, sizeof(path)), 1);
  EXPECT_STREQ(path, "rom.cfg");
  // Folder, slash and name come to 14 + 1 + 7 = 22 characters, too many for the 16 bytes, and the
  // result is 0 instead of a shortened path.
  EXPECT_EQ(lm_cache_candidate_path("/a/long/folder", "rom.cfg", path, sizeof(path)), 0);
  EXPECT_EQ(lm_cache_candidate_path("/x", "", path, sizeof(path)), 0);

  // A folder given with its separator gets no second one; the value is
  // written as it is with one line feed.
  EXPECT_EQ(lm_write_sidecar_in_dir((w.exe + "/").c_str(), "bios.cfg", "/b/bios.bin"), 1);
  EXPECT_EQ(ReadFile(w.exe + "/bios.cfg"), "/b/bios.bin\n");
  EXPECT_EQ(lm_write_sidecar_in_dir(w.exe.c_str(), "", "/x"), 0);
  EXPECT_EQ(lm_write_sidecar_in_dir(std::string(1100, 'f').c_str(), "bios.cfg", "/x"), 0);
  // Through the callback, a line that does not fit is not cut: nothing is written.
  lm_set_path_callbacks(Relative, nullptr);
  // This value is not below the working folder, so Relative answers 0 and the refusal concerns the
  // untranslated text of 1,025 characters. The next check shows the earlier file kept its content.
  EXPECT_EQ(lm_write_sidecar_in_dir(w.exe.c_str(), "bios.cfg", ("/" + std::string(1024, 'z')).c_str()), 0);
  EXPECT_EQ(ReadFile(w.exe + "/bios.cfg"), "/b/bios.bin\n");
}

// While the new content is written and synced the old file stays whole;
// only the rename replaces it.
TEST(LauncherSidecars, FilesAreReplacedWhole) {
  SidecarWorld w;
  // Static because the hook is a lambda without captures, passed as a plain function pointer, and
  // can reach nothing local to the test.
  static std::string s_target;
  static std::vector<std::string> s_seen;  // the target's content at each step
  const struct {
    const char *what;
    const char *file;
    int (*write)();
    const char *after;
  } kCases[] = {
      {"sidecar", "bios.cfg", [] { return lm_write_sidecar_in_dir(nullptr, "bios.cfg", "/new/bios.bin"); },
       "/new/bios.bin\n"},
      {"config.ini key", "config.ini",
       [] { return launcher_ini_kv_write("config.ini", "Sound", "Volume", "7"); },
       "old\n\n[Sound]\nVolume = 7\n"},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    s_target = w.work + "/" + c.file;
    s_seen.clear();
    WriteFile(s_target, "old\n");
    atomic_file_set_step_hook([](int) { s_seen.push_back(ReadFile(s_target)); });
    const int written = c.write();
    // Taken out before the checks, since it would go on recording for later writes.
    atomic_file_set_step_hook(nullptr);
    EXPECT_EQ(written, 1);
    // Four steps are reported: the first two still read the old content, the last two the new. An
    // empty or partial entry would mean the target itself was being written to.
    EXPECT_EQ(s_seen, (std::vector<std::string>{"old\n", "old\n", c.after, c.after}));
  }
}

}  // namespace
