#include "host/png_check.h"

#include <cstdio>
#include <cstring>

#include "host/atomic_file.h"

namespace {

const uint8_t kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// Walks the chunk headers up to the first IDAT, skipping each chunk's data
// and CRC; a read or seek past the end ends the walk.
bool s_first_data_chunk_empty(FILE *f) {
  uint8_t head[8];
  if (fread(head, 1, 8, f) != 8 || memcmp(head, kSignature, 8) != 0) return false;
  while (fread(head, 1, 8, f) == 8) {
    const uint32_t length = (uint32_t)head[0] << 24 | (uint32_t)head[1] << 16 | (uint32_t)head[2] << 8 | head[3];
    if (memcmp(head + 4, "IDAT", 4) == 0) return length == 0;
    if (memcmp(head + 4, "IEND", 4) == 0 || fseek(f, (long)length + 4, SEEK_CUR) != 0) return false;
  }
  return false;
}

}  // namespace

bool png_first_data_chunk_empty(const uint8_t *bytes, size_t size) {
  if (!bytes || size < 8) return false;
  FILE *f = fmemopen(const_cast<uint8_t *>(bytes), size, "rb");
  if (!f) return false;
  const bool empty = s_first_data_chunk_empty(f);
  fclose(f);
  return empty;
}

bool png_file_first_data_chunk_empty(const char *path) {
  FILE *f = path ? atomic_file_fopen_read(path, nullptr) : nullptr;
  if (!f) return false;
  const bool empty = s_first_data_chunk_empty(f);
  fclose(f);
  return empty;
}
