// Router protocol utilities and the HTTP client of the host relay.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

#include "netplay/rnet_host_relay.h"
#include "netplay/rnet_platform.h"

namespace {

// Test seams: the route file, and a gateway with its NAT-PMP port.
std::mutex s_seam_lock;
std::string s_route_file;
std::string s_gateway;
uint16_t s_gateway_port = 0;

// Copies at most cap - 1 bytes and terminates the result, so from need not be terminated but must
// have n readable bytes. Longer text is cut silently.
void s_copy(char *out, size_t cap, const char *from, size_t n) {
  if (!out || cap == 0) return;
  if (n >= cap) n = cap - 1;
  memcpy(out, from, n);
  out[n] = 0;
}

bool s_prefix_nocase(const char *text, const char *prefix) {
  for (; *prefix; text++, prefix++)
    if (tolower((unsigned char)*text) != tolower((unsigned char)*prefix)) return false;
  return true;
}

// Storing -1 makes a repeated call harmless; otherwise a second close could hit an unrelated
// descriptor that was given the same number.
void s_close(int *fd) {
  if (*fd >= 0) close(*fd);
  *fd = -1;
}

}  // namespace

// Splits the answer at line feeds and takes the first line whose header name is "location" in any
// letter case. An empty value there gives 0, and later lines are not tried.
int rnet_hr_ssdp_location(const char *answer, char *url, size_t cap) {
  if (!answer || !url || cap == 0) return 0;
  url[0] = 0;
  const char *line = answer;
  while (*line) {
    const char *end = line;
    while (*end && *end != '\n') end++;
    // The name has 8 characters, so the colon must sit at index 8 and the value starts at index 9.
    // The length test comes first to keep line[8] inside the line.
    if (end - line >= 9 && line[8] == ':' && s_prefix_nocase(line, "location")) {
      const char *v = line + 9;
      while (v < end && (*v == ' ' || *v == '\t')) v++;
      // Lines are split at the line feed alone, so a CRLF answer still has its carriage return
      // here; without this trim it would become part of the URL.
      const char *e = end;
      while (e > v && (e[-1] == ' ' || e[-1] == '\t' || e[-1] == '\r' || e[-1] == '\n')) e--;
      s_copy(url, cap, v, (size_t)(e - v));
      return url[0] ? 1 : 0;
    }
    line = *end ? end + 1 : end;
  }
  return 0;
}

// Searches for "name>" and then looks backwards to decide whether it ends an opening tag. A
// closing tag has a slash before the name and a longer name has another letter there, so both are
// skipped.
int rnet_hr_xml_text(const char *xml, const char *name, char *out, size_t cap) {
  if (!xml || !name || !*name || !out || cap == 0) return 0;
  out[0] = 0;
  std::string open = std::string(name) + ">";
  for (const char *p = strstr(xml, open.c_str()); p; p = strstr(p + 1, open.c_str())) {
    bool ok = false;
    if (p > xml && p[-1] == '<') {
      ok = true;
    } else if (p > xml && p[-1] == ':') {
      // Walks back over the namespace prefix. For "<u:name>" q stops on the u with '<' before it
      // and is accepted; for "</u:name>" it stops after the slash and is refused. The last test
      // demands a prefix of at least one character.
      const char *q = p - 1;
      while (q > xml && q[-1] != '<' && q[-1] != '>' && q[-1] != '/' && !isspace((unsigned char)q[-1])) q--;
      ok = q > xml && q[-1] == '<' && q < p - 1;
    }
    if (!ok) continue;
    const char *text = p + open.size();
    // The text ends at the next closing tag of any name, so this suits elements without children.
    const char *end = strstr(text, "</");
    if (!end) return 0;
    s_copy(out, cap, text, (size_t)(end - text));
    return 1;
  }
  return 0;
}

// With a base path of "/desc/root.xml", the url "ctl/ip" becomes "/desc/ctl/ip", while "/ctl/ip"
// replaces the whole path. Scheme, host and port of the base are kept in both cases.
void rnet_hr_absolute_url(const char *url, const char *base, char *out, size_t cap) {
  if (!out || cap == 0) return;
  out[0] = 0;
  if (!url) return;
  if (strstr(url, "://") || !base || !strstr(base, "://")) {
    snprintf(out, cap, "%s", url);
    return;
  }
  const char *after = strstr(base, "://") + 3;
  const char *slash = strchr(after, '/');
  char authority[256], path[512];
  s_copy(authority, sizeof(authority), base, slash ? (size_t)(slash - base) : strlen(base));
  s_copy(path, sizeof(path), slash ? slash : "/", slash ? strlen(slash) : 1);
  if (url[0] == '/') {
    snprintf(out, cap, "%s%s", authority, url);
  } else {
    char *last = strrchr(path, '/');
    if (last) last[1] = 0;
    snprintf(out, cap, "%s%s%s", authority, path, url);
  }
}

int rnet_hr_igd_control_url(const char *xml, const char *desc_url, char *control, size_t control_cap, char *service,
                            size_t service_cap) {
  static const char *const kTypes[] = {"urn:schemas-upnp-org:service:WANIPConnection:2",
                                       "urn:schemas-upnp-org:service:WANIPConnection:1",
                                       "urn:schemas-upnp-org:service:WANPPPConnection:1"};
  if (!xml || !control || control_cap == 0 || !service || service_cap == 0) return 0;
  control[0] = service[0] = 0;
  char base[512];
  snprintf(base, sizeof(base), "%s", desc_url ? desc_url : "");
  char url_base[512];
  // A URLBase in the description takes the place of desc_url as the base for relative control
  // URLs.
  if (rnet_hr_xml_text(xml, "URLBase", url_base, sizeof(url_base)) && url_base[0])
    snprintf(base, sizeof(base), "%s", url_base);
  // The types form the outer loop so that preference beats document order: a WANIPConnection:2
  // service listed last still wins over a :1 service listed first.
  for (const char *type : kTypes) {
    for (const char *p = strstr(xml, "<service>"); p; p = strstr(p + 1, "<service>")) {
      const char *end = strstr(p, "</service>");
      if (!end) break;
      char block[2048], st[128], cu[512];
      // Copying one service into its own buffer confines the lookups to it. On the whole document,
      // a missing controlURL would be taken from the next service.
      s_copy(block, sizeof(block), p, (size_t)(end - p));
      if (!rnet_hr_xml_text(block, "serviceType", st, sizeof(st)) || strcmp(st, type) != 0) continue;
      if (!rnet_hr_xml_text(block, "controlURL", cu, sizeof(cu)) || !cu[0]) continue;
      rnet_hr_absolute_url(cu, base, control, control_cap);
      snprintf(service, service_cap, "%s", type);
      return 1;
    }
  }
  return 0;
}

int rnet_hr_soap_body(const char *service, const char *action, const RNetHrArg *args, int count, char *out,
                      size_t cap) {
  if (!service || !action || !out || cap == 0 || (count > 0 && !args)) return 0;
  std::string s =
      "<?xml version=\"1.0\"?>\r\n"
      "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
      "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>";
  s += std::string("<u:") + action + " xmlns:u=\"" + service + "\">";
  for (int i = 0; i < count; i++) {
    const char *v = args[i].value ? args[i].value : "";
    s += std::string("<") + args[i].name + ">" + v + "</" + args[i].name + ">";
  }
  s += std::string("</u:") + action + "></s:Body></s:Envelope>\r\n";
  // Equal sizes are refused too, since the terminator needs one more byte. The envelope is not cut
  // to fit, as half of one would not be valid XML.
  if (s.size() >= cap) {
    out[0] = 0;
    return 0;
  }
  memcpy(out, s.c_str(), s.size() + 1);
  return 1;
}

// Byte 0 is the protocol version, byte 1 the opcode for a UDP mapping, and bytes 2 and 3 are
// reserved. The shifts write big-endian whatever the CPU: port 7777 is 0x1E61 and becomes 0x1E,
// 0x61. A lifetime of 0 asks the gateway to delete the mapping.
void rnet_hr_natpmp_mapping_request(uint8_t out[12], uint16_t internal_port, uint16_t external_port,
                                    uint32_t lifetime) {
  out[0] = 0;
  out[1] = 1;
  out[2] = out[3] = 0;
  out[4] = (uint8_t)(internal_port >> 8);
  out[5] = (uint8_t)internal_port;
  out[6] = (uint8_t)(external_port >> 8);
  out[7] = (uint8_t)external_port;
  out[8] = (uint8_t)(lifetime >> 24);
  out[9] = (uint8_t)(lifetime >> 16);
  out[10] = (uint8_t)(lifetime >> 8);
  out[11] = (uint8_t)lifetime;
}

int rnet_hr_natpmp_parse_mapping(const uint8_t *data, size_t len, uint16_t *external_port, uint16_t *result) {
  if (!data || len < 16 || data[0] != 0 || data[1] != 129) return 0;
  uint16_t code = (uint16_t)((data[2] << 8) | data[3]);
  // Stored before the success test so that the caller can see why the gateway refused;
  // external_port is left untouched in that case.
  if (result) *result = code;
  if (code != 0) return 0;
  if (external_port) *external_port = (uint16_t)((data[10] << 8) | data[11]);
  return 1;
}

// Opcode 128 answers the address request, opcode 0. Bytes 2 and 3 are the result code, and a
// non-zero one gives 0, as does a buffer too small for the text.
int rnet_hr_natpmp_parse_address(const uint8_t *data, size_t len, char *out, size_t cap) {
  if (!data || len < 12 || !out || cap == 0 || data[0] != 0 || data[1] != 128 || data[2] != 0 || data[3] != 0) return 0;
  int n = snprintf(out, cap, "%u.%u.%u.%u", data[8], data[9], data[10], data[11]);
  return n > 0 && (size_t)n < cap ? 1 : 0;
}

int rnet_hr_gateway_from_route(const char *route, char *out, size_t cap) {
  if (!route || !out || cap == 0) return 0;
  out[0] = 0;
  const char *line = strchr(route, '\n');
  while (line && *line) {
    line++;
    char iface[32], dest[32], gw[32];
    // A zero destination marks a default route; a zero gateway means the network is reached
    // directly, with no router to ask.
    if (sscanf(line, "%31s %31s %31s", iface, dest, gw) == 3 && strcmp(dest, "00000000") == 0 &&
        strcmp(gw, "00000000") != 0) {
      char *end = nullptr;
      unsigned long v = strtoul(gw, &end, 16);
      if (end && *end == 0) {
        // The route file prints the address as a native integer, so on a little-endian machine the
        // lowest byte is the first octet: 0100000A has 0A lowest and 01 highest, which gives first
        // octet 10 and last octet 1.
        int n = snprintf(out, cap, "%lu.%lu.%lu.%lu", v & 255, (v >> 8) & 255, (v >> 16) & 255, (v >> 24) & 255);
        return n > 0 && (size_t)n < cap ? 1 : 0;
      }
    }
    line = strchr(line, '\n');
  }
  return 0;
}

// A test gateway takes precedence over the route file. The path is copied under the lock so that
// the file is read without holding it.
int rnet_hr_default_gateway(char *out, size_t cap) {
  if (!out || cap == 0) return 0;
  out[0] = 0;
  std::string path;
  {
    std::lock_guard<std::mutex> lock(s_seam_lock);
    if (!s_gateway.empty()) {
      snprintf(out, cap, "%s", s_gateway.c_str());
      return 1;
    }
    path = s_route_file.empty() ? "/proc/net/route" : s_route_file;
  }
  FILE *f = fopen(path.c_str(), "rb");
  if (!f) return 0;
  std::string text(16383, '\0');
  text.resize(fread(text.data(), 1, text.size(), f));
  fclose(f);
  return rnet_hr_gateway_from_route(text.c_str(), out, cap);
}

int rnet_hr_http_split(const char *response, size_t len, int *status, const char **body, size_t *body_len) {
  if (!response || len < 12 || strncmp(response, "HTTP/", 5) != 0) return 0;
  const char *sp = (const char *)memchr(response, ' ', len);
  // The space and the three digits after it must all lie inside len, because response need not be
  // terminated.
  if (!sp || (size_t)(sp - response) + 4 > len) return 0;
  int code = 0;
  for (int i = 1; i <= 3; i++) {
    if (!isdigit((unsigned char)sp[i])) return 0;
    code = code * 10 + (sp[i] - '0');
  }
  if (status) *status = code;
  std::string_view all(response, len);
  size_t at = all.find("\r\n\r\n"), skip = 4;
  size_t lf = all.find("\n\n");
  // Bare line feeds are accepted as well as CRLF. The earlier blank line wins, so one inside the
  // body is not mistaken for the end of the headers.
  if (lf != std::string_view::npos && (at == std::string_view::npos || lf < at)) at = lf, skip = 2;
  if (body) *body = at == std::string_view::npos ? response + len : response + at + skip;
  if (body_len) *body_len = at == std::string_view::npos ? 0 : len - at - skip;
  return 1;
}

int url_parts(const char *url, char *host, size_t host_cap, uint16_t *port, char *path, size_t path_cap) {
  if (!url || strncmp(url, "http://", 7) != 0 || !host || host_cap == 0 || !port || !path || path_cap == 0) return 0;
  const char *auth = url + 7;
  const char *slash = strchr(auth, '/');
  size_t auth_len = slash ? (size_t)(slash - auth) : strlen(auth);
  // Searching only auth_len bytes keeps a colon in the path from being read as the port separator.
  const char *colon = (const char *)memchr(auth, ':', auth_len);
  size_t host_len = colon ? (size_t)(colon - auth) : auth_len;
  if (host_len == 0 || host_len > 127 || host_len >= host_cap) return 0;
  memcpy(host, auth, host_len);
  host[host_len] = 0;
  unsigned long p = 80;
  if (colon) {
    p = 0;
    const char *c = colon + 1;
    if (c == auth + auth_len) return 0;
    for (; c < auth + auth_len; c++) {
      if (!isdigit((unsigned char)*c)) return 0;
      p = p * 10 + (unsigned long)(*c - '0');
      // Testing inside the loop stops a long digit string before p can overflow.
      if (p > 65535) return 0;
    }
  }
  if (p == 0) return 0;
  *port = (uint16_t)p;
  const char *pth = slash ? slash : "/";
  if (strlen(pth) > 511 || strlen(pth) >= path_cap) return 0;
  snprintf(path, path_cap, "%s", pth);
  return 1;
}

int local_ip_toward(const char *host, char *out, size_t cap) {
  if (!host || !out || cap == 0) return 0;
  out[0] = 0;
  sockaddr_in to;
  if (rnet_os_resolve_sockaddr(host, 9, &to) != 0 || !rnet_os_send_allowed(&to)) return 0;
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return 0;
  sockaddr_in local;
  socklen_t len = sizeof(local);
  // Connecting a UDP socket sends nothing; it makes the kernel choose a route and a source
  // address, which getsockname then reads. The port number used above therefore has no effect on
  // the peer.
  int ok = connect(fd, (const sockaddr *)&to, sizeof(to)) == 0 && getsockname(fd, (sockaddr *)&local, &len) == 0 &&
           inet_ntop(AF_INET, &local.sin_addr, out, (socklen_t)cap) != nullptr;
  close(fd);
  if (!ok) out[0] = 0;
  return ok ? 1 : 0;
}

// Must run before the other calls, which would otherwise close or free garbage. On a client in use
// it would lose the socket and buffers. fd becomes -1 because 0 is a valid descriptor.
void http_init(RNetHttpClient *c) {
  memset(c, 0, sizeof(*c));
  c->fd = -1;
  c->content_length = -1;
}

void http_free(RNetHttpClient *c) {
  http_reset(c);
  free(c->response);
  c->response = nullptr;
}

// Frees the request but keeps the response buffer for the next one. It also clears status and
// received, so the caller must read the answer first.
void http_reset(RNetHttpClient *c) {
  s_close(&c->fd);
  free(c->request);
  c->request = nullptr;
  c->request_len = c->request_sent = 0;
  c->received = 0;
  c->content_length = -1;
  c->header_len = 0;
  c->deadline_ms = 0;
  c->status = 0;
  c->state = RNET_HTTP_IDLE;
}

// Abandons a request that is still running. Each failing path leaves the client idle, with no
// request and no socket.
int http_begin(RNetHttpClient *c, const char *url, const char *action, const char *body, int timeout_ms) {
  http_reset(c);
  char host[128], path[512];
  uint16_t port = 0;
  sockaddr_in to;
  if (!url_parts(url, host, sizeof(host), &port, path, sizeof(path)) ||
      rnet_os_resolve_sockaddr(host, port, &to) != 0 || !rnet_os_send_allowed(&to))
    return -1;
  if (!c->response && !(c->response = (char *)malloc(RNET_HTTP_BUFFER))) return -1;
  std::string req;
  char head[1024];
  if (action) {
    const char *b = body ? body : "";
    snprintf(head, sizeof(head),
             "POST %s HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: recomp-net\r\nContent-Type: text/xml; "
             "charset=\"utf-8\"\r\nSOAPAction: \"%s\"\r\nContent-Length: %u\r\nConnection: close\r\n\r\n",
             path, host, (unsigned)port, action, (unsigned)strlen(b));
    req = std::string(head) + b;
  } else {
    snprintf(
        head, sizeof(head),
        "GET %s HTTP/1.1\r\nHost: %s:%u\r\nUser-Agent: recomp-net\r\nAccept: text/xml\r\nConnection: close\r\n\r\n",
        path, host, (unsigned)port);
    req = head;
  }
  c->request = strdup(req.c_str());
  if (!c->request) return -1;
  c->request_len = req.size();
  c->fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (c->fd < 0 || (connect(c->fd, (const sockaddr *)&to, sizeof(to)) != 0 && errno != EINPROGRESS)) {
    http_reset(c);
    return -1;
  }
  // One deadline covers connecting, sending and receiving. A timeout of 0 or less expires at the
  // first pump.
  c->deadline_ms = rnet_os_monotonic_ms() + (uint64_t)(timeout_ms > 0 ? timeout_ms : 0);
  c->state = RNET_HTTP_CONNECTING;
  return 0;
}

namespace {

// The terminator fits because received stays at or below RNET_HTTP_BUFFER - 1. DONE means that a
// status line was parsed, whatever its code, so callers still have to check status.
void s_http_finish(RNetHttpClient *c) {
  s_close(&c->fd);
  c->response[c->received] = 0;
  int status = 0;
  if (c->received >= 12 && rnet_hr_http_split(c->response, c->received, &status, nullptr, nullptr)) {
    c->status = status;
    c->state = RNET_HTTP_DONE;
  } else {
    c->state = RNET_HTTP_FAILED;
  }
}

void s_http_fail(RNetHttpClient *c) {
  s_close(&c->fd);
  c->state = RNET_HTTP_FAILED;
}

// Notes the end of the headers and the Content-Length once they are in.
void s_http_scan_headers(RNetHttpClient *c) {
  if (c->header_len) return;
  c->response[c->received] = 0;
  const char *end = strstr(c->response, "\r\n\r\n");
  size_t skip = 4;
  const char *lf = strstr(c->response, "\n\n");
  if (lf && (!end || lf < end)) end = lf, skip = 2;
  if (!end) return;
  c->header_len = (size_t)(end - c->response) + skip;
  for (const char *line = c->response; line && line < end; line = strchr(line, '\n')) {
    if (*line == '\n') line++;
    if (s_prefix_nocase(line, "content-length:")) {
      const char *v = line + 15;
      while (*v == ' ' || *v == '\t') v++;
      int64_t n = 0;
      bool any = false;
      // The bound keeps n from overflowing on long digit strings. A value that large exceeds the
      // buffer anyway, so the buffer limit ends the receive.
      while (isdigit((unsigned char)*v) && n < (int64_t)RNET_HTTP_BUFFER * 16) {
        n = n * 10 + (*v++ - '0');
        any = true;
      }
      if (any) c->content_length = n;
      break;
    }
  }
}

}  // namespace

int http_pump(RNetHttpClient *c) {
  if (c->state == RNET_HTTP_IDLE || c->state == RNET_HTTP_DONE || c->state == RNET_HTTP_FAILED) return c->state;
  if (rnet_os_monotonic_ms() >= c->deadline_ms) {
    // When time runs out after the headers arrived, the partial answer is kept; before that the
    // request has failed.
    if (c->state == RNET_HTTP_RECEIVING && c->header_len)
      s_http_finish(c);
    else
      s_http_fail(c);
    return c->state;
  }
  if (c->state == RNET_HTTP_CONNECTING) {
    pollfd p = {c->fd, POLLOUT, 0};
    int r = poll(&p, 1, 0);
    if (r < 0 || (r > 0 && (p.revents & (POLLERR | POLLHUP)))) {
      s_http_fail(c);
      return c->state;
    }
    if (r == 0) return c->state;
    int err = 0;
    socklen_t len = sizeof(err);
    // A socket can also turn writable when the connect failed, so SO_ERROR has to confirm success.
    if (getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      s_http_fail(c);
      return c->state;
    }
    c->state = RNET_HTTP_SENDING;
  }
  if (c->state == RNET_HTTP_SENDING) {
    while (c->request_sent < c->request_len) {
      ssize_t n = send(c->fd, c->request + c->request_sent, c->request_len - c->request_sent, MSG_NOSIGNAL);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return c->state;
      if (n <= 0) {
        s_http_fail(c);
        return c->state;
      }
      c->request_sent += (size_t)n;
    }
    c->state = RNET_HTTP_RECEIVING;
  }
  if (c->state == RNET_HTTP_RECEIVING) {
    for (;;) {
      // One byte stays free for the terminator. With a zero length, recv would return 0 and look
      // like the peer closing.
      if (c->received >= RNET_HTTP_BUFFER - 1) {
        s_http_finish(c);
        break;
      }
      ssize_t n = recv(c->fd, c->response + c->received, RNET_HTTP_BUFFER - 1 - c->received, 0);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      if (n < 0) {
        if (c->header_len)
          s_http_finish(c);
        else
          s_http_fail(c);
        break;
      }
      if (n == 0) {
        s_http_finish(c);
        break;
      }
      c->received += (size_t)n;
      s_http_scan_headers(c);
      // With 120 header bytes and a content length of 300 the answer is complete at 420 bytes,
      // with no need to wait for the close.
      if (c->header_len && c->content_length >= 0 && c->received >= c->header_len + (size_t)c->content_length) {
        s_http_finish(c);
        break;
      }
    }
  }
  return c->state;
}

void rnet_host_relay_test_set_route_file(const char *path) {
  std::lock_guard<std::mutex> lock(s_seam_lock);
  s_route_file = path ? path : "";
}

uint16_t rnet_hr_natpmp_port(void) {
  std::lock_guard<std::mutex> lock(s_seam_lock);
  return s_gateway_port ? s_gateway_port : 5351;
}

void rnet_host_relay_test_set_gateway(const char *address, uint16_t port) {
  std::lock_guard<std::mutex> lock(s_seam_lock);
  s_gateway = address ? address : "";
  // Clearing the address clears the port too, which brings rnet_hr_natpmp_port back to 5351.
  s_gateway_port = address ? port : 0;
}
