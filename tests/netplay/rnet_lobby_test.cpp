// The lobby client: WebSocket framing and its transmit queue, the lobby's
// JSON reading and escaping, and the client against the lobby test server
// on 127.0.0.1 (plain and TLS): connection, greeting, pump and dispatch; a
// connect that a signal interrupts.
#include <gtest/gtest.h>
#include <arpa/inet.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "host/host_test_env.h"
#include "netplay/rnet_address.h"
#include "netplay/rnet_host_relay.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_protocol.h"
#include "netplay/rnet_tls.h"
#include "netplay/rnet_ws.h"
#include "support/fresh_process.h"
#include "support/lobby_server.h"
#include "support/netplay_peers.h"
#include "support/router_servers.h"
#include "support/test_certs.h"
#include "support/test_paths.h"
#include "support/test_time.h"
#include "support/work_folder.h"

namespace {

// ---- Framing

TEST(RNetWs, AcceptKeyFollowsTheRfcDerivation) {
  // The accept key is the base64 form of a 20-byte SHA-1 digest, which takes 28 characters, so 29
  // bytes hold it with its terminator.
  char out[29];
  ASSERT_EQ(rnet_ws_accept_key("dGhlIHNhbXBsZSBub25jZQ==", out), 0);
  EXPECT_STREQ(out, "s3pPLMBiTxaQ9kYGzzhZRbK+xOo=");
  // Key and GUID together must stay under 128 characters.
  EXPECT_EQ(rnet_ws_accept_key(std::string(91, 'k').c_str(), out), 0);
  // The WebSocket GUID has 36 characters: a 91-character key makes 127 with it and passes, while
  // 92 makes 128 and is refused. A null key is refused in the same way instead of being read.
  EXPECT_EQ(rnet_ws_accept_key(std::string(92, 'k').c_str(), out), -1);
  EXPECT_EQ(rnet_ws_accept_key(nullptr, out), -1);
}

// Checks the frame writer at the lengths where the header changes shape. A masked header is two
// bytes plus the four-byte key, so 6; from 126 characters on, two more bytes carry the length, so
// 8. A text of 65536 characters no longer fits that 16-bit length and is refused.
TEST(RNetWs, FrameHeadersByLength) {
  struct Case {
    size_t len;
    int header;  // -1: refused
  };
  const Case cases[] = {{0, 6}, {125, 6}, {126, 8}, {65535, 8}, {65536, -1}};
  // The buffer is larger than the longest case with any header, so the refusal of 65536 characters
  // comes from the length rule and not from a lack of room.
  std::vector<uint8_t> out(70000);
  for (const Case &c : cases) {
    std::string text(c.len, 'a');
    int n = rnet_ws_frame_text(text.c_str(), 1, out.data(), out.size());
    if (c.header < 0) {
      EXPECT_EQ(n, -1) << c.len;
      // The transmit queue has to refuse the same text as the plain frame writer; otherwise a
      // message too long for one frame could be queued and fail later, far from its caller.
      RNetWsTxQueue q = {};
      EXPECT_EQ(rnet_ws_tx_queue_text(&q, text.c_str(), 1), -1) << c.len;
      rnet_ws_tx_free(&q);
      continue;
    }
    // This stops the test on a mismatch, because the checks below find the length bytes, the key
    // and the payload by the header size given in the table.
    ASSERT_EQ(n, (int)c.len + c.header) << c.len;
    // 0x81 is the final-fragment bit together with opcode 1, text: the message is complete in this
    // one frame. The top bit of the second byte says that a masking key follows.
    EXPECT_EQ(out[0], 0x81);
    EXPECT_EQ(out[1] & 0x80, 0x80);
    if (c.len >= 126) {
      // The value 126 in the seven length bits means that the real length is in the next two
      // bytes, high byte first. A text of 126 characters gives 0x00 0x7e there, and one of 65535
      // gives 0xff 0xff.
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
  // Masked, "hi" needs 2 header bytes, 4 key bytes and 2 characters, 8 in all. With 7 the writer
  // must report failure, not a shortened frame.
  EXPECT_EQ(rnet_ws_frame_text("hi", 1, out.data(), 7), -1);
}

// A stream over one end of a local socket pair whose far end reads on demand.
struct SocketPair {
  // The code under test writes to fds[0], and Drain reads fds[1]. The stream near borrows fds[0],
  // so the destructor closes the two descriptors directly and nothing else here closes the stream.
  int fds[2] = {-1, -1};
  RNetTlsStream near = {-1, nullptr};
  SocketPair() {
    socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
    // Small buffers on both ends make the socket fill after a modest amount of data, so the tests
    // reach the would-block path with some tens of kilobytes. The kernel may round the size up, so
    // no test relies on the exact capacity.
    int small = 4096;
    setsockopt(fds[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
    setsockopt(fds[1], SOL_SOCKET, SO_RCVBUF, &small, sizeof(small));
    near.fd = fds[0];
    // Without this, a write to the full socket would wait for a reader. The reader is the same
    // thread, in Drain, so the test would hang.
    rnet_tls_set_nonblocking(&near);
  }
  ~SocketPair() {
    close(fds[0]);
    close(fds[1]);
  }
  // Takes whatever has arrived so far and returns at once. An empty result means that nothing was
  // waiting, which is no error here: callers alternate it with flushes until the queue is empty.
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

// Unlike the transmit queue, this writer keeps nothing for later: a frame leaves completely within
// the call or the call fails. The refusals cover a null text, a text over 65535 characters and a
// bad descriptor.
TEST(RNetWs, WriteSendsOneWholeFrameOrFails) {
  SocketPair pair;
  const std::string big(3000, 'y');  // past the stack buffer
  EXPECT_EQ(rnet_ws_write_text(pair.fds[0], "hi", 0), 0);
  // The unmasked frame is compared byte for byte. The explicit length of 4 makes the expected
  // string cover both header bytes and both characters.
  EXPECT_EQ(pair.Drain(), std::string("\x81\x02hi", 4));
  EXPECT_EQ(rnet_ws_write_text(pair.fds[0], big.c_str(), 1), 0);
  const std::string got = pair.Drain();
  // The 8 extra bytes are 2 of header, 2 of extended length and 4 of key. The key therefore sits
  // at offsets 4 to 7 and the payload starts at 8, which the unmasking loop below depends on.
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
  // Forty unmasked frames of 3004 bytes are 120160 bytes, far more than the small socket buffers
  // hold, so the first flush must stop with data left over.
  for (int i = 0; i < 40; ++i) ASSERT_EQ(rnet_ws_tx_queue_text(&q, text.c_str(), 0), 0);
  long left = rnet_ws_tx_flush(&q, &pair.near);
  ASSERT_GT(left, 0);
  // One flush stops at its first would-block and counts it once; it does not keep trying against
  // the full socket.
  EXPECT_EQ(q.would_blocks, 1u);
  // The frame mark is a boundary between frames at or before the bytes already sent. If it passed
  // them, unsent bytes would count as finished and could be dropped when the queue is compacted.
  EXPECT_LE(q.frame_mark, q.sent);
  // Drain and flush until everything went out: the bytes are the 40 frames.
  std::string got;
  // Reading makes room and flushing fills it again. The bound of 1000 rounds turns a queue that
  // makes no progress into failed checks below instead of an endless loop.
  for (int i = 0; i < 1000 && rnet_ws_tx_pending(&q) > 0; ++i) {
    got += pair.Drain();
    ASSERT_GE(rnet_ws_tx_flush(&q, &pair.near), 0);
  }
  // The last flush put bytes into the socket after the last read, so one more read is needed
  // before the total can be compared.
  got += pair.Drain();
  EXPECT_EQ(rnet_ws_tx_pending(&q), 0u);
  // An emptied queue starts again at offset zero, so a long connection does not make the buffer
  // grow for ever.
  EXPECT_EQ(q.used, 0u);
  EXPECT_EQ(q.frames_queued, 40u);
  ASSERT_EQ(got.size(), 40u * (3000 + 4));
  // Frame i must start at i times 3004: 4 header bytes, then the 3000 characters. A byte lost or
  // sent twice at any stall would shift the frames behind it, and these checks would fail from
  // there on.
  for (int i = 0; i < 40; ++i) {
    EXPECT_EQ((uint8_t)got[i * 3004], 0x81);
    EXPECT_EQ(got.substr(i * 3004 + 4, 3000), text);
  }
  // At least one stall has to have fallen inside a frame; otherwise the run would not have shown
  // that a half-sent frame is continued where it stopped.
  EXPECT_GE(q.mid_frame_stalls, 1u);
  rnet_ws_tx_free(&q);
  EXPECT_EQ(q.buffer, nullptr);
}

// The cap bounds what may wait for a slow peer. The test fills a queue up to it, then checks that
// sent frames give their room back and that freeing the queue keeps its settings.
TEST(RNetWs, TransmitQueueRefusesPastItsCapAndCompactsAtFrameEnds) {
  SocketPair pair;
  RNetWsTxQueue q = {};
  // Set before the first text is queued. Three frames of 3004 bytes take 9012 of the 10000 bytes;
  // a fourth would go past it and gets -2, a result distinct from the -1 for a text that fits no
  // frame.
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
  // How much the socket takes is up to the kernel, so compaction is checked just when at least one
  // whole frame has left. A mark of zero means there is nothing in front to drop.
  if (q.frame_mark > 0) {
    size_t unsent = rnet_ws_tx_pending(&q);
    ASSERT_EQ(rnet_ws_tx_queue_text(&q, "z", 0), 0);
    EXPECT_EQ(q.frame_mark, 0u);
    // The unmasked frame for "z" is 3 bytes: two of header and one of text. Compaction moves the
    // unsent bytes but must not change how many there are.
    EXPECT_EQ(rnet_ws_tx_pending(&q), unsent + 3);
  }
  rnet_ws_tx_free(&q);
  // Freeing releases the buffer and keeps the cap, so a queue that is used again is still bounded
  // in the same way.
  EXPECT_EQ(q.limit, 10000u);
}

// ---- JSON

TEST(RNetLobbyJson, ReadersTakeEachKeyAtItsOwnLevel) {
  char out[64];
  // A key inside a nested object is not the message's own.
  const char *nested = "{\"room\":{\"op\":\"inner\"},\"op\":\"outer\"}";
  // The inner "op" comes first in the text, so a reader that took the first match would return
  // "inner". The second message has just the nested key, and there the answer must be null.
  ASSERT_NE(rnet_lobby_json_get_str(nested, "op", out, sizeof(out)), nullptr);
  EXPECT_STREQ(out, "outer");
  EXPECT_EQ(rnet_lobby_json_get_str("{\"room\":{\"op\":\"inner\"}}", "op", out, sizeof(out)), nullptr);
  // The fallback 7 occurs in none of the inputs, so a 7 shows that the key was refused. 4294967295
  // is accepted as a 32-bit word and reads as -1 in a signed int; 4294967296 needs a 33rd bit and
  // gives the fallback.
  struct IntCase {
    const char *text;
    int want;
  } ints[] = {
      {"{\"n\":\"12\"}", 7},       // a string is not a number
      {"{\"n\": -42}", -42},
      {"{}", 7},
      {"{\"x\":{\"n\":3}}", 7},    // nested
      {"{\"n\":1.5}", 7},            // not an integer
      {"{\"n\":4294967295}", -1},   // a 32-bit word
      {"{\"n\":4294967296}", 7},    // beyond one
      {"not json", 7},
      {"[1,2]", 7},
  };
  for (const IntCase &c : ints) EXPECT_EQ(rnet_lobby_json_get_int(c.text, "n", 7), c.want) << c.text;
  // With 5 as the fallback, a real true or false cannot be confused with a key that was not a
  // boolean. The number 1 is not taken for true.
  EXPECT_EQ(rnet_lobby_json_get_bool("{\"b\": true}", "b", 5), 1);
  EXPECT_EQ(rnet_lobby_json_get_bool("{\"b\":false}", "b", 5), 0);
  EXPECT_EQ(rnet_lobby_json_get_bool("{\"b\":1}", "b", 5), 5);
  // In the JSON text these are an escaped quote, an escaped backslash, a newline escape and a
  // Unicode escape for "A"; each must come out as the single character it stands for.
  ASSERT_NE(rnet_lobby_json_get_str("{\"s\":\"a\\\"b\\\\c\\nd\\u0041\"}", "s", out, sizeof(out)), nullptr);
  EXPECT_STREQ(out, "a\"b\\c\ndA");
  EXPECT_EQ(rnet_lobby_json_get_str("{\"s\":5}", "s", out, sizeof(out)), nullptr);
  // A buffer of 4 holds three characters and the terminator. A string that is too long is cut and
  // still counts as found, unlike an object, which is refused when it does not fit.
  ASSERT_NE(rnet_lobby_json_get_str("{\"s\":\"abcdefgh\"}", "s", out, 4), nullptr);
  EXPECT_STREQ(out, "abc");
  EXPECT_EQ(rnet_lobby_json_get_str(nullptr, "s", out, sizeof(out)), nullptr);
  // A failed read leaves an empty string behind, so a caller that ignores the result does not go
  // on with the text of an earlier call.
  EXPECT_STREQ(out, "");
}

// Objects are copied as raw text for a later parser, so half an object would be useless. Each
// failure returns 0: an object that is cut off, a value that is an array, a buffer that is too
// small, or a key that lies deeper.
TEST(RNetLobbyJson, ObjectsAreWrittenWholeWhenTheyFit) {
  char out[64];
  ASSERT_EQ(rnet_lobby_json_extract_object("{\"caps\": {\"a\":{\"b\":1}},\"x\":2}", "caps", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "{\"a\":{\"b\":1}}");
  // The brace inside the string value must not end the object. Matching braces without regard to
  // strings would stop after the first character of that string.
  ASSERT_EQ(rnet_lobby_json_extract_object("{\"caps\":{\"s\":\"}\",\"t\":1}}", "caps", out, sizeof(out)), 1);
  EXPECT_STREQ(out, "{\"s\":\"}\",\"t\":1}");
  EXPECT_EQ(rnet_lobby_json_extract_object("{\"caps\":{\"a\":1", "caps", out, sizeof(out)), 0);
  EXPECT_EQ(rnet_lobby_json_extract_object("{\"caps\":[1]}", "caps", out, sizeof(out)), 0);
  // The object is 11 characters long and the buffer has 8 bytes, so nothing counts as extracted;
  // there is no shortened form.
  EXPECT_EQ(rnet_lobby_json_extract_object("{\"caps\":{\"a\":12345}}", "caps", out, 8), 0);
  EXPECT_EQ(rnet_lobby_json_extract_object("{\"x\":{\"caps\":{\"a\":1}}}", "caps", out, sizeof(out)), 0);
}

// Escaping stops before the first character whose escaped form does not fit, so an escape is not
// cut in the middle. Control characters without a short escape are left out, and UTF-8 bytes pass
// unchanged.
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
    // The writer keeps its text two characters below the buffer size: a size of 5 gives three
    // characters, "abc", and a size of 2 gives none. Code that builds messages around the result
    // has to allow for this.
    EXPECT_LE(n + 2, c.size < 3 ? 2 : c.size);
  }
}

// ---- Configuration and identity

TEST(RNetLobbyIdentity, ConfigurationClampsAndVersionOverride) {
  // Zero or a negative count means not given and becomes 4. Other counts are brought into 2 to 8,
  // so 1 becomes 2 and 12 becomes 8.
  struct Case {
    int given;
    int stored;
  } players[] = {{-3, 4}, {0, 4}, {1, 2}, {2, 2}, {3, 3}, {7, 7}, {8, 8}, {12, 8}};
  for (const Case &c : players) {
    // The zero for the minimum number of slots becomes 2, and the null platform reads as
    // "unknown", so the getters return usable values even for an empty configuration.
    RNetLobbyConfig config = {nullptr, nullptr, nullptr, c.given, 0, nullptr};
    rnet_lobby_configure(&config);
    EXPECT_EQ(rnet_lobby_max_players(), c.stored) << c.given;
    EXPECT_EQ(rnet_lobby_min_slots(), 2);
    EXPECT_STREQ(rnet_lobby_platform(), "unknown");
  }
  // This minimum of 5 slots is kept although the player count given beside it is 4. The last field
  // is the prefix under which the version override is also looked up in the environment.
  RNetLobbyConfig config = {"Tessaline", "1.4.0", "linux", 4, 5, "QF_"};
  rnet_lobby_configure(&config);
  EXPECT_EQ(rnet_lobby_min_slots(), 5);
  EXPECT_STREQ(rnet_lobby_game_version(), "1.4.0");
  // A plain release version makes the room list show rooms of that version alone. A "+" in the
  // version, as in the local build below, switches this filter off.
  EXPECT_EQ(rnet_lobby_version_filter_strict(), 1);
  rnet_lobby_set_game_identity("Tessaline", "1.4.0+local");
  EXPECT_EQ(rnet_lobby_version_filter_strict(), 0);
  rnet_lobby_set_game_identity("Tessaline", nullptr);
  EXPECT_STREQ(rnet_lobby_game_version(), "dev");
  // The override forces the version (prefixed name too) and says so.
  setenv("QF_GAME_VERSION", "9.9.9", 1);
  // The message is printed while the identity is being set, so capturing has to begin before that
  // call.
  testing::internal::CaptureStderr();
  rnet_lobby_set_game_identity("Tessaline", "1.4.0");
  std::string err = testing::internal::GetCapturedStderr();
  // The variable can go before the checks because it is read when the identity is set, not at each
  // query: the version stays forced without it.
  unsetenv("QF_GAME_VERSION");
  EXPECT_STREQ(rnet_lobby_game_version(), "9.9.9");
  EXPECT_NE(err.find("rnet_lobby: game_version FORCED to \"9.9.9\" by RNET_LOBBY_GAME_VERSION / QF_GAME_VERSION "
                     "(this build is really \"1.4.0\")"),
            std::string::npos)
      << err;
  // An empty prefix is allowed, and configuring again replaces the forced version: the filter is
  // strict again because "1.2.0" has no "+".
  RNetLobbyConfig plain = {"Tessaline", "1.2.0", "linux", 4, 2, ""};
  rnet_lobby_configure(&plain);
  EXPECT_EQ(rnet_lobby_version_filter_strict(), 1);
  // The ROM fingerprint: exactly 64 hex digits, kept in lower case.
  const std::string fp(64, 'A');
  rnet_lobby_set_disc_fp(fp.c_str());
  EXPECT_EQ(std::string(rnet_lobby_disc_fp()), std::string(64, 'a'));
  // A fingerprint with 65 characters, or with a letter that is no hexadecimal digit, clears the
  // stored one. Keeping the earlier value would let the client announce a ROM that is no longer
  // the chosen one.
  rnet_lobby_set_disc_fp((fp + "0").c_str());
  EXPECT_STREQ(rnet_lobby_disc_fp(), "");
  rnet_lobby_set_disc_fp((std::string(63, 'a') + "g").c_str());
  EXPECT_STREQ(rnet_lobby_disc_fp(), "");
}

// ---- The client against the lobby test server

std::vector<std::string> FramesWithOp(LobbyServer &server, const std::string &op) {
  // Matches the op exactly as the client writes it, without spaces. The closing quote is part of
  // the pattern, so "join" does not find "joined". The result keeps the order in which the server
  // received the frames.
  std::vector<std::string> out;
  for (const std::string &f : server.Frames()) {
    if (f.find("\"op\":\"" + op + "\"") != std::string::npos) out.push_back(f);
  }
  return out;
}

// The lobby client is one set of process-wide state rather than an object, so this fixture resets
// it around each test. Tests drive it by pumping: a server message has no effect until a pump
// reads it.
class LobbyClientTest : public ::testing::Test {
 protected:
  // Disconnecting comes first, so that a connection left by an earlier test cannot take part in
  // this one. The name and version set here are those the expected messages below contain.
  void SetUp() override {
    rnet_lobby_disconnect();
    rnet_lobby_set_game_identity("Tessaline", "1.2.0");
    rnet_lobby_set_display_name("Ana");
  }
  void TearDown() override { rnet_lobby_disconnect(); }

  // In script mode the server answers nothing by itself: the test sends the upgrade answer and
  // each message. With default options the server completes the greeting alone, which suits tests
  // about what happens later.
  static LobbyServer::Options Script() {
    LobbyServer::Options o;
    o.script = true;
    return o;
  }

  // Connects to a script-mode server and completes the Upgrade.
  void Upgrade(LobbyServer &server) {
    // A failed assertion in here returns from this helper and not from the test. The helper does
    // not pump either: the client sees the upgrade answer at its next pump.
    ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
    ASSERT_TRUE(server.WaitUpgrade(3000));
    server.Send(server.UpgradeAnswer());
  }
};

// Follows a connection from the TCP connect to the greeting. The client counts as connected at
// once, as ready just after the welcome, and holds back its hello and requests until then. The
// ping is the exception: it goes out as soon as the socket is open.
TEST_F(LobbyClientTest, GreetsAfterWelcomeAndAsksForListAndTurn) {
  LobbyServer server(Script());
  ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
  EXPECT_EQ(rnet_lobby_connected(), 1);  // before the server answered
  EXPECT_EQ(rnet_lobby_ready(), 0);
  ASSERT_TRUE(server.WaitUpgrade(3000));
  EXPECT_EQ(server.UpgradePaths(), std::vector<std::string>{"/lobby"});
  server.Send(server.UpgradeAnswer());
  // The first frame to arrive is the ping, which shows that the upgrade was accepted, so the
  // following check really tests an open connection without a welcome.
  ASSERT_TRUE(PumpLobbyUntil([&] { return !server.Frames().empty(); }));
  EXPECT_EQ(rnet_lobby_ready(), 0);  // open, but no welcome yet
  server.SendText("{\"op\":\"welcome\",\"player_id\":\"p-77\"}");
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));
  EXPECT_STREQ(rnet_lobby_player_id(), "p-77");
  std::vector<std::string> frames = server.WaitFrames(4, 3000);
  ASSERT_EQ(frames.size(), 4u);
  EXPECT_NE(frames[0].find("\"op\":\"ping\""), std::string::npos);
  // hello with its keys in order, then the list request, then TURN.
  nlohmann::ordered_json hello = nlohmann::ordered_json::parse(frames[1]);
  // The ordered JSON type keeps the keys in the order of the text; the usual one sorts them by
  // name and would hide a change of order.
  std::vector<std::string> keys;
  for (auto it = hello.begin(); it != hello.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"op", "display_name", "game_name"}));
  EXPECT_EQ(hello["op"], "hello");
  EXPECT_EQ(hello["display_name"], "Ana");
  EXPECT_EQ(hello["game_name"], "Tessaline");
  EXPECT_EQ(frames[2], "{\"op\":\"list\",\"game_name\":\"Tessaline\",\"game_version\":\"1.2.0\"}");
  EXPECT_EQ(frames[3], "{\"op\":\"get_turn_credentials\"}");
  // The counter goes up when the request is made, so callers can tell that credentials were asked
  // for before any answer has come.
  EXPECT_EQ(rnet_lobby_turn_credentials()->requested, 1u);
  EXPECT_STREQ(rnet_lobby_url(), server.Url("/lobby").c_str());
  // A disconnect forgets the player id and keeps the identity.
  rnet_lobby_disconnect();
  EXPECT_STREQ(rnet_lobby_player_id(), "");
  EXPECT_STREQ(rnet_lobby_display_name(), "Ana");
  EXPECT_STREQ(rnet_lobby_game_version(), "1.2.0");
  // The address goes with the connection, while the display name and version belong to the player
  // and stay for the next connect.
  EXPECT_STREQ(rnet_lobby_url(), "");
}

TEST_F(LobbyClientTest, HoldsEightMessagesUntilTheHandshake) {
  LobbyServer server(Script());
  ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
  testing::internal::CaptureStderr();
  // No pump runs between these calls, so nothing can leave: the first eight fill the holding
  // queue, and the ninth, n=8, is dropped with a message. The oldest ones are kept because they
  // were meant to go out first.
  for (int i = 0; i < 9; ++i) rnet_lobby_send_text(("{\"op\":\"t\",\"n\":" + std::to_string(i) + "}").c_str());
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rnet_lobby: send queue full before the handshake; dropping {\"op\":\"t\",\"n\":8}"),
            std::string::npos)
      << err;
  ASSERT_TRUE(server.WaitUpgrade(3000));
  server.Send(server.UpgradeAnswer());
  ASSERT_TRUE(PumpLobbyUntil([&] { return server.Frames().size() >= 8; }));
  // A short wait gives a wrongly kept ninth frame time to arrive; without it the count could be
  // taken too early and look right.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  std::vector<std::string> frames = server.Frames();
  ASSERT_EQ(frames.size(), 8u);  // the pump's ping came ninth and was dropped too
  for (int i = 0; i < 8; ++i) EXPECT_EQ(frames[i], "{\"op\":\"t\",\"n\":" + std::to_string(i) + "}");
}

TEST_F(LobbyClientTest, RefusesTextsOverTheLobbyLimit) {
  LobbyServer server(LobbyServer::Options{});
  ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));
  // Pads a message to an exact length: 17 characters of head and 2 of tail leave 12268 letters for
  // a text of 12287. An exact length is needed because the limit is checked to the character.
  auto text_of = [](size_t len) {
    std::string head = "{\"op\":\"t\",\"pad\":\"";
    return head + std::string(len - head.size() - 2, 'p') + "\"}";
  };
  EXPECT_EQ(rnet_lobby_send_text(text_of(12287).c_str()), 0);
  testing::internal::CaptureStderr();
  // The refusal happens before anything is queued, so the connection goes on. The message shows
  // the length, the limit and the beginning of the text, which is enough to find the sender.
  EXPECT_EQ(rnet_lobby_send_text(text_of(12288).c_str()), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("rnet_lobby: refusing to send a 12288-byte frame (limit 12287): {\"op\":\"t\",\"pad\":\"ppppp"),
            std::string::npos)
      << err;
  // Exactly one of the two texts arrives, and it has its full length: the accepted one was not
  // cut.
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "t").size() == 1; }));
  EXPECT_EQ(FramesWithOp(server, "t")[0].size(), 12287u);
  EXPECT_EQ(rnet_lobby_connected(), 1);
}

// Each answer is followed by a welcome in the same bytes. A client that let a wrong answer pass
// would read that welcome and become ready, so readiness shows whether the upgrade was really
// accepted.
TEST_F(LobbyClientTest, CompletesOnlyAProperUpgrade) {
  struct Case {
    const char *name;
    std::function<std::string(LobbyServer &)> answer;
    bool accepted;
  };
  // The cases separate the status code from the rest: a 101 in another header does not count, and
  // a real 101 still needs an accept key. The wrong key is a valid one, but derived from another
  // connection's request key.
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
    // Either outcome ends the wait, so refused answers do not have to run into the time limit.
    PumpLobbyUntil([] { return rnet_lobby_ready() || !rnet_lobby_connected(); });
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
  // Answer and welcome go out in one write, as they can share a TCP segment. Bytes behind the HTTP
  // headers already belong to the WebSocket stream and must be kept for the frame reader.
  server.Send(server.UpgradeAnswer() + LobbyServer::Frame(1, "{\"op\":\"welcome\",\"player_id\":\"p-9\"}"));
  ASSERT_TRUE(server.WaitSent(3000));
  // A single direct call, after waiting until the bytes were sent. A loop that pumps repeatedly
  // would hide a client that leaves the first frame lying until more data comes.
  rnet_lobby_pump();
  EXPECT_EQ(rnet_lobby_ready(), 1);
}

TEST_F(LobbyClientTest, ServerFramesThatEndTheConnection) {
  struct Case {
    const char *name;
    std::string bytes;
  };
  std::string masked = LobbyServer::Frame(1, "{\"op\":\"pong\"}");
  // Sets the mask bit in the second header byte. Frames from a server must be unmasked under the
  // WebSocket standard, so the client ends the connection instead of reading the payload as a key.
  masked[1] = (char)(masked[1] | 0x80);
  // Three ways to the same end: the peer closes with opcode 8, one frame is larger than a message
  // may be, or a frame breaks the protocol. In each case the client drops the connection on its
  // own during a pump.
  const Case cases[] = {
      {"close frame", LobbyServer::Frame(8, "")},
      {"70 KB text frame", LobbyServer::Frame(1, "{\"op\":\"chat\",\"t\":\"" + std::string(70000, 'c') + "\"}")},
      {"masked frame", masked},
  };
  for (const Case &c : cases) {
    LobbyServer server(Script());
    Upgrade(server);
    server.SendText("{\"op\":\"welcome\",\"player_id\":\"p\"}");
    ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; })) << c.name;
    server.Send(c.bytes);
    testing::internal::CaptureStderr();
    EXPECT_TRUE(PumpLobbyUntil([] { return rnet_lobby_connected() == 0; })) << c.name;
    testing::internal::GetCapturedStderr();
    // Closed, and the next connect starts afresh.
    EXPECT_EQ(rnet_lobby_ready(), 0) << c.name;
  }
}

// Round trips are averaged with three parts of the old value and one of the new. The fake clock
// makes each sample exact, and each result is also reported to the server in an "automatch_rtt"
// message.
TEST_F(LobbyClientTest, SmoothsTheServerRoundTrip) {
  netplay_test::FakeClock clock(50000);
  LobbyServer server(Script());
  Upgrade(server);
  server.SendText("{\"op\":\"welcome\",\"player_id\":\"p\"}");
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));
  // The ping must have reached the server before the clock moves: its sending time is then 50000,
  // and the pong at 50100 measures 100.
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "ping").size() == 1; }));
  // The smoothed value lives for the process: -1 when this test runs alone
  // (as CTest runs it), else what earlier connections left.
  const int before = rnet_lobby_server_rtt_ms();
  // The added 2 rounds to nearest. From no earlier value, the first sample of 100 is taken as it
  // is; the second, of 200, gives (300 + 200 + 2) / 4 = 125.
  const int first = before < 0 ? 100 : (3 * before + 100 + 2) / 4;
  const int second = (3 * first + 200 + 2) / 4;
  if (before < 0) {
    EXPECT_EQ(first, 100);
    EXPECT_EQ(second, 125);
  }
  clock.Advance(100);
  server.SendText("{\"op\":\"pong\"}");
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "automatch_rtt").size() == 1; }));
  EXPECT_EQ(rnet_lobby_server_rtt_ms(), first);
  // No second ping until a list request asks for one.
  for (int i = 0; i < 20; ++i) rnet_lobby_pump();
  EXPECT_EQ(FramesWithOp(server, "ping").size(), 1u);
  ASSERT_EQ(rnet_lobby_request_list(), 0);
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "ping").size() == 2; }));
  clock.Advance(200);
  server.SendText("{\"op\":\"pong\"}");
  ASSERT_TRUE(PumpLobbyUntil([&] { return rnet_lobby_server_rtt_ms() == second; }));
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "automatch_rtt").size() == 2; }));
  std::vector<std::string> reported = FramesWithOp(server, "automatch_rtt");
  EXPECT_EQ(reported[0], "{\"op\":\"automatch_rtt\",\"rtt_ms\":" + std::to_string(first) + "}");
  EXPECT_EQ(reported[1], "{\"op\":\"automatch_rtt\",\"rtt_ms\":" + std::to_string(second) + "}");
}

TEST_F(LobbyClientTest, DisconnectsAServerThatStopsReading) {
  LobbyServer::Options o;
  // A small receive buffer on the server fills soon after it stops reading, so the client's own
  // queue begins to grow early.
  o.recv_buffer = 4096;
  LobbyServer server(o);
  ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));
  server.StopReading(true);
  std::string blocks;
  // 260 names of 30 characters make each message about 8.6 KB, under the 12287 limit, so no
  // message is refused for its size and it is the backlog that ends the connection.
  for (int i = 0; i < 260; ++i) blocks += "account-" + std::to_string(100000 + i) + "-padding-text-xx;";
  testing::internal::CaptureStderr();
  // The client keeps sending and pumping until it gives up by itself. The bound of 5000 rounds
  // keeps the test finite if it does not.
  for (int i = 0; i < 5000 && rnet_lobby_connected(); ++i) {
    rnet_lobby_set_blocks(blocks.c_str());
    rnet_lobby_pump();
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rnet_lobby_connected(), 0);
  const std::string want =
      "rnet_lobby: lobby connection lost on send: outbound backlog over its cap (server not reading) (backlog ";
  // The three numbers follow the fixed text and are read back from it. They show that a real
  // backlog had built up, more than 250000 bytes, and that the socket had refused data at least
  // once.
  size_t at = err.find(want);
  ASSERT_NE(at, std::string::npos) << err.substr(0, 400);
  unsigned long long would_blocks = 0, mid = 0;
  size_t backlog = 0;
  ASSERT_EQ(sscanf(err.c_str() + at + want.size(), "%zu bytes, %llu would-blocks, %llu mid-frame); disconnecting",
                   &backlog, &would_blocks, &mid),
            3);
  EXPECT_GT(backlog, 250000u);
  EXPECT_GT(would_blocks, 0u);
  // Lets the server read again before it goes out of scope.
  server.StopReading(false);
}

TEST_F(LobbyClientTest, WritesBlockedAccountsEscaped) {
  LobbyServer server(LobbyServer::Options{});
  ASSERT_EQ(rnet_lobby_set_blocks("a"), -1);  // not connected
  ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));
  const std::string too_long(40, 'l');
  // The list is separated by semicolons. The empty entry and the 40-character name are skipped;
  // the long one is not cut, because a shortened name could belong to somebody else.
  ASSERT_EQ(rnet_lobby_set_blocks(("alice;;bo\"b\\;" + too_long + ";carol").c_str()), 0);
  ASSERT_TRUE(PumpLobbyUntil([&] { return !FramesWithOp(server, "set_blocks").empty(); }));
  const std::string frame = FramesWithOp(server, "set_blocks")[0];
  EXPECT_EQ(frame, "{\"op\":\"set_blocks\",\"accounts\":[\"alice\",\"bo\\\"b\\\\\",\"carol\"]}");
  // Parsing the frame again shows that the escapes give back the original name with its quote and
  // backslash.
  nlohmann::json parsed = nlohmann::json::parse(frame);
  EXPECT_EQ(parsed["accounts"][1], "bo\"b\\");
}

TEST_F(LobbyClientTest, DispatchesErrorsRoomEndsAndSignals) {
  LobbyServer server(Script());
  Upgrade(server);
  server.SendText("{\"op\":\"welcome\",\"player_id\":\"p\"}");
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));

  // An error stores its code; a probe_signal detail only sets the probe flag.
  server.SendText("{\"op\":\"error\",\"code\":\"room_full\"}");
  ASSERT_TRUE(PumpLobbyUntil([] { return strcmp(rnet_lobby_join_info()->error, "room_full") == 0; }));
  EXPECT_EQ(rnet_lobby_list_probe_unsupported(), 0);
  server.SendText("{\"op\":\"error\",\"code\":\"bad\",\"detail\":\"probe_signal\"}");
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_list_probe_unsupported() == 1; }));
  // The detail about probes belongs to a background measurement, so its error must not replace the
  // code that a player sees for a failed join.
  EXPECT_STREQ(rnet_lobby_join_info()->error, "room_full");
  // Being kicked ends the room: the stored error, the members and the in-lobby state are all
  // cleared by this one message.
  server.SendText("{\"op\":\"kicked\"}");
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_join_info()->error[0] == '\0'; }));
  EXPECT_EQ(rnet_lobby_member_count(), 0);
  EXPECT_EQ(rnet_lobby_in_lobby(), 0);

  // 33 signals: the queue keeps the newest 32.
  std::string batch;
  // The flag numbers the signals, which shows afterwards which of them survived.
  for (int i = 0; i < 33; ++i) {
    batch += LobbyServer::Frame(1, "{\"op\":\"signal\",\"type\":7,\"flag\":" + std::to_string(i) + ",\"text\":\"s" +
                                       std::to_string(i) + "\",\"from_player_id\":\"q\"}");
  }
  // One send lets a pump take in all the signals before the first poll. If they came one at a
  // time, the polls would empty the queue and it would not overflow.
  server.Send(batch);
  int type = 0, flag = 0;
  char text[64];
  ASSERT_TRUE(PumpLobbyUntil([&] { return rnet_lobby_poll_signal(&type, &flag, text, sizeof(text)) == 1; }));
  // Signal 0 was pushed out by the 33rd, so the first one polled is number 1. The loop then takes
  // 31 more, and the last is number 32.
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
  // Unknown or unreadable messages are ignored without ending the connection, so a server may add
  // message kinds that this client does not know.
  EXPECT_EQ(rnet_lobby_connected(), 1);
  EXPECT_EQ(rnet_lobby_poll_signal(&type, &flag, text, sizeof(text)), 0);
}

TEST_F(LobbyClientTest, RoutesSignalsByMemberAndType) {
  LobbyServer server(Script());
  Upgrade(server);
  server.SendText("{\"op\":\"welcome\",\"player_id\":\"me\"}");
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));
  server.SendText(
      "{\"op\":\"joined\",\"lobby_id\":\"R1\",\"host_player_id\":\"h\",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},"
      "{\"slot\":1,\"player_id\":\"me\"},{\"slot\":2,\"player_id\":\"g2\"}],\"spectators\":[{\"slot\":64,"
      "\"player_id\":\"s\"}]}");
  // Three seats and one spectator: spectators count as members, but their slots start at 64
  // instead of following the seats.
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_member_count() == 4; }));
  EXPECT_EQ(rnet_lobby_in_lobby(), 1);
  EXPECT_EQ(rnet_lobby_join_info()->local_slot, 1);
  EXPECT_STREQ(rnet_lobby_join_info()->lobby_id, "R1");
  // A member's reported round trip is kept only up to 60,000 ms.
  server.SendText("{\"op\":\"signal\",\"type\":102,\"text\":\"60001\",\"from_player_id\":\"g2\"}");
  server.SendText("{\"op\":\"signal\",\"type\":102,\"text\":\"777\",\"from_player_id\":\"s\"}");
  server.SendText("{\"op\":\"pong\"}");
  // Messages are dispatched in order, so once the value for slot 64 is there, the 60001 sent
  // before it has been handled too. The next check can therefore tell refused from not yet
  // arrived.
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_member_latency_ms(64) == 777; }));
  EXPECT_EQ(rnet_lobby_member_latency_ms(2), -1);
  server.SendText("{\"op\":\"signal\",\"type\":102,\"text\":\"60000\",\"from_player_id\":\"g2\"}");
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_member_latency_ms(2) == 60000; }));
  EXPECT_EQ(rnet_lobby_member_latency_ms(1), -1);  // our own slot
  // ICE signals from a spectator are dropped; other types from it are queued.
  testing::internal::CaptureStderr();
  server.SendText("{\"op\":\"signal\",\"type\":3,\"text\":\"cand\",\"from_player_id\":\"s\"}");
  server.SendText("{\"op\":\"signal\",\"type\":7,\"text\":\"note\",\"from_player_id\":\"s\"}");
  server.SendText("{\"op\":\"signal\",\"type\":3,\"text\":\"cand2\",\"from_player_id\":\"g2\"}");
  int type = 0, flag = 0;
  char text[64];
  // The spectator's type 3 signal came first, yet the first one polled is its type 7 note: the
  // other was dropped during dispatch and takes up no place in the queue.
  ASSERT_TRUE(PumpLobbyUntil([&] { return rnet_lobby_poll_signal(&type, &flag, text, sizeof(text)) == 1; }));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(type, 7);
  EXPECT_STREQ(text, "note");
  ASSERT_TRUE(PumpLobbyUntil([&] { return rnet_lobby_poll_signal(&type, &flag, text, sizeof(text)) == 1; }));
  EXPECT_EQ(type, 3);
  EXPECT_STREQ(text, "cand2");
  EXPECT_NE(err.find("rnet_lobby: dropping ICE signal type=3 from a spectator"), std::string::npos) << err;
  // A seated guest reports its clock to the host for the latency exchange.
  ASSERT_TRUE(PumpLobbyUntil([&] { return !FramesWithOp(server, "signal").empty(); }));
  EXPECT_NE(FramesWithOp(server, "signal")[0].find("\"lobby_id\":\"R1\",\"to_player_id\":\"\",\"type\":100,"),
            std::string::npos);
  // Leaving the room forgets the latencies.
  server.SendText("{\"op\":\"left\"}");
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_in_lobby() == 0; }));
  // Slot numbers are given out again in the next room, so a latency left here would be shown for
  // another player.
  EXPECT_EQ(rnet_lobby_member_latency_ms(2), -1);
  EXPECT_EQ(rnet_lobby_member_count(), 0);
  EXPECT_EQ(rnet_lobby_join_info()->valid, 0);
}

TEST_F(LobbyClientTest, ConnectWithoutAnAddressTakesTheEnvironmentsLobby) {
  LobbyServer server(LobbyServer::Options{});
  const char *was = getenv("RNET_LOBBY_URL");
  // The value is copied because setenv may invalidate the pointer that getenv returned.
  const std::string saved = was ? was : "";
  setenv("RNET_LOBBY_URL", server.Url("/from-env").c_str(), 1);
  EXPECT_STREQ(rnet_lobby_default_url(), server.Url("/from-env").c_str());
  // An empty address means the default one, which is read from the environment here. The path in
  // the server's record proves where the connection went.
  ASSERT_EQ(rnet_lobby_connect(""), 0);
  ASSERT_TRUE(server.WaitUpgrade(3000));
  EXPECT_EQ(server.UpgradePaths(), std::vector<std::string>{"/from-env"});
  // A variable that was unset before is removed instead of being set to an empty string, since
  // those are two different states.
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
  // A port nobody listens on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  // Port 0 in this address lets the kernel choose a free port, and getsockname reads its number.
  // After the close nothing listens there, so the connect is refused at once.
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

// A signal that comes during a blocking connect does not end it (with a send
// timeout set, the kernel never restarts the call): the connect goes on and
// completes once the listener has room. The listener's queue is full, so
// the connect waits for its SYN to go out again (about a second) while
// another thread interrupts it with signals and then frees the queue.
TEST(RNetTls, ASignalDuringTheConnectDoesNotEndIt) {
  // The structure is zeroed, so no restart flag is set. The handler must exist even though it does
  // nothing: an ignored signal would not interrupt the system call at all.
  struct sigaction quiet = {}, old = {};
  quiet.sa_handler = [](int) {};
  sigemptyset(&quiet.sa_mask);
  ASSERT_EQ(sigaction(SIGUSR2, &quiet, &old), 0);
  const int listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  ASSERT_EQ(bind(listener, (sockaddr *)&addr, sizeof(addr)), 0);
  // With a backlog of zero, Linux still holds one finished connection. The filler below takes that
  // place, and it connects without anybody accepting it.
  ASSERT_EQ(listen(listener, 0), 0);
  ASSERT_EQ(getsockname(listener, (sockaddr *)&addr, &len), 0);
  // The queue's one place, taken by a connection nobody accepts yet.
  const int filler = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_EQ(connect(filler, (sockaddr *)&addr, sizeof(addr)), 0);
  std::atomic<bool> opened{false};
  // The signals are sent to this one thread, the one that will be inside the connect. A signal to
  // the whole process could be handled by the helper and interrupt nothing.
  const pthread_t opener = pthread_self();
  std::thread helper([&] {
    // Signals come every 10 ms for 0.3 seconds, well before the SYN is sent again after about a
    // second. The connect is thus interrupted many times while it cannot yet succeed.
    const testtime::Deadline signals(0.3);
    while (!signals.Passed() && !opened) {
      pthread_kill(opener, SIGUSR2);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Takes the filler off the queue, which makes room for the repeated SYN. The filler is already
    // waiting, so this accept does not block.
    const int taken = accept(listener, nullptr, nullptr);
    if (taken >= 0) close(taken);
  });
  RNetTlsStream stream;
  const int rc = rnet_tls_open(&stream, "127.0.0.1", ntohs(addr.sin_port), 0, testtime::Milliseconds(5000));
  // Set before joining, so that the helper stops signalling if the connect came back early, and no
  // signal hits the code that follows.
  opened = true;
  helper.join();
  EXPECT_EQ(rc, kRNetTlsOpenOk) << "the connect to the listener with a full queue ended at a signal";
  rnet_tls_close(&stream);
  close(filler);
  close(listener);
  sigaction(SIGUSR2, &old, nullptr);
}

// ---- Rooms

class LobbyRoomTest : public LobbyClientTest {
 protected:
  // These settings belong to the process and outlive a connection: fingerprint, launch block, mod
  // supplier, clocks and limits. They are put back before the base class disconnects, so that the
  // next test starts from the same state.
  void TearDown() override {
    rnet_lobby_set_launch_blocked(0);
    rnet_lobby_set_disc_fp("");
    rnet_lobby_set_mod_offer_supplier(nullptr, nullptr);
    rnet_lobby_set_relay_via_ice(0);
    rnet_os_test_set_clock(nullptr);
    rnet_os_test_set_wall_clock(nullptr);
    RNetLobbyConfig config = {};
    config.max_players = 4;
    rnet_lobby_configure(&config);
    LobbyClientTest::TearDown();
  }
  // Connects to a script-mode server as player id.
  void Welcome(LobbyServer &server, const std::string &id) {
    // The order matters: the welcome is a WebSocket frame and has to come behind the upgrade
    // answer, and readiness follows the welcome.
    Upgrade(server);
    server.SendText("{\"op\":\"welcome\",\"player_id\":\"" + id + "\"}");
    ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));
  }
  // Sends one server message and pumps until it was dispatched: a marker
  // signal sent behind it has come out of the signal queue.
  void Deliver(LobbyServer &server, const std::string &text) {
    // The number keeps rising over all tests of the process, so a marker left from an earlier call
    // cannot be mistaken for this one.
    static int seq = 0;
    const std::string mark = "mark" + std::to_string(++seq);
    server.Send(LobbyServer::Frame(1, text) +
                LobbyServer::Frame(1, "{\"op\":\"signal\",\"type\":7,\"text\":\"" + mark + "\"}"));
    ASSERT_TRUE(PumpLobbyUntil([&] {
      int type = 0, flag = 0;
      char got[64];
      // Signals queued before the marker are taken out and thrown away. A test that wants to read
      // a signal itself must therefore send it directly and not through this helper.
      while (rnet_lobby_poll_signal(&type, &flag, got, sizeof(got))) {
        if (mark == got) return true;
      }
      return false;
    }));
  }
  // Parsing throws on malformed text, so each use also checks that the client wrote valid JSON,
  // including the escapes in names and passwords.
  static std::vector<nlohmann::json> Parsed(LobbyServer &server, const std::string &op) {
    std::vector<nlohmann::json> out;
    for (const std::string &f : FramesWithOp(server, op)) out.push_back(nlohmann::json::parse(f));
    return out;
  }
};

std::string RoomJson(const std::string &id, const std::string &version, int kind, bool password = false,
                     const std::string &game = "Tessaline") {
  // An empty version leaves the key out entirely, as opposed to sending an empty string; the list
  // tests need a room that names no version.
  std::string v = version.empty() ? "" : ",\"game_version\":\"" + version + "\"";
  return "{\"lobby_id\":\"" + id + "\",\"name\":\"Room " + id + "\",\"game_name\":\"" + game + "\"" + v +
         ",\"player_count\":1,\"max_slots\":4,\"has_password\":" + (password ? "true" : "false") +
         ",\"lobby_kind\":" + std::to_string(kind) + ",\"host_rtt_ms\":30}";
}

// Reads the rows through the public getter, in list order, so comparisons with the result check
// both the filter and the order.
std::vector<std::string> ListedIds() {
  std::vector<std::string> ids;
  RNetLobbyRoom row;
  for (int i = 0; i < rnet_lobby_list_count(); ++i) {
    if (rnet_lobby_list_get(i, &row)) ids.push_back(row.lobby_id);
  }
  return ids;
}

TEST_F(LobbyRoomTest, RoomListFiltersByGameVersionAndKeepsThirtyTwoRows) {
  LobbyServer server(Script());
  Welcome(server, "me");
  // Without a "+" the version has to match exactly. Of the four rooms just "a" stays: "b" has
  // another version, "c" has none and "d" belongs to another game.
  rnet_lobby_set_game_identity("Tessaline", "1.2");
  const std::string answer = "{\"op\":\"lobby_list\",\"players\":[{\"display_name\":\"Ana\",\"game_name\":\"Tessaline\"},"
                             "{\"display_name\":\"\"},{\"display_name\":\"Other\",\"game_name\":\"Else\"},"
                             "{\"display_name\":\"Free\"}],\"lobbies\":[" +
                             RoomJson("a", "1.2", 257) + "," + RoomJson("b", "1.2.1", 1) + "," +
                             RoomJson("c", "", 512) + "," + RoomJson("d", "1.2", 1, false, "Else") + "]}";
  Deliver(server, answer);
  EXPECT_EQ(ListedIds(), (std::vector<std::string>{"a"}));
  RNetLobbyRoom row;
  ASSERT_EQ(rnet_lobby_list_get(0, &row), 1);
  // Kind 257 contains the value 256, which a room with a match in progress carries; 1 and 512 do
  // not contain it and read as not live.
  EXPECT_EQ(row.live, 1);
  EXPECT_EQ(row.max_slots, 4);
  EXPECT_EQ(rnet_lobby_list_get(1, &row), 0);
  EXPECT_EQ(rnet_lobby_list_get(0, nullptr), 0);
  // Ana plays this game, and Free names no game at all and is counted as well. The row without a
  // name and the player of another game are left out.
  ASSERT_EQ(rnet_lobby_online_count(), 2);  // no empty name, no other game
  RNetLobbyOnlinePlayer player;
  ASSERT_EQ(rnet_lobby_online_get(1, &player), 1);
  EXPECT_STREQ(player.display_name, "Free");

  // A version with "+" lists every version; a room without one reads "dev".
  rnet_lobby_set_game_identity("Tessaline", "1.2+dev");
  // The same answer is sent again because the filter works while an answer is read; changing the
  // identity does not bring back rooms that were dropped.
  Deliver(server, answer);
  EXPECT_EQ(ListedIds(), (std::vector<std::string>{"a", "b", "c"}));
  ASSERT_EQ(rnet_lobby_list_get(1, &row), 1);
  EXPECT_EQ(row.live, 0);  // kind 1
  ASSERT_EQ(rnet_lobby_list_get(2, &row), 1);
  EXPECT_EQ(row.live, 0);  // kind 512
  EXPECT_STREQ(row.game_version, "dev");
  // The estimate needs the server's own round trip.
  EXPECT_EQ(rnet_lobby_list_latency_estimate_ms(0), rnet_lobby_server_rtt_ms() >= 0 ? 30 + rnet_lobby_server_rtt_ms() : -1);
  // For a row that does not exist the result is -1, and the output is set to 0 in place of the 7,
  // so an old value cannot pass for a measurement.
  int measured = 7;
  EXPECT_EQ(rnet_lobby_list_latency_ms(5, &measured), -1);
  EXPECT_EQ(measured, 0);

  // A 33rd room is ignored.
  std::string many = "{\"op\":\"lobby_list\",\"lobbies\":[";
  // Rooms r0 to r32 are one more than the list holds. The row at index 31 being r31 shows that the
  // first 32 stay and the last is ignored, not the other way round.
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + RoomJson("r" + std::to_string(i), "1.2", 0);
  Deliver(server, many + "]}");
  ASSERT_EQ(rnet_lobby_list_count(), 32);
  ASSERT_EQ(rnet_lobby_list_get(31, &row), 1);
  EXPECT_STREQ(row.lobby_id, "r31");
  // An answer without "lobbies" empties the rows.
  Deliver(server, "{\"op\":\"lobby_list\",\"players\":[]}");
  EXPECT_EQ(rnet_lobby_list_count(), 0);
}

TEST_F(LobbyRoomTest, RequestsAsTheServerReceivesThem) {
  EXPECT_EQ(rnet_lobby_create("x", nullptr, nullptr, nullptr, nullptr, nullptr, 2), -1);
  EXPECT_EQ(rnet_lobby_join("R", nullptr, nullptr), -1);
  LobbyServer server(Script());
  Welcome(server, "me");
  // This configuration names no game, and the messages below still carry "Tessaline": a null name
  // leaves the identity alone while the player limit changes to 8.
  RNetLobbyConfig config = {};
  config.max_players = 8;
  rnet_lobby_configure(&config);
  // One slot becomes 2 and the empty name becomes "Lobby". In the second room, 12 slots become 8
  // and the missing bind becomes port 7777.
  ASSERT_EQ(rnet_lobby_create("", nullptr, nullptr, "a\"b", "0.0.0.0:7001", nullptr, 1), 0);
  ASSERT_EQ(rnet_lobby_create("Big", nullptr, nullptr, nullptr, nullptr, nullptr, 12), 0);
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "create").size() == 2; }));
  std::vector<nlohmann::json> creates = Parsed(server, "create");
  EXPECT_EQ(creates[0]["max_slots"], 2);
  EXPECT_EQ(creates[0]["name"], "Lobby");
  EXPECT_EQ(creates[0]["password"], "a\"b");
  EXPECT_EQ(creates[0]["host_bind"], "0.0.0.0:7001");
  EXPECT_EQ(creates[0]["game_name"], "Tessaline");
  EXPECT_FALSE(creates[0].contains("match_caps"));
  EXPECT_EQ(creates[1]["max_slots"], 8);
  EXPECT_EQ(creates[1]["host_bind"], "0.0.0.0:7777");

  // Guest binds: a port of 0 or above 65535 becomes a free port from 7778.
  struct BindCase {
    const char *given;
    bool kept;
  } cases[] = {{"0.0.0.0:0", false}, {"0.0.0.0:70000", false}, {"127.0.0.1:9000", true}, {"nonsense", false}};
  for (const BindCase &c : cases) {
    // Accepted in every case, since an unusable bind is replaced and is no reason to refuse the
    // join. The quotes in the room id and password test the escaping on the way.
    ASSERT_EQ(rnet_lobby_join("R\"1", "p\"w", c.given), 0) << c.given;
  }
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "join").size() == 4; }));
  std::vector<nlohmann::json> joins = Parsed(server, "join");
  for (size_t i = 0; i < joins.size(); ++i) {
    std::string bind = joins[i]["guest_bind"];
    if (cases[i].kept) {
      EXPECT_EQ(bind, cases[i].given);
    } else {
      ASSERT_EQ(bind.rfind("0.0.0.0:", 0), 0u) << bind;
      int port = std::stoi(bind.substr(8));
      EXPECT_GE(port, 7778);
      EXPECT_LT(port, 7778 + 32);
    }
    EXPECT_EQ(joins[i]["lobby_id"], "R\"1");
    EXPECT_EQ(joins[i]["password"], "p\"w");
  }

  // Kick and move need a hosted room and valid, distinct slots.
  EXPECT_EQ(rnet_lobby_kick(3), -1);  // not in a room
  Deliver(server, "{\"op\":\"created\",\"lobby_id\":\"R9\"}");
  ASSERT_EQ(rnet_lobby_is_host(), 1);
  // Seats are 0 to 11 and spectator slots 64 to 67, so 12 and 68 lie just outside both ranges.
  // Moving a slot onto itself is refused too.
  EXPECT_EQ(rnet_lobby_kick(12), -1);
  EXPECT_EQ(rnet_lobby_kick(68), -1);
  EXPECT_EQ(rnet_lobby_move(3, 3), -1);
  EXPECT_EQ(rnet_lobby_kick(64), 0);
  EXPECT_EQ(rnet_lobby_move(1, 65), 0);
  // The move was sent last. When it has arrived, any kick sent before it has arrived as well, so
  // the count of one kick is final.
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "move").size() == 1; }));
  ASSERT_EQ(Parsed(server, "kick").size(), 1u);
  EXPECT_EQ(Parsed(server, "kick")[0]["slot"], 64);
  EXPECT_EQ(Parsed(server, "move")[0]["to_slot"], 65);
  // The client counts itself out of the room at once, without waiting for the server, and its
  // match settings return to the default input delay of 6.
  rnet_lobby_leave();
  EXPECT_EQ(rnet_lobby_in_lobby(), 0);
  EXPECT_EQ(rnet_lobby_match_caps()->input_delay, 6);
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "leave").size() == 1; }));
}

TEST(RNetLobbyCaps, ReadingClampsEachSetting) {
  // The input delay is kept within 2 to 20 and is 6 when absent. Prediction is off at 0 or below
  // and otherwise kept within 2 to 16, so 1 becomes 2 and 17 becomes 16.
  struct Case {
    const char *object;
    int delay, prediction;
  } cases[] = {
      {"{\"input_delay\":1,\"input_prediction\":1}", 2, 2},
      {"{\"input_delay\":25,\"input_prediction\":17}", 20, 16},
      {"{\"input_prediction\":-3}", 6, 0},
      {"{\"input_delay\":9}", 9, 0},
  };
  for (const Case &c : cases) {
    RNetMatchCaps caps;
    // Filling the structure with a foreign pattern first shows that the reader sets each checked
    // field itself; a zeroed one would make forgotten fields look right.
    memset(&caps, 0xff, sizeof(caps));
    rnet_lobby_parse_match_caps_object(c.object, &caps);
    EXPECT_EQ(caps.enabled, 1) << c.object;
    EXPECT_EQ(caps.input_delay, c.delay) << c.object;
    EXPECT_EQ(caps.input_prediction, c.prediction) << c.object;
    EXPECT_EQ(caps.rollback, 1) << c.object;
    EXPECT_EQ(caps.session_variant, 0) << c.object;
  }
  // Text that is no object changes nothing, so the caller keeps the settings it had instead of
  // getting defaults.
  RNetMatchCaps untouched = {};
  untouched.input_delay = 11;
  rnet_lobby_parse_match_caps_object("[1]", &untouched);
  EXPECT_EQ(untouched.input_delay, 11);
}

// A minimal set of enabled caps. The rest is zero, which later tests rely on when they fill text
// fields without writing a terminator.
RNetMatchCaps PlainCaps() {
  RNetMatchCaps caps = {};
  caps.enabled = 1;
  caps.input_delay = 4;
  caps.rollback = 1;
  return caps;
}

// Writes caps, parses them with an independent JSON library and reads them back. The quote and the
// backslash test the escaping in both directions, and keys for settings that are off must be
// absent.
TEST(RNetLobbyCaps, WritingRoundTripsAndOmitsUnsetKeys) {
  RNetMatchCaps caps = PlainCaps();
  caps.mod_plan_count = 2;
  snprintf(caps.mod_plan[0].id, sizeof(caps.mod_plan[0].id), "pack\"one");
  snprintf(caps.mod_plan[0].ver, sizeof(caps.mod_plan[0].ver), "1.0");
  snprintf(caps.mod_plan[0].missing_features, sizeof(caps.mod_plan[0].missing_features), "hd");
  snprintf(caps.mod_plan[1].id, sizeof(caps.mod_plan[1].id), "no-version");
  snprintf(caps.mod_set, sizeof(caps.mod_set), "set\\1");
  char out[4352];
  rnet_lobby_caps_json_build(out, sizeof(out), &caps, "create");
  std::string text(out);
  // The writer produces a fragment with a leading comma, ready to be appended inside another
  // message. The test drops that comma and adds braces to get a complete object.
  ASSERT_EQ(text.rfind(",\"match_caps\":{", 0), 0u) << text;
  EXPECT_EQ(text.find("input_prediction"), std::string::npos);
  EXPECT_EQ(text.find("session_variant"), std::string::npos);
  nlohmann::json j = nlohmann::json::parse("{" + text.substr(1) + "}")["match_caps"];
  EXPECT_EQ(j["v"], 1);
  ASSERT_EQ(j["mod_plan"].size(), 1u);  // a row without a version is not written
  EXPECT_EQ(j["mod_plan"][0]["nf"], "hd");
  RNetMatchCaps back;
  // Feeding the library's own output to the reader shows that it does not depend on the key order
  // or spacing of the writer.
  rnet_lobby_parse_match_caps_object(j.dump().c_str(), &back);
  EXPECT_EQ(back.input_delay, 4);
  EXPECT_EQ(back.input_prediction, 0);
  EXPECT_EQ(back.session_variant, 0);
  ASSERT_EQ(back.mod_plan_count, 1);
  EXPECT_STREQ(back.mod_plan[0].id, "pack\"one");
  EXPECT_STREQ(back.mod_set, "set\\1");
  // Absent or disabled caps write nothing.
  caps.enabled = 0;
  // An empty string is what makes omission work: the caller appends it like any other fragment,
  // and the message stays valid.
  rnet_lobby_caps_json_build(out, sizeof(out), &caps, "create");
  EXPECT_STREQ(out, "");
}

TEST(RNetLobbyCaps, TheHostsRomFingerprintTravelsOnlyWhole) {
  // Written: only 64 hexadecimal digits, in lower case.
  struct Written {
    std::string given, written;
  } writes[] = {
      {std::string(64, 'A'), std::string(64, 'a')},
      {std::string(63, 'a'), ""},
      {std::string(63, 'a') + "g", ""},
      {"", ""},
  };
  // For an unusable fingerprint the key is left out altogether, not sent empty or cut. A part of a
  // fingerprint could only compare as different and would wrongly keep guests from playing.
  for (const Written &c : writes) {
    RNetMatchCaps caps = PlainCaps();
    snprintf(caps.disc_fp, sizeof(caps.disc_fp), "%s", c.given.c_str());
    char out[4352];
    rnet_lobby_caps_json_build(out, sizeof(out), &caps, "create");
    nlohmann::json j = nlohmann::json::parse("{" + std::string(out).substr(1) + "}")["match_caps"];
    EXPECT_EQ(j.contains("disc_fp"), !c.written.empty()) << c.given;
    if (!c.written.empty()) EXPECT_EQ(j["disc_fp"], c.written);
    RNetMatchCaps back;
    rnet_lobby_parse_match_caps_object(j.dump().c_str(), &back);
    EXPECT_EQ(std::string(back.disc_fp), c.written) << c.given;
  }
  // Read: anything but 64 hexadecimal digits is no fingerprint.
  struct Read {
    std::string value, stored;
  } reads[] = {
      {"\"" + std::string(64, 'F') + "\"", std::string(64, 'f')},
      {"\"" + std::string(65, 'a') + "\"", ""},
      {"\"" + std::string(32, 'a') + "\"", ""},
      {"\"" + std::string(63, 'a') + "z\"", ""},
  };
  // The delay next to the fingerprint is still read in each case, so one bad key does not cost the
  // other settings. The pattern 0x55 shows that the field is cleared and not just left alone.
  for (const Read &c : reads) {
    RNetMatchCaps back;
    memset(&back, 0x55, sizeof(back));
    rnet_lobby_parse_match_caps_object(("{\"input_delay\":3,\"disc_fp\":" + c.value + "}").c_str(), &back);
    EXPECT_EQ(back.input_delay, 3) << c.value;
    EXPECT_EQ(std::string(back.disc_fp), c.stored) << c.value;
  }
}

TEST(RNetLobbyCaps, OverFourThousandCharactersIsNotPublished) {
  RNetMatchCaps caps = PlainCaps();
  caps.mod_plan_count = 11;
  for (int i = 0; i < 11; ++i) {
    snprintf(caps.mod_plan[i].id, sizeof(caps.mod_plan[i].id), "pkg%d-%s", i, std::string(80, 'x').c_str());
    snprintf(caps.mod_plan[i].ver, sizeof(caps.mod_plan[i].ver), "1.0");
    // Fills the field up to its last character; the terminator is the zero that was there from the
    // start.
    memset(caps.mod_plan[i].features, 'f', 191);
  }
  char out[4352];
  rnet_lobby_caps_json_build(out, sizeof(out), &caps, "create");
  const size_t base = strlen(out);
  // These two checks guard the test's own arithmetic: the text must start below 4000 and be close
  // enough that the 511 characters the field below can take will reach it.
  ASSERT_LT(base, 4000u);
  ASSERT_GT(base + 511, 4000u);
  testing::internal::CaptureStderr();
  memset(caps.mod_set, 'm', 4000 - base);  // exactly 4,000: published
  caps.mod_set[4000 - base] = '\0';
  // The keys of both text fields are written even when their values are empty, so each added
  // character makes the text longer by exactly one. That gives 4000 here, and 4001 with the single
  // "c".
  rnet_lobby_caps_json_build(out, sizeof(out), &caps, "create");
  EXPECT_EQ(strlen(out), 4000u);
  snprintf(caps.mod_cosmetic_allow, sizeof(caps.mod_cosmetic_allow), "c");  // 4,001
  rnet_lobby_caps_json_build(out, sizeof(out), &caps, "start");
  // One character over the limit empties the output; the caps are not shortened. The message names
  // the kind of request it was for, so the reason can be found.
  EXPECT_STREQ(out, "");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("match caps are 4001 bytes with 11 mod(s)"), std::string::npos) << err;
  EXPECT_NE(err.find("would not serialise for `start`"), std::string::npos) << err;
}

// The installed-mod offer the tests announce.
std::vector<RNetModPkg> g_offer;
// Supplies the client with the offer held in the global: copies rows up to the capacity it is
// given and returns how many it wrote. The client calls it whenever it builds an offer, so
// changing the global changes the next message.
int OfferRows(RNetModPkg *rows, int capacity, void *) {
  int n = 0;
  for (const RNetModPkg &row : g_offer) {
    if (n == capacity) break;
    rows[n++] = row;
  }
  return n;
}

// Rows whose mod offer object is exactly `length` characters long.
std::vector<RNetModPkg> OfferOfLength(size_t length) {
  // Eight rows of moderate size give a starting length, and the missing characters are then spread
  // over them. The supplier must already be registered, because the measurement goes through the
  // client.
  std::vector<RNetModPkg> rows(8);
  for (size_t i = 0; i < rows.size(); ++i) {
    memset(&rows[i], 0, sizeof(RNetModPkg));
    snprintf(rows[i].id, sizeof(rows[i].id), "pkg%zu-%s", i, std::string(80, 'x').c_str());
    snprintf(rows[i].ver, sizeof(rows[i].ver), "1.0");
    memset(rows[i].features, 'f', 100);
  }
  g_offer = rows;
  char out[4160];
  // The appended text includes the key and its comma; these are taken off so that just the object
  // is measured, which is what the limit applies to.
  size_t now = rnet_lobby_append_mod_offer(out) - strlen(",\"mod_offer\":");
  // The wanted length must not be smaller than the starting one: the subtraction is unsigned. Each
  // row takes at most 90 more characters, 190 in all, so the eight rows together can add up to
  // 720.
  size_t more = length - now;
  for (RNetModPkg &row : rows) {
    size_t add = more < 90 ? more : 90;
    memset(row.features + 100, 'f', add);
    more -= add;
  }
  // The global still holds the shorter rows at this point, so the caller has to assign the result
  // to it.
  return rows;
}

TEST_F(LobbyRoomTest, ModOfferOfTwoThousandIsAnnouncedAndOneMoreIsNot) {
  rnet_lobby_set_mod_offer_supplier(OfferRows, nullptr);
  g_offer = OfferOfLength(2000);
  char out[4160];
  ASSERT_GT(rnet_lobby_append_mod_offer(out), 0u);
  EXPECT_EQ(strlen(out) - strlen(",\"mod_offer\":"), 2000u);
  LobbyServer server(Script());
  Welcome(server, "me");
  // At exactly 2000 characters the join goes out with its offer. The next one differs by a single
  // character, so its failure can come from nothing else.
  ASSERT_EQ(rnet_lobby_join("R", nullptr, "127.0.0.1:9000"), 0);
  g_offer = OfferOfLength(2001);
  testing::internal::CaptureStderr();
  // The join as a whole is refused, not sent without its offer. The error is stored for the
  // player, and no second message reaches the server.
  EXPECT_EQ(rnet_lobby_join("R", nullptr, "127.0.0.1:9000"), -1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_STREQ(rnet_lobby_join_info()->error, "mod_offer_too_large");
  EXPECT_NE(err.find("installed mod set is 2001 bytes"), std::string::npos) << err;
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "join").size() == 1; }));
  for (int i = 0; i < 20; ++i) rnet_lobby_pump();
  std::vector<nlohmann::json> joins = Parsed(server, "join");
  ASSERT_EQ(joins.size(), 1u);
  EXPECT_EQ(joins[0]["mod_offer"]["pkgs"].size(), 8u);
  // The rows are process-wide, so they are emptied for the tests that follow.
  g_offer.clear();
}

TEST_F(LobbyRoomTest, CapsThatDoNotFitLeaveCreateWithoutThem) {
  LobbyServer server(Script());
  Welcome(server, "me");
  // Sixteen packages with 286 characters of id and features each come to more than 4500
  // characters, over the 4000 that may be published. With no packages the two long texts alone
  // fit.
  RNetMatchCaps caps = PlainCaps();
  memset(caps.mod_set, 'm', 511);
  memset(caps.mod_cosmetic_allow, 'c', 511);
  caps.mod_plan_count = 16;
  for (RNetModPkg &row : caps.mod_plan) {
    memset(row.id, 'i', 95);
    snprintf(row.ver, sizeof(row.ver), "1");
    memset(row.features, 'f', 191);
  }
  testing::internal::CaptureStderr();
  // Success is expected even with caps that are too large: the room is created and just the caps
  // are missing from the message. A join with an oversized mod offer, in contrast, is refused.
  ASSERT_EQ(rnet_lobby_create("Big caps", nullptr, nullptr, nullptr, nullptr, &caps, 2), 0);
  caps.mod_plan_count = 0;
  ASSERT_EQ(rnet_lobby_create("Small caps", nullptr, nullptr, nullptr, nullptr, &caps, 2), 0);
  testing::internal::GetCapturedStderr();
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "create").size() == 2; }));
  std::vector<nlohmann::json> creates = Parsed(server, "create");
  EXPECT_FALSE(creates[0].contains("match_caps"));
  ASSERT_TRUE(creates[1].contains("match_caps"));
  EXPECT_EQ(creates[1]["match_caps"]["input_delay"], 4);
}

// Both clocks are read through plain functions, so a test sets the time by assigning to these
// variables. The fixture puts the real clocks back afterwards.
uint64_t g_mono = 100000;
uint64_t TestMono() { return g_mono; }
uint64_t g_wall = 1700000000000ull;
uint64_t TestWall() { return g_wall; }

// Walks a host through a room: moving seats, swapping with another player, and the checks before a
// start. The checks stop at the first failure, so the test removes one obstacle after another and
// watches the error change.
TEST_F(LobbyRoomTest, SeatsSwapsReadinessAndStartChecks) {
  LobbyServer server(Script());
  Welcome(server, "me");
  Deliver(server,
          "{\"op\":\"created\",\"lobby_id\":\"R\",\"match_caps\":{\"v\":1,\"input_delay\":3,\"mod_plan\":[{\"id\":\"pk\","
          "\"ver\":\"2\",\"n\":\"Pack\",\"f\":\"hd,sfx\"}]},\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,"
          "\"player_id\":\"g\",\"display_name\":\"Gil\",\"ready\":false}]}");
  ASSERT_EQ(rnet_lobby_member_count(), 2);
  EXPECT_EQ(rnet_lobby_match_caps()->input_delay, 3);
  // Entering the room announces ready.
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "set_ready").size() == 1; }));
  EXPECT_EQ(Parsed(server, "set_ready")[0]["ready"], true);

  // Seats 0-11 and the four spectator slots move; 12 and 68 do not.
  std::vector<int> accepted;
  // The values sit on both sides of each border: -1, 12, 63 and 68 are refused without sending, so
  // exactly five messages reach the server.
  for (int slot : {-1, 0, 5, 11, 12, 63, 64, 67, 68}) {
    if (rnet_lobby_seat_move_self(slot) == 0) accepted.push_back(slot);
  }
  EXPECT_EQ(accepted, (std::vector<int>{0, 5, 11, 64, 67}));
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "seat_move").size() == 5; }));

  // One outgoing swap at a time; a decline stays until cleared.
  ASSERT_EQ(rnet_lobby_seat_swap_request(1), 0);
  // The outgoing state is 1 while an answer is awaited, -1 after a refusal and 0 when idle.
  // Clearing has no effect on a request still under way; otherwise a late answer would meet a
  // client that had forgotten its question.
  EXPECT_EQ(rnet_lobby_seat_swap_outgoing(), 1);
  EXPECT_EQ(rnet_lobby_seat_swap_request(2), -1);
  rnet_lobby_seat_swap_clear();
  EXPECT_EQ(rnet_lobby_seat_swap_outgoing(), 1);
  Deliver(server, "{\"op\":\"seat_swap_result\",\"accept\":false}");
  EXPECT_EQ(rnet_lobby_seat_swap_outgoing(), -1);
  // After the refusal the state stays until the host program clears it, so the program can show
  // the result even if it looks late.
  rnet_lobby_seat_swap_clear();
  EXPECT_EQ(rnet_lobby_seat_swap_outgoing(), 0);
  // The asker's id goes back escaped.
  EXPECT_EQ(rnet_lobby_seat_swap_respond(1), -1);
  Deliver(server, "{\"op\":\"seat_swap_ask\",\"asker_player_id\":\"g\\\"x\",\"asker_name\":\"Gil\",\"from_slot\":1}");
  char name[64];
  int from = 0;
  ASSERT_EQ(rnet_lobby_seat_swap_incoming(name, sizeof(name), &from), 1);
  EXPECT_STREQ(name, "Gil");
  EXPECT_EQ(from, 1);
  EXPECT_EQ(rnet_lobby_seat_swap_respond(1), 0);
  // Answering uses up the request: there is nothing left to show, and the same request cannot be
  // answered twice.
  EXPECT_EQ(rnet_lobby_seat_swap_incoming(name, sizeof(name), &from), 0);
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "seat_swap_answer").size() == 1; }));
  nlohmann::json answer = Parsed(server, "seat_swap_answer")[0];
  EXPECT_EQ(answer["asker_player_id"], "g\"x");
  EXPECT_EQ(answer["accept"], true);

  // The start checks run in order: mods before readiness.
  testing::internal::CaptureStderr();
  // The guest has sent no mod offer, so it counts as lacking the package. It is not ready either,
  // but the missing package is reported first because it is what the guest must deal with before
  // readiness helps.
  EXPECT_EQ(rnet_lobby_request_start(nullptr), -1);
  EXPECT_STREQ(rnet_lobby_join_info()->error, "peer_needs_mods");
  // With the package but a plan feature's files missing.
  Deliver(server,
          "{\"op\":\"lobby_update\",\"slots\":[{\"slot\":0,\"player_id\":\"me\",\"ready\":true},{\"slot\":1,"
          "\"player_id\":\"g\",\"display_name\":\"Gil\",\"ready\":false,\"mod_offer\":{\"pkgs\":[{\"id\":\"pk\","
          "\"ver\":\"2\",\"n\":\"Pack\",\"f\":\"hd\",\"nf\":\"sfx\"}]}}]}");
  EXPECT_EQ(rnet_lobby_request_start(nullptr), -1);
  EXPECT_STREQ(rnet_lobby_join_info()->error, "peer_needs_files");
  Deliver(server,
          "{\"op\":\"lobby_update\",\"slots\":[{\"slot\":0,\"player_id\":\"me\",\"ready\":true},{\"slot\":1,"
          "\"player_id\":\"g\",\"display_name\":\"Gil\",\"ready\":false,\"mod_offer\":{\"pkgs\":[{\"id\":\"pk\","
          "\"ver\":\"2\",\"n\":\"Pack\",\"f\":\"hd,sfx\"}]}}]}");
  // With the mods in order, the host's own block is checked next, ahead of the guest's readiness.
  // Lifting it uncovers the last reason, the guest that is not ready.
  rnet_lobby_set_launch_blocked(1);
  EXPECT_EQ(rnet_lobby_request_start(nullptr), -1);
  EXPECT_STREQ(rnet_lobby_join_info()->error, "local_not_ready");
  rnet_lobby_set_launch_blocked(0);
  EXPECT_EQ(rnet_lobby_request_start(nullptr), -1);
  EXPECT_STREQ(rnet_lobby_join_info()->error, "peer_not_ready");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("not starting -- Gil does not have pk@2"), std::string::npos) << err;
  EXPECT_NE(err.find("Gil has not selected the files pk/sfx needs"), std::string::npos) << err;
  EXPECT_NE(err.find("Gil is not ready"), std::string::npos) << err;
  // None of the refused starts sent anything, so the server and the guest did not notice them.
  EXPECT_TRUE(FramesWithOp(server, "start").empty());
  // This offer names the package without listing any features or missing files, and that is
  // enough: the files check stops a start when the offer itself reports files as missing.
  Deliver(server,
          "{\"op\":\"lobby_update\",\"all_ready\":true,\"player_count\":2,\"slots\":[{\"slot\":0,\"player_id\":\"me\","
          "\"ready\":true},{\"slot\":1,\"player_id\":\"g\",\"display_name\":\"Gil\",\"ready\":true,\"mod_offer\":{"
          "\"pkgs\":[{\"id\":\"pk\",\"ver\":\"2\"}]}}]}");
  EXPECT_EQ(rnet_lobby_all_ready(), 1);
  EXPECT_EQ(rnet_lobby_request_start(nullptr), 0);
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "start").size() == 1; }));
  // No caps were passed to the start, so the room's own are sent, with the delay of 3 that came
  // with "created".
  EXPECT_EQ(Parsed(server, "start")[0]["match_caps"]["input_delay"], 3);

  // A launch-blocked client asking to be ready announces not ready.
  rnet_lobby_set_launch_blocked(1);
  // The call succeeds, but what it announces is the truth about this client and not what was asked
  // for.
  ASSERT_EQ(rnet_lobby_set_ready(1), 0);
  ASSERT_TRUE(PumpLobbyUntil([&] { return Parsed(server, "set_ready").back()["ready"] == false; }));
}

TEST_F(LobbyRoomTest, AGuestWhoseRomDiffersFromTheHostsCannotReady) {
  LobbyServer server(Script());
  Welcome(server, "me");
  // Three fingerprints with different first letters, so that the eight digits shown in the refusal
  // tell which one was meant.
  const std::string hosts(64, 'a'), mine(64, 'b'), other(64, 'c');
  rnet_lobby_set_disc_fp(mine.c_str());
  // Builds the same room for both messages. An empty fingerprint leaves the key out, which stands
  // for a host that names no ROM.
  auto room = [](const std::string &op, const std::string &fp) {
    const std::string key = fp.empty() ? "" : ",\"disc_fp\":\"" + fp + "\"";
    return "{\"op\":\"" + op + "\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"player_count\":2,\"match_caps\":{"
           "\"v\":1,\"input_delay\":3" + key + "},\"slots\":[{\"slot\":0,\"player_id\":\"h\",\"display_name\":\"Hal\","
           "\"ready\":true},{\"slot\":1,\"player_id\":\"me\",\"ready\":false}]}";
  };
  auto readiness = [&] {
    std::vector<bool> out;
    for (const nlohmann::json &j : Parsed(server, "set_ready")) out.push_back(j["ready"].get<bool>());
    return out;
  };
  // Waits for the expected number of announcements and then pumps for another 200 ms, so that a
  // surplus one would show up. It returns the whole history, which lets each step check that
  // earlier ones were not repeated.
  auto settle = [&](size_t n) {
    EXPECT_TRUE(PumpLobbyUntil([&] { return readiness().size() >= n; }));
    PumpLobbyUntil([] { return false; }, 200);  // nothing more follows
    return readiness();
  };
  char line[256];

  // Entering a room of another ROM announces not ready and names both.
  Deliver(server, room("joined", hosts));
  EXPECT_EQ(settle(1), (std::vector<bool>{false}));
  ASSERT_EQ(rnet_lobby_rom_refusal(line, sizeof(line)), 1);
  EXPECT_NE(std::string(line).find("ROM images differ (yours bbbbbbbb, the host's aaaaaaaa)"), std::string::npos)
      << line;
  // Asking to be ready, or a room update, does not make it so.
  ASSERT_EQ(rnet_lobby_set_ready(1), 0);
  Deliver(server, room("lobby_update", hosts));
  // Asking to be ready announced "not ready" once more; the room update added nothing, since the
  // answer had not changed.
  EXPECT_EQ(settle(2), (std::vector<bool>{false, false}));
  // The host switches to this ROM: ready, once.
  Deliver(server, room("lobby_update", mine));
  // The change of ROM on the host's side is enough to announce ready: the player asked for it
  // before and does not have to ask again.
  EXPECT_EQ(settle(3), (std::vector<bool>{false, false, true}));
  EXPECT_EQ(rnet_lobby_rom_refusal(line, sizeof(line)), 0);
  EXPECT_STREQ(line, "");
  // This player picks another ROM while seated.
  rnet_lobby_set_disc_fp(other.c_str());
  // Setting a new fingerprint in a room is compared at once, without waiting for a message from
  // the server.
  EXPECT_EQ(settle(4), (std::vector<bool>{false, false, true, false}));
  ASSERT_EQ(rnet_lobby_rom_refusal(line, sizeof(line)), 1);
  EXPECT_NE(std::string(line).find("yours cccccccc"), std::string::npos) << line;
  // A host that names no ROM (an older build) is not compared here; the
  // match compares the images before its first tick.
  Deliver(server, room("lobby_update", ""));
  EXPECT_EQ(settle(5), (std::vector<bool>{false, false, true, false, true}));
}

TEST_F(LobbyRoomTest, GuestLatencyFromTheHostsEcho) {
  // A fixed clock makes the latency exact. The echo brings back the guest's own earlier clock
  // value, so the round trip is the present time minus that number.
  rnet_os_test_set_clock(TestMono);
  g_mono = 100000;
  LobbyServer server(Script());
  Welcome(server, "me");
  Deliver(server,
          "{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},"
          "{\"slot\":1,\"player_id\":\"me\"}]}");
  // An echo from the future is ignored; one older than 60 s counts 60,000.
  Deliver(server, "{\"op\":\"signal\",\"type\":101,\"text\":\"100001\",\"from_player_id\":\"h\"}");
  EXPECT_EQ(rnet_lobby_member_latency_ms(0), -1);
  // 100000 minus 30000 is 70000, which is brought down to 60000. The echo of 100001 lies after the
  // present time and would give a negative result, so it was dropped.
  Deliver(server, "{\"op\":\"signal\",\"type\":101,\"text\":\"30000\",\"from_player_id\":\"h\"}");
  EXPECT_EQ(rnet_lobby_member_latency_ms(0), 60000);  // the host's is our own
  Deliver(server, "{\"op\":\"signal\",\"type\":101,\"text\":\"99958\",\"from_player_id\":\"h\"}");
  EXPECT_EQ(rnet_lobby_member_latency_ms(0), 42);
  // The measured value is passed on in a type 102 signal, which is how the other members learn
  // this guest's latency.
  ASSERT_TRUE(PumpLobbyUntil([&] {
    for (const nlohmann::json &s : Parsed(server, "signal")) {
      if (s["type"] == 102 && s["text"] == "42") return true;
    }
    return false;
  }));
}

// With the link simulator on, the host's echo arrives that much later, as
// the match's datagrams do: the room's figure for the host grows by it, and
// so does the one this guest reports to the room.
TEST_F(LobbyRoomTest, ASimulatedLinkDelaysTheRoomsLatencyProbes) {
  // Set before the room is entered, because the delay applies to the echoes handled from then on.
  setenv("RNET_SIM_LATENCY_MS", "150", 1);
  rnet_os_test_set_clock(TestMono);
  g_mono = 100000;
  LobbyServer server(Script());
  Welcome(server, "me");
  Deliver(server,
          "{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},"
          "{\"slot\":1,\"player_id\":\"me\"}]}");
  testing::internal::CaptureStderr();
  // The helper returns although the clock stands still: its own marker is not held back, just the
  // latency probe is.
  Deliver(server, "{\"op\":\"signal\",\"type\":101,\"text\":\"99958\",\"from_player_id\":\"h\"}");
  const std::string banner = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rnet_lobby_member_latency_ms(0), -1);  // still on its way
  // One millisecond short of the delay the echo must still be waiting. At 150 it is handled, and
  // the result is the 42 of the echo plus the 150 of the link, 192.
  g_mono += 149;
  rnet_lobby_pump();
  EXPECT_EQ(rnet_lobby_member_latency_ms(0), -1);
  g_mono += 1;
  rnet_lobby_pump();
  EXPECT_EQ(rnet_lobby_member_latency_ms(0), 192);
  ASSERT_TRUE(PumpLobbyUntil([&] {
    for (const nlohmann::json &s : Parsed(server, "signal")) {
      if (s["type"] == 102 && s["text"] == "192") return true;
    }
    return false;
  }));
  EXPECT_NE(banner.find("LINK SIMULATOR ENGAGED"), std::string::npos) << banner;
  unsetenv("RNET_SIM_LATENCY_MS");
}

// Goes back to the client for the record at each use, so it shows the state after the latest
// message.
const RNetLobbyJoinInfo &Join() { return *rnet_lobby_join_info(); }

// The room host's key for the next match, as its signal reaches a guest.
std::string KeySignal(const std::string &from) {
  // The 32 hexadecimal digits are 16 bytes, the first 0x00 and the last 0xff, so a check of both
  // ends shows that the key was read whole and in order.
  return "{\"op\":\"signal\",\"type\":140,\"from_player_id\":\"" + from +
         "\",\"text\":\"00112233445566778899aabbccddeeff\"}";
}

TEST_F(LobbyRoomTest, LaunchEndpointsAndRefusals) {
  LobbyServer server(Script());
  Welcome(server, "me");
  // "created" without slots: one own row in slot 0.
  ASSERT_EQ(rnet_lobby_create("R", nullptr, nullptr, nullptr, "0.0.0.0:7001", nullptr, 2), 0);
  Deliver(server, "{\"op\":\"created\",\"lobby_id\":\"R\",\"host_endpoint\":\"127.0.0.1:7001\"}");
  // The server sent no member rows, so the client makes its own: slot 0, its own id, marked as
  // host. Without it, the host's own room would look empty until the first update.
  ASSERT_EQ(rnet_lobby_member_count(), 1);
  RNetLobbyMember own;
  ASSERT_EQ(rnet_lobby_member_get(0, &own), 1);
  EXPECT_EQ(own.slot, 0);
  EXPECT_STREQ(own.player_id, "me");
  EXPECT_EQ(rnet_lobby_member_is_host(&own), 1);
  EXPECT_EQ(rnet_lobby_member_get(1, &own), 0);

  // A relay endpoint with an ICE transport: both ends bind any port and
  // send to the relay, inputs through it.
  const std::string relay_launch =
      "{\"op\":\"launch\",\"transport\":\"ice_p2p\",\"relay_endpoint\":\"127.0.0.1:9100\",\"slots\":[{\"slot\":0,"
      "\"player_id\":\"me\"},{\"slot\":1,\"player_id\":\"g\"}]}";
  ASSERT_EQ(rnet_lobby_request_start(nullptr), 0);  // draws the match key
  // The endpoints in the launch replace those of the room: a bind to port 0 leaves the choice to
  // the system, and the peer is the relay instead of the other player.
  Deliver(server, relay_launch);
  ASSERT_EQ(rnet_lobby_launch_pending(), 1);
  EXPECT_STREQ(Join().bind, "0.0.0.0:0");
  EXPECT_STREQ(Join().peer, "127.0.0.1:9100");
  EXPECT_EQ(Join().server_input_relay, 1);
  EXPECT_EQ(rnet_lobby_match_caps()->force_input_relay, 1);
  RNetLobbyJoinInfo filled;
  // The launch can be read as long as it is pending. Clearing it is the host program's sign that
  // it has taken over, and later reads return 0.
  EXPECT_EQ(rnet_lobby_try_fill_launch(&filled), 1);
  EXPECT_STREQ(filled.peer, "127.0.0.1:9100");
  rnet_lobby_clear_launch_pending();
  EXPECT_EQ(rnet_lobby_try_fill_launch(&filled), 0);

  // The guest side of the same launch.
  Deliver(server, "{\"op\":\"left\"}");
  ASSERT_EQ(rnet_lobby_join("R", nullptr, "0.0.0.0:7002"), 0);
  Deliver(server,
          "{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"host_endpoint\":\"127.0.0.1:7001\","
          "\"slots\":[{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"me\"}]}");
  // Before the launch the guest would bind its own address and send to the host. Checking this
  // first shows that the launch below really changes both.
  EXPECT_STREQ(Join().bind, "0.0.0.0:7002");
  EXPECT_STREQ(Join().peer, "127.0.0.1:7001");
  // A guest needs the host's key before a launch is accepted, so the key comes first, as it does
  // from a real host.
  Deliver(server, KeySignal("h"));
  Deliver(server, relay_launch);
  ASSERT_EQ(rnet_lobby_launch_pending(), 1);
  EXPECT_STREQ(Join().bind, "0.0.0.0:0");
  EXPECT_STREQ(Join().peer, "127.0.0.1:9100");
  EXPECT_EQ(Join().server_input_relay, 1);
  rnet_lobby_clear_launch_pending();

  // A guest's launch without endpoints.
  Deliver(server,
          "{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},"
          "{\"slot\":1,\"player_id\":\"me\"}]}");
  Deliver(server, "{\"op\":\"launch\",\"transport\":\"host\"}");
  // With neither a host nor a guest address there is nowhere to send, so no launch becomes pending
  // and the reason is stored for the player.
  EXPECT_EQ(rnet_lobby_launch_pending(), 0);
  EXPECT_STREQ(Join().error, "missing_endpoints");

  // Hosting over the ICE hub: a guest without a completed agent refuses
  // the launch and is named with its seat.
  Deliver(server, "{\"op\":\"left\"}");
  Deliver(server,
          "{\"op\":\"created\",\"lobby_id\":\"R2\",\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":3,"
          "\"player_id\":\"g\",\"display_name\":\"Gil\"}]}");
  testing::internal::CaptureStderr();
  // The guest sits in seat 3, not in the next free one, which shows that the message gives the
  // seat number and not the position in the list.
  Deliver(server,
          "{\"op\":\"launch\",\"transport\":\"host\",\"relay_via\":\"ice\",\"host_endpoint\":\"127.0.0.1:1\","
          "\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":3,\"player_id\":\"g\",\"display_name\":\"Gil\"}]}");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rnet_lobby_launch_pending(), 0);
  EXPECT_STREQ(Join().error, "ice_not_connected");
  EXPECT_STREQ(rnet_lobby_ice_launch_error(), "\"Gil\" (seat 3) is not connected over ICE");
  EXPECT_NE(err.find("rnet_lobby: launch refused - \"Gil\" (seat 3)"), std::string::npos) << err;
  RNetLobbyIceSeat seats[8];
  // After a refused launch there is no connection to hand over: asking for the hub returns -1 and
  // asking for the guest's agent returns null.
  EXPECT_EQ(rnet_lobby_ice_take_hub(seats, 8), -1);
  EXPECT_EQ(rnet_lobby_ice_take_guest_agent(), nullptr);
}

// Covers the life of the relay credentials: incomplete, complete, about to run out, expired and
// refused. The wall clock is set by hand because the lifetime is counted in seconds.
TEST_F(LobbyRoomTest, TurnCredentialsLifetimeAndSignalsOutOfARoom) {
  rnet_os_test_set_wall_clock(TestWall);
  g_wall = 1700000000000ull;
  LobbyServer server(Script());
  Welcome(server, "me");
  // The greeting has already asked once. Waiting for that request makes the second one below
  // attributable to the renewal.
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "get_turn_credentials").size() == 1; }));
  // Without a password the record stays invalid.
  testing::internal::CaptureStderr();
  Deliver(server, "{\"op\":\"turn_credentials\",\"ok\":true,\"turn_host\":\"127.0.0.1\",\"username\":\"u\"}");
  EXPECT_EQ(rnet_lobby_turn_credentials()->valid, 0u);
  Deliver(server,
          "{\"op\":\"turn_credentials\",\"ok\":true,\"stun_host\":\"127.0.0.1\",\"turn_host\":\"127.0.0.1\","
          "\"turn_port\":3479,\"username\":\"u\",\"password\":\"pw\",\"ttl_secs\":100}");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("turn_credentials ok but incomplete fields"), std::string::npos) << err;
  const RNetTurnCredentials *t = rnet_lobby_turn_credentials();
  ASSERT_EQ(t->valid, 1u);
  // The answer named no STUN port, so the usual 3478 is filled in, while the TURN port it did name
  // is kept.
  EXPECT_EQ(t->stun_port, 3478);
  EXPECT_EQ(t->turn_port, 3479);
  EXPECT_EQ(err.find("pw"), std::string::npos) << "the password is never logged";
  // Still more than 60 s left at 40 s: nothing is asked; at 41 s it is.
  g_wall += 40000;
  // The return value is 0 both when nothing needs to be sent and when a request goes out, so the
  // test counts the messages at the server to tell the two apart.
  EXPECT_EQ(rnet_lobby_request_turn_credentials(), 0);
  g_wall += 1000;
  EXPECT_EQ(rnet_lobby_request_turn_credentials(), 0);
  // The old credentials stay valid while new ones are on the way: 59 of their 100 seconds are
  // left, so a match starting now can still use them.
  EXPECT_EQ(rnet_lobby_turn_credentials()->valid, 1u);
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "get_turn_credentials").size() == 2; }));
  g_wall += 59000;  // 100 s: expired
  EXPECT_EQ(rnet_lobby_turn_credentials()->valid, 0u);
  // A refusal clears them.
  testing::internal::CaptureStderr();
  Deliver(server, "{\"op\":\"turn_credentials\",\"ok\":false,\"error\":\"no_turn\"}");
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("turn_credentials failed (no_turn)"), std::string::npos) << err;

  // Signals need a room.
  EXPECT_EQ(rnet_lobby_send_signal_to("x", 1, 0, "d"), -1);
  Deliver(server,
          "{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},"
          "{\"slot\":1,\"player_id\":\"me\"}]}");
  // Outside a room the same call was refused. Here the id and the text hold quotes and have to
  // arrive unchanged at the other end of the escaping.
  EXPECT_EQ(rnet_lobby_send_signal_to("h\"", 3, 2, "cand\"1"), 0);
  ASSERT_TRUE(PumpLobbyUntil([&] {
    for (const nlohmann::json &s : Parsed(server, "signal")) {
      if (s["type"] == 3) return s["to_player_id"] == "h\"" && s["text"] == "cand\"1" && s["flag"] == 2;
    }
    return false;
  }));
  RNetLobbyIceSeat seats[1];
  // A missing array or a capacity below 1 is refused, and so is a good array when nothing is
  // pending. The last case also sets the text that explains it.
  EXPECT_EQ(rnet_lobby_ice_take_hub(nullptr, 4), -1);
  EXPECT_EQ(rnet_lobby_ice_take_hub(seats, 0), -1);
  EXPECT_EQ(rnet_lobby_ice_take_hub(seats, 1), -1);
  EXPECT_STREQ(rnet_lobby_ice_launch_error(), "no ICE hub handover is pending");
}

TEST_F(LobbyRoomTest, UpdatesSpectatorSlotsCapsAndDesyncReports) {
  LobbyServer server(Script());
  Welcome(server, "me");
  // Given in upper case; the report at the end of the test must contain it in lower case.
  rnet_lobby_set_disc_fp(std::string(64, 'A').c_str());
  // A guest sitting as a spectator; a member row of 5,000 bytes keeps its
  // seat but not its mod offer.
  const std::string big_offer =
      "\"mod_offer\":{\"pkgs\":[{\"id\":\"m\",\"ver\":\"1\",\"n\":\"" + std::string(4900, 'n') + "\"}]}";
  // The server sends 0 as the slot base, and 64 is used in its place. The local player in slot 66
  // is the third spectator, so its number in the match is the relay base 20 plus 2, which is 22.
  const std::string spectating =
      "{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"spectator_relay_base\":20,"
      "\"spectator_slot_base\":0,\"slots\":[{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"g\"," +
      big_offer + "}],\"spectators\":[{\"slot\":66,\"player_id\":\"me\"}]}";
  testing::internal::CaptureStderr();
  Deliver(server, spectating);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("slot 1 row did not fit"), std::string::npos) << err;
  // The oversized row still counts as a member with its seat. Losing it completely would make an
  // occupied seat look free.
  ASSERT_EQ(rnet_lobby_member_count(), 3);
  RNetLobbyMember row;
  ASSERT_EQ(rnet_lobby_member_get(1, &row), 1);
  EXPECT_EQ(row.slot, 1);
  EXPECT_EQ(rnet_lobby_local_is_spectator(), 1);
  EXPECT_EQ(rnet_lobby_spectator_slot_base(), 64);
  // There are four spectator slots, so index 3 gives slot 67 and index 4 gives -1.
  EXPECT_EQ(rnet_lobby_spectator_slot(3), 67);
  EXPECT_EQ(rnet_lobby_spectator_slot(4), -1);
  EXPECT_EQ(rnet_lobby_local_wire_slot(), 22);
  // A plan package the big row lists is not seen as offered.
  EXPECT_EQ(rnet_lobby_match_blocked_by_mods(nullptr, 0, nullptr, 0), 0);  // no plan

  // While the launch is blocked a room update announces nothing.
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "set_ready").size() == 1; }));
  rnet_lobby_set_launch_blocked(1);  // a spectator announces nothing
  const size_t readies = 1;
  // Now the player has a real seat, so entering announces its state: not ready, because of the
  // block.
  Deliver(server,
          "{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},"
          "{\"slot\":1,\"player_id\":\"me\"}]}");
  Deliver(server,
          "{\"op\":\"lobby_update\",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"me\"}]}");
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "set_ready").size() == readies + 1; }));
  // The extra pumps give an unwanted announcement from the room update time to go out before the
  // final count.
  for (int i = 0; i < 20; ++i) rnet_lobby_pump();
  std::vector<nlohmann::json> ready = Parsed(server, "set_ready");
  ASSERT_EQ(ready.size(), readies + 1) << "only the one of \"joined\"";
  EXPECT_EQ(ready.back()["ready"], false);
  rnet_lobby_set_launch_blocked(0);  // lifted: announces ready
  ASSERT_TRUE(PumpLobbyUntil([&] { return Parsed(server, "set_ready").back()["ready"] == true; }));

  // Guests cannot change the room's caps.
  RNetMatchCaps caps = PlainCaps();
  EXPECT_EQ(rnet_lobby_set_match_caps(&caps), -1);
  EXPECT_EQ(rnet_lobby_set_match_live(1), -1);
  // The client becomes the host of another room, so what was refused to the guest is allowed. The
  // live flag still has to wait until there are caps to carry it.
  Deliver(server, "{\"op\":\"created\",\"lobby_id\":\"H\"}");
  EXPECT_EQ(rnet_lobby_set_match_live(1), -1) << "no caps yet";
  ASSERT_EQ(rnet_lobby_set_match_caps(&caps), 0);
  ASSERT_EQ(rnet_lobby_set_match_live(1), 0);
  // Repeating the same value succeeds without a message, so callers may set the flag as often as
  // they like.
  EXPECT_EQ(rnet_lobby_set_match_live(1), 0);
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "set_match_caps").size() == 2; }));
  for (int i = 0; i < 20; ++i) rnet_lobby_pump();
  std::vector<nlohmann::json> sets = Parsed(server, "set_match_caps");
  ASSERT_EQ(sets.size(), 2u) << "the same flag again sends nothing";
  EXPECT_FALSE(sets[0]["match_caps"].contains("match_live"));
  EXPECT_EQ(sets[1]["match_caps"]["match_live"], true);
  // A live match also adds 256 to the room kind, which is the value the room list reads to mark
  // rooms as live.
  EXPECT_EQ(sets[1]["match_caps"]["lobby_kind"], 256);
  EXPECT_EQ(rnet_lobby_match_live(), 1);

  RNetLobbyDesyncReport report = {};
  report.tick = 4242;
  report.partition = "wram\"";
  report.mine = 0xabc;
  report.theirs = 0xdeadbeef;
  report.is_host = 1;
  report.mod_exempt = "cosmetic";
  // A null report is refused. In the accepted one the two state values are written as eight
  // hexadecimal digits with leading zeros, so 0xabc becomes "00000abc".
  EXPECT_EQ(rnet_lobby_report_desync(nullptr), -1);
  ASSERT_EQ(rnet_lobby_report_desync(&report), 0);
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "desync_report").size() == 1; }));
  const std::string text = FramesWithOp(server, "desync_report")[0];
  EXPECT_EQ(text,
            "{\"op\":\"desync_report\",\"v\":1,\"lobby_id\":\"H\",\"game_version\":\"1.2.0\",\"tick\":4242,"
            "\"partition\":\"wram\\\"\",\"mine\":\"00000abc\",\"theirs\":\"deadbeef\",\"role\":\"host\",\"disc_fp\":\"" +
                std::string(64, 'a') + "\",\"mod_exempt\":\"cosmetic\"}");
  rnet_lobby_set_disc_fp("");
}

// ---- Rooms of the test server, three clients

// A check in a child client: the line number as its exit status.
#define CHILD_CHECK(cond)                                            \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "child check failed: %s (line %d)\n", #cond, __LINE__); \
      _exit(__LINE__ % 250 + 1);                                     \
    }                                                                \
  } while (0)

int OwnSlot() { return rnet_lobby_join_info()->local_slot; }

// A guest of the trio: joins the listed room, then plays its part.
void TrioGuest(const std::string &url, const std::string &name, bool asker) {
  // Runs in its own process and leaves through _exit, so control does not come back to the test
  // that called it. A failed check ends the process with a nonzero status, which the parent reads.
  rnet_lobby_disconnect();
  rnet_lobby_set_display_name(name.c_str());
  CHILD_CHECK(rnet_lobby_connect(url.c_str()) == 0);
  CHILD_CHECK(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }, 5000));
  // Ask for the list until the host's room is in it.
  int asks = 0;
  // The host may create its room after this guest has connected, so one list request is not
  // enough. Every hundredth round asks again; asking in each round would flood the server.
  CHILD_CHECK(PumpLobbyUntil(
      [&] {
        if (++asks % 100 == 0) rnet_lobby_request_list();
        return rnet_lobby_list_count() == 1;
      },
      8000));
  RNetLobbyRoom room;
  CHILD_CHECK(rnet_lobby_list_get(0, &room) == 1);
  // Port 0 is replaced by a free port, which lets both guests run on one machine without agreeing
  // on numbers.
  CHILD_CHECK(rnet_lobby_join(room.lobby_id, "pw\"1", "127.0.0.1:0") == 0);
  // Both guests wait until all three are in the room, so the swap request cannot go to an empty
  // seat.
  CHILD_CHECK(PumpLobbyUntil([] { return rnet_lobby_member_count() == 3; }, 8000));
  if (asker) {
    // The two guests race to join, so the asker may have seat 1 or 2. The other guest has
    // whichever is left; the host is in seat 0.
    const int before = OwnSlot();
    const int other = before == 1 ? 2 : 1;
    CHILD_CHECK(rnet_lobby_seat_swap_request(other) == 0);
    // State 2 means accepted. The seat itself changes with the room update that the server sends,
    // so that is awaited separately.
    CHILD_CHECK(PumpLobbyUntil([] { return rnet_lobby_seat_swap_outgoing() == 2; }, 8000));
    CHILD_CHECK(PumpLobbyUntil([&] { return OwnSlot() == other; }, 8000));
    rnet_lobby_seat_swap_clear();
    // The host declines the next one; the state stays -1 until cleared.
    CHILD_CHECK(rnet_lobby_seat_swap_request(0) == 0);
    CHILD_CHECK(PumpLobbyUntil([] { return rnet_lobby_seat_swap_outgoing() == -1; }, 8000));
    // The refused swap leaves the asker in the seat it got from the first one.
    CHILD_CHECK(OwnSlot() == other);
    rnet_lobby_seat_swap_clear();
    CHILD_CHECK(rnet_lobby_seat_swap_outgoing() == 0);
  } else {
    char asker_name[64];
    int from = -1;
    CHILD_CHECK(PumpLobbyUntil(
        [&] { return rnet_lobby_seat_swap_incoming(asker_name, sizeof(asker_name), &from) == 1; }, 8000));
    CHILD_CHECK(strcmp(asker_name, "Asker") == 0);
    CHILD_CHECK(rnet_lobby_seat_swap_respond(1) == 0);
    // The seat this guest moves to is the one named in the request, the place the asker had
    // before.
    CHILD_CHECK(PumpLobbyUntil([&] { return OwnSlot() == from; }, 8000));
  }
  // Everyone is ready since joining; the host starts.
  CHILD_CHECK(PumpLobbyUntil([] { return rnet_lobby_launch_pending() == 1; }, 15000));
  RNetLobbyJoinInfo launch;
  CHILD_CHECK(rnet_lobby_try_fill_launch(&launch) == 1);
  // What is handed to the match must agree with the room's own record, and the peer must be filled
  // in.
  CHILD_CHECK(strcmp(launch.bind, rnet_lobby_join_info()->bind) == 0);
  CHILD_CHECK(launch.peer[0] != '\0');
  // A few more pumps let queued messages leave before the connection is closed.
  for (int i = 0; i < 20; ++i) rnet_lobby_pump();
  rnet_lobby_disconnect();
  _exit(0);
}

TEST_F(LobbyClientTest, ThreeClientsSwapSeatsGetReadyAndLaunch) {
  // The guests are fresh runs of this program, each with its own client:
  // QUILLFEN_TEST_TRIO_GUEST holds "Asker" or "Other" and the server's URL.
  if (const char *guest = getenv("QUILLFEN_TEST_TRIO_GUEST")) {
    // The role ends at the first space and the address follows it. The role is also the display
    // name, which the other clients check when a request comes in.
    const std::string role(guest, strcspn(guest, " "));
    // This call ends the process, so the server and the child processes below are set up by the
    // parent alone.
    TrioGuest(strchr(guest, ' ') ? strchr(guest, ' ') + 1 : "", role.c_str(), role == "Asker");
  }
  LobbyServer::Options options;
  options.rooms = true;
  LobbyServer server(options);
  const std::string url = server.Url("/lobby");
  hostenv::TempDir logs;
  const pid_t asker = freshprocess::StartFreshProcess("QUILLFEN_TEST_TRIO_GUEST", "Asker " + url, logs / "asker.txt");
  ASSERT_GT(asker, 0);
  const pid_t other = freshprocess::StartFreshProcess("QUILLFEN_TEST_TRIO_GUEST", "Other " + url, logs / "other.txt");
  ASSERT_GT(other, 0);
  ASSERT_EQ(rnet_lobby_connect(url.c_str()), 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));
  ASSERT_EQ(rnet_lobby_create("Trio", nullptr, nullptr, "pw\"1", "0.0.0.0:7001", nullptr, 4), 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_in_lobby() == 1; }));
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_member_count() == 3; }, 10000));
  char name[64];
  int from = -1;
  // This is the asker's second request, for seat 0. The first went to the other guest, so the host
  // sees one request in all and declines it.
  ASSERT_TRUE(PumpLobbyUntil([&] { return rnet_lobby_seat_swap_incoming(name, sizeof(name), &from) == 1; }, 15000));
  EXPECT_STREQ(name, "Asker");
  EXPECT_EQ(rnet_lobby_seat_swap_respond(0), 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_all_ready() == 1; }, 10000));
  // If the start is refused, the stored error goes into the failure message, since it names the
  // check that failed.
  EXPECT_EQ(rnet_lobby_request_start(nullptr), 0) << rnet_lobby_join_info()->error;
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_launch_pending() == 1; }, 10000));
  RNetLobbyJoinInfo launch;
  ASSERT_EQ(rnet_lobby_try_fill_launch(&launch), 1);
  EXPECT_STREQ(launch.bind, "0.0.0.0:7001");
  for (pid_t pid : {asker, other}) {
    int status = 0;
    // Waits without blocking and keeps pumping, because the guests may still need the host's side
    // of the room. 2000 rounds of 5 ms give each guest about 10 seconds.
    for (int i = 0; i < 2000 && waitpid(pid, &status, WNOHANG) == 0; ++i) {
      rnet_lobby_pump();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A guest's own output is in its log file, and it is added here because its failed check would
    // otherwise not be visible.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "status " << status << "\n" << hostenv::ReadFile(logs / (pid == asker ? "asker.txt" : "other.txt"));
  }
  std::vector<std::string> frames = server.Frames();
  int creates = 0;
  // The password with the quote arrived intact in both joins, and the guests joined the host's
  // room without creating one of their own.
  for (const std::string &f : frames) {
    if (f.find("\"op\":\"join\"") != std::string::npos) {
      EXPECT_EQ(nlohmann::json::parse(f)["password"], "pw\"1");
    }
    creates += f.find("\"op\":\"create\"") != std::string::npos;
  }
  EXPECT_EQ(creates, 1);
}

// ---- Host relay: the host's port and a guest's path while the match goes
// through the host over plain UDP.

RNetHostRelayStatus RelayStatus() {
  RNetHostRelayStatus st;
  rnet_lobby_host_relay_status(&st);
  return st;
}

// Counts the requests of one kind that the router received. The "@" ends the action name, so a
// longer name with the same beginning is not counted.
int CountSoap(const router_test::FakeRouter &router, const std::string &action) {
  int n = 0;
  for (const std::string &s : router.Soap()) n += s.rfind(action + "@", 0) == 0;
  return n;
}

// Follows the host's port through its life: mapped and published in the room, given up to the
// match at launch, opened again afterwards and unmapped on leaving.
TEST_F(LobbyRoomTest, HostRelayPublishesItsPortFreesItAtLaunchAndUnmapsOnLeaving) {
  // "0" allows the client to talk to a router for this test. The router here is the fake one,
  // which records the requests it gets.
  hostenv::ScopedEnv router_allowed("RNET_HOST_RELAY_NO_ROUTER", "0");
  router_test::FakeRouter router;
  LobbyServer server(Script());
  Welcome(server, "me");
  // A port that is free now, since the test later binds it itself and must not collide with
  // another program.
  const int port = rnet_udp_find_free_port(7900, 64);
  ASSERT_GT(port, 0);
  RNetMatchCaps caps = {};
  caps.enabled = 1;
  caps.input_delay = 4;
  caps.relay_host = 1;
  const std::string bind = "0.0.0.0:" + std::to_string(port);
  ASSERT_EQ(rnet_lobby_create("Relay", nullptr, nullptr, nullptr, bind.c_str(), &caps, 2), 0);
  const std::string slots =
      "\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,\"player_id\":\"g\",\"ready\":true}]";
  Deliver(server, "{\"op\":\"created\",\"lobby_id\":\"R\",\"match_caps\":{\"v\":1,\"relay\":\"host\"}," + slots + "}");
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "set_host_endpoint").size() == 1; }, 8000));
  const std::string endpoint = "127.0.0.7:" + std::to_string(port);
  EXPECT_EQ(Parsed(server, "set_host_endpoint")[0]["host_endpoint"], endpoint);
  EXPECT_EQ(RelayStatus().mode, 1);
  EXPECT_STREQ(RelayStatus().port.method, "upnp");

  // At launch the match takes the port; the router keeps the mapping.
  ASSERT_EQ(rnet_lobby_request_start(nullptr), 0);
  Deliver(server, "{\"op\":\"launch\",\"transport\":\"host\",\"host_endpoint\":\"" + endpoint + "\"," + slots + "}");
  ASSERT_EQ(rnet_lobby_launch_pending(), 1);
  // Binding the port is the proof that the client let go of it: as long as its own socket held the
  // port, the match could not have it.
  const int game = rnet_os_socket_create_dgram();
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons((uint16_t)port);
  EXPECT_EQ(rnet_os_bind(game, &a), 0) << "the game port is free for the match";
  int fd = game;
  rnet_os_socket_destroy(&fd);
  // The mapping has to survive the launch, because the guests reach the match through it.
  EXPECT_EQ(CountSoap(router, "DeletePortMapping"), 0);

  // Back in the room the port opens again; the same endpoint is not
  // published twice, and leaving removes the mapping.
  rnet_lobby_clear_launch_pending();
  // A second mapping request shows that the port was opened again, and the done flag that this
  // finished before the test leaves the room.
  ASSERT_TRUE(
      PumpLobbyUntil([&] { return CountSoap(router, "AddPortMapping") == 2 && RelayStatus().port.done; }, 8000));
  rnet_lobby_leave();
  // The removal has happened by the time the leave call returns; no pump lies between, so a
  // program that quits right after leaving does not keep the mapping.
  EXPECT_EQ(CountSoap(router, "DeletePortMapping"), 1);
  EXPECT_EQ(RelayStatus().mode, 0);
  for (int i = 0; i < 20; ++i) rnet_lobby_pump();
  // The endpoint was the same after the match, so the server was not told again.
  EXPECT_EQ(FramesWithOp(server, "set_host_endpoint").size(), 1u);
}

TEST_F(LobbyRoomTest, GuestReportsItsPathAndProbesAgainWhenTheServerClearsIt) {
  // The room's host: answers every reachability probe to its sender.
  const int host = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(host, (sockaddr *)&a, sizeof(a)), 0);
  const uint16_t host_port = netplay_test::BoundPort(host);
  std::atomic<bool> stop{false};
  std::atomic<int> probes{0};
  // Plays the host on another thread, because the guest's probe is sent and answered while this
  // thread is pumping.
  std::thread answerer([&] {
    // The receive gives up after 20 ms, which lets the loop look at the stop flag even when no
    // probe comes.
    timeval tv = {0, 20000};
    setsockopt(host, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
    while (!stop) {
      char buf[256];
      sockaddr_in from = {};
      socklen_t len = sizeof(from);
      ssize_t n = recvfrom(host, buf, sizeof(buf), 0, (sockaddr *)&from, &len);
      // The prefix with its space has 17 characters. What follows belongs to the probe and is sent
      // back unchanged, so the guest can match the answer to its question; other datagrams are
      // skipped.
      if (n < 17 || memcmp(buf, "PELKO_HOSTPROBE1 ", 17) != 0) continue;
      ++probes;
      std::string ack = "PELKO_HOSTPROBE1_ACK " + std::string(buf + 17, (size_t)n - 17);
      sendto(host, ack.data(), ack.size(), 0, (sockaddr *)&from, len);
    }
  });
  // Ends the thread even when a failed assertion leaves the test early; destroying a thread that
  // still runs would end the whole program. The socket is closed after the join, as the thread
  // uses it until then.
  struct Stop {
    std::atomic<bool> &stop;
    std::thread &thread;
    int fd;
    ~Stop() {
      stop = true;
      thread.join();
      close(fd);
    }
  } stopper{stop, answerer, host};
  LobbyServer server(Script());
  Welcome(server, "me");
  // A room whose match does not go through the host over UDP probes nothing.
  const std::string plain = "\"lobby_id\":\"Q\",\"host_player_id\":\"h\",\"host_endpoint\":\"127.0.0.1:" +
                            std::to_string(host_port) + "\",\"match_caps\":{\"v\":1},";
  Deliver(server, "{\"op\":\"joined\"," + plain +
                      "\"slots\":[{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"me\"}]}");
  for (int i = 0; i < 20; ++i) rnet_lobby_pump();
  EXPECT_EQ(RelayStatus().mode, 0);
  // The room was entered with a host endpoint but without the relay setting, so knowing an address
  // is not enough to start probing.
  EXPECT_EQ(probes.load(), 0);
  const std::string room = "\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"host_endpoint\":\"127.0.0.1:" +
                           std::to_string(host_port) + "\",\"match_caps\":{\"v\":1,\"relay\":\"host\"},";
  auto slots = [](const std::string &path) {
    return "\"slots\":[{\"slot\":0,\"player_id\":\"h\",\"ready\":true},{\"slot\":1,\"player_id\":\"me\",\"path\":\"" +
           path + "\"}]";
  };
  // The own row has an empty path, which means that the server knows none, so the guest probes and
  // reports the result.
  Deliver(server, "{\"op\":\"joined\"," + room + slots("") + "}");
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "path_report").size() == 1; }, 8000));
  EXPECT_EQ(Parsed(server, "path_report")[0]["path"], "direct");
  // Mode 2 is the guest's side of the host relay; the host itself showed 1 and a room without it
  // 0.
  EXPECT_EQ(RelayStatus().mode, 2);
  EXPECT_STREQ(RelayStatus().path, "direct");
  // The server knows the path: nothing more for 45 s.
  Deliver(server, "{\"op\":\"lobby_update\"," + room + slots("direct") + "}");
  // These pumps would be enough for a repeated report to go out, so the unchanged count shows that
  // the known path is left alone.
  for (int i = 0; i < 50; ++i) rnet_lobby_pump();
  EXPECT_EQ(FramesWithOp(server, "path_report").size(), 1u);
  // It forgot it: the guest probes and reports again at once.
  Deliver(server, "{\"op\":\"lobby_update\"," + room + slots("") + "}");
  ASSERT_TRUE(PumpLobbyUntil([&] { return FramesWithOp(server, "path_report").size() == 2; }, 8000));
  // Two reports and two probes: each report rests on a measurement of its own and not on the
  // earlier result.
  EXPECT_EQ(probes.load(), 2);
}

// ---- TLS

class LobbyTlsTest : public LobbyClientTest {
 protected:
  // Makes a certificate authority for the test and names it in SSL_CERT_FILE, where OpenSSL looks
  // for trusted certificates. This is done before any connect, since the client has to trust the
  // server during the handshake.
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
    // The certificate is issued for exactly the host in the address. The server is the same kind
    // in both rounds, so the difference lies in how the name is checked.
    LobbyServer server(Tls(MakeTestServerCert(ca_, host)));
    const std::string url = std::string("wss://") + host + ":" + std::to_string(server.port()) + "/lobby";
    ASSERT_EQ(rnet_lobby_connect(url.c_str()), 0) << host;
    ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; })) << host;
    EXPECT_STREQ(rnet_lobby_player_id(), "player-1");
    EXPECT_EQ(server.UpgradePaths(), std::vector<std::string>{"/lobby"});
    ASSERT_TRUE(PumpLobbyUntil([&] { return !FramesWithOp(server, "hello").empty(); })) << host;
    rnet_lobby_disconnect();
  }
}

TEST_F(LobbyTlsTest, RefusesCertificatesItCannotTrust) {
  // Another authority signs a certificate for the right address, so in that case trust is the one
  // thing wrong. The other cases have the right authority and the wrong subject.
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
    // The handshake is part of the connect call, so a bad certificate shows as a refused
    // connection right away and not at a later pump.
    EXPECT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), kRNetLobbyConnectRefused) << c.name;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("rnet_tls: 127.0.0.1:"), std::string::npos) << c.name << ": " << err;
    EXPECT_EQ(rnet_lobby_connected(), 0) << c.name;
    // The server notices the failed handshake on its own side a little later. Waiting up to half a
    // second makes the check that no request reached it meaningful.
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
  // The TCP connection itself succeeds, which is why the connect returns 0. The failure comes when
  // the server answers the plain request with something other than an upgrade, or closes.
  ASSERT_EQ(rnet_lobby_connect(plain.c_str()), 0);
  testing::internal::CaptureStderr();
  PumpLobbyUntil([] { return rnet_lobby_connected() == 0; });
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(rnet_lobby_ready(), 0);
  EXPECT_TRUE(server.Frames().empty());
}

// ---- Two processes

TEST(LobbyServerProgram, ServesTheClientFromItsOwnProcess) {
  WorkFolder folder({"SSL_CERT_FILE", "SSL_CERT_DIR"});
  ASSERT_TRUE(folder.ok());
  // One pipe leads to the server's standard input and one comes from its standard output, the two
  // channels through which the test controls it and reads what it saw.
  int to_server[2], from_server[2];
  ASSERT_EQ(pipe(to_server), 0);
  ASSERT_EQ(pipe(from_server), 0);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(to_server[0], 0);
    dup2(from_server[1], 1);
    // The child must not keep the writing end of its own input, or it would not see the end of
    // input when the parent closes its side.
    close(to_server[1]);
    close(from_server[0]);
    execl(test_paths::kLobbyServer, test_paths::kLobbyServer, "--tls", folder.path().c_str(), (char *)nullptr);
    // Reached when the program could not be started. Leaving with _exit keeps the child from
    // running the rest of the tests.
    _exit(127);
  }
  close(to_server[0]);
  // The parent gives up its copy of the writing end, so that reading the output ends when the
  // server exits.
  close(from_server[1]);
  FILE *out = fdopen(from_server[0], "r");
  int port = 0;
  // The server prints its port when it can be reached, so this read both learns the number and
  // waits for the start.
  ASSERT_EQ(fscanf(out, "port %d", &port), 1);
  // The certificate file is in the folder whose path was given to the server, which is why it is
  // named after the server has reported its port.
  setenv("SSL_CERT_FILE", (folder.path() + "/ca.pem").c_str(), 1);
  rnet_lobby_disconnect();
  rnet_lobby_set_display_name("Bea");
  ASSERT_EQ(rnet_lobby_connect(("wss://127.0.0.1:" + std::to_string(port) + "/lobby").c_str()), 0);
  EXPECT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));
  // The server has the hello once the client saw TURN asked for.
  for (int i = 0; i < 50; ++i) {
    rnet_lobby_pump();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  rnet_lobby_disconnect();
  unsetenv("SSL_CERT_FILE");
  // Closing the server's input lets it finish. This has to come before the reading loop, which
  // goes on until the server's output ends.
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

// ---- Messages from a hostile room member or a broken server

TEST_F(LobbyRoomTest, AMemberNamedLikeALaunchKeyCannotMoveTheMatch) {
  // Each launch names its own endpoints and transport at the top level; a
  // member row (listed first) tries to stand in for them. A malformed row is
  // dropped on its own: the launch goes on for the others.
  struct Case {
    const char *name;
    std::string member;  // the second seat's row
    bool kept;           // the row is well formed
  } cases[] = {
      {"a member named relay_endpoint with a string mod offer",
       "{\"slot\":1,\"player_id\":\"p2\",\"display_name\":\"relay_endpoint\",\"mod_offer\":\"6.6.6.6:7\"}", false},
      {"a member named transport with a string mod offer",
       "{\"slot\":1,\"player_id\":\"p2\",\"display_name\":\"transport\",\"mod_offer\":\"host\"}", false},
      {"a member named guest_endpoint with a number for a name",
       "{\"slot\":1,\"player_id\":\"p2\",\"display_name\":5,\"country\":\"guest_endpoint\"}", false},
      {"a member named relay_endpoint with a well-formed offer",
       "{\"slot\":1,\"player_id\":\"p2\",\"display_name\":\"relay_endpoint\",\"mod_offer\":{\"pkgs\":[{\"id\":\"x\","
       "\"ver\":\"1\",\"n\":\"6.6.6.6:7\"}]}}",
       true},
  };
  // In each round the member's name equals a key of the launch, and the value behind it is what a
  // careless text search would pick up. The rows come before the real keys, so the first match
  // would be the wrong one.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LobbyServer server(Script());
    Welcome(server, "me");
    ASSERT_EQ(rnet_lobby_join("R", nullptr, "0.0.0.0:7002"), 0);
    Deliver(server,
            "{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"host_endpoint\":\"127.0.0.1:7001\","
            "\"guest_endpoint\":\"127.0.0.1:7002\",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},{\"slot\":2,"
            "\"player_id\":\"me\"}]}");
    // Without the host's key the launch would be refused for that reason, and the endpoints would
    // not be tested at all.
    Deliver(server, KeySignal("h"));
    testing::internal::CaptureStderr();
    Deliver(server, "{\"op\":\"launch\",\"slots\":[{\"slot\":0,\"player_id\":\"h\"}," + c.member +
                        ",{\"slot\":2,\"player_id\":\"me\"}],\"host_endpoint\":\"127.0.0.1:7001\","
                        "\"guest_endpoint\":\"127.0.0.1:7002\",\"transport\":\"udp\"}");
    std::string err = testing::internal::GetCapturedStderr();
    // One bad row does not stop the match for the others: the launch is pending, and the count
    // shows two or three members depending on whether the row was well formed.
    EXPECT_EQ(rnet_lobby_launch_pending(), 1) << err;
    EXPECT_EQ(rnet_lobby_member_count(), c.kept ? 3 : 2) << err;
    RNetLobbyMember row{};
    // Walks all rows until the getter reports the end. A dropped member must not remain under its
    // id in any position.
    for (int i = 0; rnet_lobby_member_get(i, &row); i++) EXPECT_TRUE(c.kept || strcmp(row.player_id, "p2") != 0);
    // Each field comes from the top level of the message. The zeros after the addresses show that
    // neither the host transport nor the input relay was switched on by a member's text.
    EXPECT_STREQ(Join().host_endpoint, "127.0.0.1:7001");
    EXPECT_STREQ(Join().guest_endpoint, "127.0.0.1:7002");
    EXPECT_STREQ(Join().peer, "127.0.0.1:7001");
    EXPECT_STREQ(Join().bind, "0.0.0.0:7002");
    EXPECT_EQ(Join().transport_host, 0);
    EXPECT_EQ(Join().server_input_relay, 0);
    EXPECT_EQ(rnet_lobby_match_caps()->force_input_relay, 0);
    EXPECT_EQ(err.find("rnet_lobby: refusing a \"launch\" message"), std::string::npos) << err;
    if (!c.kept) EXPECT_NE(err.find("rnet_lobby: dropping a member row: "), std::string::npos) << err;
    rnet_lobby_disconnect();
  }
}

// One member's malformed row (a key of the wrong type, or no object at all)
// is dropped on its own: the room is joined with the others, and later
// updates keep it out while they carry it.
TEST_F(LobbyRoomTest, AMalformedMemberRowIsDroppedOnItsOwn) {
  const char *rows[] = {
      "{\"slot\":\"one\",\"player_id\":\"p2\"}",
      "{\"slot\":1,\"player_id\":\"p2\",\"ready\":\"yes\"}",
      "{\"slot\":1,\"player_id\":\"p2\",\"mod_offer\":{\"pkgs\":[{\"id\":7}]}}",
      "[1,2]",
      "\"p2\"",
  };
  // The same room is joined once for each bad row, placed between two good ones, so reading has to
  // go on behind it.
  for (const char *bad : rows) {
    SCOPED_TRACE(bad);
    LobbyServer server(Script());
    Welcome(server, "me");
    ASSERT_EQ(rnet_lobby_join("R", nullptr, "0.0.0.0:7002"), 0);
    testing::internal::CaptureStderr();
    Deliver(server, std::string("{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",") +
                        "\"host_endpoint\":\"127.0.0.1:7001\",\"slots\":[{\"slot\":0,\"player_id\":\"h\"}," + bad +
                        ",{\"slot\":2,\"player_id\":\"me\",\"ready\":true}]}");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(rnet_lobby_in_lobby(), 1) << err;
    EXPECT_NE(err.find("rnet_lobby: dropping a member row"), std::string::npos) << err;
    ASSERT_EQ(rnet_lobby_member_count(), 2);
    RNetLobbyMember a{}, b{};
    ASSERT_EQ(rnet_lobby_member_get(0, &a), 1);
    ASSERT_EQ(rnet_lobby_member_get(1, &b), 1);
    EXPECT_STREQ(a.player_id, "h");
    EXPECT_STREQ(b.player_id, "me");
    // The local player keeps seat 2 from its own row. Taking the position in the list instead
    // would give 1 after the drop.
    EXPECT_EQ(b.slot, 2);
    EXPECT_EQ(rnet_lobby_local_ready(), 1);
    rnet_lobby_disconnect();
  }
}

TEST_F(LobbyRoomTest, AMatchKeyComesOnlyFromTheRoomHostAndALaunchNeedsOne) {
  LobbyServer server(Script());
  Welcome(server, "me");
  ASSERT_EQ(rnet_lobby_join("R", nullptr, "0.0.0.0:7002"), 0);
  Deliver(server,
          "{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"host_endpoint\":\"127.0.0.1:7001\","
          "\"slots\":[{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"me\"},{\"slot\":2,"
          "\"player_id\":\"g\"}]}");
  const std::string launch = "{\"op\":\"launch\",\"transport\":\"udp\",\"host_endpoint\":\"127.0.0.1:7001\"}";
  testing::internal::CaptureStderr();
  Deliver(server, KeySignal("g"));  // another guest
  // The key from another guest was refused, so this launch finds no key. It is turned down with an
  // error of its own and does not start an unkeyed match.
  Deliver(server, launch);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(Join().match_keyed, 0);
  EXPECT_EQ(rnet_lobby_launch_pending(), 0);
  EXPECT_STREQ(Join().error, "missing_match_key");
  EXPECT_NE(err.find("rnet_lobby: match key from \"g\" refused"), std::string::npos) << err;
  // The same launch text succeeds once the host's key is there, so the key was the one thing
  // missing. A refused launch does not spoil the next.
  Deliver(server, KeySignal("h"));
  Deliver(server, launch);
  EXPECT_EQ(rnet_lobby_launch_pending(), 1);
  ASSERT_EQ(Join().match_keyed, 1);
  EXPECT_EQ(Join().match_key[0], 0x00);
  EXPECT_EQ(Join().match_key[15], 0xff);
  RNetLobbyJoinInfo filled;
  ASSERT_EQ(rnet_lobby_try_fill_launch(&filled), 1);
  // The copy handed to the match carries the same 16 bytes as the room's record.
  EXPECT_EQ(memcmp(filled.match_key, Join().match_key, 16), 0);
}

// At each start the host draws new keys, one of its own and one for each
// other member, spectators too, and hands each member its own alone in a
// signal to it; it keeps which member holds which key.
TEST_F(LobbyRoomTest, TheHostDrawsAKeyForEachMemberAtEachStartAndHandsEachItsOwn) {
  LobbyServer server(Script());
  Welcome(server, "me");
  ASSERT_EQ(rnet_lobby_create("R", nullptr, nullptr, nullptr, "0.0.0.0:7001", nullptr, 3), 0);
  Deliver(server,
          "{\"op\":\"created\",\"lobby_id\":\"R\",\"slots\":[{\"slot\":0,\"player_id\":\"me\"},{\"slot\":1,"
          "\"player_id\":\"g1\",\"ready\":true},{\"slot\":2,\"player_id\":\"g2\",\"ready\":true}],"
          "\"spectators\":[{\"slot\":64,\"player_id\":\"s1\"}]}");
  // The order is that of the keys in the list built below, where the host's own key stands in
  // front; the last check relies on this offset of one.
  const std::vector<std::string> members = {"g1", "g2", "s1"};
  // The keys the host keeps: its own, then each member's.
  auto kept = [&] {
    std::vector<std::string> keys;
    char hex[33];
    rnet_proto_format_match_key(Join().match_key, hex);
    keys.push_back(hex);
    for (const std::string &m : members) {
      uint8_t key[16];
      EXPECT_EQ(rnet_lobby_member_match_key(m.c_str(), key), 1) << m;
      rnet_proto_format_match_key(key, hex);
      keys.push_back(hex);
    }
    return keys;
  };
  ASSERT_EQ(rnet_lobby_request_start(nullptr), 0);
  const std::vector<std::string> first = kept();
  // Starting twice without a launch in between is allowed and draws all the keys again, so a key
  // from an abandoned start is not used for the next.
  ASSERT_EQ(rnet_lobby_request_start(nullptr), 0);
  const std::vector<std::string> second = kept();
  for (size_t i = 0; i < first.size(); i++) EXPECT_NE(first[i], second[i]) << "a new key for each start, " << i;
  // A set drops duplicates, so equal sizes mean that no two holders share a key, the host
  // included.
  EXPECT_EQ(std::set<std::string>(second.begin(), second.end()).size(), second.size()) << "a key held twice";
  uint8_t none[16];
  // The host's own key is not in the table of members, and an unknown id is answered with 0
  // instead of some key.
  EXPECT_EQ(rnet_lobby_member_match_key("me", none), 0);
  EXPECT_EQ(rnet_lobby_member_match_key("nobody", none), 0);
  ASSERT_TRUE(PumpLobbyUntil([&] { return Parsed(server, "signal").size() >= 6 && Parsed(server, "start").size() >= 2; }));
  // Each member is sent its own key, and only that.
  std::map<std::string, std::vector<std::string>> sent;
  for (const nlohmann::json &j : Parsed(server, "signal"))
    if (j.value("type", 0) == 140) sent[j.value("to_player_id", "")].push_back(j.value("text", ""));
  // Three receivers and no more: nothing was sent to the host itself or to an empty id, which
  // could reach the whole room.
  ASSERT_EQ(sent.size(), members.size());
  // Each member received two keys, from the first and second start in this order, and both equal
  // what the host keeps for it.
  for (size_t i = 0; i < members.size(); i++)
    EXPECT_EQ(sent[members[i]], (std::vector<std::string>{first[i + 1], second[i + 1]})) << members[i];
}

// A member's match key goes only where the session token goes: over TLS,
// or in the clear only to a lobby on this machine. The decision first; then
// a room on a plain ws:// lobby the client cannot tell is this machine
// ("127.1" reaches 127.0.0.1 but is no loopback name): its start is refused
// with the reason, and no key and no start go out; on a plain ws:// lobby
// at 127.0.0.1 each member gets its key and the room starts. A guest takes
// its host's key under the same rule.
TEST_F(LobbyRoomTest, MatchKeysGoOnlyOverTlsOrToALobbyOnThisMachine) {
  const struct {
    int secure;
    const char *host;
    int want;
  } decisions[] = {
      {1, "lobby.example.org", 1}, {1, "192.168.1.5", 1}, {0, "127.0.0.1", 1},      {0, "127.200.3.4", 1},
      {0, "localhost", 1},         {0, "::1", 1},         {0, "[::1]", 1},          {0, "127.1", 0},
      {0, "lobby.example.org", 0}, {0, "192.168.1.5", 0}, {0, "128.0.0.1", 0},      {0, "", 0},
      {0, nullptr, 0},
  };
  for (const auto &d : decisions)
    EXPECT_EQ(rnet_tls_secret_allowed(d.secure, d.host), d.want) << d.secure << " " << (d.host ? d.host : "(null)");

  const struct {
    const char *host;
    bool keys;
  } lobbies[] = {{"127.1", false}, {"127.0.0.1", true}};
  for (const auto &c : lobbies) {
    SCOPED_TRACE(c.host);
    LobbyServer server(Script());
    // The address is put together by hand because the way the host is written is what the test is
    // about: both forms reach the same server.
    ASSERT_EQ(rnet_lobby_connect(("ws://" + std::string(c.host) + ":" + std::to_string(server.port()) + "/lobby").c_str()),
              0);
    ASSERT_TRUE(server.WaitUpgrade(3000));
    server.Send(server.UpgradeAnswer());
    server.SendText("{\"op\":\"welcome\",\"player_id\":\"me\"}");
    ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));
    ASSERT_EQ(rnet_lobby_create("R", nullptr, nullptr, nullptr, "0.0.0.0:7001", nullptr, 3), 0);
    Deliver(server,
            "{\"op\":\"created\",\"lobby_id\":\"R\",\"slots\":[{\"slot\":0,\"player_id\":\"me\",\"ready\":true},"
            "{\"slot\":1,\"player_id\":\"g1\",\"ready\":true}]}");
    testing::internal::CaptureStderr();
    const int rc = rnet_lobby_request_start(nullptr);
    const std::string err = testing::internal::GetCapturedStderr();
    // A seat move behind the start: once it arrived, whatever the start sent
    // had arrived before it.
    ASSERT_EQ(rnet_lobby_seat_move_self(5), 0);
    // Waiting for a later message is what makes the absence of keys and starts provable; an empty
    // record alone could mean that they had not arrived yet.
    ASSERT_TRUE(PumpLobbyUntil([&] { return !FramesWithOp(server, "seat_move").empty(); }));
    std::vector<std::string> keys;
    for (const nlohmann::json &j : Parsed(server, "signal"))
      if (j.value("type", 0) == 140) keys.push_back(j.value("to_player_id", ""));
    uint8_t key[16];
    // The refused start leaves no trace: no message, no start and no stored key. The accepted one
    // shows all three, so the host's text is the sole difference between the rounds.
    if (c.keys) {
      EXPECT_EQ(rc, 0) << err;
      EXPECT_EQ(keys, std::vector<std::string>{"g1"});
      EXPECT_EQ(Parsed(server, "start").size(), 1u);
      EXPECT_EQ(rnet_lobby_member_match_key("g1", key), 1);
    } else {
      EXPECT_EQ(rc, -1);
      EXPECT_STREQ(Join().error, "lobby_not_secure");
      EXPECT_NE(err.find("not starting -- the lobby at 127.1 is reached over plain ws://"), std::string::npos) << err;
      EXPECT_TRUE(keys.empty());
      EXPECT_TRUE(Parsed(server, "start").empty());
      EXPECT_EQ(rnet_lobby_member_match_key("g1", key), 0);
    }
    // The same client as a guest of host h, sent h's key.
    Deliver(server, "{\"op\":\"left\"}");
    ASSERT_EQ(rnet_lobby_join("R", nullptr, "0.0.0.0:7002"), 0);
    Deliver(server,
            "{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"host_endpoint\":\"127.0.0.1:7001\","
            "\"slots\":[{\"slot\":0,\"player_id\":\"h\"},{\"slot\":1,\"player_id\":\"me\"}]}");
    // Entering the room as a guest brings no key along from the time as host, so the key checked
    // below can just be the one from the signal.
    ASSERT_EQ(Join().match_keyed, 0u);
    testing::internal::CaptureStderr();
    Deliver(server, KeySignal("h"));
    const std::string guest_err = testing::internal::GetCapturedStderr();
    // The guest applies the rule on receipt as well, so a key that another host sent in the clear
    // is still not used.
    EXPECT_EQ(Join().match_keyed, c.keys ? 1u : 0u) << guest_err;
    if (!c.keys) {
      EXPECT_NE(guest_err.find("rnet_lobby: match key refused -- it came over plain ws:// from the lobby at 127.1"),
                std::string::npos)
          << guest_err;
    }
    rnet_lobby_disconnect();
  }
}

TEST_F(LobbyClientTest, FragmentedMessagesAndPingsFromTheServer) {
  // In these frames opcode 1 starts a text, 0 continues it and 9 is a ping; the false argument
  // marks a fragment with more to follow. The player id tells which welcome was put together and
  // read.
  struct Case {
    const char *name;
    std::string bytes;
    std::string player_id;  // after the bytes ("" none)
    std::string pong;       // the pong payload the server gets ("" none)
  } cases[] = {
      {"a welcome in two fragments",
       LobbyServer::Frame(1, "{\"op\":\"welcome\",", false) + LobbyServer::Frame(0, "\"player_id\":\"p9\"}"), "p9",
       ""},
      {"a welcome in three fragments with a ping between them",
       LobbyServer::Frame(1, "{\"op\":\"wel", false) + LobbyServer::Frame(9, "mid") +
           LobbyServer::Frame(0, "come\",\"player", false) + LobbyServer::Frame(0, "_id\":\"p7\"}"),
       "p7", "mid"},
      {"a ping", LobbyServer::Frame(9, "are you there") + LobbyServer::Frame(1, "{\"op\":\"welcome\",\"player_id\":"
                                                                                "\"p1\"}"),
       "p1", "are you there"},
      {"a continuation of nothing",
       LobbyServer::Frame(0, "{\"op\":\"welcome\",\"player_id\":\"bad\"}") +
           LobbyServer::Frame(1, "{\"op\":\"welcome\",\"player_id\":\"p2\"}"),
       "p2", ""},
      {"fragments over the size of one message",
       LobbyServer::Frame(1, "{\"op\":\"welcome\",\"player_id\":\"big\",\"x\":\"" + std::string(40000, 'x'), false) +
           LobbyServer::Frame(0, std::string(30000, 'x') + "\"}") +
           LobbyServer::Frame(1, "{\"op\":\"welcome\",\"player_id\":\"p3\"}"),
       "p3", ""},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    LobbyServer server(Script());
    Upgrade(server);
    testing::internal::CaptureStderr();
    server.Send(c.bytes);
    // In the last two cases an unusable welcome comes first, with the id "bad" or "big". Reaching
    // the id of the second one shows that the first was skipped and the reader found the next
    // frame boundary.
    EXPECT_TRUE(PumpLobbyUntil([&] { return c.player_id == rnet_lobby_player_id(); }));
    testing::internal::GetCapturedStderr();
    // Fragments that add up to more than a message may hold are thrown away and the connection
    // stays, in contrast to a single oversized frame, which ends it.
    EXPECT_EQ(rnet_lobby_connected(), 1);
    if (!c.pong.empty()) {
      // A pong must carry the payload of its ping. In the case with fragments it is answered in
      // the middle of a message without disturbing it.
      EXPECT_EQ(server.WaitPongs(1, 5000), std::vector<std::string>{c.pong});
    }
    rnet_lobby_disconnect();
  }
}

// ---- Text from outside on standard error

// The offset of the first byte of line that is a control character (C0, DEL,
// C1) or starts no whole UTF-8 character; npos when there is none.
size_t FirstUnprintable(const std::string &line) {
  // Read as unsigned bytes, because a plain char may be negative for values from 0x80 on and the
  // range checks below would then fail.
  const auto *s = reinterpret_cast<const uint8_t *>(line.data());
  for (size_t i = 0; i < line.size();) {
    const uint8_t b = s[i];
    // The first byte gives the length of the character. 0xC0, 0xC1 and values above 0xF4 start no
    // valid character, and a continuation byte cannot come first; all of these get length 0.
    const size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4
                                                                                                                : 0;
    // A character that would reach past the end of the line was cut in half, which is what a field
    // that is too small does to it.
    if (n == 0 || i + n > line.size()) return i;
    for (size_t k = 1; k < n; k++)
      if ((s[i + k] & 0xC0) != 0x80) return i;
    // C1 controls take two bytes in UTF-8: 0x9B is written as 0xC2 0x9B. They have to be looked
    // for as a pair, since 0xC2 also starts harmless characters such as 0xC2 0xE9's neighbours
    // from 0xA0 on.
    if (b < 0x20 || b == 0x7F || (b == 0xC2 && s[i + 1] <= 0x9F)) return i;
    i += n;
  }
  return std::string::npos;
}

// The line of text holding anchor, without its line feed; empty when none.
std::string LineWith(const std::string &text, const std::string &anchor) {
  // Finds the line by a piece of text that the client writes itself, so the search does not depend
  // on the foreign text whose form is being tested.
  const size_t at = text.find(anchor);
  if (at == std::string::npos) return "";
  const size_t start = text.rfind('\n', at);
  const size_t end = text.find('\n', at);
  const size_t from = start == std::string::npos ? 0 : start + 1;
  return text.substr(from, (end == std::string::npos ? text.size() : end) - from);
}

void ExpectPrintable(const std::string &err, const char *anchor, const char *name) {
  const std::string line = LineWith(err, anchor);
  ASSERT_FALSE(line.empty()) << name << ": no line with \"" << anchor << "\" in:\n" << err;
  EXPECT_EQ(FirstUnprintable(line), std::string::npos) << name << ": " << line;
  // A question mark has to be in the line: it stands where a control character was replaced.
  // Without this check, a line that left the foreign text out would pass as well.
  EXPECT_NE(line.find('?'), std::string::npos) << name << ": " << line;
}

// Inputs: server messages whose texts carry ESC sequences, BEL, C1 controls
// and a character cut in half by the client's field size. Expected: each
// line the client prints about them is whole UTF-8 without a control byte.
TEST_F(LobbyRoomTest, OutsideTextReachesStandardErrorPrintable) {
  LobbyServer server(Script());
  Welcome(server, "me");

  // The cases share one connection and their order matters: the room is entered in the next to
  // last, and just after that can a member ask for a package. The entering itself has no line to
  // look for, hence the null.
  const struct {
    const char *name;
    std::string message;
    const char *anchor;
  } kCases[] = {
      // 30 bytes and a 2-byte character: the 32-byte op field keeps half of it.
      {"an op of the wrong shape",
       "{\"op\":\"\\u001b]0;t\\u0007xxxxxxxxxxxxxxxxxxxxxxxx\\u00e9\",\"lobby_id\":5}", "rnet_lobby: refusing a"},
      {"refused TURN credentials",
       "{\"op\":\"turn_credentials\",\"ok\":false,\"error\":\"\\u001b[2J\\u0007\\u009b\"}", "turn_credentials failed"},
      {"TURN credentials",
       "{\"op\":\"turn_credentials\",\"ok\":true,\"stun_host\":\"s\\u001b[8m\",\"turn_host\":\"t\\u0007\","
       "\"username\":\"u\\u0085\",\"password\":\"p\",\"turn_port\":3478}",
       "turn_credentials ok"},
      {"an automatch opponent", "{\"op\":\"automatch_found\",\"opponent\":\"\\u001b[31mEve\\u009b\"}",
       "automatch found opponent="},
      {"packages a refused join needs",
       "{\"op\":\"need_mods\",\"mods\":[{\"id\":\"pkg\\u001b[K\",\"ver\":\"1\\u0007\",\"n\":\"Name\\u009b\"}]}",
       "rnet_lobby:   missing "},
      {"a match key from a stranger", "{\"op\":\"signal\",\"type\":140,\"text\":\"00\",\"from_player_id\":\"x\\u001b\"}",
       "match key from"},
      {"a room with a hostile member",
       "{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},"
       "{\"slot\":1,\"player_id\":\"me\"},{\"slot\":2,\"player_id\":\"g\\u001b\"}]}",
       nullptr},
      {"a member asks for a package",
       "{\"op\":\"signal\",\"type\":110,\"text\":\"pkg\\u0007@1\\u001b[2J\",\"from_player_id\":\"g\\u001b\"}",
       "asked for"},
  };
  for (const auto &c : kCases) {
    testing::internal::CaptureStderr();
    Deliver(server, c.message);
    const std::string err = testing::internal::GetCapturedStderr();
    // A failed assertion inside the delivery helper returns from the helper alone, so the test has
    // to ask for it and stop here.
    ASSERT_FALSE(HasFatalFailure()) << c.name;
    if (c.anchor) ExpectPrintable(err, c.anchor, c.name);
  }
}

// Inputs: an Upgrade refusal whose status line holds ESC, BEL and bytes
// that start no UTF-8 character. Expected: the line that reports it is
// printable.
TEST_F(LobbyClientTest, TheUpgradeRefusalIsPrintedPrintable) {
  LobbyServer server(Script());
  ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
  ASSERT_TRUE(server.WaitUpgrade(3000));
  testing::internal::CaptureStderr();
  // The status line mixes escape sequences with bytes that are no UTF-8: 0xff, a first byte
  // without its second, and a lone continuation byte.
  server.Send("HTTP/1.1 403 \x1b[2J\x07Go \xff\xc3 away\x9b\r\nContent-Length: 0\r\n\r\n");
  // Any outcome ends in the check below; the wait is over as soon as the client has dropped the
  // connection.
  PumpLobbyUntil([] { return !rnet_lobby_connected(); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rnet_lobby_connected(), 0);
  ExpectPrintable(err, "refused the WebSocket upgrade", "upgrade refusal");
}

TEST_F(LobbyRoomTest, ErrorsNeedModsAndLeavingKeepWhatTheyShould) {
  LobbyServer server(Script());
  Welcome(server, "me");
  // An error that automatch takes still leaves its code for the host layer.
  Deliver(server, "{\"op\":\"automatch_queued\",\"ticket_id\":\"t\"}");
  ASSERT_EQ(rnet_lobby_automatch_state(), 1);
  Deliver(server, "{\"op\":\"error\",\"code\":\"queue_full\"}");
  // The automatch state goes from 1, queued, to 4 with the error, and the code is stored too, so a
  // program that looks at just one of the two still learns of it.
  EXPECT_EQ(rnet_lobby_automatch_state(), 4);
  EXPECT_STREQ(Join().error, "queue_full");

  // A refused join ("need_mods") leaves no valid room behind.
  Deliver(server,
          "{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},"
          "{\"slot\":1,\"player_id\":\"me\"}]}");
  ASSERT_EQ(Join().valid, 1);
  testing::internal::CaptureStderr();
  // The server refuses a join to another room, R2. The record of R must not stay valid, or the
  // program would act as if it were still seated there.
  Deliver(server, "{\"op\":\"need_mods\",\"lobby_id\":\"R2\",\"mods\":[{\"id\":\"m\",\"ver\":\"1\"}]}");
  testing::internal::GetCapturedStderr();
  EXPECT_EQ(Join().valid, 0);
  EXPECT_STREQ(Join().error, "need_mods");

  // Leaving keeps the room chat until the server's "left".
  Deliver(server,
          "{\"op\":\"joined\",\"lobby_id\":\"R\",\"host_player_id\":\"h\",\"slots\":[{\"slot\":0,\"player_id\":\"h\"},"
          "{\"slot\":1,\"player_id\":\"me\"}]}");
  Deliver(server, "{\"op\":\"chat\",\"text\":\"bye all\",\"from_player_id\":\"h\",\"from\":\"Host\",\"mid\":\"m1\"}");
  ASSERT_EQ(rnet_lobby_chat_count(), 1);
  // Leaving is a request, and the server's "left" completes it. Until then the chat and the room
  // id remain, so the last lines can still be shown.
  rnet_lobby_leave();
  EXPECT_EQ(rnet_lobby_chat_count(), 1);
  EXPECT_STREQ(Join().lobby_id, "R");
  Deliver(server, "{\"op\":\"left\"}");
  // The confirmation clears the chat and the record, so the next room starts without lines from
  // this one.
  EXPECT_EQ(rnet_lobby_chat_count(), 0);
  EXPECT_EQ(Join().valid, 0);
}
