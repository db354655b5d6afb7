/*
 * Compresses plain bytes into an S-DD1 stream by running the decoder's model forward over known
 * data. ModelOrder lays the bits out as the decoder produces them; Encode then picks plane,
 * context and state for each bit and gathers the bits into runs, one open run per code number.
 * Runs are written in the order they were opened, because the decoder fetches a codeword when it
 * needs the first bit of a run. The tables and the model must therefore match the decoder's step
 * for step.
 */
#include "support/sdd1_encoder.h"

namespace sdd1_test {

// Indexed by (1 << code) + b, where b is the number formed by the code bits after the leading 1.
// Encode searches it in reverse, so each slice of 1 << code entries has to contain every run
// length below 1 << code.
const uint8_t kPublishedRunCount[256] = {
    0x00, 0x00, 0x01, 0x00, 0x03, 0x01, 0x02, 0x00, 0x07, 0x03, 0x05, 0x01, 0x06, 0x02, 0x04, 0x00,
    0x0f, 0x07, 0x0b, 0x03, 0x0d, 0x05, 0x09, 0x01, 0x0e, 0x06, 0x0a, 0x02, 0x0c, 0x04, 0x08, 0x00,
    0x1f, 0x0f, 0x17, 0x07, 0x1b, 0x0b, 0x13, 0x03, 0x1d, 0x0d, 0x15, 0x05, 0x19, 0x09, 0x11, 0x01,
    0x1e, 0x0e, 0x16, 0x06, 0x1a, 0x0a, 0x12, 0x02, 0x1c, 0x0c, 0x14, 0x04, 0x18, 0x08, 0x10, 0x00,
    0x3f, 0x1f, 0x2f, 0x0f, 0x37, 0x17, 0x27, 0x07, 0x3b, 0x1b, 0x2b, 0x0b, 0x33, 0x13, 0x23, 0x03,
    0x3d, 0x1d, 0x2d, 0x0d, 0x35, 0x15, 0x25, 0x05, 0x39, 0x19, 0x29, 0x09, 0x31, 0x11, 0x21, 0x01,
    0x3e, 0x1e, 0x2e, 0x0e, 0x36, 0x16, 0x26, 0x06, 0x3a, 0x1a, 0x2a, 0x0a, 0x32, 0x12, 0x22, 0x02,
    0x3c, 0x1c, 0x2c, 0x0c, 0x34, 0x14, 0x24, 0x04, 0x38, 0x18, 0x28, 0x08, 0x30, 0x10, 0x20, 0x00,
    0x7f, 0x3f, 0x5f, 0x1f, 0x6f, 0x2f, 0x4f, 0x0f, 0x77, 0x37, 0x57, 0x17, 0x67, 0x27, 0x47, 0x07,
    0x7b, 0x3b, 0x5b, 0x1b, 0x6b, 0x2b, 0x4b, 0x0b, 0x73, 0x33, 0x53, 0x13, 0x63, 0x23, 0x43, 0x03,
    0x7d, 0x3d, 0x5d, 0x1d, 0x6d, 0x2d, 0x4d, 0x0d, 0x75, 0x35, 0x55, 0x15, 0x65, 0x25, 0x45, 0x05,
    0x79, 0x39, 0x59, 0x19, 0x69, 0x29, 0x49, 0x09, 0x71, 0x31, 0x51, 0x11, 0x61, 0x21, 0x41, 0x01,
    0x7e, 0x3e, 0x5e, 0x1e, 0x6e, 0x2e, 0x4e, 0x0e, 0x76, 0x36, 0x56, 0x16, 0x66, 0x26, 0x46, 0x06,
    0x7a, 0x3a, 0x5a, 0x1a, 0x6a, 0x2a, 0x4a, 0x0a, 0x72, 0x32, 0x52, 0x12, 0x62, 0x22, 0x42, 0x02,
    0x7c, 0x3c, 0x5c, 0x1c, 0x6c, 0x2c, 0x4c, 0x0c, 0x74, 0x34, 0x54, 0x14, 0x64, 0x24, 0x44, 0x04,
    0x78, 0x38, 0x58, 0x18, 0x68, 0x28, 0x48, 0x08, 0x70, 0x30, 0x50, 0x10, 0x60, 0x20, 0x40, 0x00,
};

// One row per context state: the code number, the next state after a full run of MPS, and the next
// state after an LPS.
const uint8_t kPublishedEvolution[33][3] = {
    {0, 25, 25}, {0, 2, 1},   {0, 3, 1},   {0, 4, 2},   {0, 5, 3},   {1, 6, 4},   {1, 7, 5},
    {1, 8, 6},   {1, 9, 7},   {2, 10, 8},  {2, 11, 9},  {2, 12, 10}, {2, 13, 11}, {3, 14, 12},
    {3, 15, 13}, {3, 16, 14}, {3, 17, 15}, {4, 18, 16}, {4, 19, 17}, {5, 20, 18}, {5, 21, 19},
    {6, 22, 20}, {6, 23, 21}, {7, 24, 22}, {7, 24, 23}, {0, 26, 1},  {1, 27, 2},  {2, 28, 4},
    {3, 29, 8},  {4, 30, 12}, {5, 31, 16}, {6, 32, 18}, {7, 24, 22},
};

namespace {

// One run of a bit generator, in the order the decoder asks for runs.
struct Run {
  // From 0 to 7; a full run is 1 << code MPS bits, so 8 for code 3.
  int code;
  int mps;       // MPS bits so far
  bool lps;      // ended by an LPS
  bool closed;
};

// The bits of the plain data in the order the context model takes them.
std::vector<uint8_t> ModelOrder(const std::vector<uint8_t> &plain, int bitplanes) {
  std::vector<uint8_t> bits;
  if (bitplanes == 3) {
    for (uint8_t v : plain)
      for (int m = 0; m < 8; m++) bits.push_back((v >> m) & 1);
    return bits;
  }
  // Bytes go in pairs, highest bit first, alternating between the two: 0x80, 0x00 yields 1, 0 and
  // then fourteen zeros. An odd last byte is paired with 0.
  for (size_t i = 0; i < plain.size(); i += 2) {
    const uint8_t low = plain[i], high = i + 1 < plain.size() ? plain[i + 1] : 0;
    for (int m = 7; m >= 0; m--) {
      bits.push_back((low >> m) & 1);
      bits.push_back((high >> m) & 1);
    }
  }
  return bits;
}

class BitWriter {
 public:
  // The header fills the upper four bits of the first byte and data starts right after it, so its
  // lower four bits must be 0.
  explicit BitWriter(uint8_t header) : bytes_{header}, used_(4) {}
  void Put(int bit) {
    // A byte is added only when a bit needs it, so a stream ending on a byte boundary gets no
    // spare byte.
    if (used_ == 8) {
      bytes_.push_back(0);
      used_ = 0;
    }
    if (bit) bytes_.back() |= (uint8_t)(0x80 >> used_);
    used_++;
  }
  std::vector<uint8_t> Take() { return bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  int used_;
};

}  // namespace

// Both bitplanes and context must be 0 to 3, as they share the header's upper four bits. Empty
// input gives the header byte alone.
std::vector<uint8_t> Encode(const std::vector<uint8_t> &plain, int bitplanes, int context) {
  const std::vector<uint8_t> bits = ModelOrder(plain, bitplanes);
  std::vector<Run> runs;
  // Holds indexes into runs, not pointers, since push_back may move the elements.
  int open[8];
  for (int &o : open) o = -1;
  uint8_t status[32] = {}, mps[32] = {};
  uint16_t previous[8] = {};
  // Chosen so that the first bit lands on plane 0 after the updates in the loop: for mode 1, 7 ^ 1
  // = 6, then (6 + 2) & 7 = 0.
  int plane = bitplanes == 1 ? 7 : bitplanes == 2 ? 3 : 1;

  for (uint32_t number = 0; number < bits.size(); number++) {
    // Bit plane and context, as the decoder's context model picks them.
    switch (bitplanes) {
      case 0: plane ^= 1; break;
      case 1:
        plane ^= 1;
        // Every 128 bits, or 16 bytes, the next pair of planes begins: 0/1, 2/3, 4/5, 6/7, then
        // 0/1 again.
        if (!(number & 0x7f)) plane = (plane + 2) & 7;
        break;
      case 2:
        plane ^= 1;
        if (!(number & 0x7f)) plane ^= 2;
        break;
      default: plane = number & 7; break;
    }
    const uint16_t history = previous[plane];
    // Bit 4 is the plane's parity and the low four come from its history, so ctx stays below 32.
    // After the shift by 5, the masks select from the bits 7, 8 and 9 places back; the rest are
    // the newest one or two.
    int ctx = (plane & 1) << 4;
    switch (context) {
      case 0: ctx |= ((history >> 5) & 0x0e) | (history & 1); break;
      case 1: ctx |= ((history >> 5) & 0x0c) | (history & 1); break;
      case 2: ctx |= ((history >> 5) & 0x06) | (history & 1); break;
      default: ctx |= ((history >> 5) & 0x0c) | (history & 3); break;
    }
    const uint8_t bit = bits[number];
    const uint8_t state = status[ctx];
    const int code = kPublishedEvolution[state][0];
    const bool lps = bit != mps[ctx];

    // The generator of this code number extends its run or starts one.
    if (open[code] < 0) {
      // The run's place in the output is fixed here, at its first bit, though its length is known
      // only later.
      open[code] = (int)runs.size();
      runs.push_back(Run{code, 0, false, false});
    }
    Run &run = runs[open[code]];
    bool end;
    if (lps) {
      run.lps = true;
      end = true;
    } else {
      run.mps++;
      // Contexts with the same code number share a run, and only the one whose bit ends it changes
      // state.
      end = run.mps == (1 << code);
    }
    if (end) {
      run.closed = true;
      open[code] = -1;
      if (lps) {
        // In states 0 and 1 an LPS also swaps which bit value counts as the MPS.
        if (state < 2) mps[ctx] ^= 1;
        status[ctx] = kPublishedEvolution[state][2];
      } else {
        status[ctx] = kPublishedEvolution[state][1];
      }
    }
    previous[plane] = (uint16_t)(history << 1 | bit);
  }

  // Codewords in the order the decoder reads them; an unfinished run is
  // written as a full run of MPS.
  BitWriter out((uint8_t)(bitplanes << 6 | context << 4));
  for (const Run &run : runs) {
    // A full run costs one 0 bit, whatever its length. An LPS run costs a 1 and then code bits:
    // for code 3, four bits in all.
    if (!run.lps) {
      out.Put(0);
      continue;
    }
    out.Put(1);
    // An LPS run has fewer than 1 << code MPS bits, so the search stays within the slice for its
    // code.
    int b = 0;
    while (kPublishedRunCount[(1 << run.code) + b] != run.mps) b++;
    for (int i = run.code - 1; i >= 0; i--) out.Put((b >> i) & 1);
  }
  return out.Take();
}

// Repeatable test data in 16-byte tiles of 8 byte pairs. which changes the step between tiles and
// how the second byte of a pair differs: for which 1, the first pair is 0x3c and 0x3c ^ 0x24 =
// 0x18.
std::vector<uint8_t> Pattern(int which, size_t n) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; i++) {
    const size_t row = (i >> 1) & 7, tile = i >> 4;
    const uint8_t shape = (uint8_t)((0x3c >> (row & 3)) | (row == 4 ? 0x81 : 0));
    v[i] = (uint8_t)(shape ^ (uint8_t)((tile * (which + 3)) & 0x11) ^ (uint8_t)((i & 1) ? which * 0x24 : 0));
  }
  return v;
}

}  // namespace sdd1_test
