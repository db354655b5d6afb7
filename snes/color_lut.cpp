// Colour tables of screen models. Each model has its own red and green
// primaries, decoding gamma, gain and black lift; blue and the D65 white
// point are shared. A colour goes through the model's primaries into CIE XYZ,
// then into linear sRGB, and is encoded with the sRGB curve.
#include "snes/color_lut.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

#include "host/env_switch.h"

static EnvSwitch s_screen{"QUILLFEN_SCREEN"};
// Allocated by the first build and then kept; later builds overwrite it in place. Indexed by the
// 15-bit colour: red in bits 0-4, green in 5-9, blue in 10-14.
static uint32_t *g_lut;
static uint8_t g_active;

// Only the x coordinates of red and green vary by model; snes_color_lut_setup_kind supplies their
// y values and the blue primary.
struct ModelParams {
  double red_x, green_x, gamma, gain, lift;
};

// Indexed by kind. Row 0 takes no part in a build, because raw returns before the row is read.
static const ModelParams kModels[4] = {
    {0, 0, 1, 1, 0},
    {0.63, 0.31, 2.4, 0.92, 0.004},
    {0.63, 0.31, 2.5, 0.90, 0.012},
    {0.625, 0.28, 2.35, 0.95, 0.002},
};
static const char *const kParseNames[4] = {"raw", "crt", "composite", "trinitron"};
static const char *const kDisplayNames[4] = {"Raw", "CRT", "Composite", "Trinitron"};

// IEC 61966-2-1 XYZ to linear sRGB.
static const double kXyzToSrgb[3][3] = {
    {3.2409699419045217, -1.5373831775700935, -0.49861076029300333},
    {-0.96924363628088, 1.8759675015077206, 0.041555057407175605},
    {0.05563007969699363, -0.2039769588889765, 1.0569715142428784},
};

int snes_color_lut_kind_from_name(const char *name, int *kind) {
  if (!name || !kind) return 0;
  for (int i = 0; i < 4; i++) {
    if (strcmp(name, kParseNames[i]) == 0) {
      *kind = i;
      return 1;
    }
  }
  return 0;
}

const char *snes_color_lut_kind_name(int kind) {
  return kind >= 0 && kind <= 3 ? kDisplayNames[kind] : kDisplayNames[0];
}

// Solves a 3x3 system m * x = v by Cramer's rule.
static void Solve3(const double m[3][3], const double v[3], double x[3]) {
  auto det = [](const double a[3][3]) {
    return a[0][0] * (a[1][1] * a[2][2] - a[1][2] * a[2][1]) - a[0][1] * (a[1][0] * a[2][2] - a[1][2] * a[2][0]) +
           a[0][2] * (a[1][0] * a[2][1] - a[1][1] * a[2][0]);
  };
  double d = det(m);
  // Each unknown is the determinant with column c replaced by v, divided by d. d must not be zero,
  // which holds while the three primaries do not lie on one line.
  for (int c = 0; c < 3; c++) {
    double t[3][3];
    memcpy(t, m, sizeof(t));
    for (int r = 0; r < 3; r++) t[r][c] = v[r];
    x[c] = det(t) / d;
  }
}

static double EncodeSrgb(double v) {
  if (v >= 1) return 1;
  if (v <= 0) return 0;
  if (v <= 0.0031308) return 12.92 * v;
  return 1.055 * pow(v, 1 / 2.4) - 0.055;
}

static uint32_t To8(double v) {
  if (v < 0) v = 0;
  if (v > 1) v = 1;
  return (uint32_t)(v * 255 + 0.5);
}

int snes_color_lut_setup_kind(int kind) {
  // Cleared first so that raw, an unknown kind and a failed allocation leave the mapping off.
  g_active = 0;
  if (kind == kSnesColorLutRaw) return 0;
  if (kind < 0 || kind > 3) return -1;
  if (!g_lut) {
    g_lut = static_cast<uint32_t *>(malloc(32768 * sizeof(uint32_t)));
    if (!g_lut) return -1;
  }
  const ModelParams &p = kModels[kind];
  const double chroma[3][2] = {{p.red_x, 0.34}, {p.green_x, 0.595}, {0.155, 0.070}};
  const double white[3] = {0.9504559270516716, 1, 1.0890577507598784};
  double prim[3][3];  // columns: XYZ of each primary at Y = 1
  for (int c = 0; c < 3; c++) {
    double x = chroma[c][0], y = chroma[c][1];
    prim[0][c] = x / y;
    prim[1][c] = 1;
    prim[2][c] = (1 - x - y) / y;
  }
  double scale[3];
  // Weights the primaries so that equal full red, green and blue add up to the white point;
  // without this, greys would be tinted.
  Solve3(prim, white, scale);
  double m[3][3];
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) {
      double sum = 0;
      for (int k = 0; k < 3; k++) sum += kXyzToSrgb[r][k] * prim[k][c] * scale[c];
      m[r][c] = sum;
    }
  double lin[32];
  for (int i = 0; i < 32; i++) {
    // Full drive gives the gain itself, so white in the CRT model is 0.92 linear before the lift.
    double v = pow(i / 31.0, p.gamma) * p.gain;
    lin[i] = v < 1 ? v : 1;
  }
  for (uint32_t i = 0; i < 32768; i++) {
    double in[3] = {lin[i & 31], lin[(i >> 5) & 31], lin[i >> 10]};
    uint32_t out = 0;
    for (int r = 0; r < 3; r++) {
      double v = m[r][0] * in[0] + m[r][1] * in[1] + m[r][2] * in[2];
      // Model colours outside the sRGB gamut come out below 0 or above 1; they are cut here so
      // that the lift works on 0 to 1.
      v = v < 0 ? 0 : v > 1 ? 1 : v;
      // Raises black to the lift and leaves 1 at 1: with lift 0.012, 0 becomes 0.012.
      v = v * (1 - p.lift) + p.lift;
      out = out << 8 | To8(EncodeSrgb(v));
    }
    g_lut[i] = out;
  }
  g_active = 1;
  return 1;
}

int snes_color_lut_setup(void) {
  const char *v = env_switch_text(&s_screen);
  int kind;
  if (!v || !snes_color_lut_kind_from_name(v, &kind) || kind == kSnesColorLutRaw) return 0;
  return snes_color_lut_setup_kind(kind) == 1 ? 1 : 0;
}

int snes_color_lut_active(void) { return g_active; }

void snes_color_lut_map(const uint32_t *src, uint32_t *dst, size_t count) {
  if (!src || !dst) return;
  if (!g_lut || !g_active) {
    if (src != dst) memmove(dst, src, count * sizeof(uint32_t));
    return;
  }
  for (size_t i = 0; i < count; i++) {
    uint32_t p = src[i];
    // Keeps the top five bits of each channel: 0xff8040 gives red 31, green 16 and blue 8, so
    // index 31 + 512 + 8192 = 8735.
    uint32_t idx = ((p >> 19) & 31) | ((p >> 11) & 31) << 5 | ((p >> 3) & 31) << 10;
    dst[i] = (p & 0xff000000u) | g_lut[idx];
  }
}
