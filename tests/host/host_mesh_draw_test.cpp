// Mesh software renderer: scenes against checked-in pictures, coverage
// weights at supersampling 4, near-plane clipping, limb visibility, texel
// wrap modes, blending arithmetic and the refusals of a bad frame.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "host/host_mesh.h"
#include "host/host_mesh_builder.h"
#include "support/mesh_blobs.h"
#include "support/testdata.h"

namespace {

using mesh_blobs::Vertex;

// HostMeshDrawParams holds a raw mesh pointer, so the owning MeshPtr has to stay in scope until
// the draw has returned.
struct MeshDeleter {
  void operator()(HostMesh *m) const { host_mesh_free(m); }
};
using MeshPtr = std::unique_ptr<HostMesh, MeshDeleter>;
struct BuilderDeleter {
  void operator()(HostMeshBuilder *b) const { host_mesh_builder_destroy(b); }
};
using BuilderPtr = std::unique_ptr<HostMeshBuilder, BuilderDeleter>;

// Serves both as position and as rotation of a limb that stays where its parent is.
const float kZero[3] = {0, 0, 0};

// Turns the builder's content into a loaded mesh. A failed load is reported without ending the
// test, and the null pointer returned then makes the draw write nothing. The blob is freed on
// return, so the tests rely on the mesh not pointing into it. The builder stays with the caller.
MeshPtr Build(HostMeshBuilder *b) {
  std::vector<uint8_t> blob = mesh_blobs::Finish(b);
  const char *error = nullptr;
  MeshPtr m(host_mesh_load(blob.data(), blob.size(), &error));
  EXPECT_TRUE(m) << (error ? error : "no blob");
  return m;
}

// Colour bytes R, G, B, A as the builder takes them.
uint32_t Rgba(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  // Red sits in the lowest byte here, whereas frame pixels and texels hold it in bits 16 to 23.
  // Rgba(51, 102, 153) is 0xff996633 and shows up in a frame as 0xff336699.
  return (uint32_t)r | (uint32_t)g << 8 | (uint32_t)b << 16 | (uint32_t)a << 24;
}

// Two triangles from (x0, y0) to (x1, y1) at depth z, texture coordinates
// s0..s1 and t0..t1.
void AddQuad(HostMeshBuilder *b, uint32_t material, float x0, float y0, float x1, float y1, float z, float s0 = 0,
             float t0 = 0, float s1 = 0, float t1 = 0) {
  // The corners go round the quad and both triangles share the diagonal from a to d. That gives
  // them the same winding, so a cull flag would treat the two halves alike.
  HostMeshBuilderVertex a = Vertex(x0, y0, z, s0, t0), c = Vertex(x1, y0, z, s1, t0), d = Vertex(x1, y1, z, s1, t1),
                        e = Vertex(x0, y1, z, s0, t1);
  host_mesh_builder_add_triangle(b, material, &a, &c, &d);
  host_mesh_builder_add_triangle(b, material, &a, &d, &e);
}

// A box centred on (cx, cy, cz) with half sizes h, face normals outward.
void AddBox(HostMeshBuilder *b, uint32_t material, float cx, float cy, float cz, float hx, float hy, float hz) {
  // The corner order below ignores the sign, so opposite faces wind opposite ways when seen from
  // outside. This suits the box materials here, which set no cull flag.
  const struct {
    int axis, sign;
  } kFaces[] = {{0, 1}, {0, -1}, {1, 1}, {1, -1}, {2, 1}, {2, -1}};
  for (const auto &f : kFaces) {
    const float h[3] = {hx, hy, hz};
    // The other two axes follow in cyclic order: for axis 1 (y), u is 2 (z) and v is 0 (x).
    int u = (f.axis + 1) % 3, v = (f.axis + 2) % 3;
    HostMeshBuilderVertex corner[4];
    for (int k = 0; k < 4; k++) {
      float p[3];
      p[f.axis] = f.sign * h[f.axis];
      // With the next line this walks round the face for k = 0 to 3: (-,-), (+,-), (+,+), (-,+) in
      // u and v. The two triangles below need this order to split the face along corners 0 and 2.
      p[u] = (k == 1 || k == 2 ? 1 : -1) * h[u];
      p[v] = (k >= 2 ? 1 : -1) * h[v];
      corner[k] = Vertex(cx + p[0], cy + p[1], cz + p[2]);
      int8_t n[3] = {0, 0, 0};
      // 127 is the largest int8_t. Using -127 and not -128 for the other side keeps opposite
      // normals equally long.
      n[f.axis] = (int8_t)(127 * f.sign);
      corner[k].nx = n[0], corner[k].ny = n[1], corner[k].nz = n[2];
    }
    host_mesh_builder_add_triangle(b, material, &corner[0], &corner[1], &corner[2]);
    host_mesh_builder_add_triangle(b, material, &corner[0], &corner[2], &corner[3]);
  }
}

// One mesh unit is one pixel and y runs down the screen. Depth does not move a point here, but z
// still decides which surface is in front, as the blending tests use with 5 over 6.
void Orthographic(void *, float *sx, float *sy, float x, float y, float) {
  *sx = x;
  *sy = y;
}

// A camera at the origin looking down +z, y up, onto a 256 x 224 frame.
void Perspective(void *, float *sx, float *sy, float x, float y, float z) {
  *sx = 128 + 200 * x / z;
  *sy = 112 - 200 * y / z;
}

// Pixels are 0xAARRGGBB, stored row after row without padding. At does no range check, so x and y
// must lie inside the frame.
struct Frame {
  int width, height;
  std::vector<uint32_t> pixels;
  Frame(int w, int h, uint32_t fill) : width(w), height(h), pixels((size_t)w * h, fill) {}
  uint32_t At(int x, int y) const { return pixels[(size_t)y * width + x]; }
};

// Stores pointers to the mesh and to the pixels of f, so both must outlive the draw and the pixel
// vector must not be resized in between. Whatever is not set here keeps the value from the init
// call.
HostMeshDrawParams Params(const HostMesh *m, Frame &f, HostMeshProjectFn project = Orthographic) {
  HostMeshDrawParams p;
  host_mesh_draw_params_init(&p);
  p.mesh = m;
  p.project = project;
  p.target = f.pixels.data();
  // The pitch is in bytes, four for each pixel of a row.
  p.target_pitch = 4 * (uint64_t)f.width;
  p.target_width = f.width;
  p.target_height = f.height;
  return p;
}

// An opaque gradient, so blended edges meet a different old colour from place to place and a
// shifted picture shows up. Green is y / 2 and blue x / 4 + 16: pixel (100, 50) has green 25 and
// blue 41, or 0xff001929.
Frame Backdrop() {
  Frame f(256, 224, 0);
  for (int y = 0; y < 224; y++)
    for (int x = 0; x < 256; x++) f.pixels[(size_t)y * 256 + x] = 0xff000000u | (uint32_t)(y / 2) << 8 | (x / 4 + 16);
  return f;
}

// ---- Scenes compared with pictures in tests/fixtures/mesh

// Three quads whose texture coordinates run from -8 to 24 over an 8 x 8
// texture, in repeat, mirror and clamp modes; the lower row again, turned
// by 20 degrees, with bilinear filtering at supersampling 4.
Frame WrapModesScene() {
  BuilderPtr b(host_mesh_builder_create());
  // Red grows with x and green with y, and texel (0, 0) is white, so a flipped or swapped axis
  // changes the picture. Texel (3, 2) is 0xff604060.
  uint32_t texels[64];
  for (int y = 0; y < 8; y++)
    for (int x = 0; x < 8; x++)
      texels[y * 8 + x] = x == 0 && y == 0 ? 0xffffffffu : 0xff000000u | (uint32_t)(x * 32) << 16 | (uint32_t)(y * 32) << 8 | 0x60;
  const float zero[3] = {0, 0, 0};
  // The loop number is passed directly as wrap mode for both axes, so the order of the names below
  // has to follow the values repeat, mirror, clamp.
  for (int mode = 0; mode < 3; mode++) {
    int tex = host_mesh_builder_add_texture(b.get(), 8, 8, mode, mode, 0, 0, texels);
    int flat = host_mesh_builder_add_material(b.get(), kHostMeshTextured, tex, nullptr, nullptr);
    int smooth = host_mesh_builder_add_material(b.get(), kHostMeshTextured | kHostMeshBilinear, tex, nullptr, nullptr);
    const char *names[2][3] = {{"repeat", "mirror", "clamp"}, {"repeat_bilinear", "mirror_bilinear", "clamp_bilinear"}};
    for (int row = 0; row < 2; row++) {
      int dl = host_mesh_builder_begin_display_list(b.get(), names[row][mode]);
      // The quad is built around the origin so that the limb can turn it about its own centre. Its
      // 72 pixels span 32 texels, or 2.25 pixels a texel.
      AddQuad(b.get(), row ? smooth : flat, -36, -36, 36, 36, 5, -8, -8, 24, 24);
      // The centres lie at x = 46, 128 and 210. An unturned quad reaches 36 to each side, which
      // leaves 10 pixels between neighbours.
      const float at[3] = {46.0f + 82 * mode, row ? 166.0f : 58.0f, 0}, turn[3] = {0, 0, 20};
      host_mesh_builder_add_limb(b.get(), -1, dl, at, row ? turn : zero);
    }
  }
  MeshPtr m = Build(b.get());
  Frame f = Backdrop();
  HostMeshDrawParams p = Params(m.get(), f);
  p.supersampling = 4;
  host_mesh_draw(&p);
  return f;
}

// A lit figure: torso, head and two two-part arms as limbs, in a pose,
// turned by the root matrix.
Frame LitLimbsScene() {
  BuilderPtr b(host_mesh_builder_create());
  const uint32_t blue = Rgba(90, 140, 255), orange = Rgba(255, 160, 60), skin = Rgba(240, 210, 180);
  const uint32_t lit = kHostMeshLit | kHostMeshVertexColour | kHostMeshColour0Rgb;
  int torso_m = host_mesh_builder_add_material(b.get(), lit, -1, &blue, nullptr);
  int arm_m = host_mesh_builder_add_material(b.get(), lit, -1, &orange, nullptr);
  int head_m = host_mesh_builder_add_material(b.get(), lit, -1, &skin, nullptr);
  int torso = host_mesh_builder_begin_display_list(b.get(), "torso");
  AddBox(b.get(), torso_m, 0, 0, 0, 0.8f, 1.0f, 0.4f);
  int arm = host_mesh_builder_begin_display_list(b.get(), "arm");
  // The box runs from x = 0 to x = 1, so the limb's origin is the joint at its inner end. The same
  // list then serves upper and lower arm, the lower one starting at the elbow offset of 1.
  AddBox(b.get(), arm_m, 0.5f, 0, 0, 0.5f, 0.15f, 0.15f);
  int head = host_mesh_builder_begin_display_list(b.get(), "head");
  // Centre and half height are both 0.35, which puts the underside of the head at the neck joint,
  // where it pivots.
  AddBox(b.get(), head_m, 0, 0.35f, 0, 0.35f, 0.35f, 0.35f);
  const float zero[3] = {0, 0, 0}, shoulder_l[3] = {0.8f, 0.8f, 0}, shoulder_r[3] = {-0.8f, 0.8f, 0},
              elbow[3] = {1, 0, 0}, neck[3] = {0, 1.0f, 0}, facing_r[3] = {0, 180, 0};
  // Limbs are numbered in the order they are added, and the parent arguments rely on it: 0 torso,
  // 1 and 2 the left arm, 3 and 4 the right arm, 5 head. Inserting a limb would shift the parents
  // and the pose angles below.
  host_mesh_builder_add_limb(b.get(), -1, torso, zero, zero);
  host_mesh_builder_add_limb(b.get(), 0, arm, shoulder_l, zero);
  host_mesh_builder_add_limb(b.get(), 1, arm, elbow, zero);
  host_mesh_builder_add_limb(b.get(), 0, arm, shoulder_r, facing_r);
  host_mesh_builder_add_limb(b.get(), 3, arm, elbow, zero);
  host_mesh_builder_add_limb(b.get(), 0, head, neck, zero);
  // Three angles in degrees for each of the six limbs, in limb order. Limb 1 gets (0, 0, 40) and
  // limb 2 (0, 0, 70). Limb 3 has 180 about y again, as in facing_r, so that the right arm keeps
  // pointing away from the body.
  const float wave[18] = {0, 0, 0, 0, 0, 40, 0, 0, 70, 0, 180, -35, 0, 0, -25, 0, 25, 10};
  host_mesh_builder_add_pose(b.get(), "wave", wave, 6, nullptr);
  MeshPtr m = Build(b.get());
  Frame f = Backdrop();
  HostMeshDrawParams p = Params(m.get(), f, Perspective);
  // The matrix is built by hand and needs radians, unlike the limb and pose angles, which are in
  // degrees.
  const float yaw = 30 * (float)M_PI / 180;
  const float rotation[9] = {std::cos(yaw), 0, std::sin(yaw), 0, 1, 0, -std::sin(yaw), 0, std::cos(yaw)};
  // Places the figure 5.5 units in front of the camera, which sits at the origin, and a little
  // below its axis.
  const float position[3] = {0, -0.4f, 5.5f};
  host_mesh_matrix_compose(p.root, rotation, position, 1.0f);
  p.pose = host_mesh_find_pose(m.get(), "wave");
  p.supersampling = 4;
  // Toward the light: up, left and in front.
  p.light_direction[0] = -0.4f;
  p.light_direction[1] = 0.7f;
  p.light_direction[2] = -1.0f;
  p.ambient = 0.25f;
  p.diffuse = 0.75f;
  host_mesh_draw(&p);
  return f;
}

// An opaque quad, a turned alpha-blended quad over it, an additive quad
// over both and over the frame, and an alpha-tested texture with holes.
Frame BlendingScene() {
  BuilderPtr b(host_mesh_builder_create());
  // The fourth argument is the alpha used for blending: 128 for the alpha quad and 192 for the
  // additive one. The opaque green keeps the default of 255.
  const uint32_t green = Rgba(40, 200, 80), red = Rgba(255, 40, 40, 128), blue = Rgba(60, 90, 255, 192);
  uint32_t holes[16 * 16];
  // Squares of 4 x 4 texels alternate between opaque orange and yellow with alpha 0x20. The alpha
  // test drops the yellow ones: texel (0, 0) stays, texel (4, 0) becomes a hole.
  for (int i = 0; i < 256; i++) holes[i] = ((i % 16) / 4 + (i / 16) / 4) % 2 ? 0x20ffff00u : 0xffff8000u;
  int tex = host_mesh_builder_add_texture(b.get(), 16, 16, 0, 0, 0, 0, holes);
  int opaque = host_mesh_builder_add_material(b.get(), kHostMeshColour0Rgb, -1, &green, nullptr);
  int alpha = host_mesh_builder_add_material(
      b.get(), kHostMeshColour0Rgb | kHostMeshColour0Alpha | kHostMeshAlphaBlend | kHostMeshNoDepthWrite, -1, &red,
      nullptr);
  int additive = host_mesh_builder_add_material(
      b.get(), kHostMeshColour0Rgb | kHostMeshColour0Alpha | kHostMeshAdditive | kHostMeshNoDepthWrite, -1, &blue,
      nullptr);
  int tested = host_mesh_builder_add_material(b.get(), kHostMeshTextured | kHostMeshAlphaTest, tex, nullptr, nullptr);
  const float zero[3] = {0, 0, 0}, turn[3] = {0, 0, 10}, centre[3] = {150, 120, 0};
  // The list begun inside this call is the one the following AddQuad fills, so each quad must come
  // before the next begin. The order of the limbs matters too, because a blended quad needs what
  // lies under it to be drawn already.
  host_mesh_builder_add_limb(b.get(), -1, host_mesh_builder_begin_display_list(b.get(), "opaque"), zero, zero);
  AddQuad(b.get(), opaque, 30, 30, 150, 150, 5);
  host_mesh_builder_add_limb(b.get(), -1, host_mesh_builder_begin_display_list(b.get(), "alpha"), centre, turn);
  // Built around the origin, so the limb turns it by 10 degrees about its own centre at (150,
  // 120).
  AddQuad(b.get(), alpha, -60, -60, 60, 60, 4);
  host_mesh_builder_add_limb(b.get(), -1, host_mesh_builder_begin_display_list(b.get(), "additive"), zero, zero);
  AddQuad(b.get(), additive, 60, 110, 230, 200, 3);
  host_mesh_builder_add_limb(b.get(), -1, host_mesh_builder_begin_display_list(b.get(), "holes"), zero, zero);
  // Texture coordinates up to 32 on a 16 texel texture repeat it twice each way, at 2.5 pixels a
  // texel.
  AddQuad(b.get(), tested, 170, 10, 250, 90, 5, 0, 0, 32, 32);
  MeshPtr m = Build(b.get());
  Frame f = Backdrop();
  HostMeshDrawParams p = Params(m.get(), f);
  p.supersampling = 2;
  host_mesh_draw(&p);
  return f;
}

// Two triangles crossing in depth, each hiding part of the other, and a
// quad behind both drawn without the depth test.
Frame DepthScene() {
  BuilderPtr b(host_mesh_builder_create());
  const uint32_t red = Rgba(230, 50, 50), green = Rgba(50, 210, 90), blue = Rgba(70, 110, 250);
  int mr = host_mesh_builder_add_material(b.get(), kHostMeshColour0Rgb, -1, &red, nullptr);
  int mg = host_mesh_builder_add_material(b.get(), kHostMeshColour0Rgb, -1, &green, nullptr);
  int mb = host_mesh_builder_add_material(b.get(), kHostMeshColour0Rgb | kHostMeshNoDepthTest, -1, &blue, nullptr);
  const float zero[3] = {0, 0, 0};
  host_mesh_builder_add_limb(b.get(), -1, host_mesh_builder_begin_display_list(b.get(), "flat"), zero, zero);
  HostMeshBuilderVertex a = Vertex(-2, -1.5f, 6), c = Vertex(2, -1.5f, 6), d = Vertex(0, 2, 6);
  host_mesh_builder_add_triangle(b.get(), mr, &a, &c, &d);
  host_mesh_builder_add_limb(b.get(), -1, host_mesh_builder_begin_display_list(b.get(), "tilted"), zero, zero);
  // All three corners lie on the plane z = 6 + 0.8x, which meets the flat triangle's z = 6 at x =
  // 0. Green is therefore in front on the left and red on the right, with the seam at screen
  // column 128.
  HostMeshBuilderVertex e = Vertex(-2.5f, 1, 4), g = Vertex(2.5f, 1, 8), h = Vertex(0, -2, 6);
  host_mesh_builder_add_triangle(b.get(), mg, &e, &g, &h);
  host_mesh_builder_add_limb(b.get(), -1, host_mesh_builder_begin_display_list(b.get(), "behind"), zero, zero);
  // At z = 9 this lies behind both triangles and would be hidden where they cover it. Added last
  // and without the depth test, it shows on top.
  AddQuad(b.get(), mb, -0.6f, -0.6f, 0.6f, 0.2f, 9);
  MeshPtr m = Build(b.get());
  Frame f = Backdrop();
  HostMeshDrawParams p = Params(m.get(), f, Perspective);
  p.supersampling = 2;
  host_mesh_draw(&p);
  return f;
}

// A checkered floor running into the distance and a triangle whose corners
// are red, green and blue at different depths.
Frame PerspectiveScene() {
  BuilderPtr b(host_mesh_builder_create());
  uint32_t checker[64];
  // Squares of 4 x 4 texels, light where the two square indices add up to an odd number.
  for (int i = 0; i < 64; i++) checker[i] = ((i % 8) / 4 + (i / 8) / 4) % 2 ? 0xffe0e0e0u : 0xff303848u;
  int tex = host_mesh_builder_add_texture(b.get(), 8, 8, 0, 0, 0, 0, checker);
  int floor = host_mesh_builder_add_material(b.get(), kHostMeshTextured, tex, nullptr, nullptr);
  int shaded = host_mesh_builder_add_material(b.get(), kHostMeshVertexColour, -1, nullptr, nullptr);
  host_mesh_builder_add_limb(b.get(), -1, host_mesh_builder_begin_display_list(b.get(), "floor"), kZero, kZero);
  // The near corners project to y = 245, below the frame, and to x = -272 and 528, beyond its
  // sides. The far edge lands near y = 126. The floor thus checks triangles reaching past the
  // frame as well as the texture shrinking with distance.
  HostMeshBuilderVertex a = Vertex(-3, -1, 1.5f, 0, 0), c = Vertex(3, -1, 1.5f, 48, 0), d = Vertex(3, -1, 14, 48, 96),
                        e = Vertex(-3, -1, 14, 0, 96);
  host_mesh_builder_add_triangle(b.get(), floor, &a, &c, &d);
  host_mesh_builder_add_triangle(b.get(), floor, &a, &d, &e);
  host_mesh_builder_add_limb(b.get(), -1, host_mesh_builder_begin_display_list(b.get(), "colours"), kZero, kZero);
  // Depths of 3, 10 and 6 make colours interpolated with perspective differ clearly from colours
  // interpolated evenly across the screen.
  HostMeshBuilderVertex r = Vertex(-2, -0.5f, 3), g = Vertex(2.5f, 0, 10), bl = Vertex(-1, 2.5f, 6);
  r.g = r.b = 0, g.r = g.b = 0, bl.r = bl.g = 0;
  host_mesh_builder_add_triangle(b.get(), shaded, &r, &g, &bl);
  MeshPtr m = Build(b.get());
  Frame f = Backdrop();
  HostMeshDrawParams p = Params(m.get(), f, Perspective);
  p.supersampling = 2;
  host_mesh_draw(&p);
  return f;
}

TEST(MeshRenderer, ScenesMatchTheirPictures) {
  const struct {
    const char *name;
    std::function<Frame()> draw;
  } kScenes[] = {
      {"wrap_modes", WrapModesScene},
      {"lit_limbs", LitLimbsScene},
      {"blending", BlendingScene},
      {"depth", DepthScene},
      {"perspective", PerspectiveScene},
  };
  // Mismatches are reported without stopping, so one run lists all the scenes that differ and
  // writes a picture for each.
  for (const auto &s : kScenes) {
    Frame f = s.draw();
    std::string file = std::string("mesh/") + s.name + ".png";
    int w = 0, h = 0;
    std::vector<uint32_t> expected = testdata::ReadPng(testdata::FixturePath(file), &w, &h);
    int differing = 0, first = -1;
    // Stops at the shorter of the two, so a fixture of another size cannot be read past its end.
    // The size check after the loop catches that case.
    for (size_t i = 0; i < f.pixels.size() && i < expected.size(); i++) {
      // The frame's alpha byte is masked off before it meets the fixture's pixel. The match is
      // exact, with no tolerance for rounding.
      if ((f.pixels[i] & 0xffffff) == expected[i]) continue;
      if (first < 0) first = (int)i;
      differing++;
    }
    if (w != f.width || h != f.height || differing) {
      // The drawn picture goes to the working directory, where it can be compared with the
      // fixture.
      std::string actual = (std::filesystem::current_path() / (std::string("mesh_") + s.name + ".png")).string();
      testdata::WritePng(actual, f.pixels, f.width, f.height);
      // The position is worked out for frames 256 wide, the width of Backdrop. When the sizes
      // alone differ, first is still -1.
      ADD_FAILURE() << s.name << ": " << differing << " pixels differ (first at " << first % 256 << ", "
                    << first / 256 << ") from " << file << " (" << w << " x " << h << "); drawn: " << actual;
    }
  }
}

// ---- Coverage, clipping, limbs, texels, blending

// One triangle of a white material with the given flags, on one root limb.
MeshPtr OneTriangle(HostMeshBuilderVertex a, HostMeshBuilderVertex c, HostMeshBuilderVertex d, uint32_t flags = 0) {
  // The material is the first one added, hence index 0 in the triangle call. With flags 0 it draws
  // plain white whatever the vertex colours are.
  BuilderPtr b(host_mesh_builder_create());
  host_mesh_builder_add_material(b.get(), flags, -1, nullptr, nullptr);
  host_mesh_builder_add_limb(b.get(), -1, host_mesh_builder_begin_display_list(b.get(), "t"), kZero, kZero);
  host_mesh_builder_add_triangle(b.get(), 0, &a, &c, &d);
  return Build(b.get());
}

// ((average - old) * w + old) per channel, as the resolve writes it.
uint32_t Blend(uint32_t old, double average, double w) {
  // One average serves all three channels, so this fits white or grey sources only; alpha comes
  // out opaque. The 0.5 rounds to nearest: old 0x20 (32) under white at weight 0.4375 gives 32 +
  // 223 x 0.4375 = 129.56, stored as 130.
  uint32_t out = 0xff000000u;
  for (int shift = 16; shift >= 0; shift -= 8) {
    double before = ((old >> shift) & 255) / 255.0;
    out |= (uint32_t)(((average - before) * w + before) * 255 + 0.5) << shift;
  }
  return out;
}

TEST(MeshRenderer, SupersamplingWeighsPixelsByTheirCoveredSamples) {
  // In a frame whose top left is the sample buffer's, at supersampling 4:
  // an edge at x = 10.5 covers half of the samples of pixel (10, 5); the
  // edge x + 3y = 17.875 covers 7 of the 16 samples of pixel (10, 2).
  MeshPtr half = OneTriangle(Vertex(0, 0, 5), Vertex(10.5f, 0, 5), Vertex(10.5f, 50, 5));
  // With samples in the middle of each quarter pixel, the four sample rows of pixel (10, 2) end at
  // x = 11.5, 10.75, 10 and 9.25. They hold 4, 3, 0 and 0 covered samples, which makes the 7.
  MeshPtr seven = OneTriangle(Vertex(0, 0, 5), Vertex(17.875f, 0, 5), Vertex(0, 17.875f / 3, 5));
  const uint32_t kOld = 0xff204060u;
  const struct {
    const char *name;
    const HostMesh *mesh;
    int fill_empty;
    // A background of 0 counts as an empty pixel for fill_empty. Such a pixel is written in full
    // from half coverage on and left alone below it, so 8 and 7 of 16 samples sit on either side
    // of the limit.
    uint32_t background;
    int x, y;
    uint32_t expected;
  } kCases[] = {
      {"half covered blends with weight 0.5", half.get(), 0, kOld, 10, 5, Blend(kOld, 1.0, 0.5)},
      {"wholly covered", half.get(), 0, kOld, 9, 5, 0xffffffffu},
      {"not covered", half.get(), 0, kOld, 11, 5, kOld},
      {"7 of 16 samples blend with weight 0.4375", seven.get(), 0, kOld, 10, 2, Blend(kOld, 1.0, 0.4375)},
      {"fill empty writes an empty pixel at weight 0.5", half.get(), 1, 0, 10, 5, 0xffffffffu},
      {"fill empty leaves an empty pixel at weight 0.4375", seven.get(), 1, 0, 10, 2, 0},
      {"fill empty blends a pixel that is not empty", seven.get(), 1, kOld, 10, 2, Blend(kOld, 1.0, 0.4375)},
  };
  for (const auto &c : kCases) {
    Frame f(32, 64, c.background);
    HostMeshDrawParams p = Params(c.mesh, f);
    p.supersampling = 4;
    p.fill_empty = c.fill_empty;
    host_mesh_draw(&p);
    EXPECT_EQ(f.At(c.x, c.y), c.expected) << c.name;
  }
}

TEST(MeshRenderer, TrianglesAreCutAtTheNearPlane) {
  const struct {
    const char *name;
    // The depths are chosen around the near plane: 0.99 and less lie behind it, 2 lies in front.
    float z0, z1, z2;
    // Counted after the cut. One corner behind leaves four corners, drawn as two triangles; two
    // corners behind leave three, drawn as one.
    int rasterised;
  } kCases[] = {
      {"wholly in front", 2, 2, 2, 1},
      {"one corner behind: a quad", 0.5f, 2, 2, 2},
      {"two corners behind: a triangle", 0.5f, 0.5f, 2, 1},
      {"wholly behind", 0.5f, 0.9f, 0.99f, 0},
  };
  for (const auto &c : kCases) {
    MeshPtr m = OneTriangle(Vertex(-1, -1, c.z0), Vertex(1, -1, c.z1), Vertex(0, 1, c.z2));
    Frame f(256, 224, 0xff000000u);
    HostMeshDrawStats stats;
    HostMeshDrawParams p = Params(m.get(), f, Perspective);
    p.stats = &stats;
    int written = host_mesh_draw(&p);
    // Counted before the cut, so it stays 1 even for the triangle that vanishes.
    EXPECT_EQ(stats.triangles_submitted, 1) << c.name;
    EXPECT_EQ(stats.triangles_rasterised, c.rasterised) << c.name;
    EXPECT_EQ(written > 0, c.rasterised > 0) << c.name;
    EXPECT_EQ(stats.pixels_written, written) << c.name;
    if (!written) {
      EXPECT_EQ(f.pixels, std::vector<uint32_t>(f.pixels.size(), 0xff000000u)) << c.name;
      // With nothing written the bounds keep their starting value, so min_x must not be used as a
      // column unless pixels were written.
      EXPECT_EQ(stats.min_x, INT32_MAX) << c.name;
    }
  }
}

// Limb 0 draws a square at x 0..10, its child limb 1 the same square moved
// by 20 along x.
MeshPtr TwoSquares() {
  BuilderPtr b(host_mesh_builder_create());
  host_mesh_builder_add_material(b.get(), 0, -1, nullptr, nullptr);
  int dl = host_mesh_builder_begin_display_list(b.get(), "square");
  AddQuad(b.get(), 0, 0, 0, 10, 10, 5);
  const float step[3] = {20, 0, 0};
  // Both limbs share one display list. The step of limb 1 is relative to limb 0, its parent.
  host_mesh_builder_add_limb(b.get(), -1, dl, kZero, kZero);
  host_mesh_builder_add_limb(b.get(), 0, dl, step, kZero);
  return Build(b.get());
}

TEST(MeshRenderer, ALimbCallbackReturning0HidesThatLimbButNotItsChildren) {
  MeshPtr m = TwoSquares();
  const struct {
    const char *name;
    int hidden;  // -1: none
    bool parent_drawn, child_drawn;
  } kCases[] = {
      {"no limb hidden", -1, true, true},
      {"parent hidden", 0, false, true},
      {"child hidden", 1, true, false},
  };
  for (const auto &c : kCases) {
    Frame f(40, 16, 0);
    HostMeshDrawStats stats;
    HostMeshDrawParams p = Params(m.get(), f);
    // The callback is a plain function pointer and can capture nothing, so the number travels
    // through limb_user. This variable has to live until the draw returns. -1 matches no limb.
    int hidden = c.hidden;
    p.limb_user = &hidden;
    p.limb_callback = [](void *user, int limb, int32_t *, float *, float *) { return (int)(limb != *(int *)user); };
    p.stats = &stats;
    host_mesh_draw(&p);
    // The frame starts at 0, so a non-zero pixel means drawn. (5, 5) lies in the parent's square
    // and (25, 5) in the child's, which spans 20 to 30.
    EXPECT_EQ(f.At(5, 5) != 0, c.parent_drawn) << c.name;
    EXPECT_EQ(f.At(25, 5) != 0, c.child_drawn) << c.name;
    EXPECT_EQ(stats.limbs_drawn, (int)c.parent_drawn + (int)c.child_drawn) << c.name;
  }
  // The callback may also move a limb or give it another display list.
  Frame f(40, 16, 0);
  HostMeshDrawParams p = Params(m.get(), f);
  // The display list and position arrive as pointers, and what the callback writes there holds for
  // this draw. The one list in this mesh is number 0, so 7 draws nothing.
  p.limb_callback = [](void *, int limb, int32_t *dl, float *t, float *) {
    if (limb == 0) *dl = 7;  // outside 0..D-1: none
    if (limb == 1) t[1] = 4;
    return 1;
  };
  host_mesh_draw(&p);
  EXPECT_EQ(f.At(5, 5), 0u);
  // The move puts the child's square at y 4 to 14. Row 2 is now empty and row 12, outside the
  // unmoved square, is covered.
  EXPECT_EQ(f.At(25, 2), 0u);
  EXPECT_NE(f.At(25, 12), 0u);
  float x, y, z;
  // The origin includes the callback's change, as y = 4 shows. Limb 2 does not exist in this mesh
  // and gives false.
  ASSERT_TRUE(host_mesh_limb_origin(&p, 1, &x, &y, &z));
  EXPECT_EQ(x, 20.0f);
  EXPECT_EQ(y, 4.0f);
  EXPECT_FALSE(host_mesh_limb_origin(&p, 2, &x, &y, &z));
}

TEST(MeshRenderer, PosesOutsideTheRangeDrawTheBindPose) {
  std::vector<uint8_t> blob = mesh_blobs::Rich();
  MeshPtr m(host_mesh_load(blob.data(), blob.size(), nullptr));
  ASSERT_TRUE(m);
  // Draws the same mesh with nothing but the pose number changed, so a difference in pixels comes
  // from the pose.
  auto draw = [&](int pose) {
    Frame f(256, 224, 0xff101010u);
    HostMeshDrawParams p = Params(m.get(), f, Perspective);
    // Element 11 is the z translation of the 3 x 4 row-major root matrix. It moves the mesh in
    // front of the camera.
    p.root[11] = 5;
    p.pose = pose;
    host_mesh_draw(&p);
    return f.pixels;
  };
  std::vector<uint32_t> bind = draw(-1);
  EXPECT_EQ(draw(2), bind);
  EXPECT_EQ(draw(-7), bind);
  // Without this, the equal pictures above would also pass if poses had no effect at all.
  EXPECT_NE(draw(0), bind);
}

TEST(MeshRenderer, TexelWrapModes) {
  // One texel per pixel: pixel x samples texel x - 16 of a 32 x 1 texture.
  const struct {
    const char *name;
    // A mask of n sets a period of 2 to the power n texels, so 4 means 16; a mask of 0 uses the
    // texture's width. With mask 6 the period of 64 is longer than the 32 texels, and the rest of
    // it repeats the last one, 31.
    int mode, mask;
    // Maps a pixel column to the texel index expected there. For "mirror with mask 3", column 25
    // is texel 9 of a 16 texel cycle, and the way back gives 15 - 9 = 6.
    std::function<int(int)> texel;
  } kCases[] = {
      {"repeat with mask 4 repeats every 16", kHostMeshWrapRepeat, 4, [](int x) { return x % 16; }},
      {"repeat over the width", kHostMeshWrapRepeat, 0, [](int x) { return (x + 16) % 32; }},
      {"mirror with mask 0", kHostMeshWrapMirror, 0,
       [](int x) { return x < 16 ? 15 - x : x < 48 ? x - 16 : 79 - x; }},
      {"mirror with mask 3", kHostMeshWrapMirror, 3,
       [](int x) { int r = ((x - 16) % 16 + 16) % 16; return r < 8 ? r : 15 - r; }},
      {"repeat with a period past the width", kHostMeshWrapRepeat, 6,
       [](int x) { return x < 16 || x >= 48 ? 31 : x - 16; }},
      {"clamp", kHostMeshWrapClamp, 0, [](int x) { return x < 16 ? 0 : x > 47 ? 31 : x - 16; }},
  };
  uint32_t texels[32];
  // Red is 8 times the index, from 0 to 248, so each texel has its own colour and a pixel tells
  // which one was sampled.
  for (int i = 0; i < 32; i++) texels[i] = 0xff000000u | (uint32_t)(8 * i) << 16 | 0x40;
  for (const auto &c : kCases) {
    BuilderPtr b(host_mesh_builder_create());
    int tex = host_mesh_builder_add_texture(b.get(), 32, 1, c.mode, c.mode, c.mask, 0, texels);
    host_mesh_builder_add_material(b.get(), kHostMeshTextured, tex, nullptr, nullptr);
    host_mesh_builder_add_limb(b.get(), -1, host_mesh_builder_begin_display_list(b.get(), "strip"), kZero, kZero);
    // 64 pixels cover coordinates -16 to 48, one texel each. A pixel centre at x + 0.5 falls in
    // the middle of texel x - 16, away from the borders where rounding could pick a neighbour.
    AddQuad(b.get(), 0, 0, 0, 64, 4, 5, -16, 0, 48, 4);
    MeshPtr m = Build(b.get());
    Frame f(64, 4, 0);
    HostMeshDrawParams p = Params(m.get(), f);
    host_mesh_draw(&p);
    for (int x = 0; x < 64; x++)
      ASSERT_EQ(f.At(x, 1), texels[c.texel(x)]) << c.name << ", pixel " << x;
  }
}

TEST(MeshRenderer, VertexColoursAndLightCountOnlyWithFlag0x2) {
  // Changes the red of all three corners and leaves green and blue as Vertex sets them. Red 0
  // therefore shows as cyan where the vertex colour counts, and white stays white where it does
  // not.
  auto draw = [](uint32_t flags, uint8_t red) {
    HostMeshBuilderVertex a = Vertex(0, 0, 5), c = Vertex(30, 0, 5), d = Vertex(0, 30, 5);
    a.r = c.r = d.r = red;
    MeshPtr m = OneTriangle(a, c, d, flags);
    Frame f(32, 32, 0);
    HostMeshDrawParams p = Params(m.get(), f);
    p.ambient = 0.5f;
    host_mesh_draw(&p);
    return f.At(5, 5);
  };
  EXPECT_EQ(draw(0, 0), 0xffffffffu);
  EXPECT_EQ(draw(0, 0), draw(0, 255));
  // The lit flag alone changes nothing: ambient 0.5 would have halved the white.
  EXPECT_EQ(draw(kHostMeshLit, 0), 0xffffffffu);
  EXPECT_EQ(draw(kHostMeshVertexColour, 0), 0xff00ffffu);
  // Grey in spite of red 0, because with both flags the light takes the place of the vertex
  // colour. 0.5 x 255 rounds to 128, or 0x80.
  EXPECT_EQ(draw(kHostMeshVertexColour | kHostMeshLit, 0), 0xff808080u) << "ambient 0.5, no diffuse";
}

TEST(MeshRenderer, CullFlagsRemoveOneWinding) {
  // On screen (y down) the first order has a positive area: facing false.
  const struct {
    const char *name;
    bool reversed;
    uint32_t flags;
    // Swaps which winding counts as facing true, so the same cull flag then removes the other
    // order.
    int flip;
    bool drawn;
  } kCases[] = {
      {"facing false, cull false", false, kHostMeshCullFalse, 0, false},
      {"facing false, cull true", false, kHostMeshCullTrue, 0, true},
      {"facing true, cull false", true, kHostMeshCullFalse, 0, true},
      {"facing true, cull true", true, kHostMeshCullTrue, 0, false},
      {"flipped: facing true, cull false", false, kHostMeshCullFalse, 1, true},
      {"flipped: facing false, cull false", true, kHostMeshCullFalse, 1, false},
      {"no cull flag", true, 0, 1, true},
  };
  for (const auto &c : kCases) {
    HostMeshBuilderVertex a = Vertex(0, 0, 5), b = Vertex(10, 0, 5), d = Vertex(0, 10, 5);
    // Swapping the last two corners turns the signed area from positive to negative while covering
    // the same pixels, so pixel (2, 2) tells whether the triangle was culled.
    MeshPtr m = c.reversed ? OneTriangle(a, d, b, c.flags) : OneTriangle(a, b, d, c.flags);
    Frame f(16, 16, 0);
    HostMeshDrawParams p = Params(m.get(), f);
    p.flip_winding = c.flip;
    host_mesh_draw(&p);
    EXPECT_EQ(f.At(2, 2) != 0, c.drawn) << c.name;
  }
}

TEST(MeshRenderer, BlendingArithmetic) {
  // A 0.2, 0.4, 0.6 opaque square, then a white square of the given
  // material and alpha over it and over the frame beside it.
  const uint32_t base = Rgba(51, 102, 153), kFrame = 0xff000000u;
  const uint32_t blue = Rgba(0, 0, 255), white = Rgba(255, 255, 255);
  // White at alpha 128 over black comes to 128 in each channel, 0xff808080. The additive case
  // gives the same value, since there is nothing to add to.
  const uint32_t half = Blend(kFrame, 1.0, 128 / 255.0);
  const struct {
    const char *name;
    uint32_t flags;
    uint8_t alpha;
    uint32_t colour1;
    // For the base's red of 51 and alpha 128, alpha blending gives 51 + 204 x 128 / 255 = 153
    // (0x99) and adding gives 51 + 128 = 179 (0xb3). Blue, 153 + 128, passes 255 and is held
    // there. In the combine row red goes halfway from 0 to 255, which is 0x80.
    uint32_t over_square, over_frame;
  } kCases[] = {
      {"alpha blending", kHostMeshAlphaBlend, 128, white, 0xff99b3ccu, half},
      {"additive", kHostMeshAdditive, 128, white, 0xffb3e6ffu, half},
      {"alpha 0 blends nothing", kHostMeshAlphaBlend, 0, white, 0xff336699u, kFrame},
      {"opaque", 0, 128, white, 0xffffffffu, 0xffffffffu},
      {"alpha 0 without blending is dropped", 0, 0, white, 0xff336699u, kFrame},
      {"alpha test keeps 128 / 255", kHostMeshAlphaTest, 128, white, 0xffffffffu, 0xffffffffu},
      {"alpha test drops 127 / 255", kHostMeshAlphaTest, 127, white, 0xff336699u, kFrame},
      {"combine: colour 1 + (colour 0 - colour 1) x light 0.5",
       kHostMeshCombine | kHostMeshColour0Rgb | kHostMeshVertexColour | kHostMeshLit, 128, blue, 0xff8080ffu,
       0xff8080ffu},
  };
  for (const auto &c : kCases) {
    BuilderPtr b(host_mesh_builder_create());
    const uint32_t over = Rgba(255, 255, 255, c.alpha);
    host_mesh_builder_add_material(b.get(), kHostMeshColour0Rgb, -1, &base, nullptr);
    // Colour 0's alpha is switched on for each case, so the alpha column takes effect even where
    // no blending flag is set. Colour 1 is always handed over but shows in the combine row alone.
    host_mesh_builder_add_material(b.get(), c.flags | kHostMeshColour0Alpha, -1, &over, &c.colour1);
    host_mesh_builder_add_limb(b.get(), -1, host_mesh_builder_begin_display_list(b.get(), "under"), kZero, kZero);
    AddQuad(b.get(), 0, 0, 0, 8, 8, 6);
    host_mesh_builder_add_limb(b.get(), -1, host_mesh_builder_begin_display_list(b.get(), "over"), kZero, kZero);
    // Nearer than the square below, so it passes the depth test there. It is also twice as wide,
    // which leaves pixel (12, 4) with nothing but the frame under it.
    AddQuad(b.get(), 1, 0, 0, 16, 8, 5);
    MeshPtr m = Build(b.get());
    Frame f(16, 8, kFrame);
    HostMeshDrawParams p = Params(m.get(), f);
    p.supersampling = 2;
    // Halves the light for materials that use it, here the combine row; the others ignore it.
    p.ambient = 0.5f;
    host_mesh_draw(&p);
    EXPECT_EQ(f.At(4, 4), c.over_square) << c.name;
    EXPECT_EQ(f.At(12, 4), c.over_frame) << c.name;
  }
}

TEST(MeshRenderer, AFrameTooSmallOrMissingPartsDrawNothing) {
  MeshPtr m = TwoSquares();
  const struct {
    const char *name;
    // Breaks one thing in parameters that are otherwise good, so each refusal has a single cause.
    std::function<void(HostMeshDrawParams &)> spoil;
  } kCases[] = {
      {"pitch below 4 x width", [](HostMeshDrawParams &p) { p.target_pitch = 4 * 40 - 1; }},
      {"no projection", [](HostMeshDrawParams &p) { p.project = nullptr; }},
      {"no target", [](HostMeshDrawParams &p) { p.target = nullptr; }},
      {"no mesh", [](HostMeshDrawParams &p) { p.mesh = nullptr; }},
      {"height 0", [](HostMeshDrawParams &p) { p.target_height = 0; }},
      {"a scissor off the frame", [](HostMeshDrawParams &p) {
         // The frame's last column is 39, so a scissor starting at 40 has no pixel in common with
         // it.
         p.scissor_x = 40;
         p.scissor_width = p.scissor_height = 5;
       }},
  };
  for (const auto &c : kCases) {
    Frame f(40, 16, 0xff123456u);
    HostMeshDrawParams p = Params(m.get(), f);
    c.spoil(p);
    EXPECT_EQ(host_mesh_draw(&p), 0) << c.name;
    // The frame is compared whole as well, since a return value of 0 alone would not show a stray
    // write.
    EXPECT_EQ(f.pixels, std::vector<uint32_t>(f.pixels.size(), 0xff123456u)) << c.name;
  }
  EXPECT_EQ(host_mesh_draw(nullptr), 0);
  // A scissor inside the frame limits the writes to it.
  Frame f(40, 16, 0);
  HostMeshDrawStats stats;
  HostMeshDrawParams p = Params(m.get(), f);
  p.scissor_x = 4;
  // The negative start is cut at the frame's edge: rows -3 to 5 leave rows 0 to 5.
  p.scissor_y = -3;
  p.scissor_width = 20;
  p.scissor_height = 9;
  p.stats = &stats;
  // Six rows remain. The first square keeps columns 4 to 9, six of them, and the second columns 20
  // to 23, four of them, for 60 pixels in all.
  EXPECT_EQ(host_mesh_draw(&p), 6 * 6 + 4 * 6);
  EXPECT_EQ(stats.min_x, 4);
  // The bounds are inclusive: 4 + 20 - 1 = 23, and the last row is -3 + 9 - 1 = 5.
  EXPECT_EQ(stats.max_x, 23);
  EXPECT_EQ(stats.max_y, 5);
}

TEST(MeshRenderer, AttachmentsDrawWithTheirOwnMatrices) {
  MeshPtr m = TwoSquares();
  Frame f(64, 16, 0);
  // One more than the eight that are drawn at most, so the last entry must be ignored.
  HostMeshAttachment attach[9];
  for (int i = 0; i < 9; i++) {
    attach[i] = {};
    attach[i].display_list = 0;
    const float identity[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1}, at[3] = {40, 0, 0};
    // Scale 0.5 shrinks the 10 pixel square to 5 and the offset puts it at columns 40 to 44. Its
    // depth halves as well, to 2.5, which is still beyond the near plane.
    host_mesh_matrix_compose(attach[i].matrix, identity, at, 0.5f);
    attach[i].alpha_scale = 1;
  }
  attach[1].display_list = 5;  // not a display list: skipped
  // Element 3 is the x translation of the row-major matrix. Moving this one to columns 50 to 54
  // gives it pixels of its own, so anything it drew would be seen.
  attach[0].matrix[3] = 50;     // moved, and fully transparent
  attach[0].alpha_scale = 0;
  HostMeshDrawStats stats;
  HostMeshDrawParams p = Params(m.get(), f);
  // Hides both limbs, so the pixels and triangles counted below come from the attachments alone.
  p.limb_callback = [](void *, int, int32_t *, float *, float *) { return 0; };
  p.attachments = attach;
  p.attachment_count = 9;
  p.stats = &stats;
  // Entries 2 to 7 lie exactly on top of each other and their shared pixels count once, which
  // leaves 25.
  EXPECT_EQ(host_mesh_draw(&p), 5 * 5);
  // Entries 0 and 2 to 7 submit two triangles each. The transparent entry is counted here although
  // it leaves no pixel.
  EXPECT_EQ(stats.triangles_submitted, 7 * 2) << "at most 8 attachments, one without a display list";
  EXPECT_EQ(stats.limbs_drawn, 0);
  EXPECT_NE(f.At(42, 2), 0u);
  // Column 46 would be covered at full size, where the square would reach from 40 to 49.
  EXPECT_EQ(f.At(46, 2), 0u) << "scale 0.5";
  EXPECT_EQ(f.At(52, 2), 0u) << "alpha scale 0";
}

}  // namespace
