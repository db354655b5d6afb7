// Command line: the record, the words handed back, every refusal with its
// message, and the usage text.
#include "host/host_args.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host_test_env.h"

namespace {

// Compared byte for byte, so spacing and newlines count. The first line names "quillfen", the
// program word Parsed puts in argv[0], which lets the refusal tests append this same text to their
// message.
const char kUsage[] =
    "usage: quillfen [options] [<rom>]\n\n"
    "  <rom>                 ROM to run. Optional: the launcher or a\n"
    "                        cached rom.cfg supplies one otherwise.\n"
    "  --rom <path>          the same thing under a flag, for callers\n"
    "                        that build a command line programmatically.\n"
    "  --no-launcher         boot straight into the game.\n"
    "  --launcher            force the launcher even with a ROM given.\n"
    "  --config <path>       use this config.ini instead of anchoring to\n"
    "                        the executable's directory.\n"
    "  --expose-coverage-mod show the optional Coverage Capture mod.\n"
    "  --coverage-capture=on|off override capture for this run.\n"
    "  --paused              start paused.\n"
    "  --script <path>       run an input script.\n"
    "  --framedump <dir>     write frames to this directory.\n"
    "  --resume-state <path> load this save state before the first frame,\n"
    "                        then delete it (the in-game launcher's restart).\n"
    "  --help, -h            this message.\n";

// Parses words after the program name "quillfen" and keeps stderr.
struct Parsed {
  // Owns the characters that argv points into, so it must not change once argv is filled. A copied
  // Parsed would still point at the strings of the original.
  std::vector<std::string> words;
  std::vector<char *> argv;
  // Passed by address and lowered by the parser as it takes words out. Afterwards it counts the
  // program name plus the leftover words.
  int argc = 0;
  int result = 0;
  HostArgs args;
  std::string err;

  explicit Parsed(std::vector<std::string> w) : words(std::move(w)) {
    // The name goes in before any pointer is taken, because an insert moves the strings and would
    // leave earlier pointers dangling.
    words.insert(words.begin(), "quillfen");
    for (std::string &s : words) argv.push_back(s.data());
    // The closing null is not counted in argc, as in main. The leftover test checks that it still
    // follows the last word after parsing.
    argv.push_back(nullptr);
    argc = (int)words.size();
    // The parser gets the address of this local pointer, while Leftover reads through argv. The
    // tests therefore rely on the leftover words being moved up within the same array.
    char **v = argv.data();
    // GoogleTest allows one stderr capture at a time, so it is closed here before a test opens its
    // own.
    testing::internal::CaptureStderr();
    result = quillfen_host_args_parse(&argc, &v, &args);
    err = testing::internal::GetCapturedStderr();
  }
  std::vector<std::string> Leftover() const {
    std::vector<std::string> out;
    for (int i = 1; i < argc; i++) out.push_back(argv[i]);
    return out;
  }
};

TEST(HostArgs, HelpPrintsTheUsageByteForByte) {
  testing::internal::CaptureStderr();
  quillfen_host_args_usage("quillfen", nullptr);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), kUsage);
  testing::internal::CaptureStderr();
  // An empty program name prints as <game>, and the second argument is appended after the usage.
  // The first line is 32 characters with its newline and the extra text is 7, hence the two substr
  // calls.
  quillfen_host_args_usage("", "\nextra\n");
  std::string with_extra = testing::internal::GetCapturedStderr();
  EXPECT_EQ(with_extra.substr(0, 32), "usage: <game> [options] [<rom>]\n");
  EXPECT_EQ(with_extra.substr(with_extra.size() - 7), "\nextra\n");
}

TEST(HostArgs, FlagsPathsAndLeftoverWords) {
  hostenv::TempDir dir;
  hostenv::ScopedCwd cwd(dir.path());
  // The first plain word, x.sfc, becomes the ROM and y.sfc stays behind. The second --paused is
  // taken as the value of --config, so the paused flag comes from the first one.
  Parsed p({"--paused", "--no-launcher", "--expose-coverage-mod", "--coverage-capture=off", "x.sfc",
            "y.sfc", "--config", "--paused", "--resume-state", "st/quick.sav", "-", "--zzz", ""});
  ASSERT_EQ(p.result, 1) << p.err;
  EXPECT_EQ(p.args.paused, 1);
  EXPECT_EQ(p.args.no_launcher, 1);
  EXPECT_EQ(p.args.launcher, 0);
  EXPECT_EQ(p.args.expose_coverage_mod, 1);
  EXPECT_EQ(p.args.coverage_capture, 0);
  EXPECT_EQ(p.args.help, 0);
  EXPECT_EQ(std::string(p.args.rom_path), dir / "x.sfc");
  EXPECT_EQ(std::string(p.args.config_path), dir / "--paused") << "a value may begin with '-'";
  EXPECT_EQ(std::string(p.args.resume_state_path), dir / "st/quick.sav")
      << "relative paths are made absolute against the start folder";
  EXPECT_EQ(p.args.script_path, nullptr);
  EXPECT_EQ(p.args.framedump_dir, nullptr);
  // The unknown option, the lone dash and the empty word survive in their original order, since
  // parsing does not judge them.
  EXPECT_EQ(p.Leftover(), (std::vector<std::string>{"y.sfc", "-", "--zzz", ""}));
  EXPECT_EQ(p.argv[p.argc], nullptr);
  EXPECT_EQ(p.err, "");

  Parsed fresh({});
  EXPECT_EQ(fresh.result, 1);
  // -1 means the option was not given, which keeps it apart from the 0 that "off" stores above.
  EXPECT_EQ(fresh.args.coverage_capture, -1);
  EXPECT_EQ(fresh.args.rom_path, nullptr);
  EXPECT_EQ(fresh.argc, 1);
}

TEST(HostArgs, RomFlagOverridesThePositionalRom) {
  Parsed p({"--rom", "/r/a.sfc", "/r/b.sfc", "--rom", "/r/c.sfc"});
  ASSERT_EQ(p.result, 1);
  EXPECT_STREQ(p.args.rom_path, "/r/c.sfc") << "the last value counts";
  EXPECT_EQ(p.err, "note: --rom /r/c.sfc overrides the positional ROM /r/b.sfc\n");
  EXPECT_TRUE(p.Leftover().empty()) << "the positional ROM is dropped";

  Parsed same({"--rom", "/r/a.sfc", "/r/a.sfc"});
  EXPECT_EQ(same.err, "") << "no note when both agree";
}

TEST(HostArgs, RefusalsNameTheProblem) {
  const struct {
    const char *name;
    std::vector<std::string> words;
    std::string message;  // stderr before the usage, or all of it
    bool usage;
  } kCases[] = {
      {"launcher and no-launcher", {"--launcher", "--no-launcher"},
       "--launcher and --no-launcher are mutually exclusive\n\n", true},
      {"rom without a path", {"--rom"}, "--rom requires a path\n\n", true},
      {"script without a path", {"x.sfc", "--script"}, "--script requires a path\n\n", true},
      {"coverage value compared with case", {"--coverage-capture=ON"},
       "--coverage-capture requires on or off\n", false},
  };
  // The message is matched whole, so a refusal with usage false also proves that no usage text
  // follows it.
  for (const auto &c : kCases) {
    Parsed p(c.words);
    EXPECT_EQ(p.result, 0) << c.name;
    EXPECT_EQ(p.err, c.message + (c.usage ? kUsage : "")) << c.name;
  }
}

TEST(HostArgs, HelpSkipsTheLaterChecks) {
  // The launcher pair is refused in the test above, yet passes here because -h was given.
  Parsed p({"-h", "--launcher", "--no-launcher", "rel.sfc"});
  EXPECT_EQ(p.result, 1);
  EXPECT_EQ(p.args.help, 1);
  EXPECT_STREQ(p.args.rom_path, "rel.sfc") << "not made absolute under --help";
  EXPECT_EQ(p.err, "");
}

TEST(HostArgs, UnknownOptionsAreRefusedAfterParsing) {
  // Parsing succeeds and leaves --frobnicate among the words. The refusal is a second step over
  // argc and argv as the parser left them.
  Parsed p({"--frobnicate", "x.sfc"});
  ASSERT_EQ(p.result, 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(quillfen_host_args_reject_unknown(p.argc, p.argv.data(), nullptr, nullptr), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("unknown option: --frobnicate\n\n") + kUsage);

  // y.sfc is taken as the ROM, so z.sfc and "-" are what the second step sees.
  Parsed q({"y.sfc", "z.sfc", "-"});
  testing::internal::CaptureStderr();
  EXPECT_EQ(quillfen_host_args_reject_unknown(q.argc, q.argv.data(), "quillfen", nullptr), 1)
      << "plain words and a lone '-' are not options";
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
