// Modal message boxes that end with the program. SDL shows a box from a
// child process (zenity, or a forked X11 client) and waits for it, while its
// own signal handlers turn SIGTERM and SIGINT into a quit event nobody reads:
// a box would outlive such a request. While a box is up, either signal ends
// the box's processes and then the program, by that signal.
#pragma once

#include <cstdint>

// Shows a box (SDL_ShowSimpleMessageBox's flags) and waits until it is
// closed; nothing under the dummy video driver, where nobody is there to
// close it. 0 when a box was shown and closed, -1 otherwise.
int host_message_box_show(uint32_t flags, const char *title, const char *text);
