// The clock item's mount exemption: the clock does not freeze the mounts.
// Emulation thread only.
#pragma once

#include <cstdint>

// Whether actor is a mount: c <= actor < c + 5 with c = $1CBF (19 under the
// co-op marker, $1CBF 5 and $011E $13), when c is at least 5.
int TqeClockIsMount(const uint8_t *wram, int actor);
// Once per process: hooks the clock's freeze of one actor when the cartridge
// has the expected bytes at C5:42E9. 1 when the hook is in place.
int TqeClockSparesMountsInstall(void);
