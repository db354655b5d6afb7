// An MSU-1 pack end to end: the rebuilt program runs PeterLemon's MSU-1
// audio demo (track 0 with repeat) with QUILLFEN_MSU1=auto, the track named
// after the ROM beside it, and the disk audio driver records what it plays.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "support/rebuilt_program.h"
#include "support/testdata.h"

namespace {

// A 44.1 kHz stereo track with the "MSU1" header: a 1 kHz sine of 3 s.
std::string ToneTrack() {
  std::string b = std::string("MSU1") + std::string(4, '\0');
  for (int k = 0; k < 44100 * 3; k++) {
    int16_t v = (int16_t)std::lround(12000 * std::sin(2 * M_PI * 1000.0 * k / 44100));
    for (int ch = 0; ch < 2; ch++) b += {(char)(v & 0xff), (char)(v >> 8 & 0xff)};
  }
  return b;
}

struct Heard {
  int peak = 0;
  double hz = 0;  // from the median distance of rising zero crossings
  size_t rising = 0;
};

// The left channel at 32,000 Hz. Gaps the host filled with silence while
// the machine was busy do not move the median period.
Heard Listen(const std::string &raw) {
  std::vector<int16_t> s(raw.size() / 2);
  memcpy(s.data(), raw.data(), s.size() * 2);
  Heard h;
  std::vector<size_t> at;
  for (size_t i = 0; i < s.size(); i += 2) {
    h.peak = std::max(h.peak, std::abs((int)s[i]));
    if (i >= 2 && s[i - 2] < -100 && s[i] >= 0) at.push_back(i / 2);
  }
  h.rising = at.size();
  std::vector<size_t> periods;
  for (size_t k = 1; k < at.size(); k++) periods.push_back(at[k] - at[k - 1]);
  if (periods.empty()) return h;
  std::nth_element(periods.begin(), periods.begin() + periods.size() / 2, periods.end());
  h.hz = 32000.0 / (double)periods[periods.size() / 2];
  return h;
}

class Msu1Program : public testing::TestWithParam<bool> {};

TEST_P(Msu1Program, TheDemoPlaysItsTrackIntoTheDiskAudioOnlyWhenTheTrackExists) {
  REQUIRE_TESTDATA("roms/peterlemon-msu/AUDIO.sfc");
  REQUIRE_X_SERVER();
  const bool with_track = GetParam();
  rebuilt::Program program;
  std::filesystem::copy_file(testdata::Path("roms/peterlemon-msu/AUDIO.sfc"), program.path("AUDIO.sfc"));
  if (with_track) hostenv::WriteFile(program.path("AUDIO-0.pcm"), ToneTrack());
  rebuilt::Result r = program.Run({"--no-launcher", program.path("AUDIO.sfc")},
                                  {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + program.path("audio.raw"),
                                   "QUILLFEN_MSU1=auto", "QUILLFEN_RUN_FRAMES=180"});
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("[MSU-1] enabled: base='(awaiting ROM path)'\n"), std::string::npos) << r.out;
  EXPECT_NE(r.err.find("audio device opened: freq=32000"), std::string::npos) << r.err;
  std::string raw = hostenv::ReadFile(program.path("audio.raw"));
  ASSERT_GT(raw.size(), 128000u) << "at least a second of sound";
  Heard h = Listen(raw);
  if (with_track) {
    EXPECT_GT(h.peak, 8000) << "the track is mixed at full volume";
    EXPECT_GT(h.rising, 500u) << "half a second of the tone at least";
    EXPECT_NEAR(h.hz, 1000, 35) << "the 1 kHz tone";
  } else {
    EXPECT_EQ(h.peak, 0) << "silence without the track";
  }
}

INSTANTIATE_TEST_SUITE_P(Track, Msu1Program, testing::Bool(),
                         [](const testing::TestParamInfo<bool> &info) { return info.param ? "Present" : "Absent"; });

}  // namespace
