// The save root, the save-slot files and the cartridge SRAM file.
#pragma once

#include <cstddef>

// ---------------------------------------------------------------------------
// Save root, save slots and SRAM (common_rtl_save.cpp)
//
// Paths are relative to the working folder. Slot 12 is the quick slot; the
// host's autosave has its own file (kRtlAutosaveSlot), apart from slot 0.
// ---------------------------------------------------------------------------
enum {
  kRtlSaveRootMax = 95,
  kRtlQuickSlot = 12,
  kRtlAutosaveSlot = -1,
};

// Stores the root (cut to 95 characters, trailing '/' and '\' removed while
// more than one character remains); null or empty gives "saves".
void RtlSetSaveRoot(const char *root);
const char *RtlSaveRoot(void);
// The quick slot's own root; null or empty: the save root.
void RtlSetQuickSaveRoot(const char *root);
// Creates the save root (and "saves" first for "saves/..."), then the quick
// root; errors are ignored.
void RtlEnsureSaveDir(void);
// The slot file's path, cut to the buffer; the length it needs.
int RtlSaveSlotPath(int slot, char *buf, size_t size);
// Mode 1 saves the slot, anything else loads it; prints "*** ..." on stdout.
int RtlSaveLoad(int mode, int slot);

// "<root>/save.srm", the raw cartridge SRAM.
void RtlSramFilePath(char *buf, size_t size);
// Reads the SRAM file, or its ".bak" when the file is missing, short or not
// a regular file (a FIFO is not waited on); SRAM is never cleared by a
// failed read.
void RtlReadSram(void);
// Writes SRAM crash-safely: a synced temporary file, the old file kept as
// ".bak", then an atomic rename. 1 on success (also without SRAM).
int RtlWriteSram(void);
int RtlTryWriteSram(void);
// Copies "saves/<title>.srm" to "saves/save.srm" when only the old name exists.
void RtlMigrateLegacySram(const char *title);

// Test seam: called after each step of an SRAM write (1 temporary file
// written and synced, 2 old backup removed, 3 backup made, 4 published).
typedef void RtlSramWriteStepHook(int step);
void rtl_sram_set_write_step_hook(RtlSramWriteStepHook *hook);
