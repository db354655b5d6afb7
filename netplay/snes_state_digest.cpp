/*
 * Reduces the machine state to one CRC per unit and a master CRC over those six. Most units are
 * run through their own save routines with a DigestStream in place of a real stream, so the bytes
 * are hashed as they are written and no snapshot buffer is needed. The system record is partly
 * assembled by hand, and the audio unit leaves out its output ring. Everything but the audio
 * digest, which takes its unit as an argument, works on the global g_snes.
 */
#include "netplay/snes_state_digest.h"

#include <cstring>

#include "host/crc32.h"
#include "runtime/state_stream.h"
#include "snes/apu.h"
#include "snes/cart.h"
#include "snes/cpu.h"
#include "snes/dma.h"
#include "snes/joypad.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

// The audio unit's stream bytes of the sound chip's output ring and indices.
constexpr uint64_t kDspRingStart = 66460;
// The end is exclusive, so 99240 - 66460 = 32780 bytes are left out. Positions count from the
// start of the audio unit's own stream.
constexpr uint64_t kDspRingEnd = 99240;

// A saving stream that feeds what the units write into a CRC, leaving out
// one byte range. The stream record comes first so the transfer function
// finds the rest.
struct DigestStream {
  RtlStateStream base;
  uint32_t crc;
  uint64_t pos;
  // An equal start and end, the default, means nothing is left out.
  uint64_t skip_start, skip_end;
};

// from and to are stream positions, and p is the byte at d->pos, so pos may move only after the
// last feed of a block. An empty or reversed range adds nothing.
void feed(DigestStream *d, const uint8_t *p, uint64_t from, uint64_t to) {
  if (to > from) d->crc = crc32_update(d->crc, p + (from - d->pos), (size_t)(to - from));
}

void crc_sli_func(RtlStateStream *s, void *data, size_t len) {
  DigestStream *d = reinterpret_cast<DigestStream *>(s);
  const uint64_t start = d->pos, end = d->pos + len;
  if (data && len) {
    const uint8_t *p = static_cast<const uint8_t *>(data);
    // A block that overlaps the left-out range is hashed in up to two pieces. For a block from
    // 66000 to 67000, the first feed takes the 460 bytes before 66460 and the second is empty.
    if (d->skip_start < d->skip_end && start < d->skip_end && d->skip_start < end) {
      feed(d, p, start, d->skip_start > start ? d->skip_start : start);
      feed(d, p, d->skip_end < end ? d->skip_end : end, end);
    } else {
      feed(d, p, start, end);
    }
  }
  // Skipped bytes and null data still advance the position; otherwise the range would shift for
  // later blocks.
  d->pos = end;
}

void digest_init(DigestStream *d, uint64_t skip_start = 0, uint64_t skip_end = 0) {
  memset(d, 0, sizeof(*d));
  d->base.transfer = &crc_sli_func;
  // Marks the stream as saving, so the units hand over their state instead of being overwritten.
  d->base.saving = 1;
  d->crc = 0xFFFFFFFFu;
  d->skip_start = skip_start;
  d->skip_end = skip_end;
}

template <typename Unit>
uint32_t digest_unit(Unit *unit, void (*saveload)(Unit *, RtlStateStream *)) {
  DigestStream d;
  digest_init(&d);
  saveload(unit, &d.base);
  return ~d.crc;
}

// Writes the lowest byte first whatever the host's byte order: 0x1234 in two bytes becomes 34 12.
void put_le(uint8_t *p, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) p[i] = (uint8_t)(v >> (8 * i));
}

// The system record's section of the stream, as its own save routine writes it.
uint32_t digest_wram(Snes *snes) {
  DigestStream d;
  digest_init(&d);
  snes_saveload_timing(snes, &d.base);
  // Carries on from the raw running value; the final inversion happens once, at the return.
  uint32_t crc = d.crc;
  crc = crc32_update(crc, snes->wram, 0x20000);
  uint8_t tail[12];
  put_le(tail, snes->wram_port_adr, 4);
  tail[4] = snes->strobe;
  tail[5] = snes->serial_count[0];
  tail[6] = snes->serial_count[1];
  put_le(tail + 7, snes->latched_pad[0], 2);
  put_le(tail + 9, snes->latched_pad[1], 2);
  // Eleven bytes are filled: 4 for the address, 1 for the strobe, 2 counts and 2 * 2 for the pads.
  // The twelfth is uninitialized and must stay out of the CRC.
  crc = crc32_update(crc, tail, 11);
  size_t blob_size = 0;
  if (const void *blob = joypad_state_blob(&blob_size)) crc = crc32_update(crc, blob, blob_size);
  return ~crc;
}

uint32_t digest_part(Snes *snes, int index) {
  switch (index) {
    case 1: return digest_unit(snes->cpu, &cpu_saveload);
    case 2: return digest_wram(snes);
    case 3: return snes_state_digest_apu_of(snes->apu);
    case 4: return digest_unit(snes->ppu, &ppu_saveload);
    case 5: return digest_unit(snes->dma, &dma_saveload);  // saving writes the current form
    case 6: return digest_unit(snes->cart, &cart_saveload);
    default: return 0;
  }
}

// The order of the words is part of the result: swapping two units would change every master
// value.
uint32_t master_of(const SnesStateDigestParts &p) {
  const uint32_t words[6] = {p.cpu, p.wram, p.apu, p.ppu, p.dma, p.cart};
  uint8_t bytes[24];
  for (int i = 0; i < 6; i++) put_le(bytes + 4 * i, words[i], 4);
  return ~crc32_update(0xFFFFFFFFu, bytes, sizeof(bytes));
}

}  // namespace

uint32_t snes_state_digest_apu_of(Apu *apu) {
  if (!apu) return 0;
  DigestStream d;
  digest_init(&d, kDspRingStart, kDspRingEnd);
  apu_saveload(apu, &d.base);
  return ~d.crc;
}

void snes_state_digest_parts(SnesStateDigestParts *out) {
  if (!out) return;
  // Without a machine all parts stay zero, so two such results compare as equal.
  memset(out, 0, sizeof(*out));
  Snes *snes = g_snes;
  if (!snes) return;
  out->cpu = digest_part(snes, 1);
  out->wram = digest_part(snes, 2);
  out->apu = digest_part(snes, 3);
  out->ppu = digest_part(snes, 4);
  out->dma = digest_part(snes, 5);
  out->cart = digest_part(snes, 6);
  out->master = master_of(*out);
}

uint32_t snes_state_digest(int index) {
  if (!g_snes || index < 0 || index > 6) return 0;
  if (index == 0) {
    SnesStateDigestParts p;
    snes_state_digest_parts(&p);
    return p.master;
  }
  return digest_part(g_snes, index);
}

const char *snes_state_digest_part_name(int index) {
  static const char *const kNames[] = {"master", "cpu", "wram", "apu", "ppu", "dma", "cart"};
  return index >= 0 && index < 7 ? kNames[index] : "?";
}

// Returns the part index that snes_state_digest_part_name takes, 1 to 6, or 7 for no difference or
// a null argument. The master values aren't compared.
int snes_state_digest_first_diff(const SnesStateDigestParts *a, const SnesStateDigestParts *b) {
  if (!a || !b) return 7;
  const uint32_t wa[6] = {a->cpu, a->wram, a->apu, a->ppu, a->dma, a->cart};
  const uint32_t wb[6] = {b->cpu, b->wram, b->apu, b->ppu, b->dma, b->cart};
  for (int i = 0; i < 6; i++)
    if (wa[i] != wb[i]) return i + 1;
  return 7;
}

uint32_t snes_digest_dsp_ring_bytes(void) { return (uint32_t)(kDspRingEnd - kDspRingStart); }
