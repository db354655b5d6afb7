/*
 * Computes a set of DSP-1 commands with mostly integer arithmetic that truncates and wraps at 16
 * and 32 bits. dsp1_hle_execute_state looks the command up in kShapes, checks the call against
 * that entry, copies the inputs to a local array, runs one case and hands results out only on
 * success. Parameter fills the caller's Dsp1HleState; Project and Raster refuse to run before it
 * has. Wide ranges travel as a 16-bit mantissa with an exponent: Normalize and NormalizeWide make
 * such pairs, Inverse takes reciprocals of them and Denorm turns them back into plain words.
 */
#include "snes/dsp1_hle.h"

#include <cmath>
#include <cstring>

namespace {

struct Shape {
  uint8_t command, inputs, outputs;
};

// A command added here also needs a case in dsp1_hle_execute_state, whose default refuses it.
// Counts must fit kDsp1HleMaxInputs and kDsp1HleMaxOutputs, the sizes of the local arrays there.
const Shape kShapes[] = {
    {0x00, 2, 1}, {0x20, 2, 1}, {0x02, 7, 4}, {0x04, 2, 2}, {0x06, 3, 3}, {0x08, 3, 2},
    {0x0a, 1, 4}, {0x0c, 3, 2}, {0x10, 2, 2}, {0x18, 4, 1}, {0x28, 3, 1}, {0x80, 0, 0},
};

const Shape *FindShape(uint8_t command) {
  for (const Shape &s : kShapes)
    if (s.command == command) return &s;
  return nullptr;
}

// Arithmetic wraps as the chip's 16- and 32-bit registers do.
inline int16_t W16(int64_t v) { return (int16_t)(uint16_t)v; }
inline int32_t W32(int64_t v) { return (int32_t)(uint32_t)v; }
// Shifts as unsigned so bits leaving the top are dropped without signed overflow; n must stay
// below 32.
inline int32_t Shl32(int32_t v, int n) { return (int32_t)((uint32_t)v << n); }
// The 32-bit product shifted right by 15, as a 16-bit value.
inline int16_t Q15(int64_t a, int64_t b) { return W16(W32(a * b) >> 15); }

int16_t Clamp16(double v) {
  if (v > 32767) return 32767;
  if (v < -32768) return -32768;
  return (int16_t)v;
}

// 32768 sin(x π / 32768), truncated toward zero.
int16_t SinTable(int32_t x) { return Clamp16(std::trunc(32768.0 * std::sin((double)x * M_PI / 32768.0))); }

// Shift that brings the bit below the sign of a 16-bit value to differ from it.
int NormShift(int16_t v) {
  // The XOR folds negative values onto positive ones, so 0 and -1 both leave no bit and take the
  // full shift of 15. For 0x1000 the top bit is 12 and the shift 2, which gives 0x4000.
  uint16_t f = (uint16_t)(v ^ (v >> 15)) & 0x7fff;
  if (!f) return 15;
  int top = 31 - __builtin_clz(f);
  return 14 - top;
}

// The exponent is read as well as written: the shift is subtracted from what is already there, so
// callers set it first and can chain several calls on one exponent.
void Normalize(int16_t v, int16_t *mantissa, int16_t *exponent) {
  int k = NormShift(v);
  *mantissa = W16((int32_t)((uint32_t)(uint16_t)v << k));
  *exponent = W16(*exponent - k);
}

// Moves the leading bit to bit 29 and keeps the upper part: 0x10000 has top bit 16, shift 13 and
// mantissa 0x4000. Unlike Normalize it overwrites the shift.
void NormalizeWide(int32_t v, int16_t *mantissa, int16_t *shift) {
  uint32_t f = (uint32_t)(v ^ (v >> 31)) & 0x3fffffff;
  if (!f) {
    *shift = 30;
    *mantissa = W16(Shl32(v, 30) >> 15);
    return;
  }
  int top = 31 - __builtin_clz(f);
  // Same shift of 4 as the general path would give, but the low four mantissa bits are cleared.
  if (top == 25) {
    *shift = 4;
    *mantissa = W16((v >> 11) & ~0xf);
    return;
  }
  int k = 29 - top;
  *shift = (int16_t)k;
  *mantissa = W16(Shl32(v, k) >> 15);
}

// Reciprocal of the Q15 mantissa c times 2^e, again as mantissa and exponent. For c = 0x6000
// (0.75) and e = 0 it yields 21846 and 1, that is 0.6667 * 2 = 1.3333. Zero gives the largest
// mantissa with exponent 47, which makes Denorm saturate later.
void Inverse(int16_t c, int16_t e, int16_t *coefficient, int16_t *exponent) {
  if (c == 0) {
    *coefficient = 0x7fff;
    *exponent = 47;
    return;
  }
  int32_t f = c == -32768 ? 0x7fff : (c < 0 ? -c : c);
  int32_t x = e;
  while (f < 0x4000) {
    f *= 2;
    x--;
  }
  // Exactly one half has the reciprocal 2, written as nearly 1 * 2^1 when positive and as -0.5 *
  // 2^2 when negative.
  if (f == 0x4000) {
    *coefficient = c > 0 ? 0x7fff : W16(0xc000);
    *exponent = W16(c > 0 ? 1 - x : 2 - x);
    return;
  }
  int32_t fp = f & ~0x7f;
  // The first estimate is half the reciprocal, from f without its low seven bits. For f = 0x4001
  // the quotient is 32768, hence the cap on the next line.
  int32_t r = (0x20000000 + fp / 2) / fp;
  if (r > 0x7fff) r = 0x7fff;
  // Two Newton steps follow. Each r - f * r * r comes out at half the refined estimate, so the
  // result is doubled before the second step and again at the end.
  int32_t t = W32((int64_t)r + (W32(-W32((int64_t)r * (W32((int64_t)f * r) >> 15))) >> 15));
  int32_t o = Shl32(t, 17) >> 16;
  o = W32((int64_t)o + (W32(-W32((int64_t)(W32((int64_t)f * o) >> 15) * o)) >> 15));
  int32_t out = 2 * o;
  if (c < 0) out = -out;
  *coefficient = W16(out);
  *exponent = W16(1 - x);
}

// Applies 2^x to a mantissa. A positive x saturates instead of shifting, with -32767 as the
// negative limit; right shifts of 16 or more give 0 even for negative values.
int16_t Denorm(int32_t x, int16_t m) {
  if (x > 0) return m > 0 ? 0x7fff : m < 0 ? -32767 : 0;
  if (x < 0) return -x < 16 ? (int16_t)(m >> -x) : 0;
  return m;
}

// Halves m, then shifts it right by a - b, so that components with different shifts share one
// scale and their sums have headroom.
int16_t Align(int32_t a, int32_t b, int16_t m) {
  int32_t d = a - b;
  if (d <= 0) return Q15(m >> 1, 0x7fff);
  if (d > 15) return 0;
  return (int16_t)((m >> 1) >> d);
}

// Digit-by-digit integer square root of (x · 0x3FFF0005) >> 6.
int16_t Root(int32_t x) {
  // The factor is just under 2^30, so the root is close to 4096 * sqrt(x). That keeps x = 64, the
  // largest value Distance passes, at 32767 and inside 16 bits.
  uint64_t n = ((uint64_t)(uint32_t)x * 0x3fff0005ull) >> 6;
  uint64_t root = 0, bit = 1ull << 62;
  while (bit > n) bit >>= 2;
  while (bit) {
    if (n >= root + bit) {
      n -= root + bit;
      root = (root >> 1) + bit;
    } else {
      root >>= 1;
    }
    bit >>= 2;
  }
  return W16((int64_t)root);
}

int32_t Square(int16_t v) { return (int32_t)v * v; }

bool Parameter(Dsp1HleState *st, const int16_t *in, int16_t *out) {
  const int16_t fx = in[0], fy = in[1], fz = in[2], lfe = in[3], les = in[4], aas = in[5], azs = in[6];
  // Cleared before the range check, so a refused Parameter also blocks Project and Raster.
  st->valid = 0;
  // Accepts azs from -0x3800 to 0x3800 (78.75 degrees either way) through one unsigned compare,
  // which keeps cosAzs away from zero for the divisions below.
  if ((uint16_t)(azs - 0x3801) < 0x8fff) return false;
  st->sinAas = dsp1_hle_sin(aas);
  st->cosAas = dsp1_hle_cos(aas);
  st->sinAzs = dsp1_hle_sin(azs);
  st->cosAzs = dsp1_hle_cos(azs);
  st->cx = Q15(st->sinAzs, -(int32_t)st->sinAas);
  st->cy = Q15(st->sinAzs, st->cosAas);
  st->cz = Q15(st->cosAzs, 0x7fff);
  int16_t dx = W16(Q15(lfe, st->cx) + fx), dy = W16(Q15(lfe, st->cy) + fy), dz = W16(fz + Q15(lfe, st->cz));
  // The point d lies lfe along the direction (cx, cy, cz) from the input point; g lies les back
  // from d and is the origin Project measures from.
  st->gx = W16(dx - Q15(st->cx, les));
  st->gy = W16(dy - Q15(st->cy, les));
  st->gz = W16(dz - Q15(st->cz, les));
  st->les = les;
  st->lesExponent = 0;
  Normalize(les, &st->lesMantissa, &st->lesExponent);
  st->fzExponent = 0;
  Normalize(dz, &st->fzMantissa, &st->fzExponent);

  int16_t q, d;
  Inverse(st->cosAzs, 0, &q, &d);
  int16_t i, e = st->fzExponent;
  Normalize(Q15(st->fzMantissa, q), &i, &e);
  // i is dz / cos Azs, the length along the direction from d to height zero. The cx and cy
  // computed from it below are where that line meets the plane.
  i = Denorm(d + e, i);

  st->cosAzsLes = Q15(st->cosAzs, les);
  int16_t w, x;
  Inverse(st->sinAzs, 0, &w, &x);
  int16_t r, n;
  Normalize(st->cosAzsLes, &r, &x);
  Normalize(Q15(r, w), &n, &x);

  int16_t p = Q15(st->sinAzs, i);
  int16_t cx = W16(dx + Q15(st->sinAas, p));
  int16_t cy = W16(dy - Q15(p, st->cosAas));

  int16_t vva;
  // Negates n and applies 2^x in one step. With azs = 0 the exponent 47 outlasts both
  // normalizations, at most 15 each, so a nonzero n saturates.
  if (x < 0) vva = -x < 16 ? W16((-(int32_t)n) >> -x) : 0;
  else if (x > 0) vva = (n < 0 && n != -32768) ? 0x7fff : n != 0 ? -32767 : 0;
  else vva = W16(-(int32_t)n);

  out[0] = 0;
  out[1] = vva;
  out[2] = cx;
  out[3] = cy;
  Inverse(st->cosAzs, 0, &st->secAzsCoefficient, &st->secAzsExponent);
  st->valid = 1;
  return true;
}

bool Project(const Dsp1HleState *st, const int16_t *in, int16_t *out) {
  if (!st->valid) return false;
  int16_t mx, tx, my, ty, mz, tz;
  // Differences of two 16-bit values need 17 bits, so they go through the wide form.
  NormalizeWide((int32_t)in[0] - st->gx, &mx, &tx);
  NormalizeWide((int32_t)in[1] - st->gy, &my, &ty);
  NormalizeWide((int32_t)in[2] - st->gz, &mz, &tz);
  // The smallest shift belongs to the largest component; Align brings the other two to its scale.
  int32_t c = tx - 1;
  if (ty - 1 < c) c = ty - 1;
  if (tz - 1 < c) c = tz - 1;
  int16_t e = Align(tx - c, 1, mx), f = Align(ty - 1, c, my), g = Align(tz - 1, c, mz);

  int16_t h = W16(-(int32_t)Q15(st->cx, e) - Q15(st->cy, f) - Q15(st->cz, g));
  // Undoes the common scale, leaving twice the negated dot product. The next step halves it and
  // adds les to get the depth to divide by.
  int32_t s = c < 17 ? Shl32(h, 16 - c) : (int32_t)h >> (c - 16);
  int16_t dm, j;
  NormalizeWide(W32((int64_t)(s == -1 ? 0 : s >> 1) + st->les), &dm, &j);
  int16_t u, uc = 0;
  Inverse(dm, 0, &u, &uc);
  int16_t l = Q15(u, st->lesMantissa);

  int16_t uh = W16(Q15(e, W32((int64_t)st->cosAas * 0xfffe) >> 16) + Q15(f, W32((int64_t)st->sinAas * 0xfffe) >> 16));
  int16_t hm, e0 = 0;
  Normalize(Q15(uh, l), &hm, &e0);
  // The 1 matches the exponent Inverse returns for a normalized positive dm.
  int32_t n = j - c + 1;
  int16_t hv = Denorm(st->lesExponent + n + e0, hm);

  int16_t uv = W16(Q15(f, Q15(st->cosAas, st->cosAzs)) +
                   Q15(g, W32((int64_t)-(int32_t)st->sinAzs * 0xfffe) >> 16) +
                   Q15(e, Q15(st->cosAzs, -(int32_t)st->sinAas)));
  int16_t vm, e1 = 0;
  Normalize(Q15(l, uv), &vm, &e1);
  int16_t vv = Denorm(n + st->lesExponent + e1, vm);

  int16_t rm;
  Normalize(l, &rm, &uc);
  // Scales les / depth by 256: with both at 256 the exponent is 21 + 0 - 6 - 22 = -7, and 32766 >>
  // 7 gives 255.
  int16_t mv = Denorm(j + uc + st->lesExponent - 22, rm);

  out[0] = hv;
  out[1] = vv;
  out[2] = mv;
  return true;
}

bool Raster(const Dsp1HleState *st, const int16_t *in, int16_t *out) {
  if (!st->valid) return false;
  int16_t w, e;
  // The exponent 7 leaves dz divided by this sum scaled by 256. With both at 256, e1 goes from -6
  // to -7 and o is 255.
  Inverse(W16(Q15(in[0], st->sinAzs) + st->cosAzsLes), 7, &w, &e);
  int16_t e1 = W16(st->fzExponent + e);
  int16_t e2 = W16(e1 + st->secAzsExponent);
  int16_t m = Q15(w, st->fzMantissa);
  int16_t o;
  Normalize(m, &o, &e1);
  o = Denorm(e1, o);
  int16_t an = Q15(st->cosAas, o), cn = Q15(o, st->sinAas);
  int16_t u;
  Normalize(Q15(m, st->secAzsCoefficient), &u, &e2);
  u = Denorm(e2, u);
  out[0] = an;
  out[1] = Q15(u, -(int32_t)st->sinAas);
  out[2] = cn;
  out[3] = Q15(u, st->cosAas);
  return true;
}

bool Distance(const int16_t *in, int16_t *out) {
  int32_t t = W32((int64_t)Square(in[0]) + Square(in[1]) + Square(in[2]));
  if (t == 0) {
    out[0] = 0;
    return true;
  }
  int16_t m, k;
  NormalizeWide(t, &m, &k);
  // An odd shift is made even first, since the root halves it. For 3, 4, 0 the sum 25 has k = 25
  // and i = 25; the root 20479 >> 12 then gives 4, truncated from just under 5.
  int32_t v = m >> (k & 1);
  int32_t i = v >> 9;
  if (i < 16 || i > 63) return false;
  // Interpolated between the roots of i and i + 1 by the low nine bits.
  int32_t a = Root(i), b = Root(i + 1), d = b - a;
  int32_t r = a + ((d * (v & 0x1ff)) >> 9);
  out[0] = W16(r >> (k >> 1));
  return true;
}

}  // namespace

int16_t dsp1_hle_sin(int16_t a) {
  // Must come before the negation below: -(-32768) wraps to itself and the recursion would not
  // end.
  if (a == -32768) return 0;
  if (a < 0) return W16(-(int32_t)dsp1_hle_sin(W16(-(int32_t)a)));
  int32_t base = a & 0x7f00;
  int32_t s = SinTable(base), c = SinTable(base + 0x4000);
  // First-order step from the 256-unit grid: 102944 / 32768 is pi, so the low byte becomes radians
  // in Q15 and multiplies the cosine at the grid point.
  int32_t r = s + (W32((int64_t)c * (((a & 0xff) * 102944) >> 15)) >> 15);
  return W16(r > 0x7fff ? 0x7fff : r);
}

int16_t dsp1_hle_cos(int16_t a) {
  if (a == -32768) return -32768;
  if (a < 0) a = W16(-(int32_t)a);
  int32_t base = a & 0xff00;
  int32_t s = SinTable(base), c = SinTable(base + 0x4000);
  int32_t r = c - (W32((int64_t)s * (((a & 0xff) * 102944) >> 15)) >> 15);
  return W16(r < -32768 ? -32767 : r);
}

int dsp1_hle_command_shape(uint8_t command, int *inputs, int *outputs) {
  const Shape *s = FindShape(command);
  if (!s) return 0;
  if (inputs) *inputs = s->inputs;
  if (outputs) *outputs = s->outputs;
  return 1;
}

void dsp1_hle_state_reset(Dsp1HleState *state) {
  if (state) memset(state, 0, sizeof(*state));
}

int dsp1_hle_execute_state(Dsp1HleState *state, uint8_t command, const uint16_t *inputs, int input_count,
                           uint16_t *outputs, int output_capacity, int *output_count) {
  if (output_count) *output_count = 0;
  const Shape *shape = FindShape(command);
  if (!shape) return 0;
  if (shape->inputs && (!inputs || !outputs)) return 0;
  if (input_count != shape->inputs || output_capacity < shape->outputs) return 0;
  int16_t in[kDsp1HleMaxInputs] = {}, out[kDsp1HleMaxOutputs] = {};
  for (int i = 0; i < input_count; i++) in[i] = (int16_t)inputs[i];
  bool ok = true;
  switch (command) {
    case 0x00: out[0] = Q15(in[0], in[1]); break;
    case 0x20: out[0] = (int16_t)(Q15(in[0], in[1]) | 1); break;
    case 0x04:
      out[0] = Q15(in[1], dsp1_hle_sin(in[0]));
      out[1] = Q15(in[1], dsp1_hle_cos(in[0]));
      break;
    case 0x08: {
      // Summed as unsigned because three squares can reach 3 * 2^30, beyond a signed 32-bit value.
      // The low word goes out first.
      uint32_t t = 2u * ((uint32_t)Square(in[0]) + (uint32_t)Square(in[1]) + (uint32_t)Square(in[2]));
      out[0] = W16(t);
      out[1] = W16(t >> 16);
      break;
    }
    case 0x0c: {
      int16_t s = dsp1_hle_sin(in[0]), c = dsp1_hle_cos(in[0]);
      out[0] = W16(Q15(s, in[2]) + Q15(c, in[1]));
      out[1] = W16(Q15(c, in[2]) - Q15(s, in[1]));
      break;
    }
    case 0x10: Inverse(in[0], in[1], &out[0], &out[1]); break;
    case 0x18: {
      int32_t t = W32((int64_t)Square(in[0]) + Square(in[1]) + Square(in[2]) - Square(in[3]));
      out[0] = W16(t >> 15);
      break;
    }
    case 0x28: ok = Distance(in, out); break;
    case 0x80: break;
    case 0x02: ok = state && Parameter(state, in, out); break;
    case 0x06: ok = state && Project(state, in, out); break;
    case 0x0a: ok = state && Raster(state, in, out); break;
    default: ok = false; break;
  }
  if (!ok) return 0;
  // Reached only on success, so a refused command leaves the caller's buffer as it was.
  for (int i = 0; i < shape->outputs; i++) outputs[i] = (uint16_t)out[i];
  if (output_count) *output_count = shape->outputs;
  return 1;
}

int dsp1_hle_execute(uint8_t command, const uint16_t *inputs, int input_count, uint16_t *outputs,
                     int output_capacity, int *output_count) {
  return dsp1_hle_execute_state(nullptr, command, inputs, input_count, outputs, output_capacity, output_count);
}
