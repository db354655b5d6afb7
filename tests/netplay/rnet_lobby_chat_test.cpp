// Room and server chat between two lobby clients on the lobby test server
// (the guest in a forked child with its own client), and chat reports.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "host/host_test_env.h"
#include "netplay/rnet_chat_filter.h"
#include "netplay/rnet_lobby.h"
#include "support/fresh_process.h"
#include "support/lobby_server.h"

namespace {

// For the guest process, whose result the host's test reads from the exit status. A failed check
// prints its line and text and leaves through _exit(1), which skips exit handlers and static
// destructors. The do-while makes the macro a single statement.
#define CHILD_REQUIRE(cond)                                               \
  do {                                                                    \
    if (!(cond)) {                                                        \
      fprintf(stderr, "child check failed at line %d: %s\n", __LINE__, #cond); \
      _exit(1);                                                           \
    }                                                                     \
  } while (0)

// The first listed word that stands alone, for a line the filter masks.
std::string ListedWord() {
  std::istringstream in(rnet_chat_filter_word_list());
  std::string line;
  while (std::getline(in, line)) {
    // Passes over empty lines, lines that start with '~' and words under four characters. Host and
    // guest are the same program and so pick the same word, which lets the host work out the
    // masked text by itself.
    if (!line.empty() && line[0] != '~' && line.size() >= 4) return line;
  }
  return "";
}

// One more than the 64 lines the room chat keeps, so that exactly one line is pushed out.
constexpr int kGuestLines = 65;

// The guest's whole run: connect, find the host's room, join, fill the chat, leave. It ends the
// process itself, so the test body that called it does not go on.
[[noreturn]] void ChatGuest(const std::string &url) {
  rnet_lobby_disconnect();
  rnet_lobby_set_display_name("Guest");
  CHILD_REQUIRE(rnet_lobby_connect(url.c_str()) == 0);
  CHILD_REQUIRE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));
  int asks = 0;
  CHILD_REQUIRE(PumpLobbyUntil(
      [&] {
        // The guest may connect before the host has created its room, so the list is asked for
        // again on each hundredth call of the predicate until one room shows up.
        if (++asks % 100 == 0) rnet_lobby_request_list();
        return rnet_lobby_list_count() == 1;
      },
      8000));
  RNetLobbyRoom room;
  CHILD_REQUIRE(rnet_lobby_list_get(0, &room) == 1);
  CHILD_REQUIRE(rnet_lobby_join(room.lobby_id, "", "127.0.0.1:0") == 0);
  CHILD_REQUIRE(PumpLobbyUntil([] { return rnet_lobby_member_count() == 2; }));
  for (int i = 1; i < kGuestLines; ++i) CHILD_REQUIRE(rnet_lobby_send_chat(("line " + std::to_string(i)).c_str()) == 0);
  CHILD_REQUIRE(rnet_lobby_send_chat(("you " + ListedWord() + "\t!").c_str()) == 0);
  RNetLobbyChatLine last;
  CHILD_REQUIRE(PumpLobbyUntil([&] { return rnet_lobby_chat_get(63, &last) == 1 && last.text[0] == 'y'; }));
  CHILD_REQUIRE(last.is_self == 1);
  // Leaving keeps the room chat until the server's "left" empties it.
  rnet_lobby_leave();
  CHILD_REQUIRE(rnet_lobby_chat_count() == 64);
  // Sending is refused as soon as the guest has left, although the old lines can still be read.
  CHILD_REQUIRE(rnet_lobby_send_chat("alone") == -1);
  CHILD_REQUIRE(PumpLobbyUntil([] { return rnet_lobby_chat_count() == 0; }));
  rnet_lobby_disconnect();
  _exit(0);
}

class LobbyChatTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rnet_lobby_disconnect();
    rnet_lobby_set_game_identity("Tessaline", "1.2.0");
    rnet_lobby_set_display_name("Host");
  }
  void TearDown() override {
    rnet_lobby_disconnect();
    // The chat is emptied separately from the disconnect, so that the next test counts its lines
    // from zero.
    rnet_lobby_chat_clear();
  }
};

TEST_F(LobbyChatTest, RoomRingReportsAndServerChat) {
  // Set only for the guest's run, which enters this same test. The check must come first, or the
  // guest would start a server of its own.
  if (const char *guest_url = getenv("QUILLFEN_TEST_CHAT_GUEST")) ChatGuest(guest_url);
  LobbyServer::Options options;
  options.rooms = true;
  LobbyServer server(options);
  const std::string url = server.Url("/lobby");
  EXPECT_EQ(rnet_lobby_send_chat("hi"), -1);  // not connected
  // The guest runs in a fresh run of this program.
  hostenv::TempDir guest_dir;
  // The guest starts before the room exists and polls for it. Its log file is shown if it fails.
  const pid_t guest = freshprocess::StartFreshProcess("QUILLFEN_TEST_CHAT_GUEST", url, guest_dir / "guest.txt");
  ASSERT_GT(guest, 0);
  ASSERT_EQ(rnet_lobby_connect(url.c_str()), 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));
  EXPECT_EQ(rnet_lobby_send_chat("nobody hears"), -1);  // not in a room
  ASSERT_EQ(rnet_lobby_create("Chat", nullptr, nullptr, "", "127.0.0.1:0", nullptr, 2), 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_in_lobby() == 1; }));
  RNetLobbyChatLine line;
  // The guest's final line at index 63 means that all 65 lines have arrived and the first one is
  // gone.
  ASSERT_TRUE(PumpLobbyUntil([&] { return rnet_lobby_chat_get(63, &line) == 1 && line.text[0] == 'y'; }, 10000));
  // Saved now because the same variable is filled again below.
  const uint32_t last_sequence = line.sequence;
  EXPECT_EQ(rnet_lobby_chat_count(), 64);
  // The 65th line dropped the oldest: index 0 is the second line received.
  ASSERT_EQ(rnet_lobby_chat_get(0, &line), 1);
  EXPECT_STREQ(line.text, "line 2");
  // The 64 kept lines have consecutive numbers, so the oldest is 63 below the newest: with 65 at
  // the end, index 0 would hold 2.
  EXPECT_EQ(line.sequence, last_sequence - 63);
  EXPECT_STREQ(line.sender_name, "Guest");
  EXPECT_EQ(line.is_self, 0);
  EXPECT_EQ(line.is_system, 0);
  EXPECT_NE(line.message_id[0], '\0');
  EXPECT_EQ(rnet_lobby_chat_get(64, &line), 0);
  EXPECT_EQ(rnet_lobby_chat_get(0, nullptr), 0);
  ASSERT_EQ(rnet_lobby_chat_get(63, &line), 1);
  const std::string word = ListedWord();
  // The mask has one star for each character of the word, so a word of four becomes "****". The
  // text around it, tab included, is unchanged.
  EXPECT_EQ(std::string(line.text), "you " + std::string(word.size(), '*') + "\t!");
  int status = 0;
  // WNOHANG keeps waitpid from blocking, so this client goes on being pumped while the guest
  // finishes.
  ASSERT_TRUE(PumpLobbyUntil([&] { return waitpid(guest, &status, WNOHANG) == guest; }, 10000));
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << hostenv::ReadFile(guest_dir / "guest.txt");

  // A report names the first 16 of 20 ids; one of empty ids is not sent.
  std::vector<std::string> ids;
  for (int i = 0; i < 20; ++i) {
    ASSERT_EQ(rnet_lobby_chat_get(i, &line), 1);
    // The id is copied into a string because the next round overwrites the line.
    ids.push_back(line.message_id);
  }
  std::vector<const char *> ptrs;
  // The pointers are taken after the list of ids is complete, since a growing vector may move its
  // strings.
  for (const std::string &id : ids) ptrs.push_back(id.c_str());
  ASSERT_EQ(rnet_lobby_report_chat(ptrs.data(), 20, "abuse", "note"), 0);
  const char *empty[] = {"", ""};
  EXPECT_EQ(rnet_lobby_report_chat(empty, 2, "abuse", ""), -1);
  // The server chat reaches this client too, marked as its own.
  ASSERT_EQ(rnet_lobby_send_server_chat("hello all"), 0);
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_server_chat_count() == 1; }));
  ASSERT_EQ(rnet_lobby_server_chat_get(0, &line), 1);
  EXPECT_STREQ(line.text, "hello all");
  EXPECT_EQ(line.is_self, 1);
  std::vector<nlohmann::json> reports;
  for (const std::string &f : server.Frames()) {
    // The report was sent before the server chat on the same connection, so by the time that chat
    // line came back its frame has been recorded.
    if (f.find("\"op\":\"chat_report\"") != std::string::npos) reports.push_back(nlohmann::json::parse(f));
  }
  ASSERT_EQ(reports.size(), 1u);
  // The ids must be the first 16 in the order given, not just any 16 of the 20.
  EXPECT_EQ(reports[0]["mids"], nlohmann::json(std::vector<std::string>(ids.begin(), ids.begin() + 16)));
  EXPECT_EQ(reports[0]["scope"], "lobby");
  EXPECT_EQ(reports[0]["lobby"], rnet_lobby_join_info()->lobby_id);
  EXPECT_EQ(reports[0]["server"], url);
  EXPECT_EQ(reports[0]["game"], "Tessaline");
}

// A system line of the room chat is kept as the server wrote it.
TEST_F(LobbyChatTest, SystemLineIsStoredUnfiltered) {
  LobbyServer::Options options;
  // In script mode the test plays the server: it answers the upgrade and sends each message by
  // hand.
  options.script = true;
  LobbyServer server(options);
  ASSERT_EQ(rnet_lobby_connect(server.Url("/lobby").c_str()), 0);
  ASSERT_TRUE(server.WaitUpgrade(3000));
  server.Send(server.UpgradeAnswer());
  // This id is what the client later compares with from_player_id to mark a line as its own.
  server.SendText("{\"op\":\"welcome\",\"player_id\":\"me\"}");
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_ready() == 1; }));
  const std::string word = ListedWord();
  // A line with empty text is not stored, so three messages leave two lines and "m1" is at index
  // 0.
  server.SendText("{\"op\":\"chat\",\"text\":\"\",\"from_player_id\":\"x\",\"mid\":\"m0\"}");
  // Sent with the client's own player id and a message id on purpose: a system line must still
  // come out as not its own and without an id.
  server.SendText("{\"op\":\"chat\",\"text\":\"" + word + " left\",\"from_player_id\":\"me\",\"mid\":\"m1\",\"system\":true}");
  // The same word without the system flag goes through the filter, which shows that the flag is
  // what spared the line before.
  server.SendText("{\"op\":\"chat\",\"text\":\"" + word + "\",\"from_player_id\":\"me\",\"mid\":\"m2\"}");
  ASSERT_TRUE(PumpLobbyUntil([] { return rnet_lobby_chat_count() == 2; }));
  RNetLobbyChatLine line;
  ASSERT_EQ(rnet_lobby_chat_get(0, &line), 1);
  EXPECT_EQ(std::string(line.text), word + " left");
  EXPECT_STREQ(line.message_id, "");
  EXPECT_EQ(line.is_system, 1);
  EXPECT_EQ(line.is_self, 0);
  ASSERT_EQ(rnet_lobby_chat_get(1, &line), 1);
  EXPECT_EQ(std::string(line.text), std::string(word.size(), '*'));
  EXPECT_STREQ(line.message_id, "m2");
  EXPECT_EQ(line.is_self, 1);
}

}  // namespace
