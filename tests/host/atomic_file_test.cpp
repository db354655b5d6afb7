// The tear-free writer: whole old or whole new content after a kill at any
// step, no temporary file left behind, permissions and symlinks kept, and
// writers of one file that never share a temporary name.
#include "host/atomic_file.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/child.h"

namespace {

namespace fs = std::filesystem;

std::string ReadAll(const fs::path &path) {
  std::string s;
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return s;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) s.append(buf, n);
  fclose(f);
  return s;
}

// Names in the folder other than the target: leftovers of a write.
std::vector<std::string> Others(const fs::path &dir, const std::string &target) {
  std::vector<std::string> names;
  for (const auto &e : fs::directory_iterator(dir))
    if (e.path().filename() != target) names.push_back(e.path().filename().string());
  return names;
}

class AtomicFileTest : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillfen_atomicXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "state.toml";
  }
  void TearDown() override {
    atomic_file_set_step_hook(nullptr);
    fs::remove_all(dir_);
  }
  int Write(const std::string &text, unsigned mode = 0666) {
    return atomic_file_write(path_.c_str(), text.data(), text.size(), mode);
  }
  fs::path dir_, path_;
};

TEST_F(AtomicFileTest, AKillAfterAnyStepLeavesTheWholeOldOrTheWholeNewFile) {
  const std::string old_text(10000, 'o'), new_text(30000, 'n');
  struct Case {
    int step;
    const char *name;
    const std::string *holds;
  };
  const Case kCases[] = {
      {1, "temporary written", &old_text},
      {2, "synced", &old_text},
      {3, "renamed", &new_text},
      {4, "folder synced", &new_text},
  };
  static int s_kill_at;
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string("killed after: ") + c.name);
    ASSERT_EQ(Write(old_text), 1);
    s_kill_at = c.step;
    ChildResult r = RunInChild([&] {
      atomic_file_set_step_hook([](int step) {
        if (step == s_kill_at) raise(SIGKILL);
      });
      Write(new_text);
    });
    EXPECT_FALSE(r.exited) << "the child died at the step";
    EXPECT_EQ(ReadAll(path_), *c.holds);
    // The next write completes and takes the dead writer's temporary file with it.
    ASSERT_EQ(Write(old_text), 1);
    EXPECT_EQ(ReadAll(path_), old_text);
    EXPECT_TRUE(Others(dir_, "state.toml").empty());
  }
}

TEST_F(AtomicFileTest, SuccessfulAndFailedWritesLeaveNoTemporaryFile) {
  ASSERT_EQ(Write("first"), 1);
  ASSERT_EQ(Write(""), 1);
  EXPECT_EQ(ReadAll(path_), "");
  EXPECT_TRUE(Others(dir_, "state.toml").empty());

  // Aborted: the target keeps its content.
  ASSERT_EQ(Write("kept"), 1);
  AtomicFile af;
  ASSERT_EQ(atomic_file_begin(&af, path_.c_str(), 0666), 1);
  fputs("dropped", af.file);
  atomic_file_abort(&af);
  EXPECT_EQ(ReadAll(path_), "kept");
  EXPECT_TRUE(Others(dir_, "state.toml").empty());

  // A folder that does not exist, an empty path and one too long are refused.
  const std::string missing = (dir_ / "none" / "x.ini").string();
  EXPECT_EQ(atomic_file_write(missing.c_str(), "x", 1, 0666), 0);
  EXPECT_EQ(atomic_file_write("", "x", 1, 0666), 0);
  const std::string too_long = (dir_ / std::string(kAtomicFilePathMax, 'a')).string();
  EXPECT_EQ(atomic_file_write(too_long.c_str(), "x", 1, 0666), 0);
  EXPECT_TRUE(Others(dir_, "state.toml").empty());
}

TEST_F(AtomicFileTest, PermissionsAndSymlinksAreKept) {
  // A new file gets the mode asked for (less the umask); a rewrite keeps the old one.
  mode_t old_mask = umask(022);
  ASSERT_EQ(Write("secret", 0600), 1);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_EQ(chmod(path_.c_str(), 0640), 0);
  ASSERT_EQ(Write("rewritten"), 1);
  EXPECT_EQ(fs::status(path_).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  fs::path fresh = dir_ / "fresh.ini";
  ASSERT_EQ(atomic_file_write(fresh.c_str(), "x", 1, 0666), 1);
  EXPECT_EQ(fs::status(fresh).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  umask(old_mask);

  // Through a symlink its target is replaced and the link stays.
  fs::path link = dir_ / "config.ini";
  fs::create_symlink(path_, link);
  ASSERT_EQ(atomic_file_write(link.c_str(), "via link", 8, 0666), 1);
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadAll(path_), "via link");

  // Relative links are taken from the link's folder, through a chain; a link
  // to nothing is refused.
  fs::create_directory(dir_ / "sub");
  fs::create_symlink("../config.ini", dir_ / "sub/hop.ini");
  fs::create_symlink("hop.ini", dir_ / "sub/first.ini");
  ASSERT_EQ(atomic_file_write((dir_ / "sub/first.ini").c_str(), "chain", 5, 0666), 1);
  EXPECT_TRUE(fs::is_symlink(dir_ / "sub/first.ini") && fs::is_symlink(dir_ / "sub/hop.ini"));
  EXPECT_EQ(ReadAll(path_), "chain");
  fs::create_symlink("nothing.ini", dir_ / "dangling.ini");
  EXPECT_EQ(atomic_file_write((dir_ / "dangling.ini").c_str(), "x", 1, 0666), 0);
  EXPECT_FALSE(fs::exists(dir_ / "nothing.ini"));
}

// The form for a signal handler writes through a descriptor, with the same
// outcome: the whole new content, or (aborted) the old one.
TEST_F(AtomicFileTest, TheRawFormWritesTheSameWay) {
  ASSERT_EQ(Write("old"), 1);
  AtomicFile af;
  ASSERT_EQ(atomic_file_begin_raw(&af, path_.c_str(), 0666), 1);
  EXPECT_EQ(af.file, nullptr);
  ASSERT_EQ(write(af.fd, "dropped", 7), 7);
  atomic_file_abort(&af);
  EXPECT_EQ(ReadAll(path_), "old");
  ASSERT_EQ(atomic_file_begin_raw(&af, path_.c_str(), 0666), 1);
  ASSERT_EQ(write(af.fd, "new", 3), 3);
  ASSERT_EQ(atomic_file_commit(&af), 1);
  EXPECT_EQ(ReadAll(path_), "new");
  EXPECT_TRUE(Others(dir_, "state.toml").empty());
}

TEST_F(AtomicFileTest, ConcurrentWritersOfOneFileNeverShareATemporaryFile) {
  // With a shared temporary name one writer's content would end up mixed
  // into, or renamed away under, another's.
  std::vector<std::string> texts;
  for (int i = 0; i < 8; i++) texts.push_back(std::string(20000 + i, (char)('a' + i)));
  std::vector<std::thread> writers;
  std::atomic<int> failures{0};
  for (int i = 0; i < 8; i++) {
    writers.emplace_back([&, i] {
      for (int k = 0; k < 20; k++)
        if (!Write(texts[i])) failures++;
    });
  }
  for (auto &t : writers) t.join();
  EXPECT_EQ(failures.load(), 0);
  std::string final_text = ReadAll(path_);
  bool whole = false;
  for (const auto &t : texts) whole = whole || final_text == t;
  EXPECT_TRUE(whole) << "the file holds one writer's whole text";
  EXPECT_TRUE(Others(dir_, "state.toml").empty());
}

TEST_F(AtomicFileTest, ReadsTakeOnlyRegularFilesWithoutWaiting) {
  const fs::path file = dir_ / "file.txt", empty = dir_ / "empty.txt", fifo = dir_ / "fifo";
  std::FILE *f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("abc", f);
  fclose(f);
  fclose(fopen(empty.c_str(), "wb"));
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    const char *name;
    std::string path;
    uint64_t limit;
    int why;
    size_t size;
  } cases[] = {
      {"a file", file, 3, kAtomicFileReadOk, 3},
      {"an empty file", empty, 0, kAtomicFileReadOk, 0},
      {"over the limit, with its size", file, 2, kAtomicFileReadTooLarge, 3},
      {"missing", (dir_ / "none").string(), 100, kAtomicFileReadMissing, 0},
      {"in a missing folder", (dir_ / "none/x").string(), 100, kAtomicFileReadMissing, 0},
      {"a FIFO", fifo, 100, kAtomicFileReadNotRegular, 0},
      {"a folder", dir_, 100, kAtomicFileReadNotRegular, 0},
      {"no path", "", 100, kAtomicFileReadMissing, 0},
  };
  for (const Case &c : cases) {
    ChildResult r = RunInChild([&] {
      alarm(10);  // a read that waits on the FIFO ends here
      size_t size = 99;
      int why = -1;
      char *text = atomic_file_read_whole(c.path.c_str(), c.limit, &size, &why);
      printf("%d %zu %s", why, size, text ? text : "(null)");
      free(text);
    });
    ASSERT_TRUE(r.exited) << c.name << ": the read did not finish";
    std::string text = c.why == kAtomicFileReadOk ? (c.size ? "abc" : "") : "(null)";
    EXPECT_EQ(r.out, std::to_string(c.why) + " " + std::to_string(c.size) + " " + text) << c.name;
  }
  // Once the file is known to be regular, its descriptor reads as usual.
  const int fd = atomic_file_open_read(file.c_str(), nullptr, nullptr);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  close(fd);
}

// Appending takes only a regular file, never waits on what stands at the
// name, and makes a missing file at the name itself, never where a dangling
// link points.
TEST_F(AtomicFileTest, AppendsOnlyToRegularFilesWithoutWaiting) {
  const fs::path file = dir_ / "log.txt", fifo = dir_ / "fifo", read_fifo = dir_ / "read_fifo",
                 dangling = dir_ / "dangling", nowhere = dir_ / "nowhere.txt", via = dir_ / "via",
                 fresh = dir_ / "fresh.txt";
  std::FILE *f = fopen(file.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fputs("old\n", f);
  fclose(f);
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(read_fifo.c_str(), 0600), 0);
  const int reader = open(read_fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(reader, 0);
  fs::create_symlink(nowhere, dangling);
  fs::create_symlink(file, via);
  struct Case {
    const char *name;
    std::string path;
    int why;
  } const cases[] = {
      {"a file", file, kAtomicFileReadOk},
      {"a link to the file", via, kAtomicFileReadOk},
      {"a missing file", fresh, kAtomicFileReadOk},
      {"a FIFO without a reader", fifo, kAtomicFileReadNotRegular},
      {"a FIFO with a reader", read_fifo, kAtomicFileReadNotRegular},
      {"a device", "/dev/null", kAtomicFileReadNotRegular},
      {"a folder", dir_, kAtomicFileReadNotRegular},
      {"a dangling link", dangling, kAtomicFileReadUnopened},
      {"in a missing folder", (dir_ / "none/x").string(), kAtomicFileReadMissing},
      {"no path", "", kAtomicFileReadMissing},
  };
  for (const Case &c : cases) {
    ChildResult r = RunInChild([&] {
      alarm(10);  // an open that waits on the FIFO ends here
      int why = -1;
      const int fd = atomic_file_open_append(c.path.c_str(), 0600, &why);
      const bool wrote = fd >= 0 && write(fd, "new\n", 4) == 4;
      printf("%d %d %d", why, fd >= 0, wrote && (fcntl(fd, F_GETFL) & O_NONBLOCK) == 0);
    });
    ASSERT_TRUE(r.exited) << c.name << ": the open did not finish";
    const int ok = c.why == kAtomicFileReadOk;
    EXPECT_EQ(r.out, std::to_string(c.why) + " " + std::to_string(ok) + " " + std::to_string(ok)) << c.name;
  }
  close(reader);
  EXPECT_EQ(ReadAll(file), "old\nnew\nnew\n");
  EXPECT_EQ(ReadAll(fresh), "new\n");
  EXPECT_FALSE(fs::exists(nowhere)) << "nothing is made where the dangling link points";
  EXPECT_TRUE(fs::is_symlink(dangling));
  EXPECT_TRUE(fs::is_fifo(fifo));
  if (getuid() != 0) {  // a file its owner may not write
    chmod(file.c_str(), 0);
    int why = -1;
    EXPECT_EQ(atomic_file_open_append(file.c_str(), 0600, &why), -1);
    EXPECT_EQ(why, kAtomicFileReadUnopened);
  }
}

// The temporary names the writers of one target make, and only those, are
// known as theirs, with the writer's process id.
TEST_F(AtomicFileTest, TemporaryNamesAreKnownWithTheirWriter) {
  AtomicFile af;
  ASSERT_EQ(atomic_file_begin(&af, path_.c_str(), 0644), 1);
  const std::string made = fs::path(af.temp).filename().string();
  atomic_file_abort(&af);
  struct Case {
    std::string name;
    long pid;
  } const cases[] = {
      {made, (long)getpid()},
      {"state.toml.tmp-1f-0-abcde", 0x1f},
      {"state.toml.tmp-7ffffff0-ffffffff-0", 0x7ffffff0},
      {"state.toml.tmp-0-1-2", 0},
      {"state.toml.tmp-1-2", 0},
      {"state.toml.tmp-1-2-3-4", 0},
      {"state.toml.tmp-1-2-3x", 0},
      {"state.toml.tmp-1--3", 0},
      {"state.toml.tmp-123456789-1-2", 0},
      {"state.toml.tmp-+1-2-3", 0},
      {"state.toml.tmp-", 0},
      {"state.toml", 0},
      {"other.toml.tmp-1-2-3", 0},
      {"state.tomlx.tmp-1-2-3", 0},
  };
  for (const Case &c : cases) EXPECT_EQ(atomic_file_temp_pid(c.name.c_str(), "state.toml"), c.pid) << c.name;
}

}  // namespace
