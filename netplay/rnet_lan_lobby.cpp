/*
 * Keeps a LAN room as a text file with one field per line, where a field is known only by its
 * position. Reading parses the whole file into a local room and hands it out only after the header
 * and identity checks pass. Joining, leaving, changing the seat and setting the started flag each
 * read the room, change a few fields and write the whole file anew. No state is held between
 * calls, so the file alone says whether the guest's seat is taken: a non-empty guest name means it
 * is.
 */
#include "netplay/rnet_lan_lobby.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "netplay/rnet_protocol.h"

namespace {

// A room file is about a kilobyte; anything far larger is not one.
constexpr uint64_t kMaxFileBytes = 64 * 1024;

// A cursor over text owned by the caller: p moves forward line by line, end stays one past the
// last byte.
struct LineReader {
  const char *p;
  const char *end;
};

// The next line into out (cut to size - 1, the rest of the line skipped,
// trailing CR and LF removed); false at the end of the text.
bool read_field(LineReader *r, char *out, size_t size) {
  // Only the end of the text fails. An empty line is a valid empty field, which is how an open
  // guest seat or a room without a password is read.
  if (r->p >= r->end) return false;
  const char *nl = (const char *)memchr(r->p, '\n', (size_t)(r->end - r->p));
  const char *stop = nl ? nl : r->end;
  size_t len = (size_t)(stop - r->p);
  // With size 4 the line "abcdef" gives "abc"; the cursor still moves past the whole line, so a
  // cut field does not shift the ones after it.
  if (len > size - 1) len = size - 1;
  memcpy(out, r->p, len);
  out[len] = 0;
  while (len > 0 && (out[len - 1] == '\r' || out[len - 1] == '\n')) out[--len] = 0;
  r->p = nl ? nl + 1 : r->end;
  return true;
}

// A whole decimal number (optional sign, blanks around) or false.
bool parse_long(const char *text, long *out) {
  char *end = nullptr;
  long v = strtol(text, &end, 10);
  // No digits at all, as in an empty line. " 7 " gives 7, while "7x" is refused below because of
  // what follows the number.
  if (end == text) return false;
  while (*end == ' ' || *end == '\t') end++;
  if (*end) return false;
  *out = v;
  return true;
}

long number_or(const char *text, long fallback) {
  long v;
  return parse_long(text, &v) ? v : fallback;
}

void put_text(FILE *f, const char *text, size_t cap) {
  // A line break inside a value would push every later field down a line, so it is written as a
  // blank. The cap also ends a value that fills its array without a terminator.
  for (size_t i = 0; i < cap && text[i]; i++) fputc(text[i] == '\r' || text[i] == '\n' ? ' ' : text[i], f);
  fputc('\n', f);
}

// Writes the newest layout whatever the room was read from, so a version 1 or 2 file becomes
// version 3 at its first change. The order of the lines must match rnet_lan_lobby_read.
int write_lobby(const char *path, const RNetLanLobbyRoom *r) {
  if (!path || !path[0]) return -1;
  AtomicFile af;
  // The file holds the room's password and its match key.
  if (!atomic_file_begin(&af, path, 0600)) return -1;
  FILE *f = af.file;
  fputs("RNET_LAN_LOBBY_3\n", f);
  put_text(f, r->room_name, sizeof(r->room_name));
  put_text(f, r->game_id, sizeof(r->game_id));
  put_text(f, r->game_version, sizeof(r->game_version));
  put_text(f, r->host_endpoint, sizeof(r->host_endpoint));
  put_text(f, r->host_name, sizeof(r->host_name));
  put_text(f, r->guest_name, sizeof(r->guest_name));
  put_text(f, r->password, sizeof(r->password));
  bool ok = fprintf(f, "%d\n%d\n%d\n%d\n%d\n%u\n%d\n", r->started ? 1 : 0, r->host_slot == 1 ? 1 : 0,
                    rnet_lan_clamp_delay(r->input_delay), r->rollback ? 1 : 0,
                    rnet_lan_clamp_prediction(r->input_prediction), r->session_id, r->session_variant) > 0;
  put_text(f, r->mod_plan, sizeof(r->mod_plan));
  // A started match's key follows as one more line.
  if (r->match_keyed) {
    // Two characters for each key byte and the terminator.
    char key[2 * RNET_MATCH_KEY_BYTES + 1];
    rnet_proto_format_match_key(r->match_key, key);
    put_text(f, key, sizeof(key));
  }
  // ferror also covers the put_text calls, whose own results are not looked at.
  if (!ok || ferror(f)) {
    atomic_file_abort(&af);
    return -1;
  }
  return atomic_file_commit(&af) ? 0 : -1;
}

}  // namespace

int rnet_lan_clamp_delay(int delay) { return delay < 2 ? 2 : delay > 20 ? 20 : delay; }

// Values below 2 give the default 4, not the lower bound: 1 becomes 4, 2 stays 2, 40 becomes 16.
int rnet_lan_clamp_prediction(int prediction) { return prediction < 2 ? 4 : prediction > 16 ? 16 : prediction; }

// Returns 0, -1 when the file cannot be read or ends too early, or -4 when it is not a usable room
// or belongs to another game or version. On failure *out is left untouched.
int rnet_lan_lobby_read(const char *path, const char *game_id, const char *version, RNetLanLobbyRoom *out) {
  if (!path || !path[0] || !out) return -1;
  size_t size = 0;
  char *text = atomic_file_read_whole(path, kMaxFileBytes, &size, nullptr);
  if (!text) return -1;
  RNetLanLobbyRoom r;
  memset(&r, 0, sizeof(r));
  LineReader in = {text, text + size};
  char header[32], started[16], host_slot[16], num[32];
  bool ok = read_field(&in, header, sizeof(header)) && read_field(&in, r.room_name, sizeof(r.room_name)) &&
            read_field(&in, r.game_id, sizeof(r.game_id)) &&
            read_field(&in, r.game_version, sizeof(r.game_version)) &&
            read_field(&in, r.host_endpoint, sizeof(r.host_endpoint)) &&
            read_field(&in, r.host_name, sizeof(r.host_name)) &&
            read_field(&in, r.guest_name, sizeof(r.guest_name)) &&
            read_field(&in, r.password, sizeof(r.password)) && read_field(&in, started, sizeof(started)) &&
            read_field(&in, host_slot, sizeof(host_slot));
  int version_no = strcmp(header, "RNET_LAN_LOBBY_1") == 0   ? 1
                   : strcmp(header, "RNET_LAN_LOBBY_2") == 0 ? 2
                   : strcmp(header, "RNET_LAN_LOBBY_3") == 0 ? 3
                                                             : 0;
  // Defaults for files whose version has no such lines.
  r.input_delay = 2;
  r.input_prediction = 4;
  if (ok && version_no >= 2) {
    ok = read_field(&in, num, sizeof(num));
    long d = ok ? number_or(num, 0) : 2;
    r.input_delay = d < 2 ? 2 : d > 20 ? 20 : (int)d;
  }
  if (ok && version_no == 3) {
    ok = read_field(&in, num, sizeof(num));
    if (ok) r.rollback = number_or(num, 0) != 0;
    ok = ok && read_field(&in, num, sizeof(num));
    if (ok) {
      long p = number_or(num, 0);
      // An unreadable number counts as 0 and gives 2; the default 4 remains only for files before
      // version 3.
      r.input_prediction = p < 3 ? 2 : p > 16 ? 16 : (int)p;
      // From here on lines are optional: a file that ends early still loads, with the missing
      // fields left zero by the memset.
      if (read_field(&in, num, sizeof(num))) r.session_id = (uint32_t)strtoul(num, nullptr, 10);
      if (read_field(&in, num, sizeof(num))) r.session_variant = (int32_t)atoi(num);
      read_field(&in, r.mod_plan, sizeof(r.mod_plan));
      char key[64];
      if (read_field(&in, key, sizeof(key)) && rnet_proto_parse_match_key(key, r.match_key) == 0) r.match_keyed = 1;
    }
  }
  free(text);
  if (!ok) return -1;
  if (version_no == 0 || !r.host_endpoint[0]) return -4;
  // A null or empty filter accepts any room, which the functions that only edit the file rely on.
  if (game_id && game_id[0] && strcmp(game_id, r.game_id) != 0) return -4;
  if (version && version[0] && strcmp(version, r.game_version) != 0) return -4;
  r.started = strcmp(started, "1") == 0;
  r.host_slot = strcmp(host_slot, "1") == 0;
  *out = r;
  return 0;
}

int rnet_lan_lobby_publish(const char *path, const RNetLanLobbyRoom *room) {
  if (!room || !room->game_id[0] || !room->game_version[0] || !room->host_endpoint[0]) return -4;
  RNetLanLobbyRoom r = *room;
  r.started = r.started ? 1 : 0;
  r.host_slot = r.host_slot == 1 ? 1 : 0;
  r.input_delay = rnet_lan_clamp_delay(r.input_delay);
  r.rollback = r.rollback ? 1 : 0;
  r.input_prediction = rnet_lan_clamp_prediction(r.input_prediction);
  return write_lobby(path, &r);
}

int rnet_lan_lobby_join(const char *path, const char *game_id, const char *version, const char *password,
                        const char *name, RNetLanLobbyRoom *out) {
  RNetLanLobbyRoom r;
  int rc = rnet_lan_lobby_read(path, game_id, version, &r);
  if (rc != 0) return rc;
  // Checked before the seat, so a wrong password gives -3 even when the room is full. A null
  // password counts as empty.
  if (strcmp(password ? password : "", r.password) != 0) return -3;
  if (r.guest_name[0]) return -2;
  snprintf(r.guest_name, sizeof(r.guest_name), "%s", name && name[0] ? name : "Player");
  r.started = 0;
  rc = write_lobby(path, &r);
  if (rc == 0 && out) *out = r;
  return rc;
}

int rnet_lan_lobby_leave(const char *path, int is_host) {
  if (!path || !path[0]) return -1;
  // The host's leaving deletes the room; a guest's only frees the seat.
  if (is_host) return remove(path) == 0 ? 0 : -1;
  RNetLanLobbyRoom r;
  if (rnet_lan_lobby_read(path, nullptr, nullptr, &r) != 0) return -1;
  r.guest_name[0] = 0;
  r.started = 0;
  return write_lobby(path, &r);
}

int rnet_lan_lobby_kick(const char *path) { return rnet_lan_lobby_leave(path, 0); }

void rnet_lan_lobby_set_started(const char *path, int started) {
  RNetLanLobbyRoom r;
  if (rnet_lan_lobby_read(path, nullptr, nullptr, &r) != 0) return;
  r.started = started ? 1 : 0;
  write_lobby(path, &r);
}

// Any seat but 1 counts as 0, and a change of seat also clears the started flag.
int rnet_lan_lobby_set_host_slot(const char *path, int seat) {
  RNetLanLobbyRoom r;
  int rc = rnet_lan_lobby_read(path, nullptr, nullptr, &r);
  if (rc != 0) return rc;
  r.host_slot = seat == 1 ? 1 : 0;
  r.started = 0;
  return write_lobby(path, &r);
}
