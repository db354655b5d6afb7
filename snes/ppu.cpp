// Picture unit: record, CPU-side register ports, memories and state blocks.
#include "snes/ppu.h"

#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"
#include "runtime/state_stream.h"
#include "snes/ppu_internal.h"
#include "snes/snes.h"
#include "snes/snes_hooks.h"
#include "snes/ws_shadow.h"

// Gives the CPU its view of the picture unit: port writes are decoded into the register block, or
// into VRAM, OAM and CGRAM through address counters and half-word latches. Several ports share one
// latch or toggle, so the order of accesses decides what value is formed. Registers up to $2133
// are reported to the write log or the raster recorder before they take effect. Snapshots carry
// registers and memories; the rollback residue carries the OAM port position and sprite history,
// so neither alone restores the whole record.
uint8_t g_snes_ppu_dbg_layer_mask = 0xff;

static uint8_t s_skip_line_draw;
static PpuVramWriteLogHook *s_vram_write_log_hook;
// QUILLFEN_LAYER_MASK sets the debug layer mask once, at the first frame.
static EnvSwitch s_layer_mask{"QUILLFEN_LAYER_MASK"};
static bool s_layer_mask_read;

// ---------------------------------------------------------------------------
// Lifetime
// ---------------------------------------------------------------------------

Ppu *ppu_init(void) {
  Ppu *ppu = static_cast<Ppu *>(calloc(1, sizeof(Ppu)));
  if (!ppu) return nullptr;
  // A step of 0 would leave the VRAM address standing still after each data write, so the
  // zero-filled record gets the step that VMAIN value 0 selects.
  ppu->vram_step = 1;
  ppu->oam_motion = 1;
  ppu->last_line = -1;
  return ppu;
}

void ppu_free(Ppu *ppu) { free(ppu); }

void ppu_reset(Ppu *ppu) {
  // Pointers and flags bound by the caller are held in locals across the memset. The margins, the
  // line enhancer and the extra object list are cleared with the rest and have to be set again.
  uint32_t pitch = ppu->pitch;
  uint32_t *pixels = ppu->pixels;
  uint32_t flags = ppu->render_flags;
  PpuMode7HdSurface m7hd = ppu->m7hd;
  PpuOverlaySurface surfaces[5];
  memcpy(surfaces, ppu->overlay_surface, sizeof(surfaces));
  memset(ppu, 0, sizeof(*ppu));
  ppu->pitch = pitch;
  ppu->pixels = pixels;
  ppu->render_flags = flags;
  ppu->m7hd = m7hd;
  memcpy(ppu->overlay_surface, surfaces, sizeof(surfaces));
  ppu->vram_step = 1;
  ppu->oam_motion = 1;
  ppu->last_line = -1;
}

void PpuResetWidescreenOamHistory(Ppu *ppu) {
  if (!ppu) return;
  ppu->oam_motion = 1;
  // -1 means no line has been rendered yet; 0 would be a real line number.
  ppu->last_line = -1;
  memset(ppu->oam_hist_x, 0, sizeof(ppu->oam_hist_x));
  memset(ppu->oam_hist_id, 0, sizeof(ppu->oam_hist_id));
  memset(ppu->oam_hist_valid, 0, sizeof(ppu->oam_hist_valid));
  memset(ppu->oam_hist_count, 0, sizeof(ppu->oam_hist_count));
}

void PpuBeginDrawing(Ppu *ppu, uint32_t *pixels, uint32_t pitch, uint32_t render_flags) {
  // The text is parsed once per process. Base 0 accepts "0x1f" and "31" alike, reads a leading 0
  // as octal, and turns text that is no number into mask 0.
  if (!s_layer_mask_read) {
    s_layer_mask_read = true;
    const char *v = env_switch_text(&s_layer_mask);
    if (v && *v) g_snes_ppu_dbg_layer_mask = (uint8_t)strtoul(v, nullptr, 0);
  }
  ppu->pixels = pixels;
  ppu->pitch = pitch;
  ppu->render_flags = render_flags;
}

void ppu_checkOverscan(Ppu *ppu) { ppu->overscan_latch = (ppu->regs.setini >> 2) & 1; }

void ppu_handleVblank(Ppu *ppu) {
  // Data accesses move the OAM address on, so it returns here to the value last written to
  // $2102/$2103. Under forced blank (INIDISP bit 7) the position is kept.
  if (!(ppu->regs.inidisp & 0x80)) {
    ppu->oam_addr = ppu->regs.oamaddl;
    ppu->oam_high = ppu->regs.oamaddh & 1;
    ppu->oam_second = 0;
  }
  ppu->interlace_latch = ppu->regs.setini & 1;
}

void ppu_setSkipLineDraw(uint8_t flag) { s_skip_line_draw = flag; }
uint8_t ppu_skipLineDraw(void) { return s_skip_line_draw; }

void ppu_set_vram_write_log_hook(PpuVramWriteLogHook *hook) { s_vram_write_log_hook = hook; }

// ---------------------------------------------------------------------------
// Ports
// ---------------------------------------------------------------------------

uint16_t ppu_getVramRemap(uint16_t adr, uint8_t mode) {
  // Modes 1, 2 and 3 rotate the low 8, 9 or 10 address bits left by three and keep the bits above.
  // In mode 1, 0x0025 gives (0x25 >> 5) & 7 = 1 and (0x25 & 0x1f) << 3 = 0x28, together 0x0029.
  switch (mode & 3) {
    case 1: return (uint16_t)((adr & ~0xff) | ((adr >> 5) & 7) | ((adr & 0x1f) << 3));
    case 2: return (uint16_t)((adr & ~0x1ff) | ((adr >> 6) & 7) | ((adr & 0x3f) << 3));
    case 3: return (uint16_t)((adr & ~0x3ff) | ((adr >> 7) & 7) | ((adr & 0x7f) << 3));
    default: return adr;
  }
}

static inline uint16_t VramIndex(const Ppu *ppu) {
  // The counter runs over 16 bits but VRAM has 0x8000 words, so address 0x8000 reaches word 0. The
  // counter itself stays untranslated, so stepping is linear in CPU addresses.
  return ppu_getVramRemap(ppu->vram_addr, ppu->vram_remap) & 0x7fff;
}

// Merges one byte into the addressed word, then reports it. The hook gets a byte address (word
// 0x29, high half: 0x53), the other two observers the word index.
static void VramDataWrite(Ppu *ppu, bool high, uint8_t val) {
  uint16_t idx = VramIndex(ppu);
  uint16_t word = ppu->vram[idx];
  word = high ? (uint16_t)((word & 0x00ff) | val << 8) : (uint16_t)((word & 0xff00) | val);
  ppu->vram[idx] = word;
  ppu->vram_writes++;
  if (s_vram_write_log_hook) s_vram_write_log_hook((uint16_t)(idx * 2 + (high ? 1 : 0)), val);
  snes_text_xlate_on_vram_write_c(idx, 0);
  WsShadowOnVramWrite(idx, word);
  // Only the half chosen by VMAIN bit 7 steps the address. With the bit set, a $2118 then $2119
  // pair fills one word and steps once, while repeated $2118 writes keep hitting the same low
  // byte.
  if ((ppu->vram_incr_on_high != 0) == high) ppu->vram_addr = (uint16_t)(ppu->vram_addr + ppu->vram_step);
}

static void OamDataWrite(Ppu *ppu, uint8_t val) {
  // The low table is written a word at a time: the first byte waits in oam_latch and memory
  // changes on the second. High-table bytes are stored at once.
  if (!ppu->oam_high) {
    if (!ppu->oam_second) {
      ppu->oam_latch = val;
      ppu->oam_second = 1;
      return;
    }
    ppu->oam[ppu->oam_addr] = (uint16_t)(val << 8 | ppu->oam_latch);
    ppu->oam_writes++;
    ppu->oam_second = 0;
    // The 8-bit address wraps from 255 to 0, which moves the port on to the high table.
    if (++ppu->oam_addr == 0) ppu->oam_high = 1;
    return;
  }
  // The 32 bytes repeat every 16 addresses: address 17 with oam_second 1 gives (34 & 31) + 1 = 3.
  // oam_second must be 0 or 1 to keep the index within the table.
  ppu->high_oam[((ppu->oam_addr * 2) & 31) + ppu->oam_second] = val;
  ppu->oam_writes++;
  if (!ppu->oam_second) {
    ppu->oam_second = 1;
  } else {
    ppu->oam_second = 0;
    if (++ppu->oam_addr == 0) ppu->oam_high = 0;
  }
}

// Reads use the same address and toggle as OamDataWrite, so a read between the two bytes of a
// write shifts the pairing. The low table steps after its high byte.
static uint8_t OamDataRead(Ppu *ppu) {
  uint8_t ret;
  if (!ppu->oam_high) {
    uint16_t word = ppu->oam[ppu->oam_addr];
    if (!ppu->oam_second) {
      ppu->oam_second = 1;
      return (uint8_t)word;
    }
    ret = (uint8_t)(word >> 8);
    ppu->oam_second = 0;
    if (++ppu->oam_addr == 0) ppu->oam_high = 1;
    return ret;
  }
  ret = ppu->high_oam[((ppu->oam_addr * 2) & 31) + ppu->oam_second];
  if (!ppu->oam_second) {
    ppu->oam_second = 1;
  } else {
    ppu->oam_second = 0;
    if (++ppu->oam_addr == 0) ppu->oam_high = 0;
  }
  return ret;
}

void ppu_write(Ppu *ppu, uint8_t adr, uint8_t val) {
  if (adr <= 0x33) {
    // The four memory data ports are left out of the write log but still reach the raster
    // recorder. Both calls come before the switch, while the registers hold their previous values.
    if (adr != 0x04 && adr != 0x18 && adr != 0x19 && adr != 0x22) ppu_wlog_append((uint16_t)(0x2100 + adr), val);
    ppu_raster_on_write(ppu, adr, val);
  }
  PpuRegs &r = ppu->regs;
  switch (adr) {
    case 0x00: r.inidisp = val; break;
    case 0x01: r.obsel = val; break;
    case 0x02:
    case 0x03:
      if (adr == 0x02) r.oamaddl = val;
      else r.oamaddh = val;
      // A write to either half reloads the whole position from both registers and drops a
      // half-finished byte pair.
      ppu->oam_addr = r.oamaddl;
      ppu->oam_high = r.oamaddh & 1;
      ppu->oam_second = 0;
      break;
    case 0x04: OamDataWrite(ppu, val); break;
    case 0x05: r.bgmode = val; break;
    case 0x06:
      r.mosaic = val;
      ppu->mosaic_start_line = 0;
      break;
    case 0x07: case 0x08: case 0x09: case 0x0a: r.bgsc[adr - 0x07] = val; break;
    case 0x0b: r.bg12nba = val; break;
    case 0x0c: r.bg34nba = val; break;
    case 0x0d: case 0x0f: case 0x11: case 0x13: {
      int layer = (adr - 0x0d) >> 1;
      // The low three bits come from the last horizontal write, the others from the last offset
      // write of either direction. Writing 0x34 then 0x01 gives 0x100 | 0x30 | 4 = 0x134.
      r.hofs[layer] = (uint16_t)((val << 8 | (ppu->ofs_latch & ~7) | (ppu->hofs_latch & 7)) & 0x3ff);
      ppu->ofs_latch = ppu->hofs_latch = val;
      // The BG1 ports also set the mode 7 scroll, through the separate latch shared with the
      // matrix and centre ports. Both values must be formed from their old latches before those
      // change.
      if (adr == 0x0d) {
        r.m7hofs = (uint16_t)((val & 0x1f) << 8 | ppu->m7_latch);
        ppu->m7_latch = val;
      }
      break;
    }
    case 0x0e: case 0x10: case 0x12: case 0x14: {
      int layer = (adr - 0x0e) >> 1;
      r.vofs[layer] = (uint16_t)((val << 8 | ppu->ofs_latch) & 0x3ff);
      ppu->ofs_latch = val;
      if (adr == 0x0e) {
        r.m7vofs = (uint16_t)((val & 0x1f) << 8 | ppu->m7_latch);
        ppu->m7_latch = val;
      }
      break;
    }
    case 0x15:
      // Values 2 and 3 both select a step of 128 words.
      ppu->vram_step = (val & 3) == 0 ? 1 : (val & 3) == 1 ? 32 : 128;
      ppu->vram_remap = (val >> 2) & 3;
      ppu->vram_incr_on_high = val >> 7;
      break;
    case 0x16:
    case 0x17:
      ppu->vram_addr = adr == 0x16 ? (uint16_t)((ppu->vram_addr & 0xff00) | val)
                                   : (uint16_t)((ppu->vram_addr & 0x00ff) | val << 8);
      // The read buffer is filled on each half of the address write, so the first data read
      // returns the word at the newly set address.
      ppu->vram_prefetch = ppu->vram[VramIndex(ppu)];
      break;
    case 0x18: VramDataWrite(ppu, false, val); break;
    case 0x19: VramDataWrite(ppu, true, val); break;
    case 0x1a: r.m7sel = val; break;
    case 0x1b: case 0x1c: case 0x1d: case 0x1e: {
      // The byte written becomes the high half and the previous one the low half, so 0x00 then
      // 0x01 gives 0x0100. The register also changes after the first write, using whatever the
      // latch held.
      int16_t v = (int16_t)(uint16_t)(val << 8 | ppu->m7_latch);
      if (adr == 0x1b) r.m7a = v;
      else if (adr == 0x1c) r.m7b = v;
      else if (adr == 0x1d) r.m7c = v;
      else r.m7d = v;
      ppu->m7_latch = val;
      break;
    }
    case 0x1f:
    case 0x20: {
      uint16_t v = (uint16_t)((val & 0x1f) << 8 | ppu->m7_latch);
      if (adr == 0x1f) r.m7x = v;
      else r.m7y = v;
      ppu->m7_latch = val;
      break;
    }
    case 0x21:
      ppu->cgram_addr = val;
      ppu->cgram_second = 0;
      break;
    case 0x22:
      // The colour changes only on the second byte; the 8-bit index then wraps from 255 to 0.
      // Selecting an index clears the toggle, which reads through $213B share.
      if (!ppu->cgram_second) {
        ppu->cgram_latch = val;
        ppu->cgram_second = 1;
      } else {
        ppu->cgram[ppu->cgram_addr] = (uint16_t)(val << 8 | ppu->cgram_latch);
        ppu->cgram_addr++;
        ppu->cgram_second = 0;
      }
      break;
    case 0x23: r.w12sel = val; break;
    case 0x24: r.w34sel = val; break;
    case 0x25: r.wobjsel = val; break;
    case 0x26: case 0x27: case 0x28: case 0x29: r.wh[adr - 0x26] = val; break;
    case 0x2a: r.wbglog = val; break;
    case 0x2b: r.wobjlog = val; break;
    case 0x2c: r.tm = val; break;
    case 0x2d: r.ts = val; break;
    case 0x2e: r.tmw = val; break;
    case 0x2f: r.tsw = val; break;
    case 0x30: r.cgwsel = val; break;
    case 0x31: r.cgadsub = val; break;
    case 0x32: {
      // Bits 5, 6 and 7 select red, green and blue, and unselected components stay. Writing 0x45
      // sets only green, to 5 << 5 = 0x00a0.
      uint16_t c = r.fixed_color;
      uint16_t v = val & 0x1f;
      if (val & 0x20) c = (uint16_t)((c & ~0x001f) | v);
      if (val & 0x40) c = (uint16_t)((c & ~0x03e0) | v << 5);
      if (val & 0x80) c = (uint16_t)((c & ~0x7c00) | v << 10);
      r.fixed_color = c;
      break;
    }
    case 0x33: r.setini = val; break;
    default: break;
  }
}

uint8_t ppu_read(Ppu *ppu, uint8_t adr) {
  PpuRegs &r = ppu->regs;
  switch (adr) {
    case 0x34: case 0x35: case 0x36: {
      // Multiplies signed M7A by the signed high byte of M7B and returns one byte of the result
      // per port. With 0x0100 and 0xff that is 256 * -1 = -256, read as 0x00, 0xff, 0xff.
      int32_t product = (int32_t)r.m7a * (int8_t)(r.m7b >> 8);
      return (uint8_t)(product >> (8 * (adr - 0x34)));
    }
    case 0x37:
      // Without a console the old counter values stay, but the latched flag is still raised and
      // both byte toggles still restart at the low byte.
      if (g_snes) {
        ppu->h_latch = (uint16_t)(g_snes->hpos / 4);
        ppu->v_latch = g_snes->vpos;
      }
      ppu->h_latch_second = ppu->v_latch_second = 0;
      ppu->counter_latched = 1;
      return 0;
    case 0x38: return OamDataRead(ppu);
    case 0x39:
    case 0x3a: {
      bool high = adr == 0x3a;
      uint8_t ret = high ? (uint8_t)(ppu->vram_prefetch >> 8) : (uint8_t)ppu->vram_prefetch;
      if ((ppu->vram_incr_on_high != 0) == high) {
        // The buffer reloads before the address steps, so reads lag behind. After setting address
        // A, successive stepping reads return the words at A, A and A + 1.
        ppu->vram_prefetch = ppu->vram[VramIndex(ppu)];
        ppu->vram_addr = (uint16_t)(ppu->vram_addr + ppu->vram_step);
      }
      return ret;
    }
    case 0x3b: {
      uint16_t c = ppu->cgram[ppu->cgram_addr];
      if (!ppu->cgram_second) {
        ppu->cgram_second = 1;
        return (uint8_t)c;
      }
      ppu->cgram_second = 0;
      ppu->cgram_addr++;
      return (uint8_t)((c >> 8) & 0x7f);
    }
    case 0x3c: {
      // Counters are 9 bits wide: the first read gives the low byte, the next bit 8. Each counter
      // has its own toggle, and $2137 and $213F reset both.
      uint8_t ret = ppu->h_latch_second ? (uint8_t)((ppu->h_latch >> 8) & 1) : (uint8_t)ppu->h_latch;
      ppu->h_latch_second ^= 1;
      return ret;
    }
    case 0x3d: {
      uint8_t ret = ppu->v_latch_second ? (uint8_t)((ppu->v_latch >> 8) & 1) : (uint8_t)ppu->v_latch;
      ppu->v_latch_second ^= 1;
      return ret;
    }
    case 0x3e: return (uint8_t)(ppu->time_over << 7 | ppu->range_over << 6 | 1);
    case 0x3f: {
      // The status byte is built before the latched flag is cleared, so bit 6 is reported once for
      // each latch.
      uint8_t ret = (uint8_t)((ppu->field & 1) << 7 | (ppu->counter_latched & 1) << 6 | 3);
      ppu->counter_latched = 0;
      ppu->h_latch_second = ppu->v_latch_second = 0;
      return ret;
    }
    default: return 0;
  }
}

// ---------------------------------------------------------------------------
// State blocks
// ---------------------------------------------------------------------------

// "PPU0" block:
//   offset  size   content
//   0       4      "PPU0"
//   4       4      66656, the size of what follows
//   8       64     register block in record order (16-bit fields little-endian)
//   72      512    CGRAM
//   584     512    OAM
//   1096    32     high OAM
//   1128    65536  VRAM
// The header is read and ignored on load.
struct PpuImage {
  PpuRegs regs;
  uint16_t cgram[256];
  uint16_t oam[256];
  uint8_t high_oam[32];
  uint16_t vram[0x8000];
};

// A load is collected here in full before the live record changes. Static storage also keeps some
// 66 KB off the stack.
static PpuImage s_load_image;  // emulation thread only

// The same walk serves saving and loading, so both directions share one field order. Moving an
// entry changes the offsets of the block and breaks existing snapshots.
static void SaveloadImage(RtlStateStream *s, PpuRegs &r, uint16_t *cgram, uint16_t *oam, uint8_t *high_oam,
                          uint16_t *vram) {
  uint8_t hdr[8];
  memcpy(hdr, "PPU0", 4);
  rtl_put_le32(hdr + 4, kPpuBlockSize);
  rtl_sl_bytes(s, hdr, 8);
  uint8_t *head[] = {&r.inidisp, &r.obsel,   &r.oamaddl, &r.oamaddh, &r.bgmode,  &r.mosaic, &r.bgsc[0],
                     &r.bgsc[1], &r.bgsc[2], &r.bgsc[3], &r.bg12nba, &r.bg34nba, &r.m7sel,  &r.setini};
  for (uint8_t *b : head) rtl_sl_u8(s, b);
  rtl_sl_u16_array(s, r.hofs, 4);
  rtl_sl_u16_array(s, r.vofs, 4);
  int16_t *m7[] = {&r.m7a, &r.m7b, &r.m7c, &r.m7d};
  for (int16_t *m : m7) rtl_sl_u16(s, reinterpret_cast<uint16_t *>(m));
  uint16_t *words[] = {&r.m7x, &r.m7y, &r.m7hofs, &r.m7vofs, &r.fixed_color};
  for (uint16_t *w : words) rtl_sl_u16(s, w);
  // The order follows the record, not the port numbers: cgadsub comes before cgwsel. The reserved
  // byte is transferred too, which keeps the register part at 64 bytes.
  uint8_t *tail[] = {&r.w12sel, &r.w34sel, &r.wobjsel, &r.reserved, &r.wh[0], &r.wh[1], &r.wh[2],    &r.wh[3],
                     &r.wbglog, &r.wobjlog, &r.tm,     &r.ts,       &r.tmw,   &r.tsw,   &r.cgadsub, &r.cgwsel};
  for (uint8_t *b : tail) rtl_sl_u8(s, b);
  rtl_sl_u16_array(s, cgram, 256);
  rtl_sl_u16_array(s, oam, 256);
  rtl_sl_bytes(s, high_oam, 32);
  rtl_sl_u16_array(s, vram, 0x8000);
}

// Register values read from outside are brought to their hardware widths.
void ppu_regs_sanitize(PpuRegs *r) {
  // These masks match the widths ppu_write produces. The matrix values use all 16 bits and the
  // byte registers may hold any value, so they need none.
  for (int i = 0; i < 4; i++) {
    r->hofs[i] &= 0x3ff;
    r->vofs[i] &= 0x3ff;
  }
  r->m7x &= 0x1fff;
  r->m7y &= 0x1fff;
  r->m7hofs &= 0x1fff;
  r->m7vofs &= 0x1fff;
  r->fixed_color &= 0x7fff;
}

void ppu_saveload(Ppu *ppu, RtlStateStream *s) {
  if (rtl_sl_saving(s)) {
    SaveloadImage(s, ppu->regs, ppu->cgram, ppu->oam, ppu->high_oam, ppu->vram);
    return;
  }
  PpuImage &img = s_load_image;
  SaveloadImage(s, img.regs, img.cgram, img.oam, img.high_oam, img.vram);
  // Leaving here on a failed read keeps the live registers, memories and write counters untouched.
  if (rtl_sl_failed(s)) return;
  ppu_regs_sanitize(&img.regs);
  // The comparisons must run before the copies below, or they would find no difference. A changed
  // counter tells caches such as the sprite row table that their source is stale; an identical
  // load lets them stay.
  if (memcmp(img.vram, ppu->vram, sizeof(img.vram)) != 0) ppu->vram_writes++;
  if (memcmp(img.oam, ppu->oam, sizeof(img.oam)) != 0 || memcmp(img.high_oam, ppu->high_oam, 32) != 0)
    ppu->oam_writes++;
  ppu->regs = img.regs;
  memcpy(ppu->cgram, img.cgram, sizeof(img.cgram));
  memcpy(ppu->oam, img.oam, sizeof(img.oam));
  memcpy(ppu->high_oam, img.high_oam, sizeof(img.high_oam));
  memcpy(ppu->vram, img.vram, sizeof(img.vram));
}

// Rollback residue (920 bytes):
//   offset  size  content
//   0       1     oam_addr
//   1       1     oam_high (0 or 1)
//   2       1     oam_second (0 or 1)
//   3       1     oam_latch
//   4       2     last_line (signed)
//   6       256   sprite history X, 128 signed 16-bit values
//   262     2     not written
//   264     512   sprite history identity, 128 32-bit values
//   776     16    sprite history valid mask (bit n of byte n/8)
//   792     128   sprite history countdowns
void ppu_rb_residue_get(const Ppu *ppu, uint8_t *out) {
  if (!ppu || !out) return;
  out[0] = ppu->oam_addr;
  out[1] = ppu->oam_high;
  out[2] = ppu->oam_second;
  out[3] = ppu->oam_latch;
  rtl_put_le16(out + 4, (uint16_t)ppu->last_line);
  // The X values end at byte 261 and the identities start at 264. Bytes 262 and 263 keep what the
  // caller's buffer held, so fill them beforehand if residues are compared as raw bytes.
  for (int i = 0; i < 128; i++) rtl_put_le16(out + 6 + 2 * i, (uint16_t)ppu->oam_hist_x[i]);
  for (int i = 0; i < 128; i++) rtl_put_le32(out + 264 + 4 * i, ppu->oam_hist_id[i]);
  memcpy(out + 776, ppu->oam_hist_valid, 16);
  memcpy(out + 792, ppu->oam_hist_count, 128);
}

void ppu_rb_residue_set(Ppu *ppu, const uint8_t *in) {
  if (!ppu || !in) return;
  ppu->oam_addr = in[0];
  // Both flags are reduced to 0 or 1 because oam_second is added to a high-table index that
  // already reaches 30.
  ppu->oam_high = in[1] ? 1 : 0;
  ppu->oam_second = in[2] ? 1 : 0;
  ppu->oam_latch = in[3];
  // The cast to a signed 16-bit value turns a stored 0xffff back into -1, the mark for no rendered
  // line.
  ppu->last_line = (int16_t)rtl_le16(in + 4);
  for (int i = 0; i < 128; i++) ppu->oam_hist_x[i] = (int16_t)rtl_le16(in + 6 + 2 * i);
  for (int i = 0; i < 128; i++) ppu->oam_hist_id[i] = rtl_le32(in + 264 + 4 * i);
  memcpy(ppu->oam_hist_valid, in + 776, 16);
  memcpy(ppu->oam_hist_count, in + 792, 128);
}
