// Cartridge loading and mapping over synthetic images built here.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <string>

#include "runtime/common_rtl.h"
#include "runtime/state_stream.h"
#include "runtime/test_rom.h"
#include "snes/cart.h"
#include "snes/snes.h"

using test_rom::Header;

namespace {

// A console that owns nothing but what snes_init makes (work RAM is ours).
struct Console {
  // The test supplies this buffer and snes_init gets a pointer to it, so the console must not
  // outlive the struct. The destructor frees snes, so a copied Console would free it twice.
  uint8_t wram[0x20000];
  Snes *snes = snes_init(wram);
  ~Console() { snes_free(snes); }
  Cart *cart() { return snes->cart; }
};

// out holds what the load printed to stdout, so tests can compare whole messages or show them when
// a load fails.
struct LoadResult {
  bool ok;
  std::string out;
};

// Capturing starts before the load and ends after it, so the caller must not have a stdout capture
// of its own open. Some callers pass a temporary image and read cart->rom afterwards, which relies
// on the cart not pointing into the vector that was passed in.
LoadResult Load(Console &c, const std::vector<uint8_t> &img) {
  testing::internal::CaptureStdout();
  bool ok = snes_loadRom(c.snes, img.data(), img.size());
  return {ok, testing::internal::GetCapturedStdout()};
}

// A case changes one header field, so its distance from the full 47 is the cost of that rule. A
// wrong checksum pair gives 33 and so costs 14, and a reset vector without bit 15 gives 19 and
// costs 28. A change to one weight in the scorer should move only the cases for that rule.
TEST(CartHeader, ScoresEachRuleAsATable) {
  struct Case {
    const char *name;
    void (*tweak)(Header &);
    int score;
  };
  const Case cases[] = {
      {"all rules pass", [](Header &) {}, 47},
      {"map mode low nibble 4", [](Header &h) { h.map_mode = 0x24; }, 40},
      {"map mode high bits $40", [](Header &h) { h.map_mode = 0x40; }, 38},
      {"chipset in $60-$DF", [](Header &h) { h.chipset = 0x60; }, 40},
      {"chipset low nibble 7", [](Header &h) { h.chipset = 0x07; }, 40},
      {"chipset low nibble 10", [](Header &h) { h.chipset = 0x0a; }, 47},
      {"region 21", [](Header &h) { h.region = 21; }, 40},
      {"checksum pair wrong", [](Header &h) { h.good_checksum = false; }, 33},
      {"reset vector without bit 15", [](Header &h) { h.reset = 0x0000; }, 19},
      {"first op JML", [](Header &h) { h.first_op = 0x5c; }, 44},
      {"first op STP", [](Header &h) { h.first_op = 0xdb; }, 35},
      {"first op NOP", [](Header &h) { h.first_op = 0xea; }, 41},
  };
  // Both places must give the same score for the same header, so the position itself earns or
  // costs nothing.
  for (uint32_t pos : {0x7fc0u, 0xffc0u}) {
    for (const Case &c : cases) {
      // A fresh header for each case keeps one tweak from leaking into the next.
      Header h;
      c.tweak(h);
      std::vector<uint8_t> img = test_rom::Image(0x20000, pos, h);
      CartHeader out;
      readHeader(img.data(), img.size(), pos, &out);
      EXPECT_EQ(out.score, c.score) << c.name << " at $" << std::hex << pos;
      // The provisional type follows from the place alone: 1 at $7FC0 and 2 at $FFC0, even in the
      // cases that alter the map mode.
      EXPECT_EQ(out.provisionalType, pos < 0x9000 ? 1 : 2) << c.name;
    }
  }
}

TEST(CartHeader, ReadsTheFieldsOfAnExtendedHeader) {
  Header h;
  // The unprintable byte must come back as a dot, and the title is padded with spaces to 21
  // characters. The hex escape ends at the T because T is not a hex digit; a letter from A to F
  // there would be absorbed into it.
  h.title = "ODD\x01TITLE";
  h.maker = 0x33;
  h.chipset = 0xf3;
  h.subtype = 0x10;
  h.sram_size = 0x1f;  // 1024 << 31 does not fit in 32 bits
  std::vector<uint8_t> img = test_rom::Image(0x20000, 0x7fc0, h);
  // The extended fields sit in the 16 bytes before the header, so they are written straight into
  // the finished image.
  memcpy(&img[0x7fb0], "AB", 2);
  memcpy(&img[0x7fb2], "GAME", 4);
  // RAM sizes are stored as a shift of 1024: 1024 << 6 is the 65536 expected below.
  img[0x7fbd] = 0x06;
  CartHeader out;
  readHeader(img.data(), img.size(), 0x7fc0, &out);
  EXPECT_EQ(out.kind, 3);
  EXPECT_STREQ(out.title, "ODD.TITLE            ");
  EXPECT_STREQ(out.makerCode, "AB");
  EXPECT_STREQ(out.gameCode, "GAME");
  EXPECT_EQ(out.expRamSize, 65536u);
  // The chipset byte $F3 splits into its high nibble, 15, for coproc and its low nibble, 3, for
  // chips.
  EXPECT_EQ(out.coproc, 15);
  EXPECT_EQ(out.chips, 3);
  EXPECT_EQ(out.chipSubtype, 0x10);
  // The cast has to come before the shift, since the result is 2^41 and would overflow an int.
  EXPECT_EQ(out.sramSize, (uint64_t)1024 << 31);
}

// Whether a file is a cartridge at all, judged on the header the loader
// chooses: a reset vector into the ROM and a map mode of the loader's kinds
// or a matching checksum pair. A wrong checksum alone does not make a file
// a non-ROM (patched and homebrew images have one).
TEST(CartHeader, APlausibleHeaderAsATable) {
  struct Case {
    const char *name;
    std::vector<uint8_t> image;
    bool plausible;
  };
  // The HiROM places get map mode $21 before the tweak runs, so a tweak can still override it. The
  // tweak is a plain function pointer: only lambdas without captures fit, and nullptr means an
  // unchanged header.
  auto with = [](size_t size, uint32_t pos, void (*tweak)(Header &)) {
    Header h;
    if (pos == 0xffc0 || pos == 0x101c0) h.map_mode = 0x21;
    if (tweak) tweak(h);
    return test_rom::Image(size, pos, h);
  };
  // Dropping the last byte of a 0x8000-byte image leaves 32767 bytes, one less than a bank, while
  // nearly all of the header is still there.
  auto cut = [](std::vector<uint8_t> v) {
    v.pop_back();
    return v;
  };
  std::string text;
  while (text.size() < 0x10000) text += "text\n";
  // The text grows five characters at a time and 65536 is not a multiple of five, so the loop
  // stops at 65540 and this trims the last four.
  text.resize(0x10000);
  // A copier header is 0x200 bytes in front of the image, which moves $7FC0 to $81C0 and $FFC0 to
  // $101C0 and makes a 0x20000-byte image 0x20200 bytes long.
  const Case cases[] = {
      {"LoROM", with(0x20000, 0x7fc0, nullptr), true},
      {"HiROM", with(0x20000, 0xffc0, nullptr), true},
      {"LoROM behind a copier header", with(0x20200, 0x81c0, nullptr), true},
      {"HiROM behind a copier header", with(0x20200, 0x101c0, nullptr), true},
      {"one bank, the smallest the loader takes", with(0x8000, 0x7fc0, nullptr), true},
      {"wrong checksum pair, LoROM map mode", with(0x20000, 0x7fc0, [](Header &h) { h.good_checksum = false; }),
       true},
      {"odd map mode, checksum pair matches", with(0x20000, 0x7fc0, [](Header &h) { h.map_mode = 0x44; }), true},
      {"odd map mode and wrong checksum pair", with(0x20000, 0x7fc0,
                                                   [](Header &h) {
                                                     // Either change alone is accepted in the two cases
                                                     // above; only both together remove the last evidence
                                                     // for a cartridge.
                                                     h.map_mode = 0x44;
                                                     h.good_checksum = false;
                                                   }),
       false},
      {"reset vector below $8000", with(0x20000, 0x7fc0, [](Header &h) { h.reset = 0x7000; }), false},
      {"64 KiB of text", std::vector<uint8_t>(text.begin(), text.end()), false},
      {"64 KiB of zeros", std::vector<uint8_t>(0x10000, 0), false},
      {"a header one byte short of a bank", cut(with(0x8000, 0x7fc0, nullptr)), false},
  };
  for (const Case &c : cases) EXPECT_EQ(cart_headerPlausible(c.image.data(), c.image.size()), c.plausible) << c.name;
  // The size given would be acceptable, so the refusal has to come from the null pointer.
  EXPECT_FALSE(cart_headerPlausible(nullptr, 0x8000));
}

// Which of the four places wins, and what that does to the image.
TEST(CartLoad, ChoosesTheHeaderPlaceAsATable) {
  // Up to two headers go into one image, and type and loaded show which was chosen: type 1 is
  // LoROM, 2 is HiROM, and loaded is the size without a copier header. The first header is not
  // tied to LoROM, as the $101C0 case shows.
  struct Case {
    const char *name;
    size_t size;
    uint32_t lo_pos;  // place of the first header (0: none)
    Header lo;
    uint32_t hi_pos;  // place of the second header (0: none)
    Header hi;
    int type;
    uint32_t loaded;
  };
  Header good, good_hi, zero_score, two;
  good_hi.map_mode = 0x21;
  // A HiROM header scoring exactly 0, and one scoring 2.
  zero_score.map_mode = 0x21, zero_score.region = 21, zero_score.reset = 0, zero_score.first_op = 0x00;
  // Counted with the costs from the score table: 47 - 14 for the checksum pair - 28 for the reset
  // vector - 3 for the first op leaves 2. For the header above it is 47 - 7 for the region - 28 -
  // 12, which is 0.
  two.map_mode = 0x21, two.good_checksum = false, two.reset = 0, two.first_op = 0x4c;
  // A later place must score strictly higher to win: the tie in the first case and the 0 against 0
  // in the third both stay with $7FC0.
  const Case cases[] = {
      {"equal scores keep $7FC0", 0x100000, 0x7fc0, good, 0xffc0, good, 1, 0x100000},
      {"better $FFC0 is HiROM", 0x20000, 0, good, 0xffc0, good_hi, 2, 0x20000},
      {"negative $7FC0 counts as 0: a 0 elsewhere loses", 0x20000, 0, good, 0xffc0, zero_score, 1, 0x20000},
      {"negative $7FC0 counts as 0: a 2 elsewhere wins", 0x20000, 0, good, 0xffc0, two, 2, 0x20000},
      {"$81C0 means a copier header", 0x100200, 0x81c0, good, 0, good, 1, 0x100000},
      {"$101C0 means a copier header", 0x100200, 0x101c0, good_hi, 0, good, 2, 0x100000},
  };
  for (const Case &c : cases) {
    std::vector<uint8_t> img = test_rom::Image(c.size, c.lo_pos ? c.lo_pos : 0x7fc0, c.lo);
    // The image builder always places a header, so a case without a first one wipes it again. The
    // 80 bytes from $7FB0 to $7FFF cover the extended fields, the header and the vectors.
    if (!c.lo_pos) memset(&img[0x7fb0], 0, 80);
    if (c.hi_pos) test_rom::PutHeader(img, c.hi_pos, c.hi);
    Console con;
    LoadResult r = Load(con, img);
    ASSERT_TRUE(r.ok) << c.name << ": " << r.out;
    EXPECT_EQ(con.cart()->type, c.type) << c.name;
    EXPECT_EQ(con.cart()->loadedSize, c.loaded) << c.name;
    // This is 0x200 for the copier cases and 0 otherwise. Comparing bytes at that distance catches
    // a loader that shortens the size but forgets to move the start.
    size_t skip = c.size - c.loaded;
    EXPECT_EQ(con.cart()->rom[0], img[skip]) << c.name << ": the image must start after a copier header";
    EXPECT_EQ(con.cart()->rom[0x1234], img[skip + 0x1234]) << c.name;
  }
}

TEST(CartLoad, MirrorsTheImageUpToAPowerOfTwo) {
  struct Case {
    size_t size;
    uint32_t mapped;
    // (destination, source) ranges of 64 KiB that must be equal
    std::vector<std::pair<uint32_t, uint32_t>> same;
  };
  // The part beyond the largest power of two is repeated until the size is a power of two. For
  // 0x280000 bytes, the 512 KiB at 0x200000 is copied to 0x280000, and the resulting 1 MiB is then
  // copied to 0x300000. That is why 0x380000 is compared with 0x280000, itself a copy.
  const Case cases[] = {
      {0x300000, 0x400000, {{0x300000, 0x200000}, {0x3f0000, 0x2f0000}}},
      {0x280000, 0x400000, {{0x280000, 0x200000}, {0x300000, 0x200000}, {0x380000, 0x280000}}},
      {0x8000, 0x8000, {}},
  };
  for (const Case &c : cases) {
    Console con;
    LoadResult r = Load(con, test_rom::LoRom(0, c.size));
    ASSERT_TRUE(r.ok) << r.out;
    Cart *cart = con.cart();
    // romSize is the size after mirroring, while loadedSize stays at what the image really held.
    EXPECT_EQ(cart->romSize, c.mapped) << c.size;
    EXPECT_EQ(cart->loadedSize, c.size);
    for (auto [dst, src] : c.same)
      EXPECT_EQ(memcmp(cart->rom + dst, cart->rom + src, 0x10000), 0)
          << std::hex << "size $" << c.size << ": $" << dst << " must repeat $" << src;
  }
  // The 3 MiB case must not be trivially equal: its halves differ.
  Console con;
  ASSERT_TRUE(Load(con, test_rom::LoRom(0, 0x300000)).ok);
  EXPECT_NE(memcmp(con.cart()->rom + 0x200000, con.cart()->rom + 0x100000, 0x10000), 0);
}

// The byte is written through one address and read through another, so a case passes only if both
// decode to the same SRAM cell. The direct look into cart->ram pins down which cell that is.
TEST(CartMap, SramWindowsAsATable) {
  struct Case {
    const char *name;
    bool hirom;
    // The SRAM size is 1024 shifted left by this value: 3 gives 8 KiB and 5 gives 32 KiB.
    uint8_t sram_byte;
    uint8_t wbank;
    uint16_t wadr;
    uint8_t rbank;
    uint16_t radr;
    int32_t sram_offset;  // where the byte lands
  };
  // Offsets wrap at the SRAM size. With 8 KiB the mask is $1FFF, so LoROM $7D:7FFF lands on $1FFF.
  // The HiROM window starts at $6000, so $7FFF there is $7FFF - $6000, again $1FFF.
  const Case cases[] = {
      {"LoROM 32K: $F0:0000 is byte 0, read at $70:0000", false, 5, 0xf0, 0x0000, 0x70, 0x0000, 0},
      {"LoROM 32K: $71:1234 is byte $1234 of bank 1 (masked)", false, 5, 0x71, 0x1234, 0x71, 0x1234, 0x1234},
      {"LoROM 8K: $71:0000 folds onto $70:0000", false, 3, 0x71, 0x0000, 0x70, 0x0000, 0},
      {"LoROM 8K: $7D:7FFF is the last byte", false, 3, 0x7d, 0x7fff, 0xfd, 0x1fff, 0x1fff},
      {"HiROM 8K: $20:6000 and $30:6000 are one byte", true, 3, 0x20, 0x6000, 0x30, 0x6000, 0},
      {"HiROM 8K: $A1:7FFF mirrors $00:7FFF", true, 3, 0xa1, 0x7fff, 0x00, 0x7fff, 0x1fff},
  };
  for (const Case &c : cases) {
    Console con;
    ASSERT_TRUE(Load(con, c.hirom ? test_rom::HiRom(c.sram_byte) : test_rom::LoRom(c.sram_byte)).ok) << c.name;
    Cart *cart = con.cart();
    // This must stop the test on a wrong size, because the offsets below index cart->ram directly.
    ASSERT_EQ(cart->ramSize, 1024u << c.sram_byte) << c.name;
    cart_write(cart, c.wbank, c.wadr, 0x5a);
    EXPECT_EQ(cart->ram[c.sram_offset], 0x5a) << c.name;
    EXPECT_EQ(cart_read(cart, c.rbank, c.radr), 0x5a) << c.name;
    EXPECT_EQ(cart_getRomPtr(cart, c.wbank, c.wadr), nullptr) << c.name << ": SRAM is not ROM";
  }
  // Outside the windows SRAM does not answer and ROM ignores writes.
  Console lo;
  ASSERT_TRUE(Load(lo, test_rom::LoRom(3)).ok);
  uint8_t before = *cart_getRomPtr(lo.cart(), 0x00, 0x8000);
  // The inverted value differs from the old one in all eight bits, so a write that got through
  // could not go unnoticed.
  cart_write(lo.cart(), 0x00, 0x8000, (uint8_t)~before);
  EXPECT_EQ(cart_read(lo.cart(), 0x00, 0x8000), before);
  EXPECT_EQ(cart_read(lo.cart(), 0x80, 0x8000), before);
  // This cartridge does have 8 KiB of SRAM, but LoROM answers for it in the $70 banks, not at
  // $6000 of the low banks as HiROM does.
  EXPECT_EQ(cart_read(lo.cart(), 0x00, 0x6000), 0) << "LoROM has nothing at $00:6000";
  Console hi;
  ASSERT_TRUE(Load(hi, test_rom::HiRom(3)).ok);
  EXPECT_NE(cart_getRomPtr(hi.cart(), 0x40, 0x6000), nullptr) << "bank $40 is ROM on HiROM";
  EXPECT_EQ(cart_getRomPtr(hi.cart(), 0x40, 0x6000), cart_getRomPtr(hi.cart(), 0xc0, 0x6000));
  // Bank $7E belongs to the console's work RAM, so the cartridge must not offer a ROM pointer
  // there.
  EXPECT_EQ(cart_getRomPtr(hi.cart(), 0x7e, 0x8000), nullptr);
}

TEST(CartLoad, MessagesAndRefusals) {
  struct Case {
    const char *name;
    std::vector<uint8_t> img;
    bool ok;
    // Null means the text is not compared as a whole; a refused load is then checked for the start
    // of its message only.
    const char *out;
  };
  Header dsp21, star, custom, sdd1_chip, huge_sram, wrapping_sram, synthetic_ok;
  dsp21.map_mode = 0x21, dsp21.chipset = 0x03;
  // The title alone selects board type 8 here: the chipset byte still reports coproc=0 and
  // chips=0.
  star.title = "STAR OCEAN";
  custom.chipset = 0xf3, custom.maker = 0x33, custom.subtype = 0x00;
  sdd1_chip.chipset = 0x43, sdd1_chip.maker = 0x33;
  huge_sram.chipset = 0x02, huge_sram.sram_size = 0x0a;      // 1 MiB
  // If the claim were held in 32 bits it would become 0 and slip under the size limit, so the
  // check needs the wider value.
  wrapping_sram.chipset = 0x02, wrapping_sram.sram_size = 0x16;  // 4 GiB: 0 in 32 bits
  synthetic_ok.chipset = 0x02, synthetic_ok.sram_size = 0x09;    // 512 KiB, the largest
  // The expected lines are compared byte for byte, including the padding of the title to 21
  // characters, so rewording a loader message means updating this table.
  const Case cases[] = {
      {"too small", std::vector<uint8_t>(32767), false, "Failed to load rom: rom to small (32767 bytes)\n"},
      {"plain LoROM", test_rom::LoRom(3), true,
       "[snes_load] name=QUILLFEN TEST ROM     coproc=0 chips=2 maker=01 -> cartType=1\n"},
      {"DSP board with map $21", test_rom::Image(0x20000, 0x7fc0, dsp21), false,
       "Failed to load rom: unsupported NEC DSP board (map=21, cartridge type=03)\n"},
      {"STAR OCEAN is an S-DD1 board", test_rom::Image(0x20000, 0x7fc0, star), true,
       "[snes_load] name=STAR OCEAN            coproc=0 chips=0 maker=01 -> cartType=8\n"},
      {"chipset $43 with maker $33 is an S-DD1 board", test_rom::Image(0x20000, 0x7fc0, sdd1_chip), true,
       "[snes_load] name=QUILLFEN TEST ROM     coproc=4 chips=3 maker=33 -> cartType=8\n"},
      {"unmodelled custom chip warns and loads", test_rom::Image(0x20000, 0x7fc0, custom), true,
       "Warning! Unmodelled custom coprocessor ($FFBF sub-type 00) \u2014 its register window is unbacked; expect "
       "off-rails reads.\n[snes_load] name=QUILLFEN TEST ROM     coproc=15 chips=3 maker=33 -> cartType=1\n"},
      {"SRAM claim beyond the windows", test_rom::Image(0x20000, 0x7fc0, huge_sram), false, nullptr},
      {"SRAM claim that wraps 32 bits", test_rom::Image(0x20000, 0x7fc0, wrapping_sram), false, nullptr},
      {"the largest SRAM loads", test_rom::Image(0x20000, 0x7fc0, synthetic_ok), true, nullptr},
  };
  for (const Case &c : cases) {
    Console con;
    LoadResult r = Load(con, c.img);
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.out;
    if (c.out) {
      EXPECT_EQ(r.out, c.out) << c.name;
    }
    // Type 0 marks an empty cartridge slot, so a refusal must not leave a half-loaded board
    // behind.
    if (!c.ok) {
      EXPECT_EQ(con.cart()->type, 0) << c.name << ": nothing is loaded";
    }
    if (!c.ok && !c.out) {
      EXPECT_NE(r.out.find("Failed to load rom: the header claims"), std::string::npos) << r.out;
    }
  }
  // The board-type check guards every load path.
  Console con;
  // The buffer has a valid size of one bank, which leaves the type, 9, as the only reason to
  // refuse. The call goes straight to cart_load, past the header detection that would pick a type.
  std::vector<uint8_t> rom(0x8000);
  testing::internal::CaptureStdout();
  EXPECT_FALSE(cart_load(con.cart(), 9, rom.data(), 0x8000, 0));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Failed to load rom: unsupported type (9)\n");
  EXPECT_EQ(con.cart()->type, 0);
}

TEST(CartLoad, ImagesOverTheLimitAreRefused) {
  // Over the file limit the image is refused before any byte of it is read
  // (the mapping cannot be read) or anything is allocated.
  void *unreadable = mmap(nullptr, kCartMaxFile + 1, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(unreadable, MAP_FAILED);
  Console con;
  testing::internal::CaptureStdout();
  // The loader is called directly because the Load helper needs a vector with readable bytes. A
  // single read from this mapping would crash the test instead of failing an expectation. The file
  // limit is the image limit plus a copier header, 16777216 + 512 = 16777728, so one byte more
  // gives the 16777729 in the message.
  EXPECT_FALSE(snes_loadRom(con.snes, static_cast<const uint8_t *>(unreadable), kCartMaxFile + 1));
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "Failed to load rom: rom too large (16777729 bytes; at most 16777216)\n");
  EXPECT_EQ(con.cart()->type, 0);
  munmap(unreadable, kCartMaxFile + 1);

  Header copier;
  // The two cases lie between the limits. 16777217 bytes pass the file limit but are refused as an
  // image, since no copier header explains the extra byte. 16777728 bytes load because 512 of them
  // are stripped.
  struct Case {
    const char *name;
    size_t size;
    uint32_t pos;
    bool ok;
    const char *out;  // null: loaded
  } cases[] = {
      {"an image one byte over, no copier header", kCartMaxImage + 1, 0x7fc0, false,
       "Failed to load rom: rom too large (16777217 bytes; at most 16777216)\n"},
      {"the largest image behind a copier header", kCartMaxFile, 0x81c0, true, nullptr},
  };
  for (const Case &c : cases) {
    Console con;
    LoadResult r = Load(con, test_rom::Image(c.size, c.pos, copier));
    EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.out;
    if (c.out) {
      EXPECT_EQ(r.out, c.out) << c.name;
    }
    EXPECT_EQ(con.cart()->loadedSize, c.ok ? kCartMaxImage : 0u) << c.name;
  }
}

TEST(CartState, SramTravelsInTheStateStream) {
  Console a, b;
  ASSERT_TRUE(Load(a, test_rom::LoRom(3)).ok);
  ASSERT_TRUE(Load(b, test_rom::LoRom(3)).ok);
  // Neighbouring bytes differ in this pattern, so data shifted by a byte in the stream would show
  // up in the comparison.
  for (uint32_t i = 0; i < a.cart()->ramSize; i++) a.cart()->ram[i] = (uint8_t)(i * 3);
  // The buffer is exactly the 8 KiB of SRAM, 1024 << 3. The position check below then shows that
  // the block holds the SRAM bytes and no size field or padding.
  std::vector<uint8_t> buf(0x2000);
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, buf.data(), buf.size(), true);
  cart_saveload(a.cart(), &s);
  ASSERT_FALSE(s.failed);
  EXPECT_EQ(s.pos, 0x2000u);
  // Initialising the same stream again rewinds it to the start, and the false flag turns it from
  // saving to loading.
  RtlStateStreamInitMemory(&s, buf.data(), buf.size(), false);
  cart_saveload(b.cart(), &s);
  EXPECT_EQ(memcmp(a.cart()->ram, b.cart()->ram, 0x2000), 0);
}

}  // namespace
