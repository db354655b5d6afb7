// The fake netplay table's slots that this game's host layer leaves empty.
#include <cstdio>

#include "support/launcher_test_host.h"

namespace launcherhost {

namespace {

FakeNetplay *Net(void *user) { return static_cast<FakeNetplay *>(user); }

}  // namespace

// Each setter logs the value and also stores it, so its getter answers the new value from the next
// call on, while the log keeps every value in order, repeats included.
void FakeNetplay::InstallConsoleSlots() {
  RecompLauncherCNetplayCallbacks &t = table;
  t.cb_lobby_kind_available = [](void *u) -> int32_t { return Net(u)->kind_available; };
  t.cb_lobby_kind_get = [](void *u) -> int32_t { return Net(u)->kind; };
  t.cb_lobby_kind_set = [](void *u, int32_t kind) -> int32_t {
    Net(u)->kinds_set.push_back(kind);
    Net(u)->kind = kind;
    return 0;
  };
  t.cb_multitap_analog_get = [](void *u) -> int32_t { return Net(u)->multitap_analog; };
  t.cb_multitap_analog_set = [](void *u, int32_t flag) -> int32_t {
    Net(u)->analog_set.push_back(flag);
    Net(u)->multitap_analog = flag;
    return 0;
  };
  // An offer is logged and changes nothing else; cards_allowed moves through the toggle below,
  // where 0 becomes 1 and any other value becomes 0.
  t.cb_memcard_offer_set = [](void *u, int32_t offer) { Net(u)->card_offers.push_back(offer); };
  t.cb_memcard_allowed = [](void *u) -> int32_t { return Net(u)->cards_allowed; };
  t.cb_memcard_allowed_toggle = [](void *u) -> int32_t {
    Net(u)->card_toggles++;
    Net(u)->cards_allowed = !Net(u)->cards_allowed;
    return 0;
  };
  t.cb_host_may_spectate = [](void *u) -> int32_t { return Net(u)->host_may_spectate; };
}

// The record is logged before the result is looked at, so a refused one is in records too. reason
// is written just for a non-zero accept_result, cut to size.
void FakeNetplay::InstallLaunchRecordSlot() {
  table.cb_accept_launch_record = [](void *u, const char *record, char *reason, size_t size) -> int32_t {
    FakeNetplay *n = Net(u);
    n->records.push_back(record ? record : "");
    if (n->accept_result != 0 && reason && size) snprintf(reason, size, "%s", n->accept_reason.c_str());
    return n->accept_result;
  };
}

}  // namespace launcherhost
