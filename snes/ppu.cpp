#include "snes/ppu.h"

#include <cstdlib>
#include <cstring>

#include "runtime/common_rtl.h"

enum { kPpuBlockSize = 66656 };

Ppu *ppu_init(void) { return static_cast<Ppu *>(calloc(1, sizeof(Ppu))); }

void ppu_free(Ppu *ppu) { free(ppu); }

void ppu_reset(Ppu *ppu) {
  memset(&ppu->regs, 0, sizeof(ppu->regs));
  ppu->vram_addr = 0;
}

uint8_t ppu_read(Ppu *ppu, uint8_t adr) { return 0; }

void ppu_write(Ppu *ppu, uint8_t adr, uint8_t val) {}

void ppu_saveload(Ppu *ppu, RtlStateStream *s) {
  uint8_t hdr[8];
  memcpy(hdr, "PPU0", 4);
  rtl_put_le32(hdr + 4, kPpuBlockSize);
  rtl_sl_bytes(s, hdr, 8);  // read and ignored on load
  PpuRegs &r = ppu->regs;
  uint8_t *head[] = {&r.inidisp, &r.obsel, &r.oamaddl, &r.oamaddh, &r.bgmode, &r.mosaic,  &r.bgsc[0],
                     &r.bgsc[1], &r.bgsc[2], &r.bgsc[3], &r.bg12nba, &r.bg34nba, &r.m7sel, &r.setini};
  for (uint8_t *b : head) rtl_sl_u8(s, b);
  rtl_sl_u16_array(s, r.hofs, 4);
  rtl_sl_u16_array(s, r.vofs, 4);
  int16_t *m7[] = {&r.m7a, &r.m7b, &r.m7c, &r.m7d};
  for (int16_t *m : m7) rtl_sl_u16(s, reinterpret_cast<uint16_t *>(m));
  uint16_t *words[] = {&r.m7x, &r.m7y, &r.m7hofs, &r.m7vofs, &r.fixed_color};
  for (uint16_t *w : words) rtl_sl_u16(s, w);
  uint8_t *tail[] = {&r.w12sel, &r.w34sel, &r.wobjsel, &r.reserved, &r.wh[0], &r.wh[1], &r.wh[2], &r.wh[3],
                     &r.wbglog, &r.wobjlog, &r.tm,      &r.ts,       &r.tmw,   &r.tsw,   &r.cgadsub, &r.cgwsel};
  for (uint8_t *b : tail) rtl_sl_u8(s, b);
  rtl_sl_u16_array(s, ppu->cgram, 256);
  rtl_sl_u16_array(s, ppu->oam, 256);
  rtl_sl_u16_array(s, ppu->highOam, 16);
  rtl_sl_u16_array(s, ppu->vram, 0x8000);
}

void ppu_rasterReset(void) {}
void ppu_rasterFieldBoundary(void) {}
void ppu_rasterRecord(uint16_t adr, int scanline, uint8_t val) {}
void ppu_wlog_note_reg(uint16_t adr, uint8_t val) {}
