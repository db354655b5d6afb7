#include "support/mod_fixtures.h"

#include <filesystem>
#include <fstream>

namespace modfix {

const char kGameId[] = "tessaline-jpn";

std::string Manifest(const std::string &id, const std::string &version, const std::string &rom_sha256,
                     const std::string &body) {
  std::string text = "format_version = 1\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"" + id +
                     "\"\n\n[[target]]\ngame_id = \"" + kGameId + "\"\nrom_sha256 = \"" + rom_sha256 + "\"\n\n";
  return text + (body.empty() ? "[[feature]]\nid = \"main\"\nname = \"Main\"\n" : body);
}

std::string WritePackage(const std::string &root, const std::string &id, const std::string &version,
                         const std::string &text) {
  std::filesystem::path dir = std::filesystem::path(root) / "packages" / id / version;
  std::filesystem::create_directories(dir);
  std::string path = (dir / "manifest.toml").string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

std::vector<std::pair<std::string, std::string>> SampleManifests(const std::string &rom_sha256) {
  const std::string hash(64, 'a');
  return {
      {"minimal", Manifest("demo", "1.0.0", rom_sha256)},
      {"options",
       Manifest("demo.options", "2.1", rom_sha256,
                "# gameplay switches\n"
                "[[feature]]\nid = \"rules\"\nname = \"Battle rules\"\ndescription = \"Rules for \\\"battle\\\" "
                "mode\"\ngroup = \"Battle\"\ndefault_enabled = true\npresentation_only = false\n\n"
                "[[option]]\nfeature = \"rules\"\nid = \"rounds\"\nlabel = \"Rounds\"\ntype = \"integer\"\n"
                "default = 005\nmin = 1\nmax = 9\nstep = 2\ngroup = \"Match\"\ndescription = \"Rounds to win\"\n\n"
                "[[option]]\nfeature = \"rules\"\nid = \"arena\"\nlabel = \"Arena\"\ntype = \"choice\"\n"
                "default = \"ice\"\n\n[[option.choice]]\nvalue = \"ice\"\nlabel = \"Ice field\"\n\n"
                "[[option.choice]]\nvalue = \"lava\"\nlabel = \"Lava # pit\"\n\n"
                "[[option]]\nfeature = \"rules\"\nid = \"items\"\nlabel = \"Items\"\ndefault = true\n\n"
                "[[plugin]]\nfeature = \"rules\"\nid = \"tessaline.battle_rules\"\n")},
      {"resources",
       Manifest("demo.resources", "0.3-beta", rom_sha256,
                "[[feature]]\nid = \"extra\"\nname = \"Extra characters\"\n\n"
                "[[external_rom]]\nfeature = \"extra\"\nid = \"first_game\"\nlabel = \"First game ROM\"\n"
                "format = \"sfc\"\nnormalized_sha256 = \"" + hash + "\"\nnormalized_sha1 = \"" +
                    std::string(40, 'b') + "\"\nsha256 = \"" + hash +
                    "\"\nshared_key = \"first.rom\"\nsize = 1048576\n\n"
                    "[[resource]]\nfeature = \"extra\"\nid = \"n64\"\nlabel = \"N64 ROM\"\nformat = \"n64\"\n"
                    "file_description = \"The other game\"\nrequired = false\n\n"
                    "[[resource]]\nfeature = \"extra\"\nid = \"pack\"\nlabel = \"Audio pack\"\nformat = \"folder\"\n"
                    "identity = \"snes.msu1.pack\"\nrequired = false\n")},
      {"variants",
       "format_version = 1\nid = \"demo.variants\"\nversion = \"1\"\nname = \"Variants\"\nauthor = \"Quill\"\n"
       "license = \"MIT\"\ndescription = \"Another game\"\nresolver = \"declarative\"\n"
       "save_compatibility = \"none\"\n\n[[target]]\ngame_id = \"" +
           std::string(kGameId) + "\"\nrom_sha256 = \"" + rom_sha256 +
           "\"\n\n[[feature]]\nid = \"other\"\nname = \"Other game\"\n\n"
           "[[external_rom]]\nfeature = \"other\"\nid = \"rom\"\nlabel = \"ROM\"\nsha256 = \"" + hash +
           "\"\n\n[[patch]]\nfeature = \"other\"\nid = \"fix\"\nfile = \"patches/fix.bps\"\ntarget_sha256 = \"" +
           hash +
           "\"\n\n[[variant]]\nfeature = \"other\"\nid = \"other.main\"\ndisplay_name = \"Other\"\n"
           "module = \"other\"\nsave_namespace = \"other\"\nselector_group = \"games\"\nselector_order = -2\n"
           "selector_wram = \"0x1FFFF=255\"\nsource_rom = \"rom\"\npatch = \"fix\"\n"
           "boot_pokes = \"0x7E0010=1, 0x7E0011=0x02,,\"\nboot_entry = \"0x008000\"\n"},
  };
}

}  // namespace modfix
