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
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "game/boss_rush_net.h"
#include "support/work_folder.h"

namespace {

struct Request {
  std::string method, path, body;
};

// Plain HTTP/1.1, one connection at a time; GET answers the message text,
// PATCH and POST answer 200 (or the code set).
class WebhookServer {
 public:
  WebhookServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~WebhookServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  void SetMessage(int code, const std::string &body) {
    std::lock_guard<std::mutex> g(mx_);
    get_code_ = code;
    message_ = body;
  }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> g(mx_);
    return requests_;
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      Answer(c);
      close(c);
    }
  }
  void Answer(int c) {
    std::string in;
    char buf[65536];
    size_t head_end = std::string::npos;
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t r = read(c, buf, sizeof(buf));
      if (r <= 0) return;
      in.append(buf, static_cast<size_t>(r));
    }
    std::string head = in.substr(0, head_end);
    size_t want = 0;
    for (const char *key : {"Content-Length: ", "content-length: "}) {
      size_t at = head.find(key);
      if (at != std::string::npos) want = strtoul(head.c_str() + at + strlen(key), nullptr, 10);
    }
    if (head.find("100-continue") != std::string::npos) {
      const char k100[] = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)!write(c, k100, sizeof(k100) - 1);
    }
    std::string body = in.substr(head_end + 4);
    while (body.size() < want) {
      ssize_t r = read(c, buf, sizeof(buf));
      if (r <= 0) break;
      body.append(buf, static_cast<size_t>(r));
    }
    Request req;
    req.method = head.substr(0, head.find(' '));
    size_t p0 = head.find(' ') + 1;
    req.path = head.substr(p0, head.find(' ', p0) - p0);
    req.body = body;
    int code = 200;
    std::string answer = "{\"id\":\"1\"}";
    {
      std::lock_guard<std::mutex> g(mx_);
      requests_.push_back(req);
      if (req.method == "GET") {
        code = get_code_;
        answer = message_;
      }
    }
    std::string out = "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
    size_t off = 0;
    while (off < out.size()) {
      ssize_t w = write(c, out.data() + off, out.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }

  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mx_;
  int get_code_ = 200;
  std::string message_;
  std::vector<Request> requests_;
  std::thread thread_;
};

const char kToken[] = "s3cr3tT0kenAbC";

BrEntry FinishedRun(uint32_t frames, int players) {
  BrEntry e{};
  e.frames = frames;
  e.player_count = static_cast<uint8_t>(players);
  snprintf(e.date, sizeof(e.date), "2026-12-14");
  for (int s = 0; s < players; s++) BrSetName(e.seats[s].name, "Ana");
  return e;
}

// A board message as the webhook service answers it: category 1 with the
// given times.
std::string Message(std::initializer_list<uint32_t> times) {
  BrBoard b{};
  for (uint32_t t : times) {
    BrEntry e = FinishedRun(t, 1);
    BrInsert(&b, &e);
  }
  static char text[32768];
  BrBoardPayload(&b, text, sizeof(text));
  return "{\"id\":\"12345\",\"content\":\"x\",\"embeds\":" + std::string(strstr(text, "\"embeds\":") + 9);
}

// A good board followed by "\n200" lines past the answer buffer, aligned so
// that the text cut at 131,071 bytes would itself end in "\n200".
std::string OverLong() {
  std::string text = Message({100});
  text.append((131071 - text.size()) % 4, ' ');
  while (text.size() < 140000) text += "\n200";
  return text;
}

class BossRushNet : public ::testing::Test {
 protected:
  BossRushNet()
      : folder_({"TQE_BOSS_RUSH_WEBHOOK", "TQE_BOSS_RUSH_BOARD", "TQE_BOSS_RUSH_TEST_SERVER", "TMPDIR"}) {}
  void SetUp() override {
    ASSERT_TRUE(folder_.ok());
    ASSERT_NE(server_.port(), 0);
    tmp_ = folder_.path() + "/tmp";
    mkdir(tmp_.c_str(), 0700);
    setenv("TMPDIR", tmp_.c_str(), 1);
    setenv("TQE_BOSS_RUSH_TEST_SERVER", "1", 1);
    webhook_ = "http://127.0.0.1:" + std::to_string(server_.port()) + "/api/webhooks/99/" + kToken;
    setenv("TQE_BOSS_RUSH_WEBHOOK", (webhook_ + "/").c_str(), 1);
    setenv("TQE_BOSS_RUSH_BOARD", "12345", 1);
    BrNetReset();
  }
  void TearDown() override { BrNetReset(); }

  // Waits (bounded) for the submission to end.
  int WaitSubmit(int *place) {
    for (int i = 0; i < 3000; i++) {
      int s = BrNetSubmitState(place);
      if (s != kBrSubmitWorking) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return kBrSubmitWorking;
  }
  int WaitBoard(BrBoard *b) {
    for (int i = 0; i < 3000; i++) {
      int s = BrNetBoard(b);
      if (s != 0) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return 0;
  }
  // Nothing was left in the temporary folder.
  void ExpectNoFilesLeft() {
    DIR *d = opendir(tmp_.c_str());
    ASSERT_NE(d, nullptr);
    std::vector<std::string> left;
    while (dirent *e = readdir(d))
      if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) left.push_back(e->d_name);
    closedir(d);
    EXPECT_TRUE(left.empty()) << left[0];
  }

  WorkFolder folder_;
  WebhookServer server_;
  std::string tmp_, webhook_;
};

TEST_F(BossRushNet, TopFiveFetchesPatchesAndPosts) {
  server_.SetMessage(200, Message({600, 900}));
  testing::internal::CaptureStderr();
  ASSERT_TRUE(BrNetConfigured());
  BrEntry e = FinishedRun(700, 1);
  BrNetSubmit(&e);
  int place = -1;
  int state = WaitSubmit(&place);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(state, kBrSubmitTop5) << err;
  EXPECT_EQ(place, 2);
  EXPECT_NE(err.find("[boss-rush] online ranking configured\n"), std::string::npos) << err;
  EXPECT_NE(err.find("[boss-rush] ranking submit: top 5 (rank 2)\n"), std::string::npos) << err;
  EXPECT_EQ(err.find(kToken), std::string::npos) << err;

  std::vector<Request> r = server_.Requests();
  ASSERT_EQ(r.size(), 3u);
  const std::string msg = "/api/webhooks/99/" + std::string(kToken) + "/messages/12345";
  EXPECT_EQ(r[0].method + " " + r[0].path, "GET " + msg);
  EXPECT_EQ(r[1].method + " " + r[1].path, "PATCH " + msg);
  EXPECT_NE(r[1].body.find("tqebr1 c=1 600,2026-12-14,0,Ana~0 700,2026-12-14,0,Ana~0 900,"), std::string::npos)
      << r[1].body;
  EXPECT_EQ(r[2].method + " " + r[2].path, "POST /api/webhooks/99/" + std::string(kToken) + "?wait=true");
  EXPECT_NE(r[2].body.find("**#2**"), std::string::npos) << r[2].body;

  BrBoard b;
  ASSERT_EQ(BrNetBoard(&b), 1);
  EXPECT_EQ(b.counts[0], 3);
  ExpectNoFilesLeft();
  BrNetSubmitClear();
  EXPECT_EQ(BrNetSubmitState(&place), kBrSubmitIdle);
}

TEST_F(BossRushNet, OutsideTopFiveLeavesTheMessage) {
  server_.SetMessage(200, Message({100, 200, 300, 400, 500}));
  testing::internal::CaptureStderr();
  BrEntry e = FinishedRun(500, 1);  // equal to the fifth: below it
  BrNetSubmit(&e);
  int place = -1;
  int state = WaitSubmit(&place);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(state, kBrSubmitNotTop5);
  EXPECT_EQ(place, 0);
  EXPECT_NE(err.find("[boss-rush] ranking submit: not top 5 (rank 0)\n"), std::string::npos) << err;
  std::vector<Request> r = server_.Requests();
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
    BrNetReset();
    server_.SetMessage(c.code, c.body);
    size_t before = server_.Requests().size();
    testing::internal::CaptureStderr();
    BrNetRefresh(true);
    EXPECT_EQ(WaitBoard(nullptr), -1);
    BrEntry e = FinishedRun(50, 1);
    BrNetSubmit(&e);
    EXPECT_EQ(WaitSubmit(nullptr), kBrSubmitFailed);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[boss-rush] ranking submit: failed (rank 0)\n"), std::string::npos) << err;
    std::vector<Request> r = server_.Requests();
    ASSERT_EQ(r.size(), before + 2);
    EXPECT_EQ(r[before + 1].method, "GET");
    EXPECT_EQ(BrNetBoard(nullptr), -1);
  }
  ExpectNoFilesLeft();
}

TEST_F(BossRushNet, RefreshFetchesOnceAMinuteUnlessForced) {
  server_.SetMessage(200, Message({100}));
  BrNetRefresh(false);
  BrBoard b;
  ASSERT_EQ(WaitBoard(&b), 1);
  EXPECT_EQ(b.counts[0], 1);
  BrNetRefresh(false);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  BrNetReset();  // waits for any worker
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

TEST(BossRushNetConfig, FileOnlyItsOwnerMayRead) {
  WorkFolder folder;
  ASSERT_TRUE(folder.ok());
  std::string path = folder.path() + "/boss_rush_ranking.cfg";
  const char text[] =
      "# ranking\n  webhook=https://discord.com/api/webhooks/1/abc  \r\nother=1\n\tboard= 12345\t\n";
  ASSERT_TRUE(folder.Write(path, text, sizeof(text) - 1));
  char hook[512] = "", board[32] = "";
  chmod(path.c_str(), 0644);
  EXPECT_EQ(BrNetReadConfigFile(path.c_str(), hook, board), 0);
  EXPECT_STREQ(hook, "");
  chmod(path.c_str(), 0600);
  EXPECT_EQ(BrNetReadConfigFile(path.c_str(), hook, board), 1);
  EXPECT_STREQ(hook, "https://discord.com/api/webhooks/1/abc");
  EXPECT_STREQ(board, "12345");
  EXPECT_EQ(BrNetReadConfigFile((folder.path() + "/none.cfg").c_str(), hook, board), 0);
}

}  // namespace
