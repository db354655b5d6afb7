// Extra characters on the fixture cartridge: the roster queries, the game's
// compressed format and the art checks, and the install (its 47 compared
// places, its patches, the rewritten picker tables, the clamps run on the
// interpreter, the per-frame drive and the undo on reset).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "game/extra_characters_mod.h"
#include "game/ruskel_kings_mod.h"
#include "game/vrn_rom.h"
#include "mod_rig.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "support/extra_cart.h"
#include "support/vrn_image.h"

namespace {

using modrig::ModRig;

// The extras plugin brings roster ids 11, 12 and 19. The other one brings ids 13 to 18, and each
// install here that turns it on also hands over the VRN image.
constexpr char kExtras[] = "tessaline.extra-characters.characters";
constexpr char kRuskel[] = "tessaline.ruskel-kings.characters";

// Copies the whole 4 MiB image as the running game reads it, so two copies taken around an install
// show each patched byte, not just those at expected places.
std::vector<uint8_t> ImageBytes() {
  std::vector<uint8_t> out(0x400000);
  for (uint32_t i = 0; i < out.size(); i++) out[i] = SnesRomImageByte(i);
  return out;
}

// Reads n bytes at a cartridge address such as $C2:12D2. The mask drops the top two address bits,
// which turns 0xC212D2 into image offset 0x0212D2.
std::vector<uint8_t> RomBytes(uint32_t address, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; i++) out.push_back(SnesRomImageByte((address + (uint32_t)i) & 0x3FFFFF));
  return out;
}

// Plants the fixture data in the cartridge but does not boot it, so a test can still change bytes
// with cart.Put before Start or Install. The VRN image is global state: it is forgotten before and
// after each test, or one test's image would decide what the next one installs.
class Extras : public ModRig {
 protected:
  void SetUp() override {
    VrnRomForgetForTests();
    extracart::Plant(cart);
  }
  void TearDown() override {
    ModRig::TearDown();
    VrnRomForgetForTests();
  }
  // Boots with the plugins on and runs the frame that installs.
  void Install(const std::vector<std::string> &plugins, bool with_image) {
    // The image has to be handed over before Start, because the first frame after it already tries
    // the install. Only a pointer is passed, so the bytes live in a member that outlasts this
    // call.
    if (with_image) {
      vrn_ = vrnimage::Image();
      VrnRomForTests(vrn_.data());
    }
    Start(plugins);
    harness::RunFrames(1);
  }
  std::vector<uint8_t> vrn_;
};

// ---- Roster queries ------------------------------------------------------------

TEST_F(Extras, QueriesBeforeTheInstallAnswerWithTheGameTables) {
  // With no plugin on, both picker tables are the game's own in RAM, ten bytes each: 0x62C9 + 10
  // is 0x62D3.
  Start({});
  EXPECT_EQ(PickerCellCount(), 10);
  EXPECT_EQ(PickerCellCharacters(), Ram() + 0x62C9);
  EXPECT_EQ(PickerCellColors(), Ram() + 0x62D3);
  EXPECT_FALSE(ExtraCharactersInstalled());
  ExtraSetSeatChoice(0, 14);
  EXPECT_EQ(ExtraCharacterSeatChoice(0), 0) << "nothing is stored while inactive";
  // The cases sit on the edges of the id ranges. Ids 11 to 19 fall back to base character 1, with
  // five colours for 13 to 18 and one for 11, 12 and 19. An id outside that range is its own base
  // and has no extra colours, which includes 0, 20 and 255.
  const struct {
    unsigned id, base;
    int colours;
  } kCases[] = {{0, 0, 0}, {1, 1, 0}, {10, 10, 0}, {11, 1, 1}, {12, 1, 1}, {13, 1, 5},
                {18, 1, 5}, {19, 1, 1}, {20, 20, 0}, {255, 255, 0}};
  for (const auto &c : kCases) {
    EXPECT_EQ(ExtraBaseChoice(c.id), c.base) << c.id;
    EXPECT_EQ(ExtraCharacterColorCount(c.id), c.colours) << c.id;
  }
}

TEST_F(Extras, SeatTablesTakeOnlyValidSeatsAndColours) {
  Install({kExtras}, false);
  ASSERT_TRUE(ExtraCharactersInstalled());
  EXPECT_EQ(PickerCellCount(), 19);
  // After the install four tables lie back to back: 20 bytes of cell characters at 0x1F800, 20 of
  // cell colours at 0x1F814, five seat choices at 0x1F828 and five seat colours at 0x1F82D. An
  // index one too high therefore lands in the next table.
  EXPECT_EQ(PickerCellCharacters(), Ram() + 0x1F800);
  EXPECT_EQ(PickerCellColors(), Ram() + 0x1F814);
  // Seat 4 is the last valid one. Storing for seat 5 would write to 0x1F828 + 5 = 0x1F82D, which
  // is seat 0's colour.
  ExtraSetSeatChoice(4, 12);
  ExtraSetSeatChoice(5, 12);
  // Colour 4 is the highest that is kept, and 5 is the first refused.
  ExtraSetSeatColor(2, 4);
  ExtraSetSeatColor(3, 5);
  ExtraSetSeatColor(5, 1);
  EXPECT_EQ(Ram()[0x1F828 + 4], 12);
  EXPECT_EQ(Ram()[0x1F828 + 5], 0) << "seat 5 is the colour table's first byte, untouched";
  EXPECT_EQ(ExtraCharacterSeatColor(2), 4);
  EXPECT_EQ(ExtraCharacterSeatColor(3), 0) << "colour 5 is not stored";
  EXPECT_EQ(ExtraCharacterSeatChoice(5), 0);
  EXPECT_EQ(ExtraCharacterSeatColor(5), 0);
}

// ---- The compressed format and the art checks -----------------------------------

TEST_F(Extras, DecompressorModesAndTheEndOfTheStream) {
  // A control byte holds the mode in its top three bits and the length minus one in the low five,
  // so 0x1F is mode 0 with 32 literal bytes. The stream is 1 + 32 + 1 = 34 bytes long, which gives
  // the end address 0xF05022 used below.
  std::vector<uint8_t> literal = {0x1F};
  for (int i = 0; i < 32; i++) literal.push_back((uint8_t)(i * 7 + 3));
  literal.push_back(0x00);
  cart.Put(0xF05000, literal);
  // 0x3F is mode 1 with length 32. It takes no data byte of its own but goes on from the last byte
  // written, so 33 bytes come out of a four-byte stream.
  cart.Put(0xF05100, {0x00, 0xFC, 0x3F, 0x00});  // 0xFC, then 32 counting up from it
  // 0x60 is mode 3 with length 1. At output index 3 it copies index 3 - 2 = 1, which is 0x22.
  cart.Put(0xF05200, {0x02, 0x11, 0x22, 0x33, 0x60, 0x00});  // mode 3 repeats two back
  cart.Put(0xF05300, {0x01, 0xAB, 0xCD, 0x00});  // two bytes, then the next control byte
  Start({});
  uint8_t out[64];
  ASSERT_TRUE(ExtraDecompress(0xF05000, out, 32, 0xF05022));
  for (int i = 0; i < 32; i++) EXPECT_EQ(out[i], (uint8_t)(i * 7 + 3)) << i;
  ASSERT_TRUE(ExtraDecompress(0xF05100, out, 33, 0xF05104));
  for (int i = 0; i < 33; i++) EXPECT_EQ(out[i], (uint8_t)(0xFC + i)) << "wraps 0xFF to 0x00 at " << i;
  ASSERT_TRUE(ExtraDecompress(0xF05200, out, 4, 0xF05206));
  EXPECT_EQ(std::vector<uint8_t>(out, out + 4), (std::vector<uint8_t>{0x11, 0x22, 0x33, 0x22}));
  EXPECT_TRUE(ExtraDecompress(0xF05300, out, 2, 0xF05304)) << "the run ends exactly: the end counts one more byte";
  // The same stream with an end address one byte lower must fail. The result tells whether the
  // stream ended where expected, not whether output was produced.
  EXPECT_FALSE(ExtraDecompress(0xF05300, out, 2, 0xF05303));
  EXPECT_EQ(out[1], 0xCD) << "the output is filled either way";
}

TEST_F(Extras, TestEncoderRoundTripsAtTheGivenLength) {
  const std::vector<uint8_t> art = extracart::ArchiveArt();
  // The encoder is asked for an exact stream length, because the decoder is given the end address
  // as well and has to arrive at start + 0x1847, not merely produce the right art.
  const std::vector<uint8_t> stream = extracart::Encode(art, 0x1847);
  ASSERT_EQ(stream.size(), 0x1847u);
  cart.Put(0xF10000, stream);
  Start({});
  std::vector<uint8_t> out(art.size());
  EXPECT_TRUE(ExtraDecompress(0xF10000, out.data(), (uint32_t)out.size(), 0xF10000 + 0x1847));
  EXPECT_EQ(out, art);
}

// An entry is two bytes and a pair of zeros ends the list. The end pair must come third at the
// earliest and eighth at the latest.
TEST_F(Extras, ChampionAnimationsMustEndAfterTwoToSevenEntries) {
  const struct {
    const char *what;
    int entries;
    bool end;
    bool ok;
  } kCases[] = {{"one entry", 1, true, false},   {"two entries", 2, true, true},  {"seven entries", 7, true, true},
                {"eight and no end", 8, false, false}, {"no entries", 0, true, false}};
  for (const auto &c : kCases) {
    std::vector<uint8_t> list;
    for (int i = 0; i < c.entries; i++) list.insert(list.end(), {0x01, 0x01});
    // Without an end a ninth entry follows: still no end within eight.
    list.insert(list.end(), {(uint8_t)(c.end ? 0x00 : 0x01), (uint8_t)(c.end ? 0x00 : 0x01)});
    // Each case rewrites the list from its start. Bytes of a longer earlier case may remain behind
    // the new end pair, where they do not matter.
    cart.Put(extracart::kList3, list);
    // Put changes only the cartridge object, so each case boots again before the check reads the
    // image.
    ASSERT_TRUE(cart.Boot());
    EXPECT_EQ(ExtraCheckChampion(), c.ok) << c.what;
  }
}

TEST_F(Extras, ArtChecksRefuseBadFrames) {
  Start({});
  EXPECT_TRUE(ExtraCheckArt());
  EXPECT_TRUE(ExtraCheckChampion());
  EXPECT_TRUE(ExtraCheckGravok());
  // Offset 0 of a descriptor is the piece count and offset 5 the first piece's tile, low byte
  // first. The three checks have different tile limits: 89 fails only the champion check, 244
  // fails the id 19 check as well, and 256 fails all three. The frame id case touches one list and
  // so fails the art check alone.
  const struct {
    const char *what;
    uint32_t address;
    std::vector<uint8_t> bytes;
    bool art, champion, gravok;
  } kCases[] = {
      {"no pieces", extracart::kDescriptor, {0x00}, false, false, false},
      {"tile 89", extracart::kDescriptor + 5, {89, 0x00}, true, false, true},
      {"tile 256", extracart::kDescriptor + 5, {0x00, 0x01}, false, false, false},
      {"tile 244 only", extracart::kDescriptor + 5, {244, 0x00}, true, false, false},
      {"frame id 151", extracart::kList8, {151}, false, true, true},
  };
  for (const auto &c : kCases) {
    // Changing a copy keeps the bad bytes of one case out of the next.
    tqecart::TqeCart planted = cart;
    planted.Put(c.address, c.bytes);
    ASSERT_TRUE(planted.Boot());
    EXPECT_EQ(ExtraCheckArt(), c.art) << c.what;
    EXPECT_EQ(ExtraCheckChampion(), c.champion) << c.what;
    EXPECT_EQ(ExtraCheckGravok(), c.gravok) << c.what;
  }
}

TEST_F(Extras, GravokDeathFramesFollowTheSteps) {
  Start({});
  ExtraNoteDeath(2, false, 0);
  EXPECT_EQ(ExtraGravokDeathFrame(2), 152) << "no death seen";
  // The frame number does not only rise: it goes from 166 to 167 and back to 166 before 168. From
  // 62 frames on it stays at 169, however long the death lasts.
  const struct {
    uint32_t elapsed;
    uint8_t frame;
  } kCases[] = {{3, 152}, {5, 152}, {8, 153}, {10, 154}, {45, 166}, {48, 167}, {52, 166}, {61, 168}, {62, 169}, {100000, 169}};
  for (const auto &c : kCases) {
    // The start of the death is set back from the current counter. The subtraction is unsigned, so
    // a start before frame 0 wraps around, and the elapsed count stays right in 32-bit arithmetic.
    ExtraNoteDeath(2, true, snes_frame_counter - c.elapsed);
    EXPECT_EQ(ExtraGravokDeathFrame(2), c.frame) << c.elapsed;
  }
  // The death note outlives this test's objects, so it is cleared for the tests that follow.
  ExtraNoteDeath(2, false, 0);
}

// ---- Composition -----------------------------------------------------------------

// A planar tile whose pixel (x, y) is 1 + (n + x + 2y) mod 15 (never 0).
std::vector<uint8_t> Tile(int n) {
  uint8_t px[64];
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++) px[y * 8 + x] = (uint8_t)(1 + (n + x + 2 * y) % 15);
  return vrnimage::PlanarTile(px);
}
// Repeats the formula of Tile, so that expected pixels can be computed without decoding the planar
// bytes. The two must change together.
uint8_t TilePixel(int n, int x, int y) { return (uint8_t)(1 + (n + x + 2 * y) % 15); }

TEST_F(Extras, PiecesAreMirroredMaskedAndClipped) {
  // Block 0 of the buffer: tiles 0 (top left), 16 (bottom left), 1 (top
  // right), 17 (bottom right).
  std::vector<uint8_t> art(128);
  // One block is 128 bytes, four tiles of 32, stored column by column. Tile 17 is at index 3, so
  // its bytes start at 96.
  const int quarter_tiles[4] = {0, 16, 1, 17};
  for (int q = 0; q < 4; q++) {
    const std::vector<uint8_t> t = Tile(quarter_tiles[q]);
    std::copy(t.begin(), t.end(), art.begin() + 32 * q);
  }
  // A 16 by 16 piece mirrored left to right at (0, 0); an 8 by 8 piece at
  // (30, 2) with tile 17; an empty frame.
  cart.Put(0xF20000, {0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x41, 30, 0x00, 0x02, 0x00, 17, 0x00, 0x00});
  cart.Put(0xF20100, {0x00});
  Start({});
  ExtraCanvasClear();
  // An empty canvas has its top at 64, one past the last row, and its bottom at -1, so the first
  // row drawn replaces both.
  EXPECT_EQ(ExtraCanvasTop(), 64);
  EXPECT_EQ(ExtraCanvasBottom(), -1);
  ExtraComposePieces(0xF20100, art.data(), (uint32_t)art.size(), 4, 6, true, ~0u);
  EXPECT_EQ(ExtraCanvasBottom(), -1) << "an empty frame draws nothing";

  // The two numbers after the buffer size are the canvas position of the frame's origin. The flag
  // after them admits small pieces below y 1, and the last argument is a mask with one bit per
  // piece.
  ExtraComposePieces(0xF20000, art.data(), (uint32_t)art.size(), 4, 6, false, ~0u);
  // This pointer is read again after later clears, so the canvas has to stay at one address.
  const uint8_t *canvas = ExtraCanvas();
  int wrong = 0;
  for (int y = 0; y < 16; y++)
    for (int x = 0; x < 16; x++) {
      // Mirrored: tile 1 (or 17) on the left, each tile's pixels reversed.
      const int tile = (x < 8 ? 1 : 0) + (y < 8 ? 0 : 16);
      // At x 0 the expected pixel is column 7 of the right-hand tile, because mirroring swaps the
      // tiles and also reverses each tile's columns.
      if (canvas[(6 + y) * kExtraCanvasW + 4 + x] != TilePixel(tile, 7 - x % 8, y % 8)) wrong++;
    }
  EXPECT_EQ(wrong, 0);
  // The second piece at (30, 2) with origin (4, 6) starts at x 34, y 8, which is the pixel looked
  // at here and below.
  EXPECT_EQ(canvas[8 * kExtraCanvasW + 34], 0) << "a small piece lower than y 1 needs the flag";
  EXPECT_EQ(ExtraCanvasTop(), 6);
  EXPECT_EQ(ExtraCanvasBottom(), 21);

  ExtraCanvasClear();
  ExtraComposePieces(0xF20000, art.data(), (uint32_t)art.size(), 4, 6, true, 0x2);
  EXPECT_EQ(canvas[8 * kExtraCanvasW + 34], TilePixel(17, 0, 0)) << "piece 1 with the flag";
  EXPECT_TRUE(ExtraRowEmpty(6)) << "piece 0 is masked out";
  ExtraCanvasClear();
  // From row 60 a 16-row piece would reach row 75, so only its first four rows fit.
  ExtraComposePieces(0xF20000, art.data(), (uint32_t)art.size(), 40, 60, true, ~0u);
  EXPECT_EQ(ExtraCanvasBottom(), 63) << "clipped at the canvas edge";
  ExtraCanvasClear();
  // One byte short of the 128 that block 0 needs. Both pieces take their tiles from that block, so
  // neither is drawn.
  ExtraComposePieces(0xF20000, art.data(), 127, 4, 6, true, ~0u);
  EXPECT_EQ(ExtraCanvasBottom(), -1) << "a block beyond the buffer is skipped";
}

// The argument counts from 0, so 10 stands for roster id 11 and 12 for id 13. Ids 13 to 18 need
// the third grid row, which exists only with the second plugin and its image.
TEST_F(Extras, GridFiguresOfTheEarlierGameNeedItsRows) {
  Install({kExtras}, false);
  ASSERT_TRUE(ExtraCharactersInstalled());
  EXPECT_FALSE(ExtraComposeGridFigure(12)) << "roster id 13 while there are two rows";
  EXPECT_TRUE(ExtraComposeGridFigure(10));
  EXPECT_FALSE(ExtraComposeGridFigure(19));
  // Undoes the first install, so that the second one starts from the game's own bytes and lays out
  // the grid again.
  Activate({});
  Install({kExtras, kRuskel}, true);
  ASSERT_EQ(ExtraGridRows(), 3);
  ASSERT_TRUE(ExtraComposeGridFigure(12));
  EXPECT_EQ(ExtraCanvasBottom(), 49) << "the frame's last row stands on row 49";
}

// ---- The install ------------------------------------------------------------------

TEST_F(Extras, InstallShapesTheGridByThePlugins) {
  const struct {
    const char *what;
    std::vector<std::string> plugins;
    bool image;
    int rows, cols, patches;
    std::vector<uint8_t> cells;  // cells 11..19 after a frame
    bool gravok_art = true;
  } kCases[] = {
      {"earlier game alone", {kRuskel}, true, 3, 6, 57, {0, 0, 13, 14, 15, 16, 17, 18, 0}},
      {"extras alone", {kExtras}, false, 2, 7, 56, {11, 12, 0, 0, 0, 0, 0, 0, 19}},
      {"both", {kExtras, kRuskel}, true, 3, 7, 57, {11, 12, 13, 14, 15, 16, 17, 18, 19}},
      {"id 19's art refused", {kExtras}, false, 2, 7, 56, {11, 12, 0, 0, 0, 0, 0, 0, 0}, false},
  };
  const tqecart::TqeCart planted = cart;
  for (const auto &c : kCases) {
    // An earlier case may have handed over the image or damaged the art, so both are put back
    // before each install.
    VrnRomForgetForTests();
    cart = planted;
    // Frame 169 of id 19's art becomes an empty descriptor.
    if (!c.gravok_art) cart.Put(extracart::kFrameTable + 2 * 168, {0x00, 0xF1}).Put(0xE8F100, {0x00});
    Install(c.plugins, c.image);
    harness::RunFrames(1);
    EXPECT_TRUE(ExtraCharactersInstalled()) << c.what;
    EXPECT_EQ(ExtraGridRows(), c.rows) << c.what;
    EXPECT_EQ(ExtraGridCols(), c.cols) << c.what;
    EXPECT_EQ(ExtraPatchCount(), c.patches) << c.what;
    // Cell n is stored at 0x1F800 + n - 1, so cell 11 is at 0x1F80A and cell 19 at 0x1F812. A live
    // extra cell holds its own number as the roster id.
    EXPECT_EQ(std::vector<uint8_t>(Ram() + 0x1F80A, Ram() + 0x1F813), c.cells) << c.what;
    EXPECT_EQ(ExtraGridAt(0, 6), c.cells[8]) << c.what;
    Activate({});
  }
}

TEST_F(Extras, MoveTablesSkipEmptyCells) {
  // Right, left, down and up tables at $C2:60C0.. indexed by cell number.
  auto move = [](uint32_t table, int cell) { return SnesRomImageByte((table & 0x3FFFFF) + (uint32_t)cell); };
  // With six columns the rows are 1 to 5 and 11, then 6 to 10 and 12, then 13 to 18. Cells 11 and
  // 12 are empty here, and a move goes past them to the next live cell in the same row or column.
  Install({kRuskel}, true);
  ASSERT_TRUE(ExtraCharactersInstalled());
  EXPECT_EQ(move(0xC260C0, 5), 1) << "right from 5 wraps past the empty cell 11";
  EXPECT_EQ(move(0xC260C0, 17), 18);
  EXPECT_EQ(move(0xC260D4, 1), 5) << "left from 1 wraps to 5";
  EXPECT_EQ(move(0xC260E8, 3), 8);
  EXPECT_EQ(move(0xC260E8, 13), 1) << "down from the last row wraps";
  EXPECT_EQ(move(0xC260FC, 1), 13);
  // Cursor positions: 6 columns from tile 5, 3 rows from tile 12.
  EXPECT_EQ(SnesRomImageByte(0x026110 + 0), 5 * 8);
  EXPECT_EQ(SnesRomImageByte(0x026124 + 0), 12 * 8 + 24);
  EXPECT_EQ(SnesRomImageByte(0x026110 + 17), 25 * 8) << "cell 18 in column 5";
  EXPECT_EQ(SnesRomImageByte(0x026124 + 17), 20 * 8 + 24);
  EXPECT_EQ(SnesRomImageByte(0x026110 + 10), 0) << "cell 11 is not live";
  EXPECT_EQ(RomBytes(0xC212D2, 10), (std::vector<uint8_t>{5, 9, 13, 17, 21, 5, 9, 13, 17, 21}));
  EXPECT_EQ(RomBytes(0xC212DC, 10), (std::vector<uint8_t>{12, 12, 12, 12, 12, 16, 16, 16, 16, 16}));
  EXPECT_EQ(RomBytes(0xC26140, 20), (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1}));
  EXPECT_EQ(RomBytes(0xC67971, 3), (std::vector<uint8_t>{0x40, 0x61, 0xC2}));
  EXPECT_EQ(RomBytes(0xC68C02, 11),
            (std::vector<uint8_t>{0x36, 0x34, 0x10, 0xC0, 0x60, 0xC2, 0x5F, 0x34, 0x10, 0x45, 0x10}));
  Activate({});

  // Now there are two rows of seven: 1 to 5, 11 and 19 above, 6 to 10, 12 and an empty cell below.
  // Cell 19 is alone in its column, so up and down lead back to itself.
  Install({kExtras}, false);
  ASSERT_TRUE(ExtraCharactersInstalled());
  EXPECT_EQ(move(0xC260C0, 12), 6) << "row 1 column 6 is empty";
  EXPECT_EQ(move(0xC260E8, 19), 19) << "nothing else in column 6";
  EXPECT_EQ(move(0xC260FC, 19), 19);
  EXPECT_EQ(move(0xC260C0, 11), 19);
  EXPECT_EQ(RomBytes(0xC212DC, 10), (std::vector<uint8_t>{15, 15, 15, 15, 15, 20, 20, 20, 20, 20}))
      << "two rows keep the game's row tiles";
}

TEST_F(Extras, AnyChangedPlaceInstallsNothingUntilTheNextActivation) {
  std::vector<uint32_t> places;
  // The last byte of each place is the one changed, so a comparison that stops short of the full
  // length is caught.
  for (const auto &p : extracart::ComparedPlaces()) places.push_back(p.address + (uint32_t)p.bytes.size() - 1);
  // Three more bytes, from the region around the new routines and the move tables, must also hold
  // their expected content.
  places.insert(places.end(), {0xC26040, 0xC260FF, 0xC2615F});
  ASSERT_EQ(places.size(), 47u + 3);
  for (uint32_t at : places) {
    tqecart::TqeCart changed = cart;
    changed.Put(at, {(uint8_t)(cart.At(at) ^ 0x01)});
    // The activation clears what the round before left, and the boot then loads the changed
    // cartridge. The snapshot is taken after both and before the first frame, the earliest point
    // at which a patch could be written.
    ASSERT_EQ(Activate({kExtras}), "");
    ASSERT_TRUE(changed.Boot());
    const std::vector<uint8_t> before = ImageBytes();
    harness::RunFrames(2);
    EXPECT_FALSE(ExtraCharactersInstalled()) << std::hex << at;
    EXPECT_EQ(ExtraPatchCount(), 0) << std::hex << at;
    EXPECT_EQ(PickerCellCount(), 10) << std::hex << at;
    if (ImageBytes() != before) ADD_FAILURE() << "the image changed, place " << std::hex << at;
    // The rule about trying again needs to be shown only once, so the rounds for the other places
    // end here.
    if (at != places.front()) continue;
    // Mended in place: still no second attempt until the plugins are activated again.
    *SnesRomPtr(at) = cart.At(at);
    harness::RunFrames(1);
    EXPECT_FALSE(ExtraCharactersInstalled());
    ASSERT_EQ(Activate({kExtras}), "");
    harness::RunFrames(1);
    EXPECT_TRUE(ExtraCharactersInstalled()) << "the next activation tries again";
  }
}

TEST_F(Extras, ArtThatDoesNotDecompressToItsEndInstallsNothing) {
  // The first run of the archive stream becomes a counting run: the data
  // bytes after it are read as control bytes and the stream ends elsewhere.
  cart.Put(0xCC289D, {(uint8_t)(cart.At(0xCC289D) | 0x20)});
  Install({kExtras}, false);
  EXPECT_FALSE(ExtraCharactersInstalled());
  EXPECT_EQ(ExtraPatchCount(), 0);
}

TEST_F(Extras, ResetPutsTheImageBackByteForByte) {
  // Boots without plugins first, so the reference copy is the unpatched image.
  Start({});
  const std::vector<uint8_t> before = ImageBytes();
  ASSERT_EQ(Activate({kExtras}), "");
  harness::RunFrames(1);
  ASSERT_TRUE(ExtraCharactersInstalled());
  EXPECT_NE(ImageBytes(), before);
  ASSERT_EQ(Activate({}), "");
  EXPECT_FALSE(ExtraCharactersEnabled());
  EXPECT_EQ(ExtraPatchCount(), 0);
  EXPECT_TRUE(ImageBytes() == before) << "the reset undoes every patch";
}

TEST_F(Extras, ClampAndStageInitRunOnTheInterpreter) {
  // With $0301 set, every frame: X = kClamp($0300) into $0302; then with X = 3
  // kStageInit's result into $0304.
  cart.Put(tqecart::kPlantFrame, {0xAF, 0x01, 0x03, 0x7E, 0xF0, 0x1F, 0xC2, 0x20, 0xAF, 0x00, 0x03, 0x7E,
                                  0x29, 0xFF, 0x00, 0xE2, 0x20, 0x22, 0x88, 0x60, 0xC2, 0x8A, 0x8F, 0x02,
                                  0x03, 0x7E, 0xA2, 0x03, 0x00, 0x22, 0x94, 0x60, 0xC2, 0x8F, 0x04, 0x03,
                                  0x7E, 0x6B});
  Install({kExtras}, false);
  ASSERT_TRUE(ExtraCharactersInstalled());
  // Seat 3 gets each id in turn. Ids 1 to 10 give id - 1, and ids from 11 up give 0, the number of
  // base character 1. Id 20 is clamped too, although ExtraBaseChoice returns it unchanged.
  for (uint8_t id = 1; id <= 20; id++) {
    Ram()[0x300] = id;
    Ram()[0x301] = 1;
    // 0xEE is no valid result, so a routine that did not run cannot pass for one that returned 0.
    Ram()[0x302] = Ram()[0x304] = 0xEE;
    Ram()[0x625F + 3] = id;
    // Cleared so that the id found there after the frame must have been copied during it.
    Ram()[0x1F828 + 3] = 0;
    harness::RunFrames(1);
    const uint8_t base = id >= 11 ? 0 : (uint8_t)(id - 1);
    EXPECT_EQ(Ram()[0x302], base) << "kClamp of " << (int)id;
    EXPECT_EQ(Ram()[0x304], base) << "kStageInit of " << (int)id;
    EXPECT_EQ(Ram()[0x1F828 + 3], id) << "the seat's id is copied first";
  }
}

TEST_F(Extras, FrameDriveKeepsCellsAndSeatColours) {
  Install({kExtras, kRuskel}, true);
  ASSERT_TRUE(ExtraCharactersInstalled());
  // Colour bytes of extra cells out of range go back to 0.
  Ram()[0x1F814 + 10] = 7;
  Ram()[0x1F814 + 11] = 6;
  Ram()[0x1F814 + 12] = 5;
  Ram()[0x1F814 + 13] = 4;
  Ram()[0x1F800 + 14] = 0x55;
  harness::RunFrames(1);
  EXPECT_EQ(Ram()[0x1F814 + 10], 0);
  EXPECT_EQ(Ram()[0x1F814 + 11], 6);
  EXPECT_EQ(Ram()[0x1F814 + 12], 0);
  EXPECT_EQ(Ram()[0x1F814 + 13], 4);
  EXPECT_EQ(Ram()[0x1F800 + 14], 15);

  // Mode 4: seat 0 and 3 on 14, seat 1 on 12, seat 2 on 5 (keeps its byte).
  const uint8_t roster[5] = {14, 12, 5, 14, 1};
  for (int s = 0; s < 5; s++) {
    Ram()[0x625F + s] = roster[s];
    Ram()[0x1F82D + s] = 4;
  }
  Ram()[0x1031] = 4;
  harness::RunFrames(1);
  EXPECT_EQ(std::vector<uint8_t>(Ram() + 0x1F82D, Ram() + 0x1F832), (std::vector<uint8_t>{0, 0, 4, 3, 4}));
  // Mode 2 clears the seat choices and colours.
  Ram()[0x1F828] = 13;
  Ram()[0x1031] = 2;
  harness::RunFrames(1);
  EXPECT_EQ(std::vector<uint8_t>(Ram() + 0x1F828, Ram() + 0x1F832), std::vector<uint8_t>(10, 0));
}

TEST_F(Extras, FrameHistoryKeepsTheLastThreePointersOfEachSlot) {
  Install({kExtras}, false);
  ASSERT_TRUE(ExtraCharactersInstalled());
  // Writes a slot's 24-bit frame pointer the way the game keeps it: the low 16 bits in one table
  // and the bank byte in another, 0x60 bytes on. That distance leaves room for 48 slots of two
  // bytes, so 47 is the last.
  auto set_slot = [&](unsigned k, uint32_t v) {
    SetRam16(0x2EEA + 2 * k, (uint16_t)v);
    Ram()[0x2F4A + 2 * k] = (uint8_t)(v >> 16);
  };
  // The repeated first value must not be entered twice. The history runs from newest to oldest, 0
  // marks a place not filled yet, and the fifth step pushes out 0xC31234.
  const uint32_t values[] = {0xC31234, 0xC31234, 0xC45678, 0xD00010, 0xD00020};
  const std::vector<uint32_t> expected[] = {{0xC31234, 0, 0},
                                            {0xC31234, 0, 0},
                                            {0xC45678, 0xC31234, 0},
                                            {0xD00010, 0xC45678, 0xC31234},
                                            {0xD00020, 0xD00010, 0xC45678}};
  for (int i = 0; i < 5; i++) {
    set_slot(47, values[i]);
    harness::RunFrames(1);
    const uint32_t *h = ExtraFrameHistory(47);
    EXPECT_EQ(std::vector<uint32_t>(h, h + 3), expected[i]) << "step " << i;
  }
  EXPECT_EQ(ExtraFrameHistory(48), nullptr);
}

TEST_F(Extras, AnchorsMeasureTheReferenceFigureAndIdNineteen) {
  // The reference figure gets its own frame table: two pieces spanning
  // x -4..18, bottom 2.
  cart.Put(0xC016FC, {0x00, 0x80, 0xE8});
  std::vector<uint8_t> table;
  for (int i = 0; i < 200; i++) table.insert(table.end(), {0x00, 0x90});
  cart.Put(0xE88000, table);
  // The first piece spans x -4 to 12 and ends at y -20 + 16 = -4. The second, 8 by 8 at (10, -6),
  // reaches x 18 and y 2. The centre is (-4 + 18) / 2 = 7 and the bottom is 2.
  cart.Put(0xE89000, {0x02, 0xFC, 0xFF, 0xEC, 0xFF, 0x00, 0x00, 0x01, 0x0A, 0x00, 0xFA, 0xFF, 0x00, 0x00, 0x00});
  Install({kExtras}, false);
  ASSERT_TRUE(ExtraCharactersInstalled());
  int32_t rcx, rbottom, gcx, gbottom;
  ExtraAnchors(&rcx, &rbottom, &gcx, &gbottom);
  EXPECT_EQ(rcx, 7);
  EXPECT_EQ(rbottom, 2);
  EXPECT_EQ(gcx, 0) << "the shared piece spans -8..8";
  EXPECT_EQ(gbottom, 0);
}

}  // namespace
