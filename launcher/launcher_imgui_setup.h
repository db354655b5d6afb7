// The first-run setup wizard, the progress modal that replaces it while a
// background job runs, and the confirmation modals the launcher frame draws
// after its footer (BIOS switch and play prompts, the FMV builds, the
// built-in browser's host and the skip-launcher question). Each is drawn
// once per frame on the drawing thread and works on the launcher model.
#pragma once

#include <cstddef>

#include "launcher/launcher_theme.h"

struct LauncherModel;

// The wizard "First-run setup": nothing outside setup mode; the progress
// modal instead while a job runs.
void draw_setup_wizard_modal(LauncherModel *m, const LauncherTheme *th);
// "Setup progress" for one frame.
void draw_setup_progress_modal(LauncherModel *m, const LauncherTheme *th);
// The multi-disc table of the wizard's media page; step is its number.
void draw_setup_disc_frame(LauncherModel *m, const LauncherTheme *th);
// A text link opening url in the desktop's browser; url is its tooltip.
void setup_url_link(const char *label, const char *url);
// A pick of the BIOS image ("Select BIOS file" for an empty title).
void request_bios_picker(LauncherModel *m, const char *title, bool inline_view);

// The status line of the progress modal: text when it wraps to at most
// lines lines of wrap_width, else its longest prefix that does with "…"
// appended, never cut inside a UTF-8 character. Needs the current font.
void setup_status_fit(const char *text, float wrap_width, int lines, char *out, size_t size);
// A status shown as a warning: it begins with "WARNING" or holds
// "Do not close" or "DO NOT".
bool setup_status_is_warning(const char *text);
