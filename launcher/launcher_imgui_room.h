// The netplay room page (view 7): the seat and spectator tables with their
// moves, swaps and kicks, the room chat, and the room's dialogs ("Swap
// seats?", "Game ROM needed", "Lobby Settings", "Lobby Mods" and "Mod files
// needed"). Everything reaches the host layer through the model's netplay
// table and the mod runtime through its provider. Drawing thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/launcher_ng_capi.h"
#include "launcher/launcher_screens.h"
#include "launcher/launcher_theme.h"

struct LauncherModel;

// One file the local player still has to pick for a mod of the room.
struct LobbyMissingFile {
  std::string package_id, feature_id, mod_name;
  RecompLauncherCModResource resource;
};

// A member's missing-files text (';'-separated package/feature entries) as
// the labels of the required files of those features, joined with ", ".
std::string lobby_files_labels(const LauncherModel *m, const char *entries);
// Every required, not yet valid file of the features the room enables in
// the mods installed here (one entry per label).
std::vector<LobbyMissingFile> lobby_local_missing_files(const LauncherModel *m,
                                                        const RecompLauncherCNetplayCallbacks *cb);
// The seat panel: the player table, the spectator table when the room has
// one, the swap and decline lines and the drag hint.
void draw_lobby_seats(LauncherModel *m, const LauncherTheme *th, const RecompLauncherCNetplayCallbacks *cb,
                      const LobbySnapshot *snap);
// A read-only text field whose text can be selected and copied.
void np_copyable_readonly_input(const char *label, char *buf, size_t size, const LauncherTheme *th);

// A LAN room endpoint (host, ':', port) as its address and port: cut at the
// last ':'; the port reads "7777" when the endpoint gives none.
void lobby_split_endpoint(const char *endpoint, char *address, size_t address_size, char *port, size_t port_size);

// Seat groups of the tables: players (P1..) and spectators (S1..).
enum { kLobbyGroupPlayers = 0, kLobbyGroupSpectators = 1 };
// The row can be dragged: a taken row the host may move, or the local
// player's own row when it may move or ask for a swap.
bool lobby_row_draggable(const RecompLauncherCNetplayCallbacks *cb, const LobbySnapshot *snap,
                         const RecompLauncherCNetplayMember *member, bool taken);
// The member seated at from_seat dropped on row `row` of `group`: moves,
// asks or refuses, and writes any failure into the lobby notice.
void lobby_drop_member(LauncherModel *m, const RecompLauncherCNetplayCallbacks *cb, const LobbySnapshot *snap,
                       int32_t from_seat, int32_t group, int32_t row);
// Why the kick button of a row is not offered, or null when it is.
const char *lobby_kick_refusal(const RecompLauncherCNetplayCallbacks *cb, const LobbySnapshot *snap, int32_t group,
                               bool taken, const RecompLauncherCNetplayMember *member);
// Forgets the page's state between frames (decline timer, dismissed and
// seen dialogs), as at the start of a launcher run.
void lobby_room_reset(void);

// "Later" was pressed on "Game ROM needed" (the footer's Leave Lobby clears it).
extern bool s_lobby_rom_dismissed;
// The host's match settings were read from the room since the dialog opened.
extern bool g_lobby_settings_synced;
