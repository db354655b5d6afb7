// The outside file chooser for the ROM: zenity, kdialog, qarma, osascript.
#pragma once

#include <cstddef>

// Offers each chooser found on PATH in turn (started with an argument
// vector, no shell). 1 with the chosen path in out; else out empty and 0
// when a chooser ran but none answered (closed without a choice), -1 when
// none could start. Prints nothing. Blocks until the chooser exits.
int quillfen_pick_rom_file(char *out, size_t out_size);
