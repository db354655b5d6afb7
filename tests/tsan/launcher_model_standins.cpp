// The few model operations the job module calls, reduced to what the job
// tests look at, so that the ThreadSanitizer build links the job module
// without the rest of the launcher library.
#include <cstdio>
#include <cstring>

#include "launcher/launcher_model_internal.h"
#include "launcher/launcher_model_media.h"

void launcher_model_init(LauncherModel *m, const RecompLauncherCSettings *, const RecompLauncherCDescriptor *d,
                         const char *) {
  memset(m, 0, sizeof(*m));
  m->job_progress = -1.0f;
  if (!d || !d->setup_offered) return;
  m->setup_offered = 1;
  m->generate_cb = d->generate_cb;
  m->prepare_cb = d->prepare_cb;
  m->rebuild_cb = d->rebuild_cb;
  m->chain_rebuild = d->chain_rebuild != 0;
  m->relaunch_after_build = d->relaunch_after_build != 0;
  m->build_at_finish = d->build_at_finish != 0;
  m->sidecars_by_host = d->sidecars_by_host != 0;
}

void launcher_model_set_rom(LauncherModel *m, const char *path) {
  snprintf(m->rom_path, sizeof(m->rom_path), "%s", path ? path : "");
  m->rom_chosen = m->rom_path[0] != 0;
}

int lm_persist_setup_sidecars(LauncherModel *) { return 0; }
void lm_bios_commit_uncommitted(LauncherModel *) {}
void lm_bios_revert_uncommitted(LauncherModel *) {}
void launcher_model_refresh_bios_status(LauncherModel *) {}
