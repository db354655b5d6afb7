// Socket and clock layer of the netplay library: every system call the
// networking modules make goes through here (IPv4 UDP sockets in
// non-blocking mode, a bounded wait for readability, the monotonic
// millisecond clock of every netplay timer, random bytes, host-and-port text
// and name resolution). Stateless but for the two test seams at the end;
// any thread may call it. Results: 0 or -1 unless stated, booleans 1 or 0.
// Nothing here prints.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// Nothing to do on this platform; callers invoke it before their first socket.
void rnet_os_startup(void);

// A socket is a plain descriptor; any negative value is invalid.
int rnet_os_socket_valid(int fd);
// A new IPv4 UDP socket (blocking until switched), or a negative value.
int rnet_os_socket_create_dgram(void);
// Closes a valid descriptor and stores -1; null or invalid is ignored.
void rnet_os_socket_destroy(int *fd);
void rnet_os_setsockopt_reuseaddr(int fd, int value);
int rnet_os_setsockopt_broadcast(int fd, int flag);
int rnet_os_setsockopt_recvbuf(int fd, int bytes);
int rnet_os_bind(int fd, const sockaddr_in *addr);
// The port a bound socket listens on, or 0.
uint16_t rnet_os_local_port(int fd);
int rnet_os_set_nonblocking(int fd);

// Byte count (0 allowed) or -1. *would_block is cleared first and set to 1
// only when the socket was merely empty (EAGAIN).
int rnet_os_recvfrom(int fd, void *buf, size_t cap, sockaddr_in *from, int *would_block);
// 1 when the send guard (below) lets a send or connect to `to` go out.
int rnet_os_send_allowed(const sockaddr_in *to);
// Bytes sent or -1.
int rnet_os_sendto(int fd, const void *bytes, size_t len, const sockaddr_in *to);
// -1 for an invalid descriptor or a failed wait; 1 when readable (or an
// error or hang-up is pending), 0 after the timeout (0 or less: no wait).
int rnet_os_poll_recv(int fd, int timeout_ms);

// Monotonic milliseconds (0 when the clock cannot be read); only compared
// and subtracted.
uint64_t rnet_os_monotonic_ms(void);
// Milliseconds since 1970; 0 on failure.
uint64_t rnet_os_wall_ms(void);
void rnet_os_sleep_micros(uint32_t micros);
// The calling thread's errno.
int rnet_os_last_error(void);
// 0 when exactly count bytes came from /dev/urandom.
int rnet_os_random_bytes(void *buf, size_t count);

// Splits "host:port" at the last colon. With a host buffer of non-zero
// capacity the host must be shorter than it; an empty host becomes
// "0.0.0.0". The port must be a whole decimal number below 65536 (0 parses).
int rnet_os_parse_hostport(const char *text, char *host, size_t host_cap, uint16_t *port);
// Fills an IPv4 address for host and port: empty, "0.0.0.0" and dotted
// addresses without a lookup, other names through the system resolver.
int rnet_os_resolve_sockaddr(const char *host, uint16_t port, sockaddr_in *out);

// Test seams. A clock set here replaces the monotonic clock for every
// caller (null restores it). While a send guard is set, rnet_os_sendto
// refuses (-1, EPERM) every destination outside 127.0.0.0/8 and reports it
// to the guard.
typedef uint64_t (*RNetOsClock)(void);
typedef void (*RNetOsSendGuard)(const sockaddr_in *refused);
void rnet_os_test_set_clock(RNetOsClock clock);
// The same for the wall clock.
void rnet_os_test_set_wall_clock(RNetOsClock clock);
void rnet_os_test_set_send_guard(RNetOsSendGuard guard);
// A tap set here sees every datagram rnet_os_sendto lets out, before it
// goes (null removes it).
typedef void (*RNetOsSendTap)(const sockaddr_in *to, const void *bytes, size_t len);
void rnet_os_test_set_send_tap(RNetOsSendTap tap);
