/*
 * Plays a STUN server and a home router on loopback sockets, so host relay code can be tested
 * without a network. Each object binds its sockets in the constructor, then starts one thread that
 * polls them with a 20 ms timeout and checks stop_ between rounds. FakeRouter also points the
 * relay's test hooks at its own ports and logs what it receives under lock_, from where the
 * accessors return copies. Destructors set stop_ and join the thread before closing the sockets it
 * uses.
 */
#include "support/router_servers.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "netplay/rnet_host_relay.h"
#include "netplay/rnet_platform.h"

namespace router_test {

namespace {

int BindLoopback(int type, uint16_t *port, const char *address = "127.0.0.1") {
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a = {};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, address, &a.sin_addr);
  socklen_t len = sizeof(a);
  if (fd < 0 || bind(fd, (sockaddr *)&a, sizeof(a)) != 0 || getsockname(fd, (sockaddr *)&a, &len) != 0) {
    if (fd >= 0) close(fd);
    return -1;
  }
  if (type == SOCK_STREAM) listen(fd, 8);
  *port = ntohs(a.sin_port);
  return fd;
}

// Network byte order: 0x2112 is stored as 0x21, 0x12. Put32 builds on it, high half first.
void Put16(Bytes &b, uint16_t v) {
  b.push_back((uint8_t)(v >> 8));
  b.push_back((uint8_t)v);
}
void Put32(Bytes &b, uint32_t v) {
  Put16(b, (uint16_t)(v >> 16));
  Put16(b, (uint16_t)v);
}

}  // namespace

Bytes StunAnswer(const uint8_t txid[12], uint32_t addr, uint16_t port) {
  Bytes b;
  Put16(b, 0x0101);
  Put16(b, 12);
  Put32(b, 0x2112A442);
  b.insert(b.end(), txid, txid + 12);
  Put16(b, 0x0020);
  Put16(b, 8);
  // A reserved zero byte, then address family 1 for IPv4.
  b.push_back(0);
  b.push_back(1);
  Put16(b, (uint16_t)(port ^ 0x2112));
  Put32(b, addr ^ 0x2112A442u);
  return b;
}

// If binding fails, fd_ stays -1; poll ignores negative descriptors, so the thread idles until it
// is stopped.
StunResponder::StunResponder(Mode mode) : mode_(mode) {
  fd_ = BindLoopback(SOCK_DGRAM, &port_);
  thread_ = std::thread([this] { Serve(); });
}

StunResponder::~StunResponder() {
  stop_ = true;
  thread_.join();
  if (fd_ >= 0) close(fd_);
}

std::string StunResponder::Text() const { return "127.0.0.1:" + std::to_string(port_); }

void StunResponder::Serve() {
  while (!stop_) {
    pollfd p = {fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    uint8_t buf[1500];
    sockaddr_in from = {};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(fd_, buf, sizeof(buf), 0, (sockaddr *)&from, &len);
    // Anything shorter than a STUN header is dropped uncounted; the transaction id read below sits
    // at bytes 8 to 19.
    if (n < 20) continue;
    // Counted before the mode is looked at, so requests that get no answer show up in requests()
    // too.
    int seen = ++requests_;
    Bytes answer = StunAnswer(buf + 8, ntohl(from.sin_addr.s_addr), ntohs(from.sin_port));
    switch (mode_) {
      case kSilent:
        continue;
      case kMalformedThenSilent:
        if (seen > 1) continue;
        // Keeps only the header. The length field was 12, held in byte 3, and clearing that byte
        // makes it match the missing attributes.
        answer.resize(20);  // no attributes
        answer[3] = 0;
        break;
      case kOtherTransaction:
        // Byte 8 is the first of the transaction id, so flipping it makes the answer belong to no
        // request of this client.
        if (seen == 1) answer[8] ^= 0xFF;
        break;
      case kAnswer:
        break;
    }
    sendto(fd_, answer.data(), answer.size(), 0, (sockaddr *)&from, sizeof(from));
    // The second flip restores the id, and the proper answer follows 50 ms later for the same
    // request. A client passes only if it ignores the stray answer and keeps listening. Later
    // requests get one normal answer.
    if (mode_ == kOtherTransaction && seen == 1) {
      answer[8] ^= 0xFF;
      usleep(50000);
      sendto(fd_, answer.data(), answer.size(), 0, (sockaddr *)&from, sizeof(from));
    }
  }
}

// The sockets are bound before the relay is pointed at them, because the hooks need the chosen
// ports. Datagrams and connections that arrive before the thread runs wait in the kernel.
FakeRouter::FakeRouter(RouterOptions options) : options_(std::move(options)) {
  ssdp_fd_ = BindLoopback(SOCK_DGRAM, &ssdp_port_);
  natpmp_fd_ = BindLoopback(SOCK_DGRAM, &natpmp_port_);
  // The description is served where LOCATION says, on some 127.x address.
  http_fd_ = BindLoopback(SOCK_STREAM, &http_port_, options_.location_host.c_str());
  // Without a control host this stays -1, and the description gives control URLs as bare paths
  // instead.
  if (!options_.control_host.empty()) control_fd_ = BindLoopback(SOCK_STREAM, &control_port_, options_.control_host.c_str());
  sockaddr_in target = {};
  target.sin_family = AF_INET;
  target.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  target.sin_port = htons(ssdp_port_);
  rnet_host_relay_test_set_ssdp_target(&target);
  rnet_host_relay_test_set_gateway("127.0.0.1", natpmp_port_);
  thread_ = std::thread([this] { Serve(); });
}

// The hooks name no particular router, so two of them alive at once would replace each other's
// targets, and destroying either would clear both hooks.
FakeRouter::~FakeRouter() {
  stop_ = true;
  thread_.join();
  rnet_host_relay_test_set_ssdp_target(nullptr);
  rnet_host_relay_test_set_gateway(nullptr, 0);
  for (int fd : {ssdp_fd_, natpmp_fd_, http_fd_, control_fd_})
    if (fd >= 0) close(fd);
}

std::vector<std::string> FakeRouter::Soap() const {
  std::lock_guard<std::mutex> g(lock_);
  return soap_;
}
// Entry i belongs to entry i of Soap(): both are appended under one lock.
std::vector<std::string> FakeRouter::SoapBodies() const {
  std::lock_guard<std::mutex> g(lock_);
  return soap_bodies_;
}
std::vector<Bytes> FakeRouter::NatPmpRequests() const {
  std::lock_guard<std::mutex> g(lock_);
  return natpmp_;
}

void FakeRouter::Serve() {
  while (!stop_) {
    pollfd p[4] = {{ssdp_fd_, POLLIN, 0}, {natpmp_fd_, POLLIN, 0}, {http_fd_, POLLIN, 0}, {control_fd_, POLLIN, 0}};
    // Without a control listener the fourth entry is not polled and its revents stays 0, so the
    // accept loop below skips it.
    if (poll(p, control_fd_ >= 0 ? 4 : 3, 20) <= 0) continue;
    uint8_t buf[2048];
    sockaddr_in from = {};
    socklen_t len = sizeof(from);
    if (p[0].revents & POLLIN) {
      ssize_t n = recvfrom(ssdp_fd_, buf, sizeof(buf) - 1, 0, (sockaddr *)&from, &len);
      if (n > 0 && memcmp(buf, "M-SEARCH", 8) == 0) {
        // Counted even when SSDP answers are off, so a test can tell that the relay did search.
        searches_++;
        if (options_.ssdp) {
          std::string answer =
              "HTTP/1.1 200 OK\r\nCACHE-CONTROL: max-age=120\r\nST: upnp:rootdevice\r\nLOCATION: http://" +
              options_.location_host + ":" + std::to_string(http_port_) + "/rootDesc.xml\r\n\r\n";
          sendto(ssdp_fd_, answer.data(), answer.size(), 0, (sockaddr *)&from, sizeof(from));
        }
      }
    }
    // recvfrom overwrites len with the sender's address size, so it is set again before the next
    // use.
    len = sizeof(from);
    if (p[1].revents & POLLIN) {
      ssize_t n = recvfrom(natpmp_fd_, buf, sizeof(buf), 0, (sockaddr *)&from, &len);
      if (n > 0) {
        {
          // Logged before deciding on an answer, so a router with NAT-PMP off still records what
          // was tried.
          std::lock_guard<std::mutex> g(lock_);
          natpmp_.emplace_back(buf, buf + n);
        }
        Bytes answer;
        in_addr ext = {};
        inet_pton(AF_INET, options_.natpmp_external.c_str(), &ext);
        // Opcode 0 asks for the external address. The reply is version 0, opcode 128, result 0, an
        // epoch of 1 and then the address.
        if (options_.natpmp && n == 2 && buf[1] == 0) {
          answer = {0, 128, 0, 0, 0, 0, 0, 1};
          Put32(answer, ntohl(ext.s_addr));
        } else if (options_.natpmp && n == 12 && buf[1] == 1) {
          // Opcode 1 maps a UDP port. The reply echoes internal port, external port and lifetime
          // from the request, so the mapping is granted exactly as asked. Other opcodes get no
          // answer.
          answer = {0, 129, 0, 0, 0, 0, 0, 1, buf[4], buf[5], buf[6], buf[7], buf[8], buf[9], buf[10], buf[11]};
        }
        if (!answer.empty()) sendto(natpmp_fd_, answer.data(), answer.size(), 0, (sockaddr *)&from, sizeof(from));
      }
    }
    // Both listeners share one handler, so either port serves the description and SOAP alike.
    for (int i = 2; i < 4; i++) {
      if (!(p[i].revents & POLLIN)) continue;
      int conn = accept4(p[i].fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn >= 0) {
        ServeHttp(conn);
        close(conn);
      }
    }
  }
}

void FakeRouter::ServeHttp(int conn) {
  std::string req;
  char buf[4096];
  size_t need = std::string::npos;
  // At most 100 rounds of 20 ms each bound the time a quiet client can hold the router's only
  // thread, about two seconds.
  for (int rounds = 0; rounds < 100; rounds++) {
    pollfd p = {conn, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    ssize_t n = recv(conn, buf, sizeof(buf), 0);
    if (n <= 0) break;
    req.append(buf, (size_t)n);
    size_t head = req.find("\r\n\r\n");
    if (head == std::string::npos) continue;
    size_t cl = req.find("Content-Length: ");
    // Header end plus body length: with the blank line found at 180 and a Content-Length of 300,
    // need is 180 + 4 + 300 = 484. A match past the head is body text and is ignored.
    need = head + 4 + (cl != std::string::npos && cl < head ? std::stoul(req.substr(cl + 16)) : 0);
    if (req.size() >= need) break;
  }
  // need is still unset when no complete head arrived; a body cut short is handled as far as it
  // came.
  if (need == std::string::npos) return;
  std::string body;
  if (req.rfind("GET /rootDesc.xml ", 0) == 0) {
    body = "<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\"><device><serviceList>";
    // The service's index becomes its control path, so "/ctl/1" in the log points to
    // options_.services[1].
    for (size_t i = 0; i < options_.services.size(); i++)
      body += "<service><serviceType>" + options_.services[i] + "</serviceType><controlURL>" +
              (options_.control_host.empty()
                   ? std::string()
                   : "http://" + options_.control_host + ":" + std::to_string(control_port_)) +
              "/ctl/" + std::to_string(i) + "</controlURL></service>";
    body += "</serviceList></device></root>\r\n";
  } else if (req.rfind("POST ", 0) == 0) {
    // For "POST /ctl/0 HTTP/1.1" the second space is at 11, giving 11 - 5 = 6 characters,
    // "/ctl/0".
    std::string path = req.substr(5, req.find(' ', 5) - 5);
    size_t at = req.find("SOAPAction: \"");
    // The action name stands between '#' and the closing quote of the header value. Without that
    // header it is empty and the log entry starts with "@".
    size_t hash = at == std::string::npos ? at : req.find('#', at);
    std::string action = hash == std::string::npos ? "" : req.substr(hash + 1, req.find('"', hash) - hash - 1);
    {
      std::lock_guard<std::mutex> g(lock_);
      soap_.push_back(action + "@" + path);
      soap_bodies_.push_back(req.substr(req.find("\r\n\r\n") + 4));
    }
    body = "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>";
    // Other actions, known or not, get a 200 with an empty SOAP body, so port mapping requests
    // succeed without carrying values.
    if (action == "GetExternalIPAddress")
      body += "<u:GetExternalIPAddressResponse xmlns:u=\"x\"><NewExternalIPAddress>" + options_.external_ip +
              "</NewExternalIPAddress></u:GetExternalIPAddressResponse>";
    body += "</s:Body></s:Envelope>\r\n";
  } else {
    std::string notfound = "HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n";
    send(conn, notfound.data(), notfound.size(), MSG_NOSIGNAL);
    return;
  }
  std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/xml\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\nConnection: close\r\n\r\n" + body;
  send(conn, reply.data(), reply.size(), MSG_NOSIGNAL);
}

}  // namespace router_test
