/*
 * Puts plain TCP and TLS behind one set of calls: a stream without a session uses send and recv on
 * its descriptor, one with a session goes through OpenSSL. rnet_tls_open connects, runs the
 * handshake while the socket still blocks, and stores the session and descriptor only once both
 * steps succeed. The descriptor marks a stream as open, and closing resets both fields. OpenSSL
 * calls that may write to the socket run under a NoSigpipe guard.
 */
#include "netplay/rnet_tls.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "netplay/rnet_platform.h"

namespace {

// OpenSSL writes to the socket without MSG_NOSIGNAL: a peer that closed
// would raise SIGPIPE. While one lives, SIGPIPE is blocked for this thread
// and a SIGPIPE raised meanwhile is consumed.
class NoSigpipe {
 public:
  NoSigpipe() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    // A SIGPIPE pending before the guard belongs to other code, so the destructor must not consume
    // it.
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    blocked_ = pthread_sigmask(SIG_BLOCK, &pipe_, &old_) == 0;
  }
  ~NoSigpipe() {
    if (!blocked_) return;
    // Has to happen before the old mask returns, or the pending signal would be delivered at that
    // moment. The zero timeout makes this a poll.
    if (!was_pending_) {
      struct timespec zero = {0, 0};
      while (sigtimedwait(&pipe_, nullptr, &zero) > 0) {
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }

 private:
  sigset_t pipe_, old_;
  bool was_pending_ = false;
  bool blocked_ = false;
};

void set_timeouts(int fd, int timeout_ms) {
  struct timeval tv;
  // 1500 ms becomes 1 s and 500000 us.
  tv.tv_sec = timeout_ms / 1000;
  tv.tv_usec = (timeout_ms % 1000) * 1000;
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
}

// The first address of host that accepts a TCP connection.
int tcp_connect(const char *host, int port, int timeout_ms, int *fd_out) {
  struct addrinfo hints;
  memset(&hints, 0, sizeof(hints));
  hints.ai_family = AF_INET;
  hints.ai_socktype = SOCK_STREAM;
  char port_text[16];
  snprintf(port_text, sizeof(port_text), "%d", port);
  struct addrinfo *list = nullptr;
  if (getaddrinfo(host, port_text, &hints, &list) != 0 || !list) return kRNetTlsOpenNoName;
  int fd = -1;
  for (struct addrinfo *a = list; a; a = a->ai_next) {
    // Addresses the platform layer does not allow are passed over; if none is left the result is a
    // refusal, not a missing name. The cast holds because the hints ask for IPv4 alone.
    if (!rnet_os_send_allowed((const sockaddr_in *)a->ai_addr)) continue;
    fd = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    // Set before connecting, because on Linux the send timeout bounds connect as well. It applies
    // to each address anew, so several dead ones add up.
    if (timeout_ms > 0) set_timeouts(fd, timeout_ms);
    if (connect(fd, a->ai_addr, a->ai_addrlen) == 0) break;
    close(fd);
    fd = -1;
  }
  freeaddrinfo(list);
  if (fd < 0) return kRNetTlsOpenRefused;
  *fd_out = fd;
  return kRNetTlsOpenOk;
}

int host_is_ip_literal(const char *host) {
  unsigned char buf[16];
  return inet_pton(AF_INET, host, buf) == 1 || inet_pton(AF_INET6, host, buf) == 1;
}

// A TLS client over a connected descriptor, certificate and name checked.
SSL *tls_handshake(int fd, const char *host) {
  SSL_CTX *ctx = SSL_CTX_new(TLS_client_method());
  if (!ctx) return nullptr;
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With this mode a chain that does not verify makes SSL_connect itself fail.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_default_verify_paths(ctx);
  SSL *ssl = SSL_new(ctx);
  SSL_CTX_free(ctx);  // the session keeps its own reference
  if (!ssl) return nullptr;
  // A write may take only part of the bytes, and a retry after would-block may pass the same data
  // from another buffer.
  SSL_set_mode(ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  int named = 0;
  if (host_is_ip_literal(host)) {
    named = X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), host);
  } else {
    named = SSL_set1_host(ssl, host) && SSL_set_tlsext_host_name(ssl, host);
  }
  // Without a name set, a valid certificate for any other host would pass, so failing to set it
  // ends the attempt. SSL_set_fd does not give the session ownership of the descriptor; the caller
  // closes it on failure.
  if (!named || !SSL_set_fd(ssl, fd)) {
    SSL_free(ssl);
    return nullptr;
  }
  NoSigpipe quiet;
  if (SSL_connect(ssl) != 1) {
    long verdict = SSL_get_verify_result(ssl);
    if (verdict != X509_V_OK) {
      fprintf(stderr, "rnet_tls: %s: certificate refused (%s)\n", host, X509_verify_cert_error_string(verdict));
    } else {
      unsigned long e = ERR_peek_last_error();
      fprintf(stderr, "rnet_tls: %s: TLS handshake failed (%s)\n", host, e ? ERR_reason_error_string(e) : "closed");
    }
    // The error queue belongs to the thread and SSL_get_error consults it, so leftovers could
    // spoil the verdict on a later call.
    ERR_clear_error();
    SSL_free(ssl);
    return nullptr;
  }
  return ssl;
}

// Maps an SSL_read/SSL_write result: 1 would block, 0 closed cleanly, -1 failed.
int ssl_outcome(SSL *ssl, int ret) {
  int err = SSL_get_error(ssl, ret);
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return 1;
  if (err == SSL_ERROR_ZERO_RETURN) return 0;
  ERR_clear_error();
  return -1;
}

}  // namespace

void rnet_tls_init(RNetTlsStream *s) {
  if (!s) return;
  s->fd = -1;
  s->ssl = nullptr;
}

int rnet_tls_open(RNetTlsStream *s, const char *host, int port, int tls, int timeout_ms) {
  if (!s || !host) return kRNetTlsOpenNoName;
  // Overwrites the fields without closing anything, so a stream that is still open must be closed
  // before it is opened again.
  rnet_tls_init(s);
  int fd = -1;
  int rc = tcp_connect(host, port, timeout_ms, &fd);
  if (rc != kRNetTlsOpenOk) return rc;
  if (tls) {
    SSL *ssl = tls_handshake(fd, host);
    if (!ssl) {
      close(fd);
      return kRNetTlsOpenRefused;
    }
    s->ssl = ssl;
  }
  s->fd = fd;
  return kRNetTlsOpenOk;
}

int rnet_tls_set_nonblocking(RNetTlsStream *s) {
  if (!s || s->fd < 0) return -1;
  int flags = fcntl(s->fd, F_GETFL, 0);
  if (flags < 0 || fcntl(s->fd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  return 0;
}

// May take fewer than len bytes; the caller sends the rest. A result of -1 with would_block at 0
// means the stream failed or was closed.
long rnet_tls_send(RNetTlsStream *s, const void *bytes, size_t len, int *would_block) {
  if (would_block) *would_block = 0;
  if (!s || s->fd < 0 || (!bytes && len)) return -1;
  if (len == 0) return 0;
  if (s->ssl) {
    SSL *ssl = (SSL *)s->ssl;
    NoSigpipe quiet;
    // SSL_write takes an int length, so one call is capped at 1 GiB.
    int n = SSL_write(ssl, bytes, len > 0x40000000u ? 0x40000000 : (int)len);
    if (n > 0) return n;
    if (ssl_outcome(ssl, n) == 1 && would_block) *would_block = 1;
    return -1;
  }
  for (;;) {
    ssize_t n = send(s->fd, bytes, len, MSG_NOSIGNAL);
    if (n > 0) return (long)n;
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && would_block) *would_block = 1;
    return -1;
  }
}

long rnet_tls_recv(RNetTlsStream *s, void *buf, size_t cap, int *would_block) {
  if (would_block) *would_block = 0;
  if (!s || s->fd < 0 || !buf || cap == 0) return -1;
  if (s->ssl) {
    SSL *ssl = (SSL *)s->ssl;
    NoSigpipe quiet;
    int n = SSL_read(ssl, buf, cap > 0x40000000u ? 0x40000000 : (int)cap);
    if (n > 0) return n;
    int outcome = ssl_outcome(ssl, n);
    // 0 needs the peer's TLS close notice. A connection that merely breaks off gives -1, so cut
    // data is not taken for a complete end.
    if (outcome == 0) return 0;
    if (outcome == 1 && would_block) *would_block = 1;
    return -1;
  }
  for (;;) {
    ssize_t n = recv(s->fd, buf, cap, 0);
    if (n >= 0) return (long)n;
    if (errno == EINTR) continue;
    if ((errno == EAGAIN || errno == EWOULDBLOCK) && would_block) *would_block = 1;
    return -1;
  }
}

void rnet_tls_close(RNetTlsStream *s) {
  if (!s) return;
  if (s->ssl) {
    SSL *ssl = (SSL *)s->ssl;
    NoSigpipe quiet;
    // One call sends the notice without waiting for the peer's; the session has to go before its
    // descriptor is closed.
    SSL_shutdown(ssl);
    ERR_clear_error();
    SSL_free(ssl);
    s->ssl = nullptr;
  }
  if (s->fd >= 0) close(s->fd);
  s->fd = -1;
}

int rnet_tls_is_open(const RNetTlsStream *s) { return s && s->fd >= 0; }

int rnet_tls_is_secure(const RNetTlsStream *s) { return s && s->fd >= 0 && s->ssl; }

int rnet_tls_host_is_loopback(const char *host) {
  if (!host || !*host) return 0;
  if (strcmp(host, "localhost") == 0 || strcmp(host, "::1") == 0 || strcmp(host, "[::1]") == 0) return 1;
  struct in_addr a;
  // Only a full dotted address gets past this, so a name that merely begins with "127." is not
  // loopback.
  if (inet_pton(AF_INET, host, &a) != 1) return 0;
  return (ntohl(a.s_addr) >> 24) == 127;
}

int rnet_tls_secret_allowed(int secure, const char *host) { return secure || rnet_tls_host_is_loopback(host); }
