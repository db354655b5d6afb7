#include "launcher/launcher_settings.h"

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <strings.h>

#include <algorithm>
#include <string>

#include "host/atomic_file.h"
#include "host/util.h"
#include "launcher/launcher_binds.h"

namespace {

enum ValueType { kInt, kBool, kText, kOutputMethod, kVsync, kDisplayAspect };

constexpr int kNoFlag = -1;

struct SettingRow {
  const char *section;
  const char *key;
  size_t field;  // offset in RecompLauncherCSettings
  size_t size;   // bytes of the field
  int flag;      // offset of the descriptor's capability flag, or kNoFlag
  ValueType type;
  int min, max;
};

#define S_FIELD(f) offsetof(RecompLauncherCSettings, f), sizeof(RecompLauncherCSettings::f)
#define S_ELEM(f, i) offsetof(RecompLauncherCSettings, f) + (i) * sizeof(RecompLauncherCSettings::f[0]), \
                     sizeof(RecompLauncherCSettings::f[0])
#define D_FLAG(f) (int)offsetof(RecompLauncherCDescriptor, f)

const SettingRow kSettings[] = {
    {"Graphics", "WindowScale", S_FIELD(window_scale), kNoFlag, kInt, 1, 8},
    {"Graphics", "Fullscreen", S_FIELD(fullscreen), kNoFlag, kInt, 0, 2},
    {"Graphics", "IgnoreAspectRatio", S_FIELD(ignore_aspect), kNoFlag, kBool, 0, 1},
    {"Graphics", "LinearFiltering", S_FIELD(linear_filter), kNoFlag, kBool, 0, 1},
    {"Graphics", "OutputMethod", S_FIELD(output_method), kNoFlag, kOutputMethod, 0, 2},
    {"Graphics", "Shader", S_FIELD(shader_path), D_FLAG(shader_offered), kText, 0, 0},
    {"Graphics", "DisplayAspect", S_FIELD(display_aspect), D_FLAG(aspect_offered), kDisplayAspect, 0, 2},
    {"Graphics", "FrameBlend", S_FIELD(frame_blend), D_FLAG(frame_blend_offered), kBool, 0, 1},
    {"Graphics", "VSync", S_FIELD(vsync), D_FLAG(vsync_offered), kVsync, 1, 3},
    {"Graphics", "Renderer", S_FIELD(renderer_id), D_FLAG(renderer_offered), kText, 0, 0},
    {"Sound", "EnableAudio", S_FIELD(audio_enabled), kNoFlag, kBool, 0, 1},
    {"Sound", "AudioFreq", S_FIELD(audio_freq), kNoFlag, kInt, 8000, 96000},
    {"Sound", "Volume", S_FIELD(volume), kNoFlag, kInt, 0, 100},
    {"Sound", "Msu1Enabled", S_FIELD(msu1_enabled), D_FLAG(msu1_offered), kBool, 0, 1},
    {"Sound", "Msu1Dir", S_FIELD(msu1_dir), D_FLAG(msu1_offered), kText, 0, 0},
    {"General", "SkipLauncher", S_FIELD(skip_launcher), kNoFlag, kBool, 0, 1},
    {"General", "RunAhead", S_FIELD(run_ahead), D_FLAG(run_ahead_offered), kInt, 0, 4},
    {"Rewind", "Enabled", S_FIELD(rewind_enabled), D_FLAG(rewind_offered), kBool, 0, 1},
    {"Rewind", "Depth", S_FIELD(rewind_depth), D_FLAG(rewind_offered), kInt, 1, 600},
    {"Rewind", "Interval", S_FIELD(rewind_interval), D_FLAG(rewind_offered), kInt, 1, 60},
    {"Controller", "SourceP1", S_ELEM(player_source, 0), kNoFlag, kInt, 0, 2},
    {"Controller", "SourceP2", S_ELEM(player_source, 1), kNoFlag, kInt, 0, 2},
    {"GamepadMap", "Deadzone", S_ELEM(player_deadzone, 0), kNoFlag, kInt, 0, 100},
    {"GamepadMap", "DeadzoneP2", S_ELEM(player_deadzone, 1), kNoFlag, kInt, 0, 100},
    {"Controller", "GuidP1", S_ELEM(player_pad_guid, 0), kNoFlag, kText, 0, 0},
    {"Controller", "GuidP2", S_ELEM(player_pad_guid, 1), kNoFlag, kText, 0, 0},
};
constexpr int kRowCount = sizeof(kSettings) / sizeof(kSettings[0]);
static_assert(kRowCount == 26, "26 settings rows");

const char *ConfigPath(const RecompLauncherCDescriptor *d) {
  return d && d->config_path && *d->config_path ? d->config_path : "config.ini";
}

bool Applies(const SettingRow &row, const RecompLauncherCDescriptor *d) {
  if (row.flag == kNoFlag) return true;
  int32_t flag = 0;
  memcpy(&flag, reinterpret_cast<const char *>(d) + row.flag, sizeof(flag));
  return flag != 0;
}

int32_t *IntField(RecompLauncherCSettings *s, const SettingRow &row) {
  return reinterpret_cast<int32_t *>(reinterpret_cast<char *>(s) + row.field);
}
int32_t IntField(const RecompLauncherCSettings *s, const SettingRow &row) {
  int32_t v;
  memcpy(&v, reinterpret_cast<const char *>(s) + row.field, sizeof(v));
  return v;
}
const char *TextField(const RecompLauncherCSettings *s, const SettingRow &row) {
  return reinterpret_cast<const char *>(s) + row.field;
}

// A whole base-10 number: true with its value in *v (LONG_MIN or LONG_MAX
// beyond a long, *overflow set).
bool WholeNumber(const char *text, long *v, bool *overflow) {
  if (!*text) return false;
  errno = 0;
  char *end = nullptr;
  *v = strtol(text, &end, 10);
  *overflow = errno == ERANGE;
  return end != text && *end == 0;
}

// Base 10, whole text, no overflow, within lo..hi.
bool ParseInt(const char *text, int lo, int hi, int32_t *out) {
  long v;
  bool overflow;
  if (!WholeNumber(text, &v, &overflow) || overflow || v < lo || v > hi) return false;
  *out = (int32_t)v;
  return true;
}

// A whole base-10 number outside lo..hi (also one too large for a long).
// 0 where the rows start at 1 is not one: the host reads it as "its default"
// (WindowScale, the rewind depth and interval), so it is left to the host.
bool OutOfBounds(const char *text, int lo, int hi) {
  long v;
  bool overflow;
  if (!WholeNumber(text, &v, &overflow)) return false;
  return (v < lo || v > hi) && !(v == 0 && lo == 1);
}

// A whole number outside lo..hi clamped into it: what a hand-edited
// "Fullscreen = -5" or "AudioFreq = 4000" means is the nearest value the
// setting has, the bound it crossed.
bool ParseClamped(const char *text, int lo, int hi, int32_t *out) {
  if (ParseInt(text, lo, hi, out)) return true;
  long v = 0;
  bool overflow;
  if (!OutOfBounds(text, lo, hi) || !WholeNumber(text, &v, &overflow)) return false;
  *out = v < lo ? lo : hi;
  return true;
}

bool Convert(const SettingRow &row, const char *v, int32_t *out) {
  switch (row.type) {
    case kBool:
      if (strcasecmp(v, "true") == 0) return *out = 1, true;
      if (strcasecmp(v, "false") == 0) return *out = 0, true;
      return ParseInt(v, row.min, row.max, out);
    case kOutputMethod:
      if (strcasecmp(v, "SDL") == 0) return *out = 0, true;
      if (strcasecmp(v, "SDL-Software") == 0) return *out = 1, true;
      if (strcasecmp(v, "OpenGL") == 0) return *out = 2, true;
      return false;
    case kVsync:
      if (strcasecmp(v, "adaptive") == 0) return *out = 3, true;
      if (strcmp(v, "0") == 0 || strcasecmp(v, "false") == 0) return *out = 2, true;
      if (strcmp(v, "1") == 0 || strcasecmp(v, "true") == 0) return *out = 1, true;
      return false;
    case kDisplayAspect: {
      static const char *const kWords[3][3] = {{"4:3", "CRT", "0"}, {"8:7", "SquarePixels", "1"},
                                               {"1:1", "SquareFrame", "2"}};
      for (int i = 0; i < 3; i++)
        for (const char *w : kWords[i])
          if (strcasecmp(v, w) == 0) return *out = i, true;
      return false;
    }
    default:
      return ParseClamped(v, row.min, row.max, out);
  }
}

void Store(RecompLauncherCSettings *s, const SettingRow &row, const char *value) {
  if (row.type == kText) {
    const size_t n = strlen(value);
    if (n < row.size) memcpy(reinterpret_cast<char *>(s) + row.field, value, n + 1);
    return;
  }
  int32_t v = 0;
  if (Convert(row, value, &v)) *IntField(s, row) = v;
}

// The first applicable row of the key line under the header.
const SettingRow *FindRow(const ConfigLine &header, const ConfigLine &key, const RecompLauncherCDescriptor *d) {
  for (const SettingRow &row : kSettings)
    if (ConfigLineIsSection(header, row.section) && ConfigLineIsKey(key, row.key) && Applies(row, d)) return &row;
  return nullptr;
}

// The word written for a number row's value.
void Word(const SettingRow &row, int32_t v, char *out, size_t size) {
  switch (row.type) {
    case kOutputMethod: {
      static const char *const kNames[] = {"SDL", "SDL-Software", "OpenGL"};
      snprintf(out, size, "%s", kNames[v]);
      break;
    }
    case kVsync:
      snprintf(out, size, "%s", v == 2 ? "0" : v == 3 ? "adaptive" : "1");
      break;
    case kDisplayAspect: {
      static const char *const kNames[] = {"4:3", "8:7", "1:1"};
      snprintf(out, size, "%s", kNames[v]);
      break;
    }
    default:
      snprintf(out, size, "%d", v);
  }
}

// Calls visit(row, value) for every line of config.ini that sets the key of
// an applicable row, in file order. Lines are read as the desktop host reads
// them (ConfigLineRead), so both take the same lines of a repeated section or
// key. A text row's value keeps a '#' and what follows it (paths may hold
// one); a number row's is cut at a ';' comment too. False when the file
// cannot be read.
template <typename Visit>
bool ScanRows(const RecompLauncherCDescriptor *d, Visit visit) {
  size_t size = 0;
  char *data = atomic_file_read_whole(ConfigPath(d), kLauncherIniFileLimit, &size, nullptr);
  if (!data) return false;
  ConfigLine section = {};
  const char *cursor = data, *p;
  size_t n = 0;
  while ((p = ConfigNextLine(&cursor, data + size, &n)) != nullptr) {
    const ConfigLine line = ConfigLineRead(p, n);
    if (line.kind == kConfigLineHeader) section = line;
    if (line.kind != kConfigLineKey || section.kind != kConfigLineHeader) continue;
    const SettingRow *row = FindRow(section, line, d);
    if (!row) continue;
    std::string value = row->type == kText ? std::string(line.raw_value, line.raw_value_size)
                                           : std::string(line.value, line.value_size);
    if (row->type != kText) {
      value.resize(std::min(value.find(';'), value.size()));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
    }
    visit(*row, value.c_str());
  }
  free(data);
  return true;
}

bool Terminated(const char *text, size_t size) { return memchr(text, 0, size) != nullptr; }

}  // namespace

bool launcher_settings_supported(const RecompLauncherCDescriptor *d) {
  return d && d->system_name && strcasecmp(d->system_name, "SUPER NINTENDO") == 0;
}

void launcher_settings_load(RecompLauncherCSettings *s, const RecompLauncherCDescriptor *d) {
  if (!s || !launcher_settings_supported(d)) return;
  // Of a key set more than once only the last copy counts, as for the host:
  // when it does not convert, the field keeps what it held, not an earlier
  // copy's value.
  std::string last[kRowCount];
  bool seen[kRowCount] = {};
  ScanRows(d, [&](const SettingRow &row, const char *value) {
    last[&row - kSettings] = value;
    seen[&row - kSettings] = true;
  });
  for (int i = 0; i < kRowCount; i++)
    if (seen[i]) Store(s, kSettings[i], last[i].c_str());
}

void launcher_settings_save(const RecompLauncherCSettings *cur, const RecompLauncherCSettings *base,
                            const RecompLauncherCDescriptor *d) {
  if (!cur || !base || !launcher_settings_supported(d)) return;
  const char *path = ConfigPath(d);
  // A row set more than once (the last copy is the one read) or to a number
  // that was clamped when read is written even when unchanged, so that the
  // file says once what the settings hold.
  struct Seen {
    int copies;
    bool clamped;
  } seen[kRowCount] = {};
  ScanRows(d, [&seen](const SettingRow &row, const char *value) {
    Seen &mine = seen[&row - kSettings];
    mine.copies++;
    if (row.type == kInt && OutOfBounds(value, row.min, row.max)) mine.clamped = true;
  });
  for (const SettingRow &row : kSettings) {
    if (!Applies(row, d)) continue;
    const Seen &mine = seen[&row - kSettings];
    const bool repair = mine.copies > 1 || mine.clamped;
    if (row.type == kText) {
      const char *now = TextField(cur, row), *before = TextField(base, row);
      if (!Terminated(now, row.size) || !Terminated(before, row.size) || (strcmp(now, before) == 0 && !repair) ||
          strpbrk(now, "\r\n"))
        continue;
      launcher_ini_kv_write(path, row.section, row.key, now);
      continue;
    }
    const int32_t v = IntField(cur, row);
    if ((v == IntField(base, row) && !repair) || v < row.min || v > row.max) continue;
    char word[32];
    Word(row, v, word, sizeof(word));
    launcher_ini_kv_write(path, row.section, row.key, word);
  }
  static const char *const kPadSwitches[] = {"EnableGamepad1", "EnableGamepad2"};
  for (int p = 0; p < 2; p++)
    if (cur->player_source[p] != base->player_source[p])
      launcher_ini_kv_write(path, "GamepadMap", kPadSwitches[p], cur->player_source[p] == 2 ? "true" : "false");
}
