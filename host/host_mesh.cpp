/*
 * Turns a little-endian mesh blob into a HostMesh whose cross-references have been range-checked,
 * and answers name and bounds queries on it. host_mesh_load copies the blob and passes the copy to
 * Parse, which checks the header, allocates the tables and fills them so that a record is read
 * after the table it refers to: textures, materials, triangles, display lists, limbs. OrderLimbs
 * then sorts the limbs and rejects parent cycles, the poses follow, and BindPoseBounds runs last
 * over the finished tables. A failure in Parse comes back as a constant message, and
 * host_mesh_free releases however much had been built.
 */
#include "host/host_mesh.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "host/host_mesh_internal.h"
#include "runtime/state_stream.h"

// Parse and the builder use the byte positions of these structs, for example 4 + 3 x 28 = 88 for a
// triangle. Textures and poses have no such check because their structs hold a pointer where the
// record holds an index.
static_assert(sizeof(HostMeshVertex) == 28, "vertex layout");
static_assert(sizeof(HostMeshTriangle) == kHostMeshTriangleRecord, "triangle layout");
static_assert(sizeof(HostMeshDisplayList) == kHostMeshDisplayListRecord, "display-list layout");
static_assert(sizeof(HostMeshLimb) == kHostMeshLimbRecord, "limb layout");

static const char kMeshSize[] = "host_mesh: blob missing or implausible size";
static const char kMeshMemory[] = "host_mesh: out of memory";
static const char kMeshMagic[] = "host_mesh: bad magic";
static const char kMeshVersion[] = "host_mesh: unsupported version";
static const char kMeshCount[] = "host_mesh: count out of range";
static const char kMeshTotal[] = "host_mesh: total_size mismatch";
static const char kMeshScale[] = "host_mesh: bad model_scale";
static const char kMeshBounds[] = "host_mesh: section out of bounds";
static const char kMeshEmpty[] = "host_mesh: empty mesh";
static const char kMeshTexture[] = "host_mesh: invalid texture record";
static const char kMeshMaterial[] = "host_mesh: invalid material texture";
static const char kMeshTriangleMaterial[] = "host_mesh: triangle material out of range";
static const char kMeshVertex[] = "host_mesh: non-finite vertex";
static const char kMeshDisplayList[] = "host_mesh: display list range out of bounds";
static const char kMeshLimb[] = "host_mesh: invalid limb record";
static const char kMeshCycle[] = "host_mesh: limb parent cycle";
static const char kMeshPose[] = "host_mesh: invalid pose record";
static const char kMeshPoseRotation[] = "host_mesh: non-finite pose rotation";

// The limit applies to x, y, z and also to s and t; a value of exactly plus or minus 1000000 still
// passes.
static constexpr float kMeshMaxCoordinate = 1000000.0f;

// Copies the bits instead of casting the pointer, which would break aliasing and alignment rules.
// NaN and infinity come through unchanged, so callers check for them.
static float LeFloat(const uint8_t *p) {
  uint32_t bits = rtl_le32(p);
  float f;
  memcpy(&f, &bits, sizeof(f));
  return f;
}

static bool Finite(float v) { return std::isfinite(v); }

// Header fields; sections are {offset, count, record size}.
struct MeshHeader {
  // The same index selects a section here, in table_offset and in kMeshRecordSizes, so the three
  // must keep one order.
  uint32_t counts[6];  // T, M, N, D, L, P
  float scale;
  uint32_t table_offset[6];
  uint32_t texel_offset, texel_size, pose_offset, pose_size, total;
};

static const uint32_t kMeshRecordSizes[6] = {kHostMeshTextureRecord, kHostMeshMaterialRecord,
                                             kHostMeshTriangleRecord, kHostMeshDisplayListRecord,
                                             kHostMeshLimbRecord,     kHostMeshPoseRecord};

template <typename T>
static T *AllocArray(uint64_t count) {
  // A count of 0 still allocates one element, so a null result means lack of memory and not an
  // empty section. The memory is zeroed, which OrderLimbs relies on for its "unknown" and "not
  // walking" marks.
  return (T *)calloc(count ? (size_t)count : 1, sizeof(T));
}

static void ReadVertex(const uint8_t *p, HostMeshVertex *v) {
  v->x = LeFloat(p);
  v->y = LeFloat(p + 4);
  v->z = LeFloat(p + 8);
  v->s = LeFloat(p + 12);
  v->t = LeFloat(p + 16);
  // The cast keeps the bit pattern, so byte 0x81 becomes -127.
  for (int k = 0; k < 3; k++) v->normal[k] = (int8_t)p[20 + k];
  // The padding byte of the record is ignored instead of being carried over.
  v->zero = 0;
  memcpy(v->colour, p + 24, 4);
}

static bool VertexInRange(const HostMeshVertex &v) {
  for (float c : {v.x, v.y, v.z, v.s, v.t})
    if (!Finite(c) || std::fabs(c) > kMeshMaxCoordinate) return false;
  return true;
}

// Parents-first order: the order of repeated passes in index order, each
// taking every limb whose parent is a root or already placed. A limb lands in
// its parent's pass, or the next one when the parent comes after it, so the
// passes are found by walking up to a placed limb instead of by repeated
// scans (which a long chain listed children-first makes quadratic).
static const char *OrderLimbs(HostMesh *m) {
  // Parent indices must already be range-checked, since they are used below as subscripts without
  // another test.
  uint32_t n = m->limb_count;
  uint32_t *pass = AllocArray<uint32_t>(n);   // 0 unknown
  uint32_t *chain = AllocArray<uint32_t>(n);  // limbs waiting for a parent's pass
  uint8_t *walking = AllocArray<uint8_t>(n);
  // The highest pass is n, reached when a single chain is listed children-first, and the sort
  // counts pass p in slot p + 1; that makes n + 1 the last index used.
  uint32_t *per_pass = AllocArray<uint32_t>((uint64_t)n + 2);
  const char *error = nullptr;
  if (!pass || !chain || !walking || !per_pass) error = kMeshMemory;
  for (uint32_t i = 0; i < n && !error; i++) {
    uint32_t depth = 0;
    uint32_t limb = i;
    // Climbs until a root or an already placed limb. A placed limb ends the climb at once, so each
    // limb enters the chain only once over the whole loop and the work stays linear.
    while (!pass[limb] && m->limbs[limb].parent >= 0) {
      // Meeting a limb of the current climb again means its parents lead back to it. With 0 under
      // 1 and 1 under 0, the climb from 0 visits 1 and then finds 0 marked.
      if (walking[limb]) {
        error = kMeshCycle;
        break;
      }
      walking[limb] = 1;
      chain[depth++] = limb;
      limb = (uint32_t)m->limbs[limb].parent;
    }
    if (error) break;
    if (!pass[limb]) pass[limb] = 1;  // a root
    // Unwinds from the top of the chain down, so a parent's pass is known before its child's is
    // computed.
    while (depth > 0) {
      uint32_t child = chain[--depth];
      uint32_t parent = (uint32_t)m->limbs[child].parent;
      // A parent with a higher index is placed too late for the same pass. With limb 0 under 2,
      // limb 1 a root and limb 2 under 1, the passes are 2, 1, 1 and the final order is 1, 2, 0.
      pass[child] = pass[parent] + (parent > child ? 1 : 0);
      walking[child] = 0;
    }
  }
  if (!error) {
    // Stable counting sort by pass.
    for (uint32_t i = 0; i < n; i++) per_pass[pass[i] + 1]++;
    // After this sum per_pass[p] is the number of limbs in earlier passes, which is the first
    // output slot of pass p. For passes 2, 1, 1 pass 1 starts at slot 0 and pass 2 at slot 2.
    for (uint32_t p = 1; p <= n + 1; p++) per_pass[p] += per_pass[p - 1];
    // Going up in index keeps a pass in index order. A parent sharing its child's pass has the
    // lower index, so it still comes first.
    for (uint32_t i = 0; i < n; i++) m->limb_order[per_pass[pass[i]]++] = (int32_t)i;
  }
  // Success and failure both end here; free accepts null, so a partly failed allocation needs no
  // separate path.
  free(pass);
  free(chain);
  free(walking);
  free(per_pass);
  return error;
}

// Computes the mesh's box by placing the limbs with the default draw parameters and transforming
// each vertex of the drawn ones. placed is scratch space with one entry per limb. When no vertex
// is drawn, the bounds keep the zeros from the mesh's calloc.
static void BindPoseBounds(HostMesh *m, HostMeshPlacement *placed) {
  HostMeshDrawParams params;
  host_mesh_draw_params_init(&params);
  params.mesh = m;
  host_mesh_place_limbs(&params, placed);
  bool any = false;
  for (uint32_t i = 0; i < m->limb_count; i++) {
    if (!host_mesh_placement_drawn(placed[i])) continue;
    const HostMeshDisplayList &dl = m->display_lists[placed[i].display_list];
    for (uint32_t t = dl.first; t < dl.first + dl.count; t++) {
      for (const HostMeshVertex &v : m->triangles[t].v) {
        float p[3];
        host_mesh_transform_point(placed[i].world, v.x, v.y, v.z, p);
        for (int k = 0; k < 3; k++) {
          // While any is false, the first vertex sets both bounds on all three axes; without that
          // the initial zeros would count as a point of the mesh. The flag therefore changes only
          // after the axis loop.
          if (!any || p[k] < m->bounds_min[k]) m->bounds_min[k] = p[k];
          if (!any || p[k] > m->bounds_max[k]) m->bounds_max[k] = p[k];
        }
        any = true;
      }
    }
  }
}

// Every check of the format, in order; the first failure's message or null.
static const char *Parse(HostMesh *m) {
  // The fixed header offsets below need at least kHostMeshHeaderSize bytes, which host_mesh_load
  // has made sure of.
  const uint8_t *b = m->blob;
  const uint64_t size = m->blob_size;
  if (memcmp(b, "N64MESHB", 8) != 0) return kMeshMagic;
  if (rtl_le32(b + 8) != kHostMeshVersion) return kMeshVersion;
  MeshHeader h;
  for (int i = 0; i < 6; i++) h.counts[i] = rtl_le32(b + 12 + 4 * i);
  h.scale = LeFloat(b + 36);
  for (int i = 0; i < 6; i++) h.table_offset[i] = rtl_le32(b + 40 + 4 * i);
  h.texel_offset = rtl_le32(b + 64);
  h.texel_size = rtl_le32(b + 68);
  h.pose_offset = rtl_le32(b + 72);
  h.pose_size = rtl_le32(b + 76);
  h.total = rtl_le32(b + 80);

  for (uint32_t c : h.counts)
    if (c > kHostMeshMaxCount) return kMeshCount;
  // The size must match exactly, so a blob with trailing bytes is refused as well as a truncated
  // one.
  if (h.total != size) return kMeshTotal;
  if (!Finite(h.scale) || !(h.scale > 0)) return kMeshScale;
  // Sums in 64 bits: in 32 a crafted offset wraps them back into the blob.
  for (int i = 0; i < 6; i++) {
    // Section offsets must be multiples of 4, even when the section is empty.
    if (h.table_offset[i] % 4) return kMeshBounds;
    if ((uint64_t)h.table_offset[i] + (uint64_t)h.counts[i] * kMeshRecordSizes[i] > size) return kMeshBounds;
  }
  for (uint32_t v : {h.texel_offset, h.texel_size, h.pose_offset, h.pose_size})
    if (v % 4) return kMeshBounds;
  if ((uint64_t)h.texel_offset + h.texel_size > size || (uint64_t)h.pose_offset + h.pose_size > size)
    return kMeshBounds;
  m->texture_count = h.counts[0];
  m->material_count = h.counts[1];
  m->triangle_count = h.counts[2];
  m->display_list_count = h.counts[3];
  m->limb_count = h.counts[4];
  m->pose_count = h.counts[5];
  m->model_scale = h.scale;
  // Textures and poses may be absent; a mesh without either still loads.
  if (!m->material_count || !m->triangle_count || !m->display_list_count || !m->limb_count) return kMeshEmpty;

  const uint32_t texel_count = h.texel_size / 4;
  // A pose section of 44 bytes has 11 words, of which 9 are kept.
  const uint32_t pose_words = h.pose_size / 4 / 3 * 3;  // whole triples only
  // The results are checked together after the last allocation. A null among them is harmless on
  // the way out, because host_mesh_load frees the mesh when Parse fails.
  m->textures = AllocArray<HostMeshTexture>(m->texture_count);
  m->materials = AllocArray<HostMeshMaterial>(m->material_count);
  m->triangles = AllocArray<HostMeshTriangle>(m->triangle_count);
  m->display_lists = AllocArray<HostMeshDisplayList>(m->display_list_count);
  m->limbs = AllocArray<HostMeshLimb>(m->limb_count);
  m->poses = AllocArray<HostMeshPose>(m->pose_count);
  m->limb_order = AllocArray<int32_t>(m->limb_count);
  m->texel_data = AllocArray<uint32_t>(texel_count);
  m->pose_data = AllocArray<float>(pose_words);
  m->texel_count = texel_count;
  m->pose_word_count = pose_words;
  if (!m->textures || !m->materials || !m->triangles || !m->display_lists || !m->limbs || !m->poses ||
      !m->limb_order || !m->texel_data || !m->pose_data)
    return kMeshMemory;
  // The texel and pose sections are converted to host byte order up front, so the pointers set
  // below refer to these copies and not to the blob.
  for (uint32_t i = 0; i < texel_count; i++) m->texel_data[i] = rtl_le32(b + h.texel_offset + 4 * (uint64_t)i);
  for (uint32_t i = 0; i < pose_words; i++) m->pose_data[i] = LeFloat(b + h.pose_offset + 4 * (uint64_t)i);

  for (uint32_t i = 0; i < m->texture_count; i++) {
    const uint8_t *r = b + h.table_offset[0] + (uint64_t)i * kHostMeshTextureRecord;
    HostMeshTexture &t = m->textures[i];
    t.width = rtl_le16(r);
    t.height = rtl_le16(r + 2);
    t.wrap_s = r[4];
    t.wrap_t = r[5];
    t.mask_s = r[6];
    t.mask_t = r[7];
    uint32_t first = rtl_le32(r + 8);
    // The largest mask, 10, gives a period of 1024 texels, the same as the largest side. A 32 x 32
    // texture starting at texel 1000 needs a texel count of at least 2024.
    if (t.width < 1 || t.width > kHostMeshMaxTextureSide || t.height < 1 || t.height > kHostMeshMaxTextureSide ||
        t.wrap_s > kHostMeshWrapClamp || t.wrap_t > kHostMeshWrapClamp || t.mask_s > 10 || t.mask_t > 10 ||
        (uint64_t)first + (uint64_t)t.width * t.height > texel_count)
      return kMeshTexture;
    t.texels = m->texel_data + first;
  }
  for (uint32_t i = 0; i < m->material_count; i++) {
    const uint8_t *r = b + h.table_offset[1] + (uint64_t)i * kHostMeshMaterialRecord;
    HostMeshMaterial &mat = m->materials[i];
    mat.flags = rtl_le32(r);
    mat.texture = (int32_t)rtl_le32(r + 4);
    memcpy(mat.colour0, r + 8, 4);
    memcpy(mat.colour1, r + 12, 4);
    // The count is widened to a signed 64-bit value; compared as unsigned, -1 would turn into a
    // huge index. A material may have no texture only when its textured flag is clear.
    if (mat.texture < -1 || mat.texture >= (int64_t)m->texture_count ||
        (mat.texture == -1 && (mat.flags & kHostMeshTextured)))
      return kMeshMaterial;
  }
  for (uint32_t i = 0; i < m->triangle_count; i++) {
    const uint8_t *r = b + h.table_offset[2] + (uint64_t)i * kHostMeshTriangleRecord;
    HostMeshTriangle &t = m->triangles[i];
    t.material = rtl_le32(r);
    // Checked before the vertices are read, so a bad material is reported ahead of a bad vertex in
    // the same triangle.
    if (t.material >= m->material_count) return kMeshTriangleMaterial;
    for (int k = 0; k < 3; k++) {
      ReadVertex(r + 4 + 28 * k, &t.v[k]);
      if (!VertexInRange(t.v[k])) return kMeshVertex;
    }
  }
  for (uint32_t i = 0; i < m->display_list_count; i++) {
    const uint8_t *r = b + h.table_offset[3] + (uint64_t)i * kHostMeshDisplayListRecord;
    HostMeshDisplayList &dl = m->display_lists[i];
    memcpy(dl.name, r, kHostMeshNameSize);
    // Forces a terminator, which cuts a name that fills all 32 bytes to 31 characters.
    dl.name[kHostMeshNameSize - 1] = 0;
    dl.first = rtl_le32(r + 32);
    dl.count = rtl_le32(r + 36);
    // The end may equal the triangle count, so an empty list can start just past the last
    // triangle. Once this holds, first + count cannot wrap in the 32-bit loops elsewhere.
    if ((uint64_t)dl.first + dl.count > m->triangle_count) return kMeshDisplayList;
  }
  for (uint32_t i = 0; i < m->limb_count; i++) {
    const uint8_t *r = b + h.table_offset[4] + (uint64_t)i * kHostMeshLimbRecord;
    HostMeshLimb &limb = m->limbs[i];
    limb.parent = (int32_t)rtl_le32(r);
    limb.display_list = (int32_t)rtl_le32(r + 4);
    bool finite = true;
    for (int k = 0; k < 3; k++) {
      limb.translation[k] = LeFloat(r + 8 + 4 * k);
      limb.rotation[k] = LeFloat(r + 20 + 4 * k);
      finite = finite && Finite(limb.translation[k]) && Finite(limb.rotation[k]);
    }
    // Only a limb that is its own parent is caught here; longer cycles need the whole table and
    // are left to OrderLimbs.
    if (limb.parent == (int64_t)i || limb.parent < -1 || limb.parent >= (int64_t)m->limb_count ||
        limb.display_list < -1 || limb.display_list >= (int64_t)m->display_list_count || !finite)
      return kMeshLimb;
  }
  if (const char *error = OrderLimbs(m)) return error;
  for (uint32_t i = 0; i < m->pose_count; i++) {
    const uint8_t *r = b + h.table_offset[5] + (uint64_t)i * kHostMeshPoseRecord;
    HostMeshPose &pose = m->poses[i];
    memcpy(pose.name, r, kHostMeshNameSize);
    pose.name[kHostMeshNameSize - 1] = 0;
    bool finite = true;
    for (int k = 0; k < 3; k++) {
      pose.values[k] = LeFloat(r + 32 + 4 * k);
      finite = finite && Finite(pose.values[k]);
    }
    pose.first = rtl_le32(r + 44);
    // A pose needs three words per limb, starting on a triple. With 2 limbs and 12 words, first
    // may be 0, 3 or 6, while 9 would run past the end.
    if (pose.first % 3 || (uint64_t)pose.first + 3 * (uint64_t)m->limb_count > pose_words || !finite)
      return kMeshPose;
    pose.rotations = m->pose_data + pose.first;
    for (uint32_t k = 0; k < 3 * m->limb_count; k++)
      if (!Finite(pose.rotations[k])) return kMeshPoseRotation;
  }
  HostMeshPlacement *placed = AllocArray<HostMeshPlacement>(m->limb_count);
  if (!placed) return kMeshMemory;
  BindPoseBounds(m, placed);
  free(placed);
  return nullptr;
}

HostMesh *host_mesh_load(const void *blob, size_t size, const char **error) {
  const char *ignored;
  // Gives the function somewhere to write when the caller passes no error pointer, so the later
  // assignments need no test.
  if (!error) error = &ignored;
  if (!blob || size < kHostMeshHeaderSize || size > kHostMeshMaxBlob) {
    *error = kMeshSize;
    return nullptr;
  }
  // Zeroed memory lets host_mesh_free run on a mesh that Parse left half built.
  HostMesh *m = (HostMesh *)calloc(1, sizeof(HostMesh));
  if (m) m->blob = (uint8_t *)malloc(size);
  if (!m || !m->blob) {
    free(m);
    *error = kMeshMemory;
    return nullptr;
  }
  // Checked and read from our own copy only, so the caller cannot change
  // bytes between the checks and their use.
  memcpy(m->blob, blob, size);
  m->blob_size = size;
  if (const char *message = Parse(m)) {
    // The message is a static string, so it stays valid after the mesh is gone.
    host_mesh_free(m);
    *error = message;
    return nullptr;
  }
  *error = nullptr;
  return m;
}

// Texture texels and pose rotations point into texel_data and pose_data, so they are not freed one
// by one and must not be used after this call.
void host_mesh_free(HostMesh *mesh) {
  if (!mesh) return;
  free(mesh->textures);
  free(mesh->materials);
  free(mesh->triangles);
  free(mesh->display_lists);
  free(mesh->limbs);
  free(mesh->poses);
  free(mesh->limb_order);
  free(mesh->blob);
  free(mesh->texel_data);
  free(mesh->pose_data);
  free(mesh);
}

int host_mesh_find_display_list(const HostMesh *mesh, const char *name) {
  if (!mesh || !name) return -1;
  // The loader accepts repeated names, in which case the lowest index wins.
  for (uint32_t i = 0; i < mesh->display_list_count; i++)
    if (strncmp(mesh->display_lists[i].name, name, kHostMeshNameSize) == 0) return (int)i;
  return -1;
}

int host_mesh_find_pose(const HostMesh *mesh, const char *name) {
  if (!mesh || !name) return -1;
  for (uint32_t i = 0; i < mesh->pose_count; i++)
    if (strncmp(mesh->poses[i].name, name, kHostMeshNameSize) == 0) return (int)i;
  return -1;
}

// Works on the vertices as stored, with no limb transform, unlike the mesh's own bounds. Either
// output may be null, and neither is written when the result is false.
bool host_mesh_display_list_bounds(const HostMesh *mesh, int index, float out_min[3], float out_max[3]) {
  if (!mesh || index < 0 || (uint32_t)index >= mesh->display_list_count) return false;
  const HostMeshDisplayList &dl = mesh->display_lists[index];
  // This test must come before the first vertex is read, because an empty list may have first
  // equal to the triangle count.
  if (!dl.count) return false;
  const HostMeshVertex &v0 = mesh->triangles[dl.first].v[0];
  float lo[3] = {v0.x, v0.y, v0.z}, hi[3] = {v0.x, v0.y, v0.z};
  for (uint32_t t = dl.first; t < dl.first + dl.count; t++) {
    for (const HostMeshVertex &v : mesh->triangles[t].v) {
      const float p[3] = {v.x, v.y, v.z};
      for (int k = 0; k < 3; k++) {
        lo[k] = p[k] < lo[k] ? p[k] : lo[k];
        hi[k] = p[k] > hi[k] ? p[k] : hi[k];
      }
    }
  }
  if (out_min) memcpy(out_min, lo, sizeof(lo));
  if (out_max) memcpy(out_max, hi, sizeof(hi));
  return true;
}
