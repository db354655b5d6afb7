/*
 * Keeps the ignored and blocked players in a fixed array and mirrors it in moderation.ini. Loading
 * comes first: it empties the array, sets the path and reads the file, and saving fails until
 * then. Setting or removing an entry changes the array and then rewrites the whole file. Lookups
 * scan the array by exact id, and the blocked ids can be joined into one string for the server.
 */
#include "launcher/recomp_moderation.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "host/atomic_file.h"
#include "host/host_paths.h"

namespace {

struct ModerationEntry {
  char id[kModerationIdSize];
  char name[kModerationNameSize];
  int level;  // 1 ignored, 2 blocked
};

ModerationEntry g_entries[kModerationMaxEntries];
int g_count;
char g_path[1024];
bool g_loaded;

const char kHeader[] =
    "# Players you have chosen not to hear from, or not to meet.\n"
    "#\n"
    "# The key on the left is an opaque account id from the lobby server.\n"
    "# The name on the right is only a LABEL, so this file is readable --\n"
    "# it is never matched on, and it is whatever the player was last\n"
    "# called. Renaming does not escape this list, and nobody inherits an\n"
    "# entry by taking a name.\n"
    "#\n"
    "#   [ignored]  their chat is hidden\n"
    "#   [blocked]  hidden everywhere, and the matchmaker is asked not to\n"
    "#              pair you\n"
    "#\n"
    "# Written by the launcher; safe to edit by hand while it is closed.\n";
static_assert(sizeof(kHeader) - 1 == 561, "the header is 561 bytes");

bool s_blank(char c) { return c == ' ' || c == '\t'; }

// Drops leading blanks and trailing blanks and line ends, in place.
char *s_trim(char *s) {
  while (s_blank(*s)) s++;
  size_t n = strlen(s);
  while (n > 0 && (s_blank(s[n - 1]) || s[n - 1] == '\r' || s[n - 1] == '\n')) s[--n] = 0;
  // May point past the start of the buffer, so callers use this pointer rather than the one they
  // passed.
  return s;
}

// An id that a reader gets back as written and that cannot split the
// blocked list sent to the server.
bool s_id_ok(const char *id) {
  // A leading '[' or '#' would be read back as a section or a comment; '=' would end the id early
  // and ';' separates the blocked list.
  if (!id || !*id || id[0] == '[' || id[0] == '#') return false;
  for (const char *p = id; *p; p++)
    if ((unsigned char)*p < 0x20 || *p == 0x7F || *p == '=' || *p == ';') return false;
  return true;
}

// Copies name without control characters, cut to the label's size and
// without outer blanks (as a reader gets it back).
void s_copy_name(char *dst, const char *src) {
  char buf[kModerationNameSize];
  size_t n = 0;
  for (const char *p = src; *p && n + 1 < sizeof(buf); p++)
    if ((unsigned char)*p >= 0x20 && *p != 0x7F) buf[n++] = *p;
  buf[n] = 0;
  const char *trimmed = s_trim(buf);
  memmove(dst, trimmed, strlen(trimmed) + 1);
}

int s_find(const char *id) {
  if (!id || !*id) return -1;
  for (int i = 0; i < g_count; i++)
    if (strcmp(g_entries[i].id, id) == 0) return i;
  return -1;
}

void s_read(FILE *f) {
  char line[512];
  int level = 0;
  while (fgets(line, sizeof(line), f)) {
    char *s = s_trim(line);
    if (!*s || *s == '#' || *s == ';') continue;
    if (*s == '[') {
      // An unknown section gives level 0, so its entries are skipped until a known heading
      // follows.
      level = strcmp(s, "[ignored]") == 0 ? 1 : strcmp(s, "[blocked]") == 0 ? 2 : 0;
      continue;
    }
    if (!level) continue;
    // Splits at the first '=', which an id cannot contain, so "abc = Bob=1" gives id abc and label
    // Bob=1. Without '=' the whole line is an id with an empty label.
    char *eq = strchr(s, '=');
    const char *name = "";
    if (eq) {
      *eq = 0;
      name = s_trim(eq + 1);
    }
    const char *key = s_trim(s);
    // An overlong id is skipped, not cut, as a shortened one could match another id.
    if (!*key || strlen(key) >= (size_t)kModerationIdSize || !s_id_ok(key)) continue;
    if (g_count >= kModerationMaxEntries) break;
    ModerationEntry &e = g_entries[g_count++];
    memset(&e, 0, sizeof(e));
    snprintf(e.id, sizeof(e.id), "%s", key);
    s_copy_name(e.name, name);
    e.level = level;
  }
}

}  // namespace

void recomp_moderation_load(const char *dir) {
  g_count = 0;
  // Set even when no file exists, so that the first save can create it.
  g_loaded = true;
  const char *base = dir && *dir ? dir : ".";
  snprintf(g_path, sizeof(g_path), "%s/moderation.ini", base);
  if (FILE *f = atomic_file_fopen_read(g_path, nullptr)) {
    s_read(f);
    fclose(f);
  }
}

const char *recomp_moderation_dir(const char *dir) { return quillfen_dir_writable(dir) ? dir : "."; }

int recomp_moderation_save(void) {
  if (!g_loaded) return -1;
  std::string out = kHeader;
  // One pass per level groups the entries; a section without entries gets no heading.
  for (int level = 1; level <= 2; level++) {
    bool any = false;
    for (int i = 0; i < g_count; i++) {
      if (g_entries[i].level != level) continue;
      if (!any) out += level == 1 ? "\n[ignored]\n" : "\n[blocked]\n";
      any = true;
      out += g_entries[i].id;
      out += " = ";
      out += g_entries[i].name;
      out += '\n';
    }
  }
  return atomic_file_write(g_path, out.data(), out.size(), 0644) ? 0 : -1;
}

int recomp_moderation_level(const char *id) {
  const int i = s_find(id);
  return i < 0 ? 0 : g_entries[i].level;
}

int recomp_moderation_is_ignored(const char *id) {
  const int level = recomp_moderation_level(id);
  return level == 1 || level == 2;
}

int recomp_moderation_is_blocked(const char *id) { return recomp_moderation_level(id) == 2; }

void recomp_moderation_set(const char *id, const char *name, int level) {
  if (!id || !*id || level < 0 || level > 2) return;
  char key[kModerationIdSize];
  snprintf(key, sizeof(key), "%s", id);
  if (!s_id_ok(key)) return;
  const int i = s_find(key);
  if (level != 0) {
    ModerationEntry *e;
    if (i >= 0) {
      e = &g_entries[i];
    } else {
      if (g_count >= kModerationMaxEntries) return;
      e = &g_entries[g_count++];
      memset(e, 0, sizeof(*e));
      memcpy(e->id, key, sizeof(key));
    }
    // A null or empty name keeps the label already stored.
    if (name && *name) s_copy_name(e->name, name);
    e->level = level;
    recomp_moderation_save();
  } else {
    // An unknown id arrives here as -1, which the range check in the remove call ignores without
    // saving.
    recomp_moderation_remove(i);
  }
}

void recomp_moderation_remove(int i) {
  if (i < 0 || i >= g_count) return;
  // The last entry fills the gap, so order is not kept and indexes change: removing 0 of 3 moves
  // entry 2 to 0.
  g_entries[i] = g_entries[--g_count];
  recomp_moderation_save();
}

int recomp_moderation_count(void) { return g_count; }

int recomp_moderation_get(int i, char *id, size_t id_size, char *name, size_t name_size, int *level) {
  if (i < 0 || i >= g_count) return 0;
  if (id && id_size) snprintf(id, id_size, "%s", g_entries[i].id);
  if (name && name_size) snprintf(name, name_size, "%s", g_entries[i].name);
  if (level) *level = g_entries[i].level;
  return 1;
}

// Returns the length the full list needs without its terminator, even when buf is null or too
// small. Ids ab and cde need 6: a buffer of 7 gets ab;cde, one of 5 gets just ab.
int recomp_moderation_blocked_list(char *buf, size_t size) {
  size_t need = 0, used = 0;
  bool full = false;
  if (buf && size) buf[0] = 0;
  for (int i = 0; i < g_count; i++) {
    if (g_entries[i].level != 2) continue;
    const size_t sep = need ? 1 : 0, len = strlen(g_entries[i].id);
    need += sep + len;
    if (!buf || !size || full) continue;
    if (used + sep + len + 1 > size) {
      // Later, shorter ids are left out as well, so the buffer holds an unbroken start of the
      // list.
      full = true;
      continue;
    }
    if (sep) buf[used++] = ';';
    memcpy(buf + used, g_entries[i].id, len + 1);
    used += len;
  }
  return (int)need;
}
