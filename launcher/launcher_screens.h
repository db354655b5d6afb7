// The pages, cards, footer and modals that the launcher frame places, and the
// mod preparation and commit job the loop runs. Each is drawn inside the
// frame's window on the drawing thread.
#pragma once

#include <cstddef>

#include "launcher/launcher_ng_capi.h"
#include "launcher/launcher_theme.h"

struct LauncherModel;
struct LauncherCommitJob;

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
// The footer's controls after the frame's own (PLAY, quit, netplay actions).
void draw_footer(LauncherModel *m, const LauncherTheme *th);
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

// ---- Seat pieces the controller page and cards share
// The entries of seat p's open "Input source" combo.
void draw_source_selectables(LauncherModel *m, int p);
// The "##pakkind" combo of port p, width wide.
void pak_kind_picker(LauncherModel *m, int p, float width);
// The framed card of a port whose Transfer Pak is enabled.
void draw_pak_card(LauncherModel *m, const LauncherTheme *th, int port, float width);
// The Transfer Pak body of a port.
void pak_body_transfer(LauncherModel *m, const LauncherTheme *th, int port);
// The home page's save row (SRAM and passwords).
void draw_save_row(LauncherModel *m, const LauncherTheme *th);

// ---- Mod preparation and commit
// Prepares the selection in the background when it changed: 0 nothing to do,
// 1 ready, 2 working, 3 failed (error written).
int mod_prepare_if_changed(RecompLauncherCModProvider *provider, int in_game, const char *rom_path, char *error,
                           size_t error_size);
// Commits the selection for a launch on the drawing thread.
void mod_commit_launch(LauncherModel *m);
// Starts a queued commit job.
void mod_commit_start(LauncherCommitJob *job, LauncherModel *m);
