// The launcher's patch tool: IPS, IPS32 and BPS patches applied to a ROM
// image in memory. Reads and writes no files.
#pragma once

#include <cstddef>
#include <cstdint>

// No patched image may be larger than this; a patch that asks for more is
// refused before anything that large is allocated.
constexpr size_t kIpsPatchMaxOutput = size_t{64} << 20;

// 0 no known patch (also null or fewer than 4 bytes), 1 IPS ("PATCH", at
// least 5 bytes), 2 IPS32 ("IPS32", at least 5 bytes), 3 BPS ("BPS1").
int ips_detect_format(const uint8_t *patch, size_t patch_size);

// Applies patch to rom; 1 with a new image in *out (the caller frees it) and
// its size in *out_size, 0 when the patch is invalid or does not fit the
// source (nothing is left allocated then). The kind follows the patch's
// magic: "PATCH" and "IPS32" go to ips_apply, "BPS1" to bps_apply, anything
// else to ips_apply, which refuses it. rom may be null when rom_size is 0.
int rom_patch_apply(const uint8_t *rom, size_t rom_size, const uint8_t *patch, size_t patch_size, uint8_t **out,
                    size_t *out_size);
// IPS ("PATCH" ... "EOF") and IPS32 ("IPS32" ... "EEOF"); the same contract.
// A missing terminator after a complete record is accepted; bytes after the
// terminator are ignored.
int ips_apply(const uint8_t *rom, size_t rom_size, const uint8_t *patch, size_t patch_size, uint8_t **out,
              size_t *out_size);
// BPS version 1, with its source, target and patch CRC-32s checked; the same
// contract.
int bps_apply(const uint8_t *rom, size_t rom_size, const uint8_t *patch, size_t patch_size, uint8_t **out,
              size_t *out_size);
// One BPS variable-length number at patch[*pos] that ends before end (at
// most 10 bytes, the 10th exactly 0x80, no overflow); 1 with *pos moved past
// it and the value in *value, else 0 with *pos unchanged.
int bps_read_number(const uint8_t *patch, size_t end, size_t *pos, uint64_t *value);
