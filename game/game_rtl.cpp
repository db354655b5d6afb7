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

void GameRunOneFrame(void) {
  BossRushResultsBeforeFrame();
  SubordinateBeforeFrame();
  ExtraCharactersBeforeFrame();
  NormalCharacterBeforeFrame();
  SelectionColorBeforeFrame();
  NormalCoopBeforeFrame();
  InfiniteTimeBeforeFrame();
  InfiniteLivesBeforeFrame();
  PauseMenuBeforeFrame();
  GoldBattleBeforeFrame();
  JorrelBeforeFrame();
  NormalHudBeforeFrame();
  ComLevel4BeforeFrame();
  BattleVariantsBeforeFrame();
  BattleRulesBeforeFrame();
  BossRushBeforeFrame();
  // The picker's hook goes on top, after every other mod installed its own.
  NormalCharacterInstallHook();

  snes_beam_frame_driver_run_frame();

  JorrelAfterFrame();
  PauseMenuAfterFrame();
  NormalCoopAfterFrame();
  InfiniteLivesAfterFrame();
  BattleRulesAfterFrame();
  BattleVariantsAfterFrame();
  SelectionColorAfterFrame();
  BossRushAfterFrame();
  NormalCharacterFrame();
  NameTagsAfterFrame();
  BossRushResultsAfterFrame();
  TqeDiscordFrame();
  s_state_trace();
}

// At line 224 each observer restores what it changed at line 1; the reverse
// order undoes stacked changes to the same word.
void ObserveOverlays(Ppu *ppu, int line, void *context) {
  static GameLineObserver *const kObservers[] = {
      SelectionColorObserve, SubordinateObserve, ExtraCharactersObserve,
      PortalLabelsObserve,   PauseMenuObserve,   NormalHudObserve,
  };
  const int count = (int)(sizeof(kObservers) / sizeof(kObservers[0]));
  if (line == 224) {
    for (int i = count - 1; i >= 0; i--) kObservers[i](ppu, line, context);
  } else {
    for (int i = 0; i < count; i++) kObservers[i](ppu, line, context);
  }
}

static bool s_any_overlay(void) {
  return NormalHudEnabled() || SelectionColorEnabled() || SubordinateEnabled() ||
         ExtraCharactersEnabled() || ExtraCharactersPagelessMounts() || PauseMenuEnabled() ||
         PortalLabelsEnabled();
}

void GameDrawPpuFrame(void) {
  GameLineObserver *observer = s_any_overlay() ? ObserveOverlays : nullptr;
  BattleRulesPrepareDraw();
  PtbrDrawPpuFrameObserved(observer, nullptr);
  BattleRulesFinishDraw();
  BattleRulesDraw();
  BattleVariantsDraw();
  BossRushDraw();
  BossRushResultsDraw();
}

// The order takes the interpreter hook chain apart from the top.
static void s_reset_mods(void) {
  snes_beam_frame_driver_reset();
  NormalHudReset();
  NormalCharacterReset();
  JorrelReset();
  GoldBattleReset();
  PauseMenuReset();
  BattleVariantsReset();
  BattleRulesReset();
  BossRushReset();
  BossRushResultsReset();
  InfiniteLivesReset();
  InfiniteTimeReset();
  NormalCoopReset();
  SelectionColorReset();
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
