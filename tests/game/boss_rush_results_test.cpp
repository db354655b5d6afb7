// Boss rush results screen in a local game: the time alone when no ranking is
// configured, and the name entry that the game does not see, sent to a
// webhook service on 127.0.0.1.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/boss_rush_mod.h"
#include "game/boss_rush_net.h"
#include "game/boss_rush_results.h"
#include "mod_rig.h"
#include "results_rig.h"
#include "support/webhook_server.h"
#include "support/work_folder.h"

namespace {

using results::FinishedRun;
using results::Frames;

constexpr uint32_t kA = 0x100, kB = 0x001, kStart = 0x008, kRight = 0x080;
constexpr uint32_t kSeen = 0x1E200;  // $7F:E200/E201: $4218 and $4219 as the game read them, ORed

class Results : public modrig::ModRig {
 protected:
  Results() : folder_({"TQE_BOSS_RUSH_WEBHOOK", "TQE_BOSS_RUSH_BOARD", "TQE_BOSS_RUSH_TEST_SERVER", "TMPDIR"}) {}
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    BrNetReset();
    // The frame routine reads the pads as the game would.
    cart.Put(tqecart::kPlantFrame, {0xA9, 0x81, 0x8D, 0x00, 0x42, 0xAD, 0x12, 0x42, 0x29, 0x01, 0xD0, 0xF9,
                                    0xAD, 0x18, 0x42, 0x0F, 0x00, 0xE2, 0x7F, 0x8F, 0x00, 0xE2, 0x7F,
                                    0xAD, 0x19, 0x42, 0x0F, 0x01, 0xE2, 0x7F, 0x8F, 0x01, 0xE2, 0x7F, 0x6B});
  }
  void TearDown() override {
    BrNetReset();
    ModRig::TearDown();
  }
  void Configure() {
    ASSERT_NE(server_.port(), 0);
    const std::string tmp = folder_.path() + "/tmp";
    mkdir(tmp.c_str(), 0700);
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("TQE_BOSS_RUSH_TEST_SERVER", "1", 1);
    setenv("TQE_BOSS_RUSH_WEBHOOK",
           ("http://127.0.0.1:" + std::to_string(server_.port()) + "/api/webhooks/99/t0ken").c_str(), 1);
    setenv("TQE_BOSS_RUSH_BOARD", "12345", 1);
    BrNetReset();
  }
  static uint16_t Seen() { return (uint16_t)(Ram()[kSeen] | Ram()[kSeen + 1] << 8); }
  static void Press(uint32_t pad) {
    harness::RunFrames(1, pad);
    harness::RunFrames(1, 0);
  }

  WorkFolder folder_;
  webhook::WebhookServer server_;
};

// Not configured: only the time, closing after 720 frames, or after 30 with A.
TEST_F(Results, TimeAloneAndClosing) {
  Start({"tessaline.boss.rush"});
  struct Case {
    const char *name;
    int press_at;  // frame of the A press, 0 none
    int open_frames;
  } cases[] = {{"720 frames", 0, 720}, {"A after 30 frames", 40, 40}, {"A too soon", 10, 720}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(FinishedRun(5400, 1));
    ASSERT_EQ(BossRushResultsState(), 5);
    const std::vector<uint32_t> shown = harness::Frame();
    int frames = 0;
    while (BossRushResultsState() != 0 && frames < 800) {
      harness::RunFrames(1, frames + 1 == c.press_at ? kA : 0);
      frames++;
    }
    EXPECT_NEAR(frames, c.open_frames, 2);
    if (c.press_at == 0) {
      // The time line, and nothing at the outcome's line.
      EXPECT_GT(Frames::Count(shown, 20, 44, 236, 53, 0xF8F8F8), 20) << "TIME 01:30.00 - 1P";
      EXPECT_EQ(Frames::Count(shown, 20, 58, 236, 200, 0xF8F8F8) + Frames::Count(shown, 20, 58, 236, 200, 0xA0A0A0) +
                    Frames::Count(shown, 20, 58, 236, 200, 0x60F060),
                0)
          << "nothing below the time";
    }
    Ram()[0x1031] = 2;  // the run ends on the title
    harness::RunFrames(1);
  }
}

// A top-5 run: each player types a name the game never sees; a thirteenth
// letter is ignored; the name goes to the board that is sent.
TEST_F(Results, NameEntryIsSent) {
  Configure();
  server_.SetMessage(200, results::BoardMessage({100}));
  Start({"tessaline.boss.rush"});
  ASSERT_TRUE(FinishedRun(5400, 1));
  ASSERT_EQ(BossRushResultsState(), 1) << "reading the ranking";
  ASSERT_TRUE(results::WaitForBoard());
  harness::RunFrames(1);
  ASSERT_EQ(BossRushResultsState(), 2) << "a top-5 place: name entry";

  Ram()[kSeen] = Ram()[kSeen + 1] = 0;
  Press(kB);  // nothing to delete
  for (int i = 0; i < 13; i++) {
    Press(kA);
    Press(kRight);
  }
  EXPECT_EQ(Seen(), 0) << "the game saw no pad while the name was typed";
  Press(kStart);
  ASSERT_EQ(BossRushResultsState(), 3) << "the send question";
  Press(kA);
  ASSERT_EQ(BossRushResultsState(), 4);
  ASSERT_TRUE(results::WaitForSubmission());
  harness::RunFrames(1);
  EXPECT_EQ(BossRushResultsState(), 5);

  bool patched = false;
  for (const webhook::Request &r : server_.Requests())
    if (r.method == "PATCH") patched = r.body.find("ABCDEFGHIJAB") != std::string::npos &&
                                       r.body.find("ABCDEFGHIJABC") == std::string::npos;
  EXPECT_TRUE(patched) << "twelve letters, the thirteenth ignored";
  harness::RunFrames(1, kA);
  EXPECT_NE(Seen(), 0) << "after the entry the game reads the pads again";
}

}  // namespace
