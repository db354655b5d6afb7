/*
 * Runs a sound unit one output frame at a time: eight voices are decoded from compressed blocks in
 * RAM, shaped by envelopes, mixed, given an echo and queued as 16-bit stereo. dsp_write turns
 * register bytes into ready-to-use fields of Dsp and DspVoice and keeps a raw copy in regs;
 * dsp_cycle works from those fields and puts its own status bytes into regs. The queue is a ring
 * with free-running read and write indices, filled by dsp_cycle and emptied by the output
 * functions. dsp_init only allocates a zeroed unit, so dsp_reset or a successful load has to come
 * before the first dsp_cycle. dsp_saveload moves the state in both directions and undoes a load
 * that fails.
 */
#include "snes/dsp.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/state_stream.h"
#include "snes/dsp_shadow.h"
#include "snes/snes_hooks.h"

// Sample steps between two envelope or noise steps, indexed by a 5-bit rate. Entry 0 is no period
// at all: Envelope and the noise code take 0 as "never step".
const uint16_t kDspRateValues[32] = {
    0,   2048, 1536, 1280, 1024, 768, 640, 512, 384, 320, 256, 192, 160, 128, 96, 80,
    64,  48,   40,   32,   24,   20,  16,  12,  10,  8,   6,   5,   4,   3,   2,  1,
};

// Rises from 0 to 1305; the four weights of one fraction add up to 2047-2049.
const int16_t kDspGaussValues[512] = {
    0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000, 0x000,
    0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x001, 0x002, 0x002, 0x002, 0x002, 0x002,
    0x002, 0x002, 0x003, 0x003, 0x003, 0x003, 0x003, 0x004, 0x004, 0x004, 0x004, 0x004, 0x005, 0x005, 0x005, 0x005,
    0x006, 0x006, 0x006, 0x006, 0x007, 0x007, 0x007, 0x008, 0x008, 0x008, 0x009, 0x009, 0x009, 0x00A, 0x00A, 0x00A,
    0x00B, 0x00B, 0x00B, 0x00C, 0x00C, 0x00D, 0x00D, 0x00E, 0x00E, 0x00F, 0x00F, 0x00F, 0x010, 0x010, 0x011, 0x011,
    0x012, 0x013, 0x013, 0x014, 0x014, 0x015, 0x015, 0x016, 0x017, 0x017, 0x018, 0x018, 0x019, 0x01A, 0x01B, 0x01B,
    0x01C, 0x01D, 0x01D, 0x01E, 0x01F, 0x020, 0x020, 0x021, 0x022, 0x023, 0x024, 0x024, 0x025, 0x026, 0x027, 0x028,
    0x029, 0x02A, 0x02B, 0x02C, 0x02D, 0x02E, 0x02F, 0x030, 0x031, 0x032, 0x033, 0x034, 0x035, 0x036, 0x037, 0x038,
    0x03A, 0x03B, 0x03C, 0x03D, 0x03E, 0x040, 0x041, 0x042, 0x043, 0x045, 0x046, 0x047, 0x049, 0x04A, 0x04C, 0x04D,
    0x04E, 0x050, 0x051, 0x053, 0x054, 0x056, 0x057, 0x059, 0x05A, 0x05C, 0x05E, 0x05F, 0x061, 0x063, 0x064, 0x066,
    0x068, 0x06A, 0x06B, 0x06D, 0x06F, 0x071, 0x073, 0x075, 0x076, 0x078, 0x07A, 0x07C, 0x07E, 0x080, 0x082, 0x084,
    0x086, 0x089, 0x08B, 0x08D, 0x08F, 0x091, 0x093, 0x096, 0x098, 0x09A, 0x09C, 0x09F, 0x0A1, 0x0A3, 0x0A6, 0x0A8,
    0x0AB, 0x0AD, 0x0AF, 0x0B2, 0x0B4, 0x0B7, 0x0BA, 0x0BC, 0x0BF, 0x0C1, 0x0C4, 0x0C7, 0x0C9, 0x0CC, 0x0CF, 0x0D2,
    0x0D4, 0x0D7, 0x0DA, 0x0DD, 0x0E0, 0x0E3, 0x0E6, 0x0E9, 0x0EC, 0x0EF, 0x0F2, 0x0F5, 0x0F8, 0x0FB, 0x0FE, 0x101,
    0x104, 0x107, 0x10B, 0x10E, 0x111, 0x114, 0x118, 0x11B, 0x11E, 0x122, 0x125, 0x129, 0x12C, 0x130, 0x133, 0x137,
    0x13A, 0x13E, 0x141, 0x145, 0x148, 0x14C, 0x150, 0x153, 0x157, 0x15B, 0x15F, 0x162, 0x166, 0x16A, 0x16E, 0x172,
    0x176, 0x17A, 0x17D, 0x181, 0x185, 0x189, 0x18D, 0x191, 0x195, 0x19A, 0x19E, 0x1A2, 0x1A6, 0x1AA, 0x1AE, 0x1B2,
    0x1B7, 0x1BB, 0x1BF, 0x1C3, 0x1C8, 0x1CC, 0x1D0, 0x1D5, 0x1D9, 0x1DD, 0x1E2, 0x1E6, 0x1EB, 0x1EF, 0x1F3, 0x1F8,
    0x1FC, 0x201, 0x205, 0x20A, 0x20F, 0x213, 0x218, 0x21C, 0x221, 0x226, 0x22A, 0x22F, 0x233, 0x238, 0x23D, 0x241,
    0x246, 0x24B, 0x250, 0x254, 0x259, 0x25E, 0x263, 0x267, 0x26C, 0x271, 0x276, 0x27B, 0x280, 0x284, 0x289, 0x28E,
    0x293, 0x298, 0x29D, 0x2A2, 0x2A6, 0x2AB, 0x2B0, 0x2B5, 0x2BA, 0x2BF, 0x2C4, 0x2C9, 0x2CE, 0x2D3, 0x2D8, 0x2DC,
    0x2E1, 0x2E6, 0x2EB, 0x2F0, 0x2F5, 0x2FA, 0x2FF, 0x304, 0x309, 0x30E, 0x313, 0x318, 0x31D, 0x322, 0x326, 0x32B,
    0x330, 0x335, 0x33A, 0x33F, 0x344, 0x349, 0x34E, 0x353, 0x357, 0x35C, 0x361, 0x366, 0x36B, 0x370, 0x374, 0x379,
    0x37E, 0x383, 0x388, 0x38C, 0x391, 0x396, 0x39B, 0x39F, 0x3A4, 0x3A9, 0x3AD, 0x3B2, 0x3B7, 0x3BB, 0x3C0, 0x3C5,
    0x3C9, 0x3CE, 0x3D2, 0x3D7, 0x3DC, 0x3E0, 0x3E5, 0x3E9, 0x3ED, 0x3F2, 0x3F6, 0x3FB, 0x3FF, 0x403, 0x408, 0x40C,
    0x410, 0x415, 0x419, 0x41D, 0x421, 0x425, 0x42A, 0x42E, 0x432, 0x436, 0x43A, 0x43E, 0x442, 0x446, 0x44A, 0x44E,
    0x452, 0x455, 0x459, 0x45D, 0x461, 0x465, 0x468, 0x46C, 0x470, 0x473, 0x477, 0x47A, 0x47E, 0x481, 0x485, 0x488,
    0x48C, 0x48F, 0x492, 0x496, 0x499, 0x49C, 0x49F, 0x4A2, 0x4A6, 0x4A9, 0x4AC, 0x4AF, 0x4B2, 0x4B5, 0x4B7, 0x4BA,
    0x4BD, 0x4C0, 0x4C3, 0x4C5, 0x4C8, 0x4CB, 0x4CD, 0x4D0, 0x4D2, 0x4D5, 0x4D7, 0x4D9, 0x4DC, 0x4DE, 0x4E0, 0x4E3,
    0x4E5, 0x4E7, 0x4E9, 0x4EB, 0x4ED, 0x4EF, 0x4F1, 0x4F3, 0x4F5, 0x4F6, 0x4F8, 0x4FA, 0x4FB, 0x4FD, 0x4FF, 0x500,
    0x502, 0x503, 0x504, 0x506, 0x507, 0x508, 0x50A, 0x50B, 0x50C, 0x50D, 0x50E, 0x50F, 0x510, 0x511, 0x511, 0x512,
    0x513, 0x514, 0x514, 0x515, 0x516, 0x516, 0x517, 0x517, 0x517, 0x518, 0x518, 0x518, 0x518, 0x518, 0x519, 0x519,
};

static inline int32_t Clamp16(int32_t v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }

// The unit borrows aram and never frees it. Addresses into it are 16 bits wide and wrap, so it
// must hold 65,536 bytes. Returns null when the allocation fails.
Dsp *dsp_init(uint8_t *aram) {
  Dsp *dsp = static_cast<Dsp *>(calloc(1, sizeof(Dsp)));
  if (!dsp) return nullptr;
  dsp->aram = aram;
  dsp->shadow = dsp_shadow_create();
  return dsp;
}

void dsp_free(Dsp *dsp) {
  if (!dsp) return;
  dsp_shadow_free(dsp->shadow);
  free(dsp);
}

void dsp_reset(Dsp *dsp) {
  // The memset below also wipes the pointers and the trace switch, so they are carried across it.
  // The ring indices do go to 0, which discards frames still waiting.
  uint8_t *aram = dsp->aram;
  DspShadow *shadow = dsp->shadow;  // survives resets
  const uint8_t untraced = dsp->untraced;
  memset(dsp, 0, sizeof(*dsp));
  dsp->aram = aram;
  dsp->shadow = shadow;
  dsp->untraced = untraced;
  dsp->regs[0x7C] = 0xFF;
  // The chip starts muted and in soft reset although FLG reads 0.
  dsp->muted = 1;
  dsp->softReset = 1;
  dsp->noiseValue = (int16_t)0xC000;  // shift register $4000
  // dsp_cycle decrements echoLeft before testing it, so it must start at 1 or more; from 0 the
  // 16-bit counter would wrap to 65,535.
  dsp->echoFrames = 1;
  dsp->echoLeft = 1;
}

uint8_t dsp_read(const Dsp *dsp, uint8_t reg) { return dsp->regs[reg & 0x7F]; }

// Each case stores the value in the form dsp_cycle needs, so no register is decoded during a
// sample step. Bytes written to ENVX or OUTX reach regs only, and the next dsp_cycle replaces
// them.
void dsp_write(Dsp *dsp, uint8_t reg, uint8_t val) {
  reg &= 0x7F;
  if (!dsp->untraced) audio_trace_on_reg_write(reg, val);
  int vi = reg >> 4;
  DspVoice *v = &dsp->voices[vi];
  switch (reg & 15) {
    case 0x0: v->volL = (int8_t)val; break;
    case 0x1: v->volR = (int8_t)val; break;
    case 0x2: v->freq = (uint16_t)((v->freq & 0x3F00) | val); break;
    case 0x3: v->freq = (uint16_t)((v->freq & 0xFF) | (val & 0x3F) << 8); break;
    case 0x4: v->source = val; break;
    case 0x5:
      // The 4-bit attack rate picks the odd entries 1 to 31. Rate 15 gives entry 31, period 1,
      // which Envelope treats as the fast attack.
      v->periods[0] = kDspRateValues[(val & 15) * 2 + 1];
      // The 3-bit decay rate picks the even entries 16 to 30: rate 0 gives a period of 64 samples,
      // rate 7 a period of 2.
      v->periods[1] = kDspRateValues[((val >> 4) & 7) * 2 + 16];
      v->gainOn = !(val & 0x80);
      break;
    case 0x6:
      v->periods[2] = kDspRateValues[val & 31];
      // Gives 256 to 2048 in steps of 256. The top setting lies above the highest level, 2047, so
      // decay then passes to sustain at its first step.
      v->sustainBoundary = (uint16_t)(((val >> 5) + 1) * 256);
      break;
    case 0x7:
      if (!(val & 0x80)) {
        v->gainFixed = 1;
        v->gainFixedLevel = (uint16_t)(val * 16);
      } else {
        v->gainFixed = 0;
        v->gainCurve = (val >> 5) & 3;
        v->periods[3] = kDspRateValues[val & 31];
      }
      break;
    case 0xC:
      switch (vi) {
        case 0: dsp->mainVolL = (int8_t)val; break;
        case 1: dsp->mainVolR = (int8_t)val; break;
        case 2: dsp->echoVolL = (int8_t)val; break;
        case 3: dsp->echoVolR = (int8_t)val; break;
        case 4:
          // A write replaces all eight pending bits. A key-on that dsp_cycle has not yet taken is
          // therefore cancelled by a later write with that bit clear.
          for (int i = 0; i < 8; i++) dsp->voices[i].konPending = (val >> i) & 1;
          break;
        case 5:
          for (int i = 0; i < 8; i++) dsp->voices[i].koffHeld = (val >> i) & 1;
          break;
        case 6:
          dsp->softReset = val >> 7;
          dsp->muted = (val >> 6) & 1;
          dsp->echoWriteOn = !(val & 0x20);
          dsp->noisePeriod = kDspRateValues[val & 31];
          break;
        default: val = 0; break;  // ENDX: any write clears it
      }
      break;
    case 0xD:
      switch (vi) {
        case 0: dsp->echoFeedback = (int8_t)val; break;
        case 2:
          for (int i = 0; i < 8; i++) dsp->voices[i].modulated = (val >> i) & 1;
          break;
        case 3:
          for (int i = 0; i < 8; i++) dsp->voices[i].noiseOn = (val >> i) & 1;
          break;
        case 4:
          for (int i = 0; i < 8; i++) dsp->voices[i].echoOn = (val >> i) & 1;
          break;
        case 5: dsp->dirBase = (uint16_t)(val << 8); break;
        case 6: dsp->echoBase = (uint16_t)(val << 8); break;
        // One unit of delay is 512 frames of 4 bytes, 2 KB of RAM; 0 still uses a single frame.
        // dsp_cycle picks up a new length only when the current pass through the buffer ends.
        case 7: dsp->echoFrames = (val & 15) ? (uint16_t)((val & 15) * 512) : 1; break;
        default: break;
      }
      break;
    case 0xF: dsp->firTaps[vi] = (int8_t)val; break;
    default: break;  // ENVX, OUTX and the unused registers
  }
  // Stored after the switch because the ENDX case changes val to 0 first.
  dsp->regs[reg] = val;
}

// ---------------------------------------------------------------------------
// Sample step
// ---------------------------------------------------------------------------

static inline uint16_t ReadWord(const uint8_t *aram, uint16_t adr) {
  return (uint16_t)(aram[adr] | aram[(uint16_t)(adr + 1)] << 8);
}

// A directory entry is four bytes per source: word 0 is the start address, word 1 the loop
// address. The sum wraps at 64 KB.
static inline uint16_t DirEntry(const Dsp *dsp, const DspVoice *v, int which) {
  return ReadWord(dsp->aram, (uint16_t)(dsp->dirBase + v->source * 4 + which * 2));
}

// Decodes the next 16-sample BRR block of voice vi into samples[3..18].
static void DecodeBrr(Dsp *dsp, int vi) {
  DspVoice *v = &dsp->voices[vi];
  const uint8_t *aram = dsp->aram;
  // Gauss reads four neighbouring samples, so the last three of the old block are kept in front of
  // the new one. A window starting at index 0 to 2 then runs across the block border without a
  // gap.
  v->samples[0] = v->samples[16];
  v->samples[1] = v->samples[17];
  v->samples[2] = v->samples[18];
  // endLoopBits still belongs to the block that has just been played, so its end flag takes effect
  // here, before the next header is read. The block at the loop address is decoded even when the
  // voice ends.
  if (v->endLoopBits & 1) {
    v->brrPointer = DirEntry(dsp, v, 1);
    if (v->endLoopBits == 1) {  // end without loop
      v->envStage = kDspEnvRelease;
      v->level = 0;
    }
    dsp->regs[0x7C] |= (uint8_t)(1 << vi);
  }
  uint8_t header = aram[v->brrPointer++];
  v->endLoopBits = header & 3;
  int shift = header >> 4;
  int filter = (header >> 2) & 3;
  int32_t p1 = v->hist1, p2 = v->hist2;
  uint8_t byte = 0;
  for (int j = 0; j < 16; j++) {
    int nib;
    if (!(j & 1)) {
      byte = aram[v->brrPointer++];
      nib = byte >> 4;
    } else {
      nib = byte & 15;
    }
    // Sign-extends the nibble: 7 stays 7, 8 becomes -8 and 15 becomes -1.
    nib = (nib ^ 8) - 8;
    // Nibble 7 with shift 12 gives 28672 >> 1 = 14336. Shifts 13 to 15 keep only the sign, as
    // -2048 or 0.
    int32_t d = shift <= 12 ? (nib * (1 << shift)) >> 1 : (nib < 0 ? -2048 : 0);
    switch (filter) {
      // The filters predict from the two previous outputs: about 15/16 p1 here, 61/32 p1 - 15/16
      // p2 for filter 2 and 115/64 p1 - 13/16 p2 for filter 3. With p1 = 1600, this one adds 1600
      // - 100 = 1500.
      case 1: d += p1 + (-p1 >> 4); break;
      case 2: d += 2 * p1 + ((-3 * p1) >> 5) - p2 + (p2 >> 4); break;
      case 3: d += 2 * p1 + ((-13 * p1) >> 6) - p2 + ((3 * p2) >> 4); break;
      default: break;
    }
    d = Clamp16(d);
    // An overflow past 15 bits wraps instead of clamping: 16384 becomes -16384. The wrapped value
    // is also what the filters see as history.
    d = ((d & 0x7FFF) ^ 0x4000) - 0x4000;  // kept to 15 bits
    v->samples[3 + j] = (int16_t)d;
    p2 = p1;
    p1 = d;
  }
  v->hist1 = (int16_t)p1;
  v->hist2 = (int16_t)p2;
}

// s points at four samples, oldest first, and i is the fraction, 0 to 255. The first three
// products wrap to 16 bits and only the last addition clamps, so the order of the sum matters.
// With i = 0 and all samples 1000, the weights 370, 1305, 374 and 0 give 361 + 1274 + 365 + 0 =
// 2000, halved to 1000.
static inline int32_t Gauss(const int16_t *s, int i) {
  const int16_t *g = kDspGaussValues;
  int32_t t = (g[255 - i] * s[0] >> 10) + (g[511 - i] * s[1] >> 10) + (g[256 + i] * s[2] >> 10);
  t = (int16_t)t;
  t += g[i] * s[3] >> 10;
  return Clamp16(t) >> 1;
}

// The masks keep the window inside the array: position 15 reads samples 15 to 18, the last ones
// there are.
int dsp_getSample(const Dsp *dsp, int voice, int position, int fraction) {
  return Gauss(&dsp->voices[voice & 7].samples[position & 15], fraction & 255);
}

// Moves the level by one sample step; the level stays within 0 to 2047. Release ignores the rates
// and drops 8 per sample, so a full level takes 256 samples to reach 0.
static inline void Envelope(DspVoice *v) {
  if (v->envStage == kDspEnvRelease) {
    v->level = v->level > 8 ? (uint16_t)(v->level - 8) : 0;
    return;
  }
  // A fixed gain sets the level at once and leaves envStage and rateTick alone, so the stage
  // resumes where it was when the gain mode ends.
  if (v->gainOn && v->gainFixed) {
    v->level = v->gainFixedLevel;
    return;
  }
  uint16_t period = v->gainOn ? v->periods[3]
                    : v->envStage == kDspEnvAttack ? v->periods[0]
                    : v->envStage == kDspEnvDecay  ? v->periods[1]
                                                   : v->periods[2];
  if (!period) return;
  // ">=" so that a counter left above a shortened period still steps.
  if (++v->rateTick < period) return;
  v->rateTick = 0;
  int32_t level = v->level;
  if (v->gainOn) {
    switch (v->gainCurve & 3) {
      case 0: level -= 32; break;
      // Exponential fall. Adding 255 rounds the step up, so the level does reach 0: from 2047 the
      // step is 8, from 1 it is 1, and from 0 it is 0.
      case 1: level -= (level + 255) >> 8; break;
      case 2: level += 32; break;
      // Bent rise: 32 a step below 1536, then 8 a step.
      default: level += level < 0x600 ? 32 : 8; break;
    }
  } else if (v->envStage == kDspEnvAttack) {
    // Period 1 is attack rate 15: 0, 1024, then 2048 cut to 2047, so full level comes in two
    // samples. At slower rates 63 steps of 32 reach 0x7E0 = 2016, where decay starts.
    level += v->periods[0] == 1 ? 1024 : 32;
  } else {
    level -= (level + 255) >> 8;
  }
  if (level < 0) level = 0;
  if (level > 2047) level = 2047;
  // The stage follows the level in the stepped gain modes too, so a rising gain can carry a voice
  // from attack to decay.
  if (v->envStage == kDspEnvAttack) {
    if (level >= 0x7E0) v->envStage = kDspEnvDecay;
  } else if (v->envStage == kDspEnvDecay) {
    if (level < v->sustainBoundary) v->envStage = kDspEnvSustain;
  }
  v->level = (uint16_t)level;
}

// The voice's input before its envelope: noise, or the interpolated sample
// at the pitch counter `next`.
static inline int32_t VoiceSample(const Dsp *dsp, const DspVoice *v, uint32_t next) {
  if (v->noiseOn) return dsp->noiseValue;
  // Bits 12 to 15 of the counter pick the sample and bits 4 to 11 the fraction; a carry above bit
  // 15 is masked off because DecodeBrr has already loaded the new block. 0x1A340 reads from sample
  // 10 with fraction 52.
  return Gauss(&v->samples[(next >> 12) & 15], (next >> 4) & 255);
}

// h is a ring of eight samples with the newest at pos, so taps[0] meets the oldest and taps[7] the
// newest. The first seven products wrap to 16 bits and the last addition clamps. With only taps[7]
// = 127 and a newest sample of 8000, the result is 15875, made even as 15874.
static inline int32_t Fir(const int8_t *taps, const int16_t *h, int pos) {
  uint64_t all;
  memcpy(&all, taps, sizeof(all));
  if (!all) return 0;  // every tap 0
  int32_t sum = 0;
  for (int j = 0; j < 7; j++) sum += taps[j] * h[(pos + 1 + j) & 7] >> 6;
  sum = (int16_t)sum;
  sum = Clamp16(sum + (taps[7] * h[pos] >> 6));
  return sum & ~1;
}

void dsp_cycle(Dsp *dsp) {
  int32_t left = 0, right = 0;
  for (int vi = 0; vi < 8; vi++) {
    DspVoice *v = &dsp->voices[vi];
    // Pitch, modulated by the previous voice's output of this same step.
    uint32_t pitch = v->freq;
    // Voice 0 has no voice before it and is never modulated. A previous output of 0 gives f = 1024
    // and leaves the pitch as it is; 8192 gives f = 1536, turning pitch 0x1000 into 0x1800.
    // Products that would exceed 14 bits are held at 0x3FFF.
    if (vi > 0 && v->modulated) {
      int32_t f = (int16_t)((dsp->voices[vi - 1].lastOut >> 4) + 1024);
      uint32_t product = (uint32_t)(f * (int32_t)pitch);
      pitch = (product & 0x03000000) ? 0x3FFF : product >> 10;
    }
    uint32_t next = v->phase + pitch;
    // A pitch of 0x1000 advances one sample per step, so a block lasts 16 steps. Pitch stays below
    // 0x4000, so one step never crosses more than one block. This runs before the silent-voice
    // shortcut so that silent voices still advance through their data and set ENDX.
    if (next >= 0x10000) DecodeBrr(dsp, vi);
    v->phase = (uint16_t)next;

    // A released voice at level 0 with no key-on waiting stays silent: its
    // envelope, keys and output are what the steps below would give it.
    if (v->level == 0 && v->envStage == kDspEnvRelease && !v->konPending) {
      dsp->regs[vi << 4 | 8] = 0;
      dsp->regs[vi << 4 | 9] = 0;
      v->lastOut = 0;
      continue;
    }

    // The sample counts only at a level above 0; a key-on below clears the
    // samples it is interpolated from, so then it is taken first.
    bool key_on = dsp->keyPhase && !v->koffHeld && v->konPending;
    int32_t s = 0;
    if (key_on) s = VoiceSample(dsp, v, next);

    // keyPhase flips at the end of each step, so keys are looked at on every second sample, and
    // konPending holds a key-on until then.
    if (dsp->keyPhase) {
      if (v->koffHeld) {
        v->envStage = kDspEnvRelease;  // a pending key-on waits
      } else if (v->konPending) {
        v->konPending = 0;
        // Without this, an end flag left from the old sound would make the next DecodeBrr replace
        // the new start address with the loop address. The phase is not reset, so the cleared
        // samples play until the counter next crosses a block.
        v->endLoopBits = 0;
        v->brrPointer = DirEntry(dsp, v, 0);
        memset(v->samples, 0, sizeof(v->samples));
        v->level = 0;
        v->envStage = kDspEnvAttack;
      }
    }
    // Comes after the key handling, so a key-on taken during soft reset is used up without
    // sounding.
    if (dsp->softReset) {
      v->envStage = kDspEnvRelease;
      v->level = 0;
    } else {
      Envelope(v);
    }

    dsp->regs[vi << 4 | 8] = (uint8_t)(v->level >> 4);
    // At level 0 the product is 0 whatever the sample, so the interpolation is skipped.
    if (v->level && !key_on) s = VoiceSample(dsp, v, next);
    int32_t product = s * v->level;
    // The level counts as a fraction of 2048, so lastOut is the sample after its envelope. OUTX is
    // the same product shifted 7 bits further, which leaves its top 8 bits.
    v->lastOut = (int16_t)(product >> 11);
    dsp->regs[vi << 4 | 9] = (uint8_t)(product >> 18);
    // Volume 64 is unity on this scale and 127 nearly doubles. The sum is clamped after each
    // voice, so the order of the voices can change a loud mix.
    left = Clamp16(left + (v->lastOut * v->volL >> 6));
    right = Clamp16(right + (v->lastOut * v->volR >> 6));
  }

  left = left * dsp->mainVolL >> 7;
  right = right * dsp->mainVolR >> 7;
  // Only the upper bound can be passed: -32768 * -128 >> 7 is 32768, while the lowest product
  // still fits.
  if (left > 32767) left = 32767;
  if (right > 32767) right = 32767;

  // The shadow's result replaces the mix before the echo is added. The echo input further down is
  // summed from the voices, not from this result.
  if (dsp->shadow) {
    int out_l, out_r;
    dsp_shadow_process(dsp->shadow, dsp, left, right, &out_l, &out_r);
    left = out_l;
    right = out_r;
  }

  // Echo: read the buffer, filter, mix, feed back.
  uint8_t *aram = dsp->aram;
  uint16_t adr = (uint16_t)(dsp->echoPos * 4 + dsp->echoBase);
  int16_t echo_l = (int16_t)ReadWord(aram, adr);
  int16_t echo_r = (int16_t)ReadWord(aram, (uint16_t)(adr + 2));
  int pos = dsp->firPos & 7;
  // Halving the stored sample leaves headroom in the filter, whose >> 6 gives back up to almost a
  // factor of 2.
  dsp->firHistL[pos] = (int16_t)(echo_l >> 1);
  dsp->firHistR[pos] = (int16_t)(echo_r >> 1);
  int32_t fir_l = Fir(dsp->firTaps, dsp->firHistL, pos);
  int32_t fir_r = Fir(dsp->firTaps, dsp->firHistR, pos);
  left = Clamp16(left + (fir_l * dsp->echoVolL >> 7));
  right = Clamp16(right + (fir_r * dsp->echoVolR >> 7));

  int32_t in_l = 0, in_r = 0;
  for (int vi = 0; vi < 8; vi++) {
    const DspVoice *v = &dsp->voices[vi];
    if (!v->echoOn) continue;
    in_l = Clamp16(in_l + (v->lastOut * v->volL >> 6));
    in_r = Clamp16(in_r + (v->lastOut * v->volR >> 6));
  }
  // The new frame goes to the address just read, so it is heard again one buffer length later.
  // With writing off, the buffer is still read and the position still moves, so the old contents
  // repeat.
  if (dsp->echoWriteOn) {
    int32_t w_l = Clamp16(in_l + (fir_l * dsp->echoFeedback >> 7)) & ~1;
    int32_t w_r = Clamp16(in_r + (fir_r * dsp->echoFeedback >> 7)) & ~1;
    aram[adr] = (uint8_t)w_l;
    aram[(uint16_t)(adr + 1)] = (uint8_t)(w_l >> 8);
    aram[(uint16_t)(adr + 2)] = (uint8_t)w_r;
    aram[(uint16_t)(adr + 3)] = (uint8_t)(w_r >> 8);
  }
  dsp->firPos = (uint8_t)((pos + 1) & 7);
  dsp->echoPos++;
  // The length is reloaded only at the end of a pass, so a register write in mid-buffer neither
  // cuts the pass short nor makes it jump.
  if (--dsp->echoLeft == 0) {
    dsp->echoLeft = dsp->echoFrames;
    dsp->echoPos = 0;
  }

  // Muting comes after the echo work, so voices, echo RAM and filter history carry on, and the
  // ring receives silent frames at the normal pace.
  if (dsp->muted) left = right = 0;

  if (dsp->noisePeriod && ++dsp->noiseTick >= dsp->noisePeriod) {
    dsp->noiseTick = 0;
    // A 15-bit shift register: bit 0 xor bit 1 enters at bit 14, and the result is sign-extended
    // for use as a sample. From $4000 the next value is $2000, or 8192. A register of 0 would stay
    // 0, hence the non-zero start in dsp_reset.
    int r = dsp->noiseValue & 0x7FFF;
    int feedback = (r ^ (r >> 1)) & 1;
    r = r >> 1 | feedback << 14;
    dsp->noiseValue = (int16_t)((r ^ 0x4000) - 0x4000);
  }

  // The indices run on past the ring size and wrap at 32 bits, and their unsigned difference is
  // still the number of waiting frames. When the ring is full the new frame is dropped and the
  // waiting ones are kept.
  uint32_t waiting = dsp->ringWrite - dsp->ringRead;
  bool dropped = waiting >= kDspRingFrames;
  if (!dropped) {
    int16_t *slot = dsp->ring[dsp->ringWrite & (kDspRingFrames - 1)];
    slot[0] = (int16_t)left;
    slot[1] = (int16_t)right;
    dsp->ringWrite++;
    waiting++;
  }
  if (!dsp->untraced) audio_trace_on_sample((int16_t)left, (int16_t)right, dropped, waiting);

  dsp->keyPhase ^= 1;
}

// ---------------------------------------------------------------------------
// Output ring
// ---------------------------------------------------------------------------

uint32_t dsp_available(const Dsp *dsp) { return dsp->ringWrite - dsp->ringRead; }

// The offset must be below dsp_available(): the mask only keeps it inside the array, and slots
// past the waiting frames hold old data. The read index does not move.
void dsp_peek(const Dsp *dsp, uint32_t offset, int16_t *left, int16_t *right) {
  const int16_t *slot = dsp->ring[(dsp->ringRead + offset) & (kDspRingFrames - 1)];
  *left = slot[0];
  *right = slot[1];
}

// The trace needs the index from before the move as well as the count and what is left. n must not
// exceed the waiting frames; both callers limit it first.
static void Consume(Dsp *dsp, uint32_t n) {
  uint32_t old_read = dsp->ringRead;
  dsp->ringRead += n;
  if (!dsp->untraced) audio_trace_on_consume(old_read, n, dsp->ringWrite - dsp->ringRead);
}

void dsp_advance(Dsp *dsp, uint32_t count) {
  uint32_t waiting = dsp_available(dsp);
  uint32_t n = count < waiting ? count : waiting;
  if (n) Consume(dsp, n);
}

// dst needs room for 2 * frames values, left before right. When fewer frames are waiting, only
// those are written and counted, and the rest of dst is left untouched.
int dsp_getSamples(Dsp *dsp, int16_t *dst, int frames) {
  uint32_t waiting = dsp_available(dsp);
  if (frames <= 0 || !waiting) return 0;
  uint32_t n = (uint32_t)frames < waiting ? (uint32_t)frames : waiting;
  for (uint32_t k = 0; k < n; k++) {
    const int16_t *slot = dsp->ring[(dsp->ringRead + k) & (kDspRingFrames - 1)];
    dst[2 * k] = slot[0];
    dst[2 * k + 1] = slot[1];
  }
  Consume(dsp, n);
  return (int)n;
}

// Drops the oldest frames and keeps the newest: with 5000 waiting and keep = 2000, 3000 go. It
// moves ringRead itself instead of calling Consume, so the trace hook is not told.
uint32_t dsp_trimSamples(Dsp *dsp, uint32_t keep) {
  uint32_t waiting = dsp_available(dsp);
  if (waiting <= keep) return 0;
  uint32_t drop = waiting - keep;
  dsp->ringRead += drop;
  return drop;
}

uint32_t dsp_output_ring_write(const Dsp *dsp) { return dsp ? dsp->ringWrite : 0; }

void dsp_output_ring_set_write(Dsp *dsp, uint32_t index) {
  if (!dsp) return;
  // The signed difference stays right when the indices wrap at 32 bits. An index behind the reader
  // would look like a huge backlog, so it leaves the ring empty instead: reader at 100 and index
  // 90 gives 100.
  dsp->ringWrite = (int32_t)(index - dsp->ringRead) < 0 ? dsp->ringRead : index;
}

// Writes 4 * kDspRingFrames + 8 bytes: every slot in array order, waiting or not, then the write
// and read indices, little-endian.
void dsp_output_ring_save(const Dsp *dsp, uint8_t *block) {
  if (!dsp || !block) return;
  for (int k = 0; k < kDspRingFrames; k++) {
    rtl_put_le16(block + 4 * k, (uint16_t)dsp->ring[k][0]);
    rtl_put_le16(block + 4 * k + 2, (uint16_t)dsp->ring[k][1]);
  }
  rtl_put_le32(block + 4 * kDspRingFrames, dsp->ringWrite);
  rtl_put_le32(block + 4 * kDspRingFrames + 4, dsp->ringRead);
}

bool dsp_output_ring_restore(Dsp *dsp, const uint8_t *block) {
  if (!dsp || !block) return false;
  uint32_t write = rtl_le32(block + 4 * kDspRingFrames);
  uint32_t read = rtl_le32(block + 4 * kDspRingFrames + 4);
  // Tested before anything is copied, so a refused block leaves the ring as it was. A read index
  // ahead of the write index also fails, since the difference wraps to a large number.
  if (write - read > kDspRingFrames) {
    fprintf(stderr, "[dsp] output-ring block refused: %u frames waiting\n", write - read);
    return false;
  }
  for (int k = 0; k < kDspRingFrames; k++) {
    dsp->ring[k][0] = (int16_t)rtl_le16(block + 4 * k);
    dsp->ring[k][1] = (int16_t)rtl_le16(block + 4 * k + 2);
  }
  dsp->ringWrite = write;
  dsp->ringRead = read;
  return true;
}

// ---------------------------------------------------------------------------
// State block (33,664 bytes, little-endian)
//
//  offset   size  field
//       0    128  regs
//     128    688  voices 0-7, 86 bytes each:
//                   0 freq(2) 2 phase(2) 4 modulated 5 pad 6 samples(38)
//                  44 source 45 pad 46 brrPointer(2) 48 endLoopBits 49 pad
//                  50 hist1(2) 52 hist2(2) 54 noiseOn 55 pad 56 periods(8)
//                  64 rateTick(2) 66 envStage 67 pad 68 sustainBoundary(2)
//                  70 gainOn 71 gainCurve 72 gainFixed 73 pad
//                  74 gainFixedLevel(2) 76 level(2) 78 konPending 79 koffHeld
//                  80 lastOut(2) 82 volL 83 volR 84 echoOn 85 pad
//     816      2  dirBase
//     818      1  keyPhase
//     819      1  muted
//     820      1  softReset
//     821      1  mainVolL
//     822      1  mainVolR
//     823      1  pad
//     824      2  noiseValue
//     826      2  noisePeriod
//     828      2  noiseTick
//     830      1  echoWriteOn
//     831      1  echoVolL
//     832      1  echoVolR
//     833      1  echoFeedback
//     834      2  echoBase
//     836      2  echoFrames
//     838      2  echoLeft
//     840      2  echoPos
//     842      1  firPos
//     843      8  firTaps
//     851      1  pad
//     852     16  firHistL
//     868     16  firHistR
//     884  32768  ring (left, right per frame)
//   33652      4  ringWrite
//   33656      4  ringRead
//   33660      4  pad
// ---------------------------------------------------------------------------

static inline void SlS8(RtlStateStream *s, int8_t *v) { rtl_sl_u8(s, reinterpret_cast<uint8_t *>(v)); }
static inline void SlS16(RtlStateStream *s, int16_t *v) {
  rtl_sl_u16(s, reinterpret_cast<uint16_t *>(v));
}

// Serves saving and loading alike, so the order of the calls is the stored format. Each
// rtl_sl_zero stands at a pad byte of the table above; a field added or moved here shifts
// everything after it.
static void SaveloadVoice(DspVoice *v, RtlStateStream *s) {
  rtl_sl_u16(s, &v->freq);
  rtl_sl_u16(s, &v->phase);
  rtl_sl_flag(s, &v->modulated);
  rtl_sl_zero(s, 1);
  rtl_sl_u16_array(s, reinterpret_cast<uint16_t *>(v->samples), 19);
  rtl_sl_u8(s, &v->source);
  rtl_sl_zero(s, 1);
  rtl_sl_u16(s, &v->brrPointer);
  rtl_sl_u8(s, &v->endLoopBits);
  rtl_sl_zero(s, 1);
  SlS16(s, &v->hist1);
  SlS16(s, &v->hist2);
  rtl_sl_flag(s, &v->noiseOn);
  rtl_sl_zero(s, 1);
  rtl_sl_u16_array(s, v->periods, 4);
  rtl_sl_u16(s, &v->rateTick);
  rtl_sl_u8(s, &v->envStage);
  rtl_sl_zero(s, 1);
  rtl_sl_u16(s, &v->sustainBoundary);
  rtl_sl_flag(s, &v->gainOn);
  rtl_sl_u8(s, &v->gainCurve);
  rtl_sl_flag(s, &v->gainFixed);
  rtl_sl_zero(s, 1);
  rtl_sl_u16(s, &v->gainFixedLevel);
  rtl_sl_u16(s, &v->level);
  rtl_sl_flag(s, &v->konPending);
  rtl_sl_flag(s, &v->koffHeld);
  SlS16(s, &v->lastOut);
  SlS8(s, &v->volL);
  SlS8(s, &v->volR);
  rtl_sl_flag(s, &v->echoOn);
  rtl_sl_zero(s, 1);
}

// When loading, this writes straight into the live unit, which is why dsp_saveload takes a copy
// first. aram, shadow and untraced are not in the block and keep their present values.
static void SaveloadBlock(Dsp *dsp, RtlStateStream *s) {
  rtl_sl_bytes(s, dsp->regs, sizeof(dsp->regs));
  for (DspVoice &v : dsp->voices) SaveloadVoice(&v, s);
  rtl_sl_u16(s, &dsp->dirBase);
  rtl_sl_u8(s, &dsp->keyPhase);
  rtl_sl_flag(s, &dsp->muted);
  rtl_sl_flag(s, &dsp->softReset);
  SlS8(s, &dsp->mainVolL);
  SlS8(s, &dsp->mainVolR);
  rtl_sl_zero(s, 1);
  SlS16(s, &dsp->noiseValue);
  rtl_sl_u16(s, &dsp->noisePeriod);
  rtl_sl_u16(s, &dsp->noiseTick);
  rtl_sl_flag(s, &dsp->echoWriteOn);
  SlS8(s, &dsp->echoVolL);
  SlS8(s, &dsp->echoVolR);
  SlS8(s, &dsp->echoFeedback);
  rtl_sl_u16(s, &dsp->echoBase);
  rtl_sl_u16(s, &dsp->echoFrames);
  rtl_sl_u16(s, &dsp->echoLeft);
  rtl_sl_u16(s, &dsp->echoPos);
  rtl_sl_u8(s, &dsp->firPos);
  for (int8_t &t : dsp->firTaps) SlS8(s, &t);
  rtl_sl_zero(s, 1);
  rtl_sl_u16_array(s, reinterpret_cast<uint16_t *>(dsp->firHistL), 8);
  rtl_sl_u16_array(s, reinterpret_cast<uint16_t *>(dsp->firHistR), 8);
  rtl_sl_u16_array(s, reinterpret_cast<uint16_t *>(&dsp->ring[0][0]), 2 * kDspRingFrames);
  rtl_sl_u32(s, &dsp->ringWrite);
  rtl_sl_u32(s, &dsp->ringRead);
  rtl_sl_zero(s, 4);
}

// Masks what has a natural range and names the first field that cannot be
// trusted (a block may come from a netplay peer); null when the block is usable.
static const char *CheckLoaded(Dsp *dsp) {
  dsp->keyPhase &= 1;
  dsp->firPos &= 7;
  for (DspVoice &v : dsp->voices) {
    v.endLoopBits &= 3;
    v.gainCurve &= 3;
    // Later code relies on these limits: Envelope treats any stage it does not test for as
    // sustain, and levels above 2047 would push the voice product out of its range.
    if (v.envStage > kDspEnvRelease) return "envelope stage";
    if (v.level > 2047 || v.gainFixedLevel > 2047) return "envelope level";
  }
  bool frames_ok = dsp->echoFrames == 1 ||
                   (dsp->echoFrames % 512 == 0 && dsp->echoFrames && dsp->echoFrames <= kDspMaxEchoFrames);
  if (!frames_ok) return "echo length";
  // An echoLeft of 0 would wrap at the next decrement. The sum is held against the longest buffer
  // and not against echoFrames, because a register write may have changed echoFrames in mid-pass.
  if (dsp->echoLeft == 0 || dsp->echoPos + dsp->echoLeft > kDspMaxEchoFrames) return "echo position";
  if (dsp->ringWrite - dsp->ringRead > kDspRingFrames) return "output ring indices";
  return nullptr;
}

// A load either succeeds as a whole or leaves the unit unchanged. If there is no memory for the
// copy, the stream is failed before anything is read.
void dsp_saveload(Dsp *dsp, RtlStateStream *s) {
  if (rtl_sl_saving(s)) {
    SaveloadBlock(dsp, s);
    return;
  }
  Dsp *backup = static_cast<Dsp *>(malloc(sizeof(Dsp)));
  if (!backup) {
    RtlStateStreamFail(s);
    return;
  }
  memcpy(backup, dsp, sizeof(Dsp));
  SaveloadBlock(dsp, s);
  // Three outcomes: null accepts the block, a text names the bad field, and an empty text means
  // the stream itself had already failed, so the copy is put back without a message.
  const char *bad = rtl_sl_failed(s) ? "" : CheckLoaded(dsp);
  if (bad) {
    if (*bad) fprintf(stderr, "[dsp] state block refused: bad %s\n", bad);
    memcpy(dsp, backup, sizeof(Dsp));
    RtlStateStreamFail(s);
  }
  free(backup);
}
