// Netplay test helpers: the guard that fails a test on any send outside
// 127.0.0.0/8, the platform clock under the test's control, raw UDP peers on
// 127.0.0.1, and a group of N peer sessions linked on 127.0.0.1 and pumped
// in one process.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "netplay/rnet_session.h"

namespace netplay_test {

// From now on every send outside 127.0.0.0/8 is refused and fails the
// running test.
void GuardLoopbackSends();

// The platform clock (rnet_os_monotonic_ms) reads this clock for the scope.
class FakeClock {
 public:
  explicit FakeClock(uint64_t start_ms = 1000000);
  ~FakeClock();
  FakeClock(const FakeClock &) = delete;
  FakeClock &operator=(const FakeClock &) = delete;
  uint64_t now() const;
  void Advance(uint64_t ms);
};

// The first word of the chat filter's list that stands alone: a text
// holding it is masked.
std::string ListedChatWord();

// Local port of a bound socket (0 when unknown).
uint16_t BoundPort(int fd);
uint16_t SessionPort(const RNetSession *s);
// "127.0.0.1:<port>".
std::string Loopback(uint16_t port);
// Distinct ports free on 127.0.0.1, free again when returned. Each is
// claimed for this test machine-wide for a while: no test given it earlier
// or running beside this one still has a program that sends to it.
std::vector<uint16_t> FreeLoopbackPorts(int count);
// The first of count consecutive ports free on 127.0.0.1 now (for a search
// that walks upwards from a port), from the same range and claimed the same
// way; 0 when none is found.
uint16_t FreeLoopbackPortRun(int count);

// A UDP socket on 127.0.0.1 with a kernel-chosen port.
class RawPeer {
 public:
  RawPeer();
  ~RawPeer();
  RawPeer(const RawPeer &) = delete;
  RawPeer &operator=(const RawPeer &) = delete;
  uint16_t port() const { return port_; }
  void SendTo(uint16_t port, const uint8_t *bytes, int len) const;
  void SendTo(uint16_t port, const std::vector<uint8_t> &bytes) const {
    SendTo(port, bytes.data(), (int)bytes.size());
  }
  // The next datagram, waiting at most wait_ms; empty when none came.
  std::vector<uint8_t> Recv(int wait_ms = 200) const;
  // Every datagram waiting now.
  std::vector<std::vector<uint8_t>> Drain() const;

 private:
  int fd_ = -1;
  uint16_t port_ = 0;
};

using Bytes = std::vector<uint8_t>;

// A socket on another socket's address and port on 127.0.0.1 (both allow
// the address to be shared): what it sends comes from that address, as a
// forger's datagram with a forged source would.
class SameAddress {
 public:
  explicit SameAddress(uint16_t port);
  ~SameAddress();
  SameAddress(const SameAddress &) = delete;
  SameAddress &operator=(const SameAddress &) = delete;
  bool ok() const { return ok_; }
  void SendTo(uint16_t port, const Bytes &bytes) const;
  void SendTo(uint16_t port, const std::string &text) const { SendTo(port, Bytes(text.begin(), text.end())); }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Every datagram the socket layer sends while it lives, with the address
// and port it goes to (the platform layer's send tap).
class SendTap {
 public:
  struct Sent {
    uint16_t port;
    Bytes bytes;
    std::string ip;  // dotted
  };
  SendTap();
  ~SendTap();
  SendTap(const SendTap &) = delete;
  SendTap &operator=(const SendTap &) = delete;
  std::vector<Sent> sent() const;
  // The last datagram sent whose bytes begin with prefix; empty for none.
  Bytes Last(const std::string &prefix) const;
};

// An encoder's output (encode gets a 1200-byte buffer) as bytes, tagged
// with a wire generation when one is given; empty when it refused.
Bytes Encode(const std::function<int(uint8_t *, size_t)> &encode, int wire_gen = -1);
// Writes the seal over every byte before it again (after a test's edit).
void Reseal(Bytes *datagram);

// The transport's receive seam for the scope: datagrams handed to a
// transport's socket as if they came from an address, and a record of every
// datagram each transport read from its socket.
class TransportSeam {
 public:
  struct Datagram {
    const RNetTransport *transport;
    Bytes bytes;
    uint16_t port;  // the sender's, on 127.0.0.1
  };
  TransportSeam();
  ~TransportSeam();
  TransportSeam(const TransportSeam &) = delete;
  TransportSeam &operator=(const TransportSeam &) = delete;
  // The next read of t's socket takes this, as from 127.0.0.1:from_port.
  void Forge(const RNetTransport *t, const Bytes &bytes, uint16_t from_port);
  // Datagrams still to be handed.
  size_t Waiting() const;
  // Everything read so far (and clears the record when clear is set).
  std::vector<Datagram> Read(bool clear = false);
};

// What a guest needs before it runs: the host's HELLO of this build (at the
// delay given) and its START for tick 0.
std::vector<Bytes> HostHelloAndStart(int slots = 2, int delay = 2);
// A session configuration of the game's shape: tag "TENR", margin 3.
RNetSessionConfig SessionConfig(int slots, int local_slot, int delay = 2, uint32_t session_id = 1);
// Hooks whose sampling gives empty rows and whose publish does nothing.
RNetSessionHooks QuietHooks();
// "TENR" as the 32-bit tag.
constexpr uint32_t kTag = 0x524e4554u;

// One session in seat 'slot' whose only peer is a raw socket the test
// speaks through.
class RawLinkedSession {
 public:
  RawLinkedSession(int slots, int slot, int delay = 2);
  ~RawLinkedSession();
  RawLinkedSession(const RawLinkedSession &) = delete;
  RawLinkedSession &operator=(const RawLinkedSession &) = delete;
  // Sends the datagrams, 32 at a time, and pumps once each burst has arrived.
  void Feed(const std::vector<Bytes> &datagrams);
  // The datagrams of one type that the session sent since the last call
  // (the others are dropped).
  std::vector<RNetMsg> Sent(uint16_t type);

  RawPeer peer;
  RNetSession *s = nullptr;
};

// N seats on 127.0.0.1: seat 0 hosts. Two seats talk over plain UDP, each
// naming the other; more seats go through the host's LAN hub.
class SessionGroup {
 public:
  // config(slot) gives each seat's configuration, hooks(slot) its hooks
  // (QuietHooks when not given).
  SessionGroup(int slots, const std::function<RNetSessionConfig(int slot)> &config,
               const std::function<RNetSessionHooks(int slot)> &hooks = nullptr);
  explicit SessionGroup(int slots, int delay = 2);
  ~SessionGroup();
  SessionGroup(const SessionGroup &) = delete;
  SessionGroup &operator=(const SessionGroup &) = delete;
  // Starts every transport; false when one fails.
  bool Start();
  RNetSession *operator[](int slot) const { return sessions_[(size_t)slot]; }
  int size() const { return (int)sessions_.size(); }
  void PumpAll() const;
  // Pumps every session round after round (the clock, when given, advancing
  // step_ms after each) until done() holds; false after max_rounds or 20 s.
  bool PumpUntil(const std::function<bool()> &done, FakeClock *clock, uint64_t step_ms = 10,
                 int max_rounds = 3000) const;
  bool AllRunning() const;

 private:
  std::vector<RNetSession *> sessions_;
};

}  // namespace netplay_test
