/*
 * Runs a bare frame loop in which the launcher script acts on a window showing a two-colour
 * picture. SDL's queue is drained into the log before the script steps, so an event the script
 * pushes shows up in the log one pass later, or in the final drain after the loop.
 */
#include "support/launcher_loop.h"

#include <SDL2/SDL.h>

#include <GL/gl.h>

#include "launcher/launcher_debug.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_platform_sdl3.h"

namespace launcherloop {

static void TakeEvents(Log *log) {
  SDL_Event e;
  while (SDL_PollEvent(&e)) {
    log->event_types.push_back(e.type);
    if (e.type == SDL_TEXTINPUT) log->texts.emplace_back(e.text.text);
  }
}

// The scissor box confines the clear, so GL_SCISSOR_TEST must be on. y counts up from the bottom
// edge.
static void Fill(int y, int height, uint32_t rgb, int width) {
  glScissor(0, y, width, height);
  glClearColor((rgb >> 16 & 255) / 255.0f, (rgb >> 8 & 255) / 255.0f, (rgb & 255) / 255.0f, 1.0f);
  glClear(GL_COLOR_BUFFER_BIT);
}

static void DrawPattern(LauncherPlatform *p) {
  int w = 0, h = 0;
  SDL_GL_GetDrawableSize(p->window, &w, &h);
  glViewport(0, 0, w, h);
  glEnable(GL_SCISSOR_TEST);
  // GL's rows run bottom up: the lower half first.
  Fill(0, h / 2, kBottomColour, w);
  // The upper half takes the odd row: a height of 601 gives 300 below and 301 above.
  Fill(h / 2, h - h / 2, kTopColour, w);
  glDisable(GL_SCISSOR_TEST);
}

Log Run(LauncherPlatform *p, LauncherModel *model, int model_frame, int max_frames,
        const std::function<void(int frame)> &after_frame) {
  Log log;
  launcher_debug_init();
  for (int frame = 0; frame < max_frames; frame++) {
    TakeEvents(&log);
    DrawPattern(p);
    const bool with_model = model && frame >= model_frame;
    bool finished = false;
    if (with_model)
      launcher_debug_step(p, model);
    else
      finished = launcher_debug_step_pending(p) == 1;
    launcher_platform_present(p);
    log.frames = frame + 1;
    if (after_frame) after_frame(frame);
    // Tested after the present, so the frame that set the action is still shown and counted.
    if (with_model && model->action != kLauncherActionNone) break;
    if (finished && !model) {
      log.finished_without_model = true;
      break;
    }
  }
  TakeEvents(&log);
  return log;
}

}  // namespace launcherloop
