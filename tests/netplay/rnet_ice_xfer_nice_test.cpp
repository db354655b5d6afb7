// The blob channel and the round-trip probe over libnice on 127.0.0.1: two
// channels move large blobs both ways at once, and a probe with TURN
// (coturn on 127.0.0.1) that cannot connect restarts relay-only once.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#include "netplay/rnet_ice_rtt.h"
#include "netplay/rnet_ice_xfer.h"
#include "support/ice_link.h"

namespace {

using ice_test::SignalQueue;

// Runs the blob channel and the round-trip probe with real agents, one test each. The blob test
// pumps two channels in one thread and carries their signals across until both blobs have arrived
// and both senders are idle, or one side has failed. The probe test withholds all signals, so the
// only way forward is the restart with relay candidates, whose timing it brackets. Both objects
// work only while pumped, and their close functions take the address of the pointer.
void Carry(SignalQueue *from, RNetIceXfer *to) {
  while (!from->signals.empty()) {
    RNetIceSignal s = ice_test::AsRemote(from->signals.front());
    from->signals.pop_front();
    rnet_ice_xfer_push_signal(to, &s);
  }
}

// A linear congruential generator that wraps at 32 bits. The top byte is used because the low bits
// repeat after short periods. With seed 1 the first x is 1015568748, which gives the byte 60. The
// same seed always gives the same blob.
std::vector<uint8_t> Blob(size_t n, uint32_t seed) {
  std::vector<uint8_t> b(n);
  uint32_t x = seed;
  for (size_t i = 0; i < n; i++) {
    x = x * 1664525u + 1013904223u;
    b[i] = (uint8_t)(x >> 24);
  }
  return b;
}

TEST(IceXferNice, SixMebibytesGoEachWayAtOnceAndArriveIntact) {
  SignalQueue qa, qb;
  RNetIceConfig ca = {}, cb = {};
  ca.bind_address = cb.bind_address = "127.0.0.1";
  ca.offerer = 1;
  RNetIceXfer *a = nullptr, *b = nullptr;
  // The 8 MiB given to both channels leaves room above the 6 MiB blobs.
  ASSERT_EQ(rnet_ice_xfer_open(&a, &ca, ice_test::QueueSignal, &qa, 8u << 20), 0);
  ASSERT_EQ(rnet_ice_xfer_open(&b, &cb, ice_test::QueueSignal, &qb, 8u << 20), 0);
  const size_t kSize = 6u << 20;
  std::vector<uint8_t> to_b = Blob(kSize, 1), to_a = Blob(kSize, 2);
  // The channels get malloc copies, which the test does not free after queueing. The vectors stay
  // behind for the comparison at the end.
  uint8_t *pa = (uint8_t *)malloc(kSize), *pb = (uint8_t *)malloc(kSize);
  memcpy(pa, to_b.data(), kSize);
  memcpy(pb, to_a.data(), kSize);
  ASSERT_EQ(rnet_ice_xfer_queue_blob(a, pa, kSize), 0);
  ASSERT_EQ(rnet_ice_xfer_queue_blob(b, pb, kSize), 0);

  uint8_t *got_a = nullptr, *got_b = nullptr;
  uint64_t size_a = 0, size_b = 0;
  bool done = ice_test::WaitFor(
      [&] {
        // Twenty rounds for each check of the condition, so that throughput does not hang on the
        // pause between checks.
        for (int i = 0; i < 20; i++) {
          rnet_ice_xfer_pump(a);
          rnet_ice_xfer_pump(b);
          Carry(&qa, b);
          Carry(&qb, a);
        }
        // Skipped once a blob is held, so that a second take cannot overwrite the pointer.
        if (!got_a) rnet_ice_xfer_take_blob(a, &got_a, &size_a);
        if (!got_b) rnet_ice_xfer_take_blob(b, &got_b, &size_b);
        // Arrival alone is not enough: both senders must also be idle before the channels may be
        // closed. A failure ends the wait early instead of using up the minute.
        return (got_a && got_b && rnet_ice_xfer_send_idle(a) && rnet_ice_xfer_send_idle(b)) ||
               rnet_ice_xfer_failed(a, nullptr, 0) || rnet_ice_xfer_failed(b, nullptr, 0);
      },
      60000);
  char fail_a[RNET_XFER_FAIL_TEXT] = "", fail_b[RNET_XFER_FAIL_TEXT] = "";
  // Since done is also true after a failure, the failures are checked first, and their text shows
  // the cause.
  EXPECT_EQ(rnet_ice_xfer_failed(a, fail_a, sizeof(fail_a)), 0) << fail_a;
  EXPECT_EQ(rnet_ice_xfer_failed(b, fail_b, sizeof(fail_b)), 0) << fail_b;
  ASSERT_TRUE(done) << "progress " << rnet_ice_xfer_progress(a) << "% / " << rnet_ice_xfer_progress(b) << "%";
  ASSERT_EQ(size_a, kSize);
  ASSERT_EQ(size_b, kSize);
  // The names tell the direction: a received the blob queued on b, which was filled from to_a.
  EXPECT_EQ(memcmp(got_a, to_a.data(), kSize), 0);
  EXPECT_EQ(memcmp(got_b, to_b.data(), kSize), 0);
  char path[16];
  rnet_ice_xfer_path(a, path, sizeof(path));
  EXPECT_STREQ(path, "host");
  free(got_a);
  free(got_b);
  rnet_ice_xfer_close(&a);
  rnet_ice_xfer_close(&b);
  EXPECT_EQ(a, nullptr);
}

TEST(IceRttNice, ProbeWithTurnThatCannotConnectRestartsRelayOnlyOnce) {
  ice_test::TurnServer turn;
  ASSERT_TRUE(turn.ready()) << "coturn did not start on 127.0.0.1";
  // The probe starts without the relay-only setting, so finding it set later proves the restart.
  RNetIceConfig c = turn.Config(true, false);
  SignalQueue out;  // never delivered: the probe cannot connect
  RNetIceRtt *rtt = nullptr;
  testing::internal::CaptureStderr();
  ASSERT_EQ(rnet_ice_rtt_open(&rtt, &c, ice_test::QueueSignal, &out), 0);
  // The first 3 s of the clock itself (a scaled wait would reach past the
  // restart): no restart yet.
  bool restarted_early = false;
  for (auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
       !restarted_early && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(std::chrono::milliseconds(2))) {
    rnet_ice_rtt_pump(rtt);
    restarted_early = rnet_ice_agent_is_force_relay(rtt->agent) != 0;
  }
  EXPECT_FALSE(restarted_early) << "no restart before 3.5 s";
  // Together with the 3 s already spent this reaches to about 6 s, well past the restart at 3.5 s.
  EXPECT_TRUE(ice_test::WaitFor(
      [&] {
        rnet_ice_rtt_pump(rtt);
        return rnet_ice_agent_is_force_relay(rtt->agent) != 0;
      },
      3000));
  EXPECT_EQ(rnet_ice_agent_relay_fallback_done(rtt->agent), 1);
  EXPECT_EQ(rtt->relay_restart_done, 1u);
  char path[16];
  rnet_ice_rtt_selected_path(rtt, path, sizeof(path));
  // Even after the restart no peer has answered, so no path can have been selected.
  EXPECT_STREQ(path, "pending");
  rnet_ice_rtt_close(&rtt);
  // Ends the capture and drops the text, which is of no interest here.
  testing::internal::GetCapturedStderr();
}

}  // namespace
