// The player's name in config.ini beside the program (a folder of the
// test's, named through APPIMAGE): fixture files before and after, byte for
// byte, names kept to one clean line, and the host's own reader agreeing.
#include "netplay/snes_netplay_identity.h"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "host/atomic_file.h"
#include "host/host_hooks.h"
#include "host/host_test_env.h"
#include "host/qor_config.h"

namespace {

using hostenv::ReadFile;
using hostenv::TempDir;
using hostenv::WriteFile;

// A program folder of the test's: config.ini lives in it.
struct ProgramFolder {
  // The order of the two members matters: appimage is built from dir, so dir must come first, and
  // on destruction the override is undone before the folder object goes.
  TempDir dir;
  hostenv::ScopedAppImage appimage{dir / "Tessaline.AppImage"};
  std::string config() const { return dir / "config.ini"; }
};

// Lines without an equals sign are skipped, while a key with an empty value counts as found: a
// bare PlayerName still lets the next line give Ann, but "PlayerName =" followed by "PlayerName =
// Two" yields the empty name.
TEST(SnesNetplayIdentity, LoadReadsPlayerNameOfTheNetplaySection) {
  ProgramFolder folder;
  struct Case {
    const char *file;
    const char *name;
  } cases[] = {
      {"[NETPLAY]\n  playername   =   Ann  \n", "Ann"},
      {"[General]\nPlayerName = Zed\n[Netplay]\nRegion = eu\n", ""},
      {"[Netplay] ; old\nPlayerName = Ann\n", ""},  // a header with a comment is no header
      {"[Netplay]\n# PlayerName = No\n;PlayerName = No\nPlayerName\nPlayerName = Ann\n", "Ann"},
      {"[Netplay]\nPlayerName =\nPlayerName = Two\n", ""},  // the first key ends the scan
      {"[Other]\nPlayerName = No\n  [netplay]  \r\nplayername=Yes", "Yes"},
      {"[Netplay]\r\nPlayerName = Crlf\r\n", "Crlf"},
  };
  for (const Case &c : cases) {
    WriteFile(folder.config(), c.file);
    // The junk filling makes the empty cases prove that load writes the terminator itself even
    // when it returns 0.
    char out[64] = "junk";
    EXPECT_EQ(snes_netplay_identity_load(out, sizeof(out)), c.name[0] != 0) << c.file;
    EXPECT_STREQ(out, c.name) << c.file;
  }
  WriteFile(folder.config(), "[Netplay]\nPlayerName = Annabel\n");
  // Four bytes hold three characters and the terminator, so Annabel comes back as Ann, and a
  // shortened name still counts as found.
  char small[4];
  EXPECT_EQ(snes_netplay_identity_load(small, sizeof(small)), 1);
  EXPECT_STREQ(small, "Ann");
  EXPECT_EQ(snes_netplay_identity_load(nullptr, 8), 0);
  remove(folder.config().c_str());
  char out[8] = "junk";
  EXPECT_EQ(snes_netplay_identity_load(out, sizeof(out)), 0);
  EXPECT_STREQ(out, "");
}

// Each expected text is the whole file, so a change to any other section, key or line end fails
// the case. Reading the name back then shows that store put its line where load looks for it.
TEST(SnesNetplayIdentity, StoreRewritesOnlyItsLine) {
  ProgramFolder folder;
  struct Case {
    const char *what;
    const char *before;  // null: no file
    const char *after;
  } cases[] = {
      {"the key is replaced in place", "[NETPLAY]\n  playername = Bob \n[Video]\nScale = 2\n",
       "[NETPLAY]\nPlayerName = Ann\n[Video]\nScale = 2\n"},
      {"outside the section it stays", "[General]\nPlayerName = Zed\n[Netplay]\nRegion = eu\n",
       "[General]\nPlayerName = Zed\n[Netplay]\nRegion = eu\n\nPlayerName = Ann\n"},
      {"a header with a comment is no header", "[Netplay] ; old\nPlayerName = Old\n",
       "[Netplay] ; old\nPlayerName = Old\n[Netplay]\nPlayerName = Ann\n"},
      {"a missing final line break is added", "[Video]\nScale = 2", "[Video]\nScale = 2\n[Netplay]\nPlayerName = Ann\n"},
      {"the key goes before the next header", "[Netplay]\nRegion = eu\n[Video]\nScale = 2\n",
       "[Netplay]\nRegion = eu\nPlayerName = Ann\n[Video]\nScale = 2\n"},
      {"a missing file", nullptr, "[Netplay]\nPlayerName = Ann\n"},
      {"an empty file", "", "[Netplay]\nPlayerName = Ann\n"},
      {"later keys of the section stay", "[Netplay]\nPlayerName = A\nPlayerName = B\n",
       "[Netplay]\nPlayerName = Ann\nPlayerName = B\n"},
      {"other line ends stay", "[Netplay]\r\nPlayerName = Old\r\n[Video]\r\n",
       "[Netplay]\r\nPlayerName = Ann\n[Video]\r\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    // Without this the case with no file would start from what the case before it left behind.
    remove(folder.config().c_str());
    if (c.before) WriteFile(folder.config(), c.before);
    ASSERT_EQ(snes_netplay_identity_store("Ann"), 1);
    EXPECT_EQ(ReadFile(folder.config()), c.after);
    char out[64];
    EXPECT_EQ(snes_netplay_identity_load(out, sizeof(out)), 1);
    EXPECT_STREQ(out, "Ann");
  }
}

TEST(SnesNetplayIdentity, StoredNamesAreOneCleanLineTheHostReadsBack) {
  ProgramFolder folder;
  // A section after the name shows whether a stored line break would spill into the lines that
  // follow.
  const std::string tail = "[Video]\nScale = 2\n";
  std::string e_acute;
  // The limit of 63 bytes falls inside the 32nd two-byte character, so 31 whole ones, 62 bytes,
  // are kept.
  for (int i = 0; i < 40; i++) e_acute += "\xC3\xA9";  // 80 bytes
  struct Case {
    std::string name, stored;
  } cases[] = {
      {"Ann", "Ann"},
      {"Ann\nPlayerName = Mallory\r\n[Video]", "AnnPlayerName = Mallory[Video]"},
      {"\tAnn\x7F\x01 ", "Ann"},
      {"Ann \xC2\x85Lee", "Ann Lee"},  // U+0085, a C1 line break
      {"A#nn #1", "Ann 1"},
      {std::string(80, 'x'), std::string(63, 'x')},
      {e_acute, e_acute.substr(0, 62)},  // never half a character
      {"\xCF#1", "\xCF" "1"},  // a cut sequence does not take the '#' along
      {"  ", ""},
      {"J\xC3\xB6rg", "J\xC3\xB6rg"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.stored);
    WriteFile(folder.config(), "[Netplay]\nPlayerName = Old\n" + tail);
    ASSERT_EQ(snes_netplay_identity_store(c.name.c_str()), 1);
    EXPECT_EQ(ReadFile(folder.config()), "[Netplay]\nPlayerName = " + c.stored + "\n" + tail);
    // Room for the longest stored name, 63 bytes, and its terminator.
    char out[64];
    EXPECT_EQ(snes_netplay_identity_load(out, sizeof(out)), !c.stored.empty());
    EXPECT_EQ(std::string(out), c.stored);
    // g_config keeps its value from case to case, so the blank name passes only if parsing an
    // empty value clears what the case before it set.
    ParseConfigFile(folder.config().c_str());
    EXPECT_EQ(std::string(g_config.player_name), c.stored) << "the host's reader";
  }
  // A null name is stored like an empty one: the call succeeds and the key stays with no value,
  // replacing the name left by the last case.
  ASSERT_EQ(snes_netplay_identity_store(nullptr), 1);
  EXPECT_EQ(ReadFile(folder.config()), "[Netplay]\nPlayerName = \n" + tail);
}

int s_step_count;
std::string s_config_at_step_one;
// Borrowed from the test's config string, which must outlive the time the hook is set.
const char *s_watched;
// The hook is a plain function pointer and cannot capture, so what it sees goes through the
// statics above.
void WatchWrite(int step) {
  s_step_count++;
  if (step == 1) s_config_at_step_one = ReadFile(s_watched);
}

TEST(SnesNetplayIdentity, StoreIsTearFreeAndLeavesAnUnreadableFileAlone) {
  ProgramFolder folder;
  const std::string config = folder.config();
  // While the new content is written, config.ini still holds the old one.
  WriteFile(config, "[Netplay]\nPlayerName = Old\n");
  // Set before the hook is installed, because the hook reads through this pointer at step 1.
  s_watched = config.c_str();
  atomic_file_set_step_hook(&WatchWrite);
  EXPECT_EQ(snes_netplay_identity_store("Ann"), 1);
  // Taken out before the stores below, so that the step count covers this one store alone.
  atomic_file_set_step_hook(nullptr);
  EXPECT_EQ(s_config_at_step_one, "[Netplay]\nPlayerName = Old\n");
  // The count is tied to the steps of the atomic writer and changes if a step is added there or
  // taken away.
  EXPECT_EQ(s_step_count, 4);

  // What cannot be read to its end is not replaced.
  remove(config.c_str());
  // No one writes to this FIFO, so a store that opened it for reading in blocking mode would hang
  // here instead of returning 0.
  ASSERT_EQ(mkfifo(config.c_str(), 0644), 0);
  EXPECT_EQ(snes_netplay_identity_store("Ann"), 0);
  struct stat st;
  ASSERT_EQ(stat(config.c_str(), &st), 0);
  // A rename over the path would have left a regular file here.
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
  remove(config.c_str());
  // A directory can be opened for reading, but reading it as a file fails, so this reaches the
  // refusal another way than the FIFO.
  ASSERT_EQ(mkdir(config.c_str(), 0755), 0);
  EXPECT_EQ(snes_netplay_identity_store("Ann"), 0);
  ASSERT_EQ(stat(config.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
}

TEST(SnesNetplayIdentity, SectionHeaderTest) {
  struct Case {
    const char *line;
    int is_section;
  } cases[] = {{"[Netplay]", 1},  {"  [nEtPlAy]\t\r\n", 1}, {"[Netplay] ; x", 0}, {"[Netplay2]", 0},
               {"Netplay", 0},    {"[Net play]", 0},      {"", 0},              {"[Netplay]\nx", 1}};
  // Only the text up to the first line break is judged, as the last case shows, so a pointer into
  // the middle of a longer text works too.
  for (const Case &c : cases) EXPECT_EQ(ident_is_section(c.line), c.is_section) << c.line;
  EXPECT_EQ(ident_is_section(nullptr), 0);
}

}  // namespace
