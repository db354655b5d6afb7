/*
 * Drives ICE agents and sessions by polling them on the calling thread and carrying their queued
 * signals across by hand. LinkAgents does this for two bare agents; PlayTicks does it for whole
 * sessions, whose InputSeat hooks produce predictable input and check every published row.
 * TurnServer runs a relay as a child process for the length of the object's life and hands out
 * configurations that point to it.
 */
#include "support/ice_link.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "netplay/rnet_platform.h"
#include "support/netplay_peers.h"
#include "support/test_time.h"

// POSIX leaves this declaration to the program; it passes the test's own environment to the child.
extern char **environ;

namespace ice_test {

void QueueSignal(const RNetIceSignal *signal, void *user) { ((SignalQueue *)user)->signals.push_back(*signal); }

RNetIceSignal AsRemote(const RNetIceSignal &signal) {
  RNetIceSignal out = signal;
  // Only descriptions and candidates change type; other signals pass as they are.
  if (out.type == RNET_ICE_SIG_LOCAL_DESC) out.type = RNET_ICE_SIG_REMOTE_DESC;
  if (out.type == RNET_ICE_SIG_LOCAL_CAND) out.type = RNET_ICE_SIG_REMOTE_CAND;
  return out;
}

void Deliver(SignalQueue *from, RNetIceAgent *to) {
  while (!from->signals.empty()) {
    RNetIceSignal sig = AsRemote(from->signals.front());
    // Removed before the push, so a signal that the push adds to this same queue is still
    // delivered by this loop.
    from->signals.pop_front();
    rnet_ice_agent_push_signal(to, &sig);
  }
}

bool WaitFor(const std::function<bool()> &done, int timeout_ms) {
  return testtime::WaitUntil(done, timeout_ms / 1000.0, std::chrono::milliseconds(2));
}

bool LinkAgents(RNetIceAgent *a, SignalQueue *a_out, RNetIceAgent *b, SignalQueue *b_out, int timeout_ms) {
  return WaitFor(
      [&] {
        rnet_ice_agent_poll(a);
        rnet_ice_agent_poll(b);
        Deliver(a_out, b);
        Deliver(b_out, a);
        // Signals are carried before the test, and both agents must be completed in the same
        // round.
        return rnet_ice_agent_state(a) == RNET_ICE_COMPLETED && rnet_ice_agent_state(b) == RNET_ICE_COMPLETED;
      },
      timeout_ms);
}

namespace {

// Byte 0 holds the slot and bytes 1 to 4 the tick in host byte order, so a row from the wrong seat
// or the wrong tick shows up in a comparison.
RNetWireRow SeatInput(int slot, uint32_t tick) {
  RNetWireRow row = {};
  row.len = 5;
  row.payload[0] = (uint8_t)slot;
  memcpy(row.payload + 1, &tick, 4);
  return row;
}

void SeatSample(uint32_t tick, RNetWireRow *out, void *user) {
  *out = SeatInput(((InputSeat *)user)->slot, tick);
}

void SeatPublish(uint32_t tick, const RNetWireRow *rows, int count, void *user) {
  InputSeat *seat = (InputSeat *)user;
  // The number of rows recorded so far is the next tick due, so a skipped or repeated tick counts
  // as wrong.
  if (tick != seat->published.size()) seat->wrong_rows++;
  for (int slot = 0; slot < count; slot++) {
    // Input appears delay ticks after it was sampled. With a delay of 2, ticks 0 and 1 must be
    // empty rows and tick 2 must hold what each slot sampled at tick 0.
    RNetWireRow want = tick < (uint32_t)seat->delay ? RNetWireRow{} : SeatInput(slot, tick - seat->delay);
    if (rows[slot].len != want.len || memcmp(rows[slot].payload, want.payload, want.len) != 0) seat->wrong_rows++;
  }
  // Copied, since PlayTicks compares the seats only after the run.
  seat->published.emplace_back(rows, rows + count);
}

std::string RandomHex(int bytes) {
  std::vector<uint8_t> raw((size_t)bytes);
  rnet_os_random_bytes(raw.data(), raw.size());
  std::string out;
  // Two digits and the terminator; 6 random bytes thus give 12 characters.
  char two[3];
  for (uint8_t b : raw) {
    snprintf(two, sizeof(two), "%02x", b);
    out += two;
  }
  return out;
}

// A STUN binding request answered by the server.
bool Answers(uint16_t port) {
  netplay_test::RawPeer probe;
  // The 20-byte STUN header: type 1 (binding request), length 0 and the fixed magic cookie. The
  // last 12 bytes are the transaction id, filled in at random. Any reply at all counts as an
  // answer.
  uint8_t req[20] = {0x00, 0x01, 0x00, 0x00, 0x21, 0x12, 0xA4, 0x42};
  rnet_os_random_bytes(req + 8, 12);
  probe.SendTo(port, req, sizeof(req));
  return !probe.Recv(100).empty();
}

}  // namespace

TurnServer::TurnServer() {
  // mkdtemp writes the final name into this array, so it cannot be a literal. On failure dir_
  // stays empty, ready_ stays false and the destructor has nothing to undo.
  char tmpl[] = "/tmp/quillfen_turn_XXXXXX";
  if (!mkdtemp(tmpl)) return;
  dir_ = tmpl;
  user_ = "u" + RandomHex(6);
  password_ = RandomHex(16);
  // A port found free can be taken before coturn binds it, by a test
  // running beside this one: a server that exits is started again on
  // another port.
  for (int attempt = 0; attempt < 3 && !ready_; attempt++) {
    std::vector<uint16_t> ports = netplay_test::FreeLoopbackPorts(1);
    port_ = ports.empty() ? 0 : ports[0];
    // Relay ports in a range picked from the pid and the attempt, away from
    // the kernel's ephemeral range.
    int base = 20000 + (int)((getpid() + attempt * 131) % 400) * 50;
    // Each range has 50 ports: pid 1234 on the first attempt gives 1234 % 400 = 34 and so 21700 to
    // 21749. The highest possible range ends at 39999.
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--min-port=" + std::to_string(base),
                                     "--max-port=" + std::to_string(base + 49),
                                     "--user=" + user_ + ":" + password_,
                                     "--realm=quillfen.test",
                                     "--lt-cred-mech",
                                     "--fingerprint",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-tcp-relay",
                                     "--no-cli",
                                     "--no-multicast-peers",
                                     "--allow-loopback-peers",
                                     "--relay-threads=1",
                                     "--log-file=" + dir_ + "/turn.log",
                                     "--pidfile=" + dir_ + "/turn.pid",
                                     "--db=" + dir_ + "/turndb"};
    // These pointers refer into the strings of args, which must stay unchanged until the spawn.
    // The list has to end with a null.
    std::vector<char *> argv;
    for (std::string &arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptors 1 and 2 go to /dev/null, which keeps the server's output out of the test's.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    if (posix_spawnp(&pid_, "turnserver", &actions, nullptr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&actions);
    if (pid_ <= 0 || !port_) return;
    // coturn starts slowly on a busy machine.
    int status = 0;
    for (testtime::Deadline deadline(30); !ready_ && !deadline.Passed();) {
      ready_ = Answers(port_);
      // With WNOHANG this gives 0 while the server runs and its pid once it has exited, which also
      // reaps it. Clearing pid_ then keeps the destructor from signalling a pid that may have been
      // reused, and the outer loop tries another port.
      if (!ready_ && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
    }
  }
}

TurnServer::~TurnServer() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    // Allows about 2 seconds (100 x 20 ms) for an orderly stop before SIGKILL. Either way the
    // child is reaped before its files are removed.
    for (int i = 0; i < 100; i++) {
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
    }
  }
  if (!dir_.empty()) {
    std::vector<std::string> files = {"/turn.log", "/turn.pid", "/turndb"};
    // A file that was never created just makes unlink fail, which is ignored. The directory must
    // be empty for rmdir to succeed.
    for (const std::string &f : files) unlink((dir_ + f).c_str());
    // coturn dates its log file name; sweep what else is left.
    std::string cmd_dir = dir_;
    if (DIR *d = opendir(cmd_dir.c_str())) {
      while (dirent *e = readdir(d))
        if (strcmp(e->d_name, ".") && strcmp(e->d_name, "..")) unlink((cmd_dir + "/" + e->d_name).c_str());
      closedir(d);
    }
    rmdir(dir_.c_str());
  }
}

RNetIceConfig TurnServer::Config(bool offerer, bool force_relay) const {
  RNetIceConfig c;
  // Fields not set below stay zero or null. The credential pointers borrow from this object, so
  // the configuration must not be used after the server object is gone.
  memset(&c, 0, sizeof(c));
  c.turn_host = "127.0.0.1";
  c.turn_port = port_;
  c.turn_user = user_.c_str();
  c.turn_password = password_.c_str();
  c.bind_address = "127.0.0.1";
  c.offerer = offerer ? 1 : 0;
  c.force_relay = force_relay ? 1 : 0;
  return c;
}

RNetSessionHooks InputSeat::Hooks() {
  RNetSessionHooks h = {};
  h.sample_local = SeatSample;
  h.publish = SeatPublish;
  // QueueSignal does not fit here: user is the seat, shared by all the hooks, and not a
  // SignalQueue.
  h.on_signal = [](const RNetIceSignal *signal, void *user) { ((InputSeat *)user)->out.signals.push_back(*signal); };
  // The seat must stay at this address for as long as a session uses the hooks.
  h.user = this;
  return h;
}

bool PlayTicks(const std::vector<RNetSession *> &sessions, const std::vector<InputSeat *> &seats, uint32_t ticks,
               const std::function<void()> &between, int timeout_ms) {
  bool done = WaitFor(
      [&] {
        bool all = true;
        // sessions[i] and seats[i] belong together, so both lists need the same order and length.
        for (size_t i = 0; i < sessions.size(); i++) {
          RNetSession *s = sessions[i];
          rnet_session_pump(s);
          // At most 8 ticks per round, so that one session does not run far ahead before the
          // others are pumped.
          for (int k = 0; k < 8 && rnet_session_try_admit(s, rnet_session_sim_tick(s)); k++)
            rnet_session_advance(s);
          all = all && seats[i]->published.size() >= ticks;
        }
        // Called even in the round that finishes, so the last signals are still carried.
        if (between) between();
        return all;
      },
      timeout_ms);
  if (!done) return false;
  for (InputSeat *seat : seats) {
    if (seat->wrong_rows) return false;
    // Seats may have run past the goal by different amounts, so only the first ticks entries are
    // compared, each with seat 0. wrong_rows above covers everything published.
    for (uint32_t t = 0; t < ticks; t++) {
      const std::vector<RNetWireRow> &a = seat->published[t], &b = seats[0]->published[t];
      if (a.size() != b.size()) return false;
      for (size_t k = 0; k < a.size(); k++)
        if (a[k].len != b[k].len || memcmp(a[k].payload, b[k].payload, a[k].len) != 0) return false;
    }
  }
  return true;
}

}  // namespace ice_test
