/*
 * Runs one console headless and keeps its last picture in a shared pixel buffer for checks to
 * read. Boot resets the drawing setup, registers a game record and starts the ROM; RunFrames then
 * steps the machine and has that record draw into s_frame. The settings live in file-level
 * variables, so they carry over from one call to the next until SetDrawing or Boot replaces them.
 * Boot comes first, because drawing and the video memory readers go through g_ppu.
 */
#include "support/harness.h"

#include <cstdlib>
#include <cstring>

#include "runtime/beam_frame_driver.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_snapshot.h"
#include "snes/ppu.h"
#include "snes/ppu_widescreen.h"
#include "snes/snes.h"
#include "support/testdata.h"

namespace harness {
namespace {

std::vector<uint32_t> s_frame(kWidth * kHeight);
uint32_t s_render_flags = 1;
int s_extra = 0;
std::function<void(Ppu *)> s_per_frame;
const RtlGameInfo *s_game;

const RtlGameInfo kHarnessGame = [] {
  RtlGameInfo info = {};
  info.title = "harness";
  info.initialize = snes_beam_frame_driver_reset;
  info.run_one_frame = snes_beam_frame_driver_run_frame;
  info.draw_ppu_frame = snes_beam_frame_driver_draw_ppu_frame;
  info.save_prefix = "save";
  info.session_reset = snes_beam_frame_driver_reset;
  info.hardware_reset = snes_beam_frame_driver_reset;
  info.exec_state_bound = snes_beam_frame_driver_exec_state_bound;
  info.exec_state_save = snes_beam_frame_driver_exec_state_save;
  info.exec_state_load = snes_beam_frame_driver_exec_state_load;
  return info;
}();

}  // namespace

RtlGameInfo GameRecord() { return kHarnessGame; }

bool Boot(const std::vector<uint8_t> &rom, uint32_t render_flags, const RtlGameInfo *game) {
  s_render_flags = render_flags;
  SetDrawing(0);
  // The pointer is kept, not the record, so a caller's record must live as long as frames are run.
  // RunFrames draws through it even if another record is registered later.
  s_game = game ? game : &kHarnessGame;
  RtlRegisterGame(s_game);
  return rtl_console_start(rom.data(), rom.size()) != nullptr;
}

bool BootFile(const std::string &path, uint32_t render_flags) {
  std::vector<uint8_t> rom = testdata::ReadFile(path);
  return !rom.empty() && Boot(rom, render_flags);
}

void SetDrawing(int extra, std::function<void(Ppu *)> per_frame) {
  // The clamp must precede the assign below, which sizes the buffer through FrameWidth(): an extra
  // of 8, if within the limit, gives 272 x 224 pixels.
  s_extra = extra < 0 ? 0 : extra > kPpuExtraMax ? kPpuExtraMax : extra;
  s_per_frame = std::move(per_frame);
  s_frame.assign((size_t)FrameWidth() * kHeight, 0);
}

void RunFrames(int n, uint32_t input) {
  for (int i = 0; i < n; i++) {
    RtlRunFrame(input);
    // The target is set again for each frame because SetDrawing may have moved or resized the
    // buffer. The pitch is in bytes, 1024 for a 256-pixel row.
    PpuBeginDrawing(g_ppu, s_frame.data(), (uint32_t)FrameWidth() * 4, s_render_flags);
    PpuSetExtraSpace(g_ppu, s_extra);
    if (s_per_frame) s_per_frame(g_ppu);
    (s_game ? s_game : &kHarnessGame)->draw_ppu_frame();
  }
}

int RunUntil(const std::function<bool()> &done, int max_frames, uint32_t input) {
  for (int i = 0; i < max_frames; i++) {
    // The condition is tested before each frame, so 0 means it already held. It is not tested
    // after the last one, so a return of max_frames does not tell whether it holds.
    if (done()) return i;
    RunFrames(1, input);
  }
  return max_frames;
}

const std::vector<uint32_t> &Frame() { return s_frame; }

int FrameDifferences(const std::vector<uint32_t> &picture) {
  if (picture.size() != s_frame.size()) return -1;
  int differing = 0;
  // Only the drawn side is masked; a picture pixel with a nonzero top byte counts as different.
  for (size_t i = 0; i < s_frame.size(); i++) differing += picture[i] != (s_frame[i] & 0xffffff);
  return differing;
}

int FrameWidth() { return kWidth + 2 * s_extra; }

std::string LitRows(const std::vector<uint32_t> &frame, int width) {
  std::string runs;
  int start = -1;
  // One step past the last row, never lit, closes a run that reaches the bottom. Lit rows 0, 1 and
  // 5 give "0-1,5-5".
  for (int row = 0; row <= kHeight; row++) {
    bool lit = false;
    for (int x = 0; row < kHeight && x < width && !lit; x++) lit = (frame[(size_t)row * width + x] & 0xffffff) != 0;
    if (lit && start < 0) start = row;
    if (!lit && start >= 0) {
      runs += (runs.empty() ? "" : ",") + std::to_string(start) + "-" + std::to_string(row - 1);
      start = -1;
    }
  }
  return runs;
}

uint8_t *Wram() { return g_ram; }

// The mask wraps addresses at 0x8000 words, so 0x8001 reads word 1.
uint16_t VramWord(uint16_t word_address) { return g_ppu->vram[word_address & 0x7fff]; }

std::string VramText(uint16_t word_address, int count) {
  std::string text;
  for (int i = 0; i < count; i++) {
    uint8_t c = VramWord((uint16_t)(word_address + i)) & 0xff;
    // Unprintable bytes become spaces, which keeps one character per word and so the text
    // positions.
    text += (c >= 0x20 && c < 0x7f) ? (char)c : ' ';
  }
  return text;
}

bool VramContains(uint16_t word_address, int count, const std::string &text) {
  return VramText(word_address, count).find(text) != std::string::npos;
}

bool SaveRollbackBlob(void **blob, size_t *size) {
  const uint64_t bound = RtlRollbackSnapshotBound();
  uint8_t *b = static_cast<uint8_t *>(malloc(bound));
  const uint64_t n = b ? RtlRollbackSaveToMemory(b, bound) : 0;
  // Zero covers both a failed allocation and a failed save; the outputs are then left untouched.
  // On success the caller releases the block with free().
  if (!n) {
    free(b);
    return false;
  }
  *blob = b;
  *size = n;
  return true;
}

}  // namespace harness
