/*
 * Runs a mod provider's commit before a launch, either directly on the calling thread or as a job
 * on a worker thread. A job passes through queue, start and the done flag, after which its owner
 * joins the worker and reads ok and commit_error. On top of that, launch and prepare_if_changed
 * record provider, ROM and stamp with observe, then let request ask the provider whether a commit
 * is needed. The plain commit at the end uses no job and adds a BIOS check.
 */
#include "launcher/launcher_imgui_commit.h"

#include <cstdio>
#include <exception>

#include "launcher/launcher_model.h"

static const char kFailed[] = "The mod operation failed.";
static const char kPrepRaised[] = "The mod preparation callback raised an exception.";
static const char kWorkerRaised[] = "The mod operation raised an exception.";

// The array reference fixes the size at 1,024, so longer text is cut to 1,023 bytes and a
// terminator; null becomes empty text.
static void s_copy(char (&out)[1024], const char *text) { snprintf(out, sizeof(out), "%s", text ? text : ""); }

static void s_copy_exception(char (&out)[1024], const std::exception &e) {
  const char *what = e.what();
  s_copy(out, what && *what ? what : kFailed);
}

// The provider's error text, or the generic failure.
static const char *s_provider_error(const char *(*error)(void *), void *user) {
  const char *text = error ? error(user) : nullptr;
  return text && *text ? text : kFailed;
}

// ---- Commit job

bool LauncherModCommitJob::queue(int32_t (*commit_fn)(void *, const char *), const char *(*error_fn)(void *),
                                 void *user, const char *rom) {
  // Refusing while busy keeps rom_path and the callbacks unchanged while the worker reads them
  // without a lock.
  if (!commit_fn || busy) return false;
  // Only the path copy can throw, so it runs before the job's flags are touched: on failure busy
  // stays false and there is nothing to start.
  try {
    rom_path = rom ? rom : "";
  } catch (const std::exception &e) {
    s_copy_exception(commit_error, e);
    return false;
  }
  commit = commit_fn;
  error = error_fn;
  user_data = user;
  commit_error[0] = 0;
  ok = false;
  // Relaxed is enough, since no worker exists until start creates the thread, and that creation
  // makes these writes visible to it.
  done.store(false, std::memory_order_relaxed);
  busy = start_pending = true;
  return true;
}

void LauncherModCommitJob::start() {
  if (!start_pending) return;
  start_pending = false;
  try {
    worker = std::thread([this] {
      bool result = false;
      // An exception leaving the thread function would terminate the process, so each kind becomes
      // a failed result with a text.
      try {
        result = commit(user_data, rom_path.c_str()) != 0;
        if (!result) s_copy(commit_error, s_provider_error(error, user_data));
      } catch (const std::exception &e) {
        result = false;
        s_copy_exception(commit_error, e);
      } catch (...) {
        result = false;
        s_copy(commit_error, kWorkerRaised);
      }
      ok = result;
      done.store(true, std::memory_order_release);
    });
  } catch (const std::exception &e) {
    // No worker will set done here, so it is set by hand; ok is still false from queue.
    s_copy_exception(commit_error, e);
    done.store(true, std::memory_order_release);
  }
}

LauncherModCommitJob::~LauncherModCommitJob() {
  // Destroying a joinable std::thread terminates the process. The join blocks until the provider's
  // commit returns.
  if (worker.joinable()) worker.join();
}

// ---- Preparation

bool LauncherModPreparation::observe(const RecompLauncherCModProvider *provider, const char *rom, uint64_t stamp) {
  try {
    observed_rom_path = rom ? rom : "";
  } catch (const std::exception &e) {
    s_copy_exception(preparation_error, e);
    return false;
  }
  observed_provider = provider;
  observed_stamp = stamp;
  observed = true;
  failed = false;
  return true;
}

// An answer of 1 from prepare means ready without a job, 0 queues a commit, and other values are
// failures explained by the provider's error text. Failures fall through to the end, where failed
// is set to stop automatic retries.
int LauncherModPreparation::request(const RecompLauncherCModProvider *p, const char *rom, bool launch_after) {
  preparation_error[0] = 0;
  try {
    const int r = p->prepare(p->user_data, rom);
    if (r == 1) return kModPrepReady;
    if (r == 0) {
      launch_after_commit = launch_after;
      if (queue(p->commit, p->error, p->user_data, rom)) return kModPrepWorking;
      s_copy(preparation_error, commit_error);
    } else {
      s_copy(preparation_error, s_provider_error(p->error, p->user_data));
    }
  } catch (const std::exception &e) {
    s_copy_exception(preparation_error, e);
  } catch (...) {
    s_copy(preparation_error, kPrepRaised);
  }
  failed = true;
  return kModPrepFailed;
}

int LauncherModPreparation::launch(const RecompLauncherCModProvider *p, int in_game, const char *rom) {
  if (busy) return kModPrepWorking;
  failed = false;
  preparation_error[0] = 0;
  if (!p || !p->commit) return kModPrepReady;
  const char *path = rom ? rom : "";
  try {
    if (!in_game && p->async_commit) {
      if (p->prepare && p->prepare_stamp) {
        // The stamp is read before prepare runs, so a change made meanwhile shows up as a
        // different stamp in a later idle check.
        const uint64_t stamp = p->prepare_stamp(p->user_data);
        if (!observe(p, path, stamp)) return kModPrepFailed;
        return request(p, path, true);
      }
      launch_after_commit = true;
      return queue(p->commit, p->error, p->user_data, path) ? kModPrepWorking : kModPrepFailed;
    }
    // In a running game, or without async_commit, the commit blocks the calling thread and its
    // answer decides the launch at once.
    if (p->commit(p->user_data, path)) return kModPrepReady;
    s_copy(preparation_error, s_provider_error(p->error, p->user_data));
    return kModPrepFailed;
  } catch (const std::exception &e) {
    s_copy_exception(preparation_error, e);
  } catch (...) {
    s_copy(preparation_error, kPrepRaised);
  }
  failed = true;
  return kModPrepFailed;
}

int LauncherModPreparation::prepare_if_changed(const RecompLauncherCModProvider *p, int in_game, const char *rom) {
  if (!p || in_game || busy || !p->async_commit || !p->commit || !p->prepare || !p->prepare_stamp || !rom || !*rom)
    return kModPrepNothing;
  const bool same = observed && observed_provider == p && observed_rom_path == rom;
  // A failed pair is left alone even if its stamp moves; launch, or observing another provider or
  // ROM, clears the flag.
  if (failed && same) return kModPrepNothing;
  uint64_t stamp = 0;
  try {
    stamp = p->prepare_stamp(p->user_data);
  } catch (...) {
    char text[1024];
    try {
      throw;
    } catch (const std::exception &e) {
      s_copy_exception(text, e);
    } catch (...) {
      s_copy(text, kPrepRaised);
    }
    observe(p, rom, 0);
    // Set after observe, which clears failed when it succeeds.
    failed = true;
    s_copy(preparation_error, text);
    return kModPrepFailed;
  }
  // With stamp 5 recorded, another 5 ends here, while 6 is recorded and passed to request without
  // a launch to follow.
  if (same && observed_stamp == stamp) return kModPrepNothing;
  if (!observe(p, rom, stamp)) return kModPrepFailed;
  return request(p, rom, false);
}

// ---- Plain commit

bool mod_commit_launch(LauncherModel *m) {
  if (!m) return true;
  const RecompLauncherCModProvider *p = m->mod_provider;
  // Mods target the game's own ROM: a patched copy is identified by its
  // verified source.
  if (p && p->commit && !p->commit(p->user_data, launcher_model_rom_path(m))) {
    snprintf(m->mod_status, sizeof(m->mod_status), "%s", s_provider_error(p->error, p->user_data));
    return false;
  }
  if (m->bios_used && (m->bios_verify_cb || m->bios_probe_cb)) {
    launcher_model_refresh_bios_status(m);
    if (!m->bios_ok) {
      snprintf(m->mod_status, sizeof(m->mod_status), "%s", m->bios_status);
      return false;
    }
  }
  return true;
}
