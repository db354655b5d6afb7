// The game-mod fixture cartridge (tests/roms/tqe_cart.s): a 4 MiB HiROM image
// of our own that a test plants code and bytes into, boots with the game's
// record, or writes out for the test program (QUILLFEN_TESTHOST_ROM).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tqecart {

// Addresses the cartridge is built around.
enum : uint32_t {
  kPlantInit = 0xC10000,  // JSL once after reset; RTL as built
  kPlantFrame = 0xC10100,  // JSL from every NMI; RTL as built
  kRingCount = 0x1E000,  // work-RAM offset of the 16-bit stub call count
  kRing = 0x1E010,  // 16 entries of 8 bytes: id, 0, A, X, Y
};

// Ids the stubs log.
enum : uint16_t { kStubC00CED = 1, kStubC52293 = 2, kStubC4579E = 3 };

// Ids of the co-op and HUD-faces stubs (tests/roms/tqe_coop.inc), by address.
enum : uint16_t {
  kStubC01342 = 0x70, kStubC018FC, kStubC0193E, kStubC03751, kStubC03778, kStubC346CC, kStubC3475C, kStubC428CF,
  kStubC42906, kStubC42A69, kStubC5065C, kStubC506CD, kStubC50C86, kStubC51264, kStubC512DD, kStubC51307,
  kStubC56AEE, kStubC56AF2, kStubC56B04, kStubC56B36, kStubC56B56, kStubC56B77,
};

struct StubCall {
  uint16_t id, a, x, y;
};

class TqeCart {
 public:
  // The built image; empty when it cannot be read (the test then fails).
  TqeCart();

  // Writes bytes at the 24-bit address's image offset (address AND 0x3FFFFF).
  TqeCart &Put(uint32_t address24, const std::vector<uint8_t> &bytes);
  // Writes every cartridge site of the game's mods (game/rom_sites.h), free
  // runs as 0xFF: the image is then the supported dump as far as the mods
  // can tell.
  TqeCart &PlantSites();
  uint8_t At(uint32_t address24) const { return bytes_[address24 & 0x3FFFFF]; }

  const std::vector<uint8_t> &bytes() const { return bytes_; }
  bool WriteTo(const std::string &path) const;
  // SHA-256 as 64 lower-case digits.
  std::string Sha256() const;

  // Starts the console over the image with the game's record kGameInfo.
  bool Boot() const;

 private:
  std::vector<uint8_t> bytes_;
};

// The stub calls logged in work RAM since reset, oldest first (the last 16).
std::vector<StubCall> StubCalls();

// A story stage (scene 8) with 5 lives from the start: every 10th frame the
// routine at C5:3B1C..C5:3B2D takes a life while any is left (where the game
// takes one, so infinite lives gives it back), and the backdrop shows the
// stock: red 3 x lives of 31, the screen lit.
TqeCart LivesCart();
// Where the boss-rush run's start calls the game: a stub at each of
// C0:499C, C2:033A and C4:286F (k = 1, 2, 3 in turn) that counts the call
// in $7F:E100, records the order at $7F:E100 + k, A's low byte at $7F:E110 +
// k and the three bytes on top of the stack at $7F:E120 + 4k, then returns
// long; and the script fetch at C2:0230: four NOPs, then at C2:0234 A, X,
// Y, S and P recorded at $7F:E130.. before the RTL.
void PlantBossRushRoutines(TqeCart &cart);

// The lives stock the backdrop colour (0x00RRGGBB) of a LivesCart frame shows.
int LivesShown(uint32_t backdrop);

// Starts the mod runtime on a fresh mods root in folder, with one package
// for rom_sha256 whose default-on features claim plugin_ids, commits the
// plan and activates it; the message of what failed, or empty.
std::string ActivatePlugins(const std::string &folder, const std::string &rom_sha256,
                            const std::vector<std::string> &plugin_ids);

}  // namespace tqecart
