/*
 * Moves binding files between disk and a list of lines, and gives their parsers small helpers for
 * trimming, section headers, key names and integers. Reading loads the whole file and then splits
 * it; writing joins the lines and hands the text to the replace function, which first tests that
 * any existing file can be read. No state is kept between calls.
 */
#include "launcher/binds_text.h"

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "host/atomic_file.h"
#include "launcher/launcher_binds.h"
#include "launcher/launcher_platform_sdl3.h"

std::vector<std::string> rui_binds_split_lines(const char *data, size_t size) {
  std::vector<std::string> lines;
  size_t start = 0;
  // A final line feed adds no empty line, but blank lines inside are kept: "a\r\n\nb" gives "a",
  // "" and "b".
  while (start < size) {
    const char *lf = static_cast<const char *>(memchr(data + start, '\n', size - start));
    const size_t end = lf ? (size_t)(lf - data) : size;
    std::string line(data + start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(std::move(line));
    start = end + 1;
  }
  return lines;
}

int rui_binds_read_lines(const char *path, std::vector<std::string> *lines) {
  // Cleared first, so a failed read leaves an empty list and not the old lines.
  lines->clear();
  if (!path || !*path) return kAtomicFileReadMissing;
  int why = kAtomicFileReadOk;
  size_t size = 0;
  char *data = atomic_file_read_whole(path, kLauncherIniFileLimit, &size, &why);
  // A null result never goes out as success, or an empty list would pass for an empty file.
  if (!data) return why == kAtomicFileReadOk ? kAtomicFileReadFailed : why;
  *lines = rui_binds_split_lines(data, size);
  free(data);
  return kAtomicFileReadOk;
}

int rui_binds_replace(const char *path, const std::string &text) {
  if (!path || !*path) return 0;
  int why = kAtomicFileReadOk;
  size_t size = 0;
  // Read only as a test; the content is dropped. A missing file passes, so the first save can
  // create it.
  char *data = atomic_file_read_whole(path, kLauncherIniFileLimit, &size, &why);
  if (!data && why != kAtomicFileReadMissing) return 0;  // there but not read whole: never replaced
  free(data);
  return atomic_file_write(path, text.data(), text.size(), 0666);
}

int rui_binds_write_lines(const char *path, const std::vector<std::string> &lines) {
  std::string text;
  // Lines that were read with "\r\n" go back with a bare "\n".
  for (const std::string &line : lines) {
    text += line;
    text += '\n';
  }
  return rui_binds_replace(path, text);
}

std::string rui_binds_trim_blanks(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && (s[a] == ' ' || s[a] == '\t')) a++;
  while (b > a && (s[b - 1] == ' ' || s[b - 1] == '\t')) b--;
  return s.substr(a, b - a);
}

// The casts matter: isspace is undefined for a negative char, which bytes above 127 can be.
std::string rui_binds_trim(const std::string &s) {
  size_t a = 0, b = s.size();
  while (a < b && isspace((unsigned char)s[a])) a++;
  while (b > a && isspace((unsigned char)s[b - 1])) b--;
  return s.substr(a, b - a);
}

std::string rui_binds_lower(std::string s) {
  for (char &c : s) c = (char)tolower((unsigned char)c);
  return s;
}

// Blanks inside the brackets stay in the name, and *name is untouched when the result is false.
bool rui_binds_section(const std::string &trimmed, std::string *name) {
  if (trimmed.empty() || trimmed[0] != '[') return false;
  const size_t close = trimmed.find(']');
  *name = trimmed.substr(1, close == std::string::npos ? std::string::npos : close - 1);
  return true;
}

std::string rui_binds_scancode_name(int code) {
  const char *name = code > 0 ? launcher_platform_scancode_name(code) : "";
  return *name ? name : "None";
}

bool rui_binds_parse_int(const std::string &text, int *out) {
  // The length cap keeps the number well inside long long; it also refuses 13 characters of padded
  // zeros.
  if (text.empty() || text.size() > 12 || text.find('\0') != std::string::npos) return false;
  size_t at = text[0] == '-' || text[0] == '+' ? 1 : 0;
  if (at == text.size()) return false;
  for (size_t i = at; i < text.size(); i++)
    if (!isdigit((unsigned char)text[i])) return false;
  errno = 0;
  const long long v = strtoll(text.c_str(), nullptr, 10);
  // 2147483648 passes the digit check and is refused here.
  if (errno || v < INT_MIN || v > INT_MAX) return false;
  *out = (int)v;
  return true;
}
