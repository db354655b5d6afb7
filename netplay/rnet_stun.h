// STUN Binding client (IPv4, no authentication, no request attributes): the
// response parser that the host's port opener shares, and a blocking
// discovery of this machine's external address with a short retransmission
// schedule. Nothing here prints.
#pragma once

#include <cstddef>
#include <cstdint>

enum { RNET_STUN_REQUEST_BYTES = 20, RNET_STUN_TXID_BYTES = 12 };

// Public server used when none is configured.
extern const char *const kRnetStunDefaultHost;
// The server to ask when none is configured: kRnetStunDefaultHost, or null
// when the machine's settings turn STUN off (RNET_HOST_ICE_NO_STUN
// beginning with "1"); then no STUN server is asked at all.
const char *rnet_stun_default_host(void);
enum { RNET_STUN_DEFAULT_PORT = 19302 };

struct RNetExternalIpv4Config {
  const char *stun_host;  // none or empty: the default server
  uint32_t stun_port;     // low 16 bits; 0: 19302
  int32_t timeout_ms;     // 0 or less: 750; 1,000 or more: 1,000
};

// The 20-byte Binding Request with the given transaction id.
void rnet_stun_build_binding_request(uint8_t out[RNET_STUN_REQUEST_BYTES], const uint8_t txid[RNET_STUN_TXID_BYTES]);
// 0 with the mapped IPv4 address (host order) and port; 1 for a Binding
// Success Response of another transaction; -1 for anything malformed or
// unusable. port_out may be null.
int rnet_stun_parse_binding_response_ex(const uint8_t *data, size_t len, const uint8_t txid[RNET_STUN_TXID_BYTES],
                                        uint32_t *addr_out, uint16_t *port_out);
int rnet_stun_parse_binding_response(const uint8_t *data, size_t len, const uint8_t txid[RNET_STUN_TXID_BYTES],
                                     uint32_t *addr_out);

void rnet_external_ipv4_config_init(RNetExternalIpv4Config *config);
// Discovery codes: 0 success; -1 a local endpoint that does not parse, has
// port 0, or text that does not fit; -2 a name that does not resolve to
// IPv4; -3 socket, send, receive or wait failure; -4 no usable answer in
// time; -5 the time passed after a malformed answer from the server; -6 no
// random bytes; -7 the local bind failed.
// Writes "a.b.c.d"; config may be null (defaults).
int rnet_external_ipv4_discover(const RNetExternalIpv4Config *config, char *out, size_t cap);
// Binds to local_endpoint ("host:port", empty host meaning 0.0.0.0) and
// writes the mapped "a.b.c.d:port".
int rnet_external_udp_endpoint_discover(const RNetExternalIpv4Config *config, const char *local_endpoint, char *out,
                                        size_t cap);
