/*
 * Decides whether a rollback match may start or go on, by comparing what the peers report with
 * what this machine holds. The checks write through one logging helper and end a match through one
 * refusal function, which keeps the first reason and asks for the lobby a single time. The
 * identity check runs whenever a pair arrives, while the boot check is polled with a clock until
 * boot_done latches. The state sits in the caller's record, and init zeroes it, so our ids and the
 * log function have to be set after init.
 */
#include "netplay/rnet_rb_checks.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

const char *tag(const RNetRbChecks *c) { return c->tag ? c->tag : "rnet_rb: "; }

void say(const RNetRbChecks *c, const char *fmt, ...) __attribute__((format(printf, 2, 3)));
void say(const RNetRbChecks *c, const char *fmt, ...) {
  // vsnprintf stops at the buffer size and still terminates the text, so a line longer than 2047
  // characters is cut.
  char line[2048];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(line, sizeof(line), fmt, ap);
  va_end(ap);
  if (c->log_line)
    c->log_line(c->log_user, line);
  else
    fputs(line, stderr);
}

int expected_count(uint32_t mask) {
  int n = 0;
  for (int seat = 0; seat < RNET_RB_CHECK_SEATS; seat++) n += (mask >> seat) & 1;
  return n;
}

}  // namespace

void rnet_rb_checks_init(RNetRbChecks *c, const char *log_tag, const char *allow_mods, int allow_mod_mismatch,
                         const char *allow_fork, int allow_boot_fork, void (*request_return)(void *), void *user) {
  if (!c) return;
  memset(c, 0, sizeof(*c));
  // The tag and the two names are kept as pointers, so the caller's strings must outlive the
  // record.
  c->tag = log_tag;
  c->allow_mods = allow_mods ? allow_mods : "ALLOW_MOD_MISMATCH";
  c->allow_fork = allow_fork ? allow_fork : "ALLOW_BOOT_FORK";
  c->allow_mod_mismatch = allow_mod_mismatch ? 1 : 0;
  c->allow_boot_fork = allow_boot_fork ? 1 : 0;
  c->request_return_to_lobby = request_return;
  c->user = user;
}

int rnet_rb_checks_refuse(RNetRbChecks *c, const char *reason, uint32_t sim) {
  // The first byte of the stored text doubles as the refused flag; rnet_rb_checks_refused reads
  // the same byte.
  if (!c || !reason || c->refusal[0]) return 0;
  snprintf(c->refusal, sizeof(c->refusal), "%s", reason);
  say(c,
          "%sRB match refused (%s) at sim=%u \xe2\x80\x94 no further tick is admitted; asking the host to return to "
          "the lobby\n",
          tag(c), c->refusal, sim);
  if (!c->return_requested) {
    c->return_requested = 1;
    if (c->request_return_to_lobby) c->request_return_to_lobby(c->user);
  }
  return 1;
}

int rnet_rb_checks_refused(const RNetRbChecks *c) { return c && c->refusal[0] ? 1 : 0; }

void rnet_rb_checks_identity(RNetRbChecks *c, int seat, uint32_t build, uint32_t content, uint32_t sim) {
  if (!c || seat < 0 || seat >= RNET_RB_CHECK_SEATS) return;
  const uint32_t bit = 1u << seat;
  // A repeated pair ends here before anything is logged, so a peer may resend its identity freely.
  // The held bit is needed because a zeroed record would otherwise match a first pair of 0 and 0.
  if ((c->identity_held & bit) && c->peer_build[seat] == build && c->peer_content[seat] == content) return;
  c->identity_held |= bit;
  c->peer_build[seat] = build;
  c->peer_content[seat] = content;
  // Two zero ids mean ours is not set. The pair is stored by now, so the boot check can still
  // print it.
  if (!c->build_id && !c->content_id) return;
  // The build is compared first and returns, so a peer that differs in both is refused for its
  // build and the mod set allowance cannot let it through.
  if (build != c->build_id) {
    // Builds that differ may simulate differently in ways no start-up
    // digest shows: the match is not played.
    say(c,
        "%speer BUILD differs (seat %d) ours=%08x peer=%08x \xe2\x80\x94 this match cannot be played: every peer "
        "must run the same game and version.\n",
        tag(c), seat, c->build_id, build);
    rnet_rb_checks_refuse(c, "build_mismatch", sim);
    return;
  }
  if (content != c->content_id) {
    say(c,
            "%sMOD SETS DIFFER ours=%08x peer=%08x (seat %d) \xe2\x80\x94 this match cannot be played. Every mod in "
            "the set changes what the guest simulates, so the two sides are running different games. Compare the "
            "\"game: mod set\" line in each log; the host's selection is the one to match.\n",
            tag(c), c->content_id, content, seat);
    if (c->allow_mod_mismatch)
      say(c, "%s  %s=1 \xe2\x80\x94 continuing anyway; expect an immediate desync\n", tag(c), c->allow_mods);
    else
      rnet_rb_checks_refuse(c, "mod_set_mismatch", sim);
    return;
  }
  if (build == c->build_id)
    say(c, "%speer identity matches (seat %d: build=%08x content=%08x)\n", tag(c), seat, build, content);
}

int rnet_rb_checks_boot(RNetRbChecks *c, int ours_known, uint32_t ours, const uint32_t *peer, uint32_t have_mask,
                        uint32_t expected_mask, uint64_t now_ms, uint32_t sim) {
  if (!c || c->boot_done) return 0;
  // Our digest is latched on the first call that knows it; later calls compare against that value
  // and ignore their own argument.
  if (!c->boot_read) {
    if (!ours_known) return 1;
    c->boot_ours = ours;
    c->boot_read = 1;
  }
  // Expected 0x6 with 0x2 in leaves 0x4: seat 2 is still owed.
  const uint32_t missing = expected_mask & ~have_mask;
  if (missing) {
    // Zero stands for "not waiting", so a clock that reads 0 is stored as 1.
    if (!c->boot_wait_start) c->boot_wait_start = now_ms ? now_ms : 1;
    if (!c->boot_wait_logged) {
      c->boot_wait_logged = 1;
      say(c, "%sRB boot digest wait \xe2\x80\x94 ours=%08x, peer tick 0 not in yet\n", tag(c), c->boot_ours);
    }
    // A wait begun at 1000 still holds at 5000 and times out at 5001. It counts from the first
    // call with our digest known, not from the match start.
    if (now_ms - c->boot_wait_start <= RNET_RB_BOOT_WAIT_MS) return 1;
    // A start nobody could check is not played: it would be a desync from
    // the first tick that no one can see.
    say(c,
        "%sRB boot digest TIMED OUT after %u ms \xe2\x80\x94 seats %x never sent tick 0, so the peers' starting "
        "states cannot be compared; the match is not started.\n",
        tag(c), (unsigned)RNET_RB_BOOT_WAIT_MS, missing);
    c->boot_done = 1;
    rnet_rb_checks_refuse(c, "boot_digest_missing", sim);
    return 0;
  }
  c->boot_done = 1;
  bool differs = false;
  // The loop goes on after a mismatch, so each differing seat gets its own lines.
  for (int seat = 0; seat < RNET_RB_CHECK_SEATS; seat++) {
    if (!((expected_mask >> seat) & 1) || !peer || peer[seat] == c->boot_ours) continue;
    differs = true;
    say(c,
            "%sRB BOOT DIGEST MISMATCH ours=%08x peer=%08x (seat %d) \xe2\x80\x94 the two sides did not start from the "
            "same state, so this match cannot be played. Rollback corrects inputs, not a divergent start.\n",
            tag(c), c->boot_ours, peer[seat], seat);
    if ((c->identity_held >> seat) & 1) {
      const bool build_differs = c->peer_build[seat] != c->build_id;
      const bool content_differs = c->peer_content[seat] != c->content_id;
      say(c, "%s  peer identity (seat %d): build ours=%08x peer=%08x%s, content ours=%08x peer=%08x%s\n",
              tag(c), seat, c->build_id, c->peer_build[seat], build_differs ? "  <-- DIFFERENT" : "", c->content_id,
              c->peer_content[seat], content_differs ? "  <-- DIFFERENT" : "");
    } else {
      say(c,
              "%s  peer identity (seat %d) not in yet \xe2\x80\x94 it travels with the same tick and can lose the "
              "race by a hair. If no \"peer identity\" line follows, the peer predates the message, which is itself "
              "a likely cause.\n",
              tag(c), seat);
    }
  }
  if (!differs) {
    // The mask leaves our own seat out, so the suffix appears from two peers up.
    say(c, "%sRB boot digest agreed (%08x)%s\n", tag(c), c->boot_ours,
            expected_count(expected_mask) > 1 ? " with every peer" : "");
    return 0;
  }
  if (c->allow_boot_fork)
    say(c, "%s  %s=1 \xe2\x80\x94 continuing anyway; every episode will fork at its baseline\n", tag(c),
            c->allow_fork);
  else
    c->boot_forked = 1;  // the same game from different states: the host's state repairs it
  return 0;
}

int rnet_rb_checks_modset_disagree(RNetRbChecks *c, const char *why, uint32_t sim) {
  if (!c) return 0;
  say(c,
      "%sMOD SET NOT AGREED \xe2\x80\x94 %s. The match cannot start: the host decides which mods run, and a peer "
      "that cannot match them is running a different game.\n",
      tag(c), why ? why : "");
  if (c->allow_mod_mismatch) {
    say(c, "%s  %s=1 \xe2\x80\x94 starting anyway; expect an immediate desync\n", tag(c), c->allow_mods);
    return 1;
  }
  rnet_rb_checks_refuse(c, "mod_set_not_agreed", sim);
  return 0;
}

int rnet_rb_checks_modset_timeout(RNetRbChecks *c, uint64_t start_ms, uint64_t now_ms, uint32_t sim) {
  // now_ms must not lie before start_ms, as the unsigned difference would wrap to a huge wait.
  if (!c || now_ms - start_ms <= RNET_RB_MODSET_WAIT_MS) return 0;
  // The result is dropped on purpose: the 1 below says that the wait ended, not whether the match
  // may go on.
  rnet_rb_checks_modset_disagree(c, "the host never published one (an older build does not send it)", sim);
  return 1;
}
