// Ports for the match programs of tests: a port handed out is not handed
// out again while its claim lasts, to this test process or any other (the
// claims live in a folder they share), so a program of one test never
// hears another's.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <set>
#include <string>

#include "support/netplay_peers.h"

namespace {

TEST(LoopbackPorts, NoPortIsHandedOutTwiceWhileItsClaimLasts) {
  // A folder of claims of this test's own, so that the claims of tests
  // running beside it neither count here nor are crowded by these.
  char dir[] = "/tmp/quillfen_port_claims_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const char *saved = getenv("TMPDIR");
  const std::string before = saved ? saved : "";
  setenv("TMPDIR", dir, 1);
  // Drawn alone, a hundred sets of five from the range would share a port
  // in nearly every run.
  std::set<uint16_t> seen;
  for (int call = 0; call < 100; call++) {
    const std::vector<uint16_t> ports = netplay_test::FreeLoopbackPorts(5);
    ASSERT_EQ(ports.size(), 5u);
    for (uint16_t port : ports) EXPECT_TRUE(seen.insert(port).second) << "port " << port << " again at call " << call;
  }
  const uint16_t run = netplay_test::FreeLoopbackPortRun(4);
  ASSERT_NE(run, 0);
  for (int k = 0; k < 4; k++) EXPECT_EQ(seen.count((uint16_t)(run + k)), 0u) << "port " << run + k << " of the run";
  if (saved)
    setenv("TMPDIR", before.c_str(), 1);
  else
    unsetenv("TMPDIR");
  std::filesystem::remove_all(dir);
}

}  // namespace
