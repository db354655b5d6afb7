/*
 * Collects textures, materials, triangles, display lists, limbs and poses in growing arrays and
 * writes them out as one mesh blob in the layout that host_mesh_load reads. A texture must be
 * added before a textured material that uses it, and a material and an open display list must
 * exist before a triangle is added; a limb's parent and a pose's limb count are checked only in
 * host_mesh_builder_finish. Reserve grows the arrays and sets a lasting failed flag when memory
 * runs out, and finish then refuses to produce a blob. Finish computes the section offsets first
 * and streams the records through BlobWriter in the same order.
 */
#include "host/host_mesh_builder.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "runtime/state_stream.h"

static constexpr uint32_t kBuilderFirstCapacity = 16;
static constexpr size_t kBuilderFirstBlob = 4096;

// Room for extra more entries, doubling from 16; false (and the builder
// marked failed) when that cannot be had.
template <typename T>
static bool Reserve(HostMeshBuilder *b, T **items, uint32_t count, uint32_t *capacity, uint64_t extra) {
  // The sum is taken in 64 bits because extra is 64 bits wide. With 16 entries in a capacity of
  // 16, one more gives 32; an empty array asked for 1024 doubles from 16 up to 1024.
  uint64_t need = count + extra;
  if (need <= *capacity) return true;
  uint64_t cap = *capacity ? *capacity : kBuilderFirstCapacity;
  while (cap < need) cap *= 2;
  // The result goes into its own variable so that a failed realloc leaves the old array in place
  // for host_mesh_builder_destroy to free. Growth can move the array, so callers take references
  // to entries only after this call.
  T *grown = cap <= UINT32_MAX ? (T *)realloc(*items, (size_t)cap * sizeof(T)) : nullptr;
  if (!grown) {
    // The flag is never cleared, so a caller may skip checking single add calls and learn of the
    // failure from finish.
    b->failed = 1;
    return false;
  }
  *items = grown;
  *capacity = (uint32_t)cap;
  return true;
}

static void CopyName(char out[kHostMeshNameSize], const char *name) {
  // All 32 bytes go into the blob, so the unused ones are zeroed instead of keeping whatever
  // realloc left there.
  memset(out, 0, kHostMeshNameSize);
  strncpy(out, name, kHostMeshNameSize - 1);
}

HostMeshBuilder *host_mesh_builder_create(void) {
  HostMeshBuilder *b = (HostMeshBuilder *)calloc(1, sizeof(HostMeshBuilder));
  if (!b) return nullptr;
  // Zero would be a valid list index, so -1 marks that no list has been begun.
  b->current_display_list = -1;
  // The loader refuses a scale of 0, which is what calloc would leave.
  b->model_scale = 1.0f;
  return b;
}

void host_mesh_builder_destroy(HostMeshBuilder *b) {
  if (!b) return;
  free(b->textures);
  free(b->materials);
  free(b->triangles);
  free(b->display_lists);
  free(b->limbs);
  free(b->poses);
  free(b->texels);
  free(b->pose_data);
  free(b);
}

// Returns the index of an identical texture when there is one, otherwise appends a copy of the
// texels and a new record. The same picture with another wrap mode or mask counts as a different
// texture and is stored again.
int host_mesh_builder_add_texture(HostMeshBuilder *b, int width, int height, int wrap_s, int wrap_t, int mask_s,
                                  int mask_t, const uint32_t *texels) {
  if (!b || !texels || width < 1 || width > kHostMeshMaxTextureSide || height < 1 ||
      height > kHostMeshMaxTextureSide)
    return -1;
  HostMeshBuilderTexture t = {(uint16_t)width, (uint16_t)height, (uint8_t)wrap_s,
                              (uint8_t)wrap_t, (uint8_t)mask_s,  (uint8_t)mask_t, 0};
  const size_t n = (size_t)width * (size_t)height;
  for (uint32_t i = 0; i < b->texture_count; i++) {
    const HostMeshBuilderTexture &e = b->textures[i];
    // The sizes are compared first, so the stored entry is known to have n texels before memcmp
    // reads them.
    if (e.width == t.width && e.height == t.height && e.wrap_s == t.wrap_s && e.wrap_t == t.wrap_t &&
        e.mask_s == t.mask_s && e.mask_t == t.mask_t && memcmp(b->texels + e.first, texels, n * 4) == 0)
      return (int)i;
  }
  // Both arrays are reserved before anything is written. If the second call fails, only the
  // capacity of the first has changed and the counts still agree.
  if (!Reserve(b, &b->textures, b->texture_count, &b->texture_capacity, 1) ||
      !Reserve(b, &b->texels, b->texel_count, &b->texel_capacity, n))
    return -1;
  // Stored as an index because the texel array can move when it grows. After a 32 x 32 texture the
  // next one starts at 1024.
  t.first = b->texel_count;
  memcpy(b->texels + b->texel_count, texels, n * 4);
  // Cannot wrap, since Reserve refuses a capacity above UINT32_MAX.
  b->texel_count += (uint32_t)n;
  b->textures[b->texture_count] = t;
  return (int)b->texture_count++;
}

int host_mesh_builder_add_material(HostMeshBuilder *b, uint32_t flags, int texture, const uint32_t *colour0,
                                   const uint32_t *colour1) {
  if (!b) return -1;
  HostMeshMaterial m;
  m.flags = flags;
  if (flags & kHostMeshTextured) {
    if (texture < 0 || (uint32_t)texture >= b->texture_count) return -1;
    m.texture = texture;
  } else {
    // The texture argument is ignored without the textured flag; storing -1 also lets materials
    // that differ only in that argument match below.
    m.texture = -1;
  }
  const uint32_t white = 0xffffffffu;
  // Copies the four bytes as they lie in memory, into R, G, B, A order. On a little-endian machine
  // 0xff0000ff therefore means opaque red. A null colour gives opaque white.
  memcpy(m.colour0, colour0 ? colour0 : &white, 4);
  memcpy(m.colour1, colour1 ? colour1 : &white, 4);
  for (uint32_t i = 0; i < b->material_count; i++)
    if (memcmp(&b->materials[i], &m, sizeof(m)) == 0) return (int)i;
  if (!Reserve(b, &b->materials, b->material_count, &b->material_capacity, 1)) return -1;
  b->materials[b->material_count] = m;
  return (int)b->material_count++;
}

// Starts a new list and makes it the one that receives triangles. There is no call to close it:
// the next begin does so, and a closed list cannot be reopened because its name is refused. A
// refused call leaves the current list as it was.
int host_mesh_builder_begin_display_list(HostMeshBuilder *b, const char *name) {
  if (!b || !name || !name[0]) return -1;
  for (uint32_t i = 0; i < b->display_list_count; i++)
    if (strncmp(b->display_lists[i].name, name, kHostMeshNameSize) == 0) return -1;
  if (!Reserve(b, &b->display_lists, b->display_list_count, &b->display_list_capacity, 1)) return -1;
  HostMeshDisplayList &dl = b->display_lists[b->display_list_count];
  CopyName(dl.name, name);
  // Triangles are appended only to the current list, so each list is one unbroken run. If the
  // first list got 10 triangles, the second starts at 10.
  dl.first = b->triangle_count;
  dl.count = 0;
  b->current_display_list = (int32_t)b->display_list_count;
  return (int)b->display_list_count++;
}

static HostMeshVertex BlobVertex(const HostMeshBuilderVertex &v) {
  // The initialisers are positional and must follow the field order of HostMeshVertex; the 0 is
  // its padding byte.
  HostMeshVertex out = {v.x, v.y, v.z, v.s, v.t, {v.nx, v.ny, v.nz}, 0, {v.r, v.g, v.b, v.a}};
  return out;
}

// Returns 1 or 0, not an index as the other add functions do.
int host_mesh_builder_add_triangle(HostMeshBuilder *b, uint32_t material, const HostMeshBuilderVertex *v0,
                                   const HostMeshBuilderVertex *v1, const HostMeshBuilderVertex *v2) {
  if (!b || b->current_display_list < 0 || material >= b->material_count || !v0 || !v1 || !v2) return 0;
  if (!Reserve(b, &b->triangles, b->triangle_count, &b->triangle_capacity, 1)) return 0;
  // The count goes up only after Reserve has succeeded, and the list's own count goes up with it
  // below, so the lists together cover exactly the stored triangles.
  HostMeshTriangle &t = b->triangles[b->triangle_count++];
  t.material = material;
  t.v[0] = BlobVertex(*v0);
  t.v[1] = BlobVertex(*v1);
  t.v[2] = BlobVertex(*v2);
  b->display_lists[b->current_display_list].count++;
  return 1;
}

// The parent is stored unchecked because it may be a limb that is added later. The display list
// must already exist, or be -1 for none.
int host_mesh_builder_add_limb(HostMeshBuilder *b, int parent, int display_list, const float translation[3],
                               const float rotation[3]) {
  if (!b || !translation || !rotation || display_list < -1 || display_list >= (int64_t)b->display_list_count)
    return -1;
  if (!Reserve(b, &b->limbs, b->limb_count, &b->limb_capacity, 1)) return -1;
  HostMeshLimb &l = b->limbs[b->limb_count];
  l.parent = parent;
  l.display_list = display_list;
  memcpy(l.translation, translation, sizeof(l.translation));
  memcpy(l.rotation, rotation, sizeof(l.rotation));
  return (int)b->limb_count++;
}

// Here count is a number of limbs, with three rotation floats for each. It is not compared with
// the limb count until finish, so poses may be added before the limbs. Null values are stored as
// zeros.
int host_mesh_builder_add_pose(HostMeshBuilder *b, const char *name, const float *rotations, uint32_t count,
                               const float values[3]) {
  if (!b || !name || !rotations || count == 0) return -1;
  for (uint32_t i = 0; i < b->pose_count; i++)
    if (strncmp(b->poses[i].name, name, kHostMeshNameSize) == 0) return -1;
  if (!Reserve(b, &b->poses, b->pose_count, &b->pose_capacity, 1) ||
      !Reserve(b, &b->pose_data, b->pose_data_count, &b->pose_data_capacity, 3 * (uint64_t)count))
    return -1;
  HostMeshBuilderPose &p = b->poses[b->pose_count];
  CopyName(p.name, name);
  for (int k = 0; k < 3; k++) p.values[k] = values ? values[k] : 0.0f;
  // Counted in floats, and a multiple of 3 as the loader requires, since whole triples are
  // appended. Two poses of 4 limbs start at 0 and 12.
  p.first = b->pose_data_count;
  p.count = count;
  memcpy(b->pose_data + b->pose_data_count, rotations, 3 * (size_t)count * sizeof(float));
  b->pose_data_count += 3 * count;
  return (int)b->pose_count++;
}

void host_mesh_builder_set_model_scale(HostMeshBuilder *b, float scale) {
  // An unusable scale, such as NaN or 0, is ignored without notice and the earlier one stays.
  if (b && std::isfinite(scale) && scale > 0) b->model_scale = scale;
}

// These counters treat a null builder as an empty one.
int host_mesh_builder_texture_count(const HostMeshBuilder *b) { return b ? (int)b->texture_count : 0; }
int host_mesh_builder_material_count(const HostMeshBuilder *b) { return b ? (int)b->material_count : 0; }
int host_mesh_builder_triangle_count(const HostMeshBuilder *b) { return b ? (int)b->triangle_count : 0; }
int host_mesh_builder_display_list_count(const HostMeshBuilder *b) { return b ? (int)b->display_list_count : 0; }
int host_mesh_builder_limb_count(const HostMeshBuilder *b) { return b ? (int)b->limb_count : 0; }

namespace {

// Appends to a buffer that starts at 4 KiB and doubles.
struct BlobWriter {
  // There is no destructor: finish either hands this buffer to the caller or frees it.
  uint8_t *data = nullptr;
  size_t length = 0, capacity = 0;
  bool failed = false;

  // Returns room for n bytes at the end, or null on failure. The pointer holds only until the next
  // call, because growing may move the buffer. After one failure later calls return null too, so
  // the writers below drop their data and finish needs to test failed just once.
  uint8_t *Take(size_t n) {
    if (failed) return nullptr;
    if (length + n > capacity) {
      // With 4090 bytes used, taking 32 more needs 4122 and grows the buffer from 4096 to 8192.
      size_t cap = capacity ? capacity : kBuilderFirstBlob;
      while (cap < length + n) cap *= 2;
      uint8_t *grown = (uint8_t *)realloc(data, cap);
      if (!grown) {
        failed = true;
        return nullptr;
      }
      data = grown;
      capacity = cap;
    }
    uint8_t *p = data + length;
    length += n;
    return p;
  }
  void U8(uint8_t v) {
    if (uint8_t *p = Take(1)) *p = v;
  }
  void U16(uint16_t v) {
    if (uint8_t *p = Take(2)) rtl_put_le16(p, v);
  }
  void U32(uint32_t v) {
    if (uint8_t *p = Take(4)) rtl_put_le32(p, v);
  }
  void F32(float v) {
    uint32_t bits;
    // Goes through the integer bits so that the float is written little-endian on any host,
    // matching how the loader reads it.
    memcpy(&bits, &v, 4);
    U32(bits);
  }
  void Bytes(const void *src, size_t n) {
    if (uint8_t *p = Take(n)) memcpy(p, src, n);
  }
};

}  // namespace

// Returns 0 so that the caller can report a message and leave in one statement.
static int FinishFailed(const char **error, const char *message) {
  if (error) *error = message;
  return 0;
}

// Returns 1 and passes the malloc-family buffer to the caller, who frees it. On failure blob and
// size are left untouched. The builder itself is not changed, so more can be added and a further
// blob made afterwards.
int host_mesh_builder_finish(HostMeshBuilder *b, uint8_t **blob, size_t *size, const char **error) {
  if (error) *error = nullptr;
  if (!b || !blob || !size) return FinishFailed(error, "builder: bad arguments");
  if (b->failed) return FinishFailed(error, "builder: out of memory during construction");
  // These are the same four sections the loader refuses to find empty; textures and poses are
  // optional.
  if (!b->triangle_count || !b->display_list_count || !b->limb_count || !b->material_count)
    return FinishFailed(error, "builder: empty mesh");
  // Possible only now that every limb is known. Longer parent cycles are not looked for here; the
  // loader reports them.
  for (uint32_t i = 0; i < b->limb_count; i++) {
    int32_t parent = b->limbs[i].parent;
    if (parent == (int64_t)i || parent < -1 || parent >= (int64_t)b->limb_count)
      return FinishFailed(error, "builder: limb parent out of range");
  }
  for (uint32_t i = 0; i < b->pose_count; i++)
    if (b->poses[i].count != b->limb_count) return FinishFailed(error, "builder: pose limb count mismatch");

  // Sections back to back from the header, in table order.
  const uint64_t counts[6] = {b->texture_count,      b->material_count, b->triangle_count,
                              b->display_list_count, b->limb_count,     b->pose_count};
  const uint64_t records[6] = {kHostMeshTextureRecord,     kHostMeshMaterialRecord, kHostMeshTriangleRecord,
                               kHostMeshDisplayListRecord, kHostMeshLimbRecord,     kHostMeshPoseRecord};
  // Slots 0 to 5 are the record tables, 6 the texels and 7 the pose data. With one texture and one
  // material the tables start at 84, 96 and 112. The header and all record sizes are multiples of
  // 4, which gives the alignment the loader demands.
  uint64_t offsets[8];
  uint64_t at = kHostMeshHeaderSize;
  for (int i = 0; i < 6; i++) {
    offsets[i] = at;
    at += counts[i] * records[i];
  }
  offsets[6] = at;
  at += 4 * (uint64_t)b->texel_count;
  offsets[7] = at;
  at += 4 * (uint64_t)b->pose_data_count;
  const uint64_t total = at;
  // The header holds 32-bit offsets.
  if (total > UINT32_MAX) return FinishFailed(error, "builder: size");

  BlobWriter w;
  // The header is written purely by sequence, so these calls must keep the order that puts the
  // counts at byte 12, the scale at 36, the table offsets at 40 and the total at 80.
  w.Bytes("N64MESHB", 8);
  w.U32(kHostMeshVersion);
  for (uint64_t c : counts) w.U32((uint32_t)c);
  w.F32(b->model_scale);
  for (int i = 0; i < 6; i++) w.U32((uint32_t)offsets[i]);
  w.U32((uint32_t)offsets[6]);
  // This 32-bit product cannot wrap, because the section is part of the total that was checked
  // above; the same holds for the pose data size.
  w.U32(4 * b->texel_count);
  w.U32((uint32_t)offsets[7]);
  w.U32(4 * b->pose_data_count);
  w.U32((uint32_t)total);
  for (uint32_t i = 0; i < b->texture_count; i++) {
    const HostMeshBuilderTexture &t = b->textures[i];
    w.U16(t.width);
    w.U16(t.height);
    w.U8(t.wrap_s);
    w.U8(t.wrap_t);
    w.U8(t.mask_s);
    w.U8(t.mask_t);
    w.U32(t.first);
  }
  for (uint32_t i = 0; i < b->material_count; i++) {
    const HostMeshMaterial &m = b->materials[i];
    w.U32(m.flags);
    // A texture of -1 is written as 0xffffffff, which the loader casts back to -1. Limb parents
    // and display lists travel the same way.
    w.U32((uint32_t)m.texture);
    w.Bytes(m.colour0, 4);
    w.Bytes(m.colour1, 4);
  }
  for (uint32_t i = 0; i < b->triangle_count; i++) {
    const HostMeshTriangle &t = b->triangles[i];
    w.U32(t.material);
    for (const HostMeshVertex &v : t.v) {
      // Fields are written one by one instead of copying the struct, so the byte order does not
      // depend on the host. Each vertex comes to 20 + 3 + 1 + 4 = 28 bytes.
      for (float f : {v.x, v.y, v.z, v.s, v.t}) w.F32(f);
      for (int8_t n : v.normal) w.U8((uint8_t)n);
      w.U8(0);
      w.Bytes(v.colour, 4);
    }
  }
  for (uint32_t i = 0; i < b->display_list_count; i++) {
    const HostMeshDisplayList &dl = b->display_lists[i];
    w.Bytes(dl.name, kHostMeshNameSize);
    w.U32(dl.first);
    w.U32(dl.count);
  }
  for (uint32_t i = 0; i < b->limb_count; i++) {
    const HostMeshLimb &l = b->limbs[i];
    w.U32((uint32_t)l.parent);
    w.U32((uint32_t)l.display_list);
    for (float f : l.translation) w.F32(f);
    for (float f : l.rotation) w.F32(f);
  }
  for (uint32_t i = 0; i < b->pose_count; i++) {
    const HostMeshBuilderPose &p = b->poses[i];
    w.Bytes(p.name, kHostMeshNameSize);
    for (float f : p.values) w.F32(f);
    // The pose's limb count has no place in the record; the loader takes it from the header, which
    // is why a mismatch was refused earlier.
    w.U32(p.first);
  }
  // The texels and then the pose data must come last and in this order, to land at offsets 6 and
  // 7.
  for (uint32_t i = 0; i < b->texel_count; i++) w.U32(b->texels[i]);
  for (uint32_t i = 0; i < b->pose_data_count; i++) w.F32(b->pose_data[i]);

  // Comparing the length with the computed total catches a record whose written fields do not add
  // up to its declared size, which would shift every later section.
  if (w.failed || w.length != total) {
    free(w.data);
    return FinishFailed(error, w.failed ? "builder: out of memory" : "builder: size");
  }
  *blob = w.data;
  *size = w.length;
  return 1;
}
