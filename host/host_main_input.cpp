// Hotkey commands, input devices and pad gestures.
#include <SDL2/SDL.h>
#include <sys/stat.h>

#include <cmath>
#include <cstdio>
#include <cstring>

#include "host/host_clock.h"
#include "host/host_descriptor.h"
#include "host/host_hooks.h"
#include "host/host_input.h"
#include "host/host_main.h"
#include "host/host_main_internal.h"
#include "host/host_report.h"
#include "host/host_startup.h"
#include "host/host_video.h"
#include "host/keybinds.h"
#include "host/opengl.h"
#include "host/qor_config.h"
#include "host/snes_osd.h"
#include "host/touch_pad.h"
#include "host/util.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_save.h"
#include "launcher/recomp_frame_blend.h"

// Button state is kept apart by source: key commands change input_state and seat_keymap, devices
// change pad_buttons and seat_pad. A release from one source therefore cannot clear a button the
// other still holds.
HostInput g_host_input;

// Indexed by command minus the seat's first command: command 1 gives bit 4, command 7 gives bit 8.
// Seat 2 uses the same bits shifted up by 12.
const uint8_t kBindingPadBit[12] = {4, 5, 6, 7, 2, 3, 8, 0, 9, 1, 10, 11};

// Stick segments of 45 degrees from Up, clockwise (SDL's y grows downward).
static const uint8_t kStickDirections[8] = {0x10, 0x90, 0x80, 0xA0, 0x20, 0x60, 0x40, 0x50};

// A trigger presses at 16000 and releases below 12000; values in between change nothing, so a
// trigger resting near one threshold does not flicker.
enum { kTriggerPress = 16000, kTriggerRelease = 12000, kTouchHideAxis = 16001, kBorder = 20 };

static const SnesDesktopDescriptor *s_game(void) { return g_host_startup.game; }

// The descriptor's pad seats clamped to 2..8; 2 without a descriptor.
static int s_pad_seats(void) {
  const SnesDesktopDescriptor *g = s_game();
  int n = g ? g->pad_seats : 2;
  return n < 3 ? 2 : n > 8 ? 8 : n;
}

// ---- Commands

void GameReset(void) {
  const SnesDesktopDescriptor *g = s_game();
  if (g && g->on_reset) g->on_reset();
  recomp_frame_blend_reset(g_host_video.blend);
  g_host_video.blend_frame = 0;
  // Only a request: the main loop restarts its pacing clock at its next iteration.
  g_host_loop_shared.reset_clock = 1;
}

void ConsoleReset(void) {
  host_report_breadcrumb("console reset");
  // The runtime is reset before GameReset runs the game's hook, so the hook works on the console
  // as it is after the reset.
  RtlReset(1);
  GameReset();
}

void HandleVolumeAdjustment(int direction) {
  // Signed arithmetic, so that a step below zero can be clamped: volume 3 with direction -1 gives
  // -2 and becomes 0, where unsigned it would wrap to a huge value.
  int volume = (int)g_config.volume + 5 * direction;
  g_config.volume = (uint32_t)(volume < 0 ? 0 : volume > 100 ? 100 : volume);
  // The audio callback reads the gain under the audio lock.
  RtlApuLock();
  HostApplyVolume();
  RtlApuUnlock();
  g_host_input.volume_changed = 1;
  snes_osd_note_volume((int)g_config.volume);
}

void RequestScreenshot(void) {
  static bool s_requested;
  static double s_last;
  double now = MonotonicSeconds();
  // s_requested lets the first request through even when the clock still reads less than half a
  // second. A refused request leaves s_last alone, so a repeating key still gets through about
  // twice a second.
  if (s_requested && now - s_last < 0.5) return;
  s_requested = true;
  s_last = now;
  if (g_config.output_method == 2)
    OpenGLRenderer_RequestScreenshot();
  else
    fprintf(stderr, "Screenshots require OutputMethod = OpenGL in config.ini (shaders share the same limitation).\n");
}

static void s_toggle_fullscreen(void) {
  HostInput *in = &g_host_input;
  // This bit is the host's record of the mode and flips even without a window; HitTestCallback
  // reads it too.
  g_host_video.win_flags ^= SDL_WINDOW_FULLSCREEN;
  bool full = g_host_video.win_flags & SDL_WINDOW_FULLSCREEN;
  // The desktop variant keeps the monitor's video mode and scales the window to it; 0 returns to a
  // normal window.
  if (g_host_video.window) SDL_SetWindowFullscreen(g_host_video.window, full ? SDL_WINDOW_FULLSCREEN_DESKTOP : 0);
  in->cursor ^= 1;
  SDL_ShowCursor(in->cursor ? SDL_ENABLE : SDL_DISABLE);
  g_config.fullscreen = full;
  in->fullscreen_changed = 1;
}

// The hotkeys that act during a netplay session; the save-state browser only
// on the session's host.
static bool s_netplay_allows(int command) {
  switch (command) {
    case kCmdFullscreen:
    case kCmdWindowBigger:
    case kCmdWindowSmaller:
    case kCmdDisplayPerf:
    case kCmdVolumeUp:
    case kCmdVolumeDown:
    case kCmdScreenshot: return true;
    case kCmdSaveStateMenu: return snes_netplay_is_host() != 0;
    // Reset, pause, turbo and rewind, which would change this machine's simulation alone, end up
    // here.
    default: return false;
  }
}

// Pad-button commands: one bit of the word they address, by binding order.
static bool s_pad_command(int command, bool pressed, uint32_t *seats12, uint16_t *extra_seats) {
  // At most one of the two pointers is set. Seats 1 and 2 share a 32-bit word, 12 bits each; later
  // seats have a 16-bit word of their own.
  uint32_t *word32 = nullptr;
  uint16_t *word16 = nullptr;
  int bit = 0;
  if (command >= 1 && command <= 12) {
    word32 = seats12;
    bit = kBindingPadBit[command - 1];
  } else if (command >= 13 && command <= 24) {
    word32 = seats12;
    // Command 14 is the second button of seat 2: 12 + 5 sets bit 17.
    bit = 12 + kBindingPadBit[command - 13];
  } else if (command >= kCmdSeat3First && command < kCommandCount) {
    // Twelve commands per seat: kCmdSeat3First + 13 addresses extra_seats[3], bit 5.
    word16 = &extra_seats[2 + (command - kCmdSeat3First) / 12];
    bit = kBindingPadBit[(command - kCmdSeat3First) % 12];
  } else {
    // False tells the caller that no pad word changed and the command is still to be handled as a
    // hotkey.
    return false;
  }
  if (word32) *word32 = pressed ? *word32 | 1u << bit : *word32 & ~(1u << bit);
  if (word16) *word16 = (uint16_t)(pressed ? *word16 | 1u << bit : *word16 & ~(1u << bit));
  return true;
}

static bool s_slot_file_exists(int slot) {
  char path[128];
  const int n = RtlSaveSlotPath(slot, path, sizeof(path));
  struct stat st;
  // A length that reaches the buffer's size means a cut-off path and counts as no file, as does a
  // directory of that name.
  return n > 0 && (size_t)n < sizeof(path) && stat(path, &st) == 0 && S_ISREG(st.st_mode);
}

// The slot notices number slots from 1, as the save-state menu does.
static void s_osd_slot_failed(const char *format, int slot) {
  char text[64];
  snprintf(text, sizeof(text), format, slot + 1);
  snes_osd_push(text, 0);
}

// Works by elimination: pad buttons, netplay, turbo, then commands that act on the press alone.
// The range tests rely on the command ids being ordered as load slots, save slots, then
// kCmdFullscreen and the other hotkeys up to kCmdOpenLauncher.
void HandleCommand(int command, bool pressed) {
  HostInput *in = &g_host_input;
  if (s_pad_command(command, pressed, &in->input_state, in->seat_keymap)) return;
  if (command < kCmdLoadSlot0 || command > kCmdOpenLauncher) return;
  if (snes_netplay_active()) {
    // The match host's slot keys save and load on every peer.
    if (pressed && command < kCmdSaveSlot0)
      snes_netplay_request_load(command - kCmdLoadSlot0);
    else if (pressed && command < kCmdFullscreen)
      snes_netplay_request_save(command - kCmdSaveSlot0);
    // Slot commands stop here as well, since s_netplay_allows does not list them; the local load
    // and save below must not run beside the session's own request.
    if (!pressed || !s_netplay_allows(command)) return;
  } else if (command == kCmdTurbo) {
    // Turbo lasts as long as its key is held, so it is handled before releases are dropped.
    in->turbo = pressed;
    return;
  }
  if (!pressed) return;

  if (command < kCmdSaveSlot0) {
    const int slot = command - kCmdLoadSlot0;
    // Looked up before the load, so that a failure can be reported as an empty slot or as a file
    // that would not load.
    const bool present = s_slot_file_exists(slot);
    const int loaded = RtlSaveLoad(0, slot);
    // Runs after a failed load too.
    GameReset();
    if (loaded)
      snes_osd_push_slot_loaded(slot);
    else if (!present)
      snes_osd_push_slot_empty(slot);
    else
      s_osd_slot_failed("Slot %d could not be loaded", slot);
    return;
  }
  if (command < kCmdFullscreen) {
    const int slot = command - kCmdSaveSlot0;
    if (RtlSaveLoad(1, slot))
      snes_osd_push_slot_saved(slot);
    else
      s_osd_slot_failed("Slot %d not saved", slot);
    return;
  }
  switch (command) {
    case kCmdFullscreen: s_toggle_fullscreen(); break;
    case kCmdReset: ConsoleReset(); break;
    case kCmdPause:
    // Both pause commands flip the same flag, so either one ends a pause the other began.
    case kCmdPauseDimmed: in->paused ^= 1; break;
    case kCmdWindowBigger: ChangeWindowScale(1); break;
    case kCmdWindowSmaller: ChangeWindowScale(-1); break;
    case kCmdDisplayPerf: snes_osd_toggle_fps(); break;
    case kCmdToggleRenderer:
      g_host_video.ppu_render_flags ^= 1;
      printf("New renderer = %x\n", g_host_video.ppu_render_flags & 1);
      // An active widescreen keeps new_ppu set even when the toggle has just cleared the flag bit.
      g_host_video.new_ppu = (g_host_video.ppu_render_flags & 1) || g_host_video.ws_active;
      break;
    case kCmdToggleWidescreen:
      printf("Widescreen is a per-title presentation setting; see the launcher's Mods page.\n");
      break;
    case kCmdVolumeUp: HandleVolumeAdjustment(1); break;
    case kCmdVolumeDown: HandleVolumeAdjustment(-1); break;
    // The browser, rewind and the launcher are only requested by a flag; nothing modal is opened
    // from inside this function.
    case kCmdSaveStateMenu: in->savestate_menu_hotkey = 1; break;
    case kCmdRewind: in->rewind_hotkey = 1; break;
    case kCmdScreenshot: RequestScreenshot(); break;
    case kCmdOpenLauncher:
      // Without a descriptor, or with one that has no in-game launcher, the key does nothing.
      if (s_game() && s_game()->in_game_launcher) in->open_launcher_hotkey = 1;
      break;
    default: break;
  }
}

// Clears by the same bit arithmetic as s_pad_command, but only in the keyboard words, so a button
// also held on a device stays down. Hotkeys other than turbo have nothing to undo.
void ReleaseKeyCommand(int command) {
  if (command >= 1 && command <= 12) {
    g_host_input.input_state &= ~(1u << kBindingPadBit[command - 1]);
  } else if (command >= 13 && command <= 24) {
    g_host_input.input_state &= ~(1u << (12 + kBindingPadBit[command - 13]));
  } else if (command >= kCmdSeat3First && command < kCommandCount) {
    int seat_index = 2 + (command - kCmdSeat3First) / 12;
    g_host_input.seat_keymap[seat_index] &= (uint16_t) ~(1u << kBindingPadBit[(command - kCmdSeat3First) % 12]);
  } else if (command == kCmdTurbo && !snes_netplay_active()) {
    g_host_input.turbo = 0;
  }
}

// ---- Keyboard pad bindings and seats

// Seat 1 set to a gamepad while none is open there still plays from the
// keyboard, so that a player without a pad can always play.
static bool s_seat1_keyboard(void) {
  const int32_t source = g_config.input_source[0];
  // Source 1 is the keyboard and 2 a gamepad; a negative instance_id marks a slot without a
  // device.
  return source == 1 || (source == 2 && g_host_input.gamepad[0].instance_id < 0);
}

void PollKeyboardControls(const uint8_t *keyboard_state) {
  HostInput *in = &g_host_input;
  const int32_t *source = g_config.input_source;
  // The word is assigned, not merged, so each poll replaces what key commands left in it. Seat 2's
  // buttons sit above seat 1's twelve bits.
  in->input_state = (s_seat1_keyboard() ? keybinds_read_player_runner(keyboard_state, 1) : 0u) |
                    (source[1] == 1 ? (uint32_t)keybinds_read_player_runner(keyboard_state, 2) << 12 : 0u);
  // A seat whose source is not the keyboard is set to 0, so keys held when the source changed do
  // not stay down. PushExtraSeats merges these words with the other sources.
  for (int seat = 2; seat < 8; seat++)
    in->seat_keys[seat] = source[seat] == 1 ? keybinds_read_player_runner(keyboard_state, seat + 1) : 0;
}

void PushExtraSeats(void) {
  if (snes_netplay_active()) return;
  const HostInput *in = &g_host_input;
  int players = RtlPlayerCount();
  int limit = s_pad_seats();
  // The limit is the smaller of the descriptor's seats and the runtime's players: 5 seats with 4
  // players push indices 2 and 3. Below three players the limit is 2 and the loop does not run.
  if (limit > (players >= 3 ? players : 2)) limit = players >= 3 ? players : 2;
  for (int seat = 2; seat < limit; seat++)
    RtlSetPadState(seat, (uint16_t)(in->seat_keymap[seat] | in->seat_keys[seat] | in->seat_pad[seat] |
                                    in->gamepad[seat].stick_dir));
}

uint32_t GetActiveControllers(void) {
  const HostInput *in = &g_host_input;
  uint32_t active = 0;
  // Seat 1 also counts when it merely falls back to the keyboard; seat 2 has no such fallback. The
  // input script can mark either seat as present.
  if (s_seat1_keyboard() || in->gamepad[0].instance_id >= 0 || (g_host_script.controllers & 1))
    active |= 1u << 30;
  if (g_config.input_source[1] == 1 || in->gamepad[1].instance_id >= 0 || (g_host_script.controllers & 2))
    active |= 1u << 31;
  return active;
}

// ---- Device input

static void s_device_command(int command, bool pressed) {
  HostInput *in = &g_host_input;
  if (command == 0 || s_pad_command(command, pressed, &in->pad_buttons, in->seat_pad)) return;
  // Pad bits were already handled above, so they keep changing under a modal overlay while hotkeys
  // from devices are held back.
  if (!in->overlay_modal) HandleCommand(command, pressed);
}

void HandleGamepadInput(HostGamepad *slot, int button, bool pressed) {
  if (button < 0 || button >= kPadVirtualButtons) return;
  uint32_t bit = 1u << button;
  // Repeated reports of the same state end here. Trigger axes depend on it, as they report pressed
  // or released again with each movement.
  if (pressed == ((slot->held & bit) != 0)) return;
  // Flipped before the lookup, so the held mask given to FindCmdForGamepadButton already includes
  // this button. Binding numbers run 17 to a seat: button 3 at seat index 1 is 20.
  slot->held ^= bit;
  // A release undoes what the press did, whatever changed meanwhile.
  if (pressed) slot->bound[button] = (uint16_t)FindCmdForGamepadButton(slot->seat * 17 + button, slot->held);
  s_device_command(slot->bound[button], pressed);
}

static uint8_t s_stick_direction(int x, int y) {
  // A circular dead zone, compared by squares in 64 bits: both axes at -32768 add up to
  // 2147483648, one more than a 32-bit int can hold.
  int64_t deadzone = g_config.gamepad_deadzone;
  if ((int64_t)x * x + (int64_t)y * y < deadzone * deadzone) return 0;
  float fx = (float)x, fy = (float)y;
  // Approximates the angle without trigonometry: r runs from 0 on the horizontal axis to 1 on the
  // vertical one and is 0.5 on the diagonal.
  float t = std::fabs(0.596227f * fx * fy);
  float r = (fy * fy + t) / (fx * fx + fy * fy + 2 * t + 0.000001f);
  float q = x < 0 ? 2.0f : y < 0 ? 4.0f : 0.0f;
  // Joins the quadrants into one turn from 0 to 4, clockwise on screen: Right is 0, Down 1, Left 2
  // and Up 3.
  float v = (x < 0) == (y < 0) ? q + r : q - r;
  int k = (int)(v * 64 + 0.5f);
  // A turn is 256 steps and a segment 32. Of the 80, 64 makes Up index 0 and 16 centres the
  // segments: Right has k 0, 80 >> 5 is 2, 0x80; Up has k 192, 272 >> 5 is 8, masked to 0, 0x10.
  return kStickDirections[((k + 80) >> 5) & 7];
}

void HandleGamepadAxisInput(HostGamepad *slot, int axis, int value) {
  switch (axis) {
    case 0:
    case 1:
      (axis == 0 ? slot->stick_x : slot->stick_y) = (int16_t)value;
      // An event carries one axis, so the direction is worked out from the stored pair.
      slot->stick_dir = s_stick_direction(slot->stick_x, slot->stick_y);
      break;
    case 4:
    case 5: {
      int button = axis == 4 ? kPadButtonLeftTrigger : kPadButtonRightTrigger;
      if (value >= kTriggerPress)
        HandleGamepadInput(slot, button, true);
      else if (value < kTriggerRelease)
        HandleGamepadInput(slot, button, false);
      break;
    }
    default: break;
  }
}

static HostGamepad *s_slot(int32_t instance_id, bool raw_only) {
  // The test for a non-negative id keeps a search for -1 from matching an empty slot. SDL reports
  // a mapped gamepad through joystick events as well; raw_only leaves those out, so a press is not
  // handled twice under two numberings.
  for (HostGamepad &g : g_host_input.gamepad)
    if (g.instance_id >= 0 && g.instance_id == instance_id && (!raw_only || g.raw)) return &g;
  return nullptr;
}

// A removed device releases everything it held, then gives its seat back.
static void s_empty_slot(HostGamepad *slot) {
  // Must run before the slot is wiped, since held and bound live in it. Releases take the normal
  // command path; the stick direction simply vanishes with the slot.
  for (int b = 0; b < kPadVirtualButtons; b++) {
    uint32_t bit = 1u << b;
    if (!(slot->held & bit) || !slot->bound[b]) continue;
    slot->held &= ~bit;
    s_device_command(slot->bound[b], false);
  }
  if (slot->joystick) SDL_JoystickClose(static_cast<SDL_Joystick *>(slot->joystick));
  if (slot->gamepad) SDL_GameControllerClose(static_cast<SDL_GameController *>(slot->gamepad));
  *slot = HostGamepad{};
}

void CloseAllGamepads(void) {
  HostInput *in = &g_host_input;
  for (HostGamepad &g : in->gamepad) s_empty_slot(&g);
  // Drops bits that no slot accounts for any more.
  in->pad_buttons = 0;
  memset(in->seat_pad, 0, sizeof(in->seat_pad));
}

static int32_t s_selftest_instance(void) {
  void *pad = g_host_input.selftest_pad;
  return pad ? SDL_JoystickInstanceID(static_cast<SDL_Joystick *>(pad)) : -1;
}

static bool s_seat_free(int seat) {
  // An enabled seat has the value 1 exactly; other values keep devices off it.
  return g_config.enable_gamepad[seat] == 1 && g_host_input.gamepad[seat].instance_id < 0;
}

// Whether a gamepad with that instance id is connected; true when the list
// cannot be read.
static bool s_gamepad_connected(int32_t instance_id) {
  int count = SDL_NumJoysticks();
  if (count < 0) return true;
  for (int i = 0; i < count; i++)
    if (SDL_IsGameController(i) && SDL_JoystickGetDeviceInstanceID(i) == instance_id) return true;
  return false;
}

static int s_gamepad_seat(int32_t id, int player_index) {
  // Holds instance id plus 1, so that 0 can mean no device: id 3 is stored as 4.
  const int32_t *remembered = g_host_input.seat_instance;
  int n = s_pad_seats();
  // A returning device gets its remembered seat before anything else is considered.
  for (int seat = 0; seat < n; seat++)
    if (s_seat_free(seat) && remembered[seat] == id + 1) return seat;
  // Round -1 tries SDL's player index, then the seats follow in order. An index of -1 or one
  // beyond the seats is skipped.
  for (int i = -1; i < 8; i++) {
    int seat = i < 0 ? player_index : i;
    if (seat < 0 || seat >= n || !s_seat_free(seat)) continue;
    // A seat remembered for another gamepad that is still connected is passed over, so the result
    // can be -1 although a seat is free.
    if (remembered[seat] == 0 || remembered[seat] == id + 1 || !s_gamepad_connected(remembered[seat] - 1))
      return seat;
  }
  return -1;
}

void OpenOneJoystick(int device_index) {
  // SDL announces a mapped gamepad as a joystick too; it is left to OpenOneGamepad.
  if (SDL_IsGameController(device_index)) return;
  SDL_Joystick *joystick = SDL_JoystickOpen(device_index);
  if (!joystick) {
    fprintf(stderr, "Could not open raw joystick %d: %s\n", (int)SDL_JoystickGetDeviceInstanceID(device_index),
            SDL_GetError());
    return;
  }
  int32_t id = SDL_JoystickInstanceID(joystick);
  int seat = -1;
  // A device can come both from OpenAllGamepads and from its arrival event. The second time it has
  // a slot, gets no seat, and only the extra SDL reference is closed. While the self-test pad
  // exists, raw joysticks get no seat.
  if (!s_slot(id, false) && !g_host_input.selftest_pad) {
    int n = s_pad_seats();
    for (int s = 0; s < n && seat < 0; s++)
      if (s_seat_free(s)) seat = s;
  }
  if (seat < 0) {
    SDL_JoystickClose(joystick);
    return;
  }
  HostGamepad *slot = &g_host_input.gamepad[seat];
  *slot = HostGamepad{};
  // The slot owns the handle from here until s_empty_slot closes it.
  slot->joystick = joystick;
  slot->raw = 1;
  slot->seat = (uint8_t)seat;
  slot->instance_id = id;
  const char *name = SDL_JoystickName(joystick);
  printf("Found unmapped raw joystick '%s' assigning to player %d\n", name ? name : "(null)", seat + 1);
}

void OpenOneGamepad(int device_index) {
  if (!SDL_IsGameController(device_index)) {
    OpenOneJoystick(device_index);
    return;
  }
  SDL_GameController *pad = SDL_GameControllerOpen(device_index);
  if (!pad) {
    fprintf(stderr, "Could not open gamepad %d: %s\n", (int)SDL_JoystickGetDeviceInstanceID(device_index),
            SDL_GetError());
    return;
  }
  int32_t id = SDL_JoystickInstanceID(SDL_GameControllerGetJoystick(pad));
  int32_t selftest = s_selftest_instance();
  // Refuses a second opening of a seated device, and real gamepads while the self-test pad is in
  // use.
  if (s_slot(id, false) || (g_host_input.selftest_pad && id != selftest)) {
    SDL_GameControllerClose(pad);
    return;
  }
  // The self-test pad asks for seat index 0. Without a free seat the result is -1, and the message
  // below names player 0.
  int seat = s_gamepad_seat(id, id == selftest ? 0 : SDL_GameControllerGetPlayerIndex(pad));
  const char *name = SDL_GameControllerName(pad);
  printf("Found controller '%s' assigning to player %d\n", name ? name : "(null)", seat + 1);
  if (seat < 0) {
    // Nothing would ever close a gamepad without a seat.
    SDL_GameControllerClose(pad);
    return;
  }
  HostGamepad *slot = &g_host_input.gamepad[seat];
  *slot = HostGamepad{};
  slot->gamepad = pad;
  slot->seat = (uint8_t)seat;
  slot->instance_id = id;
}

void OpenAllGamepads(void) {
  const uint8_t *enabled = g_config.enable_gamepad;
  int count = SDL_NumJoysticks();
  printf("[Gamepad] SDL reports %d joystick(s). enable_gamepad=[%d,%d,%d,%d,%d]\n", count, enabled[0], enabled[1],
         enabled[2], enabled[3], enabled[4]);
  // A negative count, SDL's answer on an error, ends here as well.
  if (count <= 0) {
    printf("[Gamepad] No joysticks detected. On Windows, plug controller in BEFORE launching, or check that XInput "
           "drivers are installed.\n");
    return;
  }
  for (int i = 0; i < count; i++) {
    const char *name = SDL_JoystickNameForIndex(i);
    printf("[Gamepad]   #%d name=%s is_game_controller=%d\n", i, name ? name : "(null)",
           SDL_IsGameController(i) ? 1 : 0);
    OpenOneGamepad(i);
  }
}

bool HandleDeviceEvent(const SDL_Event *event) {
  if (touch_pad_handle_event(event)) return true;
  HostGamepad *slot = nullptr;
  switch (event->type) {
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP: {
      bool down = event->type == SDL_CONTROLLERBUTTONDOWN;
      if (down) touch_pad_note_other_input();
      // Button numbers above 14 are ignored, since they would run into virtual buttons 15 and 16.
      if (event->cbutton.button <= 14 && (slot = s_slot(event->cbutton.which, false)))
        HandleGamepadInput(slot, event->cbutton.button, down);
      return true;
    }
    case SDL_JOYBUTTONDOWN:
    case SDL_JOYBUTTONUP:
      if (event->jbutton.button <= 14 && (slot = s_slot(event->jbutton.which, true)))
        HandleGamepadInput(slot, event->jbutton.button, event->type == SDL_JOYBUTTONDOWN);
      return true;
    case SDL_CONTROLLERAXISMOTION:
      // Only about half of the axis range or more counts as other input, so stick drift does not.
      if (event->caxis.value >= kTouchHideAxis || event->caxis.value <= -kTouchHideAxis) touch_pad_note_other_input();
      if ((slot = s_slot(event->caxis.which, false)))
        HandleGamepadAxisInput(slot, event->caxis.axis, event->caxis.value);
      return true;
    case SDL_JOYAXISMOTION:
      if ((slot = s_slot(event->jaxis.which, true)))
        HandleGamepadAxisInput(slot, event->jaxis.axis, event->jaxis.value);
      return true;
    // For arrivals SDL's which is a device index; for removals it is an instance id.
    case SDL_CONTROLLERDEVICEADDED: OpenOneGamepad(event->cdevice.which); return true;
    case SDL_JOYDEVICEADDED: OpenOneJoystick(event->jdevice.which); return true;
    case SDL_CONTROLLERDEVICEREMOVED:
      if ((slot = s_slot(event->cdevice.which, false))) s_empty_slot(slot);
      return true;
    // The removal of a mapped gamepad arrives here too, but its slot is not raw and the controller
    // event is the one that empties it.
    case SDL_JOYDEVICEREMOVED:
      if ((slot = s_slot(event->jdevice.which, true))) s_empty_slot(slot);
      return true;
    default: return false;
  }
}

// ---- Window hit test

SDL_HitTestResult HitTestCallback(SDL_Window *window, const SDL_Point *point, void *) {
  if (g_host_video.win_flags & SDL_WINDOW_FULLSCREEN) return SDL_HITTEST_NORMAL;
  // With Ctrl held the whole window, picture included, can be dragged.
  if (SDL_GetModState() & KMOD_CTRL) return SDL_HITTEST_DRAGGABLE;
  int w = 0, h = 0;
  SDL_GetWindowSize(window, &w, &h);
  int x = point->x, y = point->y;
  // Corners are decided inside the top and bottom strips: in a window 800 wide, the point 790, 10
  // is the top right one, as 790 is at least 780.
  if (y < kBorder) return x < kBorder ? SDL_HITTEST_RESIZE_TOPLEFT
                          : x >= w - kBorder ? SDL_HITTEST_RESIZE_TOPRIGHT
                                             : SDL_HITTEST_RESIZE_TOP;
  if (y >= h - kBorder) return x < kBorder ? SDL_HITTEST_RESIZE_BOTTOMLEFT
                               : x < w - kBorder ? SDL_HITTEST_RESIZE_BOTTOM
                                                 : SDL_HITTEST_RESIZE_BOTTOMRIGHT;
  return x < kBorder ? SDL_HITTEST_RESIZE_LEFT : x >= w - kBorder ? SDL_HITTEST_RESIZE_RIGHT : SDL_HITTEST_NORMAL;
}

// ---- Pad gestures

static const struct {
  const char *name;
  // Seat 1's bit in the pad word, the same numbering kBindingPadBit uses.
  uint32_t bit;
} kGestureButtons[] = {
    {"b", 0x001},     {"y", 0x002},    {"select", 0x004}, {"back", 0x004}, {"start", 0x008},
    {"up", 0x010},    {"down", 0x020}, {"left", 0x040},   {"right", 0x080}, {"a", 0x100},
    {"x", 0x200},     {"l", 0x400},    {"r", 0x800},
};

// Splits at plus signs: "select + r3" gives mask 0x004, the right stick's bit in stick_mask and 2.
// A name given twice counts twice, and null text gives 0 with empty masks.
int PadGestureParse(const char *text, uint32_t *mask, uint32_t *stick_mask, const char *tag, const char *key) {
  *mask = *stick_mask = 0;
  if (!text) return 0;
  int count = 0;
  bool unknown = false;
  for (const char *p = text; *p;) {
    while (*p == ' ' || *p == '+') p++;
    if (!*p) break;
    const char *start = p;
    while (*p && *p != ' ' && *p != '+') p++;
    char name[24];
    // Longer names are cut to 23 characters, which still match nothing in the table.
    size_t length = (size_t)(p - start) < sizeof(name) - 1 ? (size_t)(p - start) : sizeof(name) - 1;
    memcpy(name, start, length);
    name[length] = 0;
    // Only the first word of each plus-separated part counts.
    while (*p && *p != '+') p++;
    if (StringEqualsNoCase(name, "r3")) {
      *stick_mask |= 1u << kPadButtonRightStick;
    } else if (StringEqualsNoCase(name, "l3")) {
      *stick_mask |= 1u << kPadButtonLeftStick;
    } else {
      uint32_t bit = 0;
      for (const auto &b : kGestureButtons)
        if (StringEqualsNoCase(name, b.name)) bit = b.bit;
      if (!bit) {
        fprintf(stderr, "[%s] unknown button \"%s\" in [Controller] %s\n", tag, name, key);
        // Parsing goes on, so further unknown names are reported too; the result is -1 regardless.
        unknown = true;
        continue;
      }
      *mask |= bit;
    }
    count++;
  }
  return unknown ? -1 : count;
}

static void s_lower_copy(char *dst, size_t size, const char *src) {
  size_t i = 0;
  // Lowers ASCII letters only and cuts the text to size - 1 characters; size must be at least 1.
  for (; src[i] && i + 1 < size; i++) dst[i] = (src[i] >= 'A' && src[i] <= 'Z') ? (char)(src[i] + 32) : src[i];
  dst[i] = 0;
}

void PadGestureConfigure(PadGesture *gesture, const char *text, const char *fallback, const char *tag,
                         const char *key) {
  *gesture = PadGesture{};
  char lower[64];
  // Null or empty text means the default.
  s_lower_copy(lower, sizeof(lower), text && *text ? text : fallback);
  if (strcmp(lower, "none") == 0) {
    fprintf(stderr, "[%s] pad gesture disabled ([Controller] %s = none)\n", tag, key);
    return;
  }
  int count = PadGestureParse(lower, &gesture->mask, &gesture->stick_mask, tag, key);
  // Catches unknown names (-1), empty text and a single button, which would fire in ordinary play.
  if (count < 2) {
    fprintf(stderr, "[%s] \"%s\" is not a usable gesture; using %s\n", tag, lower, fallback);
    char lower_fallback[64];
    s_lower_copy(lower_fallback, sizeof(lower_fallback), fallback);
    // Parsing clears both masks first, so nothing of the rejected text remains. The result is not
    // checked: the fallback must itself be a valid chord, because empty masks would count as held.
    PadGestureParse(lower_fallback, &gesture->mask, &gesture->stick_mask, tag, key);
  }
  gesture->enabled = 1;
}

int PadGesturePressed(PadGesture *gesture) {
  if (!gesture->enabled) return 0;
  const HostInput *in = &g_host_input;
  // Keys, devices, stick and touch pad are combined, so a chord may be spread over them. Stick
  // clicks have no pad bit and are read from the first slot's held buttons.
  uint32_t held = in->pad_buttons | in->input_state | in->gamepad[0].stick_dir | touch_pad_buttons();
  uint32_t stick_held = in->gamepad[0].held;
  // Buttons beyond the chord do not prevent it. With mask 0x00C, holding 0x00C returns 1 once and
  // then 0; dropping to 0x004 clears the latch and arms it again.
  if ((gesture->mask & 0xffff & ~held) == 0 && (gesture->stick_mask & ~stick_held) == 0) {
    int fired = !gesture->latched;
    gesture->latched = 1;
    return fired;
  }
  gesture->latched = 0;
  return 0;
}
