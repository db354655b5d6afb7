/*
 * Decodes S-DD1 compressed streams and models the chip's registers and ROM bank mapping.
 * Decompress pulls one bit at a time down a chain: NextBit picks a plane and context, ContextBit a
 * probability state, GeneratorBit a run, and Codeword the input bits. Input comes from plain
 * memory or from ROM through the four bank registers. A DMA channel and a CPU read channel each
 * decode their whole transfer on the first byte asked for, then hand it out from a buffer. Both
 * need the channel's bit in dma_enable and decomp_enable, and both clear the latter bit when the
 * last byte leaves.
 */
#include "snes/sdd1.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"
#include "runtime/state_stream.h"

// The published tables of the S-DD1 decompression algorithm. A Golomb
// codeword of code number n is a 0 (2^n MPS) or a 1 and n more bits b, read
// as the index 2^n + b: a run of (2^n - 1) - reverse_n(b) MPS and one LPS.
static constexpr uint8_t RunCountEntry(int index) {
  // n ends as the position of the highest set bit of index. For index 6, n is 2 and b is 2 (binary
  // 10), which reverses to 1, so the entry is 3 - 1 = 2: two MPS, then the LPS.
  int n = 0;
  while (n < 7 && (2 << n) <= index) n++;
  if (index < 1) return 0;
  const int b = index - (1 << n);
  int reversed = 0;
  for (int i = 0; i < n; i++) reversed |= ((b >> i) & 1) << (n - 1 - i);
  return (uint8_t)((1 << n) - 1 - reversed);
}

static constexpr struct RunCountTable {
  uint8_t v[256];
  constexpr RunCountTable() : v() {
    for (int i = 0; i < 256; i++) v[i] = RunCountEntry(i);
  }
} kRunCountTable;

// The extern declaration in the header gives this array external linkage. GeneratorBit looks up
// only entries 1 to 255, because its index keeps the codeword's leading 1.
const uint8_t kSdd1RunCount[256] = {
#define R(i) kRunCountTable.v[i]
#define R8(i) R(i), R(i + 1), R(i + 2), R(i + 3), R(i + 4), R(i + 5), R(i + 6), R(i + 7)
#define R64(i) R8(i), R8(i + 8), R8(i + 16), R8(i + 24), R8(i + 32), R8(i + 40), R8(i + 48), R8(i + 56)
    R64(0), R64(64), R64(128), R64(192),
#undef R64
#undef R8
#undef R
};

// Probability states: {code number, next state after an MPS run, after an LPS}.
const uint8_t kSdd1Evolution[33][3] = {
    {0, 25, 25}, {0, 2, 1},   {0, 3, 1},   {0, 4, 2},   {0, 5, 3},   {1, 6, 4},   {1, 7, 5},
    {1, 8, 6},   {1, 9, 7},   {2, 10, 8},  {2, 11, 9},  {2, 12, 10}, {2, 13, 11}, {3, 14, 12},
    {3, 15, 13}, {3, 16, 14}, {3, 17, 15}, {4, 18, 16}, {4, 19, 17}, {5, 20, 18}, {5, 21, 19},
    {6, 22, 20}, {6, 23, 21}, {7, 24, 22}, {7, 24, 23}, {0, 26, 1},  {1, 27, 2},  {2, 28, 4},
    {3, 29, 8},  {4, 30, 12}, {5, 31, 16}, {6, 32, 18}, {7, 24, 22},
};

// QUILLFEN_SDD1_DEBUG: every diagnostic line below, each kind a limited
// number of times; QUILLFEN_MMC_MAP: the mapping of a few watched pages.
static EnvSwitch s_debug_switch{"QUILLFEN_SDD1_DEBUG"};
static EnvSwitch s_mmc_map_switch{"QUILLFEN_MMC_MAP"};
// These counters belong to the process, not to an Sdd1, and sdd1_reset leaves them alone, so a
// limit once reached silences that kind of line until the program ends.
static int s_write_lines, s_channel_lines, s_cpu_read_lines, s_cpu_decomp_lines, s_decomp_lines, s_test_lines,
    s_mmc_lines, s_trace_lines;
enum { kTraceLineLimit = 4096 };

static bool Debug() { return env_switch_set(&s_debug_switch); }

static bool MmcMap() {
  const uint8_t state = env_switch_state(&s_mmc_map_switch);
  return (state & kEnvSwitchSet) && !(state & kEnvSwitchZeroLed);
}


// Ends the line itself, so callers print their prefix without a newline.
static void PrintFirst16(const uint8_t *p, uint32_t n) {
  for (uint32_t i = 0; i < n && i < 16; i++) fprintf(stderr, "%02X ", p[i]);
  fprintf(stderr, "\n");
}

// ---------------------------------------------------------------------------
// Decompressor: input manager, Golomb-code decoder, bit generators,
// probability estimation, context model and output logic.
// ---------------------------------------------------------------------------

namespace {

// Compressed input: a memory buffer (0 beyond its end) or ROM bytes through
// the bank mapping from a 24-bit address.
struct Input {
  const uint8_t *mem;
  size_t size;
  Sdd1 *sdd1;
  uint32_t adr;
  // A null sdd1 selects the memory buffer. Otherwise each byte is mapped on its own, so a stream
  // running from $CFFFFF to $D00000 moves from the bank in mmc[0] to the one in mmc[1].
  uint8_t At(size_t i) const {
    if (!sdd1) return i < size ? mem[i] : 0;
    return sdd1_mmc_read(sdd1, (uint32_t)(adr + i) & 0xffffff);
  }
};

struct Decoder {
  Input in;
  size_t byte;
  uint8_t bit;  // bits of in.At(byte) already used
  // Runs are kept per code number, not per context: contexts whose states share a code number draw
  // from the same run. status and mps are kept per context.
  uint8_t mpsCount[8], lpsPending[8];
  uint8_t status[32], mps[32];
  uint8_t bitplanes, contextBits, plane;
  uint32_t bitNumber;
  uint16_t previous[8];  // the latest bits of each bit plane, newest in bit 0
  bool trace;
};

// One more line of the per-bit trace.
bool Trace(const Decoder &d) { return d.trace && s_trace_lines < kTraceLineLimit && ++s_trace_lines; }

// Input manager: a codeword of code number n, left-aligned in a byte.
uint8_t Codeword(Decoder &d, int n) {
  // bit is 0 to 7 here, so the shift puts the next unread bit on top. That bit alone tells the two
  // codeword forms apart.
  uint8_t word = (uint8_t)(d.in.At(d.byte) << d.bit);
  d.bit++;
  if (word & 0x80) {
    // bit has already been advanced, so 9 - bit is 8 minus the old offset, and the next byte fills
    // just the places the shift left empty. With an old offset of 0 the shift is 8 and adds
    // nothing.
    word |= (uint8_t)(d.in.At(d.byte + 1) >> (9 - d.bit));
    d.bit = (uint8_t)(d.bit + n);
  }
  // bit is at most 8 + 7 = 15, so one codeword moves on by one byte at most. From offset 6 with n
  // = 3 it reaches 10, which becomes the next byte at offset 2.
  if (d.bit & 8) {
    d.byte++;
    d.bit &= 7;
  }
  return word;
}

// Bit generator n: 0 for an MPS, 1 for the LPS that ends a run.
uint8_t GeneratorBit(Decoder &d, int n, bool *end_of_run) {
  if (Trace(d)) fprintf(stderr, "[SDD1_BG_PRE] code=%d mps_count=%u lps=%u\n", n, d.mpsCount[n], d.lpsPending[n]);
  // A new codeword is read only when the previous run of this code number is used up, so input is
  // consumed in the order in which runs are needed.
  if (!d.mpsCount[n] && !d.lpsPending[n]) {
    const uint8_t word = Codeword(d, n);
    if (Trace(d)) fprintf(stderr, "[SDD1_GCR] code=%d codeword=%02X\n", n, word);
    if (word & 0x80) {
      d.lpsPending[n] = 1;
      // For n from 0 to 7, n ^ 7 equals 7 - n, so the shift keeps the leading 1 and its n index
      // bits and drops the bits of later codewords. With n = 2, a word starting 110 gives index 6
      // and a run of two MPS before the LPS.
      d.mpsCount[n] = kSdd1RunCount[word >> (n ^ 7)];
    } else {
      d.mpsCount[n] = (uint8_t)(1 << n);
    }
    if (Trace(d)) fprintf(stderr, "[SDD1_GRC] code=%d mps_count=%u lps=%u\n", n, d.mpsCount[n], d.lpsPending[n]);
  }
  uint8_t bit;
  if (d.mpsCount[n]) {
    bit = 0;
    d.mpsCount[n]--;
  } else {
    bit = 1;
    d.lpsPending[n] = 0;
  }
  if (Trace(d)) fprintf(stderr, "[SDD1_BG_MID] code=%d bit=%u\n", n, bit);
  *end_of_run = !d.mpsCount[n] && !d.lpsPending[n];
  if (Trace(d))
    fprintf(stderr, "[SDD1_BG_POST] code=%d mps_count=%u lps=%u end=%d\n", n, d.mpsCount[n], d.lpsPending[n],
            *end_of_run);
  if (Trace(d)) fprintf(stderr, "[SDD1_BG] code=%d bit=%u\n", n, bit);
  return bit;
}

// Probability estimation: the bit of a context, with its state moved on at
// the end of each run.
uint8_t ContextBit(Decoder &d, int context) {
  // The MPS is saved before any update, because a flip below must affect only later bits, not the
  // one being returned.
  const uint8_t state = d.status[context];
  const uint8_t current_mps = d.mps[context];
  bool end = false;
  // Every next state in the table is below 33 and every code number below 8, so the indexes here
  // and in GeneratorBit stay in range.
  const uint8_t bit = GeneratorBit(d, kSdd1Evolution[state][0], &end);
  if (end) {
    // At the end of a run, a 1 means that an LPS closed it and a 0 that a full run of 2^n MPS
    // passed without one. Bits inside a run leave the state unchanged.
    if (bit) {
      // Only states 0 and 1 swap the more probable symbol; elsewhere an LPS just moves the state.
      if (state < 2) d.mps[context] ^= 1;
      d.status[context] = kSdd1Evolution[state][2];
    } else {
      d.status[context] = kSdd1Evolution[state][1];
    }
  }
  if (Trace(d))
    fprintf(stderr, "[SDD1_PEM] context=%d status=%u->%u mps=%u bit=%u\n", context, state, d.status[context],
            current_mps, bit ^ current_mps);
  return bit ^ current_mps;
}

// Context model: the next bit in bit-plane order.
uint8_t NextBit(Decoder &d) {
  // The plane is stepped before it is used. The two-bit-per-step types alternate between an even
  // and an odd plane, and at every 128th bit (16 output bytes) types 0x40 and 0x80 move to another
  // pair: 0/1, 2/3, 4/5, 6/7 for 0x40, and 0/1, 2/3 in turn for 0x80.
  switch (d.bitplanes) {
    case 0x00: d.plane ^= 1; break;
    case 0x40:
      d.plane ^= 1;
      if (!(d.bitNumber & 0x7f)) d.plane = (d.plane + 2) & 7;
      break;
    case 0x80:
      d.plane ^= 1;
      if (!(d.bitNumber & 0x7f)) d.plane ^= 2;
      break;
    default: d.plane = d.bitNumber & 7; break;
  }
  uint16_t &bits = d.previous[d.plane];
  // The odd-plane flag is bit 4 and the history bits fill bits 0 to 3, so a context is 0 to 31. On
  // an odd plane with type 0x10, a history of 0x0181 gives 16 + 12 + 1 = 29.
  int context = (d.plane & 1) << 4;
  switch (d.contextBits) {
    // Bit 0 is the plane's previous bit, and bits 6 to 8 are those 7 to 9 steps back: in rows of
    // eight pixels, the neighbours above right, above and above left.
    case 0x00: context |= ((bits & 0x01c0) >> 5) | (bits & 0x0001); break;
    case 0x10: context |= ((bits & 0x0180) >> 5) | (bits & 0x0001); break;
    case 0x20: context |= ((bits & 0x00c0) >> 5) | (bits & 0x0001); break;
    default: context |= ((bits & 0x0180) >> 5) | (bits & 0x0003); break;
  }
  const uint8_t bit = ContextBit(d, context);
  if (Trace(d))
    fprintf(stderr, "[SDD1_CM] bit_number=%u plane=%u context=%d bit=%u\n", d.bitNumber, d.plane, context, bit);
  // History is updated only after the context has been formed from the older bits. Nothing above
  // bit 8 is read, so the 16-bit truncation loses nothing that matters.
  bits = (uint16_t)(bits << 1 | bit);
  d.bitNumber++;
  return bit;
}

// Output logic: length bytes (0: 65536); the input bytes used.
size_t Decompress(const Input &in, uint8_t *out, uint32_t length) {
  // Zeroing starts each context in state 0 with MPS 0, and leaves no run pending and the plane
  // history empty.
  Decoder d = {};
  d.in = in;
  d.trace = Debug();
  d.bit = 4;  // the first four bits name the bit-plane and context types
  const uint8_t first = in.At(0);
  d.bitplanes = first & 0xc0;
  d.contextBits = first & 0x30;
  // These are the values just before the first step in NextBit, chosen so that bit 0 lands on
  // plane 0. For 0x40, 7 ^ 1 is 6, and (6 + 2) & 7 is 0. Type 0xc0 ignores the start value.
  d.plane = d.bitplanes == 0x40 ? 7 : d.bitplanes == 0x80 ? 3 : 1;
  const uint32_t n = length ? length : 65536;
  if (d.bitplanes == 0xc0) {
    for (uint32_t i = 0; i < n; i++) {
      uint8_t v = 0;
      // Bit m comes from plane m, so each byte is built lowest bit first.
      for (int m = 0; m < 8; m++) v |= (uint8_t)(NextBit(d) << m);
      out[i] = v;
    }
  } else {
    for (uint32_t i = 0; i < n;) {
      uint8_t low = 0, high = 0;
      // Bits arrive in even/odd plane pairs, highest bit first, so two bytes are completed
      // together.
      for (int m = 7; m >= 0; m--) {
        low |= (uint8_t)(NextBit(d) << m);
        high |= (uint8_t)(NextBit(d) << m);
      }
      out[i++] = low;
      // For an odd length the last pair is still decoded in full, but its second byte is dropped
      // to keep within out.
      if (i < n) out[i++] = high;
    }
  }
  // A partly used byte counts as used: stopping at byte 10, bit 3 returns 11.
  return d.byte + (d.bit ? 1 : 0);
}

}  // namespace

size_t sdd1_decompress(uint8_t *out, const uint8_t *in, size_t in_size, uint32_t length) {
  // A null input is accepted only with size 0; it then decodes as a stream of zero bytes.
  if (!out || (!in && in_size)) return 0;
  return Decompress(Input{in, in ? in_size : 0, nullptr, 0}, out, length);
}

// ---------------------------------------------------------------------------
// Registers and mapping
// ---------------------------------------------------------------------------

Sdd1 *sdd1_create(const uint8_t *rom, uint32_t rom_size) {
  // The zeroed record has all four bank registers at 0; the 0 to 3 mapping is set by sdd1_reset.
  // The ROM pointer is kept as given, so the ROM must outlive the record.
  Sdd1 *s = static_cast<Sdd1 *>(calloc(1, sizeof(Sdd1)));
  if (!s) return nullptr;
  s->rom = rom;
  s->rom_size = rom ? rom_size : 0;
  return s;
}

// Drops only the buffer and its size and position. armed, remaining and bufferValid are left to
// the caller.
static void ReleaseDma(Sdd1DmaChannel &c) {
  free(c.buffer);
  c.buffer = nullptr;
  c.bufferSize = c.position = 0;
}

static void ReleaseRead(Sdd1ReadChannel &c) {
  free(c.buffer);
  c.buffer = nullptr;
  c.bufferSize = c.position = 0;
}

void sdd1_reset(Sdd1 *s) {
  if (!s) return;
  s->dma_enable = s->decomp_enable = 0;
  for (int i = 0; i < 4; i++) s->mmc[i] = (uint8_t)i;
  for (int ch = 0; ch < 8; ch++) {
    // The buffers must be freed before the assignments below overwrite their pointers.
    ReleaseDma(s->dma[ch]);
    ReleaseRead(s->read[ch]);
    s->dma[ch] = Sdd1DmaChannel{};
    s->read[ch] = Sdd1ReadChannel{};
  }
}

void sdd1_destroy(Sdd1 *s) {
  if (!s) return;
  sdd1_reset(s);
  free(s);
}

void sdd1_sync(void) {}

uint8_t sdd1_read(Sdd1 *s, uint32_t adr) {
  if (!s || (adr & 8)) return 0;
  switch (adr & 7) {
    case 0: return s->dma_enable;
    case 1: return s->decomp_enable;
    case 4:
    case 5:
    case 6:
    case 7: return s->mmc[adr & 3];
    default: return 0;
  }
}

void sdd1_write(Sdd1 *s, uint32_t adr, uint8_t val) {
  if (!s || (adr & 8)) return;
  const int reg = adr & 7;
  if (reg <= 1 && Debug() && s_write_lines < 30) {
    s_write_lines++;
    fprintf(stderr, "[SDD1_WRITE] $480%d=$%02X (raw=$%04X)\n", reg, val, (unsigned)(adr & 0xffff));
  }
  switch (reg) {
    case 0: s->dma_enable = val; break;
    case 1: {
      s->decomp_enable = val;
      // Only a write to $4801 arms or disarms the read channels, using the $4800 value held at
      // that moment. A channel that stays on keeps its buffer and position; one that goes off
      // loses them.
      const uint8_t on = s->dma_enable & s->decomp_enable;
      for (int ch = 0; ch < 8; ch++) {
        if ((on >> ch) & 1) {
          s->read[ch].armed = 1;
        } else {
          s->read[ch].armed = 0;
          ReleaseRead(s->read[ch]);
        }
      }
      break;
    }
    case 4:
    case 5:
    case 6:
    // Keeps the bank number in bits 0 to 3 and bit 7, which sdd1_lorom_window_offset tests.
    case 7: s->mmc[reg & 3] = val & 0x8f; break;
    default: break;
  }
}

void sdd1_dma_channel_write(Sdd1 *s, uint32_t adr, uint8_t val) {
  if (!s) return;
  const int ch = (adr >> 4) & 7, reg = adr & 15;
  Sdd1ReadChannel &c = s->read[ch];
  switch (reg) {
    case 2:
    case 3:
    case 4: {
      const int shift = 8 * (reg - 2);
      c.source = (c.source & ~(0xffu << shift)) | (uint32_t)val << shift;
      break;
    }
    case 5: c.count = (uint16_t)((c.count & 0xff00) | val); break;
    case 6: c.count = (uint16_t)((c.count & 0x00ff) | val << 8); break;
    default: return;
  }
  if (Debug() && s_channel_lines < 30) {
    s_channel_lines++;
    fprintf(stderr, "[SDD1_CH_WRITE] ch%d $%04X=$%02X\n", ch, (unsigned)(adr & 0xffff), val);
  }
}

int64_t sdd1_mmc_offset(Sdd1 *s, uint32_t adr) {
  if (!s || !s->rom) return -1;
  // Address bits 20 and 21 choose the register, whose low four bits become the 1 MiB bank. With
  // mmc[1] = 5, $D12345 gives offset $512345. Bits 22 and 23 are ignored.
  const uint64_t off = (uint64_t)(s->mmc[(adr >> 20) & 3] & 15) << 20 | (adr & 0xfffff);
  const uint32_t page = adr & 0xfff000;
  if (MmcMap() && (page == 0xc20000 || page == 0xc2d000 || page == 0xca6000))
    fprintf(stderr, "[MMC_MAP] addr24=%06X off=%06X p4=%02X p5=%02X p6=%02X p7=%02X\n", (unsigned)(adr & 0xffffff),
            (unsigned)off, s->mmc[0], s->mmc[1], s->mmc[2], s->mmc[3]);
  return off < s->rom_size ? (int64_t)off : -1;
}

uint8_t sdd1_mmc_read(Sdd1 *s, uint32_t adr) {
  const int64_t off = sdd1_mmc_offset(s, adr);
  // A null record or ROM also yields -1, so neither is dereferenced here.
  const uint8_t v = off < 0 ? 0 : s->rom[off];
  if (s && Debug() && s_mmc_lines < 50) {
    s_mmc_lines++;
    fprintf(stderr,
            "[SDD1_MMC_READ] addr24=%06X -> linear_off=%06X rom_size=%u byte=%02X (r4804=%02X r4805=%02X r4806=%02X "
            "r4807=%02X)\n",
            (unsigned)(adr & 0xffffff), (unsigned)(off < 0 ? 0 : off), s->rom_size, v, s->mmc[0], s->mmc[1], s->mmc[2],
            s->mmc[3]);
  }
  return v;
}

int64_t sdd1_lorom_window_offset(Sdd1 *s, uint8_t bank, uint16_t adr) {
  if (!s || !s->rom || !(adr & 0x8000) || (bank & 0x40)) return -1;
  uint32_t b = bank & 0x7f;
  // With bit 6 of the bank clear, b is at most $3F, and the fold sends $20-$3F to $00-$1F. Bank
  // $A3, address $8010 gives $118010, or $18010 when bit 7 of mmc[3] is set.
  if (b >= 0x20 && (s->mmc[bank < 0x80 ? 1 : 3] & 0x80)) b = bank & 0x1f;
  const uint32_t off = (adr & 0x7fff) | b << 15;
  return off < s->rom_size ? (int64_t)off : -1;
}

// ---------------------------------------------------------------------------
// Decompression paths
// ---------------------------------------------------------------------------

void sdd1_dma_init(Sdd1 *s, int ch, uint32_t src, uint16_t count) {
  if (!s || ch < 0 || ch > 7 || !s->rom) return;
  // A channel that is not enabled is left unarmed by this call. An armed one decodes nothing until
  // the first sdd1_dma_get_byte.
  if (!(((s->dma_enable & s->decomp_enable) >> ch) & 1)) return;
  Sdd1DmaChannel &c = s->dma[ch];
  ReleaseDma(c);
  c.armed = 1;
  c.source = c.stream = src & 0xffffff;
  c.remaining = count ? count : 65536;
  c.bufferValid = 0;
}

int sdd1_dma_active(Sdd1 *s, int ch) {
  if (!s || ch < 0 || ch > 7) return 0;
  return s->dma[ch].armed && s->dma[ch].remaining ? 1 : 0;
}

uint32_t sdd1_dma_src_addr(Sdd1 *s, int ch) {
  if (!s || ch < 0 || ch > 7 || !s->dma[ch].armed) return 0;
  // This is the address the transfer began at; progress through the compressed input is kept in
  // stream.
  return s->dma[ch].source;
}

static void EndDma(Sdd1 *s, int ch) {
  Sdd1DmaChannel &c = s->dma[ch];
  c.armed = 0;
  c.bufferValid = 0;
  c.remaining = 0;
  ReleaseDma(c);
  // Clearing the bit means the next DMA on this channel does not decompress until $4801 is written
  // again.
  s->decomp_enable &= (uint8_t)~(1 << ch);
}

uint8_t sdd1_dma_get_byte(Sdd1 *s, int ch) {
  if (!s || ch < 0 || ch > 7) return 0;
  Sdd1DmaChannel &c = s->dma[ch];
  if (!c.armed) return 0;
  if (!c.remaining) {
    EndDma(s, ch);
    return 0;
  }
  if (!c.bufferValid) {
    // remaining is nonzero here, so n never becomes the 0 that Decompress takes as 65536.
    const uint32_t n = c.remaining < 65536 ? c.remaining : 65536;
    ReleaseDma(c);
    c.buffer = static_cast<uint8_t *>(malloc(n));
    if (!c.buffer) {
      EndDma(s, ch);
      return 0;
    }
    const size_t used = Decompress(Input{nullptr, 0, s, c.stream}, c.buffer, n);
    c.stream = (uint32_t)(c.stream + used) & 0xffffff;
    c.bufferSize = n;
    c.position = 0;
    c.bufferValid = 1;
    if (Debug() && s_decomp_lines < 10) {
      s_decomp_lines++;
      fprintf(stderr, "[SDD1_DECOMP] ch%d src=%06X size=%u decomp=%u first16: ", ch, c.source, c.remaining, n);
      PrintFirst16(c.buffer, n);
    }
  }
  const uint8_t v = c.position < c.bufferSize ? c.buffer[c.position++] : 0;
  // The byte has to be fetched first, because EndDma frees the buffer.
  if (--c.remaining == 0) EndDma(s, ch);
  return v;
}

int sdd1_cpu_read(Sdd1 *s, uint32_t adr, uint8_t *out) {
  if (!s || !out) return 0;
  const uint8_t on = s->dma_enable & s->decomp_enable;
  if (!on) return 0;
  adr &= 0xffffff;
  if (Debug() && s_cpu_read_lines < 20) {
    s_cpu_read_lines++;
    fprintf(stderr, "[SDD1_CPU_READ] addr=%06X en=$%02X r4800=$%02X r4801=$%02X\n", adr, on, s->dma_enable,
            s->decomp_enable);
  }
  for (int ch = 0; ch < 8; ch++) {
    Sdd1ReadChannel &c = s->read[ch];
    // The address must equal the channel's source exactly: the CPU reads the same address again
    // and again while position advances. When several channels match, the lowest one with bytes
    // left answers.
    if (!((on >> ch) & 1) || !c.armed || (c.source & 0xffffff) != adr) continue;
    if (!c.buffer) {
      const uint32_t n = c.count ? c.count : 65536;
      c.buffer = static_cast<uint8_t *>(malloc(n));
      // Returning 0 hands the read back to the cartridge, and the channel stays armed.
      if (!c.buffer) return 0;
      Decompress(Input{nullptr, 0, s, adr}, c.buffer, n);
      c.bufferSize = n;
      c.position = 0;
      if (Debug() && s_cpu_decomp_lines < 10) {
        s_cpu_decomp_lines++;
        fprintf(stderr, "[SDD1_CPU_DECOMP] ch%d addr=%06X size=%u first16: ", ch, adr, n);
        PrintFirst16(c.buffer, n);
      }
    }
    if (c.position >= c.bufferSize) continue;
    *out = c.buffer[c.position++];
    if (c.position == c.bufferSize) {
      ReleaseRead(c);
      c.armed = 0;
      // This bit is shared with the DMA path, so sdd1_dma_init also refuses the channel until it
      // is enabled again.
      s->decomp_enable &= (uint8_t)~(1 << ch);
    }
    return 1;
  }
  return 0;
}

uint32_t sdd1_decompress_to_buf(Sdd1 *s, uint32_t adr, uint32_t count, uint8_t *out, uint32_t out_size) {
  if (!s || !out || !count || !out_size) return 0;
  uint32_t n = count < out_size ? count : out_size;
  if (n > 65535) n = 65535;
  // Works directly from the address, without consulting the enable bits or touching a channel.
  Decompress(Input{nullptr, 0, s, adr & 0xffffff}, out, n);
  return n;
}

uint32_t sdd1_test_decompress(Sdd1 *s, uint32_t adr, uint32_t count, uint8_t *out, uint32_t out_size) {
  if (!s || !out || !count || !out_size) return 0;
  const int64_t off = sdd1_mmc_offset(s, adr);
  if (off < 0) return 0;
  const uint32_t wanted = count < out_size ? count : out_size;
  const uint32_t copy = wanted + 256;
  uint8_t *in = static_cast<uint8_t *>(calloc(1, copy));
  if (!in) return 0;
  // The copy is linear in ROM from the mapped offset, so past a 1 MiB boundary it does not follow
  // the bank registers as sdd1_decompress_to_buf does. calloc leaves the bytes past the ROM's end
  // at 0.
  for (uint32_t i = 0; i < copy && (uint64_t)off + i < s->rom_size; i++) in[i] = s->rom[off + i];
  const uint32_t n = wanted < 65535 ? wanted : 65535;
  sdd1_decompress(out, in, copy, n);
  free(in);
  if (Debug() && s_test_lines < 10) {
    s_test_lines++;
    fprintf(stderr, "[SDD1_DECOMP_TEST] len=%d first16: ", (int)n);
    PrintFirst16(out, n);
  }
  return n;
}

// ---------------------------------------------------------------------------
// State block (118 bytes, little-endian)
//   0  $4800, $4801, $4804-$4807 (1 each)
//   6  8 DMA channels of 14 bytes: armed (1), source (4), stream (4),
//      bytes remaining (4), buffer valid (1)
// ---------------------------------------------------------------------------

void sdd1_saveload(Sdd1 *s, RtlStateStream *st) {
  if (!s || !st) return;
  // The copy includes the buffer pointers, so a refused load can put everything back. That holds
  // only while nothing is freed before the failure check below.
  const Sdd1 keep = *s;
  rtl_sl_u8(st, &s->dma_enable);
  rtl_sl_u8(st, &s->decomp_enable);
  rtl_sl_bytes(st, s->mmc, 4);
  for (Sdd1DmaChannel &c : s->dma) {
    rtl_sl_flag(st, &c.armed);
    rtl_sl_u32(st, &c.source);
    rtl_sl_u32(st, &c.stream);
    rtl_sl_u32(st, &c.remaining);
    rtl_sl_flag(st, &c.bufferValid);
  }
  if (rtl_sl_saving(st)) return;
  for (const Sdd1DmaChannel &c : s->dma) {
    if (!rtl_sl_failed(st) && c.remaining > 65536) {
      fprintf(stderr, "[sdd1] state block refused: %u bytes remaining on a channel\n", c.remaining);
      RtlStateStreamFail(st);
    }
  }
  if (rtl_sl_failed(st)) {
    *s = keep;
    return;
  }
  // The same mask as in sdd1_write, so a loaded register holds no bits that a write could not set.
  for (uint8_t &m : s->mmc) m &= 0x8f;
  // A channel holding a buffer goes on from it; the others start afresh.
  for (Sdd1DmaChannel &c : s->dma) {
    c.source &= 0xffffff;
    c.stream &= 0xffffff;
    if (!c.armed || !c.bufferValid) ReleaseDma(c);
  }
}
