// Hidden-character unlock: the select screen's script and code patched once
// per activation, and every byte put back by the reset.
#include <gtest/gtest.h>

#include <vector>

#include "game/subordinate_mod.h"
#include "mod_rig.h"
#include "runtime/common_cpu_infra.h"

namespace {

using modrig::ModRig;

std::vector<uint8_t> RomBytes(uint32_t address, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; i++) out.push_back(SnesRomImageByte((address + (uint32_t)i) & 0x3FFFFF));
  return out;
}

std::vector<uint8_t> ImageBytes() { return RomBytes(0, 0x400000); }

class Unlock : public ModRig {
 protected:
  // The select screen's bytes the unlock expects, the two tables it copies
  // and a filled free area under the copies.
  void SetUp() override {
    cart.Put(0xC68B1F, {0x4F, 0x00, 0x4A})
        .Put(0xC68B01, {0x4F, 0x01, 0x4A})
        .Put(0xC68B0F, {0x4F, 0x05, 0x4A})
        .Put(0xC68B2E, {0x00})
        .Put(0xC21276, {0xCE, 0x28, 0x1D, 0xA9, 0x90, 0x22, 0x09, 0x00, 0xC0})
        .Put(0xC5129B, {0xBF, 0x11, 0x22, 0xC3})
        .Put(0xC51319, {0xBF, 0x11, 0x22, 0xC3})
        .Put(0xC512EE, {0xBF, 0x33, 0x44, 0xC3})
        .Put(0xC21470, {1, 2, 3, 4, 5, 6, 7, 8, 9})
        .Put(0xC512FE, {21, 22, 23, 24, 25, 26, 27, 28, 29})
        .Put(0xC26000, std::vector<uint8_t>(0x40, 0x5A));
  }
  void Run() {
    Start({});
    before_ = ImageBytes();
    SubordinateActivate();
    harness::RunFrames(1);
  }
  std::vector<uint8_t> before_;
};

TEST_F(Unlock, ElevenPatchesThatTheResetTakesBack) {
  Run();
  ASSERT_EQ(SubordinatePatchCount(), 11);
  const struct {
    uint32_t address;
    std::vector<uint8_t> bytes;
  } kWant[] = {
      {0xC68B20, {10}},
      {0xC68B2E, {6}},
      {0xC68B02, {10}},
      {0xC68B10, {6}},
      {0xC26000, {0xC9, 0x09, 0xF0, 0x09, 0xCE, 0x28, 0x1D, 0xA9, 0x90, 0x22, 0x09, 0x00, 0xC0, 0x60}},
      {0xC2600E, {0x5A}},
      {0xC21276, {0x20, 0x00, 0x60, 0x80, 0x04, 0xEA, 0xEA, 0xEA, 0xEA}},
      {0xC26020, {1, 2, 3, 4, 5, 6, 7, 8, 9, 29, 0x5A}},
      {0xC26030, {21, 22, 23, 24, 25, 26, 27, 28, 29, 39, 0x5A}},
      {0xC5129B, {0xBF, 0x20, 0x60, 0xC2}},
      {0xC51319, {0xBF, 0x20, 0x60, 0xC2}},
      {0xC512EE, {0xBF, 0x30, 0x60, 0xC2}},
  };
  for (const auto &w : kWant) EXPECT_EQ(RomBytes(w.address, w.bytes.size()), w.bytes) << std::hex << w.address;
  ASSERT_EQ(Activate({}), "");
  EXPECT_FALSE(SubordinateEnabled());
  EXPECT_EQ(SubordinatePatchCount(), 0);
  EXPECT_TRUE(ImageBytes() == before_) << "the reset puts every byte back";
}

TEST_F(Unlock, AnyMismatchLeavesTheImageAloneForTheActivation) {
  const struct {
    uint32_t address;
    uint8_t value;
  } kCases[] = {{0xC68B20, 0x01}, {0xC68B2E, 0x01}, {0xC2127E, 0xC1}, {0xC512EE, 0xAF}};
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.address);
    const uint8_t keep = cart.At(c.address);
    cart.Put(c.address, {c.value});
    Run();
    EXPECT_EQ(SubordinatePatchCount(), 0);
    EXPECT_TRUE(ImageBytes() == before_);
    ASSERT_EQ(Activate({}), "");
    cart.Put(c.address, {keep});
  }
}

}  // namespace
