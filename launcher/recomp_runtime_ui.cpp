/*
 * Keeps the state of a menu whose rows are not stored: every query walks the host's item table
 * again and matches each path against a prefix made of the current section and folder path. Row
 * numbers are therefore positions on the current page and mean nothing once the section or path
 * changes. Input moves the selection or passes the selected row on, which opens a folder, starts
 * text editing, runs an action or steps a value through the host's callbacks. The status text, its
 * frame count and the armed item work together: a confirmation holds only while its prompt is
 * still counting down. Renderers read the result as plain rows, with sections and page rows behind
 * the same calls.
 */
#include "launcher/recomp_runtime_ui.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr const char *kDefaultSection = "Settings";
// A folder path holds at most 191 characters, so with the '/' and the terminator a section name of
// up to 63 characters always fits.
constexpr size_t kPrefixSize = 256;

// Cuts the text to the buffer and always terminates it; a null source gives an empty string.
void Copy(char *dst, uint64_t size, const char *src) {
  if (!dst || size == 0) return;
  snprintf(dst, (size_t)size, "%s", src ? src : "");
}

bool Empty(const char *s) { return !s || !*s; }

// The empty path passes because it stands for the default section. Testing it first also
// guarantees that p[n - 1] has a character to read.
bool PathValid(const char *p) {
  if (Empty(p)) return true;
  size_t n = strlen(p);
  return p[0] != '/' && p[n - 1] != '/' && !strstr(p, "//");
}

// The path an item is listed under.
const char *ItemPath(const RecompRuntimeUiItem *item) { return Empty(item->section) ? kDefaultSection : item->section; }

// Compares the text and not the pointers, so a copy of an item still counts as the same one. A
// null id equals an empty one.
bool SameId(const RecompRuntimeUiItem *a, const RecompRuntimeUiItem *b) {
  return strcmp(a->id ? a->id : "", b->id ? b->id : "") == 0;
}

// Section name, then '/' and the folder path when there is one.
void PagePrefix(const RecompRuntimeUi *m, char out[kPrefixSize]) {
  out[0] = 0;
  // There may be no sections at all, when every path in the table is invalid. The empty prefix
  // then tells callers there is no page.
  if (m->section >= m->section_count) return;
  if (m->path[0])
    snprintf(out, kPrefixSize, "%s/%s", m->sections[m->section], m->path);
  else
    snprintf(out, kPrefixSize, "%s", m->sections[m->section]);
}

// For a valid item under prefix: 1 for an item row, 2 for a folder row
// (its name's start and length in *name, *len), 0 when it is elsewhere.
int Place(const RecompRuntimeUiItem *item, const char *prefix, const char **name, size_t *len) {
  if (!PathValid(item->section)) return 0;
  const char *p = ItemPath(item);
  size_t n = strlen(prefix);
  if (strcmp(p, prefix) == 0) return 1;
  // The character after the prefix has to be '/', otherwise a section "Video" would also claim
  // "VideoX". Under prefix "Video", the path "Video/HDR/Tone" gives the folder "HDR" with length
  // 3.
  if (strncmp(p, prefix, n) != 0 || p[n] != '/' || !p[n + 1]) return 0;
  *name = p + n + 1;
  // The name points into the item's own path and is not terminated at the folder's end, so it is
  // valid only together with its length.
  const char *slash = strchr(*name, '/');
  *len = slash ? (size_t)(slash - *name) : strlen(*name);
  return 2;
}

// Walks the rows of the current page. With want < the row count, stops
// there: *item is the row's item (null for a folder, whose name goes to
// *name/*len). Returns the number of rows walked.
uint64_t WalkPage(const RecompRuntimeUi *m, uint64_t want, const RecompRuntimeUiItem **item, const char **name,
                  size_t *len) {
  char prefix[kPrefixSize];
  PagePrefix(m, prefix);
  if (!prefix[0]) return 0;
  const RecompRuntimeUiItem *items = m->config.items;
  uint64_t rows = 0;
  // Table order is page order. A folder's row stands where the first item leading to it stands,
  // even when its other items come much later.
  for (uint64_t i = 0; i < m->config.item_count; i++) {
    const char *folder = nullptr;
    size_t folder_len = 0;
    int kind = Place(&items[i], prefix, &folder, &folder_len);
    if (kind == 0) continue;
    if (kind == 2) {
      // Only the first item that leads to a folder adds its row.
      bool seen = false;
      // Looks back through the earlier items instead of keeping a list of seen folders, so nothing
      // is allocated. The result of Place is tested first because it sets the name only when it
      // returns 2.
      for (uint64_t j = 0; j < i && !seen; j++) {
        const char *other = nullptr;
        size_t other_len = 0;
        seen = Place(&items[j], prefix, &other, &other_len) == 2 && other_len == folder_len &&
               memcmp(other, folder, folder_len) == 0;
      }
      if (seen) continue;
    }
    // Compared before counting, so want is a zero-based row number.
    if (rows == want) {
      *item = kind == 1 ? &items[i] : nullptr;
      *name = folder;
      *len = folder_len;
      return rows;
    }
    rows++;
  }
  return rows;
}

// The row's item (null for a folder) into *item; false when out of range.
bool Row(const RecompRuntimeUi *m, uint64_t row, const RecompRuntimeUiItem **item, char *name, uint64_t size) {
  const char *folder = nullptr;
  size_t len = 0;
  *item = nullptr;
  if (name && size) name[0] = 0;
  // WalkPage also returns the wanted number when it equals the row count: asking for row 3 of a
  // page with 3 rows gives 3. In that case neither an item nor a folder was set, which the second
  // test catches.
  if (WalkPage(m, row, item, &folder, &len) != row || (!*item && !folder)) return false;
  if (!*item && name && size) {
    // Leaves room for the terminator; a longer folder name is cut.
    size_t n = len < size - 1 ? len : (size_t)size - 1;
    memcpy(name, folder, n);
    name[n] = 0;
  }
  return true;
}

// No row can have the number UINT64_MAX, so the walk runs to the end of the table and returns the
// full count.
uint64_t RowCount(const RecompRuntimeUi *m) {
  const RecompRuntimeUiItem *item = nullptr;
  const char *name = nullptr;
  size_t len = 0;
  return WalkPage(m, UINT64_MAX, &item, &name, &len);
}

// Folder rows can be selected whatever they contain; only items are put to the host's enabled
// test.
bool Selectable(const RecompRuntimeUi *m, uint64_t row) {
  const RecompRuntimeUiItem *item = nullptr;
  if (!Row(m, row, &item, nullptr, 0)) return false;
  return !item || recomp_runtime_ui_item_enabled(m, item);
}

// Row 0 stays selected when disabled rows are not skipped, and also when the page has no
// selectable row.
void SelectFirstRow(RecompRuntimeUi *m) {
  m->selected = 0;
  if (!(m->config.navigation_flags & kRecompRuntimeUiSkipDisabled)) return;
  uint64_t n = RowCount(m);
  for (uint64_t r = 0; r < n; r++)
    if (Selectable(m, r)) {
      m->selected = r;
      return;
    }
}

// Leaves the section index alone, so the list comes back with the last visited section selected.
// The remembered rows need no clearing, since depth 0 makes them unreachable.
void ToSectionList(RecompRuntimeUi *m) {
  m->in_section = 0;
  m->selected = 0;
  m->path[0] = 0;
  m->depth = 0;
}

// An empty text also stops the countdown. The armed item is not touched here, so callers set or
// clear it themselves.
void Status(RecompRuntimeUi *m, const char *text, uint32_t frames) {
  Copy(m->status, sizeof(m->status), text);
  m->status_frames = m->status[0] ? frames : 0;
  m->status_fraction = 0;
}

// The prompt's 180 frames are also the time limit for the second press, about three seconds. The
// item is held by pointer and its id is read on a later press, so it has to stay alive while
// armed.
void Arm(RecompRuntimeUi *m, const RecompRuntimeUiItem *item, const char *prompt) {
  Status(m, prompt, kRecompRuntimeUiStatusFrames);
  m->armed = item;
}

// Disarms on success, so a third press starts a new confirmation. A press on another item returns
// false and leaves it to the caller to arm that item instead.
bool SecondPress(RecompRuntimeUi *m, const RecompRuntimeUiItem *item) {
  if (!m->armed || !SameId(m->armed, item) || m->status_frames == 0) return false;
  m->armed = nullptr;
  return true;
}

// The status is set before the host is told, so the host's callback can replace "Saved" with a
// message of its own.
void Saved(RecompRuntimeUi *m) {
  Status(m, "Saved", kRecompRuntimeUiSavedFrames);
  m->armed = nullptr;
  if (m->config.changed) m->config.changed(m->config.user);
}

// The confirmation text of a standard item, or null.
const char *ConfirmText(const RecompRuntimeUi *m, const RecompRuntimeUiItem *item) {
  // The texts are indexed by table position, so an item that does not point into the menu's own
  // table has none.
  if (!m->confirm_texts || item < m->config.items || item >= m->config.items + m->config.item_count) return nullptr;
  return m->confirm_texts[item - m->config.items];
}

// With a confirmation text the first press only shows the prompt and returns before the host is
// called; without one the action runs at once. The caller has already checked that run_action is
// set.
void RunAction(RecompRuntimeUi *m, const RecompRuntimeUiItem *item) {
  const char *confirm = ConfirmText(m, item);
  if (confirm && !SecondPress(m, item)) {
    Arm(m, item, confirm);
    return;
  }
  if (m->config.run_action(m->config.user, item)) {
    Status(m, "Done", kRecompRuntimeUiSavedFrames);
    // An action without a confirmation can run while another item is armed. "Done" has just
    // replaced that item's prompt, so its confirmation ends too.
    m->armed = nullptr;
  }
}

// A choice's values table, used only when it has entries.
const int32_t *ChoiceValues(const RecompRuntimeUiItem *item) {
  // Without a count the table's length is unknown, so the choice falls back to the range from min
  // to max.
  return item->choice_count ? item->choice_values : nullptr;
}

// Toggles flip, choices wrap around and every other kind is treated as a number that stops at its
// limits. The new value is worked out from what the host reports now, not from a stored copy.
void AdjustValue(RecompRuntimeUi *m, const RecompRuntimeUiItem *item, int32_t direction, int accept, int repeat) {
  const RecompRuntimeUiConfig &c = m->config;
  int32_t old = 0;
  if (!c.get_value || !c.set_value || !c.get_value(c.user, item, &old)) return;
  int32_t value = old;
  if (item->kind == kRecompRuntimeUiToggle) {
    // A held button would otherwise flip the toggle back and forth.
    if (repeat) return;
    value = old == 0 ? 1 : 0;
  } else if (item->kind == kRecompRuntimeUiChoice) {
    // Widened to 64 bits before subtracting, because the distance between two 32-bit limits may
    // not fit in 32 bits.
    int64_t n = item->choice_count ? (int64_t)item->choice_count : (int64_t)item->max - item->min + 1;
    if (n < 1) return;
    // Accept steps forward through the choices, whatever the direction.
    int64_t dir = accept || direction >= 0 ? 1 : -1;
    if (const int32_t *values = ChoiceValues(item)) {
      // A value missing from the table counts as entry 0, so a step forward goes to entry 1 and a
      // step back to the last entry.
      int64_t h = 0;
      for (int64_t i = 0; i < n; i++)
        if (values[i] == old) {
          h = i;
          break;
        }
      // Adding n keeps the sum from going negative: with 3 entries, a step back from entry 0 gives
      // (3 + 0 - 1) % 3 = 2.
      value = values[(n + h + dir) % n];
    } else {
      // The same wrap on the offset from min: with min 2, three choices and old value 4, a step
      // forward gives 2 + (1 + 4 + 3 - 2) % 3 = 2.
      value = (int32_t)(item->min + (dir + old + n - item->min) % n);
    }
  } else {
    // A step below 2 counts as 1. The sum is made in 64 bits so that it can pass the 32-bit range
    // before it is clamped: 95 with step 10 and max 100 gives 100.
    int64_t step = item->step < 2 ? 1 : item->step;
    int64_t next = direction >= 0 ? (int64_t)old + step : (int64_t)old - step;
    if (next < item->min) next = item->min;
    if (next > item->max) next = item->max;
    value = (int32_t)next;
  }
  // At a limit, or with a single choice, nothing changes, so the host is not called and no "Saved"
  // appears.
  if (value == old) return;
  // The host may refuse the value by returning 0; the status then stays as it was.
  if (c.set_value(c.user, item, value, old)) Saved(m);
}

void FormatValue(const RecompRuntimeUi *m, const RecompRuntimeUiItem *item, char *out, size_t size) {
  int32_t v = 0;
  // Tested before the value is read, because an action has none to ask the host for.
  if (item->kind == kRecompRuntimeUiAction) return Copy(out, size, ">");
  if (!recomp_runtime_ui_current_value(m, item, &v)) return Copy(out, size, "?");
  if (item->kind == kRecompRuntimeUiToggle) return Copy(out, size, v ? "On" : "Off");
  if (item->kind == kRecompRuntimeUiChoice && item->choice_labels) {
    const char *label = recomp_runtime_ui_choice_label(item, v);
    return Copy(out, size, label ? label : "?");
  }
  // Numbers, and choices without labels, show the raw value.
  snprintf(out, size, "%d", v);
}

}  // namespace

// ---- Lifetime and opening

RecompRuntimeUi *recomp_runtime_ui_create(const RecompRuntimeUiConfig *config) {
  if (!config || !config->items || config->item_count == 0) return nullptr;
  RecompRuntimeUi *m = static_cast<RecompRuntimeUi *>(calloc(1, sizeof(RecompRuntimeUi)));
  if (!m) return nullptr;
  m->config = *config;
  // Each item adds at most one section, so one slot per item is enough and the array never has to
  // grow.
  m->sections = static_cast<char **>(calloc((size_t)config->item_count, sizeof(char *)));
  if (!m->sections) {
    free(m);
    return nullptr;
  }
  for (uint64_t i = 0; i < config->item_count; i++) {
    const RecompRuntimeUiItem *item = &config->items[i];
    if (!PathValid(item->section)) continue;
    const char *p = ItemPath(item);
    // The section is the part before the first '/': "Video/HDR" belongs to "Video".
    size_t len = strcspn(p, "/");
    bool known = false;
    // The lengths are compared first because p runs on past the section name, and memcmp may read
    // only as far as both names reach.
    for (uint64_t s = 0; s < m->section_count && !known; s++)
      known = strlen(m->sections[s]) == len && memcmp(m->sections[s], p, len) == 0;
    if (known) continue;
    char *name = strndup(p, len);
    if (name) m->sections[m->section_count++] = name;
  }
  // Everything else starts at zero from calloc: closed, on the section list, with no status or
  // toast. The dimming starts at about 0.59.
  m->dim = 150.0f / 255.0f;
  m->opacity = 1.0f;
  return m;
}

void recomp_runtime_ui_destroy(RecompRuntimeUi *menu) {
  if (!menu) return;
  // Called before anything is freed, so the host can still read the menu from its callback.
  if (menu->open && menu->config.open_changed) menu->config.open_changed(menu->config.user, 0);
  for (uint64_t s = 0; s < menu->section_count; s++) free(menu->sections[s]);
  free(menu->sections);
  // Null unless the standard menu was built, which free accepts. A host's own item table is not
  // freed.
  free(menu->owned_items);
  free(menu->view_mode_labels);
  free(menu->view_mode_values);
  free(menu->confirm_texts);
  free(menu);
}

int recomp_runtime_ui_is_open(const RecompRuntimeUi *menu) { return menu ? menu->open != 0 : 0; }

void recomp_runtime_ui_open(RecompRuntimeUi *menu) {
  if (!menu) return;
  // Done before the open test, so opening a menu that is already open takes it back to the section
  // list without a second open_changed call.
  ToSectionList(menu);
  if (menu->open) return;
  menu->open = 1;
  if (menu->config.open_changed) menu->config.open_changed(menu->config.user, 1);
}

void recomp_runtime_ui_close(RecompRuntimeUi *menu) {
  if (!menu) return;
  // Editing and the confirmation end even when the menu is already closed.
  menu->editing = 0;
  if (menu->armed) {
    menu->armed = nullptr;
    // Only a pending prompt is cleared; a message such as "Saved" keeps counting down.
    Status(menu, nullptr, 0);
  }
  if (!menu->open) return;
  menu->path[0] = 0;
  menu->depth = 0;
  menu->open = 0;
  menu->in_section = 0;
  if (menu->config.open_changed) menu->config.open_changed(menu->config.user, 0);
}

int recomp_runtime_ui_open_section(RecompRuntimeUi *menu, const char *name) {
  if (!menu || !name) return 0;
  for (uint64_t s = 0; s < menu->section_count; s++) {
    if (strcmp(menu->sections[s], name) != 0) continue;
    recomp_runtime_ui_leave_section(menu);
    if (!menu->open) {
      menu->open = 1;
      if (menu->config.open_changed) menu->config.open_changed(menu->config.user, 1);
    }
    // Runs after the host's callback, so the requested section wins over any position the callback
    // may have set.
    recomp_runtime_ui_enter_section(menu, s);
    return 1;
  }
  return 0;
}

void recomp_runtime_ui_enter_section(RecompRuntimeUi *menu, uint64_t index) {
  if (!menu || index >= menu->section_count) return;
  menu->section = index;
  menu->in_section = 1;
  menu->path[0] = 0;
  menu->depth = 0;
  // Has to come last, because it counts the rows of the page that section and path now name.
  SelectFirstRow(menu);
}

void recomp_runtime_ui_leave_section(RecompRuntimeUi *menu) {
  if (menu) ToSectionList(menu);
}

// ---- Pages

uint64_t recomp_runtime_ui_page_entry_count(const RecompRuntimeUi *menu) { return menu ? RowCount(menu) : 0; }

const RecompRuntimeUiItem *recomp_runtime_ui_page_entry(const RecompRuntimeUi *menu, uint64_t row, char *name,
                                                        uint64_t size) {
  const RecompRuntimeUiItem *item = nullptr;
  if (!menu) return nullptr;
  // Null stands for both a folder and a row out of range; a name buffer tells them apart, since it
  // is left empty for the latter.
  Row(menu, row, &item, name, size);
  return item;
}

// Returns 0 and changes nothing when the row is an item or out of range, at the depth limit, or
// when the longer path would not fit.
int recomp_runtime_ui_enter_folder(RecompRuntimeUi *menu, uint64_t row) {
  if (!menu || menu->depth >= kRecompRuntimeUiMaxDepth) return 0;
  const RecompRuntimeUiItem *item = nullptr;
  char name[kRecompRuntimeUiPathSize];
  if (!Row(menu, row, &item, name, sizeof(name)) || item || !name[0]) return 0;
  // A '/' is needed only when there is already a path: from "A/B", entering "C" adds 2 characters
  // to the 3 there.
  size_t old = strlen(menu->path), add = strlen(name) + (old ? 1 : 0);
  if (old + add > kRecompRuntimeUiPathSize - 1) return 0;
  // Kept so that leaving the folder selects its row again.
  menu->remembered[menu->depth++] = row;
  char *end = menu->path + old;
  if (old) *end++ = '/';
  memcpy(end, name, strlen(name) + 1);
  SelectFirstRow(menu);
  return 1;
}

// Drops the last folder, so "A/B" becomes "A" and "A" becomes empty. It returns 0 on the section's
// top page, which is how the Back command knows to leave the section.
int recomp_runtime_ui_leave_folder(RecompRuntimeUi *menu) {
  if (!menu || !menu->path[0]) return 0;
  char *slash = strrchr(menu->path, '/');
  if (slash)
    *slash = 0;
  else
    menu->path[0] = 0;
  if (menu->depth > 0)
    menu->selected = menu->remembered[--menu->depth];
  else
    menu->selected = 0;
  return 1;
}

void recomp_runtime_ui_page_title(const RecompRuntimeUi *menu, char *buffer, uint64_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  if (!menu) return;
  char prefix[kPrefixSize];
  PagePrefix(menu, prefix);
  uint64_t at = 0;
  for (const char *p = prefix; *p; p++) {
    const char *piece = *p == '/' ? " > " : nullptr;
    uint64_t len = piece ? 3 : 1;
    // Stops while four bytes are still free, so a buffer of 10 takes at most 6 characters. A
    // separator is written whole or not at all.
    if (at + len + 4 > size) break;
    if (piece)
      memcpy(buffer + at, piece, 3);
    else
      buffer[at] = *p;
    at += len;
  }
  buffer[at] = 0;
}

// The whole path has to equal the section name, so items inside folders are not counted.
uint64_t recomp_runtime_ui_section_item_count(const RecompRuntimeUi *menu, uint64_t section) {
  uint64_t n = 0;
  if (!menu || section >= menu->section_count) return 0;
  for (uint64_t i = 0; i < menu->config.item_count; i++) {
    const char *p = menu->config.items[i].section;
    n += strcmp(p ? p : "", menu->sections[section]) == 0;
  }
  return n;
}

const RecompRuntimeUiItem *recomp_runtime_ui_section_item(const RecompRuntimeUi *menu, uint64_t section, uint64_t n) {
  if (!menu || section >= menu->section_count) return nullptr;
  for (uint64_t i = 0; i < menu->config.item_count; i++) {
    const char *p = menu->config.items[i].section;
    // The countdown is reached only on a match, so n numbers the matching items: 1 skips the first
    // and returns the second.
    if (strcmp(p ? p : "", menu->sections[section]) == 0 && n-- == 0) return &menu->config.items[i];
  }
  return nullptr;
}

// ---- Input and values

int recomp_runtime_ui_handle_input(RecompRuntimeUi *menu, int32_t command, int pressed, int repeat) {
  if (!menu) return 0;
  if (!menu->open) {
    // While closed, only a fresh press of the Menu command is taken; all other input is left to
    // the game.
    if (command != kRecompRuntimeUiMenu || !pressed || repeat) return 0;
    recomp_runtime_ui_open(menu);
    return 1;
  }
  // An open menu consumes releases as well, and also commands it does not know, so the game sees
  // none of them.
  if (!pressed) return 1;
  switch (command) {
    case kRecompRuntimeUiMenu:
      // Repeats are ignored because the press that opened the menu may still be held and would
      // close it again.
      if (!repeat) recomp_runtime_ui_close(menu);
      break;
    case kRecompRuntimeUiBack:
      // Each fresh press goes back one level: folder, then section, then the menu itself.
      if (repeat) break;
      if (!menu->in_section)
        recomp_runtime_ui_close(menu);
      else if (!recomp_runtime_ui_leave_folder(menu))
        recomp_runtime_ui_leave_section(menu);
      break;
    case kRecompRuntimeUiUp:
    case kRecompRuntimeUiDown: {
      uint64_t step_back = command == kRecompRuntimeUiUp;
      if (!menu->in_section) {
        uint64_t n = menu->section_count;
        // Adding n - 1 steps back without taking the unsigned index below zero: with 4 sections,
        // index 0 goes to (0 + 3) % 4 = 3.
        menu->section = n ? (menu->section + (step_back ? n - 1 : 1)) % n : 0;
        break;
      }
      uint64_t n = RowCount(menu);
      uint64_t at = menu->selected;
      // At most one full round, so the selection stays put when no row can be selected. An empty
      // page skips the loop, which also keeps the modulo from dividing by zero.
      for (uint64_t tries = 0; tries < n; tries++) {
        // The first modulo brings a selection past the end back into range.
        at = (at % n + (step_back ? n - 1 : 1)) % n;
        if (!(menu->config.navigation_flags & kRecompRuntimeUiSkipDisabled) || Selectable(menu, at)) {
          menu->selected = at;
          break;
        }
      }
      break;
    }
    case kRecompRuntimeUiLeft:
    case kRecompRuntimeUiRight:
      if (menu->in_section)
        recomp_runtime_ui_adjust_current(menu, command == kRecompRuntimeUiLeft ? -1 : 1, 0, repeat);
      break;
    case kRecompRuntimeUiAccept:
      if (menu->in_section)
        recomp_runtime_ui_adjust_current(menu, 1, 1, repeat);
      else if (!repeat && menu->section < menu->section_count)
        recomp_runtime_ui_enter_section(menu, menu->section);
      break;
    default:
      break;
  }
  return 1;
}

// Entering a folder, editing text and running an action need a fresh accept, while left, right and
// repeats reach only the values.
void recomp_runtime_ui_adjust_current(RecompRuntimeUi *menu, int32_t direction, int accept, int repeat) {
  if (!menu) return;
  const RecompRuntimeUiItem *item = nullptr;
  char name[kRecompRuntimeUiPathSize];
  if (!Row(menu, menu->selected, &item, name, sizeof(name))) return;
  if (!item) {
    if (accept && !repeat && name[0]) recomp_runtime_ui_enter_folder(menu, menu->selected);
    return;
  }
  // Checked here as well as during navigation, since a disabled row can still be selected when
  // skipping is off or the page has nothing else.
  if (!recomp_runtime_ui_item_enabled(menu, item)) return;
  switch (item->kind) {
    case kRecompRuntimeUiText:
      if (!accept || repeat) return;
      // The buffer is filled before the flag is set, so editing starts from the host's current
      // text.
      recomp_runtime_ui_current_text(menu, item, menu->edit, sizeof(menu->edit));
      menu->editing = 1;
      return;
    case kRecompRuntimeUiAction:
      if (accept && !repeat && menu->config.run_action) RunAction(menu, item);
      return;
    // Unknown kinds come here too and are adjusted as numbers.
    default:
      AdjustValue(menu, item, direction, accept, repeat);
  }
}

int recomp_runtime_ui_item_enabled(const RecompRuntimeUi *menu, const RecompRuntimeUiItem *item) {
  if (!menu) return 0;
  return menu->config.item_enabled ? menu->config.item_enabled(menu->config.user, item) : 1;
}

int recomp_runtime_ui_current_value(const RecompRuntimeUi *menu, const RecompRuntimeUiItem *item, int32_t *out) {
  if (!menu || !out || !menu->config.get_value) return 0;
  // Reduces any nonzero answer from the host to 1. On 0 the row shows "?".
  return menu->config.get_value(menu->config.user, item, out) != 0;
}

void recomp_runtime_ui_current_text(const RecompRuntimeUi *menu, const RecompRuntimeUiItem *item, char *buffer,
                                    uint64_t size) {
  if (!buffer || size == 0) return;
  buffer[0] = 0;
  // When the host reports failure, whatever it wrote is dropped. The last byte is then set in
  // either case, so the text ends inside the buffer even if the host did not terminate it.
  if (menu && menu->config.get_text && !menu->config.get_text(menu->config.user, item, buffer, size)) buffer[0] = 0;
  buffer[size - 1] = 0;
}

int recomp_runtime_ui_commit_text(RecompRuntimeUi *menu, const RecompRuntimeUiItem *item, const char *text) {
  // A refused text leaves the status, the armed item and the editing state as they were.
  if (!menu || !menu->config.commit_text || !menu->config.commit_text(menu->config.user, item, text)) return 0;
  Saved(menu);
  return 1;
}

int recomp_runtime_ui_wants_text_input(const RecompRuntimeUi *menu) { return menu && menu->open && menu->editing; }

// Shares the armed item and the status with the menu's own actions, so only one confirmation can
// wait at a time.
int recomp_runtime_ui_confirm(RecompRuntimeUi *menu, const RecompRuntimeUiItem *item, const char *prompt) {
  if (!menu || !item) return 0;
  if (SecondPress(menu, item)) return 1;
  Arm(menu, item, prompt ? prompt : "Press again to confirm");
  return 0;
}

void recomp_runtime_ui_set_status(RecompRuntimeUi *menu, const char *text) {
  if (!menu) return;
  Status(menu, text, kRecompRuntimeUiStatusFrames);
  // The new text has replaced any prompt, so the confirmation it asked for must not stay open.
  menu->armed = nullptr;
}

// Null clears a part, and the toast is hidden once both are empty. No timer is set here, unlike
// for the status.
void recomp_runtime_ui_set_toast(RecompRuntimeUi *menu, const char *title, const char *body) {
  if (!menu) return;
  Copy(menu->toast_title, sizeof(menu->toast_title), title);
  Copy(menu->toast_body, sizeof(menu->toast_body), body);
}

int recomp_runtime_ui_toast_visible(const RecompRuntimeUi *menu) {
  return menu && (menu->toast_title[0] || menu->toast_body[0]);
}

void recomp_runtime_ui_set_backdrop(RecompRuntimeUi *menu, float dim, float opacity) {
  if (!menu) return;
  // NaN falls to 0.
  menu->dim = dim > 1 ? 1 : dim > 0 ? dim : 0;
  menu->opacity = opacity > 1 ? 1 : opacity > 0 ? opacity : 0;
}

const char *recomp_runtime_ui_choice_label(const RecompRuntimeUiItem *item, int32_t value) {
  if (!item || !item->choice_labels) return nullptr;
  int64_t index = -1;
  if (const int32_t *values = ChoiceValues(item)) {
    // The first matching entry wins when a value is listed twice.
    for (uint64_t i = 0; i < item->choice_count && index < 0; i++)
      if (values[i] == value) index = (int64_t)i;
  } else if (value >= item->min) {
    // The subtraction is made in 64 bits so it cannot overflow; with min 5, value 7 gives index 2.
    index = (int64_t)value - item->min;
  }
  // choice_count also bounds the labels, so an item with labels but a count of 0 has none to show.
  if (index < 0 || (uint64_t)index >= item->choice_count) return nullptr;
  return item->choice_labels[index];
}

// ---- Views for renderers

uint64_t recomp_runtime_ui_view_row_count(const RecompRuntimeUi *menu) {
  if (!menu) return 0;
  return menu->in_section ? RowCount(menu) : menu->section_count;
}

uint64_t recomp_runtime_ui_view_selected_row(const RecompRuntimeUi *menu) {
  if (!menu) return 0;
  return menu->in_section ? menu->selected : menu->section;
}

int recomp_runtime_ui_view_row(const RecompRuntimeUi *menu, uint64_t index, RecompRuntimeUiRow *row) {
  // Tested before the row is cleared, so a failed call leaves the caller's row as it was.
  if (!menu || !row || index >= recomp_runtime_ui_view_row_count(menu)) return 0;
  // Leaves the item null and the value empty, which is what section and folder rows keep.
  memset(row, 0, sizeof(*row));
  row->enabled = 1;
  if (!menu->in_section) {
    Copy(row->label, sizeof(row->label), menu->sections[index]);
    return 1;
  }
  const RecompRuntimeUiItem *item = nullptr;
  // For a folder this writes its name straight into the label; for an item the label stays empty
  // until it is copied below.
  Row(menu, index, &item, row->label, sizeof(row->label));
  if (!item) return 1;
  row->item = item;
  Copy(row->label, sizeof(row->label), item->label);
  row->enabled = recomp_runtime_ui_item_enabled(menu, item) != 0;
  // Text comes from the host's get_text callback, while the other kinds are formatted from an
  // integer value or a fixed sign.
  if (item->kind == kRecompRuntimeUiText)
    recomp_runtime_ui_current_text(menu, item, row->value, sizeof(row->value));
  else
    FormatValue(menu, item, row->value, sizeof(row->value));
  return 1;
}
