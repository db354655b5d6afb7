// The lobby client: WebSocket framing and its transmit queue, the lobby's
// JSON reading and escaping, and the client against the lobby test server
// on 127.0.0.1 (plain and TLS): connection, greeting, pump and dispatch.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_ws.h"
#include "support/lobby_server.h"
#include "support/netplay_peers.h"
#include "support/test_certs.h"
#include "support/test_paths.h"
#include "support/work_folder.h"

namespace {

// ---- Framing

TEST(RNetWs, AcceptKeyFollowsTheRfcDerivation) {
  char out[29];
  ASSERT_EQ(rnet_ws_accept_key("dGhlIHNhbXBsZSBub25jZQ==", out), 0);
  EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Key and GUID together must stay under 128 characters.
  EXPECT_EQ(rnet_ws_accept_key(std::string(91, 'k').c_str(), out), 0);
  EXPECT_EQ(rnet_ws_accept_key(std::string(92, 'k').c_str(), out), -1);
  EXPECT_EQ(rnet_ws_accept_key(nullptr, out), -1);
}

TEST(RNetWs, FrameHeadersByLength) {
  struct Case {
    size_t len;
    int header;  // -1: refused
  };
  const Case cases[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, -1}};
  std::vector<uint8_t> out(70000);
  for (const Case &c : cases) {
    std::string text(c.len, 'a');
    int n = rnet_ws_frame_text(text.c_str(), 1, out.data(), out.size());
    if (c.header < 0) {
      EXPECT_EQ(n, -1) << c.len;
      RNetWsTxQueue q = {};
      EXPECT_EQ(rnet_ws_tx_queue_text(&q, text.c_str(), 1), -1) << c.len;
      rnet_ws_tx_free(&q);
      continue;
    }
    ASSERT_EQ(n, (int)c.len + c.header) << c.len;
    EXPECT_EQ(out[0], 0x81);
    EXPECT_EQ(out[1] & 0x80, 0x80);
    if (c.len >= 126) {
      EXPECT_EQ(out[1] & 0x7f, 126);
      EXPECT_EQ((size_t)(out[2] << 8 | out[3]), c.len);
    } else {
      EXPECT_EQ((size_t)(out[1] & 0x7f), c.len);
    }
    // The payload unmasks to the text with the key in the header.
    const uint8_t *key = out.data() + c.header - 4;
    for (size_t i = 0; i < c.len; ++i) ASSERT_EQ(out[c.header + i] ^ key[i & 3], 'a') << c.len << " at " << i;
  }
  // Unmasked: no key; a frame that does not fit is refused.
  EXPECT_EQ(rnet_ws_frame_text("hi", 0, out.data(), out.size()), 4);
  EXPECT_EQ(rnet_ws_frame_text("hi", 1, out.data(), 7), -1);
}

// A stream over one end of a local socket pair whose far end reads on demand.
struct SocketPair {
  int fds[2] = {-1, -1};
  RNetTlsStream near = {-1, nullptr};
  SocketPair() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    near.fd = fds[0];
    rnet_tls_set_nonblocking(&near);
  }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
  std::string Drain() {
    std::string got;
    char buf[65536];
    for (;;) {
      ssize_t n = recv(fds[1], buf, sizeof(buf), MSG_DONTWAIT);
      if (n <= 0) break;
      got.append(buf, (size_t)n);
    }
    return got;
  }
};

TEST(RNetWs, WriteSendsOneWholeFrameOrFails) {
  SocketPair pair;
  const std::string big(3000, 'y');  // past the stack buffer
  EXPECT_EQ(rnet_ws_write_text(pair.fds[0], "hi", 0), 0);
  EXPECT_EQ(pair.Drain(), std::string("\x81\x02hi", 4));
  EXPECT_EQ(rnet_ws_write_text(pair.fds[0], big.c_str(), 1), 0);
  const std::string got = pair.Drain();
  ASSERT_EQ(got.size(), 3000u + 8);
  EXPECT_EQ((uint8_t)got[1], 0x80 | 126);
  std::string unmasked;
  for (size_t i = 0; i < 3000; i++) unmasked += (char)(got[8 + i] ^ got[4 + (i & 3)]);
  EXPECT_EQ(unmasked, big);
  EXPECT_EQ(rnet_ws_write_text(pair.fds[0], nullptr, 0), -1);
  EXPECT_EQ(rnet_ws_write_text(pair.fds[0], std::string(65536, 'z').c_str(), 0), -1);
  EXPECT_EQ(rnet_ws_write_text(-1, "hi", 0), -1);
  // A frame larger than the socket takes at once would block: it fails.
  EXPECT_EQ(rnet_ws_write_text(pair.fds[0], std::string(65535, 'w').c_str(), 0), -1);
}

TEST(RNetWs, TransmitQueueKeepsFramesWholeAcrossWouldBlock) {
  SocketPair pair;
  RNetWsTxQueue q = {};
  const std::string text(3000, 'x');
  for (int i = 0; i < 40; ++i) ASSERT_EQ(rnet_ws_tx_queue_text(&q, text.c_str(), 0), 0);
  long left = rnet_ws_tx_flush(&q, &pair.near);
  ASSERT_GT(left, 0);
  EXPECT_EQ(q.would_blocks, 1u);
  EXPECT_LE(q.frame_mark, q.sent);
  // Drain and flush until everything went out: the bytes are the 40 frames.
  std::string got;
  for (int i = 0; i < 1000 && rnet_ws_tx_pending(&q) > 0; ++i) {
    got += pair.Drain();
    ASSERT_GE(rnet_ws_tx_flush(&q, &pair.near), 0);
  }
  got += pair.Drain();
  EXPECT_EQ(rnet_ws_tx_pending(&q), 0u);
  EXPECT_EQ(q.used, 0u);
  EXPECT_EQ(q.frames_queued, 40u);
  ASSERT_EQ(got.size(), 40u * (3000 + 4));
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ((uint8_t)got[i * 3004], 0x81);
    EXPECT_EQ(got.substr(i * 3004 + 4, 3000), text);
  }
  EXPECT_GE(q.mid_frame_stalls, 1u);
  rnet_ws_tx_free(&q);
  EXPECT_EQ(q.buffer, nullptr);
}

TEST(RNetWs, TransmitQueueRefusesPastItsCapAndCompactsAtFrameEnds) {
  SocketPair pair;
  RNetWsTxQueue q = {};
  q.limit = 10000;
  const std::string text(3000, 'y');
  EXPECT_EQ(rnet_ws_tx_queue_text(&q, text.c_str(), 0), 0);
  EXPECT_EQ(rnet_ws_tx_queue_text(&q, text.c_str(), 0), 0);
  EXPECT_EQ(rnet_ws_tx_queue_text(&q, text.c_str(), 0), 0);
  EXPECT_EQ(rnet_ws_tx_queue_text(&q, text.c_str(), 0), -2);  // 4 x 3008 > 10000
  EXPECT_EQ(q.limit, 10000u);
  // Once the first frame is out, the next queueing moves the rest forward.
  ASSERT_GE(rnet_ws_tx_flush(&q, &pair.near), 0);
  pair.Drain();
  rnet_ws_tx_flush(&q, &pair.near);
  if (q.frame_mark > 0) {
    size_t unsent = rnet_ws_tx_pending(&q);
    ASSERT_EQ(rnet_ws_tx_queue_text(&q, "z", 0), 0);
    EXPECT_EQ(q.frame_mark, 0u);
    EXPECT_EQ(rnet_ws_tx_pending(&q), unsent + 3);
  }
  rnet_ws_tx_free(&q);
  EXPECT_EQ(q.limit, 10000u);
}

// ---- JSON

TEST(RNetLobbyJson, ReadersFollowTheFlatKeySearch) {
  char out[64];
  // The first occurrence wins, nested objects included.
  const char *nested = "{\"room\":{\"op\":\"inner\"},\"op\":\"outer\"}";
  ASSERT_NE(rnet_lobby_json_get_str(nested, "op", out, sizeof(out)), nullptr);
  EXPECT_STREQ(out, "inner");
  EXPECT_EQ(rnet_lobby_json_get_int("{\"n\":\"12\"}", "n", 7), 0);  // quoted number
  EXPECT_EQ(rnet_lobby_json_get_int("{\"n\": -42}", "n", 7), -42);
  EXPECT_EQ(rnet_lobby_json_get_int("{}", "n", 7), 7);
  EXPECT_EQ(rnet_lobby_json_get_bool("{\"b\": true}", "b", 5), 1);
  EXPECT_EQ(rnet_lobby_json_get_bool("{\"b\":false}", "b", 5), 0);
  EXPECT_EQ(rnet_lobby_json_get_bool("{\"b\":1}", "b", 5), 5);
  ASSERT_NE(rnet_lobby_json_get_str("{\"s\":\"a\\\"b\\\\c\\nd\\u0041\"}", "s", out, sizeof(out)), nullptr);
  EXPECT_STREQ(out, "a\"b\\c\ndu0041");
  EXPECT_EQ(rnet_lobby_json_get_str("{\"s\":5}", "s", out, sizeof(out)), nullptr);
  ASSERT_NE(rnet_lobby_json_get_str("{\"s\":\"abcdefgh\"}", "s", out, 4), nullptr);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(rnet_lobby_json_get_str(nullptr, "s", out, sizeof(out)), nullptr);
  EXPECT_STREQ(out, "");
}

TEST(RNetLobbyJson, ObjectsEndAtTheMatchingBrace) {
  char out[64];
  ASSERT_EQ(rnet_lobby_json_extract_object("{\"caps\": {\"a\":{\"b\":1}},\"x\":2}", "caps", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "{\"a\":{\"b\":1}}");
  // A closing brace inside a string counts.
  ASSERT_EQ(rnet_lobby_json_extract_object("{\"caps\":{\"s\":\"}\",\"t\":1}}", "caps", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "{\"s\":\"}");
  EXPECT_EQ(rnet_lobby_json_extract_object("{\"caps\":{\"a\":1", "caps", out, sizeof(out)), 0);
  EXPECT_EQ(rnet_lobby_json_extract_object("{\"caps\":[1]}", "caps", out, sizeof(out)), 0);
  EXPECT_EQ(rnet_lobby_json_extract_object("{\"caps\":{\"a\":12345}}", "caps", out, 8), 0);
}

TEST(RNetLobbyJson, EscapeFitsItsBuffer) {
  struct Case {
    const char *src;
    size_t size;
    const char *want;
  } cases[] = {
      {"x\"y", 4, "x"},  // the escaped quote does not fit
      {"x\"y", 8, "x\\\"y"},
      {"a\tb\nc\rd\\", 32, "a\\tb\\nc\\rd\\\\"},
      {"a\x01\x1f" "b", 32, "ab"},
      {"h\xc3\xa9", 32, "h\xc3\xa9"},
      {"abcdef", 5, "abc"},
      {"abc", 2, ""},
  };
  for (const Case &c : cases) {
    char out[64];
    size_t n = rnet_lobby_json_escape(c.src, out, c.size);
    EXPECT_STREQ(out, c.want) << c.src << " into " << c.size;
    EXPECT_EQ(n, strlen(c.want));
    EXPECT_LE(n + 2, c.size < 3 ? 2 : c.size);
  }
}

// ---- Configuration and identity

TEST(RNetLobbyIdentity, ConfigurationClampsAndVersionOverride) {
  struct Case {
    int given;
    int stored;
  } players[] = {{-3, 4}, {0, 4}, {1, 2}, {2, 2}, {3, 3}, {7, 7}, {8, 8}, {12, 8}};
  for (const Case &c : players) {
    RNetLobbyConfig config = {nullptr, nullptr, nullptr, c.given, 0, nullptr};
    rnet_lobby_configure(&config);
    EXPECT_EQ(rnet_lobby_max_players(), c.stored) << c.given;
    EXPECT_EQ(rnet_lobby_min_slots(), 2);
    EXPECT_STREQ(rnet_lobby_platform(), "unknown");
  }
  RNetLobbyConfig config = {"Tessaline", "1.4.0", "linux", 4, 5, "QF_"};
  rnet_lobby_configure(&config);
  EXPECT_EQ(rnet_lobby_min_slots(), 5);
  EXPECT_STREQ(rnet_lobby_game_version(), "1.4.0");
  EXPECT_EQ(rnet_lobby_version_filter_strict(), 1);
  rnet_lobby_set_game_identity("Tessaline", "1.4.0+local");
  EXPECT_EQ(rnet_lobby_version_filter_strict(), 0);
  rnet_lobby_set_game_identity("Tessaline", nullptr);
  EXPECT_STREQ(rnet_lobby_game_version(), "dev");
  // The override forces the version (prefixed name too) and says so.
  setenv("QF_GAME_VERSION", "9.9.9", 1);
  testing::internal::CaptureStderr();
  rnet_lobby_set_game_identity("Tessaline", "1.4.0");
  std::string err = testing::internal::GetCapturedStderr();
  unsetenv("QF_GAME_VERSION");
  EXPECT_STREQ(rnet_lobby_game_version(), "9.9.9");
  EXPECT_NE(err.find("rnet_lobby: game_version FORCED to \"9.9.9\" by RNET_LOBBY_GAME_VERSION / QF_GAME_VERSION "
                     "(this build is really \"1.4.0\")"),
            std::string::npos)
      << err;
  RNetLobbyConfig plain = {"Tessaline", "1.2.0", "linux", 4, 2, ""};
  rnet_lobby_configure(&plain);
  EXPECT_EQ(rnet_lobby_version_filter_strict(), 1);
  // The ROM fingerprint: exactly 64 hex digits, kept in lower case.
  const std::string fp(64, 'A');
  rnet_lobby_set_disc_fp(fp.c_str());
  EXPECT_EQ(std::string(rnet_lobby_disc_fp()), std::string(64, 'a'));
  rnet_lobby_set_disc_fp((fp + "0").c_str());
  EXPECT_STREQ(rnet_lobby_disc_fp(), "");
  rnet_lobby_set_disc_fp((std::string(63, 'a') + "g").c_str());
  EXPECT_STREQ(rnet_lobby_disc_fp(), "");
}

// ---- The client against the lobby test server

using Clock = std::chrono::steady_clock;

// Pumps until done() or ms passed; done() then.
bool PumpUntil(const std::function<bool()> &done, int ms = 3000) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!done()) {
    if (Clock::now() > end) return false;
    rnet_lobby_pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

std::vector<std::string> FramesWithOp(LobbyServer &server, const std::string &op) {
  std::vector<std::string> out;
  for (const std::string &f : server.Frames()) {
    if (f.find("\"op\":\"" + op + "\"") != std::string::npos) out.push_back(f);
  }
  return out;
}

class LobbyClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rnet_lobby_disconnect();
    rnet_lobby_set_game_identity("Tessaline", "1.2.0");
    rnet_lobby_set_display_name("Ana");
  }
  void TearDown() override { rnet_lobby_disconnect(); }

  static LobbyServer::Options Script() {
    LobbyServer::Options o;
    o.script = true;
    return o;
  }

  // Connects to a script-mode server and completes the Upgrade.
  void Upgrade(LobbyServer &server) {
    ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
    ASSERT_TRUE(server.WaitUpgrade(3000));
    server.Send(server.UpgradeAnswer());
  }
};

TEST_F(LobbyClientTest, GreetsAfterWelcomeAndAsksForListAndTurn) {
  LobbyServer server(Script());
  ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
  EXPECT_EQ(rnet_lobby_connected(), 1);  // before the server answered
  EXPECT_EQ(rnet_lobby_ready(), 0);
  ASSERT_TRUE(server.WaitUpgrade(3000));
  EXPECT_EQ(server.UpgradePaths(), std::vector<std::string>{"/lobby"});
  server.Send(server.UpgradeAnswer());
  ASSERT_TRUE(PumpUntil([&] { return !server.Frames().empty(); }));
  EXPECT_EQ(rnet_lobby_ready(), 0);  // open, but no welcome yet
  server.SendText("{\"op\":\"welcome\",\"player_id\":\"p-77\"}");
  ASSERT_TRUE(PumpUntil([] { return rnet_lobby_ready() == 1; }));
  EXPECT_STREQ(rnet_lobby_player_id(), "p-77");
  std::vector<std::string> frames = server.WaitFrames(4, 3000);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_NE(frames[0].find("\"op\":\"ping\""), std::string::npos);
  // hello with its keys in order, then the list request, then TURN.
  nlohmann::ordered_json hello = nlohmann::ordered_json::parse(frames[1]);
  std::vector<std::string> keys;
  for (auto it = hello.begin(); it != hello.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "display_name", "game_name"}));
  EXPECT_EQ(hello["op"], "hello");
  EXPECT_EQ(hello["display_name"], "Ana");
  EXPECT_EQ(hello["game_name"], "Tessaline");
  EXPECT_EQ(frames[2], "{\"op\":\"list\",\"game_name\":\"Tessaline\",\"game_version\":\"1.2.0\"}");
  EXPECT_EQ(frames[3], "{\"op\":\"get_turn_credentials\"}");
  EXPECT_EQ(rnet_lobby_turn_credentials()->requested, 1u);
  EXPECT_STREQ(rnet_lobby_url(), server.Url("/lobby").c_str());
  // A disconnect forgets the player id and keeps the identity.
  rnet_lobby_disconnect();
  EXPECT_STREQ(rnet_lobby_player_id(), "");
  EXPECT_STREQ(rnet_lobby_display_name(), "Ana");
  EXPECT_STREQ(rnet_lobby_game_version(), "1.2.0");
  EXPECT_STREQ(rnet_lobby_url(), "");
}

TEST_F(LobbyClientTest, HoldsEightMessagesUntilTheHandshake) {
  LobbyServer server(Script());
  ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
  testing::internal::CaptureStderr();
  for (int i = 0; i < 9; ++i) rnet_lobby_send_text(("{\"op\":\"t\",\"n\":" + std::to_string(i) + "}").c_str());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rnet_lobby: send queue full before the handshake; dropping {\"op\":\"t\",\"n\":8}"),
            std::string::npos)
      << err;
  ASSERT_TRUE(server.WaitUpgrade(3000));
  server.Send(server.UpgradeAnswer());
  ASSERT_TRUE(PumpUntil([&] { return server.Frames().size() >= 8; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::string> frames = server.Frames();
  ASSERT_EQ(frames.size(), 8u);  // the pump's ping came ninth and was dropped too
  for (int i = 0; i < 8; ++i) EXPECT_EQ(frames[i], "{\"op\":\"t\",\"n\":" + std::to_string(i) + "}");
}

TEST_F(LobbyClientTest, RefusesTextsOverTheLobbyLimit) {
  LobbyServer server(LobbyServer::Options{});
  ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
  ASSERT_TRUE(PumpUntil([] { return rnet_lobby_ready() == 1; }));
  auto text_of = [](size_t len) {
    std::string head = "{\"op\":\"t\",\"pad\":\"";
    return head + std::string(len - head.size() - 2, 'p') + "\"}";
  };
  EXPECT_EQ(rnet_lobby_send_text(text_of(12287).c_str()), 0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(rnet_lobby_send_text(text_of(12288).c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rnet_lobby: refusing to send a 12288-byte frame (limit 12287): {\"op\":\"t\",\"pad\":\"ppppp"),
            std::string::npos)
      << err;
  ASSERT_TRUE(PumpUntil([&] { return FramesWithOp(server, "t").size() == 1; }));
  EXPECT_EQ(FramesWithOp(server, "t")[0].size(), 12287u);
  EXPECT_EQ(rnet_lobby_connected(), 1);
}

TEST_F(LobbyClientTest, CompletesOnlyAProperUpgrade) {
  struct Case {
    const char *name;
    std::function<std::string(LobbyServer &)> answer;
    bool accepted;
  };
  const Case cases[] = {
      {"101 with our accept key", [](LobbyServer &s) { return s.UpgradeAnswer(); }, true},
      {"400", [](LobbyServer &) { return std::string("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n"); },
       false},
      {"101 only in a header value",
       [](LobbyServer &) { return std::string("HTTP/1.1 403 Forbidden\r\nX-Code: 101\r\n\r\n"); }, false},
      {"wrong accept key",
       [](LobbyServer &) {
         return std::string(
             "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
             "Sec-WebSocket-Accept: s3pPLMBiTxaQ9kYGzzhZRbK+xOo=\r\n\r\n");
       },
       false},
      {"no accept key",
       [](LobbyServer &) { return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\n\r\n"); },
       false},
  };
  for (const Case &c : cases) {
    LobbyServer server(Script());
    ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0) << c.name;
    ASSERT_TRUE(server.WaitUpgrade(3000)) << c.name;
    server.Send(c.answer(server) + LobbyServer::Frame(1, "{\"op\":\"welcome\",\"player_id\":\"p\"}"));
    testing::internal::CaptureStderr();
    PumpUntil([] { return rnet_lobby_ready() || !rnet_lobby_connected(); });
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(rnet_lobby_ready(), c.accepted ? 1 : 0) << c.name;
    EXPECT_EQ(rnet_lobby_connected(), c.accepted ? 1 : 0) << c.name;
    rnet_lobby_disconnect();
  }
}

TEST_F(LobbyClientTest, DispatchesTheFirstFrameOfTheUpgradeSegmentInTheSamePump) {
  LobbyServer server(Script());
  ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
  ASSERT_TRUE(server.WaitUpgrade(3000));
  server.Send(server.UpgradeAnswer() + LobbyServer::Frame(1, "{\"op\":\"welcome\",\"player_id\":\"p-9\"}"));
  ASSERT_TRUE(server.WaitSent(3000));
  rnet_lobby_pump();
  EXPECT_EQ(rnet_lobby_ready(), 1);
}

TEST_F(LobbyClientTest, ServerFramesThatEndTheConnection) {
  struct Case {
    const char *name;
    std::string bytes;
  };
  std::string masked = LobbyServer::Frame(1, "{\"op\":\"pong\"}");
  masked[1] = (char)(masked[1] | 0x80);
  const Case cases[] = {
      {"close frame", LobbyServer::Frame(8, "")},
      {"70 KB text frame", LobbyServer::Frame(1, "{\"op\":\"chat\",\"t\":\"" + std::string(70000, 'c') + "\"}")},
      {"masked frame", masked},
  };
  for (const Case &c : cases) {
    LobbyServer server(Script());
    Upgrade(server);
    server.SendText("{\"op\":\"welcome\",\"player_id\":\"p\"}");
    ASSERT_TRUE(PumpUntil([] { return rnet_lobby_ready() == 1; })) << c.name;
    server.Send(c.bytes);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(PumpUntil([] { return rnet_lobby_connected() == 0; })) << c.name;
    testing::internal::GetCapturedStderr();
    // Closed, and the next connect starts afresh.
    EXPECT_EQ(rnet_lobby_ready(), 0) << c.name;
  }
}

TEST_F(LobbyClientTest, SmoothsTheServerRoundTrip) {
  netplay_test::FakeClock clock(50000);
  LobbyServer server(Script());
  Upgrade(server);
  server.SendText("{\"op\":\"welcome\",\"player_id\":\"p\"}");
  ASSERT_TRUE(PumpUntil([] { return rnet_lobby_ready() == 1; }));
  ASSERT_TRUE(PumpUntil([&] { return FramesWithOp(server, "ping").size() == 1; }));
  // The smoothed value lives for the process: -1 when this test runs alone
  // (as CTest runs it), else what earlier connections left.
  const int before = rnet_lobby_server_rtt_ms();
  const int first = before < 0 ? 100 : (3 * before + 100 + 2) / 4;
  const int second = (3 * first + 200 + 2) / 4;
  if (before < 0) {
    EXPECT_EQ(first, 100);
    EXPECT_EQ(second, 125);
  }
  clock.Advance(100);
  server.SendText("{\"op\":\"pong\"}");
  ASSERT_TRUE(PumpUntil([&] { return FramesWithOp(server, "automatch_rtt").size() == 1; }));
  EXPECT_EQ(rnet_lobby_server_rtt_ms(), first);
  // No second ping until a list request asks for one.
  for (int i = 0; i < 20; ++i) rnet_lobby_pump();
  EXPECT_EQ(FramesWithOp(server, "ping").size(), 1u);
  ASSERT_EQ(rnet_lobby_request_list(), 0);
  ASSERT_TRUE(PumpUntil([&] { return FramesWithOp(server, "ping").size() == 2; }));
  clock.Advance(200);
  server.SendText("{\"op\":\"pong\"}");
  ASSERT_TRUE(PumpUntil([&] { return rnet_lobby_server_rtt_ms() == second; }));
  ASSERT_TRUE(PumpUntil([&] { return FramesWithOp(server, "automatch_rtt").size() == 2; }));
  std::vector<std::string> reported = FramesWithOp(server, "automatch_rtt");
  EXPECT_EQ(reported[0], "{\"op\":\"automatch_rtt\",\"rtt_ms\":" + std::to_string(first) + "}");
  EXPECT_EQ(reported[1], "{\"op\":\"automatch_rtt\",\"rtt_ms\":" + std::to_string(second) + "}");
}

TEST_F(LobbyClientTest, DisconnectsAServerThatStopsReading) {
  LobbyServer::Options o;
  o.recv_buffer = 4096;
  LobbyServer server(o);
  ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
  ASSERT_TRUE(PumpUntil([] { return rnet_lobby_ready() == 1; }));
  server.StopReading(true);
  std::string blocks;
  for (int i = 0; i < 260; ++i) blocks += "account-" + std::to_string(100000 + i) + "-padding-text-xx;";
  testing::internal::CaptureStderr();
  for (int i = 0; i < 5000 && rnet_lobby_connected(); ++i) {
    rnet_lobby_set_blocks(blocks.c_str());
    rnet_lobby_pump();
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rnet_lobby_connected(), 0);
  const std::string want =
      "rnet_lobby: lobby connection lost on send: outbound backlog over its cap (server not reading) (backlog ";
  size_t at = err.find(want);
  ASSERT_NE(at, std::string::npos) << err.substr(0, 400);
  unsigned long long would_blocks = 0, mid = 0;
  size_t backlog = 0;
  ASSERT_EQ(sscanf(err.c_str() + at + want.size(), "%zu bytes, %llu would-blocks, %llu mid-frame); disconnecting",
                   &backlog, &would_blocks, &mid),
            3);
  EXPECT_GT(backlog, 250000u);
  EXPECT_GT(would_blocks, 0u);
  server.StopReading(false);
}

TEST_F(LobbyClientTest, WritesBlockedAccountsEscaped) {
  LobbyServer server(LobbyServer::Options{});
  ASSERT_EQ(rnet_lobby_set_blocks("a"), -1);  // not connected
  ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
  ASSERT_TRUE(PumpUntil([] { return rnet_lobby_ready() == 1; }));
  const std::string too_long(40, 'l');
  ASSERT_EQ(rnet_lobby_set_blocks(("alice;;bo\"b\\;" + too_long + ";carol").c_str()), 0);
  ASSERT_TRUE(PumpUntil([&] { return !FramesWithOp(server, "set_blocks").empty(); }));
  const std::string frame = FramesWithOp(server, "set_blocks")[0];
  EXPECT_EQ(frame, "{\"op\":\"set_blocks\",\"accounts\":[\"alice\",\"bo\\\"b\\\\\",\"carol\"]}");
  nlohmann::json parsed = nlohmann::json::parse(frame);
  EXPECT_EQ(parsed["accounts"][1], "bo\"b\\");
}

TEST_F(LobbyClientTest, DispatchesErrorsRoomEndsAndSignals) {
  LobbyServer server(Script());
  Upgrade(server);
  server.SendText("{\"op\":\"welcome\",\"player_id\":\"p\"}");
  ASSERT_TRUE(PumpUntil([] { return rnet_lobby_ready() == 1; }));

  // An error stores its code; a probe_signal detail only sets the probe flag.
  server.SendText("{\"op\":\"error\",\"code\":\"room_full\"}");
  ASSERT_TRUE(PumpUntil([] { return strcmp(rnet_lobby_join_info()->error, "room_full") == 0; }));
  EXPECT_EQ(rnet_lobby_list_probe_unsupported(), 0);
  server.SendText("{\"op\":\"error\",\"code\":\"bad\",\"detail\":\"probe_signal\"}");
  ASSERT_TRUE(PumpUntil([] { return rnet_lobby_list_probe_unsupported() == 1; }));
  EXPECT_STREQ(rnet_lobby_join_info()->error, "room_full");
  server.SendText("{\"op\":\"kicked\"}");
  ASSERT_TRUE(PumpUntil([] { return rnet_lobby_join_info()->error[0] == '\0'; }));
  EXPECT_EQ(rnet_lobby_member_count(), 0);
  EXPECT_EQ(rnet_lobby_in_lobby(), 0);

  // 33 signals: the queue keeps the newest 32.
  std::string batch;
  for (int i = 0; i < 33; ++i) {
    batch += LobbyServer::Frame(1, "{\"op\":\"signal\",\"type\":7,\"flag\":" + std::to_string(i) + ",\"text\":\"s" +
                                       std::to_string(i) + "\",\"from_player_id\":\"q\"}");
  }
  server.Send(batch);
  int type = 0, flag = 0;
  char text[64];
  ASSERT_TRUE(PumpUntil([&] { return rnet_lobby_poll_signal(&type, &flag, text, sizeof(text)) == 1; }));
  EXPECT_EQ(flag, 1);
  EXPECT_STREQ(text, "s1");
  int more = 0;
  while (rnet_lobby_poll_signal(&type, &flag, text, sizeof(text))) ++more;
  EXPECT_EQ(more, 31);
  EXPECT_EQ(flag, 32);
  EXPECT_EQ(type, 7);
  // Unknown ops and messages without an op change nothing.
  server.SendText("{\"op\":\"no_such_op\"}");
  server.SendText("{\"type\":7}");
  server.SendText("not json at all");
  for (int i = 0; i < 20; ++i) rnet_lobby_pump();
  EXPECT_EQ(rnet_lobby_connected(), 1);
  EXPECT_EQ(rnet_lobby_poll_signal(&type, &flag, text, sizeof(text)), 0);
}

TEST_F(LobbyClientTest, RoutesSignalsByMemberAndType) {
  LobbyServer server(Script());
  Upgrade(server);
  server.SendText("{\"op\":\"welcome\",\"player_id\":\"me\"}");
  ASSERT_TRUE(PumpUntil([] { return rnet_lobby_ready() == 1; }));
  server.SendText(
      "{\"op\":\"joined\",\"lobby_id\":\"R1\",\"host_player_id\":\"h\",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},"
      "{\"slot\":1,\"player_id\":\"me\"},{\"slot\":2,\"player_id\":\"g2\"}],\"spectators\":[{\"slot\":64,"
      "\"player_id\":\"s\"}]}");
  ASSERT_TRUE(PumpUntil([] { return rnet_lobby_member_count() == 4; }));
  EXPECT_EQ(rnet_lobby_in_lobby(), 1);
  EXPECT_EQ(rnet_lobby_join_info()->local_slot, 1);
  EXPECT_STREQ(rnet_lobby_join_info()->lobby_id, "R1");
  // A member's reported round trip is kept only up to 60,000 ms.
  server.SendText("{\"op\":\"signal\",\"type\":102,\"text\":\"60001\",\"from_player_id\":\"g2\"}");
  server.SendText("{\"op\":\"signal\",\"type\":102,\"text\":\"777\",\"from_player_id\":\"s\"}");
  server.SendText("{\"op\":\"pong\"}");
  ASSERT_TRUE(PumpUntil([] { return rnet_lobby_member_latency_ms(64) == 777; }));
  EXPECT_EQ(rnet_lobby_member_latency_ms(2), -1);
  server.SendText("{\"op\":\"signal\",\"type\":102,\"text\":\"60000\",\"from_player_id\":\"g2\"}");
  ASSERT_TRUE(PumpUntil([] { return rnet_lobby_member_latency_ms(2) == 60000; }));
  EXPECT_EQ(rnet_lobby_member_latency_ms(1), -1);  // our own slot
  // ICE signals from a spectator are dropped; other types from it are queued.
  testing::internal::CaptureStderr();
  server.SendText("{\"op\":\"signal\",\"type\":3,\"text\":\"cand\",\"from_player_id\":\"s\"}");
  server.SendText("{\"op\":\"signal\",\"type\":7,\"text\":\"note\",\"from_player_id\":\"s\"}");
  server.SendText("{\"op\":\"signal\",\"type\":3,\"text\":\"cand2\",\"from_player_id\":\"g2\"}");
  int type = 0, flag = 0;
  char text[64];
  ASSERT_TRUE(PumpUntil([&] { return rnet_lobby_poll_signal(&type, &flag, text, sizeof(text)) == 1; }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(type, 7);
  EXPECT_STREQ(text, "note");
  ASSERT_TRUE(PumpUntil([&] { return rnet_lobby_poll_signal(&type, &flag, text, sizeof(text)) == 1; }));
  EXPECT_EQ(type, 3);
  EXPECT_STREQ(text, "cand2");
  EXPECT_NE(err.find("rnet_lobby: dropping ICE signal type=3 from a spectator"), std::string::npos) << err;
  // A seated guest reports its clock to the host for the latency exchange.
  ASSERT_TRUE(PumpUntil([&] { return !FramesWithOp(server, "signal").empty(); }));
  EXPECT_NE(FramesWithOp(server, "signal")[0].find("\"lobby_id\":\"R1\",\"to_player_id\":\"\",\"type\":100,"),
            std::string::npos);
  // Leaving the room forgets the latencies.
  server.SendText("{\"op\":\"left\"}");
  ASSERT_TRUE(PumpUntil([] { return rnet_lobby_in_lobby() == 0; }));
  EXPECT_EQ(rnet_lobby_member_latency_ms(2), -1);
  EXPECT_EQ(rnet_lobby_member_count(), 0);
  EXPECT_EQ(rnet_lobby_join_info()->valid, 0);
}

TEST_F(LobbyClientTest, ConnectWithoutAnAddressTakesTheEnvironmentsLobby) {
  LobbyServer server(LobbyServer::Options{});
  const char *was = getenv("RNET_LOBBY_URL");
  const std::string saved = was ? was : "";
  setenv("RNET_LOBBY_URL", server.Url("/from-env").c_str(), 1);
  EXPECT_STREQ(rnet_lobby_default_url(), server.Url("/from-env").c_str());
  ASSERT_EQ(rnet_lobby_connect(""), 0);
  ASSERT_TRUE(server.WaitUpgrade(3000));
  EXPECT_EQ(server.UpgradePaths(), std::vector<std::string>{"/from-env"});
  if (was) {
    setenv("RNET_LOBBY_URL", saved.c_str(), 1);
  } else {
    unsetenv("RNET_LOBBY_URL");
  }
}

TEST_F(LobbyClientTest, ConnectResultsForBadAddresses) {
  testing::internal::CaptureStderr();
  // A bracketed IPv6 literal keeps port 8765 and the whole text for the resolver.
  EXPECT_EQ(rnet_lobby_connect("ws://[::1]:9000/lobby"), kRNetLobbyConnectNoName);
  EXPECT_EQ(rnet_lobby_connect("ws://no-such-host.invalid/lobby"), kRNetLobbyConnectNoName);
  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  bind(fd, (sockaddr *)&addr, sizeof(addr));
  getsockname(fd, (sockaddr *)&addr, &len);
  close(fd);
  EXPECT_EQ(rnet_lobby_connect(("ws://127.0.0.1:" + std::to_string(ntohs(addr.sin_port))).c_str()),
            kRNetLobbyConnectRefused);
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rnet_lobby_connected(), 0);
}

// ---- TLS

class LobbyTlsTest : public LobbyClientTest {
 protected:
  void SetUp() override {
    LobbyClientTest::SetUp();
    ASSERT_TRUE(folder_.ok());
    ca_ = MakeTestCa("quillfen test CA");
    ca_file_ = folder_.path() + "/ca.pem";
    ASSERT_TRUE(WriteTextFile(ca_file_, ca_.cert_pem));
    setenv("SSL_CERT_FILE", ca_file_.c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    LobbyClientTest::TearDown();
  }
  LobbyServer::Options Tls(const TestCert &cert) {
    LobbyServer::Options o;
    o.tls = true;
    o.cert = cert;
    return o;
  }
  WorkFolder folder_{"SSL_CERT_FILE", "SSL_CERT_DIR"};
  TestCert ca_;
  std::string ca_file_;
};

TEST_F(LobbyTlsTest, ReachesWelcomeOverWss) {
  // By address (checked against the certificate's IP entry) and by name
  // (sent as SNI and checked against its DNS entry).
  for (const char *host : {"127.0.0.1", "localhost"}) {
    LobbyServer server(Tls(MakeTestServerCert(ca_, host)));
    const std::string url = std::string("wss://") + host + ":" + std::to_string(server.port()) + "/lobby";
    ASSERT_EQ(rnet_lobby_connect(url.c_str()), 0) << host;
    ASSERT_TRUE(PumpUntil([] { return rnet_lobby_ready() == 1; })) << host;
    EXPECT_STREQ(rnet_lobby_player_id(), "player-1");
    EXPECT_EQ(server.UpgradePaths(), std::vector<std::string>{"/lobby"});
    ASSERT_TRUE(PumpUntil([&] { return !FramesWithOp(server, "hello").empty(); })) << host;
    rnet_lobby_disconnect();
  }
}

TEST_F(LobbyTlsTest, RefusesCertificatesItCannotTrust) {
  const TestCert other_ca = MakeTestCa("someone else's CA");
  struct Case {
    const char *name;
    TestCert cert;
  } cases[] = {
      {"certificate for another name", MakeTestServerCert(ca_, "lobby.example.org")},
      {"certificate for another address", MakeTestServerCert(ca_, "127.0.0.2")},
      {"certificate from another CA", MakeTestServerCert(other_ca, "127.0.0.1")},
      {"the CA itself", ca_},
  };
  for (const Case &c : cases) {
    LobbyServer server(Tls(c.cert));
    testing::internal::CaptureStderr();
    EXPECT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), kRNetLobbyConnectRefused) << c.name;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rnet_tls: 127.0.0.1:"), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(rnet_lobby_connected(), 0) << c.name;
    for (int i = 0; i < 50 && server.FailedHandshakes() == 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    EXPECT_TRUE(server.UpgradePaths().empty()) << c.name;
    EXPECT_TRUE(server.Frames().empty()) << c.name;
  }
}

TEST_F(LobbyTlsTest, PlainClientIsNotServedByATlsServer) {
  LobbyServer server(Tls(MakeTestServerCert(ca_, "127.0.0.1")));
  std::string plain = "ws://127.0.0.1:" + std::to_string(server.port()) + "/lobby";
  ASSERT_EQ(rnet_lobby_connect(plain.c_str()), 0);
  testing::internal::CaptureStderr();
  PumpUntil([] { return rnet_lobby_connected() == 0; });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rnet_lobby_ready(), 0);
  EXPECT_TRUE(server.Frames().empty());
}

// ---- Two processes

TEST(LobbyServerProgram, ServesTheClientFromItsOwnProcess) {
  WorkFolder folder({"SSL_CERT_FILE", "SSL_CERT_DIR"});
  ASSERT_TRUE(folder.ok());
  int to_server[2], from_server[2];
  ASSERT_EQ(pipe(to_server), 0);
  ASSERT_EQ(pipe(from_server), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to_server[0], 0);
    dup2(from_server[1], 1);
    close(to_server[1]);
    close(from_server[0]);
    execl(test_paths::kLobbyServer, test_paths::kLobbyServer, "--tls", folder.path().c_str(), (char *)nullptr);
    _exit(127);
  }
  close(to_server[0]);
  close(from_server[1]);
  FILE *out = fdopen(from_server[0], "r");
  int port = 0;
  ASSERT_EQ(fscanf(out, "port %d", &port), 1);
  setenv("SSL_CERT_FILE", (folder.path() + "/ca.pem").c_str(), 1);
  rnet_lobby_disconnect();
  rnet_lobby_set_display_name("Bea");
  ASSERT_EQ(rnet_lobby_connect(("wss://127.0.0.1:" + std::to_string(port) + "/lobby").c_str()), 0);
  EXPECT_TRUE(PumpUntil([] { return rnet_lobby_ready() == 1; }));
  // The server has the hello once the client saw TURN asked for.
  for (int i = 0; i < 50; ++i) {
    rnet_lobby_pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  rnet_lobby_disconnect();
  unsetenv("SSL_CERT_FILE");
  close(to_server[1]);
  std::string printed;
  char line[4096];
  while (fgets(line, sizeof(line), out)) printed += line;
  fclose(out);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_NE(printed.find("frame {\"op\":\"hello\",\"display_name\":\"Bea\""), std::string::npos) << printed;
}

}  // namespace
