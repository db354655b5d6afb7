// Paths: normalisation, the program path under APPIMAGE, absolute and
// portable forms, the game folder, finding remembered paths again, the ROM
// search folders and anchoring the working folder.
#include "host/host_paths.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host_test_env.h"

namespace {

using hostenv::ScopedAppImage;
using hostenv::ScopedCwd;
using hostenv::ScopedEnv;
using hostenv::TempDir;
using hostenv::WriteFile;

// Runs normalise_path on a buffer of out_size bytes filled with 'x', so the string read back is
// right only if the call terminates it itself, on refusal too. out_size must be at least 1. The
// return code goes to result when the caller passes one.
std::string Normalise(const std::string &in, size_t out_size = 1024, int *result = nullptr) {
  std::vector<char> out(out_size, 'x');
  int r = normalise_path(in.c_str(), out.data(), out.size());
  if (result) *result = r;
  return out.data();
}

TEST(Paths, NormalisationTable) {
  // A ".." cancels the component before it. With none left it stays in a relative path and is
  // dropped at the root: in "a/../../b" the first ".." removes "a" and the second remains, giving
  // "../b", while "/../x" becomes "/x". Backslashes count as separators, a leading "//" survives,
  // and a relative path that cancels out completely becomes ".".
  const struct {
    const char *in;
    const char *out;
  } kCases[] = {
      {"a/../../b", "../b"},
      {"/../x", "/x"},
      {"", "."},
      {"C:\\games\\x", "C:/games/x"},
      {"//server/share/./d", "//server/share/d"},
      {"a/./b//c/", "a/b/c"},
      {"/", "/"},
      {"../..", "../.."},
      {"/a/b/../../..", "/"},
      {"a/..", "."},
      {"./", "."},
      {"x/../../..", "../.."},
      {"/a//b\\..\\c", "/a/c"},
  };
  for (const auto &c : kCases) EXPECT_EQ(Normalise(c.in), c.out) << "input '" << c.in << "'";
}

TEST(Paths, NormalisationRefusesWhatDoesNotFit) {
  std::string deep, deep_kept;  // 130 components; the first 128
  for (int i = 0; i < 130; i++) {
    // The trailing slash lets a case append "../.." directly. deep_kept has no slash at its end,
    // because it is compared with normalised output.
    deep += "d" + std::to_string(i) + "/";
    if (i < 128) deep_kept += (i ? "/d" : "d") + std::to_string(i);
  }
  std::string many;  // 512 components in 1,023 bytes
  // 511 times "a/" plus a last "a" make 1,022 + 1 = 1,023 bytes, which with the terminator exactly
  // fill the default 1,024-byte buffer.
  for (int i = 0; i < 511; i++) many += "a/";
  many += "a";
  // Two limits are checked apart. The input may have at most 1,023 bytes whatever the output size:
  // 1,020 + 4 = 1,024 bytes are refused although they would shrink to 1,020. The output needs room
  // for its terminator: "abc/def" has 7 characters, so 8 bytes do and 7 do not. A refusal gives 0
  // and an empty string.
  const struct {
    const char *name;
    std::string in;
    size_t out_size;
    int result;
    std::string out;
  } kCases[] = {
      {"1,023 bytes", std::string(1023, 'p'), 1024, 1, std::string(1023, 'p')},
      {"1,024 bytes", std::string(1024, 'p'), 2048, 0, ""},
      {"1,024 bytes that would shrink", std::string(1020, 'p') + "/./.", 2048, 0, ""},
      {"512 components", many, 1024, 1, many},
      {"130 components", deep, 1024, 1, deep_kept + "/d128/d129"},
      {"130 components, then two back", deep + "../..", 1024, 1, deep_kept},
      {"just fits", "abc/def", 8, 1, "abc/def"},
      {"one byte short", "abc/def", 7, 0, ""},
      {"one byte short at the root", "/abc/def", 8, 0, ""},
      {"\".\" fits", "", 2, 1, "."},
      {"\".\" does not fit", "./", 1, 0, ""},
  };
  for (const auto &c : kCases) {
    int result = -1;
    // This call also fills result, so it has to stay ahead of the check of the return code.
    EXPECT_EQ(Normalise(c.in, c.out_size, &result), c.out) << c.name;
    EXPECT_EQ(result, c.result) << c.name;
  }
}

TEST(Paths, ProgramPathFollowsAppImage) {
  char out[1024];
  char link[1024] = {0};
  // readlink adds no terminator. The zeroed array and the one byte held back keep link a valid
  // string.
  ASSERT_GT(readlink("/proc/self/exe", link, sizeof(link) - 1), 0);
  {
    ScopedEnv env("APPIMAGE", "");
    ASSERT_EQ(quillfen_exe_path(out, sizeof(out)), 1);
    EXPECT_STREQ(out, link) << "an empty APPIMAGE is ignored";
  }
  // Declared before the working-folder guard, so it is destroyed after it: the process leaves the
  // folder before the folder is removed.
  TempDir dir;
  ScopedCwd cwd(dir.path());
  {
    // ScopedAppImage creates the folder u and an empty image in it, and points APPDIR at the real
    // program's folder. Both are needed for the path to be accepted.
    const std::string image = dir / "u/Game.AppImage";
    ScopedAppImage env(image);
    ASSERT_EQ(quillfen_exe_path(out, sizeof(out)), 1);
    EXPECT_EQ(out, image);
    ASSERT_EQ(quillfen_appimage_path(out, sizeof(out)), 1);
    EXPECT_EQ(out, image);
    // The name is joined to the folder of the image, not to that of the test binary.
    ASSERT_EQ(quillfen_exe_dir_path("rom.cfg", out, sizeof(out)), 1);
    EXPECT_EQ(out, dir / "u/rom.cfg");
    ASSERT_EQ(quillfen_exe_basename(out, sizeof(out)), 1);
    EXPECT_STREQ(out, "Game.AppImage");
    EXPECT_EQ(quillfen_exe_path(out, 10), 0) << "a program path that does not fit is refused";
    EXPECT_EQ(quillfen_exe_dir_path("a-much-longer-name", out, 16), 0);
  }
  {
    // To the file system this is a single name with backslashes in it, but the base name is taken
    // after the last backslash. The .EXE ending is dropped too, in capitals as here, whereas
    // .AppImage above is kept.
    ScopedAppImage env("C:\\games\\Tessaline.EXE");  // one file name, in the working folder
    ASSERT_EQ(quillfen_exe_basename(out, sizeof(out)), 1);
    EXPECT_STREQ(out, "Tessaline");
  }
  {
    ScopedAppImage env("./Game.AppImage");
    // The image exists and APPDIR fits, yet a program folder of "./" says nothing that the working
    // folder does not, so both the join and the anchoring give 0.
    EXPECT_EQ(quillfen_exe_dir_path("x", out, sizeof(out)), 0) << "./ counts as undetermined";
    testing::internal::CaptureStderr();
    EXPECT_EQ(quillfen_anchor_to_exe_dir(), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no message when undetermined";
  }
}

// An APPIMAGE left in the environment by another AppImage program (one that
// started ours, or the shell it left) must not move the program folder, and
// with it the configuration, the saves and the key bindings.
TEST(Paths, AnAppImageThatIsNotTheRunningOneIsIgnored) {
  TempDir dir;
  char link[1024] = {0};
  ASSERT_GT(readlink("/proc/self/exe", link, sizeof(link) - 1), 0);
  const std::string exe_dir = ScopedAppImage::ExeDir();
  WriteFile(dir / "Other.AppImage", "x");
  std::filesystem::create_directories(dir / "folder.AppImage");
  // The why column holds the exact reason expected in the message, and also decides which path is
  // expected: APPIMAGE when null, the link of the running program otherwise. The last case cuts
  // one character off the program's folder, so a plain prefix comparison would wrongly match it.
  const struct {
    const char *name;
    std::string appimage, appdir;  // appdir "-": unset
    const char *why;               // null: taken
  } kCases[] = {
      {"the running image", dir / "Other.AppImage", exe_dir, nullptr},
      {"APPDIR with a trailing separator", dir / "Other.AppImage", exe_dir + "/", nullptr},
      {"a file that is gone", dir / "Gone.AppImage", exe_dir, "it names no regular file"},
      {"a folder", dir / "folder.AppImage", exe_dir, "it names no regular file"},
      {"no APPDIR", dir / "Other.AppImage", "-", "APPDIR does not hold the running program"},
      {"another image's mount point", dir / "Other.AppImage", dir.path(), "APPDIR does not hold the running program"},
      {"a name that only begins like the folder", dir / "Other.AppImage", exe_dir.substr(0, exe_dir.size() - 1),
       "APPDIR does not hold the running program"},
  };
  for (const auto &c : kCases) {
    // Plain ScopedEnv is used because ScopedAppImage would create the missing file and set a
    // fitting APPDIR, which would undo the cases.
    ScopedEnv appimage("APPIMAGE", c.appimage.c_str());
    ScopedEnv appdir("APPDIR", c.appdir == "-" ? nullptr : c.appdir.c_str());
    char out[1024];
    testing::internal::CaptureStderr();
    // Asked twice within one capture, so that a message repeated on the second call would break
    // the exact comparison below. The last three cases expect the very same line, so having
    // printed it in one case must not silence the next.
    ASSERT_EQ(quillfen_exe_path(out, sizeof(out)), 1) << c.name;
    ASSERT_EQ(quillfen_exe_path(out, sizeof(out)), 1) << c.name;
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, c.why ? std::string(link) : c.appimage) << c.name;
    // Unlike quillfen_exe_path, which falls back to the running binary, this call has no fallback
    // and reports 0 when the variable is ignored.
    EXPECT_EQ(quillfen_appimage_path(out, sizeof(out)), c.why ? 0 : 1) << c.name;
    EXPECT_EQ(err, c.why ? "[paths] APPIMAGE=" + c.appimage + " is ignored: " + c.why + "\n" : "")
        << c.name << ": one line, however often it is asked";
  }
}

TEST(Paths, AbsoluteFormJoinsTheWorkingFolderWithoutNormalising) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ASSERT_TRUE(cwd.ok());
  char out[1024];
  ASSERT_EQ(quillfen_abspath("rom.sfc", out, sizeof(out)), 1);
  EXPECT_EQ(std::string(out), dir / "rom.sfc");
  ASSERT_EQ(quillfen_abspath("../x", out, sizeof(out)), 1);
  // The ".." is kept as given; folding it is left to normalise_path.
  EXPECT_EQ(std::string(out), dir / "../x");
  ASSERT_EQ(quillfen_abspath("/abs/p", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "/abs/p");
  EXPECT_EQ(quillfen_abspath("", out, sizeof(out)), 0);
  // The room covers the folder, a slash and the terminator but not the seven characters of the
  // name. The buffer still holds "/abs/p" from an earlier call, so the next check shows that a
  // refusal empties it.
  EXPECT_EQ(quillfen_abspath("rom.sfc", out, dir.path().size() + 2), 0) << "refused, not cut";
  EXPECT_STREQ(out, "");
}

// A game folder G with a marker, the program in G/bin, the working folder G/work.
struct Tree {
  // Member order matters: root and appimage are initialised from dir, and on destruction the image
  // and the variables go before the folder itself is removed.
  TempDir dir;
  std::string root = dir.path();
  ScopedAppImage appimage{dir / "bin/Game.AppImage"};
  Tree() {
    // This marker is what makes the top folder the game folder, as bin and work hold none.
    WriteFile(dir / "rom_identity.txt", "x");
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_directories(dir / "work");
  }
};

TEST(Paths, GameFolderIsFoundUpToThreeLevelsAbove) {
  TempDir dir;
  char out[1024];
  // Levels are counted from the program folder p: in a/b/c/p the folder a is the third one up and
  // is found, in a/b/c/d/e/p it is the fifth and is not. Without a marker in reach the program
  // folder itself is the answer, still with result 1.
  const struct {
    const char *name;
    const char *program_dir;
    const char *marker;
    const char *expected;  // relative to dir; "" = dir itself
  } kCases[] = {
      {"marker in the program folder", "p", "p/rom_identity.txt", "p"},
      {"cli script three levels up", "a/b/c/p", "a/quillfen/quillfen_cli.py", "a"},
      {"five levels up is too far", "a/b/c/d/e/p", "a/rom_identity.txt", "a/b/c/d/e/p"},
  };
  for (const auto &c : kCases) {
    // Cases share the folders a and p, so markers left by an earlier case are cleared first.
    std::filesystem::remove_all(dir.path() + "/a");
    std::filesystem::remove_all(dir.path() + "/p");
    std::filesystem::create_directories(dir / c.program_dir);
    WriteFile(dir / c.marker, "x");
    ScopedAppImage env(dir / c.program_dir + "/Game.AppImage");
    ASSERT_EQ(quillfen_game_root_dir(out, sizeof(out)), 1) << c.name;
    EXPECT_EQ(std::string(out), dir / c.expected) << c.name;
  }
}

TEST(Paths, PortableFormIsRelativeInsideTheGameFolder) {
  Tree t;
  ScopedCwd cwd(t.dir / "work");
  char out[1024];
  // Paths are made absolute from the working folder and normalised before the comparison, so
  // "../roms/a.sfc" seen from work becomes "roms/a.sfc". The game folder itself stays absolute,
  // and so does a sibling whose name merely begins with the same characters.
  const struct {
    std::string in;
    std::string out;
  } kCases[] = {
      {t.dir / "roms/a.sfc", "roms/a.sfc"},
      {t.dir / "bin/../roms/./a.sfc", "roms/a.sfc"},
      {"../roms/a.sfc", "roms/a.sfc"},
      {t.root, t.root},
      {t.root + "x/a.sfc", t.root + "x/a.sfc"},
      {"/elsewhere/a.sfc", "/elsewhere/a.sfc"},
  };
  for (const auto &c : kCases) {
    ASSERT_EQ(quillfen_portable_path(c.in.c_str(), out, sizeof(out)), 1) << c.in;
    EXPECT_EQ(std::string(out), c.out) << c.in;
  }
  EXPECT_EQ(quillfen_portable_path("", out, sizeof(out)), 0);
  EXPECT_EQ(quillfen_portable_path("/elsewhere/a.sfc", out, 8), 0) << "refused, not cut";
  std::vector<char> wide(4096);
  // This is 1,024 bytes, one too many, while the output has 4,096, so the refusal cannot come from
  // the output size.
  std::string long_path = "/" + std::string(1023, 'p');
  EXPECT_EQ(quillfen_portable_path(long_path.c_str(), wide.data(), wide.size()), 0)
      << "a path longer than the working buffer is refused, not cut";
  EXPECT_STREQ(wide.data(), "");
}

TEST(Paths, PortablePathsRoundTripAndMovedFilesAreFoundByName) {
  Tree t;
  ScopedCwd cwd(t.dir / "work");
  // The only a.sfc in the tree. The stored paths below that name other folders can therefore reach
  // it by base name alone.
  WriteFile(t.dir / "roms/a.sfc", "rom");
  char stored[1024], out[1024];
  ASSERT_EQ(quillfen_portable_path((t.dir / "roms/a.sfc").c_str(), stored, sizeof(stored)), 1);
  ASSERT_EQ(quillfen_resolve_stored_path(stored, out, sizeof(out)), 1);
  EXPECT_EQ(std::string(out), t.dir / "roms/a.sfc");

  // Remembered under a folder that no longer holds it: found by its base name.
  ASSERT_EQ(quillfen_resolve_stored_path("old/place/a.sfc", out, sizeof(out)), 1);
  EXPECT_EQ(std::string(out), t.dir / "roms/a.sfc");
  ASSERT_EQ(quillfen_resolve_stored_path("/gone/a.sfc", out, sizeof(out)), 1);
  EXPECT_EQ(std::string(out), t.dir / "roms/a.sfc");

  // Relative to the program folder.
  WriteFile(t.dir / "bin/sub/b.sfc", "rom");
  // Neither the game folder nor work has sub/b.sfc, which leaves the program folder bin as its
  // base.
  ASSERT_EQ(quillfen_resolve_stored_path("sub/b.sfc", out, sizeof(out)), 1);
  EXPECT_EQ(std::string(out), t.dir / "bin/sub/b.sfc");

  // Nothing found: the best guess under the game folder, result 0.
  EXPECT_EQ(quillfen_resolve_stored_path("roms/../roms/missing.sfc", out, sizeof(out)), 0);
  // The guess is normalised, so "roms/../roms" has become "roms". A missing absolute path, checked
  // next, comes back as it was.
  EXPECT_EQ(std::string(out), t.dir / "roms/missing.sfc");
  EXPECT_EQ(quillfen_resolve_stored_path("/gone/missing.sfc", out, sizeof(out)), 0);
  EXPECT_STREQ(out, "/gone/missing.sfc");
}

TEST(Paths, RomSearchFoldersInOrderWithoutRepeats) {
  Tree t;
  char slots[8][kQuillfenPathSlot];
  {
    ScopedCwd cwd(t.dir / "work");
    ASSERT_EQ(quillfen_rom_search_dirs(slots, 8), 6);
    // Game folder, program folder, working folder, each followed by its roms subfolder. No roms
    // folder exists in this tree, so folders are listed whether or not they are there.
    const std::string expected[6] = {t.root, t.dir / "roms", t.dir / "bin", t.dir / "bin/roms",
                                     t.dir / "work", t.dir / "work/roms"};
    for (int i = 0; i < 6; i++) EXPECT_EQ(std::string(slots[i]), expected[i]) << "slot " << i;
    // The second argument caps the list: the count returned is that of the slots filled, not of
    // the folders known.
    EXPECT_EQ(quillfen_rom_search_dirs(slots, 3), 3);
    EXPECT_EQ(quillfen_rom_search_dirs(slots, 0), 0);
    EXPECT_EQ(quillfen_rom_search_dirs(nullptr, 8), 0);
  }
  {
    ScopedCwd cwd(t.dir / "bin");
    // Game folder and bin, each with roms, make four; the working folder would only repeat bin.
    EXPECT_EQ(quillfen_rom_search_dirs(slots, 8), 4) << "program folder == working folder listed once";
  }
}

TEST(Paths, AnchoringMovesToTheProgramFolderOrExplains) {
  Tree t;
  // Anchoring changes the working folder of the whole process. This guard remembers the old one
  // and returns to it at the end.
  ScopedCwd cwd(t.dir / "work");
  testing::internal::CaptureStderr();
  ASSERT_EQ(quillfen_anchor_to_exe_dir(), 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "[Launcher] Config/saves anchored to '" + (t.dir / "bin/") + "'.\n");
  char now[1024];
  ASSERT_TRUE(getcwd(now, sizeof(now)));
  EXPECT_EQ(std::string(now), t.dir / "bin");
  // Whether the folder is writable is found out by creating a file there, which must not stay
  // behind. rfind with position 0 tests only for the prefix.
  for (const auto &e : std::filesystem::directory_iterator(t.dir / "bin"))
    EXPECT_NE(e.path().filename().string().rfind(".quillfen_write_probe", 0), 0u) << "probe removed: " << e.path();

  // A folder that refuses files, to root too.
  ScopedAppImage unwritable("/proc/version");
  // /proc/version is an existing regular file, so the helper neither creates nor removes it and
  // the variable is honoured, which puts the program folder at /proc/.
  testing::internal::CaptureStderr();
  EXPECT_EQ(quillfen_anchor_to_exe_dir(), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[Launcher] Executable directory '/proc/' is not writable; config and saves stay in the current "
            "directory.\n");
}

}  // namespace
