/*
 * Turns a short console code into a complete LauncherTheme. Each palette is a compile-time table
 * of the thirteen colours that vary plus a scanline flag; Build widens it into a full theme by
 * adding alpha, the status colours and the size metrics, which are the same for all palettes. The
 * per-console functions call Build on a fixed palette, and launcher_theme_by_name picks one from
 * at most three characters or falls back to the default. Nothing is cached or shared: a call
 * returns a fresh theme by value.
 */
#include "launcher/launcher_theme.h"

#include <cctype>

namespace {

// Components run 0..1 and there is no alpha; Opaque adds it when a theme is built, so a palette
// cannot hold a translucent colour.
struct Rgb {
  float r, g, b;
};

// The colours that differ between themes, in the record's order.
struct Palette {
  // The nine tables below are filled by position. Moving or inserting a name here shifts the
  // colours in all of them, and the compiler stays silent because the members share one type.
  Rgb bg, bg_alt, panel, hover, button, selected, border, primary, primary_active, on_primary, accent, text,
      text_muted;
  // Copied unchanged into the theme: 1 in the default, NES and Genesis tables, 0 in the other six.
  int32_t scanlines;
};

// Primary and accent of the default palette and accent alone of the GBC and GB palettes, so a
// change here recolours three themes.
constexpr Rgb kPurple = {0.604f, 0.361f, 1};
constexpr Rgb kWhite = {1, 1, 1};

// Read across, three to a row: bg, bg_alt, panel; hover, button, selected; border, primary,
// primary_active; on_primary, accent, text; then text_muted and the scanline flag. The other
// tables use the same layout.
constexpr Palette kDefault = {{0.039f, 0.051f, 0.086f}, {0.071f, 0.09f, 0.145f},  {0.078f, 0.102f, 0.157f},
                              {0.125f, 0.165f, 0.243f}, {0.106f, 0.137f, 0.208f}, {0.145f, 0.188f, 0.278f},
                              {0.169f, 0.208f, 0.314f}, kPurple,                  {0.431f, 0.247f, 0.812f},
                              kWhite,                   kPurple,                  {0.925f, 0.933f, 0.965f},
                              {0.529f, 0.565f, 0.659f}, 1};
constexpr Palette kPs = {{0.039f, 0.047f, 0.078f}, {0.063f, 0.078f, 0.122f}, {0.071f, 0.094f, 0.149f},
                         {0.11f, 0.153f, 0.251f},  {0.086f, 0.114f, 0.18f},  {0.129f, 0.176f, 0.271f},
                         {0.157f, 0.196f, 0.282f}, {0.18f, 0.49f, 1},        {0.102f, 0.353f, 0.839f},
                         kWhite,                   {0.18f, 0.49f, 1},        {0.91f, 0.925f, 0.961f},
                         {0.494f, 0.541f, 0.639f}, 0};
// The accent is a blue set apart from the red primary, while the PlayStation, NES, GBA and Genesis
// tables repeat their primary as accent.
constexpr Palette kN64 = {{0.075f, 0.078f, 0.086f}, {0.106f, 0.11f, 0.122f},   {0.098f, 0.102f, 0.114f},
                          {0.145f, 0.153f, 0.169f}, {0.125f, 0.129f, 0.145f},  {0.176f, 0.184f, 0.204f},
                          {0.204f, 0.212f, 0.235f}, {0.878f, 0.227f, 0.184f},  {0.686f, 0.145f, 0.114f},
                          kWhite,                   {0.204f, 0.451f, 0.878f},  {0.929f, 0.933f, 0.945f},
                          {0.541f, 0.557f, 0.596f}, 0};
constexpr Palette kNes = {{0.051f, 0.055f, 0.063f}, {0.086f, 0.094f, 0.106f}, {0.098f, 0.106f, 0.118f},
                          {0.149f, 0.161f, 0.18f},  {0.125f, 0.137f, 0.153f}, {0.173f, 0.188f, 0.212f},
                          {0.2f, 0.216f, 0.239f},   {0.898f, 0.196f, 0.153f}, {0.659f, 0.118f, 0.09f},
                          kWhite,                   {0.898f, 0.196f, 0.153f}, {0.925f, 0.925f, 0.933f},
                          {0.541f, 0.557f, 0.588f}, 1};
constexpr Palette kGba = {{0.047f, 0.043f, 0.09f},  {0.082f, 0.075f, 0.145f}, {0.094f, 0.086f, 0.165f},
                          {0.145f, 0.133f, 0.247f}, {0.118f, 0.11f, 0.2f},    {0.161f, 0.149f, 0.271f},
                          {0.204f, 0.188f, 0.325f}, {0.463f, 0.427f, 0.945f}, {0.325f, 0.29f, 0.741f},
                          kWhite,                   {0.463f, 0.427f, 0.945f}, {0.922f, 0.918f, 0.957f},
                          {0.525f, 0.51f, 0.647f},  0};
constexpr Palette kGbc = {{0.055f, 0.039f, 0.063f}, {0.09f, 0.063f, 0.102f},  {0.102f, 0.071f, 0.114f},
                          {0.157f, 0.106f, 0.176f}, {0.129f, 0.09f, 0.145f},  {0.18f, 0.125f, 0.204f},
                          {0.235f, 0.161f, 0.263f}, {0.859f, 0.239f, 0.616f}, {0.643f, 0.157f, 0.451f},
                          kWhite,                   kPurple,                  {0.937f, 0.918f, 0.945f},
                          {0.596f, 0.541f, 0.62f},  0};
// on_primary repeats the near-black bg instead of white, since white would stand out poorly
// against this light green primary. The NDS table uses a dark on_primary with its bright cyan in
// the same way.
constexpr Palette kGb = {{0.043f, 0.055f, 0.031f}, {0.071f, 0.09f, 0.051f},   {0.082f, 0.102f, 0.059f},
                         {0.122f, 0.153f, 0.086f}, {0.098f, 0.125f, 0.071f},  {0.141f, 0.176f, 0.098f},
                         {0.18f, 0.22f, 0.125f},   {0.545f, 0.675f, 0.059f},  {0.376f, 0.51f, 0.098f},
                         {0.043f, 0.055f, 0.031f}, kPurple,                   {0.914f, 0.929f, 0.878f},
                         {0.545f, 0.573f, 0.475f}, 0};
constexpr Palette kNds = {{0.035f, 0.043f, 0.055f}, {0.059f, 0.071f, 0.086f}, {0.075f, 0.086f, 0.102f},
                          {0.114f, 0.133f, 0.157f}, {0.094f, 0.11f, 0.129f},  {0.133f, 0.165f, 0.192f},
                          {0.204f, 0.235f, 0.267f}, {0.078f, 0.788f, 0.886f}, {0.047f, 0.553f, 0.667f},
                          {0.02f, 0.043f, 0.055f},  {0.329f, 0.573f, 0.929f}, {0.925f, 0.941f, 0.957f},
                          {0.557f, 0.596f, 0.639f}, 0};
constexpr Palette kGenesis = {{0.035f, 0.047f, 0.075f}, {0.059f, 0.082f, 0.129f}, {0.067f, 0.094f, 0.149f},
                              {0.106f, 0.153f, 0.235f}, {0.082f, 0.114f, 0.176f}, {0.122f, 0.173f, 0.263f},
                              {0.149f, 0.204f, 0.298f}, {0.09f, 0.635f, 0.902f},  {0.055f, 0.451f, 0.702f},
                              kWhite,                   {0.09f, 0.635f, 0.902f},  {0.914f, 0.929f, 0.961f},
                              {0.498f, 0.545f, 0.643f}, 1};

LauncherThemeColor Opaque(Rgb c) { return {c.r, c.g, c.b, 1.0f}; }

LauncherTheme Build(const Palette &p) {
  // Zeroed first, so a field added to LauncherTheme but not set below comes out as 0 in every
  // theme.
  LauncherTheme t = {};
  t.bg = Opaque(p.bg);
  t.bg_alt = Opaque(p.bg_alt);
  t.panel = Opaque(p.panel);
  t.hover = Opaque(p.hover);
  t.button = Opaque(p.button);
  t.selected = Opaque(p.selected);
  t.border = Opaque(p.border);
  t.primary = Opaque(p.primary);
  t.primary_active = Opaque(p.primary_active);
  t.on_primary = Opaque(p.on_primary);
  t.accent = Opaque(p.accent);
  t.text = Opaque(p.text);
  t.text_muted = Opaque(p.text_muted);
  // The status colours do not come from the palette, so success, warning and info look the same
  // whatever the console.
  t.success = {0.275f, 0.89f, 0.608f, 1};
  t.warning = {0.961f, 0.698f, 0.235f, 1};
  t.info = {0.22f, 0.882f, 0.902f, 1};
  // Black at 18% opacity, the one colour here that is not opaque. Under ordinary alpha blending a
  // channel of 0.5 beneath it becomes 0.5 * 0.82 = 0.41.
  t.scanline = {0, 0, 0, 0.18f};
  // The sizes are fixed too: changing the theme changes colours and the scanline flag but never
  // the layout.
  t.gap = 4;
  t.spacing_y = 8;
  t.spacing_x = 16;
  t.window_padding = 24;
  t.frame_rounding = 6;
  t.window_rounding = 14;
  t.row_height = 44;
  t.font_size = 18;
  t.size_large = 34;
  t.size_small = 13;
  t.size_fine = 2.5f;
  t.scanlines = p.scanlines;
  return t;
}

}  // namespace

// These five skip the code lookup; launcher_theme_by_name returns through them as well, so both
// routes give the same theme.
LauncherTheme launcher_theme_n64(void) { return Build(kN64); }
LauncherTheme launcher_theme_nes(void) { return Build(kNes); }
LauncherTheme launcher_theme_gbc(void) { return Build(kGbc); }
LauncherTheme launcher_theme_gb(void) { return Build(kGb); }
LauncherTheme launcher_theme_genesis(void) { return Build(kGenesis); }

LauncherTheme launcher_theme_by_name(const char *code) {
  // Zero-filled so that a shorter code leaves 0 in the unused places, which matches no letter
  // below: "gb" becomes g, b, 0 and ends at the GB theme.
  char c[3] = {0, 0, 0};
  // A null code or the terminator stops the loop before anything past it is read. The cast is
  // needed because tolower is undefined for negative char values other than EOF.
  for (int i = 0; i < 3 && code && code[i]; i++) c[i] = (char)tolower((unsigned char)code[i]);
  if (c[0] == 'p' && c[1] == 's') return Build(kPs);
  if (c[0] == 'g' && c[1] == 'b') {
    if (c[2] == 'a') return Build(kGba);
    if (c[2] == 'c') return launcher_theme_gbc();
    return launcher_theme_gb();
  }
  if (c[0] == 'g' && c[1] == 'e') return launcher_theme_genesis();
  // All three characters must match here, so "ne" falls through to the default, while "n64x" still
  // gives N64 because its fourth character is never copied.
  if (c[0] == 'n') {
    if (c[1] == 'd' && c[2] == 's') return Build(kNds);
    if (c[1] == '6' && c[2] == '4') return launcher_theme_n64();
    if (c[1] == 'e' && c[2] == 's') return launcher_theme_nes();
  }
  return Build(kDefault);
}
