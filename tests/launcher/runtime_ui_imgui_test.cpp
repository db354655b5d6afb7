// The in-game menu drawn with Dear ImGui, in a bare Dear ImGui frame: the
// window and panes of the pad and touch layouts, the text field's Escape
// and Enter, the status countdown by elapsed time and a toast alone; and
// one picture in a real window under xvfb-run.
#include <gtest/gtest.h>

#include <GL/gl.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher_imgui.h"
#include "launcher/launcher_imgui_compat.h"
#include "launcher/launcher_debug.h"
#include "launcher/launcher_platform_sdl3.h"
#include "launcher/recomp_runtime_ui.h"
#include "launcher/runtime_ui_imgui.h"
#include "launcher_test_util.h"
#include "support/launcher_test_host.h"
#include "support/rebuilt_program.h"
#include "support/testdata.h"

namespace {

using launcherhost::HeadlessFrame;

// The host side of the menu: values by id, one stored text.
struct Host {
  // Keyed by item id. The callbacks use operator[], so an id without an entry reads as 0 and gains
  // one.
  std::map<std::string, int32_t> values{{"video.scale", 3}, {"video.smooth", 0}};
  std::string name = "old";
  // Counts the calls, so a commit of unchanged text can be told from no commit at all.
  int commits = 0;
};

// Position matters: the status test commits to entry 2, the text item. It is also the only item in
// Network, so opening that section and pressing Accept starts editing it.
const RecompRuntimeUiItem kItems[] = {
    {"video.scale", "Video", "Scale", nullptr, kRecompRuntimeUiNumber, 1, 8, 1, nullptr, 0, nullptr},
    {"video.smooth", "Video", "Smooth", nullptr, kRecompRuntimeUiToggle, 0, 1, 1, nullptr, 0, nullptr},
    {"net.name", "Network", "Name", "Shown to other players.", kRecompRuntimeUiText, 0, 0, 0, nullptr, 0, nullptr},
};

// Owns both the menu and the host its callbacks write to. The config holds the address of host, so
// a Menu must stay where it was built; the destructor body destroys ui while host is still alive.
struct Menu {
  Host host;
  RecompRuntimeUi *ui = nullptr;
  explicit Menu(uint32_t layout_flags = 0) {
    RecompRuntimeUiConfig c{};
    c.items = kItems;
    c.item_count = sizeof(kItems) / sizeof(kItems[0]);
    c.user = &host;
    // The callbacks capture nothing and reach the host through the user pointer. Returning 1
    // reports success to the menu.
    c.get_value = [](void *u, const RecompRuntimeUiItem *item, int32_t *out) -> int {
      *out = static_cast<Host *>(u)->values[item->id];
      return 1;
    };
    c.set_value = [](void *u, const RecompRuntimeUiItem *item, int32_t v, int32_t) -> int {
      static_cast<Host *>(u)->values[item->id] = v;
      return 1;
    };
    c.get_text = [](void *u, const RecompRuntimeUiItem *, char *buffer, uint64_t size) -> int {
      // snprintf cuts a long name to the buffer's size and still ends it with a zero.
      snprintf(buffer, size, "%s", static_cast<Host *>(u)->name.c_str());
      return 1;
    };
    c.commit_text = [](void *u, const RecompRuntimeUiItem *, const char *text) -> int {
      static_cast<Host *>(u)->name = text;
      static_cast<Host *>(u)->commits++;
      return 1;
    };
    c.layout_flags = layout_flags;
    ui = recomp_runtime_ui_create(&c);
  }
  ~Menu() { recomp_runtime_ui_destroy(ui); }
};

// ImGui keeps windows in its list after they stop being drawn, so Active is what limits the search
// to the last frame. A child's name contains its parent's, which is why part of a name is enough
// and why "/##items" can pick out a pane.
ImGuiWindow *DrawnWindow(const std::string &part) {
  for (ImGuiWindow *w : ImGui::GetCurrentContext()->Windows)
    if (w->Active && std::string(w->Name).find(part) != std::string::npos) return w;
  return nullptr;
}

// Draws one whole frame. dt is set first because the status countdown runs on the frame's elapsed
// time, not on the number of calls.
void Draw(HeadlessFrame &frame, RecompRuntimeUi *ui, float dt = 1.0f / 60.0f) {
  ImGui::GetIO().DeltaTime = dt;
  frame.DrawFrame([&] { recomp_runtime_ui_render_imgui(ui); });
}

// A key held through one frame, then released over the next.
void PressKey(HeadlessFrame &frame, RecompRuntimeUi *ui, ImGuiKey key) {
  ImGuiIO &io = ImGui::GetIO();
  // KeysDown is indexed through KeyMap here, so a test has to fill the map's entry for a key
  // before pressing it.
  io.KeysDown[io.KeyMap[key]] = true;
  Draw(frame, ui);
  // Without the release, a later press of the same key would look like one still held.
  io.KeysDown[io.KeyMap[key]] = false;
  Draw(frame, ui);
}

// The characters wait in ImGui's queue for the next frame and go to the field that is active then,
// so the field must already have focus.
void Type(HeadlessFrame &frame, RecompRuntimeUi *ui, const char *text) {
  ImGui::GetIO().AddInputCharactersUTF8(text);
  Draw(frame, ui);
}

TEST(RuntimeUiImgui, WindowSizeAndPanesFollowTheDisplayAndLayout) {
  // Without touch, the window is at most 780 by 680 and keeps 24 from each edge: 600 by 400 leaves
  // 552 by 352. With touch, 2.5 % of 1080 is 27, so 1920 becomes 1866; 2.5 % of 600 is only 15, so
  // the margin of 20 applies and 800 becomes 760.
  struct Case {
    uint32_t layout;
    float display_w, display_h, w, h;
    bool two_panes;
  } const kCases[] = {
      {0, 1920, 1080, 780, 680, true},
      {0, 600, 400, 552, 352, false},
      // Touch: margin max(20, 2.5 % of the smaller side); two panes from 900.
      {kRecompRuntimeUiTouchLayout, 1920, 1080, 1866, 1026, true},
      {kRecompRuntimeUiTouchLayout, 800, 600, 760, 560, false},
  };
  for (const Case &c : kCases) {
    SCOPED_TRACE(testing::Message() << c.display_w << "x" << c.display_h << " layout " << c.layout);
    Menu menu(c.layout);
    HeadlessFrame frame(c.display_w, c.display_h, launcher_theme_by_name(nullptr));
    recomp_runtime_ui_open(menu.ui);
    Draw(frame, menu.ui);
    const ImGuiWindow *w = DrawnWindow("##recomp-runtime-ui");
    ASSERT_NE(w, nullptr);
    EXPECT_FLOAT_EQ(w->Size.x, c.w);
    EXPECT_FLOAT_EQ(w->Size.y, c.h);
    EXPECT_FLOAT_EQ(w->Pos.x, (c.display_w - c.w) / 2);
    EXPECT_FLOAT_EQ(w->Pos.y, (c.display_h - c.h) / 2);
    // The two forms exclude each other: sections and items side by side, or a single content pane.
    EXPECT_EQ(DrawnWindow("/##sections") != nullptr, c.two_panes);
    EXPECT_EQ(DrawnWindow("/##items") != nullptr, c.two_panes);
    EXPECT_EQ(DrawnWindow("/##content") != nullptr, !c.two_panes);
  }
}

TEST(RuntimeUiImgui, EscapeKeepsTheStoredTextAndEnterStoresItWithSaved) {
  Menu menu;
  HeadlessFrame frame(600, 400, launcher_theme_by_name(nullptr));
  ImGuiIO &io = ImGui::GetIO();
  // These are slots in KeysDown. PressKey goes through the same map, so the two only have to
  // differ.
  io.KeyMap[ImGuiKey_Escape] = 27;
  io.KeyMap[ImGuiKey_Enter] = 13;
  ASSERT_EQ(recomp_runtime_ui_open_section(menu.ui, "Network"), 1);
  // Escape after typing: nothing stored, editing over.
  recomp_runtime_ui_handle_input(menu.ui, kRecompRuntimeUiAccept, 1, 0);
  ASSERT_EQ(menu.ui->editing, 1);
  // Focus asked for in one ImGui frame takes hold in the next, so the field gets two frames before
  // any text is sent.
  Draw(frame, menu.ui);
  Draw(frame, menu.ui);
  Type(frame, menu.ui, "new");
  EXPECT_STREQ(menu.ui->edit, "new");  // the whole text was selected on focus
  PressKey(frame, menu.ui, ImGuiKey_Escape);
  EXPECT_EQ(menu.ui->editing, 0);
  EXPECT_EQ(menu.host.name, "old");
  EXPECT_EQ(menu.host.commits, 0);
  // Cancelling must not announce anything; only a commit sets the status.
  EXPECT_EQ(menu.ui->status_frames, 0u);
  // Enter stores it and shows "Saved".
  recomp_runtime_ui_handle_input(menu.ui, kRecompRuntimeUiAccept, 1, 0);
  Draw(frame, menu.ui);
  Draw(frame, menu.ui);
  Type(frame, menu.ui, "Quill");
  PressKey(frame, menu.ui, ImGuiKey_Enter);
  EXPECT_EQ(menu.ui->editing, 0);
  EXPECT_EQ(menu.host.name, "Quill");
  EXPECT_EQ(menu.host.commits, 1);
  EXPECT_STREQ(menu.ui->status, "Saved");
  EXPECT_GT(menu.ui->status_frames, 0u);
}

TEST(RuntimeUiImgui, StatusOfNinetyFramesEndsAfterOneAndAHalfSecondsAtAnyFrameRate) {
  // Whole frames in 1.5 s: 45 at 30 Hz, 90 at 60 Hz and 216 at 144 Hz.
  for (float rate : {30.0f, 60.0f, 144.0f}) {
    SCOPED_TRACE(rate);
    Menu menu;
    HeadlessFrame frame(1920, 1080, launcher_theme_by_name(nullptr));
    recomp_runtime_ui_open(menu.ui);
    ASSERT_EQ(recomp_runtime_ui_commit_text(menu.ui, &kItems[2], "x"), 1);
    ASSERT_EQ(menu.ui->status_frames, kRecompRuntimeUiSavedFrames);
    const int frames = (int)std::lround(1.5f * rate);
    // Stops one frame short, at about 1.493 s for 144 Hz, where the text must still show.
    for (int i = 0; i < frames - 1; i++) Draw(frame, menu.ui, 1.0f / rate);
    EXPECT_GT(menu.ui->status_frames, 0u) << "gone before 1.5 s";
    // The first of these frames reaches 1.5 s; the second leaves room for rounding in the summed
    // float steps.
    Draw(frame, menu.ui, 1.0f / rate);
    Draw(frame, menu.ui, 1.0f / rate);
    EXPECT_EQ(menu.ui->status_frames, 0u) << "still shown after 1.5 s";
  }
}

TEST(RuntimeUiImgui, AClosedMenuShowsOnlyItsToast) {
  Menu menu;
  HeadlessFrame frame(600, 400, launcher_theme_by_name(nullptr));
  recomp_runtime_ui_open(menu.ui);
  // The window has to be seen once, or its absence after the close would prove nothing.
  Draw(frame, menu.ui);
  ASSERT_NE(DrawnWindow("##recomp-runtime-ui"), nullptr);
  recomp_runtime_ui_close(menu.ui);
  recomp_runtime_ui_set_toast(menu.ui, "Saved", "Slot 1");
  Draw(frame, menu.ui);
  EXPECT_EQ(DrawnWindow("##recomp-runtime-ui-toast") != nullptr, true);
  // Checks every active window, so a leftover pane or dimming window would fail too. ImGui's own
  // fallback window is set inactive in a frame where nothing is drawn into it.
  for (ImGuiWindow *w : ImGui::GetCurrentContext()->Windows)
    if (w->Active) {
      EXPECT_STREQ(w->Name, "##recomp-runtime-ui-toast");
    }
}

// The menu in a real window, for a person to look at: around the centred
// window the cleared white is dimmed by 150/255, inside it lies the theme's
// background.
TEST(RuntimeUiImgui, DrawsTheMenuInARealWindow) {
  REQUIRE_X_SERVER();
  // Made outside the child, so the picture is still there for the parent to read once the child
  // has ended.
  launchertest::TempDir dir;
  const std::string shot = dir / "runtime_menu.png";
  launchertest::InChild([&] {
    LauncherPlatform p;
    ASSERT_EQ(launcher_platform_open(&p, "menu", 960, 600), 1);
    ASSERT_EQ(launcher_imgui_create_context(), 1);
    // Keeps ImGui from writing its settings file into the working directory.
    ImGui::GetIO().IniFilename = nullptr;
    const int renderer = launcher_imgui_init_backends(p.window, p.gl_context, "#version 130");
    ASSERT_EQ(renderer, 1);
    const LauncherTheme th = launcher_theme_by_name(nullptr);
    // The font must be in the atlas before the texture is built from it.
    launcher_imgui_add_default_font(th.font_size, 1);
    launcher_imgui_refresh_font_texture(renderer);
    Menu menu;
    ASSERT_EQ(recomp_runtime_ui_open_section(menu.ui, "Video"), 1);
    for (int i = 0; i < 3; i++) {
      launcher_imgui_new_frame(renderer);
      ImGui::NewFrame();
      recomp_runtime_ui_render_imgui(menu.ui);
      ImGui::Render();
      glViewport(0, 0, p.pixel_width, p.pixel_height);
      glClearColor(1, 1, 1, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      launcher_imgui_render(renderer);
      // The third frame is captured, after two in which ImGui can settle its layout. It happens
      // before present because the back buffer's contents are undefined after a swap.
      if (i == 2) {
        ASSERT_EQ(launcher_capture_png(shot.c_str(), p.pixel_width, p.pixel_height), 1);
      }
      launcher_platform_present(&p);
    }
    // The backends release their GL objects while the ImGui context and the window's GL context
    // both still exist, so the three steps run in this order.
    launcher_imgui_shutdown_backends(renderer);
    ImGui::DestroyContext();
    launcher_platform_close(&p);
  });
  int w = 0, h = 0;
  const std::vector<uint32_t> image = testdata::ReadPng(shot, &w, &h);
  // A child that failed early leaves no picture; stopping here avoids indexing an empty image.
  ASSERT_GT(w, 0);
  const uint32_t dimmed = 0x696969;  // 255 - 150
  // Compares the three colour channels and leaves out the top byte. A difference of 2 per channel
  // is allowed for rounding in the blend.
  auto near = [](uint32_t a, uint32_t b) {
    for (int s = 0; s < 24; s += 8)
      if (std::abs((int)(a >> s & 255) - (int)(b >> s & 255)) > 2) return false;
    return true;
  };
  EXPECT_TRUE(near(image[(size_t)5 * w + 5], dimmed)) << std::hex << image[(size_t)5 * w + 5];
  const uint32_t inside = image[(size_t)(h / 2) * w + w / 2];
  EXPECT_FALSE(near(inside, dimmed)) << std::hex << inside;
  // The channels must sum to less than 315, three times 0x69, so the centre is darker than the
  // dimmed surround and not just different from it.
  EXPECT_LT((inside >> 16 & 255) + (inside >> 8 & 255) + (inside & 255), 3u * 0x69) << std::hex << inside;
}

}  // namespace
