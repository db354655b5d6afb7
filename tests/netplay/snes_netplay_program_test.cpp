// Netplay starts through the rebuilt program: a refused start ends the
// program with status 1 after saying why.
#include <gtest/gtest.h>

#include <string>

#include "support/rebuilt_program.h"
#include "support/testdata.h"

namespace {

TEST(SnesNetplayProgram, RefusedStartEndsTheProgram) {
  struct Case {
    const char *what;
    std::vector<std::string> env;
    // Standard error text that must come directly before the failure line; empty when the case
    // checks that line alone.
    std::string line;
    // Code expected in the parentheses of the failure line, not the exit status, which must be 1
    // in both cases.
    int rc;
  } cases[] = {
      {"nine seats on the game's ports (a multitap on the second)",
       {"SNES_NET_SLOTS=9"},
       "snes_netplay: 8 seats requested but the port configuration reaches only 5 — enable a multitap "
       "(SNES_MULTITAP / RtlSetMultitap) on every peer\n",
       -1},
      {"a bind on port 99999", {"SNES_NET_BIND=127.0.0.1:99999"}, "", -3},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.what);
    rebuilt::Program program;
    std::vector<std::string> env = {"SDL_VIDEODRIVER=dummy", "SDL_AUDIODRIVER=dummy", "SNES_NETPLAY=1",
                                    "SNES_NET_PEER=127.0.0.1:9", "SNES_NET_STUN_HOST=127.0.0.1"};
    env.insert(env.end(), c.env.begin(), c.env.end());
    rebuilt::Result r = program.Run({"--no-launcher", testdata::TestRom("busy")}, env, 60);
    // A program that has not exited has no status to judge, so this ends the whole test and skips
    // any later case.
    ASSERT_TRUE(r.exited) << r.err;
    EXPECT_EQ(r.status, 1) << r.err;
    // Searching for one joined string also checks the order: the port case looks for "netplay:
    // snes_netplay_start failed (-3)" and its newline.
    EXPECT_NE(r.err.find(c.line + "netplay: snes_netplay_start failed (" + std::to_string(c.rc) + ")\n"),
              std::string::npos)
        << r.err;
  }
}

}  // namespace
