#include "runtime/audio_render.h"

#include <cmath>
#include <cstring>

#include "runtime/runtime_hooks.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/msu1.h"
#include "snes/snes.h"

static constexpr double kRingRate = 32040.0;
static constexpr double kTarget = kAudioRenderTargetFrames;
static constexpr double kSmoothing = 0.05;
static constexpr double kRateGain = 0.05;  // per 100 % occupancy error
static constexpr double kRatioMin = 0.995, kRatioMax = 1.005;

static double s_render_output_rate = kRingRate;
static double s_render_played_rate = kRingRate;
static double s_render_source_rate = kRingRate;
static double s_render_phase;
static double s_render_occ_ema = -1;  // unset
static uint8_t s_render_priming;      // primed: the backlog reached the target
static uint8_t s_render_starved;      // fade-in pending
static uint32_t s_render_fade_pos;
static uint32_t s_render_fade_out;
static int16_t s_render_hold_l, s_render_hold_r;

uint8_t g_audio_fast_forward;
uint32_t g_audio_recovery_frames;
uint32_t g_audio_recovery_remaining;
int16_t g_audio_recovery_anchor_l, g_audio_recovery_anchor_r;
int16_t g_audio_last_output_l, g_audio_last_output_r;

static Dsp *RingDsp() { return g_snes && g_snes->apu ? g_snes->apu->dsp : nullptr; }

static inline int16_t Sat16(double v) {
  double t = std::trunc(v);
  return (int16_t)(t < -32768 ? -32768 : t > 32767 ? 32767 : t);
}

// Writes frames of the held frame faded out: each frame first steps the fade
// down while it is above 0; the held frame is dropped once the fade ends.
static void FillFadeOut(int16_t *out, int frames) {
  for (int i = 0; i < frames; i++) {
    if (s_render_fade_out > 0) s_render_fade_out--;
    out[2 * i] = (int16_t)(s_render_hold_l * (int)s_render_fade_out / kAudioRenderFadeFrames);
    out[2 * i + 1] = (int16_t)(s_render_hold_r * (int)s_render_fade_out / kAudioRenderFadeFrames);
    if (s_render_fade_out == 0) s_render_hold_l = s_render_hold_r = 0;
  }
}

// Resamples up to `frames` frames from the ring; the number produced.
static int Resample(Dsp *dsp, int16_t *out, int frames, uint32_t available) {
  double avg = available;
  bool was_primed = s_render_priming;
  if (!was_primed) {
    s_render_priming = 1;
    s_render_starved = 1;
    s_render_fade_pos = 0;
  } else if (s_render_occ_ema >= 0) {
    avg = s_render_occ_ema + ((double)available - s_render_occ_ema) * kSmoothing;
  }
  s_render_occ_ema = avg;
  double ratio = 1 + kRateGain * (avg - kTarget) / kTarget;
  ratio = ratio < kRatioMin ? kRatioMin : ratio > kRatioMax ? kRatioMax : ratio;
  double step = s_render_source_rate / s_render_played_rate * ratio;
  double phase = s_render_phase;

  int count;
  if ((double)available >= std::floor((frames - 1) * step + phase) + 2) {
    count = frames;
  } else if (available < 2) {
    count = 0;
  } else {
    double room = (double)available - 2 - phase;
    count = room <= 0 ? 0 : (int)std::fmin((double)frames, std::floor(room / step) + 1);
  }

  for (int i = 0; i < count; i++) {
    double pos = i * step + phase;
    double k = std::floor(pos);
    double frac = pos - k;
    int16_t l0, r0, l1, r1;
    dsp_peek(dsp, (uint32_t)k, &l0, &r0);
    dsp_peek(dsp, (uint32_t)k + 1, &l1, &r1);
    int16_t l = Sat16(l0 + frac * (l1 - l0));
    int16_t r = Sat16(r0 + frac * (r1 - r0));
    if (s_render_starved) {
      int w = s_render_fade_pos < (uint32_t)kAudioRenderFadeFrames ? (int)s_render_fade_pos : kAudioRenderFadeFrames;
      l = (int16_t)(l * w / kAudioRenderFadeFrames);
      r = (int16_t)(r * w / kAudioRenderFadeFrames);
      if (s_render_fade_pos++ == kAudioRenderFadeFrames - 1) s_render_starved = 0;
    }
    out[2 * i] = l;
    out[2 * i + 1] = r;
  }
  if (count > 0) {
    s_render_hold_l = out[2 * (count - 1)];
    s_render_hold_r = out[2 * (count - 1) + 1];
  }
  double end = count * step + phase;
  double consumed = std::floor(end);
  dsp_advance(dsp, (uint32_t)consumed);
  s_render_phase = end - consumed;
  return count;
}

void RtlRenderAudio(int16_t *out, int frames, int channels) {
  if (frames <= 0 || !out) return;
  if (channels != 2) {
    if (channels > 0) memset(out, 0, sizeof(int16_t) * (size_t)frames * (size_t)channels);
    return;
  }
  RtlApuLock();
  Dsp *dsp = RingDsp();
  uint32_t available = dsp ? dsp_available(dsp) : 0;
  if (!s_render_priming && (s_render_fade_out > 0 || available < kAudioRenderTargetFrames)) {
    FillFadeOut(out, frames);
    audio_trace_on_output_priming(available);
  } else {
    int produced = Resample(dsp, out, frames, available);
    if (produced < frames) {
      s_render_starved = 1;
      s_render_fade_pos = 0;
      s_render_priming = 0;
      s_render_phase = 0;
      s_render_fade_out = kAudioRenderFadeFrames;
      audio_trace_on_output_underflow(available, (uint32_t)(frames - produced));
      FillFadeOut(out + 2 * produced, frames - produced);
    }
  }

  msu1_mix(out, frames);
  snes_mod_audio_mix(out, frames, (int)(s_render_output_rate + 0.5), channels);

  for (int i = 0; i < frames && g_audio_recovery_remaining > 0; i++) {
    int r = (int)g_audio_recovery_remaining;
    out[2 * i] = (int16_t)((out[2 * i] * (129 - r) + g_audio_recovery_anchor_l * (r - 1)) / 128);
    out[2 * i + 1] = (int16_t)((out[2 * i + 1] * (129 - r) + g_audio_recovery_anchor_r * (r - 1)) / 128);
    g_audio_recovery_remaining--;
  }
  g_audio_last_output_l = out[2 * (frames - 1)];
  g_audio_last_output_r = out[2 * (frames - 1) + 1];
  RtlApuUnlock();
}

void RtlSetAudioOutputRate(double rate) {
  if (!(rate >= 8000 && rate <= 192000)) return;
  RtlApuLock();
  s_render_output_rate = rate;
  s_render_played_rate = rate;
  RtlApuUnlock();
}

double RtlAudioOutputRate(void) { return s_render_output_rate; }

void RtlSetAudioPlayedRate(double rate) {
  if (!(rate >= 8000 && rate <= 192000)) return;
  RtlApuLock();
  s_render_played_rate = rate;
  RtlApuUnlock();
}

double RtlAudioPlayedRate(void) { return s_render_played_rate; }

void RtlSetAudioSourceRate(double rate) {
  if (!(rate >= 8000 && rate <= 192000)) return;
  RtlApuLock();
  s_render_source_rate = rate;
  RtlApuUnlock();
}

double RtlAudioSourceRate(void) { return s_render_source_rate; }

static void StartCrossFade() {
  g_audio_recovery_anchor_l = g_audio_last_output_l;
  g_audio_recovery_anchor_r = g_audio_last_output_r;
  g_audio_recovery_remaining = kAudioRenderCrossFadeFrames;
}

uint32_t RtlAudioTrim(uint32_t keep) {
  RtlApuLock();
  Dsp *dsp = RingDsp();
  uint32_t dropped = dsp ? dsp_trimSamples(dsp, keep) : 0;
  if (dropped) StartCrossFade();
  RtlApuUnlock();
  return dropped;
}

void RtlAudioSetFastForward(int on) {
  on = on ? 1 : 0;
  if (!on && !g_audio_fast_forward && !g_audio_recovery_frames) return;
  RtlApuLock();
  if (on && !g_audio_fast_forward) {
    g_audio_recovery_frames = 0;
    g_audio_recovery_remaining = 0;
  }
  if (!on && g_audio_fast_forward) {
    g_audio_recovery_frames = kAudioRenderTrimSteps;
    StartCrossFade();
  }
  if (!on && g_audio_recovery_frames > 0) {
    uint32_t dropped = RtlAudioTrim(kAudioRenderTargetFrames);
    if (dropped) {
      audio_trace_on_fast_forward_discard(dropped, dsp_available(RingDsp()));
      g_audio_recovery_frames = kAudioRenderTrimSteps;
    } else {
      g_audio_recovery_frames--;
    }
  }
  g_audio_fast_forward = (uint8_t)on;
  RtlApuUnlock();
}

uint32_t RtlAudioProducerCursor(void) {
  RtlApuLock();
  Dsp *dsp = RingDsp();
  uint32_t cursor = dsp ? dsp_output_ring_write(dsp) : 0;
  RtlApuUnlock();
  return cursor;
}

void RtlAudioRewindProducer(uint32_t cursor) {
  RtlApuLock();
  if (Dsp *dsp = RingDsp()) dsp_output_ring_set_write(dsp, cursor);
  RtlApuUnlock();
}

void RtlAudioRenderReset(int hardware) {
  RtlApuLock();
  s_render_phase = 0;
  s_render_occ_ema = -1;
  s_render_priming = 0;
  s_render_starved = 1;
  s_render_fade_pos = 0;
  s_render_fade_out = kAudioRenderFadeFrames;
  if (hardware) {
    g_audio_fast_forward = 0;
    g_audio_recovery_frames = 0;
    g_audio_recovery_remaining = 0;
    g_audio_recovery_anchor_l = g_audio_recovery_anchor_r = 0;
    g_audio_last_output_l = g_audio_last_output_r = 0;
  }
  RtlApuUnlock();
}
