// A .snesmod package archive from outside (a player's download, a peer's
// transfer): the input is the archive file, installed into an empty mods
// root two folders down. A refusal leaves the root exactly as it was (no
// staging folder); an installation publishes packages/<id>/<version> and
// nothing else; and nothing appears beside the root or above it.
#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>

#include "fuzz/fuzz_common.h"
#include "mods/mod_runtime_internal.h"

namespace fs = std::filesystem;
using namespace Quillfen::internal;

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_zip_archive");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::error_code ec;
  for (const auto &e : fs::directory_iterator(".")) fs::remove_all(e.path(), ec);
  fs::create_directories("mods/root/packages");
  Runtime &rt = state();
  rt = Runtime{};
  rt.root = "mods/root";
  FUZZ_CHECK(fuzz::WriteFile("input.snesmod", data, size), "cannot write the archive");
  std::string id, version, error;
  bool ok = install_archive("input.snesmod", &id, &version, &error, false);
  // Beside the root and above it: only what was there.
  for (const auto &[dir, kept] : {std::pair<const char *, std::vector<std::string>>{".", {"input.snesmod", "mods"}},
                                  {"mods", {"root"}}}) {
    std::vector<std::string> names;
    for (const auto &e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    FUZZ_CHECK(names == kept, "%s written in '%s'", names.size() > kept.size() ? "something" : "a name changed", dir);
  }
  std::vector<std::string> found;
  for (const auto &e : fs::recursive_directory_iterator("mods/root")) {
    std::string rel = fs::relative(e.path(), "mods/root").string();
    if (rel == "packages") continue;
    if (ok && (rel == "packages/" + id || rel.rfind("packages/" + id + "/" + version, 0) == 0)) continue;
    found.push_back(rel);
  }
  FUZZ_CHECK(found.empty(), "%s left %s behind", ok ? "an installation" : "a refusal", found[0].c_str());
  FUZZ_CHECK(ok || !error.empty(), "a refusal without a message");
  FUZZ_CHECK(!ok || (plain_component(id) && plain_component(version)), "published under '%s/%s'", id.c_str(),
             version.c_str());
  return 0;
}
