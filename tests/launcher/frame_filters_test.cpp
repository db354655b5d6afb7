// The frame blend and the flash guard on small frames.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

#include "launcher/recomp_flash_guard.h"
#include "launcher/recomp_frame_blend.h"

namespace {

using Blend = std::unique_ptr<RecompFrameBlend, decltype(&recomp_frame_blend_destroy)>;
using Guard = std::unique_ptr<RecompFlashGuard, decltype(&recomp_flash_guard_destroy)>;

// The destroy function must be handed over here: a unique_ptr whose deleter is a plain function
// pointer has no usable default one. The object is then released even when an ASSERT leaves the
// test early.
Blend NewBlend() { return Blend(recomp_frame_blend_create(), recomp_frame_blend_destroy); }
Guard NewGuard() { return Guard(recomp_flash_guard_create(), recomp_flash_guard_destroy); }

// A w x h frame of one colour, with a gap of one unused pixel after each row.
struct Frame {
  // The width counts picture pixels only; a row in px takes w + 1 of them.
  int w, h;
  std::vector<uint32_t> px;
  // The whole buffer gets the colour first, then the last pixel of each row is overwritten with a
  // marker, so a filter that writes past a row's width is caught by All().
  Frame(int w_, int h_, uint32_t c) : w(w_), h(h_), px((size_t)(w_ + 1) * h_, c) {
    for (int y = 0; y < h; y++) px[(size_t)y * (w + 1) + w] = 0xDEADBEEF;
  }
  // In bytes, gap included: a frame 4 pixels wide has a stride of 20, not 16.
  uint64_t stride() const { return 4 * (uint64_t)(w + 1); }
  uint32_t at(int x, int y) const { return px[(size_t)y * (w + 1) + x]; }
  // Every pixel of the picture equals c, and the gaps are untouched.
  bool All(uint32_t c) const {
    // x runs up to and including w, so that the gap pixel is compared too, with the marker in
    // place of c.
    for (int y = 0; y < h; y++)
      for (int x = 0; x <= w; x++)
        if (at(x, y) != (x == w ? 0xDEADBEEF : c)) return false;
    return true;
  }
};

int Apply(RecompFrameBlend *b, Frame &f) { return recomp_frame_blend_apply(b, f.px.data(), f.w, f.h, f.stride()); }
int Hold(RecompFrameBlend *b, Frame &f) {
  return recomp_frame_blend_apply_holding(b, f.px.data(), f.w, f.h, f.stride());
}
int Guarded(RecompFlashGuard *g, Frame &f) { return recomp_flash_guard_apply(g, f.px.data(), f.w, f.h, f.stride()); }

// ---- Frame blend

TEST(FrameBlend, TheFirstApplyAfterCreateResetOrASizeChangeOnlyStores) {
  struct Case {
    const char *name;
    // Brings a fresh blend into the state under test. The lambdas capture nothing, so they convert
    // to this plain function pointer.
    void (*before)(RecompFrameBlend *);
    int w, h;
  };
  const Case cases[] = {
      {"after create", [](RecompFrameBlend *) {}, 4, 3},
      {"after reset",
       [](RecompFrameBlend *b) {
         Frame f(4, 3, 0x11223344);
         // The first apply stores and the second blends, so the state is known to be primed before
         // the reset.
         Apply(b, f), Apply(b, f);
         recomp_frame_blend_reset(b);
       },
       4, 3},
      {"after a size change",
       [](RecompFrameBlend *b) {
         Frame f(4, 3, 0x11223344);
         Apply(b, f), Apply(b, f);
       },
       5, 3},
  };
  for (const Case &c : cases) {
    Blend b = NewBlend();
    ASSERT_TRUE(b);
    c.before(b.get());
    Frame f(c.w, c.h, 0xFF000000);
    EXPECT_EQ(Apply(b.get(), f), 0) << c.name;
    EXPECT_TRUE(f.All(0xFF000000)) << c.name;
    // Black with full alpha against white with none: each byte is (255 + 0) / 2 = 127, or 0x7F,
    // whichever of the two frames holds the 255.
    Frame g(c.w, c.h, 0x00FFFFFF);
    EXPECT_EQ(Apply(b.get(), g), 1) << c.name << ": the next apply blends";
    EXPECT_TRUE(g.All(0x7F7F7F7F)) << c.name << ": alpha is averaged too";
  }
}

TEST(FrameBlend, EachFrameMixesWithTheUnblendedPreviousOne) {
  Blend b = NewBlend();
  // The values tell the two designs apart. f3 (00) with the stored input f2 (02) gives 01; had the
  // blended 01 been stored instead, the floored mean of 00 and 01 would be 00.
  Frame f1(3, 2, 0x00000000), f2(3, 2, 0x02020202), f3(3, 2, 0x00000000);
  Apply(b.get(), f1);
  ASSERT_EQ(Apply(b.get(), f2), 1);
  EXPECT_TRUE(f2.All(0x01010101));
  ASSERT_EQ(Apply(b.get(), f3), 1);
  EXPECT_TRUE(f3.All(0x01010101)) << "mixed with the stored input, not with the blended output";
  // The stored frame is now f3's input, all zero, so the bytes 01 FF 00 03 halve to 00 7F 00 01.
  // The odd bytes also show that no bit leaks into the byte below.
  Frame odd(3, 2, 0x01FF0003);
  Apply(b.get(), odd);
  EXPECT_TRUE(odd.All(0x007F0001)) << "each byte's mean is floored";
}

TEST(FrameBlend, HoldingShowsTheStoredFrameAndNeverStores) {
  Blend b = NewBlend();
  Frame f(4, 2, 0x10203040);
  EXPECT_EQ(Hold(b.get(), f), 0) << "unprimed";
  EXPECT_TRUE(f.All(0x10203040));

  Apply(b.get(), f);
  EXPECT_EQ(Hold(b.get(), f), 1);
  EXPECT_TRUE(f.All(0x10203040)) << "F held shows F unblended";
  // The mean with F is taken byte by byte: (10 + 30) / 2 = 20 in hex for the top one. If this call
  // had stored its frame, the apply of F below would give 20304050 rather than F.
  Frame other(4, 2, 0x30405060);
  EXPECT_EQ(Hold(b.get(), other), 1);
  EXPECT_TRUE(other.All(0x20304050));
  Frame next(4, 2, 0x10203040);
  Apply(b.get(), next);
  EXPECT_TRUE(next.All(0x10203040)) << "the stored frame stayed F";

  Frame wide(6, 2, 0x50505050);
  EXPECT_EQ(Hold(b.get(), wide), 0) << "a new size";
  EXPECT_TRUE(wide.All(0x50505050));
  Frame first(6, 2, 0x10101010), second(6, 2, 0x30303030);
  EXPECT_EQ(Apply(b.get(), first), 0) << "holding stored nothing: the next apply copies";
  EXPECT_TRUE(first.All(0x10101010));
  EXPECT_EQ(Apply(b.get(), second), 1) << "only the apply after it blends";
  EXPECT_TRUE(second.All(0x20202020));
}

TEST(FrameBlend, RefusedArgumentsTouchNothing) {
  Blend b = NewBlend();
  Frame f(4, 2, 0x10101010), g(4, 2, 0x30303030);
  Apply(b.get(), f);
  // A row of 4 pixels needs 16 bytes, so a stride of 15 is the largest that is too short. The
  // calls with 16 each fail for one other reason: null pixels, a zero width, a negative height or
  // a null blend.
  EXPECT_EQ(recomp_frame_blend_apply(b.get(), nullptr, 4, 2, 16), 0);
  EXPECT_EQ(recomp_frame_blend_apply(b.get(), g.px.data(), 0, 2, 16), 0);
  EXPECT_EQ(recomp_frame_blend_apply(b.get(), g.px.data(), 4, -1, 16), 0);
  EXPECT_EQ(recomp_frame_blend_apply(b.get(), g.px.data(), 4, 2, 15), 0);
  EXPECT_EQ(recomp_frame_blend_apply_holding(b.get(), g.px.data(), 4, 2, 15), 0);
  EXPECT_EQ(recomp_frame_blend_apply(nullptr, g.px.data(), 4, 2, 16), 0);
  EXPECT_TRUE(g.All(0x30303030));
  // The mean of 10 and 30 is 20, which is possible only if the refused calls neither replaced nor
  // dropped the stored frame.
  EXPECT_EQ(Apply(b.get(), g), 1) << "still primed with the first frame";
  EXPECT_TRUE(g.All(0x20202020));
  recomp_frame_blend_reset(nullptr);
  recomp_frame_blend_destroy(nullptr);
}

// ---- Flash guard

uint32_t Grey(int v) { return 0xFF000000u | (uint32_t)v * 0x010101u; }

TEST(FlashGuard, LimitIsClampedAndZeroSwitchesTheGuardOff) {
  Guard g = NewGuard();
  EXPECT_EQ(recomp_flash_guard_get_limit(g.get()), 12);
  const std::pair<int, int> limits[] = {{300, 255}, {-5, 0}, {40, 40}};
  for (auto [set, want] : limits) {
    recomp_flash_guard_set_limit(g.get(), set);
    EXPECT_EQ(recomp_flash_guard_get_limit(g.get()), want) << set;
  }
  // With the limit at 0 even full black and white swings pass unchanged, and the frames are not
  // counted either, so all the statistics read below stay 0.
  recomp_flash_guard_set_limit(g.get(), 0);
  for (int v : {0, 255, 0, 255}) {
    Frame f(8, 4, Grey(v));
    EXPECT_EQ(Guarded(g.get(), f), 0);
    EXPECT_TRUE(f.All(Grey(v)));
  }
  RecompFlashGuardStats st;
  recomp_flash_guard_get_stats(g.get(), &st);
  EXPECT_EQ(st.frames_seen, 0u);
  EXPECT_EQ(st.frames_limited, 0u);
  EXPECT_EQ(st.largest_change, 0u);
}

TEST(FlashGuard, AStepIsEasedOnTwoFramesAndTheThirdPasses) {
  Guard g = NewGuard();
  Frame black(8, 4, Grey(0));
  EXPECT_EQ(Guarded(g.get(), black), 0) << "the first frame primes";
  // f = 12 * 256 / 255 = 12: 0 + (12 * 255 >> 8) = 11, then 11 + (12 * 244 >> 8) = 22.
  const int want[] = {11, 22, 255, 255};
  const int limited[] = {1, 1, 0, 0};
  for (int i = 0; i < 4; i++) {
    // A new white frame is needed each time because the guard writes its result into the picture;
    // reusing the buffer would feed the eased grey back as input.
    Frame white(8, 4, Grey(255));
    EXPECT_EQ(Guarded(g.get(), white), limited[i]) << "frame " << i;
    EXPECT_TRUE(white.All(Grey(want[i]))) << "frame " << i << ": " << std::hex << white.at(0, 0);
  }
  RecompFlashGuardStats st;
  recomp_flash_guard_get_stats(g.get(), &st);
  // The priming frame counts as seen: 1 + 4 = 5. Only the two eased frames count as limited, and
  // the largest change is the full input step of 255, not the eased one.
  EXPECT_EQ(st.frames_seen, 5u);
  EXPECT_EQ(st.frames_limited, 2u);
  EXPECT_EQ(st.flash_episodes, 0u) << "one step is no flash";
  EXPECT_EQ(st.largest_change, 255u);
  EXPECT_EQ(st.hold_active, 0u);
}

TEST(FlashGuard, AlternationCountsOneEpisodeAndRenewsItsHold) {
  Guard g = NewGuard();
  RecompFlashGuardStats st;
  // Black, white: one step. Black again: the first reversal starts the hold.
  for (int i = 0; i < 3; i++) {
    Frame f(8, 4, Grey(i % 2 ? 255 : 0));
    Guarded(g.get(), f);
  }
  recomp_flash_guard_get_stats(g.get(), &st);
  EXPECT_EQ(st.flash_episodes, 1u);
  EXPECT_EQ(st.hold_active, 1u);
  // Each white frame is eased to 11; black frames are within the limit of it.
  for (int i = 3; i < 40; i++) {
    Frame f(8, 4, Grey(i % 2 ? 255 : 0));
    EXPECT_EQ(Guarded(g.get(), f), i % 2) << "frame " << i;
    EXPECT_TRUE(f.All(Grey(i % 2 ? 11 : 0))) << "frame " << i;
  }
  recomp_flash_guard_get_stats(g.get(), &st);
  EXPECT_EQ(st.flash_episodes, 1u) << "reversals within the hold only renew it";
  EXPECT_EQ(st.frames_seen, 40u);

  // Without reversals the hold runs out 44 frames after the last one; while
  // it runs, a lasting change stays eased beyond two frames.
  for (int i = 0; i < 43; i++) {
    // The last reversal was frame 39, a white one. These 43 frames use up all but one of the
    // hold's 44, and the single frame after the loop ends it.
    Frame f(8, 4, Grey(255));
    int changed = Guarded(g.get(), f);
    // In the plain step test the third white frame already passes unchanged; the running hold is
    // what keeps this one eased.
    if (i == 2) {
      EXPECT_EQ(changed, 1) << "still eased on the third frame of the change";
    }
  }
  recomp_flash_guard_get_stats(g.get(), &st);
  EXPECT_EQ(st.hold_active, 1u);
  Frame last(8, 4, Grey(255));
  Guarded(g.get(), last);
  recomp_flash_guard_get_stats(g.get(), &st);
  EXPECT_EQ(st.hold_active, 0u);
  EXPECT_EQ(st.flash_episodes, 1u);

  recomp_flash_guard_reset(g.get());
  recomp_flash_guard_get_stats(g.get(), &st);
  // 40 alternating frames, 43 in the loop and the last one make 84.
  EXPECT_EQ(st.frames_seen, 84u) << "statistics survive reset";
  // Black right after a long run of white would be eased if the guard still remembered its last
  // output, so passing unchanged proves the reset.
  Frame after(8, 4, Grey(0));
  EXPECT_EQ(Guarded(g.get(), after), 0) << "reset unprimes";
  EXPECT_TRUE(after.All(Grey(0)));
}

TEST(FlashGuard, StatsOfNullAreZero) {
  RecompFlashGuardStats st;
  // The filler makes sure that the zeros compared below were written by the call.
  memset(&st, 0xAB, sizeof(st));
  recomp_flash_guard_get_stats(nullptr, &st);
  const RecompFlashGuardStats zero = {};
  EXPECT_EQ(memcmp(&st, &zero, sizeof(st)), 0);
  recomp_flash_guard_get_stats(nullptr, nullptr);
  EXPECT_EQ(recomp_flash_guard_get_limit(nullptr), 0);
}

}  // namespace
