// Settings operations behind the settings panels: cycles, switches, clamped
// setters and the labels the panels show.
#include <cstdio>
#include <cstring>

#include "launcher/launcher_model_internal.h"

namespace {

// The order of each table is the order its cycle steps through, and the wrap goes back to the
// first entry. A frequency that is not listed here moves to 32000.
const int32_t kFreqTable[] = {32040, 32000, 44100, 48000};
const int32_t kWindowWidths[] = {960, 1280, 1600, 1920};
const int32_t kInterpFpsTable[] = {0, 90, 120, 144, 165, 240};
// A depth outside this list is shown as 50 and cycles to 100, the entry after 50, so the step
// matches the label the user saw.
const int32_t kRewindDepths[] = {50, 100, 150, 200};
// Unlisted intervals follow the same scheme: the label shows 15 and the cycle goes on to 30.
const int32_t kRewindIntervals[] = {1, 4, 8, 12, 15, 30};
const int32_t kAntialias[] = {0, 2, 4, 8};
const char *const kScreenKindNames[] = {"Raw", "CRT", "Composite", "Trinitron"};
const char *const kAspectLabels[] = {"4:3 (Native)", "16:9 (Widescreen)", "21:9 (Ultrawide)"};
// The index is the preset number: 1 to 4 are the selectable presets and 5 is the state
// launcher_model_quality_track sets after a manual change. Entry 0 is blank, for no preset.
const char *const kQualityLabels[] = {"", "Low", "Medium", "High", "Ultra", "Custom"};
const char *const kFullscreenLabels[] = {"Off", "Borderless", "Exclusive"};

// N is deduced from the array, so a table can grow without its callers changing. The result is -1
// when v is absent, which callers use as a validity test.
template <int N>
int IndexOf(int v, const int32_t (&list)[N]) {
  for (int i = 0; i < N; i++)
    if (list[i] == v) return i;
  return -1;
}

// The value after v in list, wrapping; otherwise.
template <int N>
int32_t Next(int v, const int32_t (&list)[N], int32_t otherwise) {
  // With 48000 in kFreqTable, i is 3 and (3 + 1) % 4 is 0, giving 32040. A missing value must be
  // caught first, because -1 + 1 would silently pick entry 0 instead of the caller's fallback.
  const int i = IndexOf(v, list);
  return i < 0 ? otherwise : list[(i + 1) % N];
}

// Any nonzero value becomes 0 and 0 becomes 1, so a switch holds only 0 or 1 after its first flip.
void Flip(int32_t &v) { v = !v; }

// True only says that the array exists and has entries. A single entry may still be null, so the
// lookups below test each one before comparing.
bool HasIds(const LauncherModel *m) { return m->renderer_ids && m->renderer_count > 0; }
bool HasLabels(const LauncherModel *m) { return m->renderer_labels && m->renderer_count > 0; }

// A stored adaptive_view counts only while the host offers the feature; a leftover setting is
// otherwise ignored.
bool AdaptiveOn(const LauncherModel *m) { return m->adaptive_view_offered && m->settings.adaptive_view; }

// The tracked settings of a graphics preset differ.
bool PresetChanged(const RecompLauncherCSettings &a, const RecompLauncherCSettings &b) {
  // Only the fields compared here can turn a preset into Custom. Changes to others, such as volume
  // or window size, leave the preset as it is, and a newly tracked graphics setting has to be
  // added to this list.
  return a.internal_res != b.internal_res || a.supersampling != b.supersampling || a.dynamic_res != b.dynamic_res ||
         a.dynamic_res_min != b.dynamic_res_min || a.render_thread != b.render_thread ||
         a.present_thread != b.present_thread || a.smooth_motion != b.smooth_motion || a.antialias != b.antialias ||
         a.texture_filter != b.texture_filter || a.fmv_filter != b.fmv_filter ||
         a.geometry_correction != b.geometry_correction || a.perspective_texturing != b.perspective_texturing ||
         a.frame_interp != b.frame_interp || a.interp_fps != b.interp_fps;
}

// Callers check PresetOffered first, since the callback is used here without a null test.
void ApplyPreset(LauncherModel *m, int preset) {
  m->quality_apply_cb(preset, &m->settings);
  m->settings.quality_preset = preset;
  m->settings.quality_base_preset = preset;
  // The snapshot comes last so that it holds what the callback wrote. Taken earlier, it would
  // differ from the settings and the next tracking call would report Custom at once.
  m->quality_snapshot = m->settings;
  m->quality_snapshot_valid = 1;
}

// Preset n is bit n - 1 of the mask, so preset 3 tests the value 4. The range test stands first to
// keep the shift count from going negative.
bool PresetOffered(const LauncherModel *m, int preset) {
  return preset >= 1 && preset <= 4 && (m->quality_mask & (1u << (preset - 1))) && m->quality_apply_cb;
}

}  // namespace

// ---- Window and filters

int launcher_model_cycle_scale(LauncherModel *m) {
  if (!m) return 0;
  int32_t &v = m->settings.window_scale;
  // Steps 1 to 6 and back to 1. A value outside that range, such as 0, also restarts at 1.
  v = v >= 1 && v <= 5 ? v + 1 : 1;
  return v;
}

void launcher_model_set_scale(LauncherModel *m, int scale) {
  if (m) m->settings.window_scale = lm_clamp(scale, 1, 6);
}

void launcher_model_toggle_filter(LauncherModel *m) {
  if (!m) return;
  Flip(m->settings.linear_filter);
  // Linear and sharp exclude each other, so switching linear on clears sharp. Switching linear off
  // leaves sharp untouched.
  if (m->settings.linear_filter && m->sharp_filter_offered) m->settings.sharp_filter = 0;
}

void launcher_model_cycle_scaling_filter(LauncherModel *m) {
  // The two flags together encode three states, visited as Nearest, Linear, Sharp fractional and
  // Nearest again.
  if (!m || !m->sharp_filter_offered) return;
  RecompLauncherCSettings &s = m->settings;
  // Sharp is tested before linear, as in the label, so settings with both flags set count as sharp
  // and both get cleared.
  if (s.sharp_filter) {
    s.sharp_filter = 0;
    s.linear_filter = 0;
  } else if (s.linear_filter) {
    s.linear_filter = 0;
    s.sharp_filter = 1;
  } else {
    s.linear_filter = 1;
  }
}

const char *launcher_model_scaling_filter_label(const LauncherModel *m) {
  if (m && m->settings.sharp_filter) return "Sharp fractional";
  return m && m->settings.linear_filter ? "Linear" : "Nearest";
}

void launcher_model_toggle_affine_filter(LauncherModel *m) {
  if (m && m->affine_filter_offered) Flip(m->settings.affine_filter);
}

void launcher_model_toggle_frame_blend(LauncherModel *m) {
  if (m && m->frame_blend_offered) Flip(m->settings.frame_blend);
}

void launcher_model_set_run_ahead(LauncherModel *m, int frames) {
  // The range 0 to 4 is the same one launcher_model_restore_defaults enforces; change them
  // together.
  if (m && m->run_ahead_offered) m->settings.run_ahead = lm_clamp(frames, 0, 4);
}

void launcher_model_toggle_widescreen(LauncherModel *m) {
  if (m && m->widescreen_offered) Flip(m->settings.widescreen);
}

void launcher_model_toggle_adaptive_view(LauncherModel *m) {
  if (m && m->adaptive_view_offered) Flip(m->settings.adaptive_view);
}

// ---- Aspect and view mode

void launcher_model_cycle_view_mode(LauncherModel *m) {
  if (!m) return;
  RecompLauncherCSettings &s = m->settings;
  // With labels or a mask, the fixed views are the values of display_aspect. Without either, they
  // are just the two states of widescreen.
  const bool choice = m->aspect_labels || m->aspect_mask;
  // Adaptive is the last stop of the cycle, so leaving it goes to the first fixed view. It must be
  // handled before the fixed views, whose fields keep their values underneath it.
  if (AdaptiveOn(m)) {
    s.adaptive_view = 0;
    if (choice)
      s.display_aspect = 0;
    else
      s.widescreen = 0;
    return;
  }
  if (!choice) {
    // Without an aspect choice the order is Native, 16:9 fixed, Adaptive, Native. Views that are
    // not offered drop out, so with neither offered the setting stays Native.
    if (!s.widescreen && m->widescreen_offered) {
      s.widescreen = 1;
    } else {
      s.widescreen = 0;
      if (m->adaptive_view_offered) s.adaptive_view = 1;
    }
    return;
  }
  // Stays -1 when no later aspect exists, which sends the cycle on to Adaptive or back to aspect
  // 0.
  int next = -1;
  if (m->aspect_labels) {
    if (s.display_aspect >= 0 && s.display_aspect < m->aspect_count - 1) next = s.display_aspect + 1;
  } else {
    // Looks for the next aspect whose bit is set. With mask 4 and aspect 0, k = 1 fails and k = 2
    // matches, so 16:9 is skipped.
    for (int k = lm_clamp(s.display_aspect, 0, 2) + 1; k <= 2 && next < 0; k++)
      if (m->aspect_mask & (1u << k)) next = k;
  }
  if (next >= 0)
    s.display_aspect = next;
  else if (m->adaptive_view_offered)
    s.adaptive_view = 1;
  else
    s.display_aspect = 0;
}

const char *launcher_model_view_mode_label(const LauncherModel *m) {
  if (!m) return "Native";
  // Adaptive is tested first because the aspect and widescreen fields may still hold a fixed view
  // while it is on.
  if (AdaptiveOn(m)) return "Adaptive";
  if (m->aspect_labels || m->aspect_mask) return launcher_model_aspect_label(m);
  return m->settings.widescreen ? "16:9 fixed" : "Native";
}

void launcher_model_cycle_aspect(LauncherModel *m) {
  // The aspect is locked while the adaptive view is active in fullscreen. In a window it can still
  // be cycled.
  if (!m || (AdaptiveOn(m) && m->settings.fullscreen != 0)) return;
  int32_t &v = m->settings.display_aspect;
  if (m->aspect_labels) {
    v = v >= 0 && v < m->aspect_count - 1 ? v + 1 : 0;
  } else if (m->aspect_mask) {
    int k = lm_clamp(v, 0, 2);
    // Aspect 0 ends the search whatever the mask says, so the loop ends even if no bit is set.
    // With mask 2 and aspect 1, k goes to 2, is refused, and stops at 0.
    do k = (k + 1) % 3;
    while (k != 0 && !(m->aspect_mask & (1u << k)));
    v = k;
  }
}

const char *launcher_model_aspect_label(const LauncherModel *m) {
  if (!m) return kAspectLabels[0];
  if (m->aspect_labels) {
    // The clamp lets an outdated index still name an entry. It relies on aspect_count being above
    // 0 whenever labels are present.
    const char *label = m->aspect_labels[lm_clamp(m->settings.display_aspect, 0, m->aspect_count - 1)];
    return label ? label : "";
  }
  return kAspectLabels[lm_clamp(m->settings.display_aspect, 0, 2)];
}

bool launcher_model_aspect_offered(const LauncherModel *m, int choice) {
  if (!m) return false;
  // Aspect 0 needs no mask bit, which matches the cycle always accepting it as a stop.
  if (choice == 0) return true;
  return (choice == 1 || choice == 2) && (m->aspect_mask & (1u << choice));
}

void launcher_model_cycle_display_layout(LauncherModel *m) {
  if (!m || !m->display_layouts) return;
  int32_t &v = m->settings.display_layout;
  // A negative index counts as 0, so the step leads to 1, or to 0 when there is a single layout.
  // The modulo needs a count above 0 whenever display_layouts is set.
  v = v < 0 ? 1 % m->display_layout_count : (v + 1) % m->display_layout_count;
}

const char *launcher_model_display_layout_label(const LauncherModel *m) {
  if (!m || !m->display_layouts) return "Default";
  const char *label = m->display_layouts[lm_clamp(m->settings.display_layout, 0, m->display_layout_count - 1)];
  return label ? label : "";
}

void launcher_model_ws_cells_delta(LauncherModel *m, int delta) {
  if (!m || !m->profile || !m->profile->ws_cells_offered) return;
  int32_t &v = m->settings.ws_cells;
  // A stored 0 stands for the default of 8 cells, so a delta of -1 gives 7. The clamp starts at 1,
  // so once adjusted the value does not return to 0 here.
  v = lm_clamp((v == 0 ? 8 : v) + delta, 1, 16);
}

const char *launcher_model_ws_cells_label(const LauncherModel *m) {
  // The text lives in a static buffer that the next call overwrites, so a caller that keeps it
  // must copy it. The other formatted labels below work the same way.
  static char s_label[16];
  const int v = m ? m->settings.ws_cells : 0;
  snprintf(s_label, sizeof(s_label), "%d cells", v == 0 ? 8 : lm_clamp(v, 1, 16));
  return s_label;
}

// ---- Sound and window size

void launcher_model_cycle_freq(LauncherModel *m) {
  if (m) m->settings.audio_freq = Next(m->settings.audio_freq, kFreqTable, 32000);
}

void launcher_model_volume_delta(LauncherModel *m, int delta) {
  // The delta may be negative; the sum stops at 0 or 100 instead of wrapping.
  if (m) m->settings.volume = lm_clamp(m->settings.volume + delta, 0, 100);
}

void launcher_model_cycle_window_size(LauncherModel *m) {
  if (m) m->settings.window_width = Next(m->settings.window_width, kWindowWidths, 1280);
}

const char *launcher_model_window_size_label(const LauncherModel *m) {
  static char s_label[32];
  int width = m ? m->settings.window_width : 0;
  if (width <= 0) width = 960;
  const int aspect = m ? m->settings.display_aspect : 0;
  // Multiplying before dividing matters in integer arithmetic, as 9 / 16 alone would be 0. A width
  // of 1280 gives 960 at 4:3, 720 at 16:9 and 548 at 21:9, with the fraction dropped.
  const int height = aspect == 1 ? width * 9 / 16 : aspect > 1 ? width * 9 / 21 : width * 3 / 4;
  snprintf(s_label, sizeof(s_label), "%d \xC3\x97 %d", width, height);
  return s_label;
}

void launcher_model_set_vsync(LauncherModel *m, int vsync) {
  // The values are 1 for on, 2 for off and 3 for adaptive, as in the label. Anything else is
  // ignored rather than clamped, so a bad value cannot select a mode.
  if (m && m->vsync_offered && vsync >= 1 && vsync <= 3) m->settings.vsync = vsync;
}

// ---- Resolution and filtering

void launcher_model_cycle_supersampling(LauncherModel *m) {
  if (!m) return;
  int32_t &v = m->settings.supersampling;
  // An unset 0 is the same as 1x, as in the label, so the first step goes to 2x. After 4x, or from
  // any value out of range, the cycle returns to 1x.
  const int current = v == 0 ? 1 : v;
  v = current >= 1 && current <= 3 ? current + 1 : 1;
}

const char *launcher_model_supersampling_label(const LauncherModel *m) {
  static char s_label[8];
  const int v = m ? m->settings.supersampling : 1;
  snprintf(s_label, sizeof(s_label), "%dx", v > 1 ? (v > 4 ? 4 : v) : 1);
  return s_label;
}

bool launcher_model_render_pipeline_offered(const LauncherModel *m) {
  // The pipeline options apply only to renderer index 1, which is OpenGL in the built-in pair, so
  // they disappear when another renderer is chosen.
  return m && m->render_pipeline_offered && m->settings.renderer_index == 1;
}

bool launcher_model_render_pipeline_children_enabled(const LauncherModel *m) {
  // The dependent options need both an offered pipeline and the render thread switched on.
  return launcher_model_render_pipeline_offered(m) && m->settings.render_thread;
}

// The other internal resolution functions rest on this test. It covers a null model, missing
// arrays and an empty list together.
bool launcher_model_internal_resolution_offered(const LauncherModel *m) {
  return m && m->internal_res_offered && m->internal_res_labels && m->internal_res_values &&
         m->internal_res_count > 0;
}

int launcher_model_internal_resolution_count(const LauncherModel *m) {
  return launcher_model_internal_resolution_offered(m) ? m->internal_res_count : 0;
}

const char *launcher_model_internal_resolution_label_at(const LauncherModel *m, int index) {
  // The count is 0 for a null model or a missing list, so the array is read only after the index
  // has passed the range test.
  if (index < 0 || index >= launcher_model_internal_resolution_count(m) || !m->internal_res_labels[index]) return "";
  return m->internal_res_labels[index];
}

// Returns the position of the stored value, or -1 if it is not listed. The label function passes
// that -1 on and gets an empty string.
int launcher_model_internal_resolution_index(const LauncherModel *m) {
  for (int i = 0; i < launcher_model_internal_resolution_count(m); i++)
    if (m->internal_res_values[i] == m->settings.internal_res) return i;
  return -1;
}

const char *launcher_model_internal_resolution_label(const LauncherModel *m) {
  return launcher_model_internal_resolution_label_at(m, launcher_model_internal_resolution_index(m));
}

const char *launcher_model_internal_resolution_note(const LauncherModel *m) {
  return m && m->internal_res_note ? m->internal_res_note : "";
}

void launcher_model_set_internal_resolution(LauncherModel *m, int index) {
  // The setting stores the value from the list, not the index, so a reordered list still finds the
  // same resolution.
  if (index >= 0 && index < launcher_model_internal_resolution_count(m))
    m->settings.internal_res = m->internal_res_values[index];
}

void launcher_model_apply_internal_resolution_settings(LauncherModel *m) {
  // Replaces the stored resolution by the first entry only if it is not in the current list; a
  // listed value is kept.
  if (launcher_model_internal_resolution_offered(m) && launcher_model_internal_resolution_index(m) < 0)
    m->settings.internal_res = m->internal_res_values[0];
}

void launcher_model_cycle_aa(LauncherModel *m) {
  if (m) m->settings.antialias = Next(m->settings.antialias, kAntialias, 0);
}

const char *launcher_model_aa_label(const LauncherModel *m) {
  switch (m ? m->settings.antialias : 0) {
    case 0: return "Off";
    case 2: return "2x";
    case 4: return "4x";
    case 8: return "8x";
    default: return "On";
  }
}

void launcher_model_toggle_texture_filter(LauncherModel *m) {
  if (!m) return;
  int32_t &v = m->settings.texture_filter;
  // Without a list from the host the setting is a plain on and off switch.
  if (!m->texture_filter_values) {
    Flip(v);
    return;
  }
  // Finds the current value's position and moves one on, wrapping at the end. An unlisted value
  // leaves at at -1 and picks the first entry.
  int at = -1;
  for (int i = 0; i < m->texture_filter_count && at < 0; i++)
    if (m->texture_filter_values[i] == v) at = i;
  v = m->texture_filter_values[at < 0 ? 0 : (at + 1) % m->texture_filter_count];
}

const char *launcher_model_texture_filter_label(const LauncherModel *m) {
  if (!m) return "Nearest";
  if (!m->texture_filter_labels) return m->settings.texture_filter ? "Bilinear" : "Nearest";
  // Labels and values are parallel arrays. Position 0 is the fallback for an unlisted value, the
  // same choice launcher_model_normalize_texture_filter makes.
  int at = 0;
  for (int i = 0; i < m->texture_filter_count; i++)
    if (m->texture_filter_values[i] == m->settings.texture_filter) {
      at = i;
      break;
    }
  return m->texture_filter_labels[at] ? m->texture_filter_labels[at] : "";
}

int launcher_model_normalize_texture_filter(const LauncherModel *m, int value) {
  // Without a list, any nonzero value is reduced to 1, the form the switch uses.
  if (!m || !m->texture_filter_values) return value != 0;
  for (int i = 0; i < m->texture_filter_count; i++)
    if (m->texture_filter_values[i] == value) return value;
  return m->texture_filter_values[0];
}

void launcher_model_cycle_fmv_filter(LauncherModel *m) {
  if (!m || !m->fmv_filter_offered) return;
  int32_t &v = m->settings.fmv_filter;
  // Cycles 1 to 4. Both 0 and 4 are labelled Bicubic, and both step to 1, so an unset value
  // behaves like the last entry.
  v = v >= 1 && v <= 3 ? v + 1 : 1;
}

const char *launcher_model_fmv_filter_label(const LauncherModel *m) {
  switch (m ? m->settings.fmv_filter : 0) {
    case 1: return "Nearest";
    case 2: return "Bilinear";
    case 3: return "Sharp";
    default: return "Bicubic";
  }
}

void launcher_model_set_shader_path(LauncherModel *m, const char *path) {
  if (!m || !m->shader_offered) return;
  RecompLauncherCSettings &s = m->settings;
  lm_copy_text(s.shader_path, path);
  // The stored copy is tested after copying, so an empty path removes the old shader but leaves
  // output method and renderer alone.
  if (!s.shader_path[0]) return;
  s.output_method = 2;
  s.renderer_index = 1;
  // The identifier has to follow the index, because launcher_model_apply_renderer_settings looks
  // up the identifier first. With fewer than two identifiers it is emptied.
  lm_copy_text(s.renderer_id, m->renderer_ids && m->renderer_count >= 2 ? m->renderer_ids[1] : "");
}

void launcher_model_clear_shader_path(LauncherModel *m) {
  // Only the path is emptied; the output method and renderer chosen along with a shader stay in
  // place.
  if (m && m->shader_offered) m->settings.shader_path[0] = 0;
}

int launcher_model_toggle_geometry_correction(LauncherModel *m) {
  if (!m) return 0;
  Flip(m->settings.geometry_correction);
  return m->settings.geometry_correction;
}

void launcher_model_toggle_perspective_texturing(LauncherModel *m) {
  if (m) Flip(m->settings.perspective_texturing);
}

bool launcher_model_geometry_correction_inert(const LauncherModel *m) {
  if (!m || !m->settings.geometry_correction) return false;
  // When internal resolutions are offered, they alone decide and supersampling is not looked at.
  // Otherwise 0 and 1 both count as no supersampling.
  if (launcher_model_internal_resolution_offered(m)) return m->settings.internal_res == 1;
  return m->settings.supersampling < 2;
}

void launcher_model_cycle_screen_kind(LauncherModel *m) {
  if (!m) return;
  const bool named = m->profile && m->profile->screen_kinds && m->profile->screen_kind_count > 0;
  // The fallback of 4 is the length of kScreenKindNames, which the label uses under the same
  // condition.
  const int n = named ? m->profile->screen_kind_count : 4;
  int32_t &v = m->settings.screen_kind;
  v = v >= 0 && v < n - 1 ? v + 1 : 0;
}

const char *launcher_model_screen_kind_label(const LauncherModel *m) {
  const int v = m ? m->settings.screen_kind : 0;
  if (m && m->profile && m->profile->screen_kinds && m->profile->screen_kind_count > 0) {
    const char *name = m->profile->screen_kinds[lm_clamp(v, 0, m->profile->screen_kind_count - 1)];
    return name ? name : "";
  }
  return kScreenKindNames[lm_clamp(v, 0, 3)];
}

void launcher_model_toggle_scanlines(LauncherModel *m) {
  if (!m || !m->scanlines_offered) return;
  Flip(m->settings.scanlines);
  // A strength of 0 would make the switch appear to do nothing, so turning scanlines on starts at
  // 50. A strength already set is kept.
  if (m->settings.scanlines && m->settings.scanline_strength == 0) m->settings.scanline_strength = 50;
}

void launcher_model_set_scanline_strength_pct(LauncherModel *m, int pct) {
  if (m && m->scanlines_offered) m->settings.scanline_strength = lm_clamp(pct, 1, 100);
}

int launcher_model_scanline_strength_pct(const LauncherModel *m) {
  const int v = m ? m->settings.scanline_strength : 0;
  // Out-of-range values read as 50 without being written back, the same figure the switch uses as
  // its start.
  return v >= 1 && v <= 100 ? v : 50;
}

void launcher_model_toggle_frame_interp(LauncherModel *m) {
  if (m) Flip(m->settings.frame_interp);
}

void launcher_model_cycle_interp_fps(LauncherModel *m) {
  if (m) m->settings.interp_fps = Next(m->settings.interp_fps, kInterpFpsTable, 90);
}

const char *launcher_model_interp_fps_label(const LauncherModel *m) {
  static char s_label[16];
  const int v = m ? m->settings.interp_fps : 0;
  // 0 is a mode of its own rather than a rate, so it gets words instead of "0 fps".
  if (v == 0) return "Display refresh";
  snprintf(s_label, sizeof(s_label), "%d fps", v);
  return s_label;
}

void launcher_model_toggle_spu_hq(LauncherModel *m) {
  if (m) Flip(m->settings.spu_hq);
}

// ---- Rewind, vsync, fullscreen, language, deadzone

void launcher_model_toggle_rewind_enabled(LauncherModel *m) {
  if (m && m->rewind_offered) Flip(m->settings.rewind_enabled);
}

void launcher_model_cycle_rewind_depth(LauncherModel *m) {
  if (m && m->rewind_offered) m->settings.rewind_depth = Next(m->settings.rewind_depth, kRewindDepths, 100);
}

const char *launcher_model_rewind_depth_label(const LauncherModel *m) {
  static char s_label[16];
  const int v = m ? m->settings.rewind_depth : 0;
  // Shows 50 for an unlisted depth but leaves the setting unchanged.
  snprintf(s_label, sizeof(s_label), "%d", IndexOf(v, kRewindDepths) >= 0 ? v : 50);
  return s_label;
}

void launcher_model_cycle_rewind_interval(LauncherModel *m) {
  if (m && m->rewind_offered)
    m->settings.rewind_interval = Next(m->settings.rewind_interval, kRewindIntervals, 30);
}

const char *launcher_model_rewind_interval_label(const LauncherModel *m) {
  static char s_label[16];
  const int v = m ? m->settings.rewind_interval : 0;
  snprintf(s_label, sizeof(s_label), "%d", IndexOf(v, kRewindIntervals) >= 0 ? v : 15);
  return s_label;
}

void launcher_model_cycle_vsync(LauncherModel *m) {
  if (!m || !m->vsync_offered) return;
  int32_t &v = m->settings.vsync;
  // v % 3 + 1 turns 1 into 2, 2 into 3 and 3 into 1. Other values are labelled On like 1, so they
  // go to 2 as well.
  v = v >= 1 && v <= 3 ? v % 3 + 1 : 2;
}

const char *launcher_model_vsync_label(const LauncherModel *m) {
  const int v = m ? m->settings.vsync : 1;
  return v == 2 ? "Off" : v == 3 ? "Adaptive" : "On";
}

void launcher_model_toggle_vsync(LauncherModel *m) {
  // Only Off turns into On; both On and Adaptive turn into Off. Switching twice from Adaptive
  // therefore ends at On.
  if (m && m->vsync_offered) m->settings.vsync = m->settings.vsync == 2 ? 1 : 2;
}

void launcher_model_toggle_skip_fmv(LauncherModel *m) {
  if (m) Flip(m->settings.skip_fmv);
}

int launcher_model_toggle_turbo_loads(LauncherModel *m) {
  if (!m) return 0;
  Flip(m->settings.turbo_loads);
  return m->settings.turbo_loads;
}

void launcher_model_cycle_fullscreen(LauncherModel *m) {
  if (!m) return;
  int32_t &v = m->settings.fullscreen;
  // A negative mode is shown as Off, so it steps to Borderless just as 0 does.
  v = v < 0 ? 1 : v >= 2 ? 0 : v + 1;
}

const char *launcher_model_fullscreen_label(const LauncherModel *m) {
  return kFullscreenLabels[lm_clamp(m ? m->settings.fullscreen : 0, 0, 2)];
}

void launcher_model_set_fullscreen(LauncherModel *m, int mode) {
  if (m) m->settings.fullscreen = lm_clamp(mode, 0, 2);
}

void launcher_model_toggle_fullscreen(LauncherModel *m) {
  // Off becomes Borderless and either fullscreen mode becomes Off, so Exclusive is not remembered.
  if (m) m->settings.fullscreen = m->settings.fullscreen == 0 ? 1 : 0;
}

void launcher_model_cycle_language(LauncherModel *m) {
  if (!m || !m->languages) return;
  int32_t &v = m->settings.language_index;
  v = v >= 0 && v < m->language_count - 1 ? v + 1 : 0;
}

const char *launcher_model_language_label(const LauncherModel *m) {
  if (!m || !m->languages) return "";
  const char *name = m->languages[lm_clamp(m->settings.language_index, 0, m->language_count - 1)];
  return name ? name : "";
}

void launcher_model_cycle_deadzone_pct(LauncherModel *m) {
  if (!m) return;
  int v = lm_clamp(m->settings.player_deadzone[0], 0, 50);
  // Rounds down to a multiple of 5 before adding 5, so 12 becomes 15. From 50 the result is 55,
  // which the next line wraps to 0.
  v = v - v % 5 + 5;
  if (v > 50) v = 0;
  // Both players receive the value although only the first is read, so a differing second deadzone
  // is overwritten.
  m->settings.player_deadzone[0] = m->settings.player_deadzone[1] = v;
}

const char *launcher_model_deadzone_pct_label(const LauncherModel *m) {
  static char s_label[8];
  snprintf(s_label, sizeof(s_label), "%d%%", lm_clamp(m ? m->settings.player_deadzone[0] : 0, 0, 50));
  return s_label;
}

// ---- Defaults

bool launcher_model_can_restore_defaults(const LauncherModel *m) { return m && m->has_defaults; }

void launcher_model_request_restore_defaults(LauncherModel *m) {
  // Only raises the question. The settings change in launcher_model_restore_defaults, and
  // cancelling lowers the flag again.
  if (m && m->has_defaults) m->restore_confirm_pending = 1;
}

void launcher_model_restore_defaults(LauncherModel *m) {
  if (!m || !m->has_defaults) return;
  RecompLauncherCSettings &s = m->settings;
  // Replaces every setting at once, so the corrections must come after it. They bring the host's
  // defaults into the ranges the panels can show.
  s = m->defaults_settings;
  if (IndexOf(s.rewind_depth, kRewindDepths) < 0) s.rewind_depth = 50;
  // 30 is one of the offered intervals, so it survives as it does at start.
  if (IndexOf(s.rewind_interval, kRewindIntervals) < 0) s.rewind_interval = 15;
  s.run_ahead = lm_clamp(s.run_ahead, 0, 4);
  m->restore_confirm_pending = 0;
}

void launcher_model_cancel_restore_defaults(LauncherModel *m) {
  if (m) m->restore_confirm_pending = 0;
}

// ---- Netplay room and paks

int launcher_model_netplay_room_max_players(const LauncherModel *m, int lan) {
  if (!m) return 2;
  int size = m->player_count < 1 ? 2 : m->player_count;
  if (m->netplay_offered && m->netplay->cb_create_max_slots) {
    // The host's slot limit replaces the player count only if it is at least 2; a smaller answer
    // is ignored. The call relies on netplay being set whenever netplay_offered is.
    const int slots = m->netplay->cb_create_max_slots(m->netplay->user, lan ? 1 : 0);
    if (slots >= 2) size = slots;
  }
  // The room size ends up between 2 and 8, so 1 gives 2 and 12 gives 8.
  return size < 3 ? 2 : size > 8 ? 8 : size;
}

int launcher_model_pak_ports(const LauncherModel *m) {
  if (!m) return 0;
  int visible = lm_clamp(m->player_count, 1, 8);
  // For the psx profile, ports beyond the second count only with the multitap setting on.
  if (m->profile && strcmp(m->profile->id, "psx") == 0 && !m->settings.psx_multitap && visible > 2) visible = 2;
  // The profile's figure is tested only for being above 0; the limit is then four ports or the
  // visible players, whichever is lower. This takes precedence over the model's own port count.
  if (m->profile && m->profile->pak_ports > 0) return visible < 4 ? visible : 4;
  if (m->pak_port_count <= 0) return 0;
  return visible < m->pak_port_count ? visible : m->pak_port_count;
}

// ---- Renderer choice

void launcher_model_apply_renderer_settings(LauncherModel *m) {
  if (!m || !m->renderer_offered) return;
  RecompLauncherCSettings &s = m->settings;
  // Identifiers take precedence over the stored index, so a choice survives a reordered list. An
  // unknown identifier falls back to entry 0, and index and identifier are then written together.
  if (HasIds(m)) {
    int at = 0;
    for (int i = 0; i < m->renderer_count; i++)
      if (m->renderer_ids[i] && strcmp(m->renderer_ids[i], s.renderer_id) == 0) {
        at = i;
        break;
      }
    s.renderer_index = at;
    lm_copy_text(s.renderer_id, m->renderer_ids[at]);
  } else if (HasLabels(m)) {
    // Without identifiers a valid index is trusted as it is. Only an invalid one is replaced, by
    // the first label containing "OpenGL" or else by entry 0.
    if (s.renderer_index >= 0 && s.renderer_index < m->renderer_count) return;
    s.renderer_index = 0;
    for (int i = 0; i < m->renderer_count; i++)
      if (m->renderer_labels[i] && strstr(m->renderer_labels[i], "OpenGL")) {
        s.renderer_index = i;
        break;
      }
  } else {
    s.renderer_index = lm_clamp(s.renderer_index, 0, 1);
  }
}

void launcher_model_toggle_renderer(LauncherModel *m) {
  if (!m || !m->renderer_offered) return;
  RecompLauncherCSettings &s = m->settings;
  // Without a host list there are two built-in renderers, the same count
  // launcher_model_renderer_count returns.
  const int n = HasIds(m) || HasLabels(m) ? m->renderer_count : 2;
  s.renderer_index = s.renderer_index >= 0 && s.renderer_index < n - 1 ? s.renderer_index + 1 : 0;
  if (HasIds(m)) lm_copy_text(s.renderer_id, m->renderer_ids[s.renderer_index]);
}

void launcher_model_set_renderer(LauncherModel *m, int index) {
  if (!m || !m->renderer_offered) return;
  RecompLauncherCSettings &s = m->settings;
  const int n = HasIds(m) || HasLabels(m) ? m->renderer_count : 2;
  s.renderer_index = lm_clamp(index, 0, n - 1);
  // Without identifiers the stored one is emptied, so no old name remains beside the new index.
  lm_copy_text(s.renderer_id, HasIds(m) ? m->renderer_ids[s.renderer_index] : "");
}

void launcher_model_set_renderer_id(LauncherModel *m, const char *id) {
  // An identifier that is not found changes nothing, unlike
  // launcher_model_apply_renderer_settings, which falls back to the first entry.
  if (!m || !m->renderer_offered || !HasIds(m) || !id || !*id) return;
  for (int i = 0; i < m->renderer_count; i++)
    if (m->renderer_ids[i] && strcmp(m->renderer_ids[i], id) == 0) {
      m->settings.renderer_index = i;
      lm_copy_text(m->settings.renderer_id, m->renderer_ids[i]);
      return;
    }
}

int launcher_model_renderer_count(const LauncherModel *m) {
  if (!m) return 0;
  return HasIds(m) || HasLabels(m) ? m->renderer_count : 2;
}

bool launcher_model_renderer_offered(const LauncherModel *m) {
  // The model keeps identifiers only with a count above 0.
  return m && m->renderer_offered;
}

const char *launcher_model_renderer_id(const LauncherModel *m) { return m ? m->settings.renderer_id : ""; }

const char *launcher_model_renderer_note(const LauncherModel *m) {
  return m && m->renderer_note ? m->renderer_note : "";
}

const char *launcher_model_renderer_label_at(const LauncherModel *m, int index) {
  if (!m) return "";
  if (HasIds(m) || HasLabels(m)) {
    if (index < 0 || index >= m->renderer_count) return "";
    const char *label = m->renderer_labels ? m->renderer_labels[index] : nullptr;
    // An empty label counts as missing, so the identifier is shown in its place if there is one.
    if (label && *label) return label;
    return HasIds(m) && m->renderer_ids[index] ? m->renderer_ids[index] : "";
  }
  if (index < 0 || index > 1) return "";
  const char *label = m->profile ? m->profile->renderer_labels[index] : nullptr;
  return label ? label : index == 0 ? "Software" : "OpenGL";
}

const char *launcher_model_renderer_label(const LauncherModel *m) {
  if (!m) return "";
  // With identifiers the index is passed on unclamped, and one out of range gives an empty label.
  // Otherwise it is clamped to an existing entry.
  const int index = HasIds(m) ? m->settings.renderer_index
                              : lm_clamp(m->settings.renderer_index, 0, launcher_model_renderer_count(m) - 1);
  return launcher_model_renderer_label_at(m, index);
}

// ---- Graphics presets

bool launcher_model_quality_offered(const LauncherModel *m) {
  // The low four bits stand for presets 1 to 4; higher bits do not make presets available.
  return m && (m->quality_mask & 0xF) && m->quality_apply_cb;
}

const char *launcher_model_quality_label(int preset) {
  return preset >= 0 && preset <= 5 ? kQualityLabels[preset] : "";
}

void launcher_model_quality_select(LauncherModel *m, int preset) {
  if (m && PresetOffered(m, preset)) ApplyPreset(m, preset);
}

void launcher_model_quality_redetect(LauncherModel *m) {
  if (!m || !m->quality_detect_cb) return;
  const int preset = m->quality_detect_cb();
  // A result outside 1 to 4 counts as no detection, and the earlier detected preset stays.
  if (preset < 1 || preset > 4) return;
  // Recorded even if the preset is not offered, in which case the settings are left alone.
  m->quality_detected = preset;
  if (PresetOffered(m, preset)) ApplyPreset(m, preset);
}

// The setters here do not call this, so the caller has to run it after changing a tracked setting.
void launcher_model_quality_track(LauncherModel *m) {
  if (!m || m->settings.quality_preset < 1 || m->settings.quality_preset > 4) return;
  // The first call only takes a baseline, so edits made before it are not noticed.
  if (!m->quality_snapshot_valid) {
    m->quality_snapshot = m->settings;
    m->quality_snapshot_valid = 1;
  } else if (PresetChanged(m->settings, m->quality_snapshot)) {
    // The base must be saved before the preset is overwritten: High becomes base 3 with preset 5.
    // From then on the range test above ends each call early until a preset is applied again.
    m->settings.quality_base_preset = m->settings.quality_preset;
    m->settings.quality_preset = 5;
  }
}
