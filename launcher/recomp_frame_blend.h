// Frame blend: mixes each presented frame 50/50 with the previous emulated
// frame, in place, which softens sprites that flicker on alternate frames.
// Frames are 32-bit ARGB words (alpha in the top byte), rows stride bytes
// apart. The state keeps a packed copy of the last emulated frame.
//
// The presenter calls apply for a newly emulated frame, apply_holding when it
// shows the same emulated frame again, and reset whenever the picture's
// continuity breaks (blending switched on, a game or console reset, a rewind).
// A null state is ignored; operations with a result then give 0. Includes
// nothing of the project, so the desktop host may use it.
#pragma once

#include <cstdint>

struct RecompFrameBlend;

// A new, unprimed state (the caller owns it), or null when memory runs out.
RecompFrameBlend *recomp_frame_blend_create(void);
// Frees the stored frame and the state.
void recomp_frame_blend_destroy(RecompFrameBlend *blend);
// Forgets the stored frame: the next apply only stores its frame.
void recomp_frame_blend_reset(RecompFrameBlend *blend);
// Blends the frame with the stored one and stores the unblended input. 1 when
// blended; 0 for the first frame after create, reset or a size change (it is
// stored, not changed), for refused arguments (null pixels, a size below 1,
// stride below 4 * width) and when the buffer cannot grow (state unchanged).
int recomp_frame_blend_apply(RecompFrameBlend *blend, uint32_t *pixels, int32_t width, int32_t height,
                             uint64_t stride);
// Blends a re-presented frame with the stored one without storing it. 1 when
// blended; 0 when unprimed. A new size stores nothing and unprimes the state.
int recomp_frame_blend_apply_holding(RecompFrameBlend *blend, uint32_t *pixels, int32_t width, int32_t height,
                                     uint64_t stride);
