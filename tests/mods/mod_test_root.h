// A mods root of the tests: a temporary folder, packages written into it
// and the runtime started on it for this game and the busy ROM.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <algorithm>
#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "mods/mod_runtime_internal.h"
#include "support/mod_fixtures.h"
#include "support/test_host.h"

namespace modtest {

// A [[feature]] row, then extra lines of the manifest.
inline std::string Feature(const std::string &id, bool default_enabled, const std::string &extra = "") {
  return "[[feature]]\nid = \"" + id + "\"\nname = \"" + id +
         "\"\ndefault_enabled = " + (default_enabled ? "true" : "false") + "\n" + extra;
}

// A [[resource]] row of a feature; extra lines go inside it.
inline std::string Resource(const std::string &feature, const std::string &id, const std::string &extra = "") {
  return "[[resource]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\nlabel = \"" + id + "\"\n" + extra;
}

inline std::string Plugin(const std::string &feature, const std::string &id) {
  return "[[plugin]]\nfeature = \"" + feature + "\"\nid = \"" + id + "\"\n";
}

// What a program from PATH prints on standard output for the arguments.
inline std::string ToolOutput(const std::vector<std::string> &argv) {
  hostenv::TempDir logs;
  pid_t pid = hostenv::SpawnLogged("/usr/bin/env", argv, {"PATH=/usr/bin:/bin", "LC_ALL=C"}, logs / "out", logs / "err");
  int status = 0;
  if (pid > 0) waitpid(pid, &status, 0);
  return hostenv::ReadFile(logs / "out");
}

// Every path under root, as `find <root> | sort` lists it.
inline std::string FindSorted(const std::string &root) {
  std::string listing = ToolOutput({"find", root});
  std::vector<std::string> lines;
  for (size_t start = 0, end; start < listing.size(); start = end + 1) {
    end = listing.find('\n', start);
    if (end == std::string::npos) end = listing.size();
    lines.push_back(listing.substr(start, end - start));
  }
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (const std::string &line : lines) out += line + "\n";
  return out;
}

class ModRoot : public testing::Test {
 protected:
  // Installs <id>/<version> targeting the busy ROM (or rom_sha256) with body.
  void Install(const std::string &id, const std::string &version, const std::string &body,
               const std::string &rom_sha256 = testhost::RomSha256()) {
    modfix::WritePackage(root_.path(), id, version, modfix::Manifest(id, version, rom_sha256, body));
  }
  // Initialises the runtime on the root; the test fails when it does not start.
  void Start() {
    ASSERT_EQ(snes_mod_runtime_initialize_c(root_.path().c_str(), modfix::kGameId, testhost::RomSha256().c_str()), 1)
        << snes_mod_runtime_last_error_c();
  }
  Quillfen::internal::FeatureSelection &Choice(const std::string &package, const std::string &feature) {
    return Quillfen::internal::state().selections[package].features[feature];
  }
  std::string StateText() const { return hostenv::ReadFile(root_ / "state.toml"); }
  // The folder of an installed version under the root.
  std::string PackageDir(const std::string &id, const std::string &version) const {
    return root_ / ("packages/" + id + "/" + version);
  }

  hostenv::TempDir root_;
};

}  // namespace modtest
