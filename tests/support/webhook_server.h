// A webhook service on 127.0.0.1 for the boss-rush ranking tests: plain
// HTTP/1.1, one connection at a time, every request kept.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace webhook {

// One received request as Answer splits it: the path keeps any query string, and the headers are
// not kept.
struct Request {
  std::string method, path, body;
};

// Plain HTTP/1.1, one connection at a time; GET answers the message text,
// PATCH and POST answer 200 (or the code set).
class WebhookServer {
 public:
  WebhookServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    // The port stays zero here, so the kernel picks a free one, which getsockname reads back. On
    // failure port() remains 0 and no thread starts.
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr *>(&a), sizeof(a)) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr *>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Loop(); });
  }
  ~WebhookServer() {
    // Set before the shutdown, so that when accept4 fails in Loop the thread sees the flag and
    // returns instead of trying again.
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    if (thread_.joinable()) thread_.join();
  }
  int port() const { return port_; }
  void SetMessage(int code, const std::string &body) {
    std::lock_guard<std::mutex> g(mx_);
    get_code_ = code;
    message_ = body;
  }
  std::vector<Request> Requests() {
    std::lock_guard<std::mutex> g(mx_);
    return requests_;
  }

 private:
  void Loop() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) {
        if (stop_) return;
        continue;
      }
      Answer(c);
      close(c);
    }
  }
  void Answer(int c) {
    std::string in;
    char buf[65536];
    size_t head_end = std::string::npos;
    // A read may end anywhere, so bytes gather until the blank line; what came after it is the
    // start of the body.
    while ((head_end = in.find("\r\n\r\n")) == std::string::npos) {
      ssize_t r = read(c, buf, sizeof(buf));
      if (r <= 0) return;
      in.append(buf, static_cast<size_t>(r));
    }
    std::string head = in.substr(0, head_end);
    // Without either spelling of the header the length stays 0 and nothing more is read.
    size_t want = 0;
    for (const char *key : {"Content-Length: ", "content-length: "}) {
      size_t at = head.find(key);
      if (at != std::string::npos) want = strtoul(head.c_str() + at + strlen(key), nullptr, 10);
    }
    // A client that sent this expectation may hold its body back until the interim answer comes.
    if (head.find("100-continue") != std::string::npos) {
      const char k100[] = "HTTP/1.1 100 Continue\r\n\r\n";
      (void)!write(c, k100, sizeof(k100) - 1);
    }
    std::string body = in.substr(head_end + 4);
    while (body.size() < want) {
      ssize_t r = read(c, buf, sizeof(buf));
      // If the client closes early, the short body is still recorded and answered.
      if (r <= 0) break;
      body.append(buf, static_cast<size_t>(r));
    }
    Request req;
    // For "PATCH /m/1 HTTP/1.1" the first space is at 5, so p0 is 6 and the path is "/m/1".
    req.method = head.substr(0, head.find(' '));
    size_t p0 = head.find(' ') + 1;
    req.path = head.substr(p0, head.find(' ', p0) - p0);
    req.body = body;
    int code = 200;
    std::string answer = "{\"id\":\"1\"}";
    {
      // The request is stored before the answer goes out, so a client that has its answer finds
      // the request in Requests(). Code and message are copied under the same lock, so they belong
      // to one SetMessage call.
      std::lock_guard<std::mutex> g(mx_);
      requests_.push_back(req);
      if (req.method == "GET") {
        code = get_code_;
        answer = message_;
      }
    }
    std::string out = "HTTP/1.1 " + std::to_string(code) + " X\r\nContent-Type: application/json\r\nContent-Length: " +
                      std::to_string(answer.size()) + "\r\nConnection: close\r\n\r\n" + answer;
    size_t off = 0;
    // A write may take only part of the answer, so the rest is sent from where it stopped.
    while (off < out.size()) {
      ssize_t w = write(c, out.data() + off, out.size() - off);
      if (w <= 0) break;
      off += static_cast<size_t>(w);
    }
  }

  int fd_ = -1, port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex mx_;
  int get_code_ = 200;
  std::string message_;
  std::vector<Request> requests_;
  std::thread thread_;
};

}  // namespace webhook
