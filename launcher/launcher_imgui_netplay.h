// The launcher's netplay lobby: the shared netplay actions (connect and list,
// refresh, local addresses, the host layer's error texts, joining a row,
// picking up a negotiated launch, country flags), the lobby browser with its
// network settings file, the netplay mode and sign-in pages, and the player
// name, host, join, network settings, automatch and match-found modals.
// Every action goes through the model's netplay table and does nothing when
// netplay is not offered or there is no table. Drawing thread only.
#pragma once

#include "host/launcher_capi.h"
#include "launcher/launcher_theme.h"

struct LauncherModel;

// "saves/netplay/network settings", relative to the working folder.
extern const char kNpNetworkSettingsPath[];

// Connects unless connected or connecting, and asks for the room list.
void np_connect_and_list(LauncherModel *m);
// Reads, translates and clears the host layer's last error.
void np_ingest_last_error(LauncherModel *m, const RecompLauncherCNetplayCallbacks *cb);
// Joins the selected row (or opens the password prompt for a locked one).
void np_join_selected(LauncherModel *m);
// A flag for a two-letter country code, on the same line as what follows.
void np_draw_country_flag(const LauncherTheme *th, const char *code);
// Writes the network settings file; nothing is reported when it fails.
void np_save_network_settings(LauncherModel *m);
// Reads the network settings file into the model; false when it is missing.
bool np_load_network_settings(LauncherModel *m);
// Puts the lobby URL the Network Settings dialog edits into the model's URL
// buffer: the current one, or the saved one while RNET_LOBBY_URL names
// another (which wins while it is set).
void np_network_settings_edit(LauncherModel *m);
// Sends the moderation block list to the lobby server once per connection
// and whenever it changes.
void np_push_blocks(LauncherModel *m);

// "Match ended: <why>" with a button that dismisses it, while the model
// holds why the last match ended.
void np_match_end_banner(LauncherModel *m, const LauncherTheme *th);

// Test seam: forgets the per-process state of these screens (the settings
// file read, the last block list sent, the timers and the host modal's line).
void np_netplay_screens_reset(void);
