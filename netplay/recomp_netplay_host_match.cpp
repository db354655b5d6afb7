// The host layer's match pieces that stand apart from its state: the caps
// builder, the room's set to adopt, the session slot plan and the LAN
// session ids.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/util.h"
#include "netplay/recomp_netplay_host.h"
#include "netplay/rnet_lobby.h"

namespace {

// Builds the caps a host publishes, turns their mod fields back into a set to adopt, plans session
// slots and picks LAN session ids. recomp_netplay_build_caps merges the player's choices with the
// game's and the mod hooks' answers; publish_mod_set then writes the set as joined lines or, if
// that is too long, in a compact form that refers to plan rows by index.
// recomp_netplay_room_want_set reverses both forms, so the two must change together and the plan
// rows must be in place before the set is published.
constexpr int kPlanMax = 16;
constexpr size_t kSetMax = 4096;
// Text length without the terminator; the copies pass kCapsText + 1.
constexpr unsigned kCapsText = 511;

// Cuts src to cap - 1 bytes and terminates it. cap must be at least 1, since cap - 1 is unsigned,
// and src must not be null.
void copy_field(char *dst, size_t cap, const char *src) {
  size_t n = strnlen(src, cap - 1);
  memcpy(dst, src, n);
  dst[n] = 0;
}

// The non-empty lines of text.
template <typename F>
void each_line(const char *text, F f) {
  const char *p = text;
  while (*p) {
    const char *e = strchr(p, '\n');
    size_t n = e ? (size_t)(e - p) : strlen(p);
    // A line holding just '\r' counts as empty; other lines keep their '\r'.
    if (n && !(n == 1 && p[0] == '\r')) f(std::string(p, n));
    p += n + (e ? 1 : 0);
  }
}

// The mod set of the caps from the effective set; the message printed.
void publish_mod_set(const RNetMatchCaps *caps, const char *set, char *out) {
  // Cleared first, so each early return below leaves the set unpublished.
  out[0] = 0;
  size_t len = strlen(set);
  if (len < 1 || len > kSetMax - 1 || strcmp(set, "(none)\n") == 0) return;
  std::string joined, compact = "~";
  bool compact_ok = true;
  bool first = true;
  each_line(set, [&](const std::string &line) {
    if (!first) {
      joined += ';';
      compact += ';';
    }
    first = false;
    joined += line;
    size_t slash = line.find('/');
    if (slash == std::string::npos) {
      // Without a slash there is no id@version part to replace, so the compact form is given up
      // for the whole set.
      compact_ok = false;
      return;
    }
    std::string head = line.substr(0, slash);
    int index = -1;
    for (int i = 0; i < caps->mod_plan_count && index < 0; i++) {
      std::string key = std::string(caps->mod_plan[i].id) + "@" + caps->mod_plan[i].ver;
      if (key == head) index = i;
    }
    // A line whose package is not in the plan stays written out in full.
    compact += index >= 0 ? std::to_string(index) + line.substr(slash) : line;
  });
  if (joined.size() <= kCapsText) {
    copy_field(out, kCapsText + 1, joined.c_str());
    return;
  }
  if (!compact_ok || compact.size() > kCapsText) {
    static char shown[kSetMax];
    CopyPrintableLines(shown, sizeof(shown), set);
    fprintf(stderr,
            "netplay: mod set too long to publish (%d bytes, compact form also over %u); guests will be asked to "
            "match it at launch instead. Set:\n%s",
            (int)len, kCapsText, shown);
    return;
  }
  copy_field(out, kCapsText + 1, compact.c_str());
  fprintf(stderr, "netplay: mod set published in compact form (%d bytes full, %u compact): %s\n", (int)len,
          (unsigned)compact.size(), Printable(out).text);
}

// Keeps the delay within 2 to 20 frames: 0 becomes 2 and 25 becomes 20.
int clamp_delay(int d) { return d < 3 ? 2 : d > 20 ? 20 : d; }

}  // namespace

int recomp_netplay_norm_delay(int frames) { return clamp_delay(frames); }

// Gives 0 or a value from 2 to 16: 1 is raised to 2 and 30 is cut to 16.
int recomp_netplay_norm_prediction(int frames) { return frames <= 0 ? 0 : frames == 1 ? 2 : frames > 16 ? 16 : frames; }

void recomp_netplay_build_caps(const RecompNetplayHostConfig *config, const RecompNetplayCapsChoices *choices,
                               const RecompLauncherCSettings *settings, RNetMatchCaps *caps) {
  memset(caps, 0, sizeof(*caps));
  caps->enabled = 1;
  caps->rollback = choices->rollback;
  caps->input_delay = clamp_delay(choices->input_delay);
  caps->input_prediction = recomp_netplay_norm_prediction(choices->input_prediction);
  caps->session_variant = choices->session_variant;
  if (config->fill_caps) {
    config->fill_caps(config->user, settings, caps);
    // The hook may have changed both values, so they are brought into range again.
    caps->input_delay = clamp_delay(caps->input_delay);
    caps->input_prediction = recomp_netplay_norm_prediction(caps->input_prediction);
  }
  // Set after the hook, so the choices win over anything it wrote here. The mod fields below are
  // reset for the same reason.
  caps->force_turn = choices->force_turn;
  caps->force_input_relay = choices->force_input_relay;
  caps->relay_host = choices->relay_host;
  caps->relay_via_ice = choices->relay_via_ice;
  caps->mod_plan_count = 0;
  caps->mod_set[0] = 0;
  caps->mod_cosmetic_allow[0] = 0;
  const RecompNetplayModHooks *mods = config->mods;
  if (!mods) {
    fprintf(stderr, "netplay: publishing mod plan (none) - this build has no mod support\n");
    return;
  }
  if (config->cosmetic_allow) copy_field(caps->mod_cosmetic_allow, kCapsText + 1, config->cosmetic_allow);
  if (mods->set_cosmetic_allow) mods->set_cosmetic_allow(mods->user, caps->mod_cosmetic_allow);
  if (mods->plan_rows) {
    RecompNetplayModRow rows[kPlanMax];
    memset(rows, 0, sizeof(rows));
    int n = mods->plan_rows(mods->user, rows, kPlanMax);
    // The hook's answer may be negative or above the capacity, so it is bounded before it counts
    // rows.
    int count = n < 0 ? 0 : n > kPlanMax ? kPlanMax : n;
    for (int i = 0; i < count; i++) {
      RNetModPkg *p = &caps->mod_plan[i];
      copy_field(p->id, sizeof(p->id), rows[i].id);
      copy_field(p->ver, sizeof(p->ver), rows[i].version);
      copy_field(p->name, sizeof(p->name), rows[i].name);
      copy_field(p->features, sizeof(p->features), rows[i].features);
      copy_field(p->missing_features, sizeof(p->missing_features), rows[i].missing_files);
    }
    // Must be set before publish_mod_set, which searches this many rows for its indexes.
    caps->mod_plan_count = count;
    // Warns at exactly 16 too, because a full table cannot show whether more packages were
    // enabled.
    if (n >= kPlanMax)
      fprintf(stderr,
              "netplay: mod plan holds at most %d packages; any enabled beyond that are carried only by the mod set\n",
              kPlanMax);
  }
  if (mods->effective_set) {
    static char set[kSetMax];
    set[0] = 0;
    if (mods->effective_set(mods->user, set, sizeof(set)) >= 0) {
      set[kSetMax - 1] = 0;
      publish_mod_set(caps, set, caps->mod_set);
    }
  }
  if (caps->mod_plan_count == 0) {
    fprintf(stderr, "netplay: publishing mod plan (none) - vanilla match\n");
    return;
  }
  fprintf(stderr,
          "netplay: publishing mod plan (%d package(s)) - peers may join without these, but the match will not start "
          "until they have them\n",
          caps->mod_plan_count);
  for (int i = 0; i < caps->mod_plan_count; i++)
    fprintf(stderr, "netplay:   requires %s@%s [%s]\n", Printable(caps->mod_plan[i].id).text,
            Printable(caps->mod_plan[i].ver).text, Printable(caps->mod_plan[i].features).text);
}

// Returns 1 with the set in out, one entry per line; -1 when the set is unreadable or does not
// fit; 0 without caps or when a set rebuilt from plan features grows too long. Past the argument
// check, out is left empty unless the result is 1.
int recomp_netplay_room_want_set(const RNetMatchCaps *caps, char *out, size_t size) {
  if (!out || size == 0) return -1;
  out[0] = 0;
  if (!caps) return 0;
  std::string r;
  const char *set = caps->mod_set;
  auto fits = [&]() { return r.size() < size && r.size() < kSetMax; };
  // The marker cb_create puts into a LAN room whose set is too long to carry.
  if (strcmp(set, "(plan-too-large)") == 0) return -1;
  if (set[0] && set[0] != '~') {
    for (const char *p = set; *p; p++) r += *p == ';' ? '\n' : *p;
    r += '\n';
    if (!fits()) return -1;
  } else if (set[0] == '~') {
    const char *p = set + 1;
    while (*p) {
      const char *e = strchr(p, ';');
      size_t n = e ? (size_t)(e - p) : strlen(p);
      std::string entry(p, n);
      size_t digits = 0;
      while (digits < entry.size() && entry[digits] >= '0' && entry[digits] <= '9') digits++;
      if (digits > 0 && digits < entry.size() && entry[digits] == '/') {
        // More than four digits are refused before conversion, which keeps the number small.
        long index = digits > 4 ? -1 : strtol(entry.c_str(), nullptr, 10);
        if (index < 0 || index >= caps->mod_plan_count || index >= kPlanMax) return -1;
        const RNetModPkg *row = &caps->mod_plan[index];
        r += std::string(row->id) + "@" + row->ver + entry.substr(digits);
      } else {
        r += entry;
      }
      r += '\n';
      if (!fits()) return -1;
      p += n + (e ? 1 : 0);
    }
    if (r.empty()) r = "(none)\n";
  } else if (caps->mod_plan_count > 0) {
    int count = std::min(caps->mod_plan_count, kPlanMax);
    for (int i = 0; i < count; i++) {
      const RNetModPkg *row = &caps->mod_plan[i];
      const char *f = row->features;
      // Without a published set, the plan's comma-separated features give one line each; a row
      // without features adds nothing.
      while (*f) {
        const char *c = strchr(f, ',');
        size_t n = c ? (size_t)(c - f) : strlen(f);
        if (n) r += std::string(row->id) + "@" + row->ver + "/" + std::string(f, n) + "\n";
        if (!fits()) return 0;
        f += n + (c ? 1 : 0);
      }
    }
    if (r.empty()) r = "(none)\n";
  } else {
    r = "(none)\n";
  }
  if (r.size() >= size) return -1;
  memcpy(out, r.c_str(), r.size() + 1);
  return 1;
}

// Assigns session slots to the occupied seats. In mode 1 the slot is the seat number; otherwise
// the host takes slot 0 and the rest follow in seat order. Seats {5, 0, 2} with the host in 2 give
// the table 2, 0, 5, mask 0b111 and count 3, and local seat 5 gets slot 2.
void recomp_netplay_plan_session_slots(const int *seats, int count, int host_seat, int local_seat, int local_is_host,
                                       int slot_to_seat_mode, RecompNetplaySlotPlan *plan) {
  plan->local_slot = -1;
  plan->slot_count = 0;
  plan->active_mask = 0;
  for (int &s : plan->seat_table) s = -1;
  int list[8];
  int n = 0;
  for (int i = 0; seats && i < count && n < 8; i++) {
    int s = seats[i];
    // Seats outside 0 to 7 and duplicates are dropped, so list holds each seat once.
    if (s < 0 || s > 7 || std::find(list, list + n, s) != list + n) continue;
    list[n++] = s;
  }
  // Makes the result independent of the member list's order, so peers with the same seats get the
  // same table.
  std::sort(list, list + n);
  if (slot_to_seat_mode == 1) {
    for (int i = 0; i < n; i++) {
      plan->seat_table[list[i]] = list[i];
      plan->active_mask |= 1u << list[i];
      // The list is sorted, so the last pass leaves the highest seat plus one: seats 0 and 3 give
      // count 4 and mask 0b1001.
      plan->slot_count = list[i] + 1;
    }
    plan->local_slot = local_seat;
    if (plan->slot_count < 2) plan->slot_count = 2;
    return;
  }
  // Slot 0 is reserved even when the host has no seat; the entry is then -1 and its mask bit is
  // still set.
  plan->seat_table[0] = host_seat;
  int slots = 1;
  if (local_is_host) plan->local_slot = 0;
  for (int i = 0; i < n && slots <= 8; i++) {
    if (list[i] == host_seat) continue;
    plan->seat_table[slots] = list[i];
    if (!local_is_host && list[i] == local_seat) plan->local_slot = slots;
    slots++;
  }
  plan->active_mask = (1u << slots) - 1u;
  plan->slot_count = slots < 2 ? 2 : slots;
}

uint32_t recomp_netplay_next_lan_session_id(uint32_t last, uint32_t wall_s, uint32_t mono_ms) {
  // 0 means no match was played yet, so a start value is mixed from both clocks. It stays below
  // 2^30, leaving a long run of increments before the counter wraps.
  if (last == 0) {
    uint32_t x = (mono_ms * 0x9E3779B1u) ^ wall_s;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    last = (x & 0x3FFFFFFFu) ^ (x >> 15);
  }
  // Steps over 0, which stands for "no previous id": 0xFFFFFFFF is followed by 1.
  return last + 1 == 0 ? 1 : last + 1;
}
