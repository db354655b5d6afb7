// The launcher model's record: initialisation from the descriptor and the
// settings block, the commit that hands the settings back and remembers the
// ROM, and the view switch that tells netplay when its screens open.
#include "launcher/launcher_model.h"

#include <strings.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "launcher/launcher_model_internal.h"

namespace {

bool Empty(const char *s) { return !s || !*s; }

uint8_t Flag(int32_t v) { return v != 0; }

int Clamp(int v, int lo, int hi) { return v < lo ? lo : v > hi ? hi : v; }

template <size_t N>
void CopyText(char (&dst)[N], const char *src) {
  snprintf(dst, N, "%s", src ? src : "");
}

// A list with no rows is absent.
template <typename T>
void TakeList(T &dst, int32_t &count, T src, int32_t src_count) {
  // Pointer and count are cleared together, so later code may test the pointer alone: a list that
  // is not null has at least one row, and clamping an index to count - 1 is then valid.
  if (!src || src_count < 1) {
    dst = nullptr;
    count = 0;
  } else {
    dst = src;
    count = src_count;
  }
}

// A null list holds nothing, so the answer is false whatever the count says.
bool InList(int v, const int32_t *list, int count) {
  for (int i = 0; list && i < count; i++)
    if (list[i] == v) return true;
  return false;
}

const char *SidecarName(const LauncherModel *m) {
  return Empty(m->rom_sidecar_name) ? "rom.cfg" : m->rom_sidecar_name;
}

// Both separators count, so "a/b\rom.cfg" gives "rom.cfg". A path without a separator is returned
// whole, and one that ends in a separator gives an empty string.
const char *BaseName(const char *path) {
  const char *base = path;
  for (const char *p = path; *p; p++)
    if (*p == '/' || *p == '\\') base = p + 1;
  return base;
}

struct ProfileName {
  const char *name;
  const LauncherSystemProfile *profile;
};
// Names are compared whole and without regard to case, so the order of rows does not matter:
// "NINTENDO" does not catch "Nintendo 64". Several names may share a profile.
const ProfileName kProfileNames[] = {
    {"GENESIS", &kSystemProfileGenesis},
    {"SEGA GENESIS", &kSystemProfileGenesis},
    {"GAME BOY ADVANCE", &kSystemProfileGba},
    {"NINTENDO 64", &kSystemProfileN64},
    {"PLAYSTATION", &kSystemProfilePsx},
    {"SUPER NINTENDO", &kSystemProfileSnes},
    {"NINTENDO ENTERTAINMENT SYSTEM", &kSystemProfileNes},
    {"NINTENDO", &kSystemProfileNes},
    {"FAMICOM", &kSystemProfileNes},
    {"FAMICOM DISK SYSTEM", &kSystemProfileNes},
    {"GAME BOY COLOR", &kSystemProfileGbc},
    {"GAME BOY", &kSystemProfileGb},
    {"NINTENDO DS", &kSystemProfileNds},
    {"MASTER SYSTEM", &kSystemProfile_smsgg},
    {"VIRTUAL BOY", &kSystemProfile_vb},
};

// Returns a profile for any input, so code after launcher_model_init's call can use m->profile
// unchecked. A known name beats the capability guess: "game boy" gives the Game Boy profile even
// when bios_used is set.
const LauncherSystemProfile *ChooseProfile(const RecompLauncherCDescriptor *d) {
  if (!d) return &kSystemProfileSnes;
  if (!Empty(d->system_name))
    for (const ProfileName &p : kProfileNames)
      if (strcasecmp(p.name, d->system_name) == 0) return p.profile;
  // An unknown console: one that offers none of these is taken for the SNES.
  if (d->pad_mode_offered || d->window_size_offered || d->renderer_offered || d->bios_used ||
      d->internal_res_offered)
    return &kSystemProfilePsx;
  return &kSystemProfileSnes;
}

const char *const kDefaultKeyNames[12] = {"Up", "Down", "Left", "Right", "X", "Z",
                                          "S",  "A",    "D",    "C",     "Enter", "RShift"};
// The lengths of these four tables are repeated as literals in the InList calls that check against
// them (4, 6, 4 and 6), so a value added here needs the matching count changed there.
const int32_t kRewindDepths[] = {50, 100, 150, 200};
const int32_t kRewindIntervals[] = {1, 4, 8, 12, 15, 30};
const int32_t kWindowWidths[] = {960, 1280, 1600, 1920};
const int32_t kInterpFps[] = {0, 90, 120, 144, 165, 240};

// Stores the descriptor's pointers, not copies of what they point to, so its strings, lists and
// callback tables must live as long as the model uses them. It expects a zeroed record: where a
// condition below skips an assignment, the field stays null or 0.
void CopyDescriptor(LauncherModel *m, const RecompLauncherCDescriptor *d) {
  m->game_name = d->name ? d->name : "Unknown Game";
  m->region_label = d->region ? d->region : "";
  m->system_name = d->system_name;
  m->rom_sidecar_name = d->rom_sidecar_name;
  m->widescreen_offered = Flag(d->widescreen_offered);
  m->msu1_offered = Flag(d->msu1_offered);
  m->msu1_help_text = d->msu1_help_text;
  m->msu1_patch_path = d->msu1_patch_path;
  m->sram_path_present = !Empty(d->sram_path);
  m->sram_path = d->sram_path;
  m->solar_offered = Flag(d->solar_offered);
  m->in_game = Flag(d->in_game);
  m->launcher_hotkey_offered = Flag(d->launcher_hotkey_offered);
  m->integer_scale_offered = Flag(d->integer_scale_offered);
  m->hdpack_offered = Flag(d->hdpack_offered);
  m->password_text_path = d->password_text_path;
  m->password_save_path = d->password_save_path;
  m->password_save_min_size = d->password_save_min_size;
  m->password_record_offset = d->password_record_offset;
  m->zapper_offered = Flag(d->zapper_offered);
  m->disc_game_id_cb = d->disc_game_id_cb;
  m->sbi_patch_cb = d->sbi_patch_cb;
  m->memcard_inspect_cb = d->memcard_inspect_cb;
  m->bios_probe_cb = d->bios_probe_cb;
  m->bios_verify_cb = d->bios_verify_cb;
  m->bios_user_data = d->bios_user_data;
  m->sidecars_by_host = Flag(d->sidecars_by_host);
  m->setup_persist_cb = d->setup_persist_cb;
  m->multidisc_persist_cb = d->multidisc_persist_cb;
  m->setup_user_data = d->setup_user_data;

  // Media and video.
  m->boxart_path = d->boxart_path;
  // Four is also the number of ports that lm_inspect_tpak accepts, 0 to 3.
  m->pak_port_count = Clamp(d->pak_port_count, 0, 4);
  m->pak_inspect_cb = d->pak_inspect_cb;
  TakeList(m->audio_devices, m->audio_device_count, d->audio_devices, d->audio_device_count);
  // Labels and identifiers share one count.
  if (d->renderer_count >= 1 && (d->renderer_labels || d->renderer_ids)) {
    m->renderer_labels = d->renderer_labels;
    m->renderer_ids = d->renderer_ids;
    m->renderer_count = d->renderer_count;
  }
  m->renderer_note = d->renderer_note;
  // Either array is enough to take the count, so a positive count does not prove that both
  // pointers are set; readers must test the one they use.
  if (d->internal_res_count >= 1 && (d->internal_res_labels || d->internal_res_values)) {
    m->internal_res_labels = d->internal_res_labels;
    m->internal_res_values = d->internal_res_values;
    m->internal_res_count = d->internal_res_count;
  }
  m->internal_res_note = d->internal_res_note;
  m->dynamic_res_offered = Flag(d->dynamic_res_offered);
  m->render_pipeline_offered = Flag(d->render_pipeline_offered);
  m->quality_mask = d->quality_mask;
  m->quality_detected = d->quality_detected;
  m->quality_detect_text = d->quality_detect_text;
  m->quality_apply_cb = d->quality_apply_cb;
  m->quality_detect_cb = d->quality_detect_cb;

  m->bindings_panel_hidden = Flag(d->bindings_panel_hidden);
  m->mouse_offered = Flag(d->mouse_offered);
  m->gyro_offered = Flag(d->gyro_offered);
  m->sharp_filter_offered = Flag(d->sharp_filter_offered);
  m->affine_filter_offered = Flag(d->affine_filter_offered);
  m->frame_blend_offered = Flag(d->frame_blend_offered);
  m->run_ahead_offered = Flag(d->run_ahead_offered);
  m->shader_offered = Flag(d->shader_offered);

  // Netplay and mods.
  m->netplay_offered = d->netplay_offered && d->netplay;
  m->netplay_activity_cb = d->netplay_activity_cb;
  // Without netplay or a display list the count stays 0, and NormaliseSettings then puts the saved
  // netplay_display back to 0.
  if (m->netplay_offered && d->netplay_displays) {
    m->netplay_displays = d->netplay_displays;
    m->netplay_display_count = Clamp(d->netplay_display_count, 0, 16);
  }
  m->setup_offered = Flag(d->setup_offered);
  m->netplay = d->netplay;
  m->mod_provider = d->mod_provider;
  m->mods_for_rom_cb = d->mods_for_rom_cb;
  m->mods_for_rom_user = d->mods_for_rom_user;
  m->mods_available = 1;

  m->rom_patch_offered = Flag(d->rom_patch_offered);
  m->rom_patch_label = d->rom_patch_label;
  m->rom_patch_cache_dir = d->rom_patch_cache_dir;
  m->rom_patch_expected_sha1 = d->rom_patch_expected_sha1;

  // Display and assist.
  TakeList(m->aspect_labels, m->aspect_count, d->aspect_labels, d->aspect_count);
  m->aspect_row_flag = Flag(d->aspect_row_flag);
  m->aspect_title = d->aspect_title;
  m->aspect_help = d->aspect_help;
  m->adaptive_view_offered = Flag(d->adaptive_view_offered);
  TakeList(m->display_layouts, m->display_layout_count, d->display_layouts, d->display_layout_count);
  m->assist_flag = Flag(d->assist_flag);
  m->assist_disclosure_text = d->assist_disclosure_text;
  m->virtual_stylus_offered = Flag(d->virtual_stylus_offered);
  m->bindings_in_settings = Flag(d->bindings_in_settings);
  m->assist_action_labels = d->assist_action_labels;
  m->assist_count = Clamp(d->assist_count, 0, 8);
  // Turns a player number counted from 1 into an index from 0, with -1 for none. With an
  // assist_count of 4, 1 gives 0, 4 gives 3, and both 0 and 5 give -1.
  m->assist_player = d->assist_player < 1 || d->assist_player > m->assist_count ? -1 : d->assist_player - 1;
  m->assist_footer_text = d->assist_footer_text;
  // Keeps min at 1 or more and max no lower than min, as the later Clamp needs: 0 and 0 give 2..2,
  // 3 and 8 give 3..8, and 4 and 2 give 4..4.
  m->fast_forward_min = d->fast_forward_min < 1 ? 2 : d->fast_forward_min;
  m->fast_forward_max = d->fast_forward_max > m->fast_forward_min ? d->fast_forward_max : m->fast_forward_min;

  // Game and ROM identity.
  m->player_count = d->player_count == 0 ? 2 : Clamp(d->player_count, 1, 8);
  m->expected_crc32 = d->expected_crc32;
  m->expected_crc32_present = d->expected_crc32_present ? 1 : 0;
  if (d->expected_sha256 && d->expected_sha256_count > 0) {
    m->expected_sha256 = d->expected_sha256;
    m->expected_sha256_count = d->expected_sha256_count;
  }
  if (d->accepted_sha1 && d->accepted_sha1_count > 0) {
    m->accepted_sha1 = d->accepted_sha1;
    m->accepted_sha1_count = d->accepted_sha1_count;
  }
  TakeList(m->revisions, m->revision_count, d->revisions, d->revision_count);
  m->rom_hint = d->rom_hint;

  // Links, update and invite hooks.
  TakeList(m->links, m->link_count, d->links, d->link_count);
  m->update_label = d->update_label;
  m->update_note = d->update_note;
  m->version_label = d->version_label;
  m->credits_text = d->credits_text;
  m->setup_note = d->setup_note;
  m->job_cancel_cb = d->job_cancel_cb;
  m->netplay_notice = d->netplay_notice;
  m->external_join_poll = d->external_join_poll;
  m->external_join_user = d->external_join_user;
  m->invite_text_cb = d->invite_text_cb;
  m->invite_accept_cb = d->invite_accept_cb;
  m->invite_user = d->invite_user;
  m->update_action = d->update_action;
  m->describe_rom_cb = d->describe_rom_cb;
  m->describe_rom_user = d->describe_rom_user;

  // Controller and display capabilities.
  m->pad_mode_offered = Flag(d->pad_mode_offered);
  m->pad_mode_per_player = Flag(d->pad_mode_per_player);
  m->fixed_pad_mode = Clamp(d->fixed_pad_mode, 0, 2);
  m->controller_panel_hidden = Flag(d->controller_panel_hidden);
  m->aspect_mask = d->aspect_mask;
  m->window_size_offered = Flag(d->window_size_offered);
  m->renderer_offered = Flag(d->renderer_offered);
  m->internal_res_offered = Flag(d->internal_res_offered);
  m->antialias_offered = Flag(d->antialias_offered);
  m->texture_filter_offered = Flag(d->texture_filter_offered);
  if (d->texture_filter_labels && d->texture_filter_values && d->texture_filter_count > 0) {
    m->texture_filter_labels = d->texture_filter_labels;
    m->texture_filter_values = d->texture_filter_values;
    m->texture_filter_count = d->texture_filter_count;
  }
  m->fmv_filter_offered = Flag(d->fmv_filter_offered);
  m->screen_kind_offered = Flag(d->screen_kind_offered);
  m->scanlines_offered = Flag(d->scanlines_offered);
  TakeList(m->rom_patterns, m->rom_pattern_count, d->rom_patterns, d->rom_pattern_count);
  m->rom_filter_label = d->rom_filter_label;
  m->interp_fps_offered = Flag(d->interp_fps_offered);
  m->audio_device_offered = Flag(d->audio_device_offered);
  m->rewind_offered = Flag(d->rewind_offered);
  m->vsync_offered = Flag(d->vsync_offered);
  m->skip_fmv_offered = Flag(d->skip_fmv_offered);
  m->perspective_offered = Flag(d->perspective_offered);
  m->bios_used = Flag(d->bios_used);
  m->bios_hint = d->bios_hint;
  TakeList(m->bios_patterns, m->bios_pattern_count, d->bios_patterns, d->bios_pattern_count);
  m->bios_filter_label = d->bios_filter_label;
  m->single_deadzone = Flag(d->single_deadzone);
  m->identity_offered = Flag(d->identity_offered);
  m->identity_text = d->identity_text;
  m->media_word = Empty(d->media_word) ? "ROM" : d->media_word;
  TakeList(m->languages, m->language_count, d->languages, d->language_count);

  lm_set_path_callbacks(d->portable_path_cb, d->resolve_stored_path_cb);

  // Discs: the leading rows that name a file, at most 8.
  if (d->discs) {
    const int rows = Clamp(d->disc_count, 0, 8);
    int n = 0;
    while (n < rows && !Empty(d->discs[n].default_path)) n++;
    // Counting stops at the first row without a path, so paths A, B, empty, D give two discs. With
    // none, disc_rows stays null and NormaliseSettings sets disc_selected to -1.
    if (n > 0) {
      m->disc_rows = d->discs;
      m->disc_count = n;
    }
  }

  // Build and setup hooks belong to a wired rebuild host.
  m->pgo_cb = d->pgo_cb;
  m->fmv_timing_cb = d->fmv_timing_cb;
  m->pgo_status_text = d->pgo_status_text;
  m->pgo_done_text = d->pgo_done_text;
  m->fmv_status_text = d->fmv_status_text;
  m->fmv_done_text = d->fmv_done_text;
  // Without setup_offered these all keep the zeroes of the cleared record, so a hook the host
  // filled in anyway is not seen by the model.
  if (d->setup_offered) {
    m->prepare_cb = d->prepare_cb;
    m->generate_cb = d->generate_cb;
    m->bios_prepare_cb = d->bios_prepare_cb;
    m->bios_prepare_title = d->bios_prepare_title;
    m->bios_prepare_note = d->bios_prepare_note;
    m->bios_prepare_button = d->bios_prepare_button;
    m->bios_prepare_status = d->bios_prepare_status;
    m->bios_ready_text = d->bios_ready_text;
    m->rebuild_cb = d->rebuild_cb;
    m->setup_button_label = d->setup_button_label;
    m->setup_button_help = d->setup_button_help;
    m->generate_button_label = d->generate_button_label;
    m->prepare_status_text = d->prepare_status_text;
    m->prepare_done_text = d->prepare_done_text;
    m->rebuild_status_text = d->rebuild_status_text;
    m->rebuild_done_text = d->rebuild_done_text;
    m->generate_offered = Flag(d->generate_offered);
    m->auto_rebuild = Flag(d->auto_rebuild);
    m->chain_rebuild = Flag(d->chain_rebuild);
    m->relaunch_after_build = Flag(d->relaunch_after_build);
    m->build_at_finish = Flag(d->build_at_finish);
    m->toolchain_step = Flag(d->toolchain_step);
    m->toolchain_ready_cb = d->toolchain_ready_cb;
    m->toolchain_ensure_cb = d->toolchain_ensure_cb;
    m->toolchain_update_cb = d->toolchain_update_cb;
  }
}

// Runs once the settings are in the model and the descriptor's counts and ranges are known,
// because it checks the former against the latter.
void NormaliseSettings(LauncherModel *m, const RecompLauncherCDescriptor *d) {
  RecompLauncherCSettings &s = m->settings;
  if (s.netplay_display < 0 || s.netplay_display >= m->netplay_display_count) s.netplay_display = 0;
  // The saved disc number counts from 1 and the selection from 0. With three discs, 0 and 1 give
  // index 0, 2 gives 1 and 9 gives 2.
  m->disc_selected = m->disc_count > 0 ? Clamp(s.disc_number - 1, 0, m->disc_count - 1) : -1;
  if (!InList(s.rewind_depth, kRewindDepths, 4)) s.rewind_depth = 50;
  // 30 is one of the intervals the launcher offers, so a chosen 30 is kept.
  if (!InList(s.rewind_interval, kRewindIntervals, 6)) s.rewind_interval = 15;
  // A patch can only be enabled with a path to go with it; when the host offers no patching, the
  // saved path is dropped too.
  if (m->rom_patch_offered) {
    if (!s.rom_patch_path[0]) s.rom_patch_enabled = 0;
  } else {
    s.rom_patch_enabled = 0;
    s.rom_patch_path[0] = 0;
  }
  // These three never carry over from the saved settings; they begin empty at every init.
  s.rom_patch_source[0] = 0;
  s.rom_patch_sha1[0] = 0;
  s.rom_patch_crc32[0] = 0;
  if (s.fast_forward_speed < 1) s.fast_forward_speed = m->fast_forward_min;
  s.fast_forward_speed = Clamp(s.fast_forward_speed, m->fast_forward_min, m->fast_forward_max);
  // The defaults are used only when both tables are given. Eight entries are read from each
  // whatever assist_count is, so the host's tables must be that long.
  if (d && d->assist_key_defaults && d->assist_pad_defaults) {
    for (int k = 0; k < 8; k++) {
      m->assist_key_defaults[k] = d->assist_key_defaults[k];
      m->assist_pad_defaults[k] = d->assist_pad_defaults[k];
    }
    // A binding of 0 counts as unset and takes the default, so a saved 0 does not survive while
    // the host supplies a default other than 0.
    for (int k = 0; k < m->assist_count; k++) {
      if (s.assist_keys[k] == 0) s.assist_keys[k] = m->assist_key_defaults[k];
      if (s.assist_pads[k] == 0) s.assist_pads[k] = m->assist_pad_defaults[k];
    }
  } else {
    // With no tables from the host, the bindings that came in with the settings become the
    // defaults.
    for (int k = 0; k < 8; k++) {
      m->assist_key_defaults[k] = s.assist_keys[k];
      m->assist_pad_defaults[k] = s.assist_pads[k];
    }
  }
  if (m->sharp_filter_offered) {
    s.linear_filter = s.linear_filter != 0;
    // The two filters exclude each other and linear wins: with both saved as on, sharp is switched
    // off.
    s.sharp_filter = s.sharp_filter && !s.linear_filter;
  }
  if (m->frame_blend_offered) s.frame_blend = s.frame_blend != 0;
  if (m->run_ahead_offered) s.run_ahead = Clamp(s.run_ahead, 0, 4);
  // Cleared at each init, so a launch request that came in with the settings is not handed back by
  // launcher_model_commit.
  memset(&s.netplay_launch, 0, sizeof(s.netplay_launch));
}

// Sets the netplay fields to their starting values. A saved name wins over the one from the host's
// callback, which is asked only when the saved one is empty. SetRoomSize and ResumeNetplay run
// later and may replace the rollback and delay values set here.
void TakePlayerName(LauncherModel *m) {
  const RecompLauncherCNetplayCallbacks *np = m->netplay;
  if (!m->settings.player_name[0] && np && np->cb_player_name)
    CopyText(m->settings.player_name, np->cb_player_name(np->user));
  CopyText(m->player_name, m->settings.player_name);
  if (np && np->cb_default_url) CopyText(m->netplay_server_url, np->cb_default_url(np->user));
  // The name "Ann" gives "Ann's Lobby"; with no name the title stays empty.
  if (m->player_name[0]) snprintf(m->lobby_title, sizeof(m->lobby_title), "%s's Lobby", m->player_name);
  CopyText(m->host_port, "7777");
  CopyText(m->local_address, "Detecting...");
  CopyText(m->direct_address, "127.0.0.1");
  CopyText(m->direct_port, "7777");
  m->netplay_selection = -1;
  m->input_delay = 6;
  m->input_prediction = 10;
  m->rollback_enabled = 1;
}

// Picks the room size from the player count, or from the host's answer when that is 2 or more, and
// holds it to 2..8. A single-player game without the callback gets 2, and an answer of 12 gets 8.
// It must follow the profile's limit on player_count.
void SetRoomSize(LauncherModel *m) {
  const RecompLauncherCNetplayCallbacks *np = m->netplay;
  int size = m->player_count < 1 ? 2 : m->player_count;
  // np needs no null test here because netplay_offered is set only when the callback table exists.
  // The rollback question below does not depend on netplay_offered and so tests np itself.
  if (m->netplay_offered && np->cb_create_max_slots) {
    int slots = np->cb_create_max_slots(np->user, 0);
    if (slots >= 2) size = slots;
  }
  m->room_size = Clamp(size, 2, 8);
  m->host_max_players = m->room_size;
  if (np && np->cb_create_default_rollback) {
    int rollback = np->cb_create_default_rollback(np->user, m->room_size);
    // A negative answer means no preference and keeps the value TakePlayerName set, which is why
    // that runs first.
    if (rollback >= 0) m->rollback_enabled = rollback != 0;
  }
}

// Gives all eight players a valid controller type, not only those the game uses. Needs m->profile
// to be set.
void SettleControllerTypes(LauncherModel *m) {
  if (!m->pad_mode_offered) return;
  RecompLauncherCSettings &s = m->settings;
  const LauncherSystemProfile *p = m->profile;
  for (int i = 0; i < 8; i++) {
    // Without a choice per player, the host's fixed mode replaces whatever was saved.
    if (!m->pad_mode_per_player) {
      s.player_pad_mode[i] = m->fixed_pad_mode;
    } else if (p->pad_modes && p->pad_mode_count > 0) {
      // A saved mode the profile does not list falls back to its first one: with modes 4 and 7
      // listed, 7 is kept and 5 becomes 4.
      bool known = false;
      for (int k = 0; k < p->pad_mode_count; k++) known = known || p->pad_modes[k].value == s.player_pad_mode[i];
      if (!known) s.player_pad_mode[i] = p->pad_modes[0].value;
    } else {
      // With no list from the profile, an unset mode becomes 1. The second test comes after it so
      // that source 1 ends with mode 2 whatever was saved.
      if (s.player_pad_mode[i] == 0) s.player_pad_mode[i] = 1;
      if (s.player_source[i] == 1) s.player_pad_mode[i] = 2;
    }
  }
}

void InspectTransferPaks(LauncherModel *m) {
  const int count = launcher_model_pak_ports(m);
  for (int port = 0; port < count; port++) lm_inspect_tpak(m, port);
}

// Pulls saved choices back into what the host and the profile list. Apart from display_layout, a
// setting whose option is not offered keeps its saved value, so launcher_model_commit hands it
// back as it came.
void NormaliseVideo(LauncherModel *m) {
  RecompLauncherCSettings &s = m->settings;
  if (m->aspect_labels) {
    s.display_aspect = Clamp(s.display_aspect, 0, m->aspect_count - 1);
  } else if (m->aspect_mask) {
    int v = Clamp(s.display_aspect, 0, 2);
    // Each bit of the mask allows one aspect. A refused 2 steps down to 1 if that is allowed, and
    // any other refused value becomes 0: with mask 3 a saved 2 gives 1, with mask 1 it gives 0.
    if (!(m->aspect_mask & (1u << v))) v = v != 1 && v > 0 && (m->aspect_mask & (1u << (v - 1))) ? v - 1 : 0;
    s.display_aspect = v;
  }
  s.display_layout = m->display_layouts ? Clamp(s.display_layout, 0, m->display_layout_count - 1) : 0;
  if (m->window_size_offered && !InList(s.window_width, kWindowWidths, 4)) s.window_width = 960;
  if (m->internal_res_offered) {
    if (s.supersampling == 0) s.supersampling = 1;
    s.supersampling = Clamp(s.supersampling, 1, 4);
    // Only a value list can be checked against; when the host gave labels alone, the saved number
    // is kept as it is.
    if (m->internal_res_values && !InList(s.internal_res, m->internal_res_values, m->internal_res_count))
      s.internal_res = m->internal_res_values[0];
  }
  if (m->screen_kind_offered) {
    // A profile without its own list of screen kinds allows the four values 0 to 3.
    const int n = m->profile->screen_kinds && m->profile->screen_kind_count > 0 ? m->profile->screen_kind_count : 4;
    s.screen_kind = Clamp(s.screen_kind, 0, n - 1);
  }
  if (m->texture_filter_offered) {
    // Without a value list the setting is a plain switch of 0 or 1; with one, an unlisted value
    // becomes the first in the list.
    if (!m->texture_filter_values)
      s.texture_filter = s.texture_filter != 0;
    else if (!InList(s.texture_filter, m->texture_filter_values, m->texture_filter_count))
      s.texture_filter = m->texture_filter_values[0];
  }
  if (m->fmv_filter_offered && (s.fmv_filter < 1 || s.fmv_filter > 4)) s.fmv_filter = 4;
  if (m->renderer_offered) launcher_model_apply_renderer_settings(m);
  if (m->interp_fps_offered && !InList(s.interp_fps, kInterpFps, 6)) s.interp_fps = 0;
  if (m->vsync_offered && (s.vsync < 1 || s.vsync > 3)) s.vsync = 1;
  if (m->languages) s.language_index = Clamp(s.language_index, 0, m->language_count - 1);
  // One dead zone serves both players, taken from the first: 23 becomes 20 and 58 becomes 50. The
  // added 5 keeps the remainder positive, so -7 goes down to -10 and is then clamped to 0.
  if (m->single_deadzone) {
    int dz = s.player_deadzone[0];
    dz -= ((dz % 5) + 5) % 5;  // down to a multiple of 5
    s.player_deadzone[0] = s.player_deadzone[1] = Clamp(dz, 0, 50);
  }
  if (m->mouse_offered) {
    // A sensitivity of 0 or less marks mouse settings that were never filled in, so the whole
    // group gets its defaults, the first player's source included. Since that stores 0.06, the
    // next init leaves the user's own choices alone. Positive values are only held to 0.01..0.5.
    if (s.mouse_sensitivity <= 0.0f) {
      s.player_source[0] = 1;
      s.mouse_enabled = 1;
      s.mouse_sensitivity = 0.06f;
      s.mouse_invert_x = 0;
      s.mouse_invert_y = 1;
      s.mouse_binds[0] = 0;
      s.mouse_binds[1] = 2;
      s.mouse_binds[2] = -1;
    } else if (s.mouse_sensitivity < 0.01f) {
      s.mouse_sensitivity = 0.01f;
    } else if (s.mouse_sensitivity > 0.5f) {
      s.mouse_sensitivity = 0.5f;
    }
  }
  if (m->gyro_offered) {
    // Zero and negative values count as unset and give 1.0, as does a NaN, which fails the
    // comparison. Others are held to 0.25..4.0.
    if (s.gyro_sensitivity > 0.0f)
      s.gyro_sensitivity = s.gyro_sensitivity < 0.25f ? 0.25f : s.gyro_sensitivity > 4.0f ? 4.0f : s.gyro_sensitivity;
    else
      s.gyro_sensitivity = 1.0f;
  }
  // 0 means unset and gives 8; otherwise -3 gives 1 and 20 gives 16.
  if (m->profile->ws_cells_offered) s.ws_cells = s.ws_cells == 0 ? 8 : Clamp(s.ws_cells, 1, 16);
}

// The proposed ROM when it opens, else the one the sidecars remember. One
// that does not open, or opens but could not be picked (no cartridge
// header), is not chosen: the launcher opens without it and says why.
void ChooseRom(LauncherModel *m, const char *rom_path) {
  const char *sidecar = SidecarName(m);
  char remembered[1024];
  int unopened = kAtomicFileReadOk;
  // Opened only to learn whether it can be read, then closed at once. On failure unopened keeps
  // the outcome, from which the message further down is made.
  const int fd = Empty(rom_path) ? -1 : atomic_file_open_read(rom_path, nullptr, &unopened);
  if (fd >= 0) close(fd);
  const char *chosen = "";
  // The first that works wins: the proposed path, the host's sidecar, rom.cfg, disc.cfg. Comparing
  // base names avoids trying the same name twice, so a sidecar already called "ROM.CFG" goes
  // straight on to disc.cfg. chosen may point into remembered, which must stay untouched until the
  // end.
  if (fd >= 0)
    chosen = rom_path;
  else if (lm_try_cached_rom_name(sidecar, remembered))
    chosen = remembered;
  else if (strcasecmp(BaseName(sidecar), "rom.cfg") != 0 && lm_try_cached_rom_name("rom.cfg", remembered))
    chosen = remembered;
  else if (strcasecmp(BaseName(sidecar), "disc.cfg") != 0 && lm_try_cached_rom_name("disc.cfg", remembered))
    chosen = remembered;
  char reason[160];
  // Only the chosen file is examined. When it is refused, no further sidecar is tried and the
  // model gets an empty path.
  const bool refused = chosen[0] && lm_rom_refusal(m, chosen, reason, sizeof(reason));
  launcher_model_set_rom(m, refused ? "" : chosen);
  // Gives one message at most. The second case can occur although a remembered ROM was chosen
  // instead: the user still learns that the proposed file did not open.
  if (refused)
    lm_say_rom_refused(m, chosen, reason);
  else if (fd < 0 && !Empty(rom_path))
    lm_say_rom_refused(m, rom_path, atomic_file_read_refusal(unopened));
  launcher_model_password_reload(m);
  lm_inspect_memcard(m, 0);
  lm_inspect_memcard(m, 1);
}

// Opens the model on the lobby browser when the host asks to resume netplay, and restores the
// room's details if the player is still in a lobby. It must run after launcher_model_init has set
// the home view, which would otherwise overwrite this one.
void ResumeNetplay(LauncherModel *m, const RecompLauncherCDescriptor *d) {
  if (!d || !d->netplay_resume || !m->netplay_offered) return;
  const RecompLauncherCNetplayCallbacks *np = m->netplay;
  const int in_lobby = np->cb_in_lobby ? np->cb_in_lobby(np->user) : 0;
  // Sets the flag and tells the host as launcher_model_set_view does, because the view is assigned
  // directly below.
  if (!m->netplay_active) {
    m->netplay_active = 1;
    if (m->netplay_activity_cb) m->netplay_activity_cb(1);
  }
  m->view = kLauncherViewLobbyBrowser;
  m->netplay_entered = 1;
  m->netplay_auto_join = 0;
  m->join_code[0] = 0;
  if (d->netplay_return_mode == 1 || d->netplay_return_mode == 2) {
    // Back from a match: the page of its room's kind, why it ended, and the
    // room again when this player hosted it.
    m->netplay_mode = d->netplay_return_mode;
    CopyText(m->match_end_reason, Empty(d->netplay_return_reason) ? "The match ended." : d->netplay_return_reason);
    CopyText(m->reopen_room, d->netplay_return_room ? d->netplay_return_room : "");
    m->reopen_slots = d->netplay_return_slots;
  }
  // The code and the room's settings mean something only inside a lobby; otherwise the defaults
  // from TakePlayerName stand.
  if (!in_lobby) return;
  if (!Empty(d->join_code)) {
    m->netplay_auto_join = 1;
    CopyText(m->join_code, d->join_code);
  }
  if (np->cb_rollback_get) m->rollback_enabled = np->cb_rollback_get(np->user) != 0;
  if (np->cb_input_delay_get) {
    const int delay = np->cb_input_delay_get(np->user);
    // A delay under 2 is taken as unset: 1 gives 6, while 2 is kept.
    m->input_delay = delay < 2 ? 6 : delay;
  }
}

// Works out whether the toolchain is ready and at which step the wizard starts. It reads
// setup_open, so it must run after that has been decided.
void SettleToolchain(LauncherModel *m, const RecompLauncherCDescriptor *d) {
  if (!m->toolchain_step) {
    m->setup_step = 1;
    m->toolchain_ready = 1;
    return;
  }
  // Without a callback to ask, the toolchain counts as not ready.
  m->toolchain_ready = m->toolchain_ready_cb && m->toolchain_ready_cb() != 0;
  m->toolchain_update_available = 0;
  m->toolchain_version[0] = 0;
  m->toolchain_latest[0] = 0;
  if (!m->toolchain_ready) {
    // The hint goes into the job's status line, so this must come after launcher_model_init has
    // cleared the job texts.
    const char *hint = d && d->toolchain_hint_cb ? d->toolchain_hint_cb() : nullptr;
    if (!Empty(hint)) CopyText(m->job_status, hint);
  } else if (m->toolchain_update_cb) {
    char current[64] = {0}, latest[64] = {0};
    if (m->toolchain_update_cb(current, sizeof(current), latest, sizeof(latest))) m->toolchain_update_available = 1;
    // Ends both texts even if the callback filled its buffer to the last byte, since they are
    // copied as strings next.
    current[sizeof(current) - 1] = 0;
    latest[sizeof(latest) - 1] = 0;
    if (current[0]) CopyText(m->toolchain_version, current);
    if (latest[0]) CopyText(m->toolchain_latest, latest);
  }
  // With the wizard open, a toolchain that is not ready starts it at step 0 and a ready one at
  // step 1. An available update takes toolchain_update_settled as the step, which is 0 after init,
  // so the wizard then starts at step 0.
  if (!m->setup_open)
    m->setup_step = 1;
  else if (!m->toolchain_ready)
    m->setup_step = 0;
  else
    m->setup_step = m->toolchain_update_available ? m->toolchain_update_settled : 1;
}

// Fills the labels shown until real bindings are known. A profile with 17 buttons gives the first
// player twelve named keys and five "(unbound)", and the second player and both pads nothing but
// "(unbound)". More than 24 buttons are cut to 24.
void SetDefaultLabels(LauncherModel *m) {
  int buttons = 12;
  if (m->profile) {
    if (m->profile->button_count < 1) return;
    buttons = m->profile->button_count < 24 ? m->profile->button_count : 24;
  }
  for (int i = 0; i < buttons; i++) {
    CopyText(m->key_labels[0][i], i < 12 ? kDefaultKeyNames[i] : "(unbound)");
    CopyText(m->key_labels[1][i], "(unbound)");
    CopyText(m->pad_labels[0][i], "(unbound)");
    CopyText(m->pad_labels[1][i], "(unbound)");
  }
  for (auto &label : m->hotkey_labels) label[0] = 0;
}

}  // namespace

// Refreshes what is known about one port's cartridge. The old result is cleared first, so a port
// with no ROM, no callback or a failed inspection ends up marked invalid and not with stale data.
void lm_inspect_tpak(LauncherModel *m, int port) {
  if (!m || port < 0 || port > 3) return;
  const RecompLauncherCSettings &s = m->settings;
  memset(&m->tpak_info[port], 0, sizeof(m->tpak_info[port]));
  m->tpak_info_valid[port] = 0;
  if (!m->pak_inspect_cb || !s.tpak_rom[port][0]) return;
  // The callback fills a local record, so one that fails halfway leaves nothing of it in the
  // model.
  RecompLauncherCPakInfo info{};
  if (m->pak_inspect_cb(s.tpak_rom[port], s.tpak_save[port][0] ? s.tpak_save[port] : nullptr, &info)) {
    m->tpak_info[port] = info;
    m->tpak_info_valid[port] = 1;
  }
}

// Builds the whole model in a fixed order: descriptor, settings, profile, the checks that need the
// profile, the ROM, the BIOS state, and last the setup wizard, which depends on all of these.
// Settings and descriptor may each be null.
void launcher_model_init(LauncherModel *m, const RecompLauncherCSettings *settings,
                         const RecompLauncherCDescriptor *d, const char *rom_path) {
  if (!m) return;
  // Wipes the record byte by byte and releases nothing, so the model must hold only plain data.
  // Much of the code below relies on unset fields being zero.
  memset(m, 0, sizeof(*m));
  if (d) {
    CopyDescriptor(m, d);
  } else {
    m->game_name = "Unknown Game";
    m->region_label = "";
    m->player_count = 2;
    m->media_word = "ROM";
    m->assist_player = -1;
    lm_set_path_callbacks(nullptr, nullptr);
  }
  if (settings) m->settings = *settings;
  NormaliseSettings(m, d);
  TakePlayerName(m);
  if (d && d->defaults) {
    // A copy of the host's defaults exactly as given; the checks on m->settings are not applied to
    // it.
    m->defaults_settings = *d->defaults;
    m->has_defaults = 1;
  }
  if (!m->adaptive_view_offered) m->settings.adaptive_view = 0;
  // Only a negative value means off: -1 gives 0, while 0 and 1 both give 1, so a zeroed settings
  // block has its cards enabled.
  for (int32_t &enabled : m->settings.memcard_enabled) enabled = enabled >= 0 ? 1 : 0;

  // The steps below read m->profile without a null test, so it must be set before them.
  m->profile = ChooseProfile(d);
  // A limit of 0 means none. With a limit of 2, a descriptor asking for 4 players gets 2, and
  // SetRoomSize then works from that.
  if (m->profile->player_limit > 0) m->player_count = Clamp(m->player_count, 1, m->profile->player_limit);
  SetRoomSize(m);
  SettleControllerTypes(m);
  InspectTransferPaks(m);
  NormaliseVideo(m);

  m->view = kLauncherViewHome;
  m->action = kLauncherActionNone;
  m->config_player = 0;
  m->setup_open = 0;
  m->setup_step = 1;
  m->toolchain_download_ok = 1;
  m->toolchain_ready = m->toolchain_update_available = m->toolchain_update_settled = 0;
  m->toolchain_version[0] = m->toolchain_latest[0] = m->toolchain_zip_path[0] = 0;
  m->toolchain_zip_rejected = 0;
  m->bios_needs_prepare = 0;
  m->bios_confirm_pending = m->bios_play_prompt = m->bios_error_shown = 0;
  m->bios_pending_path[0] = 0;
  m->job_spinner = 0.0f;
  m->job_progress = -1.0f;
  m->job_title[0] = m->job_status[0] = m->job_error[0] = 0;
  m->relaunch_ready = 0;
  m->job_output_path[0] = 0;
  // After the job texts are cleared: a refused ROM leaves its reason there,
  // as does one the host refused and forgot.
  ChooseRom(m, rom_path);
  // A reason left by ChooseRom takes precedence; the host's notice only fills an empty text.
  if (d && !Empty(d->rom_notice) && !m->job_error[0]) CopyText(m->job_error, d->rom_notice);

  // Drops the hooks along with the step, so code that tests only the pointer does not call them.
  if (!m->toolchain_step) {
    m->toolchain_ready_cb = nullptr;
    m->toolchain_ensure_cb = nullptr;
    m->toolchain_update_cb = nullptr;
  }
  // The wizard's condition below reads the BIOS flags, so they are brought up to date first.
  launcher_model_refresh_bios_status(m);
  ResumeNetplay(m, d);
  // The wizard opens by itself when the host requires it, no ROM is chosen, the size text is still
  // "--", or a needed BIOS is neither good nor merely waiting to be prepared. Without
  // setup_offered it stays closed.
  if (m->setup_offered)
    m->setup_open = (d && d->setup_required) || !m->rom_chosen || strcmp(m->rom_size_text, "--") == 0 ||
                    (m->bios_used && !m->bios_ok && !m->bios_needs_prepare);
  SettleToolchain(m, d);
  SetDefaultLabels(m);
}

// Hands the settings back in every case and then, if the ROM qualifies, writes its path to the
// sidecars that ChooseRom reads at a later start. Failing to remember the ROM is not reported to
// the caller.
void launcher_model_commit(LauncherModel *m, RecompLauncherCSettings *settings_out) {
  if (!m) return;
  if (settings_out) *settings_out = m->settings;
  // No sidecar is written when setup is offered, when there are several discs or disc media, or
  // when the path is empty or does not open.
  if (m->setup_offered || m->disc_count > 1 || (m->profile && m->profile->disc_media) || !m->rom_path[0] ||
      !lm_path_opens(m->rom_path))
    return;
  // Where the game has a known fingerprint, only a ROM that matches it is remembered.
  if (launcher_model_rom_has_fingerprint(m) && !launcher_model_rom_verified(m)) return;
  char absolute[PATH_MAX];
  // An absolute path still holds when the next start has another working directory. The limit
  // leaves room for the terminator in the 1024 bytes that ChooseRom reads it back into.
  if (!realpath(m->rom_path, absolute) || strlen(absolute) >= 1024) return;
  const char *name = SidecarName(m);
  lm_write_sidecar_in_dir(nullptr, name, absolute);
  // A second copy goes to the executable's directory; if that directory or the joined path cannot
  // be had, only the first is written.
  char dir[1024], path[1100];
  if (lm_exe_dir(dir, sizeof(dir)) && lm_cache_candidate_path(dir, name, path, sizeof(path)))
    lm_write_sidecar_in_dir(nullptr, path, absolute);
}

// Switches the view and everything tied to leaving the old one. The old view is compared several
// times, so m->view must be assigned last. A number outside the known views changes nothing.
void launcher_model_set_view(LauncherModel *m, int view) {
  if (!m || view < 0 || view > kLauncherViewSignIn) return;
  const bool netplay_view = view == kLauncherViewLobbyBrowser || view == kLauncherViewRoom ||
                            view == kLauncherViewNetplayMode || view == kLauncherViewSignIn;
  // The host hears only about changes: 1 on the first netplay view, and 0 on the return home.
  // Moving between netplay views calls nothing, and neither does a view such as the controller
  // page, which leaves netplay active.
  if (netplay_view && m->netplay_offered && !m->netplay_active) {
    m->netplay_active = 1;
    if (m->netplay_activity_cb) m->netplay_activity_cb(1);
  } else if (view == kLauncherViewHome && m->netplay_active) {
    m->netplay_active = 0;
    if (m->netplay_activity_cb) m->netplay_activity_cb(0);
  }
  if (m->view == kLauncherViewLobbyBrowser && view != kLauncherViewLobbyBrowser) m->netplay_entered = 0;
  // Why the last match ended belongs to the page it came back to, and to
  // the room that page follows: it goes with the room or the netplay pages.
  const bool leaves_room = m->view == kLauncherViewRoom && view != kLauncherViewRoom;
  // Going from the lobby browser into the room keeps the text; going from the room back to the
  // browser, or from either to another page, clears it.
  if (leaves_room || (view != kLauncherViewLobbyBrowser && view != kLauncherViewRoom)) m->match_end_reason[0] = 0;
  m->view = view;
}

// Assigns the view directly, so the steps launcher_model_set_view takes on leaving a page do not
// run: netplay_entered and match_end_reason stay as they were. Player numbers are indices from 0,
// with -1 taken as 0 and 9 as 7.
void launcher_model_open_config(LauncherModel *m, int player) {
  if (!m) return;
  m->config_player = Clamp(player, 0, 7);
  m->view = kLauncherViewController;
}
