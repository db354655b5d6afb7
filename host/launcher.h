// ROM choice: the start-up candidate search, the resolution loop (command
// line, rom.cfg, file chooser) with its validators, and the folder scan.
#pragma once

#include <cstddef>
#include <cstdint>

struct SnesRomRevision;

// What the ROM must be; fields borrowed from the caller.
struct RomIdentityRequest {
  const char *expected_sha256;         // 64 hex digits; null or empty accepts any file
  const SnesRomRevision *catalogue;    // known dumps
  int32_t catalogue_count;
  const char *title;                   // the game's name; "This game" when null or empty
  const char *hint;                    // appended to wrong/unknown messages
};

// The start-up candidate: cmdline_rom when given; else default_name beside
// the program, in the game folder, or relative to the working folder; else,
// when expected_sha256 is a 64-digit text, the folder scan. 1 with the path
// in out; 0 with out empty.
int quillfen_launcher_find_candidate(const char *cmdline_rom, const char *default_name,
                                     const char *expected_sha256, char *out, size_t out_size);

// The resolution loop under four policies. Each takes the argument vector
// (the first word after entry 0 that does not begin with '-' is the
// command-line candidate) and returns 1 with the accepted path in out (also
// stored in rom.cfg), or 0: out then holds the last path refused (named on
// the command line, remembered in rom.cfg or chosen), or nothing when no
// file was refused. Candidates from rom.cfg or the chooser that are refused
// reopen it, and rom.cfg forgets a ROM it named that was refused.
// Under every policy a file the console cannot run (rom_image_loader_refusal:
// one that cannot be opened or read, is not a regular file, or has no
// plausible cartridge header) is refused with its reason before rom.cfg is
// written, also on the command line.
int quillfen_launcher_resolve_rom(int argc, const char *const *argv, char *out, size_t out_size,
                                  uint32_t expected_crc32);
int quillfen_launcher_resolve_rom_sha256(int argc, const char *const *argv, char *out,
                                         size_t out_size, const uint8_t *expected_sha256);
int quillfen_launcher_resolve_rom_identity(int argc, const char *const *argv, char *out,
                                           size_t out_size, const RomIdentityRequest *request);
int quillfen_launcher_resolve_rom_sha256_multi(int argc, const char *const *argv, char *out,
                                               size_t out_size, const uint8_t (*digests)[32],
                                               int count);

// 1 when path is a regular file that can be opened for reading (never waits
// on a FIFO or a device).
int quillfen_rom_is_readable(const char *path);
// A remembered ROM that was refused and forgotten: its path and why (a
// sentence after "it", as rom_image_loader_refusal gives it).
struct RomCacheRefusal {
  char path[1024];
  char reason[160];
};
// The ROM remembered in rom.cfg (quillfen_rom_cache_read): 1 with its path
// in out when the console can run it. One it cannot (rom_image_loader_refusal)
// is forgotten (rom.cfg removed) with a notice on stderr: 0 with out empty,
// and refused (when not null) holds its path and reason; its path is empty
// when nothing was refused.
int quillfen_rom_cache_take(char *out, size_t out_size, RomCacheRefusal *refused);
// 1 with the first .sfc/.smc/.swc/.fig file (any case) of the ROM search
// folders whose SHA-256 equals digest; else 0 with out empty.
int quillfen_rom_locate_sha256(const uint8_t digest[32], char *out, size_t out_size);
// The same from a text of exactly 64 hexadecimal digits; 0 for any other text.
int quillfen_rom_locate_sha256_hex(const char *hex, char *out, size_t out_size);
