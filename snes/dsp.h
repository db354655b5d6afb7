// S-DSP: eight BRR sample voices with gaussian interpolation, ADSR/GAIN
// envelopes, noise, pitch modulation, master volume and an 8-tap FIR echo over
// a delay buffer in audio RAM. One call of dsp_cycle is one output sample
// (every 32 audio cycles, 32,040 a second), written into an output ring of
// 8,192 stereo frames that the host side consumes.
//
// The model works sample by sample (all voices, then echo), not on the chip's
// 32-step internal schedule: a voice decodes a whole 16-sample BRR block when
// its pitch counter wraps, and key-on/key-off are honoured every second sample.
#pragma once

#include <cstdint>

struct DspShadow;
struct RtlStateStream;

enum {
  kDspRingFrames = 8192,
  kDspBlockSize = 33664,      // block in the hardware state stream
  kDspRingBlockSize = 32776,  // output-ring rollback block: ring, write, read
  kDspMaxEchoFrames = 15 * 512,
};

// Envelope periods in samples by rate (0 = never).
extern const uint16_t kDspRateValues[32];
// The chip's 512-entry gaussian interpolation table.
extern const int16_t kDspGaussValues[512];

enum { kDspEnvAttack = 0, kDspEnvDecay = 1, kDspEnvSustain = 2, kDspEnvRelease = 4 };

struct DspVoice {
  uint16_t freq;   // 14-bit pitch
  uint16_t phase;  // bits 12-15 sample in block, bits 4-11 interpolation fraction
  uint8_t modulated;
  int16_t samples[19];  // 0-2: tail of the previous block, 3-18: current block (15-bit)
  uint8_t source;
  uint16_t brrPointer;
  uint8_t endLoopBits;  // header bits of the block decoded last
  int16_t hist1, hist2;
  uint8_t noiseOn;
  uint16_t periods[4];  // attack, decay, sustain, GAIN
  uint16_t rateTick;
  uint8_t envStage;  // kDspEnv*
  uint16_t sustainBoundary;
  uint8_t gainOn;  // GAIN register drives the envelope (ADSR1 bit 7 clear)
  uint8_t gainCurve;
  uint8_t gainFixed;
  uint16_t gainFixedLevel;
  uint16_t level;  // 0-2047
  uint8_t konPending;
  uint8_t koffHeld;
  int16_t lastOut;
  int8_t volL, volR;
  uint8_t echoOn;
};

struct Dsp {
  uint8_t *aram;       // the audio unit's 64 KiB RAM, not owned
  DspShadow *shadow;   // owned; null unless the shadow mixer is switched on
  uint8_t regs[128];   // as read back at $F3
  DspVoice voices[8];
  uint16_t dirBase;
  uint8_t keyPhase;  // key-on/off honoured when 1
  uint8_t muted;
  uint8_t softReset;
  int8_t mainVolL, mainVolR;
  int16_t noiseValue;  // 15-bit shift register, sign-extended
  uint16_t noisePeriod;
  uint16_t noiseTick;
  uint8_t echoWriteOn;
  int8_t echoVolL, echoVolR;
  int8_t echoFeedback;
  uint16_t echoBase;
  uint16_t echoFrames;  // buffer length in stereo frames (1 when EDL is 0)
  uint16_t echoLeft;    // frames before the position wraps
  uint16_t echoPos;
  uint8_t firPos;  // 0-7, newest history entry
  int8_t firTaps[8];
  int16_t firHistL[8], firHistR[8];
  int16_t ring[kDspRingFrames][2];
  uint32_t ringWrite;  // free-running; slot = index mod 8192
  uint32_t ringRead;
  uint8_t untraced;  // a private unit's chip: no audio-trace events (survives resets)
};

// --- Life cycle and registers ---
// New record bound to aram (not owned), with the shadow mixer when
// QUILLFEN_AUDIO_SHADOW switches it on; null when out of memory.
Dsp *dsp_init(uint8_t *aram);
// Frees the shadow mixer and the record; null is ignored.
void dsp_free(Dsp *dsp);
// Power-on: silent voices, muted and in soft reset, ENDX = $FF, ring empty.
void dsp_reset(Dsp *dsp);
uint8_t dsp_read(const Dsp *dsp, uint8_t reg);
// reg $00-$7F (higher bits ignored).
void dsp_write(Dsp *dsp, uint8_t reg, uint8_t val);

// --- Sample step ---
// One output sample into the ring (dropped, never overwriting, when full).
void dsp_cycle(Dsp *dsp);
// Gaussian interpolation of samples[position..position+3] of a voice at
// fraction 0-255 (voice & 7, position & 15, fraction & 255).
int dsp_getSample(const Dsp *dsp, int voice, int position, int fraction);

// --- Output ring (indices free-running; frames waiting = write - read) ---
uint32_t dsp_available(const Dsp *dsp);
// The frame `offset` places after the read index, not consumed; the caller
// keeps offset below dsp_available.
void dsp_peek(const Dsp *dsp, uint32_t offset, int16_t *left, int16_t *right);
// Consumes min(count, waiting) frames.
void dsp_advance(Dsp *dsp, uint32_t count);
// Copies up to `frames` frames as interleaved left/right pairs into dst and
// consumes them; the number copied (0 for frames <= 0).
int dsp_getSamples(Dsp *dsp, int16_t *dst, int frames);
// Drops the oldest frames so that at most `keep` wait; the number dropped.
uint32_t dsp_trimSamples(Dsp *dsp, uint32_t keep);
// Write index (0 for null).
uint32_t dsp_output_ring_write(const Dsp *dsp);
// Sets the write index, never behind the read index; null is ignored.
void dsp_output_ring_set_write(Dsp *dsp, uint32_t index);
// Output-ring rollback block (kDspRingBlockSize bytes); nothing for a null
// pointer. Restore refuses (false, ring unchanged) indices more than 8,192
// frames apart.
void dsp_output_ring_save(const Dsp *dsp, uint8_t *block);
bool dsp_output_ring_restore(Dsp *dsp, const uint8_t *block);

// --- Snapshot ---
// The 33,664-byte block. On load a block with out-of-range positions or
// counts fails the stream and leaves the record as it was.
void dsp_saveload(Dsp *dsp, RtlStateStream *s);
