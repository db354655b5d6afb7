// Audio rendering for the host device: resamples the S-DSP output ring to the
// device with the ratio of two real rates, the ring's fill rate (source) and
// the frames the device plays (played), both per real second as the host
// measures them, trimmed slightly to keep the ring's backlog near 2,136
// frames; fades in after a gap, fades out the last frame when the ring runs
// dry, and cross-fades after fast-forward.
//
// RtlRenderAudio runs on the device's callback thread, everything else on the
// emulation thread; all of it takes the host's audio lock (RtlApuLock).
#pragma once

#include <cstdint>

enum {
  kAudioRenderTargetFrames = 2136,  // backlog the rate control aims at
  kAudioRenderFadeFrames = 64,
  kAudioRenderCrossFadeFrames = 128,
  kAudioRenderTrimSteps = 30,
};

// Fast-forward and recovery state (read by run-ahead and the reports).
extern uint8_t g_audio_fast_forward;
extern uint32_t g_audio_recovery_frames;     // trimming steps left
extern uint32_t g_audio_recovery_remaining;  // cross-fade frames left
extern int16_t g_audio_recovery_anchor_l, g_audio_recovery_anchor_r;
extern int16_t g_audio_last_output_l, g_audio_last_output_r;

// Fills `frames` interleaved stereo frames of `out` from the console's ring;
// nothing for frames <= 0. Only 2 channels are rendered: any other channel
// count gets silence.
void RtlRenderAudio(int16_t *out, int frames, int channels);
// Device rate in Hz, the rate of the frames written to it (other sound mixed
// into the output is resampled to it); also sets the played rate. Rates
// outside 8,000-192,000 are ignored.
void RtlSetAudioOutputRate(double rate);
double RtlAudioOutputRate(void);
// Frames the device plays per real second (its clock may be off its rate);
// rates outside 8,000-192,000 are ignored.
void RtlSetAudioPlayedRate(double rate);
double RtlAudioPlayedRate(void);
// Ring fill rate in Hz (S-DSP frames made per real second), 32,040 until
// set; rates outside 8,000-192,000 are ignored.
void RtlSetAudioSourceRate(double rate);
double RtlAudioSourceRate(void);
// Drops the oldest ring frames so that at most keep wait, cross-fading from
// the last output frame; the number dropped.
uint32_t RtlAudioTrim(uint32_t keep);
// Tells the renderer whether fast-forward is on; each call with it off while
// trimming steps remain trims the ring once.
void RtlAudioSetFastForward(int on);
// The ring's write index (0 without a system record).
uint32_t RtlAudioProducerCursor(void);
// Takes back frames produced since `cursor`, never before the read index.
void RtlAudioRewindProducer(uint32_t cursor);
// Back to the start of playback: phase 0, occupancy average unset, not
// primed, fade-in pending, fade-out of the held frame. A hardware reset
// (hardware != 0) also ends fast-forward and the cross-fade and clears the
// anchors and the last output. Takes the audio lock.
void RtlAudioRenderReset(int hardware);
