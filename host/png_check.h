// Checks on PNG bytes from outside before they reach stb_image.
#pragma once

#include <cstddef>
#include <cstdint>

// True when the bytes are a PNG whose first image-data (IDAT) chunk is
// empty: stb_image copies it into a buffer it has not made yet (a null
// pointer), so the loaders refuse such a file. False for anything else,
// other formats included.
bool png_first_data_chunk_empty(const uint8_t *bytes, size_t size);
// The same for the file at path (read chunk header by chunk header).
bool png_file_first_data_chunk_empty(const char *path);
