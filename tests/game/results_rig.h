// Finished boss-rush runs for the results screen's tests, the board messages
// the webhook service answers with, and pixel counts of the drawn frame.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstring>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include "game/boss_rush_net.h"
#include "game/boss_rush_ranking.h"
#include "mod_rig.h"
#include "support/test_time.h"

namespace results {

// A finished run of `players` players named "Ana".
inline BrEntry Entry(uint32_t frames, int players) {
  BrEntry e{};
  e.frames = frames;
  e.player_count = static_cast<uint8_t>(players);
  snprintf(e.date, sizeof(e.date), "2026-12-14");
  for (int s = 0; s < players; s++) BrSetName(e.seats[s].name, "Ana");
  return e;
}

// A board message as the webhook service answers it: category 1 with the
// given times.
inline std::string BoardMessage(std::initializer_list<uint32_t> times) {
  BrBoard b{};
  for (uint32_t t : times) {
    BrEntry e = Entry(t, 1);
    BrInsert(&b, &e);
  }
  static char text[32768];
  BrBoardPayload(&b, text, sizeof(text));
  return "{\"id\":\"12345\",\"content\":\"x\",\"embeds\":" + std::string(strstr(text, "\"embeds\":") + 9);
}

// The running console (boss rush on) goes into a run of the seat mask that
// has just finished (mode $AA) after `frames` frames; one frame runs.
inline bool FinishedRun(uint32_t frames, uint8_t mask) {
  harness::RunFrames(1);
  std::vector<uint8_t> snap = modrig::Snapshot();
  if (snap.empty()) return false;
  const size_t body = modrig::BlockAt(snap, 7) + 4;
  snap[body + 2] = 1;  // active
  snap[body + 4] = 1;  // finished
  snap[body + 5] = mask;
  for (int i = 0; i < 4; i++) snap[body + 8 + i] = (uint8_t)(frames >> (8 * i));
  if (!modrig::Load(snap)) return false;
  g_ram[0x1031] = 0xAA;
  harness::RunFrames(1);
  return true;
}

// Waits (bounded, scaled) for the worker's board or submission.
inline bool WaitForBoard() {
  return testtime::WaitUntil([] { return BrNetBoard(nullptr) != 0; }, 30);
}
inline bool WaitForSubmission() {
  return testtime::WaitUntil([] {
    int place = 0;
    return BrNetSubmitState(&place) != kBrSubmitWorking;
  }, 30);
}

struct Frames {
  // Pixels of the colour (0xRRGGBB) in x0..x1-1 by y0..y1-1 of a frame.
  static int Count(const std::vector<uint32_t> &frame, int x0, int y0, int x1, int y1, uint32_t colour) {
    const int w = harness::FrameWidth();
    int n = 0;
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++) n += (frame[(size_t)y * w + x] & 0xFFFFFF) == colour;
    return n;
  }
};

}  // namespace results
