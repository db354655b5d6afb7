// The game's rollback glue: the snapshot depth setting, the frame's input
// word, the row sanitizer, and an episode on the headless harness that
// replays frames undrawn and takes back the sound they made.
#include "netplay/snes_netplay_rb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "host/host_test_env.h"
#include "netplay/rnet_protocol.h"
#include "netplay/rnet_session.h"
#include "netplay/snes_state_digest.h"
#include "runtime/audio_render.h"
#include "runtime/common_rtl.h"
#include "snes/snes.h"
#include "support/harness.h"
#include "support/netplay_peers.h"
#include "support/testdata.h"

namespace {

using hostenv::ScopedEnv;
using netplay_test::SessionConfig;
using netplay_test::SessionGroup;

TEST(SnesNetplayRb, SnapshotDepthSetting) {
  struct Case {
    const char *snes, *rnet;
    uint32_t depth;
  } cases[] = {
      {"15", nullptr, 96},   {"241", nullptr, 96}, {"4x", nullptr, 96}, {"", nullptr, 96},
      {"16", nullptr, 16},   {"240", nullptr, 240}, {"", "100", 96},    {nullptr, "100", 100},
      {nullptr, nullptr, 96}, {" 20", nullptr, 96},
  };
  // The accepted range is 16 to 240 inclusive: 15 and 241 drop to the default of 96 and are not
  // clamped to the nearest bound. The whole string has to be a number, so "4x" and " 20" give 96
  // too. With the SNES variable unset, the RNET one decides, as in the row that yields 100.
  for (const Case &c : cases) {
    SCOPED_TRACE(std::string(c.snes ? c.snes : "(unset)") + " / " + (c.rnet ? c.rnet : "(unset)"));
    ScopedEnv snes("SNES_RB_SNAP_DEPTH", c.snes);
    ScopedEnv rnet("RNET_RB_SNAP_DEPTH", c.rnet);
    EXPECT_EQ(snes_netplay_rb_snap_depth_setting(), c.depth);
  }
}

TEST(SnesNetplayRb, InputWordAndSanitizedRows) {
  // Each pad takes twelve bits: 0x123 lands in bits 0 to 11 and 0xABC in bits 12 to 23, under a
  // fixed top byte of 0xC0. With one slot, or a null slot count, the second pad's bits stay zero,
  // giving 0xC0000123.
  const uint16_t pads[8] = {0x123, 0xABC, 0x555, 0, 0, 0, 0, 0};
  uint32_t one = 1, two = 2, three = 3;
  EXPECT_EQ(snes_netplay_rb_pack_word(pads, &two), 0xC0ABC123u);
  EXPECT_EQ(snes_netplay_rb_pack_word(pads, &three), 0xC0ABC123u) << "seat 2 never enters the word";
  EXPECT_EQ(snes_netplay_rb_pack_word(pads, &one), 0xC0000123u);
  EXPECT_EQ(snes_netplay_rb_pack_word(pads, nullptr), 0xC0000123u);
  struct Case {
    uint16_t in, out;
  } cases[] = {{0xFFFF, 0}, {0xF123, 0x123}, {0x0FFF, 0xFFF}, {0, 0}};
  // The full word 0xFFFF is a special case that becomes 0. Masking alone would leave 0xFFF, which
  // is a legal value and passes through in the third row. Other words just lose their top four
  // bits, so 0xF123 becomes 0x123.
  for (const Case &c : cases) {
    RNetInputRow row = {};
    row.buttons = c.in;
    row.stick_x = 5;
    row.stick_y = -3;
    row.extra[0] = 7;
    // Unlike the sticks and extra[0], this byte must come through unchanged.
    row.extra[1] = 9;
    snes_netplay_rb_sanitize_row(nullptr, 1, &row);
    EXPECT_EQ(row.buttons, c.out) << std::hex << c.in;
    EXPECT_EQ(row.stick_x, 0);
    EXPECT_EQ(row.stick_y, 0);
    EXPECT_EQ(row.extra[0], 0);
    EXPECT_EQ(row.extra[1], 9);
  }
}

// What the replay hook saw.
struct Replays {
  int frames = 0;
  int drawn = 0;     // run with the don't-draw flag clear
  int audible = 0;   // run as a frame whose sounds may play
};
Replays s_replays;

void ReplayFrame(uint32_t input, uint32_t, int *) {
  s_replays.frames++;
  // Both flags are read before the frame runs, as the caller left them. A missing g_snes counts as
  // drawn, so it fails the test's zero check.
  if (!g_snes || !g_snes->frame_skip) s_replays.drawn++;
  if (!RtlRepeatedFrame()) s_replays.audible++;
  RtlRunFrame(input);
}

uint16_t s_published[8];
// The pads are kept here until step packs them into the input word; count must not exceed the
// eight entries.
void Publish(uint32_t, const uint16_t *pads, int count) { memcpy(s_published, pads, sizeof(uint16_t) * (size_t)count); }

// Bit 0 flips every eight ticks: 24 to 31 give 0x81, 32 to 39 give 0x80. The value fits in one
// byte, which is why the sampler can send a zero high byte.
uint16_t PeerPad(uint32_t tick) { return (uint16_t)(0x80u | (tick / 8 % 2)); }

TEST(SnesNetplayRb, AnEpisodeReplaysUndrawnAndTakesBackItsSound) {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("two_pads")));
  SessionGroup group(2, [](int slot) { return SessionConfig(2, slot, 2); },
                     [](int slot) {
                       RNetSessionHooks h = netplay_test::QuietHooks();
                       if (slot == 1)
                         h.sample_local = [](uint32_t tick, RNetWireRow *out, void *) {
                           out->len = 2;
                           out->payload[0] = (uint8_t)PeerPad(tick + 2);
                           out->payload[1] = 0;
                         };
                       return h;
                     });
  ASSERT_TRUE(group.Start());
  ASSERT_TRUE(group.PumpUntil([&] { return group.AllRunning(); }, nullptr));
  RNetSession *session = group[0], *peer = group[1];
  uint32_t seat = 0, slots = 2, delay = 2, prediction = 0;
  // The binding holds pointers to these locals, so they have to outlive it.
  SnesNetplayRbBinding binding = {&session, &seat, &slots, &delay, &prediction, 0, Publish, nullptr};
  snes_netplay_rb_set_replay_frame(ReplayFrame);
  snes_netplay_rb_bind(&binding);
  ASSERT_EQ(snes_netplay_rb_start(), 1);
  EXPECT_EQ(snes_netplay_rb_snap_depth(), 96u);

  uint32_t peer_sim = 0;
  bool replay_checked = false;
  auto step = [&] {
    // Keeps the peer ahead of the live side: at sim tick 0 it prepares ticks 0 to 4, whose inputs,
    // sampled two ticks ahead, reach tick 6.
    while (peer_sim + 2 <= snes_netplay_rb_sim_tick() + 6) {
      rnet_session_set_sim_tick(peer, peer_sim);
      rnet_session_prepare_local_tip(peer, peer_sim++);
    }
    group.PumpAll();
    RtlAudioTrim(0);  // the device that would play the ring
    // Replays run inside the poll below, so the count and the cursor must be taken before it to
    // show what it changed.
    const int replayed = s_replays.frames;
    const uint32_t cursor = RtlAudioProducerCursor();
    const int admitted = snes_netplay_rb_poll_admit();
    if (s_replays.frames != replayed) {
      EXPECT_EQ(RtlAudioProducerCursor(), cursor) << "the replayed frames' sound is taken back";
      EXPECT_EQ(g_snes->frame_skip, 0) << "the don't-draw flag is put back";
      EXPECT_FALSE(RtlRepeatedFrame()) << "live frames may start sounds again";
      replay_checked = true;
    }
    if (admitted) {
      // Polling comes first because Publish fills s_published; finishing the frame comes after it
      // has run.
      RtlRunFrame(snes_netplay_rb_pack_word(s_published, &slots));
      snes_netplay_rb_finish_frame();
      // The peer started from the same state: its boot digest agrees.
      if (snes_netplay_rb_sim_tick() == 1) rnet_session_send_rb_frame_commit(peer, 0, snes_state_digest(0));
    }
  };
  // The step limit turns a stalled session into a failed assertion instead of an endless loop.
  for (int i = 0; i < 2000 && snes_netplay_rb_sim_tick() < 40; i++) step();
  ASSERT_EQ(snes_netplay_rb_sim_tick(), 40u);
  // Shows that live frames do move the cursor; otherwise the unchanged cursor checked after a
  // replay would prove nothing.
  const uint32_t cursor = RtlAudioProducerCursor();
  for (int i = 0; i < 2000 && snes_netplay_rb_sim_tick() < 44; i++) step();
  EXPECT_NE(RtlAudioProducerCursor(), cursor) << "live frames make sound";
  EXPECT_EQ(s_replays.frames, 0);

  // The peer opens an episode over 30..38 and sends its rows.
  rnet_session_send_rb_sync(peer, 9, 32, 30, 38, 1, 1, 0);
  std::vector<RNetInputRow> rows;
  for (uint32_t t = 30; t <= 38; t++) {
    RNetInputRow r = {};
    r.tick = t;
    // The same function fed the live samples, so these rows repeat the peer's earlier inputs.
    r.buttons = PeerPad(t);
    r.present = 1;
    rows.push_back(r);
  }
  rnet_session_send_rb_seal_rows(peer, 9, 30, 38, 1, 0, rows.data(), (int)rows.size());
  for (int i = 0; i < 2000 && !replay_checked; i++) step();
  ASSERT_TRUE(replay_checked);
  // Ticks 30 to 38 inclusive make nine frames, each replayed once.
  EXPECT_EQ(s_replays.frames, 9);
  EXPECT_EQ(s_replays.drawn, 0) << "no replayed frame is drawn";
  EXPECT_EQ(s_replays.audible, 0) << "no replayed frame starts a mod's sound";
  EXPECT_EQ(snes_netplay_rb_episode_count(), 1u);

  // Shut down while the binding's locals still exist, then drop the binding and the hook.
  snes_netplay_rb_shutdown();
  snes_netplay_rb_bind(nullptr);
  snes_netplay_rb_set_replay_frame(nullptr);
  EXPECT_EQ(snes_netplay_rb_sim_tick(), 0u);
}

}  // namespace
