// The seat colours' "SCL1" block from a snapshot: the input is the block's
// body after its tag. A load that fails leaves the mod at its starting
// values; one that succeeds saves the same bytes back.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "game/selection_color_mod.h"
#include "runtime/state_stream.h"

namespace {

constexpr size_t kBlock = 20;

fuzz::Bytes Save() {
  fuzz::Bytes out(kBlock + 8, 0);
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, out.data(), out.size(), true);
  SelectionColorSave(&s);
  if (rtl_sl_failed(&s)) abort();
  out.resize(kBlock);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  SelectionColorReset();
  const fuzz::Bytes start = Save();
  fuzz::Bytes block = {'S', 'C', 'L', '1'};
  block.insert(block.end(), data, data + (size < kBlock - 4 ? size : kBlock - 4));
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, block.data(), block.size(), false);
  SelectionColorLoad(&s, 0);
  if (rtl_sl_failed(&s)) {
    if (Save() != start) abort();
    return 0;
  }
  if (Save() != block) abort();
  for (unsigned seat = 0; seat < 5; seat++)
    if (SelectionColorSeat(seat) > 5) abort();
  return 0;
}
