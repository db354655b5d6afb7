// The home page's shared rows and the game card's pieces: the game's links
// and update button, the password and battery-save rows, the disc verdict,
// the tick and cross mark, and a folder shown as a file: URL.
#pragma once

#include <string>

#include "launcher/launcher_theme.h"

struct LauncherModel;

// The links (and, in full form, the update row), width wide; compact is the
// netplay pages' form.
void draw_game_links(LauncherModel *m, const LauncherTheme *th, float width, bool compact);
// The password row and the battery-save row.
void draw_save_row(LauncherModel *m, const LauncherTheme *th);
// A file: URL for an existing folder; false with the reason in error. Never
// throws.
bool launcher_directory_url(const char *path, std::string *url, std::string *error);
// The file: URL of a path, bytes outside [A-Za-z0-9-._~/] escaped as %XX.
std::string launcher_directory_path_url(const char *path);
// The disc verdict and its checklist, laid out in width.
void draw_verdict_block(LauncherModel *m, const LauncherTheme *th, float width);
// A tick (ok) or a cross in a square one text line high at the cursor.
void state_mark(bool ok, const LauncherTheme *th);
