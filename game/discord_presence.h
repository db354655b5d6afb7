// Discord presence and room invites. The game talks to the Discord desktop
// client over its local IPC socket with small non-blocking steps from the
// frame step and from the launcher's join poll, both on the main thread; it
// has no thread of its own. Everything is on unless TQE_DISCORD begins "0".
#pragma once

#include <cstddef>
#include <cstdint>

struct RecompLauncherCDescriptor;

// What the presence knows of the lobby room it is seated in.
struct TqeDiscordRoom {
  int in_room;
  int is_public;  // the code does not begin "lan:"
  int members;    // at least 1
  int max;        // at least 2
  int spectator;
  int has_password;
  char code[48];
};

// Once per emulated frame: at most once a second, the in-game activity and a
// pump of the connection.
void TqeDiscordFrame(void);
// Puts the join poll and the invite hooks into the launcher descriptor.
void TqeDiscordConfigureLauncher(RecompLauncherCDescriptor *launcher);

// The room as the lobby reports it now (for the launcher, the room's
// password flag is looked up in the room list when the room changes).
void TqeDiscordReadRoom(TqeDiscordRoom *room, int for_launcher);
// Builds the activity JSON for room (launcher or in-game) into activity and
// the join secret it advertises into secret (empty when none), and keeps the
// group word and its start time.
void TqeDiscordBuildActivity(const TqeDiscordRoom *room, int for_launcher, char *activity, size_t activity_size,
                             char *secret, size_t secret_size);

// The invite text "...\nRoom: tqe:<version>:<code>": 1 when it fits size;
// refused (0, buffer emptied when there is one) without a version, for an
// empty code or a LAN code.
int TqeRoomInviteFormat(const char *version, const char *code, char *buf, size_t size);
// The room code of the first well-formed "tqe:<version>:<code>" in text
// (version and code of letters, digits, '-', '.' and '_'; a code of 1 to 47
// characters shorter than size): 1 with the code in code, else 0.
int TqeRoomInviteParse(const char *text, char *code, size_t size);

// Test seam: the monotonic clock in milliseconds (null: the system's).
void tqe_discord_set_clock_for_test(uint64_t (*now_ms)(void));
