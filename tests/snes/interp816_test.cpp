// 65816 interpreter core: single-instruction vectors, edge cases, hand-built
// cases for instructions the vector slice lacks, and the snapshot block.
#include "runtime/state_stream.h"
#include "snes/interp816.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "runtime/common_rtl.h"
#include "support/testdata.h"

namespace {

// ---------------------------------------------------------------------------
// Flat 24-bit bus with a write log
// ---------------------------------------------------------------------------

enum class WordMode { kNone, kAccept, kDecline };

// Sparse memory plus a record of what the core did to it. The core's callbacks get a pointer to
// this struct as their user argument. Poke writes straight into mem, so set-up shows in neither
// the log nor the access count.
struct FlatBus {
  std::unordered_map<uint32_t, uint8_t> mem;
  std::vector<std::string> writes;  // "w 7e1000=12", "w16 7e1000/7e1001=1234 rmw"
  // Counts callbacks that were served: a byte access adds one and so does an accepted 16-bit
  // access. A declined word adds nothing by itself; the byte accesses that replace it do.
  int accesses = 0;
  WordMode words = WordMode::kNone;

  // Looks up without inserting, so reading an address leaves the map as it was, and an address
  // that was not set reads as 0. Peek comes through here as well, which keeps a test's own
  // inspection out of the access count.
  uint8_t Get(uint32_t a) const {
    auto it = mem.find(a);
    return it == mem.end() ? 0 : it->second;
  }
};

// The attribute makes the compiler check arguments against the format string. GCC does not accept
// it in this position on a definition, hence the separate declaration.
std::string Fmt(const char *f, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char *f, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, f);
  // Output is cut at 255 characters plus the terminator, so text built with this has to stay
  // short; longer messages are joined from several calls.
  vsnprintf(buf, sizeof buf, f, ap);
  va_end(ap);
  return buf;
}

uint8_t BusRead(void *u, uint32_t a) {
  auto *b = static_cast<FlatBus *>(u);
  b->accesses++;
  // The core has to wrap addresses to 24 bits before it calls the bus. EXPECT only records the
  // failure, so the access still completes and the step can finish.
  EXPECT_LT(a, 0x1000000u);
  return b->Get(a);
}

void BusWrite(void *u, uint32_t a, uint8_t v) {
  auto *b = static_cast<FlatBus *>(u);
  b->accesses++;
  EXPECT_LT(a, 0x1000000u);
  b->mem[a] = v;
  // Hand cases compare these strings literally, so the six lower-case address digits and two value
  // digits are part of the contract, as in "w 7e1001=01".
  b->writes.push_back(Fmt("w %06x=%02x", a, v));
}

// Returning false declines the access before anything is counted or *v is touched, and the core
// then has to make two byte reads. Both addresses are passed because hi need not be lo + 1 when an
// access wraps. With $34 at lo and $12 at hi the result is $1234.
bool BusReadWord(void *u, uint32_t lo, uint32_t hi, uint16_t *v) {
  auto *b = static_cast<FlatBus *>(u);
  if (b->words != WordMode::kAccept) return false;
  b->accesses++;
  *v = (uint16_t)(b->Get(lo) | b->Get(hi) << 8);
  return true;
}

// Mirrors BusReadWord for stores. The rmw flag does not change what lands in memory; it goes into
// the log, so a case can tell a read-modify-write store from a plain one.
bool BusWriteWord(void *u, uint32_t lo, uint32_t hi, uint16_t v, bool rmw) {
  auto *b = static_cast<FlatBus *>(u);
  if (b->words != WordMode::kAccept) return false;
  b->accesses++;
  b->mem[lo] = (uint8_t)v;
  b->mem[hi] = (uint8_t)(v >> 8);
  b->writes.push_back(Fmt("w16 %06x/%06x=%04x%s", lo, hi, v, rmw ? " rmw" : ""));
  return true;
}

// A core created through the public constructor over a FlatBus.
struct TestCore {
  FlatBus bus;
  Interp816 *core;

  explicit TestCore(WordMode words = WordMode::kNone) {
    // The core is given the address of the bus member, so the bus must stay where it is for the
    // life of the core. The destructor body frees the core before the members are destroyed, which
    // keeps that order right.
    core = interp816_init(&bus, BusRead, BusWrite);
    bus.words = words;
    // With kNone the word callbacks stay as interp816_init left them. With kDecline they are
    // installed but refuse, which exercises the core's fallback from a word to two bytes.
    if (words != WordMode::kNone) {
      core->read_word = BusReadWord;
      core->write_word = BusWriteWord;
    }
  }
  ~TestCore() { interp816_free(core); }
  // A copy would share the core pointer, free it twice, and leave callbacks working on the other
  // object's bus.
  TestCore(const TestCore &) = delete;
  TestCore &operator=(const TestCore &) = delete;

  Interp816Regs &r() { return core->regs; }
  // Stores consecutive bytes from a, counting up in 32 bits with no wrap at a bank edge.
  void Poke(uint32_t a, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) bus.mem[a++] = b;
  }
  uint8_t Peek(uint32_t a) const { return bus.Get(a); }
  // Returns the cycles of one step. A step is one instruction, one byte of a block move, one
  // interrupt entry, or a single idle cycle while the core is waiting or stopped.
  int Step() { return interp816_runOpcode(core); }
};

// Builds the status byte with C in bit 0 up to N in bit 7. The flag fields must hold 0 or 1, since
// a larger value would spill into its neighbours. With I, X and M set the result is $04 + $10 +
// $20 = $34.
uint8_t PackP(const Interp816Regs &r) {
  return (uint8_t)(r.c | r.z << 1 | r.i << 2 | r.d << 3 | r.xf << 4 | r.mf << 5 | r.v << 6 | r.n << 7);
}

// The inverse of PackP. It sets the flags and nothing else: it neither forces M and X when E is
// set nor clears the index high bytes, so the caller must supply consistent registers.
void UnpackP(Interp816Regs &r, uint8_t p) {
  r.c = p & 1;
  r.z = (p >> 1) & 1;
  r.i = (p >> 2) & 1;
  r.d = (p >> 3) & 1;
  r.xf = (p >> 4) & 1;
  r.mf = (p >> 5) & 1;
  r.v = (p >> 6) & 1;
  r.n = (p >> 7) & 1;
}

// ---------------------------------------------------------------------------
// Single-instruction vectors
// ---------------------------------------------------------------------------

struct VecRegs {
  // Held as 32-bit values so that bank and offset can be combined without casts. ParseRegs fills
  // the fields by position, so the two orders must match.
  uint32_t pc, s, p, a, x, y, dbr, d, pbr, e;
};

struct VecCycle {
  uint32_t addr;
  int value;  // -1: nothing driven
  std::string pins;
  // Demands 'd' in the first place and '-' in the second, so a cycle marked in both places is not
  // taken as a plain data access. The length test comes first and guards the indexing.
  bool Data() const { return pins.size() == 8 && pins[0] == 'd' && pins[1] == '-'; }
  bool Write() const { return pins.size() == 8 && pins[3] == 'w'; }
};

// One parsed vector. init, fin and expect_cycles start as the hardware's values, adjusted only for
// state the processor cannot hold, and a departure may then rewrite them. RunVector loads init and
// init_ram and compares against fin, fin_ram and expect_cycles; cycles serves the departures,
// which need to see individual bus accesses.
struct VecCase {
  std::string name;
  uint8_t op = 0;
  bool emu = false;
  VecRegs init{}, fin{};
  std::map<uint32_t, uint8_t> init_ram, fin_ram;
  std::vector<VecCycle> cycles;
  int expect_cycles = 0;
};

VecRegs ParseRegs(const nlohmann::json &j) {
  // at() throws on a missing key, so a malformed vector stops the run instead of passing with a
  // zero register.
  auto u = [&](const char *k) { return j.at(k).get<uint32_t>(); };
  return {u("pc"), u("s"), u("p"), u("a"), u("x"), u("y"), u("dbr"), u("d"), u("pbr"), u("e")};
}

VecCase ParseCase(const std::string &line) {
  auto j = nlohmann::json::parse(line);
  VecCase c;
  c.name = j["name"].get<std::string>();
  c.init = ParseRegs(j["initial"]);
  c.fin = ParseRegs(j["final"]);
  // RAM is a list of [address, value] pairs; if an address occurs twice, the later value wins.
  for (auto &kv : j["initial"]["ram"]) c.init_ram[kv[0].get<uint32_t>()] = kv[1].get<uint8_t>();
  for (auto &kv : j["final"]["ram"]) c.fin_ram[kv[0].get<uint32_t>()] = kv[1].get<uint8_t>();
  for (auto &cy : j["cycles"])
    c.cycles.push_back({cy[0].is_null() ? 0u : cy[0].get<uint32_t>(), cy[1].is_null() ? -1 : cy[1].get<int>(),
                        cy[2].get<std::string>()});
  // Taken from the length of the hardware's bus trace, so idle cycles count too. Departures lower
  // or replace this number and leave the trace alone.
  c.expect_cycles = (int)c.cycles.size();
  c.emu = c.init.e != 0;
  // The opcode sits at PB:PC, that is bank << 16 | offset. If the vector does not list that
  // address, 0 is used, which matches what FlatBus returns to the core.
  auto op = c.init_ram.find(c.init.pbr << 16 | c.init.pc);
  c.op = op == c.init_ram.end() ? 0 : op->second;
  // The vectors start emulation-mode cases with arbitrary S high bytes, which
  // the processor cannot hold: E = 1 pins S to page 1 (every final S is $01xx,
  // and TSC in the vectors reads $01xx). Hold S, and the index high bytes that
  // X = 1 clears, the way the hardware does before the instruction runs.
  if (c.emu) c.init.s = 0x100 | (c.init.s & 0xff);
  if (c.emu || (c.init.p & 0x10)) {
    c.init.x &= 0xff;
    c.init.y &= 0xff;
  }
  return c;
}

// -- Deliberate departures from the processor --------------------------------
//
// Each entry rewrites the hardware's expected outcome into the core's for the
// cases it applies to, touching only the fields that differ; the rewritten
// case is then compared in full. adjust returns false when the case cannot be
// expressed on the flat bus; it is then skipped and counted.

bool IsStackOp816(uint8_t op) {
  // The older stack instructions, such as PHA and JSR abs, are absent because the hardware keeps
  // those in page 1 in emulation mode. PHB and PHK push a single byte at S itself, so once
  // ParseCase has pinned S they yield no stray cycle.
  switch (op) {
    case 0x0b: case 0x2b: case 0x8b: case 0xab: case 0x4b:  // PHD PLD PHB PLB PHK
    case 0xf4: case 0xd4: case 0x62:                        // PEA PEI PER
    case 0x22: case 0x6b: case 0xfc:                        // JSL RTL JSR (a,x)
      return true;
    default:
      return false;
  }
}
// PLD, PLB and RTL read the stack; the other opcodes in IsStackOp816 write it. StrayStackCycles
// uses this to choose the direction of access that belongs to the stack.
bool IsPull816(uint8_t op) { return op == 0x2b || op == 0xab || op == 0x6b; }
// Looks at the two neighbours of page 1 in bank 0. A push that runs below $0100 lands at $00FF,
// and a pull that runs above $01FF lands at $0200.
bool OutsidePage1(uint32_t a) { return a < 0x10000 && ((a >> 8) == 0x00 || (a >> 8) == 0x02); }
// Keeps the low byte and forces page 1, so $00FF becomes $01FF and $0200 becomes $0100.
uint32_t Page1(uint32_t a) { return 0x100 | (a & 0xff); }

// Stack cycles of a 65816-only stack instruction that leave page 1.
std::vector<VecCycle> StrayStackCycles(const VecCase &c) {
  // For a push only writes qualify, and for a pull only reads. Without that test the direct-page
  // reads of PEI could pass for stack accesses. PEA with S = $0100 writes $0100 and then $00FF,
  // and only the second is returned.
  std::vector<VecCycle> out;
  for (const VecCycle &cy : c.cycles)
    if (cy.Data() && OutsidePage1(cy.addr) && cy.Write() != IsPull816(c.op)) out.push_back(cy);
  return out;
}

// $80 is BRA, and the mask picks the eight conditional branches $10, $30, $50 and so on up to $F0.
// BRL ($82) does not match.
bool IsBranch(uint8_t op) { return op == 0x80 || (op & 0x1f) == 0x10; }

// Takes back a write that the hardware made and the core does not. If the starting value is known,
// it becomes the expected one; otherwise the address leaves fin_ram and is no longer compared.
void ExpectRamRestored(VecCase &c, uint32_t a) {
  auto it = c.init_ram.find(a);
  if (it != c.init_ram.end()) c.fin_ram[a] = it->second;
  else c.fin_ram.erase(a);
}

// applies only inspects the case, while adjust edits it in place. They are plain function
// pointers, so the lambdas in the table cannot capture anything. The what text appears in the
// closing report.
struct Departure {
  const char *what;
  bool (*applies)(const VecCase &);
  bool (*adjust)(VecCase &);
};

// The opcode sets of the entries do not overlap, so at most one entry applies to a given case.
// Keep that in mind when adding one: adjust functions run in table order, and a second match would
// see values the first had already changed.
const Departure kDepartures[] = {
    {"TCS/TXS in emulation mode: core copies all 16 bits into S (hardware forces page 1)",
     [](const VecCase &c) { return c.emu && (c.op == 0x1b || c.op == 0x9a); },
     [](VecCase &c) {
       // TCS takes A and TXS takes X. ParseCase has already cut X to its low byte in emulation
       // mode, so TXS expects S = $00xx, whereas TCS can expect any 16-bit value.
       c.fin.s = c.op == 0x1b ? c.init.a : c.init.x;
       return true;
     }},
    {"65816-only stack instructions in emulation mode (PHD PLD PLB PEA PEI PER JSL RTL JSR (a,x)): "
     "core keeps stack bytes in page 1 where hardware lets them leave it",
     [](const VecCase &c) { return c.emu && IsStackOp816(c.op) && !StrayStackCycles(c).empty(); },
     [](VecCase &c) {
       // Each stray cycle is moved to its page 1 mirror. For a push, the hardware's byte at $00FF
       // is withdrawn and the same byte is expected at $01FF. For a pull, the byte found at $0200
       // is planted at $0100 before the run.
       for (const VecCycle &cy : StrayStackCycles(c)) {
         uint32_t mirror = Page1(cy.addr);
         if (cy.Write()) {
           ExpectRamRestored(c, cy.addr);
           c.fin_ram[mirror] = (uint8_t)cy.value;
         } else {
           // Present the pulled byte where the core reads it.
           if (c.init_ram.count(mirror)) return false;
           // Prefers the starting memory and falls back on the value seen on the bus. If the
           // mirror already holds a byte that the case needs, the entry gives up above; the case
           // may be half rewritten by then, but the caller does not run it.
           c.init_ram[mirror] = c.init_ram.count(cy.addr) ? c.init_ram[cy.addr] : (uint8_t)cy.value;
         }
       }
       c.fin.s = Page1(c.fin.s);  // same low byte either way
       return true;
     }},
    {"COP in emulation mode: core pushes PB, takes $FFE4 and charges 8 cycles",
     [](const VecCase &c) { return c.emu && c.op == 0x02; },
     [](VecCase &c) {
       // The hardware's pushes must be withdrawn before the core's are entered. Both sequences
       // begin at the same S, so doing this afterwards would erase the new expectations.
       for (const VecCycle &cy : c.cycles)
         if (cy.Write()) ExpectRamRestored(c, cy.addr);
       // COP is two bytes long, so the return address is PC + 2, wrapped to 16 bits within the
       // bank.
       uint16_t pc = (uint16_t)(c.init.pc + 2);
       // Listed in push order: PB, PC high, PC low, then P with bits 4 and 5 set. This is the same
       // four-byte frame as in native mode.
       uint8_t pushed[4] = {(uint8_t)c.init.pbr, (uint8_t)(pc >> 8), (uint8_t)pc, (uint8_t)(c.init.p | 0x30)};
       uint32_t s = c.init.s;
       for (uint8_t b : pushed) {
         c.fin_ram[s] = b;
         // The wrap matters when S reaches the bottom of the page: $0100 - 1 is $00FF, which
         // becomes $01FF.
         s = Page1(s - 1);
       }
       c.fin.s = s;
       // An address the vector does not list counts as 0, as it does on FlatBus, so the expected
       // PC agrees with what the core will read from the vector.
       auto byte = [&](uint32_t a) { return c.init_ram.count(a) ? c.init_ram[a] : 0; };
       c.fin.pc = byte(0xffe4) | byte(0xffe5) << 8;
       c.expect_cycles = 8;
       return true;
     }},
    {"BRK in native mode: core does not charge the PB push cycle",
     [](const VecCase &c) { return !c.emu && c.op == 0x00; },
     [](VecCase &c) {
       // The hardware takes 8 cycles for a native BRK and the core reports 7; the pushed bytes and
       // registers still have to match.
       c.expect_cycles--;
       return true;
     }},
    {"RTI in native mode: core does not charge the PB pull cycle",
     [](const VecCase &c) { return !c.emu && c.op == 0x40; },
     [](VecCase &c) {
       c.expect_cycles--;
       return true;
     }},
    {"taken branch across a page in emulation mode: core charges no page penalty",
     [](const VecCase &c) {
       // next is the address after the two-byte branch. A branch that is not taken ends exactly
       // there, so the XOR is 0 and the entry does not apply. From $80FD with offset $10, next is
       // $80FF and the target is $810F, so the high bytes differ.
       uint16_t next = (uint16_t)(c.init.pc + 2);
       return c.emu && IsBranch(c.op) && ((c.fin.pc ^ next) & 0xff00) != 0;
     },
     [](VecCase &c) {
       c.expect_cycles--;
       return true;
     }},
};
// Derived from the table, so the per-departure counters in the vector test grow with it.
constexpr size_t kDepartureCount = sizeof(kDepartures) / sizeof(kDepartures[0]);

// Runs one case; returns an empty string on a match, else what differed.
std::string RunVector(const VecCase &c, WordMode words) {
  TestCore t(words);
  for (auto &kv : c.init_ram) t.bus.mem[kv.first] = kv.second;
  Interp816Regs &r = t.r();
  // Starts from a default register block, so pending interrupts and the waiting and stopped states
  // do not carry over from interp816_init into the vector.
  r = Interp816Regs{};
  r.a = (uint16_t)c.init.a;
  r.x = (uint16_t)c.init.x;
  r.y = (uint16_t)c.init.y;
  r.sp = (uint16_t)c.init.s;
  r.pc = (uint16_t)c.init.pc;
  r.dp = (uint16_t)c.init.d;
  r.pb = (uint8_t)c.init.pbr;
  r.db = (uint8_t)c.init.dbr;
  r.e = (uint8_t)c.init.e;
  UnpackP(r, (uint8_t)c.init.p);
  int cycles = t.Step();

  std::string diff;
  // Collects all mismatches instead of stopping at the first, so one line shows the whole
  // difference. Numbers are printed in hexadecimal, cycles included: "want A" means ten cycles.
  auto check = [&](const char *field, uint32_t want, uint32_t got) {
    if (want != got) diff += Fmt(" %s want %X got %X;", field, want, got);
  };
  check("pc", c.fin.pc, r.pc);
  check("s", c.fin.s, r.sp);
  check("p", c.fin.p, PackP(r));
  check("a", c.fin.a, r.a);
  check("x", c.fin.x, r.x);
  check("y", c.fin.y, r.y);
  check("dbr", c.fin.dbr, r.db);
  check("d", c.fin.d, r.dp);
  check("pbr", c.fin.pbr, r.pb);
  check("e", c.fin.e, r.e);
  check("cycles", (uint32_t)c.expect_cycles, (uint32_t)cycles);
  // Compares the addresses listed in fin_ram, which is why erasing an entry there removes it from
  // the check.
  for (auto &kv : c.fin_ram)
    if (t.Peek(kv.first) != kv.second) diff += Fmt(" ram[%06X] want %02X got %02X;", kv.first, kv.second, t.Peek(kv.first));
  return diff;
}

// Streams each file line by line: parse, apply departures, run, tally. A file with differences
// raises a single failure that quotes its first few cases, and the departure counts printed at the
// end show how much of the comparison was relaxed.
TEST(Interp816Vectors, EveryVectorFileMatchesOutsideStatedDepartures) {
  REQUIRE_TESTDATA("cpu65816/v1");
  std::vector<std::string> files = testdata::FilesEndingIn(testdata::Path("cpu65816/v1"), ".jsonl.gz");
  ASSERT_FALSE(files.empty()) << "no .jsonl.gz files in " << testdata::Path("cpu65816/v1");

  size_t relaxed[kDepartureCount] = {};
  size_t skipped[kDepartureCount] = {};
  size_t total = 0, passed = 0;
  for (const std::string &path : files) {
    std::string file = std::filesystem::path(path).filename().string();
    // count includes skipped cases, so the per-file figure, count minus fails, includes them too.
    // The overall passed total counts only cases that ran and matched.
    size_t count = 0, fails = 0;
    std::vector<std::string> first_fails;
    bool ok = testdata::ForEachGzLine(path, [&](const std::string &line) {
      VecCase c = ParseCase(line);
      bool skip = false;
      for (size_t i = 0; i < kDepartureCount && !skip; i++) {
        if (!kDepartures[i].applies(c)) continue;
        // adjust edits c itself, so the run below compares against the rewritten expectation.
        if (kDepartures[i].adjust(c)) {
          relaxed[i]++;
        } else {
          skipped[i]++;
          skip = true;
        }
      }
      // Alternate cases exercise the byte-only and the word-callback paths.
      WordMode words = count % 2 ? WordMode::kAccept : WordMode::kNone;
      // Counted before the skip test, so the choice of bus path depends on the line's position in
      // the file and not on how many earlier cases were skipped.
      count++;
      if (skip) return;
      std::string diff = RunVector(c, words);
      if (diff.empty()) {
        passed++;
        return;
      }
      fails++;
      // Four examples are enough to identify a broken instruction without flooding the output when
      // a whole file fails.
      if (first_fails.size() < 4) first_fails.push_back(c.name + ":" + diff);
    });
    ASSERT_TRUE(ok) << "cannot read " << path;
    total += count;
    printf("[vectors] %-16s %4zu/%zu pass\n", file.c_str(), count - fails, count);
    if (fails) {
      std::string msg;
      for (auto &f : first_fails) msg += "\n  " + f;
      ADD_FAILURE() << file << ": " << fails << " of " << count << " cases differ; first:" << msg;
    }
  }
  printf("[vectors] %zu of %zu cases pass\n", passed, total);
  for (size_t i = 0; i < kDepartureCount; i++)
    printf("[vectors] departure: %s -- relaxed %zu, skipped %zu\n", kDepartures[i].what, relaxed[i], skipped[i]);
}

// ---------------------------------------------------------------------------
// Edge cases
// ---------------------------------------------------------------------------

// Native mode, 8-bit registers, S = $01FF, PC = $00:8000.
void NativeBase(Interp816Regs &r) {
  // Replaces the whole block, including the BRK report switch and any pending interrupts, so a
  // test has to make its own settings after this call. DB, D and PB are left at their defaults.
  r = Interp816Regs{};
  r.pc = 0x8000;
  r.sp = 0x01ff;
  r.mf = r.xf = 1;
}

TEST(Interp816Edge, ResetTakesVectorAndPowerOnRegisters) {
  TestCore t;
  t.Poke(0xfffc, {0x00, 0x80});
  // Puts the core in a state that reset must undo: a non-zero A and both halt flags. The report
  // switch is turned off because reset is expected to leave that one setting alone.
  t.r().a = 0x1234;
  t.r().stopped = 1;
  t.r().waiting = 1;
  interp816_set_brk_hook_enabled(t.core, false);
  EXPECT_EQ(interp816_reset(t.core), 0x8000);
  const Interp816Regs &r = t.r();
  EXPECT_EQ(r.pc, 0x8000);
  EXPECT_EQ(r.sp, 0x0100);
  EXPECT_EQ(r.e, 1);
  EXPECT_EQ(r.a, 0);
  EXPECT_EQ(PackP(r), 0x34);  // I, X, M
  // The four flags are 0 or 1, so a zero sum shows that all of them are clear.
  EXPECT_EQ(r.stopped + r.waiting + r.irq_requested + r.nmi_requested, 0);
  EXPECT_EQ(r.brk_report, 0) << "reset keeps the BRK report switch";
}

TEST(Interp816Edge, NmiWhileWaitingEntersHandler) {
  TestCore t;
  NativeBase(t.r());
  t.Poke(0x8000, {0xcb});          // WAI
  t.Poke(0xffea, {0x00, 0x90});    // NMI vector
  EXPECT_EQ(t.Step(), 3);
  EXPECT_EQ(t.r().waiting, 1);
  // Without an interrupt a waiting core burns one cycle per step and stays where it is.
  EXPECT_EQ(t.Step(), 1);
  t.r().nmi_requested = 1;
  EXPECT_EQ(t.Step(), 8);
  EXPECT_EQ(t.r().waiting, 0);
  EXPECT_EQ(t.r().nmi_requested, 0);
  EXPECT_EQ(t.r().pc, 0x9000);
  // Four bytes were pushed from $01FF down: PB, PC high, PC low and P. The saved PC already points
  // past WAI, so returning from the handler does not wait again.
  EXPECT_EQ(t.r().sp, 0x01fb);
  EXPECT_EQ(t.Peek(0x01fe), 0x80);  // PC after WAI: $8001
  EXPECT_EQ(t.Peek(0x01fd), 0x01);
}

TEST(Interp816Edge, MaskedIrqEndsWaitAndStaysRequested) {
  TestCore t;
  NativeBase(t.r());
  t.r().i = 1;
  t.Poke(0x8000, {0xcb, 0xe8});  // WAI; INX
  t.Step();
  t.r().irq_requested = 1;
  EXPECT_EQ(t.Step(), 2);
  EXPECT_EQ(t.r().x, 1);
  EXPECT_EQ(t.r().pc, 0x8002);
  EXPECT_EQ(t.r().waiting, 0);
  EXPECT_EQ(t.r().irq_requested, 1);
}

TEST(Interp816Edge, IrqPushesProgramBankAndTakesNativeVectorInBothModes) {
  for (int emu = 0; emu < 2; emu++) {
    SCOPED_TRACE(emu ? "emulation" : "native");
    TestCore t;
    NativeBase(t.r());
    t.r().e = (uint8_t)emu;
    t.r().pb = 0x12;
    t.r().pc = 0x3456;
    t.r().d = 1;
    t.r().irq_requested = 1;
    t.Poke(0xffee, {0x00, 0xa0});
    EXPECT_EQ(t.Step(), 8);
    EXPECT_EQ(t.r().pc, 0xa000);
    EXPECT_EQ(t.r().pb, 0);
    EXPECT_EQ(t.r().i, 1);
    EXPECT_EQ(t.r().d, 0);
    EXPECT_EQ(t.r().irq_requested, 0);
    EXPECT_EQ(t.r().sp, 0x01fb);
    EXPECT_EQ(t.Peek(0x01ff), 0x12);
    EXPECT_EQ(t.Peek(0x01fe), 0x34);
    EXPECT_EQ(t.Peek(0x01fd), 0x56);
    EXPECT_EQ(t.Peek(0x01fc), 0x38);  // P: D, X, M
  }
}

TEST(Interp816Edge, StoppedCoreNeverTouchesTheBus) {
  TestCore t;
  NativeBase(t.r());
  t.Poke(0x8000, {0xdb});  // STP
  EXPECT_EQ(t.Step(), 3);
  // Sampled after STP has been fetched, so any later bus access by the halted core shows up,
  // including an attempt to enter one of the two pending interrupts.
  int before = t.bus.accesses;
  t.r().nmi_requested = 1;
  t.r().irq_requested = 1;
  for (int i = 0; i < 4; i++) EXPECT_EQ(t.Step(), 1);
  EXPECT_EQ(t.bus.accesses, before);
  EXPECT_EQ(t.r().pc, 0x8001);
}

// A holds the byte count minus one. Each step moves one byte and leaves PC on the instruction
// until A has gone from 2 through 1 and 0 to $FFFF, so three steps of 7 cycles are needed before
// PC reaches $8003.
TEST(Interp816Edge, MvnWithA2MovesThreeBytes) {
  TestCore t;
  NativeBase(t.r());
  t.r().mf = 1;  // the count is 16-bit whatever M says
  t.r().a = 2;
  t.r().x = 0x10;
  t.r().y = 0x20;
  t.Poke(0x8000, {0x54, 0x7e, 0x7f});  // MVN $7E, $7F (destination, source)
  t.Poke(0x7f0010, {0xaa, 0xbb, 0xcc, 0xdd});
  int runs = 0;
  // The limit of ten keeps a core that fails to leave the instruction from hanging the test.
  do {
    EXPECT_EQ(t.Step(), 7);
    runs++;
  } while (t.r().pc == 0x8000 && runs < 10);
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(t.r().a, 0xffff);
  EXPECT_EQ(t.r().pc, 0x8003);
  EXPECT_EQ(t.r().db, 0x7e);
  EXPECT_EQ(t.r().x, 0x13);
  EXPECT_EQ(t.r().y, 0x23);
  EXPECT_EQ(t.Peek(0x7e0020), 0xaa);
  EXPECT_EQ(t.Peek(0x7e0022), 0xcc);
  EXPECT_EQ(t.Peek(0x7e0023), 0x00) << "a fourth byte moved";
}

TEST(Interp816Edge, DecimalAdc8Bit) {
  TestCore t;
  NativeBase(t.r());
  t.r().d = 1;
  t.r().a = 0x58;
  t.Poke(0x8000, {0x69, 0x46});  // ADC #$46
  EXPECT_EQ(t.Step(), 2);
  // In decimal, 58 + 46 = 104, so A keeps 04 and the hundred goes to carry. A binary add would
  // give $9E.
  EXPECT_EQ(t.r().a, 0x04);
  EXPECT_EQ(t.r().c, 1);
}

TEST(Interp816Edge, BrkInEmulationModePushesPcAndBFlag) {
  TestCore t;
  NativeBase(t.r());
  interp816_set_brk_hook_enabled(t.core, false);
  t.r().e = 1;
  t.r().pb = 0;
  t.r().pc = 0x8000;
  t.r().c = 1;
  t.Poke(0x8000, {0x00, 0xee});
  t.Poke(0xfffe, {0x00, 0xc0});
  t.Poke(0xffe6, {0x00, 0xd0});  // native vector, not taken
  // Emulation mode pushes three bytes without PB, so S drops from $01FF to $01FC. The saved
  // address is $8002, past the byte that follows the opcode.
  EXPECT_EQ(t.Step(), 7);
  EXPECT_EQ(t.r().pc, 0xc000);
  EXPECT_EQ(t.r().sp, 0x01fc);
  EXPECT_EQ(t.Peek(0x01ff), 0x80);
  EXPECT_EQ(t.Peek(0x01fe), 0x02);
  EXPECT_EQ(t.Peek(0x01fd), 0x31);  // C, B, bit 5
  EXPECT_EQ(t.r().i, 1);
}

TEST(Interp816Edge, BrkReportStopsAfterEightLines) {
  TestCore t;
  t.Poke(0x8000, {0x00, 0x00});
  t.Poke(0xffe6, {0x00, 0x80});  // BRK loops on itself
  NativeBase(t.r());
  interp816_set_brk_hook_enabled(t.core, false);
  testing::internal::CaptureStderr();
  // With the report off the BRK still executes and jumps through $FFE6 back to $8000, so the loop
  // below starts from the same place.
  t.Step();
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "switch off";

  interp816_set_brk_hook_enabled(t.core, true);
  interp816_set_brk_hook_enabled(nullptr, true);  // ignored
  std::vector<std::string> lines;
  for (int i = 0; i < 9; i++) {
    // Each BRK pushes four bytes and the message prints S, so S is put back to keep all the lines
    // identical.
    t.r().sp = 0x01ff;
    testing::internal::CaptureStderr();
    t.Step();
    lines.push_back(testing::internal::GetCapturedStderr());
  }
  // Earlier BRKs in this process may already have used part of the allowance.
  const std::string expected =
      "[brk] architectural BRK at $00:8000 (m=1 x=1 e=0 sp=$01FF) -- vectoring; a guest that reaches BRK is off "
      "the rails\n";
  // The allowance is shared by the whole process, so the test cannot demand exactly eight lines.
  // It accepts a run of correct lines, at most eight, followed by silence.
  size_t printed = 0;
  while (printed < lines.size() && !lines[printed].empty()) {
    EXPECT_EQ(lines[printed], expected);
    printed++;
  }
  EXPECT_LE(printed, 8u);
  for (size_t i = printed; i < lines.size(); i++) EXPECT_EQ(lines[i], "") << "BRK " << i + 1;
  EXPECT_EQ(lines[8], "") << "the ninth BRK prints nothing";
}

// ---------------------------------------------------------------------------
// Hand-built cases for instructions the vector slice does not reach
// ---------------------------------------------------------------------------

struct MemInit {
  // A run of consecutive bytes from addr. The same type describes starting memory and expected
  // memory.
  uint32_t addr;
  std::vector<uint8_t> bytes;
};

struct RegWant {
  const char *reg;  // A X Y S PC D PB DB P E
  uint32_t value;
};

// A case lists only the registers and memory it cares about, and whatever is not listed goes
// unchecked. The last two fields have defaults, so most entries can leave them out.
struct HandCase {
  const char *name;
  std::vector<MemInit> mem;  // code at $00:8000 unless setup moves PB:PC
  std::function<void(Interp816Regs &)> setup;
  int steps;
  int cycles;  // sum over the steps
  std::vector<RegWant> regs;
  std::vector<MemInit> want_mem;
  WordMode words = WordMode::kNone;
  // An empty list means that the log is not compared. When given, it must match in full, order
  // included.
  std::vector<std::string> writes = {};  // write log, when given
};

// A misspelt register name in the table raises a failure; the 0 that follows only lets the test
// carry on.
uint32_t RegValue(const Interp816Regs &r, const std::string &n) {
  if (n == "A") return r.a;
  if (n == "X") return r.x;
  if (n == "Y") return r.y;
  if (n == "S") return r.sp;
  if (n == "PC") return r.pc;
  if (n == "D") return r.dp;
  if (n == "PB") return r.pb;
  if (n == "DB") return r.db;
  if (n == "P") return PackP(r);
  if (n == "E") return r.e;
  ADD_FAILURE() << "unknown register " << n;
  return 0;
}

// Expected P values include the base flags: NativeBase sets M and X ($30), and clearing M leaves
// $10. Bytes such as $99 or $EE are decoys, placed where a wrong wrap or bank would read. In the
// (dp),Y case, pointer $10F0 plus Y = $20 gives $1110, a page crossing that costs one cycle with
// an 8-bit index. The declined word cases fix the byte order: a read-modify-write stores the high
// byte first, a plain store the low byte first.
const HandCase kHandCases[] = {
    {"INC abs 16-bit: one word RMW write",
     {{0x8000, {0xee, 0x00, 0x10}}, {0x7e1000, {0xff, 0x00}}},
     [](Interp816Regs &r) { r.mf = 0; r.db = 0x7e; },
     1, 8, {{"P", 0x10}}, {{0x7e1000, {0x00, 0x01}}}, WordMode::kAccept,
     {"w16 7e1000/7e1001=0100 rmw"}},
    {"INC abs 16-bit: declined word write falls back high byte first",
     {{0x8000, {0xee, 0x00, 0x10}}, {0x7e1000, {0xff, 0x00}}},
     [](Interp816Regs &r) { r.mf = 0; r.db = 0x7e; },
     1, 8, {}, {{0x7e1000, {0x00, 0x01}}}, WordMode::kDecline,
     {"w 7e1001=01", "w 7e1000=00"}},
    {"STA abs 16-bit: plain word store",
     {{0x8000, {0x8d, 0x00, 0x10}}},
     [](Interp816Regs &r) { r.mf = 0; r.db = 0x7e; r.a = 0xbeef; },
     1, 5, {}, {{0x7e1000, {0xef, 0xbe}}}, WordMode::kAccept, {"w16 7e1000/7e1001=beef"}},
    {"STA abs 16-bit: byte fallback low byte first",
     {{0x8000, {0x8d, 0x00, 0x10}}},
     [](Interp816Regs &r) { r.mf = 0; r.db = 0x7e; r.a = 0xbeef; },
     1, 5, {}, {{0x7e1000, {0xef, 0xbe}}}, WordMode::kDecline, {"w 7e1000=ef", "w 7e1001=be"}},
    {"STA abs,X 16-bit carries into the next bank, no index extra",
     {{0x8000, {0x9d, 0xf0, 0xff}}},
     [](Interp816Regs &r) { r.mf = 0; r.xf = 0; r.db = 0x7e; r.x = 0x0010; r.a = 0x1234; },
     1, 6, {}, {{0x7f0000, {0x34, 0x12}}}},
    {"TSB abs 16-bit sets Z from A AND memory",
     {{0x8000, {0x0c, 0x00, 0x10}}, {0x1000, {0x0f, 0x00}}},
     [](Interp816Regs &r) { r.mf = 0; r.a = 0x00f0; },
     1, 8, {{"P", 0x12}}, {{0x1000, {0xff, 0x00}}}},
    {"BIT abs 16-bit takes N and V from the operand",
     {{0x8000, {0x2c, 0x00, 0x10}}, {0x1000, {0x00, 0xc0}}},
     [](Interp816Regs &r) { r.mf = 0; r.a = 0x0001; },
     1, 5, {{"P", 0xd2}}, {}},
    {"16-bit immediates read two operand bytes",
     {{0x8000, {0xa9, 0x34, 0x12, 0xe0, 0x34, 0x12}}},
     [](Interp816Regs &r) { r.mf = r.xf = 0; r.x = 0x1234; },
     2, 6, {{"A", 0x1234}, {"PC", 0x8006}, {"P", 0x03}}, {}},
    {"ASL dp 16-bit with DL != 0",
     {{0x8000, {0x06, 0x10}}, {0x0011, {0x01, 0x80}}},
     [](Interp816Regs &r) { r.mf = 0; r.dp = 0x0001; },
     1, 8, {{"P", 0x11}}, {{0x0011, {0x02, 0x00}}}},
    {"JSR (abs,X) reads its pointer from the program bank",
     {{0x128000, {0xfc, 0x00, 0x90}}, {0x129004, {0x34, 0x56}}, {0x009004, {0xee, 0xee}}},
     [](Interp816Regs &r) { r.pb = 0x12; r.x = 4; },
     1, 8, {{"PC", 0x5634}, {"PB", 0x12}, {"S", 0x01fd}}, {{0x01fe, {0x02, 0x80}}}},
    {"JMP (abs) reads its pointer from bank 0",
     {{0x058000, {0x6c, 0x00, 0x20}}, {0x002000, {0x56, 0x34}}},
     [](Interp816Regs &r) { r.pb = 5; },
     1, 5, {{"PC", 0x3456}, {"PB", 5}}, {}},
    {"JML [abs] reads a 24-bit pointer from bank 0",
     {{0x058000, {0xdc, 0x00, 0x20}}, {0x002000, {0x56, 0x34, 0x12}}},
     [](Interp816Regs &r) { r.pb = 5; },
     1, 6, {{"PC", 0x3456}, {"PB", 0x12}}, {}},
    {"JSL then RTL",
     {{0x8000, {0x22, 0x00, 0x90, 0x7e}}, {0x7e9000, {0x6b}}},
     [](Interp816Regs &) {},
     2, 14, {{"PC", 0x8004}, {"PB", 0}, {"S", 0x01ff}}, {{0x01fd, {0x03, 0x80, 0x00}}}},
    {"taken branch across a page: one extra cycle, no page penalty",
     {{0x80fd, {0xd0, 0x10}}},
     [](Interp816Regs &r) { r.pc = 0x80fd; },
     1, 3, {{"PC", 0x810f}}, {}},
    {"taken branch across a page in emulation mode: no page penalty",
     {{0x80fd, {0xd0, 0x10}}},
     [](Interp816Regs &r) { r.pc = 0x80fd; r.e = 1; },
     1, 3, {{"PC", 0x810f}}, {}},
    {"branch not taken",
     {{0x8000, {0xf0, 0x10}}},
     [](Interp816Regs &) {},
     1, 2, {{"PC", 0x8002}}, {}},
    {"BRL wraps within the bank",
     {{0x038000, {0x82, 0xfd, 0x7f}}},
     [](Interp816Regs &r) { r.pb = 3; },
     1, 4, {{"PC", 0x0000}, {"PB", 3}}, {}},
    {"MVP moves bytes downwards",
     {{0x8000, {0x44, 0x7e, 0x7f}}, {0x7f1000, {0x11, 0x22}}},
     [](Interp816Regs &r) { r.xf = 0; r.a = 1; r.x = 0x1001; r.y = 0x2001; },
     2, 14, {{"A", 0xffff}, {"X", 0x0fff}, {"Y", 0x1fff}, {"DB", 0x7e}, {"PC", 0x8003}},
     {{0x7e2000, {0x11, 0x22}}}},
    {"decimal SBC 16-bit borrows across digits",
     {{0x8000, {0xe9, 0x01, 0x00}}},
     [](Interp816Regs &r) { r.mf = 0; r.d = 1; r.c = 1; r.a = 0x1000; },
     1, 3, {{"A", 0x0999}, {"P", 0x19}}, {}},
    {"decimal SBC 16-bit below zero",
     {{0x8000, {0xe9, 0x01, 0x00}}},
     [](Interp816Regs &r) { r.mf = 0; r.d = 1; r.c = 1; r.a = 0x0000; },
     1, 3, {{"A", 0x9999}, {"P", 0x98}}, {}},
    {"decimal ADC 16-bit carries out of the top digit",
     {{0x8000, {0x69, 0x01, 0x00}}},
     [](Interp816Regs &r) { r.mf = 0; r.d = 1; r.a = 0x9999; },
     1, 3, {{"A", 0x0000}, {"P", 0x1b}}, {}},
    {"(dp),Y read crossing a page",
     {{0x8000, {0xb1, 0x10}}, {0x0010, {0xf0, 0x10}}, {0x1110, {0x5a}}},
     [](Interp816Regs &r) { r.y = 0x20; },
     1, 6, {{"A", 0x5a}}, {}},
    {"(dp),Y read within a page",
     {{0x8000, {0xb1, 0x10}}, {0x0010, {0xf0, 0x10}}, {0x10f5, {0x5a}}},
     [](Interp816Regs &r) { r.y = 0x05; },
     1, 5, {{"A", 0x5a}}, {}},
    {"(dp),Y read with a 16-bit index",
     {{0x8000, {0xb1, 0x10}}, {0x0010, {0xf0, 0x10}}, {0x10f5, {0x5a}}},
     [](Interp816Regs &r) { r.xf = 0; r.y = 0x05; },
     1, 6, {{"A", 0x5a}}, {}},
    {"(dp),Y store across a page pays no extra",
     {{0x8000, {0x91, 0x10}}, {0x0010, {0xf0, 0x10}}},
     [](Interp816Regs &r) { r.y = 0x20; r.a = 0x77; },
     1, 6, {}, {{0x1110, {0x77}}}},
    {"LDA abs,X with a 16-bit index",
     {{0x8000, {0xbd, 0x00, 0x10}}, {0x7e1100, {0x42}}},
     [](Interp816Regs &r) { r.xf = 0; r.x = 0x0100; r.db = 0x7e; },
     1, 5, {{"A", 0x42}}, {}},
    {"LDA dp with DL != 0",
     {{0x8000, {0xa5, 0x10}}, {0x0011, {0x42}}},
     [](Interp816Regs &r) { r.dp = 0x0001; },
     1, 4, {{"A", 0x42}}, {}},
    {"LDA (sr,S),Y",
     {{0x8000, {0xb3, 0x02}}, {0x01f2, {0x00, 0x10}}, {0x7e1003, {0x42}}},
     [](Interp816Regs &r) { r.sp = 0x01f0; r.db = 0x7e; r.y = 3; },
     1, 7, {{"A", 0x42}}, {}},
    {"LDA [dp],Y carries into the next bank",
     {{0x8000, {0xb7, 0x10}}, {0x0010, {0xff, 0xff, 0x7e}}, {0x7f0001, {0x42}}},
     [](Interp816Regs &r) { r.y = 2; },
     1, 6, {{"A", 0x42}}, {}},
    {"(dp,X) in emulation mode with DL != 0 wraps the pointer in its page",
     {{0x8000, {0xa1, 0xf7}}, {0x02ff, {0x34}}, {0x0200, {0x12}}, {0x0300, {0x99}}, {0x1234, {0xab}}},
     [](Interp816Regs &r) { r.e = 1; r.dp = 0x011a; r.x = 0xee; },
     1, 7, {{"A", 0xab}}, {}},
    {"dp,X in emulation mode with DL = 0 wraps in the page",
     {{0x8000, {0xb5, 0xf0}}, {0x0110, {0x5a}}, {0x0210, {0x99}}},
     [](Interp816Regs &r) { r.e = 1; r.dp = 0x0100; r.x = 0x20; },
     1, 4, {{"A", 0x5a}}, {}},
    {"(dp) in emulation mode with DL = 0 wraps the pointer in the page",
     {{0x8000, {0xb2, 0xff}}, {0x00ff, {0x34}}, {0x0000, {0x12}}, {0x0100, {0x99}}, {0x1234, {0x5a}}},
     [](Interp816Regs &r) { r.e = 1; },
     1, 5, {{"A", 0x5a}}, {}},
    {"PEI pushes the word at the direct page",
     {{0x8000, {0xd4, 0x10}}, {0x0010, {0x34, 0x12}}},
     [](Interp816Regs &) {},
     1, 6, {{"S", 0x01fd}}, {{0x01fe, {0x34, 0x12}}}},
    {"PER pushes a PC-relative address",
     {{0x8000, {0x62, 0xfd, 0xff}}},
     [](Interp816Regs &) {},
     1, 6, {{"S", 0x01fd}}, {{0x01fe, {0x00, 0x80}}}},
    {"PLA 16-bit costs one more",
     {{0x8000, {0x68}}, {0x01fe, {0x34, 0x12}}},
     [](Interp816Regs &r) { r.mf = 0; r.sp = 0x01fd; },
     1, 5, {{"A", 0x1234}, {"S", 0x01ff}}, {}},
    {"PLB in emulation mode keeps S in page 1",
     {{0x8000, {0xab}}, {0x0100, {0x7e}}, {0x0200, {0x55}}},
     [](Interp816Regs &r) { r.e = 1; r.sp = 0x01ff; },
     1, 4, {{"DB", 0x7e}, {"S", 0x0100}}, {}},
    {"REP cannot clear M and X in emulation mode",
     {{0x8000, {0xc2, 0x31}}},
     [](Interp816Regs &r) { r.e = 1; r.c = 1; },
     1, 3, {{"P", 0x30}}, {}},
    {"SEP X clears the index high bytes",
     {{0x8000, {0xe2, 0x10}}},
     [](Interp816Regs &r) { r.xf = 0; r.x = 0x1234; r.y = 0x5678; },
     1, 3, {{"X", 0x34}, {"Y", 0x78}}, {}},
    {"XCE into emulation mode pins M, X and S",
     {{0x8000, {0xfb}}},
     [](Interp816Regs &r) { r.mf = r.xf = 0; r.c = 1; r.x = 0x1234; r.sp = 0x1ff0; },
     1, 2, {{"E", 1}, {"P", 0x30}, {"X", 0x34}, {"S", 0x01f0}}, {}},
    {"TCS in emulation mode copies all 16 bits",
     {{0x8000, {0x1b}}},
     [](Interp816Regs &r) { r.e = 1; r.a = 0x1234; },
     1, 2, {{"S", 0x1234}}, {}},
    {"RTI in native mode pulls P, PC and PB",
     {{0x8000, {0x40}}, {0x01f1, {0x03, 0x34, 0x12, 0x7e}}},
     [](Interp816Regs &r) { r.mf = r.xf = 0; r.sp = 0x01f0; r.x = 0x1234; },
     1, 6, {{"PC", 0x1234}, {"PB", 0x7e}, {"S", 0x01f4}, {"P", 0x03}, {"X", 0x1234}}, {}},
    {"RTI in emulation mode pulls P and PC only",
     {{0x058000, {0x40}}, {0x01f1, {0x03, 0x34, 0x12, 0x7e}}},
     [](Interp816Regs &r) { r.e = 1; r.pb = 5; r.sp = 0x01f0; },
     1, 6, {{"PC", 0x1234}, {"PB", 5}, {"S", 0x01f3}, {"P", 0x33}}, {}},
    {"COP pushes PB and takes $FFE4 in emulation mode",
     {{0x8000, {0x02, 0x00}}, {0xffe4, {0x00, 0x90}}, {0xfff4, {0x00, 0xa0}}},
     [](Interp816Regs &r) { r.e = 1; r.d = 1; },
     1, 8, {{"PC", 0x9000}, {"S", 0x01fb}, {"P", 0x34}}, {{0x01fc, {0x38, 0x02, 0x80, 0x00}}}},
    {"COP in native mode",
     {{0x8000, {0x02, 0x00}}, {0xffe4, {0x00, 0x90}}},
     [](Interp816Regs &r) { r.pb = 0; },
     1, 8, {{"PC", 0x9000}, {"S", 0x01fb}}, {{0x01fc, {0x30, 0x02, 0x80, 0x00}}}},
    {"BRK in native mode pushes PB and takes $FFE6",
     {{0x028000, {0x00, 0x00}}, {0xffe6, {0x00, 0x90}}},
     [](Interp816Regs &r) { r.pb = 2; r.brk_report = 0; },
     1, 7, {{"PC", 0x9000}, {"PB", 0}, {"S", 0x01fb}}, {{0x01fc, {0x30, 0x02, 0x80, 0x02}}}},
    {"WDM skips its operand",
     {{0x8000, {0x42, 0xdb, 0xea}}},
     [](Interp816Regs &) {},
     2, 4, {{"PC", 0x8003}}, {}},
};

TEST(Interp816Hand, InstructionsOutsideTheVectorSlice) {
  for (const HandCase &hc : kHandCases) {
    SCOPED_TRACE(hc.name);
    TestCore t(hc.words);
    for (const MemInit &m : hc.mem)
      for (size_t i = 0; i < m.bytes.size(); i++) t.bus.mem[m.addr + (uint32_t)i] = m.bytes[i];
    // Must come before setup, since it overwrites the whole register block; setup then changes
    // only what the case needs.
    NativeBase(t.r());
    hc.setup(t.r());
    int cycles = 0;
    // The sum covers multi-step cases: JSL then RTL is 8 + 6 = 14, and a two-byte MVP is 7 + 7 =
    // 14.
    for (int i = 0; i < hc.steps; i++) cycles += t.Step();
    EXPECT_EQ(cycles, hc.cycles);
    for (const RegWant &w : hc.regs) EXPECT_EQ(RegValue(t.r(), w.reg), w.value) << "register " << w.reg;
    for (const MemInit &m : hc.want_mem)
      for (size_t i = 0; i < m.bytes.size(); i++)
        EXPECT_EQ(t.Peek(m.addr + (uint32_t)i), m.bytes[i]) << Fmt("memory $%06X", m.addr + (uint32_t)i);
    if (!hc.writes.empty()) {
      EXPECT_EQ(t.bus.writes, hc.writes);
    }
  }
}

// ---------------------------------------------------------------------------
// Counters
// ---------------------------------------------------------------------------

TEST(Interp816Counters, InstructionsAndExternalBookingsReachTotalsAndPages) {
  TestCore t;
  NativeBase(t.r());
  t.r().pb = 0x7e;
  t.r().pc = 0x12fe;
  t.Poke(0x7e12fe, {0xea, 0xeb});  // NOP (2), XBA (3) on page $7E12
  // The counters run on across tests in the process, so the starting values are saved and only
  // differences are compared.
  uint64_t insns = interp816_insns_total(), cycles = interp816_cycles_total();
  uint64_t page_i = interp816_page_insns(0x7e12), page_c = interp816_page_cycles(0x7e12);
  t.Step();
  // This holds the address of the instruction just run, not the next PC. An external booking moves
  // it as well, as the check for $7E12AA shows.
  EXPECT_EQ(g_interp816_cur_pc, 0x7e12feu);
  t.Step();
  interp816_account_external(0x7e12aa, 6);
  EXPECT_EQ(g_interp816_cur_pc, 0x7e12aau);
  // The external booking counts as one instruction, giving 3. The cycles are 2 + 3 + 6 = 11. A
  // page is the address shifted right by 8, so all three fall on $7E12.
  EXPECT_EQ(interp816_insns_total() - insns, 3u);
  EXPECT_EQ(interp816_cycles_total() - cycles, 11u);
  EXPECT_EQ(interp816_page_insns(0x7e12) - page_i, 3u);
  EXPECT_EQ(interp816_page_cycles(0x7e12) - page_c, 11u);
  // 65536 pages of 256 bytes cover the 24-bit space. Index $10000 is one past the last page and
  // must read as 0.
  EXPECT_EQ(interp816_page_count(), 65536u);
  EXPECT_EQ(interp816_page_insns(0x10000), 0u);
  EXPECT_EQ(interp816_page_cycles(0x10000), 0u);

  // Interrupt entries and idle calls are not instructions.
  insns = interp816_insns_total();
  // The first step idles and the second enters the NMI handler; neither may raise the instruction
  // total.
  t.r().waiting = 1;
  t.Step();
  t.r().nmi_requested = 1;
  t.Step();
  EXPECT_EQ(interp816_insns_total(), insns);
}

// ---------------------------------------------------------------------------
// Snapshot block
// ---------------------------------------------------------------------------

TEST(Interp816State, RegisterBlockRoundTrip) {
  TestCore src;
  Interp816Regs &r = src.r();
  // E and X are both 0 here, so the 16-bit index values and S = $1DEF are legal and loading has no
  // reason to alter them. That is what allows the byte-for-byte comparison at the end.
  r = Interp816Regs{.a = 0x1234, .x = 0x5678, .y = 0x9abc, .sp = 0x1def, .pc = 0x8001, .dp = 0x2100,
                    .pb = 0x7e, .db = 0x80, .c = 1, .z = 0, .v = 1, .n = 0, .i = 1, .d = 0, .xf = 0,
                    .mf = 0, .e = 0, .irq_requested = 1, .nmi_requested = 0, .waiting = 1, .stopped = 0,
                    .brk_report = 1};

  RtlStateStream counter;
  // Saving to a null buffer of size 0 only measures: the position advances to 28 and the stream
  // does not fail.
  RtlStateStreamInitMemory(&counter, nullptr, 0, true);
  interp816_saveload(src.core, &counter);
  ASSERT_FALSE(rtl_sl_failed(&counter));
  EXPECT_EQ(counter.pos, 28u);

  uint8_t buf[28];
  RtlStateStream out;
  RtlStateStreamInitMemory(&out, buf, sizeof buf, true);
  interp816_saveload(src.core, &out);
  ASSERT_FALSE(rtl_sl_failed(&out));
  EXPECT_EQ(out.pos, 28u);
  // The block is little-endian: A, X, Y, S, PC and D take bytes 0 to 11, PB and DB follow at 12
  // and 13, and the 14 flag bytes fill 14 to 27. These offsets are the saved format, so moving a
  // field would break existing snapshots.
  EXPECT_EQ(rtl_le16(buf + 0), 0x1234);
  EXPECT_EQ(rtl_le16(buf + 6), 0x1def);
  EXPECT_EQ(rtl_le16(buf + 10), 0x2100);
  EXPECT_EQ(buf[12], 0x7e);
  EXPECT_EQ(buf[23], 1);  // IRQ requested
  EXPECT_EQ(buf[25], 1);  // waiting

  TestCore dst;
  RtlStateStream in;
  RtlStateStreamInitMemory(&in, buf, sizeof buf, false);
  interp816_saveload(dst.core, &in);
  ASSERT_FALSE(rtl_sl_failed(&in));
  EXPECT_EQ(memcmp(&dst.r(), &src.r(), sizeof(Interp816Regs)), 0);
}

TEST(Interp816State, LoadMasksFlagsAndInvariants) {
  uint8_t buf[28] = {};
  rtl_put_le16(buf + 2, 0x1234);  // X
  rtl_put_le16(buf + 4, 0x5678);  // Y
  // $80 has bit 0 clear, so masking with 1 would give 0. The load has to turn any non-zero byte
  // into 1.
  for (int i = 14; i < 28; i++) buf[i] = 0x80;  // every flag byte out of range, E included
  TestCore t;
  RtlStateStream in;
  RtlStateStreamInitMemory(&in, buf, sizeof buf, false);
  interp816_saveload(t.core, &in);
  ASSERT_FALSE(rtl_sl_failed(&in));
  // Walks the flags as an array, which depends on the 14 flag bytes lying next to each other in
  // the struct, starting at c.
  const uint8_t *flags = &t.r().c;
  for (int i = 0; i < 14; i++) EXPECT_EQ(flags[i], 1) << "flag byte " << 14 + i;
  EXPECT_EQ(t.r().x, 0x34) << "X = 1 keeps only the low byte";
  EXPECT_EQ(t.r().y, 0x78);

  buf[22] = 1;  // E
  buf[20] = buf[21] = 0;  // X, M flags cleared: E forces them back
  // The first load left the stream at its end, so it is set up again to read the edited buffer
  // from the start.
  RtlStateStreamInitMemory(&in, buf, sizeof buf, false);
  interp816_saveload(t.core, &in);
  EXPECT_EQ(t.r().xf, 1);
  EXPECT_EQ(t.r().mf, 1);
}

TEST(Interp816State, FailedLoadLeavesCoreUnchanged) {
  TestCore t;
  NativeBase(t.r());
  t.r().a = 0xbeef;
  // A copy by value, taken after set-up, to compare against once the load has failed.
  Interp816Regs before = t.r();
  // Twenty bytes would cover the registers and the first six flags, yet none of them may reach the
  // core. The load therefore has to read the complete block before it commits anything.
  uint8_t buf[20] = {};  // short by 8 bytes
  RtlStateStream in;
  RtlStateStreamInitMemory(&in, buf, sizeof buf, false);
  interp816_saveload(t.core, &in);
  EXPECT_TRUE(rtl_sl_failed(&in));
  EXPECT_EQ(memcmp(&t.r(), &before, sizeof before), 0);
}

}  // namespace
