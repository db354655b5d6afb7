#include "game/ptbr_mod.h"

#include "runtime/beam_frame_driver.h"

// FIXME: the translation is not built yet: the frame is rendered with the
// caller's observer alone.
void PtbrDrawPpuFrameObserved(GameLineObserver *observer, void *context) {
  if (observer)
    snes_beam_frame_driver_draw_ppu_frame_observed(observer, context);
  else
    snes_beam_frame_driver_draw_ppu_frame();
}

// FIXME: registers nothing until the mod is built.
void register_ptbr(void) {}
