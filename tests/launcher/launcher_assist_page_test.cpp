// The Assist Tools and Credits pages: drawn without a window over a test
// descriptor, and reached by the script driver in a real window under
// xvfb-run, with and without a descriptor that offers them.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/launcher_imgui.h"
#include "launcher/launcher_model.h"
#include "launcher_test_util.h"
#include "support/launcher_test_host.h"
#include "support/rebuilt_program.h"
#include "support/testdata.h"

namespace {

using launcherhost::FindLabel;
using launcherhost::HasLabel;

// The credits test also compares this array by address, so its table must use this constant and
// not a copy of the text.
const char kNoCredits[] = "Credits have not been supplied for this title.";
const char *const kActions[] = {"Slow motion", "Refill"};

// Joins a test host, a model and a windowless frame. Init hands the model pointers into host, so
// host is declared first and is destroyed last.
struct Fixture {
  launcherhost::TestHost host;
  std::unique_ptr<LauncherModel> m = launchertest::NewModel();
  launcherhost::HeadlessFrame frame{1100, 880, launcher_theme_by_name(nullptr)};
  // The descriptor is set up by the test before Init.
  void Init(int view) {
    launcher_model_init(m.get(), &host.settings, &host.descriptor, nullptr);
    // Set after launcher_model_init so that the page under test is the one drawn, whatever view
    // the init chose.
    m->view = view;
  }
  // Fitted pages take their height from the frames before.
  void Draw() {
    for (int i = 0; i < 3; i++) frame.Draw(m.get());
  }
};

TEST(LauncherAssistPage, CreditsShowTheTextOrTheDefaultSentenceAndTheHomeRowOffersThem) {
  // A null and an empty text must behave alike: the page shows the stock sentence and the home row
  // offers no button.
  struct Case {
    const char *credits;
    const char *shown;
  } const kCases[] = {{nullptr, kNoCredits}, {"", kNoCredits}, {"Drawn by the Quillfen team.", "Drawn by the Quillfen team."}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.shown);
    Fixture f;
    f.host.descriptor.credits_text = c.credits;
    f.Init(kLauncherViewCredits);
    f.Draw();
    EXPECT_TRUE(HasLabel("CREDITS"));
    EXPECT_TRUE(HasLabel(c.shown));
    f.m->view = kLauncherViewHome;
    f.Draw();
    // This compares pointers, not text: shown is kNoCredits itself in the rows without credits, so
    // it tells whether the case supplied any.
    EXPECT_EQ(HasLabel("Credits"), c.shown != kNoCredits);
  }
}

TEST(LauncherAssistPage, SectionsFollowTheSpeedRangeAndTheOfferedBindings) {
  // Each section has its own condition. The speed section needs a range with some width, so 2..8
  // shows it while 4..4 and 0..0 hide it. The shortcuts need all three of bindings_in_settings, a
  // count above zero and action names; the rows take one away at a time.
  struct Case {
    int ff_min, ff_max;
    int bindings, count;
    bool labels;
    bool speed_shown, shortcuts_shown;
  } const kCases[] = {
      {0, 0, 0, 0, false, false, false},  // neither given: both 2
      {4, 4, 0, 0, false, false, false},
      {2, 8, 0, 2, true, true, false},
      {2, 8, 1, 0, true, true, false},   // bindings without actions: only the gap
      {0, 0, 1, 2, false, false, false}, // no action names
      {0, 0, 1, 2, true, false, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.ff_min << ".." << c.ff_max << " bindings " << c.bindings << " count "
                                    << c.count);
    Fixture f;
    f.host.descriptor.fast_forward_min = c.ff_min;
    f.host.descriptor.fast_forward_max = c.ff_max;
    f.host.descriptor.bindings_in_settings = c.bindings;
    f.host.descriptor.assist_count = c.count;
    // A null table together with a count of 2 checks that the page does not reach for names that
    // were not given.
    f.host.descriptor.assist_action_labels = c.labels ? kActions : nullptr;
    f.Init(kLauncherViewAssist);
    f.Draw();
    EXPECT_TRUE(HasLabel("ASSIST TOOLS / CHEATS"));
    EXPECT_TRUE(HasLabel("This optional host mode enables game-specific convenience features. The game window should "
                         "disclose when it is active."));
    EXPECT_EQ(HasLabel("FAST-FORWARD SPEED"), c.speed_shown);
    EXPECT_EQ(HasLabel("HOST SHORTCUTS"), c.shortcuts_shown);
  }
}

TEST(LauncherAssistPage, BindingsShowKeysAndChordsAndAClickListens) {
  Fixture f;
  // With the flag set, the bindings section is expected under the heading ASSIST CONTROLS; the
  // table test above, which does not set it, looks for HOST SHORTCUTS.
  f.host.descriptor.assist_flag = 1;
  f.host.descriptor.bindings_in_settings = 1;
  f.host.descriptor.assist_count = 2;
  f.host.descriptor.assist_action_labels = kActions;
  f.Init(kLauncherViewAssist);
  f.m->settings.assist_keys[0] = 4;                    // the A key
  // A pad chord is stored as 1000 plus a bit mask of buttons. Bits 0 and 1 make 3, so the value is
  // 1003 and the row reads "a + b".
  f.m->settings.assist_pads[0] = 1000 + (1 | 2);       // buttons 0 and 1 together
  f.Draw();
  EXPECT_TRUE(HasLabel("ASSIST CONTROLS"));
  EXPECT_TRUE(HasLabel("Slow motion"));
  EXPECT_TRUE(HasLabel("A"));
  EXPECT_TRUE(HasLabel("a + b"));
  EXPECT_TRUE(HasLabel("(unbound)"));
  EXPECT_TRUE(HasLabel("Reset Assist Controls"));
  EXPECT_FALSE(HasLabel("Listening... (Esc cancels, Backspace unbinds)"));
  // Enabling the switch writes 1.
  float x = 0, y = 0;
  ASSERT_TRUE(FindLabel("Enable Assist Tools / Cheats", &x, &y));
  // The label's position is its corner, so the click goes a few pixels inside to land on the
  // control.
  f.frame.Click(f.m.get(), x + 6, y + 6);
  EXPECT_EQ(f.m->settings.assist_enabled, 1);
  // Row 1's controller button: unbound, the last "(unbound)" drawn.
  std::vector<launcherhost::Label> labels = launcherhost::LastFrameLabels();
  const launcherhost::Label *pad = nullptr;
  // Labels come in drawing order and each match overwrites the one before. Both of row 1's buttons
  // are unbound, and the controller's is drawn after the key's.
  for (const auto &l : labels)
    if (l.text == "(unbound)") pad = &l;
  ASSERT_NE(pad, nullptr);
  f.frame.Click(f.m.get(), pad->x + 20, pad->y + 6);
  // The click only arms the capture: it records the row and that a pad button is wanted. The
  // prompt is looked for after another Draw.
  EXPECT_EQ(f.m->assist_capture, 1);
  EXPECT_EQ(f.m->capture_index, 1);
  EXPECT_EQ(f.m->capture_pad, 1);
  f.Draw();
  EXPECT_TRUE(HasLabel("[ press a button... ]"));
  EXPECT_TRUE(HasLabel("Listening... (Esc cancels, Backspace unbinds)"));
}

// The script driver selects the views by name: a descriptor that offers
// both pages shows them; this game's, which offers neither, their empty forms.
TEST(LauncherAssistPage, ScriptDriverReachesBothViewsWithAndWithoutAnOffer) {
  REQUIRE_X_SERVER();
  launchertest::TempDir dir;
  struct Case {
    // The forms without an offer are reached too, because the script names a view directly and
    // does not need a button leading to it.
    bool offered;
    const char *view;
    std::vector<std::string> shown;
  } const kCases[] = {
      {true, "assist_tools", {"ASSIST TOOLS / CHEATS", "FAST-FORWARD SPEED", "ASSIST CONTROLS", "a + b"}},
      {true, "credits", {"CREDITS", "Drawn by the Quillfen team."}},
      {false, "assist_tools", {"ASSIST TOOLS / CHEATS", "Enable Assist Tools / Cheats"}},
      {false, "credits", {"CREDITS", kNoCredits}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.view << (c.offered ? " offered" : ""));
    const std::string shot = dir / (std::string(c.view) + (c.offered ? "_offered.png" : ".png"));
    // The script runs in order: choose the view, wait, take the picture, quit. Without the quit,
    // Run would have nothing to end it. HOME points at the temporary folder to keep the user's own
    // files out of the run.
    launchertest::ScopedEnv script("ZEZ_SCRIPT", ("view:" + std::string(c.view) + ";wait:2;shot:" + shot + ";quit").c_str()),
        audio("SDL_AUDIODRIVER", "dummy"), home("HOME", dir.path().c_str());
    // The launcher runs in a child process. Labels are logged in that process's memory, so they
    // are checked inside the lambda; the parent checks the returned output and the picture on
    // disk.
    const std::string out = launchertest::InChild([&] {
      launcherhost::StartLabelLog();
      launcherhost::TestHost host;
      static const char *const kNames[] = {"Slow motion", "Refill"};
      // Unlisted elements are zero, which means unbound. The first is 1003, the chord that has to
      // show as "a + b".
      static const int32_t kPads[8] = {1000 + 3, 0};
      static const int32_t kKeys[8] = {4, 0};
      if (c.offered) {
        host.descriptor.assist_flag = 1;
        host.descriptor.bindings_in_settings = 1;
        host.descriptor.assist_count = 2;
        host.descriptor.assist_action_labels = kNames;
        host.descriptor.assist_key_defaults = kKeys;
        host.descriptor.assist_pad_defaults = kPads;
        host.descriptor.fast_forward_min = 2;
        host.descriptor.fast_forward_max = 8;
        host.descriptor.credits_text = "Drawn by the Quillfen team.";
      }
      // The run is expected to return 1 when the script quits it.
      EXPECT_EQ(host.Run(), 1);
      for (const std::string &label : c.shown) EXPECT_TRUE(launcherhost::HasLabel(label)) << label;
    });
    EXPECT_NE(out.find("[dbg] shot -> " + shot), std::string::npos) << out;
    int w = 0, h = 0;
    // Decoding the picture proves more than the log line does: a missing or broken file would come
    // back empty.
    EXPECT_FALSE(testdata::ReadPng(shot, &w, &h).empty());
  }
}

}  // namespace
