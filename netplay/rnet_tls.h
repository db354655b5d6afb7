// One TCP stream to a server, plain or under TLS (OpenSSL), for the lobby's
// WebSocket and the account calls. Opening resolves IPv4, connects with a
// blocking connect and, for TLS, runs the handshake with the certificate
// chain checked against the system's trusted authorities (OpenSSL's default
// paths, so SSL_CERT_FILE and SSL_CERT_DIR name others) and the certificate
// matched to the host name or address (SNI sent for names). After opening,
// reads and writes report a socket or TLS engine that cannot go on now as
// would-block; TLS asking to read while writing (or the reverse) counts the
// same. Any thread may use its own stream.
#pragma once

#include <cstddef>

struct RNetTlsStream {
  int fd;     // -1 when closed
  void *ssl;  // the TLS session, null for a plain stream
};

enum {
  kRNetTlsOpenOk = 0,
  kRNetTlsOpenNoName = -2,   // the name does not resolve
  kRNetTlsOpenRefused = -3,  // no address connects, or the TLS handshake or its checks fail
};

// A closed stream.
void rnet_tls_init(RNetTlsStream *s);
// Opens host:port, under TLS when tls is non-zero. timeout_ms bounds each
// blocking read and write (the handshake included); 0 leaves them unbounded.
// The stream stays blocking; rnet_tls_set_nonblocking switches it.
int rnet_tls_open(RNetTlsStream *s, const char *host, int port, int tls, int timeout_ms);
int rnet_tls_set_nonblocking(RNetTlsStream *s);
// Bytes written (at least 1), or -1; *would_block is set to 1 only when the
// stream merely cannot take bytes now. EINTR is retried.
long rnet_tls_send(RNetTlsStream *s, const void *bytes, size_t len, int *would_block);
// Bytes read, 0 when the server closed the stream, or -1 (*would_block set
// to 1 when nothing is there yet).
long rnet_tls_recv(RNetTlsStream *s, void *buf, size_t cap, int *would_block);
// Sends the TLS close notice (without waiting) and closes; safe when closed.
void rnet_tls_close(RNetTlsStream *s);
int rnet_tls_is_open(const RNetTlsStream *s);
int rnet_tls_is_secure(const RNetTlsStream *s);

// 1 when host is a loopback name: "localhost", a dotted IPv4 address in
// 127.0.0.0/8, or "::1" (bracketed or not).
int rnet_tls_host_is_loopback(const char *host);
// 1 when a secret (a session token, a match key) may go over a stream to
// host: over TLS, or in the clear only to this machine (a loopback name).
int rnet_tls_secret_allowed(int secure, const char *host);
