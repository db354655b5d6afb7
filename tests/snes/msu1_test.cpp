// MSU-1: switching on from QUILLFEN_MSU1 and the ROM path, the pack folder
// rule, the ports as a test ROM drives them, and the track mixer through the
// host audio renderer (resampling, loops, volume, missing tracks).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "host/env_switch.h"
#include "runtime/audio_render.h"
#include "snes/msu1.h"
#include "support/harness.h"
#include "support/test_time.h"
#include "support/testdata.h"

namespace {

namespace fs = std::filesystem;

void WriteBytes(const std::string &path, const std::vector<uint8_t> &bytes) {
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes.data()), (std::streamsize)bytes.size());
}

// A track of frames whose left sample is first + k and right sample its
// negation; with a header when header is set.
std::vector<uint8_t> RampTrack(int frames, bool header, uint32_t loop = 0, int first = 0) {
  std::vector<uint8_t> b;
  if (header) {
    b = {'M', 'S', 'U', '1', (uint8_t)loop, (uint8_t)(loop >> 8), (uint8_t)(loop >> 16), (uint8_t)(loop >> 24)};
  }
  for (int k = 0; k < frames; k++) {
    int16_t l = (int16_t)(first + k), r = (int16_t)-(first + k);
    b.insert(b.end(), {(uint8_t)l, (uint8_t)(l >> 8), (uint8_t)r, (uint8_t)(r >> 8)});
  }
  return b;
}

// A private folder and QUILLFEN_MSU1, put back (unit off, files closed) at the end.
class Msu1Test : public testing::Test {
 protected:
  std::string dir;

  void SetUp() override {
    std::string pattern = (fs::temp_directory_path() / "quillfen-msu1-XXXXXX").string();
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back(0);
    ASSERT_NE(mkdtemp(buf.data()), nullptr);
    dir = buf.data();
    RtlAudioRenderReset(1);
  }
  void TearDown() override {
    SetSwitch(nullptr);
    msu1_init();
    msu1_set_track_resolver(nullptr, nullptr);
    RtlSetAudioOutputRate(32040);
    RtlAudioRenderReset(1);
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  static void SetSwitch(const char *value) {
    if (value) setenv("QUILLFEN_MSU1", value, 1);
    else unsetenv("QUILLFEN_MSU1");
    env_switch_reset();
  }
  // Switches the unit on with the given base and returns what it printed.
  static std::string InitWith(const char *value) {
    SetSwitch(value);
    testing::internal::CaptureStdout();
    msu1_init();
    return testing::internal::GetCapturedStdout();
  }
  // Selects a track through the ports and sets volume and play bits.
  static void Play(unsigned track, uint8_t control, uint8_t volume = 255) {
    msu1_write(0x2004, (uint8_t)track);
    msu1_write(0x2005, (uint8_t)(track >> 8));
    msu1_write(0x2006, volume);
    msu1_write(0x2007, control);
  }
  // Mixes a block into silence at the given host rate (no console: the
  // renderer's own part is silence).
  static std::vector<int16_t> Mix(int frames, double rate) {
    RtlSetAudioOutputRate(rate);
    std::vector<int16_t> out(2 * (size_t)frames, 0);
    msu1_mix(out.data(), frames);
    return out;
  }
  static std::vector<int16_t> Lefts(const std::vector<int16_t> &out) {
    std::vector<int16_t> l;
    for (size_t i = 0; i < out.size(); i += 2) l.push_back(out[i]);
    return l;
  }
};

TEST_F(Msu1Test, TheSwitchTurnsTheUnitOnAwaitingTheRomPathOrWithABase) {
  const struct {
    const char *value;
    const char *printed;  // null: nothing, unit off
    bool enabled_at_once;
  } kCases[] = {
      {nullptr, nullptr, false},
      {"", nullptr, false},
      {"Auto", "[MSU-1] enabled: base='(awaiting ROM path)'\n", false},
      {"1", "[MSU-1] enabled: base='(awaiting ROM path)'\n", false},
      {"ON", "[MSU-1] enabled: base='(awaiting ROM path)'\n", false},
      {"true", "[MSU-1] enabled: base='(awaiting ROM path)'\n", false},
      {"/packs/none/game", "[MSU-1] enabled: base='/packs/none/game'\n", true},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    std::string out = InitWith(c.value);
    EXPECT_EQ(out, c.printed ? c.printed : "");
    EXPECT_EQ(msu1_enabled(), c.enabled_at_once ? 1 : 0);
    EXPECT_EQ(msu1_read(0x2002), c.enabled_at_once ? 'S' : 0) << "ports answer only while enabled";
  }
}

TEST_F(Msu1Test, TheRomPathWithoutItsExtensionNamesTheFiles) {
  fs::create_directory(dir + "/a.b");
  WriteBytes(dir + "/a.b/game.v1.msu", {0x11, 0x22});
  WriteBytes(dir + "/other.msu", {0x99});

  InitWith("auto");
  msu1_set_rom_path("");
  EXPECT_EQ(msu1_enabled(), 0) << "an empty path is no path";
  msu1_set_rom_path((dir + "/a.b/game.v1.sfc").c_str());
  ASSERT_EQ(msu1_enabled(), 1);
  msu1_set_rom_path((dir + "/other.sfc").c_str());  // the base is set once
  EXPECT_EQ(msu1_read(0x2001), 0x11);
  EXPECT_EQ(msu1_read(0x2001), 0x22);
  EXPECT_EQ(msu1_read(0x2001), 0) << "0 at the end of the data file";

  // A dot in a folder name is no extension.
  WriteBytes(dir + "/a.b/plain.msu", {0x33});
  InitWith("on");
  msu1_set_rom_path((dir + "/a.b/plain").c_str());
  EXPECT_EQ(msu1_read(0x2001), 0x33);

  // A base given by the switch is not replaced by the ROM path.
  InitWith((dir + "/other").c_str());
  msu1_set_rom_path((dir + "/a.b/game.v1.sfc").c_str());
  EXPECT_EQ(msu1_read(0x2001), 0x99);
}

TEST_F(Msu1Test, AFolderOfTracksBecomesTheBaseOfItsLargestSet) {
  for (const char *name : {"song-1.pcm", "song-2.pcm", "other-1.pcm", "song.pcm", "x-1.wav", "-3.pcm"})
    WriteBytes(dir + "/" + name, RampTrack(4, true));
  std::string out = InitWith((dir + "/").c_str());
  EXPECT_EQ(out, "[MSU-1] pack base auto-detected: " + dir + "/song (2 tracks)\n[MSU-1] enabled: base='" + dir +
                     "/song'\n");
  Play(2, 1);
  EXPECT_EQ(msu1_read(0x2000), 0x11) << "song-2.pcm opened and playing";

  fs::create_directory(dir + "/empty");
  EXPECT_EQ(InitWith((dir + "/empty").c_str()), "[MSU-1] enabled: base='" + dir + "/empty'\n")
      << "a folder without tracks stays the base";
}

TEST_F(Msu1Test, TheTestRomReadsTheIdentAndDataAndPlaysTrackOneWithRepeat) {
  std::vector<uint8_t> data(32);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 3 + 1);
  WriteBytes(dir + "/pack.msu", data);
  WriteBytes(dir + "/pack-1.pcm", RampTrack(4000, true));
  SetSwitch((dir + "/pack").c_str());
  testing::internal::CaptureStdout();
  ASSERT_TRUE(harness::BootFile(testdata::TestRom("msu1")));
  testing::internal::GetCapturedStdout();
  uint8_t *wram = harness::Wram();
  harness::RunUntil([&] { return wram[0x11] == 0xA5; }, 10);
  ASSERT_EQ(wram[0x11], 0xA5) << "the ROM ran to its end";

  EXPECT_EQ(std::string(reinterpret_cast<const char *>(wram), 6), "S-MSU1");
  EXPECT_EQ(std::vector<uint8_t>(wram + 8, wram + 16), std::vector<uint8_t>(data.begin() + 16, data.begin() + 24))
      << "the 8 data bytes after the seek to $10";
  EXPECT_EQ(wram[0x10], 0x31) << "status: repeat, playing, version bit";

  // 480 frames at 48,000 Hz consume 441 track frames (step 0.91875).
  RtlSetAudioOutputRate(48000);
  RtlAudioRenderReset(1);
  std::vector<int16_t> first(2 * 480, 0), second(2 * 480, 0);
  RtlRenderAudio(first.data(), 480, 2);
  RtlRenderAudio(second.data(), 480, 2);
  EXPECT_EQ(first[0], 0);
  EXPECT_EQ(first[2 * 479], 440);  // trunc(479 x 0.91875)
  EXPECT_EQ(first[2 * 479 + 1], -440);
  EXPECT_EQ(second[0], 441) << "the second block starts where 441 frames were consumed";
  EXPECT_EQ(second[2 * 479], 881);
}

TEST_F(Msu1Test, TheTrackEndLoopsToTheLoopPointOrStops) {
  const struct {
    const char *what;
    bool header;
    uint32_t loop;
    uint8_t control;
    std::vector<int16_t> after_end;  // the second block
    uint8_t status_after;
  } kCases[] = {
      {"header, loop point 1000: byte 8 + 4,000", true, 1000, 3,
       {1005, 1006, 1007, 1008, 1009, 1000, 1001, 1002, 1003, 1004}, 0x31},
      {"no header: byte 0", false, 0, 3, {1005, 1006, 1007, 1008, 1009, 0, 1, 2, 3, 4}, 0x31},
      {"no repeat: stops, the rest silent", true, 1000, 1, {1005, 1006, 1007, 1008, 1009, 0, 0, 0, 0, 0}, 0x01},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    WriteBytes(dir + "/loop-5.pcm", RampTrack(1010, c.header, c.loop));
    InitWith((dir + "/loop").c_str());
    Play(5, c.control);
    // At 44,100 Hz the step is 1: each block reads one frame ahead.
    std::vector<int16_t> head = Lefts(Mix(1005, 44100));
    EXPECT_EQ(head[1004], 1004);
    EXPECT_EQ(Lefts(Mix(10, 44100)), c.after_end);
    EXPECT_EQ(msu1_read(0x2000), c.status_after);
  }
}

TEST_F(Msu1Test, VolumeZeroConsumesTheTrackWithoutTouchingTheBlock) {
  WriteBytes(dir + "/v-1.pcm", RampTrack(3000, true, 0, 100));
  InitWith((dir + "/v").c_str());
  Play(1, 1, 0);
  RtlSetAudioOutputRate(44100);
  std::vector<int16_t> block(2 * 200, 0x1234);
  msu1_mix(block.data(), 200);
  EXPECT_EQ(block, std::vector<int16_t>(2 * 200, 0x1234));
  msu1_write(0x2006, 255);
  EXPECT_EQ(Lefts(Mix(3, 44100)), (std::vector<int16_t>{300, 301, 302})) << "200 frames were consumed";

  // Half volume scales with integer division; sums clamp.
  msu1_write(0x2006, 128);
  std::vector<int16_t> loud(2 * 2, 32767);
  msu1_mix(loud.data(), 2);
  EXPECT_EQ(loud[0], 32767);
  EXPECT_EQ(loud[1], 32767 - 303 * 128 / 255);
}

TEST_F(Msu1Test, AMissingTrackSetsStatusBit3AndCannotPlay) {
  WriteBytes(dir + "/m-2.pcm", RampTrack(10, false));
  InitWith((dir + "/m").c_str());
  Play(7, 1);
  EXPECT_EQ(msu1_read(0x2000), 0x09) << "track missing, not playing";
  std::vector<int16_t> out = Mix(16, 44100);
  EXPECT_EQ(out, std::vector<int16_t>(32, 0));

  // $2005 alone keeps the low byte written before.
  msu1_write(0x2004, 2);
  msu1_write(0x2005, 0);
  msu1_write(0x2007, 1);
  EXPECT_EQ(msu1_read(0x2000), 0x11);
  msu1_write(0x2005, 0);
  EXPECT_EQ(msu1_read(0x2000), 0x01) << "reopened track 2: found, stopped";
}

TEST_F(Msu1Test, AResolverNamesTheTrackFiles) {
  WriteBytes(dir + "/named.pcm", RampTrack(8, true, 0, 500));
  InitWith((dir + "/r").c_str());
  struct Ctx {
    std::string name;
    unsigned asked = 0;
  } ctx{dir + "/named.pcm"};
  msu1_set_track_resolver(
      [](void *p, const char *, unsigned track, char *out, size_t size) {
        Ctx *c = static_cast<Ctx *>(p);
        c->asked = track;
        if (track != 3) return 0;
        snprintf(out, size, "%s", c->name.c_str());
        return 1;
      },
      &ctx);
  Play(3, 1);
  EXPECT_EQ(ctx.asked, 3u);
  EXPECT_EQ(msu1_read(0x2000), 0x11);
  EXPECT_EQ(Lefts(Mix(2, 44100)), (std::vector<int16_t>{500, 501}));
  Play(4, 1);
  EXPECT_EQ(msu1_read(0x2000), 0x09) << "a track the resolver cannot name is missing";
}

// A disk that stops answering: the reader thread's reads sleep until the
// test lets them go on. Reads on the mixing thread (this one, inside
// msu1_mix) would stall the sound device: they are recorded and answered at
// once with nothing.
struct StallingDisk {
  std::mutex lock;
  std::condition_variable changed;
  bool stalled = false, sleeping = false;
  std::thread::id mixer;
  std::atomic<bool> in_mix{false}, read_in_mix{false};

  void Stall(bool on) {
    std::lock_guard<std::mutex> hold(lock);
    stalled = on;
    changed.notify_all();
  }
};
// Outlives the test: the reader thread may still be inside a read.
StallingDisk s_disk;

size_t StallingRead(FILE *file, int16_t *frames, size_t count) {
  StallingDisk &d = s_disk;
  if (std::this_thread::get_id() == d.mixer) {
    if (d.in_mix) {
      d.read_in_mix = true;
      return 0;
    }
  } else {
    std::unique_lock<std::mutex> lock(d.lock);
    while (d.stalled) {
      d.sleeping = true;
      d.changed.notify_all();
      d.changed.wait(lock);
    }
    d.sleeping = false;
  }
  return fread(frames, 4, count, file);
}

TEST_F(Msu1Test, AStalledReadGivesSilenceAndTheTrackGoesOnWhereItStopped) {
  WriteBytes(dir + "/s-1.pcm", RampTrack(200000, true));
  InitWith((dir + "/s").c_str());
  StallingDisk &disk = s_disk;
  disk.mixer = std::this_thread::get_id();
  disk.read_in_mix = false;
  msu1_set_track_read(StallingRead);
  // However the test ends, the disk answers again and the unit reads plainly.
  struct Restore {
    ~Restore() {
      s_disk.Stall(false);
      msu1_set_track_read(nullptr);
    }
  } restore;
  Play(1, 1);
  disk.Stall(true);
  // At 44,100 Hz a block takes its own length in track frames: the ramp goes
  // on block after block until the frames read before the stall run out.
  auto mix = [&](int frames) {
    disk.in_mix = true;
    std::vector<int16_t> block = Lefts(Mix(frames, 44100));
    disk.in_mix = false;
    return block;
  };
  int next = 0, blocks = 0;
  std::vector<int16_t> block;
  for (; blocks < 200; blocks++) {
    block = mix(1024);
    if (block == std::vector<int16_t>(1024, 0)) break;
    ASSERT_EQ(block[0], (int16_t)next) << "block " << blocks;
    ASSERT_EQ(block[1023], (int16_t)(next + 1023)) << "block " << blocks;
    next += 1024;
  }
  EXPECT_FALSE(disk.read_in_mix) << "the mixer read the track file itself";
  ASSERT_LT(blocks, 200) << "the reads never stalled";
  EXPECT_GT(blocks, 0) << "the start of the track was read when it began to play";
  EXPECT_EQ(msu1_read(0x2000), 0x11) << "a stall is no end of the track";
  {
    std::unique_lock<std::mutex> lock(disk.lock);
    EXPECT_TRUE(disk.changed.wait_for(lock, std::chrono::seconds(10), [&] { return disk.sleeping; }))
        << "no read waited on the disk";
  }
  disk.Stall(false);
  // Once the disk answers, the track goes on at the frame it stopped at.
  testtime::WaitUntil(
      [&] {
        if (block != std::vector<int16_t>(1024, 0)) return true;
        block = mix(1024);
        return false;
      },
      10);
  EXPECT_EQ(block[0], (int16_t)next);
  EXPECT_EQ(block[1023], (int16_t)(next + 1023));
  EXPECT_FALSE(disk.read_in_mix);
}

}  // namespace
