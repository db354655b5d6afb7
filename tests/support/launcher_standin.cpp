// A scripted stand-in for the launcher window, linked into
// TessalineQuillfen_testhost in place of the launcher library's entry (every
// symbol the rest of the program takes from the entry is here, so the
// library's entry object is never linked). It
// prints what its descriptor and settings carry, applies the settings edits
// and answers the result the test's environment asks for:
//   QUILLFEN_TEST_LAUNCHER_RESULT  the result (default -1)
//   QUILLFEN_TEST_LAUNCHER_ROM     the chosen ROM path
//   QUILLFEN_TEST_LAUNCHER_EDIT    "vsync=3,deadzone=30,source3=2,audio=0,scale=3,freq=22050"
//   QUILLFEN_TEST_LAUNCHER_NETPLAY host or guest: runs the host layer's
//                                  scripted online launch in the room
//                                  "Selftest Room" and, when it fills a
//                                  record, answers it as the launch
//   QUILLFEN_TEST_LAUNCHER_NETPLAY_TIMEOUT  its time-out in ms (default 30000)
//   QUILLFEN_TEST_LAUNCHER_NETPLAY_SLOT  0 or 1: answers launch with a
//                                  lobby's record for that seat of a
//                                  two-seat match (its endpoints come from
//                                  SNES_NET_BIND and SNES_NET_PEER); a run
//                                  it starts again closes its launcher
// Every run prints its own command line after the program's path.
//   QUILLFEN_TEST_LAUNCHER_RELAY_VIA_ICE    0 or 1: the room's relay-via-ICE
//                                  choice before it starts (default: the
//                                  host layer's)
//   QUILLFEN_TEST_LAUNCHER_LOBBY   host or guest: the lobby step of a match
//                                  test through the table: the host creates
//                                  the room "Lobby Match Room", a guest joins
//                                  it, every member sets ready once its ICE
//                                  link to the host (when the room relays
//                                  over ICE) stands, the host starts once the
//                                  room is full and ready (again after a
//                                  refused launch), a guest missing the
//                                  room's mods fetches them from the host,
//                                  and the launch it fills is answered
//   QUILLFEN_TEST_LAUNCHER_LOBBY_SLOTS      the room's seats (default 2)
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/env_switch.h"
#include "host/host_hooks.h"
#include "launcher/launcher_ng_capi.h"
#include "netplay/snes_host_lobby.h"
#include "support/lobby_step.h"

namespace {

EnvSwitch s_result{"QUILLFEN_TEST_LAUNCHER_RESULT"};
EnvSwitch s_rom{"QUILLFEN_TEST_LAUNCHER_ROM"};
EnvSwitch s_edit{"QUILLFEN_TEST_LAUNCHER_EDIT"};
EnvSwitch s_netplay{"QUILLFEN_TEST_LAUNCHER_NETPLAY"};
EnvSwitch s_netplay_timeout{"QUILLFEN_TEST_LAUNCHER_NETPLAY_TIMEOUT"};
EnvSwitch s_netplay_slot{"QUILLFEN_TEST_LAUNCHER_NETPLAY_SLOT"};

void PrintArgs() {
  std::string args;
  FILE *f = fopen("/proc/self/cmdline", "rb");
  if (f) {
    bool first = true;
    std::string arg;
    for (int c; (c = fgetc(f)) != EOF;) {
      if (c) {
        arg += (char)c;
        continue;
      }
      if (!first) args += (args.empty() ? "" : " ") + arg;
      first = false;
      arg.clear();
    }
    fclose(f);
  }
  fprintf(stderr, "launcher stand-in: args=%s\n", args.c_str());
}

// The record a lobby fills for one seat of a two-seat match.
void FillLaunch(RecompLauncherCNetplayLaunch *launch, int slot) {
  *launch = {};
  launch->valid = 1;
  launch->local_slot = slot;
  launch->input_index = slot;
  launch->session_id = 7;
  launch->input_delay = -1;
  launch->session_slots = 2;
  launch->players = 2;
  launch->active_mask = 3;
}

EnvSwitch s_relay_via_ice{"QUILLFEN_TEST_LAUNCHER_RELAY_VIA_ICE"};
EnvSwitch s_lobby{"QUILLFEN_TEST_LAUNCHER_LOBBY"};
EnvSwitch s_lobby_slots{"QUILLFEN_TEST_LAUNCHER_LOBBY_SLOTS"};

void Edit(RecompLauncherCSettings *s, const std::string &key, int value) {
  if (key == "vsync") s->vsync = value;
  if (key == "deadzone") s->player_deadzone[0] = value;
  if (key == "audio") s->audio_enabled = value;
  if (key == "scale") s->window_scale = value;
  if (key == "freq") s->audio_freq = value;
  if (key.rfind("source", 0) == 0) s->player_source[(atoi(key.c_str() + 6) - 1) & 7] = value;
}

}  // namespace

int recomp_launcher_run_window(const char *title, RecompLauncherCSettings *settings,
                               const RecompLauncherCDescriptor *d, const char *, const char *rom_path, char *out_rom,
                               size_t out_size) {
  const RecompLauncherCModProvider *p = d->mod_provider;
  fprintf(stderr, "launcher stand-in: title=%s initial=%s\n", title, rom_path ? rom_path : "(none)");
  PrintArgs();
  if (d->in_game) fprintf(stderr, "launcher stand-in: in-game\n");
  if (p)
    fprintf(stderr, "launcher stand-in: provider=%s|%s\n", p->archive_extension, p->archive_filter_label);
  else
    fprintf(stderr, "launcher stand-in: provider=none\n");
  fprintf(stderr, "launcher stand-in: vsync=%d deadzone=%d source=%d,%d,%d audio=%d\n", settings->vsync,
          settings->player_deadzone[0], settings->player_source[0], settings->player_source[1],
          settings->player_source[2], settings->audio_enabled);
  if (const char *edits = env_switch_text(&s_edit)) {
    std::string text = edits;
    for (size_t start = 0; start < text.size();) {
      size_t end = text.find(',', start);
      if (end == std::string::npos) end = text.size();
      std::string item = text.substr(start, end - start);
      size_t eq = item.find('=');
      if (eq != std::string::npos) Edit(settings, item.substr(0, eq), atoi(item.c_str() + eq + 1));
      start = end + 1;
    }
  }
  if (const char *rom = env_switch_text(&s_rom)) snprintf(out_rom, out_size, "%s", rom);
  const RecompLauncherCNetplayCallbacks *t = d->netplay;
  if (t && env_switch_set(&s_relay_via_ice))
    t->cb_relay_via_ice_set(nullptr, (int)env_switch_int(&s_relay_via_ice, 1, 0, 1));
  if (const char *role = env_switch_text(&s_lobby)) {
    int timeout = (int)env_switch_int(&s_netplay_timeout, 30000, 0, 600000);
    int slots = (int)env_switch_int(&s_lobby_slots, 2, 2, 8);
    int rc = t ? lobbystep::Run(t, strcmp(role, "host") == 0, slots, timeout, settings) : -1;
    fprintf(stderr, "launcher stand-in: lobby step result %d\n", rc);
    if (rc != 0) return -1;
  }
  if (const char *role = env_switch_text(&s_netplay)) {
    int timeout = (int)env_switch_int(&s_netplay_timeout, 30000, 0, 600000);
    int rc = snes_host_lobby_auto_launch(role, nullptr, "Selftest Room", timeout, &settings->netplay_launch);
    fprintf(stderr, "launcher stand-in: netplay self-test result %d\n", rc);
    if (rc != 0) return -1;
  }
  if (env_switch_set(&s_netplay_slot)) {
    FillLaunch(&settings->netplay_launch, (int)env_switch_int(&s_netplay_slot, 0, 0, 1));
    // The program started again from this one closes its launcher.
    unsetenv(s_netplay_slot.name);
    setenv(s_result.name, "1", 1);
    fprintf(stderr, "launcher stand-in: lobby launch for seat %d\n", settings->netplay_launch.local_slot);
    return 0;
  }
  return (int)env_switch_int(&s_result, -1, -1000, 1000);
}

void recomp_launcher_set_preserve_sdl(int) {}

char g_last_relaunch_exe[512];

int recomp_launcher_relaunch_exe(char *out, size_t size) {
  if (!out || !size || !g_last_relaunch_exe[0]) return 0;
  snprintf(out, size, "%s", g_last_relaunch_exe);
  return 1;
}
