// A stand-in for the launcher loop, for the launcher's window tests: each
// frame it takes the SDL events waiting, draws a test pattern, advances the
// launcher script (without a model until the model's frame, then with it),
// presents, and tells the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

struct LauncherModel;
struct LauncherPlatform;

namespace launcherloop {

// The test pattern: the window's top half red, its bottom half blue.
constexpr uint32_t kTopColour = 0xFF0000;
constexpr uint32_t kBottomColour = 0x0000FF;

struct Log {
  int frames = 0;                    // frames run
  std::vector<uint32_t> event_types; // every SDL event taken, in order
  std::vector<std::string> texts;    // the text of each text-input event
  bool finished_without_model = false;
};

// Reads the script (launcher_debug_init), then runs up to max_frames frames
// on an open platform. model may be null (the script never gets one);
// otherwise it is handed to the script from frame model_frame on. The loop
// ends when the model's action is set or, before the model, when the script
// has finished. after_frame (may be empty) runs after each present.
Log Run(LauncherPlatform *p, LauncherModel *model, int model_frame, int max_frames,
        const std::function<void(int frame)> &after_frame = {});

}  // namespace launcherloop
