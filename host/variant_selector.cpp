/*
 * Turns the first pad's button presses into a highlighted variant, a save profile and at most one
 * waiting switch request, all kept in file-level state. The per-frame filter rebuilds the group
 * from the registry, finds the active variant in it, moves the highlight and returns the pad word
 * without the buttons the selector has used. The host then collects the request, and the draw
 * function reads the same state. The group holds pointers to the registry's entries, not copies.
 * After a switch, sync has to run so that highlight and profile start again from the new active
 * variant.
 */
#include "host/variant_selector.h"

#include <cstdio>
#include <cstring>

#include "host/content_variant.h"
#include "host/snes_overlay_draw.h"

namespace {

// Pad bits of the packed word (first pad).
enum : uint32_t {
  kPadB = 1u << 0,
  kPadY = 1u << 1,
  kPadSelect = 1u << 2,
  kPadStart = 1u << 3,
  kPadUp = 1u << 4,
  kPadDown = 1u << 5,
  kPadLeft = 1u << 6,
  kPadRight = 1u << 7,
  kPadA = 1u << 8,
  kPadX = 1u << 9,
  kPadL = 1u << 10,
  kPadR = 1u << 11,
  kPadFirst = 0xFFF,
  // Hidden while another variant is highlighted: all but Select, L and R.
  kPadBrowseMask = 0x3FB,
};

enum { kWramSize = 0x20000 };

// Only the first s_group_count entries are valid. s_highlight indexes this array and outlives its
// rebuilding, so it has to be checked against the count before use.
const SnesVariant *s_group[kSnesVariantMax];
int s_group_count;
int s_highlight;
int s_profile = 1;
int s_visible;
// Buttons held at the previous filter call; a button counts as pressed only in the frame it goes
// down.
uint32_t s_prev_buttons;
// Buttons the selector has used and that are still held; they stay hidden from the game until let
// go.
uint32_t s_guard;
uint32_t s_frame;
int s_pending;
// Entry and profile as they were when the request was made; moving the highlight afterwards does
// not change them.
const SnesVariant *s_request_entry;
int s_request_profile;

// The active variant's group in selector order; equal orders keep their
// registration order.
void BuildGroup() {
  s_group_count = 0;
  const SnesVariant *active = snes_variant_active();
  if (!active) return;
  for (uint32_t i = 0; i < snes_variant_count() && s_group_count < kSnesVariantMax; i++) {
    const SnesVariant *v = snes_variant_at(i);
    if (strcmp(v->decl.selector_group, active->decl.selector_group) != 0) continue;
    int at = s_group_count;
    // Insertion sort: with orders 10 and 30 placed, a 20 shifts the 30 up and lands at index 1.
    // The strict comparison keeps equal orders in registration order.
    while (at > 0 && s_group[at - 1]->decl.selector_order > v->decl.selector_order) {
      s_group[at] = s_group[at - 1];
      at--;
    }
    s_group[at] = v;
    s_group_count++;
  }
}

int ActiveIndex() {
  const SnesVariant *active = snes_variant_active();
  for (int i = 0; i < s_group_count; i++)
    if (s_group[i] == active) return i;
  // No index matches -1, so callers that compare the highlight with it treat every entry as not
  // active.
  return -1;
}

// Banner colours (0xAARRGGBB).
enum : uint32_t {
  kBannerBack = 0xC0101018,
  kTextActive = 0xFF6BE06B,
  kTextPlain = 0xFFF0F0F0,
  kTextDim = 0xFF8A8A96,
  kTextRefused = 0xFFFF8A6B,
  kArrow = 0xFFFFD24D,
};

// Text in capitals (a to z), cut to fit out.
template <size_t N>
void Upper(char (&out)[N], const char *text) {
  size_t n = 0;
  for (; text[n] && n + 1 < N; n++) {
    char c = text[n];
    out[n] = c >= 'a' && c <= 'z' ? (char)(c - 'a' + 'A') : c;
  }
  out[n] = 0;
}

// The profile shown when the highlight lands on index.
int ProfileFor(int index, int active_index) { return index == active_index ? snes_variant_active_profile() : 1; }

}  // namespace

// s_prev_buttons is left alone, so a button held through the switch is not taken for a new press.
void snes_variant_selector_sync(void) {
  BuildGroup();
  int active_index = ActiveIndex();
  s_highlight = active_index >= 0 ? active_index : 0;
  s_profile = snes_variant_active_profile();
  s_pending = 0;
  s_request_entry = nullptr;
  s_guard = 0;
}

uint32_t snes_variant_selector_filter_input(uint32_t pad_word, const uint8_t *wram) {
  s_frame++;
  BuildGroup();
  const uint32_t held = pad_word & kPadFirst;
  // A released button leaves the guard here, so its next press can reach the game.
  s_guard &= held;
  const uint32_t pressed = held & ~s_prev_buttons;
  s_prev_buttons = held;

  const SnesVariant *active = snes_variant_active();
  const int active_index = ActiveIndex();
  // The offset is checked before the byte is read, and a group of one never shows the selector
  // because there is nothing to choose.
  const bool shown = s_group_count >= 2 && active && active->decl.selector_predicate_present && wram &&
                     active->decl.selector_wram_offset < kWramSize &&
                     wram[active->decl.selector_wram_offset] == active->decl.selector_wram_value;
  if (!shown) {
    s_visible = 0;
    // Leaving the screen drops the browsing position, while buttons already used stay hidden until
    // release.
    if (active_index >= 0) s_highlight = active_index;
    return pad_word & ~s_guard;
  }

  s_visible = 1;
  // The group was just rebuilt and may be smaller than when the highlight was set.
  if (s_highlight >= s_group_count) s_highlight = 0;
  // Taken before any move. On the active variant Up, Down and the face buttons fall through to the
  // game; the chain below handles one action a frame, Left first.
  const bool browsing = s_highlight != active_index;
  if (pressed & kPadLeft) {
    // Adding the count first keeps the dividend from going negative: in a group of 4, index 0 goes
    // to 3.
    s_highlight = (s_highlight + s_group_count - 1) % s_group_count;
    s_profile = ProfileFor(s_highlight, active_index);
    s_guard |= kPadLeft;
  } else if (pressed & kPadRight) {
    s_highlight = (s_highlight + 1) % s_group_count;
    s_profile = ProfileFor(s_highlight, active_index);
    s_guard |= kPadRight;
  } else if ((pressed & kPadUp) && browsing) {
    s_profile = s_profile <= 1 ? 3 : s_profile - 1;
    s_guard |= kPadUp;
  } else if ((pressed & kPadDown) && browsing) {
    s_profile = s_profile >= 3 ? 1 : s_profile + 1;
    s_guard |= kPadDown;
  } else if ((pressed & (kPadA | kPadStart)) && browsing) {
    const SnesVariant *entry = s_group[s_highlight];
    if (entry->available) {
      s_pending = 1;
      s_request_entry = entry;
      s_request_profile = s_profile;
    }
    // The press is hidden even when the entry is unavailable and no request was made.
    s_guard |= pressed & (kPadA | kPadStart);
  } else if ((pressed & (kPadB | kPadY | kPadX)) && browsing) {
    if (active_index >= 0) s_highlight = active_index;
    s_profile = snes_variant_active_profile();
    s_guard |= pressed & (kPadB | kPadY | kPadX);
  }

  uint32_t hide = s_guard;
  // Compares again instead of using browsing, since the highlight may have moved in this frame,
  // either away from the active variant or back to it.
  if (s_highlight != active_index) hide |= kPadBrowseMask;
  return pad_word & ~hide;
}

int snes_variant_selector_take_switch(const SnesVariant **out_entry, int *out_profile) {
  if (!s_pending) return 0;
  s_pending = 0;
  if (out_entry) *out_entry = s_request_entry;
  if (out_profile) *out_profile = s_request_profile;
  return 1;
}

int snes_variant_selector_visible(void) { return s_visible; }

int snes_variant_selector_highlight_index(void) { return s_highlight; }

int snes_variant_selector_highlight_profile(void) { return s_profile; }

void snes_variant_selector_draw(uint32_t *pixels, int pitch, int width, int height) {
  if (width <= 0 || height <= 0 || !pixels || !s_visible || s_highlight >= s_group_count) return;
  // The drawing calls take the row length in pixels, four bytes each.
  const int stride = pitch / 4;
  const int s = width < 512 ? 1 : 2;
  const int glyph = 8 * s;
  const SnesVariant *entry = s_group[s_highlight];
  const bool on_active = s_highlight == ActiveIndex();

  snes_ovl_fill_rect(pixels, stride, height, 0, 4 * s, width, 26 * s, kBannerBack);

  char title[96];
  Upper(title, entry->decl.display_name);
  const int title_len = (int)strlen(title);
  // Centred by character count: at width 256 a 10-letter title starts at 88, with the arrows at 72
  // and 176.
  const int x = (width - glyph * title_len) / 2;
  const int y = s == 1 ? 7 : 14;
  snes_ovl_draw_text(pixels, stride, height, x, y, title, on_active ? kTextActive : kTextPlain, s);
  // On the active variant the arrows blink every 16 frames.
  if (s_group_count >= 2 && (!on_active || (s_frame / 16) % 2 == 1)) {
    snes_ovl_draw_text(pixels, stride, height, x - 16 * s, y, "<", kArrow, s);
    snes_ovl_draw_text(pixels, stride, height, x + glyph * title_len + 8 * s, y, ">", kArrow, s);
  }

  char line[kSnesVariantStatusMax + 32];
  uint32_t colour;
  if (on_active) {
    snprintf(line, sizeof(line), "PLAYING  PROFILE %d", snes_variant_active_profile());
    colour = kTextDim;
  } else if (entry->available) {
    snprintf(line, sizeof(line), "PROFILE %d/%d  A: PLAY  B: BACK", s_profile, 3);
    colour = kTextPlain;
  } else {
    Upper(line, entry->status);
    colour = kTextRefused;
  }
  // A line wider than the frame starts at the left edge, so its beginning stays readable.
  int line_x = (width - glyph * (int)strlen(line)) / 2;
  snes_ovl_draw_text(pixels, stride, height, line_x > 0 ? line_x : 0, y + 10 * s, line, colour, s);

  // Each dot is 4 wide with a gap of 2, times the scale: three dots at width 256 start at 119, 125
  // and 131.
  const int dots_x = (width - 6 * s * s_group_count) / 2;
  for (int i = 0; i < s_group_count; i++)
    snes_ovl_fill_rect(pixels, stride, height, dots_x + 6 * s * i, 27 * s, 4 * s, 2 * s,
                       i == s_highlight ? kArrow : kTextDim);
}
