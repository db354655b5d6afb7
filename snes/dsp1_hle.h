// DSP-1 commands computed without the chip's firmware: 16-bit fixed-point
// words in and out (Q15 fractions, angles where 0x8000 is half a turn,
// mantissa and exponent pairs). Inputs outside the ranges the set covers are
// refused, and the caller then asks for the firmware.
#pragma once

#include <cstdint>

enum {
  kDsp1HleMaxInputs = 7,
  kDsp1HleMaxOutputs = 4,
  kDsp1HleStateSize = 38,
};

// What Parameter (0x02) leaves for Project (0x06) and Raster (0x0A). Its
// 38-byte stream form is these fields in order, little-endian, then the flag
// and one reserved zero byte.
struct Dsp1HleState {
  int16_t sinAas, cosAas, sinAzs, cosAzs;
  int16_t cx, cy, cz;
  int16_t gx, gy, gz;
  int16_t lesMantissa, lesExponent, les;
  int16_t fzMantissa, fzExponent;
  int16_t cosAzsLes;
  int16_t secAzsCoefficient, secAzsExponent;  // 1 / cos Azs
  uint8_t valid;
};

// Input and output word counts of a command (either pointer may be null);
// 0 for a command outside the set.
int dsp1_hle_command_shape(uint8_t command, int *inputs, int *outputs);
// Runs a command; 1 with *output_count set (it is 0 first), 0 when refused:
// a command outside the set, missing buffers (0x80 needs none), a wrong
// input count, too small an output buffer, or inputs outside the set's range.
// Parameter, Project and Raster need state; the others ignore it.
int dsp1_hle_execute_state(Dsp1HleState *state, uint8_t command, const uint16_t *inputs, int input_count,
                           uint16_t *outputs, int output_capacity, int *output_count);
// The same without state: Parameter, Project and Raster are refused.
int dsp1_hle_execute(uint8_t command, const uint16_t *inputs, int input_count, uint16_t *outputs,
                     int output_capacity, int *output_count);
// Zeroes the state (null allowed).
void dsp1_hle_state_reset(Dsp1HleState *state);

// Sine and cosine of a 16-bit angle, as the commands use them (Q15).
int16_t dsp1_hle_sin(int16_t angle);
int16_t dsp1_hle_cos(int16_t angle);
