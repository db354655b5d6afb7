// Determinism probe: every N frames it snapshots the machine, checks that a
// save/restore/save round trip reproduces the snapshot, runs a few frames,
// restores, runs them again and compares the machine-state digests step by
// step; "rb_probe: " lines on stderr, and the machine always ends on the
// probed frame's snapshot. snes_rb_probe_armed and snes_rb_probe_after_frame,
// which the frame runner calls, are declared in runtime/runtime_hooks.h.
// Settings: QUILLFEN_RB_PROBE ("N" or "N:M"), QUILLFEN_RB_PROBE_NO_SYMMETRY,
// QUILLFEN_RB_PROBE_VERBOSE, QUILLFEN_RB_PROBE_STATICS.
#pragma once

#include "runtime/runtime_hooks.h"

// Reads "N[:M]": the period (0 = off for an empty, zero, negative or
// malformed N) and the replay depth (3 by default, clamped to 1..16).
void snes_rb_probe_parse(const char *text, int *period, int *depth);
// Probes completed and probes that diverged, since the start or the reset.
int snes_rb_probe_completed(void);
int snes_rb_probe_failures(void);
// Forgets the setting (read again at the next use) and the counts; tests
// call it after env_switch_reset.
void snes_rb_probe_reset_for_test(void);
