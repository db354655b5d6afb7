// Background jobs with fake callbacks that report progress and then block
// until the test lets them go on. Uses only the model's header, so that the
// ThreadSanitizer build can run the same cases over the job module alone.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "launcher/launcher_model.h"

namespace {

// What the fake callbacks saw, and how far the test lets them run.
struct Fakes {
  std::mutex mu;
  std::condition_variable cv;
  int released = 0;  // steps the test has allowed
  int generate_calls = 0, rebuild_calls = 0;
  std::string rebuild_input;
  int rebuild_result = 1;
  std::string rebuild_error;

  void Release() {
    std::lock_guard<std::mutex> lock(mu);
    released++;
    cv.notify_all();
  }
  void WaitFor(int step) {
    std::unique_lock<std::mutex> lock(mu);
    cv.wait(lock, [&] { return released >= step; });
  }
};
Fakes *g_fakes;

int FakeGenerate(const char *input, char *out, size_t out_size, char *, size_t, RecompLauncherCProgressFn progress,
                 void *job) {
  {
    std::lock_guard<std::mutex> lock(g_fakes->mu);
    g_fakes->generate_calls++;
  }
  progress(job, "Starting quillfen generate…", 0.25f);
  g_fakes->WaitFor(1);
  progress(job, "Generate complete", -1.0f);
  g_fakes->WaitFor(2);
  snprintf(out, out_size, "%s", input);
  return 1;
}

int FakeRebuild(const char *input, char *out, size_t out_size, char *error, size_t error_size,
                RecompLauncherCProgressFn progress, void *job) {
  int result;
  {
    std::lock_guard<std::mutex> lock(g_fakes->mu);
    g_fakes->rebuild_calls++;
    g_fakes->rebuild_input = input;
    result = g_fakes->rebuild_result;
    snprintf(error, error_size, "%s", g_fakes->rebuild_error.c_str());
  }
  progress(job, "", 0.5f);
  g_fakes->WaitFor(3);
  if (result) snprintf(out, out_size, "/opt/game/build/TessalineQuillfen");
  return result;
}

class LauncherJobs : public testing::Test {
 protected:
  void SetUp() override {
    g_fakes = &fakes_;
    d_.setup_offered = 1;
    d_.generate_cb = FakeGenerate;
    d_.rebuild_cb = FakeRebuild;
    d_.sidecars_by_host = 1;
    Init(m_.get());
  }
  void TearDown() override {
    // Let every fake finish and the slot come free for the next test.
    for (int i = 0; i < 3; i++) fakes_.Release();
    Until([&] {
      launcher_model_poll_prepare_disc(m_.get());
      return !m_->job_running;
    });
    g_fakes = nullptr;
  }
  void Init(LauncherModel *m) {
    launcher_model_init(m, nullptr, &d_, nullptr);
    snprintf(m->rom_path, sizeof(m->rom_path), "/roms/game.sfc");
    m->rom_chosen = 1;
  }
  // Polls the model, as the drawing thread does, until pred holds (at most 20 s).
  template <typename Pred>
  bool Until(Pred pred) {
    for (int i = 0; i < 20000; i++) {
      if (pred()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
  }
  bool PollUntilStatus(const char *status) {
    return Until([&] {
      launcher_model_poll_prepare_disc(m_.get());
      return strcmp(m_->job_status, status) == 0;
    });
  }

  Fakes fakes_;
  RecompLauncherCDescriptor d_{};
  std::unique_ptr<LauncherModel> m_ = std::make_unique<LauncherModel>();
};

TEST_F(LauncherJobs, RebuildWithoutRomIsRefusedWithoutAThread) {
  m_->rom_path[0] = 0;
  m_->rom_chosen = 0;
  launcher_model_start_rebuild(m_.get());
  EXPECT_STREQ(m_->job_error, "Select a ROM before rebuilding.");
  EXPECT_EQ(m_->job_running, 0);
  launcher_model_poll_prepare_disc(m_.get());
  std::lock_guard<std::mutex> lock(fakes_.mu);
  EXPECT_EQ(fakes_.rebuild_calls, 0);
}

TEST_F(LauncherJobs, GenerateChainsIntoRebuildThenRelaunches) {
  m_->chain_rebuild = 1;
  m_->relaunch_after_build = 1;
  launcher_model_start_prepare_disc(m_.get(), m_->rom_path);
  ASSERT_EQ(m_->job_running, 1);
  EXPECT_STREQ(m_->job_status, "Preparing disc image…");

  ASSERT_TRUE(PollUntilStatus("Starting quillfen generate…"));
  EXPECT_EQ(m_->job_progress, 0.25f);
  // A report without a fraction changes the text only.
  fakes_.Release();
  ASSERT_TRUE(PollUntilStatus("Generate complete"));
  EXPECT_EQ(m_->job_progress, 0.25f);

  // The generate result goes straight on into the build.
  fakes_.Release();
  ASSERT_TRUE(Until([&] {
    launcher_model_poll_prepare_disc(m_.get());
    return m_->job_progress == 0.5f;
  }));
  EXPECT_EQ(m_->job_running, 1);
  EXPECT_STREQ(m_->job_status, "Building game…");
  EXPECT_EQ(m_->action, kLauncherActionNone);
  {
    std::lock_guard<std::mutex> lock(fakes_.mu);
    EXPECT_EQ(fakes_.rebuild_calls, 1);
    EXPECT_EQ(fakes_.rebuild_input, "/roms/game.sfc");
  }

  fakes_.Release();
  ASSERT_TRUE(Until([&] {
    launcher_model_poll_prepare_disc(m_.get());
    return !m_->job_running;
  }));
  EXPECT_STREQ(m_->job_status, "Build complete — restarting…");
  EXPECT_EQ(m_->action, kLauncherActionRelaunch);
  EXPECT_EQ(m_->relaunch_ready, 1);
  EXPECT_STREQ(m_->job_output_path, "/opt/game/build/TessalineQuillfen");
  EXPECT_EQ(m_->job_progress, -1.0f);
}

TEST_F(LauncherJobs, FailedBuildShowsItsErrorAndReopensTheWizard) {
  fakes_.rebuild_result = 0;
  m_->build_at_finish = 1;
  m_->setup_open = 0;
  launcher_model_start_rebuild(m_.get());
  for (int i = 0; i < 3; i++) fakes_.Release();
  ASSERT_TRUE(Until([&] {
    launcher_model_poll_prepare_disc(m_.get());
    return !m_->job_running;
  }));
  EXPECT_STREQ(m_->job_error, "Rebuild failed.");
  EXPECT_EQ(m_->job_status[0], 0);
  EXPECT_EQ(m_->relaunch_ready, 0);
  EXPECT_EQ(m_->setup_open, 1);
  EXPECT_EQ(m_->action, kLauncherActionNone);
}

TEST_F(LauncherJobs, StartsWhileAJobRunsChangeNothing) {
  launcher_model_start_rebuild(m_.get());
  ASSERT_EQ(m_->job_running, 1);
  auto before = std::make_unique<LauncherModel>(*m_);
  launcher_model_start_rebuild(m_.get());
  launcher_model_start_prepare_disc(m_.get(), "/roms/other.sfc");
  launcher_model_start_ensure_toolchain(m_.get());
  EXPECT_EQ(memcmp(before.get(), m_.get(), sizeof(LauncherModel)), 0);

  // A launcher reopened while the thread runs gets no slot either: it says
  // so, and a disc preparation leaves the chosen ROM as it was.
  auto reopened = std::make_unique<LauncherModel>();
  Init(reopened.get());
  for (int start = 0; start < 2; start++) {
    SCOPED_TRACE(start ? "prepare disc" : "rebuild");
    reopened->job_error[0] = 0;
    if (start)
      launcher_model_start_prepare_disc(reopened.get(), "/roms/other.sfc");
    else
      launcher_model_start_rebuild(reopened.get());
    EXPECT_EQ(reopened->job_running, 0);
    EXPECT_STREQ(reopened->job_error, "An earlier job is still finishing; this one could not start. Try again in a moment.");
    EXPECT_STREQ(reopened->rom_path, "/roms/game.sfc");
  }

  // The first model still gets its result.
  for (int i = 0; i < 3; i++) fakes_.Release();
  ASSERT_TRUE(Until([&] {
    launcher_model_poll_prepare_disc(m_.get());
    return !m_->job_running;
  }));
  EXPECT_STREQ(m_->job_status, "Build complete.");
  std::lock_guard<std::mutex> lock(fakes_.mu);
  EXPECT_EQ(fakes_.rebuild_calls, 1);
  EXPECT_EQ(fakes_.generate_calls, 0);
}

}  // namespace
