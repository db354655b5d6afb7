// A test host for the launcher window: it runs recomp_launcher_run_window
// with a descriptor the test builds (the SNES profile, a fake mod provider
// and a fake netplay table it can steer), records the labels every frame
// passes through the text hook, and can click a label once it is shown.
// Also a headless frame for the screens: Dear ImGui without a window, so a
// test can draw frames of draw_ui over its own model and click by position.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "launcher/launcher_ng_capi.h"
#include "launcher/launcher_theme.h"

struct LauncherModel;

namespace launcherhost {

// A fake netplay table whose answers the test sets.
struct FakeNetplay {
  int in_lobby = 0;
  int connected = 0;
  int join_result = 0;
  int connect_calls = 0;
  int join_calls = 0;
  // Automatch answers: available, state, pool, seconds queued.
  int automatch_available = 1;
  int automatch_state = 0;
  int automatch_pool = 0;
  int automatch_secs = 0;
  // Room members (latency -1: not measured) and what the room start set.
  struct Member {
    int latency_ms;
    bool local;
  };
  std::vector<Member> members;
  int rollback_set = -1, delay_set = -1, prediction_set = -1, ready_set = -1, start_calls = 0;
  // Room and server chat: the lines served, the answer to a send (0: the
  // line is taken and shown as an own line) and every text sent.
  struct ChatLine {
    std::string name, message_id, account_id, text;
    bool self = false, system = false;
  };
  std::vector<ChatLine> chat, server_chat;
  int chat_send_result = 0;
  std::vector<std::string> chat_sent, server_chat_sent;
  // Runs on the drawing thread each time the room chat is counted (each
  // frame the chat panel draws).
  std::function<void()> on_chat_count;
  // Account: state (2 signed in) and handle.
  int account_state = 0;
  std::string account_handle;
  // Reports (their answer, and each one sent) and the blocked lists sent.
  struct Report {
    std::vector<std::string> message_ids;
    std::string reason, note;
  };
  int report_result = 0;
  std::vector<Report> reports;
  std::vector<std::string> blocks_sent;

  // ---- Lobby browser, host and join, player name, sign-in and automatch
  // Rows served by the list, the players online, and the connection.
  std::vector<RecompLauncherCNetplayLobby> lobbies;
  std::vector<RecompLauncherCNetplayOnlinePlayer> online;
  int connecting = 0;
  int pump_calls = 0, list_requests = 0;
  std::vector<int> scopes_set;
  std::string default_url = "ws://127.0.0.1:1/lobby";
  std::vector<std::string> urls_set, player_names_set;
  // Local addresses (cb_local_address_get) and the single one of cb_local_ip
  // (empty: it fails).
  std::vector<RecompLauncherCNetplayAddress> addresses;
  std::string local_ip;
  // Account: offered flag, answers and calls (state and handle above).
  int account_available = 0;
  std::string account_username, account_error;
  int login_begin_result = 0, login_begin_calls = 0, sign_out_calls = 0, set_handle_result = 0;
  std::vector<std::string> handles_set;
  // Names cb_name_rejected refuses.
  std::vector<std::string> rejected_names;
  // The host layer's last error and the relay-through-ICE answer.
  std::string last_error;
  int relay_via_ice = 0;
  // Room creation and joins: the answers and each call.
  struct Create {
    std::string name, endpoint, password;
    int lan = 0, max_players = 0;
  };
  std::vector<Create> creates;
  int create_result = 0;
  std::string create_endpoint;  // written back into the endpoint when set
  struct Join {
    std::string id, password, bind;
  };
  std::vector<Join> joins;
  // The host layer's limits (0: not offered).
  int create_max_slots_online = 0, create_max_slots_lan = 0;
  // Automatch queues, the offer, and the calls.
  std::vector<RecompLauncherCNetplayRuleset> rulesets;
  int queue_result = 0;
  std::string automatch_error;
  std::vector<std::string> queued;
  bool match_known = true;
  RecompLauncherCNetplayMatchFound match{};
  std::vector<int> accepts;
  // A negotiated launch: pending flag, the record handed out, and clears.
  int launch_pending = 0, clear_launch_calls = 0;
  RecompLauncherCNetplayLaunch launch{};
  void SetUpLobbySlots();
  // Copies text into a row's field, filling it to its last byte when it is
  // that long, as a careless source might.
  template <size_t N>
  static void Fill(char (&field)[N], const std::string &text) {
    memset(field, 0, N);
    memcpy(field, text.data(), text.size() < N ? text.size() : N);
  }
  // ---- The room page. Member rows served in place of `members` when not
  // empty; seats, spectators, swaps, kicks, match settings, the room's mod
  // plan, its transfers and the files its mods need.
  std::vector<RecompLauncherCNetplayMember> room;
  int is_host = 0, max_slots = 0;
  int allow_spectators = 0, max_spectators = 0, spectator_base = 64;
  int move_result = 0, move_self_result = 0, swap_request_result = 0, kick_result = 0;
  std::vector<std::pair<int, int>> moves;  // (from, to)
  std::vector<int> moves_self, swap_requests, kicks;
  bool swap_waiting = false;  // an incoming request from swap_name at swap_from
  std::string swap_name;
  int swap_from = -1, swap_outgoing = 0, swap_clears = 0;
  std::vector<int> swap_answers;
  int delay_get = 4, prediction_get = 6, rollback_get = 1;
  int match_live = 0;
  int lan_announce = 2;  // how the hosted LAN room is announced (2: to the network)
  std::string external_ip, relay_status;
  std::vector<RecompLauncherCNetplayLobbyMod> lobby_mods;
  int mods_missing = 0, can_download = 1, xfer_progress = -1;
  std::string xfer_failed;
  int download_result = 0, download_calls = 0, cancel_calls = 0, push_caps_calls = 0;
  int download_one_result = 0;
  std::vector<int> row_progress, download_one_calls;  // row progress by index (-1 past the end)
  // Empties the room chat slots (a build without lobby chat).
  void DropRoomChat();
  void InstallRoomFakes();
  // ---- Slots this game's host layer leaves empty, filled by
  // InstallConsoleSlots as another console's host layer would: lobby kinds,
  // the multitap-analog setting, the memory-card hand-over and the host in
  // the spectator table; and by InstallLaunchRecordSlot, the launch-record
  // hand-off (each record accepted, or refused with accept_reason).
  int kind_available = 1, kind = 0;
  std::vector<int> kinds_set;
  int multitap_analog = 0;
  std::vector<int> analog_set;
  int cards_allowed = 1, card_toggles = 0;
  std::vector<int> card_offers;  // every value told, each frame
  int host_may_spectate = 0;
  int accept_result = 0;
  std::string accept_reason;
  std::vector<std::string> records;
  void InstallConsoleSlots();
  void InstallLaunchRecordSlot();

  RecompLauncherCNetplayCallbacks table{};
  FakeNetplay();
  int Send(std::vector<ChatLine> *lines, const char *text, bool server);
  int Get(const std::vector<ChatLine> &lines, int32_t i, RecompLauncherCNetplayChatLine *out) const;
};

// A fake mod provider over a list of features (their package, name and
// enabled and hidden words) and of installed packages, with the calls the
// screens made.
struct FakeMods {
  struct Option {
    std::string id, label, value, group;
    uint32_t type = 0;  // 0 boolean, 1 choice, 2 integer, 3 text
    // Integer range and step, the tooltip and the choices (value, label).
    int64_t min = 0, max = 0, step = 0;
    std::string description;
    std::vector<std::pair<std::string, std::string>> choices;
  };
  struct Feature {
    std::string package, name;
    bool enabled = false, hidden = false, camera = false;
    std::string id;  // the name when empty
    std::string group, version, package_name, state;
    bool needs_attention = false;
    // A change of this feature is refused with this text as the error.
    bool refuse = false;
    std::string refusal;
    std::vector<Option> options;
    std::vector<RecompLauncherCModDiagnostic> diagnostics;
    std::vector<RecompLauncherCModResource> resources;
    const std::string &Id() const { return id.empty() ? name : id; }
  };
  // A feature with only its package, name and switches set.
  static Feature MakeFeature(std::string package, std::string name, bool enabled, bool hidden = false,
                             bool camera = false) {
    Feature f;
    f.package = std::move(package);
    f.name = std::move(name);
    f.enabled = enabled;
    f.hidden = hidden;
    f.camera = camera;
    return f;
  }
  struct Package {
    std::string id, name, version = "1.0.0", author, description;
    std::vector<std::string> versions;  // installed; empty: only version
    bool enabled = false, removable = true, needs_attention = false;
    std::string state;
    std::vector<Option> options;
  };
  std::vector<Feature> features;
  std::vector<Package> packages;
  // Packages that failed to load; the two slots are filled only when set.
  bool load_problem_slots = false;
  std::vector<RecompLauncherCModDiagnostic> load_problems;
  // Without it the provider does not support features.
  bool feature_set_option_slot = true;
  int install_result = 1;
  std::vector<std::string> installed, removed, selected;
  std::vector<std::string> enable_calls;  // "package/feature=0|1", in order
  int conceal = 0;
  // The match-clear step: unset leaves the slot empty; otherwise its answer
  // and every ROM path it was asked with.
  std::function<int()> clear_for_match;
  std::vector<std::string> clears;
  // The commit: unset leaves the slot empty; otherwise its answer (run on
  // the worker when async is set) and the error text the provider gives.
  std::function<int()> commit;
  bool async = false;
  std::string error;
  int commit_calls = 0;
  // Option ranges and choices, for the option widgets.
  void InstallRoomFakes();
  RecompLauncherCModProvider table{};
  FakeMods();
  Feature *FindFeature(const char *package_id, const char *feature_id);
  Package *FindPackage(const char *package_id);
  RecompLauncherCModProvider *Provider();
};

class TestHost {
 public:
  // config_path: the descriptor's config.ini (empty: none).
  explicit TestHost(const std::string &config_path = "");
  ~TestHost();
  TestHost(const TestHost &) = delete;
  TestHost &operator=(const TestHost &) = delete;
  RecompLauncherCDescriptor descriptor{};
  RecompLauncherCSettings settings{};
  RecompLauncherCSettings defaults{};
  FakeNetplay netplay;
  FakeMods mods;
  char rom_out[512] = "";
  // One launcher run; its result.
  int Run(const char *rom_path = nullptr);

 private:
  std::string config_path_;
  std::string sidecar_folder_, rom_sidecar_;
};

// One label and where the cursor stood when it passed the text hook.
struct Label {
  std::string text;
  float x = 0, y = 0;
};

// Starts recording (and forgets what was recorded before).
void StartLabelLog();
void StopLabelLog();
// The labels of the last whole frame (of the last frame, after a run).
std::vector<Label> LastFrameLabels();
bool HasLabel(const std::string &text);
// Runs fn on the drawing thread each time a label of that text passes the
// hook (one watch at a time; empty fn stops it).
void OnLabel(const std::string &text, std::function<void()> fn);
// Clicks, in the launcher window, each label in turn once it has been shown
// (the last one of that text in the frame), with SDL mouse events at the
// label's position.
void ClickWhenShown(const std::vector<std::string> &labels);
int PendingClicks();
// Runs hook at the start of each drawn frame of the launcher window (after
// the last frame's labels are complete), with the frame's number; an empty
// hook stops it. StartLabelLog clears it.
void OnEachFrame(const std::function<void(int frame)> &hook);

// Dear ImGui frames of draw_ui without a window (width x height), in the
// theme given.
class HeadlessFrame {
 public:
  HeadlessFrame(float width, float height, const LauncherTheme &theme);
  ~HeadlessFrame();
  void Draw(LauncherModel *m);
  // One frame holding a single window of the frame's size at (0, 0), with
  // body drawn inside it: a panel drawn alone at a chosen width. Item
  // rectangles can be read back inside body.
  void DrawWindow(const std::function<void()> &body);
  // One bare frame: body draws its own windows.
  void DrawFrame(const std::function<void()> &body);
  // Presses and releases the left button at (x, y) over the next two frames.
  void Click(LauncherModel *m, float x, float y);
  LauncherTheme theme;
  void Resize(float width, float height) {
    width_ = width;
    height_ = height;
  }

 private:
  float width_, height_;
};

// The label's position in the last frame; false when it was not drawn.
bool FindLabel(const std::string &text, float *x, float *y);

}  // namespace launcherhost
