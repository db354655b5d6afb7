// The picture unit (PPU): registers $2100-$213F, VRAM, CGRAM and OAM, the
// mid-frame register recorder, and the two line renderers (the fast span
// renderer and the per-pixel reference renderer).
//
// Output frame: rows of 256 + 2 * extra_space pixels, 0x00RRGGBB; column c
// shows console x = c - extra_space, row r shows scanline r + 1. The host
// hands buffer, pitch and render flags to PpuBeginDrawing before each frame.
#pragma once

#include <cstddef>
#include <cstdint>

struct Ppu;
struct RtlStateStream;

constexpr int kPpuExtraMax = 272;         // widescreen margin per side
constexpr int kPpuLineWidth = 800;        // line buffers cover x = -272 .. 527, index x + 272
constexpr int kPpuLineOrigin = 272;
constexpr int kPpuVisibleLines = 224;
constexpr int kPpuBlockSize = 66656;      // "PPU0" payload after the 8-byte header
constexpr int kPpuResidueSize = 920;      // rollback residue
constexpr uint32_t kPpuRenderFast = 1;    // render flag bit 0: fast renderer
constexpr uint32_t kPpuRenderNoSpriteLimits = 8;  // render flag bit 3
constexpr uint16_t kPpuBackdropWord = 0x0500;

// Pixel word of the line buffers: bits 0-7 CGRAM index, 8-11 layer code
// (0-3 BG1-BG4, 4 sprite palette 4-7, 5 backdrop, 6 sprite palette 0-3),
// 12-15 depth (larger is in front).

// 64-byte register block (saved in "PPU0", copied by the mid-frame recorder).
struct PpuRegs {
  uint8_t inidisp, obsel, oamaddl, oamaddh, bgmode, mosaic;
  uint8_t bgsc[4];
  uint8_t bg12nba, bg34nba, m7sel, setini;
  uint16_t hofs[4], vofs[4];  // 10 bits
  int16_t m7a, m7b, m7c, m7d;
  uint16_t m7x, m7y, m7hofs, m7vofs;  // 13 bits
  uint16_t fixed_color;               // BGR555
  uint8_t w12sel, w34sel, wobjsel, reserved;
  uint8_t wh[4];
  uint8_t wbglog, wobjlog, tm, ts, tmw, tsw, cgadsub, cgwsel;
};
static_assert(sizeof(PpuRegs) == 64, "PPU register block is 64 bytes");

// Caller-owned full-colour image drawn as an extra sprite (32 bytes).
struct PpuExtraObject {
  int32_t x, y;            // screen column of the left edge, first output row
  uint16_t width, height;
  uint16_t stride;         // pixels per source row, >= width
  uint8_t priority;        // 0-3
  uint8_t color_math;      // 0: layer code 6, else layer code 4
  int8_t slot;             // sprite number it sorts with
  uint8_t reserved[3];
  uint32_t sub_order;      // non-zero
  const uint16_t *pixels;  // BGR555, bit 15 set on opaque pixels
};
static_assert(sizeof(PpuExtraObject) == 32, "extra object record is 32 bytes");

struct PpuBand {
  uint8_t first, end;  // lines first <= line < end
};
struct PpuAnchorBand {
  uint8_t first, end, left, right;
};
struct PpuWorldMirrorBand {
  uint8_t first, end;
  uint16_t low_x, high_x;
};
struct PpuElasticSegment {
  int16_t sx0, sx1, dx0, dx1;
};
struct PpuElasticBand {
  uint8_t first, end, count;
  PpuElasticSegment seg[8];
};
struct PpuOverlayCapture {
  int16_t x0, x1, y0, y1;
  uint8_t exclusive, oam_first, oam_count;
};
struct PpuOverlaySurface {
  uint32_t pitch;
  uint32_t *pixels;  // 0xAARRGGBB, the caller's
};
struct PpuMode7HdSurface {
  uint32_t *pixels;  // the caller's
  uint64_t pitch;
  uint32_t width, height, scale;
};

// Called after the backgrounds of a line are drawn (screen 0 main, 1 sub)
// while a side margin is non-zero; may edit that screen's line buffer.
typedef void PpuLineEnhancer(Ppu *ppu, int line, int screen, void *user);

struct Ppu {
  PpuRegs regs;

  // --- port latches and status (not in the snapshot block) ---
  uint16_t vram_addr;
  uint8_t vram_incr_on_high;  // VMAIN bit 7
  uint8_t vram_remap;         // VMAIN bits 2-3
  uint8_t vram_step;          // 1, 32 or 128 words
  uint16_t vram_prefetch;
  uint8_t cgram_addr, cgram_second, cgram_latch;
  uint8_t oam_addr, oam_high, oam_second, oam_latch;
  uint8_t time_over, range_over;
  uint8_t ofs_latch, hofs_latch;
  uint8_t mosaic_start_line;  // 1 at frame start, 0 after a MOSAIC write
  uint8_t m7_latch;
  int32_t m7_start_x, m7_start_y;  // per-pixel renderer, 8.8 fixed point
  uint8_t field;
  uint8_t overscan_latch, interlace_latch;
  uint16_t h_latch, v_latch;
  uint8_t h_latch_second, v_latch_second;
  uint8_t counter_latched;

  // --- widescreen margins and HUD ---
  uint16_t extra_left, extra_right;  // margins drawn, 0..extra_space
  uint16_t extra_space;              // configured extra per side, 0..272
  uint8_t side_param;
  uint8_t hud_split;  // bits 0-6 HUD lines, bit 7 always visible
  uint8_t hud_left_x, hud_right_x;
  uint8_t oam_shift_first, oam_shift_count;
  uint8_t hud_oam_y;
  uint8_t oam_shift2_first, oam_shift2_count;
  uint8_t bg3_widen_line;
  uint8_t ws_layer_mask;

  // --- mode-2 (and mode-1) layer capture ---
  uint8_t mode2_capture;  // 0 off, 1 BG1, 2 BG2
  uint8_t mode2_layer_plane[kPpuVisibleLines][256];
  uint8_t mode2_bg1_palette_plane[kPpuVisibleLines][256];

  // --- per-layer widescreen tables (cleared by PpuSetExtraSpace) ---
  uint8_t clamp_mask, mirror_mask, repeat_mask;
  PpuBand clamp_band[4], repeat_band[4], stretch_band[4];
  PpuAnchorBand anchor_band[2][4];
  uint8_t margin_gap[4][2];
  PpuWorldMirrorBand world_mirror_band[2][4];
  PpuElasticBand elastic_band[6][4];
  uint8_t viewport_inset[4][2];
  uint8_t win_expand_layers;   // 6 bits: BG1-BG4, sprites, colour window
  uint8_t win_expand_windows;  // 2 bits: window 1, window 2

  // --- widescreen sprite history ---
  uint8_t oam_motion;  // 1: recently moved sprites pass the left hints
  uint8_t oam_left_hints_on, oam_right_hints_on;
  uint8_t oam_left_hints[16], oam_right_hints[16];  // bit n of byte n/8
  int16_t last_line;  // last line rendered, -1 after reset
  int16_t oam_hist_x[128];
  uint32_t oam_hist_id[128];
  uint8_t oam_hist_valid[16];
  uint8_t oam_hist_count[128];

  // --- renderer caches ---
  uint8_t mosaic_key;      // mosaic size + 1; 0 forces a rebuild
  uint8_t brightness_key;  // brightness the colour tables hold
  // Sprites whose rows cover an output row: bit i % 64 of sprite_rows[r][i / 64]
  // for sprite i on row r, built from OAM at oam_writes == sprite_rows_oam.
  uint8_t sprite_rows_key;  // 0x80 | OBSEL size << 1 | sprite interlace; 0 forces a rebuild
  uint32_t sprite_rows_oam;
  uint64_t sprite_rows[kPpuVisibleLines][2];
  // Window span lists of the six window layers (BG1-BG4, sprites, colour
  // window) without margins, and the window registers they come from
  // (WH0-WH3, the layer's selection nibble and logic, bit 40 set once made).
  uint64_t window_key[6];
  int16_t window_edges[6][8];
  uint8_t window_count[6], window_mask[6];
  uint32_t render_flags;

  // --- renderer line buffers ---
  uint16_t main_line[kPpuLineWidth];
  uint16_t sub_line[kPpuLineWidth];
  uint16_t obj_line[kPpuLineWidth];
  uint8_t line_has_objects;
  uint8_t sub_drawn;
  // Margin + 1 of the last backdrop fill of obj_line while no sprite has
  // been drawn into it since; 0 when unknown.
  uint16_t obj_line_fill;
  uint8_t mosaic_map[256];

  const PpuExtraObject *extra_objects;  // the caller's
  int32_t extra_object_count;

  uint16_t capture_line[5][kPpuLineWidth];
  uint16_t obj_direct_line[kPpuLineWidth];
  uint64_t obj_order_line[kPpuLineWidth];

  PpuOverlayCapture overlay_capture[5];

  // --- output ---
  uint32_t pitch;     // bytes per output row
  uint32_t *pixels;   // the caller's

  PpuMode7HdSurface m7hd;
  PpuOverlaySurface overlay_surface[5];

  // --- renderer colour tables ---
  uint8_t level_table[63];
  uint8_t half_table[64];
  // Output word of each CGRAM entry at brightness_key, and its 5-bit
  // components at bits 0, 10 and 20, built from colour_cgram (the CGRAM words
  // they were made from; compared every line).
  uint16_t colour_cgram[256];
  uint32_t colour_table[256];
  uint32_t colour_spread[256];

  PpuLineEnhancer *line_enhancer;
  void *line_enhancer_user;

  uint32_t vram_writes;  // VRAM byte writes and changing snapshot loads
  uint32_t oam_writes;   // the same for OAM and the high table

  // --- memories, in snapshot order ---
  uint16_t cgram[256];
  uint16_t oam[256];
  uint8_t high_oam[32];
  uint16_t vram[0x8000];
};

// ---------------------------------------------------------------------------
// Record, registers and memories
// ---------------------------------------------------------------------------

// Debug mask of drawn layers (bit 4 sprites); QUILLFEN_LAYER_MASK sets it.
extern uint8_t g_snes_ppu_dbg_layer_mask;

// Zero-filled record owned by the caller (free with ppu_free); null when
// allocation fails. The output buffer and surfaces stay the caller's.
Ppu *ppu_init(void);
// Releases the record; null is ignored.
void ppu_free(Ppu *ppu);
// Power-on state: clears everything but the bound output buffer, render
// flags, mode-7 HD surface and overlay surfaces.
void ppu_reset(Ppu *ppu);
// The "PPU0" block, both directions. A load that fails leaves the record as
// it was; the port latches are not part of the block.
void ppu_saveload(Ppu *ppu, RtlStateStream *s);
// Rollback residue (OAM port and widescreen sprite history), 920 bytes;
// nothing happens when either pointer is null.
void ppu_rb_residue_get(const Ppu *ppu, uint8_t *out);
void ppu_rb_residue_set(Ppu *ppu, const uint8_t *in);
// Clears the widescreen sprite history (after snapshot loads); null ignored.
void PpuResetWidescreenOamHistory(Ppu *ppu);
// Binds the caller's output buffer (224 rows of at least 256 + 2 * extra_space
// pixels, pitch bytes apart) and the render flags for the next frame; the
// buffer stays the caller's. The first call reads QUILLFEN_LAYER_MASK.
void PpuBeginDrawing(Ppu *ppu, uint32_t *pixels, uint32_t pitch, uint32_t render_flags);
// Once per frame: overscan_latch = SETINI bit 2.
void ppu_checkOverscan(Ppu *ppu);
// Start of vertical blank: OAM port reload (unless forced blank), interlace latch.
void ppu_handleVblank(Ppu *ppu);
// Process-wide: while set the renderer keeps its state but writes no pixels.
void ppu_setSkipLineDraw(uint8_t flag);
uint8_t ppu_skipLineDraw(void);
// Register read, adr = low byte of $21xx ($34-$3F answer, others read 0).
uint8_t ppu_read(Ppu *ppu, uint8_t adr);
// Register write, adr = low byte of $21xx ($00-$33; others are ignored).
void ppu_write(Ppu *ppu, uint8_t adr, uint8_t val);
// VMAIN address translation (modes 0-3).
uint16_t ppu_getVramRemap(uint16_t adr, uint8_t mode);
// Process-wide observer of VRAM port writes (byte address, value); null clears.
typedef void PpuVramWriteLogHook(uint16_t byte_adr, uint8_t val);
void ppu_set_vram_write_log_hook(PpuVramWriteLogHook *hook);

// ---------------------------------------------------------------------------
// Register-write log and mid-frame recording (process-wide state)
// ---------------------------------------------------------------------------

// One logged register write (12 bytes).
struct PpuWlogEntry {
  uint32_t frame;   // snes_frame_counter at the write
  uint16_t line;    // line stamp; 0xFFFF in collected entries of the previous vblank
  uint16_t adr;     // 0x2100 + register, or 0x420C
  uint8_t value;
  uint8_t source;   // g_ppu_wlog_src: 0 CPU, 1 DMA, 2 HDMA, 3 replay
  uint8_t reserved[2];
};
static_assert(sizeof(PpuWlogEntry) == 12, "write-log entry is 12 bytes");

constexpr uint32_t kPpuWlogSize = 0x20000;
constexpr uint32_t kPpuRasterMaxEntries = 4096;
constexpr size_t kPpuRasterStateBound = 49320;

// Logs a write to a register outside the picture unit (HDMAEN).
void ppu_wlog_note_reg(uint16_t adr, uint8_t val);
// Current frame counter and the line stamp a write made now would get.
void ppu_wlog_position(uint32_t *frame, uint16_t *line);
// Copies the logged writes of frame F in log order into out (at most
// capacity); *truncated (optional) tells whether the ring lost part of it.
uint32_t ppu_wlog_collect(uint32_t frame, PpuWlogEntry *out, uint32_t capacity, int *truncated);
// Beam frame driver, before each frame: arms recording the first time.
void ppu_rasterBegin(Ppu *ppu);
// The beam reached the start of vertical blank: flips the recorded fields.
void ppu_rasterFieldBoundary(void);
// Records a write made outside ppu_write (HDMAEN).
void ppu_rasterRecord(uint16_t adr, int scanline, uint8_t val);
// Disarms the recorder (system reset).
void ppu_rasterReset(void);
// Replay around the drawing of one field: begin, before line L apply the
// writes of scanline L - 1, end (registers end as the emulation left them).
void ppu_rasterRenderBegin(Ppu *ppu);
void ppu_rasterApplyLine(Ppu *ppu, int line);
void ppu_rasterRenderEnd(Ppu *ppu);
// Hands out an HDMAEN value met during replay once: 1 and *out, else 0.
int ppu_rasterTakeHdmaen(uint8_t *out);
// The "RAS1" block: bound, save (bytes written or 0), load (1 or 0; a
// refused block changes nothing).
size_t ppu_raster_state_bound(void);
size_t ppu_raster_state_save(uint8_t *buf, size_t capacity);
int ppu_raster_state_load(const uint8_t *buf, size_t size);
// JSON view of both fields into buf; returns the length written.
int ppu_rasterDebugDump(char *buf, size_t size);

// ---------------------------------------------------------------------------
// Line renderer
// ---------------------------------------------------------------------------

// Line 0: frame start; lines 1-224: renders output row line - 1. A frame
// whose line 0 is not rendered starts at its first rendered line.
void ppu_runLine(Ppu *ppu, int line);
