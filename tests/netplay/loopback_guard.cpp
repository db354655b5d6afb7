// Every netplay test runs with the send guard on: a send outside
// 127.0.0.0/8 is refused and fails the test that made it, and the test
// network environment is set.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "netplay/rnet_platform.h"
#include "support/netplay_peers.h"
#include "support/rebuilt_program.h"

namespace {

class LoopbackOnly : public ::testing::Environment {
 public:
  void SetUp() override {
    netplay_test::GuardLoopbackSends();
    // The test network environment (no STUN, ICE on 127.0.0.1, no router
    // search, the lobby on this machine) also when the program runs outside
    // CTest; a setting already made is kept.
    for (const std::string &entry : rebuilt::NetEnv()) {
      const size_t eq = entry.find('=');
      if (eq != std::string::npos) setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 0);
    }
  }
  void TearDown() override { rnet_os_test_set_send_guard(nullptr); }
};

[[maybe_unused]] ::testing::Environment *const s_loopback_only =
    ::testing::AddGlobalTestEnvironment(new LoopbackOnly);

}  // namespace
