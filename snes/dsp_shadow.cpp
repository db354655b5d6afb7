/*
 * Mixes the S-DSP voices a second time in floating point and decides whether that mix may replace
 * the hardware one. For each sample dsp_shadow_process builds the shadow mix and passes both to
 * shadow_verifier_judge, which follows their envelopes and gives a verdict once per full window.
 * The verdict moves the record between engaged and not engaged, and a one-time gain calibration
 * can come first. Everything carried between samples sits in DspShadow.
 */
#include "snes/dsp_shadow.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"
#include "snes/dsp.h"

static EnvSwitch s_audio_shadow{"QUILLFEN_AUDIO_SHADOW"};

DspShadow *dsp_shadow_create(void) {
  const char *env = env_switch_text(&s_audio_shadow);
  if (!env || strcmp(env, "0") == 0) return nullptr;
  DspShadow *v = static_cast<DspShadow *>(malloc(sizeof(DspShadow)));
  if (!v) return nullptr;
  shadow_verifier_init(v);
  // Set after the init, which zeroes the field; without it dsp_shadow_process only passes the
  // hardware values through.
  v->armed = 1;
  fprintf(stderr,
          "[audio] SNES S-DSP shadow mixer ARMED (verified-enhancement; reverts to hardware mix on "
          "divergence)\n");
  return v;
}

void dsp_shadow_free(DspShadow *verifier) { free(verifier); }

void shadow_verifier_init(DspShadow *v) {
  memset(v, 0, sizeof(*v));
  v->gainScale = 1.0f;
  v->requiredGood = 1;
}

void dsp_shadow_verify_brr(void) {}
void dsp_shadow_verify_echo(void) {}

// Catmull-Rom segment from p1 to p2 whose fourth point equals p2, at half of
// the hardware path's scale.
static inline float Cubic(const int16_t *samples, uint16_t phase) {
  // The top four bits of the phase pick the segment and the next eight the position in it. With k
  // up to 15 the reads reach samples[18].
  int k = phase >> 12;
  float t = (float)((phase >> 4) & 255) / 256.0f;
  float p0 = samples[k + 1], p1 = samples[k + 2], p2 = samples[k + 3];
  float t2 = t * t;
  return 0.25f * ((-p0 + 3 * p1 - 2 * p2) * t2 * t + (2 * p0 - 5 * p1 + 3 * p2) * t2 + (p2 - p0) * t +
                  2 * p1);
}

static inline int ToSample(float v) {
  if (v > 32767.0f) v = 32767.0f;
  if (v < -32768.0f) v = -32768.0f;
  return (int)v;  // truncates toward zero
}

void dsp_shadow_process(DspShadow *verifier, const Dsp *dsp, int hardware_left, int hardware_right,
                        int *out_left, int *out_right) {
  *out_left = hardware_left;
  *out_right = hardware_right;
  if (!verifier || !verifier->armed) return;
  float sum_l = 0, sum_r = 0;
  for (const DspVoice &v : dsp->voices) {
    float value = v.noiseOn ? (float)dsp->noiseValue : Cubic(v.samples, v.phase);
    float scaled = value * (float)v.level / 2048.0f;
    // Dividing by 64, not 128 as for the main volume, restores the factor of two that Cubic leaves
    // out.
    sum_l += scaled * (float)v.volL / 64.0f;
    sum_r += scaled * (float)v.volR / 64.0f;
  }
  float shadow_l = (float)dsp->mainVolL / 128.0f * verifier->gainScale * sum_l;
  float shadow_r = (float)dsp->mainVolR / 128.0f * verifier->gainScale * sum_r;
  // Runs while not engaged too, since that is how the shadow earns its place. It comes before the
  // output choice, so a verdict reached here already applies to this sample.
  shadow_verifier_judge(verifier, hardware_left / 32768.0f, hardware_right / 32768.0f,
                        shadow_l / 32768.0f, shadow_r / 32768.0f);
  if (verifier->message[0]) {
    fprintf(stderr, "[audio] SNES S-DSP shadow DEGRADED: %s\n", verifier->message);
    verifier->message[0] = 0;
  }
  if (verifier->armed && verifier->engaged) {
    *out_left = ToSample(shadow_l);
    *out_right = ToSample(shadow_r);
  }
}

// Best mean Pearson correlation of the two envelope histories over the lags
// 0, 2, ..., 56 blocks (the shadow may run behind); 0 when no lag scores.
static double Correlation(const DspShadow *v, const double mean_canon[2]) {
  double flat = 0;
  for (uint32_t k = 0; k < kShadowWindowBlocks; k++)
    for (int ch = 0; ch < 2; ch++) {
      double d = v->canonHistory[k][ch] - mean_canon[ch];
      flat += d * d;
    }
  // A steady hardware envelope has no shape to correlate, so it counts as a full match and the
  // level ratio alone decides.
  if (flat / kShadowWindowBlocks <= 1e-10) return 1.0;

  // Starting the hardware side at row 56 keeps the shadow index from going below 0 and gives each
  // lag the same 968 pairs.
  const int pairs = kShadowWindowBlocks - kShadowMaxLag;  // 968
  double best = 0;
  bool scored = false;
  for (int lag = 0; lag <= kShadowMaxLag; lag += 2) {
    double total = 0;
    int counted = 0;
    for (int ch = 0; ch < 2; ch++) {
      double mc = 0, ms = 0;
      for (int i = 0; i < pairs; i++) {
        mc += v->canonHistory[kShadowMaxLag + i][ch];
        ms += v->shadowHistory[kShadowMaxLag + i - lag][ch];
      }
      mc /= pairs;
      ms /= pairs;
      double cov = 0, vc = 0, vs = 0;
      for (int i = 0; i < pairs; i++) {
        double dc = v->canonHistory[kShadowMaxLag + i][ch] - mc;
        double ds = v->shadowHistory[kShadowMaxLag + i - lag][ch] - ms;
        cov += dc * ds;
        vc += dc * dc;
        vs += ds * ds;
      }
      // A channel that is nearly constant in either mix is left out, which avoids dividing by
      // almost zero; the score averages the remaining channels.
      if (vc > 1e-12 && vs > 1e-12) {
        total += cov / std::sqrt(vc * vs);
        counted++;
      }
    }
    if (!counted) continue;
    double score = total / counted;
    // The scored flag lets a negative first score replace the initial 0.
    if (!scored || score > best) best = score;
    scored = true;
  }
  return scored ? best : 0.0;
}

// One-pole follower of the magnitude with a time constant of about 133 samples (1 / 0.0075).
static inline void Follow(float *env, float x) { *env += (std::fabs(x) - *env) * 0.0075f; }

void shadow_verifier_judge(DspShadow *v, float canon_left, float canon_right, float shadow_left,
                           float shadow_right) {
  Follow(&v->envCanon[0], canon_left);
  Follow(&v->envCanon[1], canon_right);
  Follow(&v->envShadow[0], shadow_left);
  Follow(&v->envShadow[1], shadow_right);
  if (++v->blockSamples < kShadowBlockSamples) return;
  v->blockSamples = 0;
  if (v->historyCount >= kShadowWindowBlocks) v->historyCount = 0;
  for (int ch = 0; ch < 2; ch++) {
    v->canonHistory[v->historyCount][ch] = v->envCanon[ch];
    v->shadowHistory[v->historyCount][ch] = v->envShadow[ch];
  }
  if (++v->historyCount < kShadowWindowBlocks) return;

  double mean_canon[2] = {0, 0}, mean_shadow[2] = {0, 0};
  for (uint32_t k = 0; k < kShadowWindowBlocks; k++)
    for (int ch = 0; ch < 2; ch++) {
      mean_canon[ch] += v->canonHistory[k][ch];
      mean_shadow[ch] += v->shadowHistory[k][ch];
    }
  for (int ch = 0; ch < 2; ch++) {
    mean_canon[ch] /= kShadowWindowBlocks;
    mean_shadow[ch] /= kShadowWindowBlocks;
  }
  double level = (mean_canon[0] + mean_canon[1]) / 2;
  // The limit is about 66 in 16-bit units. Strikes, the good run and the calibration stay as they
  // were.
  if (level < 0.002) {  // silence neither engages nor degrades
    v->historyCount = 0;
    return;
  }
  float ratio = (float)(((mean_shadow[0] + mean_shadow[1]) / 2) / level);
  double correlation = Correlation(v, mean_canon);
  v->historyCount = 0;

  // A window that correlates but is off in level by more than 15 % is used for calibration and is
  // not judged. Three ratios within 10 % of their mean set the gain: 0.5 three times turns 1.0
  // into 2.0. Otherwise the next window replaces the oldest ratio, and after six the normal
  // verdict takes over.
  if (!v->calibrated && correlation >= 0.7 && ratio >= 0.2f && ratio <= 5.0f &&
      (ratio < 0.85f || ratio > 1.15f) && v->ratioCount <= 5) {
    v->ratioSamples[v->ratioCount % 3] = ratio;
    v->ratioCount++;
    if (v->ratioCount < 3) return;
    float mean = (v->ratioSamples[0] + v->ratioSamples[1] + v->ratioSamples[2]) / 3;
    bool close = true;
    for (float r : v->ratioSamples) close = close && std::fabs(r / mean - 1) < 0.1f;
    if (close) {
      float g = v->gainScale / mean;
      v->gainScale = g < 0.25f ? 0.25f : g > 4.0f ? 4.0f : g;
      v->calibrated = 1;
      v->strikes = 0;
    }
    return;
  }

  bool good = ratio >= 0.55f && ratio <= 1.6f && correlation >= 0.5;
  if (v->engaged) {
    if (good) {
      // A good window takes back one strike, so disengaging needs bad windows to outnumber good
      // ones by three.
      if (v->strikes) v->strikes--;
      return;
    }
    if (++v->strikes < 3) return;
    snprintf(v->message, sizeof(v->message),
             "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)",
             correlation, (double)ratio);
    v->engaged = 0;
    v->goodRun = 0;
    v->strikes = 0;
    // Each disengagement doubles the good windows needed in a row to return: 2, 4, 8, then 16 at
    // most.
    v->requiredGood = v->requiredGood * 2 < 16 ? v->requiredGood * 2 : 16;
  } else if (good) {
    if (++v->goodRun >= v->requiredGood) {
      v->engaged = 1;
      v->strikes = 0;
    }
  } else {
    v->goodRun = 0;
  }
}
