// Picture unit: register-write log and mid-frame register recording/replay.
//
// Game code runs a whole frame before the picture is drawn. The recorder keeps
// the register state at the start of each field (start of vertical blank) and
// every register write with the beam's scanline; the frame driver then draws
// the field line by line, replaying each write before the line after it.
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "runtime/state_stream.h"
#include "snes/ppu.h"
#include "snes/ppu_internal.h"
#include "snes/snes.h"
#include "snes/snes_hooks.h"

// ---------------------------------------------------------------------------
// Write log
// ---------------------------------------------------------------------------

static PpuWlogEntry s_wlog[kPpuWlogSize];
// Counts appended entries and is masked only when indexing, so the buffer size must be a power of
// two. Once the log is full, each append overwrites the oldest entry.
static uint32_t s_wlog_head;
static uint32_t s_wlog_line_frame = 0xffffffffu;
static uint16_t s_wlog_line = 225;

static inline uint16_t WlogLineNow() { return s_wlog_line_frame == snes_frame_counter ? s_wlog_line : 0; }

void ppu_wlog_append(uint16_t adr, uint8_t val) {
  PpuWlogEntry &e = s_wlog[s_wlog_head & (kPpuWlogSize - 1)];
  e.frame = snes_frame_counter;
  e.line = WlogLineNow();
  e.adr = adr;
  e.value = val;
  e.source = g_ppu_wlog_src;
  e.reserved[0] = e.reserved[1] = 0;
  s_wlog_head++;
}

void ppu_wlog_note_reg(uint16_t adr, uint8_t val) { ppu_wlog_append(adr, val); }

void ppu_wlog_stamp_line(int line) {
  s_wlog_line = (uint16_t)(line + 1);
  s_wlog_line_frame = snes_frame_counter;
}

void ppu_wlog_position(uint32_t *frame, uint16_t *line) {
  if (frame) *frame = snes_frame_counter;
  if (line) *line = WlogLineNow();
}

uint32_t ppu_wlog_collect(uint32_t frame, PpuWlogEntry *out, uint32_t capacity, int *truncated) {
  uint32_t oldest = s_wlog_head >= kPpuWlogSize ? s_wlog_head - kPpuWlogSize : 0;
  if (truncated) {
    int t = 0;
    if (s_wlog_head >= kPpuWlogSize) {
      const PpuWlogEntry &o = s_wlog[oldest & (kPpuWlogSize - 1)];
      // If the oldest entry kept already falls in the wanted range, earlier ones may have been
      // overwritten. The signed difference keeps the comparison working when the frame counter
      // wraps. Stopping at capacity does not set this flag.
      t = (int32_t)(o.frame - frame) >= 0 || (o.frame == frame - 1 && o.line > 224);
    }
    *truncated = t;
  }
  if (!out || capacity < 1) return 0;
  uint32_t n = 0;
  for (uint32_t i = oldest; i != s_wlog_head && n < capacity; i++) {
    const PpuWlogEntry &e = s_wlog[i & (kPpuWlogSize - 1)];
    if (e.frame == frame - 1 && e.line >= 225) {
      out[n] = e;
      out[n].frame = frame;
      out[n].line = 0xffff;
      n++;
    } else if (e.frame == frame && e.line <= 224) {
      out[n++] = e;
    }
  }
  return n;
}

// ---------------------------------------------------------------------------
// Recorder
// ---------------------------------------------------------------------------

struct RasterEntry {
  uint16_t key;  // scanlines counted from the start of vertical blank
  uint16_t adr;  // 0x2100-0x2133 or 0x420C
  uint8_t value;
};

// The register state at the start of a field plus the writes that followed. The latches belong to
// it because a replayed write to a two-part register depends on them. entries stays last:
// ppu_raster_state_load copies everything before it plus only the used entries.
struct RasterField {
  PpuRegs regs;
  uint8_t ofs_latch, hofs_latch, m7_latch;
  uint8_t hdmaen;
  uint32_t count;
  uint32_t dropped;
  RasterEntry entries[kPpuRasterMaxEntries];
};

// One field records while the other holds the last completed one; s_raster_cur is the index of the
// recording field, and each field boundary swaps them.
static RasterField s_field[2];
static bool s_raster_armed;
static int s_raster_cur;
static bool s_raster_have_completed;
static bool s_raster_rendering;
static RasterField *s_raster_render;
static uint32_t s_raster_next;
static bool s_raster_hdmaen_pending;
static uint8_t s_raster_hdmaen;
static uint8_t s_saved_oam_addr, s_saved_oam_high, s_saved_oam_second, s_saved_oam_latch;

static inline uint16_t LineKey(int scanline) {
  return (uint16_t)(scanline >= 225 ? scanline - 225 : scanline + 37);
}

// Memory-port traffic is not replayed: OAMDATA, VMAIN, VMADDL/H, VMDATAL/H,
// CGADD and CGDATA stay out.
static inline bool IsRecordedReg(uint16_t adr) {
  if (adr == 0x420c) return true;
  if (adr < 0x2100 || adr > 0x2133) return false;
  uint8_t r = (uint8_t)adr;
  return r != 0x04 && !(r >= 0x15 && r <= 0x19) && r != 0x21 && r != 0x22;
}

static void FillHeader(RasterField &f, const Ppu *ppu) {
  f.regs = ppu->regs;
  f.ofs_latch = ppu->ofs_latch;
  f.hofs_latch = ppu->hofs_latch;
  f.m7_latch = ppu->m7_latch;
  f.hdmaen = g_quillfen_last_hdmaen;
  // Resetting the count is enough to empty the field; old entries beyond it are not read.
  f.count = 0;
  f.dropped = 0;
}

static void Record(uint16_t adr, int scanline, uint8_t val) {
  // Source 3 marks replayed writes. Without this test a replay made after s_raster_rendering is
  // cleared, as in ppu_rasterRenderEnd, could be recorded again.
  if (!s_raster_armed || s_raster_rendering || g_ppu_wlog_src == 3 || !IsRecordedReg(adr)) return;
  RasterField &f = s_field[s_raster_cur];
  // A full field keeps its earliest writes in order and only counts the later ones.
  if (f.count >= kPpuRasterMaxEntries) {
    f.dropped++;
    return;
  }
  f.entries[f.count++] = RasterEntry{LineKey(scanline), adr, val};
}

void ppu_raster_on_write(Ppu *ppu, uint8_t adr, uint8_t val) {
  // Only the running machine's own picture unit is recorded, since the scanline is taken from
  // g_snes.
  if (!g_snes || g_snes->ppu != ppu) return;
  Record((uint16_t)(0x2100 + adr), g_snes->vpos, val);
}

void ppu_rasterRecord(uint16_t adr, int scanline, uint8_t val) { Record(adr, scanline, val); }

void ppu_rasterBegin(Ppu *ppu) {
  s_raster_rendering = false;
  // Calling this again while armed keeps the recording and merely ends a render in progress.
  if (s_raster_armed) return;
  s_raster_armed = true;
  s_raster_cur = 0;
  s_raster_have_completed = false;
  FillHeader(s_field[0], ppu);
}

// Must run at the start of vertical blank, where the line keys begin. The new field's base is the
// live register state at that moment, so a render has to be finished first or the base would be a
// replayed state.
void ppu_rasterFieldBoundary(void) {
  if (!g_snes || !g_snes->ppu || !s_raster_armed) return;
  s_raster_rendering = false;
  s_raster_cur ^= 1;
  s_raster_have_completed = true;
  FillHeader(s_field[s_raster_cur], g_snes->ppu);
}

void ppu_rasterReset(void) {
  s_raster_armed = false;
  s_raster_have_completed = false;
  s_raster_rendering = false;
  s_raster_render = nullptr;
  s_raster_hdmaen_pending = false;
}

// Writes one recorded entry as a replayed register write.
static void Replay(Ppu *ppu, const RasterEntry &e) {
  uint8_t src = g_ppu_wlog_src;
  g_ppu_wlog_src = 3;
  ppu_write(ppu, (uint8_t)e.adr, e.value);
  g_ppu_wlog_src = src;
}

// Rewinds the live registers to the start of the completed field, or of the recording one if none
// is complete yet. Recording stops until ppu_rasterRenderEnd brings the registers forward again.
void ppu_rasterRenderBegin(Ppu *ppu) {
  if (!s_raster_armed) return;
  // OAM address writes are among the replayed registers and would move the sprite memory pointer,
  // while the data writes are left out. The pointer state is therefore kept aside and restored at
  // the end.
  s_saved_oam_addr = ppu->oam_addr;
  s_saved_oam_high = ppu->oam_high;
  s_saved_oam_second = ppu->oam_second;
  s_saved_oam_latch = ppu->oam_latch;
  RasterField *f = &s_field[s_raster_have_completed ? s_raster_cur ^ 1 : s_raster_cur];
  ppu->regs = f->regs;
  ppu->ofs_latch = f->ofs_latch;
  ppu->hofs_latch = f->hofs_latch;
  ppu->m7_latch = f->m7_latch;
  s_raster_render = f;
  s_raster_next = 0;
  s_raster_hdmaen_pending = false;
  s_raster_rendering = true;
}

// Applies the entries of the replayed field whose key is at most `key`.
static void ApplyUpTo(Ppu *ppu, uint32_t key) {
  RasterField *f = s_raster_render;
  // Relies on entries being in rising key order, since it stops at the first later key.
  // s_raster_next moves forward only, so each write is applied once, and a skipped line's writes
  // are caught up by the next call.
  while (s_raster_next < f->count && f->entries[s_raster_next].key <= key) {
    const RasterEntry &e = f->entries[s_raster_next++];
    if (e.adr == 0x420c) {
      // Not written to the picture unit but held for the caller to fetch through
      // ppu_rasterTakeHdmaen. If several fall within one call, the last value wins.
      s_raster_hdmaen = e.value;
      s_raster_hdmaen_pending = true;
    } else {
      Replay(ppu, e);
    }
  }
}

void ppu_rasterApplyLine(Ppu *ppu, int line) {
  if (line < 0 || !s_raster_armed || !s_raster_rendering || !s_raster_render) return;
  ApplyUpTo(ppu, LineKey(line));
}

int ppu_rasterTakeHdmaen(uint8_t *out) {
  if (!s_raster_hdmaen_pending) return 0;
  s_raster_hdmaen_pending = false;
  if (out) *out = s_raster_hdmaen;
  return 1;
}

void ppu_rasterRenderEnd(Ppu *ppu) {
  if (!s_raster_armed || !s_raster_rendering) return;
  s_raster_rendering = false;
  // Writes of the replayed field that no drawn line reached (scanline 224,
  // or lines the driver skipped) still belong to the registers' end state.
  if (s_raster_render) {
    ApplyUpTo(ppu, 0xffff);
    s_raster_hdmaen_pending = false;
  }
  // The completed field's end state is where the recording field began, so replaying the latter's
  // writes brings the registers up to the present. With no completed field, the rendered one was
  // the recording field itself and is already fully applied.
  if (s_raster_have_completed) {
    const RasterField &cur = s_field[s_raster_cur];
    for (uint32_t i = 0; i < cur.count; i++)
      if (cur.entries[i].adr != 0x420c) Replay(ppu, cur.entries[i]);
  }
  // Comes last, because the replays above can move the pointer too.
  ppu->oam_addr = s_saved_oam_addr;
  ppu->oam_high = s_saved_oam_high ? 1 : 0;
  ppu->oam_second = s_saved_oam_second ? 1 : 0;
  ppu->oam_latch = s_saved_oam_latch;
}

// ---------------------------------------------------------------------------
// "RAS1" block (inside the beam frame driver's rollback extra):
//   offset     size      content
//   0          4         "RAS1"
//   4          4         current field index (0 or 1)
//   8          4         armed flag
//   12         4         have-completed flag
//   16         76 + 6a   field 0: 64-byte registers, ofs/hofs/mode-7 latches,
//                        hdmaen, count a, dropped, a entries of
//                        {16-bit key, 16-bit address, value, 0}
//   92 + 6a    76 + 6b   field 1, count b
// Size = 168 + 6(a + b), at most 49320.
// ---------------------------------------------------------------------------

enum { kFieldHead = 76, kEntrySize = 6 };
// The state block uses these offsets as plain numbers in PutRegs and GetRegs; moving a field in
// PpuRegs must stop the build instead of changing the saved layout.
static_assert(offsetof(PpuRegs, hofs) == 14 && offsetof(PpuRegs, vofs) == 22 && offsetof(PpuRegs, m7a) == 30 &&
                  offsetof(PpuRegs, fixed_color) == 46 && offsetof(PpuRegs, w12sel) == 48,
              "register block layout");

size_t ppu_raster_state_bound(void) { return kPpuRasterStateBound; }

static void PutRegs(uint8_t *p, const PpuRegs &r) {
  const PpuRegs *src = &r;
  uint8_t tmp[64];
  memcpy(tmp, src, 64);
  // The block is the record's bytes with its 16-bit fields little-endian.
  for (int i = 0; i < 4; i++) {
    rtl_put_le16(tmp + 14 + 2 * i, r.hofs[i]);
    rtl_put_le16(tmp + 22 + 2 * i, r.vofs[i]);
  }
  const uint16_t words[9] = {(uint16_t)r.m7a, (uint16_t)r.m7b, (uint16_t)r.m7c, (uint16_t)r.m7d, r.m7x,
                             r.m7y,           r.m7hofs,        r.m7vofs,        r.fixed_color};
  for (int i = 0; i < 9; i++) rtl_put_le16(tmp + 30 + 2 * i, words[i]);
  memcpy(p, tmp, 64);
}

static void GetRegs(PpuRegs *r, const uint8_t *p) {
  memcpy(r, p, 64);
  for (int i = 0; i < 4; i++) {
    r->hofs[i] = rtl_le16(p + 14 + 2 * i);
    r->vofs[i] = rtl_le16(p + 22 + 2 * i);
  }
  r->m7a = (int16_t)rtl_le16(p + 30);
  r->m7b = (int16_t)rtl_le16(p + 32);
  r->m7c = (int16_t)rtl_le16(p + 34);
  r->m7d = (int16_t)rtl_le16(p + 36);
  r->m7x = rtl_le16(p + 38);
  r->m7y = rtl_le16(p + 40);
  r->m7hofs = rtl_le16(p + 42);
  r->m7vofs = rtl_le16(p + 44);
  r->fixed_color = rtl_le16(p + 46);
  // The bytes come from outside, so register values are masked before use.
  ppu_regs_sanitize(r);
}

// Writes without a bounds check; ppu_raster_state_save has already compared the total size with
// the capacity. Returns the bytes used, for example 76 + 18 = 94 for three entries.
static size_t PutField(uint8_t *p, const RasterField &f) {
  PutRegs(p, f.regs);
  p[64] = f.ofs_latch;
  p[65] = f.hofs_latch;
  p[66] = f.m7_latch;
  p[67] = f.hdmaen;
  rtl_put_le32(p + 68, f.count);
  rtl_put_le32(p + 72, f.dropped);
  uint8_t *e = p + kFieldHead;
  for (uint32_t i = 0; i < f.count; i++, e += kEntrySize) {
    rtl_put_le16(e, f.entries[i].key);
    rtl_put_le16(e + 2, f.entries[i].adr);
    e[4] = f.entries[i].value;
    e[5] = 0;
  }
  return kFieldHead + (size_t)kEntrySize * f.count;
}

size_t ppu_raster_state_save(uint8_t *buf, size_t capacity) {
  if (!buf || capacity < 16) return 0;
  uint32_t a = s_field[0].count, b = s_field[1].count;
  if (a > kPpuRasterMaxEntries || b > kPpuRasterMaxEntries) return 0;
  // 168 is the 16-byte head plus two field heads of 76 bytes.
  size_t size = 168 + (size_t)kEntrySize * (a + b);
  if (size > capacity) return 0;
  memcpy(buf, "RAS1", 4);
  rtl_put_le32(buf + 4, (uint32_t)s_raster_cur);
  rtl_put_le32(buf + 8, s_raster_armed ? 1 : 0);
  rtl_put_le32(buf + 12, s_raster_have_completed ? 1 : 0);
  size_t pos = 16;
  pos += PutField(buf + pos, s_field[0]);
  PutField(buf + pos, s_field[1]);
  return size;
}

// Parses a field head; 0 when its count is out of range.
static bool ParseField(RasterField *f, const uint8_t *p, size_t avail) {
  if (avail < kFieldHead) return false;
  uint32_t count = rtl_le32(p + 68);
  // The count is limited before it is multiplied, and the check above keeps avail - kFieldHead
  // from wrapping below zero.
  if (count > kPpuRasterMaxEntries || avail - kFieldHead < (size_t)kEntrySize * count) return false;
  GetRegs(&f->regs, p);
  f->ofs_latch = p[64];
  f->hofs_latch = p[65];
  f->m7_latch = p[66];
  f->hdmaen = p[67];
  f->count = count;
  f->dropped = rtl_le32(p + 72);
  const uint8_t *e = p + kFieldHead;
  for (uint32_t i = 0; i < count; i++, e += kEntrySize) {
    f->entries[i].key = rtl_le16(e);
    f->entries[i].adr = rtl_le16(e + 2);
    f->entries[i].value = e[4];
    // Only addresses the recorder itself accepts may be replayed; one other address rejects the
    // whole block.
    if (!IsRecordedReg(f->entries[i].adr)) return false;
  }
  return true;
}

static RasterField s_load_field[2];  // parsed before anything is changed

// Both fields are parsed into s_load_field and the exact size is checked before the live state
// changes, so a rejected block leaves the recorder as it was.
int ppu_raster_state_load(const uint8_t *buf, size_t size) {
  if (!buf || size < 16 || memcmp(buf, "RAS1", 4) != 0) return 0;
  uint32_t cur = rtl_le32(buf + 4);
  if (cur > 1 || size < 92) return 0;
  if (!ParseField(&s_load_field[0], buf + 16, size - 16)) return 0;
  size_t pos = 16 + kFieldHead + (size_t)kEntrySize * s_load_field[0].count;
  if (!ParseField(&s_load_field[1], buf + pos, size - pos)) return 0;
  if (size != 168 + (size_t)kEntrySize * (s_load_field[0].count + s_load_field[1].count)) return 0;
  for (int i = 0; i < 2; i++) {
    RasterField &d = s_field[i];
    const RasterField &sf = s_load_field[i];
    memcpy(&d, &sf, offsetof(RasterField, entries) + sizeof(RasterEntry) * sf.count);
  }
  s_raster_cur = (int)cur;
  s_raster_armed = rtl_le32(buf + 8) != 0;
  s_raster_have_completed = rtl_le32(buf + 12) != 0;
  // A render in progress is not part of the block. Loading ends it, and a later
  // ppu_rasterRenderEnd returns without touching the registers.
  s_raster_rendering = false;
  s_raster_render = nullptr;
  s_raster_next = 0;
  s_raster_hdmaen_pending = false;
  return 1;
}

// ---------------------------------------------------------------------------
// Debug dump (development aid)
// ---------------------------------------------------------------------------

// Appends bounded formatted text; returns the new length.
template <typename... Args>
static size_t Put(char *buf, size_t size, size_t len, const char *fmt, Args... args) {
  if (len >= size) return len;
  int n = snprintf(buf + len, size - len, fmt, args...);
  if (n < 0) return len;
  // snprintf reports the length it wanted, so a cut-off text counts only as what fitted: with 10
  // bytes left and 15 wanted, len grows by 9 and the terminator keeps the last byte.
  return len + ((size_t)n < size - len ? (size_t)n : size - len - 1);
}

static size_t DumpField(char *buf, size_t limit, size_t len, const char *name, const RasterField &f) {
  len = Put(buf, limit, len,
            "\"%s\":{\"count\":%d,\"dropped\":%u,\"base\":{\"inidisp\":\"0x%02X\",\"tm\":\"0x%02X\",\"tmw\":\"0x%02X\","
            "\"cgadsub\":\"0x%02X\",\"bg1h\":%u,\"bg1v\":%u},\"entries\":[",
            name, (int)f.count, f.dropped, f.regs.inidisp, f.regs.tm, f.regs.tmw, f.regs.cgadsub, f.regs.hofs[0],
            f.regs.vofs[0]);
  for (uint32_t i = 0; i < f.count; i++) {
    // One entry takes about 34 characters, so stopping with fewer than 64 left also keeps room for
    // the closing brackets.
    if (limit - len < 64) break;
    const RasterEntry &e = f.entries[i];
    // Turns the key back into a scanline, the inverse of LineKey: 0 gives 225 and 37 gives 0.
    unsigned l = e.key < 37 ? e.key + 225u : e.key - 37u;
    len = Put(buf, limit, len, "%s{\"l\":%u,\"r\":\"0x%04X\",\"v\":\"0x%02X\"}", i ? "," : "", l, e.adr, e.value);
  }
  return Put(buf, limit, len, "]}");
}

int ppu_rasterDebugDump(char *buf, size_t size) {
  if (!buf || size == 0) return 0;
  buf[0] = 0;
  size_t len = Put(buf, size, 0, "{\"armed\":%d,\"have_completed\":%d,", s_raster_armed ? 1 : 0,
                   s_raster_have_completed ? 1 : 0);
  if (size - len < 264) return (int)len;
  size_t rest = size - len;
  // The first field may use about half of the remaining space, so a long one cannot crowd out the
  // second.
  len = DumpField(buf, len + rest / 2 - 8, len, "completed", s_field[s_raster_cur ^ 1]);
  len = Put(buf, size, len, ",");
  len = DumpField(buf, size - 2, len, "recording", s_field[s_raster_cur]);
  len = Put(buf, size, len, "}");
  return (int)len;
}
