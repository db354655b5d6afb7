// Replay writer: records a replay in the background. For a replay path P:
// P holds the header text, the producer's lines, an "S" line per snapshot
// and an "H" line of FNV-1a digests per frame; "P.sav" the snapshots;
// "P.config.ini", "P.mods.toml" copies of the configuration and mod-state
// files when they exist (something other than a regular file at their names
// is a write error, never waited on); "P.mods.txt" the mod list. One producer thread
// queues entries into a bounded ring and never blocks; the writer's thread
// ("snes-replay-writer") writes them. Errors are only visible through the
// error text: a full ring or a disk error stops the writer taking entries.
#pragma once

#include <cstddef>
#include <cstdint>

struct SnesReplayWriter;

// A writer with its worker running, or null.
SnesReplayWriter *SnesReplayWriterCreate(void);
// Each queues one entry: 1, or 0 when it was refused.
int SnesReplayWriterBegin(SnesReplayWriter *w, const char *path, const char *header, const char *config_path,
                          const char *mods_path, const char *mod_list);
int SnesReplayWriterSnapshot(SnesReplayWriter *w, const void *bytes, size_t length);
int SnesReplayWriterLine(SnesReplayWriter *w, const char *text);
int SnesReplayWriterFrame(SnesReplayWriter *w, uint32_t frame, const void *p0, size_t n0, const void *p1, size_t n1,
                          const void *p2, size_t n2, const void *p3, size_t n3);
int SnesReplayWriterRemove(SnesReplayWriter *w, const char *path);
int SnesReplayWriterEnd(SnesReplayWriter *w);
// The current error text, or null.
const char *SnesReplayWriterError(SnesReplayWriter *w);
// Writes everything queued, stops the worker, frees the writer; the final
// error text or null.
const char *SnesReplayWriterDestroy(SnesReplayWriter *w);
