// The netplay room page over the fake netplay table: the room snapshot, seat
// moves, swaps and kicks, the chat side panel, the Lobby Settings, Lobby
// Mods and "Mod files needed" dialogs, the mod option widgets with author
// links and feature files, and the room in a real window under Xvfb.
#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_imgui_mod_widgets.h"
#include "launcher/launcher_imgui_picker.h"
#include "launcher/launcher_imgui_room.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_screens.h"
#include "launcher_test_util.h"
#include "netplay/recomp_netplay_host.h"
#include "netplay/rnet_lan_beacon.h"
#include "support/fresh_process.h"
#include "support/launcher_test_host.h"
#include "support/netplay_peers.h"
#include "support/rebuilt_program.h"

namespace {

using launcherhost::FindLabel;
using launcherhost::HasLabel;
using launcherhost::HeadlessFrame;
using launchertest::InChild;
using launchertest::ReadFile;
using launchertest::ScopedEnv;
using launchertest::TempDir;
using launchertest::WriteFile;

RecompLauncherCNetplayMember Member(int seat, const char *name, bool host = false, bool local = false,
                                    bool spectator = false, int ready = 1) {
  RecompLauncherCNetplayMember r;
  memset(&r, 0, sizeof(r));
  r.seat = seat;
  snprintf(r.name, sizeof(r.name), "%s", name);
  r.is_host = host;
  r.is_local = local;
  r.spectator = spectator;
  r.ready = ready;
  r.latency_ms = -1;
  return r;
}

// A room page drawn headless over the fake table, with a copy of the game.
struct Room {
  TempDir dir;
  launcherhost::TestHost host;
  std::unique_ptr<LauncherModel> m = launchertest::NewModel();
  HeadlessFrame frame{1100, 880, launcher_theme_by_name(nullptr)};
  explicit Room(bool with_rom = true) {
    lobby_room_reset();
    launcher_ui_clock_set(100.0);
    const std::string rom = dir / "game.sfc";
    WriteFile(rom, launchertest::Cartridge());
    launcher_model_init(m.get(), &host.settings, &host.descriptor, with_rom ? rom.c_str() : nullptr);
    m->netplay_mode = 2;
    host.netplay.in_lobby = 1;
    host.netplay.max_slots = 4;
  }
  ~Room() {
    launcher_ui_clock_set(-1);
    lobby_room_reset();
  }
  void Draw(int frames = 2) {
    for (int i = 0; i < frames; i++) frame.Draw(m.get());
  }
  void Click(const std::string &label, float dx = 8, float dy = 8) {
    float x = 0, y = 0;
    ASSERT_TRUE(FindLabel(label, &x, &y)) << label;
    frame.Click(m.get(), x + dx, y + dy);
    Draw();
  }
  void Type(const char *text) {
    ImGui::GetIO().AddInputCharactersUTF8(text);
    Draw(1);
  }
  LobbySnapshot Snapshot() {
    LobbySnapshot s;
    np_lobby_snapshot(m.get(), &host.netplay.table, &s);
    return s;
  }
};

// ---- Snapshot

TEST(RoomSnapshot, RowsGoToTheirSeatsAndStrayRowsAreDropped) {
  Room r;
  auto &n = r.host.netplay;
  n.allow_spectators = 1;
  n.max_spectators = 2;
  n.spectator_base = 64;
  RecompLauncherCNetplayMember full = Member(3, "");
  memset(full.name, 'Z', sizeof(full.name));  // no terminator from the peer
  RecompLauncherCNetplayMember needs = Member(2, "Cy");
  needs.mods_known = 1;
  needs.missing_files = 1;
  snprintf(needs.missing_files_text, sizeof(needs.missing_files_text), "pk/feat;bad;pk/feat");
  n.room = {Member(0, "Host", true, true), needs, full, Member(8, "Eight"), Member(65, "Watcher", false, false, true),
            Member(66, "Past", false, false, true), Member(63, "Before", false, false, true)};
  n.room[2].ready = 0;
  const LobbySnapshot s = r.Snapshot();
  EXPECT_EQ(s.room_slots, 4);
  EXPECT_EQ(s.spectator_places, 2);
  EXPECT_EQ(s.spectator_slot_base, 64);
  EXPECT_EQ(std::vector<int>(s.seat_taken, s.seat_taken + 8), (std::vector<int>{1, 0, 1, 1, 0, 0, 0, 0}));
  EXPECT_EQ(std::vector<int>(s.spectator_taken, s.spectator_taken + 4), (std::vector<int>{0, 1, 0, 0}));
  EXPECT_STREQ(s.spectators[1].name, "Watcher");
  EXPECT_EQ(strlen(s.players[3].name), sizeof(s.players[3].name) - 1);
  EXPECT_EQ(s.seated_count, 3);
  EXPECT_EQ(s.not_ready_count, 1);
  EXPECT_EQ(std::string(s.not_ready_names), std::string(63, 'Z'));
  // Without a provider's resources, each entry is its feature id, once.
  EXPECT_EQ(s.needs_files_count, 1);
  EXPECT_STREQ(s.needs_files_text, "Cy (feat)");
  EXPECT_EQ(s.rom_needed, 0);
}

TEST(RoomSnapshot, OneUntitledTableWithoutSpectators) {
  struct Case {
    int allow, base;
    bool table;
  } const kCases[] = {{0, 64, false}, {1, 0, false}, {1, 64, true}};
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.allow * 100 + c.base);
    Room r;
    auto &n = r.host.netplay;
    n.is_host = 1;
    n.allow_spectators = c.allow;
    n.max_spectators = 2;
    n.spectator_base = c.base;
    n.room = {Member(0, "Host", true, true), Member(1, "Guest")};
    r.Draw();
    EXPECT_TRUE(HasLabel("PLAYERS"));
    EXPECT_EQ(HasLabel("Players"), c.table);
    EXPECT_EQ(HasLabel("Spectators"), c.table);
    EXPECT_EQ(HasLabel("Drag a row to move a player to another seat."), !c.table);
    EXPECT_EQ(HasLabel("Drag a row to move a player; drag between the tables to move somebody in or out of play."),
              c.table);
  }
}

// ---- Seat moves and kicks

TEST(RoomSeats, DropsMoveAskOrRefuse) {
  struct Case {
    const char *name;
    bool host;  // the local player hosts (and sits in P1), else sits in P2
    int from, group, row;
    int move_self_result;
    bool no_swap_slot;
    std::vector<std::pair<int, int>> moves;
    std::vector<int> moves_self, swaps;
    const char *notice;
    int may_spectate = -1;  // the host-in-spectator-table slot's answer; -1 empty, as in this game's table
  } const kCases[] = {
      {"host moves a guest to an open seat", true, 1, 0, 2, 0, false, {{1, 2}}, {}, {}, ""},
      {"a row dropped on itself", true, 1, 0, 1, 0, false, {}, {}, {}, ""},
      {"host moves itself within the table", true, 0, 0, 2, 0, false, {}, {2}, {}, ""},
      {"host into the spectator table", true, 0, 1, 1, 0, false, {}, {}, {},
       "This room cannot run the match with the host in the spectator table."},
      {"host into the spectator table, refused by the layer", true, 0, 1, 1, 0, false, {}, {}, {},
       "This room cannot run the match with the host in the spectator table.", 0},
      {"host into the spectator table, permitted", true, 0, 1, 1, 0, false, {{0, 65}}, {}, {}, "", 1},
      {"guest to an open seat", false, 1, 0, 2, 0, false, {}, {2}, {}, ""},
      {"guest refused an open seat", false, 1, 0, 3, -1, false, {}, {3}, {},
       "Could not move to P4 (seat refused by the host)."},
      {"guest asks the host to swap", false, 1, 0, 0, 0, false, {}, {}, {0}, ""},
      {"guest into a spectator's taken place without swaps", false, 1, 1, 0, 0, true, {}, {}, {}, "S1 is taken."},
      {"guest drops another player's row", false, 0, 0, 2, 0, false, {}, {}, {}, ""},
      {"a seat outside both tables", true, 9, 0, 2, 0, false, {}, {}, {}, ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Room r;
    auto &n = r.host.netplay;
    n.is_host = c.host;
    n.allow_spectators = 1;
    n.max_spectators = 2;
    n.move_self_result = c.move_self_result;
    if (c.no_swap_slot) n.table.cb_seat_swap_request = nullptr;
    if (c.may_spectate >= 0) n.InstallConsoleSlots();
    n.host_may_spectate = c.may_spectate;
    n.room = {Member(0, "Ann", true, c.host), Member(1, "Bob", false, !c.host), Member(64, "Sy", false, false, true)};
    const LobbySnapshot s = r.Snapshot();
    r.m->lobby_notice[0] = 0;
    lobby_drop_member(r.m.get(), &n.table, &s, c.from, c.group, c.row);
    EXPECT_EQ(n.moves, c.moves);
    EXPECT_EQ(n.moves_self, c.moves_self);
    EXPECT_EQ(n.swap_requests, c.swaps);
    EXPECT_STREQ(r.m->lobby_notice, c.notice);
  }
}

TEST(RoomSeats, DraggingARowByItsHandleDropsItOnAnotherRow) {
  Room r;
  auto &n = r.host.netplay;
  n.is_host = 1;
  n.room = {Member(0, "Ann", true, true), Member(1, "Bob")};
  r.Draw();
  float left = 0, top = 0, from_y = 0, to_y = 0, x = 0;
  ASSERT_TRUE(FindLabel("PLAYERS", &left, &top));
  ASSERT_TRUE(FindLabel("Connected", &x, &from_y));  // Bob's row
  ASSERT_TRUE(FindLabel("Open slot", &x, &to_y));    // P3, the first open one
  ImGuiIO &io = ImGui::GetIO();
  const auto frame = [&](float y, bool down) {
    io.MousePos = ImVec2(left + 14, y + 4);
    io.MouseDown[0] = down;
    r.frame.Draw(r.m.get());
  };
  frame(from_y, false);
  frame(from_y, true);
  for (float y = from_y; y < to_y; y += 10) frame(y, true);
  frame(to_y, true);
  frame(to_y, false);
  r.Draw();
  EXPECT_EQ(n.moves, (std::vector<std::pair<int, int>>{{1, 2}}));
}

TEST(RoomSeats, FailuresNameThePlayerAndGuestsDragOnlyTheirOwnRow) {
  Room r;
  auto &n = r.host.netplay;
  n.is_host = 1;
  n.move_result = -1;
  n.room = {Member(0, "Ann", true, true), Member(1, "Bob")};
  LobbySnapshot s = r.Snapshot();
  lobby_drop_member(r.m.get(), &n.table, &s, 1, 0, 2);
  EXPECT_STREQ(r.m->lobby_notice, "Could not move Bob to P3.");
  // A spectator guest trading places with the host would seat the host
  // among the spectators.
  n.is_host = 0;
  n.allow_spectators = 1;
  n.max_spectators = 1;
  n.room = {Member(0, "Ann", true), Member(64, "Me", false, true, true)};
  s = r.Snapshot();
  lobby_drop_member(r.m.get(), &n.table, &s, 64, 0, 0);
  EXPECT_STREQ(r.m->lobby_notice, "This room cannot run the match with the host in the spectator table.");
  EXPECT_TRUE(n.swap_requests.empty());
  // A host layer that lets the host watch asks the host to swap.
  n.InstallConsoleSlots();
  n.host_may_spectate = 1;
  r.m->lobby_notice[0] = 0;
  lobby_drop_member(r.m.get(), &n.table, &s, 64, 0, 0);
  EXPECT_STREQ(r.m->lobby_notice, "");
  EXPECT_EQ(n.swap_requests, std::vector<int>{0});
  n.swap_requests.clear();
  n.swap_request_result = -1;
  n.room = {Member(0, "Ann", true), Member(1, "Me", false, true)};
  s = r.Snapshot();
  lobby_drop_member(r.m.get(), &n.table, &s, 1, 0, 0);
  EXPECT_STREQ(r.m->lobby_notice, "Could not ask Ann to swap seats.");
  EXPECT_FALSE(lobby_row_draggable(&n.table, &s, &s.players[0], true));
  EXPECT_TRUE(lobby_row_draggable(&n.table, &s, &s.players[1], true));
  EXPECT_FALSE(lobby_row_draggable(&n.table, &s, &s.players[2], false));
}

TEST(RoomSeats, KickIsOfferedOnlyToTheHostOnOtherTakenRows) {
  Room r;
  auto &n = r.host.netplay;
  n.room = {Member(0, "Ann", true, true), Member(1, "Bob")};
  struct Case {
    bool host, no_slot;
    int seat;
    const char *refusal;  // null: offered
  } const kCases[] = {
      {true, false, 1, nullptr},
      {true, false, 0, "Cannot kick the host"},
      {true, false, 2, "Open slot"},
      {true, true, 1, "Kick unavailable"},
      {false, false, 1, "Only the host can kick"},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.seat);
    n.is_host = c.host;
    RecompLauncherCNetplayCallbacks table = n.table;
    if (c.no_slot) table.cb_kick_member = nullptr;
    const LobbySnapshot s = r.Snapshot();
    const char *got = lobby_kick_refusal(&table, &s, 0, s.seat_taken[c.seat], &s.players[c.seat]);
    if (c.refusal)
      EXPECT_STREQ(got, c.refusal);
    else
      EXPECT_EQ(got, nullptr);
  }
}

// ---- Rooms of other consoles' host layers

int KnownDisc(const char *, RecompLauncherCDiscIdentity *out) {
  snprintf(out->game_id, sizeof(out->game_id), "SLUS-00001");
  out->accepted = out->verdict = out->known = 1;
  return 1;
}

// A room whose table fills the slots this game's host layer leaves empty;
// psx: under the PSX profile (four pads, a disc it knows, a memory card in
// slot 1), else under this game's profile.
struct ConsoleRoom : Room {
  explicit ConsoleRoom(bool psx = true) {
    RecompLauncherCDescriptor &d = host.descriptor;
    if (psx) {
      d.system_name = "PLAYSTATION";
      d.disc_game_id_cb = KnownDisc;
      d.player_count = 4;
    }
    host.netplay.InstallConsoleSlots();
    snprintf(host.settings.memcard_path[0], sizeof(host.settings.memcard_path[0]), "%s", (dir / "card1.mcr").c_str());
    launcher_model_init(m.get(), &host.settings, &d, (dir / "game.sfc").c_str());
    m->netplay_mode = 2;
  }
};

TEST(RoomConsoles, TwoConsoleRoomsSplitTheSeatsByConsole) {
  const char *kEmptyB = "Console B is empty \xE2\x80\x94 the match will start as a standard 2-player race.";
  struct Case {
    const char *name;
    bool slots, kind_slot;
    int kind, max_slots;
    std::vector<int> seats;
    bool two, b_empty;
  } const kCases[] = {
      {"two consoles, B empty", true, true, 1, 4, {0, 1}, true, true},
      {"two consoles, P3 seated", true, true, 1, 4, {0, 1, 2}, true, false},
      {"two consoles, P4 alone on B", true, true, 1, 4, {0, 3}, true, false},
      {"two consoles need four seats", true, true, 1, 3, {0, 1}, false, false},
      {"standard kind", true, true, 0, 4, {0, 1}, false, false},
      {"only the availability slot", true, false, 0, 4, {0, 1}, true, true},
      {"this game's table", false, false, 1, 4, {0, 1}, false, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Room r;
    auto &n = r.host.netplay;
    if (c.slots) n.InstallConsoleSlots();
    if (!c.kind_slot) n.table.cb_lobby_kind_get = nullptr;
    n.kind = c.kind;
    n.max_slots = c.max_slots;
    n.room.clear();
    for (int seat : c.seats) n.room.push_back(Member(seat, seat == 0 ? "Ann" : "Guest", seat == 0, seat == 0));
    EXPECT_EQ(r.Snapshot().two_console_lobby, c.two ? 1 : 0);
    r.Draw();
    EXPECT_EQ(HasLabel("PSX-Link lobby"), c.two);
    EXPECT_EQ(HasLabel("Console A \xE2\x80\x94 Players 1 & 2"), c.two);
    EXPECT_EQ(HasLabel("Console B \xE2\x80\x94 Players 3 & 4"), c.two);
    EXPECT_EQ(HasLabel(kEmptyB), c.b_empty);
    // Every seat keeps its row: the open ones of both tables.
    int open = 0;
    for (const launcherhost::Label &l : launcherhost::LastFrameLabels()) open += l.text == "Open slot";
    EXPECT_EQ(open, c.max_slots - (int)c.seats.size());
  }
}

TEST(RoomConsoles, MemoryCardToggleOffersP2sCardOrSwitchesGuestCards) {
  const std::string kNote = "P2 (Me) brings their memory card \xE2\x80\x94 it is slot 2 for everyone this match.";
  {
    // P2 offers their card: the prologue tells the host layer every frame.
    ConsoleRoom r;
    auto &n = r.host.netplay;
    RecompLauncherCNetplayMember me = Member(1, "Me", false, true);
    me.card_supported = me.has_card = 1;
    n.room = {Member(0, "Ann", true), me};
    r.Draw();
    ASSERT_FALSE(n.card_offers.empty());
    EXPECT_EQ(n.card_offers.back(), 0);
    r.Click("##memcard");
    EXPECT_EQ(r.m->card_offered, 1);
    EXPECT_EQ(n.card_offers.back(), 1);
    EXPECT_EQ(n.card_toggles, 0);
    EXPECT_FALSE(HasLabel(kNote));
    n.room[1].card_brought = 1;
    r.Draw();
    EXPECT_TRUE(HasLabel(kNote));
    n.cards_allowed = 0;  // the host turned guest cards off
    r.Draw();
    EXPECT_FALSE(HasLabel(kNote));
    // Without a card file in slot 1 there is nothing to bring.
    r.m->settings.memcard_path[0][0] = 0;
    r.Draw();
    EXPECT_EQ(n.card_offers.back(), 0);
  }
  {
    // The host switches guests' cards; its own card stays home.
    ConsoleRoom r;
    auto &n = r.host.netplay;
    n.is_host = 1;
    RecompLauncherCNetplayMember bob = Member(1, "Bob");
    bob.card_supported = 1;
    n.room = {Member(0, "Ann", true, true), bob};
    r.Draw();
    r.Click("##memcard");
    EXPECT_EQ(n.card_toggles, 1);
    EXPECT_EQ(n.cards_allowed, 0);
    EXPECT_EQ(r.m->card_offered, 0);
    EXPECT_EQ(n.card_offers.back(), 0);
  }
  for (const bool psx : {false, true}) {
    // This game's profile draws no card toggle even with the slot filled;
    // the PSX profile none without it.
    ConsoleRoom r(psx);
    auto &n = r.host.netplay;
    if (psx) n.table.cb_memcard_offer_set = nullptr;
    RecompLauncherCNetplayMember me = Member(1, "Me", false, true);
    me.card_supported = me.has_card = me.card_brought = 1;
    n.room = {Member(0, "Ann", true), me};
    r.Draw();
    EXPECT_FALSE(HasLabel("##memcard")) << psx;
    EXPECT_FALSE(HasLabel(kNote)) << psx;
    EXPECT_TRUE(n.card_offers.empty()) << psx;
  }
}

TEST(RoomConsoles, BiosNoteAndTooltipFollowTheSeatedConsoles) {
  const std::string kSaves = "\nNote: Save states are not cross compatible with SCPH1001 and OpenBIOS sessions";
  const std::string kOpen = "Host has selected OpenBIOS for this session." + kSaves;
  const std::string kAgree = "All users agree on proprietary BIOS SCPH1001.bin for this session." + kSaves;
  const std::string kLacks =
      "1 or more users lacks proprietary BIOS, using OpenBIOS for this session instead." + kSaves;
  struct Case {
    const char *name;
    bool psx;
    int host_info, host_dump, host_open, guest_info, guest_dump, guest_open;
    bool host_watches;
    std::string note, tip;  // empty: none
  } const kCases[] = {
      {"host on OpenBIOS", true, 1, 1, 1, 1, 1, 0, false, kOpen, "BIOS: SCPH-1001"},
      {"host without BIOS information", true, 0, 0, 0, 1, 1, 1, false, kOpen, "BIOS: OpenBIOS"},
      {"everyone has the dump", true, 1, 1, 0, 1, 1, 0, false, kAgree, "BIOS: SCPH-1001"},
      {"a guest lacks the dump", true, 1, 1, 0, 1, 0, 0, false, kLacks, "BIOS: SCPH-1001 (no SCPH dump)"},
      {"the host is not seated", true, 1, 1, 0, 1, 1, 0, true, "", "BIOS: SCPH-1001"},
      {"guest without BIOS information", true, 1, 1, 0, 0, 0, 0, false, kLacks, ""},
      {"this game's profile", false, 1, 1, 0, 1, 0, 0, false, "", ""},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    ConsoleRoom r(c.psx);
    auto &n = r.host.netplay;
    n.allow_spectators = 1;
    n.max_spectators = 1;
    RecompLauncherCNetplayMember host = Member(c.host_watches ? 64 : 0, "Ann", true, false, c.host_watches);
    RecompLauncherCNetplayMember guest = Member(1, "Me", false, true);
    host.bios_info = c.host_info, host.bios_dump = c.host_dump, host.uses_openbios = c.host_open;
    guest.bios_info = c.guest_info, guest.bios_dump = c.guest_dump, guest.uses_openbios = c.guest_open;
    n.room = {host, guest};
    r.Draw();
    for (const std::string &note : {kOpen, kAgree, kLacks}) EXPECT_EQ(HasLabel(note), note == c.note) << note;
    // The guest's status, hovered.
    float x = 0, y = 0;
    ASSERT_TRUE(FindLabel("Connected", &x, &y));
    ImGui::GetIO().MousePos = ImVec2(x + 4, y + 4);
    r.Draw();
    EXPECT_EQ(HasLabel(c.tip), !c.tip.empty()) << c.tip;
    bool any_bios = false;
    for (const launcherhost::Label &l : launcherhost::LastFrameLabels()) any_bios |= l.text.rfind("BIOS: ", 0) == 0;
    EXPECT_EQ(any_bios, !c.tip.empty());
  }
}

TEST(RoomConsoles, MultitapAnalogFollowsTheRoomAndTheHostSendsIt) {
  {
    ConsoleRoom r;
    auto &n = r.host.netplay;
    n.is_host = 1;
    n.multitap_analog = 1;
    n.room = {Member(0, "Ann", true, true), Member(1, "Bob")};
    r.m->lobby_settings_open = 1;
    r.Draw();
    ASSERT_TRUE(HasLabel("Multitap analog (hack)"));
    EXPECT_EQ(r.m->settings.psx_multitap_analog, 1);  // read once on opening
    r.Click("Multitap analog (hack)");
    EXPECT_EQ(n.analog_set, std::vector<int>{0});
    EXPECT_EQ(r.m->settings.psx_multitap_analog, 0);
    r.Click("Multitap analog (hack)");
    EXPECT_EQ(n.analog_set, (std::vector<int>{0, 1}));
  }
  {
    // A guest follows the host's value and cannot change it.
    ConsoleRoom r;
    auto &n = r.host.netplay;
    n.room = {Member(0, "Ann", true), Member(1, "Me", false, true)};
    r.m->lobby_settings_open = 1;
    r.Draw();
    EXPECT_EQ(r.m->settings.psx_multitap_analog, 0);
    n.multitap_analog = 1;
    r.Draw();
    EXPECT_EQ(r.m->settings.psx_multitap_analog, 1);
    r.Click("Multitap analog (hack)");
    EXPECT_TRUE(n.analog_set.empty());
  }
  // This game's profile has no multitap analog, with the slots or without.
  ConsoleRoom r(false);
  r.host.netplay.room = {Member(0, "Ann", true, true), Member(1, "Bob")};
  r.host.netplay.is_host = 1;
  r.m->lobby_settings_open = 1;
  r.Draw();
  EXPECT_TRUE(HasLabel("MATCH SETTINGS"));
  EXPECT_FALSE(HasLabel("Multitap analog (hack)"));
}

// ---- Swaps and chat

TEST(RoomSwaps, KeepMySeatDeclinesFurtherRequestsFor30Seconds) {
  Room r;
  auto &n = r.host.netplay;
  n.room = {Member(0, "Ann", true), Member(1, "Me", false, true)};
  n.swap_waiting = true;
  n.swap_name = std::string(70, 'A');  // longer than its field
  n.swap_from = 0;
  r.Draw();
  EXPECT_TRUE(HasLabel("Swap seats?"));
  EXPECT_TRUE(HasLabel(std::string(63, 'A') + " wants to swap seats with you."));
  EXPECT_TRUE(HasLabel("They are in P1; you would move there."));
  r.Click("Keep my seat");
  EXPECT_EQ(n.swap_answers, std::vector<int>{0});
  EXPECT_FALSE(HasLabel("Swap seats?"));
  EXPECT_TRUE(HasLabel("Declining seat requests for another 31 s."));
  n.swap_waiting = true;
  launcher_ui_clock_set(129.5);
  r.Draw();
  EXPECT_EQ(n.swap_answers, (std::vector<int>{0, 0}));
  EXPECT_FALSE(HasLabel("Swap seats?"));
  EXPECT_TRUE(HasLabel("Declining seat requests for another 1 s."));
  // After 30 s a request asks again; "Swap" accepts it.
  n.swap_waiting = true;
  launcher_ui_clock_set(130.0);
  r.Draw();
  EXPECT_FALSE(HasLabel("Declining seat requests for another 1 s."));
  EXPECT_TRUE(HasLabel("Swap seats?"));
  r.Click("Swap");
  EXPECT_EQ(n.swap_answers, (std::vector<int>{0, 0, 1}));
}

TEST(RoomChat, WithoutChatSlotsTheSidePanelSaysSo) {
  Room r;
  r.host.netplay.room = {Member(0, "Ann", true, true)};
  r.Draw();
  EXPECT_TRUE(HasLabel("Message the lobby\xE2\x80\xA6"));
  r.host.netplay.DropRoomChat();
  r.Draw();
  EXPECT_TRUE(HasLabel("This build does not have lobby chat."));
  EXPECT_FALSE(HasLabel("Message the lobby\xE2\x80\xA6"));
}

TEST(RoomRom, GameRomNeededUntilLaterAndBackOnceTheRomIsNeededAgain) {
  Room r(false);
  r.host.netplay.room = {Member(0, "Ann", true), Member(1, "Me", false, true)};
  r.Draw();
  EXPECT_TRUE(HasLabel("Game ROM needed"));
  r.Click("Later");
  r.Draw();
  EXPECT_FALSE(HasLabel("Game ROM needed"));
}

// ---- Lobby Settings

struct SettingsRoom : Room {
  SettingsRoom(bool host) {
    host_ = host;
    this->host.netplay.is_host = host;
    this->host.netplay.room = {Member(0, "Ann", true, host), Member(1, "Bob", false, !host)};
    m->lobby_settings_open = 1;
    m->manual_input_delay = m->manual_input_prediction = 1;
  }
  // Clicks into the frames field left of the help button and types.
  void TypeInto(const char *help, const char *text) {
    Click(help, -120, 8);
    Type(text);
  }
  // Leaves the field.
  void Leave() {
    frame.Click(m.get(), 1090, 870);
    Draw();
  }
  bool host_;
};

TEST(RoomSettings, TypedFramesAreClampedAndSentAtOnce) {
  SettingsRoom r(true);
  r.Draw();
  ASSERT_TRUE(HasLabel("Lobby Settings"));
  auto &n = r.host.netplay;
  struct Case {
    const char *help, *typed;
    int sent;
    int *field;
  } const kCases[] = {
      {"?##input_delay_help", "0", 2, &n.delay_set},
      {"?##input_delay_help", "99", 20, &n.delay_set},
      {"?##input_prediction_help", "1", 2, &n.prediction_set},
      {"?##input_prediction_help", "40", 16, &n.prediction_set},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.typed);
    *c.field = -1;
    r.TypeInto(c.help, c.typed);
    EXPECT_EQ(*c.field, c.sent);
    *c.field = -1;
    r.Leave();
    EXPECT_EQ(*c.field, c.sent);  // sent again on leaving
  }
  EXPECT_EQ(r.m->input_delay, 20);
  EXPECT_EQ(r.m->input_prediction, 16);
}

TEST(RoomSettings, GuestsSeeTheHostsValuesReadOnlyAndRollbackOffLocksPrediction) {
  {
    SettingsRoom r(false);
    r.host.netplay.delay_get = 7;
    r.Draw();
    EXPECT_TRUE(HasLabel(" (set by the host)"));
    EXPECT_EQ(r.m->input_delay, 7);
    r.TypeInto("?##input_delay_help", "9");
    EXPECT_EQ(r.host.netplay.delay_set, -1);
    r.host.netplay.delay_get = 12;
    r.Draw();
    EXPECT_EQ(r.m->input_delay, 12);
  }
  SettingsRoom r(true);
  r.host.netplay.rollback_get = 0;
  r.Draw();
  EXPECT_FALSE(HasLabel(" (set by the host)"));
  r.TypeInto("?##input_prediction_help", "9");
  EXPECT_EQ(r.host.netplay.prediction_set, -1);
  r.Leave();
  r.TypeInto("?##input_delay_help", "9");
  EXPECT_EQ(r.host.netplay.delay_set, 9);
}

TEST(RoomSettings, LanEndpointSplitsAtTheLastColon) {
  struct Case {
    const char *endpoint, *address, *port;
  } const kCases[] = {
      {"127.0.0.4:7000", "127.0.0.4", "7000"},
      {"127.0.0.4", "127.0.0.4", "7777"},
      {"host:", "host", "7777"},
      {"::1:9000", "::1", "9000"},
      {"", "", "7777"},
  };
  for (const Case &c : kCases) {
    char address[64], port[16];
    lobby_split_endpoint(c.endpoint, address, sizeof(address), port, sizeof(port));
    EXPECT_STREQ(address, c.address) << c.endpoint;
    EXPECT_STREQ(port, c.port) << c.endpoint;
  }
}

TEST(RoomSettings, LanRoomShowsItsAddressAndAFailedPublicIpAsUnavailable) {
  SettingsRoom r(true);
  r.m->lan_room = 1;
  snprintf(r.m->lan_room_endpoint, sizeof(r.m->lan_room_endpoint), "127.0.0.2");
  r.Draw();
  EXPECT_TRUE(HasLabel("LAN IP Address"));
  EXPECT_TRUE(HasLabel("Public IP Address"));
  EXPECT_FALSE(HasLabel("Lobby Server"));
  EXPECT_STREQ(r.m->public_ip, "Unavailable");
}

// A LAN room the host layer does not announce to the local network says so
// on its host's room page, with why and the address others join it at;
// nothing is said of a room the network hears of, nor to a guest or in an
// online room.
TEST(RoomLan, ARoomTheNetworkDoesNotHearOfSaysWhyAndHowToJoinIt) {
  const std::string kLocal =
      "This room is not announced on your local network: its address 127.0.0.1 is not a private one (10.x, "
      "172.16-31.x or 192.168.x), so only copies of the game on this computer list it. Other players join with Join "
      "Direct at 127.0.0.1, port 7790.";
  const std::string kNone =
      "This room is not announced on your local network: this computer could not open a socket to announce it. Other "
      "players join with Join Direct at 127.0.0.1, port 7790.";
  const struct {
    int announce;
    bool lan, host;
    std::string shown;
  } kCases[] = {
      {1, true, true, kLocal}, {0, true, true, kNone}, {2, true, true, ""},
      {1, true, false, ""},    {1, false, true, ""},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.announce << (c.lan ? " lan" : " online") << (c.host ? " host" : " guest"));
    Room r;
    auto &n = r.host.netplay;
    n.max_slots = 2;
    n.is_host = c.host;
    n.lan_announce = c.announce;
    n.room = {Member(0, "Ann", true, c.host), Member(1, "Bob", false, !c.host)};
    r.m->lan_room = c.lan;
    snprintf(r.m->lan_room_endpoint, sizeof(r.m->lan_room_endpoint), "127.0.0.1:7790");
    r.Draw();
    EXPECT_EQ(HasLabel(kLocal), c.shown == kLocal);
    EXPECT_EQ(HasLabel(kNone), c.shown == kNone);
  }
}

// ---- Lobby Mods

RecompLauncherCNetplayLobbyMod PlanMod(const char *id, bool installed, const char *features = "") {
  RecompLauncherCNetplayLobbyMod row;
  memset(&row, 0, sizeof(row));
  snprintf(row.id, sizeof(row.id), "%s", id);
  snprintf(row.name, sizeof(row.name), "%s", id);
  snprintf(row.version, sizeof(row.version), "1.0");
  row.installed = installed;
  snprintf(row.plan_features, sizeof(row.plan_features), "%s", features);
  return row;
}

TEST(RoomMods, GuestPlanShowsWhatIsMissingAndTheDownloadState) {
  Room r;
  auto &n = r.host.netplay;
  n.room = {Member(0, "Ann", true), Member(1, "Me", false, true)};
  r.m->lobby_mods_open = 1;
  struct Case {
    std::vector<RecompLauncherCNetplayLobbyMod> plan;
    int missing, progress, row0;
    std::vector<const char *> shown, hidden;
  } const kCases[] = {
      {{PlanMod("alpha", false)}, 1, -1, -1, {"Download", "not installed"}, {"Download All"}},
      {{PlanMod("alpha", false), PlanMod("beta", false)}, 2, -1, -1, {"Download All"}, {"Download"}},
      {{PlanMod("alpha", false), PlanMod("beta", false)}, 2, 40, -1, {"Cancel"}, {"Download All"}},
      {{PlanMod("alpha", false)}, 1, -2, -2, {"download failed", "Download"}, {"not installed"}},
      {{PlanMod("alpha", true)}, 0, -1, -1, {"You have every mod this lobby needs."}, {"Download"}},
      {{}, 0, -1, -1, {"The host has not enabled any mods \xE2\x80\x94 vanilla match."},
       {"You have every mod this lobby needs."}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.missing * 10 + c.progress);
    n.lobby_mods = c.plan;
    n.mods_missing = c.missing;
    n.xfer_progress = c.progress;
    n.row_progress = {c.row0};
    r.Draw();
    ASSERT_TRUE(HasLabel("Lobby Mods"));
    for (const char *label : c.shown) EXPECT_TRUE(HasLabel(label)) << label;
    for (const char *label : c.hidden) EXPECT_FALSE(HasLabel(label)) << label;
  }
  // Download All that does not start says so; Cancel cancels.
  n.lobby_mods = {PlanMod("alpha", false), PlanMod("beta", false)};
  n.mods_missing = 2;
  n.xfer_progress = -1;
  n.download_result = -1;
  r.Draw();
  r.Click("Download All");
  EXPECT_EQ(n.download_calls, 1);
  EXPECT_STREQ(r.m->mod_status,
               "The download did not start. Leave and re-join to be offered these mods, or install them yourself.");
  n.xfer_progress = 10;
  r.Draw();
  r.Click("Cancel");
  EXPECT_EQ(n.cancel_calls, 1);
  n.xfer_failed = "host went away";
  r.Draw();
  EXPECT_TRUE(HasLabel("Transfer failed: host went away"));
}

TEST(RoomMods, HostSwitchesFeaturesAndRepublishes) {
  Room r;
  auto &n = r.host.netplay;
  n.is_host = 1;
  n.room = {Member(0, "Ann", true, true)};
  r.host.mods.features = {launcherhost::FakeMods::MakeFeature("pk", "Turbo", false)};
  r.m->mod_provider = r.host.mods.Provider();
  r.m->lobby_mods_open = 1;
  r.Draw();
  EXPECT_TRUE(HasLabel("Everyone in this lobby runs the mods you pick here."));
  // The row's checkbox sits left of the name at the list's top.
  float x = 0, y = 0;
  ASSERT_TRUE(FindLabel("Everyone in this lobby runs the mods you pick here.", &x, &y));
  ImGuiWindow *list = nullptr;
  for (ImGuiWindow *w : ImGui::GetCurrentContext()->Windows)
    if (strstr(w->Name, "##lobby_mod_list")) list = w;
  ASSERT_NE(list, nullptr);
  r.frame.Click(r.m.get(), list->DC.CursorStartPos.x + 6, list->DC.CursorStartPos.y + 6);
  EXPECT_EQ(r.host.mods.enable_calls, std::vector<std::string>{"pk/Turbo=1"});
  EXPECT_EQ(n.push_caps_calls, 1);
}

// What the mods say of the chosen copy of the game: the reason they do not
// run for it, or nothing while they do.
std::string g_mods_why;
int ModsForRom(void *, const char *rom, char *why, size_t size) {
  snprintf(why, size, "%s", *rom ? g_mods_why.c_str() : "");
  return *rom && g_mods_why.empty();
}

TEST(RoomMods, WhenTheModsDoNotRunForThisCopyTheDialogSaysWhy) {
  struct Case {
    bool host, with_rom;
    std::string why;
    std::vector<std::string> shown, hidden;
  };
  const std::string kWhy = "this ROM is not the supported dump (byte 1)";
  const Case kCases[] = {
      {true, true, kWhy, {"Mods unavailable: " + kWhy}, {"No mod features installed."}},
      {true, false, "", {"Mods are unavailable until you select your copy of the game."},
       {"No mod features installed."}},
      {true, true, "", {"No mod features installed."}, {"Mods unavailable: " + kWhy}},
      {false, true, kWhy, {"Mods unavailable: " + kWhy, "Download"}, {}},
      {false, true, "", {"Download"}, {"Mods unavailable: " + kWhy}},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(std::string(c.host ? "host " : "guest ") + (c.with_rom ? "with a copy, why: " : "without, why: ") +
                 c.why);
    Room r(c.with_rom);
    auto &n = r.host.netplay;
    n.is_host = c.host;
    n.room = {Member(0, "Ann", true, c.host), Member(1, "Me", false, !c.host)};
    n.lobby_mods = {PlanMod("alpha", false)};
    n.mods_missing = 1;
    r.m->mod_provider = r.host.mods.Provider();
    r.m->mods_for_rom_cb = ModsForRom;
    g_mods_why = c.why;
    launcher_model_set_rom(r.m.get(), c.with_rom ? (r.dir / "game.sfc").c_str() : nullptr);
    r.m->lobby_mods_open = 1;
    r.Draw();
    ASSERT_TRUE(HasLabel("Lobby Mods"));
    for (const std::string &label : c.shown) EXPECT_TRUE(HasLabel(label)) << label;
    for (const std::string &label : c.hidden) EXPECT_FALSE(HasLabel(label)) << label;
  }
}

// The dialog's reason and the host's feature lines wrap inside the list
// they are drawn in, long words too: a fixed wrap width ran past the list's
// edge, which cut what reached it ("cannot be replace").
TEST(RoomMods, LongTextsWrapInsideTheDialogsLists) {
  const std::string kWhy =
      "Tessaline is built into this program; it cannot be replaced by a package. Package folder: "
      "/home/player/Games/Tessaline_Quillfen/mods/preloaded/packages/tessaline/1_0_0";
  for (const bool host : {true, false}) {
    SCOPED_TRACE(host ? "host" : "guest");
    Room r;
    auto &n = r.host.netplay;
    n.is_host = host;
    n.room = {Member(0, "Ann", true, host), Member(1, "Me", false, !host)};
    RecompLauncherCNetplayLobbyMod row = PlanMod("alpha", true, "one");
    snprintf(row.set_features, sizeof(row.set_features), "%s",
             "tessaline.normal.characters.picker+tessaline.normal.portal-labels+tessaline.ptbr.menus\n");
    n.lobby_mods = {row};
    r.m->mod_provider = r.host.mods.Provider();
    r.m->mods_for_rom_cb = ModsForRom;
    g_mods_why = kWhy;
    launcher_model_set_rom(r.m.get(), (r.dir / "game.sfc").c_str());
    r.m->lobby_mods_open = 1;
    r.Draw(3);
    ASSERT_TRUE(HasLabel("Mods unavailable: " + kWhy));
    int checked = 0;
    for (ImGuiWindow *w : ImGui::GetCurrentContext()->Windows) {
      if (!w->Active || !strstr(w->Name, "Lobby Mods")) continue;
      SCOPED_TRACE(w->Name);
      checked++;
      EXPECT_LE(w->ContentSize.x, w->WorkRect.GetWidth() + 0.5f) << "drawn past the window's edge";
    }
    EXPECT_EQ(checked, 2) << "the dialog and its list";
  }
}

// ---- Mod files needed

struct FilesRoom : Room {
  FilesRoom() {
    host.netplay.room = {Member(0, "Ann", true), Member(1, "Me", false, true)};
    host.netplay.lobby_mods = {PlanMod("pk", true, "feat")};
    auto f = launcherhost::FakeMods::MakeFeature("pk", "feat", true);
    f.resources = {Resource("a", "Disc A")};
    host.mods.features = {f};
    m->mod_provider = host.mods.Provider();
  }
  static RecompLauncherCModResource Resource(const char *id, const char *label) {
    RecompLauncherCModResource res;
    memset(&res, 0, sizeof(res));
    snprintf(res.id, sizeof(res.id), "%s", id);
    snprintf(res.label, sizeof(res.label), "%s", label);
    res.required = 1;
    return res;
  }
  std::vector<RecompLauncherCModResource> &Resources() { return host.mods.features[0].resources; }
};

TEST(RoomFiles, OpensOncePerGrowthOfTheMissingList) {
  FilesRoom r;
  r.Draw();
  EXPECT_TRUE(HasLabel("Mod files needed"));
  EXPECT_TRUE(HasLabel("Not selected"));
  EXPECT_EQ(r.Snapshot().local_missing_count, 1);
  r.Click("Later");
  r.Draw();
  EXPECT_FALSE(HasLabel("Mod files needed"));
  r.Resources().push_back(FilesRoom::Resource("b", "Disc B"));
  r.Draw();
  EXPECT_TRUE(HasLabel("Mod files needed"));
  r.Click("Later");
  r.Resources()[1].valid = 1;  // shrinks
  r.Draw();
  EXPECT_FALSE(HasLabel("Mod files needed"));
  EXPECT_EQ(r.Snapshot().local_missing_count, 1);
  // Never while Lobby Mods is open.
  r.Resources()[1].valid = 0;
  r.Resources().push_back(FilesRoom::Resource("c", "Disc C"));
  r.m->lobby_mods_open = 1;
  r.Draw();
  EXPECT_FALSE(HasLabel("Mod files needed"));
  EXPECT_EQ(r.Snapshot().local_missing_count, 3);
  EXPECT_STREQ(r.Snapshot().local_missing_labels, "Disc A, Disc B, Disc C");
}

TEST(RoomFiles, MemberFilesNameTheRequiredResources) {
  FilesRoom r;
  r.Resources().push_back(FilesRoom::Resource("b", "Optional"));
  r.Resources()[1].required = 0;
  r.Resources().push_back(FilesRoom::Resource("c", "Disc A"));  // same label, once
  EXPECT_EQ(lobby_files_labels(r.m.get(), "pk/feat;;nofeature;other/thing"), "Disc A, thing");
}

// ---- Option widgets, author links and feature files

struct Options {
  launcherhost::TestHost host;
  std::unique_ptr<LauncherModel> m = launchertest::NewModel();
  HeadlessFrame frame{800, 400, launcher_theme_by_name(nullptr)};
  std::vector<std::string> sets;
  Options() {
    launcher_model_init(m.get(), &host.settings, &host.descriptor, nullptr);
    host.mods.features = {launcherhost::FakeMods::MakeFeature("pk", "feat", true)};
    m->mod_provider = host.mods.Provider();
    s_sets = &sets;
    m->mod_provider->feature_set_option = [](void *, const char *, const char *, const char *, const char *value) {
      s_sets->push_back(value);
      return (int32_t)1;
    };
  }
  ~Options() { s_sets = nullptr; }
  void Draw(float x = -1, float y = -1, bool down = false) {
    ImGuiIO &io = ImGui::GetIO();
    if (x >= 0) io.MousePos = ImVec2(x, y);
    io.MouseDown[0] = down;
    frame.DrawWindow([&] {
      RecompLauncherCModFeature f;
      memset(&f, 0, sizeof(f));
      m->mod_provider->feature_get(m->mod_provider->user_data, 0, &f);
      RecompLauncherCModOption o;
      memset(&o, 0, sizeof(o));
      m->mod_provider->feature_option_get(m->mod_provider->user_data, "pk", "feat", 0, &o);
      field_x_ = ImGui::GetCursorScreenPos().x;
      field_y_ = ImGui::GetCursorScreenPos().y;
      draw_mod_feature_option(m.get(), &f, &o);
      frame_h_ = ImGui::GetFrameHeight();
    });
  }
  void Click(float x, float y) {
    Draw(x, y);
    Draw(x, y, true);
    Draw(x, y);
    Draw();
  }
  // The integer field's text, its + button, and away.
  void TypeInteger(const char *text) {
    Click(270, field_y_ + 6);
    ImGui::GetIO().AddInputCharactersUTF8(text);
    Draw();
    Click(700, 350);
  }
  void Plus() { Click(260 + 230 - frame_h_ * 0.5f, field_y_ + frame_h_ * 0.5f); }
  void Set(launcherhost::FakeMods::Option o) {
    o.id = "opt";
    o.label = "Option";
    host.mods.features[0].options = {o};
  }
  static std::vector<std::string> *s_sets;
  float field_x_ = 0, field_y_ = 0, frame_h_ = 20;
};
std::vector<std::string> *Options::s_sets;

launcherhost::FakeMods::Option Integer(const char *value, int64_t min, int64_t max, int64_t step) {
  launcherhost::FakeMods::Option o;
  o.type = 2;
  o.value = value;
  o.min = min;
  o.max = max;
  o.step = step;
  return o;
}

TEST(ModOptions, IntegerFieldsCommitClampedValuesOnTheirStepGrid) {
  Options t;
  t.Set(Integer("10", 10, 100, 8));
  t.Draw();
  t.TypeInteger("47");
  t.TypeInteger("200");
  EXPECT_EQ(t.sets, (std::vector<std::string>{"42", "98"}));
  t.host.mods.features[0].options[0].value = "98";
  t.Draw();
  t.Plus();
  EXPECT_EQ(t.sets.back(), "98");
  EXPECT_EQ(t.sets.size(), 3u);
  // Step 0 or 1 moves by one and snaps nothing.
  for (int64_t step : {0, 1}) {
    t.sets.clear();
    t.Set(Integer("3", 0, 10, step));
    t.Draw();
    t.Plus();
    t.TypeInteger("7");
    EXPECT_EQ(t.sets, (std::vector<std::string>{"4", "7"})) << step;
  }
  // A value that is no decimal number counts as the minimum.
  t.sets.clear();
  t.Set(Integer("50x", 10, 100, 8));
  t.Draw();
  t.Plus();
  EXPECT_EQ(t.sets, std::vector<std::string>{"18"});
}

TEST(ModOptions, BooleanIsTickedOnlyForLowerCaseTrue) {
  Options t;
  launcherhost::FakeMods::Option o;
  o.type = 0;
  o.value = "True";
  t.Set(o);
  t.Draw();
  t.Click(t.field_x_ + 6, t.field_y_ + 6);
  EXPECT_EQ(t.sets, std::vector<std::string>{"true"});
}

TEST(ModAuthor, LinksAreFoundInTextOrderAndOnlyWebAddressesOpen) {
  RecompLauncherCModAuthorLink links[3];
  memset(links, 0, sizeof(links));
  snprintf(links[0].name, sizeof(links[0].name), "Bob");
  snprintf(links[0].url, sizeof(links[0].url), "https://bob.example");
  snprintf(links[1].name, sizeof(links[1].name), "Ann");
  snprintf(links[1].url, sizeof(links[1].url), "https://ann.example");
  snprintf(links[2].name, sizeof(links[2].name), "and");  // no address: never a link
  const std::vector<ModAuthorPart> parts = mod_author_parts("Ann and Bob", links, 3);
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[0].text, "Ann");
  EXPECT_EQ(parts[0].link, 1);
  EXPECT_EQ(parts[1].text, " and ");
  EXPECT_EQ(parts[1].link, -1);
  EXPECT_EQ(parts[2].text, "Bob");
  EXPECT_EQ(parts[2].link, 0);
  const std::vector<ModAuthorPart> tail = mod_author_parts("Ann, Cy", links, 2);
  ASSERT_EQ(tail.size(), 2u);
  EXPECT_EQ(tail[1].text, ", Cy");
  EXPECT_TRUE(mod_author_parts("", links, 2).empty());
  for (const char *url : {"http://a.example", "HTTPS://a.example"}) EXPECT_TRUE(launcher_url_is_web(url)) << url;
  for (const char *url : {"file:///etc/passwd", "javascript:x", "steam://run/1", "httpx://a", "", " https://a"})
    EXPECT_FALSE(launcher_url_is_web(url)) << url;
  EXPECT_FALSE(launcher_url_is_web(nullptr));
}

TEST(ModFiles, CancellingTheFirstMissingFileLeavesTheSecondUnasked) {
  ScopedEnv builtin("RECOMP_UI_BUILTIN_FILE_PICKER", "1");
  Options t;
  RecompLauncherCModResource a = FilesRoom::Resource("a", "Disc A"), b = FilesRoom::Resource("b", "Disc B");
  snprintf(a.file_patterns, sizeof(a.file_patterns), "*.bin,,*.iso");
  auto &resources = t.host.mods.features[0].resources;
  resources = {a, b};
  prompt_missing_mod_resources(t.m.get(), "pk", "feat", 0);
  ASSERT_TRUE(g_picker.open);
  EXPECT_STREQ(g_picker.title, "Disc A");
  EXPECT_EQ(g_picker.patterns, (std::vector<std::string>{"*.bin", "*.iso"}));
  builtin_picker_finish(nullptr);
  EXPECT_FALSE(g_picker.open);
  EXPECT_STREQ(t.m->mod_status, "Disc A not selected. Select it under Files before PLAY.");
  // Accepting the first asks for the second.
  prompt_missing_mod_resources(t.m.get(), "pk", "feat", 0);
  builtin_picker_finish("/games/a.bin");
  EXPECT_STREQ(resources[0].path, "/games/a.bin");
  ASSERT_TRUE(g_picker.open);
  EXPECT_STREQ(g_picker.title, "Disc B");
  builtin_picker_finish(nullptr);
  EXPECT_STREQ(t.m->mod_status, "Disc B not selected. Select it under Files before PLAY.");
  // A refused file stops the chain with the provider's reason.
  resources[0].path[0] = 0;
  t.host.mods.error = "Not a disc image.";
  t.m->mod_provider->feature_resource_set_path = [](void *, const char *, const char *, const char *,
                                                    const char *) { return (int32_t)0; };
  prompt_missing_mod_resources(t.m.get(), "pk", "feat", 0);
  builtin_picker_finish("/games/bad.bin");
  EXPECT_FALSE(g_picker.open);
  EXPECT_STREQ(t.m->mod_status, "Not a disc image.");
}

// ---- The room in a real window

TEST(RoomWindow, FourSeatRoomAndItsSettingsDialog) {
  REQUIRE_X_SERVER();
  TempDir dir;
  const std::string room_shot = dir / "room.png", settings_shot = dir / "settings.png";
  const std::string script =
      "view:lobby;wait:2;shot:" + room_shot + ";clicklabel:Message the lobby\xE2\x80\xA6;text:hi all;wait:5;"
      "clicklabel:Send;wait:5;clicklabel:Settings;wait:2;shot:" + settings_shot + ";quit";
  ScopedEnv env("ZEZ_SCRIPT", script.c_str()), audio("SDL_AUDIODRIVER", "dummy"),
      labels("ZEZ_LABEL_LOG", (dir / "labels.txt").c_str());
  InChild([&] {
    launcherhost::TestHost host;
    auto &n = host.netplay;
    n.in_lobby = 1;
    n.is_host = 1;
    n.max_slots = 4;
    n.allow_spectators = 1;
    n.max_spectators = 2;
    n.room = {Member(0, "Ann", true, true), Member(1, "Bob"), Member(2, "Cy", false, false, false, 0),
              Member(64, "Watcher", false, false, true)};
    n.chat = {{"Bob", "m1", "acc-bob", "ready when you are", false, false}};
    const std::string rom = dir / "game.sfc";
    WriteFile(rom, launchertest::Cartridge());
    host.Run(rom.c_str());
    EXPECT_EQ(n.chat_sent, std::vector<std::string>{"hi all"});
  });
  const std::string log = ReadFile(dir / "labels.txt");
  for (const char *label : {"PLAYERS", "Players", "Spectators", "Open slot", "Not ready", "Watching", "CHAT",
                            "Lobby Settings", "MATCH SETTINGS", "Manual Input Delay"})
    EXPECT_NE(log.find(std::string(label) + "\n"), std::string::npos) << label;
  EXPECT_TRUE(launchertest::Exists(room_shot));
  EXPECT_TRUE(launchertest::Exists(settings_shot));
}

// The launcher window over another console's host layer, its slots filled:
// the PSX profile with four pads, a disc it knows and a memory card.
struct ConsoleHost {
  launcherhost::TestHost host;
  std::string rom;
  explicit ConsoleHost(const TempDir &dir) : rom(dir / "game.bin") {
    WriteFile(rom, launchertest::Cartridge());
    host.descriptor.system_name = "PLAYSTATION";
    host.descriptor.disc_game_id_cb = KnownDisc;
    host.descriptor.player_count = 4;
    snprintf(host.settings.memcard_path[0], sizeof(host.settings.memcard_path[0]), "%s", (dir / "card1.mcr").c_str());
    snprintf(host.settings.player_name, sizeof(host.settings.player_name), "Me");
    host.netplay.InstallConsoleSlots();
    host.netplay.max_slots = 4;
  }
};

// One launcher window over ConsoleHost under script, whose "{shot}" names
// the screenshot it must take; set_up fills the table before the run and
// check reads it after. The labels the window drew.
std::string ConsoleWindow(std::string script, const std::function<void(ConsoleHost &)> &set_up,
                          const std::function<void(ConsoleHost &)> &check) {
  TempDir dir;
  const std::string shot = dir / "shot.png", labels = dir / "labels.txt";
  script.replace(script.find("{shot}"), 6, shot);
  ScopedEnv env("ZEZ_SCRIPT", script.c_str()), audio("SDL_AUDIODRIVER", "dummy"),
      log("ZEZ_LABEL_LOG", labels.c_str()), home("HOME", dir.path().c_str());
  launchertest::ScopedCwd cwd(dir.path());
  InChild([&] {
    ConsoleHost c(dir);
    set_up(c);
    c.host.Run(c.rom.c_str());
    check(c);
  });
  EXPECT_TRUE(launchertest::Exists(shot));
  return ReadFile(labels);
}

TEST(RoomWindow, TwoConsoleRoomWithMemoryCardAndBiosFromTheTable) {
  REQUIRE_X_SERVER();
  const std::string labels = ConsoleWindow(
      "view:lobby;wait:3;hoverlabel:Connected;wait:5;shot:{shot};clicklabel:##memcard;wait:5;quit",
      [](ConsoleHost &c) {
        auto &n = c.host.netplay;
        n.in_lobby = 1;
        n.kind = 1;
        RecompLauncherCNetplayMember ann = Member(0, "Ann", true), me = Member(1, "Me", false, true);
        ann.bios_info = ann.bios_dump = 1;
        me.bios_info = me.card_supported = me.has_card = 1;
        n.room = {ann, me};
      },
      [](ConsoleHost &c) {
        const std::vector<int> &offers = c.host.netplay.card_offers;
        ASSERT_FALSE(offers.empty());
        EXPECT_EQ(offers.front(), 0);
        EXPECT_EQ(offers.back(), 1) << "the toggle offered P2's card through the table";
      });
  for (const char *label :
       {"PSX-Link lobby", "Console A \xE2\x80\x94 Players 1 & 2", "Console B \xE2\x80\x94 Players 3 & 4",
        "Console B is empty \xE2\x80\x94 the match will start as a standard 2-player race.",
        "BIOS: SCPH-1001 (no SCPH dump)",
        "1 or more users lacks proprietary BIOS, using OpenBIOS for this session instead.\nNote: Save states are "
        "not cross compatible with SCPH1001 and OpenBIOS sessions"})
    EXPECT_NE(labels.find(std::string(label) + "\n"), std::string::npos) << label << "\n" << labels;
}

TEST(RoomWindow, HostSendsMultitapAnalogFromLobbySettings) {
  REQUIRE_X_SERVER();
  const std::string labels = ConsoleWindow(
      "view:lobby;wait:3;clicklabel:Settings;wait:5;clicklabel:Multitap analog (hack);wait:5;shot:{shot};quit",
      [](ConsoleHost &c) {
        auto &n = c.host.netplay;
        n.in_lobby = 1;
        n.is_host = 1;
        n.multitap_analog = 1;
        n.room = {Member(0, "Me", true, true), Member(1, "Bob")};
      },
      [](ConsoleHost &c) { EXPECT_EQ(c.host.netplay.analog_set, std::vector<int>{0}) << "read on, switched off"; });
  EXPECT_NE(labels.find("Multitap analog (hack)\n"), std::string::npos);
}

TEST(RoomWindow, HostLobbyModalOffersTheLobbyType) {
  REQUIRE_X_SERVER();
  const std::string labels = ConsoleWindow(
      "view:netplay;wait:5;clicklabel:Host Lobby;wait:5;shot:{shot};quit",
      [](ConsoleHost &c) {
        c.host.netplay.kind = 1;
        c.host.netplay.create_max_slots_online = 4;
        RecompLauncherCNetplayAddress lo{};
        snprintf(lo.address, sizeof(lo.address), "127.0.0.1");
        c.host.netplay.addresses = {lo};
      },
      [](ConsoleHost &) {});
  for (const char *label : {"Host Lobby", "Lobby Type", "PSX-Link \xE2\x80\x94 2 consoles, 4 players",
                            "P1/P2 on console A, P3/P4 on console B", "(set by lobby type)"})
    EXPECT_NE(labels.find(std::string(label) + "\n"), std::string::npos) << label << "\n" << labels;
}

// ---- Two launchers in one LAN room

bool Within(int ms, const std::function<bool()> &done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < end) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// One side in its own process: QUILLFEN_TEST_SIDE holds "<role> <port>
// <folder>". It hosts or joins the room through the host layer's own table,
// then runs the launcher window on that table with a script that sends a
// chat line, and writes the chat lines it holds afterwards to
// <folder>/<role>_chat.txt. Each side has an X server of its own: two
// windows on one display would share its pointer.
void RoomSide(const std::string &arg) {
  const std::string role = arg.substr(0, arg.find(' '));
  const std::string rest = arg.substr(role.size() + 1);
  const std::string port = rest.substr(0, rest.find(' ')), dir = rest.substr(rest.find(' ') + 1);
  const bool hosting = role == "host";
  setenv("RNET_HOST_ICE_BIND", "127.0.0.1", 1);
  setenv("RNET_HOST_ICE_NO_STUN", "1", 1);
  rnet_lan_beacon_test_set_destination("127.0.0.1");
  const std::string lobby_file = dir + "/lan_" + role + ".txt";
  RecompNetplayHostConfig config{};
  config.game_id = "game";
  config.game_version = "1.0";
  config.lan_lobby_file = lobby_file.c_str();
  config.max_players = 2;
  ASSERT_EQ(recomp_netplay_host_init(&config), 0);
  const RecompLauncherCNetplayCallbacks *t = recomp_netplay_host_callbacks();
  t->cb_set_player_name(nullptr, hosting ? "Hosty" : "Guesty");
  const std::string endpoint = "127.0.0.1:" + port;
  if (hosting) {
    char ep[64];
    snprintf(ep, sizeof(ep), "%s", endpoint.c_str());
    ASSERT_EQ(t->cb_create(nullptr, "Den", ep, "", nullptr, 1, 2), 0);
    ASSERT_TRUE(Within(20000, [&] {
      t->cb_pump(nullptr);
      RecompLauncherCNetplayMember guest{};
      return t->cb_member_get(nullptr, 1, &guest) && guest.name[0];
    }));
  } else {
    ASSERT_TRUE(Within(20000, [&] { return t->cb_join(nullptr, ("lan:" + endpoint).c_str(), "", nullptr) == 0; }));
  }
  const std::string script = "view:lobby;wait:90;clicklabel:Message the lobby\xE2\x80\xA6;text:hello from " + role +
                             ";wait:5;clicklabel:Send;wait:400;shot:" + dir + "/" + role + ".png;quit";
  setenv("ZEZ_SCRIPT", script.c_str(), 1);
  setenv("ZEZ_LABEL_LOG", (dir + "/" + role + "_labels.txt").c_str(), 1);
  setenv("SDL_AUDIODRIVER", "dummy", 1);
  const std::string rom = dir + "/game_" + role + ".sfc";
  WriteFile(rom, launchertest::Cartridge());
  launcherhost::TestHost host;
  host.descriptor.netplay = t;
  host.Run(rom.c_str());
  // The windows start and run at their own pace: the other side's line may
  // still be on its way when this window closes.
  const std::string other = hosting ? "Guesty: hello from guest\n" : "Hosty: hello from host\n";
  std::string lines;
  Within(15000, [&] {
    t->cb_pump(nullptr);
    lines.clear();
    const int count = t->cb_chat_count(nullptr);
    for (int i = 0; i < count; i++) {
      RecompLauncherCNetplayChatLine line{};
      if (t->cb_chat_get(nullptr, i, &line)) lines += std::string(line.name) + ": " + line.text + "\n";
    }
    return lines.find(other) != std::string::npos;
  });
  WriteFile(dir + "/" + role + "_chat.txt", lines);
  // Stay in the room a moment, so the other side's wait sees this one's line.
  Within(2000, [&] {
    t->cb_pump(nullptr);
    return false;
  });
  recomp_netplay_host_shutdown();
}

TEST(RoomWindow, TwoLaunchersInOneLanRoomSeeBothSeatsAndEachOthersLine) {
  if (const char *side = getenv("QUILLFEN_TEST_SIDE")) {
    REQUIRE_X_SERVER();
    // In a child that ends without the exit-time leak check (the desktop
    // bus library SDL loads keeps a buffer).
    InChild([&] { RoomSide(side); });
    return;
  }
  if (!rebuilt::OnPath("xvfb-run")) GTEST_SKIP() << "xvfb-run is missing: window tests need an X server";
  TempDir dir;
  const std::string port = std::to_string(netplay_test::FreeLoopbackPorts(1)[0]);
  pid_t host = -1, guest = -1;
  {
    ScopedEnv own_servers("QUILLFEN_TEST_UNDER_XVFB", nullptr);
    host = freshprocess::StartFreshProcess("QUILLFEN_TEST_SIDE", "host " + port + " " + dir.path(), dir / "host.txt");
    guest =
        freshprocess::StartFreshProcess("QUILLFEN_TEST_SIDE", "guest " + port + " " + dir.path(), dir / "guest.txt");
  }
  for (pid_t pid : {host, guest}) {
    int status = -1;
    ASSERT_GT(pid, 0);
    waitpid(pid, &status, 0);
    const std::string out = ReadFile(dir / (pid == host ? "host.txt" : "guest.txt"));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0 && out.find("[  PASSED  ] 1 test") != std::string::npos)
        << out;
  }
  EXPECT_NE(ReadFile(dir / "host_chat.txt").find("Guesty: hello from guest\n"), std::string::npos);
  EXPECT_NE(ReadFile(dir / "guest_chat.txt").find("Hosty: hello from host\n"), std::string::npos);
  for (const char *role : {"host", "guest"}) {
    const std::string labels = ReadFile(dir / (std::string(role) + "_labels.txt"));
    EXPECT_NE(labels.find("  2 / 2 seated\n"), std::string::npos) << role << ":\n" << labels;
    EXPECT_TRUE(launchertest::Exists(dir / (std::string(role) + ".png"))) << role;
  }
}

}  // namespace
