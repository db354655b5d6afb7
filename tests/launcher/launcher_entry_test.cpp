// The launcher entry's starts that open no window (the picker self-test and
// the netplay hand-off), its status file and its launcher-window.ini.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/atomic_file.h"
#include "host/host_hooks.h"
#include "launcher/launcher_ng_capi.h"
#include "launcher_test_util.h"
#include "support/launcher_test_host.h"

namespace {

using launcherhost::FakeNetplay;
using launchertest::InChild;
using launchertest::ReadFile;
using launchertest::ScopedEnv;
using launchertest::TempDir;
using launchertest::WriteFile;

TEST(LauncherEntry, WindowFileSitsBesideTheConfigAndTakesOnlyWholeSizes) {
  char path[1100];
  struct PathCase {
    const char *config, *want;
  } const kPaths[] = {{"/a/b/config.ini", "/a/b/launcher-window.ini"},
                      {"C:\\g\\config.ini", "C:\\g\\launcher-window.ini"},
                      {"config.ini", "launcher-window.ini"}};
  for (const PathCase &c : kPaths) {
    // path has no contents before the first success, so a failure must stop the test before the
    // comparison reads it.
    ASSERT_EQ(launcher_window_ini_path(c.config, path, sizeof(path)), 1) << c.config;
    EXPECT_STREQ(path, c.want);
  }
  EXPECT_EQ(launcher_window_ini_path("", path, sizeof(path)), 0);
  // The answer would be 1004 + 1 + 19 = 1024 characters. That fits the 1100 bytes given, so the
  // refusal comes from a tighter limit inside the function.
  EXPECT_EQ(launcher_window_ini_path((std::string(1004, 'd') + "/config.ini").c_str(), path, sizeof(path)), 0);

  TempDir dir;
  const std::string ini = dir / "launcher-window.ini";
  // A file counts only when both sizes are whole numbers in range: 199 and 16385 are refused. A
  // trailing blank or carriage return is allowed, a trailing letter is not, and a key must start
  // its line. When a key repeats, the last value wins, so 900 followed by 1000 reads as 1000.
  struct Case {
    const char *text;
    int ok, w, h;
  } const kCases[] = {
      {"logical_width=1200\nlogical_height=abc\n", 0, 0, 0},
      {"logical_width=199\nlogical_height=700\n", 0, 0, 0},
      {"logical_width=16385\nlogical_height=700\n", 0, 0, 0},
      {"logical_width=640 \nlogical_height=700\r\n", 1, 640, 700},
      {"logical_width=640x\nlogical_height=700\n", 0, 0, 0},
      {"# c\nlogical_width=900\nlogical_height=700\nlogical_width=1000\n", 1, 1000, 700},
      {" logical_width=900\nlogical_height=700\n", 0, 0, 0},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.text);
    WriteFile(ini, c.text);
    // The zeros expose a half-read size: in the first case the width 1200 is good but the height
    // is not, and w must still be 0.
    int w = 0, h = 0;
    EXPECT_EQ(launcher_window_ini_read(ini.c_str(), &w, &h), c.ok);
    EXPECT_EQ(w, c.w);
    EXPECT_EQ(h, c.h);
  }
  // A window 150 high leaves the file as it was; a good size rewrites it.
  WriteFile(ini, "keep\n");
  EXPECT_EQ(launcher_window_ini_write(ini.c_str(), 1000, 150), 0);
  EXPECT_EQ(ReadFile(ini), "keep\n");
  // Rewritten through a temporary file renamed over it, so a crash leaves
  // the old size or the new one.
  static int s_steps;
  // The hook lambda has no captures, so the variable it fills must be static. It is reset here
  // because a static keeps its value when the test is repeated in one process.
  s_steps = 0;
  atomic_file_set_step_hook([](int step) { s_steps |= 1 << step; });
  EXPECT_EQ(launcher_window_ini_write(ini.c_str(), 1000, 700), 1);
  atomic_file_set_step_hook(nullptr);
  // Each step sets the bit of its number, and 0x1e is bits 1 to 4, so steps 1, 2, 3 and 4 must all
  // have run; other bits are ignored.
  EXPECT_EQ(s_steps & 0x1e, 0x1e);
  EXPECT_EQ(ReadFile(ini), "# Launcher dimensions in logical UI units.\nlogical_width=1000\nlogical_height=700\n");
}

TEST(LauncherEntry, PickerSelfTestAnswersTwoWithoutAWindow) {
  TempDir dir;
  // With PATH pointing at an empty folder no dialog program can be found, which is what makes
  // native_available 0 even on a machine that has one.
  ScopedEnv selftest("RECOMP_UI_PICKER_SELFTEST", "1"), path("PATH", dir.path().c_str()),
      display("DISPLAY", nullptr);
  const std::string out = InChild([] {
    launcherhost::TestHost host;
    EXPECT_EQ(host.Run(), 2);
  });
  EXPECT_NE(out.find("[picker-selftest] native_available=0"), std::string::npos) << out;
  EXPECT_EQ(out.find("[launcher] SDL runtime"), std::string::npos) << out;
}

TEST(LauncherEntry, NetplayHandOffFailsWithItsReasonInTheStatusFile) {
  TempDir dir;
  const std::string record = dir / "x";
  WriteFile(record, "{}");
  const char kReason[] = "this build of the game cannot start a match it did not negotiate itself; update the game";
  ScopedEnv launch("RECOMP_NETPLAY_LAUNCH", record.c_str()), display("DISPLAY", nullptr);
  const std::string out = InChild([&] {
    launcherhost::TestHost host;
    host.settings.netplay_launch.valid = 1;
    EXPECT_EQ(host.Run("game.sfc"), 1);
    // The variable is taken out of the environment even on failure, so a second start in the same
    // process would not see it. That is why it is set again before the next call.
    EXPECT_EQ(getenv("RECOMP_NETPLAY_LAUNCH"), nullptr);
    // Without a descriptor too.
    setenv("RECOMP_NETPLAY_LAUNCH", record.c_str(), 1);
    EXPECT_EQ(recomp_launcher_run_window(nullptr, nullptr, nullptr, ".", nullptr, nullptr, 0), 1);
  });
  EXPECT_NE(out.find(std::string("netplay handoff: ") + kReason + "\n"), std::string::npos) << out;
  EXPECT_EQ(ReadFile(record + ".status"), std::string("{\"ok\":false,\"why\":\"") + kReason + "\"}\n");
}

// A launcher whose table accepts launch records: the record read whole,
// accepted, settled and cleared for the match, or the step that refused it.
struct HandOff {
  TempDir dir;
  std::string record = dir / "match.rec";
  launcherhost::TestHost host;
  // These defaults make the whole chain succeed. A test breaks one link by changing a field before
  // Run, which sets the variable anew since a run consumes it.
  HandOff() {
    host.netplay.InstallLaunchRecordSlot();
    host.netplay.launch.valid = 1;
    host.netplay.launch.session_id = 77;
    host.netplay.launch.local_slot = 1;
    host.netplay.launch_pending = 1;
    host.mods.clear_for_match = [] { return 1; };
  }
  // The result, with stderr in err.
  int Run(std::string *err) {
    setenv("RECOMP_NETPLAY_LAUNCH", record.c_str(), 1);
    testing::internal::CaptureStderr();
    const int r = host.Run("/roms/game.sfc");
    *err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(getenv("RECOMP_NETPLAY_LAUNCH"), nullptr);
    return r;
  }
};

TEST(LauncherEntry, AcceptedRecordIsSettledClearedAndHandedOn) {
  // 4 << 20 is 4194304 bytes, the largest record accepted; the refusal test uses one byte more.
  for (const size_t size : {size_t{40}, size_t{4} << 20}) {
    SCOPED_TRACE(size);
    HandOff h;
    // The prefix is 11 characters, so the text is exactly size bytes: 11 + 29 for 40. Comparing it
    // whole below catches a read that stops early.
    const std::string text = "session=77;" + std::string(size - 11, 'r');
    WriteFile(h.record, text);
    std::string err;
    EXPECT_EQ(h.Run(&err), 0);
    EXPECT_EQ(h.host.netplay.records, std::vector<std::string>{text});
    EXPECT_EQ(h.host.mods.clears, std::vector<std::string>{"/roms/game.sfc"});
    EXPECT_EQ(h.host.netplay.clear_launch_calls, 1);
    EXPECT_EQ(h.host.settings.netplay_launch.valid, 1);
    EXPECT_EQ(h.host.settings.netplay_launch.session_id, 77u);
    EXPECT_STREQ(h.host.rom_out, "/roms/game.sfc");
    EXPECT_NE(err.find("netplay handoff: " + h.record + " -> session 77, slot 1\n"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(h.record + ".status"), "{\"ok\":true}\n");
  }
}

// Rows break one step at a time. The checks at the end give the order: the accept slot and the
// file come before the record is handed over, then settling, then clearing the mods. A refusal
// returns 1, leaves the settings without a valid match and writes the same reason to stderr and to
// the status file.
TEST(LauncherEntry, EachRefusedStepNamesItsReason) {
  enum Break { kNone, kEmpty, kTooLarge, kMissing, kRefused, kRefusedSilently, kUnsettled, kUnsettledSilently,
               kModsUncleared, kNoAcceptSlot };
  struct Case {
    Break brk;
    const char *why;  // "%s" stands for the record's path
  } const kCases[] = {
      {kEmpty, "the launch record %s is empty or too large"},
      {kTooLarge, "the launch record %s is empty or too large"},
      {kMissing, "cannot read the launch record %s"},
      {kRefused, "made for another build"},
      {kRefusedSilently, "the game refused the launch record"},
      {kUnsettled, "the game could not settle the match: peer_disconnected"},
      {kUnsettledSilently, "the game could not settle the match"},
      {kModsUncleared, "the game's mods could not be cleared for the match"},
      {kNoAcceptSlot, "this build of the game cannot start a match it did not negotiate itself; update the game"},
  };
  for (const Case &c : kCases) {
    HandOff h;
    const size_t size = c.brk == kEmpty ? 0 : c.brk == kTooLarge ? (size_t{4} << 20) + 1 : 12;
    if (c.brk != kMissing) WriteFile(h.record, std::string(size, 'r'));
    FakeNetplay &n = h.host.netplay;
    if (c.brk == kRefused || c.brk == kRefusedSilently) n.accept_result = 1;
    if (c.brk == kRefused) n.accept_reason = "made for another build";
    if (c.brk == kUnsettled || c.brk == kUnsettledSilently) n.launch.valid = 0;
    if (c.brk == kUnsettled) n.last_error = "peer_disconnected";
    if (c.brk == kModsUncleared) h.host.mods.clear_for_match = [] { return 0; };
    if (c.brk == kNoAcceptSlot) n.table.cb_accept_launch_record = nullptr;
    char why[1200];
    snprintf(why, sizeof(why), c.why, h.record.c_str());
    SCOPED_TRACE(why);
    std::string err;
    EXPECT_EQ(h.Run(&err), 1);
    EXPECT_NE(err.find(std::string("netplay handoff: ") + why + "\n"), std::string::npos) << err;
    EXPECT_EQ(ReadFile(h.record + ".status"), std::string("{\"ok\":false,\"why\":\"") + why + "\"}\n");
    EXPECT_EQ(h.host.settings.netplay_launch.valid, 0);
    EXPECT_EQ(n.clear_launch_calls, 0);
    EXPECT_STREQ(h.host.rom_out, "");
    // Steps after a refusal are not taken.
    EXPECT_EQ(n.records.empty(), c.brk == kEmpty || c.brk == kTooLarge || c.brk == kMissing || c.brk == kNoAcceptSlot);
    // A failed clear was still attempted, so it counts as one; the other refusals never get that
    // far.
    EXPECT_EQ(h.host.mods.clears.size(), c.brk == kModsUncleared ? 1u : 0u);
  }
}

TEST(LauncherEntry, StatusFileEscapesQuotesAndBackslashesAndBlanksControls) {
  TempDir dir;
  const std::string record = dir / "r";
  // A raw tab or newline is not allowed inside a JSON string, so both become a blank; the final
  // newline is the blank before the closing quote.
  handoff_status(record.c_str(), 0, "a \"q\" \\ b\tc\n");
  EXPECT_EQ(ReadFile(record + ".status"), "{\"ok\":false,\"why\":\"a \\\"q\\\" \\\\ b c \"}\n");
  handoff_status(record.c_str(), 1, nullptr);
  EXPECT_EQ(ReadFile(record + ".status"), "{\"ok\":true}\n");
  handoff_status("", 0, "x");  // no file, no crash

  // The peer polls for the file: it appears whole, at a rename.
  static std::string s_status_path;
  static std::vector<std::string> s_at_rename;
  s_status_path = record + ".status";
  s_at_rename.clear();
  // A read at step 3 must already find the full text, so a polling peer that sees the file can
  // parse it at once.
  atomic_file_set_step_hook([](int step) {
    if (step == 3) s_at_rename.push_back(ReadFile(s_status_path));
  });
  handoff_status(record.c_str(), 0, "late");
  atomic_file_set_step_hook(nullptr);
  EXPECT_EQ(s_at_rename, (std::vector<std::string>{"{\"ok\":false,\"why\":\"late\"}\n"}));

  // A status that cannot be written is said so.
  testing::internal::CaptureStderr();
  handoff_status((dir / "missing/r").c_str(), 1, nullptr);
  const std::string err = testing::internal::GetCapturedStderr();
  // The check covers the start of the line alone; what follows the last colon is left open.
  EXPECT_EQ(err.rfind("netplay handoff: cannot write " + (dir / "missing/r.status") + ": ", 0), 0u) << err;

  char buf[8] = "old";
  EXPECT_EQ(recomp_launcher_relaunch_exe(buf, sizeof(buf)), 0);
}

}  // namespace
