#include "launcher/launcher_imgui_controller.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "launcher/launcher_model.h"
#include "launcher/launcher_platform_sdl3.h"

const char *settings_pad_button_label(int button) {
  static const struct {
    const char *sdl, *label;
  } kRenames[] = {{"back", "select"},     {"leftstick", "l3"},     {"rightstick", "r3"},
                  {"leftshoulder", "l1"}, {"rightshoulder", "r1"}};
  const char *name = launcher_platform_gamepad_button_name(button);
  for (const auto &r : kRenames)
    if (strcmp(name, r.sdl) == 0) return r.label;
  return *name ? name : "button";
}

void settings_pad_label(int code, char *out, size_t size) {
  if (!out || size == 0) return;
  std::string text;
  if (code >= 1 && code <= 99) {
    text = settings_pad_button_label(code - 1);
  } else if (code >= 100 && code <= 999) {
    const char *axis = launcher_platform_gamepad_axis_name((code - 100) / 2);
    text = std::string(*axis ? axis : "axis") + (code % 2 ? "+" : "-");
  } else if (code >= 1000) {
    const unsigned bits = (unsigned)(code - 1000);
    for (int b = 0; b < 32; b++)
      if (bits & (1u << b)) text += (text.empty() ? "" : " + ") + std::string(settings_pad_button_label(b));
  }
  char label[96];
  snprintf(label, sizeof(label), "%s", text.empty() ? "(unbound)" : text.c_str());
  snprintf(out, size, "%s", label);
}

unsigned launcher_controller_regions(const LauncherModel *m, int p) {
  if (!m || p < 0 || p > 7) return 0;
  unsigned regions = 0;
  if (p < launcher_model_pak_ports(m)) regions |= kControllerRegionPak;
  if (m->mouse_offered && m->settings.player_source[p] == 1) regions |= kControllerRegionMouse;
  if (p == 0 && m->gyro_offered) regions |= kControllerRegionMotion;
  if (m->bindings_panel_hidden) return regions;
  regions |= kControllerRegionBindings;
  if (m->zapper_offered) regions |= kControllerRegionLightGun;
  if (m->assist_count > 0) regions |= kControllerRegionAssist;
  return regions;
}
