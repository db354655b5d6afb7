/*
 * Produces mod package input for tests: manifest texts, package folders on disk and zip archives,
 * including deliberately inconsistent ones. Manifests are put together as plain strings. Archives
 * are described in C++, turned into a JSON file and built by a Python script run as a child
 * process, so the keys s_spec_json writes and those the script reads must change together.
 */
#include "support/mod_fixtures.h"

#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

// Handed to the child so that it inherits this process's environment.
extern char **environ;

namespace modfix {

const char kGameId[] = "tessaline-jpn";

// The arguments go between quotes without escaping, so a quote or backslash in one of them changes
// the TOML. The id serves as the name too.
std::string Manifest(const std::string &id, const std::string &version, const std::string &rom_sha256,
                     const std::string &body) {
  std::string text = "format_version = 1\nid = \"" + id + "\"\nversion = \"" + version + "\"\nname = \"" + id +
                     "\"\n\n[[target]]\ngame_id = \"" + kGameId + "\"\nrom_sha256 = \"" + rom_sha256 + "\"\n\n";
  return text + (body.empty() ? "[[feature]]\nid = \"main\"\nname = \"Main\"\n" : body);
}

// The body made here is never empty, so the other overload does not add its own "main" feature as
// well.
std::string Manifest(const std::string &id, const std::string &version, const std::string &rom_sha256,
                     const std::vector<std::string> &plugin_ids) {
  std::string body = "[[feature]]\nid = \"main\"\nname = \"Main\"\ndefault_enabled = true\n";
  for (const std::string &plugin : plugin_ids) body += "[[plugin]]\nfeature = \"main\"\nid = \"" + plugin + "\"\n";
  return Manifest(id, version, rom_sha256, body);
}

// Creates the folders it needs and replaces a manifest already there. The temporary stream closes
// at the end of its statement, so the text is flushed before the path is returned.
std::string WritePackage(const std::string &root, const std::string &id, const std::string &version,
                         const std::string &text) {
  std::filesystem::path dir = std::filesystem::path(root) / "packages" / id / version;
  std::filesystem::create_directories(dir);
  std::string path = (dir / "manifest.toml").string();
  std::ofstream(path, std::ios::binary) << text;
  return path;
}

// The "options" text holds the awkward spellings: a comment line, escaped quotes, a "#" inside a
// string and an integer with leading zeros. "variants" is written out whole instead of through
// Manifest, because its extra top-level keys have to stand before [[target]]; after that header
// TOML would count them as part of the target.
std::vector<std::pair<std::string, std::string>> SampleManifests(const std::string &rom_sha256) {
  // Made-up digests of the right length: 64 hex digits for SHA-256 here, 40 for SHA-1 below.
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

namespace modfix {

namespace {

// Without zipfile, local headers with their data, central records and the end record are packed by
// hand, and the tweaks go into the local and central records alike: 10 bytes with size_delta 3 are
// recorded as 13 in both. The data is still packed by the real method, as raw deflate for 8 and
// unchanged for any other. A value that does not fit its field, such as a size below zero, makes
// struct.pack raise and the run fail. With zipfile, ZipInfo cuts a name at a NUL and stores
// non-ASCII names as UTF-8, so byte-exact names need the hand-packed form.
const char kArchiveScript[] = R"(
import io, json, struct, sys, zipfile, zlib
def build(spec):
  entries = spec["entries"]
  if spec["zipfile"]:
      class Unseekable(io.RawIOBase):
          def __init__(self):
              self.buf = bytearray()
          def writable(self):
              return True
          def write(self, b):
              self.buf += b
              return len(b)
      target = Unseekable() if spec["descriptor"] else io.BytesIO()
      with zipfile.ZipFile(target, "w") as z:
          for e in entries:
              method = zipfile.ZIP_DEFLATED if e["method"] == 8 else zipfile.ZIP_STORED
              z.writestr(zipfile.ZipInfo(e["name"]), bytes.fromhex(e["data"]), compress_type=method,
                         compresslevel=e["level"])
      data = bytes(target.buf) if spec["descriptor"] else target.getvalue()
  else:
      local, central = bytearray(), bytearray()
      for e in entries:
          name, raw = e["name"].encode("latin1"), bytes.fromhex(e["data"])
          if e["method"] == 8:
              c = zlib.compressobj(e["level"], zlib.DEFLATED, -15)
              comp = c.compress(raw) + c.flush()
          else:
              comp = raw
          method = e["method"] if e["recorded_method"] < 0 else e["recorded_method"]
          crc, usize = zlib.crc32(raw) ^ e["crc_xor"], len(raw) + e["size_delta"]
          offset = len(local)
          local += struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, e["flags"], method, 0, 0, crc, len(comp), usize,
                               len(name), 0) + name + comp
          central += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 20, 20, e["flags"], method, 0, 0, crc, len(comp),
                                 usize, len(name), 0, 0, 0, 0, 0, offset) + name
      count = len(entries) if spec["declared_count"] < 0 else spec["declared_count"]
      data = bytes(local + central) + struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(central),
                                                  len(local), 0)
  return data
for path, spec in json.load(open(sys.argv[1])):
  open(path, "wb").write(build(spec))
)";

// Entry data can be any bytes, while JSON strings must be valid UTF-8, so it travels as hex.
std::string s_hex(const std::string &bytes) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out;
  // Unsigned matters: a plain char of 0x80 or more could be negative, and the shift would then
  // index outside the digits.
  for (unsigned char c : bytes) {
    out += kDigits[c >> 4];
    out += kDigits[c & 15];
  }
  return out;
}

nlohmann::json s_spec_json(const ArchiveSpec &spec) {
  nlohmann::json entries = nlohmann::json::array();
  for (const ArchiveEntry &e : spec.entries) {
    std::string name;  // bytes as code points 0..255, so that python's latin1 gives them back
    for (unsigned char c : e.name) {
      if (c < 0x80) {
        name += (char)c;
      } else {
        // Two-byte UTF-8, with the shift done before the or: byte 0xE9 becomes C3 A9, which Python
        // reads as code point E9 and latin1 turns back into the one byte E9.
        name += (char)(0xC0 | c >> 6);
        name += (char)(0x80 | (c & 0x3F));
      }
    }
    entries.push_back({{"name", name}, {"data", s_hex(e.data)}, {"method", e.method}, {"level", e.level},
                       {"crc_xor", e.crc_xor}, {"size_delta", e.size_delta}, {"flags", e.flags},
                       {"recorded_method", e.recorded_method}});
  }
  return {{"entries", entries},
          {"zipfile", spec.zipfile},
          {"descriptor", spec.descriptor},
          {"declared_count", spec.declared_count}};
}

}  // namespace

bool WriteArchives(const std::vector<std::pair<std::string, ArchiveSpec>> &archives) {
  // Also guards archives[0] below, which names the spec file.
  if (archives.empty()) return true;
  nlohmann::json json = nlohmann::json::array();
  for (const auto &a : archives) json.push_back(nlohmann::json::array({a.first, s_spec_json(a.second)}));
  // Lies beside the first archive, so that folder must exist and be writable, and a file already
  // at this name is overwritten and then removed.
  std::string spec_path = archives[0].first + ".json";
  std::ofstream(spec_path, std::ios::binary) << json.dump();
  // Under -c, sys.argv[0] is "-c" itself, which makes the spec path sys.argv[1].
  std::vector<std::string> args = {"python3", "-c", kArchiveScript, spec_path};
  std::vector<char *> argv;
  // These pointers lead into the strings of args, so args must stay alive and unchanged until the
  // spawn. The null pushed afterwards ends the list.
  for (std::string &a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  int status = 0;
  // A child that never started is not waited for; one that did is reaped here, and a death by
  // signal counts as failure just like a non-zero exit. After a failure, archives earlier in the
  // list may already have been written.
  bool ok = posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) == 0 &&
            waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
  // Only after the wait, since the child reads this file while it runs.
  std::filesystem::remove(spec_path);
  return ok;
}

}  // namespace modfix
