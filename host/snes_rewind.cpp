#include "host/snes_rewind.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"
#include "host/snes_overlay_draw.h"
#include "runtime/common_rtl_snapshot.h"
#include "runtime/runtime_hooks.h"
#include "runtime/snapshot_delta.h"

enum {
  kDefaultDepth = 60,
  kDefaultInterval = 6,
  kThumbPixels = kRewindThumbW * kRewindThumbH,
  kMeasureScratch = 2 * 1024 * 1024,
  kCards = 6,
};

// The newest entry holds its snapshot image; every older one holds only the
// change from the image of the entry after it (snapshot_delta), so the ring
// keeps one image and the differences between the moments it remembers.
struct RewindEntry {
  uint8_t *snapshot;  // the image (newest) or the change (older)
  uint64_t length;
  uint64_t capacity;
  uint32_t thumbnail[kThumbPixels];  // alpha 0xFF
  uint32_t has_thumbnail;
  uint32_t valid;  // the image is complete and loadable
};

// Text beginning with "0": rewind off whatever the configuration says.
static EnvSwitch s_env_rewind{"QUILLFEN_REWIND"};
static EnvSwitch s_env_depth{"QUILLFEN_REWIND_DEPTH"};
static EnvSwitch s_env_interval{"QUILLFEN_REWIND_INTERVAL"};

static bool s_host_enabled = true;
static int s_host_depth;
static int s_host_interval;
static bool s_configured;
static bool s_disabled;
static int s_depth = kDefaultDepth;
static int s_interval = kDefaultInterval;

static RewindEntry *s_ring;
static int s_selection;
static int s_head;
static int s_count;
static int s_tick;
static uint64_t s_size;
static uint32_t s_live_thumb[kThumbPixels];
static bool s_live_thumb_present;
static bool s_open;
static uint32_t s_strip[kRewindStripW * kRewindStripH];
// An image-sized block kept for the next snapshot (and for rebuilding an
// older image on commit).
static uint8_t *s_spare;
static uint64_t s_spare_capacity;

void snes_rewind_set_defaults(int enabled, int depth, int interval) {
  s_host_enabled = enabled != 0;
  if (depth > 0) s_host_depth = depth;
  if (interval > 0) s_host_interval = interval;
}

void snes_rewind_configure(void) {
  if (s_configured) return;
  s_configured = true;
  if (!s_host_enabled || !env_switch_flag(&s_env_rewind, true)) {
    s_disabled = true;
    return;
  }
  // A text that is not a number reads as 0, which the range lifts.
  s_depth = s_host_depth > 0 ? s_host_depth : kDefaultDepth;
  if (env_switch_nonempty(&s_env_depth)) s_depth = (int)env_switch_int(&s_env_depth, 4, 4, 240);
  s_interval = s_host_interval > 0 ? s_host_interval : kDefaultInterval;
  if (env_switch_nonempty(&s_env_interval)) s_interval = (int)env_switch_int(&s_env_interval, 1, 1, 60);
  s_ring = static_cast<RewindEntry *>(calloc((size_t)s_depth, sizeof(RewindEntry)));
  if (!s_ring) {
    fprintf(stderr, "[snes_rewind] could not allocate %d slots; disabled\n", s_depth);
    s_disabled = true;
    return;
  }
  fprintf(stderr, "[snes_rewind] %d snapshots every %d frames (%.1fs of history)\n", s_depth, s_interval,
          (double)s_interval * s_depth / 60.0);
}

void snes_rewind_shutdown(void) {
  if (s_ring) {
    for (int i = 0; i < s_depth; i++) free(s_ring[i].snapshot);
    free(s_ring);
  }
  free(s_spare);
  s_spare = nullptr;
  s_spare_capacity = 0;
  s_ring = nullptr;
  s_selection = s_head = s_count = s_tick = 0;
  s_size = 0;
  s_live_thumb_present = false;
  s_disabled = s_open = s_configured = false;
}

int snes_rewind_enabled(void) { return s_ring && !s_disabled; }

static bool s_recording(void) { return !s_disabled && s_ring && !s_open; }

// Ring index of the entry `selection` back from the newest.
static RewindEntry *s_entry(int selection) {
  if (!s_ring || selection < 0 || selection >= s_count) return nullptr;
  int index = ((s_head - 1 - selection) % s_depth + s_depth) % s_depth;
  return &s_ring[index];
}

uint8_t *snes_rewind_entry_image(int selection, uint64_t *length) {
  RewindEntry *e = s_entry(selection);
  if (length) *length = e && e->valid ? e->length : 0;
  return e && e->valid ? e->snapshot : nullptr;
}

// The spare block grown to hold capacity bytes.
static bool s_spare_fits(uint64_t capacity) {
  if (s_spare && s_spare_capacity >= capacity) return true;
  uint8_t *grown = static_cast<uint8_t *>(realloc(s_spare, (size_t)capacity));
  if (!grown) return false;
  s_spare = grown;
  s_spare_capacity = capacity;
  return true;
}

// Entry e (the newest so far, holding its image) keeps only the change from
// its image to the newer one: false when there is no room for it.
static bool s_keep_change(RewindEntry *e, const uint8_t *newer, uint64_t newer_len) {
  size_t n = snapshot_delta_encode(e->snapshot, (size_t)e->length, newer, (size_t)newer_len, nullptr, 0);
  uint8_t *change = static_cast<uint8_t *>(malloc(n));
  if (!change) return false;
  snapshot_delta_encode(e->snapshot, (size_t)e->length, newer, (size_t)newer_len, change, n);
  // The image block becomes the spare when it is the larger one.
  if (e->capacity > s_spare_capacity) {
    free(s_spare);
    s_spare = e->snapshot;
    s_spare_capacity = e->capacity;
  } else {
    free(e->snapshot);
  }
  e->snapshot = change;
  e->length = e->capacity = n;
  return true;
}

void snes_rewind_note_frame(void) {
  if (!s_recording() || snes_netplay_active()) return;
  if (++s_tick < s_interval) return;
  s_tick = 0;
  if (!s_size) {
    uint8_t *scratch = static_cast<uint8_t *>(malloc(kMeasureScratch));
    uint64_t size = scratch ? RtlSaveSnapshotToMemory(scratch, kMeasureScratch) : 0;
    free(scratch);
    if (!size) return;
    s_size = size;
    // Only the newest entry holds a whole image: depth times the size would
    // overstate what the ring keeps.
    fprintf(stderr, "[snes_rewind] snapshot is %zu bytes; the newest is kept whole, each older one as its change\n",
            (size_t)s_size);
  }
  RewindEntry *e = &s_ring[s_head];
  if (!s_spare_fits(s_size + s_size / 8 + 4096)) {
    e->valid = 0;
    return;
  }
  uint64_t length = RtlSaveSnapshotToMemory(s_spare, s_spare_capacity);
  if (!length) {
    e->valid = 0;
    return;
  }
  uint8_t *image = s_spare;
  const uint64_t image_capacity = s_spare_capacity;
  s_spare = nullptr;
  s_spare_capacity = 0;
  // The entry before becomes a change against the new image; without room
  // for it, it and every older entry are dropped.
  if (RewindEntry *prev = s_entry(0); prev && !(prev->valid && s_keep_change(prev, image, length))) s_count = 0;
  if (!s_spare) {
    s_spare = e->snapshot;
    s_spare_capacity = e->snapshot ? e->capacity : 0;
  } else {
    free(e->snapshot);
  }
  e->snapshot = image;
  e->capacity = image_capacity;
  e->length = length;
  e->valid = 1;
  e->has_thumbnail = s_live_thumb_present;
  if (s_live_thumb_present) memcpy(e->thumbnail, s_live_thumb, sizeof(s_live_thumb));
  s_head = (s_head + 1) % s_depth;
  if (s_count < s_depth) s_count++;
}

uint64_t snes_rewind_bytes_held(void) {
  uint64_t n = s_ring ? (uint64_t)s_depth * sizeof(RewindEntry) : 0;
  for (int i = 0; s_ring && i < s_depth; i++) n += s_ring[i].snapshot ? s_ring[i].capacity : 0;
  return n + (s_spare ? s_spare_capacity : 0);
}

void snes_rewind_note_framebuffer(const uint32_t *pixels, int width, int height) {
  if (!pixels || width <= 0 || height <= 0 || !s_recording()) return;
  for (int i = 0; i < kRewindThumbH; i++) {
    const uint32_t *row = pixels + (size_t)((uint64_t)height * (uint64_t)i / kRewindThumbH) * (size_t)width;
    for (int j = 0; j < kRewindThumbW; j++)
      s_live_thumb[i * kRewindThumbW + j] = row[(uint64_t)width * (uint64_t)j / kRewindThumbW] | 0xFF000000u;
  }
  s_live_thumb_present = true;
}

// ---- The filmstrip

int snes_rewind_open(void) {
  if (s_disabled || !s_ring || snes_netplay_active() || s_count < 2) return 0;
  s_open = true;
  s_selection = 0;
  return 1;
}

int snes_rewind_is_open(void) { return s_open; }

void snes_rewind_step(int direction) {
  if (!s_open) return;
  s_selection += direction < 0 ? 1 : -1;
  if (s_selection > s_count - 1) s_selection = s_count - 1;
  if (s_selection < 0) s_selection = 0;
}

float snes_rewind_selected_seconds(void) { return (float)(s_interval * s_selection) / 60.0f; }

void snes_rewind_close(void) {
  s_open = false;
  s_selection = 0;
}

void snes_rewind_commit(void) {
  if (!s_open) return;
  int selection = s_selection;
  RewindEntry *e = s_entry(selection);
  s_open = false;
  if (!e || !e->valid) {
    s_selection = 0;
    return;
  }
  // The newest image, taken back change by change to the selected moment.
  const RewindEntry *newest = s_entry(0);
  bool built = newest->valid && s_spare_fits(newest->capacity);
  uint64_t length = 0;
  if (built) {
    memcpy(s_spare, newest->snapshot, (size_t)newest->length);
    length = newest->length;
  }
  for (int i = 1; built && i <= selection; i++) {
    const RewindEntry *older = s_entry(i);
    size_t need = older->valid ? snapshot_delta_older_len(older->snapshot, (size_t)older->length) : 0;
    built = need && s_spare_fits(need > length ? need : length) &&
            (length = snapshot_delta_apply(s_spare, (size_t)length, (size_t)s_spare_capacity, older->snapshot,
                                           (size_t)older->length)) != 0;
  }
  if (!built || !RtlLoadSnapshotFromMemory(s_spare, length)) {
    fprintf(stderr, "[snes_rewind] snapshot %d refused; staying put\n", selection);
    return;
  }
  // The loaded entry keeps its image now: it becomes the newest.
  if (selection > 0) {
    uint8_t *change = e->snapshot;
    const uint64_t change_capacity = e->capacity;
    e->snapshot = s_spare;
    e->capacity = s_spare_capacity;
    e->length = length;
    s_spare = change;
    s_spare_capacity = change_capacity;
  }
  // The loaded entry becomes the newest; everything newer is forgotten.
  s_count -= selection;
  s_head = ((s_head - selection) % s_depth + s_depth) % s_depth;
  s_selection = 0;
  s_tick = 0;
}

static void s_draw_card(int k, int selection) {
  const RewindEntry *e = s_entry(selection);
  if (!e) return;
  int left = 11 + 78 * k, top = 41, w = 74, h = 65;
  const int aw = 72, ah = 63;
  for (int r = 0; r < ah; r++) {
    uint32_t *row = s_strip + (size_t)(top + 1 + r) * kRewindStripW + left + 1;
    if (!e->has_thumbnail) {
      for (int c = 0; c < aw; c++) row[c] = 0xFF202028u;
      continue;
    }
    const uint32_t *src = e->thumbnail + (r * kRewindThumbH / ah) * kRewindThumbW;
    for (int c = 0; c < aw; c++) row[c] = src[c * kRewindThumbW / aw] | 0xFF000000u;
  }
  if (selection == s_selection) {
    snes_ovl_stroke_rect(s_strip, kRewindStripW, kRewindStripH, left, top, w, h, 0xFFFFFFFFu);
    snes_ovl_stroke_rect(s_strip, kRewindStripW, kRewindStripH, left + 1, top + 1, w - 2, h - 2, 0xFFFFFFFFu);
  } else {
    snes_ovl_stroke_rect(s_strip, kRewindStripW, kRewindStripH, left, top, w, h, 0xFF404048u);
  }
}

static void s_draw_strip(void) {
  uint32_t *img = s_strip;
  const int W = kRewindStripW, H = kRewindStripH;
  snes_ovl_fill_rect(img, W, H, 0, 0, W, H, 0xE0101014u);
  snes_ovl_draw_text(img, W, H, 12, 10, "REWIND", 0xFFFFD24Du, 2);

  float t = (float)(s_interval * s_selection) / 60.0f;
  int whole = (int)std::floor(t);
  int tenths = (int)std::floor((t - (float)whole) * 10.0f + 0.5f);
  if (tenths >= 10) {
    tenths = 0;
    whole++;
  }
  char label[32];
  int n = snprintf(label, sizeof(label), "-%d.%dS", whole, tenths);
  snes_ovl_draw_text(img, W, H, 500 - 16 * n, 10, label, 0xFFE2E5EBu, 2);

  snes_ovl_fill_rect(img, W, H, 12, 30, 488, 4, 0xFF303030u);
  if (s_count >= 2) {
    int p = 488 * s_selection / (s_count - 1);
    int bright = 488 - p > 2 ? 488 - p : 2;
    if (12 + bright > W) bright = W - 12;
    snes_ovl_fill_rect(img, W, H, 12, 30, bright, 4, 0xFFE0E0E0u);
  }

  snes_ovl_fill_rect(img, W, H, 0, 132, 512, 44, 0xFF171B25u);
  snes_ovl_draw_button(img, W, H, 12, 145, 'A', 0xFF6BE06Bu);
  snes_ovl_draw_text(img, W, H, 36, 150, "SELECT", 0xFFE2E5EBu, 1);
  snes_ovl_draw_button(img, W, H, 120, 145, 'B', 0xFFFF6B6Bu);
  snes_ovl_draw_text(img, W, H, 144, 150, "BACK", 0xFFE2E5EBu, 1);

  // Six cards, the oldest on the left, around the selection.
  int m = s_selection > 3 ? s_selection : 3;
  int start = m + 3 <= s_count ? m - 3 : s_count - kCards;
  if (start < 0) start = 0;
  for (int k = 0; k < kCards; k++) s_draw_card(k, start + 5 - k);
}

int snes_rewind_overlay_image(const uint32_t **pixels, int *width, int *height) {
  if (!s_open) {
    if (pixels) *pixels = nullptr;
    if (width) *width = 0;
    if (height) *height = 0;
    return 0;
  }
  s_draw_strip();
  if (pixels) *pixels = s_strip;
  if (width) *width = kRewindStripW;
  if (height) *height = kRewindStripH;
  return 1;
}
