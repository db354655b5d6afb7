// The package manifest reader: every refusal with its one message, the
// defaults an accepted manifest gets, the value syntax, the identifier rules
// and the whole-file reader.
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "host/host_test_env.h"
#include "mods/mod_runtime_internal.h"
#include "support/mod_fixtures.h"

namespace {

using namespace Quillfen::internal;
using namespace std::string_literals;

// Sixty-four lower-case hex digits, the form valid_sha256 accepts. The digest cases below swap in
// upper-case letters or a 0x prefix to break just that one rule.
const std::string kRom(64, 'c');

// The package keys and target every case starts from.
std::string Head(const std::string &version = "1.0") {
  return "format_version = 1\nid = \"demo\"\nversion = \"" + version + "\"\nname = \"Demo\"\n[[target]]\n"
         "game_id = \"g\"\nrom_sha256 = \"" + kRom + "\"\n";
}

// Three lines, the smallest feature a manifest is accepted with. Cases that test a later section
// need it, because a package without a feature is refused as incomplete.
const std::string kFeature = "[[feature]]\nid = \"f\"\nname = \"F\"\n";

// What one call of read_manifest left behind: its result, its message and the package it filled.
// The package is kept after a refusal too, but the tests look into it only when ok is true.
struct Read {
  bool ok;
  std::string error;
  Package package;
};

// Writes the text to a manifest of its own temporary folder and reads it back through the real
// file path. Each call starts from a fresh Package, so no case sees rows of an earlier one.
Read ReadText(const std::string &text) {
  hostenv::TempDir dir;
  std::string path = dir / "manifest.toml";
  hostenv::WriteFile(path, text);
  Read r;
  // A marker the reader has no reason to write itself. A refusal must replace it, and an accepted
  // manifest must leave it alone, which the defaults test checks.
  r.error = "(untouched)";
  r.ok = read_manifest(path, r.package, &r.error);
  return r;
}

// Each row breaks one rule of an otherwise sufficient text, so the message names that rule. Rows
// about fields may use an incomplete manifest such as a single line: the bad field is reported at
// its line, before the whole-package checks would complain about what is absent.
TEST(ManifestReader, EachRefusalHasItsOneMessage) {
  struct Case {
    const char *name;
    std::string text;
    std::string error;
  } cases[] = {
      // Lines and fields; the line count includes blank and comment lines.
      {"a line without '='", Head() + "# note\n\nplain words\n", "invalid manifest line 10"},
      {"a package key after the first section", Head() + kFeature + "license = \"MIT\"\n",
       "invalid or unsupported manifest field 'license' on line 11"},
      {"an unknown key", "flavour = \"x\"\n", "invalid or unsupported manifest field 'flavour' on line 1"},
      {"format_version 2 on its own line", "id = \"demo\"\nformat_version = 2\n",
       "invalid or unsupported manifest field 'format_version' on line 2"},
      {"a resolver other than declarative", "resolver = \"imperative\"\n",
       "invalid or unsupported manifest field 'resolver' on line 1"},
      {"a bare word as a string", "license = MIT\n", "invalid or unsupported manifest field 'license' on line 1"},
      {"an unknown escape", "name = \"a\\qb\"\n", "invalid or unsupported manifest field 'name' on line 1"},
      {"a byte-order mark", "\xEF\xBB\xBF" "format_version = 1\n",
       "invalid or unsupported manifest field '\xEF\xBB\xBF" "format_version' on line 1"},
      {"an unknown option type", Head() + kFeature + "[[option]]\ntype = \"float\"\n",
       "invalid or unsupported manifest field 'type' on line 12"},
      {"a resource size of 0", Head() + kFeature + "[[resource]]\nsize = 0\n",
       "invalid or unsupported manifest field 'size' on line 12"},
      {"selector_wram offset 0x20000", Head() + kFeature + "[[variant]]\nselector_wram = \"0x20000=1\"\n",
       "invalid or unsupported manifest field 'selector_wram' on line 12"},
      {"selector_wram value 256", Head() + kFeature + "[[variant]]\nselector_wram = \"0x10=256\"\n",
       "invalid or unsupported manifest field 'selector_wram' on line 12"},
      {"selector_wram without '='", Head() + kFeature + "[[variant]]\nselector_wram = \"0x10\"\n",
       "invalid or unsupported manifest field 'selector_wram' on line 12"},
      {"nine boot pokes", Head() + kFeature + "[[variant]]\nboot_pokes = \"1=1,2=2,3=3,4=4,5=5,6=6,7=7,8=8,9=9\"\n",
       "invalid or unsupported manifest field 'boot_pokes' on line 12"},
      {"boot_entry 0x1000000", Head() + kFeature + "[[variant]]\nboot_entry = 0x1000000\n",
       "invalid or unsupported manifest field 'boot_entry' on line 12"},
      {"a single-quoted address", Head() + kFeature + "[[variant]]\nboot_entry = '0x10'\n",
       "invalid or unsupported manifest field 'boot_entry' on line 12"},
      // A version or save namespace names a folder and must stay one name.
      {"a version with a separator", "version = \"../1.0\"\n",
       "invalid or unsupported manifest field 'version' on line 1"},
      {"a version of ..", "version = \"..\"\n", "invalid or unsupported manifest field 'version' on line 1"},
      {"a save namespace with a separator", Head() + kFeature + "[[variant]]\nsave_namespace = \"a/b\"\n",
       "invalid or unsupported manifest field 'save_namespace' on line 12"},
      // Sections.
      {"an unknown section", Head() + "[[ bogus ]]\n", "unsupported manifest section [[bogus]]"},
      {"a choice before any option", Head() + kFeature + "[[option.choice]]\n",
       "option.choice appears before option"},
      {"a plugin before its feature", Head() + "[[plugin]]\nfeature = \"f\"\nid = \"p\"\n" + kFeature,
       "plugin has an invalid feature or id"},
      {"a plugin with an invalid id at the end of the file", Head() + kFeature + "[[plugin]]\nfeature = \"f\"\nid = \"P\"\n",
       "plugin has an invalid feature or id"},
      // Whole-package checks.
      {"no format_version", "id = \"demo\"\nversion = \"1\"\nname = \"D\"\n[[target]]\ngame_id = \"g\"\nrom_sha256 = \"" +
                                kRom + "\"\n" + kFeature,
       "manifest is missing required package fields"},
      {"no feature", Head(), "manifest is missing required package fields"},
      {"an upper-case target digest",
       "format_version = 1\nid = \"demo\"\nversion = \"1\"\nname = \"D\"\n[[target]]\ngame_id = \"g\"\n"
       "rom_sha256 = \"" + std::string(64, 'C') + "\"\n" + kFeature,
       "manifest has an invalid target"},
      {"a duplicate feature", Head() + kFeature + kFeature, "manifest has an invalid or duplicate feature"},
      {"an option of no feature", Head() + kFeature + "[[option]]\nfeature = \"x\"\nid = \"o\"\nlabel = \"O\"\n",
       "manifest has an invalid option"},
      {"one option twice under its feature",
       Head() + kFeature + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O\"\n"
       "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"O2\"\n",
       "manifest has an invalid option"},
      {"a Boolean default", Head() + kFeature + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"Turbo\"\ndefault = 1\n",
       "Turbo must be true or false"},
      {"a Choice without choices",
       Head() + kFeature + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"Arena\"\ntype = \"choice\"\n",
       "Arena has an unknown choice"},
      {"an Integer without a default",
       Head() + kFeature + "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"Rounds\"\ntype = \"integer\"\n",
       "Rounds is outside its allowed range"},
      {"an Integer off its step",
       Head() + kFeature +
           "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"Rounds\"\ntype = \"integer\"\nmin = 1\nmax = 9\n"
           "step = 2\ndefault = 4\n",
       "Rounds is outside its allowed range"},
      {"a choice without a label",
       Head() + kFeature +
           "[[option]]\nfeature = \"f\"\nid = \"o\"\nlabel = \"Arena\"\ntype = \"choice\"\ndefault = \"ice\"\n"
           "[[option.choice]]\nvalue = \"ice\"\n",
       "choice option has no valid choices"},
      {"an invalid shared key", Head() + kFeature + "[[resource]]\nshared_key = \"Key\"\n",
       "manifest has an invalid shared resource key or sha256"},
      {"a resource without a label", Head() + kFeature + "[[resource]]\nfeature = \"f\"\nid = \"r\"\n",
       "manifest has an invalid resource"},
      {"one resource twice under its feature",
       Head() + kFeature + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\n"
       "[[external_rom]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R2\"\n",
       "manifest has an invalid resource"},
      {"a short resource sha1",
       Head() + kFeature + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nnormalized_sha1 = \"abc\"\n",
       "manifest has an invalid resource sha1"},
      {"a resource sha256 with 0x",
       Head() + kFeature + "[[resource]]\nfeature = \"f\"\nid = \"r\"\nlabel = \"R\"\nsha256 = \"0x" +
           std::string(62, 'a') + "\"\n",
       "manifest has an invalid resource sha256"},
      {"a patch outside the package", Head() + kFeature + "[[patch]]\nfeature = \"f\"\nid = \"p\"\nfile = \"a/../../b\"\n",
       "manifest has an invalid patch"},
      {"a patch with a drive", Head() + kFeature + "[[patch]]\nfeature = \"f\"\nid = \"p\"\nfile = \"c:x.ips\"\n",
       "manifest has an invalid patch"},
      {"an absolute patch", Head() + kFeature + "[[patch]]\nfeature = \"f\"\nid = \"p\"\nfile = \"\\\\x.ips\"\n",
       "manifest has an invalid patch"},
      {"one patch twice under its feature",
       Head() + kFeature + "[[patch]]\nfeature = \"f\"\nid = \"p\"\nfile = \"a.ips\"\n"
       "[[patch]]\nfeature = \"f\"\nid = \"p\"\nfile = \"b.ips\"\n",
       "manifest has an invalid patch"},
      {"a bad patch target",
       Head() + kFeature + "[[patch]]\nfeature = \"f\"\nid = \"p\"\nfile = \"x.ips\"\ntarget_sha256 = \"a\"\n",
       "manifest has an invalid patch target_sha256"},
      {"one variant id under two features",
       Head() + kFeature + "[[feature]]\nid = \"g\"\nname = \"G\"\n[[variant]]\nfeature = \"f\"\nid = \"v\"\n"
       "module = \"m\"\n[[variant]]\nfeature = \"g\"\nid = \"v\"\nmodule = \"m\"\n",
       "manifest has an invalid or duplicate variant"},
      {"a variant without a module", Head() + kFeature + "[[variant]]\nfeature = \"f\"\nid = \"v\"\n",
       "manifest has an invalid or duplicate variant"},
      {"a source ROM of another feature",
       Head() + kFeature + "[[feature]]\nid = \"g\"\nname = \"G\"\n[[resource]]\nfeature = \"g\"\nid = \"rom\"\n"
       "label = \"ROM\"\n[[variant]]\nfeature = \"f\"\nid = \"v\"\nmodule = \"m\"\nsource_rom = \"rom\"\n",
       "variant 'v' names a source_rom that is not an external_rom of its feature"},
      {"an undeclared patch",
       Head() + kFeature + "[[variant]]\nfeature = \"f\"\nid = \"v\"\nmodule = \"m\"\npatch = \"fix\"\n",
       "variant 'v' names a patch that is not declared by its feature"},
  };
  // The checks in this loop are EXPECT, not ASSERT, so one failing row does not hide the rows
  // after it. The row's name is printed because the manifest text itself would be hard to
  // recognise.
  for (const Case &c : cases) {
    Read r = ReadText(c.text);
    EXPECT_FALSE(r.ok) << c.name;
    EXPECT_EQ(r.error, c.error) << c.name;
  }

  // Bytes a manifest may hold but no name may: NUL in a patch file name.
  Read nul = ReadText(Head() + kFeature + "[[patch]]\nfeature = \"f\"\nid = \"p\"\nfile = \"x\0y\"\n"s);
  // The s suffix on the literal above gives the string its full length. Without it the text would
  // end at the NUL, inside the quoted value, and the case would test a broken string and not a bad
  // file name.
  EXPECT_FALSE(nul.ok);
  EXPECT_EQ(nul.error, "manifest has an invalid patch");

  // Called without ReadText, which creates the file it reads. The message must carry the path
  // exactly as it was passed in.
  Package p;
  std::string error;
  EXPECT_FALSE(read_manifest("/nonexistent/manifest.toml", p, &error));
  EXPECT_EQ(error, "cannot open manifest: /nonexistent/manifest.toml");
}

// One manifest leaves out as many optional keys as it can and uses the largest values allowed, so
// it shows both the defaults and the accepted side of limits whose refused side is in the test
// above.
TEST(ManifestReader, AnAcceptedManifestGetsItsDefaults) {
  // Row order matters, since the checks below address features, options and resources by index.
  // The last [[plugin]] has no keys at all and must be dropped without an error, while the
  // repeated p.one must stay.
  std::string body =
      "[[feature]] # trailing comment\nid = \"f\"\nname = \"Tag #1\" # a comment\n\n"
      "[[feature]]\nid = \"dev\"\nname = \"Dev\"\ngroup = \"Developer\"\n"
      "[[plugin]]\nfeature = \"f\"\nid = \"p.one\"\n[[plugin]]\nfeature = \"f\"\nid = \"p.one\"\n[[plugin]]\n"
      "[[option]]\nfeature = \"f\"\nid = \"quoted\"\nlabel = \"Q\"\ntype = \"integer\"\nmax = 9\ndefault = \"5\"\n"
      "[[option]]\nfeature = \"f\"\nid = \"bare\"\nlabel = \"B\"\ntype = \"integer\"\nmax = 9\ndefault = 5\n"
      "[[option]]\nfeature = \"f\"\nid = \"padded\"\nlabel = \"P\"\ntype = \"integer\"\nmax = 9\ndefault = 005\n"
      "[[option]]\nfeature = \"f\"\nid = \"flag\"\nlabel = \"Flag\"\n"
      "[[resource]]\nfeature = \"f\"\nid = \"file\"\nlabel = \"File\"\n"
      "[[external_rom]]\nfeature = \"f\"\nid = \"n64\"\nlabel = \"N64\"\nformat = \"n64\"\n"
      "file_description = \"Mine\"\n"
      "[[resource]]\nfeature = \"f\"\nid = \"dir\"\nlabel = \"Dir\"\nformat = \"folder\"\n"
      "[[resource]]\nfeature = \"dev\"\nid = \"file\"\nlabel = \"Same id, other feature\"\n"
      "[[patch]]\nfeature = \"f\"\nid = \"fix\"\nfile = \"patches/fix.ips\"\n"
      "[[variant]]\nfeature = \"f\"\nid = \"v\"\nmodule = \"m\"\nselector_wram = \"0x1FFFF = 255\"\n"
      "boot_pokes = \"1=1,2=2,3=3,4=4,5=5,6=6,7=7,0xFFFFFF=0xff\"\npatch = \"fix\"\nsource_rom = \"n64\"\n";
  // Here the resolver line follows the head and so falls into [[target]]. The same line is
  // accepted below, where it stands before the head.
  Read r = ReadText(Head("1.0") + "resolver = \"declarative\"\n" + body);
  // Package keys after [[target]] belong to it: the reader refuses them.
  EXPECT_FALSE(r.ok);
  r = ReadText("resolver = \"declarative\"\nsave_compatibility = \"anything\"\n" + Head("1.0") + body);
  // An ASSERT, because the checks after it index into lists that would be empty after a refusal.
  // The reader's message is printed to show which row was at fault.
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.error, "(untouched)");
  const Package &p = r.package;
  EXPECT_EQ(p.format_version, 1);
  // The reader knows the path but does not record where the package lies. Code that needs the
  // directory has to set it after reading.
  EXPECT_TRUE(p.directory.empty());
  EXPECT_FALSE(p.builtin);
  ASSERT_EQ(p.features.size(), 2u);
  // A # inside quotes is part of the value, while the one after the closing quote starts a
  // comment. This row holds both.
  EXPECT_EQ(p.features[0].name, "Tag #1");
  // A feature without a group gets "General". An option without one gets an empty group, as
  // checked further down, so the two defaults must not be merged.
  EXPECT_EQ(p.features[0].group, "General");
  EXPECT_EQ(p.features[1].group, "Developer");
  // Plugins keep their file order and their duplicates, unlike features, options and patches,
  // where a repeated id is refused. The keyless third row adds nothing.
  EXPECT_EQ(p.features[0].plugins, (std::vector<std::string>{"p.one", "p.one"}));
  ASSERT_EQ(p.options.size(), 4u);
  // The quoted "5", the bare 5 and the padded 005 are stored as the same text. A default is kept
  // as canonical decimal, so equal numbers compare equal as strings.
  for (int i = 0; i < 3; i++) EXPECT_EQ(p.options[i].default_value, "5") << p.options[i].id;
  // The flag option gives neither type nor default. It becomes a Boolean, whose default is the
  // text "false" and not an empty string.
  EXPECT_EQ(p.options[3].default_value, "false");
  EXPECT_EQ(p.options[3].type, OptionType::Boolean);
  EXPECT_EQ(p.options[3].group, "");
  // [[resource]] and [[external_rom]] rows share one list in file order. The id "file" occurs
  // twice here, which is allowed because the two rows belong to different features.
  ASSERT_EQ(p.resources.size(), 4u);
  struct Picker {
    const char *patterns, *description;
  } want[] = {{"*", "Owner resource"}, {"*.z64,*.v64,*.n64", "Mine"}, {"", ""}, {"*", "Owner resource"}};
  // A plain resource gets "*" and a general description. The n64 format brings its own three
  // patterns and keeps the description from the manifest. A folder gets neither, so both texts are
  // empty.
  for (size_t i = 0; i < 4; i++) {
    EXPECT_EQ(p.resources[i].file_patterns, want[i].patterns) << p.resources[i].id;
    EXPECT_EQ(p.resources[i].file_description, want[i].description) << p.resources[i].id;
    // No row sets this key, so true is the default: a resource is needed unless the manifest says
    // otherwise.
    EXPECT_TRUE(p.resources[i].required);
  }
  ASSERT_EQ(p.variants.size(), 1u);
  const VariantRow &v = p.variants[0];
  // The variant gives neither a display name nor a save namespace, and both fall back to its id
  // "v".
  EXPECT_EQ(v.display_name, "v");
  EXPECT_EQ(v.save_namespace, "v");
  EXPECT_TRUE(v.selector_wram_set);
  // The manifest has blanks around the '=' of "0x1FFFF = 255", and they are ignored. Both halves
  // are the largest accepted, as 0x20000 and 256 are refused in the test above.
  EXPECT_EQ(v.selector_wram_address, 0x1ffffu);
  EXPECT_EQ(v.selector_wram_value, 255);
  // Eight pokes are the limit, since nine are refused above. The ASSERT guards the index 7 used
  // next, which is the one poke written in hexadecimal, with digits in upper and lower case.
  ASSERT_EQ(v.boot_pokes.size(), 8u);
  EXPECT_EQ(v.boot_pokes[7].address, 0xffffffu);
  EXPECT_EQ(v.boot_pokes[7].value, 0xff);
}

// The fixture manifests are built for the same digest as the cases here. Their name goes into the
// failure text, since a refusal's message alone would not tell which sample it came from.
TEST(ManifestReader, TheSampleManifestsAreAccepted) {
  for (const auto &[name, text] : modfix::SampleManifests(kRom)) {
    Read r = ReadText(text);
    EXPECT_TRUE(r.ok) << name << ": " << r.error;
  }
}

// The three parsers differ on purpose and the tables pin this down. "0x10" is an address but no
// integer, "+7" is an integer while "+5" is no address, and double quotes are allowed around an
// address but single quotes are not.
TEST(ManifestValues, ParsersTakeTheirSyntaxOnly) {
  struct StringCase {
    std::string in;
    bool ok;
    // Expected on failure as well, because parse_string writes its output while it goes. A bad
    // escape leaves the text before it, here "ab".
    std::string out;
  } strings[] = {
      {" \"a\\\"b\\\\c\\nd\\re\\tf\" ", true, "a\"b\\c\nd\re\tf"},
      {"\"\"", true, ""},
      {"\"say \"hi\"\"", true, "say \"hi\""},  // an unescaped inner quote is ordinary
      {"\"ab\\xcd\"", false, "ab"},            // the text before the bad escape stays
      {"\"ab\\\"", false, "ab"},               // the escape would take the closing quote
      {"\"", false, ""},
      {"'a'", false, ""},
      {"a", false, ""},
  };
  for (const StringCase &c : strings) {
    // The junk must be gone after every row, also where parsing fails at the first character and
    // the result is empty. A caller therefore cannot keep a default in this variable.
    std::string out = "junk";
    EXPECT_EQ(parse_string(c.in, out), c.ok) << c.in;
    EXPECT_EQ(out, c.out) << c.in;
  }

  struct AddressCase {
    const char *in;
    bool ok;
    // On refusal this is the 7 put in before the call: unlike parse_string, this parser leaves its
    // output alone. The quoted " 010 " gives 8, since a leading zero means octal, and 4294967295
    // is the last value that fits in 32 bits.
    uint32_t value;
  } addresses[] = {
      {"0x10", true, 16},        {"\" 010 \"", true, 8},     {"4294967295", true, 0xffffffffu},
      {"4294967296", false, 7},  {"-1", false, 7},           {"+5", false, 7},
      {"'5'", false, 7},         {"\"\"", false, 7},         {"0x", false, 7},
      {"12abc", false, 7},       {"99999999999999999999999", false, 7},
  };
  for (const AddressCase &c : addresses) {
    uint32_t v = 7;
    EXPECT_EQ(parse_hex_u32(c.in, v), c.ok) << c.in;
    EXPECT_EQ(v, c.value) << c.in;
  }

  struct IntCase {
    const char *in;
    bool ok;
    // Refused rows expect the 3 put in before the call. 9223372036854775807 is the largest 64-bit
    // value, so the number after it must be refused and neither wrap nor be clamped.
    int64_t value;
  } ints[] = {
      {"-12", true, -12}, {"+7", true, 7}, {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 3}, {"0x10", false, 3}, {"", false, 3}, {"1 2", false, 3},
  };
  for (const IntCase &c : ints) {
    int64_t v = 3;
    EXPECT_EQ(parse_int(c.in, v), c.ok) << c.in;
    EXPECT_EQ(v, c.value) << c.in;
  }

  // Two # signs stand inside the quotes, one of them after an escaped quote that must not end the
  // string. The cut comes at the third, and the blank before it stays, so removing blanks is left
  // to trim.
  EXPECT_EQ(strip_comment("a = \"x # \\\" # y\" # gone"), "a = \"x # \\\" # y\" ");
  // Carriage returns count as blanks at both ends, while the blank between the words is kept.
  EXPECT_EQ(trim("\t\r a b \r\n"), "a b");

  // Integer ranges at the ends of 64 bits: no overflow in the step check.
  Option wide;
  wide.type = OptionType::Integer;
  wide.label = "Wide";
  wide.min = INT64_MIN;
  wide.max = INT64_MAX;
  wide.step = 3;
  std::string message;
  // From the smallest to the largest value is 2^64 - 1, which does not fit in a signed 64-bit
  // number but is divisible by 3. The maximum is therefore on the step, and the value one below it
  // leaves a remainder of 2 and is refused.
  EXPECT_TRUE(validate_option_value(wide, "9223372036854775807", &message));
  EXPECT_FALSE(validate_option_value(wide, "9223372036854775806", &message));
  EXPECT_EQ(message, "Wide is outside its allowed range");
}

// An id holds 1 to 96 characters. Dots may stand side by side inside it but not at either end,
// while a hyphen or an underscore may stand at an end.
TEST(ManifestValues, IdentifierAndDigestRules) {
  struct Case {
    std::string id;
    bool ok;
  } cases[] = {
      {"a", true},           {std::string(96, 'x'), true}, {"a..b", true},     {"-lead", true},
      {"trail_", true},      {"", false},                  {std::string(97, 'x'), false},
      {".lead", false},      {"trail.", false},            {"Upper", false},   {"a b", false},
      {"a/b", false},
  };
  // The quotes in the failure text make the empty id and the one with a blank visible.
  for (const Case &c : cases) EXPECT_EQ(valid_id(c.id), c.ok) << "'" << c.id << "'";
  EXPECT_TRUE(valid_sha256(std::string(64, 'f')));
  EXPECT_FALSE(valid_sha256(std::string(64, 'F')));
  // The prefix and 62 digits make 64 characters again, so the length check alone would let this
  // pass. The x must be refused as a character.
  EXPECT_FALSE(valid_sha256("0x" + std::string(62, 'f')));
  EXPECT_FALSE(valid_sha256(std::string(63, 'f')));
  EXPECT_TRUE(valid_sha1(std::string(40, '0')));
  EXPECT_FALSE(valid_sha1(std::string(41, '0')));
}

TEST(ReadFile, ReadsWholeFilesUpTo256MiB) {
  hostenv::TempDir dir;
  // Filled beforehand so that the empty file proves something: the old three bytes must be
  // replaced, not kept or added to.
  std::vector<uint8_t> bytes = {1, 2, 3};
  std::string error;
  hostenv::WriteFile(dir / "empty", "");
  EXPECT_TRUE(read_file(dir / "empty", bytes, &error));
  EXPECT_TRUE(bytes.empty());

  // Sparse files: nothing is read or allocated for one byte over the limit.
  std::string big = dir / "big";
  int fd = open(big.c_str(), O_CREAT | O_WRONLY, 0644);
  ASSERT_GE(fd, 0);
  // Sets the length without writing data, so the file is one byte over the limit at almost no cost
  // in disk space.
  ASSERT_EQ(ftruncate(fd, (off_t)kMaxReadFile + 1), 0);
  close(fd);
  std::vector<uint8_t> untouched;
  EXPECT_FALSE(read_file(big, untouched, &error));
  EXPECT_EQ(error, "archive is too large");
  // A capacity of 0 shows that the size was checked before memory was set aside. Checking the size
  // of the vector alone would miss a buffer that was allocated and then cleared.
  EXPECT_EQ(untouched.capacity(), 0u);

  // One byte shorter is exactly the limit, and that is still accepted. This read does fill a
  // vector of the full size, so the test needs that much memory.
  ASSERT_EQ(truncate(big.c_str(), (off_t)kMaxReadFile), 0);
  error.clear();
  EXPECT_TRUE(read_file(big, bytes, &error)) << error;
  EXPECT_EQ(bytes.size(), kMaxReadFile);

  EXPECT_FALSE(read_file(dir / "missing", bytes, &error));
  EXPECT_EQ(error, "cannot open " + (dir / "missing"));
  // On Linux a folder can be opened for reading, so a successful open is not enough to tell it
  // from a file. It must give the same message as a missing path.
  EXPECT_FALSE(read_file(dir.path(), bytes, &error)) << "a folder is not a file";
  EXPECT_EQ(error, "cannot open " + dir.path());
}

}  // namespace
