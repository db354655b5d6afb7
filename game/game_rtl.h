// The game's records and frame: the game-information record kGameInfo
// registered with the runtime, the callbacks of that record (frame step,
// drawing, resets, snapshot gate) and the runtime's debug hooks. Everything
// runs on the emulation thread.
#pragma once

#include <cstdint>

#include <cstddef>

#include "runtime/common_rtl.h"
#include "runtime/interp_bridge.h"
#include "runtime/runtime_hooks.h"
#include "runtime/state_stream.h"

struct Ppu;

// Lives for the whole process.
extern const RtlGameInfo kGameInfo;

// A scanline observer: called with the picture unit after each rendered
// line 1..224 and the context its installer gave.
typedef void GameLineObserver(Ppu *ppu, int line, void *context);

// initialize: multitap off on port 0 and on on port 1, then the frame driver reset.
void GameInitialize(void);
// run_one_frame: the mods' before-frame hooks, the frame, the after-frame
// hooks, Discord, then the state trace (TQE_STATE_TRACE, read on the first call).
void GameRunOneFrame(void);
// draw_ppu_frame: renders the frame with the overlay observers when any
// overlay mod is on, then the mods that draw on the finished frame.
void GameDrawPpuFrame(void);
// The game's scanline observer: the overlay mods in order for lines 1..223,
// in reverse order at line 224.
void ObserveOverlays(Ppu *ppu, int line, void *context);
// session_reset and hardware_reset: frame driver reset, then every mod's reset.
void GameSessionReset(void);
void GameHardwareReset(void);
// snapshot_allowed: false while boss rush forbids snapshots.
bool GameSnapshotAllowed(void);
// save_extra / load_extra: the mods' blocks after the hardware state.
void GameSaveExtra(RtlStateStream *s);
void GameLoadExtra(RtlStateStream *s, uint32_t version);

// ---- Mod registration. One constructor here registers every mod, in this
// order (it is the order of the plugin reset list): ptbr, normal characters,
// portal labels, normal hud, jorrels, gold battle, pause menu, infinite
// lives, infinite time, com level 4, battle variants, battle rules, boss
// rush, normal coop, coop corner spawns, selection colours, subordinate,
// extra characters, ruskel kings. The names of the register_ functions in
// that order, for tests; count in *count.
const char *const *GameModRegistrationOrder(int *count);

// ---- Cartridge sites. Every byte goes through SnesRomPtr, one at a time;
// an address that maps to no ROM makes the whole call answer false.

// Whether the n bytes at the address equal want.
bool GameRomMatches(uint32_t adr24, const uint8_t *want, size_t n);
// Whether the n bytes at the address all read 0xFF (free space).
bool GameRomIsFree(uint32_t adr24, size_t n);
// Copies n image bytes from the address into out.
bool GameRomRead(uint32_t adr24, uint8_t *out, size_t n);
// Writes n bytes at the address; checks every address before writing any.
bool GameRomWrite(uint32_t adr24, const uint8_t *bytes, size_t n);

// A run of cartridge bytes a mod compares before it patches or hooks: the
// game's own bytes there, or, with bytes null, free space (0xFF) it fills.
struct GameRomSite {
  uint32_t address;  // 24-bit
  uint32_t length;
  const uint8_t *bytes;
};
// One mod's sites, in the order it checks them.
struct GameRomSiteList {
  const char *mod;  // named in the supported-dump verdict
  const GameRomSite *sites;
  size_t count;
};
// Whether the loaded cartridge holds the site, or every site of the list.
bool GameRomSiteMatches(const GameRomSite &site);
bool GameRomSitesMatch(const GameRomSiteList &list);

// A mod's undo list of cartridge patches: each record the address, the
// length (at most 24) and the bytes that stood there before.
struct GameRomPatch {
  uint32_t address;
  uint32_t length;
  uint8_t old[24];
};
struct GameRomPatchList {
  GameRomPatch *records;
  uint32_t capacity;
  uint32_t count;
};
// Records the old bytes and writes the new ones; does nothing when the list
// is full, the length is above 24 or the address maps to no ROM.
bool GameRomPatchApply(GameRomPatchList *list, uint32_t adr24, const uint8_t *bytes, uint32_t length);
// Takes every patch back, newest first, and empties the list.
void GameRomPatchUndo(GameRomPatchList *list);

// ---- The interpreter pc-hook chain. A mod's place in it: chained when
// installed is 1, with the hook it called before it.
struct GamePcHookLink {
  uint8_t installed;
  InterpPcHook *previous;
};
// Puts mine on top of the chain, once.
void GamePcHookChain(GamePcHookLink *link, InterpPcHook *mine);
// Takes mine off the chain when it is still on top; always forgets the link.
void GamePcHookUnchain(GamePcHookLink *link, InterpPcHook *mine);

// ---- Save blocks. A tagged block is the tag's four letters, then fixed
// fields. Loaders first put their mod at its starting values, then return
// when GameBlockAbsent (a snapshot from before the block).
void GameBlockSave(RtlStateStream *s, const char *tag, const void *body, size_t n);
bool GameBlockAbsent(RtlStateStream *s);
// Reads the tag and n body bytes; false, with the stream failed, when they
// are short or the tag differs.
bool GameBlockLoad(RtlStateStream *s, const char *tag, void *body, size_t n);
// Reads n more bytes of a block's later tail when the stream still has bytes;
// false when it had none (the tail keeps its starting values) or on failure.
bool GameBlockLoadTail(RtlStateStream *s, void *body, size_t n);
// The frame driver's resume point inside block 1, right after the execution
// record: a 32-bit length, then the driver's block.
void GameSaveDriverBlock(RtlStateStream *s);
void GameLoadDriverBlock(RtlStateStream *s);

// Test seam: called with the name of every call the frame step, the drawing,
// the scanline observer and the resets make, just before it is made (null:
// none).
typedef void GameCallTrace(const char *call);
void GameSetCallTrace(GameCallTrace *trace);

// The runtime's debug hooks, debug_on_block_enter, debug_on_wram_write_byte
// and debug_on_wram_write_word, are declared in runtime/runtime_hooks.h.
