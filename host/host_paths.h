// Where things live: the program's path and folder, absolute and portable
// forms of paths, the game folder, and the folders searched for the ROM.
// No state but the last APPIMAGE value reported as ignored: every call reads
// the environment and the file system afresh.
// Every function that fills a buffer returns 1 on success and 0 on failure,
// and 0 at once for a null or zero-sized buffer; the caller owns all buffers.
#pragma once

#include <cstddef>

// Slots of the ROM search list hold this many bytes.
enum { kQuillfenPathSlot = 1024 };

// Absolute form of path: unchanged when it begins with '/', else joined to the
// working folder (no normalisation). 0 for an empty path or a result too long.
int quillfen_abspath(const char *path, char *out, size_t out_size);
// The running AppImage: APPIMAGE when it names a regular file and APPDIR (the
// image's mount point) holds /proc/self/exe. A value inherited from another
// program fails that and is ignored, with one line on stderr per value. 0
// when unset, ignored or too long.
int quillfen_appimage_path(char *out, size_t out_size);
// The program path: the running AppImage (quillfen_appimage_path), else
// /proc/self/exe. 0 when it cannot be read or does not fit (an APPIMAGE value
// too long for out fails too).
int quillfen_exe_path(char *out, size_t out_size);
// The program's file name with a final ".exe" (any case) dropped.
int quillfen_exe_basename(char *out, size_t out_size);
// The program folder (ending in a separator) immediately followed by name.
// 0 for a null or empty name, when the program folder is undetermined or
// when the result does not fit.
int quillfen_exe_dir_path(const char *name, char *out, size_t out_size);
// 1 when a probe file can be created (and is removed again) in the folder
// dir (with or without a final separator); 0 for a null or empty dir.
int quillfen_dir_writable(const char *dir);
// Makes the program folder the working folder when a probe file can be
// written there; prints the outcome on stderr. 1 when anchored.
int quillfen_anchor_to_exe_dir(void);
// The game folder: the program folder or one of its three nearest ancestors
// that holds "rom_identity.txt" or "quillfen/quillfen_cli.py"; else the
// program folder (the working folder when that is undetermined). Cut to fit.
int quillfen_game_root_dir(char *out, size_t out_size);
// The form in which chosen files are remembered: relative to the game folder
// when the path lies inside it, else absolute. 0 when it does not fit.
int quillfen_portable_path(const char *path, char *out, size_t out_size);
// Finds a remembered path again: as stored, relative to the game folder, the
// program folder or the working folder, then by its base name in the ROM
// search folders. 1 with an existing path in out; 0 with a best guess in out
// (empty when none fits).
int quillfen_resolve_stored_path(const char *stored, char *out, size_t out_size);
// Fills up to count slots with the distinct normalised ROM search folders:
// game folder, program folder and working folder, each followed by its
// "roms" sub-folder. Returns the number written.
int quillfen_rom_search_dirs(char (*slots)[kQuillfenPathSlot], int count);

// Lexical normalisation: '\\' becomes '/', "." and empty components go, ".."
// removes the component before it (kept in front of a relative path, dropped
// at the root); "//" at the start stays; an empty result is ".". Nothing is
// cut: 0 with out empty for a path of kQuillfenPathSlot bytes or more, or a
// result that does not fit in out.
int normalise_path(const char *path, char *out, size_t out_size);
