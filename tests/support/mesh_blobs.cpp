/*
 * Builds small meshes in memory by running the mesh builder through its whole sequence and copying
 * out the finished bytes. Minimal, Rich and Grid each create a builder, add materials, display
 * lists and limbs, pass it to Finish and then destroy it. Triangles go into the display list begun
 * last, and materials, textures, lists and limbs are named by the order they were added, so moving
 * a call changes what later indices mean.
 */
#include "support/mesh_blobs.h"

#include <cmath>
#include <cstdlib>

namespace mesh_blobs {

HostMeshBuilderVertex Vertex(float x, float y, float z, float s, float t) {
  HostMeshBuilderVertex v = {x, y, z, s, t, 0, 0, -127, 255, 255, 255, 255};
  return v;
}

// Leaves the builder to the caller, who still has to destroy it. The blob is copied into the
// vector and then freed; on failure the null pointer makes that free a no-op.
std::vector<uint8_t> Finish(HostMeshBuilder *b) {
  uint8_t *blob = nullptr;
  size_t size = 0;
  std::vector<uint8_t> out;
  if (host_mesh_builder_finish(b, &blob, &size, nullptr)) out.assign(blob, blob + size);
  free(blob);
  return out;
}

std::vector<uint8_t> Minimal() {
  HostMeshBuilder *b = host_mesh_builder_create();
  host_mesh_builder_add_material(b, 0, -1, nullptr, nullptr);
  host_mesh_builder_begin_display_list(b, "tri");
  HostMeshBuilderVertex v0 = Vertex(0, 0, 0), v1 = Vertex(1, 0, 0), v2 = Vertex(0, 1, 0);
  host_mesh_builder_add_triangle(b, 0, &v0, &v1, &v2);
  const float zero[3] = {0, 0, 0};
  // Parent -1 makes this the root limb, and 0 is the display list it draws.
  host_mesh_builder_add_limb(b, -1, 0, zero, zero);
  std::vector<uint8_t> blob = Finish(b);
  host_mesh_builder_destroy(b);
  return blob;
}

std::vector<uint8_t> Rich() {
  HostMeshBuilder *b = host_mesh_builder_create();
  std::vector<uint32_t> checker(32 * 32);
  for (int y = 0; y < 32; y++)
    for (int x = 0; x < 32; x++) checker[y * 32 + x] = ((x / 4 + y / 4) & 1) ? 0xffe04040u : 0xff4040e0u;
  const uint32_t small[4] = {0xff000000u, 0xffffffffu, 0x80ff0000u, 0xff00ff00u};
  host_mesh_builder_add_texture(b, 32, 32, kHostMeshWrapRepeat, kHostMeshWrapRepeat, 0, 0, checker.data());
  host_mesh_builder_add_texture(b, 2, 2, kHostMeshWrapMirror, kHostMeshWrapMirror, 1, 1, small);
  const uint32_t tint = 0xff80c0ffu;  // bytes ff c0 80 ff in memory: R, G, B, A
  host_mesh_builder_add_material(b, kHostMeshTextured | kHostMeshVertexColour, 0, nullptr, nullptr);
  // The tint goes into the first optional colour here and into the second for the next material,
  // so each of them is given a value once.
  host_mesh_builder_add_material(b, kHostMeshLit | kHostMeshVertexColour | kHostMeshColour0Rgb, -1, &tint,
                                 nullptr);
  host_mesh_builder_add_material(b, kHostMeshTextured | kHostMeshAlphaBlend | kHostMeshBilinear, 1, nullptr,
                                 &tint);

  // Four corners of a square, shared by two triangles that meet along the diagonal from a to d.
  HostMeshBuilderVertex a = Vertex(-1, -1, 0, 0, 0), c = Vertex(1, -1, 0, 32, 0), d = Vertex(1, 1, 0, 32, 32),
                        e = Vertex(-1, 1, 0, 0, 32);
  host_mesh_builder_begin_display_list(b, "body");
  host_mesh_builder_add_triangle(b, 0, &a, &c, &d);
  host_mesh_builder_add_triangle(b, 0, &a, &d, &e);
  host_mesh_builder_begin_display_list(b, "arm");
  HostMeshBuilderVertex p = Vertex(0, -0.2f, 0, 0, 0), q = Vertex(1.5f, 0, 0, 2, 0), r = Vertex(0, 0.2f, 0.1f, 1, 2);
  p.nz = q.nz = r.nz = 0;
  p.nx = q.nx = 90;
  r.ny = 127;
  host_mesh_builder_add_triangle(b, 1, &p, &q, &r);
  // The same three vertices in reverse order, so this triangle has the opposite winding and lies
  // exactly over the other.
  host_mesh_builder_add_triangle(b, 2, &r, &q, &p);
  // Nothing is added after this, which is what makes the list empty.
  host_mesh_builder_begin_display_list(b, "none");

  const float zero[3] = {0, 0, 0}, shoulder[3] = {1, 0.5f, 0}, hand[3] = {1.5f, 0, 0}, bend[3] = {0, 0, 15};
  host_mesh_builder_add_limb(b, -1, 0, zero, zero);
  host_mesh_builder_add_limb(b, 0, 1, shoulder, bend);
  host_mesh_builder_add_limb(b, 1, -1, hand, zero);
  // Nine floats are three for each of the three limbs, so adding a limb means lengthening both
  // arrays.
  const float wave[9] = {0, 0, 10, 0, 0, 45, 0, 0, -30}, rest[9] = {0, 0, 0, 0, 0, -20, 0, 0, 0};
  const float values[3] = {1, 2, 3};
  host_mesh_builder_add_pose(b, "wave", wave, 3, values);
  host_mesh_builder_add_pose(b, "rest", rest, 3, nullptr);
  host_mesh_builder_set_model_scale(b, 2);
  std::vector<uint8_t> blob = Finish(b);
  host_mesh_builder_destroy(b);
  return blob;
}

std::vector<uint8_t> Grid(int count, uint32_t material_flags) {
  HostMeshBuilder *b = host_mesh_builder_create();
  std::vector<uint32_t> texels(16 * 16);
  // The top byte stays ff for every i: at 255 the product is 0x010100fd, whose highest bit falls
  // inside the ff already there, giving 0xff0100fd.
  for (int i = 0; i < 256; i++) texels[i] = 0xff000000u | (uint32_t)(i * 0x010203);
  host_mesh_builder_add_texture(b, 16, 16, kHostMeshWrapRepeat, kHostMeshWrapRepeat, 0, 0, texels.data());
  host_mesh_builder_add_material(b, material_flags, 0, nullptr, nullptr);
  host_mesh_builder_begin_display_list(b, "grid");
  // Two triangles make a cell, and side is the smallest square that holds the cells. A count of 5
  // gives 3 cells and side 2, so 6 triangles are made and the last place of the 2 x 2 grid stays
  // empty. A count of 0 gives side 0, but then the loop that divides by it never runs.
  int cells = (count + 1) / 2;
  int side = (int)std::ceil(std::sqrt((double)cells));
  for (int i = 0; i < cells; i++) {
    float x0 = (float)(i % side) / side, y0 = (float)(i / side) / side, w = 1.0f / side;
    HostMeshBuilderVertex v00 = Vertex(x0, y0, 0, x0 * 64, y0 * 64), v10 = Vertex(x0 + w, y0, 0, (x0 + w) * 64, y0 * 64),
                          v11 = Vertex(x0 + w, y0 + w, 0, (x0 + w) * 64, (y0 + w) * 64),
                          v01 = Vertex(x0, y0 + w, 0, x0 * 64, (y0 + w) * 64);
    host_mesh_builder_add_triangle(b, 0, &v00, &v10, &v11);
    host_mesh_builder_add_triangle(b, 0, &v00, &v11, &v01);
  }
  const float zero[3] = {0, 0, 0};
  host_mesh_builder_add_limb(b, -1, 0, zero, zero);
  std::vector<uint8_t> blob = Finish(b);
  host_mesh_builder_destroy(b);
  return blob;
}

}  // namespace mesh_blobs
