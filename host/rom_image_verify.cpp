/*
 * Loads ROM files and tests them against expected checksums or the cartridge loader's conditions.
 * Reading goes through atomic_file_read_whole with a size limit; the digest checks then hash the
 * bytes after any copier header, so a dump gives the same digest with or without one. The verify
 * and match functions load through rom_image_load, free the image as soon as it is hashed, and
 * report a mismatch on stderr.
 */
#include "host/rom_image_verify.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "host/crc32.h"
#include "host/sha256.h"

// A copier header adds 512 bytes to an image made of whole kilobytes: 524800 bytes leave 512 and
// have one, 524288 leave 0 and have none.
size_t rom_image_header_size(size_t file_size) { return file_size % 1024 == 512 ? 512 : 0; }

// The whole file (null for an empty one), opened without waiting; 1 unless it
// cannot be opened, is not a regular file, is larger than limit or cannot be
// read. *opened tells whether it could be opened at all.
static int ReadAll(const char *path, uint64_t limit, uint8_t **data, size_t *size, bool *opened) {
  *data = nullptr;
  *size = 0;
  int why = kAtomicFileReadOk;
  size_t n = 0;
  char *buf = atomic_file_read_whole(path, limit, &n, &why);
  if (opened) *opened = why != kAtomicFileReadMissing && why != kAtomicFileReadUnopened;
  if (!buf) return 0;
  // An empty file counts as read but hands out null, so callers have to test the size as well as
  // the result.
  if (n == 0) {
    free(buf);
    return 1;
  }
  *data = reinterpret_cast<uint8_t *>(buf);
  *size = n;
  return 1;
}

int rom_image_read_file(const char *path, uint8_t **data, size_t *size) {
  return ReadAll(path, kRomImageFileLimit, data, size, nullptr);
}

int rom_image_load(const char *path, RomImage *img) {
  memset(img, 0, sizeof(*img));
  uint8_t *data;
  size_t size;
  bool opened;
  int ok = ReadAll(path, kRomImageFileLimit, &data, &size, &opened);
  // Just the failure to open is logged here; a file that is empty, too large or not regular fails
  // without a message.
  if (!opened) {
    fprintf(stderr, "[Launcher] Cannot open '%s'\n", path ? path : "(null)");
    return 0;
  }
  if (!ok || size == 0) return 0;
  size_t skip = rom_image_header_size(size);
  // The caller frees alloc, not data, which may point 512 bytes into the block. On failure both
  // stay null from the memset.
  img->alloc = data;
  img->data = data + skip;
  img->size = size - skip;
  return 1;
}

// Returns 1 with a reason when the loader would refuse the file, 0 when it passes. The file is
// judged as it lies on disk, copier header included.
int rom_image_loader_refusal(const char *path, char *reason, size_t reason_size) {
  char local[8];
  // The text doubles as the result, since its first byte is tested at the end, so a caller without
  // a buffer still needs one here.
  if (!reason || !reason_size) reason = local, reason_size = sizeof(local);
  reason[0] = 0;
  int why = kAtomicFileReadOk;
  size_t size = 0;
  char *bytes = atomic_file_read_whole(path, kCartMaxFile, &size, &why);
  if (!bytes) {
    if (why == kAtomicFileReadTooLarge)
      snprintf(reason, reason_size, "it is %zu bytes; a ROM has at most %u.", size, (unsigned)kCartMaxFile);
    else
      snprintf(reason, reason_size, "%s", atomic_file_read_refusal(why));
    return 1;
  }
  if (size < kCartMinFile)
    snprintf(reason, reason_size, "it is %zu byte%s; a ROM has at least %u.", size, size == 1 ? "" : "s",
             (unsigned)kCartMinFile);
  else if (!cart_headerPlausible(reinterpret_cast<const uint8_t *>(bytes), size))
    snprintf(reason, reason_size,
             "it holds no SNES cartridge header (map mode, checksum, reset vector), so it is not a ROM image.");
  free(bytes);
  return reason[0] != 0;
}

int quillfen_rom_verify_crc32(const char *path, uint32_t expected) {
  // Zero means that no checksum is required; the file is then not even opened, so a missing one
  // passes too.
  if (expected == 0) return 1;
  RomImage img;
  if (!rom_image_load(path, &img)) return 0;
  uint32_t got = crc32_compute(img.data, img.size);
  free(img.alloc);
  if (got == expected) return 1;
  char text[256];
  snprintf(text, sizeof(text),
           "ROM CRC32 mismatch.\n\nExpected: %08X\nGot:      %08X\n\nPlease select the correct ROM file.",
           expected, got);
  fprintf(stderr, "[Launcher] %s\n", text);
  return 0;
}

int quillfen_rom_verify_sha256(const char *path, const uint8_t expected[32]) {
  if (!expected) return 1;
  RomImage img;
  if (!rom_image_load(path, &img)) return 0;
  uint8_t got[32];
  sha256_compute(img.data, img.size, got);
  free(img.alloc);
  if (memcmp(got, expected, 32) == 0) return 1;
  char want_hex[65], got_hex[65];
  sha256_hex(expected, want_hex);
  sha256_hex(got, got_hex);
  char text[512];
  snprintf(text, sizeof(text),
           "ROM SHA-256 mismatch.\n\nExpected:\n%s\n\nGot:\n%s\n\nPlease select the correct ROM file.",
           want_hex, got_hex);
  fprintf(stderr, "[Launcher] %s\n", text);
  return 0;
}

// Returns the index of the first equal digest. Failure to load and no match both give -1, and a
// null table matches nothing.
int quillfen_rom_match_sha256(const char *path, const uint8_t (*digests)[32], int count) {
  RomImage img;
  if (!rom_image_load(path, &img)) return -1;
  uint8_t got[32];
  sha256_compute(img.data, img.size, got);
  free(img.alloc);
  for (int i = 0; digests && i < count; i++)
    if (memcmp(got, digests[i], 32) == 0) return i;
  char hex[65];
  sha256_hex(got, hex);
  fprintf(stderr, "[Launcher] ROM SHA-256 %s matches no known hash.\n", hex);
  return -1;
}

int quillfen_rom_sha256_equals(const char *path, const uint8_t digest[32]) {
  if (!path || !digest) return 0;
  uint8_t *data;
  size_t size;
  // Reads under its own limit, kRomImageScanLimit, and prints nothing, so a file that fails to
  // open or differs simply gives 0.
  int ok = ReadAll(path, kRomImageScanLimit, &data, &size, nullptr);
  if (!ok || size == 0) return 0;
  size_t skip = rom_image_header_size(size);
  uint8_t got[32];
  sha256_compute(data + skip, size - skip, got);
  free(data);
  return memcmp(got, digest, 32) == 0;
}
