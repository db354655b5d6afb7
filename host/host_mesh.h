// Mesh blobs for mods that draw 3D models over the game picture: the
// "N64MESHB" format (textures, materials, triangles in named display lists,
// a limb hierarchy and named poses), its loader, which trusts no byte of the
// blob, and a supersampled software renderer into 32-bit frames.
//
// Blob layout (little-endian; offsets from the start of the blob):
//   0  "N64MESHB"          44 material table offset (M x 16)
//   8  version 1           48 triangle table offset (N x 88)
//  12  texture count T     52 display-list table offset (D x 40)
//  16  material count M    56 limb table offset (L x 32)
//  20  triangle count N    60 pose table offset (P x 48)
//  24  display lists D     64 texel data offset   68 texel data size
//  28  limb count L        72 pose data offset    76 pose data size
//  32  pose count P        80 total size of the blob
//  36  model scale (float, finite, above 0)
//  40  texture table offset (T x 12)
// Records are laid out as the structs below, except that a texture record
// holds its first texel index (in 32-bit texels into the texel data) in
// place of the pointer, and a pose record its first word into the pose data
// (L triples of rotations x, y, z in degrees, one per limb).
#pragma once

#include <cstddef>
#include <cstdint>

enum {
  kHostMeshHeaderSize = 84,
  kHostMeshVersion = 1,
  kHostMeshTextureRecord = 12,
  kHostMeshMaterialRecord = 16,
  kHostMeshTriangleRecord = 88,
  kHostMeshDisplayListRecord = 40,
  kHostMeshLimbRecord = 32,
  kHostMeshPoseRecord = 48,
  kHostMeshMaxBlob = 64 * 1024 * 1024,
  kHostMeshMaxCount = 1024 * 1024,
  kHostMeshMaxTextureSide = 1024,
  kHostMeshNameSize = 32,
};

// Texture wrap modes.
enum { kHostMeshWrapRepeat = 0, kHostMeshWrapMirror = 1, kHostMeshWrapClamp = 2 };

// Material flags.
enum : uint32_t {
  kHostMeshTextured = 0x1,
  kHostMeshVertexColour = 0x2,  // multiply by the interpolated vertex colour
  kHostMeshLit = 0x4,           // the vertex colour is the light intensity
  kHostMeshColour0Rgb = 0x8,
  kHostMeshColour0Alpha = 0x10,
  kHostMeshColour1Rgb = 0x20,
  kHostMeshColour1Alpha = 0x40,
  kHostMeshAlphaBlend = 0x80,
  kHostMeshAlphaTest = 0x100,    // at 0.5
  kHostMeshCullFalse = 0x200,    // cull triangles whose facing value is false
  kHostMeshCullTrue = 0x400,     // ... and those whose facing value is true
  kHostMeshBilinear = 0x800,
  kHostMeshNoDepthWrite = 0x1000,
  kHostMeshNoDepthTest = 0x2000,
  kHostMeshAdditive = 0x4000,
  kHostMeshCombine = 0x8000,  // RGB = colour 1 + (colour 0 - colour 1) x RGB
};

struct HostMeshTexture {
  uint16_t width, height;  // 1..1024
  uint8_t wrap_s, wrap_t;  // across, down
  uint8_t mask_s, mask_t;  // period 2^mask texels, or the side when 0
  const uint32_t *texels;  // width x height, 0xAARRGGBB, row by row
};

struct HostMeshMaterial {
  uint32_t flags;
  int32_t texture;     // -1 for none
  uint8_t colour0[4];  // R, G, B, A
  uint8_t colour1[4];
};

struct HostMeshVertex {
  float x, y, z;  // model space
  float s, t;     // texels
  int8_t normal[3];  // unit normal x 127
  uint8_t zero;
  uint8_t colour[4];  // R, G, B, A
};

struct HostMeshTriangle {
  uint32_t material;
  HostMeshVertex v[3];
};

struct HostMeshDisplayList {
  char name[kHostMeshNameSize];  // NUL-terminated
  uint32_t first;                // a run of consecutive triangles
  uint32_t count;
};

struct HostMeshLimb {
  int32_t parent;        // -1 for a root
  int32_t display_list;  // -1 for none
  float translation[3];
  float rotation[3];  // bind rotation, degrees
};

struct HostMeshPose {
  char name[kHostMeshNameSize];
  float values[3];  // carried for the caller
  uint32_t first;   // first word of its rotations in the pose data
  const float *rotations;  // L triples
};

// What host_mesh_load returns; owns its tables and data.
struct HostMesh {
  uint32_t texture_count, material_count, triangle_count, display_list_count, limb_count, pose_count;
  HostMeshTexture *textures;
  HostMeshMaterial *materials;
  HostMeshTriangle *triangles;
  HostMeshDisplayList *display_lists;
  HostMeshLimb *limbs;
  HostMeshPose *poses;
  int32_t *limb_order;  // every limb after its parent
  float model_scale;    // carried for the caller
  float bounds_min[3], bounds_max[3];  // bind pose
  // Private.
  uint8_t *blob;
  size_t blob_size;
  uint32_t *texel_data;
  uint32_t texel_count;
  float *pose_data;
  uint32_t pose_word_count;  // whole triples only
};

// Validates and copies the blob (the caller's bytes are not kept). On
// success *error is set to null; on failure null is returned and *error
// points to a constant message ("host_mesh: ...").
HostMesh *host_mesh_load(const void *blob, size_t size, const char **error);
void host_mesh_free(HostMesh *mesh);
// The first record named so (first 32 characters), or -1.
int host_mesh_find_display_list(const HostMesh *mesh, const char *name);
int host_mesh_find_pose(const HostMesh *mesh, const char *name);
// Model-space box of the display list's vertices; false for a bad index or
// an empty list.
bool host_mesh_display_list_bounds(const HostMesh *mesh, int index, float out_min[3], float out_max[3]);

// ---- Software renderer (host_mesh_draw.cpp)

// Stores the frame pixel coordinates of the view-space point (x, y, z); called
// only for points at or beyond the near plane.
typedef void (*HostMeshProjectFn)(void *user, float *screen_x, float *screen_y, float x, float y, float z);
// May change a limb's display list, translation and rotation (degrees);
// returning 0 hides the limb (its children still draw).
typedef int (*HostMeshLimbFn)(void *user, int limb, int32_t *display_list, float translation[3], float rotation[3]);

struct HostMeshAttachment {
  int32_t display_list;
  float matrix[12];  // 3 x 4 row-major, in place of a limb's matrix
  float alpha_scale;
};

enum { kHostMeshMaxAttachments = 8 };

struct HostMeshDrawStats {
  int32_t limbs_drawn;
  int32_t triangles_submitted;
  int32_t triangles_rasterised;
  int32_t pixels_written;
  int32_t min_x, min_y, max_x, max_y;  // INT32_MAX / INT32_MIN when none written
};

struct HostMeshDrawParams {
  const HostMesh *mesh;
  int32_t pose;      // outside 0..P-1: the bind rotations
  float root[12];    // view transform of the root limbs, 3 x 4 row-major
  HostMeshProjectFn project;
  void *project_user;
  float near_distance;  // at least 0.001 is used
  HostMeshLimbFn limb_callback;
  void *limb_user;
  uint32_t *target;  // 0xAARRGGBB
  uint64_t target_pitch;  // bytes, at least 4 x width
  int32_t target_width, target_height;
  int32_t scissor_x, scissor_y, scissor_width, scissor_height;  // used when width and height >= 1
  int32_t supersampling;  // samples per pixel side, 1..4
  int32_t flip_winding;
  float light_direction[3];
  float ambient, diffuse;
  float tint[4];  // R, G, B, A
  int32_t fill_empty;  // pixels that are all 0 are written without blending
  const HostMeshAttachment *attachments;
  int32_t attachment_count;  // at most 8 are drawn
  HostMeshDrawStats *stats;
};

// Defaults: no mesh, pose -1, identity root, near 1, supersampling 1, light
// (0, 0, -1), ambient 1, diffuse 0, tint 1; null is ignored.
void host_mesh_draw_params_init(HostMeshDrawParams *params);
// Each output row: the rotation row times scale, then the translation
// component (0 without a translation).
void host_mesh_matrix_compose(float out[12], const float rotation[9], const float *translation, float scale);
// The world position of the limb's origin for these parameters.
bool host_mesh_limb_origin(const HostMeshDrawParams *params, int limb, float *x, float *y, float *z);
// Draws the mesh; the number of frame pixels written (0 when nothing was
// drawn or anything required is missing). Keeps no state between calls.
int host_mesh_draw(const HostMeshDrawParams *params);
