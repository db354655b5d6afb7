// The footer bar's own controls and the actions other screens share with
// it: the glowing call-to-action button, joining a room from an invite in
// the clipboard, and the host's start of a room match.
#pragma once

#include <imgui.h>

struct LauncherModel;

// true only when clicked while enabled; arrow puts a play triangle before
// the label.
bool neon_cta(const char *id, const char *label, ImVec2 size, bool enabled, bool arrow);
// Joins the room named by an invite text in the clipboard (needs the
// join-from-text hook); the reason in the netplay status otherwise.
void np_join_from_clipboard_invite(LauncherModel *m);
// The room host's PLAY: match settings from the members' latencies, ready,
// then the start request.
void lobby_start_match(LauncherModel *m);
