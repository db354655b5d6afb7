// The rollback match checks as plain steps: identities compared per seat,
// the boot digest agreed, forked, allowed to fork or waited for (and the
// match refused when it never came), the guest's wait for the host's mod
// set, and a refusal that keeps its first
// reason and asks for the lobby once.
#include "netplay/rnet_rb_checks.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Counts the lobby requests. It is a global because Return gets a null user pointer here, and the
// Checks constructor zeroes it, so a test must read it before building another Checks.
int g_returns;
void Return(void *) { g_returns++; }

// One fresh set of checks with a known identity of its own. Both switches default to off, so a
// plain Checks refuses wherever a mismatch may be refused.
struct Checks {
  RNetRbChecks c;
  explicit Checks(bool allow_mods = false, bool allow_fork = false) {
    g_returns = 0;
    rnet_rb_checks_init(&c, "rnet_rb: ", "SNES_RB_ALLOW_MOD_MISMATCH", allow_mods, "SNES_RB_ALLOW_BOOT_FORK",
                        allow_fork, Return, nullptr);
    c.build_id = 0x11111111;
    c.content_id = 0x22222222;
  }
};

// Counts occurrences rather than testing for presence, so that a line printed twice fails a test
// too. The search resumes one character after each hit, so overlapping matches would count
// separately.
int Count(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

TEST(RnetRbChecks, IdentityPerSeat) {
  struct Case {
    const char *what;
    uint32_t build, content;
    bool allow;
    const char *line;
    const char *refusal;
  } cases[] = {
      {"same", 0x11111111, 0x22222222, false, "rnet_rb: peer identity matches (seat 2: build=11111111 content=22222222)\n",
       ""},
      {"other build", 0x33333333, 0x22222222, false, "rnet_rb: peer BUILD differs (seat 2) ours=11111111 peer=33333333",
       "build_mismatch"},
      {"other build, mod mismatches allowed", 0x33333333, 0x22222222, true,
       "rnet_rb: peer BUILD differs (seat 2) ours=11111111 peer=33333333", "build_mismatch"},
      {"other content", 0x11111111, 0x44444444, false, "rnet_rb: MOD SETS DIFFER ours=22222222 peer=44444444 (seat 2)",
       "mod_set_mismatch"},
      {"other content, allowed", 0x11111111, 0x44444444, true,
       "rnet_rb:   SNES_RB_ALLOW_MOD_MISMATCH=1 \xe2\x80\x94 continuing anyway; expect an immediate desync\n", ""},
  };
  // Each case gets new checks, since a refusal or a seat already held would carry over into the
  // next one. The allow switch covers content only: a different build is refused with it on as
  // well.
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Checks t(k.allow);
    testing::internal::CaptureStderr();
    rnet_rb_checks_identity(&t.c, 2, k.build, k.content, 7);
    rnet_rb_checks_identity(&t.c, 2, k.build, k.content, 8);  // a repeat says nothing
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, k.line), 1) << err;
    // The bool is compared with a count, so a full match wants this line exactly once and any
    // difference wants it zero times.
    EXPECT_EQ(Count(err, "peer identity matches"), k.build == 0x11111111 && k.content == 0x22222222) << err;
    EXPECT_EQ(std::string(t.c.refusal), k.refusal);
    EXPECT_EQ(g_returns, k.refusal[0] ? 1 : 0);
    // Bit 2 (value 4) marks seat 2 as heard from, and it is set whether its identity matched or
    // not.
    EXPECT_EQ(t.c.identity_held, 1u << 2);
  }
}

TEST(RnetRbChecks, BootDigest) {
  // Indexed by seat. Entry 0 is this side's own place and stays 0; the mask 0x6 passed below picks
  // seats 1 and 2.
  const uint32_t peers_same[8] = {0, 0xabc, 0xabc}, peers_fork[8] = {0, 0xabc, 0xdef};
  struct Case {
    const char *what;
    const uint32_t *peers;
    bool allow;
    const char *line;
    bool forked;  // left for the caller to bring every peer to one state
  } cases[] = {
      {"agreed", peers_same, false, "rnet_rb: RB boot digest agreed (00000abc) with every peer\n", false},
      {"forked", peers_fork, false, "rnet_rb: RB BOOT DIGEST MISMATCH ours=00000abc peer=00000def (seat 2)", true},
      {"forked, allowed", peers_fork, true,
       "rnet_rb:   SNES_RB_ALLOW_BOOT_FORK=1 \xe2\x80\x94 continuing anyway; every episode will fork at its baseline\n",
       false},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    Checks t(false, k.allow);
    testing::internal::CaptureStderr();
    // A result of 1 means keep waiting. Both peers' digests are in, but there is nothing of ours
    // to compare them with.
    EXPECT_EQ(rnet_rb_checks_boot(&t.c, 0, 0, k.peers, 0x6, 0x6, 1000, 1), 1) << "ours not in yet";
    EXPECT_EQ(rnet_rb_checks_boot(&t.c, 1, 0xabc, k.peers, 0x6, 0x6, 1000, 1), 0);
    EXPECT_EQ(rnet_rb_checks_boot(&t.c, 1, 0xabc, k.peers, 0x6, 0x6, 1000, 1), 0) << "checked once";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, k.line), 1) << err;
    EXPECT_EQ(t.c.boot_forked != 0, k.forked);
    EXPECT_FALSE(rnet_rb_checks_refused(&t.c)) << "the same game from another state is repaired, not refused";
  }
}

TEST(RnetRbChecks, BootDigestWaitsFourSecondsThenRefusesTheMatch) {
  Checks t;
  // Seat 1's entry already equals our digest, yet the mask of digests received is 0 in the calls
  // below, so the value must not count as an answer.
  const uint32_t peers[8] = {0, 0xabc};
  testing::internal::CaptureStderr();
  EXPECT_EQ(rnet_rb_checks_boot(&t.c, 1, 0xabc, peers, 0, 0x2, 5000, 1), 1);
  // The wait runs from the first call at 5000: 9000 is exactly 4000 ms later and still waits,
  // while 9001 is past the limit and ends it.
  EXPECT_EQ(rnet_rb_checks_boot(&t.c, 1, 0xabc, peers, 0, 0x2, 9000, 1), 1);
  EXPECT_EQ(rnet_rb_checks_boot(&t.c, 1, 0xabc, peers, 0, 0x2, 9001, 1), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Count(err, "rnet_rb: RB boot digest wait \xe2\x80\x94 ours=00000abc, peer tick 0 not in yet\n"), 1) << err;
  // The 2 in this text is the mask of missing seats, 0x2, which stands for seat 1.
  EXPECT_EQ(Count(err, "rnet_rb: RB boot digest TIMED OUT after 4000 ms \xe2\x80\x94 seats 2 never sent tick 0"), 1)
      << err;
  EXPECT_EQ(Count(err, "UNVERIFIED"), 0) << err;
  EXPECT_EQ(std::string(t.c.refusal), "boot_digest_missing");
  EXPECT_EQ(g_returns, 1);
}

TEST(RnetRbChecks, GuestWithoutTheHostsModSet) {
  for (bool allow : {false, true}) {
    SCOPED_TRACE(allow ? "allowed" : "refused");
    Checks t(allow);
    testing::internal::CaptureStderr();
    EXPECT_EQ(rnet_rb_checks_modset_timeout(&t.c, 1000, 5000, 3), 0);
    // The wait began at 1000, so 5000 is still within 4000 ms and 5001 is over. The time-out
    // returns 1 and logs its line whether or not the switch lets the match go on; only the refusal
    // differs.
    EXPECT_EQ(rnet_rb_checks_modset_timeout(&t.c, 1000, 5001, 3), 1);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(Count(err, "rnet_rb: MOD SET NOT AGREED \xe2\x80\x94 the host never published one"), 1) << err;
    EXPECT_EQ(std::string(t.c.refusal), allow ? "" : "mod_set_not_agreed");
  }
}

TEST(RnetRbChecks, FirstRefusalStaysAndAsksForTheLobbyOnce) {
  Checks t;
  testing::internal::CaptureStderr();
  EXPECT_EQ(rnet_rb_checks_refuse(&t.c, "mod_set_mismatch", 12), 1);
  // The return value tells the first refusal (1) from a later one (0), which changes neither the
  // reason nor the lobby count.
  EXPECT_EQ(rnet_rb_checks_refuse(&t.c, "boot_digest_mismatch", 13), 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(std::string(t.c.refusal), "mod_set_mismatch");
  EXPECT_EQ(g_returns, 1);
  EXPECT_EQ(Count(err, "rnet_rb: RB match refused (mod_set_mismatch) at sim=12 \xe2\x80\x94 no further tick is "
                       "admitted; asking the host to return to the lobby\n"),
            1)
      << err;
  // Searches for the shorter text, because a second refusal would carry another reason and tick
  // and slip past the full line above.
  EXPECT_EQ(Count(err, "RB match refused"), 1);
}

}  // namespace
