// The outside SPC700 and S-DSP test ROMs, run headless through the harness
// with the CPU, the audio unit and the S-DSP working together, and a ROM of
// ours that plays BRR samples through the S-DSP's output ring.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "host/crc32.h"
#include "runtime/common_rtl.h"
#include "runtime/recomp_hw.h"
#include "snes/apu.h"
#include "snes/dsp.h"
#include "snes/snes.h"
#include "snes/spc.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

// The ROMs report through text in video memory only; their frames need no
// drawing.
void RunUndrawn(int frames) {
  for (int i = 0; i < frames; i++) RtlRunFrame(0);
}

std::string Screen(uint16_t map_base) {
  std::string text;
  for (int r = 0; r < 32; r++) text += harness::VramText((uint16_t)(map_base + 32 * r), 32) + "\n";
  return text;
}

// ---------------------------------------------------------------------------
// gilyon spctest: every SPC700 opcode in every addressing mode, checked by
// the sound CPU itself. The ROM stops at the first failure: tilemap word
// $0032 reads "Success" or "Failed", the test number is at $006E.
// ---------------------------------------------------------------------------

const std::map<std::string, const char *> kGilyonDepartures = {
    {"0556", "DIV YA,X with a quotient above 9 bits: the core divides plainly (A = quotient, Y = "
             "remainder); the chip's shift-subtract divider gives other A and Y. It is the ROM's "
             "last test, so the stop hides nothing"},
};

TEST(GilyonSpcTest, StopsOnlyAtADeparture) {
  REQUIRE_TESTDATA("roms/gilyon-snes-tests/spctest.sfc");
  ASSERT_TRUE(harness::BootFile(testdata::Path("roms/gilyon-snes-tests/spctest.sfc")));
  std::string status;
  for (int frames = 0; frames < 4000; frames += 10) {
    status = harness::VramText(0x32, 7);
    if (status == "Success" || status == "Failed ") break;
    RunUndrawn(10);
  }
  std::string number = harness::VramText(0x6e, 4);
  ASSERT_TRUE(status == "Success" || status == "Failed ") << "no verdict\n" << Screen(0);
  if (status == "Success") {
    for (const auto &[test, why] : kGilyonDepartures)
      ADD_FAILURE() << "test " << test << " passes now; drop it from the table (" << why << ")";
    return;
  }
  EXPECT_TRUE(kGilyonDepartures.count(number)) << "test " << number << " failed\n" << Screen(0);
}

// ---------------------------------------------------------------------------
// blargg's SPC tests. Each sub-test is a 4 KiB sound-program image at ROM
// offset $8000 + $1000 * n (first byte $20, name from offset 1), which the
// 65816 side uploads to audio RAM $0400. The image's shell calls the test
// through the CALL at $0655 and ends in the routine at $047B, which leaves
// the verdict in port 3 (1 passed, else an error code) and returns to the
// boot ROM; the 65816 side reads it at $2143, and on a failure runs the
// sub-test again with its output shown and stops.
//
// So that one departure does not hide the rest, a read observer takes each
// verdict against the name in audio RAM and hands the 65816 side a 1: the ROM
// then runs every sub-test once, in order, and ends with "PASSED TESTS".
// A sub-test that gives no verdict for kNeverFinishFrames frames is taken as
// never finishing: its verdict is recorded as such, and the sound CPU is sent
// to the report routine (put back first, for the test may have written over
// it) so that the shell goes on to the next sub-test.
// ---------------------------------------------------------------------------

enum : uint8_t { kPassed = 1, kAbandonedCode = 0xFF };
enum : int { kNeverFinished = -1 };  // a verdict no sub-test reports
enum {
  kImageBase = 0x8000,
  kImageSize = 0x1000,
  kImageLoad = 0x0400,
  kReport = 0x047B,
  kReportSize = 31,  // MOV X,#0 ... JMP $FFC0
  // The longest sub-test that finishes takes under 800 frames. When a
  // sub-test is given up moves the 65816 side's timing for the ones after
  // it, and with it the sample parity "Misc/noise rates" meets (its row
  // accepts either outcome of that parity).
  kNeverFinishFrames = 1000,
  // After a give-up the report comes at once.
  kNoStallFrames = kNeverFinishFrames + 1000,
};

struct Verdict {
  std::string name;
  int code;  // the reported byte, or kNeverFinished
};

std::vector<Verdict> s_verdicts;
std::string s_given_up;  // the sub-test whose report the harness forced

bool TakeVerdict(uint16_t adr, uint8_t *val) {
  if (adr != 0x2143 || !g_snes || !g_snes->apu) return false;
  if (!s_given_up.empty()) {
    s_verdicts.push_back({s_given_up, kNeverFinished});
    s_given_up.clear();
  } else {
    const char *name = (const char *)g_snes->apu->ram + 0x401;
    s_verdicts.push_back({std::string(name, strnlen(name, 64)), *val});
  }
  *val = kPassed;
  return false;
}

std::vector<std::string> ImageNames(const std::vector<uint8_t> &rom) {
  std::vector<std::string> names;
  for (size_t at = kImageBase; at + kImageSize <= rom.size() && rom[at] == 0x20; at += kImageSize)
    names.emplace_back((const char *)&rom[at + 1], strnlen((const char *)&rom[at + 1], 64));
  return names;
}

// Sends the sound CPU of the running sub-test image to its report routine.
void GiveUp(const std::vector<uint8_t> &rom, size_t image, const std::string &name) {
  Spc *spc = g_snes->apu->spc;
  memcpy(g_snes->apu->ram + kReport, &rom[kImageBase + kImageSize * image + kReport - kImageLoad], kReportSize);
  spc->a = kAbandonedCode;
  spc->pc = kReport;
  spc->stopped = 0;
  s_given_up = name;
}

struct ShellRun {
  std::vector<std::string> names;  // the images, in ROM order
  std::vector<Verdict> verdicts;   // first verdict of each sub-test, in run order
  bool finished = false;
  std::string stalled_in;
};

ShellRun RunShell(const std::string &rom_name) {
  ShellRun run;
  std::vector<uint8_t> rom = testdata::ReadFile(testdata::Path("roms/blargg-spc/" + rom_name));
  run.names = ImageNames(rom);
  s_verdicts.clear();
  s_given_up.clear();
  RtlAddApuPortReadObserver(TakeVerdict);
  EXPECT_TRUE(harness::Boot(rom)) << rom_name;
  size_t seen = 0;
  for (int quiet = 0; quiet < kNoStallFrames; quiet += 10) {
    RunUndrawn(10);
    if (s_verdicts.size() != seen) {
      seen = s_verdicts.size();
      quiet = 0;
    }
    if (harness::VramContains(0x800, 0x400, "PASSED TESTS")) {
      run.finished = true;
      break;
    }
    if (quiet + 10 == kNeverFinishFrames && seen < run.names.size()) GiveUp(rom, seen, run.names[seen]);
  }
  RtlRemoveApuPortReadObserver(TakeVerdict);
  s_given_up.clear();
  // The shell starts over after its last sub-test.
  std::set<std::string> taken;
  for (const Verdict &v : s_verdicts)
    if (taken.insert(v.name).second) run.verdicts.push_back(v);
  if (!run.finished) {
    size_t next = run.verdicts.size();
    run.stalled_in = next < run.names.size() ? "\"" + run.names[next] + "\"" : "(after the last sub-test)";
    char pc[32];
    snprintf(pc, sizeof pc, ", sound CPU at $%04X", g_snes->apu->spc->pc);
    run.stalled_in += pc;
  }
  return run;
}

// How a sub-test departs: it reports a failure, it never finishes, or it
// never finishes at one sample parity and passes at the other (so a pass
// there shows nothing).
enum Departure { kFails, kNeverFinishes, kNeverFinishesAtOneParity };

struct SubTestDeparture {
  const char *rom;
  const char *subtest;
  const char *why;
  Departure how = kFails;
};

// The sound CPU's reads and writes of $F0-$FF within an instruction.
const char *const kAtFirstCycle =
    "an SPC700 instruction runs whole at its first cycle, so its reads and writes of the timer "
    "registers all land there, not at their own cycles; the test times them against timer ticks";
const char *const kEiDi = "EI and DI take 2 cycles in the core's cycle table; the chip takes 3";
// The S-DSP's sample-step model.
const char *const kSampleStep =
    "the S-DSP computes a whole output sample in one step every 32 cycles, and a register write "
    "counts from the next step; the test checks at which of the chip's 32 steps a register is "
    "read or written";
const char *const kStepOrder =
    "one sample step runs pitch, BRR decode, interpolation, keys, envelope, output and echo in a "
    "fixed order (a modulated voice takes the previous voice's output of the same step); the chip "
    "spreads these over its 32 steps and across neighbouring samples";
const char *const kKeyOn =
    "key-on is taken at the next step with the key phase set and restarts the voice at once (BRR "
    "pointer, samples and level 0, attack); the chip's key-on runs over several samples with its "
    "own BRR start-up and envelope hold";
const char *const kEnvelope =
    "each voice steps its envelope from its own sample count toward the rate's period, changing "
    "stage after a step (attack to decay from $7E0, decay to sustain below the boundary); the chip "
    "steps every voice from one shared counter and keeps envelope state the model has not";
const char *const kBrrAtWrap =
    "a voice decodes a whole 16-sample BRR block when its 16-bit pitch counter wraps, so a voice "
    "at pitch 0 never decodes its first block and block ends fall at other samples than on the "
    "chip, which decodes four samples at a time and clamps its position at $7FFF";
const char *const kEdlAtWrap =
    "a new EDL is taken when the running echo position wraps, after the last frame of the old "
    "buffer; leaving EDL 0 writes frame 0 a second time, where the chip already starts the new "
    "buffer";
const char *const kMixing =
    "the dry mix adds lastOut x VOL >> 6 per voice with a clamp after each voice, from the "
    "model's lastOut; the test expects the chip's own scaling and rounding";
const char *const kEchoOverrun =
    "the test's echo writes land at sample granularity, two samples earlier than on the chip: "
    "they overwrite the test's own delay counter at $EA and the sound program never finishes";
const char *const kNoFinishEnvelope =
    "waits for envelope steps at the chip's shared-counter times, which the per-voice count "
    "never gives: the sound program never finishes";
const char *const kNoFinishKeyOnInReset =
    "keys voice 0 on 15 cycles before it clears FLG's soft reset: when the key phase falls in "
    "between, the model restarts the voice and releases it in the same step, the echo it waits "
    "for stays 0 and the sound program never finishes; which way it goes depends on the sample "
    "parity the 65816 side's timing leaves";
const char *const kNoFinishSampleStep =
    "waits for a register change at one of the chip's 32 steps, which the sample step never "
    "gives: the sound program never finishes";

const SubTestDeparture kShellDepartures[] = {
    {"spc_smp.sfc", "CPU Timing/mem access times", kAtFirstCycle},
    {"spc_smp.sfc", "CPU Timing/time all opcodes", kEiDi},
    {"spc_smp.sfc", "Timers/random timer0 enable", kAtFirstCycle},
    {"spc_smp.sfc", "Timers/timer read vs write", kAtFirstCycle},
    {"spc_timer.sfc", "timer read vs write", kAtFirstCycle},
    {"spc_mem_access_times.sfc", "mem access times", kAtFirstCycle},
    {"spc_mem_access_times.sfc", "timer read vs write", kAtFirstCycle},

    {"spc_dsp6.sfc", "Echo/edl 0 quirk", kEdlAtWrap},
    {"spc_dsp6.sfc", "Envelope/attack->decay during gain", kEnvelope},
    {"spc_dsp6.sfc", "Envelope/decay->sustain during gain", kEnvelope},
    {"spc_dsp6.sfc", "Envelope/envelope rates", kBrrAtWrap, kNeverFinishes},
    {"spc_dsp6.sfc", "Envelope/gain $E0 threshold", kEnvelope},
    {"spc_dsp6.sfc", "Envelope/hidden env 0 at kon", kEnvelope},
    {"spc_dsp6.sfc", "Envelope/hidden env after adsr", kEnvelope},
    {"spc_dsp6.sfc", "Envelope/hidden env after gain", kEnvelope},
    {"spc_dsp6.sfc", "KON/BRR header.03 read times", kKeyOn},
    {"spc_dsp6.sfc", "KON/envx during kon", kKeyOn},
    {"spc_dsp6.sfc", "KON/gain used on last kon sample", kKeyOn},
    {"spc_dsp6.sfc", "KON/hidden env flag during kon", kKeyOn},
    {"spc_dsp6.sfc", "KON/kon clears independent", kKeyOn},
    {"spc_dsp6.sfc", "KON/kon decoding when another kon", kKeyOn},
    {"spc_dsp6.sfc", "KON/kon every other sample", kKeyOn},
    {"spc_dsp6.sfc", "KON/kon then another kon", kKeyOn},
    {"spc_dsp6.sfc", "KON/kon then change pitch", kKeyOn},
    {"spc_dsp6.sfc", "KON/kon then flg.80", kKeyOn},
    {"spc_dsp6.sfc", "KON/kon then flg.80 then kon", kKeyOn},
    {"spc_dsp6.sfc", "KON/kon then koff", kKeyOn},
    {"spc_dsp6.sfc", "KON/kon then set sample's end flg", kKeyOn},
    {"spc_dsp6.sfc", "KON/kon unaffected by pitch", kKeyOn},
    {"spc_dsp6.sfc", "KON/pitch at kon", kKeyOn},
    {"spc_dsp6.sfc", "Misc/$F0-$FF are not ram", kEchoOverrun, kNeverFinishes},
    {"spc_dsp6.sfc", "Misc/brr addr wrap-around", kBrrAtWrap},
    {"spc_dsp6.sfc", "Misc/brr early end at many pitches", kBrrAtWrap},
    {"spc_dsp6.sfc", "Misc/brr not always decoding", kBrrAtWrap},
    {"spc_dsp6.sfc", "Misc/counter rate synchronizations", kNoFinishEnvelope, kNeverFinishes},
    {"spc_dsp6.sfc", "Misc/interp pos clamped at $7FFF", kBrrAtWrap},
    {"spc_dsp6.sfc", "Misc/noise rates", kNoFinishKeyOnInReset, kNeverFinishesAtOneParity},
    {"spc_dsp6.sfc", "Misc/voice sums clamped each time", kMixing},
    {"spc_dsp6.sfc", "Order/brr end uses curr header", kStepOrder},
    {"spc_dsp6.sfc", "Order/brr interp pos clamp time", kStepOrder},
    {"spc_dsp6.sfc", "Order/edl before inc offset", kStepOrder},
    {"spc_dsp6.sfc", "Order/endx after final brr decode", kStepOrder},
    {"spc_dsp6.sfc", "Order/env run after being used", kStepOrder},
    {"spc_dsp6.sfc", "Order/envx uses env before koff", kStepOrder},
    {"spc_dsp6.sfc", "Order/envx uses prev env", kStepOrder},
    {"spc_dsp6.sfc", "Order/esa applied after echo write", kStepOrder},
    {"spc_dsp6.sfc", "Order/flg.80 after env used", kStepOrder},
    {"spc_dsp6.sfc", "Order/flg.80 clears next envx", kStepOrder},
    {"spc_dsp6.sfc", "Order/koff before env runs", kStepOrder},
    {"spc_dsp6.sfc", "Order/kon env after used", kStepOrder},
    {"spc_dsp6.sfc", "Order/loop addr read in prev sample", kStepOrder},
    {"spc_dsp6.sfc", "Order/noise rate flg.1F", kStepOrder},
    {"spc_dsp6.sfc", "Order/pitch added before interp", kStepOrder},
    {"spc_dsp6.sfc", "Order/pitch after brr", kStepOrder},
    {"spc_dsp6.sfc", "Order/pitch mod uses prev sample", kStepOrder},
    {"spc_dsp6.sfc", "Order/voice 0 noise", kStepOrder},
    {"spc_dsp6.sfc", "Order/vol applied on final sample", kStepOrder},
    {"spc_dsp6.sfc", "Random/brr before playing", kSampleStep},
    {"spc_dsp6.sfc", "Random/brr while playing", kSampleStep},
    {"spc_dsp6.sfc", "Random/echo data", kSampleStep},
    {"spc_dsp6.sfc", "Random/echo fir", kSampleStep},
    {"spc_dsp6.sfc", "Random/envelope", kNoFinishEnvelope, kNeverFinishes},
    {"spc_dsp6.sfc", "Random/kon pitch", kKeyOn},
    {"spc_dsp6.sfc", "Random/pitch mod", kStepOrder},
    {"spc_dsp6.sfc", "Random/voice volumes", kMixing},
    {"spc_dsp6.sfc", "Timing/Echo/22-23 echo read", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Echo/22-25 fir", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Echo/26 efb", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Echo/28-29 flg.20", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Echo/29 edl", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Echo/29 esa", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Echo/29-30 echo write", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Misc/27 pmon", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Misc/28 dir", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Misc/28 eon", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Misc/28 non", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Misc/29 kon cleared", kNoFinishSampleStep, kNeverFinishes},
    {"spc_dsp6.sfc", "Timing/Misc/30 flg.1F", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Misc/30 koff", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Misc/30 kon", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V1 srcn.loop", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V1 srcn.start", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V2 adsr0.0F", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V2 adsr0.70", kNoFinishSampleStep, kNeverFinishes},
    {"spc_dsp6.sfc", "Timing/Voice/V2 adsr0.80", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V2 dir.loop.lsb", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V2 dir.loop.msb", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V2 dir.start.lsb", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V2 dir.start.msb", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V2 pitchl", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V3 adsr1.1F", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V3 adsr1.E0", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V3 BRR.header.03", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V3 BRR.sample.lsb", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V3 BRR.sample.msb", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V3 flg.80", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V3 gain.1F", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V3 gain.60", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V3 gain.7F", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V3 gain.80", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V3 pitchh", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V4-5 vvol", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V7 endx cleared", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V7 endx set", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V8 outx", kSampleStep},
    {"spc_dsp6.sfc", "Timing/Voice/V9 envx", kSampleStep},
};

// Every sub-test runs once, in ROM order; exactly the listed ones fail or
// never finish, each the way it is listed.
void CheckShellRom(const std::string &rom) {
  REQUIRE_TESTDATA("roms/blargg-spc/" + rom);
  ShellRun run = RunShell(rom);
  ASSERT_FALSE(run.names.empty()) << rom << ": no sound-program images";
  EXPECT_TRUE(run.finished) << rom << ": no verdict for " << kNoStallFrames << " frames in " << run.stalled_in
                            << "\n"
                            << Screen(0x800);
  std::vector<std::string> ran;
  for (const Verdict &v : run.verdicts) ran.push_back(v.name);
  EXPECT_EQ(ran, run.names) << rom << ": not every sub-test ran once, in order";

  std::map<std::string, const SubTestDeparture *> departures;
  for (const SubTestDeparture &d : kShellDepartures)
    if (rom == d.rom) departures[d.subtest] = &d;
  for (const Verdict &v : run.verdicts) {
    std::string said = v.code == kNeverFinished ? "never finishes" : "code " + std::to_string(v.code);
    auto d = departures.find(v.name);
    if (d == departures.end()) {
      EXPECT_EQ(v.code, kPassed) << rom << ": \"" << v.name << "\" " << (v.code == kNeverFinished ? "" : "failed with ")
                                 << said;
    } else if (v.code == kPassed) {
      if (d->second->how != kNeverFinishesAtOneParity)
        ADD_FAILURE() << rom << ": \"" << v.name << "\" passes now; drop it from the table (" << d->second->why
                      << ")";
    } else if (d->second->how != kFails && v.code != kNeverFinished) {
      ADD_FAILURE() << rom << ": \"" << v.name << "\" finishes now, failing with " << said
                    << "; table it as failing (" << d->second->why << ")";
    } else if (d->second->how == kFails && v.code == kNeverFinished) {
      ADD_FAILURE() << rom << ": \"" << v.name << "\" never finishes now; it was tabled as failing ("
                    << d->second->why << ")";
    }
  }
}

TEST(BlarggSpcRom, SmpFailsOnlyWhereTheModelDeparts) { CheckShellRom("spc_smp.sfc"); }
TEST(BlarggSpcRom, TimerFailsOnlyWhereTheModelDeparts) { CheckShellRom("spc_timer.sfc"); }
TEST(BlarggSpcRom, MemAccessTimesFailsOnlyWhereTheModelDeparts) { CheckShellRom("spc_mem_access_times.sfc"); }
TEST(BlarggSpcRom, Dsp6FailsOnlyWhereTheModelDeparts) { CheckShellRom("spc_dsp6.sfc"); }

// Every table entry names a sub-test of its ROM.
TEST(BlarggSpcRom, DepartureTableNamesRealSubTests) {
  REQUIRE_TESTDATA("roms/blargg-spc");
  std::map<std::string, std::set<std::string>> names;
  for (const SubTestDeparture &d : kShellDepartures) {
    if (!names.count(d.rom)) {
      std::vector<uint8_t> rom = testdata::ReadFile(testdata::Path(std::string("roms/blargg-spc/") + d.rom));
      for (const std::string &n : ImageNames(rom)) names[d.rom].insert(n);
    }
    EXPECT_TRUE(names[d.rom].count(d.subtest)) << d.rom << ": no sub-test \"" << d.subtest << "\"";
  }
}

// ---------------------------------------------------------------------------
// Our BRR ROM (tests/roms/brr_voices.s): uploads a sound program and a looped
// BRR sample through the boot ROM's handshake and plays two voices, one
// re-keyed at new pitches, one through echo. One second of output from power
// on, drained from the ring after every frame.
// ---------------------------------------------------------------------------

enum { kRingFrames = 60 * 534 };
const uint32_t kBrrRingCrc = 0x911C6BAD;

struct Played {
  std::vector<int16_t> samples;  // interleaved left, right
  bool uploaded = false;
};

Played PlayBrrVoices() {
  Played out;
  EXPECT_TRUE(harness::BootFile(testdata::TestRom("brr_voices")));
  Dsp *dsp = g_snes->apu->dsp;
  std::vector<int16_t> chunk(2 * kDspRingFrames);
  for (int f = 0; f < 120 && out.samples.size() < 2 * (size_t)kRingFrames; f++) {
    RunUndrawn(1);
    int n = dsp_getSamples(dsp, chunk.data(), kDspRingFrames);
    out.samples.insert(out.samples.end(), chunk.begin(), chunk.begin() + 2 * n);
  }
  if (out.samples.size() > 2 * (size_t)kRingFrames) out.samples.resize(2 * kRingFrames);
  out.uploaded = harness::Wram()[4] == 1;
  return out;
}

TEST(BrrVoicesRom, PlaysANonSilentRepeatableRing) {
  Played first = PlayBrrVoices();
  Played second = PlayBrrVoices();
  ASSERT_TRUE(first.uploaded) << "the sound program never started";
  ASSERT_EQ(first.samples.size(), 2 * (size_t)kRingFrames) << "the ring fell behind";
  int peak = 0, nonzero = 0;
  for (int16_t s : first.samples) {
    peak = std::max(peak, std::abs((int)s));
    nonzero += s != 0;
  }
  EXPECT_GT(peak, 4096);
  EXPECT_GT(nonzero, kRingFrames);
  EXPECT_EQ(first.samples, second.samples) << "two runs from power-on differ";
  std::vector<uint8_t> bytes;
  for (int16_t s : first.samples) {
    bytes.push_back((uint8_t)s);
    bytes.push_back((uint8_t)((uint16_t)s >> 8));
  }
  uint32_t crc = crc32_compute(bytes.data(), bytes.size());
  EXPECT_EQ(crc, kBrrRingCrc) << std::hex << "ring CRC " << crc;
}

}  // namespace
