// The moderation list: reading moderation.ini, the file it writes, changes in
// place and by removal, the blocked list for the server, the 512-entry
// limit, and ids and names from outside that must not change the file's
// structure.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <climits>
#include <filesystem>
#include <string>

#include "launcher/recomp_moderation.h"
#include "launcher_test_util.h"

namespace {

using launchertest::Exists;
using launchertest::ReadFile;
using launchertest::ScopedCwd;
using launchertest::TempDir;
using launchertest::WriteFile;

// The tests compare whole files, so this has to match the writer's text byte for byte. A change of
// wording there needs the same change here, and in the size checked below.
const std::string kHeader =
    "# Players you have chosen not to hear from, or not to meet.\n#\n"
    "# The key on the left is an opaque account id from the lobby server.\n"
    "# The name on the right is only a LABEL, so this file is readable --\n"
    "# it is never matched on, and it is whatever the player was last\n"
    "# called. Renaming does not escape this list, and nobody inherits an\n"
    "# entry by taking a name.\n#\n#   [ignored]  their chat is hidden\n"
    "#   [blocked]  hidden everywhere, and the matchmaker is asked not to\n"
    "#              pair you\n#\n# Written by the launcher; safe to edit by hand while it is closed.\n";

// The entries as "id=name:level" lines.
std::string Entries() {
  std::string out;
  for (int i = 0; i < recomp_moderation_count(); i++) {
    // Room for 39 and 63 characters plus the ending zero, the longest id and name the list keeps.
    char id[40], name[64];
    int level = 0;
    EXPECT_EQ(recomp_moderation_get(i, id, sizeof(id), name, sizeof(name), &level), 1);
    out += std::string(id) + "=" + name + ":" + std::to_string(level) + "\n";
  }
  return out;
}

TEST(Moderation, ReadsOnlyExactSectionsAndSkipsBadKeys) {
  struct Case {
    const char *name;
    std::string file, entries;
  } const kCases[] = {
      {"sections", "x = before\n[ignored]\n  a = Ann  \n[blocked] \t\nb = Bob\n", "a=Ann:1\nb=Bob:2\n"},
      {"capital section", "[Ignored]\na = Ann\n[blocked]\nb\n", "b=:2\n"},
      {"commented section", "[ignored] ;x\na = Ann\n", ""},
      {"other section", "[ignored]\na=1\n[friends]\nc = Cy\n", "a=1:1\n"},
      {"comments and blanks", "[ignored]\n# a = no\n; b = no\n\n\tc =\n", "c=:1\n"},
      {"empty key", "[ignored]\n= Nobody\nd = Dee\n", "d=Dee:1\n"},
      {"key of 40", "[ignored]\n" + std::string(40, 'k') + " = Long\n" + std::string(39, 'k') + " = Fits\n",
       std::string(39, 'k') + "=Fits:1\n"},
      {"long name and crlf", "[blocked]\r\ne = " + std::string(80, 'n') + "\r\n", "e=" + std::string(63, 'n') + ":2\n"},
      {"duplicates kept", "[ignored]\nf = One\n[blocked]\nf = Two\n", "f=One:1\nf=Two:2\n"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "moderation.ini", c.file);
    // A load starts the list afresh, or entries of the case before would show up here. The cases
    // also tell two limits apart: a key of 40 characters is dropped whole, while a name of 80 is
    // cut to 63.
    recomp_moderation_load(dir.path().c_str());
    EXPECT_EQ(Entries(), c.entries);
  }
  // Lookups use the first of duplicate ids.
  EXPECT_EQ(recomp_moderation_level("f"), 1);
  // These lookups read the list that the last case left in memory, so the case with the duplicates
  // has to stay last. Its second f is blocked, yet the answer is no because the first f decides.
  EXPECT_EQ(recomp_moderation_is_ignored("f"), 1);
  EXPECT_EQ(recomp_moderation_is_blocked("f"), 0);
  EXPECT_EQ(recomp_moderation_level(""), 0);
  EXPECT_EQ(recomp_moderation_level(nullptr), 0);
}

TEST(Moderation, WritesTheHeaderThenIgnoredThenBlocked) {
  TempDir dir;
  recomp_moderation_load(dir.path().c_str());
  EXPECT_FALSE(Exists(dir / "moderation.ini"));
  // The load also set the folder that changes are written to, so no save call is needed before the
  // file is read.
  recomp_moderation_set("b1", "Bea", 2);
  recomp_moderation_set("i1", "Ian", 1);
  recomp_moderation_set("b2", "", 2);
  EXPECT_EQ(kHeader.size(), 561u);
  EXPECT_EQ(ReadFile(dir / "moderation.ini"),
            kHeader + "\n[ignored]\ni1 = Ian\n\n[blocked]\nb1 = Bea\nb2 = \n");
  // Blocked to ignored keeps its place; an empty name keeps the label.
  recomp_moderation_set("b1", "", 1);
  EXPECT_EQ(Entries(), "b1=Bea:1\ni1=Ian:1\nb2=:2\n");
  // Removing the first moves the last one up.
  recomp_moderation_set("b1", nullptr, 0);
  EXPECT_EQ(Entries(), "b2=:2\ni1=Ian:1\n");
  EXPECT_EQ(ReadFile(dir / "moderation.ini"), kHeader + "\n[ignored]\ni1 = Ian\n\n[blocked]\nb2 = \n");
  // Reading it back gives the same list.
  recomp_moderation_load(dir.path().c_str());
  // The file groups entries by level, so a reload puts i1 before b2 although b2 stood first in
  // memory.
  EXPECT_EQ(Entries(), "i1=Ian:1\nb2=:2\n");
  // Removing an id that is not there writes nothing.
  WriteFile(dir / "moderation.ini", "hand edit\n");
  recomp_moderation_set("zz", "Zed", 0);
  EXPECT_EQ(ReadFile(dir / "moderation.ini"), "hand edit\n");
}

TEST(Moderation, RemovingAMiddleEntryMovesTheLastOneUp) {
  TempDir dir;
  recomp_moderation_load(dir.path().c_str());
  for (const char *id : {"a", "b", "c", "d"}) recomp_moderation_set(id, id, id[0] == 'c' ? 1 : 2);
  recomp_moderation_set("b", nullptr, 0);
  // The last entry fills the gap instead of the rest shifting down, so d takes index 1 and c stays
  // at 2. An index read before a removal may name another entry after it.
  EXPECT_EQ(Entries(), "a=a:2\nd=d:2\nc=c:1\n");
  EXPECT_EQ(ReadFile(dir / "moderation.ini"), kHeader + "\n[ignored]\nc = c\n\n[blocked]\na = a\nd = d\n");
}

TEST(Moderation, BlockedListGivesWholeIdsAndTheFullLength) {
  TempDir dir;
  recomp_moderation_load(dir.path().c_str());
  recomp_moderation_set("alpha", "", 2);
  recomp_moderation_set("ign", "", 1);
  recomp_moderation_set("beta", "", 2);
  recomp_moderation_set("c", "", 2);
  // The length counts blocked ids and separators without the ending zero: 5 + 1 + 4 + 1 + 1 = 12.
  // The entry ign is only ignored and left out. A null buffer of size 0 just measures.
  EXPECT_EQ(recomp_moderation_blocked_list(nullptr, 0), 12);
  // Whole ids from the start: a short one never follows a skipped one.
  struct Case {
    // The ending zero needs room too: 13 holds all 12 characters, 12 drops c, and 10 stops at
    // alpha because alpha;beta needs 11. At 5 alpha itself no longer fits, and c is not put in its
    // place.
    size_t size;
    const char *text;
  } const kCases[] = {{64, "alpha;beta;c"}, {13, "alpha;beta;c"}, {12, "alpha;beta"}, {10, "alpha"},
                      {6, "alpha"},         {5, ""},             {1, ""}};
  for (const Case &c : kCases) {
    char buf[64];
    memset(buf, 'x', sizeof(buf));
    EXPECT_EQ(recomp_moderation_blocked_list(buf, c.size), 12) << c.size;
    EXPECT_STREQ(buf, c.text) << c.size;
  }
}

TEST(Moderation, AFullListDropsNewEntriesButStillChangesOldOnes) {
  TempDir dir;
  std::string file = "[ignored]\n";
  for (int i = 0; i < 520; i++) file += "id" + std::to_string(i) + " = n\n";
  WriteFile(dir / "moderation.ini", file);
  recomp_moderation_load(dir.path().c_str());
  EXPECT_EQ(recomp_moderation_count(), 512);
  EXPECT_EQ(recomp_moderation_level("id512"), 0);
  const std::string before = ReadFile(dir / "moderation.ini");
  recomp_moderation_set("newcomer", "New", 1);
  EXPECT_EQ(recomp_moderation_count(), 512);
  EXPECT_EQ(recomp_moderation_level("newcomer"), 0);
  EXPECT_EQ(ReadFile(dir / "moderation.ini"), before);  // nothing saved
  // A change needs no free place, so it works on a full list; the empty name keeps the label n.
  recomp_moderation_set("id7", "", 2);
  EXPECT_EQ(recomp_moderation_level("id7"), 2);
  EXPECT_NE(ReadFile(dir / "moderation.ini").find("[blocked]\nid7 = n\n"), std::string::npos);
}

TEST(Moderation, OutsideIdsAndNamesCannotChangeTheFilesEntries) {
  TempDir dir;
  recomp_moderation_load(dir.path().c_str());
  // Refused ids: nothing stored, nothing written.
  for (const char *id : {"a\nb", "a=b", "a;b", "[blocked]", "#x", "tab\tid", "del\x7f"}) {
    // Stored as they are, these would upset the file or the server's list: a newline starts a new
    // line, = ends the key, ; parts two ids, and a leading [ or # makes a section or a comment.
    recomp_moderation_set(id, "x", 2);
    EXPECT_EQ(recomp_moderation_count(), 0) << id;
  }
  EXPECT_FALSE(Exists(dir / "moderation.ini"));
  // The line breaks are taken out, so the rest stays one label on one line. Its own = is kept,
  // because reading splits at the first one.
  recomp_moderation_set("ok", "Eve\n[blocked]\nvictim = x\r", 1);
  // An id that is too long is cut to 39 characters here, while the reader drops such a key.
  recomp_moderation_set(std::string(60, 'L').c_str(), "", 2);
  recomp_moderation_set("sp", "\x1a Sp \t", 1);
  const std::string entries = "ok=Eve[blocked]victim = x:1\n" + std::string(39, 'L') + "=:2\nsp=Sp:1\n";
  EXPECT_EQ(Entries(), entries);
  // Read back as written.
  recomp_moderation_load(dir.path().c_str());
  EXPECT_EQ(Entries(), "ok=Eve[blocked]victim = x:1\nsp=Sp:1\n" + std::string(39, 'L') + "=:2\n");
  EXPECT_EQ(recomp_moderation_level("victim"), 0);
  // The server's list has one id per blocked entry.
  char buf[64];
  EXPECT_EQ(recomp_moderation_blocked_list(buf, sizeof(buf)), 39);
}

TEST(Moderation, LevelsOtherThanIgnoredAndBlockedAreRefused) {
  TempDir dir;
  recomp_moderation_load(dir.path().c_str());
  recomp_moderation_set("a", "Ann", 1);
  const std::string file = ReadFile(dir / "moderation.ini");
  for (const int level : {3, -1, 7, INT_MIN, INT_MAX}) {
    SCOPED_TRACE(level);
    // An unknown level is neither a removal nor rounded to a known one. The name that comes with
    // it is dropped too.
    recomp_moderation_set("a", "Other", level);
    recomp_moderation_set("b", "Bea", level);
    EXPECT_EQ(Entries(), "a=Ann:1\n");
    EXPECT_EQ(ReadFile(dir / "moderation.ini"), file);
  }
}

TEST(Moderation, RemoveTakesTheRowAskedForEvenForADuplicatedId) {
  TempDir dir;
  WriteFile(dir / "moderation.ini", "[ignored]\nf = One\n[blocked]\nf = Two\ng = Gee\n");
  recomp_moderation_load(dir.path().c_str());
  // Row 1 is the second f, which a lookup by id does not reach because it stops at row 0. Then g
  // moves up from row 2.
  recomp_moderation_remove(1);
  EXPECT_EQ(Entries(), "f=One:1\ng=Gee:2\n");
  EXPECT_EQ(ReadFile(dir / "moderation.ini"), kHeader + "\n[ignored]\nf = One\n\n[blocked]\ng = Gee\n");
  for (const int outside : {-1, 2, 512}) recomp_moderation_remove(outside);
  EXPECT_EQ(Entries(), "f=One:1\ng=Gee:2\n");
}

TEST(Moderation, TheFileStaysWhereItCanBeWritten) {
  TempDir dir;
  mkdir((dir / "program").c_str(), 0755);
  mkdir((dir / "work").c_str(), 0755);
  // Nothing can be created below a plain file, whatever rights the user has, so this path is
  // unwritable for root as well.
  WriteFile(dir / "not-a-folder", "x");
  ScopedCwd cwd(dir / "work");
  const std::string program = dir / "program";
  EXPECT_EQ(std::string(recomp_moderation_dir(program.c_str())), program);
  EXPECT_EQ(std::string(recomp_moderation_dir((program + "/").c_str())), program + "/");
  // The folder of a mounted image, one that is missing, and none: the
  // working folder, where config.ini and the saves live.
  for (const std::string &unwritable : {dir / "not-a-folder", dir / "missing", std::string()})
    EXPECT_STREQ(recomp_moderation_dir(unwritable.c_str()), ".") << unwritable;
  EXPECT_TRUE(std::filesystem::is_empty(program));  // the probe is removed again
  // The folder chosen here is the relative one, so cwd has to stay in force until the file is
  // read.
  recomp_moderation_load(recomp_moderation_dir((dir / "not-a-folder").c_str()));
  recomp_moderation_set("a", "Ann", 2);
  EXPECT_NE(ReadFile(dir / "work/moderation.ini").find("[blocked]\na = Ann\n"), std::string::npos);
}

TEST(Moderation, SaveFailsForAFolderThatIsMissing) {
  TempDir dir;
  recomp_moderation_load((dir / "missing/deeper").c_str());
  recomp_moderation_set("a", "A", 1);
  // The set above could not write either, so the entry lives in memory alone; the -1 tells a
  // caller so.
  EXPECT_EQ(recomp_moderation_save(), -1);
  EXPECT_EQ(recomp_moderation_level("a"), 1);  // kept in memory
}

}  // namespace
