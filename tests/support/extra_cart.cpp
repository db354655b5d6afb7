/*
 * Builds cartridge contents for the install: ComparedPlaces lists the byte patterns, Encode packs
 * art into a stream of a set length, and Plant writes both along with the tables. Addresses link
 * the tables, from 24-bit pointers in bank $C0 to 16-bit entries to a descriptor or list. Plant
 * uses Encode's result directly, so each art block must be able to fill its stretch exactly.
 */
#include "support/extra_cart.h"

namespace extracart {

const std::vector<Place> &ComparedPlaces() {
  static const std::vector<Place> places = [] {
    std::vector<Place> p;
    for (uint32_t a : {0xC21240, 0xC212B5, 0xC68AD5, 0xC68AFE, 0xC68B1C, 0xC68C2F, 0xC68CA5, 0xC68D19, 0xC68D8D,
                       0xC68DE9, 0xC69ACE, 0xC69BDA, 0xC69C43, 0xC69CB6, 0xC69D1D, 0xC69D6C, 0xC69E1C, 0xC6A560,
                       0xC6A671})
      p.push_back({a, {0xC9, 0x62, 0x7E}});
    for (uint32_t a : {0xC212C3, 0xC68AE5, 0xC68B0C, 0xC68B2A, 0xC68C49, 0xC68CBF, 0xC68D33, 0xC68DA7, 0xC69ADF,
                       0xC69BF4, 0xC69C5D, 0xC69CD0, 0xC69D37, 0xC69E3D, 0xC6A684})
      p.push_back({a, {0xD3, 0x62, 0x7E}});
    p.push_back({0xC68C02, {0x7B, 0x34, 0x10, 0x5D, 0x34, 0x10, 0x86, 0x06, 0x49, 0x05, 0x5B, 0x01, 0x5F, 0x34, 0x10}});
    p.push_back({0xC68C78, {0x7F, 0x34, 0x10, 0x5D, 0x34, 0x10, 0x86, 0x05, 0x49, 0x05, 0x5B, 0x0A, 0x5F, 0x34, 0x10}});
    p.push_back({0xC68CEE, {0x5D, 0x34, 0x10, 0x96, 0x06, 0x49, 0x0A, 0x5D, 0x34, 0x10, 0x61}});
    p.push_back({0xC68D62, {0x5D, 0x34, 0x10, 0x96, 0x06, 0x49, 0x0A, 0x5D, 0x34, 0x10, 0x61}});
    p.push_back({0xC213E7, {0x3A, 0x29, 0x0F, 0xAA}});
    p.push_back({0xC21356, {0x3A, 0x29, 0x0F, 0xAA}});
    p.push_back({0xC42A3C, {0xBF, 0x5F, 0x62, 0x7E, 0x3A}});
    p.push_back({0xC0C93A, {0xBF, 0x76, 0xC9, 0x80}});
    p.push_back({0xC0C941, {0xBF, 0x80, 0xC9, 0x80}});
    p.push_back({0xC212D2, {0x05, 0x0A, 0x0F, 0x14, 0x19, 0x05, 0x0A, 0x0F, 0x14, 0x19}});
    p.push_back({0xC212DC, {0x0F, 0x0F, 0x0F, 0x0F, 0x0F, 0x14, 0x14, 0x14, 0x14, 0x14}});
    p.push_back({0xC43BDF, {0x9C, 0xE7, 0x0A, 0x9D, 0xC2, 0x16}});
    p.push_back({0xC67971, {0xD1, 0x74, 0xC6}});
    return p;
  }();
  return places;
}

// Cuts the data into literal and repeat runs, then splits runs until the size fits. {5,5,5,7}
// gives 00 05 41 00 07 00, six bytes; for length 7 the repeat of two is split, giving 00 05 40 40
// 00 07 00.
std::vector<uint8_t> Encode(const std::vector<uint8_t> &data, size_t length) {
  struct Run {
    bool literal;
    size_t start, count;
  };
  std::vector<Run> runs;
  for (size_t i = 0; i < data.size();) {
    size_t n = 0;
    // A repeat copies the byte before it, so the first byte must be literal. Runs stop at 32
    // because count - 1 goes into the low five bits.
    if (i > 0 && data[i] == data[i - 1]) {
      while (i + n < data.size() && n < 32 && data[i + n] == data[i - 1]) n++;
      runs.push_back({false, i, n});
    } else {
      n = 1;
      while (i + n < data.size() && n < 32 && data[i + n] != data[i + n - 1]) n++;
      runs.push_back({true, i, n});
    }
    i += n;
  }
  size_t size = 1;  // the control byte read after the last run
  for (const Run &r : runs) size += 1 + (r.literal ? r.count : 0);
  // Each split of a run costs one more control byte and changes no output.
  for (size_t k = 0; size < length && k < runs.size();) {
    if (runs[k].count < 2) {
      k++;
      continue;
    }
    // Moves the last byte of run k into a run of its own; k stays until that run is down to one
    // byte.
    Run tail = runs[k];
    tail.start += tail.count - 1;
    tail.count = 1;
    runs[k].count--;
    runs.insert(runs.begin() + (long)k + 1, tail);
    size++;
  }
  // Fails when the shortest form is already too long, or when single-byte runs are still too
  // short.
  if (size != length) return {};
  std::vector<uint8_t> out;
  for (const Run &r : runs) {
    out.push_back((uint8_t)((r.literal ? 0x00 : 0x40) | (r.count - 1)));
    if (r.literal) out.insert(out.end(), data.begin() + (long)r.start, data.begin() + (long)(r.start + r.count));
  }
  out.push_back(0x00);
  return out;
}

// The step 37 is odd, so the 128 pattern bytes all differ and encode as literals; the zeros after
// them become repeats.
std::vector<uint8_t> ArchiveArt() {
  std::vector<uint8_t> art(7680, 0);
  for (int i = 0; i < 128; i++) art[(size_t)i] = (uint8_t)(i * 37 + 11);
  return art;
}

namespace {

std::vector<uint8_t> Words(uint16_t value, int count) {
  std::vector<uint8_t> out;
  for (int i = 0; i < count; i++) {
    out.push_back((uint8_t)value);
    out.push_back((uint8_t)(value >> 8));
  }
  return out;
}

std::vector<uint8_t> A24(uint32_t a) { return {(uint8_t)a, (uint8_t)(a >> 8), (uint8_t)(a >> 16)}; }

}  // namespace

void Plant(tqecart::TqeCart &cart) {
  for (const Place &p : ComparedPlaces()) cart.Put(p.address, p.bytes);
  cart.Put(0xC26040, std::vector<uint8_t>(0x120, 0xFF));
  // The compared bytes at $C6:7971, D1 74 C6, are this address with its low byte first.
  cart.Put(0xC674D1, {1, 2, 3, 4, 5, 6, 7, 8, 9});

  // The length is end minus start: 6215 bytes here, between the 371 of the shortest form and the
  // 7810 of single-byte runs.
  cart.Put(0xCC289D, Encode(ArchiveArt(), 0x40E4 - 0x289D));
  std::vector<uint8_t> champion(3392, 0), gravok(7808, 0);
  for (int i = 0; i < 128; i++) champion[(size_t)i] = gravok[(size_t)i] = (uint8_t)(i * 13 + 1);
  cart.Put(0xD6D871, Encode(champion, 0xE0BB - 0xD871));
  cart.Put(0xCC657D, Encode(gravok, 0x8001 - 0x657D));

  // F8 FF and F0 FF are the signed words -8 and -16, low byte first.
  cart.Put(kDescriptor, {0x01, 0xF8, 0xFF, 0xF0, 0xFF, 0x00, 0x00, 0x01});
  // The cast drops the bank, leaving $F000; table and descriptor both lie in bank $E8. The
  // animation tables and their lists share $E9 likewise.
  cart.Put(kFrameTable, Words((uint16_t)kDescriptor, 200));
  std::vector<uint8_t> list8 = Words(0x0101, 8), list3 = Words(0x0101, 3);
  list8.insert(list8.end(), {0, 0});
  list3.insert(list3.end(), {0, 0});
  cart.Put(kList8, list8);
  cart.Put(kList3, list3);
  cart.Put(kAnimTable, Words((uint16_t)kList8, 100));
  cart.Put(kChampionAnimTable, Words((uint16_t)kList3, 100));
  for (uint32_t at : {0x16F3u, 0x16DEu, 0x16F6u, 0x16FCu}) cart.Put(0xC00000 | at, A24(kFrameTable));
  for (uint32_t at : {0x1744u, 0x1747u, 0x174Du}) cart.Put(0xC00000 | at, A24(kAnimTable));
  cart.Put(0xC0172F, A24(kChampionAnimTable));
}

}  // namespace extracart
