// Snapshot images on a machine that runs the busy test ROM: round trips,
// determinism across a load, refusals that leave the machine untouched,
// clocks out of step, older stream versions, rollback and netplay images,
// snapshot files.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "game/game_rtl.h"
#include "host/crc32.h"
#include "runtime/audio_render.h"
#include "runtime/beam_frame_driver.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_snapshot.h"
#include "runtime/cpu_state.h"
#include "runtime/snapshot_guard.h"
#include "runtime/state_stream.h"
#include "snes/apu.h"
#include "snes/cart.h"
#include "snes/cpu.h"
#include "snes/dma.h"
#include "snes/dsp.h"
#include "snes/ppu.h"
#include "snes/snes.h"
#include "rt_fixture.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

using Bytes = std::vector<uint8_t>;

// The harness game with this game's extra-state callbacks, and switches for
// the identity and the two vetoes.
const char *s_identity;
bool s_allowed = true;
bool s_pre_load_ok = true;
// Matches the pre_load callback; a false result vetoes the load. It stays out of the game record
// until a case installs it.
bool PreLoad(const uint8_t *, uint64_t) { return s_pre_load_ok; }
int s_rollback_seen;

// Stands in for the game's own load callback and counts the loads that ran with the rollback flag
// up. It must pass the stream on, or the extra state would not be read.
void SeeRollbackFlag(RtlStateStream *s, uint32_t v) {
  if (RtlIsRollbackLoad()) s_rollback_seen++;
  kGameInfo.load_extra(s, v);
}

// The lambdas read the statics when they are called, so a test can change identity or permission
// without registering the game again.
RtlGameInfo MakeGame() {
  RtlGameInfo g = harness::GameRecord();
  g.title = "busy";
  g.save_extra = kGameInfo.save_extra;
  g.load_extra = SeeRollbackFlag;
  g.after_load = kGameInfo.after_load;
  g.snapshot_identity = [] { return s_identity; };
  g.snapshot_allowed = [] { return s_allowed; };
  return g;
}

// Registered by address: tests change pre_load and min_snapshot_version in this object after Boot
// and expect the next load to obey.
RtlGameInfo s_game = MakeGame();

// Input depends on the frame number alone, so a rerun from the same number sees the same pads. The
// first pad takes the low 12 bits and the second the 12 above; the table values stay below 0x1000
// and cannot overlap. Frame 7 picks entries 2 and 1, giving 0x080 | 0x100 << 12 = 0x100080. The
// pair repeats after 120 frames.
uint32_t Pad(int frame) {
  static const uint16_t kPads[] = {0x000, 0x100, 0x080, 0x001, 0x900, 0x040, 0x010, 0x208};
  return kPads[(frame / 3) % 8] | (uint32_t)kPads[(frame / 5) % 8] << 12;
}

// Empties the output ring in pieces of up to 512 stereo frames. The count n is in frames, hence 2
// * n samples. With a null vector the audio is thrown away.
void DrainAudio(std::vector<int16_t> *out) {
  Dsp *dsp = g_snes->apu->dsp;
  int16_t piece[2 * 512];
  int n;
  while ((n = dsp_getSamples(dsp, piece, 512)) > 0)
    if (out) out->insert(out->end(), piece, piece + 2 * n);
}

// What a run shows: work RAM, video memory, the last picture and the audio
// taken from the ring after every frame.
struct Observed {
  Bytes wram;
  std::vector<uint16_t> vram;
  std::vector<uint32_t> frame;
  std::vector<int16_t> audio;
  std::vector<int16_t> ring;  // the output ring itself, then its write and read index
  uint32_t ring_write, ring_read;
};

// Runs frames numbered from first and collects what they show. Two runs with the same n and first
// get the same input, so any difference between them comes from the starting state.
Observed RunFrames(int n, int first) {
  Observed r;
  for (int i = 0; i < n; i++) {
    harness::RunFrames(1, Pad(first + i));
    // Draining after each frame keeps the ring from filling up and puts the audio of all frames in
    // one sequence.
    DrainAudio(&r.audio);
  }
  r.wram.assign(g_ram, g_ram + sizeof(g_ram));
  r.vram.assign(g_ppu->vram, g_ppu->vram + 0x8000);
  r.frame = harness::Frame();
  const Dsp *dsp = g_snes->apu->dsp;
  // The whole ring is copied, with samples already read, so a load that restored just the waiting
  // part would differ.
  r.ring.assign(&dsp->ring[0][0], &dsp->ring[0][0] + 2 * kDspRingFrames);
  r.ring_write = dsp->ringWrite;
  r.ring_read = dsp->ringRead;
  return r;
}

// The record is registered after the boot so that it is the one in force afterwards. A failed
// ASSERT_TRUE leaves this function but not the calling test.
void Boot() {
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("busy")));
  RtlRegisterGame(&s_game);
}

// One call counts, the second writes. A refused save or a size that changes between the two gives
// an empty vector, which callers check for.
Bytes SavePlain() {
  Bytes b(RtlSaveSnapshotToMemory(nullptr, 0));
  if (b.empty() || RtlSaveSnapshotToMemory(b.data(), b.size()) != b.size()) return {};
  return b;
}

// Here no counting pass is made: the buffer starts at the upper bound and shrinks to the size
// reported, which is zero on failure.
Bytes SaveRollback() {
  Bytes b(RtlRollbackSnapshotBound());
  b.resize(RtlRollbackSaveToMemory(b.data(), b.size()));
  return b;
}

Bytes SaveNetplay() {
  Bytes b(RtlRollbackSnapshotBound());
  b.resize(RtlNetplaySnapshotToMemory(b.data(), b.size()));
  return b;
}

std::string FirstDiff(const Bytes &a, const Bytes &b) {
  if (a.size() != b.size()) return "sizes " + std::to_string(a.size()) + " and " + std::to_string(b.size());
  for (size_t i = 0; i < a.size(); i++)
    if (a[i] != b[i]) return "first difference at byte " + std::to_string(i);
  return "equal";
}

// Offsets inside a plain image of the game above.
uint64_t RecordOffset() { return RtlSnapshotGuestSize(nullptr) + 4; }
// A 4-byte length stands before each block, so the driver block starts 4 bytes after the end of
// the record. Edits at rec - 4 and drv - 4 therefore hit the lengths. Both offsets are measured on
// the live machine and fit an image taken in the same state.
uint64_t DriverBlockOffset() { return RecordOffset() + kRtlExecStateSize + 4; }

class SnapshotTest : public testing::Test {
 protected:
  // The switches go back to neutral before the boot, because they decide which form an image takes
  // and whether it may be loaded.
  void SetUp() override {
    s_identity = nullptr;
    s_allowed = true;
    s_pre_load_ok = true;
    s_game.pre_load = nullptr;
    s_game.min_snapshot_version = 0;
    Boot();
  }
  // The refusal test also calls this by hand after each case, so it has to stay repeatable and
  // must not touch the machine.
  void TearDown() override {
    s_identity = nullptr;
    s_allowed = true;
    s_pre_load_ok = true;
    s_game.pre_load = nullptr;
    s_game.min_snapshot_version = 0;
  }
  // Frame numbers from 1000 up give the warm-up its own stretch of the input sequence.
  void Warm(int frames) { RunFrames(frames, 1000); }
};

// ---------------------------------------------------------------------------

TEST_F(SnapshotTest, TheBusyRomKeepsEveryUnitBusy) {
  std::vector<int16_t> audio;
  // Collects the different answers of the sound program; a stuck one would leave a single value in
  // the set.
  std::set<uint8_t> sound_counts;
  for (int i = 0; i < 60; i++) {
    harness::RunFrames(1, Pad(i));
    DrainAudio(&audio);
    sound_counts.insert(g_ram[2]);
  }
  // The count is a 16-bit little-endian number in the first two bytes of work RAM. Sixty frames
  // were run, so up to five may pass without an NMI during start-up.
  EXPECT_GE(g_ram[0] | g_ram[1] << 8, 55) << "NMI count";
  EXPECT_GT(sound_counts.size(), 10u) << "the sound program answers on port 1";
  int loud = 0;
  // Adds one for each sample beyond 1,000 in either direction; more than a quarter must be that
  // loud, which silence or a faint hum would miss.
  for (int16_t s : audio) loud += s > 1000 || s < -1000;
  EXPECT_GT(loud, (int)audio.size() / 4) << "the voice plays";
  EXPECT_EQ(g_quillfen_last_hdmaen, 6) << "HDMA channels 1 and 2";
  EXPECT_NE(g_ppu->vram[0x1000], 0) << "tiles arrived by DMA";
  // More than two colours rules out a blank screen and a plain backdrop with one other colour.
  std::set<uint32_t> colours(harness::Frame().begin(), harness::Frame().end());
  EXPECT_GT(colours.size(), 2u);
}

TEST_F(SnapshotTest, SaveLoadIntoAFreshMachineSaveAgainGivesTheSameBytes) {
  struct Case {
    const char *name;
    const char *identity;
    Bytes (*save)();
    int (*load)(const uint8_t *, uint64_t);
  };
  const Case kCases[] = {
      {"plain", nullptr, SavePlain, RtlLoadSnapshotFromMemory},
      {"guarded", "busy-test", SavePlain, RtlLoadSnapshotFromMemory},
      {"netplay", nullptr, SaveNetplay, RtlRollbackLoadFromMemory},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Boot();
    // Left in place through the second boot, because both the load and the second save of the
    // guarded form need the same identity.
    s_identity = c.identity;
    Warm(90);
    Bytes a = c.save();
    ASSERT_FALSE(a.empty());
    if (c.save == SavePlain) {
      // The counting call must agree with the written size, since callers allocate from it.
      EXPECT_EQ(RtlSaveSnapshotToMemory(nullptr, 0), a.size()) << "counting save";
    }
    // A new machine holds none of the state that was saved, so a field missing from the image
    // would come out with its boot value in the second save.
    Boot();
    ASSERT_EQ(c.load(a.data(), a.size()), 1);
    Bytes b = c.save();
    EXPECT_EQ(a == b, true) << FirstDiff(a, b);
  }
}

TEST_F(SnapshotTest, RunningOnFromALoadedSnapshotRepeatsTheOriginalFrames) {
  struct Case {
    const char *name;
    bool fresh_machine;
    bool rollback;
  };
  const Case kCases[] = {
      {"plain image into a fresh machine", true, false},
      {"plain image into the machine that ran on", false, false},
      {"rollback image into the machine that ran on", false, true},
      {"rollback image into a fresh machine", true, true},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Boot();
    Warm(70);
    Bytes img = c.rollback ? SaveRollback() : SavePlain();
    ASSERT_FALSE(img.empty());
    // The reference run. The later run uses the same 45 frame numbers and so the same pads.
    Observed want = RunFrames(45, 0);
    // Either way the live state moves away from the image before the load: a boot resets it, or 17
    // frames of other input carry it on. A field that the load leaves alone then has a wrong value
    // to show.
    if (c.fresh_machine) Boot();
    else RunFrames(17, 300);
    ASSERT_EQ(c.rollback ? RtlRollbackLoadFromMemory(img.data(), img.size())
                         : RtlLoadSnapshotFromMemory(img.data(), img.size()),
              1);
    Observed got = RunFrames(45, 0);
    EXPECT_TRUE(got.wram == want.wram) << "work RAM";
    EXPECT_TRUE(got.vram == want.vram) << "video memory";
    EXPECT_TRUE(got.frame == want.frame) << "picture";
    EXPECT_EQ(got.audio.size(), want.audio.size());
    EXPECT_TRUE(got.audio == want.audio) << "audio";
    if (!c.rollback) {  // a rollback load keeps the live ring
      EXPECT_TRUE(got.ring == want.ring) << "output ring";
      EXPECT_EQ(got.ring_write, want.ring_write);
      EXPECT_EQ(got.ring_read, want.ring_read);
    }
  }
}

// ---------------------------------------------------------------------------
// Refusals: each leaves work RAM, a re-save and the state generation as they
// were.

enum LoadKind { kPlain, kRollback, kFile };

// Overwrites four bytes in place; the vector must already reach at + 4.
void PutLe32(Bytes &b, uint64_t at, uint32_t v) { rtl_put_le32(b.data() + at, v); }

TEST_F(SnapshotTest, RefusedImagesLeaveTheMachineAsItWas) {
  Warm(50);
  const Bytes plain = SavePlain();
  // Taken with no frame in between, so plain, rollback and guarded images describe the same moment
  // and the offsets measured below fit them.
  const Bytes roll = SaveRollback();
  s_identity = "busy-test";
  const Bytes guarded = SavePlain();
  s_identity = nullptr;
  ASSERT_FALSE(plain.empty());
  ASSERT_FALSE(roll.empty());
  ASSERT_FALSE(guarded.empty());
  const uint64_t rec = RecordOffset(), drv = DriverBlockOffset();
  // A rollback image ends with a copy of the execution record, and this is where that copy starts.
  const uint64_t trail = roll.size() - kRtlExecStateSize;
  // The trailer is a 4-byte length of the extra state followed by the record: 4 + 18,568 = 18,572
  // bytes. The extra state lies directly before it, so with 1,000 bytes of extra it would start
  // 19,572 bytes from the end.
  const uint64_t roll_extra = roll.size() - kRtlRollbackTrailer - rtl_le32(roll.data() + roll.size() - kRtlRollbackTrailer);

  struct Case {
    const char *name;
    LoadKind kind;
    const Bytes *base;
    std::function<void(Bytes &)> edit;
    std::function<void()> setup;  // switches for the load
  };
  // The port-queue cases set one counter to the other plus 1,025, so the difference is one more
  // than 1,024 whatever the counters held. Edits to the rollback form use trail where the plain
  // form uses rec, since both point at an execution record.
  const std::vector<Case> kCases = {
      {"wrong magic", kPlain, &plain, [](Bytes &b) { b[0] = 'X'; }, nullptr},
      {"version 5", kPlain, &plain, [](Bytes &b) { PutLe32(b, 4, 5); }, nullptr},
      {"version 0", kPlain, &plain, [](Bytes &b) { PutLe32(b, 4, 0); }, nullptr},
      {"version 11", kPlain, &plain, [](Bytes &b) { PutLe32(b, 4, 11); }, nullptr},
      {"below the game's minimum version", kPlain, &plain, nullptr, [] { s_game.min_snapshot_version = 11; }},
      {"7 bytes", kPlain, &plain, [](Bytes &b) { b.resize(7); }, nullptr},
      {"header only (8 bytes)", kPlain, &plain, [](Bytes &b) { b.resize(8); }, nullptr},
      {"cut inside the hardware state", kPlain, &plain, [](Bytes &b) { b.resize(b.size() / 2); }, nullptr},
      {"cut inside the extra state", kPlain, &plain, [](Bytes &b) { b.resize(b.size() - 100); }, nullptr},
      {"execution record with a wrong magic", kPlain, &plain, [&](Bytes &b) { b[rec] = 'X'; }, nullptr},
      {"execution record of a wrong length", kPlain, &plain, [&](Bytes &b) { PutLe32(b, rec - 4, 18000); },
       nullptr},
      {"port queue holding 1,025 writes", kPlain, &plain,
       [&](Bytes &b) { PutLe32(b, rec + 64 + 16388, rtl_le32(b.data() + rec + 64 + 16384) + 1025); }, nullptr},
      {"bridge block with a flag of 2", kPlain, &plain, [&](Bytes &b) { b[rec + 16560 + 52] = 2; }, nullptr},
      {"CPU flag byte of 2", kPlain, &plain, [&](Bytes &b) { b[rec + 22] = 2; }, nullptr},
      {"frame-driver block with a wrong magic", kPlain, &plain, [&](Bytes &b) { b[drv] = 'X'; }, nullptr},
      {"frame-driver block longer than its bound", kPlain, &plain, [&](Bytes &b) { PutLe32(b, drv - 4, 1u << 30); },
       nullptr},
      {"vetoed by the game before loading", kPlain, &plain, nullptr, [] {
         // Both the callback and its answer are set for this case; TearDown removes them again.
         s_game.pre_load = PreLoad;
         s_pre_load_ok = false;
       }},
      {"snapshots not allowed", kPlain, &plain, nullptr, [] { s_allowed = false; }},
      {"guarded image with a changed byte", kPlain, &guarded, [](Bytes &b) { b[5000] ^= 1; },
       [] { s_identity = "busy-test"; }},
      {"guarded image of another identity", kPlain, &guarded, nullptr, [] { s_identity = "busy-other"; }},
      {"guarded image with a wrong length", kPlain, &guarded, [](Bytes &b) { b[8]++; },
       [] { s_identity = "busy-test"; }},
      {"guarded image cut short", kPlain, &guarded, [](Bytes &b) { b.resize(b.size() - 1); },
       [] { s_identity = "busy-test"; }},
      {"guarded image for a game without identity", kPlain, &guarded, nullptr, nullptr},
      {"plain image for a game with an identity", kPlain, &plain, nullptr, [] { s_identity = "busy-test"; }},
      {"rollback image of 18,572 bytes", kRollback, &roll,
       [](Bytes &b) { b.erase(b.begin(), b.end() - kRtlRollbackTrailer); }, nullptr},
      {"rollback image whose record says version 6", kRollback, &roll, [&](Bytes &b) { PutLe32(b, trail + 4, 6); },
       nullptr},
      {"rollback extra longer than the image", kRollback, &roll,
       [](Bytes &b) { PutLe32(b, b.size() - kRtlRollbackTrailer, (uint32_t)b.size()); }, nullptr},
      {"rollback image above the bound", kRollback, &roll,
       [](Bytes &b) { b.insert(b.begin() + 8, RtlRollbackSnapshotBound(), 0); }, nullptr},
      {"rollback record with 1,025 queued port writes", kRollback, &roll,
       [&](Bytes &b) { PutLe32(b, trail + 64 + 16388, rtl_le32(b.data() + trail + 64 + 16384) + 1025); }, nullptr},
      {"rollback record with a broken bridge block", kRollback, &roll, [&](Bytes &b) { b[trail + 16560] = 'X'; },
       nullptr},
      {"rollback extra with a wrong magic", kRollback, &roll, [&](Bytes &b) { b[roll_extra] = 'X'; }, nullptr},
      {"rollback image cut inside the hardware state", kRollback, &roll,
       [&](Bytes &b) { b.erase(b.begin() + 100000, b.begin() + 101000); }, nullptr},
      {"file with a wrong magic", kFile, &plain, [](Bytes &b) { b[1] = 'X'; }, nullptr},
      {"file cut short", kFile, &plain, [](Bytes &b) { b.resize(b.size() - 3000); }, nullptr},
      {"empty file", kFile, &plain, [](Bytes &b) { b.clear(); }, nullptr},
  };

  char dir[] = "/tmp/quillfen_snapXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string file = std::string(dir) + "/state.sav";
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    RunFrames(3, 77);  // the machine differs from the images
    Bytes wram_before(g_ram, g_ram + sizeof(g_ram));
    // Has to come before the case's setup, because an identity set there would turn this save into
    // a guarded image.
    Bytes resave_before = SavePlain();
    uint64_t generation = RtlStateGeneration();

    // Edits work on a copy, so one case cannot spoil the base image for the next.
    Bytes img = *c.base;
    if (c.edit) c.edit(img);
    if (c.setup) c.setup();
    int r;
    if (c.kind == kRollback) {
      r = RtlRollbackLoadFromMemory(img.data(), img.size());
    } else if (c.kind == kPlain) {
      r = RtlLoadSnapshotFromMemory(img.data(), img.size());
    } else {
      FILE *f = fopen(file.c_str(), "wb");
      ASSERT_NE(f, nullptr);
      fwrite(img.data(), 1, img.size(), f);
      fclose(f);
      // A refused file must report its name on standard output, while the refusals from memory are
      // judged by their return value.
      testing::internal::CaptureStdout();
      r = RtlLoadSnapshot(file.c_str());
      fflush(stdout);
      std::string out = testing::internal::GetCapturedStdout();
      EXPECT_NE(out.find(file), std::string::npos) << "the refusal names the file: " << out;
    }
    // Withdraws the switches of the case before the second save; with s_identity still set it
    // would be a guarded image and could not equal the first.
    TearDown();
    EXPECT_EQ(r, 0);
    EXPECT_TRUE(Bytes(g_ram, g_ram + sizeof(g_ram)) == wram_before) << "work RAM";
    Bytes resave_after = SavePlain();
    EXPECT_TRUE(resave_after == resave_before) << "re-save: " << FirstDiff(resave_before, resave_after);
    // The generation counts accepted plain loads, so a refused one must not advance it.
    EXPECT_EQ(RtlStateGeneration(), generation);
  }
  remove(file.c_str());
  rmdir(dir);
  // The machine still runs on after all of that.
  Bytes img = SavePlain();
  // The reference for a last accepted load: ten frames from here and ten after loading must leave
  // the same work RAM.
  Observed want = RunFrames(10, 5);
  ASSERT_EQ(RtlLoadSnapshotFromMemory(img.data(), img.size()), 1);
  EXPECT_TRUE(RunFrames(10, 5).wram == want.wram);
}

TEST_F(SnapshotTest, AMissingFileIsRefusedSilently) {
  testing::internal::CaptureStdout();
  // An absent file is the normal state of an unused slot, so the load returns 0 and prints
  // nothing, unlike a file that is there and cannot be read.
  EXPECT_EQ(RtlLoadSnapshot("/nonexistent/quillfen/state.sav"), 0);
  fflush(stdout);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST_F(SnapshotTest, AFifoIsRefusedWithoutWaiting) {
  char dir[] = "/tmp/quillfen_snapXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/state.sav";
  ASSERT_EQ(mkfifo(path.c_str(), 0600), 0);
  // The load runs in a child, where the alarm can end it if it blocks. The comparison of r.out is
  // exact, so the child may print the one error line and no more.
  ChildResult r = RunInChild([&] {
    alarm(10);  // a read that waits on the FIFO ends here
    if (RtlLoadSnapshot(path.c_str()) != 0) _exit(3);
  });
  EXPECT_TRUE(r.exited) << "the load did not finish";
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_EQ(r.out, "Save read error: " + path + "\n");
  remove(path.c_str());
  rmdir(dir);
}

// ---------------------------------------------------------------------------
// Older stream versions, built here from the live machine.

Bytes HardwareAt(uint32_t v) {
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, nullptr, 0, true);
  // The chosen version governs both passes, the counting one and the writing one, so that the
  // counted size fits.
  snes_saveload_set_version(v);
  snes_saveload(g_snes, &s);
  Bytes b(s.pos);
  RtlStateStreamInitMemory(&s, b.data(), b.size(), true);
  snes_saveload(g_snes, &s);
  // The version is a global setting; unless it goes back to 10, later saves would be written in
  // the old form.
  snes_saveload_set_version(10);
  return b;
}

// The game's extra state; with v6 the record is cut to its version-6 form.
Bytes ExtraState(bool v6_record) {
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, nullptr, 0, true);
  kGameInfo.save_extra(&s);
  Bytes b(s.pos);
  RtlStateStreamInitMemory(&s, b.data(), b.size(), true);
  kGameInfo.save_extra(&s);
  if (v6_record) {
    // The block starts with its 4-byte length, so the record's own version number, 4 bytes into
    // the record, is at offset 8. The version-6 record is a prefix of the current one: its tail is
    // cut out and the blocks behind it move up.
    PutLe32(b, 0, kRtlExecStateSizeV6);
    PutLe32(b, 8, 6);
    b.erase(b.begin() + 4 + kRtlExecStateSizeV6, b.begin() + 4 + kRtlExecStateSize);
  }
  return b;
}

// Block sizes of the current machine, counted.
uint64_t CountedSize(const std::function<void(RtlStateStream *)> &fn) {
  // A stream without a buffer stores nothing and just advances pos, so the block functions report
  // their own size.
  RtlStateStream s;
  RtlStateStreamInitMemory(&s, nullptr, 0, true);
  fn(&s);
  return s.pos;
}

// Version 7 with the 216-byte DMA block and the 40-byte timing form.
Bytes ToOldDmaForm(Bytes hw) {
  // Offsets are relative to the hardware state without the 8-byte file header, so the DMA block
  // follows 24 bytes of CPU state and the audio-unit blocks.
  uint64_t dma = 24 + CountedSize([](RtlStateStream *s) { apu_saveload(g_snes->apu, s); });
  uint64_t timing = dma + 222 + 66664 + CountedSize([](RtlStateStream *s) { cart_saveload(g_snes->cart, s); });
  Bytes t(hw.begin() + timing, hw.begin() + timing + 96);
  Bytes old_timing(t.begin(), t.begin() + 26);
  // The 40 bytes are the first 26 of the current form and 14 picked here, four of them zero.
  // Fields left out, such as wrio_latch and multiplicand, do not survive the conversion.
  const uint8_t tail[14] = {t[80], t[82], t[84], t[85], 0, 0, t[88], t[89], t[90], t[91], t[92], t[93], 0, 0};
  old_timing.insert(old_timing.end(), tail, tail + 14);
  // The timing block is replaced before the DMA block in front of it. The other order would
  // shorten the data by 222 - 216 = 6 bytes first and make the timing offset wrong.
  hw.erase(hw.begin() + timing, hw.begin() + timing + 96);
  hw.insert(hw.begin() + timing, old_timing.begin(), old_timing.end());
  Bytes d(hw.begin() + dma, hw.begin() + dma + 222);
  // Eight channels of 26 bytes make 208. The two spare bytes at 208 are skipped, the five at 210
  // to 214 follow, and three zeros fill up: 208 + 5 + 3 = 216.
  Bytes old_dma(d.begin(), d.begin() + 208);
  old_dma.insert(old_dma.end(), d.begin() + 210, d.begin() + 215);  // wait count, busy
  old_dma.insert(old_dma.end(), 3, 0);
  hw.erase(hw.begin() + dma, hw.begin() + dma + 222);
  hw.insert(hw.begin() + dma, old_dma.begin(), old_dma.end());
  return hw;
}

TEST_F(SnapshotTest, OlderStreamVersionsLoad) {
  struct Case {
    const char *name;
    uint32_t version;
    bool old_dma_form;
  };
  const Case kCases[] = {
      {"version 6 with a version-6 record", 6, false},
      {"version 7", 7, false},
      {"version 7 with the 216-byte DMA block and 40-byte timing", 7, true},
      {"version 8", 8, false},
      {"version 9", 9, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(c.name);
    Boot();
    Warm(40);
    // Values that are not zero, so that the checks after the load can tell a field that was
    // carried from one that was cleared.
    g_snes->wrio_latch = 1;
    g_snes->multiplicand = 0x5a;
    g_snes->strobe = 1;
    Bytes hw = HardwareAt(c.version);
    if (c.old_dma_form) hw = ToOldDmaForm(hw);
    // The four letters and a little-endian 32-bit version form the 8-byte header; the hardware
    // state and the extra state follow without a gap.
    Bytes img = {'S', 'L', 'T', 'R', (uint8_t)c.version, 0, 0, 0};
    img.insert(img.end(), hw.begin(), hw.end());
    Bytes extra = ExtraState(c.version == 6);
    img.insert(img.end(), extra.begin(), extra.end());
    Bytes wram(g_ram, g_ram + sizeof(g_ram));
    uint16_t sp = g_cpu.S;
    uint64_t clock[4];
    memcpy(clock, g_apu_frame_clock, sizeof(clock));

    RunFrames(20, 50);
    // The live fields are set against the image on purpose: nmi_flag must be cleared by the load,
    // strobe must come back as 1 from version 7 on, and the clock values 1 to 4 show whether the
    // record replaced them.
    g_snes->nmi_flag = 1;
    g_snes->strobe = 0;
    const uint64_t kKept[4] = {1, 2, 3, 4};
    memcpy(g_apu_frame_clock, kKept, sizeof(kKept));
    ASSERT_EQ(RtlLoadSnapshotFromMemory(img.data(), img.size()), 1);
    EXPECT_TRUE(Bytes(g_ram, g_ram + sizeof(g_ram)) == wram) << "work RAM";
    EXPECT_EQ(g_cpu.S, sp) << "execution record";
    EXPECT_EQ(g_snes->nmi_flag, 0) << "before version 10";
    // A version-6 image has no such field, so the live value 0 set above stays.
    EXPECT_EQ(g_snes->strobe, c.version >= 7 ? 1 : 0) << "port latches from version 7";
    g_snes->strobe = 0;
    if (c.version == 6) {
      EXPECT_EQ(memcmp(g_apu_frame_clock, kKept, sizeof(kKept)), 0) << "a version-6 record keeps the frame clock";
    } else {
      EXPECT_EQ(memcmp(g_apu_frame_clock, clock, sizeof(clock)), 0) << "the frame clock comes from the record";
    }
    if (c.old_dma_form) {
      EXPECT_EQ(g_snes->wrio_latch, 0) << "not in the 40-byte form";
      EXPECT_EQ(g_snes->multiplicand, 0);
    } else {
      EXPECT_EQ(g_snes->wrio_latch, 1);
      EXPECT_EQ(g_snes->multiplicand, 0x5a);
    }
    RunFrames(5, 0);
    // The image was taken after 40 frames, so a count above 40 needs frames that ran after the
    // load.
    EXPECT_GT(g_ram[0] | g_ram[1] << 8, 40) << "runs on";
  }
}

// ---------------------------------------------------------------------------
// Clocks, stamps and counters: images crafted from our own with one of them
// out of step are refused, cost nothing and leave the next frames to run as
// usual; images written after long play, in every form, always load.

struct Form {
  // Pairs a way to save with the matching load. The netplay form is read back by the rollback
  // loader, so tests also use the load pointer to recognise it.
  const char *name;
  const char *identity;
  Bytes (*save)();
  int (*load)(const uint8_t *, uint64_t);
};
const Form kForms[] = {
    {"plain", nullptr, SavePlain, RtlLoadSnapshotFromMemory},
    {"guarded", "busy-test", SavePlain, RtlLoadSnapshotFromMemory},
    {"netplay", nullptr, SaveNetplay, RtlRollbackLoadFromMemory},
};

// Runs n frames; false when one of them took the watchdog's path.
bool FramesRunWithoutWatchdog(int n) {
  for (int i = 0; i < n; i++) {
    harness::RunFrames(1, Pad(i));
    if (g_watchdog_tripped) return false;
  }
  return true;
}

// The DMA block of a plain image: header, CPU block, audio-unit blocks.
uint64_t DmaBlockOffset() {
  // The first 8 bytes are the header. The offset applies to a plain image; a guarded one needs its
  // own header size added.
  return 8 + CountedSize([](RtlStateStream *s) { cpu_saveload(g_snes->cpu, s); }) +
         CountedSize([](RtlStateStream *s) { apu_saveload(g_snes->apu, s); });
}

TEST_F(SnapshotTest, ImagesWithClocksOutOfStepAreRefusedAndCostNothing) {
  Warm(120);
  enum Where { kRecord, kDmaBlock };
  struct Field {
    const char *name;
    Where where;
    std::function<void(uint8_t *)> edit;  // at the record or the DMA block
  };
  // Builds an edit that adds d to a little-endian 64-bit number, so the distance is relative to
  // whatever clock the image holds.
  auto add = [](uint64_t at, uint64_t d) { return [=](uint8_t *p) { rtl_put_le64(p + at, rtl_le64(p + at) + d); }; };
  const uint64_t k1e13 = 10000000000000ull, k2p62 = 1ull << 62;
  // In the execution record: the two master clocks, and the port-queue block
  // at 64 with its last stamp at 16,424. In the DMA block: eight 26-byte
  // channels, 2 spare bytes, the wait count, busy.
  const uint64_t kCpuMaster = 48, kSystemMaster = 16504, kLastStamp = 64 + 16424;
  // A CPU clock behind the system clock is made by raising the system clock. Subtracting from the
  // CPU clock would wrap below zero, since the machine has run for just a few seconds.
  const Field kFields[] = {
      {"CPU clock 1e13 ahead of the system clock", kRecord, add(kCpuMaster, k1e13)},
      {"CPU clock 2^62 ahead of the system clock", kRecord, add(kCpuMaster, k2p62)},
      {"CPU clock 1e13 behind the system clock", kRecord, add(kSystemMaster, k1e13)},
      {"CPU clock 2^62 behind the system clock", kRecord, add(kSystemMaster, k2p62)},
      {"port-queue last stamp 2^62", kRecord, [=](uint8_t *p) { rtl_put_le64(p + kLastStamp, k2p62); }},
      {"DMA wait count 0xF0000000 with busy set", kDmaBlock, [](uint8_t *p) {
         // 8 * 26 + 2 = 210 is the start of the 4-byte wait count, which puts the busy flag at
         // 214.
         rtl_put_le32(p + 210, 0xF0000000u);
         p[214] = 1;
       }},
  };
  const uint64_t rec = RecordOffset(), dma = DmaBlockOffset();
  for (const Form &form : kForms) {
    s_identity = form.identity;
    const Bytes base = form.save();
    // Cleared right after the save so that the comparison saves further down are plain images.
    s_identity = nullptr;
    ASSERT_FALSE(base.empty()) << form.name;
    // Where the plain image starts, and every copy of the record.
    const uint64_t plain = form.identity ? kSnapshotGuardHeaderSize : 0;
    std::vector<uint64_t> records = {plain + rec};
    // The netplay image holds the record twice, once in its plain part and once at the end. Both
    // get the same edit, so the copies agree and the clock itself is what is out of step.
    if (form.load == RtlRollbackLoadFromMemory) records.push_back(base.size() - kRtlExecStateSize);
    for (const Field &field : kFields) {
      SCOPED_TRACE(std::string(form.name) + ": " + field.name);
      RunFrames(3, 77);  // the machine differs from the image
      Bytes wram_before(g_ram, g_ram + sizeof(g_ram));
      Bytes resave_before = SavePlain();
      uint64_t generation = RtlStateGeneration();

      Bytes img = base;
      if (field.where == kRecord) {
        for (uint64_t at : records) field.edit(img.data() + at);
      } else {
        field.edit(img.data() + plain + dma);
      }
      // The checksum covers all but the last four bytes. It is computed again after the edit, or
      // the guard would turn the image away before its clocks were looked at.
      if (form.identity) PutLe32(img, img.size() - 4, crc32_compute(img.data(), img.size() - 4));
      s_identity = form.identity;
      int r = form.load(img.data(), img.size());
      s_identity = nullptr;

      EXPECT_EQ(r, 0) << "refused";
      // After an accepted load the state differs in any case, so these comparisons would only bury
      // the real failure.
      if (r == 0) {
        EXPECT_TRUE(Bytes(g_ram, g_ram + sizeof(g_ram)) == wram_before) << "work RAM";
        Bytes resave_after = SavePlain();
        EXPECT_TRUE(resave_after == resave_before) << "re-save: " << FirstDiff(resave_before, resave_after);
        EXPECT_EQ(RtlStateGeneration(), generation);
      }
      // Runs for accepted images too and shows what a clock out of step does to the frames that
      // follow.
      EXPECT_TRUE(FramesRunWithoutWatchdog(3)) << "the next three frames";
    }
  }
}

// A load refused after it applied the image's record puts the live machine
// back from its own backup, even when the live clocks are ones no image of
// ours carries (here the CPU clock two frames past the beam).
TEST_F(SnapshotTest, ARefusedLoadPutsTheLiveMachineBackWhateverItsClocks) {
  Warm(30);
  Bytes roll = SaveRollback();
  ASSERT_FALSE(roll.empty());
  // The length at the start of the trailer says how far the extra state reaches back; the edit
  // hits its first byte.
  uint64_t extra = roll.size() - kRtlRollbackTrailer - rtl_le32(roll.data() + roll.size() - kRtlRollbackTrailer);
  roll[extra] = 'X';  // the rollback extra is loaded last
  RunFrames(3, 77);
  // Moves just the live CPU clock, after the image was taken, so the state to be put back is one
  // that the clock checks on images do not describe.
  g_cpu.master_clock += 2 * kSnesClocksPerFrame;
  Bytes before = SavePlain();
  EXPECT_EQ(RtlRollbackLoadFromMemory(roll.data(), roll.size()), 0);
  Bytes after = SavePlain();
  EXPECT_TRUE(after == before) << FirstDiff(before, after);
}

// Play the program sees before a save: a long run with changing input, a
// reset, rollback loads a few dozen frames back, and run-ahead (a frame, then
// two speculative frames rolled back).
bool LongPlay() {
  Bytes back;
  for (int f = 0; f < 400; f++) {
    // The reset falls between the load at frame 160 and the save at 190, so no rollback reaches
    // back across it.
    if (f == 170) RtlReset(1);
    // Saves at frames 10, 70, 130 and so on, with the load 30 frames later at 40, 100, 160. The
    // first save comes before the first load, so the vector is filled by then.
    if (f % 60 == 10) back = SaveRollback();
    if (f % 60 == 40 && RtlRollbackLoadFromMemory(back.data(), back.size()) != 1) return false;
    harness::RunFrames(1, Pad(f));
    if (f % 7 == 3) {
      // Run-ahead at frames 3, 10, 17 and so on: two frames run under the speculative flag and are
      // taken back, so the next real frame starts from the state saved here.
      Bytes ahead = SaveRollback();
      RtlSetSpeculativeFrame(1);
      harness::RunFrames(2, Pad(f + 1));
      RtlSetSpeculativeFrame(0);
      if (RtlRollbackLoadFromMemory(ahead.data(), ahead.size()) != 1) return false;
    }
  }
  return !g_watchdog_tripped;
}

// For each form: saves, runs on, loads the image back (with the frame
// timeline's extended timing off while loading when asked, as at start-up),
// saves again and runs three frames. One line per form: loaded, the same
// bytes again, frames without the watchdog.
std::string LoadBackInEveryForm(bool timing_off_while_loading) {
  std::string report;
  for (const Form &form : kForms) {
    s_identity = form.identity;
    Bytes a = form.save();
    RunFrames(5, 9);
    // The setting is changed for the load alone and comes back before the second save, so both
    // images are written under the same timing.
    uint8_t timing = g_extended_frame_timing;
    if (timing_off_while_loading) g_extended_frame_timing = 0;
    int loaded = form.load(a.data(), a.size());
    g_extended_frame_timing = timing;
    Bytes b = form.save();
    s_identity = nullptr;
    // The check for an empty image matters, because two failed saves would compare as equal.
    report += std::string(form.name) + " " + std::to_string(loaded) + " " + (!a.empty() && a == b ? "same" : "differs") +
              " " + (FramesRunWithoutWatchdog(3) ? "on" : "watchdog") + "\n";
  }
  return report;
}

TEST_F(SnapshotTest, ImagesWrittenAfterLongPlayLoadBackInEveryForm) {
  const std::string kWant = "plain 1 same on\nguarded 1 same on\nnetplay 1 same on\n";
  // ASSERT here, since a failed long play would make the reports below meaningless.
  ASSERT_TRUE(LongPlay());
  EXPECT_EQ(LoadBackInEveryForm(false), kWant) << "frame timeline as in the tests";
  // Extended timing stays on once enabled: the program's own timeline, on
  // from its start, runs in a child; its start-up loads before switching the
  // timeline on.
  for (bool off : {false, true}) {
    SCOPED_TRACE(off ? "extended timing, loaded before it is on" : "extended timing");
    // The child cannot hand its result to the test framework in the parent, so it prints a report,
    // which the parent compares.
    ChildResult c = RunInChild([off] {
      RtlEnableExtendedFrameTiming();
      Boot();
      printf("OUT:%s", LongPlay() ? LoadBackInEveryForm(off).c_str() : "long play failed\n");
    });
    ASSERT_TRUE(c.exited);
    // The mark separates the report from anything printed before it. Without a mark the whole
    // output is compared, so the failure message shows what the child said.
    size_t at = c.out.find("OUT:");
    EXPECT_EQ(at == std::string::npos ? c.out : c.out.substr(at + 4), kWant);
  }
}

// ---------------------------------------------------------------------------
// Rollback and netplay images

TEST_F(SnapshotTest, RollbackLoadKeepsTheOutputRingAndTheGeneration) {
  Warm(30);
  // Both images are taken at the same moment, so the different effects of the two loads come from
  // the kind of load.
  Bytes roll = SaveRollback();
  Bytes plain = SavePlain();
  // The harness call does not drain the ring, unlike the local RunFrames, so the indices move away
  // from those in the image.
  harness::RunFrames(3);  // leave frames in the ring
  Dsp *dsp = g_snes->apu->dsp;
  uint32_t w = dsp->ringWrite, r = dsp->ringRead;
  uint64_t generation = RtlStateGeneration();
  s_rollback_seen = 0;
  ASSERT_EQ(RtlRollbackLoadFromMemory(roll.data(), roll.size()), 1);
  EXPECT_EQ(dsp->ringWrite, w);
  EXPECT_EQ(dsp->ringRead, r);
  EXPECT_EQ(RtlStateGeneration(), generation);
  EXPECT_EQ(s_rollback_seen, 1) << "the game saw the rollback flag while loading";
  // The flag must be down again after the load, or a later plain load would look like a rollback
  // to the game.
  EXPECT_EQ(RtlIsRollbackLoad(), 0);
  ASSERT_EQ(RtlLoadSnapshotFromMemory(plain.data(), plain.size()), 1);
  EXPECT_EQ(RtlStateGeneration(), generation + 1) << "a plain load counts as a jump";
}

// The audio renderer plays on through a rollback load (run-ahead does one
// every frame): a forked copy that loads renders what the original renders
// without a load. A plain load starts the renderer again.
TEST_F(SnapshotTest, RollbackLoadDoesNotRestartTheAudioRenderer) {
  RtlSetAudioOutputRate(32040);
  Warm(20);
  // Six frames of 534 samples each. That is more than the 1,024 + 256 + 64 = 1,344 asked for
  // below, so the renderer does not run dry.
  harness::RunFrames(6);  // 3,204 frames waiting
  std::vector<int16_t> out(2 * 1024);
  RtlRenderAudio(out.data(), 1024, 2);  // fade-out of the reset
  RtlRenderAudio(out.data(), 256, 2);   // primes and fades in
  Bytes roll = SaveRollback();
  Bytes plain = SavePlain();
  // The samples are turned into text so that a child can return them through its output.
  auto render = [] {
    std::vector<int16_t> o(2 * 64);
    RtlRenderAudio(o.data(), 64, 2);
    std::string text;
    for (int16_t v : o) text += std::to_string(v) + ",";
    return text;
  };
  auto after_load = [&](const Bytes &img, bool rollback) {
    // The child works on its own copy of the renderer, so neither load disturbs the parent and
    // both start from the same point.
    ChildResult c = RunInChild([&] {
      int ok = rollback ? RtlRollbackLoadFromMemory(img.data(), img.size())
                        : RtlLoadSnapshotFromMemory(img.data(), img.size());
      printf("OUT:%d:%s\n", ok, render().c_str());
    });
    size_t at = c.out.find("OUT:");
    // Keeps what stands between the four-character mark and the end of its line: the load result,
    // a colon and the samples.
    return at == std::string::npos ? c.out : c.out.substr(at + 4, c.out.find('\n', at) - at - 4);
  };
  std::string rolled = after_load(roll, true), loaded = after_load(plain, false);
  // Rendering in the parent moves its renderer on, so it must come after both children. The "1:"
  // in front matches the result of an accepted load.
  std::string none = "1:" + render();
  EXPECT_EQ(rolled, none) << "rollback load";
  EXPECT_NE(loaded, none) << "plain load";
  // Makes sure that the difference above comes from the audio and not from a refused load.
  EXPECT_EQ(loaded.substr(0, 2), "1:");
}

TEST_F(SnapshotTest, NetplayImagesHashTheSameWhateverTheOutputRingHolds) {
  Warm(30);
  Dsp *dsp = g_snes->apu->dsp;
  harness::RunFrames(2);
  uint32_t w = dsp->ringWrite, r = dsp->ringRead;
  Bytes a = SaveNetplay();
  EXPECT_EQ(dsp->ringWrite, w) << "the live ring is put back";
  EXPECT_EQ(dsp->ringRead, r);
  Bytes ra = SaveRollback();
  // Changes the ring and nothing that a netplay image is meant to show, so the second pair of
  // images differs from the first by the ring alone.
  DrainAudio(nullptr);
  Bytes b = SaveNetplay();
  Bytes rb = SaveRollback();
  ASSERT_EQ(a.size(), b.size());
  // The hashed part leaves out the execution record at the end of the image.
  uint64_t hashed = RtlNetplaySnapshotHashedBytes(a.size());
  EXPECT_EQ(hashed, a.size() - kRtlExecStateSize);
  EXPECT_EQ(memcmp(a.data(), b.data(), hashed), 0);
  // Shows that the ring really changed; otherwise the equal netplay images above would prove
  // nothing.
  EXPECT_NE(memcmp(ra.data(), rb.data(), hashed), 0) << "rollback images carry the ring";
}

TEST_F(SnapshotTest, SizesAndBounds) {
  Warm(10);
  struct Case {
    const char *name;
    uint64_t got, want;
  };
  // The plain image of a game without extra state is exactly the guest size.
  uint32_t version = 0;
  uint64_t guest = RtlSnapshotGuestSize(&version);
  RtlGameInfo bare = {};
  // The record is a local object registered by address, so s_game has to be registered again
  // before this function ends.
  RtlRegisterGame(&bare);
  uint64_t bare_size = RtlSaveSnapshotToMemory(nullptr, 0);
  RtlRegisterGame(&s_game);
  // This identity has 32 characters, one too many, and the save returns 0; the one below has 31
  // and is accepted.
  s_identity = "0123456789abcdef0123456789abcdef";
  uint64_t long_identity = RtlSaveSnapshotToMemory(nullptr, 0);
  s_identity = "0123456789abcdef0123456789abcde";
  uint64_t identity31 = RtlSaveSnapshotToMemory(nullptr, 0);
  // Must happen before the table is built, because one of its rows takes the size of an unguarded
  // image for comparison.
  s_identity = nullptr;
  // The hashed size is the image less the 18,568-byte record: 20,000 - 18,568 = 1,432. An image no
  // longer than the record gives 0 instead of wrapping round. The guard adds 48 bytes of header
  // and 4 of checksum, 52 in all.
  const Case kCases[] = {
      {"guest size is the bare image", guest, bare_size},
      {"guest size version", version, 10},
      {"guarded with a 32-character identity", long_identity, 0},
      {"guarded adds 52 bytes", identity31, RtlSaveSnapshotToMemory(nullptr, 0) + 52},
      {"hashed bytes of 18,000", RtlNetplaySnapshotHashedBytes(18000), 0},
      {"hashed bytes of 18,568", RtlNetplaySnapshotHashedBytes(18568), 0},
      {"hashed bytes of 20,000", RtlNetplaySnapshotHashedBytes(20000), 1432},
      {"bound", RtlRollbackSnapshotBound(), 1067148 + snes_beam_frame_driver_exec_state_bound()},
  };
  for (const Case &c : kCases) EXPECT_EQ(c.got, c.want) << c.name;
  Bytes roll = SaveRollback();
  EXPECT_FALSE(roll.empty()) << "a rollback image fits the bound";
  Bytes small(roll.size() - 1);
  // A buffer that is too small gives 0 and not a shortened image.
  EXPECT_EQ(RtlRollbackSaveToMemory(small.data(), small.size()), 0u) << "one byte short";
}

TEST_F(SnapshotTest, SnapshotFilesAreWrittenWholeAndReadBack) {
  char dir[] = "/tmp/quillfen_snapXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string path = std::string(dir) + "/slot.sav";
  Warm(20);
  // The cast gives both entries of the list the same type, which the range loop needs.
  for (const char *identity : {(const char *)nullptr, "busy-test"}) {
    SCOPED_TRACE(identity ? "guarded" : "plain");
    s_identity = identity;
    ASSERT_EQ(RtlSaveSnapshot(path.c_str()), 1);
    ASSERT_EQ(RtlSaveSnapshot(path.c_str()), 1) << "over an existing file";
    struct stat st;
    EXPECT_NE(stat((path + ".tmp").c_str(), &st), 0) << "no temporary file left";
    Bytes mem = SavePlain();
    Bytes file = testdata::ReadFile(path);
    // No frame runs between writing the file and saving to memory, so the two have to match byte
    // for byte.
    EXPECT_TRUE(file == mem) << FirstDiff(file, mem);
    // Moves the machine on, so that the equality after the load is the work of the load.
    RunFrames(5, 9);
    ASSERT_EQ(RtlLoadSnapshot(path.c_str()), 1);
    EXPECT_TRUE(SavePlain() == mem);
  }
  s_identity = nullptr;
  // The ring-blanked file holds a blank ring; the live ring is untouched.
  harness::RunFrames(1);
  Dsp *dsp = g_snes->apu->dsp;
  uint32_t w = dsp->ringWrite;
  ASSERT_EQ(RtlSaveSnapshotRingBlanked(path.c_str()), 1);
  EXPECT_EQ(dsp->ringWrite, w);
  Bytes blanked = testdata::ReadFile(path);
  DrainAudio(nullptr);
  Bytes live = SavePlain();
  EXPECT_NE(blanked, live);
  testing::internal::CaptureStdout();
  // The folder does not exist and is not created by the save, so opening the file fails and the
  // call returns 0 with a message.
  EXPECT_EQ(RtlSaveSnapshot((std::string(dir) + "/missing/slot.sav").c_str()), 0);
  fflush(stdout);
  EXPECT_NE(testing::internal::GetCapturedStdout().find("Failed fopen for save: "), std::string::npos);
  remove(path.c_str());
  rmdir(dir);
}

TEST(SnapshotGuard, EnvelopeTable) {
  Bytes image = {'S', 'L', 'T', 'R', 10, 0, 0, 0, 1, 2, 3};
  Bytes g(image.size() + 52);
  // The guard is built around an image that already lies 48 bytes into the buffer. With 11 bytes
  // of image the total is 48 + 11 + 4 = 63.
  memcpy(g.data() + 48, image.data(), image.size());
  ASSERT_EQ(snes_snapshot_guard_finish(g.data(), g.size(), image.size(), "id"), g.size());
  EXPECT_EQ(memcmp(g.data(), "RSGUARD\x01", 8), 0);
  struct Case {
    const char *name;
    const char *identity;
    std::function<void(Bytes &)> edit;
    bool opens;
  };
  // Byte 50 is the third byte of the image, and byte 8 belongs to the stored length. A size of 51
  // is one below the 52 bytes that an envelope around no data would take.
  const Case kCases[] = {
      {"same identity", "id", nullptr, true},
      {"other identity", "ie", nullptr, false},
      {"no identity", nullptr, nullptr, false},
      {"changed payload byte", "id", [](Bytes &b) { b[50] ^= 0x80; }, false},
      {"changed CRC byte", "id", [](Bytes &b) { b.back() ^= 1; }, false},
      {"length one more", "id", [](Bytes &b) { b[8]++; }, false},
      {"one byte missing", "id", [](Bytes &b) { b.pop_back(); }, false},
      {"51 bytes", "id", [](Bytes &b) { b.resize(51); }, false},
      {"empty identity", "", nullptr, false},
  };
  for (const Case &c : kCases) {
    Bytes b = g;
    if (c.edit) c.edit(b);
    const uint8_t *out = nullptr;
    uint64_t len = 0;
    EXPECT_EQ(snes_snapshot_guard_open(b.data(), b.size(), c.identity, &out, &len), c.opens) << c.name;
    // Pointer and length are looked at after a successful open alone; a refused one promises
    // nothing about them here.
    if (c.opens) {
      EXPECT_TRUE(len == image.size() && memcmp(out, image.data(), len) == 0) << c.name;
    }
  }
  const uint8_t *out = nullptr;
  uint64_t len = 0;
  ASSERT_TRUE(snes_snapshot_guard_open(image.data(), image.size(), nullptr, &out, &len));
  // The result points into the caller's own buffer and is no copy, so it is valid for as long as
  // that buffer.
  EXPECT_EQ(out, image.data()) << "unguarded data passes unchanged without identity";
  // Without a buffer the call returns the size needed, 100 + 52 = 152; with one byte too few, as
  // in the next check, it returns 0.
  EXPECT_EQ(snes_snapshot_guard_finish(nullptr, 0, 100, "id"), 152u);
  EXPECT_EQ(snes_snapshot_guard_finish(g.data(), g.size() - 1, image.size(), "id"), 0u);
  for (const char *id : {"", "0123456789abcdef0123456789abcdef"})
    EXPECT_FALSE(snes_snapshot_guard_identity_valid(id)) << id;
  EXPECT_FALSE(snes_snapshot_guard_identity_valid(nullptr));
  EXPECT_TRUE(snes_snapshot_guard_identity_valid("0123456789abcdef0123456789abcde"));
}

}  // namespace
