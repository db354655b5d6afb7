// The launcher's patch tool: IPS, IPS32 and BPS patches applied to a ROM
// image in memory.
#pragma once

#include <cstddef>
#include <cstdint>

// Applies patch to rom; 1 with a new image in *out (the caller frees it) and
// its size in *out_size, 0 when the patch is invalid or does not fit the
// source. The kind follows the patch's magic: "PATCH" and "IPS32" go to
// ips_apply, "BPS1" is BPS, anything else is tried as IPS.
int rom_patch_apply(const uint8_t *rom, size_t rom_size, const uint8_t *patch, size_t patch_size, uint8_t **out,
                    size_t *out_size);
// IPS ("PATCH" ... "EOF") and IPS32 ("IPS32" ... "EEOF"); the same contract.
int ips_apply(const uint8_t *rom, size_t rom_size, const uint8_t *patch, size_t patch_size, uint8_t **out,
              size_t *out_size);
