/*
 * Keeps a table of gamepad bindings for each pad description and mirrors it in an INI file shared
 * with other sections. Lookup ties a description to one of a few static stores, and Ready loads
 * that store from the file when needed. Functions that change something find the pad's entry by
 * GUID, edit it and call Write, which builds the file anew: foreign lines first, then the store's
 * own sections. Load turns those sections back into the store and calls Write itself when the file
 * is missing, lacks an expected line or held a binding that was repaired.
 */
#include "launcher/pad_binds.h"

#include <strings.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/atomic_file.h"
#include "launcher/binds_text.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_platform_sdl3.h"

namespace {

RuiPadStore s_stores[RUI_PAD_MAX_STORES];

const char *const kDefaultFile = "input.ini";

// Keeps the count inside the fixed arrays: 30 gives 24 and a negative count gives 0. Loops over
// buttons use this, not button_count.
int ButtonCount(const RuiPadSpec *spec) {
  const int n = spec->button_count < kRuiPadMaxButtons ? spec->button_count : kRuiPadMaxButtons;
  return n > 0 ? n : 0;
}

const char *DefaultSource(const RuiPadSpec *spec, int button) {
  const char *s = spec->default_sources ? spec->default_sources[button] : nullptr;
  return s ? s : "";
}

// Copies text cut to the field; control characters are dropped so that no
// text can start a line of its own.
template <size_t N>
void SetText(char (&field)[N], const char *text) {
  size_t n = 0;
  // The cast lets UTF-8 bytes through: from 0x80 up they would be negative in a signed char and
  // fail the test.
  for (const char *p = text ? text : ""; *p && n + 1 < N; p++)
    if ((unsigned char)*p >= 0x20 && *p != 0x7f) field[n++] = *p;
  field[n] = 0;
}

// The section a header line opens (lower case, 95 characters at most);
// false for any other line.
bool SectionName(const std::string &trimmed, std::string *name) {
  if (trimmed.empty() || trimmed[0] != '[') return false;
  // A header without ']' is taken to the end of the line, so "[mapping" still opens the mapping
  // section.
  const size_t close = trimmed.find(']');
  *name = rui_binds_lower(trimmed.substr(1, close == std::string::npos ? std::string::npos : close - 1)).substr(0, 95);
  return true;
}

// "mapping." has 8 characters; a name must be longer, so a header with no GUID after the dot is
// not a pad's.
bool IsControllerSection(const std::string &name) { return name.size() > 8 && name.compare(0, 8, "mapping.") == 0; }

bool IsOwnSection(const std::string &name) {
  return name == "mapping" || name == "gamepads" || IsControllerSection(name);
}

// The first source a value lists, as stored: lower case, "" for none.
std::string SourceValue(const std::string &value) {
  std::string first = rui_binds_lower(rui_binds_trim(value.substr(0, value.find(','))));
  if (first == "none" || first == "disabled") return "";
  return first;
}

// Takes a long long so that a huge number from the file is clamped before it is narrowed to int.
int Clamp100(long long v) { return v < 0 ? 0 : v > 100 ? 100 : (int)v; }

RuiPadController *Find(RuiPadStore *store, const char *guid) {
  if (!guid || !*guid) return nullptr;
  char want[kRuiPadGuidSize];
  // Cut and filtered like the stored GUID, so an overlong GUID still finds its own entry.
  SetText(want, guid);
  for (RuiPadController &c : store->controllers)
    if (c.in_use && strcasecmp(c.guid, want) == 0) return &c;
  return nullptr;
}

// The GUID, as stored, reads back from the file as itself: nothing the
// reader takes for a comment, a section's end or a value, and no blank at
// either end. Any other would come back as another pad, taking a slot of
// its own.
bool GuidReadsBack(const char *guid) {
  char kept[kRuiPadGuidSize];
  SetText(kept, guid);
  const size_t n = strlen(kept);
  return n && !strchr("#;[", kept[0]) && !strpbrk(kept, "]=") && kept[0] != ' ' && kept[n - 1] != ' ';
}

// Returns the pad's entry, or claims the first free one. Null means the GUID is empty or unfit for
// the file, or all 16 entries are in use, so callers must test for it.
RuiPadController *FindOrAdd(RuiPadStore *store, const char *guid) {
  if (RuiPadController *c = Find(store, guid)) return c;
  if (!guid || !GuidReadsBack(guid)) return nullptr;
  for (RuiPadController &c : store->controllers) {
    if (c.in_use) continue;
    memset(&c, 0, sizeof(c));
    c.in_use = 1;
    SetText(c.guid, guid);
    c.deadzone = Clamp100(store->spec->default_deadzone);
    // A new pad starts from the global mapping as it stands now, with the description's default
    // where that is unbound. It is a copy: later changes to the global mapping do not reach it.
    for (int b = 0; b < ButtonCount(store->spec); b++)
      SetText(c.sources[b], store->global[b][0] ? store->global[b] : DefaultSource(store->spec, b));
    return &c;
  }
  return nullptr;
}

// Sets key's button in sources; false when key names no button.
bool SetButton(const RuiPadSpec *spec, char (*sources)[kRuiPadSourceSize], const std::string &key,
               const std::string &value) {
  for (int b = 0; b < ButtonCount(spec); b++)
    if (spec->button_keys[b] && key == spec->button_keys[b]) {
      SetText(sources[b], SourceValue(value).c_str());
      return true;
    }
  return false;
}

// A direction bound to another direction's default, while that one still
// has it, goes back to its own default (an older writer could leave two
// directions on one source). True when something changed.
bool RepairCardinals(const RuiPadSpec *spec, char (*sources)[kRuiPadSourceSize]) {
  // With the defaults "dpup" and "dpdown", if up and down are both on "dpup", down goes back to
  // "dpdown". If the two are swapped, neither still holds its own default, so the swap is kept; an
  // unbound direction is kept too.
  const int first = spec->cardinal_first > 0 ? spec->cardinal_first : 0;
  int last = first + spec->cardinal_count;
  if (last > ButtonCount(spec)) last = ButtonCount(spec);
  bool repaired = false;
  for (int j = first; j < last; j++) {
    const char *own = DefaultSource(spec, j);
    if (!sources[j][0] || strcmp(sources[j], own) == 0) continue;
    for (int k = first; k < last; k++) {
      const char *other = DefaultSource(spec, k);
      if (k == j || !*other || strcmp(sources[j], other) != 0 || strcmp(sources[k], other) != 0) continue;
      SetText(sources[j], own);
      repaired = true;
      break;
    }
  }
  return repaired;
}

int KeyWidth(const RuiPadSpec *spec) {
  if (spec->key_width > 0) return spec->key_width;
  // 11 is the length of "name_custom", the longest of the fixed keys, so the equals signs line up
  // in the pad sections as well.
  int width = 11;
  for (int b = 0; b < ButtonCount(spec); b++)
    if (spec->button_keys[b] && (int)strlen(spec->button_keys[b]) > width) width = (int)strlen(spec->button_keys[b]);
  return width;
}

// Rewrites the file from the store. The old file is read again here, so changes made to foreign
// sections since Load are kept.
void Write(RuiPadStore *store) {
  const RuiPadSpec *spec = store->spec;
  std::string text;
  int why = kAtomicFileReadOk;
  size_t size = 0;
  char *data = atomic_file_read_whole(store->path, kLauncherIniFileLimit, &size, &why);
  if (!data && why != kAtomicFileReadMissing) return;  // there but not read whole: never replaced
  if (data) {
    // Starts false, so lines above the first header are kept. Blank lines are dropped throughout,
    // and comments inside the store's own sections go with those sections.
    bool own = false;
    std::string name;
    for (const std::string &line : rui_binds_split_lines(data, size)) {
      const std::string trimmed = rui_binds_trim(line);
      if (SectionName(trimmed, &name)) own = IsOwnSection(name);
      if (own || trimmed.empty()) continue;
      text += line;
      text += '\n';
    }
    free(data);
  }
  // The header goes in only when no old line was kept; a file that already has it would otherwise
  // gain another copy at each rewrite.
  if (text.empty() && spec->header) text = spec->header;

  // "%-*s = %s": the key padded to the key width.
  const size_t width = (size_t)KeyWidth(spec);
  auto entry = [&](const char *key, const std::string &value) {
    text += key;
    // Guards the subtraction: a description may set key_width below the length of a key, and the
    // unsigned difference would wrap to a huge count.
    if (strlen(key) < width) text.append(width - strlen(key), ' ');
    text += " = " + value + "\n";
  };
  bool named = false;
  for (const RuiPadController &c : store->controllers) named = named || (c.in_use && c.name[0]);
  if (named) {
    text += "[gamepads]\n";
    for (const RuiPadController &c : store->controllers)
      if (c.in_use && c.name[0]) text += std::string(c.guid) + " = " + c.name + "\n";
    text += '\n';
  }
  auto buttons = [&](const char (*sources)[kRuiPadSourceSize]) {
    // An unbound button is written as "none" and not left out: Load starts from the defaults, so a
    // missing line would bind it again.
    for (int b = 0; b < ButtonCount(spec); b++)
      entry(spec->button_keys[b] ? spec->button_keys[b] : "", sources[b][0] ? sources[b] : "none");
    text += '\n';
  };
  text += "[mapping]\n";
  buttons(store->global);
  for (const RuiPadController &c : store->controllers) {
    if (!c.in_use) continue;
    text += std::string("[mapping.") + c.guid + "]\n";
    entry("deadzone", std::to_string(c.deadzone));
    entry("name_custom", c.name_custom ? "1" : "0");
    buttons(c.sources);
  }
  atomic_file_write(store->path, text.data(), text.size(), 0666);
}

void Load(RuiPadStore *store, const char *path) {
  const RuiPadSpec *spec = store->spec;
  snprintf(store->path, sizeof(store->path), "%s", path);
  // Everything from the earlier path is dropped before reading, so the pads of two files do not
  // mix. The global mapping then starts at the defaults, which stay for keys the file lacks.
  memset(store->global, 0, sizeof(store->global));
  memset(store->controllers, 0, sizeof(store->controllers));
  for (int b = 0; b < ButtonCount(spec); b++) SetText(store->global[b], DefaultSource(spec, b));

  int why = kAtomicFileReadOk;
  size_t size = 0;
  char *data = atomic_file_read_whole(store->path, kLauncherIniFileLimit, &size, &why);
  bool rewrite = why == kAtomicFileReadMissing;
  const bool read = data != nullptr;
  bool probed = !spec->probe_prefixes;
  if (data) {
    std::string section;
    RuiPadController *current = nullptr;
    for (const std::string &raw : rui_binds_split_lines(data, size)) {
      const std::string line = rui_binds_trim(raw);
      for (const char *const *p = spec->probe_prefixes; p && *p && !probed; p++)
        probed = line.compare(0, strlen(*p), *p) == 0;
      if (line.empty() || line[0] == '#' || line[0] == ';') continue;
      if (SectionName(line, &section)) {
        current = IsControllerSection(section) ? FindOrAdd(store, section.c_str() + 8) : nullptr;
        continue;
      }
      const size_t eq = line.find('=');
      if (eq == std::string::npos) continue;
      const std::string key = rui_binds_lower(rui_binds_trim(line.substr(0, eq)));
      const std::string value = rui_binds_trim(line.substr(eq + 1));
      if (section == "mapping") {
        SetButton(spec, store->global, key.substr(0, 31), value);
      } else if (section == "gamepads") {
        // Sets the name even if one is there, while "name" in a pad's section fills only an empty
        // one, so a name in [gamepads] wins in whichever order the sections stand.
        if (RuiPadController *c = FindOrAdd(store, key.substr(0, kRuiPadGuidSize - 1).c_str()))
          SetText(c->name, value.c_str());
      } else if (IsControllerSection(section) && current) {
        if (key == "deadzone") {
          current->deadzone = Clamp100(strtoll(value.c_str(), nullptr, 10));
        } else if (key == "name_custom") {
          current->name_custom = strtoll(value.c_str(), nullptr, 10) != 0;
        } else if (key == "name") {
          if (!current->name[0]) SetText(current->name, value.c_str());  // [gamepads] names first
        } else {
          SetButton(spec, current->sources, key.substr(0, 31), value);
        }
      }
    }
    free(data);
  }
  bool repaired = RepairCardinals(spec, store->global);
  // The repair call stands before the || so that each pad in use is checked; the other way round,
  // the first repair would stop the rest.
  for (RuiPadController &c : store->controllers)
    if (c.in_use) repaired = RepairCardinals(spec, c.sources) || repaired;
  // Three cases need a write: the file is missing, a binding was repaired, or the file was read
  // but no line starts with one of the probe prefixes.
  if (rewrite || repaired || (read && !probed)) Write(store);
  store->loaded = 1;
}

// The address identifies the description: a copy with equal contents would take a slot of its own.
// The pointer is kept, so the description must outlive the store.
RuiPadStore *Lookup(const RuiPadSpec *spec) {
  if (!spec) return nullptr;
  for (RuiPadStore &s : s_stores)
    if (s.spec == spec) return &s;
  for (RuiPadStore &s : s_stores)
    if (!s.spec) {
      memset(&s, 0, sizeof(s));
      s.spec = spec;
      return &s;
    }
  fprintf(stderr, "[pad_binds] no free store for spec %p \xE2\x80\x94 raise RUI_PAD_MAX_STORES\n", (const void *)spec);
  return nullptr;
}

// The pad description's store, loaded from path.
RuiPadStore *Ready(const RuiPadSpec *spec, const char *path) {
  RuiPadStore *store = Lookup(spec);
  if (!store) return nullptr;
  if (!path || !store->loaded || strcmp(store->path, path) != 0) Load(store, path ? path : kDefaultFile);
  return store;
}

void Out(char *out, size_t size, const char *text) {
  if (out && size) snprintf(out, size, "%s", text);
}

}  // namespace

RuiPadStore *rui_pad_binds_init(const RuiPadSpec *spec, const char *path) {
  RuiPadStore *store = Lookup(spec);
  if (store) Load(store, path ? path : kDefaultFile);
  return store;
}

void rui_pad_binds_remember(const RuiPadSpec *spec, const char *path, const char *guid, const char *name,
                            int deadzone) {
  RuiPadStore *store = Ready(spec, path);
  RuiPadController *c = store ? FindOrAdd(store, guid) : nullptr;
  if (!c) return;
  if (name && *name && strcmp(name, "Gamepad") != 0 && (!c->name_custom || !c->name[0])) SetText(c->name, name);
  if (deadzone >= 0) c->deadzone = deadzone < 100 ? deadzone : 100;
  Write(store);
}

void rui_pad_binds_save_profile(const RuiPadSpec *spec, const char *path, const char *guid, const char *name,
                                int custom, int deadzone) {
  RuiPadStore *store = Ready(spec, path);
  RuiPadController *c = store ? FindOrAdd(store, guid) : nullptr;
  if (!c) return;
  if (name && *name) SetText(c->name, name);
  c->name_custom = custom ? 1 : 0;
  c->deadzone = Clamp100(deadzone < 0 ? spec->default_deadzone : deadzone);
  Write(store);
}

void rui_pad_binds_rename(const RuiPadSpec *spec, const char *path, const char *guid, const char *name) {
  // Tested before FindOrAdd, so a call without a name cannot add a pad.
  if (!guid || !*guid || !name || !*name) return;
  RuiPadStore *store = Ready(spec, path);
  RuiPadController *c = store ? FindOrAdd(store, guid) : nullptr;
  if (!c) return;
  SetText(c->name, name);
  c->name_custom = 1;
  Write(store);
}

void rui_pad_binds_delete(const RuiPadSpec *spec, const char *path, const char *guid) {
  RuiPadStore *store = Ready(spec, path);
  RuiPadController *c = store ? Find(store, guid) : nullptr;
  if (!c) return;
  // Clearing in_use frees the entry for FindOrAdd, and Write then leaves out the pad's name and
  // section. The next new pad may take this place and so come earlier in rui_pad_binds_known_at.
  memset(c, 0, sizeof(*c));
  Write(store);
}

void rui_pad_binds_label(const RuiPadSpec *spec, const char *path, const char *guid, int button, char *out,
                         size_t size) {
  Out(out, size, "(unbound)");
  RuiPadStore *store = Ready(spec, path);
  if (!store || button < 0 || button >= ButtonCount(spec)) return;
  const RuiPadController *c = Find(store, guid);
  // An empty source at one level falls through to the next, so a pad's unbound button shows the
  // global source if there is one.
  const char *source = c && c->sources[button][0] ? c->sources[button]
                       : store->global[button][0] ? store->global[button]
                                                  : DefaultSource(spec, button);
  if (*source) Out(out, size, source);
}

void rui_pad_binds_set(const RuiPadSpec *spec, const char *path, const char *guid, int button, int kind, int code,
                       int direction) {
  if (!spec || !guid || !*guid || button < 0 || button >= ButtonCount(spec)) return;
  RuiPadStore *store = Ready(spec, path);
  RuiPadController *c = store ? FindOrAdd(store, guid) : nullptr;
  if (!c) return;
  std::string source;
  // Any other kind leaves source empty, which is stored as unbound. Direction -1 on an axis named
  // "leftx" gives "leftx-"; a direction of 0 gives '+'.
  if (kind == 1) {
    source = launcher_platform_gamepad_button_name(code);
  } else if (kind == 2) {
    const char *axis = launcher_platform_gamepad_axis_name(code);
    source = std::string(*axis ? axis : "axis") + (direction < 0 ? "-" : "+");
  }
  SetText(c->sources[button], source.c_str());
  Write(store);
}

void rui_pad_binds_reset(const RuiPadSpec *spec, const char *path, const char *guid) {
  RuiPadStore *store = Ready(spec, path);
  RuiPadController *c = store ? FindOrAdd(store, guid) : nullptr;
  if (!c) return;
  // Takes the description's defaults and not the global mapping a new pad starts from; name and
  // dead zone stay.
  for (int b = 0; b < ButtonCount(spec); b++) SetText(c->sources[b], DefaultSource(spec, b));
  Write(store);
}

int rui_pad_binds_known_count(const RuiPadSpec *spec, const char *path) {
  RuiPadStore *store = Ready(spec, path);
  int n = 0;
  for (int i = 0; store && i < kRuiPadMaxControllers; i++) n += store->controllers[i].in_use != 0;
  return n;
}

int rui_pad_binds_known_at(const RuiPadSpec *spec, const char *path, int index, char *guid_out, size_t guid_size,
                           char *name_out, size_t name_size) {
  RuiPadStore *store = Ready(spec, path);
  for (int i = 0; store && i < kRuiPadMaxControllers; i++) {
    const RuiPadController &c = store->controllers[i];
    // index counts down over entries in use only, so gaps left by deleted pads are skipped; a
    // negative index does not reach 0 and ends in the final return 0.
    if (!c.in_use || index-- != 0) continue;
    Out(guid_out, guid_size, c.guid);
    if (c.name[0] && strcmp(c.name, "Gamepad") != 0) {
      Out(name_out, name_size, c.name);
    } else {
      const size_t n = strlen(c.guid);
      // A GUID shorter than 8 characters has no such tail, so the plain word is used; the three
      // bytes are an ellipsis in UTF-8.
      const std::string name = n < 8 ? "Controller" : "Controller \xE2\x80\xA6" + std::string(c.guid + n - 8);
      Out(name_out, name_size, name.c_str());
    }
    return 1;
  }
  return 0;
}

void rui_pad_binds_name(const RuiPadSpec *spec, const char *path, const char *guid, char *out, size_t size) {
  RuiPadStore *store = Ready(spec, path);
  // Find and not FindOrAdd, so asking about an unknown pad does not add it.
  const RuiPadController *c = store ? Find(store, guid) : nullptr;
  Out(out, size, c ? c->name : "");
}

int rui_pad_binds_name_is_custom(const RuiPadSpec *spec, const char *path, const char *guid) {
  RuiPadStore *store = Ready(spec, path);
  const RuiPadController *c = store ? Find(store, guid) : nullptr;
  return c && c->name_custom ? 1 : 0;
}

int rui_pad_binds_deadzone(const RuiPadSpec *spec, const char *path, const char *guid) {
  RuiPadStore *store = Ready(spec, path);
  const RuiPadController *c = store ? Find(store, guid) : nullptr;
  return c ? c->deadzone : spec ? spec->default_deadzone : 0;
}

void rui_pad_binds_sibling_path(const char *path, const char *name, char *out, size_t size) {
  if (!out || size == 0) return;
  out[0] = 0;
  if (!name || !*name) return;
  const char *slash = path ? strrchr(path, '/') : nullptr;
  // Counts the '/' itself: for "/a/b/input.cfg" it is 5, which copies "/a/b/".
  const int folder = slash ? (int)(slash - path + 1) : 0;
  snprintf(out, size, "%.*s%s", folder, folder ? path : "", name);
}
