// The package catalogue: every packages/<id>/<version>/manifest.toml under
// the mods root, the built-in coverage package and the game's built-in
// package (its manifest text registered by the game, aimed at the runtime's
// own identity).
#include "mods/mod_runtime_internal.h"

namespace Quillfen {
namespace internal {

const char kCoveragePackageId[] = "quillfen.diagnostics.coverage";

bool coverage_package(const Package &package) { return package.builtin && package.id == kCoveragePackageId; }

namespace {

// Made on first use: the game registers before main.
std::string &s_builtin_text() {
  static std::string text;
  return text;
}

// The game's package for the runtime's identity; false with the reason.
bool s_game_package(const Runtime &rt, Package &out, std::string *error) {
  std::string text = s_builtin_text() + "\n[[target]]\ngame_id = " + quote_toml(rt.target_game_id) +
                     "\nrom_sha256 = " + quote_toml(rt.rom_sha256) + "\n";
  std::string message;
  if (!read_manifest_text(text, out, &message)) {
    if (error) *error = "the built-in package is refused: " + message;
    return false;
  }
  out.builtin = true;
  return true;
}

Package s_builtin_package(const Runtime &rt) {
  Package p;
  p.builtin = true;
  p.format_version = 1;
  p.id = kCoveragePackageId;
  p.version = "1.0.0";
  p.name = "Developer diagnostics";
  p.author = "quillfen";
  p.description = "Local diagnostics shared by every SNES game.";
  p.targets.push_back({rt.target_game_id, rt.rom_sha256});
  Feature capture;
  capture.id = "capture";
  capture.name = "Coverage Capture";
  capture.group = "Developer";
  capture.description =
      "Record interpreted code and AOT candidates to local files. Checkpoints are saved automatically during play "
      "and on exit.";
  p.features.push_back(std::move(capture));
  return p;
}

bool s_refuse(std::string *error, std::string message) {
  if (error) *error = std::move(message);
  return false;
}

// A refusal of the package in folder: the reason and where the package lies,
// so that the player can find and remove it.
bool s_refuse_package(std::string *error, const std::string &message, const fs::path &folder) {
  const bool sentence = !message.empty() && message.back() == '.';
  return s_refuse(error, message + (sentence ? " " : ". ") + "Package folder: " + folder.string());
}

// The folders listed in dir (symbolic links taken as what they point to);
// false with the system's message when the listing fails.
bool s_folders(const fs::path &dir, std::vector<fs::directory_entry> &out, std::string *error) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_directory(type_ec)) out.push_back(*it);
  }
  if (ec) return s_refuse(error, "cannot scan mods directory: " + ec.message());
  return true;
}

}  // namespace

const std::string &builtin_manifest() { return s_builtin_text(); }

std::string reserved_package_refusal(const std::string &id) {
  if (id == kCoveragePackageId) return "Coverage Capture is an engine-owned mod; it cannot be replaced by a package.";
  Package game;
  if (s_builtin_text().empty() || !s_game_package(state(), game, nullptr) || id != game.id) return "";
  return game.name + " is built into this program; it cannot be replaced by a package.";
}

bool scan(std::string *error) {
  Runtime &rt = state();
  rt.catalog.clear();
  fs::path packages = rt.root / "packages";
  std::error_code ec;
  fs::create_directories(packages, ec);
  if (ec) return s_refuse(error, "cannot create mods directory: " + ec.message());
  std::vector<fs::directory_entry> ids;
  if (!s_folders(packages, ids, error)) return false;
  for (const fs::directory_entry &id_dir : ids) {
    std::vector<fs::directory_entry> versions;
    if (!s_folders(id_dir.path(), versions, error)) return false;
    for (const fs::directory_entry &version_dir : versions) {
      fs::path manifest = version_dir.path() / "manifest.toml";
      std::error_code type_ec;
      if (!fs::is_regular_file(manifest, type_ec)) continue;
      Package package;
      std::string why;
      if (!read_manifest(manifest, package, &why)) return s_refuse_package(error, why, version_dir.path());
      if (id_dir.path().filename().string() != package.id ||
          version_dir.path().filename().string() != package.version)
        return s_refuse(error, "package directory does not match manifest: " + manifest.string());
      why = reserved_package_refusal(package.id);
      if (!why.empty()) return s_refuse_package(error, why, version_dir.path());
      package.directory = version_dir.path();
      rt.catalog[package.id][package.version] = std::move(package);
    }
  }
  Package builtin = s_builtin_package(rt);
  std::string id = builtin.id, version = builtin.version;
  rt.catalog[id][version] = std::move(builtin);
  if (s_builtin_text().empty()) return true;
  Package game;
  if (!s_game_package(rt, game, error)) return false;
  id = game.id;
  version = game.version;
  rt.catalog[id][version] = std::move(game);
  return true;
}

}  // namespace internal
}  // namespace Quillfen

using namespace Quillfen::internal;

int snes_mod_register_builtin_package(const char *manifest) {
  if (!manifest) return 0;
  return mod_boundary("snes_mod_register_builtin_package", 0, [&] {
    s_builtin_text() = manifest;
    return 1;
  });
}
