// Interpreter-coverage capture: the switch and where it came from, the
// identity that ties a capture to a ROM and a program build, the capture
// paths, the JSON-lines journal, the common record header, the per-
// instruction cost table and the cost-only checkpoint.
//
// Files: "<dir>/<safe title>/<capture id>.json" (manifest) and the same name
// ending ".jsonl" (journal), dir from QUILLFEN_COVERAGE_DIR, else
// $XDG_STATE_HOME/quillfen-coverage, else $HOME/.quillfen-coverage;
// QUILLFEN_TIER2_MANIFEST and QUILLFEN_TIER2_JOURNAL name them directly.
// Capture never stops the game: a file problem is reported once on stderr
// and marks the journal failed. Manifests are replaced tear-free on a
// background writer thread.
//
// Emulation thread only, except the writer's own thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>

// Non-zero while capture is on (as last resolved); asked on hot paths.
extern int g_tier2_capture_active;

// ---- Switch
// The command line and configuration: whether the coverage mod is exposed,
// the configuration value (-1 unset) and the launch override (-1 none).
void tier2_capture_configure(int exposed, int config_value, int launch_override);
// The mod runtime's coverage feature selected (non-zero) or not.
void tier2_capture_set_selection(int selected);
// Default of the switch, from the registered game (non-zero: on).
void tier2_capture_set_default_enabled(int enabled);
// Non-zero when capture is on, as resolved from all its sources (resolves on
// first use).
int tier2_capture_enabled(void);
// Non-zero when the coverage mod is shown to the player.
int tier2_capture_exposed(void);
// What decided the switch last ("default", "mod", "config", "environment",
// "journal environment" or "launch"); never null.
const char *tier2_capture_setting_source(void);

// ---- Identity (texts sanitised on entry: '"', '\' and control bytes become '_')
// A new identity closes the journal, archives an explicit manifest that
// exists (QUILLFEN_TIER2_MANIFEST) and starts a new capture id. module_id
// null means "main".
void tier2_capture_set_identity(const char *rom_sha256, const char *module_id, const char *program_digest,
                                const char *mapper);
// The build digest ("generation_digest" in records); returns the stored text.
const char *tier2_capture_set_build_digest(const char *digest);
// Non-zero when a ROM digest is set.
int tier2_capture_has_identity(void);

// ---- Paths and files
// The resolved paths for the title (null: "unknown"); empty when they could
// not be made. Resolved once per identity.
const char *tier2_capture_manifest_path(const char *title);
const char *tier2_capture_journal_path(const char *title);
// The open journal (append, 64 KiB buffer), or null while off, after a
// failure or without a path.
FILE *tier2_capture_journal(const char *title);
// Flushes the journal; a failure marks it failed.
void tier2_capture_flush(void);
// Waits for the background writer, then closes the journal (also run at exit).
void tier2_capture_close(void);
// Waits until every manifest handed to the background writer is on disk
// (or has failed).
void tier2_capture_wait_writes(void);
// Renames from over to and syncs the folder; non-zero on success.
int tier2_capture_replace(const char *from, const char *to);
// The record header: schema, capture id, title, sequence and identity,
// ending in ','. kind 0 "coverage", otherwise "discovery".
void tier2_capture_write_header(FILE *f, const char *title, int kind);

// ---- Instruction costs
// One interpreted instruction while capture is on: processor 0 the S-CPU,
// 1 the SA-1; mx = x | m << 1.
void tier2_capture_instruction(uint32_t pc24, int mx, int emulation, int cycles);
void tier2_capture_cpu_instruction(int processor, uint32_t pc24, int mx, int emulation, int cycles);
// "dropped_cost_samples" and the "costs" list, ending in ','.
void tier2_capture_write_costs(FILE *f);
uint64_t tier2_capture_dropped_costs(void);

// ---- Records
// Writes a cost-only manifest: 1 on success or while off, 0 on a failure.
int tier2_capture_write_cost_checkpoint(const char *title);
// One discovery row in the journal: 1 on success or while off, 0 otherwise.
// hit_kind > 0 observed, 0 bail, < 0 pending.
int tier2_capture_append_discovery(const char *title, uint32_t site_pc, uint32_t target_pc, const char *mx_text,
                                   const char *site_kind, int hit_kind, int frame);
// The record sequence after adding 1.
uint64_t tier2_capture_next_sequence(void);
// Non-zero once a journal or export write failed (until paths resolve again).
int tier2_capture_journal_failed(void);
// Hands a whole manifest to the background writer, which replaces path with
// it tear-free; a newer manifest for the same path replaces one still queued.
void tier2_capture_publish(const char *path, const char *data, size_t size);

// ---- Hooks
typedef void Tier2CheckpointHook(void);
typedef const char *Tier2EntryProbe(uint32_t pc24, int mx);
// Run when capture switches off.
void tier2_capture_set_checkpoint_hook(Tier2CheckpointHook *hook);
void tier2_capture_set_entry_probe(Tier2EntryProbe *probe);
// The probe's text for an entry, or "exact_entry_unavailable" without one.
const char *tier2_capture_entry_reason(uint32_t pc24, int mx);

// Copies text into out (size bytes, NUL-terminated) with '"', '\' and
// control bytes as '_', so that it stands bare in a JSON string.
void tier2_capture_sanitize(char *out, size_t size, const char *text);
// Seconds since the epoch, as the capture ids and the coverage tick see them.
int64_t tier2_capture_now(void);
// Test seam: the clock behind tier2_capture_now (null: time()).
void tier2_capture_set_clock_for_test(int64_t (*now)(void));
