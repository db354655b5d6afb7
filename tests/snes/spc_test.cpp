// SPC700: the single-instruction vectors and the core's edge cases.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstring>
#include <atomic>
#include <cstdarg>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "snes/apu.h"
#include "snes/spc.h"
#include "support/testdata.h"

namespace {

// Anything past 255 characters is cut off by vsnprintf, which still terminates the buffer. The
// messages built here are short register and RAM differences.
std::string Fmt(const char *fmt, ...) {
  char buf[256];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof(buf), fmt, ap);
  va_end(ap);
  return buf;
}

// ---------------------------------------------------------------------------
// Vectors: flat 64 KiB memory (the unit's flatBus seam bypasses $F0-$FF and
// the boot ROM overlay, which the vectors treat as RAM).
// ---------------------------------------------------------------------------

struct Regs {
  // The field order matters: ParseRegs and the Step table fill this by position. The fields are
  // plain ints so that a Step can hold -1, which no register value can equal.
  int a, x, y, sp, pc, psw;
};

struct VecCase {
  std::string name;
  uint8_t op;
  Regs init, fin;
  std::vector<std::pair<uint16_t, uint8_t>> init_ram, fin_ram;
  int cycles;  // bus entries listed
};

Regs ParseRegs(const nlohmann::json &j) {
  return Regs{j["a"].get<int>(), j["x"].get<int>(), j["y"].get<int>(),
              j["sp"].get<int>(), j["pc"].get<int>(), j["psw"].get<int>()};
}

std::vector<std::pair<uint16_t, uint8_t>> ParseRam(const nlohmann::json &j) {
  std::vector<std::pair<uint16_t, uint8_t>> ram;
  ram.reserve(j.size());
  for (const auto &e : j) ram.emplace_back((uint16_t)e[0].get<int>(), (uint8_t)e[1].get<int>());
  return ram;
}

VecCase ParseCase(const std::string &line) {
  nlohmann::json j = nlohmann::json::parse(line);
  VecCase c;
  c.name = j["name"].get<std::string>();
  c.init = ParseRegs(j["initial"]);
  c.fin = ParseRegs(j["final"]);
  c.init_ram = ParseRam(j["initial"]["ram"]);
  c.fin_ram = ParseRam(j["final"]["ram"]);
  c.cycles = (int)j["cycles"].size();
  // The opcode is the initial RAM byte at pc. If an address is listed twice the last entry wins,
  // just as in RunVector's writes. If pc is not listed, op stays 0, which matches none of the
  // departures.
  c.op = 0;
  for (auto &kv : c.init_ram)
    if (kv.first == c.init.pc) c.op = kv.second;
  return c;
}

// Where the core deliberately differs from the hardware the vectors record.
// adjust() rewrites the expectation to the core's stated behaviour, so those
// cases still check everything else.
struct Departure {
  // The three entries test disjoint opcodes, so at most one applies to a case and their order in
  // the table has no effect.
  const char *what;
  bool (*applies)(const VecCase &);
  void (*adjust)(VecCase &);
};

const Departure kDepartures[] = {
    {"DIV with a quotient beyond 9 bits (or X = 0): the core divides plainly; the chip's "
     "shift-subtract divider gives other A, Y, N and Z",
     [](const VecCase &c) {
       // YA is a 16-bit dividend with Y on top: Y = $12 and A = $34 give $1234. The X == 0 test
       // has to stay first, because it short-circuits the division after it.
       int ya = c.init.y << 8 | c.init.a;
       return c.op == 0x9E && (c.init.x == 0 || ya / c.init.x > 0x1FF);
     },
     [](VecCase &c) {
       int ya = c.init.y << 8 | c.init.a, x = c.init.x;
       // X = 0 yields quotient $FFFF and leaves the old A as remainder. For YA = $1234 the
       // expectation becomes A = $FF, Y = $34 with N, V and H set, the same result the edge table
       // below expects.
       int q = x ? ya / x : 0xFFFF, r = x ? ya % x : c.init.a;
       int a = q & 0xFF;
       // The mask drops $80, $40, $08 and $02; the remaining flags keep the vector's value.
       int psw = c.fin.psw & ~0xCA;  // N, V, H, Z recomputed
       if (a & 0x80) psw |= 0x80;
       if (q >= 256) psw |= 0x40;
       // H compares the low nibbles of X and the initial Y, not the quotient: X = 2 and Y = 4 set
       // it.
       if ((x & 15) <= (c.init.y & 15)) psw |= 0x08;
       if (a == 0) psw |= 0x02;
       c.fin.a = a;
       c.fin.y = r & 0xFF;
       c.fin.psw = psw;
     }},
    {"EI and DI take 2 cycles in the core's table (3 on the chip)",
     [](const VecCase &c) { return c.op == 0xA0 || c.op == 0xC0; },
     [](VecCase &c) { c.cycles = 2; }},
    {"SLEEP and STOP take 3 cycles and halt; the vectors' 7 bus entries are not authoritative",
     [](const VecCase &c) { return c.op == 0xEF || c.op == 0xFF; },
     [](VecCase &c) { c.cycles = 3; }},
};
constexpr size_t kDepartureCount = sizeof(kDepartures) / sizeof(kDepartures[0]);

// Sole owner of its Apu, which the destructor frees, so it is handed around by reference and not
// copied.
struct FlatCore {
  Apu *apu = apu_init();
  FlatCore() { apu->flatBus = 1; }
  ~FlatCore() { apu_free(apu); }
};

// Runs one case; empty on a match, else what differed.
std::string RunVector(FlatCore &t, const VecCase &c) {
  // The core is reused for a whole file, so every register and the listed RAM are set before the
  // single step.
  Spc *s = t.apu->spc;
  for (auto &kv : c.init_ram) t.apu->ram[kv.first] = kv.second;
  s->a = (uint8_t)c.init.a;
  s->x = (uint8_t)c.init.x;
  s->y = (uint8_t)c.init.y;
  s->sp = (uint8_t)c.init.sp;
  s->pc = (uint16_t)c.init.pc;
  spc_setPsw(s, (uint8_t)c.init.psw);
  // A preceding SLEEP or STOP case leaves the core halted. Without this reset the next case would
  // execute nothing.
  s->stopped = 0;
  int cycles = spc_runOpcode(s);

  std::string diff;
  // Differences are collected, not asserted, so one message shows all fields that are off. %02X is
  // a minimum width, so pc still prints in full.
  auto check = [&](const char *field, int want, int got) {
    if (want != got) diff += Fmt(" %s want %02X got %02X;", field, want, got);
  };
  check("a", c.fin.a, s->a);
  check("x", c.fin.x, s->x);
  check("y", c.fin.y, s->y);
  check("sp", c.fin.sp, s->sp);
  check("pc", c.fin.pc, s->pc);
  check("psw", c.fin.psw, spc_getPsw(s));
  check("cycles", c.cycles, cycles);
  for (auto &kv : c.fin_ram)
    if (t.apu->ram[kv.first] != kv.second)
      diff += Fmt(" ram[%04X] want %02X got %02X;", kv.first, kv.second, t.apu->ram[kv.first]);
  // Both lists are zeroed, since the instruction may have written addresses that appear only in
  // the final list. The next case then starts from zeros without a clear of all 64 KiB.
  for (auto &kv : c.init_ram) t.apu->ram[kv.first] = 0;
  for (auto &kv : c.fin_ram) t.apu->ram[kv.first] = 0;
  return diff;
}

// Filled by one worker and read after the join, so it needs no lock. The slots of adjusted run
// parallel to kDepartures.
struct FileResult {
  bool readable = false;
  size_t count = 0, fails = 0;
  size_t adjusted[kDepartureCount] = {};
  std::vector<std::string> first_fails;
};

FileResult RunFile(const std::string &path) {
  FileResult res;
  FlatCore core;
  // Called back once per line. The core is captured by reference and carries over from line to
  // line, which is why RunVector sets up and cleans after itself.
  res.readable = testdata::ForEachGzLine(path, [&](const std::string &line) {
    VecCase c = ParseCase(line);
    for (size_t i = 0; i < kDepartureCount; i++)
      if (kDepartures[i].applies(c)) {
        // The rewrite must come before RunVector, which compares against c.fin and c.cycles.
        kDepartures[i].adjust(c);
        res.adjusted[i]++;
      }
    res.count++;
    std::string diff = RunVector(core, c);
    if (diff.empty()) return;
    res.fails++;
    // Four examples per file are kept for the message; the fails counter still covers the rest.
    if (res.first_fails.size() < 4) res.first_fails.push_back(c.name + ":" + diff);
  });
  return res;
}

TEST(SpcVectors, EveryVectorFileMatchesOutsideStatedDepartures) {
  REQUIRE_TESTDATA("spc700/v1");
  std::vector<std::string> files = testdata::FilesEndingIn(testdata::Path("spc700/v1"), ".jsonl.gz");
  ASSERT_FALSE(files.empty()) << "no .jsonl.gz files in " << testdata::Path("spc700/v1");

  // Files are independent: one core per worker.
  std::vector<FileResult> results(files.size());
  std::atomic<size_t> next{0};
  // hardware_concurrency may return 0 when the count is unknown, so the outer max guarantees one
  // worker. 0 gives 1, 4 gives 4, 16 gives 8.
  unsigned workers = std::max(1u, std::min(8u, std::thread::hardware_concurrency()));
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < workers; w++)
    pool.emplace_back([&] {
      // The atomic increment hands each index to exactly one worker, so no two threads touch the
      // same results slot. The vector was sized beforehand and does not move while they run.
      for (size_t k; (k = next++) < files.size();) results[k] = RunFile(files[k]);
    });
  // The results may be read only after the joins. Expectations are raised from here on, on the
  // main thread.
  for (std::thread &t : pool) t.join();

  size_t total = 0, passed = 0, adjusted[kDepartureCount] = {};
  for (size_t k = 0; k < files.size(); k++) {
    const FileResult &r = results[k];
    std::string file = std::filesystem::path(files[k]).filename().string();
    EXPECT_TRUE(r.readable) << "cannot read " << files[k];
    total += r.count;
    passed += r.count - r.fails;
    for (size_t i = 0; i < kDepartureCount; i++) adjusted[i] += r.adjusted[i];
    if (r.fails) {
      std::string msg;
      for (auto &f : r.first_fails) msg += "\n  " + f;
      // A non-fatal failure, so the loop goes on and reports the other files too.
      ADD_FAILURE() << file << ": " << r.fails << " of " << r.count << " cases differ; first:" << msg;
    }
  }
  printf("[spc vectors] %zu of %zu cases pass in %zu files\n", passed, total, files.size());
  for (size_t i = 0; i < kDepartureCount; i++)
    printf("[spc vectors] departure (%zu cases): %s\n", adjusted[i], kDepartures[i].what);
  // Files that open but hold no cases would otherwise pass with nothing checked.
  EXPECT_GT(total, 0u);
}

// ---------------------------------------------------------------------------
// Edge cases on a flat bus
// ---------------------------------------------------------------------------

struct Step {
  const char *what;
  std::vector<uint8_t> code;  // at $0200
  Regs before;                // pc is ignored (always $0200)
  std::vector<std::pair<uint16_t, uint8_t>> ram;
  int cycles;
  Regs after;  // -1 fields are not checked
  std::vector<std::pair<uint16_t, uint8_t>> ram_after;
};

// A fresh core per step, so no state leaks from one row to the next. The row's RAM is written
// after the code and would win at a shared address.
void ExpectStep(const Step &st) {
  FlatCore t;
  Spc *s = t.apu->spc;
  for (size_t i = 0; i < st.code.size(); i++) t.apu->ram[0x200 + i] = st.code[i];
  for (auto &kv : st.ram) t.apu->ram[kv.first] = kv.second;
  s->a = (uint8_t)st.before.a;
  s->x = (uint8_t)st.before.x;
  s->y = (uint8_t)st.before.y;
  s->sp = (uint8_t)st.before.sp;
  s->pc = 0x200;
  spc_setPsw(s, (uint8_t)st.before.psw);
  EXPECT_EQ(spc_runOpcode(s), st.cycles) << st.what;
  const int got[6] = {s->a, s->x, s->y, s->sp, s->pc, spc_getPsw(s)};
  const int want[6] = {st.after.a, st.after.x, st.after.y, st.after.sp, st.after.pc, st.after.psw};
  const char *names[6] = {"a", "x", "y", "sp", "pc", "psw"};
  for (int i = 0; i < 6; i++) {
    // Skips fields marked N; the got values come from registers and are not negative.
    if (want[i] < 0) continue;
    EXPECT_EQ(got[i], want[i]) << st.what << ": " << names[i];
  }
  for (auto &kv : st.ram_after) EXPECT_EQ(t.apu->ram[kv.first], kv.second) << st.what << Fmt(": ram[%04X]", kv.first);
}

constexpr int N = -1;  // not checked
constexpr int kV = 0x40, kH = 0x08, kZ = 0x02, kC = 0x01, kP = 0x20;

TEST(SpcEdge, InstructionTable) {
  // Branch offsets count from the byte after the instruction: BNE +$10 goes to $202 + $10 = $212,
  // and DBNZ with $FE (-2) returns to $200. ADDW's H is the carry out of bit 11: $800 + $7FF =
  // $FFF has none, $800 + $800 = $1000 does. DIV $0400 / 2 = $200 keeps A = $00, so Z comes from
  // the truncated byte while V records the overflow.
  const Step steps[] = {
      {"BNE taken costs 4", {0xD0, 0x10}, {0, 0, 0, 0xEF, 0, 0}, {}, 4, {N, N, N, N, 0x212, N}, {}},
      {"BNE untaken costs 2", {0xD0, 0x10}, {0, 0, 0, 0xEF, 0, kZ}, {}, 2, {N, N, N, N, 0x202, N}, {}},
      {"DBNZ Y taken costs 6", {0xFE, 0xFE}, {0, 0, 5, 0xEF, 0, 0}, {}, 6, {N, N, 4, N, 0x200, N}, {}},
      {"DBNZ Y reaching 0 costs 4", {0xFE, 0xFE}, {0, 0, 1, 0xEF, 0, 0}, {}, 4, {N, N, 0, N, 0x202, N}, {}},
      {"DIV with X = 0 and YA = $1234", {0x9E}, {0x34, 0, 0x12, 0xEF, 0, 0}, {}, 12,
       {0xFF, 0, 0x34, N, 0x201, 0x80 | kV | kH}, {}},
      {"DIV $0400 / 2 truncates the quotient", {0x9E}, {0x00, 2, 0x04, 0xEF, 0, 0}, {}, 12,
       {0x00, 2, 0x00, N, 0x201, kV | kH | kZ}, {}},
      {"ADDW $800 + $7FF leaves H clear", {0x7A, 0x10}, {0x00, 0, 0x08, 0xEF, 0, 0}, {{0x10, 0xFF}, {0x11, 0x07}}, 5,
       {0xFF, N, 0x0F, N, N, 0}, {}},
      {"ADDW $800 + $800 sets H", {0x7A, 0x10}, {0x00, 0, 0x08, 0xEF, 0, 0}, {{0x10, 0x00}, {0x11, 0x08}}, 5,
       {0x00, N, 0x10, N, N, kH}, {}},
      {"INCW at offset $FF takes its high byte from offset $00 of the page", {0x3A, 0xFF},
       {0, 0, 0, 0xEF, 0, kP}, {{0x1FF, 0xFF}, {0x100, 0x12}}, 6,
       {N, N, N, N, 0x202, kP}, {{0x1FF, 0x00}, {0x100, 0x13}}},
      {"SUBW without borrow sets C and H", {0x9A, 0x10}, {0x00, 0, 0x20, 0xEF, 0, 0}, {{0x10, 0x00}, {0x11, 0x10}}, 5,
       {0x00, N, 0x10, N, N, kC | kH}, {}},
      {"TCALL 1 pushes pc and jumps through $FFDC", {0x11}, {0, 0, 0, 0xEF, 0, 0}, {{0xFFDC, 0x34}, {0xFFDD, 0x12}}, 8,
       {N, N, N, 0xED, 0x1234, N}, {{0x1EF, 0x02}, {0x1EE, 0x01}}},
      {"BRK pushes pc and psw, clears I, sets B", {0x0F}, {0, 0, 0, 0xEF, 0, 0x04 | kC}, {{0xFFDE, 0x00}, {0xFFDF, 0x30}}, 8,
       {N, N, N, 0xEC, 0x3000, 0x10 | kC}, {{0x1EF, 0x02}, {0x1EE, 0x01}, {0x1ED, 0x05}}},
      {"DAA after $99 + $01", {0xDF}, {0x9A, 0, 0, 0xEF, 0, 0}, {}, 3, {0x00, N, N, N, N, kC | kZ}, {}},
  };
  for (const Step &st : steps) ExpectStep(st);
}

// On the real bus: boot ROM overlay and timer side effects.
struct Unit {
  // Unlike FlatCore, this leaves flatBus alone and resets the unit, so accesses go through the
  // overlay and the I/O registers.
  Apu *apu = apu_init();
  Unit() { apu_reset(apu); }
  ~Unit() { apu_free(apu); }
};

TEST(SpcEdge, FirstInstructionAfterResetIsTheBootRomsAtFfc0) {
  Unit u;
  // The test writes no code to RAM, so the $EF that ends up in X has to come from the overlay. The
  // two-byte instruction moves pc to $FFC2.
  EXPECT_EQ(u.apu->spc->pc, 0xFFC0);
  EXPECT_EQ(spc_runOpcode(u.apu->spc), 2);  // MOV X,#$EF
  EXPECT_EQ(u.apu->spc->x, 0xEF);
  EXPECT_EQ(u.apu->spc->pc, 0xFFC2);
}

TEST(SpcEdge, StoreToTimerCounterClearsItBeforeWritingRam) {
  Unit u;
  // A nonzero start makes the clear visible. Both checks look at the state after the one store:
  // counter 0 and $42 in the RAM beneath the register.
  u.apu->timers[0].counter = 5;
  u.apu->ram[0x300] = 0xC4;  // MOV $FD,A
  u.apu->ram[0x301] = 0xFD;
  Spc *s = u.apu->spc;
  s->pc = 0x300;
  s->a = 0x42;
  EXPECT_EQ(spc_runOpcode(s), 4);
  EXPECT_EQ(u.apu->timers[0].counter, 0);
  EXPECT_EQ(u.apu->ram[0xFD], 0x42);
}

TEST(SpcEdge, StoppedCoreCostsOneCycleUntilReset) {
  Unit u;
  Spc *s = u.apu->spc;
  u.apu->ram[0x300] = 0xEF;  // SLEEP
  s->pc = 0x300;
  EXPECT_EQ(spc_runOpcode(s), 3);
  EXPECT_EQ(s->stopped, 1);
  // Halted calls leave pc on the byte after SLEEP, $301, and still report a cycle, so a caller
  // counting cycles keeps advancing.
  for (int i = 0; i < 3; i++) {
    EXPECT_EQ(spc_runOpcode(s), 1);
    EXPECT_EQ(s->pc, 0x301);
  }
  spc_reset(s);
  EXPECT_EQ(s->stopped, 0);
  EXPECT_EQ(s->pc, 0xFFC0);
}

// NOP; MOV A,#7; SLEEP with the trace switch on, then exits (status 0 when
// the program ran).
void RunTracedProgram() {
  // Must precede the first executed instruction, since a later change would not be seen once the
  // switch has been read.
  setenv("QUILLFEN_SPC_TRACE", "1", 1);
  FlatCore t;
  const uint8_t code[] = {0x00, 0xE8, 0x07, 0xEF};
  memcpy(t.apu->ram + 0x300, code, sizeof(code));
  t.apu->spc->pc = 0x300;
  // Three instructions run; the last two calls hit the halted core and must add no trace output,
  // which the $ closing the expected pattern checks.
  for (int i = 0; i < 5; i++) spc_runOpcode(t.apu->spc);
  exit(t.apu->spc->a == 7 ? 0 : 1);
}

// The switch is read once per process, so the program runs in a fresh child.
TEST(SpcTraceDeathTest, HaltPrintsTheTracedInstructionsOldestFirst) {
  // The threadsafe style re-executes the test binary for the child, so the switch is read anew. A
  // plain fork would inherit a value already read by earlier tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunTracedProgram(), testing::ExitedWithCode(0),
              "\\[spc\\] HALT at pc=0303 opcode=ef \\(SLEEP\\) after 3 traced insns\n"
              "\\[spc\\] 0300: 00\n\\[spc\\] 0301: e8\n\\[spc\\] 0303: ef\n$");
}

}  // namespace
