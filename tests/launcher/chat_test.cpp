// The launcher's chat: emoji shown as sprites and turned back before text
// leaves, the chat panel of the room over the fake netplay table (ignored
// senders, sending, the notice of a refused send), the player menu, the
// "Ignored & Blocked" and "Report Message" dialogs, the chat in a real
// window under Xvfb, and the setup program's moderation list and flag sheet.
#include <SDL2/SDL.h>
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb/stb_image_write.h>

#include <string>
#include <vector>

#include "launcher/launcher_imgui_chat.h"
#include "launcher/launcher_screens.h"
#include "launcher/launcher_model.h"
#include "launcher/recomp_moderation.h"
#include "launcher_test_util.h"
#include "support/launcher_test_host.h"
#include "support/rebuilt_program.h"
#include "support/test_paths.h"
#include "support/testdata.h"

namespace {

using launcherhost::FindLabel;
using launcherhost::HasLabel;
using launcherhost::HeadlessFrame;
using launchertest::InChild;
using launchertest::ReadFile;
using launchertest::ScopedEnv;
using launchertest::TempDir;
using launchertest::WriteFile;

const std::string kGrin = "\xF0\x9F\x98\x80", kSprite0 = "\xEE\x80\x80", kReplacement = "\xEF\xBF\xBD";

std::string Display(const std::string &text, size_t size = 1024) {
  std::vector<char> out(size + 1, '#');
  emoji_display(text.c_str(), out.data(), size);
  return out.data();
}

std::string Restore(const std::string &text) {
  char out[1024];
  emoji_restore(text.c_str(), out);
  return out;
}

// The n-th emoji that stands alone (U+1F300 on, skipping the gaps), as UTF-8.
std::string Pictograph(int n) {
  static const uint32_t kBlocks[][2] = {{0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF}, {0x1F900, 0x1F9FF}};
  uint32_t cp = 0;
  for (const auto &b : kBlocks) {
    if (n <= (int)(b[1] - b[0])) {
      cp = b[0] + (uint32_t)n;
      break;
    }
    n -= (int)(b[1] - b[0]) + 1;
  }
  std::string s(4, 0);
  s[0] = (char)(0xF0 | (cp >> 18));
  s[1] = (char)(0x80 | ((cp >> 12) & 0x3F));
  s[2] = (char)(0x80 | ((cp >> 6) & 0x3F));
  s[3] = (char)(0x80 | (cp & 0x3F));
  return s;
}

TEST(ChatEmoji, RunsBecomeSpritesAndComeBack) {
  InChild([] {
    launcher_emoji_reset();
    // Without a sprite size, emoji stay text.
    EXPECT_EQ(Display("a " + kGrin), "a " + kGrin);
    EXPECT_TRUE(g_emoji_sprites.empty());
    g_emoji_px = 16;
    const std::string shown = Display("hi " + kGrin + " there " + kGrin);
    EXPECT_EQ(shown, "hi " + kSprite0 + " there " + kSprite0);
    ASSERT_EQ(g_emoji_sprites.size(), 1u);
    EXPECT_EQ(g_emoji_sprites[0].height, 16);
    EXPECT_EQ(g_emoji_sprite_bytes, (int64_t)g_emoji_sprites[0].width * 16 * 4);
    EXPECT_TRUE(g_emoji_atlas_dirty);
    EXPECT_EQ(Restore(shown), "hi " + kGrin + " there " + kGrin);
    // Sprite characters from outside are never shown as someone's sprite.
    EXPECT_EQ(Display("x" + kSprite0 + "\xEE\x8F\xBF" + "\xEE\x90\x80"), "x" + kReplacement + kReplacement + "\xEE\x90\x80");
    // A character past the known sprites is not restored.
    EXPECT_EQ(Restore("\xEE\x80\x81"), "\xEE\x80\x81");
    // Cut at the output's size, never inside a character.
    EXPECT_EQ(Display("ab" + kGrin, 5), "ab");
    EXPECT_EQ(Display("ab" + kGrin, 6), "ab" + kSprite0);
    EXPECT_EQ(Display("\xC3\xA9\xC3\xA9", 4), "\xC3\xA9");
    // Outside text shows as a log line would: control characters and bytes
    // that start no whole character as '?', line ends too.
    EXPECT_EQ(Display("Eve\x1b[2J\x07\nx\xC2\x9B\xFF\xC3" + kGrin), "Eve?[2J??x???" + kSprite0);
    // Restoring stops before a unit that would pass 1,023 bytes.
    EXPECT_EQ(Restore(std::string(1019, 'a') + kSprite0), std::string(1019, 'a') + kGrin);
    EXPECT_EQ(Restore(std::string(1020, 'a') + kSprite0), std::string(1020, 'a'));
  });
}

TEST(ChatEmoji, NewEmojiStayTextAfter1024Sprites) {
  InChild([] {
    launcher_emoji_reset();
    g_emoji_px = 8;
    for (int i = 0; i < 1024; i++) Display(Pictograph(i));
    ASSERT_EQ(g_emoji_sprites.size(), 1024u);
    EXPECT_EQ(Display(Pictograph(1200)), Pictograph(1200));
    EXPECT_EQ(g_emoji_sprites.size(), 1024u);
    // A known one still shows as its sprite.
    EXPECT_EQ(Display(Pictograph(0x100)), "\xEE\x84\x80");  // sprite 256
  });
}

// An edit of buf with the cursor at cursor, through the input callback.
std::string Edit(const std::string &buf, int cursor, int *cursor_out) {
  char text[256] = {};
  memcpy(text, buf.data(), buf.size());
  ImGuiInputTextCallbackData data;
  data.EventFlag = ImGuiInputTextFlags_CallbackEdit;
  data.Buf = text;
  data.BufTextLen = (int)buf.size();
  data.BufSize = sizeof(text);
  data.CursorPos = data.SelectionStart = data.SelectionEnd = cursor;
  EXPECT_EQ(emoji_input_callback(&data), 0);
  *cursor_out = data.CursorPos;
  EXPECT_EQ(data.SelectionStart, data.CursorPos);
  return text;
}

TEST(ChatEmoji, PastedEmojiBecomeSpritesWithTheCursorBehindThem) {
  InChild([] {
    ImGui::CreateContext();
    launcher_emoji_reset();
    g_emoji_px = 16;
    int cursor = -1;
    EXPECT_EQ(Edit("a" + kGrin + "bc", 5, &cursor), "a" + kSprite0 + "bc");
    EXPECT_EQ(cursor, 4);
    EXPECT_EQ(Edit("a" + kGrin + "bc", 7, &cursor), "a" + kSprite0 + "bc");
    EXPECT_EQ(cursor, 6);
    // Nothing to convert: left alone.
    EXPECT_EQ(Edit("plain", 2, &cursor), "plain");
    EXPECT_EQ(cursor, 2);
    ImGui::DestroyContext();
  });
}

// The room over a fake netplay table, drawn headless.
struct Room {
  TempDir dir;
  launcherhost::TestHost host;
  std::unique_ptr<LauncherModel> m = launchertest::NewModel();
  HeadlessFrame frame{1100, 880, launcher_theme_by_name(nullptr)};
  Room() {
    // A copy of the game, so that the room asks for none.
    const std::string rom = dir / "game.sfc";
    WriteFile(rom, launchertest::Cartridge());
    launcher_model_init(m.get(), &host.settings, &host.descriptor, rom.c_str());
    host.netplay.in_lobby = 1;
    m->netplay_mode = 2;
    recomp_moderation_load(dir.path().c_str());
    host.netplay.chat = {{"Ann", "m1", "acc-ann", "hello from ann", false, false},
                         {"me", "m2", "acc-me", "my line", true, false},
                         {"", "", "", "Ann joined", false, true},
                         {"Ann", "m3", "acc-ann", "again", false, false}};
  }
  void Draw(int frames = 2) {
    for (int i = 0; i < frames; i++) frame.Draw(m.get());
  }
  // Height of what the chat log drew in the last frame.
  float LogHeight() {
    for (ImGuiWindow *w : ImGui::GetCurrentContext()->Windows)
      if (strstr(w->Name, "##chat_log")) return w->DC.CursorMaxPos.y - w->DC.CursorStartPos.y;
    return -1;
  }
  void Click(const std::string &label) {
    float x = 0, y = 0;
    ASSERT_TRUE(FindLabel(label, &x, &y)) << label;
    frame.Click(m.get(), x + 8, y + 8);
    Draw();
  }
};

TEST(ChatPanel, IgnoredSendersVanishUntilRemovedAndOwnLinesStay) {
  Room r;
  r.Draw();
  const float all = r.LogHeight();
  EXPECT_TRUE(HasLabel("CHAT"));
  recomp_moderation_set("acc-ann", "Ann", 1);
  r.Draw();
  const float without_ann = r.LogHeight();
  EXPECT_LT(without_ann, all * 0.7f);
  EXPECT_GT(without_ann, all * 0.3f);  // the own line and the system line
  // Own lines are never hidden, even with the own account on the list.
  recomp_moderation_set("acc-me", "me", 2);
  r.Draw();
  EXPECT_EQ(r.LogHeight(), without_ann);
  recomp_moderation_set("acc-me", nullptr, 0);
  // "Remove" in the list brings Ann's lines back.
  r.m->moderation_list_open = 1;
  r.Draw();
  EXPECT_TRUE(HasLabel("Ignored & Blocked"));
  EXPECT_TRUE(HasLabel("Ignored"));
  r.Click("Remove");
  EXPECT_EQ(recomp_moderation_count(), 0);
  EXPECT_EQ(r.LogHeight(), all);
  EXPECT_TRUE(HasLabel("Nobody is ignored or blocked."));
  r.Click("Close");
  EXPECT_EQ(r.m->moderation_list_open, 0);
  EXPECT_FALSE(HasLabel("Nobody is ignored or blocked."));
}

// A hand-edited list may hold an id twice: each row's "Remove" removes
// that row.
TEST(ChatPanel, RemoveTakesTheClickedRowOfADuplicatedId) {
  for (const int clicked : {0, 1}) {
    SCOPED_TRACE(clicked);
    Room r;
    WriteFile(r.dir / "moderation.ini", "[ignored]\nacc-x = One\n[blocked]\nacc-x = Two\n");
    recomp_moderation_load(r.dir.path().c_str());
    r.m->moderation_list_open = 1;
    r.Draw();
    std::vector<launcherhost::Label> removes;
    for (const launcherhost::Label &l : launcherhost::LastFrameLabels())
      if (l.text == "Remove") removes.push_back(l);
    ASSERT_EQ(removes.size(), 2u);
    r.frame.Click(r.m.get(), removes[(size_t)clicked].x + 8, removes[(size_t)clicked].y + 8);
    r.Draw();
    ASSERT_EQ(recomp_moderation_count(), 1);
    char name[64];
    int level = 0;
    recomp_moderation_get(0, nullptr, 0, name, sizeof(name), &level);
    EXPECT_STREQ(name, clicked ? "One" : "Two");
    EXPECT_EQ(level, clicked ? 1 : 2);
  }
}

// In a child: the colour font is probed once per process.
TEST(ChatPanel, SendsTrimmedRestoredTextAndReportsARefusal) {
  InChild([] {
    Room r;
    g_emoji_px = 16;
    struct Case {
      std::string input;
      int result;
      std::vector<std::string> sent;
      std::string left, notice;
    } const kCases[] = {
        {"   ", 0, {}, "", ""},
        {"  hi  ", 0, {"hi"}, "", ""},
        {"a " + kGrin, 0, {"a " + kGrin}, "", ""},
        {"later", -1, {"later"}, "later", "Chat is not available in this room."},
    };
    for (const Case &c : kCases) {
      SCOPED_TRACE(c.input);
      r.host.netplay.chat_sent.clear();
      r.host.netplay.chat_send_result = c.result;
      r.m->lobby_notice[0] = 0;
      char shown[256];
      emoji_display(c.input.c_str(), shown, sizeof(shown));
      snprintf(r.m->lobby_chat_input, sizeof(r.m->lobby_chat_input), "%s", shown);
      r.Draw();
      r.Click("Send");
      EXPECT_EQ(r.host.netplay.chat_sent, c.sent);
      EXPECT_EQ(Restore(r.m->lobby_chat_input), c.left);
      EXPECT_STREQ(r.m->lobby_notice, c.notice.c_str());
    }
  });
}

// The player menu of a name drawn at the top left, opened with a right click.
struct Menu {
  launcherhost::TestHost host;
  std::unique_ptr<LauncherModel> m = launchertest::NewModel();
  HeadlessFrame frame{800, 600, launcher_theme_by_name(nullptr)};
  TempDir dir;
  std::string account = "acc-bob", message = "msg-1";
  ImVec2 name_at;
  Menu() {
    launcher_model_init(m.get(), &host.settings, &host.descriptor, nullptr);
    m->netplay_mode = 2;
    recomp_moderation_load(dir.path().c_str());
  }
  void Draw(float x = -1, float y = -1, int button = -1) {
    ImGuiIO &io = ImGui::GetIO();
    if (x >= 0) io.MousePos = ImVec2(x, y);
    for (int b = 0; b < 2; b++) io.MouseDown[b] = b == button;
    frame.DrawWindow([&] {
      ImGui::TextUnformatted("Bob");
      name_at = ImGui::GetItemRectMin();
      np_player_menu(m.get(), &frame.theme, account.c_str(), "Bob", message.c_str());
      draw_moderation_modals(m.get(), &frame.theme);
    });
  }
  void Open() {
    Draw();
    Draw(name_at.x + 4, name_at.y + 4, 1);
    Draw(name_at.x + 4, name_at.y + 4);
    Draw();
  }
  // Hovers (and clicks) the label in the open menu.
  void Press(const std::string &label, bool click) {
    float x = 0, y = 0;
    ASSERT_TRUE(FindLabel(label, &x, &y)) << label;
    Draw(x + 8, y + 6);
    Draw(x + 8, y + 6);
    if (!click) return;
    Draw(x + 8, y + 6, 0);
    Draw(x + 8, y + 6);
    Draw();
  }
};

TEST(PlayerMenu, SignedOutPlayersShowOnlyTheTwoLines) {
  Menu menu;
  menu.account = "";
  menu.Open();
  EXPECT_TRUE(HasLabel("Signed-out players cannot be ignored:"));
  EXPECT_TRUE(HasLabel("there is no account to remember."));
  EXPECT_FALSE(HasLabel("Ignore Player"));
  EXPECT_FALSE(HasLabel("Moderation list..."));
}

TEST(PlayerMenu, OpensOnlyOnline) {
  Menu menu;
  menu.m->netplay_mode = 1;
  menu.Open();
  EXPECT_FALSE(HasLabel("Ignore Player"));
  menu.m->netplay_mode = 2;
  menu.Open();
  EXPECT_TRUE(HasLabel("Ignore Player"));
}

TEST(PlayerMenu, IgnoreIsGreyedForABlockedPlayerAndBlockUnblocks) {
  Menu menu;
  menu.Open();
  menu.Press("Ignore Player", true);
  EXPECT_EQ(recomp_moderation_level("acc-bob"), 1);
  menu.Open();
  menu.Press("Block Player", true);
  EXPECT_EQ(recomp_moderation_level("acc-bob"), 2);
  menu.Open();
  menu.Press("Ignore Player", false);
  EXPECT_TRUE(HasLabel("Already blocked, which includes this"));
  menu.Press("Ignore Player", true);
  EXPECT_EQ(recomp_moderation_level("acc-bob"), 2);  // greyed: no change
  menu.Open();
  menu.Press("Block Player", true);
  EXPECT_EQ(recomp_moderation_level("acc-bob"), 0);
}

TEST(PlayerMenu, ReportSendsTheReasonKeyAndNoteForAMessageId) {
  Menu menu;
  menu.Open();
  menu.Press("Report Message...", true);
  EXPECT_EQ(menu.m->report_open, 1);
  EXPECT_STREQ(menu.m->report_message_id, "msg-1");
  menu.Draw();
  EXPECT_TRUE(HasLabel("Report Message"));
  menu.m->report_reason = 1;
  snprintf(menu.m->report_note, sizeof(menu.m->report_note), "rude");
  // Refused: the dialog stays with the status.
  menu.host.netplay.report_result = -1;
  menu.Press("Send Report", true);
  EXPECT_EQ(menu.m->report_open, 1);
  EXPECT_STREQ(menu.m->report_status, "Could not send the report. Are you still connected?");
  menu.host.netplay.report_result = 0;
  menu.Press("Send Report", true);
  ASSERT_EQ(menu.host.netplay.reports.size(), 2u);
  const auto &sent = menu.host.netplay.reports[1];
  EXPECT_EQ(sent.message_ids, std::vector<std::string>{"msg-1"});
  EXPECT_EQ(sent.reason, "hate_speech");
  EXPECT_EQ(sent.note, "rude");
  EXPECT_EQ(menu.m->report_open, 0);
  EXPECT_STREQ(menu.m->lobby_notice, "Report sent to the moderation queue.");
}

TEST(PlayerMenu, SendReportIsDisabledWithoutAMessageId) {
  Menu menu;
  menu.message = "";
  menu.Open();
  EXPECT_FALSE(HasLabel("Report Message..."));
  // The dialog opened for a line without an id cannot send.
  menu.m->report_open = 1;
  menu.m->report_message_id[0] = 0;
  menu.Draw();
  menu.Draw();
  menu.Press("Send Report", true);
  EXPECT_TRUE(menu.host.netplay.reports.empty());
  EXPECT_EQ(menu.m->report_open, 1);
}

// Pixels of the 😀 yellow in an RGB picture.
int YellowPixels(const std::vector<uint32_t> &image) {
  int n = 0;
  for (uint32_t p : image) {
    const int r = (int)(p >> 16 & 255), g = (int)(p >> 8 & 255), b = (int)(p & 255);
    if (r > 200 && g > 150 && b < 100) n++;
  }
  return n;
}

// Presses or releases Return in the launcher window. Dear ImGui 1.86 reads
// key states once a frame, so a press and its release go in separate frames.
void PushReturn(bool down) {
  SDL_Event e = {};
  e.key.type = down ? SDL_KEYDOWN : SDL_KEYUP;
  e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
  if (SDL_Window *w = SDL_GL_GetCurrentWindow()) e.key.windowID = SDL_GetWindowID(w);
  e.key.keysym.sym = SDLK_RETURN;
  e.key.keysym.scancode = SDL_SCANCODE_RETURN;
  SDL_PushEvent(&e);
}

// The text of the active input field ("" when none is active).
std::string ActiveInputText() {
  ImGuiContext &g = *ImGui::GetCurrentContext();
  if (!g.ActiveId || g.InputTextState.ID != g.ActiveId) return "";
  const ImGuiInputTextState &st = g.InputTextState;
  std::vector<char> utf8((size_t)st.CurLenW * 4 + 1);
  ImTextStrToUtf8(utf8.data(), (int)utf8.size(), st.TextW.Data, st.TextW.Data + st.CurLenW);
  return utf8.data();
}

TEST(ChatWindow, TypedEmojiAreSentAsTypedAndDrawnInColour) {
  REQUIRE_X_SERVER();
  TempDir dir;
  const std::string shot = dir / "chat.png";
  const std::string script = "wait:3;clicklabel:Message the lobby\xE2\x80\xA6;wait:2;text:hi " + kGrin +
                             " there;wait:20;text:   ;wait:20;shot:" + shot + ";quit";
  ScopedEnv env("ZEZ_SCRIPT", script.c_str()), audio("SDL_AUDIODRIVER", "dummy"),
      labels("ZEZ_LABEL_LOG", (dir / "labels.txt").c_str());
  const std::string out = InChild([&] {
    launcherhost::TestHost host;
    // Enter once the typed line shows its sprite, and again on the spaces.
    int stage = 0;
    host.netplay.on_chat_count = [&] {
      const std::string text = ActiveInputText();
      // The grin's sprite (the room's other emoji may have taken the first).
      char grin[16];
      emoji_display(kGrin.c_str(), grin, sizeof(grin));
      if ((stage == 0 && text == "hi " + std::string(grin) + " there") || (stage == 2 && text == "   ")) {
        PushReturn(true);
        stage++;
      } else if (stage == 1 || stage == 3) {
        PushReturn(false);
        stage++;
      }
    };
    host.netplay.in_lobby = 1;
    host.netplay.chat = {{"Ann " + kGrin, "m1", "acc-ann", "hello", false, false}};
    const std::string rom = dir / "game.sfc";
    WriteFile(rom, launchertest::Cartridge());
    host.Run(rom.c_str());
    EXPECT_EQ(stage, 4);
    EXPECT_EQ(host.netplay.chat_sent, std::vector<std::string>{"hi " + kGrin + " there"});
  });
  EXPECT_NE(out.find("[rui] color emoji backend: freetype; flags: provider"), std::string::npos) << out;
  EXPECT_NE(ReadFile(dir / "labels.txt").find("CHAT\n"), std::string::npos);
  int w = 0, h = 0;
  const std::vector<uint32_t> image = testdata::ReadPng(shot, &w, &h);
  ASSERT_GT(w, 0);
  // Ann's line, then the own line: each has its emoji in its own colours,
  // the one in Ann's coloured name too.
  for (int line = 0; line < 2; line++) {
    const int top = 160 + 26 * line;
    EXPECT_GT(YellowPixels(std::vector<uint32_t>(image.begin() + top * w, image.begin() + (top + 30) * w)), 40) << line;
  }
}

// A flag sheet of 26 x 26 cells, each 2 x 2, all drawn.
void WriteFlagSheet(const std::string &path) {
  std::vector<uint8_t> px(52 * 52 * 4, 255);
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  ASSERT_TRUE(stbi_write_png(path.c_str(), 52, 52, 4, px.data(), 52 * 4));
}

TEST(ChatWindow, SetupProgramLoadsTheListBesideItAndTheFlagSheet) {
  REQUIRE_X_SERVER();
  const std::string kNoSheet =
      "[rui] no flag sheet at assets/img/flags.png; flags fall back to the emoji provider";
  const std::string list = "# mine\n[blocked]\nacc-1 = Someone\n";
  for (bool sheet : {true, false}) {
    SCOPED_TRACE(sheet);
    rebuilt::Program program(test_paths::kSetupProgram);
    WriteFile(program.path("moderation.ini"), list);
    if (sheet) WriteFlagSheet(program.path("assets/img/flags.png"));
    const rebuilt::Result r = program.Run({"--launcher"}, {"ZEZ_SMOKE_FRAMES=3", "SDL_AUDIODRIVER=dummy"});
    EXPECT_TRUE(r.exited) << r.err;
    EXPECT_EQ(ReadFile(program.path("moderation.ini")), list);
    EXPECT_EQ(r.err.find(kNoSheet) == std::string::npos, sheet) << r.err;
    EXPECT_NE(r.err.find(sheet ? "flags: bundled sheet" : "flags: provider"), std::string::npos) << r.err;
  }
}

}  // namespace
