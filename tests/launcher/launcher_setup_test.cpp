// The first-run setup wizard and the setup modals drawn without a window:
// the toolchain and media pages over the model's jobs, the progress modal's
// status line, colours and bar, and the confirmation prompts that open and
// close with their flags.
#include <unistd.h>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <imgui.h>

#include <atomic>
#include <functional>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "host/env_switch.h"
#include "host/host_descriptor.h"
#include "host/host_startup.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_setup.h"
#include "launcher/launcher_model.h"
#include "launcher/quillfen_codegen_host.h"
#include "launcher_test_util.h"
#include "support/launcher_test_host.h"
#include "support/rebuilt_program.h"
#include "support/testdata.h"
#include "support/test_paths.h"
#include "support/test_time.h"

namespace {

using launcherhost::FindLabel;
using launcherhost::HasLabel;
using launcherhost::HeadlessFrame;
using launchertest::ScopedAppImage;
using launchertest::ScopedEnv;
using launchertest::TempDir;
using launchertest::WriteFile;

// One character of three bytes in UTF-8. sizeof also counts the terminator, so its length in bytes
// is sizeof minus 1.
const char kEllipsis[] = "\xE2\x80\xA6";

// ---- A setup descriptor whose jobs the test steers

std::atomic<int> s_generate_calls{0};
// Atomic because the fake job reads it from its own thread while the test draws. The report list
// and failure text below are plain, so a test sets them before the job starts and leaves them
// alone while it runs.
std::atomic<bool> s_release{false};
std::vector<std::pair<std::string, float>> s_reports;
std::string s_fail_text;

// Plays the generate job: it sends its reports, blocks until s_release is set, then fails with
// s_fail_text or succeeds. The wait holds the progress modal open for as long as a test needs to
// look at it.
int FakeGenerate(const char *, char *out, size_t out_size, char *error, size_t error_size,
                 RecompLauncherCProgressFn progress, void *job) {
  // Counted before the wait, so CallsAfterWait can see a call that is still blocked.
  s_generate_calls++;
  for (const auto &[text, fraction] : s_reports) progress(job, text.c_str(), fraction);
  while (!s_release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (!s_fail_text.empty()) {
    snprintf(error, error_size, "%s", s_fail_text.c_str());
    return 0;
  }
  snprintf(out, out_size, "/nowhere/out.sfc");
  return 1;
}

// What the toolchain check answers. A page test sets it to 0 before Init to land on the build
// tools page.
int s_tools_ready;
int ToolsReady() { return s_tools_ready; }

// Holds what a wizard test needs. Members are built in the order written: the folder comes first
// because cwd and program depend on it. A test changes d between construction and Init, which
// hands it to the model.
struct Fixture {
  // The setup sidecars go to the working folder and beside the program.
  TempDir work;
  launchertest::ScopedCwd cwd{work.path()};
  ScopedAppImage program{work / "TessalineQuillfen"};
  RecompLauncherCDescriptor d{};
  RecompLauncherCSettings settings{};
  std::unique_ptr<LauncherModel> m = launchertest::NewModel();
  HeadlessFrame frame{1100, 880, launcher_theme_by_name(nullptr)};

  Fixture() {
    d.name = "Test Game";
    d.system_name = "SUPER NINTENDO";
    d.setup_offered = 1;
    d.setup_required = 1;
    d.build_at_finish = 1;
    d.generate_cb = FakeGenerate;
    d.generate_offered = 1;
    d.generate_button_label = "Generate C sources & rebuild";
    d.setup_button_label = "Generate & rebuild\xE2\x80\xA6";
    // These variables are shared by all tests in the process, so each fixture resets them. A test
    // must fill s_reports and s_fail_text after constructing the fixture, or they are cleared
    // again.
    s_generate_calls = 0;
    s_release = false;
    s_reports.clear();
    s_fail_text.clear();
    s_tools_ready = 1;
  }
  // Runs before the members are destroyed, so a job still blocked in FakeGenerate ends while the
  // model and the frame it works with exist.
  ~Fixture() { Finish(); }
  // Several frames are drawn because Dear ImGui sizes windows from the previous frame's contents,
  // so positions settle only after the first.
  void Init(const char *rom) {
    launcher_model_init(m.get(), &settings, &d, rom);
    Draw(3);
  }
  void Draw(int frames = 1) {
    for (int i = 0; i < frames; i++) frame.Draw(m.get());
  }
  // Lets a running fake job end and draws until the model has taken it.
  void Finish() {
    // Must come before the wait, since the fake job does not return until it sees this.
    s_release = true;
    testtime::WaitUntil(
        [&] {
          // Returns without drawing if no job runs. A test that sets job_running by hand must
          // clear it again, because no job would, and this wait would run until it gives up.
          if (!m->job_running) return true;
          frame.Draw(m.get());
          return false;
        },
        5, std::chrono::milliseconds(1));
  }
  // Clicks where the label was drawn in the last frame. True means that the label was found, not
  // that the button was enabled, so a test of a disabled button has to check the effect
  // separately.
  bool Click(const std::string &label) {
    float x = 0, y = 0;
    if (!FindLabel(label, &x, &y)) return false;
    // The offset moves the pointer from the label's reported position into the item.
    frame.Click(m.get(), x + 8, y + 8);
    Draw(2);
    return true;
  }
  // Rests the pointer on the label's item for a few frames.
  bool Hover(const std::string &label) {
    float x = 0, y = 0;
    if (!FindLabel(label, &x, &y)) return false;
    // Sets the position without pressing a button. The frames that follow let the tooltip appear,
    // which is where a disabled button gives its reason.
    ImGui::GetIO().MousePos = ImVec2(x + 8, y + 8);
    Draw(3);
    return true;
  }
};

// The file lives in the caller's folder, so that TempDir has to be declared before the Fixture and
// outlive it.
std::string TestRom(const TempDir &dir) {
  const std::string path = dir / "game.sfc";
  WriteFile(path, launchertest::Cartridge(0x8000, 0x5A));
  return path;
}

// ---- Draw-list probes

ImU32 U32(const LauncherThemeColor &c) { return ImGui::GetColorU32(ImVec4(c.r, c.g, c.b, c.a)); }

// Vertices of that colour in the last frame.
int VerticesOf(ImU32 colour) {
  // There is no draw data before the first rendered frame; the loop condition then gives a count
  // of 0.
  ImDrawData *data = ImGui::GetDrawData();
  int n = 0;
  for (int i = 0; data && i < data->CmdListsCount; i++)
    for (const ImDrawVert &v : data->CmdLists[i]->VtxBuffer) n += v.col == colour;
  // Other widgets may share the colour, so callers mostly compare two counts instead of expecting
  // an exact number.
  return n;
}

// Left, right and top of the vertices of that colour; false for none.
bool ExtentOf(ImU32 colour, float *left, float *right, float *top = nullptr) {
  // The first match overwrites the outputs whatever they held before. If nothing matches they are
  // left as they were, so the result has to be checked first.
  ImDrawData *data = ImGui::GetDrawData();
  bool any = false;
  for (int i = 0; data && i < data->CmdListsCount; i++)
    for (const ImDrawVert &v : data->CmdLists[i]->VtxBuffer) {
      if (v.col != colour) continue;
      if (!any || v.pos.x < *left) *left = v.pos.x;
      if (!any || v.pos.x > *right) *right = v.pos.x;
      if (top && (!any || v.pos.y < *top)) *top = v.pos.y;
      any = true;
    }
  return any;
}

// Waits for the fake generate to have been called n times.
int CallsAfterWait(int n) {
  testtime::WaitUntil([&] { return s_generate_calls >= n; }, 5, std::chrono::milliseconds(1));
  // Returns the count itself instead of a success flag, so a test for exactly n also fails when
  // the job was started too often.
  return s_generate_calls;
}

// Checks that lead bytes are followed by the right number of continuation bytes, which is enough
// to notice a cut inside a character. For C3 A9 the lead C3 asks for two bytes and A9 qualifies;
// E2 80 at the end asks for three and fails. Overlong forms are not looked for.
bool ValidUtf8(const std::string &s) {
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = (unsigned char)s[i];
    const size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return false;
    for (size_t k = 1; k < n; k++)
      if (((unsigned char)s[i + k] & 0xC0) != 0x80) return false;
    i += n;
  }
  return true;
}

// ---- Progress modal

TEST(SetupProgress, StatusOfMoreThanTwoLinesIsCutAtAWholeCharacter) {
  HeadlessFrame frame(1100, 880, launcher_theme_by_name(nullptr));
  // Text can be measured only inside a frame, where a font is current, so the whole check runs in
  // the window callback.
  frame.DrawWindow([] {
    const float wrap = 300;
    // The extra pixel absorbs rounding in the measured height; a third line would exceed it by
    // far.
    const float two = 2 * ImGui::GetTextLineHeight() + 1;
    struct Case {
      // The units have characters of one, two and three bytes, so a cut made by counting bytes
      // would split one of the longer ones.
      const char *name, *unit;
    } const kCases[] = {{"1-byte", "ab "}, {"2-byte", "\xC3\xA9\xC3\xA7 "}, {"3-byte", "\xE2\x80\x94\xE2\x80\x94 "}};
    for (const Case &c : kCases) {
      SCOPED_TRACE(c.name);
      std::string text;
      while (ImGui::CalcTextSize(text.c_str(), nullptr, false, wrap).y < 3 * ImGui::GetTextLineHeight()) text += c.unit;
      char out[512];
      setup_status_fit(text.c_str(), wrap, 2, out, sizeof(out));
      const std::string shown = out;
      ASSERT_GE(shown.size(), sizeof(kEllipsis) - 1);
      // Takes off the ellipsis, leaving the part that must be an unbroken beginning of the
      // original text.
      const std::string prefix = shown.substr(0, shown.size() - (sizeof(kEllipsis) - 1));
      EXPECT_EQ(shown.substr(prefix.size()), kEllipsis);
      EXPECT_EQ(text.compare(0, prefix.size(), prefix), 0) << shown;
      EXPECT_TRUE(ValidUtf8(prefix)) << shown;
      EXPECT_LE(ImGui::CalcTextSize(out, nullptr, false, wrap).y, two);
      // The longest such prefix: one more character does not fit.
      size_t more = prefix.size() + 1;
      while (more < text.size() && ((unsigned char)text[more] & 0xC0) == 0x80) more++;
      // The loop above has moved past the continuation bytes, so exactly one whole character is
      // added. If this still fitted, the cut would have been made too early.
      const std::string longer = text.substr(0, more) + kEllipsis;
      EXPECT_GT(ImGui::CalcTextSize(longer.c_str(), nullptr, false, wrap).y, two) << shown;
    }
    char out[64];
    // Text that fits comes back unchanged and without an ellipsis.
    setup_status_fit("Short status", wrap, 2, out, sizeof(out));
    EXPECT_STREQ(out, "Short status");
  });
}

TEST(SetupProgress, WarningsAreDrawnInTheWarningColourOthersInTheAccent) {
  Fixture f;
  f.Init(nullptr);
  f.m->job_running = 1;  // no job of this model: the modal alone
  const ImU32 warning = U32(f.frame.theme.warning), accent = U32(f.frame.theme.accent);
  // The expected matches depend on case: "WARNING", "Do not" and "DO NOT" count, lower-case
  // "warning" does not. The warning rows stand first because they supply the accent count that the
  // later rows are compared with.
  struct Case {
    const char *status;
    bool warn;
  } const kCases[] = {{"WARNING: disk almost full", true},
                      {"Building. Do not close the launcher.", true},
                      {"DO NOT unplug", true},
                      {"Compiling sources", false},
                      {"warning in lower case", false},
                      {"", false}};
  // The page behind the modal may use the warning colour too.
  snprintf(f.m->job_status, sizeof(f.m->job_status), "%s", "Compiling sources");
  f.Draw(3);
  // Taken with a harmless status, so the count holds just what the page and modal draw in this
  // colour anyway. A warning has to raise it.
  const int page_warning = VerticesOf(warning);
  // The title alone is in the accent when the status is a warning.
  int title_accent = -1;
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.status);
    snprintf(f.m->job_status, sizeof(f.m->job_status), "%s", c.status);
    f.Draw(3);
    EXPECT_TRUE(HasLabel("Setup progress"));
    EXPECT_EQ(VerticesOf(warning) > page_warning, c.warn);
    if (c.warn) {
      if (title_accent < 0) title_accent = VerticesOf(accent);
      EXPECT_EQ(VerticesOf(accent), title_accent);
    } else {
      // A drawn character takes four vertices, so the status must add more than six characters'
      // worth in the accent. The empty status passes too, because a substitute text is shown for
      // it.
      EXPECT_GT(VerticesOf(accent), title_accent + 4 * 6);
    }
  }
  // Still the frame of the last row, whose status is empty: this is the text shown in its place.
  EXPECT_TRUE(HasLabel("Working\xE2\x80\xA6"));
  // The label record holds the format string as well as the finished text, so both are looked up.
  EXPECT_TRUE(HasLabel("Please wait \xE2\x80\x94 %s is working. Do not close this window."));
  EXPECT_TRUE(HasLabel("Please wait \xE2\x80\x94 Test Game is working. Do not close this window."));
  f.m->job_running = 0;
}

// Closing the window while a job runs asks first; "Stop and close" ends the
// job's children and the launcher closes once the job is over.
int s_cancel_calls, s_cancel_force;
TEST(SetupProgress, ClosingWhileAJobRunsAsksAndThenEndsTheJob) {
  Fixture f;
  // The callback captures nothing, so it reports through the two static counters. It is set before
  // Init, which passes the descriptor to the model.
  f.d.job_cancel_cb = [](int force) {
    s_cancel_calls++;
    s_cancel_force = force;
  };
  s_cancel_calls = 0;
  f.Init(nullptr);
  EXPECT_TRUE(launcher_model_request_close(f.m.get())) << "no job: it closes at once";
  f.m->job_running = 1;  // no job of this model: the modal alone
  EXPECT_FALSE(launcher_model_request_close(f.m.get()));
  f.Draw(3);
  ASSERT_TRUE(HasLabel("Stop and close"));
  // Declining closes the question and leaves the job running without a call to the cancel
  // callback.
  ASSERT_TRUE(f.Click("Keep working"));
  EXPECT_FALSE(HasLabel("Stop and close"));
  EXPECT_EQ(s_cancel_calls, 0);
  EXPECT_FALSE(f.m->close_after_cancel);

  EXPECT_FALSE(launcher_model_request_close(f.m.get()));
  f.Draw(2);
  ASSERT_TRUE(f.Click("Stop and close"));
  EXPECT_EQ(s_cancel_calls, 1);
  // The callback receives force 0 from this button.
  EXPECT_EQ(s_cancel_force, 0);
  EXPECT_TRUE(f.m->close_after_cancel);
  EXPECT_TRUE(HasLabel("Stopping\xE2\x80\xA6 the window closes once the job has ended."));
  // The job is still marked as running here; what lets the second request through is
  // close_after_cancel.
  EXPECT_TRUE(launcher_model_request_close(f.m.get())) << "a second close does not ask again";
  f.m->job_running = 0;
}

TEST(SetupProgress, BarShowsTheFractionOrSweepsAndStaysPutUnderLongStatus) {
  Fixture f;
  f.Init(nullptr);
  f.m->job_running = 1;
  // The bar's fill is found by its style colour, and its extent on screen stands for the progress
  // shown.
  const ImU32 fill = ImGui::GetColorU32(ImGuiCol_PlotHistogram);
  float left = 0, right = 0, top = 0;
  // Half a bar at 0.5.
  f.m->job_progress = 1.0f;
  f.Draw(3);
  ASSERT_TRUE(ExtentOf(fill, &left, &right, &top));
  const float content = right - left;
  EXPECT_GT(content, 400);
  f.m->job_progress = 0.5f;
  f.Draw();
  ASSERT_TRUE(ExtentOf(fill, &left, &right, &top));
  EXPECT_NEAR(right - left, content * 0.5f, 1.0f);
  const float short_top = top;
  // A three-line status: cut to two lines, the bar does not move.
  snprintf(f.m->job_status, sizeof(f.m->job_status), "%s",
           std::string(60, 'x').append(" ").append(std::string(60, 'y')).append(" ").append(std::string(60, 'z')).c_str());
  // Compared with short_top, this shows that the space for the status does not grow with its text.
  f.Draw(2);
  ASSERT_TRUE(ExtentOf(fill, &left, &right, &top));
  EXPECT_EQ(top, short_top);
  // Without a fraction: grows 0.02 a frame, starts again after about 50.
  f.m->job_progress = -1;
  std::vector<float> widths;
  // Sixty frames at 0.02 cover 1.2 sweeps, enough to see the bar start again once.
  for (int i = 0; i < 60; i++) {
    f.Draw();
    widths.push_back(ExtentOf(fill, &left, &right) ? right - left : 0);
  }
  int restarts = 0;
  for (size_t i = 1; i < widths.size(); i++) {
    if (widths[i] < widths[i - 1]) {
      restarts++;
      // The restart must come from a nearly full bar and go back to a nearly empty one, not happen
      // somewhere in the middle.
      EXPECT_GT(widths[i - 1], content * 0.95f);
      EXPECT_LT(widths[i], content * 0.05f);
    } else {
      // The tolerance covers rounding to pixels. The bar is over 400 wide, so a step is more than
      // 8.
      EXPECT_NEAR(widths[i] - widths[i - 1], content * 0.02f, 1.5f) << "frame " << i;
    }
  }
  EXPECT_EQ(restarts, 1);
  f.m->job_running = 0;
}

// ---- Media page

TEST(SetupWizard, NoUsableRomKeepsGenerateDisabledWithItsReason) {
  Fixture f;
  f.d.toolchain_step = 1;
  // ToolsReady answers 1 after the fixture's reset, so the wizard skips the tools page and opens
  // at step 1.
  f.d.toolchain_ready_cb = ToolsReady;
  f.Init("--");
  // Other tests may leave a remembered ROM beside the program: the marker
  // stands, whatever was remembered.
  f.m->rom_chosen = 1;
  snprintf(f.m->rom_path, sizeof(f.m->rom_path), "--");
  f.Draw(2);
  ASSERT_EQ(f.m->setup_step, 1);
  EXPECT_TRUE(HasLabel("First-run setup"));
  EXPECT_TRUE(HasLabel("Setup required"));
  EXPECT_TRUE(HasLabel("1. ROM image"));
  EXPECT_TRUE(HasLabel("2. Generate C sources & rebuild"));
  EXPECT_TRUE(HasLabel("Needed"));
  EXPECT_TRUE(HasLabel("(none selected)"));
  EXPECT_FALSE(HasLabel("OK"));
  // The click finds the label, but the button is disabled: the next two checks show that no job
  // was started.
  EXPECT_TRUE(f.Click("Generate & rebuild\xE2\x80\xA6"));
  EXPECT_EQ(f.m->job_running, 0);
  EXPECT_EQ(s_generate_calls, 0);
  ASSERT_TRUE(f.Hover("Generate & rebuild\xE2\x80\xA6"));
  EXPECT_TRUE(HasLabel("Select a verified ROM first"));
  // Going back works although the tools are ready and the page was skipped at the start.
  ASSERT_TRUE(f.Click("Back"));
  EXPECT_EQ(f.m->setup_step, 0);
  EXPECT_TRUE(HasLabel("Build tools"));
  ASSERT_TRUE(f.Click("Quit"));
  EXPECT_EQ(f.m->action, kLauncherActionQuit);
}

TEST(SetupWizard, AutoRebuildStartsOnceAndAFailureStaysUnderTheStep) {
  TempDir dir;
  Fixture f;
  f.d.auto_rebuild = 1;
  // Set after the fixture was built, because its constructor clears the list.
  s_reports = {{"Generating sources", 0.25f}};
  s_fail_text = "ROM verification failed (wrong dump).";
  f.Init(TestRom(dir).c_str());
  // Started by the first drawn frame, without a click.
  EXPECT_EQ(CallsAfterWait(1), 1);
  EXPECT_TRUE(f.m->job_running);
  EXPECT_TRUE(HasLabel("Setup progress"));
  // While the job runs the progress modal takes the wizard's place, and the wizard returns once
  // the job has failed.
  EXPECT_FALSE(HasLabel("First-run setup"));
  f.Finish();
  f.Draw(3);
  EXPECT_EQ(f.m->setup_open, 1);
  EXPECT_TRUE(HasLabel("First-run setup"));
  EXPECT_TRUE(HasLabel("ROM verification failed (wrong dump)."));
  EXPECT_GT(VerticesOf(U32(f.frame.theme.warning)), 0);
  // Ten more frames would start another job if the automatic rebuild were not limited to one
  // attempt.
  f.Draw(10);
  EXPECT_EQ(s_generate_calls, 1);
  // A click runs it again.
  s_release = false;
  // s_release was cleared first, so the second job blocks like the first and the fixture's
  // destructor ends it.
  ASSERT_TRUE(f.Click("Generate & rebuild\xE2\x80\xA6"));
  EXPECT_EQ(CallsAfterWait(2), 2);
}

// A text file picked in the wizard's media step is refused with its reason
// under the step; the ROM chosen before stays and still generates.
TEST(SetupWizard, AFileWithoutACartridgeHeaderIsRefusedAtTheMediaStep) {
  TempDir dir;
  const std::string good = TestRom(dir), text_file = dir / "t.sfc";
  std::string text;
  while (text.size() < 65536) text += "text\n";
  // The text is cut to exactly 65536 bytes, so what is refused here is the content, not an
  // unusually small file.
  WriteFile(text_file, text.substr(0, 65536));
  launchertest::FakeDialogs dialogs;
  dialogs.Add("zenity", launchertest::kAnswers, text_file + "\n", 0);
  Fixture f;
  f.Init(good.c_str());
  ASSERT_EQ(f.m->setup_step, 1);
  // Dear ImGui does not display what follows "##"; it only tells apart items with the same text.
  // The label search uses the full string.
  ASSERT_TRUE(f.Click("Browse ROM##setup"));
  f.Draw(2);
  // The refused pick must not replace the path, which is why the step still reads OK and Generate
  // still works.
  EXPECT_STREQ(f.m->rom_path, good.c_str());
  EXPECT_TRUE(HasLabel("t.sfc was not used: it holds no SNES cartridge header (map mode, checksum, reset vector), "
                       "so it is not a ROM image."));
  EXPECT_TRUE(HasLabel("OK"));
  ASSERT_TRUE(f.Click("Generate & rebuild\xE2\x80\xA6"));
  EXPECT_EQ(CallsAfterWait(1), 1);
}

TEST(SetupWizard, GenerateWithAVerifiedRomRunsTheJobBehindTheProgressModal) {
  TempDir dir;
  Fixture f;
  s_reports = {{"Generating sources", 0.5f}};
  f.Init(TestRom(dir).c_str());
  // auto_rebuild is not set here, so a usable ROM alone must not start the job.
  EXPECT_EQ(s_generate_calls, 0);
  EXPECT_TRUE(HasLabel("OK"));
  ASSERT_TRUE(f.Click("Generate & rebuild\xE2\x80\xA6"));
  EXPECT_EQ(CallsAfterWait(1), 1);
  EXPECT_TRUE(HasLabel("Setup progress"));
  // The report arrives from the job's thread, so frames are drawn until the model has it, with a
  // limit in case it does not come. The extra frame after the loop puts the new status on screen.
  for (int i = 0; i < 2000 && strcmp(f.m->job_status, "Generating sources") != 0; i++) f.Draw();
  f.Draw();
  EXPECT_TRUE(HasLabel("Generating sources"));
  EXPECT_FLOAT_EQ(f.m->job_progress, 0.5f);
}

// ---- Toolchain page

TEST(SetupWizard, ToolchainPageAsksForDownloadConsentOrAZip) {
  Fixture f;
  f.d.toolchain_step = 1;
  f.d.toolchain_ready_cb = ToolsReady;
  // Comes after the fixture's constructor, which sets it to 1, and before Init, which chooses the
  // first page by it.
  s_tools_ready = 0;
  f.Init(nullptr);
  ASSERT_EQ(f.m->setup_step, 0);
  EXPECT_TRUE(HasLabel("Build tools"));
  EXPECT_EQ(f.m->toolchain_download_ok, 1);
  EXPECT_FALSE(HasLabel("Toolchain zip"));
  // Download starts out ticked. This click takes the consent away, and the zip row appears as the
  // other way to go on.
  ASSERT_TRUE(f.Click("Download latest portable toolchain##tc"));
  EXPECT_EQ(f.m->toolchain_download_ok, 0);
  EXPECT_TRUE(HasLabel("Toolchain zip"));
  EXPECT_TRUE(HasLabel("Needed"));
  EXPECT_TRUE(HasLabel("(none selected)"));
  EXPECT_FALSE(launcher_model_can_advance_toolchain(f.m.get()));
  // The click reaches a disabled button, so no job may start; the tooltip below gives the reason.
  ASSERT_TRUE(f.Click("Next##tc_next"));
  EXPECT_EQ(f.m->job_running, 0);
  ASSERT_TRUE(f.Hover("Next##tc_next"));
  EXPECT_TRUE(HasLabel("Enable automatic download or select a toolchain zip"));
}

// ---- Toolchain page over the rebuild host

namespace fs = std::filesystem;

// Filled by a lambda run once at start-up. It has to be static because the host keeps a pointer to
// it.
SnesDesktopDescriptor s_game = [] {
  SnesDesktopDescriptor d = {};
  d.display_name = "Game";
  d.version = "3.2.2";
  return d;
}();


// A fake zenity that records its arguments and prints answer.
void FakeZenity(const std::string &dir, const std::string &record, const std::string &answer) {
  // Written into the folder that becomes the child's PATH, so a search for zenity finds this
  // script.
  const std::string path = dir + "/zenity";
  // The arguments go to the record one per line, and the answer goes to standard output. Both
  // values are placed in single quotes in the script, so they must not contain one.
  WriteFile(path, "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + record + "'\nprintf '%s\\n' '" +
                      answer + "'\n");
  // Without execute permission the script could not be started.
  chmod(path.c_str(), 0755);
}

// Sets up the rebuild host over a copy of the fixture project and a model
// over its descriptor, in this (child) process.
struct HostedSetup : Fixture {
  std::string root;
  // Fixture's constructor has already run. Everything below changes the environment and globals of
  // the whole process, which is why callers build this inside InChild.
  HostedSetup(const TempDir &dir, const std::string &path) {
    root = dir / "project";
    // A copy, so whatever a test installs or writes stays out of the shared fixture project.
    fs::copy(test_paths::kCodegenProjectDir, root, fs::copy_options::recursive);
    // Settings inherited from the developer's shell could point to a real toolchain or another
    // file dialog, so they are removed.
    for (const char *name : {"TAVREL_TOOLCHAIN_DIR", "TAVREL_TOOLCHAIN_CACHE", "TAVREL_DATA_HOME", "XDG_DATA_HOME",
                             "CMAKE", "PYTHON", "QUILLFEN_BUILD_DIR", "XDG_CURRENT_DESKTOP", "XDG_SESSION_DESKTOP",
                             "RECOMP_UI_BUILTIN_FILE_PICKER"})
      unsetenv(name);
    setenv("QUILLFEN_PROJECT_ROOT", root.c_str(), 1);
    setenv("HOME", (dir / "home").c_str(), 1);
    // PATH holds just the given folder, so programs that are not in it count as missing.
    setenv("PATH", path.c_str(), 1);
    // Must follow the environment changes above, so that switches are read again with the new
    // values.
    env_switch_reset();
    g_host_startup.game = &s_game;
    // Drops the fake jobs that Fixture put in, so the callbacks wired below are the host's own.
    d = RecompLauncherCDescriptor{};
    d.name = "Test Game";
    d.system_name = "SUPER NINTENDO";
    quillfen_codegen_host_autowire(&d, "Test Game");
  }
};

// Labels of every frame drawn while fn runs.
bool SeenWhile(Fixture &f, const std::string &label, const std::function<bool()> &more) {
  bool seen = false;
  // The condition is asked before each frame, and the number of rounds is limited so that a stuck
  // job fails the test instead of hanging it. The callers here use it just to wait and ignore the
  // result.
  for (int i = 0; i < 20000 && more(); i++) {
    f.Draw();
    seen = seen || HasLabel(label);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return seen;
}

TEST(SetupWizard, PickedToolchainZipInstallsAndLeadsToTheMediaPage) {
  TempDir dir;
  const std::string zip = std::string(test_paths::kCodegenFixtureDir) + "/pack.zip", record = dir / "zenity.txt";
  // The folder holds the few programs the child may use; zenity is added to it on the next line.
  const std::string tools = launchertest::ToolsFolder(dir / "tools", {"sh", "tar", "unzip", "python3"});
  FakeZenity(tools, record, zip);
  launchertest::InChild([&] {
    HostedSetup f(dir, tools);
    ASSERT_EQ(f.d.toolchain_step, 1);
    f.Init(nullptr);
    ASSERT_EQ(f.m->setup_step, 0);
    EXPECT_TRUE(HasLabel("Build tools"));
    EXPECT_EQ(f.m->toolchain_download_ok, 1);
    // Unticks the download, which makes the zip row appear.
    ASSERT_TRUE(f.Click("Download latest portable toolchain##tc"));
    EXPECT_TRUE(HasLabel("Needed"));
    EXPECT_TRUE(HasLabel("(none selected)"));
    ASSERT_TRUE(f.Click("Browse zip\xE2\x80\xA6##tc"));
    EXPECT_EQ(std::string(f.m->toolchain_zip_path), zip);
    EXPECT_TRUE(HasLabel("OK"));
    // The recorded arguments show what the dialog was asked for: its title and a filter for zip
    // files.
    const std::string args = launchertest::ReadFile(record);
    EXPECT_NE(args.find("--title=Select cmake-clang-v1 toolchain zip"), std::string::npos) << args;
    EXPECT_NE(args.find("*.zip"), std::string::npos) << args;
    ASSERT_TRUE(f.Click("Next##tc_next"));
    // A small pack may be installed before the frames after the click are done, so either state is
    // accepted here and in the next check.
    EXPECT_TRUE(f.m->job_running || f.m->setup_step == 1);
    EXPECT_TRUE(HasLabel("Installing toolchain from zip\xE2\x80\xA6") || !f.m->job_running);
    SeenWhile(f, "", [&] { return f.m->job_running != 0; });
    f.Draw(3);
    EXPECT_EQ(f.m->setup_step, 1) << f.m->job_error;
    EXPECT_TRUE(HasLabel("Setup required"));
    // Back, then Next: the installed pack is kept.
    ASSERT_TRUE(f.Click("Back"));
    // This time no wait is needed: the step has changed within the frames drawn by the click.
    ASSERT_TRUE(f.Click("Next##tc_next"));
    EXPECT_EQ(f.m->setup_step, 1);
    EXPECT_TRUE(HasLabel("Using existing portable toolchain."));
  });
}

// A zip the install refuses is not left beside a green "OK": after the check
// the row says it was rejected, and a new pick is judged afresh.
TEST(SetupWizard, ARejectedToolchainZipIsNotShownAsOk) {
  TempDir dir;
  const std::string bad = dir / "cmake-clang-v1-broken.zip", record = dir / "zenity.txt";
  // The name ends in .zip but the content is no archive. Picking it still shows OK, so the fault
  // comes to light only in the install.
  WriteFile(bad, "this is not a zip archive\n");
  const std::string tools = launchertest::ToolsFolder(dir / "tools", {"sh", "tar", "unzip", "python3"});
  FakeZenity(tools, record, bad);
  launchertest::InChild([&] {
    HostedSetup f(dir, tools);
    f.Init(nullptr);
    ASSERT_TRUE(f.Click("Download latest portable toolchain##tc"));
    ASSERT_TRUE(f.Click("Browse zip\xE2\x80\xA6##tc"));
    EXPECT_TRUE(HasLabel("OK"));
    ASSERT_TRUE(f.Click("Next##tc_next"));
    SeenWhile(f, "", [&] { return f.m->job_running != 0; });
    f.Draw(3);
    // A failed install keeps the wizard on the tools page.
    EXPECT_EQ(f.m->setup_step, 0);
    EXPECT_NE(f.m->job_error[0], 0) << "the install says why";
    EXPECT_TRUE(HasLabel("Rejected"));
    EXPECT_FALSE(HasLabel("OK"));
    EXPECT_TRUE(HasLabel(f.m->job_error));
    // The same file is picked again. The rejection belongs to the earlier pick, so the row goes
    // back to OK until the next install.
    ASSERT_TRUE(f.Click("Browse zip\xE2\x80\xA6##tc"));
    EXPECT_TRUE(HasLabel("OK"));
    EXPECT_FALSE(HasLabel("Rejected"));
  });
}

TEST(SetupWizard, ToolchainZipPathThatDoesNotFitIsRefused) {
  TempDir dir;
  // 5 + 520 + 4 gives 529 characters. The path is refused as a whole and the field stays empty,
  // since a shortened path would name a different file.
  const std::string long_path = "/tmp/" + std::string(520, 'z') + ".zip", record = dir / "zenity.txt";
  // Just a shell is needed, for the fake zenity script, because no install is started.
  const std::string tools = launchertest::ToolsFolder(dir / "tools", {"sh"});
  FakeZenity(tools, record, long_path);
  launchertest::InChild([&] {
    HostedSetup f(dir, tools);
    f.Init(nullptr);
    ASSERT_TRUE(f.Click("Download latest portable toolchain##tc"));
    ASSERT_TRUE(f.Click("Browse zip\xE2\x80\xA6##tc"));
    EXPECT_EQ(std::string(f.m->toolchain_zip_path), "");
    EXPECT_NE(std::string(f.m->job_error).find("too long"), std::string::npos);
    EXPECT_TRUE(HasLabel("Needed"));
  });
}

// ---- Confirmation prompts of other profiles and the skip-launcher question

TEST(SetupModals, EachPromptOpensAndClosesWithItsFlag) {
  Fixture f;
  // Set before Init, since the model takes its profile from the descriptor.
  f.d.system_name = "PLAYSTATION";
  f.d.bios_used = 1;
  f.d.setup_required = 0;
  f.Init(nullptr);
  // Closes the wizard so that it does not cover the prompts.
  f.m->setup_open = 0;
  LauncherModel *m = f.m.get();
  struct Case {
    const char *title;
    // Points into the model, so a row can raise and read its flag directly; the model must outlive
    // the table.
    uint8_t *flag;
    const char *close;  // a button that clears the flag
  } const kCases[] = {{"Switch BIOS?", &m->bios_confirm_pending, "Cancel"},
                      {"BIOS not ready to Play", &m->bios_play_prompt, "Cancel"},
                      {"Optimize FMV Playback?", &m->pgo_confirm_pending, "Cancel"},
                      {"Apply FMV Timing Opt?", &m->fmv_timing_confirm_pending, "Cancel"},
                      {"Skip the launcher on boot?", &m->skip_confirm_pending, "Cancel"}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.title);
    f.Draw(2);
    // Checked at the start of each round, so a prompt left open by the previous row would also be
    // noticed.
    EXPECT_FALSE(HasLabel(c.title));
    *c.flag = 1;
    f.Draw(3);
    EXPECT_TRUE(HasLabel(c.title));
    // Cleared elsewhere: the prompt closes itself.
    *c.flag = 0;
    f.Draw(3);
    EXPECT_FALSE(HasLabel(c.title));
    // Its own button clears the flag.
    *c.flag = 1;
    f.Draw(3);
    ASSERT_TRUE(f.Click(c.close));
    EXPECT_EQ(*c.flag, 0);
    f.Draw(2);
    EXPECT_FALSE(HasLabel(c.title));
  }
  // Without a chosen disc the switch's first button says why it is off.
  m->bios_confirm_pending = 1;
  f.Draw(3);
  // The button is disabled without a disc, so its reason is read from the tooltip.
  ASSERT_TRUE(f.Hover("Generate & rebuild\xE2\x80\xA6"));
  EXPECT_TRUE(HasLabel("Select a disc image first"));
  m->bios_confirm_pending = 0;
}

TEST(SetupModals, SkipOnBootSetsTheSettingAndClosesThePrompt) {
  Fixture f;
  // With no setup offered the wizard stays away and the prompt is the modal being tested.
  f.d.setup_offered = 0;
  f.Init(nullptr);
  f.m->skip_confirm_pending = 1;
  f.Draw(3);
  ASSERT_TRUE(f.Click("Skip on Boot"));
  EXPECT_EQ(f.m->skip_confirm_pending, 0);
  EXPECT_EQ(f.m->settings.skip_launcher, 1);
  EXPECT_FALSE(HasLabel("Skip the launcher on boot?"));
}

// ---- The setup program end to end

// A project tree whose generator is the project's own and whose CMake
// project builds the stand-in program (it records how it was started) with
// the version file of a finished rebuild; build/ holds an older build.
std::string StubProject(const std::string &tmp) {
  namespace fs = std::filesystem;
  const std::string root = tmp + "/project";
  fs::create_directories(root + "/quillfen");
  // Copied into the temporary tree so that generating does not write to the source folders.
  fs::copy(std::string(test_paths::kCodegenProjectDir) + "/recomp", root + "/recomp", fs::copy_options::recursive);
  fs::copy_file(std::string(test_paths::kSourceDir) + "/quillfen/quillfen_cli.py", root + "/quillfen/quillfen_cli.py");
  fs::copy_file(std::string(test_paths::kSourceDir) + "/tests/fixtures/handoff_standin.c", root + "/stub.c");
  // The step after the build writes the version file beside the program, as a finished rebuild
  // does, and is given the path of the failure marker.
  WriteFile(root + "/CMakeLists.txt",
            "cmake_minimum_required(VERSION 3.16)\nproject(stub C)\n"
            "add_executable(TessalineQuillfen stub.c)\n"
            "add_custom_command(TARGET TessalineQuillfen POST_BUILD COMMAND ${CMAKE_COMMAND}\n"
            "  -DOUT=$<TARGET_FILE:TessalineQuillfen>.build-version -DVERSION=3.2.2\n"
            "  -DMARKER=${CMAKE_BINARY_DIR}/quillfen_rebuild_failed.txt\n"
            "  -P " + std::string(test_paths::kSourceDir) + "/cmake/write_build_version.cmake)\n");
  fs::create_directories(root + "/build");
  fs::copy_file(std::string(test_paths::kCodegenFixtureDir) + "/TessalineQuillfen", root + "/build/TessalineQuillfen");
  // Older than the 3.2.2 that the CMake project writes, so the existing build does not count as
  // current.
  WriteFile(root + "/build/TessalineQuillfen.build-version", "3.2.1\n");
  return root;
}

TEST(SetupWizard, SetupProgramGeneratesRebuildsAndRelaunches) {
  REQUIRE_X_SERVER();
  TempDir tmp;
  const std::string root = StubProject(tmp.path());
  const std::string rom = testdata::TestRom("busy"), labels = tmp / "labels.txt", shot = tmp / "busy.png",
                    record = tmp / "record.txt";
  rebuilt::Program setup(test_paths::kSetupProgram);
  // Remembers the ROM beside the setup program, so the wizard opens with a usable image and no
  // file dialog is needed.
  WriteFile(setup.path("rom.cfg"), rom + "\n");
  // The script hovers over the progress text, takes a picture and then waits without a quit step.
  // The run therefore has to end by the program's own relaunch.
  const rebuilt::Result r = setup.Run(
      {"--launcher"},
      {"QUILLFEN_PROJECT_ROOT=" + root, "ZEZ_LABEL_LOG=" + labels, "QUILLFEN_TEST_RECORD=" + record,
       "ZEZ_SCRIPT=hoverlabel:Please wait \xE2\x80\x94 %s is working. Do not close this window.;shot:" + shot +
           ";wait:1000000",
       "QUILLFEN_NO_FRAME_SKIP=1", "SDL_AUDIODRIVER=dummy"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  // The leading line break lets the first label match like the others: the search below wants a
  // whole line, so "OK" is not found inside a longer label.
  const std::string seen = "\n" + launchertest::ReadFile(labels);
  for (const char *label : {"Setup required", "1. ROM image", "OK", "2. Generate C sources & rebuild",
                            "Please wait \xE2\x80\x94 %s is working. Do not close this window.",
                            "Please wait \xE2\x80\x94 Tessaline is working. Do not close this window."})
    EXPECT_NE(seen.find(std::string("\n") + label + "\n"), std::string::npos) << label << "\n" << seen;
  EXPECT_EQ(r.err.find("[dbg] label not found"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("[dbg] shot -> " + shot), std::string::npos) << r.err;
  // Started once, by itself.
  const std::string log = launchertest::ReadFile(root + "/build/quillfen_rebuild.log");
  // Counts the heading that opens a generate run in the log; a second one would mean that the job
  // was started twice.
  size_t starts = 0;
  for (size_t at = log.find("==== quillfen generate ===="); at != std::string::npos;
       at = log.find("==== quillfen generate ====", at + 1))
    starts++;
  EXPECT_EQ(starts, 1u) << log;
  const std::string started = "arg=" + root + "/build/TessalineQuillfen\narg=--launcher\n";
  EXPECT_EQ(launchertest::ReadFile(record).substr(0, started.size()), started);
  // The ROM choice has to reach the new program's folder, or its launcher would open without one.
  EXPECT_EQ(launchertest::ReadFile(root + "/build/rom.cfg"), rom + "\n");
}

// The rebuilt program's own launcher (no wizard) under a real X server: the
// footer's tick opens the prompt; its answer reaches config.ini, or nothing
// changes.
TEST(SetupModals, SkipLauncherPromptInTheRebuiltProgram) {
  REQUIRE_X_SERVER();
  const std::string kBefore = "[General]\nSkipLauncher = 0\n";
  for (const char *button : {"Skip on Boot", "Cancel"}) {
    SCOPED_TRACE(button);
    rebuilt::Program program;
    // The launcher writes its whole config.ini when it closes.
    program.WriteConfig(kBefore);
    // This first run lets the launcher write its complete config.ini. Compared with the two lines
    // of kBefore, even a cancelled prompt would appear to have changed the file.
    ASSERT_TRUE(program.Run({"--launcher"}, {"ZEZ_SCRIPT=wait:3;quit", "SDL_AUDIODRIVER=dummy"}).exited);
    const std::string before = launchertest::ReadFile(program.path("config.ini"));
    const rebuilt::Result r = program.Run(
        {"--launcher"}, {"ZEZ_SCRIPT=wait:3;clicklabel:Skip launcher on boot;hoverlabel:Skip the launcher on boot?;"
                         "clicklabel:" + std::string(button) + ";wait:3;quit",
                         "QUILLFEN_NO_FRAME_SKIP=1", "SDL_AUDIODRIVER=dummy"});
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.err.find("[dbg] label not found"), std::string::npos) << r.err;
    const std::string after = launchertest::ReadFile(program.path("config.ini"));
    if (std::string(button) == "Cancel") {
      // Equality of the whole file shows that cancelling touched no other setting either.
      EXPECT_EQ(after, before);
    } else {
      const size_t general = after.find("[General]");
      ASSERT_NE(general, std::string::npos) << after;
      // Limits the search to the [General] section. If no section follows, next is npos, and
      // substr stops at the end of the text.
      const size_t next = after.find("\n[", general);
      EXPECT_NE(after.substr(general, next - general).find("SkipLauncher = 1\n"), std::string::npos) << after;
    }
  }
}

}  // namespace
