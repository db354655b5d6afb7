// DSP-1: the firmware-free command set (words worked out from the command
// definitions), its port protocol with the RQM handshake and busy times,
// refusals with their report, firmware files (size, byte order) and a short
// uPD77C25 program of ours answering through the ports, the player's
// firmware against the command set, and the state block.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/state_stream.h"
#include "snes/dsp1.h"
#include "snes/dsp1_hle.h"
#include "host/env_switch.h"
#include "support/work_folder.h"

namespace {

using Bytes = std::vector<uint8_t>;
using Words = std::vector<uint16_t>;

// One row of the command table. The words stand in port order, and the table test holds both list
// lengths against dsp1_hle_command_shape, so a row with a word too many or too few fails before
// its values are compared. Products show the rounding: $7FFF x $C000 is -536,854,528, and shifted
// right by 15 that rounds down to -16,384, or $C000.
struct CommandCase {
  const char *name;
  uint8_t command;
  Words inputs, outputs;
};

// In order: Project and Raster use the state the Parameter before them left.
const CommandCase kCommands[] = {
    {"multiply", 0x00, {0x4000, 0x4000}, {0x2000}},
    {"multiply with bit 0 set", 0x20, {0x4000, 0x4000}, {0x2001}},
    {"multiply of negatives", 0x00, {0x8000, 0x8000}, {0x8000}},
    {"multiply, mixed signs", 0x00, {0x7fff, 0xc000}, {0xc000}},
    {"triangle at 45 degrees", 0x04, {0x2000, 0x4000}, {0x2d41, 0x2d41}},
    {"triangle at half a turn", 0x04, {0x8000, 0x7fff}, {0x0000, 0x8001}},
    {"triangle, negative angle", 0x04, {0xe123, 0x1234}, {0xf37d, 0x0d3a}},
    {"radius", 0x08, {0x0100, 0x0200, 0x0300}, {0x0000, 0x001c}},
    {"radius past 32 bits", 0x08, {0x7fff, 0x8000, 0x7fff}, {0x0004, 0x7ffc}},
    {"rotate", 0x0c, {0x1000, 0x0100, 0x0200}, {0x01af, 0x0178}},
    {"rotate by a negative angle", 0x0c, {0xc800, 0x7000, 0x9000}, {0x83b1, 0x5800}},
    {"inverse of 0", 0x10, {0x0000, 0x0000}, {0x7fff, 0x002f}},
    {"inverse of $4000", 0x10, {0x4000, 0x0000}, {0x7fff, 0x0001}},
    {"inverse of -$4000", 0x10, {0xc000, 0x0000}, {0xc000, 0x0002}},
    {"inverse with an exponent", 0x10, {0x1234, 0x0003}, {0x7082, 0x0000}},
    {"inverse of -1", 0x10, {0xffff, 0x0000}, {0xc000, 0x0010}},
    {"range", 0x18, {0x0100, 0x0200, 0x0300, 0x0100}, {0x001a}},
    {"distance of 0", 0x28, {0x0000, 0x0000, 0x0000}, {0x0000}},
    {"distance", 0x28, {0x0100, 0x0100, 0x0100}, {0x01bb}},
    {"distance, odd table index", 0x28, {0x0123, 0x0456, 0x0789}, {0x08c4}},
    {"distance of one axis", 0x28, {0x3000, 0x0000, 0x0000}, {0x2fff}},
    {"no operation", 0x80, {}, {}},
    {"parameter", 0x02, {0x0000, 0x0000, 0x0100, 0x0400, 0x0300, 0x1000, 0xe000}, {0x0000, 0x02ff, 0xff9d, 0x00ed}},
    {"project", 0x06, {0x0040, 0x0080, 0x0000}, {0x0040, 0xffba, 0x009a}},
    {"project far away", 0x06, {0x7000, 0x8000, 0x0100}, {0xfe83, 0x031c, 0xfff9}},
    {"project behind", 0x06, {0xff00, 0x0010, 0x0020}, {0xff73, 0xffd0, 0x009b}},
    {"project above", 0x06, {0x0300, 0x0400, 0x0500}, {0x0456, 0x04ab, 0x0102}},
    {"project near the eye", 0x06, {0x0001, 0x0002, 0x0003}, {0x0000, 0xff8e, 0x00a3}},
    {"project, all negative", 0x06, {0xf000, 0xf000, 0xf000}, {0xf9a9, 0xfa80, 0x004d}},
    {"project to the side", 0x06, {0x0825, 0xf975, 0xfa36}, {0x067c, 0xf16b, 0x014a}},
    {"project ahead", 0x06, {0x072d, 0x1d89, 0x086b}, {0x0356, 0x0434, 0x002f}},
    {"raster", 0x0a, {0xff90}, {0x0174, 0xff25, 0x009a, 0x020e}},
    {"raster, next line", 0x0a, {0xff91}, {0x0174, 0xff25, 0x009a, 0x020f}},
    {"parameter, level view", 0x02, {0x0ee0, 0x0100, 0x0200, 0x0800, 0x0400, 0x00c0, 0x0000},
     {0x0000, 0x8001, 0x0ee0, 0x0100}},
    {"project after it", 0x06, {0x0f00, 0x0200, 0x0100}, {0x0010, 0x0071, 0x0071}},
    {"raster after it", 0x0a, {0x0010}, {0x027f, 0xfff4, 0x000b, 0x027f}},
};

// Looks a row up by name and returns a reference into the static table, so the result stays valid
// for the whole run.
const CommandCase &Find(const std::string &name) {
  for (const CommandCase &c : kCommands)
    if (name == c.name) return c;
  // A name without a row ends the run at once, because there is no row a reference could point to.
  abort();
}

// ---------------------------------------------------------------------------
// The command set on its own
// ---------------------------------------------------------------------------

TEST(Dsp1Hle, EveryCommandGivesItsWords) {
  // One state serves the whole table. A reset inside the loop would make the Project and Raster
  // rows fail, since those commands are refused until a Parameter has been accepted.
  Dsp1HleState state;
  dsp1_hle_state_reset(&state);
  for (const CommandCase &c : kCommands) {
    SCOPED_TRACE(c.name);
    // No vector has a size of -1, so a shape call that leaves these untouched fails the checks
    // below.
    int inputs = -1, outputs = -1;
    ASSERT_TRUE(dsp1_hle_command_shape(c.command, &inputs, &outputs));
    // A fatal check: the count goes to the call together with the row's data pointer, and a count
    // larger than the row would read past the vector's end.
    ASSERT_EQ(inputs, (int)c.inputs.size());
    ASSERT_EQ(outputs, (int)c.outputs.size());
    uint16_t out[kDsp1HleMaxOutputs] = {};
    int produced = -1;
    ASSERT_EQ(dsp1_hle_execute_state(&state, c.command, c.inputs.data(), inputs, out, kDsp1HleMaxOutputs, &produced),
              1);
    EXPECT_EQ(produced, outputs);
    EXPECT_EQ(Words(out, out + outputs), c.outputs);
  }
}

// Angles take a full turn as $10000, so $2000 is 45 degrees, and 32768 x 0.7071 gives 23170. Plus
// one does not fit a signed word and becomes 32767. Minus one differs by function: the cosine at
// $8000 gives -32768, while the sine at $C000 gives -32767. At $7FFF the sine is 32768 x sin(pi /
// 32768), about 3.14, cut to 3.
TEST(Dsp1Hle, SineAndCosineEdges) {
  const struct {
    uint16_t angle;
    int16_t sine, cosine;
  } kCases[] = {{0x0000, 0, 32767},      {0x4000, 32767, 0},      {0x8000, 0, -32768},
                {0xc000, -32767, 0},     {0x2000, 23170, 23170},  {0x7fff, 3, -32767}};
  for (const auto &k : kCases) {
    EXPECT_EQ(dsp1_hle_sin((int16_t)k.angle), k.sine) << std::hex << k.angle;
    EXPECT_EQ(dsp1_hle_cos((int16_t)k.angle), k.cosine) << std::hex << k.angle;
  }
}

// With two axes at zero the exact distance is x itself, which gives a reference without a second
// implementation. The allowed error grows with x: 1024 / 128 + 2 = 10 at the first step.
TEST(Dsp1Hle, DistanceRisesWithItsInput) {
  int16_t last = 0;
  // The step of 19 is odd, so x alternates between even and odd values on its way through the
  // range.
  for (int x = 0x0400; x < 0x7f00; x += 0x13) {
    const uint16_t in[3] = {(uint16_t)x, 0, 0};
    uint16_t out[1];
    int n = 0;
    ASSERT_EQ(dsp1_hle_execute(0x28, in, 3, out, 1, &n), 1) << x;
    const int16_t d = (int16_t)out[0];
    // Equal neighbours pass; a result that drops from one step to the next does not.
    EXPECT_GE(d, last) << "distance of " << x;
    EXPECT_NEAR(d, x, x / 128 + 2) << "distance of " << x;
    last = d;
  }
}

// A refused call returns 0 and reports no outputs. Each call here breaks one condition of an
// otherwise usable call, except the no-operation command, which must succeed even with null
// pointers because it has no words to read or write.
TEST(Dsp1Hle, Refusals) {
  const uint16_t two[2] = {1, 2};
  const uint16_t far[3] = {0x7fff, 0x7fff, 0x7fff};
  uint16_t out[kDsp1HleMaxOutputs];
  // Starts at 7 so that the zero checked below has to come from the refused call.
  int n = 7;
  EXPECT_EQ(dsp1_hle_execute(0x01, two, 2, out, 4, &n), 0) << "not in the set";
  EXPECT_EQ(n, 0);
  EXPECT_EQ(dsp1_hle_command_shape(0xff, nullptr, nullptr), 0);
  EXPECT_EQ(dsp1_hle_execute(0x00, two, 1, out, 4, &n), 0) << "input count";
  // The inverse gives two words, and this call offers room for one.
  EXPECT_EQ(dsp1_hle_execute(0x10, two, 2, out, 1, &n), 0) << "output room";
  EXPECT_EQ(dsp1_hle_execute(0x00, nullptr, 2, out, 4, &n), 0) << "no inputs";
  EXPECT_EQ(dsp1_hle_execute(0x80, nullptr, 0, nullptr, 0, &n), 1) << "no operation needs nothing";
  // Three axes of 32767 lie about 56,754 from the origin, more than a signed word can hold.
  EXPECT_EQ(dsp1_hle_execute(0x28, far, 3, out, 4, &n), 0) << "distance beyond its table";

  // Project and Raster need a Parameter first; none without state at all.
  Dsp1HleState state;
  dsp1_hle_state_reset(&state);
  const uint16_t xyz[3] = {1, 2, 3}, vs[1] = {0};
  EXPECT_EQ(dsp1_hle_execute_state(&state, 0x06, xyz, 3, out, 4, &n), 0);
  EXPECT_EQ(dsp1_hle_execute_state(&state, 0x0a, vs, 1, out, 4, &n), 0);
  uint16_t param[7] = {0, 0, 0x100, 0x400, 0x300, 0x1000, 0};
  // The limit for the last Parameter word is $3800 in both directions and belongs to the accepted
  // range: $C800 is -$3800 and passes, while $3801 and $C7FF, which is -$3801, are refused. The
  // state's valid flag has to follow the result.
  for (const auto &[azs, ok] : {std::pair{0x4000, 0}, {0x3801, 0}, {0xc7ff, 0}, {0x3800, 1}, {0xc800, 1}}) {
    param[6] = (uint16_t)azs;
    EXPECT_EQ(dsp1_hle_execute_state(&state, 0x02, param, 7, out, 4, &n), ok) << std::hex << azs;
    EXPECT_EQ(state.valid, ok);
  }
  // param still holds the accepted $C800 from the last round, so this refusal comes from the
  // missing state and not from the angle.
  EXPECT_EQ(dsp1_hle_execute(0x02, param, 7, out, 4, &n), 0);
  EXPECT_EQ(dsp1_hle_execute(0x06, xyz, 3, out, 4, &n), 0);
}

// ---------------------------------------------------------------------------
// Ports
// ---------------------------------------------------------------------------

struct Dsp1Deleter {
  // Lets unique_ptr end a chip through dsp1_destroy, so a Chip can be returned by value and is
  // still released once.
  void operator()(Dsp1 *d) const { dsp1_destroy(d); }
};
using Dsp1Ptr = std::unique_ptr<Dsp1, Dsp1Deleter>;

// A chip on the console's ports, with its own master clock.
struct Chip {
  Dsp1Ptr d{dsp1_create()};
  // An absolute count of master clocks, not a step: dsp1_sync gets the new total each time. Tests
  // that let time pass without WaitRqm have to advance it themselves.
  uint64_t master = 1000;

  // Address 1 is the status port and address 0 the data port. Bit 7 is RQM, and bit 2 is DRC, so
  // $84 means both are up.
  uint8_t Status() { return dsp1_read(d.get(), 1); }
  // Lets time pass until RQM rises; false when it does not within a frame.
  bool WaitRqm() {
    // 4000 steps of 91 make 364,000 master clocks, slightly more than a frame of 262 lines with
    // 1364 clocks each. The status is tested before the clock moves, so no time passes when RQM is
    // already up.
    for (int i = 0; i < 4000; i++) {
      if (Status() & 0x80) return true;
      master += 91;
      dsp1_sync(d.get(), master);
    }
    return false;
  }
  // Sends one byte to the data port after the handshake. On a stall it sends nothing, and it does
  // not wait after the byte, so the busy time the byte caused is still whole when this returns.
  bool Write(uint8_t v) {
    if (!WaitRqm()) return false;
    dsp1_write(d.get(), 0, v);
    return true;
  }
  // On a stall the target is left unset, so callers must test the result before they use the byte.
  bool Read(uint8_t *v) {
    if (!WaitRqm()) return false;
    *v = dsp1_read(d.get(), 0);
    return true;
  }
  // One command through the ports; the output words, or none when the
  // handshake stalls.
  Words Run(uint8_t command, const Words &inputs, size_t outputs) {
    // An empty result has two meanings: a stall, or a request for no output words. Tests that pass
    // 0 for outputs have to look at the chip itself to learn what happened.
    if (!Write(command)) return {};
    // Words cross the port low byte first: $4000 goes out as $00, then $40.
    for (uint16_t w : inputs)
      if (!Write((uint8_t)w) || !Write((uint8_t)(w >> 8))) return {};
    return ReadWords(outputs);
  }
  // Raster streams its next line until the host writes through a whole one.
  void StopRaster() {
    // A line is four words, so eight bytes carry the chip through it whatever they contain.
    for (int i = 0; i < 8; i++) Write(0x00);
  }
  // A stall discards the words read so far, so a partial answer shows up as an empty list instead
  // of a short one.
  Words ReadWords(size_t outputs) {
    Words out;
    for (size_t i = 0; i < outputs; i++) {
      uint8_t lo, hi;
      if (!Read(&lo) || !Read(&hi)) return {};
      out.push_back((uint16_t)(lo | hi << 8));
    }
    return out;
  }
};

// A chip in firmware-free mode, found so in an empty working folder.
Chip HleChip() {
  // The folder is gone when this function returns. The search for firmware happens inside
  // dsp1_load_firmware, so the chip keeps its mode without it.
  WorkFolder folder({"QUILLFEN_DSP1_ROM"});
  Chip c;
  // Zero means no firmware was found, which is not an error here. The checks are EXPECT because
  // the fatal ASSERT forms need a function that returns void.
  EXPECT_EQ(dsp1_load_firmware(c.d.get(), nullptr), 0);
  EXPECT_TRUE(dsp1_hle_active(c.d.get()));
  return c;
}

// Runs the whole table through the ports on one chip, so the state Parameter leaves must also
// survive between port commands.
TEST(Dsp1Ports, WithoutFirmwareTheCommandSetServes) {
  WorkFolder folder({"QUILLFEN_DSP1_ROM"});
  Chip c;
  testing::internal::CaptureStderr();
  EXPECT_EQ(dsp1_load_firmware(c.d.get(), "roms/game.sfc"), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[dsp1] no firmware found; using firmware-free HLE. Unverified commands stop execution and request "
            "firmware.\n");
  EXPECT_EQ(c.Status(), 0x84) << "RQM and DRC after reset";
  for (const CommandCase &k : kCommands) {
    EXPECT_EQ(c.Run(k.command, k.inputs, k.outputs.size()), k.outputs) << k.name;
    // Without this the next line would still be pending, and the next row's command byte would
    // count as one of the eight bytes that pass over it.
    if (k.command == 0x0a) c.StopRaster();
  }
  EXPECT_FALSE(dsp1_hle_failed(c.d.get()));
  // The table has five rows with command $10.
  EXPECT_EQ(dsp1_command_count(c.d.get(), 0x10), 5u);
}

// Follows $4000 x $4000 = $2000 byte by byte with raw port accesses. Data accesses use up a
// pending busy time even though dsp1_sync is never called after the third write, while reading the
// status leaves it in place.
TEST(Dsp1Ports, BusyTimeShortensWhenAccessesComeWithoutACatchUp) {
  Chip c = HleChip();
  ASSERT_TRUE(c.Write(0x00));
  ASSERT_TRUE(c.Write(0x00));
  ASSERT_TRUE(c.Write(0x40));  // input 0 = $4000, then busy 2
  EXPECT_EQ(c.Status() & 0x80, 0);
  dsp1_write(c.d.get(), 0, 0x00);  // no catch-up: the 2 cycles pass with this access
  dsp1_write(c.d.get(), 0, 0x40);  // input 1; the command runs, busy 4
  EXPECT_EQ(c.Status() & 0x80, 0);
  // The low byte of $2000; the high byte $20 follows with RQM already up, so no busy time lies
  // between the two bytes.
  EXPECT_EQ(dsp1_read(c.d.get(), 0), 0x00) << "busy 4 ended before this read";
  EXPECT_EQ(c.Status() & 0x80, 0x80);
  EXPECT_EQ(dsp1_read(c.d.get(), 0), 0x20);
  // $04 is DRC without RQM: the last output byte has started a new busy time.
  EXPECT_EQ(c.Status(), 0x04) << "idle again, busy 3";
  EXPECT_EQ(dsp1_read(c.d.get(), 0), 0x00) << "a read outside the output phase";
}

// The rows are ordered, because Project's time depends on the Parameter before it. The same inputs
// $0100, $0B10, 0 take 334 after Fx $0800 and 338 after Fx $0100.
TEST(Dsp1Ports, BusyTimesAfterEachCommand) {
  const struct {
    const char *name;
    uint8_t command;
    Words inputs;
    // The count expected right after the last input byte, before any clock has passed.
    uint32_t busy;
  } kCases[] = {
      {"multiply", 0x00, {1, 2}, 4},
      {"triangle", 0x04, {1, 2}, 4},
      {"radius", 0x08, {1, 2, 3}, 6},
      {"range", 0x18, {1, 2, 3, 4}, 6},
      {"inverse", 0x10, {0x1234, 0}, 40},
      {"distance", 0x28, {0x100, 0x100, 0x100}, 65},
      {"parameter, Fx $0EE0, Aas $8000", 0x02, {0x0ee0, 0, 0x100, 0x400, 0x300, 0x8000, 0}, 505},
      {"parameter, Fx $0EE0, Aas $00C0", 0x02, {0x0ee0, 0, 0x100, 0x400, 0x300, 0x00c0, 0}, 517},
      {"project after it, near", 0x06, {0x0400, 0, 0}, 327},
      {"project after it, $0EE0 and $0A50", 0x06, {0x0ee0, 0x0a50, 0}, 342},
      {"project after it, $0E60 with bit 7", 0x06, {0x0e60, 0x0080, 0}, 351},
      {"raster", 0x0a, {0x0010}, 130},
      {"parameter, Fx $0880", 0x02, {0x0880, 0, 0x100, 0x400, 0x300, 0x1000, 0}, 529},
      {"parameter, Fx $0800", 0x02, {0x0800, 0, 0x100, 0x400, 0x300, 0x1000, 0}, 483},
      {"project after it, $0B10", 0x06, {0x0100, 0x0b10, 0}, 334},
      {"parameter, other", 0x02, {0x0100, 0, 0x100, 0x400, 0x300, 0x1000, 0}, 503},
      {"project after it", 0x06, {0x0100, 0x0b10, 0}, 338},
  };
  Chip c = HleChip();
  for (const auto &k : kCases) {
    SCOPED_TRACE(k.name);
    ASSERT_TRUE(c.Write(k.command));
    for (uint16_t w : k.inputs) ASSERT_TRUE(c.Write((uint8_t)w) && c.Write((uint8_t)(w >> 8)));
    // Must stand directly after the writes: any catch-up, such as the one in ReadWords, would
    // already have reduced the count.
    EXPECT_EQ(c.d->hle.busy, k.busy);
    EXPECT_EQ(c.Status() & 0x80, 0);
    int outputs = 0;
    dsp1_hle_command_shape(k.command, nullptr, &outputs);
    EXPECT_EQ(c.ReadWords((size_t)outputs).size(), (size_t)outputs);
    if (k.command == 0x0a) {
      // Reading the eighth byte starts the following line at once, and that costs 121 where the
      // first line cost 130.
      EXPECT_EQ(c.d->hle.busy, 121u) << "the next line";
      c.StopRaster();
    }
  }
}

// Compares six streamed lines, $FF90 to $FF95, with separate command-set calls that get each line
// number as their input. The chip itself is given just the first number and has to count up on its
// own.
TEST(Dsp1Ports, RasterStreamsRisingLinesUntilAWrite) {
  Chip c = HleChip();
  const CommandCase &param = Find("parameter");
  ASSERT_EQ(c.Run(param.command, param.inputs, 4), param.outputs);
  // Taken after Parameter and before Raster, so the expected lines start from the same view as the
  // chip's.
  Dsp1HleState state = c.d->hle.state;
  ASSERT_TRUE(c.Write(0x0a));
  ASSERT_TRUE(c.Write(0x90));
  ASSERT_TRUE(c.Write(0xff));
  for (uint16_t line = 0xff90; line < 0xff96; line++) {
    uint16_t want[4], in[1] = {line};
    int n = 0;
    ASSERT_EQ(dsp1_hle_execute_state(&state, 0x0a, in, 1, want, 4, &n), 1);
    EXPECT_EQ(c.ReadWords(4), Words(want, want + 4)) << "line " << std::hex << line;
  }
  c.StopRaster();
  EXPECT_EQ(c.d->hle.phase, kDsp1PhaseIdle);
  // A multiply with the right answer shows that the chip takes commands again and that none of the
  // eight zero bytes was kept as a command.
  EXPECT_EQ(c.Run(0x00, {0x4000, 0x4000}, 1), Words{0x2000});
}

TEST(Dsp1Ports, RefusedCommandsStopTheChipWithTheirHistory) {
  const struct {
    const char *name;
    uint8_t command;
    Words inputs;
    // The history line of the command byte, with the state after that write: a known command shows
    // phase 1 and waits for input, while $55 shows phase 3, failed, at once.
    const char *first_access;
  } kCases[] = {
      {"project before parameter", 0x06, {1, 2, 3}, " W=06 sr=00 phase=1 command=06 input_byte=0 output_byte=0\n"},
      {"parameter with Azs $4000", 0x02, {0, 0, 0x100, 0x400, 0x300, 0x1000, 0x4000},
       " W=02 sr=00 phase=1 command=02 input_byte=0 output_byte=0\n"},
      {"a command outside the set", 0x55, {}, " W=55 sr=04 phase=3 command=00 input_byte=0 output_byte=0\n"},
  };
  for (const auto &k : kCases) {
    SCOPED_TRACE(k.name);
    Chip c = HleChip();
    testing::internal::CaptureStderr();
    // Asks for no output, since a stopped chip would never raise RQM. Commands with inputs are
    // refused after their last input byte, not at the command byte.
    c.Run(k.command, k.inputs, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(dsp1_hle_failed(c.d.get()));
    EXPECT_EQ(dsp1_hle_failed_command(c.d.get()), k.command);
    char stop[128];
    snprintf(stop, sizeof(stop),
             "[dsp1] HLE stopped on unsupported or invalid command %02x; provide DSP-1 firmware to continue\n",
             k.command);
    // The stop message comes last, after the history.
    EXPECT_TRUE(err.ends_with(stop)) << err;
    size_t lines = 0;
    for (size_t at = 0; (at = err.find("[dsp1-host] master=", at)) != std::string::npos; at++) lines++;
    // One line for the command byte and two for each input word: 7 for Project, 15 for Parameter,
    // 1 for $55. The status polls in WaitRqm add none.
    EXPECT_EQ(lines, 1 + 2 * k.inputs.size()) << err;
    EXPECT_NE(err.find(k.first_access), std::string::npos) << err;
    // Stopped: writes are ignored, reads give 0 and RQM stays clear.
    dsp1_write(c.d.get(), 0, 0x00);
    // Lets far more time pass than a command's busy time, so a clear RQM afterwards means stopped
    // and not busy.
    c.master += 100000;
    dsp1_sync(c.d.get(), c.master);
    EXPECT_EQ(dsp1_read(c.d.get(), 0), 0);
    EXPECT_EQ(c.Status() & 0x80, 0);
    dsp1_reset(c.d.get());
    EXPECT_FALSE(dsp1_hle_failed(c.d.get())) << "until reset";
  }
}

// Each multiply makes seven data accesses, one command byte, four input bytes and two reads, so 20
// of them overfill the history. The refused Project adds seven more, which leaves 25 places for
// the multiplies before it and so for reads of $20, the high byte of $2000.
TEST(Dsp1Ports, TheHistoryKeepsTheLast32Accesses) {
  Chip c = HleChip();
  for (int i = 0; i < 20; i++) c.Run(0x00, {0x4000, 0x4000}, 1);
  testing::internal::CaptureStderr();
  c.Run(0x06, {1, 2, 3}, 0);
  const std::string err = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = 0; (at = err.find("[dsp1-host]", at)) != std::string::npos; at++) lines++;
  EXPECT_EQ(lines, 32u);
  EXPECT_NE(err.find(" R=20 "), std::string::npos) << "reads are in it: " << err;
}

// ---------------------------------------------------------------------------
// Firmware files and the uPD77C25 interpreter
// ---------------------------------------------------------------------------

// A program of ours: takes two words, answers their product (K x L >> 15,
// through M) and data ROM word 5, then waits for the next pair.
const uint32_t kProgram[] = {
    0xc00001,  //  0 LD #0, A
    0x000080,  //  1 OP DR -> (none): RQM up, ready for input
    0x97c008,  //  2 JRQM 2: wait for the host's word
    0x00008a,  //  3 OP DR -> K, RQM up
    0x97c010,  //  4 JRQM 4
    0x00009d,  //  5 OP DR -> L (RQM stays down)
    0x210000,  //  6 OP OR A, M
    0x000016,  //  7 OP A -> DR, RQM up
    0x97c020,  //  8 JRQM 8: wait for the host to read
    0xc00145,  //  9 LD #5, RP
    0x000066,  // 10 OP ROM -> DR, RQM up
    0x97c02c,  // 11 JRQM 11
    0xa00000,  // 12 JMP 0
};
// Its two bytes differ, so a swapped order shows, and it lies above every value of the i * 3
// filling, so a read from a wrong index shows too.
const uint16_t kDataWord5 = 0xbeef;

// Builds an image of 2048 three-byte instructions followed by 1024 two-byte data words: 6144 +
// 2048 = 8192 bytes. A nonzero first replaces instruction 0; zero keeps the program's own, so a
// caller that wants a zero instruction has to clear the bytes itself.
Bytes Firmware(bool little, uint32_t first = 0) {
  Bytes b(kDsp1FirmwareSize, 0);
  for (size_t i = 0; i < 2048; i++) {
    uint32_t op = i < std::size(kProgram) ? kProgram[i] : 0;
    if (i == 0 && first) op = first;
    const uint8_t bytes[3] = {(uint8_t)op, (uint8_t)(op >> 8), (uint8_t)(op >> 16)};
    // $C00001 is stored as 01 00 C0 in little-endian order and as C0 00 01 in the other.
    for (int k = 0; k < 3; k++) b[3 * i + k] = little ? bytes[k] : bytes[2 - k];
  }
  for (size_t i = 0; i < 1024; i++) {
    const uint16_t w = i == 5 ? kDataWord5 : (uint16_t)(i * 3);
    b[6144 + 2 * i] = little ? (uint8_t)w : (uint8_t)(w >> 8);
    b[6144 + 2 * i + 1] = little ? (uint8_t)(w >> 8) : (uint8_t)w;
  }
  return b;
}

// Both images hold the same program, so they must give the same answers, and the load message must
// name the order found. The three pairs cover positive and mixed signs.
TEST(Dsp1Firmware, OurProgramLoadsInEitherByteOrderAndAnswers) {
  for (bool little : {true, false}) {
    SCOPED_TRACE(little ? "little-endian" : "big-endian");
    WorkFolder folder({"QUILLFEN_DSP1_ROM"});
    const Bytes fw = Firmware(little);
    ASSERT_TRUE(folder.Write("firmware/dsp1.bin", fw.data(), fw.size()));
    Chip c;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dsp1_load_firmware(c.d.get(), nullptr), 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              std::string("[dsp1] loaded firmware/dsp1.bin (") + (little ? "ares" : "reversed") +
                  " firmware byte order)\n");
    EXPECT_TRUE(dsp1_firmware_loaded(c.d.get()));
    EXPECT_FALSE(dsp1_hle_active(c.d.get()));
    const uint64_t reads = dsp1_host_reads(c.d.get());
    for (const auto &[x, y] : {std::pair{0x4000, 0x4000}, {0x8000, 0x7fff}, {0x1234, 0xfedc}}) {
      Words out;
      for (uint16_t w : {(uint16_t)x, (uint16_t)y})
        ASSERT_TRUE(c.Write((uint8_t)w) && c.Write((uint8_t)(w >> 8)));
      out = c.ReadWords(2);
      // The casts to int16_t give the words their sign: $8000 x $7FFF is -32768 x 32767, and after
      // the shift -32767, or $8001.
      const int32_t product = (int32_t)(int16_t)x * (int16_t)y;
      EXPECT_EQ(out, (Words{(uint16_t)(product >> 15), kDataWord5})) << std::hex << x << " x " << y;
    }
    // Three rounds of at least twelve instructions pass 30 even if no wait loop repeats.
    EXPECT_GT(dsp1_instructions_executed(c.d.get()), 30u);
    EXPECT_GT(dsp1_host_reads(c.d.get()), reads);
  }
}

// Byte address $11 is the high half of word 8 and $10 its low half. The high byte is written
// first, so the second write must leave it alone. Address 512 is the first one past the 256 words,
// and a read there gives 0.
TEST(Dsp1Firmware, DataRamBytesAreLittleEndianHalves) {
  Chip c;
  dsp1_write_data_ram(c.d.get(), 0x11, 0xab);
  dsp1_write_data_ram(c.d.get(), 0x10, 0xcd);
  dsp1_write_data_ram(c.d.get(), 512, 0xff);
  EXPECT_EQ(c.d->ram[8], 0xabcd);
  EXPECT_EQ(dsp1_read_data_ram(c.d.get(), 0x11), 0xab);
  EXPECT_EQ(dsp1_read_data_ram(c.d.get(), 512), 0);
}

// The order is judged from the first three bytes of the image. An LD has its top two bits set, so
// $C00001 ends in C0 when little-endian and begins with it when big-endian. $C000C1 fits both ways
// and counts as little-endian, as does an image that fits neither.
TEST(Dsp1Firmware, ByteOrderComesFromTheFirstInstruction) {
  const struct {
    const char *name;
    bool little;
    uint32_t first;
    const char *order;
  } kCases[] = {
      {"known first word, little-endian", true, 0x97c000, "ares"},
      {"known first word, big-endian", false, 0x97c000, "reversed"},
      {"LD first, little-endian", true, 0xc00001, "ares"},
      {"LD first, big-endian", false, 0xc00001, "reversed"},
      {"LD at both ends: the last byte decides first", true, 0xc000c1, "ares"},
      {"neither", true, 0x000000, "ares"},
  };
  for (const auto &k : kCases) {
    SCOPED_TRACE(k.name);
    WorkFolder folder({"QUILLFEN_DSP1_ROM"});
    Bytes fw = Firmware(k.little, k.first);
    // Firmware takes a first of 0 as its own program, so the row without a known instruction
    // clears the three bytes here.
    if (!k.first) fw[0] = fw[1] = fw[2] = 0;
    ASSERT_TRUE(folder.Write("dsp1.rom", fw.data(), fw.size()));
    Chip c;
    testing::internal::CaptureStderr();
    EXPECT_EQ(dsp1_load_firmware(c.d.get(), nullptr), 1);
    EXPECT_NE(testing::internal::GetCapturedStderr().find(std::string("(") + k.order + " firmware byte order)"),
              std::string::npos);
    // Instruction 1 and data word 5 show that the chosen order was applied to both parts of the
    // image: in the wrong order $000080 would read as $800000.
    EXPECT_EQ(c.d->prom[1], kProgram[1]);
    EXPECT_EQ(c.d->drom[5], kDataWord5);
  }
}

// The messages come in the order the files are tried, so the exact text checks the search order as
// well. One byte too many is refused like a file that is too short. The game path names a file
// that was not written here; its folder is what leads to roms/dsp1.bin.
TEST(Dsp1Firmware, WrongSizesAreSkippedAndCandidatesTriedInOrder) {
  WorkFolder folder({"QUILLFEN_DSP1_ROM"});
  const Bytes fw = Firmware(true);
  Bytes longer = fw;
  longer.push_back(0);
  ASSERT_TRUE(folder.Write("dsp1b.rom", longer.data(), longer.size()));
  ASSERT_TRUE(folder.Write("dsp1.rom", fw.data(), 100));
  ASSERT_TRUE(folder.Write("roms/dsp1.bin", fw.data(), fw.size()));
  Chip c;
  testing::internal::CaptureStderr();
  EXPECT_EQ(dsp1_load_firmware(c.d.get(), "roms/game.sfc"), 1);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[dsp1] dsp1b.rom is 8193 bytes, expected 8192 - ignoring\n"
            "[dsp1] dsp1.rom is 100 bytes, expected 8192 - ignoring\n"
            "[dsp1] loaded roms/dsp1.bin (ares firmware byte order)\n");
  // The switch comes first.
  ASSERT_TRUE(folder.Write("named", fw.data(), fw.size()));
  setenv("QUILLFEN_DSP1_ROM", "named", 1);
  // The environment changed after the first load had already looked at the switch, so the switches
  // are reset before the next one.
  env_switch_reset();
  testing::internal::CaptureStderr();
  EXPECT_EQ(dsp1_load_firmware(c.d.get(), nullptr), 1);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("[dsp1] loaded named ("), std::string::npos);
}

// With the player's firmware named by QUILLFEN_DSP1_ROM: the firmware and
// the command set give the same words for every command of the table.
TEST(Dsp1Firmware, PlayersFirmwareAgreesWithTheCommandSet) {
  const char *named = getenv("QUILLFEN_DSP1_ROM");
  // An empty variable counts as unset.
  if (!named || !*named) GTEST_SKIP() << "QUILLFEN_DSP1_ROM names no firmware";
  Chip fw;
  // Loaded before HleChip sets up its own working folder, so that a relative path is still looked
  // up from where the run began.
  ASSERT_EQ(dsp1_load_firmware(fw.d.get(), nullptr), 1);
  Chip hle = HleChip();
  for (const CommandCase &k : kCommands) {
    SCOPED_TRACE(k.name);
    const Words want = hle.Run(k.command, k.inputs, k.outputs.size());
    EXPECT_EQ(fw.Run(k.command, k.inputs, k.outputs.size()), want);
    if (k.command == 0x0a) {
      // The second line is compared as well, because the firmware and the command set each have to
      // raise the line number themselves.
      EXPECT_EQ(fw.ReadWords(4), hle.ReadWords(4)) << "the next line";
      fw.StopRaster();
      hle.StopRaster();
    }
  }
}

// ---------------------------------------------------------------------------
// State block
// ---------------------------------------------------------------------------

Bytes SaveBlock(Dsp1 *d) {
  Bytes b(kDsp1BlockSize);
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, b.data(), b.size(), true);
  dsp1_saveload(d, &s);
  EXPECT_EQ(s.pos, (uint64_t)kDsp1BlockSize);
  return b;
}

// Returns whether the chip accepted the block. The const_cast serves the stream's pointer type; in
// load mode the bytes are read and not written. The real size is passed on, so a shortened block
// reaches the loader as such.
bool LoadBlock(Dsp1 *d, const Bytes &b) {
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, const_cast<uint8_t *>(b.data()), b.size(), false);
  dsp1_saveload(d, &s);
  return !s.failed;
}

// Saves after three of Parameter's seven words, with a busy time still running, and lets both
// chips finish the command. Comparing whole blocks at the end also covers the fields the port
// answers do not show.
TEST(Dsp1State, MidCommandRoundTripsIntoAFreshChip) {
  Chip a = HleChip();
  const CommandCase &param = Find("parameter");
  ASSERT_TRUE(a.Write(param.command));
  for (int i = 0; i < 3; i++) ASSERT_TRUE(a.Write((uint8_t)param.inputs[i]) && a.Write((uint8_t)(param.inputs[i] >> 8)));
  const Bytes block = SaveBlock(a.d.get());
  Chip b = HleChip();
  ASSERT_TRUE(LoadBlock(b.d.get(), block));
  EXPECT_EQ(SaveBlock(b.d.get()), block);
  // The first catch-up after the load takes the clock as it is.
  b.master = a.master;
  ASSERT_EQ(b.d->hle.busy, 2u);
  dsp1_sync(b.d.get(), b.master);
  // If the first catch-up counted the clocks from zero up to master, these 2 cycles would be gone
  // and the two chips would drift apart.
  EXPECT_EQ(b.d->hle.busy, 2u);
  EXPECT_EQ(b.d->last_sync, a.d->last_sync);
  for (Chip *c : {&a, &b}) {
    for (int i = 3; i < 7; i++) ASSERT_TRUE(c->Write((uint8_t)param.inputs[i]) && c->Write((uint8_t)(param.inputs[i] >> 8)));
    EXPECT_EQ(c->ReadWords(4), param.outputs);
  }
  EXPECT_EQ(SaveBlock(a.d.get()), SaveBlock(b.d.get()));
}

// Two policies meet here. Registers that serve as indexes are masked to their width: pc to 2048
// instructions, rp to 1024 data words, dp to 256 RAM words, sp to 4 bits. Command-set and timing
// fields with impossible values make the whole load fail instead.
TEST(Dsp1State, BlockFromOutsideIsMaskedOrRefused) {
  Chip c = HleChip();
  Bytes block = SaveBlock(c.d.get());
  rtl_put_le16(block.data() + 544, 0xffff);  // pc
  rtl_put_le16(block.data() + 546, 0xffff);  // rp
  rtl_put_le16(block.data() + 548, 0xffff);  // dp
  block[550] = 0xff;                          // sp
  ASSERT_TRUE(LoadBlock(c.d.get(), block));
  EXPECT_EQ(c.d->pc, 0x7ff);
  EXPECT_EQ(c.d->rp, 0x3ff);
  EXPECT_EQ(c.d->dp, 0xff);
  EXPECT_EQ(c.d->sp, 0xf);

  // A command waiting for its fourth input word.
  ASSERT_TRUE(c.Write(0x02));
  for (int i = 0; i < 6; i++) ASSERT_TRUE(c.Write(0));
  const Bytes good = SaveBlock(c.d.get());
  // Offset in the block where the command-set fields tested below begin.
  const size_t h = 612;
  const struct {
    const char *name;
    size_t offset;
    // Written over the field at offset, in little-endian order and as many bytes wide as the next
    // member says.
    uint64_t value;
    int bytes;
  } kRefused[] = {
      {"phase beyond failed", h + 60, 4, 1},
      {"a command outside the set", h + 61, 0x55, 1},
      {"input words not the command's", h + 62, 3, 1},
      {"input byte past the inputs", h + 64, 14, 1},
      {"output byte past the outputs", h + 65, 9, 1},
      {"a busy time no command sets", h + 68, 600, 4},
      {"a debt of more than a frame", 600, 1ull << 40, 8},
      {"a remainder of a whole second", 608, 21477272, 4},
  };
  for (const auto &k : kRefused) {
    SCOPED_TRACE(k.name);
    // Every row starts from the good block, so a refusal comes from that one field. Parameter's
    // seven words are 14 bytes, numbered 0 to 13, which makes 14 the first input position refused.
    Bytes bad = good;
    if (k.bytes == 1) bad[k.offset] = (uint8_t)k.value;
    else if (k.bytes == 4) rtl_put_le32(bad.data() + k.offset, (uint32_t)k.value);
    else rtl_put_le64(bad.data() + k.offset, k.value);
    EXPECT_FALSE(LoadBlock(c.d.get(), bad));
    // The load must be all or nothing: fields read before the bad one may not reach the chip.
    EXPECT_EQ(SaveBlock(c.d.get()), good) << "unchanged";
  }
  // The first 700 bytes include every field changed above with its good value, so here the length
  // alone causes the refusal.
  EXPECT_FALSE(LoadBlock(c.d.get(), Bytes(good.begin(), good.begin() + 700)));
  EXPECT_EQ(SaveBlock(c.d.get()), good);
}

}  // namespace
