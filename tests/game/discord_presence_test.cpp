// Discord presence against a test server on the IPC socket, with the clock
// set by the test, and the room invite text. The connection is process-wide,
// so each scenario runs in a child of its own.
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "game/discord_presence.h"
#include "host/host_test_env.h"
#include "launcher/launcher_ng_capi.h"
#include "runtime/cpu_state.h"
#include "support/child.h"
#include "support/fresh_process.h"

namespace {

// These tests drive the presence code through the launcher descriptor's callbacks and
// TqeDiscordFrame, while FakeDiscord plays the other end of the socket and checks the frames it
// receives. s_now is the clock they share: it moves only when a test adds to it, so waits can be
// checked to the millisecond. In the connection tests Presence comes first, because it owns the
// folder for the socket, then FakeDiscord starts listening, then a Poll connects, and only then
// can Accept succeed. The last two tests check activity and invite text without a socket.
uint64_t s_now = 100000;
uint64_t TestClock() { return s_now; }

// A stand-in for the Discord client: one listening socket and the accepted
// connection.
struct FakeDiscord {
  int listener = -1, peer = -1;

  explicit FakeDiscord(const std::string &folder) {
    // Non-blocking, so that accept() fails at once when no connection waits and Accept can report
    // false instead of hanging the test.
    listener = socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    snprintf(addr.sun_path, sizeof(addr.sun_path), "%s/discord-ipc-0", folder.c_str());
    EXPECT_EQ(bind(listener, (sockaddr *)&addr, sizeof(addr)), 0);
    EXPECT_EQ(listen(listener, 4), 0);
  }
  ~FakeDiscord() {
    if (peer >= 0) close(peer);
    close(listener);
  }
  // Takes a waiting connection; false when none is waiting.
  bool Accept() {
    const int fd = accept(listener, nullptr, nullptr);
    if (fd < 0) return false;
    // The old connection is closed only after a new one has arrived, so a failed Accept leaves the
    // current peer usable.
    if (peer >= 0) close(peer);
    peer = fd;
    return true;
  }
  void Send(uint32_t op, const std::string &json) {
    uint8_t header[8];
    const uint32_t len = (uint32_t)json.size();
    // Both header fields are little-endian: op 1 with 300 bytes of JSON goes out as 01 00 00 00 2C
    // 01 00 00.
    for (int i = 0; i < 4; i++) {
      header[i] = (uint8_t)(op >> (8 * i));
      header[4 + i] = (uint8_t)(len >> (8 * i));
    }
    ASSERT_EQ(write(peer, header, 8), 8);
    ASSERT_EQ(write(peer, json.data(), json.size()), (ssize_t)json.size());
  }
  // The timeout applies to each wait, not to the whole read. A closed connection also gives false,
  // and bytes already taken by then are lost to the next call.
  bool ReadExact(void *buf, size_t n, int timeout_ms) {
    size_t got = 0;
    while (got < n) {
      pollfd p{peer, POLLIN, 0};
      if (poll(&p, 1, timeout_ms) != 1) return false;
      const ssize_t r = read(peer, (char *)buf + got, n - got);
      if (r <= 0) return false;
      got += (size_t)r;
    }
    return true;
  }
  // The next frame the game sent ("" and op -1 when none is there yet; the
  // game's sends are complete before the test looks).
  std::string Next(int *op = nullptr) {
    uint8_t h[8];
    if (op) *op = -1;
    // A zero timeout makes a missing header mean "nothing was sent". Once a header is there, its
    // body is expected too and gets a real wait.
    if (!ReadExact(h, 8, 0)) return "";
    // The top byte is cast before the shift because a value of 0x80 or more, moved up 24 bits as
    // an int, would not fit.
    const uint32_t len = h[4] | h[5] << 8 | h[6] << 16 | (uint32_t)h[7] << 24;
    std::string json(len, 0);
    EXPECT_TRUE(ReadExact(json.data(), len, 5000));
    if (op) *op = h[0];
    return json;
  }
};

bool Has(const std::string &text, const std::string &part) { return text.find(part) != std::string::npos; }

struct Presence {
  hostenv::TempDir dir;
  RecompLauncherCDescriptor d{};
  Presence() {
    // Has to precede the first Poll, which looks for the socket in this folder.
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    tqe_discord_set_clock_for_test(TestClock);
    TqeDiscordConfigureLauncher(&d);
  }
  // One launcher frame, after time moves on by ms; the code it hands over.
  std::string Poll(uint64_t ms) {
    // The clock moves before the callback runs, so the launcher step already sees the new time.
    s_now += ms;
    char code[64] = "";
    return d.external_join_poll(d.external_join_user, code, sizeof(code)) ? code : "";
  }
};

TEST(DiscordPresence, ConnectionLifecycle) {
  // The connection's state lives for the process: start from none.
  if (freshprocess::RanInFreshProcess("QUILLFEN_TEST_FRESH_PROCESS", "1")) return;
  ExpectPassesInChild([] {
    unsetenv("TQE_DISCORD");
    Presence p;
    FakeDiscord discord(p.dir.path());
    testing::internal::CaptureStderr();

    // The connection completes in the listener's backlog, so the game can connect and send its
    // handshake before Accept is called.
    p.Poll(0);
    ASSERT_TRUE(discord.Accept());
    int op;
    std::string frame = discord.Next(&op);
    EXPECT_EQ(op, 0);
    EXPECT_TRUE(Has(frame, "{\"v\":1,\"client_id\":\"")) << frame;

    // READY is what releases the two subscriptions and the first activity, read below in the order
    // they were sent.
    discord.Send(1, "{\"cmd\":\"DISPATCH\",\"data\":{\"v\":1},\"evt\":\"READY\",\"nonce\":null}");
    p.Poll(250);
    frame = discord.Next();
    EXPECT_TRUE(Has(frame, "\"cmd\":\"SUBSCRIBE\",\"evt\":\"ACTIVITY_JOIN\"")) << frame;
    frame = discord.Next();
    EXPECT_TRUE(Has(frame, "\"cmd\":\"SUBSCRIBE\",\"evt\":\"ACTIVITY_JOIN_REQUEST\"")) << frame;
    frame = discord.Next();
    EXPECT_TRUE(Has(frame, "\"cmd\":\"SET_ACTIVITY\"")) << frame;
    EXPECT_TRUE(Has(frame, "\"details\":\"In the launcher\",\"state\":\"v3.2.2\"")) << frame;

    // Unchanged: nothing is sent again.
    p.Poll(250);
    EXPECT_EQ(discord.Next(), "");

    // A change waits until 4 s have passed since the last send.
    g_ram[0x1031] = 4;
    // With the activity sent at T, the unchanged poll was at T+250, so this frame runs at T+1250
    // and the next at T+3999, both inside the 4 s.
    s_now += 1000;
    TqeDiscordFrame();
    EXPECT_EQ(discord.Next(), "") << "too soon after the last send";
    s_now += 2749;
    TqeDiscordFrame();
    EXPECT_EQ(discord.Next(), "") << "1 ms too soon";
    // A full second rather than 1 ms: the frame step has just worked at T+3999 and does so again
    // only at T+4999.
    s_now += 1000;
    TqeDiscordFrame();
    frame = discord.Next();
    EXPECT_TRUE(Has(frame, "\"details\":\"Choosing a ruskel\",\"state\":\"Playing offline\"")) << frame;
    s_now += 500;
    g_ram[0x1031] = 20;
    TqeDiscordFrame();
    EXPECT_EQ(discord.Next(), "") << "the frame step works once a second";

    // A join through Discord reaches the launcher's join poll.
    discord.Send(1, "{\"cmd\":\"DISPATCH\",\"evt\":\"ACTIVITY_JOIN\",\"data\":{\"secret\":\"tqe:3.2.2:ABCD12\"}}");
    EXPECT_EQ(p.Poll(250), "ABCD12");
    EXPECT_EQ(p.Poll(250), "") << "handed over once";
    // The version between the two colons is empty here, which is enough to refuse the secret.
    discord.Send(1, "{\"cmd\":\"DISPATCH\",\"evt\":\"ACTIVITY_JOIN\",\"data\":{\"secret\":\"tqe::ABCD12\"}}");
    EXPECT_EQ(p.Poll(250), "") << "a secret that is no invite names no room";

    // Closed by Discord: the next try comes 10 s later.
    discord.Send(2, "{\"code\":1000,\"message\":\"bye\"}");
    p.Poll(250);
    s_now += 9999;
    TqeDiscordFrame();
    EXPECT_FALSE(discord.Accept());
    // This makes exactly 10000 ms since the close. It goes through the launcher poll because the
    // frame step ran only 1 ms ago.
    p.Poll(1);
    EXPECT_TRUE(discord.Accept());
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(Has(err, "discord: connected\n")) << err;
    // The code lets anyone into the room: it is never logged.
    EXPECT_TRUE(Has(err, "discord: invite accepted (host v3.2.2)\n")) << err;
    EXPECT_FALSE(Has(err, "ABCD12")) << err;
    EXPECT_TRUE(Has(err, "discord: closed by Discord: bye\n")) << err;
    EXPECT_TRUE(Has(err, "discord: disconnected\n")) << err;
  });
}

TEST(DiscordPresence, ClientThatStopsReadingIsDropped) {
  // The connection's state lives for the process: start from none.
  if (freshprocess::RanInFreshProcess("QUILLFEN_TEST_FRESH_PROCESS", "1")) return;
  ExpectPassesInChild([] {
    unsetenv("TQE_DISCORD");
    Presence p;
    FakeDiscord discord(p.dir.path());
    p.Poll(0);
    ASSERT_TRUE(discord.Accept());
    // Takes the handshake off the socket. READY is never sent in this test, so the pings are
    // answered before the session is ready.
    discord.Next();
    // One large ping per launcher frame; the client never reads the answers.
    const std::string ping = "{\"n\":\"" + std::string(60000, 'p') + "\"}";
    testing::internal::CaptureStderr();
    int frames = 0;
    for (; frames < 40; frames++) {
      discord.Send(3, ping);
      p.Poll(250);  // returns while the answers pile up
      // Reading the captured text also ends the capture, so it must be restarted before the next
      // frame. Leaving the loop on the disconnect also keeps Send from writing to a closed
      // connection.
      if (!Has(testing::internal::GetCapturedStderr(), "discord: disconnected")) {
        testing::internal::CaptureStderr();
        continue;
      }
      break;
    }
    EXPECT_LT(frames, 40) << "still connected after 40 unread answers";
    // frames is the zero-based index of the ping that brought the drop, so above 2 means at least
    // three answers of about 60 KB were absorbed first.
    EXPECT_GT(frames, 2) << "the first answers fit";
  });
}

TEST(DiscordPresence, SwitchedOffStillHandsOverInvites) {
  ExpectPassesInChild([] {
    setenv("TQE_DISCORD", "0", 1);
    Presence p;
    FakeDiscord discord(p.dir.path());
    p.Poll(0);
    TqeDiscordFrame();
    EXPECT_FALSE(discord.Accept()) << "no socket is opened";
    // The invite is found on the second line of a longer message, and its code waits for the next
    // launcher poll just as a Discord join would.
    EXPECT_EQ(p.d.invite_accept_cb(p.d.invite_user, "Join my room!\nRoom: tqe:3.2.2:ZZ99"), 1);
    EXPECT_EQ(p.Poll(1), "ZZ99");
  });
}

TEST(DiscordPresence, RoomsAdvertisedInTheActivity) {
  ExpectPassesInChild([] {
    // party and secret are separate outcomes: a full, password or spectator room still shows its
    // party but offers no way in, while the LAN room and the malformed code show neither. The
    // quotes in that last code would otherwise end the JSON string early.
    struct Case {
      const char *name;
      TqeDiscordRoom room;
      bool party;
      const char *secret;
    } cases[] = {
        {"public room", {1, 1, 2, 4, 0, 0, "ABCD12"}, true, "tqe:3.2.2:ABCD12"},
        {"LAN room", {1, 0, 2, 4, 0, 0, "lan:127.0.0.2:7777"}, false, ""},
        {"full room", {1, 1, 4, 4, 0, 0, "ABCD12"}, true, ""},
        {"password room", {1, 1, 1, 4, 0, 1, "ABCD12"}, true, ""},
        {"spectator", {1, 1, 1, 4, 1, 0, "ABCD12"}, true, ""},
        {"code outside the invite's characters", {1, 1, 1, 4, 0, 0, "AB\",\"x\":\"1"}, false, ""},
    };
    for (const Case &c : cases) {
      char activity[1536], secret[128];
      TqeDiscordBuildActivity(&c.room, 1, activity, sizeof(activity), secret, sizeof(secret));
      EXPECT_EQ(Has(activity, "\"party\":{\"id\":\"tqe-"), c.party) << c.name << ": " << activity;
      EXPECT_STREQ(secret, c.secret) << c.name;
      // Without a secret the key itself must be absent, not present with an empty value.
      EXPECT_EQ(Has(activity, "\"secrets\""), c.secret[0] != 0) << c.name;
      EXPECT_TRUE(Has(activity, "\"details\":\"Online room\",\"state\":\"Waiting for players\"")) << c.name;
    }
  });
}

TEST(RoomInvite, ParseAndFormat) {
  // The code ends at the first character that cannot belong to it, so " and more" is dropped. A
  // malformed "tqe:" does not end the search: "tqe::X" is skipped and the later "tqe:v1:ROOM9" is
  // still found.
  struct Case {
    const char *text;
    const char *code;  // null: no invite
  } cases[] = {
      {"tqe:3.2.2:ABCD12 and more", "ABCD12"},
      {"Join!\nRoom: tqe:3.2.2:ABCD12", "ABCD12"},
      {"tqe::X", nullptr},
      {"tqe:3.2.2:", nullptr},
      {"tqe:3.2.2: ABCD12", nullptr},
      {"tqe:3.2.2;ABCD12", nullptr},
      {"tqe::X then tqe:v1:ROOM9", "ROOM9"},
      {"no invite here", nullptr},
  };
  for (const Case &c : cases) {
    char code[48] = "";
    const int ok = TqeRoomInviteParse(c.text, code, sizeof(code));
    EXPECT_EQ(ok, c.code ? 1 : 0) << c.text;
    if (c.code) {
      EXPECT_STREQ(code, c.code) << c.text;
    }
  }
  char small[4];
  // "ABCD" needs five bytes with its terminator, so four are refused rather than filled with a
  // shortened code that would name another room.
  EXPECT_EQ(TqeRoomInviteParse("tqe:1:ABCD", small, sizeof(small)), 0) << "a code that does not fit";
  EXPECT_EQ(TqeRoomInviteParse(("tqe:1:" + std::string(48, 'A')).c_str(), nullptr, 0), 0);

  char text[512];
  ASSERT_EQ(TqeRoomInviteFormat("3.2.2", "ABCD12", text, sizeof(text)), 1);
  EXPECT_TRUE(Has(text, "\nRoom: tqe:3.2.2:ABCD12")) << text;
  char code[48];
  ASSERT_EQ(TqeRoomInviteParse(text, code, sizeof(code)), 1);
  EXPECT_STREQ(code, "ABCD12");
  // text still holds the invite from the successful call, so the empty string checked next shows
  // that a failed format clears the buffer.
  EXPECT_EQ(TqeRoomInviteFormat("3.2.2", "", text, sizeof(text)), 0);
  EXPECT_STREQ(text, "");
  EXPECT_EQ(TqeRoomInviteFormat("3.2.2", "lan:127.0.0.2", text, sizeof(text)), 0);
  EXPECT_EQ(TqeRoomInviteFormat(nullptr, "ABCD12", text, sizeof(text)), 0);
  // The room line alone takes 23 characters with its newline, more than the 20 bytes allowed, and
  // no partial invite may be left behind.
  EXPECT_EQ(TqeRoomInviteFormat("3.2.2", "ABCD12", text, 20), 0) << "must fit";
  EXPECT_STREQ(text, "");
}

}  // namespace
