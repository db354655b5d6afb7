// Settings operations behind the settings panels.
#include "launcher/launcher_model.h"

// FIXME: the renderer choice is not built yet; the index and id stay as loaded.
void launcher_model_apply_renderer_settings(LauncherModel *) {}

// FIXME: binding capture is not built yet; nothing waits for input.
void launcher_model_begin_capture(LauncherModel *, int) {}
void launcher_model_begin_hk_capture(LauncherModel *, int) {}
