/*
 * Plays the ICE back end inside one process, with no sockets. Gathering emits scripted candidates,
 * and the local description carries the back end's id; a remote description gives the id of the
 * peer. Once two back ends name each other and both have gathered, TryConnect moves them to state
 * 4, and a send calls the peer's receive callback directly. All back ends and the script settings
 * are shared globals, so a test calls Reset to start afresh.
 */
#include "support/ice_backend_standin.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

struct RNetIceBackend {
  int id;
  RNetIceBackendCallbacks cb;
  bool force_relay, has_turn, has_stun, controlling;
  bool destroyed;
  // A count rather than a flag, so a test can see repeated gathering; nonzero also means ready to
  // connect.
  int gathers;
  int state;
  std::vector<std::string> local_candidates;
  std::vector<std::string> remote_descriptions;
  std::vector<std::string> remote_candidates;
  bool remote_done;
  int peer_id;  // 0: not joined
  // Empty until the pair connects or SetPairKinds fills them; the selected-pair queries fail while
  // pair_local is empty.
  std::string pair_local, pair_remote;
};

namespace ice_standin {
namespace {

// In creation order, so the entry at index i has id i + 1. Destroyed entries stay until Reset,
// which keeps ids unique and lets tests still inspect them.
std::vector<RNetIceBackend *> s_all;
bool s_auto = true;
bool s_fail_create = false;
std::vector<std::string> s_kinds = {"host"};
std::string s_sel_local = "host", s_sel_remote = "host";
std::string s_extra;

// Ids start at 1, so the unjoined peer_id 0 finds nothing.
RNetIceBackend *ById(int id) {
  for (RNetIceBackend *b : s_all)
    if (b->id == id && !b->destroyed) return b;
  return nullptr;
}

void Notify(RNetIceBackend *b, int state) {
  // Stored before the callback, so a callback that asks for the state sees the new one.
  b->state = state;
  if (b->cb.on_state) b->cb.on_state(b->cb.user, state);
}

// A joined pair in which both gathered completes.
void TryConnect(RNetIceBackend *b) {
  // State 3 or above stops a second connect, as this runs after every gather and every remote
  // description.
  if (!s_auto || !b->gathers || b->state >= 3) return;
  RNetIceBackend *p = ById(b->peer_id);
  // The naming must be mutual. If both have gathered and only the first has the other's
  // description, nothing happens until the second receives its own.
  if (!p || p->peer_id != b->id || !p->gathers || p->state >= 3) return;
  // The kinds are set before any state callback, which may ask for the selected pair. Both sides
  // get the same local and remote kinds, not mirrored ones.
  for (RNetIceBackend *side : {b, p}) {
    side->pair_local = s_sel_local;
    side->pair_remote = s_sel_remote;
  }
  // Both sides reach 2 before either reaches 4; state 3 is skipped and only occurs through
  // SetState.
  Notify(b, 2);
  Notify(p, 2);
  Notify(b, 4);
  Notify(p, 4);
}

// Truncates to fit and always terminates: "host" with a cap of 4 becomes "hos". A null or
// zero-sized target is ignored.
void CopyOut(char *dst, size_t cap, const std::string &src) {
  if (!dst || !cap) return;
  size_t n = src.size() < cap - 1 ? src.size() : cap - 1;
  memcpy(dst, src.data(), n);
  dst[n] = 0;
}

}  // namespace

// Frees the destroyed back ends, so pointers kept from At or Last end here. Ids start at 1 again.
void Reset() {
  for (RNetIceBackend *b : s_all)
    if (b->destroyed) delete b;
  s_all.clear();
  s_auto = true;
  s_fail_create = false;
  s_kinds = {"host"};
  s_sel_local = s_sel_remote = "host";
  s_extra.clear();
}

void SetDescriptionExtra(const std::string &line) { s_extra = line; }

void SetAutoConnect(bool on) { s_auto = on; }
void SetGatherKinds(const std::vector<std::string> &kinds) { s_kinds = kinds; }
void SetSelectedKinds(const std::string &local, const std::string &remote) {
  s_sel_local = local;
  s_sel_remote = remote;
}
void SetFailCreate(bool fail) { s_fail_create = fail; }

int Created() { return (int)s_all.size(); }
RNetIceBackend *At(int index) { return index >= 0 && index < (int)s_all.size() ? s_all[(size_t)index] : nullptr; }
RNetIceBackend *Last() { return s_all.empty() ? nullptr : s_all.back(); }

bool Destroyed(const RNetIceBackend *b) { return b->destroyed; }
bool ForceRelay(const RNetIceBackend *b) { return b->force_relay; }
bool HasTurn(const RNetIceBackend *b) { return b->has_turn; }
bool HasStun(const RNetIceBackend *b) { return b->has_stun; }
bool Controlling(const RNetIceBackend *b) { return b->controlling; }
int GatherCount(const RNetIceBackend *b) { return b->gathers; }
const std::vector<std::string> &RemoteDescriptions(const RNetIceBackend *b) { return b->remote_descriptions; }
const std::vector<std::string> &RemoteCandidates(const RNetIceBackend *b) { return b->remote_candidates; }
bool RemoteGatheringDone(const RNetIceBackend *b) { return b->remote_done; }
int State(const RNetIceBackend *b) { return b->state; }

// Changes this side only: neither the peer nor the selected pair follows.
void SetState(RNetIceBackend *b, int state) { Notify(b, state); }
void EmitCandidate(RNetIceBackend *b, const std::string &line) {
  // Recorded first, so a description requested from within the callback already lists it.
  b->local_candidates.push_back(line);
  if (b->cb.on_candidate) b->cb.on_candidate(b->cb.user, line.c_str());
}
void FinishGathering(RNetIceBackend *b) {
  if (b->cb.on_gathering_done) b->cb.on_gathering_done(b->cb.user);
}
void Receive(RNetIceBackend *b, const void *bytes, size_t len) {
  if (b->cb.on_recv) b->cb.on_recv(b->cb.user, (const uint8_t *)bytes, len);
}
void SetPairKinds(RNetIceBackend *b, const std::string &local, const std::string &remote) {
  b->pair_local = local;
  b->pair_remote = remote;
}

std::string CandidateLine(const std::string &kind, const std::string &address, int port) {
  char line[160];
  snprintf(line, sizeof(line), "a=candidate:1 1 UDP 1000 %s %d typ %s", address.c_str(), port, kind.c_str());
  return line;
}

}  // namespace ice_standin

using namespace ice_standin;

RNetIceBackend *rnet_ice_nice_create(const RNetIceBackendConfig *config, const RNetIceBackendCallbacks *callbacks) {
  if (!config || !callbacks || s_fail_create) return nullptr;
  // The empty parentheses zero the plain members, so the flags, state and peer_id start at 0.
  RNetIceBackend *b = new RNetIceBackend();
  b->id = (int)s_all.size() + 1;
  b->cb = *callbacks;
  b->force_relay = config->force_relay != 0;
  // TURN needs a non-empty address and both credential pointers; the credentials themselves may be
  // empty strings.
  b->has_turn = config->turn_ip && *config->turn_ip && config->turn_user && config->turn_password;
  b->has_stun = config->stun_ip && *config->stun_ip;
  s_all.push_back(b);
  return b;
}

void rnet_ice_nice_destroy(RNetIceBackend *b) {
  if (!b) return;
  // Only marked, because tests may still query it. Clearing the callbacks keeps later events from
  // reaching the former owner.
  b->destroyed = true;
  b->cb = RNetIceBackendCallbacks{};
}

int rnet_ice_nice_gather(RNetIceBackend *b, int controlling) {
  if (!b || b->destroyed) return -1;
  b->controlling = controlling != 0;
  b->gathers++;
  Notify(b, 1);
  // Ports count up from a base per back end: id 2 with host and srflx gives 5020 and 5021. A
  // skipped relay uses up no port.
  int port = 5000 + b->id * 10;
  for (const std::string &kind : s_kinds) {
    if (kind == "relay" && !b->has_turn) continue;
    EmitCandidate(b, CandidateLine(kind, kind == "srflx" ? "203.0.113.9" : "127.0.0.1", port++));
  }
  FinishGathering(b);
  // Needed here as well as in set_remote_description, since descriptions may have been exchanged
  // before the second side gathers.
  TryConnect(b);
  return 0;
}

int rnet_ice_nice_local_description(RNetIceBackend *b, char *out, size_t cap) {
  if (!b) return -1;
  std::string sdp = "v=0\nm=application 0 ICE/SDP\na=standin-id:" + std::to_string(b->id) + "\n";
  if (!s_extra.empty()) sdp += s_extra + "\n";
  for (const std::string &line : b->local_candidates) sdp += line + "\n";
  // A description that does not fit with its terminator is refused, not cut, and out stays
  // unwritten.
  if (sdp.size() >= cap) return -1;
  CopyOut(out, cap, sdp);
  return 0;
}

int rnet_ice_nice_set_remote_description(RNetIceBackend *b, const char *sdp) {
  if (!b || !sdp) return -1;
  b->remote_descriptions.push_back(sdp);
  const char *id = strstr(sdp, "a=standin-id:");
  // 13 is the length of "a=standin-id:"; atoi stops at the line end. Without that line the earlier
  // peer_id stays.
  if (id) b->peer_id = atoi(id + 13);
  TryConnect(b);
  return 0;
}

int rnet_ice_nice_add_remote_candidate(RNetIceBackend *b, const char *line) {
  if (!b || !line) return -1;
  // Only recorded; joining depends on the descriptions alone.
  b->remote_candidates.push_back(line);
  return 0;
}

int rnet_ice_nice_set_remote_gathering_done(RNetIceBackend *b) {
  if (!b) return -1;
  b->remote_done = true;
  return 0;
}

int rnet_ice_nice_send(RNetIceBackend *b, const uint8_t *bytes, size_t len) {
  if (!b || b->destroyed || (b->state != 3 && b->state != 4)) return -1;
  RNetIceBackend *p = ById(b->peer_id);
  // The peer's callback runs before this returns. With no joined peer the bytes are dropped, yet
  // the length is still returned, as for a datagram.
  if (p && p->peer_id == b->id) Receive(p, bytes, len);
  return (int)len;
}

int rnet_ice_nice_selected_candidates(RNetIceBackend *b, char *local, size_t local_cap, char *remote,
                                      size_t remote_cap) {
  // Both outputs are emptied first, so a failure leaves empty strings rather than old text.
  CopyOut(local, local_cap, "");
  CopyOut(remote, remote_cap, "");
  if (!b || b->state < 3 || b->pair_local.empty()) return -1;
  // These ports derive from the ids alone, 5001 and 5002 for back ends 1 and 2, and do not match
  // the gathered candidates' ports.
  CopyOut(local, local_cap, CandidateLine(b->pair_local, "127.0.0.1", 5000 + b->id));
  CopyOut(remote, remote_cap, CandidateLine(b->pair_remote, "127.0.0.1", 5000 + b->peer_id));
  return 0;
}

int rnet_ice_nice_selected_addresses(RNetIceBackend *b, char *local, size_t local_cap, char *remote,
                                     size_t remote_cap) {
  CopyOut(local, local_cap, "");
  CopyOut(remote, remote_cap, "");
  if (!b || b->state < 3 || b->pair_local.empty()) return -1;
  CopyOut(local, local_cap, "127.0.0.1:" + std::to_string(5000 + b->id));
  CopyOut(remote, remote_cap, "127.0.0.1:" + std::to_string(5000 + b->peer_id));
  return 0;
}
