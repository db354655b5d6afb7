// Boss rush results screen in a netplay match (the netplay stand-in in place
// of the netplay library): the host sends the time at once; a guest never
// types a name, never sends, and its game always gets the pads.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>

#include "game/boss_rush_net.h"
#include "game/boss_rush_results.h"
#include "host/host_hooks.h"
#include "mod_rig.h"
#include "results_rig.h"
#include "runtime/runtime_hooks.h"
#include "support/webhook_server.h"
#include "support/work_folder.h"

namespace {

// These are the harness's pad bits, not the register's layout: A is 0x100 here but arrives as 0x80
// in $4218, the bit GuestNeverTypes looks for.
constexpr uint32_t kA = 0x100, kStart = 0x008;
constexpr uint32_t kSeen = 0x1E200;  // $7F:E200: $4218 as the game read it, ORed

class OnlineResults : public modrig::ModRig {
 protected:
  OnlineResults()
      : folder_({"TQE_BOSS_RUSH_WEBHOOK", "TQE_BOSS_RUSH_BOARD", "TQE_BOSS_RUSH_TEST_SERVER", "TMPDIR",
                 "QUILLFEN_TEST_NETPLAY_GUEST"}) {}
  // The environment is complete before BrNetReset() and Start(), and netplay starts last, so a
  // test body begins inside a running match whose web server is already up.
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    ASSERT_NE(server_.port(), 0);
    const std::string tmp = folder_.path() + "/tmp";
    mkdir(tmp.c_str(), 0700);
    setenv("TMPDIR", tmp.c_str(), 1);
    setenv("TQE_BOSS_RUSH_TEST_SERVER", "1", 1);
    // The address carries the port of server_, so what the game posts lands in the request list
    // the tests read.
    setenv("TQE_BOSS_RUSH_WEBHOOK",
           ("http://127.0.0.1:" + std::to_string(server_.port()) + "/api/webhooks/99/t0ken").c_str(), 1);
    setenv("TQE_BOSS_RUSH_BOARD", "12345", 1);
    BrNetReset();
    server_.SetMessage(200, results::BoardMessage({100}));
    cart.Put(tqecart::kPlantFrame, {0xA9, 0x81, 0x8D, 0x00, 0x42, 0xAD, 0x12, 0x42, 0x29, 0x01, 0xD0, 0xF9, 0xAD,
                                    0x18, 0x42, 0x0F, 0x00, 0xE2, 0x7F, 0x8F, 0x00, 0xE2, 0x7F, 0x6B});
    Start({"tessaline.boss.rush"});
    SnesNetplayConfig config;
    snes_netplay_config_defaults(&config);
    ASSERT_EQ(snes_netplay_start(&config), 0);
  }
  void TearDown() override {
    snes_netplay_shutdown();
    BrNetReset();
    ModRig::TearDown();
  }

  WorkFolder folder_;
  webhook::WebhookServer server_;
};

TEST_F(OnlineResults, HostSendsAtOnce) {
  ASSERT_TRUE(snes_netplay_is_host());
  ASSERT_TRUE(results::FinishedRun(5400, 0x03));
  EXPECT_EQ(BossRushResultsState(), 4) << "sending, without names or a question";
  ASSERT_TRUE(results::WaitForSubmission());
  // One more frame lets the screen take up the finished submission and go from 4 to 5.
  harness::RunFrames(1);
  EXPECT_EQ(BossRushResultsState(), 5);
  // Requests of other kinds may stand beside it, so one POST anywhere in the list is enough.
  bool posted = false;
  for (const webhook::Request &r : server_.Requests()) posted |= r.method == "POST";
  EXPECT_TRUE(posted);
}

TEST_F(OnlineResults, GuestNeverTypes) {
  // SetUp() has already started the match; setting the variable now still turns this side into the
  // guest, which the next line confirms.
  setenv("QUILLFEN_TEST_NETPLAY_GUEST", "1", 1);
  ASSERT_FALSE(snes_netplay_is_host());
  ASSERT_TRUE(results::FinishedRun(5400, 0x03));
  ASSERT_EQ(BossRushResultsState(), 1) << "reading the ranking";
  ASSERT_TRUE(results::WaitForBoard());
  // The byte collects bits by OR, so an earlier press would still show; cleared here, it tells of
  // the frames below alone.
  Ram()[kSeen] = 0;
  for (int i = 0; i < 4; i++) {
    harness::RunFrames(1, kA | kStart);
    EXPECT_EQ(BossRushResultsState(), 5) << "a top-5 place, shown only";
    // Letting go makes each round a new press instead of one long hold.
    harness::RunFrames(1, 0);
  }
  EXPECT_EQ(Ram()[kSeen] & 0x80, 0x80) << "the game gets the pads";
  for (const webhook::Request &r : server_.Requests()) EXPECT_EQ(r.method, "GET") << "a guest sends nothing";
  harness::RunFrames(40, kA);
  EXPECT_EQ(BossRushResultsState(), 5) << "online, a key does not close it early";
}

}  // namespace
