// The room page's part of the fake netplay table and fake mod provider.
#include <algorithm>
#include <cstdio>
#include <cstring>

#include "support/launcher_test_host.h"

namespace launcherhost {

namespace {

// The table's slots are plain function pointers, so the lambdas below capture nothing and reach
// their fake only through this cast. The user pointer must therefore be the FakeNetplay or
// FakeMods object itself.
FakeNetplay *Net(void *user) { return static_cast<FakeNetplay *>(user); }
FakeMods *Mods(void *user) { return static_cast<FakeMods *>(user); }

// The table's member slots before the room's rows were put in front.
int32_t (*s_plain_count)(void *);
// Static, because a lambda without captures cannot hold the saved pointers. The pair is shared by
// all FakeNetplay objects and belongs to the last one that ran InstallRoomFakes.
int32_t (*s_plain_get)(void *, int32_t, RecompLauncherCNetplayMember *);

// Answers a text slot. It returns 0 and leaves out untouched when the text is empty or there is no
// buffer; otherwise it copies, cut to size and always terminated, and returns 1.
int32_t Text(const std::string &text, char *out, size_t size) {
  if (text.empty() || !out || !size) return 0;
  snprintf(out, size, "%s", text.c_str());
  return 1;
}

}  // namespace

// Clears just the send slot; the table's other chat slots keep their functions.
void FakeNetplay::DropRoomChat() { table.cb_chat_send = nullptr; }

// Each answer is read from the fields at the moment of the call, so a test can change a field
// between two frames and the next call sees it.
void FakeNetplay::InstallRoomFakes() {
  RecompLauncherCNetplayCallbacks &t = table;
  // Saved before the slots are replaced. Run this once per table: a second run would save the
  // lambdas below as the plain slots, and with an empty room they would call themselves without
  // end.
  s_plain_count = t.cb_member_count;
  s_plain_get = t.cb_member_get;
  t.cb_member_count = [](void *u) -> int32_t {
    return Net(u)->room.empty() ? s_plain_count(u) : (int32_t)Net(u)->room.size();
  };
  t.cb_member_get = [](void *u, int32_t i, RecompLauncherCNetplayMember *out) -> int32_t {
    FakeNetplay *n = Net(u);
    // Count and get test the same condition, so an index from one count is answered from the same
    // list.
    if (n->room.empty()) return s_plain_get(u, i, out);
    if (i < 0 || (size_t)i >= n->room.size() || !out) return 0;
    *out = n->room[(size_t)i];
    return 1;
  };
  t.cb_is_host = [](void *u) -> int32_t { return Net(u)->is_host; };
  t.cb_lobby_max_slots = [](void *u) -> int32_t { return Net(u)->max_slots; };
  t.cb_lobby_allow_spectators = [](void *u) -> int32_t { return Net(u)->allow_spectators; };
  t.cb_lobby_max_spectators = [](void *u) -> int32_t { return Net(u)->max_spectators; };
  t.cb_spectator_slot = [](void *u, int32_t i) -> int32_t {
    // Four spectator seats: with the base at 64, index 2 gives slot 66 and index 4 gives -1.
    return i >= 0 && i < 4 ? Net(u)->spectator_base + i : -1;
  };
  // The move is recorded and the set result returned, but the room's rows stay as they are; a test
  // that wants to see the member moved changes the rows itself.
  t.cb_move_member = [](void *u, int32_t from, int32_t to) -> int32_t {
    Net(u)->moves.emplace_back(from, to);
    return Net(u)->move_result;
  };
  t.cb_seat_move_self = [](void *u, int32_t seat) -> int32_t {
    Net(u)->moves_self.push_back(seat);
    return Net(u)->move_self_result;
  };
  t.cb_seat_swap_request = [](void *u, int32_t seat) -> int32_t {
    Net(u)->swap_requests.push_back(seat);
    return Net(u)->swap_request_result;
  };
  t.cb_kick_member = [](void *u, int32_t seat) -> int32_t {
    Net(u)->kicks.push_back(seat);
    return Net(u)->kick_result;
  };
  // The copy takes the terminator along when it fits: a 3-letter name in a 32-byte buffer copies 4
  // bytes. A name as long as the buffer fills it and leaves no terminator, so the caller has to
  // end the string itself.
  t.cb_seat_swap_incoming = [](void *u, char *name, size_t size, int32_t *seat) -> int32_t {
    FakeNetplay *n = Net(u);
    if (!n->swap_waiting) return 0;
    // Filled to the last byte, as a careless source might.
    if (name && size) memcpy(name, n->swap_name.data(), std::min(n->swap_name.size() + 1, size));
    if (seat) *seat = n->swap_from;
    return 1;
  };
  t.cb_seat_swap_respond = [](void *u, int32_t accept) -> int32_t {
    FakeNetplay *n = Net(u);
    // An answer uses the request up, so a second one gets -1 and is not recorded.
    if (!n->swap_waiting) return -1;
    n->swap_answers.push_back(accept);
    n->swap_waiting = false;
    return 0;
  };
  t.cb_seat_swap_outgoing = [](void *u) -> int32_t { return Net(u)->swap_outgoing; };
  t.cb_seat_swap_clear = [](void *u) {
    FakeNetplay *n = Net(u);
    n->swap_clears++;
    // An outgoing state of 1 survives the clear; any other value, such as 2, goes back to 0.
    if (n->swap_outgoing != 1) n->swap_outgoing = 0;
  };
  t.cb_input_delay_get = [](void *u) -> int32_t { return Net(u)->delay_get; };
  t.cb_input_prediction_get = [](void *u) -> int32_t { return Net(u)->prediction_get; };
  t.cb_rollback_get = [](void *u) -> int32_t { return Net(u)->rollback_get; };
  t.cb_room_match_live = [](void *u) -> int32_t { return Net(u)->match_live; };
  t.cb_external_ip = [](void *u, char *out, size_t size) -> int32_t { return Text(Net(u)->external_ip, out, size); };
  t.cb_relay_status = [](void *u, char *out, size_t size) -> int32_t {
    return Text(Net(u)->relay_status, out, size);
  };
  // The comma counts the call and then yields 0 as the answer.
  t.cb_push_match_caps = [](void *u) -> int32_t { return Net(u)->push_caps_calls++, 0; };
  t.cb_lobby_mods_count = [](void *u) -> int32_t { return (int32_t)Net(u)->lobby_mods.size(); };
  t.cb_lobby_mods_get = [](void *u, int32_t i, RecompLauncherCNetplayLobbyMod *out) -> int32_t {
    FakeNetplay *n = Net(u);
    if (i < 0 || (size_t)i >= n->lobby_mods.size() || !out) return 0;
    *out = n->lobby_mods[(size_t)i];
    return 1;
  };
  t.cb_lobby_mods_missing = [](void *u) -> int32_t { return Net(u)->mods_missing; };
  t.cb_lobby_mods_can_download = [](void *u) -> int32_t { return Net(u)->can_download; };
  t.cb_lobby_mods_download = [](void *u) -> int32_t { return Net(u)->download_calls++, Net(u)->download_result; };
  t.cb_lobby_mods_download_one = [](void *u, int32_t i) -> int32_t {
    Net(u)->download_one_calls.push_back(i);
    return Net(u)->download_one_result;
  };
  t.cb_lobby_mods_progress_one = [](void *u, int32_t i) -> int32_t {
    FakeNetplay *n = Net(u);
    // A row without an entry in row_progress reports -1.
    return i >= 0 && (size_t)i < n->row_progress.size() ? n->row_progress[(size_t)i] : -1;
  };
  t.cb_mod_xfer_progress = [](void *u) -> int32_t { return Net(u)->xfer_progress; };
  t.cb_mod_xfer_cancel = [](void *u) { Net(u)->cancel_calls++; };
  t.cb_mod_xfer_failed = [](void *u, char *out, size_t size) -> int32_t {
    return Text(Net(u)->xfer_failed, out, size);
  };
}

// Replaces the two option slots of the mod table; the other slots keep what they had.
void FakeMods::InstallRoomFakes() {
  table.feature_option_get = [](void *u, const char *pkg, const char *id, int32_t i,
                                RecompLauncherCModOption *out) -> int32_t {
    Feature *f = Mods(u)->FindFeature(pkg, id);
    if (!f || i < 0 || (size_t)i >= f->options.size() || !out) return 0;
    const Option &o = f->options[(size_t)i];
    snprintf(out->id, sizeof(out->id), "%s", o.id.c_str());
    snprintf(out->label, sizeof(out->label), "%s", o.label.c_str());
    snprintf(out->value, sizeof(out->value), "%s", o.value.c_str());
    snprintf(out->group, sizeof(out->group), "%s", o.group.c_str());
    snprintf(out->description, sizeof(out->description), "%s", o.description.c_str());
    out->type = o.type;
    out->min = o.min;
    out->max = o.max;
    out->step = o.step;
    // Only the number of choices travels with the option; their texts are fetched one by one
    // through feature_choice_get.
    out->choice_count = (int32_t)o.choices.size();
    return 1;
  };
  table.feature_choice_get = [](void *u, const char *pkg, const char *id, const char *option, int32_t i,
                                RecompLauncherCModChoice *out) -> int32_t {
    Feature *f = Mods(u)->FindFeature(pkg, id);
    if (!f || !out) return 0;
    // Options are matched by id, and the index counts within that option's choices. An index
    // outside them, or an unknown id, ends in 0 with out untouched.
    for (const Option &o : f->options)
      if (o.id == option && i >= 0 && (size_t)i < o.choices.size()) {
        snprintf(out->value, sizeof(out->value), "%s", o.choices[(size_t)i].first.c_str());
        snprintf(out->label, sizeof(out->label), "%s", o.choices[(size_t)i].second.c_str());
        return 1;
      }
    return 0;
  };
}

}  // namespace launcherhost
