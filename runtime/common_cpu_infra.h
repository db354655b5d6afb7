/* CPU bus and dispatch of compiled routines, the recompiled call stack, the
 * frame watchdog, DRAM refresh and the console start-up contract.
 * C-compatible: generated game code includes it and defines the tables and
 * SnesInit. */
#pragma once

#include <setjmp.h>
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

#include "runtime/cpu_state.h"

struct ReportText;

#ifdef __cplusplus
extern "C" {
#endif

struct Snes;

/* ------------------------------------------------------------------------
 * Compiled routines and their tables
 *
 * A body returns 0 to continue after its call site, 0x40000000 while an
 * unwind is armed (return at once, passing it up), or n (1 <= n < 0x40000000)
 * to return through n compiled frames, the current one counting as the first.
 * ---------------------------------------------------------------------- */
#define RECOMP_UNWIND 0x40000000u
#define DISPATCH_END_PC 0xFFFFFFFFu /* pc of a table's end row */

typedef uint32_t RecompBody(CpuState *cpu);

/* One row of a dispatch table; rows sorted by pc ascending, ended by a row
 * whose pc is DISPATCH_END_PC. */
typedef struct DispatchEntry {
  uint32_t pc;              /* 24-bit address */
  RecompBody *body[4];      /* by (m << 1) | x; null where not compiled */
  uint8_t inline_arg_bytes; /* bytes that follow a call to pc in the game's code */
} DispatchEntry;

/* One row of a RAM-routine guard table, sorted by pc; ended like the above. */
typedef struct RamRoutineGuard {
  uint32_t pc;     /* in $7E0000-$7FFFFF */
  uint32_t length; /* bytes hashed */
  uint32_t hash;   /* FNV-1a of the bytes the body was compiled from */
} RamRoutineGuard;

/* The program's built-in tables. The dispatch count excludes the end row,
 * the guard count includes it (a program without guards has count 1). */
extern const DispatchEntry g_dispatch_table[];
extern const uint32_t g_dispatch_table_count;
extern const RamRoutineGuard g_ram_routine_guards[];
extern const uint32_t g_ram_routine_guard_count;

/* FNV-1a over bytes (offset basis 0x811C9DC5, prime 16,777,619). */
uint32_t cpu_fnv1a(const uint8_t *data, size_t len);

/* ------------------------------------------------------------------------
 * Bus: bank and 16-bit address separately; every byte moved becomes the
 * state's open-bus byte. Words are low byte first, the high byte at
 * address + 1 within the bank.
 * ---------------------------------------------------------------------- */
uint8_t cpu_read8(CpuState *cpu, uint8_t bank, uint16_t adr);
void cpu_write8(CpuState *cpu, uint8_t bank, uint16_t adr, uint8_t val);
uint16_t cpu_read16(CpuState *cpu, uint8_t bank, uint16_t adr);
void cpu_write16(CpuState *cpu, uint8_t bank, uint16_t adr, uint16_t val);
/* The same after adding the access time to the master clock. */
uint8_t cpu_read8_paced(CpuState *cpu, uint8_t bank, uint16_t adr);
uint16_t cpu_read16_paced(CpuState *cpu, uint8_t bank, uint16_t adr);
void cpu_write8_paced(CpuState *cpu, uint8_t bank, uint16_t adr, uint8_t val);
void cpu_write16_paced(CpuState *cpu, uint8_t bank, uint16_t adr, uint16_t val);
/* Master clocks one access to the 24-bit address takes (6, 8 or 12). */
uint32_t cpu_region_speed(uint32_t adr24);
/* The same for a given MEMSEL ($420D bit 0) instead of the current one. */
uint32_t cpu_region_speed_at(uint32_t adr24, int memsel);

/* Page table of the CPU bus: one entry per 4 KiB page of the 24-bit space
 * (index adr24 >> CPU_BUS_PAGE_SHIFT). Work RAM pages, and the ROM pages of
 * LoROM and HiROM boards, read straight from the page's bytes; every other
 * page (registers, SRAM, coprocessor boards) goes through the full decoder.
 * The access speed follows MEMSEL by its column. cpu_bus_pages_sync rebuilds
 * the table when the cartridge or its mapping changed since the last build. */
#define CPU_BUS_PAGE_SHIFT 12
#define CPU_BUS_PAGE_COUNT 4096
#define CPU_BUS_PAGE_MASK 0xFFFu
enum {
  kCpuBusPageDecoded = 0, /* no direct bytes */
  kCpuBusPageWram = 1,    /* $7E/$7F */
  kCpuBusPageLowWram = 2, /* the first 8 KiB of work RAM in the system banks */
  kCpuBusPageRom = 3,
};
typedef struct CpuBusPage {
  uint8_t *base;    /* the byte of the page's first address; null when decoded */
  uint8_t kind;     /* kCpuBusPage* */
  uint8_t speed[2]; /* master clocks per access by MEMSEL; 0 where the page mixes speeds */
} CpuBusPage;
extern CpuBusPage g_cpu_bus_pages[CPU_BUS_PAGE_COUNT];
void cpu_bus_pages_sync(void);
/* Master clocks of one access through its page. The one kind of page that
 * mixes speeds is $4000-$4FFF of the system banks: 12 below $4200, 6 from it. */
static inline uint32_t cpu_bus_page_speed(const CpuBusPage *page, uint32_t adr24, int memsel) {
  uint32_t s = page->speed[memsel != 0];
  return s ? s : ((adr24 & 0xffff) < 0x4200 ? 12u : 6u);
}
/* The same for a page with direct bytes (work RAM and ROM pages), which never
 * mixes speeds. */
static inline uint32_t cpu_bus_direct_page_speed(const CpuBusPage *page, int memsel) {
  return page->speed[memsel != 0];
}
/* Offset into cartridge SRAM, or -1 (no SRAM, no cartridge, not SRAM). */
int32_t cpu_sram_offset(uint8_t bank, uint16_t adr);

/* Pointer to the ROM byte (or CX4 RAM byte) the 24-bit address maps to. An
 * address that maps nowhere gives the start of the ROM (null without one). */
uint8_t *RomPtr(uint32_t adr24);
/* The mods' ROM query: pointer to the cartridge image byte the address maps
 * to, or null where no ROM maps (work RAM, SRAM, registers, coprocessor
 * windows) or without a cartridge. */
uint8_t *SnesRomPtr(uint32_t adr24);
/* Byte of the loaded image at offset (file order); 0 beyond the image or
 * without one. */
uint8_t SnesRomImageByte(uint32_t offset);
/* Pointer to the byte an indirect operand names: DB of the system CPU record
 * with the 16-bit pointer read from work RAM at ram_offset, plus add. */
uint8_t *IndirPtrDB(uint32_t ram_offset, uint32_t add);
/* The same for a 24-bit address plus add. */
uint8_t *IndirPtr_Slow(uint32_t adr24, uint32_t add);
/* memcpy for len > 0. */
void MemCpy(void *dst, const void *src, int len);
/* A path the code generator held impossible: prints "Unreachable!", counts; 0. */
uint32_t Unreachable(void);
/* Times Unreachable ran in this process. */
uint64_t cpu_unreachable_count(void);

/* A write-log scope (QUILLFEN_WLOG) around code that is not a compiled
 * routine, such as an interpreter run; does nothing without the switch or
 * while another scope is open. */
void cpu_wlog_scope_open(const char *name);
void cpu_wlog_scope_close(void);

/* Store hook for work-RAM offsets 0x1E71-0x1E79 (work-RAM offset, interpreter PC). */
typedef void CpuStoreHook(uint32_t offset, uint32_t pc24);
void cpu_set_stage_window_store_hook(CpuStoreHook *hook);
void cpu_dbg_funcname(void);

/* ------------------------------------------------------------------------
 * Dispatch
 * ---------------------------------------------------------------------- */
/* Selects the tables lookups use; a null dispatch table returns to the built-in ones. */
void cpu_select_program(const DispatchEntry *table, uint32_t count, const RamRoutineGuard *guards,
                        uint32_t guard_count);
/* Selects an empty table: everything runs on the interpreter. */
void cpu_select_interpreted_program(void);
/* Jump to target: runs its body, else the interpreter for a known entry; with
 * no entry at all S := expected_s and the result is 0. PB := target's bank. */
uint32_t cpu_dispatch_pc_from(CpuState *cpu, uint32_t target, uint16_t expected_s, uint32_t site_pc);
uint32_t cpu_dispatch_pc(CpuState *cpu, uint32_t target, uint16_t expected_s);
/* JSR to target from site: pushes site + 2, then the body or the interpreter. */
uint32_t cpu_dispatch_call_pc(CpuState *cpu, uint32_t target, uint32_t site_pc);
/* Call whose return frame (frame_size bytes) the caller already pushed. */
uint32_t cpu_dispatch_call_pc_pushed(CpuState *cpu, uint32_t target, uint32_t site_pc, uint8_t frame_size,
                                     uint32_t *return_pc_out);
/* Runs the body with the given return frame size; 0 without a usable body. */
uint32_t cpu_dispatch_pc_paired(CpuState *cpu, uint32_t target, uint8_t frame_size);
/* 1 when a usable body exists for the current m and x (RAM guards applied). */
int cpu_dispatch_has_entry(CpuState *cpu, uint32_t target);
/* Inline argument bytes of the exact or mirrored entry, else 0. */
uint32_t cpu_dispatch_inline_arg_bytes(uint32_t target);
/* Why a target with the m/x index has or lacks a usable body (static text). */
const char *cpu_dispatch_entry_reason(uint32_t target, int mx);
/* 1 when the len (1..4) bytes from adr24 (16-bit wrap) map to ROM offset .. offset + len - 1. */
int cpu_aot_rom_mapping_matches(uint32_t adr24, uint32_t rom_offset, int len);
void cpu_dispatch_found_totals(uint64_t *runs, uint64_t *misses);
/* The dispatch event log is not kept. */
int cpu_dispatch_log_count(void);
void cpu_dispatch_log_at(int index);
void CpuDispatchLogDumpJson(FILE *f);
/* The same report members as text; safe in a signal handler. */
void CpuDispatchLogDumpText(struct ReportText *t);

/* ------------------------------------------------------------------------
 * Recompiled call stack (64 entries, index 0 outermost)
 * ---------------------------------------------------------------------- */
enum { kRecompStackMax = 64 };
extern const char *g_recomp_stack[kRecompStackMax]; /* names are the callers' (literals) */
extern uint16_t g_cpu_entry_s[kRecompStackMax];
extern uint8_t g_cpu_entry_return_frame[kRecompStackMax];
extern uint8_t g_cpu_entry_s_valid[kRecompStackMax];
extern uint8_t g_cpu_entry_tailcall[kRecompStackMax];
extern int g_recomp_stack_top;
extern const char *g_last_recomp_func; /* "(none)" when nothing ran */

void RecompStackPush(const char *name);
/* An interpreter run: its entry S cannot match returns. */
void RecompStackPushInterpreter(const char *name);
void RecompStackPop(void);
void RecompStackPopYield(void);
/* Prints the stack to stderr, innermost first. */
void RecompStackDump(void);
/* Prints the entries with their details; a non-zero mark_s flags matching entries. */
void recomp_dump_frame_array(FILE *f, uint16_t mark_s);

/* Tail-call context: the callee of a tail call inherits the caller's frame. */
typedef struct CpuTailcallContext {
  uint8_t valid;
  uint16_t entry_s;
  uint8_t hrv;
} CpuTailcallContext;
extern uint8_t g_tailcall_context_valid;
extern uint16_t g_tailcall_entry_s;
extern uint8_t g_tailcall_hrv;
void cpu_tailcall_inherit_return_context(uint16_t entry_s, uint8_t frame_size);
/* 1 and the context (consumed) when one was pending, else 0; outputs may be null. */
int cpu_take_tailcall_return_context(uint16_t *entry_s, uint8_t *frame_size);
void cpu_tailcall_context_save(CpuTailcallContext *out);
void cpu_tailcall_context_restore(const CpuTailcallContext *in);

/* Nesting of interrupt handlers entered from the frame driver. */
extern uint32_t g_interrupt_context_depth;
void cpu_interrupt_context_enter(void);
void cpu_interrupt_context_leave(void);
int cpu_interrupt_context_active(void);

/* Compiled frames a return to S leaves (matching entry S + frame size), or -1. */
int cpu_resolve_post_return_skip(uint16_t s);
/* The same matching entry S itself, or -1. */
int cpu_resolve_ancestor_skip(uint16_t s);
/* Records an abandoned dispatch at site and sets S = entry_s + frame size; 0. */
uint32_t cpu_unresolved_abandon_balanced(CpuState *cpu, uint32_t site_pc, uint16_t entry_s, uint8_t frame_size);
void CpuUnresolvedAbandonDumpJson(FILE *f);
void RecompStackBalDumpJson(FILE *f);
/* The same report members as text; safe in a signal handler. */
void CpuUnresolvedAbandonDumpText(struct ReportText *t);
void RecompStackBalDumpText(struct ReportText *t);
void RecompStackBalDumpStderr(void);
/* There is no snapshot lookup: null. */
void *recomp_snap_lookup(void);

/* ------------------------------------------------------------------------
 * Frame watchdog
 *
 * RtlRunFrame sets g_watchdog_jmp around the frame's game code. A frame that
 * burns more than 5 s of process CPU time is abandoned by a longjmp from
 * WatchdogCheck back to it; the frame runner then resets the call stack, the
 * contexts and the interpreter bridge (interp_bridge_abandon_frame) and
 * releases audio-lock levels taken inside the frame. Code that runs between
 * the frame runner and WatchdogCheck must hold no object with a non-trivial
 * destructor and no lock other than the audio lock.
 * ---------------------------------------------------------------------- */
extern jmp_buf g_watchdog_jmp;
extern int g_watchdog_jmp_armed; /* g_watchdog_jmp is valid */
extern uint32_t g_watchdog_tripped;
void WatchdogFrameStart(void);
/* Charges DRAM refresh; after 5 s of CPU time in one frame, abandons the frame. */
void WatchdogCheck(void);
/* After the jump: empties the call stack, drops the tail-call and interrupt
 * contexts, resets the interpreter bridge and releases the audio-lock levels
 * taken above audio_lock_depth. */
void WatchdogRecover(int audio_lock_depth);
/* Test hook: the CPU-time limit in seconds (5.0 by default). */
void watchdog_set_limit_seconds(double seconds);

/* ------------------------------------------------------------------------
 * DRAM refresh: 40 master clocks per scanline the CPU ran through
 * ---------------------------------------------------------------------- */
extern uint64_t g_refresh_charged_upto;
extern uint64_t g_refresh_phase; /* clocks run since the last charged line */
#define CPU_REFRESH_LINE_CLOCKS 1364
void snes_refresh_charge(void);
/* snes_refresh_charge with its common case inline: while the clocks since the
 * last charge complete no line, they only add to the phase. */
static inline void snes_refresh_charge_quick(void) {
  uint64_t m = g_cpu.master_clock, c = g_refresh_charged_upto;
  if (c != 0 && c <= m && g_refresh_phase + (m - c) < CPU_REFRESH_LINE_CLOCKS) {
    g_refresh_phase += m - c;
    g_refresh_charged_upto = m;
    return;
  }
  snes_refresh_charge();
}
/* Marks everything up to the master clock as charged without charging it. */
void snes_refresh_exempt(void);
void snes_refresh_state_get(uint64_t *phase, uint64_t *charged_upto);
void snes_refresh_state_set(uint64_t phase, uint64_t charged_upto);

/* ------------------------------------------------------------------------
 * Console start-up
 * ---------------------------------------------------------------------- */
/* The cartridge memories of the running console (owned by the cartridge). */
extern uint8_t *g_rom;
extern uint8_t *g_sram;
extern uint32_t g_sram_size;

/* Builds the console over the ROM bytes (the caller's) and returns it, or
 * null. The setup build stops here with its message instead. */
struct Snes *SnesInit(const uint8_t *data, size_t size);
/* What a console start-up with generated code does: creates the system record
 * around g_ram, loads the ROM, publishes g_snes, g_snes_cpu, g_ppu, g_dma,
 * g_rom, g_sram and g_sram_size, initialises g_cpu, resets the machine and
 * calls the registered game's initialize. Null, with nothing published and
 * nothing kept, when the ROM is refused. */
struct Snes *rtl_console_start(const uint8_t *data, size_t size);

#ifdef __cplusplus
}
#endif
