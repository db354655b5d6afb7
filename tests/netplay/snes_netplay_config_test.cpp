// The configuration a match starts from: the defaults, the SNES_NETPLAY and
// SNES_NET_ variables, and a lobby's launch record over them.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host_hooks.h"
#include "host/host_test_env.h"
#include "netplay/snes_host_app.h"

namespace {

using hostenv::ScopedEnv;

// Every variable the configuration reads, unset for the scope.
struct CleanEnv {
  std::vector<std::unique_ptr<ScopedEnv>> vars;
  // Takes out whatever the shell or an earlier test left in these variables, since one stray value
  // would shift the expected results below. A variable that the configuration starts to read has
  // to join this list.
  CleanEnv() {
    for (const char *name : {"SNES_NETPLAY", "SNES_NET_SLOT", "SNES_NET_SLOTS", "SNES_NET_INPUT_PLAYER",
                             "SNES_NET_DELAY", "SNES_NET_SESSION_ID", "SNES_NET_BIND", "SNES_NET_PEER",
                             "SNES_RB_PREDICTION", "SNES_NET_MODE", "SNES_NET_TRANSPORT", "SNES_NET_MATCH_KEY"})
      vars.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  }
};

using Field = std::function<long long(const SnesNetplayConfig &)>;
// Each reader widens its field to long long, so one table can check flags, seats and ids alike.
// The width matters for session id 4000000000, which does not fit a signed 32-bit int.
const Field kEnabled = [](const SnesNetplayConfig &c) { return c.enabled; };
const Field kSeat = [](const SnesNetplayConfig &c) { return c.seat; };
const Field kSeats = [](const SnesNetplayConfig &c) { return c.seats; };
const Field kInputPlayer = [](const SnesNetplayConfig &c) { return c.input_player; };
const Field kDelay = [](const SnesNetplayConfig &c) { return c.delay; };
const Field kPrediction = [](const SnesNetplayConfig &c) { return c.prediction; };
const Field kRollback = [](const SnesNetplayConfig &c) { return c.rollback; };
const Field kSessionId = [](const SnesNetplayConfig &c) { return c.session_id; };
const Field kTransport = [](const SnesNetplayConfig &c) { return c.transport; };
const Field kKeyed = [](const SnesNetplayConfig &c) { return c.match_keyed; };
// Joins both ends of the key in one number, so a case sees that the first and the last byte
// arrived: 0xAB and 0xCD give 0xABCD. The 14 bytes between them are not compared.
const Field kKeyFirstLast = [](const SnesNetplayConfig &c) { return c.match_key[0] * 256 + c.match_key[15]; };
// The row count, and the last row's slot and first key byte.
const Field kSlotKeys = [](const SnesNetplayConfig &c) {
  // The count is held to 1 to 12 before it picks a row; outside that range it is returned as it is
  // and no row is read. Two rows ending in slot 5 with first byte 0x55 give 200000 + 1280 + 85 =
  // 201365.
  const int n = c.slot_key_count;
  return n > 0 && n <= 12 ? n * 100000LL + c.slot_keys[n - 1].slot * 256 + c.slot_keys[n - 1].key[0] : (long long)n;
};

TEST(SnesNetplayConfig, DefaultsThenEnvironment) {
  CleanEnv clean;
  SnesNetplayConfig c;
  // Filled with junk first, so a field that the defaults fail to write shows up as a wrong value
  // instead of a lucky zero.
  memset(&c, 0xA5, sizeof(c));
  snes_netplay_config_defaults(&c);
  EXPECT_EQ(c.enabled, 0u);
  EXPECT_EQ(c.seats, 2);
  EXPECT_EQ(c.input_player, -1);
  EXPECT_EQ(c.delay, 2);
  EXPECT_EQ(c.rollback, 1u);
  EXPECT_EQ(c.session_id, 1u);
  EXPECT_STREQ(c.bind, "0.0.0.0:7777");
  EXPECT_STREQ(c.peer, "127.0.0.1:7778");
  EXPECT_EQ(c.transport, 0);
  // The OR is zero only when all five flags are zero, so one check covers them.
  EXPECT_EQ(c.force_turn | c.force_input_relay | c.lan_hub | c.ice_hub | c.spectator, 0u);

  // One variable against the defaults per row. An empty mode or slot count keeps the default,
  // while "abc" is read as the number 0 and "3x" as 3. Case matters for the mode: "RB" turns
  // rollback off just as "delay" does. The transport takes "ice" and "ICE" but leaves "Ice" at 0.
  struct Case {
    const char *name, *value;
    Field field;
    long long expect;
  } cases[] = {
      {"SNES_NETPLAY", "0", kEnabled, 0},
      {"SNES_NETPLAY", "", kEnabled, 0},
      {"SNES_NETPLAY", "no", kEnabled, 1},  // only the first character counts
      {"SNES_NETPLAY", "1", kEnabled, 1},
      {"SNES_NET_MODE", "rb", kRollback, 1},
      {"SNES_NET_MODE", "rollback", kRollback, 1},
      {"SNES_NET_MODE", "RB", kRollback, 0},
      {"SNES_NET_MODE", "Rollback", kRollback, 0},
      {"SNES_NET_MODE", "delay", kRollback, 0},
      {"SNES_NET_MODE", "", kRollback, 1},
      {"SNES_NET_TRANSPORT", "Ice", kTransport, 0},
      {"SNES_NET_TRANSPORT", "ice", kTransport, 1},
      {"SNES_NET_TRANSPORT", "ICE", kTransport, 1},
      {"SNES_NET_TRANSPORT", "lan", kTransport, 2},
      {"SNES_NET_TRANSPORT", "LAN", kTransport, 2},
      {"SNES_NET_SLOT", "3x", kSeat, 3},
      {"SNES_NET_SLOTS", "abc", kSeats, 0},
      {"SNES_NET_SLOTS", "", kSeats, 2},
      {"SNES_NET_INPUT_PLAYER", "1", kInputPlayer, 1},
      {"SNES_NET_DELAY", "-4", kDelay, -4},  // the start clamps it
      {"SNES_NET_SESSION_ID", "4000000000", kSessionId, 4000000000LL},
      {"SNES_RB_PREDICTION", "12", kPrediction, 12},
  };
  for (const Case &k : cases) {
    ScopedEnv var(k.name, k.value);
    // c is shared by all rows, so it has to go back to the defaults each time. Otherwise the 0
    // that "delay" leaves in rollback would still be there for the empty mode, which expects 1.
    snes_netplay_config_defaults(&c);
    snes_netplay_apply_env(&c);
    EXPECT_EQ(k.field(c), k.expect) << k.name << "=\"" << k.value << "\"";
  }

  // SNES_NETPLAY never switches a requested match off.
  ScopedEnv off("SNES_NETPLAY", "0");
  c.enabled = 1;
  snes_netplay_apply_env(&c);
  EXPECT_EQ(c.enabled, 1u);
  // Endpoints are cut to 63 characters.
  const std::string long_bind(80, '7');
  ScopedEnv bind("SNES_NET_BIND", long_bind.c_str()), peer("SNES_NET_PEER", "10.0.0.2:7000");
  snes_netplay_apply_env(&c);
  // Building a std::string from the field also relies on the cut text being terminated: 80 sevens
  // go in and exactly 63 come out.
  EXPECT_EQ(std::string(c.bind), long_bind.substr(0, 63));
  EXPECT_STREQ(c.peer, "10.0.0.2:7000");
  // No result to compare: the test passes if both calls return when given null.
  snes_netplay_config_defaults(nullptr);
  snes_netplay_apply_env(nullptr);
}

// The seat, input index, delay, prediction, seat count, session id and endpoints differ from what
// a case gets without them, so a result tells which source it came from: delay 4 is the launch's,
// 2 the default's. Fields not set here are zero, among them match_keyed.
RecompLauncherCNetplayLaunch Launch() {
  RecompLauncherCNetplayLaunch l = {};
  l.valid = 1;
  l.local_slot = 1;
  l.input_index = 0;
  snprintf(l.bind_endpoint, sizeof(l.bind_endpoint), "0.0.0.0:7778");
  snprintf(l.peer_endpoint, sizeof(l.peer_endpoint), "192.0.2.10:7777");
  l.session_id = 4242;
  l.input_delay = 4;
  l.input_prediction = 8;
  l.session_slots = 3;
  l.rollback = 1;
  return l;
}

// A launch keyed or not whose host names 'rows' members' keys: slot 1's
// first byte 0x11, slot 5's (a spectator's relay slot) 0x55.
std::function<void(RecompLauncherCNetplayLaunch &)> SlotKeys(int keyed, int rows) {
  // Captures by value, because the returned function runs after keyed and rows have gone out of
  // scope.
  return [=](RecompLauncherCNetplayLaunch &l) {
    l.match_keyed = keyed;
    // The count is only what the record claims. Two rows are filled whatever it says, so 13 tests
    // a count beyond the table without writing past it.
    l.slot_key_count = rows;
    l.slot_keys[0] = {1, {0x11}};
    l.slot_keys[1] = {5, {0x55}};
  };
}

TEST(SnesNetplayConfig, LaunchRecordOverEnvironment) {
  CleanEnv clean;
  // Each row changes one thing in the plain launch and may set one variable. A delay or prediction
  // within range beats its variable; one out of range is dropped, leaving the variable or the
  // default: prediction 40 with the variable at 9 gives 9. For seat, mode and match key the
  // variable wins, and its key also empties the table of members' keys. A malformed key gives
  // match_keyed -1, distinct from the 0 of no key.
  struct Case {
    const char *what;
    std::function<void(RecompLauncherCNetplayLaunch &)> edit;
    const char *env_name, *env_value;
    Field field;
    long long expect;
  } cases[] = {
      {"launch delay 25 is ignored", [](auto &l) { l.input_delay = 25; }, "SNES_NET_DELAY", "7", kDelay, 7},
      {"launch delay 25, no variable", [](auto &l) { l.input_delay = 25; }, nullptr, nullptr, kDelay, 2},
      {"launch delay 0 overrides the variable", [](auto &l) { l.input_delay = 0; }, "SNES_NET_DELAY", "7", kDelay,
       0},
      {"prediction 1 is ignored", [](auto &l) { l.input_prediction = 1; }, nullptr, nullptr, kPrediction, 0},
      {"prediction 40 is ignored", [](auto &l) { l.input_prediction = 40; }, "SNES_RB_PREDICTION", "9", kPrediction,
       9},
      {"prediction 2 is taken", [](auto &l) { l.input_prediction = 2; }, "SNES_RB_PREDICTION", "9", kPrediction, 2},
      {"prediction 32 is taken", [](auto &l) { l.input_prediction = 32; }, nullptr, nullptr, kPrediction, 32},
      {"input index 2", [](auto &l) { l.input_index = 2; }, nullptr, nullptr, kInputPlayer, -1},
      {"input index 1", [](auto &l) { l.input_index = 1; }, nullptr, nullptr, kInputPlayer, 1},
      {"session id 0", [](auto &l) { l.session_id = 0; }, nullptr, nullptr, kSessionId, 1},
      {"one session slot", [](auto &l) { l.session_slots = 1; }, nullptr, nullptr, kSeats, 2},
      {"the variable's seat wins", [](auto &) {}, "SNES_NET_SLOT", "2", kSeat, 2},
      {"the variable's mode wins", [](auto &) {}, "SNES_NET_MODE", "delay", kRollback, 0},
      {"the launch's transport is decided at start", [](auto &) {}, "SNES_NET_TRANSPORT", "lan", kTransport, 2},
      {"the launch's match key", [](auto &l) { l.match_keyed = 1, l.match_key[0] = 0xAB, l.match_key[15] = 0xCD; },
       nullptr, nullptr, kKeyFirstLast, 0xABCD},
      {"no key in the launch", [](auto &) {}, nullptr, nullptr, kKeyed, 0},
      {"the variable's key wins", [](auto &l) { l.match_keyed = 1; }, "SNES_NET_MATCH_KEY",
       "0F00000000000000000000000000001e", kKeyFirstLast, 0x0F1E},
      {"the members' keys by slot", SlotKeys(1, 2), nullptr, nullptr, kSlotKeys, 2 * 100000 + 5 * 256 + 0x55},
      {"the variable's key is every seat's", SlotKeys(1, 2), "SNES_NET_MATCH_KEY", "0f000000000000000000000000000001",
       kSlotKeys, 0},
      {"members' keys in an unkeyed launch", SlotKeys(0, 2), nullptr, nullptr, kSlotKeys, 0},
      {"more rows than the table", SlotKeys(1, 13), nullptr, nullptr, kSlotKeys, 0},
      {"a key of 32 digits", [](auto &) {}, "SNES_NET_MATCH_KEY", "0f000000000000000000000000000001", kKeyed, 1},
      {"a key of 31 digits", [](auto &) {}, "SNES_NET_MATCH_KEY", "0f00000000000000000000000000001", kKeyed, -1},
      {"a key with a non-hex digit", [](auto &) {}, "SNES_NET_MATCH_KEY", "0f00000000000000000000000000001g", kKeyed,
       -1},
  };
  for (const Case &k : cases) {
    SCOPED_TRACE(k.what);
    RecompLauncherCNetplayLaunch l = Launch();
    k.edit(l);
    // Declared outside the if so that the variable stays set until snes_host_app_apply_launch has
    // read it; a local inside the if would be gone by then.
    std::unique_ptr<ScopedEnv> var;
    if (k.env_name) var = std::make_unique<ScopedEnv>(k.env_name, k.env_value);
    SnesNetplayLaunchSettings out;
    // Junk in the output shows that the call writes the whole result itself and does not count on
    // a cleared struct.
    memset(&out, 0x5A, sizeof(out));
    snes_host_app_apply_launch(&l, &out);
    EXPECT_EQ(out.valid, 1u);
    EXPECT_EQ(out.from_lobby, 1u);
    EXPECT_EQ(out.ws_extra, -1);  // the room has no match caps
    EXPECT_EQ(out.config.enabled, 1u);
    EXPECT_EQ(k.field(out.config), k.expect);
  }

  // The whole record of a plain launch.
  RecompLauncherCNetplayLaunch l = Launch();
  // These fields are zero in Launch(), so they are set here to be seen in the result. Relay slot 9
  // differs from both seat 1 and the 3 seats, so a mix-up would show.
  l.spectator = 1;
  l.spectator_relay_slot = 9;
  l.server_input_relay = 1;
  l.force_turn = 1;
  l.host_carries_match = 1;
  l.host_relay_via_ice = 1;
  SnesNetplayLaunchSettings out;
  snes_host_app_apply_launch(&l, &out);
  const SnesNetplayConfig &c = out.config;
  EXPECT_EQ(c.seat, 1);
  EXPECT_EQ(c.seats, 3);
  EXPECT_EQ(c.spectator, 1u);
  EXPECT_EQ(c.relay_slot, 9);
  EXPECT_EQ(c.delay, 4);
  EXPECT_EQ(c.prediction, 8);
  EXPECT_EQ(c.session_id, 4242u);
  EXPECT_STREQ(c.bind, "0.0.0.0:7778");
  EXPECT_STREQ(c.peer, "192.0.2.10:7777");
  EXPECT_EQ(c.transport, 0);
  EXPECT_EQ(c.force_turn, 0u);  // only the room's match caps force TURN
  EXPECT_EQ(c.force_input_relay, 1u);
  EXPECT_EQ(c.lan_hub, 1u);
  EXPECT_EQ(c.ice_hub, 1u);
  EXPECT_EQ(c.rollback, 1u);

  // A missing or invalid record gives zeroed, invalid settings.
  for (bool missing : {true, false}) {
    RecompLauncherCNetplayLaunch invalid = Launch();
    // Only this flag changes; the endpoints and numbers stay filled in, so anything that leaks
    // from a refused record is visible.
    invalid.valid = 0;
    // Filled again on each pass; otherwise the second could succeed on the zeros that the first
    // one left.
    memset(&out, 0x5A, sizeof(out));
    snes_host_app_apply_launch(missing ? nullptr : &invalid, &out);
    EXPECT_EQ(out.valid, 0u);
    EXPECT_EQ(out.from_lobby, 0u);
    EXPECT_EQ(out.config.enabled, 0u);
    EXPECT_EQ(out.config.bind[0], 0);
    EXPECT_EQ(out.ws_extra, -1);
  }
  // The record is valid here, so the null output is the only thing the call has to cope with.
  snes_host_app_apply_launch(&l, nullptr);
}

// Why a match ended, in the player's words: a desync's end names the seat
// whose game kept falling out of step when one is known.
TEST(SnesNetplayConfig, EndWordsNameTheSeatADesyncIsOwedTo) {
  // Seats count from 0 and players from 1, so seat 2 is named P3. An unknown seat (-1) and one out
  // of range (9) get the same general sentence. For the other reasons here the seat does not enter
  // the words, and peer_left tells a player who left from a lost connection. A reason without
  // words of its own is quoted, and an empty one gets the plain ending.
  struct Case {
    const char *reason;
    int peer_left, seat;
    const char *words;
  } cases[] = {
      {"desync", 0, 2, "The match was stopped: P3's game kept falling out of step with the others'."},
      {"desync", 0, -1, "The match was stopped: the players' games fell out of step."},
      {"desync", 0, 9, "The match was stopped: the players' games fell out of step."},
      {"peer_disconnect", 1, 2, "The other player left the match."},
      {"peer_disconnect", 0, -1, "The connection to the other player was lost."},
      {"load_timeout", 0, 2, "The match was stopped: a synced load did not reach every player."},
      {"something_else", 0, -1, "The match was stopped (something_else)."},
      {"", 0, -1, "The match ended."},
  };
  for (const Case &c : cases) {
    char out[192];
    snes_host_app_end_words(c.reason, c.peer_left, c.seat, out, sizeof(out));
    EXPECT_STREQ(out, c.words) << c.reason << " " << c.seat;
  }
}

}  // namespace
