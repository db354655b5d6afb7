/*
 * Wraps the POSIX socket, clock and random calls the netplay code uses and turns their results
 * into simple return codes. Four atomic function pointers form the only shared state: they can
 * replace the two clocks, block sends that leave the machine and watch outgoing datagrams. A send
 * passes the guard, then the tap, then sendto. The pointers are stored with release and loaded
 * with acquire order, so a hook sees what its installer wrote before setting it.
 */
#include "netplay/rnet_platform.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<RNetOsClock> s_test_clock{nullptr};
std::atomic<RNetOsClock> s_test_wall_clock{nullptr};
std::atomic<RNetOsSendGuard> s_send_guard{nullptr};
std::atomic<RNetOsSendTap> s_send_tap{nullptr};

uint64_t clock_ms(clockid_t id) {
  struct timespec ts;
  if (clock_gettime(id, &ts) != 0) return 0;
  // Rounds down: 12 s and 345678901 ns give 12345. The cast comes before the multiplication, so
  // the product is computed in 64 bits.
  return (uint64_t)ts.tv_sec * 1000u + (uint64_t)ts.tv_nsec / 1000000u;
}

}  // namespace

void rnet_os_startup(void) {}

int rnet_os_socket_valid(int fd) { return fd >= 0; }

int rnet_os_socket_create_dgram(void) { return socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP); }

void rnet_os_socket_destroy(int *fd) {
  // Together with the -1 stored at the end this makes a second call on the same variable do
  // nothing, so a reused descriptor number is not closed by mistake.
  if (!fd || *fd < 0) return;
  close(*fd);
  *fd = -1;
}

void rnet_os_setsockopt_reuseaddr(int fd, int value) {
  (void)setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &value, sizeof(value));
}

int rnet_os_setsockopt_broadcast(int fd, int flag) {
  int v = flag ? 1 : 0;
  return setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &v, sizeof(v)) == 0 ? 0 : -1;
}

int rnet_os_setsockopt_recvbuf(int fd, int bytes) {
  return setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof(bytes)) == 0 ? 0 : -1;
}

int rnet_os_bind(int fd, const sockaddr_in *addr) {
  if (!addr) return -1;
  return bind(fd, (const sockaddr *)addr, sizeof(*addr)) == 0 ? 0 : -1;
}

uint16_t rnet_os_local_port(int fd) {
  sockaddr_in at;
  socklen_t len = sizeof(at);
  // The family is checked because sin_port has a meaning only for an IPv4 address.
  if (fd < 0 || getsockname(fd, (sockaddr *)&at, &len) != 0 || at.sin_family != AF_INET) return 0;
  return ntohs(at.sin_port);
}

int rnet_os_set_nonblocking(int fd) {
  int flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0) return -1;
  return fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0 ? 0 : -1;
}

int rnet_os_recvfrom(int fd, void *buf, size_t cap, sockaddr_in *from, int *would_block) {
  if (would_block) *would_block = 0;
  sockaddr_in addr;
  socklen_t addr_len = sizeof(addr);
  memset(&addr, 0, sizeof(addr));
  // A datagram longer than cap is cut by the system and the rest is lost, so cap must cover the
  // largest one expected.
  ssize_t n = recvfrom(fd, buf, cap, 0, (sockaddr *)&addr, &addr_len);
  if (n < 0) {
    if (would_block && (errno == EAGAIN || errno == EWOULDBLOCK)) *would_block = 1;
    return -1;
  }
  if (from) *from = addr;
  return (int)n;
}

int rnet_os_send_allowed(const sockaddr_in *to) {
  if (!to) return 0;
  RNetOsSendGuard guard = s_send_guard.load(std::memory_order_acquire);
  if (guard && (to->sin_family != AF_INET || (ntohl(to->sin_addr.s_addr) >> 24) != 127)) {
    guard(to);
    // Set after the guard has run, so nothing the guard does can replace the errno the caller
    // reads.
    errno = EPERM;
    return 0;
  }
  return 1;
}

int rnet_os_sendto(int fd, const void *bytes, size_t len, const sockaddr_in *to) {
  if (!rnet_os_send_allowed(to)) return -1;
  // The tap comes after the guard, so it does not see refused datagrams. It does see ones that
  // sendto then fails to send.
  if (RNetOsSendTap tap = s_send_tap.load(std::memory_order_acquire)) tap(to, bytes, len);
  ssize_t n = sendto(fd, bytes, len, MSG_NOSIGNAL, (const sockaddr *)to, sizeof(*to));
  return n < 0 ? -1 : (int)n;
}

int rnet_os_poll_recv(int fd, int timeout_ms) {
  if (fd < 0) return -1;
  struct pollfd p = {fd, POLLIN, 0};
  // poll takes a negative timeout as an endless wait, so negative values are turned into 0.
  int r = poll(&p, 1, timeout_ms > 0 ? timeout_ms : 0);
  if (r < 0) return -1;
  if (r == 0) return 0;
  // A pending error counts as readable, so that the caller's next receive picks it up and clears
  // it.
  return (p.revents & (POLLIN | POLLERR | POLLHUP)) ? 1 : 0;
}

uint64_t rnet_os_monotonic_ms(void) {
  RNetOsClock clock = s_test_clock.load(std::memory_order_acquire);
  if (clock) return clock();
  return clock_ms(CLOCK_MONOTONIC);
}

uint64_t rnet_os_wall_ms(void) {
  RNetOsClock test = s_test_wall_clock.load(std::memory_order_acquire);
  return test ? test() : clock_ms(CLOCK_REALTIME);
}

void rnet_os_sleep_micros(uint32_t micros) {
  if (micros) usleep(micros);
}

int rnet_os_last_error(void) { return errno; }

int rnet_os_random_bytes(void *buf, size_t count) {
  if (!buf && count > 0) return -1;
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return -1;
  size_t got = 0;
  while (got < count) {
    ssize_t n = read(fd, (uint8_t *)buf + got, count - got);
    // A signal only repeats the read. End of file or another error leaves the loop and is reported
    // through the final count, so a partly filled buffer gives -1.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  return got == count ? 0 : -1;
}

int rnet_os_parse_hostport(const char *text, char *host, size_t host_cap, uint16_t *port) {
  if (!text || !port) return -1;
  const char *colon = strrchr(text, ':');
  if (!colon) return -1;
  if (host && host_cap > 0) {
    size_t n = (size_t)(colon - text);
    if (n >= host_cap) return -1;
    if (n == 0) {
      if (host_cap < sizeof("0.0.0.0")) return -1;
      strcpy(host, "0.0.0.0");
    } else {
      memcpy(host, text, n);
      host[n] = 0;
    }
  }
  const char *p = colon + 1;
  if (!*p) return -1;
  unsigned long v = 0;
  for (; *p; p++) {
    if (*p < '0' || *p > '9') return -1;
    v = v * 10 + (unsigned long)(*p - '0');
    // Testing inside the loop stops a long digit string before v can overflow.
    if (v >= 65536) return -1;
  }
  *port = (uint16_t)v;
  return 0;
}

int rnet_os_resolve_sockaddr(const char *host, uint16_t port, sockaddr_in *out) {
  if (!out) return -1;
  memset(out, 0, sizeof(*out));
  out->sin_family = AF_INET;
  out->sin_port = htons(port);
  // The zeroed address already means any local address, so there is nothing left to fill in.
  if (!host || !*host || strcmp(host, "0.0.0.0") == 0) return 0;
  if (inet_pton(AF_INET, host, &out->sin_addr) == 1) return 0;
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_protocol = IPPROTO_UDP;
  char service[8];
  snprintf(service, sizeof(service), "%u", (unsigned)port);
  struct addrinfo *res = nullptr;
  // May block while the resolver waits for the network, unlike the two quick returns above.
  // Passing the port as the service puts it into each result, so the copy below keeps it.
  if (getaddrinfo(host, service, &hints, &res) != 0 || !res) return -1;
  int rc = -1;
  for (struct addrinfo *ai = res; ai; ai = ai->ai_next) {
    if (ai->ai_family == AF_INET && ai->ai_addrlen >= sizeof(sockaddr_in)) {
      memcpy(out, ai->ai_addr, sizeof(*out));
      rc = 0;
      break;
    }
  }
  freeaddrinfo(res);
  return rc;
}

void rnet_os_test_set_clock(RNetOsClock clock) { s_test_clock.store(clock, std::memory_order_release); }

void rnet_os_test_set_wall_clock(RNetOsClock clock) { s_test_wall_clock.store(clock, std::memory_order_release); }

void rnet_os_test_set_send_guard(RNetOsSendGuard guard) { s_send_guard.store(guard, std::memory_order_release); }
void rnet_os_test_set_send_tap(RNetOsSendTap tap) { s_send_tap.store(tap, std::memory_order_release); }
