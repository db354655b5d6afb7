// Scenes for the mods that rewrite video memory: picture-unit states
// (registers, tile maps with the tiles the mods recognise, sprites), the
// synthetic glyph tiles of the fixture cartridge, a planted stage with warp
// gates, and a loader that makes the cartridge's own code build a scene.
// None of it is the game's data.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "snes/ppu.h"
#include "support/tqe_cart.h"

namespace tqescene {

// Map bases the game's menus use (VRAM word addresses).
enum : uint32_t { kBg1Map = 0x3000, kBg2Map = 0x3800, kBg3Map = 0x4000 };

// Our own glyph tiles at the image offsets the renderer reads (small, white
// menu and blue title fonts), drawn from the 5 by 7 capital font.
void PutGlyphs(tqecart::TqeCart &cart);

// Everything cleared, sprites parked below the screen (y 0xF0), mode 1 with
// BG1, BG2, BG3 maps at 0x3000, 0x3800, 0x4000, BG3 graphics at 0x5000,
// sprites at 0x6000 (OBSEL 3), all layers on the main screen.
void Blank(Ppu *ppu);
// Map word of layer base at (row, col).
void SetMap(Ppu *ppu, uint32_t base, int row, int col, uint16_t word);
// Sprite i: position, tile-and-attribute word, 16 by 16 when large.
void SetSprite(Ppu *ppu, int i, int x, int y, uint16_t word, bool large);
// A recognisable graphics pattern in every tile of a range (so a change shows).
void FillTiles(Ppu *ppu, uint32_t first_word, uint32_t words, uint16_t seed);

// Screens, each on top of Blank.
void TitleMenu(Ppu *ppu);     // labels 0 to 3 (start shown)
void FileMenu(Ppu *ppu);      // labels 4 to 6 (BG1)
void BattleRules(Ppu *ppu);   // the rules page, labels 43 on; row 18 col 22 "Super"
void InBattle(Ppu *ppu);      // labels 64 and 67 (BG3 banners) and label 4's tiles
void PasswordScreen(Ppu *ppu);  // label 42 (BG2, double height)
void SpriteBanner(Ppu *ppu, int banner);  // "ESCOLHA A FASE" (0) or the battle-start banner (1)
void DefeatScreen(Ppu *ppu);  // mode 7 with the four game-over strips
void Certificate(Ppu *ppu, int ending);  // the certificate of an ending record (0 or 1)
void TipsPage(Ppu *ppu, int ending);     // the tips page of the same endings
void StageSelect(Ppu *ppu, int arena);   // the English stage label and the digit sprite (0: none)

// Work RAM of a game in play (so only the in-battle banners may match).
void SetInPlay(uint8_t *wram, bool in_play);

// Makes the cartridge's start-up code load the scene: VRAM, CGRAM (a fixed
// palette), OAM with its high table and the registers the scene uses, then
// the screen on.
void PlantScene(tqecart::TqeCart &cart, const Ppu &scene);

// A planted stage for the portal labels: stage s's directory entry, one
// gate record per destination with scripts in banks C6 and C7, gate k at
// grid (2 + 2k, 3) with destination stages[k] and bonus numbers bonus[k].
struct Gate {
  uint8_t x, y, stage, bonus;
};
void PutStage(tqecart::TqeCart &cart, int stage, const std::vector<Gate> &gates);
// Work RAM and sprites that show the planted gates on screen: scene s, the
// scroll, one gate object per gate with a sprite above it.
void ShowGates(uint8_t *wram, Ppu *ppu, int stage, const std::vector<Gate> &gates, int scroll_x, int scroll_y);

}  // namespace tqescene
