// Settings operations behind the settings panels.
#include "launcher/launcher_model.h"

// FIXME: the renderer choice is not built yet; the index and id stay as loaded.
void launcher_model_apply_renderer_settings(LauncherModel *) {}
