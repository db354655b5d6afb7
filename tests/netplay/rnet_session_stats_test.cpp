// Session statistics: a fresh session, a spectator's ready mask, the
// host-authority backlog, and the remote lead and ages of a running pair.
#include <gtest/gtest.h>

#include <string>

#include "netplay/rnet_session.h"
#include "support/netplay_peers.h"

namespace {

using netplay_test::FakeClock;
using netplay_test::Loopback;
using netplay_test::RawPeer;
using netplay_test::SessionConfig;
using netplay_test::SessionGroup;

// Reads a session's statistics through one helper and compares them with a state the test has set
// up. That state comes from a session that never hears its peer, from fields written directly into
// a session, or from a real pair where one seat runs ahead of the other on a fake clock.
RNetSessionStats Stats(const RNetSession *s) {
  RNetSessionStats st;
  // A field that the call leaves unwritten shows up as 0xAB bytes instead of a believable 0 or -1.
  memset(&st, 0xAB, sizeof(st));
  rnet_session_get_stats(s, &st);
  return st;
}

TEST(RnetSessionStats, AFreshSessionHasHeardNothing) {
  FakeClock clock;
  RawPeer peer;
  RNetSessionConfig c = SessionConfig(3, 1);
  RNetSessionHooks h = netplay_test::QuietHooks();
  RNetSession *s = rnet_session_create(&c, &h);
  ASSERT_NE(s, nullptr);
  ASSERT_EQ(rnet_session_start_lan(s, "127.0.0.1:0", Loopback(peer.port()).c_str()), 0);
  // The 500 ms must not appear as an age: with nothing heard, the peer age stays 0 and the slot
  // ages stay -1.
  clock.Advance(500);
  RNetSessionStats st = Stats(s);
  EXPECT_EQ(st.running, 0u);
  EXPECT_EQ(st.peer_rx_age_ms, 0u);
  EXPECT_EQ(st.remote_lead, 0);
  EXPECT_EQ(st.remote_tip, 0u);
  EXPECT_EQ(st.slots, 3);
  EXPECT_EQ(st.local_slot, 1);
  EXPECT_EQ(st.delay, 2);
  for (int k = 0; k < RNET_SLOTS_MAX; k++) EXPECT_EQ(st.slot_rx_age_ms[k], -1) << k;
  EXPECT_STREQ(st.ice_path, "lan");
  EXPECT_EQ(st.backlog, -1) << "no host authority";
  EXPECT_EQ(st.ready_mask, 1u << 1) << "only the local player's own seat";
  EXPECT_EQ(st.state_busy, 0u);
  rnet_session_destroy(s);

  // For a null session the whole struct must be cleared, since it is compared byte by byte with a
  // zeroed one.
  RNetSessionStats none = Stats(nullptr);
  RNetSessionStats zero;
  memset(&zero, 0, sizeof(zero));
  EXPECT_EQ(memcmp(&none, &zero, sizeof(zero)), 0);
  rnet_session_get_stats(nullptr, nullptr);
}

TEST(RnetSessionStats, SpectatorReadyMaskAndAHostAuthorityHostsBacklog) {
  RawPeer peer;
  RNetSessionHooks h = netplay_test::QuietHooks();
  RNetSessionConfig watch = SessionConfig(2, 2);
  watch.relay_slot = 5;
  RNetSession *spectator = rnet_session_create(&watch, &h);
  ASSERT_NE(spectator, nullptr);
  EXPECT_EQ(Stats(spectator).ready_mask, 0u) << "no seat ready yet, none of them its own";
  // The ready flag is written directly, which spares the test a real handshake with seat 1.
  spectator->ready[1] = 1;
  EXPECT_EQ(Stats(spectator).ready_mask, 1u << 1);
  rnet_session_destroy(spectator);

  RNetSessionConfig host = SessionConfig(2, 0);
  host.host_authority = 1;
  RNetSession *s = rnet_session_create(&host, &h);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(Stats(s).backlog, -1) << "the guest has not acknowledged yet";
  // The backlog is the host's tick less the guest's acknowledged one: 30 - 21 = 9. It stays -1
  // until ack_known is set.
  s->sim_tick = 30;
  s->input.ack_known[1] = 1;
  s->input.slot_ack[1] = 21;
  EXPECT_EQ(Stats(s).backlog, 9);
  EXPECT_EQ(Stats(s).host_authority, 1u);
  rnet_session_destroy(s);
}

TEST(RnetSessionStats, ARunningPairReportsLeadAgesAndStalls) {
  FakeClock clock;
  SessionGroup group(2);
  ASSERT_TRUE(group.Start());
  ASSERT_TRUE(group.PumpUntil([&] { return group.AllRunning(); }, &clock));
  // Seat 1 runs ahead as far as seat 0's rows and confirmations let it;
  // seat 0 stays on tick 0.
  for (int i = 0; i < 10; i++) {
    group.PumpAll();
    clock.Advance(10);
    rnet_session_try_admit(group[0], 0);
    // Seat 1 advances only when admitted, so its tick equals the number of its admits, which the
    // last check relies on.
    if (rnet_session_try_admit(group[1], rnet_session_sim_tick(group[1]))) rnet_session_advance(group[1]);
  }
  const uint32_t ahead = rnet_session_sim_tick(group[1]);
  ASSERT_GE(ahead, 1u);
  uint32_t tip = 0;
  // With a delay of 2, input from seat 1's last admitted tick, ahead - 1, belongs to tick ahead +
  // 1. Pumping goes on until that row has reached seat 0.
  ASSERT_TRUE(group.PumpUntil([&] { return rnet_session_remote_tip(group[0], 1, &tip) && tip >= ahead + 1; }, &clock));
  clock.Advance(40);
  RNetSessionStats st = Stats(group[0]);
  EXPECT_EQ(st.running, 1u);
  EXPECT_EQ(st.sim_tick, 0u);
  EXPECT_EQ(st.remote_tip, tip);
  // The lead is measured from seat 0's own tick, which is still 0, so it equals the tip.
  EXPECT_EQ(st.remote_lead, (int32_t)tip);
  // Nothing is pumped after the 40 ms step, so the age is at least 40, and more if the last
  // datagram came earlier.
  EXPECT_GE(st.peer_rx_age_ms, 40u);
  EXPECT_EQ((uint64_t)st.slot_rx_age_ms[1], st.peer_rx_age_ms);
  EXPECT_EQ(st.slot_rx_age_ms[0], -1);
  // Bits 0 and 1 stand for the two seats: 1 + 2 = 3.
  EXPECT_EQ(st.ready_mask, 3u);
  EXPECT_GT(st.packets_rx, 0u);
  EXPECT_GT(st.input_sends, 0u);

  // Seat 1 now waits on seat 0: the open stall grows with the clock.
  ASSERT_EQ(rnet_session_try_admit(group[1], rnet_session_sim_tick(group[1])), 0);
  // No admit is tried after this step, so the 250 ms must come from the stall that is still open.
  clock.Advance(250);
  RNetSessionStats waiting = Stats(group[1]);
  EXPECT_NE(waiting.stall_reason, (uint32_t)RNET_STALL_OK);
  EXPECT_GE(waiting.consecutive_stalls, 1u);
  EXPECT_GE(waiting.stall_ms, 250u);
  EXPECT_GE(waiting.stall_max_ms, waiting.stall_ms);
  EXPECT_EQ(waiting.admits, ahead);
}

}  // namespace
