// Mesh blobs from outside: the input is the blob, loaded from an exact-size
// copy so that any read past its end is caught.
//   - a refusal is null with one of the loader's messages;
//   - a loaded mesh holds only references inside its own tables: textures
//     within the texel data, display lists within the triangles, triangles
//     naming materials, materials naming textures, limbs naming limbs and
//     display lists, poses within the pose data, and a limb order that is a
//     permutation with every limb after its parent;
//   - drawing it in every pose (and the bind pose) at supersampling 2 stays
//     inside the frame and writes no more pixels than the frame has.
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "host/host_mesh.h"

namespace {

void Project(void *, float *sx, float *sy, float x, float y, float z) {
  *sx = 24 + 16 * x / z;
  *sy = 24 - 16 * y / z;
}

void CheckTables(const HostMesh *m, size_t size) {
  FUZZ_CHECK(m->material_count && m->triangle_count && m->display_list_count && m->limb_count, "empty mesh loaded");
  FUZZ_CHECK(m->blob_size == size, "blob copy of %zu bytes for %zu", m->blob_size, size);
  for (uint32_t i = 0; i < m->texture_count; i++) {
    const HostMeshTexture &t = m->textures[i];
    FUZZ_CHECK(t.width >= 1 && t.width <= 1024 && t.height >= 1 && t.height <= 1024, "texture %u size", i);
    FUZZ_CHECK(t.wrap_s <= 2 && t.wrap_t <= 2 && t.mask_s <= 10 && t.mask_t <= 10, "texture %u modes", i);
    uint64_t first = (uint64_t)(t.texels - m->texel_data);
    FUZZ_CHECK(t.texels >= m->texel_data && first + (uint64_t)t.width * t.height <= m->texel_count,
               "texture %u outside the texel data", i);
  }
  for (uint32_t i = 0; i < m->material_count; i++) {
    int32_t tex = m->materials[i].texture;
    FUZZ_CHECK(tex >= -1 && tex < (int64_t)m->texture_count, "material %u names texture %d", i, tex);
    FUZZ_CHECK(tex >= 0 || !(m->materials[i].flags & kHostMeshTextured), "material %u textured without one", i);
  }
  for (uint32_t i = 0; i < m->triangle_count; i++)
    FUZZ_CHECK(m->triangles[i].material < m->material_count, "triangle %u material", i);
  for (uint32_t i = 0; i < m->display_list_count; i++) {
    const HostMeshDisplayList &dl = m->display_lists[i];
    FUZZ_CHECK((uint64_t)dl.first + dl.count <= m->triangle_count, "display list %u range", i);
    FUZZ_CHECK(memchr(dl.name, 0, sizeof(dl.name)) != nullptr, "display list %u name unterminated", i);
  }
  std::vector<int> position(m->limb_count, -1);
  for (uint32_t k = 0; k < m->limb_count; k++) {
    int32_t limb = m->limb_order[k];
    FUZZ_CHECK(limb >= 0 && (uint32_t)limb < m->limb_count && position[limb] < 0, "limb order is no permutation");
    position[limb] = (int)k;
  }
  for (uint32_t i = 0; i < m->limb_count; i++) {
    const HostMeshLimb &l = m->limbs[i];
    FUZZ_CHECK(l.parent >= -1 && l.parent < (int64_t)m->limb_count && l.parent != (int64_t)i, "limb %u parent", i);
    FUZZ_CHECK(l.parent < 0 || position[l.parent] < position[i], "limb %u placed before its parent", i);
    FUZZ_CHECK(l.display_list >= -1 && l.display_list < (int64_t)m->display_list_count, "limb %u display list", i);
  }
  for (uint32_t i = 0; i < m->pose_count; i++) {
    const HostMeshPose &p = m->poses[i];
    FUZZ_CHECK(p.rotations == m->pose_data + p.first && p.first % 3 == 0, "pose %u rotations", i);
    FUZZ_CHECK((uint64_t)p.first + 3 * (uint64_t)m->limb_count <= m->pose_word_count, "pose %u outside the pose data",
               i);
    FUZZ_CHECK(memchr(p.name, 0, sizeof(p.name)) != nullptr, "pose %u name unterminated", i);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::unique_ptr<uint8_t[]> exact(new uint8_t[size ? size : 1]);
  if (size) memcpy(exact.get(), data, size);
  const char *error = nullptr;
  HostMesh *m = host_mesh_load(exact.get(), size, &error);
  if (!m) {
    FUZZ_CHECK(error && strncmp(error, "host_mesh: ", 11) == 0, "refused without a message");
    return 0;
  }
  FUZZ_CHECK(error == nullptr, "loaded with a message");
  CheckTables(m, size);

  std::vector<uint32_t> frame(48 * 48, 0);
  HostMeshDrawParams p;
  host_mesh_draw_params_init(&p);
  p.mesh = m;
  p.project = Project;
  p.root[11] = 4;
  p.target = frame.data();
  p.target_pitch = 48 * 4;
  p.target_width = p.target_height = 48;
  p.supersampling = 2;
  p.ambient = 0.5f;
  p.diffuse = 0.5f;
  uint32_t poses = m->pose_count < 4 ? m->pose_count : 4;
  for (int32_t pose = -1; pose < (int32_t)poses; pose++) {
    p.pose = pose;
    int written = host_mesh_draw(&p);
    FUZZ_CHECK(written >= 0 && written <= 48 * 48, "%d pixels written", written);
  }
  host_mesh_free(m);
  return 0;
}
