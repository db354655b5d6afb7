// The extra characters' readers of cartridge images. Input: a mode byte, then
//   mode 0: bytes laid over the earlier game's image (its two fire tile
//     streams, its effect stream and its last frame), which is installed
//     unchecked; every decoder gives colour indexes 0..15 and refuses what
//     lies outside its range;
//   mode 1: bytes laid over this game's pointers to its frame and animation
//     tables (the first 0x72 bytes, at image offset 0x16DE) and over bank E8
//     of the fixture cartridge (the rest); the art checks, the anchors, the
//     decompressor and every composition run on it. Nothing is read outside
//     the image, the decompressor fills exactly what it is asked for, and the
//     canvas holds only colour indexes 0..15.
#include <cstdint>
#include <cstring>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "game/extra_characters_mod.h"
#include "game/game_rtl.h"
#include "game/vrn_rom.h"
#include "runtime/common_cpu_infra.h"
#include "support/harness.h"

namespace {

std::vector<uint8_t> s_vrn(kVrnRomSize);
constexpr uint32_t kVrnPlaces[4] = {0x11D019, 0x11E01C, 0x08FD36, 0x3FF980};

constexpr uint32_t kPointers = 0xC016DE, kPointersSize = 0x72, kBank = 0xE80000, kBankSize = 0x10000;
fuzz::Bytes s_pointers, s_bank;  // as built

void CheckPixels(const uint8_t *p, size_t n, const char *what) {
  for (size_t i = 0; i < n; i++) FUZZ_CHECK(p[i] <= 15, "%s: pixel %zu is %u", what, i, p[i]);
}

void EarlierGame(const uint8_t *data, size_t size) {
  for (uint32_t at : kVrnPlaces) memcpy(s_vrn.data() + at, data, size < kVrnRomSize - at ? size : kVrnRomSize - at);
  VrnRomForTests(s_vrn.data());
  uint8_t out[1024];
  for (unsigned t = 0; t <= 238; t += 17) {
    FUZZ_CHECK(VrnFireBlock(t, out), "fire block %u refused", t);
    CheckPixels(out, 256, "fire block");
  }
  FUZZ_CHECK(!VrnFireBlock(239, out), "fire block 239 taken");
  for (unsigned code = 128; code <= 174; code += 23) {
    FUZZ_CHECK(VrnEffectBlock(code, out), "effect block %u refused", code);
    CheckPixels(out, 256, "effect block");
  }
  FUZZ_CHECK(!VrnEffectBlock(175, out) && !VrnEffectBlock(127, out), "effect block out of range taken");
  FUZZ_CHECK(VrnFrameAt(0xFFF980, out), "the last frame refused");
  CheckPixels(out, 1024, "frame");
  FUZZ_CHECK(!VrnFrameAt(0xFFF981, out), "a frame past the image taken");
  for (unsigned c = 0; c < 6; c++) {
    FUZZ_CHECK(VrnPortrait(c, out), "portrait %u refused", c);
    CheckPixels(out, 1024, "portrait");
  }
  for (uint32_t at : kVrnPlaces) memset(s_vrn.data() + at, 0, size < kVrnRomSize - at ? size : kVrnRomSize - at);
}

void Lay(uint32_t address, const fuzz::Bytes &bytes) {
  for (size_t i = 0; i < bytes.size(); i++) *SnesRomPtr(address + (uint32_t)i) = bytes[i];
}

void ThisGame(const uint8_t *data, size_t size) {
  fuzz::Bytes pointers = s_pointers, bank = s_bank;
  memcpy(pointers.data(), data, size < kPointersSize ? size : kPointersSize);
  if (size > kPointersSize)
    memcpy(bank.data(), data + kPointersSize, size - kPointersSize < kBankSize ? size - kPointersSize : kBankSize);
  Lay(kPointers, pointers);
  Lay(kBank, bank);

  ExtraCheckArt();
  ExtraCheckChampion();
  ExtraCheckGravok();
  ExtraRuskelAnchor();
  for (int i = 0; i < 5; i++) ExtraGravokDeathFrame((unsigned)i);
  std::vector<uint8_t> out(7680 + 16, 0xA5);
  ExtraDecompress(kBank, out.data(), 7680, kBank);
  for (size_t i = 7680; i < out.size(); i++) FUZZ_CHECK(out[i] == 0xA5, "the decompressor wrote past its length");
  for (uint8_t &b : out) b = (uint8_t)(b ^ 0x5A);
  ExtraCanvasClear();
  ExtraComposePieces(kBank, out.data(), 7680, 16, 42, true, ~0u);
  ExtraComposePieces(kBank + 0x100, out.data(), 100, -20, 70, false, 0x5);
  ExtraComposeSheet(kBank + 0x200, kBank + 0x8000);
  CheckPixels(ExtraCanvas(), (size_t)kExtraCanvasW * kExtraCanvasH, "canvas");
  for (int type : {10, 11, 12, 18, 19}) {
    ExtraComposeGridFigure(type);
    CheckPixels(ExtraCanvas(), (size_t)kExtraCanvasW * kExtraCanvasH, "grid figure");
  }
  const int top = ExtraCanvasTop(), bottom = ExtraCanvasBottom();
  FUZZ_CHECK((top == kExtraCanvasH && bottom == -1) || (top >= 0 && top <= bottom && bottom < kExtraCanvasH),
             "canvas rows %d..%d", top, bottom);

  Lay(kPointers, s_pointers);
  Lay(kBank, s_bank);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_extra_art");
  const fuzz::Bytes rom = fuzz::ReadFile(fuzz::TestRomPath("tqe_cart"));
  FUZZ_CHECK(rom.size() == 0x400000, "no fixture cartridge");
  FUZZ_CHECK(harness::Boot(rom, 1, &kGameInfo), "boot");
  s_pointers.assign(rom.begin() + (kPointers & 0x3FFFFF), rom.begin() + (kPointers & 0x3FFFFF) + kPointersSize);
  s_bank.assign(rom.begin() + (kBank & 0x3FFFFF), rom.begin() + (kBank & 0x3FFFFF) + kBankSize);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  if (data[0] & 1)
    ThisGame(data + 1, size - 1);
  else
    EarlierGame(data + 1, size - 1);
  return 0;
}
