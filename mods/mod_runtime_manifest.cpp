// The package manifest (manifest.toml): its value parsers, the identifier
// and digest rules, the whole-file reader and read_manifest. Manifests come
// from package authors and from peers' archives: every refusal is a false
// result with one message.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <set>

#include "host/atomic_file.h"
#include "mods/mod_runtime_internal.h"

namespace Quillfen {
namespace internal {

namespace {

// Written out by hand so that the answer does not depend on the C locale, and so that a byte above
// 127 can be passed, which isspace does not allow as a negative char.
bool s_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

bool s_digit(char c) { return c >= '0' && c <= '9'; }

// Upper-case digits are refused, so two digests that pass are equal exactly when their texts are
// equal.
bool s_lower_hex(std::string_view text, size_t length) {
  if (text.size() != length) return false;
  for (char c : text)
    if (!s_digit(c) && !(c >= 'a' && c <= 'f')) return false;
  return true;
}

}  // namespace

// ---- Identifier and digest rules

bool valid_id(std::string_view text) {
  // The empty test comes first because front() and back() need at least one character.
  if (text.empty() || text.size() > 96 || text.front() == '.' || text.back() == '.') return false;
  for (char c : text)
    if (!((c >= 'a' && c <= 'z') || s_digit(c) || c == '.' || c == '_' || c == '-')) return false;
  return true;
}

bool valid_sha256(std::string_view text) { return s_lower_hex(text, 64); }

bool valid_sha1(std::string_view text) { return s_lower_hex(text, 40); }

bool resource_is_directory(const Resource &resource) {
  return resource.format == "directory" || resource.format == "folder";
}

bool plain_component(std::string_view text) {
  if (text.empty() || text == "." || text == "..") return false;
  // The explicit length 3 keeps the NUL in the search set; without it the view would end before
  // that byte and a name holding a NUL would pass.
  return text.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

// ---- Value syntax

std::string trim(std::string_view text) {
  // The second loop stops at begin, so a text of nothing but blanks gives an empty string.
  size_t begin = 0, end = text.size();
  while (begin < end && s_space(text[begin])) begin++;
  while (end > begin && s_space(text[end - 1])) end--;
  return std::string(text.substr(begin, end - begin));
}

// Cuts the line at the first '#' outside double quotes by tracking whether the scan is inside a
// string. For example, name = "a#b" # note keeps everything up to the second '#'. An unclosed
// quote keeps the rest of the line, and parse_string can then judge the value.
std::string strip_comment(std::string_view line) {
  bool in_string = false, skip_next = false;
  for (size_t i = 0; i < line.size(); i++) {
    char c = line[i];
    if (skip_next) {
      skip_next = false;
    } else if (c == '\\' && in_string) {
      skip_next = true;
    } else if (c == '#' && !in_string) {
      return std::string(line.substr(0, i));
    } else if (c == '"') {
      in_string = !in_string;
    }
  }
  return std::string(line);
}

bool parse_string(std::string_view raw, std::string &out) {
  std::string text = trim(raw);
  out.clear();
  // The size test stops a lone quote from counting as both the opening and the closing one.
  if (text.size() < 2 || text.front() != '"' || text.back() != '"') return false;
  size_t last = text.size() - 1;  // the closing quote
  for (size_t i = 1; i < last; i++) {
    char c = text[i];
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash right before the final quote would make that quote part of the text and leave
    // the string unclosed, so "abc\" is refused.
    if (i + 1 >= last) return false;
    switch (text[++i]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      // An escape outside these five refuses the whole string instead of passing through as
      // written.
      default: return false;
    }
  }
  return true;
}

bool parse_bool(std::string_view raw, bool &out) {
  std::string text = trim(raw);
  if (text == "true") {
    out = true;
    return true;
  }
  if (text == "false") {
    out = false;
    return true;
  }
  return false;
}

bool parse_int(std::string_view raw, int64_t &out) {
  std::string text = trim(raw);
  if (text.empty()) return false;
  // strtoll reports overflow through errno and leaves it alone on success, so it has to be cleared
  // first.
  errno = 0;
  char *end = nullptr;
  long long value = strtoll(text.c_str(), &end, 10);
  // The number must fill the whole text. "12x" stops early and is refused, as is a text with a NUL
  // inside, because end is compared with the string's real length and not with the first NUL.
  if (errno == ERANGE || end != text.c_str() + text.size() || end == text.c_str()) return false;
  out = value;
  return true;
}

// Takes a bare number or one in double quotes; single quotes are refused. Despite the name, the
// number's own prefix picks the base: 0x10 gives 16, 10 gives 10 and 010 is octal and gives 8.
bool parse_hex_u32(std::string_view raw, uint32_t &out) {
  std::string text = trim(raw);
  if (text.empty()) return false;
  if (text.size() >= 2 && (text.front() == '"' || text.front() == '\'')) {
    std::string inner;
    if (text.front() == '\'' || !parse_string(text, inner)) return false;
    text = trim(inner);
  }
  // strtoull takes a sign and skips blanks; neither is an address.
  if (text.empty() || !s_digit(text.front())) return false;
  errno = 0;
  char *end = nullptr;
  unsigned long long value = strtoull(text.c_str(), &end, 0);
  // The value is read at 64 bits and compared before it is narrowed, so 0x100000000 is refused and
  // does not wrap to 0.
  if (errno == ERANGE || end == text.c_str() || end != text.c_str() + text.size() || value > 0xffffffffull)
    return false;
  out = (uint32_t)value;
  return true;
}

// Reads "address=value", for example "0x1F00=3" for address 7936 and value 3. The address is an
// offset into 128 KiB, so 0x1FFFF is the last one taken. Both halves go through locals, so a bad
// value does not leave a new address behind.
bool parse_wram_predicate(std::string_view text, uint32_t &address, uint8_t &value) {
  size_t eq = text.find('=');
  if (eq == std::string_view::npos) return false;
  uint32_t a = 0, v = 0;
  if (!parse_hex_u32(text.substr(0, eq), a) || a >= 0x20000) return false;
  if (!parse_hex_u32(text.substr(eq + 1), v) || v >= 256) return false;
  address = a;
  value = (uint8_t)v;
  return true;
}

// Reads a comma-separated list of address=value items, for example "0x7E0010=5, 0x7E0011=255" for
// two pokes. Empty items are skipped, so an empty text or a trailing comma is accepted. On failure
// out keeps the items read before the bad one.
bool parse_boot_pokes(std::string_view text, std::vector<BootPoke> &out) {
  out.clear();
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    // The last item runs to the end of the text; start then becomes size + 1, which ends the loop.
    if (comma == std::string_view::npos) comma = text.size();
    std::string item = trim(text.substr(start, comma - start));
    start = comma + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    if (eq == std::string::npos) return false;
    uint32_t address = 0, value = 0;
    if (!parse_hex_u32(std::string_view(item).substr(0, eq), address) || address >= 0x1000000) return false;
    if (!parse_hex_u32(std::string_view(item).substr(eq + 1), value) || value >= 256) return false;
    // Tested before the push, so eight pokes are accepted and a ninth refuses the whole list.
    if (out.size() >= kMaxBootPokes) return false;
    out.push_back({address, (uint8_t)value});
  }
  return true;
}

// Used for a manifest's own defaults as well as for values set later. The value is only judged,
// not rewritten, and message is touched only on a refusal.
bool validate_option_value(const Option &option, const std::string &value, std::string *message) {
  auto refuse = [&](const char *what) {
    if (message) *message = option.label + what;
    return false;
  };
  switch (option.type) {
    case OptionType::Boolean:
      return value == "true" || value == "false" ? true : refuse(" must be true or false");
    case OptionType::Choice:
      for (const Choice &c : option.choices)
        if (c.value == value) return true;
      return refuse(" has an unknown choice");
    case OptionType::Integer:
    default: {
      int64_t v = 0;
      // The step test also protects the remainder below from a division by zero, since a manifest
      // may give any integer as its step.
      if (!parse_int(value, v) || v < option.min || v > option.max || option.step <= 0)
        return refuse(" is outside its allowed range");
      // min <= v, so the difference fits an unsigned 64-bit number.
      uint64_t offset = (uint64_t)v - (uint64_t)option.min;
      // Steps count from min, not from zero. With min -5, max 10 and step 5, the value 0 has
      // offset 5 and passes, while 3 has offset 8, leaves 3 and is refused.
      if (offset % (uint64_t)option.step != 0) return refuse(" is outside its allowed range");
      return true;
    }
  }
  return false;
}

// ---- Files

bool read_file(const fs::path &path, std::vector<uint8_t> &bytes, std::string *error) {
  auto refuse = [&](const std::string &message) {
    if (error) *error = message;
    return false;
  };
  uint64_t length = 0;
  int fd = atomic_file_open_read(path.c_str(), &length, nullptr);
  if (fd < 0) return refuse("cannot open " + path.string());
  // The length is checked before the buffer is resized, so an oversized file costs no memory.
  if (length > kMaxReadFile) {
    close(fd);
    return refuse("archive is too large");
  }
  try {
    // resize can throw when memory runs out; the descriptor is closed here before the exception
    // goes on to the caller, as nothing else owns it.
    bytes.resize((size_t)length);
  } catch (...) {
    close(fd);
    throw;
  }
  // An empty file skips the read, because an empty vector's data() may be null, and succeeds with
  // no bytes.
  size_t got = length ? atomic_file_read_fd(fd, bytes.data(), (size_t)length) : 0;
  close(fd);
  // A file that yields fewer bytes than its length at opening is a failure. The buffer has already
  // been resized by then, so its content means nothing after a false result.
  if (got != length) return refuse("cannot read " + path.string());
  return true;
}

// ---- The manifest

namespace {

enum class Section { Top, Target, Feature, Option, Choice, Plugin, Resource, Variant, Patch };

// The [[plugin]] section being read. Its two keys may come in either order, so nothing can be
// attached to a feature until the section ends; any tells a section with keys from an empty one,
// which is dropped.
struct HeldPlugin {
  bool any = false;
  std::string feature;
  std::string id;
};

// Fills a Package line by line. A [[name]] header appends an empty row and makes it current, and
// the key lines after it write into the last row of that list. Lines must come in file order,
// End() must follow the last one, and message() has a meaning only after a false result. The
// package is held by reference and must outlive the reader.
class ManifestReader {
 public:
  explicit ManifestReader(Package &package) : p_(package) {}

  // False with the message when the line is refused.
  bool Line(const std::string &raw, size_t number) {
    std::string line = trim(strip_comment(raw));
    if (line.empty()) return true;
    // The length of 4 keeps the two bracket pairs from overlapping. A single-bracket header such
    // as [target] does not match and, having no '=', is refused as an invalid line.
    if (line.size() >= 4 && line.compare(0, 2, "[[") == 0 && line.compare(line.size() - 2, 2, "]]") == 0)
      return Header(trim(std::string_view(line).substr(2, line.size() - 4)));
    // Splitting at the first '=' leaves later ones in the value: boot_pokes = "0x10=1" has the key
    // boot_pokes and the value "0x10=1" with its quotes.
    size_t eq = line.find('=');
    if (eq == std::string::npos) return Refuse("invalid manifest line " + std::to_string(number));
    std::string key = trim(std::string_view(line).substr(0, eq));
    std::string value = trim(std::string_view(line).substr(eq + 1));
    if (!Key(key, value))
      return Refuse("invalid or unsupported manifest field '" + key + "' on line " + std::to_string(number));
    return true;
  }

  // The last plugin section has no header after it to store it, so without this call a plugin at
  // the end of the manifest would be lost.
  bool End() { return section_ != Section::Plugin || AddPlugin(); }

  const std::string &message() const { return message_; }

 private:
  bool Refuse(std::string message) {
    message_ = std::move(message);
    return false;
  }

  bool Header(const std::string &name) {
    // The held plugin must be stored before a new row is added. If a [[feature]] header appended
    // its row first, AddPlugin would index that feature while its id is still empty and would not
    // find it by its real id later.
    if (section_ == Section::Plugin && !AddPlugin()) return false;
    if (name == "target") {
      p_.targets.emplace_back();
      section_ = Section::Target;
    } else if (name == "feature") {
      p_.features.emplace_back();
      section_ = Section::Feature;
    } else if (name == "option") {
      p_.options.emplace_back();
      section_ = Section::Option;
    } else if (name == "option.choice") {
      // A choice belongs to the last option read. The test also guards back(), which must not be
      // called on an empty list.
      if (p_.options.empty()) return Refuse("option.choice appears before option");
      p_.options.back().choices.emplace_back();
      section_ = Section::Choice;
    } else if (name == "plugin") {
      plugin_ = HeldPlugin{};
      section_ = Section::Plugin;
    } else if (name == "resource" || name == "external_rom") {
      p_.resources.emplace_back();
      section_ = Section::Resource;
    } else if (name == "variant") {
      p_.variants.emplace_back();
      section_ = Section::Variant;
    } else if (name == "patch") {
      p_.patches.emplace_back();
      section_ = Section::Patch;
    } else {
      return Refuse("unsupported manifest section [[" + name + "]]");
    }
    return true;
  }

  // Attaches the held plugin to the feature it names, which must stand earlier in the manifest. A
  // section that gave only one of its two keys is refused too, because a missing id fails valid_id
  // and a missing feature can match only a feature with no id.
  bool AddPlugin() {
    if (!plugin_.any) return true;
    // Every feature before this section is complete: index the new ones,
    // keeping the first of each id.
    for (; indexed_ < p_.features.size(); indexed_++) feature_index_.emplace(p_.features[indexed_].id, indexed_);
    auto feature = feature_index_.find(plugin_.feature);
    if (feature == feature_index_.end() || !valid_id(plugin_.id)) return Refuse("plugin has an invalid feature or id");
    p_.features[feature->second].plugins.push_back(plugin_.id);
    plugin_ = HeldPlugin{};
    return true;
  }

  // Value kinds; each false when the value does not parse.
  bool Str(const std::string &v, std::string &out) {
    // parse_string clears its output before it reads, so parsing into scratch_ keeps the field's
    // earlier value when the text is bad.
    if (!parse_string(v, scratch_)) return false;
    out = scratch_;
    return true;
  }
  bool Int(const std::string &v, int64_t &out) { return parse_int(v, out); }
  bool Bool(const std::string &v, bool &out) { return parse_bool(v, out); }

  // Sends the key to the current section's row. A key the section does not know is refused like a
  // bad value, so a misspelt key stops the manifest instead of being ignored. A key given twice
  // keeps the later value. The back() calls are valid because Header added a row before choosing
  // the section.
  bool Key(const std::string &k, const std::string &v) {
    switch (section_) {
      case Section::Top: return TopKey(k, v);
      case Section::Target: {
        Target &t = p_.targets.back();
        if (k == "game_id") return Str(v, t.game_id);
        if (k == "rom_sha256") return Str(v, t.rom_sha256);
        return false;
      }
      case Section::Feature: {
        Feature &f = p_.features.back();
        if (k == "id") return Str(v, f.id);
        if (k == "name") return Str(v, f.name);
        if (k == "description") return Str(v, f.description);
        if (k == "group") return Str(v, f.group);
        if (k == "default_enabled") return Bool(v, f.default_enabled);
        if (k == "presentation_only") return Bool(v, f.presentation_only);
        return false;
      }
      case Section::Option: return OptionKey(p_.options.back(), k, v);
      case Section::Choice: {
        Choice &c = p_.options.back().choices.back();
        if (k == "value") return Str(v, c.value);
        if (k == "label") return Str(v, c.label);
        return false;
      }
      case Section::Plugin:
        // The assignment is also the result: it marks the section as used and returns true. A
        // known key with a bad value falls through to the false below.
        if (k == "feature" && Str(v, plugin_.feature)) return plugin_.any = true;
        if (k == "id" && Str(v, plugin_.id)) return plugin_.any = true;
        return false;
      case Section::Resource: return ResourceKey(p_.resources.back(), k, v);
      case Section::Variant: return VariantKey(p_.variants.back(), k, v);
      case Section::Patch: {
        PatchRow &r = p_.patches.back();
        if (k == "feature") return Str(v, r.feature);
        if (k == "id") return Str(v, r.id);
        if (k == "file") return Str(v, r.file);
        if (k == "target_sha256") return Str(v, r.target_sha256);
        return false;
      }
    }
    return false;
  }

  // Package fields are accepted only before the first [[section]], since no header leads back to
  // Top.
  bool TopKey(const std::string &k, const std::string &v) {
    if (k == "format_version") {
      int64_t n = 0;
      // A manifest that leaves the key out keeps version 0, which s_check_package refuses.
      if (!Int(v, n) || n != 1) return false;
      p_.format_version = 1;
      return true;
    }
    if (k == "id") return Str(v, p_.id);
    // The version names the package's folder, so it must stay one name.
    if (k == "version") return Str(v, p_.version) && (p_.version.empty() || plain_component(p_.version));
    if (k == "name") return Str(v, p_.name);
    if (k == "author") return Str(v, p_.author);
    if (k == "description") return Str(v, p_.description);
    if (k == "license") return Str(v, p_.license);
    // Only this one value is accepted, and it is not stored. The next key has to be a well-formed
    // string, whose content is dropped.
    if (k == "resolver") return parse_string(v, scratch_) && scratch_ == "declarative";
    if (k == "save_compatibility") return parse_string(v, scratch_);
    return false;
  }

  bool OptionKey(Option &o, const std::string &k, const std::string &v) {
    if (k == "feature") return Str(v, o.feature);
    if (k == "id") return Str(v, o.id);
    if (k == "label") return Str(v, o.label);
    if (k == "description") return Str(v, o.description);
    if (k == "group") return Str(v, o.group);
    if (k == "type") {
      if (!parse_string(v, scratch_)) return false;
      if (scratch_ == "boolean") o.type = OptionType::Boolean;
      else if (scratch_ == "choice") o.type = OptionType::Choice;
      else if (scratch_ == "integer") o.type = OptionType::Integer;
      else return false;
      return true;
    }
    // The default may be a quoted string, a bare true or false, or a bare integer, and is kept as
    // text in each case. A bare 007 becomes "7" while a quoted "007" stays as written. Whether it
    // suits the option is checked in s_check_package, because type, min, max or choices may come
    // on later lines.
    if (k == "default") {
      bool b = false;
      int64_t n = 0;
      if (parse_string(v, scratch_)) o.default_value = scratch_;
      else if (parse_bool(v, b)) o.default_value = b ? "true" : "false";
      else if (parse_int(v, n)) o.default_value = std::to_string(n);
      else return false;
      return true;
    }
    if (k == "min") return Int(v, o.min);
    if (k == "max") return Int(v, o.max);
    if (k == "step") return Int(v, o.step);
    return false;
  }

  bool ResourceKey(Resource &r, const std::string &k, const std::string &v) {
    if (k == "feature") return Str(v, r.feature);
    if (k == "id") return Str(v, r.id);
    if (k == "label") return Str(v, r.label);
    if (k == "description") return Str(v, r.description);
    if (k == "format") return Str(v, r.format);
    if (k == "identity") return Str(v, r.identity);
    if (k == "normalized_sha1") return Str(v, r.normalized_sha1);
    if (k == "sha256") return Str(v, r.sha256);
    if (k == "normalized_sha256") return Str(v, r.normalized_sha256);
    if (k == "shared_key") return Str(v, r.shared_key);
    if (k == "file_patterns") return Str(v, r.file_patterns);
    if (k == "file_description") return Str(v, r.file_description);
    // A size written as 0 is refused; leaving the key out is the way to have no size comparison.
    if (k == "size") return Int(v, r.size) && r.size > 0;
    if (k == "required") return Bool(v, r.required);
    return false;
  }

  bool VariantKey(VariantRow &r, const std::string &k, const std::string &v) {
    if (k == "feature") return Str(v, r.feature);
    if (k == "id") return Str(v, r.id);
    if (k == "display_name") return Str(v, r.display_name);
    if (k == "module") return Str(v, r.module);
    // The save namespace names a folder of save data.
    if (k == "save_namespace")
      return Str(v, r.save_namespace) && (r.save_namespace.empty() || plain_component(r.save_namespace));
    if (k == "selector_group") return Str(v, r.selector_group);
    if (k == "selector_order") return Int(v, r.selector_order);
    // The flag is set only after the whole predicate has parsed, because address 0 with value 0 is
    // a valid predicate and cannot stand for "not given".
    if (k == "selector_wram") {
      if (!parse_string(v, scratch_) ||
          !parse_wram_predicate(scratch_, r.selector_wram_address, r.selector_wram_value))
        return false;
      r.selector_wram_set = true;
      return true;
    }
    if (k == "source_rom") return Str(v, r.source_rom);
    if (k == "patch") return Str(v, r.patch);
    if (k == "boot_pokes") return parse_string(v, scratch_) && parse_boot_pokes(scratch_, r.boot_pokes);
    if (k == "boot_entry") {
      uint32_t entry = 0;
      if (!parse_hex_u32(v, entry) || entry > 0xffffff) return false;
      r.boot_entry = entry;
      return true;
    }
    return false;
  }

  Package &p_;
  Section section_ = Section::Top;
  HeldPlugin plugin_;
  std::map<std::string, size_t> feature_index_;  // id -> first feature with it
  // How many features are already in feature_index_. Each feature is indexed once, however many
  // plugins follow it.
  size_t indexed_ = 0;
  std::string scratch_;
  std::string message_;
};

// Refuses ".." anywhere in the text, even inside a longer name such as "a..b", so no path
// component can climb out of the package folder. The colon test keeps out drive prefixes.
bool s_patch_file_ok(const std::string &file) {
  return !file.empty() && file.find("..") == std::string::npos && file.front() != '/' && file.front() != '\\' &&
         file.find(':') == std::string::npos && file.find('\0') == std::string::npos;
}

// The whole-package checks, in order; the first failure's message. Rows
// are looked up in sets, so a manifest of many rows costs no more than
// reading it.
bool s_check_package(Package &p, std::string &message) {
  auto refuse = [&](std::string text) {
    message = std::move(text);
    return false;
  };
  using Key = std::pair<std::string, std::string>;  // (feature id, row id)
  // The version needs only the empty test here, because TopKey has already refused one that is not
  // a plain folder name.
  if (p.format_version != 1 || !valid_id(p.id) || p.version.empty() || p.name.empty() || p.targets.empty() ||
      p.features.empty())
    return refuse("manifest is missing required package fields");
  for (const Target &t : p.targets)
    if (t.game_id.empty() || !valid_sha256(t.rom_sha256)) return refuse("manifest has an invalid target");
  // Holds the ids accepted so far. It must be complete before the rows below are checked, since
  // each option, resource, patch and variant has to name one of these features.
  std::set<std::string> features;
  for (const Feature &f : p.features)
    if (!valid_id(f.id) || f.name.empty() || !features.insert(f.id).second)
      return refuse("manifest has an invalid or duplicate feature");
  // Keyed by feature and id, so two features may each have an option with the same id, but one
  // feature may not repeat it. Resources and patches follow the same rule.
  std::set<Key> options;
  for (const Option &o : p.options) {
    if (!features.count(o.feature) || !valid_id(o.id) || o.label.empty() || !options.insert({o.feature, o.id}).second)
      return refuse("manifest has an invalid option");
    std::string value_message;
    // An option without a default still holds "false". That suits a boolean, but an integer option
    // is refused, and a choice option passes only when one of its choices has the value "false".
    if (!validate_option_value(o, o.default_value, &value_message)) return refuse(value_message);
    if (o.type == OptionType::Choice) {
      bool ok = !o.choices.empty();
      for (const Choice &c : o.choices) ok = ok && !c.value.empty() && !c.label.empty();
      if (!ok) return refuse("choice option has no valid choices");
    }
  }
  std::set<Key> resources;
  for (Resource &r : p.resources) {
    if ((!r.shared_key.empty() && !valid_id(r.shared_key)) ||
        (!r.normalized_sha256.empty() && !valid_sha256(r.normalized_sha256)))
      return refuse("manifest has an invalid shared resource key or sha256");
    if (!features.count(r.feature) || !valid_id(r.id) || r.label.empty() ||
        !resources.insert({r.feature, r.id}).second)
      return refuse("manifest has an invalid resource");
    if (!r.normalized_sha1.empty() && !valid_sha1(r.normalized_sha1))
      return refuse("manifest has an invalid resource sha1");
    if (!r.sha256.empty() && !valid_sha256(r.sha256)) return refuse("manifest has an invalid resource sha256");
    // Must run before the general defaults below, which fill only empty fields; in the other order
    // an n64 resource would end up with the pattern "*". Texts the manifest gave are kept in both
    // steps.
    if (r.format == "n64") {
      if (r.file_patterns.empty()) r.file_patterns = "*.z64,*.v64,*.n64";
      if (r.file_description.empty()) r.file_description = "Nintendo 64 ROM";
    }
    // A folder has no file patterns to choose by, so its two texts stay as the manifest gave them.
    if (!resource_is_directory(r)) {
      if (r.file_patterns.empty()) r.file_patterns = "*";
      if (r.file_description.empty()) r.file_description = "Owner resource";
    }
  }
  std::set<Key> patches;
  for (const PatchRow &r : p.patches) {
    if (!s_patch_file_ok(r.file) || !features.count(r.feature) || !valid_id(r.id) ||
        !patches.insert({r.feature, r.id}).second)
      return refuse("manifest has an invalid patch");
    if (!r.target_sha256.empty() && !valid_sha256(r.target_sha256))
      return refuse("manifest has an invalid patch target_sha256");
  }
  // Variant ids are unique across the whole package, not per feature. Variants are checked last
  // because they refer to the resource and patch sets built above.
  std::set<std::string> variants;
  for (VariantRow &r : p.variants) {
    if (!features.count(r.feature) || !valid_id(r.id) || r.module.empty() || !variants.insert(r.id).second)
      return refuse("manifest has an invalid or duplicate variant");
    if (r.display_name.empty()) r.display_name = r.id;
    if (r.save_namespace.empty()) r.save_namespace = r.id;
    // The lookup uses the variant's own feature, so a resource declared by another feature does
    // not count even when its id matches.
    if (!r.source_rom.empty() && !resources.count({r.feature, r.source_rom}))
      return refuse("variant '" + r.id + "' names a source_rom that is not an external_rom of its feature");
    if (!r.patch.empty() && !patches.count({r.feature, r.patch}))
      return refuse("variant '" + r.id + "' names a patch that is not declared by its feature");
  }
  return true;
}

}  // namespace

// The reader's own message is dropped, so a manifest that is absent, too large or cut short gives
// the same "cannot open manifest" text. The byte buffer may go away on return because the package
// keeps its own strings.
bool read_manifest(const fs::path &path, Package &package, std::string *error) {
  std::vector<uint8_t> bytes;
  std::string ignored;
  if (!read_file(path, bytes, &ignored)) {
    if (error) *error = "cannot open manifest: " + path.string();
    return false;
  }
  return read_manifest_text(std::string_view(reinterpret_cast<const char *>(bytes.data()), bytes.size()), package,
                            error);
}

// Works in two passes: the reader checks each line's syntax and fills the rows, then
// s_check_package checks how the rows fit together and fills in defaults.
bool read_manifest_text(std::string_view text, Package &package, std::string *error) {
  ManifestReader reader(package);
  std::string message;
  bool ok = true;
  size_t number = 0;
  // Splits at '\n' and counts from 1, blank and comment lines included, so the numbers match a
  // text editor's. A '\r' before the '\n' is trimmed away in Line, and a final newline does not
  // add an empty line.
  for (size_t start = 0; ok && start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    ok = reader.Line(std::string(text.substr(start, end - start)), ++number);
    start = end + 1;
  }
  // Must come before the package check, so that a plugin section at the end is stored or refused
  // first.
  if (ok) ok = reader.End();
  if (!ok) message = reader.message();
  if (ok) ok = s_check_package(package, message);
  if (!ok && error) *error = message;
  return ok;
}

}  // namespace internal
}  // namespace Quillfen
