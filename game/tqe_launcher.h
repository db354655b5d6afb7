// The game's launcher, update and netplay hooks: its links and version in
// the launcher, the update check and the updater, and the settings netplay
// needs.
#pragma once

#include <cstddef>
#include <cstdint>

struct RecompLauncherCDescriptor;

// What the project's owner supplies: where the game's community and
// releases live, and the ids the Discord presence uses.
struct TqeProjectConstants {
  const char *community_invite_url;    // the community server on Discord
  const char *releases_url;            // the releases page
  const char *discord_application_id;  // sent in the IPC handshake
  const char *discord_flatpak_id;      // the Discord client's Flatpak application id
};
extern const TqeProjectConstants kTqeProject;

// Puts SNES_NET_HOST_AUTHORITY=1 and SNES_NET_MODE=delay into the process
// environment, each only when it is not set already.
void TqeForceDelaySync(void);
// The updater beside the game: "TessalineUpdater" in the program's folder
// (or its "updater" subfolder) or in the folder's parent, with a VERSION file
// in the same folder. Only a regular file owned by the user or root and
// writable by nobody else is taken. 1 with both paths filled, else 0.
int TqeFindUpdater(char *updater, size_t updater_size, char *install_dir, size_t install_dir_size);
// Starts the updater as its own session, told to wait for this process and
// start the AppImage again: 1 when started (the launcher then quits), else 0;
// a message for the player in message either way.
int32_t TqeStartUpdater(char *message, size_t message_size);
// The descriptor's configure-launcher hook: the Discord hooks, the links,
// the version label, and, with an updater, the update button, its note and
// a background update check (unless TQE_NO_UPDATE_CHECK is set).
void TqeConfigureLauncher(RecompLauncherCDescriptor *launcher);
// Drawing thread, every frame (the launcher's join poll): takes the texts of
// a finished update check into the note and notice the descriptor shows.
void TqeUpdateNotesPublish(void);
// The prepare-netplay hook: 1 to go on, 0 to refuse with the reason in message.
int32_t TqePrepareNetplay(int32_t from_lobby, char *message, size_t message_size);
// The netplay-ready hook: 1 to go on, 0 to refuse with the reason in message.
int32_t TqeNetplayReady(char *message, size_t message_size);
// Every routine runs on the interpreter from now on, as on every peer.
void TqeNetplayInterpreterOnly(void);
