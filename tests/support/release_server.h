// A release service of our own for the updater's tests: plain HTTP on
// 127.0.0.1 at a kernel-chosen port, answering GET requests from a table of
// paths (bodies, redirects, endless, stalled and trickling bodies) on a
// thread of the test process, one connection at a time.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class ReleaseServer {
 public:
  ReleaseServer();  // listening once constructed (port() is 0 when it failed)
  ~ReleaseServer();
  ReleaseServer(const ReleaseServer &) = delete;
  ReleaseServer &operator=(const ReleaseServer &) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:<port>" + path.
  std::string Url(const std::string &path) const;
  // Answers GET path with 200 and body; other paths get 404.
  void Serve(const std::string &path, const std::string &body);
  // The body served at path ("" when none).
  std::string Body(const std::string &path);
  // Answers GET path with 302 and location.
  void Redirect(const std::string &path, const std::string &location);
  // How an endless answer is framed: chunks, or bytes until the connection
  // closes (no length either way).
  enum class Framing { kChunked, kUntilClose };
  // Answers GET path with 200 and a body that starts with head and goes on
  // (spaces) until the client hangs up, or up to 300 MB.
  void ServeEndless(const std::string &path, const std::string &head, Framing framing);
  // Body bytes of the last endless answer that the kernel took from the
  // server, and whether the client hung up before its end.
  uint64_t EndlessSent() const { return endless_sent_; }
  bool EndlessHungUp() const { return endless_hung_up_; }
  // How a stalled answer goes on after its head: with nothing, or with one
  // byte every 200 ms.
  enum class Stall { kSilent, kTrickle };
  // Answers GET path with 200, a length 1 MiB beyond head, and head; then
  // goes on as how says until the client hangs up or the server stops.
  void ServeStalled(const std::string &path, const std::string &head, Stall how);
  // Whether a stalled answer has sent its head and not ended yet, and
  // whether the client of the last one hung up.
  bool Stalling() const { return stalling_; }
  bool StalledHungUp() const { return stalled_hung_up_; }
  // Stops listening before answering the n-th request: later connections
  // are refused.
  void StopAfter(int n);
  // The paths asked for so far, in order.
  std::vector<std::string> Requests();

  // One release as the release service describes it: the latest-release
  // answer for the game's repository and, under /dl/<tag>/, the AppImage
  // and (unless sums is null) a SHA256SUMS with the given text. Returns the
  // base address to put in TQE_RELEASE_API_URL.
  std::string PublishRelease(const std::string &tag, const std::string &appimage_name, const std::string &appimage,
                             const char *sums);

 private:
  void Loop();
  struct Endless {
    std::string head;
    Framing framing;
  };
  void Answer(int fd);
  void AnswerEndless(int fd, const Endless &stream);
  struct Stalled {
    std::string head;
    Stall how;
  };
  void AnswerStalled(int fd, const Stalled &stalled);

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::mutex lock_;
  std::map<std::string, std::string> bodies_;
  std::map<std::string, std::string> redirects_;
  std::map<std::string, Endless> endless_;
  std::atomic<uint64_t> endless_sent_{0};
  std::atomic<bool> endless_hung_up_{false};
  std::map<std::string, Stalled> stalled_;
  std::atomic<bool> stalling_{false};
  std::atomic<bool> stalled_hung_up_{false};
  std::vector<std::string> requests_;
  int stop_after_ = -1;
  std::thread thread_;
};

// The SHA256SUMS line for bytes named name (lowercase digest, two spaces).
std::string Sha256SumsLine(const std::string &bytes, const std::string &name);
