/*
 * Keeps a fixed table of opened SDL controllers in step with the devices SDL lists. Each poll
 * fills one row per controller, finds the pad in the table by instance id or opens it, switches
 * and reads its gyro, and then closes table entries that got no row. The button and rest queries
 * look only at that table, so they know a pad from the poll that opened it until it is closed.
 */
#include "launcher/launcher_input.h"

#include <SDL2/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace {

struct OpenPad {
  uint32_t instance_id;
  SDL_GameController *pad;  // null: a free slot
  bool gyro;
};

constexpr int kMaxPads = 8;
constexpr int kRestLimit = 7999;

}  // namespace

static OpenPad s_open[kMaxPads];

static OpenPad *s_find(uint32_t instance_id) {
  for (OpenPad &s : s_open)
    if (s.pad && s.instance_id == instance_id) return &s;
  return nullptr;
}

static void s_close(OpenPad &s) {
  if (s.gyro) SDL_GameControllerSetSensorEnabled(s.pad, SDL_SENSOR_GYRO, SDL_FALSE);
  SDL_GameControllerClose(s.pad);
  // Clearing the entry nulls pad, which is what marks the slot free for s_open_pad.
  s = {};
}

static OpenPad *s_open_pad(int device_index, const LauncherGamepadInfo &row) {
  OpenPad *slot = nullptr;
  for (OpenPad &s : s_open)
    if (!s.pad) {
      slot = &s;
      break;
    }
  // With no free slot the pad keeps its row in the poll's list but is not opened, so the queries
  // answer as for an unknown pad.
  if (!slot) return nullptr;
  SDL_GameController *pad = SDL_GameControllerOpen(device_index);
  if (!pad) return nullptr;
  *slot = OpenPad{row.instance_id, pad, false};
  char *mapping = SDL_GameControllerMapping(pad);
  fprintf(stderr, "[launcher] gamepad opened: id=%u name=\"%s\" guid=%s mapping=\"%s\"\n", row.instance_id,
          row.name[0] ? row.name : "Gamepad", row.guid[0] ? row.guid : "unknown", mapping ? mapping : "");
  // SDL allocates the mapping string for the caller, so it is freed here once it has been logged.
  SDL_free(mapping);
  return slot;
}

static void s_gyro(OpenPad &s, LauncherGamepadInfo &row, bool wanted) {
  if (!wanted) {
    if (s.gyro) SDL_GameControllerSetSensorEnabled(s.pad, SDL_SENSOR_GYRO, SDL_FALSE);
    s.gyro = false;
    return;
  }
  // gyro is set only when SDL accepted the switch, so a failed attempt is tried again at the next
  // poll.
  if (!s.gyro && SDL_GameControllerHasSensor(s.pad, SDL_SENSOR_GYRO) &&
      SDL_GameControllerSetSensorEnabled(s.pad, SDL_SENSOR_GYRO, SDL_TRUE) == 0)
    s.gyro = true;
  float data[3];
  if (s.gyro && SDL_GameControllerGetSensorData(s.pad, SDL_SENSOR_GYRO, data, 3) == 0) {
    row.gyro_valid = 1;
    row.gyro_z = data[2];
  }
}

int launcher_input_poll(LauncherGamepadInfo *rows, int capacity, int gyro_wanted) {
  if (!rows || capacity <= 0) return 0;
  const int limit = std::min(capacity, kMaxPads);
  memset(rows, 0, sizeof(*rows) * (size_t)limit);
  int count = 0;
  const int devices = SDL_WasInit(SDL_INIT_GAMECONTROLLER) ? SDL_NumJoysticks() : 0;
  for (int i = 0; i < devices && count < limit; i++) {
    if (!SDL_IsGameController(i)) continue;
    const SDL_JoystickID id = SDL_JoystickGetDeviceInstanceID(i);
    // A negative id means the device index is no longer valid, so no row is used up for it.
    if (id < 0) continue;
    LauncherGamepadInfo &row = rows[count++];
    row.instance_id = (uint32_t)id;
    const char *name = SDL_GameControllerNameForIndex(i);
    snprintf(row.name, sizeof(row.name), "%s", name && *name ? name : "Gamepad");
    SDL_JoystickGetGUIDString(SDL_JoystickGetDeviceGUID(i), row.guid, sizeof(row.guid));
    OpenPad *slot = s_find(row.instance_id);
    if (!slot) slot = s_open_pad(i, row);
    if (slot) s_gyro(*slot, row, gyro_wanted != 0);
  }
  // Runs after the opening loop, so a slot given up here is first free at the next poll: with
  // eight pads open and one swapped, the new pad is listed now and opened one poll later.
  for (OpenPad &s : s_open) {
    if (!s.pad) continue;
    bool listed = false;
    for (int r = 0; r < count && !listed; r++) listed = rows[r].instance_id == s.instance_id;
    if (!listed) s_close(s);
  }
  return count;
}

uint32_t launcher_input_gamepad_button_mask(uint32_t instance_id) {
  OpenPad *s = s_find(instance_id);
  if (!s) return 0;
  uint32_t mask = 0;
  // SDL2's button numbers stay below 32, so each fits its own bit of the mask.
  for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; b++)
    if (SDL_GameControllerGetButton(s->pad, (SDL_GameControllerButton)b)) mask |= 1u << b;
  return mask;
}

int launcher_input_gamepad_at_rest(uint32_t instance_id) {
  OpenPad *s = s_find(instance_id);
  if (!s) return 1;
  if (launcher_input_gamepad_button_mask(instance_id)) return 0;
  static const SDL_GameControllerAxis kAxes[] = {SDL_CONTROLLER_AXIS_LEFTX,        SDL_CONTROLLER_AXIS_LEFTY,
                                                 SDL_CONTROLLER_AXIS_RIGHTX,       SDL_CONTROLLER_AXIS_RIGHTY,
                                                 SDL_CONTROLLER_AXIS_TRIGGERLEFT, SDL_CONTROLLER_AXIS_TRIGGERRIGHT};
  for (SDL_GameControllerAxis axis : kAxes) {
    const int v = SDL_GameControllerGetAxis(s->pad, axis);
    if (v < -kRestLimit || v > kRestLimit) return 0;
  }
  return 1;
}

void launcher_input_shutdown(void) {
  for (OpenPad &s : s_open)
    if (s.pad) s_close(s);
}
