#include "support/lobby_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include "netplay/rnet_ws.h"

struct LobbyServer::Conn {
  int fd = -1;
  SSL *ssl = nullptr;
  ~Conn() {
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) close(fd);
  }
};

namespace {

// Bytes read, 0 when nothing is there yet, -1 when the connection ended.
long conn_read(int fd, SSL *ssl, char *buf, size_t cap, int wait_ms) {
  if (!ssl || SSL_pending(ssl) == 0) {
    struct pollfd p = {fd, POLLIN, 0};
    int r = poll(&p, 1, wait_ms);
    if (r == 0) return 0;
    if (r < 0) return -1;
  }
  if (ssl) {
    int n = SSL_read(ssl, buf, (int)cap);
    if (n > 0) return n;
    int err = SSL_get_error(ssl, n);
    ERR_clear_error();
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }
  ssize_t n = recv(fd, buf, cap, 0);
  if (n > 0) return n;
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  return -1;
}

bool conn_write(int fd, SSL *ssl, const std::string &bytes) {
  size_t off = 0;
  for (int spins = 0; off < bytes.size() && spins < 5000; ++spins) {
    long n;
    if (ssl) {
      n = SSL_write(ssl, bytes.data() + off, (int)(bytes.size() - off));
      if (n <= 0) {
        int err = SSL_get_error(ssl, (int)n);
        ERR_clear_error();
        if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
        n = 0;
      }
    } else {
      n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n < 0) {
        if (errno != EAGAIN && errno != EINTR) return false;
        n = 0;
      }
    }
    if (n == 0) {
      struct pollfd p = {fd, POLLOUT, 0};
      poll(&p, 1, 10);
    }
    off += (size_t)n;
  }
  return off == bytes.size();
}

std::string header_value(const std::string &head, const char *name) {
  size_t at = 0;
  const size_t len = strlen(name);
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    if (strncasecmp(head.c_str() + at, name, len) == 0 && head[at + len] == ':') {
      size_t v = at + len + 1;
      while (v < head.size() && head[v] == ' ') ++v;
      return head.substr(v, head.find("\r\n", v) - v);
    }
  }
  return std::string();
}

void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

}  // namespace

LobbyServer::LobbyServer(const Options &options) : options_(options) {
  // TLS writes to a client that left must fail, not end the test program.
  signal(SIGPIPE, SIG_IGN);
  if (options_.tls) {
    SSL_CTX *ctx = SSL_CTX_new(TLS_server_method());
    BIO *cb = BIO_new_mem_buf(options_.cert.cert_pem.data(), (int)options_.cert.cert_pem.size());
    X509 *cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO_free(cb);
    BIO *kb = BIO_new_mem_buf(options_.cert.key_pem.data(), (int)options_.cert.key_pem.size());
    EVP_PKEY *key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    BIO_free(kb);
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    ctx_ = ctx;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (options_.recv_buffer > 0) {
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options_.recv_buffer, sizeof(options_.recv_buffer));
  }
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(addr);
  if (bind(listen_fd_, (sockaddr *)&addr, sizeof(addr)) != 0 || listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, (sockaddr *)&addr, &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  port_ = ntohs(addr.sin_port);
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

LobbyServer::~LobbyServer() {
  stop_ = true;
  if (accept_thread_.joinable()) accept_thread_.join();
  for (std::thread &t : conn_threads_) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (ctx_) SSL_CTX_free((SSL_CTX *)ctx_);
}

std::string LobbyServer::Url(const std::string &path) const {
  return std::string(options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void LobbyServer::AcceptLoop() {
  while (!stop_) {
    struct pollfd p = {listen_fd_, POLLIN, 0};
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard<std::mutex> g(lock_);
    conn_threads_.emplace_back([this, conn] { Serve(conn); });
  }
}

void LobbyServer::Serve(std::shared_ptr<Conn> conn) {
  struct timeval tv = {5, 0};
  setsockopt(conn->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(conn->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  if (ctx_) {
    conn->ssl = SSL_new((SSL_CTX *)ctx_);
    SSL_set_fd(conn->ssl, conn->fd);
    if (SSL_accept(conn->ssl) != 1) {
      ERR_clear_error();
      std::lock_guard<std::mutex> g(lock_);
      failed_handshakes_++;
      changed_.notify_all();
      return;
    }
  }
  set_nonblocking(conn->fd);
  std::string in;
  char buf[16384];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  size_t blank;
  while ((blank = in.find("\r\n\r\n")) == std::string::npos) {
    if (stop_ || std::chrono::steady_clock::now() > deadline || in.size() > 65536) return;
    long n = conn_read(conn->fd, conn->ssl, buf, sizeof(buf), 20);
    if (n < 0) return;
    in.append(buf, (size_t)n);
  }
  std::string head = in.substr(0, blank + 4);
  std::string rest = in.substr(blank + 4);
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  if (path.rfind("/auth/", 0) == 0) {
    ServeAuth(*conn, head, rest);
    return;
  }
  {
    std::lock_guard<std::mutex> g(lock_);
    paths_.push_back(path);
    last_key_ = header_value(head, "Sec-WebSocket-Key");
    changed_.notify_all();
  }
  if (!options_.script) {
    conn_write(conn->fd, conn->ssl,
               UpgradeAnswer() + Frame(1, "{\"op\":\"welcome\",\"player_id\":\"" + options_.player_id + "\"}"));
  }
  // What came behind the request stays for the frame reader.
  std::string frames_in = rest;
  while (!stop_) {
    std::string out;
    {
      std::lock_guard<std::mutex> g(lock_);
      out.swap(outgoing_);
    }
    if (!out.empty()) {
      if (!conn_write(conn->fd, conn->ssl, out)) return;
      std::lock_guard<std::mutex> g(lock_);
      written_bytes_ += out.size();
      changed_.notify_all();
    }
    if (stop_reading_) {
      usleep(10000);
      continue;
    }
    long n = conn_read(conn->fd, conn->ssl, buf, sizeof(buf), 10);
    if (n < 0) return;
    frames_in.append(buf, (size_t)n);
    // Client frames: always masked; 7-bit, 16-bit or 64-bit lengths.
    while (frames_in.size() >= 2) {
      const uint8_t *f = (const uint8_t *)frames_in.data();
      uint64_t len = f[1] & 0x7f;
      size_t headlen = 2;
      if (len == 126) {
        if (frames_in.size() < 4) break;
        len = ((uint64_t)f[2] << 8) | f[3];
        headlen = 4;
      } else if (len == 127) {
        if (frames_in.size() < 10) break;
        len = 0;
        for (int i = 0; i < 8; ++i) len = (len << 8) | f[2 + i];
        headlen = 10;
      }
      const bool masked = (f[1] & 0x80) != 0;
      size_t total = headlen + (masked ? 4 : 0) + (size_t)len;
      if (frames_in.size() < total) break;
      std::string payload = frames_in.substr(headlen + (masked ? 4 : 0), (size_t)len);
      if (masked) {
        for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= (char)f[headlen + (i & 3)];
      }
      if ((f[0] & 0x0f) == 1) {
        std::lock_guard<std::mutex> g(lock_);
        frames_.push_back(masked ? payload : "(unmasked) " + payload);
        if (!options_.script && payload.find("\"op\":\"ping\"") != std::string::npos) {
          outgoing_ += Frame(1, "{\"op\":\"pong\"}");
        }
        changed_.notify_all();
      }
      frames_in.erase(0, total);
    }
  }
}

void LobbyServer::ServeAuth(Conn &conn, const std::string &head, std::string rest) {
  size_t want = (size_t)atol(header_value(head, "Content-Length").c_str());
  char buf[4096];
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (rest.size() < want && !stop_ && std::chrono::steady_clock::now() < deadline) {
    long n = conn_read(conn.fd, conn.ssl, buf, sizeof(buf), 20);
    if (n < 0) break;
    rest.append(buf, (size_t)n);
  }
  size_t sp1 = head.find(' ');
  std::string path = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
  std::pair<int, std::string> answer(404, "{\"error\":\"not_found\"}");
  {
    std::lock_guard<std::mutex> g(lock_);
    auth_calls_.emplace_back(path, rest);
    auto it = auth_.find(path);
    if (it != auth_.end()) answer = it->second;
    changed_.notify_all();
  }
  if (drop_auth_) return;
  std::string reply = "HTTP/1.1 " + std::to_string(answer.first) + " X\r\nContent-Type: application/json\r\n" +
                      "Content-Length: " + std::to_string(answer.second.size()) + "\r\nConnection: close\r\n\r\n" +
                      answer.second;
  conn_write(conn.fd, conn.ssl, reply);
}

std::vector<std::string> LobbyServer::Frames() {
  std::lock_guard<std::mutex> g(lock_);
  return frames_;
}

std::vector<std::string> LobbyServer::WaitFrames(size_t n, int ms) {
  std::unique_lock<std::mutex> g(lock_);
  changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return frames_.size() >= n; });
  return frames_;
}

std::vector<std::string> LobbyServer::UpgradePaths() {
  std::lock_guard<std::mutex> g(lock_);
  return paths_;
}

std::string LobbyServer::LastKey() {
  std::lock_guard<std::mutex> g(lock_);
  return last_key_;
}

bool LobbyServer::WaitUpgrade(int ms) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return !paths_.empty(); });
}

int LobbyServer::FailedHandshakes() {
  std::lock_guard<std::mutex> g(lock_);
  return failed_handshakes_;
}

void LobbyServer::Send(const std::string &bytes) {
  std::lock_guard<std::mutex> g(lock_);
  outgoing_ += bytes;
  queued_bytes_ += bytes.size();
}

bool LobbyServer::WaitSent(int ms) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, std::chrono::milliseconds(ms), [&] { return written_bytes_ == queued_bytes_; });
}

void LobbyServer::SendText(const std::string &text) { Send(Frame(1, text)); }

std::string LobbyServer::UpgradeAnswer() {
  char accept[29];
  rnet_ws_accept_key(LastKey().c_str(), accept);
  return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
         "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
}

void LobbyServer::StopReading(bool stop) { stop_reading_ = stop; }

void LobbyServer::SetAuth(const std::string &path, int status, const std::string &body) {
  std::lock_guard<std::mutex> g(lock_);
  auth_[path] = {status, body};
}

void LobbyServer::DropAuth(bool drop) { drop_auth_ = drop; }

std::vector<std::pair<std::string, std::string>> LobbyServer::AuthCalls() {
  std::lock_guard<std::mutex> g(lock_);
  return auth_calls_;
}

std::string LobbyServer::Frame(int opcode, const std::string &payload) {
  std::string f;
  f += (char)(0x80 | opcode);
  if (payload.size() < 126) {
    f += (char)payload.size();
  } else if (payload.size() < 65536) {
    f += (char)126;
    f += (char)(payload.size() >> 8);
    f += (char)(payload.size() & 0xff);
  } else {
    f += (char)127;
    for (int i = 7; i >= 0; --i) f += (char)((uint64_t)payload.size() >> (8 * i));
  }
  return f + payload;
}
