/*
 * Moves bytes between the A-bus and B-bus for eight channels, either as general DMA stepped by
 * dma_cycle or as HDMA run one line at a time. Register writes only fill in a channel.
 * dma_startDma then marks channels pending or HDMA-active, and both kinds of transfer go through
 * TransferByte, which takes data from the S-DD1 while it is active for that channel. For HDMA,
 * dma_initHdma has to load the tables before dma_doHdma works through them, except that channels
 * switched on later are loaded by dma_doHdma itself.
 */
#include "snes/dma.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"
#include "runtime/state_stream.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/sdd1.h"
#include "snes/snes.h"

// Bytes an HDMA channel moves per line, by mode.
static const uint8_t kTransferLength[8] = {1, 2, 2, 4, 4, 4, 2, 4};
// Added to bAdr for each byte of a unit. Rows are four long because DoDma cycles unitIndex through
// 0-3 in every mode, so shorter patterns repeat: mode 1 with bAdr $18 writes $18, $19, $18, $19.
static const uint8_t kBAdrOffsets[8][4] = {{0, 0, 0, 0}, {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 1, 1},
                                           {0, 1, 2, 3}, {0, 1, 0, 1}, {0, 0, 0, 0}, {0, 0, 1, 1}};

static DmaVramNotifyHook *g_vram_notify_hook;
static EnvSwitch s_dma_debug{"QUILLFEN_DMA_DEBUG"};
static bool s_offmap_reported;
// Message caps count for the whole process; dma_reset does not restart them.
static int s_cfg_lo_msgs, s_cfg_hi_msgs, s_cfg_bank_msgs, s_sdd1_arm_msgs, s_vram_msgs,
    s_sdd1_byte_msgs, s_cgram_msgs;

static bool DmaDebug() { return env_switch_set(&s_dma_debug); }

// Null unless the cartridge is type 8, so callers can use the result alone to choose between
// decompressed and plain reads.
static Sdd1 *ActiveSdd1(const Dma *dma) {
  Cart *cart = dma->snes ? dma->snes->cart : nullptr;
  return (cart && cart->type == 8) ? cart->sdd1 : nullptr;
}

Dma *dma_init(Snes *snes) {
  Dma *dma = static_cast<Dma *>(calloc(1, sizeof(Dma)));
  dma->snes = snes;
  return dma;
}

void dma_free(Dma *dma) { free(dma); }

// Clears the internal state, then sets the registers so that each reads back $FF; mode 7 plus the
// five flag bits makes $43x0 $FF as well. No channel is left pending or active.
void dma_reset(Dma *dma) {
  dma->hdmaInitPending = 0;
  for (DmaChannel &ch : dma->channel) {
    ch = DmaChannel{};
    ch.bAdr = 0xff;
    ch.aAdr = 0xffff;
    ch.aBank = 0xff;
    ch.size = 0xffff;
    ch.indBank = 0xff;
    ch.hdmaTableAdr = 0xffff;
    ch.lineCounter = 0xff;
    ch.spareByte = 0xff;
    ch.mode = 7;
    ch.fixedAdr = ch.adrDecrement = ch.indirect = ch.fromB = ch.bit5 = 1;
  }
  dma->waitCount = 0;
  dma->busy = 0;
}

uint8_t dma_read(Dma *dma, uint16_t adr) {
  const DmaChannel &ch = dma->channel[(adr >> 4) & 7];
  switch (adr & 0xf) {
    case 0x0:
      return (uint8_t)(ch.mode | ch.fixedAdr << 3 | ch.adrDecrement << 4 | ch.bit5 << 5 | ch.indirect << 6 |
                       ch.fromB << 7);
    case 0x1: return ch.bAdr;
    case 0x2: return ch.aAdr & 0xff;
    case 0x3: return ch.aAdr >> 8;
    case 0x4: return ch.aBank;
    case 0x5: return ch.size & 0xff;
    case 0x6: return ch.size >> 8;
    case 0x7: return ch.indBank;
    case 0x8: return ch.hdmaTableAdr & 0xff;
    case 0x9: return ch.hdmaTableAdr >> 8;
    case 0xa: return ch.lineCounter;
    case 0xb:
    case 0xf: return ch.spareByte;
    default: return 0;
  }
}

void dma_write(Dma *dma, uint16_t adr, uint8_t val) {
  int c = (adr >> 4) & 7;
  DmaChannel &ch = dma->channel[c];
  switch (adr & 0xf) {
    case 0x0:
      ch.mode = val & 7;
      ch.fixedAdr = (val >> 3) & 1;
      ch.adrDecrement = (val >> 4) & 1;
      ch.bit5 = (val >> 5) & 1;
      ch.indirect = (val >> 6) & 1;
      ch.fromB = val >> 7;
      break;
    case 0x1: ch.bAdr = val; break;
    case 0x2:
      ch.aAdr = (ch.aAdr & 0xff00) | val;
      if (DmaDebug() && s_cfg_lo_msgs < 40) {
        s_cfg_lo_msgs++;
        fprintf(stderr, "[DMA_CFG] ch%d $43%01X(aAdr_lo)=$%02X -> aAdr=$%04X\n", c, 2, val, ch.aAdr);
      }
      break;
    case 0x3:
      ch.aAdr = (ch.aAdr & 0xff) | val << 8;
      if (DmaDebug() && s_cfg_hi_msgs < 40) {
        s_cfg_hi_msgs++;
        fprintf(stderr, "[DMA_CFG] ch%d $43%01X(aAdr_hi)=$%02X -> aAdr=$%04X\n", c, 3, val, ch.aAdr);
      }
      break;
    case 0x4: {
      uint8_t old = ch.aBank;
      ch.aBank = val;
      if (DmaDebug() && s_cfg_bank_msgs < 40) {
        s_cfg_bank_msgs++;
        fprintf(stderr, "[DMA_CFG] ch%d $43%01X(bank)=$%02X (was $%02X) src=$%02X:%04X\n", c, 4, val, old, val,
                ch.aAdr);
      }
      break;
    }
    case 0x5: ch.size = (ch.size & 0xff00) | val; break;
    case 0x6: ch.size = (ch.size & 0xff) | val << 8; break;
    case 0x7: ch.indBank = val; break;
    case 0x8: ch.hdmaTableAdr = (ch.hdmaTableAdr & 0xff00) | val; break;
    case 0x9: ch.hdmaTableAdr = (ch.hdmaTableAdr & 0xff) | val << 8; break;
    case 0xa: ch.lineCounter = val; break;
    case 0xb:
    case 0xf: ch.spareByte = val; break;
    default: break;
  }
}

// Looks only at the source address and direction; dma_startDma uses the answer for its one-time
// message and starts the transfer regardless.
bool dma_source_is_offmap(uint8_t cart_type, bool fromB, uint8_t bank, uint16_t adr) {
  return (cart_type == 1 || cart_type == 5) && !fromB && bank >= 0x80 && adr < 0x8000;
}

// Bit n of val stands for channel n. The HDMA form only updates enable state; the other form arms
// transfers that later dma_cycle calls carry out.
void dma_startDma(Dma *dma, uint8_t val, bool hdma) {
  if (hdma) {
    for (int n = 0; n < 8; n++) {
      DmaChannel &ch = dma->channel[n];
      uint8_t bit = (val >> n) & 1;
      // Only a 0 to 1 change requests a table load. Rewriting a set bit leaves a running channel
      // at its place in the table, and clearing the bit drops a load still waiting.
      if (!bit) dma->hdmaInitPending &= (uint8_t)~(1 << n);
      else if (!ch.hdmaActive) dma->hdmaInitPending |= (uint8_t)(1 << n);
      ch.hdmaActive = bit;
    }
    return;
  }
  Snes *snes = dma->snes;
  Cart *cart = snes ? snes->cart : nullptr;
  uint8_t cart_type = cart ? cart->type : 0;
  if (!s_offmap_reported && (cart_type == 1 || cart_type == 5)) {
    for (int n = 0; n < 8; n++) {
      const DmaChannel &ch = dma->channel[n];
      if (!((val >> n) & 1)) continue;
      if (dma_source_is_offmap(cart_type, ch.fromB, ch.aBank, ch.aAdr)) {
        s_offmap_reported = true;
        fprintf(stderr, "[dma] channel %d armed from $%02X:%04X, which is not ROM on this cartridge (%u bytes to $21%02X)\n",
                n, ch.aBank, ch.aAdr, (unsigned)ch.size, ch.bAdr);
        break;
      }
    }
  }
  // The mask replaces the pending set rather than adding to it, so a zero val cancels what was
  // pending and clears busy.
  for (int n = 0; n < 8; n++) dma->channel[n].dmaPending = (val >> n) & 1;
  dma->busy = val != 0;
  if (val) dma->waitCount += 16;
  Sdd1 *sdd1 = ActiveSdd1(dma);
  if (DmaDebug() && cart_type == 8) {
    for (int n = 0; n < 8 && s_sdd1_arm_msgs < 20; n++) {
      if (!((val >> n) & 1)) continue;
      const DmaChannel &ch = dma->channel[n];
      s_sdd1_arm_msgs++;
      fprintf(stderr, "[DMA_SDD1_ARM] ch%d mode=%d bAdr=$%02X src=%02X:%04X size=$%04X r4800=$%02X r4801=$%02X\n", n,
              ch.mode, ch.bAdr, ch.aBank, ch.aAdr, ch.size, sdd1_read(sdd1, 0x4800), sdd1_read(sdd1, 0x4801));
    }
  }
  // The decoder is given the start address and size here, before DoDma begins stepping aAdr and
  // size. Only A-bus to B-bus channels with a source bank of $C0 or above are set up.
  if (sdd1) {
    for (int n = 0; n < 8; n++) {
      const DmaChannel &ch = dma->channel[n];
      if (((val >> n) & 1) && !ch.fromB && ch.aBank >= 0xc0)
        sdd1_dma_init(sdd1, n, (uint32_t)ch.aBank << 16 | ch.aAdr, ch.size);
    }
  }
  Ppu *ppu = snes ? snes->ppu : nullptr;
  if (val && ppu) {
    for (int n = 0; n < 8; n++) {
      if (!((val >> n) & 1)) continue;
      const DmaChannel &ch = dma->channel[n];
      // Called before any byte moves, so vram_addr is still the destination start. The size is
      // passed as the register holds it, 0 for a 65,536-byte transfer.
      if ((ch.bAdr == 0x18 || ch.bAdr == 0x19) && g_vram_notify_hook)
        g_vram_notify_hook(ch.aBank, ch.aAdr, ppu->vram_addr, ch.size);
      if (DmaDebug() && s_vram_msgs < 50 &&
          (ch.bAdr == 0x18 || ch.bAdr == 0x19 || ch.bAdr == 0x21 || ch.bAdr == 0x22)) {
        s_vram_msgs++;
        fprintf(stderr,
                "[DMA_CH%d] mode=%d bAdr=$%02X src=%02X:%04X size=$%04X vmadd=$%04X fixed=%d dec=%d fromB=%d\n", n,
                ch.mode, ch.bAdr, ch.aBank, ch.aAdr, ch.size, ppu->vram_addr, ch.fixedAdr, ch.adrDecrement, ch.fromB);
      }
    }
  }
}

// Moves one byte of channel n between A-bus address a and B-bus address b.
static void TransferByte(Dma *dma, int n, bool fromB, uint32_t a, uint8_t b) {
  Snes *snes = dma->snes;
  if (fromB) {
    snes_write(snes, a, snes_readBBus(snes, b));
    return;
  }
  Sdd1 *sdd1 = ActiveSdd1(dma);
  uint8_t v;
  // The decoder supplies bytes in sequence, so the A-bus address is not used on this path, though
  // DoDma still advances it.
  if (sdd1 && sdd1_dma_active(sdd1, n)) {
    v = sdd1_dma_get_byte(sdd1, n);
    if (DmaDebug() && s_sdd1_byte_msgs < 30) {
      s_sdd1_byte_msgs++;
      fprintf(stderr, "[SDD1_DMA] ch%d bAdr=$%02X val=$%02X\n", n, b, v);
    }
  } else {
    v = snes_read(snes, a);
    if (DmaDebug() && (b == 0x21 || b == 0x22) && s_cgram_msgs < 30) {
      s_cgram_msgs++;
      fprintf(stderr, "[DMA_CGRAM] ch%d bAdr=$%02X val=$%02X src=%02X:%04X fullAddr=%06X\n", n, b, v, a >> 16,
              a & 0xffff, a);
    }
  }
  snes_writeBBus(snes, b, v);
}

// One step: either count the wait down by 2 or move a single byte. A byte sets a wait of 6, so it
// takes four calls in all, three waiting and one moving. Pending channels run lowest number first,
// each to its end.
static void DoDma(Dma *dma) {
  if (dma->waitCount) {
    // No wait outlasts a frame, whatever count a snapshot brought.
    if (dma->waitCount > kSnesClocksPerFrame) dma->waitCount = kSnesClocksPerFrame;
    dma->waitCount = dma->waitCount >= 2 ? dma->waitCount - 2 : 0;
    return;
  }
  int n = 0;
  while (n < 8 && !dma->channel[n].dmaPending) n++;
  // busy drops only here, on the call after the last channel's closing wait has run out.
  if (n == 8) {
    dma->busy = 0;
    return;
  }
  DmaChannel &ch = dma->channel[n];
  g_ppu_wlog_src = 1;
  TransferByte(dma, n, ch.fromB, (uint32_t)ch.aBank << 16 | ch.aAdr,
               (uint8_t)(ch.bAdr + kBAdrOffsets[ch.mode & 7][ch.unitIndex & 3]));
  g_ppu_wlog_src = 0;
  ch.unitIndex = (ch.unitIndex + 1) & 3;
  dma->waitCount = 6;
  // The address wraps within 16 bits and the bank never changes: after $7E:FFFF comes $7E:0000.
  if (!ch.fixedAdr) ch.aAdr = (uint16_t)(ch.aAdr + (ch.adrDecrement ? -1 : 1));
  // Decrementing before the test makes a starting size of 0 wrap to $FFFF and move 65,536 bytes.
  ch.size--;
  if (ch.size == 0) {
    ch.unitIndex = 0;
    ch.dmaPending = 0;
    dma->waitCount = 14;
  }
}

// Returns busy as it was before the step, so the call that finds nothing left to do still reports
// 1.
uint8_t dma_cycle(Dma *dma) {
  uint8_t was = dma->busy;
  if (was) DoDma(dma);
  return was;
}

// Reads the next table entry: a line count byte, then for indirect channels a two-byte data
// address, kept in size. A zero count ends the channel until its table is loaded again, and no
// address is read after it.
static void LoadDescriptor(Dma *dma, DmaChannel &ch) {
  Snes *snes = dma->snes;
  uint8_t v = snes_read(snes, (uint32_t)ch.aBank << 16 | ch.hdmaTableAdr++);
  ch.lineCounter = v;
  ch.hdmaDone = v == 0;
  if (ch.indirect && v) {
    uint8_t lo = snes_read(snes, (uint32_t)ch.aBank << 16 | ch.hdmaTableAdr++);
    uint8_t hi = snes_read(snes, (uint32_t)ch.aBank << 16 | ch.hdmaTableAdr++);
    ch.size = (uint16_t)(lo | hi << 8);
  }
  ch.lineTransfer = !ch.hdmaDone;
}

// Restarts every active channel from aAdr. Clearing the pending bit stops dma_doHdma from loading
// the same table a second time.
void dma_initHdma(Dma *dma) {
  for (int n = 0; n < 8; n++) {
    DmaChannel &ch = dma->channel[n];
    if (!ch.hdmaActive) continue;
    dma->hdmaInitPending &= (uint8_t)~(1 << n);
    ch.hdmaTableAdr = ch.aAdr;
    LoadDescriptor(dma, ch);
    ch.unitIndex = 0;
  }
}

// One line's transfer of an HDMA channel (always A-bus to B-bus).
static void HdmaTransfer(Dma *dma, int n) {
  DmaChannel &ch = dma->channel[n];
  int count = kTransferLength[ch.mode & 7];
  g_ppu_wlog_src = 2;
  for (int u = 0; u < count; u++) {
    uint8_t b = (uint8_t)(ch.bAdr + kBAdrOffsets[ch.mode & 7][u]);
    uint32_t a;
    // In indirect mode size is the running data address, so HDMA overwrites any DMA count the
    // channel held.
    if (ch.indirect) a = (uint32_t)ch.indBank << 16 | ch.size++;
    else a = (uint32_t)ch.aBank << 16 | ch.hdmaTableAdr++;
    TransferByte(dma, n, false, a, b);
  }
  g_ppu_wlog_src = 0;
}

// Advances each active channel by one line, transferring first and counting afterwards.
void dma_doHdma(Dma *dma) {
  for (int n = 0; n < 8; n++) {
    DmaChannel &ch = dma->channel[n];
    if (!ch.hdmaActive) continue;
    // A channel enabled since the last table load spends this line loading and makes its first
    // transfer on the next call.
    if (dma->hdmaInitPending & (1 << n)) {
      dma->hdmaInitPending &= (uint8_t)~(1 << n);
      ch.hdmaTableAdr = ch.aAdr;
      LoadDescriptor(dma, ch);
      ch.unitIndex = 0;
      continue;
    }
    if (ch.hdmaDone) continue;
    if (ch.lineTransfer) HdmaTransfer(dma, n);
    ch.lineCounter--;
    // Bit 7 left after the decrement means transfer again on the next line. Count $83 transfers on
    // three lines ($82, $81, then $80 reloads); $03 transfers once and idles for two; $80 becomes
    // $7F, so it transfers once and lasts 128 lines.
    ch.lineTransfer = ch.lineCounter >> 7;
    if ((ch.lineCounter & 0x7f) == 0) LoadDescriptor(dma, ch);
  }
}

// Field order and padding are the saved format, 26 bytes per channel. hdmaInitPending is not part
// of it and travels through the dma_hdma_pending_init functions.
static void SaveloadChannels(Dma *dma, RtlStateStream *s) {
  for (DmaChannel &ch : dma->channel) {
    rtl_sl_u8(s, &ch.bAdr);
    rtl_sl_zero(s, 1);
    rtl_sl_u16(s, &ch.aAdr);
    rtl_sl_u8(s, &ch.aBank);
    rtl_sl_zero(s, 1);
    rtl_sl_u16(s, &ch.size);
    rtl_sl_u8(s, &ch.indBank);
    rtl_sl_zero(s, 1);
    rtl_sl_u16(s, &ch.hdmaTableAdr);
    rtl_sl_u8(s, &ch.lineCounter);
    rtl_sl_u8(s, &ch.spareByte);
    rtl_sl_flag(s, &ch.dmaPending);
    rtl_sl_flag(s, &ch.hdmaActive);
    rtl_sl_u8(s, &ch.mode);
    // mode and unitIndex index the tables above, so loaded values are cut to range.
    ch.mode &= 7;
    uint8_t *flags[] = {&ch.fixedAdr, &ch.adrDecrement, &ch.indirect, &ch.fromB,
                        &ch.bit5,     &ch.lineTransfer, &ch.hdmaDone};
    for (uint8_t *f : flags) rtl_sl_flag(s, f);
    rtl_sl_u8(s, &ch.unitIndex);
    ch.unitIndex &= 3;
    rtl_sl_zero(s, 1);
  }
}

// True when a loading stream holds the older 216-byte block: the picture
// unit's "PPU0" header then follows at 216 bytes.
bool dma_stream_has_old_block(RtlStateStream *s) {
  // Must run before anything is taken from the stream, since the peek offset counts from the start
  // of this block. Saving always uses the newer layout.
  if (rtl_sl_saving(s) || !s->peek) return false;
  uint8_t hdr[8];
  if (!s->peek(s, 216, hdr, 8)) return false;
  return memcmp(hdr, "PPU0", 4) == 0 && rtl_le32(hdr + 4) == 66656;
}

void dma_saveload(Dma *dma, RtlStateStream *s) {
  bool old = dma_stream_has_old_block(s);
  // Loading writes straight into the live record, so this copy puts everything back if the stream
  // fails or the wait count is refused.
  Dma keep = *dma;
  SaveloadChannels(dma, s);
  if (old) {
    rtl_sl_u32(s, &dma->waitCount);
    rtl_sl_flag(s, &dma->busy);
    rtl_sl_zero(s, 3);
  } else {
    rtl_sl_zero(s, 2);
    rtl_sl_u32(s, &dma->waitCount);
    rtl_sl_flag(s, &dma->busy);
    rtl_sl_zero(s, 7);
  }
  if (rtl_sl_saving(s)) return;
  if (!rtl_sl_failed(s) && dma->waitCount > kDmaWaitCountMax) {
    fprintf(stderr, "[dma] state block refused: wait count %u\n", dma->waitCount);
    RtlStateStreamFail(s);
  }
  if (rtl_sl_failed(s)) *dma = keep;
}

uint8_t dma_hdma_pending_init_get(const Dma *dma) { return dma ? dma->hdmaInitPending : 0; }

void dma_hdma_pending_init_set(Dma *dma, uint8_t val) {
  if (dma) dma->hdmaInitPending = val;
}

// Assumes every active channel transfers on all 224 lines, ignoring repeat bits and ended tables.
// One direct mode 1 channel costs 8 + 16 = 24 per line, giving 224 * 24 + 4160 = 9536. With no
// active channel the result is 0, without the fixed part.
uint32_t dma_hdmaMasterEstimate(const Dma *dma) {
  uint32_t sum = 0;
  bool any = false;
  for (const DmaChannel &ch : dma->channel) {
    if (!ch.hdmaActive) continue;
    any = true;
    sum += 8 + 8 * kTransferLength[ch.mode & 7] + 16 * ch.indirect;
  }
  return any ? 224 * sum + 4160 : 0;
}

void dma_set_vram_notify_hook(DmaVramNotifyHook *hook) { g_vram_notify_hook = hook; }
