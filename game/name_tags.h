// Seat name-tag positions for the chat overlay. Emulation thread only.
#pragma once

#include <cstdint>

// After each frame: while the chat is active, sets every seat's tag (seats
// 0..4, in order), hidden at 0, 0 for a seat without a name or a place.
void NameTagsAfterFrame(void);
// Where seat's tag goes over the work-RAM image: 1 with the position, or 0
// when no tag is shown (seats above 4 too).
int NameTagPlace(const uint8_t *wram, int seat, int *x, int *y);
