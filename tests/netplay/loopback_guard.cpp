// Every netplay test runs with the send guard on: a send outside
// 127.0.0.0/8 is refused and fails the test that made it; the lobby's
// address points at this machine.
#include <gtest/gtest.h>

#include <cstdlib>

#include "netplay/rnet_platform.h"
#include "support/netplay_peers.h"

namespace {

class LoopbackOnly : public ::testing::Environment {
 public:
  void SetUp() override {
    netplay_test::GuardLoopbackSends();
    // A lobby connect without an address never dials the built-in one.
    setenv("RNET_LOBBY_URL", "ws://127.0.0.1:9/lobby", 0);
    // The host relay never searches the network for a router unless a test
    // puts its fake router behind the module's seams.
    setenv("RNET_HOST_RELAY_NO_ROUTER", "1", 0);
  }
  void TearDown() override { rnet_os_test_set_send_guard(nullptr); }
};

[[maybe_unused]] ::testing::Environment *const s_loopback_only =
    ::testing::AddGlobalTestEnvironment(new LoopbackOnly);

}  // namespace
