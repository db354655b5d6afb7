// Frame blending in whole runs of the rebuilt program on the flicker ROM,
// whose backdrop alternates between two colours every frame; every present
// is captured to a folder.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/rebuilt_program.h"
#include "support/testdata.h"

namespace {

// Runs the program twice, first with blending off and then on, and checks the captured pixels. The
// run without blending must come first because it supplies the two backdrop colours, from which
// the test works out the one mixed colour that the second run has to show. In both runs the pair
// checks count only presents whose frame directly follows the one before.
struct Present {
  long frame;
  std::vector<uint32_t> pixels;
};

// Runs the flicker ROM for 60 frames, each one presented, with the given
// FrameBlend setting.
std::vector<Present> RunFlicker(int frame_blend, std::string *report) {
  rebuilt::Program program;
  program.WriteConfig("[Graphics]\nFrameBlend = " + std::to_string(frame_blend) + "\n");
  std::string shots = program.path("shots");
  std::filesystem::create_directory(shots);
  rebuilt::Result r = program.Run({"--no-launcher", testdata::TestRom("flicker")},
                                  {"SDL_AUDIODRIVER=disk", "SDL_DISKAUDIOFILE=" + program.path("audio.raw"),
                                   "QUILLFEN_RUN_FRAMES=60", "QUILLFEN_NO_FRAME_SKIP=1",
                                   "QUILLFEN_SCREENSHOT_DIR=" + shots});
  EXPECT_TRUE(r.exited && r.status == 0) << r.err;
  *report = hostenv::ReadFile(program.path("last_run_report.json"));
  std::vector<Present> presents;
  std::istringstream log(hostenv::ReadFile(shots + "/presents.csv"));
  std::string line;
  std::getline(log, line);
  for (int i = 0; std::getline(log, line); i++) {
    char name[64];
    snprintf(name, sizeof(name), "/present_%06d.ppm", i);
    int w = 0, h = 0;
    // The frame number is the field after the first comma; stol stops at the first character that
    // is not a digit, so further fields do no harm.
    Present p = {std::stol(line.substr(line.find(',') + 1)), rebuilt::ReadPpm(shots + name, &w, &h)};
    EXPECT_EQ(w, 256) << name;
    EXPECT_EQ(h, 224) << name;
    presents.push_back(std::move(p));
  }
  EXPECT_GT(presents.size(), 30u) << r.err;
  return presents;
}

// The colours a present shows.
std::set<uint32_t> Colours(const Present &p) { return std::set<uint32_t>(p.pixels.begin(), p.pixels.end()); }

// Averages the four bytes at once: shared bits plus half the differing ones. The mask clears the
// bit that the shift brings in from the byte above. For bytes 5 and 2 this is 0 + (7 >> 1) = 3,
// the floor of 3.5.
uint32_t FloorAverage(uint32_t a, uint32_t b) { return (a & b) + (((a ^ b) >> 1) & 0x7F7F7F7F); }

TEST(FrameBlendProgram, BlendingMixesEachPresentWithThePreviousFrame) {
  REQUIRE_X_SERVER();
  std::string report;
  std::vector<Present> off = RunFlicker(0, &report);
  EXPECT_EQ(report.find("frame blending on"), std::string::npos);
  std::set<uint32_t> both;
  int pairs = 0;
  for (size_t i = 1; i < off.size(); i++) {
    std::set<uint32_t> now = Colours(off[i]), before = Colours(off[i - 1]);
    ASSERT_EQ(now.size(), 1u) << "present " << i << ": one backdrop colour";
    both.insert(*now.begin());
    // The colour is recorded before this skip, so a present after a gap still adds to both.
    // Alternation is checked only between neighbours, because two frames apart the same colour is
    // due again.
    if (off[i].frame != off[i - 1].frame + 1) continue;
    EXPECT_NE(now, before) << "frame " << off[i].frame << " shows the other colour";
    pairs++;
  }
  ASSERT_EQ(both.size(), 2u) << "the backdrop alternates between two colours";
  // Sixty presents give at most 59 pairs; the bound keeps the test from passing when most pairs
  // were skipped.
  EXPECT_GT(pairs, 40);
  const uint32_t mixed = FloorAverage(*both.begin(), *both.rbegin());

  std::vector<Present> on = RunFlicker(1, &report);
  EXPECT_NE(report.find("frame blending on ([Graphics] FrameBlend)"), std::string::npos) << report;
  pairs = 0;
  for (size_t i = 1; i < on.size(); i++) {
    if (on[i].frame != on[i - 1].frame + 1) continue;
    pairs++;
    size_t wrong = 0;
    for (uint32_t p : on[i].pixels) wrong += p != mixed;
    EXPECT_EQ(wrong, 0u) << "frame " << on[i].frame << ": pixels that are not the floor average " << std::hex << mixed;
  }
  EXPECT_GT(pairs, 40);
}

}  // namespace
