// Host relay: on a hosting machine, open the game's UDP port (UPnP IGD,
// NAT-PMP, then STUN from the game port), publish the endpoint guests
// should use and answer their reachability probes; on a guest, probe the
// host's endpoint and report the path so the lobby can relay the match.
// Also the router utilities it needs: SSDP, device description and SOAP
// scanners, a small non-blocking HTTP/1.1 client, NAT-PMP packets, the
// default gateway. Everything runs on the lobby pump's thread and prints
// nothing; failures fall through to the next method.
#pragma once

#include <netinet/in.h>

#include <cstddef>
#include <cstdint>

// ---- Router utilities ----

// 1 with the LOCATION header value of an SSDP answer.
int rnet_hr_ssdp_location(const char *answer, char *url, size_t cap);
// 1 with the text of the first element named name (optionally behind a
// namespace prefix; elements with attributes do not count).
int rnet_hr_xml_text(const char *xml, const char *name, char *out, size_t cap);
// Resolves url against base (absolute URLs and bases without "://" are
// copied unchanged).
void rnet_hr_absolute_url(const char *url, const char *base, char *out, size_t cap);
// 1 when a WAN connection service with a control URL was found
// (WANIPConnection:2, then :1, then WANPPPConnection:1).
int rnet_hr_igd_control_url(const char *xml, const char *desc_url, char *control, size_t control_cap, char *service,
                            size_t service_cap);
struct RNetHrArg {
  const char *name;
  const char *value;
};
// 1 when the SOAP envelope fit.
int rnet_hr_soap_body(const char *service, const char *action, const RNetHrArg *args, int count, char *out, size_t cap);
// NAT-PMP (network byte order).
void rnet_hr_natpmp_mapping_request(uint8_t out[12], uint16_t internal_port, uint16_t external_port, uint32_t lifetime);
// 1 for a successful UDP mapping response; the result code is given for
// any well-formed response.
int rnet_hr_natpmp_parse_mapping(const uint8_t *data, size_t len, uint16_t *external_port, uint16_t *result);
// 1 with the external address of a successful address response.
int rnet_hr_natpmp_parse_address(const uint8_t *data, size_t len, char *out, size_t cap);
// 1 with the default gateway of a /proc/net/route text.
int rnet_hr_gateway_from_route(const char *route, char *out, size_t cap);
int rnet_hr_default_gateway(char *out, size_t cap);
// The gateway's NAT-PMP port (5351 unless a test gateway names another).
uint16_t rnet_hr_natpmp_port(void);
// 1 when the response has an HTTP status line; body points into response.
int rnet_hr_http_split(const char *response, size_t len, int *status, const char **body, size_t *body_len);
// 1 for a usable "http://" URL (host below 128, path below 512 characters).
int url_parts(const char *url, char *host, size_t host_cap, uint16_t *port, char *path, size_t path_cap);
// 1 with this machine's IPv4 address used to reach host (48 bytes).
int local_ip_toward(const char *host, char *out, size_t cap);

// ---- HTTP client: one request at a time ----

enum {
  RNET_HTTP_IDLE = 0,
  RNET_HTTP_CONNECTING,
  RNET_HTTP_SENDING,
  RNET_HTTP_RECEIVING,
  RNET_HTTP_DONE,
  RNET_HTTP_FAILED
};
enum { RNET_HTTP_BUFFER = 65536 };

struct RNetHttpClient {
  int32_t state;
  int fd;
  char *request;
  size_t request_len;
  size_t request_sent;
  char *response;  // RNET_HTTP_BUFFER bytes, kept across requests
  size_t received;
  int64_t content_length;  // -1 when absent
  size_t header_len;
  uint64_t deadline_ms;
  int32_t status;
};

// A client with no socket; call http_free to drop its buffer.
void http_init(RNetHttpClient *c);
void http_free(RNetHttpClient *c);
// Starts a GET, or a SOAP POST when action is given: 0, or -1 (client reset).
int http_begin(RNetHttpClient *c, const char *url, const char *action, const char *body, int timeout_ms);
// Advances without blocking; returns the state.
int http_pump(RNetHttpClient *c);
void http_reset(RNetHttpClient *c);

// ---- Port opener ----

struct RNetHostPortStatus {
  int32_t done;
  char endpoint[64];
  char method[12];
  char stage[32];
  char message[200];
  uint16_t local_port;
  uint32_t probe_acks;
};

enum {
  RNET_HP_SSDP = 0,
  RNET_HP_DESCRIPTION,
  RNET_HP_ADD_MAPPING,
  RNET_HP_EXTERNAL_IP,
  RNET_HP_NATPMP_ADDRESS,
  RNET_HP_NATPMP_MAPPING,
  RNET_HP_STUN,
  RNET_HP_DONE,
};

struct RNetHostPort {
  int game_fd;
  int ssdp_fd;
  int natpmp_fd;
  RNetHttpClient http;
  uint32_t stage;
  int32_t router_allowed;
  uint64_t deadline_ms;
  uint64_t stun_next_ms;
  uint32_t stun_sent;
  uint8_t stun_txid[12];
  sockaddr_in stun_addr;
  char stun_text[128];
  char desc_url[512];
  char control_url[512];
  char service_type[96];
  char local_ip[48];
  char gateway[48];
  char natpmp_external[48];
  sockaddr_in gateway_addr;
  uint16_t mapped_port;
  int32_t natpmp_mapped;
  RNetHostPortStatus status;
};

struct RNetHostRelay;

// Binds the port (0: the first free of 7777..7808) and starts the first
// method; the relay owns the new opener (replacing any it had). 0, -1 (no
// relay or no memory) or -2 (no port could be bound).
int rnet_host_port_open(RNetHostRelay *relay, uint16_t port, const char *stun_text, int router_allowed);
void rnet_host_port_pump(RNetHostPort *hp);
void rnet_host_port_status(const RNetHostPort *hp, RNetHostPortStatus *out);
// Removes a mapping this opener made (waits at most 600 ms for a UPnP
// router), closes everything and frees the relay's opener.
void rnet_host_port_unmap_release(RNetHostRelay *relay);
// Closes and frees without touching the router.
void rnet_host_port_release(RNetHostPort **hp);

// ---- Relay and reachability probe ----

struct RNetHostProbe {
  int fd;
  sockaddr_in host;
  char probe[96];
  size_t probe_len;
  char expect[112];
  size_t expect_len;
  int32_t attempts_allowed;
  int32_t attempts_made;
  uint64_t next_send_ms;
};

struct RNetHostRelayStatus {
  int32_t mode;  // 0 off, 1 host, 2 guest
  RNetHostPortStatus port;
  char published[64];
  int32_t probing;
  char probed[64];
  char path[8];  // "direct", "fail" or empty
  uint32_t reports;
};

typedef int (*RNetHostRelaySendFn)(const char *json, void *user);  // 0: sent

struct RNetHostRelayConfig {
  int32_t enabled;
  int32_t is_host;
  uint16_t port;
  const char *host_endpoint;
  const char *stun_text;
  RNetHostRelaySendFn send_json;
  void *user;
};

struct RNetHostRelay {
  RNetHostPort *port;
  RNetHostProbe *probe;
  uint64_t retry_ms;
  uint64_t next_probe_ms;
  RNetHostRelayStatus status;
};

RNetHostRelay *rnet_host_relay_create(void);
void rnet_host_relay_update(RNetHostRelay *relay, const RNetHostRelayConfig *config);
void rnet_host_relay_status(const RNetHostRelay *relay, RNetHostRelayStatus *out);
void rnet_host_relay_release_port(RNetHostRelay *relay);
void rnet_host_relay_path_cleared(RNetHostRelay *relay);
void rnet_host_relay_leave(RNetHostRelay *relay);
void rnet_host_relay_destroy(RNetHostRelay **relay);

int rnet_host_probe_open(RNetHostProbe **out, const char *endpoint, int attempts);
// 1 answered, -1 every attempt unanswered, 0 waiting.
int rnet_host_probe_pump(RNetHostProbe *probe);
void rnet_host_probe_close(RNetHostProbe **probe);

// Test seams: where the SSDP search goes (null: 239.255.255.250:1900), the
// route file read for the default gateway (null: /proc/net/route), and a
// gateway that replaces the route lookup with its NAT-PMP port (null: the
// route's gateway on 5351).
void rnet_host_relay_test_set_ssdp_target(const sockaddr_in *target);
void rnet_host_relay_test_set_route_file(const char *path);
void rnet_host_relay_test_set_gateway(const char *address, uint16_t port);
