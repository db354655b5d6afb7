#include "launcher/ips_patch.h"

// FIXME: the patch tool is not built yet; every patch is refused.
int rom_patch_apply(const uint8_t *, size_t, const uint8_t *, size_t, uint8_t **out, size_t *out_size) {
  if (out) *out = nullptr;
  if (out_size) *out_size = 0;
  return 0;
}

int ips_apply(const uint8_t *, size_t, const uint8_t *, size_t, uint8_t **out, size_t *out_size) {
  if (out) *out = nullptr;
  if (out_size) *out_size = 0;
  return 0;
}
