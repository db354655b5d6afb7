// ICE test helpers: signal queues that carry what one agent emits to its
// peer, a loop that links two agents, and a coturn server on 127.0.0.1.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <deque>
#include <functional>
#include <string>

#include "netplay/rnet_ice_agent.h"
#include "netplay/rnet_session.h"

namespace ice_test {

// What an agent (or a session's on_signal hook) emitted, in order.
struct SignalQueue {
  std::deque<RNetIceSignal> signals;
};
// An emitter (and on_signal hook) that appends to the SignalQueue in user.
void QueueSignal(const RNetIceSignal *signal, void *user);
// The emitted signal as the peer takes it: 1 becomes 2, 3 becomes 4.
RNetIceSignal AsRemote(const RNetIceSignal &signal);
// Pushes every queued signal into the agent (as remote signals).
void Deliver(SignalQueue *from, RNetIceAgent *to);

// Polls both agents and carries their signals across until both are
// completed; false after timeout_ms (scaled).
bool LinkAgents(RNetIceAgent *a, SignalQueue *a_out, RNetIceAgent *b, SignalQueue *b_out, int timeout_ms = 10000);

// Polls until done() holds, sleeping 2 ms between rounds; false after
// timeout_ms of a quiet machine (scaled: support/test_time.h).
bool WaitFor(const std::function<bool()> &done, int timeout_ms);

// One seat of a session played over ICE: it samples a payload made from
// its slot and the tick, records every published tick, and queues the
// session's outgoing ICE signals.
struct InputSeat {
  explicit InputSeat(int slot_ = 0, int delay_ = 2) : slot(slot_), delay(delay_) {}
  int slot;
  int delay;
  SignalQueue out;
  std::vector<std::vector<RNetWireRow>> published;  // by tick
  int wrong_rows = 0;
  RNetSessionHooks Hooks();
};

// Pumps the sessions and admits ticks (calling between() after each round,
// to carry signals) until every seat has published ticks ticks; false after
// timeout_ms (scaled). Checks that every seat published the same rows and
// that each row is what its seat sampled.
bool PlayTicks(const std::vector<RNetSession *> &sessions, const std::vector<InputSeat *> &seats, uint32_t ticks,
               const std::function<void()> &between, int timeout_ms = 15000);

// coturn on 127.0.0.1 only, with loopback peers allowed and credentials
// made up for this run; stopped by the destructor.
class TurnServer {
 public:
  TurnServer();
  ~TurnServer();
  TurnServer(const TurnServer &) = delete;
  TurnServer &operator=(const TurnServer &) = delete;
  // True once the server answers a binding request.
  bool ready() const { return ready_; }
  uint16_t port() const { return port_; }
  const std::string &user() const { return user_; }
  const std::string &password() const { return password_; }
  // An agent configuration that uses only this server, bound to 127.0.0.1.
  RNetIceConfig Config(bool offerer, bool force_relay) const;

 private:
  pid_t pid_ = -1;
  uint16_t port_ = 0;
  bool ready_ = false;
  std::string dir_, user_, password_;
};

}  // namespace ice_test
