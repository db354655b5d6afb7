// Settings operations: cycles and their values outside the lists, labels,
// the renderer choice, graphics-preset tracking and restoring defaults.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher_test_util.h"

namespace {

using launchertest::NewModel;

// A zeroed model on the SNES profile that offers every switched setting.
std::unique_ptr<LauncherModel> OfferingModel() {
  // Fields not set here stay zero, so aspect_mask offers no aspect and adaptive_view_offered is
  // off until a test sets them.
  auto m = NewModel();
  m->profile = &kSystemProfileSnes;
  // An operation whose setting is not offered leaves the model alone, so without these flags the
  // tables below would see unchanged values.
  m->rewind_offered = m->vsync_offered = m->fmv_filter_offered = m->scanlines_offered = 1;
  m->renderer_offered = m->widescreen_offered = 1;
  return m;
}

using Field = int32_t *(*)(RecompLauncherCSettings &);
using Op = void (*)(LauncherModel *);

// One row of the cycle table. The op runs once per entry of after on the same model, so each
// expected value is also the starting point of the next call.
struct CycleCase {
  const char *what;
  Op op;
  // Returns the address of the setting, so one loop can both store the starting value and read the
  // result. The lambdas capture nothing and therefore convert to this plain pointer type.
  Field field;
  int before;
  std::vector<int> after;  // the value after each call
  // Bit n offers display aspect n: 0b101 offers 0 and 2 and leaves out 1. Rows about other
  // settings pass 0.
  uint32_t aspect_mask;
};

TEST(LauncherSettings, CyclesTable) {
  const Field freq = [](RecompLauncherCSettings &s) { return &s.audio_freq; };
  const Field interval = [](RecompLauncherCSettings &s) { return &s.rewind_interval; };
  const Field aspect = [](RecompLauncherCSettings &s) { return &s.display_aspect; };
  const Field deadzone = [](RecompLauncherCSettings &s) { return &s.player_deadzone[0]; };
  // A start outside a list does not always lead to its first entry. Rewind interval 7 goes to 30
  // because it counts as 15, the same value its label shows, and depth 60 counts as 50 and goes to
  // 100. A deadzone of 47 moves up to 50, while 80 wraps to 0. With an empty aspect mask the value
  // stays where it is.
  const CycleCase kCases[] = {
      {"rate outside the list", launcher_model_cycle_freq, freq, 22050, {32000, 44100}, 0},
      {"rate 32040", launcher_model_cycle_freq, freq, 32040, {32000, 44100, 48000, 32040}, 0},
      {"rewind interval", launcher_model_cycle_rewind_interval, interval, 15, {30, 1, 4}, 0},
      {"rewind interval outside", launcher_model_cycle_rewind_interval, interval, 7, {30}, 0},
      {"rewind depth outside", launcher_model_cycle_rewind_depth,
       [](RecompLauncherCSettings &s) { return &s.rewind_depth; }, 60, {100, 150}, 0},
      {"aspect without 16:9", launcher_model_cycle_aspect, aspect, 0, {2, 0}, 0b101},
      {"aspect all three", launcher_model_cycle_aspect, aspect, 0, {1, 2, 0}, 0b111},
      {"aspect, empty mask", launcher_model_cycle_aspect, aspect, 1, {1}, 0},
      {"deadzone", launcher_model_cycle_deadzone_pct, deadzone, 47, {50, 0, 5}, 0},
      {"deadzone above 50", launcher_model_cycle_deadzone_pct, deadzone, 80, {0}, 0},
      {"window width outside", launcher_model_cycle_window_size,
       [](RecompLauncherCSettings &s) { return &s.window_width; }, 1000, {1280, 1600, 1920, 960}, 0},
      {"scale", [](LauncherModel *m) { launcher_model_cycle_scale(m); },
       [](RecompLauncherCSettings &s) { return &s.window_scale; }, 5, {6, 1, 2}, 0},
      {"interp fps", launcher_model_cycle_interp_fps, [](RecompLauncherCSettings &s) { return &s.interp_fps; }, 7,
       {90, 120}, 0},
      {"vsync", launcher_model_cycle_vsync, [](RecompLauncherCSettings &s) { return &s.vsync; }, 0, {2, 3, 1}, 0},
      {"antialias 3", launcher_model_cycle_aa, [](RecompLauncherCSettings &s) { return &s.antialias; }, 3, {0, 2}, 0},
      {"supersampling 0", launcher_model_cycle_supersampling,
       [](RecompLauncherCSettings &s) { return &s.supersampling; }, 0, {2, 3, 4, 1}, 0},
      {"fullscreen below 0", launcher_model_cycle_fullscreen,
       [](RecompLauncherCSettings &s) { return &s.fullscreen; }, -1, {1, 2, 0}, 0},
      {"fmv filter", launcher_model_cycle_fmv_filter, [](RecompLauncherCSettings &s) { return &s.fmv_filter; }, 9,
       {1, 2}, 0},
  };
  for (const CycleCase &c : kCases) {
    // A fresh model for each row keeps one row's settings from leaking into the next.
    auto m = OfferingModel();
    m->aspect_mask = c.aspect_mask;
    *c.field(m->settings) = c.before;
    for (size_t i = 0; i < c.after.size(); i++) {
      c.op(m.get());
      // Calls are numbered from 1 in the message, to match the order of the values in the row.
      EXPECT_EQ(*c.field(m->settings), c.after[i]) << c.what << ", call " << i + 1;
    }
  }
  // The deadzone cycle moves both first entries.
  auto m = OfferingModel();
  // The first entry is 0 from the zeroed model and the second starts at 3, so finding 5 there
  // shows that the one call wrote it too.
  m->settings.player_deadzone[1] = 3;
  launcher_model_cycle_deadzone_pct(m.get());
  EXPECT_EQ(m->settings.player_deadzone[1], 5);
}

// Labels are read without running a cycle first, so these rows show how a stored value is
// displayed even when it is not in its list.
TEST(LauncherSettings, LabelsTable) {
  struct LabelCase {
    const char *what;
    void (*set)(LauncherModel *);
    const char *(*label)(const LauncherModel *);
    const char *want;
  };
  // The height follows from width and aspect, rounded down: 1920 * 9 / 21 is 822.86 and shows as
  // 822. A missing width shows as 960, which at 4:3 gives 720. Values above a range show its last
  // entry: deadzone 70 as 50%, supersampling 9 as 4x, aspect 5 as 21:9.
  const LabelCase kCases[] = {
      {"1920 at 21:9", [](LauncherModel *m) { m->settings.window_width = 1920, m->settings.display_aspect = 2; },
       launcher_model_window_size_label, "1920 \xC3\x97 822"},
      {"1280 at 16:9", [](LauncherModel *m) { m->settings.window_width = 1280, m->settings.display_aspect = 1; },
       launcher_model_window_size_label, "1280 \xC3\x97 720"},
      {"no width", [](LauncherModel *m) { m->settings.window_width = 0; }, launcher_model_window_size_label,
       "960 \xC3\x97 720"},
      {"interval outside", [](LauncherModel *m) { m->settings.rewind_interval = 7; },
       launcher_model_rewind_interval_label, "15"},
      {"interval 30", [](LauncherModel *m) { m->settings.rewind_interval = 30; },
       launcher_model_rewind_interval_label, "30"},
      {"antialias 3", [](LauncherModel *m) { m->settings.antialias = 3; }, launcher_model_aa_label, "On"},
      {"deadzone 70", [](LauncherModel *m) { m->settings.player_deadzone[0] = 70; },
       launcher_model_deadzone_pct_label, "50%"},
      {"supersampling 9", [](LauncherModel *m) { m->settings.supersampling = 9; },
       launcher_model_supersampling_label, "4x"},
      {"widescreen switch", [](LauncherModel *m) { m->settings.widescreen = 1; }, launcher_model_view_mode_label,
       "16:9 fixed"},
      {"built-in aspect", [](LauncherModel *m) { m->aspect_mask = 7, m->settings.display_aspect = 5; },
       launcher_model_view_mode_label, "21:9 (Ultrawide)"},
      {"interp fps 0", [](LauncherModel *) {}, launcher_model_interp_fps_label, "Display refresh"},
      {"ws cells 0", [](LauncherModel *) {}, launcher_model_ws_cells_label, "8 cells"},
      {"sharp filter", [](LauncherModel *m) { m->settings.sharp_filter = m->settings.linear_filter = 1; },
       launcher_model_scaling_filter_label, "Sharp fractional"},
  };
  for (const LabelCase &c : kCases) {
    auto m = OfferingModel();
    c.set(m.get());
    EXPECT_STREQ(c.label(m.get()), c.want) << c.what;
  }
}

TEST(LauncherSettings, ViewModeWalksAspectsThenAdaptive) {
  auto m = OfferingModel();
  // Bits 0 and 1 offer 4:3 and 16:9. The walk must therefore go from 16:9 straight to Adaptive,
  // without 21:9 in between.
  m->aspect_mask = 0b011;
  m->adaptive_view_offered = 1;
  std::vector<std::string> seen;
  for (int i = 0; i < 4; i++) {
    // The label is read before the step, so the first entry is the starting state. Four readings
    // cover the three modes and the wrap back to the first.
    seen.push_back(launcher_model_view_mode_label(m.get()));
    launcher_model_cycle_view_mode(m.get());
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"4:3 (Native)", "16:9 (Widescreen)", "Adaptive", "4:3 (Native)"}));
  // Adaptive view in fullscreen holds the aspect.
  m->settings.display_aspect = 0;
  m->settings.adaptive_view = 1;
  // With both flags set the aspect cycle does nothing. Clearing fullscreen alone is enough to free
  // it, although adaptive_view is still 1.
  m->settings.fullscreen = 1;
  launcher_model_cycle_aspect(m.get());
  EXPECT_EQ(m->settings.display_aspect, 0);
  m->settings.fullscreen = 0;
  launcher_model_cycle_aspect(m.get());
  EXPECT_EQ(m->settings.display_aspect, 1);
}

// One row of the renderer table: the lists the model offers, the stored choice, and what apply and
// the following toggles make of it.
struct RendererCase {
  const char *what;
  // An empty list leaves the model's pointer null, which is how a row says that the program
  // supplies no identifiers or no labels.
  std::vector<const char *> ids, labels;
  int index;
  const char *id;
  // Expected after apply, then after each toggle.
  std::vector<int> indexes;
  std::vector<std::string> ids_after;  // empty: not checked
  // Entry i is the label expected for renderer i. A final empty string asks for one index past the
  // end.
  std::vector<std::string> labels_at;
};

TEST(LauncherSettings, RendererChoiceTable) {
  // With identifiers the stored id decides: "vulkan" gives 1 although the index says 0, and the
  // unknown "d3d" gives 0 although the index says 1. With labels alone, an index outside the list
  // goes to the OpenGL entry, 2 in the third row, or to 0 if there is none. With neither list
  // there are two built-in choices, and index 7 becomes 1.
  const RendererCase kCases[] = {
      {"identifiers, unknown id", {"gl33", "vulkan"}, {}, 1, "d3d", {0, 1, 0}, {"gl33", "vulkan", "gl33"},
       {"gl33", "vulkan", ""}},
      {"both, empty label shows the id", {"gl33", "vulkan"}, {"OpenGL 3.3", ""}, 0, "vulkan", {1, 0, 1},
       {"vulkan", "gl33", "vulkan"}, {"OpenGL 3.3", "vulkan", ""}},
      {"labels, index outside", {}, {"Software", "Direct", "OpenGL core"}, 7, "", {2, 0, 1}, {},
       {"Software", "Direct", "OpenGL core"}},
      {"labels without OpenGL", {}, {"A", "B"}, -1, "", {0, 1, 0}, {}, {"A", "B", ""}},
      {"neither", {}, {}, 7, "", {1, 0, 1}, {}, {"Software", "OpenGL", ""}},
  };
  for (const RendererCase &c : kCases) {
    auto m = OfferingModel();
    // The model gets a pointer into the row's own vector, which stays valid because kCases
    // outlives the model.
    if (!c.ids.empty()) m->renderer_ids = c.ids.data();
    if (!c.labels.empty()) m->renderer_labels = c.labels.data();
    // Either list may be empty, so the longer one gives the count. It is 0 when both are missing.
    m->renderer_count = (int32_t)std::max(c.ids.size(), c.labels.size());
    m->settings.renderer_index = c.index;
    snprintf(m->settings.renderer_id, sizeof(m->settings.renderer_id), "%s", c.id);
    launcher_model_apply_renderer_settings(m.get());
    for (size_t i = 0; i < c.indexes.size(); i++) {
      // Step 0 checks the result of apply alone; toggling starts with step 1.
      if (i > 0) launcher_model_toggle_renderer(m.get());
      EXPECT_EQ(m->settings.renderer_index, c.indexes[i]) << c.what << ", step " << i;
      if (!c.ids_after.empty()) {
        EXPECT_EQ(m->settings.renderer_id, c.ids_after[i]) << c.what << ", step " << i;
      }
    }
    for (size_t i = 0; i < c.labels_at.size(); i++)
      EXPECT_EQ(launcher_model_renderer_label_at(m.get(), (int)i), c.labels_at[i]) << c.what << ", label " << i;
  }
}

// The quality callback is a plain function without a context argument, so it leaves the preset it
// was given here for the test to read.
int s_applied_preset;
// Stands in for a program's preset table. Writing the preset number into supersampling shows that
// the callback worked on the model's own settings.
int ApplyQuality(int preset, RecompLauncherCSettings *s) {
  s_applied_preset = preset;
  s->supersampling = preset;
  return 1;
}

TEST(LauncherSettings, PresetTurnsCustomWhenATrackedSettingChanges) {
  auto m = OfferingModel();
  // Bit n stands for preset n + 1, so bits 1 and 2 offer presets 2 and 3. Preset 1 belongs to bit
  // 0, which is clear, and selecting it changes nothing.
  m->quality_mask = 0b0110;  // Medium and High
  m->quality_apply_cb = ApplyQuality;
  launcher_model_quality_select(m.get(), 1);  // not offered
  EXPECT_EQ(m->settings.quality_preset, 0);
  launcher_model_quality_select(m.get(), 3);
  EXPECT_EQ(s_applied_preset, 3);
  EXPECT_EQ(m->settings.supersampling, 3);
  // Tracking right after the selection must not take the callback's own changes for the user's.
  launcher_model_quality_track(m.get());
  m->settings.volume = 20;  // not tracked
  launcher_model_quality_track(m.get());
  EXPECT_EQ(m->settings.quality_preset, 3);
  launcher_model_cycle_aa(m.get());
  EXPECT_EQ(m->settings.quality_preset, 3) << "only the next tracking call notices";
  launcher_model_quality_track(m.get());
  EXPECT_EQ(m->settings.quality_preset, 5);
  // The preset becomes 5, Custom, while the base preset keeps the one the user started from.
  EXPECT_EQ(m->settings.quality_base_preset, 3);
  EXPECT_STREQ(launcher_model_quality_label(m->settings.quality_preset), "Custom");

  // A preset loaded with the settings is tracked from the first call.
  auto loaded = OfferingModel();
  loaded->settings.quality_preset = 2;
  launcher_model_quality_track(loaded.get());
  // The first tracking call took the loaded values as its reference, so this change shows up in
  // the second.
  loaded->settings.interp_fps = 144;
  launcher_model_quality_track(loaded.get());
  EXPECT_EQ(loaded->settings.quality_preset, 5);
  EXPECT_EQ(loaded->settings.quality_base_preset, 2);
}

TEST(LauncherSettings, RestoringDefaultsSettlesRewindAndRunAhead) {
  struct Case {
    int depth, interval, run_ahead;
    int want_depth, want_interval, want_run_ahead;
  };
  // Values that fit pass through unchanged. Depth 60 and interval 7 are not in their lists and
  // become 50 and 15; run-ahead is held between 0 and 4, so 9 becomes 4 and -3 becomes 0.
  const Case kCases[] = {{100, 30, 2, 100, 30, 2}, {60, 7, 9, 50, 15, 4}, {200, 1, -3, 200, 1, 0}};
  for (const Case &c : kCases) {
    auto m = OfferingModel();
    // has_defaults is still 0 here, so the request must not raise the prompt.
    launcher_model_request_restore_defaults(m.get());
    EXPECT_EQ(m->restore_confirm_pending, 0) << "no defaults, nothing to confirm";
    m->has_defaults = 1;
    m->defaults_settings.volume = 42;
    m->defaults_settings.rewind_depth = c.depth;
    m->defaults_settings.rewind_interval = c.interval;
    m->defaults_settings.run_ahead = c.run_ahead;
    launcher_model_request_restore_defaults(m.get());
    EXPECT_EQ(m->restore_confirm_pending, 1);
    // Restoring copies the defaults, settles the three values and lowers the prompt's flag as
    // well.
    launcher_model_restore_defaults(m.get());
    EXPECT_EQ(m->settings.volume, 42);
    EXPECT_EQ(m->settings.rewind_depth, c.want_depth) << c.depth;
    EXPECT_EQ(m->settings.rewind_interval, c.want_interval) << c.interval;
    EXPECT_EQ(m->settings.run_ahead, c.want_run_ahead) << c.run_ahead;
    EXPECT_EQ(m->restore_confirm_pending, 0);
  }
}

TEST(LauncherSettings, OperationsNotOfferedChangeNothing) {
  // NewModel rather than OfferingModel: the offered flags stay zero.
  auto m = NewModel();
  m->profile = &kSystemProfileSnes;
  // A value from the list, which would step to 30 if rewind were offered, so an unchanged 15 shows
  // that the call was refused.
  m->settings.rewind_interval = 15;
  m->settings.vsync = 1;
  m->settings.renderer_index = 0;
  launcher_model_cycle_rewind_interval(m.get());
  launcher_model_cycle_vsync(m.get());
  launcher_model_toggle_renderer(m.get());
  launcher_model_set_run_ahead(m.get(), 3);
  launcher_model_ws_cells_delta(m.get(), 2);
  EXPECT_EQ(m->settings.rewind_interval, 15);
  EXPECT_EQ(m->settings.vsync, 1);
  EXPECT_EQ(m->settings.renderer_index, 0);
  EXPECT_EQ(m->settings.run_ahead, 0);
  EXPECT_EQ(m->settings.ws_cells, 0);
}

}  // namespace
