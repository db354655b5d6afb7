// The DEFLATE decoder on a stream from outside (a package archive's entry):
// the first two bytes are the expected length (little-endian), the rest the
// stream. Decoding never reads or writes outside its buffers; an accepted
// stream gives exactly the expected length, and the same bytes as zlib's
// raw inflater whenever zlib takes the stream too.
#include <zlib.h>

#include <cstdint>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "mods/mod_runtime_internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  size_t expected = data[0] | (size_t)data[1] << 8;
  std::vector<uint8_t> out;
  if (!Quillfen::internal::inflate_deflate(data + 2, size - 2, expected, out)) return 0;
  FUZZ_CHECK(out.size() == expected, "accepted with %zu bytes, expected %zu", out.size(), expected);
  z_stream z = {};
  if (inflateInit2(&z, -15) != Z_OK) return 0;
  std::vector<uint8_t> theirs(expected + 1);
  z.next_in = const_cast<Bytef *>(data + 2);
  z.avail_in = (uInt)(size - 2);
  z.next_out = theirs.data();
  z.avail_out = (uInt)theirs.size();
  int rc = inflate(&z, Z_FINISH);
  size_t produced = z.total_out;
  inflateEnd(&z);
  if (rc == Z_STREAM_END) {
    FUZZ_CHECK(produced == expected, "zlib made %zu bytes, we %zu", produced, expected);
    FUZZ_CHECK(std::equal(out.begin(), out.end(), theirs.begin()), "zlib decodes other bytes");
  }
  return 0;
}
