// The mod runtime at start-up when the game's descriptor holds no ROM
// digest: it runs for the ROM the player chose, named by that ROM's SHA-256,
// and only when the game's check finds every byte its mods rely on there.
// The launcher's ROM choice and the commit before play both come here.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "host/host_descriptor.h"
#include "host/host_hooks.h"
#include "host/host_main_internal.h"
#include "host/host_report.h"
#include "host/host_startup.h"
#include "host/sha256.h"
#include "host/util.h"
#include "snes/cart.h"

void HostRomImageDigest(const uint8_t *bytes, size_t size, uint8_t digest[32]) {
  // A 512-byte copier header is no part of the dump.
  const size_t skip = size % 0x8000 == 512 ? 512 : 0;
  sha256_compute(bytes + skip, size - skip, digest);
}

void HostModsUnavailable(const char *reason, bool say) {
  HostStartup *st = &g_host_startup;
  CopyPrintable(st->mods_unavailable, sizeof(st->mods_unavailable), reason);
  if (say) fprintf(stderr, "mods: unavailable: %s\n", st->mods_unavailable);
}

static void s_stop(HostStartup *st) {
  snes_mod_runtime_target_rom_c(st->mods_root, st->game->mod_game_id, "");
  st->mods_ready = 0;
  st->mod_state_path[0] = 0;
  st->mods_rom_sha256[0] = 0;
}

int HostModsFollowRom(const char *rom_path) {
  HostStartup *st = &g_host_startup;
  if (!st->mods_follow_rom) return st->mods_ready;
  const SnesDesktopDescriptor *g = st->game;
  char digest[65] = "", why[256] = "";
  bool supported = false;
  size_t size = 0;
  int failure = kAtomicFileReadOk;
  char *bytes = rom_path && *rom_path ? atomic_file_read_whole(rom_path, kCartMaxFile, &size, &failure) : nullptr;
  if (bytes) {
    uint8_t raw[32];
    const uint8_t *data = reinterpret_cast<const uint8_t *>(bytes);
    HostRomImageDigest(data, size, raw);
    sha256_hex(raw, digest);
    const size_t skip = size % 0x8000 == 512 ? 512 : 0;
    supported = g->mod_rom_check(data + skip, size - skip, why, sizeof(why)) != 0;
    free(bytes);
  }
  if (!supported) {
    // Said once per ROM: the launcher asks again whenever the choice changes.
    if (digest[0]) {
      char reason[320];
      snprintf(reason, sizeof(reason), "this ROM is not the supported dump (%s)", why);
      HostModsUnavailable(reason, strcmp(digest, st->mods_refused_sha256) != 0);
      snprintf(st->mods_refused_sha256, sizeof(st->mods_refused_sha256), "%s", digest);
    } else {
      st->mods_unavailable[0] = 0;
    }
    s_stop(st);
    return 0;
  }
  if (st->mods_ready && strcmp(digest, st->mods_rom_sha256) == 0) return 1;
  if (!snes_mod_runtime_target_rom_c(st->mods_root, g->mod_game_id, digest)) {
    HostModsUnavailable(snes_mod_runtime_last_error_c(), true);
    s_stop(st);
    return 0;
  }
  st->mods_unavailable[0] = 0;
  st->mods_ready = 1;
  snprintf(st->mod_state_path, sizeof(st->mod_state_path), "%.*s/state.toml", (int)sizeof(st->mods_root) - 1,
           st->mods_root);
  snprintf(st->mods_rom_sha256, sizeof(st->mods_rom_sha256), "%s", digest);
  host_report_breadcrumb("mods: running for the ROM %.8s", digest);
  return 1;
}

int HostModsForLauncherRom(void *, const char *rom_path, char *why, size_t why_size) {
  const int ready = HostModsFollowRom(rom_path);
  if (why && why_size) snprintf(why, why_size, "%s", ready ? "" : g_host_startup.mods_unavailable);
  return ready;
}
