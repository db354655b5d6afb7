// Every netplay test runs with the send guard on: a send outside
// 127.0.0.0/8 is refused and fails the test that made it.
#include <gtest/gtest.h>

#include "netplay/rnet_platform.h"
#include "support/netplay_peers.h"

namespace {

class LoopbackOnly : public ::testing::Environment {
 public:
  void SetUp() override { netplay_test::GuardLoopbackSends(); }
  void TearDown() override { rnet_os_test_set_send_guard(nullptr); }
};

[[maybe_unused]] ::testing::Environment *const s_loopback_only =
    ::testing::AddGlobalTestEnvironment(new LoopbackOnly);

}  // namespace
