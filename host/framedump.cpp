/*
 * Writes per-frame snapshots of the machine's state to a folder. FrameDump_Init reads the
 * settings, makes the folder and hooks framedump_callback into the frame runner; until it has run
 * through, s_active stays false and the per-frame writers return at once. Work RAM is dumped for
 * frames within s_first to s_last, pictures and video memories only when their switches hold
 * exactly "1".
 */
#include "host/framedump.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "host/crc32.h"
#include "host/env_switch.h"
#include "runtime/common_rtl.h"
#include "snes/ppu.h"

static EnvSwitch s_pixels_switch{"QUILLFEN_FRAMEDUMP_PIXELS"};
static EnvSwitch s_start_switch{"QUILLFEN_FRAMEDUMP_START"};
static EnvSwitch s_end_switch{"QUILLFEN_FRAMEDUMP_END"};
static EnvSwitch s_video_switch{"QUILLFEN_FRAMEDUMP_VIDEO"};

enum { kFolderMax = 511, kWramBytes = 131072 };

static char s_folder[kFolderMax + 1];
static bool s_active, s_pixels;
static uint32_t s_first, s_last = 0xFFFFFFFFu;

// Any other text, such as "true" or "01", counts as off.
static bool s_exactly_one(EnvSwitch *sw) {
  const char *v = env_switch_text(sw);
  return v && strcmp(v, "1") == 0;
}

static bool s_in_range(uint32_t frame) { return s_active && frame >= s_first && frame <= s_last; }

static void s_write_file(uint32_t frame, const char *suffix, const void *data, size_t size) {
  // The longest name fits: 511 for the folder, 7 for "/frame_", up to 10 digits, 10 for
  // "_cgram.bin" and the NUL make 539 of 575.
  char path[kFolderMax + 64];
  snprintf(path, sizeof path, "%s/frame_%06u%s", s_folder, frame, suffix);
  FILE *f = fopen(path, "wb");
  if (!f) return;
  fwrite(data, 1, size, f);
  fclose(f);
}

void FrameDump_Init(const char *folder) {
  if (!folder) return;
  if (strlen(folder) > kFolderMax) {
    fprintf(stderr, "framedump: folder name longer than %d characters, not dumping: '%s'\n", kFolderMax, folder);
    return;
  }
  snprintf(s_folder, sizeof s_folder, "%s", folder);
  s_pixels = s_exactly_one(&s_pixels_switch);
  // C notation lets a bound be written 0x100 for frame 256; the clamp keeps it within 32 bits, and
  // both ends are inclusive.
  s_first = (uint32_t)env_switch_c_int(&s_start_switch, 0, 0, 0xFFFFFFFFll);
  s_last = (uint32_t)env_switch_c_int(&s_end_switch, 0xFFFFFFFFll, 0, 0xFFFFFFFFll);
  mkdir(s_folder, 0755);
  s_active = true;
  g_framedump_callback = framedump_callback;
  fprintf(stderr, "framedump: writing to '%s' frames %u..%u\n", s_folder, s_first, s_last);
}

void framedump_callback(uint32_t frame, const uint8_t *wram) {
  if (!s_in_range(frame) || !wram) return;
  char json[160];
  int n = snprintf(json, sizeof json, "{\n  \"frame\": %u,\n  \"wram_size\": %u,\n  \"crc32_wram\": \"0x%08X\"\n}\n",
                   frame, (unsigned)kWramBytes, crc32_compute(wram, kWramBytes));
  s_write_file(frame, ".json", json, (size_t)n);
  s_write_file(frame, "_wram.bin", wram, kWramBytes);
}

// Stores byte by byte, so the result is little-endian on any host: 54 over four bytes is 36 00 00
// 00.
static void s_le(uint8_t *p, uint32_t v, int bytes) {
  for (int i = 0; i < bytes; i++) p[i] = (uint8_t)(v >> (8 * i));
}

std::vector<uint8_t> FrameDump_EncodeBmp(const uint32_t *pixels, int pitch, int width, int height) {
  // The cast comes first so that the product is computed in size_t. Pixels take 4 bytes each, so
  // rows need no padding.
  size_t image = (size_t)width * height * 4;
  std::vector<uint8_t> bmp(54 + image);
  uint8_t *h = bmp.data();
  h[0] = 'B';
  h[1] = 'M';
  s_le(h + 2, (uint32_t)(54 + image), 4);
  s_le(h + 10, 54, 4);
  s_le(h + 14, 40, 4);
  s_le(h + 18, (uint32_t)width, 4);
  s_le(h + 22, (uint32_t)-height, 4);
  s_le(h + 26, 1, 2);
  s_le(h + 28, 32, 2);
  s_le(h + 34, (uint32_t)image, 4);
  for (int y = 0; y < height; y++) {
    // pitch counts bytes and may exceed 4 * width, so the row start is found on a byte pointer;
    // the extra bytes are not copied.
    const uint32_t *row = (const uint32_t *)((const uint8_t *)pixels + (size_t)y * pitch);
    for (int x = 0; x < width; x++) s_le(h + 54 + ((size_t)y * width + x) * 4, row[x], 4);
  }
  return bmp;
}

void FrameDump_Present(uint32_t frame, const uint32_t *pixels, int pitch, int width, int height) {
  // The 16384 limits keep the largest picture at 1 GiB, which together with the 54 header bytes
  // still fits the 32-bit size fields.
  if (!s_pixels || !s_in_range(frame) || !pixels || width <= 0 || height <= 0 || width > 16384 || height > 16384 ||
      pitch < 4 * width)
    return;
  std::vector<uint8_t> bmp = FrameDump_EncodeBmp(pixels, pitch, width, height);
  s_write_file(frame, ".bmp", bmp.data(), bmp.size());
}

void FrameDump_Ppu(uint32_t frame, const Ppu *ppu) {
  if (!s_pixels || !ppu || !s_in_range(frame) || !s_exactly_one(&s_video_switch)) return;
  s_write_file(frame, "_vram.bin", ppu->vram, sizeof ppu->vram);
  s_write_file(frame, "_cgram.bin", ppu->cgram, sizeof ppu->cgram);
  const PpuRegs &r = ppu->regs;
  char json[640];
  int n = snprintf(json, sizeof json,
                   "{\"frame\":%u,\"bgmode\":%u,\"bg_tile_address\":%u,\"bg_maps\":[%u,%u,%u,%u],"
                   "\"hscroll\":[%u,%u,%u,%u],\"vscroll\":[%u,%u,%u,%u],\"screen_enabled\":[%u,%u],"
                   "\"screen_windowed\":[%u,%u],\"cgadsub\":%u,\"cgwsel\":%u,\"fixed_color\":%u,\"windowsel\":%u,"
                   "\"window_positions\":[%u,%u,%u,%u]}\n",
                   frame, r.bgmode, (unsigned)(r.bg12nba | r.bg34nba << 8), r.bgsc[0], r.bgsc[1], r.bgsc[2], r.bgsc[3],
                   r.hofs[0], r.hofs[1], r.hofs[2], r.hofs[3], r.vofs[0], r.vofs[1], r.vofs[2], r.vofs[3], r.tm, r.ts,
                   r.tmw, r.tsw, r.cgadsub, r.cgwsel, r.fixed_color,
                   (unsigned)(r.w12sel | r.w34sel << 8 | r.wobjsel << 16), r.wh[0], r.wh[1], r.wh[2], r.wh[3]);
  s_write_file(frame, "_ppu.json", json, (size_t)n);
}
