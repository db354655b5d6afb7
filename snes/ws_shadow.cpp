// Widescreen tile shadow. A console tilemap is 32 or 64 tiles wide and wraps,
// so the columns a widened picture needs beyond the 256 visible pixels are
// missing or show the wrong part of the level. For BG1 and BG2 the shadow
// keeps a world of 4096 x 512 tilemap entries at the level position the game
// code reports, fed by tilemap writes and by a snapshot of the visible
// tilemap each frame, and answers the margin tiles of the background drawers.
#include "snes/ws_shadow.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"
#include "snes/ppu.h"
#include "snes/snes_hooks.h"

constexpr int kWorldWidth = 4096, kWorldHeight = 512;
constexpr size_t kCells = (size_t)kWorldWidth * kWorldHeight;
constexpr int kSnapMax = 32;

// Margin counters, in the order WsShadowGetMarginStats hands them out.
enum {
  kLeftHits,
  kLeftMisses,
  kRightHits,
  kRightMisses,
  kPrefills,
  kPrefillReplacements,
  kLeftFolds,
  kRightFolds,
  kLeftBlank,
  kRightBlank,
  kLeftDefault,
  kRightDefault,
  kStatCount
};

struct FoldRow {
  uint8_t valid, column, period;
};

// A tilemap window: entries by [column][row] and whether each is non-blank.
struct Snapshot {
  uint16_t entry[kSnapMax][kSnapMax];
  uint8_t nonblank[kSnapMax][kSnapMax];
  int32_t cols, rows;
};

struct ShadowLayer {
  uint8_t armed, tracking, two_screens, periodic_fold;
  int32_t direction;   // -1 or +1: the sign of the last change of world X
  int32_t tile_shift;  // 3 or 4; 0 before the first frame counts as 3
  int32_t world_x, world_y, scroll_x, scroll_y;
  uint16_t map_base;
  // The world, null until the first WsShadowSetWorld: entry (x, y) at
  // x + 4096 y, its known and guessed bits, and the frame of the last game
  // write with a bit that says there was one.
  uint16_t *tiles;
  uint64_t *known, *guessed, *written;
  uint32_t *written_frame;
  uint32_t blank_tile;  // entry + 1; 0 = none
  int32_t prev_world_x_tile, prev_world_y_tile;
  uint8_t prev_valid;
  uint8_t retain_history;
  int32_t capture_cols, west_keep, east_keep, respect_game_writes;
  uint8_t reject_east_echo;
  uint16_t retained_base;
  uint8_t retained_base_set;
  // The previous frame's window (retained-history mode).
  Snapshot snap;
  int32_t snap_world_tile_x, snap_scroll_y;
  uint8_t snap_valid;
  FoldRow fold[32];
  const uint16_t *fold_vram;
};

static ShadowLayer s_layers[2];
static uint64_t s_marginStats[2][kStatCount];
// Layers that mirror tilemap writes this frame (bit per layer).
static uint8_t s_mirroring;
static EnvSwitch s_ylog{"QUILLFEN_WS_YLOG"};
static int s_ylog_lines;

static inline ShadowLayer *Layer(int layer) { return layer == 0 || layer == 1 ? &s_layers[layer] : nullptr; }
static inline int Shift(const ShadowLayer &L) { return L.tile_shift ? L.tile_shift : 3; }
static inline bool InWorld(int64_t x, int64_t y) { return x >= 0 && x < kWorldWidth && y >= 0 && y < kWorldHeight; }
static inline size_t Cell(int64_t x, int64_t y) { return (size_t)x + (size_t)y * kWorldWidth; }
static inline bool Bit(const uint64_t *b, size_t i) { return (b[i >> 6] >> (i & 63)) & 1; }
static inline void SetBit(uint64_t *b, size_t i, bool on) {
  if (on) b[i >> 6] |= (uint64_t)1 << (i & 63);
  else b[i >> 6] &= ~((uint64_t)1 << (i & 63));
}
static inline int Sign(int64_t v) { return v > 0 ? 1 : v < 0 ? -1 : 0; }

// 0x0000, 0x0200 (tile 0 with the priority bit) and 0x0DAE count as blank.
static inline bool NonBlank(uint16_t e) { return e != 0x0dae && (e & 0xfdff) != 0; }

static void FreeWorld(ShadowLayer &L) {
  free(L.tiles);
  free(L.known);
  free(L.guessed);
  free(L.written);
  free(L.written_frame);
  L.tiles = nullptr;
  L.known = L.guessed = L.written = nullptr;
  L.written_frame = nullptr;
}

// The world's arrays, zeroed; on failure the layer record is zeroed.
static bool AllocateWorld(ShadowLayer &L) {
  if (L.tiles) return true;
  L.tiles = static_cast<uint16_t *>(calloc(kCells, sizeof(uint16_t)));
  L.known = static_cast<uint64_t *>(calloc(kCells / 64, sizeof(uint64_t)));
  L.guessed = static_cast<uint64_t *>(calloc(kCells / 64, sizeof(uint64_t)));
  L.written = static_cast<uint64_t *>(calloc(kCells / 64, sizeof(uint64_t)));
  L.written_frame = static_cast<uint32_t *>(calloc(kCells, sizeof(uint32_t)));
  if (L.tiles && L.known && L.guessed && L.written && L.written_frame) return true;
  FreeWorld(L);
  memset(&L, 0, sizeof(L));
  return false;
}

// Stores a world entry as known; guessed tells whether a later prefill may
// replace it.
static inline void Store(ShadowLayer &L, size_t i, uint16_t entry, bool guessed) {
  L.tiles[i] = entry;
  SetBit(L.known, i, true);
  SetBit(L.guessed, i, guessed);
}

// ---------------------------------------------------------------------------
// Settings
// ---------------------------------------------------------------------------

void WsShadowSetWorld(int layer, int32_t world_x, int32_t world_y) {
  ShadowLayer *L = Layer(layer);
  if (!L) return;
  if (!L->tiles && AllocateWorld(*L)) L->direction = 1;
  L->armed = 1;
  if (world_x != L->world_x) L->direction = world_x > L->world_x ? 1 : -1;
  L->world_x = L->scroll_x = world_x;
  L->world_y = L->scroll_y = world_y;
}

void WsShadowSetScroll(int layer, int32_t x, int32_t y) {
  ShadowLayer *L = Layer(layer);
  if (!L) return;
  L->scroll_x = x;
  L->scroll_y = y;
}

void WsShadowSetPeriodicFold(int layer) {
  ShadowLayer *L = Layer(layer);
  if (!L) return;
  L->armed = 1;
  L->periodic_fold = 1;
}

void WsShadowSetBlankTile(int layer, uint32_t entry) {
  if (ShadowLayer *L = Layer(layer)) L->blank_tile = entry < 0x10000 ? entry + 1 : 0;
}
void WsShadowSetRetainHistory(int layer, int flag) {
  if (ShadowLayer *L = Layer(layer)) L->retain_history = flag ? 1 : 0;
}
void WsShadowSetCaptureCols(int layer, int n) {
  if (ShadowLayer *L = Layer(layer)) L->capture_cols = n < 0 ? 0 : n;
}
void WsShadowSetWestKeep(int layer, int n) {
  if (ShadowLayer *L = Layer(layer)) L->west_keep = n < 0 ? 0 : n > 32 ? 32 : n;
}
void WsShadowSetEastKeep(int layer, int n) {
  if (ShadowLayer *L = Layer(layer)) L->east_keep = n < 0 ? 0 : n > 32 ? 32 : n;
}
void WsShadowSetRejectEastEcho(int layer, int flag) {
  if (ShadowLayer *L = Layer(layer)) L->reject_east_echo = flag ? 1 : 0;
}
void WsShadowSetRespectGameWrites(int layer, int frames) {
  if (ShadowLayer *L = Layer(layer)) L->respect_game_writes = frames < 0 ? 0 : frames > 250 ? 250 : frames;
}

// ---------------------------------------------------------------------------
// Tilemap writes
// ---------------------------------------------------------------------------

// A write lands in the world's current screen; on a two-screen map, the half
// that is not under that screen lands on the next screen in the direction of
// travel. Its row is the first world row at or below the top that matches
// the tilemap row modulo 32.
void WsShadowOnVramWrite(uint16_t word_adr, uint16_t word) {
  if (!s_mirroring) return;
  for (ShadowLayer &L : s_layers) {
    if (!L.tracking || !L.tiles) continue;
    uint16_t d = (uint16_t)(word_adr - L.map_base);
    if (!(d < 1024 || (L.two_screens && d < 2048))) continue;
    int ts = Shift(L);
    int32_t s = L.world_x >> (ts + 5);
    if (L.two_screens && ((d >> 10) & 1) != (s & 1)) s += L.direction;
    int64_t col = (int64_t)s * 32 + (d & 31);
    int32_t t = L.world_y >> ts;
    int64_t row = (int64_t)t + (((d >> 5) - t) & 31);
    if (!InWorld(col, row)) continue;
    size_t i = Cell(col, row);
    Store(L, i, word, false);
    if (L.respect_game_writes) {
      // The whole frame number: a byte would leave writes on frames that are
      // multiples of 256 unprotected and protect old writes again later.
      L.written_frame[i] = snes_frame_counter;
      SetBit(L.written, i, true);
    }
  }
}

// ---------------------------------------------------------------------------
// Per-frame update
// ---------------------------------------------------------------------------

// Tilemap window of the frame from (column, row), wrapping at 32 rows and at
// the map's width; columns 32-63 lie 1024 words further.
static void ReadWindow(const ShadowLayer &L, const uint16_t *vram, int col0, int row0, int cols, int rows,
                       Snapshot *out) {
  int wrap = L.two_screens ? 63 : 31;
  out->cols = cols;
  out->rows = rows;
  for (int c = 0; c < cols; c++) {
    int col = (col0 + c) & wrap;
    for (int r = 0; r < rows; r++) {
      int row = (row0 + r) & 31;
      uint16_t e = vram[(L.map_base + row * 32 + (col & 31) + ((col & 32) ? 0x400 : 0)) & 0x7fff];
      out->entry[c][r] = e;
      out->nonblank[c][r] = NonBlank(e);
    }
  }
}

static void RowCounts(const Snapshot &s, int *counts, int *total) {
  *total = 0;
  for (int r = 0; r < s.rows; r++) {
    counts[r] = 0;
    for (int c = 0; c < s.cols; c++) counts[r] += s.nonblank[c][r];
    *total += counts[r];
  }
}

// The first row with at least 5 non-blank tiles, else the last row with any;
// -1 when the window is blank.
static int DeckRow(const int *counts, int rows) {
  int last = -1;
  for (int r = 0; r < rows; r++) {
    if (counts[r] >= 5) return r;
    if (counts[r]) last = r;
  }
  return last;
}

// Shifts tried from the smallest magnitude up, so that equal scores keep the
// smaller shift.
static int ShiftOrder(int k) { return (k & 1) ? (k + 1) / 2 : -(k / 2); }

struct EstResult {
  int score[17];     // shift -8..8 at index shift + 8
  int compared[17];  // cells compared at that shift
};

// Previous cell (c, r) against current cell (c - dx, r - s): +2 for equal
// non-blank entries, +1 for two other non-blank cells, -1 when only the
// previous one is non-blank; a blank previous cell adds nothing.
static EstResult Estimate(const Snapshot &prev, const Snapshot &cur, int dx) {
  EstResult e{};
  for (int s = -8; s <= 8; s++) {
    int score = 0, compared = 0;
    for (int c = 0; c < prev.cols; c++) {
      int cc = c - dx;
      if (cc < 0 || cc >= cur.cols) continue;
      for (int r = 0; r < prev.rows; r++) {
        int cr = r - s;
        if (cr < 0 || cr >= cur.rows || !prev.nonblank[c][r]) continue;
        compared++;
        if (!cur.nonblank[cc][cr]) score -= 1;
        else score += cur.entry[cc][cr] == prev.entry[c][r] ? 2 : 1;
      }
    }
    e.score[s + 8] = score;
    e.compared[s + 8] = compared;
  }
  return e;
}

// The vertical movement of the scene since the previous frame in tile rows
// (+1: the view moved down, so the scene moved up), from five indications
// taken in a fixed order.
static int VerticalMove(ShadowLayer &L, const Snapshot &cur, int world_tile_x, int world_tile_y) {
  if (!L.snap_valid) return 0;
  const Snapshot &prev = L.snap;
  int tsize = 1 << Shift(L), tmask = tsize - 1;
  int fp = L.snap_scroll_y & tmask, fc = L.scroll_y & tmask;
  bool wrap = (fp >= tsize - 3 && fc < 3) || (fc >= tsize - 3 && fp < 3);

  int pc[kSnapMax], cc[kSnapMax], tp, tc;
  RowCounts(prev, pc, &tp);
  RowCounts(cur, cc, &tc);
  int pdeck = DeckRow(pc, prev.rows), cdeck = DeckRow(cc, cur.rows);
  int deck_d = pdeck >= 0 && cdeck >= 0 ? Sign(pdeck - cdeck) : 0;

  // Row counts against each other: previous row r with current row r - s.
  int mass = 0;
  if (tp >= 8 && tc >= 8) {
    auto agree = [&](int s) {
      int sum = 0;
      for (int r = -kSnapMax; r < 2 * kSnapMax; r++) {
        int p = r >= 0 && r < prev.rows ? pc[r] : 0;
        int q = r - s >= 0 && r - s < cur.rows ? cc[r - s] : 0;
        sum -= p > q ? p - q : q - p;
      }
      return sum;
    };
    int base = agree(0), best = base, best_s = 0;
    for (int k = 1; k < 16; k++) {
      int s = ShiftOrder(k), a = agree(s);
      if (a > best) {
        best = a;
        best_s = s;
      }
    }
    if (best >= base + 3) mass = Sign(best_s);
  }

  EstResult e = Estimate(prev, cur, world_tile_x - L.snap_world_tile_x);
  int id = e.score[8], best = id, best_s = 0;
  for (int k = 1; k <= 16; k++) {
    int s = ShiftOrder(k);
    if (e.compared[s + 8] >= 16 && e.score[s + 8] > best) {
      best = e.score[s + 8];
      best_s = s;
    }
  }
  int est = e.compared[best_s + 8] >= 16 && best >= id + 2 ? Sign(best_s) : 0;

  int reveal = 0;
  if (tc >= 8 && (id < 0 || best - id > 2)) {
    int top_p = pc[0] + (prev.rows > 1 ? pc[1] : 0), top_c = cc[0] + (cur.rows > 1 ? cc[1] : 0);
    int bot_p = pc[prev.rows - 1] + (prev.rows > 1 ? pc[prev.rows - 2] : 0);
    int bot_c = cc[cur.rows - 1] + (cur.rows > 1 ? cc[cur.rows - 2] : 0);
    if (top_c - top_p >= 2 && top_c >= 3) {
      reveal = -1;
    } else if (bot_c - bot_p >= 2 && bot_c >= 3) {
      reveal = 1;
    } else if (tp > 0) {
      int64_t sp = 0, sc = 0;
      for (int r = 0; r < prev.rows; r++) sp += (int64_t)r * pc[r];
      for (int r = 0; r < cur.rows; r++) sc += (int64_t)r * cc[r];
      reveal = Sign(sp * tc - sc * tp);  // previous centroid minus current
    }
  }

  int world_dty = 0;
  if (L.prev_valid) {
    int dty = world_tile_y - L.prev_world_y_tile;
    if (dty && dty >= -8 && dty <= 8 && e.compared[dty + 8] >= 16 && e.score[dty + 8] >= id) world_dty = dty;
  }

  int v = 0;
  if (deck_d && !wrap) v = deck_d;
  else if (mass && !wrap) v = mass;
  else if (reveal && !wrap && !L.reject_east_echo) v = reveal;
  else if (est && !wrap && !L.reject_east_echo) v = est;
  else if (world_dty && !L.reject_east_echo) v = Sign(world_dty);

  if (env_switch_text(&s_ylog) && env_switch_text(&s_ylog)[0] == '1' && s_ylog_lines < 200 &&
      (s_ylog_lines < 16 || est || mass || reveal || deck_d || world_dty)) {
    s_ylog_lines++;
    fprintf(stderr,
            "[ws_ylog] est=%d mass=%d reveal=%d deck_d=%d world_dty=%d apply=%d ldeck=%d best=%d id=%d wy=%u sy=%u "
            "wrap=%d\n",
            est, mass, reveal, deck_d, world_dty, v, cdeck, best, id, (unsigned)L.world_y, (unsigned)L.scroll_y,
            wrap ? 1 : 0);
  }
  return v;
}

// The nearest known non-blank entry of world column x to row r, searching
// outwards; false when there is none.
static bool NearestKnown(const ShadowLayer &L, int x, int r, int rows, uint16_t *out) {
  for (int d = 1; d < rows; d++) {
    for (int rr : {r - d, r + d}) {
      if (rr < 0 || rr >= rows) continue;
      size_t i = Cell(x, rr);
      if (Bit(L.known, i) && NonBlank(L.tiles[i])) {
        *out = L.tiles[i];
        return true;
      }
    }
  }
  return false;
}

// Kept western columns follow the scene's vertical movement v; the row that
// becomes free is taken from the window's first column or the column's
// nearest known non-blank entry. Blank entries are never copied.
static void ShiftWest(ShadowLayer &L, const Snapshot &cur, int first_x, int end_x, int rows, int v) {
  for (int x = first_x; x < end_x; x++) {
    if (x < 0 || x >= kWorldWidth) continue;
    int r0 = v > 0 ? 0 : rows - 1, step = v > 0 ? 1 : -1;
    for (int r = r0; r >= 0 && r < rows; r += step) {
      size_t to = Cell(x, r);
      int from_r = r + v;
      if (from_r >= 0 && from_r < rows) {
        size_t from = Cell(x, from_r);
        L.tiles[to] = L.tiles[from];
        SetBit(L.known, to, Bit(L.known, from));
        SetBit(L.guessed, to, Bit(L.guessed, from));
      } else {
        SetBit(L.known, to, false);
      }
    }
    int free_r = v > 0 ? rows - 1 : 0;
    uint16_t e;
    if (cur.cols > 0 && cur.nonblank[0][free_r]) Store(L, Cell(x, free_r), cur.entry[0][free_r], true);
    else if (NearestKnown(L, x, free_r, rows, &e)) Store(L, Cell(x, free_r), e, true);
  }
}

// Each kept western column is completed above its first and below its last
// known non-blank entry from the window column (of the first 12) that
// matches it best, without overwriting known entries or copying blank ones.
static void CompleteWest(ShadowLayer &L, const Snapshot &cur, int first_x, int end_x, int rows) {
  int candidates = cur.cols < 12 ? cur.cols : 12;
  for (int x = first_x; x < end_x; x++) {
    if (x < 0 || x >= kWorldWidth) continue;
    int top = -1, bottom = -1;
    for (int r = 0; r < rows; r++) {
      size_t i = Cell(x, r);
      if (Bit(L.known, i) && NonBlank(L.tiles[i])) {
        if (top < 0) top = r;
        bottom = r;
      }
    }
    if (top < 0) continue;
    int best = 1, best_c = -1;
    for (int c = 0; c < candidates; c++) {
      int score = 0;
      for (int r = top; r <= bottom; r++) {
        size_t i = Cell(x, r);
        if (!Bit(L.known, i) || !NonBlank(L.tiles[i])) continue;
        score += cur.nonblank[c][r] ? 2 : -1;
      }
      if (score > best) {
        best = score;
        best_c = c;
      }
    }
    if (best_c < 0) continue;
    for (int r = 0; r < rows; r++) {
      if (r >= top && r <= bottom) continue;
      size_t i = Cell(x, r);
      if (!Bit(L.known, i) && cur.nonblank[best_c][r]) Store(L, i, cur.entry[best_c][r], true);
    }
  }
}

static bool SameColumn(const Snapshot &s, int a, int b) {
  return memcmp(s.entry[a], s.entry[b], (size_t)s.rows * sizeof(uint16_t)) == 0 &&
         memcmp(s.nonblank[a], s.nonblank[b], (size_t)s.rows) == 0;
}

static void ForgetColumn(ShadowLayer &L, int x, int rows) {
  if (x < 0 || x >= kWorldWidth) return;
  for (int r = 0; r < rows && r < kWorldHeight; r++) SetBit(L.known, Cell(x, r), false);
}

// Retained history: the world's rows are the window's rows, and the world
// follows the scene's vertical movement itself.
static void RetainedFrame(ShadowLayer &L, const Snapshot &cur, int world_tile_x, int world_tile_y) {
  int rows = cur.rows, n = cur.cols;
  int west = L.west_keep ? L.west_keep : 12;
  int v = VerticalMove(L, cur, world_tile_x, world_tile_y);
  if (v) ShiftWest(L, cur, world_tile_x - west, world_tile_x, rows, v);
  CompleteWest(L, cur, world_tile_x - west, world_tile_x, rows);

  L.prev_world_x_tile = world_tile_x;
  L.prev_world_y_tile = world_tile_y;
  L.prev_valid = 1;
  int visible = 256 >> Shift(L);
  for (int c = 0; c < n; c++) {
    int x = world_tile_x + c;
    if (x < 0 || x >= kWorldWidth) continue;
    bool echo = false;
    if (L.reject_east_echo && c >= visible)
      for (int k = 0; k < c && !echo; k++) echo = SameColumn(cur, k, c);
    if (echo) {
      ForgetColumn(L, x, rows);
      continue;
    }
    for (int r = 0; r < rows; r++) Store(L, Cell(x, r), cur.entry[c][r], false);
  }
  L.snap = cur;
  L.snap_world_tile_x = world_tile_x;
  L.snap_scroll_y = L.scroll_y;
  L.snap_valid = 1;

  // Columns just outside the kept range are forgotten as the view moves on.
  int keep_lo = world_tile_x - west, keep_hi = world_tile_x + n + L.east_keep;
  for (int x = keep_lo - 16; x < keep_hi + 8; x++)
    if (x < keep_lo || x >= keep_hi) ForgetColumn(L, x, rows + 4);
}

static void ClearWorldBits(ShadowLayer &L) {
  if (!L.tiles) return;
  memset(L.known, 0, kCells / 8);
  memset(L.guessed, 0, kCells / 8);
  memset(L.written, 0, kCells / 8);
}

void WsShadowFrame(Ppu *ppu) {
  if (!ppu) return;
  s_mirroring = 0;
  for (int layer = 0; layer < 2; layer++) {
    ShadowLayer &L = s_layers[layer];
    L.tracking = L.armed;
    L.armed = 0;
    if (!L.tracking) continue;
    uint8_t sc = ppu->regs.bgsc[layer];
    L.two_screens = sc & 1;
    L.tile_shift = (ppu->regs.bgmode & (0x10 << layer)) ? 4 : 3;
    // Folding reads the tilemap too, with or without a world.
    L.map_base = (uint16_t)((sc & 0xfc) << 8);
    if (L.periodic_fold) {
      L.fold_vram = ppu->vram;
      memset(L.fold, 0, sizeof(L.fold));
    }
    if (!L.tiles) continue;
    s_mirroring |= (uint8_t)(1 << layer);
    if (L.retain_history) {
      if (!L.retained_base_set || L.retained_base != L.map_base) {
        ClearWorldBits(L);
        L.prev_valid = L.snap_valid = 0;
      }
      L.retained_base = L.map_base;
      L.retained_base_set = 1;
    }

    int ts = L.tile_shift, tmask = (1 << ts) - 1;
    int need = (256 >> ts) + ((L.world_x & tmask) ? 1 : 0);
    int n = L.capture_cols > need ? L.capture_cols : need;
    if (n > (L.two_screens ? 64 : 32)) n = L.two_screens ? 64 : 32;
    if (n > kSnapMax) n = kSnapMax;
    int rows = ts == 3 ? 29 : 16;
    int wtx = L.world_x >> ts, wty = L.world_y >> ts;
    static Snapshot window;  // emulation thread only
    ReadWindow(L, ppu->vram, L.scroll_x >> ts, L.scroll_y >> ts, n, rows, &window);
    if (L.retain_history) {
      RetainedFrame(L, window, wtx, wty);
      continue;
    }
    for (int c = 0; c < n; c++)
      for (int r = 0; r < rows; r++)
        if (InWorld((int64_t)wtx + c, (int64_t)wty + r)) Store(L, Cell(wtx + c, wty + r), window.entry[c][r], false);
  }
}

// ---------------------------------------------------------------------------
// Margin lookup
// ---------------------------------------------------------------------------

static inline uint16_t MapEntry(const ShadowLayer &L, int row, int col) {
  col &= 63;
  return L.fold_vram[(L.map_base + row * 32 + (col & 31) + ((col & 32) ? 0x400 : 0)) & 0x7fff];
}

// The period (4, 8 or 16) with which tilemap row r repeats over 32 columns
// from column c, or 0; kept per row for the frame.
static int FoldRowPeriod(ShadowLayer &L, int r, int c) {
  FoldRow &f = L.fold[r];
  if (f.valid && f.column == c) return f.period;
  auto repeats = [&](int p, int n) {
    for (int i = 0; i < n; i++)
      if (MapEntry(L, r, c + i) != MapEntry(L, r, c + i + p)) return false;
    return true;
  };
  int period = repeats(4, 28) ? 4 : repeats(8, 24) ? 8 : repeats(16, 16) ? 16 : 0;
  f = FoldRow{1, (uint8_t)c, (uint8_t)period};
  return period;
}

uint16_t WsShadowTile(int layer, int screen_x, int layer_y, int leftmost_tile_x, uint16_t map_adr,
                      uint16_t default_entry) {
  ShadowLayer *Lp = Layer(layer);
  if (!Lp || !Lp->tracking) return default_entry;
  ShadowLayer &L = *Lp;
  int ts = Shift(L), size = 1 << ts;
  if (screen_x >= 0 && screen_x + size <= 256) return default_entry;
  bool left = screen_x < 0;
  uint64_t *stats = s_marginStats[layer];

  int64_t wy = (int64_t)((layer_y - L.scroll_y) & 0x3ff) + (L.retain_history ? (L.scroll_y & (size - 1)) : L.world_y);
  int64_t wx = (int64_t)screen_x + L.world_x;
  if (wx >= 0 && wy >= 0) {
    int64_t tx = wx >> ts, ty = wy >> ts;
    if (L.tiles && InWorld(tx, ty) && Bit(L.known, Cell(tx, ty))) {
      stats[left ? kLeftHits : kRightHits]++;
      return L.tiles[Cell(tx, ty)];
    }
    stats[left ? kLeftMisses : kRightMisses]++;
  }
  if (L.periodic_fold && L.fold_vram) {
    uint16_t e = (uint16_t)(map_adr - L.map_base);
    if (e < 2048) {
      int r = (e >> 5) & 31, h = leftmost_tile_x & 63;
      int p = FoldRowPeriod(L, r, h);
      if (p) {
        int l = (((e & 31) | ((e >> 5) & 32)) - h) & 63;
        if (l >= 32) {
          stats[left ? kLeftFolds : kRightFolds]++;
          return MapEntry(L, r, h + l % p);
        }
        stats[left ? kLeftDefault : kRightDefault]++;
        return default_entry;
      }
    }
  }
  if (L.blank_tile) {
    stats[left ? kLeftBlank : kRightBlank]++;
    return (uint16_t)(L.blank_tile - 1);
  }
  stats[left ? kLeftDefault : kRightDefault]++;
  return default_entry;
}

// ---------------------------------------------------------------------------
// Soft and hard writes, queries
// ---------------------------------------------------------------------------

// The layer a write from the game code may change: a normal-mode world that
// is tracked or armed.
static ShadowLayer *Writable(int layer) {
  ShadowLayer *L = Layer(layer);
  return L && !L->retain_history && L->tiles && (L->tracking || L->armed) ? L : nullptr;
}

void WsShadowPrefillTile(int layer, int tile_x, int tile_y, uint16_t entry) {
  ShadowLayer *L = Writable(layer);
  if (!L) return;
  uint64_t *stats = s_marginStats[layer];
  if (!InWorld(tile_x, tile_y)) {
    stats[kPrefills]++;
    return;
  }
  size_t i = Cell(tile_x, tile_y);
  if (!Bit(L->known, i)) {
    Store(*L, i, entry, true);
    stats[kPrefills]++;
  } else if (L->tiles[i] != entry && Bit(L->guessed, i)) {
    L->tiles[i] = entry;
    stats[kPrefillReplacements]++;
  }
}

void WsShadowForceTile(int layer, int tile_x, int tile_y, uint16_t entry) {
  ShadowLayer *L = Writable(layer);
  if (!L || !InWorld(tile_x, tile_y)) return;
  size_t i = Cell(tile_x, tile_y);
  if (L->respect_game_writes > 0 && Bit(L->written, i) &&
      snes_frame_counter - L->written_frame[i] <= (uint32_t)L->respect_game_writes)
    return;
  Store(*L, i, entry, false);
}

// Retained-history worlds take writes west of the view.
static ShadowLayer *WestWritable(int layer, int tile_x, int tile_y) {
  ShadowLayer *L = Layer(layer);
  if (!L || !L->retain_history || !L->tiles || !(L->tracking || L->armed)) return nullptr;
  int ts = Shift(*L);
  if (tile_x < 0 || tile_x >= (L->world_x >> ts) || tile_x >= kWorldWidth) return nullptr;
  if (tile_y < 0 || tile_y >= (ts == 3 ? 29 : 16)) return nullptr;
  return L;
}

void WsShadowForceWestViewportTile(int layer, int tile_x, int tile_y, uint16_t entry) {
  if (ShadowLayer *L = WestWritable(layer, tile_x, tile_y)) Store(*L, Cell(tile_x, tile_y), entry, false);
}

void WsShadowPrefillWestViewportTile(int layer, int tile_x, int tile_y, uint16_t entry) {
  ShadowLayer *L = WestWritable(layer, tile_x, tile_y);
  if (L && !Bit(L->known, Cell(tile_x, tile_y))) Store(*L, Cell(tile_x, tile_y), entry, true);
}

void WsShadowInvalidateTile(int layer, int tile_x, int tile_y) {
  ShadowLayer *L = Layer(layer);
  if (L && L->tiles && InWorld(tile_x, tile_y)) SetBit(L->known, Cell(tile_x, tile_y), false);
}

int WsShadowLookupWorldTile(int layer, int tile_x, int tile_y, uint16_t *entry) {
  ShadowLayer *L = Layer(layer);
  if (!L || !L->tiles || !InWorld(tile_x, tile_y) || !Bit(L->known, Cell(tile_x, tile_y))) return 0;
  if (entry) *entry = L->tiles[Cell(tile_x, tile_y)];
  return 1;
}

int WsShadowDebugCell(int layer, int tile_x, int tile_y, uint16_t *entry) {
  ShadowLayer *L = Layer(layer);
  if (!L || !L->tiles || !InWorld(tile_x, tile_y)) return 0;
  size_t i = Cell(tile_x, tile_y);
  if (entry) *entry = L->tiles[i];
  if (!Bit(L->known, i)) return 0;
  return Bit(L->guessed, i) ? 2 : 1;
}

void WsShadowGetMarginStats(int layer, uint64_t out[12]) {
  if (!out) return;
  if (Layer(layer)) memcpy(out, s_marginStats[layer], sizeof(s_marginStats[layer]));
  else memset(out, 0, 12 * sizeof(uint64_t));
}

int WsShadowLayerActive(int layer) {
  ShadowLayer *L = Layer(layer);
  return L && L->tracking && (L->periodic_fold || L->tiles) ? 1 : 0;
}

int32_t WsShadowWorldX(int layer) { return Layer(layer) ? s_layers[layer].world_x : 0; }
int32_t WsShadowWorldY(int layer) { return Layer(layer) ? s_layers[layer].world_y : 0; }
int32_t WsShadowScrollX(int layer) { return Layer(layer) ? s_layers[layer].scroll_x : 0; }
int32_t WsShadowScrollY(int layer) { return Layer(layer) ? s_layers[layer].scroll_y : 0; }

int32_t WsShadowPresentWorldY(int layer) {
  ShadowLayer *L = Layer(layer);
  if (!L) return 0;
  return L->retain_history ? L->scroll_y : L->world_y;
}

void WsShadowReset(void) {
  for (ShadowLayer &L : s_layers) {
    ClearWorldBits(L);
    L.armed = L.tracking = L.periodic_fold = 0;
    L.prev_valid = L.snap_valid = 0;
    L.retained_base_set = 0;
    memset(L.fold, 0, sizeof(L.fold));
  }
  s_mirroring = 0;
}

void WsShadowExtendEdges(void) {}
void WsShadowExtendSolidEdges(void) {}
void WsShadowContinueSeam(void) {}
