// Netplay frame glue: the local pad the session samples, the window pump
// while a frame waits for admission, and the rollback driver's replay hook.
#include <SDL2/SDL.h>

#include <cstdio>
#include <cstdlib>

#include "host/atomic_file.h"
#include "host/host_chat.h"
#include "host/host_descriptor.h"
#include "host/host_input.h"
#include "host/host_main.h"
#include "host/host_main_internal.h"
#include "host/host_netplay.h"
#include "host/host_startup.h"
#include "host/host_video.h"
#include "host/qor_config.h"
#include "host/snes_savestate_menu.h"
#include "host/touch_pad.h"
#include "runtime/common_rtl.h"
#include "runtime/cpu_state.h"
#include "snes/ppu.h"
#include "snes/snes.h"

HostNetplay g_host_netplay;

namespace {

constexpr int kScriptEntriesMax = 512;

// The test input, read once per process at the first sample.
struct NetTestInput {
  bool loaded;
  uint32_t seed;  // 31 bits, 0 = off
  int count;      // scripted entries
  uint32_t end_frame[kScriptEntriesMax];
  uint16_t pad[kScriptEntriesMax];
};

NetTestInput s_test_input;

void LoadTestInput(NetTestInput *t) {
  *t = {};
  t->loaded = true;
  if (const char *v = getenv("QUILLFEN_NET_TEST_INPUT")) t->seed = (uint32_t)strtoul(v, nullptr, 10) & 0x7FFFFFFFu;
  const char *path = getenv("QUILLFEN_NET_TEST_INPUT_SCRIPT");
  FILE *f = path && *path ? atomic_file_fopen_read(path, nullptr) : nullptr;
  if (!f) return;
  uint32_t end = 0;
  unsigned duration = 0, bits = 0;
  while (t->count < kScriptEntriesMax && fscanf(f, "%u %x", &duration, &bits) == 2) {
    end += duration;
    t->end_frame[t->count] = end;
    t->pad[t->count] = (uint16_t)(bits & 0xFFF);
    t->count++;
  }
  fclose(f);
}

// A pad that changes every eight frames; never Y, Select or bits above 11.
uint16_t SeededPad(uint32_t seed, uint32_t frame) {
  uint32_t v = (frame / 8) * 0x9E3779B1u ^ seed * 40503u ^ 0x92D68CA2u;
  v ^= v << 13;
  v ^= v >> 17;
  v ^= v << 5;
  uint32_t pad = v & 0xFF0;
  if ((v & 0x300000) == 0) pad |= 1u << 0;       // B
  if ((v >> 24) % 23 == 0) pad |= 1u << 3;       // Start
  return (uint16_t)pad;
}

uint16_t LivePad(void) {
  HostInput *in = &g_host_input;
  PollKeyboardControls(SDL_GetKeyboardState(nullptr));
  uint32_t keyboard = in->input_state;
  if (g_host_chat.hold_keyboard) {
    if (keyboard == 0) g_host_chat.hold_keyboard = false;
    keyboard = 0;
  }
  if (host_chat_typing()) keyboard = 0;
  bool second = snes_netplay_input_player() == 1;
  uint32_t pad = (keyboard | in->pad_buttons) >> (second ? 12 : 0);
  pad |= in->gamepad[second ? 1 : 0].stick_dir;
  pad |= touch_pad_buttons();
  return (uint16_t)snes_savestate_menu_filter_guest_input(pad & 0xFFF);
}

}  // namespace

void NetplayTestInputForget(void) { s_test_input.loaded = false; }

uint16_t netplay_capture_pad(void *, int32_t, int32_t) {
  NetTestInput *t = &s_test_input;
  if (!t->loaded) LoadTestInput(t);
  uint32_t frame = snes_frame_counter;
  if (t->count > 0) {
    for (int i = 0; i < t->count; i++)
      if (t->end_frame[i] > frame) return t->pad[i];
  }
  if (t->seed) return SeededPad(t->seed, frame);
  if (t->count > 0) return 0;
  return LivePad();
}

void netplay_poll_events(void *, int32_t *exit_code) {
  int32_t code = g_host_netplay.exit_requested;
  g_host_netplay.exit_requested = 0;
  SDL_Event ev;
  while (SDL_PollEvent(&ev)) {
    if (HandleDeviceEvent(&ev) || HostChatHandleEvent(&ev)) continue;
    switch (ev.type) {
      case SDL_QUIT:
        code = 2;
        g_host_netplay.from_lobby = 0;
        break;
      case SDL_KEYDOWN: {
        if (snes_savestate_menu_is_open())
          snes_savestate_menu_handle_key(ev.key.keysym.sym, ev.key.repeat);
        else if (ev.key.keysym.sym == SDLK_ESCAPE)
          code = 1;
        int command = FindCmdForSdlKey(ev.key.keysym.sym, ev.key.keysym.mod);
        if (command) HandleCommand(command, true);
        break;
      }
      case SDL_KEYUP: ReleaseKeyCommand(FindCmdForSdlKey(ev.key.keysym.sym, ev.key.keysym.mod)); break;
      default: break;
    }
  }
  if (exit_code) *exit_code = code;
}

void NetplayReplayFrame(uint32_t input, uint32_t tick, int *) {
  const SnesDesktopDescriptor *g = g_host_startup.game;
  if (g && g->before_input) g->before_input();
  // A re-simulated frame (the don't-draw flag set) is neither rendered nor
  // drawn: the live frame after it shows the repaired state.
  // Its trace line follows the live one for the same frame: a trace's last
  // line for a frame holds the repaired state.
  const bool undrawn = g_snes && g_snes->frame_skip;
  if (undrawn) ppu_setSkipLineDraw(1);
  RtlRunFrame(input);
  g_host_netplay.replay_frames++;
  HostStateTraceLine(g_host_loop_shared.state_trace, tick + 1);
  if (undrawn) {
    ppu_setSkipLineDraw(0);
    return;
  }
  g_host_netplay.replay_frames_drawn++;
  CaptureSimulationFrame(tick + 1);
  // A drawn re-simulated frame is the one shown next.
  g_host_video.present_frame = tick + 1;
}
