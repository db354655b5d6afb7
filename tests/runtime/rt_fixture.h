// A console built the way the rebuilt program's start-up builds it, for the
// runtime tests.
#pragma once

#include <gtest/gtest.h>

#include <vector>

#include "runtime/common_rtl.h"
#include "support/child.h"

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
