// The variant selector through the headless harness: our variant test image
// marks its selector screen with $00 = $42 and copies the pad the game reads
// to $02/$03. The group "arcade" holds two built-in variants and one declared
// one, which the mod runtime of this build leaves unavailable. Each test runs
// in a fresh child process (the registry lives for the process).
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "host/content_variant.h"
#include "host/variant_selector.h"
#include "runtime/beam_frame_driver.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_save.h"
#include "support/child.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

namespace fs = std::filesystem;

// Packed pad bits, numbered from 0 in the order the SNES controller shifts its buttons out. The
// 16-bit word the game reads holds them the other way round, with B at bit 15, so GameSaw has to
// mirror them.
enum : uint32_t {
  B = 1 << 0, Y = 1 << 1, Select = 1 << 2, Start = 1 << 3, Up = 1 << 4, Down = 1 << 5,
  Left = 1 << 6, Right = 1 << 7, A = 1 << 8, X = 1 << 9, L = 1 << 10, R = 1 << 11,
};

// Counts the frames run through beta's game record. It sits at namespace scope because the
// callback that increments it is a lambda with no captures.
int s_beta_frames;
RtlGameInfo s_beta_info;

struct Rig {
  std::vector<uint8_t> rom;
  const SnesVariant *alpha, *beta, *gamma;
};

// The pad the game read last, as packed pad bits.
uint32_t GameSaw() {
  const uint8_t *w = harness::Wram();
  // $03 is the high byte. Pad bit i comes from hardware bit 15 - i: Left (bit 6) is read from bit
  // 9, so $03 = $02 gives 0x40, and A (bit 8) is read from bit 7, so $02 = $80 gives 0x100.
  uint32_t hw = (uint32_t)w[3] << 8 | w[2], pad = 0;
  for (int i = 0; i < 12; i++)
    if (hw >> (15 - i) & 1) pad |= 1u << i;
  return pad;
}

// One frame: the selector filters the pad, the game runs on what is left.
uint32_t Frame(uint32_t pad) {
  // The filter runs before the game does, so it judges the selector screen by the memory the
  // previous frame left behind.
  uint32_t word = snes_variant_selector_filter_input(pad, harness::Wram());
  harness::RunFrames(1, word);
  return GameSaw();
}

// Presses and releases a button (two frames).
void Tap(uint32_t button) {
  // The empty second frame matters: the selector acts on new presses, so two taps of one button
  // without a release between them would count as one.
  Frame(button);
  Frame(0);
}

// Builds the common starting point and then runs the body: alpha active and highlighted at index
// 0, beta at 1, gamma at 2, selector visible. A failed ASSERT in the body leaves just the body, so
// the directory is still removed; one in the setup returns before that.
void Fresh(const std::function<void(Rig &)> &body) {
  ExpectPassesInChild([&] {
    std::string pattern = (fs::temp_directory_path() / "quillfen-selector-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    // mkdtemp rewrites the X characters in place and needs a terminated, writable buffer.
    buf.push_back(0);
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    // The save root set next is relative, so changing directory first keeps save files inside the
    // temporary directory.
    ASSERT_EQ(chdir(buf.data()), 0);
    RtlSetSaveRoot("saves");

    Rig rig;
    rig.rom = testdata::ReadFile(testdata::TestRom("variant"));
    ASSERT_TRUE(harness::Boot(rig.rom));
    rig.alpha = snes_variant_register_builtin("alpha", "Alpha", "main", "arcade", 0, 1, 0x0000, 0x42);
    // Same marker as the arcade entries but a group of its own, so a test can tell the effect of
    // the group from that of the marker.
    snes_variant_register_builtin("elsewhere", nullptr, nullptr, "other", 0, 1, 0, 0x42);
    rig.beta = snes_variant_register_builtin("beta", "Beta", "betamod", "arcade", 1, 1, 0x0000, 0x42);
    SnesVariantDecl d = {};
    snprintf(d.id, sizeof(d.id), "gamma");
    snprintf(d.module, sizeof(d.module), "gammamod");
    snprintf(d.selector_group, sizeof(d.selector_group), "arcade");
    snprintf(d.package_id, sizeof(d.package_id), "pkg");
    snprintf(d.feature_id, sizeof(d.feature_id), "feat");
    d.selector_order = 2;
    rig.gamma = snes_variant_register_declared(&d);
    ASSERT_TRUE(rig.alpha && rig.beta && rig.gamma);
    snes_variant_refresh(rig.rom.data(), rig.rom.size());
    ASSERT_EQ(rig.gamma->available, 0u);

    // Both records have static storage, so the addresses bound below stay valid until the child
    // exits.
    static RtlGameInfo alpha_info = harness::GameRecord();
    s_beta_info = harness::GameRecord();
    s_beta_info.title = "beta";
    s_beta_info.run_one_frame = [] {
      s_beta_frames++;
      snes_beam_frame_driver_run_frame();
    };
    snes_variant_bind_game_info("main", &alpha_info);
    snes_variant_bind_game_info("betamod", &s_beta_info);
    snes_variant_selector_sync();

    Frame(0);  // the image marks its selector screen
    Frame(0);
    ASSERT_EQ(snes_variant_selector_visible(), 1);
    ASSERT_EQ(snes_variant_selector_highlight_index(), 0);
    body(rig);
    fs::remove_all(buf.data());
  });
}

// The first frame moves the highlight from 0 back to 2, and the four after it show that holding a
// direction doesn't repeat.
TEST(VariantSelector, LeftHeldMovesOnceAndReachesTheGameOnlyAfterRelease) {
  Fresh([](Rig &) {
    for (int i = 0; i < 5; i++) {
      EXPECT_EQ(Frame(Left), 0u) << "frame " << i;
      EXPECT_EQ(snes_variant_selector_highlight_index(), 2) << "moved once, wrapping to the last entry";
    }
    // The game leaves its selector screen while Left is still held.
    harness::Wram()[0] = 0;
    EXPECT_EQ(Frame(Left), 0u);
    EXPECT_EQ(snes_variant_selector_visible(), 0);
    EXPECT_EQ(snes_variant_selector_highlight_index(), 0) << "back on the active variant";
    EXPECT_EQ(Frame(Left | A), A) << "Left stays hidden until released";
    EXPECT_EQ(Frame(0), 0u);
    EXPECT_EQ(Frame(Left), Left);
  });
}

TEST(VariantSelector, OnAnotherHighlightTheGameSeesOnlySelectLAndR) {
  Fresh([](Rig &) {
    // Leaves 0xF1F: all but the three directions that would disturb the test. Holding B, A and
    // Start from the first frame also means they are not new presses once the highlight moves.
    const uint32_t held = 0xFFF & ~(Left | Right | Down);
    EXPECT_EQ(Frame(held), held) << "on the active variant the game sees everything";
    EXPECT_EQ(Frame(held | Right), Select | L | R);
    EXPECT_EQ(snes_variant_selector_highlight_index(), 1);
    // B is still down from before the move, so it doesn't return the highlight to the active
    // variant.
    EXPECT_EQ(Frame(held), Select | L | R);
    // Back to the active variant (B was held before, so this takes a new press).
    Frame(Select);
    EXPECT_EQ(Frame(B), 0u) << "B returns to the active variant and stays hidden";
    EXPECT_EQ(snes_variant_selector_highlight_index(), 0);
    EXPECT_EQ(Frame(0), 0u);
    EXPECT_EQ(Frame(X), X);

  });
}

TEST(VariantSelector, AloneInItsGroupTheVariantShowsNoSelector) {
  Fresh([](Rig &rig) {
    uint8_t *img = nullptr;
    size_t size = 0;
    int owned = 0;
    char err[160];
    ASSERT_EQ(snes_variant_prepare("elsewhere", 1, rig.rom.data(), rig.rom.size(), &img, &size, &owned, err,
                                   sizeof(err)),
              1)
        << err;
    snes_variant_selector_sync();
    Frame(0);  // the game boots anew
    Frame(0);
    // Proves that the marker is set, so the hidden selector below is due to the group and not to a
    // missing marker.
    ASSERT_EQ(harness::Wram()[0], 0x42);
    EXPECT_EQ(Frame(Left), Left);
    EXPECT_EQ(snes_variant_selector_visible(), 0);
    EXPECT_EQ(Frame(Right | A), Right | A);
  });
}

TEST(VariantSelector, AOnTheUnavailableEntryRecordsNoSwitchButHidesA) {
  Fresh([](Rig &rig) {
    Tap(Right);
    Tap(Right);
    ASSERT_EQ(snes_variant_selector_highlight_index(), 2);
    EXPECT_EQ(Frame(A), 0u);
    EXPECT_EQ(snes_variant_selector_take_switch(nullptr, nullptr), 0);
    // Y is a new press and moves the highlight to the active variant, yet A has been down since
    // the previous frame and must not leak into the game there.
    EXPECT_EQ(Frame(A | Y), 0u) << "Y goes back; A is still hidden";
    EXPECT_EQ(snes_variant_selector_highlight_index(), 0);
    EXPECT_EQ(Frame(A), 0u) << "until released";
    EXPECT_EQ(Frame(0), 0u);
    EXPECT_EQ(Frame(A), A);
    EXPECT_EQ(snes_variant_selector_take_switch(nullptr, nullptr), 0) << "A on the active variant switches nothing";
    EXPECT_STREQ(rig.gamma->status, "enable it in Mods");
  });
}

TEST(VariantSelector, UpThreeTimesWrapsTheProfile) {
  Fresh([](Rig &) {
    Tap(Up);
    EXPECT_EQ(snes_variant_selector_highlight_profile(), 1) << "Up on the active variant changes nothing";
    Tap(Right);
    // Profiles run from 1 to 3. Starting at 1, Up steps down and wraps: 3, 2, 1. Down then goes
    // from 1 to 2.
    std::vector<int> seen = {snes_variant_selector_highlight_profile()};
    for (int i = 0; i < 3; i++) {
      Tap(Up);
      seen.push_back(snes_variant_selector_highlight_profile());
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 3, 2, 1}));
    Tap(Down);
    EXPECT_EQ(snes_variant_selector_highlight_profile(), 2);
  });
}

TEST(VariantSelector, ATakenSwitchRunsTheOtherVariantWithItsSaveFolder) {
  Fresh([](Rig &rig) {
    Tap(Right);
    Tap(Down);
    // Start requests the switch to beta with profile 2 and is itself kept from the game.
    EXPECT_EQ(Frame(Start), 0u);
    const SnesVariant *entry = nullptr;
    int profile = 0;
    ASSERT_EQ(snes_variant_selector_take_switch(&entry, &profile), 1);
    EXPECT_EQ(entry, rig.beta);
    EXPECT_EQ(profile, 2);
    EXPECT_EQ(snes_variant_selector_take_switch(&entry, &profile), 0) << "once per request";

    // Between frames, as the host does it.
    uint8_t *img = nullptr;
    size_t size = 0;
    int owned = 0;
    char err[160];
    ASSERT_EQ(snes_variant_prepare(entry->decl.id, profile, rig.rom.data(), rig.rom.size(), &img, &size, &owned,
                                   err, sizeof(err)),
              1)
        << err;
    ASSERT_NE(rtl_console_start(img, size), nullptr);
    // Syncing after the prepare and the restart puts the highlight and profile on the variant that
    // now runs.
    snes_variant_selector_sync();
    EXPECT_EQ(snes_variant_selector_highlight_index(), 1);
    EXPECT_EQ(snes_variant_selector_highlight_profile(), 2);

    // Cleared here so that just the two frames below are counted.
    s_beta_frames = 0;
    Frame(0);
    Frame(0);
    EXPECT_EQ(s_beta_frames, 2);
    EXPECT_STREQ(g_rtl_game_info->title, "beta");
    EXPECT_EQ(harness::Wram()[0x10], 0x01) << "booted anew";
    EXPECT_STREQ(RtlSaveRoot(), "saves/variants/beta/p2");
    testing::internal::CaptureStdout();
    ASSERT_EQ(RtlSaveLoad(1, 0), 1);
    testing::internal::GetCapturedStdout();
    char slot[128];
    RtlSaveSlotPath(0, slot, sizeof(slot));
    // rfind with position 0 can match at the start alone, which makes this a prefix check.
    EXPECT_EQ(std::string(slot).rfind("saves/variants/beta/p2/", 0), 0u) << slot;
    EXPECT_TRUE(fs::exists(slot));
  });
}

// The group in selector order, equal orders in registration order (no
// console: the filter reads the predicate from a buffer).
TEST(VariantSelector, TheGroupFollowsSelectorOrderThenRegistration) {
  ExpectPassesInChild([] {
    for (auto [id, order] : {std::pair{"a", 5}, {"b", 1}, {"c", 5}, {"d", 1}})
      snes_variant_register_builtin(id, nullptr, nullptr, "g", order, 1, 0x1FFFF, 7);
    // 128 KiB, the whole of work RAM, so the marker at 0x1FFFF is its last byte and needs an
    // address wider than 16 bits.
    std::vector<uint8_t> wram(0x20000);
    wram[0x1FFFF] = 7;
    snes_variant_selector_sync();
    EXPECT_EQ(snes_variant_selector_highlight_index(), 2) << "b, d, a, c: the active a is third";
    std::string order;
    // Each round moves one entry right, presses A, then releases both so the next round's presses
    // are new. Taking a switch doesn't activate the entry, so a stays active throughout and the
    // fourth round, which lands on it, adds nothing.
    for (int i = 0; i < 4; i++) {
      snes_variant_selector_filter_input(Right, wram.data());
      snes_variant_selector_filter_input(A, wram.data());
      snes_variant_selector_filter_input(0, wram.data());
      const SnesVariant *entry = nullptr;
      if (snes_variant_selector_take_switch(&entry, nullptr)) order += entry->decl.id;
    }
    EXPECT_EQ(order, "cbd") << "from a: c, then b and d, then a itself (no switch)";
    EXPECT_EQ(snes_variant_selector_visible(), 1);
    // Right was released at the end of the loop, so nothing hides it once the marker is gone, and
    // it passes in the same call that sees the change.
    wram[0x1FFFF] = 6;
    EXPECT_EQ(snes_variant_selector_filter_input(Right, wram.data()), Right);
    EXPECT_EQ(snes_variant_selector_visible(), 0);
  });
}

}  // namespace
