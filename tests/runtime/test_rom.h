// Synthetic cartridge images for the cartridge and runtime tests.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace test_rom {

// The fields of one internal header; defaults score 47 at any of the four places.
struct Header {
  const char *title = "QUILLFEN TEST ROM";
  uint8_t map_mode = 0x20;
  uint8_t chipset = 0x00;
  uint8_t rom_size = 0x0a;
  uint8_t sram_size = 0x00;
  uint8_t region = 0x01;
  uint8_t maker = 0x01;
  bool good_checksum = true;
  uint16_t reset = 0x8000;
  uint8_t first_op = 0x78;  // SEI
  uint8_t subtype = 0x00;   // $FFBF
};

// Writes the header at file position pos ($7FC0, $81C0, $FFC0 or $101C0) and
// its first instruction byte where the reset vector points.
inline void PutHeader(std::vector<uint8_t> &img, uint32_t pos, const Header &h) {
  uint8_t *p = img.data() + pos;
  memset(p, ' ', 21);
  memcpy(p, h.title, strnlen(h.title, 21));
  p[0x15] = h.map_mode;
  p[0x16] = h.chipset;
  p[0x17] = h.rom_size;
  p[0x18] = h.sram_size;
  p[0x19] = h.region;
  p[0x1a] = h.maker;
  p[0x1b] = 0;
  uint16_t sum = 0x1234, comp = h.good_checksum ? (uint16_t)~sum : 0;
  p[0x1c] = (uint8_t)comp;
  p[0x1d] = (uint8_t)(comp >> 8);
  p[0x1e] = (uint8_t)sum;
  p[0x1f] = (uint8_t)(sum >> 8);
  p[0x3c] = (uint8_t)h.reset;
  p[0x3d] = (uint8_t)(h.reset >> 8);
  p[-1] = h.subtype;
  img[(pos - 0x7fc0) + (h.reset & 0x7fff)] = h.first_op;
}

// An image of size bytes whose byte i is a running pattern (so mirrors can be
// told apart), with one header at pos.
inline std::vector<uint8_t> Image(size_t size, uint32_t pos, const Header &h) {
  std::vector<uint8_t> img(size);
  for (size_t i = 0; i < size; i++) img[i] = (uint8_t)(i * 7 + (i >> 16) * 13);
  // Neutral bytes where the other places' first instructions would be found.
  for (uint32_t other : {0x7fc0u, 0x81c0u, 0xffc0u, 0x101c0u}) {
    if (other + 64 > size) continue;
    memset(img.data() + other - 16, 0, 80);
  }
  PutHeader(img, pos, h);
  return img;
}

// A plain LoROM image (128 KiB) with SRAM of 1 KiB << sram_byte (none for 0).
inline std::vector<uint8_t> LoRom(uint8_t sram_byte = 0, size_t size = 0x20000) {
  Header h;
  h.chipset = sram_byte ? 0x02 : 0x00;
  h.sram_size = sram_byte;
  return Image(size, 0x7fc0, h);
}

// A plain HiROM image (128 KiB).
inline std::vector<uint8_t> HiRom(uint8_t sram_byte = 0, size_t size = 0x20000) {
  Header h;
  h.map_mode = 0x21;
  h.chipset = sram_byte ? 0x02 : 0x00;
  h.sram_size = sram_byte;
  return Image(size, 0xffc0, h);
}

}  // namespace test_rom
