// What a game hands the desktop host: its constant descriptor. The game
// owns the record (static storage, never changed); the host keeps the
// pointer for the life of the process and only reads it. Every text may be
// null, every hook may be null (the host then skips it). This game's
// descriptor is kGameHost (game/host_contract.h).
#pragma once

#include <cstddef>
#include <cstdint>

struct RtlGameInfo;
struct SnesRomRevision;
struct RecompLauncherCDescriptor;
struct RecompLauncherCModProvider;

// The record the statistics hook receives after each presented frame.
struct SnesHostFrameStats {
  uint32_t frame;
  uint32_t reserved0;
  double delta_a;
  double delta_b;
  uint32_t value;
  uint32_t reserved1;
};

// The picture rectangle a viewport hook may change in place.
struct SnesHostRect {
  int32_t x, y, w, h;
};

struct SnesDesktopDescriptor {
  const char *display_name;  // required
  const char *window_title;
  const char *launcher_title;
  const char *region;
  const char *default_rom_name;
  const char *rom_sha256;  // 64 hexadecimal digits
  const char *rom_crc32;   // 8 hexadecimal digits
  const char *mod_game_id;
  const char *version;  // "dev" when null
  const char *env_prefix;
  const char *sram_path;
  const char *default_config;
  const RtlGameInfo *game_info;  // required
  int32_t pad_seats;
  int32_t launcher_widescreen;
  int32_t launcher_msu1;
  double simulation_hz;  // 0 or less: 60.098811862
  int32_t frame_width;   // 0 or less: 256
  int32_t frame_height;  // 0 or less: 224
  int32_t widescreen_frame;
  int32_t state_menu_keys;
  int32_t launcher_aspect;
  int32_t launcher_shader;
  void *(*sound_player_factory)(void);
  RecompLauncherCModProvider *(*mod_provider)(void);
  void (*after_config)(void);
  void (*rom_loaded)(const uint8_t *rom, size_t size);
  void (*on_reset)(void);
  void (*before_input)(void);
  void (*frame_stats)(const SnesHostFrameStats *stats);
  int32_t (*pacing_catch_up)(void);
  void (*frame_size)(int drawable_w, int drawable_h, int *width, int *height);
  void (*before_draw)(uint32_t frame);
  void (*after_draw)(uint32_t *pixels, uint32_t frame);
  int32_t (*present)(uint32_t *dst, int dst_pitch, const uint32_t *frame, int width, int height,
                     double blend_weight);
  double (*display_rate)(double display_hz);
  int32_t (*window_width)(int frame_width);
  int32_t (*window_height)(void);
  void (*viewport)(int frame_w, int frame_h, int output_w, int output_h, SnesHostRect *picture);
  const char *const *aspect_labels;
  int32_t aspect_label_count;
  const char *aspect_title;
  const char *aspect_note;
  const char *const *accepted_sha1;
  int32_t accepted_sha1_count;
  int32_t rewind_keys;
  int32_t in_game_launcher;
  void (*configure_launcher)(RecompLauncherCDescriptor *launcher);
  int32_t (*prepare_netplay)(int32_t from_lobby, char *message, size_t message_size);
  int32_t (*netplay_ready)(char *message, size_t message_size);
  void (*shutdown)(void);
  const SnesRomRevision *rom_revisions;
  int32_t rom_revision_count;
  const char *rom_hint;
  // Without a ROM digest above, the mod runtime starts only for a ROM this
  // accepts: non-zero when the image (copier header removed) is the dump
  // the game's mods were made for; zero with the reason in why.
  int32_t (*mod_rom_check)(const uint8_t *image, size_t size, char *why, size_t why_size);
};

// The sound player a factory returns: its third pointer-sized field is its
// initialise function, called once with the player.
struct SnesHostSoundPlayer {
  void *reserved0;
  void *reserved1;
  void (*initialize)(SnesHostSoundPlayer *player);
};
