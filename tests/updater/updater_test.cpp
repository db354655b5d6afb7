// The updater's command line and the answers it gives before any release
// check.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "updater/tqe_updater.h"

namespace {

int RunUpdater(std::vector<std::string> args) {
  args.insert(args.begin(), "TessalineUpdater");
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  testing::internal::CaptureStdout();
  const int status = tqe_updater_main((int)argv.size(), argv.data());
  testing::internal::GetCapturedStdout();
  return status;
}

TEST(Updater, CommandLine) {
  hostenv::TempDir dir;
  struct Case {
    std::vector<std::string> args;
    int status;
  } cases[] = {
      {{"--dir"}, 2},
      {{"--check", "--wait-pid"}, 2},
      {{"--bogus"}, 2},
      {{"--check", "--dir", dir.path(), "--yes", "--from-temp"}, 1},  // no release check here
  };
  for (const Case &c : cases) EXPECT_EQ(RunUpdater(c.args), c.status) << c.args.back();

  TqeUpdaterOptions o;
  std::vector<std::string> args = {"u", "--wait-pid", "42", "--dir", "/opt/g", "--appimage", "/opt/g/G.AppImage",
                                   "--launch", "--force"};
  std::vector<char *> argv;
  for (std::string &a : args) argv.push_back(a.data());
  ASSERT_EQ(tqe_updater_parse_args((int)argv.size(), argv.data(), &o), 1);
  EXPECT_EQ(o.wait_pid, 42);
  EXPECT_STREQ(o.dir, "/opt/g");
  EXPECT_STREQ(o.appimage, "/opt/g/G.AppImage");
  EXPECT_TRUE(o.launch && o.force && !o.check);
}

TEST(Updater, OutsideLauncherInstallIsLeftAlone) {
  hostenv::TempDir dir;
  hostenv::WriteFile(dir / "installed-build.txt", "");
  EXPECT_EQ(RunUpdater({"--dir", dir.path()}), 3);
  EXPECT_EQ(RunUpdater({"--dir", dir.path(), "--force"}), 1);
}

}  // namespace
