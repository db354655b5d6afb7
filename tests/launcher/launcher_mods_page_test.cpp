// The mods view in the headless frame over the test host's fake provider:
// the features page, the packages page and the ROM patch card.
#include <gtest/gtest.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>
#include <memory>
#include <string>

#include "host/host_hooks.h"
#include "host/host_test_env.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_mods.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_model_media.h"
#include "launcher/launcher_screens.h"
#include "launcher_test_util.h"
#include "mods/mod_runtime_internal.h"
#include "support/launcher_test_host.h"
#include "support/mod_fixtures.h"
#include "support/test_host.h"

namespace {

using launcherhost::FakeMods;
using launcherhost::FindLabel;
using launcherhost::HasLabel;
using launcherhost::HeadlessFrame;

// Drives the mods view without a window: a fake host, a launcher model over it, and a headless
// 1200 by 900 ImGui frame. A test fills host.mods first, calls Init, and then draws with Settle or
// Draw, which return the rendered text. ClickLabel works from the label positions of the frame
// drawn last, so a test has to draw before it clicks. The model is declared after the host and so
// is destroyed before it.
struct Fixture {
  launcherhost::TestHost host;
  std::unique_ptr<LauncherModel> m = launchertest::NewModel();
  HeadlessFrame frame{1200, 900, launcher_theme_by_name(nullptr)};
  bool mouse_down = false;

  void Init() {
    // The provider has to be in the descriptor before the model is initialized from it. Init
    // overwrites whatever provider was set, so a test that brings its own calls
    // launcher_model_init directly instead.
    host.descriptor.mod_provider = host.mods.Provider();
    launcher_model_init(m.get(), &host.settings, &host.descriptor, nullptr);
  }
  // One frame of the mods view; every text it rendered (up to the first
  // tooltip, whose window ends the log).
  std::string Draw() {
    std::string text;
    frame.DrawWindow([&] {
      ImGui::LogToBuffer();
      draw_mods_page(m.get(), &frame.theme);
      // The text is copied out before LogFinish, which clears ImGui's log buffer.
      text = GImGui->LogBuffer.c_str();
      ImGui::LogFinish();
    });
    return text;
  }
  // Two frames, so that children take their size and labels settle.
  std::string Settle() {
    Draw();
    return Draw();
  }
  void MoveTo(float x, float y) { ImGui::GetIO().MousePos = ImVec2(x, y); }
  // Presses and releases the left button at (x, y).
  void Click(float x, float y) {
    // Press and release take separate frames, since ImGui detects a click from the button's change
    // between frames. With both in one frame the widget would never see the button go down.
    MoveTo(x, y);
    ImGui::GetIO().MouseDown[0] = true;
    Draw();
    ImGui::GetIO().MouseDown[0] = false;
    Draw();
    // The pointer leaves the window and one more frame is drawn, so that no hover state or tooltip
    // is left to disturb the text and labels the test reads next.
    MoveTo(-100, -100);
    Draw();
  }
  // Clicks a label that passed the text hook in the last frame.
  void ClickLabel(const std::string &label) {
    float x = 0, y = 0;
    // This ASSERT returns from ClickLabel only. A missing label marks the test as failed, but the
    // test body goes on without the click.
    ASSERT_TRUE(FindLabel(label, &x, &y)) << label;
    // The offset of 6 pixels puts the pointer inside the label instead of on its corner.
    Click(x + 6, y + 6);
  }
};

// The id stays at the fake's default here, so a test that has to tell two like-named features
// apart sets it afterwards.
FakeMods::Feature Feature(const std::string &package, const std::string &name, const std::string &group,
                          bool enabled = false) {
  FakeMods::Feature f;
  f.package = package;
  f.name = name;
  f.group = group;
  f.enabled = enabled;
  return f;
}

size_t Count(const std::string &text, const std::string &what) {
  size_t n = 0;
  // The search resumes one character after each hit, so overlapping matches count too: "aa" is
  // found twice in "aaa".
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

// Compares first occurrences, and is false when either text is absent, so a passing check also
// proves that both were drawn.
bool Before(const std::string &text, const std::string &a, const std::string &b) {
  const size_t i = text.find(a), j = text.find(b);
  return i != std::string::npos && j != std::string::npos && i < j;
}

TEST(LauncherModsPage, FeaturesSortByGroupNameAndIdUnderGeneralFirst) {
  Fixture f;
  // The twins share package, name and group, which leaves the id as the only key that can order
  // them. Their versions make them distinguishable in the rendered text.
  FakeMods::Feature b = Feature("pkg.same", "Twin", "Audio"), a = Feature("pkg.same", "Twin", "Audio");
  b.id = "twin.b";
  b.version = "v-of-b";
  a.id = "twin.a";
  a.version = "v-of-a";
  // The provider's order is deliberately wrong: Video comes first, twin.b stands before twin.a and
  // the feature without a group is last. A list that kept this order would fail the checks below.
  f.host.mods.features = {Feature("pkg.z", "Zed", "Video"), b, a, Feature("pkg.y", "Loose", "")};
  f.Init();
  const std::string text = f.Settle();
  // "General" is the heading for the empty group. It sorts after "Audio" by name, so finding it
  // first shows that it has a place of its own.
  EXPECT_TRUE(Before(text, "General", "Audio")) << text;
  EXPECT_TRUE(Before(text, "Loose", "Audio"));
  EXPECT_TRUE(Before(text, "v-of-a", "v-of-b"));
  EXPECT_TRUE(Before(text, "v-of-b", "Video"));
  EXPECT_TRUE(Before(text, "Video", "Zed"));
}

TEST(LauncherModsPage, SearchOpensEveryGroupAndClearingRestoresHeaders) {
  Fixture f;
  f.host.mods.features = {Feature("pkg.a", "Loose end", ""), Feature("pkg.b", "Echo", "Audio")};
  f.Init();
  // With Echo in the detail pane, "Loose end" can come only from its list row, so its presence in
  // the text tells whether the General group is open.
  f.m->mod_feature_selection = 1;  // the detail pane shows Echo
  std::string text = f.Settle();
  ASSERT_NE(text.find("Loose end"), std::string::npos);
  f.ClickLabel("General");  // the player closes the General group
  text = f.Draw();
  EXPECT_EQ(text.find("Loose end"), std::string::npos) << text;
  EXPECT_NE(text.find("Echo"), std::string::npos);

  // "E" matches both features whatever the case: the capital in "Echo" and the small letter in
  // "Loose end". The search text is written straight into the model's buffer instead of being
  // typed.
  snprintf(f.m->mod_search, sizeof(f.m->mod_search), "%s", "E");
  text = f.Draw();
  EXPECT_NE(text.find("Loose end"), std::string::npos) << "a search opens every group";
  EXPECT_NE(text.find("Echo"), std::string::npos);

  f.m->mod_search[0] = 0;
  text = f.Draw();
  EXPECT_EQ(text.find("Loose end"), std::string::npos) << "General stays as the player left it";
  EXPECT_NE(text.find("Echo"), std::string::npos);

  snprintf(f.m->mod_search, sizeof(f.m->mod_search), "%s", "no such thing");
  text = f.Draw();
  // HasLabel looks at the labels of the frame just drawn, so it needs the Draw before it.
  EXPECT_TRUE(HasLabel("No matching features."));
}

// The detail pane shows only a feature the list shows: when the search
// hides the selected one, the selection follows the list to its first
// row, and while nothing matches the pane says so rather than keeping a
// feature the list no longer shows.
TEST(LauncherModsPage, TheDetailPaneShowsOnlyAFeatureTheListShows) {
  const struct {
    const char *search;
    // In the last case the hidden text is the bare prefix "From pkg.", which matches either
    // package, so the pane may show neither of them.
    std::string shown, hidden;
  } kCases[] = {
      {"", "From pkg.b", "From pkg.a"},
      {"Loose", "From pkg.a", "From pkg.b"},
      {"no such thing", "Install or select a feature to configure it.", "From pkg."},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.search);
    Fixture f;
    f.host.mods.features = {Feature("pkg.a", "Loose end", ""), Feature("pkg.b", "Echo", "Audio")};
    f.Init();
    f.m->mod_feature_selection = 1;  // Echo
    f.Settle();
    snprintf(f.m->mod_search, sizeof(f.m->mod_search), "%s", c.search);
    // Two frames are drawn, so a selection that moves while the page is being drawn has reached
    // the pane in the text that is checked.
    const std::string text = f.Settle();
    EXPECT_NE(text.find(c.shown), std::string::npos) << text;
    EXPECT_EQ(text.find(c.hidden), std::string::npos) << text;
  }
}

// The provider switches one feature at a time, so the page gets its all-or-nothing result by
// undoing the earlier switches when a later one is refused.
TEST(LauncherModsPage, DisableAllIsAllOrNothing) {
  Fixture f;
  FakeMods::Feature third = Feature("pkg", "Third", "", true);
  // The refusing feature comes last, so two features are already off when the refusal arrives and
  // there is something to roll back.
  third.refuse = true;
  third.refusal = "Third is needed by the arena pack.";
  f.host.mods.features = {Feature("pkg", "First", "", true), Feature("pkg", "Second", "", true), third};
  f.Init();
  f.Settle();
  f.ClickLabel("Disable all");
  for (const FakeMods::Feature &x : f.host.mods.features) EXPECT_TRUE(x.enabled) << x.name;
  // The status line carries the provider's own reason instead of a general message.
  EXPECT_STREQ(f.m->mod_status, "Third is needed by the arena pack.");
  // Each entry is package/name=new state. First and Second go off, Third refuses, and then the two
  // that changed come back on in reverse order. Third never changed, so it gets no second call.
  const std::vector<std::string> calls = {"pkg/First=0", "pkg/Second=0", "pkg/Third=0", "pkg/Second=1",
                                          "pkg/First=1"};
  EXPECT_EQ(f.host.mods.enable_calls, calls);
}

// Unlike Disable all, Enable all keeps what succeeded and goes on past a refusal.
TEST(LauncherModsPage, EnableAllCountsRefusals) {
  Fixture f;
  FakeMods::Feature refused = Feature("pkg", "C", "");
  refused.refuse = true;
  f.host.mods.features = {Feature("pkg", "A", ""), Feature("pkg", "B", ""), refused, Feature("pkg", "D", "")};
  f.Init();
  f.Settle();
  f.ClickLabel("Enable all");
  // Of the four features A, B and D go on and C refuses, which gives 3 and 1. The four calls
  // checked next show that D was still tried after the refusal and that nothing was undone.
  EXPECT_STREQ(f.m->mod_status,
               "3 feature(s) enabled, 1 could not be enabled (conflict or missing file). Changes apply on PLAY.");
  EXPECT_EQ(f.host.mods.enable_calls.size(), 4u);

  // A fresh C without the refusal takes the old one's place at index 2. A, B and D are already on,
  // so the second click adds one call to the four before it.
  refused = Feature("pkg", "C", "");
  f.host.mods.features[2] = refused;
  f.ClickLabel("Enable all");
  EXPECT_STREQ(f.m->mod_status, "All mod features enabled. Changes apply on PLAY.");
  EXPECT_EQ(f.host.mods.enable_calls.size(), 5u) << "only the one still off is switched on";
}

// The version stays at the fake's default, which the removal test below sees as "1.0.0".
FakeMods::Package Package(const std::string &id, const std::string &name, bool enabled = false) {
  FakeMods::Package p;
  p.id = id;
  p.name = name;
  p.enabled = enabled;
  return p;
}

RecompLauncherCModDiagnostic Problem(const char *message) {
  // The braces zero the other fields, and snprintf cuts a message that is too long while keeping
  // its terminator.
  RecompLauncherCModDiagnostic d{};
  snprintf(d.message, sizeof(d.message), "%s", message);
  return d;
}

TEST(LauncherModsPage, LoadProblemHeaderNeedsTheSlotsAndCountsInWords) {
  struct {
    bool slots;
    int problems;
    // Null means that no heading may appear. The first case has two problems but no slots to
    // report them through, so the page has to stay silent.
    const char *heading;
  } cases[] = {
      {false, 2, nullptr},
      {true, 0, nullptr},
      {true, 1, "1 mod package could not be loaded"},
      {true, 2, "2 mod packages could not be loaded"},
  };
  for (const auto &c : cases) {
    Fixture f;
    f.host.mods.packages = {Package("pkg.a", "Arena pack")};
    f.host.mods.load_problem_slots = c.slots;
    for (int i = 0; i < c.problems; i++) f.host.mods.load_problems.push_back(Problem("manifest.toml: no id"));
    f.Init();
    const std::string text = f.Settle();
    SCOPED_TRACE(::testing::Message() << c.slots << " " << c.problems);
    // Both sides are booleans, so this one check covers a heading that is missing as well as one
    // that should not be there.
    EXPECT_EQ(text.find("could not be loaded") != std::string::npos, c.heading != nullptr) << text;
    if (c.heading) {
      EXPECT_NE(text.find(c.heading), std::string::npos) << text;
      // Every problem carries the same message, so the number of hits equals the number of
      // problems listed.
      EXPECT_EQ(Count(text, "manifest.toml: no id"), (size_t)c.problems);
    }
  }
}

TEST(LauncherModsPage, WithoutFeatureSupportOnlyPackagesShow) {
  Fixture f;
  f.host.mods.features = {Feature("pkg.a", "Echo", "")};
  // One absent slot is enough for the provider to count as having no feature support, even though
  // it still holds a feature.
  f.host.mods.feature_set_option_slot = false;
  f.host.mods.packages = {Package("pkg.a", "Arena pack", true), Package("pkg.b", "Boss rush")};
  f.Init();
  std::string text = f.Settle();
  EXPECT_FALSE(HasLabel("Features"));
  EXPECT_FALSE(HasLabel("Installed packages"));
  EXPECT_NE(text.find("[enabled]"), std::string::npos) << text;
  EXPECT_NE(text.find("[disabled]"), std::string::npos);
  EXPECT_TRUE(HasLabel("Enabled"));
  // Mode 1 is the packages page. It is reached here without a click, since there is no features
  // page to switch from.
  EXPECT_EQ(f.m->mod_page_mode, 1);

  // With the slot, the switch shows and the features page comes first.
  f.host.mods.feature_set_option_slot = true;
  // The model is initialized again after the slot changes. The features page then comes first,
  // although the mode was 1 before.
  f.Init();
  text = f.Settle();
  EXPECT_TRUE(HasLabel("Features"));
  EXPECT_TRUE(HasLabel("Enable all"));
  f.ClickLabel("Installed packages");
  EXPECT_EQ(f.m->mod_page_mode, 1);
  text = f.Draw();
  // Where features can be switched one by one, the packages page drops both the state marks and
  // the switch for a whole package.
  EXPECT_EQ(text.find("[enabled]"), std::string::npos);
  EXPECT_FALSE(HasLabel("Enabled"));
}

TEST(LauncherModsPage, PackageSearchVersionsAndRemoval) {
  Fixture f;
  // Without the slot the view opens on the packages page, so no click is needed to get there.
  f.host.mods.feature_set_option_slot = false;
  FakeMods::Package a = Package("pkg.a", "Arena pack"), b = Package("pkg.b", "Boss rush");
  a.version = "2.0.0";
  a.versions = {"1.0.0", "2.0.0"};
  b.version = "7.7.7";
  f.host.mods.packages = {a, b};
  f.Init();
  std::string text = f.Settle();
  ASSERT_EQ(f.m->mod_package_selection, 0);
  // Two installed versions: the title and the combo's preview.
  EXPECT_EQ(Count(text, "2.0.0"), 3u) << text;  // list row, title, combo

  snprintf(f.m->mod_search, sizeof(f.m->mod_search), "%s", "nothing like it");
  text = f.Draw();
  EXPECT_TRUE(HasLabel("No matching packages."));
  // The list is empty, so the single hit is the title in the detail pane. The packages page keeps
  // a selection that the search hides, while the features page moves on to a row still listed.
  EXPECT_EQ(Count(text, "Arena pack"), 1u) << "the detail pane keeps the selected package";
  f.m->mod_search[0] = 0;

  // One version: no combo.
  f.m->mod_package_selection = 1;
  text = f.Settle();
  EXPECT_EQ(Count(text, "7.7.7"), 2u) << text;  // list row and title only

  // Remove the first package: the selection stays at 0.
  f.m->mod_package_selection = 0;
  f.Settle();
  f.ClickLabel("Remove");
  // The confirmation needs a frame of its own before the position of its Cancel button can be
  // looked up.
  f.Draw();
  float x = 0, y = 0;
  ASSERT_TRUE(FindLabel("Cancel", &x, &y));
  // The confirm button is found by its place to the right of Cancel: 110 pixels for the width of
  // Cancel, one item spacing, and 20 pixels more to land inside it.
  f.Click(x + 110 + ImGui::GetStyle().ItemSpacing.x + 20, y + 6);
  // The log entry is id@version, so this also shows that the version in use was removed and not
  // 1.0.0.
  EXPECT_EQ(f.host.mods.removed, std::vector<std::string>{"pkg.a@2.0.0"});
  EXPECT_EQ(f.m->mod_package_selection, 0);
  text = f.Draw();
  EXPECT_NE(text.find("Boss rush"), std::string::npos);

  // Removing a later package selects the one above it.
  f.host.mods.packages = {Package("pkg.a", "Arena pack"), Package("pkg.b", "Boss rush"),
                          Package("pkg.c", "Co-op")};
  f.m->mod_package_selection = 2;
  f.Settle();
  f.ClickLabel("Remove");
  f.Draw();
  ASSERT_TRUE(FindLabel("Cancel", &x, &y));
  f.Click(x + 110 + ImGui::GetStyle().ItemSpacing.x + 20, y + 6);
  EXPECT_EQ(f.host.mods.removed.back(), "pkg.c@1.0.0");
  // The selection moves from index 2 to index 1, which is Boss rush.
  EXPECT_EQ(f.m->mod_package_selection, 1);
}

// The mod runtime's own provider over packages written to a mods root.
TEST(LauncherModsPage, TheRuntimesProviderListsSwitchesAndRollsBack) {
  hostenv::TempDir root;
  const std::string body = "[[feature]]\nid = \"crumb\"\nname = \"Crumb trail\"\ngroup = \"Extras\"\n"
                           "default_enabled = false\n";
  // Two versions of one package lie side by side under the same root. Each manifest names the test
  // ROM's hash, the same one the runtime is initialized with below.
  modfix::WritePackage(root.path(), "test.plan", "1.0", modfix::Manifest("test.plan", "1.0", testhost::RomSha256(), body));
  modfix::WritePackage(root.path(), "test.plan", "2.0", modfix::Manifest("test.plan", "2.0", testhost::RomSha256(), body));
  modfix::WritePackage(root.path(), "test.other", "1",
                       modfix::Manifest("test.other", "1", testhost::RomSha256(),
                                        "[[feature]]\nid = \"other\"\nname = \"Other\"\ndefault_enabled = true\n"));
  ASSERT_EQ(snes_mod_runtime_initialize_c(root.path().c_str(), modfix::kGameId, testhost::RomSha256().c_str()), 1)
      << snes_mod_runtime_last_error_c();
  RecompLauncherCModProvider *p = snes_mod_runtime_launcher_provider_c();
  ASSERT_NE(p, nullptr);
  Fixture f;
  // Init is bypassed because it would put the fake provider back into the descriptor.
  f.host.descriptor.mod_provider = p;
  launcher_model_init(f.m.get(), &f.host.settings, &f.host.descriptor, nullptr);
  std::string text = f.Settle();
  // The runtime files a feature without a group under "General".
  EXPECT_TRUE(Before(text, "Extras", "General")) << text;
  // The runtime passes "General" as an ordinary group name, so it sorts after "Extras". Only an
  // empty group is moved to the front, as the sorting test above shows.
  EXPECT_TRUE(Before(text, "Crumb trail", "Other")) << text;

  f.ClickLabel("Enable all");
  EXPECT_STREQ(f.m->mod_status, "All mod features enabled. Changes apply on PLAY.");
  // The result is read back through the provider's own functions, so it is the runtime's state
  // that is checked and not just what the page drew.
  for (int i = 0; i < p->feature_count(p->user_data); i++) {
    RecompLauncherCModFeature feature{};
    ASSERT_EQ(p->feature_get(p->user_data, i, &feature), 1);
    EXPECT_EQ(feature.enabled, 1u) << feature.id;
  }

  // The packages page: two installed versions of test.plan give the
  // rollback combo; choosing 1.0 selects it.
  f.ClickLabel("Installed packages");
  // The selection is an index in the provider's order, so test.plan is looked up by id instead of
  // assuming its place.
  for (int i = 0; i < p->package_count(p->user_data); i++) {
    RecompLauncherCModPackage pkg{};
    if (p->package_get(p->user_data, i, &pkg) && strcmp(pkg.id, "test.plan") == 0) f.m->mod_package_selection = i;
  }
  text = f.Settle();
  // ImGui writes a combo's preview into the text log between braces, which tells it apart from the
  // same version in the list row and the title.
  EXPECT_EQ(Count(text, "{ 2.0 }"), 1u) << text;  // the combo's preview
  // The version is chosen through the provider's callback and not by a click in the combo. The
  // next frames have to pick the change up by themselves.
  ASSERT_EQ(p->select(p->user_data, "test.plan", "1.0"), 1);
  text = f.Settle();
  EXPECT_EQ(Count(text, "{ 1.0 }"), 1u) << text;
  // The runtime's state is global, so it is replaced with an empty one. Otherwise later tests
  // would start with packages from a folder that is deleted when this test ends.
  Quillfen::internal::state() = Quillfen::internal::Runtime{};
}

TEST(LauncherModsPage, RomPatchCardElidesALongPathAtTheFront) {
  Fixture f;
  f.host.descriptor.rom_patch_offered = 1;
  f.host.descriptor.rom_patch_cache_dir = "/tmp";
  f.Init();
  // Without a provider there are no packages or features, so an "Enabled" label could come only
  // from the patch card.
  f.m->mod_provider = nullptr;
  f.Settle();
  float x = 0, y = 0;
  // The position is kept for the hover at the end, since the chosen path is drawn where this text
  // stands now.
  ASSERT_TRUE(FindLabel("No patch selected", &x, &y));
  EXPECT_FALSE(HasLabel("Enabled"));

  std::string path = "/home/player/";
  // The path comes to 463 characters: 13 at the start, 18 folders of 24 each, and a file name of
  // 18.
  for (int i = 0; i < 18; i++) path += "a-very-long-folder-name/";
  path += "the-tail-of-it.ips";
  launcher_model_set_rom_patch(f.m.get(), path.c_str());
  const std::string text = f.Settle();
  // These are the three UTF-8 bytes of the ellipsis character. Sizes below count bytes, so all
  // three are subtracted.
  const std::string ellipsis = "\xE2\x80\xA6";
  const size_t at = text.find(ellipsis);
  ASSERT_NE(at, std::string::npos) << text;
  const size_t end = text.find('\n', at);
  const std::string shown = text.substr(at, end == std::string::npos ? std::string::npos : end - at);
  EXPECT_LT(shown.size(), path.size());
  // What follows the ellipsis has to equal the end of the path, byte for byte. With 60 bytes
  // shown, 57 remain after the ellipsis, and they are compared with the path from offset 406.
  EXPECT_EQ(path.compare(path.size() - (shown.size() - ellipsis.size()), std::string::npos,
                         shown.substr(ellipsis.size())),
            0)
      << shown;
  // Hovering shows the whole path as the tooltip (a window that ends the
  // frame's text log, so it is measured instead).
  f.MoveTo(x + 20, y + 4);
  f.Settle();
  // ImGui gives its first tooltip window this name. The window can still be found after it has
  // gone, so WasActive is checked as well.
  ImGuiWindow *tip = ImGui::FindWindowByName("##Tooltip_00");
  ASSERT_TRUE(tip && tip->WasActive);
  // The content is as wide as the whole path on one line, so the tooltip neither cuts nor wraps
  // it.
  EXPECT_FLOAT_EQ(tip->DC.CursorMaxPos.x - tip->DC.CursorStartPos.x, ImGui::CalcTextSize(path.c_str()).x);
}

}  // namespace
