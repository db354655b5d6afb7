// Hash confirmation windows: the confirmed-through watermark over local and
// peer digests, slot reuse, healing a stale gap, and several seats
// aggregated under a peer mask.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "netplay/rnet_hash_confirm.h"

namespace {

// Drives the confirmation window with made-up digests and checks how far its watermark moves.
// Window() gives each test a freshly reset heap object, and Match() feeds equal local and peer
// digests for a run of ticks. Tests then read back the watermark, the stored digests and the first
// mismatch. The watermark advances over a contiguous run of agreed ticks, so the order in which
// ticks are noted, primed or left out decides each expected value.
std::unique_ptr<RNetHashConfirm> Window() {
  auto w = std::make_unique<RNetHashConfirm>();
  rnet_hc_reset(w.get());
  return w;
}

// Different ticks give different digests, so a digest filed under the wrong tick can't match by
// luck: tick 0 gives 0x1000, tick 4 gives 0x101C.
uint32_t Digest(uint32_t tick) { return 0x1000u + tick * 7; }

// Both sides agree on ticks from..to.
void Match(RNetHashConfirm *w, uint32_t from, uint32_t to) {
  for (uint32_t t = from; t <= to; t++) {
    rnet_hc_note_local(w, t, Digest(t));
    rnet_hc_note_peer(w, t, Digest(t));
  }
}

TEST(RnetHashConfirm, DigestsInAnyOrderConfirmOnceComplete) {
  struct Note {
    bool peer;
    uint32_t tick;
  };
  // Each number encodes one note: odd means peer, and half of it is the tick. So 0 is the local
  // digest of tick 0 and 5 the peer digest of tick 2. The list must start sorted for
  // next_permutation to visit all 6! = 720 orders.
  std::vector<int> order = {0, 1, 2, 3, 4, 5};
  int orders = 0;
  do {
    auto w = Window();
    for (size_t i = 0; i < order.size(); i++) {
      Note n = {order[i] % 2 == 1, (uint32_t)order[i] / 2};
      if (n.peer) {
        rnet_hc_note_peer(w.get(), n.tick, Digest(n.tick));
      } else {
        rnet_hc_note_local(w.get(), n.tick, Digest(n.tick));
      }
      // Ticks 0 to 2 need all six digests, so confirmation before the last note would mean a
      // missing digest went unnoticed.
      if (i + 1 < order.size()) {
        ASSERT_FALSE(rnet_hc_confirm_through(w.get(), 2)) << "order #" << orders;
      }
    }
    ASSERT_TRUE(rnet_hc_confirm_through(w.get(), 2)) << "order #" << orders;
    ASSERT_EQ(rnet_hc_resolved_through(w.get()), 2u);
    orders++;
  } while (std::next_permutation(order.begin(), order.end()));
  EXPECT_EQ(orders, 720);
}

TEST(RnetHashConfirm, SlotReuseAndPriming) {
  auto w = Window();
  EXPECT_FALSE(rnet_hc_confirm_through(w.get(), 0));
  Match(w.get(), 0, 3);
  EXPECT_EQ(rnet_hc_resolved_through(w.get()), 3u);
  // Tick 4 + 128 takes tick 4's slot: tick 4's peer digest then finds no
  // local digest of its own tick, and the watermark stays.
  rnet_hc_note_local(w.get(), 4, Digest(4));
  // Tick 132 deliberately carries tick 4's digest value. The peer digest noted next would compare
  // equal, so only the tick stored with the slot can keep the watermark at 3.
  rnet_hc_note_local(w.get(), 4 + 128, Digest(4));
  rnet_hc_note_peer(w.get(), 4, Digest(4));
  EXPECT_EQ(rnet_hc_resolved_through(w.get()), 3u);
  uint32_t d = 0;
  EXPECT_FALSE(rnet_hc_local_digest(w.get(), 4, &d));
  EXPECT_TRUE(rnet_hc_local_digest(w.get(), 4 + 128, &d));

  // 0x106 has bits 1, 2 and 8 set. Bit 8 lies outside the eight seats and is dropped, which leaves
  // 0x06.
  rnet_hc_set_peer_mask(w.get(), 0x106);
  rnet_hc_note_local(w.get(), 99, Digest(99));
  rnet_hc_note_local(w.get(), 100, Digest(100));
  rnet_hc_prime_after(w.get(), 100);
  EXPECT_EQ(rnet_hc_resolved_through(w.get()), 100u);
  EXPECT_EQ(rnet_hc_peer_mask(w.get()), 0x06u) << "the mask survives, low 8 bits";
  EXPECT_FALSE(rnet_hc_peer_digest(w.get(), 4, &d)) << "older digests are forgotten";
  EXPECT_FALSE(rnet_hc_local_digest(w.get(), 99, &d));
  ASSERT_TRUE(rnet_hc_local_digest(w.get(), 100, &d)) << "the primed tick's own digest stays";
  EXPECT_EQ(d, Digest(100));
  rnet_hc_set_peer_mask(w.get(), 0);
  Match(w.get(), 101, 101);
  EXPECT_EQ(rnet_hc_resolved_through(w.get()), 101u) << "101 was the next tick expected";
}

TEST(RnetHashConfirm, MismatchHoldsTheWatermark) {
  auto w = Window();
  Match(w.get(), 0, 9);
  rnet_hc_note_local(w.get(), 10, 1);
  rnet_hc_note_peer(w.get(), 10, 2);
  // Ticks 11 and 12 agree but sit behind the mismatch at 10. They stay stored, so once tick 10
  // agrees the watermark jumps from 9 straight to 12.
  Match(w.get(), 11, 12);
  EXPECT_EQ(rnet_hc_resolved_through(w.get()), 9u);
  uint32_t tick = 0, local = 0, peer = 0;
  ASSERT_TRUE(rnet_hc_peek_mismatch(w.get(), &tick, &local, &peer));
  EXPECT_EQ(tick, 10u);
  EXPECT_EQ(local, 1u);
  EXPECT_EQ(peer, 2u);
  EXPECT_FALSE(rnet_hc_heal_stale_gap(w.get())) << "tick 10 was digested: not a stale gap";
  rnet_hc_note_peer(w.get(), 10, 1);  // the peer's digest again, now agreeing
  EXPECT_EQ(rnet_hc_resolved_through(w.get()), 12u);
  EXPECT_FALSE(rnet_hc_peek_mismatch(w.get(), &tick, &local, &peer));
}

// A stale gap is a tick with no digests in front of a run that agrees. Tick 101 is never noted
// here, so healing may skip it and confirm through 110, but one disagreement inside the run leaves
// the watermark at 100.
TEST(RnetHashConfirm, HealingAStaleGap) {
  struct Case {
    const char *name;
    uint32_t disagreeing;  // 0: none
    bool heals;
    uint32_t expected;
  } const cases[] = {
      {"matched 102..110 after a gap at 101", 0, true, 110},
      {"tick 105 disagrees", 105, false, 100},
  };
  for (const Case &c : cases) {
    auto w = Window();
    rnet_hc_prime_after(w.get(), 100);
    Match(w.get(), 102, 110);
    // Replaces the agreeing peer digest that Match() has just stored for this tick.
    if (c.disagreeing) rnet_hc_note_peer(w.get(), c.disagreeing, 0xBAD);
    rnet_hc_note_local(w.get(), 111, Digest(111));  // one side only: not counted
    EXPECT_EQ(rnet_hc_resolved_through(w.get()), 100u) << c.name;
    EXPECT_EQ(rnet_hc_heal_stale_gap(w.get()), c.heals) << c.name;
    EXPECT_EQ(rnet_hc_resolved_through(w.get()), c.expected) << c.name;
  }
  auto unprimed = Window();
  Match(unprimed.get(), 5, 6);
  EXPECT_FALSE(rnet_hc_heal_stale_gap(unprimed.get())) << "nothing is confirmed yet";
}

TEST(RnetHashConfirm, SeatsUnderAPeerMask) {
  auto w = Window();
  rnet_hc_set_peer_mask(w.get(), (1u << 1) | (1u << 2));
  Match(w.get(), 0, 0);  // a plain peer digest still counts with a mask
  rnet_hc_note_local(w.get(), 1, 50);
  rnet_hc_note_peer_from(w.get(), 1, 1, 50);
  EXPECT_EQ(rnet_hc_resolved_through(w.get()), 0u) << "seat 1 alone confirms nothing";
  EXPECT_FALSE(rnet_hc_peer_digest(w.get(), 1, nullptr)) << "nor makes a peer digest";
  rnet_hc_note_peer_from(w.get(), 3, 1, 50);
  EXPECT_EQ(rnet_hc_resolved_through(w.get()), 0u) << "seat 3 is not in the mask";
  rnet_hc_note_peer_from(w.get(), 2, 1, 50);
  EXPECT_EQ(rnet_hc_resolved_through(w.get()), 1u) << "both seats agree";

  struct Case {
    uint32_t seat1, seat2, expected_peer;
  } const cases[] = {
      {60, 60, 60},  // both differ from the local digest: seat 1's
      {60, 70, 60},  // seat 1 differs: seat 1's
      {70, 60, 70},
      {50, 70, 70},  // seat 1 agrees with the local digest: seat 2's
  };
  uint32_t tick = 2;
  for (const Case &c : cases) {
    // Steps the watermark over the mismatch left by the previous case, which would otherwise
    // remain the first one reported. For tick 3 this primes after 2.
    rnet_hc_prime_after(w.get(), tick - 1);
    rnet_hc_note_local(w.get(), tick, 50);
    // Seat 2 reports first, so the expected value shows that seat number, not arrival, picks the
    // digest: with 60 from seat 1 and 70 from seat 2, the mismatch reports 60.
    rnet_hc_note_peer_from(w.get(), 2, tick, c.seat2);
    rnet_hc_note_peer_from(w.get(), 1, tick, c.seat1);
    uint32_t t = 0, local = 0, peer = 0;
    ASSERT_TRUE(rnet_hc_peek_mismatch(w.get(), &t, &local, &peer)) << c.seat1 << "/" << c.seat2;
    EXPECT_EQ(t, tick);
    EXPECT_EQ(local, 50u);
    EXPECT_EQ(peer, c.expected_peer) << c.seat1 << "/" << c.seat2;
    EXPECT_EQ(rnet_hc_resolved_through(w.get()), tick - 1);
    tick++;
  }
}

}  // namespace
