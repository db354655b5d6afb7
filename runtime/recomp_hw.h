/* Register routing between game code and the hardware ($2000-$5FFF of the
 * system banks), APU catch-up and the sound-program upload. C-compatible:
 * generated code calls the register entry points. */
#pragma once

#include <stdbool.h>
#include <stdint.h>

#include "runtime/cpu_state.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Bit 0 of the last $420D write (fast ROM timing). */
extern uint8_t g_memsel;

/* Register write and read for compiled code. ReadReg uses the CPU's open-bus
 * byte; unmapped reads return the open-bus byte unchanged. */
void WriteReg(uint16_t adr, uint8_t val);
uint8_t ReadRegOpenBus(uint16_t adr, uint8_t open_bus);
uint8_t ReadReg(uint16_t adr);
/* Word forms: low byte first, except the APU ports, which get the high byte
 * first. ReadRegWord leaves the high byte on the CPU's open bus. */
void WriteRegWord(uint16_t adr, uint16_t val);
uint16_t ReadRegWord(uint16_t adr);
/* $4200-$421F through the system record. */
void recomp_write_internal_reg(uint16_t adr, uint8_t val);
uint8_t recomp_read_internal_reg(uint16_t adr);

/* APU port observers: at most 8 of each kind, in registration order, without
 * duplicates. A read observer may change the value; true claims the read. A
 * write observer's true swallows the write. Add: 1 added or already there, 0
 * for null or a full list. */
typedef bool RtlApuPortReadObserver(uint16_t adr, uint8_t *val);
typedef bool RtlApuPortWriteObserver(uint16_t adr, uint8_t val);
int RtlAddApuPortReadObserver(RtlApuPortReadObserver *fn);
void RtlRemoveApuPortReadObserver(RtlApuPortReadObserver *fn);
int RtlAddApuPortObserver(RtlApuPortWriteObserver *fn);
void RtlRemoveApuPortObserver(RtlApuPortWriteObserver *fn);
/* The value after the read observers. */
uint8_t rtl_apu_port_observers_read(uint16_t adr, uint8_t val);
/* Runs every write observer; 1 when one of them swallowed the write. */
int rtl_apu_port_observers_filter(uint16_t adr, uint8_t val);

/* CPU write to an APU port ($2140-$217F); takes the audio lock itself. */
void RtlApuWrite(uint16_t adr, uint8_t val);
/* Guest APU cycle the CPU's present master clock corresponds to. */
uint64_t rtl_apu_guest_target(void);
/* Brings the audio unit to the CPU's present; the caller holds the audio lock. */
void rtl_sync_apu_to_cpu_locked(void);
/* Legacy catch-up accounting, used while no frame timeline is active. */
void rtl_accumulate_apu_catchup(void);
/* Periodic catch-up for long CPU stretches without port access. */
void rtl_apu_pace_check(void);

/* High-level replacement of the game's sound-program upload: the block stream
 * named by the 24-bit pointer at the direct page. 1 on success, 0 on failure
 * (with a message). */
int RtlUploadSpcImageFromDp(CpuState *cpu);
int RtlUploadSpcImageFromDpLive(CpuState *cpu);
/* The same, then the CPU registers as the game's upload routine leaves them. */
int RtlHandleSpcUpload(CpuState *cpu);

#ifdef __cplusplus
}
#endif
