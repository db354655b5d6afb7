// Netplay mod sets: the local selection as a short text that the host
// publishes, the guest's comparison with a reason code, the adoption of the
// host's selection, and the queries and temporary changes around them.
// The host's text comes from a peer: it is only read, never trusted to name
// anything but installed packages, features and options.
#include <algorithm>

#include "mods/mod_runtime_internal.h"

namespace Quillfen {
namespace internal {

namespace {

// Both limits count bytes. A local text of 4096 bytes or more is refused for comparison, so 4095
// is the longest that s_check compares. A message passed on by s_adopt is cut to 95 characters,
// one less than kAdoptMessage.
enum : size_t { kMaxLocalSet = 4096, kAdoptMessage = 96 };

// The carriage return counts as a blank, so a line ending in "\r\n" does not leave a stray "\r" on
// its last option value.
bool s_word_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }


}  // namespace

std::vector<ModsetLine> parse_modset(std::string_view text) {
  std::vector<ModsetLine> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    // A last line without a newline runs to the end of the text; start then moves past the size
    // and ends the loop.
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.empty() || line == "(none)") continue;
    size_t at = line.find('@');
    // The slash is searched only behind the "@". A missing "@" passes its npos on to slash, so the
    // one test below rejects both kinds of malformed line.
    size_t slash = at == std::string_view::npos ? at : line.find('/', at + 1);
    if (slash == std::string_view::npos) continue;
    ModsetLine out;
    out.package = line.substr(0, at);
    out.version = line.substr(at + 1, slash - at - 1);
    std::string_view rest = line.substr(slash + 1);
    size_t blank = rest.find(' ');
    // Without a blank the count is npos, and the whole rest becomes the feature id.
    out.feature = rest.substr(0, blank);
    std::string_view words = blank == std::string_view::npos ? std::string_view() : rest.substr(blank + 1);
    for (size_t i = 0; i < words.size();) {
      while (i < words.size() && s_word_space(words[i])) i++;
      size_t word_end = i;
      while (word_end < words.size() && !s_word_space(words[word_end])) word_end++;
      std::string_view word = words.substr(i, word_end - i);
      // Trailing blanks produce one empty word with i already at the end; it has no "=" and is
      // dropped.
      i = word_end;
      size_t eq = word.find('=');
      if (eq == std::string_view::npos) continue;
      // Only the first "=" splits, so "x=a=b" yields the id x and the value "a=b".
      out.options.emplace_back(std::string(word.substr(0, eq)), std::string(word.substr(eq + 1)));
    }
    lines.push_back(std::move(out));
  }
  return lines;
}

// Selects the features that count for agreement between peers: switched on, not exempt and not in
// the coverage package. The pointers lead into the package passed in and must not outlive it.
std::vector<const Feature *> compared_features(const Package &package) {
  std::vector<const Feature *> out;
  for (const Feature &feature : package.features) {
    // Read for every feature: the coverage package's state still reaches the coverage capture.
    bool on = feature_effective_state(package, feature);
    if (coverage_package(package) || !on || feature_exempt(package, feature)) continue;
    out.push_back(&feature);
  }
  return out;
}

// Peers compare this text byte by byte, so equal selections must give equal text. Any change to
// the format or the order makes two builds disagree. An uninitialized runtime and a selection
// without compared features both answer "(none)", which parse_modset skips.
std::string modset_text() {
  if (!state().initialized) return "(none)\n";
  std::string text;
  for (const Package *package : selection_packages()) {
    for (const Feature *feature : compared_features(*package)) {
      text += package->id + "@" + package_selection(*package).version + "/" + feature->id;
      std::vector<const Option *> options;
      for (const Option &option : package->options)
        if (option.feature == feature->id) options.push_back(&option);
      // Sorting by id makes the line independent of the order in which the package declares its
      // options.
      std::sort(options.begin(), options.end(), [](const Option *a, const Option *b) { return a->id < b->id; });
      for (const Option *option : options) text += " " + option->id + "=" + option_value(*package, *feature, *option);
      text += "\n";
    }
  }
  return text.empty() ? "(none)\n" : text;
}

namespace {

// Answers 0 for equal sets, 1 for a package that is not installed, 2 for a missing version, 3 for
// any other difference or a null text, and 4 for a local text that is too large. The first
// obstacle found ends the walk and supplies the message.
int s_check(const char *host_text, std::string &message) {
  message.clear();
  if (!host_text) {
    message = "no set supplied";
    return 3;
  }
  std::string local = modset_text();
  if (local.size() >= kMaxLocalSet) {
    message = "local mod set too large to compare";
    return 4;
  }
  // The order of lines matters too: the same features listed in another order do not match here
  // and end with code 3 at best.
  if (local == std::string_view(host_text)) return 0;
  // The walk only looks for the reason. It holds the host's lines against what is installed, not
  // against what is selected locally.
  for (const ModsetLine &line : parse_modset(host_text)) {
    auto versions = state().catalog.find(line.package);
    if (versions == state().catalog.end() || versions->second.empty()) {
      message = "missing mod: " + line.package;
      return 1;
    }
    // The package is known in some version by now, so a null here means that only the requested
    // version is absent.
    const Package *package = installed_package(line.package, line.version);
    if (!package) {
      message = line.package + " needs version " + line.version;
      return 2;
    }
    if (!find_feature(*package, line.feature)) {
      message = line.package + " has no feature " + line.feature;
      return 3;
    }
    for (const auto &[id, value] : line.options) {
      const Option *option = find_option(*package, line.feature, id);
      if (!option) {
        message = line.package + " has no option " + id;
        return 3;
      }
      if (!validate_option_value(*option, value, nullptr)) {
        message = id + "=" + value + " not available here";
        return 3;
      }
    }
  }
  // Everything the parsed lines name is available, so the difference lies in the selection itself,
  // for instance an extra feature switched on locally.
  message = "your selection differs; match the host's";
  return 3;
}

// Goes on only when s_check answers 3; codes 0, 1, 2 and 4 return at once with the selection
// untouched. After that it switches the comparable features off, replays the host's lines and
// saves.
int s_adopt(const char *host_text, std::string &message) {
  if (!host_text) {
    message = "no set supplied";
    return 3;
  }
  int code = s_check(host_text, message);
  if (message.size() > kAdoptMessage - 1) message.resize(kAdoptMessage - 1);
  if (code != 3) return code;
  Runtime &rt = state();
  // Nothing to change, and no mods root to save into.
  if (!rt.initialized) {
    message = "mod runtime is not initialized";
    return 3;
  }
  // Every feature that could be part of a mod-set text goes off first.
  std::vector<std::pair<std::string, std::string>> off;
  // The ids are collected as copies before anything is switched, because provider_feature_enable
  // changes the selections this walk reads.
  for (const Package *package : selection_packages()) {
    if (coverage_package(*package)) continue;
    for (const Feature &feature : package->features)
      if (!feature_exempt(*package, feature)) off.emplace_back(package->id, feature.id);
  }
  for (const auto &[package, feature] : off) provider_feature_enable(nullptr, package.c_str(), feature.c_str(), 0);

  for (const ModsetLine &line : parse_modset(host_text)) {
    // The version must be set first: the provider calls below look up the feature and its options
    // in the selected package. The test keeps an unknown package from gaining an entry through
    // operator[].
    if (installed_package(line.package, line.version)) rt.selections[line.package].version = line.version;
    if (!provider_feature_enable(nullptr, line.package.c_str(), line.feature.c_str(), 1)) {
      message = "could not enable " + line.package + "/" + line.feature;
      return 3;
    }
    for (const auto &[id, value] : line.options) {
      if (!provider_feature_set_option(nullptr, line.package.c_str(), line.feature.c_str(), id.c_str(),
                                       value.c_str())) {
        message = "could not set " + id + "=" + value;
        return 3;
      }
    }
  }
  // Saving comes after the last line, so a feature or option that was refused returns before this
  // point.
  if (!save_state(rt)) {
    message = rt.last_error.empty() ? "could not save the adopted settings" : rt.last_error;
    return 3;
  }
  // Removes the "your selection differs" text that s_check left behind, which would otherwise
  // accompany the success code.
  message.clear();
  return 0;
}

}  // namespace

}  // namespace internal
}  // namespace Quillfen

using namespace Quillfen::internal;

namespace {

// Runs a comparison or adoption. An exception is no agreement: it answers
// code 4 with the boundary's text.
template <class F>
int s_modset_entry(const char *entry, char *message, int32_t size, F &&body) {
  std::string text;
  // The bodies answer 0 to 4, so the fallback -1 can only come from the boundary.
  int code = mod_boundary(entry, -1, [&] { return body(text); });
  if (code < 0) {
    copy_text(message, size, state().last_error);
    return 4;
  }
  copy_text(message, size, text);
  return code;
}

}  // namespace

// Returns the length of the whole text, not of the copied part, so a caller can compare it with
// size to notice a cut.
int snes_mod_runtime_effective_set_c(char *out, int32_t size) {
  copy_text(out, size, "");
  return mod_boundary("snes_mod_runtime_effective_set_c", 0, [&] {
    std::string text = modset_text();
    copy_text(out, size, text);
    return (int)text.size();
  });
}

int snes_mod_runtime_check_set_c(const char *host_text, char *message, int32_t size) {
  copy_text(message, size, "");
  return s_modset_entry("snes_mod_runtime_check_set_c", message, size,
                        [&](std::string &text) { return s_check(host_text, text); });
}

int snes_mod_runtime_adopt_set_c(const char *host_text, char *message, int32_t size) {
  copy_text(message, size, "");
  return s_modset_entry("snes_mod_runtime_adopt_set_c", message, size,
                        [&](std::string &text) { return s_adopt(host_text, text); });
}

// Answers -1 for an unknown package, 0 when the package is present without the requested version,
// and 1 when that version is present or none was requested.
int snes_mod_runtime_have_package_c(const char *package_id, const char *version, char *name, int32_t size) {
  copy_text(name, size, "");
  return mod_boundary("snes_mod_runtime_have_package_c", 0, [&] {
    if (!package_id) return -1;
    auto versions = state().catalog.find(package_id);
    if (versions == state().catalog.end() || versions->second.empty()) return -1;
    // The name comes from the first version in catalogue order, whichever version was asked for,
    // and falls back to the id.
    const Package &first = versions->second.begin()->second;
    copy_text(name, size, first.name.empty() ? std::string(package_id) : first.name);
    if (!version || !*version) return 1;
    return versions->second.count(version) ? 1 : 0;
  });
}

// Counts features, not files: a feature lacking three required files adds one. Features that are
// switched off count as well. The return value stays complete even when the list of ids had to be
// shortened.
int snes_mod_runtime_missing_files_c(const char *package_id, char *out, uint32_t size) {
  const int64_t capacity = size;
  copy_text(out, capacity, "");
  return mod_boundary("snes_mod_runtime_missing_files_c", 0, [&] {
    if (!package_id) return 0;
    const Package *package = selected_package(package_id);
    if (!package || package->features.empty() || package->resources.empty()) return 0;
    int count = 0;
    std::string list;
    for (const Feature &feature : package->features) {
      for (const Resource &resource : package->resources) {
        if (resource.feature != feature.id || !resource.required) continue;
        if (validate_resource_file(resource, resource_path(*package, feature, resource), nullptr)) continue;
        count++;
        // An id that does not fit is counted but left out; a shorter one may still fit.
        size_t separator = list.empty() ? 0 : 1;
        // The last 1 reserves the terminator. With a capacity of 8 and "ab" in the list, "wxyz"
        // needs 2+1+4+1=8 and fits, while a five-letter id does not.
        if ((int64_t)(list.size() + separator + feature.id.size() + 1) <= capacity) {
          if (separator) list += ",";
          list += feature.id;
        }
        break;
      }
    }
    copy_text(out, capacity, list);
    return count;
  });
}

// A repeated call keeps the first snapshot and still answers 1. Nothing counts the nesting, so a
// single end call restores the state from before the first begin.
int snes_mod_runtime_begin_temporary_c(void) {
  return mod_boundary("snes_mod_runtime_begin_temporary_c", 0, [] {
    Runtime &rt = state();
    if (!rt.initialized) return 0;
    if (!rt.temporary) {
      rt.saved_selections = rt.selections;
      rt.temporary = true;
    }
    return 1;
  });
}

// Does nothing unless a temporary change is open. The file paths have to be carried over before
// the saved selections are moved back, and validation runs last so that it judges the restored
// state.
void snes_mod_runtime_end_temporary_c(void) {
  mod_boundary_void("snes_mod_runtime_end_temporary_c", [] {
    Runtime &rt = state();
    if (!rt.temporary) return;
    // Owner files chosen during the change outlive it.
    for (const auto &[package, selection] : rt.selections)
      for (const auto &[feature, chosen] : selection.features)
        rt.saved_selections[package].features[feature].resource_paths = chosen.resource_paths;
    rt.selections = std::move(rt.saved_selections);
    // A moved-from container has no specified content, so it is emptied explicitly.
    rt.saved_selections.clear();
    rt.temporary = false;
    rt.plan = Validation{};
    rt.cosmetic_allow.clear();
    refresh_validation();
  });
}
