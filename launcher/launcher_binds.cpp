#include "launcher/launcher_binds.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/atomic_file.h"

namespace {

bool Blank(char c) { return c == ' ' || c == '\t'; }

size_t SkipBlanks(const std::string &line, size_t at) {
  while (at < line.size() && Blank(line[at])) at++;
  return at;
}

// The text without control characters.
std::string Printable(const char *text) {
  std::string out;
  for (const char *p = text ? text : ""; *p; p++)
    if ((unsigned char)*p >= 0x20 && *p != 0x7f) out += *p;
  return out;
}

bool EqualNoCase(const std::string &a, size_t at, size_t len, const std::string &b) {
  return len == b.size() && strncasecmp(a.data() + at, b.data(), len) == 0;
}

// A header line naming section (the text after '[' up to the first ']').
bool IsSection(const std::string &line, const std::string &section) {
  size_t at = SkipBlanks(line, 0);
  if (at >= line.size() || line[at] != '[') return false;
  at++;
  size_t end = line.find(']', at);
  if (end == std::string::npos) end = line.size();
  return EqualNoCase(line, at, end - at, section);
}

bool IsHeader(const std::string &line) {
  size_t at = SkipBlanks(line, 0);
  return at < line.size() && line[at] == '[';
}

// "key" then optional blanks and '=' from at.
bool KeyAt(const std::string &line, size_t at, const std::string &key) {
  if (line.size() - at < key.size() || strncasecmp(line.data() + at, key.data(), key.size()) != 0) return false;
  at = SkipBlanks(line, at + key.size());
  return at < line.size() && line[at] == '=';
}

bool IsLiveKey(const std::string &line, const std::string &key) {
  size_t at = SkipBlanks(line, 0);
  return at < line.size() && line[at] != '#' && KeyAt(line, at, key);
}

bool IsCommentedKey(const std::string &line, const std::string &key) {
  size_t at = SkipBlanks(line, 0);
  if (at >= line.size() || line[at] != '#') return false;
  return KeyAt(line, SkipBlanks(line, at + 1), key);
}

bool HasText(const std::string &line) { return SkipBlanks(line, 0) < line.size(); }

std::vector<std::string> SplitLines(const char *data, size_t size) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < size) {
    const char *lf = static_cast<const char *>(memchr(data + start, '\n', size - start));
    size_t end = lf ? (size_t)(lf - data) : size;
    std::string line(data + start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

}  // namespace

int launcher_ini_kv_write(const char *path, const char *section_text, const char *key_text, const char *value_text) {
  if (!path || !*path) return 0;
  const std::string section = Printable(section_text);
  const std::string key = Printable(key_text);
  const std::string value = Printable(value_text);
  if (section.empty() || key.empty()) return 0;
  const std::string entry = key + " = " + value;
  const std::string header = "[" + section + "]";
  // A line or header that does not fit is not cut: a cut value is another value.
  if (entry.size() > 767 || header.size() > 95) return 0;

  std::vector<std::string> lines;
  int why = kAtomicFileReadOk;
  size_t size = 0;
  char *data = atomic_file_read_whole(path, kLauncherIniFileLimit, &size, &why);
  if (data) {
    lines = SplitLines(data, size);
    free(data);
  } else if (why != kAtomicFileReadMissing) {
    return 0;  // there, but unreadable: never replace it
  }

  size_t head = 0;
  while (head < lines.size() && !IsSection(lines[head], section)) head++;
  if (head < lines.size()) {
    size_t end = head + 1;
    while (end < lines.size() && !IsHeader(lines[end])) end++;
    size_t found = end;
    for (size_t i = head + 1; i < end && found == end; i++)
      if (IsLiveKey(lines[i], key)) found = i;
    for (size_t i = head + 1; i < end && found == end; i++)
      if (IsCommentedKey(lines[i], key)) found = i;
    if (found < end) {
      lines[found] = entry;
    } else {
      // After the last line with text, so blank lines that close the section stay after it.
      size_t after = head + 1;
      for (size_t i = head + 1; i < end; i++)
        if (HasText(lines[i])) after = i + 1;
      lines.insert(lines.begin() + (std::ptrdiff_t)after, entry);
    }
  } else {
    if (!lines.empty() && !lines.back().empty()) lines.emplace_back();
    lines.push_back(header);
    lines.push_back(entry);
  }

  std::string text;
  for (const std::string &line : lines) {
    text += line;
    text += '\n';
  }
  return atomic_file_write(path, text.data(), text.size(), 0666);
}

// FIXME: the binding stores are not built yet; the labels stay as
// initialisation set them.
void launcher_binds_load(LauncherModel *, const char *, const char *) {}
