// Desktop host: what the start-up settles (descriptor, titles, paths, ROM
// identity and catalogue, mods). Written by quillfen_desktop_main on the main
// thread before the loop starts, read by the rest of the host; owned by
// host/host_main.cpp.
#pragma once

#include <cstdint>

struct SnesDesktopDescriptor;
struct SnesRomRevision;

struct HostStartup {
  const SnesDesktopDescriptor *game;
  char window_title[128];
  char launcher_title[160];
  double simulation_hz = 60.098811862;
  const char *program_path;        // argv[0]
  const char *active_config_file;  // --config, or null for config.ini
  uint8_t rom_sha256[32];
  uint32_t rom_crc32;
  int32_t rom_identity_ok;  // both expected digests parsed
  SnesRomRevision *rom_catalog;
  uint32_t rom_catalog_count;
  const char *rom_path;  // the resolved ROM (1,024-byte buffer)
  int32_t mods_ready;
  char mod_state_path[1100];
  // Without a ROM digest in the descriptor the mod runtime follows the ROM
  // (HostModsFollowRom): its package root, the ROM it runs for and the last
  // ROM found not to be the supported dump (64 hex digits, or empty).
  int32_t mods_follow_rom;
  char mods_root[1024];
  char mods_rom_sha256[65];
  char mods_refused_sha256[65];
  // Why the mods do not run (the ROM, or the package that stopped the
  // runtime), control bytes replaced; empty while they run or without a ROM.
  char mods_unavailable[512];
  // SHA-256 of the ROM image the console runs (copier header left out).
  uint8_t played_rom_sha256[32];
  // The launcher's patched copy of the ROM (patched_rom_path) and its
  // verified source, for which the mod plan is committed.
  char patched_rom_path[1024];
  char patched_rom_source[1024];
};

extern HostStartup g_host_startup;
