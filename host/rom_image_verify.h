// ROM images: loading (copier header skipped) and plain digest comparisons.
// Every path is opened for reading as bytes, without waiting: only a regular
// file is read.
#pragma once

#include <cstddef>
#include <cstdint>

#include "snes/cart.h"

// Files larger than this are refused before anything is allocated: no ROM,
// nor an archive holding one, comes near it.
constexpr uint64_t kRomImageFileLimit = 64ull << 20;
// The folder scan's limit: the cartridge's, 16 MiB plus a 512-byte copier
// header.
constexpr uint64_t kRomImageScanLimit = kCartMaxFile;

// A loaded image. alloc is owned by the caller (free it with free());
// data points past any copier header into it.
struct RomImage {
  uint8_t *alloc;
  const uint8_t *data;
  size_t size;
};

// Size of the copier header in front of an image of this file size: 512 when
// the size modulo 1,024 is 512, else 0.
size_t rom_image_header_size(size_t file_size);
// 1 with the whole file in a new buffer (*data, freed by the caller; null for
// an empty file) and its size; 0 when it cannot be opened, is larger than
// kRomImageFileLimit or cannot be read. Prints nothing.
int rom_image_read_file(const char *path, uint8_t **data, size_t *size);
// 1 with img filled; 0 when the file cannot be opened (printed), is empty,
// too large or cannot be read.
int rom_image_load(const char *path, RomImage *img);
// 1 with the reason in reason (a sentence after "it", such as "it is 24
// bytes; a ROM has at least 32768.") when the console's loader would refuse
// the file or the file holds no plausible cartridge header; 0 for a file the
// loader would take. Reads at most kCartMaxFile bytes; prints nothing.
int rom_image_loader_refusal(const char *path, char *reason, size_t reason_size);
// 1 when expected is 0 or equals the image's CRC-32; else 0 (mismatch printed).
int quillfen_rom_verify_crc32(const char *path, uint32_t expected);
// 1 when expected is null or equals the image's SHA-256; else 0 (mismatch printed).
int quillfen_rom_verify_sha256(const char *path, const uint8_t expected[32]);
// Index of the first digest equal to the image's SHA-256; -1 when loading
// fails or none does (printed).
int quillfen_rom_match_sha256(const char *path, const uint8_t (*digests)[32], int count);
// 1 when the file holds 1 to kRomImageScanLimit bytes and its SHA-256 (header
// skipped) equals digest; 0 otherwise, silently. Larger files are not read.
int quillfen_rom_sha256_equals(const char *path, const uint8_t digest[32]);
