// Software renderer of the runtime menu: draws the menu and its toast
// straight into a 32-bit ARGB frame with a built-in 5x7 font. Every
// primitive clips to the frame and writes opaque pixels.
#include <cstdio>
#include <cstring>

#include "launcher/launcher_theme.h"
#include "launcher/recomp_runtime_ui.h"

namespace {

// Glyphs of the codes 32..95: row r (top first) in bits 5r..5r+4, bit 4 of a
// row the leftmost column. Characters the font lacks show kUnknownGlyph.
constexpr uint64_t kUnknownGlyph = 0x100420A2E;
// A character's index is its code minus 32, so the table must keep all 64 entries in code order.
// Text looks up nothing outside it: other codes use kUnknownGlyph.
constexpr uint64_t kGlyphs[64] = {
    0x0,         0x100421084, 0x100420A2E, 0x15F52BEA,  0x100420A2E, 0x460821051, 0x100420A2E, 0x884,
    0x88842082,  0x208210888, 0x100420A2E, 0x84F9080,   0x10C600000, 0xF8000,     0x18C000000, 0x410820841,
    0x3A39ACE2E, 0x388421184, 0x7D041062E, 0x78217043E, 0x85F928C2,  0x7821F421F, 0x3A31F420E, 0x21082083F,
    0x3A317462E, 0x38217C62E, 0x8401080,   0x100420A2E, 0x88882082,  0x1F07C00,   0x208208888, 0x10041062E,
    0x100420A2E, 0x4631FC62E, 0x7A31F463E, 0x3A308422E, 0x7A318C63E, 0x7E10F421F, 0x4210F421F, 0x3E31BC22E,
    0x4631FC631, 0x38842108E, 0x325210847, 0x4654C5251, 0x7E1084210, 0x4631AD771, 0x46319D731, 0x3A318C62E,
    0x4210F463E, 0x36558C62E, 0x4654F463E, 0x78217420F, 0x10842109F, 0x3A318C631, 0x11518C631, 0x2AB5AC631,
    0x462A22A31, 0x108422A31, 0x7E082083F, 0x39084210E, 0x100420A2E, 0x38421084E, 0x100420A2E, 0x7C0000000,
};

constexpr const char *kNavigateHint = "UP/DOWN SELECT  LEFT/RIGHT CHANGE  ENTER ACCEPT";
constexpr const char *kFolderHint = "ENTER OPEN  ESC BACK";
// The title counts as one of these lines, so a titled toast shows at most seven lines of its body
// and drops the rest.
constexpr int kMaxToastLines = 8;

// Expects channels in 0..1 and truncates instead of rounding, so 0.5 becomes 127. The inner byte
// cast keeps a channel from spilling into its neighbour when the three are joined.
uint32_t Argb(const LauncherThemeColor &c) {
  return 0xFF000000u | (uint32_t)(uint8_t)(c.r * 255) << 16 | (uint32_t)(uint8_t)(c.g * 255) << 8 |
         (uint32_t)(uint8_t)(c.b * 255);
}

// A view of the caller's frame that owns no memory. The methods are const because they change only
// the pixels behind the pointer. Coordinates are frame pixels; callers multiply their layout units
// by s themselves.
struct Canvas {
  uint32_t *pixels;
  int32_t width, height, stride;
  int32_t s;  // scale

  // The stride counts bytes, so the step is made on a byte pointer, and rows may carry padding
  // after the last pixel. The 64-bit product keeps a large frame from overflowing.
  uint32_t *Row(int32_t y) const {
    return reinterpret_cast<uint32_t *>(reinterpret_cast<uint8_t *>(pixels) + (int64_t)stride * y);
  }

  // The far edges are summed in 64 bits, so x + w cannot overflow, and a zero or negative size
  // draws nothing. Below 255, a mixes the colour into the frame: a = 128, colour 200 over 100
  // gives (25600 + 12700) / 255 = 150. It must not be negative, because the blend is unsigned.
  void Fill(int32_t x, int32_t y, int32_t w, int32_t h, uint32_t colour, int32_t a = 255) const {
    int32_t x0 = x < 0 ? 0 : x, y0 = y < 0 ? 0 : y;
    int64_t x1 = (int64_t)x + w, y1 = (int64_t)y + h;
    if (x1 > width) x1 = width;
    if (y1 > height) y1 = height;
    for (int32_t j = y0; j < y1; j++) {
      uint32_t *row = Row(j);
      for (int32_t i = x0; i < x1; i++) {
        if (a >= 255) {
          row[i] = colour | 0xFF000000u;
          continue;
        }
        uint32_t out = 0xFF000000u;
        for (int shift = 0; shift < 24; shift += 8) {
          uint32_t c = colour >> shift & 0xFF, f = row[i] >> shift & 0xFF;
          out |= ((uint32_t)a * c + (uint32_t)(255 - a) * f) / 255 << shift;
        }
        row[i] = out;
      }
    }
  }

  // The four strips lie inside the rectangle, so the outline does not enlarge the box it frames.
  // The corners are painted twice, which is harmless because the strips are opaque.
  void Outline(int32_t x, int32_t y, int32_t w, int32_t h, int32_t t, uint32_t colour) const {
    Fill(x, y, w, t, colour);
    Fill(x, y + h - t, w, t, colour);
    Fill(x, y, t, h, colour);
    Fill(x + w - t, y, t, h, colour);
  }

  // Draws until a glyph would pass right; returns the x after the text.
  int32_t Text(int32_t x, int32_t y, uint32_t colour, const char *text, int32_t right) const {
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); p && *p; p++) {
      // Bytes outside ASCII are skipped without moving x, so a UTF-8 letter such as an accented
      // one leaves no gap. TextWidth leaves out the same bytes; the two must agree or
      // right-aligned text shifts.
      if (*p >= 0x80) continue;
      // Only the five glyph columns have to fit, not the blank sixth, so the last glyph may end
      // exactly at right.
      if (x + 5 * s > right) break;
      int code = *p >= 'a' && *p <= 'z' ? *p - 32 : *p;
      uint64_t glyph = code >= 32 && code <= 95 ? kGlyphs[code - 32] : kUnknownGlyph;
      for (int r = 0; r < 7; r++)
        for (int c = 0; c < 5; c++)
          if (glyph >> (5 * r + 4 - c) & 1) Fill(x + c * s, y + r * s, s, s, colour);
      x += 6 * s;
    }
    return x;
  }

  // Each counted byte takes six units, the blank column after the last glyph included. Text placed
  // at right minus this width therefore fits completely and ends one unit before the edge.
  int32_t TextWidth(const char *text) const {
    int32_t w = 0;
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); p && *p; p++) w += *p < 0x80;
    return w * 6 * s;
  }

  // Every channel scaled by (255 - d) / 255, alpha opaque.
  void Dim(int32_t d) const {
    // Expects d in 0..255, as a larger value would wrap in the unsigned product. With d = 130 a
    // white channel falls from 255 to 125.
    for (int32_t y = 0; y < height; y++) {
      uint32_t *row = Row(y);
      for (int32_t x = 0; x < width; x++) {
        uint32_t p = row[x], out = 0xFF000000u;
        for (int shift = 0; shift < 24; shift += 8) out |= (p >> shift & 0xFF) * (uint32_t)(255 - d) / 255 << shift;
        row[x] = out;
      }
    }
  }
};

struct Colours {
  uint32_t panel, accent, selected, border, text, muted;
};

// Collects the lines as slices of the menu's own title and body, measures them to size the box,
// then draws them. A toast without text still gets an empty box.
void DrawToast(const RecompRuntimeUi *m, const Canvas &cv, const Colours &c) {
  const char *lines[kMaxToastLines];
  int32_t lengths[kMaxToastLines];
  int count = 0;
  bool titled = m->toast_title[0] != 0;
  if (titled) {
    lines[count] = m->toast_title;
    lengths[count++] = (int32_t)strlen(m->toast_title);
  }
  // An empty line keeps its place, but a newline at the very end adds none: "A\n\nB\n" gives "A",
  // "" and "B".
  for (const char *p = m->toast_body; *p && count < kMaxToastLines;) {
    const char *end = strchr(p, '\n');
    int32_t len = end ? (int32_t)(end - p) : (int32_t)strlen(p);
    lines[count] = p;
    lengths[count++] = len;
    p += len + (end ? 1 : 0);
  }
  const int32_t s = cv.s;
  // The slices end at a newline, not at a zero, so each is copied here and terminated before it is
  // measured or drawn. The title passes through as well and must fit too.
  char line[kRecompRuntimeUiToastBodySize];
  int32_t longest = 0;
  for (int i = 0; i < count; i++) {
    memcpy(line, lines[i], (size_t)lengths[i]);
    line[lengths[i]] = 0;
    int32_t w = cv.TextWidth(line);
    if (w > longest) longest = w;
  }
  int32_t bw = longest + 8 * s;
  if (bw > cv.width - 2 * s) bw = cv.width - 2 * s;
  // Each line takes seven units of glyph and two of gap. Two lines give 24 units: text starts 4
  // below the box top and ends at 20, leaving 4 below.
  int32_t bx = (cv.width - bw) / 2, by = 4 * s, bh = s * (9 * count + 6);
  cv.Fill(bx, by, bw, bh, c.panel, (int32_t)(m->opacity * 230));
  cv.Outline(bx, by, bw, bh, (s > 2 ? s : 2) / 2, c.accent);
  for (int i = 0; i < count; i++) {
    memcpy(line, lines[i], (size_t)lengths[i]);
    line[lengths[i]] = 0;
    cv.Text(bx + 4 * s, 8 * s + 9 * s * i, i == 0 && titled ? c.accent : c.text, line, bx + bw - 4 * s);
  }
}

}  // namespace

// Draws over the game's picture in place, so the caller must supply a fresh frame each time or the
// dimming piles up. It also counts the status down, so it should run once per shown frame.
void recomp_runtime_ui_render_argb8888(RecompRuntimeUi *menu, uint32_t *pixels, int32_t width, int32_t height,
                                       int32_t stride) {
  if (!menu || !pixels || width < 1 || height < 1 || (int64_t)stride < 4 * (int64_t)width) return;
  // The layout is designed for 224 lines and grows in whole steps: 447 lines still give 1, 448
  // give 2 and 1080 give 4.
  const int32_t s = height < 224 ? 1 : height / 224;
  const Canvas cv = {pixels, width, height, stride, s};
  const LauncherTheme theme = launcher_theme_by_name(menu->config.theme_name);
  const Colours c = {Argb(theme.panel),  Argb(theme.accent), Argb(theme.selected),
                     Argb(theme.border), Argb(theme.text),   Argb(theme.text_muted)};
  if (!menu->open) {
    if (recomp_runtime_ui_toast_visible(menu)) DrawToast(menu, cv, c);
    return;
  }

  // The default dimming (150/255) darkens by 130 of 255.
  cv.Dim((int32_t)(menu->dim * 130.0f / 0.5882353f));

  // The panel is 244 units wide, or narrower to keep 6 units free on both sides: at scale 1 a
  // 240-pixel frame gets 228.
  int32_t pw = 244 * s < width - 12 * s ? 244 * s : width - 12 * s;
  int32_t x = (width - pw) / 2, y = 6 * s, ph = height - 12 * s;
  cv.Fill(x, y, pw, ph, c.panel, (int32_t)(menu->opacity * 238));
  cv.Outline(x, y, pw, ph, s, c.accent);
  const int32_t right = x + pw - 8 * s, left = x + 8 * s;

  const char *title = menu->config.title ? menu->config.title : "Settings";
  cv.Text(left, 14 * s, c.accent, title, right);
  char subtitle[256] = "";
  if (menu->in_section && menu->path[0])
    recomp_runtime_ui_page_title(menu, subtitle, sizeof(subtitle));
  else if (menu->config.subtitle)
    snprintf(subtitle, sizeof(subtitle), "%s", menu->config.subtitle);
  int32_t shift = 0;
  if (subtitle[0]) {
    int32_t tw = cv.TextWidth(title), sw = cv.TextWidth(subtitle);
    int32_t sy = 14 * s;
    // When the two texts and a gap of 4 units exceed the inner width, the subtitle moves to its
    // own line and shift pushes everything below down with it. At scale 1 and pw = 244, "Settings"
    // takes 48 of 228, so 29 subtitle characters stay beside it and 30 do not.
    if (tw + sw + 4 * s > pw - 16 * s) {
      sy = 24 * s;
      shift = 10 * s;
    }
    int32_t sx = right - sw;
    cv.Text(sx < left ? left : sx, sy, c.muted, subtitle, right);
  }
  cv.Fill(left, 30 * s + shift, pw - 16 * s, s, c.border);

  // At 224 lines without shift the list runs from 38 to 190, which holds 152 / 15 = 10 rows; with
  // the shift it holds 9.
  const int32_t top = 38 * s + shift, bottom = height - 34 * s, pitch = 15 * s;
  int32_t visible = (bottom - top) / pitch;
  if (visible < 1) visible = 1;
  const uint64_t count = recomp_runtime_ui_view_row_count(menu), selected = recomp_runtime_ui_view_selected_row(menu);
  // Scrolls just far enough to keep the selected row last in view: with 10 visible rows and row 12
  // selected, rows 3 to 12 are drawn.
  const uint64_t first = selected >= (uint64_t)visible ? selected - (uint64_t)visible + 1 : 0;
  for (int32_t k = 0; k < visible && first + (uint64_t)k < count; k++) {
    uint64_t index = first + (uint64_t)k;
    RecompRuntimeUiRow row;
    if (!recomp_runtime_ui_view_row(menu, index, &row)) break;
    int32_t ry = top + k * pitch;
    bool is_selected = index == selected;
    if (is_selected) cv.Fill(x + 4 * s, ry - 3 * s, pw - 8 * s, pitch, c.selected);
    if (!row.item) {
      cv.Text(left, ry, is_selected ? c.text : c.muted, row.label, right - 12 * s);
      cv.Text(right - 5 * s, ry, is_selected ? c.accent : c.muted, ">", right);
      continue;
    }
    bool lit = is_selected && row.enabled;
    int32_t vw = cv.TextWidth(row.value);
    cv.Text(right - vw, ry, lit ? c.accent : c.muted, row.value, right);
    // The label stops 8 units before the value, so a long label is cut and the value stays
    // readable.
    cv.Text(left, ry, lit ? c.text : c.muted, row.label, right - vw - 8 * s);
  }

  cv.Fill(left, bottom - 4 * s, pw - 16 * s, s, c.border);
  const char *hint = kNavigateHint;
  RecompRuntimeUiRow current;
  if (menu->in_section && recomp_runtime_ui_view_row(menu, selected, &current)) {
    if (!current.item)
      hint = kFolderHint;
    else if (current.item->help && current.item->help[0])
      hint = current.item->help;
  }
  cv.Text(left, bottom + 3 * s, c.muted, hint, right);

  // Counts rendered frames of the open menu; while the menu is closed the function has returned
  // before this, so the countdown stands still.
  if (menu->status_frames > 0) {
    cv.Text(right - cv.TextWidth(menu->status), height - 18 * s, c.accent, menu->status, right);
    menu->status_frames--;
  }
  // Drawn last so that the toast lies on top of the menu.
  if (recomp_runtime_ui_toast_visible(menu)) DrawToast(menu, cv, c);
}
