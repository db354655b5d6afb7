// The mod selection's commit before the game starts: at once on the drawing
// thread, or, for a provider that asks for it, as a job on its own thread,
// optionally preceded by the provider's prepare call. The launcher loop owns
// one LauncherModPreparation for its lifetime (published in s_launch_commit)
// and finishes its jobs; PLAY calls launch.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>

#include "launcher/launcher_ng_capi.h"

struct LauncherModel;

// Results of launch, request and prepare_if_changed.
enum {
  kModPrepNothing = 0,  // prepare_if_changed only
  kModPrepReady = 1,    // the launch may go on now
  kModPrepWorking = 2,  // a job is queued or running
  kModPrepFailed = 3,   // text in preparation_error, or commit_error for a job
};

// One commit on a worker thread. The worker writes ok and commit_error, then
// sets done (release); the loop reads done (acquire), joins, and only then
// reads them.
struct LauncherModCommitJob {
  std::thread worker;
  std::atomic<bool> done{false};
  bool busy = false;           // queued or running, until the loop joins it
  bool start_pending = false;  // queued, start not run yet
  bool ok = false;
  int32_t (*commit)(void *user, const char *rom_path) = nullptr;
  const char *(*error)(void *user) = nullptr;
  void *user_data = nullptr;
  std::string rom_path;
  char commit_error[1024] = "";

  // False when commit is null or a job is busy.
  bool queue(int32_t (*commit_fn)(void *, const char *), const char *(*error_fn)(void *), void *user,
             const char *rom);
  // Starts the worker of a queued job; a thread that cannot start finishes
  // the job as failed.
  void start();
  // Joins a worker that is still running.
  ~LauncherModCommitJob();
};

struct LauncherModPreparation : LauncherModCommitJob {
  const RecompLauncherCModProvider *observed_provider = nullptr;
  std::string observed_rom_path;
  uint64_t observed_stamp = 0;
  bool observed = false;
  bool launch_after_commit = false;
  bool failed = false;  // no automatic retry for the same provider and ROM
  char preparation_error[1024] = "";
  bool close_requested = false;

  bool observe(const RecompLauncherCModProvider *provider, const char *rom, uint64_t stamp);
  int request(const RecompLauncherCModProvider *provider, const char *rom, bool launch_after);
  // The PLAY path.
  int launch(const RecompLauncherCModProvider *provider, int in_game, const char *rom);
  // The loop's idle check: prepares ahead when the content changed.
  int prepare_if_changed(const RecompLauncherCModProvider *provider, int in_game, const char *rom);
};

// The plain commit for a launch without a preparation object: true when the
// selection (and the BIOS, where one is checked) is ready; else the reason
// is in the model's mod status line.
bool mod_commit_launch(LauncherModel *m);
