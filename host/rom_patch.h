// ROM patches in the IPS and BPS formats, applied in memory.
//
// IPS: "PATCH", records of a 3-byte offset and a 2-byte size followed by the
// data (size 0: a 2-byte run length and a fill byte), "EOF", then optionally
// a 3-byte truncation length; big-endian. BPS: "BPS1", the source size,
// target size and metadata length as variable-length numbers, the metadata,
// the actions, then the source, target and patch CRC-32s (little-endian).
#pragma once

#include <cstddef>
#include <cstdint>

enum {
  kRomPatchOk = 0,
  kRomPatchInvalid = 1,      // "patch is not a valid IPS or BPS file"
  kRomPatchWrongSource = 2,  // "patch was made for a different source ROM"
  kRomPatchChecksum = 3,     // "patched result failed its own checksum"
  kRomPatchTooLarge = 4,     // "patched result exceeds the size limit"
  kRomPatchNoMemory = 5,     // "out of memory"
};

// 1 for IPS (at least 8 bytes beginning "PATCH"), 2 for BPS (at least 16
// bytes beginning "BPS1"), 0 otherwise.
int snes_rom_patch_detect(const uint8_t *patch, size_t patch_size);

// Applies the patch to the source, refusing a result larger than limit
// bytes. Returns a kRomPatch* status. Both out cells are cleared first; on
// kRomPatchOk *out holds a new buffer (the caller frees it with free; it may
// be larger than the image) and *out_size the image's length. On any other
// status nothing is left allocated. Null pointers or a limit of 0 give
// kRomPatchInvalid.
int snes_rom_patch_apply(const uint8_t *source, size_t source_size, const uint8_t *patch, size_t patch_size,
                         size_t limit, uint8_t **out, size_t *out_size);

// The constant text of a status ("unknown patch error" for any other value).
const char *snes_rom_patch_status_text(int status);
