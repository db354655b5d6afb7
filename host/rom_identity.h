// ROM identity: the verdict on a chosen file with a message the player can
// act on, the ROM catalogue lookups, and the cartridge header description.
#pragma once

#include <cstddef>
#include <cstdint>

// One row of the ROM catalogue; any field may be null or empty. Digest texts
// compare without regard to case.
struct SnesRomRevision {
  const char *label;   // the dump's name as shown to the player
  const char *sha256;  // 64 hexadecimal digits
  const char *sha1;    // 40 hexadecimal digits
  const char *crc32;   // 8 hexadecimal digits
  const char *note;    // advice shown when this dump is found instead of the needed one
};

enum {
  kRomVerdictVerified = 0,    // the required dump, or nothing is required
  kRomVerdictWrongDump = 1,   // another dump listed in the catalogue
  kRomVerdictUnknown = 2,     // matches no catalogue row
  kRomVerdictArchive = 3,     // ZIP, 7-Zip, RAR or gzip
  kRomVerdictUnreadable = 4,  // missing, unreadable or empty
};

struct SnesRomIdentityResult {
  int32_t verdict;
  const char *archive_kind;  // "ZIP", "7-Zip", "RAR", "gzip" or null (static text)
  int32_t matched_row;       // catalogue index, -1 for none
  char sha256[65];           // of the image, copier header skipped
  char sha1[41];
  char crc32[9];
};

// The title under which a verdict is logged ("ROM verified", "Wrong ROM", …);
// static text, "?" for a value out of range.
const char *snes_rom_identity_verdict_title(int verdict);

// 1 when the row has a non-empty digest and every non-empty digest of the row
// equals the given text (case ignored); else 0.
int snes_rom_revision_matches(const SnesRomRevision *row, const char *sha256, const char *sha1,
                              const char *crc32);
// Index of the first row whose SHA-256 equals sha256 (case ignored); -1 for none.
int snes_rom_revision_find_sha256(const SnesRomRevision *rows, int count, const char *sha256);

// The verdict on a file. With a null or empty expected SHA-256 the file is not
// opened (verdict 0). title null gives the short messages for lists and logs,
// a title whole sentences (with hint appended to wrong/unknown verdicts).
// result and msg are optional; msg is always terminated and cut to fit.
int snes_rom_identity_check_file(const char *path, const SnesRomRevision *rows, int count,
                                 const char *expected_sha256, const char *title, const char *hint,
                                 SnesRomIdentityResult *result, char *msg, size_t msg_size);
// The same on an image in memory that may still hold its copier header.
int snes_rom_identity_check_image(const uint8_t *data, size_t size, const SnesRomRevision *rows,
                                  int count, const char *expected_sha256, const char *title,
                                  const char *hint, SnesRomIdentityResult *result, char *msg,
                                  size_t msg_size);
// Writes the long description of the image's internal header ("Its header
// reads …") and returns 1; 0 with out empty when no header scores high enough.
int snes_rom_describe_header(const uint8_t *data, size_t size, char *out, size_t out_size);
