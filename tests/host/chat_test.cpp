// The in-game chat: its mirror of a fake chat source, typing through SDL
// events under the dummy video driver, the panel's layout and images, the
// name tags and the font loader.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host_chat.h"
#include "host/host_descriptor.h"
#include "host/host_startup.h"
#include "host/launcher_capi.h"
#include "host/snes_savestate_menu.h"
#include "host_test_env.h"
#include "support/rebuilt_program.h"
#include "support/test_paths.h"
#include "support/test_time.h"
#include "support/testdata.h"

namespace {

using hostenv::ScopedEnv;
using hostenv::TempDir;

const char kLatoBold[] = "/usr/share/fonts/truetype/lato/Lato-Bold.ttf";

// A macro and not a function, because FAIL() and GTEST_SKIP() return from the function they stand
// in; inside a helper they would leave the caller running. Under CI a missing font is a failure,
// so the drawing tests cannot drop out unnoticed there.
#define REQUIRE_LATO()                                                                 \
  do {                                                                                 \
    if (!std::filesystem::exists(kLatoBold)) {                                         \
      if (testdata::UnderCi()) FAIL() << "fonts-lato is missing";                      \
      GTEST_SKIP() << "fonts-lato is missing: the chat's drawing needs its Lato font"; \
    }                                                                                  \
  } while (0)

// A chat source over a list of lines; sends are recorded.
struct FakeSource {
  // The state is static because the callbacks are plain functions and the source passes a null
  // context. Chat::Reset() has to empty it between tests.
  static inline std::vector<HostChatLine> lines;
  static inline std::vector<std::string> sent;
  static inline std::vector<std::string> ignored;  // accounts
  static inline bool refuse = false;
  // A refused text is not recorded, so sent holds just what the source accepted.
  static int Send(void *, const char *text) {
    if (refuse) return -1;
    sent.push_back(text);
    return 0;
  }
  static int Count(void *) { return (int)lines.size(); }
  static int Get(void *, int index, HostChatLine *line) {
    if (index < 0 || index >= (int)lines.size()) return 0;
    *line = lines[(size_t)index];
    return 1;
  }
  static int Hidden(void *, const HostChatLine *line) {
    for (const std::string &a : ignored)
      if (a == line->account) return 1;
    return 0;
  }
  static inline int closed = 0;  // the source's link is down
  static int Open(void *) { return !closed; }
  // Without the send slot the source stands for a match that has no chat, while its lines can
  // still be read.
  static HostChatSource Source(bool with_send = true) {
    return HostChatSource{nullptr, with_send ? Send : nullptr, Count, Get, Hidden, Open};
  }
  // The zeroed line and snprintf keep each field terminated. A test that needs an unterminated
  // field writes into lines itself afterwards.
  static void Add(uint32_t seq, const char *sender = "Bob", const char *text = "hello", const char *account = "") {
    HostChatLine line = {};
    snprintf(line.sender, sizeof(line.sender), "%s", sender);
    snprintf(line.text, sizeof(line.text), "%s", text);
    snprintf(line.account, sizeof(line.account), "%s", account);
    line.seq = seq;
    line.popup_time = 123;  // the mirror sets its own
    lines.push_back(line);
  }
};

class Chat : public testing::Test {
 protected:
  void SetUp() override { Reset(); }
  void TearDown() override { Reset(); }
  // Detaching comes first, so the chat drops its mirrored lines, names and notice before the fake
  // source is emptied for the next test.
  static void Reset() {
    host_chat_tick(nullptr, 0, 0);
    FakeSource::lines.clear();
    FakeSource::sent.clear();
    FakeSource::ignored.clear();
    FakeSource::closed = 0;
    FakeSource::refuse = false;
  }
  // Called again without a detach, this is simply the next tick: the chat mirrors the source anew,
  // and lines that came in since pop up with the time now.
  static void Attach(double now = 100.0, bool with_send = true) {
    HostChatSource s = FakeSource::Source(with_send);
    host_chat_tick(&s, 1, now);
  }
};

// ---- Mirror

TEST_F(Chat, TheMirrorPopsUpOnlyLinesThatArriveAfterAttaching) {
  struct Case {
    const char *name;
    std::function<void()> run;
  } cases[] = {
      {"10 lines at attach pop up none; an 11th pops up",
       [] {
         for (uint32_t i = 1; i <= 10; i++) FakeSource::Add(i);
         Attach(100);
         ASSERT_EQ(host_chat_line_count(), 10);
         for (int i = 0; i < 10; i++) EXPECT_EQ(host_chat_line(i)->popup_time, -1) << i;
         // 11 is above the highest seq seen at attach, 10, so this line alone gets a popup time.
         FakeSource::Add(11);
         Attach(101);
         ASSERT_EQ(host_chat_line_count(), 11);
         EXPECT_EQ(host_chat_line(10)->popup_time, 101);
         EXPECT_EQ(host_chat_line(9)->popup_time, -1);
       }},
      {"100 lines mirror as 36-99",
       [] {
         // The mirror keeps the newest 64 lines: 100 - 64 = 36, so index 0 holds seq 1036 and
         // index 63 holds seq 1099.
         for (uint32_t i = 0; i < 100; i++) FakeSource::Add(1000 + i);
         Attach();
         ASSERT_EQ(host_chat_line_count(), 64);
         EXPECT_EQ(host_chat_line(0)->seq, 1036u);
         EXPECT_EQ(host_chat_line(63)->seq, 1099u);
         EXPECT_EQ(host_chat_line(64), nullptr);
         EXPECT_EQ(host_chat_line(-1), nullptr);
         FakeSource::Add(1099);  // not above the seen seq: no popup
         FakeSource::Add(1100);
         Attach(102);
         // Two more lines moved the window on by two. Index 62 is now the repeated seq 1099 and
         // index 63 the new 1100.
         EXPECT_EQ(host_chat_line(62)->popup_time, -1);
         EXPECT_EQ(host_chat_line(63)->popup_time, 102);
       }},
      {"seq 0 never pops up",
       [] {
         FakeSource::Add(1);
         Attach(100);
         // The seq decides and not the time of arrival: this line comes after the attach, but 0 is
         // not above the 1 already seen.
         FakeSource::Add(0, "Lobby", "welcome");
         Attach(101);
         ASSERT_EQ(host_chat_line_count(), 2);
         EXPECT_EQ(host_chat_line(1)->popup_time, -1);
         EXPECT_EQ(host_chat_line_popup(1, 101), 0);
       }},
      {"popup times survive re-mirroring, also past the 64-line window",
       [] {
         // The window is full from the start, so each added line shifts the others down by one
         // index. Seq 65 moves from 63 to 62 and must take its time of 101 along, which a time
         // tied to the index would not do.
         for (uint32_t i = 1; i <= 64; i++) FakeSource::Add(i);
         Attach(100);
         FakeSource::Add(65);
         Attach(101);
         FakeSource::Add(66);
         Attach(102);
         ASSERT_EQ(host_chat_line_count(), 64);
         EXPECT_EQ(host_chat_line(62)->seq, 65u);
         EXPECT_EQ(host_chat_line(62)->popup_time, 101);
         EXPECT_EQ(host_chat_line(63)->popup_time, 102);
       }},
      {"the popup lasts 5.35 s",
       [] {
         FakeSource::Add(1);
         Attach(100);
         FakeSource::Add(2);
         Attach(200);
         EXPECT_EQ(host_chat_line_popup(0, 200), 0) << "a line that never popped up";
         EXPECT_EQ(host_chat_line_popup(1, 200), 1);
         // The popup began at 200 and ends at 205.35. The two times stand a millisecond to either
         // side, so rounding of the exact end does not matter.
         EXPECT_EQ(host_chat_line_popup(1, 205.349), 1);
         EXPECT_EQ(host_chat_line_popup(1, 205.351), 0);
         // There are two lines, so index 2 is out of range and answers 0.
         EXPECT_EQ(host_chat_line_popup(2, 200), 0);
       }},
      {"an ignored account's lines are left out",
       [] {
         FakeSource::ignored = {"acct-x"};
         FakeSource::Add(1, "X", "spam", "acct-x");
         FakeSource::Add(2, "Y", "hi", "acct-y");
         Attach();
         ASSERT_EQ(host_chat_line_count(), 1);
         EXPECT_STREQ(host_chat_line(0)->sender, "Y");
       }},
      {"over-long texts are cut at their fields' last byte",
       [] {
         FakeSource::Add(1);
         HostChatLine &l = FakeSource::lines.back();
         // Filling the whole field leaves no terminating NUL, so the mirror has to end the text
         // itself. Otherwise strlen() below would run on past the field.
         memset(l.sender, 'n', sizeof(l.sender));
         memset(l.text, 't', sizeof(l.text));
         memset(l.account, 'a', sizeof(l.account));
         Attach();
         ASSERT_EQ(host_chat_line_count(), 1);
         EXPECT_EQ(strlen(host_chat_line(0)->sender), 63u);
         EXPECT_EQ(strlen(host_chat_line(0)->text), 255u);
         EXPECT_EQ(strlen(host_chat_line(0)->account), 39u);
       }},
      {"detaching clears names, tags, input and notice",
       [] {
         FakeSource::Add(1);
         Attach();
         host_chat_set_seat_name(2, "Carol");
         host_chat_set_tag(2, 1, 10, 20);
         ASSERT_TRUE(host_chat_open(100));
         host_chat_text("abc");
         host_chat_notice("note", 100);
         // The second argument is still 1 here, unlike in Reset(): a missing source is enough to
         // detach.
         host_chat_tick(nullptr, 1, 101);  // no source: detached
         EXPECT_FALSE(host_chat_active());
         EXPECT_FALSE(host_chat_typing());
         EXPECT_STREQ(host_chat_input(), "");
         EXPECT_STREQ(host_chat_notice_text(), "");
         EXPECT_STREQ(host_chat_seat_name(2), "");
         EXPECT_EQ(host_chat_tag_visible(2), 0);
         EXPECT_EQ(host_chat_line_count(), 0);
         // Attached again, the lines are old news.
         Attach(102);
         EXPECT_EQ(host_chat_line(0)->popup_time, -1);
       }},
  };
  // The reset gives each case an empty source and a detached chat. A failed ASSERT inside run()
  // leaves that case alone, and the loop goes on with the next.
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    c.run();
  }
}

TEST_F(Chat, SeatsAndTags) {
  Attach();
  // Seats run from 0 to 7, so 8 is ignored when set and reads back as an empty name.
  host_chat_set_seat_name(8, "nobody");
  EXPECT_STREQ(host_chat_seat_name(8), "");
  host_chat_set_tag(3, 1, 0, 0);
  EXPECT_EQ(host_chat_tag_visible(3), 0) << "a tag without a name";
  host_chat_set_seat_name(3, std::string(80, 'x').c_str());
  EXPECT_EQ(strlen(host_chat_seat_name(3)), 63u);
  // The tag was switched on before the seat had a name, and the name alone now brings it out:
  // showing needs both.
  EXPECT_EQ(host_chat_tag_visible(3), 1);
  // A value other than 0 or 1 also switches the tag on, and the answer is still exactly 1.
  host_chat_set_tag(3, 7, 0, 0);
  EXPECT_EQ(host_chat_tag_visible(3), 1);
  // Switching off hides the tag although the seat keeps its name.
  host_chat_set_tag(3, 0, 0, 0);
  EXPECT_EQ(host_chat_tag_visible(3), 0);
}

// A room's member list for the seat names.
struct FakeRoom {
  static inline std::vector<RecompLauncherCNetplayMember> members;
  static int Count(void *) { return (int)members.size(); }
  static int Get(void *, int32_t index, RecompLauncherCNetplayMember *out) {
    if (index < 0 || index >= (int)members.size()) return 0;
    *out = members[(size_t)index];
    return 1;
  }
  // memcpy adds no terminator, so a name as long as the field fills it completely. The 64-byte
  // case relies on this to test the cut to 63.
  static void Add(int seat, const std::string &name, int spectator = 0) {
    RecompLauncherCNetplayMember m = {};
    m.seat = seat;
    memcpy(m.name, name.data(), std::min(name.size(), sizeof(m.name)));
    m.spectator = spectator;
    members.push_back(m);
  }
};

TEST_F(Chat, SeatsAreNamedFromTheRoomElseFromTheTestNames) {
  RecompLauncherCNetplayCallbacks table = {};
  table.cb_member_count = FakeRoom::Count;
  table.cb_member_get = FakeRoom::Get;
  // Each seat ends in a bar, so one string shows all eight seats and an empty one appears as two
  // bars in a row.
  auto names = [] {
    std::string all;
    for (unsigned seat = 0; seat < 8; seat++) all += std::string(host_chat_seat_name(seat)) + "|";
    return all;
  };
  // The empty second entry must leave seat 1 unnamed and not move T2 up. T8 is a ninth entry with
  // no seat to go to.
  ScopedEnv test_names("QUILLFEN_NET_TEST_NAMES", "T0,,T2,T3,T4,T5,T6,T7,T8");
  struct Case {
    const char *name;
    std::function<void()> members;
    int seats;
    bool with_table;
    std::string want;
  } cases[] = {
      {"seated, named players below the seat count",
       [] {
         // Players are placed by their seat and not by their order in the list. Of the seven
         // members just Bea and Al qualify with a seat count of 3; seat 2 stays empty because one
         // entry is a spectator and the other has no name.
         FakeRoom::Add(1, "Bea");
         FakeRoom::Add(0, "Al");
         FakeRoom::Add(2, "Spec", 1);   // a spectator
         FakeRoom::Add(3, "Dee");       // not below the seat count
         FakeRoom::Add(8, "Far");       // above seat 7
         FakeRoom::Add(-1, "Neg");
         FakeRoom::Add(2, "");          // no name
       },
       3, true, "Al|Bea|||||||"},
      {"a name of 64 bytes without a NUL is cut to 63",
       [] { FakeRoom::Add(0, std::string(64, 'n')); }, 2, true, std::string(63, 'n') + "|||||||" "|"},
      {"no named seated member: the test names, first 8 entries",
       [] { FakeRoom::Add(0, "Spec", 1); }, 2, true, "T0||T2|T3|T4|T5|T6|T7|"},
      {"no table: the test names", [] {}, 2, false, "T0||T2|T3|T4|T5|T6|T7|"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeRoom::members.clear();
    c.members();
    // The seat count limits the room's members but not the test names: with 2 seats the fallback
    // cases still expect names up to seat 7.
    HostChatNameSeats(c.with_table ? &table : nullptr, c.seats);
    EXPECT_EQ(names(), c.want);
  }
  // The game's own prefix names them when the framework's variable is unset.
  SnesDesktopDescriptor desc = {};
  // The variable looked up is this prefix followed by _NET_TEST_NAMES.
  desc.env_prefix = "TQE";
  // desc is a local variable, so the global pointer must be put back before this test returns.
  const SnesDesktopDescriptor *saved = g_host_startup.game;
  g_host_startup.game = &desc;
  {
    // The framework's variable is still set from above and would be found, so it is taken away for
    // this block.
    ScopedEnv unset("QUILLFEN_NET_TEST_NAMES", nullptr);
    ScopedEnv game("TQE_NET_TEST_NAMES", std::string(70, 'g').append(",Zed").c_str());
    FakeRoom::members.clear();
    HostChatNameSeats(nullptr, 2);
    // The 70-byte name is cut to 63 bytes, and the entry after the comma still goes to seat 1.
    EXPECT_EQ(names(), std::string(63, 'g') + "|Zed||||||" "|");
  }
  g_host_startup.game = saved;
  FakeRoom::members.clear();
}

// ---- Typing through SDL events

class ChatTyping : public Chat {
 protected:
  // SDL picks its video driver when the subsystem starts, so the variable must be set before
  // SDL_InitSubSystem().
  void SetUp() override {
    Chat::SetUp();
    driver_ = std::make_unique<ScopedEnv>("SDL_VIDEODRIVER", "dummy");
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_VIDEO), 0) << SDL_GetError();
  }
  void TearDown() override {
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
    driver_.reset();
    // These flags can outlast a test: one below ends with the keyboard hold still set. They are
    // cleared by hand so that the next test starts without them.
    g_host_chat.hold_keyboard = false;
    g_host_chat.text_input = false;
    Chat::TearDown();
  }
  // The event goes straight to the handler, past SDL's queue. The result tells whether the chat
  // took the key; false means it goes on to the hotkeys.
  static bool Key(SDL_Keycode sym, uint16_t mod = 0, uint8_t repeat = 0) {
    SDL_Event ev = {};
    ev.type = SDL_KEYDOWN;
    ev.key.keysym.sym = sym;
    ev.key.keysym.mod = mod;
    ev.key.repeat = repeat;
    return HostChatHandleEvent(&ev);
  }
  // SDL2's text field holds 32 bytes and snprintf cuts to it, so longer input has to go through
  // host_chat_text().
  static bool Text(const char *text) {
    SDL_Event ev = {};
    ev.type = SDL_TEXTINPUT;
    snprintf(ev.text.text, sizeof(ev.text.text), "%s", text);
    return HostChatHandleEvent(&ev);
  }
  std::unique_ptr<ScopedEnv> driver_;
};

TEST_F(ChatTyping, TOpensTheLineOnlyAsAPlainFreshPressWithTheBrowserClosed) {
  EXPECT_FALSE(Key(SDLK_t)) << "nothing is taken while detached";
  Attach();
  struct Case {
    const char *name;
    uint16_t mod;
    uint8_t repeat;
    bool browser;
  } refused[] = {{"Ctrl+T", KMOD_LCTRL, 0, false},
                 {"Alt+T", KMOD_LALT, 0, false},
                 {"a repeated T", 0, 1, false},
                 {"T with the save-state browser open", 0, 0, true}};
  for (const Case &c : refused) {
    if (c.browser) {
      snes_savestate_menu_poll_open(0);  // a fresh press follows a release
      ASSERT_TRUE(snes_savestate_menu_poll_open(0x804));
    }
    // Each refused press must both pass through and leave the line closed; checking one alone
    // would miss a key that does both.
    EXPECT_FALSE(Key(SDLK_t, c.mod, c.repeat)) << c.name << " reaches the hotkeys";
    EXPECT_FALSE(host_chat_typing()) << c.name;
    // Left open, the browser would also refuse the plain T pressed after the loop.
    if (c.browser) snes_savestate_menu_close();
  }
  EXPECT_FALSE(Text("t")) << "text while closed goes on";
  // Shift and Caps Lock do not make T a shortcut, unlike Ctrl and Alt.
  EXPECT_TRUE(Key(SDLK_t, KMOD_LSHIFT | KMOD_CAPS));
  EXPECT_TRUE(host_chat_typing());
  EXPECT_TRUE(SDL_IsTextInputActive());
  // SDL reports one press twice, as a key and then as text. The first T after opening belongs to
  // the key that opened the line; the second is real typing.
  EXPECT_TRUE(Text("T")) << "the opening key's own character is dropped";
  EXPECT_STREQ(host_chat_input(), "");
  EXPECT_TRUE(Text("t"));
  EXPECT_STREQ(host_chat_input(), "t") << "only once";
  EXPECT_TRUE(Key(SDLK_a, 0, 1)) << "every key is taken while typing, repeats too";
  EXPECT_TRUE(Key(SDLK_ESCAPE));
  EXPECT_FALSE(host_chat_typing());
  EXPECT_FALSE(SDL_IsTextInputActive());
  // The hold goes on after the line has closed; TearDown() ends it.
  EXPECT_TRUE(g_host_chat.hold_keyboard);
  EXPECT_TRUE(FakeSource::sent.empty());
}

TEST_F(ChatTyping, TheInputLineSendsTrimsErasesAndStopsAt255Bytes) {
  // Two rows need their bytes counted. In the control-byte row 01 and 7F go, C3 goes because a
  // space follows it, and E4 B8 lacks its third byte, which leaves "a b". In the last row 253 + 3
  // = 256 is over 255, so the three-byte character is dropped whole, and yz with it although two
  // bytes would still fit.
  struct Case {
    const char *name;
    std::vector<std::string> texts;  // typed before the last key
    int erase;                       // Backspaces after the texts
    SDL_Keycode last;
    // This is the text as typed, outer spaces included; trimming happens at sending, so want_sent
    // has "hi" where this has "  hi  ".
    std::string want_input;              // before the last key
    std::vector<std::string> want_sent;  // after it
  } cases[] = {
      {"two spaces, hi, two spaces and Return send hi", {"  ", "hi", "  "}, 0, SDLK_RETURN, "  hi  ", {"hi"}},
      {"keypad Enter sends too", {"go"}, 0, SDLK_KP_ENTER, "go", {"go"}},
      {"spaces only close without sending", {"   "}, 0, SDLK_RETURN, "   ", {}},
      {"Backspace after a two-byte character removes both bytes", {"a\xC3\xA9"}, 1, SDLK_RETURN, "a", {"a"}},
      {"Backspace on an empty line does nothing", {}, 2, SDLK_RETURN, "", {}},
      {"control bytes and broken sequences are skipped", {"a\x01\x7F\xC3 b\xE4\xB8"}, 0, SDLK_RETURN, "a b", {"a b"}},
      {"a 300-character paste keeps 255", {std::string(300, 'x')}, 0, SDLK_RETURN, std::string(255, 'x'),
       {std::string(255, 'x')}},
      {"a three-byte character past 255 bytes is dropped with the rest",
       {std::string(253, 'x') + "\xE4\xB8\xAD" "yz"}, 0, SDLK_ESCAPE, std::string(253, 'x'), {}},
  };
  Attach();
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    FakeSource::sent.clear();
    // Opening must start from an empty line, also after the case that closed it with Escape. Text
    // left over would show in want_input.
    ASSERT_TRUE(Key(SDLK_t));
    // The text is handed over directly because the 300-byte paste does not fit an SDL text event.
    for (const std::string &t : c.texts) host_chat_text(t.c_str());
    for (int i = 0; i < c.erase; i++) EXPECT_TRUE(Key(SDLK_BACKSPACE));
    EXPECT_EQ(std::string(host_chat_input()), c.want_input);
    EXPECT_TRUE(Key(c.last));
    EXPECT_FALSE(host_chat_typing());
    // An empty list means nothing was sent at all, not that an empty text was.
    EXPECT_EQ(FakeSource::sent, c.want_sent);
    // Closing a line with nothing to send is no error and brings up no notice.
    EXPECT_STREQ(host_chat_notice_text(), "");
  }
}

// Outside a netplay match the pump detaches the chat: the open line closes,
// SDL's text input stops and the keyboard hold ends.
TEST_F(ChatTyping, ThePumpDetachesOutsideAMatchAndStopsTextInput) {
  Attach();
  ASSERT_TRUE(Key(SDLK_t));
  ASSERT_TRUE(SDL_IsTextInputActive());
  // Set by hand, so that the check below sees it change from true to false.
  g_host_chat.hold_keyboard = true;
  // No netplay match runs in this test, which is what makes the pump detach the source attached
  // above.
  HostChatFrame();
  EXPECT_FALSE(host_chat_active());
  EXPECT_FALSE(host_chat_typing());
  EXPECT_FALSE(SDL_IsTextInputActive());
  EXPECT_FALSE(g_host_chat.text_input);
  EXPECT_FALSE(g_host_chat.hold_keyboard);
  EXPECT_FALSE(Key(SDLK_t)) << "a detached chat takes no key";
}

// A match without a chat says so when T is pressed, before anything is
// typed; the key goes no further.
TEST_F(ChatTyping, AMatchWithoutAChatSaysSoWhenTheLineWouldOpen) {
  struct Case {
    const char *name;
    bool with_send;
    int closed;
  } cases[] = {{"no send slot", false, 0}, {"the room's link is down", true, 1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Detaching clears the notice of the previous case, so the text found below was set by this
    // one.
    host_chat_tick(nullptr, 0, 0);
    FakeSource::closed = c.closed;
    Attach(100, c.with_send);
    // The key counts as taken although no line opens; otherwise the T would also reach the
    // hotkeys.
    EXPECT_TRUE(Key(SDLK_t));
    EXPECT_FALSE(host_chat_typing());
    EXPECT_FALSE(g_host_chat.text_input);
    EXPECT_STREQ(host_chat_notice_text(), "Chat is not available in this match.");
  }
  // Once the link is back, T opens the line.
  host_chat_tick(nullptr, 0, 0);
  FakeSource::closed = 0;
  Attach(100);
  EXPECT_TRUE(Key(SDLK_t));
  EXPECT_TRUE(host_chat_typing());
  EXPECT_STREQ(host_chat_notice_text(), "");
}

// A send the source refuses still tells the player.
TEST_F(ChatTyping, ARefusedSendShowsTheNotice) {
  Attach();
  ASSERT_TRUE(Key(SDLK_t));
  host_chat_text("hi");
  // The line was opened while the link was up, so the check made on T has passed already and the
  // refusal comes from the send itself.
  FakeSource::closed = 1;  // the link went down while typing
  FakeSource::refuse = true;
  EXPECT_TRUE(Key(SDLK_RETURN));
  EXPECT_STREQ(host_chat_notice_text(), "Chat is not available in this match.");
  EXPECT_FALSE(host_chat_typing());
}

// ---- Drawing

class ChatDrawing : public Chat {
 protected:
  // The font check comes before the load, and a skip here keeps the test body from running at all.
  // The tests below can therefore count on a loaded font.
  void SetUp() override {
    Chat::SetUp();
    REQUIRE_LATO();
    ASSERT_TRUE(host_chat_load_font(kLatoBold));
  }
  // The panel's image as a vector, or empty.
  static std::vector<uint32_t> Panel(int W, int H, double now, int *generation = nullptr, int *x = nullptr,
                                     int *w = nullptr) {
    const uint32_t *px = nullptr;
    int qx = 0, qy = 0, qw = 0, qh = 0, gen = 0;
    if (!host_chat_render(W, H, now, &px, &qx, &qy, &qw, &qh, &gen)) return {};
    if (generation) *generation = gen;
    if (x) *x = qx;
    if (w) *w = qw;
    // The pixels are copied because the buffer is the chat's own and a later render may draw over
    // it. Rows lie without gaps, qw pixels each.
    return std::vector<uint32_t>(px, px + (size_t)qw * qh);
  }
};

TEST_F(ChatDrawing, ThePanelsSizesFollowTheWindow) {
  struct Case {
    // The first two rows fit a font of 3% of the height and a panel of 36% of the width: 1080 *
    // 0.03 = 32.4 gives 32, and 1920 * 0.36 = 691.2 gives 691. The other two reach the ends of the
    // font's range: 200 * 0.03 = 6 is raised to 12, and 2160 * 0.03 = 64.8 is held at 48.
    int W, H, px, line, pad, margin, shadow, width;
  } cases[] = {
      {1920, 1080, 32, 42, 9, 14, 2, 691},
      {640, 480, 14, 18, 4, 6, 1, 230},
      {320, 200, 12, 16, 3, 6, 1, 168},   // the smallest font
      {3840, 2160, 48, 62, 14, 21, 3, 1382},  // the largest
  };
  // A line present at attach never pops up, so a second one is added after it. That second line is
  // what gives the closed panel something to draw; the tests below start the same way.
  FakeSource::Add(1);
  Attach(100);
  FakeSource::Add(2, "Ann", "hello there");
  Attach(100);
  for (const Case &c : cases) {
    SCOPED_TRACE(testing::Message() << c.W << "x" << c.H);
    HostChatPanelLayout l = host_chat_panel_layout(c.W, c.H);
    EXPECT_EQ(l.px, c.px);
    EXPECT_EQ(l.line, c.line);
    EXPECT_EQ(l.pad, c.pad);
    EXPECT_EQ(l.margin, c.margin);
    EXPECT_EQ(l.shadow, c.shadow);
    EXPECT_EQ(l.width, c.width);
    int x = -1, w = -1;
    // 101 lies within the popup's 5.35 seconds from 100; later than that the panel would be empty.
    ASSERT_FALSE(Panel(c.W, c.H, 101, nullptr, &x, &w).empty());
    EXPECT_EQ(x, c.margin);
    EXPECT_EQ(w, c.width);
  }
}

TEST_F(ChatDrawing, AWindow63HighShowsTagsButNoPanel) {
  FakeSource::Add(1);
  Attach(100);
  FakeSource::Add(2);
  Attach(100);
  host_chat_set_seat_name(0, "Alice");
  host_chat_set_tag(0, 1, 128, 100);
  SnesHostRect rect = {0, 0, 256, 63};
  const HostChatQuad *quads = nullptr;
  // The tag of seat 0 has slot 1, as slot 0 belongs to the panel. One row more in the window
  // height is enough to bring the panel in.
  int n = host_chat_overlay(256, 63, &rect, 256, 224, &quads, 101);
  ASSERT_EQ(n, 1);
  EXPECT_EQ(quads[0].slot, 1);
  EXPECT_EQ(host_chat_overlay(256, 64, &rect, 256, 224, &quads, 101), 2);
  EXPECT_EQ(quads[1].slot, 0) << "the panel comes last";
}

TEST_F(ChatDrawing, AnIdlePanelKeepsItsGenerationAndAFadedOneIsGone) {
  FakeSource::Add(1);
  Attach(100);
  FakeSource::Add(2, "Ann", "hello");
  Attach(100);
  int g1 = 0, g2 = 0, g3 = 0;
  std::vector<uint32_t> a = Panel(1280, 720, 100.5, &g1);
  std::vector<uint32_t> b = Panel(1280, 720, 101.5, &g2);
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(g1, g2) << "nothing changed";
  // At 105.2 the line is 5.2 seconds old, still visible but already fading, so the image has to be
  // drawn again.
  Panel(1280, 720, 105.2, &g3);
  EXPECT_NE(g3, g2) << "fading";
  EXPECT_TRUE(Panel(1280, 720, 105.351).empty()) << "faded out";
  // The caret blinks: the open line changes twice a second.
  ASSERT_TRUE(host_chat_open(200));
  int c1 = 0, c2 = 0, c3 = 0;
  // By now the popups are long over and the open line alone keeps the panel up. 200.1 and 200.2
  // fall in the same half second of the blink, 200.6 in the next.
  Panel(1280, 720, 200.1, &c1);
  Panel(1280, 720, 200.2, &c2);
  Panel(1280, 720, 200.6, &c3);
  EXPECT_EQ(c1, c2);
  EXPECT_NE(c2, c3);
}

// A new match counts its lines from seq 1 again: its panel is drawn anew.
TEST_F(ChatDrawing, ANewMatchDoesNotShowTheLastMatchsPanel) {
  // Both matches use the same seqs, times and sender, so the text is the one difference. An image
  // kept from the first match on the strength of those numbers would come back for the second.
  auto panel_with = [](const char *text) {
    Reset();
    FakeSource::Add(1);
    Attach(100);
    FakeSource::Add(2, "Ann", text);
    Attach(100);
    return Panel(1280, 720, 100.1);
  };
  std::vector<uint32_t> hello = panel_with("hello");
  std::vector<uint32_t> jelly = panel_with("jelly");
  ASSERT_FALSE(hello.empty());
  // With equal sizes, the difference below can come only from the pixels.
  ASSERT_EQ(hello.size(), jelly.size());
  EXPECT_NE(hello, jelly);
}

TEST_F(ChatDrawing, AMissingCharacterDrawsAsAQuestionMark) {
  FakeSource::Add(1);
  Attach(100);
  FakeSource::Add(2, "", "a\xE4\xB8\xAD");  // a system-coloured line "a中"
  Attach(100);
  std::vector<uint32_t> han = Panel(1280, 720, 100.1);
  // The three bytes of the character start at text[1]. Writing '?' there and ending the text after
  // it turns the line into "a?" in place.
  FakeSource::lines.back().text[1] = '?';
  FakeSource::lines.back().text[2] = 0;
  // The higher seq makes the edited line count as new, so it pops up at 100 again. Seen at the
  // same 100.1, both images have the same age and can be compared pixel by pixel.
  FakeSource::lines.back().seq = 3;
  Attach(100);
  std::vector<uint32_t> question = Panel(1280, 720, 100.1);
  ASSERT_FALSE(han.empty());
  EXPECT_EQ(han, question);
  // Without this third image the equality above would also hold if each character were drawn
  // alike.
  FakeSource::lines.back().text[1] = 'b';
  FakeSource::lines.back().seq = 4;
  Attach(100);
  EXPECT_NE(Panel(1280, 720, 100.1), question) << "the comparison sees a different character";
}

TEST_F(ChatDrawing, ATagShowsTheFirst16CharactersAndStaysInsideThePicture) {
  FakeSource::Add(1);
  Attach(100);
  // The picture starts 160 pixels into the window and is 960 by 720, so a game pixel is 3.75 wide
  // and about 3.21 high.
  SnesHostRect rect = {160, 0, 960, 720};
  auto tag = [&](const char *name, int x, int y) {
    host_chat_set_seat_name(0, name);
    host_chat_set_tag(0, 1, x, y);
    const HostChatQuad *quads = nullptr;
    int n = host_chat_overlay(1280, 720, &rect, 256, 224, &quads, 100);
    EXPECT_EQ(n, 1);
    return n == 1 ? quads[0] : HostChatQuad{};
  };
  HostChatQuad sixteen = tag("ABCDEFGHIJKLMNOP", 128, 100);
  // Copied before the next tag is drawn, since the quad just points at the chat's own pixels.
  std::vector<uint32_t> a(sixteen.pixels, sixteen.pixels + sixteen.w * sixteen.h);
  HostChatQuad twenty = tag("ABCDEFGHIJKLMNOPQRST", 128, 100);
  std::vector<uint32_t> b(twenty.pixels, twenty.pixels + twenty.w * twenty.h);
  EXPECT_EQ(twenty.w, sixteen.w);
  EXPECT_EQ(a, b);
  // The images match pixel for pixel, but the whole name counts as changed, not just the 16
  // characters shown.
  EXPECT_NE(twenty.generation, sixteen.generation) << "a new name makes a new image";
  // The bottom centre sits on the anchor; at the right edge it is pushed in.
  EXPECT_EQ(twenty.x, 160 + 480 - twenty.w / 2);
  // Game row 100 lies at 100 * 720 / 224 = 321.4, cut to 321, and the tag's lower edge rests
  // there. Across, 128 * 3.75 = 480 from the picture's left edge.
  EXPECT_EQ(twenty.y, 321 - twenty.h);
  EXPECT_EQ(twenty.slot, 1);
  // Column 256 is the picture's right edge, 160 + 960 = 1120, where a centred tag would stick out
  // by half its width. Row 2 puts the lower edge near 6, less than the tag's height.
  HostChatQuad right = tag("ABCDEFGHIJKLMNOPQRST", 256, 2);
  EXPECT_EQ(right.x, 160 + 960 - right.w);
  EXPECT_LT(right.y, 0) << "near the top it may stick out";
  // Moving a tag changes the quad's place but not its image, so nothing has to be drawn again.
  EXPECT_EQ(right.generation, twenty.generation) << "the same name and size keep the image";
}

TEST_F(ChatDrawing, FontLoadingRefusesEmptyHugeAndNonFontFilesAndKeepsTheFont) {
  FakeSource::Add(1);
  Attach(100);
  FakeSource::Add(2, "Ann", "hello");
  Attach(100);
  std::vector<uint32_t> before = Panel(1280, 720, 100.1);
  ASSERT_FALSE(before.empty());
  TempDir dir;
  hostenv::WriteFile(dir / "empty.ttf", "");
  hostenv::WriteFile(dir / "text.ttf", "this is not a font, only some words\n");
  std::string font = hostenv::ReadFile(kLatoBold);
  // Twelve bytes are just the header of a TrueType file: the start looks right, but no table
  // follows.
  hostenv::WriteFile(dir / "cut.ttf", font.substr(0, 12));
  {
    FILE *f = fopen((dir / "huge.ttf").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    fwrite(font.data(), 1, font.size(), f);
    // A real font stretched to one byte over 32 MiB, so its size is the reason for the refusal and
    // not its content.
    ASSERT_EQ(ftruncate(fileno(f), (32 << 20) + 1), 0);
    fclose(f);
  }
  hostenv::WriteFile(dir / "limit.ttf", font);
  // The same font at exactly 32 MiB, the largest size accepted; the bytes added at its end do no
  // harm.
  std::filesystem::resize_file(dir / "limit.ttf", 32 << 20);
  for (const char *name : {"empty.ttf", "text.ttf", "cut.ttf", "huge.ttf", "missing.ttf"})
    EXPECT_EQ(host_chat_load_font((dir / name).c_str()), 0) << name;
  EXPECT_EQ(host_chat_load_font(""), 0);
  EXPECT_EQ(host_chat_load_font(nullptr), 0);
  EXPECT_TRUE(host_chat_font_loaded());
  EXPECT_EQ(Panel(1280, 720, 100.1), before) << "the loaded font stays";
  EXPECT_EQ(host_chat_load_font((dir / "limit.ttf").c_str()), 1) << "32 MiB is allowed";
  // This also leaves the font from its usual path loaded for whatever test runs next.
  EXPECT_EQ(host_chat_load_font(kLatoBold), 1);
}

// ---- The chat's trace in the chat test program

// With NET_TEST_NAMES the chat traces the seat names and the lines that pop
// up; both come from other players, and reach standard error with their
// control bytes replaced.
TEST(ChatTrace, PeersNamesAndLinesReachTheLogWithoutControlBytes) {
  // The trace goes to standard error, so the chat runs in a program of its own whose output can be
  // searched afterwards.
  rebuilt::Program program(test_paths::kChathostProgram);
  const std::string lines = program.path("chat_lines.txt");
  // The file exists but is empty at the start, so there is no line for the chat to find when it
  // attaches.
  hostenv::WriteFile(lines, "");
  const pid_t pid = program.Start({"--no-launcher", testdata::TestRom("tone")},
                                  {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "QUILLFEN_RUN_FRAMES=300",
                                   "QUILLFEN_NET_TEST_NAMES=Al\x1b[31mice,Eve\x7f", "QUILLFEN_TEST_CHAT_LINES=" + lines});
  ASSERT_GT(pid, 0);
  // A line pops up (and is traced) only when it arrives after the chat attached.
  const bool attached = testtime::WaitUntil(
      [&] { return hostenv::ReadFile(program.path("stderr.txt")).find("chat: seat 1 named") != std::string::npos; },
      30, std::chrono::milliseconds(20));
  // The tab divides sender from text. The sender holds a terminal's set-title sequence, ESC ] up
  // to BEL, and the text one that clears the screen, ESC [2J. C2 9B is U+009B, a control character
  // of two bytes.
  hostenv::WriteFile(lines, "Bob\x1b]0;pwn\x07\thi\x1b[2J there\xC2\x9B\n");
  // The child is waited for before the attach is checked, so it is collected even when the attach
  // never came.
  const rebuilt::Result r = program.Wait(pid, 60);
  ASSERT_TRUE(attached) << r.err;
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  // Each control character becomes one question mark, the two-byte one included, while the
  // harmless rest of a sequence stays readable: ESC [31m is logged as ?[31m.
  for (const char *line : {"chat: seat 0 named \"Al?[31mice\"\n", "chat: seat 1 named \"Eve?\"\n",
                           "chat: name tag seat 0 shown (Al?[31mice)\n", "chat: line 1 from \"Bob?]0;pwn?\": hi?[2J there?\n"})
    EXPECT_NE(r.err.find(line), std::string::npos) << line << "\n" << r.err;
  // Searching the whole log catches a raw byte that got out in a line other than the four above.
  for (char c : {'\x1b', '\x07', '\x7f'}) EXPECT_EQ(r.err.find(c), std::string::npos) << (int)c << "\n" << r.err;
  EXPECT_EQ(r.err.find("\xC2\x9B"), std::string::npos) << r.err;
}

}  // namespace
