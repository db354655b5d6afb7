// The launcher's INI key writer over config.ini from outside. The input is
// "section|key|value" (each cut at its first NUL), the marker "\n==file==\n",
// then the file. After a write:
//   - every other line of the file is written as it was read (the CRs
//     before its LF dropped): one line replaced, one inserted, lines that
//     set the key again dropped, or the section appended (after a blank line
//     when the file did not end with one);
//   - the names are ones the reader finds again (lines read as the desktop
//     host reads them): the sections of that name hold the key once, as
//     exactly "key = value" with the control characters dropped, and
//     writing it again gives the same bytes.
// A refused write (a name the reader would not find, a line too long, a
// file it cannot read) leaves the file as it was.
#include <strings.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/fuzz_common.h"
#include "launcher/launcher_binds.h"

namespace {

using Lines = std::vector<std::string>;

std::string CString(const fuzz::Bytes &b) {
  std::string s(b.begin(), b.end());
  return s.substr(0, strnlen(s.c_str(), s.size()));
}

std::string Printable(const std::string &s) {
  std::string out;
  for (char c : s)
    if ((unsigned char)c >= 0x20 && c != 0x7f) out += c;
  return out;
}

// The lines as the writer reads them (the CRs before each LF dropped), or as
// it wrote them (raw).
Lines Split(const std::string &text, bool raw = false) {
  Lines lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    while (!raw && !line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    start = end + 1;
  }
  return lines;
}

// A line as the desktop host's reader takes it: up to a NUL or the first
// '#', without blanks, tabs and carriage returns around it.
std::string Taken(const std::string &line) {
  std::string t = line.substr(0, std::min(line.find('#'), line.find('\0')));
  const size_t first = t.find_first_not_of(" \t");
  if (first == std::string::npos) return "";
  t = t.substr(first);
  while (!t.empty() && (t.back() == ' ' || t.back() == '\t' || t.back() == '\r')) t.pop_back();
  return t;
}

bool SameName(const std::string &a, const std::string &b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// A header names a section only in the form "[name]".
bool Names(const std::string &line, const std::string &section) {
  const std::string t = Taken(line);
  return t.size() >= 2 && t[0] == '[' && t.back() == ']' && !section.empty() &&
         SameName(t.substr(1, t.size() - 2), section);
}

bool Header(const std::string &line) {
  const std::string t = Taken(line);
  return !t.empty() && t[0] == '[';
}

// The key before the first '=', without the blanks before it.
bool LiveKey(const std::string &line, const std::string &key) {
  const std::string t = Taken(line);
  const size_t eq = t.find('=');
  if (t.empty() || t[0] == '[' || eq == std::string::npos) return false;
  std::string k = t.substr(0, eq);
  while (!k.empty() && (k.back() == ' ' || k.back() == '\t')) k.pop_back();
  return SameName(k, key);
}

// The live key line of the sections of that name the reader takes (the
// last one), or null; their number in *count.
const std::string *Lookup(const Lines &lines, const std::string &section, const std::string &key, int *count) {
  const std::string *last = nullptr;
  bool inside = false;
  *count = 0;
  for (const std::string &line : lines) {
    if (Header(line)) {
      inside = Names(line, section);
    } else if (inside && LiveKey(line, key)) {
      last = &line;
      ++*count;
    }
  }
  return last;
}

// Lines without the live copies of key in the sections named section.
Lines WithoutKey(const Lines &lines, const std::string &section, const std::string &key) {
  Lines kept;
  bool inside = false;
  for (const std::string &line : lines) {
    if (Header(line))
      inside = Names(line, section);
    else if (inside && LiveKey(line, key))
      continue;
    kept.push_back(line);
  }
  return kept;
}

// out is in with the section's copies of the key replaced by entry (which
// may take the place of a commented-out copy), or the section appended.
bool KeptAllOtherLines(const Lines &in, const Lines &out, const std::string &section, const std::string &key,
                       const std::string &header, const std::string &entry) {
  bool had_section = false;
  for (const std::string &line : in) had_section = had_section || Names(line, section);
  if (!had_section) {
    Lines want = in;
    if (!want.empty() && !want.back().empty()) want.emplace_back();
    want.push_back(header);
    want.push_back(entry);
    return out == want;
  }
  const Lines a = WithoutKey(in, section, key), b = WithoutKey(out, section, key);
  if (b == a) return true;
  if (b.size() + 1 != a.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    Lines rest = a;
    rest.erase(rest.begin() + (std::ptrdiff_t)i);
    if (rest == b) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_launcher_ini");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Bytes head, file, section_b, rest, key_b, value_b;
  bool found;
  fuzz::SplitOn(data, size, "\n==file==\n", &head, &file, &found);
  fuzz::SplitOn(head.data(), head.size(), "|", &section_b, &rest, &found);
  fuzz::SplitOn(rest.data(), rest.size(), "|", &key_b, &value_b, &found);
  const std::string section = CString(section_b), key = CString(key_b), value = CString(value_b);

  FUZZ_CHECK(fuzz::WriteFile("config.ini", file), "cannot write config.ini");
  const std::string before(file.begin(), file.end());
  if (!launcher_ini_kv_write("config.ini", section.c_str(), key.c_str(), value.c_str())) {
    fuzz::Bytes now = fuzz::ReadFile("config.ini");
    FUZZ_CHECK(now == file, "a refused write changed the file: %s", fuzz::FirstDiff(now, file).c_str());
    return 0;
  }
  const std::string s = Printable(section), k = Printable(key), v = Printable(value);
  const std::string entry = k + " = " + v, header = "[" + s + "]";
  fuzz::Bytes after_b = fuzz::ReadFile("config.ini");
  const std::string after(after_b.begin(), after_b.end());
  FUZZ_CHECK(!after.empty() && after.back() == '\n', "the file does not end with a line feed");
  const Lines out = Split(after, true);

  FUZZ_CHECK(KeptAllOtherLines(Split(before), out, s, k, header, entry), "other lines changed writing [%s] %s:\n%s",
             s.c_str(), k.c_str(), after.c_str());
  // An accepted name is one the reader finds again: the sections of that
  // name hold the key once, exactly the entry, and a second write gives the
  // same bytes.
  int copies = 0;
  const std::string *line = Lookup(out, s, k, &copies);
  FUZZ_CHECK(line && *line == entry && copies == 1, "[%s] %s reads back as '%s' (%d copies), not '%s'", s.c_str(),
             k.c_str(), line ? line->c_str() : "(none)", copies, entry.c_str());
  FUZZ_CHECK(launcher_ini_kv_write("config.ini", section.c_str(), key.c_str(), value.c_str()) == 1,
             "the second write failed");
  fuzz::Bytes again_b = fuzz::ReadFile("config.ini");
  FUZZ_CHECK(again_b == after_b, "writing the same key twice differs: %s", fuzz::FirstDiff(again_b, after_b).c_str());
  return 0;
}
