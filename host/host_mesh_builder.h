// Incremental writer of "N64MESHB" mesh blobs (host/host_mesh.h): textures,
// materials, display lists with their triangles, limbs and poses are added
// one by one; references are checked, equal textures and materials are
// shared, and finishing serialises everything in the loader's layout.
// Argument errors return -1 or 0 and leave the builder as it was; an
// allocation failure also makes finishing refuse the mesh.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/host_mesh.h"

// A vertex as the builder takes it (the blob adds a zero byte between the
// normal and the colour).
struct HostMeshBuilderVertex {
  float x, y, z;
  float s, t;
  int8_t nx, ny, nz;
  uint8_t r, g, b, a;
};

struct HostMeshBuilderPose {
  char name[kHostMeshNameSize];
  float values[3];
  uint32_t first;  // first word of its rotations in the pose pool
  uint32_t count;  // rotation triples
};

struct HostMeshBuilderTexture {
  uint16_t width, height;
  uint8_t wrap_s, wrap_t, mask_s, mask_t;
  uint32_t first;  // first texel in the texel pool
};

// Growable tables start at 16 entries and double.
struct HostMeshBuilder {
  HostMeshBuilderTexture *textures;
  uint32_t texture_count, texture_capacity;
  HostMeshMaterial *materials;
  uint32_t material_count, material_capacity;
  HostMeshTriangle *triangles;
  uint32_t triangle_count, triangle_capacity;
  HostMeshDisplayList *display_lists;
  uint32_t display_list_count, display_list_capacity;
  HostMeshLimb *limbs;
  uint32_t limb_count, limb_capacity;
  HostMeshBuilderPose *poses;
  uint32_t pose_count, pose_capacity;
  uint32_t *texels;
  uint32_t texel_count, texel_capacity;
  float *pose_data;
  uint32_t pose_data_count, pose_data_capacity;
  int32_t current_display_list;  // -1 = none
  float model_scale;             // 1.0
  int32_t failed;                // an allocation failed
};

// An empty builder (no current display list, model scale 1), or null.
HostMeshBuilder *host_mesh_builder_create(void);
void host_mesh_builder_destroy(HostMeshBuilder *b);

// Width and height 1..1024; the modes and masks are stored as given. The
// index of an equal earlier texture, a new index, or -1.
int host_mesh_builder_add_texture(HostMeshBuilder *b, int width, int height, int wrap_s, int wrap_t, int mask_s,
                                  int mask_t, const uint32_t *texels);
// Colours are 32-bit values whose bytes in memory are R, G, B, A (null:
// opaque white). Without kHostMeshTextured the texture is stored as -1,
// with it it must be an added texture. The index (shared with an equal
// earlier material) or -1.
int host_mesh_builder_add_material(HostMeshBuilder *b, uint32_t flags, int texture, const uint32_t *colour0,
                                   const uint32_t *colour1);
// Starts a display list (name cut to 31 characters, unique over 32) and
// makes it current; its index or -1.
int host_mesh_builder_begin_display_list(HostMeshBuilder *b, const char *name);
// Appends a triangle to the current display list; 1, or 0 without one or
// for a material not added yet.
int host_mesh_builder_add_triangle(HostMeshBuilder *b, uint32_t material, const HostMeshBuilderVertex *v0,
                                   const HostMeshBuilderVertex *v1, const HostMeshBuilderVertex *v2);
// Translation and rotation (degrees) are required; display_list -1..D-1 at
// the time of the call; the parent is checked when finishing. The index or -1.
int host_mesh_builder_add_limb(HostMeshBuilder *b, int parent, int display_list, const float translation[3],
                               const float rotation[3]);
// Copies count triples of rotations (degrees), one per limb; values may be
// null (zeros). The index, or -1 for a missing name or rotations, a count
// of 0 or a name already used.
int host_mesh_builder_add_pose(HostMeshBuilder *b, const char *name, const float *rotations, uint32_t count,
                               const float values[3]);
// Kept when finite and above 0.
void host_mesh_builder_set_model_scale(HostMeshBuilder *b, float scale);

int host_mesh_builder_texture_count(const HostMeshBuilder *b);
int host_mesh_builder_material_count(const HostMeshBuilder *b);
int host_mesh_builder_triangle_count(const HostMeshBuilder *b);
int host_mesh_builder_display_list_count(const HostMeshBuilder *b);
int host_mesh_builder_limb_count(const HostMeshBuilder *b);

// Serialises the mesh into a new blob (freed by the caller with free()): 1,
// or 0 with *error (when given) naming the failure ("builder: ..."). The
// builder stays usable.
int host_mesh_builder_finish(HostMeshBuilder *b, uint8_t **blob, size_t *size, const char **error);
