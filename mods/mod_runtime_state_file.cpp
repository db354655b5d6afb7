// The selection state file, state.toml in the mods root: the manifest's line
// syntax with sections of its own. Only the runtime writes it; a reader
// skips whatever it does not understand. A runtime started for a ROM by its
// digest keeps each ROM's selection apart: a [[rom]] header with its sha256
// line starts the blocks of that ROM, and only the blocks of the ROM the
// runtime runs for are applied (the others are kept and written back).
#include <cerrno>
#include <cstring>

#include "host/atomic_file.h"
#include "mods/mod_runtime_internal.h"

namespace Quillfen {
namespace internal {

namespace {

const char kStateFile[] = "state.toml";

enum class StateSection { None, SharedResource, Package, Feature, FeatureValues, Resource, Rom };

class StateReader {
 public:
  explicit StateReader(Runtime &rt) : rt_(rt), target_(rt.rom_scoped ? nullptr : &rt.selections) {}

  void Line(std::string_view raw) {
    std::string line = trim(strip_comment(raw));
    if (line.empty()) return;
    if (Header(line)) return;
    size_t eq = line.find('=');
    if (eq == std::string::npos) return;
    Key(trim(std::string_view(line).substr(0, eq)), trim(std::string_view(line).substr(eq + 1)));
  }

 private:
  bool Header(const std::string &line) {
    if (line == "[[rom]]") {
      // The blocks up to the next [[rom]] belong to the ROM its sha256 line
      // names; none are applied until then.
      section_ = StateSection::Rom;
      target_ = nullptr;
      package_.clear();
      feature_.clear();
      resource_.clear();
    } else if (line == "[[shared_resource]]") {
      section_ = StateSection::SharedResource;
      resource_.clear();
    } else if (line == "[[package]]" || line == "[[feature]]" || line == "[[resource]]") {
      section_ = line == "[[package]]"   ? StateSection::Package
                 : line == "[[feature]]" ? StateSection::Feature
                                         : StateSection::Resource;
      package_.clear();
      feature_.clear();
      resource_.clear();
    } else if (line == "[feature.values]") {
      section_ = StateSection::FeatureValues;
    } else {
      return false;
    }
    return true;
  }

  // A quoted text goes into id as far as it parses (an invalid escape
  // leaves the text before it); true only for a whole text. A value without
  // quotes leaves id alone.
  static bool Id(const std::string &value, std::string &id) {
    if (value.size() < 2 || value.front() != '"' || value.back() != '"') return false;
    return parse_string(value, id);
  }

  bool Text(const std::string &value) { return parse_string(value, scratch_); }

  FeatureSelection &CurrentFeature() { return (*target_)[package_].features[feature_]; }

  // The package and feature id lines; a whole id creates its entry.
  void PackageId(const std::string &value) {
    if (Id(value, package_) && !package_.empty()) (*target_)[package_];
  }
  void FeatureId(const std::string &value) {
    if (Id(value, feature_) && !package_.empty() && !feature_.empty()) CurrentFeature();
  }

  // The selection a ROM's blocks go to: the live one for the ROM the
  // runtime runs for, else that ROM's kept one; null for a malformed digest.
  void Rom(const std::string &value) {
    std::string digest;
    target_ = nullptr;
    if (!Id(value, digest) || !valid_sha256(digest)) return;
    target_ = rt_.rom_scoped && digest == rt_.rom_sha256 ? &rt_.selections : &rt_.rom_selections[digest];
  }

  void Key(const std::string &key, const std::string &value) {
    if (section_ == StateSection::Rom) {
      if (key == "sha256") Rom(value);
      return;
    }
    // Blocks of no ROM (or of a malformed one) in a file kept per ROM.
    if (!target_ && section_ != StateSection::SharedResource) return;
    switch (section_) {
      case StateSection::None:
      case StateSection::Rom: return;
      case StateSection::Package:
        if (key == "id") {
          PackageId(value);
        } else if (key == "version" && !package_.empty() && Text(value)) {
          (*target_)[package_].version = scratch_;
        }
        return;
      case StateSection::Feature:
        if (key == "package_id") {
          PackageId(value);
        } else if (key == "id") {
          FeatureId(value);
        } else if (key == "enabled" && !package_.empty() && !feature_.empty()) {
          bool enabled = false;
          if (!parse_bool(value, enabled)) return;
          FeatureSelection &sel = CurrentFeature();
          sel.enabled = enabled;
          sel.enabled_set = true;
        }
        return;
      case StateSection::FeatureValues:
        if (!package_.empty() && !feature_.empty() && Text(value)) CurrentFeature().values[key] = scratch_;
        return;
      case StateSection::Resource:
        if (key == "package_id") {
          PackageId(value);
        } else if (key == "feature_id") {
          FeatureId(value);
        } else if (key == "id") {
          if (Id(value, resource_) && !package_.empty() && !resource_.empty()) AttachResource();
        } else if (key == "path" && !package_.empty() && !feature_.empty() && !resource_.empty() && Text(value)) {
          CurrentFeature().resource_paths[resource_] = scratch_;
        }
        return;
      case StateSection::SharedResource:
        if (key == "id") {
          Id(value, resource_);
        } else if (key == "path" && !resource_.empty() && Text(value)) {
          rt_.shared_resources[resource_] = scratch_;
        }
        return;
    }
  }

  // A resource without its feature id belongs to the first feature of the
  // selected package that owns a resource with that id; none: dropped.
  void AttachResource() {
    if (feature_.empty()) {
      const Package *package = selected_package(package_);
      if (!package) return;
      for (const Feature &f : package->features) {
        if (find_resource(*package, f.id, resource_)) {
          feature_ = f.id;
          break;
        }
      }
      if (feature_.empty()) return;
    }
    CurrentFeature().resource_paths[resource_];
  }

  Runtime &rt_;
  Selections *target_;  // where package, feature and resource blocks go; null: dropped
  StateSection section_ = StateSection::None;
  std::string package_, feature_, resource_;
  std::string scratch_;
};

void s_key_line(std::string &out, std::string_view key, const std::string &quoted) {
  out += key;
  out += " = ";
  out += quoted;
  out += '\n';
}

// One selection's blocks: packages, then every feature with its values and
// owner files; maps in key order.
void s_selection_text(std::string &out, const Selections &selections) {
  for (const auto &[id, package] : selections) {
    out += "\n[[package]]\n";
    s_key_line(out, "id", quote_toml(id));
    s_key_line(out, "version", quote_toml(package.version));
  }
  for (const auto &[package_id, package] : selections) {
    for (const auto &[feature_id, feature] : package.features) {
      out += "\n[[feature]]\n";
      s_key_line(out, "package_id", quote_toml(package_id));
      s_key_line(out, "id", quote_toml(feature_id));
      s_key_line(out, "enabled", feature.enabled ? "true" : "false");
      if (!feature.values.empty()) {
        out += "\n[feature.values]\n";
        for (const auto &[option, value] : feature.values) s_key_line(out, option, quote_toml(value));
      }
      for (const auto &[resource, path] : feature.resource_paths) {
        if (path.empty()) continue;
        out += "\n[[resource]]\n";
        s_key_line(out, "package_id", quote_toml(package_id));
        s_key_line(out, "feature_id", quote_toml(feature_id));
        s_key_line(out, "id", quote_toml(resource));
        s_key_line(out, "path", quote_toml(path));
      }
    }
  }
}

// The file's whole text: shared resources, then the selection; kept per ROM,
// one [[rom]] section per digest in key order, the running ROM's among them.
std::string s_state_text(const Runtime &rt, const Selections &selections) {
  std::string out = "format_version = 1\n";
  for (const auto &[key, path] : rt.shared_resources) {
    out += "\n[[shared_resource]]\n";
    s_key_line(out, "id", quote_toml(key));
    s_key_line(out, "path", quote_toml(path));
  }
  std::map<std::string, Selections> roms = rt.rom_selections;
  if (rt.rom_scoped)
    roms[rt.rom_sha256] = selections;
  else
    s_selection_text(out, selections);
  for (const auto &[digest, kept] : roms) {
    out += "\n[[rom]]\n";
    s_key_line(out, "sha256", quote_toml(digest));
    s_selection_text(out, kept);
  }
  return out;
}

bool s_fail(Runtime &rt, std::string message) {
  rt.last_error = std::move(message);
  return false;
}

}  // namespace

std::string quote_toml(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    switch (c) {
      case '\t': out += "\\t"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      default: out += c; break;
    }
  }
  return out + "\"";
}

bool read_state(Runtime &rt) {
  fs::path path = rt.root / kStateFile;
  // A file that may be there but cannot be looked at is no empty
  // selection: the next commit would overwrite it.
  std::error_code ec;
  bool there = fs::exists(path, ec);
  if (ec) return false;
  if (!there) return true;
  std::vector<uint8_t> bytes;
  if (!read_file(path, bytes, nullptr)) return false;
  std::string_view text(reinterpret_cast<const char *>(bytes.data()), bytes.size());
  StateReader reader(rt);
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    reader.Line(text.substr(start, end - start));
    start = end + 1;
  }
  return true;
}

bool save_state(Runtime &rt) {
  Selections selections = rt.temporary ? rt.saved_selections : rt.selections;
  if (rt.temporary) {
    // Owner files chosen during a temporary change outlive it.
    for (const auto &[package_id, package] : rt.selections) {
      for (const auto &[feature_id, feature] : package.features) {
        auto saved = selections.find(package_id);
        bool known = saved != selections.end() && saved->second.features.count(feature_id);
        if (known || !feature.resource_paths.empty())
          selections[package_id].features[feature_id].resource_paths = feature.resource_paths;
      }
    }
  }
  std::string text = s_state_text(rt, selections);

  std::error_code ec;
  fs::create_directories(rt.root, ec);
  std::string path = (rt.root / kStateFile).string();
  AtomicFile file;
  if (!atomic_file_begin(&file, path.c_str(), 0644)) return s_fail(rt, "cannot write mod state");
  if (fwrite(text.data(), 1, text.size(), file.file) != text.size()) {
    atomic_file_abort(&file);
    return s_fail(rt, "cannot finish writing mod state");
  }
  if (!atomic_file_sync(&file)) return s_fail(rt, "cannot finish writing mod state");
  // The rename replaces the old file in one step; it is never removed first.
  if (!atomic_file_publish(&file)) return s_fail(rt, std::string("cannot publish mod state: ") + strerror(errno));
  return true;
}

}  // namespace internal
}  // namespace Quillfen
