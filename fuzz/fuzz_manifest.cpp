// A package's manifest.toml from outside (an archive from a peer): the input
// is the file. The reader never throws; when it accepts the file,
//   - reading it again gives the same package;
//   - the package holds what every accepted package holds: its required
//     fields, unique valid ids, rows that name existing features, option
//     defaults that suit their types, folder names that stay one name and
//     patch files that stay inside the package, bounded variant fields and
//     filled picker texts.
// A refusal is one non-empty message.
#include <cstdint>
#include <set>
#include <string>

#include "fuzz/fuzz_common.h"
#include "mods/mod_runtime_internal.h"

namespace {

using namespace Quillfen::internal;

// Feature ids are gathered first because options, resources, patches and variants are looked up
// against them, and variants come last because they also refer to resources and patches. Each
// insert doubles as the duplicate test: its second member is false when the key was already there.
void CheckAccepted(const Package &p) {
  FUZZ_CHECK(p.format_version == 1 && valid_id(p.id) && !p.name.empty(), "package fields");
  FUZZ_CHECK(plain_component(p.version), "version '%s' is no single folder name", p.version.c_str());
  FUZZ_CHECK(!p.targets.empty() && !p.features.empty(), "no target or feature");
  for (const Target &t : p.targets) FUZZ_CHECK(!t.game_id.empty() && valid_sha256(t.rom_sha256), "target");
  std::set<std::string> features;
  for (const Feature &f : p.features) {
    FUZZ_CHECK(valid_id(f.id) && !f.name.empty(), "feature '%s'", f.id.c_str());
    FUZZ_CHECK(features.insert(f.id).second, "feature '%s' twice", f.id.c_str());
    for (const std::string &plugin : f.plugins) FUZZ_CHECK(valid_id(plugin), "plugin '%s'", plugin.c_str());
  }
  // Keyed by feature and id together, so two features may both have an option called speed, but
  // one feature may not have it twice. The three kinds keep separate sets and may share ids with
  // each other.
  std::set<std::pair<std::string, std::string>> options, resources, patches;
  for (const Option &o : p.options) {
    FUZZ_CHECK(features.count(o.feature) && valid_id(o.id) && !o.label.empty(), "option '%s'", o.id.c_str());
    FUZZ_CHECK(options.insert({o.feature, o.id}).second, "option '%s' twice", o.id.c_str());
    std::string message;
    FUZZ_CHECK(validate_option_value(o, o.default_value, &message), "option default: %s", message.c_str());
    if (o.type == OptionType::Choice) {
      FUZZ_CHECK(!o.choices.empty(), "choice option without choices");
      for (const Choice &c : o.choices) FUZZ_CHECK(!c.value.empty() && !c.label.empty(), "empty choice");
    }
  }
  for (const Resource &r : p.resources) {
    FUZZ_CHECK(features.count(r.feature) && valid_id(r.id) && !r.label.empty(), "resource '%s'", r.id.c_str());
    FUZZ_CHECK(resources.insert({r.feature, r.id}).second, "resource '%s' twice", r.id.c_str());
    FUZZ_CHECK(r.shared_key.empty() || valid_id(r.shared_key), "shared key");
    // These digests are optional: an empty text means none was given, and anything else has to be
    // a well-formed digest.
    FUZZ_CHECK(r.normalized_sha256.empty() || valid_sha256(r.normalized_sha256), "normalized sha256");
    FUZZ_CHECK(r.normalized_sha1.empty() || valid_sha1(r.normalized_sha1), "normalized sha1");
    FUZZ_CHECK(r.sha256.empty() || valid_sha256(r.sha256), "sha256");
    FUZZ_CHECK(r.size >= 0, "negative size");
    bool folder = resource_is_directory(r);
    // A resource that is a folder may lack these texts; a file needs both its patterns and its
    // description.
    FUZZ_CHECK(folder || (!r.file_patterns.empty() && !r.file_description.empty()), "picker texts not filled");
  }
  for (const PatchRow &r : p.patches) {
    FUZZ_CHECK(features.count(r.feature) && valid_id(r.id), "patch '%s'", r.id.c_str());
    FUZZ_CHECK(patches.insert({r.feature, r.id}).second, "patch '%s' twice", r.id.c_str());
    // Two dots in a row fail anywhere in the name, so a..b.ips is caught as well as ../x. The
    // colon rules out drive prefixes like C:, and a NUL would cut the path short once it is used
    // as a C string.
    FUZZ_CHECK(!r.file.empty() && r.file.find("..") == std::string::npos && r.file[0] != '/' && r.file[0] != '\\' &&
                   r.file.find(':') == std::string::npos && r.file.find('\0') == std::string::npos,
               "patch file '%s' may leave the package", r.file.c_str());
    FUZZ_CHECK(r.target_sha256.empty() || valid_sha256(r.target_sha256), "patch target");
  }
  std::set<std::string> variants;
  for (const VariantRow &v : p.variants) {
    FUZZ_CHECK(features.count(v.feature) && valid_id(v.id) && !v.module.empty(), "variant '%s'", v.id.c_str());
    // Variant ids are unique across the whole package, not per feature, so the set holds the id
    // alone.
    FUZZ_CHECK(variants.insert(v.id).second, "variant '%s' twice", v.id.c_str());
    FUZZ_CHECK(!v.display_name.empty(), "variant without a display name");
    FUZZ_CHECK(plain_component(v.save_namespace), "save namespace '%s' is no single folder name",
               v.save_namespace.c_str());
    // The lookup pairs the name with the variant's own feature, so a source ROM or patch of
    // another feature does not count.
    FUZZ_CHECK(v.source_rom.empty() || resources.count({v.feature, v.source_rom}), "source ROM");
    FUZZ_CHECK(v.patch.empty() || patches.count({v.feature, v.patch}), "variant patch");
    // Work RAM is 128 KiB, so 0x1FFFF is the last address allowed; without a selector the field is
    // not looked at.
    FUZZ_CHECK(!v.selector_wram_set || v.selector_wram_address < 0x20000, "selector address");
    FUZZ_CHECK(v.boot_pokes.size() <= kMaxBootPokes, "%zu boot pokes", v.boot_pokes.size());
    // Poke addresses and the boot entry are 24-bit: 0xFFFFFF passes, 0x1000000 does not.
    for (const BootPoke &poke : v.boot_pokes) FUZZ_CHECK(poke.address < 0x1000000, "boot poke address");
    FUZZ_CHECK(v.boot_entry <= 0xffffff, "boot entry");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_manifest");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  FUZZ_CHECK(fuzz::WriteFile("manifest.toml", data, size), "cannot write manifest.toml");
  Package first;
  std::string error;
  if (!read_manifest("manifest.toml", first, &error)) {
    FUZZ_CHECK(!error.empty(), "a refusal without a message");
    return 0;
  }
  FUZZ_CHECK(error.empty(), "an accepted manifest with a message: %s", error.c_str());
  CheckAccepted(first);
  Package second;
  // The second read fills a fresh Package, so leftovers from the first cannot hide a difference.
  FUZZ_CHECK(read_manifest("manifest.toml", second, &error), "accepted once, refused again: %s", error.c_str());
  FUZZ_CHECK(second == first, "the same manifest gave another package");
  return 0;
}
