// Rewind: a ring of plain in-memory snapshots taken every few frames (the
// newest kept whole, the others as the change to the next), each with a
// 128 x 112 thumbnail, and the 512 x 176 filmstrip that lets the
// player scrub back and commit one. Off during netplay. Main thread only;
// the snapshot routines take the audio lock themselves.
//
// Selection i is the entry i back from the newest (0 = newest).
#pragma once

#include <cstdint>

enum {
  kRewindStripW = 512,
  kRewindStripH = 176,
  kRewindThumbW = 128,
  kRewindThumbH = 112,
};

// The configuration: enabled always, depth and interval only when above 0.
void snes_rewind_set_defaults(int enabled, int depth, int interval);
// Sets up the ring once until shut down: QUILLFEN_REWIND=0 disables it,
// QUILLFEN_REWIND_DEPTH (4..240) and QUILLFEN_REWIND_INTERVAL (1..60)
// override the configuration. Prints the ring's size.
void snes_rewind_configure(void);
// Frees every snapshot and the ring; back to unconfigured.
void snes_rewind_shutdown(void);
// 1 when a ring exists and rewind is not disabled.
int snes_rewind_enabled(void);
// After every emulated frame: a snapshot every interval frames.
void snes_rewind_note_frame(void);
// The latest frame for the next snapshot's thumbnail (the caller's pixels,
// stride = width).
void snes_rewind_note_framebuffer(const uint32_t *pixels, int width, int height);

// Opens the filmstrip on the newest entry; 0 with fewer than two entries,
// without a ring or during netplay.
int snes_rewind_open(void);
int snes_rewind_is_open(void);
// While open: a negative direction goes one entry older, any other one newer.
void snes_rewind_step(int direction);
// interval * selection / 60.
float snes_rewind_selected_seconds(void);
// Loads the selected entry, forgets every newer one and closes; a refused
// load leaves the machine and the ring as they were.
void snes_rewind_commit(void);
// Closes without loading; the selection returns to the newest.
void snes_rewind_close(void);
// 1 with the strip (valid until the next call) while open; else 0, null and
// zero sizes. Any output pointer may be null.
int snes_rewind_overlay_image(const uint32_t **pixels, int *width, int *height);

// Test seam: what the entry at that selection keeps (null when there is
// none) and its length: the image for the newest, for the others the change
// from the image of the entry after it.
uint8_t *snes_rewind_entry_image(int selection, uint64_t *length);
// Bytes the ring holds: its entries with their thumbnails, the kept images
// and changes, and the spare block.
uint64_t snes_rewind_bytes_held(void);
