// Router utilities of the host relay: the SSDP, description and SOAP
// scanners, URLs, NAT-PMP packets, the route table, and the HTTP client
// against a TCP server the test drives by hand on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "netplay/rnet_host_relay.h"

namespace {

// Feeds fixed strings and byte arrays to the router helpers and compares both the return value and
// the output buffer, so a test fails if a helper reports success with wrong text or leaves stale
// text after a failure. The HTTP tests share a fixture that plays the server itself: SetUp opens
// the listener, Start sends the request and accepts the connection, Reply writes raw bytes, and
// PumpFor drives the client's state machine. The client moves only when pumped, so each test
// decides exactly how much of a reply has arrived when it checks the state.
TEST(RouterText, SsdpLocationInAnyCaseWithOrWithoutBlanks) {
  const char *answers[] = {
      "HTTP/1.1 200 OK\r\nST: x\r\nLOCATION: http://127.0.0.1:5000/rootDesc.xml\r\n\r\n",
      "HTTP/1.1 200 OK\r\nlocation:http://127.0.0.1:5000/rootDesc.xml\r\nST: x\r\n",
      "HTTP/1.1 200 OK\nLoCaTiOn: \t http://127.0.0.1:5000/rootDesc.xml \t\r\n",
  };
  for (const char *a : answers) {
    char url[512];
    EXPECT_EQ(rnet_hr_ssdp_location(a, url, sizeof(url)), 1) << a;
    EXPECT_STREQ(url, "http://127.0.0.1:5000/rootDesc.xml") << a;
  }
  char url[512];
  // A LOCATION header with no value counts as not found, and X-LOCATION must not match as if its
  // ending were the header name.
  EXPECT_EQ(rnet_hr_ssdp_location("HTTP/1.1 200 OK\r\nLOCATION: \r\nX-LOCATION: http://a/\r\n", url, sizeof(url)), 0);
  // Twelve bytes leave room for eleven characters and the terminator. The URL is cut to fit, yet
  // the scan still reports success, so a caller must bring a large enough buffer.
  char small[12];
  EXPECT_EQ(rnet_hr_ssdp_location(answers[0], small, sizeof(small)), 1);
  EXPECT_STREQ(small, "http://127.");
}

TEST(RouterText, ElementTextBehindAPrefixButNotWithAttributes) {
  struct Case {
    const char *xml;
    int found;
    const char *text;
  };
  // A prefix ending in a colon is accepted, but one with a blank in it is not.
  // XNewExternalIPAddress must not match on its tail, so the scan goes on to the next element and
  // finds 2. An empty element counts as found, with empty text.
  const Case cases[] = {
      {"<r><NewExternalIPAddress>127.0.0.5</NewExternalIPAddress></r>", 1, "127.0.0.5"},
      {"<u:NewExternalIPAddress>127.0.0.5</u:NewExternalIPAddress>", 1, "127.0.0.5"},
      {"<NewExternalIPAddress a=\"1\">127.0.0.5</NewExternalIPAddress>", 0, ""},
      {"</NewExternalIPAddress><x>", 0, ""},
      {"<my prefix:NewExternalIPAddress>1</my prefix:NewExternalIPAddress>", 0, ""},
      {"<XNewExternalIPAddress>1</XNewExternalIPAddress><NewExternalIPAddress>2</NewExternalIPAddress>", 1, "2"},
      {"<NewExternalIPAddress></NewExternalIPAddress>", 1, ""},
  };
  for (const Case &c : cases) {
    // The buffer starts with junk so that the cases that find nothing also prove that the output
    // is set to an empty string.
    char out[64] = "junk";
    EXPECT_EQ(rnet_hr_xml_text(c.xml, "NewExternalIPAddress", out, sizeof(out)), c.found) << c.xml;
    EXPECT_STREQ(out, c.text) << c.xml;
  }
}

TEST(RouterText, RelativeUrlsResolveAgainstTheDescription) {
  struct Case {
    const char *url, *base, *want;
  };
  // A relative path replaces what follows the last slash of the base, so rootDesc.xml gives way to
  // ctl/IPConn below /dev/. A leading slash keeps only the scheme, host and port. A base without a
  // path gains a slash, and one without a scheme leaves the URL as it was.
  const Case cases[] = {
      {"ctl/IPConn", "http://127.0.0.1:5000/dev/rootDesc.xml", "http://127.0.0.1:5000/dev/ctl/IPConn"},
      {"/ctl/IPConn", "http://127.0.0.1:5000/dev/rootDesc.xml", "http://127.0.0.1:5000/ctl/IPConn"},
      {"http://127.0.0.2/x", "http://127.0.0.1:5000/dev/rootDesc.xml", "http://127.0.0.2/x"},
      {"ctl", "http://127.0.0.1:5000", "http://127.0.0.1:5000/ctl"},
      {"ctl", "no-scheme", "ctl"},
  };
  for (const Case &c : cases) {
    char out[512];
    rnet_hr_absolute_url(c.url, c.base, out, sizeof(out));
    EXPECT_STREQ(out, c.want) << c.url << " against " << c.base;
  }
}

std::string Service(const std::string &type, const std::string &control) {
  return "<service><serviceType>" + type + "</serviceType><controlURL>" + control + "</controlURL></service>";
}

TEST(RouterText, ControlUrlPrefersWanIpConnectionTwoThenOneThenPpp) {
  const std::string ip1 = "urn:schemas-upnp-org:service:WANIPConnection:1";
  const std::string ip2 = "urn:schemas-upnp-org:service:WANIPConnection:2";
  const std::string ppp = "urn:schemas-upnp-org:service:WANPPPConnection:1";
  struct Case {
    std::string xml, control, service;
  };
  // The order in the XML must not decide: in the first row the version 2 service comes last and
  // still wins. A service with an empty control URL is passed over for the next best one, and a
  // URLBase element takes the place of the description's own URL when a relative path is resolved.
  const Case cases[] = {
      {Service(ip1, "/one") + Service(ip2, "/two"), "http://127.0.0.1:5000/two", ip2},
      {Service(ppp, "/ppp") + Service(ip1, "/one"), "http://127.0.0.1:5000/one", ip1},
      {Service(ppp, "ppp"), "http://127.0.0.1:5000/d/ppp", ppp},
      {Service(ip2, "") + Service(ip1, "/one"), "http://127.0.0.1:5000/one", ip1},
      {"<URLBase>http://127.0.0.9:80/</URLBase>" + Service(ip1, "one"), "http://127.0.0.9:80/one", ip1},
      {Service("urn:schemas-upnp-org:service:Layer3Forwarding:1", "/l3"), "", ""},
  };
  for (const Case &c : cases) {
    // An empty expected control stands for a return of 0. The two comparisons below still run
    // then, so a failed search must leave both buffers as empty strings.
    char control[512], service[96];
    EXPECT_EQ(rnet_hr_igd_control_url(c.xml.c_str(), "http://127.0.0.1:5000/d/desc.xml", control, sizeof(control),
                                      service, sizeof(service)),
              c.control.empty() ? 0 : 1)
        << c.xml;
    EXPECT_EQ(control, c.control);
    EXPECT_EQ(service, c.service);
  }
}

TEST(RouterText, SoapEnvelopeHoldsTheArgumentsInOrderOrFailsWhenTooBig) {
  const RNetHrArg args[] = {{"NewRemoteHost", ""}, {"NewExternalPort", "7777"}, {"NewProtocol", "UDP"}};
  char body[1024];
  ASSERT_EQ(rnet_hr_soap_body("urn:x:1", "DeletePortMapping", args, 3, body, sizeof(body)), 1);
  // The copy keeps the text and its length, because body is written again by the size checks at
  // the end.
  std::string b = body;
  EXPECT_EQ(b.rfind("<?xml version=\"1.0\"?>\r\n<s:Envelope", 0), 0u) << b;
  EXPECT_NE(b.find("<u:DeletePortMapping xmlns:u=\"urn:x:1\"><NewRemoteHost></NewRemoteHost><NewExternalPort>7777"
                   "</NewExternalPort><NewProtocol>UDP</NewProtocol></u:DeletePortMapping>"),
            std::string::npos)
      << b;
  EXPECT_EQ(b.substr(b.size() - 2), "\r\n");
  // The size must include the terminator: a buffer of exactly b.size() bytes is one too small and
  // fails, and one more byte is enough.
  EXPECT_EQ(rnet_hr_soap_body("urn:x:1", "DeletePortMapping", args, 3, body, b.size()), 0);
  EXPECT_EQ(rnet_hr_soap_body("urn:x:1", "DeletePortMapping", args, 3, body, b.size() + 1), 1);
}

TEST(RouterNatPmp, PacketsAndAnswers) {
  uint8_t req[12];
  // Numbers go out in network byte order: 7777 is 0x1e61 and 7200 seconds is 0x1c20. The second
  // byte, 1, asks for a UDP mapping.
  rnet_hr_natpmp_mapping_request(req, 7777, 7777, 7200);
  EXPECT_EQ(std::vector<uint8_t>(req, req + 12),
            (std::vector<uint8_t>{0x00, 0x01, 0x00, 0x00, 0x1e, 0x61, 0x1e, 0x61, 0x00, 0x00, 0x1c, 0x20}));

  // In an answer the opcode has 128 added, bytes 2 and 3 hold the result code, and the address is
  // in the last four bytes.
  const uint8_t address[12] = {0, 128, 0, 0, 0, 0, 0, 9, 127, 0, 0, 5};
  char text[16];
  EXPECT_EQ(rnet_hr_natpmp_parse_address(address, 12, text, sizeof(text)), 1);
  EXPECT_STREQ(text, "127.0.0.5");
  EXPECT_EQ(rnet_hr_natpmp_parse_address(address, 11, text, sizeof(text)), 0);
  uint8_t refused[12];
  memcpy(refused, address, 12);
  // Only the result code changes here, so the refusal comes from it and not from the length or the
  // address.
  refused[3] = 3;
  EXPECT_EQ(rnet_hr_natpmp_parse_address(refused, 12, text, sizeof(text)), 0);

  // The internal port is 7777 and the mapped external port 7778. They differ so that a parser
  // reading the wrong field is caught.
  uint8_t mapping[16] = {0, 129, 0, 0, 0, 0, 0, 9, 0x1e, 0x61, 0x1e, 0x62, 0, 0, 0x1c, 0x20};
  // The result starts at 99 so that a successful parse has to write the 0 itself.
  uint16_t port = 0, result = 99;
  EXPECT_EQ(rnet_hr_natpmp_parse_mapping(mapping, 16, &port, &result), 1);
  EXPECT_EQ(port, 7778);
  EXPECT_EQ(result, 0);
  mapping[3] = 2;
  // Cleared so that the 7778 of the earlier success cannot pass for a port written by the refusal.
  // The result code is still handed out, which lets the caller tell a refusal from a malformed
  // packet.
  port = 0;
  EXPECT_EQ(rnet_hr_natpmp_parse_mapping(mapping, 16, &port, &result), 0);
  EXPECT_EQ(result, 2);
  EXPECT_EQ(port, 0) << "no port for a refusal";
  EXPECT_EQ(rnet_hr_natpmp_parse_mapping(mapping, 15, &port, &result), 0);
}

TEST(RouterRoute, DefaultGatewayFromTheRouteTable) {
  // The gateway is hexadecimal in little-endian order, so 0100007F holds the bytes 127, 0, 0 and
  // 1. The first row is not a default route, and the second is one but has no gateway, so the scan
  // has to go on to the last row.
  const char *route =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t0000A8C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "eth1\t00000000\t00000000\t0001\t0\t0\t0\t00000000\t0\t0\t0\n"
      "eth0\t00000000\t0100007F\t0003\t0\t0\t100\t00000000\t0\t0\t0\n";
  char gw[48];
  EXPECT_EQ(rnet_hr_gateway_from_route(route, gw, sizeof(gw)), 1);
  EXPECT_STREQ(gw, "127.0.0.1");
  EXPECT_EQ(rnet_hr_gateway_from_route("Iface\tDestination\tGateway\n", gw, sizeof(gw)), 0);

  // A writable array, since mkstemp replaces the X characters in place.
  char path[] = "/tmp/route_XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, route, strlen(route)), (ssize_t)strlen(route));
  close(fd);
  rnet_host_relay_test_set_route_file(path);
  EXPECT_EQ(rnet_hr_default_gateway(gw, sizeof(gw)), 1);
  EXPECT_STREQ(gw, "127.0.0.1");
  // Reset before the file is removed, so that the setting does not go on naming a deleted file in
  // later tests.
  rnet_host_relay_test_set_route_file(nullptr);
  unlink(path);
}

TEST(RouterUrl, PartsOfHttpUrls) {
  char host[128], path[512];
  uint16_t port = 0;
  EXPECT_EQ(url_parts("http://127.0.0.1:5000/ctl/IP", host, sizeof(host), &port, path, sizeof(path)), 1);
  EXPECT_STREQ(host, "127.0.0.1");
  EXPECT_EQ(port, 5000);
  EXPECT_STREQ(path, "/ctl/IP");
  EXPECT_EQ(url_parts("http://router", host, sizeof(host), &port, path, sizeof(path)), 1);
  EXPECT_EQ(port, 80);
  EXPECT_STREQ(path, "/");
  // These are another scheme, an empty host, port 0, a port above 65535 and an empty port. Stored
  // in 16 bits unchecked, 99999 would wrap to 34463 and look valid.
  for (const char *bad : {"https://a/", "http://:80/", "http://a:0/", "http://a:99999/", "http://a:/"})
    EXPECT_EQ(url_parts(bad, host, sizeof(host), &port, path, sizeof(path)), 0) << bad;
  char ip[48];
  // The way to loopback starts from loopback itself, so the expected answer does not depend on the
  // machine's network.
  EXPECT_EQ(local_ip_toward("127.0.0.1", ip, sizeof(ip)), 1);
  EXPECT_STREQ(ip, "127.0.0.1");
}

// A listening socket on 127.0.0.1; the test accepts and answers by hand.
class HttpClient : public ::testing::Test {
 protected:
  void SetUp() override {
    listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    ASSERT_EQ(bind(listen_fd_, (sockaddr *)&a, sizeof(a)), 0);
    ASSERT_EQ(listen(listen_fd_, 4), 0);
    // The bind used port 0, which lets the kernel choose a free port. It is read back here because
    // the URL needs the real number.
    getsockname(listen_fd_, (sockaddr *)&a, &len);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(a.sin_port)) + "/desc.xml";
    http_init(&c_);
  }
  void TearDown() override {
    http_free(&c_);
    // A test that closes the connection itself must set conn_ to -1, or the descriptor would be
    // closed twice.
    if (conn_ >= 0) close(conn_);
    close(listen_fd_);
  }
  // Begins the request and pumps until the whole request reached the server.
  std::string Start(const char *action = nullptr, const char *body = nullptr) {
    EXPECT_EQ(http_begin(&c_, url_.c_str(), action, body, 4000), 0);
    // The kernel completes the connection from the listen backlog, so the listener becomes
    // readable before accept is called.
    pollfd p = {listen_fd_, POLLIN, 0};
    EXPECT_EQ(poll(&p, 1, 2000), 1);
    conn_ = accept(listen_fd_, nullptr, nullptr);
    std::string req;
    // RECEIVING means that the request has been sent in full. The limit of 200 pumps keeps a stuck
    // client from hanging the test.
    for (int i = 0; i < 200 && c_.state != RNET_HTTP_RECEIVING; i++) http_pump(&c_);
    EXPECT_EQ(c_.state, RNET_HTTP_RECEIVING);
    char buf[4096];
    // A poll of no descriptors returns 0 at once, so the loop ends through the breaks inside: 50
    // ms without data, a close or an error.
    while (poll(&p, 0, 0) >= 0) {
      pollfd q = {conn_, POLLIN, 0};
      if (poll(&q, 1, 50) <= 0) break;
      ssize_t n = recv(conn_, buf, sizeof(buf), 0);
      if (n <= 0) break;
      req.append(buf, (size_t)n);
    }
    return req;
  }
  void Reply(const std::string &text) { ASSERT_EQ(send(conn_, text.data(), text.size(), 0), (ssize_t)text.size()); }
  // The pause of a millisecond gives loopback data time to arrive. All rounds run even after the
  // client has finished, so a final state also has to survive further pumps.
  int PumpFor(int rounds) {
    for (int i = 0; i < rounds; i++) {
      http_pump(&c_);
      usleep(1000);
    }
    return c_.state;
  }

  int listen_fd_ = -1, conn_ = -1;
  std::string url_;
  RNetHttpClient c_;
};

TEST_F(HttpClient, ContentLengthFinishesBeforeTheClose) {
  std::string req = Start("urn:x:1#GetExternalIPAddress", "<b/>");
  EXPECT_EQ(req.rfind("POST /desc.xml HTTP/1.1\r\nHost: 127.0.0.1:", 0), 0u) << req;
  EXPECT_NE(req.find("\r\nSOAPAction: \"urn:x:1#GetExternalIPAddress\"\r\nContent-Length: 4\r\n"), std::string::npos);
  EXPECT_EQ(req.substr(req.size() - 8), "\r\n\r\n<b/>");
  // Three of the five promised bytes are sent, so the client has to keep waiting. The odd case of
  // the header name checks that it is matched in any case.
  Reply("HTTP/1.1 200 OK\r\ncontent-LENGTH: 5\r\n\r\nhel");
  EXPECT_EQ(PumpFor(20), RNET_HTTP_RECEIVING);
  Reply("lo");
  EXPECT_EQ(PumpFor(20), RNET_HTTP_DONE) << "the connection is still open";
  EXPECT_EQ(c_.status, 200);
  int status = 0;
  const char *body = nullptr;
  size_t body_len = 0;
  ASSERT_EQ(rnet_hr_http_split(c_.response, c_.received, &status, &body, &body_len), 1);
  EXPECT_EQ(std::string(body, body_len), "hello");
}

TEST_F(HttpClient, WithoutContentLengthTheCloseFinishes) {
  std::string req = Start();
  EXPECT_EQ(req.rfind("GET /desc.xml HTTP/1.1\r\n", 0), 0u) << req;
  Reply("HTTP/1.1 404 Not Found\r\n\r\nmore text");
  EXPECT_EQ(PumpFor(20), RNET_HTTP_RECEIVING);
  close(conn_);
  conn_ = -1;
  // Without a length only the close marks the end of the body. A 404 still ends as DONE, since
  // FAILED is about the exchange and not about the status.
  EXPECT_EQ(PumpFor(20), RNET_HTTP_DONE);
  EXPECT_EQ(c_.status, 404);
}

TEST_F(HttpClient, AReplyThatIsNotHttpFails) {
  Start();
  // The text has a blank line like the end of HTTP headers, so the client has to reject it by its
  // first line and not for being cut short.
  Reply("SSH-2.0-OpenSSH_9.2p1 Debian\r\n\r\n");
  close(conn_);
  conn_ = -1;
  EXPECT_EQ(PumpFor(20), RNET_HTTP_FAILED);
  // A reset brings a failed client back to idle, so the refusal that follows is due to the https
  // scheme and not to the earlier failure.
  http_reset(&c_);
  EXPECT_EQ(c_.state, RNET_HTTP_IDLE);
  EXPECT_EQ(http_begin(&c_, "https://127.0.0.1/", nullptr, nullptr, 100), -1);
}

}  // namespace
