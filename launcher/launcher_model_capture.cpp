// Input sources and binding capture behind the controller screens: each
// player's source and controller type, the mouse, gyro and skip-launcher
// options, and the capture state through which the screens wait for the
// next key or pad input.
#include <cstdio>
#include <cstring>

#include "launcher/launcher_model_internal.h"

// Edits the input settings of a LauncherModel and keeps the capture fields that say which binding
// is waiting. A begin function records the index and whether a key or a pad code is expected; the
// captured-key or captured-pad setter then writes the code through StoreCaptured, which leaves the
// capture open until an advance, a cancel or another begin changes it. A map-all run repeats this
// over the 24 entries of this table, with launcher_model_map_all_advance called after each store.
// Setting or cycling a source also runs ApplyControllerTypeRule, so the controller type follows
// the source. The text functions at the end turn indices and codes into labels.
const int32_t kPsxGamepadBindOrder[24] = {0, 1, 2, 3, 16, 17, 18, 19, 6, 5, 7, 4,
                                          20, 21, 22, 23, 8, 9, 10, 11, 14, 15, 12, 13};

namespace {

const char *const kButtonNames[] = {"Up", "Down", "Left", "Right", "A", "B", "X", "Y", "L", "R", "Start", "Select"};
// Indexed by player_source: 0 none, 1 keyboard, 2 gamepad. The comparisons with 1 and 2 in the
// functions below rely on this order.
const char *const kSrcNames[] = {"None", "Keyboard", "Gamepad"};
// The position is the hotkey index. The 18 entries match the bounds in launcher_hotkey_name and
// launcher_model_begin_hk_capture, so a new entry needs both changed.
const char *const kHotkeyNames[] = {
    "Fullscreen",    "Reset",          "Pause",          "Pause (dimmed)",    "Fast-forward",
    "Window bigger", "Window smaller", "Volume up",      "Volume down",       "FPS readout",
    "Toggle renderer", "Solar level up", "Solar level down", "Resume live solar", "Rewind",
    "Save states menu", "Open launcher", "Fast-forward toggle",
};

struct RelayError {
  const char *code;
  const char *text;
};
// Holds the codes that have one fixed text. "relay_unavailable" has two, chosen by a flag, so
// launcher_model_relay_error_text handles it after this table.
const RelayError kRelayErrors[] = {
    {"ice_not_connected",
     "Couldn't start: not every player has a connection to the host yet. Wait for each seat to show connected, "
     "remove anyone stuck, and press Play again. Spectators can't join a match carried by the host."},
    {"host_relay_unproven",
     "Couldn't start through the host: a guest hasn't proven it can reach you. Wait for every seat to show "
     "connected, then press Play again."},
    {"host_relay_spectators",
     "A match carried by the host can't include spectators. Remove them and press Play again."},
};

bool HasPadModeTable(const LauncherModel *m) { return m->profile && m->profile->pad_modes && m->profile->pad_mode_count > 0; }

// A keyboard player is type 2 and a gamepad player type 1, where the
// player chooses types and the profile has no table of its own.
void ApplyControllerTypeRule(LauncherModel *m, int player) {
  // With a type table in the profile, the source says nothing about the type, so the player's
  // stored choice is left alone.
  if (!m->pad_mode_offered || !m->pad_mode_per_player || HasPadModeTable(m)) return;
  const int source = m->settings.player_source[player];
  if (source == 1) m->settings.player_pad_mode[player] = 2;
  if (source == 2) m->settings.player_pad_mode[player] = 1;
}

// Clears the pad in the model and in the settings together; a GUID left behind would still serve
// as a label and make MapAllOnPad true once the source is 2 again.
void ClearPad(LauncherModel *m, int player) {
  m->player_pad_instance[player] = 0;
  m->settings.player_pad_instance1[player] = 0;
  m->player_pad_name[player][0] = 0;
  m->settings.player_pad_guid[player][0] = 0;
}

// Bounds which captures may start. It uses the profile's own count, not the player's controller
// type, and stops at 24, the length of the map-all order.
int CaptureButtonCount(const LauncherModel *m) {
  if (!m->profile) return 12;
  return lm_clamp(m->profile->button_count, 0, 24);
}

// Drops the camera, assist and hotkey captures so that the index can only mean a button. The
// map-all fields stay untouched, because a run calls this for each of its steps.
void StartCapture(LauncherModel *m, int button, int slot, int pad) {
  m->capture_active = 1;
  m->capture_index = button;
  m->capture_slot = slot;
  m->capture_pad = pad ? 1 : 0;
  m->capture_mouse_ok = 1;
  m->camera_capture_active = 0;
  m->assist_capture = 0;
  m->hotkey_capture_active = 0;
}

bool IsPsx(const LauncherModel *m) { return m->profile && m->profile->id && strcmp(m->profile->id, "psx") == 0; }

// The map-all player binds pad inputs: a gamepad with a GUID.
bool MapAllOnPad(const LauncherModel *m) {
  const int player = lm_clamp(m->config_player, 0, 7);
  return m->settings.player_source[player] == 2 && m->settings.player_pad_guid[player][0];
}

void StoreCaptured(LauncherModel *m, int value, bool pad) {
  // A code of the wrong kind is ignored and the capture keeps waiting: a key pressed during a pad
  // capture changes nothing.
  if (!m->capture_active || m->capture_pad != (pad ? 1 : 0)) return;
  const int index = m->capture_index;
  if (m->assist_capture) {
    if (index >= 0 && index < m->assist_count) (pad ? m->settings.assist_pads : m->settings.assist_keys)[index] = value;
    return;
  }
  const int player = m->config_player;
  // The limit is the count for the player's current type, which can be lower than the one that let
  // the capture start. With 24 profile buttons and a 12-button type, a capture of button 16 starts
  // but its code is dropped.
  if (player < 0 || player > 7 || index < 0 || index >= launcher_model_active_button_count(m, player)) return;
  (pad ? m->settings.player_pad_buttons : m->settings.player_keys)[player][index] = value;
}

}  // namespace

// ---- Input sources and options

void launcher_model_set_source(LauncherModel *m, int player, int source, int instance_id, const char *name,
                               const char *guid) {
  if (!m) return;
  const int p = lm_clamp(player, 0, 7);
  m->settings.player_source[p] = lm_clamp(source, 0, 2);
  if (source == 2) {
    m->player_pad_instance[p] = instance_id;
    // Stored one higher so that 0 can mean no pad: instance 0 is saved as 1.
    m->settings.player_pad_instance1[p] = instance_id + 1;
    lm_copy_text(m->player_pad_name[p], name ? name : "Gamepad");
    lm_copy_text(m->settings.player_pad_guid[p], guid);
  } else {
    ClearPad(m, p);
  }
  ApplyControllerTypeRule(m, p);
}

// Steps none, keyboard, gamepad and back to none. The pad's name and GUID are kept, so cycling
// round to gamepad finds the same pad again.
void launcher_model_cycle_player_src(LauncherModel *m, int player) {
  if (!m) return;
  const int p = lm_clamp(player, 0, 7);
  m->settings.player_source[p] = (lm_clamp(m->settings.player_source[p], 0, 2) + 1) % 3;
  ApplyControllerTypeRule(m, p);
}

void launcher_model_set_pad_mode(LauncherModel *m, int player, int type) {
  if (!m || !m->pad_mode_offered || !m->pad_mode_per_player) return;
  // Player 0 has its own entry and all other players share entry 1;
  // launcher_model_active_button_count reads the type the same way.
  const int entry = player == 0 ? 0 : 1;
  if (HasPadModeTable(m)) {
    // Only a value listed in the profile's table is accepted; any other type leaves the setting as
    // it was.
    for (int i = 0; i < m->profile->pad_mode_count; i++)
      if (m->profile->pad_modes[i].value == type) m->settings.player_pad_mode[entry] = type;
  } else if (type == 2) {
    // Without a table, type 2 is open to any source, while a keyboard player's request for another
    // type is ignored.
    m->settings.player_pad_mode[entry] = 2;
  } else if (m->settings.player_source[entry] != 1) {
    m->settings.player_pad_mode[entry] = 1;
  }
}

int launcher_model_active_button_count(const LauncherModel *m, int player) {
  if (!m) return 0;
  if (!m->profile) return 12;
  const int type = m->settings.player_pad_mode[player == 0 ? 0 : 1];
  int count = m->profile->button_count;
  // The entry for the player's type replaces the profile's count; when no entry matches, the
  // profile's count stands.
  for (int i = 0; HasPadModeTable(m) && i < m->profile->pad_mode_count; i++)
    if (m->profile->pad_modes[i].value == type) {
      count = (int)m->profile->pad_modes[i].buttons;
      break;
    }
  return lm_clamp(count, 0, 24);
}

void launcher_model_deadzone_delta(LauncherModel *m, int player, int delta) {
  if (!m) return;
  int32_t &v = m->settings.player_deadzone[lm_clamp(player, 0, 7)];
  v = lm_clamp(v + delta, 0, 100);
}

void launcher_model_set_deadzone(LauncherModel *m, int player, int value) {
  if (m) m->settings.player_deadzone[lm_clamp(player, 0, 7)] = lm_clamp(value, 0, 100);
}

void launcher_model_set_mouse_source(LauncherModel *m, int on) {
  if (!m || !m->mouse_offered) return;
  // Player 0 becomes a keyboard player whether the mouse is being turned on or off, and any pad it
  // had is forgotten.
  m->settings.player_source[0] = 1;
  ClearPad(m, 0);
  ApplyControllerTypeRule(m, 0);
  m->settings.mouse_enabled = on ? 1 : 0;
}

void launcher_model_set_mouse_sensitivity(LauncherModel *m, float value) {
  if (m) m->settings.mouse_sensitivity = value < 0.01f ? 0.01f : value > 0.5f ? 0.5f : value;
}

void launcher_model_toggle_mouse_invert_x(LauncherModel *m) {
  if (m) m->settings.mouse_invert_x = !m->settings.mouse_invert_x;
}

void launcher_model_toggle_mouse_invert_y(LauncherModel *m) {
  if (m) m->settings.mouse_invert_y = !m->settings.mouse_invert_y;
}

void launcher_model_set_mouse_bind(LauncherModel *m, int mouse_button, int pad_button) {
  if (m && mouse_button >= 0 && mouse_button <= 2) m->settings.mouse_binds[mouse_button] = pad_button < 0 ? -1 : pad_button;
}

void launcher_model_set_gyro_sensitivity(LauncherModel *m, float value) {
  if (m && m->gyro_offered) m->settings.gyro_sensitivity = value < 0.25f ? 0.25f : value > 4.0f ? 4.0f : value;
}

// Turning the option off takes effect at once. Turning it on only raises the pending flag; the
// setting changes when launcher_model_skip_confirm is called.
void launcher_model_request_skip_toggle(LauncherModel *m) {
  if (!m) return;
  if (m->settings.skip_launcher)
    m->settings.skip_launcher = 0;
  else
    m->skip_confirm_pending = 1;
}

void launcher_model_skip_confirm(LauncherModel *m) {
  if (!m) return;
  m->settings.skip_launcher = 1;
  m->skip_confirm_pending = 0;
}

void launcher_model_skip_cancel(LauncherModel *m) {
  if (m) m->skip_confirm_pending = 0;
}

// ---- Capture

void launcher_model_begin_capture(LauncherModel *m, int button) { launcher_model_begin_capture_slot(m, button, 0); }

void launcher_model_begin_capture_slot(LauncherModel *m, int button, int slot) {
  if (m && button >= 0 && button < CaptureButtonCount(m)) StartCapture(m, button, slot == 1 ? 1 : 0, 0);
}

// An index outside the range, such as -1, starts nothing new but turns a running capture into a
// pad capture for the same index.
void launcher_model_begin_pad_capture(LauncherModel *m, int button) {
  if (!m) return;
  if (button >= 0 && button < CaptureButtonCount(m))
    StartCapture(m, button, 0, 1);
  else if (m->capture_active)
    m->capture_pad = 1;
}

void launcher_model_begin_map_all(LauncherModel *m) {
  if (!m || !IsPsx(m)) return;
  m->map_all_active = 1;
  m->map_all_pad = 0;
  m->map_all_step = 0;
  const bool pad = MapAllOnPad(m);
  // Step 0 needs no lookup, since the first entry of the order is button 0.
  if (CaptureButtonCount(m) >= 1) StartCapture(m, 0, 0, pad);
}

void launcher_model_map_all_advance(LauncherModel *m) {
  if (!m || !m->map_all_active) return;
  // Steps 0 to 22 move on and step 23 ends the run. From step 3 the counter becomes 4, which
  // selects button 16.
  if (m->map_all_step++ >= 23) {
    m->map_all_active = m->map_all_pad = 0;
    m->map_all_step = 0;
    m->capture_active = m->capture_pad = 0;
    return;
  }
  const int button = kPsxGamepadBindOrder[m->map_all_step];
  const bool in_range = button < CaptureButtonCount(m);
  // Decided again at each step, so a change of source during the run switches between key and pad
  // capture from the next button on.
  m->map_all_pad = MapAllOnPad(m) ? 1 : 0;
  if (in_range)
    StartCapture(m, button, 0, m->map_all_pad);
  else if (m->map_all_pad && m->capture_active)
    m->capture_pad = 1;
}

void launcher_model_begin_assist_capture(LauncherModel *m, int action, int pad) {
  if (!m || action < 0 || action >= m->assist_count) return;
  m->capture_active = 1;
  m->assist_capture = 1;
  m->hotkey_capture_active = 0;
  m->capture_pad = pad ? 1 : 0;
  m->capture_index = action;
  m->capture_slot = 0;
}

void launcher_model_set_captured_key(LauncherModel *m, int key_code) {
  if (m) StoreCaptured(m, key_code, false);
}

void launcher_model_set_captured_pad(LauncherModel *m, int pad_code) {
  if (m) StoreCaptured(m, pad_code, true);
}

// Turns a zero-based button into a binding code, with 0 for an invalid button. Button 3 gives 4
// for most players, but 1000 + 8 = 1008 for the assist player, whose codes carry a bit mask.
int launcher_model_assist_pad_button_capture_binding(const LauncherModel *m, int player, int button) {
  if (!m || button < 0 || button >= 32) return 0;
  if (player == m->assist_player) return 1000 + (int)(1u << button);
  return button + 1;
}

// Copies the player's whole key and pad rows from the defaults, and does nothing unless defaults
// were recorded and the bindings live in the settings.
void launcher_model_reset_player_bindings(LauncherModel *m, int player) {
  if (!m || !m->bindings_in_settings || !m->has_defaults || player < 0 || player > 7) return;
  memcpy(m->settings.player_keys[player], m->defaults_settings.player_keys[player], sizeof(m->settings.player_keys[0]));
  memcpy(m->settings.player_pad_buttons[player], m->defaults_settings.player_pad_buttons[player],
         sizeof(m->settings.player_pad_buttons[0]));
}

void launcher_model_reset_assist_bindings(LauncherModel *m) {
  if (!m) return;
  memcpy(m->settings.assist_keys, m->assist_key_defaults, sizeof(m->settings.assist_keys));
  memcpy(m->settings.assist_pads, m->assist_pad_defaults, sizeof(m->settings.assist_pads));
}

// Ends button and assist captures along with any map-all run. Hotkey and camera captures have
// their own cancel functions.
void launcher_model_cancel_capture(LauncherModel *m) {
  if (!m) return;
  m->capture_active = m->capture_pad = m->assist_capture = 0;
  m->map_all_active = m->map_all_pad = 0;
  m->map_all_step = 0;
}

void launcher_model_begin_hk_capture(LauncherModel *m, int hotkey) {
  if (!m || hotkey < 0 || hotkey > 17) return;
  // With this at 0, StoreCaptured refuses codes, so the hotkey press cannot overwrite a button
  // binding.
  m->capture_active = 0;
  m->camera_capture_active = 0;
  m->hotkey_capture_active = 1;
  m->hotkey_capture_index = hotkey;
}

void launcher_model_cancel_hk_capture(LauncherModel *m) {
  if (m) m->hotkey_capture_active = 0;
}

void launcher_model_begin_camera_capture(LauncherModel *m, int action) {
  if (!m || action < 0 || action > 11) return;
  m->capture_active = 0;
  m->capture_pad = 0;
  m->hotkey_capture_active = 0;
  m->camera_capture_active = 1;
  m->camera_capture_index = action;
}

void launcher_model_cancel_camera_capture(LauncherModel *m) {
  if (m) m->camera_capture_active = 0;
}

// ---- Texts

const char *launcher_button_name(int button) { return button >= 0 && button < 12 ? kButtonNames[button] : "?"; }

const char *launcher_hotkey_name(int hotkey) { return hotkey >= 0 && hotkey < 18 ? kHotkeyNames[hotkey] : "?"; }

// May return a pointer into the model itself, so the text lasts only as long as the model and that
// player's pad fields stay unchanged.
const char *launcher_model_player_src_label(const LauncherModel *m, int player) {
  if (!m) return kSrcNames[0];
  const int p = lm_clamp(player, 0, 7);
  const int source = lm_clamp(m->settings.player_source[p], 0, 2);
  if (source == 1) return p == 0 && m->mouse_offered && m->settings.mouse_enabled ? "Keyboard + Mouse" : "Keyboard";
  if (source == 2) {
    // "Gamepad" is the placeholder stored when a pad has no name, so the GUID is preferred to it;
    // with neither, the generic source name is returned.
    if (m->player_pad_name[p][0] && strcmp(m->player_pad_name[p], "Gamepad") != 0) return m->player_pad_name[p];
    if (m->settings.player_pad_guid[p][0]) return m->settings.player_pad_guid[p];
  }
  return kSrcNames[source];
}

const char *launcher_model_scale_label(const LauncherModel *m) {
  // Shared by all calls, so the next call overwrites the text. The longest label, "999999x", takes
  // seven characters and the terminator.
  static char s_label[8];
  const int scale = m ? m->settings.window_scale : 1;
  // Eight bytes hold any scale the settings allow.
  snprintf(s_label, sizeof(s_label), "%dx", scale < 2 ? 1 : scale > 999999 ? 999999 : scale);
  return s_label;
}

const char *launcher_model_freq_label(const LauncherModel *m) {
  static char s_label[16];
  snprintf(s_label, sizeof(s_label), "%d Hz", m ? m->settings.audio_freq : 0);
  return s_label;
}

// Returns null for an empty or unknown code, so callers must be ready for no text.
const char *launcher_model_relay_error_text(const char *code, int flag) {
  if (!code || !*code) return nullptr;
  for (const RelayError &e : kRelayErrors)
    if (strcmp(code, e.code) == 0) return e.text;
  if (strcmp(code, "relay_unavailable") != 0) return nullptr;
  // Only the low byte of the flag counts: 0x100 selects the first text, 0x101 the second.
  if ((flag & 0xFF) == 0)
    return "Couldn't start through the host. A guest can't reach your port, or no public endpoint was found. "
           "Check port forwarding/UPnP and remove any spectators.";
  return "Couldn't start through the host. A guest has no connection to you yet. Wait for each seat to show "
         "connected and remove any spectators.";
}

// Folds only the ASCII letters A to Z. A null on either side, or on both, counts as unequal.
int lps_streq_ci(const char *a, const char *b) {
  if (!a || !b) return 0;
  for (; *a && *b; a++, b++) {
    const char ca = *a >= 'A' && *a <= 'Z' ? (char)(*a + 32) : *a;
    const char cb = *b >= 'A' && *b <= 'Z' ? (char)(*b + 32) : *b;
    if (ca != cb) return 0;
  }
  // True only when both strings ended together: "rom" against "ROM1" leaves the loop with a
  // terminator facing '1' and gives 0.
  return *a == *b;
}
