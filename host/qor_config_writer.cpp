#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <vector>

#include "host/atomic_file.h"
#include "host/host_base.h"
#include "host/qor_config.h"
#include "host/qor_config_internal.h"
#include "host/util.h"

enum { kCfgRowCount = 38, kCfgRowShader = 5, kCfgValueSize = 600 };

struct CfgRow {
  const char *section;
  const char *key;
  char value[kCfgValueSize];
  bool done;
  bool active;  // written by this write: its other live copies go
  long line;    // the line it takes the place of (ConfigKeyLine), or -1
};

static const struct {
  const char *section;
  const char *key;
} kCfgRows[kCfgRowCount] = {
    {"Graphics", "WindowScale"},    {"Graphics", "Fullscreen"},
    {"Graphics", "DisplayAspect"},  {"Graphics", "OutputMethod"},
    {"Graphics", "LinearFiltering"}, {"Graphics", "Shader"},
    {"Graphics", "Widescreen"},     {"Sound", "EnableAudio"},
    {"Sound", "AudioFreq"},         {"GamepadMap", "EnableGamepad1"},
    {"GamepadMap", "EnableGamepad2"}, {"General", "SkipLauncher"},
    {"GamepadMap", "GamepadDeadzone"}, {"Netplay", "PlayerName"},
    {"Graphics", "FrameBlend"},     {"Graphics", "VSync"},
    {"Graphics", "Renderer"},       {"General", "RunAhead"},
    {"Sound", "Volume"},            {"Controller", "SourceP1"},
    {"Controller", "SourceP2"},     {"GamepadMap", "EnableGamepad3"},
    {"Controller", "SourceP3"},     {"GamepadMap", "EnableGamepad4"},
    {"Controller", "SourceP4"},     {"GamepadMap", "EnableGamepad5"},
    {"Controller", "SourceP5"},     {"GamepadMap", "EnableGamepad6"},
    {"Controller", "SourceP6"},     {"GamepadMap", "EnableGamepad7"},
    {"Controller", "SourceP7"},     {"GamepadMap", "EnableGamepad8"},
    {"Controller", "SourceP8"},     {"Rewind", "Enabled"},
    {"Rewind", "Depth"},            {"Rewind", "Interval"},
    {"KeyMap", "VolumeUp"},         {"KeyMap", "VolumeDown"},
};

// Output text; grows by doubling.
struct CfgBuf {
  char *data;
  size_t size, capacity;
};

static void s_append(CfgBuf *out, const char *bytes, size_t n) {
  if (!n) return;  // an empty line before anything was kept: no buffer yet
  if (out->size + n > out->capacity) {
    size_t cap = out->capacity ? out->capacity : 4096;
    while (cap < out->size + n) cap *= 2;
    char *grown = static_cast<char *>(realloc(out->data, cap));
    if (!grown) Die("realloc failure");
    out->data = grown;
    out->capacity = cap;
  }
  memcpy(out->data + out->size, bytes, n);
  out->size += n;
}

static void s_append_str(CfgBuf *out, const char *text) { s_append(out, text, strlen(text)); }

// Formats the value of the row of section/key; 0 when the value was cut.
static int CfgSet(CfgRow *rows, const char *section, const char *key, const char *format, ...) {
  for (int i = 0; i < kCfgRowCount; i++) {
    if (!StringEqualsNoCase(rows[i].section, section) || !StringEqualsNoCase(rows[i].key, key))
      continue;
    va_list ap;
    va_start(ap, format);
    int n = vsnprintf(rows[i].value, kCfgValueSize, format, ap);
    va_end(ap);
    return n >= 0 && n < kCfgValueSize;
  }
  Die("WriteConfigFile: no kvs row for the requested key");
}

static void CfgBuf_EmitKV(CfgBuf *out, CfgRow *row) {
  s_append_str(out, row->key);
  s_append_str(out, " = ");
  s_append_str(out, row->value);
  s_append_str(out, "\n");
  row->done = true;
}

static const char *s_bool_word(uint8_t v) { return v ? "true" : "false"; }

static void s_fill_rows(CfgRow *rows) {
  const Config *c = &g_config;
  for (int i = 0; i < kCfgRowCount; i++) {
    rows[i].section = kCfgRows[i].section;
    rows[i].key = kCfgRows[i].key;
    rows[i].value[0] = 0;
    rows[i].done = false;
  }
  CfgSet(rows, "Graphics", "WindowScale", "%d", c->window_scale ? c->window_scale : 3);
  CfgSet(rows, "Graphics", "Fullscreen", "%d", c->fullscreen);
  CfgSet(rows, "Graphics", "DisplayAspect", "%s", SnesDisplayAspect_Name(c->display_aspect));
  CfgSet(rows, "Graphics", "OutputMethod", "%s",
         c->output_method == 2 ? "OpenGL" : c->output_method == 1 ? "SDL-Software" : "SDL");
  CfgSet(rows, "Graphics", "LinearFiltering", "%d", c->linear_filtering);
  // A shader path that does not fit is not cut: its line stays as it is.
  if (!CfgSet(rows, "Graphics", "Shader", "%s", c->shader ? c->shader : "")) rows[kCfgRowShader].done = true;
  CfgSet(rows, "Graphics", "Widescreen", "%d", c->widescreen);
  CfgSet(rows, "Sound", "EnableAudio", "%d", c->enable_audio);
  CfgSet(rows, "Sound", "AudioFreq", "%u", (unsigned)c->audio_freq);
  CfgSet(rows, "General", "SkipLauncher", "%d", c->skip_launcher);
  CfgSet(rows, "GamepadMap", "GamepadDeadzone", "%d", c->gamepad_deadzone);
  CfgSet(rows, "Netplay", "PlayerName", "%s", c->player_name);
  CfgSet(rows, "Graphics", "FrameBlend", "%d", c->frame_blend);
  CfgSet(rows, "Graphics", "VSync", "%s", c->vsync == 2 ? "adaptive" : c->vsync ? "1" : "0");
  CfgSet(rows, "Graphics", "Renderer", "%s", c->renderer[0] ? c->renderer : "auto");
  CfgSet(rows, "General", "RunAhead", "%u", (unsigned)c->run_ahead);
  CfgSet(rows, "Sound", "Volume", "%u", (unsigned)c->volume);
  for (int p = 0; p < kMaxPads; p++) {
    char key[32];
    snprintf(key, sizeof(key), "EnableGamepad%d", p + 1);
    CfgSet(rows, "GamepadMap", key, "%s", s_bool_word(c->enable_gamepad[p]));
    snprintf(key, sizeof(key), "SourceP%d", p + 1);
    CfgSet(rows, "Controller", key, "%d", c->input_source[p]);
  }
  CfgSet(rows, "Rewind", "Enabled", "%d", c->rewind_enabled);
  CfgSet(rows, "Rewind", "Depth", "%d", c->rewind_depth);
  CfgSet(rows, "Rewind", "Interval", "%d", c->rewind_interval);
  CfgSet(rows, "KeyMap", "VolumeUp", "%s", "Keypad +");
  CfgSet(rows, "KeyMap", "VolumeDown", "%s", "Keypad -");

  // Seats the game does not have keep their lines.
  for (int p = ConfigPadSeats() + 1; p <= kMaxPads; p++) {
    rows[21 + (p - 3) * 2].done = true;
    rows[22 + (p - 3) * 2].done = true;
  }
  if (!ConfigRewindKeysEnabled()) rows[33].done = rows[34].done = rows[35].done = true;
  if (!ConfigKeyMapMigrated()) rows[36].done = rows[37].done = true;

  // The reader has no escapes: a line break would start a line of its own
  // and '#' would cut the value. Such a value is not written; its line stays.
  for (int i = 0; i < kCfgRowCount; i++) {
    if (rows[i].done || !strpbrk(rows[i].value, "\r\n#")) continue;
    fprintf(stderr, "Warning: [%s] %s holds a line break or '#'; not written to the config file\n",
            rows[i].section, rows[i].key);
    rows[i].done = true;
  }
}

// Whether the line sets key: as a key line, or commented out by one '#'.
static bool s_line_has_key(const ConfigLine &live, const ConfigLine &commented, const char *key) {
  return ConfigLineIsKey(live, key) || ConfigLineIsKey(commented, key);
}

// Emits the rows of the section that have no line of their own.
static void s_emit_section(CfgBuf *out, CfgRow *rows, const ConfigLine &header) {
  for (int i = 0; i < kCfgRowCount; i++) {
    if (!rows[i].done && rows[i].line < 0 && ConfigLineIsSection(header, rows[i].section))
      CfgBuf_EmitKV(out, &rows[i]);
  }
}

static void s_emit_section(CfgBuf *out, CfgRow *rows, const char *section) {
  for (int i = 0; i < kCfgRowCount; i++) {
    if (!rows[i].done && StringEqualsNoCase(rows[i].section, section)) CfgBuf_EmitKV(out, &rows[i]);
  }
}

void WriteConfigFile(const char *path) {
  if (!path) path = "config.ini";
  CfgRow rows[kCfgRowCount];
  s_fill_rows(rows);

  size_t length = 0;
  bool missing = false;
  char *text = ConfigReadTextFile(path, &length, &missing);
  if (!text && !missing) {
    // Rewriting from nothing would lose the lines we could not read.
    fprintf(stderr, "Warning: unable to write config file %s\n", path);
    return;
  }
  std::vector<std::string_view> lines;
  const char *cursor = text, *p;
  size_t size = 0;
  while ((p = ConfigNextLine(&cursor, text ? text + length : nullptr, &size)) != nullptr) lines.emplace_back(p, size);
  for (int i = 0; i < kCfgRowCount; i++) {
    rows[i].active = !rows[i].done;
    rows[i].line = rows[i].done ? -1 : ConfigKeyLine(lines.data(), lines.size(), rows[i].section, rows[i].key);
  }

  // Lines are read as the reader reads them (ConfigLineRead): a header opens
  // the section it names, or none that a row belongs to. A row takes the
  // place of its line; its other live copies go; a row without a line ends
  // the first section of its name.
  CfgBuf out = {};
  ConfigLine section = {};
  bool in_section = false;
  for (size_t n = 0; n < lines.size(); n++) {
    const std::string_view raw = lines[n];
    const ConfigLine line = ConfigLineRead(raw.data(), raw.size());
    bool keep = true;
    if (line.kind == kConfigLineHeader) {
      if (in_section) s_emit_section(&out, rows, section);
      section = line;
      in_section = true;
    } else if (in_section) {
      for (int i = 0; i < kCfgRowCount && keep; i++) {
        if (rows[i].line == (long)n) {
          CfgBuf_EmitKV(&out, &rows[i]);
          keep = false;
        } else if (rows[i].active && ConfigLineIsSection(section, rows[i].section) &&
                   ConfigLineIsKey(line, rows[i].key)) {
          keep = false;
        }
      }
      const ConfigLine commented = ConfigLineUncomment(raw.data(), raw.size());
      if (keep && ConfigLineIsSection(section, "Sound") &&
          (s_line_has_key(line, commented, "Msu1Enabled") || s_line_has_key(line, commented, "Msu1Dir")))
        keep = false;
    }
    if (keep) {
      s_append(&out, raw.data(), raw.size());
      s_append(&out, "\n", 1);
    }
  }
  if (in_section) s_emit_section(&out, rows, section);
  for (int i = 0; i < kCfgRowCount; i++) {
    if (rows[i].done) continue;
    s_append_str(&out, "\n[");
    s_append_str(&out, rows[i].section);
    s_append_str(&out, "]\n");
    s_emit_section(&out, rows, rows[i].section);
  }
  free(text);

  if (!atomic_file_write(path, out.data ? out.data : "", out.size, 0666))
    fprintf(stderr, "Warning: unable to write config file %s\n", path);
  free(out.data);
}
