// Match checks of a rollback match, as plain steps over a small record the
// rollback driver embeds: the peers' build and content identity, the boot
// digest (every machine's state after tick 0), the guest's wait for the
// host's mod set, and the refusal that ends the match. The driver feeds
// them what arrives and asks them before admitting tick 1. Lines carry the
// caller's tag and go to its log function, or to stderr without one. Main
// thread only.
#pragma once

#include <cstddef>
#include <cstdint>

enum { RNET_RB_CHECK_SEATS = 8, RNET_RB_MODSET_WAIT_MS = 4000, RNET_RB_BOOT_WAIT_MS = 4000 };

struct RNetRbChecks {
  const char *tag;          // log prefix, e.g. "rnet_rb: "
  const char *allow_mods;   // the ALLOW_MOD_MISMATCH setting's name
  const char *allow_fork;   // the ALLOW_BOOT_FORK setting's name
  uint8_t allow_mod_mismatch;
  uint8_t allow_boot_fork;
  // The host's return to its lobby, asked once on the first refusal.
  void (*request_return_to_lobby)(void *user);
  void *user;
  // Where lines go (whole lines, tag included); stderr when null.
  void (*log_line)(void *log_user, const char *line);
  void *log_user;
  // Identity
  uint32_t build_id, content_id;  // ours (content as sent)
  uint32_t peer_build[RNET_RB_CHECK_SEATS], peer_content[RNET_RB_CHECK_SEATS];
  uint32_t identity_held;  // seats whose pair is held
  // Boot digest
  uint32_t boot_ours;
  uint8_t boot_read;
  uint8_t boot_done;
  uint8_t boot_wait_logged;
  uint8_t boot_forked;  // the digests differed (not allowed): a desync to repair
  uint64_t boot_wait_start;  // 0 = not waiting
  // Refusal
  char refusal[32];  // first reason; empty while none
  uint8_t return_requested;
};

// Zeroes the record and sets the tag, the two settings' names and values
// and the lobby callback.
void rnet_rb_checks_init(RNetRbChecks *c, const char *tag, const char *allow_mods, int allow_mod_mismatch,
                         const char *allow_fork, int allow_boot_fork, void (*request_return)(void *), void *user);

// Refuses the match: the first reason stays; the line names it and the sim
// tick; the lobby return is asked once. 1 when this call set the reason.
int rnet_rb_checks_refuse(RNetRbChecks *c, const char *reason, uint32_t sim);
int rnet_rb_checks_refused(const RNetRbChecks *c);

// A peer's IDENTITY: stores a new or changed pair and, with our identity
// set, compares: a different build refuses with "build_mismatch", a
// different content with "mod_set_mismatch" unless allowed, equal pairs log
// that the identity matches. Seats outside 0..7 are ignored.
void rnet_rb_checks_identity(RNetRbChecks *c, int seat, uint32_t build, uint32_t content, uint32_t sim);

// The boot check before tick 1. ours_known/ours: our digest of tick 0;
// peer[seat] with have_mask: the peers' digests of tick 0; expected_mask:
// the seats that take part besides ours. 1 (hold, "boot_digest_wait") until
// every digest is in or the wait passed 4,000 ms (then the match is refused
// with "boot_digest_missing"); a differing digest sets boot_forked unless a
// fork is allowed (the peers run one game from different states: the
// caller brings them to one state). 0 once the check finished (and always
// after).
int rnet_rb_checks_boot(RNetRbChecks *c, int ours_known, uint32_t ours, const uint32_t *peer, uint32_t have_mask,
                        uint32_t expected_mask, uint64_t now_ms, uint32_t sim);

// A mod set that could not be agreed (why: the reason, without the final
// full stop): the line is logged and the match refused with
// "mod_set_not_agreed" unless a mismatch is allowed. 1 when allowed (the set
// then counts as agreed).
int rnet_rb_checks_modset_disagree(RNetRbChecks *c, const char *why, uint32_t sim);

// A guest without the host's mod set: once more than 4,000 ms passed since
// start_ms, the disagreement is logged and the match refused with
// "mod_set_not_agreed" (unless allowed). 1 when the wait ended this call.
int rnet_rb_checks_modset_timeout(RNetRbChecks *c, uint64_t start_ms, uint64_t now_ms, uint32_t sim);
