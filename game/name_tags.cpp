/*
 * Derives each seat's tag position from work RAM and hands it to the chat overlay. NameTagPlace
 * rejects a seat by mode, flags or position before writing x and y, so a return of 0 leaves both
 * untouched.
 */
#include "game/name_tags.h"

#include "host/host_chat.h"
#include "runtime/cpu_state.h"

// The bytes come from separate places: low 0xF0 and high 0xFF join to 0xFFF0, which is -16.
static int16_t s_word(const uint8_t *wram, uint32_t low, uint32_t high) {
  return (int16_t)(wram[low] | wram[high] << 8);
}

int NameTagPlace(const uint8_t *wram, int seat, int *x, int *y) {
  if (seat < 0 || seat > 4) return 0;
  const int s = seat;
  const uint8_t mode = wram[0x1031];
  if (wram[0x0AEE] != 1 || mode < 13 || wram[0x1D1D] != 0) return 0;
  const bool battle = wram[0x1D1A] & 1;
  if (!battle && mode >= 116) return 0;
  if ((wram[0x17FA + s] | wram[0x15A2 + s]) & 0x80) return 0;
  if (battle) {
    if ((wram[0x6269 + s] & 0x7F) != 1) return 0;
  } else if (!(wram[0x1D25] >> s & 1) || wram[0x101F + s] != 0) {
    return 0;
  }
  const int px = s_word(wram, 0x182A + s, 0x1842 + s) - s_word(wram, 0x1D3B, 0x1D3C);
  if (px < 0 || px > 255) return 0;
  int py = s_word(wram, 0x1872 + s, 0x188A + s) - s_word(wram, 0x1D3D, 0x1D3E);
  if (!(wram[0x1782 + s] & 0x80)) py += 8;
  // The 25 taken off below turns the accepted 33..248 into tag rows 8..223.
  if (py < 33 || py > 248) return 0;
  *x = px;
  *y = py - 25;
  return 1;
}

void NameTagsAfterFrame(void) {
  if (!host_chat_active()) return;
  for (int seat = 0; seat < 5; seat++) {
    int x = 0, y = 0;
    const char *name = host_chat_seat_name(seat);
    const bool shown = name && *name && NameTagPlace(g_ram, seat, &x, &y);
    host_chat_set_tag(seat, shown, shown ? x : 0, shown ? y : 0);
  }
}
