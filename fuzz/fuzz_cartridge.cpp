// Cartridge images from outside: the header candidates at the four places
// scored, whether the chosen one is a cartridge's, the board and SRAM size chosen, the image mirrored to a power of
// two and mapped. For a taken image: the mapped ROM starts with the image
// (after a copier header), every ROM pointer stays inside the ROM (on an
// SA-1 board, also its I-RAM or BW-RAM), plain LoROM/HiROM and SA-1 reads give
// the byte the pointer names, and SRAM keeps what is written to it, across
// every bank.
#include <cstdint>
#include <cstring>

#include "fuzz/fuzz_common.h"
#include "snes/cart.h"
#include "snes/sa1.h"
#include "snes/snes.h"

namespace {

Snes *s_snes;
uint8_t s_wram[0x20000];

const uint32_t kPlaces[4] = {0x7fc0, 0x81c0, 0xffc0, 0x101c0};

bool PowerOfTwo(uint32_t v) { return v && !(v & (v - 1)); }

void CheckMapping(Cart *c, const uint8_t *data, size_t size) {
  FUZZ_CHECK(c->type >= kCartLoRom && c->type <= kCartSdd1, "board type %d", c->type);
  FUZZ_CHECK(PowerOfTwo(c->romSize) && c->romSize >= 0x8000 && c->romSize >= c->loadedSize,
             "mapped size %u for %u loaded bytes", c->romSize, c->loadedSize);
  FUZZ_CHECK(c->loadedSize == size || c->loadedSize + 512 == size, "loaded %u of %zu bytes", c->loadedSize, size);
  FUZZ_CHECK(c->ramSize <= kCartMaxSram && (c->ramSize == 0 || PowerOfTwo(c->ramSize)) &&
                 (c->ram != nullptr) == (c->ramSize != 0),
             "SRAM of %u bytes", c->ramSize);
  const uint8_t *image = data + (size - c->loadedSize);
  FUZZ_CHECK(memcmp(c->rom, image, c->loadedSize) == 0, "the mapped ROM does not start with the image");

  const uint16_t extra = (uint16_t)(size >= 2 ? data[size - 1] << 8 | data[size - 2] : 0x1234);
  const uint16_t kAddresses[] = {0x0000, 0x1fff, 0x2000, 0x3000, 0x4800, 0x6000, 0x6abc, 0x7fff,
                                 0x8000, 0xa5a5, 0xffc0, 0xffff, extra};
  const bool plain = c->type == kCartLoRom || c->type == kCartHiRom;
  const Sa1 *sa1 = c->type == kCartSa1 ? c->sa1 : nullptr;
  auto inside = [](const uint8_t *p, const uint8_t *base, size_t n) { return base && p >= base && p < base + n; };
  for (int bank = 0; bank < 256; bank++) {
    for (uint16_t adr : kAddresses) {
      uint8_t *p = cart_getRomPtr(c, (uint8_t)bank, adr);
      FUZZ_CHECK(!p || inside(p, c->rom, c->romSize) ||
                     (sa1 && (inside(p, sa1->iram, sizeof(sa1->iram)) || inside(p, c->ram, c->ramSize))),
                 "ROM pointer of %02x:%04x outside the ROM", bank, adr);
      uint8_t v = cart_read(c, (uint8_t)bank, adr);
      if ((plain || sa1) && p) FUZZ_CHECK(v == *p, "%02x:%04x reads %02x, the ROM holds %02x", bank, adr, v, *p);
      if (plain && !p && c->ramSize && bank != 0x7e && bank != 0x7f) {
        // Either SRAM (which keeps a write) or open (reads 0).
        cart_write(c, (uint8_t)bank, adr, (uint8_t)~v);
        uint8_t w = cart_read(c, (uint8_t)bank, adr);
        FUZZ_CHECK(w == (uint8_t)~v || (v == 0 && w == 0), "%02x:%04x neither keeps a write nor reads 0", bank, adr);
        cart_write(c, (uint8_t)bank, adr, v);
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_cartridge");
  s_snes = snes_init(s_wram);
  FUZZ_CHECK(s_snes && s_snes->cart, "no console record");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (uint32_t place : kPlaces) {
    if (size < place + 0x40) continue;
    CartHeader h;
    readHeader(data, size, place, &h);
    FUZZ_CHECK(h.title[21] == 0 && strlen(h.title) == 21, "header title not 21 characters");
    FUZZ_CHECK(h.provisionalType == (place < 0x9000 ? kCartLoRom : kCartHiRom), "provisional type");
  }
  // A file judged a cartridge is one the loader takes the size of, whose
  // chosen header's reset vector points into the ROM half of bank 0.
  if (cart_headerPlausible(data, size)) {
    FUZZ_CHECK(size >= kCartMinFile && size <= kCartMaxFile, "a %zu-byte file judged a cartridge", size);
    CartHeader h;
    const int place = cart_chooseHeader(data, size, &h);
    FUZZ_CHECK(data[kPlaces[place] + 0x3d] & 0x80, "a header without a reset vector into ROM judged plausible");
  }
  if (!snes_loadRom(s_snes, data, size)) return 0;
  CheckMapping(s_snes->cart, data, size);
  return 0;
}
