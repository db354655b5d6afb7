// A save slot's thumbnail file from outside: the input is the file beside
// slot 1's snapshot. The browser's panel shows its pixels, opaque, exactly
// when it starts with "STHB", 128 and 112 and holds all 14,336 pixels;
// otherwise the slot's box is the plain one that says SAVED.
#include <sys/stat.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "fuzz/fuzz_common.h"
#include "host/snes_savestate_menu.h"
#include "runtime/common_rtl_save.h"

namespace {

// Slot 1 sits in the middle row while it is selected: its thumbnail box.
const int kBoxX = 108, kBoxY = 55 + 112, kBoxW = 116, kBoxH = 100;
const uint32_t kEmptyBox = 0xFF242A35u;

std::string s_thumb_path;

uint32_t Le32(const uint8_t *p) {
  return (uint32_t)p[0] | (uint32_t)p[1] << 8 | (uint32_t)p[2] << 16 | (uint32_t)p[3] << 24;
}

bool Acceptable(const uint8_t *data, size_t size) {
  return size >= kSavestateThumbFileBytes && memcmp(data, "STHB", 4) == 0 && Le32(data + 4) == kSavestateThumbW &&
         Le32(data + 8) == kSavestateThumbH;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_thumbnail");
  RtlSetSaveRoot("saves");
  mkdir("saves", 0755);
  char slot[192];
  RtlSaveSlotPath(1, slot, sizeof(slot));
  if (!fuzz::WriteFile(slot, std::string("slot"))) fuzz::Fail("cannot write %s", slot);
  s_thumb_path = std::string(slot) + ".thumb";
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FUZZ_CHECK(fuzz::WriteFile(s_thumb_path, data, size), "cannot write %s", s_thumb_path.c_str());
  snes_savestate_menu_poll_open(0);
  FUZZ_CHECK(snes_savestate_menu_poll_open(0x804), "the browser did not open");
  snes_savestate_menu_handle_key('2', 0);
  const uint32_t *panel = nullptr;
  int w = 0, h = 0;
  FUZZ_CHECK(snes_savestate_menu_overlay_image(&panel, &w, &h) && w == kSavestatePanelW && h == kSavestatePanelH,
             "no panel");

  const bool shown = Acceptable(data, size);
  for (int r = 1; r < kBoxH - 1; r++)
    for (int c = 1; c < kBoxW - 1; c++) {
      uint32_t got = panel[(size_t)(kBoxY + r) * kSavestatePanelW + kBoxX + c];
      if (shown) {
        size_t i = (size_t)(r * kSavestateThumbH / kBoxH) * kSavestateThumbW + c * kSavestateThumbW / kBoxW;
        uint32_t want = Le32(data + 12 + 4 * i) | 0xFF000000u;
        FUZZ_CHECK(got == want, "file of %zu bytes: box pixel (%d, %d) is %08x, the file's %08x", size, c, r, got,
                   want);
      } else if (r < 40) {  // above the SAVED label
        FUZZ_CHECK(got == kEmptyBox, "refused file of %zu bytes: box pixel (%d, %d) is %08x", size, c, r, got);
      }
    }
  snes_savestate_menu_close();
  return 0;
}
