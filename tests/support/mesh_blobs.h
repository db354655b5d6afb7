// Mesh blobs made with the builder, for the mesh tests, the loader's fuzz
// seeds and the renderer benchmark.
#pragma once

#include <cstdint>
#include <vector>

#include "host/host_mesh_builder.h"

namespace mesh_blobs {

// A vertex with white opaque colour and a normal toward -z.
HostMeshBuilderVertex Vertex(float x, float y, float z, float s = 0, float t = 0);

// The builder's blob; empty when finishing fails.
std::vector<uint8_t> Finish(HostMeshBuilder *b);

// One untextured material, one display list "tri" with one triangle, one
// root limb: 260 bytes, no textures, no poses.
std::vector<uint8_t> Minimal();

// Every kind of record: texture 0 is 32 x 32 (repeat), texture 1 is 2 x 2
// (mirror, mask 1); materials textured, lit and plain; display lists
// "body" (2 triangles), "arm" (2) and "none" (empty); limbs body (root),
// arm (child of body) and an empty child of arm; poses "wave" and "rest";
// model scale 2.
std::vector<uint8_t> Rich();

// A grid of count triangles (rounded up to an even number) over the unit
// square in x and y at z 0, with a 16 x 16 texture, one root limb.
std::vector<uint8_t> Grid(int count, uint32_t material_flags);

}  // namespace mesh_blobs
