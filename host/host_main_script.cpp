// Input scripts (--script): timed pad presses, work-RAM writes and dumps.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "host/env_switch.h"
#include "host/host_descriptor.h"
#include "host/host_input.h"
#include "host/host_main_internal.h"
#include "host/host_startup.h"
#include "host/host_video.h"
#include "host/state_dump.h"
#include "runtime/common_rtl.h"
#include "runtime/common_rtl_save.h"

// Parses a text script into a list of timed entries and plays it back one tick at a time.
// LoadScript feeds each line to s_load_line, which attaches the waits gathered so far to the next
// entry it makes. TickScript then walks the list: it counts down the wait, runs the entry, and
// returns the buttons to hold for that tick, with pad 1 in the low 12 bits and pad 2 in the next
// 12. Progress lives in g_host_script, while the quit, failure and turbo flags live in
// g_host_input.
HostScript g_host_script;

// Valid work-RAM addresses run from 0 to 0x1FFFF. The default timeout is counted in ticks that an
// until entry spends waiting.
enum : uint32_t { kWramSize = 0x20000, kUntilTimeout = 36000 };

static EnvSwitch s_dump_dir{"QUILLFEN_DUMP_DIR"};

static const struct {
  const char *name;
  uint32_t bit;
} kScriptButtons[] = {
    {"b", 0x001},  {"y", 0x002},    {"select", 0x004}, {"start", 0x008}, {"up", 0x010},  {"down", 0x020},
    {"left", 0x040}, {"right", 0x080}, {"a", 0x100},    {"x", 0x200},     {"l", 0x400},   {"r", 0x800},
};

static int s_hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Returns a malloc'd array that the caller must free, or null with a count of 0 for empty,
// odd-length, non-hex or out-of-range input. "0aff" gives the two bytes 0x0A and 0xFF.
uint8_t *ParseHexBytes(uint32_t address, const char *text, int32_t *count) {
  *count = 0;
  size_t digits = text ? strlen(text) : 0;
  // The sum is done in 64 bits so a huge address cannot wrap around and pass. Address 0x1FFFF with
  // "0102" would end at 0x20001 and is refused.
  if (digits == 0 || digits % 2 != 0 || (uint64_t)address + digits / 2 > kWramSize) return nullptr;
  uint8_t *bytes = static_cast<uint8_t *>(malloc(digits / 2));
  if (!bytes) return nullptr;
  for (size_t i = 0; i < digits / 2; i++) {
    int hi = s_hex_digit(text[2 * i]), lo = s_hex_digit(text[2 * i + 1]);
    if (hi < 0 || lo < 0) {
      free(bytes);
      return nullptr;
    }
    bytes[i] = (uint8_t)(hi << 4 | lo);
  }
  *count = (int32_t)(digits / 2);
  return bytes;
}

// Joins button names split by '+', ',' or '|' into one mask. "a+p2:start" gives 0x100 | 0x008 <<
// 12 = 0x8100.
uint32_t ParseButtonMask(const char *text) {
  uint32_t mask = 0;
  for (const char *p = text;; p++) {
    const char *start = p;
    while (*p && *p != '+' && *p != ',' && *p != '|') p++;
    size_t length = (size_t)(p - start);
    // An empty name, as in "a++b", or one too long for the buffer voids the whole mask, while an
    // unknown name is only reported and skipped.
    if (length == 0 || length > 31) return 0;
    char name[32];
    memcpy(name, start, length);
    name[length] = 0;
    const char *button = name;
    int shift = 0;
    if (strncmp(name, "p1:", 3) == 0) {
      button += 3;
    } else if (strncmp(name, "p2:", 3) == 0) {
      button += 3;
      // Pad 2 uses the same 12 button bits, moved above those of pad 1.
      shift = 12;
    }
    uint32_t bit = 0;
    for (const auto &b : kScriptButtons)
      if (strcmp(button, b.name) == 0) bit = b.bit;
    if (bit)
      mask |= bit << shift;
    else
      fprintf(stderr, "script: unknown button '%s'\n", name);
    if (!*p) return mask;
  }
}

// ---- Loading

static void s_free_script(void) {
  HostScript *s = &g_host_script;
  // Entries own their bytes and name, and forced writes own separate copies, so each block is
  // freed exactly once.
  for (int32_t i = 0; i < s->count; i++) {
    free(s->entries[i].bytes);
    free(s->entries[i].name);
  }
  for (int32_t i = 0; i < s->force_count; i++) free(s->force_pokes[i].bytes);
  free(s->entries);
  free(s->force_pokes);
  *s = HostScript{};
  // Clears the stop flags, or a script that had quit or failed would keep the next one from
  // running.
  g_host_input.script_quit = g_host_input.script_failed = 0;
}

// Room for one more entry at the end; null when memory runs out.
static ScriptEntry *s_append(void) {
  HostScript *s = &g_host_script;
  if (s->count == s->capacity) {
    int32_t capacity = s->capacity ? s->capacity * 2 : 64;
    void *grown = realloc(s->entries, (size_t)capacity * sizeof(ScriptEntry));
    // When realloc fails the old array is still valid, and neither count nor capacity has changed.
    if (!grown) return nullptr;
    s->entries = static_cast<ScriptEntry *>(grown);
    s->capacity = capacity;
  }
  // The slot is not initialised; s_load_line overwrites it as a whole. The pointer holds only
  // until the next append, which may move the array.
  return &s->entries[s->count++];
}

// Raising the quit flag as well makes TickScript stop processing entries.
static void s_fail(void) { g_host_input.script_failed = g_host_input.script_quit = 1; }

// One line without its comment and line end; true when it made an entry.
static bool s_load_line(char *line, int32_t *pending_wait) {
  char command[64];
  if (sscanf(line, "%63s", command) != 1) return false;
  if (strcmp(command, "wait") == 0) {
    int frames = 0;
    // Waits add up until an entry is made: "wait 10" and "wait 5" delay the next entry by 15
    // ticks. A missing number adds 0.
    sscanf(line, "%*s %d", &frames);
    *pending_wait += frames;
    return false;
  }

  ScriptEntry entry = {};
  entry.frames = 1;
  char word[256];
  if (strcmp(command, "press") == 0) {
    int frames = 1;
    if (sscanf(line, "%*s %255s %d", word, &frames) < 1) return false;
    entry.kind = kScriptPress;
    entry.payload = ParseButtonMask(word);
    entry.frames = frames;
    // Records which pads the script presses: bit 0 for pad 1, bit 1 for pad 2.
    if (entry.payload & 0xfff) g_host_script.controllers |= 1;
    if (entry.payload & 0xfff000) g_host_script.controllers |= 2;
  } else if (strcmp(command, "poke") == 0 || strcmp(command, "pokefor") == 0 || strcmp(command, "forcepoke") == 0) {
    unsigned address = 0;
    int frames = 1;
    if (sscanf(line, "%*s %x %255s %d", &address, word, &frames) < 2) return false;
    entry.bytes = ParseHexBytes(address, word, &entry.byte_count);
    if (!entry.bytes) return false;
    // Only "forcepoke" starts with 'f'; the other two commands start with 'p'.
    entry.kind = command[0] == 'f' ? kScriptForceWrite : kScriptWrite;
    entry.address = address;
    // Only pokefor takes a frame count, with a minimum of 1; the others keep the default of 1.
    if (strcmp(command, "pokefor") == 0) entry.frames = frames > 0 ? frames : 1;
  } else if (strcmp(command, "loadstate") == 0) {
    int slot = 0;
    sscanf(line, "%*s %d", &slot);
    entry.kind = kScriptLoadState;
    // The slot is cut to 0 through 15, so 17 selects slot 1.
    entry.payload = (uint32_t)slot & 15;
  } else if (strcmp(command, "reset") == 0) {
    entry.kind = kScriptReset;
  } else if (strcmp(command, "until") == 0 || strcmp(command, "until16") == 0) {
    unsigned address = 0, value = 0;
    int timeout = kUntilTimeout;
    char op[8] = "";
    // Index 5 is the terminator of "until" but the '1' of "until16", which compares two bytes.
    int width = command[5] ? 2 : 1;
    // The timeout is optional, so three fields are enough. Checking address plus width here is
    // what lets s_until_holds read g_ram without a check of its own.
    if (sscanf(line, "%*s %x %7s %x %d", &address, op, &value, &timeout) < 3 ||
        (uint64_t)address + (uint64_t)width > kWramSize || (strcmp(op, "==") != 0 && strcmp(op, "!=") != 0)) {
      fprintf(stderr, "script: bad %s line: %s\n", command, line);
      return false;
    }
    entry.kind = kScriptUntil;
    entry.address = address;
    entry.width = (uint8_t)width;
    entry.negate = op[0] == '!';
    entry.value = (uint16_t)value;
    entry.timeout = timeout;
  } else if (strcmp(command, "dump") == 0) {
    word[0] = 0;
    sscanf(line, "%*s %63s", word);
    entry.kind = kScriptDump;
    entry.name = strdup(word);
    if (!entry.name) return false;
  } else if (strcmp(command, "turbo") == 0) {
    word[0] = 0;
    sscanf(line, "%*s %15s", word);
    if (strcmp(word, "on") != 0 && strcmp(word, "off") != 0) {
      fprintf(stderr, "script: expected 'turbo on' or 'turbo off': %s\n", line);
      // A bad turbo word stops the whole run, whereas an unknown command merely loses its line.
      s_fail();
      return false;
    }
    entry.kind = kScriptTurbo;
    entry.payload = strcmp(word, "on") == 0;
  } else if (strcmp(command, "quit") == 0) {
    entry.kind = kScriptQuit;
  } else {
    fprintf(stderr, "script: unknown command '%s'\n", command);
    return false;
  }

  ScriptEntry *e = s_append();
  if (!e) {
    free(entry.bytes);
    free(entry.name);
    return false;
  }
  // The wait is consumed only once an entry exists, so a rejected line passes its delay on to the
  // next good one.
  entry.wait = *pending_wait;
  *e = entry;
  *pending_wait = 0;
  return true;
}

void LoadScript(const char *path) {
  s_free_script();
  FILE *f = atomic_file_fopen_read(path, nullptr);
  if (!f) {
    fprintf(stderr, "script: cannot open '%s'\n", path);
    return;
  }
  char line[256];
  int32_t pending_wait = 0;
  while (fgets(line, sizeof(line), f)) {
    size_t length = strcspn(line, "#\r\n");
    while (length > 0 && (line[length - 1] == ' ' || line[length - 1] == '\t')) length--;
    line[length] = 0;
    s_load_line(line, &pending_wait);
  }
  fclose(f);
  HostScript *s = &g_host_script;
  // With no entries TickScript sees the index at the end and returns 0, so nothing needs starting.
  if (s->count == 0) return;
  s->index = 0;
  s->phase = 1;
  s->counter = s->entries[0].wait;
  fprintf(stderr, "script: loaded %d entries from '%s'\n", s->count, path);
}

// ---- Running

void ScriptDump(const char *name, uint32_t frame) {
  const SnesDesktopDescriptor *g = g_host_startup.game;
  const HostVideo *v = &g_host_video;
  const char *folder = env_switch_text(&s_dump_dir);
  // Bytes per row: 1024 is 256 pixels of 4 bytes, used when the game has no widescreen frame.
  int pitch = g && g->widescreen_frame ? v->snes_width * 4 : 1024;
  int rc = snes_state_dump(folder ? folder : "", name, v->my_pixels, pitch, v->ws_extra, v->snes_height, frame);
  fprintf(stderr, "script f=%u dump %s %s\n", frame, name, rc == 0 ? "ok" : "partial");
}

// A write that would cross the end of work RAM is dropped whole, not shortened.
static void s_write(uint32_t address, const uint8_t *bytes, int32_t count) {
  if (bytes && count > 0 && (uint64_t)address + (uint64_t)count <= kWramSize)
    memcpy(g_ram + address, bytes, (size_t)count);
}

void ApplyScriptForcePokes(void) {
  const HostScript *s = &g_host_script;
  for (int32_t i = 0; i < s->force_count; i++)
    s_write(s->force_pokes[i].address, s->force_pokes[i].bytes, s->force_pokes[i].count);
}

static void s_add_force_poke(const ScriptEntry *e) {
  HostScript *s = &g_host_script;
  if (s->force_count == s->force_capacity) {
    int32_t capacity = s->force_capacity ? s->force_capacity * 2 : 8;
    void *grown = realloc(s->force_pokes, (size_t)capacity * sizeof(ScriptForcePoke));
    if (!grown) return;
    s->force_pokes = static_cast<ScriptForcePoke *>(grown);
    s->force_capacity = capacity;
  }
  uint8_t *bytes = static_cast<uint8_t *>(malloc((size_t)e->byte_count));
  if (!bytes) return;
  // The copy gives the forced write its own memory, independent of the entry's lifetime.
  memcpy(bytes, e->bytes, (size_t)e->byte_count);
  // Writes are applied in list order, so where two overlap the later one wins.
  s->force_pokes[s->force_count++] = ScriptForcePoke{e->address, bytes, e->byte_count};
}

static void s_next_entry(void) {
  HostScript *s = &g_host_script;
  s->index++;
  if (s->index < s->count) {
    s->phase = 1;
    s->counter = s->entries[s->index].wait;
  }
}

// An until entry: true when its comparison holds now.
static bool s_until_holds(const ScriptEntry *e) {
  uint16_t value = g_ram[e->address];
  // The low byte comes first: bytes 34 12 in memory read as 0x1234.
  if (e->width == 2) value = (uint16_t)(value | g_ram[e->address + 1] << 8);
  return (value == e->value) != (e->negate != 0);
}

// Entries that take no time (a satisfied until, dump, turbo, quit) run one after another within a
// tick. The call ends at a wait, an unsatisfied until or an entry that uses frames.
uint32_t TickScript(void) {
  HostScript *s = &g_host_script;
  HostInput *in = &g_host_input;
  // Forced values go in first, so an until entry in this tick already sees them.
  ApplyScriptForcePokes();
  while (!in->script_quit) {
    if (s->index >= s->count) return 0;
    ScriptEntry *e = &s->entries[s->index];
    if (s->phase == 1) {
      // A wait of 3 returns 0 on three ticks, and the entry starts on the fourth.
      if (s->counter > 0) {
        s->counter--;
        return 0;
      }
      s->phase = 0;
      s->counter = e->frames;
    }
    switch (e->kind) {
      case kScriptUntil:
        if (!s_until_holds(e)) {
          // A timeout of 2 allows two failed checks; the third one ends the script as failed.
          bool expired = e->waited >= e->timeout;
          e->waited++;
          if (expired) {
            fprintf(stderr, "script f=%u until %05X timed out after %d frames\n", snes_frame_counter, e->address,
                    e->timeout);
            s_fail();
          }
          return 0;
        }
        fprintf(stderr, "script f=%u until %05X ok after %d frames\n", snes_frame_counter, e->address, e->waited);
        s_next_entry();
        continue;
      case kScriptDump:
        ScriptDump(e->name, snes_frame_counter);
        s_next_entry();
        continue;
      case kScriptTurbo:
        in->turbo = (uint8_t)e->payload;
        fprintf(stderr, "script f=%u turbo %s\n", snes_frame_counter, e->payload ? "on" : "off");
        s_next_entry();
        continue;
      case kScriptQuit:
        fprintf(stderr, "script f=%u quit\n", snes_frame_counter);
        in->script_quit = 1;
        s_next_entry();
        continue;
      default: break;
    }
    // Frame entries; one frame without script input separates two of them.
    if (s->counter <= 0) {
      // "press a 2" returns its mask on two ticks; the third finds the counter at 0 and returns no
      // buttons, so a following press of the same button is a new press.
      s_next_entry();
      return 0;
    }
    s->counter--;
    switch (e->kind) {
      case kScriptLoadState:
        RtlSaveLoad(0, (int)e->payload);
        GameReset();
        return 0;
      case kScriptReset: ConsoleReset(); return 0;
      // A pokefor entry comes back here on each of its frames and writes again.
      case kScriptWrite: s_write(e->address, e->bytes, e->byte_count); return 0;
      case kScriptForceWrite: s_add_force_poke(e); return 0;
      // Only a press is left here, and its payload is the button mask.
      default: return e->payload;
    }
  }
  return 0;
}
