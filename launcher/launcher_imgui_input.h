// Shared drawing pieces of the controller seats: the entries of a seat's
// input-source combo, the pak kind picker, the pak card with its Transfer
// Pak body, and the answers of the Transfer Pak and memory-card pickers.
// Drawing thread only.
#pragma once

#include <cstdint>

#include "launcher/launcher_theme.h"

struct LauncherModel;

// One gamepad a seat can choose.
struct LauncherPadCandidate {
  char guid[40];
  char label[64];
  int32_t instance_id;
  bool connected;
};

// The gamepads seat p's combo lists (at most capacity, up to 32), from the
// open pads (g_pads) and, for the PSX profile, the pads its store knows.
int launcher_pad_candidates(const LauncherModel *m, int p, LauncherPadCandidate *out, int capacity);
// True when another visible seat on a gamepad holds the candidate.
bool launcher_pad_candidate_taken(const LauncherModel *m, int p, const LauncherPadCandidate *c);

// True when seat p is set to a gamepad and a connected one can serve it (its
// own, or one no other seat holds).
bool launcher_seat_has_pad(const LauncherModel *m, int p);

// The entries inside seat p's open "Input source" combo.
void draw_source_selectables(LauncherModel *m, int p);
// The "##pakkind" combo ("None" / "Transfer Pak") of port p.
void pak_kind_picker(LauncherModel *m, int p, float width);
// The framed card of a port whose Transfer Pak is enabled.
void draw_pak_card(LauncherModel *m, const LauncherTheme *th, int port, float width);
// The Transfer Pak body: pictures, cartridge, battery save.
void pak_body_transfer(LauncherModel *m, const LauncherTheme *th, int port);

// Picker answers (a null path is ignored).
void tpak_rom_picked(LauncherModel *m, int port, const char *path);
void tpak_save_picked(LauncherModel *m, int port, const char *path);
void memcard_picked(LauncherModel *m, int slot, const char *path);
void memcard_new_chosen(LauncherModel *m, int slot, const char *path);
