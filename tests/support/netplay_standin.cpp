// A netplay stand-in, linked into TessalineQuillfen_chathost in place of the
// whole netplay library (every symbol the rest of the program takes from it
// is here). Its match starts at once and stays active with two seats, the
// local player on seat 0; no peer exists and nothing is sent on any network.
// Its launcher netplay table serves the room chat from files:
//   QUILLFEN_TEST_CHAT_LINES  lines "sender<TAB>text" (or "text" alone for a
//                             lobby notice), read again on every count; the
//                             n-th line has seq n
//   QUILLFEN_TEST_CHAT_SENT   each sent line is appended to it
// The table has no room members, so seat names come from the test names.
//   QUILLFEN_TEST_NETPLAY_GUEST=1  the local player is a guest (seat 1), not
//                                  the host
// The host's save-state menu pauses the match while it is open.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "game/game_hooks.h"
#include "host/host_hooks.h"
#include "host/snes_savestate_menu.h"
#include "runtime/runtime_hooks.h"

namespace {

bool s_running;
std::vector<RecompLauncherCNetplayChatLine> s_lines;

void Copy(char *out, size_t size, const std::string &text) { snprintf(out, size, "%s", text.c_str()); }

int ChatSend(void *, const char *text) {
  const char *path = getenv("QUILLFEN_TEST_CHAT_SENT");
  FILE *f = path && *path ? fopen(path, "a") : nullptr;
  if (!f) return -1;
  fprintf(f, "%s\n", text);
  fclose(f);
  return 0;
}

int ChatCount(void *) {
  s_lines.clear();
  const char *path = getenv("QUILLFEN_TEST_CHAT_LINES");
  FILE *f = path && *path ? fopen(path, "r") : nullptr;
  if (!f) return 0;
  char buf[512];
  while (s_lines.size() < 64 && fgets(buf, sizeof(buf), f)) {
    std::string line = buf;
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
    RecompLauncherCNetplayChatLine out = {};
    size_t tab = line.find('\t');
    if (tab == std::string::npos) {
      out.is_system = 1;
      Copy(out.text, sizeof(out.text), line);
    } else {
      Copy(out.name, sizeof(out.name), line.substr(0, tab));
      Copy(out.account_id, sizeof(out.account_id), "acct-" + line.substr(0, tab));
      Copy(out.text, sizeof(out.text), line.substr(tab + 1));
    }
    out.seq = (uint32_t)s_lines.size() + 1;
    s_lines.push_back(out);
  }
  fclose(f);
  return (int)s_lines.size();
}

int ChatGet(void *, int32_t index, RecompLauncherCNetplayChatLine *out) {
  if (index < 0 || (size_t)index >= s_lines.size()) return 0;
  *out = s_lines[(size_t)index];
  return 1;
}

RecompLauncherCNetplayCallbacks MakeTable() {
  RecompLauncherCNetplayCallbacks t = {};
  t.cb_chat_send = ChatSend;
  t.cb_chat_count = ChatCount;
  t.cb_chat_get = ChatGet;
  return t;
}

const RecompLauncherCNetplayCallbacks s_table = MakeTable();

}  // namespace

// ---- Match

void snes_netplay_config_defaults(SnesNetplayConfig *config) {
  if (!config) return;
  *config = {};
  config->enabled = 1;
  config->seats = 2;
}
void snes_netplay_apply_env(SnesNetplayConfig *) {}
// A match's tick: the frames it finished (the host numbers frames by it).
uint32_t s_tick;
int snes_netplay_start(const SnesNetplayConfig *config) {
  if (!config || !config->enabled) return -1;
  s_running = true;
  s_tick = 0;
  fprintf(stderr, "netplay stand-in: match started\n");
  return 0;
}
void snes_netplay_shutdown(void) { s_running = false; }
void snes_netplay_set_rom_digest(const uint8_t *) {}
int snes_netplay_active(void) { return s_running; }
int snes_netplay_is_host(void) {
  const char *guest = getenv("QUILLFEN_TEST_NETPLAY_GUEST");
  return s_running && !(guest && strcmp(guest, "1") == 0);
}
int snes_netplay_is_spectator(void) { return 0; }
int snes_netplay_input_player(void) { return 0; }
int snes_netplay_slot_count(void) { return 2; }

// Every frame is admitted at once with the local pad on seat 0; a quit from
// the window ends the match.
uint32_t s_local_pad;
int snes_host_barrier_admit(int, int *keep, const SnesHostBarrierHooks *hooks) {
  if (!s_running || !hooks || !hooks->sample_local) return 0;
  s_local_pad = hooks->sample_local(hooks->user, 0, 0) & 0xFFFu;
  int32_t code = 0;
  if (hooks->poll_events) hooks->poll_events(hooks->user, &code);
  if (!code) return 1;
  s_running = false;
  if (keep) *keep = 0;
  return 0;
}
int snes_host_catchup_plan(void) { return 0; }
int snes_host_catchup_budget(void) { return 0; }
int snes_host_catchup_skip_draw(int, int) { return 0; }
int snes_host_auth_row_ready(void) { return 0; }
int snes_host_auth_buffer_rows(void) { return 0; }
void snes_netplay_pump(void) {}
void snes_netplay_stage_local(uint32_t pad) { s_local_pad = pad & 0xFFFu; }
int snes_netplay_poll_admit(void) { return s_running; }
void snes_netplay_finish_frame(void) { s_tick++; }
uint32_t snes_netplay_published_inputs(void) { return s_local_pad; }
uint32_t snes_netplay_active_mask(void) { return 0xC0000000u; }
int snes_netplay_rollback_active(void) { return 0; }
int snes_netplay_rb_stall_made_up(void) { return 0; }
void snes_netplay_end_request(uint32_t) {}
int snes_netplay_end_state(void) { return 0; }
int snes_netplay_end_peers_remaining(void) { return 0; }
uint32_t snes_netplay_sim_tick(void) { return s_tick; }
int snes_netplay_host_authority_guest(void) { return 0; }
void snes_netplay_refresh_local(uint32_t) {}
void snes_netplay_note_frame(int, double) {}
void snes_netplay_note_present(void) {}
void snes_netplay_note_draw_skip(void) {}
int snes_netplay_return_to_lobby_requested(void) { return 0; }
void snes_netplay_soft_exit_to_lobby(const char *, int) { s_running = false; }
int snes_netplay_ended_early(void) { return 0; }

// The shared save-state menu: the host's request opens it at once and it
// pauses the match until the host closes it or loads; a save writes the
// slot, a load loads nothing.
bool s_menu_open;
int snes_netplay_menu_paused(void) { return s_menu_open; }
int snes_netplay_menu_ready(void) { return s_menu_open; }
int snes_netplay_menu_open(void) {
  if (!s_running || s_menu_open) return 0;
  s_menu_open = true;
  snes_savestate_menu_netplay_show();
  return 1;
}
void snes_netplay_menu_cursor(int) {}
int snes_netplay_menu_save(int slot) { return s_menu_open && snes_savestate_menu_netplay_write_slot(slot); }
int snes_netplay_menu_close(void) {
  if (!s_menu_open) return 0;
  s_menu_open = false;
  snes_savestate_menu_netplay_hide();
  return 1;
}
int snes_netplay_menu_load(int) { return snes_netplay_menu_close(); }
int snes_netplay_menu_idle(void) { return s_menu_open; }
int snes_netplay_resyncing(void) { return 0; }
const char *snes_netplay_resync_words(void) { return "Resynchronising with the other players"; }
int snes_netplay_request_save(int) { return 0; }
int snes_netplay_request_load(int) { return 0; }

void snes_netplay_rb_set_replay_frame(SnesNetplayReplayFrameHook *) {}
void snes_netplay_rb_set_modset(const char *, SnesNetplayModsetFunc *, SnesNetplayModsetFunc *) {}
void snes_netplay_rb_set_identity(uint32_t, uint32_t) {}
int snes_rb_probe_armed(void) { return 0; }
void snes_rb_probe_after_frame(uint32_t) {}

// ---- Host layer and lobby

int snes_host_lobby_init(const SnesHostLobbyInfo *, const SnesHostLobbyOptions *) { return 0; }
const RecompLauncherCNetplayCallbacks *snes_host_lobby_callbacks(void) { return &s_table; }
int snes_host_lobby_chat_open(void) { return 1; }
int snes_host_lobby_match_end(SnesNetplayReturn *out) {
  if (out) *out = {};
  return 0;
}
void snes_host_lobby_match_pump(void) {}
void snes_host_lobby_shutdown(void) {}
void snes_host_app_apply_launch(const RecompLauncherCNetplayLaunch *, SnesNetplayLaunchSettings *out) {
  if (!out) return;
  *out = {};
  out->ws_extra = -1;
}
int snes_netplay_identity_load(char *out, size_t size) {
  if (out && size) out[0] = 0;
  return 0;
}

int rnet_lobby_in_lobby(void) { return 0; }
const RNetLobbyJoinInfo *rnet_lobby_join_info(void) { return nullptr; }
int rnet_lobby_member_count(void) { return 0; }
int rnet_lobby_local_is_spectator(void) { return 0; }
int rnet_lobby_list_count(void) { return 0; }
int rnet_lobby_list_get(int, RNetLobbyRoom *) { return 0; }
const char *rnet_lobby_game_version(void) { return ""; }
