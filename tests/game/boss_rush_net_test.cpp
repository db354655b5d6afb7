// Boss-rush online ranking against a webhook server on 127.0.0.1, through
// the real curl: configuration rules, fetch, edit and announcement, and that
// the webhook never shows in output or in a file left behind.
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "game/boss_rush_net.h"
#include "results_rig.h"
#include "support/child.h"
#include "support/test_time.h"
#include "support/webhook_server.h"
#include "support/work_folder.h"

namespace {

using webhook::Request;
using webhook::WebhookServer;

// Forms part of the webhook address built in SetUp; tests search captured output and recorded
// requests for this exact text.
const char kToken[] = "s3cr3tT0kenAbC";

// A good board followed by "\n200" lines past the answer buffer, aligned so
// that the text cut at 131,071 bytes would itself end in "\n200".
std::string OverLong() {
  std::string text = results::BoardMessage({100});
  // Pads to a length of 3 modulo 4, the same remainder as 131,071, so each four-byte "\n200"
  // appended below ends on that grid. A 1,000-byte board gets 3 spaces, and from 1,003 exactly
  // 32,517 repeats reach 131,071.
  text.append((131071 - text.size()) % 4, ' ');
  while (text.size() < 140000) text += "\n200";
  return text;
}

class BossRushNet : public ::testing::Test {
 protected:
  // These are the four variables that SetUp sets; keep the two lists in step.
  BossRushNet()
      : folder_({"TQE_BOSS_RUSH_WEBHOOK", "TQE_BOSS_RUSH_BOARD", "TQE_BOSS_RUSH_TEST_SERVER", "TMPDIR"}) {}
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    ASSERT_NE(server_.port(), 0);
    // TMPDIR gets a subfolder of its own, so anything ExpectNoFilesLeft finds there was written
    // during the test.
    tmp_ = folder_.path() + "/tmp";
    mkdir(tmp_.c_str(), 0700);
    setenv("TMPDIR", tmp_.c_str(), 1);
    setenv("TQE_BOSS_RUSH_TEST_SERVER", "1", 1);
    webhook_ = "http://127.0.0.1:" + std::to_string(server_.port()) + "/api/webhooks/99/" + kToken;
    // The slash added here must be dropped by the configuration code: the paths checked later have
    // a single slash before "messages".
    setenv("TQE_BOSS_RUSH_WEBHOOK", (webhook_ + "/").c_str(), 1);
    setenv("TQE_BOSS_RUSH_BOARD", "12345", 1);
    // Must follow the setenv calls. It leaves the configuration to be read again on next use,
    // which is why the first test can still capture the "configured" line after SetUp has ended.
    BrNetReset();
  }
  // Runs before the members are destroyed, so a worker still busy is waited for while its server
  // and folder exist.
  void TearDown() override { BrNetReset(); }

  // Waits (bounded, scaled) for the submission to end.
  int WaitSubmit(int *place) {
    // Starting from the working state means a timeout returns kBrSubmitWorking, which fails the
    // caller's comparison instead of passing for a result.
    int s = kBrSubmitWorking;
    testtime::WaitUntil([&] { return (s = BrNetSubmitState(place)) != kBrSubmitWorking; }, 30);
    return s;
  }
  // Polls until the state leaves 0: 1 is a board, -1 a failed fetch, and 0 comes back only on
  // timeout. Callers that need just the state pass null.
  int WaitBoard(BrBoard *b) {
    int s = 0;
    testtime::WaitUntil([&] { return (s = BrNetBoard(b)) != 0; }, 30);
    return s;
  }
  // Nothing was left in the temporary folder.
  void ExpectNoFilesLeft() {
    DIR *d = opendir(tmp_.c_str());
    // A failed ASSERT leaves only this helper; the calling test carries on.
    ASSERT_NE(d, nullptr);
    std::vector<std::string> left;
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) left.push_back(e->d_name);
    closedir(d);
    // The message is built only when the check fails, so left[0] is never read from an empty
    // vector.
    EXPECT_TRUE(left.empty()) << left[0];
  }

  WorkFolder folder_;
  WebhookServer server_;
  std::string tmp_, webhook_;
};

TEST_F(BossRushNet, TopFiveFetchesPatchesAndPosts) {
  server_.SetMessage(200, results::BoardMessage({600, 900}));
  // Capture starts before the first configuration call and ends after WaitSubmit, so it holds both
  // the "configured" line and the result line.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(BrNetConfigured());
  // 700 falls between the stored 600 and 900, hence place 2 below.
  BrEntry e = results::Entry(700, 1);
  BrNetSubmit(&e);
  // -1 is no possible place, so a later match proves the value was written.
  int place = -1;
  int state = WaitSubmit(&place);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(state, kBrSubmitTop5) << err;
  EXPECT_EQ(place, 2);
  EXPECT_NE(err.find("[boss-rush] online ranking configured\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[boss-rush] ranking submit: top 5 (rank 2)\n"), std::string::npos) << err;
  EXPECT_EQ(err.find(kToken), std::string::npos) << err;

  std::vector<Request> r = server_.Requests();
  // The order is fixed: read the message, edit it with the merged board, then announce. The exact
  // count also rules out retries and extra fetches.
  ASSERT_EQ(r.size(), 3u);
  const std::string msg = "/api/webhooks/99/" + std::string(kToken) + "/messages/12345";
  EXPECT_EQ(r[0].method + " " + r[0].path, "GET " + msg);
  EXPECT_EQ(r[1].method + " " + r[1].path, "PATCH " + msg);
  // The new time must sit between the two fetched ones. The expected text stops after "900,"
  // because the rest adds nothing to the order.
  EXPECT_NE(r[1].body.find("tqebr1 c=1 600,2026-12-14,0,Ana~0 700,2026-12-14,0,Ana~0 900,"), std::string::npos)
      << r[1].body;
  // The announcement is a new message, so it goes to the webhook itself and not to the board's
  // message id.
  EXPECT_EQ(r[2].method + " " + r[2].path, "POST /api/webhooks/99/" + std::string(kToken) + "?wait=true");
  EXPECT_NE(r[2].body.find("**#2**"), std::string::npos) << r[2].body;

  BrBoard b;
  // The board held in memory already includes the submitted time: two fetched entries plus one.
  ASSERT_EQ(BrNetBoard(&b), 1);
  EXPECT_EQ(b.counts[0], 3);
  ExpectNoFilesLeft();
  // A finished result stays readable until it is cleared; only then does the state return to idle.
  BrNetSubmitClear();
  EXPECT_EQ(BrNetSubmitState(&place), kBrSubmitIdle);
}

TEST_F(BossRushNet, OutsideTopFiveLeavesTheMessage) {
  server_.SetMessage(200, results::BoardMessage({100, 200, 300, 400, 500}));
  testing::internal::CaptureStderr();
  BrEntry e = results::Entry(500, 1);  // equal to the fifth: below it
  BrNetSubmit(&e);
  int place = -1;
  int state = WaitSubmit(&place);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(state, kBrSubmitNotTop5);
  EXPECT_EQ(place, 0);
  EXPECT_NE(err.find("[boss-rush] ranking submit: not top 5 (rank 0)\n"), std::string::npos) << err;
  std::vector<Request> r = server_.Requests();
  // A lone GET proves that the message was neither edited nor announced.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].method, "GET");
  EXPECT_EQ(BrNetBoard(nullptr), 1);
}

TEST_F(BossRushNet, FailedOrOverlongFetchFails) {
  struct Case {
    const char *name;
    int code;
    std::string body;
  } cases[] = {
      {"404", 404, "{\"message\":\"Unknown Message\"}"},
      // A board cut at the buffer's end must never be written back.
      {"over-long", 200, OverLong()},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Drops the failed state of the previous case, so each case starts with no board and no
    // submission.
    BrNetReset();
    server_.SetMessage(c.code, c.body);
    // The server's request log runs on across the cases, so positions are counted from here.
    size_t before = server_.Requests().size();
    testing::internal::CaptureStderr();
    BrNetRefresh(true);
    EXPECT_EQ(WaitBoard(nullptr), -1);
    BrEntry e = results::Entry(50, 1);
    BrNetSubmit(&e);
    EXPECT_EQ(WaitSubmit(nullptr), kBrSubmitFailed);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[boss-rush] ranking submit: failed (rank 0)\n"), std::string::npos) << err;
    std::vector<Request> r = server_.Requests();
    // One fetch comes from the forced refresh and one from the submission, which reads the board
    // again itself. A PATCH or POST after a failed read would make the count larger.
    ASSERT_EQ(r.size(), before + 2);
    EXPECT_EQ(r[before + 1].method, "GET");
    EXPECT_EQ(BrNetBoard(nullptr), -1);
  }
  ExpectNoFilesLeft();
}

TEST_F(BossRushNet, RefreshFetchesOnceAMinuteUnlessForced) {
  server_.SetMessage(200, results::BoardMessage({100}));
  BrNetRefresh(false);
  BrBoard b;
  ASSERT_EQ(WaitBoard(&b), 1);
  EXPECT_EQ(b.counts[0], 1);
  // This call falls within the same minute as the first refresh, so it must not reach the server.
  BrNetRefresh(false);
  BrNetReset();  // waits for any worker the refresh started
  EXPECT_EQ(server_.Requests().size(), 1u);
}

TEST(BossRushNetConfig, Validation) {
  WorkFolder folder({"TQE_BOSS_RUSH_TEST_SERVER"});
  struct Case {
    const char *webhook, *board;
    bool test_server;
    const char *want;  // the webhook kept, null when refused
  } cases[] = {
      {"https://discord.com/api/webhooks/1/abc/", "12345", false, "https://discord.com/api/webhooks/1/abc"},
      {"https://canary.discord.com/api/webhooks/1/abc", "1234567890123456789", false,
       "https://canary.discord.com/api/webhooks/1/abc"},
      {"https://discord.com/api/webhooks/1/abc?x=1", "12345", false, nullptr},
      {"https://discord.com/api/webhooks/1/a#b", "12345", false, nullptr},
      {"https://discord.com/api/webhooks/1/a\"b", "12345", false, nullptr},
      {"https://discord.com/api/webhooks/1/abc", "1234", false, nullptr},
      {"https://discord.com/api/webhooks/1/abc", "12a45", false, nullptr},
      {"https://evil.example/api/webhooks/1/abc", "12345", false, nullptr},
      {"http://discord.com/api/webhooks/1/abc", "12345", false, nullptr},
      {"http://127.0.0.1:8080/api/webhooks/1/abc", "12345", false, nullptr},
      {"http://127.0.0.1:8080/api/webhooks/1/abc", "12345", true, "http://127.0.0.1:8080/api/webhooks/1/abc"},
      {"", "12345", false, nullptr},
  };
  for (const Case &c : cases) {
    c.test_server ? setenv("TQE_BOSS_RUSH_TEST_SERVER", "1", 1) : unsetenv("TQE_BOSS_RUSH_TEST_SERVER");
    // BrNetValidate edits its arguments in place, stripping a final slash or emptying both on
    // refusal, so the literals are copied into writable buffers.
    char hook[512], board[32];
    snprintf(hook, sizeof(hook), "%s", c.webhook);
    snprintf(board, sizeof(board), "%s", c.board);
    bool ok = BrNetValidate(hook, board);
    EXPECT_EQ(ok, c.want != nullptr) << c.webhook << " / " << c.board;
    EXPECT_STREQ(hook, c.want ? c.want : "") << c.webhook;
    if (!ok) {
      EXPECT_STREQ(board, "");
    }
  }
}

// The file holds a secret: only a regular file that only its owner may read
// is taken; anything else at the name is named on stderr, never waited on.
TEST(BossRushNetConfig, FileOnlyItsOwnerMayRead) {
  WorkFolder folder;
  ASSERT_TRUE(folder.ok());
  const std::string path = folder.path() + "/boss_rush_ranking.cfg";
  // Indented keys, blanks round the values, a CRLF ending, a comment and an unknown key: the
  // values must still come out trimmed.
  const std::string text =
      "# ranking\n  webhook=https://discord.com/api/webhooks/1/abc  \r\nother=1\n\tboard= 12345\t\n";
  struct Case {
    const char *name;
    std::function<void()> make;
    int result;
    std::string err;
  } cases[] = {
      {"mode 0600", [&] { ASSERT_TRUE(folder.Write(path, text.data(), text.size())); chmod(path.c_str(), 0600); }, 1,
       ""},
      {"mode 0644", [&] { chmod(path.c_str(), 0644); }, 0,
       "[boss-rush] " + path + " ignored: it must be a file only its owner may read (mode 0600)\n"},
      {"missing", [&] { unlink(path.c_str()); }, 0, ""},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(path.c_str(), 0600), 0); }, 0,
       "[boss-rush] '" + path + "' was not read: it is not a regular file.\n"},
  };
  // The cases build on each other and must keep this order: the second changes the mode of the
  // file the first wrote, the third removes it, and the fourth needs the name free for its FIFO.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    // A child process takes the alarm signal, so a blocked read ends the child and shows as exited
    // being false, while the test program lives on.
    ChildResult r = RunInChild([&] {
      alarm(10);  // a read that waits on the FIFO ends here
      char hook[512] = "", board[32] = "";
      const int got = BrNetReadConfigFile(path.c_str(), hook, board);
      printf("%d %s %s", got, hook, board);
    });
    ASSERT_TRUE(r.exited) << "the read did not finish";
    // A refusal leaves both buffers empty, so "%d %s %s" prints "0" and two spaces, after any
    // warning. The missing file gives no warning at all.
    EXPECT_EQ(r.out, c.err + std::to_string(c.result) +
                         (c.result ? " https://discord.com/api/webhooks/1/abc 12345" : "  "));
  }
}

}  // namespace
