// An S-DD1 compressor for tests, written from the published description of
// the decompression algorithm: the same context model and probability
// states, with each run of a bit generator written as its Golomb codeword
// where the decoder will read it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace sdd1_test {

// The published run-count table (codeword index 2^n + b -> MPS run length)
// and evolution table ({code number, next after MPS, next after LPS}).
extern const uint8_t kPublishedRunCount[256];
extern const uint8_t kPublishedEvolution[33][3];

// Compresses plain bytes: bitplanes 0 (2 planes), 1 (8 planes), 2 (4
// planes), 3 (a bit plane per bit); context 0-3.
std::vector<uint8_t> Encode(const std::vector<uint8_t> &plain, int bitplanes, int context);

// Plain data of our S-DD1 test ROM: stream `which`, n bytes, tile-like
// (rows repeat with small changes) so that it compresses.
std::vector<uint8_t> Pattern(int which, size_t n);

}  // namespace sdd1_test
