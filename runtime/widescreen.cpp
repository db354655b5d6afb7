// Widescreen frame copy and its BMP frame dumps.
//   QUILLFEN_FRAME_BMP        file written once at QUILLFEN_FRAME_BMP_FRAME
//                             (frame counter), or every 60th present
//   QUILLFEN_FRAME_BMP_DIR    folder receiving frame_%06d.bmp from
//                             QUILLFEN_FRAME_BMP_START to _END every _STEP frames
#include "runtime/widescreen.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/common_rtl.h"
#include "runtime/state_stream.h"

static bool s_env_read;
static const char *s_bmp_path;
static long s_bmp_frame = -1;
static const char *s_bmp_dir;
static long s_bmp_end = 2147483647;
static long s_bmp_step = 60;
static bool s_bmp_written;
static uint32_t s_present_count;
static long s_next_dir_frame;

static long EnvLong(const char *name, long fallback) {
  const char *v = getenv(name);
  if (!v || !*v) return fallback;
  return strtol(v, nullptr, 10);
}

static void ReadEnv() {
  s_env_read = true;
  const char *p = getenv("QUILLFEN_FRAME_BMP");
  s_bmp_path = p && *p ? p : nullptr;
  s_bmp_frame = EnvLong("QUILLFEN_FRAME_BMP_FRAME", -1);
  const char *d = getenv("QUILLFEN_FRAME_BMP_DIR");
  s_bmp_dir = d && *d ? d : nullptr;
  s_next_dir_frame = EnvLong("QUILLFEN_FRAME_BMP_START", 0);
  s_bmp_end = EnvLong("QUILLFEN_FRAME_BMP_END", 2147483647);
  s_bmp_step = EnvLong("QUILLFEN_FRAME_BMP_STEP", 60);
  if (s_bmp_step <= 0) s_bmp_step = 60;
}

// 54-byte header, 32 bits per pixel, negative height (rows top-down), then
// the pixels as stored in memory (B, G, R, A bytes). A file that cannot be
// created is skipped.
static void WriteBmp(const char *path, const uint32_t *src, int width, int height) {
  FILE *f = fopen(path, "wb");
  if (!f) return;
  uint32_t data = (uint32_t)width * (uint32_t)height * 4;
  uint8_t h[54] = {};
  h[0] = 'B';
  h[1] = 'M';
  rtl_put_le32(h + 2, 54 + data);
  rtl_put_le32(h + 10, 54);
  rtl_put_le32(h + 14, 40);
  rtl_put_le32(h + 18, (uint32_t)width);
  rtl_put_le32(h + 22, (uint32_t)-height);
  rtl_put_le16(h + 26, 1);
  rtl_put_le16(h + 28, 32);
  rtl_put_le32(h + 34, data);
  fwrite(h, 1, sizeof(h), f);
  fwrite(src, 4, (size_t)width * (size_t)height, f);
  fclose(f);
}

void RtlWidescreenPresent(void *dst, int dst_pitch, const uint32_t *src, int width, int height) {
  if (!s_env_read) ReadEnv();
  if (!dst || !src || width <= 0 || height <= 0) return;
  size_t row = (size_t)width * 4;
  for (int y = 0; y < height; y++)
    memcpy(static_cast<uint8_t *>(dst) + (size_t)y * (size_t)dst_pitch, src + (size_t)y * (size_t)width, row);

  s_present_count++;
  long frame = (long)snes_frame_counter;
  if (s_bmp_path) {
    if (s_bmp_frame >= 0) {
      if (!s_bmp_written && frame >= s_bmp_frame) {
        WriteBmp(s_bmp_path, src, width, height);
        s_bmp_written = true;
      }
    } else if (s_present_count % 60 == 0) {
      WriteBmp(s_bmp_path, src, width, height);
    }
  }
  if (s_bmp_dir) {
    while (s_next_dir_frame >= 0 && s_next_dir_frame <= s_bmp_end && s_next_dir_frame <= frame) {
      char path[1024];
      int n = snprintf(path, sizeof(path), "%s/frame_%06ld.bmp", s_bmp_dir, s_next_dir_frame);
      if (n > 0 && (size_t)n < sizeof(path)) WriteBmp(path, src, width, height);
      s_next_dir_frame += s_bmp_step;
    }
  }
}
