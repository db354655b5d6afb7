// BIOS, disc and first-run setup state, and the probes run at initialisation.
#include "launcher/launcher_model_internal.h"

// FIXME: the BIOS checks, disc identity and media probes are not built yet;
// these leave the model as it is. No profile of this program uses them.
void launcher_model_refresh_bios_status(LauncherModel *) {}
void launcher_model_password_reload(LauncherModel *) {}
void lm_inspect_memcard(LauncherModel *, int) {}
void lm_identify_disc(LauncherModel *) {}
