// The settings cards without a window: shader presets over fixture folders,
// the hotkey columns and the cards of other consoles in a bare Dear ImGui
// frame, Transfer Pak operations, and the input sources of a seat with
// SDL's virtual gamepads.
#include <SDL2/SDL.h>

#include <gtest/gtest.h>

#include <imgui.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "launcher/launcher_binds.h"
#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_input.h"
#include "launcher/launcher_imgui_settings.h"
#include "launcher/launcher_input.h"
#include "launcher/launcher_model.h"
#include "launcher/launcher_model_media.h"
#include "launcher/launcher_screens.h"
#include "launcher/launcher_settings.h"
#include "launcher_test_util.h"
#include "support/launcher_test_host.h"

namespace {

namespace fs = std::filesystem;
using launchertest::InChild;
using launchertest::ReadFile;
using launchertest::ScopedCwd;
using launchertest::TempDir;
using launchertest::WriteFile;

// Builds a model for the console named in the descriptor. The tests declare the descriptor before
// the model, so it is still there when the model is destroyed.
std::unique_ptr<LauncherModel> Model(RecompLauncherCDescriptor *d, RecompLauncherCSettings *s = nullptr) {
  auto m = launchertest::NewModel();
  launcher_model_init(m.get(), s, d, nullptr);
  return m;
}

// Reads the global preset list, so refresh_shader_presets has to run first or the names are those
// of an earlier scan.
std::vector<std::string> PresetNames() {
  std::vector<std::string> names;
  for (const ShaderPresetEntry &e : g_shader_presets) names.push_back(e.name);
  return names;
}

TEST(ShaderPresets, ListsGlslFilesByNameSkippingHiddenAndPrivatePaths) {
  TempDir dir;
  const std::string root = dir / "shaders";
  for (const char *f : {"crt/crt-royale_fast.glslp", "a.glsl", "a.glslp", "B.GLSLP", "_work/x.glslp",
                        ".git/y.glsl", "sub/_z.glslp", "sub/.w.glsl", "readme.txt", "sub/lut.png"})
    WriteFile(root + "/" + f, "x");
  // Sets the folder that the next refresh scans; the list itself does not change until then.
  launcher_shader_root_set(root.c_str());
  refresh_shader_presets();
  // The extension goes, and slashes, dashes and underscores become spaces between capitalized
  // words: "crt/crt-royale_fast.glslp" gives "Crt Crt Royale Fast". "a.glsl" and "a.glslp" both
  // give "A", so names need not be unique. "B.GLSLP" shows that the extension is matched without
  // regard to case. A leading dot or underscore in a folder or file name hides the entry.
  EXPECT_EQ(PresetNames(), (std::vector<std::string>{"A", "A", "B", "Crt Crt Royale Fast"}));
  ASSERT_EQ(g_shader_presets.size(), 4u);
  // The path keeps the spelling on disk, since the name shown can no longer be turned back into a
  // file.
  EXPECT_EQ(g_shader_presets[3].path, root + "/crt/crt-royale_fast.glslp");
  // A missing root lists nothing.
  launcher_shader_root_set((dir / "none").c_str());
  refresh_shader_presets();
  EXPECT_TRUE(g_shader_presets.empty());
  // The root is global state. Null goes back to the default, so later tests do not scan a folder
  // that is deleted with dir.
  launcher_shader_root_set(nullptr);
}

TEST(ShaderPresets, SnesStoresTheAssetPathWhichMatchesFromAnotherFolder) {
  // The presets lie in the program's own assets/shaders folder.
  const fs::path assets = fs::path(asset("assets"));
  // Noted before the fixtures are written, because writing them creates the folder. The cleanup at
  // the end removes assets just when it was not there before.
  const bool had_assets = fs::exists(assets);
  // The process id in the name keeps test processes that run at the same time from deleting each
  // other's fixtures.
  const fs::path mine = assets / "shaders" / ("test-" + std::to_string(getpid()));
  WriteFile((mine / "crt/crt-royale_fast.glslp").string(), "x");
  WriteFile((mine / "other.glsl").string(), "x");
  launcher_shader_root_set(nullptr);
  RecompLauncherCDescriptor d{};
  d.system_name = "SUPER NINTENDO";
  d.shader_offered = 1;
  TempDir elsewhere;
  // From here on a relative path no longer resolves against the working folder, so the match below
  // has to go through the program's own folder.
  ScopedCwd cwd(elsewhere.path());
  auto m = Model(&d);
  refresh_shader_presets();
  std::string preset;
  // Other presets may lie in the same assets folder, so the entry is found by this test's folder
  // name and not by its index.
  for (const ShaderPresetEntry &e : g_shader_presets)
    if (e.path.find(mine.filename().string() + "/crt/") != std::string::npos) preset = e.path;
  ASSERT_FALSE(preset.empty());
  shader_preset_choose(m.get(), preset.c_str());
  const std::string stored = m->settings.shader_path;
  // The setting starts at "assets/" and uses forward slashes, so it does not contain the place
  // where the program is installed.
  EXPECT_EQ(stored, "assets/shaders/" + mine.filename().string() + "/crt/crt-royale_fast.glslp");
  EXPECT_TRUE(shader_path_matches(preset.c_str(), stored.c_str()));
  EXPECT_FALSE(shader_path_matches((mine / "other.glsl").c_str(), stored.c_str()));
  // An empty setting means that no preset is chosen and must not match one.
  EXPECT_FALSE(shader_path_matches(preset.c_str(), ""));
  fs::remove_all(mine);
  fs::remove(assets / "shaders");
  if (!had_assets) fs::remove(assets);
}

// Draws one card alone in a child of the given width without padding or
// borders, so that the card is that wide inside. Fitted children, nested
// two deep, take their height within five frames.
void DrawCard(launcherhost::HeadlessFrame &f, float width, const std::function<void()> &card) {
  // The window is 100 wider than the card, so the window's own edges do not narrow the child.
  f.Resize(width + 100, 900);
  for (int i = 0; i < 5; i++)
    f.DrawWindow([&] {
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0.0f);
      // A height of 0 takes the rest of the window. EndChild has to follow whatever BeginChild
      // returns.
      ImGui::BeginChild("card", ImVec2(width, 0), false);
      card();
      ImGui::EndChild();
      // Both style values were pushed inside this window and must be popped before it ends, or the
      // style stack would grow with every frame.
      ImGui::PopStyleVar(2);
    });
}

// Presses and releases the left button at (x, y) over two frames of card.
void ClickCard(launcherhost::HeadlessFrame &f, float width, float x, float y, const std::function<void()> &card) {
  // The IO state belongs to the current ImGui context, so a HeadlessFrame must exist before this
  // is called.
  ImGuiIO &io = ImGui::GetIO();
  io.MousePos = ImVec2(x, y);
  // The button is held for one DrawCard and released for the next. An ImGui button acts on the
  // release, so the card's callback has run its click code by the time this function returns.
  io.MouseDown[0] = true;
  DrawCard(f, width, card);
  io.MouseDown[0] = false;
  DrawCard(f, width, card);
}

// Looks the label up in the last drawn frame, so the card must have been drawn before, at the same
// width. Returns false when the label is not there, which the tests turn into a failure.
bool ClickLabel(launcherhost::HeadlessFrame &f, float width, const std::string &label,
                const std::function<void()> &card) {
  float x = 0, y = 0;
  if (!launcherhost::FindLabel(label, &x, &y)) return false;
  // The label position is its top left corner; 8 pixels right and down puts the mouse inside the
  // text.
  ClickCard(f, width, x + 8, y + 8, card);
  return true;
}

// Keeps the order of drawing, which the tests use to pair a name with the key drawn right after
// it.
std::vector<std::string> Labels() {
  std::vector<std::string> out;
  for (const launcherhost::Label &l : launcherhost::LastFrameLabels()) out.push_back(l.text);
  return out;
}

TEST(HotkeysCard, ColumnsFollowTheCardWidthAndTheProfileChoosesTheHotkeys) {
  RecompLauncherCDescriptor d{};
  d.system_name = "SUPER NINTENDO";
  auto m = Model(&d);
  launcherhost::HeadlessFrame f(800, 900, launcher_theme_by_name("snes"));
  const struct {
    float width;
    size_t columns;
  } kCases[] = {{559, 1}, {560, 2}, {900, 3}, {1200, 3}};
  for (const auto &c : kCases) {
    DrawCard(f, c.width, [&] { panel_hotkeys_draw(m.get(), &f.theme); });
    // Key buttons in one column share an x position, so the number of different positions is the
    // number of columns.
    std::set<float> xs;
    int buttons = 0;
    for (const launcherhost::Label &l : launcherhost::LastFrameLabels())
      if (l.text == "(unbound)") {
        xs.insert(l.x);
        buttons++;
      }
    EXPECT_EQ(xs.size(), c.columns) << c.width;
    // Matches the mask 0xC7FF expected below for this console: 11 bits in 0x7FF and 2 in 0xC000
    // make 13 hotkeys, whatever the width.
    EXPECT_EQ(buttons, 13) << c.width;
  }
  // Which hotkeys each descriptor shows.
  const struct {
    const char *system;
    int solar, open_launcher;
    // One bit per hotkey. The solar offer adds 0x3800, three bits, to 0x3F5 and gives 0x3BF5. The
    // launcher hotkey adds bit 16, 0x10000, to 0xC7FF and gives 0x1C7FF.
    uint32_t shown;
  } kMasks[] = {
      {"SUPER NINTENDO", 0, 0, 0xC7FF},
      {"GAME BOY ADVANCE", 1, 0, 0x3BF5},
      {"GAME BOY ADVANCE", 0, 0, 0x3F5},
      {"SUPER NINTENDO", 0, 1, 0x1C7FF},
  };
  for (const auto &c : kMasks) {
    RecompLauncherCDescriptor dd{};
    dd.system_name = c.system;
    dd.solar_offered = c.solar;
    dd.launcher_hotkey_offered = c.open_launcher;
    auto mm = Model(&dd);
    EXPECT_EQ(launcher_hotkeys_shown(mm.get()), c.shown) << c.system << " " << c.solar << c.open_launcher;
  }
}

// Where netplay is offered, the chat's fixed key is listed with the hotkeys.
TEST(HotkeysCard, NetplayListsTheChatKey) {
  for (int offered : {1, 0}) {
    SCOPED_TRACE(offered);
    RecompLauncherCDescriptor d{};
    d.system_name = "SUPER NINTENDO";
    auto m = Model(&d);
    // Set directly on the model after init, so the test needs no netplay setup.
    m->netplay_offered = (uint8_t)offered;
    launcherhost::HeadlessFrame f(800, 900, launcher_theme_by_name("snes"));
    DrawCard(f, 900, [&] { panel_hotkeys_draw(m.get(), &f.theme); });
    const std::vector<std::string> labels = Labels();
    // Searches from the end, so it finds the last label with this text. Not found gives rend().
    const auto at = std::find(labels.rbegin(), labels.rend(), "Netplay chat");
    ASSERT_EQ(at != labels.rend(), offered == 1);
    if (offered) {
      // On a reverse iterator, at - 1 is the label drawn next. It does not exist when the name is
      // the last label, so this check must come first.
      ASSERT_NE(at, labels.rbegin());
      // ImGui shows just the part before "##"; the rest makes the widget's id unique, and the
      // recorded label contains both.
      EXPECT_EQ(*(at - 1), "T##netplay_chat_key");  // the key, drawn after its name
    }
  }
}

// The hotkeys card also lists the keys of the save-state slots, as the host
// binds them from [KeyMap] Save and Load (its defaults without a line).
TEST(HotkeysCard, ListsTheSlotKeysTheHostBinds) {
  TempDir dir;
  const std::string config = dir / "config.ini";
  // Returns the label drawn right after the name, which is its key text. The loop stops one short
  // of the end so that all[i + 1] exists.
  auto after = [](const std::string &name) {
    const std::vector<std::string> all = Labels();
    for (size_t i = 0; i + 1 < all.size(); i++)
      if (all[i] == name) return all[i + 1];
    return std::string("(not listed)");
  };
  const struct {
    const char *name, *keymap;
    // In the second case, the position in a list is the slot. "None" leaves slot 3 empty, "f5" is
    // lost to Rewind whatever its case, and "# seven" is cut off as a comment. The second Load
    // line starts with an empty entry, so Ctrl+Home is added to slot 2. A list replaces the
    // defaults as a whole: Load ends at seven entries, so slot 8 does not fall back to F8.
    std::vector<std::pair<const char *, const char *>> shown;
  } kCases[] = {
      {"the host's defaults", "[KeyMap]\nSaveStateMenu = F11\nRewind = F12\n",
       {{"Save slot 1", "Shift+F1"}, {"Load slot 1", "F1"}, {"Load slot 7", "F7"}, {"Load slot 8", "F8"},
        {"Save slot 10", "Shift+F10"}, {"Load slot 10", "F10"}, {"Save slot 11", "(not listed)"}}},
      // A slot key that rewind or the state menu also has is theirs.
      {"lists from config.ini",
       "[KeyMap]\nRewind = F5\nSaveStateMenu = F11\nLoad = F1, Home,None,F4,f5,F6,F7 # seven\nSave = Shift+F1\n"
       "Load = , Ctrl+Home\n",
       {{"Load slot 1", "F1"}, {"Load slot 2", "Home, Ctrl+Home"}, {"Load slot 3", "(not listed)"},
        {"Load slot 4", "F4"}, {"Load slot 5", "(not listed)"}, {"Load slot 7", "F7"}, {"Load slot 8", "(not listed)"},
        {"Save slot 1", "Shift+F1"}, {"Save slot 2", "(not listed)"}}},
  };
  RecompLauncherCDescriptor d{};
  d.system_name = "SUPER NINTENDO";
  launcherhost::HeadlessFrame f(800, 900, launcher_theme_by_name("snes"));
  for (const auto &c : kCases) {
    SCOPED_TRACE(c.name);
    // Overwrites the file of the previous case, and has to come before launcher_binds_load, which
    // reads it.
    WriteFile(config, c.keymap);
    // A new model for each case, so that no key of the previous case can linger.
    auto m = Model(&d);
    launcher_binds_load(m.get(), config.c_str(), (dir / "keybinds.ini").c_str());
    DrawCard(f, 900, [&] { panel_hotkeys_draw(m.get(), &f.theme); });
    for (const auto &[name, keys] : c.shown) EXPECT_EQ(after(name), keys) << name;
  }
  // Another console's card has no slot keys.
  RecompLauncherCDescriptor gba{};
  gba.system_name = "GAME BOY ADVANCE";
  auto m = Model(&gba);
  // The file still holds the Load and Save lists of the last case, so the missing rows are due to
  // the console and not to an empty config.
  launcher_binds_load(m.get(), config.c_str(), (dir / "keybinds.ini").c_str());
  DrawCard(f, 900, [&] { panel_hotkeys_draw(m.get(), &f.theme); });
  EXPECT_EQ(after("Load slot 1"), "(not listed)");
}

TEST(DormantCards, OtherConsolesCardsDrawTheirRowsAndCallTheModel) {
  launcherhost::HeadlessFrame f(600, 900, launcher_theme_by_name("ps"));
  // PSX with four seats: the input and BIOS cards.
  RecompLauncherCDescriptor psx{};
  psx.system_name = "PLAYSTATION";
  // Four seats on a console with two controller ports are what makes the Multitap switch appear.
  psx.player_count = 4;
  psx.bios_used = 1;
  auto m = Model(&psx);
  EXPECT_TRUE(avail_input(m.get()));
  auto input = [&] { panel_input_draw(m.get(), &f.theme); };
  DrawCard(f, 600, input);
  EXPECT_TRUE(launcherhost::HasLabel("Multitap"));
  // The starting state is not assumed; the click just has to change it.
  const int before = launcher_model_multitap_enabled(m.get());
  ASSERT_TRUE(ClickLabel(f, 600, "Multitap", input));
  EXPECT_NE(launcher_model_multitap_enabled(m.get()), before);
  DrawCard(f, 600, [&] { panel_system_draw(m.get(), &f.theme); });
  const std::vector<std::string> sys = Labels();
  EXPECT_NE(std::find(sys.begin(), sys.end(), "OpenBIOS"), sys.end());
  EXPECT_NE(std::find(sys.begin(), sys.end(), "Use OpenBIOS"), sys.end());
  // The solar card: live source, then fixed.
  RecompLauncherCDescriptor gba{};
  gba.system_name = "GAME BOY ADVANCE";
  gba.solar_offered = 1;
  auto g = Model(&gba);
  EXPECT_TRUE(avail_solar(g.get()));
  EXPECT_FALSE(avail_input(g.get()));
  // Captures g by reference, so the same card can be drawn before and after the click and shows
  // the changed setting.
  auto solar = [&] { panel_solar_draw(g.get(), &f.theme); };
  DrawCard(f, 600, solar);
  // The escapes are the UTF-8 bytes of a check mark, which is drawn behind the chosen source. The
  // ones in the next label are a long dash.
  EXPECT_TRUE(launcherhost::HasLabel("Live \xE2\x9C\x93"));
  EXPECT_TRUE(launcherhost::HasLabel("(not set \xE2\x80\x94 sensor stays dark)"));
  // The label is "Fixed" without the mark because Live is still chosen. After the click the mark
  // moves, and the Level row appears for the fixed value.
  ASSERT_TRUE(ClickLabel(f, 600, "Fixed", solar));
  EXPECT_EQ(g->settings.solar_source, 1);
  DrawCard(f, 600, solar);
  EXPECT_TRUE(launcherhost::HasLabel("Level"));
  EXPECT_TRUE(launcherhost::HasLabel("Fixed \xE2\x9C\x93"));
  // The identity card needs the descriptor's offer.
  EXPECT_FALSE(avail_identity(g.get()));
  RecompLauncherCDescriptor nds{};
  nds.system_name = "NINTENDO DS";
  nds.identity_offered = 1;
  // The host's text is shown on the card unchanged.
  nds.identity_text = "Shown to other players.";
  auto n = Model(&nds);
  EXPECT_TRUE(avail_identity(n.get()));
  DrawCard(f, 600, [&] { panel_identity_draw(n.get(), &f.theme); });
  EXPECT_TRUE(launcherhost::HasLabel("Player name"));
  EXPECT_TRUE(launcherhost::HasLabel("Shown to other players."));
}

TEST(DormantCards, MemoryCardButtonsPickAnImageOrWriteANewCard) {
  launcherhost::HeadlessFrame f(700, 900, launcher_theme_by_name(nullptr));
  TempDir dir;
  RecompLauncherCDescriptor psx{};
  psx.system_name = "PLAYSTATION";
  auto m = Model(&psx);
  auto saves = [&] { panel_save_draw(m.get(), &f.theme); };
  launchertest::FakeDialogs dialogs;
  const std::string picked = dir / "old.mcd", created = dir / "new.mcd";
  // 131072 bytes are 128 KiB, the size of a PlayStation memory card image.
  WriteFile(picked, std::string(131072, '\0'));
  // The dialog program answers with this path, so a click on Browse runs the real picking code
  // without a window or a user.
  dialogs.Add("zenity", launchertest::kAnswers, picked);
  DrawCard(f, 600, saves);
  ASSERT_TRUE(ClickLabel(f, 600, "Browse", saves));
  EXPECT_EQ(std::string(m->settings.memcard_path[0]), picked);
  // From now on the dialog answers with a file that does not exist yet, so finding it afterwards
  // proves that the launcher wrote it.
  dialogs.Add("zenity", launchertest::kAnswers, created);
  DrawCard(f, 600, saves);
  ASSERT_TRUE(ClickLabel(f, 600, "New", saves));
  // The new card also takes the first slot, replacing the image picked before.
  EXPECT_EQ(std::string(m->settings.memcard_path[0]), created);
  ASSERT_TRUE(fs::exists(created));
  EXPECT_EQ(fs::file_size(created), 131072u);
  // The title in the recorded calls shows that New opened its own dialog; the chosen path alone
  // would not tell it from Browse.
  EXPECT_NE(dialogs.Calls().find("Create new memory card"), std::string::npos) << dialogs.Calls();
}

TEST(TransferPak, SwitchCartridgeAndRemoveKeepThePakOn) {
  RecompLauncherCDescriptor d{};
  d.system_name = "NINTENDO 64";
  d.player_count = 2;
  auto m = Model(&d);
  ASSERT_EQ(launcher_model_pak_ports(m.get()), 2);
  EXPECT_FALSE(launcher_model_tpak_enabled(m.get(), 0));
  // Inserting a cartridge is enough to turn the pak on; no separate switch is needed.
  launcher_model_set_tpak_rom(m.get(), 0, "/games/gold.gbc");
  EXPECT_TRUE(launcher_model_tpak_enabled(m.get(), 0));
  // A ROM with an unset switch counts as on: toggled off, then on again.
  m->settings.tpak_enabled[0] = 0;
  launcher_model_toggle_tpak(m.get(), 0);
  // Off is stored as -1, because 0 means unset and would count as on again while a ROM is there.
  // On is stored as 1.
  EXPECT_EQ(m->settings.tpak_enabled[0], -1);
  EXPECT_FALSE(launcher_model_tpak_enabled(m.get(), 0));
  launcher_model_toggle_tpak(m.get(), 0);
  EXPECT_EQ(m->settings.tpak_enabled[0], 1);
  // Ports beyond the seats are left alone.
  launcher_model_set_tpak_rom(m.get(), 2, "/games/x.gb");
  // Ports count from 0, so port 2 would be a third seat, while this model has two. The call must
  // not store the path.
  EXPECT_STREQ(m->settings.tpak_rom[2], "");
  // "Remove" clears the cartridge and the pak stays on.
  launcherhost::HeadlessFrame f(600, 900, launcher_theme_by_name("n64"));
  // Draws port 0 at a card width of 440, inside a wider child.
  auto card = [&] { draw_pak_card(m.get(), &f.theme, 0, 440); };
  DrawCard(f, 600, card);
  EXPECT_TRUE(launcherhost::HasLabel("Change cartridge..."));
  ASSERT_TRUE(ClickLabel(f, 600, "Remove", card));
  EXPECT_STREQ(m->settings.tpak_rom[0], "");
  // The switch was set to 1 by the second toggle, so the pak no longer depends on a ROM being
  // there. Clearing the path must not touch the switch.
  EXPECT_TRUE(launcher_model_tpak_enabled(m.get(), 0));
  DrawCard(f, 600, card);
  EXPECT_TRUE(launcherhost::HasLabel("Insert cartridge..."));
  EXPECT_TRUE(launcherhost::HasLabel("No cartridge"));
}

TEST(InputSources, TwoPadsOfOneNameAndTheOneAnotherSeatUses) {
  TempDir dir;
  // The body changes the working folder, starts SDL and fills the global pad list, state that
  // belongs to the whole process, so it runs in InChild.
  InChild([&] {
    ScopedCwd cwd(dir.path());
    ASSERT_EQ(SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER), 0) << SDL_GetError();
    const std::string config = dir / "config.ini";
    WriteFile(config, "[Controller]\n");
    RecompLauncherCDescriptor d{};
    d.system_name = "SUPER NINTENDO";
    d.player_count = 2;
    d.config_path = config.c_str();
    auto m = Model(&d);
    // A copy from before the changes. It serves twice: to check that a refused click changed
    // nothing, and as the comparison for launcher_settings_save.
    const RecompLauncherCSettings baseline = m->settings;
    launcherhost::HeadlessFrame f(600, 900, launcher_theme_by_name("snes"));
    auto entries = [&] { draw_source_selectables(m.get(), 0); };
    // The source list is drawn from g_pads and g_pad_count, so both must be refreshed by a poll
    // before drawing.
    g_pad_count = launcher_input_poll(g_pads, 8, 0);
    ASSERT_EQ(g_pad_count, 0);
    DrawCard(f, 600, entries);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"None", "Keyboard", "(no gamepad connected)"}));

    // Both pads get the same name, so the list has to number them to tell them apart.
    for (int n = 0; n < 2; n++) {
      SDL_VirtualJoystickDesc v = {};
      v.version = SDL_VIRTUAL_JOYSTICK_DESC_VERSION;
      v.type = SDL_JOYSTICK_TYPE_GAMECONTROLLER;
      // The MAX constants are the number of axes and buttons, so the virtual pad has the full set
      // of an SDL game controller.
      v.naxes = SDL_CONTROLLER_AXIS_MAX;
      v.nbuttons = SDL_CONTROLLER_BUTTON_MAX;
      v.name = "Test Pad";
      ASSERT_GE(SDL_JoystickAttachVirtualEx(&v), 0) << SDL_GetError();
    }
    SDL_JoystickUpdate();
    g_pad_count = launcher_input_poll(g_pads, 8, 0);
    ASSERT_EQ(g_pad_count, 2);
    // Seat 2 plays on the second pad.
    launcher_model_set_source(m.get(), 1, 2, (int)g_pads[1].instance_id, g_pads[1].name, g_pads[1].guid);
    DrawCard(f, 600, entries);
    EXPECT_EQ(Labels(), (std::vector<std::string>{"None", "Keyboard", "Test Pad", "Test Pad (2)"}));
    // Seat 2 already uses this pad, so the click must change nothing for seat 1, and its instance
    // field stays 0.
    ASSERT_TRUE(ClickLabel(f, 600, "Test Pad (2)", entries));
    EXPECT_EQ(m->settings.player_source[0], baseline.player_source[0]);
    EXPECT_EQ(m->settings.player_pad_instance1[0], 0);
    ASSERT_TRUE(ClickLabel(f, 600, "Test Pad", entries));
    EXPECT_EQ(m->settings.player_source[0], 2);
    // Stored as the instance id plus 1. SDL ids start at 0, so this leaves 0 free to mean that no
    // pad is set.
    EXPECT_EQ(m->settings.player_pad_instance1[0], (int)g_pads[0].instance_id + 1);
    EXPECT_STREQ(m->settings.player_pad_guid[0], g_pads[0].guid);
    launcher_settings_save(&m->settings, &baseline, &d);
    // Reads the file back, because the host gets the choice from there. The guid is written next
    // to the source, since an instance id holds just for the current run.
    const std::string written = ReadFile(config);
    EXPECT_NE(written.find("SourceP1 = 2\n"), std::string::npos) << written;
    EXPECT_NE(written.find("GuidP1 = " + std::string(g_pads[0].guid) + "\n"), std::string::npos) << written;
    // The launcher lets go of its pads before the SDL subsystem they belong to is shut down.
    launcher_input_shutdown();
    SDL_QuitSubSystem(SDL_INIT_GAMECONTROLLER);
  });
}

}  // namespace
