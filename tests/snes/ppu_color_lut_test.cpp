// Colour tables of the screen models.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"
#include "snes/color_lut.h"

namespace {

// Sends single pixels through the colour table and compares the channels that come back. The table
// is shared state: a setup call chooses the model by kind number or from QUILLFEN_SCREEN, and it
// stays in use for later tests until another setup replaces it or kind 0 turns it off.
// NamesAndKinds expects no table in use, so it has to come before the tests that set one up.
uint32_t MapOne(uint32_t px) {
  uint32_t out = 0;
  snes_color_lut_map(&px, &out, 1);
  return out;
}
int R(uint32_t c) { return (c >> 16) & 0xff; }
int G(uint32_t c) { return (c >> 8) & 0xff; }
int B(uint32_t c) { return c & 0xff; }

TEST(PpuColorLut, NamesAndKinds) {
  struct Case {
    const char *name;
    int ok, kind;
  };
  const Case cases[] = {{"raw", 1, 0}, {"crt", 1, 1}, {"composite", 1, 2}, {"trinitron", 1, 3},
                        {"CRT", 0, -1}, {"", 0, -1},   {"pvm", 0, -1}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    // The -1 shows that a refused name leaves the output untouched.
    int kind = -1;
    EXPECT_EQ(snes_color_lut_kind_from_name(c.name, &kind), c.ok);
    EXPECT_EQ(kind, c.kind);
  }
  int kind;
  EXPECT_EQ(snes_color_lut_kind_from_name(nullptr, &kind), 0);
  EXPECT_EQ(snes_color_lut_kind_from_name("crt", nullptr), 0);
  EXPECT_STREQ(snes_color_lut_kind_name(1), "CRT");
  EXPECT_STREQ(snes_color_lut_kind_name(3), "Trinitron");
  // An unknown kind is named Raw, yet setting it up is refused with -1.
  EXPECT_STREQ(snes_color_lut_kind_name(4), "Raw");
  EXPECT_EQ(snes_color_lut_setup_kind(4), -1);
  EXPECT_EQ(snes_color_lut_active(), 0);
}

TEST(PpuColorLut, ModelsShapeBlackWhiteAndPrimaries) {
  // Indexed by kind, so slot 0 stays unused.
  int black[4] = {};
  for (int kind = 1; kind <= 3; kind++) {
    SCOPED_TRACE(snes_color_lut_kind_name(kind));
    ASSERT_EQ(snes_color_lut_setup_kind(kind), 1);
    EXPECT_EQ(snes_color_lut_active(), 1);
    uint32_t k = MapOne(0xff000000u);
    EXPECT_EQ(R(k), G(k));
    EXPECT_EQ(G(k), B(k));
    EXPECT_GT(R(k), 0) << "black is lifted";
    black[kind] = R(k);
    uint32_t w = MapOne(0xffffffffu);
    EXPECT_EQ(R(w), G(w));
    EXPECT_EQ(G(w), B(w));
    EXPECT_LT(R(w), 255) << "the gain keeps white below full";
    EXPECT_GT(R(w), 200);
  }
  EXPECT_GT(black[2], black[1]) << "composite lifts black most";
  EXPECT_GT(black[1], black[3]) << "Trinitron lifts black least";

  ASSERT_EQ(snes_color_lut_setup_kind(1), 1);
  const uint32_t primaries[3] = {0x00ff0000u, 0x0000ff00u, 0x000000ffu};
  for (uint32_t p : primaries) {
    uint32_t c = MapOne(p);
    // Even a pure primary comes out with all three channels above zero.
    EXPECT_TRUE(R(c) && G(c) && B(c)) << std::hex << p << " -> " << c;
  }
}

TEST(PpuColorLut, MappingAndEnvironmentSwitch) {
  ASSERT_EQ(snes_color_lut_setup_kind(1), 1);
  uint32_t crt_grey = MapOne(0x00808080u);
  // Same grey under three alpha values: the colour must map alike while the top byte passes
  // through.
  uint32_t px[3] = {0x12808080u, 0xab808080u, 0x00808080u};
  snes_color_lut_map(px, px, 3);  // in place
  EXPECT_EQ(px[0], 0x12000000u | crt_grey);
  EXPECT_EQ(px[1], 0xab000000u | crt_grey) << "alpha is kept";

  setenv("QUILLFEN_SCREEN", "raw", 1);
  // The changed variable is seen only after the switch cache is reset.
  env_switch_reset();
  EXPECT_EQ(snes_color_lut_setup(), 0);
  EXPECT_EQ(snes_color_lut_active(), 1) << "raw from the environment leaves the table in use";
  setenv("QUILLFEN_SCREEN", "composite", 1);
  env_switch_reset();
  EXPECT_EQ(snes_color_lut_setup(), 1);
  EXPECT_NE(MapOne(0x00808080u), crt_grey);
  unsetenv("QUILLFEN_SCREEN");
  env_switch_reset();
  EXPECT_EQ(snes_color_lut_setup(), 0);
  EXPECT_EQ(snes_color_lut_active(), 1);

  // Unlike raw from the environment, kind 0 given directly does drop the table.
  EXPECT_EQ(snes_color_lut_setup_kind(0), 0);
  EXPECT_EQ(snes_color_lut_active(), 0);
  uint32_t src[2] = {0x11223344u, 0x55667788u}, dst[2] = {};
  snes_color_lut_map(src, dst, 2);
  EXPECT_EQ(memcmp(src, dst, sizeof(src)), 0) << "without a model pixels are copied";
}

}  // namespace
