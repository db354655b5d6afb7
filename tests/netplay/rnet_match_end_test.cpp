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

TEST(RnetMatchEnd, ADifferingFinalDigestIsNoted) {
  End t;
  rnet_match_end_request(&t.e, 50, 50);
  rnet_match_end_settled(&t.e, 7);
  rnet_match_end_take(&t.e, 1, 50, 50, 50, 1, 7, 50);
  rnet_match_end_take(&t.e, 2, 50, 50, 50, 1, 8, 50);
  EXPECT_EQ(t.Step(50), RNET_END_DONE);
  EXPECT_TRUE(t.e.differ);
}

TEST(RnetMatchEnd, ATipTakenBackTakesTheWordBack) {
  End t;
  rnet_match_end_request(&t.e, 50, 50);
  rnet_match_end_settled(&t.e, 7);
  EXPECT_EQ(t.Step(48), RNET_END_ENDING);  // a followed episode moved the tip back
  EXPECT_FALSE(t.e.local_done);
  rnet_match_end_take(&t.e, 1, 50, 50, 50, 1, 7, 48);
  rnet_match_end_take(&t.e, 2, 50, 50, 50, 1, 7, 48);
  EXPECT_EQ(t.Step(48), RNET_END_ENDING) << "not before it stands there again";
}

TEST(RnetMatchEnd, APeerThatLeftIsNotWaitedForAndASilentEndIsGivenUp) {
  End t;
  rnet_match_end_request(&t.e, 50, 50);
  rnet_match_end_settled(&t.e, 7);
  rnet_match_end_take(&t.e, 1, 50, 50, 50, 1, 7, 50);
  EXPECT_EQ(t.Step(50, 0x2), RNET_END_DONE) << "seat 2 left";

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
