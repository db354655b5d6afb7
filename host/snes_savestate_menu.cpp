/*
 * Runs the save-state menu: it opens on a pad chord, moves a slot selection, saves or loads the
 * selected slot and paints a panel image for the host to composite. Pad readings arrive through
 * the two poll functions, which share one previous reading, so a reading given to both shows no
 * new press to the second. Changes to what the panel shows clear s_panel_current, and the overlay
 * call redraws only then. Frames noted while the menu is closed supply the thumbnail stored beside
 * the next saved slot. During netplay, submitting goes to the session instead, and the netplay
 * functions feed its cursor and status into the same state.
 */
#include "host/snes_savestate_menu.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>

#include "host/atomic_file.h"
#include "host/host_hooks.h"
#include "host/snes_osd.h"
#include "host/snes_overlay_draw.h"
#include "runtime/common_rtl_save.h"
#include "runtime/common_rtl_snapshot.h"
#include "runtime/runtime_hooks.h"

// kPadSelectR is two bits, so a test for the chord compares the masked value with the whole
// constant; a plain non-zero test would also pass for one button.
enum : uint32_t {
  kPadB = 0x001,
  kPadUp = 0x010,
  kPadDown = 0x020,
  kPadA = 0x100,
  kPadX = 0x200,
  kPadSelectR = 0x804,
};

// Slots are numbered from 0, so this is the first index past the netplay slots 0..11: the count
// from s_offered alone keeps it out of reach during netplay.
static constexpr int kQuickSlot = 12;
static constexpr int kNetplaySlots = 12;

enum {
  kThumbPixels = kSavestateThumbW * kSavestateThumbH,
  kStatusMax = 48,
  kSlotPathMax = 256,
  // Bounds the slot path and the same path with ".thumb" (6 characters) added. A slot path of 186
  // to 255 characters therefore still saves, but without a thumbnail.
  kThumbPathMax = 192,
  kRepeatFirstMs = 350,
  kRepeatNextMs = 90,
  kKeyBackspace = 8,
  kKeyEscape = 27,
};

static bool s_open;
static int s_selected;
static bool s_mirror;
// 1 down, -1 up, 0 when no direction is held; a change of value makes the next move immediate.
static int s_repeat_dir;
static uint32_t s_repeat_deadline;
static uint32_t s_prev_pad;
// Buttons still held from the moment the menu closed, hidden from the game until each is released.
static uint32_t s_guard;
static char s_status[kStatusMax];
// False when s_panel no longer matches the state; code that changes something the panel shows must
// clear it, or the old picture stays up.
static bool s_panel_current;
// Cleared when slot files may have changed, so the next draw reads the thumbnails from disk again.
static bool s_thumbs_scanned;
static SnesSavestateComposeFunc *s_compose;
static uint32_t s_compose_buf[kSavestateComposePixels];
static uint32_t s_live_thumb[kThumbPixels];
static bool s_live_thumb_present;
static uint32_t s_slot_thumb[kSavestateMenuSlots][kThumbPixels];
static bool s_slot_has_thumb[kSavestateMenuSlots];
static bool s_thumb_failed;  // the last save's thumbnail could not be written
static uint32_t s_panel[kSavestatePanelW * kSavestatePanelH];

static bool s_netplay(void) { return snes_netplay_active() != 0; }
static int s_offered(void) { return s_netplay() ? kNetplaySlots : kSavestateMenuSlots; }
// During netplay only the host with a ready menu drives it.
static bool s_driver(void) { return !s_netplay() || (snes_netplay_is_host() && snes_netplay_menu_ready()); }

static void s_set_status(const char *text) {
  snprintf(s_status, sizeof(s_status), "%s", text);
  s_panel_current = false;
}

static void s_set_status_slot(const char *format, int slot) {
  snprintf(s_status, sizeof(s_status), format, slot + 1);
  s_panel_current = false;
}

// For selections made on this machine: it also reports the slot to the netplay module, which
// snes_savestate_menu_netplay_cursor does not.
static void s_select(int slot) {
  s_selected = slot;
  s_status[0] = 0;
  s_panel_current = false;
  snes_netplay_menu_cursor(slot);
}

// ---- Slot files and thumbnails

static bool s_slot_path(int slot, char *buf, size_t size) {
  // A path that did not fit is refused, since a cut name could be that of another file.
  int n = RtlSaveSlotPath(slot, buf, size);
  return n >= 0 && (size_t)n < size;
}

static bool s_thumb_path(int slot, char *buf, size_t size) {
  char slot_path[kThumbPathMax];
  if (!s_slot_path(slot, slot_path, sizeof(slot_path))) return false;
  int n = snprintf(buf, size, "%s.thumb", slot_path);
  return n >= 0 && (size_t)n < size;
}

// The slot file's modification time when it exists and is not empty.
static bool s_slot_file(int slot, time_t *mtime) {
  char path[kSlotPathMax];
  struct stat st;
  if (!s_slot_path(slot, path, sizeof(path)) || stat(path, &st) != 0 || st.st_size <= 0) return false;
  if (mtime) *mtime = st.st_mtime;
  return true;
}

static void s_sample(const uint32_t *src, int w, int h, uint32_t *thumb) {
  for (int i = 0; i < kSavestateThumbH; i++) {
    // Nearest-neighbour sampling: i and j stay below the thumbnail's size, so the scaled indices
    // stay below h and w, and a smaller source just repeats pixels. The 64-bit products cannot
    // overflow.
    const uint32_t *row = src + (size_t)((uint64_t)h * (uint64_t)i / kSavestateThumbH) * (size_t)w;
    for (int j = 0; j < kSavestateThumbW; j++)
      thumb[i * kSavestateThumbW + j] = row[(uint64_t)w * (uint64_t)j / kSavestateThumbW] | 0xFF000000u;
  }
}

static void s_put_le32(uint8_t *p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = (uint8_t)(v >> (8 * i));
}

static uint32_t s_le32(const uint8_t *p) {
  // The cast comes before the shift because p[3] would otherwise be promoted to int, where a byte
  // of 0x80 or more shifted by 24 does not fit.
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

// Through the tear-free writer; false (with a message) when the file could
// not be written. A thumbnail of an earlier save is then removed, so the slot
// shows no picture rather than another state's.
static bool s_write_thumb(int slot) {
  char path[kThumbPathMax];
  if (!s_thumb_path(slot, path, sizeof(path))) return false;
  static uint8_t bytes[kSavestateThumbFileBytes];
  memcpy(bytes, "STHB", 4);
  s_put_le32(bytes + 4, kSavestateThumbW);
  s_put_le32(bytes + 8, kSavestateThumbH);
  // The header takes 12 bytes (tag, width, height), then each pixel takes 4, low byte first
  // whatever the machine: 0xFF112233 is stored as 33 22 11 FF.
  for (int i = 0; i < kThumbPixels; i++) s_put_le32(bytes + 12 + 4 * i, s_live_thumb[i]);
  if (atomic_file_write(path, bytes, sizeof(bytes), 0666)) return true;
  // The error text is taken before unlink, which may change errno.
  fprintf(stderr, "[savestate] cannot write the thumbnail %s: %s\n", path, strerror(errno));
  unlink(path);
  return false;
}

// Only a regular file is read: anything else at the name is neither waited
// on nor shown.
static bool s_read_thumb(int slot, uint32_t *thumb) {
  char path[kThumbPathMax];
  if (!s_thumb_path(slot, path, sizeof(path))) return false;
  const int fd = atomic_file_open_read(path, nullptr, nullptr);
  if (fd < 0) return false;
  static uint8_t bytes[kSavestateThumbFileBytes];
  // A short file, another tag or other dimensions count as no thumbnail; the caller's pixels are
  // written only after every check has passed.
  bool ok = atomic_file_read_fd(fd, bytes, sizeof(bytes)) == sizeof(bytes) &&
            memcmp(bytes, "STHB", 4) == 0 && s_le32(bytes + 4) == kSavestateThumbW &&
            s_le32(bytes + 8) == kSavestateThumbH;
  close(fd);
  if (!ok) return false;
  for (int i = 0; i < kThumbPixels; i++) thumb[i] = s_le32(bytes + 12 + 4 * i);
  return true;
}

static void s_scan_thumbs(void) {
  for (int slot = 0; slot < kSavestateMenuSlots; slot++)
    s_slot_has_thumb[slot] = s_read_thumb(slot, s_slot_thumb[slot]);
  s_thumbs_scanned = true;
}

void snes_savestate_menu_note_slot_saved(int slot) {
  if (slot < 0 || slot >= kSavestateMenuSlots) return;
  // The file is written before the scan, so the scan picks up the new picture. With no live
  // picture nothing is written, and that does not count as a failure.
  s_thumb_failed = s_live_thumb_present && !s_write_thumb(slot);
  s_scan_thumbs();
  s_panel_current = false;
}

static int s_write_slot(int slot) {
  RtlEnsureSaveDir();
  char path[kSlotPathMax];
  if (!s_slot_path(slot, path, sizeof(path))) return 0;
  if (!(s_netplay() ? RtlSaveSnapshotRingBlanked(path) : RtlSaveSnapshot(path))) return 0;
  int w = 0, h = 0;
  // A composed picture replaces the last noted frame as the thumbnail. If there is no callback, it
  // fails or its size is out of range, the noted frame is used. The 64-bit product keeps large
  // sizes from wrapping past the limit.
  if (s_compose && s_compose(s_compose_buf, kSavestateComposePixels, &w, &h) && w > 0 && h > 0 &&
      (uint64_t)w * (uint64_t)h <= kSavestateComposePixels) {
    s_sample(s_compose_buf, w, h, s_live_thumb);
    s_live_thumb_present = true;
  }
  snes_savestate_menu_note_slot_saved(slot);
  return 1;
}

int snes_savestate_menu_netplay_write_slot(int slot) {
  if (slot < 0 || slot >= kNetplaySlots) return 0;
  return s_write_slot(slot);
}

void snes_savestate_menu_set_compose(SnesSavestateComposeFunc *compose) { s_compose = compose; }

void snes_savestate_menu_note_frame(const uint32_t *pixels, int width, int height) {
  if (!pixels || width <= 0 || height <= 0) return;
  // While the session pauses the peers the picture still moves.
  if (s_open && !(s_netplay() && !snes_netplay_menu_ready())) return;
  s_sample(pixels, width, height, s_live_thumb);
  s_live_thumb_present = true;
}

// ---- Opening, closing, moving

int snes_savestate_menu_is_open(void) { return s_open; }
int snes_savestate_menu_selected(void) { return s_selected; }

int snes_savestate_menu_poll_open(uint32_t pad) {
  uint32_t prev = s_prev_pad;
  // Stored on every call, even when nothing opens, so holding the chord counts as one press; it
  // also stops the chord that closed the menu from reopening it.
  s_prev_pad = pad;
  if ((pad & kPadSelectR) != kPadSelectR || s_open || (prev & kPadSelectR) == kPadSelectR) return 0;
  bool netplay = s_netplay();
  if (netplay) {
    // The session may refuse, and then the menu stays closed with its state untouched.
    if (!snes_netplay_menu_open()) return 0;
    if (s_selected == kQuickSlot) s_selected = 0;
  }
  s_open = true;
  s_mirror = false;
  s_status[0] = 0;
  // Comes after the status is cleared, or the text would be lost.
  if (netplay) s_set_status("PAUSING EVERY PEER ON ONE FRAME...");
  s_thumbs_scanned = false;
  s_repeat_dir = 0;
  s_panel_current = false;
  return 1;
}

static void s_close_locally(void) {
  s_open = false;
  s_mirror = false;
  s_repeat_dir = 0;
  // s_prev_pad already includes the button that closed the menu, so that press does not reach the
  // game.
  s_guard = s_prev_pad;
  s_status[0] = 0;
  s_panel_current = false;
}

void snes_savestate_menu_close(void) {
  // Under a session pause the menu stays open here: the host only passes the request on, a guest
  // does nothing, and snes_savestate_menu_netplay_hide does the closing.
  if (s_netplay() && snes_netplay_menu_paused()) {
    if (snes_netplay_is_host()) snes_netplay_menu_close();
    return;
  }
  if (s_open) s_close_locally();
}

uint32_t snes_savestate_menu_filter_guest_input(uint32_t pad) {
  // With guard 0x300, a pad of 0x300 gives 0. Once 0x100 is released the guard shrinks to 0x200,
  // and pressing it again gives 0x100 while 0x200 stays hidden.
  uint32_t out = pad & ~s_guard;
  s_guard &= pad;
  return out;
}

static void s_move(int direction) {
  int n = s_offered();
  // Adding n before the second remainder wraps negative values: from slot 0 with n = 12, going up
  // gives (-1 + 12) % 12 = 11.
  s_select(((s_selected + direction) % n + n) % n);
}

// ---- Loading and saving from the menu

static void s_submit_local(bool save) {
  int slot = s_selected;
  bool quick = slot == kQuickSlot;
  RtlEnsureSaveDir();
  if (save) {
    if (s_write_slot(slot)) {
      if (quick) {
        s_set_status(s_thumb_failed ? "QUICK STATE SAVED (NO THUMBNAIL)" : "QUICK STATE SAVED");
        // 0 milliseconds selects the message's default time of 2,000 ms.
        snes_osd_push("Quick state saved", 0);
      } else {
        s_set_status_slot(s_thumb_failed ? "SAVED SLOT %02d (NO THUMBNAIL)" : "SAVED SLOT %02d", slot);
        snes_osd_push_slot_saved(slot);
      }
    } else {
      if (quick)
        s_set_status("QUICK SAVE FAILED");
      else
        s_set_status_slot("SAVE FAILED: SLOT %02d", slot);
    }
    return;
  }
  char path[kSlotPathMax];
  // Checked before loading so that an empty slot is reported as empty, not as a failed load.
  if (!s_slot_file(slot, nullptr) || !s_slot_path(slot, path, sizeof(path))) {
    if (quick) {
      s_set_status("QUICK SLOT IS EMPTY");
      snes_osd_push("Quick slot is empty", 0);
    } else {
      s_set_status_slot("SLOT %02d IS EMPTY", slot);
      snes_osd_push_slot_empty(slot);
    }
    return;
  }
  if (RtlLoadSnapshot(path)) {
    if (quick)
      snes_osd_push("Quick state loaded", 0);
    else
      snes_osd_push_slot_loaded(slot);
    // Only a successful load closes the menu; after a save or a failure it stays open to show the
    // status.
    s_close_locally();
  } else if (quick) {
    s_set_status("QUICK LOAD FAILED");
  } else {
    s_set_status_slot("LOAD FAILED: SLOT %02d", slot);
  }
}

static void s_submit_netplay(bool save) {
  int slot = s_selected;
  // Looks only at this machine's file; nothing here tells whether the other peers have the slot.
  if (!save && !s_slot_file(slot, nullptr)) {
    s_set_status_slot("SLOT %02d IS EMPTY", slot);
    return;
  }
  // A true result means the request was taken, so the text speaks of work in progress; a later
  // status replaces it through snes_savestate_menu_netplay_status.
  if (save ? snes_netplay_menu_save(slot) : snes_netplay_menu_load(slot))
    s_set_status_slot(save ? "SAVING SLOT %02d ON EVERY PEER" : "LOADING SLOT %02d ON EVERY PEER", slot);
  else
    s_set_status_slot("BUSY - TRY AGAIN: SLOT %02d", slot);
}

static void s_submit(bool save) {
  if (s_netplay())
    s_submit_netplay(save);
  else
    s_submit_local(save);
}

void snes_savestate_menu_poll_nav(uint32_t pad, uint32_t now_ms) {
  if (!s_open || !s_driver()) {
    // Kept up to date even when the reading is ignored, so a button already held when control
    // begins is not taken for a new press.
    s_prev_pad = pad;
    return;
  }
  uint32_t pressed = pad & ~s_prev_pad;
  s_prev_pad = pad;
  // Both chord buttons must be down and at least one newly pressed: 0x800 followed by 0x804
  // closes, while the chord still held from opening does not.
  if (((pad & kPadSelectR) == kPadSelectR && (pressed & kPadSelectR)) || (pressed & kPadB)) {
    snes_savestate_menu_close();
    return;
  }
  if (pressed & (kPadA | kPadX)) {
    // A loads and X saves; when both arrive in one reading, A wins.
    s_submit((pressed & kPadA) == 0);
    return;
  }
  // Down wins when both directions are held.
  int direction = (pad & kPadDown) ? 1 : (pad & kPadUp) ? -1 : 0;
  if (!direction) {
    s_repeat_dir = 0;
  } else if (direction != s_repeat_dir) {
    s_repeat_dir = direction;
    s_move(direction);
    // Held from 1000 ms, a direction moves at once, then from 1350 ms, then every 90 ms. Each
    // deadline counts from the current time, so a late poll moves one slot and does not catch up.
    // The signed difference below keeps working when the clock wraps.
    s_repeat_deadline = now_ms + kRepeatFirstMs;
  } else if ((int32_t)(now_ms - s_repeat_deadline) >= 0) {
    s_move(direction);
    s_repeat_deadline = now_ms + kRepeatNextMs;
  }
}

void snes_savestate_menu_handle_key(int32_t keycode, int repeat) {
  if (repeat || !s_open || !s_driver()) return;
  if (keycode == kKeyEscape || keycode == kKeyBackspace) {
    snes_savestate_menu_close();
    return;
  }
  int slot = -1;
  if (keycode >= '1' && keycode <= '9') slot = keycode - '1';
  if (keycode == '0') slot = 9;
  if (keycode == '-') slot = 10;
  if (keycode == '=') slot = 11;
  if (keycode == 'q') slot = kQuickSlot;
  // During netplay the limit is 12, so "q" (slot 12) is dropped here.
  if (slot < 0 || slot >= s_offered()) return;
  s_select(slot);
}

// ---- Netplay commands

void snes_savestate_menu_netplay_show(void) {
  // The quick slot is not offered in netplay, so a selection left there returns to the first slot.
  if (s_selected == kQuickSlot) s_selected = 0;
  if (!s_open) {
    s_open = true;
    s_repeat_dir = 0;
    s_status[0] = 0;
  }
  s_thumbs_scanned = false;
  s_panel_current = false;
  bool host = snes_netplay_is_host() != 0;
  s_mirror = !host;
  // Gives the guests the host's starting slot; their own selection may differ.
  if (host) snes_netplay_menu_cursor(s_selected);
}

void snes_savestate_menu_netplay_hide(void) {
  if (s_open) s_close_locally();
}

void snes_savestate_menu_netplay_cursor(int slot) {
  if (slot < 0 || slot >= kNetplaySlots) return;
  s_selected = slot;
  s_status[0] = 0;
  s_panel_current = false;
}

void snes_savestate_menu_netplay_status(const char *format, int slot) {
  s_thumbs_scanned = false;
  s_panel_current = false;
  s_status[0] = 0;
  if (!format) return;
  // The text is expanded by hand: only "%02d" and "%%" have a meaning, and any other character, a
  // lone "%" included, is copied as it is. "SLOT %02d" with slot 4 gives "SLOT 05".
  char number[16];
  snprintf(number, sizeof(number), "%02d", slot + 1);
  size_t n = 0;
  // n + 1 leaves room for the closing NUL; longer text is cut.
  for (const char *p = format; *p && n + 1 < sizeof(s_status); p++) {
    if (p[0] == '%' && p[1] == '%') {
      s_status[n++] = '%';
      p++;
    } else if (strncmp(p, "%02d", 4) == 0) {
      for (const char *d = number; *d && n + 1 < sizeof(s_status); d++) s_status[n++] = *d;
      // Skips three characters; the loop's own step skips the fourth.
      p += 3;
    } else {
      s_status[n++] = *p;
    }
  }
  s_status[n] = 0;
}

// ---- The panel

void snes_savestate_menu_viewport(int area_w, int area_h, int *x, int *y, int *width, int *height) {
  int w = 0, h = 0, px = 0, py = 0;
  if (area_w > 0 && area_h > 0) {
    // Fits the largest 4:3 rectangle and centres it. 1920 x 1080 is too wide (4320 < 5760) and
    // gives 1440 x 1080 at x = 240; 1000 x 1000 gives 1000 x 750 at y = 125. An empty area gives
    // four zeros.
    if (4LL * area_h < 3LL * area_w) {
      w = (int)(4LL * area_h / 3);
      h = area_h;
    } else {
      w = area_w;
      h = (int)(3LL * area_w / 4);
    }
    if (w > 0 && h > 0) {
      px = (area_w - w) / 2;
      py = (area_h - h) / 2;
    }
  }
  if (x) *x = px;
  if (y) *y = py;
  if (width) *width = w;
  if (height) *height = h;
}

static void s_text(int x, int y, const char *text, uint32_t colour, int scale = 1) {
  snes_ovl_draw_text(s_panel, kSavestatePanelW, kSavestatePanelH, x, y, text, colour, scale);
}

static void s_fill(int x, int y, int w, int h, uint32_t colour) {
  snes_ovl_fill_rect(s_panel, kSavestatePanelW, kSavestatePanelH, x, y, w, h, colour);
}

static void s_stroke(int x, int y, int w, int h, uint32_t colour) {
  snes_ovl_stroke_rect(s_panel, kSavestatePanelW, kSavestatePanelH, x, y, w, h, colour);
}

static void s_draw_row(int k, int slot) {
  bool selected = slot == s_selected;
  // Rows are 106 high and 112 apart, so the third ends at 52 + 224 + 106 = 382, above the footer
  // at 388.
  int d = 112 * k;
  s_fill(20, 52 + d, 472, 106, selected ? 0xFF2B2830u : 0xFF191D27u);
  s_stroke(20, 52 + d, 472, 106, selected ? 0xFFFFD24Du : 0xFF303746u);
  char label[16];
  if (slot == kQuickSlot)
    snprintf(label, sizeof(label), "QUICK");
  else
    snprintf(label, sizeof(label), "SLOT %02d", slot + 1);
  s_text(32, 66 + d, label, selected ? 0xFFFFD24Du : 0xFFE2E5EBu);

  time_t mtime = 0;
  bool saved = s_slot_file(slot, &mtime);
  const int bx = 108, by = 55 + d, bw = 116, bh = 100;
  if (s_slot_has_thumb[slot]) {
    const uint32_t *thumb = s_slot_thumb[slot];
    // These writes go straight into s_panel without clipping, so the box must lie inside the
    // panel; k may not exceed 2 without a new layout.
    for (int r = 0; r < bh; r++) {
      uint32_t *row = s_panel + (size_t)(by + r) * kSavestatePanelW + bx;
      const uint32_t *src = thumb + (r * kSavestateThumbH / bh) * kSavestateThumbW;
      for (int c = 0; c < bw; c++) row[c] = src[c * kSavestateThumbW / bw] | 0xFF000000u;
    }
  } else {
    s_fill(bx, by, bw, bh, 0xFF242A35u);
    if (saved)
      s_text(142, 98 + d, "SAVED", 0xFF9AA3B2u);
    else
      s_text(142, 98 + d, "NEW", 0xFF707887u);
  }
  // Drawn after the picture, whose outermost pixels it covers.
  s_stroke(bx, by, bw, bh, 0xFF3A4352u);

  char when[32] = "NEW SLOT";
  struct tm tm;
  // If the time cannot be converted, "NEW SLOT" stays.
  if (saved && localtime_r(&mtime, &tm)) strftime(when, sizeof(when), "%Y-%m-%d %H:%M", &tm);
  s_text(242, 94 + d, when, selected ? 0xFFFFFFFFu : 0xFFB2B8C2u);
  if (selected) s_text(420, 136 + d, "SELECT", 0xFFFFD24Du);
}

static void s_draw_panel(void) {
  s_fill(0, 0, kSavestatePanelW, kSavestatePanelH, 0xFF0F1118u);
  s_fill(0, 0, 512, 40, 0xFF171B25u);
  s_text(20, 12, "SAVE STATES", 0xFFFFD24Du, 2);
  s_text(384, 16, "SELECT+R MENU", 0xFFB8BDC8u);
  // Must come before the rows, which read s_slot_thumb.
  if (!s_thumbs_scanned) s_scan_thumbs();

  int n = s_offered();
  int selected = s_selected < n ? s_selected : 0;
  // Three rows with the selection in the middle, except at the ends. With n = 12, slot 0 shows
  // 0..2, slot 5 shows 4..6 and slot 11 shows 9..11.
  int first = selected == n - 1 ? n - 3 : selected - 1;
  if (first < 0) first = 0;
  char range[32];
  snprintf(range, sizeof(range), "%02d-%02d / %02d", first + 1, first + 3, n);
  s_text(20, 42, range, 0xFF7F8796u);
  for (int k = 0; k < 3; k++) s_draw_row(k, first + k);

  s_fill(0, 388, 512, 60, 0xFF171B25u);
  snes_ovl_draw_button(s_panel, kSavestatePanelW, kSavestatePanelH, 20, 398, 'A', 0xFF6BE06Bu);
  s_text(44, 402, "LOAD", 0xFFE2E5EBu);
  snes_ovl_draw_button(s_panel, kSavestatePanelW, kSavestatePanelH, 116, 398, 'X', 0xFF5FA8FFu);
  s_text(140, 402, "SAVE", 0xFFE2E5EBu);
  snes_ovl_draw_button(s_panel, kSavestatePanelW, kSavestatePanelH, 212, 398, 'B', 0xFFFF6B6Bu);
  s_text(236, 402, "BACK", 0xFFE2E5EBu);
  s_text(316, 402, "UP DOWN SLOT", 0xFF7F8796u);
  s_text(20, 422,
         s_mirror ? "NETPLAY: THE HOST CONTROLS THIS MENU" : "KEYS: ARROWS SLOT  X LOAD  S SAVE  ESC BACK  Q QUICK",
         0xFFB8BDC8u);
  if (s_status[0]) s_text(20, 436, s_status, 0xFFFFD24Du);
  s_panel_current = true;
}

int snes_savestate_menu_overlay_image(const uint32_t **pixels, int *width, int *height) {
  if (!s_open) {
    if (pixels) *pixels = nullptr;
    if (width) *width = 0;
    if (height) *height = 0;
    return 0;
  }
  if (!s_panel_current) s_draw_panel();
  // The caller gets the panel's own static buffer, and a later redraw changes its pixels in place.
  if (pixels) *pixels = s_panel;
  if (width) *width = kSavestatePanelW;
  if (height) *height = kSavestatePanelH;
  return 1;
}
