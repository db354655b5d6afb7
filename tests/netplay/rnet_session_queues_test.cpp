// The messages a session carries for others: rollback-control queues with
// their duplicate, overflow and peer rules, mod-set texts, the serial
// relay, and the profile agreement between seats.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "netplay/rnet_session.h"
#include "support/netplay_peers.h"

namespace {

using netplay_test::Bytes;
using netplay_test::FakeClock;
using netplay_test::kTag;
using netplay_test::QuietHooks;
using netplay_test::SessionConfig;
using netplay_test::SessionGroup;

// A rollback-control message as a peer of generation 0 sends it.
Bytes Rb(const std::function<int(uint8_t *, size_t)> &encode) { return netplay_test::Encode(encode, 0); }
// Uses the encoder's default generation instead of an explicit 0; the mod-set messages below are
// built this way.
Bytes Plain(const std::function<int(uint8_t *, size_t)> &encode) { return netplay_test::Encode(encode); }

// A kind whose epoch may be any seat's (a COMMIT) unless another is given.
Bytes Sync(uint8_t slot, uint32_t epoch, uint8_t kind = RNET_RB_COMMIT) {
  // Slot, epoch and kind are the sole values that vary, so two calls with the same arguments give
  // identical messages. The duplicate case relies on that.
  return Rb([=](uint8_t *p, size_t c) { return rnet_proto_encode_rb_sync(p, c, kTag, 1, slot, epoch, 2, 3, 4, 0, kind, 0); });
}
// Carries no rows at all. Varying first makes messages of one slot and epoch distinct, so they
// fill a queue instead of being merged as duplicates.
Bytes Seal(uint8_t slot, uint32_t epoch, uint32_t first) {
  return Rb([=](uint8_t *p, size_t c) {
    return rnet_proto_encode_rb_seal_rows(p, c, kTag, 1, slot, epoch, 10, 20, slot, first, nullptr, 0);
  });
}
// One row pressing the buttons.
Bytes SealRow(uint8_t slot, uint32_t epoch, uint16_t buttons) {
  // Buttons is the one value a caller can vary, so two of these with the same slot and epoch
  // differ in row content alone.
  const RNetWireSealRow row = {buttons, 0, 0, 0, 0, 1, 0, 0};
  return Rb([=](uint8_t *p, size_t c) {
    return rnet_proto_encode_rb_seal_rows(p, c, kTag, 1, slot, epoch, 10, 20, slot, 0, &row, 1);
  });
}
// The one digest fills all four digest fields, so a test can tell which message it got back from
// any of them.
Bytes Baseline(uint8_t slot, uint32_t epoch, uint32_t load, uint32_t digest) {
  return Rb([=](uint8_t *p, size_t c) {
    return rnet_proto_encode_rb_baseline(p, c, kTag, 1, slot, epoch, load, digest, digest, digest, digest);
  });
}
Bytes Post(uint8_t slot, uint32_t epoch, uint32_t tick, uint32_t digest) {
  return Rb([=](uint8_t *p, size_t c) { return rnet_proto_encode_rb_post(p, c, kTag, 1, slot, epoch, tick, digest, 0, 1); });
}
Bytes Commit(uint8_t slot, uint32_t tick) {
  // The second value is derived from the tick, so a repeated tick always yields the same message.
  return Rb([=](uint8_t *p, size_t c) { return rnet_proto_encode_rb_frame_commit(p, c, kTag, 1, slot, tick, tick * 3); });
}
Bytes Resolved(uint8_t slot, uint32_t tick) {
  return Rb([=](uint8_t *p, size_t c) { return rnet_proto_encode_rb_resolved(p, c, kTag, 1, slot, tick); });
}

// A 4-seat session in seat 0 whose peer is a raw socket speaking for the
// other seats.
struct Receiver : netplay_test::RawLinkedSession {
  // The session sits in seat 0, so slots 1 to 3 are peers and a message claiming slot 0 counts as
  // its own.
  Receiver() : RawLinkedSession(4, 0) {}
  // Drains one queue in the order the session hands it out, so comparing the result checks order
  // as well as content. It stops at the first take that returns 0.
  std::vector<uint32_t> Epochs(int (*take)(RNetSession *, uint32_t *)) {
    std::vector<uint32_t> out;
    uint32_t v;
    while (take(s, &v)) out.push_back(v);
    return out;
  }
};

// The Take helpers cut the various take calls down to one shared signature, so the case table can
// hold them as plain function pointers. Outputs a test does not need are passed as null.
int TakeSyncEpoch(RNetSession *s, uint32_t *epoch) {
  return rnet_session_take_rb_sync(s, epoch, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}
int TakeSealEpoch(RNetSession *s, uint32_t *epoch) {
  return rnet_session_take_rb_seal_rows(s, epoch, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
}
int TakeCommitTick(RNetSession *s, uint32_t *tick) { return rnet_session_take_rb_frame_commit(s, tick, nullptr); }
int TakeResolvedTick(RNetSession *s, uint32_t *tick) { return rnet_session_take_rb_resolved(s, tick); }
// The digest is the third output, after epoch and load; an in-place update shows up there because
// the other two stay the same.
int TakeBaselineDigest(RNetSession *s, uint32_t *digest) {
  return rnet_session_take_rb_baseline(s, nullptr, nullptr, digest, nullptr, nullptr, nullptr);
}
int TakePostDigest(RNetSession *s, uint32_t *digest) {
  return rnet_session_take_rb_post(s, nullptr, nullptr, digest, nullptr, nullptr);
}

// Half open: Range(44, 300) holds 44 to 299, which is 256 values.
std::vector<uint32_t> Range(uint32_t from, uint32_t to) {
  std::vector<uint32_t> v;
  for (uint32_t i = from; i < to; i++) v.push_back(i);
  return v;
}

TEST(RnetSessionQueues, KeepRollbackMessagesByTheirRules) {
  std::vector<Bytes> commits;
  // With room for 256, ticks 0 to 43 are pushed out and 44 to 299 remain, because 300 - 256 = 44.
  for (uint32_t t = 0; t < 300; t++) commits.push_back(Commit(1, t));
  std::vector<Bytes> seals_then_newer, seals_then_older, thirty_two_syncs;
  for (uint32_t i = 0; i < 32; i++) {
    // Both seal lists hold 32 messages of a single epoch, exactly enough to fill the queue before
    // the 33rd arrives.
    seals_then_newer.push_back(Seal(1, 7, i));
    seals_then_older.push_back(Seal(1, 12, i));
    thirty_two_syncs.push_back(Sync(1, i));
  }
  // The same epoch 10 message meets a queue full of epoch 7 and one full of epoch 12, so its age
  // relative to the queued messages is what decides between pushing one out and being dropped.
  seals_then_newer.push_back(Seal(1, 10, 99));
  seals_then_older.push_back(Seal(1, 10, 99));
  // Epoch 1000 lies outside Range(0, 32), so the expected list shows that the newcomer is lost and
  // the 32 queued ones stay.
  thirty_two_syncs.push_back(Sync(1, 1000));

  // The field drops is the session's count of refused newcomers. Pushing out an old entry, merging
  // a duplicate, updating in place and ignoring the own slot all leave it at 0.
  struct Case {
    const char *what;
    std::vector<Bytes> datagrams;
    int (*take)(RNetSession *, uint32_t *);
    std::vector<uint32_t> taken;
    uint32_t drops;
  } cases[] = {
      {"a duplicate RB_SYNC is kept once", {Sync(1, 5), Sync(1, 5), Sync(2, 5)}, TakeSyncEpoch, {5, 5}, 0},
      {"the 33rd RB_SYNC is dropped", thirty_two_syncs, TakeSyncEpoch, Range(0, 32), 1},
      {"300 RB_FRAME_COMMIT keep the newest 256", commits, TakeCommitTick, Range(44, 300), 0},
      {"RB_SEAL_ROWS of a newer epoch pushes the oldest out", seals_then_newer, TakeSealEpoch,
       [] {
         // One of the 32 epoch 7 entries made room, so 31 remain and the newcomer stands last.
         std::vector<uint32_t> v(31, 7);
         v.push_back(10);
         return v;
       }(),
       0},
      {"RB_SEAL_ROWS of an older epoch is dropped", seals_then_older, TakeSealEpoch, std::vector<uint32_t>(32, 12), 1},
      {"a duplicate RB_SEAL_ROWS is kept once", {Seal(1, 3, 0), Seal(1, 3, 0), Seal(2, 3, 0)}, TakeSealEpoch, {3, 3}, 0},
      {"RB_SEAL_ROWS with other rows is kept beside the first",
       {SealRow(1, 3, 0x10), SealRow(1, 3, 0x20), SealRow(1, 3, 0x10)}, TakeSealEpoch, {3, 3}, 0},
      {"RB_BASELINE of the same epoch and load is updated in place",
       {Baseline(1, 4, 60, 0xa), Baseline(1, 4, 61, 0xb), Baseline(1, 4, 60, 0xc)}, TakeBaselineDigest, {0xc, 0xb}, 0},
      {"RB_POST of the same epoch and tick is updated in place",
       {Post(1, 4, 60, 0xa), Post(2, 4, 60, 0xb), Post(1, 4, 60, 0xc)}, TakePostDigest, {0xc, 0xb}, 0},
      {"RB_RESOLVED only rises per peer",
       {Resolved(1, 60), Resolved(1, 50), Resolved(2, 40), Resolved(2, 45)}, TakeResolvedTick, {60, 45}, 0},
      {"messages of the own slot are ignored", {Sync(0, 1), Commit(0, 1)}, TakeSyncEpoch, {}, 0},
  };
  for (const Case &c : cases) {
    // A fresh session for each case, since both the queues and the drop count would otherwise
    // carry over.
    Receiver r;
    // An overflowing case may print a drop note. It is captured and thrown away here; the next
    // test checks its wording.
    testing::internal::CaptureStderr();
    r.Feed(c.datagrams);
    testing::internal::GetCapturedStderr();
    // In-place updates keep the original position: digests 0xa, 0xb, 0xc with the third matching
    // the first come out as 0xc, 0xb. For RB_RESOLVED, 50 after 60 changes nothing, while 45 after
    // 40 replaces it, giving 60, 45.
    EXPECT_EQ(r.Epochs(c.take), c.taken) << c.what;
    EXPECT_EQ(rnet_session_rb_ctrl_dropped(r.s), c.drops) << c.what;
  }
}

TEST(RnetSessionQueues, DropNoteOnTheFirstAndEvery64th) {
  Receiver r;
  std::vector<Bytes> syncs;
  // The first 32 fill the queue and nothing is taken in between, so the other 128 are all dropped.
  for (uint32_t i = 0; i < 32 + 128; i++) syncs.push_back(Sync(1, i));
  testing::internal::CaptureStderr();
  // 95 messages make 32 kept and 63 dropped, one short of the second note. The captured text must
  // therefore hold the note for drop 1 alone.
  r.Feed(std::vector<Bytes>(syncs.begin(), syncs.begin() + 32 + 63));
  std::string first = testing::internal::GetCapturedStderr();
  testing::internal::CaptureStderr();
  // The remaining 65 messages are drops 64 to 128, so exactly the notes for 64 and 128 are due.
  r.Feed(std::vector<Bytes>(syncs.begin() + 95, syncs.end()));
  std::string later = testing::internal::GetCapturedStderr();
  // The full text is compared, so any change to the wording or to the queue size it names has to
  // be made here as well.
  const char *note = "recomp_net: RB_SYNC dropped -- episode-control queue full (32 entries, %u dropped this session); "
                     "the host is not draining rb_* messages between pumps\n";
  char one[256], sixty_four[256], one_twenty_eight[256];
  snprintf(one, sizeof(one), note, 1u);
  snprintf(sixty_four, sizeof(sixty_four), note, 64u);
  snprintf(one_twenty_eight, sizeof(one_twenty_eight), note, 128u);
  EXPECT_EQ(first, one);
  EXPECT_EQ(later, std::string(sixty_four) + one_twenty_eight);
  EXPECT_EQ(rnet_session_rb_ctrl_dropped(r.s), 128u);
}

TEST(RnetSessionQueues, PeerFilterAndLastTake) {
  Receiver r;
  // From here on, syncs, baselines and posts count only when they come from slot 2.
  rnet_session_set_rb_peer_slot(r.s, 2);
  // Slot 2 sends just the sync, so the baseline from 3 and the post from 1 must both be missing
  // below, along with the sync from 1.
  r.Feed({Sync(1, 1), Sync(2, 2), Baseline(3, 1, 1, 1), Post(1, 1, 1, 1), Seal(3, 5, 0), Commit(3, 9), Resolved(1, 4)});
  uint32_t v = 0;
  EXPECT_EQ(TakeSyncEpoch(r.s, &v), 1);
  EXPECT_EQ(v, 2u);
  // Reports the sender of the message most recently taken, so a caller has to read it before the
  // next take.
  EXPECT_EQ(rnet_session_rb_last_take_from(r.s), 2);
  EXPECT_EQ(TakeSyncEpoch(r.s, &v), 0);
  EXPECT_EQ(TakeBaselineDigest(r.s, &v), 0);
  EXPECT_EQ(TakePostDigest(r.s, &v), 0);
  // Seal rows, commits and resolutions pass the filter.
  EXPECT_EQ(TakeSealEpoch(r.s, &v), 1);
  EXPECT_EQ(rnet_session_rb_last_take_from(r.s), 3);
  EXPECT_EQ(TakeCommitTick(r.s, &v), 1);
  EXPECT_EQ(TakeResolvedTick(r.s, &v), 1);
  EXPECT_EQ(rnet_session_rb_last_take_from(r.s), 1);
  // A hard resync empties every queue.
  rnet_session_set_rb_peer_slot(r.s, -1);
  // Slot 1 can get through again because the filter was set back to -1. With the filter still on
  // 2, an empty sync queue after the resync would prove nothing.
  r.Feed({Sync(1, 1), Commit(1, 1)});
  rnet_session_hard_resync(r.s);
  EXPECT_EQ(TakeSyncEpoch(r.s, &v), 0);
  EXPECT_EQ(TakeCommitTick(r.s, &v), 0);
  // The resync also forgets the last sender; before it, this was 1.
  EXPECT_EQ(rnet_session_rb_last_take_from(r.s), -1);
}

// The host's mod set reaches a guest; the guests' answers reach the host.
// A mod set from another guest, or sent to the host, is refused.
TEST(RnetSessionQueues, ModSetTexts) {
  Receiver r;
  netplay_test::RawLinkedSession guest(4, 1);
  // Twenty characters and the terminator need 21 bytes, more than the 10 in the small buffer but
  // well within the 64 of the big one.
  std::string twenty(20, 't');
  guest.Feed({Plain([&](uint8_t *p, size_t c) { return rnet_proto_encode_modset(p, c, kTag, 1, 0, twenty.c_str()); })});
  char small[10];
  // A text that does not fit is not cut short: the take returns 0 and still uses the text up, as
  // the retry with enough room shows. Callers must bring a large enough buffer the first time.
  EXPECT_EQ(rnet_session_take_modset(guest.s, small, sizeof(small)), 0);
  char big[64];
  EXPECT_EQ(rnet_session_take_modset(guest.s, big, sizeof(big)), 0);  // gone
  // Two sets arrive before a take. The later one replaces the earlier, and the empty take further
  // down confirms that "old" is not left waiting.
  guest.Feed({Plain([](uint8_t *p, size_t c) { return rnet_proto_encode_modset(p, c, kTag, 1, 0, "old"); }),
              Plain([](uint8_t *p, size_t c) { return rnet_proto_encode_modset(p, c, kTag, 1, 0, "pkg@2/f a=1"); })});
  EXPECT_EQ(rnet_session_take_modset(guest.s, big, sizeof(big)), 1);
  EXPECT_STREQ(big, "pkg@2/f a=1");
  // Slot 2 is a guest too, and a guest accepts a mod set from slot 0 alone.
  guest.Feed({Plain([](uint8_t *p, size_t c) { return rnet_proto_encode_modset(p, c, kTag, 1, 2, "another guest's"); })});
  r.Feed({Plain([](uint8_t *p, size_t c) { return rnet_proto_encode_modset(p, c, kTag, 1, 1, "to the host"); })});
  EXPECT_EQ(rnet_session_take_modset(guest.s, big, sizeof(big)), 0);
  EXPECT_EQ(rnet_session_take_modset(r.s, big, sizeof(big)), 0);
  // Exactly 1 also shows that the three sets from the host were not counted as refused, not even
  // the one that was lost for want of room.
  EXPECT_EQ(rnet_session_refused_datagrams(guest.s), 1u);
  EXPECT_EQ(rnet_session_refused_datagrams(r.s), 1u);

  // Seat 3 answers before seat 1, yet seat 1's answer is taken first below, so callers must not
  // rely on order of arrival.
  r.Feed({Plain([](uint8_t *p, size_t c) { return rnet_proto_encode_modset_ack(p, c, kTag, 1, 3, 2, "missing pkg"); }),
          Plain([](uint8_t *p, size_t c) { return rnet_proto_encode_modset_ack(p, c, kTag, 1, 1, 0, "ok"); })});
  uint8_t status = 9;
  // Status starts at 9, so reading 0 proves that the take wrote it.
  EXPECT_EQ(rnet_session_take_modset_ack(r.s, &status, big, sizeof(big)), 1);
  EXPECT_EQ(status, 0);
  EXPECT_STREQ(big, "ok");
  EXPECT_EQ(rnet_session_rb_last_take_from(r.s), 1);
  // Unlike a mod set, an answer that does not fit is truncated: 5 bytes hold "miss" and the
  // terminator, and the take still succeeds.
  EXPECT_EQ(rnet_session_take_modset_ack(r.s, &status, small, 5), 1);
  EXPECT_EQ(status, 2);
  EXPECT_STREQ(small, "miss");
  EXPECT_EQ(rnet_session_take_modset_ack(r.s, &status, big, sizeof(big)), 0);
}

TEST(RnetSessionQueues, RunningPeersCarryRollbackMessages) {
  FakeClock clock;
  SessionGroup group(2);
  RNetSession *host = group[0], *guest = group[1];
  // Nothing goes before play begins.
  RNetInputRow rows[30] = {};
  EXPECT_EQ(rnet_session_send_rb_sync(host, 1, 2, 3, 4, 5, 6, 7), -1);
  EXPECT_EQ(rnet_session_send_sio_multi_xfer(host, 1, 2, 3, 4), -1);
  ASSERT_TRUE(group.Start());
  ASSERT_TRUE(group.PumpUntil([&] { return group.AllRunning(); }, &clock));

  // Each row gets its own buttons, sticks and third extra byte, so a row that is lost, shifted or
  // swapped shows up in the comparison below.
  for (int i = 0; i < 30; i++) {
    rows[i].tick = 999;  // not sent: the receiver numbers rows from 'first'
    rows[i].buttons = (uint16_t)(0x100 + i);
    rows[i].stick_x = (int8_t)-i;
    rows[i].stick_y = (int8_t)i;
    rows[i].invented = i & 1;
    rows[i].present = 1;
    rows[i].extra[0] = 1;
    rows[i].extra[1] = 2;
    rows[i].extra[2] = (uint8_t)i;
  }
  EXPECT_EQ(rnet_session_send_rb_sync(host, 1, 2, 3, 4, 5, 6, 7), 0);
  // 30 rows are accepted and the call returns 0, though the guest receives only the first 24. A
  // sender gets no sign here that the rest were left out.
  EXPECT_EQ(rnet_session_send_rb_seal_rows(host, 9, 100, 130, 0, 101, rows, 30), 0);
  // The session refuses to send an empty seal, even though the encoder can build one, as the Seal
  // helper does.
  EXPECT_EQ(rnet_session_send_rb_seal_rows(host, 9, 100, 130, 0, 101, nullptr, 0), -1);
  EXPECT_EQ(rnet_session_send_rb_baseline(host, 9, 100, 1, 2, 3, 4), 0);
  EXPECT_EQ(rnet_session_send_rb_post(host, 9, 120, 5, 6, 1), 0);
  EXPECT_EQ(rnet_session_send_rb_frame_commit(host, 120, 0xfeed), 0);
  EXPECT_EQ(rnet_session_send_rb_resolved(host, 118), 0);
  EXPECT_EQ(rnet_session_send_modset(host, nullptr), -1);
  EXPECT_EQ(rnet_session_send_modset(host, "a@1/b"), 0);
  EXPECT_EQ(rnet_session_send_sio_multi_xfer(host, 0x21, 0xabcdef, 7, 8), 0);
  // The transfer was sent last, so its two copies serve as the sign that the earlier messages are
  // in. The takes below do not pump again.
  ASSERT_TRUE(group.PumpUntil([&] { return guest->q_sio.count == 2; }, &clock));

  uint32_t a, b, c, d, e, f;
  uint8_t seat, kind, flags;
  ASSERT_EQ(rnet_session_take_rb_sync(guest, &a, &b, &c, &d, &seat, &kind, &flags), 1);
  EXPECT_EQ((std::vector<uint32_t>{a, b, c, d, seat, kind, flags}), (std::vector<uint32_t>{1, 2, 3, 4, 5, 6, 7}));
  EXPECT_EQ(rnet_session_rb_last_take_from(guest), 0);

  RNetInputRow got[24];
  // The filler makes untouched bytes recognisable when the rows are checked.
  memset(got, 0xee, sizeof(got));
  int count = 0;
  uint32_t first = 0;
  ASSERT_EQ(rnet_session_take_rb_seal_rows(guest, &a, &b, &c, &seat, &first, got, &count), 1);
  EXPECT_EQ((std::vector<uint32_t>{a, b, c, seat, first}), (std::vector<uint32_t>{9, 100, 130, 0, 101}));
  ASSERT_EQ(count, 24);
  for (int i = 0; i < 24; i++) {
    // Ticks are rebuilt as first plus index, so the last row gets 101 + 23 = 124 and the 999 never
    // shows.
    EXPECT_EQ(got[i].tick, 101u + (uint32_t)i);
    EXPECT_EQ(got[i].buttons, rows[i].buttons);
    EXPECT_EQ(got[i].stick_x, rows[i].stick_x);
    EXPECT_EQ(got[i].stick_y, rows[i].stick_y);
    EXPECT_EQ(got[i].invented, rows[i].invented);
    EXPECT_EQ(got[i].present, 1);
    EXPECT_EQ(memcmp(got[i].extra, rows[i].extra, 3), 0);
    EXPECT_EQ(got[i].zero[0], 0xee);  // trailing bytes are left alone
  }
  ASSERT_EQ(rnet_session_take_rb_baseline(guest, &a, &b, &c, &d, &e, &f), 1);
  EXPECT_EQ((std::vector<uint32_t>{a, b, c, d, e, f}), (std::vector<uint32_t>{9, 100, 1, 2, 3, 4}));
  uint8_t flag = 0;
  ASSERT_EQ(rnet_session_take_rb_post(guest, &a, &b, &c, &d, &flag), 1);
  EXPECT_EQ((std::vector<uint32_t>{a, b, c, d, flag}), (std::vector<uint32_t>{9, 120, 5, 6, 1}));
  ASSERT_EQ(rnet_session_take_rb_frame_commit(guest, &a, &b), 1);
  EXPECT_EQ(b, 0xfeedu);
  ASSERT_EQ(rnet_session_take_rb_resolved(guest, &a), 1);
  EXPECT_EQ(a, 118u);
  char text[32];
  EXPECT_EQ(rnet_session_take_modset(guest, text, sizeof(text)), 1);
  EXPECT_STREQ(text, "a@1/b");
  uint8_t code = 0;
  uint16_t h0 = 0, h1 = 0;
  ASSERT_EQ(rnet_session_poll_sio_multi_xfer(guest, &code, &a, &h0, &h1), 1);  // sent twice
  ASSERT_EQ(rnet_session_poll_sio_multi_xfer(guest, &code, &a, &h0, &h1), 1);
  EXPECT_EQ((std::vector<uint32_t>{code, a, h0, h1}), (std::vector<uint32_t>{0x21, 0xabcdef, 7, 8}));
  EXPECT_EQ(rnet_session_poll_sio_multi_xfer(guest, &code, &a, &h0, &h1), 0);
}

// Capabilities are the third member. The default for word0 suits tests in which the seats need not
// be told apart.
RNetProfile Profile(uint32_t caps, uint32_t word0 = 1) { return RNetProfile{word0, 2, caps, 3}; }

TEST(RnetSessionQueues, ProfileAgreement) {
  // Two seats, and three with capabilities 0b1011, 0b0111 and 0b1111: every
  // seat completes with the highest common bit (1) and the same hash. Two
  // seats also show that a seat keeps confirming until its confirmation has
  // been seen: the host completes first and would otherwise leave its guest
  // waiting.
  const uint32_t caps[3] = {0xb, 0x7, 0xf};
  for (int seats : {2, 3}) {
    FakeClock clock;
    SessionGroup group(seats);
    for (int i = 0; i < seats; i++) {
      // Every seat has a different word0, so the equal hashes below cannot come from equal
      // profiles, and a peer's profile can be traced to its seat.
      RNetProfile p = Profile(caps[i], (uint32_t)i);
      // The agreement has to begin before the group starts, and with the same nonce in every seat.
      ASSERT_EQ(rnet_session_profiles_begin(group[i], 0x5eed, &p), 0);
    }
    // Status 0 means still under way, 1 complete, and -1 failed or not begun.
    EXPECT_EQ(rnet_session_profiles_status(group[0], nullptr, nullptr), 0);
    ASSERT_TRUE(group.Start());
    EXPECT_TRUE(group.PumpUntil(
        [&] {
          for (int i = 0; i < seats; i++)
            if (rnet_session_profiles_status(group[i], nullptr, nullptr) != 1) return false;
          return true;
        },
        &clock))
        << seats << " seats";
    uint32_t chosen[3] = {}, hash[3] = {};
    for (int i = 0; i < seats; i++) rnet_session_profiles_status(group[i], &chosen[i], &hash[i]);
    for (int i = 0; i < seats; i++) {
      // 0b1011 and 0b0111 share 0b0011, and 0b1111 takes nothing away, so bit 1 wins with two
      // seats and with three. Bit 3 is missing in seat 1 and bit 2 in seat 0.
      EXPECT_EQ(chosen[i], 1u) << seats << " seats, seat " << i;
      EXPECT_EQ(hash[i], hash[0]) << seats << " seats, seat " << i;
    }
    RNetProfile peer;
    ASSERT_EQ(rnet_session_profiles_peer(group[0], seats - 1, &peer), 1);
    EXPECT_EQ(peer.caps, caps[seats - 1]);
    EXPECT_EQ(peer.word0, (uint32_t)seats - 1);
    RNetProfile again = Profile(1);
    // This profile has bit 0 and the nonce is not zero, so neither of those can be the cause of
    // the refusal.
    EXPECT_EQ(rnet_session_profiles_begin(group[0], 1, &again), -1);
  }
  // Refusals: a running session, no bit 0, a fourth word of 256, nonce 0.
  RNetProfile p = Profile(1);
  // This session is never started, so the refusals below come from the arguments and not from a
  // running session.
  RNetSessionConfig config = SessionConfig(2, 0);
  RNetSessionHooks hooks = QuietHooks();
  RNetSession *s = rnet_session_create(&config, &hooks);
  // Capabilities of 2 are 0b10, which sets bit 1 but leaves bit 0 clear.
  RNetProfile no_bit0 = Profile(2), big_word = Profile(1);
  big_word.word3 = 256;
  EXPECT_EQ(rnet_session_profiles_begin(s, 1, &no_bit0), -1);
  EXPECT_EQ(rnet_session_profiles_begin(s, 1, &big_word), -1);
  EXPECT_EQ(rnet_session_profiles_begin(s, 0, &p), -1);
  // A refused begin leaves no agreement behind, so the status stays -1 rather than 0.
  EXPECT_EQ(rnet_session_profiles_status(s, nullptr, nullptr), -1);
  rnet_session_destroy(s);
}

TEST(RnetSessionQueues, ProfileAgreementFailsOnAnotherNonce) {
  FakeClock clock;
  SessionGroup group(2);
  RNetProfile p = Profile(3);
  // Both seats offer the same profile, so the nonces 11 and 12 are the one thing they can disagree
  // on.
  ASSERT_EQ(rnet_session_profiles_begin(group[0], 11, &p), 0);
  ASSERT_EQ(rnet_session_profiles_begin(group[1], 12, &p), 0);
  ASSERT_TRUE(group.Start());
  // The first to hear the other nonce fails and falls silent; the other
  // never completes.
  EXPECT_TRUE(group.PumpUntil(
      [&] {
        // Which seat hears the other first is not fixed, so a failure in either one ends the wait.
        return rnet_session_profiles_status(group[0], nullptr, nullptr) == -1 ||
               rnet_session_profiles_status(group[1], nullptr, nullptr) == -1;
      },
      &clock));
  // The condition is never true, so this pumps up to its limit and gives a late, wrong completion
  // the chance to appear.
  group.PumpUntil([] { return false; }, &clock, 10, 100);
  // The seat that did not fail may still be at 0, so both checks rule out completion instead of
  // demanding -1.
  EXPECT_NE(rnet_session_profiles_status(group[0], nullptr, nullptr), 1);
  EXPECT_NE(rnet_session_profiles_status(group[1], nullptr, nullptr), 1);
}

}  // namespace
