// The launcher's rows of config.ini and its launcher-window.ini from
// outside. The first byte chooses the descriptor's capability flags, the
// rest is the file. After a load every row holds its old value or one within
// its bounds and every text stays terminated in its field. The launcher and
// the desktop host take the same copy of a key: of the rows both read alike
// (Volume, DisplayAspect), a value the launcher took is the host's. A
// launcher run that changes two rows saves what the host then reads, and a
// second run and save give the same file. A remembered window size is within
// 200..16384 or not taken at all.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "host/qor_config.h"
#include "launcher/launcher_ng_capi.h"
#include "launcher/launcher_settings.h"

namespace {

constexpr int32_t kOld = -12345;

void CheckRange(int32_t v, int32_t lo, int32_t hi, const char *name) {
  FUZZ_CHECK(v == kOld || (v >= lo && v <= hi), "%s loaded as %d", name, v);
}

void CheckText(const char *field, size_t size, const char *name) {
  FUZZ_CHECK(memchr(field, 0, size) != nullptr, "%s lost its terminator", name);
}

Config s_start;

// The desktop host reads config.ini from its start state.
void HostRead() {
  g_config = s_start;
  ConfigReloadKeyMap("absent/config.ini");
  ConfigReloadGamepadMap("absent/config.ini");
  ParseConfigFile("config.ini");
}

std::string Text(const char *path) {
  fuzz::Bytes b = fuzz::ReadFile(path);
  return std::string(b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_launcher_settings");
  setenv("SDL_VIDEODRIVER", "dummy", 1);  // a fatal error shows no message box
  ParseConfigFile("absent/config.ini");
  s_start = g_config;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  // No other file is there for an include line to name.
  remove("launcher-window.ini");
  FUZZ_CHECK(fuzz::WriteFile("config.ini", data + 1, size - 1), "cannot write config.ini");

  RecompLauncherCDescriptor d{};
  d.system_name = "SUPER NINTENDO";
  d.config_path = "config.ini";
  d.shader_offered = flags & 1;
  d.aspect_offered = flags >> 1 & 1;
  d.frame_blend_offered = flags >> 2 & 1;
  d.vsync_offered = flags >> 3 & 1;
  d.renderer_offered = flags >> 4 & 1;
  d.msu1_offered = flags >> 5 & 1;
  d.run_ahead_offered = flags >> 6 & 1;
  d.rewind_offered = flags >> 7 & 1;

  RecompLauncherCSettings s;
  memset(&s, 0x5a, sizeof(s));
  for (int32_t *v : {&s.window_scale, &s.fullscreen, &s.ignore_aspect, &s.linear_filter, &s.output_method,
                     &s.display_aspect, &s.frame_blend, &s.vsync, &s.audio_enabled, &s.audio_freq, &s.volume,
                     &s.msu1_enabled, &s.skip_launcher, &s.run_ahead, &s.rewind_enabled, &s.rewind_depth,
                     &s.rewind_interval, &s.player_source[0], &s.player_source[1], &s.player_deadzone[0],
                     &s.player_deadzone[1]})
    *v = kOld;
  s.shader_path[0] = s.renderer_id[0] = s.msu1_dir[0] = s.player_pad_guid[0][0] = s.player_pad_guid[1][0] = 0;
  const RecompLauncherCSettings before = s;
  launcher_settings_load(&s, &d);
  CheckRange(s.window_scale, 1, 8, "WindowScale");
  CheckRange(s.fullscreen, 0, 2, "Fullscreen");
  CheckRange(s.output_method, 0, 2, "OutputMethod");
  CheckRange(s.display_aspect, 0, 2, "DisplayAspect");
  CheckRange(s.vsync, 1, 3, "VSync");
  CheckRange(s.audio_freq, 8000, 96000, "AudioFreq");
  CheckRange(s.volume, 0, 100, "Volume");
  CheckRange(s.run_ahead, 0, 4, "RunAhead");
  CheckRange(s.rewind_depth, 1, 600, "Depth");
  CheckRange(s.rewind_interval, 1, 60, "Interval");
  CheckRange(s.player_source[0], 0, 2, "SourceP1");
  CheckRange(s.player_deadzone[1], 0, 100, "DeadzoneP2");
  CheckText(s.shader_path, sizeof(s.shader_path), "Shader");
  CheckText(s.renderer_id, sizeof(s.renderer_id), "Renderer");
  CheckText(s.msu1_dir, sizeof(s.msu1_dir), "Msu1Dir");
  CheckText(s.player_pad_guid[0], sizeof(s.player_pad_guid[0]), "GuidP1");
  FUZZ_CHECK(!d.rewind_offered ? s.rewind_depth == kOld : true, "rewind read while not offered");

  HostRead();
  if (s.volume != kOld)
    FUZZ_CHECK(g_config.volume == (uint32_t)s.volume, "Volume: launcher %d, host %u", s.volume, g_config.volume);
  if (s.display_aspect != kOld)
    FUZZ_CHECK(g_config.display_aspect == s.display_aspect, "DisplayAspect: launcher %d, host %d", s.display_aspect,
               g_config.display_aspect);

  // A launcher run that changes two rows, as a player does, and saves (a
  // repeated or clamped row is written too).
  std::string rounds[2];
  for (std::string &round : rounds) {
    RecompLauncherCSettings base = before;
    launcher_settings_load(&base, &d);
    RecompLauncherCSettings now = base;
    now.volume = 37;
    now.fullscreen = 1;
    launcher_settings_save(&now, &base, &d);
    round = Text("config.ini");
    HostRead();
    FUZZ_CHECK(g_config.volume == 37 && g_config.fullscreen == 1, "saved Volume 37 and Fullscreen 1, read %u and %d",
               g_config.volume, g_config.fullscreen);
  }
  FUZZ_CHECK(rounds[1] == rounds[0], "a second run and save changed config.ini:\n--- first\n%s\n--- second\n%s",
             rounds[0].c_str(), rounds[1].c_str());

  FUZZ_CHECK(fuzz::WriteFile("launcher-window.ini", data + 1, size - 1), "cannot write launcher-window.ini");
  int w = 0, h = 0;
  if (launcher_window_ini_read("launcher-window.ini", &w, &h))
    FUZZ_CHECK(w >= 200 && w <= 16384 && h >= 200 && h <= 16384, "window size %dx%d taken", w, h);
  return 0;
}
