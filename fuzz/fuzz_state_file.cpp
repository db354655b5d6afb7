// The selection state file (state.toml in the mods root) from outside: a
// file edited by hand, cut short or damaged; the input is the file. Reading
// never throws and never refuses a readable file; what it reads is written
// again, and that written file reads back to the same selection:
// write(read(x)) == write(read(write(read(x)))), for a runtime started with
// the descriptor's digest and for one started for a ROM by its digest (each
// ROM's selection in its own section). One package is installed, so that
// owner files without a feature id find their feature.
#include <cstdint>
#include <string>

#include "fuzz/fuzz_common.h"
#include "mods/mod_runtime_internal.h"

namespace {

using namespace Quillfen::internal;

void Reset(bool rom_scoped) {
  Runtime &rt = state();
  rt = Runtime{};
  rt.root = ".";
  rt.rom_scoped = rom_scoped;
  rt.rom_sha256 = std::string(64, 'a');
  Package p;
  p.id = "p";
  p.version = "1";
  p.features.resize(2);
  p.features[0].id = "a";
  p.features[1].id = "b";
  Resource r;
  r.feature = "b";
  r.id = "r";
  p.resources.push_back(r);
  rt.catalog["p"]["1"] = p;
}

std::string WriteAndRead() {
  FUZZ_CHECK(save_state(state()), "cannot save: %s", state().last_error.c_str());
  fuzz::Bytes b = fuzz::ReadFile("state.toml");
  return std::string(b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
  fuzz::EnterTempDir("fuzz_state_file");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  for (bool rom_scoped : {false, true}) {
    Reset(rom_scoped);
    FUZZ_CHECK(fuzz::WriteFile("state.toml", data, size), "cannot write state.toml");
    FUZZ_CHECK(read_state(state()), "a readable state file was refused");
    std::string first = WriteAndRead();
    Reset(rom_scoped);
    FUZZ_CHECK(read_state(state()), "the written state file was refused");
    std::string second = WriteAndRead();
    FUZZ_CHECK(
        second == first, "the written file reads back differently at %s",
        fuzz::FirstDiff(fuzz::Bytes(first.begin(), first.end()), fuzz::Bytes(second.begin(), second.end())).c_str());
  }
  return 0;
}
