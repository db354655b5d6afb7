// In-game runtime menu model: a small settings menu a game host overlays on
// the running game, described by the host as a flat table of items. Each
// item names its place by a section path ("Section" or "Section/Folder/...");
// from the table the model derives the sections, the pages of rows inside a
// section (items and folders, in table order), a selection and a folder path
// up to 8 levels deep, a status line with a timer, a two-press confirmation,
// a text-edit state and a toast. Every value lives in the host and is reached
// through its callbacks. Drawn by recomp_runtime_ui_render_argb8888 (a
// software renderer into a 32-bit frame) or by the Dear ImGui renderer.
//
// Plain functions; every one accepts a null menu and then does nothing,
// returning 0 or null. One thread: the one that draws and feeds input; the
// callbacks run on it, inside the calling operation.
#pragma once

#include <cstddef>
#include <cstdint>

enum : uint32_t {
  kRecompRuntimeUiToggle = 0,
  kRecompRuntimeUiNumber = 1,  // also any unknown kind
  kRecompRuntimeUiChoice = 2,
  kRecompRuntimeUiAction = 3,
  kRecompRuntimeUiText = 4,
};

// Commands of recomp_runtime_ui_handle_input.
enum : int32_t {
  kRecompRuntimeUiMenu = 0,
  kRecompRuntimeUiBack = 1,
  kRecompRuntimeUiUp = 2,
  kRecompRuntimeUiDown = 3,
  kRecompRuntimeUiLeft = 4,
  kRecompRuntimeUiRight = 5,
  kRecompRuntimeUiAccept = 6,
};

enum : uint32_t { kRecompRuntimeUiTouchLayout = 1 };  // layout flags
enum : uint8_t { kRecompRuntimeUiSkipDisabled = 1 };  // navigation flags

// One row of the host's table. A section path is valid when it does not
// begin or end with '/' and holds no "//"; items with invalid paths never
// appear. A null or empty path means "Settings".
struct RecompRuntimeUiItem {
  const char *id;
  const char *section;
  const char *label;
  const char *help;  // footer text; may be null
  uint32_t kind;
  int32_t min, max, step;
  const char *const *choice_labels;  // may be null
  uint64_t choice_count;
  const int32_t *choice_values;  // null: choice i has the value min + i
};

// Filled by the host, copied whole at creation (the item table is not
// copied: the host keeps it alive). Every callback may be null.
struct RecompRuntimeUiConfig {
  const char *title;  // null: "Settings"
  const char *subtitle;
  const RecompRuntimeUiItem *items;
  uint64_t item_count;
  void *user;  // passed first to every callback
  int (*get_value)(void *user, const RecompRuntimeUiItem *item, int32_t *out);
  int (*set_value)(void *user, const RecompRuntimeUiItem *item, int32_t value, int32_t old_value);
  int (*run_action)(void *user, const RecompRuntimeUiItem *item);
  int (*item_enabled)(void *user, const RecompRuntimeUiItem *item);  // null: every item enabled
  void (*changed)(void *user);                                      // after a set or a text commit
  void (*open_changed)(void *user, int open);
  int (*get_text)(void *user, const RecompRuntimeUiItem *item, char *buffer, uint64_t size);
  int (*commit_text)(void *user, const RecompRuntimeUiItem *item, const char *text);
  const char *theme_name;    // for launcher_theme_by_name
  const char *confirm_name;  // null: "Select"
  const char *back_name;     // null: "Back"
  uint32_t layout_flags;
  uint8_t navigation_flags;
};

enum {
  kRecompRuntimeUiMaxDepth = 8,
  kRecompRuntimeUiPathSize = 192,
  kRecompRuntimeUiStatusSize = 48,
  kRecompRuntimeUiEditSize = 128,
  kRecompRuntimeUiToastTitleSize = 96,
  kRecompRuntimeUiToastBodySize = 320,
  kRecompRuntimeUiRowTextSize = 96,
};

// Status times count 1/60-second frames.
enum : uint32_t { kRecompRuntimeUiStatusFrames = 180, kRecompRuntimeUiSavedFrames = 90 };

// The menu; owned by its creator, freed with recomp_runtime_ui_destroy.
// Renderers read it and keep the status timer and the text editing.
struct RecompRuntimeUi {
  RecompRuntimeUiConfig config;
  char **sections;
  uint64_t section_count;
  uint64_t section;   // current section index
  uint64_t selected;  // selected row inside a section
  int32_t open;
  int32_t in_section;
  char path[kRecompRuntimeUiPathSize];  // folders relative to the section, '/'-separated
  uint64_t depth;
  uint64_t remembered[kRecompRuntimeUiMaxDepth];  // the row entered at each depth
  uint32_t status_frames;
  float status_fraction;
  char status[kRecompRuntimeUiStatusSize];
  const RecompRuntimeUiItem *armed;  // the action waiting for its second press
  int32_t editing;
  char edit[kRecompRuntimeUiEditSize];
  float dim;      // game dimming 0..1
  float opacity;  // menu opacity 0..1
  char toast_title[kRecompRuntimeUiToastTitleSize];
  char toast_body[kRecompRuntimeUiToastBodySize];
  // Filled by recomp_runtime_ui_create_standard only (null otherwise).
  RecompRuntimeUiItem *owned_items;
  const char **view_mode_labels;
  int32_t *view_mode_values;
  const char **confirm_texts;  // one text or null per item, by table position
};

// One row as a renderer shows it.
struct RecompRuntimeUiRow {
  const RecompRuntimeUiItem *item;  // null for folder and section rows
  char label[kRecompRuntimeUiRowTextSize];
  char value[kRecompRuntimeUiRowTextSize];
  uint32_t enabled;
};

// ---- Lifetime and opening

// A closed menu on the section list, or null for a null config, a null item
// table, a count of 0 or no memory.
RecompRuntimeUi *recomp_runtime_ui_create(const RecompRuntimeUiConfig *config);
// Calls open changed with 0 when the menu is open, then frees everything owned.
void recomp_runtime_ui_destroy(RecompRuntimeUi *menu);
int recomp_runtime_ui_is_open(const RecompRuntimeUi *menu);
// To the section list; opens a closed menu (open changed 1).
void recomp_runtime_ui_open(RecompRuntimeUi *menu);
// Ends editing and an armed confirmation (clearing the status); closes an
// open menu (open changed 0).
void recomp_runtime_ui_close(RecompRuntimeUi *menu);
// Opens the menu inside the section of that exact name; 0 when there is none.
int recomp_runtime_ui_open_section(RecompRuntimeUi *menu, const char *name);
void recomp_runtime_ui_enter_section(RecompRuntimeUi *menu, uint64_t index);
void recomp_runtime_ui_leave_section(RecompRuntimeUi *menu);

// ---- Pages

uint64_t recomp_runtime_ui_page_entry_count(const RecompRuntimeUi *menu);
// The row's item, or null for a folder row (its name copied into name) or a
// row out of range.
const RecompRuntimeUiItem *recomp_runtime_ui_page_entry(const RecompRuntimeUi *menu, uint64_t row, char *name,
                                                        uint64_t size);
int recomp_runtime_ui_enter_folder(RecompRuntimeUi *menu, uint64_t row);
int recomp_runtime_ui_leave_folder(RecompRuntimeUi *menu);
// The section name and folder path joined by " > "; empty without a current section.
void recomp_runtime_ui_page_title(const RecompRuntimeUi *menu, char *buffer, uint64_t size);
// The items directly in the section (path text equal to its name; null counts as "").
uint64_t recomp_runtime_ui_section_item_count(const RecompRuntimeUi *menu, uint64_t section);
const RecompRuntimeUiItem *recomp_runtime_ui_section_item(const RecompRuntimeUi *menu, uint64_t section, uint64_t n);

// ---- Input and values

// 1 when the menu consumed the input.
int recomp_runtime_ui_handle_input(RecompRuntimeUi *menu, int32_t command, int pressed, int repeat);
// Changes the selected row: direction -1 or +1, accept for enter/run/edit.
void recomp_runtime_ui_adjust_current(RecompRuntimeUi *menu, int32_t direction, int accept, int repeat);
int recomp_runtime_ui_item_enabled(const RecompRuntimeUi *menu, const RecompRuntimeUiItem *item);
int recomp_runtime_ui_current_value(const RecompRuntimeUi *menu, const RecompRuntimeUiItem *item, int32_t *out);
void recomp_runtime_ui_current_text(const RecompRuntimeUi *menu, const RecompRuntimeUiItem *item, char *buffer,
                                    uint64_t size);
// Commits through the host; on success shows "Saved". Editing goes on.
int recomp_runtime_ui_commit_text(RecompRuntimeUi *menu, const RecompRuntimeUiItem *item, const char *text);
int recomp_runtime_ui_wants_text_input(const RecompRuntimeUi *menu);
// The host's own two-press confirmation: 1 on the second press while the
// prompt (null: "Press again to confirm") still shows, else 0 (prompt shown).
int recomp_runtime_ui_confirm(RecompRuntimeUi *menu, const RecompRuntimeUiItem *item, const char *prompt);
void recomp_runtime_ui_set_status(RecompRuntimeUi *menu, const char *text);
void recomp_runtime_ui_set_toast(RecompRuntimeUi *menu, const char *title, const char *body);
int recomp_runtime_ui_toast_visible(const RecompRuntimeUi *menu);
void recomp_runtime_ui_set_backdrop(RecompRuntimeUi *menu, float dim, float opacity);

// The label of a choice value: the entry of the values table that holds it,
// or index value - min without one; null when there is none.
const char *recomp_runtime_ui_choice_label(const RecompRuntimeUiItem *item, int32_t value);

// ---- Views for renderers

// Page rows inside a section, sections on the section list.
uint64_t recomp_runtime_ui_view_row_count(const RecompRuntimeUi *menu);
uint64_t recomp_runtime_ui_view_selected_row(const RecompRuntimeUi *menu);
// 1 with the row filled; 0 with it untouched when the index is out of range.
int recomp_runtime_ui_view_row(const RecompRuntimeUi *menu, uint64_t index, RecompRuntimeUiRow *row);

// ---- The standard menu

struct RecompRuntimeUiStandardConfig {
  RecompRuntimeUiConfig config;  // its items and count are ignored
  uint64_t capabilities;         // bit per standard item (bit 19: two)
  int32_t view_mode_flags;       // bit 1 offers "16:9 fixed", bit 2 "Adaptive"
  const char *view_mode_labels[3];  // null: "Native", "16:9 fixed", "Adaptive"
  int32_t window_scale_max;         // below 1: 8
  int32_t resolution_scale_max;     // below 1: 8
  const RecompRuntimeUiItem *extra_items;  // appended after the standard ones
  uint64_t extra_count;
  int32_t state_slot_max;  // below 1: 10
};

// The display, graphics, audio and system items the mask offers, then the
// extra items; null when none or on failure. The menu owns the tables.
RecompRuntimeUi *recomp_runtime_ui_create_standard(const RecompRuntimeUiStandardConfig *standard);

// ---- Software renderer

// Draws the open menu (or only the toast of a closed one) into a frame of
// 32-bit ARGB words with the built-in 5x7 font; the status counts down one
// frame per call. Nothing for null pointers, a size below 1 or a stride
// below 4 * width bytes.
void recomp_runtime_ui_render_argb8888(RecompRuntimeUi *menu, uint32_t *pixels, int32_t width, int32_t height,
                                       int32_t stride);
