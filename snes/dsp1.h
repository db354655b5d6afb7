// DSP-1 (NEC uPD77C25) math coprocessor, with firmware or the built-in command set.
#pragma once

#include <cstdint>

#include "snes/dsp1_hle.h"

struct RtlStateStream;

enum {
  kDsp1FirmwareSize = 8192,
  kDsp1BlockSize = 716,
  kDsp1HleBlockSize = 104,
  kDsp1HostRingSize = 32,
};

// Flags of one accumulator.
struct Dsp1AluFlags {
  uint8_t ov0, ov1, z, c, s0, s1;
};

// One data-register access of the firmware-free mode, for the report a
// refused command prints.
struct Dsp1HostAccess {
  uint64_t master;
  uint8_t value, write, status, phase, command, inputByte, outputByte, unused;
};

// The firmware-free mode's port state around the command set.
enum { kDsp1PhaseIdle = 0, kDsp1PhaseInput = 1, kDsp1PhaseOutput = 2, kDsp1PhaseFailed = 3 };
struct Dsp1Hle {
  Dsp1HleState state;
  uint16_t inputs[kDsp1HleMaxInputs];
  uint16_t outputs[kDsp1HleMaxOutputs];
  uint8_t phase, command, inputCount, outputCount, inputByte, outputByte, outputAborted, failedCommand;
  uint32_t busy;                 // DSP cycles until RQM rises
  uint16_t parameterLow[4];      // Parameter inputs 0-3
  uint16_t parameterHigh[4];     // Parameter inputs 3-6
  uint64_t lastAccess;           // last_sync at the last data access
  uint8_t accessed;
};

struct Dsp1 {
  uint32_t prom[2048];  // 24-bit instructions
  uint16_t drom[1024];
  uint16_t ram[256];
  uint16_t stack[16];
  uint16_t pc;  // 11 bits
  uint16_t rp;  // 10 bits
  uint16_t dp;  // 8 bits: DPL low nibble, DPH high nibble
  uint8_t sp;   // 4 bits
  uint16_t si, so, k, l, m, n, a, b, tr, trb, dr;
  uint8_t p0, p1, ei, sic, soc, drc, dma, drs, usf0, usf1, rqm;
  uint8_t siack, soack;
  uint8_t reserved;
  Dsp1AluFlags flagsA, flagsB;
  uint32_t firmware_loaded;
  uint32_t hle_active;
  uint32_t missing_reports;
  uint32_t in_sync;
  uint64_t last_sync;
  uint32_t clock_remainder;
  int64_t pending_cycles;
  uint64_t instructions, host_reads, host_writes;
  uint64_t command_counts[256];
  // Timing trace (QUILLFEN_DSP1_TIMING_TRACE).
  uint64_t trace_start;
  uint8_t trace_command, trace_stage, trace_input_count, trace_on;
  uint16_t trace_inputs[7];
  Dsp1HostAccess ring[kDsp1HostRingSize];
  uint64_t ring_count;
  Dsp1Hle hle;
};

// New zero-filled record, or null.
Dsp1 *dsp1_create(void);
// Frees the record (null allowed).
void dsp1_destroy(Dsp1 *dsp1);
// Looks for the 8 KiB firmware: QUILLFEN_DSP1_ROM, then dsp1b.rom, dsp1.rom,
// dsp1.bin in the working folder and in its firmware/ folder, then in
// rom_path's folder (rom_path may be null). 1 when one loaded; 0 switches to
// the built-in command set.
int dsp1_load_firmware(Dsp1 *dsp1, const char *rom_path);
void dsp1_reset(Dsp1 *dsp1);
// Runs the chip up to the master-clock position.
void dsp1_sync(Dsp1 *dsp1, uint64_t master_clock);
// Address bit 0 set: status register; clear: data register.
uint8_t dsp1_read(Dsp1 *dsp1, uint16_t adr);
void dsp1_write(Dsp1 *dsp1, uint16_t adr, uint8_t val);
// Byte access to the data RAM (0-511, low byte of a word at the even address).
uint8_t dsp1_read_data_ram(Dsp1 *dsp1, uint16_t adr);
void dsp1_write_data_ram(Dsp1 *dsp1, uint16_t adr, uint8_t val);
int dsp1_firmware_loaded(const Dsp1 *dsp1);
int dsp1_hle_active(const Dsp1 *dsp1);
// The built-in command set refused a command (and which); the chip then
// stays stopped until reset.
int dsp1_hle_failed(const Dsp1 *dsp1);
uint8_t dsp1_hle_failed_command(const Dsp1 *dsp1);
uint64_t dsp1_instructions_executed(const Dsp1 *dsp1);
uint64_t dsp1_host_reads(const Dsp1 *dsp1);
uint64_t dsp1_host_writes(const Dsp1 *dsp1);
uint64_t dsp1_command_count(const Dsp1 *dsp1, uint8_t command);
// The 716-byte block (layout in dsp1.cpp). A loaded block has its pointers
// and counters masked and its firmware-free state checked against the
// command table; one that cannot be made valid fails the stream and changes
// nothing. After a load the next catch-up only takes the master clock as its
// reference.
void dsp1_saveload(Dsp1 *dsp1, RtlStateStream *s);
