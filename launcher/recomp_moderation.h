// The moderation list: players the local player ignores (their chat is
// hidden) or blocks (hidden everywhere, and the matchmaker is asked not to
// pair them), keyed by the lobby server's opaque account id and kept in
// moderation.ini. One list per process; drawing thread only.
#pragma once

#include <cstddef>

constexpr int kModerationMaxEntries = 512;
constexpr int kModerationIdSize = 40;    // at most 39 characters
constexpr int kModerationNameSize = 64;  // at most 63 characters

// Clears the list, marks it loaded and reads <dir>/moderation.ini ("." when
// dir is null or empty) when it exists.
void recomp_moderation_load(const char *dir);
// The folder for moderation.ini: dir when a file can be made there, else
// the working folder, where the program keeps config.ini and the saves
// (inside a mounted AppImage the program's own folder is read-only).
const char *recomp_moderation_dir(const char *dir);
// Rewrites the whole file: 0 when written, -1 when the list was never loaded
// or the file cannot be written.
int recomp_moderation_save(void);
// The first matching entry's level: 0 none, 1 ignored, 2 blocked.
int recomp_moderation_level(const char *id);
// 1 when ignored or blocked (blocked includes ignored).
int recomp_moderation_is_ignored(const char *id);
// 1 when blocked.
int recomp_moderation_is_blocked(const char *id);
// Sets the level of id (0 removes the entry, moving the last one into its
// place); a non-empty name replaces the label. Saves after a change. Ids
// holding control characters, '=' or ';', or beginning with '[' or '#', and
// levels other than 0, 1 and 2 are refused; control characters are dropped
// from names.
void recomp_moderation_set(const char *id, const char *name, int level);
// Removes entry i (the last one moves into its place) and saves; nothing
// when i is out of range. The list may hold an id twice (a hand-edited
// file): this removes the row asked for.
void recomp_moderation_remove(int i);
int recomp_moderation_count(void);
// Copies entry i (each output optional, cut at its size); 0 when i is out of
// range.
int recomp_moderation_get(int i, char *id, size_t id_size, char *name, size_t name_size, int *level);
// The blocked ids joined with ';' into buf (whole ids only, always
// terminated when size > 0; buf may be null); the length the whole list
// needs.
int recomp_moderation_blocked_list(char *buf, size_t size);
