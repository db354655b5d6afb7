// Widescreen frame copy and its BMP frame dumps.
//   QUILLFEN_FRAME_BMP        file written once at QUILLFEN_FRAME_BMP_FRAME
//                             (frame counter), or every 60th present
//   QUILLFEN_FRAME_BMP_DIR    folder receiving frame_%06d.bmp from
//                             QUILLFEN_FRAME_BMP_START to _END every _STEP frames
#include "runtime/widescreen.h"

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"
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
static EnvSwitch s_bmp_path_switch{"QUILLFEN_FRAME_BMP"};
static EnvSwitch s_bmp_frame_switch{"QUILLFEN_FRAME_BMP_FRAME"};
static EnvSwitch s_bmp_dir_switch{"QUILLFEN_FRAME_BMP_DIR"};
static EnvSwitch s_bmp_start_switch{"QUILLFEN_FRAME_BMP_START"};
static EnvSwitch s_bmp_end_switch{"QUILLFEN_FRAME_BMP_END"};
static EnvSwitch s_bmp_step_switch{"QUILLFEN_FRAME_BMP_STEP"};

// Unset or empty: fallback; else the decimal number, 0 when there is none.
static long SwitchLong(EnvSwitch *sw, long fallback) {
  return env_switch_nonempty(sw) ? (long)env_switch_int(sw, 0, LONG_MIN, LONG_MAX) : fallback;
}

// The dump settings, read at the first present.
static void ReadEnv() {
  s_env_read = true;
  const char *p = env_switch_text(&s_bmp_path_switch);
  s_bmp_path = p && *p ? p : nullptr;
  s_bmp_frame = SwitchLong(&s_bmp_frame_switch, -1);
  const char *d = env_switch_text(&s_bmp_dir_switch);
  s_bmp_dir = d && *d ? d : nullptr;
  s_next_dir_frame = SwitchLong(&s_bmp_start_switch, 0);
  s_bmp_end = SwitchLong(&s_bmp_end_switch, 2147483647);
  s_bmp_step = SwitchLong(&s_bmp_step_switch, 60);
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
