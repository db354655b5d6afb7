/*
 * Connects the runtime to the game and its mods. kGameInfo gives the runtime its callbacks, and
 * one table of mod hooks is sorted at compile time into a call list for each kind of hook. A frame
 * runs the before-frame list, the frame driver and then the after-frame list; drawing and resets
 * walk their own lists in the same way. Mod state travels through the save stream as blocks in a
 * fixed order that saving and loading share. The rest is tools the mods build on: checked
 * cartridge patches with an undo list, a chain of interpreter hooks, and the registration that
 * runs before main.
 */
#include "game/game_rtl.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "game/battle_rules_mod.h"
#include "game/battle_variants_mod.h"
#include "game/boss_rush_mod.h"
#include "game/boss_rush_results.h"
#include "game/com_level4_mod.h"
#include "game/coop_corner_spawns_mod.h"
#include "game/discord_presence.h"
#include "game/extra_characters_mod.h"
#include "game/game_package.h"
#include "game/gold_battle_mod.h"
#include "game/infinite_lives_mod.h"
#include "game/infinite_time_mod.h"
#include "game/jorrel_mod.h"
#include "game/name_tags.h"
#include "game/normal_character_mod.h"
#include "game/normal_coop_mod.h"
#include "game/normal_hud_mod.h"
#include "game/pause_menu_mod.h"
#include "game/portal_labels_mod.h"
#include "game/ptbr_mod.h"
#include "game/ruskel_kings_mod.h"
#include "game/selection_color_mod.h"
#include "game/subordinate_mod.h"
#include "game/tqe_launcher.h"
#include "host/env_switch.h"
#include "runtime/beam_frame_driver.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl_snapshot.h"
#include "runtime/state_stream.h"

// Declared ahead because kGameInfo takes its address, while the definition stands near the end.
static void GameAfterLoad(uint32_t version);

// Designated initialisers have to follow the order in which the struct declares its members. The
// execution-state entries go straight to the frame driver, with no mod in between.
const RtlGameInfo kGameInfo = {
    .title = "tessaline",
    .initialize = GameInitialize,
    .run_one_frame = GameRunOneFrame,
    .draw_ppu_frame = GameDrawPpuFrame,
    .save_prefix = "save",
    .save_extra = GameSaveExtra,
    .load_extra = GameLoadExtra,
    .after_load = GameAfterLoad,
    .session_reset = GameSessionReset,
    .hardware_reset = GameHardwareReset,
    .tier2_capture_default = 0,
    .min_snapshot_version = 0,
    .exec_state_bound = snes_beam_frame_driver_exec_state_bound,
    .exec_state_save = snes_beam_frame_driver_exec_state_save,
    .exec_state_load = snes_beam_frame_driver_exec_state_load,
    .snapshot_identity = nullptr,
    .pre_load = nullptr,
    .snapshot_allowed = GameSnapshotAllowed,
    .input_filter = nullptr,
    .post_frame = nullptr,
};

void GameInitialize(void) {
  RtlSetMultitap(0, 0);
  RtlSetMultitap(1, 1);
  snes_beam_frame_driver_reset();
}

// State trace: period from TQE_STATE_TRACE; none when it is not a number
// from 1 to 0x7fffffff.
static EnvSwitch s_trace_period{"TQE_STATE_TRACE"};
// Counts frames from program start. Resets and loaded states leave it alone, so frame numbers in
// the trace keep rising across them.
static uint32_t s_trace_frames;

static void s_state_trace(void) {
  // The full 64-bit range is asked for here and the limits are applied below, where a period above
  // 0x7fffffff becomes 0 and so counts as off.
  int64_t period = env_switch_int(&s_trace_period, 0, INT64_MIN, INT64_MAX);
  if (period > 0x7fffffff) period = 0;
  // Counted even while tracing is off. With a period of 60, lines appear at frames 60, 120 and so
  // on.
  uint32_t frame = ++s_trace_frames;
  // The test for a period below 1 has to come first, as it keeps the remainder from dividing by
  // zero.
  if (period < 1 || frame % (uint32_t)period != 0) return;
  // The hash lets two runs be compared: different values at the same frame number mean that their
  // work RAM differs.
  fprintf(stderr, "tqe state frame=%u wram=%08x mode=%02x\n", frame, cpu_fnv1a(g_ram, sizeof(g_ram)),
          g_ram[0x1031]);
}

// ---------------------------------------------------------------------------
// The mods
//
// One row per mod: each hook with its place in that hook's order (1 runs
// first, 0 with no hook). The orders matter: mods read and write the same
// work RAM, ROM, video memory and interpreter hooks, and each relies on
// running before or after certain others.
// ---------------------------------------------------------------------------

typedef void GameModCall(void);
typedef bool GameModQuery(void);

// An empty {} in the table leaves fn null and at 0, which marks a mod without that hook.
// GameModOrder looks only for places from 1 up, so such a null never reaches a call list.
template <typename F>
struct GameModHook {
  F *fn;
  int at;
  const char *name;  // the call's name, for the call trace
};

// A hook: the call and its place in its order.
#define GAME_HOOK(fn, at) {fn, at, #fn}

struct GameModRow {
  const char *name;
  GameModHook<GameModCall> before_frame;   // before the frame's game code
  GameModHook<GameModCall> after_frame;    // after it
  GameModHook<GameModCall> reset;          // session and hardware resets
  GameModHook<GameModQuery> overlay_on;    // asked, in order, until one is on
  GameModHook<GameLineObserver> observe;   // scanline observer (reverse order at line 224)
  GameModHook<GameModCall> prepare_draw;   // before the frame is rendered
  GameModHook<GameModCall> draw;           // on the finished output frame
};

// The observer is wanted when either answer is true, so drawing mounts without pages turns the
// overlay on even while the mod itself is off.
static bool ExtraCharactersOverlayOn(void) { return ExtraCharactersEnabled() || ExtraCharactersPagelessMounts(); }
// Both calls share one place in the draw order, so no other mod's drawing can come between them.
static void BattleRulesFinishAndDraw(void) {
  BattleRulesFinishDraw();
  BattleRulesDraw();
}

// clang-format off
static constexpr GameModRow kGameMods[] = {
  // name               before frame                              after frame                               reset                               overlay                                 observer                              prepare draw                          draw
  {"boss rush results", GAME_HOOK(BossRushResultsBeforeFrame, 1), GAME_HOOK(BossRushResultsAfterFrame, 11), GAME_HOOK(BossRushResultsReset, 9), {},                                     {},                                   {},                                   GAME_HOOK(BossRushResultsDraw, 4)},
  {"subordinate",       GAME_HOOK(SubordinateBeforeFrame, 2),     {},                                       {},                                 GAME_HOOK(SubordinateEnabled, 3),       GAME_HOOK(SubordinateObserve, 2),     {},                                   {}},
  {"extra characters",  GAME_HOOK(ExtraCharactersBeforeFrame, 3), {},                                       {},                                 GAME_HOOK(ExtraCharactersOverlayOn, 4), GAME_HOOK(ExtraCharactersObserve, 3), {},                                   {}},
  {"normal character",  GAME_HOOK(NormalCharacterBeforeFrame, 4), GAME_HOOK(NormalCharacterFrame, 9),       GAME_HOOK(NormalCharacterReset, 2), {},                                     {},                                   {},                                   {}},
  {"selection colour",  GAME_HOOK(SelectionColorBeforeFrame, 5),  GAME_HOOK(SelectionColorAfterFrame, 7),   GAME_HOOK(SelectionColorReset, 13), GAME_HOOK(SelectionColorEnabled, 2),    GAME_HOOK(SelectionColorObserve, 1),  {},                                   {}},
  {"normal co-op",      GAME_HOOK(NormalCoopBeforeFrame, 6),      GAME_HOOK(NormalCoopAfterFrame, 3),       GAME_HOOK(NormalCoopReset, 12),     {},                                     {},                                   {},                                   {}},
  {"infinite time",     GAME_HOOK(InfiniteTimeBeforeFrame, 7),    {},                                       GAME_HOOK(InfiniteTimeReset, 11),   {},                                     {},                                   {},                                   {}},
  {"infinite lives",    GAME_HOOK(InfiniteLivesBeforeFrame, 8),   GAME_HOOK(InfiniteLivesAfterFrame, 4),    GAME_HOOK(InfiniteLivesReset, 10),  {},                                     {},                                   {},                                   {}},
  {"pause menu",        GAME_HOOK(PauseMenuBeforeFrame, 9),       GAME_HOOK(PauseMenuAfterFrame, 2),        GAME_HOOK(PauseMenuReset, 5),       GAME_HOOK(PauseMenuEnabled, 5),         GAME_HOOK(PauseMenuObserve, 5),       {},                                   {}},
  {"gold battle",       GAME_HOOK(GoldBattleBeforeFrame, 10),     {},                                       GAME_HOOK(GoldBattleReset, 4),      {},                                     {},                                   {},                                   {}},
  {"jorrel",            GAME_HOOK(JorrelBeforeFrame, 11),         GAME_HOOK(JorrelAfterFrame, 1),           GAME_HOOK(JorrelReset, 3),          {},                                     {},                                   {},                                   {}},
  {"normal hud",        GAME_HOOK(NormalHudBeforeFrame, 12),      {},                                       GAME_HOOK(NormalHudReset, 1),       GAME_HOOK(NormalHudEnabled, 1),         GAME_HOOK(NormalHudObserve, 6),       {},                                   {}},
  {"computer level 4",  GAME_HOOK(ComLevel4BeforeFrame, 13),      {},                                       {},                                 {},                                     {},                                   {},                                   {}},
  {"battle variants",   GAME_HOOK(BattleVariantsBeforeFrame, 14), GAME_HOOK(BattleVariantsAfterFrame, 6),   GAME_HOOK(BattleVariantsReset, 6),  {},                                     {},                                   {},                                   GAME_HOOK(BattleVariantsDraw, 2)},
  {"battle rules",      GAME_HOOK(BattleRulesBeforeFrame, 15),    GAME_HOOK(BattleRulesAfterFrame, 5),      GAME_HOOK(BattleRulesReset, 7),     {},                                     {},                                   GAME_HOOK(BattleRulesPrepareDraw, 1), GAME_HOOK(BattleRulesFinishAndDraw, 1)},
  {"boss rush",         GAME_HOOK(BossRushBeforeFrame, 16),       GAME_HOOK(BossRushAfterFrame, 8),         GAME_HOOK(BossRushReset, 8),        {},                                     {},                                   {},                                   GAME_HOOK(BossRushDraw, 3)},
  {"name tags",         {},                                       GAME_HOOK(NameTagsAfterFrame, 10),        {},                                 {},                                     {},                                   {},                                   {}},
  {"portal labels",     {},                                       {},                                       {},                                 GAME_HOOK(PortalLabelsEnabled, 6),      GAME_HOOK(PortalLabelsObserve, 4),    {},                                   {}},
};
// clang-format on
constexpr int kGameModCount = (int)(sizeof(kGameMods) / sizeof(kGameMods[0]));

// Every hook's place is 1..n in its order, each exactly once (0: no hook).
template <typename F>
static constexpr bool GameModOrderIsComplete(GameModHook<F> GameModRow::*hook) {
  // n is the number of rows that have this hook. If each place from 1 to n is found exactly once,
  // those rows are used up and no place can lie above n. Places 1, 2, 2 fail because 2 is found
  // twice; places 1, 2, 4 fail because 3 is missing.
  int n = 0;
  for (const GameModRow &row : kGameMods) n += (row.*hook).at != 0;
  for (int at = 1; at <= n; at++) {
    int found = 0;
    for (const GameModRow &row : kGameMods) found += (row.*hook).at == at;
    if (found != 1) return false;
  }
  return true;
}
// A doubled or skipped place stops the build. Adding or removing a hook therefore means
// renumbering the places behind it in that column.
static_assert(GameModOrderIsComplete(&GameModRow::before_frame), "before-frame places are 1..n, once each");
static_assert(GameModOrderIsComplete(&GameModRow::after_frame), "after-frame places are 1..n, once each");
static_assert(GameModOrderIsComplete(&GameModRow::reset), "reset places are 1..n, once each");
static_assert(GameModOrderIsComplete(&GameModRow::overlay_on), "overlay places are 1..n, once each");
static_assert(GameModOrderIsComplete(&GameModRow::observe), "observer places are 1..n, once each");
static_assert(GameModOrderIsComplete(&GameModRow::prepare_draw), "prepare-draw places are 1..n, once each");
static_assert(GameModOrderIsComplete(&GameModRow::draw), "draw places are 1..n, once each");

// One hook's calls in its order, ending with null.
template <typename F>
struct GameModList {
  // One entry more than there are mods, so a null remains at the end even if every mod has the
  // hook.
  F *fn[kGameModCount + 1];
  const char *name[kGameModCount + 1];
  int count;
};

// Collects one column of the table by ascending place. The draw column, for example, lists the
// boss rush results first but with place 4, so kDraw comes out as battle rules, battle variants,
// boss rush, boss rush results.
template <typename F>
static constexpr GameModList<F> GameModOrder(GameModHook<F> GameModRow::*hook) {
  // Value initialisation sets all pointers to null and count to 0; the entries behind the last
  // call stay null.
  GameModList<F> list{};
  for (int at = 1; at <= kGameModCount; at++)
    for (const GameModRow &row : kGameMods)
      if ((row.*hook).at == at) {
        // The name goes in before count is raised on the next line, so name and function land at
        // the same index.
        list.name[list.count] = (row.*hook).name;
        list.fn[list.count++] = (row.*hook).fn;
      }
  return list;
}

// These lists are compile-time constants, so they do not depend on the order in which files are
// initialised at start-up.
static constexpr GameModList<GameModCall> kBeforeFrame = GameModOrder(&GameModRow::before_frame);
static constexpr GameModList<GameModCall> kAfterFrame = GameModOrder(&GameModRow::after_frame);
static constexpr GameModList<GameModCall> kReset = GameModOrder(&GameModRow::reset);
static constexpr GameModList<GameModQuery> kOverlayOn = GameModOrder(&GameModRow::overlay_on);
static constexpr GameModList<GameLineObserver> kObservers = GameModOrder(&GameModRow::observe);
static constexpr GameModList<GameModCall> kPrepareDraw = GameModOrder(&GameModRow::prepare_draw);
static constexpr GameModList<GameModCall> kDraw = GameModOrder(&GameModRow::draw);

// Null means no tracing. The callback gets the name of each listed call just before that call is
// made.
static GameCallTrace *s_call_trace;

void GameSetCallTrace(GameCallTrace *trace) { s_call_trace = trace; }

static void Trace(const char *call) {
  if (s_call_trace) s_call_trace(call);
}

// The name is reported before the call, so a hook that does not return is still the last one in
// the trace.
static void RunAll(const GameModList<GameModCall> &list) {
  for (int i = 0; i < list.count; i++) {
    Trace(list.name[i]);
    list.fn[i]();
  }
}

void GameRunOneFrame(void) {
  RunAll(kBeforeFrame);
  // The picker's hook goes on top, after every other mod installed its own.
  Trace("NormalCharacterInstallHook");
  // Done again on each frame, because the before-frame calls above may have put new hooks on the
  // chain since the last one.
  NormalCharacterInstallHook();

  Trace("snes_beam_frame_driver_run_frame");
  snes_beam_frame_driver_run_frame();

  // These hooks see work RAM as the frame's game code left it, and what they write is what the
  // next frame starts from.
  RunAll(kAfterFrame);
  Trace("TqeDiscordFrame");
  TqeDiscordFrame();
  // Last in the frame, so the hash includes what the after-frame hooks changed.
  s_state_trace();
}

// At line 224 each observer restores what it changed at line 1; the reverse
// order undoes stacked changes to the same word.
void ObserveOverlays(Ppu *ppu, int line, void *context) {
  // Once one overlay is on, all observers are called for the line, including those of mods that
  // are off, so each has to decide for itself whether to act.
  const int n = kObservers.count;
  for (int k = 0; k < n; k++) {
    const int i = line == 224 ? n - 1 - k : k;
    Trace(kObservers.name[i]);
    kObservers.fn[i](ppu, line, context);
  }
}

// Stops at the first mod that answers yes, so the later ones are not asked in that frame. A query
// must not rely on being called each time.
static bool s_any_overlay(void) {
  for (int i = 0; i < kOverlayOn.count; i++) {
    Trace(kOverlayOn.name[i]);
    if (kOverlayOn.fn[i]()) return true;
  }
  return false;
}

void GameDrawPpuFrame(void) {
  // Decided before the prepare-draw hooks run, so an overlay that such a hook switches on is
  // observed only from the next drawn frame. A null observer means no overlay work on the lines.
  GameLineObserver *observer = s_any_overlay() ? ObserveOverlays : nullptr;
  RunAll(kPrepareDraw);
  Trace("PtbrDrawPpuFrameObserved");
  PtbrDrawPpuFrameObserved(observer, nullptr);
  RunAll(kDraw);
}

// The order takes the interpreter hook chain apart from the top.
static void s_reset_mods(void) {
  Trace("snes_beam_frame_driver_reset");
  // The driver goes back to its start before the mods' own resets run.
  snes_beam_frame_driver_reset();
  RunAll(kReset);
}

// Both kinds of reset do the same work, so a mod's reset hook cannot tell which one took place.
void GameSessionReset(void) { s_reset_mods(); }
void GameHardwareReset(void) { s_reset_mods(); }

// The boss rush alone decides whether a snapshot may be taken; no other mod is asked.
bool GameSnapshotAllowed(void) { return BossRushSnapshotsAllowed(); }

// ---------------------------------------------------------------------------
// Save blocks
//
// The extra state is every mod's block, always all of them, in this order.
// Block 1 (the picker's) begins with the execution record and the frame
// driver's resume point; a stream that ends there (resume states written
// before the mods' blocks) leaves every mod at its starting values.
// ---------------------------------------------------------------------------

void GameSaveExtra(RtlStateStream *s) {
  // The order has to match GameLoadExtra call for call, since blocks are found only by their
  // position in the stream. A new block belongs at the end, where it does not move the existing
  // ones.
  NormalCharacterSave(s);
  SelectionColorSave(s);
  NormalCoopSave(s);
  PauseMenuSave(s);
  GoldBattleSave(s);
  JorrelSave(s);
  BattleVariantsSave(s);
  BossRushSave(s);
  BattleRulesSave(s);
}

void GameLoadExtra(RtlStateStream *s, uint32_t version) {
  // All loaders are called even when the stream has ended or failed, so each mod gets the chance
  // to go back to its starting values.
  NormalCharacterLoad(s, version);
  SelectionColorLoad(s, version);
  NormalCoopLoad(s, version);
  PauseMenuLoad(s, version);
  GoldBattleLoad(s, version);
  JorrelLoad(s, version);
  BattleVariantsLoad(s, version);
  BossRushLoad(s, version);
  BattleRulesLoad(s, version);
}

// Writes four tag bytes, without a terminator, and then the body. No length is stored, so the
// loader has to ask for the same n. The casts are needed because the stream function also serves
// loading and takes a writable pointer.
void GameBlockSave(RtlStateStream *s, const char *tag, const void *body, size_t n) {
  rtl_sl_bytes(s, const_cast<char *>(tag), 4);
  rtl_sl_bytes(s, const_cast<void *>(body), n);
}

// Tells a stream that ended before this block from a damaged one. It has to be asked before
// reading, because GameBlockLoad treats missing bytes as a failure.
bool GameBlockAbsent(RtlStateStream *s) { return RtlStateBytesRemaining(s) == 0; }

// The body is read before the tag is judged, so after a false return it may hold bytes of
// something else and must not be used.
bool GameBlockLoad(RtlStateStream *s, const char *tag, void *body, size_t n) {
  char got[4] = {};
  rtl_sl_bytes(s, got, 4);
  rtl_sl_bytes(s, body, n);
  if (rtl_sl_failed(s) || memcmp(got, tag, 4) != 0) {
    // Marking the stream as failed lets later readers see the error too, instead of reading on
    // from a wrong position.
    RtlStateStreamFail(s);
    return false;
  }
  return true;
}

// For fields added behind an existing block. A stream that ends here returns false without being
// marked as failed, so the caller can keep its defaults. Only the end of the stream shows that the
// tail is missing; other bytes in that place would be taken for it.
bool GameBlockLoadTail(RtlStateStream *s, void *body, size_t n) {
  if (rtl_sl_failed(s) || RtlStateBytesRemaining(s) == 0) return false;
  rtl_sl_bytes(s, body, n);
  return !rtl_sl_failed(s);
}

// The driver's block "BFD2" behind its 32-bit length. Without it a state
// loaded into a machine that has not run yet (autosave, resume state) would
// restart the game at its reset vector.
static uint8_t *s_driver_block;
// Bytes allocated for s_driver_block, 0 before the first use. The buffer is kept for later saves
// and loads and only ever grows.
static uint64_t s_driver_block_size;

static bool s_driver_block_room(void) {
  uint64_t bound = snes_beam_frame_driver_exec_state_bound();
  if (s_driver_block && s_driver_block_size >= bound) return true;
  // On the first use the pointer is null and realloc acts as malloc. The result goes into a
  // separate variable because after a failure the old buffer is still valid and must not be lost.
  uint8_t *grown = static_cast<uint8_t *>(realloc(s_driver_block, (size_t)bound));
  if (!grown) return false;
  s_driver_block = grown;
  s_driver_block_size = bound;
  return true;
}

void GameSaveDriverBlock(RtlStateStream *s) {
  // Zero stands for both a failed allocation and a driver that saved nothing. Either way the
  // stream is failed before the length or a byte of the block is written.
  uint64_t n = s_driver_block_room() ? snes_beam_frame_driver_exec_state_save(s_driver_block, s_driver_block_size) : 0;
  if (!n) {
    RtlStateStreamFail(s);
    return;
  }
  uint32_t len = (uint32_t)n;
  rtl_sl_u32(s, &len);
  rtl_sl_bytes(s, s_driver_block, n);
}

void GameLoadDriverBlock(RtlStateStream *s) {
  // A stream that ends here simply has no driver block, which is not an error; the driver keeps
  // its present state.
  if (RtlStateBytesRemaining(s) == 0) return;
  uint32_t len = 0;
  rtl_sl_u32(s, &len);
  // The length comes from the stream, so it is held against the bound before anything is read. The
  // buffer has at least that many bytes once s_driver_block_room succeeds, so the read below fits.
  if (rtl_sl_failed(s) || len > snes_beam_frame_driver_exec_state_bound() || !s_driver_block_room()) {
    RtlStateStreamFail(s);
    return;
  }
  rtl_sl_bytes(s, s_driver_block, len);
  // The driver is given the block only after it was read in full, and a block it refuses fails the
  // whole stream.
  if (rtl_sl_failed(s) || !snes_beam_frame_driver_exec_state_load(s_driver_block, len)) RtlStateStreamFail(s);
}

// ---------------------------------------------------------------------------
// Cartridge sites and the pc-hook chain
// ---------------------------------------------------------------------------

bool GameRomRead(uint32_t adr24, uint8_t *out, size_t n) {
  // The address is translated for each byte, as neighbouring cartridge addresses need not be
  // neighbours in memory. It wraps at 24 bits: four bytes from 0xFFFFFE end at 0x000001. After a
  // false return, out may be partly filled.
  for (size_t i = 0; i < n; i++) {
    const uint8_t *p = SnesRomPtr((uint32_t)(adr24 + i) & 0xFFFFFF);
    if (!p) return false;
    out[i] = *p;
  }
  return true;
}

// An address with no ROM behind it counts as a mismatch, and a length of zero matches.
bool GameRomMatches(uint32_t adr24, const uint8_t *want, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const uint8_t *p = SnesRomPtr((uint32_t)(adr24 + i) & 0xFFFFFF);
    if (!p || *p != want[i]) return false;
  }
  return true;
}

// Space counts as free when all its bytes are 0xFF. Once a patch has been written there the test
// normally fails, so it belongs before the patching.
bool GameRomIsFree(uint32_t adr24, size_t n) {
  for (size_t i = 0; i < n; i++) {
    const uint8_t *p = SnesRomPtr((uint32_t)(adr24 + i) & 0xFFFFFF);
    if (!p || *p != 0xFF) return false;
  }
  return true;
}

// A site without expected bytes stands for space that has to be free; its length still tells how
// much.
bool GameRomSiteMatches(const GameRomSite &site) {
  return site.bytes ? GameRomMatches(site.address, site.bytes, site.length) : GameRomIsFree(site.address, site.length);
}

// Writes nothing, so a mod can test all its sites before it applies the first patch. An empty list
// matches.
bool GameRomSitesMatch(const GameRomSiteList &list) {
  for (size_t i = 0; i < list.count; i++)
    if (!GameRomSiteMatches(list.sites[i])) return false;
  return true;
}

bool GameRomWrite(uint32_t adr24, const uint8_t *bytes, size_t n) {
  // A first pass over all addresses, so that a range partly outside the ROM is refused before a
  // single byte has changed.
  for (size_t i = 0; i < n; i++)
    if (!SnesRomPtr((uint32_t)(adr24 + i) & 0xFFFFFF)) return false;
  for (size_t i = 0; i < n; i++) *SnesRomPtr((uint32_t)(adr24 + i) & 0xFFFFFF) = bytes[i];
  return true;
}

bool GameRomPatchApply(GameRomPatchList *list, uint32_t adr24, const uint8_t *bytes, uint32_t length) {
  // Refused when the list is full or the patch is longer than a record can remember, since such a
  // change could not be undone.
  if (list->count >= list->capacity || length > sizeof(list->records[0].old)) return false;
  GameRomPatch &p = list->records[list->count];
  // The old bytes have to be saved before the new ones overwrite them. The count rises only after
  // both steps succeed, so a failed patch never enters the undo list.
  if (!GameRomRead(adr24, p.old, length) || !GameRomWrite(adr24, bytes, length)) return false;
  p.address = adr24;
  p.length = length;
  list->count++;
  return true;
}

void GameRomPatchUndo(GameRomPatchList *list) {
  // Newest first, so overlapping patches unwind correctly: if one patch turned 0x10 into 0x20 and
  // a later one made it 0x30, the undo writes 0x20 and then 0x10. The list ends up empty and can
  // be used again.
  while (list->count) {
    const GameRomPatch &p = list->records[--list->count];
    GameRomWrite(p.address, p.old, p.length);
  }
}

void GamePcHookChain(GamePcHookLink *link, InterpPcHook *mine) {
  // Without this test a second call while mine is on top would store mine as its own predecessor,
  // and following the chain would never end.
  if (link->installed) return;
  link->previous = g_interp_bridge_pc_hook;
  g_interp_bridge_pc_hook = mine;
  link->installed = 1;
}

void GamePcHookUnchain(GamePcHookLink *link, InterpPcHook *mine) {
  // The predecessor is put back only while mine is the top hook. With another hook above it the
  // top stays as it is and only the link is cleared, so hooks have to come off in the reverse
  // order of their installation.
  if (link->installed && g_interp_bridge_pc_hook == mine) g_interp_bridge_pc_hook = link->previous;
  link->installed = 0;
  link->previous = nullptr;
}

// ---------------------------------------------------------------------------
// Registration: one constructor, so that the reset list follows this table
// whatever the link order of the files (and no mod's object is dropped).
// ---------------------------------------------------------------------------

#define GAME_MOD_REGISTRATION(fn) {fn, #fn}
// Holds only constant addresses and strings, so it is ready before any constructor runs.
static const struct {
  void (*fn)(void);
  const char *name;
} kGameModRegistrations[] = {
    GAME_MOD_REGISTRATION(register_ptbr),
    GAME_MOD_REGISTRATION(register_normal_characters),
    GAME_MOD_REGISTRATION(register_portal_labels),
    GAME_MOD_REGISTRATION(register_normal_hud),
    GAME_MOD_REGISTRATION(register_jorrels),
    GAME_MOD_REGISTRATION(register_gold_battle),
    GAME_MOD_REGISTRATION(register_pause_menu),
    GAME_MOD_REGISTRATION(register_infinite_lives),
    GAME_MOD_REGISTRATION(register_infinite_time),
    GAME_MOD_REGISTRATION(register_com_level4),
    GAME_MOD_REGISTRATION(register_battle_variants),
    GAME_MOD_REGISTRATION(register_battle_rules),
    GAME_MOD_REGISTRATION(register_boss_rush),
    GAME_MOD_REGISTRATION(register_normal_coop),
    GAME_MOD_REGISTRATION(register_coop_corner_spawns),
    GAME_MOD_REGISTRATION(register_selection_colors),
    GAME_MOD_REGISTRATION(register_subordinate),
    GAME_MOD_REGISTRATION(register_extra_characters),
    GAME_MOD_REGISTRATION(register_ruskel_kings),
};
constexpr int kGameModRegistrationCount = (int)(sizeof(kGameModRegistrations) / sizeof(kGameModRegistrations[0]));

// The attribute makes this run before main. The package manifest is handed over last, after the
// mods it names have registered.
__attribute__((constructor)) static void s_register_game_mods(void) {
  for (const auto &row : kGameModRegistrations) row.fn();
  register_game_package();
}

// Gives the names in the order of the registration calls. The array is static and stays valid
// after the return; count must not be null.
const char *const *GameModRegistrationOrder(int *count) {
  static const char *names[kGameModRegistrationCount];
  for (int i = 0; i < kGameModRegistrationCount; i++) names[i] = kGameModRegistrations[i].name;
  *count = kGameModRegistrationCount;
  return names;
}

// The picker applies the execution record that GameLoadExtra read.
static void GameAfterLoad(uint32_t version) { NormalCharacterLoaded(version); }

// This game watches nothing: the hooks return at once.
void debug_on_block_enter(uint32_t, uint16_t, uint16_t, uint16_t) {}
void debug_on_wram_write_byte(uint32_t, uint8_t, uint8_t) {}
void debug_on_wram_write_word(uint32_t, uint16_t, uint16_t) {}
