// Modal overlays over the frozen game (rewind filmstrip, save-state browser)
// and the in-game launcher.
#include "host/host_main_internal.h"

// FIXME: the modal overlays and the in-game launcher are not built yet;
// their screens never open, so these are never reached with work to do.
void RunRewindLoop(uint8_t *) {}
void RunSavestateMenuLoop(uint8_t *) {}
void PresentFrozenWithOverlay(void) {}
void OverlayNoteClosed(void) {}
void RunInGameLauncher(uint8_t *, const char **) {}
