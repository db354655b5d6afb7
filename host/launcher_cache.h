// rom.cfg: the last chosen ROM, one line in portable form, kept in the
// program folder ("rom.cfg" in the working folder when that is unknown).
#pragma once

#include <cstddef>

// 1 with the remembered path in out, resolved to an existing file when
// possible (else its best guess); 0 with out empty when there is none. A
// line longer than out can hold counts as none: a cut path is never taken.
// A rom.cfg that is not a regular file is not read (stderr says why).
int quillfen_rom_cache_read(char *out, size_t out_size);
// Replaces rom.cfg (temporary file, sync, rename) with the portable form of
// path. 1 when written; 0 for a null or empty path or any write failure.
int quillfen_rom_cache_write(const char *path);
// Removes rom.cfg: 1 when none is left.
int quillfen_rom_cache_forget(void);
// 1 when something stands at rom.cfg's name (of any kind, empty or not).
int quillfen_rom_cache_present(void);
