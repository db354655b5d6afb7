/*
 * Reads, cleans and writes one PlayerName entry in the [Netplay] section of config.ini. Loading
 * and storing walk the file line by line with the same section and key tests, and both take the
 * first matching key. Storing first passes the name through the cleaner, then rebuilds the whole
 * file in memory, copying other lines byte for byte, and hands the result to atomic_file_write in
 * one call. No state is kept between calls: each load or store reads the file again.
 */
#include "netplay/snes_netplay_identity.h"

#include <strings.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "host/atomic_file.h"
#include "host/host_hooks.h"
#include "host/host_paths.h"

namespace {

constexpr size_t kLineMax = 511;                   // characters of a line the loader looks at
constexpr uint64_t kFileMax = 16u * 1024 * 1024;  // config.ini larger than this is left alone
constexpr const char *kKey = "PlayerName";

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// [begin, end) of text without whitespace at either end.
void strip(const char *text, size_t len, size_t *begin, size_t *end) {
  size_t b = 0, e = len;
  while (b < e && is_space(text[b])) b++;
  while (e > b && is_space(text[e - 1])) e--;
  *begin = b;
  *end = e;
}

std::string config_path() {
  char path[4096];
  return quillfen_exe_dir_path("config.ini", path, sizeof(path)) ? std::string(path) : std::string("config.ini");
}

// The key of a "key = value" line (stripped), or false without '='.
bool line_key(const std::string &line, std::string *key, std::string *value) {
  // The first '=' splits the line, so "a = b = c" gives the key "a" and the value "b = c". A value
  // may therefore contain further '=' characters.
  size_t eq = line.find('=');
  if (eq == std::string::npos) return false;
  size_t b, e;
  strip(line.data(), eq, &b, &e);
  *key = line.substr(b, e - b);
  if (value) {
    strip(line.data() + eq + 1, line.size() - eq - 1, &b, &e);
    *value = line.substr(eq + 1 + b, e - b);
  }
  return true;
}

// A line as text: up to its first NUL, cut to max characters.
std::string line_text(const char *bytes, size_t len, size_t max) {
  size_t n = strnlen(bytes, len < max ? len : max);
  return std::string(bytes, n);
}

std::string stripped(const std::string &line) {
  size_t b, e;
  strip(line.data(), line.size(), &b, &e);
  return line.substr(b, e - b);
}

// Length of the UTF-8 sequence at p: 1 for a byte that does not start a
// whole one (a stray or cut sequence never swallows the bytes after it).
size_t utf8_length(const unsigned char *p) {
  // The lead byte gives the length and the loop then checks the following bytes. 0xC3 0xA9 gives
  // 2, while 0xC3 followed by 'x' gives 1. A terminating NUL is below 0x80, so a sequence cut by
  // the end of the string stops there and nothing past the NUL is read.
  size_t n = p[0] >= 0xF0 && p[0] <= 0xF4 ? 4 : p[0] >= 0xE0 && p[0] <= 0xEF ? 3 : p[0] >= 0xC2 && p[0] < 0xE0 ? 2 : 1;
  for (size_t i = 1; i < n; i++)
    if (p[i] < 0x80 || p[i] > 0xBF) return 1;
  return n;
}

}  // namespace

int ident_is_section(const char *line) {
  if (!line) return 0;
  size_t n = 0;
  while (n < 63 && line[n] && line[n] != '\r' && line[n] != '\n') n++;
  size_t b, e;
  strip(line, n, &b, &e);
  // The length is compared first, so "[netplay]x" and "[net]" both fail before any characters are
  // compared.
  return e - b == 9 && strncasecmp(line + b, "[netplay]", 9) == 0;
}

void snes_netplay_identity_clean(const char *name, char *out, size_t size) {
  if (!out || !size) return;
  std::string clean;
  const unsigned char *p = reinterpret_cast<const unsigned char *>(name ? name : "");
  while (*p) {
    const size_t have = utf8_length(p);
    // C0 and DEL, C1 (U+0080..U+009F) and the configuration files' comment
    // mark never enter the file: they would split the line or cut the name.
    const bool control = *p < 0x20 || *p == 0x7F || (have == 2 && *p == 0xC2 && p[1] <= 0x9F);
    // A character that would pass the limit ends the loop instead of being skipped. With 62 bytes
    // kept, a two-byte character would make 64, so the name ends at 62 even if a one-byte
    // character follows.
    if (!control && *p != '#' && clean.size() + have <= SNES_PLAYER_NAME_MAX)
      clean.append(reinterpret_cast<const char *>(p), have);
    else if (!control && *p != '#')
      break;
    p += have;
  }
  size_t b, e;
  // Trimming comes after the cut, because the cut itself can leave a blank at the end.
  strip(clean.data(), clean.size(), &b, &e);
  snprintf(out, size, "%.*s", (int)(e - b), clean.data() + b);
}

int snes_netplay_identity_load(char *out, size_t size) {
  if (!out || !size) return 0;
  out[0] = 0;
  size_t len = 0;
  char *text = atomic_file_read_whole(config_path().c_str(), kFileMax, &len, nullptr);
  if (!text) return 0;
  bool inside = false;
  int found = 0;
  for (size_t at = 0; at < len;) {
    const char *nl = static_cast<const char *>(memchr(text + at, '\n', len - at));
    size_t end = nl ? (size_t)(nl - text) : len;
    std::string line = stripped(line_text(text + at, end - at, kLineMax));
    at = nl ? end + 1 : len;
    // Indexing an empty std::string at 0 yields NUL, so a blank line is not taken for a header.
    // Any line starting with '[' ends the current section unless it is [Netplay] again.
    if (line[0] == '[') {
      inside = ident_is_section(line.c_str());
      continue;
    }
    std::string key, value;
    if (!inside || line.empty() || line[0] == '#' || line[0] == ';' || !line_key(line, &key, &value)) continue;
    if (strcasecmp(key.c_str(), kKey) != 0) continue;
    snprintf(out, size, "%s", value.c_str());
    // The first PlayerName ends the search even when its value is empty. In that case the result
    // is 0 and out holds an empty string.
    found = out[0] != 0;
    break;
  }
  free(text);
  return found;
}

int snes_netplay_identity_store(const char *name) {
  char clean[SNES_PLAYER_NAME_MAX + 1];
  snes_netplay_identity_clean(name, clean, sizeof(clean));
  const std::string path = config_path();
  size_t len = 0;
  int why = kAtomicFileReadOk;
  char *text = atomic_file_read_whole(path.c_str(), kFileMax, &len, &why);
  // A missing file is the normal first store and goes on with len 0, so the loop below does
  // nothing. Any other read failure stops here, since writing would replace contents that were not
  // seen in full.
  if (!text && why != kAtomicFileReadMissing) {
    fprintf(stderr, "snes_netplay: %s cannot be read to its end; the player name is not stored\n", path.c_str());
    return 0;
  }
  const std::string key_line = std::string(kKey) + " = " + clean + "\n";
  std::string out;
  bool inside = false, had_section = false, written = false;
  for (size_t at = 0; at < len;) {
    const char *nl = static_cast<const char *>(memchr(text + at, '\n', len - at));
    // Unlike in the loader, end includes the newline, so raw can be copied out unchanged. The
    // stripped copy serves for the tests alone.
    size_t end = nl ? (size_t)(nl - text) + 1 : len;
    const std::string raw(text + at, end - at);
    const std::string line = stripped(line_text(text + at, end - at, raw.size()));
    at = end;
    if (!line.empty() && line[0] == '[') {
      // Another header begins while the key is still unwritten, so the key goes in just before it,
      // as the last line of the section being left.
      if (inside && !written) {
        out += key_line;
        written = true;
      }
      inside = ident_is_section(line.c_str());
      had_section = had_section || inside;
    } else if (inside && !written) {
      std::string key;
      if (line_key(line, &key, nullptr) && strcasecmp(key.c_str(), kKey) == 0) {
        out += key_line;
        written = true;
        continue;
      }
    }
    out += raw;
  }
  free(text);
  if (!written) {
    // Without this, a last line lacking its newline would run together with the text added next.
    if (!out.empty() && out.back() != '\n') out += '\n';
    // Had a later header closed the section, the key would already be written. So had_section here
    // means the file ended inside [Netplay], and the key can simply follow after a blank line.
    out += had_section ? "\n" : "[Netplay]\n";
    out += key_line;
  }
  if (!atomic_file_write(path.c_str(), out.data(), out.size(), 0644)) {
    fprintf(stderr, "snes_netplay: cannot write %s; the player name is not stored\n", path.c_str());
    return 0;
  }
  return 1;
}
