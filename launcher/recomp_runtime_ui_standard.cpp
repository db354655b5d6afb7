// The standard runtime menu: display, graphics, audio and system items picked
// by a capability mask. The host gives each id its meaning through its
// callbacks; the builder reads and changes no setting.
#include <cstdlib>

#include "launcher/recomp_runtime_ui.h"

namespace {

// Where a number item's maximum comes from.
enum Max : int32_t { kFixed, kWindowScale, kResolutionScale, kStateSlot };

// A template for one menu row, copied when its capability bit is set. Unless max_from is kFixed,
// max is a placeholder that the builder replaces. Two rows may share a bit, but then the size
// computed in the builder must allow for the second one.
struct StandardItem {
  int bit;
  const char *id, *section, *label, *help;
  uint32_t kind;
  int32_t min, max, step;
  Max max_from;
  const char *const *choices;
  uint64_t choice_count;
  const char *confirm;
};

// These lists hold one label for each value of their row, from 0 up to its max. A new label
// therefore also needs a higher max and choice count in kStandardItems.
const char *const kFullscreenLabels[] = {"Windowed", "Borderless", "Exclusive"};
const char *const kTextureFilterLabels[] = {"Nearest", "Linear"};
const char *const kFmvFilterLabels[] = {"Nearest", "Bilinear", "Sharp", "Bicubic"};
// Indexed by mode number; a label from the host's config takes precedence over the entry here.
const char *const kViewModeDefaults[] = {"Native", "16:9 fixed", "Adaptive"};

constexpr uint32_t kToggle = kRecompRuntimeUiToggle, kNumber = kRecompRuntimeUiNumber,
                   kChoice = kRecompRuntimeUiChoice, kAction = kRecompRuntimeUiAction;
// These two bits have names because the builder treats them specially: one fills its choices at
// run time, the other yields two rows.
constexpr int kViewModeBit = 2, kMenuBackdropBit = 19;

// In menu order; the view mode's labels and values depend on the config.
const StandardItem kStandardItems[] = {
    {0, "display.fullscreen", "Display", "Fullscreen", "Choose windowed or fullscreen output.", kChoice, 0, 2, 1,
     kFixed, kFullscreenLabels, 3, nullptr},
    {1, "display.window_scale", "Display", "Window scale", "Resize the window in native-size steps.", kNumber, 1, 0,
     1, kWindowScale, nullptr, 0, nullptr},
    {kViewModeBit, "display.view_mode", "Display", "View mode", "Native, fixed widescreen, or live window aspect.",
     kChoice, 0, 2, 1, kFixed, nullptr, 0, nullptr},
    {3, "display.widescreen_hud", "Display", "Edge HUD", "Anchor status groups to widescreen edges.", kToggle, 0, 1,
     1, kFixed, nullptr, 0, nullptr},
    {kMenuBackdropBit, "display.menu_dim", "Display", "Game dimming", "How dark the game gets behind a menu.",
     kNumber, 0, 100, 10, kFixed, nullptr, 0, nullptr},
    {kMenuBackdropBit, "display.menu_opacity", "Display", "Menu opacity", "How solid the menus' backgrounds are.",
     kNumber, 0, 100, 10, kFixed, nullptr, 0, nullptr},
    {4, "graphics.integer_scale", "Graphics", "Integer scaling", "Snap output to whole native-pixel multiples.",
     kToggle, 0, 1, 1, kFixed, nullptr, 0, nullptr},
    {5, "graphics.linear_filter", "Graphics", "Linear filter", "Smooth the final game image.", kToggle, 0, 1, 1,
     kFixed, nullptr, 0, nullptr},
    {6, "graphics.texture_filter", "Graphics", "Texture filtering", "Choose nearest or linear sampling.", kChoice, 0,
     1, 1, kFixed, kTextureFilterLabels, 2, nullptr},
    {16, "graphics.fmv_filter", "Graphics", "FMV filtering", "Choose how full-motion video is scaled up.", kChoice, 0,
     3, 1, kFixed, kFmvFilterLabels, 4, nullptr},
    {7, "graphics.resolution_scale", "Graphics", "Resolution scale", "Set the internal rendering resolution.", kNumber,
     1, 0, 1, kResolutionScale, nullptr, 0, nullptr},
    {8, "graphics.color_correction", "Graphics", "Color correction", "Use display-aware handheld color correction.",
     kToggle, 0, 1, 1, kFixed, nullptr, 0, nullptr},
    {9, "graphics.lcd_ghosting", "Graphics", "LCD ghosting", "Simulate the original LCD response.", kToggle, 0, 1, 1,
     kFixed, nullptr, 0, nullptr},
    {10, "audio.enabled", "Audio", "Audio", "Enable or mute game audio output.", kToggle, 0, 1, 1, kFixed, nullptr, 0,
     nullptr},
    {11, "audio.volume", "Audio", "Volume", "Set the in-game mixer volume.", kNumber, 0, 100, 5, kFixed, nullptr, 0,
     nullptr},
    {12, "system.resume", "System", "Resume game", "Close settings and return to the game.", kAction, 0, 0, 0, kFixed,
     nullptr, 0, nullptr},
    {21, "system.state_slot", "System", "State slot", "The slot Save state and Load state use.", kNumber, 1, 0, 1,
     kStateSlot, nullptr, 0, nullptr},
    {13, "system.save_state", "System", "Save state", "Save the current state.", kAction, 0, 0, 0, kFixed, nullptr, 0,
     nullptr},
    {14, "system.load_state", "System", "Load state", "Load the current state slot.", kAction, 0, 0, 0, kFixed,
     nullptr, 0, nullptr},
    {20, "system.pause_in_menu", "System", "Pause in menu", "Hold the game while a menu is open.", kToggle, 0, 1, 1,
     kFixed, nullptr, 0, nullptr},
    {15, "system.reset", "System", "Reset game", "Reset the emulated machine.", kAction, 0, 0, 0, kFixed, nullptr, 0,
     nullptr},
    {17, "system.return_to_launcher", "System", "Return to launcher",
     "Close the game, open the launcher. Press twice.", kAction, 0, 0, 0, kFixed, nullptr, 0,
     "Press again for the launcher"},
    {18, "system.quit", "System", "Quit game", "Close the game. Press twice.", kAction, 0, 0, 0, kFixed, nullptr, 0,
     "Press again to quit"},
};

// Takes bits 0 to 63; a larger shift would be undefined.
bool Has(uint64_t mask, int bit) { return (mask >> bit) & 1; }

// Zero and negative limits count as not set, so a host can leave the field at zero to get the
// fallback.
int32_t OrDefault(int32_t v, int32_t fallback) { return v < 1 ? fallback : v; }

// Holds the allocations until the menu takes them over. There is no destructor, so each failing
// path has to call Free, and the successful one must not. Free also works on a half-filled set,
// because free ignores null.
struct Tables {
  RecompRuntimeUiItem *items = nullptr;
  const char **view_labels = nullptr;
  int32_t *view_values = nullptr;
  const char **confirm = nullptr;
  void Free() {
    free(items);
    free(view_labels);
    free(view_values);
    free(confirm);
  }
};

}  // namespace

// Builds the item list from the mask, appends the host's own items and passes the result to
// recomp_runtime_ui_create. Returns null for a missing config, an empty list, a failed allocation
// or a failed creation, and the tables are released in each case.
RecompRuntimeUi *recomp_runtime_ui_create_standard(const RecompRuntimeUiStandardConfig *standard) {
  if (!standard) return nullptr;
  const uint64_t mask = standard->capabilities;
  // An upper bound: one row per set bit, one more for the second backdrop row, then the extras.
  // Bits 0 and 19 with two extras give 2 + 1 + 2 = 5. A set bit that has no row only leaves an
  // unused entry at the end.
  uint64_t size = (uint64_t)__builtin_popcountll(mask) + (Has(mask, kMenuBackdropBit) ? 1 : 0) + standard->extra_count;
  if (size == 0 || (standard->extra_count && !standard->extra_items)) return nullptr;

  Tables t;
  t.items = static_cast<RecompRuntimeUiItem *>(calloc((size_t)size, sizeof(RecompRuntimeUiItem)));
  bool ok = t.items != nullptr;
  // Bits 17 and 18 are the only rows with a confirm text. A new row with one needs its bit added
  // here, or its text is dropped when neither of these is set.
  if (ok && (Has(mask, 17) || Has(mask, 18))) {
    // Runs parallel to items, hence the same size. calloc leaves the entries of the extra items
    // null, which means no confirm text.
    t.confirm = static_cast<const char **>(calloc((size_t)size, sizeof(const char *)));
    ok = t.confirm != nullptr;
  }
  if (ok && Has(mask, kViewModeBit)) {
    // Room for all three modes, however many are offered.
    t.view_labels = static_cast<const char **>(calloc(3, sizeof(const char *)));
    t.view_values = static_cast<int32_t *>(calloc(3, sizeof(int32_t)));
    ok = t.view_labels && t.view_values;
  }
  if (!ok) {
    t.Free();
    return nullptr;
  }

  uint64_t n = 0;
  for (const StandardItem &s : kStandardItems) {
    if (!Has(mask, s.bit)) continue;
    RecompRuntimeUiItem &item = t.items[n];
    // Copies the pointers, not the strings; the standard texts are constants that live as long as
    // the program.
    item = {s.id, s.section, s.label, s.help, s.kind, s.min, s.max, s.step, s.choices, s.choice_count, nullptr};
    // The three limits that depend on the host replace the 0 in the template; an unset one becomes
    // 8, 8 or 10.
    if (s.max_from == kWindowScale) item.max = OrDefault(standard->window_scale_max, 8);
    if (s.max_from == kResolutionScale) item.max = OrDefault(standard->resolution_scale_max, 8);
    if (s.max_from == kStateSlot) item.max = OrDefault(standard->state_slot_max, 10);
    if (s.bit == kViewModeBit) {
      // Mode 0 is offered whatever the flags say; modes 1 and 2 need their bit. Flags of 4 give
      // the labels of modes 0 and 2, the values 0 and 2 and a count of 2. The values keep the mode
      // numbers, so leaving one out does not renumber the rest.
      uint64_t offered = 0;
      for (int32_t mode = 0; mode < 3; mode++) {
        if (mode > 0 && !((standard->view_mode_flags >> mode) & 1)) continue;
        const char *label = standard->view_mode_labels[mode];
        t.view_labels[offered] = label ? label : kViewModeDefaults[mode];
        t.view_values[offered++] = mode;
      }
      item.choice_labels = t.view_labels;
      item.choice_values = t.view_values;
      item.choice_count = offered;
    }
    // Must come before n moves on, so that the text shares the index of its item.
    if (t.confirm) t.confirm[n] = s.confirm;
    n++;
  }
  // The extras follow the standard rows in the host's order. The copy is shallow: their strings
  // and label lists still belong to the host.
  for (uint64_t i = 0; i < standard->extra_count; i++) t.items[n++] = standard->extra_items[i];

  RecompRuntimeUiConfig config = standard->config;
  // Replaces whatever items the host put into its config. The count is n, not size, because bits
  // without a row leave entries unfilled.
  config.items = t.items;
  config.item_count = n;
  RecompRuntimeUi *menu = recomp_runtime_ui_create(&config);
  if (!menu) {
    t.Free();
    return nullptr;
  }
  // From here on the menu holds the tables and this function must not free them. They are handed
  // over only after creation has succeeded, so the failing path above can release them itself.
  menu->owned_items = t.items;
  menu->view_mode_labels = t.view_labels;
  menu->view_mode_values = t.view_values;
  menu->confirm_texts = t.confirm;
  return menu;
}
