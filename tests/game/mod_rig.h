// A console over the fixture cartridge with the game's record, the mods
// switched on through a committed plan, and the snapshot's extra state laid
// out block by block.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "runtime/common_rtl_snapshot.h"
#include "runtime/cpu_state.h"
#include "support/harness.h"
#include "support/tqe_cart.h"

namespace modrig {

inline constexpr char kLives[] = "tessaline.normal.infinite-lives";
inline constexpr char kTime[] = "tessaline.normal.infinite-time";
inline constexpr char kComLevel[] = "tessaline.battle.com-level-4";
inline constexpr char kCorners[] = "tessaline.normal.coop.corner-spawns";
inline constexpr char kJorrel[] = "tessaline.jorrel.improvements";

// Sizes of the tagged blocks 2..9, which end every snapshot.
inline const std::vector<size_t> kTaggedBlockSizes = {20, 91, 73, 35, 228, 21, 16, 61};
inline const std::vector<std::string> kTags = {"RNC2", "SCL1", "NCP1", "PMS1", "GLD1", "JOR1", "BVAR", "BRSH", "RBRS"};
inline constexpr size_t kPickerBlock = 0x60000;

class ModRig : public testing::Test {
 protected:
  // Every mod reset, the plugins switched on, then the cartridge booted.
  void Start(const std::vector<std::string> &plugins) {
    ASSERT_EQ(Activate(plugins), "");
    ASSERT_TRUE(cart.Boot());
  }
  std::string Activate(const std::vector<std::string> &plugins) {
    return tqecart::ActivatePlugins(dir.path(), cart.Sha256(), plugins);
  }
  // Every mod off again for the next test.
  void TearDown() override { Activate({}); }

  static uint8_t *Ram() { return g_ram; }
  static uint16_t Ram16(uint32_t a) { return (uint16_t)(g_ram[a] | g_ram[a + 1] << 8); }
  static void SetRam16(uint32_t a, uint16_t v) {
    g_ram[a] = (uint8_t)v;
    g_ram[a + 1] = (uint8_t)(v >> 8);
  }

  tqecart::TqeCart cart;
  hostenv::TempDir dir;
};

inline std::vector<uint8_t> Snapshot() {
  uint64_t size = RtlSaveSnapshotToMemory(nullptr, 0);
  std::vector<uint8_t> snap(size);
  if (!size || RtlSaveSnapshotToMemory(snap.data(), snap.size()) != size) snap.clear();
  return snap;
}

inline bool Load(const std::vector<uint8_t> &snap) { return RtlLoadSnapshotFromMemory(snap.data(), snap.size()); }

// Where block i (0: the picker's "RNC2" header, 1..8 the tagged blocks) begins.
inline size_t BlockAt(const std::vector<uint8_t> &snap, int i) {
  size_t at = snap.size();
  for (size_t size : kTaggedBlockSizes) at -= size;
  if (i == 0) return at - kPickerBlock - 20;
  for (int k = 1; k < i; k++) at += kTaggedBlockSizes[k - 1];
  return at;
}

// The "JOR1" body (224 bytes) of a snapshot.
inline std::vector<uint8_t> JorrelBody(const std::vector<uint8_t> &snap) {
  size_t at = BlockAt(snap, 5) + 4;
  return std::vector<uint8_t>(snap.begin() + at, snap.begin() + at + 224);
}

}  // namespace modrig
