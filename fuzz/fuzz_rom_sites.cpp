// The supported-dump check of a player's ROM image: the input changes the
// fixture cartridge with every mod's sites planted: its first two bytes
// choose the image's length (around 4 MiB), the rest are patches of four
// bytes (a 3-byte image offset, mostly inside the sites' banks, and a byte).
// The check reads nothing outside the image; it accepts exactly when the
// image is 4 MiB, mapped HiROM and holds every site byte; a refusal names
// why in a terminated text, also in a buffer of one byte.
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "game/rom_sites.h"

namespace {

fuzz::Bytes s_planted;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  s_planted = fuzz::ReadFile(fuzz::TestRomPath("tqe_cart"));
  FUZZ_CHECK(s_planted.size() == 0x400000, "no fixture cartridge");
  size_t count = 0;
  const GameRomSiteList *const *lists = RomSitesAll(&count);
  for (size_t l = 0; l < count; l++)
    for (size_t s = 0; s < lists[l]->count; s++) {
      const GameRomSite &site = lists[l]->sites[s];
      for (uint32_t i = 0; i < site.length; i++)
        s_planted[(site.address + i) & 0x3FFFFF] = site.bytes ? site.bytes[i] : 0xFF;
    }
  char why[256];
  FUZZ_CHECK(RomSitesCheckImage(s_planted.data(), s_planted.size(), why, sizeof(why)) == 1, "planted: %s", why);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  // Lengths 4 MiB - 32 KiB .. 4 MiB + 32 KiB, 4 MiB most often.
  const int delta = (int)(data[0] | data[1] << 8) - 0x8000;
  const size_t length = (data[0] & 1) ? 0x400000 : (size_t)(0x400000 + delta);
  // The planted image is changed in place and put back afterwards.
  std::vector<uint8_t> &image = s_planted;
  image.resize(length, 0xFF);
  std::vector<std::pair<uint32_t, uint8_t>> undo;
  bool changed = false;
  for (size_t at = 2; at + 4 <= size; at += 4) {
    uint32_t offset = (uint32_t)(data[at] | data[at + 1] << 8 | (data[at + 2] & 0x3F) << 16);
    if (!(data[at + 2] & 0x40)) offset = 0x050000 | (offset & 0x2FFFF);  // banks C5..C7
    if (offset >= image.size()) continue;
    changed = changed || image[offset] != data[at + 3];
    undo.emplace_back(offset, image[offset]);
    image[offset] = data[at + 3];
  }
  char why[256];
  memset(why, 'x', sizeof(why));
  const int32_t ok = RomSitesCheckImage(image.data(), image.size(), why, sizeof(why));
  FUZZ_CHECK(memchr(why, 0, sizeof(why)) != nullptr, "the reason is not terminated");
  if (length != 0x400000) FUZZ_CHECK(!ok && strstr(why, "the game is a 4 MiB image"), "a %zu-byte image", length);
  if (!changed && length == 0x400000) FUZZ_CHECK(ok == 1, "the planted image refused: %s", why);
  if (!ok) FUZZ_CHECK(why[0] != 0, "a refusal without a reason");
  char tiny[1] = {'x'};
  FUZZ_CHECK(RomSitesCheckImage(image.data(), image.size(), tiny, 1) == ok && tiny[0] == 0, "a one-byte reason");
  for (auto it = undo.rbegin(); it != undo.rend(); ++it) image[it->first] = it->second;
  image.resize(0x400000, 0xFF);
  return 0;
}
