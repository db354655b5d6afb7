/*
 * Turns finger events into held pad bits and paints the matching controller as one batch of
 * coloured triangles. Events fill a fixed table of finger slots in window fractions;
 * touch_pad_buttons scales them by the size the last draw recorded and passes them through
 * touch_pad_hit. Hit testing and drawing take their geometry from the same s_layout, so a change
 * there moves both. touch_pad_init has to run before the pad can be enabled, and touches land
 * properly once a draw has replaced the initial 1 x 1 output size.
 */
#include "host/touch_pad.h"

#include <SDL2/SDL.h>

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// A frame with everything pressed takes 1,032 triangles, so 3,096 vertices; more segments or
// longer labels eat into the rest of kMaxVertices.
enum { kMaxFingers = 10, kMaxTestPoints = 10, kMaxVertices = 6144 };
constexpr int kRingSegments = 40, kPillSegments = 16;

struct TouchPadFinger {
  SDL_FingerID id;
  float x, y;  // 0..1 over the window
  bool down;
};

struct FaceButton {
  uint32_t bit;
  float dx, dy;
  char letter;
};

// dx and dy are steps from the centre of the diamond with y growing downwards, so {0, 1} puts B at
// the bottom.
const FaceButton kFace[4] = {{0x100, 1, 0, 'A'}, {0x001, 0, 1, 'B'}, {0x002, -1, 0, 'Y'}, {0x200, 0, -1, 'X'}};
// Eight 45-degree sectors counter-clockwise from the right.
const uint16_t kSector[8] = {0x80, 0x90, 0x10, 0x50, 0x40, 0x60, 0x20, 0xA0};

// These values must agree with kSector, whose diagonals join two of them: 0x90 is kRight | kUp.
enum : uint16_t {
  kUp = 0x10, kDown = 0x20, kLeft = 0x40, kRight = 0x80,
  kSelect = 0x4, kStart = 0x8, kL = 0x400, kR = 0x800,
};

// Colours packed with red in the lowest byte and alpha in the highest.
constexpr uint32_t Rgba(uint32_t r, uint32_t g, uint32_t b, uint32_t a) { return r | g << 8 | b << 16 | a << 24; }
const uint32_t kIdleFill = Rgba(255, 255, 255, 46), kOutline = Rgba(255, 255, 255, 110),
               kPressedFill = Rgba(160, 200, 255, 150), kTextColour = Rgba(255, 255, 255, 190);

// 3 x 5 glyphs, rows top to bottom, bit 2 the left column.
struct Glyph {
  char letter;
  // Example: a row of 7 fills all three columns, a row of 2 just the middle one.
  uint8_t rows[5];
};
const Glyph kGlyphs[] = {
    {'A', {2, 5, 7, 5, 5}}, {'B', {6, 5, 6, 5, 6}}, {'C', {3, 4, 4, 4, 3}}, {'E', {7, 4, 6, 4, 7}},
    {'L', {4, 4, 4, 4, 7}}, {'R', {6, 5, 6, 5, 5}}, {'S', {3, 4, 2, 1, 6}}, {'T', {7, 2, 2, 2, 2}},
    {'X', {5, 5, 2, 5, 5}}, {'Y', {5, 5, 2, 2, 2}},
};

struct Rect {
  float x, y, w, h;
  // The edges count as inside, and grow widens the rectangle on all four sides, which makes the
  // touch area larger than the drawn one.
  bool Contains(float px, float py, float grow) const {
    return px >= x - grow && px <= x + w + grow && py >= y - grow && py <= y + h + grow;
  }
};

// Every element's place for an output of w x h pixels.
struct Layout {
  // s is the shorter output side, the unit for the other sizes; the d-pad and face positions are
  // centres, not corners.
  float s, dpad_x, dpad_y, dpad_r, face_x, face_y, face_r;
  Rect shoulder[2], select, start;
};

// Sizes are fractions of the shorter side, so the controls keep their size when the output is
// rotated. Example: 1280 x 720 gives s = 720 and m = 32.4, hence a d-pad of radius 144 centred at
// (176.4, 543.6).
Layout s_layout(int width, int height) {
  float w = (float)width, h = (float)height;
  float s = w < h ? w : h, m = 0.045f * s;
  Layout l;
  l.s = s;
  l.dpad_x = m + 0.2f * s;
  l.dpad_y = h - m - 0.2f * s;
  l.dpad_r = 0.2f * s;
  l.face_x = w - m - 0.205f * s;
  l.face_y = h - m - 0.205f * s;
  l.face_r = 0.075f * s;
  float sw = 0.3f * s, sh = 0.11f * s, bw = 0.19f * s, bh = 0.065f * s;
  // In portrait the shoulders and the select and start pills stack above the d-pad, whose top edge
  // is at h - 0.445 s; the pills end at h - 0.495 s. Landscape, and a square output, use the top
  // corners and the bottom centre instead.
  if (h > w) {
    l.shoulder[0] = {m, h - 0.73f * s, sw, sh};
    l.shoulder[1] = {w - m - sw, h - 0.73f * s, sw, sh};
    l.select = {w / 2 - 0.23f * s, h - 0.56f * s, bw, bh};
    l.start = {w / 2 + 0.04f * s, h - 0.56f * s, bw, bh};
  } else {
    l.shoulder[0] = {0.025f * s, 0.025f * s, sw, sh};
    l.shoulder[1] = {w - 0.025f * s - sw, 0.025f * s, sw, sh};
    l.select = {w / 2 - 0.215f * s, h - 0.1f * s, bw, bh};
    l.start = {w / 2 + 0.025f * s, h - 0.1f * s, bw, bh};
  }
  return l;
}

bool s_enabled, s_visible;
int64_t s_test_from;
float s_test_x[kMaxTestPoints], s_test_y[kMaxTestPoints];
int s_test_count;
// A slot with down false is free, and its old id and position mean nothing.
TouchPadFinger s_fingers[kMaxFingers];
int64_t s_draw_count;
int s_output_w = 1, s_output_h = 1;
SDL_Vertex s_vertices[kMaxVertices];
int s_vertex_count;

// ---- Drawing primitives: whole triangles while they fit.

void s_triangle(uint32_t colour, float x0, float y0, float x1, float y1, float x2, float y2) {
  // A triangle is dropped whole, which keeps the count a multiple of three as the unindexed draw
  // needs.
  if (s_vertex_count + 3 > kMaxVertices) return;
  SDL_Color c = {(uint8_t)colour, (uint8_t)(colour >> 8), (uint8_t)(colour >> 16), (uint8_t)(colour >> 24)};
  const float xy[3][2] = {{x0, y0}, {x1, y1}, {x2, y2}};
  for (const auto &p : xy) s_vertices[s_vertex_count++] = SDL_Vertex{{p[0], p[1]}, c, {0, 0}};
}

void rect(uint32_t colour, float x, float y, float w, float h) {
  s_triangle(colour, x, y, x + w, y, x, y + h);
  s_triangle(colour, x + w, y, x + w, y + h, x, y + h);
}

// Each segment spans 9 degrees: a band takes two triangles per segment, and an inner radius of 0
// gives a filled disc with one.
void ring(uint32_t colour, float cx, float cy, float inner, float outer) {
  for (int k = 0; k < kRingSegments; k++) {
    float a0 = 2 * (float)M_PI * (float)k / (float)kRingSegments, a1 = 2 * (float)M_PI * (float)(k + 1) / (float)kRingSegments;
    float c0 = cosf(a0), s0 = sinf(a0), c1 = cosf(a1), s1 = sinf(a1);
    if (inner <= 0) {
      s_triangle(colour, cx, cy, cx + outer * c0, cy + outer * s0, cx + outer * c1, cy + outer * s1);
      continue;
    }
    s_triangle(colour, cx + inner * c0, cy + inner * s0, cx + outer * c0, cy + outer * s0, cx + outer * c1,
               cy + outer * s1);
    s_triangle(colour, cx + inner * c0, cy + inner * s0, cx + outer * c1, cy + outer * s1, cx + inner * c1,
               cy + inner * s1);
  }
}

// A stadium: semicircular ends of radius h / 2, as a fan from the centre.
void pill(uint32_t colour, float x, float y, float w, float h) {
  float r = h / 2, cy = y + r;
  float px[2 * (kPillSegments + 1)], py[2 * (kPillSegments + 1)];
  int n = 0;
  for (int end = 0; end < 2; end++) {
    // The first pass walks the right end from -90 to 90 degrees, the second the left end from 90
    // to 270, so the 34 points go round the outline in order.
    float cx = end == 0 ? x + w - r : x + r;
    for (int k = 0; k <= kPillSegments; k++) {
      float a = (float)M_PI * ((float)k / (float)kPillSegments + (float)end - 0.5f);
      px[n] = cx + r * cosf(a);
      py[n] = cy + r * sinf(a);
      n++;
    }
  }
  float mx = x + w / 2;
  // The straight edges come from joining the last point of one end to the first of the other; the
  // modulo closes the outline.
  for (int i = 0; i < n; i++) s_triangle(colour, mx, cy, px[i], py[i], px[(i + 1) % n], py[(i + 1) % n]);
}

// A letter takes three cells and a gap of one, so n letters are 4n - 1 cells wide: "SELECT" is 23.
// That width centres the string on cx.
void text(const char *string, float cx, float cy, float cell) {
  int n = (int)strlen(string);
  float x0 = cx - (4 * n - 1) * cell / 2, y0 = cy - 2.5f * cell;
  for (int i = 0; i < n; i++) {
    const Glyph *glyph = nullptr;
    for (const Glyph &g : kGlyphs)
      if (g.letter == string[i]) glyph = &g;
    // A letter without a glyph leaves its space blank, so new labels need their letters in
    // kGlyphs.
    if (!glyph) continue;
    for (int row = 0; row < 5; row++)
      for (int col = 0; col < 3; col++)
        if (glyph->rows[row] & (4 >> col)) rect(kTextColour, x0 + (4 * i + col) * cell, y0 + row * cell, cell, cell);
  }
}

}  // namespace

void touch_pad_init(void) {
  const char *on = getenv("QUILLFEN_TOUCH_PAD");
  s_enabled = on && on[0] && on[0] != '0';
  s_visible = s_enabled;
  const char *from = getenv("QUILLFEN_TOUCH_PAD_TEST_FROM");
  // Base 0 lets strtoll accept decimal, 0x hexadecimal and leading-zero octal.
  s_test_from = from ? strtoll(from, nullptr, 0) : 0;
  s_test_count = 0;
  // "0.1,0.8;0.9,0.8" gives two points. A malformed entry ends the parsing but keeps the points
  // before it.
  for (const char *p = getenv("QUILLFEN_TOUCH_PAD_TEST"); p && *p && s_test_count < kMaxTestPoints;) {
    float x = 0, y = 0;
    if (sscanf(p, "%f,%f", &x, &y) != 2) break;
    s_test_x[s_test_count] = x;
    s_test_y[s_test_count] = y;
    s_test_count++;
    p = strchr(p, ';');
    if (p) p++;
  }
  memset(s_fingers, 0, sizeof(s_fingers));
  s_draw_count = 0;
  s_output_w = s_output_h = 1;
  if (s_enabled)
    fprintf(stderr, "[touch_pad] on-screen controller enabled%s\n", s_test_count > 0 ? " (test fingers)" : "");
}

bool touch_pad_enabled(void) { return s_enabled; }

bool touch_pad_handle_event(const SDL_Event *event) {
  if (!s_enabled || !event) return false;
  if (event->type != SDL_FINGERDOWN && event->type != SDL_FINGERUP && event->type != SDL_FINGERMOTION) return false;
  // Any finger event brings back a pad that touch_pad_note_other_input had hidden.
  s_visible = true;
  const SDL_TouchFingerEvent &f = event->tfinger;
  TouchPadFinger *slot = nullptr;
  for (TouchPadFinger &finger : s_fingers)
    if (finger.down && finger.id == f.fingerId) {
      slot = &finger;
      break;
    }
  // Only a press may claim a free slot. Motion from an unknown finger, such as one lifted by
  // touch_pad_note_other_input, stays without effect until that finger goes down again.
  if (!slot && event->type == SDL_FINGERDOWN) {
    for (TouchPadFinger &finger : s_fingers)
      if (!finger.down) {
        slot = &finger;
        break;
      }
  }
  // An eleventh finger also ends here: the event is still taken, but presses nothing.
  if (!slot) return true;
  if (event->type == SDL_FINGERUP) {
    slot->down = false;
  } else {
    *slot = TouchPadFinger{f.fingerId, f.x, f.y, true};
  }
  return true;
}

void touch_pad_note_other_input(void) {
  if (s_test_count > 0) return;
  s_visible = false;
  // Clearing the slots keeps old presses from returning when the pad is shown again.
  for (TouchPadFinger &finger : s_fingers) finger.down = false;
}

uint16_t touch_pad_buttons(void) {
  if (!s_enabled || !s_visible) return 0;
  uint16_t bits = 0;
  for (const TouchPadFinger &f : s_fingers)
    if (f.down) bits |= touch_pad_hit(s_output_w, s_output_h, f.x * s_output_w, f.y * s_output_h);
  // touch_pad_draw counts before it asks for the buttons, so a start value of 1 already shows the
  // points pressed in the first draw.
  if (s_draw_count >= s_test_from)
    for (int i = 0; i < s_test_count; i++)
      bits |= touch_pad_hit(s_output_w, s_output_h, s_test_x[i] * s_output_w, s_test_y[i] * s_output_h);
  return bits;
}

uint16_t touch_pad_hit(int width, int height, float x, float y) {
  if (width <= 0 || height <= 0) return 0;
  Layout l = s_layout(width, height);
  uint16_t bits = 0;
  float dx = x - l.dpad_x, dy = y - l.dpad_y, dist = sqrtf(dx * dx + dy * dy);
  // The middle is a dead zone, and the reach goes past the drawn edge: with a radius of 144,
  // distances from 25.92 to 194.4 count.
  if (dist >= 0.18f * l.dpad_r && dist <= 1.35f * l.dpad_r) {
    // dy is negated because y grows downwards while the sectors run counter-clockwise.
    float angle = atan2f(-dy, dx) * 180.0f / (float)M_PI;
    if (angle < 0) angle += 360;
    // Adding half a sector centres each one on its direction, and the modulo joins the two halves
    // of the first: 350 degrees gives 372.5 / 45 = 8, which wraps to 0, right.
    bits |= kSector[(int)((angle + 22.5f) / 45) % 8];
  }
  // The reach is 0.10875 s, while neighbouring centres are about 0.184 s apart, so one finger
  // between two neighbours presses both. Opposite buttons, 0.26 s apart, cannot be hit together.
  float reach = 1.45f * l.face_r;
  for (const FaceButton &b : kFace) {
    float fx = x - (l.face_x + 0.13f * l.s * b.dx), fy = y - (l.face_y + 0.13f * l.s * b.dy);
    if (fx * fx + fy * fy <= reach * reach) bits |= b.bit;
  }
  if (l.shoulder[0].Contains(x, y, 0.0275f * l.s)) bits |= kL;
  if (l.shoulder[1].Contains(x, y, 0.0275f * l.s)) bits |= kR;
  if (l.select.Contains(x, y, 0.026f * l.s)) bits |= kSelect;
  if (l.start.Contains(x, y, 0.026f * l.s)) bits |= kStart;
  return bits;
}

void touch_pad_draw(SDL_Renderer *renderer, int output_width, int output_height) {
  // The size is kept even when nothing is drawn, since touch_pad_buttons depends on it; a size
  // that is not positive leaves the previous one in force.
  if (output_width > 0 && output_height > 0) {
    s_output_w = output_width;
    s_output_h = output_height;
  }
  s_draw_count++;
  if (!renderer || !s_enabled || !s_visible) return;
  // Read after the size and the count were updated, so the highlights match this frame.
  uint16_t pressed = touch_pad_buttons();
  s_vertex_count = 0;
  Layout l = s_layout(s_output_w, s_output_h);

  float cx = l.dpad_x, cy = l.dpad_y, r = l.dpad_r, arm = 0.36f * r;
  ring(kIdleFill, cx, cy, 0, r);
  ring(kOutline, cx, cy, 0.94f * r, r);
  rect(kIdleFill, cx - arm / 2, cy - 0.86f * r, arm, 1.72f * r);
  rect(kIdleFill, cx - 0.86f * r, cy - arm / 2, 1.72f * r, arm);
  // A pressed arm covers 0.18 r to 0.86 r from the centre, which leaves the hub unlit.
  float len = 0.68f * r;
  if (pressed & kUp) rect(kPressedFill, cx - arm / 2, cy - 0.86f * r, arm, len);
  if (pressed & kDown) rect(kPressedFill, cx - arm / 2, cy + 0.18f * r, arm, len);
  if (pressed & kLeft) rect(kPressedFill, cx - 0.86f * r, cy - arm / 2, len, arm);
  if (pressed & kRight) rect(kPressedFill, cx + 0.18f * r, cy - arm / 2, len, arm);

  for (const FaceButton &b : kFace) {
    float bx = l.face_x + 0.13f * l.s * b.dx, by = l.face_y + 0.13f * l.s * b.dy;
    ring(pressed & b.bit ? kPressedFill : kIdleFill, bx, by, 0, l.face_r);
    ring(kOutline, bx, by, 0.87f * l.face_r, l.face_r);
    const char letter[2] = {b.letter, 0};
    text(letter, bx, by, 0.0192f * l.s);
  }
  const struct {
    const Rect *rect;
    uint16_t bit;
    const char *label;
    float cell;
  } pills[] = {{&l.shoulder[0], kL, "L", 0.0168f}, {&l.shoulder[1], kR, "R", 0.0168f},
               {&l.select, kSelect, "SELECT", 0.0084f}, {&l.start, kStart, "START", 0.0084f}};
  for (const auto &p : pills) {
    pill(pressed & p.bit ? kPressedFill : kIdleFill, p.rect->x, p.rect->y, p.rect->w, p.rect->h);
    text(p.label, p.rect->x + p.rect->w / 2, p.rect->y + p.rect->h / 2, p.cell * l.s);
  }

  // The fills are translucent, and without blending their alpha would have no effect.
  SDL_SetRenderDrawBlendMode(renderer, SDL_BLENDMODE_BLEND);
  SDL_RenderGeometry(renderer, nullptr, s_vertices, s_vertex_count, nullptr, 0);
}
