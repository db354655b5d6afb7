// Inside the mod runtime: the package records, the one Runtime object and
// the operations its source files share. Nothing outside mods/ includes
// this header except the mod runtime's tests and fuzz targets; the rest of
// the program goes through the C entries of mods/mod_runtime.h.
#pragma once

#include <cstdint>
#include <cstring>
#include <exception>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "mods/mod_runtime.h"

namespace Quillfen {
namespace internal {

namespace fs = std::filesystem;

// ---- Package records, as read from manifest.toml

enum class OptionType : int32_t { Boolean = 0, Choice = 1, Integer = 2 };

struct Target {
  std::string game_id;
  std::string rom_sha256;  // 64 lower-case hex digits

  bool operator==(const Target &) const = default;
};

// A switchable part of a package; the player enables features.
struct Feature {
  std::string id;
  std::string name;
  std::string description;
  std::string group = "General";
  bool default_enabled = false;
  bool presentation_only = false;
  std::vector<std::string> plugins;  // trusted plugin ids, manifest order, repeats kept

  bool operator==(const Feature &) const = default;
};

struct Choice {
  std::string value;
  std::string label;

  bool operator==(const Choice &) const = default;
};

// A setting of one feature.
struct Option {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string group;
  OptionType type = OptionType::Boolean;
  std::string default_value = "false";
  int64_t min = 0;
  int64_t max = 1;
  int64_t step = 1;
  std::vector<Choice> choices;

  bool operator==(const Option &) const = default;
};

// A file or folder the owner of the game supplies ([[resource]] and
// [[external_rom]] rows alike).
struct Resource {
  std::string feature;
  std::string id;
  std::string label;
  std::string description;
  std::string format;  // "directory" or "folder": a folder; "n64"; else a file
  std::string identity;
  std::string normalized_sha1;
  std::string normalized_sha256;
  std::string shared_key;
  std::string file_patterns;
  std::string file_description;
  int64_t size = 0;  // 0: not compared
  bool required = true;
  std::string sha256;

  bool operator==(const Resource &) const = default;
};

struct BootPoke {
  uint32_t address = 0;  // below 0x1000000
  uint8_t value = 0;

  bool operator==(const BootPoke &) const = default;
};

enum { kMaxBootPokes = 8 };

// A content variant a package declares.
struct VariantRow {
  std::string feature;
  std::string id;
  std::string display_name;    // the id when not given
  std::string module;
  std::string save_namespace;  // the id when not given; one plain folder name
  std::string selector_group;
  int64_t selector_order = 0;
  bool selector_wram_set = false;
  uint32_t selector_wram_address = 0;  // below 0x20000
  uint8_t selector_wram_value = 0;
  std::string source_rom;  // a resource id of the same feature
  std::string patch;       // a patch id of the same feature
  std::vector<BootPoke> boot_pokes;
  uint32_t boot_entry = 0;  // at most 0xFFFFFF

  bool operator==(const VariantRow &) const = default;
};

// A patch file shipped in the package.
struct PatchRow {
  std::string feature;
  std::string id;
  std::string file;  // relative to the package folder, never leaving it
  std::string target_sha256;

  bool operator==(const PatchRow &) const = default;
};

// One installed package version.
struct Package {
  bool builtin = false;  // made by the catalogue scan, not read from a folder
  int32_t format_version = 0;
  std::string id;
  std::string version;  // one plain folder name
  std::string name;
  std::string author;
  std::string description;
  std::string license;
  fs::path directory;  // packages/<id>/<version>, set by the catalogue scan
  std::vector<Target> targets;
  std::vector<Feature> features;
  std::vector<Option> options;
  std::vector<Resource> resources;
  std::vector<VariantRow> variants;
  std::vector<PatchRow> patches;

  bool operator==(const Package &) const = default;
};

// ---- Validation records

// One finding of a validation pass; every one is an error.
struct Diagnostic {
  std::string package;
  std::string feature;
  std::string related_package;
  std::string related_feature;
  std::string subject;  // "target:<game>", "resource:<id>" or "plugin:<id>"
  std::string message;
};

using PluginActivateFn = void (*)(void);

struct ResolvedPlugin {
  std::string id;
  std::string package;
  std::string feature;
  PluginActivateFn activate = nullptr;
};

struct Validation {
  bool ok = true;
  std::vector<Diagnostic> diagnostics;  // in the order found
  std::vector<ResolvedPlugin> plugins;  // by plugin id, each once
};

// ---- The player's selection

struct FeatureSelection {
  bool enabled = false;
  bool enabled_set = false;  // enabled holds a choice, not the manifest default
  std::map<std::string, std::string> values;          // option id -> value
  std::map<std::string, std::string> resource_paths;  // resource id -> path
};

struct PackageSelection {
  std::string version;  // empty until chosen or filled in
  std::map<std::string, FeatureSelection> features;
};

using Catalog = std::map<std::string, std::map<std::string, Package>>;
using Selections = std::map<std::string, PackageSelection>;
// A package id and one of its versions.
using PackageKey = std::pair<std::string, std::string>;

// All state of the mod runtime; every map is in byte-wise key order.
struct Runtime {
  fs::path root;
  std::string target_game_id;
  std::string rom_sha256;
  Catalog catalog;
  Selections selections;
  Selections saved_selections;
  bool temporary = false;
  std::map<std::string, std::string> shared_resources;
  Validation validation;
  Validation plan;
  std::string last_error;
  bool initialized = false;
  // The selection in state.toml is kept per ROM digest; rom_selections holds
  // the selections of other ROMs (by digest), read and written back, never
  // applied.
  bool rom_scoped = false;
  std::map<std::string, Selections> rom_selections;
  std::string cosmetic_allow;                      // the host's cosmetic allowlist text
  std::map<PackageKey, std::string> digest_cache;  // package digests; empty: the packing failed
  std::map<PackageKey, bool> claim_cache;          // the folder holds nothing but manifests
};

// The one Runtime, built on first use, destroyed at process exit.
Runtime &state();

// The host's ROM catalogue rows (the host owns them), their count and the
// number of hand-overs so far.
extern const SnesRomRevision *g_rom_catalog;
extern int32_t g_rom_catalog_count;
extern int32_t g_rom_catalog_generation;

// Prints "mods: <entry> failed: <text>" and sets the last error to
// "Mods are unavailable: <text>". Never throws.
void mod_boundary_exception(const char *entry, const char *text);

// Runs body, turning any exception into the boundary report under entry
// and the result fail.
template <class R, class F>
R mod_boundary(const char *entry, R fail, F &&body) noexcept {
  try {
    return body();
  } catch (const std::exception &e) {
    mod_boundary_exception(entry, e.what());
  } catch (...) {
    mod_boundary_exception(entry, "unknown exception");
  }
  return fail;
}

template <class F>
void mod_boundary_void(const char *entry, F &&body) noexcept {
  try {
    body();
  } catch (const std::exception &e) {
    mod_boundary_exception(entry, e.what());
  } catch (...) {
    mod_boundary_exception(entry, "unknown exception");
  }
}

// Copies text into a caller's buffer of capacity bytes, cut to fit and
// always terminated; nothing when out is null or capacity is 0 or below.
inline void copy_text(char *out, int64_t capacity, std::string_view text) {
  if (!out || capacity <= 0) return;
  size_t n = text.size() < (uint64_t)capacity - 1 ? text.size() : (size_t)(capacity - 1);
  memcpy(out, text.data(), n);
  out[n] = 0;
}

// The same into a fixed C field.
template <size_t N>
void copy_field(char (&out)[N], std::string_view text) {
  copy_text(out, (int64_t)N, text);
}

// Replaces the Runtime, checks the target identity, scans the catalogue,
// reads the state file, validates and publishes variants. False with the
// reason in the last error (and in *error when given).
bool mod_runtime_initialize(const fs::path &root, const std::string &game_id, const std::string &rom_sha256,
                            std::string *error, bool rom_scoped = false);
// Starts the runtime for the ROM with that digest, its selection kept per
// ROM digest; nothing when it already runs for that root, game and digest.
// An empty digest stops it (uninitialised). False with the reason in the
// last error (empty after a stop).
bool mod_runtime_target_rom(const fs::path &root, const std::string &game_id, const std::string &rom_sha256,
                            std::string *error);

// ---- Identifier and digest rules

// 1-96 characters of a-z 0-9 . _ -, neither first nor last a dot.
bool valid_id(std::string_view text);
// Exactly 64 (40) characters 0-9 a-f.
bool valid_sha256(std::string_view text);
bool valid_sha1(std::string_view text);
bool resource_is_directory(const Resource &resource);
// One name that stays inside the folder it is joined to: not empty, not "."
// or "..", no '/', '\\' or NUL.
bool plain_component(std::string_view text);

// ---- Files and the manifest reader

enum : uint64_t { kMaxReadFile = 256ull * 1024 * 1024 };

// The whole regular file at path into bytes (resized to its length). False
// with "cannot open <path>", "archive is too large" (over 256 MiB, refused
// before anything is read) or "cannot read <path>".
bool read_file(const fs::path &path, std::vector<uint8_t> &bytes, std::string *error);

// Reads manifest.toml into a default-constructed package. False with one
// message in *error on the first problem (the package is then partly
// filled and must be discarded). Never throws for bad input.
bool read_manifest(const fs::path &path, Package &package, std::string *error);
// The same over a manifest's text.
bool read_manifest_text(std::string_view text, Package &package, std::string *error);

// The manifest's value syntax. Each trims its input first; the parsers
// write their outputs only on success, except parse_string and
// parse_boot_pokes, which build theirs as they go.
std::string trim(std::string_view text);
std::string strip_comment(std::string_view line);
bool parse_string(std::string_view text, std::string &out);
bool parse_bool(std::string_view text, bool &out);
bool parse_int(std::string_view text, int64_t &out);
bool parse_hex_u32(std::string_view text, uint32_t &out);
bool parse_wram_predicate(std::string_view text, uint32_t &address, uint8_t &value);
bool parse_boot_pokes(std::string_view text, std::vector<BootPoke> &out);

// Whether value suits the option's type; otherwise the message names the
// option's label.
bool validate_option_value(const Option &option, const std::string &value, std::string *message);

// ---- Catalogue

// Rebuilds the catalogue from <root>/packages and adds the built-in
// coverage package. False with the reason in *error; a package that stops
// the scan is named with its folder.
bool scan(std::string *error);

extern const char kCoveragePackageId[];  // "quillfen.diagnostics.coverage"
// Whether the package is the built-in coverage package, whose one feature
// is the coverage capture's switch.
bool coverage_package(const Package &package);
// The manifest text of the game's built-in package (without [[target]]
// rows); empty when the game registered none.
const std::string &builtin_manifest();
// Why no package may use this id: the coverage package's and the game's
// built-in package's ids are the program's own. Empty for any other id.
std::string reserved_package_refusal(const std::string &id);

// ---- Lookups and queries

// That installed version of the package; null when it is not installed.
const Package *installed_package(const std::string &id, const std::string &version);
// The installed version a package id stands for: the chosen one when
// installed, else the greatest version text; null when none is installed.
const Package *selected_package(const std::string &id);
// First match in manifest order; null when none.
const Feature *find_feature(const Package &package, const std::string &feature_id);
const Option *find_option(const Package &package, const std::string &feature_id, const std::string &option_id);
const Resource *find_resource(const Package &package, const std::string &feature_id,
                              const std::string &resource_id);
// The selection entries of a package and feature, made when missing; an
// empty version is filled with the package's.
PackageSelection &package_selection(const Package &package);
FeatureSelection &feature_selection(const Package &package, const Feature &feature);
// Whether the feature counts as enabled: the stored choice, else the
// manifest default (stored without marking it chosen); for the built-in
// coverage package the capture switch after handing it that state.
bool feature_effective_state(const Package &package, const Feature &feature);
// The option's current value as text: the stored value, else its default.
std::string option_value(const Package &package, const Feature &feature, const Option &option);
// Every feature of every selected package, packages in id order.
std::vector<std::pair<const Package *, const Feature *>> selected_features();
// The selected package of every id the live selection holds, in id order
// (ids with no installed version left out).
std::vector<const Package *> selection_packages();

// ---- Selection state file (state.toml in the mods root)

// Reads state.toml into the (empty) selection; false only when it exists
// and cannot be read. Lines and values it does not understand are skipped.
bool read_state(Runtime &rt);
// Replaces state.toml tear-free with the selection (the saved one during a
// temporary change, with the live owner files); false with the reason in
// the last error.
bool save_state(Runtime &rt);
// The text in double quotes, with \t \n \r \" and \\ escaped.
std::string quote_toml(std::string_view text);

// ---- Owner-supplied files

enum : uint64_t { kMaxHashedResource = 64ull * 1024 * 1024 };

// SHA-256 of the file as 64 lower-case digits, without a 512-byte copier
// header when the size modulo 32,768 is 512. False with the file reader's message.
bool sha256_file(const fs::path &path, std::string &digest, std::string *error);
// Whether path satisfies the resource (kind, size, digest); the status text
// the launcher shows in *status (when asked) in every case. Digests are
// remembered per path, size and modification time.
bool validate_resource_file(const Resource &resource, const std::string &path, std::string *status);
// The path to use for the resource: the stored or shared choice, made
// absolute, or a ROM found in the ROM folders by its digest; may be empty.
std::string resource_path(const Package &package, const Feature &feature, const Resource &resource);
// What the host's ROM identity check says of a file whose digest differs.
std::string wrong_rom_status_uncached(const std::string &expected_sha256, const std::string &path);

// What is remembered of a hashed file, per path.
struct HashMemo {
  uint64_t file_size = 0;
  int64_t mtime_sec = 0;  // last modification when hashed
  int64_t mtime_nsec = 0;
  std::string digest;            // sha256_file
  std::string status_sha256;     // the expected digest status was made for
  std::string status;            // the wrong-ROM text
  int32_t status_generation = 0; // g_rom_catalog_generation when status was made
};

// The memo of a path, or null when it was never hashed.
const HashMemo *hash_memo(const std::string &path);
// Test seam: the monotonic clock (nanoseconds) that holds a failed search
// by digest for 3 s; null restores the real one.
using MonotonicNsFn = int64_t (*)(void);
void set_resource_clock(MonotonicNsFn now);

// ---- Validation

// One validation pass over the live selection; fills in the selection's
// defaults on the way.
Validation validate(Runtime &rt);
// Validates and keeps the result as the live validation.
void refresh_validation();

// ---- Content variants

// Hands the declared variants of every selected package to the registry,
// in place of those handed before.
void publish_variants(Runtime &rt);

// ---- Plugins, commit and activation

struct RegisteredPlugin {
  PluginActivateFn activate = nullptr;  // never null in a stored entry
  bool presentation = false;            // changes only what the player sees and hears
};

// Every registered plugin by id; only grows.
const std::map<std::string, RegisteredPlugin> &registered_plugins();
// Checks the ROM, validates, saves the state file, adopts the plan and hands
// the MSU-1 pack to the MSU-1 unit; true with nothing done before
// initialisation. False with the reason in the last error and *error.
bool mod_runtime_commit(const fs::path &rom, std::string *error);
// Runs every reset callback, then the activation of each planned plugin.
void mod_runtime_activate_plugins();
// Switches off every other enabled feature that claims one of the plugins
// the feature claims (before the feature itself is switched on).
void deselect_plugin_rivals(const Package &package, const Feature &feature);

// ---- Package archives (.snesmod: ZIP, stored or deflated entries)

// One canonical Huffman code: how many codes each length 0..15 has, and the
// symbols with a length, by length and then by value.
struct DeflateHuffman {
  uint16_t count[16] = {};
  uint16_t symbol[288] = {};
};

// False for a length above 15, all lengths zero or an over-subscribed set;
// incomplete sets are accepted. At most 288 lengths.
bool build_huffman(const uint8_t *lengths, size_t count, DeflateHuffman &out);
// Decodes a raw DEFLATE stream into out, which holds exactly expected bytes
// on success. False for any stream that does not end its final block at
// exactly that length; bytes after the final block are ignored.
bool inflate_deflate(const uint8_t *in, size_t in_size, size_t expected, std::vector<uint8_t> &out);
// prefix and the wall-clock time in nanoseconds: names of private files and
// folders in the mods root that differ per call.
std::string clock_name(const char *prefix);
// Removes a file or folder tree when it goes out of scope (unless path was
// cleared), ignoring errors.
struct PathGuard {
  fs::path path;
  ~PathGuard() {
    std::error_code ec;
    if (!path.empty()) fs::remove_all(path, ec);
  }
};
// Whether a relative name stays inside the folder it is joined to: 1-512
// bytes, no leading separator or drive prefix, no NUL, and in its lexically
// normal form no empty, "." or ".." component (so a trailing separator is
// refused). The normal form into *normal when given.
bool safe_archive_name(std::string_view name, std::string *normal = nullptr);
// Unpacks a .snesmod archive beside the catalogue and publishes it as
// packages/<id>/<version> under the mods root. With replace an installed
// copy of that version gives way (and comes back when publishing fails);
// without, it refuses. A manifest naming a reserved id, or with requested
// any other id or version, is refused before anything is written. False
// with one message in *error; nothing but the staging folder (removed
// again) is written on failure. Forgets the digest and claim verdict of the version
// it publishes; does not rescan.
bool install_archive(const fs::path &archive, std::string *id, std::string *version, std::string *error,
                     bool replace, const PackageKey *requested = nullptr);

// ---- Package export, digest and transfer

enum { kMaxPackageFiles = 4096 };

// Every regular file under folder (links to files taken, links to folders
// not followed), sorted component by component, each component as bytes.
// False with the walk's error in ec.
bool package_files(const fs::path &folder, std::vector<fs::path> &files, std::error_code &ec);
// Appends the package folder's canonical archive to the empty out: stored
// entries in package_files order, no folders, times, extras or comments, so
// the same content gives the same bytes everywhere. False with the reason
// in *error when given.
bool zip_store_tree(const fs::path &folder, std::vector<uint8_t> &out, std::string *error);
// 64 lower-case hex digits, high nibble first.
std::string hex32(const uint8_t digest[32]);
// The SHA-256 of an installed version's canonical archive (any installed
// version, not only the selected one). Remembered per id and version, a
// failure too; true when known.
bool package_digest(const std::string &id, const std::string &version, std::string &digest);
// Forgets the remembered digest and claim verdict of one version, as every
// change of its folder must.
void forget_package_caches(const std::string &id, const std::string &version);

// ---- Cosmetic packages and the allowlist

// One entry of the allowlist: "<id>@<version>" and the digest after '#',
// both trimmed (the digest empty when there is none).
struct CosmeticEntry {
  std::string name;
  std::string digest;

  bool operator==(const CosmeticEntry &) const = default;
};

// The allowlist's entries in order: pieces between ';', trimmed, empty
// pieces skipped, each cut at its first '#'.
std::vector<CosmeticEntry> parse_cosmetic_allow(std::string_view text);
// Whether the feature's presentation-only claim stands: the flag, every
// claimed plugin registered as presentation, and a package folder that
// holds nothing but manifest.toml files. A refusal is printed.
bool claim_admissible(const Package &package, const Feature &feature);
// Whether the allowlist approves the package's id and version (and, where
// an entry names one, its digest).
bool cosmetic_allowed(const Package &package);
// An enabled feature both tests pass is left out of the netplay comparison.
bool feature_exempt(const Package &package, const Feature &feature);

// ---- Netplay mod sets

// One line of a mod-set text: "<id>@<version>/<feature>" and its option words.
struct ModsetLine {
  std::string package;
  std::string version;
  std::string feature;
  std::vector<std::pair<std::string, std::string>> options;  // words holding '=', in order

  bool operator==(const ModsetLine &) const = default;
};

// The lines of a mod-set text; empty lines, "(none)" and lines without
// '@' and a '/' after it are skipped, and option words without '='.
std::vector<ModsetLine> parse_modset(std::string_view text);
// The enabled features of the package that take part in the netplay
// comparison: none of the built-in package, none that is exempt.
std::vector<const Feature *> compared_features(const Package &package);
// The local mod-set text: one line per enabled, non-exempt feature of every
// selected package but the built-in one; "(none)\n" when there is none.
std::string modset_text();

// ---- The launcher's mod provider

// The provider table, whether or not the runtime has started.
RecompLauncherCModProvider *mod_runtime_launcher_provider();
// Two of its operations, which the mod-set adoption uses too: switch one
// feature of the id's selected package, and set one of its options after
// checking the value. 1 when done (and the selection revalidated), else 0.
int32_t provider_feature_enable(void *user, const char *package_id, const char *feature_id, int32_t enabled);
int32_t provider_feature_set_option(void *user, const char *package_id, const char *feature_id,
                                    const char *option_id, const char *value);

// ---- Callbacks of the game's mods

const std::vector<SnesModCallback> &reset_callbacks();
// Empties the frame and audio-port lists and drops the SRAM request, as
// every plugin activation does first.
void clear_activation_lists();

}  // namespace internal
}  // namespace Quillfen
