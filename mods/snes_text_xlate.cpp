// Text translation: the table reader and the per-frame application to the
// cartridge image, work RAM and video memory.
#include "mods/snes_text_xlate.h"

#include <cctype>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "host/atomic_file.h"
#include "mods/mod_runtime_internal.h"
#include "snes/cart.h"
#include "snes/ppu.h"
#include "snes/snes.h"

namespace {

// The value syntax is the package manifest's.
using Quillfen::internal::parse_string;
using Quillfen::internal::strip_comment;
using Quillfen::internal::trim;
using Bytes = std::vector<uint8_t>;

// Maps one character to one or more game bytes. With two glyphs for the same character,
// encode_text takes the one that comes first in the table.
struct Glyph {
  std::string character;  // UTF-8
  Bytes bytes;            // in the game's text encoding
};

// The length of source is the length of the patch: the apply functions write only a target of
// exactly that size, so neighbouring bytes are never touched. Both target maps are keyed by
// language code.
struct Patch {
  std::string kind;  // the section that made it
  // A byte offset into the ROM image, work RAM or video memory, depending on the list that holds
  // the patch. RAM patches may also give a 7E/7F bus address.
  uint32_t address = 0;
  Bytes source;
  std::map<std::string, Bytes> byte_targets;
  std::map<std::string, std::string> text_targets;
  // Only apply_vram reads the guard.
  uint32_t guard_address = 0;
  Bytes guard;
};

struct State {
  std::string table_path;
  std::string default_language = "en";
  std::string language = "off";
  std::map<std::string, std::string> fallbacks;
  std::string last_error;
  std::vector<Glyph> glyphs;
  std::vector<Patch> rom_patches, ram_patches, vram_patches;
  bool loaded = false;
  // ROM is patched once after a load or a language change, VRAM also after the game has written to
  // it. RAM has no flag because it is checked on every frame.
  bool rom_pending = true, vram_pending = true;
  uint64_t ram_applies = 0, rom_applies = 0, vram_applies = 0;
};

enum : uint32_t { kWramSize = 0x20000, kVramBytes = 0x10000, kMaxChain = 8 };

State &state() {
  static State s;
  return s;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Separators are dropped before the digits are paired, so "82-A0 ff" gives 82 A0 FF, and "8 2"
// gives 82. An empty string succeeds with no bytes. On failure out keeps its old value.
bool parse_hex(const std::string &text, Bytes *out) {
  std::string content;
  if (!parse_string(text, content)) return false;
  std::string digits;
  for (char c : content)
    if (!isspace((unsigned char)c) && c != '-' && c != ':' && c != '_') digits += c;
  if (digits.size() % 2) return false;
  Bytes bytes;
  for (size_t i = 0; i < digits.size(); i += 2) {
    int hi = hex_digit(digits[i]), lo = hex_digit(digits[i + 1]);
    if (hi < 0 || lo < 0) return false;
    bytes.push_back((uint8_t)(hi << 4 | lo));
  }
  *out = bytes;
  return true;
}

// Reads decimal, or hexadecimal after 0x. Empty text, a bare "0x", a sign or any other stray
// character fails and leaves out unchanged.
bool parse_u32(const std::string &text, uint32_t *out) {
  std::string t = trim(text);
  int base = 10;
  size_t i = 0;
  if (t.size() >= 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X')) base = 16, i = 2;
  if (i >= t.size()) return false;
  uint64_t value = 0;
  for (; i < t.size(); i++) {
    int d = base == 16 ? hex_digit(t[i]) : (t[i] >= '0' && t[i] <= '9' ? t[i] - '0' : -1);
    if (d < 0) return false;
    value = value * (uint64_t)base + (uint64_t)d;
    // Tested after each digit, so value is at most 0xFFFFFFFF before the next multiplication and
    // the 64-bit arithmetic cannot wrap, however long the number is.
    if (value > 0xFFFFFFFFu) return false;
  }
  *out = (uint32_t)value;
  return true;
}

bool ends_with(const std::string &text, const char *suffix) {
  size_t n = strlen(suffix);
  return text.size() >= n && text.compare(text.size() - n, n, suffix) == 0;
}

// fallback_fr = "en" and fr_fallback = "en" both make en the fallback of fr. The key must be
// longer than the affix, so an empty language code is never stored. Unknown keys and values that
// are not strings are ignored.
void apply_top_level_key(State &s, const std::string &key, const std::string &value) {
  std::string text;
  if (!parse_string(value, text)) return;
  static const char kPrefix[] = "fallback_", kSuffix[] = "_fallback";
  if (key == "default_lang") {
    s.default_language = text;
  } else if (key.size() > strlen(kPrefix) && key.compare(0, strlen(kPrefix), kPrefix) == 0) {
    s.fallbacks[key.substr(strlen(kPrefix))] = text;
  } else if (key.size() > strlen(kSuffix) && ends_with(key, kSuffix)) {
    s.fallbacks[key.substr(0, key.size() - strlen(kSuffix))] = text;
  }
}

// A value that does not parse leaves its field as it was. A glyph that ends up without a character
// or without bytes is dropped at the end of read_table.
void apply_glyph_key(Glyph &g, const std::string &key, const std::string &value) {
  std::string text;
  if ((key == "char" || key == "utf8") && parse_string(value, text)) {
    g.character = text;
  } else if (key == "hex" || key == "bytes_hex") {
    parse_hex(value, &g.bytes);
  }
}

// A value that does not parse as its row asks falls through to the later rows.
void apply_patch_key(Patch &p, const std::string &key, const std::string &value) {
  uint32_t number = 0;
  Bytes bytes;
  std::string text;
  if ((key == "address" || key == "addr") && parse_u32(value, &number)) {
    p.address = number;
  } else if ((key == "source_hex" || key == "src_hex") && parse_hex(value, &bytes)) {
    p.source = bytes;
  } else if (key == "guard_address" && parse_u32(value, &number)) {
    p.guard_address = number;
  } else if (key == "guard_hex" && parse_hex(value, &bytes)) {
    p.guard = bytes;
  } else if (key.size() >= 5 && ends_with(key, "_hex") && parse_hex(value, &bytes)) {
    // The key en_hex gives the bytes for language en. The source and guard rows must stay above
    // this one, or source_hex would be stored as a language called source.
    p.byte_targets[key.substr(0, key.size() - 4)] = bytes;
  } else if (parse_string(value, text)) {
    // Any other string key is taken as a language code: en = "START" is the text for en. Its
    // encoded form also counts as known content in patch_matches_any_target.
    p.text_targets[key] = text;
  }
}

// Reads the table into s; false with the last error set.
bool read_table(State &s, FILE *f) {
  // Top-level keys are recognised only before the first [[section]] line, as nothing switches back
  // to kTop.
  enum { kTop, kGlyph, kPatch, kIgnored } section = kTop;
  std::vector<Patch> *patches = nullptr;
  std::string line;
  int number = 0;
  for (int c = 0; c != EOF;) {
    line.clear();
    while ((c = fgetc(f)) != EOF && c != '\n') line += (char)c;
    // End of file right after a newline is no further line. A last line without a newline is still
    // handled, and then the loop ends.
    if (c == EOF && line.empty()) break;
    number++;
    std::string text = trim(strip_comment(line));
    if (text.empty()) continue;
    // The minimum of four characters keeps "[[]" from matching both brackets, which would make the
    // length passed to substr wrap around.
    if (text.size() >= 4 && text.compare(0, 2, "[[") == 0 && ends_with(text, "]]")) {
      std::string name = trim(text.substr(2, text.size() - 4));
      patches = name == "rom_patch"                                                    ? &s.rom_patches
                : name == "entry" || name == "ram_patch" || name == "glyph_label" ? &s.ram_patches
                : name == "vram_patch"                                             ? &s.vram_patches
                                                                                   : nullptr;
      if (patches) {
        // patches points to the vector, not to an element, so it stays valid when push_back
        // reallocates.
        patches->push_back(Patch{});
        patches->back().kind = name;
        section = kPatch;
      } else if (name == "glyph") {
        s.glyphs.push_back(Glyph{});
        section = kGlyph;
      } else {
        // Keys of an unknown section are skipped, but its lines must still contain an equals sign.
        section = kIgnored;
      }
      continue;
    }
    size_t eq = text.find('=');
    if (eq == std::string::npos) {
      // number counts blank and comment lines too, so it is the line's position in the file. Rows
      // read so far stay in s, but loaded remains false and they are not applied.
      s.last_error = "invalid translation line " + std::to_string(number);
      return false;
    }
    // Split at the first equals sign, so a value may contain others.
    std::string key = trim(text.substr(0, eq)), value = trim(text.substr(eq + 1));
    switch (section) {
      case kTop: apply_top_level_key(s, key, value); break;
      case kGlyph: apply_glyph_key(s.glyphs.back(), key, value); break;
      case kPatch: apply_patch_key(patches->back(), key, value); break;
      case kIgnored: break;
    }
  }
  std::vector<Glyph> kept;
  for (Glyph &g : s.glyphs)
    if (!g.character.empty() && !g.bytes.empty()) kept.push_back(std::move(g));
  s.glyphs = std::move(kept);
  return true;
}

// The languages to try, in order: the code itself, then its fallbacks. With fr falling back to en
// and en to fr, the chain for fr is fr, en. An empty code starts from the default language, and
// "off" gives an empty chain.
std::vector<std::string> language_chain(const std::string &code) {
  State &s = state();
  std::vector<std::string> chain;
  std::string current = code.empty() ? s.default_language : code;
  while (!current.empty() && current != "off" && chain.size() < kMaxChain) {
    bool seen = false;
    for (const std::string &c : chain) seen = seen || c == current;
    // A repeated language means the fallbacks form a loop.
    if (seen) break;
    chain.push_back(current);
    auto next = s.fallbacks.find(current);
    if (next == s.fallbacks.end()) break;
    current = next->second;
  }
  return chain;
}

// Encodes one UTF-8 character at a time, so a glyph for a sequence of several characters never
// matches. On failure out holds the bytes encoded up to that point and must not be used.
bool encode_text(const std::string &text, Bytes *out, std::string *error) {
  out->clear();
  const std::vector<Glyph> &glyphs = state().glyphs;
  for (size_t i = 0; i < text.size();) {
    unsigned char lead = (unsigned char)text[i];
    // The lead byte gives the length: E3 81 82 is one character of three bytes. A stray
    // continuation byte counts as one.
    size_t n = lead >= 0xF0 && lead <= 0xF7 ? 4 : lead >= 0xE0 && lead <= 0xEF ? 3 : lead >= 0xC0 && lead <= 0xDF ? 2 : 1;
    // A sequence cut off by the end of the text is taken as a single byte, which keeps i within
    // the text.
    if (i + n > text.size()) n = 1;
    std::string character = text.substr(i, n);
    i += n;
    const Glyph *found = nullptr;
    for (const Glyph &g : glyphs)
      if (g.character == character) {
        found = &g;
        break;
      }
    if (found) {
      out->insert(out->end(), found->bytes.begin(), found->bytes.end());
    } else if (n == 1 && lead < 0x80) {
      // ASCII without a glyph stands for itself. A glyph for it takes precedence, since the table
      // is searched first.
      out->push_back(lead);
    } else {
      *error = "missing glyph mapping for '" + character + "'";
      return false;
    }
  }
  return true;
}

// The bytes to write for the language, or null; scratch holds encoded text.
const Bytes *patch_native_target(const Patch &p, const std::string &language, Bytes *scratch) {
  // language_chain would turn an empty language into the default one, so it has to be stopped
  // here.
  if (language.empty() || language == "off") return nullptr;
  for (const std::string &code : language_chain(language)) {
    auto bytes = p.byte_targets.find(code);
    // Within one language, bytes win over text. The pointer refers to p or to scratch, so both
    // must outlive its use.
    if (bytes != p.byte_targets.end()) return &bytes->second;
    auto text = p.text_targets.find(code);
    if (text == p.text_targets.end()) continue;
    std::string error;
    if (encode_text(text->second, scratch, &error)) return scratch;
    // Text that cannot be encoded gives way to the next fallback. The error stays recorded even if
    // that one succeeds.
    state().last_error = error;
  }
  return nullptr;
}

bool equal_bytes(const Bytes &a, const uint8_t *bytes, size_t length) {
  return a.size() == length && (length == 0 || memcmp(a.data(), bytes, length) == 0);
}

// Memory may hold the original or, after a language change, any earlier translation. Accepting all
// of these lets fr replace en directly, while bytes that match none of them belong to something
// else and are left alone.
bool patch_matches_any_target(const Patch &p, const uint8_t *bytes, size_t length) {
  if (equal_bytes(p.source, bytes, length)) return true;
  for (const auto &target : p.byte_targets)
    if (equal_bytes(target.second, bytes, length)) return true;
  Bytes encoded;
  std::string error;
  for (const auto &target : p.text_targets)
    if (encode_text(target.second, &encoded, &error) && equal_bytes(encoded, bytes, length)) return true;
  return false;
}

void apply_rom(State &s) {
  Cart *cart = g_snes ? g_snes->cart : nullptr;
  if (!cart || !cart->rom) return;
  for (const Patch &p : s.rom_patches) {
    size_t n = p.source.size();
    // The sum is taken in 64 bits, so an address near 0xFFFFFFFF cannot wrap past the bounds test.
    if (!n || (uint64_t)p.address + n > cart->romSize) continue;
    uint8_t *at = cart->rom + p.address;
    Bytes scratch;
    const Bytes *target = patch_native_target(p, s.language, &scratch);
    // Without a target the source bytes are wanted, so switching to "off" restores the ROM. The
    // RAM and VRAM passes do not restore: they skip a patch that has no target.
    const Bytes &want = target ? *target : p.source;
    if (want.size() != n || !patch_matches_any_target(p, at, n) || memcmp(at, want.data(), n) == 0) continue;
    memcpy(at, want.data(), n);
    s.rom_applies++;
  }
}

// Runs on every frame, since the game can write its own text to work RAM at any time. Once the
// translation is in place, the final comparison makes it a read-only check.
void apply_ram(State &s) {
  uint8_t *wram = g_snes ? g_snes->wram : nullptr;
  if (!wram) return;
  for (const Patch &p : s.ram_patches) {
    size_t n = p.source.size();
    // Bank 7E starts at a multiple of 0x20000, so the remainder is the WRAM offset: 0x7E1234
    // becomes 0x1234 and 0x7F0010 becomes 0x10010. Other values are used as offsets directly.
    uint32_t address = p.address >= 0x7E0000 && p.address <= 0x7FFFFF ? p.address % kWramSize : p.address;
    if (!n || (uint64_t)address + n > kWramSize) continue;
    Bytes scratch;
    const Bytes *target = patch_native_target(p, s.language, &scratch);
    uint8_t *at = wram + address;
    if (!target || target->size() != n || !patch_matches_any_target(p, at, n) || memcmp(at, target->data(), n) == 0)
      continue;
    memcpy(at, target->data(), n);
    s.ram_applies++;
  }
}

// VRAM as 65,536 bytes: byte 2n is the low byte of word n.
uint8_t vram_byte(const Ppu *ppu, uint32_t address) {
  uint16_t word = ppu->vram[address >> 1];
  return (uint8_t)(address & 1 ? word >> 8 : word);
}

// Replaces one half of the word and keeps the other: storing 0x34 at address 5 turns word 2 from
// 0x12FF into 0x34FF.
void vram_store(Ppu *ppu, uint32_t address, uint8_t value) {
  uint16_t &word = ppu->vram[address >> 1];
  word = address & 1 ? (uint16_t)((word & 0x00FF) | value << 8) : (uint16_t)((word & 0xFF00) | value);
}

void apply_vram(State &s) {
  Ppu *ppu = g_ppu;
  for (const Patch &p : s.vram_patches) {
    if (!ppu) break;
    size_t n = p.source.size();
    if (!n || (uint64_t)p.address + n > kVramBytes) continue;
    Bytes scratch;
    const Bytes *target = patch_native_target(p, s.language, &scratch);
    if (!target || target->size() != n) continue;
    Bytes current(n);
    for (size_t i = 0; i < n; i++) current[i] = vram_byte(ppu, p.address + (uint32_t)i);
    bool holds;
    // A guard replaces the content check: if its bytes match, the target is written whatever the
    // patched range holds now. A guard that reaches past the end of VRAM never matches.
    if (!p.guard.empty()) {
      holds = (uint64_t)p.guard_address + p.guard.size() <= kVramBytes;
      for (size_t i = 0; holds && i < p.guard.size(); i++)
        holds = vram_byte(ppu, p.guard_address + (uint32_t)i) == p.guard[i];
    } else {
      holds = patch_matches_any_target(p, current.data(), n);
    }
    // Bytes already in place are not counted, so vram_applies counts real changes.
    if (!holds || current == *target) continue;
    for (size_t i = 0; i < n; i++) vram_store(ppu, p.address + (uint32_t)i, (*target)[i]);
    s.vram_applies++;
  }
}

// Tab, line feed, carriage return, quote and backslash by their escapes, the
// other control characters as \u00XX, everything else unchanged.
std::string json_escape(const std::string &text) {
  std::string out;
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default:
        // char may be signed, and without the cast UTF-8 bytes from 0x80 up would be negative and
        // be escaped as control characters.
        if ((unsigned char)c < 0x20) {
          char code[8];
          snprintf(code, sizeof(code), "\\u%04x", (unsigned)(unsigned char)c);
          out += code;
        } else {
          out += c;
        }
    }
  }
  return out;
}

void note_failure(const char *entry, const std::exception &e) {
  fprintf(stderr, "mods: %s failed: %s\n", entry, e.what());
  state().last_error = std::string("Text translation is unavailable: ") + e.what();
}

}  // namespace

// Discards all earlier state first, counters and last error included, so every failure below is
// recorded in the fresh state. A null or empty language means "off". Exceptions are caught here so
// that none reaches a C caller.
bool snes_text_xlate_init_c(const char *path, const char *language) {
  try {
    State &s = state();
    s = State{};
    s.table_path = path ? path : "";
    s.language = language && *language ? language : "off";
    if (s.table_path.empty()) {
      s.last_error = "missing translation table path";
      return false;
    }
    FILE *f = atomic_file_fopen_read(s.table_path.c_str(), nullptr);
    if (!f) {
      s.last_error = "cannot open translation table: " + s.table_path;
      return false;
    }
    bool ok = read_table(s, f);
    fclose(f);
    if (!ok) return false;
    s.loaded = true;
    s.vram_pending = true;
    return true;
  } catch (const std::exception &e) {
    note_failure("snes_text_xlate_init_c", e);
    state().loaded = false;
    return false;
  }
}

// Only sets the flags; memory changes on the next frame. RAM needs no flag.
void snes_text_xlate_set_language_c(const char *language) {
  State &s = state();
  s.language = language && *language ? language : "off";
  s.rom_pending = s.vram_pending = true;
}

int snes_text_xlate_identity_c(char *buffer, int size) {
  if (!buffer || size <= 0) return 0;
  const State &s = state();
  const std::string &text = s.loaded ? s.language : std::string("off");
  // One byte is kept for the terminator: with size 4, "pt-BR" is cut to "pt-" and 3 is returned.
  size_t n = text.size() < (size_t)size - 1 ? text.size() : (size_t)size - 1;
  memcpy(buffer, text.data(), n);
  buffer[n] = 0;
  return (int)n;
}

void snes_text_xlate_on_frame_c(void) {
  State &s = state();
  if (!s.loaded) return;
  try {
    if (s.rom_pending) {
      apply_rom(s);
      // Cleared only after the pass has finished, so a pass that throws is tried again on the next
      // frame.
      s.rom_pending = false;
    }
    apply_ram(s);
    if (s.vram_pending) {
      apply_vram(s);
      s.vram_pending = false;
    }
  } catch (const std::exception &e) {
    note_failure("snes_text_xlate_on_frame_c", e);
  }
}

// The written range is ignored: any write makes the next frame check all VRAM patches, and many
// writes within a frame still cost one pass.
void snes_text_xlate_on_vram_write_c(uint32_t, uint32_t) {
  State &s = state();
  if (s.loaded) s.vram_pending = true;
}

// The pointer refers to the live string, so copy the text before calling anything here that may
// change or reset the state.
const char *snes_text_xlate_last_error_c(void) { return state().last_error.c_str(); }

// A null command means "stats". The result is snprintf's: the length of the full text, which is
// size or more when the buffer was too small and the JSON is cut off.
int snes_text_xlate_debug_json_c(const char *command, char *buffer, int size) {
  if (!buffer || size <= 0) return 0;
  if (command && strcmp(command, "stats") != 0)
    return snprintf(buffer, (size_t)size, "{\"ok\":false,\"error\":\"unsupported xlate command\"}");
  try {
    const State &s = state();
    std::vector<std::string> chain = language_chain(s.language);
    // The first language of the chain, not the one a given patch ends up using. For "off" the
    // chain is empty and "off" itself is reported.
    const std::string &effective = !chain.empty() ? chain[0] : !s.language.empty() ? s.language : s.default_language;
    return snprintf(buffer, (size_t)size,
                    "{\"ok\":true,\"language\":\"%s\",\"effective_language\":\"%s\",\"table\":\"%s\","
                    "\"rom_patches\":%zu,\"ram_patches\":%zu,\"vram_patches\":%zu,\"glyphs\":%zu,"
                    "\"language_fallbacks\":%zu,\"rom_applies\":%llu,\"ram_applies\":%llu,\"vram_applies\":%llu}",
                    json_escape(s.language).c_str(), json_escape(effective).c_str(),
                    json_escape(s.table_path).c_str(), s.rom_patches.size(), s.ram_patches.size(),
                    s.vram_patches.size(), s.glyphs.size(), s.fallbacks.size(), (unsigned long long)s.rom_applies,
                    (unsigned long long)s.ram_applies, (unsigned long long)s.vram_applies);
  } catch (const std::exception &e) {
    note_failure("snes_text_xlate_debug_json_c", e);
    buffer[0] = 0;
    return 0;
  }
}

// Leaves loaded false, so later frames do nothing until the next init. Patches already written to
// memory stay there.
void snes_text_xlate_shutdown_c(void) { state() = State{}; }
