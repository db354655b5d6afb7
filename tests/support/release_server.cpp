/*
 * Runs a small HTTP server on one background thread while test code fills the path tables from its
 * own thread. The constructor binds and listens before that thread starts, so a URL works as soon
 * as construction succeeds. Loop waits on the listener and a wake pipe and passes each accepted
 * connection to Answer, which logs the request, copies the matching entry out under lock_ and
 * sends it with the lock released. Endless and stalled answers occupy the thread until they end,
 * and report progress through atomics that a test can poll meanwhile.
 */
#include "support/release_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "host/sha256.h"

// The address keeps port 0, so the kernel picks a free one and getsockname reads it back. On
// failure no thread is started and port_ stays 0.
ReleaseServer::ReleaseServer() {
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (listen_fd_ < 0 || bind(listen_fd_, (sockaddr *)&addr, sizeof(addr)) != 0 || listen(listen_fd_, 8) != 0 ||
      getsockname(listen_fd_, (sockaddr *)&addr, &len) != 0 || pipe2(wake_, O_CLOEXEC) != 0) {
    // pipe2 comes last in the condition, so on this path wake_ still holds -1 twice and only the
    // listener needs closing.
    if (listen_fd_ >= 0) close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  // Started last: the thread reads the descriptors without a lock and must find them already set.
  thread_ = std::thread([this] { Loop(); });
}

// The thread is joined before any descriptor is closed, since it may still be polling them. The
// listener may already be gone through StopAfter, in which case it is -1 and skipped.
ReleaseServer::~ReleaseServer() {
  if (thread_.joinable()) {
    if (write(wake_[1], "x", 1) != 1) perror("release server wake");
    thread_.join();
  }
  for (int fd : {listen_fd_, wake_[0], wake_[1]})
    if (fd >= 0) close(fd);
}

std::string ReleaseServer::Url(const std::string &path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

// May be called while the server runs; a second call for the same path replaces the body. A
// stalled, endless or redirect entry for that path takes precedence over it.
void ReleaseServer::Serve(const std::string &path, const std::string &body) {
  std::lock_guard<std::mutex> hold(lock_);
  bodies_[path] = body;
}

std::string ReleaseServer::Body(const std::string &path) {
  std::lock_guard<std::mutex> hold(lock_);
  auto it = bodies_.find(path);
  return it == bodies_.end() ? std::string() : it->second;
}

void ReleaseServer::Redirect(const std::string &path, const std::string &location) {
  std::lock_guard<std::mutex> hold(lock_);
  redirects_[path] = location;
}

void ReleaseServer::ServeEndless(const std::string &path, const std::string &head, Framing framing) {
  std::lock_guard<std::mutex> hold(lock_);
  endless_[path] = Endless{head, framing};
}

void ReleaseServer::ServeStalled(const std::string &path, const std::string &head, Stall how) {
  std::lock_guard<std::mutex> hold(lock_);
  stalled_[path] = Stalled{head, how};
}

// The count covers the whole log since construction, whatever the method or result: with one
// request already logged, StopAfter(2) closes the listener during the next one. A negative n turns
// the limit off.
void ReleaseServer::StopAfter(int n) {
  std::lock_guard<std::mutex> hold(lock_);
  stop_after_ = n;
}

std::vector<std::string> ReleaseServer::Requests() {
  std::lock_guard<std::mutex> hold(lock_);
  return requests_;
}

void ReleaseServer::Loop() {
  while (true) {
    pollfd fds[2] = {{wake_[0], POLLIN, 0}, {listen_fd_, POLLIN, 0}};
    // Once StopAfter has closed the listener only the wake pipe is polled, and the thread sleeps
    // until destruction. listen_fd_ needs no lock here because after construction only this thread
    // changes it.
    const int n = poll(fds, listen_fd_ >= 0 ? 2 : 1, -1);
    if (n < 0 && errno == EINTR) continue;
    // The wake pipe is checked first, so a stop wins over a connection that is waiting.
    if (n < 0 || fds[0].revents) return;
    if (!(fds[1].revents & POLLIN)) continue;
    const int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Answer(fd);
    close(fd);
  }
}

// Repeats after short sends and interrupts until everything is handed to the kernel. MSG_NOSIGNAL
// makes a closed peer show up as false instead of a SIGPIPE that would end the test process.
static bool SendAll(int fd, const char *data, size_t size) {
  while (size) {
    const ssize_t n = send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= (size_t)n;
  }
  return true;
}

void ReleaseServer::Answer(int fd) {
  // The request head, within 5 s and 8 KiB.
  std::string head;
  char buf[1024];
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < 8192) {
    pollfd p = {fd, POLLIN, 0};
    // The timeout applies to each wait for more bytes. Giving up returns without a reply, and Loop
    // closes the connection.
    if (poll(&p, 1, 5000) <= 0) return;
    const ssize_t n = recv(fd, buf, sizeof(buf), 0);
    if (n <= 0) return;
    head.append(buf, (size_t)n);
  }
  char method[16] = "", path[2048] = "";
  // The widths leave room for the terminating zero in both buffers. The path is matched as sent,
  // including any query string.
  if (sscanf(head.c_str(), "%15s %2047s", method, path) != 2) return;
  std::string body, location;
  bool found = false, endless = false, stall = false;
  Endless stream;
  Stalled stalled;
  {
    std::lock_guard<std::mutex> hold(lock_);
    requests_.push_back(path);
    // The request is logged before this check, so the n-th one triggers it and is still answered:
    // its connection has its own descriptor. Closing before the reply means a client holding that
    // reply can no longer connect.
    if (stop_after_ >= 0 && (int)requests_.size() >= stop_after_ && listen_fd_ >= 0) {
      close(listen_fd_);
      listen_fd_ = -1;
    }
    // Other methods are logged too, but match no table and end in the 404.
    const bool get = strcmp(method, "GET") == 0;
    // The entry is copied, not referenced, because a test may change the tables once the lock is
    // released. The order of the branches decides which kind wins when a path is in several
    // tables.
    if (auto st = stalled_.find(path); get && st != stalled_.end()) {
      stall = true;
      stalled = st->second;
    } else if (auto e = endless_.find(path); get && e != endless_.end()) {
      endless = true;
      stream = e->second;
    } else if (auto r = redirects_.find(path); get && r != redirects_.end()) {
      location = r->second;
    } else if (auto it = bodies_.find(path); get && it != bodies_.end()) {
      found = true;
      body = it->second;
    }
  }
  if (endless) {
    AnswerEndless(fd, stream);
    return;
  }
  if (stall) {
    AnswerStalled(fd, stalled);
    return;
  }
  // An empty location doubles as "no redirect", so a redirect registered with an empty one ends as
  // a 404.
  if (!location.empty()) {
    const std::string reply = "HTTP/1.1 302 Found\r\nLocation: " + location +
                              "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    SendAll(fd, reply.data(), reply.size());
    shutdown(fd, SHUT_WR);
    return;
  }
  if (!found) body = "not found\n";
  const std::string reply = std::string(found ? "HTTP/1.1 200 OK" : "HTTP/1.1 404 Not Found") +
                            "\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                            std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  SendAll(fd, reply.data(), reply.size());
  shutdown(fd, SHUT_WR);
}

// The body in pieces of 64 KiB, through a small send buffer so that little
// waits in the kernel on this side; what the client's side holds is the
// rest of the margin a test allows.
void ReleaseServer::AnswerEndless(int fd, const Endless &stream) {
  // Reset for each endless answer, so the accessors describe the latest one.
  endless_sent_ = 0;
  endless_hung_up_ = false;
  const int small = 64 << 10;
  setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof(small));
  const bool chunked = stream.framing == Framing::kChunked;
  std::string head = std::string("HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n") +
                     (chunked ? "Transfer-Encoding: chunked\r\n" : "") + "Connection: close\r\n\r\n";
  if (!SendAll(fd, head.data(), head.size())) return;
  // 314,572,800 bytes, which is 4,800 pieces of 64 KiB.
  const uint64_t kEnd = 300ull << 20;
  // The first piece is head padded with spaces to 64 KiB; a longer head would be cut there.
  std::string piece = stream.head;
  piece.resize(64 << 10, ' ');
  while (endless_sent_ < kEnd) {
    char size_line[32];
    // A chunk starts with its size in hex: 65,536 bytes give "10000".
    snprintf(size_line, sizeof(size_line), "%zx\r\n", piece.size());
    const std::string framed = chunked ? size_line + piece + "\r\n" : piece;
    if (!SendAll(fd, framed.data(), framed.size())) {
      endless_hung_up_ = true;
      return;
    }
    // Counted only after the whole piece went out, and without the chunk framing, so a piece cut
    // short by a hang-up adds nothing.
    endless_sent_ += piece.size();
    piece.assign(64 << 10, ' ');
  }
  // The zero-length chunk ends a chunked body; otherwise the shutdown below is what marks the end.
  if (chunked) SendAll(fd, "0\r\n\r\n", 5);
  shutdown(fd, SHUT_WR);
}

// The head, then nothing or a byte every 200 ms, while watching for the
// client's hang-up and for the server's own stop (the wake pipe, left
// unread for the loop to see).
void ReleaseServer::AnswerStalled(int fd, const Stalled &stalled) {
  stalled_hung_up_ = false;
  // The promised length keeps the client waiting for more. At five bytes a second the missing 1
  // MiB would take about 58 hours, so trickling does not complete the body within a test.
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
                           std::to_string(stalled.head.size() + (1u << 20)) + "\r\nConnection: close\r\n\r\n" +
                           stalled.head;
  if (!SendAll(fd, head.data(), head.size())) {
    stalled_hung_up_ = true;
    return;
  }
  // Set only after the head was sent, so a test that sees it knows the client has something to
  // read.
  stalling_ = true;
  const bool trickle = stalled.how == Stall::kTrickle;
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    // Silent mode waits without a timeout, so n is 0 only when a trickle byte is due.
    const int n = poll(fds, 2, trickle ? 200 : -1);
    if (n < 0 && errno == EINTR) continue;
    // Leaving here keeps stalled_hung_up_ false, which tells a server stop from a client hang-up.
    if (n < 0 || fds[1].revents) break;
    char buf[256];
    // Bytes the client still sends are read and dropped; end of stream or an error counts as its
    // hang-up.
    if (fds[0].revents && recv(fd, buf, sizeof(buf), 0) <= 0) {
      stalled_hung_up_ = true;
      break;
    }
    if (n == 0 && !SendAll(fd, " ", 1)) {
      stalled_hung_up_ = true;
      break;
    }
  }
  stalling_ = false;
}

// The files are registered before the description that links to them, so a client that reads it
// can fetch them at once. The SHA256SUMS entry goes first with a trailing comma and the AppImage
// last without one, which keeps the list valid JSON either way. Nothing is escaped, so tag and
// names must need no JSON escaping. A later call replaces the description but leaves files under
// other tags served.
std::string ReleaseServer::PublishRelease(const std::string &tag, const std::string &appimage_name,
                                          const std::string &appimage, const char *sums) {
  const std::string dl = "/dl/" + tag + "/";
  std::string assets;
  if (sums) {
    Serve(dl + "SHA256SUMS", sums);
    assets += "    {\"name\": \"SHA256SUMS\", \"size\": " + std::to_string(strlen(sums)) +
              ", \"browser_download_url\": \"" + Url(dl + "SHA256SUMS") + "\"},\n";
  }
  Serve(dl + appimage_name, appimage);
  assets += "    {\"name\": \"" + appimage_name + "\", \"content_type\": \"application/octet-stream\", \"size\": " +
            std::to_string(appimage.size()) + ",\n     \"browser_download_url\": \"" + Url(dl + appimage_name) +
            "\"}\n";
  Serve("/repos/tessaline/TessalineQuillfen/releases/latest",
        "{\n  \"tag_name\": \"" + tag + "\",\n  \"name\": \"Tessaline " + tag + "\",\n  \"assets\": [\n" + assets +
            "  ]\n}\n");
  return Url("");
}

// 32 digest bytes become 64 hex digits, plus the terminating zero that the string constructor
// relies on.
std::string Sha256SumsLine(const std::string &bytes, const std::string &name) {
  uint8_t digest[32];
  char hex[65];
  sha256_compute(bytes.data(), bytes.size(), digest);
  sha256_hex(digest, hex);
  return std::string(hex) + "  " + name + "\n";
}
