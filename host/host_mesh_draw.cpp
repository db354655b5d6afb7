// Software renderer of loaded meshes: limb placement, vertex lighting, near
// clipping, perspective-correct rasterisation into a supersampled buffer over
// the mesh's screen box, and a coverage-weighted resolve into the frame.
// Buffers live for one draw; nothing is kept between calls.
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "host/host_mesh.h"
#include "host/host_mesh_internal.h"

// Each draw goes over the display lists twice with the same limb matrices. The first pass only
// projects vertices, to find the screen box that sizes the sample buffers; the second shades,
// clips, projects and rasterises the triangles into those buffers. The resolve then averages the
// samples of each pixel and mixes the result into the target. DrawContext carries the box, the
// buffers and the counters between these steps, so the box must be set and the depth cleared
// before any triangle is rasterised. Limbs go in index order and attachments after them, which
// matters for blended materials.
static constexpr float kDegreesToRadians = 0.017453292f;
// Lower bound for the near distance, which keeps 1 / z finite once triangles are clipped.
static constexpr float kMinNear = 0.001f;
static constexpr int kMaxSupersampling = 4;

// The zeroed rest is not enough to draw: the caller must still set the mesh, the target with its
// size and pitch, and the projection callback, or host_mesh_draw returns 0. The zero scissor size
// stands for the whole target.
void host_mesh_draw_params_init(HostMeshDrawParams *params) {
  if (!params) return;
  memset(params, 0, sizeof(*params));
  params->pose = -1;
  params->root[0] = params->root[5] = params->root[10] = 1;
  params->near_distance = 1;
  params->supersampling = 1;
  // The light vector points from the surface towards the light. View z grows away from the eye, so
  // -1 lights the surfaces that face the viewer.
  params->light_direction[2] = -1;
  // Ambient 1 with diffuse 0 gives lit vertices the full level 1 whatever their normal.
  params->ambient = 1;
  params->diffuse = 0;
  for (float &t : params->tint) t = 1;
}

// The scale applies to the rotation part only; the translation is copied unscaled. The result must
// not overlap the rotation, whose later rows are read after the first row of the result is
// written.
void host_mesh_matrix_compose(float out[12], const float rotation[9], const float *translation, float scale) {
  if (!out || !rotation) return;
  for (int r = 0; r < 3; r++) {
    for (int c = 0; c < 3; c++) out[4 * r + c] = rotation[3 * r + c] * scale;
    out[4 * r + 3] = translation ? translation[r] : 0;
  }
}

void host_mesh_matrix_multiply(float out[12], const float a[12], const float b[12]) {
  float r[12];
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 4; j++) {
      float v = a[4 * i] * b[j] + a[4 * i + 1] * b[4 + j] + a[4 * i + 2] * b[8 + j];
      // The implied last row of b is (0, 0, 0, 1), so only the fourth column picks up the
      // translation of a.
      r[4 * i + j] = j == 3 ? v + a[4 * i + 3] : v;
    }
  }
  // The product is built in a local array first, so the output may be the same array as either
  // input.
  memcpy(out, r, sizeof(r));
}

// T(translation) Rz(rz) Ry(ry) Rx(rx), angles in degrees.
static void LocalMatrix(const float t[3], const float rotation[3], float out[12]) {
  float cx = cosf(rotation[0] * kDegreesToRadians), sx = sinf(rotation[0] * kDegreesToRadians);
  float cy = cosf(rotation[1] * kDegreesToRadians), sy = sinf(rotation[1] * kDegreesToRadians);
  float cz = cosf(rotation[2] * kDegreesToRadians), sz = sinf(rotation[2] * kDegreesToRadians);
  const float rx[12] = {1, 0, 0, 0, 0, cx, -sx, 0, 0, sx, cx, 0};
  const float ry[12] = {cy, 0, sy, 0, 0, 1, 0, 0, -sy, 0, cy, 0};
  // The translation sits in the leftmost factor, so the limb's own rotation does not turn it.
  const float rz[12] = {cz, -sz, 0, t[0], sz, cz, 0, t[1], 0, 0, 1, t[2]};
  float zy[12];
  host_mesh_matrix_multiply(zy, rz, ry);
  host_mesh_matrix_multiply(out, zy, rx);
}

// The order in limb_order must list a parent before its children, as a child reads its parent's
// finished matrix from the output. The mesh pointer is not checked here.
void host_mesh_place_limbs(const HostMeshDrawParams *params, HostMeshPlacement *out) {
  const HostMesh *m = params->mesh;
  // A pose index of -1 or past the end selects the bind rotations. A pose is read at 3 * limb, so
  // it needs a triple for every limb.
  const float *pose = params->pose >= 0 && (uint32_t)params->pose < m->pose_count ? m->poses[params->pose].rotations
                                                                                 : nullptr;
  for (uint32_t k = 0; k < m->limb_count; k++) {
    int32_t i = m->limb_order[k];
    const HostMeshLimb &limb = m->limbs[i];
    // Working copies: the callback may change the translation and rotation for this draw without
    // touching the mesh.
    float t[3], r[3];
    memcpy(t, limb.translation, sizeof(t));
    memcpy(r, pose ? pose + 3 * (size_t)i : limb.rotation, sizeof(r));
    int32_t dl = limb.display_list;
    int visible = 1;
    // A callback result of 0 hides only this limb's own display list. The matrix is still computed
    // below, so the children keep their place and stay visible.
    if (params->limb_callback) visible = params->limb_callback(params->limb_user, i, &dl, t, r) != 0;
    // The callback may have stored any index; one out of range becomes -1, so that later passes
    // can index the display lists without checking again.
    if (dl < -1 || dl >= (int64_t)m->display_list_count) dl = -1;
    float local[12];
    LocalMatrix(t, r, local);
    host_mesh_matrix_multiply(out[i].world, limb.parent >= 0 ? out[limb.parent].world : params->root, local);
    out[i].display_list = dl;
    out[i].visible = visible;
  }
}

// Places all limbs to find one, so the limb callback runs for each of them. The origin is the
// fourth column of the world matrix, in the space the root maps to. Null outputs are skipped, and
// on failure none is written.
bool host_mesh_limb_origin(const HostMeshDrawParams *params, int limb, float *x, float *y, float *z) {
  if (!params || !params->mesh || limb < 0 || (uint32_t)limb >= params->mesh->limb_count) return false;
  HostMeshPlacement *placed = (HostMeshPlacement *)calloc(params->mesh->limb_count, sizeof(HostMeshPlacement));
  if (!placed) return false;
  host_mesh_place_limbs(params, placed);
  const float *w = placed[limb].world;
  if (x) *x = w[3];
  if (y) *y = w[7];
  if (z) *z = w[11];
  free(placed);
  return true;
}

namespace {

// A vertex in view space with its attributes: s, t, R, G, B, A.
struct ViewVertex {
  float x, y, z;
  float attr[6];
};

// A vertex in sample coordinates; attributes multiplied by q = 1 / z.
struct SampleVertex {
  double x, y;
  // Attributes divided by z, and 1 / z itself, vary linearly across the screen, while the plain
  // attributes do not. Interpolating these and dividing by the interpolated q gives the
  // perspective-correct value.
  double q;
  double attr[6];
};

// Counted in 64 bits and clamped to 32 only in PutStats. The box is inclusive and starts inverted,
// so min above max means that no pixel was written.
struct Counters {
  int64_t limbs_drawn, submitted, rasterised, pixels;
  int64_t min_x, min_y, max_x, max_y;
};

struct DrawContext {
  const HostMeshDrawParams *params;
  const HostMesh *mesh;
  float light[3];
  float near_distance;
  int ss;          // samples per pixel side
  int64_t x0, y0;  // frame position of the sample buffer
  int64_t width, height;  // sample buffer size in samples
  float *depth;
  // Alpha in the top byte, then R, G, B. The alpha is the weight of the sample in the resolve, not
  // a finished frame alpha.
  uint32_t *colour;
  // Nonzero once a colour was stored; it decides whether a blended sample mixes with the buffer or
  // starts it.
  uint8_t *covered;
  Counters *counters;
};

}  // namespace

// 0..1; NaN gives 0.
static inline float Unit(float v) { return v > 0 ? (v < 1 ? v : 1) : 0; }
static inline uint32_t ToByte(float v) { return (uint32_t)(Unit(v) * 255.0f + 0.5f); }

// Floor of v as an index, held to +-2^40 (NaN gives 0).
static inline int64_t FloorIndex(double v) {
  // The limit of 2^40 keeps the conversion to an integer defined and leaves room for the additions
  // and doublings in the texel arithmetic.
  constexpr double kLimit = 1099511627776.0;
  // The comparison is negated so that NaN lands here too.
  if (!(v > -kLimit)) return v != v ? 0 : -(int64_t)kLimit;
  if (!(v < kLimit)) return (int64_t)kLimit;
  int64_t i = (int64_t)v;  // toward zero
  // Truncation rounds negative values up, so -0.25 becomes 0 and is corrected to -1, while -2.0
  // stays -2.
  return (double)i > v ? i - 1 : i;
}

// Texel coordinate i along a side of the given size.
static inline int64_t WrapTexel(int64_t i, int size, int mask, int mode) {
  // A nonzero mask sets the repeat period to 2^mask, which may differ from the side; a mask of 0
  // repeats at the side itself. Clamping ignores the mask.
  int64_t period = mask ? (int64_t)1 << mask : size;
  if (mode == kHostMeshWrapClamp) return i < 0 ? 0 : i >= size ? size - 1 : i;
  if (i < 0 || i >= period) {
    const bool pow2 = (period & (period - 1)) == 0;  // masks and most sides: no division
    if (mode == kHostMeshWrapMirror) {
      // Mirroring repeats over twice the period. With period 4, index 5 gives r = 5 and then 8 - 1
      // - 5 = 2, and index -1 gives r = 7 and then 0. The division form adds the double period
      // because % keeps the sign of a negative index.
      int64_t r = pow2 ? i & (2 * period - 1) : ((i % (2 * period)) + 2 * period) % (2 * period);
      i = r < period ? r : 2 * period - 1 - r;
    } else {
      i = pow2 ? i & (period - 1) : ((i % period) + period) % period;
    }
  }
  // A period longer than the side repeats the last texel: side 48 with mask 6 has period 64, so
  // index 50 reads texel 47.
  return i < size ? i : size - 1;
}

static inline uint32_t Texel(const HostMeshTexture &t, int64_t i, int64_t j) {
  int64_t x = WrapTexel(i, t.width, t.mask_s, t.wrap_s);
  int64_t y = WrapTexel(j, t.height, t.mask_t, t.wrap_t);
  return t.texels[(size_t)y * t.width + (size_t)x];
}

// Base colour R, G, B, A (0..1) of the texture at (s, t).
static void SampleTexture(const HostMeshTexture &tex, bool bilinear, double s, double t, float out[4]) {
  // Shifts that take R, G, B, A out of a texel word with alpha in the top byte.
  static const int kShift[4] = {16, 8, 0, 24};
  if (!bilinear) {
    uint32_t c = Texel(tex, FloorIndex(s), FloorIndex(t));
    for (int k = 0; k < 4; k++) out[k] = (float)((c >> kShift[k]) & 255) / 255.0f;
    return;
  }
  // Texel centres lie at half units. s = 2.5 gives u = 2 and a weight of 0, so texel 2 alone; s =
  // 3 gives u = 2.5, an even mix of texels 2 and 3. The neighbours are wrapped one by one, so
  // filtering also works across a repeat.
  double u = s - 0.5, v = t - 0.5;
  int64_t i0 = FloorIndex(u), j0 = FloorIndex(v);
  float fx = (float)(u - (double)i0), fy = (float)(v - (double)j0);
  uint32_t c00 = Texel(tex, i0, j0), c10 = Texel(tex, i0 + 1, j0);
  uint32_t c01 = Texel(tex, i0, j0 + 1), c11 = Texel(tex, i0 + 1, j0 + 1);
  for (int k = 0; k < 4; k++) {
    float a = (float)((c00 >> kShift[k]) & 255), b = (float)((c10 >> kShift[k]) & 255);
    float c = (float)((c01 >> kShift[k]) & 255), d = (float)((c11 >> kShift[k]) & 255);
    float top = a + (b - a) * fx, bottom = c + (d - c) * fx;
    out[k] = (top + (bottom - top) * fy) / 255.0f;
  }
}

static void Rasterise(DrawContext &c, const HostMeshMaterial &mat, const HostMeshTexture *tex, const float tint[4],
                      SampleVertex p0, SampleVertex p1, SampleVertex p2) {
  // Twice the signed area. Zero would divide by nothing, and a non-finite value means a corner did
  // not project; both drop the triangle before any coordinate is turned into an index.
  double area = (p1.x - p0.x) * (p2.y - p0.y) - (p2.x - p0.x) * (p1.y - p0.y);
  if (area == 0 || !std::isfinite(area)) return;
  // Must be decided before the swap below, which makes the area positive. With y down, (0,0),
  // (0,1), (1,0) has area -1 and faces the viewer unless flip_winding is set.
  bool facing = (area < 0) != (c.params->flip_winding != 0);
  if ((mat.flags & kHostMeshCullFalse) && !facing) return;
  if ((mat.flags & kHostMeshCullTrue) && facing) return;
  // After the swap the three edge values are positive inside for either winding.
  if (area < 0) {
    SampleVertex swap = p1;
    p1 = p2;
    p2 = swap;
    area = -area;
  }
  // The triangle may reach past the sample buffer, so its bounds are cut to it; a triangle
  // entirely outside leaves an empty range and is not counted as rasterised.
  double lo_x = std::fmax(0.0, std::floor(std::fmin(p0.x, std::fmin(p1.x, p2.x))));
  double hi_x = std::fmin((double)(c.width - 1), std::ceil(std::fmax(p0.x, std::fmax(p1.x, p2.x))));
  double lo_y = std::fmax(0.0, std::floor(std::fmin(p0.y, std::fmin(p1.y, p2.y))));
  double hi_y = std::fmin((double)(c.height - 1), std::ceil(std::fmax(p0.y, std::fmax(p1.y, p2.y))));
  if (!(lo_x <= hi_x && lo_y <= hi_y)) return;
  c.counters->rasterised++;
  const double inv_area = 1 / area;

  const uint32_t flags = mat.flags;
  const bool blend = flags & kHostMeshAlphaBlend, additive = flags & kHostMeshAdditive;
  float c0[4], c1[4];
  for (int k = 0; k < 4; k++) c0[k] = mat.colour0[k] / 255.0f, c1[k] = mat.colour1[k] / 255.0f;

  for (int64_t py = (int64_t)lo_y; py <= (int64_t)hi_y; py++) {
    for (int64_t px = (int64_t)lo_x; px <= (int64_t)hi_x; px++) {
      double cx = px + 0.5, cy = py + 0.5;
      // Each edge value belongs to the corner opposite that edge and equals the full area at that
      // corner. The three add up to the area, so the weights below add up to 1.
      double e0 = (cy - p1.y) * (p2.x - p1.x) - (cx - p1.x) * (p2.y - p1.y);
      double e1 = (cy - p2.y) * (p0.x - p2.x) - (cx - p2.x) * (p0.y - p2.y);
      double e2 = (cy - p0.y) * (p1.x - p0.x) - (cx - p0.x) * (p1.y - p0.y);
      if (e0 < 0 || e1 < 0 || e2 < 0) continue;
      double l0 = e0 * inv_area, l1 = e1 * inv_area, l2 = e2 * inv_area;
      double q = l0 * p0.q + l1 * p1.q + l2 * p2.q;
      if (!(q > 0)) continue;
      // Halfway on screen between z = 1 and z = 3, q is (1 + 1/3) / 2 = 2/3 and z is 1.5, not 2.
      double zd = 1 / q;
      float z = (float)zd;
      size_t idx = (size_t)py * (size_t)c.width + (size_t)px;
      // Equal depth passes, so a later surface at the same depth draws over an earlier one. The
      // negated form rejects NaN.
      if (!(flags & kHostMeshNoDepthTest) && !(z <= c.depth[idx])) continue;
      float attr[6];
      for (int k = 0; k < 6; k++) attr[k] = (float)((l0 * p0.attr[k] + l1 * p1.attr[k] + l2 * p2.attr[k]) * zd);

      float rgba[4] = {1, 1, 1, 1};
      if (tex) SampleTexture(*tex, flags & kHostMeshBilinear, attr[0], attr[1], rgba);
      if (flags & kHostMeshVertexColour)
        for (int k = 0; k < 4; k++) rgba[k] *= attr[2 + k];
      if (flags & kHostMeshCombine) {
        // The shade so far picks a point between the two material colours: 0 gives colour1 and 1
        // gives colour0. This takes the place of the separate colour multiplications.
        for (int k = 0; k < 3; k++) rgba[k] = c1[k] + (c0[k] - c1[k]) * rgba[k];
      } else {
        if (flags & kHostMeshColour0Rgb)
          for (int k = 0; k < 3; k++) rgba[k] *= c0[k];
        if (flags & kHostMeshColour1Rgb)
          for (int k = 0; k < 3; k++) rgba[k] *= c1[k];
      }
      if (flags & kHostMeshColour0Alpha) rgba[3] *= c0[3];
      if (flags & kHostMeshColour1Alpha) rgba[3] *= c1[3];
      for (int k = 0; k < 4; k++) rgba[k] *= tint[k];
      float alpha = Unit(rgba[3]);
      // Leaving here skips the depth write as well, so cut-out holes do not hide what is drawn
      // behind them later.
      if ((flags & kHostMeshAlphaTest) && alpha < 0.5f) continue;
      if (!blend && !additive && alpha == 0) continue;
      for (int k = 0; k < 3; k++) rgba[k] = Unit(rgba[k]);

      uint32_t stored = c.colour[idx];
      float old[3] = {((stored >> 16) & 255) / 255.0f, ((stored >> 8) & 255) / 255.0f, (stored & 255) / 255.0f};
      uint32_t out_alpha = 255;
      bool write = true;
      if (additive && c.covered[idx]) {
        for (int k = 0; k < 3; k++) rgba[k] = Unit(rgba[k] * alpha + old[k]);
      } else if (blend && c.covered[idx]) {
        for (int k = 0; k < 3; k++) rgba[k] = old[k] + (rgba[k] - old[k]) * alpha;
      } else if (blend || additive) {
        // The first translucent sample has nothing in the buffer to mix with. It keeps its plain
        // colour and stores its alpha, and the resolve mixes it with the frame. An alpha that
        // rounds to 0 stores no colour and leaves the sample uncovered.
        out_alpha = (uint32_t)(alpha * 255.0f + 0.5f);
        write = out_alpha != 0;
      }
      if (write) {
        c.colour[idx] = out_alpha << 24 | ToByte(rgba[0]) << 16 | ToByte(rgba[1]) << 8 | ToByte(rgba[2]);
        c.covered[idx] = 1;
      }
      if (!(flags & kHostMeshNoDepthWrite)) c.depth[idx] = z;
    }
  }
}

// Shades a vertex with the world matrix w (view position, s, t, colour).
static ViewVertex Shade(const DrawContext &c, const float w[12], const HostMeshVertex &v, uint32_t flags) {
  ViewVertex out;
  float p[3];
  host_mesh_transform_point(w, v.x, v.y, v.z, p);
  out.x = p[0], out.y = p[1], out.z = p[2];
  out.attr[0] = v.s;
  out.attr[1] = v.t;
  if (flags & kHostMeshLit) {
    float n[3] = {v.normal[0] / 127.0f, v.normal[1] / 127.0f, v.normal[2] / 127.0f};
    float wn[3];
    // Only the 3 x 3 part applies to a normal. Dividing by the length afterwards removes a uniform
    // scale in the matrix; a normal of almost no length gets ambient light only.
    for (int r = 0; r < 3; r++) wn[r] = w[4 * r] * n[0] + w[4 * r + 1] * n[1] + w[4 * r + 2] * n[2];
    float len = sqrtf(wn[0] * wn[0] + wn[1] * wn[1] + wn[2] * wn[2]);
    float d = len > 1e-6f ? (wn[0] * c.light[0] + wn[1] * c.light[1] + wn[2] * c.light[2]) / len : 0;
    d = d > 0 ? d : 0;
    float level = Unit(d * c.params->diffuse + c.params->ambient);
    // The light level replaces the vertex's R, G and B; its alpha is used either way.
    out.attr[2] = out.attr[3] = out.attr[4] = level;
  } else {
    for (int k = 0; k < 3; k++) out.attr[2 + k] = v.colour[k] / 255.0f;
  }
  out.attr[5] = v.colour[3] / 255.0f;
  return out;
}

// Sutherland-Hodgman against z >= near over the edges in order; the number
// of vertices kept (0, 3 or 4).
static int ClipNear(const ViewVertex in[3], float near_distance, ViewVertex out[4]) {
  int n = 0;
  for (int i = 0; i < 3; i++) {
    const ViewVertex &a = in[i], &b = in[(i + 1) % 3];
    bool a_in = a.z >= near_distance, b_in = b.z >= near_distance;
    // With only the third corner outside, the output is the first, the second, the cut on the
    // second edge and the cut on the third edge: four corners in the original winding. With two
    // corners outside it is a smaller triangle.
    if (a_in) out[n++] = a;
    if (a_in != b_in) {
      // One end is inside and the other is not, so the two depths differ and the divisor is not 0.
      // The cut is made before projection, where attributes are still linear.
      float t = (near_distance - a.z) / (b.z - a.z);
      ViewVertex &v = out[n++];
      v.x = a.x + (b.x - a.x) * t;
      v.y = a.y + (b.y - a.y) * t;
      v.z = a.z + (b.z - a.z) * t;
      for (int k = 0; k < 6; k++) v.attr[k] = a.attr[k] + (b.attr[k] - a.attr[k]) * t;
    }
  }
  return n < 3 ? 0 : n;
}

static void DrawDisplayList(DrawContext &c, const float w[12], int32_t index, const float tint[4]) {
  const HostMesh *m = c.mesh;
  const HostMeshDisplayList &dl = m->display_lists[index];
  const HostMeshDrawParams *p = c.params;
  for (uint32_t t = dl.first; t < dl.first + dl.count; t++) {
    const HostMeshTriangle &tri = m->triangles[t];
    const HostMeshMaterial &mat = m->materials[tri.material];
    const HostMeshTexture *tex =
        (mat.flags & kHostMeshTextured) && mat.texture >= 0 ? &m->textures[mat.texture] : nullptr;
    ViewVertex shaded[3], clipped[4];
    for (int k = 0; k < 3; k++) shaded[k] = Shade(c, w, tri.v[k], mat.flags);
    int n = ClipNear(shaded, c.near_distance, clipped);
    if (!n) continue;
    SampleVertex sv[4];
    for (int k = 0; k < n; k++) {
      // If the callback stores nothing, NaN stays in place and Rasterise drops the triangle
      // through its area test.
      float sx = NAN, sy = NAN;
      p->project(p->project_user, &sx, &sy, clipped[k].x, clipped[k].y, clipped[k].z);
      // From frame position to sample position: with the box at 100 and 2 samples per side, 103.25
      // becomes 6.5, the centre of sample 6.
      sv[k].x = ((double)sx - (double)c.x0) * c.ss;
      sv[k].y = ((double)sy - (double)c.y0) * c.ss;
      sv[k].q = 1.0 / clipped[k].z;
      for (int a = 0; a < 6; a++) sv[k].attr[a] = clipped[k].attr[a] * sv[k].q;
    }
    Rasterise(c, mat, tex, tint, sv[0], sv[1], sv[2]);
    // A clipped quad is convex, so a fan from its first corner covers it. It can count as two
    // rasterised triangles though it was submitted as one.
    if (n == 4) Rasterise(c, mat, tex, tint, sv[0], sv[2], sv[3]);
  }
}

// Widens the screen box by the display list's vertices under w.
static void ExtendBox(const DrawContext &c, const float w[12], int32_t index, double box[4]) {
  const HostMesh *m = c.mesh;
  const HostMeshDisplayList &dl = m->display_lists[index];
  for (uint32_t t = dl.first; t < dl.first + dl.count; t++) {
    for (const HostMeshVertex &v : m->triangles[t].v) {
      float p[3];
      host_mesh_transform_point(w, v.x, v.y, v.z, p);
      float sx = NAN, sy = NAN;
      // This pass does not clip. A vertex in front of the near plane is projected as if it lay on
      // it, so the callback gets no zero or negative depth.
      c.params->project(c.params->project_user, &sx, &sy, p[0], p[1], p[2] > c.near_distance ? p[2] : c.near_distance);
      // Skipped vertices leave the box alone; if all are skipped it stays infinite and
      // host_mesh_draw stops there.
      if (!std::isfinite(sx) || !std::isfinite(sy)) continue;
      box[0] = std::fmin(box[0], sx);
      box[1] = std::fmin(box[1], sy);
      box[2] = std::fmax(box[2], sx);
      box[3] = std::fmax(box[3], sy);
    }
  }
}

static void PutStats(HostMeshDrawStats *stats, const Counters &k) {
  auto clamp32 = [](int64_t v) { return (int32_t)(v > INT32_MAX ? INT32_MAX : v < INT32_MIN ? INT32_MIN : v); };
  stats->limbs_drawn = clamp32(k.limbs_drawn);
  stats->triangles_submitted = clamp32(k.submitted);
  stats->triangles_rasterised = clamp32(k.rasterised);
  stats->pixels_written = clamp32(k.pixels);
  stats->min_x = clamp32(k.min_x);
  stats->min_y = clamp32(k.min_y);
  stats->max_x = clamp32(k.max_x);
  stats->max_y = clamp32(k.max_y);
}

// Blends the samples of every pixel of the box into the frame; the pixels written.
static void Resolve(DrawContext &c, int64_t x1, int64_t y1) {
  const HostMeshDrawParams *p = c.params;
  const int s = c.ss;
  const double samples = (double)s * s;
  for (int64_t y = c.y0; y < y1; y++) {
    uint8_t *row = (uint8_t *)p->target + (size_t)y * p->target_pitch;
    for (int64_t x = c.x0; x < x1; x++) {
      double sum_a = 0, sum[3] = {0, 0, 0};
      bool any = false;
      for (int sy = 0; sy < s; sy++) {
        size_t base = (size_t)((y - c.y0) * s + sy) * (size_t)c.width + (size_t)((x - c.x0) * s);
        for (int sx = 0; sx < s; sx++) {
          if (!c.covered[base + sx]) continue;
          uint32_t col = c.colour[base + sx];
          double a = (col >> 24) / 255.0;
          any = true;
          sum_a += a;
          // Colours are summed weighted by alpha, so faint samples count for less and uncovered
          // ones do not darken the average.
          sum[0] += a * ((col >> 16) & 255) / 255.0;
          sum[1] += a * ((col >> 8) & 255) / 255.0;
          sum[2] += a * (col & 255) / 255.0;
        }
      }
      if (!any || sum_a <= 0) continue;
      // Coverage and alpha in one weight: two opaque samples out of four give 0.5.
      double w = sum_a / samples;
      uint32_t old;
      // Copied through memcpy because the pitch need not keep rows aligned to 4 bytes.
      memcpy(&old, row + 4 * (size_t)x, 4);
      uint32_t out = 0xff000000u;
      for (int k = 0; k < 3; k++) {
        double avg = sum[k] / sum_a;
        double before = ((old >> (16 - 8 * k)) & 255) / 255.0;
        // With fill_empty, a frame pixel that is still 0 takes the average colour at full strength
        // instead of a mix with black.
        double v = p->fill_empty && old == 0 ? avg : (avg - before) * w + before;
        out |= (uint32_t)(v * 255 + 0.5) << (16 - 8 * k);
      }
      // Such a pixel is filled only from half coverage up: at 2 samples per side, one opaque
      // sample (0.25) leaves it 0 and two (0.5) fill it.
      if (p->fill_empty && old == 0 && w < 0.5) continue;
      memcpy(row + 4 * (size_t)x, &out, 4);
      Counters &k = *c.counters;
      k.pixels++;
      k.min_x = x < k.min_x ? x : k.min_x;
      k.min_y = y < k.min_y ? y : k.min_y;
      k.max_x = x > k.max_x ? x : k.max_x;
      k.max_y = y > k.max_y ? y : k.max_y;
    }
  }
}

// Returns the number of pixels written, 0 on bad arguments or failure too. Bad arguments return
// before the statistics are touched; every later exit leaves them set.
int host_mesh_draw(const HostMeshDrawParams *params) {
  if (!params || !params->mesh || !params->target || !params->project || params->target_width < 1 ||
      params->target_height < 1 || params->target_pitch < 4 * (uint64_t)params->target_width)
    return 0;
  HostMeshDrawStats local_stats;
  HostMeshDrawStats *stats = params->stats ? params->stats : &local_stats;
  Counters counters = {0, 0, 0, 0, INT32_MAX, INT32_MAX, INT32_MIN, INT32_MIN};
  PutStats(stats, counters);
  const HostMesh *m = params->mesh;

  DrawContext c = {};
  c.params = params;
  c.mesh = m;
  c.counters = &counters;
  c.ss = params->supersampling < 1 ? 1 : params->supersampling > kMaxSupersampling ? kMaxSupersampling
                                                                                   : params->supersampling;
  // Written so that NaN also falls back to the minimum.
  c.near_distance = params->near_distance >= kMinNear ? params->near_distance : kMinNear;
  memcpy(c.light, params->light_direction, sizeof(c.light));
  float len = sqrtf(c.light[0] * c.light[0] + c.light[1] * c.light[1] + c.light[2] * c.light[2]);
  if (len > 1e-6f)
    for (float &l : c.light) l /= len;

  int64_t clip[4] = {0, 0, params->target_width, params->target_height};
  // The scissor counts only when both sides are at least 1, and it is cut to the target. Its far
  // edges are added in 64 bits so that a large position cannot overflow.
  if (params->scissor_width >= 1 && params->scissor_height >= 1) {
    clip[0] = params->scissor_x > 0 ? params->scissor_x : 0;
    clip[1] = params->scissor_y > 0 ? params->scissor_y : 0;
    int64_t right = (int64_t)params->scissor_x + params->scissor_width;
    int64_t bottom = (int64_t)params->scissor_y + params->scissor_height;
    clip[2] = right < clip[2] ? right : clip[2];
    clip[3] = bottom < clip[3] ? bottom : clip[3];
  }
  if (clip[0] >= clip[2] || clip[1] >= clip[3]) return 0;

  HostMeshPlacement *placed = (HostMeshPlacement *)calloc(m->limb_count, sizeof(HostMeshPlacement));
  if (!placed) return 0;
  // Placed once and used by both passes, so the limb callback runs once per limb and the box
  // matches what is drawn.
  host_mesh_place_limbs(params, placed);
  const int attachments = params->attachments ? (params->attachment_count < 0 ? 0
                                                 : params->attachment_count > kHostMeshMaxAttachments
                                                     ? kHostMeshMaxAttachments
                                                     : params->attachment_count)
                                              : 0;
  // Attachment indices come straight from the caller, so both passes apply this same test before
  // indexing the display lists.
  auto attachment_drawn = [&](int i) {
    int32_t dl = params->attachments[i].display_list;
    return dl >= 0 && (uint32_t)dl < m->display_list_count;
  };

  double box[4] = {INFINITY, INFINITY, -INFINITY, -INFINITY};
  for (uint32_t i = 0; i < m->limb_count; i++) {
    if (!host_mesh_placement_drawn(placed[i])) continue;
    ExtendBox(c, placed[i].world, placed[i].display_list, box);
    counters.submitted += m->display_lists[placed[i].display_list].count;
  }
  for (int i = 0; i < attachments; i++) {
    if (!attachment_drawn(i)) continue;
    ExtendBox(c, params->attachments[i].matrix, params->attachments[i].display_list, box);
    counters.submitted += m->display_lists[params->attachments[i].display_list].count;
  }
  // Rounded outwards with a margin and an exclusive far edge: a box from 10.3 to 20.6 becomes 9 to
  // 23 before the clip rectangle cuts it.
  double x0 = std::fmax((double)clip[0], std::floor(box[0]) - 1);
  double x1 = std::fmin((double)clip[2], std::ceil(box[2]) + 2);
  double y0 = std::fmax((double)clip[1], std::floor(box[1]) - 1);
  double y1 = std::fmin((double)clip[3], std::ceil(box[3]) + 2);
  bool finite = std::isfinite(box[0]) && std::isfinite(box[1]) && std::isfinite(box[2]) && std::isfinite(box[3]);
  // The submitted count is still reported when nothing lands on screen.
  if (!counters.submitted || !finite || !(x0 < x1) || !(y0 < y1)) {
    free(placed);
    PutStats(stats, counters);
    return 0;
  }
  c.x0 = (int64_t)x0;
  c.y0 = (int64_t)y0;
  c.width = ((int64_t)x1 - c.x0) * c.ss;
  c.height = ((int64_t)y1 - c.y0) * c.ss;
  // One block for the three buffers: depth, colour, coverage. (One large
  // block is also kept by the allocator between draws instead of being
  // returned and faulted in again each time.)
  size_t count = (size_t)c.width * (size_t)c.height;
  // Nine bytes per sample: 4 of depth, 4 of colour, 1 of coverage. The division guards the product
  // against overflow; a failed allocation draws nothing and returns 0.
  uint8_t *block = count <= SIZE_MAX / 9 ? (uint8_t *)malloc(count * 9) : nullptr;
  if (block) {
    c.depth = (float *)block;
    c.colour = (uint32_t *)(block + count * 4);
    c.covered = block + count * 8;
    for (size_t i = 0; i < count; i++) c.depth[i] = INFINITY;
    // Clears colour and coverage together, 4 + 1 bytes per sample, which relies on coverage
    // following colour directly.
    memset(c.colour, 0, count * 5);
    for (uint32_t i = 0; i < m->limb_count; i++) {
      if (!host_mesh_placement_drawn(placed[i])) continue;
      counters.limbs_drawn++;
      DrawDisplayList(c, placed[i].world, placed[i].display_list, params->tint);
    }
    // Attachments share the depth buffer with the limbs, so they can be hidden by them. Their
    // matrices are used as given, without the root, and they do not count as limbs drawn.
    for (int i = 0; i < attachments; i++) {
      if (!attachment_drawn(i)) continue;
      float tint[4] = {params->tint[0], params->tint[1], params->tint[2],
                       params->tint[3] * params->attachments[i].alpha_scale};
      DrawDisplayList(c, params->attachments[i].matrix, params->attachments[i].display_list, tint);
    }
    Resolve(c, (int64_t)x1, (int64_t)y1);
  }
  free(block);
  free(placed);
  PutStats(stats, counters);
  return (int)(counters.pixels > INT32_MAX ? INT32_MAX : counters.pixels);
}
