#include "host/state_dump.h"

#include <cstdio>
#include <cstring>

// The name becomes part of file paths and may come from an input script.
static bool s_plain_name(const char *name) {
  if (!name || !*name || strcmp(name, ".") == 0 || strcmp(name, "..") == 0) return false;
  return strpbrk(name, "/\\") == nullptr;
}

int snes_state_dump(const char *, const char *name, const uint32_t *, int, int, int, uint32_t) {
  if (!s_plain_name(name)) {
    fprintf(stderr, "state_dump: refused the name '%s': not a plain file name\n", name ? name : "");
    return -1;
  }
  // FIXME: the state files are not written yet.
  return -1;
}
