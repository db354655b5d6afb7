// Audio trace: always-on recorder of what happens on the audio path. Its
// hooks are called under the host's audio lock from the audio unit, the
// S-DSP, the runtime's catch-ups and the audio renderer; they take no lock
// and allocate nothing (declared with the calls of the layers below,
// snes/snes_hooks.h and runtime/runtime_hooks.h). The readers take the lock.
//
// QUILLFEN_AUDIO_STATS (decided at the first once-a-second snapshot): unset,
// empty or "0" off; "1" a statistics line a second on stderr; anything else
// a file the lines are appended to.
#pragma once

#include <cstdint>

#include "runtime/runtime_hooks.h"

enum {
  kAudioTraceSamples = 65536,
  kAudioTraceEvents = 16384,
  kAudioTracePortEvents = 65536,
  kAudioTraceSnaps = 512,
};

// Event kinds: 1 S-DSP register write (a register, b value), 2 drop run
// (value = samples dropped), 3 consumption (value = occupancy); port events
// 4 CPU write, 5 sound-CPU read, 6 sound-CPU write, 7 CPU read, 8 CPU write
// visible to the sound CPU (a port, b value, value = frame counter).
struct AudioTraceEvent {
  uint64_t produced;
  uint32_t value;
  uint8_t kind, a, b, producer;
};

struct AudioTracePortEvent {
  uint64_t produced;
  uint32_t frame;
  uint16_t scanline, hclock;  // 0 without a beam probe
  uint8_t kind, port, value, zero;
};

struct AudioTraceSnap {
  uint64_t ms, produced, dropped, consumed;
  uint32_t occupancy;
};

struct AudioTraceDiv {
  uint64_t count;
  double sum_sq, max_abs;
};

// The statistics record; counters are samples or calls.
struct AudioTraceStats {
  uint64_t produced, produced_cpu, produced_audio;
  uint64_t dropped, drop_runs, dropped_audible;
  uint64_t consumed, ff_discarded;
  uint64_t underflows, priming, underflow_silence;
  uint64_t consume_calls, reg_writes, key_ons;
  uint32_t hiwater, occupancy;
  uint64_t events, snapshots;
  uint64_t pace_sum, pace_calls, pace_last_flag;
  uint64_t guest_sync_flagged, guest_sync_unflagged;
  uint64_t cpu_port_writes, spc_port_reads, spc_port_reads_recorded, spc_port_writes, cpu_port_reads_recorded;
  uint64_t port_overwrites[4];  // CPU writes replaced before the sound CPU read them
  AudioTraceDiv shadow, faithful, brr;
  uint64_t brr_mismatch;        // the first BRR mismatch was kept
  int64_t brr_first[7];
  AudioTraceDiv echo;
};

// Fills a port event's scanline and horizontal clock.
typedef void AudioTraceBeamProbe(uint16_t *scanline, uint16_t *hclock);

// Hooks besides those the lower layers declare.
void audio_trace_on_shadow_div(double left, double right);
void audio_trace_on_faithful_div(double diff);
void audio_trace_on_echo_div(double diff);
void audio_trace_on_brr_compare(int a, int b, int c, int decoded_a, int decoded_b, int f, int g);
void audio_trace_set_beam_probe(AudioTraceBeamProbe *probe);

// Readers (take the audio lock). The copies start at the later of first and
// the oldest index still held, return the number copied and store that
// oldest index (and for port events the total ever recorded).
void audio_trace_get_stats(AudioTraceStats *out);
uint32_t audio_trace_copy_events(uint64_t first, uint32_t max, AudioTraceEvent *out, uint64_t *oldest);
uint32_t audio_trace_copy_port_events(uint64_t first, uint32_t max, AudioTracePortEvent *out, uint64_t *oldest,
                                      uint64_t *total);
uint32_t audio_trace_copy_snaps(uint64_t first, uint32_t max, AudioTraceSnap *out, uint64_t *oldest);

// Writes the ring's samples from first (negative: the oldest held) as a
// 16-bit stereo 32,040 Hz WAV; count 0 means all that is held from there.
// 0 with the range written in the outs, or -1 (outs 0).
int audio_trace_dump_wav(const char *path, int64_t first, uint64_t count, uint64_t *out_first, uint64_t *out_count);

void audio_trace_sample_clocks(uint64_t *produced, uint64_t *consumed);
// The largest chunk one consumption took, at least 534.
uint32_t audio_trace_consume_quantum(void);
uint64_t audio_trace_wall_ns(void);
