// Mesh internals shared by the loader (bind-pose bounds) and the renderer:
// limb placement and 3 x 4 matrix arithmetic.
#pragma once

#include <cstdint>

#include "host/host_mesh.h"

struct HostMeshPlacement {
  float world[12];  // 3 x 4 row-major
  int32_t display_list;  // -1 for none
  int32_t visible;
};

// Places every limb of params->mesh (L entries of out), parents first: the
// pose's or the bind rotations, the limb callback, then parent (or root)
// matrix times T(translation) Rz Ry Rx.
void host_mesh_place_limbs(const HostMeshDrawParams *params, HostMeshPlacement *out);

// out = a * b, both 3 x 4 with an implied last row (0, 0, 0, 1).
void host_mesh_matrix_multiply(float out[12], const float a[12], const float b[12]);

inline void host_mesh_transform_point(const float m[12], float x, float y, float z, float out[3]) {
  out[0] = m[0] * x + m[1] * y + m[2] * z + m[3];
  out[1] = m[4] * x + m[5] * y + m[6] * z + m[7];
  out[2] = m[8] * x + m[9] * y + m[10] * z + m[11];
}

// Whether limb placement draws it: a display list and visible.
inline bool host_mesh_placement_drawn(const HostMeshPlacement &p) { return p.display_list >= 0 && p.visible; }
