// The controller page and the home page's controller card drawn without a
// window: seat tabs and connection state, the deadzone slider's range, the
// pad profile buttons, and Auto Map over a virtual gamepad.
#include <SDL2/SDL.h>

#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/launcher_binds.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_controller.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_screens.h"
#include "launcher/launcher_settings.h"
#include "launcher_test_util.h"
#include "support/launcher_test_host.h"

namespace {

using launcherhost::FindLabel;
using launcherhost::HasLabel;
using launcherhost::HeadlessFrame;
using launchertest::ReadFile;
using launchertest::ScopedCwd;
using launchertest::TempDir;
using launchertest::WriteFile;

// The x positions of a label's appearances on one line (y).
std::vector<float> XsOn(const std::string &text, float y) {
  // Positions come back in the order the labels were logged, so the tab test can subtract
  // neighbours as left to right. The y values are compared exactly, which works for texts drawn on
  // one row.
  std::vector<float> xs;
  for (const launcherhost::Label &l : launcherhost::LastFrameLabels())
    if (l.text == text && l.y == y) xs.push_back(l.x);
  return xs;
}

int Count(const std::string &text) {
  int n = 0;
  // The comparison adds 1 for a match and 0 otherwise.
  for (const launcherhost::Label &l : launcherhost::LastFrameLabels()) n += l.text == text;
  return n;
}

// A model in an empty folder with its config.ini (and keybinds.ini) there.
struct Page {
  // The order of these members matters: the folder exists before cwd enters it, config is built
  // from dir, and host from config. Destruction runs in reverse, so cwd is undone before dir goes.
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  std::string config = dir / "config.ini";
  launcherhost::TestHost host{config};
  std::unique_ptr<LauncherModel> m = launchertest::NewModel();
  HeadlessFrame frame{1100, 880, launcher_theme_by_name(nullptr)};
  explicit Page(const std::string &config_text = "") {
    // The file has to be written before the settings are loaded below. With an empty text no
    // config.ini is written and the load runs without one.
    if (!config_text.empty()) WriteFile(config, config_text);
    launcher_settings_load(&host.settings, &host.descriptor);
    launcher_model_init(m.get(), &host.settings, &host.descriptor, nullptr);
    launcher_binds_load(m.get(), config.c_str(), nullptr);
    m->view = kLauncherViewController;
  }
  void Frames(int n) {
    for (int i = 0; i < n; i++) frame.Draw(m.get());
  }
  // Looks the label up in the last drawn frame, so draw at least once first. True means the label
  // was found and clicked, not that the page reacted: the profile test relies on clicks that
  // return true and change nothing.
  bool Click(const std::string &label) {
    float x = 0, y = 0;
    if (!FindLabel(label, &x, &y)) return false;
    frame.Click(m.get(), x + 8, y + 8);
    return true;
  }
  // Clicks the deadzone slider's right end.
  void ClickDeadzoneEnd() {
    float x = 0, y = 0;
    // A failed ASSERT leaves this helper alone; the calling test carries on.
    ASSERT_TRUE(FindLabel("Deadzone", &x, &y));
    // The slider begins after the label's text and one theme spacing. A click 239 pixels further
    // on lands at its right end, so the stored value becomes the maximum of the current range.
    const float start = x + ImGui::CalcTextSize("Deadzone").x + frame.theme.spacing_x;
    frame.Click(m.get(), start + 239, y + 8);
  }
};

TEST(ControllerCard, SeatTabsTitleAndConnection) {
  struct Case {
    int seats;
    int source;
    // Eight tabs of 71.5 with seven gaps of 4 fill the card's 600 exactly (572 + 28). Three tabs
    // stay at 120, although equal shares of the width would be about 197.
    float tab_width;  // 0: no tab row
    const char *state;
  } const kCases[] = {
      {1, 1, 0, "connected"},
      {8, 0, 71.5f, "not assigned"},
      {3, 1, 120, "connected"},
      {1, 2, 0, "no gamepad connected"},  // set to a gamepad, none there
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.seats);
    Page page;
    page.m->player_count = c.seats;
    page.m->netplay_offered = 0;
    page.m->settings.player_source[0] = c.source;
    page.frame.Resize(700, 600);
    // The labels checked below come from the last of these draws; the earlier ones let the layout
    // settle.
    for (int i = 0; i < 3; i++)
      page.frame.DrawWindow([&] {
        // The style is needed just while the child begins, so that the card gets the full 600 the
        // tab widths are worked out from. It is popped before the card draws, which keeps it from
        // reaching anything the card opens.
        ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
        ImGui::BeginChild("card", ImVec2(600, 560));
        ImGui::PopStyleVar();
        panel_controller_draw(page.m.get(), &page.frame.theme);
        ImGui::EndChild();
      });
    EXPECT_TRUE(HasLabel("PLAYER 1"));
    float tx = 0, ty = 0;
    ASSERT_TRUE(FindLabel("PLAYER", &tx, &ty));
    const std::vector<float> tabs = XsOn("PLAYER", ty);
    if (c.tab_width == 0) {
      EXPECT_EQ(Count("PLAYER"), 1) << "the title's word only";
    } else {
      ASSERT_EQ((int)tabs.size(), c.seats);
      // The step from tab to tab is the width plus the gap of 4: 75.5 for eight seats, 124 for
      // three.
      for (int i = 1; i < c.seats; i++) EXPECT_FLOAT_EQ(tabs[i] - tabs[i - 1], c.tab_width + 4) << i;
    }
    EXPECT_TRUE(HasLabel(c.state));
    // This needs HasLabel to compare whole labels: "connected" is also the end of "no gamepad
    // connected", and a substring match would fail the last case.
    for (const char *other : {"connected", "not assigned", "no gamepad connected"})
      if (strcmp(other, c.state) != 0) {
        EXPECT_FALSE(HasLabel(other)) << other;
      }
    EXPECT_FALSE(HasLabel("Analog") || HasLabel("D-Pad")) << "the SNES host offers no pad modes";
    EXPECT_TRUE(HasLabel("Configure"));
  }
}

// Clicking the right end reveals the slider's range. A stored 60 gives 100, and after 40 is stored
// and one frame drawn the same click gives 50.
TEST(ControllerPage, DeadzoneRangeFollowsTheStoredValueFromTheNextFrame) {
  Page page("[GamepadMap]\nDeadzone = 60\n");
  ASSERT_EQ(page.m->settings.player_deadzone[0], 60);
  page.Frames(3);
  page.ClickDeadzoneEnd();
  EXPECT_EQ(page.m->settings.player_deadzone[0], 100);
  launcher_model_set_deadzone(page.m.get(), 0, 40);
  page.Frames(1);
  page.ClickDeadzoneEnd();
  EXPECT_EQ(page.m->settings.player_deadzone[0], 50);
  // 51 still needs the wide range, 50 does not.
  for (int stored : {51, 50}) {
    launcher_model_set_deadzone(page.m.get(), 0, stored);
    page.Frames(1);
    page.ClickDeadzoneEnd();
    EXPECT_EQ(page.m->settings.player_deadzone[0], stored == 51 ? 100 : 50);
  }
}

TEST(ControllerPage, ProfileButtonsNeedAChosenPad) {
  Page page;
  // Written straight into the settings, so the seat has a gamepad source without a name or GUID to
  // file a profile under.
  page.m->settings.player_source[0] = 2;  // a pad, but none chosen
  page.Frames(3);
  for (const char *b : {"Save Profile", "Rename", "Delete Profile"}) ASSERT_TRUE(page.Click(b)) << b;
  page.Frames(2);
  EXPECT_FALSE(HasLabel("Display name for this controller:"));
  // The dot matters: a plain [Controller] heading does not match, while a profile's
  // [Controller.<guid>] section would.
  EXPECT_EQ(ReadFile(page.config).find("Controller."), std::string::npos) << ReadFile(page.config);

  launcher_model_set_source(page.m.get(), 0, 2, 0, "Pad", "03000000aaaa0000bbbb000000000000");
  page.Frames(2);
  ASSERT_TRUE(page.Click("Save Profile"));
  EXPECT_NE(ReadFile(page.config).find("[Controller.03000000aaaa0000bbbb000000000000]"), std::string::npos);
  ASSERT_TRUE(page.Click("Rename"));
  page.Frames(2);
  EXPECT_TRUE(HasLabel("Display name for this controller:"));
  // The prompt is closed and a frame drawn before the next click, so that Delete Profile is looked
  // up on the page without it.
  ASSERT_TRUE(page.Click("Cancel"));
  page.Frames(1);
  ASSERT_TRUE(page.Click("Delete Profile"));
  // Deleting is judged by the NameCustom = 0 row in the file, not by the section being gone.
  EXPECT_NE(ReadFile(page.config).find("NameCustom = 0"), std::string::npos) << ReadFile(page.config);
}

// A virtual gamepad on seat 1.
class ControllerAutoMap : public testing::Test {
 protected:
  // The page_ member is already built when this runs, so the model exists before the seat is given
  // its pad. An ASSERT that fails here skips the test body, but TearDown still runs.
  void SetUp() override {
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    // Zeroing the description leaves the optional callbacks null.
    SDL_VirtualJoystickDesc d = {};
    d.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
    d.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
    d.naxes = SDL_CONTROLLER_AXIS_MAX;
    d.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
    d.name = "virtual pad";
    // This is a device index, which is what SDL_JoystickOpen takes. It is not the instance id that
    // the seat is given below.
    const int index = SDL_JoystickAttachVirtualEx(&d);
    ASSERT_GE(index, 0) << SDL_GetError();
    pad_ = SDL_JoystickOpen(index);
    ASSERT_NE(pad_, nullptr);
    SDL_JoystickUpdate();
    g_pad_count = launcher_input_poll(g_pads, 8, 0);
    // The seat is taken from g_pads[0], so there must be exactly one pad for that entry to be the
    // virtual one.
    ASSERT_EQ(g_pad_count, 1);
    launcher_model_set_source(page_.m.get(), 0, 2, (int)g_pads[0].instance_id, g_pads[0].name, g_pads[0].guid);
  }
  void TearDown() override {
    // The pad list is global and outlives the fixture; without this the next test would start with
    // a stale count.
    g_pad_count = 0;
    launcher_input_shutdown();
    // Null when SetUp stopped before opening the pad.
    if (pad_) SDL_JoystickClose(pad_);
    // Runs from the back because detaching a device shifts the indices of those after it.
    for (int i = SDL_NumJoysticks() - 1; i >= 0; i--)
      if (SDL_JoystickIsVirtual(i)) SDL_JoystickDetachVirtual(i);
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  }
  void Hold(int button, bool down) {
    // Setting a virtual button just records the state; the update that follows makes it readable.
    SDL_JoystickSetVirtualButton(pad_, button, down);
    SDL_JoystickUpdate();
  }
  // What the launcher loop does with a pad button during a capture.
  void Bind(int button) {
    LauncherModel *m = page_.m.get();
    // The capture index has to be read while the capture is still running, so the bind comes
    // before the cancel that ends it.
    launcher_binds_set_pad_button(m, 1, m->capture_index, 1, button, 0);
    launcher_model_cancel_capture(m);
  }
  Page page_;
  SDL_Joystick *pad_ = nullptr;
};

TEST_F(ControllerAutoMap, EndsAfterTheTwelfthCaptureAndWaitsForRelease) {
  LauncherModel *m = page_.m.get();
  page_.Frames(3);
  ASSERT_TRUE(page_.Click("Auto Map All"));
  std::vector<int> order;
  // The limit of 40 steps keeps a stalled Auto Map from looping forever; the order check below
  // then fails on the short list. Steps that find no capture running are skipped but still
  // counted.
  for (int step = 0; step < 40 && (int)order.size() < 12; step++) {
    page_.Frames(1);
    if (!m->capture_active) continue;
    ASSERT_TRUE(m->capture_pad) << "a seat on a pad maps pad inputs";
    order.push_back(m->capture_index);
    // The pad still held after a capture: nothing starts until it is let go.
    Hold(SDL_CONTROLLER_BUTTON_A, true);
    // The same button goes to all twelve inputs, since the test is about the order of the captures
    // and not about what they bind.
    Bind(SDL_CONTROLLER_BUTTON_A);
    page_.Frames(2);
    EXPECT_FALSE(m->capture_active) << "capture " << order.size();
    EXPECT_TRUE(HasLabel("Auto Map - release the controller to continue"));
    Hold(SDL_CONTROLLER_BUTTON_A, false);
  }
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11}));
  // The button was let go after the twelfth capture, so nothing but the end of the sequence keeps
  // another from starting in these frames.
  page_.Frames(3);
  EXPECT_FALSE(m->capture_active) << "no thirteenth capture";
  EXPECT_TRUE(HasLabel("Auto Map All"));
}

TEST_F(ControllerAutoMap, ASeatOnTheConnectedPadShowsConnected) {
  // Page starts in the controller view; this switches to the home page, whose card shows the same
  // seat state.
  page_.m->view = kLauncherViewHome;
  page_.Frames(3);
  EXPECT_TRUE(HasLabel("connected"));
  EXPECT_FALSE(HasLabel("no gamepad connected"));
}

TEST_F(ControllerAutoMap, EscapeStopsItWithoutBinding) {
  LauncherModel *m = page_.m.get();
  page_.Frames(3);
  // Copied into a string so that a later change to the model's label cannot alter the value
  // compared against.
  const std::string before = m->pad_labels[0][0];
  ASSERT_TRUE(page_.Click("Auto Map All"));
  page_.Frames(1);
  ASSERT_TRUE(m->capture_active);
  // The loop cancels the capture on Escape and tells the page.
  launcher_model_cancel_capture(m);
  // Bind ends a capture with the same cancel call, and Auto Map then goes on to the next input.
  // This flag is what tells an Escape from a finished bind. It is global, so it is lowered again
  // after one frame.
  g_capture_escaped = true;
  page_.Frames(1);
  g_capture_escaped = false;
  page_.Frames(3);
  EXPECT_FALSE(m->capture_active);
  EXPECT_TRUE(HasLabel("Auto Map All"));
  EXPECT_EQ(std::string(m->pad_labels[0][0]), before);
}

// The optional regions the SNES host never shows, one case each.
TEST(ControllerPage, CameraRegionNeedsAnEnabledFeatureWithCameraControls) {
  struct Case {
    bool enabled, camera;
    int seat;
    bool shown;
  } const kCases[] = {{true, true, 0, true}, {true, true, 1, false}, {false, true, 0, false}, {true, false, 0, false}};
  for (const Case &c : kCases) {
    // Declared before the model so that it outlives the model holding its provider.
    launcherhost::FakeMods mods;
    mods.features = {launcherhost::FakeMods::MakeFeature("pkg.a", "plain", true),
                     launcherhost::FakeMods::MakeFeature("pkg.b", "voxel", c.enabled, false, c.camera)};
    auto m = launchertest::NewModel();
    m->profile = &kSystemProfileSnes;
    // With two seats, seat index 1 exists, so its missing region comes from the seat rule and not
    // from an index out of range.
    m->player_count = 2;
    m->mod_provider = mods.Provider();
    // Masked to the one bit, because the result also carries the bits of other regions.
    EXPECT_EQ((launcher_controller_regions(m.get(), c.seat) & kControllerRegionCamera) != 0, c.shown)
        << c.enabled << c.camera << c.seat;
  }
}

}  // namespace
