// The pages, cards, footer and modals that the launcher frame places, and the
// mod preparation and commit job the loop runs. Each is drawn inside the
// frame's window on the drawing thread.
#pragma once

#include <cstddef>

#include "launcher/launcher_ng_capi.h"
#include "launcher/launcher_theme.h"

struct LauncherModel;

// ---- Pages (inside the body child)
void draw_home_page(LauncherModel *m, const LauncherTheme *th, float width);  // view 0
void draw_lobby_browser(LauncherModel *m, const LauncherTheme *th);          // view 3
void draw_mods_page(LauncherModel *m, const LauncherTheme *th);              // view 4
void draw_assist_page(LauncherModel *m, const LauncherTheme *th);            // view 5
void draw_credits_page(LauncherModel *m, const LauncherTheme *th);           // view 6
void draw_lobby(LauncherModel *m, const LauncherTheme *th);                  // view 7
void draw_netplay_mode_page(LauncherModel *m, const LauncherTheme *th);      // view 8
void draw_sign_in_page(LauncherModel *m, const LauncherTheme *th);           // view 9

// ---- Footer and modals
// The footer's controls after the frame's own (PLAY, quit, netplay actions),
// bar_width wide from the cursor.
void draw_footer(LauncherModel *m, const LauncherTheme *th, float bar_width);
// Setup wizard, setup progress, BIOS, FMV, built-in picker and skip-launcher.
void draw_setup_modals(LauncherModel *m, const LauncherTheme *th);
// Player name, host and join, automatch and match found.
void draw_netplay_modals(LauncherModel *m, const LauncherTheme *th);
// Ignored-and-blocked list and the report dialog.
void draw_moderation_modals(LauncherModel *m, const LauncherTheme *th);

// The emoji display form of text (each run one private code point) into out.
void emoji_display(const char *text, char *out, size_t size);

// ---- Cards of the panel registry
void panel_game_draw(LauncherModel *m, const LauncherTheme *th);
void panel_controller_draw(LauncherModel *m, const LauncherTheme *th);
void panel_identity_draw(LauncherModel *m, const LauncherTheme *th);
void panel_save_draw(LauncherModel *m, const LauncherTheme *th);
void panel_tpak_draw(LauncherModel *m, const LauncherTheme *th);
void panel_video_draw(LauncherModel *m, const LauncherTheme *th);
void panel_audio_draw(LauncherModel *m, const LauncherTheme *th);
void panel_input_draw(LauncherModel *m, const LauncherTheme *th);
void panel_system_draw(LauncherModel *m, const LauncherTheme *th);
void panel_solar_draw(LauncherModel *m, const LauncherTheme *th);
void panel_hotkeys_draw(LauncherModel *m, const LauncherTheme *th);
void panel_controller_config_draw(LauncherModel *m, const LauncherTheme *th);
int avail_identity(const LauncherModel *m);
int avail_save(const LauncherModel *m);
int avail_tpak(const LauncherModel *m);
int avail_input(const LauncherModel *m);
int avail_system(const LauncherModel *m);
int avail_solar(const LauncherModel *m);
// The video card grows past the fixed two-column height.
bool video_card_grows(const LauncherModel *m);
// The audio card needs more than the fixed height (high-quality
// interpolation, output devices or languages).
bool audio_card_grows(const LauncherModel *m);

// ---- Netplay room and actions

// The room as one frame sees it, rebuilt from the callback table.
struct LobbySnapshot {
  RecompLauncherCNetplayMember players[8];  // by seat
  uint8_t seat_taken[8];
  RecompLauncherCNetplayMember spectators[4];
  uint8_t spectator_taken[4];
  int32_t room_slots;  // 2..8
  int32_t spectator_places;
  int32_t spectator_slot_base;
  int32_t seated_count;
  int32_t not_ready_count;
  char not_ready_names[160];
  int32_t needs_files_count;
  char needs_files_text[256];
  int32_t local_missing_count;
  char local_missing_labels[160];
  uint8_t rom_needed;
  uint8_t local_is_host;
  uint8_t two_console_lobby;
  char rom_refusal[256];  // the room's host runs another ROM image: the line shown
};

void np_lobby_snapshot(LauncherModel *m, const RecompLauncherCNetplayCallbacks *cb, LobbySnapshot *out);
// Hands the host layer the chosen ROM's digest; 1 when the room's host runs
// another ROM image, with the line for the player in refusal.
int np_local_rom(const LauncherModel *m, const RecompLauncherCNetplayCallbacks *cb, char *refusal, size_t size);
// The lobby list again, for the current mode.
void np_refresh_lobby_list(LauncherModel *m);
// The local address list and the host IP.
void np_refresh_host_ip(LauncherModel *m);
// Takes a negotiated launch from the host layer into the settings block.
void np_try_launch(LauncherModel *m);
// Asks for the player's copy of the game.
void lobby_pick_game_rom(LauncherModel *m);
