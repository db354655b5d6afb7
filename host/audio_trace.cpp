/*
 * Keeps a running record of the sound path: samples, register writes, port traffic and consumption
 * go into fixed rings, and their totals into one statistics struct. The hooks store and count
 * without locking; the statistics and ring copies and the WAV dump take the APU lock, so the hooks
 * are expected to run under it. Totals are not wrapped: a total modulo the ring size gives the
 * slot, and the total itself is the next entry's index. The count of produced samples is the clock
 * that stamps the events. About once a second the sample hook also takes a snapshot and, when
 * asked for, prints a statistics line.
 */
#include "host/audio_trace.h"

#include <time.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "host/env_switch.h"

static EnvSwitch s_stats_switch{"QUILLFEN_AUDIO_STATS"};

// Stamped into every event. Tags 1 and 2 also decide whether a sample counts as produced_cpu or
// produced_audio; other tags count in neither.
static int s_producer;
static int16_t s_samples[kAudioTraceSamples][2];
static AudioTraceEvent s_events[kAudioTraceEvents];
static AudioTracePortEvent s_ports[kAudioTracePortEvents];
static uint64_t s_port_total;
static AudioTraceSnap s_snaps[kAudioTraceSnaps];
static AudioTraceStats s_stats;
static AudioTraceBeamProbe *s_beam_probe;

// Per port: a CPU write not yet read by the sound CPU, reads that count as
// fresh, and the last recorded values (-1 none).
static bool s_cpu_pending[4], s_spc_read_fresh[4], s_cpu_read_fresh[4];
// -1 equals no byte value, so the first access to each port is recorded whatever it carries.
static int s_last_spc_read[4] = {-1, -1, -1, -1}, s_last_spc_write[4] = {-1, -1, -1, -1},
           s_last_cpu_read[4] = {-1, -1, -1, -1};

static uint32_t s_largest_chunk;
static bool s_drop_open;
// Lets later samples of the run find the event and raise its count instead of adding an event
// each.
static uint64_t s_drop_event;  // index of the open drop run's event
static uint64_t s_last_snap_ms;
static bool s_snapped;
// Statistics output, decided at the first snapshot: 0 off, 1 stderr, 2 file.
static int s_out_mode = -1;
static FILE *s_out;

uint64_t audio_trace_wall_ns(void) {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // The monotonic clock has no calendar meaning; use differences between readings.
  return (uint64_t)ts.tv_sec * 1000000000ull + (uint64_t)ts.tv_nsec;
}

uint64_t audio_trace_wall_ms(void) { return audio_trace_wall_ns() / 1000000; }

static void s_occupancy(uint32_t occupancy) { s_stats.occupancy = occupancy; }

static AudioTraceEvent *s_event(uint8_t kind, uint32_t value, uint8_t a, uint8_t b) {
  // The old total picks the slot and is the event's index. Once the ring is full the oldest event
  // is overwritten.
  AudioTraceEvent *e = &s_events[s_stats.events++ % kAudioTraceEvents];
  *e = {s_stats.produced, value, kind, a, b, (uint8_t)s_producer};
  return e;
}

static void s_close_drop_run(void) { s_drop_open = false; }

void audio_trace_set_producer(int tag) { s_producer = tag; }

static void s_stats_line(uint64_t now) {
  if (s_out_mode < 0) {
    const char *v = env_switch_text(&s_stats_switch);
    // Unset, empty or "0" turns the output off, "1" means stderr, and any other text is a file to
    // append to. The choice is made once; a file that cannot be opened leaves the output off.
    if (!v || !*v || strcmp(v, "0") == 0) {
      s_out_mode = 0;
    } else if (strcmp(v, "1") == 0) {
      s_out_mode = 1;
      s_out = stderr;
    } else {
      s_out = fopen(v, "a");
      s_out_mode = s_out ? 2 : 0;
    }
    if (s_out)
      fputs("# ms produced consumed dropped dropped_audible drop_runs underflows consume_calls occupancy hiwater "
            "prod_cpu prod_audio missing_frames priming\n",
            s_out);
  }
  if (!s_out) return;
  const AudioTraceStats &st = s_stats;
  fprintf(s_out, "%llu %llu %llu %llu %llu %llu %llu %llu %u %u %llu %llu %llu %llu\n", (unsigned long long)now,
          (unsigned long long)st.produced, (unsigned long long)st.consumed, (unsigned long long)st.dropped,
          (unsigned long long)st.dropped_audible, (unsigned long long)st.drop_runs, (unsigned long long)st.underflows,
          (unsigned long long)st.consume_calls, st.occupancy, st.hiwater, (unsigned long long)st.produced_cpu,
          (unsigned long long)st.produced_audio, (unsigned long long)st.underflow_silence,
          (unsigned long long)st.priming);
  // Flushed line by line, so the file can be followed while the program runs.
  fflush(s_out);
}

void audio_trace_on_sample(int16_t left, int16_t right, bool dropped, uint32_t occupancy) {
  AudioTraceStats &st = s_stats;
  // Dropped samples are stored and counted as produced too, so the ring holds the sound as
  // generated, not as delivered.
  s_samples[st.produced % kAudioTraceSamples][0] = left;
  s_samples[st.produced % kAudioTraceSamples][1] = right;
  if (dropped) {
    // Port events may be added without ending a run, so the run's event can fall out of the ring.
    // It is still there while events minus its index is at most the ring size: index 10 with 11
    // events gives 1. Past that a new event and a new run are started, since the slot now belongs
    // to another event.
    if (s_drop_open && st.events - s_drop_event <= kAudioTraceEvents) {
      s_events[s_drop_event % kAudioTraceEvents].value++;
    } else {
      s_drop_event = st.events;
      s_event(2, 1, 0, 0);
      s_drop_open = true;
      st.drop_runs++;
    }
    st.dropped++;
    // Audible means beyond 256 in either channel, 1/128 of full scale. Widening to int first keeps
    // -32768 from overflowing.
    if (std::abs((int)left) > 256 || std::abs((int)right) > 256) st.dropped_audible++;
  } else {
    s_close_drop_run();
  }
  st.produced++;
  if (s_producer == 1) st.produced_cpu++;
  if (s_producer == 2) st.produced_audio++;
  if (occupancy > st.hiwater) st.hiwater = occupancy;
  s_occupancy(occupancy);

  // The clock is asked every 64 samples (2 ms of sound), not every sample.
  if (s_snapped && (st.produced & 63)) return;
  uint64_t now = audio_trace_wall_ms();
  // The very first sample skips both tests, so a snapshot exists, and the output is chosen, from
  // the start.
  if (s_snapped && now - s_last_snap_ms < 1000) return;
  s_snapped = true;
  s_last_snap_ms = now;
  s_snaps[st.snapshots++ % kAudioTraceSnaps] = {now, st.produced, st.dropped, st.consumed, occupancy};
  s_stats_line(now);
}

void audio_trace_on_reg_write(uint8_t reg, uint8_t value) {
  s_event(1, 0, reg, value);
  s_stats.reg_writes++;
  // 0x4C is the DSP's key-on register. A write counts once however many voices its bits start, and
  // a write of 0 starts none.
  if (reg == 0x4c && value) s_stats.key_ons++;
  s_close_drop_run();
}

void audio_trace_on_consume(uint32_t, uint32_t chunk, uint32_t occupancy) {
  s_event(3, occupancy, 0, 0);
  s_stats.consumed += chunk;
  s_stats.consume_calls++;
  // Kept for audio_trace_consume_quantum.
  if (chunk > s_largest_chunk) s_largest_chunk = chunk;
  s_occupancy(occupancy);
  s_close_drop_run();
}

void audio_trace_on_fast_forward_discard(uint32_t samples, uint32_t occupancy) {
  // Counted apart from consumed, because these samples were thrown away and not played.
  s_stats.ff_discarded += samples;
  s_occupancy(occupancy);
}

void audio_trace_on_output_underflow(uint32_t occupancy, uint32_t silence) {
  s_stats.underflows++;
  // underflows counts the calls and underflow_silence adds up their sizes; the statistics line
  // prints the latter as missing_frames.
  s_stats.underflow_silence += silence;
  s_occupancy(occupancy);
}

void audio_trace_on_output_priming(uint32_t occupancy) {
  s_stats.priming++;
  s_occupancy(occupancy);
}

void audio_trace_on_pace(int flag, uint64_t amount) {
  s_stats.pace_sum += amount;
  s_stats.pace_calls++;
  s_stats.pace_last_flag = (uint64_t)flag;
}

void audio_trace_on_guest_sync(int flag, uint64_t cycles) {
  if (flag)
    s_stats.guest_sync_flagged += cycles;
  else
    s_stats.guest_sync_unflagged += cycles;
}

// ---- Ports

static void s_port_event(uint8_t kind, int port, uint8_t value) {
  // Each port access is recorded twice: here with frame and beam position, and in the common event
  // ring, where it keeps its order among register writes and consumption.
  AudioTracePortEvent *p = &s_ports[s_port_total++ % kAudioTracePortEvents];
  *p = {s_stats.produced, snes_frame_counter, 0, 0, kind, (uint8_t)port, value, 0};
  // Without a probe scanline and hclock stay 0.
  if (s_beam_probe) s_beam_probe(&p->scanline, &p->hclock);
  s_event(kind, snes_frame_counter, (uint8_t)port, value);
}

void audio_trace_on_cpu_port_write(int port, uint8_t value) {
  // Masking keeps the port inside the four-entry arrays.
  port &= 3;
  s_stats.cpu_port_writes++;
  s_port_event(4, port, value);
}

void audio_trace_on_cpu_port_apply(int port, uint8_t value) {
  port &= 3;
  // A nonzero value that the sound CPU had not read is being replaced. Applying 5 then 6 with no
  // read between counts one overwrite; 0 then 6 counts none, because 0 is not held as pending.
  if (s_cpu_pending[port]) s_stats.port_overwrites[port]++;
  s_cpu_pending[port] = value != 0;
  s_spc_read_fresh[port] = true;
  s_port_event(8, port, value);
}

void audio_trace_on_spc_port_read(int port, uint8_t value) {
  port &= 3;
  s_stats.spc_port_reads++;
  s_cpu_pending[port] = false;
  // Polling is filtered: a read is recorded when a value was applied since the last recorded read,
  // or when the value differs. A loop reading the same byte a thousand times after one write
  // leaves one event, though spc_port_reads counts them all.
  if (!s_spc_read_fresh[port] && s_last_spc_read[port] == value) return;
  s_spc_read_fresh[port] = false;
  s_last_spc_read[port] = value;
  s_stats.spc_port_reads_recorded++;
  s_port_event(5, port, value);
}

void audio_trace_on_spc_port_write(int port, uint8_t value) {
  port &= 3;
  s_stats.spc_port_writes++;
  // Set before the test for an unchanged value, so rewriting the same byte adds no write event but
  // still gets the CPU's next read recorded.
  s_cpu_read_fresh[port] = true;
  if (s_last_spc_write[port] == value) return;
  s_last_spc_write[port] = value;
  s_port_event(6, port, value);
}

void audio_trace_on_cpu_port_read(int port, uint8_t value) {
  port &= 3;
  // The same filter for the other direction.
  if (!s_cpu_read_fresh[port] && s_last_cpu_read[port] == value) return;
  s_cpu_read_fresh[port] = false;
  s_last_cpu_read[port] = value;
  s_stats.cpu_port_reads_recorded++;
  s_port_event(7, port, value);
}

void audio_trace_set_beam_probe(AudioTraceBeamProbe *probe) { s_beam_probe = probe; }

// ---- Divergence statistics

static void s_div(AudioTraceDiv *d, double mag, double sq) {
  d->count++;
  // sum_sq over count is the mean square, from which a reader can take the RMS.
  d->sum_sq += sq;
  if (mag > d->max_abs) d->max_abs = mag;
}

void audio_trace_on_shadow_div(double left, double right) {
  // A stereo pair counts once: the peak is the louder channel and the square the mean of both. 0.5
  // and -0.25 give 0.5 and 0.15625.
  s_div(&s_stats.shadow, std::fmax(std::fabs(left), std::fabs(right)), (left * left + right * right) / 2);
}

void audio_trace_on_faithful_div(double diff) { s_div(&s_stats.faithful, std::fabs(diff), diff * diff); }

void audio_trace_on_echo_div(double diff) { s_div(&s_stats.echo, std::fabs(diff), diff * diff); }

void audio_trace_on_brr_compare(int a, int b, int c, int decoded_a, int decoded_b, int f, int g) {
  // Scales the 16-bit difference so that full scale is 1.0.
  double diff = (double)(decoded_a - decoded_b) / 32768.0;
  s_div(&s_stats.brr, std::fabs(diff), diff * diff);
  // Keeps the inputs of the first mismatch; brr_mismatch is a flag, not a count.
  if (decoded_a != decoded_b && !s_stats.brr_mismatch) {
    s_stats.brr_mismatch = 1;
    const int values[7] = {a, b, c, decoded_a, decoded_b, f, g};
    for (int i = 0; i < 7; i++) s_stats.brr_first[i] = values[i];
  }
}

// ---- Readers

void audio_trace_get_stats(AudioTraceStats *out) {
  if (!out) return;
  RtlApuLock();
  *out = s_stats;
  RtlApuUnlock();
}

// Copies ring entries [max(first, oldest), total) up to max under the lock.
template <typename T>
static uint32_t s_copy(const T *ring, uint64_t size, const uint64_t *total, uint64_t first, uint32_t max, T *out,
                       uint64_t *oldest_out, uint64_t *total_out = nullptr) {
  RtlApuLock();
  // With 10 entries made and a ring of 8, the oldest left is 2, so a request from 0 starts at 2.
  // The caller sees the loss by comparing its first with oldest. A null out copies nothing but
  // still reports both totals.
  uint64_t n_total = *total, oldest = n_total > size ? n_total - size : 0;
  if (total_out) *total_out = n_total;
  if (oldest_out) *oldest_out = oldest;
  if (first < oldest) first = oldest;
  uint32_t n = 0;
  for (uint64_t i = first; i < n_total && n < max && out; i++) out[n++] = ring[i % size];
  RtlApuUnlock();
  return n;
}

uint32_t audio_trace_copy_events(uint64_t first, uint32_t max, AudioTraceEvent *out, uint64_t *oldest) {
  // The total goes in by address so that it is read under the lock, together with the entries.
  return s_copy(s_events, kAudioTraceEvents, &s_stats.events, first, max, out, oldest);
}

uint32_t audio_trace_copy_port_events(uint64_t first, uint32_t max, AudioTracePortEvent *out, uint64_t *oldest,
                                      uint64_t *total) {
  return s_copy(s_ports, kAudioTracePortEvents, &s_port_total, first, max, out, oldest, total);
}

uint32_t audio_trace_copy_snaps(uint64_t first, uint32_t max, AudioTraceSnap *out, uint64_t *oldest) {
  return s_copy(s_snaps, kAudioTraceSnaps, &s_stats.snapshots, first, max, out, oldest);
}

void audio_trace_sample_clocks(uint64_t *produced, uint64_t *consumed) {
  if (produced) *produced = s_stats.produced;
  if (consumed) *consumed = s_stats.consumed;
}

// Before any larger chunk was seen the answer is 534; a largest chunk of 1,068 gives 1,068.
uint32_t audio_trace_consume_quantum(void) { return s_largest_chunk > 534 ? s_largest_chunk : 534; }

// ---- WAV dump

static void s_put_le(uint8_t *p, uint32_t v, int bytes) {
  // Shifting gives little-endian bytes, as WAV requires, on any host.
  for (int i = 0; i < bytes; i++) p[i] = (uint8_t)(v >> (8 * i));
}

int audio_trace_dump_wav(const char *path, int64_t first, uint64_t count, uint64_t *out_first, uint64_t *out_count) {
  if (out_first) *out_first = 0;
  if (out_count) *out_count = 0;
  if (!path || !*path) return -1;
  // A count of 0, or of the ring size and more, means the whole ring. The buffer is allocated
  // before the lock is taken, so the lock is held just for the copy.
  uint64_t capacity = count >= 1 && count < kAudioTraceSamples ? count : (uint64_t)kAudioTraceSamples;
  int16_t(*buf)[2] = (int16_t(*)[2])malloc(capacity * 4);
  if (!buf) {
    fprintf(stderr, "audio_trace_dump_wav: out of memory for %llu samples\n", (unsigned long long)capacity);
    return -1;
  }
  RtlApuLock();
  uint64_t produced = s_stats.produced;
  uint64_t oldest = produced > kAudioTraceSamples ? produced - kAudioTraceSamples : 0;
  // A negative first means the oldest sample. The range is then clamped to what the ring holds:
  // with 1,000 samples produced and none lost, first 900 and count 200 give 100 samples.
  uint64_t start = first < 0 ? oldest : (uint64_t)first;
  if (start < oldest) start = oldest;
  if (start > produced) start = produced;
  uint64_t n = produced - start;
  if (count != 0 && count < n) n = count;
  if (n > capacity) n = capacity;
  for (uint64_t i = 0; i < n; i++) memcpy(buf[i], s_samples[(start + i) % kAudioTraceSamples], 4);
  RtlApuUnlock();

  FILE *f = fopen(path, "wb");
  if (!f) {
    fprintf(stderr, "audio_trace_dump_wav: cannot open %s\n", path);
    free(buf);
    return -1;
  }
  uint8_t h[44];
  memcpy(h, "RIFF", 4);
  // The RIFF size leaves out its own first 8 bytes: 44 - 8 = 36, plus 4 bytes per stereo sample.
  s_put_le(h + 4, (uint32_t)(36 + 4 * n), 4);
  memcpy(h + 8, "WAVEfmt ", 8);
  s_put_le(h + 16, 16, 4);
  s_put_le(h + 20, 1, 2);
  s_put_le(h + 22, 2, 2);
  s_put_le(h + 24, 32040, 4);
  // Bytes per second: 32,040 samples of 4 bytes each.
  s_put_le(h + 28, 128160, 4);
  s_put_le(h + 32, 4, 2);
  s_put_le(h + 34, 16, 2);
  memcpy(h + 36, "data", 4);
  s_put_le(h + 40, (uint32_t)(4 * n), 4);
  std::vector<uint8_t> data(4 * n);
  for (uint64_t i = 0; i < n; i++) {
    s_put_le(&data[4 * i], (uint16_t)buf[i][0], 2);
    s_put_le(&data[4 * i + 2], (uint16_t)buf[i][1], 2);
  }
  free(buf);
  bool ok = fwrite(h, 1, sizeof h, f) == sizeof h && fwrite(data.data(), 1, data.size(), f) == data.size();
  // fclose runs even after a failed write, and it can itself report data that did not reach the
  // file.
  ok = (fclose(f) == 0) && ok;
  if (!ok) {
    fprintf(stderr, "audio_trace_dump_wav: write failed for %s\n", path);
    remove(path);
    return -1;
  }
  if (out_first) *out_first = start;
  if (out_count) *out_count = n;
  return 0;
}
