// libnice back end of the ICE agent: RFC 5245 with trickled candidates, one
// stream of one UDP component. Every agent lives on one GLib main loop that
// runs on its own thread; agents are created, queried and destroyed there
// (the owner waits), so that when a destroy returns no callback can run.
// Only sends go straight from the owner's thread (libnice locks them).
#include "netplay/rnet_ice_nice.h"

#include <nice/agent.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <functional>
#include <mutex>

// The address of this struct is the user data of the signal handlers and the receive callback, so
// it must stay in place until teardown has detached them. A null agent means not built yet or
// already torn down.
struct RNetIceBackend {
  NiceAgent *agent;
  guint stream;
  RNetIceBackendCallbacks cb;
};

namespace {

// Context and thread are set in ensure_loop under s_loop_lock; other code reads them only after
// ensure_loop has returned or on the loop thread itself.
GMainContext *s_ctx = nullptr;
GThread *s_thread = nullptr;
std::mutex s_loop_lock;
pid_t s_loop_pid = 0;  // the process whose loop thread runs (a forked child has none)

gpointer loop_main(gpointer loop) {
  g_main_context_push_thread_default(s_ctx);
  g_main_loop_run((GMainLoop *)loop);
  return nullptr;
}

void ensure_loop() {
  std::lock_guard<std::mutex> g(s_loop_lock);
  if (s_loop_pid == getpid()) return;
  // The loop lives as long as the process; a forked child starts its own.
  s_ctx = g_main_context_new();
  GMainLoop *loop = g_main_loop_new(s_ctx, FALSE);
  s_thread = g_thread_new("rnet-ice", loop_main, loop);
  s_loop_pid = getpid();
}

// One queued call. It sits on the stack of the waiting thread, and done is guarded by m.
struct LoopCall {
  std::function<void()> fn;
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
};

gboolean run_call(gpointer data) {
  LoopCall *call = (LoopCall *)data;
  call->fn();
  // Notifying with the mutex held keeps the LoopCall alive: if it were unlocked first, the waiter
  // could see done, return and destroy cv before notify_one ran.
  std::lock_guard<std::mutex> g(call->m);
  call->done = true;
  call->cv.notify_one();
  return G_SOURCE_REMOVE;
}

// Runs fn on the loop thread and waits for it.
void on_loop(const std::function<void()> &fn) {
  ensure_loop();
  // A callback may call back into these functions. Queuing and waiting here would then hang, since
  // the loop could not reach the new source until this very call returned.
  if (g_thread_self() == s_thread) {
    fn();
    return;
  }
  LoopCall call;
  call.fn = fn;
  // The wait lasts until the loop is free, including any callback that is running. A caller
  // holding a lock that such a callback wants would therefore deadlock.
  GSource *source = g_idle_source_new();
  g_source_set_callback(source, run_call, &call, nullptr);
  g_source_attach(source, s_ctx);
  // The context took its own reference when the source was attached; G_SOURCE_REMOVE in run_call
  // makes it drop that one after a single run.
  g_source_unref(source);
  std::unique_lock<std::mutex> lock(call.m);
  // The predicate covers the case where run_call finished before this thread began to wait.
  call.cv.wait(lock, [&] { return call.done; });
}

// Cuts to cap - 1 characters and ends the text: "relay" into a buffer of 4 gives "rel". A null src
// gives an empty text, and a null dst or zero cap does nothing.
void copy_out(char *dst, size_t cap, const char *src) {
  if (!dst || !cap) return;
  size_t n = strnlen(src ? src : "", cap - 1);
  if (n) memcpy(dst, src, n);
  dst[n] = 0;
}

void on_state_changed(NiceAgent *, guint, guint, guint state, gpointer data) {
  RNetIceBackend *b = (RNetIceBackend *)data;
  // NiceComponentState: DISCONNECTED 0, GATHERING 1, CONNECTING 2,
  // CONNECTED 3, READY 4 (completed), FAILED 5.
  if (b->cb.on_state) b->cb.on_state(b->cb.user, state <= NICE_COMPONENT_STATE_FAILED ? (int)state : 0);
}

void on_new_candidate(NiceAgent *agent, NiceCandidate *cand, gpointer data) {
  RNetIceBackend *b = (RNetIceBackend *)data;
  // Testing for the callback here also saves generating a line nobody would receive. The line is
  // freed straight after the call, so the receiver has to copy what it keeps.
  if (!cand || cand->component_id != 1 || !b->cb.on_candidate) return;
  gchar *line = nice_agent_generate_local_candidate_sdp(agent, cand);
  if (line) b->cb.on_candidate(b->cb.user, line);
  g_free(line);
}

void on_gathering_done(NiceAgent *, guint, gpointer data) {
  RNetIceBackend *b = (RNetIceBackend *)data;
  if (b->cb.on_gathering_done) b->cb.on_gathering_done(b->cb.user);
}

void on_recv(NiceAgent *, guint, guint, guint len, gchar *buf, gpointer data) {
  RNetIceBackend *b = (RNetIceBackend *)data;
  if (b->cb.on_recv && len) b->cb.on_recv(b->cb.user, (const uint8_t *)buf, len);
}

// Runs on the loop thread. On false the half-built agent stays in b, and the caller must run
// teardown on it. The stream has to exist before the port range and relay settings, which are
// addressed by its id.
bool build(RNetIceBackend *b, const RNetIceBackendConfig *c) {
  // Giving the agent s_ctx makes its timers and sockets run on the loop thread, which is what lets
  // teardown there exclude callbacks.
  b->agent = nice_agent_new_full(s_ctx, NICE_COMPATIBILITY_RFC5245, NICE_AGENT_OPTION_ICE_TRICKLE);
  if (!b->agent) return false;
  // No router discovery and no TCP candidates: UDP paths only.
  g_object_set(b->agent, "upnp", FALSE, "ice-tcp", FALSE, "ice-udp", TRUE, "force-relay", c->force_relay ? TRUE : FALSE,
               nullptr);
  if (c->stun_ip && *c->stun_ip)
    g_object_set(b->agent, "stun-server", c->stun_ip, "stun-server-port", (guint)c->stun_port, nullptr);
  if (c->bind_ip && *c->bind_ip) {
    NiceAddress addr;
    nice_address_init(&addr);
    if (!nice_address_set_from_string(&addr, c->bind_ip) || !nice_agent_add_local_address(b->agent, &addr))
      return false;
  }
  b->stream = nice_agent_add_stream(b->agent, 1);
  // libnice numbers streams from 1, so 0 means failure; teardown uses the same test to decide
  // whether there is a receive callback to detach.
  if (!b->stream) return false;
  nice_agent_set_stream_name(b->agent, b->stream, "application");
  // An equal minimum and maximum leaves just the one port to bind.
  if (c->local_port) nice_agent_set_port_range(b->agent, b->stream, 1, c->local_port, c->local_port);
  // An incomplete set of TURN values skips the relay without an error; only a refusal by libnice
  // fails the build.
  if (c->turn_ip && *c->turn_ip && c->turn_user && c->turn_password &&
      !nice_agent_set_relay_info(b->agent, b->stream, 1, c->turn_ip, c->turn_port, c->turn_user, c->turn_password,
                                 NICE_RELAY_TYPE_TURN_UDP))
    return false;
  g_signal_connect(b->agent, "component-state-changed", G_CALLBACK(on_state_changed), b);
  g_signal_connect(b->agent, "new-candidate-full", G_CALLBACK(on_new_candidate), b);
  g_signal_connect(b->agent, "candidate-gathering-done", G_CALLBACK(on_gathering_done), b);
  return nice_agent_attach_recv(b->agent, b->stream, 1, s_ctx, on_recv, b);
}

// Gives up the reference obtained from nice_agent_new_full, once the asynchronous close has ended.
void closed(GObject *agent, GAsyncResult *, gpointer) { g_object_unref(agent); }

// On the loop thread: after this no callback reaches b. The library agent
// lives on until its TURN allocations are released on the server (a relay
// restart would otherwise leave one behind per agent until it expires).
void teardown(RNetIceBackend *b) {
  if (!b->agent) return;
  if (b->stream) nice_agent_attach_recv(b->agent, b->stream, 1, s_ctx, nullptr, nullptr);
  // Detaching comes before the close, because closing goes on after b has been deleted; for the
  // same reason closed gets no pointer to b.
  g_signal_handlers_disconnect_by_data(b->agent, b);
  nice_agent_close_async(b->agent, closed, nullptr);
  // Makes a second teardown of the same struct do nothing.
  b->agent = nullptr;
}

}  // namespace

RNetIceBackend *rnet_ice_nice_create(const RNetIceBackendConfig *config, const RNetIceBackendCallbacks *callbacks) {
  if (!config || !callbacks) return nullptr;
  // The parentheses zero the struct, so teardown finds a null agent and stream 0 if build stops
  // early.
  RNetIceBackend *b = new RNetIceBackend();
  b->cb = *callbacks;
  bool ok = false;
  // Capturing by reference is fine because on_loop returns only after the lambda has run, so
  // config and ok are still there.
  on_loop([&] {
    ok = build(b, config);
    if (!ok) teardown(b);
  });
  if (!ok) {
    delete b;
    return nullptr;
  }
  return b;
}

void rnet_ice_nice_destroy(RNetIceBackend *b) {
  if (!b) return;
  on_loop([&] { teardown(b); });
  delete b;
}

int rnet_ice_nice_gather(RNetIceBackend *b, int controlling) {
  if (!b) return -1;
  gboolean ok = FALSE;
  on_loop([&] {
    // The role is set before gathering starts, so that the connectivity checks begin with the
    // right side controlling.
    g_object_set(b->agent, "controlling-mode", controlling ? TRUE : FALSE, nullptr);
    ok = nice_agent_gather_candidates(b->agent, b->stream);
  });
  return ok ? 0 : -1;
}

int rnet_ice_nice_local_description(RNetIceBackend *b, char *out, size_t cap) {
  if (!b || !out || !cap) return -1;
  int result = -1;
  on_loop([&] {
    gchar *sdp = nice_agent_generate_local_sdp(b->agent);
    // A description that does not fit is refused rather than cut, since a shortened one could lose
    // credentials or candidates: a cap of 2048 takes at most 2047 characters. out is left
    // untouched on failure.
    if (sdp && strlen(sdp) < cap) {
      copy_out(out, cap, sdp);
      result = 0;
    }
    g_free(sdp);
  });
  return result;
}

int rnet_ice_nice_set_remote_description(RNetIceBackend *b, const char *sdp) {
  if (!b || !sdp) return -1;
  int result = -1;
  // The library returns the number of candidates it added. Zero is a success: with trickling, a
  // description may carry none and they follow one by one.
  on_loop([&] { result = nice_agent_parse_remote_sdp(b->agent, sdp) >= 0 ? 0 : -1; });
  return result;
}

int rnet_ice_nice_add_remote_candidate(RNetIceBackend *b, const char *line) {
  if (!b || !line) return -1;
  // libnice reads the attribute form.
  gchar *attr = strncmp(line, "a=", 2) == 0 ? g_strdup(line) : g_strconcat("a=", line, nullptr);
  int result = -1;
  on_loop([&] {
    NiceCandidate *cand = nice_agent_parse_remote_candidate_sdp(b->agent, b->stream, attr);
    // Leaves only the lambda, so attr is still freed below and the result stays -1.
    if (!cand) return;
    GSList *list = g_slist_append(nullptr, cand);
    result = nice_agent_set_remote_candidates(b->agent, b->stream, 1, list) >= 0 ? 0 : -1;
    g_slist_free(list);
    nice_candidate_free(cand);
  });
  g_free(attr);
  return result;
}

int rnet_ice_nice_set_remote_gathering_done(RNetIceBackend *b) {
  if (!b) return -1;
  gboolean ok = FALSE;
  // Tells libnice to expect no further remote candidates; until then a trickling component without
  // a working pair keeps waiting instead of failing.
  on_loop([&] { ok = nice_agent_peer_candidate_gathering_done(b->agent, b->stream); });
  return ok ? 0 : -1;
}

int rnet_ice_nice_send(RNetIceBackend *b, const uint8_t *bytes, size_t len) {
  if (!b || !bytes || !len) return -1;
  // Bypasses on_loop, so a send does not wait for the loop thread. It reads b->agent directly and
  // must not overlap with rnet_ice_nice_destroy, which clears it.
  gint sent = nice_agent_send(b->agent, b->stream, 1, (guint)len, (const gchar *)bytes);
  return sent == (gint)len ? sent : -1;
}

namespace {

// Both candidates of the selected pair through fn; -1 without a pair.
int with_selected(RNetIceBackend *b, const std::function<void(NiceCandidate *, NiceCandidate *)> &fn) {
  if (!b) return -1;
  int result = -1;
  on_loop([&] {
    NiceCandidate *local = nullptr, *remote = nullptr;
    if (!nice_agent_get_selected_pair(b->agent, b->stream, 1, &local, &remote) || !local || !remote) return;
    fn(local, remote);
    result = 0;
  });
  return result;
}

// The generator only formats the candidate it is given, so it serves for the remote one too.
void candidate_line(NiceAgent *agent, NiceCandidate *cand, char *out, size_t cap) {
  gchar *line = nice_agent_generate_local_candidate_sdp(agent, cand);
  copy_out(out, cap, line);
  g_free(line);
}

void address_text(const NiceCandidate *cand, char *out, size_t cap) {
  char ip[NICE_ADDRESS_STRING_LEN];
  nice_address_to_string(&cand->addr, ip);
  // The address length already counts the terminator; the longest port suffix, ":65535", adds 6
  // characters, so 8 are enough.
  char text[NICE_ADDRESS_STRING_LEN + 8];
  snprintf(text, sizeof(text), "%s:%u", ip, nice_address_get_port(&cand->addr));
  copy_out(out, cap, text);
}

}  // namespace

int rnet_ice_nice_selected_candidates(RNetIceBackend *b, char *local, size_t local_cap, char *remote,
                                      size_t remote_cap) {
  // Emptied up front because the lambda is not reached without a selected pair.
  copy_out(local, local_cap, "");
  copy_out(remote, remote_cap, "");
  return with_selected(b, [&](NiceCandidate *l, NiceCandidate *r) {
    candidate_line(b->agent, l, local, local_cap);
    candidate_line(b->agent, r, remote, remote_cap);
  });
}

int rnet_ice_nice_selected_addresses(RNetIceBackend *b, char *local, size_t local_cap, char *remote,
                                     size_t remote_cap) {
  copy_out(local, local_cap, "");
  copy_out(remote, remote_cap, "");
  return with_selected(b, [&](NiceCandidate *l, NiceCandidate *r) {
    address_text(l, local, local_cap);
    address_text(r, remote, remote_cap);
  });
}
