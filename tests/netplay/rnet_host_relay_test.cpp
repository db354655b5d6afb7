// Port opening and the host relay against a fake router and a STUN
// responder on 127.0.0.1: UPnP, NAT-PMP and STUN in turn, probe answers,
// publication of the endpoint, and the guest's reachability probe.
#include "netplay/rnet_host_relay.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "netplay/rnet_platform.h"
#include "support/ice_link.h"
#include "support/netplay_peers.h"
#include "support/router_servers.h"

namespace {

using hostenv::ScopedEnv;
using netplay_test::FakeClock;
using netplay_test::RawPeer;
using router_test::Bytes;
using router_test::FakeRouter;
using router_test::RouterOptions;
using router_test::StunResponder;

// Runs the port opening and the relay built on it against fakes on loopback, so no real router or
// lobby is involved. HostPort tests open a port, pump it until its status is done, then compare
// the status with the requests the fake router or STUN responder recorded. HostRelay tests call
// the update function repeatedly, as host or guest, and read the JSON that Hook collected. Timing
// tests move a FakeClock, while packets still cross real sockets, which is why short real sleeps
// and waits stand beside the clock steps.
constexpr char kNoAddress[] =
    "Could not find a public address for this machine: the lobby server will relay the match.";

// A UDP socket holding port on 0.0.0.0 (invalid when the port is taken).
int Hold(uint16_t port) {
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  if (bind(fd, (sockaddr *)&a, sizeof(a)) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Holds one relay at a time. Open() overwrites relay_, so a test that opens in a loop has to
// destroy the relay at the end of each round. TearDown() releases the port before the relay that
// owns it, and checks relay_ because it reads a field through it.
class HostPort : public ::testing::Test {
 protected:
  void TearDown() override {
    if (relay_) rnet_host_port_release(&relay_->port);
    rnet_host_relay_destroy(&relay_);
  }
  // Pumping inside the wait is what moves the opening forward. The status comes back after wait_ms
  // even if the opening never finished, so callers assert done before they look at the rest.
  RNetHostPortStatus Open(uint16_t port, const std::string &stun, int wait_ms = 6000) {
    relay_ = rnet_host_relay_create();
    EXPECT_EQ(rnet_host_port_open(relay_, port, stun.c_str(), 1), 0);
    RNetHostPortStatus st = {};
    ice_test::WaitFor(
        [&] {
          rnet_host_port_pump(relay_->port);
          rnet_host_port_status(relay_->port, &st);
          return st.done != 0;
        },
        wait_ms);
    return st;
  }
  static uint16_t FreePort() { return netplay_test::FreeLoopbackPorts(1)[0]; }

  // Both variables change which path an opening takes, so values inherited from the shell must not
  // leak in. Tests that want one set it with a ScopedEnv of their own.
  ScopedEnv router_on_{"RNET_HOST_RELAY_NO_ROUTER", nullptr};
  ScopedEnv no_override_{"RNET_HOST_RELAY_ENDPOINT", nullptr};
  RNetHostRelay *relay_ = nullptr;
};

TEST_F(HostPort, UpnpRouterMapsThePortAndLeavingDeletesTheMapping) {
  struct Case {
    const char *service;
  };
  for (const char *service :
       {"urn:schemas-upnp-org:service:WANIPConnection:1", "urn:schemas-upnp-org:service:WANPPPConnection:1"}) {
    SCOPED_TRACE(service);
    RouterOptions o;
    // The usable service is second in the list, so its control path is /ctl/1. A client that took
    // the first service would post to /ctl/0 and fail the checks below.
    o.services = {"urn:schemas-upnp-org:service:Layer3Forwarding:1", service};
    FakeRouter router(o);
    StunResponder stun(StunResponder::kSilent);
    uint16_t port = FreePort();
    RNetHostPortStatus st = Open(port, stun.Text());
    ASSERT_EQ(st.done, 1);
    EXPECT_STREQ(st.method, "upnp");
    EXPECT_EQ(std::string(st.endpoint), "127.0.0.7:" + std::to_string(port));
    EXPECT_EQ(std::string(st.message), "Your router forwards UDP port " + std::to_string(port) + " (UPnP).");
    EXPECT_STREQ(st.stage, "done");
    EXPECT_EQ(st.local_port, port);
    // The mapping is added before the external address is asked for. That order matters when the
    // address proves unusable, because a mapping then already exists and has to be deleted on
    // leaving.
    EXPECT_EQ(router.Soap(), (std::vector<std::string>{"AddPortMapping@/ctl/1", "GetExternalIPAddress@/ctl/1"}));
    std::string add = router.SoapBodies()[0];
    const std::string p = std::to_string(port);
    EXPECT_NE(add.find("<u:AddPortMapping xmlns:u=\"" + std::string(service) +
                       "\"><NewRemoteHost></NewRemoteHost><NewExternalPort>" + p +
                       "</NewExternalPort><NewProtocol>UDP</NewProtocol><NewInternalPort>" + p +
                       "</NewInternalPort><NewInternalClient>127.0.0.1</NewInternalClient><NewEnabled>1</NewEnabled>"
                       "<NewPortMappingDescription>Pelko netplay host</NewPortMappingDescription>"
                       "<NewLeaseDuration>7200</NewLeaseDuration></u:AddPortMapping>"),
              std::string::npos)
        << add;
    // A UPnP success ends the search, so the STUN server is never contacted.
    EXPECT_EQ(stun.requests(), 0);
    rnet_host_port_unmap_release(relay_);
    EXPECT_EQ(relay_->port, nullptr);
    // Stops the test here if the delete is missing, since the next lines index the third request.
    ASSERT_EQ(router.Soap().size(), 3u);
    EXPECT_EQ(router.Soap()[2], "DeletePortMapping@/ctl/1");
    EXPECT_NE(router.SoapBodies()[2].find("<NewExternalPort>" + p + "</NewExternalPort>"), std::string::npos);
    rnet_host_relay_destroy(&relay_);
  }
}

TEST_F(HostPort, UnusableExternalAddressFallsToNatPmpThenStunAndTheMappingIsStillDeleted) {
  // No address, and text that is not one (it would reach the lobby's JSON).
  for (const char *external : {"0.0.0.0", "127.0.0.7\",\"op\":\"x", "router.example", "127.0.0.7 "}) {
    SCOPED_TRACE(external);
    RouterOptions o;
    o.external_ip = external;
    FakeRouter router(o);  // NAT-PMP silent
    StunResponder stun;
    uint16_t port = FreePort();
    RNetHostPortStatus st = Open(port, stun.Text());
    ASSERT_EQ(st.done, 1);
    EXPECT_STREQ(st.method, "stun");
    EXPECT_EQ(std::string(st.endpoint), "127.0.0.1:" + std::to_string(port)) << "mapped from the game port itself";
    EXPECT_EQ(std::string(st.message), "No UPnP or NAT-PMP router answered. Players reach you only if UDP port " +
                                           std::to_string(port) +
                                           " is forwarded to this machine; otherwise the lobby server relays the "
                                           "match.");
    EXPECT_EQ(router.NatPmpRequests(), (std::vector<Bytes>{{0, 0}}));
    rnet_host_port_unmap_release(relay_);
    // The method is "stun", yet AddPortMapping had already succeeded on the router, so leaving
    // must still remove that mapping.
    EXPECT_EQ(router.Soap().back(), "DeletePortMapping@/ctl/0");
    rnet_host_relay_destroy(&relay_);
  }
}

TEST_F(HostPort, NatPmpMapsWhenNoUpnpAnswersAndLeavingDeletesIt) {
  RouterOptions o;
  o.ssdp = false;
  o.natpmp = true;
  FakeRouter router(o);
  StunResponder stun(StunResponder::kSilent);
  uint16_t port = FreePort();
  RNetHostPortStatus st = Open(port, stun.Text());
  ASSERT_EQ(st.done, 1);
  EXPECT_STREQ(st.method, "nat-pmp");
  EXPECT_EQ(std::string(st.endpoint), "127.0.0.9:" + std::to_string(port));
  EXPECT_EQ(std::string(st.message), "Your router forwards UDP port " + std::to_string(port) + " (NAT-PMP).");
  // SSDP is searched twice without an answer before NAT-PMP gets its turn.
  EXPECT_EQ(router.searches(), 2);
  uint8_t map[12], unmap[12];
  rnet_hr_natpmp_mapping_request(map, port, port, 7200);
  // Removal is a mapping request with external port 0 and lifetime 0. The expected order is the
  // address request {0, 0}, then the mapping for 7200 seconds, then this one.
  rnet_hr_natpmp_mapping_request(unmap, port, 0, 0);
  rnet_host_port_unmap_release(relay_);
  // The removal is a datagram, so the fake router may record it slightly after the release
  // returns.
  EXPECT_TRUE(ice_test::WaitFor([&] { return router.NatPmpRequests().size() == 3; }, 1000));
  EXPECT_EQ(router.NatPmpRequests(), (std::vector<Bytes>{{0, 0}, Bytes(map, map + 12), Bytes(unmap, unmap + 12)}));
  EXPECT_TRUE(router.Soap().empty());
}

// An SSDP answer counts only if its location names the machine that sent it. Here the answer is
// dropped as if none had come: a second search follows, and the opening ends with STUN.
TEST_F(HostPort, SsdpAnswerNamingAnotherMachineIsIgnored) {
  RouterOptions o;
  o.location_host = "127.0.0.2";
  FakeRouter router(o);
  StunResponder stun;
  RNetHostPortStatus st = Open(FreePort(), stun.Text());
  ASSERT_EQ(st.done, 1);
  EXPECT_STREQ(st.method, "stun");
  EXPECT_EQ(router.searches(), 2);
  EXPECT_TRUE(router.Soap().empty()) << "the description was never fetched";
}

// The same rule one step later: the description comes from the right machine but its control URL
// points elsewhere. Nothing was mapped, so leaving has nothing to delete and must stay silent too.
TEST_F(HostPort, ADescriptionWhoseControlUrlNamesAnotherMachineGetsNoMappingRequest) {
  RouterOptions o;
  o.control_host = "127.0.0.2";  // the router answered from 127.0.0.1
  FakeRouter router(o);
  StunResponder stun;
  RNetHostPortStatus st = Open(FreePort(), stun.Text());
  ASSERT_EQ(st.done, 1);
  EXPECT_STREQ(st.method, "stun");
  EXPECT_TRUE(router.Soap().empty()) << "no SOAP request went to the other machine";
  rnet_host_port_unmap_release(relay_);
  EXPECT_TRUE(router.Soap().empty()) << "nor a removal";
}

TEST_F(HostPort, EnvironmentOverrideFinishesAtOnceWithoutRouterTraffic) {
  ScopedEnv endpoint("RNET_HOST_RELAY_ENDPOINT", "127.0.0.5:7777");
  FakeRouter router;
  relay_ = rnet_host_relay_create();
  ASSERT_EQ(rnet_host_port_open(relay_, FreePort(), "127.0.0.1:9", 1), 0);
  RNetHostPortStatus st;
  rnet_host_port_status(relay_->port, &st);
  EXPECT_EQ(st.done, 1);
  EXPECT_STREQ(st.endpoint, "127.0.0.5:7777");
  EXPECT_STREQ(st.method, "env");
  EXPECT_STREQ(st.message, "Advertising RNET_HOST_RELAY_ENDPOINT (test override).");
  // Gives a stray search or NAT-PMP packet time to arrive before the zero counts are checked.
  usleep(100000);
  EXPECT_EQ(router.searches(), 0);
  EXPECT_TRUE(router.NatPmpRequests().empty());
}

TEST_F(HostPort, ProbesUpTo251BytesAreAnswered) {
  ScopedEnv endpoint("RNET_HOST_RELAY_ENDPOINT", "127.0.0.5:7777");
  uint16_t port = FreePort();
  relay_ = rnet_host_relay_create();
  ASSERT_EQ(rnet_host_port_open(relay_, port, "", 1), 0);
  RawPeer guest;
  struct Case {
    size_t size;
    size_t answer;
  };
  // The probe prefix is 17 bytes and the answer's is 21, so an answer is 4 bytes longer than its
  // probe: 18 gives 22 and 251 gives 255. A 17-byte probe carries nothing after the prefix and a
  // 252-byte one is too long, so neither is answered.
  for (Case c : {Case{17, 0}, Case{18, 22}, Case{251, 255}, Case{252, 0}}) {
    Bytes probe(c.size, '7');
    memcpy(probe.data(), "PELKO_HOSTPROBE1 ", 17);
    guest.SendTo(port, probe);
    // The pump reads what has already arrived, so the datagram needs a moment to reach the socket
    // first.
    usleep(20000);
    rnet_host_port_pump(relay_->port);
    Bytes got = guest.Recv(c.answer ? 500 : 50);
    ASSERT_EQ(got.size(), c.answer) << c.size << "-byte probe";
    if (c.answer) {
      EXPECT_EQ(std::string(got.begin(), got.begin() + 21), "PELKO_HOSTPROBE1_ACK ");
      EXPECT_EQ(Bytes(got.begin() + 21, got.end()), Bytes(probe.begin() + 17, probe.end()));
    }
  }
  RNetHostPortStatus st;
  rnet_host_port_status(relay_->port, &st);
  EXPECT_EQ(st.probe_acks, 2u);
}

TEST_F(HostPort, PortZeroSkipsATakenFirstPort) {
  // 7777 is held here, or by another program on this machine (the game's
  // own room, say): port 0 takes the first free one after it.
  int held = Hold(7777);
  int expected = 0;
  // Covers 7778 to 7808, the ports after 7777 in a range of 32. Each trial socket is closed at
  // once so that the opening under test can bind the port found.
  for (uint16_t p = 7778; p < 7777 + 32 && !expected; p++) {
    const int fd = Hold(p);
    if (fd < 0) continue;
    close(fd);
    expected = p;
  }
  ASSERT_NE(expected, 0) << "ports 7778-7808 are all taken on this machine";
  ScopedEnv endpoint("RNET_HOST_RELAY_ENDPOINT", "127.0.0.5:7777");
  relay_ = rnet_host_relay_create();
  ASSERT_EQ(rnet_host_port_open(relay_, 0, "", 1), 0);
  RNetHostPortStatus st;
  rnet_host_port_status(relay_->port, &st);
  EXPECT_EQ(st.local_port, expected);
  rnet_host_port_release(&relay_->port);
  if (held >= 0) close(held);
  // A given port is tried alone: held, it is not moved from.
  const uint16_t given = FreePort();
  held = Hold(given);
  ASSERT_GE(held, 0) << "port " << given;
  // The two failures have separate codes: -2 for a port that can't be bound, -1 for a missing
  // relay.
  EXPECT_EQ(rnet_host_port_open(relay_, given, "", 1), -2) << "a given port is tried alone";
  EXPECT_EQ(rnet_host_port_open(nullptr, 0, "", 1), -1);
  close(held);
}

TEST_F(HostPort, WithoutRouterAndWithASilentStunServerDoneAfterThreeRequests) {
  ScopedEnv no_router("RNET_HOST_RELAY_NO_ROUTER", "1");
  StunResponder stun(StunResponder::kSilent);
  FakeClock clock;
  relay_ = rnet_host_relay_create();
  uint16_t port = FreePort();
  ASSERT_EQ(rnet_host_port_open(relay_, port, stun.Text().c_str(), 1), 0);
  RNetHostPortStatus st;
  rnet_host_port_status(relay_->port, &st);
  EXPECT_STREQ(st.stage, "stun");
  EXPECT_EQ(std::string(st.message), "Opening UDP port " + std::to_string(port) + "...");
  // Checks the status at 0, 100 and so on up to 1400 ms. The last step leaves the clock at 1500,
  // where the pump after the loop must give up.
  for (int ms = 0; ms < 1500; ms += 100) {
    rnet_host_port_pump(relay_->port);
    rnet_host_port_status(relay_->port, &st);
    ASSERT_EQ(st.done, 0) << ms << " ms into the STUN stage";
    clock.Advance(100);
  }
  rnet_host_port_pump(relay_->port);
  rnet_host_port_status(relay_->port, &st);
  EXPECT_EQ(st.done, 1);
  EXPECT_STREQ(st.endpoint, "");
  EXPECT_STREQ(st.method, "");
  EXPECT_STREQ(st.message, kNoAddress);
  // The requests travel over a real socket, so their count is awaited in real time although the
  // clock is fake.
  EXPECT_TRUE(ice_test::WaitFor([&] { return stun.requests() == 3; }, 1000));
}

// ---- the relay ----

struct Hook {
  std::vector<std::string> sent;
  int result = 0;
  // Stores the text before returning the result, so a send that reports failure is counted as
  // well. The user pointer is the fixture's Hook.
  static int Send(const char *json, void *user) {
    Hook *h = (Hook *)user;
    h->sent.push_back(json);
    return h->result;
  }
};

class HostRelay : public ::testing::Test {
 protected:
  void SetUp() override { relay_ = rnet_host_relay_create(); }
  void TearDown() override { rnet_host_relay_destroy(&relay_); }
  // Builds the whole configuration anew for each call, so a test changes role, port or endpoint
  // simply by passing other arguments. State that lasts between calls lives in relay_ and hook_.
  void Update(bool host, uint16_t port = 0, const char *endpoint = nullptr, bool enabled = true) {
    RNetHostRelayConfig c = {};
    c.enabled = enabled;
    c.is_host = host;
    c.port = port;
    c.host_endpoint = endpoint;
    c.stun_text = "127.0.0.1:9";
    c.send_json = Hook::Send;
    c.user = &hook_;
    rnet_host_relay_update(relay_, &c);
  }
  RNetHostRelayStatus Status() {
    RNetHostRelayStatus st;
    rnet_host_relay_status(relay_, &st);
    return st;
  }
  // The port of the running probe's socket.
  uint16_t GuestPort() const {
    // Needs a running probe, since relay_->probe is read without a check. The caller tests it
    // first.
    sockaddr_in a = {};
    socklen_t len = sizeof(a);
    getsockname(relay_->probe->fd, (sockaddr *)&a, &len);
    return ntohs(a.sin_port);
  }
  Hook hook_;
  RNetHostRelay *relay_ = nullptr;
};

TEST_F(HostRelay, HostPublishesEachDistinctEndpointOnce) {
  ScopedEnv endpoint("RNET_HOST_RELAY_ENDPOINT", "127.0.0.5:7777");
  uint16_t port = netplay_test::FreeLoopbackPorts(1)[0];
  // Two updates fail to send, the third succeeds and the fourth has nothing new to say, which
  // makes three messages. An endpoint counts as published only after a send that returned 0.
  hook_.result = -1;
  Update(true, port);
  EXPECT_EQ(Status().mode, 1);
  Update(true, port);
  hook_.result = 0;
  Update(true, port);
  Update(true, port);
  const std::string json = "{\"op\":\"set_host_endpoint\",\"host_endpoint\":\"127.0.0.5:7777\"}";
  EXPECT_EQ(hook_.sent, (std::vector<std::string>{json, json, json})) << "failed sends repeat, then once";
  EXPECT_STREQ(Status().published, "127.0.0.5:7777");
  // Releasing the port keeps the record of what was published, so reopening with the same endpoint
  // sends nothing. Only the changed address further down leads to a fourth message.
  rnet_host_relay_release_port(relay_);
  Update(true, port);
  EXPECT_NE(relay_->port, nullptr);
  EXPECT_EQ(hook_.sent.size(), 3u) << "the same endpoint again is not published twice";
  ScopedEnv moved("RNET_HOST_RELAY_ENDPOINT", "127.0.0.6:7777");
  rnet_host_relay_release_port(relay_);
  Update(true, port);
  ASSERT_EQ(hook_.sent.size(), 4u);
  EXPECT_EQ(hook_.sent[3], "{\"op\":\"set_host_endpoint\",\"host_endpoint\":\"127.0.0.6:7777\"}");
}

TEST_F(HostRelay, BusyPortIsRetriedEveryFiveSeconds) {
  ScopedEnv endpoint("RNET_HOST_RELAY_ENDPOINT", "127.0.0.5:7777");
  FakeClock clock;
  uint16_t port = netplay_test::FreeLoopbackPorts(1)[0];
  int held = Hold(port);
  ASSERT_GE(held, 0);
  Update(true, port);
  EXPECT_EQ(std::string(Status().port.message), "UDP port " + std::to_string(port) + " is in use; retrying.");
  EXPECT_EQ(relay_->port, nullptr);
  // The port is free from here on, so the retry timer alone keeps it closed at 4999 ms. One more
  // millisecond makes 5000 and the next update opens it.
  close(held);
  clock.Advance(4999);
  Update(true, port);
  EXPECT_EQ(relay_->port, nullptr) << "not before 5 s";
  clock.Advance(1);
  Update(true, port);
  ASSERT_NE(relay_->port, nullptr);
  EXPECT_EQ(Status().port.local_port, port);
  EXPECT_EQ(Status().port.done, 1);
}

TEST_F(HostRelay, GuestReportsDirectWhenTheThirdProbeIsAnsweredAndProbesAgainLater) {
  FakeClock clock;
  RawPeer host;
  const std::string endpoint = netplay_test::Loopback(host.port());
  uint64_t start = 0;  // the first probe's time
  size_t answered = 0;
  std::vector<Bytes> probes;
  uint64_t reported_at = 0;
  for (int step = 0; step < 40 && !reported_at; step++) {
    Update(false, 0, endpoint.c_str());
    for (const Bytes &p : host.Drain()) probes.push_back(p);
    if (!start && !probes.empty()) start = clock.now();
    EXPECT_EQ(Status().mode, 2);
    // Handles each probe once: answered catches up with the number of probes seen, so the steps
    // between two probes send nothing.
    if (!probes.empty() && hook_.sent.empty() && relay_->probe && answered < probes.size()) {
      // The second probe gets an answer with another number and one with
      // trailing bytes; only the third gets the right one.
      answered = probes.size();
      // The number follows the 17-byte prefix. If it were 42, the wrong answers to the second
      // probe would be "142" and "42 " with a trailing space, so only an exact match may count.
      std::string number(probes.back().begin() + 17, probes.back().end());
      std::string right = "PELKO_HOSTPROBE1_ACK " + number;
      std::vector<std::string> answers;
      if (probes.size() == 2) answers = {"PELKO_HOSTPROBE1_ACK 1" + number, right + " "};
      if (probes.size() == 3) answers = {right};
      for (const std::string &answer : answers)
        host.SendTo(GuestPort(), (const uint8_t *)answer.data(), (int)answer.size());
      // Real time passes for the packet while the fake clock stands still. The update after it can
      // then report in the same step, which keeps the measured time exact.
      usleep(20000);
      Update(false, 0, endpoint.c_str());
    }
    if (!hook_.sent.empty()) reported_at = clock.now();
    clock.Advance(100);
  }
  ASSERT_EQ(probes.size(), 3u);
  for (const Bytes &p : probes) EXPECT_EQ(std::string(p.begin(), p.begin() + 17), "PELKO_HOSTPROBE1 ");
  EXPECT_EQ(hook_.sent, (std::vector<std::string>{"{\"op\":\"path_report\",\"path\":\"direct\"}"}));
  // Probes go out 400 ms apart, at 0, 400 and 800, and the third is answered in the step that sent
  // it.
  EXPECT_EQ(reported_at - start, 800u);
  RNetHostRelayStatus st = Status();
  EXPECT_STREQ(st.path, "direct");
  EXPECT_EQ(st.reports, 1u);
  EXPECT_EQ(st.probing, 0);

  // The loop moved the clock 100 ms after noting the report. Taking off that 100 and one more
  // lands at 44,999 ms after the report, so the single millisecond added later reaches 45,000
  // exactly.
  clock.Advance(45000 - 100 - 1);
  Update(false, 0, endpoint.c_str());
  Update(false, 0, endpoint.c_str());
  EXPECT_TRUE(host.Drain().empty()) << "no probe before 45 s";
  clock.Advance(1);
  Update(false, 0, endpoint.c_str());
  Update(false, 0, endpoint.c_str());
  usleep(20000);
  EXPECT_EQ(host.Drain().size(), 1u);
  rnet_host_relay_path_cleared(relay_);  // a probe runs: nothing changes
  EXPECT_STREQ(Status().path, "direct");
}

TEST_F(HostRelay, UnansweredGuestReportsFailAndRetriesAfterTwentySeconds) {
  FakeClock clock;
  RawPeer host;
  const std::string endpoint = netplay_test::Loopback(host.port());
  // Updates run from 0 to 2500 ms, long enough for six probes 400 ms apart and for the wait after
  // the last one to end in a failure report.
  for (int step = 0; step <= 25; step++) {
    Update(false, 0, endpoint.c_str());
    clock.Advance(100);
  }
  usleep(20000);
  EXPECT_EQ(host.Drain().size(), 6u);
  EXPECT_EQ(hook_.sent, (std::vector<std::string>{"{\"op\":\"path_report\",\"path\":\"fail\"}"}));
  // No probe is running now, so clearing empties the path, unlike in the test above. The clock
  // doesn't move before the next updates, so the new probe comes from the clearing and not from a
  // timer.
  rnet_host_relay_path_cleared(relay_);
  EXPECT_STREQ(Status().path, "");
  Update(false, 0, endpoint.c_str());
  Update(false, 0, endpoint.c_str());
  usleep(20000);
  EXPECT_EQ(host.Drain().size(), 1u) << "a cleared path probes again at once";
}

TEST_F(HostRelay, ReleasingKeepsTheRouterMappingLeavingRemovesIt) {
  // This fixture, unlike HostPort, doesn't clear the variable itself, and the test needs the
  // router stage.
  ScopedEnv router_on("RNET_HOST_RELAY_NO_ROUTER", nullptr);
  FakeRouter router;
  uint16_t port = netplay_test::FreeLoopbackPorts(1)[0];
  ASSERT_TRUE(ice_test::WaitFor(
      [&] {
        Update(true, port);
        return Status().port.done != 0;
      },
      6000));
  EXPECT_STREQ(Status().port.method, "upnp");
  EXPECT_EQ(hook_.sent.size(), 1u);
  // Disabling drops the socket and sets the mode to 0 but leaves the mapping in the router, so the
  // port stays forwarded for the match. The two requests recorded are still the add and the
  // address query.
  Update(true, port, nullptr, false);  // the match went live
  EXPECT_EQ(relay_->port, nullptr);
  EXPECT_EQ(Status().mode, 0);
  EXPECT_EQ(router.Soap().size(), 2u) << "no DeletePortMapping";
  Update(true, port);
  ASSERT_TRUE(ice_test::WaitFor(
      [&] {
        Update(true, port);
        return Status().port.done != 0;
      },
      6000));
  // Leaving undoes everything: the mapping is deleted, and the published endpoint is forgotten as
  // well, which a plain port release keeps.
  rnet_host_relay_leave(relay_);
  EXPECT_EQ(router.Soap().back(), "DeletePortMapping@/ctl/0");
  EXPECT_EQ(Status().mode, 0);
  EXPECT_STREQ(Status().published, "");
  EXPECT_EQ(relay_->port, nullptr);
}

TEST(HostProbe, OpenRefusesEndpointsWithoutAPort) {
  RNetHostProbe *p = nullptr;
  // No port, port zero, a port that isn't a number, and an empty text. Each must fail and leave
  // the pointer null, so there is nothing to close.
  for (const char *bad : {"127.0.0.1", "127.0.0.1:0", "127.0.0.1:x", ""}) {
    EXPECT_EQ(rnet_host_probe_open(&p, bad, 3), -1) << bad;
    EXPECT_EQ(p, nullptr);
  }
  // Zero attempts selects the default of 6, the number of probes the unanswered guest sent above.
  ASSERT_EQ(rnet_host_probe_open(&p, "127.0.0.1:9", 0), 0);
  EXPECT_EQ(p->attempts_allowed, 6);
  EXPECT_EQ(std::string(p->probe).rfind("PELKO_HOSTPROBE1 ", 0), 0u);
  rnet_host_probe_close(&p);
  EXPECT_EQ(p, nullptr);
}

}  // namespace
