// Headless harness: a console built the way the rebuilt program's start-up
// builds it (over the empty routine tables, so every routine runs on the
// interpreter), a game record wired to the beam frame driver, and access to
// what a test checks: work RAM, video memories and the rendered picture.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct Ppu;
struct RtlGameInfo;

namespace harness {

enum { kWidth = 256, kHeight = 224 };

// The harness game record: every entry wired to the beam frame driver. A
// test that needs more (extra state, vetoes) starts from a copy of it and
// registers that after Boot.
RtlGameInfo GameRecord();

// Starts the console over the ROM bytes and registers game (the harness
// game when null), which then runs and draws the frames. render_flags go to
// the picture unit (bit 0: fast renderer). False when the ROM is refused.
bool Boot(const std::vector<uint8_t> &rom, uint32_t render_flags = 1, const RtlGameInfo *game = nullptr);
bool BootFile(const std::string &path, uint32_t render_flags = 1);

// How the following frames are drawn, as the desktop host draws them: each
// frame first gets PpuSetExtraSpace(extra), then per_frame (the settings the
// game code makes for the frame, which that call cleared); rows become
// 256 + 2 * extra pixels wide. Boot returns to extra space 0 without a
// per-frame setup.
void SetDrawing(int extra, std::function<void(Ppu *)> per_frame = nullptr);

// Runs n frames with the packed input word (pad 1 bits 0-11, pad 2 12-23),
// drawing each one.
void RunFrames(int n, uint32_t input = 0);
// Runs frames until done() holds or max_frames ran; the frames run.
int RunUntil(const std::function<bool()> &done, int max_frames, uint32_t input = 0);

// The last drawn picture: FrameWidth() x 224, 0x00RRGGBB, row r = scanline
// r + 1, column c = console x c - extra space.
const std::vector<uint32_t> &Frame();
// Pixels of a picture (0x00RRGGBB, the frame's size) that differ from
// Frame(); -1 when the sizes differ.
int FrameDifferences(const std::vector<uint32_t> &picture);
int FrameWidth();
// Runs of lit rows of a frame of width pixels by kHeight ("first-last",
// comma-separated), a row counting as lit when any pixel of it is not black.
std::string LitRows(const std::vector<uint32_t> &frame, int width);
uint8_t *Wram();
uint16_t VramWord(uint16_t word_address);
// Low bytes of count tilemap words from word_address, as text (the test
// ROMs write ASCII tile numbers).
std::string VramText(uint16_t word_address, int count);
// Whether the tilemap of count words from word_address holds text.
bool VramContains(uint16_t word_address, int count, const std::string &text);

// A rollback image of the running machine in a malloc'd block of its own
// (the snapshot ring's blob form); false when saving fails.
bool SaveRollbackBlob(void **blob, size_t *size);

}  // namespace harness
