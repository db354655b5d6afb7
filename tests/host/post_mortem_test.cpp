// The exit report, the fatal-error path and the crash handler.
#include "host/post_mortem.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host/host_main.h"
#include "host/host_report.h"
#include "host_test_env.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "support/child.h"

namespace {

namespace fs = std::filesystem;
using hostenv::ReadFile;
using hostenv::ScopedCwd;
using hostenv::TempDir;

// With exceptions turned off, text that is not valid JSON gives a discarded value, which the tests
// check before they read members.
nlohmann::json ReadReport(const std::string &dir) {
  return nlohmann::json::parse(ReadFile(dir + "/last_run_report.json"), nullptr, false);
}

int CountCopies(const std::string &dir) {
  int n = 0;
  // rfind with position 0 looks only at the start of the name, so this is a prefix test.
  for (const auto &e : fs::directory_iterator(dir)) n += e.path().filename().string().rfind("crash_report_", 0) == 0;
  return n;
}

// Escaping stops once the output has reached its size less 6, the length of the longest escape:
// 122 for 128 bytes, 250 for 256. An escape begun at 121 ends at 127 at most, which leaves room
// for the terminator.
TEST(PostMortemEscape, RulesAndLimits) {
  struct Case {
    const char *name;
    std::string in;
    size_t size;
    std::string want;
  } cases[] = {
      {"quote and newline", "a\"b\nc", 128, "a\\\"b\\nc"},
      {"tab, return, backslash", "\t\r\\", 128, "\\t\\r\\\\"},
      {"other control bytes", std::string("\x01\x1f", 2), 128, "\\u0001\\u001f"},
      {"bytes from 0x7f up are copied", "\x7f\xc3\xa9", 128, "\x7f\xc3\xa9"},
      {"a plain reason keeps 122 characters", std::string(200, 'r'), 128, std::string(122, 'r')},
      {"a plain name keeps 250 characters", std::string(300, 'n'), 256, std::string(250, 'n')},
      {"an escape at the limit is written whole", std::string(121, 'a') + "\"" + "zz", 128,
       std::string(121, 'a') + "\\\""},
      {"a control byte at the limit is written whole", std::string(121, 'a') + "\x02", 128,
       std::string(121, 'a') + "\\u0002"},
      {"null reads as empty", "", 128, ""},
  };
  for (const Case &c : cases) {
    // Filled with a visible character, so the text read back can only end where the call put its
    // terminator.
    std::vector<char> out(c.size, '#');
    size_t n = post_mortem_json_escape(c.in.c_str(), out.data(), out.size());
    EXPECT_EQ(std::string(out.data()), c.want) << c.name;
    EXPECT_EQ(n, c.want.size()) << c.name;
    EXPECT_LT(n, c.size) << c.name;
  }
  char out[8] = "x";
  // The table's std::string cannot hold a null pointer, so null is passed here. The buffer starts
  // non-empty to show that the call writes the terminator.
  EXPECT_EQ(post_mortem_json_escape(nullptr, out, sizeof(out)), 0u);
  EXPECT_STREQ(out, "");
}

// The report of a running game: registers, work RAM and the recompiled stack.
class PostMortemReport : public testing::Test {
 protected:
  // The machine state lives in globals shared by the whole test program. The tests also point the
  // stack at their own strings, so the old pointers have to be put back afterwards.
  void SetUp() override {
    saved_cpu_ = g_cpu;
    memcpy(saved_stack_, g_recomp_stack, sizeof(saved_stack_));
    saved_top_ = g_recomp_stack_top;
    saved_last_ = g_last_recomp_func;
  }
  void TearDown() override {
    g_cpu = saved_cpu_;
    memcpy(g_recomp_stack, saved_stack_, sizeof(saved_stack_));
    g_recomp_stack_top = saved_top_;
    g_last_recomp_func = saved_last_;
    // Work RAM is zeroed, not restored: it is not saved in SetUp.
    memset(g_ram, 0, sizeof(g_ram));
  }
  CpuState saved_cpu_;
  const char *saved_stack_[kRecompStackMax];
  int saved_top_;
  const char *saved_last_;
};

TEST_F(PostMortemReport, HoldsTheMachineState) {
  // Static, because g_recomp_stack keeps bare pointers into these strings.
  static std::vector<std::string> names;
  names.clear();
  for (int i = 0; i < kRecompStackMax; i++) names.push_back("func_" + std::to_string(i));
  // A separate loop, because the vector may move its strings while it grows. The pointers are
  // taken only when all the names are in place.
  for (int i = 0; i < kRecompStackMax; i++) g_recomp_stack[i] = names[i].c_str();
  g_recomp_stack[5] = nullptr;
  g_recomp_stack_top = 70;  // six calls deeper than the stack holds
  g_last_recomp_func = "odd \"name\"\\\n";
  g_cpu.A = 0x1234;
  g_cpu.S = 0x01FF;
  g_cpu.DB = 0x7E;
  g_cpu.P = 0x34;
  g_cpu.m = 1;
  g_cpu.x = 0;
  g_cpu.e = 1;
  for (int i = 0; i < 16; i++) g_ram[0x100 + i] = (uint8_t)(i + 1);
  // Work RAM begins at 7E:0000, so 7F:8000 is offset 0x18000. Only bytes 0 and 3 are set, which
  // shows that the report reads four bytes in order.
  g_ram[0x18000] = 0xAB;
  g_ram[0x18003] = 0xCD;

  TempDir dir;
  // Declared after the folder, so it is destroyed first and the process has left the folder before
  // that is removed.
  ScopedCwd cwd(dir.path());
  const std::string reason = "left \"early\"\n\tnow";
  recomp_post_mortem_dump(reason.c_str(), 0);
  nlohmann::json r = ReadReport(dir.path());
  ASSERT_FALSE(r.is_discarded()) << ReadFile(dir / "last_run_report.json");
  EXPECT_EQ(r["reason"], reason);
  // A UTC time such as YYYY-MM-DDTHH:MM:SSZ has 20 characters.
  EXPECT_TRUE(r["timestamp"].get<std::string>().size() == 20 && r["timestamp"].get<std::string>().back() == 'Z')
      << r["timestamp"];
  EXPECT_TRUE(r["seh"].is_null());
  EXPECT_EQ(r["cpu"]["A"], 0x1234);
  EXPECT_EQ(r["cpu"]["S"], 0x01FF);
  EXPECT_EQ(r["cpu"]["DB"], 0x7E);
  EXPECT_EQ(r["cpu"]["P"], 0x34);
  EXPECT_EQ(r["cpu"]["m_flag"], 1);
  EXPECT_EQ(r["cpu"]["x_flag"], 0);
  EXPECT_EQ(r["cpu"]["emulation"], 1);
  std::vector<int> mode(16);
  for (int i = 0; i < 16; i++) mode[i] = i + 1;
  EXPECT_EQ(r["wram"]["GameMode_0100"].get<std::vector<int>>(), mode);
  EXPECT_EQ(r["wram"]["init_sig_7F8000"].get<std::vector<int>>(), (std::vector<int>{0xAB, 0, 0, 0xCD}));
  const std::pair<const char *, size_t> sizes[] = {{"DP_0080", 32}, {"DP_low_0000", 32}, {"sprite_type_009E", 12},
                                                   {"sprite_status_14C8", 12}, {"player_state_1925", 32}};
  for (const auto &s : sizes) EXPECT_EQ(r["wram"][s.first].size(), s.second) << s.first;
  // The true depth is reported, although only 64 names can be listed.
  EXPECT_EQ(r["recomp_stack"]["top"], 70);
  EXPECT_EQ(r["recomp_stack"]["last_func"], "odd \"name\"\\\n") << "the last routine's name is escaped too";
  std::vector<std::string> frames = r["recomp_stack"]["frames"];
  ASSERT_EQ(frames.size(), 64u) << "only the innermost 64";
  EXPECT_EQ(frames.front(), "func_63") << "innermost first";
  EXPECT_EQ(frames.back(), "func_0");
  // Entry 5 counted from the outermost call is number 58 when the innermost comes first.
  EXPECT_EQ(frames[63 - 5], "?") << "a missing name";
  EXPECT_EQ(r["threads"].size(), 0u);
  EXPECT_TRUE(r.contains("breadcrumbs") && r.contains("trace_recent") && r.contains("status"));
}

TEST_F(PostMortemReport, LongNamesAreCut) {
  // Static for the same reason as above: the globals hold only its address.
  static const std::string long_name(300, 'x');
  g_recomp_stack[0] = long_name.c_str();
  g_recomp_stack_top = 1;
  g_last_recomp_func = long_name.c_str();
  TempDir dir;
  ScopedCwd cwd(dir.path());
  // The reason is cut at 122 characters and the names at 250, the two limits that the escape test
  // shows for 128 and 256 bytes.
  recomp_post_mortem_dump(std::string(200, 'r').c_str(), 0);
  nlohmann::json r = ReadReport(dir.path());
  ASSERT_FALSE(r.is_discarded());
  EXPECT_EQ(r["reason"], std::string(122, 'r'));
  EXPECT_EQ(r["recomp_stack"]["frames"][0], std::string(250, 'x'));
  EXPECT_EQ(r["recomp_stack"]["last_func"], std::string(250, 'x'));
}

TEST_F(PostMortemReport, GameSectionAndUnwritableFolder) {
  TempDir dir;
  {
    ScopedCwd cwd(dir.path());
    // The section writes a whole member with its trailing comma straight into the JSON. Parsing
    // the result checks that it fits between its neighbours.
    recomp_post_mortem_set_game_section([](FILE *f) { fputs("  \"game\": {\"stage\": 3},\n", f); });
    recomp_post_mortem_dump("atexit", 0);
    // The section is a process-wide setting, so it is taken off before the next dump.
    recomp_post_mortem_set_game_section(nullptr);
    nlohmann::json r = ReadReport(dir.path());
    ASSERT_FALSE(r.is_discarded());
    EXPECT_EQ(r["game"]["stage"], 3);
  }

  // The working folder is gone: nothing can be written there.
  const std::string gone = dir / "gone";
  fs::create_directory(gone);
  ScopedCwd cwd(gone);
  // A process may remove the folder it stands in on POSIX systems. Creating a file there then
  // fails with ENOENT, whose text is in the expected message.
  fs::remove(gone);
  testing::internal::CaptureStderr();
  recomp_post_mortem_dump("atexit", 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[post_mortem] cannot write last_run_report.json: No such file or directory\n");
}

// The report of a child working in dir (umask 022): at its exit, or after a
// crash.
ChildResult ReportIn(const TempDir &dir, bool crash) {
  // The alarm, the umask, the working folder and the crash handler all belong to a whole process,
  // so they are set in a child and do not touch the test program.
  return RunInChild([&] {
    alarm(10);  // a report that waits on a FIFO ends here
    // Makes the usual mode of a new file predictable: 0666 without 022 is 0644.
    umask(022);
    if (chdir(dir.path().c_str()) != 0) _exit(9);
    host_report_set_output_directory(dir.path().c_str());
    if (crash) {
      HostInstallCrashHandler();
      // The handler ends the process, so the dump below runs only in the case without a crash.
      raise(SIGSEGV);
    }
    recomp_post_mortem_dump("atexit", 0);
  });
}

// Something other than a regular file at the report's name is neither waited
// on nor replaced: the report goes beside it, at the exit and after a crash.
TEST(PostMortemTarget, AFifoOrFolderAtTheNameSendsTheReportBesideIt) {
  const std::string kAside =
      "[post_mortem] last_run_report.json is not a regular file; the report is written to last_run_report.alt.json\n";
  struct Case {
    const char *name;
    bool fifo;        // else a folder
    bool both;        // the other name too
    bool crash;
    std::string err;  // the report's lines on stderr
  } cases[] = {
      {"a FIFO at the exit", true, false, false, kAside},
      {"a folder at the exit", false, false, false, kAside},
      {"a FIFO after a crash", true, false, true, kAside},
      {"both names taken", false, true, false,
       "[post_mortem] cannot write last_run_report.json: neither it nor last_run_report.alt.json is a regular file\n"},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string report = dir / "last_run_report.json";
    if (c.fifo)
      ASSERT_EQ(mkfifo(report.c_str(), 0600), 0);
    else
      fs::create_directory(report);
    if (c.both) fs::create_directory(dir / "last_run_report.alt.json");
    ChildResult r = ReportIn(dir, c.crash);
    // A child ended by the alarm was killed by a signal and did not exit. A crash still counts as
    // an exit, since the handler turns it into an exit status.
    ASSERT_TRUE(r.exited) << "the report did not finish\n" << r.out;
    EXPECT_NE(r.out.find(c.err), std::string::npos) << r.out;
    struct stat st;
    // lstat looks at the name itself and does not follow a link, so a replaced entry would be
    // noticed.
    ASSERT_EQ(lstat(report.c_str(), &st), 0);
    EXPECT_TRUE(c.fifo ? S_ISFIFO(st.st_mode) : S_ISDIR(st.st_mode)) << "left as it was";
    // With both names taken there is no report to read.
    if (c.both) continue;
    nlohmann::json j = nlohmann::json::parse(ReadFile(dir / "last_run_report.alt.json"), nullptr, false);
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["reason"], c.crash ? "signal" : "atexit");
    EXPECT_EQ(CountCopies(dir.path()), c.crash ? 1 : 0) << "the copy is made from the report beside the name";
  }
}

// An old report of mode 000 does not pass that mode on: the new report, at
// the exit or after a crash, gets the usual mode, and stderr says so; a
// readable old mode is kept without a word.
TEST(PostMortemTarget, AnOldReportItsOwnerCannotReadGivesUpItsMode) {
  const std::string kNotice =
      "[post_mortem] last_run_report.json had mode 0000, which its owner cannot read; the new report has the "
      "usual mode\n";
  struct Case {
    const char *name;
    mode_t old_mode;
    bool crash;
    mode_t want;
  } cases[] = {
      {"mode 000 at the exit", 0, false, 0644},
      {"mode 000 after a crash", 0, true, 0644},
      {"mode 0600 at the exit", 0600, false, 0600},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const std::string report = dir / "last_run_report.json";
    hostenv::WriteFile(report, "{}\n");
    // Set after the file is written, as mode 000 would keep an ordinary user from opening it.
    ASSERT_EQ(chmod(report.c_str(), c.old_mode), 0);
    ChildResult r = ReportIn(dir, c.crash);
    // Checks both directions: the notice must appear for mode 000 and must be absent for 0600.
    EXPECT_EQ(r.out.find(kNotice) != std::string::npos, c.old_mode == 0) << r.out;
    struct stat st;
    ASSERT_EQ(stat(report.c_str(), &st), 0);
    // Masks off the file type and leaves only the permission bits.
    EXPECT_EQ(st.st_mode & 07777, c.want);
    nlohmann::json j = ReadReport(dir.path());
    ASSERT_FALSE(j.is_discarded()) << r.out;
    EXPECT_EQ(j["reason"], c.crash ? "signal" : "atexit");
  }
}

// ---------------------------------------------------------------- fatal errors and crashes

TEST(PostMortemDie, PrintsAndLeavesAReportWithACopy) {
  // Made in the parent, so the folder outlives the child that EXPECT_EXIT runs and its report can
  // be read afterwards.
  TempDir dir;
  EXPECT_EXIT(
      {
        setenv("SDL_VIDEODRIVER", "dummy", 1);
        if (chdir(dir.path().c_str()) != 0) _exit(9);
        atexit(post_mortem_atexit);
        Die("unable to load rom");
      },
      testing::ExitedWithCode(1), "Error: unable to load rom\n");
  nlohmann::json r = ReadReport(dir.path());
  ASSERT_FALSE(r.is_discarded());
  // Die leaves through exit, so the report is written by the atexit hook and carries that reason.
  // The message is in its own member, and a copy is kept as after a crash.
  EXPECT_EQ(r["reason"], "atexit");
  EXPECT_EQ(r["fatal"], "unable to load rom");
  EXPECT_EQ(CountCopies(dir.path()), 1);
}

// Recursion deep enough to run off the stack.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Winfinite-recursion"
int Overflow(int depth) {
  // Makes each call use at least 4 KiB of stack, and volatile keeps the array from being removed.
  volatile char pad[4096];
  pad[0] = (char)depth;
  // Reading the array after the call keeps this from being a tail call, which could become a loop
  // that never fills the stack.
  return Overflow(depth + 1) + pad[0];
}
#pragma GCC diagnostic pop

TEST(PostMortemCrash, EveryCrashEndsWithStatusAndReport) {
  struct Case {
    const char *name;
    void (*crash)();
    // 128 plus the signal number: SIGSEGV is 11 and gives 139, SIGABRT is 6 and gives 134. The
    // process exits with this status and is not killed by the signal.
    int status;
    bool report;
  } cases[] = {
      {"SIGSEGV", [] { raise(SIGSEGV); }, 139, true},
      {"abort", [] { abort(); }, 134, true},
      {"a stack overflow runs the handler on its own stack", [] { Overflow(0); }, 139, true},
      // The crash line reads the bad name and faults inside the handler:
      // the re-entry guard ends the process with the first signal's status.
      {"a fault inside the handler", [] { g_last_recomp_func = (const char *)16; raise(SIGSEGV); }, 139, false},
  };
  for (const Case &c : cases) {
    // A new folder for each case, so exactly one copy is expected in it.
    TempDir dir;
    EXPECT_EXIT(
        {
          if (chdir(dir.path().c_str()) != 0) _exit(9);
          HostInstallCrashHandler();
          c.crash();
        },
        testing::ExitedWithCode(c.status), c.report ? "\\*\\*\\* CRASH \\(signal [0-9]+\\) in recomp func: " : "")
        << c.name;
    // The case that faults inside the handler promises only its status.
    if (!c.report) continue;
    nlohmann::json r = ReadReport(dir.path());
    ASSERT_FALSE(r.is_discarded()) << c.name;
    EXPECT_EQ(r["reason"], "signal") << c.name;
    EXPECT_EQ(CountCopies(dir.path()), 1) << c.name;
  }
}

// A fault while a report lock is held: the handler waits on nothing, so the
// process ends with the signal's status, leaving its report or a line that
// says why there is none. The alarm turns a hang into a failure.
TEST(PostMortemCrash, AFaultHoldingAReportLockStillEndsTheProcess) {
  struct Case {
    const char *name;
    void (*crash)();
    const char *err;
    bool report;
  } cases[] = {
      {"storing a fatal message (the breadcrumb lock)", [] { host_report_fatal((const char *)16); },
       "\\*\\*\\* CRASH \\(signal 11\\)", true},
      {"writing the exit report",
       [] {
         // The fault comes from within the report being written, so the handler finds the writing
         // under way and must not start a second report.
         recomp_post_mortem_set_game_section([](FILE *) { raise(SIGSEGV); });
         recomp_post_mortem_dump("atexit", 0);
       },
       "\\[post_mortem\\] a report is being written; the crash report is skipped\n", false},
  };
  for (const Case &c : cases) {
    TempDir dir;
    EXPECT_EXIT(
        {
          alarm(2);
          if (chdir(dir.path().c_str()) != 0) _exit(9);
          HostInstallCrashHandler();
          host_report_breadcrumb("before the crash");
          c.crash();
        },
        testing::ExitedWithCode(139), c.err)
        << c.name;
    // The second case was broken off in the middle of its report, so there is no whole one to
    // parse.
    if (!c.report) continue;
    nlohmann::json r = ReadReport(dir.path());
    ASSERT_FALSE(r.is_discarded()) << c.name << "\n" << ReadFile(dir / "last_run_report.json");
    EXPECT_EQ(r["reason"], "signal") << c.name;
    // The breadcrumb made before the crash cannot be listed, because reading the list needs the
    // lock the faulting call still holds. The report states this in place of the events.
    EXPECT_EQ(r["breadcrumbs"]["unavailable"], "the report lock was held when the crash struck") << c.name;
    EXPECT_TRUE(r["modules"].size() >= 2 && r.contains("build") && r.contains("sdl")) << "prepared at start-up";
    EXPECT_EQ(CountCopies(dir.path()), 1) << c.name;
  }
}

// What a crash report holds besides the host block: the registers, the
// breadcrumbs and the runtime's members, as the exit report has them.
TEST(PostMortemCrash, TheCrashReportHoldsWhatTheExitReportDoes) {
  TempDir dir;
  EXPECT_EXIT(
      {
        if (chdir(dir.path().c_str()) != 0) _exit(9);
        HostInstallCrashHandler();
        host_report_set_output_directory(dir.path().c_str());
        g_cpu.A = 0x4321;
        host_report_breadcrumb("just before \"it\"");
        raise(SIGSEGV);
      },
      testing::ExitedWithCode(139), "crash report preserved: ");
  nlohmann::json r = ReadReport(dir.path());
  ASSERT_FALSE(r.is_discarded()) << ReadFile(dir / "last_run_report.json");
  EXPECT_EQ(r["cpu"]["A"], 0x4321);
  // The quotes must survive the trip through JSON, so the text stored by a breadcrumb is escaped
  // in a crash report too.
  EXPECT_EQ(r["breadcrumbs"]["events"].back()["msg"], "just before \"it\"");
  for (const char *member : {"build", "os", "sdl", "modules", "status", "wram", "recomp_stack", "stack_balance",
                             "unresolved_abandons", "dispatch_log", "ppu_frames", "dma_events", "threads"})
    EXPECT_TRUE(r.contains(member)) << member;
  EXPECT_EQ(CountCopies(dir.path()), 1);
}

TEST(PostMortemCrash, CpuStateLine) {
  // Runs in a child, so the registers set here never reach the other tests. Small values such as 1
  // and 0x22 show the padding to four hex digits, while DB, PB and P take two.
  EXPECT_EXIT(
      {
        g_cpu.A = 0xBEEF;
        g_cpu.X = 1;
        g_cpu.Y = 0x22;
        g_cpu.S = 0x1FF;
        g_cpu.D = 0x300;
        g_cpu.DB = 0x7E;
        g_cpu.PB = 0xC0;
        g_cpu.P = 0x34;
        g_cpu.m = 1;
        g_cpu.x = 0;
        g_cpu.e = 1;
        dump_cpu_state();
        _exit(0);
      },
      testing::ExitedWithCode(0),
      "  CpuState: A=BEEF X=0001 Y=0022 S=01FF D=0300 DB=7E PB=C0 P=34 m=1 x=0 e=1\n");
}

}  // namespace
