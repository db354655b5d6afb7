// Rewind on the busy test ROM: the ring's set-up from the configuration and
// the environment, opening, the filmstrip's time label and strip image,
// committing an older moment (the machine then follows the plain run from
// there) and an entry corrupted in memory, which changes nothing.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/env_switch.h"
#include "host/snes_rewind.h"
#include "host_test_env.h"
#include "state_tools_util.h"
#include "support/child.h"

namespace {

RtlGameInfo s_game = state_tools::BusyGame();

// Input that depends on the frame number alone, so two runs can be compared frame by frame. The
// low 12 bits change every 3 frames and the next 12 every 5. For frame 7, 7 / 3 = 2 picks 0x080
// and 7 / 5 = 1 picks 0x100, giving 0x100080.
uint32_t Pad(int frame) {
  static const uint16_t kPads[] = {0x000, 0x100, 0x080, 0x001, 0x900, 0x040, 0x010, 0x208};
  return kPads[(frame / 3) % 8] | (uint32_t)kPads[(frame / 5) % 8] << 12;
}

using Wram = std::vector<uint8_t>;
// A copy of the 128 KiB of work RAM, so it keeps its moment while the machine runs on.
Wram WramNow() { return Wram(harness::Wram(), harness::Wram() + 0x20000); }

class Rewind : public testing::Test {
 protected:
  void SetUp() override {
    // The ring is process-wide, so whatever an earlier test left is dropped before the machine
    // boots again.
    snes_rewind_shutdown();
    ASSERT_TRUE(state_tools::BootBusy(&s_game));
  }
  void TearDown() override { snes_rewind_shutdown(); }

  // The ring set up anew with that interval (depth 60).
  static void Configure(const char *interval) {
    // The variable is set just for this call. That is enough, because the interval is read while
    // the ring is being configured.
    hostenv::ScopedEnv env("QUILLFEN_REWIND_INTERVAL", interval);
    // Needed before configuring: a second configure call without a shutdown between them does
    // nothing, and the old interval would stay.
    snes_rewind_shutdown();
    testing::internal::CaptureStderr();
    snes_rewind_configure();
    testing::internal::GetCapturedStderr();
    // A failed assertion here leaves this helper but not the calling test, which goes on with the
    // failure recorded.
    ASSERT_TRUE(snes_rewind_enabled());
  }
  // One frame as the host runs it: picture, then the periodic snapshot.
  static void Frame(int f) {
    harness::RunFrames(1, Pad(f));
    // The picture is handed over before the frame is noted, so that a snapshot taken in the next
    // call carries this frame's picture and not the one before.
    snes_rewind_note_framebuffer(harness::Frame().data(), 256, 224);
    snes_rewind_note_frame();
  }
  // The entries held, found by stepping the filmstrip to the oldest.
  static int EntriesHeld(int interval) {
    // The strip opens with two entries or more, so -1 stands for an empty ring, a single entry or
    // a disabled ring.
    if (!snes_rewind_open()) return -1;
    // 300 steps exceed the depths used by this fixture, and stepping past the oldest entry stays
    // there.
    for (int i = 0; i < 300; i++) snes_rewind_step(-1);
    // The seconds back times 60 are frames, and divided by the interval they are steps from the
    // newest entry. Ten entries at interval 1 end 9/60 s back, which gives 9, plus 1 for the
    // newest itself. The rounding absorbs the float error.
    int held = (int)std::lround(snes_rewind_selected_seconds() * 60 / interval) + 1;
    snes_rewind_close();
    return held;
  }
};

// The history shown is depth * interval / 60: 500 snapshots every 2 frames are 16.7 s. Values from
// the environment are held to 4..240 snapshots and 1..60 frames, while configured ones are taken
// as they are. A depth of "many" therefore reads as 0 and becomes 4, even though 30 was
// configured.
TEST(RewindSetUp, ConfigurationAndEnvironment) {
  struct Case {
    const char *name;
    int enabled, depth, interval;
    std::vector<std::pair<const char *, const char *>> env;
    std::string want;
  } cases[] = {
      {"defaults", 1, 0, 0, {}, "[snes_rewind] 60 snapshots every 6 frames (6.0s of history)\nenabled=1\n"},
      {"depth 1000 gives 240",
       1,
       0,
       0,
       {{"QUILLFEN_REWIND_DEPTH", "1000"}},
       "[snes_rewind] 240 snapshots every 6 frames (24.0s of history)\nenabled=1\n"},
      {"depth 2 gives 4",
       1,
       0,
       0,
       {{"QUILLFEN_REWIND_DEPTH", "2"}},
       "[snes_rewind] 4 snapshots every 6 frames (0.4s of history)\nenabled=1\n"},
      {"a depth that is not a number reads 0",
       1,
       30,
       0,
       {{"QUILLFEN_REWIND_DEPTH", "many"}},
       "[snes_rewind] 4 snapshots every 6 frames (0.4s of history)\nenabled=1\n"},
      {"an empty depth changes nothing",
       1,
       30,
       0,
       {{"QUILLFEN_REWIND_DEPTH", ""}},
       "[snes_rewind] 30 snapshots every 6 frames (3.0s of history)\nenabled=1\n"},
      {"interval 0 gives 1",
       1,
       0,
       0,
       {{"QUILLFEN_REWIND_INTERVAL", "0"}},
       "[snes_rewind] 60 snapshots every 1 frames (1.0s of history)\nenabled=1\n"},
      {"interval 99 gives 60",
       1,
       0,
       0,
       {{"QUILLFEN_REWIND_INTERVAL", "99"}},
       "[snes_rewind] 60 snapshots every 60 frames (60.0s of history)\nenabled=1\n"},
      {"configured depth and interval, not clamped",
       1,
       500,
       2,
       {},
       "[snes_rewind] 500 snapshots every 2 frames (16.7s of history)\nenabled=1\n"},
      {"QUILLFEN_REWIND=0 disables a configured ring", 1, 0, 0, {{"QUILLFEN_REWIND", "0"}}, "enabled=0\n"},
      {"QUILLFEN_REWIND=00 too", 1, 0, 0, {{"QUILLFEN_REWIND", "00"}}, "enabled=0\n"},
      {"QUILLFEN_REWIND=1 keeps it",
       1,
       0,
       0,
       {{"QUILLFEN_REWIND", "1"}},
       "[snes_rewind] 60 snapshots every 6 frames (6.0s of history)\nenabled=1\n"},
      {"switched off in the configuration", 0, 0, 0, {{"QUILLFEN_REWIND", "1"}}, "enabled=0\n"},
  };
  for (const Case &c : cases) {
    // A child process for each row, because environment variables and the ring's settings would
    // otherwise leak from one row into the next.
    ChildResult r = RunInChild([&] {
      for (const auto &[name, value] : c.env) setenv(name, value, 1);
      env_switch_reset();
      snes_rewind_shutdown();
      snes_rewind_set_defaults(c.enabled, c.depth, c.interval);
      snes_rewind_set_defaults(c.enabled, 0, -1);  // only values above 0 are taken
      snes_rewind_configure();
      // The set-up line stands once in the expected text, so a second configuration that did its
      // work again would fail the comparison.
      snes_rewind_configure();  // once until shut down
      printf("enabled=%d\n", snes_rewind_enabled());
    });
    EXPECT_TRUE(r.exited && r.status == 0) << c.name;
    EXPECT_EQ(r.out, c.want) << c.name;
  }
}

TEST_F(Rewind, OpensWithTwoEntriesAndNotWhileDisabled) {
  // With interval 1 every noted frame is a snapshot, so entries can be counted in frames.
  Configure("1");
  EXPECT_EQ(snes_rewind_open(), 0) << "empty";
  Frame(1);
  EXPECT_EQ(snes_rewind_open(), 0) << "one stored entry";
  Frame(2);
  ASSERT_EQ(snes_rewind_open(), 1);
  EXPECT_EQ(snes_rewind_is_open(), 1);
  Frame(3);  // nothing is stored while it is open
  snes_rewind_close();
  EXPECT_EQ(EntriesHeld(1), 2);

  hostenv::ScopedEnv off("QUILLFEN_REWIND", "0");
  // Done by hand instead of through Configure, which insists that the ring is enabled afterwards.
  snes_rewind_shutdown();
  snes_rewind_configure();
  // Four frames at interval 1 would be enough to open the strip, so the refusal below comes from
  // the switch and not from an empty ring.
  for (int f = 4; f < 8; f++) Frame(f);
  EXPECT_EQ(snes_rewind_open(), 0);
  EXPECT_EQ(snes_rewind_overlay_image(nullptr, nullptr, nullptr), 0);
}

// The label of the time one entry back: tenths rounded, and a rounding to
// ten tenths carried into the seconds.
TEST_F(Rewind, TimeLabelRoundsTenths) {
  // One entry back is interval / 60 seconds: 9 frames are 0.15 and show as 0.2, 3 frames are 0.05
  // and show as 0.1. 57 frames are 0.95, which rounds to ten tenths and must read 1.0, not 0.10.
  struct Case {
    const char *interval, *label;
  } cases[] = {{"9", "-0.2S"}, {"57", "-1.0S"}, {"60", "-1.0S"}, {"3", "-0.1S"}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.interval);
    Configure(c.interval);
    // Twice the interval gives exactly two snapshots, the least the strip needs to open. No
    // picture is handed over, as the label does not depend on one.
    for (int i = 0; i < 2 * atoi(c.interval); i++) snes_rewind_note_frame();
    ASSERT_EQ(snes_rewind_open(), 1);
    snes_rewind_step(-1);
    const uint32_t *px = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(snes_rewind_overlay_image(&px, &w, &h), 1);
    int n = (int)strlen(c.label);
    // The label is right-aligned to column 500 at 16 columns a character, so the five characters
    // of "-0.2S" start at column 420.
    EXPECT_TRUE(state_tools::HasText(px, w, h, 500 - 16 * n, 10, c.label, 0xFFE2E5EBu, 0xE0101014u, 2));
    snes_rewind_close();
  }
}

TEST_F(Rewind, TimeLabelAndBarFollowTheSelection) {
  Configure("6");
  // 72 frames at interval 6 make 12 entries, so selections run from 0 to 11 and the oldest lies
  // 1.1 s back.
  for (int i = 0; i < 12 * 6; i++) snes_rewind_note_frame();
  ASSERT_EQ(snes_rewind_open(), 1);
  struct Case {
    int selection;
    const char *label;
    // The expected widths fit 488 * (11 - selection) / 11 rounded up: selection 1 gives 443.6, so
    // 444, and selection 10 gives 44.4, so 45. At the oldest entry 2 columns remain instead of
    // none.
    int bright;  // columns of the bright part of the time bar, from 12
  } cases[] = {{0, "-0.0S", 488}, {1, "-0.1S", 444}, {9, "-0.9S", 89}, {10, "-1.0S", 45}, {11, "-1.1S", 2}};
  int at = 0;
  for (const Case &c : cases) {
    SCOPED_TRACE(c.label);
    // The position carries over from row to row, so the selections in the table must not decrease.
    for (; at < c.selection; at++) snes_rewind_step(-1);
    const uint32_t *px = nullptr;
    int w = 0, h = 0;
    ASSERT_EQ(snes_rewind_overlay_image(&px, &w, &h), 1);
    ASSERT_EQ(w, 512);
    ASSERT_EQ(h, 176);
    int n = (int)strlen(c.label);
    EXPECT_TRUE(state_tools::HasText(px, w, h, 500 - 16 * n, 10, c.label, 0xFFE2E5EBu, 0xE0101014u, 2));
    // Probes the last bright column on row 31; the next check probes the column right after it,
    // which pins the edge exactly. At 488 the bar is full and there is no dark part to probe.
    EXPECT_EQ(px[31 * 512 + 12 + c.bright - 1], 0xFFE0E0E0u);
    if (c.bright < 488) {
      EXPECT_EQ(px[31 * 512 + 12 + c.bright], 0xFF303030u);
    }
  }
  snes_rewind_step(-1);
  EXPECT_FLOAT_EQ(snes_rewind_selected_seconds(), 1.1f) << "held at the oldest";
  for (int i = 0; i < 20; i++) snes_rewind_step(1);
  EXPECT_FLOAT_EQ(snes_rewind_selected_seconds(), 0.0f) << "held at the newest";
  snes_rewind_close();
  // Outputs start as junk so that a closed strip must clear them, not just return 0. The pointer
  // is compared and not followed.
  const uint32_t *px = reinterpret_cast<const uint32_t *>(1);
  int w = 1, h = 1;
  EXPECT_EQ(snes_rewind_overlay_image(&px, &w, &h), 0);
  EXPECT_EQ(px, nullptr);
  EXPECT_EQ(w + h, 0);
}

// Four entries, the oldest without a picture, the next-to-newest selected:
// cards 2 to 5 filled, 0 and 1 empty.
TEST_F(Rewind, StripWithFourEntriesMatchesItsImage) {
  Configure("6");
  std::vector<uint32_t> picture(256 * 224);
  for (int k = 0; k < 4; k++) {
    // The first round hands over no picture, which is what leaves the oldest entry without one.
    if (k > 0) {
      // Red follows x and green follows y, while blue is an 8x8 checkerboard whose strength is 80
      // * k and whose phase moves with k. The three pictures are thus distinct, and the strongest
      // blue, 240, still fits its byte.
      for (int y = 0; y < 224; y++)
        for (int x = 0; x < 256; x++)
          picture[(size_t)y * 256 + x] =
              (uint32_t)x << 16 | (uint32_t)y << 8 | (uint32_t)(((x / 32 + y / 28 + k) % 2) * 80 * k);
      snes_rewind_note_framebuffer(picture.data(), 256, 224);
    }
    for (int i = 0; i < 6; i++) snes_rewind_note_frame();
  }
  ASSERT_EQ(snes_rewind_open(), 1);
  snes_rewind_step(-1);
  const uint32_t *px = nullptr;
  int w = 0, h = 0;
  ASSERT_EQ(snes_rewind_overlay_image(&px, &w, &h), 1);
  EXPECT_TRUE(state_tools::MatchesGolden(px, w, h, "rewind_strip.png"));
  // Cards are 78 columns apart, so card 2 has its border at column 11 + 156 = 167 on row 41. The
  // probes name the broken part when the image comparison above fails.
  EXPECT_EQ(px[41 * 512 + 11 + 78 * 1], 0xE0101014u) << "card 1 is empty";
  EXPECT_EQ(px[41 * 512 + 11 + 78 * 2], 0xFF404048u) << "card 2 is framed";
  EXPECT_EQ(px[42 * 512 + 12 + 78 * 2 + 1], 0xFF202028u) << "the oldest entry has no picture";
  // One row and one column inside the border line, where card 4 must still be white because its
  // frame is thicker.
  EXPECT_EQ(px[42 * 512 + 12 + 78 * 4], 0xFFFFFFFFu) << "card 4 (the selection) has the wide white frame";
}

TEST_F(Rewind, CommittingAnOlderMomentFollowsThePlainRunFromThere) {
  // Indexed by frame number, so slot 0 stays unused. This reference run is made without the ring.
  std::vector<Wram> plain(16);
  for (int f = 1; f <= 15; f++) {
    harness::RunFrames(1, Pad(f));
    plain[f] = WramNow();
  }
  // A fresh boot gives the second run the same starting point as the first. If that failed, or if
  // taking snapshots disturbed the machine, the comparison after frame 10 would show it.
  ASSERT_TRUE(state_tools::BootBusy(&s_game));
  Configure("1");
  for (int f = 1; f <= 10; f++) Frame(f);
  ASSERT_EQ(WramNow(), plain[10]) << "the two runs agree";
  EXPECT_EQ(EntriesHeld(1), 10);

  ASSERT_EQ(snes_rewind_open(), 1);
  // Three steps back from frame 10 select the moment after frame 7.
  for (int i = 0; i < 3; i++) snes_rewind_step(-1);
  EXPECT_FLOAT_EQ(snes_rewind_selected_seconds(), 3.0f / 60.0f);
  snes_rewind_commit();
  EXPECT_FALSE(snes_rewind_is_open());
  EXPECT_TRUE(WramNow() == plain[7]) << "the moment after frame 7";
  // Committing drops the entries newer than the chosen one: frames 8, 9 and 10 are gone and 1 to 7
  // stay.
  EXPECT_EQ(EntriesHeld(1), 7);
  ASSERT_EQ(snes_rewind_open(), 1);
  snes_rewind_commit();
  EXPECT_TRUE(WramNow() == plain[7]) << "the loaded entry is the newest";
  EXPECT_EQ(EntriesHeld(1), 7);
  // The same frame numbers give the same input, so the machine must retrace the plain run. The 5
  // new snapshots join the 7 kept ones, which makes 12.
  for (int f = 8; f <= 12; f++) {
    Frame(f);
    EXPECT_TRUE(WramNow() == plain[f]) << "frame " << f;
  }
  EXPECT_EQ(EntriesHeld(1), 12);
}

// A ring of 4 keeps older moments as changes against newer ones: every
// moment it still holds comes back exactly, after the ring has wrapped and
// after a commit made an older entry the newest.
TEST_F(Rewind, EveryHeldMomentComesBackAcrossWrapsAndCommits) {
  std::vector<Wram> plain(17);
  for (int f = 1; f <= 16; f++) {
    harness::RunFrames(1, Pad(f));
    plain[f] = WramNow();
  }
  ASSERT_NE(plain[9], plain[10]) << "the frames must change work RAM for the test to mean anything";
  ASSERT_TRUE(state_tools::BootBusy(&s_game));
  {
    // The inner scope ends the depth override as soon as the ring is configured.
    hostenv::ScopedEnv depth("QUILLFEN_REWIND_DEPTH", "4");
    Configure("1");
  }
  // Traced by frame: at 10 the ring holds 7 to 10 and commits 7, leaving 1 entry. At 12 it holds 9
  // to 12 and commits 10, leaving 2. At 13 it holds 10 to 13 and commits 10, leaving 1. At 16 it
  // holds 13 to 16 and commits 15, leaving 3.
  struct Step {
    int run_to;     // frames run up to this one first
    int selection;  // then committed
    int moment;     // the frame whose work RAM it brings back
    int held;       // entries after the commit
  } const steps[] = {{10, 3, 7, 1}, {12, 2, 10, 2}, {13, 3, 10, 1}, {16, 1, 15, 3}};
  int frame = 0;
  for (const Step &st : steps) {
    SCOPED_TRACE("frame " + std::to_string(st.run_to) + ", selection " + std::to_string(st.selection));
    // The variable holds the frame the machine stands at, hence the step forward before the first
    // frame is run.
    for (frame++; frame <= st.run_to; frame++) Frame(frame);
    ASSERT_TRUE(WramNow() == plain[st.run_to]);
    ASSERT_EQ(snes_rewind_open(), 1);
    for (int i = 0; i < st.selection; i++) snes_rewind_step(-1);
    snes_rewind_commit();
    EXPECT_TRUE(WramNow() == plain[st.moment]);
    // With one entry left the strip does not open.
    EXPECT_EQ(EntriesHeld(1), st.held >= 2 ? st.held : -1);
    // The commit moved the machine back, so the count goes back too. Otherwise the next input
    // would not match the plain run.
    frame = st.moment;
  }
}

TEST_F(Rewind, AnEntryCorruptedInMemoryIsRefusedAndNothingChanges) {
  Configure("1");
  for (int f = 1; f <= 10; f++) Frame(f);
  uint64_t length = 0;
  uint8_t *image = snes_rewind_entry_image(3, &length);
  ASSERT_NE(image, nullptr);
  ASSERT_GT(length, 8u);
  // Writes into the ring's own copy of entry 3, counted from the newest, which is the moment after
  // frame 7.
  image[0] ^= 0xFF;
  // Ten entries are numbered 0 to 9, so 10 is just past the end: the result is null and the length
  // is cleared.
  EXPECT_EQ(snes_rewind_entry_image(10, &length), nullptr);
  EXPECT_EQ(length, 0u);

  Wram before = WramNow();
  // Compared together with work RAM after the refusal, so a load that stopped halfway would be
  // noticed.
  uint32_t frame_counter = snes_frame_counter;
  ASSERT_EQ(snes_rewind_open(), 1);
  for (int i = 0; i < 3; i++) snes_rewind_step(-1);
  testing::internal::CaptureStderr();
  snes_rewind_commit();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "[snes_rewind] snapshot 3 refused; staying put\n");
  EXPECT_FALSE(snes_rewind_is_open());
  EXPECT_TRUE(WramNow() == before);
  EXPECT_EQ(snes_frame_counter, frame_counter);
  // A refused commit drops nothing, neither the damaged entry nor the newer ones.
  EXPECT_EQ(EntriesHeld(1), 10);

  // The entries beside it still load.
  ASSERT_EQ(snes_rewind_open(), 1);
  // Two steps select frame 8, right beside the damaged frame 7. Committing it drops frames 9 and
  // 10, so 8 entries remain, the damaged one among them.
  for (int i = 0; i < 2; i++) snes_rewind_step(-1);
  snes_rewind_commit();
  EXPECT_NE(WramNow(), before);
  EXPECT_EQ(EntriesHeld(1), 8);
}

}  // namespace
