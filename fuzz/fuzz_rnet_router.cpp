// What home routers send the host's port opener: SSDP answers, HTTP
// replies, device descriptions and SOAP answers, NAT-PMP datagrams, and the
// route table. Every text written stays terminated inside its buffer, and a
// URL accepted has a host and a non-zero port.
#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "netplay/rnet_host_relay.h"

namespace {

template <size_t N>
void CheckText(const char (&buf)[N], const char *what) {
  FUZZ_CHECK(memchr(buf, 0, N) != nullptr, "%s not terminated", what);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size > 16384) return 0;
  std::string text(reinterpret_cast<const char *>(data), size);
  const char *t = text.c_str();  // as the readers get it: up to the first NUL

  char url[512];
  if (rnet_hr_ssdp_location(t, url, sizeof(url))) {
    size_t n = strlen(url);
    FUZZ_CHECK(n > 0 && url[0] != ' ' && url[0] != '\t', "LOCATION starts with a blank");
    FUZZ_CHECK(strchr(" \t\r\n", url[n - 1]) == nullptr || n == sizeof(url) - 1, "LOCATION ends with a blank");
  }
  char out[96];
  for (const char *name : {"NewExternalIPAddress", "URLBase", "controlURL", "serviceType"}) {
    memset(out, 'x', sizeof(out));
    if (rnet_hr_xml_text(t, name, out, sizeof(out))) CheckText(out, name);
  }
  char control[512], service[96];
  if (rnet_hr_igd_control_url(t, "http://127.0.0.1:5000/rootDesc.xml", control, sizeof(control), service,
                              sizeof(service))) {
    CheckText(control, "control URL");
    FUZZ_CHECK(strstr(service, "urn:schemas-upnp-org:service:WAN") == service, "service type %s", service);
  }
  char resolved[512];
  rnet_hr_absolute_url(t, "http://127.0.0.1:5000/dev/desc.xml", resolved, sizeof(resolved));
  CheckText(resolved, "absolute URL");

  int status = 0;
  const char *body = nullptr;
  size_t body_len = 0;
  if (rnet_hr_http_split(t, strlen(t), &status, &body, &body_len)) {
    FUZZ_CHECK(status >= 0 && status <= 999, "status %d", status);
    FUZZ_CHECK(body >= t && body + body_len == t + strlen(t), "body outside the reply");
  }
  char host[128], path[512];
  uint16_t port = 0;
  if (url_parts(t, host, sizeof(host), &port, path, sizeof(path)))
    FUZZ_CHECK(port != 0 && host[0] && path[0] == '/', "URL parts host '%s' port %u", host, (unsigned)port);

  char address[48];
  if (rnet_hr_natpmp_parse_address(data, size, address, sizeof(address)))
    FUZZ_CHECK(size >= 12 && data[1] == 128, "address answer of %zu bytes", size);
  uint16_t mapped = 0, result = 0;
  if (rnet_hr_natpmp_parse_mapping(data, size, &mapped, &result))
    FUZZ_CHECK(size >= 16 && result == 0, "mapping answer with result %u", (unsigned)result);
  char gateway[48];
  if (rnet_hr_gateway_from_route(t, gateway, sizeof(gateway))) CheckText(gateway, "gateway");
  return 0;
}
