// Shadow mixer: an opt-in floating-point dry mix of the eight S-DSP voices
// with cubic instead of gaussian interpolation (QUILLFEN_AUDIO_SHADOW).
// A verifier compares its loudness envelope with the hardware mix over
// windows of 65,536 samples; only while it trusts the shadow does the shadow
// replace the hardware dry mix. Echo is always the hardware's.
//
// Not part of any snapshot and not reset with the S-DSP; runs inside the
// sample step under the audio lock.
#pragma once

#include <cstdint>

struct Dsp;

constexpr int kShadowBlockSamples = 64;    // samples per envelope block
constexpr int kShadowWindowBlocks = 1024;  // blocks per judged window
constexpr int kShadowMaxLag = 56;          // largest lag tried, in blocks

struct DspShadow {
  float envCanon[2];   // smoothed |hardware mix|, left and right
  float envShadow[2];  // smoothed |shadow mix|
  float canonHistory[kShadowWindowBlocks][2];
  float shadowHistory[kShadowWindowBlocks][2];
  uint32_t historyCount;  // blocks in the current window
  uint32_t blockSamples;  // samples toward the next block
  uint32_t strikes;       // bad windows while engaged
  float gainScale;        // calibration of the shadow level (0.25-4.0)
  uint8_t calibrated;
  float ratioSamples[3];
  uint32_t ratioCount;  // calibration ratios gathered (0-6)
  uint8_t engaged;      // the shadow replaces the hardware dry mix
  uint32_t requiredGood;
  uint32_t goodRun;
  char message[160];  // pending degrade message, empty when none
  uint32_t armed;
};

// New verifier when QUILLFEN_AUDIO_SHADOW is set to anything but "0" (prints
// the ARMED line); null when switched off or out of memory. Freed with
// dsp_shadow_free.
DspShadow *dsp_shadow_create(void);
void dsp_shadow_free(DspShadow *verifier);
// Zero-fills the record, then gainScale 1.0 and requiredGood 1 (not armed).
void shadow_verifier_init(DspShadow *verifier);

// Called by the sample step after master volume, before echo: outputs the
// hardware values, or the shadow mix while the verifier is engaged.
void dsp_shadow_process(DspShadow *verifier, const Dsp *dsp, int hardware_left, int hardware_right,
                        int *out_left, int *out_right);
// Feeds one sample of each mix (1.0 = 32768) to the verifier.
void shadow_verifier_judge(DspShadow *verifier, float canon_left, float canon_right,
                           float shadow_left, float shadow_right);

// Verification entry points for BRR decoding and echo; they do nothing.
void dsp_shadow_verify_brr(void);
void dsp_shadow_verify_echo(void);
