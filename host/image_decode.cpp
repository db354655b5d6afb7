#include "host/image_decode.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"

// What one decode may allocate at once (see s_allocation_limit); zero
// outside a decode.
static thread_local uint64_t s_allocation_limit;

// Zeroed, so that nothing the decoder leaves unset is read as garbage.
static void *s_malloc(size_t size) { return size <= s_allocation_limit ? calloc(1, size) : nullptr; }
static void *s_realloc(void *old, size_t size) { return size <= s_allocation_limit ? realloc(old, size) : nullptr; }

#define STBI_MALLOC s_malloc
#define STBI_REALLOC s_realloc
#define STBI_FREE free
#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_ONLY_JPEG
#define STBI_ONLY_TGA
#define STBI_NO_STDIO
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-function"
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#endif
#include <stb/stb_image.h>
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

namespace {

enum ImageKind { kKindPng, kKindJpeg, kKindTga };
const char *const kKindNames[] = {"PNG", "JPEG", "TGA"};

const uint8_t kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};

// What reading a header may allocate (the JPEG reader's tables).
constexpr uint64_t kHeaderAllocationLimit = 1u << 20;

// Deflate's best case is a 258-byte match coded in two bits.
constexpr uint64_t kDeflateMaxRatio = 1032;

uint32_t s_be32(const uint8_t *p) { return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3]; }
uint32_t s_le16(const uint8_t *p) { return (uint32_t)p[0] | (uint32_t)p[1] << 8; }

// The format the decoder takes the bytes for, tested in its order.
ImageKind s_kind(const uint8_t *b, size_t size) {
  if (size >= 8 && memcmp(b, kPngSignature, 8) == 0) return kKindPng;
  // A JPEG marker may be preceded by any number of fill bytes.
  size_t at = 0;
  if (size > 0 && b[0] == 0xFF) {
    while (at < size && b[at] == 0xFF) at++;
    if (at < size && b[at] == 0xD8) return kKindJpeg;
  }
  return kKindTga;
}

// The first data chunk of a PNG is empty: stb_image copies it into a buffer
// it has not made yet. Walks the chunk headers up to the first IDAT.
bool s_png_first_data_chunk_empty(const uint8_t *b, size_t size) {
  for (uint64_t at = 8; at + 8 <= size;) {
    const uint32_t length = s_be32(b + at);
    if (memcmp(b + at + 4, "IDAT", 4) == 0) return length == 0;
    if (memcmp(b + at + 4, "IEND", 4) == 0) return false;
    at += 12 + (uint64_t)length;
  }
  return false;
}

// A JPEG read as stb_image's decoder reads it (a byte past the end reads 0).
struct JpegReader {
  const uint8_t *b;
  size_t size, at;
  int get8() { return at < size ? b[at++] : 0; }
  int get16() {
    const int high = get8();
    return high << 8 | get8();
  }
  void skip(int n) { at = n < 0 || (size_t)n > size - (at < size ? at : size) ? size : at + (size_t)n; }
  // The marker after 0xFF and its fill bytes; 0xFF (none) without 0xFF.
  int marker() {
    int x = get8();
    if (x != 0xFF) return 0xFF;
    while (x == 0xFF) x = get8();
    return x;
  }
};

enum { kJpegSegmentStops = 0, kJpegSegmentRead = 1, kJpegTableTooLarge = 2 };

// One marker's segment as the decoder reads it: kJpegSegmentStops where the
// decoder gives up. *tables gets a bit for each Huffman table defined (bit
// 4 x class + id).
int s_jpeg_segment(JpegReader *r, int m, unsigned *tables) {
  switch (m) {
    case 0xDD:
      r->skip(4);
      return kJpegSegmentRead;
    case 0xDB:
      for (int left = r->get16() - 2; left > 0;) {
        const int q = r->get8();
        if (q >> 4 > 1 || (q & 15) > 3) return kJpegSegmentStops;
        r->skip(q >> 4 ? 128 : 64);
        left -= q >> 4 ? 129 : 65;
        if (left < 0) return kJpegSegmentStops;
      }
      return kJpegSegmentRead;
    case 0xC4:
      for (int left = r->get16() - 2; left > 0;) {
        const int q = r->get8();
        if (q >> 4 > 1 || (q & 15) > 3) return kJpegSegmentStops;
        int codes = 0;
        for (int i = 0; i < 16; i++) codes += r->get8();
        if (codes > 256) return kJpegTableTooLarge;
        *tables |= 1u << ((q >> 4) * 4 + (q & 15));
        r->skip(codes);
        left -= 17 + codes;
        if (left < 0) return kJpegSegmentStops;
      }
      return kJpegSegmentRead;
    default:
      if ((m >= 0xE0 && m <= 0xEF) || m == 0xFE) {
        const int length = r->get16();
        if (length < 2) return kJpegSegmentStops;
        r->skip(length - 2);
        return kJpegSegmentRead;
      }
      return kJpegSegmentStops;
  }
}

// Whether a scan decodes with a Huffman table that was not defined before
// it: which ones it takes depends on the kind of frame and scan.
bool s_jpeg_scan_takes_undefined_table(JpegReader *r, bool progressive, unsigned tables) {
  const size_t start = r->at;
  const int length = r->get16(), components = r->get8();
  if (components < 1 || components > 4 || length != 6 + 2 * components) return false;  // the decoder stops
  unsigned wanted = 0;
  for (int i = 0; i < components; i++) {
    r->get8();
    const int q = r->get8();
    wanted |= 1u << (q >> 4) | 1u << (4 + (q & 15));  // DC, AC
  }
  const int spectral_start = r->get8();
  r->get8();
  const int approximation_high = r->get8() >> 4;
  r->at = start;
  if (progressive) {
    // DC scans take DC tables, refining ones none; AC scans AC tables.
    wanted &= spectral_start == 0 ? (approximation_high == 0 ? 0x0Fu : 0u) : 0xF0u;
  }
  return (wanted & ~tables) != 0;
}

// stb_image 2.27 builds a Huffman table of up to 16 x 255 codes into room
// for 256 and writes past it, and decodes a scan whose tables were never
// defined from its uninitialised record. Walks the segments and scans as its
// decoder does (header segments may be padded; entropy-coded data ends at a
// marker that is not a restart) and finds either before the decoder does.
bool s_jpeg_huffman_tables_unsafe(const uint8_t *b, size_t size) {
  JpegReader r = {b, size, 0};
  if (r.marker() != 0xD8) return false;
  unsigned tables = 0;
  int m = r.marker();
  while (m != 0xC0 && m != 0xC1 && m != 0xC2) {
    const int read = s_jpeg_segment(&r, m, &tables);
    if (read != kJpegSegmentRead) return read == kJpegTableTooLarge;
    do {
      if (r.at >= size) return false;
      m = r.marker();
    } while (m == 0xFF);
  }
  const bool progressive = m == 0xC2;
  r.skip(r.get16() - 2);  // the frame header
  for (m = r.marker(); m != 0xD9;) {
    if (m == 0xDA) {
      if (s_jpeg_scan_takes_undefined_table(&r, progressive, tables)) return true;
      r.skip(r.get16() - 2);
      for (m = 0; !m;) {
        if (r.at >= size) return false;
        if (r.get8() != 0xFF) continue;
        int c = r.get8();
        while (c == 0xFF) c = r.get8();
        if (c != 0 && (c < 0xD0 || c > 0xD7)) m = c;
      }
      continue;
    }
    if (m == 0xDC) {
      r.skip(4);
    } else {
      const int read = s_jpeg_segment(&r, m, &tables);
      if (read != kJpegSegmentRead) return read == kJpegTableTooLarge;
    }
    m = r.marker();
  }
  return false;
}

// The fewest bytes a file of this kind needs for w x h pixels; 0 when its
// header cannot be read.
uint64_t s_min_bytes(ImageKind kind, const uint8_t *b, size_t size, uint64_t w, uint64_t h) {
  const uint64_t pixels = w * h;
  switch (kind) {
    case kKindPng: {
      // IHDR comes first, after Apple's CgBI chunk when there is one.
      uint64_t at = 8;
      if (size >= at + 8 && memcmp(b + at + 4, "CgBI", 4) == 0) at += 12 + (uint64_t)s_be32(b + at);
      if (size < at + 8 + 13 || memcmp(b + at + 4, "IHDR", 4) != 0) return 0;
      static const uint8_t kChannels[7] = {1, 0, 3, 1, 2, 0, 4};  // by colour type
      const uint8_t depth = b[at + 16], colour = b[at + 17];
      const uint64_t channels = colour < 7 ? kChannels[colour] : 0;
      if (!channels || !depth) return 0;
      // The pixels' bits, squeezed as far as deflate can.
      return at + 8 + 13 + 4 + (pixels * depth * channels + 8 * kDeflateMaxRatio - 1) / (8 * kDeflateMaxRatio);
    }
    case kKindJpeg:
      // Every 8 x 8 block of a component takes at least one bit of Huffman
      // code (a DC difference).
      return 2 + (pixels + 511) / 512;
    case kKindTga: {
      if (size < 18) return 0;
      const uint32_t id_length = b[0], indexed = b[1], type = b[2];
      const uint32_t palette_start = s_le16(b + 3), palette_length = s_le16(b + 5), palette_bits = b[7],
                     bits = b[16];
      // Bytes of a colour as the decoder reads them: 15 and 16 bits are
      // two bytes (a 16-bit grey image is grey and alpha).
      auto colour_bytes = [](uint32_t n) { return n == 15 ? 2u : (n + 7) / 8; };
      uint64_t header = 18 + id_length;
      if (indexed) header += palette_start + (uint64_t)palette_length * colour_bytes(palette_bits);
      const uint64_t per_pixel = colour_bytes(bits);
      if (!per_pixel) return 0;
      // Run-length packets hold at most 128 pixels, after a byte of their own.
      const uint64_t data = type >= 8 ? (pixels + 127) / 128 * (1 + per_pixel) : pixels * per_pixel;
      return header + data;
    }
  }
  return 0;
}

// Refuses, with the reason on one line, what the bounds do not allow; 1
// when the decoder may go ahead.
int s_check(const uint8_t *b, size_t size, const char *name, int *width, int *height, int *channels) {
  // Files the decoder would mishandle are refused before it sees them.
  const ImageKind kind = s_kind(b, size);
  if (kind == kKindPng && s_png_first_data_chunk_empty(b, size)) return 0;
  if (kind == kKindJpeg && s_jpeg_huffman_tables_unsafe(b, size)) return 0;
  int w = 0, h = 0, n = 0;
  s_allocation_limit = kHeaderAllocationLimit;
  const int read = stbi_info_from_memory(b, (int)size, &w, &h, &n);
  s_allocation_limit = 0;
  if (!read || w <= 0 || h <= 0 || n < 1 || n > 4) return 0;
  const uint64_t pixels = (uint64_t)w * (uint64_t)h;
  if (w > kImageDecodeMaxSide || h > kImageDecodeMaxSide || pixels > kImageDecodeMaxPixels) {
    fprintf(stderr, "[image] '%s' refused: %d x %d pixels is more than %llu pixels or %d on a side\n", name, w, h,
            (unsigned long long)kImageDecodeMaxPixels, (int)kImageDecodeMaxSide);
    return 0;
  }
  const uint64_t need = s_min_bytes(kind, b, size, (uint64_t)w, (uint64_t)h);
  if (!need) {
    fprintf(stderr, "[image] '%s' refused: its %s header cannot be read\n", name, kKindNames[kind]);
    return 0;
  }
  if (need > size) {
    fprintf(stderr, "[image] '%s' refused: %d x %d pixels of %s need at least %llu bytes, the file has %zu\n",
            name, w, h, kKindNames[kind], (unsigned long long)need, size);
    return 0;
  }
  *width = w;
  *height = h;
  *channels = n;
  return 1;
}

}  // namespace

int image_decode_memory(const uint8_t *bytes, size_t size, const char *name, int channels, ImageDecoded *out) {
  *out = ImageDecoded{};
  int w = 0, h = 0, n = 0;
  if (!bytes || size > (size_t)INT32_MAX || !s_check(bytes, size, name ? name : "", &w, &h, &n))
    return 0;
  const int wanted = channels >= 1 && channels <= 4 ? channels : n == 4 ? 4 : n == 3 ? 3 : 1;
  // No single allocation beyond 16-bit RGBA pixels (padded to the JPEG
  // blocks), two copies of the file and room for tables: a deflate stream
  // that inflates past what its picture needs fails here.
  s_allocation_limit = 8 * ((uint64_t)w + 32) * ((uint64_t)h + 32) + 2 * (uint64_t)size + kHeaderAllocationLimit;
  int dw = 0, dh = 0, dn = 0;
  uint8_t *pixels = stbi_load_from_memory(bytes, (int)size, &dw, &dh, &dn, wanted);
  s_allocation_limit = 0;
  if (pixels && (dw != w || dh != h)) {
    stbi_image_free(pixels);
    pixels = nullptr;
  }
  if (!pixels) return 0;
  *out = ImageDecoded{pixels, w, h, wanted};
  return 1;
}

int image_decode_file(const char *path, int channels, ImageDecoded *out) {
  *out = ImageDecoded{};
  if (!path || !*path) return 0;
  size_t size = 0;
  int why = kAtomicFileReadOk;
  char *bytes = atomic_file_read_whole(path, kImageDecodeFileLimit, &size, &why);
  if (!bytes) {
    if (why == kAtomicFileReadTooLarge)
      fprintf(stderr, "[image] '%s' refused: %zu bytes is larger than the %llu an image may have\n", path, size,
              (unsigned long long)kImageDecodeFileLimit);
    return 0;
  }
  const int ok = image_decode_memory(reinterpret_cast<const uint8_t *>(bytes), size, path, channels, out);
  free(bytes);
  return ok;
}

void image_decode_free(uint8_t *pixels) { stbi_image_free(pixels); }
