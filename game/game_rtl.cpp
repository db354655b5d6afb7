#include "game/game_rtl.h"

#include <cstdio>
#include <cstdlib>

#include "game/battle_rules_mod.h"
#include "game/battle_variants_mod.h"
#include "game/boss_rush_mod.h"
#include "game/boss_rush_results.h"
#include "game/com_level4_mod.h"
#include "game/discord_presence.h"
#include "game/extra_characters_mod.h"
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
#include "game/selection_color_mod.h"
#include "game/subordinate_mod.h"
#include "game/tqe_launcher.h"
#include "host/env_switch.h"
#include "runtime/beam_frame_driver.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl_snapshot.h"
#include "runtime/state_stream.h"

static void GameAfterLoad(uint32_t version);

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
static uint32_t s_trace_frames;

static void s_state_trace(void) {
  int64_t period = env_switch_int(&s_trace_period, 0, INT64_MIN, INT64_MAX);
  if (period > 0x7fffffff) period = 0;
  uint32_t frame = ++s_trace_frames;
  if (period < 1 || frame % (uint32_t)period != 0) return;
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

template <typename F>
struct GameModHook {
  F *fn;
  int at;
};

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

static bool ExtraCharactersOverlayOn(void) { return ExtraCharactersEnabled() || ExtraCharactersPagelessMounts(); }
static void BattleRulesFinishAndDraw(void) {
  BattleRulesFinishDraw();
  BattleRulesDraw();
}

// clang-format off
static constexpr GameModRow kGameMods[] = {
  // name                before frame                         after frame                         reset                            overlay                               observer                   prepare draw                draw
  {"boss rush results", {BossRushResultsBeforeFrame, 1},  {BossRushResultsAfterFrame, 11}, {BossRushResultsReset, 9},  {},                                 {},                         {},                         {BossRushResultsDraw, 4}},
  {"subordinate",       {SubordinateBeforeFrame, 2},      {},                              {},                         {SubordinateEnabled, 3},            {SubordinateObserve, 2},    {},                         {}},
  {"extra characters",  {ExtraCharactersBeforeFrame, 3},  {},                              {},                         {ExtraCharactersOverlayOn, 4},      {ExtraCharactersObserve, 3}, {},                        {}},
  {"normal character",  {NormalCharacterBeforeFrame, 4},  {NormalCharacterFrame, 9},       {NormalCharacterReset, 2},  {},                                 {},                         {},                         {}},
  {"selection colour",  {SelectionColorBeforeFrame, 5},   {SelectionColorAfterFrame, 7},   {SelectionColorReset, 13},  {SelectionColorEnabled, 2},         {SelectionColorObserve, 1}, {},                         {}},
  {"normal co-op",      {NormalCoopBeforeFrame, 6},       {NormalCoopAfterFrame, 3},       {NormalCoopReset, 12},      {},                                 {},                         {},                         {}},
  {"infinite time",     {InfiniteTimeBeforeFrame, 7},     {},                              {InfiniteTimeReset, 11},    {},                                 {},                         {},                         {}},
  {"infinite lives",    {InfiniteLivesBeforeFrame, 8},    {InfiniteLivesAfterFrame, 4},    {InfiniteLivesReset, 10},   {},                                 {},                         {},                         {}},
  {"pause menu",        {PauseMenuBeforeFrame, 9},        {PauseMenuAfterFrame, 2},        {PauseMenuReset, 5},        {PauseMenuEnabled, 5},              {PauseMenuObserve, 5},      {},                         {}},
  {"gold battle",       {GoldBattleBeforeFrame, 10},      {},                              {GoldBattleReset, 4},       {},                                 {},                         {},                         {}},
  {"jorrel",            {JorrelBeforeFrame, 11},          {JorrelAfterFrame, 1},           {JorrelReset, 3},           {},                                 {},                         {},                         {}},
  {"normal hud",        {NormalHudBeforeFrame, 12},       {},                              {NormalHudReset, 1},        {NormalHudEnabled, 1},              {NormalHudObserve, 6},      {},                         {}},
  {"computer level 4",  {ComLevel4BeforeFrame, 13},       {},                              {},                         {},                                 {},                         {},                         {}},
  {"battle variants",   {BattleVariantsBeforeFrame, 14},  {BattleVariantsAfterFrame, 6},   {BattleVariantsReset, 6},   {},                                 {},                         {},                         {BattleVariantsDraw, 2}},
  {"battle rules",      {BattleRulesBeforeFrame, 15},     {BattleRulesAfterFrame, 5},      {BattleRulesReset, 7},      {},                                 {},                         {BattleRulesPrepareDraw, 1}, {BattleRulesFinishAndDraw, 1}},
  {"boss rush",         {BossRushBeforeFrame, 16},        {BossRushAfterFrame, 8},         {BossRushReset, 8},         {},                                 {},                         {},                         {BossRushDraw, 3}},
  {"name tags",         {},                               {NameTagsAfterFrame, 10},        {},                         {},                                 {},                         {},                         {}},
  {"portal labels",     {},                               {},                              {},                         {PortalLabelsEnabled, 6},           {PortalLabelsObserve, 4},   {},                         {}},
};
// clang-format on
constexpr int kGameModCount = (int)(sizeof(kGameMods) / sizeof(kGameMods[0]));

// Every hook's place is 1..n in its order, each exactly once.
template <typename F>
static constexpr bool GameModOrderIsComplete(GameModHook<F> GameModRow::*hook) {
  int n = 0;
  for (const GameModRow &row : kGameMods) n += (row.*hook).fn != nullptr;
  for (int at = 1; at <= n; at++) {
    int found = 0;
    for (const GameModRow &row : kGameMods) found += (row.*hook).fn && (row.*hook).at == at;
    if (found != 1) return false;
  }
  for (const GameModRow &row : kGameMods)
    if (((row.*hook).fn != nullptr) != ((row.*hook).at >= 1)) return false;
  return true;
}
// Under -fsanitize=null a function's address is not a constant, so such a
// build cannot evaluate the check and skips it; every other build makes it.
#define GAME_MOD_ORDER_CHECK(hook, what) \
  static_assert(!__builtin_constant_p(GameModOrderIsComplete(hook)) || GameModOrderIsComplete(hook), what)
GAME_MOD_ORDER_CHECK(&GameModRow::before_frame, "before-frame places are 1..n, once each");
GAME_MOD_ORDER_CHECK(&GameModRow::after_frame, "after-frame places are 1..n, once each");
GAME_MOD_ORDER_CHECK(&GameModRow::reset, "reset places are 1..n, once each");
GAME_MOD_ORDER_CHECK(&GameModRow::overlay_on, "overlay places are 1..n, once each");
GAME_MOD_ORDER_CHECK(&GameModRow::observe, "observer places are 1..n, once each");
GAME_MOD_ORDER_CHECK(&GameModRow::prepare_draw, "prepare-draw places are 1..n, once each");
GAME_MOD_ORDER_CHECK(&GameModRow::draw, "draw places are 1..n, once each");

// One hook's calls in its order, ending with null.
template <typename F>
struct GameModList {
  F *fn[kGameModCount + 1];
  int count;
};

template <typename F>
static constexpr GameModList<F> GameModOrder(GameModHook<F> GameModRow::*hook) {
  GameModList<F> list{};
  for (int at = 1; at <= kGameModCount; at++)
    for (const GameModRow &row : kGameMods)
      if ((row.*hook).at == at) list.fn[list.count++] = (row.*hook).fn;  // places and hooks go together
  return list;
}

static constexpr GameModList<GameModCall> kBeforeFrame = GameModOrder(&GameModRow::before_frame);
static constexpr GameModList<GameModCall> kAfterFrame = GameModOrder(&GameModRow::after_frame);
static constexpr GameModList<GameModCall> kReset = GameModOrder(&GameModRow::reset);
static constexpr GameModList<GameModQuery> kOverlayOn = GameModOrder(&GameModRow::overlay_on);
static constexpr GameModList<GameLineObserver> kObservers = GameModOrder(&GameModRow::observe);
static constexpr GameModList<GameModCall> kPrepareDraw = GameModOrder(&GameModRow::prepare_draw);
static constexpr GameModList<GameModCall> kDraw = GameModOrder(&GameModRow::draw);

static void RunAll(const GameModList<GameModCall> &list) {
  for (int i = 0; i < list.count; i++) list.fn[i]();
}

void GameRunOneFrame(void) {
  RunAll(kBeforeFrame);
  // The picker's hook goes on top, after every other mod installed its own.
  NormalCharacterInstallHook();

  snes_beam_frame_driver_run_frame();

  RunAll(kAfterFrame);
  TqeDiscordFrame();
  s_state_trace();
}

// At line 224 each observer restores what it changed at line 1; the reverse
// order undoes stacked changes to the same word.
void ObserveOverlays(Ppu *ppu, int line, void *context) {
  if (line == 224) {
    for (int i = kObservers.count - 1; i >= 0; i--) kObservers.fn[i](ppu, line, context);
  } else {
    for (int i = 0; i < kObservers.count; i++) kObservers.fn[i](ppu, line, context);
  }
}

static bool s_any_overlay(void) {
  for (int i = 0; i < kOverlayOn.count; i++)
    if (kOverlayOn.fn[i]()) return true;
  return false;
}

void GameDrawPpuFrame(void) {
  GameLineObserver *observer = s_any_overlay() ? ObserveOverlays : nullptr;
  RunAll(kPrepareDraw);
  PtbrDrawPpuFrameObserved(observer, nullptr);
  RunAll(kDraw);
}

// The order takes the interpreter hook chain apart from the top.
static void s_reset_mods(void) {
  snes_beam_frame_driver_reset();
  RunAll(kReset);
}

void GameSessionReset(void) { s_reset_mods(); }
void GameHardwareReset(void) { s_reset_mods(); }

bool GameSnapshotAllowed(void) { return BossRushSnapshotsAllowed(); }

// The extra state: the execution record in stream form, the mods' blocks,
// then the frame driver's resume point as a last block:
//   4   length n of the driver block (at most its bound)
//   n   the driver's block "BFD2"
// Without the driver block a state loaded into a machine that has not run yet
// (autosave, resume state) would restart the game at its reset vector.
// FIXME: the mods' save blocks are not built yet.
static uint8_t *s_driver_block;
static uint64_t s_driver_block_size;

static bool s_driver_block_room(void) {
  uint64_t bound = snes_beam_frame_driver_exec_state_bound();
  if (s_driver_block && s_driver_block_size >= bound) return true;
  uint8_t *grown = static_cast<uint8_t *>(realloc(s_driver_block, (size_t)bound));
  if (!grown) return false;
  s_driver_block = grown;
  s_driver_block_size = bound;
  return true;
}

void GameSaveExtra(RtlStateStream *s) {
  RtlSaveExecutionState(s);
  uint64_t n = s_driver_block_room() ? snes_beam_frame_driver_exec_state_save(s_driver_block, s_driver_block_size) : 0;
  if (!n) {
    RtlStateStreamFail(s);
    return;
  }
  uint32_t len = (uint32_t)n;
  rtl_sl_u32(s, &len);
  rtl_sl_bytes(s, s_driver_block, n);
}

void GameLoadExtra(RtlStateStream *s, uint32_t) {
  if (!RtlLoadExecutionState(s)) {
    RtlStateStreamFail(s);
    return;
  }
  if (RtlStateBytesRemaining(s) == 0) return;
  uint32_t len = 0;
  rtl_sl_u32(s, &len);
  if (rtl_sl_failed(s) || len > snes_beam_frame_driver_exec_state_bound() || !s_driver_block_room()) {
    RtlStateStreamFail(s);
    return;
  }
  rtl_sl_bytes(s, s_driver_block, len);
  if (rtl_sl_failed(s) || !snes_beam_frame_driver_exec_state_load(s_driver_block, len)) RtlStateStreamFail(s);
}

// Applies the execution record that GameLoadExtra read, then the picker's own step.
static void GameAfterLoad(uint32_t version) {
  RtlApplyExecutionState();
  NormalCharacterLoaded(version);
}

// This game watches nothing: the hooks return at once.
void debug_on_block_enter(uint32_t, uint16_t, uint16_t, uint16_t) {}
void debug_on_wram_write_byte(uint32_t, uint8_t, uint8_t) {}
void debug_on_wram_write_word(uint32_t, uint16_t, uint16_t) {}
