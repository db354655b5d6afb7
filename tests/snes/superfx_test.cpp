// The SuperFX on its own: GSU programs as bytes in a 64 KiB ROM (bank $00
// from $8000), 64 KiB of GSU RAM, the CPU side through the register window.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <initializer_list>
#include <string>
#include <vector>

#include "runtime/state_stream.h"
#include "snes/superfx.h"

namespace {

using Bytes = std::vector<uint8_t>;

// GSU opcodes used below.
enum : uint8_t {
  // Opcodes that take a register carry its number in the low nibble, so kIwt | 1 is IWT R1. A
  // prefix byte changes the meaning of the next opcode: $F0 is IWT alone, LM after ALT1 and SM
  // after ALT2 ($3E).
  kStop = 0x00, kNop = 0x01, kCache = 0x02, kBra = 0x05, kBne = 0x08, kBeq = 0x09, kAlt1 = 0x3d, kLoop = 0x3c,
  kPlot = 0x4c, kColor = 0x4e, kCmp = 0x60,  // after ALT3 (0x3f)
  kIbt = 0xa0, kIwt = 0xf0, kInc = 0xd0, kFrom = 0xb0, kTo = 0x10, kWith = 0x20, kLm = 0xf0,  // after ALT1
};

struct Gsu {
  // Filled with STOP, so a program that runs off its end halts instead of executing stray bytes.
  // Both buffers are declared before the constructor body uses them and must outlive f.
  Bytes rom = Bytes(0x10000, kStop);
  Bytes ram = Bytes(0x10000, 0);
  SuperFx *f;
  // Total clocks so far. superfx_sync is given an absolute time, not a step, so this has to keep
  // growing.
  uint64_t clock = 0;

  Gsu() { f = superfx_create(rom.data(), (uint32_t)rom.size(), ram.data(), (uint32_t)ram.size()); }
  ~Gsu() { superfx_destroy(f); }
  // A copy would destroy the same SuperFx twice, and f points into this object's own vectors.
  Gsu(const Gsu &) = delete;
  Gsu &operator=(const Gsu &) = delete;

  // Bank $00 code starts at $8000, which is offset 0 of the ROM: $8010 lands at rom[$10] and $9000
  // at rom[$1000].
  void Code(uint16_t adr, std::initializer_list<uint8_t> bytes) {
    std::copy(bytes.begin(), bytes.end(), rom.begin() + (adr & 0x7fff));
  }
  void Io(uint16_t adr, uint8_t v) { superfx_cpu_write_io(f, adr, v); }
  uint8_t IoRead(uint16_t adr) { return superfx_cpu_read_io(f, adr); }
  // Low byte first: the write to $301F starts the GSU, so R15 must already hold its low half by
  // then.
  void Go(uint16_t pc) {
    Io(0x301e, (uint8_t)pc);
    Io(0x301f, (uint8_t)(pc >> 8));
  }
  void Run(uint64_t clocks) {
    clock += clocks;
    superfx_sync(f, clock);
  }
  // Runs until the GSU stops; false when it is still running after a frame.
  bool Finish() {
    // At most 100 slices of 4,000, or 400,000 clocks, so a program that spins cannot hang the
    // test.
    for (int i = 0; i < 100 && superfx_is_running(f); i++) Run(4000);
    Run(100);  // the replay checks after the stop, the last buffered store
    return !superfx_is_running(f);
  }
};

// Little-endian, as the GSU stores words; at + 1 must still be inside the buffer.
uint16_t Word(const Bytes &b, uint32_t at) { return (uint16_t)(b[at] | b[at + 1] << 8); }

// ---------------------------------------------------------------------------

TEST(SuperFx, EdgeCases) {
  struct Case {
    const char *name;
    // Each body gets a fresh Gsu from the loop at the end. A failed ASSERT leaves just that
    // lambda, so the remaining cases still run.
    std::function<void(Gsu &)> run;
  };
  const Case kCases[] = {
      {"the R15 low byte does not start the GSU, the high byte does",
       [](Gsu &g) {
         g.Io(0x301e, 0x00);
         EXPECT_FALSE(superfx_is_running(g.f));
         g.Io(0x301f, 0x80);
         EXPECT_TRUE(superfx_is_running(g.f));
       }},
      {"while running with RON the CPU reads the vector table by address & 15",
       [](Gsu &g) {
         // BRA with $FE is -2 from $8002, back to $8000, with the NOP as delay slot. The program
         // spins, keeping the GSU running during the reads.
         g.Code(0x8000, {kBra, 0xfe, kNop});
         g.rom[0x1234] = 0x77;
         g.Io(0x303a, 0x18);  // RON, RAN
         g.Go(0x8000);
         g.Run(1000);
         ASSERT_TRUE(superfx_is_running(g.f));
         const uint8_t want[16] = {0, 1, 0, 1, 4, 1, 0, 1, 0, 1, 8, 1, 0, 1, 12, 1};
         // 32 addresses cover the 16-entry table twice. $1234 must read 4 here although the ROM
         // holds $77 there; the same read gives $77 once the GSU is stopped.
         for (uint32_t a = 0x1230; a < 0x1250; a++) EXPECT_EQ(superfx_cpu_read_rom(g.f, a), want[a & 15]) << a;
         EXPECT_EQ(superfx_cpu_read_ram(g.f, 0x10, 0x5e), 0x5e) << "RAN: open bus";
         g.Io(0x3030, 0);
         EXPECT_EQ(superfx_cpu_read_rom(g.f, 0x1234), 0x77);
       }},
      {"a CPU write of 0 to $3030 stops the GSU with CBR 0 and the cache invalid",
       [](Gsu &g) {
         g.Code(0x8010, {kCache, kBra, 0xfe, kNop});
         g.Go(0x8010);
         g.Run(2000);
         EXPECT_EQ(g.f->cbr, 0x8010);
         // CACHE at $8010 makes that the base, yet the filled line is 1, not 0: lines are indexed
         // by address, not by distance from CBR.
         EXPECT_EQ(g.f->cacheValid[1], 1);
         g.Io(0x3030, 0x00);
         EXPECT_FALSE(superfx_is_running(g.f));
         EXPECT_EQ(g.f->cbr, 0);
         for (uint8_t v : g.f->cacheValid) EXPECT_EQ(v, 0);
       }},
      {"reading $3031 returns the IRQ flag and clears it and the IRQ line",
       [](Gsu &g) {
         g.Code(0x8000, {kNop, kStop, kNop});
         g.Go(0x8000);
         ASSERT_TRUE(g.Finish());
         EXPECT_EQ(g.f->irqLine, 1);
         // The read has a side effect, so the order of these checks matters: the first read sees
         // the flag, the second finds it gone.
         EXPECT_EQ(g.IoRead(0x3031) & 0x80, 0x80);
         EXPECT_EQ(g.f->irqLine, 0);
         EXPECT_EQ(g.IoRead(0x3031) & 0x80, 0);
         // With the mask bit set the program still finishes, but its STOP no longer raises the
         // line.
         g.Io(0x3037, 0x80);  // CFGR: IRQ masked
         g.Go(0x8000);
         ASSERT_TRUE(g.Finish());
         EXPECT_EQ(g.f->irqLine, 0);
       }},
      {"a second RAM store waits for the first one's remaining clocks",
       [](Gsu &g) {
         // CACHE; IWT R1,#$10; IWT R2,#$20; IBT R0,#$5A; STB (R1); STB (R2); NOP; STOP
         g.Code(0x8000, {kCache, kIwt | 1, 0x10, 0x00, kIwt | 2, 0x20, 0x00, kIbt, 0x5a, kAlt1, 0x31, kAlt1, 0x32,
                         kNop, kStop, kNop});
         // Filled by two hooks around the second store. Each hook runs before the instruction at
         // its address, so budget[0] - budget[1] is the cost of the STB (R2) step alone. The
         // lambdas capture nothing, as they must convert to plain function pointers, and reach
         // this through the user pointer.
         struct Probe {
           int64_t budget[2];
           uint8_t first_landed;
           uint32_t pending;
         } p = {};
         auto at_second = [](SuperFx *f, uint32_t, void *u) { static_cast<Probe *>(u)->budget[0] = f->budget; };
         auto after = [](SuperFx *f, uint32_t, void *u) {
           Probe *p = static_cast<Probe *>(u);
           p->budget[1] = f->budget;
           p->first_landed = f->ram[0x10];
           p->pending = f->ramPending;
         };
         superfx_set_pc_hook(g.f, 0x00800c, at_second, &p);  // the STB (R2) opcode byte
         superfx_set_pc_hook(g.f, 0x00800d, after, &p);
         g.Io(0x3039, 1);  // 21 MHz: a cached fetch 1 clock, a store 5
         g.Go(0x8000);
         ASSERT_TRUE(g.Finish());
         // By the second hook the first byte is in RAM and the second store has just been buffered
         // with its full 5 clocks. Of the first store's 5, the ALT1 fetch and the STB fetch used
         // up 2, leaving the 3 that had to be waited for.
         EXPECT_EQ(p.first_landed, 0x5a);
         EXPECT_EQ(p.pending, 5u);
         // The STB (R2) step: its fetch (1) and the first store's remaining 3.
         EXPECT_EQ(p.budget[0] - p.budget[1], 4);
         EXPECT_EQ(g.ram[0x20], 0x5a);
       }},
      {"PLOT with colour 0 and POR bit 0 clear leaves the pixel caches alone",
       [](Gsu &g) {
         // IBT R0,#0; COLOR; IBT R1,#5; IBT R2,#3; PLOT; STOP
         g.Code(0x8000, {kIbt, 0x00, kColor, kIbt | 1, 5, kIbt | 2, 3, kPlot, kStop, kNop});
         g.Go(0x8000);
         ASSERT_TRUE(g.Finish());
         // $FFFF marks a pixel cache that holds no tile row, so the skipped PLOT must not have
         // claimed it.
         EXPECT_EQ(g.f->pixelCache[0].offset, 0xffff);
         EXPECT_EQ(g.f->pixelCache[0].pending, 0);
         EXPECT_EQ(g.f->regs[1].value, 6) << "R1 moves on anyway";
         // With POR bit 0 (CMODE with R0 = 1) the same pixel is taken.
         g.Code(0x8000, {kIbt, 0x01, kAlt1, kColor, kIbt, 0x00, kColor, kIbt | 1, 5, kIbt | 2, 3, kPlot, kStop, kNop});
         g.Go(0x8000);
         ASSERT_TRUE(g.Finish());
         // The offset combines y and the column of eight pixels: y = 3 and x = 5 give 3 << 5 | 0 =
         // 96. Pixels count from the top bit, so x = 5 sets bit 2, value 4.
         EXPECT_EQ(g.f->pixelCache[0].offset, 3 << 5 | 0);
         EXPECT_EQ(g.f->pixelCache[0].pending, 1 << (7 - 5));
       }},
      {"a hook for an existing key is replaced; a null function removes it",
       [](Gsu &g) {
         g.Code(0x8000, {kNop, kNop, kStop, kNop});
         int a = 0, b = 0;
         auto count = [](SuperFx *, uint32_t, void *u) { ++*static_cast<int *>(u); };
         // The top byte $FF is masked off, so this key equals $008001 and the next call replaces
         // its function and user pointer. The count stays at 1 and a is not incremented.
         ASSERT_TRUE(superfx_set_pc_hook(g.f, 0xff008001, count, &a));  // the key keeps 24 bits
         ASSERT_TRUE(superfx_set_pc_hook(g.f, 0x008001, count, &b));
         EXPECT_EQ(g.f->hookCount, 1);
         g.Go(0x8000);
         ASSERT_TRUE(g.Finish());
         EXPECT_EQ(a, 0);
         EXPECT_EQ(b, 1);
         EXPECT_TRUE(superfx_set_pc_hook(g.f, 0x008001, nullptr, nullptr));
         EXPECT_EQ(g.f->hookCount, 0);
         EXPECT_TRUE(superfx_set_pc_hook(g.f, 0x123456, nullptr, nullptr)) << "removing an absent key";
         EXPECT_FALSE(superfx_set_pc_hook(nullptr, 1, count, &a));
       }},
      {"a redirect to the hooked address executes nothing; the hook runs again",
       [](Gsu &g) {
         g.Code(0x8000, {kNop, kInc | 5, kStop, kNop});
         // The arrays have four slots, so the hook records nothing beyond its fourth call.
         struct Spin {
           int calls;
           uint16_t r5[4];
           uint64_t steps[4];
         } s = {};
         auto spin = [](SuperFx *f, uint32_t key, void *u) {
           Spin *s = static_cast<Spin *>(u);
           if (s->calls < 4) {
             s->r5[s->calls] = f->regs[5].value;
             s->steps[s->calls] = f->steps;
           }
           // The first three calls redirect to the hook's own address; the fourth does not, which
           // lets INC R5 execute and the program reach STOP. A redirect on every call would spin
           // without end.
           if (++s->calls < 4) superfx_hook_redirect(f, (uint16_t)key);
         };
         superfx_set_pc_hook(g.f, 0x008001, spin, &s);
         g.Go(0x8000);
         ASSERT_TRUE(g.Finish());
         EXPECT_EQ(s.calls, 4);
         for (int i = 1; i < 4; i++) {
           EXPECT_EQ(s.r5[i], 0) << i;
           EXPECT_EQ(s.steps[i], s.steps[0]) << "no instruction ran between calls " << i;
         }
         EXPECT_EQ(g.f->regs[5].value, 1) << "then INC R5 ran once";
       }},
      {"the job log: max 0 gives 0; after 5,000 jobs the newest 4,096",
       [](Gsu &g) {
         SuperFxJob none;
         EXPECT_EQ(superfx_job_log(&none, 0), 0);
         // Each job is started and stopped at once without running. k is encoded in its address so
         // the log can be decoded: the bits above 12 go to the bank, the low 12 times 4 to the pc,
         // keeping it within $8000-$BFFC. k = 4999 gives bank 1 and $8000 + 903 * 4 = $8E1C.
         for (uint32_t k = 0; k < 5000; k++) {
           // The bank goes in before Go, because the job is logged with the bank that is current
           // when it starts.
           g.Io(0x3034, (uint8_t)(k >> 12));
           g.Go((uint16_t)(0x8000 | (k & 0xfff) << 2));
           g.Io(0x3030, 0);
         }
         std::vector<SuperFxJob> log(5000);
         ASSERT_EQ(superfx_job_log(log.data(), 5000), 4096);
         for (int i = 0; i < 4096; i += 1023) {
           // 5000 - 4096 = 904 is the oldest job still held, and it sits at index 0. The log call
           // takes no GSU, so jobs from earlier cases are in it too, but 5,000 new ones push them
           // all out.
           uint32_t k = 904 + (uint32_t)i;
           EXPECT_EQ(log[i].pc24, (k >> 12) << 16 | (0x8000 | (k & 0xfff) << 2)) << i;
         }
         EXPECT_EQ(log[4095].pc24, 1u << 16 | (0x8000 | (4999 & 0xfff) << 2));
         // A smaller buffer gets the newest jobs, still oldest first, so the last job is at index
         // 2.
         EXPECT_EQ(superfx_job_log(log.data(), 3), 3);
         EXPECT_EQ(log[2].pc24, 1u << 16 | (0x8000 | (4999 & 0xfff) << 2));
       }},
      {"mode 5 selects mode 0",
       [](Gsu &g) {
         // Mode 2 is set first, so the fall to 0 shows as a change and not as the initial value.
         superfx_set_enhancement_mode(g.f, 2);
         EXPECT_EQ(superfx_get_enhancement_mode(g.f), 2u);
         superfx_set_enhancement_mode(g.f, 5);
         EXPECT_EQ(superfx_get_enhancement_mode(g.f), 0u);
       }},
      {"a branch taken runs the byte after its displacement first",
       [](Gsu &g) {
         // BRA +2; INC R1 (delay slot); INC R2 (skipped); INC R3; STOP
         g.Code(0x8000, {kBra, 0x02, kInc | 1, kInc | 2, kInc | 3, kStop, kNop});
         g.Go(0x8000);
         ASSERT_TRUE(g.Finish());
         // The displacement counts from $8002, so +2 lands on INC R3 at $8004. INC R1 at $8002 is
         // already in the pipeline and executes; INC R2 at $8003 is jumped over.
         EXPECT_EQ(g.f->regs[1].value, 1);
         EXPECT_EQ(g.f->regs[2].value, 0);
         EXPECT_EQ(g.f->regs[3].value, 1);
       }},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Gsu g;
    c.run(g);
  }
}

// ---------------------------------------------------------------------------
// Widescreen canvas

// A job at $8000 that plots colour 5 on row 0 from x = the word at $0100 to
// the word at $0102, then stops; it spins forever when the word at $0104 is 0.
void CanvasJob(Gsu &g) {
  // PLOT advances R1 before the compare, and BGE loops while R4 - R1 is not negative, so the right
  // bound itself is plotted: 0 to 99 gives 100 pixels. The test is at the bottom, so at least one
  // pixel is drawn. The bounds and the flag are read from RAM, which lets a replay on a copy see
  // other values than the live job. Branch offsets are hand-counted, such as $8022 - 6 = $801C,
  // and must be redone when bytes are inserted.
  g.Code(0x8000, {
                     kAlt1, kLm | 6, 0x04, 0x01,         // LM R6,($0104)
                     kIbt, 0x00, kFrom | 6, 0x3f, kCmp,  // IBT R0,#0; FROM R6; CMP R0
                     kBne, 0x04, kNop,                   // BNE Go
                     kBra, 0xfe, kNop,                   // spin
                     kIbt, 0x05, kColor,                 // Go: colour 5
                     kAlt1, kLm | 1, 0x00, 0x01,         // LM R1,($0100)
                     kAlt1, kLm | 4, 0x02, 0x01,         // LM R4,($0102)
                     kIbt | 2, 0x00,                     // y = 0
                     kPlot,                              // Loop ($801C)
                     kFrom | 4, 0x3f, kCmp | 1,          // R4 - R1
                     0x06, 0xfa, kNop,                   // BGE Loop
                     kStop, kNop,
                 });
}

struct Canvas {
  // The pointers are borrowed from the GSU, which owns the buffers.
  const uint8_t *colour = nullptr, *coverage = nullptr;
  uint16_t width = 0;
  uint8_t height = 0;
};

TEST(SuperFx, WidescreenCanvas) {
  Gsu g;
  CanvasJob(g);
  g.Io(0x3038, 0x10);  // frame buffer at $70:4000, clear of the bound words
  // The mode has to come before superfx_set_widescreen, which has no effect outside mode 1.
  superfx_set_enhancement_mode(g.f, 1);
  superfx_set_widescreen(g.f, 20, 0x00, 0x8000, 0x0100, 0x0102, 4);
  const uint16_t zero[] = {0x0104};
  // The words are stored before Go, since a capture is armed when the job starts. Returns whether
  // the live job stopped, not whether its replay did.
  auto run_job = [&](uint16_t left, uint16_t right, uint16_t flag) {
    rtl_put_le16(g.ram.data() + 0x100, left);
    rtl_put_le16(g.ram.data() + 0x102, right);
    rtl_put_le16(g.ram.data() + 0x104, flag);
    g.Go(0x8000);
    return g.Finish();
  };

  ASSERT_TRUE(run_job(0, 99, 1));
  // The replay has finished by the time the live job stops, but its canvas is handed out only
  // after the latch.
  EXPECT_EQ(g.f->frameReady, 1);
  Canvas c;
  EXPECT_FALSE(superfx_get_widescreen_frame(g.f, &c.colour, &c.coverage, &c.width, &c.height)) << "not latched yet";
  superfx_latch_widescreen_frame(g.f);
  ASSERT_TRUE(superfx_get_widescreen_frame(g.f, &c.colour, &c.coverage, &c.width, &c.height));
  // Right bound plus both margins plus one, as the bound is inclusive: 99 + 40 + 1 = 140.
  EXPECT_EQ(c.width, 99 + 2 * 20 + 1);
  EXPECT_EQ(c.height, 4);
  for (int x = 0; x < c.width; x++) {
    bool drawn = x >= 20 && x <= 139;  // the bounds widened by 20 on each side, shifted by 20
    EXPECT_EQ(c.colour[x], drawn ? 5 : 0) << x;
    // Coverage tells plotted pixels from untouched ones, which colour 0 alone could not. The drawn
    // strip is 139 - 20 + 1 = 120 pixels, against 100 in the live job.
    EXPECT_EQ(c.coverage[x], drawn ? 1 : 0) << x;
    // Rows follow each other with a stride of width bytes.
    EXPECT_EQ(c.colour[c.width + x], 0) << "row 1, x " << x;
  }
  EXPECT_EQ(Word(g.ram, 0x102), 99) << "the live RAM keeps its bounds";

  // Latching again without a new replay keeps the done canvas.
  const uint8_t *done = c.colour;
  superfx_latch_widescreen_frame(g.f);
  // Outputs the caller does not need may be null.
  ASSERT_TRUE(superfx_get_widescreen_frame(g.f, &c.colour, nullptr, nullptr, nullptr));
  EXPECT_EQ(c.colour, done);
  EXPECT_EQ(g.f->frameReady, 0);

  // A job whose right bound plus twice the extra columns reaches 800 is not captured.
  ASSERT_TRUE(run_job(0, 760, 1));
  // 760 + 2 * 20 = 800 is already too wide. The live job still runs and stops normally; just the
  // capture is skipped.
  EXPECT_EQ(g.f->frameReady, 0);
  EXPECT_EQ(g.f->canvasWidth, 140) << "the last capture's width stays";

  // A replay that does not stop: the zero word makes it spin.
  superfx_set_widescreen_replay_zero_words(g.f, zero, 1);
  // The capture must surround the job, since the replay writes its message while the job is
  // handled. The live RAM keeps its flag of 1, so the live job finishes while the replay, with
  // that word zeroed, spins into the guard.
  testing::internal::CaptureStderr();
  ASSERT_TRUE(run_job(0, 99, 1));
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[superfx] widescreen replay exceeded guard\n"), std::string::npos) << err;
  EXPECT_EQ(g.f->frameReady, 0);
}

// The two bound words must lie inside RAM for a capture.
TEST(SuperFx, WidescreenCaptureNeedsBoundWordsInsideRam) {
  // A word at $FFFE takes up the last two bytes of the 64 KiB; one at $FFFF would need a byte at
  // $10000.
  for (uint16_t addr : {0xfffeu, 0xffffu}) {
    SCOPED_TRACE(addr);
    Gsu g;
    g.Code(0x8000, {kNop, kStop, kNop});
    superfx_set_enhancement_mode(g.f, 1);
    superfx_set_widescreen(g.f, 8, 0x00, 0x8000, addr, 0x0000, 16);
    g.Go(0x8000);
    // Checked straight after Go with no clocks run: the decision is made at the start of the job.
    EXPECT_EQ(g.f->captureArmed, addr == 0xfffe);
  }
  Gsu g;
  superfx_set_widescreen(g.f, 8, 0, 0x8000, 0, 2, 16);
  EXPECT_EQ(g.f->extraColumns, 0) << "outside mode 1";
  // The refused call allocates no canvas either.
  EXPECT_EQ(g.f->drawColour, nullptr);
}

// ---------------------------------------------------------------------------
// Replays of a job on a copy of its RAM

TEST(SuperFx, ReplaysRunACopyOfTheJob) {
  Gsu g;
  // IWT R3,#$1234; SM ($0040),R3; STOP
  g.Code(0x8000, {kIwt | 3, 0x34, 0x12, 0x3e, 0xf3, 0x40, 0x00, kStop, kNop});
  // As large as the GSU RAM, because the replay works on a full copy there and the size is not
  // passed along.
  Bytes copy(g.ram.size(), 0);
  SuperFx out;
  EXPECT_FALSE(superfx_replay_snapshot(g.f, copy.data(), &out)) << "mode 0";
  superfx_set_enhancement_mode(g.f, 2);
  EXPECT_FALSE(superfx_replay_snapshot(g.f, g.ram.data(), &out)) << "the live RAM";
  EXPECT_FALSE(superfx_replay_snapshot(g.f, copy.data(), g.f)) << "the live record";

  // The replay begins from the live GSU's present state, so the job must be started but not
  // advanced. Running it here would leave nothing to replay.
  g.Go(0x8000);  // started, not yet run
  ASSERT_TRUE(superfx_replay_snapshot(g.f, copy.data(), &out));
  EXPECT_EQ(Word(copy, 0x40), 0x1234);
  EXPECT_EQ(Word(g.ram, 0x40), 0) << "the live RAM is untouched";
  EXPECT_TRUE(superfx_is_running(g.f));
  // The returned record is detached from the live one: no hook table and no presentation callbacks
  // that it could call or free.
  EXPECT_EQ(out.hooks, nullptr);
  EXPECT_EQ(out.presentation, nullptr);

  int calls = 0;
  // $8003 is the ALT2 prefix of SM, reached once in this straight-line program, hence one call.
  // The hook belongs to this run and is not installed on the live GSU.
  SuperFxHook hook = {0x008003, [](SuperFx *, uint32_t, void *u) { ++*static_cast<int *>(u); }, &calls};
  std::fill(copy.begin(), copy.end(), 0);
  ASSERT_TRUE(superfx_replay_snapshot_with_hooks(g.f, copy.data(), &out, &hook, 1));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(out.hooks, nullptr) << "the run's table is freed";
  SuperFxHook empty = {1, nullptr, nullptr};
  // Refused arguments: an entry without a function here, then a null table with a count of 1.
  EXPECT_FALSE(superfx_replay_snapshot_with_hooks(g.f, copy.data(), &out, &empty, 1));
  EXPECT_FALSE(superfx_replay_snapshot_with_hooks(g.f, copy.data(), &out, nullptr, 1));
}

TEST(SuperFx, PresentationReplayFollowsTheChosenJob) {
  Gsu g;
  g.Code(0x8000, {kIwt | 3, 0x34, 0x12, 0x3e, 0xf3, 0x40, 0x00, kStop, kNop});
  // Shared by both callbacks through the user pointer, so it must outlive the registration.
  struct Seen {
    int armed, done;
    uint16_t word;
    bool stopped;
    const uint8_t *ram;
  } seen = {};
  // Returns the new count, so the first call gives a nonzero answer.
  auto arm = [](void *u, SuperFx *, uint8_t *) { return ++static_cast<Seen *>(u)->armed; };
  auto done = [](void *u, SuperFx *replay) {
    Seen *s = static_cast<Seen *>(u);
    s->done++;
    // A null replay is accepted here as one that did not stop; word and ram then keep their
    // initial zeros.
    s->stopped = replay != nullptr;
    if (!replay) return;
    s->word = (uint16_t)(replay->ram[0x40] | replay->ram[0x41] << 8);
    // Kept for the address comparison below and not read through afterwards, since the replay's
    // copy need not outlive the callback.
    s->ram = replay->ram;
  };
  EXPECT_FALSE(superfx_set_presentation_replay(g.f, 0, 0x8000, arm, done, &seen)) << "mode 0";
  superfx_set_enhancement_mode(g.f, 2);
  ASSERT_TRUE(superfx_set_presentation_replay(g.f, 0, 0x8000, arm, done, &seen));
  g.Go(0x8000);
  ASSERT_TRUE(g.Finish());
  EXPECT_EQ(seen.armed, 1);
  EXPECT_EQ(seen.done, 1);
  EXPECT_TRUE(seen.stopped);
  EXPECT_EQ(seen.word, 0x1234);
  EXPECT_NE(seen.ram, g.ram.data()) << "the replay runs on its own copy";
  // The live job has made the same store itself, so the replay does not stand in for it.
  EXPECT_EQ(Word(g.ram, 0x40), 0x1234);
  // Same bank, other pc: the registered start address does not match, so arm is not called again.
  g.Code(0x9000, {kStop, kNop});
  g.Go(0x9000);
  ASSERT_TRUE(g.Finish());
  EXPECT_EQ(seen.armed, 1) << "another job is not replayed";
}

// ---------------------------------------------------------------------------
// Stream block

Bytes Save(SuperFx *f) {
  // Two passes over the same routine: with no buffer the stream just counts, and s.pos gives the
  // size for the real write. Both passes must produce the same number of bytes.
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, nullptr, 0, true);
  superfx_saveload(f, &s);
  Bytes b(s.pos);
  RtlStateStreamInitMemory(&s, b.data(), b.size(), true);
  superfx_saveload(f, &s);
  return b;
}

// The last argument false selects loading, so the buffer is only read and the const_cast does not
// lead to a write. A stream that runs short reports through s.failed.
bool Load(SuperFx *f, const Bytes &b) {
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, const_cast<uint8_t *>(b.data()), b.size(), false);
  superfx_saveload(f, &s);
  return !s.failed;
}

TEST(SuperFx, StateBlock) {
  Gsu a;
  // IBT R0,#7; COLOR; then PLOT; INC R1; BRA back, for ever.
  a.Code(0x8000, {kIbt, 0x07, kColor, kPlot, kInc | 1, kBra, 0xfc, kNop});
  a.Go(0x8000);
  a.Run(3000);
  ASSERT_TRUE(superfx_is_running(a.f));
  Bytes block = Save(a.f);
  ASSERT_EQ(block.size(), (size_t)kSfxStateSize);

  Gsu b;
  // Assigning a vector of equal size reuses its storage, so the data pointers given to
  // superfx_create stay valid.
  b.rom = a.rom;  // same sizes: the GSU keeps its pointers
  b.ram = a.ram;
  // R15 has already moved past the instruction waiting in the pipeline, hence the - 1. Bank and
  // address combine into the same 24-bit key the hooks use.
  int32_t key = (int32_t)((uint32_t)a.f->pbr << 16 | (uint16_t)(a.f->regs[15].value - 1));
  int calls = 0;
  // Installed before the load, because hooks are not part of the block: b still saves identical
  // bytes. The load has to work out the pending hook key by itself.
  superfx_set_pc_hook(b.f, (uint32_t)key, [](SuperFx *, uint32_t, void *u) { ++*static_cast<int *>(u); }, &calls);
  ASSERT_TRUE(Load(b.f, block));
  EXPECT_EQ(Save(b.f), block);
  EXPECT_EQ(b.f->hookKey, key) << "the instruction in the pipeline";
  // The clock lives in the test helper, not in the block. Left at 0, b would be synced to a time
  // behind the one it was saved at.
  b.clock = a.clock;
  a.Run(5000);
  b.Run(5000);
  // The program loops over PLOT, INC R1 and BRA, so the hooked address comes round again within
  // the 5,000 clocks.
  EXPECT_GE(calls, 1);
  EXPECT_EQ(Save(b.f), Save(a.f)) << "the loaded GSU runs on as the original";
  EXPECT_EQ(b.ram, a.ram);

  // Fields out of their ranges are brought into them.
  Bytes odd = block;
  // The indexes are byte positions in the block, so they follow the order in which fields are
  // streamed and shift with any layout change. Most fields are masked: $3C becomes $0C, and the
  // offset $7777 becomes $1777 under 13 bits.
  odd[84] = 0x3c;                              // sreg: 0-15
  odd[85] = 0xf7;                              // dreg
  odd[66] = 0xff;                              // PBR: 7 bits
  rtl_put_le16(odd.data() + 70, 0x123f);       // CBR: a multiple of 16
  rtl_put_le32(odd.data() + 88, 1000000);      // ROM buffer: one access at most
  rtl_put_le16(odd.data() + 648, 0x7777);      // pixel-cache offset: 13 bits or $FFFF
  rtl_put_le64(odd.data() + 680, 1ull << 62);  // budget
  // Out-of-range values are not a load failure; the call succeeds and the fields are corrected.
  ASSERT_TRUE(Load(b.f, odd));
  EXPECT_EQ(b.f->sreg, 0x0c);
  EXPECT_EQ(b.f->dreg, 0x07);
  EXPECT_EQ(b.f->pbr, 0x7f);
  EXPECT_EQ(b.f->cbr, 0x1230);
  EXPECT_LE(b.f->romPending, 6u);
  EXPECT_EQ(b.f->pixelCache[0].offset, 0x1777);
  EXPECT_LT(b.f->budget, 1ll << 32);

  Bytes before = Save(b.f);
  // One byte short has to be noticed before the record is altered, as the comparison with the
  // earlier save requires.
  EXPECT_FALSE(Load(b.f, Bytes(block.begin(), block.end() - 1)));
  EXPECT_EQ(Save(b.f), before) << "a short block changes nothing";
}

}  // namespace
