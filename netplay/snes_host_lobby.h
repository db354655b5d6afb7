// The game's binding of the netplay host layer: the configuration it is
// started with, and the entry points the desktop host reaches it through
// (snes_host_lobby_init, snes_host_lobby_callbacks and
// snes_host_lobby_shutdown are declared in host/host_hooks.h). Everything
// else forwards to recomp_netplay_host_.
#pragma once

#include <cstdint>

#include "host/host_hooks.h"
#include "netplay/recomp_netplay_host.h"

int snes_host_lobby_prepare_rematch(void);
void snes_host_lobby_leave(void);
void snes_host_lobby_disconnect(void);
const char *snes_host_lobby_resume_endpoint(void);
int snes_host_lobby_in_lan(void);
int snes_host_lobby_set_runtime_error(const char *text);
// Notes why a match of the room ended, in the player's words (the first
// note of a match stays).
void snes_host_lobby_note_match_end(const char *words);
int snes_host_lobby_auto_launch(const char *role, const char *player_name, const char *lobby_name, int timeout_ms,
                                RecompLauncherCNetplayLaunch *out);
// The options as init copied them (zero before).
const SnesHostLobbyOptions *snes_host_lobby_options(void);
// The configuration the last successful check of init built (zero before):
// its hooks and the game's mod table over the mod runtime.
const RecompNetplayHostConfig *snes_host_lobby_config(void);

// ---- Session utilities (snes_host_session)

// 0 when SDL's video, audio and gamepad subsystems run (started now when
// needed), -1 on failure.
int snes_host_ensure_sdl(void);
// Calls the registered game's session-reset hook when it has one.
void snes_host_session_reset(void);
// Ends the match; with announce set, says so and asks for the return to the
// lobby.
void snes_netplay_soft_exit_to_lobby(const char *reason, int announce);
