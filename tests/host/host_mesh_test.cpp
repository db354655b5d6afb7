// Mesh blobs: what the builder writes, what the loader makes of it, every
// refusal of a malformed blob with its message (32-bit wrap-arounds
// included), the parents-first limb order, and a mutation run whose every
// load stays inside its blob.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "host/host_mesh.h"
#include "host/host_mesh_builder.h"
#include "runtime/state_stream.h"
#include "support/mesh_blobs.h"

namespace {

using Blob = std::vector<uint8_t>;
using mesh_blobs::Vertex;

// unique_ptr calls the deleter only for a non-null pointer, so a refused load leaves an empty
// MeshPtr and host_mesh_free is not called for it.
struct MeshDeleter {
  void operator()(HostMesh *m) const { host_mesh_free(m); }
};
using MeshPtr = std::unique_ptr<HostMesh, MeshDeleter>;

// A caller that does not want the message still hands the loader a real place to write it, the
// local pointer. The blob is only borrowed for the call, so it may be a temporary at the call
// site.
MeshPtr Load(const Blob &b, const char **error = nullptr) {
  const char *ignored;
  return MeshPtr(host_mesh_load(b.data(), b.size(), error ? error : &ignored));
}

struct BuilderDeleter {
  void operator()(HostMeshBuilder *b) const { host_mesh_builder_destroy(b); }
};
using BuilderPtr = std::unique_ptr<HostMeshBuilder, BuilderDeleter>;

// Serves as both translation and rotation for limbs whose placement does not matter to the test.
const float kZero[3] = {0, 0, 0};

// The smallest useful mesh fixes the record sizes of the format: an 84-byte header, then 16 bytes
// for a material, 88 for a triangle, 40 for a display list and 32 for a limb.
TEST(MeshBuilder, OneOfEachGivesA260ByteBlobThatLoads) {
  Blob b = mesh_blobs::Minimal();
  ASSERT_EQ(b.size(), 260u) << "84 + 16 + 88 + 40 + 32";
  EXPECT_EQ(memcmp(b.data(), "N64MESHB", 8), 0);
  // Pairs of byte offset and expected little-endian word. An empty table takes no room, so the
  // texture table and the material table both start at 84, and the pose, texel and pose-data
  // sections all start at 260, the end of the blob. The word at 36 is a float, the model scale,
  // and is checked on the loaded mesh instead.
  const uint32_t kHeader[][2] = {{8, 1},   {12, 0},  {16, 1},  {20, 1},  {24, 1},  {28, 1},  {32, 0},
                                 {40, 84}, {44, 84}, {48, 100}, {52, 188}, {56, 228}, {60, 260}, {64, 260},
                                 {68, 0},  {72, 260}, {76, 0},  {80, 260}};
  for (const auto &f : kHeader) EXPECT_EQ(rtl_le32(b.data() + f[0]), f[1]) << "header offset " << f[0];

  // The starting text tells a loader that wrote null on success from one that left the pointer
  // untouched.
  const char *error = "unset";
  MeshPtr m = Load(b, &error);
  ASSERT_TRUE(m) << error;
  EXPECT_EQ(error, nullptr);
  EXPECT_EQ(m->texture_count + m->pose_count, 0u) << "no textures and no poses load";
  EXPECT_EQ(m->materials[0].texture, -1);
  EXPECT_EQ(memcmp(m->materials[0].colour0, "\xff\xff\xff\xff", 4), 0) << "a missing colour is opaque white";
  EXPECT_EQ(m->triangles[0].v[1].x, 1.0f);
  EXPECT_EQ(m->triangles[0].v[2].normal[2], -127);
  EXPECT_STREQ(m->display_lists[0].name, "tri");
  EXPECT_EQ(m->model_scale, 1.0f);
  EXPECT_EQ(m->bounds_max[0], 1.0f);
  EXPECT_EQ(m->bounds_max[1], 1.0f);
  EXPECT_EQ(m->bounds_min[2], 0.0f);
}

TEST(MeshBuilder, EqualTexturesAndMaterialsShareAnIndex) {
  BuilderPtr b(host_mesh_builder_create());
  // Sixteen texels fill one 4 x 4 texture, so the pool count checked below is that of a single
  // copy.
  std::vector<uint32_t> texels(16, 0xff102030u);
  EXPECT_EQ(host_mesh_builder_add_texture(b.get(), 4, 4, 0, 0, 0, 0, texels.data()), 0);
  EXPECT_EQ(host_mesh_builder_add_texture(b.get(), 4, 4, 0, 0, 0, 0, texels.data()), 0);
  EXPECT_EQ(b->texel_count, 16u) << "the pool grows once";
  EXPECT_EQ(host_mesh_builder_add_texture(b.get(), 4, 4, 1, 0, 0, 0, texels.data()), 1) << "another wrap mode";
  // The caller's array changes after it was added, and the next call must still see a difference
  // from texture 0. That holds only if the builder compares against texels of its own and not
  // against this array.
  texels[5] ^= 1;
  EXPECT_EQ(host_mesh_builder_add_texture(b.get(), 4, 4, 0, 0, 0, 0, texels.data()), 2) << "one texel differs";
  EXPECT_EQ(host_mesh_builder_texture_count(b.get()), 3);

  const uint32_t red = 0xff0000ffu, green = 0xff00ff00u;
  EXPECT_EQ(host_mesh_builder_add_material(b.get(), kHostMeshColour1Rgb, -1, &red, &red), 0);
  EXPECT_EQ(host_mesh_builder_add_material(b.get(), kHostMeshColour1Rgb, -1, &red, &green), 1);
  // Texture 2 is named without the textured flag. Since -1 is what gets stored, the record equals
  // material 0 and its index comes back; a stored 2 would have made a new material.
  EXPECT_EQ(host_mesh_builder_add_material(b.get(), kHostMeshColour1Rgb, 2, &red, &red), 0)
      << "untextured: the texture is stored as -1";
  EXPECT_EQ(host_mesh_builder_add_material(b.get(), kHostMeshColour1Rgb, -1, &red, &green), 1);
  // Texture 1 must exist by now, because a textured material is refused when its texture has not
  // been added.
  EXPECT_EQ(host_mesh_builder_add_material(b.get(), kHostMeshTextured, 1, &red, &green), 2);
  EXPECT_EQ(host_mesh_builder_material_count(b.get()), 3);
  EXPECT_EQ(memcmp(b->materials[0].colour0, "\xff\x00\x00\xff", 4), 0) << "colour bytes in memory order";
}

// The calls share one builder and run in table order, so each row depends on the state left by the
// rows above. The failure value differs by call: those that hand out an index return -1, while
// adding a triangle returns 1 for success and 0 for refusal.
TEST(MeshBuilder, RefusedArguments) {
  BuilderPtr b(host_mesh_builder_create());
  // One texel more than the widest texture allowed, so even the 1,025-wide call has a full row
  // behind its pointer.
  std::vector<uint32_t> texels(1025, 0);
  HostMeshBuilderVertex v = Vertex(0, 0, 0);
  // Six floats are two rotations of three angles each, as many as the accepted pose reads.
  const float rotations[6] = {};
  const struct {
    const char *name;
    // Each call is wrapped so that building the table runs nothing; the loop below makes the calls
    // one after the other.
    std::function<int()> call;
    int result;
  } kCases[] = {
      {"a first material", [&] { return host_mesh_builder_add_material(b.get(), 0, 0, nullptr, nullptr); }, 0},
      {"a triangle before any display list",
       [&] { return host_mesh_builder_add_triangle(b.get(), 0, &v, &v, &v); }, 0},
      {"a texture 1,025 wide", [&] { return host_mesh_builder_add_texture(b.get(), 1025, 1, 0, 0, 0, 0, texels.data()); },
       -1},
      {"a texture 0 high", [&] { return host_mesh_builder_add_texture(b.get(), 1, 0, 0, 0, 0, 0, texels.data()); }, -1},
      {"a textured material without that texture",
       [&] { return host_mesh_builder_add_material(b.get(), kHostMeshTextured, 0, nullptr, nullptr); }, -1},
      {"a display list", [&] { return host_mesh_builder_begin_display_list(b.get(), "list"); }, 0},
      {"a second display list named like the first",
       [&] { return host_mesh_builder_begin_display_list(b.get(), "list"); }, -1},
      {"an empty display-list name", [&] { return host_mesh_builder_begin_display_list(b.get(), ""); }, -1},
      {"a triangle of a material not added", [&] { return host_mesh_builder_add_triangle(b.get(), 1, &v, &v, &v); },
       0},
      {"a triangle", [&] { return host_mesh_builder_add_triangle(b.get(), 0, &v, &v, &v); }, 1},
      {"a limb of a display list not begun", [&] { return host_mesh_builder_add_limb(b.get(), -1, 1, kZero, kZero); },
       -1},
      {"a limb without a translation", [&] { return host_mesh_builder_add_limb(b.get(), -1, 0, nullptr, kZero); }, -1},
      {"a pose of no rotations", [&] { return host_mesh_builder_add_pose(b.get(), "p", rotations, 0, nullptr); }, -1},
      {"a pose", [&] { return host_mesh_builder_add_pose(b.get(), "p", rotations, 2, nullptr); }, 0},
      {"a second pose named like the first",
       [&] { return host_mesh_builder_add_pose(b.get(), "p", rotations, 2, nullptr); }, -1},
  };
  for (const auto &c : kCases) EXPECT_EQ(c.call(), c.result) << c.name;
  // Of the three attempts only the last counts: the first had no display list to go into, the
  // second named material 1 while only material 0 existed.
  EXPECT_EQ(host_mesh_builder_triangle_count(b.get()), 1);
  EXPECT_EQ(host_mesh_builder_display_list_count(b.get()), 1);
  EXPECT_EQ(host_mesh_builder_limb_count(nullptr), 0);
}

// Some rules can be judged only once the whole mesh is known. A parent may name a limb added
// later, and a pose may be added before its limbs, so both are checked when the blob is finished.
TEST(MeshBuilder, FinishRefusals) {
  // Builds a mesh of two limbs: limb 0 is a root that draws the display list, limb 1 draws nothing
  // and has the parent under test. With two limbs the valid parents are -1, 0 and 1, less the limb
  // itself, so for limb 1 the values 1, -2 and 2 each break the rule in a different way.
  auto with = [](int parent, uint32_t pose_rotations, bool material) {
    HostMeshBuilder *b = host_mesh_builder_create();
    // Without the material the triangle below names a material that does not exist and is refused
    // too, so the mesh stays without either.
    if (material) host_mesh_builder_add_material(b, 0, -1, nullptr, nullptr);
    host_mesh_builder_begin_display_list(b, "d");
    HostMeshBuilderVertex v = Vertex(0, 0, 0);
    host_mesh_builder_add_triangle(b, 0, &v, &v, &v);
    host_mesh_builder_add_limb(b, -1, 0, kZero, kZero);
    host_mesh_builder_add_limb(b, parent, -1, kZero, kZero);
    // Nine floats cover the largest pose in the table, three rotations. A count of 0 means no pose
    // is added at all.
    const float rotations[9] = {};
    if (pose_rotations) host_mesh_builder_add_pose(b, "pose", rotations, pose_rotations, nullptr);
    return BuilderPtr(b);
  };
  const struct {
    const char *name;
    BuilderPtr builder;
    const char *message;
  } kCases[] = {
      {"no material", with(0, 0, false), "builder: empty mesh"},
      {"a limb its own parent", with(1, 0, true), "builder: limb parent out of range"},
      {"a parent below -1", with(-2, 0, true), "builder: limb parent out of range"},
      {"a parent past the limbs", with(2, 0, true), "builder: limb parent out of range"},
      {"a pose with fewer rotations than limbs", with(0, 1, true), "builder: pose limb count mismatch"},
      {"a pose with more rotations than limbs", with(0, 3, true), "builder: pose limb count mismatch"},
      {"a pose for every limb", with(0, 2, true), nullptr},
  };
  for (const auto &c : kCases) {
    // The blob belongs to the caller after a successful finish and is released with free. Starting
    // from null keeps that free harmless when a refusal writes nothing.
    uint8_t *blob = nullptr;
    size_t size = 0;
    const char *error = "unset";
    int ok = host_mesh_builder_finish(c.builder.get(), &blob, &size, &error);
    EXPECT_EQ(ok, c.message == nullptr) << c.name;
    // EXPECT_STREQ takes two null pointers as equal, so the accepted row also checks that the
    // error was set to null.
    EXPECT_STREQ(error, c.message) << c.name;
    free(blob);
  }
  const char *error = nullptr;
  EXPECT_EQ(host_mesh_builder_finish(nullptr, nullptr, nullptr, &error), 0);
  EXPECT_STREQ(error, "builder: bad arguments");
}

// The blob is a temporary that is gone after the load, so every check below also relies on the
// mesh holding its own copy of texels, names and rotations.
TEST(MeshBuilder, EveryRecordSurvivesTheRoundTrip) {
  MeshPtr m = Load(mesh_blobs::Rich());
  ASSERT_TRUE(m);
  EXPECT_EQ(m->texture_count, 2u);
  EXPECT_EQ(m->textures[1].wrap_s, kHostMeshWrapMirror);
  EXPECT_EQ(m->textures[1].mask_t, 1);
  EXPECT_EQ(m->textures[1].texels[2], 0x80ff0000u);
  EXPECT_EQ(m->textures[0].texels[4], 0xffe04040u);
  EXPECT_EQ(m->materials[2].texture, 1);
  EXPECT_EQ(memcmp(m->materials[1].colour0, "\xff\xc0\x80\xff", 4), 0);
  EXPECT_EQ(host_mesh_find_display_list(m.get(), "arm"), 1);
  EXPECT_EQ(host_mesh_find_display_list(m.get(), "leg"), -1);
  EXPECT_EQ(host_mesh_find_display_list(m.get(), nullptr), -1);
  // Display lists are ranges in one shared triangle table: this one starts at triangle 2.
  EXPECT_EQ(m->display_lists[1].first, 2u);
  EXPECT_EQ(m->display_lists[2].count, 0u);
  EXPECT_EQ(host_mesh_find_pose(m.get(), "rest"), 1);
  EXPECT_EQ(m->poses[0].values[2], 3.0f);
  EXPECT_EQ(m->poses[1].rotations[5], -20.0f);
  EXPECT_EQ(m->limbs[1].rotation[2], 15.0f);
  EXPECT_EQ(m->model_scale, 2.0f);

  // These bounds are in the display list's own space, before any limb moves it. An empty list and
  // an index past the last one have no bounds and give false.
  float lo[3], hi[3];
  ASSERT_TRUE(host_mesh_display_list_bounds(m.get(), 1, lo, hi));
  EXPECT_EQ(hi[0], 1.5f);
  EXPECT_EQ(lo[1], -0.2f);
  EXPECT_FALSE(host_mesh_display_list_bounds(m.get(), 2, lo, hi)) << "empty";
  EXPECT_FALSE(host_mesh_display_list_bounds(m.get(), 3, lo, hi));
  // Bind pose: the arm sits at the shoulder (1, 0.5), turned 15 degrees.
  EXPECT_EQ(m->bounds_min[0], -1.0f);
  // The arm reaches x = 1.5 in its own space, so turned by 15 degrees it reaches 1 + 1.449 =
  // 2.449; without the limb's rotation it would be 2.5. The model scale of 2 is not part of the
  // mesh bounds.
  EXPECT_NEAR(m->bounds_max[0], 1 + 1.5f * std::cos(15 * M_PI / 180), 1e-5);
  EXPECT_NEAR(m->bounds_max[1], 1.0f, 1e-6);
}

// Field offsets of a blob, from its header.
struct Layout {
  // Offsets come from the header of the blob itself, so the mutations below stay aimed at the
  // right records when the contents of the rich mesh change. The records they edit are addressed
  // as table start plus index times record size, such as 48 bytes for a pose.
  uint32_t texture, material, triangle, display_list, limb, pose, texel, texel_size, pose_data, pose_size;
  explicit Layout(const Blob &b)
      : texture(rtl_le32(&b[40])), material(rtl_le32(&b[44])), triangle(rtl_le32(&b[48])),
        display_list(rtl_le32(&b[52])), limb(rtl_le32(&b[56])), pose(rtl_le32(&b[60])), texel(rtl_le32(&b[64])),
        texel_size(rtl_le32(&b[68])), pose_data(rtl_le32(&b[72])), pose_size(rtl_le32(&b[76])) {}
};

void Put32(Blob &b, uint32_t at, uint32_t v) { rtl_put_le32(&b[at], v); }
// The bits are copied unchanged, which lets a NaN or an out-of-range value reach the loader as it
// is.
void PutFloat(Blob &b, uint32_t at, float f) {
  uint32_t bits;
  memcpy(&bits, &f, 4);
  Put32(b, at, bits);
}

// Each row edits a fresh copy of a blob that loads, so the message can be laid to that edit alone.
// Rows that expect null sit just inside a limit whose other side is refused, such as mask 10
// beside mask 11.
TEST(MeshLoader, MalformedBlobsAreRefusedWithTheirMessage) {
  const Blob rich = mesh_blobs::Rich();
  const Layout at(rich);
  const float kNaN = std::nanf("");
  const struct {
    const char *name;
    std::function<void(Blob &)> mutate;
    const char *message;  // null: loads
  } kCases[] = {
      {"83 bytes", [](Blob &b) { b.resize(83); }, "host_mesh: blob missing or implausible size"},
      {"64 MiB and one byte", [](Blob &b) { b.resize(kHostMeshMaxBlob + 1); },
       "host_mesh: blob missing or implausible size"},
      {"bad magic", [](Blob &b) { b[7] = 'C'; }, "host_mesh: bad magic"},
      {"version 2", [](Blob &b) { Put32(b, 8, 2); }, "host_mesh: unsupported version"},
      {"1,048,577 triangles", [](Blob &b) { Put32(b, 20, 1048577); }, "host_mesh: count out of range"},
      {"total size one byte more", [](Blob &b) { Put32(b, 80, (uint32_t)b.size() + 1); },
       "host_mesh: total_size mismatch"},
      {"total size one byte less", [](Blob &b) { Put32(b, 80, (uint32_t)b.size() - 1); },
       "host_mesh: total_size mismatch"},
      {"model scale 0", [](Blob &b) { PutFloat(b, 36, 0); }, "host_mesh: bad model_scale"},
      {"model scale NaN", [&](Blob &b) { PutFloat(b, 36, kNaN); }, "host_mesh: bad model_scale"},
      {"a table offset not a multiple of 4", [&](Blob &b) { Put32(b, 44, at.material + 2); },
       "host_mesh: section out of bounds"},
      {"a table running past the end", [&](Blob &b) { Put32(b, 48, (uint32_t)b.size() - 84); },
       "host_mesh: section out of bounds"},
      {"a table offset that wraps 32 bits", [](Blob &b) { Put32(b, 48, 0xfffffffcu); },
       "host_mesh: section out of bounds"},
      {"a texture count whose table end wraps 32 bits",
       [](Blob &b) {
         // A texture record is 12 bytes, so 1,048,576 of them take 12,582,912 bytes. The offset is
         // 84 minus that amount modulo 2^32, which makes the table end at exactly 84 in 32-bit
         // arithmetic and look in bounds. The offset is a multiple of 4, so alignment does not
         // refuse it first.
         Put32(b, 12, 1048576);
         Put32(b, 40, 0u - 1048576u * 12u + 84u);
       },
       "host_mesh: section out of bounds"},
      {"texel data that wraps 32 bits",
       [](Blob &b) {
         // In 32 bits 0xfffffffc + 8 is 4, an end that seems to lie inside the blob; only a wider
         // sum or a subtraction from the size shows the overrun.
         Put32(b, 64, 0xfffffffcu);
         Put32(b, 68, 8);
       },
       "host_mesh: section out of bounds"},
      {"pose data that wraps 32 bits",
       [](Blob &b) {
         // The same trap for pose data: 0xfffffff0 + 0x20 wraps to 0x10.
         Put32(b, 72, 0xfffffff0u);
         Put32(b, 76, 0x20);
       },
       "host_mesh: section out of bounds"},
      {"no materials", [](Blob &b) { Put32(b, 16, 0); }, "host_mesh: empty mesh"},
      {"a 1,025 x 1 texture",
       [&](Blob &b) {
         // Width and height are 16-bit fields at the start of the record. The height is set to 1
         // so that the width is the only dimension over the limit; the next row, one texel
         // narrower, loads.
         rtl_put_le16(&b[at.texture], 1025);
         rtl_put_le16(&b[at.texture + 2], 1);
       },
       "host_mesh: invalid texture record"},
      {"a 1,024 x 1 texture", [&](Blob &b) { rtl_put_le16(&b[at.texture], 1024), rtl_put_le16(&b[at.texture + 2], 1); },
       nullptr},
      {"wrap mode 3", [&](Blob &b) { b[at.texture + 5] = 3; }, "host_mesh: invalid texture record"},
      {"mask 11", [&](Blob &b) { b[at.texture + 6] = 11; }, "host_mesh: invalid texture record"},
      {"mask 10", [&](Blob &b) { b[at.texture + 6] = 10; }, nullptr},
      {"texels past the data", [&](Blob &b) { Put32(b, at.texture + 12 + 8, 1025); }, "host_mesh: invalid texture record"},
      {"a first texel that wraps 32 bits", [&](Blob &b) { Put32(b, at.texture + 12 + 8, 0xffffffffu); },
       "host_mesh: invalid texture record"},
      {"a textured material with texture -1", [&](Blob &b) { Put32(b, at.material + 4, 0xffffffffu); },
       "host_mesh: invalid material texture"},
      {"a material naming texture T", [&](Blob &b) { Put32(b, at.material + 4, 2); },
       "host_mesh: invalid material texture"},
      {"an untextured material with texture -1", [&](Blob &b) { Put32(b, at.material + 16 + 4, 0xffffffffu); },
       nullptr},
      {"a triangle of material M", [&](Blob &b) { Put32(b, at.triangle, 3); },
       "host_mesh: triangle material out of range"},
      {"a coordinate of 1e7", [&](Blob &b) { PutFloat(b, at.triangle + 4, 1e7f); }, "host_mesh: non-finite vertex"},
      {"a texture coordinate NaN", [&](Blob &b) { PutFloat(b, at.triangle + 4 + 28 + 16, kNaN); },
       "host_mesh: non-finite vertex"},
      {"a coordinate of -1e6", [&](Blob &b) { PutFloat(b, at.triangle + 4 + 8, -1e6f); }, nullptr},
      {"a display list past the triangles", [&](Blob &b) { Put32(b, at.display_list + 36, 5); },
       "host_mesh: display list range out of bounds"},
      {"a display list whose end wraps 32 bits", [&](Blob &b) { Put32(b, at.display_list + 32, 0xffffffffu); },
       "host_mesh: display list range out of bounds"},
      {"a display-list count that wraps 32 bits", [&](Blob &b) { Put32(b, at.display_list + 40 + 36, 0xffffffffu); },
       "host_mesh: display list range out of bounds"},
      {"a display-list count that wraps 32 bits", [&](Blob &b) { Put32(b, at.display_list + 40 + 36, 0xffffffffu); },
       "host_mesh: display list range out of bounds"},
      {"a limb its own parent", [&](Blob &b) { Put32(b, at.limb + 32, 1); }, "host_mesh: invalid limb record"},
      {"a limb whose parent is past the limbs", [&](Blob &b) { Put32(b, at.limb + 32, 3); },
       "host_mesh: invalid limb record"},
      {"a limb of display list D", [&](Blob &b) { Put32(b, at.limb + 4, 3); }, "host_mesh: invalid limb record"},
      {"a limb rotation NaN", [&](Blob &b) { PutFloat(b, at.limb + 28, kNaN); }, "host_mesh: invalid limb record"},
      {"two limbs naming each other", [&](Blob &b) { Put32(b, at.limb, 1); }, "host_mesh: limb parent cycle"},
      {"a pose's first word not a multiple of 3", [&](Blob &b) { Put32(b, at.pose + 44, 1); },
       "host_mesh: invalid pose record"},
      {"a pose past its data", [&](Blob &b) { Put32(b, at.pose + 48 + 44, 12); }, "host_mesh: invalid pose record"},
      {"a pose whose end wraps 32 bits", [&](Blob &b) { Put32(b, at.pose + 44, 0xffffffffu); },
       "host_mesh: invalid pose record"},
      {"a pose value NaN", [&](Blob &b) { PutFloat(b, at.pose + 36, kNaN); }, "host_mesh: invalid pose record"},
      {"a pose rotation NaN", [&](Blob &b) { PutFloat(b, at.pose_data + 4 * 17, kNaN); },
       "host_mesh: non-finite pose rotation"},
      {"a trailing partial triple of pose data",
       [&](Blob &b) {
         // The extra word is added in three places that must agree: the bytes, the pose-data size
         // and the total size. With the old total the blob would be refused for a size mismatch
         // before its poses counted. One word is less than a triple, and the leftover is allowed.
         b.insert(b.end(), 4, 0);
         Put32(b, 76, at.pose_size + 4);
         Put32(b, 80, (uint32_t)b.size());
       },
       nullptr},
  };
  for (const auto &c : kCases) {
    Blob b = rich;
    c.mutate(b);
    const char *error = "unset";
    MeshPtr m(host_mesh_load(b.data(), b.size(), &error));
    EXPECT_EQ(m != nullptr, c.message == nullptr) << c.name;
    EXPECT_STREQ(error, c.message) << c.name;
  }
  const char *error = nullptr;
  // The size of 100 is plausible by itself, so it is the null pointer that is refused here.
  EXPECT_EQ(host_mesh_load(nullptr, 100, &error), nullptr);
  EXPECT_STREQ(error, "host_mesh: blob missing or implausible size");
}

// The limb order as the format defines it: repeated passes in index order,
// each placing every limb whose parent is a root or already placed.
std::vector<int32_t> PassOrder(const std::vector<int> &parents) {
  // A plain reference to compare the loader with. It keeps the rule visible at the cost of
  // repeated passes, as many as there are levels in the worst case.
  std::vector<int32_t> order;
  std::vector<bool> placed(parents.size());
  while (order.size() < parents.size()) {
    size_t before = order.size();
    for (size_t i = 0; i < parents.size(); i++) {
      // A negative parent is a root. A limb placed earlier in the same pass already counts as
      // placed, so a child with a higher index than its parent can follow in that pass, while one
      // with a lower index waits for the next.
      if (placed[i] || (parents[i] >= 0 && !placed[parents[i]])) continue;
      placed[i] = true;
      order.push_back((int32_t)i);
    }
    // A pass that places nothing can never make progress, which means the remaining limbs form or
    // hang from a cycle. The empty result ends a loop that would otherwise run forever.
    if (order.size() == before) return {};
  }
  return order;
}

// The material, display list and triangle are there because a mesh with no material is refused as
// empty. The limbs draw nothing, so only their parents differ between blobs.
Blob LimbBlob(const std::vector<int> &parents) {
  BuilderPtr b(host_mesh_builder_create());
  host_mesh_builder_add_material(b.get(), 0, -1, nullptr, nullptr);
  host_mesh_builder_begin_display_list(b.get(), "d");
  HostMeshBuilderVertex v = Vertex(0, 0, 0);
  host_mesh_builder_add_triangle(b.get(), 0, &v, &v, &v);
  for (int p : parents) host_mesh_builder_add_limb(b.get(), p, -1, kZero, kZero);
  return mesh_blobs::Finish(b.get());
}

TEST(MeshLoader, LimbsAreOrderedParentsFirst) {
  // Pass one skips limbs 0, 1 and 2, places root 3 and then its child 4. Each later pass frees one
  // more link: 2, then 1, then 0.
  MeshPtr chain = Load(LimbBlob({1, 2, 3, -1, 3}));
  ASSERT_TRUE(chain);
  EXPECT_EQ(std::vector<int32_t>(chain->limb_order, chain->limb_order + 5), (std::vector<int32_t>{3, 4, 2, 1, 0}));

  // The fixed seed repeats the same draws on each run, so the round number printed on a failure
  // can be reached again.
  std::mt19937 rng(40);
  for (int round = 0; round < 200; round++) {
    int n = 1 + (int)(rng() % 40);
    std::vector<int> rank(n), parents(n);
    for (int i = 0; i < n; i++) rank[i] = i;
    // A parent is drawn from the ranks before the limb's own, so no cycle can arise, yet it may
    // have a higher index than its child. The limb ranked first must be a root; testing k == 0
    // first also avoids a remainder by zero.
    std::shuffle(rank.begin(), rank.end(), rng);
    // A forest: each limb's parent comes earlier in a random ranking.
    for (int k = 0; k < n; k++) parents[rank[k]] = k == 0 || rng() % 4 == 0 ? -1 : rank[rng() % k];
    MeshPtr m = Load(LimbBlob(parents));
    ASSERT_TRUE(m) << "round " << round;
    // The exact order is compared, not merely that parents precede children, so another valid
    // parents-first order would fail.
    ASSERT_EQ(std::vector<int32_t>(m->limb_order, m->limb_order + n), PassOrder(parents)) << "round " << round;
  }
  const char *error = nullptr;
  // Limb 0 is a root and gets placed, while 1, 2 and 3 name each other in a ring. Every parent is
  // in range, so the builder writes the blob and the loader has to find the loop.
  EXPECT_FALSE(Load(LimbBlob({-1, 2, 3, 1}), &error));
  EXPECT_STREQ(error, "host_mesh: limb parent cycle") << "a loop below a root";
}

// A perspective view for a 64 x 64 target, centred on (32, 32), with y turned over because rows
// grow downwards. The point (1, 1, 3) lands on (40, 24).
int Project(float *sx, float *sy, float x, float y, float z) {
  *sx = 32 + 24 * x / z;
  *sy = 32 - 24 * y / z;
  return 0;
}

// Every loaded table is walked and the mesh drawn; under the sanitizers any
// read past a blob or a table is a failure.
void UseEverything(const HostMesh *m) {
  // Each value read is added in, so the reads feed a result that is used at the end and cannot be
  // dropped as dead code.
  uint64_t sum = 0;
  for (uint32_t i = 0; i < m->texture_count; i++)
    for (uint32_t k = 0; k < (uint32_t)m->textures[i].width * m->textures[i].height; k++)
      sum += m->textures[i].texels[k];
  // Follows the indices as a user would, from display list to triangle to material, so a range or
  // a material index that the loader let through wrongly becomes a bad read here.
  for (uint32_t i = 0; i < m->display_list_count; i++)
    for (uint32_t t = 0; t < m->display_lists[i].count; t++)
      sum += m->materials[m->triangles[m->display_lists[i].first + t].material].flags;
  // A pose holds three angles for every limb, whatever the blob said about the size of its pose
  // data.
  for (uint32_t i = 0; i < m->pose_count; i++)
    for (uint32_t k = 0; k < 3 * m->limb_count; k++) sum += m->poses[i].rotations[k] != 0;
  for (uint32_t i = 0; i < m->limb_count; i++) sum += (uint32_t)m->limb_order[i];
  std::vector<uint32_t> frame(64 * 64);
  HostMeshDrawParams p;
  host_mesh_draw_params_init(&p);
  p.mesh = m;
  p.project = [](void *, float *sx, float *sy, float x, float y, float z) { Project(sx, sy, x, y, z); };
  p.root[11] = 3;
  p.target = frame.data();
  // The pitch is in bytes, four for each pixel of the 64-wide frame.
  p.target_pitch = 64 * 4;
  p.target_width = p.target_height = 64;
  p.supersampling = 2;
  // Pose -1 draws the mesh without a pose, so a mesh with none is still drawn once. The count is
  // cast to signed because an unsigned comparison would turn -1 into a huge number and skip the
  // loop.
  for (int32_t pose = -1; pose < (int32_t)m->pose_count; pose++) {
    p.pose = pose;
    host_mesh_draw(&p);
  }
  EXPECT_GE(sum, 0u);
}

TEST(MeshLoader, MutatedBlobsLoadOrFailWithoutReadingOutside) {
  const Blob bases[] = {mesh_blobs::Minimal(), mesh_blobs::Rich()};
  // Small indices, the header size, the largest accepted count and values near the sign and wrap
  // limits. The draws below use rng() % 11, which must match the length of this list.
  const uint32_t kValues[] = {0, 1, 2, 3, 4, 84, 0x7fffffff, 0x80000000u, 0xfffffffcu, 0xffffffffu, 1048576};
  std::mt19937 rng(4040);
  int loaded = 0, refused = 0;
  for (int round = 0; round < 4000; round++) {
    Blob b = bases[round % 2];
    // Several edits may pile up on one blob, so later ones work on whatever size the earlier ones
    // left.
    int edits = 1 + (int)(rng() % 4);
    for (int e = 0; e < edits; e++) {
      switch (rng() % 5) {
        case 0:  // a header word
          // The 19 words run from offset 8 to 80, the version to the total size. The magic is left
          // alone, since breaking it would end the load at once. Half of the values lie below the
          // blob's size, which makes plausible offsets.
          Put32(b, 8 + 4 * (uint32_t)(rng() % 19), rng() % 2 ? kValues[rng() % 11] : (uint32_t)(rng() % b.size()));
          break;
        case 1:  // a byte anywhere
          b[rng() % b.size()] = (uint8_t)rng();
          break;
        case 2:  // a word of a record
          // An earlier edit may have cut the blob to the bare header. Below 88 bytes there is no
          // whole word after it, and the remainder would be taken by zero.
          if (b.size() >= 88) Put32(b, 84 + 4 * (uint32_t)(rng() % ((b.size() - 84) / 4)), kValues[rng() % 11]);
          break;
        case 3:  // shorter
          // The new size lies between 84 and the current one, so the header remains whole and the
          // header writes of later edits stay inside the vector.
          b.resize(84 + rng() % (b.size() - 83));
          break;
        default:  // longer
          b.resize(b.size() + 4 * (rng() % 8), 0);
          break;
      }
      if (b.size() >= 84 && rng() % 2) Put32(b, 80, (uint32_t)b.size());  // a consistent total, to go deeper
    }
    // An exact-size heap copy, so any read past the end is caught.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[b.size()]);
    memcpy(exact.get(), b.data(), b.size());
    const char *error = nullptr;
    MeshPtr m(host_mesh_load(exact.get(), b.size(), &error));
    if (m) {
      loaded++;
      // A load has exactly two outcomes: a mesh with a null error, or no mesh with a message.
      EXPECT_EQ(error, nullptr);
      UseEverything(m.get());
    } else {
      refused++;
      ASSERT_NE(error, nullptr);
      // rfind with position 0 can match only at the start, so this is a prefix test: a refusal
      // must carry the loader's own message.
      EXPECT_EQ(std::string(error).rfind("host_mesh: ", 0), 0u) << error;
    }
  }
  EXPECT_GT(loaded, 100) << "the run must reach meshes that load";
  // Together with the count above, this keeps the run from passing when the mutations have become
  // too harsh or too mild to exercise both outcomes.
  EXPECT_GT(refused, 1000);
}

}  // namespace
