// Text from the lobby server and from other members reaches standard error
// only printable: the real lobby client reads hostile messages from the
// lobby test server on 127.0.0.1, and every line it prints is checked for
// control characters and broken UTF-8.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "netplay/rnet_lobby.h"
#include "support/lobby_server.h"

namespace {

// The offset of the first byte of line that is a control character (C0, DEL,
// C1) or starts no whole UTF-8 character; npos when there is none.
size_t FirstUnprintable(const std::string &line) {
  const auto *s = reinterpret_cast<const uint8_t *>(line.data());
  for (size_t i = 0; i < line.size();) {
    const uint8_t b = s[i];
    const size_t n = b < 0x80 ? 1 : b >= 0xC2 && b <= 0xDF ? 2 : b >= 0xE0 && b <= 0xEF ? 3 : b >= 0xF0 && b <= 0xF4 ? 4
                                                                                                                : 0;
    if (n == 0 || i + n > line.size()) return i;
    for (size_t k = 1; k < n; k++)
      if ((s[i + k] & 0xC0) != 0x80) return i;
    if (b < 0x20 || b == 0x7F || (b == 0xC2 && s[i + 1] <= 0x9F)) return i;
    i += n;
  }
  return std::string::npos;
}

// The line of text holding anchor, without its line feed; empty when none.
std::string LineWith(const std::string &text, const std::string &anchor) {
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
  EXPECT_NE(line.find('?'), std::string::npos) << name << ": " << line;
}

class OutsideText : public ::testing::Test {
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
  // Sends one server message and pumps until it was dispatched: a marker
  // signal sent behind it has come out of the signal queue.
  static bool Deliver(LobbyServer &server, const std::string &text) {
    static int seq = 0;
    const std::string mark = "mark" + std::to_string(++seq);
    server.Send(LobbyServer::Frame(1, text) +
                LobbyServer::Frame(1, "{\"op\":\"signal\",\"type\":7,\"text\":\"" + mark + "\"}"));
    return PumpLobbyUntil([&] {
      int type = 0, flag = 0;
      char got[64];
      while (rnet_lobby_poll_signal(&type, &flag, got, sizeof(got))) {
        if (mark == got) return true;
      }
      return false;
    });
  }
};

// Inputs: server messages whose texts carry ESC sequences, BEL, C1 controls
// and a character cut in half by the client's field size. Expected: each
// line the client prints about them is whole UTF-8 without a control byte.
TEST_F(OutsideText, LobbyMessagesReachStandardErrorPrintable) {
  LobbyServer server(Script());
  ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
  ASSERT_TRUE(server.WaitUpgrade(3000));
  server.Send(server.UpgradeAnswer());
  server.SendText("{\"op\":\"welcome\",\"player_id\":\"me\"}");
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));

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
    const bool delivered = Deliver(server, c.message);
    const std::string err = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(delivered) << c.name;
    if (c.anchor) ExpectPrintable(err, c.anchor, c.name);
  }
}

// Inputs: an Upgrade refusal whose status line holds ESC, BEL and bytes
// that start no UTF-8 character. Expected: the line that reports it is
// printable.
TEST_F(OutsideText, TheUpgradeRefusalIsPrintedPrintable) {
  LobbyServer server(Script());
  ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
  ASSERT_TRUE(server.WaitUpgrade(3000));
  testing::internal::CaptureStderr();
  server.Send("HTTP/1.1 403 \x1b[2J\x07Go \xff\xc3 away\x9b\r\nContent-Length: 0\r\n\r\n");
  PumpLobbyUntil([] { return !rnet_lobby_connected(); });
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(rnet_lobby_connected(), 0);
  ExpectPrintable(err, "refused the WebSocket upgrade", "upgrade refusal");
}

}  // namespace
