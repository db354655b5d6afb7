// Opens a web page in the user's browser through the desktop's opener
// (wslview, xdg-open, gio, sensible-browser), started with an argument
// vector, detached from this process. From an AppImage the opener gets an
// environment without the bundle's library and module paths.
#pragma once

// 1 when an opener took the URL (or still runs after 2 s), else 0. Only
// http:// and https:// URLs are opened.
int rnet_open_url(const char *url);
