// A console built the way the rebuilt program's start-up builds it, for the
// runtime tests, and a way to run code in a child process.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "runtime/common_rtl.h"

struct ChildResult {
  bool exited;     // ended by exit, not by a signal
  int status;      // its exit status
  std::string out; // what it wrote to stdout and stderr
};

// Runs fn in a forked child with stdout and stderr captured; the child exits
// with status 0 when fn returns.
ChildResult RunInChild(const std::function<void()> &fn);

// Registers a blank game record (tests fill its callbacks) and starts a
// console over a 128 KiB LoROM image with 8 KiB of SRAM.
class RuntimeTest : public testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Starts the console again over another image; false when it is refused.
  bool Start(const std::vector<uint8_t> &image);

  static RtlGameInfo s_info;
};
