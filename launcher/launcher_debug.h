// The scripted launcher driver: ZEZ_SCRIPT, a ';'-separated list of up to
// 64 commands ("view:", "player:", "capbtn:", "caphk:", "size:", "click:",
// "clicklabel:", "hoverlabel:", "key:", "text:", "wait:", "shot:", "quit")
// that the launcher loop advances by at most one per frame, after drawing and
// before presenting. "clicklabel:<text>" clicks the item last drawn with that
// label, "hoverlabel:<text>" rests the pointer on it; each waits up to 300
// frames for the label. ZEZ_LABEL_LOG names a file that gets each label's
// text on a line of its own the first time it is drawn. ZEZ_SCRIPT_NEXT,
// when set, is the script of the program this one starts next (its relaunch
// into the launcher): it becomes that program's ZEZ_SCRIPT. Also the display
// names of the views. Drawing thread only.
#pragma once

struct LauncherModel;
struct LauncherPlatform;
struct SDL_Window;

// Opens ZEZ_LABEL_LOG; reads ZEZ_SCRIPT (unset or empty: inactive) and
// starts it from its first command; prints "[dbg] script: %d commands" when
// it holds any.
void launcher_debug_init(void);
// 1 while a script with at least one command is loaded.
int launcher_debug_active(void);
// Runs the due command; when the script has finished, sets the model's
// action to quit.
void launcher_debug_step(LauncherPlatform *p, LauncherModel *m);
// The same before a model exists: only the commands that need none run (the
// others wait); 1 when the script has finished.
int launcher_debug_step_pending(LauncherPlatform *p);
// Moves the pointer to (x, y) in the window through SDL events and, when
// press is set, clicks the left button there.
void launcher_debug_pointer(SDL_Window *w, int x, int y, int press);
// Writes the current framebuffer (width x height pixels, read bottom row
// first) as an RGB PNG at path; 1 when written.
int launcher_capture_png(const char *path, int width, int height);
// "Dashboard", "Settings", ... for views 0..7; "?" otherwise.
const char *launcher_view_name(int view);
