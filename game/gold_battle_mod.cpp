/*
 * Patches the cartridge so the arena count rises from 10 to 13 and two setup-script steps continue
 * in fragments placed in free space, and moves a defeated player's equipment to whoever defeated
 * them. GoldBattleBeforeFrame drives it: the first enabled frame whose cartridge sites match saves
 * the original bytes, patches them and chains a program-counter hook. That hook fills the
 * per-player records during a battle, blocks the normal drop for a recorded victim, and later
 * hands the stored equipment over. GoldBattleReset puts the bytes back and unchains the hook, and
 * the save block carries the records together with the state of the drop patch.
 */
#include "game/gold_battle_mod.h"

#include <cstring>

#include "game/game_rtl.h"
#include "game/rom_sites.h"
#include "mods/mod_runtime.h"
#include "runtime/cpu_state.h"

namespace {

enum : uint32_t {
  kCountSite = 0xC048C4,
  kLeftStep = 0xC69175,
  kRightStep = 0xC692D8,
  kSpace = 0xC73000,
  // The three patched bytes lie between kBeforeDrop and kAfterDrop, so the hook can change them
  // just ahead of their execution and put them back right after it.
  kDropCall = 0xC436E8,
  // Program counters the hook watches.
  kRoundStart = 0xC42A3C,
  kSaveEquipment = 0xC4365A,
  kBeforeDrop = 0xC436E6,
  kAfterDrop = 0xC436EB,
  kDefeatedBy = 0xC43791,
  kHandOver = 0xC42B37,
};

// Work RAM of the game.
enum : uint32_t {
  kScene = 0x1031,
  kBattleFlags = 0x1D1A,
  kArenaLimit = 0x6245,
  kArena = 0x625A,
  kSetting = 0x625D,
  kPlayer = 0x008D,
  kDefeater = 0x00A1,
};

constexpr int kPlayers = 5, kSpaceSize = 256;
constexpr uint8_t kCount = 10, kExtraCount = 13;
// Base addresses of five per-player bytes; the player index is added, so player 2's first byte is
// at 0x4EBF.
const uint32_t kEquipment[5] = {0x4EBD, 0x17CA, 0x15EA, 0x15D2, 0x4ED5};

const uint8_t kLeftWant[6] = {0x5D, 0x5D, 0x62, 0x6D, 0x10, 0x8A};
// Bytes 1 to 3 are the little-endian address 0xC73080, where the left fragment is placed; the
// right step's bytes give 0xC73000. Moving a fragment means changing these as well.
const uint8_t kLeftNew[6] = {0x24, 0x80, 0x30, 0xC7, 0x45, 0x35};
const uint8_t kRightWant[6] = {0x5D, 0x5D, 0x62, 0x6D, 0x18, 0x86};
const uint8_t kRightNew[6] = {0x24, 0x00, 0x30, 0xC7, 0x45, 0x60};
const uint8_t kDropWant[3] = {0x20, 0xCD, 0x37};
const uint8_t kNoDrop[3] = {0xEA, 0xEA, 0xEA};
const uint8_t kCountWant[1] = {kCount};
// Everything Install overwrites is listed here, so a cartridge that differs at one place gets no
// patch at all. The null entry requires free space.
const GameRomSite kSites[] = {{kCountSite, sizeof(kCountWant), kCountWant}, {kLeftStep, sizeof(kLeftWant), kLeftWant},
                              {kRightStep, sizeof(kRightWant), kRightWant}, {kDropCall, sizeof(kDropWant), kDropWant},
                              {kSpace, kSpaceSize, nullptr}};

// The two setup-script fragments, placed byte for byte at C7:3000 (the
// "right" step continues at +0x00, the "left" one at +0x80).
const uint8_t kRightFragment[0x5C] = {
    0x5D, 0x5D, 0x62, 0x6D, 0x58, 0x86, 0x00, 0x49, 0x02, 0x45, 0x18, 0x5D, 0x5D, 0x62, 0x6D, 0x58,
    0x86, 0x08, 0x49, 0x02, 0x45, 0x20, 0x5D, 0x5D, 0x62, 0x6D, 0x58, 0x86, 0x10, 0x49, 0x02, 0x45,
    0x28, 0x45, 0x26, 0xFF, 0x60, 0x58, 0x00, 0xFF, 0x60, 0x08, 0x01, 0xFF, 0x8E, 0x80, 0x06, 0x01,
    0x16, 0x12, 0x42, 0x01, 0x02, 0x00, 0xFF, 0x60, 0x58, 0x00, 0xFF, 0x60, 0x10, 0x01, 0xFF, 0x8E,
    0x83, 0x06, 0x01, 0x16, 0x12, 0x42, 0x01, 0x02, 0x00, 0xFF, 0x60, 0x58, 0x00, 0xFF, 0x60, 0x50,
    0x01, 0xFF, 0x8E, 0x83, 0x06, 0x01, 0x16, 0x12, 0x42, 0x01, 0x02, 0x00};
const uint8_t kLeftFragment[0x58] = {
    0x5D, 0x5D, 0x62, 0x6D, 0x58, 0x86, 0x00, 0x49, 0x02, 0x45, 0x18, 0x5D, 0x5D, 0x62, 0x6D, 0x58,
    0x86, 0x08, 0x49, 0x02, 0x45, 0x0D, 0x5D, 0x5D, 0x62, 0x6D, 0x58, 0x86, 0x10, 0x49, 0x02, 0x45,
    0x11, 0x45, 0x22, 0xFF, 0x60, 0x58, 0x00, 0xFF, 0x8E, 0x81, 0x06, 0x01, 0x16, 0x12, 0x42, 0x01,
    0x02, 0x00, 0xFF, 0x60, 0x58, 0x00, 0xFF, 0x60, 0x08, 0x01, 0xFF, 0x8E, 0x80, 0x06, 0x01, 0x16,
    0x12, 0x42, 0x01, 0x02, 0x00, 0xFF, 0x60, 0x58, 0x00, 0xFF, 0x60, 0x10, 0x01, 0xFF, 0x8E, 0x83,
    0x06, 0x01, 0x16, 0x12, 0x42, 0x01, 0x02, 0x00};

uint8_t enabled, installed;
// The saved originals count only while installed is 1; Install fills them before its first write.
uint8_t original_count, original_limit;
uint8_t original_left[6], original_right[6];
uint8_t original_space[kSpaceSize];
uint8_t original_drop[3];
GamePcHookLink link;
uint8_t drop_suppressed;
// Indexed by the defeated player and holding the defeater's index plus one, with 0 for nobody:
// player 2 beaten by player 0 gives victims[2] = 1.
uint8_t victims[kPlayers];
// Indexed by the defeated player too, with the five values in kEquipment order.
uint8_t equipment[kPlayers][5];

bool BattleOn() { return g_ram[kBattleFlags] & 1; }

void ClearMatch() {
  memset(victims, 0, sizeof(victims));
  memset(equipment, 0, sizeof(equipment));
}

// The right fragment takes 0x00 to 0x5B and the left one 0x80 to 0xD7, so they don't overlap; the
// gaps stay 0xFF like the free space they replace.
void Fragments(uint8_t *out) {
  memset(out, 0xFF, kSpaceSize);
  memcpy(out, kRightFragment, sizeof(kRightFragment));
  memcpy(out + 0x80, kLeftFragment, sizeof(kLeftFragment));
}

// Runs the hook chained before this one first, whatever this mod's state, so that other mods keep
// working while this one is idle. The records change only in a battle, with bit 0x40 of the
// setting on and a player index below 5.
void instruction(uint32_t pc, uint32_t m, uint32_t x) {
  if (link.previous) link.previous(pc, m, x);
  if (!enabled || !installed) return;
  // Comes before the setting and battle checks so that the drop call returns even when either has
  // changed since it was blocked. Otherwise later drops would stay blocked.
  if (pc == kAfterDrop) {
    GameRomWrite(kDropCall, original_drop, 3);
    drop_suppressed = 0;
  }
  const uint8_t p = g_ram[kPlayer];
  if (!(g_ram[kSetting] & 0x40) || !BattleOn() || p >= kPlayers) return;
  switch (pc) {
    case kRoundStart:
      // A new round drops both the unclaimed defeat and the stored equipment of this player, so
      // nothing carries over from the last round.
      victims[p] = 0;
      memset(equipment[p], 0, 5);
      break;
    case kSaveEquipment:
      for (int k = 0; k < 5; k++) equipment[p][k] = g_ram[kEquipment[k] + p];
      break;
    case kDefeatedBy: {
      const uint8_t q = g_ram[kDefeater];
      // A defeat by oneself or by an index outside 0 to 4 records nothing, so that player's normal
      // drop goes ahead.
      if (q < kPlayers && q != p) victims[p] = (uint8_t)(q + 1);
      break;
    }
    case kBeforeDrop:
      // The flag follows a successful write, so it tells whether the cartridge bytes are blocked
      // at this moment; a snapshot taken in between needs that.
      if (victims[p] && GameRomWrite(kDropCall, kNoDrop, 3)) drop_suppressed = 1;
      break;
    case kHandOver:
      // Here p is the receiving player. The lowest-numbered victim recorded for p gives up its
      // equipment and is cleared: for p = 0 and victims[2] = 1, player 0 gets equipment[2]. The
      // loop stops after one, so a second victim waits until this program counter comes round
      // again.
      for (int v = 0; v < kPlayers; v++) {
        if (victims[v] != p + 1) continue;
        for (int k = 0; k < 5; k++) g_ram[kEquipment[k] + p] = equipment[v][k];
        victims[v] = 0;
        break;
      }
      break;
    default:
      break;
  }
}

void Install() {
  uint8_t fragments[kSpaceSize];
  // On a mismatch installed stays 0, and GoldBattleBeforeFrame tries again on the next frame.
  if (!GameRomSitesMatch(kGoldBattleSites)) return;
  // If the work RAM already holds 13, that value is what a reset gives back; for anything else a
  // reset gives back 10.
  original_limit = g_ram[kArenaLimit] == kExtraCount ? kExtraCount : kCount;
  GameRomRead(kCountSite, &original_count, 1);
  GameRomRead(kLeftStep, original_left, 6);
  GameRomRead(kRightStep, original_right, 6);
  GameRomRead(kSpace, original_space, kSpaceSize);
  GameRomRead(kDropCall, original_drop, 3);
  const uint8_t extra[1] = {kExtraCount};
  Fragments(fragments);
  GameRomWrite(kCountSite, extra, 1);
  GameRomWrite(kLeftStep, kLeftNew, 6);
  GameRomWrite(kRightStep, kRightNew, 6);
  GameRomWrite(kSpace, fragments, kSpaceSize);
  GamePcHookChain(&link, instruction);
  installed = 1;
}

void reset_plugin() {
  // The session reset alone leaves enabled set, so the mod installs itself again on the next
  // frame; this callback also switches it off.
  GoldBattleReset();
  enabled = 0;
}

void activate() { enabled = 1; }

}  // namespace

const GameRomSiteList kGoldBattleSites = {"gold battle", kSites, sizeof(kSites) / sizeof(kSites[0])};

void GoldBattleBeforeFrame(void) {
  if (!enabled) return;
  if (!installed) Install();
  if (!installed) return;
  // Written every frame, so a value the game stores here lasts no longer than the next frame
  // start.
  g_ram[kArenaLimit] = kExtraCount;
  // Outside a battle, and on scene 4 even with the battle flag set, old defeats are dropped so
  // they can't pay out in the next match.
  if (!(BattleOn() && g_ram[kScene] != 4)) ClearMatch();
}

void GoldBattleReset(void) {
  if (installed) {
    GameRomWrite(kCountSite, &original_count, 1);
    // Restores the limit only while it still holds this mod's 13, leaving a value the game has
    // stored since.
    if (g_ram[kArenaLimit] == kExtraCount) g_ram[kArenaLimit] = original_limit;
    GameRomWrite(kLeftStep, original_left, 6);
    GameRomWrite(kRightStep, original_right, 6);
    GameRomWrite(kSpace, original_space, kSpaceSize);
    // Written whether or not the drop is blocked at the moment; when it isn't, the same bytes go
    // back.
    GameRomWrite(kDropCall, original_drop, 3);
  }
  GamePcHookUnchain(&link, instruction);
  installed = 0;
  drop_suppressed = 0;
  ClearMatch();
}

void register_gold_battle(void) {
  snes_mod_register_reset_callback(reset_plugin);
  snes_mod_register_activation_plugin("tessaline.gold.battle", activate);
}

// The 31 bytes are 5 defeaters, then 5 rows of 5 equipment bytes, then the drop flag at index 30.
// GoldBattleLoad relies on the same offsets.
void GoldBattleSave(RtlStateStream *s) {
  uint8_t body[31];
  memcpy(body, victims, 5);
  memcpy(body + 5, equipment, 25);
  body[30] = drop_suppressed;
  GameBlockSave(s, "GLD1", body, sizeof(body));
}

void GoldBattleLoad(RtlStateStream *s, uint32_t) {
  ClearMatch();
  drop_suppressed = 0;
  // Takes back a block left from the play before the load; the flag in the snapshot decides below
  // whether it is needed again.
  if (installed) GameRomWrite(kDropCall, original_drop, 3);
  if (GameBlockAbsent(s)) return;
  uint8_t body[31];
  if (!GameBlockLoad(s, "GLD1", body, sizeof(body))) return;
  bool ok = body[30] <= 1;
  // Accepts 0 to 5 but not the player's own number plus one, which the hook never stores: a 3 at
  // index 2 fails the stream. The records are still cleared at that point.
  for (int i = 0; i < kPlayers; i++) ok = ok && body[i] <= 5 && body[i] != i + 1;
  if (!ok) {
    RtlStateStreamFail(s);
    return;
  }
  memcpy(victims, body, 5);
  memcpy(equipment, body + 5, 25);
  drop_suppressed = body[30];
  // A snapshot taken between kBeforeDrop and kAfterDrop must resume with the call blocked, or the
  // victim's equipment would both drop and be handed over.
  if (drop_suppressed && installed) GameRomWrite(kDropCall, kNoDrop, 3);
}

bool GoldBattleHyper(void) { return enabled && installed && (g_ram[kSetting] & 0x40); }

uint8_t GoldBattleArena(void) {
  if (!enabled || !installed || g_ram[kScene] != 4) return 0;
  // Joins the low, middle and high bytes of a 24-bit script address. Both ends of the range count:
  // 0x3C, 0xA3 and 0xC6 make 0xC6A33C, the last address accepted. Outside it the arena byte is not
  // trusted and the answer is 0.
  const uint32_t script = g_ram[0x0C90] | g_ram[0x0CB8] << 8 | (uint32_t)g_ram[0x0CE0] << 16;
  return script >= 0xC6A1AC && script <= 0xC6A33C ? g_ram[kArena] : 0;
}
