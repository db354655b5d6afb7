// State transfers and probes between sessions on 127.0.0.1: blocks of
// several sizes under simulated loss, repeats of a finished transfer,
// probes that skip or demand a transfer, and the refusals.
#include "netplay/rnet_session.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "support/netplay_peers.h"

namespace {

using hostenv::ScopedEnv;
using netplay_test::Bytes;
using netplay_test::FakeClock;
using netplay_test::kTag;
using netplay_test::SessionGroup;

// Moves state blocks and probes between sessions and checks what each side reports. Most tests run
// a group of real sessions on a fake clock; the others feed one session hand-encoded datagrams, to
// send repeats, skewed chunks and reply masks on purpose. A transfer runs from begin on the sender
// through pumping to take_ready on the receiver, and finish on both sides frees them for the next
// one. A probe runs from the host's question through the guests' replies to one combined answer,
// and a transfer to the seats that lack the block may follow.
Bytes Pattern(size_t size, uint32_t seed) {
  Bytes b(size);
  // A xorshift state of zero stays zero, so the + 1 gives seed 0 a usable start, x = 1.
  uint32_t x = seed * 2654435761u + 1;
  for (size_t i = 0; i < size; i++) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b[i] = (uint8_t)x;
  }
  return b;
}

// Every guest of the group receives the host's block (op 3, target 7)
// byte for byte; the host then holds its own finished block.
void TransferToEveryGuest(SessionGroup &group, FakeClock &clock, const Bytes &block) {
  RNetSession *host = group[0];
  ASSERT_EQ(rnet_session_state_begin(host, 3, 7, block.data(), (uint32_t)block.size()), 0);
  EXPECT_EQ(rnet_session_state_busy(host), 1);
  // A guest's block can be taken once only, because finish releases it; these flags remember the
  // guests already served across calls of the predicate.
  std::vector<bool> got((size_t)group.size(), false);
  // The predicate does work as well as test: it takes, checks and finishes a guest's block as soon
  // as it is ready, between pumps.
  auto done = [&] {
    bool all = true;
    for (int i = 1; i < group.size(); i++) {
      int slot = -1;
      uint8_t op = 0, target = 0;
      const uint8_t *data = nullptr;
      uint32_t size = 0;
      if (!got[(size_t)i] && rnet_session_state_take_ready_from(group[i], &slot, &op, &target, &data, &size)) {
        EXPECT_EQ(slot, 0);
        EXPECT_EQ(op, 3);
        EXPECT_EQ(target, 7);
        EXPECT_EQ(size, block.size());
        // The size is compared first, so memcmp never reads past the end of the expected block.
        // The check comes before finish, while the session still holds the data.
        EXPECT_TRUE(size == block.size() && memcmp(data, block.data(), size) == 0) << "guest " << i;
        rnet_session_state_finish(group[i], 0);
        EXPECT_EQ(rnet_session_state_busy(group[i]), 0);
        got[(size_t)i] = true;
      }
      all = all && got[(size_t)i];
    }
    // Blocks in the guests' hands are not enough. Under loss the last acknowledgement can go
    // missing, so pumping goes on until the host counts no receiver as pending.
    return all && rnet_session_state_pending_receivers(host) == 0;
  };
  ASSERT_TRUE(group.PumpUntil(done, &clock, 10, 20000)) << block.size() << " bytes";
  int slot = -1;
  uint8_t op = 0, target = 0;
  const uint8_t *data = nullptr;
  uint32_t size = 0;
  // The host takes its own block as well, with itself, slot 0, as the sender. It stays busy until
  // that copy is finished.
  ASSERT_EQ(rnet_session_state_take_ready_from(host, &slot, &op, &target, &data, &size), 1);
  EXPECT_EQ(slot, 0);
  EXPECT_EQ(size, block.size());
  // Without this finish the host would stay busy and the caller's second transfer on the same
  // group could not begin.
  rnet_session_state_finish(host, 0);
  EXPECT_EQ(rnet_session_state_busy(host), 0);
  EXPECT_EQ(rnet_session_state_take_ready(host, &op, &target, &data, &size), 0);
}

TEST(RnetSessionState, BlocksArriveWholeUnderLoss) {
  // These guards live for the whole test, so the sessions of each case are created, started and
  // pumped under the 20 percent loss.
  ScopedEnv loss("RNET_SIM_LOSS_PCT", "20"), latency("RNET_SIM_LATENCY_MS", nullptr),
      jitter("RNET_SIM_JITTER_MS", nullptr), seed("RNET_SIM_SEED", nullptr);
  // The sizes sit on chunk edges. With chunks of 1120 bytes, 3360 is exactly three, while 3361
  // needs a fourth that carries one byte. The other cases cover a single byte, the largest block
  // allowed and three seats.
  struct Case {
    int seats;
    size_t size;
  } cases[] = {{2, 1}, {2, 3360}, {2, 3361}, {2, RNET_STATE_MAX_BYTES}, {3, 3361}, {3, 300000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(std::to_string(c.seats) + " seats, " + std::to_string(c.size) + " bytes");
    FakeClock clock;
    SessionGroup group(c.seats);
    ASSERT_TRUE(group.Start());
    // A begin before the session runs is refused, so the handshake has to complete first.
    ASSERT_TRUE(group.PumpUntil([&] { return group.AllRunning(); }, &clock));
    // The first block is seeded with its size and the second with 99, so they share a length but
    // not their content; in the longer cases, bytes left over from the first would fail the
    // compare.
    TransferToEveryGuest(group, clock, Pattern(c.size, (uint32_t)c.size));
    // A second transfer in the same match takes a new id and arrives too.
    TransferToEveryGuest(group, clock, Pattern(c.size, 99));
  }
}

// Three seats go through a probe twice. With answers {1, 1} the exchange ends there; with {1, 0}
// the combined answer is 0, seat 2 alone gets the block, and a second probe shows that both guests
// are free again.
TEST(RnetSessionState, ProbeThatEveryGuestMatchesSkipsTheTransfer) {
  struct Case {
    std::vector<int> have;  // each guest's answer
    int all_match;
  } cases[] = {{{1, 1}, 1}, {{1, 0}, 0}};
  for (const Case &c : cases) {
    FakeClock clock;
    SessionGroup group(3);
    ASSERT_TRUE(group.Start());
    ASSERT_TRUE(group.PumpUntil([&] { return group.AllRunning(); }, &clock));
    RNetSession *host = group[0];
    // The probe only describes a block by size and checksum. No data is compared here, so the
    // checksum can be an arbitrary number that the guests must see unchanged.
    ASSERT_EQ(rnet_session_state_probe(host, 1, 4, 5000, 0xabcd1234u), 0);
    EXPECT_EQ(rnet_session_state_probe(host, 1, 4, 5000, 0xabcd1234u), -1) << "a probe still waits";
    std::vector<bool> answered(3, false);
    // Starting at -1 keeps a result that was never written from passing as a yes or a no.
    int all = -1;
    ASSERT_TRUE(group.PumpUntil(
        [&] {
          for (int i = 1; i < 3; i++) {
            uint8_t op = 0, target = 0;
            uint32_t size = 0, sum = 0;
            // Each guest replies once; the flag keeps a later pass from checking and answering
            // again.
            if (!answered[(size_t)i] && rnet_session_state_probe_pending(group[i], &op, &target, &size, &sum)) {
              EXPECT_EQ(op, 1);
              EXPECT_EQ(target, 4);
              EXPECT_EQ(size, 5000u);
              EXPECT_EQ(sum, 0xabcd1234u);
              EXPECT_EQ(rnet_session_state_busy(group[i]), 1);
              // The table has no entry for the host, so seat i reads index i - 1: seat 2 answers
              // with have[1].
              rnet_session_state_probe_reply(group[i], c.have[(size_t)i - 1]);
              answered[(size_t)i] = true;
            }
          }
          return rnet_session_state_probe_take_reply(host, &all) == 1;
        },
        &clock));
    EXPECT_EQ(all, c.all_match);
    int match = -1;
    // The single answers can still be read after the combined one was taken, until probe_finish.
    // This is how the host learns which seats need the block.
    EXPECT_EQ(rnet_session_state_probe_take_reply_from(host, 2, &match), 1);
    EXPECT_EQ(match, c.have[1]);
    rnet_session_state_probe_finish(host);
    EXPECT_EQ(rnet_session_state_busy(host), 0);
    if (c.all_match) {
      // op 1 with a yes ends the guests' side at once.
      for (int i = 1; i < 3; i++) EXPECT_EQ(rnet_session_state_busy(group[i]), 0) << i;
    } else {
      // The guest that lacks the block waits for it and gets it alone: the
      // one whose copy matched starts no transfer and answers the next probe.
      Bytes block = Pattern(5000, 5);
      // The last argument is a mask of receiving seats: 1u << 2 is 4, seat 2 alone. Op, target and
      // size repeat those of the probe.
      ASSERT_EQ(rnet_session_state_begin_to(host, 1, 4, block.data(), (uint32_t)block.size(), 1u << 2), 0);
      EXPECT_TRUE(group.PumpUntil(
          [&] {
            // Checked on each pass, not only at the end, so a transfer that starts at seat 1 and
            // goes away again is caught too.
            EXPECT_EQ(rnet_session_state_inbound_mask(group[1]), 0u);
            return rnet_session_state_pending_receivers(host) == 0;
          },
          &clock));
      EXPECT_EQ(rnet_session_state_take_ready(group[2], nullptr, nullptr, nullptr, nullptr), 1);
      EXPECT_EQ(rnet_session_state_take_ready(group[1], nullptr, nullptr, nullptr, nullptr), 0);
      // Both ends finish before the next probe, since an unfinished transfer keeps a session busy.
      rnet_session_state_finish(group[2], 0);
      rnet_session_state_finish(host, 0);
      ASSERT_EQ(rnet_session_state_probe(host, 2, 0, 0, 7), 0);
      EXPECT_TRUE(group.PumpUntil(
          [&] {
            for (int i = 1; i < 3; i++)
              if (rnet_session_state_probe_pending(group[i], nullptr, nullptr, nullptr, nullptr))
                rnet_session_state_probe_reply(group[i], 1);
            return rnet_session_state_probe_take_reply(host, &all) == 1;
          },
          &clock))
          << "every guest answers the probe after the transfer";
      EXPECT_EQ(rnet_session_state_begin_to(host, 1, 4, block.data(), (uint32_t)block.size(), 1u << 5), -1)
          << "no receiver";
    }
  }
}

// A guest whose only peer is a raw socket speaking as the host.
struct Guest : netplay_test::RawLinkedSession {
  // The handshake is fed in the constructor, so a test starts with seat 1 of 2 already running.
  Guest() : RawLinkedSession(2, 1) { Feed(netplay_test::HostHelloAndStart()); }
  static Bytes Begin(uint32_t id, uint32_t size, uint32_t sum, uint8_t op = 3) {
    return netplay_test::Encode(
        [&](uint8_t *p, size_t c) { return rnet_proto_encode_state_begin(p, c, kTag, 1, 0, op, 9, id, size, sum); });
  }
  // Nothing here checks the offset or the length, which lets a test send chunks that a real sender
  // would not.
  static Bytes Chunk(uint32_t id, uint32_t offset, const Bytes &data) {
    return netplay_test::Encode([&](uint8_t *p, size_t c) {
      return rnet_proto_encode_state_chunk(p, c, kTag, 1, 0, id, offset, data.data(), (int)data.size());
    });
  }
  // Reading also clears: a call returns only the acknowledgements sent since the one before, so
  // each expectation covers the latest feed alone.
  std::vector<uint32_t> Acks() {
    std::vector<uint32_t> out;
    for (const RNetMsg &m : Sent(RNET_MSG_STATE_ACK)) out.push_back(m.acked_bytes);
    return out;
  }
};

// A sender that missed the last acknowledgement repeats its begin. The guest must answer with the
// full size, 100, so the sender can stop, and must not receive the block a second time.
TEST(RnetSessionState, RepeatedBeginOfAFinishedTransferIsAnsweredWithItsSize) {
  Guest g;
  ASSERT_EQ(rnet_session_is_running(g.s), 1);
  Bytes block = Pattern(100, 3);
  uint32_t sum = rnet_checksum(block.data(), block.size());
  g.Sent(RNET_MSG_STATE_ACK);
  g.Feed({Guest::Begin(5, 100, sum)});
  EXPECT_EQ(g.Acks(), std::vector<uint32_t>{0});
  // The mask has one bit per sending seat; 1 is bit 0, the host.
  EXPECT_EQ(rnet_session_state_inbound_mask(g.s), 1u);
  // Op 5 is one a guest may send, so it is the running receive that causes the refusal, not the
  // op.
  EXPECT_EQ(rnet_session_state_begin(g.s, 5, 0, block.data(), 100), -1) << "receiving";
  g.Feed({Guest::Chunk(5, 0, block)});
  EXPECT_EQ(g.Acks(), std::vector<uint32_t>{100});
  ASSERT_EQ(rnet_session_state_take_ready(g.s, nullptr, nullptr, nullptr, nullptr), 1);
  rnet_session_state_finish(g.s, 0);
  g.Feed({Guest::Begin(5, 100, sum)});
  EXPECT_EQ(g.Acks(), std::vector<uint32_t>{100});
  EXPECT_EQ(rnet_session_state_inbound_mask(g.s), 0u) << "nothing new starts";
  EXPECT_EQ(rnet_session_state_take_ready(g.s, nullptr, nullptr, nullptr, nullptr), 0);
  // An older id is stale; a newer one starts again.
  g.Feed({Guest::Begin(4, 100, sum)});
  EXPECT_TRUE(g.Acks().empty());
  g.Feed({Guest::Begin(6, 100, sum)});
  EXPECT_EQ(g.Acks(), std::vector<uint32_t>{0});
}

TEST(RnetSessionState, ChunksOffTheGridOrWithAWrongChecksumNeverComplete) {
  Guest g;
  Bytes block = Pattern(2000, 4);
  uint32_t sum = rnet_checksum(block.data(), block.size());
  g.Feed({Guest::Begin(1, 2000, sum ^ 1)});
  // 2000 bytes make two chunks: 1120 at offset 0 and the remaining 880 at offset 1120.
  Bytes first(block.begin(), block.begin() + 1120), rest(block.begin() + 1120, block.end());
  // The chunks go in reverse order and cover the whole block, so only the checksum, off by one
  // bit, keeps it from being ready.
  g.Feed({Guest::Chunk(1, 1120, rest), Guest::Chunk(1, 0, first)});
  EXPECT_EQ(rnet_session_state_take_ready(g.s, nullptr, nullptr, nullptr, nullptr), 0) << "checksum differs";
  g.Feed({Guest::Begin(2, 2000, sum)});
  // These are the right 1120 bytes for offset 1, so the offset is the only thing wrong with the
  // chunk.
  Bytes skewed(block.begin() + 1, block.begin() + 1121);
  g.Feed({Guest::Chunk(2, 1, skewed), Guest::Chunk(2, 1120, rest)});
  EXPECT_EQ(rnet_session_state_take_ready(g.s, nullptr, nullptr, nullptr, nullptr), 0);
  // The chunk at offset 0 fills the gap and completes the block; the refused one has left no trace
  // in the data.
  g.Feed({Guest::Chunk(2, 0, first)});
  const uint8_t *data = nullptr;
  uint32_t size = 0;
  ASSERT_EQ(rnet_session_state_take_ready(g.s, nullptr, nullptr, &data, &size), 1);
  EXPECT_TRUE(size == 2000 && memcmp(data, block.data(), size) == 0);
}

TEST(RnetSessionState, Refusals) {
  FakeClock clock;
  SessionGroup group(2);
  Bytes block(10, 1);
  EXPECT_EQ(rnet_session_state_begin(group[0], 3, 0, block.data(), 10), -1) << "not running";
  ASSERT_TRUE(group.Start());
  ASSERT_TRUE(group.PumpUntil([&] { return group.AllRunning(); }, &clock));
  EXPECT_EQ(rnet_session_state_begin(group[0], 3, 0, block.data(), 0), -1);
  EXPECT_EQ(rnet_session_state_begin(group[0], 3, 0, nullptr, 10), -1);
  // The ops are split by role: the same call with op 3 is the host's, and op 5 belongs to a
  // guest's upload.
  EXPECT_EQ(rnet_session_state_begin(group[0], 5, 0, block.data(), 10), -1) << "op 5 is a guest's";
  EXPECT_EQ(rnet_session_state_begin(group[1], 3, 0, block.data(), 10), -1) << "op 3 is the host's";
  EXPECT_EQ(rnet_session_state_probe(group[1], 1, 0, 10, 1), -1) << "guests do not probe";
  EXPECT_EQ(rnet_session_state_probe(group[0], 5, 0, 10, 1), -1);
  EXPECT_EQ(rnet_session_state_probe(group[0], 1, 0, RNET_STATE_MAX_BYTES + 1u, 1), -1);
  // A guest's upload reaches the host only in a flow the host opened for
  // that seat.
  EXPECT_EQ(rnet_session_state_expect_upload(group[1], 0), -1) << "only the host opens one";
  EXPECT_EQ(rnet_session_state_expect_upload(group[0], 0), -1) << "not from its own seat";
  // The begin succeeds on the guest, which cannot tell whether the host has opened a flow. The
  // refusal happens when the datagram reaches the host.
  ASSERT_EQ(rnet_session_state_begin(group[1], 5, 2, block.data(), 10), 0);
  // Taken as a baseline, because the check needs the count to rise, not to have a certain value.
  const uint32_t refused = rnet_session_refused_datagrams(group[0]);
  group.PumpUntil([&] { return rnet_session_refused_datagrams(group[0]) > refused; }, &clock);
  EXPECT_GT(rnet_session_refused_datagrams(group[0]), refused) << "an upload nobody asked for";
  EXPECT_EQ(rnet_session_state_inbound_mask(group[0]), 0u);
  // The guest has to drop its refused upload first; a begin while one is still open returns -1, as
  // the check further down shows.
  rnet_session_state_finish_from(group[1], 1, 0);
  ASSERT_EQ(rnet_session_state_expect_upload(group[0], 1), 0);
  ASSERT_EQ(rnet_session_state_begin(group[1], 5, 2, block.data(), 10), 0);
  EXPECT_EQ(rnet_session_state_begin(group[1], 5, 2, block.data(), 10), -1) << "one at a time";
  int slot = -1;
  uint8_t op = 0;
  ASSERT_TRUE(group.PumpUntil(
      [&] { return rnet_session_state_take_ready_from(group[0], &slot, &op, nullptr, nullptr, nullptr) == 1; },
      &clock));
  EXPECT_EQ(slot, 1);
  EXPECT_EQ(op, 5);
}

// A spectator speaks with its relay slot (up to 255); a probe's mask of
// replied seats has bits for seats 0..7 only. A spectator whose slot has no
// bit there takes the probe whatever the mask holds; one whose slot has a
// bit that is set has replied already.
TEST(RnetSessionState, ASpectatorsRelaySlotIsNoShiftCount) {
  // Shifting a 32-bit value by 32 or 64 is undefined in C++, and a processor that uses only the
  // low five bits of the count lands on bit 0. Mask 0x01 would then make those spectators look as
  // if they had replied. Slot 3 does have a bit, 1 << 3 = 0x08, so there the mask decides.
  struct Case {
    uint8_t relay, replied;
    bool taken;
  } cases[] = {{32, 0x01, true}, {64, 0x01, true}, {200, 0xFF, true}, {3, 0x08, false}, {3, 0x01, true}};
  for (const Case &k : cases) {
    SCOPED_TRACE(testing::Message() << "relay slot " << (int)k.relay << " mask " << (int)k.replied);
    netplay_test::RawPeer host;
    // A local slot equal to the number of seats, here 2 of 2, makes the session a spectator.
    RNetSessionConfig c = netplay_test::SessionConfig(2, 2);
    c.relay_slot = k.relay;
    RNetSessionHooks h = netplay_test::QuietHooks();
    RNetSession *s = rnet_session_create(&c, &h);
    ASSERT_NE(s, nullptr);
    ASSERT_EQ(rnet_session_start_lan(s, "127.0.0.1:0", netplay_test::Loopback(host.port()).c_str()), 0);
    const std::vector<Bytes> start = netplay_test::HostHelloAndStart();
    const Bytes probe = netplay_test::Encode([&](uint8_t *p, size_t n) {
      return rnet_proto_encode_state_probe_ex(p, n, kTag, 1, 0, 0, 255, 0, 0x1234, k.replied);
    });
    // Sent and pumped one at a time, so that HELLO is handled before START and the session runs by
    // the time the probe comes.
    for (const Bytes *d : {&start[0], &start[1], &probe}) {
      host.SendTo(netplay_test::SessionPort(s), *d);
      rnet_session_wait_recv(s, 1000);
      rnet_session_pump(s);
    }
    EXPECT_EQ(rnet_session_state_probe_pending(s, nullptr, nullptr, nullptr, nullptr), k.taken ? 1 : 0);
    rnet_session_destroy(s);
  }
}

}  // namespace
