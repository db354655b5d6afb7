// The netplay lobby screens: UDP port probes and endpoint texts, the host
// layer's error texts and local addresses, the lobby browser and its network
// settings file, the host, join, name, mode, sign-in and automatch screens,
// and the pick-up of a negotiated launch. Drawn headless over a fake netplay
// table, in the test host's window under Xvfb, and in the setup program.
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <functional>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_imgui_netplay.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_screens.h"
#include "launcher/launcher_udp_port.h"
#include "launcher/recomp_emoji.h"
#include "launcher/recomp_moderation.h"
#include "launcher_test_util.h"
#include "support/launcher_test_host.h"
#include "support/netplay_peers.h"
#include "support/rebuilt_program.h"
#include "support/test_paths.h"

namespace {

using launcherhost::FakeNetplay;
using launcherhost::FindLabel;
using launcherhost::HasLabel;
using launcherhost::HeadlessFrame;
using launchertest::HeldPorts;
using launchertest::InChild;
using launchertest::ReadFile;
using launchertest::ScopedCwd;
using launchertest::ScopedEnv;
using launchertest::TempDir;
using launchertest::WriteFile;

// ---- Port probes and endpoint texts

TEST(UdpPort, ProbesStopAtTheLastPortAndSkipHeldOnes) {
  // The valid range is 1 to 65535, so these two calls sit just past each end. The probe answers 0
  // for them as it does for a busy port, so a caller needs no range check of its own.
  EXPECT_EQ(launcher_udp_port_available(0), 0);
  EXPECT_EQ(launcher_udp_port_available(65536), 0);
  {
    HeldPorts held;
    ASSERT_TRUE(held.Hold(65534));
    ASSERT_TRUE(held.Hold(65535));
    // Only 65534 and 65535 are tried: both busy, none found.
    EXPECT_EQ(launcher_udp_find_free_port(65534, 32), -1);
  }
  // A held port is passed over; a count of 0 means 32. The ports are
  // free ones, not the game's own (another program may hold those).
  const int first = netplay_test::FreeLoopbackPortRun(33);
  // The run is 33 ports long because the last check in the next block expects the search to end on
  // first + 32. With first = 40000 the ports used are 40000 to 40032.
  ASSERT_GT(first, 0) << "no 33 free ports in a row on this machine";
  {
    HeldPorts held;
    ASSERT_TRUE(held.Hold(first));
    // The search begins at the given port itself, not after it: with the first port held, a count
    // of 32 or 0 gives its neighbour, while a count of 1 tries just the held port and gives -1.
    EXPECT_EQ(launcher_udp_find_free_port(first, 32), first + 1);
    EXPECT_EQ(launcher_udp_find_free_port(first, 0), first + 1);
    EXPECT_EQ(launcher_udp_find_free_port(first, 1), -1);
    // Holds the rest of the default span. With first = 40000, ports 40000 to 40031 are now busy,
    // so a count of 0 (32 tries) fails, and a count of 33 reaches one port further and finds
    // 40032.
    for (int p = first + 1; p < first + 32; p++) ASSERT_TRUE(held.Hold(p));
    EXPECT_EQ(launcher_udp_find_free_port(first, 0), -1);
    EXPECT_EQ(launcher_udp_find_free_port(first, 33), first + 32);
  }
  // A start outside the range means 7777, held here or by another program
  // on this machine (the game's own LAN room, say).
  HeldPorts held;
  ASSERT_TRUE(held.Hold(7777));
  // The result is measured here and not assumed to be 7778, since another program may hold that
  // one as well. The starts 0 and 65536 must then lead to the same port as a start of 7777.
  const int after_7777 = launcher_udp_find_free_port(7777, 32);
  EXPECT_NE(after_7777, 7777);
  EXPECT_EQ(launcher_udp_find_free_port(0, 32), after_7777);
  EXPECT_EQ(launcher_udp_find_free_port(65536, 32), after_7777);
  EXPECT_EQ(launcher_udp_find_free_port(7777, 1), -1);
}

// The port is the number after the last colon, which is why "a:b:8000" gives 8000. A leading space
// and trailing letters are tolerated ("host: 9000x" gives 9000). A missing, zero, negative or too
// large number, an empty text and a null pointer all give 7777.
TEST(UdpPort, EndpointPortFallsBackTo7777) {
  const struct {
    const char *text;
    int port;
  } kCases[] = {{"127.0.0.1:7790", 7790}, {"127.0.0.1:0", 7777},  {"127.0.0.1:70000", 7777}, {"127.0.0.1:", 7777},
                {"127.0.0.1", 7777},      {"", 7777},             {nullptr, 7777},           {"a:b:8000", 8000},
                {"host: 9000x", 9000},    {"h:-5", 7777}};
  for (const auto &c : kCases) EXPECT_EQ(launcher_endpoint_port(c.text), c.port) << (c.text ? c.text : "(null)");
}

TEST(UdpPort, EndpointSetPortKeepsTheHostPart) {
  const struct {
    const char *text;
    size_t size;
    int port, result;
    const char *want;
  } kCases[] = {
      {":7777", 96, 7790, 0, "0.0.0.0:7790"},
      {"127.0.1.5", 96, 7790, 0, "127.0.1.5:7790"},
      {"127.0.0.2:7777", 96, 7778, 0, "127.0.0.2:7778"},
      {"", 96, 7790, 0, "0.0.0.0:7790"},
      {"127.0.0.2:7777", 96, 0, -1, "127.0.0.2:7777"},
      {"127.0.0.2:7777", 3, 7778, -1, "127.0.0.2:7777"},
      {"127.0.0.2:7777", 13, 7778, -1, "127.0.0.2:77"},
  };
  for (const auto &c : kCases) {
    // The buffer really has 96 bytes whatever size the row states, so the rows with sizes 3 and 13
    // try the limit without overrunning anything.
    char buf[96];
    snprintf(buf, sizeof(buf), "%s", c.text);
    EXPECT_EQ(launcher_endpoint_set_port(buf, c.size, c.port), c.result) << c.text;
    EXPECT_STREQ(buf, c.want) << c.text;
  }
  EXPECT_EQ(launcher_endpoint_set_port(nullptr, 96, 7777), -1);
}

TEST(UdpPort, GuestBindNeedsSixteenBytesAndAFreePort) {
  char buf[64];
  EXPECT_EQ(launcher_udp_prepare_guest_bind(buf, 15), -1);
  EXPECT_EQ(launcher_udp_prepare_guest_bind(nullptr, 64), -1);
  ASSERT_EQ(launcher_udp_prepare_guest_bind(buf, 16), 0);
  const int port = launcher_endpoint_port(buf);
  EXPECT_EQ(std::string(buf).substr(0, 8), "0.0.0.0:");
  EXPECT_GE(port, 7778);
  EXPECT_LE(port, 7809);
  HeldPorts held;
  // With the whole guest span held there is nothing left to offer, and the call fails instead of
  // going on past 7809. The join tests further down use the same span to bring about their "no
  // free port" message.
  for (int p = 7778; p <= 7809; p++) ASSERT_TRUE(held.Hold(p));
  EXPECT_EQ(launcher_udp_prepare_guest_bind(buf, sizeof(buf)), -1);
}

// ---- Screens drawn headless

// A model over the test host's fake table, in a 1100 x 880 frame, in a
// folder of its own (the network settings file is written there).
struct Screens {
  // Members are built in this order and destroyed in reverse. The folder must exist before the
  // working directory moves into it, and must still exist when the working directory moves back.
  // The tests rely on this for relative paths such as "saves/netplay/network settings".
  TempDir dir;
  ScopedCwd cwd{dir.path()};
  launcherhost::TestHost host;
  std::unique_ptr<LauncherModel> m = launchertest::NewModel();
  HeadlessFrame frame{1100, 880, launcher_theme_by_name(nullptr)};
  // An empty player name makes the name prompt appear on the first lobby page, which some tests
  // want. The others take "Ann", so no prompt covers the page they look at.
  explicit Screens(const char *player = "Ann") {
    // The lobby screens keep some state outside the model, so a new model alone does not start
    // them afresh. It is reset here and again in the destructor, so that nothing passes from one
    // test to the next.
    np_netplay_screens_reset();
    snprintf(host.settings.player_name, sizeof(host.settings.player_name), "%s", player);
    Init();
  }
  ~Screens() {
    np_netplay_screens_reset();
    // Tests of waiting times fix the interface clock at a chosen second. This undoes it, so that a
    // fixed time does not leak into a later test.
    launcher_ui_clock_set(-1);
  }
  // Tests call this a second time after they change the fake table's default URL, the settings
  // file or the environment, because the model made in the constructor was set up with the earlier
  // values. It starts on the lobby browser in mode 2, the online page; mode 1 is the LAN page.
  void Init() {
    launcher_model_init(m.get(), &host.settings, &host.descriptor, nullptr);
    m->netplay_mode = 2;
    m->view = kLauncherViewLobbyBrowser;
  }
  // Tests ask for two or three frames after they open a dialog, because a popup asked for in one
  // frame may need another before it is laid out and its labels can be found and clicked.
  void Draw(int frames = 1) {
    for (int i = 0; i < frames; i++) frame.Draw(m.get());
  }
  // Runs an action inside a frame, as the screens do.
  void Act(const std::function<void()> &fn) { frame.DrawWindow(fn); }
  // Clicks the first label of that text drawn in the last frame.
  bool ClickFirst(const std::string &label) {
    // The position found is the label's top left corner. The click goes 8 pixels in from it on
    // both axes, so that it lands on the item and not on its edge.
    float x = 0, y = 0;
    if (!FindLabel(label, &x, &y)) return false;
    frame.Click(m.get(), x + 8, y + 8);
    return true;
  }
  // Clicks the last label of that text drawn in the last frame.
  bool Click(const std::string &label) {
    // Keeps overwriting the position, so the last match wins. A dialog is drawn after the page
    // beneath it, and its button often repeats a text of the page: "Join Direct" is both the
    // page's button and the dialog's, and "Join" is also a column header.
    float x = -1, y = -1;
    for (const launcherhost::Label &l : launcherhost::LastFrameLabels())
      if (l.text == label) x = l.x, y = l.y;
    // -1 stands for "not found". The callers assert on the result, so a button that was not drawn
    // fails the test at that place and not later through a missing effect.
    if (x < 0) return false;
    frame.Click(m.get(), x + 8, y + 8);
    return true;
  }
};

// Starts from a zeroed record, so spectators, the match flag and the approximate latency are off
// unless a test sets them. One player of two leaves a seat free, which the join tests need, since
// a full room is refused.
RecompLauncherCNetplayLobby Row(const std::string &id, const std::string &name, int password = 0, int latency = 40) {
  RecompLauncherCNetplayLobby row = {};
  FakeNetplay::Fill(row.lobby_id, id);
  FakeNetplay::Fill(row.display_name, name);
  row.player_count = 1;
  row.max_players = 2;
  row.has_password = password;
  row.latency_ms = latency;
  return row;
}

TEST(NetplayErrors, EveryCodeReachesTheStatusLine) {
  // The relay texts are taken from the model's own function and not written out, so this test
  // checks that the status line shows that text with the right flag, not its wording. The flag
  // picks between the two relay_unavailable rows.
  const std::string relay = launcher_model_relay_error_text("relay_unavailable", 0);
  const std::string relay_ice = launcher_model_relay_error_text("relay_unavailable", 1);
  // The last part of the table covers the odd inputs. "cooldown" has a fixed text unless the
  // matchmaking error gives a reason, which then replaces it. "Cooldown" with a capital is not
  // recognised and falls through to "Lobby error: ". The code full of percent signs must come out
  // unchanged, so it may not be used as a format string.
  const struct {
    const char *code, *automatch_error;
    int via_ice;
    std::string status;
  } kCases[] = {
      {"password_invalid", "", 0, "That password can't be used. Use a shorter one without control characters."},
      {"need_players", "", 0, "Need two players before starting."},
      {"missing_endpoints", "", 0, "Peer connection info missing \xE2\x80\x94 have guests rejoin, then retry Play."},
      {"relay_unavailable", "", 0, relay},
      {"relay_unavailable", "", 1, relay_ice},
      {"ice_not_connected", "", 0, launcher_model_relay_error_text("ice_not_connected", 0)},
      {"host_slot_fixed", "", 0, "Host stays in seat 1. Rearrange guests among the other seats."},
      {"not_host", "", 0, "Only the host can start the match."},
      {"not_all_ready", "", 0, "Lobby server is outdated (ready gate). Retry Play, or redeploy dunmere main."},
      {"connect_timeout_ice", "", 0,
       "Online connection timed out. Allow the game through your firewall, then rejoin and retry."},
      {"connect_timeout_lan", "", 0,
       "LAN connection timed out. Check the address, firewall, and that both players are still in the lobby."},
      {"peer_disconnected", "", 0, "The other player stopped responding. Rejoin to retry."},
      {"transport_unavailable", "", 0, "Online transport could not start. This build must include ICE/NAT traversal."},
      {"netplay_start_failed", "", 0, "Netplay could not start. Check the log and retry."},
      {"disc_mismatch", "", 0,
       "Disc dump does not match the host (TOC / tracks). Mount the same supported .cue dump."},
      {"version_mismatch", "", 0, "Game version does not match the lobby."},
      {"game_mismatch", "", 0, "This lobby is for a different game."},
      {"peer_needs_mods", "", 0,
       "Cannot start yet: a player is missing mods this lobby uses. Open Mods to see who, or turn the mod off."},
      {"peer_not_ready", "", 0, "Cannot start yet: a player has not selected their copy of the game."},
      {"local_not_ready", "", 0, "Cannot start yet: select your copy of the game first."},
      {"peer_needs_files", "", 0,
       "Cannot start yet: a player has not selected the files this lobby's mods need (a ROM of another game)."},
      {"lobby_not_secure", "", 0,
       "Cannot start: this lobby is reached over plain ws://, which would show the players' match keys. Use a wss:// "
       "lobby."},
      {"need_mods", "", 0,
       "This lobby needs mods you do not have. Open Mods to see which, install them, then join again."},
      {"mod_offer_too_large", "", 0, "Too many mods installed to announce to the lobby. Remove some and try again."},
      {"cooldown", "", 0, "Cooldown For Declining"},
      {"cooldown", "Wait 30 s", 0, "Matchmaking: Wait 30 s"},
      {"Cooldown", "Wait 30 s", 0, "Lobby error: Cooldown"},
      {"%s%s%n", "", 0, "Lobby error: %s%s%n"},
      {"server_said_no", "", 0, "Lobby error: server_said_no"},
      {"lan_guest_version", "", 0,
       "A player with a different version of the game's LAN play tried to join. Both players need the same version."},
      {"lan_start_unkeyed", "", 0,
       "The LAN host started a match without a match key, which this version does not play. Both players need the "
       "same version."},
      {"lan_kicked", "", 0, "The host removed you from the LAN room."},
      {"lan_room_closed", "", 0, "The host closed the LAN room."},
  };
  // One set of screens serves the whole table, so a case also has to overwrite what the one before
  // it left. For that reason the three inputs are set anew each time, the empty ones included.
  Screens s;
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.code);
    // The status line is 160 bytes with its terminator, so longer sentences are compared by their
    // first 159 characters, both in the model and on the page.
    const std::string status = c.status.substr(0, 159);  // the status line's size
    s.host.netplay.last_error = c.code;
    s.host.netplay.automatch_error = c.automatch_error;
    s.host.netplay.relay_via_ice = c.via_ice;
    s.Draw();
    EXPECT_EQ(s.m->netplay_status, status);
    EXPECT_TRUE(HasLabel(status));
    // Showing an error also takes it from the host layer. If it stayed there, the next frame would
    // report it again and overwrite whatever status had come since.
    EXPECT_EQ(s.host.netplay.last_error, "");  // cleared
  }
  // A long code is cut to the status line.
  s.host.netplay.last_error = std::string(400, 'x');
  s.Draw();
  // "Lobby error: " takes 13 of the 159 characters, which leaves room for 146 of the 400 letters.
  EXPECT_EQ(std::string(s.m->netplay_status), "Lobby error: " + std::string(159 - 13, 'x'));
}

// The codes a lobby server or the host layer really leaves: each reads as
// a sentence, never as the raw code.
TEST(NetplayErrors, RawCodesOfTheServerAndTheHostLayerAreExplained) {
  // The wording of these is left open. Checked is only the form of the sentence, so a text may be
  // reworded without touching this test, but a code that loses its text falls back to "Lobby
  // error: " and fails.
  const char *const kCodes[] = {
      "not_in_lobby", "already_in_lobby", "no_such_lobby", "lobby_full", "bad_password", "bad_slot", "seat_taken",
      "no_swap", "join_too_large", "lan_rejoin_failed", "lan_rejoin_timeout", "lan_rejoin_refused",
      "lan_two_seats_only", "mod_set_mismatch", "mods_unsupported", "unsupported_session_variant",
      "host_spectates_unsupported", "not_in_seat_table",
  };
  Screens s;
  for (const char *code : kCodes) {
    SCOPED_TRACE(code);
    s.host.netplay.last_error = code;
    s.Draw();
    const std::string status = s.m->netplay_status;
    EXPECT_FALSE(status.empty());
    EXPECT_EQ(status.find("Lobby error"), std::string::npos) << status;
    // A sentence that quotes the raw code would pass the fallback check above, so the code itself
    // is looked for as well.
    EXPECT_EQ(status.find(code), std::string::npos) << status;
    EXPECT_EQ(status.back(), '.') << status;
  }
}

// The empty player name opens the name prompt first. The rejected lobby name then asks for the
// host dialog, recognised here by its "Advertised IP Address" field. That request must be kept
// until the prompt closes, not dropped and not drawn over it.
TEST(NetplayErrors, AModalAskedForWhileAnotherIsOpenWaitsForIt) {
  Screens s("");
  s.Draw(2);
  ASSERT_TRUE(HasLabel("Player Name"));
  s.host.netplay.last_error = "lobby_name_rejected";
  s.Draw(3);
  EXPECT_TRUE(HasLabel("Player Name"));
  EXPECT_FALSE(HasLabel("Advertised IP Address"));
  // Writes to the model's edit buffer directly in place of typing. The frame after it lets the
  // dialog see the new text before Save is clicked.
  snprintf(s.m->player_name_edit, sizeof(s.m->player_name_edit), "Ann");
  s.Draw();
  ASSERT_TRUE(s.Click("Save"));
  s.Draw(2);
  EXPECT_FALSE(HasLabel("Player Name"));
  EXPECT_TRUE(HasLabel("Advertised IP Address"));
}

// A refused player name is emptied in the model and in the settings, so it cannot be sent again
// from either copy, and the prompt returns with the reason. A refused lobby name opens the host
// dialog instead, since that is where it can be changed.
TEST(NetplayErrors, NameRejectionsReopenTheirModals) {
  {
    // This set of screens ends with its block, before the next one is built. The two would
    // otherwise share the state the screens keep outside the model.
    Screens s;
    s.host.netplay.last_error = "name_rejected";
    s.Draw(3);
    EXPECT_STREQ(s.m->player_name, "");
    EXPECT_STREQ(s.m->settings.player_name, "");
    EXPECT_EQ(s.m->player_name_modal_open, 1);
    EXPECT_TRUE(HasLabel("Player Name"));
    EXPECT_TRUE(HasLabel("That name can't be used. Please pick another one."));
  }
  Screens t;
  t.host.netplay.last_error = "lobby_name_rejected";
  t.Draw(3);
  EXPECT_EQ(t.m->host_lobby_open, 1);
  EXPECT_TRUE(HasLabel("Advertised IP Address"));
  EXPECT_TRUE(HasLabel("That lobby name can't be used. Please rename the lobby."));
}

RecompLauncherCNetplayAddress Address(const std::string &address, const std::string &ifname) {
  RecompLauncherCNetplayAddress a = {};
  FakeNetplay::Fill(a.address, address);
  FakeNetplay::Fill(a.ifname, ifname);
  return a;
}

TEST(NetplayAddresses, ListedOnceWithAFallbackAndAPlaceholder) {
  Screens s;
  FakeNetplay &n = s.host.netplay;
  n.addresses = {Address("127.0.0.5", "eth0"), Address("127.0.0.5", "eth0:1"), Address("", "lo"),
                 Address("127.0.1.9", "wlan0")};
  np_refresh_host_ip(s.m.get());
  ASSERT_EQ(s.m->local_address_count, 2);
  EXPECT_STREQ(s.m->local_addresses[1].address, "127.0.1.9");
  EXPECT_STREQ(s.m->local_address, "127.0.0.5");
  // A preferred address that is listed wins; one no longer listed gives row 0.
  snprintf(s.m->preferred_ip, sizeof(s.m->preferred_ip), "127.0.1.9");
  np_refresh_host_ip(s.m.get());
  EXPECT_STREQ(s.m->local_address, "127.0.1.9");
  snprintf(s.m->preferred_ip, sizeof(s.m->preferred_ip), "127.16.0.1");
  np_refresh_host_ip(s.m.get());
  EXPECT_STREQ(s.m->local_address, "127.0.0.5");
  EXPECT_STREQ(s.m->preferred_ip, "127.0.0.5");
  // Only cb_local_ip answers.
  n.addresses.clear();
  // With an empty list the single address from the callback becomes a list of one, under the
  // made-up interface name "Local network", and is also taken as the preferred address.
  n.local_ip = "127.1.1.1";
  np_refresh_host_ip(s.m.get());
  ASSERT_EQ(s.m->local_address_count, 1);
  EXPECT_STREQ(s.m->local_addresses[0].ifname, "Local network");
  EXPECT_STREQ(s.m->local_address, "127.1.1.1");
  // Nothing: a placeholder, the preferred address untouched.
  n.local_ip.clear();
  np_refresh_host_ip(s.m.get());
  EXPECT_EQ(s.m->local_address_count, 0);
  EXPECT_STREQ(s.m->local_address, "Unavailable");
  // The preference survives a moment without a network, so the player's choice is back in use once
  // addresses can be read again. Hence "Unavailable" is put in the shown address alone.
  EXPECT_STREQ(s.m->preferred_ip, "127.1.1.1");
  // An address filled to its last byte stays inside its field.
  n.addresses = {Address(std::string(80, '1'), std::string(80, 'e'))};
  np_refresh_host_ip(s.m.get());
  // The field has 64 bytes, so 80 characters are cut to 63 and a terminator. strlen would run on
  // into the next field if that last byte were not kept.
  EXPECT_EQ(strlen(s.m->local_address), 63u);
}

// ---- Lobby browser

TEST(LobbyBrowser, PlayersPanelNeedsAWideRegionOnline) {
  // Four cases around the limit: the panel appears for 880 pixels in mode 2 alone. One pixel less
  // hides it, and so does the LAN page at any of the two widths.
  for (float width : {879.0f, 880.0f}) {
    for (int mode : {1, 2}) {
      Screens s;
      s.m->netplay_mode = mode;
      const float pad = ImGui::GetStyle().WindowPadding.x;
      // The window loses its padding on both sides before the page gets its region, so the padding
      // is added here twice. The region is measured again inside the frame, and the test stops if
      // it is not exactly the width meant.
      s.frame.Resize(width + 2 * pad, 880);
      float region = 0;
      s.frame.DrawWindow([&] {
        region = ImGui::GetContentRegionAvail().x;
        draw_lobby_browser(s.m.get(), &s.frame.theme);
      });
      ASSERT_FLOAT_EQ(region, width);
      EXPECT_EQ(HasLabel("PLAYERS ONLINE"), width >= 880 && mode == 2) << width << " " << mode;
      // Drawing the page also tells the host layer which lobbies to look for, with the same
      // numbers as the mode: 1 for LAN, 2 for online.
      EXPECT_EQ(s.host.netplay.scopes_set.back(), mode);
    }
  }
}

TEST(LobbyBrowser, DoubleClickOnALockedRowOpensThePasswordPrompt) {
  Screens s;
  s.host.netplay.lobbies = {Row("abc", "Open room"), Row("def", "Secret room", 1)};
  s.Draw(2);
  float x = 0, y = 0;
  ASSERT_TRUE(FindLabel("Secret room  [locked]", &x, &y));
  // The first click selects the row and opens nothing. The second, on the same spot right after
  // it, makes the double click. The room is locked, so that opens the prompt and no join goes out
  // before a password has been given.
  s.frame.Click(s.m.get(), x + 40, y + 4);
  EXPECT_EQ(s.m->netplay_selection, 1);
  EXPECT_FALSE(HasLabel("Join Lobby"));
  s.frame.Click(s.m.get(), x + 40, y + 4);
  s.Draw(2);
  EXPECT_EQ(s.m->join_lobby_open, 1);
  EXPECT_TRUE(HasLabel("Join Lobby"));
  EXPECT_TRUE(s.host.netplay.joins.empty());
}

TEST(LobbyBrowser, BlockListIsSentAgainAfterAReconnection) {
  Screens s;
  FakeNetplay &n = s.host.netplay;
  n.connected = 1;
  // Three frames on one connection send the list once. After the drop, two frames on the new
  // connection add exactly one more, so sending hangs on the change to connected and not on
  // drawing.
  s.Draw(3);
  EXPECT_EQ(n.blocks_sent.size(), 1u);
  n.connected = 0;
  s.Draw();
  n.connected = 1;
  s.Draw(2);
  EXPECT_EQ(n.blocks_sent.size(), 2u);
}

// The status follows the connection from frame to frame. While an attempt is running the page must
// not start another. Once it has ended with no connection, the waiting text has to give way to a
// failure, or the player would wait for nothing.
TEST(LobbyBrowser, ConnectingTurnsIntoCouldNotReachWithoutAConnection) {
  Screens s;
  FakeNetplay &n = s.host.netplay;
  n.connecting = 1;
  s.Draw();
  EXPECT_EQ(n.connect_calls, 0);  // already connecting
  EXPECT_STREQ(s.m->netplay_status, "Connecting to lobby server\xE2\x80\xA6");
  n.connecting = 0;
  s.Draw();
  EXPECT_STREQ(s.m->netplay_status, "Could not reach lobby server.");
  EXPECT_EQ(n.list_requests, 1);  // once per visit
  // Two frames were drawn and the name was handed over once, so drawing again does not repeat it.
  EXPECT_EQ(n.player_names_set, std::vector<std::string>{"Ann"});
}

// A LAN room shows its players by their names: the LAN page hands the
// player's name to the host layer as the online page does.
TEST(LobbyBrowser, TheLanPageGivesTheHostLayerThePlayersName) {
  Screens s;
  FakeNetplay &n = s.host.netplay;
  s.m->netplay_mode = 1;
  s.Draw();
  EXPECT_EQ(n.connect_calls, 0);  // no lobby server on the LAN page
  EXPECT_EQ(n.player_names_set, std::vector<std::string>{"Ann"});
}

// Without a name there is nothing to show to other players, so leaving the prompt by Cancel also
// leaves the lobby page. The prompt counts as open again on the next visit, since the name is
// still empty.
TEST(LobbyBrowser, FirstVisitPromptsForANameOnceAndCancelGoesHome) {
  Screens s("");
  s.Draw(2);
  EXPECT_TRUE(HasLabel("Player Name"));
  ASSERT_TRUE(s.Click("Cancel"));
  EXPECT_EQ(s.m->view, kLauncherViewHome);
  EXPECT_EQ(s.m->player_name_modal_open, 0);
  // Offered again on the next visit.
  s.m->view = kLauncherViewLobbyBrowser;
  s.Draw(2);
  EXPECT_EQ(s.m->player_name_modal_open, 1);
}

RecompLauncherCNetplayOnlinePlayer Player(const std::string &name, const std::string &account, int self, int in_lobby,
                                          int hosting) {
  RecompLauncherCNetplayOnlinePlayer p = {};
  FakeNetplay::Fill(p.name, name);
  FakeNetplay::Fill(p.account, account);
  p.is_self = self;
  p.in_lobby = in_lobby;
  p.hosting = hosting;
  return p;
}

TEST(LobbyBrowser, PlayersOnlineSkipBlockedPlayersAndMarkIgnoredOnes) {
  Screens s;
  recomp_moderation_load(s.dir.path().c_str());
  // The last argument is the level: 2 blocks a player, who then vanishes from the list; 1 ignores
  // a player, who stays in it with a mark; 0 removes the entry.
  recomp_moderation_set("acc-bob", "Bob", 2);
  recomp_moderation_set("acc-cy", "Cy", 1);
  s.host.netplay.online = {Player("Ann", "acc-ann", 1, 0, 0), Player("Bob", "acc-bob", 0, 1, 0),
                           Player("Cy", "acc-cy", 0, 1, 1)};
  s.Draw();
  EXPECT_TRUE(HasLabel("(you)"));
  EXPECT_TRUE(HasLabel("Browsing"));
  EXPECT_TRUE(HasLabel("(ignored)"));
  EXPECT_TRUE(HasLabel("Hosting"));
  // Bob is the one player whose row would read "In lobby". Ann is in no lobby and reads
  // "Browsing", and Cy is in a lobby but also hosts, which takes precedence and reads "Hosting".
  // So the missing label shows that Bob's row is gone.
  EXPECT_FALSE(HasLabel("In lobby"));  // Bob is blocked
  recomp_moderation_set("acc-bob", nullptr, 0);
  s.Draw();
  EXPECT_TRUE(HasLabel("In lobby"));
  recomp_moderation_set("acc-cy", nullptr, 0);
  // The moderation list is not part of the screens, so the test takes out both entries it made and
  // checks that none is left.
  EXPECT_EQ(recomp_moderation_count(), 0);
  // A server that lists nobody (not even this player) does not say who is
  // online: no count is shown, nor that nobody is.
  s.host.netplay.online.clear();
  s.Draw();
  EXPECT_TRUE(HasLabel("Not connected to the lobby server."));
  s.host.netplay.connected = 1;
  s.Draw();
  EXPECT_TRUE(HasLabel("This lobby server does not list who is online."));
  // An empty list from a connected server is ambiguous, and a bare "0" or "Nobody else is online"
  // would claim more than is known.
  EXPECT_FALSE(HasLabel("0"));
  EXPECT_FALSE(HasLabel("Nobody else is online for this game."));
}

TEST(LobbyBrowser, RowsShowSpectatorsMatchesAndJoinFromTheirButton) {
  Screens s;
  RecompLauncherCNetplayLobby row = Row("abc", "Open room");
  row.allow_spectators = 1;
  row.max_spectators = 4;
  row.spectator_count = 1;
  // A running match marks the row but does not lock it: the room still has a seat, and its button
  // still joins.
  row.in_match = 1;
  s.host.netplay.lobbies = {row};
  s.Draw(2);
  EXPECT_TRUE(HasLabel("1/4"));
  EXPECT_TRUE(HasLabel("[In match / Em partida]"));
  EXPECT_FALSE(HasLabel("No"));
  ASSERT_TRUE(s.Click("Join"));  // the row's button, after the column header
  ASSERT_EQ(s.host.netplay.joins.size(), 1u);
  EXPECT_EQ(s.host.netplay.joins[0].id, "abc");
  // The permission flag stays on while the number of places goes to 0. The column must read "No"
  // from the number alone, not "0/0" or the like.
  s.host.netplay.lobbies[0].max_spectators = 0;
  s.Draw();
  EXPECT_TRUE(HasLabel("No"));
  s.host.netplay.lobbies.clear();
  s.Draw();
  EXPECT_TRUE(HasLabel("No lobbies yet - host one."));
}

// A room whose seats are all taken, with no spectator's place free, shows
// "Full" where the Join button stands, and is not joined from the list.
TEST(LobbyBrowser, AFullRoomOffersNoJoin) {
  // The rows cover a free seat, a full room, a room with more players than seats, a full room with
  // a spectator's place (1 of 4), one with those taken too (4 of 4), and a room that gives 0 as
  // its size. A size of 0 means unknown, so that room stays open to join.
  const struct {
    int players, max, allow_spectators, spectators, max_spectators;
    bool join;
  } kCases[] = {
      {1, 2, 0, 0, 0, true}, {2, 2, 0, 0, 0, false}, {3, 2, 0, 0, 0, false},
      {2, 2, 1, 1, 4, true}, {2, 2, 1, 4, 4, false}, {1, 0, 0, 0, 0, true},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.players << "/" << c.max << " spectators " << c.spectators << "/"
                                    << c.max_spectators << (c.allow_spectators ? " allowed" : ""));
    Screens s;
    RecompLauncherCNetplayLobby row = Row("lan:127.0.0.2:7777", "LAN room");
    row.player_count = c.players;
    row.max_players = c.max;
    row.allow_spectators = c.allow_spectators;
    row.spectator_count = c.spectators;
    row.max_spectators = c.max_spectators;
    s.host.netplay.lobbies = {row};
    s.Draw(2);
    int joins = 0;
    // HasLabel cannot tell the header "Join" from the button of the same text, so the labels are
    // counted: two when the row has a button, one when "Full" stands in its place.
    for (const launcherhost::Label &l : launcherhost::LastFrameLabels()) joins += l.text == "Join";
    EXPECT_EQ(joins, c.join ? 2 : 1) << "the column's header, and the row's button";
    EXPECT_EQ(HasLabel("Full"), !c.join);
    s.m->netplay_selection = 0;
    // Calls the join directly, past the button. A full room must be refused there too, because a
    // selected row can be joined by other roads than its button.
    s.Act([&] { np_join_selected(s.m.get()); });
    EXPECT_EQ(s.host.netplay.joins.size(), c.join ? 1u : 0u);
    if (!c.join) {
      EXPECT_STREQ(s.m->netplay_status, "That room is full.");
    }
  }
}

TEST(LobbyBrowser, CountryFlagsNeedTwoLetters) {
  Screens s;
  // What a flag looks like depends on the machine: a picture when an emoji backend or flag image
  // is there, otherwise the text "[DE]". The test works out which one to expect so that it holds
  // on both.
  const bool emoji = recomp_emoji_backend_available() || recomp_emoji_flags_has('D', 'E');
  for (const char *code : {"de", "DE", "d1", "d", "deu", ""}) {
    SCOPED_TRACE(code);
    // The cursor's movement tells whether something was drawn at all, whichever form it took. A
    // code that is refused must leave the cursor where it was, so the text after it does not
    // shift.
    float moved = 0;
    s.frame.DrawWindow([&] {
      const float x = ImGui::GetCursorPosX();
      np_draw_country_flag(&s.frame.theme, code);
      moved = ImGui::GetCursorPosX() - x;
    });
    // Of the six codes just "de" and "DE" count as drawn: "d1" has a digit, and the rest are not
    // two characters long. Lower case is raised, so both give the same "[DE]".
    const bool drawn = strlen(code) == 2 && code[1] != '1';
    EXPECT_EQ(moved > 0, drawn);
    EXPECT_EQ(HasLabel("[DE]"), drawn && !emoji);
  }
}

TEST(NetworkSettings, TheModalSavesTheUrlAndConnects) {
  // Unset for the length of the test, because a lobby URL in the tester's own environment would
  // win over the saved one and change the result.
  hostenv::ScopedEnv no_lobby_env("RNET_LOBBY_URL", nullptr);
  Screens s;
  s.Draw(2);
  ASSERT_TRUE(s.Click("Network Settings"));
  s.Draw(2);
  EXPECT_STREQ(s.m->netplay_server_url, "ws://127.0.0.1:1/lobby");  // the current URL
  snprintf(s.m->netplay_server_url, sizeof(s.m->netplay_server_url), "ws://127.0.0.1:2/other");
  // The page has already tried to connect while it was drawn, so Save is judged by one more call
  // than before and not by a total.
  const int connects = s.host.netplay.connect_calls;
  ASSERT_TRUE(s.Click("Save"));
  EXPECT_EQ(s.host.netplay.urls_set.back(), "ws://127.0.0.1:2/other");
  EXPECT_EQ(s.host.netplay.connect_calls, connects + 1);
  EXPECT_EQ(s.m->network_settings_open, 0);
  // The first 33 characters are the whole lobby_url line with its line end. The lines after it
  // hold the address and port, which depend on other settings and are not compared here.
  EXPECT_EQ(ReadFile("saves/netplay/network settings").substr(0, 33), "lobby_url=ws://127.0.0.1:2/other\n");
}

TEST(NetworkSettings, ReadOnceAndWrittenWhole) {
  hostenv::ScopedEnv no_lobby_env("RNET_LOBBY_URL", nullptr);
  Screens s;
  // The file mixes good and bad lines. The first URL ends in a carriage return that must be
  // stripped; the empty one after it does not replace it. The line without "=", the key with a
  // space before "=" (9999) and the overlong line without "=" are passed over, so the port stays
  // 7790.
  WriteFile("saves/netplay/network settings",
            "lobby_url=ws://127.0.0.1:5/first\r\nlobby_url=\nnoequals\npreferred_ip=127.0.0.9\n"
            "preferred_port=7790\npreferred_port =9999\nlobby_url" +
                std::string(400, 'x') + "\n");
  s.Draw();
  EXPECT_STREQ(s.m->netplay_server_url, "ws://127.0.0.1:5/first");
  EXPECT_STREQ(s.m->host_port, "7790");
  EXPECT_EQ(s.host.netplay.urls_set, std::vector<std::string>{"ws://127.0.0.1:5/first"});
  // The file's address is kept as the preferred one while no address is found.
  EXPECT_STREQ(s.m->preferred_ip, "127.0.0.9");
  EXPECT_STREQ(s.m->local_address, "Unavailable");
  s.Draw();
  // A second frame hands over no URL again: the file is read on the first frame and not on each
  // one, so later edits in the model are not overwritten from disk.
  EXPECT_EQ(s.host.netplay.urls_set.size(), 1u);
  np_save_network_settings(s.m.get());
  // Saving rewrites the file from the model's values. The lines that were not understood are
  // dropped, and the carriage return is gone.
  EXPECT_EQ(ReadFile("saves/netplay/network settings"),
            "lobby_url=ws://127.0.0.1:5/first\npreferred_ip=127.0.0.9\npreferred_port=7790\n");
  // Written through a new file put in place whole: a second name of the old
  // file keeps the old content.
  ASSERT_EQ(link("saves/netplay/network settings", "old settings"), 0);
  // The hard link made above names the same file data. If saving wrote into the file in place, the
  // link would show port 7000 as well. It still shows 7790, so a new file took over the name, and
  // a save cut short cannot leave a half-written one.
  snprintf(s.m->host_port, sizeof(s.m->host_port), "7000");
  np_save_network_settings(s.m.get());
  EXPECT_NE(ReadFile("saves/netplay/network settings").find("preferred_port=7000\n"), std::string::npos);
  EXPECT_NE(ReadFile("old settings").find("preferred_port=7790\n"), std::string::npos);
}

// The file keeps what the player chose: hosting a room (which saves the
// address and port) writes no lobby URL the player never saved, so the
// built-in one is not made the player's; an address that stands in while
// none is known is not written either.
TEST(NetworkSettings, HostingWritesOnlyWhatThePlayerChose) {
  hostenv::ScopedEnv no_lobby_env("RNET_LOBBY_URL", nullptr);
  Screens s;
  s.host.netplay.default_url = "wss://placeholder.invalid/ws";
  s.host.netplay.addresses = {Address("127.0.0.1", "lo")};
  // The model took its URL from the table when it was first set up, so it is set up again after
  // the table's default has changed.
  s.Init();
  s.Draw();
  EXPECT_STREQ(s.m->netplay_server_url, "wss://placeholder.invalid/ws");
  s.m->host_is_lan = 1;
  s.m->host_lobby_open = 1;
  // A free port: a LAN room is refused on one another program holds.
  const std::string port = std::to_string(netplay_test::FreeLoopbackPorts(1).at(0));
  snprintf(s.m->host_port, sizeof(s.m->host_port), "%s", port.c_str());
  s.Draw(2);
  ASSERT_TRUE(s.Click("Create Lobby"));
  ASSERT_EQ(s.host.netplay.creates.size(), 1u) << "port " << port;
  // The dialog shows the built-in URL, yet the line in the file stays empty. If it were written, a
  // later change of the built-in URL would not reach a player who had just hosted a room once.
  EXPECT_EQ(ReadFile("saves/netplay/network settings"),
            "lobby_url=\npreferred_ip=127.0.0.1\npreferred_port=" + port + "\n");
  snprintf(s.m->preferred_ip, sizeof(s.m->preferred_ip), "%s", "");
  // Puts the model in the state of a machine without an address. "Unavailable" is a text for the
  // page; in the file it would be read back as a preferred address.
  snprintf(s.m->local_address, sizeof(s.m->local_address), "Unavailable");
  np_save_network_settings(s.m.get());
  EXPECT_EQ(ReadFile("saves/netplay/network settings"), "lobby_url=\npreferred_ip=\npreferred_port=" + port + "\n");
}

// A lobby named by RNET_LOBBY_URL wins over the saved one, which stays the
// player's choice in the file.
TEST(NetworkSettings, TheEnvironmentsLobbyWinsOverTheSavedOne) {
  hostenv::ScopedEnv lobby_env("RNET_LOBBY_URL", "ws://127.0.0.1:7/env");
  Screens s;
  // The fake table is given the same URL as the variable, standing for a table that already uses
  // the environment's lobby. What is tested is that the saved URL does not replace it.
  s.host.netplay.default_url = "ws://127.0.0.1:7/env";
  WriteFile("saves/netplay/network settings", "lobby_url=ws://127.0.0.1:5/saved\n");
  s.Init();
  s.Draw();
  // No URL was handed to the table, so the saved one was read but not put in use. It is still
  // written back below, since saving must not lose the player's choice.
  EXPECT_TRUE(s.host.netplay.urls_set.empty());
  np_save_network_settings(s.m.get());
  EXPECT_EQ(ReadFile("saves/netplay/network settings").substr(0, 33), "lobby_url=ws://127.0.0.1:5/saved\n");
}

// While RNET_LOBBY_URL is set the Network Settings dialog edits the saved
// lobby URL, not the environment's, and says that the environment's wins;
// Save and Cancel keep the environment's URL out of the file and the table.
TEST(NetworkSettings, WhileTheEnvironmentNamesALobbyTheDialogEditsTheSavedOne) {
  const std::string kNote =
      "RNET_LOBBY_URL is set: the game uses ws://127.0.0.1:7/env while it is set. The URL saved here is used when it "
      "is not.";
  // The columns are the file before, the URL the dialog shows, the text typed before Save (null
  // for none) and the start of the file after. The third file has no URL, so the dialog must be
  // empty and not offer the environment's as if the player had saved it.
  const struct {
    const char *file, *shown, *typed, *written;
  } kCases[] = {
      {"lobby_url=ws://127.0.0.1:5/saved\n", "ws://127.0.0.1:5/saved", nullptr, "lobby_url=ws://127.0.0.1:5/saved\n"},
      {"lobby_url=ws://127.0.0.1:5/saved\n", "ws://127.0.0.1:5/saved", "ws://127.0.0.1:6/typed",
       "lobby_url=ws://127.0.0.1:6/typed\n"},
      {"preferred_port=7790\n", "", "ws://127.0.0.1:6/typed", "lobby_url=ws://127.0.0.1:6/typed\n"},
  };
  hostenv::ScopedEnv lobby_env("RNET_LOBBY_URL", "ws://127.0.0.1:7/env");
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.file) + (c.typed ? c.typed : ""));
    Screens s;
    s.host.netplay.default_url = "ws://127.0.0.1:7/env";
    WriteFile("saves/netplay/network settings", c.file);
    s.Init();
    s.Draw(2);
    ASSERT_TRUE(s.Click("Network Settings"));
    s.Draw(2);
    EXPECT_STREQ(s.m->netplay_server_url, c.shown);
    EXPECT_TRUE(HasLabel(kNote));
    // Cancel puts the saved URL back, not the environment's.
    snprintf(s.m->netplay_server_url, sizeof(s.m->netplay_server_url), "ws://127.0.0.1:8/dropped");
    ASSERT_TRUE(s.Click("Cancel"));
    // Text that was typed and then dropped must not stay in the model, because another save, such
    // as the one made when a room is hosted, would write it to the file.
    EXPECT_STREQ(s.m->netplay_server_url, c.shown);
    s.Draw(2);
    ASSERT_TRUE(s.Click("Network Settings"));
    s.Draw(2);
    if (c.typed) snprintf(s.m->netplay_server_url, sizeof(s.m->netplay_server_url), "%s", c.typed);
    ASSERT_TRUE(s.Click("Save"));
    EXPECT_EQ(s.m->network_settings_open, 0);
    // Compares as many characters as the expected line has, its line end included. A URL that was
    // merely lengthened would therefore not pass.
    EXPECT_EQ(ReadFile("saves/netplay/network settings").substr(0, strlen(c.written)), c.written);
    // Neither opening the dialog, nor Cancel, nor Save may hand a URL to the table while the
    // variable is set.
    EXPECT_TRUE(s.host.netplay.urls_set.empty()) << "the environment's lobby stays in use";
  }
}

// The address and port typed into Join Direct are there the next time the
// launcher opens (after a match, a new process reads the file).
TEST(NetworkSettings, JoinDirectKeepsTheTypedAddressAndPort) {
  Screens d;
  d.m->join_direct_open = 1;
  snprintf(d.m->direct_address, sizeof(d.m->direct_address), "127.0.0.4");
  snprintf(d.m->direct_port, sizeof(d.m->direct_port), "7801");
  d.Draw(2);
  // The dialog says which hosts the lobby list hears of: those on a private
  // address (the others are listed on their own computer only).
  bool told = false;
  // The sentence is part of a longer label, and HasLabel looks for a whole one, so the labels are
  // searched for it here.
  for (const launcherhost::Label &l : launcherhost::LastFrameLabels())
    told = told || l.text.find("hosts on a private address (10.x, 172.16-31.x, 192.168.x) announce their rooms on the "
                               "local network by UDP broadcast; other rooms are listed only on their own computer") !=
                       std::string::npos;
  EXPECT_TRUE(told);
  // Clicks the last such label, the dialog's button, and not the page's button that opens the
  // dialog.
  ASSERT_TRUE(d.Click("Join Direct"));
  // A second model stands in for the next start of the launcher. It reports 7777 before the file
  // is read and 7801 after, so the typed values did come from the file and not from the first
  // model.
  auto fresh = launchertest::NewModel();
  launcher_model_init(fresh.get(), &d.host.settings, &d.host.descriptor, nullptr);
  EXPECT_STREQ(fresh->direct_port, "7777");
  ASSERT_TRUE(np_load_network_settings(fresh.get()));
  EXPECT_STREQ(fresh->direct_address, "127.0.0.4");
  EXPECT_STREQ(fresh->direct_port, "7801");
}

// Why the last match ended shows on the pages it came back to, until the
// player joins or hosts a room or leaves the netplay pages.
TEST(LobbyBrowser, TheMatchEndedBannerStaysOnlyOnThePagesItCameBackTo) {
  Screens s;
  s.host.netplay.lobbies = {Row("lan:127.0.0.2:7777", "LAN room")};
  // Puts the reason into the model by hand, as if a match had just ended. It is used twice,
  // because going to the home page clears it in between.
  const auto back = [&] { snprintf(s.m->match_end_reason, sizeof(s.m->match_end_reason), "The host left."); };
  back();
  s.Draw();
  EXPECT_TRUE(HasLabel("Match ended: The host left."));
  // The room page belongs to the netplay pages, so moving there keeps the reason. Moving home
  // clears it, and so does a join from the list.
  launcher_model_set_view(s.m.get(), kLauncherViewRoom);
  EXPECT_STREQ(s.m->match_end_reason, "The host left.");
  launcher_model_set_view(s.m.get(), kLauncherViewHome);
  EXPECT_STREQ(s.m->match_end_reason, "");
  back();
  launcher_model_set_view(s.m.get(), kLauncherViewLobbyBrowser);
  s.Draw();
  s.m->netplay_selection = 0;
  s.Act([&] { np_join_selected(s.m.get()); });
  EXPECT_STREQ(s.m->match_end_reason, "");
}

// ---- Host and join

struct HostModal : Screens {
  explicit HostModal(bool lan) {
    // Set before the first frame, because without an address the dialog shows a placeholder and
    // its Create button is disabled.
    host.netplay.addresses = {Address("127.0.0.1", "lo")};
    m->netplay_mode = lan ? 1 : 2;
    // Draws the page once before the dialog is asked for, so that what the page does on a first
    // visit is over and cannot change the fields a test fills in afterwards.
    Draw();
    m->host_is_lan = lan;
    m->host_lobby_open = 1;
    Draw(2);
  }
};

TEST(HostLobby, AHeldPortMovesAnOnlineRoomAndRefusesALanRoom) {
  // Two free ports in a row: the first is held here, the room moves to the
  // second.
  const int first = netplay_test::FreeLoopbackPortRun(2);
  ASSERT_GT(first, 0) << "no two free ports in a row on this machine";
  const std::string held_port = std::to_string(first), next_port = std::to_string(first + 1);
  HeldPorts held;
  ASSERT_TRUE(held.Hold(first));
  {
    HostModal h(false);
    snprintf(h.m->lobby_title, sizeof(h.m->lobby_title), "%s", "");
    snprintf(h.m->host_port, sizeof(h.m->host_port), "%s", held_port.c_str());
    ASSERT_TRUE(h.Click("Create Lobby"));
    ASSERT_EQ(h.host.netplay.creates.size(), 1u);
    // The online room moved to the next port by itself. The new number is in the endpoint sent
    // out, in the dialog's field and in the saved file, so the three agree and the next room
    // starts from the port that worked.
    EXPECT_EQ(h.host.netplay.creates[0].endpoint, "127.0.0.1:" + next_port);
    // The title was emptied before Create, so the room gets this fixed name and not an empty one.
    EXPECT_EQ(h.host.netplay.creates[0].name, "Netplay Lobby");
    EXPECT_EQ(h.host.netplay.creates[0].lan, 0);
    EXPECT_EQ(h.m->host_port, next_port);
    EXPECT_EQ(h.m->host_lobby_open, 0);
    EXPECT_EQ(h.m->lan_room, 1);  // no lobby connection
    EXPECT_NE(ReadFile("saves/netplay/network settings").find("preferred_port=" + next_port + "\n"), std::string::npos);
  }
  const std::string refused = "Port " + held_port + " is already in use. Choose a different port for this LAN lobby.";
  // The same held port on the LAN page. Here guests may be typing that number in by hand, so it is
  // not changed silently: nothing is created, and the dialog stays open with the reason.
  HostModal h(true);
  snprintf(h.m->host_port, sizeof(h.m->host_port), "%s", held_port.c_str());
  ASSERT_TRUE(h.Click("Create Lobby"));
  h.Draw();
  EXPECT_TRUE(h.host.netplay.creates.empty());
  EXPECT_TRUE(HasLabel(refused));
  EXPECT_EQ(h.m->host_lobby_open, 1);
  // Cancel clears the line.
  ASSERT_TRUE(h.Click("Cancel"));
  h.m->host_lobby_open = 1;
  h.Draw(2);
  EXPECT_FALSE(HasLabel(refused));
}

TEST(HostLobby, BadPortTextsDisableCreateAndJoinDirect) {
  // The good text names a free port (another program may hold 7777).
  const std::string good = std::to_string(netplay_test::FreeLoopbackPorts(1).at(0));
  // The port field is stricter than the endpoint parser tested above: "12a" is refused here as a
  // whole, while "9000x" in an endpoint still counts as 9000.
  for (const std::string &port : {std::string("65536"), std::string("0"), std::string("12a"), std::string(), good}) {
    SCOPED_TRACE(port);
    HostModal h(true);
    snprintf(h.m->host_port, sizeof(h.m->host_port), "%s", port.c_str());
    h.Draw();
    // A disabled button is still drawn, so the click finds its label in each case. What tells the
    // cases apart is the number of rooms created after it.
    ASSERT_TRUE(h.Click("Create Lobby"));
    EXPECT_EQ(h.host.netplay.creates.size(), port == good ? 1u : 0u);
  }
  for (const std::string &port : {std::string("65536"), std::string("0"), std::string("12a"), std::string(), good}) {
    SCOPED_TRACE(port);
    Screens d;
    d.m->netplay_mode = 1;
    d.m->join_direct_open = 1;
    snprintf(d.m->direct_port, sizeof(d.m->direct_port), "%s", port.c_str());
    d.Draw(2);
    ASSERT_TRUE(d.Click("Join Direct"));
    EXPECT_EQ(d.host.netplay.joins.size(), port == good ? 1u : 0u);
  }
  // An address placeholder disables Create too.
  HostModal h(false);
  snprintf(h.m->local_address, sizeof(h.m->local_address), "Unavailable");
  // The frame lets the button take up the placeholder before it is clicked. The port is left as it
  // was, so the address alone is what disables it.
  h.Draw();
  ASSERT_TRUE(h.Click("Create Lobby"));
  EXPECT_TRUE(h.host.netplay.creates.empty());
}

TEST(HostLobby, MaxPlayersFollowTheRoomLimits) {
  // Two limits apply, one for online rooms and one for LAN rooms. An online limit of 0 means the
  // game has no larger rooms, which comes to 2 players. The second case shows the LAN limit
  // winning while the hint still names the larger online one.
  const struct {
    int online, lan;
    bool host_lan;
    std::vector<std::string> hints;
  } kCases[] = {
      {0, 0, false, {"(this game is 2-player)"}},
      {4, 2, true, {"(LAN / Direct IP rooms are 2-player)", "Host online for up to 4 players."}},
      {4, 2, false, {}},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.online);
    Screens s;
    s.host.netplay.create_max_slots_online = c.online;
    s.host.netplay.create_max_slots_lan = c.lan;
    s.host.netplay.addresses = {Address("127.0.0.1", "lo")};
    s.Draw();
    // Nine is above the limits in the table, so the value read at the end must come from the
    // clamp: 2 for the first two cases and 4 for the online room.
    s.m->host_max_players = 9;
    s.m->host_is_lan = c.host_lan;
    s.m->host_lobby_open = 1;
    s.Draw(2);
    for (const std::string &hint : c.hints) EXPECT_TRUE(HasLabel(hint)) << hint;
    if (c.hints.empty()) {
      EXPECT_FALSE(HasLabel("(this game is 2-player)"));
      EXPECT_FALSE(HasLabel("Host online for up to 4 players."));
    }
    // The choice is clamped to the limit.
    EXPECT_EQ(s.m->host_max_players, c.online == 0 || c.host_lan ? 2 : 4);
  }
}

// The LAN seat count beside the combo is shown whole: it wraps inside the
// modal instead of running out of it (cut, it read "(LAN / Direct IP room").
TEST(HostLobby, TheLanSeatCountIsShownWithinTheModal) {
  Screens s;
  s.host.netplay.create_max_slots_online = 5;
  s.host.netplay.create_max_slots_lan = 2;
  s.host.netplay.addresses = {Address("127.0.0.1", "lo")};
  s.Draw();
  s.m->host_is_lan = 1;
  s.m->host_lobby_open = 1;
  // A dialog sizes itself by what it held in the frame before, so a third frame is drawn to let
  // its size settle before it is measured.
  s.Draw(3);
  const std::string hint = "(LAN / Direct IP rooms are 2-player)";
  float x = 0, y = 0;
  ASSERT_TRUE(FindLabel(hint, &x, &y));
  EXPECT_TRUE(HasLabel("Host online for up to 5 players."));
  ImGuiWindow *modal = ImGui::FindWindowByName("Host Lobby");
  ASSERT_NE(modal, nullptr);
  // Makes sure that the case is a real one: from where the hint starts, its text on one line would
  // pass the right edge. Without this the check below could hold with no wrapping at all.
  ASSERT_GT(x + ImGui::CalcTextSize(hint.c_str()).x, modal->WorkRect.Max.x) << "on one line the hint would not fit";
  // Nothing drawn in the modal reaches past the width it has.
  EXPECT_LE(modal->ContentSize.x, modal->WorkRect.GetWidth() + 0.5f);
}

TEST(HostLobby, LobbyTypeFixesThePlayerCount) {
  const std::string kStandard = "Standard \xE2\x80\x94 1 console, 2 players";
  const std::string kLink = "PSX-Link \xE2\x80\x94 2 consoles, 4 players";
  // The slots column says whether the table has the console functions at all, and the available
  // column whether they offer lobby types now. Without either one the combo is hidden and the
  // chosen 3 players stay. With both, the type decides: 2 for one console, 4 for two, whatever was
  // chosen before.
  const struct {
    const char *name;
    bool slots;
    int available, kind;
    std::string preview, hint;
    int players;
  } kCases[] = {
      {"standard", true, 1, 0, kStandard, "(one console seats 2)", 2},
      {"two consoles", true, 1, 1, kLink, "(set by lobby type)", 4},
      {"kinds not offered", true, 0, 1, "", "", 3},
      {"this game's table", false, 1, 1, "", "", 3},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    Screens s;
    FakeNetplay &n = s.host.netplay;
    if (c.slots) n.InstallConsoleSlots();
    n.kind_available = c.available;
    n.kind = c.kind;
    n.create_max_slots_online = 4;
    n.addresses = {Address("127.0.0.1", "lo")};
    s.Draw();
    snprintf(s.m->host_port, sizeof(s.m->host_port), "7791");
    // Three is a count that neither lobby type gives, so a 2 or a 4 later on can only have come
    // from the type.
    s.m->host_max_players = 3;
    s.m->host_lobby_open = 1;
    s.Draw(2);
    EXPECT_EQ(HasLabel("Lobby Type"), !c.preview.empty());
    if (!c.preview.empty()) EXPECT_TRUE(HasLabel(c.preview));
    EXPECT_EQ(HasLabel("P1/P2 on console A, P3/P4 on console B"), c.kind == 1 && !c.preview.empty());
    if (!c.hint.empty()) EXPECT_TRUE(HasLabel(c.hint));
    EXPECT_EQ(s.m->host_max_players, c.players);
    ASSERT_TRUE(s.Click("Create Lobby"));
    ASSERT_EQ(n.creates.size(), 1u);
    // The room is created with the count from the lobby type, so the dialog and the request cannot
    // disagree.
    EXPECT_EQ(n.creates[0].max_players, c.players);
  }
  // Choosing the other kind sets it through the table.
  Screens s;
  FakeNetplay &n = s.host.netplay;
  n.InstallConsoleSlots();
  n.create_max_slots_online = 4;
  n.addresses = {Address("127.0.0.1", "lo")};
  s.Draw();
  s.m->host_lobby_open = 1;
  s.Draw(2);
  // The first click opens the combo by its preview, and the frame after it draws the list. The
  // choice goes out through the table once, and the count follows it to 4.
  ASSERT_TRUE(s.Click(kStandard));  // the combo's preview
  s.Draw();
  ASSERT_TRUE(s.Click(kLink));  // its item
  s.Draw(2);
  EXPECT_EQ(n.kinds_set, std::vector<int>{1});
  EXPECT_TRUE(HasLabel("(set by lobby type)"));
  EXPECT_EQ(s.m->host_max_players, 4);
}

TEST(HostLobby, RefusalsStayInTheModal) {
  // The first two rows are answers from the table, so one attempt is counted. In the third the
  // name filter refuses "Ann's Lobby", the default title for the player Ann, before anything is
  // sent, so no attempt is counted.
  const struct {
    int result;
    std::string rejected, line;
  } kCases[] = {
      {-4, "", "No free UDP port near 7791. Try again."},
      {-1, "", "Could not create lobby."},
      {0, "Ann's Lobby", "That lobby name can't be used. Please rename the lobby."},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.line);
    HostModal h(false);
    h.host.netplay.create_result = c.result;
    if (!c.rejected.empty()) h.host.netplay.rejected_names = {c.rejected};
    snprintf(h.m->host_port, sizeof(h.m->host_port), "7791");
    h.Draw();
    ASSERT_TRUE(h.Click("Create Lobby"));
    h.Draw();
    EXPECT_TRUE(HasLabel(c.line));
    EXPECT_EQ(h.m->host_lobby_open, 1);
    EXPECT_EQ(h.host.netplay.creates.size(), c.rejected.empty() ? 1u : 0u);
  }
}

TEST(JoinPaths, EveryJoinNeedsAFreeGuestPort) {
  HeldPorts held;
  // Holds the full guest span, 7778 to 7809, so that preparing a guest's bind address must fail.
  // The three roads into a room are then tried one by one, and none may send a join without a
  // port.
  for (int p = 7778; p <= 7809; p++) ASSERT_TRUE(held.Hold(p));
  const std::string kNoPort = "No free UDP port near 7778. Try again.";
  {
    // A row of the list.
    Screens s;
    s.host.netplay.lobbies = {Row("abc", "Open room"), Row("def", "Secret room", 1)};
    s.Draw();
    s.m->netplay_selection = 0;
    s.Act([&] { np_join_selected(s.m.get()); });
    EXPECT_EQ(s.m->netplay_status, kNoPort);
    // The password prompt.
    s.m->netplay_selection = 1;
    s.Act([&] { np_join_selected(s.m.get()); });
    EXPECT_EQ(s.m->join_lobby_open, 1);
    // Emptied because the row joined before has left the same text there. What is read after the
    // click must come from the password prompt.
    s.m->netplay_status[0] = 0;
    s.Draw(2);
    ASSERT_TRUE(s.Click("Join"));
    EXPECT_EQ(s.m->netplay_status, kNoPort);
    EXPECT_TRUE(s.host.netplay.joins.empty());
  }
  // Join Direct.
  Screens d;
  d.m->netplay_mode = 1;
  d.m->join_direct_open = 1;
  d.Draw(2);
  ASSERT_TRUE(d.Click("Join Direct"));
  EXPECT_EQ(d.m->netplay_status, kNoPort);
  EXPECT_TRUE(d.host.netplay.joins.empty());
}

// What a LAN or Direct IP join says when the host did not answer in time.
const char kNoAnswer[] =
    "The host did not answer in time. Try again; if it keeps failing, check the address and port, and that the "
    "host's room is still open.";

TEST(JoinPaths, JoinsNameTheRoomAndItsSize) {
  {
  Screens s;
  FakeNetplay &n = s.host.netplay;
  RecompLauncherCNetplayLobby lan = Row("lan:127.0.0.2:7777", "LAN room");
  // A LAN room that does not state its size. The size of the room then falls back to the table's
  // LAN limit, set to 3 below so that it differs from the usual 2.
  lan.max_players = 0;
  n.lobbies = {Row("abc", "Online room"), lan, Row("def", "Locked", 1)};
  n.create_max_slots_lan = 3;
  s.Draw();
  const struct {
    int row, result;
    const char *status;
    int lan;
    const char *endpoint;
  } kCases[] = {
      {0, 0, "", 0, ""},
      {1, 0, "", 1, "127.0.0.2:7777"},
      {1, -3, kNoAnswer, 0, ""},
      {1, -5, "The host runs a different version of the game's LAN play. Both players need the same version.", 0, ""},
      {0, -1, "Could not join lobby.", 0, ""},
  };
  for (const auto &c : kCases) {
    n.join_result = c.result;
    s.m->netplay_selection = c.row;
    // These are emptied before each join, so the values read afterwards belong to this join and
    // are not left over from an earlier success.
    s.m->netplay_status[0] = 0;
    s.m->lan_room = 0;
    s.m->lan_room_endpoint[0] = 0;
    s.Act([&] { np_join_selected(s.m.get()); });
    EXPECT_STREQ(s.m->netplay_status, c.status);
    EXPECT_EQ(s.m->lan_room, c.lan);
    EXPECT_STREQ(s.m->lan_room_endpoint, c.endpoint);
    EXPECT_EQ(n.joins.back().password, "");
    // A guest binds to all its interfaces on a port from the guest span. The port itself is not
    // compared, since it depends on what is free on the machine.
    EXPECT_EQ(n.joins.back().bind.substr(0, 8), "0.0.0.0:");
  }
  // The 3 comes from the successful LAN join, the second case. The last case tried a two-player
  // room and failed, and the size did not change to 2, so a failed join does not touch it.
  EXPECT_EQ(s.m->room_size, 3);
  // The password prompt passes the password; a wrong one keeps it open.
  n.join_result = -2;
  s.m->netplay_selection = 2;
  // The row says that it is locked, so this opens the prompt and sends nothing. The join with the
  // password follows from the click on "Join".
  s.Act([&] { np_join_selected(s.m.get()); });
  snprintf(s.m->join_password, sizeof(s.m->join_password), "hunter2");
  s.Draw(2);
  ASSERT_TRUE(s.Click("Join"));
  EXPECT_EQ(n.joins.back().id, "def");
  EXPECT_EQ(n.joins.back().password, "hunter2");
  EXPECT_STREQ(s.m->netplay_status, "Incorrect password.");
  EXPECT_EQ(s.m->join_lobby_open, 1);
  }
  // Join Direct names a LAN room by its address. A host that does not
  // answer in time is said to be so (no firewall is blamed), and the same
  // join can be tried again at once.
  Screens d;
  d.host.netplay.create_max_slots_lan = 4;
  d.m->join_direct_open = 1;
  snprintf(d.m->direct_address, sizeof(d.m->direct_address), "127.0.0.3");
  snprintf(d.m->direct_port, sizeof(d.m->direct_port), "7800");
  snprintf(d.m->join_password, sizeof(d.m->join_password), "pw");
  d.host.netplay.join_result = -3;
  d.Draw(2);
  ASSERT_TRUE(d.Click("Join Direct"));
  EXPECT_STREQ(d.m->netplay_status, kNoAnswer);
  EXPECT_EQ(d.m->join_direct_open, 1);
  d.host.netplay.join_result = 0;
  d.Draw(2);
  // After a failure the same button reads "Try Again" and the dialog has kept its fields. The loop
  // below checks that both attempts sent the same address and password.
  ASSERT_TRUE(d.Click("Try Again"));
  ASSERT_EQ(d.host.netplay.joins.size(), 2u);
  for (const auto &j : d.host.netplay.joins) {
    EXPECT_EQ(j.id, "lan:127.0.0.3:7800");
    EXPECT_EQ(j.password, "pw");
  }
  EXPECT_EQ(d.m->lan_room, 1);
  EXPECT_STREQ(d.m->lan_room_endpoint, "127.0.0.3:7800");
  // There is no list row to take a size from when joining by address, so the table's LAN limit of
  // 4 is used.
  EXPECT_EQ(d.m->room_size, 4);
  EXPECT_EQ(d.m->join_direct_open, 0);
}

// A room that refuses a join for its password (-2) is told apart by what
// the player sent: no password means the room needs one, a password it
// refused is a wrong one. A row that did not say it is locked opens the
// password prompt.
TEST(JoinPaths, AMissingAndAWrongPasswordReadApart) {
  const std::string kNeeds = "This lobby needs a password.", kWrong = "Incorrect password.";
  // The answer is the same -2 in all five cases. Just the password sent decides the text, on
  // whichever road the join was made: the prompt, the address dialog or the row itself.
  const struct {
    const char *road, *password;
    std::string status;
  } kCases[] = {
      {"Join Lobby", "", kNeeds},  {"Join Lobby", "hunter2", kWrong},   {"Join Direct", "", kNeeds},
      {"Join Direct", "hunter2", kWrong}, {"row", "", kNeeds},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(std::string(c.road) + " with \"" + c.password + "\"");
    Screens s;
    FakeNetplay &n = s.host.netplay;
    n.lobbies = {Row("lan:127.0.0.2:7777", "LAN room")};
    n.join_result = -2;
    s.Draw();
    // The password prompt joins the selected row, so a row has to be selected even when the prompt
    // is opened by hand. The address dialog does not use it.
    s.m->netplay_selection = 0;
    snprintf(s.m->join_password, sizeof(s.m->join_password), "%s", c.password);
    if (std::string(c.road) == "row") {
      s.Act([&] { np_join_selected(s.m.get()); });
      EXPECT_EQ(s.m->join_lobby_open, 1) << "the password prompt opens";
    } else {
      (std::string(c.road) == "Join Lobby" ? s.m->join_lobby_open : s.m->join_direct_open) = 1;
      s.Draw(2);
      ASSERT_TRUE(s.Click(std::string(c.road) == "Join Lobby" ? "Join" : "Join Direct"));
    }
    ASSERT_EQ(n.joins.size(), 1u);
    EXPECT_EQ(n.joins[0].password, c.password);
    EXPECT_EQ(s.m->netplay_status, c.status);
    // Two more frames show that the text is still on the page, and that drawing it again does not
    // clear it or replace it with a connection status.
    s.Draw(2);
    EXPECT_TRUE(HasLabel(c.status));
  }
}

// The lobby server refuses a join for its password later, with one code
// for a missing and a wrong password: the text follows what the join sent,
// and a join without one opens the password prompt.
TEST(JoinPaths, TheLobbyServersPasswordRefusalReadsByWhatTheJoinSent) {
  Screens s;
  FakeNetplay &n = s.host.netplay;
  n.lobbies = {Row("room-7", "Online room")};
  s.Draw();
  s.m->netplay_selection = 0;
  s.Act([&] { np_join_selected(s.m.get()); });
  ASSERT_EQ(n.joins.size(), 1u);
  EXPECT_EQ(n.joins[0].password, "");
  // The join itself was accepted and the refusal comes afterwards as an error code, the way a
  // server's answer arrives. The screens must therefore remember whether the last join carried a
  // password.
  n.last_error = "bad_password";
  s.Draw(2);
  EXPECT_STREQ(s.m->netplay_status, "This lobby needs a password.");
  EXPECT_EQ(s.m->join_lobby_open, 1) << "the password prompt opens";
  snprintf(s.m->join_password, sizeof(s.m->join_password), "hunter2");
  s.Draw(2);
  ASSERT_TRUE(s.Click("Join"));
  ASSERT_EQ(n.joins.size(), 2u);
  EXPECT_EQ(n.joins[1].password, "hunter2");
  // The code was cleared when it was first shown, so it is set again. It is the same code as
  // before, and the text differs because this join did carry a password.
  n.last_error = "bad_password";
  s.Draw(2);
  EXPECT_STREQ(s.m->netplay_status, "Incorrect password.");
  EXPECT_TRUE(HasLabel("Incorrect password."));
}

// ---- Mode, sign-in and name

const char kLanText[] =
    "Play with someone on your network, or connect straight to an address they give you. No account, no lobby server.";
const char kOnlineSignIn[] =
    "Find players on the lobby server. Sign in with Discord so your name is yours across sessions.";

TEST(NetplayMode, CardWidthFollowsTheRegion) {
  // The two widths stand on either side of the limit at which the cards change from 435 to 420
  // pixels.
  for (float width : {900.0f, 901.0f}) {
    Screens s;
    s.m->view = kLauncherViewNetplayMode;
    s.frame.Resize(width + 2 * ImGui::GetStyle().WindowPadding.x, 880);
    s.frame.DrawWindow([&] { draw_netplay_mode_page(s.m.get(), &s.frame.theme); });
    float lx = 0, ly = 0, ox = 0, oy = 0;
    ASSERT_TRUE(FindLabel(kLanText, &lx, &ly));
    ASSERT_TRUE(FindLabel("Find players on the lobby server. This server does not offer sign-in, so you will play as "
                          "a guest.",
                          &ox, &oy));
    // The texts sit at the same place within their cards, so the distance between them is one card
    // and the gap of 24. At 900 that is 459 - 24 = 435. The equal heights below show that the
    // cards stand side by side.
    EXPECT_FLOAT_EQ(ox - lx - 24, width == 900 ? 435 : 420);
    EXPECT_FLOAT_EQ(oy, ly);
  }
}

TEST(NetplayMode, SavedSignInBlocksTheOnlineCardForFiveSeconds) {
  Screens s;
  FakeNetplay &n = s.host.netplay;
  n.account_available = 1;
  // The account states used in these tests are 1 while a sign-in is being checked or waited for, 2
  // when signed in and 3 when it failed.
  n.account_state = 1;
  s.m->view = kLauncherViewNetplayMode;
  // The wait is counted from the first frame that sees the check running, here second 100. At 105
  // exactly five seconds have passed and the card is still blocked; at 105.01 it opens. The fixed
  // clock makes this limit exact.
  launcher_ui_clock_set(100);
  s.Draw();
  launcher_ui_clock_set(105);
  s.Draw();
  EXPECT_TRUE(HasLabel("Checking your saved sign-in\xE2\x80\xA6"));
  EXPECT_FALSE(HasLabel(kOnlineSignIn));
  // A click on the blocked card must do nothing. Otherwise a player with a valid saved sign-in
  // would be sent to the sign-in page just because the check was slow.
  ASSERT_TRUE(s.ClickFirst("Checking your saved sign-in\xE2\x80\xA6"));
  EXPECT_EQ(s.m->view, kLauncherViewNetplayMode);
  launcher_ui_clock_set(105.01);
  s.Draw();
  EXPECT_FALSE(HasLabel("Checking your saved sign-in\xE2\x80\xA6"));
  EXPECT_TRUE(HasLabel("Still checking your saved sign-in \xE2\x80\x94 you can continue as a guest."));
  // The check has not ended, so the player goes to the sign-in page, where playing as a guest is
  // possible, and not straight to the lobby.
  ASSERT_TRUE(s.ClickFirst(kOnlineSignIn));
  EXPECT_EQ(s.m->view, kLauncherViewSignIn);
  // Signed in: straight to the lobby browser.
  n.account_state = 2;
  n.account_handle = "ann";
  s.m->view = kLauncherViewNetplayMode;
  s.Draw();
  EXPECT_TRUE(HasLabel("Signed in as"));
  ASSERT_TRUE(s.ClickFirst(kOnlineSignIn));
  EXPECT_EQ(s.m->view, kLauncherViewLobbyBrowser);
  EXPECT_EQ(s.m->netplay_mode, 2);
  // The LAN card.
  s.m->view = kLauncherViewNetplayMode;
  s.Draw();
  ASSERT_TRUE(s.ClickFirst(kLanText));
  EXPECT_EQ(s.m->view, kLauncherViewLobbyBrowser);
  EXPECT_EQ(s.m->netplay_mode, 1);
  // A failed sign-in without a reason reads "Not signed in" alone.
  n.account_state = 3;
  s.m->view = kLauncherViewNetplayMode;
  s.Draw();
  EXPECT_TRUE(HasLabel("Not signed in"));
}

TEST(SignInPage, RetryAppearsAfterTenSecondsAndSignedInMovesOn) {
  Screens s;
  FakeNetplay &n = s.host.netplay;
  n.account_available = 1;
  s.m->view = kLauncherViewSignIn;
  s.Draw();
  ASSERT_TRUE(s.Click("Sign in with Discord"));
  EXPECT_EQ(n.login_begin_calls, 1);
  n.account_state = 1;
  // Set before the first frame in state 1, because that frame starts the wait. The retry button is
  // due once more than ten seconds have passed, so it is absent at 210 and there at 210.01.
  launcher_ui_clock_set(200);
  s.Draw();
  EXPECT_TRUE(HasLabel("Waiting for Discord\xE2\x80\xA6"));
  launcher_ui_clock_set(210);
  s.Draw();
  EXPECT_FALSE(HasLabel("Retry Discord Sign In"));
  launcher_ui_clock_set(210.01);
  s.Draw();
  ASSERT_TRUE(s.Click("Retry Discord Sign In"));
  EXPECT_EQ(n.login_begin_calls, 2);
  // The clock still stands at 210.01. The button is gone because the retry took that moment as the
  // new start, not because time has moved.
  s.Draw();
  EXPECT_FALSE(HasLabel("Retry Discord Sign In"));  // the wait starts again
  n.account_state = 2;
  s.Draw();
  EXPECT_EQ(s.m->view, kLauncherViewLobbyBrowser);
  EXPECT_STREQ(s.m->netplay_status, "Connecting to lobby server\xE2\x80\xA6");
}

// A server without sign-in answers the first attempt so; the player then
// plays on it as a guest instead of staying on the sign-in page.
TEST(SignInPage, AServerWithoutSignInMovesOnAsAGuest) {
  Screens s;
  FakeNetplay &n = s.host.netplay;
  n.account_available = 1;
  s.m->view = kLauncherViewSignIn;
  s.Draw();
  ASSERT_TRUE(s.Click("Sign in with Discord"));
  // The three values change together, as when the server's first answer shows that it has no
  // sign-in. The failure alone would keep the player on the page to try again; it is the missing
  // sign-in that moves on.
  n.account_available = 0;
  n.account_state = 3;
  n.account_error = "This lobby server does not offer Discord sign-in.";
  s.Draw();
  EXPECT_EQ(s.m->view, kLauncherViewLobbyBrowser);
  EXPECT_EQ(s.m->netplay_mode, 2);
}

TEST(PlayerName, SaveNeedsANameAndTheLobbyNameFollowsItsDefault) {
  Screens s;
  FakeNetplay &n = s.host.netplay;
  s.m->player_name_modal_open = 1;
  s.m->player_name_edit[0] = 0;
  s.Draw(2);
  // The field is empty, so Save has no effect: the dialog stays open and the old name stays.
  ASSERT_TRUE(s.Click("Save"));
  EXPECT_EQ(s.m->player_name_modal_open, 1);
  EXPECT_STREQ(s.m->player_name, "Ann");
  // Refused by the filter.
  n.rejected_names = {"Bad"};
  snprintf(s.m->player_name_edit, sizeof(s.m->player_name_edit), "Bad");
  s.Draw();
  ASSERT_TRUE(s.Click("Save"));
  s.Draw();
  EXPECT_TRUE(HasLabel("That name can't be used. Please pick another one."));
  EXPECT_STREQ(s.m->player_name, "Ann");
  // Saved: the default lobby name follows.
  EXPECT_STREQ(s.m->lobby_title, "Ann's Lobby");
  // The lobby title still reads as the default made from the old name, "Ann's Lobby", so it is
  // rebuilt as "Bo's Lobby". "Friday" below matches no default and is left alone.
  snprintf(s.m->player_name_edit, sizeof(s.m->player_name_edit), "Bo");
  s.Draw();
  ASSERT_TRUE(s.Click("Save"));
  EXPECT_STREQ(s.m->player_name, "Bo");
  EXPECT_STREQ(s.m->settings.player_name, "Bo");
  EXPECT_STREQ(s.m->lobby_title, "Bo's Lobby");
  EXPECT_EQ(n.player_names_set.back(), "Bo");
  EXPECT_EQ(s.m->player_name_modal_open, 0);
  // A hand-typed lobby name stays.
  snprintf(s.m->lobby_title, sizeof(s.m->lobby_title), "Friday");
  s.m->player_name_modal_open = 1;
  snprintf(s.m->player_name_edit, sizeof(s.m->player_name_edit), "Cy");
  s.Draw(2);
  ASSERT_TRUE(s.Click("Save"));
  EXPECT_STREQ(s.m->lobby_title, "Friday");
  // Signed in: the handle changes, not the local name.
  n.account_available = 1;
  n.account_state = 2;
  n.account_handle = "cy_handle";
  s.m->player_name_modal_open = 1;
  snprintf(s.m->player_name_edit, sizeof(s.m->player_name_edit), "NewHandle");
  s.Draw(2);
  EXPECT_TRUE(HasLabel("Display name (other players see this)"));
  ASSERT_TRUE(s.Click("Save"));
  EXPECT_EQ(n.handles_set, std::vector<std::string>{"NewHandle"});
  EXPECT_STREQ(s.m->player_name, "Cy");
}

// ---- Automatch

RecompLauncherCNetplayRuleset Ruleset(const std::string &id, const std::string &label) {
  RecompLauncherCNetplayRuleset r = {};
  FakeNetplay::Fill(r.id, id);
  FakeNetplay::Fill(r.label, label);
  return r;
}

// Clicks the footer's Automatch button (its label carries an emoji).
bool ClickAutomatch(Screens &s) {
  for (const launcherhost::Label &l : launcherhost::LastFrameLabels()) {
    const std::string &t = l.text;
    // "Automatch" has 9 letters, so the ending is compared over 9 bytes. More than 10 bytes are
    // asked for so that a plain "Automatch" text without the emoji in front is not taken for the
    // button.
    if (t.size() > 10 && t.compare(t.size() - 9, 9, "Automatch") == 0) {
      s.frame.Click(s.m.get(), l.x + 20, l.y + 20);
      return true;
    }
  }
  return false;
}

TEST(Automatch, OneRulesetQueuesDirectlyTwoOpenThePicker) {
  {
    Screens s;
    // With a single queue there is nothing to choose, so the button queues at once and no picker
    // opens.
    s.host.netplay.rulesets = {Ruleset("duel", "Duel")};
    s.Draw(2);
    ASSERT_TRUE(ClickAutomatch(s));
    s.Draw(2);
    EXPECT_EQ(s.host.netplay.queued.size(), 1u);
    EXPECT_EQ(s.m->automatch_picker_open, 0);
  }
  Screens s;
  s.host.netplay.rulesets = {Ruleset("duel", "Duel"), Ruleset("ffa_q", "")};
  s.Draw(2);
  ASSERT_TRUE(ClickAutomatch(s));
  s.Draw(2);
  EXPECT_TRUE(s.host.netplay.queued.empty());
  EXPECT_TRUE(HasLabel("Pick a queue. The server owns these settings for the whole match -- both players agreed to "
                       "them by queueing here, so neither side can change them once a pair is found."));
  // An empty label shows the queue id; a refusal names the reason.
  s.host.netplay.queue_result = 1;
  s.host.netplay.automatch_error = "Queue closed";
  ASSERT_TRUE(s.Click("ffa_q"));
  EXPECT_EQ(s.host.netplay.queued, std::vector<std::string>{"ffa_q"});
  EXPECT_STREQ(s.m->netplay_status, "Queue closed");
  EXPECT_EQ(s.m->automatch_picker_open, 0);
}

// True when a glyph of the label drawn last frame has the colour.
bool LabelDrawnIn(const std::string &label, const LauncherThemeColor &c) {
  float x = 0, y = 0;
  if (!FindLabel(label, &x, &y)) return false;
  // The theme colour is converted to the packed form that the draw data uses, so the two can be
  // compared for equality.
  const ImU32 want = ImGui::ColorConvertFloat4ToU32(launcher_imgui_color(c));
  const float w = ImGui::CalcTextSize(label.c_str()).x, h = ImGui::GetTextLineHeight();
  ImDrawData *data = ImGui::GetDrawData();
  // Looks through the vertices of the last frame for one that lies within the label's box and has
  // the wanted colour. Whatever else is drawn in that box counts as well, so the test below also
  // checks that the other colour is absent.
  for (int i = 0; data && i < data->CmdListsCount; i++)
    for (const ImDrawVert &v : data->CmdLists[i]->VtxBuffer)
      if (v.pos.x >= x && v.pos.x <= x + w && v.pos.y >= y && v.pos.y <= y + h && v.col == want) return true;
  return false;
}

TEST(Automatch, MatchFoundCountsDownAndWaitsAfterAccepting) {
  Screens s;
  FakeNetplay &n = s.host.netplay;
  n.automatch_state = 2;
  FakeNetplay::Fill(n.match.opponent, "Zed");
  FakeNetplay::Fill(n.match.ruleset_label, "Duel");
  // Zero is a real estimate here and must be shown as "~0 ms", not left out as unknown.
  n.match.est_rtt_ms = 0;
  n.match.accept_secs_left = 6;
  s.Draw(2);
  EXPECT_TRUE(HasLabel("Match found"));
  EXPECT_TRUE(HasLabel("Estimated latency: ~0 ms"));
  EXPECT_TRUE(LabelDrawnIn("Auto-declines in 6s", s.frame.theme.text));
  EXPECT_FALSE(LabelDrawnIn("Auto-declines in 6s", s.frame.theme.warning));
  // The countdown turns to the warning colour at 5 seconds: at 6 it is still in the normal text
  // colour.
  n.match.accept_secs_left = 5;
  s.Draw();
  EXPECT_TRUE(LabelDrawnIn("Auto-declines in 5s", s.frame.theme.warning));
  ASSERT_TRUE(s.Click("Accept"));
  EXPECT_EQ(n.accepts, std::vector<int>{1});
  // The player has accepted and the opponent has not yet. The button must be gone, so that the
  // offer cannot be accepted twice.
  n.automatch_state = 3;
  s.Draw();
  EXPECT_TRUE(HasLabel("Waiting for Zed to accept..."));
  EXPECT_FALSE(HasLabel("Accept"));
  // An unreadable offer still asks.
  n.automatch_state = 2;
  // The matchmaker reports an offer but its details cannot be read. The dialog still has to appear
  // with its buttons, since the offer runs out whether or not its details are known.
  n.match_known = false;
  s.Draw();
  EXPECT_TRUE(HasLabel("An opponent is ready."));
  EXPECT_TRUE(HasLabel("Decline"));
  n.automatch_state = 0;
  s.Draw(2);
  EXPECT_FALSE(HasLabel("Match found"));
  EXPECT_EQ(s.m->match_found_shown, 0);
}

// ---- Launch

TEST(NetplayLaunch, AValidRecordBecomesTheLaunch) {
  Screens s;
  FakeNetplay &n = s.host.netplay;
  // The record has a session but is not marked valid. Nothing may be taken from it, and it is not
  // cleared either, since it may still be filled in.
  n.launch.valid = 0;
  n.launch.session_id = 77;
  s.Act([&] { np_try_launch(s.m.get()); });
  EXPECT_EQ(s.m->action, kLauncherActionNone);
  EXPECT_EQ(s.m->settings.netplay_launch.session_id, 0u);
  EXPECT_EQ(n.clear_launch_calls, 0);
  // No game chosen: refused, the pending launch ended.
  n.launch.valid = 1;
  s.Act([&] { np_try_launch(s.m.get()); });
  EXPECT_EQ(s.m->action, kLauncherActionNone);
  EXPECT_STREQ(s.m->netplay_status, "Cannot start: select your ROM first.");
  // A launch refused for want of a game is ended. If it stayed pending, it would be tried and
  // refused again on the frames that follow.
  EXPECT_EQ(n.clear_launch_calls, 1);
}

TEST(NetplayLaunch, ModsThatCannotBeClearedForTheMatchStartNothing) {
  // The first column is the answer of the mod layer: 0 means that the mods could not be cleared.
  // Its error then follows "Cannot start: ", and an empty error gets a general sentence in its
  // place.
  const struct {
    int cleared;
    std::string error, status;
  } kCases[] = {
      {0, "Feature x needs its data file.", "Cannot start: Feature x needs its data file."},
      {0, "", "Cannot start: The mod operation failed."},
      {1, "", ""},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.status);
    Screens s;
    const std::string rom = s.dir / "game.sfc";
    WriteFile(rom, launchertest::Cartridge(0x80000, 0x11));
    s.host.mods.clear_for_match = [&c] { return c.cleared; };
    s.host.mods.error = c.error;
    s.host.mods.Provider();
    // The model is set up again with a cartridge, because a launch without one is refused before
    // the mods are looked at.
    launcher_model_init(s.m.get(), &s.host.settings, &s.host.descriptor, rom.c_str());
    FakeNetplay &n = s.host.netplay;
    n.launch_pending = 1;
    n.launch.valid = 1;
    n.launch.session_id = 5;
    s.Act([&] { np_try_launch(s.m.get()); });
    ASSERT_EQ(s.host.mods.clears.size(), 1u);
    // The mods are cleared for the cartridge the model will start, so the path handed over must be
    // the model's own.
    EXPECT_EQ(s.host.mods.clears[0], launcher_model_rom_path(s.m.get()));
    EXPECT_EQ(s.m->netplay_status, c.status);
    EXPECT_EQ(s.m->action, c.cleared ? kLauncherActionLaunch : kLauncherActionNone);
    // When the mods are not cleared, the session must not reach the settings either, or the game
    // could start on half of a launch. The record is cleared in the table only after it has been
    // taken over.
    EXPECT_EQ(s.m->settings.netplay_launch.session_id, c.cleared ? 5u : 0u);
    EXPECT_EQ(n.clear_launch_calls, c.cleared ? 1 : 0);
    if (c.cleared) continue;
    // Still pending: tried again on the next frame.
    s.Act([&] { np_try_launch(s.m.get()); });
    // A second attempt was made, which shows that this refusal leaves the launch pending, unlike
    // the one for a missing game: the mod problem may be gone by the next frame.
    EXPECT_EQ(s.host.mods.clears.size(), 2u);
    EXPECT_EQ(s.m->action, kLauncherActionNone);
  }
}

TEST(NetplayLaunch, TestHostRunReturnsTheLaunch) {
  REQUIRE_X_SERVER();
  TempDir dir;
  const std::string rom = dir / "game.sfc";
  WriteFile(rom, launchertest::Cartridge(0x80000, 0x11));
  // The script waits 200 frames and quits. The launch is expected to end the run long before that,
  // so the quit is there to stop a run in which it was not picked up.
  ScopedEnv script("ZEZ_SCRIPT", "view:netplay;wait:200;quit"), audio("SDL_AUDIODRIVER", "dummy"),
      home("HOME", dir.path().c_str());
  ScopedCwd cwd(dir.path());
  InChild([&] {
    launcherhost::TestHost host;
    snprintf(host.settings.player_name, sizeof(host.settings.player_name), "Ann");
    host.netplay.launch_pending = 1;
    host.netplay.launch.valid = 1;
    host.netplay.launch.session_id = 4242;
    host.netplay.launch.players = 2;
    // Run gives 0 when a launch was chosen and 1 when the window was left without one, as in the
    // lobby test below.
    EXPECT_EQ(host.Run(rom.c_str()), 0);
    EXPECT_EQ(host.settings.netplay_launch.valid, 1);
    EXPECT_EQ(host.settings.netplay_launch.session_id, 4242u);
    EXPECT_EQ(host.netplay.clear_launch_calls, 1);
  });
}

// ---- Under Xvfb

TEST(LobbyWindow, RowsReadAsTheirFieldsSay) {
  REQUIRE_X_SERVER();
  TempDir dir;
  const std::string shot = dir / "lobby.png", labels = dir / "labels.txt";
  ScopedEnv script("ZEZ_SCRIPT", ("view:netplay;wait:5;shot:" + shot + ";quit").c_str()),
      audio("SDL_AUDIODRIVER", "dummy"), home("HOME", dir.path().c_str()), log("ZEZ_LABEL_LOG", labels.c_str());
  ScopedCwd cwd(dir.path());
  const std::string out = InChild([&] {
    launcherhost::TestHost host;
    snprintf(host.settings.player_name, sizeof(host.settings.player_name), "Ann");
    // The three rows cover the special texts: no name with a latency of 0, a name with percent
    // signs and an unknown latency of -1, and a name of 64 letters with an approximate latency.
    // They must read "Unnamed lobby" and "0 ms", a dash, and "~12 ms".
    RecompLauncherCNetplayLobby locked = Row("abc", "", 1, 0);
    RecompLauncherCNetplayLobby lan = Row("lan:127.0.0.2:7777", "Beacon room %s%n", 0, -1);
    RecompLauncherCNetplayLobby approx = Row("ghi", std::string(64, 'L'), 0, 12);
    approx.latency_approximate = 1;
    host.netplay.lobbies = {locked, lan, approx};
    EXPECT_EQ(host.Run(), 1);
  });
  const std::string log_text = ReadFile(labels);
  // The log has one label to a line, so the line ends in the searched texts make sure that a whole
  // label is matched: "\n0 ms\n" cannot be found inside "10 ms".
  EXPECT_NE(log_text.find("Unnamed lobby\n  [locked]\n"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("\n0 ms\n"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("\n\xE2\x80\x94\n"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("\n~12 ms\n"), std::string::npos) << log_text;
  EXPECT_NE(log_text.find("LOBBIES\n"), std::string::npos) << log_text;
  EXPECT_NE(out.find("[dbg] shot -> " + shot), std::string::npos) << out;
}

TEST(LobbyWindow, SetupProgramDrawsTheLobbyBrowserAndExits) {
  REQUIRE_X_SERVER();
  rebuilt::Program program(test_paths::kSetupProgram);
  const std::string shot = program.path("netplay.png");
  // The lobby address points at this machine, so the run does not depend on a server elsewhere.
  // The page must draw and the program must leave with status 0 even if nothing answers there.
  const rebuilt::Result r =
      program.Run({"--launcher"}, {"ZEZ_SCRIPT=view:netplay;wait:2;shot:" + shot + ";quit", "SDL_AUDIODRIVER=dummy",
                                   "RNET_LOBBY_URL=ws://127.0.0.1:9/lobby"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[dbg] shot -> " + shot), std::string::npos) << r.err;
}

// Two programs on this machine: one hosts a LAN room on a free port (the
// port its network settings file names), the other joins it with Join
// Direct to 127.0.0.1 and that port. Both start on the netplay mode page and
// pick LAN / Direct IP (the left card).
TEST(LobbyWindow, AGuestJoinsALanRoomByAddress) {
  REQUIRE_X_SERVER();
  const std::string kHosting = "1 / 2 seated", kBothSeated = "2 / 2 seated";
  // The card is clicked at a fixed position in the window, so this depends on the layout of the
  // mode page: if the left card moves away from 230,260, both programs stay on that page and the
  // test fails.
  const std::string kToLan = "wait:3;view:netplay_mode;wait:3;click:230,260;wait:5;";
  const std::string kSettings = "saves/netplay/network settings";
  const std::vector<std::string> env = {"SDL_AUDIODRIVER=dummy", "RNET_LOBBY_URL=ws://127.0.0.1:9/lobby",
                                        "QUILLFEN_NO_HANDOFF=1"};
  rebuilt::Program host, guest;
  host.WriteConfig("[Netplay]\nPlayerName = Hosty\n");
  guest.WriteConfig("[Netplay]\nPlayerName = Guesty\n");
  std::vector<std::string> host_env = env, guest_env = env;
  host_env.push_back("ZEZ_LABEL_LOG=" + host.path("labels.txt"));
  // The long wait keeps the room open while the guest starts and joins. The host is normally ended
  // by the signal further down and does not reach its quit.
  host_env.push_back("ZEZ_SCRIPT=" + kToLan + "clicklabel:Host Lobby;wait:5;clicklabel:Create Lobby;wait:3000;quit");
  // The guest starts once the host is in its room. A port found free may be
  // taken before the host binds it: the host starts again on another.
  pid_t host_pid = -1;
  bool hosting = false;
  std::string port;
  for (int attempt = 0; attempt < 3 && !hosting; attempt++) {
    if (host_pid > 0) {
      // The host of the failed attempt is ended and waited for before the next one starts, and its
      // label log is removed. The check for the seated text then reads the log of the new run
      // alone.
      kill(host_pid, SIGTERM);
      host.Wait(host_pid, 20);
      std::filesystem::remove(host.path("labels.txt"));
    }
    port = std::to_string(netplay_test::FreeLoopbackPorts(1).at(0));
    // Written before the program starts, since the network settings are read when the lobby page
    // is first drawn.
    hostenv::WriteFile(host.path(kSettings), "preferred_port=" + port + "\n");
    host_pid = host.Start({"--launcher"}, host_env);
    // The label log is the sign that the room is open: once "1 / 2 seated" has been drawn, the
    // host has created its room and the guest may come.
    hosting = testtime::WaitUntil(
        [&] {
          return hostenv::Exists(host.path("labels.txt")) &&
                 ReadFile(host.path("labels.txt")).find(kHosting) != std::string::npos;
        },
        30, std::chrono::milliseconds(100));
  }
  hostenv::WriteFile(guest.path(kSettings), "direct_ip=127.0.0.1\ndirect_port=" + port + "\n");
  rebuilt::Result g;
  if (hosting) {
    guest_env.push_back("ZEZ_LABEL_LOG=" + guest.path("labels.txt"));
    // The label is clicked twice: the first click opens the dialog from the page, and the second
    // presses the dialog's button. The address and port are already filled in from the settings
    // file.
    guest_env.push_back("ZEZ_SCRIPT=" + kToLan + "clicklabel:Join Direct;wait:5;clicklabel:Join Direct;wait:60;quit");
    g = guest.Run({"--launcher"}, guest_env);
  }
  // The host is stopped before anything is asserted, because a failed ASSERT leaves the test at
  // once and would leave the program running. Its error output is then complete for the messages
  // below.
  kill(host_pid, SIGTERM);
  const rebuilt::Result h = host.Wait(host_pid, 20);
  ASSERT_TRUE(hosting) << "the host never showed its room on port " << port << " (waited "
                       << testtime::Seconds(30) << " s three times)\n"
                       << h.err;
  EXPECT_TRUE(g.exited && g.status == 0) << g.err;
  const std::string labels = ReadFile(guest.path("labels.txt"));
  // The guest's own page must have shown both seats taken, which it can only do after the host has
  // let it in.
  EXPECT_NE(labels.find(kBothSeated), std::string::npos) << labels;
  EXPECT_EQ(labels.find(kNoAnswer), std::string::npos) << labels;
}

}  // namespace
