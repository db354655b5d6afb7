// The audio device and the one audio lock. The emulation side takes the lock
// through RtlApuLock/RtlApuUnlock; SDL's audio thread takes it directly for
// the whole callback. Two meters measure the rates the renderer resamples
// between: samples the S-DSP makes and frames the device takes, both per real
// second. The pacing clock keeps the game on the console's schedule (a frame
// held back would be made up later), so the backlog is bounded on the sound
// side: after a paced frame, sound beyond the high-water mark is dropped.
#include <SDL2/SDL.h>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "host/audio_trace.h"
#include "host/host_audio.h"
#include "host/host_base.h"
#include "host/host_main_internal.h"
#include "host/host_report.h"
#include "host/host_startup.h"
#include "host/qor_config.h"
#include "runtime/audio_render.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/snes.h"

// The mutex exists from process start: the console start-up and the headless
// tools take the lock before (or without) the device.
static std::recursive_mutex s_audio_mutex;

static thread_local int s_lock_depth;

HostAudio g_host_audio;
static int16_t *g_audiobuffer;
static uint8_t *g_audiobuffer_cur, *g_audiobuffer_end;
static std::atomic<int> s_first_callback;

static uint32_t s_backlog(void) {
  Snes *snes = g_snes;
  return snes && snes->apu && snes->apu->dsp ? dsp_available(snes->apu->dsp) : 0;
}

void RtlApuLock(void) {
  s_audio_mutex.lock();
  s_lock_depth++;
}

void RtlApuUnlock(void) {
  if (s_lock_depth <= 0) return;  // unbalanced unlock: nothing held
  s_lock_depth--;
  s_audio_mutex.unlock();
}

int RtlApuLockDepth(void) { return s_lock_depth; }

int AudioFramesPerBlock(int rate) { return (rate * 534 + 16020) / 32040; }

// Under the lock.
static void s_raise_cushion(uint32_t cushion) {
  if (cushion > kAudioCushionMax) cushion = kAudioCushionMax;
  if (cushion <= g_host_audio.prefill) return;
  g_host_audio.prefill = cushion;
  g_host_audio.high_water = (cushion > 2048 ? cushion : 2048) + 2048;
  host_report_breadcrumb("audio: cushion raised to %u frames (largest device request %u)", cushion,
                         g_host_audio.request_max);
}

// Under the lock: the next block, rendered or silent.
static void s_next_block(void) {
  uint32_t backlog = s_backlog();
  int frames = g_host_audio.frames_per_block;
  if (g_host_audio.primed || backlog >= g_host_audio.prefill) {
    // Sound starts from the newest prefill frames: older ones queued while
    // the device waited (catch-up frames after a stall) would only delay it.
    if (!g_host_audio.primed && backlog > g_host_audio.prefill) RtlAudioTrim(g_host_audio.prefill);
    g_host_audio.primed = 1;
    RtlRenderAudio(g_audiobuffer, frames, 2 * g_host_audio.channels);
    if (s_backlog() <= 3) {
      g_host_audio.primed = 0;
      s_raise_cushion(g_host_audio.prefill + (uint32_t)frames);
    }
  } else {
    memset(g_audiobuffer, 0, (size_t)frames * 4);
    audio_trace_on_output_underflow(backlog, (uint32_t)frames);
    g_host_audio.underflow_blocks++;
  }
  g_audiobuffer_cur = reinterpret_cast<uint8_t *>(g_audiobuffer);
  g_audiobuffer_end = g_audiobuffer_cur + (size_t)frames * 4;
}

// A measured rate within `share` of the nominal one; the nominal one
// otherwise. A device is followed far (its clock is what it plays at); the
// S-DSP's rate only a little, so a game that cannot keep up is not heard
// lower, only with gaps.
static double s_trusted(double measured, double nominal, double share) {
  return measured >= nominal * (1 - share) && measured <= nominal * (1 + share) ? measured : nominal;
}

static double s_nominal_made_hz(void) {
  double hz = g_host_startup.simulation_hz > 0 ? g_host_startup.simulation_hz : 60.098811862;
  return hz * (double)kApuCyclesPerFrame / (double)kApuCyclesPerSample;
}

void AudioStreamCallback(void *, uint8_t *stream, int len) { HostAudioFill(stream, len, MonotonicSeconds()); }

void HostAudioNoteFrame(double due, double periods) {
  if (!(periods > 0)) return;
  RtlApuLock();
  snes_host_rate_add(&g_host_audio.made, due, (uint64_t)std::llround(periods * (double)kApuCyclesPerFrame));
  RtlSetAudioSourceRate(
      s_trusted(snes_host_rate(&g_host_audio.made) / (double)kApuCyclesPerSample, g_host_audio.made_hz, 0.02));
  RtlApuUnlock();
}

void HostAudioNoteUnpaced(void) {
  RtlApuLock();
  if (g_host_audio.made.kept || g_host_audio.made.rate != 0) {
    snes_host_rate_reset(&g_host_audio.made);
    RtlSetAudioSourceRate(g_host_audio.made_hz);
  }
  RtlApuUnlock();
}

void HostAudioDropExcess(void) {
  RtlApuLock();
  if (g_audiobuffer && s_backlog() > g_host_audio.high_water)
    g_host_audio.excess_dropped += RtlAudioTrim(g_host_audio.prefill);
  RtlApuUnlock();
}

void HostAudioFill(uint8_t *stream, int len, double now) {
  if (len <= 0) return;
  if (!g_audiobuffer || g_host_audio.frames_per_block <= 0) {
    memset(stream, 0, (size_t)len);
    return;
  }
  int expected = 0;
  if (s_first_callback.compare_exchange_strong(expected, 1))
    host_report_breadcrumb("first audio callback (len=%d)", len);

  std::lock_guard<std::recursive_mutex> lock(s_audio_mutex);
  g_host_audio.callback_count++;
  uint32_t request = (uint32_t)len / 4;
  snes_host_rate_add(&g_host_audio.played, now, request);
  RtlSetAudioPlayedRate(s_trusted(snes_host_rate(&g_host_audio.played), g_host_audio.device_hz, 0.25));
  if (request > g_host_audio.request_max) {
    g_host_audio.request_max = request;
    s_raise_cushion(request + (uint32_t)g_host_audio.frames_per_block);
  }
  int gain = g_host_audio.mixer_volume;
  for (int done = 0; done < len;) {
    if (g_audiobuffer_cur >= g_audiobuffer_end) s_next_block();
    int n = (int)(g_audiobuffer_end - g_audiobuffer_cur);
    if (n > len - done) n = len - done;
    if (gain >= SDL_MIX_MAXVOLUME) {
      memcpy(stream + done, g_audiobuffer_cur, (size_t)n);
    } else {
      memset(stream + done, 0, (size_t)n);
      SDL_MixAudioFormat(stream + done, g_audiobuffer_cur, AUDIO_S16LSB, (Uint32)n, gain);
    }
    g_audiobuffer_cur += n;
    done += n;
  }
}

void HostAudioPrepareBlock(int rate) {
  std::lock_guard<std::recursive_mutex> lock(s_audio_mutex);
  free(g_audiobuffer);
  g_host_audio.frames_per_block = AudioFramesPerBlock(rate);
  g_audiobuffer = static_cast<int16_t *>(calloc((size_t)g_host_audio.frames_per_block, 2 * sizeof(int16_t)));
  if (!g_audiobuffer) g_host_audio.frames_per_block = 0;
  g_audiobuffer_cur = g_audiobuffer_end = reinterpret_cast<uint8_t *>(g_audiobuffer);
  g_host_audio.primed = 0;
  g_host_audio.prefill = kAudioPrefillStart;
  g_host_audio.high_water = kAudioHighWaterStart;
  g_host_audio.request_max = 0;
  g_host_audio.channels = 1;
  g_host_audio.device_hz = rate;
  g_host_audio.made_hz = s_nominal_made_hz();
  snes_host_rate_reset(&g_host_audio.made);
  snes_host_rate_reset(&g_host_audio.played);
  RtlSetAudioOutputRate(rate);
  RtlSetAudioSourceRate(g_host_audio.made_hz);
}

void HostOpenAudio(void) {
  if (!g_config.enable_audio || g_host_audio.unavailable) {
    host_report_breadcrumb("audio disabled in config");
    return;
  }
  int count = SDL_GetNumAudioDevices(0);
  host_report_breadcrumb("audio outputs: %d device(s)", count);
  for (int i = 0; i < count && i < 8; i++) {
    const char *name = SDL_GetAudioDeviceName(i, 0);
    host_report_breadcrumb("audio output[%d]: %s", i, name ? name : "(unnamed)");
  }
  SDL_AudioSpec want, have;
  memset(&want, 0, sizeof(want));
  want.freq = (int)g_config.audio_freq;
  want.format = AUDIO_S16LSB;
  want.channels = 2;
  want.samples = g_config.audio_samples;
  want.callback = AudioStreamCallback;
  SDL_AudioDeviceID device = SDL_OpenAudioDevice(nullptr, 0, &want, &have, 0);
  if (!device) {
    host_report_breadcrumb("audio device open FAILED: %s; continuing without sound", SDL_GetError());
    printf("Failed to open audio device (%s); starting without sound\n", SDL_GetError());
    g_host_audio.unavailable = 1;
    host_report_breadcrumb("audio disabled in config");
    return;
  }
  RtlSetAudioOutputRate(have.freq);
  HostAudioPrepareBlock(have.freq);
  if (!g_audiobuffer) {
    SDL_CloseAudioDevice(device);
    g_host_audio.unavailable = 1;
    host_report_breadcrumb("audio disabled in config");
    return;
  }
  g_host_audio.device = device;
  host_report_breadcrumb("audio device opened: freq=%d (want %d) ch=%d samples=%d frames_per_block=%d", have.freq,
                         (int)g_config.audio_freq, have.channels, g_config.audio_samples,
                         g_host_audio.frames_per_block);
}

void HostAudioPause(int paused) {
  if (g_host_audio.device) SDL_PauseAudioDevice(g_host_audio.device, paused);
}

void ResetAudioTimeline(void) {
  RtlApuLock();
  g_audiobuffer_end = g_audiobuffer_cur;
  g_host_audio.primed = 0;
  RtlApuUnlock();
  // SDL2's callback device keeps no stream of its own to clear.
}

void HostCloseAudio(void) {
  if (g_host_audio.device) {
    SDL_PauseAudioDevice(g_host_audio.device, 1);
    SDL_CloseAudioDevice(g_host_audio.device);
    g_host_audio.device = 0;
  }
  std::lock_guard<std::recursive_mutex> lock(s_audio_mutex);
  free(g_audiobuffer);
  g_audiobuffer = nullptr;
  g_audiobuffer_cur = g_audiobuffer_end = nullptr;
  g_host_audio.frames_per_block = 0;
  g_host_audio.channels = 0;
}
