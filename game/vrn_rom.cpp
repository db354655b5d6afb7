/*
 * Finds a 4 MiB ROM image whose SHA-256 matches the expected digest, keeps it in memory and
 * decodes pictures and colours from it. VrnRom searches the disk on its first call, while
 * VrnRomLoad tries one given path; both go through try_file, which hands an accepted buffer to
 * Adopt. The picture and colour getters never start a search, so they fail until an image is
 * present. Fire and effect tiles are unpacked on first use and again after the image changes.
 */
#include "game/vrn_rom.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/game_package.h"
#include "host/host_paths.h"
#include "host/launcher_cache.h"
#include "host/sha256.h"

namespace {

// FIXME: the owner supplies the SHA-256 of the verified 4 MiB dump (without
// header); until then no file is accepted.
constexpr uint8_t kVrnSha256[32] = {};

// Earlier-game characters 0..5.
constexpr uint32_t kSheet[6] = {0xD20000, 0xCC8000, 0xCC0000, 0xCB8000, 0xCB0000, 0xCD1800};
// These are plain offsets into the image, unlike the sheet addresses, which start at 0xC00000.
// Each palette takes 32 bytes: 16 colours of two bytes.
constexpr uint32_t kPalette[6] = {0x00E000, 0x00E2A0, 0x00E1E0, 0x1602BA, 0x1601FA, 0x00E360};
constexpr uint32_t kPortrait[6] = {0x0DE587, 0x0DEE87, 0x0DEE07, 0x0DE687, 0x0DE607, 0x0DED87};
// Bytes from one row of four tiles to the next; the row itself uses 128 of them.
constexpr uint32_t kPortraitStride[6] = {0x200, 0x184, 0x184, 0x200, 0x200, 0x184};
constexpr uint32_t kPortraitPalette[6] = {0x16783C, 0x167B7C, 0x167ADC, 0x167A3C, 0x16799C, 0x167C1C};
constexpr uint32_t kExtraSheet[6] = {0xC55AED, 0xC68000, 0xC64000, 0xC60000, 0xC59AED, 0xC6C000};
constexpr uint32_t kChampionSheet[6] = {0xDEA000, 0xDEC000, 0xDEB800, 0xDEB000, 0xDEA800, 0xDEC800};
// The four extra poses within an extra-pose sheet.
constexpr uint32_t kOffset[4] = {0x3000, 0x3100, 0x3800, 0x2900};

constexpr uint32_t kFirePalette = 0x17E11C;
constexpr uint32_t kFireStreamA = 0x11D019;
constexpr uint32_t kFireStreamB = 0x11E01C;
constexpr uint32_t kEffectStream = 0x08FD36;
// decode_32 with a stride of 512 reads 3 * 512 + 128 = 0x680 bytes, so this start ends exactly at
// 0x3FFFFF.
constexpr uint32_t kLastFrameOffset = 0x3FF980;  // + 0x67F is the last byte read

constexpr int kFireTiles = 256, kEffectTiles = 64;

const uint8_t *image;
// True only for buffers from try_file, which must be freed; test images belong to the caller.
bool image_owned;
char found_path[1024];
bool searched;
bool decoded;
uint8_t fire_tiles[kFireTiles][32];
uint8_t effect_tiles[kEffectTiles][32];
const uint8_t *expected_digest = kVrnSha256;
uint8_t test_digest[32];
unsigned reads;

// Takes over a malloc'd buffer and frees the previous owned one. Clearing decoded makes the tiles
// be unpacked again from the new image.
void Adopt(uint8_t *buffer, const char *path) {
  if (image_owned) free(const_cast<uint8_t *>(image));
  image = buffer;
  image_owned = true;
  snprintf(found_path, sizeof(found_path), "%s", path);
  decoded = false;
}

// One candidate: a regular file of either accepted size, read whole and
// checked. Opened without blocking, so a FIFO or device so named is skipped.
bool try_file(const char *path) {
  const int fd = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st;
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) ||
      ((size_t)st.st_size != kVrnRomSize && (size_t)st.st_size != kVrnRomHeaderedSize)) {
    close(fd);
    return false;
  }
  const size_t size = (size_t)st.st_size;
  uint8_t *buffer = (uint8_t *)malloc(size);
  if (!buffer) {
    close(fd);
    return false;
  }
  size_t got = 0;
  while (got < size) {
    const ssize_t n = read(fd, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += (size_t)n;
  }
  close(fd);
  reads++;
  // A file that shrank while being read ends with got below size and is rejected before hashing.
  if (got != size || !VrnRomAccept(buffer, size)) {
    free(buffer);
    return false;
  }
  // Source and target overlap, so this must be memmove. It drops the 0x200-byte header, so offsets
  // mean the same for both file sizes.
  if (size == kVrnRomHeaderedSize) memmove(buffer, buffer + 0x200, kVrnRomSize);
  Adopt(buffer, path);
  return true;
}

bool HasRomSuffix(const char *name) {
  const size_t n = strlen(name);
  if (n < 4) return false;
  const char *tail = name + n - 4;
  return !strcmp(tail, ".sfc") || !strcmp(tail, ".smc") || !strcmp(tail, ".SFC") || !strcmp(tail, ".SMC");
}

// Tries every .sfc or .smc entry of the folder ("." for an empty name) in
// the order the directory gives them; true at the first accepted file.
bool scan_dir(const char *folder) {
  const char *dir = folder && *folder ? folder : ".";
  DIR *d = opendir(dir);
  if (!d) return false;
  bool found = false;
  while (const dirent *entry = readdir(d)) {
    if (!HasRomSuffix(entry->d_name)) continue;
    char path[1024];
    snprintf(path, sizeof(path), "%s/%s", dir, entry->d_name);
    if ((found = try_file(path))) break;
  }
  closedir(d);
  return found;
}

void Search(void) {
  // Set before any attempt, so a fruitless search is not repeated on later VrnRom calls;
  // VrnRomLoad can still supply an image.
  searched = true;
  const char *env = getenv("TQE_VRN_ROM");
  if (env && *env && try_file(env)) return;
  char dirs[8][kQuillfenPathSlot];
  const int n = quillfen_rom_search_dirs(dirs, 8);
  for (int i = 0; i < n; i++)
    if (scan_dir(dirs[i])) return;
  if (scan_dir("") || scan_dir("roms")) return;
  char remembered[1024];
  // Last resort: the folder of the remembered ROM path is scanned, not just that file.
  if (!quillfen_rom_cache_read(remembered, sizeof(remembered))) return;
  char *slash = strrchr(remembered, '/');
  char *back = strrchr(remembered, '\\');
  if (back && (!slash || back > slash)) slash = back;
  if (!slash) return;
  *slash = 0;
  scan_dir(remembered);
}

uint8_t At(uint32_t offset) { return image[offset & 0x3FFFFF]; }
// Little-endian with the top bit dropped: bytes 34 92 give 0x9234, returned as 0x1234.
uint16_t Color(uint32_t offset) { return (uint16_t)((At(offset) | At(offset + 1) << 8) & 0x7FFF); }

// A 4-bit planar tile into a picture of the given width at (x, y).
void decode_tile(const uint8_t *tile, uint8_t *out, int width, int x, int y) {
  for (int r = 0; r < 8; r++) {
    // Planes 0 and 1 alternate in the first 16 bytes, planes 2 and 3 in the last 16. If only p0
    // and p2 have bit 7 set, the leftmost pixel is 1 + 4 = 5.
    const uint8_t p0 = tile[2 * r], p1 = tile[2 * r + 1], p2 = tile[16 + 2 * r], p3 = tile[17 + 2 * r];
    for (int c = 0; c < 8; c++) {
      const int bit = 7 - c;
      out[(y + r) * width + x + c] = (uint8_t)(((p0 >> bit) & 1) | ((p1 >> bit) & 1) << 1 | ((p2 >> bit) & 1) << 2 |
                                               ((p3 >> bit) & 1) << 3);
    }
  }
}

// A 4 by 4 tile picture: tile row k starts row_stride bytes after row k - 1.
void decode_32(uint32_t offset, uint32_t row_stride, uint8_t *out) {
  // Fills 1024 bytes of out, one per pixel. It reads the image without At's wrapping, so callers
  // must keep the whole range inside.
  for (uint32_t k = 0; k < 4; k++)
    for (uint32_t c = 0; c < 4; c++) decode_tile(image + offset + k * row_stride + 32 * c, out, 32, 8 * c, 8 * k);
}

// Unpacks one tile stream into tiles from index first, at most max tiles;
// the number unpacked.
int unpack(uint32_t at, uint8_t (*tiles)[32], int first, int max) {
  // The stream's first two bytes are its own markers. With 01 and FF, a 01 stands for one blank
  // tile in a single byte and FF ends the stream; another value is the first byte of 32 raw ones.
  const uint8_t zero = image[at], end = image[at + 1];
  uint32_t pos = at + 2;
  int n = 0;
  // Also stops when fewer than 32 bytes of the image are left, so a raw copy cannot run past its
  // end.
  while (n < max && pos + 32 <= kVrnRomSize) {
    const uint8_t b = image[pos];
    if (b == end) break;
    if (b == zero) {
      memset(tiles[first + n], 0, 32);
      pos++;
    } else {
      memcpy(tiles[first + n], image + pos, 32);
      pos += 32;
    }
    n++;
  }
  return n;
}

void decode_effects(void) {
  if (decoded) return;
  memset(fire_tiles, 0, sizeof(fire_tiles));
  memset(effect_tiles, 0, sizeof(effect_tiles));
  const int a = unpack(kFireStreamA, fire_tiles, 0, 128);
  // Continues right after the first stream: if that gave 100 tiles, this one starts at 100 and may
  // add 156.
  unpack(kFireStreamB, fire_tiles, a, kFireTiles - a);
  unpack(kEffectStream, effect_tiles, 0, kEffectTiles);
  decoded = true;
}

// Block t of a tile set 16 tiles wide: t, t+1 over t+16, t+17; tiles past
// the set are zeros.
void block(const uint8_t (*tiles)[32], int count, unsigned t, uint8_t *out) {
  memset(out, 0, 256);
  // Each entry is the tile step, then x and y in pixels. Block 5 therefore uses tiles 5, 6, 21 and
  // 22.
  static const unsigned kQuarter[4][3] = {{0, 0, 0}, {1, 8, 0}, {16, 0, 8}, {17, 8, 8}};
  for (const auto &q : kQuarter)
    if (t + q[0] < (unsigned)count) decode_tile(tiles[t + q[0]], out, 16, (int)q[1], (int)q[2]);
}

}  // namespace

const uint8_t *VrnRom(void) {
  if (!searched) Search();
  return image;
}

const char *VrnRomPath(void) { return VrnRom() ? found_path : nullptr; }

bool VrnRomLoad(const char *path) {
  // An image already held is kept and path is ignored, so true does not mean that this file was
  // loaded.
  if (image) return true;
  if (!path || !*path) return false;
  return try_file(path);
}

bool VrnRomIdentityKnown(void) {
  for (int i = 0; i < 32; i++)
    if (expected_digest[i]) return true;
  return false;
}

bool VrnRomAccept(const uint8_t *data, size_t size) {
  if (!data || (size != kVrnRomSize && size != kVrnRomHeaderedSize)) return false;
  uint8_t digest[32];
  // Hashes the last 4 MiB, which skips the header when there is one.
  sha256_compute(data + (size - kVrnRomSize), kVrnRomSize, digest);
  return memcmp(digest, expected_digest, 32) == 0;
}

void VrnRomForTests(const uint8_t *data) {
  if (image_owned) free(const_cast<uint8_t *>(image));
  image = data;
  image_owned = false;
  found_path[0] = 0;
  // Marked as searched, so even null data keeps VrnRom from looking on the disk.
  searched = true;
  decoded = false;
}

uint32_t VrnFramePc(unsigned character, unsigned frame) {
  if (character > 5 || frame > 63) return 0;
  // Four frames of 128 bytes across, each row of frames 2048 bytes down. Character 0, frame 5
  // gives 0xD20000 + 128 + 2048 = 0xD20880.
  return kSheet[character] + (frame % 4) * 128 + (frame / 4) * 2048;
}

bool VrnFrame(unsigned character, unsigned frame, uint8_t *out) {
  const uint32_t pc = VrnFramePc(character, frame);
  return pc && VrnFrameAt(pc, out);
}

bool VrnFrameAt(uint32_t address, uint8_t *out) {
  // The mask turns 0xD20000 into image offset 0x120000. The last test keeps all four tile rows
  // inside the image.
  if (!image || !out || address < 0xC00000 || address > 0xFFFFFF || (address & 0x3FFFFF) > kLastFrameOffset)
    return false;
  decode_32(address & 0x3FFFFF, 512, out);
  return true;
}

uint32_t VrnExtraPosePc(unsigned character, unsigned pose, bool second_column) {
  if (character > 5 || pose > 3) return 0;
  return kExtraSheet[character] + kOffset[pose] + (second_column ? 128 : 0);
}

uint32_t VrnChampionPc(unsigned character, unsigned frame) {
  if (character > 5 || frame > 1) return 0;
  return kChampionSheet[character] + frame * 128;
}

uint16_t VrnColor(unsigned character, unsigned palette, unsigned colour) {
  // The 0 returned for bad arguments is also a valid colour, so callers cannot tell the two apart.
  if (!image || character > 5 || palette > 4 || colour > 15) return 0;
  return Color(kPalette[character] + palette * 32 + colour * 2);
}

bool VrnPortrait(unsigned character, uint8_t *out) {
  if (!image || !out || character > 5) return false;
  decode_32(kPortrait[character], kPortraitStride[character], out);
  return true;
}

uint16_t VrnPortraitColor(unsigned character, unsigned palette, unsigned colour) {
  if (!image || character > 5 || palette > 4 || colour > 15) return 0;
  return Color(kPortraitPalette[character] + palette * 32 + colour * 2);
}

bool VrnFireBlock(unsigned tile, uint8_t *out) {
  // Block 238 reaches tile 238 + 17 = 255, the last of the set.
  if (!image || !out || tile > 238) return false;
  decode_effects();
  block(fire_tiles, kFireTiles, tile, out);
  return true;
}

uint16_t VrnFireColor(unsigned colour) {
  if (!image || colour > 15) return 0;
  return Color(kFirePalette + colour * 2);
}

bool VrnEffectBlock(unsigned code, uint8_t *out) {
  // Codes start at 128; 174 becomes 46, and 46 + 17 = 63 is the last effect tile.
  if (!image || !out || code < 128 || code > 174) return false;
  decode_effects();
  block(effect_tiles, kEffectTiles, code - 128, out);
  return true;
}

void VrnRomSetDigestForTests(const uint8_t *digest32) {
  if (digest32) {
    // Copied, so the caller's buffer need not outlive the call.
    memcpy(test_digest, digest32, 32);
    expected_digest = test_digest;
  } else {
    expected_digest = kVrnSha256;
  }
  register_game_package();
}

void VrnRomForgetForTests(void) {
  if (image_owned) free(const_cast<uint8_t *>(image));
  image = nullptr;
  image_owned = false;
  found_path[0] = 0;
  // Unlike VrnRomForTests, this lets the next VrnRom search again. The read count and the expected
  // digest stay as they are.
  searched = false;
  decoded = false;
}

// Counts files read, including those whose digest was then refused.
unsigned VrnRomReadsForTests(void) { return reads; }
