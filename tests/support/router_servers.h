// Loopback stand-ins for the outside services of the host relay: a STUN
// responder and a home router (SSDP answers, device description and SOAP
// control over HTTP, NAT-PMP), each on 127.0.0.1 with kernel-chosen ports
// and served by its own thread until destroyed.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace router_test {

using Bytes = std::vector<uint8_t>;

// A STUN Binding Success Response for txid mapping addr:port (host order),
// with an XOR-MAPPED-ADDRESS.
Bytes StunAnswer(const uint8_t txid[12], uint32_t addr, uint16_t port);

class StunResponder {
 public:
  enum Mode {
    kAnswer,               // answers each request with the sender's address
    kSilent,               // never answers
    kMalformedThenSilent,  // one malformed answer, then nothing
    kOtherTransaction,     // answers for another transaction, then properly
  };
  explicit StunResponder(Mode mode = kAnswer);
  ~StunResponder();
  StunResponder(const StunResponder &) = delete;
  StunResponder &operator=(const StunResponder &) = delete;
  uint16_t port() const { return port_; }
  std::string Text() const;  // "127.0.0.1:<port>"
  int requests() const { return requests_.load(); }

 private:
  void Serve();
  Mode mode_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<int> requests_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

struct RouterOptions {
  bool ssdp = true;                         // answers M-SEARCH
  std::string location_host = "127.0.0.1";  // where the description is served
  std::vector<std::string> services = {"urn:schemas-upnp-org:service:WANIPConnection:1"};
  std::string external_ip = "127.0.0.7";  // GetExternalIPAddress answer
  // When set, the description's control URLs are absolute and name this
  // address, where a second HTTP listener of the router answers SOAP too.
  std::string control_host;
  bool natpmp = false;                       // answers NAT-PMP (else silent)
  std::string natpmp_external = "127.0.0.9";
};

// While it lives, the host relay's SSDP search and default gateway point at
// it (the test seams of the module); both are put back on destruction.
class FakeRouter {
 public:
  explicit FakeRouter(RouterOptions options = RouterOptions());
  ~FakeRouter();
  FakeRouter(const FakeRouter &) = delete;
  FakeRouter &operator=(const FakeRouter &) = delete;
  // "Action@/control/path" of each SOAP request, in order.
  std::vector<std::string> Soap() const;
  std::vector<std::string> SoapBodies() const;
  int searches() const { return searches_.load(); }
  std::vector<Bytes> NatPmpRequests() const;
  uint16_t http_port() const { return http_port_; }

 private:
  void Serve();
  void ServeHttp(int conn);
  RouterOptions options_;
  int ssdp_fd_ = -1, natpmp_fd_ = -1, http_fd_ = -1, control_fd_ = -1;
  uint16_t ssdp_port_ = 0, natpmp_port_ = 0, http_port_ = 0, control_port_ = 0;
  mutable std::mutex lock_;
  std::vector<std::string> soap_, soap_bodies_;
  std::vector<Bytes> natpmp_;
  std::atomic<int> searches_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace router_test
