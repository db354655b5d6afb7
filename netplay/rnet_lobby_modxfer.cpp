// Mod packages a guest lacks, fetched from the room's host over a direct
// ICE link (the blob channel) that the lobby signals; and the packages a
// refused join named.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/util.h"
#include "netplay/rnet_ice_state.h"
#include "netplay/rnet_ice_xfer.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_lobby_internal.h"
#include "netplay/rnet_stun.h"
#include "netplay/rnet_platform.h"
#include "netplay/rnet_sig_hold.h"

namespace {

// The limit is inclusive and applies only to a path reported as "relay".
constexpr uint64_t kRelayCap = 5ull * 1024 * 1024;
// The largest archive the mod installer opens.
constexpr uint64_t kPackageMax = 256ull * 1024 * 1024;
// Also the receive limit a channel starts with: a guest raises it once it has accepted a header,
// while a host keeps it.
constexpr uint64_t kHeaderMax = 512;
constexpr uint64_t kConnectTimeoutMs = 45000;
constexpr uint64_t kStallMs = 180000;
// How long a connected host waits for the link to report its kind of path before it sends
// regardless.
constexpr uint64_t kPathWaitMs = 2000;
constexpr uint64_t kHoldAgeMs = 30000;
// ICE signals travel as this base plus the agent's own type. The numbers 110 (a request for a mod)
// and 111 (a refusal) lie below it, so rnet_lobby_mod_signal can tell them apart.
constexpr int kSigXferBase = 120;
constexpr int kPkgsMax = 16;

// What the latest refused join named. It is replaced as a whole by the next refusal and is not
// touched by transfers.
struct NeedMods {
  RNetModPkg rows[kPkgsMax];
  int count;
  int can_transfer;
  char lobby_id[40];
  char host_player_id[40];
};

// State of the single transfer that can run at a time, for either role. A guest opens a channel
// and asks; the host packs the mod, opens its end, and sends a header and then the package.
// rnet_lobby_mod_xfer_pump drives both sides. The hooks and the need record outlive a transfer,
// while end_transfer resets most of the rest.
struct ModXfer {
  RNetIceXfer *channel;
  int in_flight;
  int host_side;
  // 0 and up while a transfer runs, -1 when idle, -2 after a failure.
  int progress = -1;
  char peer[40];
  char id[96];
  char ver[32];
  char sha[65];
  uint64_t expect_len;
  int got_header;
  char failure[256];
  // The packed mod on the host, owned here until it is passed to the channel; null afterwards,
  // which keeps end_transfer from releasing it twice.
  uint8_t *blob;
  uint64_t blob_len;
  char header[512];
  // Set once the header and package have gone to the channel, so that they are not queued again on
  // the next pump.
  int handed;
  int last_state = -1;
  uint64_t opened_ms;
  // Time of the first connection; 0 means not connected yet.
  uint64_t connected_ms;
  // ICE signals that arrived before there was a channel for their sender. open_channel replays
  // them.
  RNetSigHold hold;
  RNetLobbyModExportFn export_fn;
  RNetLobbyModFreeFn free_fn;
  RNetLobbyModInstallFn install_fn;
  void *hook_context;
  NeedMods need;
};

// Nothing here locks this state, so callers have to keep these calls on one thread.
ModXfer g_mx;

// cap must be at least 1, since cap - 1 would wrap at 0. A null source gives an empty string, and
// a long one is cut to fit with its terminator.
void copy_text(char *dst, size_t cap, const char *src) {
  size_t n = src ? strnlen(src, cap - 1) : 0;
  memcpy(dst, src ? src : "", n);
  dst[n] = '\0';
}

// Sizes are in units of 1048576 bytes: a package of 7864320 bytes is shown as 7.5 MB, and the cap
// as 5 MB.
void relay_message(const char *name, uint64_t length, char *out, size_t size) {
  snprintf(out, size,
           "%s is %.1f MB. This connection could not find a direct route between the two of you, so the file would "
           "have to go through the relay server, which is capped at %u MB. Download the mod from its original source "
           "instead.",
           name && name[0] ? name : "that mod", (double)length / 1048576.0, (unsigned)(kRelayCap >> 20));
}

// Releases everything tied to one transfer. It leaves progress and failure alone, so callers set
// the outcome themselves. Later tests of g_mx.channel rely on the close having left it null. As
// peer and id are wiped too, anything that needs them must come first.
void end_transfer() {
  rnet_ice_xfer_close(&g_mx.channel);
  g_mx.in_flight = 0;
  g_mx.host_side = 0;
  g_mx.peer[0] = g_mx.id[0] = g_mx.ver[0] = g_mx.sha[0] = g_mx.header[0] = '\0';
  g_mx.expect_len = 0;
  g_mx.got_header = 0;
  g_mx.handed = 0;
  g_mx.last_state = -1;
  if (g_mx.blob) {
    if (g_mx.free_fn) {
      // The exporter allocated the package, so it goes back through the matching hook.
      g_mx.free_fn(g_mx.blob, g_mx.hook_context);
    } else {
      free(g_mx.blob);
    }
  }
  g_mx.blob = nullptr;
  g_mx.blob_len = 0;
  rnet_sig_hold_clear(&g_mx.hold);
}

void fail_transfer(const char *text) {
  // Shown on screen and printed: kept printable.
  CopyPrintable(g_mx.failure, sizeof(g_mx.failure), text && text[0] ? text : "transfer failed");
  fprintf(stderr, "rnet_lobby: mod transfer failed - %s\n", g_mx.failure);
  // This value and the failure text survive end_transfer, so the caller can still see the outcome
  // until the next channel opens.
  g_mx.progress = -2;
  end_transfer();
}

// Signal 111 makes the guest end its transfer and show the text as the reason.
void answer(const char *to, const char *text) { rnet_lobby_send_signal_to(to, 111, 0, text); }

// Called by the channel for signals to be passed to the other side. With no peer set there is
// nobody to address, and the signal is dropped.
void emit(const RNetIceSignal *signal, void *) {
  if (g_mx.peer[0]) rnet_lobby_send_signal_to(g_mx.peer, kSigXferBase + signal->type, signal->flag, signal->text);
}

// Opens this side's end of the link and marks the transfer as running. max_blob limits what may be
// received, not what is sent. On failure it has already called fail_transfer, so callers only
// release what they still own.
int open_channel(const char *peer, int offerer, uint64_t max_blob) {
  rnet_ice_xfer_close(&g_mx.channel);
  const RNetTurnCredentials *turn = rnet_lobby_turn_credentials();
  RNetIceConfig config = {};
  if (turn->valid) {
    // Without a STUN host of its own, the TURN server is asked instead. 3478 is the standard port
    // for both protocols.
    config.stun_host = turn->stun_host[0] ? turn->stun_host : turn->turn_host;
    config.stun_port = (uint16_t)(turn->stun_port > 0 ? turn->stun_port : 3478);
    config.turn_host = turn->turn_host;
    config.turn_port = (uint16_t)(turn->turn_port > 0 ? turn->turn_port : 3478);
    config.turn_user = turn->turn_user;
    config.turn_password = turn->turn_password;
  } else {
    // The public server unless the machine's settings turn STUN off.
    config.stun_host = rnet_stun_default_host();
    config.stun_port = config.stun_host ? RNET_STUN_DEFAULT_PORT : 0;
  }
  config.bind_address = getenv("RNET_HOST_ICE_BIND");
  config.offerer = (uint8_t)(offerer ? 1 : 0);
  // Must come before the open: emit addresses signals by g_mx.peer and would drop any raised while
  // the channel is being opened.
  copy_text(g_mx.peer, sizeof(g_mx.peer), peer);
  if (rnet_ice_xfer_open(&g_mx.channel, &config, emit, nullptr, max_blob) != 0) {
    g_mx.peer[0] = '\0';
    fail_transfer("could not open a direct connection");
    return -1;
  }
  g_mx.in_flight = 1;
  g_mx.progress = 0;
  g_mx.failure[0] = '\0';
  g_mx.opened_ms = rnet_os_monotonic_ms();
  g_mx.connected_ms = 0;
  g_mx.last_state = -1;
  const uint64_t now = g_mx.opened_ms;
  // The other side may have started first, so its signals can arrive before this channel exists.
  // They are replayed in the order of their index.
  int held = rnet_sig_hold_count(&g_mx.hold, peer);
  if (held > 0) {
    fprintf(stderr, "rnet_lobby: replaying %d held ICE signal(s)\n", held);
    for (int i = 0; i < held; ++i) {
      const RNetSigHoldItem *item = rnet_sig_hold_get(&g_mx.hold, peer, i);
      if (item) rnet_ice_xfer_push_signal(g_mx.channel, &item->signal);
    }
  }
  // Dropped once replayed, so that a later channel to the same peer is not fed signals from this
  // one. Those held for other peers go once they are older than 30 seconds.
  rnet_sig_hold_drop(&g_mx.hold, peer);
  rnet_sig_hold_expire(&g_mx.hold, now, kHoldAgeMs);
  return 0;
}

// The plan row of the room for id, or null.
const RNetModPkg *plan_row(const char *id) {
  const RNetMatchCaps *caps = rnet_lobby_match_caps();
  for (int i = 0; i < caps->mod_plan_count && i < kPkgsMax; ++i) {
    if (strcmp(caps->mod_plan[i].id, id) == 0) return &caps->mod_plan[i];
  }
  return nullptr;
}

// Handles a request of the form "id@version". Only the id selects the package: the version sent is
// the one in the host's plan, so a guest cannot obtain anything outside the plan. Refusals after
// the parsing step are answered, so the guest need not wait for its timeout.
void host_answer_request(const char *from, const char *text) {
  fprintf(stderr, "rnet_lobby: %s asked for \"%s\"\n", Printable(from).text, Printable(text).text);
  if (!rnet_lobby_is_host()) return;
  if (g_mx.in_flight) {
    fprintf(stderr, "rnet_lobby: refusing - already transferring\n");
    answer(from, "the host is already sending a mod; try again in a moment");
    return;
  }
  const char *at = strchr(text, '@');
  size_t id_len = at ? (size_t)(at - text) : 0;
  if (!at || id_len == 0 || id_len > 95) return;
  char id[96];
  memcpy(id, text, id_len);
  id[id_len] = '\0';
  const RNetModPkg *row = plan_row(id);
  if (!row) {
    fprintf(stderr, "rnet_lobby: refusing - \"%s\" is not in this host's published plan (%d package(s))\n",
            Printable(id).text, rnet_lobby_match_caps()->mod_plan_count);
    answer(from, "that mod is not part of this lobby's plan");
    return;
  }
  if (!g_mx.export_fn) {
    fprintf(stderr, "rnet_lobby: refusing - no mod export hook is installed in this build\n");
    answer(from, "the host's build cannot send mods");
    return;
  }
  uint8_t *blob = nullptr;
  uint64_t length = 0;
  char sha[65] = "", error[192] = "";
  if (!g_mx.export_fn(row->id, row->ver, &blob, &length, sha, error, g_mx.hook_context) || !blob) {
    fprintf(stderr, "rnet_lobby: refusing - packing %s@%s failed: %s\n", Printable(row->id).text,
            Printable(row->ver).text, Printable(error[0] ? error : "(the exporter gave no reason)").text);
    answer(from, error[0] ? error : "could not pack the mod");
    return;
  }
  sha[64] = '\0';
  if (open_channel(from, 1, kHeaderMax) != 0) {
    // g_mx.blob is not set yet, so the cleanup inside open_channel could not release the package.
    if (g_mx.free_fn) g_mx.free_fn(blob, g_mx.hook_context);
    return;
  }
  g_mx.host_side = 1;
  copy_text(g_mx.id, sizeof(g_mx.id), row->id);
  copy_text(g_mx.ver, sizeof(g_mx.ver), row->ver);
  // From here end_transfer releases the package. Nothing is sent yet: rnet_lobby_mod_xfer_pump
  // waits for the connection and then calls host_send_when_path_known.
  g_mx.blob = blob;
  g_mx.blob_len = length;
  char e_id[200], e_ver[70];
  rnet_lobby_json_escape(row->id, e_id, sizeof(e_id));
  rnet_lobby_json_escape(row->ver, e_ver, sizeof(e_ver));
  snprintf(g_mx.header, sizeof(g_mx.header), "{\"id\":\"%s\",\"ver\":\"%s\",\"len\":%llu,\"sha256\":\"%s\"}", e_id,
           e_ver, (unsigned long long)length, sha);
  fprintf(stderr, "rnet_lobby: packed %s@%s (%llu bytes) for %s - waiting for the path before sending\n",
          Printable(row->id).text, Printable(row->ver).text, (unsigned long long)length, Printable(from).text);
}

bool is_hex64(const char *s) {
  if (strlen(s) != 64) return false;
  for (int i = 0; i < 64; ++i) {
    char c = s[i];
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
  }
  return true;
}

// Guest: the header, then the package. False when the transfer ended.
bool receive_blob(uint8_t *data, uint64_t size) {
  fprintf(stderr, "rnet_lobby: received %llu byte(s) over the direct link\n", (unsigned long long)size);
  char path[16];
  rnet_ice_xfer_path(g_mx.channel, path, sizeof(path));
  // The first blob is the header and the next is the package; got_header tells them apart. This
  // function owns data and frees it on each way out.
  if (!g_mx.got_header) {
    char text[kHeaderMax + 1];
    size_t n = size < kHeaderMax ? (size_t)size : (size_t)kHeaderMax;
    memcpy(text, data, n);
    text[n] = '\0';
    free(data);
    char sha[80] = "", id[96] = "";
    long long len = -1;
    LobbyJson head;
    if (rnet_lobby_msg_parse(text, &head) == 0) {
      lj_str(head, "sha256", sha, sizeof(sha));
      lj_str(head, "id", id, sizeof(id));
      const LobbyJson *l = head.contains("len") ? &head["len"] : nullptr;
      // Only an unsigned JSON integer is taken; a negative, fractional or quoted length leaves len
      // at -1. A value of 2^63 or more turns negative in the cast, and the check below refuses it
      // too.
      if (l && l->is_number_unsigned()) len = (long long)l->get<uint64_t>();
    }
    if (strcmp(id, g_mx.id) != 0) {
      fail_transfer("the host offered a different mod than the one requested");
      return false;
    }
    if (!is_hex64(sha) || len < 0) {
      fail_transfer("the host described the mod in a way we cannot read");
      return false;
    }
    char message[512];
    // The guest applies the relay cap as well, using the path its own end reports, before the
    // package is accepted.
    if (rnet_lobby_mod_relay_size_allows(path, (uint64_t)len, g_mx.id, message, sizeof(message)) == 0) {
      fail_transfer(message);
      return false;
    }
    // The package may be no larger than the installer takes; the channel
    // refuses any other total before allocating it.
    if ((uint64_t)len > kPackageMax || len == 0) {
      fail_transfer("the host described the mod in a way we cannot read");
      return false;
    }
    copy_text(g_mx.sha, sizeof(g_mx.sha), sha);
    g_mx.expect_len = (uint64_t)len;
    g_mx.got_header = 1;
    // Raised from the header limit to exactly the announced length, now that this length has
    // passed the checks.
    g_mx.channel->max_blob = g_mx.expect_len;
    return true;
  }
  if (size != g_mx.expect_len) {
    free(data);
    fail_transfer("the mod arrived a different size than the host said");
    return false;
  }
  if (!g_mx.install_fn) {
    free(data);
    fail_transfer("this build cannot install mods");
    return false;
  }
  char id[96] = "", ver[32] = "", error[192] = "";
  // The hook gets the announced hash together with the id and version that were asked for, and
  // reports what it installed. The data is freed straight after, so the hook must not keep the
  // pointer.
  int ok = g_mx.install_fn(data, size, g_mx.sha, g_mx.id, g_mx.ver, id, ver, error, g_mx.hook_context);
  free(data);
  if (!ok) {
    fail_transfer(error[0] ? error : "the mod could not be installed");
    return false;
  }
  fprintf(stderr, "rnet_lobby: installed %s@%s from the host\n", Printable(id).text, Printable(ver).text);
  end_transfer();
  g_mx.progress = 100;
  // The ready flag is unchanged, but sending it again gives the lobby a fresh readiness message
  // after the install.
  rnet_lobby_set_ready(rnet_lobby_local_ready());
  return false;
}

// Called on each pump until the package is handed over. The relay cap depends on the kind of path,
// so an unknown path is given 2000 ms: if the link connected at 10000, the calls return without
// sending until 12000.
void host_send_when_path_known(uint64_t now) {
  char path[16];
  rnet_ice_xfer_path(g_mx.channel, path, sizeof(path));
  const bool known = strcmp(path, "relay") == 0 || strcmp(path, "host") == 0 || strcmp(path, "srflx") == 0 ||
                     strcmp(path, "prflx") == 0;
  if (!known && now - g_mx.connected_ms < kPathWaitMs) return;
  if (!known) {
    fprintf(stderr, "rnet_lobby: could not tell whether this link is relayed (path=\"%s\") - sending %s@%s uncapped\n",
            path, Printable(g_mx.id).text, Printable(g_mx.ver).text);
  }
  char message[512];
  if (rnet_lobby_mod_relay_size_allows(path, g_mx.blob_len, g_mx.id, message, sizeof(message)) == 0) {
    fprintf(stderr, "rnet_lobby: refusing to relay %s@%s - %s\n", Printable(g_mx.id).text, Printable(g_mx.ver).text,
            Printable(message).text);
    // The answer goes out before end_transfer, which wipes the peer id it is addressed to.
    answer(g_mx.peer, message);
    end_transfer();
    g_mx.progress = -1;
    return;
  }
  size_t header_len = strlen(g_mx.header);
  // A separate heap copy, because the channel takes over the buffers queued on it and g_mx.header
  // is part of the shared state.
  uint8_t *header = (uint8_t *)malloc(header_len);
  if (!header) {
    fail_transfer("out of memory");
    return;
  }
  memcpy(header, g_mx.header, header_len);
  // The package stays ours (and is released with the transfer) until the
  // channel has taken the header.
  if (rnet_ice_xfer_queue_blob(g_mx.channel, header, header_len) != 0) {
    fail_transfer("could not queue the mod for sending");
    return;
  }
  uint8_t *blob = g_mx.blob;
  g_mx.blob = nullptr;  // the channel owns it from here
  g_mx.handed = 1;
  if (rnet_ice_xfer_queue_blob(g_mx.channel, blob, g_mx.blob_len) != 0) {
    fail_transfer("could not queue the mod for sending");
    return;
  }
  fprintf(stderr, "rnet_lobby: sending %s@%s (%llu bytes) over the %s path\n", Printable(g_mx.id).text,
          Printable(g_mx.ver).text, (unsigned long long)g_mx.blob_len, path);
}

}  // namespace

// The hooks stay set across transfers. Change them only between transfers, since end_transfer
// releases a package through whichever free hook is current. Without an export hook requests are
// refused, and without an install hook a received package is discarded.
void rnet_lobby_set_mod_transfer_hooks(RNetLobbyModExportFn export_fn, RNetLobbyModFreeFn free_fn,
                                       RNetLobbyModInstallFn install_fn, void *context) {
  g_mx.export_fn = export_fn;
  g_mx.free_fn = free_fn;
  g_mx.install_fn = install_fn;
  g_mx.hook_context = context;
}

void rnet_lobby_handle_need_mods(const LobbyJson &msg) {
  NeedMods &n = g_mx.need;
  // Cleared first, so that nothing of an earlier refusal remains in fields this message omits.
  n = NeedMods{};
  n.count = rnet_lobby_pkg_rows_from_json(lj_array(msg, "mods"), n.rows);
  n.can_transfer = lj_flag(msg, "can_transfer", 0) == 1;
  lj_str(msg, "lobby_id", n.lobby_id, sizeof(n.lobby_id));
  lj_str(msg, "host_player_id", n.host_player_id, sizeof(n.host_player_id));
  fprintf(stderr, "rnet_lobby: refused - this lobby needs %d mod(s) this build does not have (server can_transfer=%d)\n",
          n.count, n.can_transfer);
  for (int i = 0; i < n.count; ++i) {
    fprintf(stderr, "rnet_lobby:   missing %s@%s%s%s\n", Printable(n.rows[i].id).text, Printable(n.rows[i].ver).text,
            n.rows[i].name[0] ? " - " : "", Printable(n.rows[i].name).text);
  }
  if (n.count == 0) {
    fprintf(stderr,
            "rnet_lobby:   the server named none, which means it read a plan it could not parse -- check the host's "
            "build\n");
  }
}

int rnet_lobby_need_mods_count(void) { return g_mx.need.count; }
// The row stays valid only until the next refused join overwrites the list.
const RNetModPkg *rnet_lobby_need_mods_get(int index) {
  return index >= 0 && index < g_mx.need.count ? &g_mx.need.rows[index] : nullptr;
}
int rnet_lobby_need_mods_can_transfer(void) { return g_mx.need.can_transfer; }

void rnet_lobby_mod_signal(int type, int flag, const char *from, const char *text) {
  if (type == 110) {
    host_answer_request(from, text);
    return;
  }
  if (type == 111) {
    // Only a refusal from the host being asked ends the transfer; one from another member, or one
    // that reaches the sending side, is ignored.
    if (g_mx.in_flight && !g_mx.host_side && strcmp(from, g_mx.peer) == 0) {
      fail_transfer(text && text[0] ? text : "the host refused");
    }
    return;
  }
  // The peer's own description and candidates are remote ones here.
  RNetIceSignal signal = {};
  const int agent_type = type - kSigXferBase;
  signal.type = agent_type == RNET_ICE_SIG_LOCAL_DESC   ? RNET_ICE_SIG_REMOTE_DESC
                : agent_type == RNET_ICE_SIG_LOCAL_CAND ? RNET_ICE_SIG_REMOTE_CAND
                                                        : agent_type;
  signal.flag = (uint8_t)flag;
  signal.seat = 255;
  copy_text(signal.text, sizeof(signal.text), text);
  // Signals from anyone but the current peer are held, not discarded, because they may belong to a
  // transfer that is about to open.
  if (g_mx.channel && strcmp(from, g_mx.peer) == 0) {
    rnet_ice_xfer_push_signal(g_mx.channel, &signal);
  } else {
    rnet_sig_hold_push(&g_mx.hold, from, -1, &signal, rnet_os_monotonic_ms());
  }
}

// Returns 0 once the request is sent, -2 while another transfer runs, and -1 for other refusals
// and failures. Only a guest in a room with a known host can ask. Completion shows later, as
// rnet_lobby_mod_xfer_pump does the work.
int rnet_lobby_mod_request(const char *id, const char *version) {
  const char *host = rnet_lobby_host_player_id();
  if (!rnet_lobby_connected() || !rnet_lobby_in_lobby() || rnet_lobby_is_host() || !host[0]) return -1;
  if (g_mx.in_flight) {
    fprintf(stderr, "rnet_lobby: not asking for %s - already transferring %s\n", Printable(id).text,
            Printable(g_mx.id).text);
    return -2;
  }
  if (!id || !id[0]) return -1;
  char host_id[40];
  // Copied because host points into the lobby's own state, which can change.
  copy_text(host_id, sizeof(host_id), host);
  // The channel opens before the request is sent, so the host's ICE signals find it ready.
  if (open_channel(host_id, 0, kHeaderMax) != 0) return -1;
  copy_text(g_mx.id, sizeof(g_mx.id), id);
  copy_text(g_mx.ver, sizeof(g_mx.ver), version);
  g_mx.sha[0] = '\0';
  g_mx.expect_len = 0;
  char text[160];
  snprintf(text, sizeof(text), "%s@%s", g_mx.id, g_mx.ver);
  if (rnet_lobby_send_signal_to(host_id, 110, 0, text) != 0) {
    fail_transfer("could not reach the host");
    return -1;
  }
  fprintf(stderr, "rnet_lobby: asked the host for %s\n", Printable(g_mx.id).text);
  return 0;
}

void rnet_lobby_mod_cancel(void) {
  if (!g_mx.in_flight) return;
  fprintf(stderr, "rnet_lobby: mod transfer cancelled\n");
  // A cancelled transfer reads as idle, not as failed, and leaves no failure text.
  g_mx.progress = -1;
  end_transfer();
}

// Once a transfer has ended, only a failure is still distinguishable: it gives -2 until the next
// channel opens. A finished install gives -1, the same as idle.
int rnet_lobby_mod_progress(void) {
  if (g_mx.in_flight) return g_mx.progress;
  return g_mx.progress == -2 ? -2 : -1;
}

// The text of the last failure stays available until the next channel opens. Reading it does not
// clear it, and the buffer is optional.
int rnet_lobby_mod_failed(char *text, size_t size) {
  if (!g_mx.failure[0]) return 0;
  if (text && size) copy_text(text, size, g_mx.failure);
  return 1;
}

const char *rnet_lobby_mod_in_flight(void) { return g_mx.in_flight ? g_mx.id : ""; }

// Returns 1 when the size may go over this path. Over "relay", 5242880 bytes pass and 5242881 do
// not; any other path, or an unknown one, has no cap here. The text is filled only on a refusal.
int rnet_lobby_mod_relay_size_allows(const char *path, uint64_t length, const char *name, char *text, size_t size) {
  if (text && size) text[0] = '\0';
  if (!path || strcmp(path, "relay") != 0 || length <= kRelayCap) return 1;
  if (text && size) relay_message(name, length, text, size);
  return 0;
}

// Has to be called regularly while a transfer runs, since the channel is driven and its time
// limits are checked only here. Any step may end the transfer and close the channel, which is why
// g_mx.channel is tested again along the way.
void rnet_lobby_mod_xfer_pump(void) {
  if (!g_mx.channel) return;
  rnet_ice_xfer_pump(g_mx.channel);
  const uint64_t now = rnet_os_monotonic_ms();
  const int state = rnet_ice_xfer_state(g_mx.channel);
  if (state != g_mx.last_state) {
    fprintf(stderr, "rnet_lobby: mod transfer link is %s\n", rnet_ice_state_name(state));
    g_mx.last_state = state;
  }
  const bool connected = state == RNET_ICE_CONNECTED || state == RNET_ICE_COMPLETED;
  // Only the first connection is recorded. A clock reading of 0 is stored as 1, because 0 stands
  // for not connected.
  if (connected && !g_mx.connected_ms) g_mx.connected_ms = now ? now : 1;
  char text[RNET_XFER_FAIL_TEXT];
  if (rnet_ice_xfer_failed(g_mx.channel, text, sizeof(text))) {
    fail_transfer(text);
    return;
  }
  // Counted from the opening of the channel and applied only before the first connection: after 45
  // seconds without one, the attempt is given up.
  if (!g_mx.connected_ms && now - g_mx.opened_ms > kConnectTimeoutMs) {
    fail_transfer("could not open a direct connection to the other player (no route found)");
    return;
  }
  if (g_mx.connected_ms && now - g_mx.connected_ms > kStallMs) {
    fail_transfer("the transfer stopped making progress");
    return;
  }
  if (g_mx.host_side && connected && !g_mx.handed) {
    host_send_when_path_known(now);
    if (!g_mx.channel) return;
  }
  int progress = rnet_ice_xfer_progress(g_mx.channel);
  // A negative reading means there is nothing to report, so the last value stays instead of being
  // mistaken for idle or failed.
  if (progress >= 0) g_mx.progress = progress;
  uint8_t *data = nullptr;
  uint64_t size = 0;
  // Each blob taken belongs to this side and must be freed. The host expects none and discards
  // what arrives, while the guest passes it to receive_blob, which returns false once the channel
  // is closed.
  while (g_mx.channel && rnet_ice_xfer_take_blob(g_mx.channel, &data, &size)) {
    if (g_mx.host_side) {
      free(data);
      continue;
    }
    if (!receive_blob(data, size)) return;
  }
  // Ends the host's side only after the queue has drained; closing sooner would cut the package
  // off. The handed flag matters because a channel that has not been given anything would look
  // idle too.
  if (g_mx.channel && g_mx.host_side && g_mx.handed && rnet_ice_xfer_send_idle(g_mx.channel)) {
    fprintf(stderr, "rnet_lobby: %s@%s sent\n", Printable(g_mx.id).text, Printable(g_mx.ver).text);
    end_transfer();
    g_mx.progress = -1;
  }
}
