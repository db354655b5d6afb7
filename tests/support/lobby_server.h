// A lobby server of our own for the lobby client's tests: binds 127.0.0.1
// on a kernel-chosen port, plain or TLS (with a certificate made at test
// time), one thread per connection. It answers the WebSocket Upgrade, greets
// with "welcome", answers "ping" with "pong", records every text frame it
// receives, and serves the account calls under /auth/ on the same port from
// a table the test fills. In script mode it answers nothing by itself and
// sends only the bytes the test gives. In room mode every connection is a
// player ("p1", "p2", ...) and the server keeps rooms for them: list,
// create, join, leave, kick, move, seat moves and swaps, readiness, match
// caps and start ("launch"), signals routed to the named player (empty: a
// guest's to the host, the host's to every guest), the host relay's
// published endpoint and its guests' path reports, TURN credentials, and
// room and server chat echoed with the sender and a message id; a player
// whose connection ends leaves its room.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/test_certs.h"

class LobbyServer {
 public:
  struct Options {
    bool tls = false;
    TestCert cert;            // the server's certificate and key when tls
    int port = 0;             // 0: a port the kernel picks
    std::string player_id = "player-1";
    bool script = false;      // answer nothing by itself
    int recv_buffer = 0;      // SO_RCVBUF of accepted sockets when non-zero
    bool rooms = false;       // room mode
    // Room mode: what "launch" names, and the "turn_credentials" answer
    // (its keys after "ok":true; empty answers "ok":false).
    std::string transport = "host";
    std::string relay_via;
    std::string relay_endpoint;
    std::string turn_keys;
    // Room mode: the match's ICE signals (types 1 and 3) lose every
    // candidate of the agents' first phase (flag below 2) and, after their
    // relay restart, every candidate that is not relayed: only the TURN
    // relay can carry the match, after a fallback.
    bool ice_relay_only = false;
    // Room mode automatch: two rulesets ("duel", "coop") with a probe
    // endpoint on 127.0.0.1 that echoes ("echo") or stays silent
    // ("silent"); a queue is answered "automatch_queued", a status and an
    // offer, or the error automatch_error (with retry_secs when positive).
    // Accepting answers "automatch_accept_ok" and a "joined" of a new room.
    bool automatch = false;
    std::string probe = "echo";
    std::string automatch_error;
    int retry_secs = 0;
  };

  explicit LobbyServer(const Options &options);
  ~LobbyServer();
  LobbyServer(const LobbyServer &) = delete;
  LobbyServer &operator=(const LobbyServer &) = delete;

  int port() const { return port_; }
  // "ws://127.0.0.1:<port>" + path (wss:// with TLS).
  std::string Url(const std::string &path) const;

  // The text frames received so far, in order.
  std::vector<std::string> Frames();
  // Waits up to ms (scaled, as every wait here) for at least n frames; the frames then.
  std::vector<std::string> WaitFrames(size_t n, int ms);
  // Request paths of the Upgrades received, and the last Sec-WebSocket-Key.
  std::vector<std::string> UpgradePaths();
  std::string LastKey();
  // Waits up to ms for an Upgrade request; false when none came.
  bool WaitUpgrade(int ms);
  // Connections whose TLS handshake failed.
  int FailedHandshakes();

  // Bytes for the current WebSocket connection, sent as they are.
  void Send(const std::string &bytes);
  // One unmasked text frame.
  void SendText(const std::string &text);
  // Room mode: one message to every connected player.
  void SendToPlayers(const std::string &text);
  // Room mode automatch: the frames' probe datagrams received.
  int ProbesReceived();
  // Waits up to ms until everything given to Send is written to the
  // connection; false when it is not.
  bool WaitSent(int ms);
  // The 101 answer for the last key, and for a given one.
  std::string UpgradeAnswer();
  static std::string UpgradeAnswerFor(const std::string &key);
  // Stops (or resumes) reading from the WebSocket connection.
  void StopReading(bool stop);

  // Answers POST path under /auth/ with status and body (others: 404).
  void SetAuth(const std::string &path, int status, const std::string &body);
  // Closes each auth connection without an answer while on.
  void DropAuth(bool drop);
  // The auth calls received: path and body.
  std::vector<std::pair<std::string, std::string>> AuthCalls();

  // One frame of text as the server would write it (for tests that feed
  // frames elsewhere).
  // fin false leaves the FIN bit clear (a fragment that others follow).
  static std::string Frame(int opcode, const std::string &payload, bool fin = true);
  // Waits up to ms for n pong frames; their payloads (as for Frames).
  std::vector<std::string> WaitPongs(size_t n, int ms);

 private:
  struct Conn;
  void AcceptLoop();
  void Serve(std::shared_ptr<Conn> conn);
  void ServeAuth(Conn &conn, const std::string &head, std::string rest);
  void ServeSocket(Conn &conn);
  // Room mode, under lock_.
  struct Room;
  void RoomOp(Conn &conn, const std::string &text);
  void SendTo(const std::string &player, const std::string &text);
  void SendRoom(const Room &room, const std::string &text);
  std::string RoomState(const Room &room, const std::string &op, const std::string &extra);
  // Takes a player out of its room; the room closes when it was the host.
  void RemoveFromRoom(Room *room, const std::string &player);
  Room *RoomOf(const std::string &player);

  Options options_;
  void *ctx_ = nullptr;  // SSL_CTX
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<bool> stop_reading_{false};
  std::atomic<bool> drop_auth_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> frames_;
  std::vector<std::string> pongs_;
  std::vector<std::string> paths_;
  std::string last_key_;
  int failed_handshakes_ = 0;
  std::string outgoing_;
  uint64_t queued_bytes_ = 0;
  uint64_t written_bytes_ = 0;
  std::map<std::string, std::pair<int, std::string>> auth_;
  std::vector<std::pair<std::string, std::string>> auth_calls_;
  std::map<std::string, std::shared_ptr<Conn>> players_;
  std::map<std::string, std::shared_ptr<Room>> rooms_;
  int next_player_ = 0;
  int next_room_ = 0;
  int next_mid_ = 0;
  void ProbeLoop();
  int probe_fd_ = -1;
  int probe_port_ = 0;
  std::atomic<int> probes_{0};
  std::thread probe_thread_;
  std::thread accept_thread_;
  std::vector<std::thread> conn_threads_;
};

// Pumps the lobby client until done() holds (true) or ms (scaled) pass (false).
bool PumpLobbyUntil(const std::function<bool()> &done, int ms = 5000);
