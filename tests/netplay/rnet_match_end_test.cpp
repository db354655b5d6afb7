// The end of a match agreed by every peer: which end wins, when a word
// counts, when the match has ended or the end is given up.
#include "netplay/rnet_match_end.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace {

// One peer's record in a three-seat match (seats 1 and 2 are its peers),
// stepped without a session: nothing is sent.
struct End {
  RNetMatchEnd e;
  uint32_t now = 1000;
  End() { rnet_match_end_reset(&e); }
  int Step(uint32_t sim, uint32_t peers = 0x6) { return rnet_match_end_step(&e, nullptr, 0, peers, sim, now); }
  // This peer ends at tick and stands there with that final digest.
  void Stand(uint32_t tick, uint32_t digest) {
    rnet_match_end_request(&e, tick, tick);
    rnet_match_end_settled(&e, digest);
  }
  // A peer's word that it stands at tick with that digest.
  void Word(int seat, uint32_t tick, uint32_t digest) { rnet_match_end_take(&e, seat, tick, tick, tick, 1, digest, tick); }
};

TEST(RnetMatchEnd, TheEarliestEndWinsButNoneBeforeATickRun) {
  struct Case {
    const char *name;
    std::function<void(End &)> play;
    uint32_t tick;
  } const cases[] = {
      {"our proposal", [](End &t) { rnet_match_end_request(&t.e, 600, 10); }, 600},
      {"a peer's later proposal changes nothing",
       [](End &t) {
         rnet_match_end_request(&t.e, 600, 10);
         rnet_match_end_take(&t.e, 1, 720, 720, 12, 0, 0, 10);
       },
       600},
      {"a peer's earlier proposal wins",
       [](End &t) {
         rnet_match_end_request(&t.e, 600, 10);
         rnet_match_end_take(&t.e, 1, 500, 500, 12, 0, 0, 10);
       },
       500},
      {"a peer that has run past it moves it to its tick",
       [](End &t) {
         rnet_match_end_request(&t.e, 600, 10);
         rnet_match_end_take(&t.e, 2, 0, 600, 640, 0, 0, 10);
       },
       640},
      {"so does our own tick", [](End &t) { rnet_match_end_request(&t.e, 600, 650); }, 650},
      {"0 ends at once", [](End &t) { rnet_match_end_request(&t.e, 0, 321); }, 321},
  };
  for (const auto &c : cases) {
    End t;
    c.play(t);
    EXPECT_EQ(t.e.state, RNET_END_ENDING) << c.name;
    EXPECT_EQ(t.e.tick, c.tick) << c.name;
    EXPECT_EQ(rnet_match_end_holds(&t.e, c.tick - 1), 0) << c.name;
    EXPECT_EQ(rnet_match_end_holds(&t.e, c.tick), 1) << c.name;
  }
}

TEST(RnetMatchEnd, EndsOnceEveryPeerStandsAtTheSameEnd) {
  End t;
  rnet_match_end_request(&t.e, 100, 90);
  rnet_match_end_settled(&t.e, 0xABCD);
  EXPECT_EQ(t.Step(100), RNET_END_ENDING);
  rnet_match_end_take(&t.e, 1, 100, 99, 99, 1, 0xABCD, 100);
  EXPECT_EQ(t.Step(100), RNET_END_ENDING) << "a word for another end does not count";
  rnet_match_end_take(&t.e, 1, 100, 100, 100, 1, 0xABCD, 100);
  EXPECT_EQ(t.Step(100), RNET_END_ENDING) << "seat 2 has not said so";
  // A later end from seat 2 takes back every word given on the earlier one.
  rnet_match_end_take(&t.e, 2, 0, 100, 103, 0, 0, 100);
  EXPECT_EQ(t.e.tick, 103u);
  EXPECT_FALSE(t.e.local_done);
  EXPECT_EQ(t.e.done, 0u);
  rnet_match_end_settled(&t.e, 0x1234);
  rnet_match_end_take(&t.e, 1, 100, 103, 103, 1, 0x1234, 103);
  rnet_match_end_take(&t.e, 2, 100, 103, 103, 1, 0x1234, 103);
  EXPECT_EQ(t.Step(103), RNET_END_DONE);
  EXPECT_FALSE(t.e.differ);
}

// Seats 1 and 2 give their word at tick 50 (seat 2 with the digest in the
// table, unless it left); this side stood there and steps at its tick.
TEST(RnetMatchEnd, TheWordsThatEndTheMatch) {
  struct Case {
    const char *name;
    uint32_t sim;         // this side's tick when it steps
    uint32_t seat2;       // seat 2's digest; 0: it left without a word
    int state;
    bool differ;
  } const cases[] = {
      {"every peer, the same digest", 50, 7, RNET_END_DONE, false},
      {"a differing final digest is noted", 50, 8, RNET_END_DONE, true},
      {"a peer that left is not waited for", 50, 0, RNET_END_DONE, false},
      {"a tip an episode took back takes back our word", 48, 7, RNET_END_ENDING, false},
  };
  for (const Case &c : cases) {
    End t;
    t.Stand(50, 7);
    t.Word(1, 50, 7);
    if (c.seat2) t.Word(2, 50, c.seat2);
    EXPECT_EQ(t.Step(c.sim, c.seat2 ? 0x6 : 0x2), c.state) << c.name;
    EXPECT_EQ(t.e.differ, c.differ) << c.name;
    EXPECT_EQ(t.e.local_done, c.sim == 50) << c.name;
  }
}

// The seats a word names as vanished: the host's word alone names any,
// never the receiver's own seat, and its settled bit names none.
TEST(RnetMatchEnd, OnlyTheHostsWordNamesVanishedSeats) {
  struct Case {
    const char *name;
    int from;
    uint8_t flags;
    int local;
    uint32_t named;
  } const cases[] = {
      {"the host names seat 2", 0, 0x04, 1, 0x04},
      {"the host, settled, names seats 2 and 3", 0, 0x0D, 1, 0x0C},
      {"the settled bit alone names none", 0, 0x01, 1, 0},
      {"the receiver's own seat is never named to it", 0, 0x06, 1, 0x04},
      {"a guest names none", 2, 0x08, 1, 0},
      {"nor an unknown sender", -1, 0x08, 1, 0},
  };
  for (const Case &c : cases) EXPECT_EQ(rnet_match_end_named(c.from, c.flags, c.local), c.named) << c.name;
}

TEST(RnetMatchEnd, ASilentEndIsGivenUp) {
  End silent;
  rnet_match_end_request(&silent.e, 50, 40);
  silent.now += RNET_END_GIVE_UP_MS * 2;
  EXPECT_EQ(silent.Step(40), RNET_END_ENDING) << "the time counts from standing at the end";
  EXPECT_EQ(silent.Step(50), RNET_END_ENDING);
  silent.now += RNET_END_GIVE_UP_MS - 1;
  EXPECT_EQ(silent.Step(50), RNET_END_ENDING);
  silent.now += 2;
  EXPECT_EQ(silent.Step(50), RNET_END_GAVE_UP);
}

}  // namespace
