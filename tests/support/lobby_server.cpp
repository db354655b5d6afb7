/*
 * Runs a lobby server on the loopback address inside the test program, over plain TCP or TLS. An
 * accept thread gives each connection a thread in Serve, which reads the HTTP request, answers it
 * as a sign-in call or a WebSocket upgrade, and then moves frames both ways. Depending on the
 * options, a test scripts the bytes itself, gets a simple welcome and pong, or gets working rooms
 * through RoomOp. Queues, rooms and records are shared under lock_, and changed_ wakes the waiting
 * test calls. Room code only queues replies; each connection's own thread writes them.
 */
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

#include <algorithm>
#include <chrono>
#include <cstring>
#include <nlohmann/json.hpp>

#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_ws.h"
#include "support/test_time.h"

// One client connection. Its serving thread holds it, and in room mode players_ holds it too, so
// that other threads can queue frames in out; the socket closes when the last holder lets go.
struct LobbyServer::Conn {
  int fd = -1;
  SSL *ssl = nullptr;
  std::string player;  // room mode
  std::string name;
  std::string out;     // room mode: frames waiting for this connection
  ~Conn() {
    // The TLS goodbye is written through the descriptor, so it has to come before the close.
    if (ssl) {
      SSL_shutdown(ssl);
      SSL_free(ssl);
    }
    if (fd >= 0) close(fd);
  }
};

namespace {

// A test's wait of ms on a quiet machine, scaled.
std::chrono::milliseconds Scaled(int ms) { return std::chrono::milliseconds(testtime::Milliseconds(ms)); }

// Bytes read, 0 when nothing is there yet, -1 when the connection ended.
long conn_read(int fd, SSL *ssl, char *buf, size_t cap, int wait_ms) {
  // TLS may already hold decrypted bytes from an earlier record. The socket would not show these
  // as readable, so polling then could wait although data is there.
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
    // Wanting more input or output means that a TLS record is not complete yet, which is not the
    // end of the connection.
    return err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE ? 0 : -1;
  }
  ssize_t n = recv(fd, buf, cap, 0);
  if (n > 0) return n;
  // A recv of 0 is the peer's orderly close and falls through to -1, unlike a read that merely
  // found nothing.
  if (n < 0 && (errno == EAGAIN || errno == EINTR)) return 0;
  return -1;
}

// Writes all bytes or reports false. Short writes continue from off; a stalled socket is polled
// for 10 ms at a time, and the 5000 rounds bound the wait at roughly 50 seconds, so a client that
// never reads cannot hold the thread for good.
bool conn_write(int fd, SSL *ssl, const std::string &bytes) {
  size_t off = 0;
  for (int spins = 0; off < bytes.size() && spins < 5000; ++spins) {
    long n;
    if (ssl) {
      // After a retry error off has not moved, so the next round repeats the call with the same
      // pointer and length, as OpenSSL demands of a retried write.
      n = SSL_write(ssl, bytes.data() + off, (int)(bytes.size() - off));
      if (n <= 0) {
        int err = SSL_get_error(ssl, (int)n);
        ERR_clear_error();
        if (err != SSL_ERROR_WANT_WRITE && err != SSL_ERROR_WANT_READ) return false;
        n = 0;
      }
    } else {
      // The flag turns a write to a closed connection into an error return instead of a signal.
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

// Finds a header's value in a request head, with the name matched in any letter case and the
// spaces after the colon skipped. The search starts at the first line break, so the request line
// is never taken for a header. A missing header gives an empty string.
std::string header_value(const std::string &head, const char *name) {
  size_t at = 0;
  const size_t len = strlen(name);
  while ((at = head.find("\r\n", at)) != std::string::npos) {
    at += 2;
    // The colon must follow at once, or a name would also match a longer header that begins with
    // it.
    if (strncasecmp(head.c_str() + at, name, len) == 0 && head[at + len] == ':') {
      size_t v = at + len + 1;
      while (v < head.size() && head[v] == ' ') ++v;
      return head.substr(v, head.find("\r\n", v) - v);
    }
  }
  return std::string();
}

// Keeps the descriptor's other flags, which a plain set would wipe.
void set_nonblocking(int fd) { fcntl(fd, F_SETFL, fcntl(fd, F_GETFL, 0) | O_NONBLOCK); }

}  // namespace

// Binds, listens and starts the threads. If the socket cannot be set up, listen_fd_ is -1 and no
// thread runs, so the destructor has nothing to join.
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
    // The context takes its own references to the certificate and key, which is why both can be
    // freed right after.
    SSL_CTX_use_certificate(ctx, cert);
    SSL_CTX_use_PrivateKey(ctx, key);
    X509_free(cert);
    EVP_PKEY_free(key);
    ctx_ = ctx;
  }
  listen_fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Set before listen, because accepted sockets inherit the buffer size from the listening one. A
  // small buffer lets a test fill the connection quickly when the server stops reading.
  if (options_.recv_buffer > 0) {
    setsockopt(listen_fd_, SOL_SOCKET, SO_RCVBUF, &options_.recv_buffer, sizeof(options_.recv_buffer));
  }
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons((uint16_t)options_.port);
  socklen_t len = sizeof(addr);
  if (bind(listen_fd_, (sockaddr *)&addr, sizeof(addr)) != 0 || listen(listen_fd_, 16) != 0 ||
      getsockname(listen_fd_, (sockaddr *)&addr, &len) != 0) {
    close(listen_fd_);
    listen_fd_ = -1;
    return;
  }
  // Read back from the socket, since port 0 lets the system choose a free one.
  port_ = ntohs(addr.sin_port);
  // The UDP socket for latency probes gets a port of the system's choice, which the
  // automatch_rulesets answer then announces.
  if (options_.automatch) {
    probe_fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in udp = {};
    udp.sin_family = AF_INET;
    udp.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t udp_len = sizeof(udp);
    if (bind(probe_fd_, (sockaddr *)&udp, sizeof(udp)) == 0 &&
        getsockname(probe_fd_, (sockaddr *)&udp, &udp_len) == 0) {
      probe_port_ = ntohs(udp.sin_port);
      probe_thread_ = std::thread([this] { ProbeLoop(); });
    }
  }
  // Started last, so that connection threads find the TLS context and the probe port already in
  // place.
  accept_thread_ = std::thread([this] { AcceptLoop(); });
}

// The threads are joined before the descriptors they poll are closed. The accept thread goes
// before the connection threads because it is the one that adds to conn_threads_; once it has
// ended, the list can be walked without the lock.
LobbyServer::~LobbyServer() {
  stop_ = true;
  if (probe_thread_.joinable()) probe_thread_.join();
  if (probe_fd_ >= 0) close(probe_fd_);
  if (accept_thread_.joinable()) accept_thread_.join();
  for (std::thread &t : conn_threads_) t.join();
  if (listen_fd_ >= 0) close(listen_fd_);
  if (ctx_) SSL_CTX_free((SSL_CTX *)ctx_);
}

void LobbyServer::ProbeLoop() {
  while (!stop_) {
    struct pollfd p = {probe_fd_, POLLIN, 0};
    // The short poll lets the loop notice stop_ within about 20 ms, so the destructor's join does
    // not hang on a quiet socket.
    if (poll(&p, 1, 20) <= 0) continue;
    uint8_t buf[256];
    sockaddr_in from = {};
    socklen_t len = sizeof(from);
    ssize_t n = recvfrom(probe_fd_, buf, sizeof(buf), 0, (sockaddr *)&from, &len);
    if (n <= 0) continue;
    ++probes_;
    // Any probe setting other than "echo" only counts the packets, so a test can play a host that
    // does not answer.
    if (options_.probe == "echo") sendto(probe_fd_, buf, (size_t)n, 0, (sockaddr *)&from, len);
  }
}

int LobbyServer::ProbesReceived() { return probes_; }

// Queues one text frame for each connected player. Only room mode fills players_, so in the other
// modes nobody receives it.
void LobbyServer::SendToPlayers(const std::string &text) {
  std::lock_guard<std::mutex> g(lock_);
  for (auto &entry : players_) SendTo(entry.first, text);
}

std::string LobbyServer::Url(const std::string &path) const {
  return std::string(options_.tls ? "wss" : "ws") + "://127.0.0.1:" + std::to_string(port_) + path;
}

void LobbyServer::AcceptLoop() {
  while (!stop_) {
    struct pollfd p = {listen_fd_, POLLIN, 0};
    // Wakes at least every 20 ms to look at stop_.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    auto conn = std::make_shared<Conn>();
    conn->fd = fd;
    std::lock_guard<std::mutex> g(lock_);
    // The lambda's copy of the pointer keeps the connection alive for as long as its thread runs.
    // Finished threads stay in the list until the destructor joins them.
    conn_threads_.emplace_back([this, conn] { Serve(conn); });
  }
}

// Carries one connection from handshake to close. Each return ends the thread and drops its hold
// on the connection.
void LobbyServer::Serve(std::shared_ptr<Conn> conn) {
  // The TLS handshake runs on a blocking socket, and these 5-second limits keep a silent client
  // from holding the thread. They stop mattering once the socket is made non-blocking below.
  struct timeval tv = {5, 0};
  setsockopt(conn->fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  setsockopt(conn->fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof(tv));
  if (ctx_) {
    conn->ssl = SSL_new((SSL_CTX *)ctx_);
    SSL_set_fd(conn->ssl, conn->fd);
    if (SSL_accept(conn->ssl) != 1) {
      ERR_clear_error();
      std::lock_guard<std::mutex> g(lock_);
      // Counted for tests that expect a client to refuse the certificate; such a connection never
      // reaches the upgrade records.
      failed_handshakes_++;
      changed_.notify_all();
      return;
    }
  }
  set_nonblocking(conn->fd);
  std::string in;
  char buf[16384];
  const testtime::Deadline deadline(5);
  size_t blank;
  while ((blank = in.find("\r\n\r\n")) == std::string::npos) {
    // A request head that is too slow or grows past 64 KiB drops the connection.
    if (stop_ || deadline.Passed() || in.size() > 65536) return;
    long n = conn_read(conn->fd, conn->ssl, buf, sizeof(buf), 20);
    if (n < 0) return;
    in.append(buf, (size_t)n);
  }
  // The head keeps its closing blank line; the bytes behind it are the start of a sign-in body or
  // of the first frames.
  std::string head = in.substr(0, blank + 4);
  std::string rest = in.substr(blank + 4);
  // The path lies between the first two spaces: in "GET /lobby HTTP/1.1" they are at 3 and 10,
  // which leaves the 6 characters from 4 on, "/lobby".
  size_t sp1 = head.find(' ');
  size_t sp2 = head.find(' ', sp1 + 1);
  std::string path = head.substr(sp1 + 1, sp2 - sp1 - 1);
  // A prefix test. Sign-in calls share the port with the lobby and are kept out of the upgrade
  // records.
  if (path.rfind("/auth/", 0) == 0) {
    ServeAuth(*conn, head, rest);
    return;
  }
  const std::string key = header_value(head, "Sec-WebSocket-Key");
  {
    std::lock_guard<std::mutex> g(lock_);
    // Path and key are stored under one lock, so a test that has waited for the upgrade also finds
    // its key.
    paths_.push_back(path);
    last_key_ = key;
    changed_.notify_all();
  }
  if (options_.rooms) {
    std::lock_guard<std::mutex> g(lock_);
    // The player is registered before the welcome is sent. Others may already queue frames for it,
    // but these wait in out until the loop below, so the welcome still comes first.
    conn->player = "p" + std::to_string(++next_player_);
    players_[conn->player] = conn;
  }
  // A player whose connection ends has left its room, as a player's game
  // that is closed or killed leaves it.
  struct Gone {
    // Its destructor runs on every return from here on, whether the client closed, a write failed
    // or the server stops. It takes lock_, so no return below may happen while that lock is held.
    LobbyServer *server;
    std::shared_ptr<Conn> conn;
    ~Gone() {
      if (!server->options_.rooms) return;
      std::lock_guard<std::mutex> g(server->lock_);
      // Done before the player is erased. If the player was the host, this closes the room for its
      // guests.
      if (Room *room = server->RoomOf(conn->player)) server->RemoveFromRoom(room, conn->player);
      server->players_.erase(conn->player);
      server->changed_.notify_all();
    }
  } gone{this, conn};
  // In script mode nothing is sent here; the test waits for the upgrade and sends its own answer,
  // for example from UpgradeAnswer.
  if (!options_.script) {
    const std::string id = options_.rooms ? conn->player : options_.player_id;
    // This connection's own key: clients of the room mode connect at once.
    conn_write(conn->fd, conn->ssl, UpgradeAnswerFor(key) + Frame(1, "{\"op\":\"welcome\",\"player_id\":\"" + id + "\"}"));
  }
  // What came behind the request stays for the frame reader.
  std::string frames_in = rest;
  while (!stop_) {
    std::string out;
    {
      std::lock_guard<std::mutex> g(lock_);
      // The queue is taken under the lock and written without it, so a slow client does not block
      // the other threads. Outside room mode all connections share outgoing_, and the first thread
      // to come by takes everything in it.
      out.swap(options_.rooms ? conn->out : outgoing_);
    }
    if (!out.empty()) {
      if (!conn_write(conn->fd, conn->ssl, out)) return;
      std::lock_guard<std::mutex> g(lock_);
      // Counted once the bytes are handed to the socket, which does not mean that the client has
      // read them.
      written_bytes_ += out.size();
      changed_.notify_all();
    }
    // Queued output still goes out while reading is off; the client's own bytes pile up in the
    // socket buffers until its sends stall.
    if (stop_reading_) {
      usleep(10000);
      continue;
    }
    // The 10 ms limit is also the pace of sending, as new output is picked up when the loop comes
    // round.
    long n = conn_read(conn->fd, conn->ssl, buf, sizeof(buf), 10);
    if (n < 0) return;
    frames_in.append(buf, (size_t)n);
    // Client frames: always masked; 7-bit, 16-bit or 64-bit lengths.
    while (frames_in.size() >= 2) {
      // Points into frames_in and goes stale with the erase at the end of the loop, hence the
      // payload copy.
      const uint8_t *f = (const uint8_t *)frames_in.data();
      // The low seven bits hold the length, or 126 or 127 when a longer field follows. A payload
      // of 300 arrives as 126, 1, 44: 1 * 256 + 44 = 300, with a head of 4 bytes.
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
      // An incomplete frame stays in the buffer until later reads bring the rest.
      if (frames_in.size() < total) break;
      std::string payload = frames_in.substr(headlen + (masked ? 4 : 0), (size_t)len);
      if (masked) {
        // The four key bytes sit right behind the length and repeat over the payload, so byte 5
        // uses key byte 1.
        for (size_t i = 0; i < payload.size(); ++i) payload[i] ^= (char)f[headlen + (i & 3)];
      }
      if ((f[0] & 0x0f) == 10) {
        std::lock_guard<std::mutex> g(lock_);
        // The prefix makes a test's comparison fail if the client sent a frame without the mask
        // that the protocol requires of clients.
        pongs_.push_back(masked ? payload : "(unmasked) " + payload);
        changed_.notify_all();
      }
      // Only text and pong frames are kept; frames with other opcodes are consumed without an
      // answer.
      if ((f[0] & 0x0f) == 1) {
        std::lock_guard<std::mutex> g(lock_);
        frames_.push_back(masked ? payload : "(unmasked) " + payload);
        if (options_.rooms) {
          // Runs with lock_ held, on which RoomOp and the helpers it calls rely, since they take
          // no lock themselves.
          RoomOp(*conn, payload);
        } else if (!options_.script && payload.find("\"op\":\"ping\"") != std::string::npos) {
          outgoing_ += Frame(1, "{\"op\":\"pong\"}");
        }
        changed_.notify_all();
      }
      frames_in.erase(0, total);
    }
  }
}

// Answers one HTTP sign-in call and leaves; the connection closes when Serve returns. rest holds
// whatever part of the body came along with the head.
void LobbyServer::ServeAuth(Conn &conn, const std::string &head, std::string rest) {
  // Without the header this is 0, and no body is waited for.
  size_t want = (size_t)atol(header_value(head, "Content-Length").c_str());
  char buf[4096];
  const testtime::Deadline deadline(5);
  while (rest.size() < want && !stop_ && !deadline.Passed()) {
    long n = conn_read(conn.fd, conn.ssl, buf, sizeof(buf), 20);
    if (n < 0) break;
    rest.append(buf, (size_t)n);
  }
  size_t sp1 = head.find(' ');
  std::string path = head.substr(sp1 + 1, head.find(' ', sp1 + 1) - sp1 - 1);
  // The answer for a path that the test has not set with SetAuth.
  std::pair<int, std::string> answer(404, "{\"error\":\"not_found\"}");
  {
    std::lock_guard<std::mutex> g(lock_);
    auth_calls_.emplace_back(path, rest);
    auto it = auth_.find(path);
    if (it != auth_.end()) answer = it->second;
    changed_.notify_all();
  }
  // The call is already recorded by now, so a test can drop the answer and still see what was
  // asked. The client meets a connection that ends without a reply.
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

// Returns when n frames have arrived or the time is up. After a timeout the list is shorter than
// n, so callers check its size.
std::vector<std::string> LobbyServer::WaitFrames(size_t n, int ms) {
  std::unique_lock<std::mutex> g(lock_);
  changed_.wait_for(g, Scaled(ms), [&] { return frames_.size() >= n; });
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

// True at once if an upgrade came earlier, as the recorded paths are not cleared.
bool LobbyServer::WaitUpgrade(int ms) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, Scaled(ms), [&] { return !paths_.empty(); });
}

int LobbyServer::FailedHandshakes() {
  std::lock_guard<std::mutex> g(lock_);
  return failed_handshakes_;
}

// Only queues the bytes, raw and without framing; a connection thread writes them. In room mode
// the threads drain their own queues and not this one, so use SendToPlayers there.
void LobbyServer::Send(const std::string &bytes) {
  std::lock_guard<std::mutex> g(lock_);
  outgoing_ += bytes;
  queued_bytes_ += bytes.size();
}

bool LobbyServer::WaitSent(int ms) {
  std::unique_lock<std::mutex> g(lock_);
  return changed_.wait_for(g, Scaled(ms), [&] { return written_bytes_ == queued_bytes_; });
}

void LobbyServer::SendText(const std::string &text) { Send(Frame(1, text)); }

// Answers the latest upgrade request, so wait for the upgrade first. With several clients
// connecting at once, the last key may belong to another one.
std::string LobbyServer::UpgradeAnswer() { return UpgradeAnswerFor(LastKey()); }

std::string LobbyServer::UpgradeAnswerFor(const std::string &key) {
  // 28 characters of Base64 for the 20-byte SHA-1 digest, plus the terminator.
  char accept[29];
  rnet_ws_accept_key(key.c_str(), accept);
  return std::string("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n") +
         "Sec-WebSocket-Accept: " + accept + "\r\n\r\n";
}

void LobbyServer::StopReading(bool stop) { stop_reading_ = stop; }

// Sets the answer to later calls of that path; setting it again replaces the old one.
void LobbyServer::SetAuth(const std::string &path, int status, const std::string &body) {
  std::lock_guard<std::mutex> g(lock_);
  auth_[path] = {status, body};
}

void LobbyServer::DropAuth(bool drop) { drop_auth_ = drop; }

std::vector<std::pair<std::string, std::string>> LobbyServer::AuthCalls() {
  std::lock_guard<std::mutex> g(lock_);
  return auth_calls_;
}

// Like WaitFrames, returns what has arrived when the time runs out, which may be fewer than n.
std::vector<std::string> LobbyServer::WaitPongs(size_t n, int ms) {
  std::unique_lock<std::mutex> g(lock_);
  changed_.wait_for(g, Scaled(ms), [&] { return pongs_.size() >= n; });
  return pongs_;
}

// Builds a server frame, which the protocol wants without a mask. Passing fin as false makes a
// fragment, for tests that split a message.
std::string LobbyServer::Frame(int opcode, const std::string &payload, bool fin) {
  std::string f;
  f += (char)((fin ? 0x80 : 0) | opcode);
  // The shortest length form that fits is used: 125 takes one byte, while 300 becomes 126, 1, 44.
  if (payload.size() < 126) {
    f += (char)payload.size();
  } else if (payload.size() < 65536) {
    f += (char)126;
    f += (char)(payload.size() >> 8);
    f += (char)(payload.size() & 0xff);
  } else {
    f += (char)127;
    // The 64-bit length goes out with its highest byte first.
    for (int i = 7; i >= 0; --i) f += (char)((uint64_t)payload.size() >> (8 * i));
  }
  return f + payload;
}

// ---- Room mode

struct LobbyServer::Room {
  // A seat in the room. Players sit at 0 to max_slots - 1 and spectators at 64 to 67, so the slot
  // alone tells which of the two a member is.
  struct Member {
    std::string player, name, bind;
    std::string path;  // a guest's reported path to the host relay
    int slot = 0;
    bool ready = false;
    nlohmann::json offer;  // the announced "mod_offer", or null
  };
  std::string id, name, password, host;
  std::string host_endpoint;  // published by the host relay; else the host's bind
  int max_slots = 2;
  int session = 1;
  nlohmann::json caps;  // null when none
  std::vector<Member> members;
  // Holds one open request per asked player; a newer request replaces the older one.
  std::map<std::string, std::string> swap_asks;  // asked player -> asker
  // Returns null for a player who is not here. The pointer leads into the vector and is good only
  // until a member is added or removed.
  Member *Find(const std::string &player) {
    for (Member &m : members)
      if (m.player == player) return &m;
    return nullptr;
  }
  // Null means that the seat is free. The same limit on the pointer's life applies as for Find.
  Member *AtSlot(int slot) {
    for (Member &m : members)
      if (m.slot == slot) return &m;
    return nullptr;
  }
};

namespace {

// Rooms have at most 12 player seats, so these four numbers never collide with a player's.
bool spectator_slot(int slot) { return slot >= 64 && slot < 68; }

// "127.0.0.1:<port>" for a bind "host:port"; empty without a port.
std::string endpoint_of(const std::string &bind) {
  size_t colon = bind.rfind(':');
  return colon == std::string::npos ? "" : "127.0.0.1" + bind.substr(colon);
}

// A room's session id, drawn for it: the matches of tests that run side by
// side never share one.
int NewSessionId() {
  // Starting at 0 makes the loop draw at least once. The mask drops the sign bit and values below
  // 2 are drawn again, so the id is a positive int from 2 up.
  uint32_t v = 0;
  while ((v & 0x7fffffffu) < 2) rnet_os_random_bytes(&v, sizeof(v));
  return (int)(v & 0x7fffffffu);
}

// What Options::ice_relay_only leaves of a match's ICE signal (false: it
// is dropped): a description keeps its relayed candidate lines after the
// relay restart and none before it; a candidate passes only relayed and
// after it.
bool RelayOnlySignal(nlohmann::json *out) {
  const int type = out->value("type", 0), flag = out->value("flag", 0);
  // Signals of other types pass unchanged.
  if (type != 1 && type != 3) return true;
  const std::string text = out->value("text", "");
  const bool relayed_phase = flag >= 2;
  // Both conditions must hold: a relayed candidate with flag 1 is still dropped, and so is a
  // direct one with flag 2.
  if (type == 3) return relayed_phase && text.find(" typ relay") != std::string::npos;
  std::string kept;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find_first_of("\r\n", at);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(at, end - at);
    const bool candidate = line.find("candidate:") != std::string::npos;
    // Lines that are not candidates always stay, so the description remains whole apart from its
    // candidates.
    if (!candidate || (relayed_phase && line.find(" typ relay") != std::string::npos)) kept += line + "\n";
    // Steps over a whole run of line breaks, so CR LF counts as one and empty lines disappear. The
    // kept lines end in a bare newline.
    at = text.find_first_not_of("\r\n", end);
    if (at == std::string::npos) break;
  }
  (*out)["text"] = kept;
  return true;
}

}  // namespace

// Queues a text frame for the player's own thread to write. The caller holds lock_. A player who
// is not connected is skipped silently.
void LobbyServer::SendTo(const std::string &player, const std::string &text) {
  auto it = players_.find(player);
  if (it != players_.end()) it->second->out += Frame(1, text);
}

void LobbyServer::SendRoom(const Room &room, const std::string &text) {
  for (const Room::Member &m : room.members) SendTo(m.player, text);
}

// Returns null for a player without a room. The pointer holds only while the caller keeps lock_
// and the room stays in rooms_.
LobbyServer::Room *LobbyServer::RoomOf(const std::string &player) {
  for (auto &entry : rooms_)
    if (entry.second->Find(player)) return entry.second.get();
  return nullptr;
}

// Builds the full room message that all state changes share, so clients get the whole room each
// time and not a difference. op names the event, and extra is the text of a JSON object merged in
// at the end, such as the receiver's local_slot.
std::string LobbyServer::RoomState(const Room &room, const std::string &op, const std::string &extra) {
  nlohmann::json j;
  j["op"] = op;
  j["lobby_id"] = room.id;
  j["session_id"] = room.session;
  j["host_player_id"] = room.host;
  nlohmann::json slots = nlohmann::json::array(), spectators = nlohmann::json::array();
  std::string host_endpoint, guest_endpoint;
  bool all_ready = true;
  int players = 0;
  std::vector<const Room::Member *> sorted;
  // Sorts pointers, which leaves the members themselves in the order they joined.
  for (const Room::Member &m : room.members) sorted.push_back(&m);
  std::sort(sorted.begin(), sorted.end(), [](const Room::Member *a, const Room::Member *b) { return a->slot < b->slot; });
  for (const Room::Member *m : sorted) {
    nlohmann::json row = {{"slot", m->slot}, {"player_id", m->player}, {"display_name", m->name}, {"ready", m->ready}};
    // Left out until the member has announced one, so that a missing offer differs from an empty
    // one.
    if (!m->offer.is_null()) row["mod_offer"] = m->offer;
    if (!m->path.empty()) {
      row["path"] = m->path;
      row["path_fresh"] = true;
    }
    if (spectator_slot(m->slot)) {
      // Spectators are listed apart and skip the steps below, so they neither count as players nor
      // hold up all_ready.
      spectators.push_back(row);
      continue;
    }
    ++players;
    all_ready = all_ready && m->ready;
    if (m->player == room.host) {
      host_endpoint = endpoint_of(m->bind);
    } else if (guest_endpoint.empty()) {
      // Comes from the first player in slot order, other than the host, whose bind has a port.
      guest_endpoint = endpoint_of(m->bind);
    }
    slots.push_back(row);
  }
  // An endpoint published by the host's relay takes the place of the one derived from its bind.
  j["host_endpoint"] = room.host_endpoint.empty() ? host_endpoint : room.host_endpoint;
  j["guest_endpoint"] = guest_endpoint;
  j["player_count"] = players;
  j["max_slots"] = room.max_slots;
  // A lone player never counts as all ready, even with its own flag set.
  j["all_ready"] = all_ready && players > 1;
  j["spectator_count"] = (int)spectators.size();
  j["slots"] = slots;
  j["spectators"] = spectators;
  if (!room.caps.is_null()) j["match_caps"] = room.caps;
  if (!extra.empty()) {
    // Parsed without exceptions: malformed text or anything but an object is ignored. Keys in
    // extra replace those already set above.
    nlohmann::json more = nlohmann::json::parse(extra, nullptr, false);
    if (more.is_object()) j.update(more);
  }
  return j.dump();
}

// When the host goes, the room closes for everyone and is destroyed, so callers must not touch
// room afterwards. Otherwise the member is erased and those left get the new state. gone must not
// refer to a string inside the room, as that string would die on the way.
void LobbyServer::RemoveFromRoom(Room *room, const std::string &gone) {
  if (gone == room->host) {
    for (const Room::Member &m : room->members)
      if (m.player != gone) SendTo(m.player, "{\"op\":\"lobby_closed\"}");
    rooms_.erase(room->id);
    return;
  }
  room->members.erase(std::remove_if(room->members.begin(), room->members.end(),
                                     [&](const Room::Member &m) { return m.player == gone; }),
                      room->members.end());
  SendRoom(*room, RoomState(*room, "lobby_update", ""));
}

// Handles one client message with lock_ held. Answers are queued and not written here. The order
// of the branches matters: those before the check for a missing room also serve players without
// one, and those after it may use room freely.
void LobbyServer::RoomOp(Conn &conn, const std::string &text) {
  nlohmann::json in = nlohmann::json::parse(text, nullptr, false);
  // Text that is not a JSON object with a string op is dropped without an error.
  if (!in.is_object() || !in.contains("op") || !in["op"].is_string()) return;
  const std::string op = in["op"];
  const std::string &me = conn.player;
  // Missing fields or fields of the wrong type read as an empty string here, and as the given
  // default in num.
  auto str = [&](const char *key) { return in.contains(key) && in[key].is_string() ? in[key].get<std::string>() : ""; };
  auto num = [&](const char *key, int def) { return in.contains(key) && in[key].is_number() ? in[key].get<int>() : def; };
  auto error = [&](const std::string &code) { SendTo(me, nlohmann::json{{"op", "error"}, {"code", code}}.dump()); };
  Room *room = RoomOf(me);
  // Host-only operations test this in their branch, so a guest's "start" or "move" matches nothing
  // and goes unanswered.
  const bool hosting = room && room->host == me;
  if (op == "ping") {
    SendTo(me, "{\"op\":\"pong\"}");
  } else if (op == "hello") {
    conn.name = str("display_name");
  } else if (op == "list") {
    nlohmann::json rows = nlohmann::json::array();
    for (auto &entry : rooms_) {
      const Room &r = *entry.second;
      // Game name and version are echoed from the request, so each room appears to belong to the
      // asker's own game.
      rows.push_back({{"lobby_id", r.id}, {"name", r.name}, {"game_name", str("game_name")},
                      {"game_version", str("game_version").empty() ? "dev" : str("game_version")},
                      {"player_count", (int)r.members.size()}, {"max_slots", r.max_slots},
                      {"has_password", !r.password.empty()}, {"host_rtt_ms", 0}});
    }
    SendTo(me, nlohmann::json{{"op", "lobby_list"}, {"lobbies", rows}, {"players", nlohmann::json::array()}}.dump());
  } else if (op == "get_turn_credentials") {
    // turn_keys is spliced in as text, so it must hold the key and value pairs without the
    // surrounding braces.
    SendTo(me, options_.turn_keys.empty() ? "{\"op\":\"turn_credentials\",\"ok\":false,\"error\":\"no_turn\"}"
                                          : "{\"op\":\"turn_credentials\",\"ok\":true," + options_.turn_keys + "}");
  } else if (op == "create") {
    if (room) return error("already_in_lobby");
    auto r = std::make_shared<Room>();
    r->id = "R" + std::to_string(++next_room_);
    r->session = NewSessionId();
    r->name = str("name");
    r->password = str("password");
    r->host = me;
    // A request for 1 seat becomes 2, and one for 20 becomes 12; a missing value gives 2.
    r->max_slots = std::clamp(num("max_slots", 2), 2, 12);
    if (in.contains("match_caps")) r->caps = in["match_caps"];
    // Keeps the default slot 0, which matches the local_slot in the answer.
    Room::Member host;
    host.player = me;
    host.name = str("display_name");
    host.bind = str("host_bind");
    r->members.push_back(host);
    rooms_[r->id] = r;
    SendTo(me, RoomState(*r, "created", "{\"local_slot\":0}"));
  } else if (op == "join") {
    auto it = rooms_.find(str("lobby_id"));
    if (room) return error("already_in_lobby");
    if (it == rooms_.end()) return error("no_such_lobby");
    Room &r = *it->second;
    if (r.password != str("password")) return error("bad_password");
    // Takes the lowest free player seat: with 0 and 2 taken the guest gets 1. Spectator seats are
    // not tried, so a room whose player seats are taken is full even when those are free.
    int slot = 0;
    while (slot < r.max_slots && r.AtSlot(slot)) ++slot;
    if (slot == r.max_slots) return error("lobby_full");
    Room::Member guest;
    guest.player = me;
    guest.name = str("display_name");
    guest.bind = str("guest_bind");
    guest.slot = slot;
    if (in.contains("mod_offer")) guest.offer = in["mod_offer"];
    r.members.push_back(guest);
    // The newcomer is told "joined" with its own seat; the others learn of it through a plain
    // update.
    SendTo(me, RoomState(r, "joined", "{\"local_slot\":" + std::to_string(slot) + "}"));
    for (const Room::Member &m : r.members)
      if (m.player != me) SendTo(m.player, RoomState(r, "lobby_update", ""));
  } else if (op == "probe_signal" && (!room || room->id != str("lobby_id"))) {
    // A room-list probe: to the host of the named room.
    auto it = rooms_.find(str("lobby_id"));
    if (it == rooms_.end()) return;
    nlohmann::json out = in;
    // The addressee is removed and the sender filled in from the connection, whatever the client
    // wrote there.
    out.erase("to_player_id");
    out["from_player_id"] = me;
    SendTo(it->second->host, out.dump());
  } else if (op == "automatch_rulesets" && options_.automatch) {
    const nlohmann::json caps = {{"v", 1}, {"input_delay", 4}, {"widescreen", true}};
    // The rows differ on purpose of testing: one has no id and one has no match_caps, so a
    // client's reader also meets incomplete entries.
    SendTo(me, nlohmann::json{{"op", "automatch_rulesets_ok"},
                              {"probe", {{"endpoint", "127.0.0.1:" + std::to_string(probe_port_)},
                                         {"magic", 1364742465},
                                         {"type", 201}}},
                              {"rulesets",
                               {{{"id", "duel"}, {"label", "Duel"}, {"caps_summary", "1v1"}, {"match_caps", caps}},
                                {{"label", "no id"}},
                                {{"id", "coop"}, {"label", "Co-op"}, {"game_version", "3.2.2"}}}}}
                                 .dump());
  } else if (op == "automatch_queue" && options_.automatch) {
    // The set error refuses the queue request, with a retry time only when one is given.
    if (!options_.automatch_error.empty()) {
      nlohmann::json e = {{"op", "error"}, {"code", options_.automatch_error}};
      if (options_.retry_secs > 0) e["retry_secs"] = options_.retry_secs;
      return SendTo(me, e.dump());
    }
    const std::string ruleset = in["titles"][0].value("ruleset_id", "");
    // The whole queue plays out at once, in the order queued, status, found, with the pool going
    // from 3 to 5. No second player is needed.
    SendTo(me, nlohmann::json{{"op", "automatch_queued"}, {"ticket_id", "t-" + me}, {"titles", {{{"pool", 3}}}}}.dump());
    SendTo(me, nlohmann::json{{"op", "automatch_status"}, {"queued_secs", 4}, {"titles", {{{"pool", 5}}}}}.dump());
    SendTo(me, nlohmann::json{{"op", "automatch_found"},
                              {"ticket_id", "t-" + me},
                              {"opponent", "Rival"},
                              {"opponent_country", "NZ"},
                              {"ruleset_id", ruleset},
                              {"label", "Duel"},
                              {"est_rtt_ms", 40},
                              {"accept_secs", 15}}
                   .dump());
  } else if (op == "automatch_accept" && options_.automatch) {
    // A refusal gets no answer and makes no room.
    if (!(in.contains("accept") && in["accept"] == true)) return;
    SendTo(me, "{\"op\":\"automatch_accept_ok\",\"accept\":true}");
    auto r = std::make_shared<Room>();
    r->id = "am-" + std::to_string(++next_room_);
    r->session = NewSessionId();
    r->name = "Automatch";
    // No connected player has this id, so the accepted player is never the host here, and anything
    // sent to the host is dropped.
    r->host = "server";
    Room::Member m;
    m.player = me;
    m.name = conn.name;
    m.slot = 1;
    r->members.push_back(m);
    rooms_[r->id] = r;
    SendTo(me, RoomState(*r, "joined", "{\"local_slot\":1}"));
  } else if (op == "automatch_rtt") {
    SendTo(me, "{\"op\":\"automatch_rtt_ok\"}");
  } else if (op == "automatch_cancel" && options_.automatch) {
    SendTo(me, "{\"op\":\"automatch_cancelled\"}");
  } else if (op == "server_chat") {
    // Goes to each connected player, the sender included, whether in a room or not.
    for (auto &entry : players_)
      SendTo(entry.first, nlohmann::json{{"op", op},
                                         {"text", str("text")},
                                         {"from_player_id", me},
                                         {"from", conn.name},
                                         {"mid", "m" + std::to_string(++next_mid_)}}
                              .dump());
  } else if (!room) {
    // Only the room's own operations need a room; others (block lists,
    // automatch without queues) are not for this server and go unanswered.
    static const char *const kRoomOps[] = {"leave", "kick", "move", "seat_move", "seat_swap_request",
                                           "seat_swap_answer", "set_ready", "set_match_caps", "start", "chat",
                                           "set_host_endpoint", "path_report"};
    for (const char *room_op : kRoomOps)
      if (op == room_op) return error("not_in_lobby");
  } else if (op == "leave" || (op == "kick" && hosting)) {
    // A copy, because the kicked member's own string is destroyed together with its entry in
    // RemoveFromRoom.
    std::string gone = me;
    if (op == "kick") {
      Room::Member *m = room->AtSlot(num("slot", -1));
      // The host cannot kick itself; it has to leave, which closes the room.
      if (!m || m->player == me) return error("bad_slot");
      gone = m->player;
    }
    // The one who goes is told first, since the update from RemoveFromRoom reaches only those who
    // stay.
    SendTo(gone, op == "kick" ? "{\"op\":\"kicked\"}" : "{\"op\":\"left\"}");
    RemoveFromRoom(room, gone);
  } else if (op == "move" && hosting) {
    Room::Member *from = room->AtSlot(num("from_slot", -1));
    const int to = num("to_slot", -1);
    if (!from || !(to >= 0 && (to < room->max_slots || spectator_slot(to)))) return error("bad_slot");
    // Moving onto a taken seat swaps the two: with A at 0 and B at 1, a move from 0 to 1 puts B at
    // 0 and A at 1. The other member must get the old slot before it is overwritten.
    if (Room::Member *other = room->AtSlot(to)) other->slot = from->slot;
    from->slot = to;
    SendRoom(*room, RoomState(*room, "lobby_update", ""));
  } else if (op == "seat_move") {
    const int to = num("to_slot", -1);
    // Unlike the host's move, a player's own move never displaces anyone; its present seat counts
    // as taken too.
    if (!(to >= 0 && (to < room->max_slots || spectator_slot(to))) || room->AtSlot(to)) return error("seat_taken");
    room->Find(me)->slot = to;
    SendRoom(*room, RoomState(*room, "lobby_update", ""));
  } else if (op == "seat_swap_request") {
    Room::Member *target = room->AtSlot(num("target_slot", -1));
    if (!target || target->player == me) return error("bad_slot");
    // Nothing moves yet; the seats change only when the asked player accepts.
    room->swap_asks[target->player] = me;
    const Room::Member *asker = room->Find(me);
    SendTo(target->player, nlohmann::json{{"op", "seat_swap_ask"},
                                          {"asker_player_id", me},
                                          {"asker_name", asker->name},
                                          {"from_slot", asker->slot}}
                               .dump());
  } else if (op == "seat_swap_answer") {
    auto it = room->swap_asks.find(me);
    // The answer must name the asker on record. If a newer request has replaced the one being
    // answered, this fails instead of swapping with the wrong player.
    if (it == room->swap_asks.end() || it->second != str("asker_player_id")) return error("no_swap");
    // Looked up before the erase, which destroys the name that it points to. The result is null
    // when the asker has left in the meantime.
    Room::Member *asker = room->Find(it->second);
    room->swap_asks.erase(it);
    if (!asker) return;
    const bool accept = in.contains("accept") && in["accept"] == true;
    // Swaps the seats as they are now, which may differ from those at the time of the request.
    if (accept) std::swap(asker->slot, room->Find(me)->slot);
    // The asker hears a refusal as well; the room update follows only when seats have changed.
    SendTo(asker->player, nlohmann::json{{"op", "seat_swap_result"}, {"accept", accept}}.dump());
    if (accept) SendRoom(*room, RoomState(*room, "lobby_update", ""));
  } else if (op == "set_ready") {
    Room::Member *m = room->Find(me);
    // Anything other than a literal true, a missing field included, makes the member not ready.
    m->ready = in.contains("ready") && in["ready"] == true;
    // An earlier offer stays when the message brings none.
    if (in.contains("mod_offer")) m->offer = in["mod_offer"];
    SendRoom(*room, RoomState(*room, "lobby_update", ""));
  } else if (op == "set_host_endpoint" && hosting) {
    room->host_endpoint = str("host_endpoint");
    SendRoom(*room, RoomState(*room, "lobby_update", ""));
  } else if (op == "path_report") {
    room->Find(me)->path = str("path");
    SendRoom(*room, RoomState(*room, "lobby_update", ""));
  } else if (op == "set_match_caps" && hosting) {
    if (in.contains("match_caps")) room->caps = in["match_caps"];
    SendRoom(*room, RoomState(*room, "lobby_update", ""));
  } else if (op == "start" && hosting) {
    // The host may send final settings along with the start; without them the room's last ones
    // hold.
    if (in.contains("match_caps")) room->caps = in["match_caps"];
    // The launch message is the full room state plus the transport; the relay fields appear only
    // when the test has set them.
    nlohmann::json extra = {{"transport", options_.transport}};
    if (!options_.relay_via.empty()) extra["relay_via"] = options_.relay_via;
    if (!options_.relay_endpoint.empty()) extra["relay_endpoint"] = options_.relay_endpoint;
    SendRoom(*room, RoomState(*room, "launch", extra.dump()));
  } else if (op == "chat") {
    // The sender gets its own line back as well, with the id that the server gave it.
    SendRoom(*room, nlohmann::json{{"op", op},
                                   {"text", str("text")},
                                   {"from_player_id", me},
                                   {"from", conn.name},
                                   {"mid", "m" + std::to_string(++next_mid_)},
                                   {"system", false}}
                        .dump());
  } else if (op == "signal" || op == "probe_signal") {
    nlohmann::json out = in;
    // A signal that the filter refuses vanishes without a word to the sender.
    if (op == "signal" && options_.ice_relay_only && !RelayOnlySignal(&out)) return;
    out.erase("to_player_id");
    out["from_player_id"] = me;
    const std::string to = str("to_player_id");
    if (!to.empty()) {
      // A host's probe answer goes to a requester outside the room.
      if (room->Find(to) || op == "probe_signal") SendTo(to, out.dump());
    } else if (hosting) {
      // A host's signal without an addressee goes to all the others in the room; a guest's goes to
      // the host alone.
      for (const Room::Member &m : room->members)
        if (m.player != me) SendTo(m.player, out.dump());
    } else {
      SendTo(room->host, out.dump());
    }
  }
}

// Pumps the lobby client on the calling thread about every 2 ms until done holds or the time is
// up. done is tested after each pump, so it sees the state that this pump produced.
bool PumpLobbyUntil(const std::function<bool()> &done, int ms) {
  return testtime::WaitUntil(
      [&] {
        rnet_lobby_pump();
        return done();
      },
      ms / 1000.0, std::chrono::milliseconds(2));
}
