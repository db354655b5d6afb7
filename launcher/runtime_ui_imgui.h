// The in-game runtime menu drawn as Dear ImGui windows: the pointer-and-touch
// counterpart of the software renderer, in the pad layout or (layout flag
// bit 0) the touch layout, with the colours and sizes of the theme the menu
// names.
#pragma once

struct RecompRuntimeUi;

// Draws the open menu and its toast (only the toast of a closed one). Call
// once per frame between the host's NewFrame and Render, on the thread that
// owns the Dear ImGui context. Nothing for a null menu or without a current
// context.
void recomp_runtime_ui_render_imgui(RecompRuntimeUi *menu);
