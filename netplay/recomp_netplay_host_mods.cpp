// Mod plan slots of the host layer: publishing and adopting the room's mod
// set, the installed mods the lobby offers, downloads and mod needs.
#include <cstdio>
#include <cstring>

#include "host/util.h"
#include "netplay/recomp_netplay_host.h"
#include "netplay/recomp_netplay_host_internal.h"
#include "netplay/rnet_host_ice.h"
#include "netplay/rnet_lobby.h"
#include "netplay/rnet_platform.h"

using namespace netplay_host;

namespace {

// Keeps this peer's mods in step with the room's. A guest adopts the host's set in
// mod_set_sync_step, a host republishes its own in host_mod_republish, and room_mods_ready decides
// whether a launch may go ahead, so the sync has to run before it. Missing packages go into a
// queue that cb_lobby_mods_download fills and dl_queue_step works off one request at a time. The
// step functions are built for repeated calls: the remembered sets and the queue position keep
// them from redoing work.
char g_published_set[4096];
// Holds the last set that could not be adopted, and is empty after a match or a success. It stops
// mod_set_sync_step from retrying the same set on each call.
char g_adopted_set[4096];
char g_dl_id[16][96];
char g_dl_ver[16][32];
// g_dl_n entries are queued and g_dl_next is the one to request next; both are 0 when the queue is
// idle.
int g_dl_n, g_dl_next;

}  // namespace

// ---- Mod plan and matching

namespace {

// Logs both sets in full, but skips the report while room set and reason are the same as last
// time. A null expanded means the room's set could not be read.
void log_mod_mismatch(const RNetMatchCaps *caps, const char *expanded, const char *reason) {
  static char said[1024];
  char key[1024];
  snprintf(key, sizeof(key), "%s|%s", caps ? caps->mod_set : "", reason ? reason : "");
  if (strcmp(key, said) == 0) return;
  copy_text(said, sizeof(said), key);
  static char local[4096];
  local[0] = 0;
  if (g_mods && g_mods->effective_set) g_mods->effective_set(g_mods->user, local, sizeof(local));
  static char shown[4096];
  fprintf(stderr, "netplay: mod_set_mismatch (%s, %s): %s\n", rnet_lobby_is_host() ? "host" : "guest",
          in_lan() ? "lan" : "online", Printable(empty(reason) ? "(no reason)" : reason).text);
  fprintf(stderr, "netplay:   room mod_set field (%u bytes, %d plan rows): %s\n",
          caps ? (unsigned)strlen(caps->mod_set) : 0u, caps ? caps->mod_plan_count : 0,
          Printable(caps ? caps->mod_set : "").text);
  CopyPrintableLines(shown, sizeof(shown), expanded ? expanded : "(unreadable)\n");
  fprintf(stderr, "netplay:   room set expands to:\n%s", shown);
  CopyPrintableLines(shown, sizeof(shown), local[0] ? local : "(none)\n");
  fprintf(stderr, "netplay:   this peer's set:\n%s", shown);
}

// Downloads come from the host of an online room, so this is false on LAN, for the host itself and
// while the host's id is unknown.
int mods_can_download() {
  return g_mods && g_mods->install && !in_lan() && rnet_lobby_in_lobby() && !rnet_lobby_is_host() &&
         !empty(rnet_lobby_host_player_id());
}

}  // namespace

namespace netplay_host {

// Guest side: brings this peer's mods to the room's set. It does nothing when they match already
// or when the same set failed before.
void mod_set_sync_step() {
  if (!g_mods) return;
  // A host, or a peer in no room, has nothing to adopt. The failed set is forgotten, so the next
  // room starts with a fresh attempt.
  if (g_hosting_lan || (!g_joined_lan && (!rnet_lobby_in_lobby() || rnet_lobby_is_host()))) {
    g_adopted_set[0] = 0;
    if (!rnet_lobby_in_lobby() && g_mods->set_cosmetic_allow) g_mods->set_cosmetic_allow(g_mods->user, nullptr);
    return;
  }
  const RNetMatchCaps *caps = room_caps();
  if (!caps) return;
  // Passed on before check_set and adopt_set are asked about the set.
  if (g_mods->set_cosmetic_allow) g_mods->set_cosmetic_allow(g_mods->user, caps->mod_cosmetic_allow);
  static char want[4096];
  // An unreadable set is not reported here; room_mods_ready sets the error for it.
  if (recomp_netplay_room_want_set(caps, want, sizeof(want)) != 1 || !want[0]) return;
  char reason[160] = "";
  if (g_mods->check_set && g_mods->check_set(g_mods->user, want, reason, sizeof(reason)) == 0) {
    // Forgetting the failure lets a later change in the mods be tried again, even for the same
    // set.
    g_adopted_set[0] = 0;
    return;
  }
  // This set already failed; another attempt waits until the host's set changes or this peer's
  // mods match it.
  if (strcmp(want, g_adopted_set) == 0) return;
  // check_set may have left its own text here.
  reason[0] = 0;
  if (g_mods->adopt_set && g_mods->adopt_set(g_mods->user, want, reason, sizeof(reason)) == 0) {
    g_adopted_set[0] = 0;
    static char shown[sizeof(want)];
    CopyPrintableLines(shown, sizeof(shown), want);
    fprintf(stderr, "netplay: matched the host's mod configuration:\n%s", shown);
    // A successful adoption also marks the player ready in an online lobby.
    if (!in_lan() && rnet_lobby_in_lobby()) rnet_lobby_set_ready(1);
    return;
  }
  copy_text(g_adopted_set, sizeof(g_adopted_set), want);
  fprintf(stderr, "netplay: cannot match the host's mod set: %s\n",
          Printable(reason[0] ? reason : "(no reason given)").text);
}

// Returns 1 when nothing stands against a launch, otherwise 0 with the error set. A peer without
// room caps passes.
int room_mods_ready() {
  const RNetMatchCaps *caps = room_caps();
  if (!caps) return 1;
  static char want[4096];
  int rc = recomp_netplay_room_want_set(caps, want, sizeof(want));
  if (rc == 1) {
    if (g_mods && g_mods->check_set) {
      char reason[160] = "";
      if (g_mods->check_set(g_mods->user, want, reason, sizeof(reason)) == 0) return 1;
      log_mod_mismatch(caps, want, reason);
      set_error("mod_set_mismatch");
      return 0;
    }
    // Without mod support a room can still be played if it asks for no mods.
    if (!g_mods && strcmp(want, "(none)\n") == 0) return 1;
    if (caps->mod_plan_count == 0 && !caps->mod_set[0]) return 1;
    set_error("mods_unsupported");
    return 0;
  }
  if (rc == -1) {
    log_mod_mismatch(caps, nullptr, "the room's mod set could not be read");
    set_error("mod_set_mismatch");
    return 0;
  }
  // Result 0 leaves no set to compare with, so it does not block the launch.
  return 1;
}

// Sends at most one request per call and waits while a transfer is in flight.
void dl_queue_step() {
  if (g_dl_n <= 0) return;
  if (g_dl_next >= g_dl_n) {
    // Reached on a call after the last request was accepted; it returns the queue to idle.
    g_dl_n = g_dl_next = 0;
    return;
  }
  if (!empty(rnet_lobby_mod_in_flight())) return;
  int rc = rnet_lobby_mod_request(g_dl_id[g_dl_next], g_dl_ver[g_dl_next]);
  // The entry stays in place and is requested again on a later call.
  if (rc == -2) return;
  if (rc == 0) {
    g_dl_next++;
    fprintf(stderr, "netplay: download-all %d/%d: %s\n", g_dl_next, g_dl_n,
            Printable(g_dl_id[g_dl_next - 1]).text);
    return;
  }
  fprintf(stderr, "netplay: download-all stopped at %s\n", Printable(g_dl_id[g_dl_next]).text);
  // Any other result drops the rest of the queue.
  g_dl_n = g_dl_next = 0;
}

void host_mod_republish() {
  if (!g_mods || !g_mods->effective_set) return;
  if (!g_hosting_lan && !(!in_lan() && rnet_lobby_in_lobby() && rnet_lobby_is_host())) {
    // Outside a room of its own the memory is cleared, so hosting again publishes even an
    // unchanged set.
    g_published_set[0] = 0;
    return;
  }
  static char set[4096];
  set[0] = 0;
  g_mods->effective_set(g_mods->user, set, sizeof(set));
  set[sizeof(set) - 1] = 0;
  size_t n = strlen(set);
  // An empty answer from the hook is not a change and is not published.
  if (n < 1 || n > 4095 || strcmp(set, g_published_set) == 0) return;
  copy_text(g_published_set, sizeof(g_published_set), set);
  fprintf(stderr, "netplay: mod configuration changed - republishing to the lobby\n");
  push_caps();
}

// Lists the installed mods for the lobby, each id once: with several versions installed, the first
// row the hook returns is the one offered. A negative answer from the hook gives no rows.
int mod_offer_rows(RNetModPkg *rows, int capacity, void *) {
  if (!rows || capacity <= 0 || !g_mods || !g_mods->installed_rows) return 0;
  RecompNetplayModRow in[16];
  memset(in, 0, sizeof(in));
  int n = g_mods->installed_rows(g_mods->user, in, 16);
  if (n > 16) n = 16;
  int out = 0;
  for (int i = 0; i < n && out < capacity; i++) {
    bool seen = false;
    for (int k = 0; k < out && !seen; k++) seen = strncmp(rows[k].id, in[i].id, sizeof(rows[k].id)) == 0;
    if (seen) continue;
    RNetModPkg *r = &rows[out++];
    memset(r, 0, sizeof(*r));
    copy_text(r->id, sizeof(r->id), in[i].id);
    copy_text(r->ver, sizeof(r->ver), in[i].version);
    if (g_mods->missing_files) g_mods->missing_files(g_mods->user, r->id, r->missing_features, sizeof(r->missing_features));
    r->missing_features[sizeof(r->missing_features) - 1] = 0;
  }
  return out;
}

void reannounce_offer_on_change() {
  static int s_tick;
  static bool s_primed;
  static char s_last[4640];
  if (in_lan() || !rnet_lobby_in_lobby()) {
    // Makes the first check in the next room announce, whatever the files look like.
    s_primed = false;
    return;
  }
  if (!g_mods || !g_mods->missing_files || rnet_lobby_is_host() || rnet_lobby_local_is_spectator()) return;
  // Only each 60th call that gets this far does the work of listing the mods and their missing
  // files.
  if (++s_tick % 60 != 0) return;
  RNetModPkg rows[16];
  int n = mod_offer_rows(rows, 16, nullptr);
  // The signature joins "id:missing files;" for each row, so a change in either differs from
  // s_last.
  char sig[4640] = "";
  size_t used = 0;
  for (int i = 0; i < n; i++) {
    char part[400];
    int len = snprintf(part, sizeof(part), "%s:%s;", rows[i].id, rows[i].missing_features);
    if (len < 0 || used + (size_t)len >= 4639) break;
    memcpy(sig + used, part, (size_t)len + 1);
    used += (size_t)len;
  }
  if (s_primed && strcmp(sig, s_last) == 0) return;
  if (s_primed) fprintf(stderr, "netplay: mod files changed; re-announcing the offer\n");
  // Sends the ready state as it already is; the call is made for the announcement, not to change
  // the state.
  rnet_lobby_set_ready(rnet_lobby_local_ready());
  s_primed = true;
  copy_text(s_last, sizeof(s_last), sig);
}

}  // namespace netplay_host

// ---- Mod plan slots

namespace netplay_host {

int32_t cb_lobby_mods_count(void *) {
  const RNetMatchCaps *c = room_caps();
  return c ? c->mod_plan_count : 0;
}

// Fills one plan row with what this peer has of it. Returns 0 for a null out, without caps or for
// an index outside the plan.
int32_t cb_lobby_mods_get(void *, int32_t index, RecompLauncherCNetplayLobbyMod *out) {
  if (!out) return 0;
  memset(out, 0, sizeof(*out));
  const RNetMatchCaps *c = room_caps();
  if (!c || index < 0 || index >= c->mod_plan_count || index >= 16) return 0;
  const RNetModPkg *row = &c->mod_plan[index];
  copy_text(out->id, sizeof(out->id), row->id);
  copy_text(out->version, sizeof(out->version), row->ver);
  copy_text(out->plan_features, sizeof(out->plan_features), row->features);
  copy_text(out->name, sizeof(out->name), row->name[0] ? row->name : row->id);
  size_t id_len = strlen(row->id), used = 0;
  for (const char *p = c->mod_set; *p;) {
    const char *e = strchr(p, ';');
    size_t n = e ? (size_t)(e - p) : strlen(p);
    const char *slash = (const char *)memchr(p, '/', n);
    // The '@' right after the id keeps a from matching an entry of ab.
    if (n > id_len + 1 && strncmp(p, row->id, id_len) == 0 && p[id_len] == '@' && slash) {
      size_t f = n - (size_t)(slash + 1 - p);
      // A feature that does not fit is left out, while a shorter one after it may still be added.
      if (used + f + 1 <= 191) {
        memcpy(out->set_features + used, slash + 1, f);
        used += f;
        out->set_features[used++] = '\n';
        out->set_features[used] = 0;
      }
    }
    p += n + (e ? 1 : 0);
  }
  if (g_mods && g_mods->have_package) {
    char local_name[64] = "";
    // The null version asks for any installed version; the host's exact one is checked further
    // down.
    int have = g_mods->have_package(g_mods->user, row->id, nullptr, local_name, sizeof(local_name));
    if (local_name[0]) copy_text(out->name, sizeof(out->name), local_name);
    if (have <= 0) {
      copy_text(out->status, sizeof(out->status), "not installed");
    } else {
      // Another version counts as installed too, so it is neither counted as missing nor queued by
      // download-all; just the status text tells of it.
      out->installed = 1;
      char scratch[64];
      if (row->ver[0] && g_mods->have_package(g_mods->user, row->id, row->ver, scratch, sizeof(scratch)) == 0)
        snprintf(out->status, sizeof(out->status), "host runs %s; you have another version", row->ver);
    }
  } else {
    copy_text(out->status, sizeof(out->status), "this build has no mod support");
  }
  return 1;
}

int32_t cb_lobby_mods_missing(void *) {
  int missing = 0;
  RecompLauncherCNetplayLobbyMod m;
  for (int i = 0, n = cb_lobby_mods_count(nullptr); i < n; i++)
    if (cb_lobby_mods_get(nullptr, i, &m) && !m.installed) missing++;
  return missing;
}

int32_t cb_lobby_mods_can_download(void *) { return mods_can_download(); }

// Starts the queue over with the packages that are not installed. Returns -1 when downloads are
// not possible or nothing is missing.
int32_t cb_lobby_mods_download(void *) {
  if (!mods_can_download()) return -1;
  g_dl_n = g_dl_next = 0;
  RecompLauncherCNetplayLobbyMod m;
  for (int i = 0, n = cb_lobby_mods_count(nullptr); i < n && g_dl_n < 16; i++) {
    if (!cb_lobby_mods_get(nullptr, i, &m) || m.installed) continue;
    copy_text(g_dl_id[g_dl_n], sizeof(g_dl_id[0]), m.id);
    copy_text(g_dl_ver[g_dl_n], sizeof(g_dl_ver[0]), m.version);
    g_dl_n++;
  }
  if (g_dl_n == 0) return -1;
  fprintf(stderr, "netplay: downloading all %d missing mod(s) from the host\n", g_dl_n);
  // Sends the first request at once; later calls of the step take the rest.
  dl_queue_step();
  return 0;
}

// Requests the package directly, past the download-all queue.
int32_t cb_lobby_mods_download_one(void *, int32_t index) {
  RecompLauncherCNetplayLobbyMod m;
  if (!mods_can_download() || !cb_lobby_mods_get(nullptr, index, &m)) return -1;
  return rnet_lobby_mod_request(m.id, m.version);
}

int32_t cb_lobby_mods_progress_one(void *, int32_t index) {
  RecompLauncherCNetplayLobbyMod m;
  const char *flying = rnet_lobby_mod_in_flight();
  // Progress belongs to the one transfer in flight, so other rows report -1.
  if (empty(flying) || !cb_lobby_mods_get(nullptr, index, &m) || strcmp(flying, m.id) != 0) return -1;
  return rnet_lobby_mod_progress();
}

int32_t cb_need_mods_count(void *) { return rnet_lobby_need_mods_count(); }

int32_t cb_need_mods_get(void *, int32_t index, RecompLauncherCNetplayModNeed *out) {
  const RNetModPkg *p = out ? rnet_lobby_need_mods_get(index) : nullptr;
  if (!p) return 0;
  memset(out, 0, sizeof(*out));
  copy_text(out->id, sizeof(out->id), p->id);
  copy_text(out->version, sizeof(out->version), p->ver);
  copy_text(out->name, sizeof(out->name), empty(p->name) ? p->id : p->name);
  return 1;
}

// Transfers are offered per package from the room's plan, never for a
// refused join.
int32_t cb_need_mods_can_transfer(void *) { return 0; }
void cb_mod_xfer_cancel(void *) { rnet_lobby_mod_cancel(); }
int32_t cb_mod_xfer_progress(void *) { return rnet_lobby_mod_progress(); }
int32_t cb_mod_xfer_failed(void *, char *out, size_t size) { return rnet_lobby_mod_failed(out, size); }

}  // namespace netplay_host
