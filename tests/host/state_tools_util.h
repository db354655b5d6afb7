// Helpers of the state-tool tests (overlay, on-screen display, save-state
// menu, rewind, run-ahead): the busy test ROM with the game's extra state,
// images of text drawn the way the display draws it, and reference images
// checked in beside the tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "game/game_rtl.h"
#include "host/crc32.h"
#include "host/snes_overlay_draw.h"
#include "runtime/common_rtl.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/snes.h"
#include "support/busy_game.h"
#include "support/harness.h"
#include "support/testdata.h"
#include "support/test_paths.h"

namespace state_tools {

// The harness game with the game's own extra state, as the program saves it.
inline RtlGameInfo BusyGame() { return harness::BusyGameWithExtra(); }

// Boots busy.s and registers the game record (which must outlive the run).
inline bool BootBusy(const RtlGameInfo *game) {
  if (!harness::BootFile(testdata::TestRom("busy"))) return false;
  RtlRegisterGame(game);
  return true;
}

inline uint32_t WramCrc() { return crc32_compute(harness::Wram(), 0x20000); }

inline uint32_t Crc(const std::vector<uint32_t> &pixels) { return crc32_compute(pixels.data(), pixels.size() * 4); }

// Takes every stereo frame waiting in the console's output ring.
inline void DrainAudio(std::vector<int16_t> *out) {
  int16_t piece[2 * 512];
  int n;
  while ((n = dsp_getSamples(g_snes->apu->dsp, piece, 512)) > 0) out->insert(out->end(), piece, piece + 2 * n);
}

// An image of text drawn as the on-screen display draws it: glyphs of
// font8x8 at twice their size, 16 pixels apart from x = 4, white on
// 0xFF202020; lines at y = 4 and (for a second line) y = 22.
struct Image {
  int w = 0, h = 0;
  std::vector<uint32_t> px;
};

inline Image OsdTextImage(const std::vector<std::string> &lines) {
  size_t length = 0;
  for (const std::string &l : lines) length = std::max(length, std::min<size_t>(l.size(), 64));
  Image img;
  img.w = 16 * (int)length + 8;
  img.h = 18 * (int)lines.size() + 6;
  img.px.assign((size_t)img.w * img.h, 0xFF202020u);
  for (size_t line = 0; line < lines.size(); line++) {
    int top = 4 + 18 * (int)line;
    for (size_t i = 0; i < lines[line].size() && i < 64; i++) {
      uint8_t c = (uint8_t)lines[line][i];
      const uint8_t *glyph = kFont8x8[(c >= 0x20 && c <= 0x7E ? c : '?') - 0x20];
      for (int j = 0; j < 8; j++)
        for (int k = 0; k < 8; k++)
          if (glyph[j] >> k & 1)
            for (int dy = 0; dy < 2; dy++)
              for (int dx = 0; dx < 2; dx++)
                img.px[(size_t)(top + 2 * j + dy) * img.w + 4 + 16 * i + 2 * k + dx] = 0xFFFFFFFFu;
    }
  }
  return img;
}

// Whether the region of an image at (x, y) holds the text as the overlay
// primitives draw it (scale 1 or 2) over a plain background.
inline ::testing::AssertionResult HasText(const uint32_t *image, int width, int height, int x, int y,
                                          const std::string &text, uint32_t colour, uint32_t background,
                                          int scale = 1) {
  int w = 8 * scale * (int)text.size(), h = 8 * scale;
  std::vector<uint32_t> want((size_t)w * h, background);
  snes_ovl_draw_text(want.data(), w, h, 0, 0, text.c_str(), colour, scale);
  for (int r = 0; r < h; r++)
    for (int c = 0; c < w; c++) {
      if (x + c >= width || y + r >= height) return ::testing::AssertionFailure() << "the text runs off the image";
      uint32_t got = image[(size_t)(y + r) * width + x + c];
      if (got != want[(size_t)r * w + c])
        return ::testing::AssertionFailure() << "\"" << text << "\" differs at (" << x + c << ", " << y + r
                                             << "): " << std::hex << got << " instead of " << want[(size_t)r * w + c];
    }
  return ::testing::AssertionSuccess();
}

inline std::string GoldenPath(const std::string &name) { return std::string(test_paths::kHostGoldenDir) + "/" + name; }

// The image equals the checked-in PNG (alpha included).
inline ::testing::AssertionResult MatchesGolden(const uint32_t *image, int width, int height, const std::string &name) {
  std::string difference = testdata::PngDifference(image, width, height, GoldenPath(name));
  if (difference.empty()) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << difference;
}

}  // namespace state_tools
