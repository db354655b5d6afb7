// System profiles: what differs between the consoles the launcher library
// serves and is not a per-game choice of the descriptor. One constant record
// per console; launcher_model_init picks one by the descriptor's system name
// and the model keeps a pointer to it. This program runs only the SNES one.
#pragma once

#include <cstdint>

#include "launcher/launcher_ng_capi.h"

// One bindable button; id is its index.
struct LauncherButtonRow {
  const char *label;
  int32_t id;
};

// One controller type the player can choose.
struct LauncherPadModeRow {
  int32_t value;
  const char *label;
  uint64_t buttons;  // buttons in that mode
};

struct LauncherSystemProfile {
  const char *id;           // "snes", "psx", "n64", "genesis", "gba", "nes", "gbc", "gb", "nds", "smsgg", "vb"
  const char *system_name;  // the descriptor's system name that selects it
  const char *media_word;   // "ROM" or "Disc"
  const LauncherButtonRow *pad_buttons;  // in the binding order of the stores
  int32_t button_count;
  const char *pad_image;  // pictures under "assets/img/"; null: "pad.tga"
  const char *pad_image_analog;
  const char *pad_image_digital;
  int32_t player_limit;  // init clamps the player count to it
  int32_t key_slots;     // keys per button
  const LauncherPadModeRow *pad_modes;
  int32_t pad_mode_count;
  int32_t per_player_bindings;
  const int32_t *gamepad_bind_order;  // button_count entries
  int32_t bind_grid_columns;
  int32_t bind_grid_rows;
  int32_t pak_ports;
  int32_t save_kind;   // 0 none, 1 battery save, 2 memory cards
  int32_t save_slots;
  // Fills an uninspected memory card's block mask; 1 on success.
  int (*memcard_blocks_cb)(const char *card_path, uint16_t *mask);
  int32_t ws_cells_offered;
  int32_t disc_media;  // the media is a disc image: no ROM hashing
  RecompLauncherCDiscIdFn identify_disc;
  uint32_t hotkey_mask;  // bit n offers hotkey n
  const char *const *panels_dashboard;   // null-terminated panel names
  const char *const *panels_settings;
  const char *const *panels_controller;
  const char *const *screen_kinds;
  int32_t screen_kind_count;
  const char *const *rom_patterns;
  int32_t rom_pattern_count;
  const char *rom_filter_label;
  const char *renderer_labels[2];  // choices 0 and 1 when the descriptor gives none
  int32_t fixed_sample_rate;       // the audio panel hides the rate
  const char *brand_image;
  const char *wordmark_image;
};

extern const LauncherSystemProfile kSystemProfileSnes;
extern const LauncherSystemProfile kSystemProfilePsx;
extern const LauncherSystemProfile kSystemProfileN64;
extern const LauncherSystemProfile kSystemProfileGenesis;
extern const LauncherSystemProfile kSystemProfileGba;
extern const LauncherSystemProfile kSystemProfileNes;
extern const LauncherSystemProfile kSystemProfileGbc;
extern const LauncherSystemProfile kSystemProfileGb;
extern const LauncherSystemProfile kSystemProfileNds;
extern const LauncherSystemProfile kSystemProfile_smsgg;
extern const LauncherSystemProfile kSystemProfile_vb;

