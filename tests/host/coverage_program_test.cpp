// Coverage capture in whole runs of the rebuilt program: the journal of the
// coverage test ROM's interpreted calls and jumps.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <cstdio>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "host/sha256.h"
#include "rebuilt_program.h"
#include "support/testdata.h"

namespace {

// Both tests share this environment: the run without the option is given the export folder too, so
// an empty folder there is down to the option alone. The frame limit ends each run without a
// player.
std::vector<std::string> Env(const rebuilt::Program &program, const std::string &dir) {
  return {"SDL_AUDIODRIVER=dummy", "QUILLFEN_RUN_FRAMES=300", "QUILLFEN_COVERAGE_DIR=" + dir};
}

// Hex form of the SHA-256 of a whole file. 32 bytes give 64 digits, and the 65th character of the
// buffer holds the terminator that the conversion to std::string relies on.
std::string FileDigest(const std::string &path) {
  std::string bytes = hostenv::ReadFile(path);
  uint8_t digest[32];
  char hex[65];
  sha256_compute(bytes.data(), bytes.size(), digest);
  sha256_hex(digest, hex);
  return hex;
}

TEST(CoverageProgram, JournalOfTheInterpretedCallsAndJumps) {
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  std::string dir = program.path("coverage");
  std::filesystem::create_directory(dir);
  rebuilt::Result r = program.Run({"--no-launcher", "--coverage-capture=on", testdata::TestRom("coverage")},
                                  Env(program, dir));
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.err.find("[coverage] enabled (launch); export: " + dir + "/tessaline/tessaline_"), std::string::npos)
      << r.err;

  std::vector<std::filesystem::path> files;
  // The journal lies one folder down, so the walk is recursive; folders are passed over, which
  // leaves a count of files alone.
  for (const auto &e : std::filesystem::recursive_directory_iterator(dir))
    if (e.is_regular_file()) files.push_back(e.path());
  // Fatal on a mismatch, because files[0] is used from here on.
  ASSERT_EQ(files.size(), 1u) << "only the journal: no identity, no manifest";
  std::string name = files[0].filename();
  EXPECT_EQ(files[0].parent_path(), std::filesystem::path(dir) / "tessaline");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(name, m, std::regex("tessaline_[0-9]+_p([0-9]+)_s1\\.jsonl"))) << name;

  std::string exe_digest = FileDigest(program.exe());
  std::istringstream in(hostenv::ReadFile(files[0]));
  // A set drops repeats while the line counter does not: six lines with one repeated triple would
  // leave five rows, and the comparison after the loop would fail.
  std::set<std::tuple<std::string, std::string, std::string>> rows;
  std::set<std::string> kinds;
  size_t lines = 0;
  for (std::string line; std::getline(in, line);) {
    lines++;
    nlohmann::json j = nlohmann::json::parse(line);  // throws on a line that is not JSON
    EXPECT_EQ(j["schema"], "quillfen tier2 discovery v2");
    EXPECT_EQ(j["rom_title"], "tessaline");
    EXPECT_EQ(j["identity"]["build_digest"], exe_digest);
    const auto &row = j["row"];
    std::string site = row["site_pc24"], target = row["target_pc24"], kind = row["site_kind"];
    kinds.insert(kind);
    rows.insert({site, target, kind});
  }
  EXPECT_EQ(rows.size(), lines) << "one row per distinct site and target";
  // Equality of the whole set, so a third kind fails just as a missing one does.
  EXPECT_EQ(kinds, (std::set<std::string>{"call_gap", "goto_gap"}));
  size_t to_ram = 0, jumps = 0;
  for (const auto &row : rows) {
    // Each comparison adds 0 or 1, so both totals count distinct rows.
    to_ram += std::get<1>(row) == "0x7E8000";
    jumps += std::get<2>(row) == "goto_gap";
  }
  EXPECT_EQ(to_ram, 1u) << "the JSL into the routine copied to bank $7E";
  EXPECT_EQ(jumps, 2u) << "both entries of the JMP (a,x) table";
  EXPECT_GE(lines, 5u) << "JSR, JSL, the RAM routine and two table entries";
}

TEST(CoverageProgram, NothingWithoutTheOption) {
  REQUIRE_X_SERVER();
  rebuilt::Program program;
  std::string dir = program.path("coverage");
  std::filesystem::create_directory(dir);
  rebuilt::Result r = program.Run({"--no-launcher", testdata::TestRom("coverage")}, Env(program, dir));
  ASSERT_TRUE(r.exited) << r.err;
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  // An empty folder is not enough: the run must also say nothing of coverage on standard error.
  EXPECT_EQ(r.err.find("[coverage]"), std::string::npos) << r.err;
}

}  // namespace
