// Background jobs: "Generate & rebuild", the toolchain install, the BIOS
// preparation and the FMV builds run one at a time on a detached worker
// thread. The drawing thread starts a job and polls its one slot each frame;
// the thread reports progress and its result into the slot under g_prep_lock.
#include <pthread.h>

#include <cstring>
#include <mutex>

#include "launcher/launcher_model_internal.h"
#include "launcher/launcher_model_media.h"

namespace {

// Moves slow launcher work off the drawing thread and turns its outcome into model state. A start
// function checks its preconditions and passes a JobStart to StartJob, which copies the inputs and
// the matching callback into g_prep_job and spawns prep_thread_main. The callback runs there
// without the lock; launcher_model_poll_prepare_disc later collects progress and the result and
// updates status, error and wizard fields. The model's job_running stays set until its result is
// polled, while s_job_thread_alive covers the worker's use of the slot, and a start needs both
// clear. A finished prepare job can chain into a rebuild from inside the poll.
enum JobKind {
  // The values index kFailed in the poll, so renumbering or adding a kind means changing that
  // table too.
  kJobPrepare = 0,
  kJobRebuild = 1,
  kJobToolchain = 2,
  kJobPgo = 3,
  kJobFmvTiming = 4,
  kJobBios = 5,
};

// StartJob fills the slot before the thread exists. The worker then writes output_path and
// error_text without the lock, which works because the poll reads them only after it has seen done
// under the lock. The progress fields change while the job runs, so both sides take the lock for
// them.
struct LauncherPrepJob {
  LauncherModel *owner;  // null when the slot is free
  char input_path[512];
  char output_path[512];
  char error_text[256];
  char progress_text[256];
  // The toolchain zip; empty is passed to the callback as null.
  char extra_path[512];
  float progress;  // -1 before the first report
  int kind;
  // 0 installs from the zip, 1 downloads, 2 downloads an update.
  int toolchain_mode;
  int ok;
  int done;
  // Set by each report and cleared by the poll, so a report is copied into the model once.
  int progress_updated;
  // The owner's callbacks, copied at the start: the thread never reads the
  // model, which may close while the job runs.
  RecompLauncherCJobFn job_cb;
  // Fallback for a prepare job when job_cb is null; it has no progress callback.
  RecompLauncherCPrepareFn prepare_cb;
  RecompLauncherCBiosPrepareFn bios_cb;
  RecompLauncherCToolchainEnsureFn toolchain_cb;
};

}  // namespace

// Static storage, because the detached thread keeps a pointer to it and may still be running after
// the model that started it is gone.
static LauncherPrepJob g_prep_job;
static std::mutex g_prep_lock;
// A job thread has been started and has not yet published its result; the
// slot is not handed out while it is set. Guarded by g_prep_lock.
static bool s_job_thread_alive;

static bool Empty(const char *s) { return !s || !*s; }
static const char *Or(const char *text, const char *fallback) { return Empty(text) ? fallback : text; }

// Runs on the worker thread, inside the job callback. A null or empty text keeps the previous
// message, so a callback can move the bar alone; a negative fraction leaves the bar as it was,
// since the poll skips it.
static void prep_progress_cb(void *job, const char *text, float fraction) {
  LauncherPrepJob *j = static_cast<LauncherPrepJob *>(job);
  std::lock_guard<std::mutex> lock(g_prep_lock);
  j->progress = fraction;
  if (!Empty(text)) lm_copy_text(j->progress_text, text);
  j->progress_updated = 1;
}

// Calls the one callback that belongs to the job's kind, then publishes the outcome. The lock is
// not held during the callback: prep_progress_cb takes it, and the poll needs it every frame.
static void *prep_thread_main(void *arg) {
  LauncherPrepJob *j = static_cast<LauncherPrepJob *>(arg);
  j->output_path[0] = 0;
  j->error_text[0] = 0;
  int ok = 0;
  const char *missing = nullptr;
  switch (j->kind) {
    case kJobPrepare:
      if (j->job_cb)
        ok = j->job_cb(j->input_path, j->output_path, sizeof(j->output_path), j->error_text, sizeof(j->error_text),
                       prep_progress_cb, j);
      else if (j->prepare_cb)
        ok = j->prepare_cb(j->input_path, j->output_path, sizeof(j->output_path), j->error_text,
                           sizeof(j->error_text));
      else
        missing = "No prepare callback.";
      break;
    case kJobRebuild:
    case kJobPgo:
    case kJobFmvTiming:
      if (j->job_cb)
        ok = j->job_cb(j->input_path, j->output_path, sizeof(j->output_path), j->error_text, sizeof(j->error_text),
                       prep_progress_cb, j);
      else
        missing = j->kind == kJobRebuild ? "No rebuild callback."
                  : j->kind == kJobPgo   ? "No PGO optimize callback."
                                         : "No FMV timing optimize callback.";
      break;
    case kJobBios:
      if (j->bios_cb)
        ok = j->bios_cb(j->input_path, j->error_text, sizeof(j->error_text), prep_progress_cb, j);
      else
        missing = "No BIOS prepare callback.";
      break;
    case kJobToolchain:
      if (j->toolchain_cb)
        ok = j->toolchain_cb(j->toolchain_mode, j->extra_path[0] ? j->extra_path : nullptr, j->error_text,
                             sizeof(j->error_text), prep_progress_cb, j);
      else
        missing = "No toolchain ensure callback.";
      break;
  }
  // The callbacks fill these buffers themselves, so the last byte is forced to zero before
  // anything reads them as strings.
  j->output_path[sizeof(j->output_path) - 1] = 0;
  j->error_text[sizeof(j->error_text) - 1] = 0;
  ok = ok != 0;
  if (ok && (j->kind == kJobToolchain || j->kind == kJobBios)) lm_copy_text(j->output_path, "ok");
  // Comes last so that its text and the zero result replace whatever stood there before.
  if (missing) {
    lm_copy_text(j->error_text, missing);
    ok = 0;
  }
  // The result, done and the cleared alive flag become visible together. Once the lock is released
  // a new job may overwrite the slot, so j must not be touched after this.
  std::lock_guard<std::mutex> lock(g_prep_lock);
  j->ok = ok;
  j->done = 1;
  s_job_thread_alive = false;
  return nullptr;  // the slot is the poll's from here on
}

// What differs between the jobs. The pointers need to live only until StartJob returns, since it
// copies each string; a null extra_path means no zip.
struct JobStart {
  int kind;
  const char *input;
  const char *title;
  const char *status;
  int toolchain_mode;
  const char *extra_path;
};

// A job thread of an earlier launcher may outlive it; only the drawing
// thread starts jobs, so a free slot stays free until StartJob claims it.
static bool JobSlotFree() {
  std::lock_guard<std::mutex> lock(g_prep_lock);
  return !s_job_thread_alive;
}

static void SayJobBusy(LauncherModel *m) {
  lm_copy_text(m->job_error, "An earlier job is still finishing; this one could not start. Try again in a moment.");
}

// Claims the slot and starts the thread; false, with the reason in
// job_error, when a job thread is still alive or cannot be started.
static bool StartJob(LauncherModel *m, const JobStart &s) {
  {
    std::lock_guard<std::mutex> lock(g_prep_lock);
    // Checked again under the lock that also claims the slot, so the test and the claim cannot be
    // split. The callers' job_running test is not enough: it belongs to one model, and the live
    // thread may have been started by another.
    if (s_job_thread_alive) {
      SayJobBusy(m);
      return false;
    }
    LauncherPrepJob &j = g_prep_job;
    // Clears done, the result and the progress left by the last job; otherwise the first poll
    // could take the old outcome for the new one.
    j = LauncherPrepJob{};
    j.owner = m;
    j.kind = s.kind;
    j.progress = -1.0f;
    j.toolchain_mode = s.toolchain_mode;
    lm_copy_text(j.input_path, s.input);
    lm_copy_text(j.extra_path, s.extra_path);
    // Only the callback for this kind is set. The others stay null from the reset above, and the
    // worker reports a null one as a missing callback.
    switch (s.kind) {
      case kJobPrepare:
        j.job_cb = m->generate_cb;
        j.prepare_cb = m->prepare_cb;
        break;
      case kJobRebuild: j.job_cb = m->rebuild_cb; break;
      case kJobPgo: j.job_cb = m->pgo_cb; break;
      case kJobFmvTiming: j.job_cb = m->fmv_timing_cb; break;
      case kJobBios: j.bios_cb = m->bios_prepare_cb; break;
      case kJobToolchain: j.toolchain_cb = m->toolchain_ensure_cb; break;
    }
    // Set before the thread is created. Setting it afterwards could overwrite the false of a job
    // that had already finished, and block the slot for good.
    s_job_thread_alive = true;
  }
  m->job_running = 1;
  m->job_spinner = 0.0f;
  m->job_progress = -1.0f;
  m->job_error[0] = 0;
  lm_copy_text(m->job_title, s.title);
  lm_copy_text(m->job_status, s.status);

  pthread_t thread;
  // On failure no worker will ever clear the claim, so it is undone here: the slot is freed, the
  // owner dropped and job_running reset, which lets the user try again.
  if (pthread_create(&thread, nullptr, prep_thread_main, &g_prep_job) != 0) {
    {
      std::lock_guard<std::mutex> lock(g_prep_lock);
      s_job_thread_alive = false;
      g_prep_job.owner = nullptr;
    }
    m->job_running = 0;
    lm_copy_text(m->job_error, "Failed to start prepare thread.");
    m->job_status[0] = 0;
    return false;
  }
  // Nobody joins the thread; detaching lets the system release its resources when it ends.
  pthread_detach(thread);
  return true;
}

// ---- Start operations

int launcher_model_start_prepare_disc(LauncherModel *m, const char *path) {
  // Returns 1 when the job was started and 0 otherwise. Of the refusals on this line none leaves a
  // message; a busy slot or a failed thread start sets job_error.
  if (!m || m->job_running || Empty(path) || !(m->generate_cb || m->prepare_cb)) return 0;
  // Nothing changes (ROM, sidecars) for a job that cannot start.
  if (!JobSlotFree()) {
    SayJobBusy(m);
    return 0;
  }
  // A copy, so that the path stays valid while launcher_model_set_rom changes the model it might
  // point into.
  char input[512];
  lm_copy_text(input, path);
  if (!m->rom_path[0] || strcmp(m->rom_path, input) != 0) launcher_model_set_rom(m, input);
  lm_persist_setup_sidecars(m);
  return StartJob(m, {kJobPrepare, input, "", Or(m->prepare_status_text, "Preparing disc image…"), 0, nullptr});
}

// Must be called without g_prep_lock held: StartJob takes that lock and a std::mutex does not
// nest. The poll leaves its locked block before chaining to this.
void launcher_model_begin_rebuild_locked(LauncherModel *m) {
  if (!m || m->job_running || !m->rebuild_cb) return;
  StartJob(m, {kJobRebuild, m->rom_path, "", Or(m->rebuild_status_text, "Building game…"), 0, nullptr});
}

void launcher_model_start_rebuild(LauncherModel *m) {
  if (!m || m->job_running) return;
  if (!m->rom_path[0]) {
    lm_copy_text(m->job_error, "Select a ROM before rebuilding.");
    return;
  }
  launcher_model_begin_rebuild_locked(m);
}

// The two FMV builds: a confirmation, then a job on rom_path.
static void AcceptFmvJob(LauncherModel *m, uint8_t &pending, RecompLauncherCJobFn cb, const JobStart &start,
                         const char *no_rom) {
  // The question is answered even if the job is then refused, so the confirmation does not stay
  // open over the error text.
  pending = 0;
  if (m->job_running || !cb) return;
  if (!m->rom_path[0]) {
    lm_copy_text(m->job_error, no_rom);
    return;
  }
  StartJob(m, start);
}

void launcher_model_request_pgo_optimize(LauncherModel *m) {
  if (m && !m->job_running && m->pgo_cb) m->pgo_confirm_pending = 1;
}

void launcher_model_pgo_confirm_cancel(LauncherModel *m) {
  if (m) m->pgo_confirm_pending = 0;
}

void launcher_model_pgo_confirm_accept(LauncherModel *m) {
  if (!m) return;
  AcceptFmvJob(m, m->pgo_confirm_pending, m->pgo_cb,
               {kJobPgo, m->rom_path, "Optimize FMV Playback",
                Or(m->pgo_status_text, "Optimizing FMV (instrument → train → rebuild)…"), 0, nullptr},
               "Select a disc image before optimizing FMV.");
}

void launcher_model_request_fmv_timing_optimize(LauncherModel *m) {
  if (m && !m->job_running && m->fmv_timing_cb) m->fmv_timing_confirm_pending = 1;
}

void launcher_model_fmv_timing_confirm_cancel(LauncherModel *m) {
  if (m) m->fmv_timing_confirm_pending = 0;
}

void launcher_model_fmv_timing_confirm_accept(LauncherModel *m) {
  if (!m) return;
  AcceptFmvJob(m, m->fmv_timing_confirm_pending, m->fmv_timing_cb,
               {kJobFmvTiming, m->rom_path, "Apply FMV Timing Opt",
                Or(m->fmv_status_text, "Regenerating sources and rebuilding…"), 0, nullptr},
               "Select a disc image before applying FMV timing.");
}

// The BIOS path in the settings may still be uncommitted here. The poll commits it when the job
// succeeds and goes back to the previous path when it fails.
int launcher_model_begin_bios_prepare(LauncherModel *m) {
  if (!m || m->job_running || !m->bios_prepare_cb || !m->settings.bios_path[0]) return 0;
  return StartJob(m, {kJobBios, m->settings.bios_path, Or(m->bios_prepare_title, "Prepare this BIOS"),
               Or(m->bios_prepare_status, "Compiling your BIOS for this build…"), 0, nullptr});
}

static void KeepToolchain(LauncherModel *m) {
  m->toolchain_ready = 1;
  m->setup_step = 1;
  m->job_error[0] = 0;
  lm_copy_text(m->job_status, "Using existing portable toolchain.");
}

// First decides whether there is anything to do, then where the tools come from. A ready toolchain
// with no open update is kept. An open update forces a run, and so skips the toolchain_ready_cb
// check, which could otherwise end the update by finding the old tools present.
void launcher_model_start_ensure_toolchain(LauncherModel *m) {
  if (!m || m->job_running) return;
  if (!m->toolchain_step) {
    m->toolchain_ready = 1;
    m->setup_step = 1;
    return;
  }
  int update;
  if (m->toolchain_update_available && m->toolchain_ready) {
    if (m->toolchain_update_settled) return KeepToolchain(m);
    update = 1;
  } else if (m->toolchain_update_available) {
    update = !m->toolchain_update_settled;
  } else {
    if (m->toolchain_ready) return KeepToolchain(m);
    update = 0;
  }
  if (m->toolchain_ready_cb && !update && m->toolchain_ready_cb()) return KeepToolchain(m);
  if (!m->toolchain_ensure_cb) {
    lm_copy_text(m->job_error, "Toolchain install is not available in this build.");
    return;
  }
  const bool settled = m->toolchain_ready && (!m->toolchain_update_available || m->toolchain_update_settled);
  if (!settled && !m->toolchain_download_ok && !m->toolchain_zip_path[0]) {
    lm_copy_text(m->job_error, "Select a cmake-clang-v1 toolchain zip, or enable automatic download.");
    return;
  }
  const bool download = m->toolchain_download_ok;
  const char *status = !download ? "Installing toolchain from zip…"
                       : update  ? "Downloading toolchain update…"
                                 : "Downloading portable cmake/clang…";
  // The mode is update + 1 for downloads: 1 for a first install, 2 for an update. With downloads
  // allowed a chosen zip is not passed on; without them the mode is 0 and the zip path goes along.
  StartJob(m, {kJobToolchain, "", update ? "Updating build tools…" : "Installing build tools…", status,
               download ? update + 1 : 0, !download && m->toolchain_zip_path[0] ? m->toolchain_zip_path : nullptr});
}

bool launcher_model_can_advance_toolchain(const LauncherModel *m) {
  if (!m) return false;
  if (!m->toolchain_step) return true;
  if (m->job_running) return false;
  // Having a source is enough to advance, even if the tools are not ready yet: a download or a zip
  // lets launcher_model_start_ensure_toolchain do the install.
  return (m->toolchain_ready && (!m->toolchain_update_available || m->toolchain_update_settled)) ||
         m->toolchain_download_ok || m->toolchain_zip_path[0];
}

// Works only when a usable toolchain is already there. The update stays marked as available, but
// settled makes later checks treat the current tools as good enough.
void launcher_model_skip_toolchain_update(LauncherModel *m) {
  if (!m || !m->toolchain_step || !m->toolchain_ready || !m->toolchain_update_available) return;
  m->toolchain_update_settled = 1;
  m->setup_step = 1;
  m->job_error[0] = 0;
  lm_copy_text(m->job_status, "Keeping current toolchain — continue with BIOS and disc.");
}

// ---- Closing while a job runs

bool launcher_model_request_close(LauncherModel *m) {
  // The question is asked in the progress modal, which setup mode draws.
  if (!m || !m->job_running || !m->setup_offered || m->close_after_cancel) return true;
  m->close_confirm_pending = 1;
  return false;
}

void launcher_model_answer_close(LauncherModel *m, bool close) {
  if (!m) return;
  m->close_confirm_pending = 0;
  // The job may have ended while the question was open; then there is nothing to cancel and
  // close_after_cancel stays unset.
  if (!close || !m->job_running) return;
  m->close_after_cancel = 1;
  if (m->job_cancel_cb) m->job_cancel_cb(0);
}

// ---- Poll

static void ReopenWizard(LauncherModel *m) {
  if (m->setup_resume_after_bios || m->build_at_finish) {
    m->setup_open = 1;
    m->setup_step = 1;
  }
  m->setup_resume_after_bios = 0;
}

// Called once per frame. The locked part only copies from the slot; the model work below runs
// unlocked because it can write files or start the next job, which takes the same lock.
void launcher_model_poll_prepare_disc(LauncherModel *m) {
  if (!m || !m->job_running) return;
  // The spinner gains 0.02 a poll and wraps past 1, so a turn takes about fifty frames.
  m->job_spinner += 0.02f;
  if (m->job_spinner > 1.0f) m->job_spinner = 0.0f;

  int kind, ok;
  char output[512], error[256];
  {
    std::lock_guard<std::mutex> lock(g_prep_lock);
    LauncherPrepJob &j = g_prep_job;
    // The slot may hold a job started by another launcher, whose result must not land in this
    // model.
    if (j.owner != m) return;
    if (j.progress_updated) {
      if (j.progress >= 0.0f) m->job_progress = j.progress;
      if (j.progress_text[0]) lm_copy_text(m->job_status, j.progress_text);
      j.progress_updated = 0;
    }
    if (!j.done) return;
    kind = j.kind;
    ok = j.ok;
    lm_copy_text(output, j.output_path);
    lm_copy_text(error, j.error_text);
    // Frees the result, so that it is handled once.
    j.owner = nullptr;
  }
  // Cleared before the result is handled, because the chained rebuild below refuses to start while
  // it is set.
  m->job_running = 0;
  m->job_progress = -1.0f;

  if (kind == kJobToolchain) {
    m->job_title[0] = 0;
    if (ok) {
      m->toolchain_ready = 1;
      m->toolchain_update_available = 0;
      m->toolchain_update_settled = 0;
      m->setup_step = 1;
      m->job_error[0] = 0;
      lm_copy_text(m->job_status, "Build tools ready — continue with BIOS and disc.");
    } else {
      m->job_status[0] = 0;
      lm_copy_text(m->job_error, Or(error, "Toolchain install failed."));
      // The zip row says so until another zip is picked.
      if (!m->toolchain_download_ok && m->toolchain_zip_path[0]) m->toolchain_zip_rejected = 1;
    }
    return;
  }
  if (kind == kJobBios) {
    m->job_title[0] = 0;
    if (ok) {
      lm_bios_commit_uncommitted(m);
      launcher_model_refresh_bios_status(m);
      m->job_error[0] = 0;
      lm_copy_text(m->job_status, Or(m->bios_ready_text, "BIOS ready."));
    } else {
      lm_bios_revert_uncommitted(m);
      m->job_status[0] = 0;
      lm_copy_text(m->job_error, Or(error, "BIOS prepare failed."));
    }
    ReopenWizard(m);
    return;
  }
  // Success needs an output path too: a callback that returns 1 but leaves output empty falls
  // through to the failure code at the end.
  if (ok && output[0] && kind != kJobPrepare) {
    lm_copy_text(m->job_output_path, output);
    lm_bios_commit_uncommitted(m);
    m->setup_resume_after_bios = 0;
    lm_persist_setup_sidecars(m);
    m->relaunch_ready = 1;
    m->job_error[0] = 0;
    if (kind == kJobRebuild)
      lm_copy_text(m->job_status, Or(m->rebuild_done_text, "Build complete."));
    else if (kind == kJobPgo)
      lm_copy_text(m->job_status, Or(m->pgo_done_text, "FMV optimize complete."));
    else
      lm_copy_text(m->job_status, Or(m->fmv_done_text, "FMV timing applied."));
    if (m->relaunch_after_build) {
      lm_copy_text(m->job_status, kind == kJobRebuild ? "Build complete — restarting…"
                                  : kind == kJobPgo   ? "FMV optimize complete — restarting…"
                                                      : "FMV timing applied — restarting…");
      m->action = kLauncherActionRelaunch;
    }
    return;
  }
  if (ok && output[0]) {  // generate
    launcher_model_set_rom(m, output);
    m->job_error[0] = 0;
    // The BIOS choice stays uncommitted across the chain, so a failing rebuild can still revert
    // it. If the rebuild cannot start, StartJob has already put the reason in job_error.
    if (m->chain_rebuild && m->rebuild_cb) {
      lm_copy_text(m->job_status, Or(m->prepare_done_text, "Sources ready — starting build…"));
      launcher_model_begin_rebuild_locked(m);
      return;
    }
    lm_bios_commit_uncommitted(m);
    m->setup_resume_after_bios = 0;
    m->relaunch_ready = 1;
    lm_copy_text(m->job_status, Or(m->prepare_done_text, "Disc ready."));
    return;
  }
  lm_bios_revert_uncommitted(m);
  m->job_status[0] = 0;
  // Indexed by JobKind. Entry 2 is blank because toolchain jobs have returned above, and the table
  // ends at 4 because BIOS jobs, kind 5, have too.
  static const char *const kFailed[] = {"Disc prepare failed.", "Rebuild failed.", "", "FMV optimize failed.",
                                        "FMV timing apply failed."};
  lm_copy_text(m->job_error, Or(error, kFailed[kind]));
  ReopenWizard(m);
}
