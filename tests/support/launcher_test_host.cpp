/*
 * Gives launcher tests a netplay table and a mod provider backed by plain fields, a host that runs
 * the launcher window with them, a log of the labels drawn, and ImGui frames without a window. The
 * fakes answer from fields a test may change between calls and log what the launcher asks of them.
 * The label log is one set of file-level variables fed by the translation observer: the first
 * label of a new frame closes the frame before, which runs the frame hook and sends the next
 * queued click. Starting the log clears its queue and hook, so both are set after the start.
 */
#include "support/launcher_test_host.h"

#include <unistd.h>

#include <SDL2/SDL.h>

#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>

#include "host/host_hooks.h"
#include "launcher/launcher_debug.h"
#include "launcher/launcher_i18n.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_model.h"

namespace launcherhost {

// ---- Fake netplay table

static FakeNetplay *Net(void *user) { return static_cast<FakeNetplay *>(user); }

// The slots are plain function pointers made from lambdas without captures, so each finds its
// object through user. That pointer is this object's address: a copied or moved FakeNetplay would
// still answer from the old one.
FakeNetplay::FakeNetplay() {
  table.user = this;
  table.cb_in_lobby = [](void *u) -> int32_t { return Net(u)->in_lobby; };
  table.cb_connected = [](void *u) -> int32_t { return Net(u)->connected; };
  table.cb_connect = [](void *u) -> int32_t {
    Net(u)->connect_calls++;
    return 0;
  };
  table.cb_join = [](void *u, const char *, const char *, const char *) -> int32_t {
    Net(u)->join_calls++;
    return Net(u)->join_result;
  };
  table.cb_automatch_available = [](void *u) -> int32_t { return Net(u)->automatch_available; };
  table.cb_automatch_state = [](void *u) -> int32_t { return Net(u)->automatch_state; };
  table.cb_automatch_pool = [](void *u) -> int32_t { return Net(u)->automatch_pool; };
  table.cb_automatch_queued_secs = [](void *u) -> int32_t { return Net(u)->automatch_secs; };
  table.cb_member_count = [](void *u) -> int32_t { return (int32_t)Net(u)->members.size(); };
  // Member 0 is the host, and the seat and name come from the index: member 2 sits in seat 2 as
  // "p2". An index out of range answers 0 and leaves out as it was.
  table.cb_member_get = [](void *u, int32_t i, RecompLauncherCNetplayMember *out) -> int32_t {
    FakeNetplay *n = Net(u);
    if (i < 0 || (size_t)i >= n->members.size() || !out) return 0;
    memset(out, 0, sizeof(*out));
    out->seat = i;
    snprintf(out->name, sizeof(out->name), "p%d", i);
    out->latency_ms = n->members[(size_t)i].latency_ms;
    out->is_local = n->members[(size_t)i].local;
    out->is_host = i == 0;
    return 1;
  };
  // The comma stores v and then answers 0, so the result does not depend on the value set. The
  // next three setters do the same.
  table.cb_rollback_set = [](void *u, int32_t v) -> int32_t { return Net(u)->rollback_set = v, 0; };
  table.cb_input_delay_set = [](void *u, int32_t v) -> int32_t { return Net(u)->delay_set = v, 0; };
  table.cb_input_prediction_set = [](void *u, int32_t v) -> int32_t { return Net(u)->prediction_set = v, 0; };
  table.cb_set_ready = [](void *u, int32_t v) -> int32_t { return Net(u)->ready_set = v, 0; };
  table.cb_request_start = [](void *u, const RecompLauncherCSettings *) -> int32_t {
    Net(u)->start_calls++;
    return 0;
  };
  table.cb_chat_send = [](void *u, const char *text) -> int32_t { return Net(u)->Send(&Net(u)->chat, text, false); };
  // The hook runs before the size is read, so a line it adds to chat is counted in this same call.
  table.cb_chat_count = [](void *u) -> int32_t {
    if (Net(u)->on_chat_count) Net(u)->on_chat_count();
    return (int32_t)Net(u)->chat.size();
  };
  table.cb_chat_get = [](void *u, int32_t i, RecompLauncherCNetplayChatLine *out) -> int32_t {
    return Net(u)->Get(Net(u)->chat, i, out);
  };
  table.cb_server_chat_send = [](void *u, const char *text) -> int32_t {
    return Net(u)->Send(&Net(u)->server_chat, text, true);
  };
  table.cb_server_chat_count = [](void *u) -> int32_t { return (int32_t)Net(u)->server_chat.size(); };
  table.cb_server_chat_get = [](void *u, int32_t i, RecompLauncherCNetplayChatLine *out) -> int32_t {
    return Net(u)->Get(Net(u)->server_chat, i, out);
  };
  table.cb_account_state = [](void *u) -> int32_t { return Net(u)->account_state; };
  table.cb_account_handle = [](void *u) -> const char * { return Net(u)->account_handle.c_str(); };
  // A null id is kept as an empty string, so message_ids has count entries and each stays at its
  // position. The report is logged whatever report_result answers.
  table.cb_chat_report = [](void *u, const char *const *ids, int32_t count, const char *reason,
                            const char *note) -> int32_t {
    FakeNetplay *n = Net(u);
    Report r;
    for (int32_t i = 0; i < count; i++) r.message_ids.push_back(ids[i] ? ids[i] : "");
    r.reason = reason ? reason : "";
    r.note = note ? note : "";
    n->reports.push_back(r);
    return n->report_result;
  };
  table.cb_set_blocks = [](void *u, const char *accounts) -> int32_t {
    Net(u)->blocks_sent.push_back(accounts ? accounts : "");
    return 0;
  };
  InstallRoomFakes();
  SetUpLobbySlots();
}

// The second part of the constructor's work. The list getters here share one rule: a bad index or
// a null out answers 0 with nothing written, and a good index copies the whole entry and answers
// 1.
void FakeNetplay::SetUpLobbySlots() {
  table.cb_default_url = [](void *u) -> const char * { return Net(u)->default_url.c_str(); };
  table.cb_set_url = [](void *u, const char *url) -> int32_t {
    Net(u)->urls_set.push_back(url ? url : "");
    return 1;
  };
  table.cb_connecting = [](void *u) -> int32_t { return Net(u)->connecting; };
  table.cb_pump = [](void *u) { Net(u)->pump_calls++; };
  table.cb_set_player_name = [](void *u, const char *name) { Net(u)->player_names_set.push_back(name ? name : ""); };
  table.cb_request_list = [](void *u) { Net(u)->list_requests++; };
  // Repeats in a row are logged once, so a launcher that sets its scope every frame does not flood
  // the log: 0, 0, 1, 0 is kept as 0, 1, 0.
  table.cb_list_scope_set = [](void *u, int32_t scope) -> int32_t {
    FakeNetplay *n = Net(u);
    if (n->scopes_set.empty() || n->scopes_set.back() != scope) n->scopes_set.push_back(scope);
    return 0;
  };
  table.cb_list_count = [](void *u) -> int32_t { return (int32_t)Net(u)->lobbies.size(); };
  table.cb_list_get = [](void *u, int32_t i, RecompLauncherCNetplayLobby *out) -> int32_t {
    FakeNetplay *n = Net(u);
    if (i < 0 || (size_t)i >= n->lobbies.size() || !out) return 0;
    *out = n->lobbies[(size_t)i];
    return 1;
  };
  table.cb_online_count = [](void *u) -> int32_t { return (int32_t)Net(u)->online.size(); };
  table.cb_online_get = [](void *u, int32_t i, RecompLauncherCNetplayOnlinePlayer *out) -> int32_t {
    FakeNetplay *n = Net(u);
    if (i < 0 || (size_t)i >= n->online.size() || !out) return 0;
    *out = n->online[(size_t)i];
    return 1;
  };
  table.cb_local_address_get = [](void *u, int32_t i, RecompLauncherCNetplayAddress *out) -> int32_t {
    FakeNetplay *n = Net(u);
    if (i < 0 || (size_t)i >= n->addresses.size() || !out) return 0;
    *out = n->addresses[(size_t)i];
    return 1;
  };
  // An empty local_ip stands for a machine without an address: the answer is 0 and out is not
  // written.
  table.cb_local_ip = [](void *u, char *out, size_t size) -> int32_t {
    FakeNetplay *n = Net(u);
    if (n->local_ip.empty()) return 0;
    snprintf(out, size, "%s", n->local_ip.c_str());
    return 1;
  };
  table.cb_account_available = [](void *u) -> int32_t { return Net(u)->account_available; };
  table.cb_account_login_begin = [](void *u) -> int32_t {
    Net(u)->login_begin_calls++;
    return Net(u)->login_begin_result;
  };
  table.cb_account_username = [](void *u) -> const char * { return Net(u)->account_username.c_str(); };
  table.cb_account_error = [](void *u) -> const char * { return Net(u)->account_error.c_str(); };
  table.cb_account_sign_out = [](void *u) -> int32_t {
    Net(u)->sign_out_calls++;
    return 0;
  };
  table.cb_account_set_handle = [](void *u, const char *handle) -> int32_t {
    Net(u)->handles_set.push_back(handle ? handle : "");
    return Net(u)->set_handle_result;
  };
  // Names match whole and by case: with "Bob" rejected, "bob" passes. A null name matches nothing.
  table.cb_name_rejected = [](void *u, const char *name) -> int32_t {
    for (const std::string &r : Net(u)->rejected_names)
      if (name && r == name) return 1;
    return 0;
  };
  table.cb_last_error = [](void *u) -> const char * { return Net(u)->last_error.c_str(); };
  table.cb_clear_last_error = [](void *u) { Net(u)->last_error.clear(); };
  table.cb_relay_via_ice_get = [](void *u) -> int32_t { return Net(u)->relay_via_ice; };
  table.cb_lan_announce = [](void *u) -> int32_t { return Net(u)->lan_announce; };
  table.cb_create = [](void *u, const char *name, char *endpoint, const char *password, const RecompLauncherCSettings *,
                       int32_t lan, int32_t max_slots) -> int32_t {
    FakeNetplay *n = Net(u);
    // Logged before endpoint is written below, so the entry holds what the caller passed in. On
    // success a non-empty create_endpoint then replaces the caller's text, so its buffer must hold
    // 64 bytes.
    n->creates.push_back({name ? name : "", endpoint ? endpoint : "", password ? password : "", lan, max_slots});
    if (n->create_result == 0 && !n->create_endpoint.empty() && endpoint)
      snprintf(endpoint, 64, "%s", n->create_endpoint.c_str());
    return n->create_result;
  };
  table.cb_join = [](void *u, const char *id, const char *password, const char *bind) -> int32_t {
    FakeNetplay *n = Net(u);
    n->join_calls++;
    n->joins.push_back({id ? id : "", password ? password : "", bind ? bind : ""});
    return n->join_result;
  };
  // LAN rooms and online rooms have separate seat limits, so a test can tell which of the two the
  // launcher asked for.
  table.cb_create_max_slots = [](void *u, int32_t lan) -> int32_t {
    return lan ? Net(u)->create_max_slots_lan : Net(u)->create_max_slots_online;
  };
  table.cb_automatch_ruleset_count = [](void *u) -> int32_t { return (int32_t)Net(u)->rulesets.size(); };
  table.cb_automatch_ruleset_get = [](void *u, int32_t i, RecompLauncherCNetplayRuleset *out) -> int32_t {
    FakeNetplay *n = Net(u);
    if (i < 0 || (size_t)i >= n->rulesets.size() || !out) return 0;
    *out = n->rulesets[(size_t)i];
    return 1;
  };
  table.cb_automatch_queue = [](void *u, const char *id) -> int32_t {
    Net(u)->queued.push_back(id ? id : "");
    return Net(u)->queue_result;
  };
  table.cb_automatch_error = [](void *u) -> const char * { return Net(u)->automatch_error.c_str(); };
  table.cb_automatch_found_get = [](void *u, RecompLauncherCNetplayMatchFound *out) -> int32_t {
    if (!Net(u)->match_known || !out) return 0;
    *out = Net(u)->match;
    return 1;
  };
  table.cb_automatch_accept = [](void *u, int32_t accept) -> int32_t {
    Net(u)->accepts.push_back(accept);
    return 0;
  };
  table.cb_launch_pending = [](void *u) -> int32_t { return Net(u)->launch_pending; };
  // Clears the flag and leaves launch alone, so cb_fill_launch still answers the record
  // afterwards.
  table.cb_clear_launch_pending = [](void *u) {
    Net(u)->launch_pending = 0;
    Net(u)->clear_launch_calls++;
  };
  table.cb_fill_launch = [](void *u, RecompLauncherCNetplayLaunch *out) -> int32_t {
    if (!out) return 0;
    *out = Net(u)->launch;
    return 1;
  };
}

// Adds the text to the sent log first, so a refused message is logged but gets no chat line.
// server picks the log and lines the chat, so the caller must pass a matching pair. An accepted
// text comes back at once as the player's own line, under the name "me".
int FakeNetplay::Send(std::vector<ChatLine> *lines, const char *text, bool server) {
  (server ? server_chat_sent : chat_sent).push_back(text ? text : "");
  if (chat_send_result != 0) return chat_send_result;
  ChatLine line;
  line.name = "me";
  line.text = text ? text : "";
  line.self = true;
  lines->push_back(line);
  return 0;
}

int FakeNetplay::Get(const std::vector<ChatLine> &lines, int32_t i, RecompLauncherCNetplayChatLine *out) const {
  if (i < 0 || (size_t)i >= lines.size() || !out) return 0;
  // This clear ends every text shorter than its field. A text as long as its field, or longer,
  // fills it with no closing zero, so the reader must stop at the field's size.
  memset(out, 0, sizeof(*out));
  const ChatLine &l = lines[(size_t)i];
  // Fields filled to their last byte, as a careless source might.
  memcpy(out->name, l.name.data(), std::min(l.name.size(), sizeof(out->name)));
  memcpy(out->message_id, l.message_id.data(), std::min(l.message_id.size(), sizeof(out->message_id)));
  memcpy(out->account_id, l.account_id.data(), std::min(l.account_id.size(), sizeof(out->account_id)));
  memcpy(out->text, l.text.data(), std::min(l.text.size(), sizeof(out->text)));
  out->is_self = l.self;
  out->is_system = l.system;
  // Numbered from 1 by position: the line at index 0 has seq 1. Taking lines off the front would
  // therefore renumber the rest.
  out->seq = i + 1;
  return 1;
}

// ---- Fake mod provider

static FakeMods *Mods(void *user) { return static_cast<FakeMods *>(user); }

// Texts too long for their field are cut and still end in a zero. Any field not set here keeps
// what the caller had in it.
static void FillOption(const FakeMods::Option &o, RecompLauncherCModOption *out) {
  snprintf(out->id, sizeof(out->id), "%s", o.id.c_str());
  snprintf(out->label, sizeof(out->label), "%s", o.label.c_str());
  snprintf(out->value, sizeof(out->value), "%s", o.value.c_str());
  snprintf(out->group, sizeof(out->group), "%s", o.group.c_str());
  out->type = o.type;
}

// Answers 1 when the option was found and changed, 0 when the feature or the option is unknown.
// Provider decides whether the table carries this function.
static int32_t FakeSetFeatureOption(void *u, const char *pkg, const char *id, const char *option, const char *value) {
  FakeMods::Feature *f = Mods(u)->FindFeature(pkg, id);
  if (!f) return 0;
  for (FakeMods::Option &o : f->options)
    if (o.id == option) {
      o.value = value;
      return 1;
    }
  return 0;
}

static int32_t FakeLoadProblemCount(void *u) { return (int32_t)Mods(u)->load_problems.size(); }

static int32_t FakeLoadProblemGet(void *u, int32_t i, RecompLauncherCModDiagnostic *out) {
  FakeMods *m = Mods(u);
  if (i < 0 || (size_t)i >= m->load_problems.size()) return 0;
  *out = m->load_problems[(size_t)i];
  return 1;
}

// A feature is found by package and id together, so two packages may use the same feature id. The
// pointer leads into the features vector and is good until that vector changes size.
FakeMods::Feature *FakeMods::FindFeature(const char *package_id, const char *feature_id) {
  for (Feature &f : features)
    if (f.package == package_id && f.Id() == feature_id) return &f;
  return nullptr;
}

// The first package with this id wins; null when there is none. Adding or removing packages makes
// the pointer stale.
FakeMods::Package *FakeMods::FindPackage(const char *package_id) {
  for (Package &p : packages)
    if (p.id == package_id) return &p;
  return nullptr;
}

// Fills the slots that do not depend on a test's switches; Provider sets the rest. As with the
// netplay table, user_data ties the table to this object's address.
FakeMods::FakeMods() {
  table.user_data = this;
  table.feature_count = [](void *u) -> int32_t { return (int32_t)Mods(u)->features.size(); };
  // out is not cleared first, so fields not named here stay as the caller left them.
  table.feature_get = [](void *u, int32_t i, RecompLauncherCModFeature *out) -> int32_t {
    FakeMods *m = Mods(u);
    if (i < 0 || (size_t)i >= m->features.size() || !out) return 0;
    const Feature &f = m->features[(size_t)i];
    snprintf(out->package_id, sizeof(out->package_id), "%s", f.package.c_str());
    snprintf(out->id, sizeof(out->id), "%s", f.Id().c_str());
    snprintf(out->name, sizeof(out->name), "%s", f.name.c_str());
    snprintf(out->group, sizeof(out->group), "%s", f.group.c_str());
    snprintf(out->version, sizeof(out->version), "%s", f.version.c_str());
    snprintf(out->package_name, sizeof(out->package_name), "%s", f.package_name.c_str());
    snprintf(out->state, sizeof(out->state), "%s", f.state.c_str());
    out->enabled = f.enabled;
    out->hidden = f.hidden;
    out->camera_controls = f.camera;
    out->needs_attention = f.needs_attention;
    out->option_count = (uint32_t)f.options.size();
    return 1;
  };
  // The call is logged before anything can refuse it, as "package/feature=1" or "=0". A feature
  // with refuse set turns down switching off as well as on, and leaves its refusal in error for
  // the table's error slot; an unknown feature answers 0 and leaves error alone.
  table.feature_enable = [](void *u, const char *pkg, const char *id, int32_t on) -> int32_t {
    FakeMods *m = Mods(u);
    m->enable_calls.push_back(std::string(pkg) + "/" + id + "=" + (on ? "1" : "0"));
    Feature *f = m->FindFeature(pkg, id);
    if (!f) return 0;
    if (f->refuse) {
      m->error = f->refusal;
      return 0;
    }
    f->enabled = on != 0;
    return 1;
  };
  table.diagnostic_count = [](void *u, const char *pkg, const char *id) -> int32_t {
    Feature *f = Mods(u)->FindFeature(pkg, id);
    return f ? (int32_t)f->diagnostics.size() : 0;
  };
  table.diagnostic_get = [](void *u, const char *pkg, const char *id, int32_t i,
                            RecompLauncherCModDiagnostic *out) -> int32_t {
    Feature *f = Mods(u)->FindFeature(pkg, id);
    if (!f || i < 0 || (size_t)i >= f->diagnostics.size()) return 0;
    *out = f->diagnostics[(size_t)i];
    return 1;
  };
  table.feature_resource_count = [](void *u, const char *pkg, const char *id) -> int32_t {
    Feature *f = Mods(u)->FindFeature(pkg, id);
    return f ? (int32_t)f->resources.size() : 0;
  };
  table.feature_resource_get = [](void *u, const char *pkg, const char *id, int32_t i,
                                  RecompLauncherCModResource *out) -> int32_t {
    Feature *f = Mods(u)->FindFeature(pkg, id);
    if (!f || i < 0 || (size_t)i >= f->resources.size()) return 0;
    *out = f->resources[(size_t)i];
    return 1;
  };
  // A path too long for the resource's field is cut to fit. The change shows in the next
  // feature_resource_get.
  table.feature_resource_set_path = [](void *u, const char *pkg, const char *id, const char *res,
                                       const char *path) -> int32_t {
    Feature *f = Mods(u)->FindFeature(pkg, id);
    if (!f) return 0;
    for (RecompLauncherCModResource &r : f->resources)
      if (strcmp(r.id, res) == 0) {
        snprintf(r.path, sizeof(r.path), "%s", path);
        return 1;
      }
    return 0;
  };
  table.package_count = [](void *u) -> int32_t { return (int32_t)Mods(u)->packages.size(); };
  table.package_get = [](void *u, int32_t i, RecompLauncherCModPackage *out) -> int32_t {
    FakeMods *m = Mods(u);
    if (i < 0 || (size_t)i >= m->packages.size() || !out) return 0;
    const Package &p = m->packages[(size_t)i];
    snprintf(out->id, sizeof(out->id), "%s", p.id.c_str());
    snprintf(out->name, sizeof(out->name), "%s", p.name.c_str());
    snprintf(out->version, sizeof(out->version), "%s", p.version.c_str());
    snprintf(out->author, sizeof(out->author), "%s", p.author.c_str());
    snprintf(out->description, sizeof(out->description), "%s", p.description.c_str());
    snprintf(out->state, sizeof(out->state), "%s", p.state.c_str());
    out->enabled = p.enabled;
    out->removable = p.removable;
    out->needs_attention = p.needs_attention;
    out->option_count = (int32_t)p.options.size();
    return 1;
  };
  table.option_get = [](void *u, const char *pkg, int32_t i, RecompLauncherCModOption *out) -> int32_t {
    Package *p = Mods(u)->FindPackage(pkg);
    if (!p || i < 0 || (size_t)i >= p->options.size()) return 0;
    FillOption(p->options[(size_t)i], out);
    return 1;
  };
  // A package without a version list counts as having one, its current version. version_get makes
  // the same substitution, and the two must agree: with version "1.0" and no list, the count is 1
  // and index 0 is "1.0".
  table.version_count = [](void *u, const char *pkg) -> int32_t {
    Package *p = Mods(u)->FindPackage(pkg);
    return p ? (int32_t)std::max<size_t>(1, p->versions.size()) : 0;
  };
  table.version_get = [](void *u, const char *pkg, int32_t i, RecompLauncherCModVersion *out) -> int32_t {
    Package *p = Mods(u)->FindPackage(pkg);
    if (!p) return 0;
    const std::vector<std::string> versions = p->versions.empty() ? std::vector<std::string>{p->version} : p->versions;
    if (i < 0 || (size_t)i >= versions.size()) return 0;
    snprintf(out->version, sizeof(out->version), "%s", versions[(size_t)i].c_str());
    // The version in use is the selected one and cannot be removed; the others can.
    out->selected = versions[(size_t)i] == p->version;
    out->removable = !out->selected;
    return 1;
  };
  // The path is logged and install_result answered; packages is left alone, so a test that wants
  // the new package listed adds it itself.
  table.install = [](void *u, const char *path) -> int32_t {
    Mods(u)->installed.push_back(path);
    return Mods(u)->install_result;
  };
  // The version goes into the log, but the whole package is taken out whichever version is named.
  // Returning straight after the erase matters, since it shifts the later packages down one index.
  table.remove = [](void *u, const char *pkg, const char *version) -> int32_t {
    FakeMods *m = Mods(u);
    m->removed.push_back(std::string(pkg) + "@" + version);
    for (size_t i = 0; i < m->packages.size(); i++)
      if (m->packages[i].id == pkg) {
        m->packages.erase(m->packages.begin() + (long)i);
        return 1;
      }
    return 0;
  };
  table.enable = [](void *u, const char *pkg, int32_t on) -> int32_t {
    Package *p = Mods(u)->FindPackage(pkg);
    if (!p) return 0;
    p->enabled = on != 0;
    return 1;
  };
  // Logged even for an unknown package. The version is stored as given, and version_get then marks
  // the matching entry as selected.
  table.select = [](void *u, const char *pkg, const char *version) -> int32_t {
    Package *p = Mods(u)->FindPackage(pkg);
    Mods(u)->selected.push_back(std::string(pkg) + "@" + version);
    if (!p) return 0;
    p->version = version;
    return 1;
  };
  table.set_option = [](void *u, const char *pkg, const char *option, const char *value) -> int32_t {
    Package *p = Mods(u)->FindPackage(pkg);
    if (!p) return 0;
    for (Option &o : p->options)
      if (o.id == option) {
        o.value = value;
        return 1;
      }
    return 0;
  };

  table.archive_extension = ".snesmod";
  table.archive_filter_label = "Mod packages (.snesmod)";
  InstallRoomFakes();
}

// Sets the optional slots from the test's current switches, so a change to one of them reaches the
// table at the next call. A null slot is how the table shows a feature it lacks. The pointer
// returned is to this object's own table, so the object must outlive its use.
RecompLauncherCModProvider *FakeMods::Provider() {
  table.conceal_hidden_features = conceal;
  table.feature_set_option = feature_set_option_slot ? FakeSetFeatureOption : nullptr;
  table.load_failure_count = load_problem_slots ? FakeLoadProblemCount : nullptr;
  table.load_failure_get = load_problem_slots ? FakeLoadProblemGet : nullptr;
  table.async_commit = async;
  // Set to null first, so that a commit function taken away since the last call also takes its
  // slot away. The lambda goes through user_data to reach the std::function, which a plain pointer
  // could not hold.
  table.commit = nullptr;
  if (commit)
    table.commit = [](void *u, const char *) -> int32_t {
      Mods(u)->commit_calls++;
      return Mods(u)->commit();
    };
  // The same pattern as commit. A null ROM path is logged as "(null)", which keeps it apart from
  // an empty one.
  table.clear_for_match = nullptr;
  if (clear_for_match)
    table.clear_for_match = [](void *u, const char *rom) -> int32_t {
      Mods(u)->clears.push_back(rom ? rom : "(null)");
      return Mods(u)->clear_for_match();
    };
  table.error = [](void *u) -> const char * { return Mods(u)->error.c_str(); };
  return &table;
}

// ---- Test host

TestHost::TestHost(const std::string &config_path) : config_path_(config_path) {
  // The descriptor keeps bare pointers into this object (the path, the tables, the defaults), so
  // the host must stay where it was made while a launcher uses it.
  descriptor.name = "Test Game";
  descriptor.system_name = "SUPER NINTENDO";
  // Points into the member copy, not the argument, which may be gone by the time of Run. An empty
  // path is passed as null.
  descriptor.config_path = config_path_.empty() ? nullptr : config_path_.c_str();
  // The launcher remembers the chosen ROM in its sidecar; in rom.cfg beside
  // the test program the shards running beside this one would read it.
  char folder[] = "/tmp/quillfen-testhost-XXXXXX";
  // mkdtemp writes the folder's real name over the X's, so it needs a writable array. If it fails,
  // no sidecar name is set here and the destructor has nothing to remove.
  if (mkdtemp(folder)) {
    sidecar_folder_ = folder;
    rom_sidecar_ = sidecar_folder_ + "/rom.cfg";
    descriptor.rom_sidecar_name = rom_sidecar_.c_str();
  }
  descriptor.player_count = 2;
  descriptor.netplay_offered = 1;
  descriptor.netplay = &netplay.table;
  descriptor.mod_provider = mods.Provider();
  descriptor.rewind_offered = descriptor.vsync_offered = descriptor.shader_offered = 1;
  settings.window_scale = 2;
  settings.audio_enabled = 1;
  settings.audio_freq = 48000;
  settings.volume = 100;
  settings.vsync = 1;
  settings.rewind_depth = 100;
  settings.rewind_interval = 4;
  // Copied once the values above are in, so later edits to settings leave the defaults as they
  // are.
  defaults = settings;
  descriptor.defaults = &defaults;
}

TestHost::~TestHost() {
  if (sidecar_folder_.empty()) return;
  // The file goes first because rmdir takes an empty folder only. When no sidecar was written,
  // unlink just fails and rmdir still works.
  unlink(rom_sidecar_.c_str());
  rmdir(sidecar_folder_.c_str());
}

// Builds the provider again, so switches set on mods after construction count for this run.
// settings and rom_out keep what the launcher wrote, for the test to read afterwards.
int TestHost::Run(const char *rom_path) {
  descriptor.mod_provider = mods.Provider();
  return recomp_launcher_run_window("Launcher test", &settings, &descriptor, ".", rom_path, rom_out,
                                    sizeof(rom_out));
}

// ---- Label log

namespace {

// One log for the whole process, since the observer is a plain function with no object of its own.
// s_current collects the frame being drawn and s_last holds the one finished before it; an s_frame
// of -1 means no label has been seen yet.
bool s_logging;
int s_frame = -1;
std::vector<Label> s_current, s_last;
std::deque<std::string> s_clicks;
std::string s_watch;
std::function<void()> s_watch_fn;
int s_next_click_frame;
std::function<void(int)> s_frame_hook;

// A new frame began: the one before is complete; click what is due.
void FrameEnded() {
  s_last = s_current;
  s_current.clear();
  if (s_frame_hook) s_frame_hook(s_frame);
  // A click takes effect two frames after its events: the next one waits
  // for a frame drawn after that.
  if (s_clicks.empty() || s_frame < s_next_click_frame) return;
  // Without a current GL window there is nothing to send a click to, so the queue stays as it is.
  SDL_Window *w = SDL_GL_GetCurrentWindow();
  if (!w) return;
  // The last one drawn: a modal's button over the page's of the same name.
  for (auto l = s_last.rbegin(); l != s_last.rend(); ++l)
    if (l->text == s_clicks.front()) {
      // The place logged is the item's top left corner; 8 pixels in from it lands the click on the
      // item.
      launcher_debug_pointer(w, (int)l->x + 8, (int)l->y + 8, 1);
      // At most one click per frame, in queue order: a label not yet shown stays at the front and
      // holds back those behind it. A click sent for frame 10 makes the next one wait until frame
      // 14 is complete.
      s_clicks.pop_front();
      s_next_click_frame = s_frame + 4;
      return;
    }
}

// Called with each text the launcher looks up. The cursor's place at that moment is where the
// window's next item would go, which is taken as the label's place.
void Observe(const char *text) {
  // Texts passed outside a window (a test calling a screen function) have
  // no place.
  if (!s_logging || !ImGui::GetCurrentContext() || !ImGui::GetCurrentContext()->CurrentWindow) return;
  const int frame = ImGui::GetFrameCount();
  // A changed frame number is the sole sign that a frame has ended, so the last frame of a run is
  // not passed to FrameEnded and stays in s_current.
  if (frame != s_frame) {
    if (s_frame >= 0) FrameEnded();
    s_frame = frame;
  }
  const ImVec2 at = ImGui::GetCursorScreenPos();
  s_current.push_back({text, at.x, at.y});
  // Runs in the middle of the frame, each time the text is seen, with the label already in the
  // log.
  if (s_watch_fn && s_watch == text) s_watch_fn();
}

}  // namespace

// Call this before ClickWhenShown and OnEachFrame, because it drops queued clicks and the frame
// hook. A watch set by OnLabel is kept.
void StartLabelLog() {
  s_logging = true;
  s_frame = -1;
  s_current.clear();
  s_last.clear();
  s_clicks.clear();
  s_next_click_frame = 0;
  s_frame_hook = nullptr;
  launcher_i18n_set_observer(Observe);
}

// Stops the logging but clears nothing, so the last labels can still be read after the window has
// closed.
void StopLabelLog() {
  s_logging = false;
  launcher_i18n_set_observer(nullptr);
}

// Between frames s_current still holds the frame just drawn, as it moves to s_last when the next
// frame's first label arrives. Called in mid-frame, this gives the labels drawn so far.
std::vector<Label> LastFrameLabels() { return s_current.empty() ? s_last : s_current; }

bool HasLabel(const std::string &text) {
  for (const Label &l : LastFrameLabels())
    if (l.text == text) return true;
  return false;
}

// Takes the first match, where a queued click takes the last. x and y are left alone when the
// label is missing.
bool FindLabel(const std::string &text, float *x, float *y) {
  for (const Label &l : LastFrameLabels())
    if (l.text == text) {
      *x = l.x;
      *y = l.y;
      return true;
    }
  return false;
}

// There is one watch at a time: a new one replaces the old, and an empty function turns it off.
void OnLabel(const std::string &text, std::function<void()> fn) {
  s_watch = text;
  s_watch_fn = std::move(fn);
}

// Replaces any clicks still waiting instead of adding to them.
void ClickWhenShown(const std::vector<std::string> &labels) { s_clicks.assign(labels.begin(), labels.end()); }

int PendingClicks() { return (int)s_clicks.size(); }

// Holds one hook, called with the finished frame's number before that frame's click is sent.
void OnEachFrame(const std::function<void(int frame)> &hook) { s_frame_hook = hook; }

// ---- Headless frames

HeadlessFrame::HeadlessFrame(float width, float height, const LauncherTheme &t)
    : theme(t), width_(width), height_(height) {
  ImGui::CreateContext();
  ImGuiIO &io = ImGui::GetIO();
  // Keeps ImGui from loading or saving a settings file, so no window layout carries over from one
  // test to another.
  io.IniFilename = nullptr;
  io.DisplaySize = ImVec2(width, height);
  // A fixed step of a sixtieth of a second, so anything timed by ImGui runs the same on a slow
  // machine.
  io.DeltaTime = 1.0f / 60.0f;
  ImFontConfig cfg;
  cfg.SizePixels = theme.font_size;
  io.Fonts->AddFontDefault(&cfg);
  // No renderer backend is set up here to build the font atlas, so it is built by hand before the
  // first NewFrame.
  io.Fonts->Build();
  launcher_apply_style(&theme);
  // The drawing code reads the theme through this global. It points at the member, so the object
  // must stay in place, and two of them must not be alive at once.
  g_th = &theme;
  StartLabelLog();
}

// The observer and the theme pointer are taken away before the context goes, the reverse of how
// they were set up.
HeadlessFrame::~HeadlessFrame() {
  StopLabelLog();
  g_th = nullptr;
  ImGui::DestroyContext();
}

// Render closes the frame and builds its draw data, which nothing here paints; the labels are what
// a test reads.
void HeadlessFrame::Draw(LauncherModel *m) {
  ImGui::GetIO().DisplaySize = ImVec2(width_, height_);
  ImGui::NewFrame();
  draw_ui(m, &theme, width_);
  ImGui::Render();
}

// Wraps body in one bare window over the whole display, for testing a part of a screen that
// expects a window to be open.
void HeadlessFrame::DrawWindow(const std::function<void()> &body) {
  ImGui::GetIO().DisplaySize = ImVec2(width_, height_);
  ImGui::NewFrame();
  ImGui::SetNextWindowPos(ImVec2(0, 0));
  ImGui::SetNextWindowSize(ImVec2(width_, height_));
  ImGui::Begin("##headless", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
  body();
  ImGui::End();
  ImGui::Render();
}

// Opens no window of its own, for a body that begins and ends its own windows.
void HeadlessFrame::DrawFrame(const std::function<void()> &body) {
  ImGui::GetIO().DisplaySize = ImVec2(width_, height_);
  ImGui::NewFrame();
  body();
  ImGui::Render();
}

// ImGui's buttons act on release, so a click takes two frames, one with the button down and one
// with it up. Draw the page once before: ImGui finds the window under the mouse from those of
// earlier frames. The pointer stays at x, y afterwards.
void HeadlessFrame::Click(LauncherModel *m, float x, float y) {
  ImGuiIO &io = ImGui::GetIO();
  io.MousePos = ImVec2(x, y);
  io.MouseDown[0] = true;
  Draw(m);
  io.MouseDown[0] = false;
  Draw(m);
}

}  // namespace launcherhost
