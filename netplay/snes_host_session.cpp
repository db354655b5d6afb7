// Session utilities of the game glue: SDL for a match started outside the
// desktop host's own start-up, the game's session reset, and the soft exit
// from a match back to the lobby.
#include <SDL.h>

#include <cstdio>
#include <cstring>

#include "host/host_hooks.h"
#include "netplay/snes_host_lobby.h"
#include "netplay/snes_netplay.h"
#include "runtime/common_rtl.h"

int snes_host_ensure_sdl(void) {
  const Uint32 want = SDL_INIT_VIDEO | SDL_INIT_AUDIO | SDL_INIT_GAMECONTROLLER;
  if (SDL_WasInit(want) == want) return 0;
  if (SDL_Init(want) != 0) {
    fprintf(stderr, "snes_host: SDL_Init (session) FAILED: %s\n", SDL_GetError());
    return -1;
  }
  const char *video = SDL_GetCurrentVideoDriver();
  const char *audio = SDL_GetCurrentAudioDriver();
  fprintf(stderr, "snes_host: SDL session init ok: video=%s audio=%s\n", video ? video : "(none)",
          audio ? audio : "(none)");
  return 0;
}

void snes_host_session_reset(void) {
  if (g_rtl_game_info && g_rtl_game_info->session_reset) g_rtl_game_info->session_reset();
}

namespace {

// The last match's end: whether it ended before it was done (a failure the
// program's exit status reports), not by a player's choice.
bool s_ended_early;

bool chosen_end(const char *reason) {
  static const char *const kChosen[] = {"quiesced", "sdl_quit", "escape", "match_ended"};
  for (const char *r : kChosen)
    if (strcmp(reason, r) == 0) return true;
  // A peer that said goodbye left the match; one that went silent did not.
  return strcmp(reason, "peer_disconnect") == 0 && snes_netplay_peer_left();
}

}  // namespace

int snes_netplay_ended_early(void) { return s_ended_early; }
void snes_netplay_forget_end(void) { s_ended_early = false; }

void snes_netplay_soft_exit_to_lobby(const char *reason, int announce) {
  const char *r = reason && reason[0] ? reason : "?";
  s_ended_early = !chosen_end(r);
  fprintf(stderr, "snes_netplay: match over (%s)%s\n", r,
          s_ended_early ? " before it was done \xE2\x80\x94 the program reports a failure" : "");
  snes_netplay_shutdown();
  if (!announce) return;
  fprintf(stderr, "snes_netplay: ended (%s) \xE2\x80\x94 returning to lobby\n", reason && reason[0] ? reason : "?");
  snes_netplay_request_return_to_lobby();
}
