// The game's records and frame: the game-information record kGameInfo
// registered with the runtime, the callbacks of that record (frame step,
// drawing, resets, snapshot gate) and the runtime's debug hooks. Everything
// runs on the emulation thread.
#pragma once

#include <cstdint>

#include "runtime/common_rtl.h"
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

// Test seam: called with the name of every call the frame step, the drawing,
// the scanline observer and the resets make, just before it is made (null:
// none).
typedef void GameCallTrace(const char *call);
void GameSetCallTrace(GameCallTrace *trace);

// The runtime's debug hooks, debug_on_block_enter, debug_on_wram_write_byte
// and debug_on_wram_write_word, are declared in runtime/runtime_hooks.h.
