// The background trace and replay writers: bounds, segment rotation,
// draining on close, a full ring that never blocks the producer, replay
// files and their digests.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "host/replay_writer.h"
#include "host/trace_writer.h"
#include "host_test_env.h"
#include "support/child.h"

namespace {

// The name of a writer's nth segment file. Three digits are a minimum width, not a limit: 7 gives
// -007.csv and 1001 gives -1001.csv.
std::string Segment(const std::string &prefix, unsigned n) {
  char name[32];
  snprintf(name, sizeof name, "-%03u.csv", n);
  return prefix + name;
}

// A row may hold 1 to 8,192 bytes. A length outside that sets an error that sticks, so the short
// second row, which would fit, is refused as well, and closing hands the error back.
TEST(TraceWriter, RowsMustFitTheirBuffer) {
  hostenv::TempDir dir;
  struct Case {
    size_t length;
    int queued;
    const char *error;
  } cases[] = {{8192, 1, nullptr}, {8193, 0, "diagnostic row exceeds its bounded buffer"}, {0, 0,
               "diagnostic row exceeds its bounded buffer"}};
  for (const Case &c : cases) {
    SnesTraceWriter *w = SnesTraceWriterOpen((dir / "rows").c_str(), "h\n", 1 << 20, 2);
    ASSERT_NE(w, nullptr);
    std::string row(c.length, 'r');
    EXPECT_EQ(SnesTraceWriterWrite(w, row.data(), row.size()), c.queued) << c.length;
    EXPECT_EQ(SnesTraceWriterWrite(w, "x\n", 2), c.queued) << "refused after an error";
    const char *err = SnesTraceWriterClose(w);
    EXPECT_STREQ(err, c.error) << c.length;
    // The three writers share one prefix, so the file is read here, before the next round opens
    // the same segment again.
    if (c.queued) {
      EXPECT_EQ(hostenv::ReadFile(Segment(dir / "rows", 1)), "h\n" + row + "x\n");
    }
  }
  // No writer comes of a null prefix, a zero segment size, a zero segment count or a prefix of
  // 2,048 characters, and a write through a null writer is refused.
  EXPECT_EQ(SnesTraceWriterOpen(nullptr, "h", 1, 1), nullptr);
  EXPECT_EQ(SnesTraceWriterOpen((dir / "x").c_str(), "h", 0, 1), nullptr);
  EXPECT_EQ(SnesTraceWriterOpen((dir / "x").c_str(), "h", 1, 0), nullptr);
  EXPECT_EQ(SnesTraceWriterOpen(std::string(2048, 'p').c_str(), "h", 1, 1), nullptr);
  EXPECT_EQ(SnesTraceWriterWrite(nullptr, "x", 1), 0);
}

TEST(TraceWriter, SegmentsRotateKeepingTheNewest) {
  // Header 2 bytes and rows of 600: two rows a 1,000-byte segment.
  struct Case {
    // The limit decides when the next row starts a new file; it does not cap the size. After the
    // header and one row a segment holds 602 bytes, below 1,000, so a second row goes in and makes
    // 1,202. Eight rows thus end with segment 4 full, and segment 5 is absent because no ninth row
    // asks for it.
    int rows;
    uint64_t limit;
    std::vector<unsigned> kept, gone;
  } cases[] = {
      {8, 1000, {2, 3, 4}, {1, 5}},
      {10, 1000, {3, 4, 5}, {1, 2}},
      // The header alone fills segment 1, then one row a segment: the number
      // widens past 999.
      {1001, 1, {1000, 1001, 1002}, {999}},
  };
  for (const Case &c : cases) {
    hostenv::TempDir dir;
    std::string prefix = dir / "trace/seg";  // the folder is made
    SnesTraceWriter *w = SnesTraceWriterOpen(prefix.c_str(), "h\n", c.limit, 3);
    ASSERT_NE(w, nullptr);
    std::string row(c.limit == 1 ? 1 : 600, 'a');
    for (int i = 0; i < c.rows; i++) ASSERT_EQ(SnesTraceWriterWrite(w, row.data(), row.size()), 1);
    EXPECT_EQ(SnesTraceWriterClose(w), nullptr);
    for (unsigned n : c.kept) {
      EXPECT_TRUE(hostenv::Exists(Segment(prefix, n))) << c.rows << " rows: segment " << n;
      EXPECT_EQ(hostenv::ReadFile(Segment(prefix, n)).substr(0, 2), "h\n");
    }
    for (unsigned n : c.gone) EXPECT_FALSE(hostenv::Exists(Segment(prefix, n))) << c.rows << " rows: segment " << n;
  }
}

// No pause lies between the last write and the close, so rows may still be queued then. The 100
// rows take 290 bytes and the header 2, far below the 1 MiB limit, so all of them belong in
// segment 1.
TEST(TraceWriter, RowsQueuedRightBeforeCloseAreWritten) {
  hostenv::TempDir dir;
  SnesTraceWriter *w = SnesTraceWriterOpen((dir / "t").c_str(), "n\n", 1 << 20, 1);
  ASSERT_NE(w, nullptr);
  std::string want = "n\n";
  for (int i = 0; i < 100; i++) {
    std::string row = std::to_string(i) + "\n";
    want += row;
    ASSERT_EQ(SnesTraceWriterWrite(w, row.data(), row.size()), 1);
  }
  EXPECT_EQ(SnesTraceWriterClose(w), nullptr);
  EXPECT_EQ(hostenv::ReadFile(Segment(dir / "t", 1)), want);
}

TEST(TraceWriter, AFullRingRefusesWithoutBlocking) {
  hostenv::TempDir dir;
  std::string prefix = dir / "fifo";
  // The FIFO takes the name of segment 1 before the writer exists, and the huge segment limit
  // keeps rotation from moving on to an ordinary file.
  ASSERT_EQ(mkfifo(Segment(prefix, 1).c_str(), 0600), 0);
  // The worker waits in opening the FIFO until the test reads it.
  SnesTraceWriter *w = SnesTraceWriterOpen(prefix.c_str(), "h\n", 1ull << 40, 4);
  ASSERT_NE(w, nullptr);
  std::string row(8192, 'f');
  int queued = 0;
  while (SnesTraceWriterWrite(w, row.data(), row.size())) queued++;
  // Each queued row takes 4 bytes beyond its own length: 4,194,304 / 8,196 gives 511 rows, and the
  // 6,148 bytes left cannot hold another. The exact figure depends on the stalled worker taking
  // nothing out meanwhile.
  EXPECT_EQ(queued, 0x400000 / (8192 + 4));
  EXPECT_STREQ(SnesTraceWriterError(w), "disk writer fell behind; bounded queue full");
  // This counter hides the POSIX function of the same name, hence ::read in the thread.
  size_t read = 0;
  // Reading needs a thread of its own: the close waits for the worker, and the worker waits for
  // someone to open the other end of the FIFO. On one thread the close would not return.
  std::thread reader([&] {
    int fd = open(Segment(prefix, 1).c_str(), O_RDONLY);
    char buf[65536];
    ssize_t n;
    while (fd >= 0 && (n = ::read(fd, buf, sizeof buf)) > 0) read += (size_t)n;
    if (fd >= 0) close(fd);
  });
  EXPECT_STREQ(SnesTraceWriterClose(w), "disk writer fell behind; bounded queue full");
  reader.join();
  EXPECT_EQ(read, 2 + (size_t)queued * row.size()) << "what was queued before the error is written";
}

// ---- Replay writer

struct ReplayRun {
  hostenv::TempDir dir;
  std::string path = dir / "play.rpl";
};

TEST(ReplayWriter, TextSnapshotsAndFrameDigests) {
  ReplayRun run;
  hostenv::WriteFile(run.dir / "config.ini", "[General]\n");
  SnesReplayWriter *w = SnesReplayWriterCreate();
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(SnesReplayWriterBegin(w, run.path.c_str(), "REPLAY 1\n", (run.dir / "config.ini").c_str(),
                                  (run.dir / "missing.toml").c_str(), "mod-a\nmod-b\n"),
            1);
  // Snapshot bytes go end to end into the .sav file, and the text gets a line with their offset,
  // length and digest: abc is 0 3, and xy then starts at 3 with length 2.
  EXPECT_EQ(SnesReplayWriterSnapshot(w, "abc", 3), 1);
  EXPECT_EQ(SnesReplayWriterLine(w, "I 1 0\n"), 1);
  EXPECT_EQ(SnesReplayWriterSnapshot(w, "xy", 2), 1);
  // A null part of length 0 is accepted and gives the hash's starting value, the same as the empty
  // string in the next frame.
  EXPECT_EQ(SnesReplayWriterFrame(w, 7, nullptr, 0, nullptr, 0, nullptr, 0, nullptr, 0), 1);
  EXPECT_EQ(SnesReplayWriterFrame(w, 8, "a", 1, "", 0, "abc", 3, nullptr, 0), 1);
  EXPECT_EQ(SnesReplayWriterEnd(w), 1);
  hostenv::WriteFile(run.dir / "old.rpl", "x");
  EXPECT_EQ(SnesReplayWriterRemove(w, (run.dir / "old.rpl").c_str()), 1);
  EXPECT_EQ(SnesReplayWriterRemove(w, (run.dir / "never.rpl").c_str()), 1) << "a missing file is fine";
  EXPECT_EQ(SnesReplayWriterDestroy(w), nullptr);
  // FNV-1a, 32 bits.
  auto fnv = [](const std::string &s) {
    uint32_t h = 0x811c9dc5u;
    for (unsigned char c : s) h = (h ^ c) * 16777619u;
    char out[9];
    snprintf(out, sizeof out, "%08x", h);
    return std::string(out);
  };
  // The helper is held to a fixed value first, so the expectations built with it below do not rest
  // on the helper alone.
  EXPECT_EQ(fnv("abc"), "1a47e90b");
  EXPECT_EQ(hostenv::ReadFile(run.path), "REPLAY 1\nS 0 3 " + fnv("abc") + "\nI 1 0\nS 3 2 " + fnv("xy") +
                                             "\nH 7 811c9dc5 811c9dc5 811c9dc5 811c9dc5\nH 8 " + fnv("a") +
                                             " 811c9dc5 " + fnv("abc") + " 811c9dc5\n");
  EXPECT_EQ(hostenv::ReadFile(run.path + ".sav"), "abcxy");
  EXPECT_EQ(hostenv::ReadFile(run.path + ".config.ini"), "[General]\n");
  EXPECT_FALSE(hostenv::Exists(run.path + ".mods.toml")) << "no mod-state file, no copy";
  EXPECT_EQ(hostenv::ReadFile(run.path + ".mods.txt"), "mod-a\nmod-b\n");
  EXPECT_FALSE(hostenv::Exists(run.dir / "old.rpl"));
}

TEST(ReplayWriter, RefusalsAndErrors) {
  ReplayRun run;
  std::string long_path(1280, 'p');
  struct Case {
    const char *name;
    std::function<int(SnesReplayWriter *)> queue;
    // The answer at queueing time and the error at the end are separate: a snapshot before begin
    // is taken into the queue with 1, and its failure shows at the destroy.
    int result;
    const char *error;
  } cases[] = {
      {"a snapshot before begin", [](SnesReplayWriter *w) { return SnesReplayWriterSnapshot(w, "s", 1); }, 1,
       "replay file write failed"},
      {"begin without a configuration file",
       [&](SnesReplayWriter *w) {
         return SnesReplayWriterBegin(w, run.path.c_str(), "h\n", (run.dir / "none.ini").c_str(), "", "");
       },
       1, nullptr},
      {"a part with a length but no bytes",
       [](SnesReplayWriter *w) { return SnesReplayWriterFrame(w, 1, nullptr, 4, nullptr, 0, nullptr, 0, nullptr, 0); },
       0, "invalid or oversized replay write"},
      {"a replay path too long",
       [&](SnesReplayWriter *w) { return SnesReplayWriterBegin(w, long_path.c_str(), "", "", "", ""); }, 0,
       "invalid or oversized replay write"},
      {"a payload at the limit",
       [](SnesReplayWriter *w) {
         // One byte more than the payload of the full-ring test, which is refused for lack of room
         // and not for its size.
         static std::vector<uint8_t> big(0xFFFFE4);
         return SnesReplayWriterSnapshot(w, big.data(), big.size());
       },
       0, "invalid or oversized replay write"},
  };
  for (const Case &c : cases) {
    SnesReplayWriter *w = SnesReplayWriterCreate();
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(c.queue(w), c.result) << c.name;
    EXPECT_STREQ(SnesReplayWriterDestroy(w), c.error) << c.name;
  }
  EXPECT_TRUE(hostenv::Exists(run.path));
  EXPECT_FALSE(hostenv::Exists(run.path + ".config.ini"));
  EXPECT_EQ(SnesReplayWriterEnd(nullptr), 0);
}

// A configuration or mod-state file that is not a regular file fails the
// replay at once: its copy never waits on a FIFO.
TEST(ReplayWriter, ASourceThatIsNotAFileFailsWithoutWaiting) {
  for (const char *which : {"config.ini", "mods.toml"}) {
    SCOPED_TRACE(which);
    ReplayRun run;
    const std::string fifo = run.dir / which;
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    const bool config = std::string(which) == "config.ini";
    ChildResult r = RunInChild([&] {
      alarm(10);  // a copy that waits on the FIFO ends here
      SnesReplayWriter *w = SnesReplayWriterCreate();
      // Begin answers 1 even here, as the failure of the copy comes out at the destroy. If it were
      // refused instead, the child would print nothing and the comparison below would fail.
      if (!w || !SnesReplayWriterBegin(w, run.path.c_str(), "h\n", config ? fifo.c_str() : "",
                                       config ? "" : fifo.c_str(), ""))
        _exit(3);
      const char *error = SnesReplayWriterDestroy(w);
      printf("%s", error ? error : "(none)");
    });
    ASSERT_TRUE(r.exited) << "the copy did not finish";
    EXPECT_EQ(r.out, "replay file write failed");
  }
}

TEST(ReplayWriter, AFullRingRefusesWithoutBlocking) {
  ReplayRun run;
  ASSERT_EQ(mkfifo(run.path.c_str(), 0600), 0);
  SnesReplayWriter *w = SnesReplayWriterCreate();
  ASSERT_NE(w, nullptr);
  // The worker waits in opening the FIFO; the largest payload fills the ring.
  std::vector<uint8_t> big(0xFFFFE3, 0xab);
  EXPECT_EQ(SnesReplayWriterBegin(w, run.path.c_str(), "h\n", "", "", ""), 1);
  // Too large for the room left beside the begin, which is still waiting in the ring.
  EXPECT_EQ(SnesReplayWriterSnapshot(w, big.data(), big.size()), 0);
  EXPECT_STREQ(SnesReplayWriterError(w), "replay disk writer fell behind; bounded queue full");
  EXPECT_EQ(SnesReplayWriterLine(w, "x\n"), 0) << "refused after the error";
  std::string text;
  // Opening the FIFO for reading releases the worker; the destroy below waits for it and would
  // hang without this thread.
  std::thread reader([&] { text = hostenv::ReadFile(run.path); });
  EXPECT_STREQ(SnesReplayWriterDestroy(w), "replay disk writer fell behind; bounded queue full");
  reader.join();
  EXPECT_EQ(text, "h\n") << "the begin queued before the error is carried out";
}

}  // namespace
