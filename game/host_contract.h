// The game's side of the contract with the desktop host: the constant
// descriptor kGameHost that main hands to quillfen_desktop_main.
#pragma once

#include "host/host_descriptor.h"

// Lives for the whole process.
extern const SnesDesktopDescriptor kGameHost;
