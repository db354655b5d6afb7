// The launcher model: initialisation from descriptor and settings cases, the
// system profiles, netplay seeds and the view switch.
#include "launcher/launcher_model.h"

#include <gtest/gtest.h>

#include <bit>
#include <string>
#include <vector>

#include "launcher_test_util.h"

namespace {

using launchertest::NewModel;
using launchertest::ScopedCwd;
using launchertest::ScopedAppImage;
using launchertest::ScopedEnv;
using launchertest::TempDir;

// Each case starts from a zeroed descriptor with system_name "SUPER NINTENDO"
// and zeroed settings with rewind depth 100 and interval 4.
struct InitCase {
  const char *what;
  // Passes nullptr in place of the descriptor, so the name, player count and flags of that row
  // never reach init.
  bool null_descriptor;
  const char *system_name;
  int player_count;
  bool renderer_offered;
  // The values stored in the settings before init; depth and interval below are what must be left
  // afterwards.
  int rewind_depth, rewind_interval;
  // Expected.
  const LauncherSystemProfile *profile;
  // The count after init has fitted it to the profile: 9 comes down to 8 on the SNES and 6 to 4 on
  // the N64, while 0 becomes 2 on the SNES but 1 on the GBA.
  int players;
  const char *game_name;
  int depth, interval;
};

TEST(LauncherModelInit, DescriptorAndSettingsCases) {
  TempDir dir;
  ScopedCwd cwd(dir.path());  // no sidecar files around
  ScopedAppImage appimage(dir / "Game.AppImage");
  // The system name picks the profile, and "super nintendo" shows that case doesn't matter. A name
  // with no match is settled by renderer_offered: PSX when set, SNES when not. For rewind, depths
  // 100 and 200 stay but 60 becomes 50, and interval 30 stays but 31 becomes 15.
  const InitCase kCases[] = {
      {"0 players", false, "SUPER NINTENDO", 0, false, 100, 4, &kSystemProfileSnes, 2, "Test Game", 100, 4},
      {"9 players", false, "SUPER NINTENDO", 9, false, 100, 4, &kSystemProfileSnes, 8, "Test Game", 100, 4},
      {"5 players", false, "SUPER NINTENDO", 5, false, 100, 4, &kSystemProfileSnes, 5, "Test Game", 100, 4},
      {"N64 limit", false, "NINTENDO 64", 6, false, 100, 4, &kSystemProfileN64, 4, "Test Game", 100, 4},
      {"GBA limit 1", false, "GAME BOY ADVANCE", 0, false, 100, 4, &kSystemProfileGba, 1, "Test Game", 100, 4},
      {"lower case", false, "super nintendo", 2, true, 100, 4, &kSystemProfileSnes, 2, "Test Game", 100, 4},
      {"unknown, flags", false, "SUPER FAMICOM", 2, true, 100, 4, &kSystemProfilePsx, 2, "Test Game", 100, 4},
      {"unknown, no flags", false, "SUPER FAMICOM", 2, false, 100, 4, &kSystemProfileSnes, 2, "Test Game", 100, 4},
      {"empty name, flags", false, "", 2, true, 100, 4, &kSystemProfilePsx, 2, "Test Game", 100, 4},
      {"null descriptor", true, nullptr, 0, false, 100, 4, &kSystemProfileSnes, 2, "Unknown Game", 100, 4},
      {"depth 60", false, "SUPER NINTENDO", 2, false, 60, 4, &kSystemProfileSnes, 2, "Test Game", 50, 4},
      {"interval 30 kept", false, "SUPER NINTENDO", 2, false, 100, 30, &kSystemProfileSnes, 2, "Test Game", 100, 30},
      {"interval 31", false, "SUPER NINTENDO", 2, false, 200, 31, &kSystemProfileSnes, 2, "Test Game", 200, 15},
  };
  for (const InitCase &c : kCases) {
    // Built anew in each pass, so a flag or name from one row can't leak into the next.
    RecompLauncherCDescriptor d{};
    d.name = "Test Game";
    d.system_name = c.system_name;
    d.player_count = c.player_count;
    d.renderer_offered = c.renderer_offered;
    RecompLauncherCSettings s{};
    s.rewind_depth = c.rewind_depth;
    s.rewind_interval = c.rewind_interval;
    auto m = NewModel();
    launcher_model_init(m.get(), &s, c.null_descriptor ? nullptr : &d, nullptr);
    // Compares addresses, so the model has to point at the global profile object itself; a copy
    // with equal contents would fail. The message tests for null first because it reads the id.
    EXPECT_EQ(m->profile, c.profile) << c.what << ": got " << (m->profile ? m->profile->id : "null");
    EXPECT_EQ(m->player_count, c.players) << c.what;
    EXPECT_STREQ(m->game_name, c.game_name) << c.what;
    EXPECT_EQ(m->settings.rewind_depth, c.depth) << c.what;
    EXPECT_EQ(m->settings.rewind_interval, c.interval) << c.what;
    // Holds in the rows that settle on the PSX profile too, although that profile's own media_word
    // is "Disc".
    EXPECT_STREQ(m->media_word, "ROM") << c.what;
    EXPECT_EQ(m->view, kLauncherViewHome) << c.what;
    // -1 has an exact float representation, so plain equality works here.
    EXPECT_EQ(m->job_progress, -1.0f) << c.what;
    // No ROM path was passed to init, which leaves the chosen mark off and the size as a
    // placeholder.
    EXPECT_FALSE(m->rom_chosen) << c.what;
    EXPECT_STREQ(m->rom_size_text, "--") << c.what;
  }
}

// Covers init with no settings block and a descriptor that gives no game name: the model must
// still end up with usable labels and rewind values.
TEST(LauncherModelInit, NullSettingsAndDefaultLabels) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedAppImage appimage(dir / "Game.AppImage");
  RecompLauncherCDescriptor d{};
  d.system_name = "SUPER NINTENDO";
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, &d, "");
  EXPECT_STREQ(m->game_name, "Unknown Game");
  EXPECT_STREQ(m->region_label, "");
  // Listed in the button order of the SNES profile, so index 4 pairs button A with the X key,
  // index 5 button B with Z, and index 11 Select with RShift.
  const char *const kKeys[12] = {"Up", "Down", "Left", "Right", "X", "Z", "S", "A", "D", "C", "Enter", "RShift"};
  for (int i = 0; i < 12; i++) {
    EXPECT_STREQ(m->key_labels[0][i], kKeys[i]) << i;
    // The keyboard defaults belong to the first player; the second starts without keys, and
    // neither player has a pad binding yet.
    EXPECT_STREQ(m->key_labels[1][i], "(unbound)") << i;
    EXPECT_STREQ(m->pad_labels[0][i], "(unbound)") << i;
    EXPECT_STREQ(m->pad_labels[1][i], "(unbound)") << i;
  }
  // The SNES has 12 buttons, so index 12 is the first slot past them and stays empty instead of
  // reading "(unbound)".
  EXPECT_STREQ(m->key_labels[0][12], "");
  for (int i = 0; i < 18; i++) EXPECT_STREQ(m->hotkey_labels[i], "") << i;
  // The same 50 and 15 that replaced the rejected depth 60 and interval 31 in the case table
  // above.
  EXPECT_EQ(m->settings.rewind_depth, 50);
  EXPECT_EQ(m->settings.rewind_interval, 15);
}

// Each case offers a setting (or not) and gives a value; init settles it.
struct NormaliseCase {
  const char *what;
  // A plain function pointer, which works because the lambdas below capture nothing; the generic
  // ones get their parameter types from this signature.
  void (*set)(RecompLauncherCDescriptor &, RecompLauncherCSettings &);
  // Runs after init on the finished model. Its EXPECT failures don't stop the test, and the trace
  // set in the loop tells which case they belong to.
  void (*check)(const LauncherModel &);
};

// These arrays sit at namespace scope because the descriptor takes bare pointers to them, which
// must still be valid when init runs after the setter has returned.
const char *const kThreeLabels[] = {"a", "b", "c"};
// Every entry differs from its neighbours, so a default copied to the wrong index shows up: index
// 0 is 41 and index 7 is 48.
const int32_t kAssistKeys[8] = {41, 42, 43, 44, 45, 46, 47, 48};
const int32_t kAssistPads[8] = {1, 2, 3, 4, 5, 6, 7, 8};

const NormaliseCase kNormaliseCases[] = {
    {"16:9 not in the mask falls to 4:3",
     [](auto &d, auto &s) { d.aspect_mask = 0b101, s.display_aspect = 1; },
     [](const LauncherModel &m) { EXPECT_EQ(m.settings.display_aspect, 0); }},
    {"21:9 not in the mask falls to 16:9",
     [](auto &d, auto &s) { d.aspect_mask = 0b011, s.display_aspect = 2; },
     [](const LauncherModel &m) { EXPECT_EQ(m.settings.display_aspect, 1); }},
    {"aspect clamped to the game's labels",
     [](auto &d, auto &s) { d.aspect_labels = kThreeLabels, d.aspect_count = 3, s.display_aspect = 5; },
     [](const LauncherModel &m) { EXPECT_EQ(m.settings.display_aspect, 2); }},
    {"window width and vsync offered",
     [](auto &d, auto &s) { d.window_size_offered = d.vsync_offered = 1, s.window_width = 1000, s.vsync = 0; },
     [](const LauncherModel &m) {
       // Once offered, a width of 1000 settles at 960 and a vsync of 0 turns into 1. The next case
       // stores the same two values without the offer and they survive.
       EXPECT_EQ(m.settings.window_width, 960);
       EXPECT_EQ(m.settings.vsync, 1);
     }},
    {"nothing offered keeps the values",
     [](auto &, auto &s) { s.window_width = 1000, s.vsync = 0, s.run_ahead = 9, s.frame_blend = 5; },
     [](const LauncherModel &m) {
       // Validation follows the offer: 9 and 5 are beyond what the following case accepts, yet
       // they are left alone while the descriptor doesn't offer those settings.
       EXPECT_EQ(m.settings.window_width, 1000);
       EXPECT_EQ(m.settings.vsync, 0);
       EXPECT_EQ(m.settings.run_ahead, 9);
       EXPECT_EQ(m.settings.frame_blend, 5);
     }},
    {"run-ahead and frame blending offered",
     [](auto &d, auto &s) { d.run_ahead_offered = d.frame_blend_offered = 1, s.run_ahead = 9, s.frame_blend = 5; },
     [](const LauncherModel &m) {
       // The same 9 and 5 as above, now brought down to 4 and 1 because both flags are set.
       EXPECT_EQ(m.settings.run_ahead, 4);
       EXPECT_EQ(m.settings.frame_blend, 1);
     }},
    {"one deadzone in steps of 5",
     [](auto &d, auto &s) { d.single_deadzone = 1, s.player_deadzone[0] = 37, s.player_deadzone[1] = 3; },
     [](const LauncherModel &m) {
       // Player 0's 37 goes to the step at 35, and that result replaces player 1's own 3, since
       // one deadzone serves both.
       EXPECT_EQ(m.settings.player_deadzone[0], 35);
       EXPECT_EQ(m.settings.player_deadzone[1], 35);
     }},
    {"no mouse sensitivity resets the mouse block",
     [](auto &d, auto &s) { d.mouse_offered = 1, s.player_source[0] = 2; },
     [](const LauncherModel &m) {
       // The sensitivity is still 0 from the zeroed settings, which marks the block as never
       // filled in. Init then replaces the block as a whole, including the source of 2 that the
       // case had stored.
       EXPECT_EQ(m.settings.player_source[0], 1);
       EXPECT_FLOAT_EQ(m.settings.mouse_sensitivity, 0.06f);
       EXPECT_EQ(m.settings.mouse_invert_y, 1);
       EXPECT_EQ(m.settings.mouse_binds[2], -1);
     }},
    {"ROM patch tool not offered",
     [](auto &, auto &s) {
       s.rom_patch_enabled = 1;
       snprintf(s.rom_patch_path, sizeof(s.rom_patch_path), "fix.ips");
       snprintf(s.rom_patch_sha1, sizeof(s.rom_patch_sha1), "abc");
     },
     [](const LauncherModel &m) {
       // Without the offer, a stored patch is dropped completely: the switch, the path and the
       // hash are cleared together, so no half of the record stays behind.
       EXPECT_EQ(m.settings.rom_patch_enabled, 0);
       EXPECT_STREQ(m.settings.rom_patch_path, "");
       EXPECT_STREQ(m.settings.rom_patch_sha1, "");
     }},
    {"fast-forward range",
     [](auto &d, auto &s) { d.fast_forward_max = 8, s.fast_forward_speed = 12; },
     [](const LauncherModel &m) {
       // The descriptor gives just the maximum of 8; the minimum it left at 0 becomes 2, and the
       // stored speed of 12 is cut to 8.
       EXPECT_EQ(m.fast_forward_min, 2);
       EXPECT_EQ(m.settings.fast_forward_speed, 8);
     }},
    {"assist defaults fill the unset keys of the offered tools",
     [](auto &d, auto &s) {
       d.assist_key_defaults = kAssistKeys, d.assist_pad_defaults = kAssistPads, d.assist_count = 2;
       s.assist_keys[1] = 99;
     },
     [](const LauncherModel &m) {
       // With assist_count 2, index 0 was unset and takes 41, index 1 keeps its 99, and index 2
       // lies past the count and stays 0. Keys and pads are filled separately, so pad 1 still gets
       // its default of 2. The model's own table of defaults is copied beyond the count, up to
       // index 7.
       EXPECT_EQ(m.settings.assist_keys[0], 41);
       EXPECT_EQ(m.settings.assist_keys[1], 99);
       EXPECT_EQ(m.settings.assist_keys[2], 0);
       EXPECT_EQ(m.settings.assist_pads[1], 2);
       EXPECT_EQ(m.assist_key_defaults[7], 48);
     }},
    {"adaptive view, memory cards and netplay display",
     [](auto &, auto &s) { s.adaptive_view = 1, s.memcard_enabled[0] = -1, s.netplay_display = 3; },
     [](const LauncherModel &m) {
       EXPECT_EQ(m.settings.adaptive_view, 0);
       // Zero counts as "not set" here and turns the card on, as slot 1 shows, so switching a card
       // off needs the explicit -1 stored in slot 0.
       EXPECT_EQ(m.settings.memcard_enabled[0], 0);
       EXPECT_EQ(m.settings.memcard_enabled[1], 1);
       EXPECT_EQ(m.settings.netplay_display, 0);
     }},
    {"one controller type for all",
     [](auto &d, auto &s) { d.pad_mode_offered = 1, d.fixed_pad_mode = 2, s.player_pad_mode[5] = 1; },
     [](const LauncherModel &m) {
       // The fixed mode overrides every player slot, including slot 5, which had asked for mode 1.
       for (int i = 0; i < 8; i++) EXPECT_EQ(m.settings.player_pad_mode[i], 2) << i;
     }},
    {"controller types per player without a table",
     [](auto &d, auto &s) { d.pad_mode_offered = d.pad_mode_per_player = 1, s.player_source[1] = 1; },
     [](const LauncherModel &m) {
       // With no table of modes, the mode follows the player's source: source 0 gives mode 1 and
       // source 1 gives mode 2.
       EXPECT_EQ(m.settings.player_pad_mode[0], 1);
       EXPECT_EQ(m.settings.player_pad_mode[1], 2);
     }},
    {"Genesis controller types and widescreen cells",
     [](auto &d, auto &s) {
       // Replaces the SNES name the test put in before calling the setter, so this case runs
       // against the Genesis profile.
       d.system_name = "SEGA GENESIS", d.pad_mode_offered = d.pad_mode_per_player = 1;
       s.player_pad_mode[0] = 1, s.player_pad_mode[1] = 5, s.ws_cells = 0;
     },
     [](const LauncherModel &m) {
       // Mode 1 is the profile's "6-Button" entry and is kept; 5 isn't a valid mode and falls back
       // to 0. The unset ws_cells becomes 8.
       EXPECT_EQ(m.settings.player_pad_mode[0], 1);
       EXPECT_EQ(m.settings.player_pad_mode[1], 0);
       EXPECT_EQ(m.settings.ws_cells, 8);
     }},
};

TEST(LauncherModelInit, SettlesTheSettingsItIsOffered) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedAppImage appimage(dir / "Game.AppImage");
  for (const NormaliseCase &c : kNormaliseCases) {
    SCOPED_TRACE(c.what);
    RecompLauncherCDescriptor d{};
    d.system_name = "SUPER NINTENDO";
    RecompLauncherCSettings s{};
    // 100 and 4 pass through init unchanged, as the first table shows, so rewind stays out of the
    // way of the setting under test.
    s.rewind_depth = 100;
    s.rewind_interval = 4;
    // Must come after the baseline above, since a case may overwrite it, and before init, which
    // reads both structs.
    c.set(d, s);
    auto m = NewModel();
    launcher_model_init(m.get(), &s, &d, nullptr);
    c.check(*m);
  }
}

// The rebuild host's callbacks as test fakes.
struct FakeBuild {
  // Static because the ready, hint and update callbacks take no user pointer through which a test
  // could hand them state. The values outlive a test case, so set both before each init.
  static inline int ready = 0, update = 0;
  static int Ready() { return ready; }
  static const char *Hint() { return "Install the compiler toolchain first."; }
  // Writes both version strings whatever the answer; the return value alone says whether an update
  // exists.
  static int Update(char *current, size_t current_size, char *latest, size_t latest_size) {
    snprintf(current, current_size, "v1");
    snprintf(latest, latest_size, "v2");
    return update;
  }
  static int Job(const char *, char *, size_t, char *, size_t, RecompLauncherCProgressFn, void *) { return 1; }
};

TEST(LauncherModelInit, SetupWizardAndToolchain) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedAppImage appimage(dir / "Game.AppImage");
  launchertest::WriteFile(dir / "game.sfc", launchertest::Cartridge(0x8000, 5));
  RecompLauncherCSettings defaults{};
  defaults.volume = 80;
  // The wizard opens when setup is offered and either the ROM is absent or setup is required. It
  // starts at step 0 if it opens with a toolchain step whose toolchain is not ready or has an
  // update, otherwise at step 1. The hint is shown for a toolchain that isn't ready even while the
  // wizard stays closed, as in the row with a ROM that is not required.
  const struct {
    const char *what;
    bool setup_offered, toolchain_step, required, rom;
    int ready, update;
    // Expected.
    bool open;
    int step;
    bool available;
    const char *status;
  } kCases[] = {
      {"no ROM, no toolchain", true, true, false, false, 0, 0, true, 0, false,
       "Install the compiler toolchain first."},
      {"no ROM, an update", true, true, false, false, 1, 1, true, 0, true, ""},
      {"no ROM, ready", true, true, false, false, 1, 0, true, 1, false, ""},
      {"a ROM, not required", true, true, false, true, 0, 0, false, 1, false,
       "Install the compiler toolchain first."},
      {"a ROM, required", true, true, true, true, 1, 0, true, 1, false, ""},
      {"no toolchain step", true, false, false, false, 0, 0, true, 1, false, ""},
      {"no rebuild host", false, true, true, false, 0, 0, false, 1, false, ""},
  };
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.what);
    RecompLauncherCDescriptor d{};
    d.system_name = "SUPER NINTENDO";
    d.setup_offered = c.setup_offered;
    d.toolchain_step = c.toolchain_step;
    d.setup_required = c.required;
    // The callbacks are filled in for every row, so the offer flags alone decide which of them
    // reach the model.
    d.toolchain_ready_cb = FakeBuild::Ready;
    d.toolchain_update_cb = FakeBuild::Update;
    d.toolchain_hint_cb = FakeBuild::Hint;
    d.generate_cb = d.rebuild_cb = d.pgo_cb = FakeBuild::Job;
    d.defaults = &defaults;
    FakeBuild::ready = c.ready;
    FakeBuild::update = c.update;
    auto m = NewModel();
    // The temporary path lives until the end of this statement, so the pointer is good for the
    // init call but not afterwards.
    launcher_model_init(m.get(), nullptr, &d, c.rom ? (dir / "game.sfc").c_str() : nullptr);
    EXPECT_EQ(m->setup_open, c.open);
    EXPECT_EQ(m->setup_step, c.step);
    EXPECT_EQ(m->toolchain_update_available, c.available);
    EXPECT_STREQ(m->job_status, c.status);
    // Without an offered toolchain step the toolchain counts as ready, even in rows where the fake
    // would answer 0.
    EXPECT_EQ(m->toolchain_ready, c.toolchain_step && c.setup_offered ? c.ready : 1);
    if (c.available) {
      EXPECT_STREQ(m->toolchain_version, "v1");
      EXPECT_STREQ(m->toolchain_latest, "v2");
    }
    // Build hooks come only with a rebuild host, toolchain hooks only with its step.
    EXPECT_EQ(m->generate_cb != nullptr, c.setup_offered);
    EXPECT_EQ(m->toolchain_ready_cb != nullptr, c.setup_offered && c.toolchain_step);
    // Unlike the hooks above, this one is present even in the row without a rebuild host.
    EXPECT_TRUE(m->pgo_cb);
    EXPECT_TRUE(m->has_defaults);
    EXPECT_EQ(m->defaults_settings.volume, 80);
  }
}

// The SNES profile is checked value by value, then every profile in the list is checked for the
// structure that code indexing its tables relies on, and last come a few distinctive values of
// other systems.
TEST(LauncherProfiles, SnesIsLiveAndTheOthersKeepTheirShape) {
  const LauncherSystemProfile &snes = kSystemProfileSnes;
  EXPECT_STREQ(snes.id, "snes");
  EXPECT_STREQ(snes.system_name, "SUPER NINTENDO");
  // An ASSERT because the loop below reads 12 entries; going on with a shorter table would read
  // past its end.
  ASSERT_EQ(snes.button_count, 12);
  const char *const kSnesLabels[12] = {"Up", "Down", "Left", "Right", "A", "B", "X", "Y", "L", "R", "Start", "Select"};
  for (int i = 0; i < 12; i++) {
    EXPECT_STREQ(snes.pad_buttons[i].label, kSnesLabels[i]);
    // A button's id equals its index, so either can be used to look it up.
    EXPECT_EQ(snes.pad_buttons[i].id, i);
    EXPECT_EQ(snes.gamepad_bind_order[i], i);
  }
  // The binding grid has exactly one cell for each button, with none left over.
  EXPECT_EQ(snes.bind_grid_columns * snes.bind_grid_rows, snes.button_count);
  // The hotkey panel offers 13: not the solar ones (11..13) nor the launcher's (16).
  EXPECT_EQ(std::popcount(snes.hotkey_mask), 13);
  for (int bit : {11, 12, 13, 16}) EXPECT_FALSE(snes.hotkey_mask & (1u << bit)) << bit;
  EXPECT_STREQ(snes.rom_filter_label, "SNES ROM (.sfc .smc .fig .swc)");
  ASSERT_EQ(snes.rom_pattern_count, 4);
  EXPECT_STREQ(snes.rom_patterns[3], "*.swc");

  const LauncherSystemProfile *const kAll[] = {
      &kSystemProfileSnes,    &kSystemProfilePsx, &kSystemProfileN64, &kSystemProfileGenesis,
      &kSystemProfileGba,     &kSystemProfileNes, &kSystemProfileGbc, &kSystemProfileGb,
      &kSystemProfileNds,     &kSystemProfile_smsgg, &kSystemProfile_vb,
  };
  for (const LauncherSystemProfile *p : kAll) {
    SCOPED_TRACE(p->id);
    ASSERT_TRUE(p->pad_buttons);
    ASSERT_LE(p->button_count, 24);
    for (int i = 0; i < p->button_count; i++) EXPECT_EQ(p->pad_buttons[i].id, i);
    // The order is optional; a profile may leave it null.
    if (p->gamepad_bind_order) {
      // The order must be a permutation of the button indexes. With as many entries as buttons,
      // seeing each index once leaves no room for duplicates. at() throws on an index that is too
      // large, which fails the test instead of writing outside the vector.
      std::vector<bool> seen(p->button_count);
      for (int i = 0; i < p->button_count; i++) seen.at(p->gamepad_bind_order[i]) = true;
      for (int i = 0; i < p->button_count; i++) EXPECT_TRUE(seen[i]) << "order misses " << i;
    }
    ASSERT_TRUE(p->panels_controller);
    EXPECT_STREQ(p->panels_controller[0], "controller_config");
    // The panel list ends with a null pointer, so this also proves that it holds a single panel.
    EXPECT_EQ(p->panels_controller[1], nullptr);
    ASSERT_TRUE(p->panels_dashboard);
    EXPECT_STREQ(p->panels_dashboard[0], "game");
    EXPECT_STREQ(p->panels_dashboard[1], "controller");
  }
  // Shows that binding order and button index can differ: the fifth PSX prompt is for button 16,
  // and the first N64 prompt is for button 4.
  EXPECT_EQ(kSystemProfilePsx.gamepad_bind_order[4], 16);
  EXPECT_EQ(kSystemProfileN64.gamepad_bind_order[0], 4);
  EXPECT_STREQ(kSystemProfilePsx.media_word, "Disc");
  EXPECT_TRUE(kSystemProfilePsx.disc_media);
  EXPECT_STREQ(kSystemProfileGenesis.pad_modes[1].label, "6-Button");
  EXPECT_EQ(kSystemProfileGenesis.pad_modes[0].buttons, 8u);
  EXPECT_STREQ(kSystemProfileGb.screen_kinds[6], "Super Game Boy (No Border)");
  EXPECT_STREQ(kSystemProfileGb.pad_image, "pad_gb.tga");
  EXPECT_STREQ(kSystemProfileNes.renderer_labels[0], "Accelerated");
  // 0x7FF sets bits 0 to 10, which is eleven hotkeys.
  EXPECT_EQ(kSystemProfile_vb.hotkey_mask, 0x7FFu);
}

// A netplay table that answers from fixed values and counts activity calls.
struct FakeNetplay {
  // A log of the values passed, in call order. It is shared by the tests that use this fake, so
  // each clears it before the calls it wants to count.
  static inline std::vector<int> activity;
  static inline int in_lobby = 0;
  static const char *Name(void *) { return "Ana"; }
  static const char *Url(void *) { return "wss://lobby.example/ws"; }
  // Answers differently for LAN, so the room size of 5 in the test shows that init asks for the
  // online limit.
  static int32_t MaxSlots(void *, int32_t lan) { return lan ? 2 : 5; }
  // The default says 0 while RollbackGet says 1, which lets the test tell which of the two sources
  // init used.
  static int32_t Rollback(void *, int32_t) { return 0; }
  static int32_t InLobby(void *) { return in_lobby; }
  static int32_t RollbackGet(void *) { return 1; }
  static int32_t DelayGet(void *) { return 1; }
  static void Activity(int active) { activity.push_back(active); }
  // Callbacks not assigned here stay null.
  static RecompLauncherCNetplayCallbacks Table() {
    RecompLauncherCNetplayCallbacks t{};
    t.cb_player_name = Name;
    t.cb_default_url = Url;
    t.cb_create_max_slots = MaxSlots;
    t.cb_create_default_rollback = Rollback;
    t.cb_in_lobby = InLobby;
    t.cb_rollback_get = RollbackGet;
    t.cb_input_delay_get = DelayGet;
    return t;
  }
};

TEST(LauncherModelInit, NetplaySeedsAndResume) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedAppImage appimage(dir / "Game.AppImage");
  // The descriptor keeps a pointer to this table, so it has to outlive both init calls below.
  const RecompLauncherCNetplayCallbacks table = FakeNetplay::Table();
  RecompLauncherCDescriptor d{};
  d.system_name = "SUPER NINTENDO";
  d.netplay_offered = 1;
  d.netplay = &table;
  d.netplay_activity_cb = FakeNetplay::Activity;
  RecompLauncherCSettings s{};
  // A launch record left over from an earlier session; init has to wipe it so that it can't be
  // taken for a new one.
  s.netplay_launch.valid = 1;
  s.netplay_launch.session_id = 77;

  FakeNetplay::activity.clear();
  auto m = NewModel();
  launcher_model_init(m.get(), &s, &d, nullptr);
  EXPECT_STREQ(m->settings.player_name, "Ana");
  // Derived from the player name the table supplied, so the name must be settled first.
  EXPECT_STREQ(m->lobby_title, "Ana's Lobby");
  EXPECT_STREQ(m->netplay_server_url, "wss://lobby.example/ws");
  EXPECT_EQ(m->room_size, 5);
  EXPECT_EQ(m->rollback_enabled, 0);
  EXPECT_EQ(m->input_delay, 6);
  EXPECT_STREQ(m->host_port, "7777");
  EXPECT_STREQ(m->direct_address, "127.0.0.1");
  EXPECT_EQ(m->netplay_selection, -1);
  EXPECT_EQ(m->settings.netplay_launch.valid, 0);
  EXPECT_EQ(m->settings.netplay_launch.session_id, 0u);
  // A plain start stays on the home view and reports no netplay activity.
  EXPECT_TRUE(FakeNetplay::activity.empty());

  // Resuming inside a lobby opens the browser, joins the given code and
  // takes the room's settings.
  d.netplay_resume = 1;
  d.join_code = "ABCD12";
  FakeNetplay::in_lobby = 1;
  // Initialises the same model a second time, so values from the first run must be replaced, not
  // kept.
  launcher_model_init(m.get(), &s, &d, nullptr);
  // Reset straight after the call, because the static flag would otherwise carry over into later
  // tests.
  FakeNetplay::in_lobby = 0;
  EXPECT_EQ(m->view, kLauncherViewLobbyBrowser);
  EXPECT_EQ(m->netplay_entered, 1);
  EXPECT_EQ(m->netplay_auto_join, 1);
  EXPECT_STREQ(m->join_code, "ABCD12");
  // Now 1, from the lobby's own getter, where the first init took the default of 0.
  EXPECT_EQ(m->rollback_enabled, 1);
  EXPECT_EQ(m->input_delay, 6);  // 1 is below 2
  EXPECT_EQ(FakeNetplay::activity, std::vector<int>{1});
}

TEST(LauncherModelView, SetViewAndTheActivityCallback) {
  TempDir dir;
  ScopedCwd cwd(dir.path());
  ScopedAppImage appimage(dir / "Game.AppImage");
  // A table whose callbacks are all null: init and the view switch must cope with it.
  const RecompLauncherCNetplayCallbacks table{};
  RecompLauncherCDescriptor d{};
  d.system_name = "SUPER NINTENDO";
  d.netplay_offered = 1;
  d.netplay = &table;
  d.netplay_activity_cb = FakeNetplay::Activity;
  auto m = NewModel();
  launcher_model_init(m.get(), nullptr, &d, nullptr);
  // Cleared after init, so the steps below count calls made by the view switch alone.
  FakeNetplay::activity.clear();

  // Views 0 to 9 are accepted; -1 and 10 leave the model untouched. The callback fires only when
  // activity changes: going from 3 to 7 adds nothing because both count as active, while returning
  // to 0 adds a 0.
  const struct {
    int view;
    int expect_view;
    std::vector<int> calls;  // activity calls so far
  } kSteps[] = {
      {10, 0, {}},        // out of range: nothing changes
      {-1, 0, {}},
      {1, 1, {}},
      {3, 3, {1}},        // entering the lobby browser
      {7, 7, {1}},        // already active
      {0, 0, {1, 0}},     // home again
      {9, 9, {1, 0, 1}},
      {10, 9, {1, 0, 1}},
  };
  for (const auto &step : kSteps) {
    launcher_model_set_view(m.get(), step.view);
    EXPECT_EQ(m->view, step.expect_view) << "view " << step.view;
    EXPECT_EQ(FakeNetplay::activity, step.calls) << "view " << step.view;
  }

  // Leaving the lobby browser clears the entered mark.
  launcher_model_set_view(m.get(), 3);
  // Set by hand, since no lobby was really joined here.
  m->netplay_entered = 1;
  launcher_model_set_view(m.get(), 7);
  EXPECT_EQ(m->netplay_entered, 0);

  // Without netplay offered nothing is told.
  d.netplay_offered = 0;
  // Init runs again so that the model picks up the changed offer. The table and the callback are
  // still in the descriptor, which shows that the flag alone silences the calls.
  launcher_model_init(m.get(), nullptr, &d, nullptr);
  FakeNetplay::activity.clear();
  launcher_model_set_view(m.get(), 3);
  launcher_model_set_view(m.get(), 0);
  EXPECT_TRUE(FakeNetplay::activity.empty());

  // The player index is clamped to the eight slots, so 12 becomes 7, and the controller view opens
  // in the same call.
  launcher_model_open_config(m.get(), 12);
  EXPECT_EQ(m->config_player, 7);
  EXPECT_EQ(m->view, kLauncherViewController);
}

}  // namespace
