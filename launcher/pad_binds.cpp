#include "launcher/pad_binds.h"

#include <cstdio>
#include <cstring>

void rui_pad_binds_sibling_path(const char *path, const char *name, char *out, size_t size) {
  if (!out || size == 0) return;
  out[0] = 0;
  if (!name || !*name) return;
  const char *slash = path ? strrchr(path, '/') : nullptr;
  const int folder = slash ? (int)(slash - path + 1) : 0;
  snprintf(out, size, "%.*s%s", folder, folder ? path : "", name);
}
