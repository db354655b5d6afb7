// Same-machine LAN lobby file: the host writes its two-seat room into a
// small text file, a second copy of the program on the same machine lists
// it, joins by writing its name and follows seats, settings and the launch.
// The room record is also the host layer's LAN room and what Direct IP
// carries. Results: 0 on success, -1 (no path, unreadable or incomplete
// file, write failure), -2 (seat taken), -3 (password), -4 (another kind of
// file, no host endpoint, other game or version). Nothing is printed.
#pragma once

#include <cstdint>

struct RNetLanLobbyRoom {
  char room_name[96];
  char game_id[64];
  char game_version[32];
  char host_endpoint[64];
  char host_name[64];
  char guest_name[64];  // empty while the guest seat is free
  char password[64];
  int32_t started;
  int32_t host_slot;  // 1: the host plays the second seat
  int32_t input_delay;
  int32_t rollback;
  int32_t input_prediction;
  uint32_t session_id;
  int32_t session_variant;
  char mod_plan[512];  // the mod-set text with ';' for line breaks
  // The started match's key, drawn by the host at its start (match_keyed 1).
  int32_t match_keyed;
  uint8_t match_key[16];
  // ROM fingerprints (64 lower-case hex digits, empty when not known): the
  // host's, and the admitted guest's as its join request named it. Carried
  // by Direct IP only, not by the lobby file.
  char rom_digest[65];
  char guest_rom_digest[65];
};

// Host: writes the normalised room (-4 without game id, version or endpoint).
int rnet_lan_lobby_publish(const char *path, const RNetLanLobbyRoom *room);
// Reads the file; a non-empty game id or version must match exactly.
int rnet_lan_lobby_read(const char *path, const char *game_id, const char *version, RNetLanLobbyRoom *out);
// Guest: takes the free seat under the name ("Player" when empty).
int rnet_lan_lobby_join(const char *path, const char *game_id, const char *version, const char *password,
                        const char *name, RNetLanLobbyRoom *out);
// Host: deletes the file; guest: frees its seat.
int rnet_lan_lobby_leave(const char *path, int is_host);
int rnet_lan_lobby_kick(const char *path);
void rnet_lan_lobby_set_started(const char *path, int started);
int rnet_lan_lobby_set_host_slot(const char *path, int seat);

// The rules the file and Direct IP share for the two frame counts.
int rnet_lan_clamp_delay(int delay);           // 2..20
int rnet_lan_clamp_prediction(int prediction);  // below 2: 4, else at most 16
