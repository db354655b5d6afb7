// The extra-characters fixture on the game-mod cartridge: the places the
// install compares, the free stretch $C2:6040..$C2:615F, the three art
// streams in the game's compressed format and the frame and animation tables
// they are checked against. Our own bytes, none of the game's.
#pragma once

#include <cstdint>
#include <vector>

#include "support/tqe_cart.h"

namespace extracart {

// The 34 table references and 13 fixed sequences, as address and bytes.
struct Place {
  uint32_t address;
  std::vector<uint8_t> bytes;
};
const std::vector<Place> &ComparedPlaces();

// Where the tables and the shared frame descriptor lie.
enum : uint32_t {
  kFrameTable = 0xE80000,  // 200 entries, all the descriptor below
  kDescriptor = 0xE8F000,  // one 16 by 16 piece at (-8, -16), tile 0
  kAnimTable = 0xE90000,  // 100 entries, all the 8-entry list
  kChampionAnimTable = 0xE91000,  // 100 entries, all the 3-entry list
  kList8 = 0xE98000,
  kList3 = 0xE98100,
};

// The game's compressed format for data, exactly length bytes long with the
// control byte read after the last run; empty when it cannot be that long.
std::vector<uint8_t> Encode(const std::vector<uint8_t> &data, size_t length);

// The art set of roster ids 11 and 12: block 0 holds four patterned tiles.
std::vector<uint8_t> ArchiveArt();

// Plants everything into the cartridge; the install then succeeds.
void Plant(tqecart::TqeCart &cart);

}  // namespace extracart
