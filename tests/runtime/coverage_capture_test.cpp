// Interpreter-coverage capture: the switch and its sources, the capture
// paths, the discovery records and their journal rows, RAM-routine images
// and the manifest. Capture state is process-wide: every case runs in a
// forked child.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "host/atomic_file.h"
#include "host/env_switch.h"
#include "runtime/common_cpu_infra.h"
#include "runtime/common_rtl.h"
#include "runtime/cpu_state.h"
#include "runtime/interp_bridge.h"
#include "runtime/interp_bridge_coverage.h"
#include "runtime/test_rom.h"
#include "runtime/tier2_capture.h"
#include "support/child.h"
#include "support/harness.h"
#include "support/testdata.h"

namespace {

namespace fs = std::filesystem;

// Env and the table in SwitchSourcesDecideInOrder both clear this list before they set their own
// values, so a setting inherited from the shell that runs the tests cannot change a result. A case
// that starts to depend on another variable needs it listed here too.
const char *const kVariables[] = {"QUILLFEN_TIER2_CAPTURE", "QUILLFEN_TIER2",         "QUILLFEN_TIER2_JOURNAL",
                                  "QUILLFEN_TIER2_MANIFEST", "QUILLFEN_COVERAGE_DIR", "XDG_STATE_HOME",
                                  "QUILLFEN_TIER2_VERBOSE"};

// A clean environment with the given NAME=value pairs (in the child).
void Env(std::initializer_list<std::string> pairs) {
  for (const char *v : kVariables) unsetenv(v);
  for (const std::string &p : pairs) {
    size_t eq = p.find('=');
    // The split is at the first '=', so a value may itself contain one. Each pair needs at least
    // one: without it, npos + 1 wraps to 0 and the whole string becomes both name and value.
    setenv(p.substr(0, eq).c_str(), p.substr(eq + 1).c_str(), 1);
  }
  env_switch_reset();
}

// The cases' folder, made by the fixture before any child forks.
std::string s_base;

// The parent process makes the base folder and removes it again, while the cases add their own
// subfolders from forked children. A child inherits s_base through the fork, but what it writes to
// statics is lost to the parent, so the folder name has to be settled in SetUp.
class Coverage : public testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/quillfen-coverage-XXXXXX";
    const char *d = mkdtemp(tmpl);
    ASSERT_NE(d, nullptr);
    s_base = d;
  }
  void TearDown() override {
    std::error_code ec;
    // The error_code overload reports a failed removal through ec instead of throwing out of
    // TearDown.
    fs::remove_all(s_base, ec);
  }
};

// A fresh folder for one case.
std::string TempDir() {
  std::string tmpl = s_base + "/case-XXXXXX";
  // mkdtemp writes the final name into its argument, so it gets a writable copy with its own
  // terminating zero. The result is an empty string when the folder cannot be made.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back(0);
  const char *d = mkdtemp(buf.data());
  return d ? d : "";
}

// A file that is missing or cannot be opened gives an empty string rather than an error, so
// callers see it as a failed comparison or a failed parse.
std::string ReadFile(const std::string &path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// The newline after the last row adds no empty element: "a\nb\n" gives two lines, which lets the
// journal cases compare the number of rows directly.
std::vector<std::string> Lines(const std::string &text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Only the permission bits are returned, without the file type. A path that stat cannot read gives
// 0, so the comparisons with 0700 also fail when the folder was never created.
unsigned Mode(const std::string &path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 ? st.st_mode & 0777 : 0;
}

// Each row configures capture in its own child and checks the resulting state, the source named
// for it and the text on stderr. A config or launch of -1 means no value was given. The rows pin
// the precedence: the environment beats a configuration of 1 in "the older name, off", and launch
// 0 beats the environment, the journal and the configuration together. An override that cannot be
// read falls through to the configuration.
TEST_F(Coverage, SwitchSourcesDecideInOrder) {
  struct Case {
    const char *name;
    std::vector<std::string> env;
    int config, launch;
    int on;
    const char *source;
    const char *message;  // expected on stderr, or null for nothing
  } cases[] = {
      {"nothing given, game default 0", {}, -1, -1, 0, "default", nullptr},
      {"environment YES", {"QUILLFEN_TIER2_CAPTURE=YES"}, -1, -1, 1, "environment", nullptr},
      {"the older name, off", {"QUILLFEN_TIER2=off"}, 1, -1, 0, "environment", nullptr},
      {"maybe leaves the configuration's value",
       {"QUILLFEN_TIER2_CAPTURE=maybe"}, 1, -1, 1, "config",
       "[coverage] invalid boolean 'maybe'; override ignored\n"},
      {"eight characters are ignored silently", {"QUILLFEN_TIER2_CAPTURE=yesyesye"}, 0, -1, 0, "config", nullptr},
      {"journal alone", {"QUILLFEN_TIER2_JOURNAL=/tmp/unused.jsonl"}, -1, -1, 1, "journal environment", nullptr},
      {"journal 0 is no journal", {"QUILLFEN_TIER2_JOURNAL=0"}, -1, -1, 0, "default", nullptr},
      {"launch 0 wins over all",
       {"QUILLFEN_TIER2_CAPTURE=yes", "QUILLFEN_TIER2_JOURNAL=/tmp/unused.jsonl"}, 1, 0, 0, "launch", nullptr},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ExpectPassesInChild([&] {
      for (const char *v : kVariables) unsetenv(v);
      // putenv keeps the pointer it is given instead of copying the text, so the string must
      // outlive this call; the duplicate is left allocated until the child ends. Env is not used
      // because it takes an initializer_list and the table holds vectors.
      for (const std::string &p : c.env) putenv(strdup(p.c_str()));
      env_switch_reset();
      testing::internal::CaptureStderr();
      tier2_capture_set_default_enabled(0);
      tier2_capture_configure(0, c.config, c.launch);
      std::string err = testing::internal::GetCapturedStderr();
      EXPECT_EQ(tier2_capture_enabled(), c.on);
      EXPECT_STREQ(tier2_capture_setting_source(), c.source);
      if (c.message) {
        EXPECT_NE(err.find(c.message), std::string::npos) << err;
      } else {
        // Rows without a message demand complete silence, which is what separates the
        // eight-character value from "maybe": both are ignored, but only the shorter one is
        // reported.
        EXPECT_EQ(err, "");
      }
    });
  }
  // The mod feature's selection, below the configuration.
  ExpectPassesInChild([] {
    // The selection of 1 decides while nothing above it is set. A configuration of 0 then
    // overrides it, which shows that an explicit "off" counts as a value and not as absent. The 1
    // passed first to tier2_capture_configure comes back from tier2_capture_exposed.
    Env({});
    tier2_capture_set_selection(1);
    EXPECT_EQ(tier2_capture_enabled(), 1);
    EXPECT_STREQ(tier2_capture_setting_source(), "mod");
    tier2_capture_configure(1, 0, -1);
    EXPECT_EQ(tier2_capture_enabled(), 0);
    EXPECT_STREQ(tier2_capture_setting_source(), "config");
    EXPECT_EQ(tier2_capture_exposed(), 1);
  });
}

// The title has a space and a slash on purpose: both must become underscores, since a slash left
// in place would split the title into two folders.
TEST_F(Coverage, PathsFolderPerTitleAndCaptureId) {
  ExpectPassesInChild([] {
    std::string dir = TempDir() + "/coverage";
    Env({"QUILLFEN_COVERAGE_DIR=" + dir});
    tier2_capture_configure(0, -1, 1);
    testing::internal::CaptureStderr();
    std::string manifest = tier2_capture_manifest_path("Tess ti/tle");
    std::string err = testing::internal::GetCapturedStderr();
    std::smatch m;
    // Group 1 is the whole capture id, group 2 the time in seconds and group 3 the process id. The
    // folder goes into the pattern unescaped, which works because its path holds only letters,
    // digits, slashes and hyphens; a base path with a dot or a plus would need escaping.
    std::regex form(dir + "/Tess_ti_tle/(Tess_ti_tle_([0-9]+)_p([0-9]+)_s1)\\.json");
    ASSERT_TRUE(std::regex_match(manifest, m, form)) << manifest;
    // The body runs in the child, so getpid gives the child's id, the same process that built the
    // path.
    EXPECT_EQ(std::stol(m[3]), (long)getpid());
    EXPECT_NEAR(std::stoll(m[2]), (long long)time(nullptr), 5);
    EXPECT_EQ(Mode(dir), 0700u);
    EXPECT_EQ(Mode(dir + "/Tess_ti_tle"), 0700u);
    EXPECT_EQ(std::string(tier2_capture_journal_path("Tess ti/tle")), dir + "/Tess_ti_tle/" + m[1].str() + ".jsonl");
    // Configuration ran before stderr was captured, so this line comes from the first request for
    // a path, not from switching capture on.
    EXPECT_EQ(err, "[coverage] enabled (launch); export: " + manifest + "\n");
  });

  // With an explicit manifest the journal sits beside it. A name ending in .json turns into
  // .jsonl, while another ending is kept and .jsonl is added after it, so the two names differ in
  // both rows.
  struct Case {
    const char *manifest, *journal;
  } cases[] = {{"m.json", "m.jsonl"}, {"m.out", "m.out.jsonl"}};
  for (const Case &c : cases) {
    ExpectPassesInChild([&] {
      std::string dir = TempDir();
      Env({"QUILLFEN_TIER2_MANIFEST=" + dir + "/" + c.manifest});
      tier2_capture_configure(0, -1, 1);
      EXPECT_EQ(std::string(tier2_capture_manifest_path("t")), dir + "/" + c.manifest);
      EXPECT_EQ(std::string(tier2_capture_journal_path("t")), dir + "/" + c.journal);
    });
  }
}

// The first identity and the path request put a capture titled "t" on the explicit name. Changing
// the first identity value from "aa" to "bb" must then move the existing export aside instead of
// letting the next capture overwrite it. The archive name carries the title, the time, the process
// id and the sequence of a capture.
TEST_F(Coverage, PathsIdentityChangeArchivesTheExplicitManifest) {
  ExpectPassesInChild([] {
    std::string dir = TempDir();
    std::string path = dir + "/m.json";
    Env({"QUILLFEN_TIER2_MANIFEST=" + path});
    tier2_capture_configure(0, -1, 1);
    tier2_capture_set_identity("aa", nullptr, "pp", "lorom");
    ASSERT_EQ(std::string(tier2_capture_manifest_path("t")), path);
    // The temporary stream is destroyed at the end of the statement, so the text is flushed and
    // the file closed before the identity changes.
    std::ofstream(path) << "old export";
    tier2_capture_set_identity("bb", nullptr, "pp", "lorom");
    EXPECT_FALSE(fs::exists(path));
    std::vector<std::string> archived;
    for (const auto &e : fs::directory_iterator(dir)) archived.push_back(e.path().filename());
    ASSERT_EQ(archived.size(), 1u);
    EXPECT_TRUE(std::regex_match(archived[0], std::regex("m\\.json\\.t_[0-9]+_p[0-9]+_s1\\.previous\\.json")))
        << archived[0];
    EXPECT_EQ(ReadFile(dir + "/" + archived[0]), "old export");
    EXPECT_EQ(std::string(tier2_capture_manifest_path("t")), path) << "the next capture uses the name again";
  });
}

// A regular file in the folder's place makes creation fail for root as well, which removing write
// permission would not do. Four calls then run into the failure, and the exact comparison of
// stderr requires that it is reported once, not once per call.
TEST_F(Coverage, PathsAnUncreatableFolderLeavesTheGameRunning) {
  ExpectPassesInChild([] {
    std::string dir = TempDir();
    std::ofstream(dir + "/file") << "x";
    Env({"QUILLFEN_COVERAGE_DIR=" + dir + "/file"});  // a file where the folder should be
    tier2_capture_configure(0, -1, 1);
    testing::internal::CaptureStderr();
    EXPECT_STREQ(tier2_capture_manifest_path("t"), "");
    EXPECT_STREQ(tier2_capture_journal_path("t"), "");
    EXPECT_EQ(tier2_capture_journal("t"), nullptr);
    EXPECT_GE(tier2_discover(0x8000, 0x9000, 0, kTier2IndirectDispatch, -1), 0) << "records are still kept";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[coverage] cannot create capture directory/path\n");
    EXPECT_EQ(tier2_capture_journal_failed(), 1);
  });
}

// --- records ---

// Capture on with the journal in a fresh folder; returns its path.
std::string CaptureInto() {
  std::string dir = TempDir();
  Env({"QUILLFEN_TIER2_JOURNAL=" + dir + "/j.jsonl", "QUILLFEN_COVERAGE_DIR=" + dir});
  // Neither a configuration nor a launch value is given, so capture comes on through the journal
  // variable alone. The call has to follow Env, which puts that variable in place.
  tier2_capture_configure(0, -1, -1);
  return dir + "/j.jsonl";
}

// Null means no record or more than one, so a non-null result also proves that repeated calls with
// the same tuple were merged into a single record.
const Tier2CovRecord *Only() { return g_tier2_cov_count == 1 ? &g_tier2_cov[0] : nullptr; }

TEST_F(Coverage, RecordsCountsPendingAndJournalRows) {
  struct Case {
    const char *name;
    std::function<void()> check;
  } cases[] = {
      {"one fallback taken 1000 times",
       [] {
         // Each tier2_discover raises pending and the matching tier2_record settles it, so 1000
         // rounds end at completed 1000 and pending 0. The 2000 calls leave only two journal rows,
         // the first pending hit and the first completion; the later counts live in the record
         // alone.
         std::string journal = CaptureInto();
         for (int i = 0; i < 1000; i++) {
           ASSERT_EQ(tier2_discover(0x808000, 0x809000, 3, kTier2IndirectDispatch, -1), 0);
           tier2_record(0x808000, 0x809000, 3, kTier2IndirectDispatch, kTier2Completed);
         }
         const Tier2CovRecord *r = Only();
         ASSERT_NE(r, nullptr);
         EXPECT_EQ(r->completed, 1000u);
         EXPECT_EQ(r->pending, 0u);
         // The flush comes before the file is read, so that rows still held in a buffer are
         // included in the count.
         tier2_capture_flush();
         std::vector<std::string> rows = Lines(ReadFile(journal));
         ASSERT_EQ(rows.size(), 2u);
         auto first = nlohmann::json::parse(rows[0]), second = nlohmann::json::parse(rows[1]);
         EXPECT_EQ(first["schema"], "quillfen tier2 discovery v2");
         EXPECT_EQ(first["row"]["pending_hits"], 1);
         EXPECT_EQ(second["row"]["completed_hits"], 1);
         // Mode 3 prints as M1X1 and mode 2 elsewhere as M1X0: bit 1 is the m flag and bit 0 the x
         // flag.
         EXPECT_EQ(second["row"]["entry_mx"], "M1X1");
         EXPECT_EQ(second["row"]["site_kind"], "indirect_dispatch");
         EXPECT_EQ(second["row"]["fallback_reason"], "exact_entry_unavailable");
         EXPECT_LT(first["sequence"].get<uint64_t>(), second["sequence"].get<uint64_t>());
       }},
      {"a call-gap sighting leaves pending alone",
       [] {
         CaptureInto();
         tier2_discover(0x8000, 0x9000, 0, kTier2CallGap, -1);
         tier2_record(0x8000, 0x9000, 0, kTier2CallGap, kTier2Observed);
         tier2_record(0x8000, 0x9000, 0, kTier2CallGap, kTier2Observed);
         const Tier2CovRecord *r = Only();
         ASSERT_NE(r, nullptr);
         // An observation is not an outcome: the one discovery stays pending after two sightings,
         // while completed runs in the case above bring pending back to 0.
         EXPECT_EQ(r->pending, 1u);
         EXPECT_EQ(r->observed, 2u);
       }},
      {"the 65,537th distinct site is refused",
       [] {
         CaptureInto();
         // Sites 0 to 65,536 make 65,537 distinct tuples. The first 65,536 fill the table, and the
         // last one is refused and only raises the overflow counter.
         for (uint32_t i = 0; i < 65537; i++) tier2_record(i, 0x9000, 0, kTier2GotoGap, kTier2Observed);
         EXPECT_EQ(g_tier2_cov_count, 65536);
         EXPECT_EQ(g_tier2_cov_overflow, 1u);
         char *text = nullptr;
         size_t size = 0;
         FILE *f = open_memstream(&text, &size);
         Tier2CoverageDumpJson(f);
         // The memory stream's text and size are only dependable after a flush or close, so the
         // close comes before the comparison. The buffer then belongs to the caller, hence the
         // free below.
         fclose(f);
         EXPECT_NE(std::string(text).find("\"overflowed_tuples\": 1,\n"), std::string::npos);
         free(text);
       }},
      {"a 33rd cost key in a full run of 32 slots is dropped",
       [] {
         CaptureInto();
         // PCs 2^17 apart share a home slot.
         for (uint32_t k = 0; k < 33; k++) tier2_capture_instruction(k << 17, 3, 0, 2);
         // Keys 0 to 31 take the 32 slots searched from the shared home slot, so key 32 finds
         // neither itself nor a free one. The repeat of PC 0 below finds its existing slot and
         // leaves the drop counter at 1.
         EXPECT_EQ(tier2_capture_dropped_costs(), 1u);
         tier2_capture_instruction(0, 3, 0, 2);
         EXPECT_EQ(tier2_capture_dropped_costs(), 1u) << "a key already held still counts";
       }},
      {"nothing while capture is off",
       [] {
         std::string dir = TempDir(), journal = dir + "/j.jsonl";
         Env({"QUILLFEN_TIER2_JOURNAL=" + journal, "QUILLFEN_COVERAGE_DIR=" + dir});
         tier2_capture_configure(0, -1, 0);
         EXPECT_EQ(tier2_discover(0x8000, 0x9000, 0, kTier2IndirectDispatch, -1), -1);
         tier2_record(0x8000, 0x9000, 0, kTier2IndirectDispatch, kTier2Completed);
         tier2_capture_instruction(0x8000, 0, 0, 2);
         // Starting from -1 makes the later 0 a value that interp_tier2_stats really wrote.
         int count = -1;
         interp_tier2_stats(&count, nullptr, nullptr);
         EXPECT_EQ(count, 0);
         EXPECT_FALSE(fs::exists(journal));
       }},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    ExpectPassesInChild(c.check);
  }
}

// The manifest, parsed; its text in *text when asked.
nlohmann::ordered_json ReadManifest(const std::string &path, std::string *text = nullptr) {
  // Manifest writes may still be under way when the call that asked for them returns, so the wait
  // must come before the read. The ordered JSON type keeps the keys as they stand in the file,
  // which the key-order checks rely on. Parsing throws on an empty or missing file.
  tier2_capture_wait_writes();
  std::string t = ReadFile(path);
  if (text) *text = t;
  return nlohmann::ordered_json::parse(t);
}

TEST_F(Coverage, RecordsRamRoutineWhoseBytesChangeIsNondeterministic) {
  ExpectPassesInChild([] {
    std::string dir = TempDir();
    CaptureInto();
    tier2_capture_set_identity("ab", nullptr, "pp", "lorom");
    // The fill covers $7E8000 to $7E81FF, the 512 bytes that a routine image spans in the coverage
    // ROM's manifest.
    memset(g_ram + 0x8000, 0xEA, 512);
    tier2_record(0x8000, 0x7e8000, 3, kTier2CallGap, kTier2Observed);
    tier2_record(0x8010, 0x7f0100, 3, kTier2CallGap, kTier2Observed);
    // One byte inside the first routine changes between its two sightings, while the routine at
    // $7F0100 stays the same and serves as the control. The first entry must still be one routine
    // with two hits: changed bytes set its flag and do not start a second entry.
    g_ram[0x8001] = 0x60;
    tier2_record(0x8000, 0x7e8000, 3, kTier2CallGap, kTier2Observed);
    tier2_record(0x8010, 0x7f0100, 3, kTier2CallGap, kTier2Observed);
    Tier2CoverageWriteManifest((dir + "/m.json").c_str(), "t");
    auto m = ReadManifest(dir + "/m.json");
    ASSERT_EQ(m["ram_routines"].size(), 2u);
    EXPECT_EQ(m["ram_routines"][0]["entry_pc24"], "0x7E8000");
    EXPECT_EQ(m["ram_routines"][0]["nondeterministic"], true);
    EXPECT_EQ(m["ram_routines"][0]["hits"], 2);
    EXPECT_EQ(m["ram_routines"][1]["nondeterministic"], false);
  });
}

// --- the manifest of a run ---

TEST_F(Coverage, ManifestARunOfTheCoverageRom) {
  ExpectPassesInChild([] {
    std::string dir = TempDir();
    Env({"QUILLFEN_COVERAGE_DIR=" + dir});
    tier2_capture_configure(0, -1, 1);
    ASSERT_TRUE(harness::BootFile(testdata::TestRom("coverage")));
    tier2_capture_set_identity("0123abcd", "main", "feed", "lorom");
    testing::internal::CaptureStderr();
    harness::RunFrames(10);
    uint8_t *wram = harness::Wram();
    ASSERT_EQ(wram[0x22], 0x5a) << "the RAM routine ran";
    // The count is read from work RAM instead of being fixed, since it depends on how many frames
    // the ROM needs before its loop starts. The cost checks below compare against this same
    // number, so no frame may run between here and the manifest.
    unsigned runs = wram[0x20];
    ASSERT_GE(runs, 5u);
    Tier2CoverageWriteDefaultManifest("tessaline");
    std::string path = tier2_capture_manifest_path("tessaline");
    std::string text;
    auto m = ReadManifest(path, &text);
    testing::internal::GetCapturedStderr();

    std::vector<std::string> keys;
    for (auto it = m.begin(); it != m.end(); ++it) keys.push_back(it.key());
    const std::vector<std::string> expected = {
        "schema", "capture_id", "rom_title", "sequence", "identity", "total_tier_hits", "distinct_sites",
        "overflowed_tuples", "journal_write_failures", "discoveries", "ram_routines_overflow", "ram_routines",
        "dropped_cost_samples", "costs", "checkpoint_complete"};
    // Names and order are both compared, so a field that is added, dropped or moved in the
    // manifest must be changed here as well.
    EXPECT_EQ(keys, expected);
    EXPECT_EQ(m["schema"], "quillfen tier2 coverage v2");
    EXPECT_EQ(m["identity"]["rom_sha256"], "0123abcd");
    EXPECT_EQ(m["identity"]["mapper"], "lorom");
    EXPECT_EQ(m["identity"]["build_digest"].get<std::string>().size(), 64u) << "the executable's digest";

    ASSERT_EQ(m["ram_routines"].size(), 1u);
    const auto &rt = m["ram_routines"][0];
    std::vector<std::string> rt_keys;
    for (auto it = rt.begin(); it != rt.end(); ++it) rt_keys.push_back(it.key());
    EXPECT_EQ(rt_keys, (std::vector<std::string>{"entry_pc24", "likely_len", "terminated", "hash", "hits",
                                                 "first_frame", "first_caller", "entry_mx", "emulation",
                                                 "nondeterministic", "bytes"}));
    EXPECT_EQ(rt["entry_pc24"], "0x7E8000");
    EXPECT_EQ(rt["likely_len"], 512);
    EXPECT_EQ(rt["nondeterministic"], false);
    std::string hex;
    // The hash is worked out again from work RAM as 32-bit FNV-1a: xor the byte first, then
    // multiply, with overflow wrapping. Swapping the two steps gives a different value. Reading
    // the RAM after the run is valid because the routine's bytes did not change, which the
    // nondeterministic check above confirms.
    uint32_t fnv = 0x811c9dc5u;
    for (int k = 0; k < 512; k++) {
      char two[3];
      snprintf(two, sizeof(two), "%02X", wram[0x8000 + k]);
      hex += two;
      fnv = (fnv ^ wram[0x8000 + k]) * 16777619u;
    }
    EXPECT_EQ(rt["bytes"], hex);
    // Eleven characters hold "0x", eight digits and the terminating zero; the nine of name below
    // hold six digits in the same way. A smaller buffer would cut the text short and the
    // comparison would fail.
    char hash[11];
    snprintf(hash, sizeof(hash), "0x%08X", fnv);
    EXPECT_EQ(rt["hash"], hash);

    // The routine's four instructions, each counted once per run.
    for (uint32_t pc : {0x7e8000u, 0x7e8002u, 0x7e8004u, 0x7e8006u}) {
      char name[9];
      snprintf(name, sizeof(name), "0x%06X", pc);
      bool found = false;
      for (const auto &c : m["costs"]) {
        // The scan goes on after a match, so a second cost row for the same PC under another mode
        // would fail the checks instead of passing unseen.
        if (c["target_pc24"] != name) continue;
        found = true;
        EXPECT_EQ(c["processor"], "snes_cpu");
        EXPECT_EQ(c["entry_mx"], "M1X0") << name;
        EXPECT_EQ(c["interpreted_instructions"], runs) << name;
        // This is a lower bound of two cycles per instruction, not an exact cost: 5 runs need at
        // least 10 cycles.
        EXPECT_GE(c["guest_cycles"].get<uint64_t>(), 2u * runs) << name;
      }
      EXPECT_TRUE(found) << name;
    }
    bool call_gap = false;
    for (const auto &d : m["discoveries"]) call_gap |= d["site_kind"] == "call_gap" && d["target_pc24"] == "0x7E8000";
    EXPECT_TRUE(call_gap);
  });
}

TEST_F(Coverage, ManifestEmptyRamRoutinesAndAFailedRename) {
  ExpectPassesInChild([] {
    std::string dir = TempDir();
    CaptureInto();
    tier2_capture_set_identity("ab", nullptr, "pp", "lorom");
    std::string text;
    Tier2CoverageWriteManifest((dir + "/m.json").c_str(), "t");
    ReadManifest(dir + "/m.json", &text);
    // The raw text is searched because parsing would hide the layout: an empty list must close on
    // the same line, directly followed by the next key.
    EXPECT_NE(text.find("\"ram_routines\":[],\"dropped_cost_samples\":"), std::string::npos) << text;

    // A folder in the manifest's place cannot be renamed over.
    std::string blocked = dir + "/blocked.json";
    fs::create_directory(blocked);
    std::ofstream(blocked + "/old") << "old export";
    testing::internal::CaptureStderr();
    Tier2CoverageWriteManifest(blocked.c_str(), "t");
    // The failure is reported by the write itself, so stderr may only be collected once the write
    // has finished.
    tier2_capture_wait_writes();
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "[coverage] checkpoint failed; previous export retained: " + blocked + "\n");
    EXPECT_EQ(ReadFile(blocked + "/old"), "old export");
    size_t entries = 0;
    for (const auto &e : fs::directory_iterator(dir)) entries += e.path().filename() != "j.jsonl";
    // The two entries are m.json and the blocked folder; a temporary file surviving the failed
    // rename would make three.
    EXPECT_EQ(entries, 2u) << "no temporary file left behind";
  });
}

// The clock and the step hook are lambdas without captures, so they can only reach state at
// namespace scope. Each test child has its own copy.
std::vector<int> s_steps;
int64_t s_now;

TEST_F(Coverage, ManifestEveryFiveSecondsSyncedBeforeItsRename) {
  ExpectPassesInChild([] {
    std::string dir = TempDir();
    Env({"QUILLFEN_TIER2_MANIFEST=" + dir + "/m.json", "QUILLFEN_COVERAGE_DIR=" + dir});
    tier2_capture_configure(0, -1, 1);
    tier2_capture_set_clock_for_test([] { return s_now; });
    tier2_capture_set_identity("ab", nullptr, "pp", "lorom");
    atomic_file_set_step_hook([](int step) { s_steps.push_back(step); });
    s_now = 1000;
    Tier2CoverageTick();
    s_now = 1004;
    Tier2CoverageTick();
    tier2_capture_wait_writes();
    EXPECT_FALSE(fs::exists(dir + "/m.json")) << "not before five seconds";
    s_now = 1005;
    Tier2CoverageTick();
    tier2_capture_wait_writes();
    EXPECT_TRUE(fs::exists(dir + "/m.json"));
    // The steps have been collected since before the first tick, so a single 1 to 4 sequence also
    // proves that the ticks at 1000 and 1004 started no write.
    EXPECT_EQ(s_steps, (std::vector<int>{1, 2, 3, 4})) << "written, synced, renamed, folder synced";

    s_steps.clear();
    EXPECT_EQ(tier2_capture_write_cost_checkpoint("t"), 1);
    // There is no wait before this check, unlike after the ticks: the cost checkpoint has to be
    // complete when its call returns.
    EXPECT_EQ(s_steps, (std::vector<int>{1, 2, 3, 4}));
    auto m = ReadManifest(dir + "/m.json");
    EXPECT_EQ(m["capture_scope"], "instruction_costs_only");
    atomic_file_set_step_hook(nullptr);
  });
}

TEST_F(Coverage, RecordsTierDispatchRecordsEachFallbackRun) {
  ExpectPassesInChild([] {
    CaptureInto();
    // The game record is static so that the pointer handed to RtlRegisterGame stays valid for the
    // rest of the child.
    static RtlGameInfo info{};
    info.title = "t";
    RtlRegisterGame(&info);
    std::vector<uint8_t> rom = test_rom::LoRom(3);
    const uint8_t code[] = {0xa9, 0x05, 0x85, 0x20, 0x60};  // $8000: LDA #5; STA $20; RTS
    memcpy(rom.data(), code, sizeof(code));
    testing::internal::CaptureStdout();
    ASSERT_NE(rtl_console_start(rom.data(), rom.size()), nullptr);
    testing::internal::GetCapturedStdout();
    g_cpu.e = 0;
    // The code needs an 8-bit accumulator. With m clear, LDA would take $85 as the high byte of
    // its operand and the next byte, $20, would run as a JSR.
    g_cpu.m = 1;
    g_cpu.x = 0;
    g_cpu.S = 0x01fd;  // a JSR return address above
    uint64_t hits = interp_tier_hit_count();
    for (int i = 0; i < 3; i++) {
      // The RTS pulls two bytes and leaves S at $01FF, so each round has to put it back to $01FD
      // before it dispatches again.
      g_cpu.S = 0x01fd;
      EXPECT_EQ(interp_tier_dispatch(&g_cpu, 0x8000), 0u);
    }
    EXPECT_EQ(g_ram[0x20], 5);
    // The count is compared with the value taken before the loop, so hits from starting the
    // console would not disturb it.
    EXPECT_EQ(interp_tier_hit_count(), hits + 3);
    const Tier2CovRecord *r = Only();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->site, 0x8000u);
    EXPECT_EQ(r->target, 0x8000u);
    EXPECT_EQ(r->mode, 2) << "m set, x and e clear";
    EXPECT_EQ(r->completed, 3u);
    EXPECT_EQ(r->pending, 0u);
    // The reset empties the table that r points into, so r must not be read after this line.
    Tier2CoverageReset();
    EXPECT_EQ(interp_tier_hit_count(), 0u);
    EXPECT_EQ(g_tier2_cov_count, 0);
  });
}

}  // namespace
