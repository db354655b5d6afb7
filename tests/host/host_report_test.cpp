// Host report: breadcrumb ring and echo, the fatal message, the host members
// of the JSON report, crash copies and the crash drill.
#include "host/host_report.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>

#include "host_test_env.h"

namespace {

// The host members wrapped into a whole JSON object.
nlohmann::json Report() {
  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  host_report_dump_json(f);
  // The stream must be closed before buf and len are read, since open_memstream settles them only
  // on a flush or close. The buffer then belongs to the caller, who frees it.
  fclose(f);
  // The dumped members end in a comma, so a closing member is added to make a valid object.
  // Malformed output makes the parse throw, which fails the calling test.
  std::string text = "{\n" + std::string(buf, len) + "  \"end\": 0\n}\n";
  free(buf);
  return nlohmann::json::parse(text);
}

TEST(HostReport, RingKeepsTheLast160BreadcrumbsOldestFirst) {
  // write_idx counts on over the whole process and does not wrap at 160. Other tests may have
  // logged already, so only the difference is checked.
  unsigned before = Report()["breadcrumbs"]["write_idx"];
  testing::internal::CaptureStderr();
  for (int i = 0; i < 161; i++) host_report_breadcrumb("ring %d", i);
  testing::internal::GetCapturedStderr();
  nlohmann::json r = Report();
  EXPECT_EQ(r["breadcrumbs"]["write_idx"], before + 161);
  const nlohmann::json &events = r["breadcrumbs"]["events"];
  // Messages 0 to 160 are 161 in number, so "ring 0" is gone and events[0] is "ring 1". Times may
  // be equal within a millisecond, hence the "not less" comparison.
  ASSERT_EQ(events.size(), 160u);
  EXPECT_EQ(events[0]["msg"], "ring 1") << "the 161st overwrote the first";
  EXPECT_EQ(events[159]["msg"], "ring 160");
  for (size_t i = 1; i < events.size(); i++) EXPECT_GE(events[i]["t_ms"], events[i - 1]["t_ms"]);
}

TEST(HostReport, BreadcrumbsAreCutAndEchoed) {
  std::string long_text(300, 'q');
  testing::internal::CaptureStderr();
  host_report_breadcrumb("%s", long_text.c_str());
  std::string err = testing::internal::GetCapturedStderr();
  // regex_match has to cover the whole text, so this also proves that the newline survives the cut
  // to 191 characters.
  EXPECT_TRUE(std::regex_match(err, std::regex("\\[host \\+[0-9]+\\.[0-9]{3}s\\] q{191}\n"))) << err;
  nlohmann::json r = Report();
  EXPECT_EQ(r["breadcrumbs"]["events"].back()["msg"], std::string(191, 'q'));
}

TEST(HostReport, FirstBreadcrumbIsAtTimeZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process: no earlier breadcrumb
  EXPECT_EXIT(
      {
        host_report_breadcrumb("first");
        exit(0);
      },
      testing::ExitedWithCode(0), "^\\[host \\+0\\.000s\\] first\n$");
}

TEST(HostReport, InitAndFatalAreEscapedInTheJson) {
  testing::internal::CaptureStderr();
  host_report_init("Tess \"Q\"\tline\x01", nullptr);
  // A null argument does not clear what is known: the name from the first call remains and only
  // the version changes. Until a version is given, the line printed shows "dev".
  host_report_init(nullptr, "1.2.3");
  host_report_fatal("disk \\ gone\n");
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("] host_report: Tess \"Q\"\tline\x01 dev\n"), std::string::npos) << err;
  EXPECT_NE(err.find("] FATAL: disk \\ gone\n"), std::string::npos);
  EXPECT_EQ(host_report_has_fatal(), 1);

  char *buf = nullptr;
  size_t len = 0;
  FILE *f = open_memstream(&buf, &len);
  host_report_dump_json(f);
  fclose(f);
  std::string text(buf, len);
  free(buf);
  EXPECT_NE(text.find("  \"build\": {\"game\": \"Tess \\\"Q\\\"\\tline\\u0001\", \"version\": \"1.2.3\", "
                      "\"pe_timestamp\": 0},\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("  \"fatal\": \"disk \\\\ gone\\n\",\n"), std::string::npos);

  nlohmann::json r = Report();
  EXPECT_EQ(r["build"]["game"], "Tess \"Q\"\tline\x01");
  EXPECT_EQ(r["fatal"], "disk \\ gone\n");
  const nlohmann::json &events = r["breadcrumbs"]["events"];
  // A fatal message is also logged as a breadcrumb, so it appears twice in the report.
  EXPECT_EQ(events[events.size() - 1]["msg"], "FATAL: disk \\ gone\n");
}

TEST(HostReport, HostMembersDescribeTheProcess) {
  nlohmann::json r = Report();
  EXPECT_TRUE(r["os"].contains("platform"));
  EXPECT_TRUE(r["os"].contains("cpu_brand"));
  const std::regex version("[0-9]+\\.[0-9]+\\.[0-9]+");
  EXPECT_TRUE(std::regex_match(r["sdl"]["compiled"].get<std::string>(), version));
  EXPECT_TRUE(std::regex_match(r["sdl"]["linked"].get<std::string>(), version));
  EXPECT_EQ(r["sdl"]["video_driver"], "(none)") << "SDL video is not started in this process";
  ASSERT_GE(r["modules"].size(), 2u);
  EXPECT_EQ(r["modules"][0]["path"], "(main)");
  bool libc = false;
  // The libc path depends on the system, so any module whose path contains "libc.so" will do.
  for (const auto &m : r["modules"]) libc = libc || m["path"].get<std::string>().find("libc.so") != std::string::npos;
  EXPECT_TRUE(libc);
  EXPECT_EQ(host_report_write_minidump(nullptr), 0);
}

TEST(HostReport, EscapesAreNeverCut) {
  // Each control character escapes to six bytes; the 1,024-byte fatal field
  // stops while 7 bytes are free, after 170 whole escapes.
  std::string controls(200, '\x02');
  testing::internal::CaptureStderr();
  host_report_fatal(controls.c_str());
  testing::internal::GetCapturedStderr();
  nlohmann::json r = Report();
  std::string fatal = r["fatal"];
  // After 169 escapes 1,014 bytes are used and 10 are free, so one more fits. That makes 1,020,
  // and the 4 bytes left cannot take another six and the terminator.
  EXPECT_EQ(fatal.size(), 170u);
  EXPECT_EQ(fatal, std::string(fatal.size(), '\x02'));
  const std::string &crumb = r["breadcrumbs"]["events"].back()["msg"];
  EXPECT_EQ(crumb.substr(0, 7), "FATAL: ");
}

TEST(HostReport, CrashCopyIsADatedCopyInTheOutputFolder) {
  hostenv::TempDir dir;
  const std::string report = dir / "last_run_report.json";
  hostenv::WriteFile(report, std::string(10000, 'r') + "\n");
  host_report_set_output_directory(dir.path().c_str());
  // An empty name leaves the folder set before in place, as the location of the copy below shows.
  host_report_set_output_directory("");
  const char *copy = host_report_preserve_crash_copy(report.c_str());
  ASSERT_NE(copy, nullptr);
  // The temporary folder's path is escaped before it becomes part of the pattern, so that a dot or
  // plus in it matches only itself.
  EXPECT_TRUE(std::regex_match(std::string(copy), std::regex(std::regex_replace(
                                                      dir.path(), std::regex("[.^$|()\\[\\]{}*+?\\\\]"), "\\$&") +
                                                  "/crash_report_[0-9]{8}_[0-9]{6}\\.json")))
      << copy;
  EXPECT_EQ(hostenv::ReadFile(copy), hostenv::ReadFile(report));
  EXPECT_EQ(host_report_preserve_crash_copy((dir / "missing.json").c_str()), nullptr);
  // The setting is global and outlives the test, while the temporary folder does not.
  host_report_set_output_directory(".");
}

TEST(HostReport, CrashDrill) {
  // Each child starts the program afresh, so its tick count begins at zero whatever ran before.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The drill fires on the 120th tick: the line after 119 proves that it is not early, and exit
  // code 1 that the exit(0) is never reached.
  EXPECT_EXIT(
      {
        setenv("QUILLFEN_CRASH_TEST", "die", 1);
        for (int i = 0; i < 119; i++) host_report_crash_test_tick();
        fprintf(stderr, "still alive after 119\n");
        host_report_crash_test_tick();
        exit(0);
      },
      testing::ExitedWithCode(1),
      "still alive after 119\n.*QUILLFEN_CRASH_TEST firing \\(mode=die\\)\n.*FATAL: QUILLFEN_CRASH_TEST=die "
      "drill\nError: QUILLFEN_CRASH_TEST=die drill\n");
  EXPECT_EXIT(
      {
        signal(SIGSEGV, SIG_DFL);  // a sanitizer's own handler would turn the signal into an exit
        setenv("QUILLFEN_CRASH_TEST", "segv", 1);
        for (int i = 0; i < 120; i++) host_report_crash_test_tick();
        exit(0);
      },
      testing::KilledBySignal(SIGSEGV), "firing \\(mode=segv\\)");
  // Without the variable the ticks do nothing, even far beyond the 120th.
  EXPECT_EXIT(
      {
        unsetenv("QUILLFEN_CRASH_TEST");
        for (int i = 0; i < 300; i++) host_report_crash_test_tick();
        exit(0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
