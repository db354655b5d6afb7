#include "support/netplay_peers.h"

#include <sstream>

#include "netplay/rnet_chat_filter.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <cstring>
#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "netplay/rnet_platform.h"
#include "support/test_time.h"

namespace netplay_test {

// Passes over lines that begin with '~' and lines under four bytes: from "~abcd", "abc", "abcd" it
// returns "abcd". Empty when no line qualifies.
std::string ListedChatWord() {
  std::istringstream in(rnet_chat_filter_word_list());
  std::string line;
  while (std::getline(in, line))
    if (!line.empty() && line[0] != '~' && line.size() >= 4) return line;
  return "";
}

namespace {

// Shared by all FakeClock objects: the clock hook is a plain function and cannot reach an
// instance.
uint64_t s_fake_now = 0;

uint64_t FakeNow() { return s_fake_now; }

// ADD_FAILURE marks the test failed but lets it run on. The text stays "?" if the address cannot
// be formatted.
void FailOnOutsideSend(const sockaddr_in *to) {
  char text[INET_ADDRSTRLEN] = "?";
  inet_ntop(AF_INET, &to->sin_addr, text, sizeof(text));
  ADD_FAILURE() << "a netplay test sent to " << text << ":" << ntohs(to->sin_port)
                << ", outside 127.0.0.0/8 (refused)";
}

void SampleNothing(uint32_t, RNetWireRow *out, void *) { out->len = 0; }
void PublishNothing(uint32_t, const RNetWireRow *, int, void *) {}

}  // namespace

void GuardLoopbackSends() { rnet_os_test_set_send_guard(&FailOnOutsideSend); }

FakeClock::FakeClock(uint64_t start_ms) {
  // Set before the hook goes in, so the first read through it already gives start_ms.
  s_fake_now = start_ms;
  rnet_os_test_set_clock(&FakeNow);
}

// Puts back null, not the clock that was installed before, so the end of a nested FakeClock
// unhooks the outer one too.
FakeClock::~FakeClock() { rnet_os_test_set_clock(nullptr); }

uint64_t FakeClock::now() const { return s_fake_now; }

void FakeClock::Advance(uint64_t ms) { s_fake_now += ms; }

uint16_t BoundPort(int fd) {
  sockaddr_in addr;
  socklen_t len = sizeof(addr);
  if (fd < 0 || getsockname(fd, (sockaddr *)&addr, &len) != 0) return 0;
  return ntohs(addr.sin_port);
}

uint16_t SessionPort(const RNetSession *s) { return s ? BoundPort(s->transport.sock) : 0; }

std::string Loopback(uint16_t port) { return "127.0.0.1:" + std::to_string(port); }

namespace {

// Ports below the kernel's ephemeral range: a port handed back here is not
// given to another test's socket that binds port 0 or connects before the
// program started with it binds it. The start is drawn per call, so tests
// running at once look in different places.
struct PortDraw {
  // Candidate ports run from first up to, but not including, first + span. start is a raw draw
  // that callers reduce modulo their own range.
  int first, span;
  uint32_t start;
};

PortDraw DrawPorts() {
  int low = 32768, high = 60999;
  if (FILE *f = fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
    if (fscanf(f, "%d %d", &low, &high) != 2) low = 32768;
    fclose(f);
  }
  // With low 32768 this gives first 20768 and span 12000; with low 10000 it gives first 1024 and
  // span 8976. Where the kernel's range begins at 1024 or lower the span is not positive, and
  // callers must skip their search.
  const int first = low - 12000 > 1024 ? low - 12000 : 1024;
  // Seeded once per process, with the pid multiplied so that neighbouring pids start far apart.
  // Later calls only step the generator. Its low bits repeat in short cycles, so the returned
  // start drops eight of them.
  static uint32_t draw = (uint32_t)getpid() * 2654435761u ^ (uint32_t)time(nullptr);
  draw = draw * 1664525u + 1013904223u;
  return {first, low - first, draw >> 8};
}

// Ports handed out stay claimed, by a file per port in a folder every test
// process shares, for longer than any test runs: a match program of a test
// that ended, or that runs beside this one, may still send to the ports it
// was given, and no other test's program must hear it. Claims are taken
// under a lock on the folder; where the folder cannot be used, ports are
// only checked free.
constexpr time_t kClaimSeconds = 20 * 60;

// Holds the folder's lock from construction to destruction, so a port found free and then taken
// cannot be claimed by another process in between. A claim is judged by its file's modification
// time, and expired files are left in place to be renewed.
class PortClaims {
 public:
  PortClaims() {
    const char *tmp = getenv("TMPDIR");
    dir_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/quillfen-test-ports";
    // Only the process that created the folder sets its mode. mkdir's mode is cut by the umask, so
    // chmod opens it to all users; the sticky bit stops them deleting each other's files.
    if (mkdir(dir_.c_str(), 0777) == 0) chmod(dir_.c_str(), 01777);
    // Close-on-exec matters: a program started while the lock is held would otherwise inherit the
    // descriptor and keep the lock after this process closed it.
    lock_ = open((dir_ + "/lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    // Waits until the holder lets go. The lock belongs to this one open of the file, so a second
    // PortClaims made while the first lives, even in the same thread, would wait for ever.
    if (lock_ >= 0 && flock(lock_, LOCK_EX) != 0) {
      close(lock_);
      lock_ = -1;
    }
  }
  ~PortClaims() {
    if (lock_ >= 0) close(lock_);  // releases the lock
  }
  PortClaims(const PortClaims &) = delete;
  PortClaims &operator=(const PortClaims &) = delete;

  // True when no claim of port is younger than kClaimSeconds.
  bool Free(uint16_t port) const {
    struct stat st;
    // Without the lock every port counts as unclaimed. A claim 1199 seconds old still blocks its
    // port; at 1200 seconds the port is free again.
    return lock_ < 0 || stat(Path(port).c_str(), &st) != 0 || time(nullptr) - st.st_mtime >= kClaimSeconds;
  }
  void Take(uint16_t port) const {
    if (lock_ < 0) return;
    const int fd = open(Path(port).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return;
    // Restarts the claim's age at now, also when the file is left over from an expired claim.
    futimens(fd, nullptr);
    close(fd);
  }

 private:
  std::string Path(uint16_t port) const { return dir_ + "/" + std::to_string(port); }
  std::string dir_;
  int lock_ = -1;
};

// A socket bound to 127.0.0.1:port (port 0: the kernel's choice), or -1.
int BindLoopback(uint16_t port) {
  sockaddr_in addr;
  rnet_os_resolve_sockaddr("127.0.0.1", port, &addr);
  int fd = rnet_os_socket_create_dgram();
  if (fd >= 0 && rnet_os_bind(fd, &addr) == 0) return fd;
  // Reached when either the socket or the bind failed, so fd may already be -1 here.
  rnet_os_socket_destroy(&fd);
  return -1;
}

}  // namespace

// The result can be shorter than count if the kernel has no port to give, so callers that index it
// should know its size.
std::vector<uint16_t> FreeLoopbackPorts(int count) {
  const PortDraw d = DrawPorts();
  const PortClaims claims;
  std::vector<int> fds;
  std::vector<uint16_t> ports;
  // Walks the range once from a random place and wraps at its end: with first 20768 and span
  // 12000, port 32767 is followed by 20768. No port is tried twice.
  for (int i = 0; d.span > 0 && i < d.span && (int)ports.size() < count; i++) {
    const uint16_t port = (uint16_t)(d.first + (int)((d.start + (uint32_t)i) % (uint32_t)d.span));
    if (!claims.Free(port)) continue;
    // Binding is the test for being free now. The socket stays open until the search ends.
    const int fd = BindLoopback(port);
    if (fd < 0) continue;
    ports.push_back(port);
    fds.push_back(fd);
  }
  // Whatever is still missing comes from the kernel.
  while ((int)ports.size() < count) {
    // The sockets in fds still hold their ports, so the kernel cannot pick one already in the
    // list.
    int fd = BindLoopback(0);
    if (fd < 0) break;
    ports.push_back(BoundPort(fd));
    fds.push_back(fd);
  }
  // Claimed before the sockets close, so there is no moment when a port is neither bound nor
  // claimed.
  for (uint16_t port : ports) claims.Take(port);
  for (int &fd : fds) rnet_os_socket_destroy(&fd);
  return ports;
}

uint16_t FreeLoopbackPortRun(int count) {
  const PortDraw d = DrawPorts();
  const PortClaims claims;
  // The span must exceed count, or the modulo below would have no positive divisor.
  for (int i = 0; d.span > count && i < d.span; i++) {
    // The start is kept low enough for the whole run to fit: with span 12000 and count 10 the
    // largest offset is 11989, and the last port's offset is 11998.
    const int start = d.first + (int)((d.start + (uint32_t)i) % (uint32_t)(d.span - count));
    std::vector<int> fds;
    // Stops at the first port that is claimed or cannot be bound, which leaves fds shorter than
    // count.
    for (int k = 0; k < count && claims.Free((uint16_t)(start + k)); k++) {
      const int fd = BindLoopback((uint16_t)(start + k));
      if (fd < 0) break;
      fds.push_back(fd);
    }
    const bool all = (int)fds.size() == count;
    // Closed on failure too: the next start usually overlaps this run in all but one port and must
    // be able to bind those again.
    for (int &fd : fds) rnet_os_socket_destroy(&fd);
    if (!all) continue;
    for (int k = 0; k < count; k++) claims.Take((uint16_t)(start + k));
    return (uint16_t)start;
  }
  return 0;
}

RawPeer::RawPeer() {
  fd_ = rnet_os_socket_create_dgram();
  sockaddr_in addr;
  rnet_os_resolve_sockaddr("127.0.0.1", 0, &addr);
  // Non-blocking, so a read after a successful poll cannot hang if the datagram has gone by then.
  // On failure port_ stays 0 and the test is marked failed.
  if (fd_ < 0 || rnet_os_bind(fd_, &addr) != 0 || rnet_os_set_nonblocking(fd_) != 0) {
    ADD_FAILURE() << "cannot open a UDP socket on 127.0.0.1";
    return;
  }
  port_ = BoundPort(fd_);
}

RawPeer::~RawPeer() { rnet_os_socket_destroy(&fd_); }

void RawPeer::SendTo(uint16_t port, const uint8_t *bytes, int len) const {
  sockaddr_in to;
  rnet_os_resolve_sockaddr("127.0.0.1", port, &to);
  EXPECT_EQ(rnet_os_sendto(fd_, bytes, (size_t)len, &to), len) << "send to 127.0.0.1:" << port;
}

// An empty result stands for a timeout, a read error or a zero-length datagram alike, and Drain
// stops at any of them.
std::vector<uint8_t> RawPeer::Recv(int wait_ms) const {
  uint8_t buf[2048];
  if (rnet_os_poll_recv(fd_, wait_ms) != 1) return {};
  int n = rnet_os_recvfrom(fd_, buf, sizeof(buf), nullptr, nullptr);
  if (n < 0) return {};
  return std::vector<uint8_t>(buf, buf + n);
}

std::vector<std::vector<uint8_t>> RawPeer::Drain() const {
  std::vector<std::vector<uint8_t>> all;
  for (std::vector<uint8_t> d = Recv(0); !d.empty(); d = Recv(0)) all.push_back(d);
  return all;
}

Bytes Encode(const std::function<int(uint8_t *, size_t)> &encode, int wire_gen) {
  // The encoder is told of two bytes fewer than there are, which leaves room for the tag.
  Bytes b(RNET_DATAGRAM_MAX + 2);
  int n = encode(b.data(), RNET_DATAGRAM_MAX);
  // Generation 0 is a real value and is tagged; only a negative one means no tag.
  if (n > 0 && wire_gen >= 0) n = rnet_proto_tag_rb_epoch(b.data(), (size_t)n, b.size(), (uint16_t)wire_gen);
  b.resize(n > 0 ? (size_t)n : 0);
  return b;
}

// The seal is the last four bytes, lowest byte first: a checksum of 0x11223344 is stored as 44 33
// 22 11. The datagram must hold at least four bytes, or the unsigned length wraps.
void Reseal(Bytes *datagram) {
  Bytes &b = *datagram;
  uint32_t h = rnet_proto_checksum(b.data(), b.size() - 4);
  for (int i = 0; i < 4; i++) b[b.size() - 4 + (size_t)i] = (uint8_t)(h >> (8 * i));
}

RNetSessionConfig SessionConfig(int slots, int local_slot, int delay, uint32_t session_id) {
  RNetSessionConfig c = {};
  c.slots = (uint8_t)slots;
  c.local_slot = (uint8_t)local_slot;
  c.input_delay = (uint8_t)delay;
  c.admission_margin = 3;
  c.session_id = session_id;
  // The same tag that HostHelloAndStart encodes with and RawLinkedSession::Sent decodes with; a
  // test that changes it must change its datagrams too.
  c.protocol_tag = kTag;
  return c;
}

RNetSessionHooks QuietHooks() {
  RNetSessionHooks h = {};
  h.sample_local = &SampleNothing;
  h.publish = &PublishNothing;
  return h;
}

namespace {

std::vector<TransportSeam::Datagram> s_seam_forged, s_seam_read;

// Hands over the oldest forged datagram meant for this transport, or returns 0 when there is none.
int SeamInject(const RNetTransport *t, uint8_t *buf, size_t cap, sockaddr_in *from) {
  for (size_t i = 0; i < s_seam_forged.size(); i++) {
    const TransportSeam::Datagram &d = s_seam_forged[i];
    // Entries for another transport, or too long for the buffer, stay queued and still count in
    // Waiting.
    if (d.transport != t || d.bytes.size() > cap) continue;
    memcpy(buf, d.bytes.data(), d.bytes.size());
    memset(from, 0, sizeof(*from));
    from->sin_family = AF_INET;
    from->sin_port = htons(d.port);
    from->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Read before the erase, which leaves d dangling.
    const int n = (int)d.bytes.size();
    s_seam_forged.erase(s_seam_forged.begin() + (long)i);
    return n;
  }
  return 0;
}

void SeamTap(const RNetTransport *t, const uint8_t *bytes, size_t len, const sockaddr_in *from) {
  s_seam_read.push_back(TransportSeam::Datagram{t, Bytes(bytes, bytes + len), ntohs(from->sin_port)});
}

}  // namespace

TransportSeam::TransportSeam() {
  s_seam_forged.clear();
  s_seam_read.clear();
  // Static, so the pointer given to the transport stays valid after the constructor returns.
  static const RNetTransportTestHooks hooks = {SeamInject, SeamTap};
  rnet_transport_test_set_hooks(&hooks);
}

TransportSeam::~TransportSeam() {
  // Unhooked first, so nothing is recorded or handed out once the lists are cleared.
  rnet_transport_test_set_hooks(nullptr);
  s_seam_forged.clear();
  s_seam_read.clear();
}

void TransportSeam::Forge(const RNetTransport *t, const Bytes &bytes, uint16_t from_port) {
  s_seam_forged.push_back(Datagram{t, bytes, from_port});
}

size_t TransportSeam::Waiting() const { return s_seam_forged.size(); }

std::vector<TransportSeam::Datagram> TransportSeam::Read(bool clear) {
  std::vector<Datagram> out = s_seam_read;
  if (clear) s_seam_read.clear();
  return out;
}

std::vector<Bytes> HostHelloAndStart(int slots, int delay) {
  return {Encode([&](uint8_t *p, size_t n) { return rnet_proto_encode_hello(p, n, kTag, 1, 0, (uint8_t)slots, (uint8_t)delay); }),
          Encode([](uint8_t *p, size_t n) { return rnet_proto_encode_start(p, n, kTag, 1, 0); })};
}

RawLinkedSession::RawLinkedSession(int slots, int slot, int delay) {
  RNetSessionConfig c = SessionConfig(slots, slot, delay);
  RNetSessionHooks h = QuietHooks();
  s = rnet_session_create(&c, &h);
  EXPECT_NE(s, nullptr);
  // Port 0 lets the kernel choose the session's port, which is why Feed looks it up with
  // SessionPort.
  EXPECT_EQ(rnet_session_start_lan(s, "127.0.0.1:0", Loopback(peer.port()).c_str()), 0);
}

// The session goes first; the peer's socket, a member, closes only after this body has run.
RawLinkedSession::~RawLinkedSession() { rnet_session_destroy(s); }

void RawLinkedSession::Feed(const std::vector<Bytes> &datagrams) {
  // A receive pass takes 64 datagrams at most.
  if (datagrams.empty()) rnet_session_pump(s);
  // Seventy datagrams go as 32, 32 and 6, with a pump after each burst. Staying at half the limit
  // keeps one pass able to take a whole burst.
  for (size_t i = 0; i < datagrams.size(); i += 32) {
    for (size_t j = i; j < datagrams.size() && j < i + 32; j++) peer.SendTo(SessionPort(s), datagrams[j]);
    rnet_session_wait_recv(s, 1000);
    rnet_session_pump(s);
  }
}

std::vector<RNetMsg> RawLinkedSession::Sent(uint16_t type) {
  std::vector<RNetMsg> out;
  // Drain empties the socket, so a second call for another type will not find what this one passed
  // over.
  for (const Bytes &d : peer.Drain()) {
    RNetMsg m;
    EXPECT_EQ(rnet_proto_decode(d.data(), d.size(), kTag, &m), 0);
    if (m.type == type) out.push_back(m);
  }
  return out;
}

SessionGroup::SessionGroup(int slots, const std::function<RNetSessionConfig(int slot)> &config,
                           const std::function<RNetSessionHooks(int slot)> &hooks) {
  for (int slot = 0; slot < slots; slot++) {
    RNetSessionConfig c = config(slot);
    RNetSessionHooks h = hooks ? hooks(slot) : QuietHooks();
    RNetSession *s = rnet_session_create(&c, &h);
    EXPECT_NE(s, nullptr) << "session of seat " << slot;
    // Stored even when creation failed, so that an index is always the seat number.
    sessions_.push_back(s);
  }
}

SessionGroup::SessionGroup(int slots, int delay)
    : SessionGroup(slots, [&](int slot) { return SessionConfig(slots, slot, delay); }) {}

SessionGroup::~SessionGroup() {
  for (RNetSession *s : sessions_) rnet_session_destroy(s);
}

bool SessionGroup::Start() {
  RNetSession *host = sessions_[0];
  if (sessions_.size() == 2) {
    // Two seats name each other, as the game's LAN match does.
    std::vector<uint16_t> ports = FreeLoopbackPorts(2);
    // Each side needs the other's port before either is bound, so the ports are picked beforehand.
    // Seat 0 binds ports[0] and names ports[1]; seat 1 does the reverse.
    for (int i = 0; i < 2; i++)
      if (rnet_session_start_lan(sessions_[(size_t)i], Loopback(ports[(size_t)i]).c_str(),
                                 Loopback(ports[(size_t)(1 - i)]).c_str()) != 0)
        return false;
    return true;
  }
  // The hub starts first: its kernel-chosen port is known only once it is bound, and the guests
  // need it.
  if (rnet_session_start_lan_hub(host, "127.0.0.1:0") != 0) return false;
  std::string host_endpoint = Loopback(SessionPort(host));
  for (size_t i = 1; i < sessions_.size(); i++)
    if (rnet_session_start_lan(sessions_[i], "127.0.0.1:0", host_endpoint.c_str()) != 0) return false;
  return true;
}

void SessionGroup::PumpAll() const {
  for (RNetSession *s : sessions_) rnet_session_pump(s);
}

// Tests done() after the pump and before the clock moves. If it first holds in round three with a
// step of 10, the clock has advanced by 20.
bool SessionGroup::PumpUntil(const std::function<bool()> &done, FakeClock *clock, uint64_t step_ms,
                             int max_rounds) const {
  const testtime::Deadline deadline(20);
  for (int round = 0; round < max_rounds && !deadline.Passed(); round++) {
    PumpAll();
    if (done()) return true;
    if (clock) clock->Advance(step_ms);
  }
  return false;
}

bool SessionGroup::AllRunning() const {
  for (RNetSession *s : sessions_)
    if (!rnet_session_is_running(s)) return false;
  return true;
}

SameAddress::SameAddress(uint16_t port) {
  fd_ = rnet_os_socket_create_dgram();
  // Must come before the bind, which would otherwise be refused because the port is in use.
  rnet_os_setsockopt_reuseaddr(fd_, 1);
  sockaddr_in at{};
  at.sin_family = AF_INET;
  at.sin_port = htons(port);
  at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // A failed bind is not reported as a test failure; the caller has to check ok().
  ok_ = fd_ >= 0 && rnet_os_bind(fd_, &at) == 0;
}

SameAddress::~SameAddress() { rnet_os_socket_destroy(&fd_); }

void SameAddress::SendTo(uint16_t port, const Bytes &bytes) const {
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  rnet_os_sendto(fd_, bytes.data(), bytes.size(), &to);
}

namespace {
// Guards s_tapped, since the tap runs on whichever thread sends.
std::mutex s_tap_mutex;
std::vector<SendTap::Sent> s_tapped;
}  // namespace

SendTap::SendTap() {
  // Held until the hook is in, so a send from another thread cannot add a record before the
  // constructor is done.
  std::lock_guard<std::mutex> lock(s_tap_mutex);
  s_tapped.clear();
  rnet_os_test_set_send_tap([](const sockaddr_in *to, const void *bytes, size_t len) {
    const uint8_t *b = (const uint8_t *)bytes;
    char ip[INET_ADDRSTRLEN] = "";
    inet_ntop(AF_INET, &to->sin_addr, ip, sizeof(ip));
    std::lock_guard<std::mutex> lock(s_tap_mutex);
    s_tapped.push_back({ntohs(to->sin_port), Bytes(b, b + len), ip});
  });
}

// The records stay until the next SendTap clears them.
SendTap::~SendTap() { rnet_os_test_set_send_tap(nullptr); }

std::vector<SendTap::Sent> SendTap::sent() const {
  std::lock_guard<std::mutex> lock(s_tap_mutex);
  return s_tapped;
}

// Searches from the newest: after "ABx", "ABy" and "CD", the prefix "AB" gives "ABy". An empty
// prefix matches the newest datagram.
Bytes SendTap::Last(const std::string &prefix) const {
  std::lock_guard<std::mutex> lock(s_tap_mutex);
  for (auto it = s_tapped.rbegin(); it != s_tapped.rend(); ++it)
    if (it->bytes.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), it->bytes.begin()))
      return it->bytes;
  return {};
}

}  // namespace netplay_test
