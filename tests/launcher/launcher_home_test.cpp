// The home page, the game card, the footer and the mod commit before play,
// drawn without a window over the test host's descriptor and fake tables.
#include <gtest/gtest.h>

#include <imgui.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "host/env_switch.h"
#include "host/sha256.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_commit.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_imgui_footer.h"
#include "launcher/launcher_imgui_home.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_screens.h"
#include "launcher_test_util.h"
#include "support/launcher_test_host.h"
#include "support/testdata.h"

namespace {

using launcherhost::FindLabel;
using launcherhost::HasLabel;
using launcherhost::HeadlessFrame;
using launchertest::ScopedEnv;
using launchertest::TempDir;
using launchertest::WriteFile;

// A model over the test host, with a frame of the given size. The host is declared before the
// model, so it is destroyed after it and the settings and descriptor handed to init stay valid
// throughout.
struct Fixture {
  launcherhost::TestHost host;
  std::unique_ptr<LauncherModel> m = launchertest::NewModel();
  std::unique_ptr<HeadlessFrame> frame;
  explicit Fixture(float width = 1100, float height = 880) {
    frame = std::make_unique<HeadlessFrame>(width, height, launcher_theme_by_name(nullptr));
    Init();
  }
  // Called by the constructor, and again by a test that changes the descriptor afterwards. It also
  // clears the ROM, so a test chooses its ROM after the last Init.
  void Init() {
    host.descriptor.mod_provider = host.mods.Provider();
    launcher_model_init(m.get(), &host.settings, &host.descriptor, nullptr);
    // No ROM remembered by other runs.
    launcher_model_set_rom(m.get(), nullptr);
  }
  // Two frames of one card or row (fit children take their height in the
  // second).
  void Draw(const std::function<void()> &body) {
    frame->DrawWindow(body);
    frame->DrawWindow(body);
  }
  const LauncherTheme *th() const { return &frame->theme; }
};

// Vertices drawn in colour c, left of x_limit.
int VerticesOf(const LauncherThemeColor &c, float x_limit = 1e9f) {
  // Colours are compared as packed values, so a vertex faded to another alpha is not counted. The
  // count covers the last frame drawn and is 0 when there is no draw data.
  const ImU32 want = launcher_imgui_u32(c);
  int n = 0;
  const ImDrawData *dd = ImGui::GetDrawData();
  for (int l = 0; dd && l < dd->CmdListsCount; l++)
    for (const ImDrawVert &v : dd->CmdLists[l]->VtxBuffer) n += v.col == want && v.pos.x < x_limit;
  return n;
}

TEST(LauncherHome, CardsStackBelow820UnitsAndStandSideBySideFrom820) {
  float x[2] = {0, 0};
  const float widths[2] = {819, 820};
  for (int i = 0; i < 2; i++) {
    Fixture f(widths[i], 880);
    f.Draw([&] { draw_home_page(f.m.get(), f.th(), widths[i]); });
    float y = 0;
    ASSERT_TRUE(FindLabel("No ROM loaded", &x[i], &y)) << widths[i];
  }
  // The headline is centred in the game card: the full width when stacked,
  // the 400-wide left column side by side.
  EXPECT_GT(x[0], 300);
  // In the 400-wide column the text is centred near 200 and so begins left of it. Stacked, the
  // centre is near 410 and the text begins beyond 300.
  EXPECT_LT(x[1], 200);
}

TEST(LauncherHome, FoldersBecomeFileUrls) {
  EXPECT_EQ(launcher_directory_path_url("/home/a b"), "file:///home/a%20b");
  // A drive path has no leading slash, so one is added to make the three after "file:".
  EXPECT_EQ(launcher_directory_path_url("C:/x"), "file:///C:/x");
  // The "." is dropped and ".." takes b with it, which leaves /a/c. The characters ~ _ - . are
  // kept as they are, unlike the space above.
  EXPECT_EQ(launcher_directory_path_url("/a/./b/../c~_-.d"), "file:///a/c~_-.d");
  TempDir dir;
  WriteFile(dir / "file.txt", "x");
  struct Case {
    std::string path;
    bool ok;
    std::string url_or_error;
  } const kCases[] = {
      {"", false, "No folder selected."},
      {dir / "file.txt", false, "The selected folder does not exist."},
      {dir / "missing", false, "The selected folder does not exist."},
      {dir.path(), true, launcher_directory_path_url(dir.path().c_str())},
  };
  for (const Case &c : kCases) {
    // Both strings start out filled, so the checks show that a success empties the error and a
    // failure empties the URL, rather than leaving old text behind.
    std::string url = "stale", error = "stale";
    EXPECT_EQ(launcher_directory_url(c.path.c_str(), &url, &error), c.ok) << c.path;
    EXPECT_EQ(c.ok ? url : error, c.url_or_error) << c.path;
    EXPECT_TRUE(c.ok ? error.empty() : url.empty()) << c.path;
  }
}

TEST(LauncherHome, ALongSaveNameIsCutAtItsEndBehindAnEllipsis) {
  Fixture f(600, 400);
  TempDir dir;
  // 196 letters and ".srm" make a name of 200 characters, far too long for a window 600 wide.
  const std::string name = std::string(196, 'a') + ".srm", path = dir / name;
  WriteFile(path, "save");
  f.m->sram_path_present = 1;
  // The model keeps only a pointer into path, so path must outlive the drawing.
  f.m->sram_path = path.c_str();
  f.Draw([&] { draw_save_row(f.m.get(), f.th()); });
  bool found = false;
  for (const launcherhost::Label &l : launcherhost::LastFrameLabels()) {
    if (l.text.rfind("aaaa", 0) != 0) continue;
    found = true;
    EXPECT_LT(l.text.size(), name.size());
    // The ellipsis is one character but three bytes in UTF-8, hence the last three bytes.
    EXPECT_EQ(l.text.substr(l.text.size() - 3), "\xE2\x80\xA6") << l.text;
  }
  EXPECT_TRUE(found);
  // Clear is there for an existing save only.
  EXPECT_TRUE(HasLabel("Clear"));
}

TEST(LauncherHome, GameCardHeadlineMarksTheVerifiedDumpInTheSuccessColour) {
  const std::string rom = testdata::TestRom("busy");
  const std::string bytes = launchertest::ReadFile(rom);
  uint8_t digest[32];
  // The digest is taken from the file itself, so the test holds whatever the ROM contains.
  sha256_compute(bytes.data(), bytes.size(), digest);
  for (bool expect : {false, true}) {
    SCOPED_TRACE(expect);
    Fixture f(1100, 880);
    if (expect) {
      f.host.descriptor.expected_sha256 = &digest;
      f.host.descriptor.expected_sha256_count = 1;
      // The constructor has already run Init without a digest, so the model is set up again to
      // take this one in. The ROM is set only after that, because Init clears it.
      f.Init();
    }
    launcher_model_set_rom(f.m.get(), rom.c_str());
    g_game_visible_h = 800;
    f.Draw([&] { panel_game_draw(f.m.get(), f.th()); });
    const std::string headline = expect ? "ROM verified" : "ROM not verified";
    float x = 0, y = 0;
    ASSERT_TRUE(FindLabel(headline, &x, &y));
    // The mark stands left of the headline: a tick only for the right dump.
    EXPECT_EQ(VerticesOf(f.th()->success, x - 3) > 0, expect);
    // Success and warning exclude each other: one of the two marks is drawn in either case, never
    // both.
    EXPECT_EQ(VerticesOf(f.th()->warning, x - 3) > 0, !expect);
  }
}

TEST(LauncherHome, WithoutBoxArtThePlaceholderCartridgeIsDrawn) {
  Fixture f(1100, 880);
  g_game_visible_h = 800;
  // The box art is a global shared with the other tests, so it is saved here and put back at the
  // end.
  const LauncherTexture saved = g_boxart;
  for (bool art : {true, false}) {
    g_boxart = art ? LauncherTexture{7, 200, 280} : LauncherTexture{0, 0, 0};
    f.Draw([&] { panel_game_draw(f.m.get(), f.th()); });
    // The placeholder is recognised by its colour, which the card draws only when there is no art.
    EXPECT_EQ(VerticesOf(f.th()->primary_active) > 0, !art) << art;
  }
  // Too little height: no art at all.
  g_game_visible_h = 200;
  // The loop ended with empty art, which drew the placeholder at a height of 800. At 200 the same
  // state draws none, so the height alone decides.
  f.Draw([&] { panel_game_draw(f.m.get(), f.th()); });
  EXPECT_EQ(VerticesOf(f.th()->primary_active), 0);
  g_boxart = saved;
}

// The game card keeps every text inside its height: the art gives way to a
// long answer of the Update button (an address in it included), so the
// links below it still show, and the answer's lines fit the card's width,
// every character drawn.
TEST(LauncherHome, TheUpdateAnswerStaysInsideTheGameCard) {
  const char kAnswer[] =
      "Updating needs the AppImage. Download the newest release from "
      "https://github.com/tessaline/TessalineQuillfen/releases";
  static const RecompLauncherCLink kLinks[2] = {
      {"Discord: online matches & news", "https://discord.gg/tessaline", nullptr, 1},
      {"Release notes & downloads (GitHub)", "https://github.com/tessaline/TessalineQuillfen/releases", nullptr, 0},
  };
  // Indexed by answered, so the two runs can be compared after the loop.
  int muted[2] = {0, 0};  // vertices of muted text without and with the answer
  for (bool answered : {false, true}) {
    SCOPED_TRACE(answered);
    Fixture f(1100, 880);
    f.m->links = kLinks;
    f.m->link_count = 2;
    f.m->update_label = "Update game";
    f.m->update_note = "Installed: v3.2.2. Checking for updates...";
    f.m->update_action = [](char *, size_t) -> int32_t { return 0; };
    // The answer is put straight into the model, as if the button had been pressed. The action
    // above is never called here.
    snprintf(f.m->update_result, sizeof(f.m->update_result), "%s", answered ? kAnswer : "");
    g_game_visible_h = 560;
    float top = 0, right = 0;
    // Each Draw is already two frames. Doing it twice gives the card four in which to settle,
    // since its layout depends on heights measured in earlier frames.
    for (int frame = 0; frame < 2; frame++)
      f.Draw([&] {
        // The card's top on the screen, taken before it is drawn. The link's position is a screen
        // position too, so the height used is the difference between them.
        top = ImGui::GetCursorScreenPos().y;
        panel_game_draw(f.m.get(), f.th());
        right = ImGui::GetItemRectMax().x;  // the card's
      });
    float x = 0, y = 0;
    ASSERT_TRUE(FindLabel("Release notes & downloads (GitHub)", &x, &y));
    // The link's button is 30 high, the card's padding below it.
    EXPECT_LE(y + 30 + ImGui::GetStyle().WindowPadding.y - top, g_game_visible_h);
    // Counting only up to the card's right edge must give the same number as counting everywhere.
    // A difference would mean muted text beyond the edge.
    EXPECT_EQ(VerticesOf(f.th()->text_muted, right + 1), VerticesOf(f.th()->text_muted)) << "inside the card";
    muted[answered] = VerticesOf(f.th()->text_muted);
  }
  // Every visible character of the answer is drawn (four vertices each):
  // none is cut off at the card's edge.
  int glyphs = 0;
  for (const char *p = kAnswer; *p; p++) glyphs += *p != ' ';
  // Muted text that both runs show, such as the update note, cancels out in the difference. Spaces
  // draw no vertices, so only the other characters are counted, at four vertices each.
  EXPECT_EQ(muted[1] - muted[0], 4 * glyphs);
}

// ---- Footer

TEST(LauncherFooter, LobbyBrowserBarFoldsIntoAMenuWhenNarrow) {
  // The widths sit on both sides of each limit. Without the invite button the bar needs 708, with
  // it 888, so the extra button costs 180.
  struct Case {
    int mode;
    bool invite;
    float width;
    bool compact;
  } const kCases[] = {{1, false, 708, false}, {1, false, 707, true},  {2, false, 708, false},
                      {2, true, 887, true},  {2, true, 888, false}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.mode << " " << c.invite << " " << c.width);
    // The window stays 1100 wide in each case. The bar folds by the width it is given, not by the
    // size of the window.
    Fixture f(1100, 300);
    f.m->view = kLauncherViewLobbyBrowser;
    f.m->netplay_mode = c.mode;
    // Cleared first, so that the cases without an invite do not depend on what Init put there.
    f.m->invite_accept_cb = nullptr;
    if (c.invite) f.m->invite_accept_cb = [](void *, const char *) -> int32_t { return 0; };
    f.Draw([&] { draw_footer(f.m.get(), f.th(), c.width); });
    EXPECT_EQ(HasLabel("Actions##np_footer"), c.compact);
    EXPECT_EQ(HasLabel("Network Settings"), !c.compact);
    // The callback alone is not enough: in the folded bar this button is not drawn directly even
    // when an invite can be accepted.
    EXPECT_EQ(HasLabel("Join from Invite"), !c.compact && c.invite);
  }
}

TEST(LauncherFooter, AutomatchLabelCountsTheTimeQueued) {
  Fixture f(1100, 300);
  f.m->view = kLauncherViewLobbyBrowser;
  f.m->netplay_mode = 2;
  f.host.netplay.automatch_state = 1;
  // 125 seconds are 2 minutes and 5 seconds, shown as 2:05 with the seconds padded to two digits.
  f.host.netplay.automatch_secs = 125;
  f.host.netplay.automatch_pool = 3;
  f.Draw([&] { draw_footer(f.m.get(), f.th(), 1000); });
  EXPECT_TRUE(HasLabel("\xE2\x9A\xA1 Queued 2:05"));
  EXPECT_TRUE(HasLabel("3 waiting"));
}

TEST(LauncherFooter, RoomStartSetsDelayAndPredictionFromTheGuestsLatencies) {
  // An unmeasured guest (-1) gets the same delay as one at 0 ms, which is 4. Where a prediction is
  // set it is the delay plus 4: 7 gives 11 and 10 gives 14. With "lockstep" no prediction is set
  // even though rollback is enabled.
  struct Case {
    const char *name;
    std::vector<int> guests;
    int rollback;
    const char *net_mode;  // null: unset
    int delay, prediction;  // prediction -1: not set
  } const kCases[] = {
      {"rollback", {40, 70}, 1, nullptr, 7, 11},
      {"delay", {40, 70}, 0, nullptr, 7, -1},
      {"lone guest at 0 ms", {0}, 0, nullptr, 4, -1},
      {"unmeasured guest", {-1}, 0, nullptr, 4, -1},
      {"600 ms", {300, 300}, 0, nullptr, 20, -1},
      {"lockstep", {40, 70}, 1, "lockstep", 7, -1},
      {"rollback, far guests", {150, 90}, 1, "rollback", 10, 14},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv mode("SNES_NET_MODE", c.net_mode);
    // The reset has to follow the change of the variable, so that this case reads its own mode and
    // not one remembered from the case before.
    env_switch_reset();
    Fixture f;
    // The first member is the one flagged true. The guests follow with false, and theirs are the
    // latencies the case varies.
    f.host.netplay.members = {{0, true}};
    for (int g : c.guests) f.host.netplay.members.push_back({g, false});
    f.m->rollback_enabled = (uint8_t)c.rollback;
    f.frame->DrawWindow([&] { lobby_start_match(f.m.get()); });
    EXPECT_EQ(f.host.netplay.rollback_set, c.rollback);
    EXPECT_EQ(f.m->input_delay, c.delay);
    // The delay kept in the model and the one handed to the netplay table must agree, or the room
    // would play with another delay than the launcher shows.
    EXPECT_EQ(f.host.netplay.delay_set, c.delay);
    EXPECT_EQ(f.host.netplay.prediction_set, c.prediction);
    EXPECT_EQ(f.host.netplay.ready_set, 1);
    EXPECT_EQ(f.host.netplay.start_calls, 1);
    EXPECT_STREQ(f.m->netplay_status, "Starting match\xE2\x80\xA6");
  }
  // The last ScopedEnv has put the variable back by now. This reset keeps its "rollback" from
  // reaching later tests.
  env_switch_reset();
}

// Hovers PLAY and draws the footer; false when PLAY was not drawn.
bool HoverPlay(Fixture &f) {
  auto body = [&] { draw_footer(f.m.get(), f.th(), 1000); };
  f.Draw(body);
  float x = 0, y = 0;
  if (!FindLabel("PLAY", &x, &y)) return false;
  // The button's place is known only after a first draw, so the mouse moves there now and the next
  // draw sees the hover. The offset leads from the label's reported position into the button.
  ImGui::GetIO().MousePos = ImVec2(x + 100, y + 20);
  f.Draw(body);
  return true;
}

TEST(LauncherFooter, PlayWithoutARomIsDisabledAndSaysWhy) {
  Fixture f(1100, 300);
  // The fixture has cleared the ROM, so PLAY is drawn but disabled, and the hover brings up the
  // reason.
  ASSERT_TRUE(HoverPlay(f));
  EXPECT_TRUE(HasLabel("Select a valid ROM first"));
  f.m->in_game = 1;
  f.Draw([&] { draw_footer(f.m.get(), f.th(), 1000); });
  EXPECT_TRUE(HasLabel("RESUME"));
  EXPECT_TRUE(HasLabel("QUIT GAME"));
  EXPECT_FALSE(HasLabel("NETPLAY"));
}

// Clicks PLAY with a ROM that may launch.
void ClickPlay(Fixture &f) {
  // The asserts in this helper return from the helper only. The calling test carries on, and its
  // own checks must then catch the missing click.
  launcher_model_set_rom(f.m.get(), testdata::TestRom("busy").c_str());
  ASSERT_TRUE(launcher_model_can_launch(f.m.get()));
  auto body = [&] { draw_footer(f.m.get(), f.th(), 1000); };
  f.Draw(body);
  float x = 0, y = 0;
  ASSERT_TRUE(FindLabel("PLAY", &x, &y));
  ImGuiIO &io = ImGui::GetIO();
  io.MousePos = ImVec2(x + 100, y + 20);
  // Press and release fall in separate frames, because an ImGui button acts on a release that
  // follows a press seen on the same button.
  io.MouseDown[0] = true;
  f.frame->DrawWindow(body);
  io.MouseDown[0] = false;
  f.frame->DrawWindow(body);
}

// ---- Commit before play

TEST(LauncherCommit, PlayCommitsTheSelectionOrShowsTheProviderError) {
  struct Case {
    const char *name;
    bool with_commit;
    int answer;
    bool preparation;  // the loop's preparation object exists
    int action, view;
  } const kCases[] = {
      {"no commit", false, 0, true, kLauncherActionLaunch, kLauncherViewHome},
      {"commit succeeds", true, 1, true, kLauncherActionLaunch, kLauncherViewHome},
      {"commit fails", true, 0, true, kLauncherActionNone, kLauncherViewMods},
      {"plain commit fails", true, 0, false, kLauncherActionNone, kLauncherViewHome},
      {"plain commit succeeds", true, 1, false, kLauncherActionLaunch, kLauncherViewHome},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Fixture f(1100, 300);
    // The commit reads its answer from c by reference, which is fine while the provider is used
    // within this turn of the loop.
    if (c.with_commit) f.host.mods.commit = [&c] { return c.answer; };
    f.host.mods.error = "Mod X needs a file.";
    // Init took the provider before the commit and error were set, so it is asked for again.
    f.m->mod_provider = f.host.mods.Provider();
    LauncherModPreparation prep;
    // The global points at a local object, so it must be cleared before prep goes out of scope.
    // That happens even when an assert ends ClickPlay early, since it returns here.
    s_launch_commit = c.preparation ? &prep : nullptr;
    ClickPlay(f);
    s_launch_commit = nullptr;
    EXPECT_EQ(f.host.mods.commit_calls, c.with_commit ? 1 : 0);
    EXPECT_EQ(f.m->action, c.action);
    // Both kinds of failed commit stop the launch and show the provider's error. Only with the
    // preparation object does the launcher also turn to the Mods page, while a plain commit stays
    // on the home page.
    EXPECT_EQ(f.m->view, c.view);
    EXPECT_STREQ(f.m->mod_status, c.answer || !c.with_commit ? "" : "Mod X needs a file.");
  }
}

// A provider that commits on the worker: the commit waits for release.
struct AsyncProvider {
  // Atomic because the test thread sets it while the worker waits on it. The commit counter is
  // shared between the same two threads.
  std::atomic<bool> release{false};
  std::atomic<int> commits{0};
  int prepare_answer = 0;
  uint64_t stamp = 1;
  int prepares = 0;
  RecompLauncherCModProvider table{};
  AsyncProvider() {
    // The table's callbacks find the provider through this pointer, so the object must not be
    // copied or moved once it is built.
    table.user_data = this;
    table.async_commit = 1;
    table.commit = [](void *u, const char *) -> int32_t {
      auto *p = static_cast<AsyncProvider *>(u);
      while (!p->release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      p->commits++;
      // Each commit is refused, so the tests can check that the error text reaches the preparation
      // object.
      return 0;
    };
    table.error = [](void *) -> const char * { return "The worker refused."; };
    table.prepare = [](void *u, const char *) -> int32_t {
      auto *p = static_cast<AsyncProvider *>(u);
      p->prepares++;
      // The tests use three kinds of answer: 1 means ready, 0 means a commit is needed, and
      // anything else, such as 7, is a failure.
      return p->prepare_answer;
    };
    table.prepare_stamp = [](void *u) -> uint64_t { return static_cast<AsyncProvider *>(u)->stamp; };
  }
};

void Finish(LauncherModPreparation &prep) {
  while (!prep.done.load(std::memory_order_acquire)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The join must come before the next start, since a std::thread that is still joinable cannot be
  // given a new thread. Clearing busy by hand then lets another launch be queued. The wait above
  // ends only once release is set, as the commit blocks until then.
  prep.worker.join();
  prep.busy = false;
}

TEST(LauncherCommit, AnAsynchronousProviderCommitsOnTheWorker) {
  AsyncProvider p;
  LauncherModPreparation prep;
  // Ready at once: no job.
  p.prepare_answer = 1;
  EXPECT_EQ(prep.launch(&p.table, 0, "/r.sfc"), kModPrepReady);
  EXPECT_FALSE(prep.busy);
  // A commit needed: queued, never twice at once, and in the in-game
  // launcher still answered at once.
  p.prepare_answer = 0;
  EXPECT_EQ(prep.launch(&p.table, 0, "/r.sfc"), kModPrepWorking);
  // launch only marks the job as pending. The worker begins with start(), which the test calls
  // itself.
  EXPECT_TRUE(prep.busy && prep.start_pending && prep.launch_after_commit);
  EXPECT_EQ(prep.launch(&p.table, 1, "/r.sfc"), kModPrepWorking);
  prep.start();
  // This does not depend on timing: the commit cannot return before release is set, so the job
  // cannot be done yet.
  EXPECT_FALSE(prep.done.load());
  p.release = true;
  Finish(prep);
  EXPECT_FALSE(prep.ok);
  EXPECT_STREQ(prep.commit_error, "The worker refused.");
  // The second launch, made while the first was still queued, added no commit of its own.
  EXPECT_EQ(p.commits, 1);
  // Without prepare, launch queues the commit straight away.
  p.table.prepare = nullptr;
  EXPECT_EQ(prep.launch(&p.table, 0, "/r.sfc"), kModPrepWorking);
  prep.start();
  // release is still true from before, so this commit does not wait.
  Finish(prep);
  EXPECT_EQ(p.commits, 2);
}

TEST(LauncherCommit, IdleCheckPreparesOncePerChangeAndNotAfterAFailure) {
  AsyncProvider p;
  LauncherModPreparation prep;
  p.prepare_answer = 1;
  // Neither refusal uses up the change: the first call outside a game and with a ROM still
  // prepares.
  EXPECT_EQ(prep.prepare_if_changed(&p.table, 1, "/r.sfc"), kModPrepNothing) << "in-game";
  EXPECT_EQ(prep.prepare_if_changed(&p.table, 0, ""), kModPrepNothing) << "no ROM";
  EXPECT_EQ(prep.prepare_if_changed(&p.table, 0, "/r.sfc"), kModPrepReady);
  EXPECT_EQ(prep.prepare_if_changed(&p.table, 0, "/r.sfc"), kModPrepNothing) << "unchanged";
  p.stamp = 2;
  EXPECT_EQ(prep.prepare_if_changed(&p.table, 0, "/r.sfc"), kModPrepReady);
  // Five calls so far but only two preparations: the first for /r.sfc and the one for stamp 2.
  EXPECT_EQ(p.prepares, 2);
  // A refused preparation is not retried until the ROM changes; PLAY tries.
  p.stamp = 3;
  p.prepare_answer = 7;
  EXPECT_EQ(prep.prepare_if_changed(&p.table, 0, "/r.sfc"), kModPrepFailed);
  EXPECT_STREQ(prep.preparation_error, "The worker refused.");
  p.stamp = 4;
  // The new stamp alone would call for a preparation, but the failure before it holds this one
  // back.
  EXPECT_EQ(prep.prepare_if_changed(&p.table, 0, "/r.sfc"), kModPrepNothing);
  EXPECT_EQ(prep.prepare_if_changed(&p.table, 0, "/s.sfc"), kModPrepFailed);
  EXPECT_EQ(prep.launch(&p.table, 0, "/s.sfc"), kModPrepFailed);
  // The two from before, the refused one for /r.sfc, the one for /s.sfc and the one from launch
  // make five. launch tries again even though /s.sfc has just failed.
  EXPECT_EQ(p.prepares, 5);
}

}  // namespace
