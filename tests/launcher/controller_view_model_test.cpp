// What the controller page shows without drawing it: gamepad code labels and
// the optional regions of a seat.
#include "launcher/launcher_imgui_controller.h"

#include <gtest/gtest.h>

#include <string>

#include "launcher/launcher_model.h"
#include "launcher/launcher_model_profiles.h"
#include "launcher_test_util.h"

namespace {

TEST(ControllerViewLabels, CodesOfButtonsAxesAndChords) {
  const struct {
    // Codes below 1 are unbound, and 1 to 99 are an SDL button plus one, so 5 is button 4. From
    // 100 each axis takes two codes, minus then plus: 110 is axis 5, the right trigger, minus.
    // Above 1000 the rest is a bit mask of buttons, named from the lowest bit up, whatever order
    // the case lists them in.
    int code;
    const char *label;
  } kCases[] = {
      {0, "(unbound)"},       {-5, "(unbound)"},
      {1, "a"},               {5, "select"},          // back
      {8, "l3"},              {9, "r3"},              {10, "l1"},           {11, "r1"},
      {12, "dpup"},           {99, "button"},         // no SDL button 98
      {100, "leftx-"},        {101, "leftx+"},        {110, "righttrigger-"}, {111, "righttrigger+"},
      {112, "axis-"},         {999, "axis+"},
      {1000, "(unbound)"},    {1000 + (1 << 4 | 1 << 0), "a + select"},
      {1000 + (1 << 9 | 1 << 6 | 1 << 11), "start + l1 + dpup"},
  };
  for (const auto &c : kCases) {
    char out[32];
    settings_pad_label(c.code, out, sizeof(out));
    EXPECT_STREQ(out, c.label) << "code " << c.code;
  }
  // Eight bytes hold "l1 + r1" exactly, seven characters and the terminator. The longer chord is
  // cut after seven, which leaves the trailing space.
  char small[8];
  settings_pad_label(1000 + (1 << 9 | 1 << 10), small, sizeof(small));
  EXPECT_STREQ(small, "l1 + r1");
  settings_pad_label(1000 + (1 << 13 | 1 << 14), small, sizeof(small));
  EXPECT_STREQ(small, "dpleft ") << "cut to the buffer";
  // A button outside SDL's range gets the same general name as code 99.
  EXPECT_STREQ(settings_pad_button_label(-1), "button");
}

// The SNES host offers none of the optional regions; each is shown by its
// own capability, for the seat it belongs to.
TEST(ControllerViewRegions, EachOptionalRegionFollowsItsCapability) {
  // The expected sets are compared whole, so an extra region fails a case as much as a missing
  // one. Two pak ports cover seats 0 and 1 but not 2, and the mouse needs its seat on the
  // keyboard. Hiding the bindings also takes away the light gun and assist regions, while motion
  // stays.
  const struct {
    const char *what;
    void (*set)(LauncherModel *m);
    int seat;
    unsigned regions;
  } kCases[] = {
      {"snes", [](LauncherModel *) {}, 0, kControllerRegionBindings},
      {"pak port", [](LauncherModel *m) { m->pak_port_count = 2; }, 1,
       kControllerRegionPak | kControllerRegionBindings},
      {"beyond the pak ports", [](LauncherModel *m) { m->pak_port_count = 2; }, 2, kControllerRegionBindings},
      {"mouse, seat on the keyboard",
       [](LauncherModel *m) { m->mouse_offered = 1, m->settings.player_source[1] = 1; }, 1,
       kControllerRegionMouse | kControllerRegionBindings},
      {"mouse, seat on a pad", [](LauncherModel *m) { m->mouse_offered = 1, m->settings.player_source[1] = 2; }, 1,
       kControllerRegionBindings},
      {"motion on seat 1", [](LauncherModel *m) { m->gyro_offered = 1; }, 0,
       kControllerRegionMotion | kControllerRegionBindings},
      {"motion on seat 2", [](LauncherModel *m) { m->gyro_offered = 1; }, 1, kControllerRegionBindings},
      {"light gun", [](LauncherModel *m) { m->zapper_offered = 1; }, 3,
       kControllerRegionLightGun | kControllerRegionBindings},
      {"assist actions", [](LauncherModel *m) { m->assist_count = 2; }, 0,
       kControllerRegionAssist | kControllerRegionBindings},
      {"hidden bindings",
       [](LauncherModel *m) { m->bindings_panel_hidden = 1, m->zapper_offered = 1, m->assist_count = 2, m->gyro_offered = 1; },
       0, kControllerRegionMotion},
  };
  for (const auto &c : kCases) {
    // A new model for each case keeps one case's capabilities out of the next.
    auto m = launchertest::NewModel();
    m->profile = &kSystemProfileSnes;
    // Five seats keep every seat index used here, up to 3, within range.
    m->player_count = 5;
    c.set(m.get());
    EXPECT_EQ(launcher_controller_regions(m.get(), c.seat), c.regions) << c.what;
  }
  // Without a model the result is empty, lacking even the bindings region.
  EXPECT_EQ(launcher_controller_regions(nullptr, 0), 0u);
}

}  // namespace
