// Interpreter bridge: runs and their results, bounces into compiled bodies,
// unwinds, the nesting cap, the watchdog's abandon path, hooks and redirects,
// the bus counters, wait loops and the "SRBI" block.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <functional>
#include <string>
#include <initializer_list>
#include <vector>

#include "host/env_switch.h"
#include "rt_fixture.h"
#include "runtime/beam_frame_driver.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/cpu_state.h"
#include "runtime/interp_bridge.h"
#include "runtime/interp_bridge_diag.h"
#include "runtime/test_rom.h"
#include "snes/apu.h"
#include "snes/snes.h"

namespace {

// A cartridge image with hand-assembled code at CPU addresses.
struct Rom {
  std::vector<uint8_t> img;
  bool hirom;
  explicit Rom(bool hi = false) : img(hi ? test_rom::HiRom() : test_rom::LoRom()), hirom(hi) {}
  // Maps a CPU address to an image offset. LoROM joins the low seven bank bits to the low 15
  // address bits, so $00A100 and its mirror $80A100 both give 0x2100. HiROM takes the low 22 bits:
  // $C0849E gives 0x849E. The modulo folds the result into the image, so the index stays in range.
  uint32_t Offset(uint32_t adr24) const {
    uint32_t o = hirom ? adr24 & 0x3fffff : ((adr24 >> 16) & 0x7f) << 15 | (adr24 & 0x7fff);
    return o % (uint32_t)img.size();
  }
  // Bytes go to consecutive CPU addresses over whatever the image held there, so a later Put wins.
  // Returning the image lets calls be chained.
  Rom &Put(uint32_t adr24, std::initializer_list<uint8_t> bytes) {
    for (uint8_t b : bytes) img[Offset(adr24++)] = b;
    return *this;
  }
};

// Compiled bodies the tests register, with what they saw.
int s_body_calls;
// What PopAndReturn hands back; Load sets it to 0, the ordinary return.
uint32_t s_body_result = 0;
uint32_t s_inner_result;
int32_t s_unwind_owner_seen;

// host_return_valid gives the size in bytes of the return frame on the emulated stack. A compiled
// body must add it to S, as the RTS of the routine would, or the stack drifts with each call.
uint32_t PopAndReturn(CpuState *cpu) {  // a routine that just returns
  s_body_calls++;
  cpu->S = (uint16_t)(cpu->S + cpu->host_return_valid);
  return s_body_result;
}

// Pops its frame like an ordinary routine but returns a nonzero result, which makes its caller
// leave instead of resuming after the call.
uint32_t Returns2(CpuState *cpu) {
  s_body_calls++;
  cpu->S = (uint16_t)(cpu->S + cpu->host_return_valid);
  return 2;
}

// Calls the interpreted routine at $A100 and passes its result up.
uint32_t CallsInterpreted(CpuState *cpu) {
  s_body_calls++;
  // Read before the dispatch, because the nested run works on the same CpuState.
  uint8_t frame = cpu->host_return_valid;
  s_inner_result = cpu_dispatch_call_pc(cpu, 0x00a100, 0x009100);
  // A nonzero result goes up at once, without popping this body's own frame.
  if (s_inner_result) return s_inner_result;
  cpu->S = (uint16_t)(cpu->S + frame);
  return 0;
}

// Continues at $A200 by a tail dispatch.
uint32_t TailDispatches(CpuState *cpu) {
  s_body_calls++;
  uint32_t r = interp_tier_dispatch_tail(cpu, 0x00a200, 0x009300, cpu->S, cpu->host_return_valid);
  // Noted right here, while the unwind is under way; by the end of the outer run it is no longer
  // active.
  s_unwind_owner_seen = g_interp_bridge.unwind_owner_depth;
  s_inner_result = r;
  return r;
}

// Runs $8000 again: unbounded mutual recursion through the bridge.
uint32_t Recurses(CpuState *cpu) {
  s_body_calls++;
  uint8_t frame = cpu->host_return_valid;
  // The result is ignored, so when the nesting cap refuses a run this body still pops its frame
  // and the levels above it unwind in order.
  cpu_dispatch_call_pc(cpu, 0x008000, 0x009400);
  cpu->S = (uint16_t)(cpu->S + frame);
  return 0;
}

// Spins on the watchdog until it abandons the frame.
uint32_t Spins(CpuState *) {
  for (;;) WatchdogCheck();
}

// All four variant slots of a row hold the same body, so the choice of variant makes no difference
// to the tests.
#define ROW(pc, fn, inline_bytes) {pc, {fn, fn, fn, fn}, inline_bytes}
// Rows are in ascending address order with an end row last. $9000 is declared with two inline
// bytes after its call, so a caller resumes two bytes later than usual.
const DispatchEntry kTable[] = {
    ROW(0x009000, PopAndReturn, 2), ROW(0x009100, CallsInterpreted, 0), ROW(0x009200, Returns2, 0),
    ROW(0x009300, TailDispatches, 0), ROW(0x009400, Recurses, 0),      ROW(0x009500, Spins, 0),
    {DISPATCH_END_PC, {nullptr, nullptr, nullptr, nullptr}, 0},
};
#undef ROW

class BridgeTest : public RuntimeTest {
 protected:
  // The bridge state is global to the process; each test begins from an idle bridge, whatever the
  // one before it left.
  void SetUp() override {
    RuntimeTest::SetUp();
    Idle();
  }
  // Hooks, scheduler policy and exclusions are global settings as well and would reach into the
  // next test if they stayed.
  void TearDown() override {
    interp_bridge_set_pre_opcode_hook(0, nullptr);
    interp_bridge_set_scheduler_aot_policy(-1);
    interp_bridge_set_lle_bounce_exclusions(nullptr, 0);
    RuntimeTest::TearDown();
  }
  // Builds the machine from the image, selects the compiled bodies and puts the registers in a
  // known state. The register writes must come after Start, whose reset leaves the CPU in
  // emulation mode. A failed ASSERT here returns from Load only, not from the test that called it.
  void Load(const Rom &rom) {
    ASSERT_TRUE(Start(rom.img));
    // The count leaves out the end row.
    cpu_select_program(kTable, sizeof(kTable) / sizeof(kTable[0]) - 1, nullptr, 0);
    Idle();
    // Native mode, 8-bit registers, interrupts off.
    g_cpu.e = 0;
    g_cpu.m = g_cpu.x = 1;
    g_cpu.I = 1;
    g_cpu.S = 0x01ff;
    g_cpu.D = 0;
    g_cpu.DB = 0;
    s_body_calls = 0;
    s_body_result = 0;
    // Stays 0xdead if no compiled body asks for a nested run.
    s_inner_result = 0xdead;
  }
  // Abandons any run and forgets cached bus values. The results of the last two calls are dropped:
  // they are made to take flags an earlier run may have left, so that the next test does not see
  // them.
  static void Idle() {
    interp_bridge_abandon_frame();
    interp_bridge_reset_dynamic_cache();
    interp_bridge_lle_took_wai();
    interp_bridge_lle_took_quiescent();
  }
  // Pushes a return address as JSR would (the address before the target).
  static void PushReturn(uint16_t ret) {
    // High byte at S, low byte below it. With S = $01FF, PushReturn(0x1233) stores $12 at $01FF
    // and $33 at $01FE and leaves S = $01FD; RTS adds one and lands on $1234.
    cpu_write8(&g_cpu, 0, g_cpu.S, (uint8_t)(ret >> 8));
    cpu_write8(&g_cpu, 0, (uint16_t)(g_cpu.S - 1), (uint8_t)ret);
    g_cpu.S = (uint16_t)(g_cpu.S - 2);
  }
  // Hands the present S to the run as the level of its own frame, so return addresses must be
  // pushed before this call. A yield_pc of 0 asks for call mode.
  static int32_t RunMode(uint32_t target, uint32_t yield_pc, int interrupt, uint32_t *ret_out = nullptr) {
    return interp_bridge_run_ex2(&g_cpu, target, g_cpu.S, nullptr, ret_out, yield_pc, 0, 0, 0, nullptr, 0, interrupt);
  }
};

// --- runs and their ends ---

TEST_F(BridgeTest, CallModeEndsOnTheReturnThatLeavesItsFrame) {
  Load(Rom()
           .Put(0x8000, {0x20, 0x10, 0x80, 0xa9, 0x07, 0x85, 0x21, 0x60})  // JSR $8010; LDA #7; STA $21; RTS
           .Put(0x8010, {0xa9, 0x05, 0x85, 0x20, 0x60}));                   // LDA #5; STA $20; RTS
  PushReturn(0x1233);
  uint32_t ret = 0;
  // The run starts with S = $01FD. The inner JSR takes it to $01FB and its RTS back to $01FD,
  // which is not above the start; the last RTS reaches $01FF and ends the run.
  EXPECT_EQ(RunMode(0x8000, 0, 0, &ret), 1);
  EXPECT_EQ(g_ram[0x20], 5) << "the inner RTS did not end the run";
  EXPECT_EQ(g_ram[0x21], 7);
  // The popped $1233 plus one, as RTS computes it.
  EXPECT_EQ(ret, 0x001234u);
  EXPECT_EQ(g_cpu.S, 0x01ff);
  EXPECT_EQ(g_interp_bridge.depth, 0);
  EXPECT_EQ(g_recomp_stack_top, 0);
}

TEST_F(BridgeTest, TierDispatchOfARoutineReturnsZeroWithItsFramePopped) {
  Load(Rom().Put(0x8000, {0xa9, 0x05, 0x85, 0x20, 0x60}));
  PushReturn(0x1233);
  // $01FD here. The dispatch must leave S two bytes higher, as if the routine had been called
  // natively.
  uint16_t exit_s = g_cpu.S;
  uint64_t hits = interp_tier_hit_count();
  EXPECT_EQ(interp_tier_dispatch(&g_cpu, 0x8000), 0u);
  EXPECT_EQ(g_cpu.S, (uint16_t)(exit_s + 2));
  EXPECT_EQ(interp_tier_hit_count(), hits + 1);
}

TEST_F(BridgeTest, ReturnsEndOnlyPlainRunsAndWaiOnlyYieldingOnes) {
  // $8000: RTS to the pushed $8020; $8020: WAI; LDA #1; STA $20; RTI.
  Rom rom;
  // The RTS pops $801F and continues at $8020, the WAI. Both start addresses of the cases
  // therefore use the same code.
  rom.Put(0x8000, {0x60}).Put(0x8020, {0xcb, 0xa9, 0x01, 0x85, 0x20, 0x40});
  struct Case {
    const char *name;
    uint32_t yield_pc;
    int interrupt;
    uint32_t start;
    int32_t outcome;
    uint32_t resume;  // 0: none expected
    uint8_t stored;
  };
  // The yielding run resumes at $8021, just after the one-byte WAI, with nothing stored yet. The
  // interrupt run goes past the WAI and stores 1 before its RTI.
  const Case cases[] = {
      {"call: RTS ends it", 0, 0, 0x8000, 1, 0, 0},
      {"quiescent: RTS goes on, WAI yields", INTERP_YIELD_QUIESCENT, 0, 0x8000, 1, 0x8021, 0},
      {"interrupt: WAI skipped, RTI ends it", 0, 1, 0x8020, 1, 0, 1},
  };
  for (const Case &c : cases) {
    Load(rom);
    PushReturn(0x801f);
    // A native RTI pops four bytes: status, address low, address high, bank. With both pushes
    // these are $56, $34, $1F and $80. The run ends at the RTI, so no code is needed at that
    // address.
    if (c.interrupt) PushReturn(0x3456);  // stands in for the interrupt frame RTI pops
    // Keeps the yielding run from going on for long if the WAI did not end it. The deadline is
    // global, hence the 0 right after the run.
    interp_bridge_set_master_deadline(g_cpu.master_clock + 100000);
    EXPECT_EQ(RunMode(c.start, c.yield_pc, c.interrupt), c.outcome) << c.name;
    interp_bridge_set_master_deadline(0);
    EXPECT_EQ(interp_bridge_lle_took_wai(), c.resume ? 1u : 0u) << c.name;
    if (c.resume) {
      EXPECT_EQ(interp_bridge_lle_resume_pc(), c.resume) << c.name;
    }
    EXPECT_EQ(g_ram[0x20], c.stored) << c.name;
  }
}

// --- bounces and the result protocol ---

TEST_F(BridgeTest, BounceResultsMapByModeAndDepth) {
  // $8000: JSR $9000 (two inline bytes follow); LDA #$42; STA $20; RTS
  // $A000: JSR $9100 (compiled; it calls the interpreted $A100); RTS
  // $A100: JSR $9200 (compiled; returns 2); LDA #1; STA $21; RTS
  Rom rom;
  // The JSR takes $8000-$8002 and the inline bytes $8003-$8004, so the run must resume at $8005.
  // Running the $FF bytes as code would keep the $42 from being stored.
  rom.Put(0x8000, {0x20, 0x00, 0x90, 0xff, 0xff, 0xa9, 0x42, 0x85, 0x20, 0x60})
      .Put(0xa000, {0x20, 0x00, 0x91, 0x60})
      .Put(0xa100, {0x20, 0x00, 0x92, 0xa9, 0x01, 0x85, 0x21, 0x60});
  struct Case {
    const char *name;
    uint32_t target, yield_pc;
    int32_t outcome;
    uint32_t inner;  // what the compiled caller of $A100 got (0xdead: not called)
    uint8_t stored20, stored21;
  };
  // In the second case the run of $A000 is depth 1 and the compiled $9100 starts $A100 at depth 2.
  // There the 2 from $9200 ends the nested run, reaches $9100 as 2 and is passed on, now at depth
  // 1, where it becomes 1. $21 stays 0 because the code after JSR $9200 is never resumed.
  const Case cases[] = {
      {"body returns 0: resume after the call and its inline bytes", 0x8000, 0, 1, 0xdead, 0x42, 0},
      {"2 nested at depth 2 reaches the compiled caller as 2", 0xa000, 0, 1, 2, 0, 0},
      {"2 at depth 1 ends the run with 1", 0xa100, 0, 1, 0xdead, 0, 0},
      {"2 in a yielding run is a contained bail", 0xa100, INTERP_YIELD_QUIESCENT, 0, 0xdead, 0, 0},
  };
  for (const Case &c : cases) {
    Load(rom);
    PushReturn(0x1233);
    // The contained bail is reported on stderr; capturing it allows the check below.
    testing::internal::CaptureStderr();
    int32_t out = RunMode(c.target, c.yield_pc, 0);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(out, c.outcome) << c.name;
    EXPECT_EQ(s_inner_result, c.inner) << c.name;
    EXPECT_EQ(g_ram[0x20], c.stored20) << c.name;
    EXPECT_EQ(g_ram[0x21], c.stored21) << c.name;
    EXPECT_EQ(g_interp_bridge.depth, 0) << c.name;
    EXPECT_EQ(g_interp_bridge.bounce_owner_depth, 0) << c.name;
    // -1 marks that no bounce is in progress; 0 would be a valid base in the recompiled call
    // stack.
    EXPECT_EQ(g_interp_bridge.bounce_recomp_base, -1) << c.name;
    if (c.yield_pc) {
      EXPECT_NE(err.find("contained bail"), std::string::npos) << c.name;
    }
  }
}

TEST_F(BridgeTest, CompiledCallerRoundTripsThroughTheInterpreter) {
  // Compiled code calls the interpreted $A000, which bounces into the
  // compiled $9000 and returns to its compiled caller.
  Load(Rom().Put(0xa000, {0x20, 0x00, 0x90, 0xff, 0xff, 0xa9, 0x42, 0x85, 0x20, 0x60}));
  // No return address is pushed first: the dispatch supplies the frame and takes it off again, so
  // S is back at the $01FF set by Load.
  EXPECT_EQ(cpu_dispatch_call_pc(&g_cpu, 0x00a000, 0x00c000), 0u);
  EXPECT_EQ(s_body_calls, 1);
  EXPECT_EQ(g_ram[0x20], 0x42);
  EXPECT_EQ(g_cpu.S, 0x01ff);
  EXPECT_EQ(g_interp_bridge_bounces > 0, true);
}

TEST_F(BridgeTest, TailDispatchInsideABounceUnwindsToTheOwningRun) {
  // $A000: JSR $9300 (compiled: tail-dispatches to $A200); RTS
  // $A200: LDA #$77; STA $22; RTS (returns from the JSR's frame)
  Load(Rom().Put(0xa000, {0x20, 0x00, 0x93, 0x60}).Put(0xa200, {0xa9, 0x77, 0x85, 0x22, 0x60}));
  uint64_t hits = interp_tier_hit_count();
  // The compiled body returns to the run that bounced into it, and that run goes on at $A200. The
  // RTS there uses the frame of the JSR at $A000, lands on $A003, and the RTS at $A003 ends the
  // run.
  EXPECT_EQ(cpu_dispatch_call_pc(&g_cpu, 0x00a000, 0x00c000), 0u);
  EXPECT_EQ(s_inner_result, RECOMP_UNWIND) << "no nested run inside the bounce";
  EXPECT_EQ(s_unwind_owner_seen, 1) << "the unwind names the bounce owner";
  EXPECT_EQ(interp_tier_hit_count(), hits + 1) << "only the outer run entered the bridge";
  EXPECT_EQ(g_ram[0x22], 0x77);
  // The owning run has taken the unwind; one left active would be picked up by a later run.
  EXPECT_FALSE(g_interp_bridge.unwind_active);
  EXPECT_EQ(g_cpu.S, 0x01ff);
}

TEST_F(BridgeTest, NestingThroughCompiledBodiesIsCappedAndUnwindsCleanly) {
  // $8000: JSR $9400 (compiled; it runs $8000 again); RTS
  Load(Rom().Put(0x8000, {0x20, 0x00, 0x94, 0x60}));
  testing::internal::CaptureStderr();
  uint32_t r = cpu_dispatch_call_pc(&g_cpu, 0x008000, 0x00c000);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, 0u);
  // Run n calls the body for the n-th time, and that body asks for run n + 1. The body of the
  // deepest permitted run is still called; its own request is the one refused.
  EXPECT_EQ(s_body_calls, INTERP_BRIDGE_MAX_DEPTH);
  EXPECT_NE(err.find("nesting cap"), std::string::npos);
  EXPECT_EQ(g_interp_bridge.depth, 0);
  EXPECT_EQ(g_interp_bridge.bounce_owner_depth, 0);
  // Each body popped its frame on the way out, so the stack is level in spite of the refusal.
  EXPECT_EQ(g_cpu.S, 0x01ff);
}

TEST_F(BridgeTest, BailedBalancedDispatchRestoresTheFrame) {
  // The branch offset $FE is -2, back to its own first byte.
  Load(Rom().Put(0x8000, {0x80, 0xfe}));  // BRA * : never returns
  PushReturn(0x1233);
  uint16_t entry_s = g_cpu.S;
  testing::internal::CaptureStderr();
  // The interpreter gives up at its step cap. The balanced form then sets S from entry_s and the
  // frame size of 2, $01FD to $01FF, so the compiled caller finds the stack it would have after a
  // real return.
  uint32_t r = interp_tier_dispatch_balanced(&g_cpu, 0x8000, 0x00c000, entry_s, 2, 0);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(r, 0u);
  EXPECT_EQ(g_cpu.S, (uint16_t)(entry_s + 2));
  EXPECT_NE(err.find("[interp_cap] entry=$008000"), std::string::npos);
}

// --- the watchdog's abandon path ---

TEST_F(BridgeTest, WatchdogAbandonLeavesTheBridgeIdle) {
  // Reset: native, then JSR $9500 (compiled; spins until the watchdog trips).
  Rom rom;
  // SEI, CLC, XCE puts the CPU in native mode before the JSR; the BRA to itself after it would
  // hold the frame if the body ever returned.
  rom.Put(0x8000, {0x78, 0x18, 0xfb, 0x20, 0x00, 0x95, 0x80, 0xfe});
  // Set before Load, since starting the console already calls hardware_reset.
  s_info.run_one_frame = snes_beam_frame_driver_run_frame;
  s_info.hardware_reset = snes_beam_frame_driver_reset;
  Load(rom);
  // Set after Load, because the reset in it puts the counter back to 0.
  snes_frame_counter = 1;  // the watchdog sleeps through frame 0
  watchdog_set_limit_seconds(0.001);
  testing::internal::CaptureStderr();
  RtlRunFrame(0);
  std::string err = testing::internal::GetCapturedStderr();
  watchdog_set_limit_seconds(5.0);
  EXPECT_NE(err.find("WATCHDOG"), std::string::npos);
  // The frame is left from deep inside a compiled body, so the code that closes a run in the
  // ordinary way is skipped. Each field must have been put back by the abandon path, or the next
  // frame would start inside a run that no longer exists.
  const InterpBridgeState &b = g_interp_bridge;
  EXPECT_EQ(b.depth, 0);
  EXPECT_EQ(b.sched_depth, 0);
  EXPECT_EQ(b.bounce_owner_depth, 0);
  EXPECT_EQ(b.bounce_recomp_base, -1);
  EXPECT_FALSE(b.owner_exit_valid);
  EXPECT_FALSE(b.unwind_active);
  EXPECT_EQ(b.sched_yield_pc, 0u);
  EXPECT_EQ(b.master_deadline, 0u);
  EXPECT_EQ(g_interp_apu_driving, 0u);
  EXPECT_EQ(g_interp_wlog_pc24, 0u);
  EXPECT_EQ(g_recomp_stack_top, 0);
  EXPECT_FALSE(interp_bridge_in_lle_scheduler());
}

// --- hooks and redirects ---

int s_hook_calls, s_other_hook_calls;
void CountingHook(CpuState *, uint32_t) { s_hook_calls++; }
void OtherHook(CpuState *, uint32_t) { s_other_hook_calls++; }
// Changes A as well as the address, so the test can see both effects in the value stored at the
// new place.
void RedirectingHook(CpuState *cpu, uint32_t) {
  s_hook_calls++;
  cpu->A = 0x99;
  interp_bridge_pre_opcode_redirect(0x008010);
}

TEST_F(BridgeTest, PreOpcodeHooksDeduplicateMirrorAndFill) {
  // $8000: LDA #1; STA $20; RTS
  Load(Rom().Put(0x8000, {0xa9, 0x01, 0x85, 0x20, 0x60}));
  // 300 additions exceed the 256 entries of the table, so they can all succeed only if a repeated
  // address and function share one entry.
  for (int i = 0; i < 300; i++) EXPECT_TRUE(interp_bridge_add_pre_opcode_hook(0x808002, CountingHook));
  s_hook_calls = 0;
  PushReturn(0x1233);
  RunMode(0x8000, 0, 0);
  EXPECT_EQ(s_hook_calls, 1) << "one entry, reached at $008002 through its $808002 mirror";
  EXPECT_FALSE(interp_bridge_add_pre_opcode_hook(0x8000, nullptr));

  // 255 further addresses join the one entry above and fill the table at exactly 256.
  for (uint32_t i = 1; i < 256; i++) EXPECT_TRUE(interp_bridge_add_pre_opcode_hook(0x10000 + i, CountingHook));
  EXPECT_FALSE(interp_bridge_add_pre_opcode_hook(0x20000, CountingHook)) << "the 257th entry";
  testing::internal::CaptureStderr();
  // This setter has no result, so a full table is reported on stderr instead; two attempts must
  // give one message.
  interp_bridge_set_pre_opcode_hook(0x20001, OtherHook);
  interp_bridge_set_pre_opcode_hook(0x20002, OtherHook);
  std::string err = testing::internal::GetCapturedStderr();
  size_t first = err.find("pre-opcode hook table full");
  EXPECT_NE(first, std::string::npos);
  EXPECT_EQ(err.find("pre-opcode hook table full", first + 1), std::string::npos) << "told once";
}

TEST_F(BridgeTest, RedirectSkipsTheHookedInstruction) {
  // $8000: LDA #1; STA $20; RTS   $8010: STA $21; RTS
  Load(Rom().Put(0x8000, {0xa9, 0x01, 0x85, 0x20, 0x60}).Put(0x8010, {0x85, 0x21, 0x60}));
  // Hooks of one address run in the order they were added: the redirecting one has to come first
  // for the other to be skipped.
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x8002, RedirectingHook));
  ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(0x8002, OtherHook));
  s_hook_calls = s_other_hook_calls = 0;
  PushReturn(0x1233);
  EXPECT_EQ(RunMode(0x8000, 0, 0), 1);
  EXPECT_EQ(s_hook_calls, 1);
  EXPECT_EQ(s_other_hook_calls, 0) << "later hooks are skipped after a redirect";
  EXPECT_EQ(g_ram[0x20], 0) << "the hooked STA did not run";
  // The code at $8010 stores A without loading it. A 1 here would mean the core had kept the value
  // from the LDA before the hook.
  EXPECT_EQ(g_ram[0x21], 0x99) << "the hook's register change reached the core";
}

// --- bus counters ---

TEST_F(BridgeTest, BusReadsClassifyAndTrackValues) {
  Load(Rom(true));
  InterpBridgeBus &bus = g_interp_bus;
  g_ram[0x1234] = 0x5a;
  // The counters run on through the whole process, so the checks compare with these starting
  // values.
  uint64_t w0 = g_interp_bridge_write_epoch, c0 = bus.continuous_read_epoch, v0 = bus.volatile_read_epoch,
           d0 = bus.dynamic_progress_epoch;
  EXPECT_EQ(bridge_bus_read(&g_cpu, 0x7e1234), 0x5a);
  EXPECT_EQ(g_interp_bridge_write_epoch, w0);
  EXPECT_EQ(bus.continuous_read_epoch, c0);
  EXPECT_EQ(bus.volatile_read_epoch, v0);
  EXPECT_EQ(bus.dynamic_progress_epoch, d0) << "work RAM in $7E changes no counter";

  // The same kind of memory read through bank 0 does count: as a continuous read and, since its
  // value was not on record yet, as progress.
  bridge_bus_read(&g_cpu, 0x000010);
  EXPECT_EQ(bus.continuous_read_epoch, c0 + 1);
  EXPECT_EQ(bus.dynamic_progress_epoch, d0 + 1);
  bridge_bus_read(&g_cpu, 0x000010);
  EXPECT_EQ(bus.dynamic_progress_epoch, d0 + 1) << "same value again is no progress";

  // $0000:10 and $0000:50 share slot (a ^ a>>8 ^ bank) & 63 = 16.
  g_ram[0x50] = 1;
  uint64_t d1 = bus.dynamic_progress_epoch;
  // The slot holds $10 when the loop begins, so starting with $50 makes all four reads miss. $0010
  // ^ 0 ^ 0 is 16 and $0050 & 63 is 16 as well.
  for (int i = 0; i < 4; i++) bridge_bus_read(&g_cpu, i & 1 ? 0x000010 : 0x000050);
  EXPECT_EQ(bus.dynamic_progress_epoch, d1 + 4) << "slot sharers evict each other";

  uint16_t v;
  // A word access is taken for the register pair and declined for ROM; false tells the caller to
  // go byte by byte.
  EXPECT_TRUE(bridge_bus_read_word(&g_cpu, 0x004016, 0x004017, &v));
  EXPECT_FALSE(bridge_bus_read_word(&g_cpu, 0x008000, 0x008001, &v));
  EXPECT_FALSE(bridge_bus_write_word(&g_cpu, 0x002118, 0x002119, 0x1234, true)) << "read-modify-write";
  EXPECT_TRUE(bridge_bus_write_word(&g_cpu, 0x002118, 0x002119, 0x1234, false));
  // The refused write left no trace, and the accepted one counts once for its two bytes.
  EXPECT_EQ(g_interp_bridge_write_epoch, w0 + 1);
}

// --- wait loops ---

TEST_F(BridgeTest, QuiescenceEndsWorkRamPollsButNotRegisterPolls) {
  struct Case {
    const char *name;
    std::vector<uint8_t> code;
    bool quiescent;
  };
  // Both loops branch back to $8000. The first polls plain work RAM, which nothing but an
  // interrupt or other code can change, so the run may stop early. The second reads a status
  // register that changes with time and must go on to the deadline.
  const Case cases[] = {
      {"LDA $7E0100 / BEQ", {0xaf, 0x00, 0x01, 0x7e, 0xf0, 0xfa}, true},
      {"LDA $4212 / BRA", {0xad, 0x12, 0x42, 0x80, 0xfb}, false},
  };
  for (const Case &c : cases) {
    Rom rom;
    // Put takes a literal list, so the bytes of the vector go in one at a time.
    for (size_t i = 0; i < c.code.size(); i++) rom.Put(0x8000 + (uint32_t)i, {c.code[i]});
    Load(rom);
    uint64_t deadline = g_cpu.master_clock + kSnesClocksPerFrame;
    interp_bridge_set_master_deadline(deadline);
    interp_bridge_run_until_quiescent(&g_cpu, 0x8000);
    interp_bridge_set_master_deadline(0);
    EXPECT_EQ(interp_bridge_lle_took_quiescent(), c.quiescent) << c.name;
    // Exactly one of the two ends applies: the quiescent loop stops short of the deadline, the
    // other reaches it.
    EXPECT_EQ(g_cpu.master_clock >= deadline, !c.quiescent) << c.name;
    uint32_t resume = interp_bridge_lle_resume_pc();
    EXPECT_TRUE(resume >= 0x8000 && resume < 0x8000 + c.code.size()) << c.name;
    EXPECT_EQ(g_snes->master_clock, g_cpu.master_clock) << c.name;
  }
}

TEST_F(BridgeTest, QuiescentRunYieldsAtTheFirstInstructionPastTheDeadline) {
  // $8000-$8FFF: NOP (14 master clocks each from slow ROM); $9000: BRA $9000.
  // Straight-line code reaches the deadline between two transfers.
  Rom rom;
  for (uint32_t a = 0x8000; a < 0x9000; a++) rom.Put(a, {0xea});
  rom.Put(0x9000, {0x80, 0xfe});
  // A NOP is an 8-clock fetch plus a 6-clock internal cycle. One refresh charge may fall on the
  // last one, so the overshoot stays below 14 + 40.
  const uint64_t kNop = 14, kRefresh = 40;
  // None of the offsets is a multiple of 14. The 4096 NOPs last at least 57344 clocks, so even
  // 50000 is reached inside them and not in the closing loop.
  for (uint64_t offset : {1000ull, 20003ull, 50000ull}) {
    Load(rom);
    const uint64_t deadline = g_cpu.master_clock + offset;
    interp_bridge_set_master_deadline(deadline);
    interp_bridge_run_until_quiescent(&g_cpu, 0x8000);
    interp_bridge_set_master_deadline(0);
    EXPECT_FALSE(interp_bridge_lle_took_quiescent()) << offset;
    EXPECT_GE(g_cpu.master_clock, deadline) << offset;
    EXPECT_LT(g_cpu.master_clock, deadline + kNop + kRefresh) << offset << ": the run went on past the deadline";
    uint32_t resume = interp_bridge_lle_resume_pc();
    EXPECT_TRUE(resume > 0x8000 && resume < 0x9000) << std::hex << resume;
  }
}

// The audio unit follows the clocks of the instructions: the time a general
// DMA holds the CPU is left out, flush by flush.
TEST_F(BridgeTest, AudioFollowsTheInstructionsNotAGeneralDma) {
  // At 8 clocks a byte this holds the CPU for 65536 clocks, well inside the 200000 of the run.
  const uint16_t kBytes = 0x2000;
  const uint64_t kRun = 200000;
  uint32_t apu_cycles[2] = {};
  for (uint8_t enable : {0, 1}) {
    // Channel 0: $00:0000 to VRAM ($2118, two registers), kBytes bytes, then
    // MDMAEN = enable; NOPs the run never leaves.
    Rom rom;
    // The program is 34 bytes long, so the NOPs take over at $8022. The two runs differ in the
    // value written to MDMAEN and in nothing else.
    rom.Put(0x8000, {0xa9, 0x01, 0x8d, 0x00, 0x43, 0xa9, 0x18, 0x8d, 0x01, 0x43, 0x9c, 0x02, 0x43, 0x9c, 0x03, 0x43,
                     0x9c, 0x04, 0x43, 0xa9, (uint8_t)kBytes, 0x8d, 0x05, 0x43, 0xa9, (uint8_t)(kBytes >> 8), 0x8d,
                     0x06, 0x43, 0xa9, enable, 0x8d, 0x0b, 0x42});
    // About 32,000 NOPs of 14 clocks are over 450000 clocks, more than twice the run.
    for (uint32_t a = 0x8022; a < 0xff00; a++) rom.Put(a, {0xea});
    Load(rom);
    ASSERT_NE(g_snes->apu, nullptr);
    const uint32_t before = g_snes->apu->cycleCount;
    const uint64_t start = g_cpu.master_clock;
    interp_bridge_set_master_deadline(start + kRun);
    interp_bridge_run_until_quiescent(&g_cpu, 0x8000);
    interp_bridge_set_master_deadline(0);
    // Both runs must end at nearly the same master clock, or their audio counts could not be
    // compared.
    ASSERT_LT(g_cpu.master_clock, start + kRun + 100) << (int)enable;
    apu_cycles[enable] = g_snes->apu->cycleCount - before;
  }
  // The 65536 clocks of the transfer converted to audio cycles: the amount by which the run with
  // DMA must fall behind. A tenth is allowed for the coarse steps of the flushes.
  const double dma_apu_cycles = 8.0 * kBytes * kApuCyclesPerFrame / kSnesClocksPerFrame;
  EXPECT_NEAR((double)apu_cycles[0] - apu_cycles[1], dma_apu_cycles, dma_apu_cycles * 0.1)
      << "without DMA " << apu_cycles[0] << ", with " << apu_cycles[1];
}

// A read of an audio port brings the unit up to the start of the reading
// instruction, whatever the audio count of the run had kept back.
uint32_t s_apu_seen;
uint64_t s_clock_seen;
// Notes the unit's count and the CPU clock at the same moment, between two instructions.
void NoteApu(CpuState *cpu, uint32_t) {
  s_apu_seen = g_snes->apu->cycleCount;
  s_clock_seen = cpu->master_clock;
}

TEST_F(BridgeTest, AudioPortReadCatchesTheUnitUp) {
  // With flushes by count out of the way, the port read is what remains to move the unit.
  setenv("QUILLFEN_LLE_APU_FLUSH_THRESH", "0x7fffffffffff", 1);  // no flush by count
  // Switch values are cached, so a change of the environment takes effect after this reset; the
  // second one below brings the default back for later tests.
  env_switch_reset();
  // 2,000 NOPs, LDA $2140 at $87D0, NOP at $87D3 (a hook notes the unit there).
  Rom rom;
  for (uint32_t a = 0x8000; a < 0x9000; a++) rom.Put(a, {0xea});
  rom.Put(0x87d0, {0xad, 0x40, 0x21});
  Load(rom);
  interp_bridge_add_pre_opcode_hook(0x0087d3, NoteApu);
  const uint32_t before = g_snes->apu->cycleCount;
  const uint64_t start = g_cpu.master_clock;
  s_clock_seen = 0;
  // The NOPs before the read take 28000 clocks plus refresh, so the hook is reached well before
  // this deadline.
  interp_bridge_set_master_deadline(start + 50000);
  interp_bridge_run_until_quiescent(&g_cpu, 0x8000);
  interp_bridge_set_master_deadline(0);
  unsetenv("QUILLFEN_LLE_APU_FLUSH_THRESH");
  env_switch_reset();
  ASSERT_NE(s_clock_seen, 0u) << "the hook after the read ran";
  // The read's own instruction (LDA abs: at most 4 slow accesses) is not
  // counted yet.
  const double upto = (double)(s_clock_seen - start) * kApuCyclesPerFrame / kSnesClocksPerFrame;
  // Never ahead of the CPU clock except for rounding. It may lag by the reading LDA itself, four
  // accesses of 8 clocks or 32 in all, plus a margin of 16 audio cycles.
  EXPECT_LE((double)(s_apu_seen - before), upto + 2);
  EXPECT_GE((double)(s_apu_seen - before), upto - 32.0 * kApuCyclesPerFrame / kSnesClocksPerFrame - 16);
}

TEST_F(BridgeTest, VblankFastForwardKeepsTheBeamOnTheMasterClock) {
  // $C0849E: LDA $4212; BPL $849E; WAI
  Load(Rom(true).Put(0xc0849e, {0xad, 0x12, 0x42, 0x10, 0xfb, 0xcb}));
  // Both clocks and the refresh record start at 0, so the beam position can be computed from the
  // master clock alone at the end.
  g_cpu.master_clock = 0;
  g_snes->master_clock = 0;
  snes_refresh_state_set(0, 0);
  g_cpu.I = 0;
  snes_frame_counter = 20;
  uint64_t steps = g_interp_bridge_steps;
  interp_bridge_run_until_quiescent(&g_cpu, 0xc0849e);
  EXPECT_EQ(interp_bridge_lle_took_wai(), 1u);
  // The LDA takes three bytes and the BPL two, so the WAI is at $C084A3 and the run resumes one
  // byte later.
  EXPECT_EQ(interp_bridge_lle_resume_pc(), 0xc084a4u);
  EXPECT_LT(g_interp_bridge_steps - steps, 200u) << "the wait for line 225 was skipped, not stepped";
  EXPECT_GE(g_snes->vpos, 225);
  EXPECT_EQ(g_snes->master_clock, g_cpu.master_clock);
  // Line and dot turned back into clocks must equal the clock within the frame: a jump that moved
  // only one of the two would break this.
  EXPECT_EQ((uint64_t)g_snes->vpos * kSnesClocksPerLine + g_snes->hpos, g_cpu.master_clock % kSnesClocksPerFrame);
}

// A refresh charge that carries an instruction end past the beam's next
// event (here the end of a line) syncs the beam at that end: the register
// read of the next instruction never counts the beam across an event it did
// not run.
TEST_F(BridgeTest, ARefreshChargeAcrossALineEndSyncsTheBeam) {
  Rom rom;  // LDA $4212, over and over
  // Straight-line code without a branch, so the beam can be synced by the register reads and by
  // its own events, not by a loop.
  for (uint32_t a = 0x8000; a + 3 <= 0xff00; a += 3) rom.Put(a, {0xad, 0x12, 0x42});
  // The first charge falls `lead` clocks before the first line ends.
  for (uint64_t lead = 0; lead < 60; lead += 3) {
    Load(rom);
    g_cpu.master_clock = 0;
    g_snes->master_clock = 0;
    snes_refresh_state_set(lead, 0);
    interp_bridge_set_master_deadline(4 * kSnesClocksPerLine);
    interp_bridge_run_until_quiescent(&g_cpu, 0x8000);
    interp_bridge_set_master_deadline(0);
    EXPECT_EQ(g_snes->master_clock, g_cpu.master_clock) << lead;
    // A dot position at or past the line length would mean that the beam was counted on without
    // running the end of the line.
    EXPECT_LT(g_snes->hpos, kSnesClocksPerLine) << lead;
    EXPECT_EQ((uint64_t)g_snes->vpos * kSnesClocksPerLine + g_snes->hpos, g_cpu.master_clock % kSnesClocksPerFrame)
        << lead;
  }
}

TEST_F(BridgeTest, D9WaitLeavesWithoutTheCoreWhenTheFlagIsSet) {
  // $C084B2: LDA $D9; BEQ $84B2; WAI
  Load(Rom(true).Put(0xc084b2, {0xa5, 0xd9, 0xf0, 0xfc, 0xcb}));
  g_snes->v_irq_enabled = 1;
  g_snes->vtime = 216;
  g_cpu.I = 0;
  // The flag the loop waits for is set beforehand, so the wait is over on its first pass.
  g_ram[0xd9] = 1;
  uint64_t steps = g_interp_bridge_steps, cycles = g_cpu.cycles;
  interp_bridge_set_master_deadline(g_cpu.master_clock + 100000);
  interp_bridge_run_until_quiescent(&g_cpu, 0xc084b2);
  interp_bridge_set_master_deadline(0);
  EXPECT_EQ(interp_bridge_lle_resume_pc(), 0xc084b7u);
  // The LDA and BEQ are accounted for without being stepped, yet their cycles and the loaded A
  // must be there, as if the core had run them.
  EXPECT_EQ(g_interp_bridge_steps - steps, 1u) << "only the WAI went through the core";
  EXPECT_GE(g_cpu.cycles - cycles, 5u) << "LDA 3 + not-taken BEQ 2";
  EXPECT_EQ(g_cpu.A & 0xff, 1);
}

TEST_F(BridgeTest, WaitFastPathPollsDirectPageUntilTheDeadline) {
  struct Case {
    const char *name;
    uint8_t op;  // LDA dp or CMP dp
  };
  // A and $10 are both 0, so the LDA loads a zero and the CMP finds equality: Z is set either way
  // and the BEQ goes on looping. The WAI behind it must not be reached.
  const Case cases[] = {{"LDA $10 / BEQ", 0xa5}, {"CMP $10 / BEQ", 0xc5}};
  for (const Case &c : cases) {
    // $8000: LDA #0; $8002: LDA|CMP $10; BEQ $8002; WAI
    Load(Rom().Put(0x8000, {0xa9, 0x00, c.op, 0x10, 0xf0, 0xfc, 0xcb}));
    uint64_t fast = interp_bridge_wait_fastpath_insns();
    uint64_t deadline = g_cpu.master_clock + 50000;
    interp_bridge_set_master_deadline(deadline);
    interp_bridge_run_until_quiescent(&g_cpu, 0x8000);
    interp_bridge_set_master_deadline(0);
    // A pass is 24 + 22 clocks, so 50000 clocks hold about 2100 instructions; more than 1000 on
    // the fast path means that it carried a large part of the wait.
    EXPECT_GT(interp_bridge_wait_fastpath_insns() - fast, 1000u) << c.name;
    EXPECT_GE(g_cpu.master_clock, deadline) << c.name;
    EXPECT_FALSE(interp_bridge_lle_took_wai()) << c.name;
    EXPECT_FALSE(interp_bridge_lle_took_quiescent()) << c.name << ": a low-RAM poll is not quiescent";
    uint32_t resume = interp_bridge_lle_resume_pc();
    // The deadline may fall before the poll or before the branch; either is a valid place to go on
    // from.
    EXPECT_TRUE(resume == 0x8002 || resume == 0x8004) << c.name;
    // The flags must be those the last poll would have left, because the resumed BEQ depends on
    // them.
    EXPECT_EQ(g_cpu.Z, 1) << c.name;
    EXPECT_EQ(g_snes->master_clock, g_cpu.master_clock) << c.name;
  }
}

// --- the "SRBI" block ---

TEST_F(BridgeTest, BridgeStateBlockRoundTripsAndRefusesMalformedBlocks) {
  Load(Rom());
  // These steps fill the saved state with values unlike the idle ones: a value slot, the write
  // counter, the resume address, the deadline and the pending audio clocks.
  g_ram[0x10] = 3;
  bridge_bus_read(&g_cpu, 0x000010);
  bridge_bus_write(&g_cpu, 0x7e0000, 1);
  interp_bridge_set_lle_resume_pc(0x00c123);
  interp_bridge_set_master_deadline(123456789);
  g_interp_bus.apu_pending_master = 77;
  uint8_t a[INTERP_BRIDGE_RB_STATE_SIZE], b[INTERP_BRIDGE_RB_STATE_SIZE];
  ASSERT_EQ(interp_bridge_rb_state_size(), sizeof(a));
  interp_bridge_rb_state_save(a);
  EXPECT_EQ(memcmp(a, "SRBI", 4), 0);

  // Wiped between save and load, so an equal second save proves that the load restored the values
  // and did not merely leave them.
  interp_bridge_reset_dynamic_cache();
  interp_bridge_set_lle_resume_pc(0);
  interp_bridge_set_master_deadline(0);
  g_interp_bus.apu_pending_master = 0;
  ASSERT_EQ(interp_bridge_rb_state_load(a), 1);
  interp_bridge_rb_state_save(b);
  EXPECT_EQ(memcmp(a, b, sizeof(a)), 0);
  EXPECT_EQ(interp_bridge_lle_resume_pc(), 0x00c123u);

  struct Bad {
    const char *name;
    size_t offset;
    uint8_t value;
  };
  // The value slots begin at 72 with 8 bytes each and their valid flag at byte 5, so the last row
  // damages slot 5 at offset 72 + 40 + 5 = 117.
  const Bad bad[] = {
      {"wrong magic", 0, 'X'},
      {"bus timing flag 2", 52, 2},
      {"WAI flag 2", 60, 2},
      {"slot valid flag 2", 72 + 8 * 5 + 5, 2},
  };
  for (const Bad &c : bad) {
    uint8_t m[INTERP_BRIDGE_RB_STATE_SIZE];
    memcpy(m, a, sizeof(m));
    // This field is well formed, so a load that stored fields before checking the rest would leave
    // the changed address behind, and the comparison below would show it.
    m[56] ^= 0x55;  // a resume address the load would take
    m[c.offset] = c.value;
    EXPECT_EQ(interp_bridge_rb_state_load(m), 0) << c.name;
    interp_bridge_rb_state_save(b);
    EXPECT_EQ(memcmp(a, b, sizeof(a)), 0) << c.name << ": nothing changed";
  }
  EXPECT_EQ(interp_bridge_rb_state_load(nullptr), 0);
}

// --- unwinds and owners ---

TEST_F(BridgeTest, StaleUnwindIsClearedWhenASchedulerRunEnds) {
  // $8000: LDA #1; STA $30 (sets the flag)   $8004: LDA $0030; BNE $8004 (the flag spin)
  Load(Rom().Put(0x8000, {0xa9, 0x01, 0x85, 0x30}).Put(0x8004, {0xad, 0x30, 0x00, 0xd0, 0xfb}));
  // Set by hand, as if a run had ended without its unwind being taken.
  g_interp_bridge.unwind_active = true;
  g_interp_bridge.unwind_pc24 = 0x00beef;
  // The yield flag is down at first, so the run has to execute the code at $8000 before it can end
  // at $8004.
  g_ram[0x30] = 0;
  testing::internal::CaptureStderr();
  int32_t out = interp_bridge_run_loop(&g_cpu, 0x8000, 0x8004, 0x0030, 1);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(out, 1);
  EXPECT_EQ(interp_bridge_lle_resume_pc(), 0x8004u) << "ended on the yield flag";
  EXPECT_FALSE(g_interp_bridge.unwind_active);
  EXPECT_NE(err.find("stale LLE yield unwind cleared"), std::string::npos);
  EXPECT_EQ(g_interp_bridge.sched_yield_pc, 0u) << "the scheduler target is restored";
}

TEST_F(BridgeTest, BounceExclusionsKeepTheFirstSixteen) {
  uint32_t pcs[20];
  // The set top byte shows that addresses are cut to 24 bits: entry 15 comes back as $00900F.
  for (int i = 0; i < 20; i++) pcs[i] = 0xff000000u | (uint32_t)(0x9000 + i);
  interp_bridge_set_lle_bounce_exclusions(pcs, 20);
  // The list holds 16; the last four addresses are dropped.
  EXPECT_EQ(g_interp_bridge.exclusion_count, 16);
  EXPECT_EQ(g_interp_bridge.exclusions[15], 0x00900fu);
}

// --- diagnostics: rings, dumps and the interpreted-target list ---

// What a dump printed: its text, and its lines after the heading.
struct Dump {
  std::string text;
  // The first line is the heading and is not counted here.
  int rows = 0;
};
// Lets the dump write to a temporary file, reads it back from the start and counts the lines after
// the first. Lines must stay under 256 characters, or one would count as two.
template <typename Fn>
Dump Capture(Fn dump) {
  FILE *f = tmpfile();
  dump(f);
  Dump d;
  rewind(f);
  char line[256];
  bool heading = true;
  while (fgets(line, sizeof line, f)) {
    d.text += line;
    if (!heading) d.rows++;
    heading = false;
  }
  fclose(f);
  return d;
}

TEST_F(BridgeTest, ResumeRingKeepsTheLast1024Changes) {
  // The total runs on through the process, so records are addressed from here.
  uint64_t base = interp_bridge_resume_total();
  // 1100 notes leave the numbers 76 to 1099 in the ring, so base + 50 is gone and base + 100 is
  // held. The extra top bit in the target is there to be masked off.
  for (uint32_t i = 0; i < 1100; i++) interp_bridge_resume_note(kResumeQuiescent, kResumeSet, i, 0x01000000u | i, 0x1ff);
  InterpResumeRecord r;
  EXPECT_FALSE(interp_bridge_resume_get(base + 50, &r)) << "overwritten";
  ASSERT_TRUE(interp_bridge_resume_get(base + 100, &r));
  EXPECT_EQ(r.from, 100u);
  EXPECT_EQ(r.to, 100u) << "masked to 24 bits";
  EXPECT_STREQ(interp_bridge_resume_site_name(r.site), "quiescent");
  EXPECT_STREQ(interp_bridge_resume_kind_name(r.kind), "set");
  EXPECT_FALSE(interp_bridge_resume_get(base + 1100, &r)) << "not written yet";
  // This record is held; the call fails because there is nowhere to copy it.
  EXPECT_FALSE(interp_bridge_resume_get(base + 1099, nullptr));
  EXPECT_STREQ(interp_bridge_resume_site_name(16), "?");
  EXPECT_STREQ(interp_bridge_resume_kind_name(4), "?");
}

// A branch forward that is taken is an edge; one that is not taken runs on
// to its fall-through and is none.
TEST_F(BridgeTest, OnlyATakenBranchIsAnEdge) {
  // $8000: CLC; BCC $8004 (taken); NOP; $8004: SEC; BCC $8008 (not taken); NOP; $8008: RTS
  Load(Rom().Put(0x8000, {0x18, 0x90, 0x01, 0xea, 0x38, 0x90, 0x01, 0xea, 0x60}));
  PushReturn(0x1233);
  uint64_t first = interp_bridge_edge_total();
  EXPECT_EQ(RunMode(0x8000, 0, 0), 1);
  std::vector<std::pair<uint32_t, uint32_t>> branches;
  for (uint64_t i = first; i < interp_bridge_edge_total(); i++) {
    InterpEdgeRecord e;
    ASSERT_TRUE(interp_bridge_edge_get(i, &e));
    // Other kinds, such as the final return, are passed over.
    if (e.kind == 1) branches.push_back({e.from, e.to});
  }
  // The CLC makes the first BCC taken. The SEC before the second keeps it from branching to $8008,
  // although the run passes through $8008 a little later.
  EXPECT_EQ(branches, (std::vector<std::pair<uint32_t, uint32_t>>{{0x008001u, 0x008004u}}));
}

TEST_F(BridgeTest, ALoopBranchingBackIsOneEdgeWithItsCount) {
  // REP #$10; LDX #1001; $8005: DEX; BNE $8005; SEP #$10; RTS
  Load(Rom().Put(0x8000, {0xc2, 0x10, 0xa2, 0xe9, 0x03, 0xca, 0xd0, 0xfd, 0xe2, 0x10, 0x60}));
  PushReturn(0x1233);
  uint64_t first = interp_bridge_edge_total();
  uint64_t steps = interp_bridge_step_total();
  EXPECT_EQ(RunMode(0x8000, 0, 0), 1);
  int branches = 0;
  for (uint64_t i = first; i < interp_bridge_edge_total(); i++) {
    InterpEdgeRecord e;
    ASSERT_TRUE(interp_bridge_edge_get(i, &e));
    if (e.kind != 1) continue;
    branches++;
    EXPECT_EQ(e.from, 0x008006u);
    EXPECT_EQ(e.to, 0x008005u);
    // DEX runs 1001 times and the last one leaves zero, so the BNE is taken 1000 times, all noted
    // on a single record.
    EXPECT_EQ(e.count, 1000u);
    EXPECT_EQ(e.opcode, 0xd0);
    EXPECT_STREQ(interp_bridge_edge_kind_name(e.kind), "branch");
  }
  EXPECT_EQ(branches, 1);
  // REP and LDX, 1001 passes of two instructions, then SEP and RTS: 2006 steps.
  EXPECT_EQ(interp_bridge_step_total() - steps, 2u + 2 * 1001 + 2) << "every instruction is a step";
  InterpStepRecord last;
  ASSERT_TRUE(interp_bridge_step_get(interp_bridge_step_total() - 1, &last));
  EXPECT_EQ(last.pc24, 0x00800au);
  EXPECT_EQ(last.opcode, 0x60);
  EXPECT_EQ(last.s, 0x01fdu) << "the stack pointer before the instruction";
}

TEST_F(BridgeTest, EdgeKindsAndFallThroughs) {
  struct Case {
    uint8_t op;
    uint8_t kind;
  } kinds[] = {{0x00, 5}, {0x02, 5}, {0x10, 1}, {0xf0, 1}, {0x80, 1}, {0x82, 1}, {0x20, 3}, {0x22, 3}, {0xfc, 3},
               {0x40, 4}, {0x60, 4}, {0x6b, 4}, {0x4c, 2}, {0x5c, 2}, {0x6c, 2}, {0x7c, 2}, {0xdc, 2}, {0xea, 6}};
  // The kinds are 1 branch, 2 jump, 3 call, 4 return, 5 for BRK and COP, and 6 for an opcode that
  // does not transfer control by itself.
  for (const Case &c : kinds) EXPECT_EQ(interp_edge_kind_for_op(c.op), c.kind) << std::hex << (int)c.op;
  // The next address stays in its bank: $12FFFE plus 2 is $120000. The length of LDA # follows m
  // and that of LDX # follows x, where 0 means 16 bits and three bytes; the mixed rows catch the
  // two being swapped.
  struct Fall {
    uint32_t pc;
    uint8_t op, m, x;
    uint32_t next;
  } falls[] = {{0x12fffe, 0xa9, 1, 1, 0x120000}, {0x128000, 0xa9, 0, 1, 0x128003}, {0x128000, 0xa2, 1, 0, 0x128003},
               {0x128000, 0xa2, 0, 1, 0x128002}, {0x128000, 0x22, 1, 1, 0x128004}, {0x128000, 0xea, 1, 1, 0x128001}};
  for (const Fall &f : falls)
    EXPECT_EQ(interp_fallthrough_pc(f.pc, f.op, f.m, f.x), f.next) << std::hex << f.pc << " op " << (int)f.op;
}

// An interpreted instruction costs its accesses at their regions' speeds
// and 6 clocks for each cycle without one: operands and data of ROM and work
// RAM, byte by byte or as words, in slow and fast banks.
uint64_t s_clock_at[2];
// One hook on the instruction and one on the NOP after it: the difference of the two clocks is the
// cost of that instruction alone.
void NoteClockFirst(CpuState *, uint32_t) { s_clock_at[0] = g_cpu.master_clock; }
void NoteClockSecond(CpuState *, uint32_t) { s_clock_at[1] = g_cpu.master_clock; }

TEST_F(BridgeTest, AnInstructionCostsItsAccessesAndInternalCycles) {
  // An 8-bit LDA abs is three fetches and one read, 4 * 8 = 32. The 16-bit one across $1FFF reads
  // its low byte from RAM at 8 and its high byte from $2000 at 6, so 24 + 8 + 6 = 38. XBA is one
  // fetch and two internal cycles, 8 + 12 = 20.
  struct Case {
    const char *name;
    uint32_t at;               // where the instruction is
    std::vector<uint8_t> code;
    uint8_t m, db, memsel;
    uint64_t clocks;
  } const cases[] = {
      {"LDA abs, 8-bit, slow ROM", 0x8000, {0xad, 0x00, 0x90}, 1, 0x00, 0, 4 * 8},
      {"LDA abs, 16-bit, slow ROM", 0x8000, {0xad, 0x00, 0x90}, 0, 0x00, 0, 5 * 8},
      {"LDA long, 16-bit, work RAM above 8 KiB", 0x8000, {0xaf, 0x00, 0x20, 0x7e}, 0, 0x00, 0, 6 * 8},
      {"LDA abs, 16-bit, first 8 KiB of work RAM", 0x8000, {0xad, 0x10, 0x00}, 0, 0x00, 0, 5 * 8},
      {"LDA abs, 16-bit, across into a register", 0x8000, {0xad, 0xff, 0x1f}, 0, 0x00, 0, 4 * 8 + 6},
      {"XBA: two cycles without an access", 0x8000, {0xeb}, 1, 0x00, 0, 8 + 2 * 6},
      {"LDA abs, 16-bit, fast ROM", 0x808000, {0xad, 0x00, 0x90}, 0, 0x80, 1, 5 * 6},
      {"the same with MEMSEL off", 0x808000, {0xad, 0x00, 0x90}, 0, 0x80, 0, 5 * 8},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rom rom;
    // After the loop this is the address of the NOP, where the second hook goes.
    uint32_t adr = c.at;
    for (uint8_t b : c.code) rom.Put(adr++, {b});
    rom.Put(adr, {0xea, 0x6b});  // NOP; RTL
    Load(rom);
    g_memsel = c.memsel;
    // g_memsel is set directly here and not through its register, so the page speeds have to be
    // brought in line by hand. Both come after Load, which starts a new machine.
    cpu_bus_pages_sync();
    g_cpu.m = c.m;
    g_cpu.DB = c.db;
    // JSL's return frame: bank, then the address before the return point.
    cpu_write8(&g_cpu, 0, g_cpu.S, 0x00);
    cpu_write8(&g_cpu, 0, (uint16_t)(g_cpu.S - 1), 0x12);
    cpu_write8(&g_cpu, 0, (uint16_t)(g_cpu.S - 2), 0x33);
    // Three bytes, since the code ends in RTL; it returns to $00:1234 and ends the run.
    g_cpu.S = (uint16_t)(g_cpu.S - 3);
    snes_refresh_state_set(0, g_cpu.master_clock);  // no refresh charge in between
    ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(c.at, NoteClockFirst));
    ASSERT_TRUE(interp_bridge_add_pre_opcode_hook(adr, NoteClockSecond));
    s_clock_at[0] = s_clock_at[1] = 0;
    EXPECT_EQ(RunMode(c.at, 0, 0), 1);
    // Taken off again, so the next case starts with just its own two hooks.
    interp_bridge_set_pre_opcode_hook(c.at, nullptr);
    interp_bridge_set_pre_opcode_hook(adr, nullptr);
    EXPECT_EQ(s_clock_at[1] - s_clock_at[0], c.clocks);
  }
  // Later tests expect slow ROM, and the pages must follow the flag once more.
  g_memsel = 0;
  cpu_bus_pages_sync();
}

// Code whose instructions end where the fall-through rule says records no
// edge; a block move that repeats and a taken branch do.
TEST_F(BridgeTest, EdgesAreWhereControlLeavesTheFallThrough) {
  struct Edge {
    uint32_t from, to;
    uint8_t kind;
    uint32_t count;
  };
  // MVN with A = 2 moves three bytes and runs three times at $800B; the first two repeat it, so
  // there is one edge with a count of 2. In the last case X goes 2, 1, 0, so the BNE at $8003 is
  // taken once.
  struct Case {
    const char *name;
    std::vector<uint8_t> code;  // at $8000, ending in RTS
    std::vector<Edge> edges;    // besides the entry and the final return
  } cases[] = {
      {"16-bit immediates after REP, 8-bit after SEP",
       {0xc2, 0x30, 0xa9, 0x34, 0x12, 0xa2, 0x01, 0x00, 0xe2, 0x30, 0xa9, 0x05, 0xa0, 0x06, 0xea, 0x60},
       {}},
      {"XCE and back, PHP/PLP, WDM",
       {0x38, 0xfb, 0x18, 0xfb, 0x08, 0x28, 0x42, 0x00, 0x60},
       {}},
      {"MVN moving three bytes repeats at itself twice",
       {0xc2, 0x30, 0xa9, 0x02, 0x00, 0xa2, 0x00, 0x10, 0xa0, 0x00, 0x11, 0x54, 0x00, 0x00, 0xe2, 0x30, 0x60},
       {{0x00800b, 0x00800b, 6, 2}}},
      {"BNE taken once, then falling through",
       {0xa2, 0x02, 0xca, 0xd0, 0xfd, 0x60},
       {{0x008003, 0x008002, 1, 1}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    Rom rom;
    uint32_t adr = 0x8000;
    for (uint8_t b : c.code) rom.Put(adr++, {b});
    Load(rom);
    PushReturn(0x1233);
    uint64_t first = interp_bridge_edge_total();
    ASSERT_EQ(RunMode(0x8000, 0, 0), 1);
    std::vector<Edge> seen;
    for (uint64_t i = first; i < interp_bridge_edge_total(); i++) {
      InterpEdgeRecord e;
      ASSERT_TRUE(interp_bridge_edge_get(i, &e));
      // Leaves out the entry of the run, kind 8, and the RTS to the pushed $1233 + 1.
      if (e.kind == 8 || (e.kind == 4 && e.to == 0x001234)) continue;
      seen.push_back({e.from, e.to, e.kind, e.count});
    }
    // Must stop on a mismatch, because the loop below indexes both lists by the same number.
    ASSERT_EQ(seen.size(), c.edges.size());
    for (size_t i = 0; i < seen.size(); i++) {
      EXPECT_EQ(seen[i].from, c.edges[i].from) << i;
      EXPECT_EQ(seen[i].to, c.edges[i].to) << i;
      EXPECT_EQ(seen[i].kind, c.edges[i].kind) << i;
      EXPECT_EQ(seen[i].count, c.edges[i].count) << i;
    }
  }
}

// An edge counts on a record of the same transfer among the newest 8 and
// appends one otherwise, whatever the order and number of transfers: the
// ring holds what noting each one against that rule gives.
TEST_F(BridgeTest, EdgeNotesCountWithinTheNewestEight) {
  // Up to eight alternating transfers find their last record within the window, so eight kinds in
  // 20 rounds give 8 records of count 20. With nine, eight others always lie in between and each
  // note appends, 180 records in all. Noted twice in a row, the second note counts on the first.
  struct Case {
    const char *name;
    int kinds, rounds;  // transfers k = 0 .. kinds - 1 noted in turn, rounds times
    int repeats = 1;    // times in a row each is noted
  } cases[] = {{"three alternating", 3, 50},
               {"eight fill the window", 8, 20},
               {"nine leave it", 9, 20},
               {"three hundred share the lookup slots", 300, 4},
               {"a loop's back edge", 1, 40},
               {"nine, each twice in a row", 9, 10, 2}};
  uint32_t bank = 0x100000;  // each case its own transfers
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // Moves to another range of banks, so no record of an earlier case can match.
    bank += 0x100000;
    const uint64_t first = interp_bridge_edge_total();
    std::vector<InterpEdgeRecord> model;
    // Scattered addresses, so that transfers noted close together also
    // share lookup slots.
    std::vector<std::pair<uint32_t, uint32_t>> ends;
    // A fixed seed, so each run of the test uses the same addresses.
    uint32_t seed = 12345;
    for (int k = 0; k < c.kinds; k++) {
      seed = seed * 1103515245u + 12345u;
      ends.push_back({bank | (seed >> 8 & 0xffff), bank | (seed >> 4 & 0xfff0)});
    }
    for (int round = 0; round < c.rounds; round++) {
      for (int k = 0; k < c.kinds * c.repeats; k++) {
        const uint32_t from = ends[k / c.repeats].first, to = ends[k / c.repeats].second;
        // The kind alternates between 1 and 2 from one transfer to the next, since it is part of
        // what makes two transfers the same.
        const uint8_t kind = (uint8_t)(1 + k / c.repeats % 2);
        interp_edge_note(from, to, kind, 0x80, 0x1ff);
        bool counted = false;
        // The rule written out plainly: walk back from the newest record, look at no more than
        // eight and stop at the first match.
        for (size_t i = model.size(), seen = 0; i > 0 && seen < 8 && !counted; i--, seen++) {
          InterpEdgeRecord &e = model[i - 1];
          if (e.from == from && e.to == to && e.kind == kind) {
            e.count++;
            counted = true;
          }
        }
        if (!counted) model.push_back({from, to, 0, 0, 1, 0x1ff, kind, 0x80});
      }
    }
    // The largest case appends 1200 records, far fewer than the ring holds, so all of them can
    // still be read.
    ASSERT_EQ(interp_bridge_edge_total() - first, model.size());
    for (size_t i = 0; i < model.size(); i++) {
      InterpEdgeRecord e;
      ASSERT_TRUE(interp_bridge_edge_get(first + i, &e));
      EXPECT_EQ(e.from, model[i].from) << i;
      EXPECT_EQ(e.to, model[i].to) << i;
      EXPECT_EQ(e.count, model[i].count) << i;
    }
  }
}

TEST_F(BridgeTest, DumpsClampTheirCounts) {
  for (int i = 0; i < 20; i++) interp_edge_note(0x8000, 0x9000u + (uint32_t)i, 2, 0x4c, 0x1ff);
  // More than the 8192 steps the ring keeps, so the full dump is limited by the ring and not by
  // the total.
  for (int i = 0; i < 9000; i++) interp_bridge_note_step(0x8000u + (uint32_t)i, 0xea, 0x1ff);
  uint64_t steps = interp_bridge_step_total(), edges = interp_bridge_edge_total();
  // Other tests may have added edges and resume records already, so the expected row counts come
  // from the totals, limited to the ring sizes.
  uint64_t held_edges = edges < 16384 ? edges : 16384, held_resume = interp_bridge_resume_total();
  if (held_resume > 1024) held_resume = 1024;
  // A count of 0 or below asks for all that is held, and so does one larger than the ring;
  // anything between is taken as it is.
  struct Case {
    const char *name;
    std::function<void(FILE *)> dump;
    int rows;
    std::string heading;
  } cases[] = {
      {"steps 0", [](FILE *f) { interp_bridge_dump_recent_steps(0, f); }, 8192,
       "[interp_recent] last 8192 interp steps (of " + std::to_string(steps) + " total):\n"},
      {"steps 3", [](FILE *f) { interp_bridge_dump_recent_steps(3, f); }, 3, "[interp_recent] last 3 interp"},
      {"steps too many", [](FILE *f) { interp_bridge_dump_recent_steps(100000, f); }, 8192, "[interp_recent] last 8192"},
      {"edges -1", [](FILE *f) { interp_bridge_dump_recent_edges(-1, f); }, (int)held_edges, "[interp_edges] last "},
      {"edges 2", [](FILE *f) { interp_bridge_dump_recent_edges(2, f); }, 2,
       "[interp_edges] last 2 control transfers (of " + std::to_string(edges) + " recorded):\n"},
      {"resume 5000", [](FILE *f) { interp_bridge_dump_resume_ring(5000, f); }, (int)held_resume,
       "[interp_resume] last " + std::to_string(held_resume) + " resume-PC writes"},
  };
  for (const Case &c : cases) {
    Dump d = Capture(c.dump);
    EXPECT_EQ(d.rows, c.rows) << c.name;
    // rfind with position 0 tries the start of the text alone, so this checks a prefix.
    EXPECT_EQ(d.text.rfind(c.heading, 0), 0u) << c.name << "\n" << d.text.substr(0, 200);
  }
  Dump steps3 = Capture([](FILE *f) { interp_bridge_dump_recent_steps(1, f); });
  char want[64];
  // A dump of one shows the newest record: the last step was noted at $8000 + 8999 = $A327.
  snprintf(want, sizeof want, "  f%-6d $%06X op=EA sp=01FF\n", (int)snes_frame_counter, 0x8000 + 8999);
  EXPECT_NE(steps3.text.find(want), std::string::npos) << steps3.text;
  Dump edges2 = Capture([](FILE *f) { interp_bridge_dump_recent_edges(1, f); });
  // The twentieth jump, to $9000 + 19 = $9013. The targets all differ, so each has a record with a
  // count of 1.
  EXPECT_NE(edges2.text.find(" jump     $008000 -> $009013 op=4C sp=01FF x1\n"), std::string::npos) << edges2.text;
  // The whole dump: steps, a quarter as many edges, 64 resume records.
  Dump all = Capture([](FILE *f) { interp_bridge_dump_recent(8, f); });
  // 8 steps, and 8 / 4 = 2 edges.
  EXPECT_NE(all.text.find("[interp_recent] last 8 "), std::string::npos);
  EXPECT_NE(all.text.find("[interp_edges] last 2 "), std::string::npos);
  EXPECT_NE(all.text.find("[interp_resume] last "), std::string::npos);
  EXPECT_EQ(g_interp_recent_dump_hook, &interp_bridge_dump_recent) << "installed at start";
}

// Reads the text as if it were a file. The stream is opened for reading, so the cast does not lead
// to a write. The list is allocated by the reader and must be freed by its caller.
std::vector<uint32_t> ReadTargets(const std::string &text) {
  FILE *f = fmemopen(const_cast<char *>(text.data()), text.size(), "r");
  int count = 0;
  uint32_t *list = interp_bridge_read_targets(f, &count);
  fclose(f);
  std::vector<uint32_t> out(list, list + count);
  free(list);
  return out;
}

TEST(InterpTargetList, LinesThatBeginWithAHexNumber) {
  // Blanks before the number and anything after it are ignored, lines without a leading number are
  // skipped, and numbers are cut to 24 bits, so 8000abcd becomes $00ABCD. The result is sorted.
  EXPECT_EQ(ReadTargets("   c08000 ; the title screen\n# comment\nzz 12\n\t1234\n8000abcd\nFFFFFF\n"),
            (std::vector<uint32_t>{0x001234, 0x00abcd, 0xc08000, 0xffffff}));
  EXPECT_TRUE(ReadTargets("; nothing\n\n").empty());
  // More than the first 256 entries, unsorted, and a line longer than 63
  // characters, read in pieces.
  std::string many;
  // Written in decimal but read as hex; the 300 values stay distinct and arrive in descending
  // order.
  for (int i = 300; i > 0; i--) many += std::to_string(i) + "\n";
  std::vector<uint32_t> list = ReadTargets(many + std::string(70, '1') + "\n");
  // The line of 70 digits is read as 63 and 7 characters, and each piece begins with a number: 300
  // + 2 entries.
  EXPECT_EQ(list.size(), 302u);
  EXPECT_TRUE(std::is_sorted(list.begin(), list.end()));
}

// A FIFO named as the list is not waited on: nothing is listed.
TEST(InterpTargetList, AFifoIsNotWaitedOn) {
  char dir[] = "/tmp/interp_targets_XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string fifo = std::string(dir) + "/targets";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The environment and the cached switches are changed in a child, so this process keeps its own.
  ExpectPassesInChild([&] {
    // The signal ends the child, so a blocked read shows up as a failure instead of hanging the
    // test run.
    alarm(10);  // a read that waits on the FIFO ends here
    setenv("QUILLFEN_LLE_INTERP_TARGET_FILE", fifo.c_str(), 1);
    env_switch_reset();
    EXPECT_FALSE(rtl_aot_node_denied(0x009000));
  });
  // Removed by the parent, which gets here even if the child was ended by the alarm.
  remove(fifo.c_str());
  rmdir(dir);
}

TEST_F(BridgeTest, ListedTargetsStayInterpreted) {
  // JSR $9000 (a compiled body) ; STA $20 ; RTS    $9000: LDA #9 ; RTS
  Rom rom;
  // $9000 has both a compiled body and ROM code. The body counts its call, the ROM code loads 9,
  // so the two can be told apart.
  rom.Put(0x8000, {0x20, 0x00, 0x90, 0x85, 0x20, 0x60}).Put(0x9000, {0xa9, 0x09, 0x60});
  for (bool listed : {false, true}) {
    ExpectPassesInChild([&] {
      char path[] = "/tmp/interp_targets_XXXXXX";
      int fd = mkstemp(path);
      ASSERT_GE(fd, 0);
      FILE *f = fdopen(fd, "w");
      // The unlisted case names $009001, the address next to it: a file without the exact entry
      // must not affect $9000.
      fputs(listed ? "  009000 ; keep interpreted\n" : "009001\n", f);
      // Closing flushes the text to disk before the bridge reads it.
      fclose(f);
      setenv("QUILLFEN_LLE_INTERP_TARGET_FILE", path, 1);
      env_switch_reset();
      Load(rom);
      PushReturn(0x1233);
      EXPECT_EQ(RunMode(0x8000, 0, 0), 1);
      EXPECT_EQ(rtl_aot_node_denied(0x009000), listed);
      EXPECT_EQ(s_body_calls, listed ? 0 : 1);
      // Checked for the listed case alone. With the compiled body, the two bytes of STA $20 are
      // skipped as its inline bytes and the run resumes at the RTS, so $20 is not written.
      if (listed) {
        EXPECT_EQ(g_ram[0x20], 9) << "the routine ran on the interpreter";
      }
      remove(path);
    });
  }
}

}  // namespace
