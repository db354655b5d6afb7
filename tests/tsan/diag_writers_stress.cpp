// The background writers under ThreadSanitizer: one producer queues rows and
// replay entries as fast as it can while each worker drains to disk; every
// row queued is written once, in order. Built with -fsanitize=thread from
// the writers' own sources (they include nothing else of the project).
#include <gtest/gtest.h>

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "host/replay_writer.h"
#include "host/trace_writer.h"

namespace {

struct Folder {
  std::string path;
  Folder() {
    char pattern[] = "/tmp/quillfen-tsan-XXXXXX";
    path = mkdtemp(pattern);
  }
  ~Folder() { std::filesystem::remove_all(path); }
};

std::string Read(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(WritersUnderTsan, TraceRowsArriveOnceAndInOrder) {
  Folder dir;
  std::string prefix = dir.path + "/t";
  SnesTraceWriter *w = SnesTraceWriterOpen(prefix.c_str(), "", 1ull << 30, 1);
  ASSERT_NE(w, nullptr);
  std::string want;
  int written = 0;
  for (int i = 0; i < 200000; i++) {
    std::string row = std::to_string(i) + (i % 97 ? "\n" : std::string(3000, 'x') + "\n");
    if (SnesTraceWriterWrite(w, row.data(), row.size())) {
      want += row;
      written++;
    } else {
      break;  // the worker fell behind: nothing more is taken
    }
  }
  const char *err = SnesTraceWriterClose(w);
  if (err) {
    EXPECT_STREQ(err, "disk writer fell behind; bounded queue full");
  }
  EXPECT_GT(written, 0);
  EXPECT_EQ(Read(prefix + "-001.csv"), want);
}

TEST(WritersUnderTsan, ReplayEntriesAreDrained) {
  Folder dir;
  std::string path = dir.path + "/r.rpl";
  SnesReplayWriter *w = SnesReplayWriterCreate();
  ASSERT_NE(w, nullptr);
  ASSERT_EQ(SnesReplayWriterBegin(w, path.c_str(), "R\n", "", "", ""), 1);
  std::string snap(1000, 's');
  int frames = 0;
  for (uint32_t f = 0; f < 20000; f++) {
    if (!SnesReplayWriterFrame(w, f, &f, sizeof f, snap.data(), 10, nullptr, 0, nullptr, 0)) break;
    if (f % 100 == 0 && !SnesReplayWriterSnapshot(w, snap.data(), snap.size())) break;
    frames++;
  }
  SnesReplayWriterEnd(w);
  const char *err = SnesReplayWriterDestroy(w);
  if (err) {
    EXPECT_STREQ(err, "replay disk writer fell behind; bounded queue full");
  }
  std::string text = Read(path);
  size_t lines = 0;
  for (char c : text)
    if (c == '\n') lines++;
  EXPECT_GE(lines, (size_t)frames);
}

}  // namespace
