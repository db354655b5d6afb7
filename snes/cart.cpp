/*
 * Turns a cartridge image into a mapped board and answers the main CPU's cartridge reads and
 * writes. Loading scores the possible internal headers, picks a board type and SRAM size, mirrors
 * the image to a power of two and hands it to cart_load, which copies it and creates the board's
 * coprocessor. From then on the board type selects the address decoding for reads, writes and
 * direct ROM pointers, and the power-of-two ROM size lets an offset wrap with one mask. The CX4,
 * DSP-1, SA-1 and S-DD1 cases first run the chip up to the master clock, so an access meets its
 * state at that moment. A failed load leaves its reason in a per-thread buffer shared by the
 * loader, the size check and cart_load.
 */
#include "snes/cart.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/state_stream.h"
#include "snes/cx4.h"
#include "snes/dsp1.h"
#include "snes/sa1.h"
#include "snes/sdd1.h"
#include "snes/snes.h"
#include "snes/snes_hooks.h"
#include "snes/superfx.h"

// ---------------------------------------------------------------------------
// Header candidates
// ---------------------------------------------------------------------------

// Why the last snes_loadRom on this thread refused its image.
static thread_local char s_load_error[192];

// Prints "Failed to load rom: ..." and keeps the reason for snes_load_error.
__attribute__((format(printf, 1, 2))) static void s_load_failed(const char *format, ...) {
  // Formats into the per-thread buffer first and prints from there, so the console line and
  // snes_load_error carry the same text, cut to 191 characters.
  va_list args;
  va_start(args, format);
  vsnprintf(s_load_error, sizeof(s_load_error), format, args);
  va_end(args);
  printf("Failed to load rom: %s\n", s_load_error);
}

// Points at the calling thread's own buffer: empty after a successful load, and overwritten by the
// next load or failure on that thread, so copy the text to keep it.
const char *snes_load_error(void) { return s_load_error; }

// 1024 << n without overflow; absurd shifts saturate.
static uint64_t KibShift(unsigned n) { return n > 53 ? UINT64_MAX : (uint64_t)1024 << n; }

// Needs n + 1 bytes at dst for the terminator. Bytes outside printable ASCII, zeros included,
// become dots, so the result has exactly n characters and can be printed or compared at fixed
// length.
static void FilterText(const uint8_t *src, int n, char *dst) {
  for (int i = 0; i < n; i++) dst[i] = (src[i] >= 0x20 && src[i] <= 0x7e) ? (char)src[i] : '.';
  dst[n] = 0;
}

// Reads from 16 bytes before pos up to 63 bytes after it without checking length; the caller must
// know that those bytes exist. The result is the parsed fields plus a score that cart_chooseHeader
// compares between places.
void readHeader(const uint8_t *data, size_t length, uint32_t pos, CartHeader *out) {
  *out = CartHeader{};
  // hdr[x] is the byte the header names $FFC0 + x; ext[x] the byte of $FFB0 + x.
  const uint8_t *hdr = data + pos;
  const uint8_t *ext = data + pos - 16;
  out->maker = hdr[0x1a];
  // Three header generations: maker $33 marks the one with the extended bytes before the title, a
  // zero in the last title byte the middle one, anything else the oldest. Only the first two get a
  // chip sub-type; in the oldest it stays 0.
  out->kind = out->maker == 0x33 ? 3 : hdr[0x14] == 0 ? 2 : 1;
  FilterText(hdr, 21, out->title);
  out->mapMode = hdr[0x15];
  out->chipset = hdr[0x16];
  // The chipset byte holds two numbers: $13 gives coprocessor 1 in the high digit and chip set 3
  // in the low digit.
  out->coproc = out->chipset >> 4;
  out->chips = out->chipset & 15;
  out->romSize = KibShift(hdr[0x17] & 31);
  // A size byte of 0 yields 1024, not 0, so 1024 can also mean that no SRAM was declared. SramSize
  // therefore compares against 1024 and not against 0.
  out->sramSize = KibShift(hdr[0x18] & 31);
  out->region = hdr[0x19];
  out->version = hdr[0x1b];
  out->checksumComplement = rtl_le16(hdr + 0x1c);
  out->checksum = rtl_le16(hdr + 0x1e);
  if (out->kind == 3) {
    FilterText(ext, 2, out->makerCode);
    FilterText(ext + 2, 4, out->gameCode);
    out->flashSize = KibShift(ext[0x0c]);
    out->expRamSize = KibShift(ext[0x0d]);
    out->specialVersion = ext[0x0e];
  }
  if (out->kind >= 2) out->chipSubtype = ext[0x0f];
  out->pal = (out->region >= 2 && out->region <= 12) || out->region == 17;
  out->provisionalType = pos < 0x9000 ? kCartLoRom : kCartHiRom;

  // Each plausible field adds points and each implausible one takes some away. The heaviest
  // weights are on the reset vector and the code it points to, because random data seldom passes
  // both.
  int16_t score = 0;
  uint8_t lo = out->mapMode & 15;
  score += (lo <= 3 || lo == 5) ? 5 : -2;
  score += (out->mapMode & 0xe0) == 0x20 ? 5 : -4;
  score += (out->chipset >= 0x60 && out->chipset <= 0xdf) ? -2 : 5;
  score += (out->chips <= 6 || out->chips == 9 || out->chips == 10) ? 5 : -2;
  score += out->region < 21 ? 5 : -2;
  // Added in 32 bits so the sum can't wrap: $1234 + $EDCB = $FFFF passes.
  score += (uint32_t)out->checksum + out->checksumComplement == 0xffff ? 8 : -6;
  uint16_t reset = rtl_le16(hdr + 0x3c);
  score += (reset & 0x8000) ? 8 : -20;
  // File offset of the first instruction, with the reset address taken inside the 32 KiB that ends
  // with this header. At pos $81C0 a vector of $8000 gives $200, the byte after a copier header;
  // at pos $FFC0 it gives $8000.
  uint64_t first = (uint64_t)(pos - 0x7fc0) + (reset & 0x7fff);
  uint8_t op = 0xff;
  // Outside the image op stays $FF, so such a vector loses 14 here and another 6 in the opcode
  // test below.
  if (first < length) op = data[first];
  else score -= 14;
  // The opcodes are SEI and CLC, usual first instructions of a reset routine; then jumps and STZ;
  // then BRK, $FF and STP, which hardly ever start one.
  if (op == 0x78 || op == 0x18) score += 6;
  else if (op == 0x4c || op == 0x5c || op == 0x9c) score += 3;
  else if (op == 0x00 || op == 0xff || op == 0xdb) score -= 6;
  out->score = score;
}

// ---------------------------------------------------------------------------
// Loading
// ---------------------------------------------------------------------------

// Board type of the chosen candidate, 0 for a refused NEC DSP board.
static int BoardType(const CartHeader &h) {
  int c = h.coproc, l = h.chips;
  // Chip sets 3 and 5 without a coprocessor number mean a DSP board. Only two layouts are
  // accepted, and any other is refused rather than run with the wrong chip addresses.
  if (c == 0 && (l == 3 || l == 5)) {
    if (h.mapMode == 0x20 && l == 3) return kCartDsp1LoRom;
    if (memcmp(h.title, "SUPER MARIO KART     ", 21) == 0 && h.mapMode == 0x31 && l == 5) return kCartDsp1HiRom;
    s_load_failed("unsupported NEC DSP board (map=%x, cartridge type=%02x)", h.mapMode, l);
    return 0;
  }
  if (c == 1) return kCartSuperFx;
  if (c == 3) return kCartSa1;
  if (c == 15) {
    if (h.chipSubtype == 0x10) return kCartCx4;
    printf("Warning! Unmodelled custom coprocessor ($FFBF sub-type %02x) \u2014 its register window is unbacked; "
           "expect off-rails reads.\n",
           h.chipSubtype);
  }
  // Reached by plain boards and by coprocessor numbers with no case above. An S-DD1 board also
  // leaves with its LoROM or HiROM type, which snes_loadRom then replaces through IsSdd1Board.
  return h.provisionalType;
}

static bool IsSdd1Board(const CartHeader &h) {
  // The title alone is enough here, whatever the chipset byte says; other images must show
  // coprocessor 4, chip set 3 or 5 and the extended header.
  if (memcmp(h.title, "STAR OCEAN", 10) == 0 || memcmp(h.title, "STREET FIGHTER ALPHA2", 21) == 0 ||
      memcmp(h.title, "STREET FIGHTER ZERO2", 20) == 0)
    return true;
  return h.coproc == 4 && (h.chips == 3 || h.chips == 5) && h.maker == 0x33;
}

// SRAM size for the board; false (with a message) when the claim is beyond
// what the SRAM windows can address.
static bool SramSize(const CartHeader &h, int type, uint32_t *out) {
  // SRAM size a mod asks for. It counts only where the header declares none, except on CX4 boards,
  // which take it regardless of the header.
  uint64_t synthetic = snes_mod_runtime_synthetic_sram_size_c();
  uint64_t header = h.sramSize, size = 0;
  bool from_header = false;
  switch (type) {
    case kCartSuperFx:
      // Expansion RAM of the extended header wins when it is above 1 KiB and at most 256 KiB, then
      // the header's SRAM size, then 64 KiB. A header with both size bytes 0 therefore gets 65536.
      if (h.kind == 3 && h.expRamSize >= 1025 && h.expRamSize <= 262144) size = h.expRamSize;
      else if (header >= 1025) size = header, from_header = true;
      else size = 65536;
      break;
    case kCartCx4: size = synthetic; break;
    case kCartLoRom:
    case kCartHiRom:
      // Chip set 0 is a ROM-only cartridge, so its SRAM byte is ignored.
      if (h.chips == 0) size = synthetic;
      else size = header, from_header = true;
      break;
    default:
      if (header > 1024) size = header, from_header = true;
      else size = synthetic;
      break;
  }
  // Compared while still 64 bits wide: a size byte of 31 claims 2 TiB, which would become 0 if
  // narrowed to uint32_t first.
  if (size > kCartMaxSram) {
    if (from_header)
      s_load_failed("the header claims %llu bytes of SRAM; at most %u are supported", (unsigned long long)size,
                    (unsigned)kCartMaxSram);
    else
      s_load_failed("a mod asked for %llu bytes of SRAM; at most %u are supported", (unsigned long long)size,
                    (unsigned)kCartMaxSram);
    return false;
  }
  *out = (uint32_t)size;
  return true;
}

bool cart_romFileFits(uint64_t length) {
  if (length <= kCartMaxFile) return true;
  s_load_failed("rom too large (%llu bytes; at most %u)", (unsigned long long)length, (unsigned)kCartMaxImage);
  return false;
}

// The four places an internal header is looked for, and the image size each
// needs; the second and fourth sit behind a 512-byte copier header.
static const uint32_t kHeaderPlaces[4] = {0x7fc0, 0x81c0, 0xffc0, 0x101c0};
// The first place has no minimum of its own, so both callers reject files below kCartMinFile
// before they ask for a header.
static const size_t kHeaderNeeds[4] = {0, 0x8200, 0x10000, 0x10200};

int cart_chooseHeader(const uint8_t *data, size_t length, CartHeader *out) {
  CartHeader cand[4];
  for (int i = 0; i < 4; i++) {
    cand[i] = CartHeader{};
    // Places the file is too short to hold keep this score and can't win.
    cand[i].score = -50;
    if (length >= kHeaderNeeds[i]) readHeader(data, length, kHeaderPlaces[i], &cand[i]);
  }
  int best = 0;
  // Raising a negative first score to 0 means that a later place needs a positive score to win.
  // Ties stay with the earlier place, and when nothing scores above 0 the first is returned.
  int best_score = cand[0].score < 0 ? 0 : cand[0].score;
  for (int i = 1; i < 4; i++) {
    if (cand[i].score > best_score) {
      best = i;
      best_score = cand[i].score;
    }
  }
  *out = cand[best];
  return best;
}

bool cart_headerPlausible(const uint8_t *data, size_t length) {
  // Unlike the loader, this test reports nothing: it leaves the load error of the thread as it
  // was.
  if (!data || length < kCartMinFile || length > kCartMaxFile) return false;
  CartHeader h;
  const uint32_t pos = kHeaderPlaces[cart_chooseHeader(data, length, &h)];
  // The reset vector must point into the ROM half of bank 0 and at a byte of
  // the image, as on every cartridge; text, zeros and most other files fail here.
  const uint16_t reset = rtl_le16(data + pos + 0x3c);
  // Same offset rule as in readHeader, but here a vector outside the image is a refusal and not
  // just a lower score.
  if (!(reset & 0x8000) || (uint64_t)(pos - 0x7fc0) + (reset & 0x7fff) >= length) return false;
  // Then a map mode of the kinds the loader scores, or a checksum whose
  // complement matches: a patched ROM or a test ROM often has a wrong checksum.
  const uint8_t low = h.mapMode & 15;
  const bool map_mode = (h.mapMode & 0xe0) == 0x20 && (low <= 3 || low == 5);
  return map_mode || (uint32_t)h.checksum + h.checksumComplement == 0xffff;
}

bool snes_loadRom(Snes *snes, const uint8_t *data, size_t length) {
  // Clears the reason of an earlier attempt, so a successful load ends with an empty error text.
  s_load_error[0] = 0;
  if (!snes || !snes->cart || !data) {
    snprintf(s_load_error, sizeof(s_load_error), "no image");
    return false;
  }
  if (length < kCartMinFile) {
    s_load_failed("rom to small (%d bytes)", (int)length);
    return false;
  }
  // Before anything of the image is read or allocated.
  if (!cart_romFileFits(length)) return false;
  CartHeader h;
  const int best = cart_chooseHeader(data, length, &h);
  // The header fields were already copied into h, so moving data past the copier header doesn't
  // disturb them. The image limit is tested after this step because the earlier limit is for the
  // whole file.
  if (best == 1 || best == 3) {  // a 512-byte copier header precedes the image
    data += 512;
    length -= 512;
  }
  if (length > kCartMaxImage) {
    s_load_failed("rom too large (%zu bytes; at most %u)", length, (unsigned)kCartMaxImage);
    return false;
  }

  int type = BoardType(h);
  if (type == 0) {
    if (!s_load_error[0]) snprintf(s_load_error, sizeof(s_load_error), "unsupported cartridge board");
    return false;
  }
  if (type > 7) {
    s_load_failed("unsupported type (%d)", type);
    return false;
  }
  // Has to follow BoardType, whose LoROM or HiROM answer it overrides, and precede SramSize, which
  // chooses its rule by the final type.
  if (IsSdd1Board(h)) type = kCartSdd1;
  printf("[snes_load] name=%s coproc=%d chips=%d maker=%02x -> cartType=%d\n", h.title, h.coproc, h.chips, h.maker,
         type);

  uint32_t sram = 0;
  if (!SramSize(h, type, &sram)) return false;  // with its reason

  // Smallest power of two, from 32 KiB up, that holds the image; cart_load refuses any other size.
  uint32_t mapped = 0x8000;
  while (mapped < length) mapped <<= 1;
  uint8_t *buf = static_cast<uint8_t *>(malloc(mapped));
  if (!buf) {
    s_load_failed("out of memory for %u bytes", mapped);
    return false;
  }
  memcpy(buf, data, length);
  // Mirror the image up to the power of two: a 3 MiB image repeats its last
  // 1 MiB, a 2.5 MiB image its last 512 KiB and then its last 1 MiB.
  uint32_t filled = (uint32_t)length;
  // Goes through the set bits of the filled size from the lowest up. Copying the last n bytes
  // clears bit n and carries upward, so the loop ends exactly at mapped. With 160 KiB: 32 KiB are
  // repeated to reach 192, then 64 KiB to reach 256.
  for (uint32_t n = 1; filled < mapped; n <<= 1) {
    if (filled & n) {
      memcpy(buf + filled, buf + filled - n, n);
      filled += n;
    }
  }
  // The cart makes its own copy, so the buffer is freed whatever the result.
  bool ok = cart_load(snes->cart, (uint8_t)type, buf, mapped, sram);
  free(buf);
  if (!ok) return false;
  // Comes after cart_load, which set this field to the mirrored size; it now tells the real image
  // length.
  snes->cart->loadedSize = (uint32_t)length;
  return true;
}

// ---------------------------------------------------------------------------
// Lifetime
// ---------------------------------------------------------------------------

Cart *cart_init(Snes *snes) {
  // Zero-filled, so ROM, SRAM and chip pointers start as null and cart_load can release them like
  // those of an earlier cartridge.
  Cart *cart = static_cast<Cart *>(calloc(1, sizeof(Cart)));
  if (!cart) return nullptr;
  cart->snes = snes;
  // Points into the console record, which must outlive the cart or be replaced through
  // cart_set_master_clock_source.
  cart->masterClock = snes ? &snes->master_clock : nullptr;
  return cart;
}

// Run before the ROM and SRAM are freed, because several chips were created with pointers to them.
// Setting the fields to null keeps a later load or cart_free from destroying a chip twice.
static void DestroyCoprocessors(Cart *cart) {
  superfx_destroy(cart->superfx);
  cx4_destroy(cart->cx4);
  dsp1_destroy(cart->dsp1);
  sa1_destroy(cart->sa1);
  sdd1_destroy(cart->sdd1);
  cart->superfx = nullptr;
  cart->cx4 = nullptr;
  cart->dsp1 = nullptr;
  cart->sa1 = nullptr;
  cart->sdd1 = nullptr;
}

void cart_free(Cart *cart) {
  if (!cart) return;
  DestroyCoprocessors(cart);
  free(cart->rom);
  free(cart->ram);
  free(cart);
}

// Resets the chips only; the image, the SRAM contents and the board type are not touched here.
void cart_reset(Cart *cart) {
  if (!cart) return;
  if (cart->superfx) superfx_reset(cart->superfx);
  if (cart->cx4) cx4_reset(cart->cx4);
  if (cart->dsp1) dsp1_reset(cart->dsp1);
  if (cart->sa1) sa1_reset(cart->sa1);
  if (cart->sdd1) sdd1_reset(cart->sdd1);
}

// Arguments are checked before anything is released, so a refused call keeps the present
// cartridge. Running out of memory later leaves an empty cart of type kCartNone. The old ROM is
// freed before the new one is copied, so rom must not point into this cart's own image.
bool cart_load(Cart *cart, uint8_t type, const uint8_t *rom, uint32_t romSize, uint32_t sramSize) {
  if (!cart) return false;
  if (type < kCartLoRom || type > kCartSdd1) {
    s_load_failed("unsupported type (%d)", type);
    return false;
  }
  // Every ROM access is one mask of a power-of-two size.
  if (!rom || romSize < 0x8000 || (romSize & (romSize - 1))) {
    s_load_failed("mapped size %u is not a power of two of at least 32768", romSize);
    return false;
  }
  if (sramSize > kCartMaxSram) {
    s_load_failed("%u bytes of SRAM asked; at most %u are supported", sramSize, (unsigned)kCartMaxSram);
    return false;
  }
  DestroyCoprocessors(cart);
  free(cart->rom);
  free(cart->ram);
  cart->rom = nullptr;
  cart->ram = nullptr;
  cart->romSize = cart->loadedSize = cart->ramSize = 0;
  cart->type = kCartNone;

  uint8_t *copy = static_cast<uint8_t *>(malloc(romSize));
  uint8_t *ram = sramSize ? static_cast<uint8_t *>(calloc(1, sramSize)) : nullptr;
  if (!copy || (sramSize && !ram)) {
    free(copy);
    free(ram);
    s_load_failed("out of memory");
    return false;
  }
  memcpy(copy, rom, romSize);
  cart->rom = copy;
  cart->romSize = cart->loadedSize = romSize;
  cart->ram = ram;
  cart->ramSize = sramSize;
  cart->type = type;
  // Chips receive the cart's own buffers, not the caller's, so this must come after both are
  // stored.
  switch (type) {
    case kCartSuperFx: cart->superfx = superfx_create(cart->rom, romSize, cart->ram, sramSize); break;
    case kCartCx4:
      cart->cx4 = cx4_create(cart->rom, romSize, cart->ram, sramSize);
      if (cart->cx4) cx4_load_firmware(cart->cx4, nullptr);
      break;
    case kCartDsp1LoRom:
    case kCartDsp1HiRom:
      cart->dsp1 = dsp1_create();
      if (cart->dsp1) dsp1_load_firmware(cart->dsp1, nullptr);
      break;
    case kCartSa1: cart->sa1 = sa1_create(cart->rom, romSize, cart->ram, sramSize); break;
    case kCartSdd1: cart->sdd1 = sdd1_create(cart->rom, romSize); break;
    default: break;
  }
  return true;
}

// ---------------------------------------------------------------------------
// Bus
// ---------------------------------------------------------------------------

static inline bool LoRomSramOffset(const Cart *cart, uint8_t bank, uint16_t adr, uint32_t *off) {
  // SRAM sits in the lower half of banks $70-$7D and $F0-$FF, 32 KiB per bank. With 8 KiB,
  // $71:0010 gives $8010, which the mask folds to $0010. The mask relies on a power-of-two size,
  // and off is set only when the result is true.
  if (!cart->ramSize || adr >= 0x8000) return false;
  if (!((bank >= 0x70 && bank <= 0x7d) || bank >= 0xf0)) return false;
  *off = ((uint32_t)(bank & 0xf) << 15 | adr) & (cart->ramSize - 1);
  return true;
}

static inline bool HiRomSramOffset(const Cart *cart, uint8_t bank, uint16_t adr, uint32_t *off) {
  // SRAM sits at $6000-$7FFF of banks $00-$3F and $80-$BF, 8 KiB per bank: $31:6123 gives $62123,
  // which 2 KiB of SRAM folds to $123.
  if (!cart->ramSize || (bank & 0x7f) >= 0x40 || adr < 0x6000 || adr >= 0x8000) return false;
  *off = ((uint32_t)(bank & 0x3f) << 13 | (adr & 0x1fff)) & (cart->ramSize - 1);
  return true;
}

static inline bool InWindow6000(uint16_t adr) { return adr >= 0x6000 && adr < 0x8000; }

// Wraps instead of failing, so an offset past the image lands in a mirror. Needs a loaded ROM.
static inline uint8_t *RomAt(Cart *cart, uint32_t offset) { return cart->rom + (offset & (cart->romSize - 1)); }

static inline uint8_t *LoRomHighPtr(Cart *cart, uint8_t bank, uint16_t adr) {
  // Drops A15, so from bank $40 up both halves of a bank show the same 32 KiB: $C1:0010 and
  // $C1:8010 both give offset $208010 before wrapping.
  if (adr >= 0x8000 || (bank & 0x7f) >= 0x40) return RomAt(cart, (uint32_t)(bank & 0x7f) << 15 | (adr & 0x7fff));
  return nullptr;
}

static inline uint8_t *HiRomPtr(Cart *cart, uint8_t bank, uint16_t adr) {
  // Banks with bit 6 show the full 64 KiB, the others only the upper half: $C1:2345 gives $12345
  // and $01:8000 gives $18000.
  if (adr < 0x8000 && !(bank & 0x40)) return nullptr;
  return RomAt(cart, (uint32_t)(bank & 0x3f) << 16 | adr);
}

// Null means that no directly readable ROM is at the address, which ReadRom turns into 0. Banks
// $7E and $7F are the console's work RAM. No chip is caught up here, and a new load or cart_free
// ends the life of a pointer into the image.
uint8_t *cart_getRomPtr(Cart *cart, uint8_t bank, uint16_t adr) {
  if (!cart || !cart->rom || bank == 0x7e || bank == 0x7f) return nullptr;
  uint32_t off;
  switch (cart->type) {
    case kCartLoRom:
      // SRAM is tested first because its banks would otherwise decode as ROM; on a board without
      // SRAM they do.
      if (LoRomSramOffset(cart, bank, adr, &off)) return nullptr;
      if (adr < 0x8000 && !(bank & 0x40)) return nullptr;
      return RomAt(cart, (uint32_t)(bank & 0x7f) << 15 | (adr & 0x7fff));
    case kCartHiRom: return HiRomPtr(cart, bank, adr);
    case kCartCx4: return LoRomHighPtr(cart, bank, adr);
    case kCartDsp1LoRom:
    case kCartDsp1HiRom:
      if (InWindow6000(adr) && ((bank & 0x60) == 0 || (bank & 0x60) == 0x20)) return nullptr;
      return cart->type == kCartDsp1LoRom ? LoRomHighPtr(cart, bank, adr) : HiRomPtr(cart, bank, adr);
    case kCartSa1: return cart->sa1 ? sa1_cpu_memory_ptr(cart->sa1, bank, adr) : nullptr;
    case kCartSdd1: {
      if (!(bank & 0x40) && adr >= 0x4800 && adr <= 0x4807) return nullptr;
      if (bank >= 0xc0) {
        // A negative offset means that the chip maps no ROM there.
        int64_t o = cart->sdd1 ? sdd1_mmc_offset(cart->sdd1, (uint32_t)bank << 16 | adr) : -1;
        return o < 0 ? nullptr : RomAt(cart, (uint32_t)o);
      }
      int64_t o = cart->sdd1 ? sdd1_lorom_window_offset(cart->sdd1, bank, adr) : -1;
      if (o >= 0) return RomAt(cart, (uint32_t)o);
      return LoRomHighPtr(cart, bank, adr);
    }
    default: return nullptr;  // SuperFX ROM is reached through the SuperFX
  }
}

// Without a clock source the chips are synced to time 0.
static void CatchUp(Cart *cart) { cart_sync_coprocessors(cart, cart->masterClock ? *cart->masterClock : 0); }

static uint32_t SuperFxRomOffset(uint8_t bank, uint16_t adr) {
  uint32_t b = bank & 0x7f;
  // Banks $00-$3F hold 32 KiB each, $40-$7F 64 KiB each, and both start at offset 0: $01:8010
  // gives $8010 and $41:2345 gives $12345.
  return b <= 0x3f ? (b << 15 | (adr & 0x7fff)) : (b << 16) + adr - 0x400000;
}

static uint8_t ReadSuperFx(Cart *cart, uint8_t bank, uint16_t adr) {
  SuperFx *sfx = cart->superfx;
  // I/O is decoded first, then RAM, then ROM. RAM must precede ROM because banks $70 and $71 also
  // have bit 6 set and would match the ROM test.
  if (!(bank & 0x40) && adr >= 0x3000 && adr < 0x3300) return sfx ? superfx_cpu_read_io(sfx, adr) : 0;
  uint32_t ram_adr;
  bool ram = false;
  if (bank == 0x70 || bank == 0x71 || bank == 0xf0 || bank == 0xf1) {
    ram_adr = (uint32_t)(bank & 1) << 16 | adr;
    ram = true;
  } else if (!(bank & 0x40) && InWindow6000(adr)) {
    // This window shows the first 8 KiB of the same RAM in every bank that has it, so $00:6010 and
    // $70:0010 are one byte.
    ram_adr = adr & 0x1fff;
    ram = true;
  }
  if (ram) {
    if (sfx) return superfx_cpu_read_ram(sfx, ram_adr, 0);
    return cart->ramSize ? cart->ram[ram_adr & (cart->ramSize - 1)] : 0;
  }
  if (adr >= 0x8000 || (bank & 0x40)) {
    uint32_t off = SuperFxRomOffset(bank, adr);
    return sfx ? superfx_cpu_read_rom(sfx, off) : *RomAt(cart, off);
  }
  return 0;
}

static void WriteSuperFx(Cart *cart, uint8_t bank, uint16_t adr, uint8_t val) {
  SuperFx *sfx = cart->superfx;
  if (!(bank & 0x40) && adr >= 0x3000 && adr < 0x3300) {
    if (sfx) superfx_cpu_write_io(sfx, adr, val);
    return;
  }
  uint32_t ram_adr;
  if (bank == 0x70 || bank == 0x71 || bank == 0xf0 || bank == 0xf1) ram_adr = (uint32_t)(bank & 1) << 16 | adr;
  else if (!(bank & 0x40) && InWindow6000(adr)) ram_adr = adr & 0x1fff;
  else return;
  if (sfx) superfx_cpu_write_ram(sfx, ram_adr, val);
  else if (cart->ramSize) cart->ram[ram_adr & (cart->ramSize - 1)] = val;
}

static inline uint8_t ReadRom(Cart *cart, uint8_t bank, uint16_t adr) {
  uint8_t *p = cart_getRomPtr(cart, bank, adr);
  return p ? *p : 0;
}

uint8_t cart_read(Cart *cart, uint8_t bank, uint16_t adr) {
  if (!cart) return 0;
  uint32_t off;
  switch (cart->type) {
    case kCartLoRom:
      if (LoRomSramOffset(cart, bank, adr, &off)) return cart->ram[off];
      return ReadRom(cart, bank, adr);
    case kCartHiRom:
      if (HiRomSramOffset(cart, bank, adr, &off)) return cart->ram[off];
      return ReadRom(cart, bank, adr);
    case kCartSuperFx: return ReadSuperFx(cart, bank, adr);
    case kCartCx4:
      CatchUp(cart);
      if (!(bank & 0x40) && InWindow6000(adr)) return cart->cx4 ? cx4_read(cart->cx4, adr) : 0;
      // While the chip owns the bus, bank $00 and $80 reads from $FFC0 up come from it and not
      // from ROM.
      if ((bank & 0x7f) == 0 && adr >= 0xffc0 && cart->cx4 && cx4_owns_bus(cart->cx4))
        return cx4_read_vector_override(cart->cx4, adr);
      if (LoRomSramOffset(cart, bank, adr, &off)) return cart->ram[off];
      return ReadRom(cart, bank, adr);
    case kCartDsp1LoRom:
    case kCartDsp1HiRom:
      CatchUp(cart);
      // A12 selects the DSP-1 port: $6000-$6FFF passes 0 and $7000-$7FFF passes 1.
      if (InWindow6000(adr) && (bank & 0x60) == 0) return cart->dsp1 ? dsp1_read(cart->dsp1, (adr >> 12) & 1) : 0;
      if (InWindow6000(adr) && (bank & 0x60) == 0x20)
        return cart->ramSize ? cart->ram[(adr & 0x1fff) & (cart->ramSize - 1)] : 0;
      if (cart->type == kCartDsp1LoRom ? LoRomSramOffset(cart, bank, adr, &off) : HiRomSramOffset(cart, bank, adr, &off))
        return cart->ram[off];
      return ReadRom(cart, bank, adr);
    case kCartSa1:
      CatchUp(cart);
      return cart->sa1 ? sa1_cpu_read(cart->sa1, bank, adr, 0xff) : 0;
    case kCartSdd1: {
      CatchUp(cart);
      if (!(bank & 0x40) && adr >= 0x4800 && adr <= 0x4807) return cart->sdd1 ? sdd1_read(cart->sdd1, adr) : 0;
      if (bank >= 0xc0) {
        uint8_t v;
        uint32_t a24 = (uint32_t)bank << 16 | adr;
        // The chip may answer reads in the upper half itself; when it declines, the byte comes
        // through its bank mapping.
        if (adr >= 0x8000 && cart->sdd1 && sdd1_cpu_read(cart->sdd1, a24, &v)) return v;
        return sdd1_mmc_read(cart->sdd1, a24);
      }
      if (bank >= 0x70 && bank <= 0x7d && LoRomSramOffset(cart, bank, adr, &off)) return cart->ram[off];
      return ReadRom(cart, bank, adr);
    }
    default: return 0;
  }
}

// Writes that hit neither a chip nor SRAM are dropped, so the ROM copy isn't changed from here.
void cart_write(Cart *cart, uint8_t bank, uint16_t adr, uint8_t val) {
  if (!cart) return;
  uint32_t off;
  switch (cart->type) {
    case kCartLoRom:
      if (LoRomSramOffset(cart, bank, adr, &off)) cart->ram[off] = val;
      return;
    case kCartHiRom:
      if (HiRomSramOffset(cart, bank, adr, &off)) cart->ram[off] = val;
      return;
    case kCartSuperFx: WriteSuperFx(cart, bank, adr, val); return;
    case kCartCx4:
      CatchUp(cart);
      if (!(bank & 0x40) && InWindow6000(adr)) {
        if (cart->cx4) cx4_write(cart->cx4, adr, val);
        return;
      }
      if (LoRomSramOffset(cart, bank, adr, &off)) cart->ram[off] = val;
      return;
    case kCartDsp1LoRom:
    case kCartDsp1HiRom:
      CatchUp(cart);
      if (InWindow6000(adr) && (bank & 0x60) == 0) {
        if (cart->dsp1) dsp1_write(cart->dsp1, (adr >> 12) & 1, val);
        return;
      }
      if (InWindow6000(adr) && (bank & 0x60) == 0x20) {
        if (cart->ramSize) cart->ram[(adr & 0x1fff) & (cart->ramSize - 1)] = val;
        return;
      }
      if (cart->type == kCartDsp1LoRom ? LoRomSramOffset(cart, bank, adr, &off) : HiRomSramOffset(cart, bank, adr, &off))
        cart->ram[off] = val;
      return;
    case kCartSa1:
      CatchUp(cart);
      if (cart->sa1) sa1_cpu_write(cart->sa1, bank, adr, val);
      return;
    case kCartSdd1:
      CatchUp(cart);
      if (!(bank & 0x40) && adr >= 0x4800 && adr <= 0x4807) {
        if (cart->sdd1) sdd1_write(cart->sdd1, adr, val);
        return;
      }
      if (LoRomSramOffset(cart, bank, adr, &off)) cart->ram[off] = val;
      return;
    default: return;
  }
}

void cart_sync_coprocessors(Cart *cart, uint64_t master_clock) {
  if (!cart) return;
  if (cart->superfx) superfx_sync(cart->superfx, master_clock);
  if (cart->cx4) cx4_sync(cart->cx4, master_clock);
  if (cart->dsp1) dsp1_sync(cart->dsp1, master_clock);
  if (cart->sdd1) sdd1_sync();
  if (cart->sa1) {
    // The noted bus address has to reach the SA-1 before it runs, as the sync that follows works
    // with the address set last.
    sa1_set_cpu_bus_address(cart->sa1, cart->cpuBusAddress);
    sa1_sync(cart->sa1, master_clock);
  }
}

void cart_note_cpu_bus(Cart *cart, uint8_t bank, uint16_t adr) {
  // Only records the address; the SA-1 learns of it at the next cart_sync_coprocessors.
  if (cart) cart->cpuBusAddress = (uint32_t)bank << 16 | adr;
}

void cart_set_master_clock_source(Cart *cart, const uint64_t *clock) {
  // Keeps the pointer and reads through it at each catch-up, so the clock must stay alive as long
  // as the cart uses it.
  if (cart) cart->masterClock = clock;
}

// Stream block: SRAM bytes (current size, possibly none); SuperFX (version 9
// and later), CX4, DSP-1, S-DD1 blocks when present; with an SA-1 the 32-bit
// noted bus address and then the SA-1 block.
void cart_saveload(Cart *cart, RtlStateStream *s) {
  // Neither the SRAM size nor the board type is written here, so a stream must be loaded into a
  // cart set up for the same cartridge. The order of the blocks is the format.
  if (cart->ramSize) rtl_sl_bytes(s, cart->ram, cart->ramSize);
  if (cart->superfx && snes_saveload_get_version() >= 9) superfx_saveload(cart->superfx, s);
  if (cart->cx4) cx4_saveload(cart->cx4, s);
  if (cart->dsp1) dsp1_saveload(cart->dsp1, s);
  if (cart->sdd1) sdd1_saveload(cart->sdd1, s);
  if (cart->sa1) {
    rtl_sl_u32(s, &cart->cpuBusAddress);
    // Bus addresses are 24 bits, bank and offset, as cart_note_cpu_bus builds them; extra bits
    // from a stream are cut before the SA-1 block is loaded.
    if (!rtl_sl_saving(s)) cart->cpuBusAddress &= 0xffffff;
    sa1_saveload(cart->sa1, s);
  }
}
