// CPU bus, dispatch of compiled routines, the call stack and DRAM refresh.
#include <gtest/gtest.h>

#include <string>

#include "rt_fixture.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "runtime/recomp_hw.h"
#include "runtime/test_rom.h"
#include "snes/cart.h"
#include "snes/snes.h"

namespace {

// Drives the emulated CPU's memory bus, its routine dispatcher, the call stack and the DRAM
// refresh charge directly through their C functions, and compares the results with the global
// state they leave in g_cpu, g_ram, g_rom and g_sram. Tests that need another cartridge call Start
// with a generated image, which replaces the system record behind g_snes. Dispatch tests first
// install a table and its guards with cpu_select_program, then dispatch to an address and read
// what CountingBody recorded. Counters such as the dispatch totals run on between cases, so tests
// take a reading before and after and check the difference.
int CountOf(const std::string &text, const std::string &what) {
  int n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

using BusTest = RuntimeTest;

TEST_F(BusTest, WorkRamAndCartridgeBanks) {
  // The step of 5 gives neighbouring offsets different bytes, so a read that is off by one shows:
  // offset $1234 holds $05 and $1235 holds $0A.
  for (uint32_t i = 0; i < 0x20000; i++) g_ram[i] = (uint8_t)(i * 5 + 1);
  struct Case {
    uint8_t bank;
    uint16_t adr;
    const uint8_t *expect;
  };
  // The last two rows name one ROM byte in two ways. LoROM gives each bank 32 KiB, so $81:9234 is
  // 1 * $8000 + $1234 = $9234. $C1:1234 lies in the lower half of its bank and still reaches
  // $9234, because address bit 15 plays no part there.
  const Case cases[] = {
      {0x7f, 0x0000, &g_ram[0x10000]}, {0x7f, 0xffff, &g_ram[0x1ffff]}, {0x7e, 0x1234, &g_ram[0x1234]},
      {0x00, 0x1fff, &g_ram[0x1fff]},  {0xbf, 0x0100, &g_ram[0x0100]},  {0x40, 0x0000, &g_rom[0x0000]},
      {0x00, 0x8000, &g_rom[0x0000]},  {0x81, 0x9234, &g_rom[0x9234]},  {0xc1, 0x1234, &g_rom[0x9234]},
  };
  for (const Case &c : cases) {
    // Work RAM and ROM must differ in their first byte, or the $40:0000 row could not tell which
    // of the two was read.
    ASSERT_NE(g_ram[0], g_rom[0]);
    EXPECT_EQ(cpu_read8(&g_cpu, c.bank, c.adr), *c.expect) << std::hex << "$" << +c.bank << ":" << c.adr;
    EXPECT_EQ(g_cpu.open_bus, *c.expect) << "the byte read is the open bus";
    EXPECT_EQ(g_snes->cart->cpuBusAddress, (uint32_t)c.bank << 16 | c.adr) << "the cartridge sees the bus";
  }
}

// The high byte of a word at the last address of a work-RAM bank comes from the start of the same
// bank. A word at $7E:FFFF therefore uses offsets $0FFFF and $00000, and must not run on to
// $10000, which is $7F:0000.
TEST_F(BusTest, WordsWrapAtTheEndOfTheirWorkRamBank) {
  struct Case {
    uint8_t bank;
    uint16_t adr;
    uint32_t lo, hi;  // work-RAM offsets of the two bytes
  };
  const Case cases[] = {
      {0x7e, 0xffff, 0x0ffff, 0x00000},
      {0x7f, 0xffff, 0x1ffff, 0x10000},
      {0x7e, 0x1000, 0x01000, 0x01001},
  };
  for (const Case &c : cases) {
    // Both bytes of $BEEF are nonzero, so on cleared memory the count of nonzero bytes below is
    // exactly the number of bytes written.
    memset(g_ram, 0, sizeof(g_ram));
    cpu_write16(&g_cpu, c.bank, c.adr, 0xbeef);
    EXPECT_EQ(g_ram[c.lo], 0xef) << std::hex << c.bank << ":" << c.adr;
    EXPECT_EQ(g_ram[c.hi], 0xbe) << std::hex << c.bank << ":" << c.adr;
    // The high byte is written last, so it is the one left on the bus.
    EXPECT_EQ(g_cpu.open_bus, 0xbe);
    EXPECT_EQ(cpu_read16(&g_cpu, c.bank, c.adr), 0xbeef);
    int touched = 0;
    for (uint32_t i = 0; i < 0x20000; i++) touched += g_ram[i] != 0;
    EXPECT_EQ(touched, 2) << "nothing but the two bytes changes";
  }
  // The last byte of a system bank's work-RAM mirror: the high byte goes to $2000 (MSU-1, off).
  memset(g_ram, 0, sizeof(g_ram));
  cpu_write16(&g_cpu, 0x00, 0x1fff, 0xbeef);
  EXPECT_EQ(g_ram[0x1fff], 0xef);
  // A plain index increment would have put $BE here. The zero shows that each byte of the word is
  // decoded by its own address.
  EXPECT_EQ(g_ram[0x2000], 0x00);
}

TEST_F(BusTest, SramAndRomWindowsPerCartridgeType) {
  struct Case {
    const char *name;
    bool hirom;
    uint8_t bank;
    uint16_t adr;
    // Signed, so that -1 can stand beside offset 0, which is a valid SRAM byte.
    int32_t sram;  // SRAM offset, -1 for none
  };
  // The SRAM is 8 KiB, so offsets run from 0 to $1FFF. LoROM bank $71 starts again at offset 0
  // because its linear offset is masked to that size. In HiROM the window is $6000-$7FFF of the
  // system banks, which makes $81:7FFF offset $7FFF - $6000 = $1FFF.
  const Case cases[] = {
      {"LoROM $70:0000", false, 0x70, 0x0000, 0},       {"LoROM $71:0000 masked to 8K", false, 0x71, 0x0000, 0},
      {"LoROM $FD:1FFF", false, 0xfd, 0x1fff, 0x1fff},  {"LoROM $FE:0000 is not SRAM", false, 0xfe, 0x0000, -1},
      {"LoROM $70:8000 is ROM", false, 0x70, 0x8000, -1}, {"HiROM $20:6000", true, 0x20, 0x6000, 0},
      {"HiROM $30:6000 folds onto $20:6000", true, 0x30, 0x6000, 0},
      {"HiROM $81:7FFF", true, 0x81, 0x7fff, 0x1fff},   {"HiROM $40:6000 is ROM", true, 0x40, 0x6000, -1},
  };
  for (const Case &c : cases) {
    ASSERT_TRUE(Start(c.hirom ? test_rom::HiRom(3) : test_rom::LoRom(3))) << c.name;
    EXPECT_EQ(cpu_sram_offset(c.bank, c.adr), c.sram) << c.name;
    // Without an SRAM offset there is nothing to index in g_sram, so these rows end with the
    // decoding check.
    if (c.sram < 0) continue;
    cpu_write8(&g_cpu, c.bank, c.adr, 0xa5);
    EXPECT_EQ(g_sram[c.sram], 0xa5) << c.name;
    // Only the low byte is read back, because the high byte may belong to something else: after
    // $81:7FFF comes $81:8000, which is ROM.
    cpu_write16(&g_cpu, c.bank, c.adr, 0x1122);
    EXPECT_EQ(cpu_read8(&g_cpu, c.bank, c.adr), 0x22) << c.name;
  }

  ASSERT_TRUE(Start(test_rom::LoRom(0)));
  uint8_t rom0 = g_rom[0];
  // The complement differs from the stored byte in every bit, so a write that got through could
  // not go unnoticed. The read uses bank $80, which shows the same ROM byte.
  cpu_write8(&g_cpu, 0x00, 0x8000, (uint8_t)~rom0);
  EXPECT_EQ(cpu_read8(&g_cpu, 0x80, 0x8000), rom0) << "ROM ignores writes";
  cpu_write16(&g_cpu, 0x00, 0x8000, 0);
  EXPECT_EQ(g_rom[0], rom0) << "a word write into ROM is dropped whole";
  g_ram[0x10] = 0x77;
  // This read is made for its side effect: it leaves $77 on the bus, and the unmapped reads that
  // follow return it.
  cpu_read8(&g_cpu, 0x00, 0x0010);
  EXPECT_EQ(cpu_read8(&g_cpu, 0x00, 0x6000), 0x77) << "LoROM without SRAM: $6000 is open bus";
  // Neither half of the word is mapped, so both return the bus value, and the first half leaves it
  // unchanged for the second.
  EXPECT_EQ(cpu_read16(&g_cpu, 0x00, 0x7000), 0x7777);
  EXPECT_EQ(cpu_read16(&g_cpu, 0x00, 0x8000), g_rom[0] | g_rom[1] << 8);
}

TEST_F(BusTest, AccessTimesByRegion) {
  struct Case {
    uint32_t adr;
    uint8_t memsel;
    uint32_t clocks;
  };
  // MEMSEL shortens only ROM accesses in banks $80 and up, from 8 to 6 clocks. $00:8000 stays at 8
  // with the bit set, and so does $80:0000, which is work RAM in a fast bank. The rows sit on both
  // sides of the region edges at $2000, $4000, $4200 and $6000.
  const Case cases[] = {
      {0x000000, 0, 8},  {0x001fff, 0, 8},  {0x002000, 0, 6},  {0x003fff, 0, 6}, {0x004000, 0, 12},
      {0x0041ff, 0, 12}, {0x004200, 0, 6},  {0x005fff, 0, 6},  {0x006000, 0, 8}, {0x008000, 0, 8},
      {0x008000, 1, 8},  {0x808000, 0, 8},  {0x808000, 1, 6},  {0x800000, 1, 8}, {0x400000, 1, 8},
      {0x7fffff, 1, 8},  {0xc00000, 0, 8},  {0xc00000, 1, 6},  {0xffffff, 1, 6},
  };
  for (const Case &c : cases) {
    WriteReg(0x420d, c.memsel);
    ASSERT_EQ(g_memsel, c.memsel);
    EXPECT_EQ(cpu_region_speed(c.adr), c.clocks) << std::hex << "$" << c.adr << " memsel " << +c.memsel;
  }
  WriteReg(0x420d, 0);
  struct Paced {
    const char *name;
    std::function<void()> access;
    uint64_t clocks;
  };
  // A paced word is charged byte by byte, each at the speed of its own region. The read at
  // $00:41FF costs 12 for $41FF and 6 for $4200, 18 in all; the write at $00:1FFF costs 8 + 6 =
  // 14.
  const Paced paced[] = {
      {"word read $00:41FF", [] { cpu_read16_paced(&g_cpu, 0x00, 0x41ff); }, 18},
      {"byte read $7E:0000", [] { cpu_read8_paced(&g_cpu, 0x7e, 0x0000); }, 8},
      {"word write $00:1FFF", [] { cpu_write16_paced(&g_cpu, 0x00, 0x1fff, 0); }, 14},
      {"byte write $00:4202", [] { cpu_write8_paced(&g_cpu, 0x00, 0x4202, 0); }, 6},
  };
  for (const Paced &p : paced) {
    uint64_t before = g_cpu.master_clock;
    p.access();
    EXPECT_EQ(g_cpu.master_clock - before, p.clocks) << p.name;
  }
}

// The page table against the full decoder at every address of the 24-bit
// space: the same access time under both MEMSEL values, and direct bytes only
// where the decoder reads that very byte of work RAM or ROM.
TEST_F(BusTest, PageTableAgreesWithTheDecoderEverywhere) {
  struct Board {
    const char *name;
    std::vector<uint8_t> image;
  };
  const Board boards[] = {
      {"LoROM with SRAM", test_rom::LoRom(3)},
      {"LoROM without SRAM", test_rom::LoRom(0)},
      {"HiROM with SRAM", test_rom::HiRom(3)},
  };
  for (const Board &b : boards) {
    ASSERT_TRUE(Start(b.image)) << b.name;
    // The term i * 7 repeats every 256 bytes, so i >> 9 is added to set blocks of 512 bytes apart.
    // Offsets 0 and $200 would both hold 0 without it; with it the second holds 1, and a pointer
    // into the wrong page reads a different byte.
    for (uint32_t i = 0; i < 0x20000; i++) g_ram[i] = (uint8_t)(i * 7 + (i >> 9));
    // The loop indexes g_cpu_bus_pages itself, so the table has to be brought up to date with the
    // board just started before the first lookup.
    cpu_bus_pages_sync();
    Cart *cart = g_snes->cart;
    uint64_t direct = 0, mismatches = 0;
    // The loop covers 16 million addresses, so it gives up after 8 mismatches; one wrong page
    // would otherwise report a failure for each address in it.
    for (uint32_t a = 0; a < 0x1000000 && mismatches < 8; a++) {
      const CpuBusPage &page = g_cpu_bus_pages[a >> CPU_BUS_PAGE_SHIFT];
      uint8_t bank = (uint8_t)(a >> 16);
      uint16_t adr = (uint16_t)a;
      bool ok = true;
      for (int memsel = 0; memsel < 2; memsel++) {
        ok &= cpu_bus_page_speed(&page, a, memsel) == cpu_region_speed_at(a, memsel);
      }
      // Bank bit 6 is clear in $00-$3F and $80-$BF, the banks that mirror the first 8 KiB of work
      // RAM. It is set in $7E, so low addresses there do not count as this page kind.
      bool low_wram = !(bank & 0x40) && adr < 0x2000;
      ok &= (page.kind == kCpuBusPageLowWram) == low_wram;
      // A non-null base promises that the bytes can be read without the decoder. The pointer must
      // then be the very one the decoder would use, and no SRAM may lie at the address.
      if (page.base) {
        direct++;
        const uint8_t *p = page.base + (a & CPU_BUS_PAGE_MASK);
        const uint8_t *want = (bank == 0x7e || bank == 0x7f) ? &g_ram[a & 0x1ffff]
                              : low_wram                     ? &g_ram[adr]
                                                             : cart_getRomPtr(cart, bank, adr);
        // The pointer comparison comes first and the chain stops when it fails, so *p is read only
        // once p is known to equal the expected pointer.
        ok &= p == want && cpu_sram_offset(bank, adr) < 0 && cpu_read8(&g_cpu, bank, adr) == *p;
        // Direct pages take their speed without the mixed-page test.
        for (int memsel = 0; memsel < 2; memsel++)
          ok &= cpu_bus_direct_page_speed(&page, memsel) == cpu_region_speed_at(a, memsel);
      } else {
        // Together with the kind check above, this means a low work-RAM page must have a base:
        // without one it would need two kinds at once.
        ok &= page.kind == kCpuBusPageDecoded;
      }
      if (!ok) {
        mismatches++;
        ADD_FAILURE() << b.name << std::hex << ": page of $" << a << " disagrees with the decoder";
      }
    }
    EXPECT_EQ(mismatches, 0u) << b.name;
    // Work RAM (all of $7E/$7F and 64 mirrors of 8 KiB) and ROM from $8000 up in 254 banks at least.
    EXPECT_GE(direct, 0x20000u + 64 * 0x2000u + 254 * 0x8000u) << b.name;
  }
}

// ---------------------------------------------------------------------------
// Dispatch
// ---------------------------------------------------------------------------

int s_body_runs;
// These three hold the CPU fields as the body saw them. They are not cleared between cases and
// keep the values of the last run, so they mean something only when s_body_runs went up.
uint8_t s_body_pb;
uint16_t s_body_s;
uint8_t s_body_hrv;

uint32_t CountingBody(CpuState *cpu) {
  s_body_runs++;
  s_body_pb = cpu->PB;
  s_body_s = cpu->S;
  s_body_hrv = cpu->host_return_valid;
  return 0;
}

// Rows are in ascending address order and close with a DISPATCH_END_PC row. Each has four bodies
// chosen by the m and x flags, where index 0 is m = x = 0 and index 3 is m = x = 1. The last
// number is the count of inline argument bytes, which cpu_dispatch_inline_arg_bytes returns.
const DispatchEntry kTable[] = {
    {0x008000, {CountingBody, CountingBody, CountingBody, CountingBody}, 0},
    {0x00a000, {nullptr, nullptr, nullptr, CountingBody}, 2},  // only m = x = 1
    {0x7e2000, {CountingBody, CountingBody, CountingBody, CountingBody}, 0},
    {0x7e3000, {CountingBody, CountingBody, CountingBody, CountingBody}, 0},
    {DISPATCH_END_PC, {nullptr, nullptr, nullptr, nullptr}, 0},
};

TEST_F(BusTest, ABodyRunsForTheMirrorBankOnlyWhenBothMapTheSameRomByte) {
  RamRoutineGuard guards[] = {{DISPATCH_END_PC, 0, 0}};
  // The two counts follow different rules: 4 leaves out the end row of kTable, while 1 includes
  // the end row of the guards.
  cpu_select_program(kTable, 4, guards, 1);
  struct Case {
    const char *name;
    std::vector<uint8_t> image;  // empty: no system record at all
    uint32_t target;
    bool runs;
  };
  test_rom::Header sfx;
  sfx.chipset = 0x13;  // SuperFX: its ROM is not reached through ROM pointers
  const Case cases[] = {
      {"exact entry", test_rom::LoRom(), 0x008000, true},
      {"LoROM $80:8000 shows $00:8000", test_rom::LoRom(), 0x808000, true},
      {"HiROM $80:8000 shows $00:8000", test_rom::HiRom(), 0x808000, true},
      {"SuperFX: no shared ROM pointer", test_rom::Image(0x20000, 0x7fc0, sfx), 0x808000, false},
      {"no system record", {}, 0x808000, true},
      {"$80:A000 needs m = x = 1 too", test_rom::LoRom(), 0x80a000, true},
      {"work-RAM half has no mirror", test_rom::LoRom(), 0x800100, false},
  };
  for (const Case &c : cases) {
    Snes *kept = nullptr;
    if (c.image.empty()) {
      // The dispatcher has to cope with a null g_snes. The pointer is kept aside so that only the
      // dispatch itself runs without a system record.
      kept = g_snes;
      g_snes = nullptr;
    } else {
      ASSERT_TRUE(Start(c.image)) << c.name;
    }
    // Set after Start, and needed for $80:A000, whose row has a body only at index 3.
    g_cpu.m = g_cpu.x = 1;
    s_body_runs = 0;
    uint64_t runs0, misses0, runs1, misses1;
    cpu_dispatch_found_totals(&runs0, &misses0);
    uint32_t r = cpu_dispatch_pc(&g_cpu, c.target, 0x1f0);
    cpu_dispatch_found_totals(&runs1, &misses1);
    // Restored before the first check, so the following cases and the teardown find the system
    // again.
    if (kept) g_snes = kept;
    EXPECT_EQ(r, 0u) << c.name;
    EXPECT_EQ(s_body_runs, c.runs ? 1 : 0) << c.name;
    EXPECT_EQ(runs1 - runs0, c.runs ? 1u : 0u) << c.name;
    EXPECT_EQ(misses1 - misses0, c.runs ? 0u : 1u) << c.name;
    EXPECT_EQ(g_cpu.PB, c.target >> 16) << c.name << ": PB is the target's bank";
    if (c.runs) {
      // The bank is already in PB while the body runs, and it is the one asked for: $80 for
      // $80:8000, even though the table row says $00.
      EXPECT_EQ(s_body_pb, c.target >> 16) << c.name;
    }
  }
  g_cpu.m = g_cpu.x = 0;
  EXPECT_EQ(cpu_dispatch_has_entry(&g_cpu, 0x00a000), 0) << "no body for m = x = 0";
  EXPECT_EQ(cpu_dispatch_inline_arg_bytes(0x80a000), 2u);
  // An address with a row but no body for the given flags has its own reason, distinct from
  // "missing_entry" for an address without a row.
  EXPECT_STREQ(cpu_dispatch_entry_reason(0x00a000, 0), "missing_exact_variant");
  EXPECT_STREQ(cpu_dispatch_entry_reason(0x80a000, 3), "compiled_entry_available_check_policy");
}

TEST_F(BusTest, AWorkRamBodyRunsOnlyWhileItsGuardMatches) {
  // Both routines get the same 32 bytes, so their different fates can come only from the guard
  // records.
  for (int i = 0; i < 32; i++) g_ram[0x2000 + i] = g_ram[0x3000 + i] = (uint8_t)(0xa9 + i);
  // A guard holds the address, the length and the FNV-1a hash of the bytes the body was compiled
  // from. It is computed here from the bytes just written, so it matches until one of them
  // changes.
  RamRoutineGuard guards[] = {
      {0x7e2000, 32, cpu_fnv1a(&g_ram[0x2000], 32)},
      {DISPATCH_END_PC, 0, 0},
  };
  cpu_select_program(kTable, 4, guards, 2);
  EXPECT_STREQ(cpu_dispatch_entry_reason(0x7e2000, 3), "compiled_entry_available_check_policy");
  EXPECT_STREQ(cpu_dispatch_entry_reason(0x7e3000, 3), "ram_guard_missing");
  s_body_runs = 0;
  cpu_dispatch_pc(&g_cpu, 0x7e2000, 0x1f0);
  EXPECT_EQ(s_body_runs, 1) << "matching bytes run the body";

  g_ram[0x2010] ^= 0xff;  // the game rewrote its routine
  EXPECT_STREQ(cpu_dispatch_entry_reason(0x7e2000, 3), "ram_guard_mismatch");
  testing::internal::CaptureStderr();
  // The refusals are reported with a running number, but not each one is printed: of these four,
  // the 1st, 2nd and 4th appear, which makes three lines.
  for (int i = 0; i < 4; i++) cpu_dispatch_pc(&g_cpu, 0x7e2000, 0x1f0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s_body_runs, 1) << "a stale routine runs on the interpreter";
  EXPECT_EQ(CountOf(err, "[ram-guard] $7E2000 live WRAM bytes no longer match"), 3) << err;
  EXPECT_NE(err.find("[x1]\n"), std::string::npos);
  EXPECT_NE(err.find("[x2]\n"), std::string::npos);
  EXPECT_EQ(err.find("[x3]"), std::string::npos) << "the 3rd refusal is not told";
  EXPECT_NE(err.find("[x4]\n"), std::string::npos);

  testing::internal::CaptureStderr();
  cpu_dispatch_pc(&g_cpu, 0x7e3000, 0x1f0);
  err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(s_body_runs, 1);
  EXPECT_NE(err.find("[ram-guard] $7E3000 has an AOT body but no guard record"), std::string::npos) << err;
}

TEST_F(BusTest, TheSetupTablesHoldOnlyTheirEndRows) {
  // The count is 0, yet row 0 exists and holds the end marker, so a lookup that walks to the
  // marker needs no special case for an empty table.
  EXPECT_EQ(g_dispatch_table_count, 0u);
  EXPECT_EQ(g_dispatch_table[0].pc, 0xffffffffu);
  EXPECT_EQ(g_ram_routine_guard_count, 1u);
  EXPECT_EQ(g_ram_routine_guards[0].pc, 0xffffffffu);
  for (uint32_t target : {0x008000u, 0x808000u, 0x7e2000u, 0xc01234u})
    for (int mx = 0; mx < 4; mx++)
      EXPECT_STREQ(cpu_dispatch_entry_reason(target, mx), "missing_entry") << std::hex << target << " mx " << mx;

  uint64_t runs0, misses0, runs1, misses1;
  cpu_dispatch_found_totals(&runs0, &misses0);
  g_cpu.S = 0x1f0;
  // The third argument is the stack pointer the caller expects afterwards. S starts at $1F0 and a
  // miss moves it to $1F3.
  EXPECT_EQ(cpu_dispatch_pc(&g_cpu, 0x008000, 0x1f3), 0u);
  EXPECT_EQ(g_cpu.S, 0x1f3) << "no entry: S as the caller expects";
  EXPECT_EQ(cpu_dispatch_call_pc(&g_cpu, 0x008000, 0x00c123), 0u);
  EXPECT_EQ(g_cpu.S, 0x1f3) << "the interpreter floor leaves the call balanced";
  // The call is over and S is back at $1F3, but the popped bytes are still in memory. From site
  // $C123 the pushed address is $C125.
  EXPECT_EQ(g_ram[0x1f3], 0xc1);
  EXPECT_EQ(g_ram[0x1f2], 0x25) << "JSR pushes site + 2, high byte first";
  EXPECT_EQ(cpu_dispatch_pc_paired(&g_cpu, 0x008000, 3), 0u);
  EXPECT_EQ(cpu_dispatch_has_entry(&g_cpu, 0x008000), 0);
  cpu_dispatch_found_totals(&runs1, &misses1);
  EXPECT_EQ(runs1, runs0);
  // The three dispatches each count one miss. cpu_dispatch_has_entry only asks and adds nothing.
  EXPECT_EQ(misses1 - misses0, 3u);
}

TEST_F(BusTest, ACallPushesItsReturnAddressBeforeTheBodyRuns) {
  RamRoutineGuard guards[] = {{DISPATCH_END_PC, 0, 0}};
  cpu_select_program(kTable, 4, guards, 1);
  g_cpu.S = 0x01f0;
  s_body_runs = 0;
  // The site is chosen so that adding 2 carries into the high byte: $C0FE + 2 = $C100, pushed as
  // $C1 and then $00.
  cpu_dispatch_call_pc(&g_cpu, 0x008000, 0x00c0fe);
  EXPECT_EQ(s_body_runs, 1);
  // Two bytes below $01F0, so the push was complete when the body started. host_return_valid
  // carries the size of that return frame, here 2, and 3 when the caller passes 3 below.
  EXPECT_EQ(s_body_s, 0x01ee);
  EXPECT_EQ(s_body_hrv, 2);
  EXPECT_EQ(g_ram[0x01f0], 0xc1);
  EXPECT_EQ(g_ram[0x01ef], 0x00);
  cpu_dispatch_call_pc_pushed(&g_cpu, 0x008000, 0x00c0fe, 3, nullptr);
  EXPECT_EQ(s_body_hrv, 3);
}

TEST_F(BusTest, RomMappingMatchesOnlyTheBytesItNames) {
  EXPECT_EQ(cpu_aot_rom_mapping_matches(0x808000, 0x0000, 4), 1);
  // $01:FFFF is the last byte of LoROM bank 1: $8000 + $7FFF = $0FFFF. One byte fits, but a second
  // would leave the ROM half of the bank.
  EXPECT_EQ(cpu_aot_rom_mapping_matches(0x01ffff, 0x0ffff, 1), 1);
  EXPECT_EQ(cpu_aot_rom_mapping_matches(0x01ffff, 0x0ffff, 2), 0) << "wraps to $01:0000, which is work RAM";
  EXPECT_EQ(cpu_aot_rom_mapping_matches(0x008000, 0x0001, 1), 0);
  EXPECT_EQ(cpu_aot_rom_mapping_matches(0x008000, 0x0000, 5), 0);
  // $83:FFFE is offset 3 * $8000 + $7FFE = $1FFFE. Three bytes would end at $20001, one past a 128
  // KiB image.
  EXPECT_EQ(cpu_aot_rom_mapping_matches(0x83fffe, 0x1fffe, 3), 0) << "runs past the ROM";
}

TEST_F(BusTest, UnreachableCountsWithoutTouchingWorkRam) {
  g_ram[0x1ffff] = 0;
  // The count belongs to the whole process, so only its growth is checked.
  uint64_t before = cpu_unreachable_count();
  testing::internal::CaptureStdout();
  EXPECT_EQ(Unreachable(), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "Unreachable!\n");
  EXPECT_EQ(cpu_unreachable_count(), before + 1);
  EXPECT_EQ(g_ram[0x1ffff], 0);
}

// The switches are read once per process: the case runs in a fresh one.
TEST_F(BusTest, AnAddressRangeWriteLogAndItsHalt) {
  // In this style the child starts the test binary again instead of only forking, so it has not
  // read the switches yet when setenv runs.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string path = testing::TempDir() + "quillfen_wlog_addr.txt";
  EXPECT_EXIT(
      {
        setenv("QUILLFEN_WLOG_ADDR", ("1000:10ff:" + path).c_str(), 1);
        setenv("QUILLFEN_WLOG_ADDR_HALT", "1010:80", 1);
        cpu_write8(&g_cpu, 0x7e, 0x1000, 0x12);
        cpu_write16(&g_cpu, 0x00, 0x1002, 0x3456);
        cpu_write8(&g_cpu, 0x7e, 0x2000, 0x99);  // outside the range
        cpu_write8(&g_cpu, 0x7e, 0x1010, 0x7f);  // below the halt value
        cpu_write8(&g_cpu, 0x7f, 0x1010, 0x80);  // another work-RAM offset
        char text[512] = {};
        FILE *f = fopen(path.c_str(), "r");
        if (f) {
          // The log is read before the write that ends the process. Four of the five writes are in
          // it: $7E:2000 is out of range, while $7F:1010 is logged without halting, since the halt
          // watches g_ram[$1010] only. Reading one byte less than the buffer keeps the text
          // terminated.
          fread(text, 1, sizeof(text) - 1, f);
          fclose(f);
        }
        fputs(text, stderr);
        cpu_write8(&g_cpu, 0x00, 0x1010, 0x80);
        _exit(0);
      },
      testing::ExitedWithCode(42),
      "^f0      7E:1000=12 w1 \\(none\\)\n"
      "f0      00:1002=3456 w2 \\(none\\)\n"
      "f0      7E:1010=7F w1 \\(none\\)\n"
      "f0      7F:1010=80 w1 \\(none\\)\n"
      "\\[wlog_addr\\] HALT: write of 80 to g_ram\\[1010\\] at frame=0 func=\\(none\\) IPC=000000 -- exiting");
}

// ---------------------------------------------------------------------------
// Call stack and DRAM refresh
// ---------------------------------------------------------------------------

TEST_F(BusTest, ReturnsResolveThroughTheCallStack) {
  WatchdogFrameStart();
  struct Entry {
    uint16_t s;
    uint8_t frame;
  };
  // Each push records S and the frame size at entry. Their sum is the S after that routine
  // returns: $01F0 + 2 = $01F2, $01EC + 3 = $01EF and $01E8 + 2 = $01EA.
  for (Entry e : {Entry{0x01f0, 2}, Entry{0x01ec, 3}, Entry{0x01e8, 2}}) {
    g_cpu.S = e.s;
    g_cpu.host_return_valid = e.frame;
    RecompStackPush("routine");
  }
  struct Case {
    uint16_t s;
    int skip;
  };
  // The result is how many levels above the top the matching frame lies. $01EA belongs to the top
  // routine itself and gives -1, the same answer as an S that no frame explains.
  for (Case c : {Case{0x01f2, 2}, Case{0x01ef, 1}, Case{0x01ea, -1}, Case{0x1234, -1}})
    EXPECT_EQ(cpu_resolve_post_return_skip(c.s), c.skip) << std::hex << c.s;
  // This lookup goes by the S at entry, without adding the frame size.
  EXPECT_EQ(cpu_resolve_ancestor_skip(0x01f0), 2);

  // With the three frames above, this makes 70 pushes. The depth stops at 64, but the name of the
  // current routine still follows the last push.
  for (int i = 3; i < 70; i++) RecompStackPush(i == 69 ? "last" : "deeper");
  EXPECT_EQ(g_recomp_stack_top, 64) << "the 65th push is not recorded";
  EXPECT_STREQ(g_last_recomp_func, "last");
  RecompStackPop();
  EXPECT_EQ(g_recomp_stack_top, 63);
  EXPECT_STREQ(g_last_recomp_func, "deeper");
  WatchdogFrameStart();
  EXPECT_EQ(g_recomp_stack_top, 0) << "every frame starts with an empty stack";
}

TEST_F(BusTest, AnAbandonedDispatchRestoresTheStack) {
  testing::internal::CaptureStderr();
  g_cpu.S = 0x100;
  cpu_unresolved_abandon_balanced(&g_cpu, 0x12abcd, 0x01e0, 1);
  EXPECT_EQ(g_cpu.S, 0x01e0) << "a legacy frame of unknown size restores the entry S";
  cpu_unresolved_abandon_balanced(&g_cpu, 0x12abcd, 0x01e0, 1);
  // A known frame size is added to the entry S: $01E0 + 3 = $01E3.
  cpu_unresolved_abandon_balanced(&g_cpu, 0x12abce, 0x01e0, 3);
  EXPECT_EQ(g_cpu.S, 0x01e3);
  std::string err = testing::internal::GetCapturedStderr();
  // At most one, because the notice may already have been printed earlier in the same process.
  EXPECT_LE(CountOf(err, "[abandon_balanced] LEGACY hrv==1"), 1) << err;
  EXPECT_EQ(CountOf(err, "[unresolved-abandon] first hit site=$12ABCD"), 1) << err;
}

TEST_F(BusTest, DramRefreshChargesFortyClocksPerLine) {
  snes_refresh_state_set(0, 1000);
  // Two whole lines of 1364 clocks have passed, so the charge is 2 * 40 = 80.
  g_cpu.master_clock = 1000 + 2728;
  snes_refresh_charge();
  EXPECT_EQ(g_cpu.master_clock, 1000u + 2728 + 80);
  uint64_t phase, upto;
  snes_refresh_state_get(&phase, &upto);
  // The phase stays 0 because the 80 clocks just added do not count towards the next line.
  EXPECT_EQ(phase, 0u);
  EXPECT_EQ(upto, g_cpu.master_clock);

  // About 73 lines, which would cost 2920 clocks if snes_refresh_exempt did not move the mark past
  // them.
  g_cpu.master_clock += 100000;
  snes_refresh_exempt();
  uint64_t before = g_cpu.master_clock;
  snes_refresh_charge();
  EXPECT_EQ(g_cpu.master_clock, before) << "an exempted stretch is not charged";

  // This is 5588308 clocks, or 4097 lines of 1364. A gap this long is taken as a break in time and
  // nothing is charged.
  g_cpu.master_clock += 0x554554;  // a jump, such as a loaded state
  before = g_cpu.master_clock;
  snes_refresh_charge();
  EXPECT_EQ(g_cpu.master_clock, before);
}

}  // namespace
