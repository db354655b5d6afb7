// Widescreen tile shadow. Not built yet: no layer is ever tracked, so the
// renderer's margin tiles fall back to the tilemap's own entries.
#include "snes/ws_shadow.h"

#include <cstring>

void WsShadowSetWorld(int, int32_t, int32_t) {}
void WsShadowSetScroll(int, int32_t, int32_t) {}
void WsShadowSetPeriodicFold(int) {}
void WsShadowSetBlankTile(int, uint32_t) {}
void WsShadowSetRetainHistory(int, int) {}
void WsShadowSetCaptureCols(int, int) {}
void WsShadowSetWestKeep(int, int) {}
void WsShadowSetEastKeep(int, int) {}
void WsShadowSetRejectEastEcho(int, int) {}
void WsShadowSetRespectGameWrites(int, int) {}
void WsShadowOnVramWrite(uint16_t, uint16_t) {}
void WsShadowFrame(Ppu *) {}
uint16_t WsShadowTile(int, int, int, int, uint16_t, uint16_t default_entry) { return default_entry; }
void WsShadowPrefillTile(int, int, int, uint16_t) {}
void WsShadowForceTile(int, int, int, uint16_t) {}
void WsShadowForceWestViewportTile(int, int, int, uint16_t) {}
void WsShadowPrefillWestViewportTile(int, int, int, uint16_t) {}
void WsShadowInvalidateTile(int, int, int) {}
int WsShadowLookupWorldTile(int, int, int, uint16_t *) { return 0; }
int WsShadowDebugCell(int, int, int, uint16_t *) { return 0; }
void WsShadowGetMarginStats(int, uint64_t out[12]) {
  if (out) memset(out, 0, 12 * sizeof(uint64_t));
}
int WsShadowLayerActive(int) { return 0; }
int32_t WsShadowWorldX(int) { return 0; }
int32_t WsShadowWorldY(int) { return 0; }
int32_t WsShadowScrollX(int) { return 0; }
int32_t WsShadowScrollY(int) { return 0; }
int32_t WsShadowPresentWorldY(int) { return 0; }
void WsShadowReset(void) {}
void WsShadowExtendEdges(void) {}
void WsShadowExtendSolidEdges(void) {}
void WsShadowContinueSeam(void) {}
