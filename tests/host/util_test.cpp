/*
 * Runs the host's utility functions over tables of inputs and compares results, sizes and the
 * buffers they leave behind. The text tests hand writable copies to the functions that cut in
 * place, while the configuration line tests pass pointer and length so that zero bytes can be part
 * of a line. Binary inputs are built here: PackBlock writes indexed blocks and BpsWriter writes
 * patches, each the mirror image of the reader under test. BpsWriter takes its checksums from the
 * same two-argument crc32 that a test of its own compares with zlib. Buffers returned by the
 * functions belong to the caller, and the tests release them with free.
 */
#include "host/util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "host_test_env.h"
#include "snes/cart.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Runs a cutting function over a copy of text until it returns null (or
// max cuts) and collects them.
template <typename Fn>
std::vector<std::string> Cuts(const char *text, Fn fn, int max = 16) {
  // The functions move a cursor through text they may write to, so they get a copy and not the
  // literal.
  std::string buf = text;
  char *cursor = buf.data();
  std::vector<std::string> out;
  // The limit keeps a function that never returns null from looping without end.
  for (int i = 0; i < max; i++) {
    char *cut = fn(&cursor);
    if (!cut) break;
    out.push_back(cut);
  }
  return out;
}

using Strings = std::vector<std::string>;

// Blanks are dropped only before an element. An empty text is one empty element, not none, and a
// trailing delimiter is followed by one more empty element.
TEST(UtilText, NextDelimSplitsAndSkipsLeadingBlanks) {
  struct Case {
    const char *name, *text;
    Strings want;
  } cases[] = {
      {"two blanks then a,b", "  a,b", {"a", "b"}},
      {"blanks after an element belong to it", "a ,\tb", {"a ", "b"}},
      {"empty elements keep their place", "F1,,F3", {"F1", "", "F3"}},
      {"no delimiter", "only", {"only"}},
      {"empty text", "", {""}},
      {"trailing delimiter", "x,", {"x", ""}},
  };
  for (const Case &c : cases) {
    EXPECT_EQ(Cuts(c.text, [](char **cur) { return NextDelim(cur, ','); }), c.want) << c.name;
  }
  // A null cursor is answered with null, so a loop can call once more after the last element.
  char *null_cursor = nullptr;
  EXPECT_EQ(NextDelim(&null_cursor, ','), nullptr);
}

// "@" (0x40) and "`" (0x60) differ only in bit 0x20, as upper and lower case letters do, and so do
// the last bytes 0x89 and 0xA9 of the accented pair. Folding that ignores the letter range would
// wrongly call them equal.
TEST(UtilText, CaseFoldingComparesOnlyAsciiLetters) {
  struct Case {
    const char *a, *b;
    bool equal;
  } cases[] = {
      {"KeyMap", "keymap", true}, {"[GRAPHICS]", "[graphics]", true}, {"a", "ab", false},
      {"", "", true},             {"\xC3\x89", "\xC3\xA9", false},    {"@", "`", false},
  };
  for (const Case &c : cases) EXPECT_EQ(StringEqualsNoCase(c.a, c.b), c.equal) << c.a << " vs " << c.b;

  // A match returns the text behind the prefix, so an empty prefix returns the whole text. Null
  // means no match, also when the text ends before the prefix does.
  EXPECT_STREQ(StringStartsWithNoCase("Shift+F1", "shift+"), "F1");
  EXPECT_STREQ(StringStartsWithNoCase("abc", ""), "abc");
  EXPECT_EQ(StringStartsWithNoCase("Shi", "Shift+"), nullptr);
  // Unlike the function above, this one minds case: "!Include" does not match "!include".
  EXPECT_STREQ(SkipPrefix("!include x", "!include "), "x");
  EXPECT_EQ(SkipPrefix("!Include x", "!include "), nullptr);
}

// A line feed at the end of the text is followed by one more, empty line. Quotes do not protect a
// hash, so a value cannot contain one.
TEST(UtilText, NextLineStripCommentsCutsCommentsAndBlanks) {
  struct Case {
    const char *name, *text;
    Strings want;
  } cases[] = {
      {"comment, CR and LF", "key = v # c\r\nnext", {"key = v", "next"}},
      {"leading blanks and tabs", " \t a = 1\t \n", {"a = 1", ""}},
      {"hash inside quotes still cuts", "n = \"a#b\"", {"n = \"a"}},
      {"blank lines count", "\n\nx", {"", "", "x"}},
      {"whole-line comment", "# only\n", {"", ""}},
  };
  for (const Case &c : cases) EXPECT_EQ(Cuts(c.text, NextLineStripComments), c.want) << c.name;
}

// One configuration line as every reader and writer of config.ini takes it.
TEST(UtilText, ConfigLineReadsHeadersAndKeysAsTheReaderDoes) {
  // value ends before the comment, while raw_value runs on through it to the end of the line,
  // without the carriage return. A header fills only the name, and leaves it empty when the
  // bracket is not the last thing on the line.
  struct Case {
    const char *name;
    std::string line;
    int kind;
    const char *text, *section_or_key, *value, *raw_value;
  } cases[] = {
      {"header", "[Sound]", kConfigLineHeader, "[Sound]", "Sound", "", ""},
      {"blanks and a comment around a header", " \t[Sound]  # loud\r", kConfigLineHeader, "[Sound]", "Sound", "", ""},
      {"text after the bracket names no section", "[Sound] x", kConfigLineHeader, "[Sound] x", "", "", ""},
      {"no closing bracket", "[Sound", kConfigLineHeader, "[Sound", "", "", ""},
      {"blanks inside the brackets belong to the name", "[ Sound ]", kConfigLineHeader, "[ Sound ]", " Sound ",
       "", ""},
      {"empty brackets", "[]", kConfigLineHeader, "[]", "", "", ""},
      {"a comment inside the brackets", "[So#und]", kConfigLineHeader, "[So", "", "", ""},
      {"a NUL ends the line", std::string("[Sound]\0x", 9), kConfigLineHeader, "[Sound]", "Sound", "", ""},
      {"key line", "\tVolume\t =  50 ; c # note\r", kConfigLineKey, "Volume\t =  50 ; c", "Volume", "50 ; c",
       "50 ; c # note"},
      {"first '=' splits", "a = b = c", kConfigLineKey, "a = b = c", "a", "b = c", "b = c"},
      {"empty key and value", "=", kConfigLineKey, "=", "", "", ""},
      {"'=' after the comment", "Volume # = 5", kConfigLineNone, "Volume", "", "", ""},
      {"commented-out key", "# Volume = 5", kConfigLineNone, "", "", "", ""},
      {"raw value stops at a NUL", std::string("Shader = a#b\0c", 14), kConfigLineKey, "Shader = a", "Shader", "a",
       "a#b"},
      {"no '='", "Volume", kConfigLineNone, "Volume", "", "", ""},
      {"blank", " \t\r", kConfigLineNone, "", "", "", ""},
  };
  // The fields are pointer and length and need not end in a zero byte, so they are copied out by
  // size.
  auto str = [](const char *p, size_t n) { return std::string(p, n); };
  for (const Case &c : cases) {
    const ConfigLine l = ConfigLineRead(c.line.data(), c.line.size());
    EXPECT_EQ(l.kind, c.kind) << c.name;
    EXPECT_EQ(str(l.text, l.text_size), c.text) << c.name;
    // A line of neither kind has no name or value to compare; only its text was checked.
    if (l.kind == kConfigLineNone) continue;
    EXPECT_EQ(str(l.name, l.name_size), c.section_or_key) << c.name;
    EXPECT_EQ(str(l.value, l.value_size), c.value) << c.name;
    EXPECT_EQ(str(l.raw_value, l.raw_value_size), c.raw_value) << c.name;
  }
  // The lines are kept in named strings so that whatever pointers h and k hold into them stay
  // valid for the checks below.
  const std::string header = "[sOUND]", key = "volume = 1";
  const ConfigLine h = ConfigLineRead(header.data(), header.size()), k = ConfigLineRead(key.data(), key.size());
  EXPECT_TRUE(ConfigLineIsSection(h, "Sound"));
  // The whole name has to match, ignoring case: neither a shorter nor a longer name finds the
  // section, and a key is not taken for a header of the same name or the reverse.
  EXPECT_FALSE(ConfigLineIsSection(h, "Soun"));
  EXPECT_FALSE(ConfigLineIsSection(h, "Sounds"));
  EXPECT_FALSE(ConfigLineIsSection(k, "Sound"));
  EXPECT_TRUE(ConfigLineIsKey(k, "Volume"));
  EXPECT_FALSE(ConfigLineIsKey(h, "Sound"));
  // A header without a name belongs to no section, not even when asked for the empty name.
  const ConfigLine nameless = ConfigLineRead("[]", 2);
  EXPECT_FALSE(ConfigLineIsSection(nameless, ""));

  // A key commented out by one '#' is found by the writers.
  struct Commented {
    const char *line, *key;
  } commented[] = {{"  #  Volume = 5", "Volume"}, {"#Volume=5 # old", "Volume"}, {"## Volume = 5", nullptr},
                   {"# [Sound]", nullptr},        {"Volume = 5", nullptr},           {"# note", nullptr}};
  for (const Commented &c : commented) {
    // Just one hash is taken off, and only a key may stand behind it. A live line such as "Volume
    // = 5" is refused too, so a writer can tell it from a commented-out one.
    const ConfigLine l = ConfigLineUncomment(c.line, strlen(c.line));
    EXPECT_EQ(l.kind, c.key ? kConfigLineKey : kConfigLineNone) << c.line;
    if (c.key) {
      EXPECT_TRUE(ConfigLineIsKey(l, c.key)) << c.line;
    }
  }

  // Lines split at line feeds, the carriage returns before each dropped.
  const std::string text = std::string("a\r\n\nb\0c\r\r\nd", 11);
  // The text is 11 bytes long with a zero byte in its third line. Each line is stored by the
  // length the function reports, so "b\0c" keeps its three bytes.
  std::vector<std::string> lines;
  const char *cursor = text.data(), *p;
  size_t n = 0;
  while ((p = ConfigNextLine(&cursor, text.data() + text.size(), &n)) != nullptr) lines.emplace_back(p, n);
  EXPECT_EQ(lines, (std::vector<std::string>{"a", "", std::string("b\0c", 3), "d"}));
}

// After a word the cursor stands on the next one, with the closing quote and the blanks between
// already passed. At the end it stands on the empty string.
TEST(UtilText, NextPossiblyQuotedStringTakesOneWord) {
  std::string buf = "  \"my file.ini\"  rest";
  char *cursor = buf.data();
  EXPECT_STREQ(NextPossiblyQuotedString(&cursor), "my file.ini");
  EXPECT_STREQ(cursor, "rest");
  EXPECT_STREQ(NextPossiblyQuotedString(&cursor), "rest");
  EXPECT_STREQ(cursor, "");

  buf = "\"open quote";
  // The cursor is taken anew after each assignment, because the string may have moved its buffer.
  // A quote that is not closed runs to the end of the text.
  cursor = buf.data();
  EXPECT_STREQ(NextPossiblyQuotedString(&cursor), "open quote");
  buf = "\tplain\tnext";
  cursor = buf.data();
  EXPECT_STREQ(NextPossiblyQuotedString(&cursor), "plain");
  EXPECT_STREQ(cursor, "next");
}

// The folder ends at the last separator of either kind, so "a/b\c.ini" keeps "a/b\". The result is
// a new allocation that the caller frees.
TEST(UtilText, ReplaceFilenameKeepsTheFolder) {
  struct Case {
    const char *path, *name, *want;
  } cases[] = {
      {"cfg/config.ini", "more.ini", "cfg/more.ini"},
      {"config.ini", "more.ini", "more.ini"},
      {"C:\\games\\config.ini", "more.ini", "C:\\games\\more.ini"},
      {"a/b\\c.ini", "d.ini", "a/b\\d.ini"},
      {"/abs/dir/", "x", "/abs/dir/x"},
  };
  for (const Case &c : cases) {
    char *got = ReplaceFilenameWithNewPath(c.path, c.name);
    EXPECT_STREQ(got, c.want) << c.path;
    free(got);
  }
}

TEST(UtilText, SplitKeyValueCutsAtFirstEquals) {
  struct Case {
    const char *line, *key, *value;  // value null: no '='
  } cases[] = {
      {"Volume  =  80", "Volume", "80"},
      {"=5", "", "5"},
      {"a = b = c", "a", "b = c"},
      {"key\t=\tv", "key", "v"},
      {"novalue", "novalue", nullptr},
      {"k =", "k", ""},
  };
  for (const Case &c : cases) {
    // The line is cut in place: afterwards the buffer reads as the key alone, and the value points
    // behind the equals sign. A null value means there was no equals sign, whereas "k =" gives an
    // empty value.
    std::string buf = c.line;
    char *value = SplitKeyValue(buf.data());
    EXPECT_STREQ(buf.c_str(), c.key) << c.line;
    if (c.value) {
      EXPECT_STREQ(value, c.value) << c.line;
    } else {
      EXPECT_EQ(value, nullptr) << c.line;
    }
  }
}

TEST(UtilText, ParseBoolAcceptsOnlyWholeWords) {
  struct Case {
    const char *text;
    bool accepted;
    uint8_t value;
  } cases[] = {
      {"ON", true, 1},   {"False", true, 0}, {"yes", true, 1}, {"No", true, 0}, {"1", true, 1},
      {"0", true, 0},    {"TRUE", true, 1},  {"off", true, 0}, {"2", false, 0}, {"tru", false, 0},
      {"yes!", false, 0}, {"", false, 0},    {" on", false, 0},
  };
  for (const Case &c : cases) {
    // 7 is neither of the values a word can give, so any write on a refused word shows.
    uint8_t out = 7;
    EXPECT_EQ(ParseBool(c.text, &out), c.accepted) << c.text;
    EXPECT_EQ(out, c.accepted ? c.value : 7) << c.text << ": a refused word leaves the byte";
    // With a null pointer the result is the value itself, not whether the word was understood:
    // "off" returns true with a byte to fill but false without one. A refused word and a false one
    // then look alike.
    EXPECT_EQ(ParseBool(c.text, nullptr), c.accepted && c.value == 1) << c.text;
  }
}

// The slot must start out null or hold a string set earlier. Changing the source afterwards shows
// that the slot has its own copy, and setting null empties the slot.
TEST(UtilText, StrSetReplacesTheOwnedCopy) {
  char *slot = nullptr;
  std::string source = "first";
  StrSet(&slot, source.c_str());
  source = "changed";
  EXPECT_STREQ(slot, "first");
  StrSet(&slot, "second");
  EXPECT_STREQ(slot, "second");
  StrSet(&slot, nullptr);
  EXPECT_EQ(slot, nullptr);
}

// Inputs: outside texts with control characters and broken UTF-8. Expected:
// each control character (C0, DEL, C1) and each byte that starts no whole
// character becomes one '?'; whole characters stay; a cut never splits one.
TEST(UtilText, CopyPrintableReplacesControlAndBrokenBytes) {
  const struct {
    const char *name;
    std::string text;
    size_t size;
    std::string want;
  } kCases[] = {
      {"plain text and whole characters", "Ana \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80!", 64,
       "Ana \xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80!"},
      {"terminal escapes", "\x1b[2J\x1b]0;x\x07", 64, "?[2J?]0;x?"},
      {"line ends, tab and DEL", "a\nb\rc\td\x7f", 64, "a?b?c?d?"},
      {"C1 as UTF-8 is one character", "a\xC2\x9B" "1m\xC2\xA0", 64, "a?1m\xC2\xA0"},
      {"stray and overlong bytes", "\x9B\xC0\xAF\xF5\x80\x80\x80", 64, "???????"},
      {"a sequence cut short", "ok\xE2\x82", 64, "ok??"},
      {"cut before a character that does not fit", "ab\xE2\x82\xAC", 5, "ab"},
      {"cut to the buffer", "abcdef", 4, "abc"},
  };
  // The size counts the terminating zero: size 4 keeps "abc" of "abcdef". In the case with size 5,
  // "ab" and a three-byte character would need 6, so the character is left out whole. The return
  // value counts the bytes written without the terminator.
  for (const auto &c : kCases) {
    char out[64];
    // Filled with a non-zero byte, so that a missing terminator would show up as trailing letters.
    memset(out, 'x', sizeof(out));
    const size_t n = CopyPrintable(out, c.size, c.text.c_str());
    EXPECT_EQ(std::string(out), c.want) << c.name;
    EXPECT_EQ(n, c.want.size()) << c.name;
  }
  // One byte has room for the terminator only, and a null text counts as an empty one.
  char one[1] = {'x'};
  EXPECT_EQ(CopyPrintable(one, 1, "abc"), 0u);
  EXPECT_EQ(one[0], 0);
  EXPECT_EQ(CopyPrintable(one, 1, nullptr), 0u);
}

// Inputs: outside texts for a list of lines and for one log argument with a
// byte limit. Expected: the list keeps its line feeds and nothing else; the
// argument is cut on a whole character within the limit.
TEST(UtilText, PrintableLinesAndLogArguments) {
  char out[64];
  EXPECT_EQ(CopyPrintableLines(out, sizeof(out), "a@1/x\nb\r\x1b[2J\n\xc2\x85\xff\n"), 16u);
  EXPECT_STREQ(out, "a@1/x\nb??[2J\n??\n");
  const struct {
    const char *text;
    size_t max;
    std::string want;
  } kCases[] = {
      {"\x1b]0;Eve\x07", 1023, "?]0;Eve?"},
      {"0123456789abcdef", 8, "01234567"},
      {"abcdefg\xc3\xa9", 8, "abcdefg"},
      {"\xe2\x82\xac\x07", 4, "\xe2\x82\xac?"},
      {nullptr, 1023, ""},
  };
  // Here the limit counts text bytes without a terminator: a three-byte character and one replaced
  // control byte just fill 4. Seven letters and a two-byte character would need 9, so a limit of 8
  // leaves the letters.
  for (const auto &c : kCases) EXPECT_EQ(std::string(Printable(c.text, c.max).text), c.want) << c.want;
  // Without a limit given, the text is cut at 1023 bytes.
  EXPECT_EQ(strlen(Printable(std::string(3000, 'x').c_str()).text), 1023u);
}

TEST(UtilFile, TheRomReadStopsAtTheCartridgeLimit) {
  hostenv::TempDir dir;
  struct Case {
    const char *name;
    uint64_t size;
    bool read;
  } cases[] = {
      {"the largest image behind a copier header", kCartMaxFile, true},
      {"one byte more", kCartMaxFile + 1, false},
      {"far more", 200ull << 20, false},
  };
  for (const Case &c : cases) {
    // Sparse: the size is there without the bytes being written.
    const std::string path = dir / "rom.sfc";
    hostenv::WriteFile(path, "");
    std::filesystem::resize_file(path, c.size);
    size_t length = 0;
    // The length is set even when the file is refused and null returned, so a caller can still
    // name the size. It must therefore not be read as a sign that the data is there.
    char *rom = ReadWholeFile(path.c_str(), kCartMaxFile, &length);
    EXPECT_EQ(rom != nullptr, c.read) << c.name;
    EXPECT_EQ(length, c.size) << c.name << ": the size, read or refused";
    free(rom);
  }
}

// The new capacity is the larger of the needed size and old + old / 2 + 8. From 0 that gives 8,
// and from 20 it gives 38, which loses to a request for 100.
TEST(UtilByteArray, GrowsByHalfPlusEight) {
  ByteArray a = {};
  ByteArray_Resize(&a, 1);
  EXPECT_EQ(a.size, 1u);
  EXPECT_EQ(a.capacity, 8u);
  const uint8_t ten[10] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10};
  ByteArray_AppendData(&a, ten, 10);
  EXPECT_EQ(a.size, 11u);
  EXPECT_EQ(a.capacity, 20u) << "max(11, 8 + 4 + 8)";
  EXPECT_EQ(memcmp(a.data + 1, ten, 10), 0);
  ByteArray_Resize(&a, 100);
  EXPECT_EQ(a.capacity, 100u) << "the needed size wins when larger";
  ByteArray_Resize(&a, 2);
  EXPECT_EQ(a.capacity, 100u) << "shrinking keeps the allocation";
  // Adding nothing from a null pointer is allowed and changes nothing.
  ByteArray_AppendData(&a, nullptr, 0);
  EXPECT_EQ(a.size, 2u);
  ByteArray_Destroy(&a);
  EXPECT_EQ(a.data, nullptr);
}

// Packed block: offsets (16 or 32 bit) of the ends of elements 0..n-1, the
// element bytes, an optional map and the trailer.
Bytes PackBlock(const std::vector<std::string> &elements, bool off16,
                const std::vector<uint16_t> *map = nullptr) {
  // n offsets serve n + 1 elements, since the last one ends where the element bytes end. The list
  // must not be empty, or the subtraction would wrap.
  size_t n = elements.size() - 1;
  Bytes out, data;
  for (size_t i = 0; i < elements.size(); i++) {
    data.insert(data.end(), elements[i].begin(), elements[i].end());
    if (i == n) break;
    // Written after the element was appended, so each offset is an end, low byte first, counted
    // from the start of the element bytes. "zero", "one", "" and "three" give 4, 7 and 7; two
    // equal ends make an empty element.
    for (size_t b = 0; b < (off16 ? 2u : 4u); b++) out.push_back((uint8_t)(data.size() >> (8 * b)));
  }
  out.insert(out.end(), data.begin(), data.end());
  // Bit 0x8000 of the trailer marks 16-bit offsets and bit 0x4000 a map. The low bits hold n, or
  // with a map its largest index.
  uint16_t trailer = off16 ? 0x8000 : 0;
  if (map) {
    for (uint16_t idx : *map) {
      out.push_back((uint8_t)idx);
      if (n >= 256) out.push_back((uint8_t)(idx >> 8));
    }
    // With a map the trailer's low bits are taken, so n gets two bytes of its own before it. A map
    // of 3 entries over 16-bit offsets ends in the trailer 0xC002.
    out.push_back((uint8_t)n);
    out.push_back((uint8_t)(n >> 8));
    trailer |= 0x4000 | (uint16_t)(map->size() - 1);
  } else {
    trailer |= (uint16_t)n;
  }
  out.push_back((uint8_t)trailer);
  out.push_back((uint8_t)(trailer >> 8));
  return out;
}

std::string Elem(const Bytes &block, size_t index) {
  MemBlk e = FindIndexInMemblk(block.data(), block.size(), index);
  // A missing element has a null pointer and an empty one does not, so the two stay apart in the
  // comparisons.
  if (!e.ptr) return "<none>";
  return std::string(reinterpret_cast<const char *>(e.ptr), e.size);
}

TEST(UtilMemblk, FindIndexReadsEveryLayout) {
  const std::vector<std::string> words = {"zero", "one", "", "three"};
  Bytes b16 = PackBlock(words, true), b32 = PackBlock(words, false);
  for (size_t i = 0; i < words.size(); i++) {
    EXPECT_EQ(Elem(b16, i), words[i]) << "16-bit offsets, element " << i;
    EXPECT_EQ(Elem(b32, i), words[i]) << "32-bit offsets, element " << i;
  }
  EXPECT_EQ(Elem(b16, 4), "<none>") << "a block of n offsets holds n + 1 elements";

  // The index looked up goes through the map first, so entries may repeat and elements 1 and 2
  // cannot be reached by any index.
  const std::vector<uint16_t> map = {3, 0, 3};
  Bytes mapped = PackBlock(words, true, &map);
  EXPECT_EQ(Elem(mapped, 0), "three");
  EXPECT_EQ(Elem(mapped, 1), "zero");
  EXPECT_EQ(Elem(mapped, 2), "three");
  EXPECT_EQ(Elem(mapped, 3), "<none>") << "index above the largest map index";

  // 300 elements make n = 299, which is past the limit of 256 for one-byte map entries; 299 itself
  // would not fit in a byte.
  std::vector<std::string> many(300);
  for (size_t i = 0; i < many.size(); i++) many[i] = std::to_string(i);
  const std::vector<uint16_t> map16 = {299, 5};
  Bytes wide = PackBlock(many, true, &map16);
  EXPECT_EQ(Elem(wide, 0), "299") << "with 256 or more elements the map holds 16-bit words";
  EXPECT_EQ(Elem(wide, 1), "5");
}

TEST(UtilMemblk, FindIndexRefusesMalformedBlocks) {
  const Bytes good = PackBlock({"ab", "cd", "ef"}, true);
  // Each block breaks one bound. Trailer 0x8005 claims five offsets where no bytes are left, and
  // 0x8001 has one offset of 9 over two element bytes. Ends 2 and 1 would give element 1 a
  // negative length, and 0xCFFF claims a map of 4096 entries.
  struct Case {
    const char *name;
    Bytes block;
    size_t index;
  } cases[] = {
      {"shorter than a trailer", {0x80}, 0},
      {"offset table larger than the block", {0x05, 0x80}, 0},
      {"offset past the element bytes", {0x09, 0x00, 'a', 'b', 0x01, 0x80}, 0},
      {"offsets going backwards", {0x02, 0x00, 0x01, 0x00, 'a', 'b', 'c', 0x02, 0x80}, 1},
      {"map larger than the block", {0x00, 0x00, 0xff, 0xcf}, 0},
      {"index beyond n", good, 3},
  };
  for (const Case &c : cases) EXPECT_EQ(Elem(c.block, c.index), "<none>") << c.name;
  EXPECT_EQ(FindIndexInMemblk(nullptr, 0, 0).ptr, nullptr);
}

TEST(UtilMemblk, FindAddrUsesTheRangeAtOrBelow) {
  // Three ranges starting at 0x100, 0x200, 0x300 with data offsets 20, 40, 60.
  Bytes block = {3, 0};
  // The table holds the three start addresses first and then the three data offsets, 3 bytes each
  // and low byte first. With the count it takes 2 + 18 = 20 bytes, so the first data offset is the
  // first byte behind it.
  for (uint32_t v : {0x100u, 0x200u, 0x300u, 20u, 40u, 60u}) {
    block.push_back((uint8_t)v);
    block.push_back((uint8_t)(v >> 8));
    block.push_back((uint8_t)(v >> 16));
  }
  // Cuts the block at 64 bytes, which leaves the last range four bytes, 60 to 63.
  block.resize(64);
  struct Case {
    uint32_t address;
    bool found;
    size_t offset;
  } cases[] = {
      {0x100, true, 20}, {0x105, true, 25},  {0x200, true, 40}, {0x203, true, 43},
      {0x300, true, 60}, {0x303, true, 63},      {0x304, false, 64}, {0xff, false, 0},
  };
  for (const Case &c : cases) {
    MemBlk r = FindAddrInMemblk(block.data(), block.size(), c.address);
    EXPECT_EQ(r.ptr != nullptr, c.found) << std::hex << c.address;
    // In this lookup size is the offset within the block, not a length: 0x203 lies 3 past 0x200,
    // so 40 + 3 = 43. For 0x304 the offset 64 is reported although the pointer is null. For an
    // address below the first range the size is not checked.
    if (c.found || c.offset) {
      EXPECT_EQ(r.size, c.offset) << std::hex << c.address;
    }
    if (r.ptr) {
      EXPECT_EQ(r.ptr, block.data() + c.offset);
    }
  }
  // A count of zero has no range to find, and a count of 2 needs 14 bytes of table where the block
  // has 5.
  const Bytes empty = {0, 0, 1, 2, 3}, short_table = {2, 0, 1, 2, 3};
  EXPECT_EQ(FindAddrInMemblk(empty.data(), empty.size(), 1).ptr, nullptr);
  EXPECT_EQ(FindAddrInMemblk(short_table.data(), short_table.size(), 1).ptr, nullptr);
}

TEST(UtilCrc, MatchesZlib) {
  const char *digits = "123456789";
  // 0xCBF43926 is the usual check value of CRC-32 over these nine digits.
  EXPECT_EQ(crc32(reinterpret_cast<const uint8_t *>(digits), 9), 0xCBF43926u);
  EXPECT_EQ(crc32(nullptr, 0), 0u);
  Bytes data(1000);
  for (size_t i = 0; i < data.size(); i++) data[i] = (uint8_t)(i * 7 + 3);
  EXPECT_EQ(crc32(data.data(), data.size()), (uint32_t)::crc32(0L, data.data(), (uInt)data.size()));
}

// A BPS patch writer for the tests.
struct BpsWriter {
  Bytes out;
  BpsWriter() { Raw("BPS1"); }
  // Seven bits go into each byte, lowest first, and the high bit marks the last one. Taking one
  // off between bytes gives each number a single spelling: 127 is FF and 128 is 00 80.
  void Number(uint64_t v) {
    for (;;) {
      uint8_t x = v & 0x7f;
      v >>= 7;
      if (!v) {
        out.push_back(x | 0x80);
        return;
      }
      out.push_back(x);
      v--;
    }
  }
  // The length is stored less one above two bits of kind, so a length of 0 cannot be written and
  // would wrap. Kind 0 with 7 bytes becomes 24.
  void Action(int kind, uint64_t len) { Number(((len - 1) << 2) | (uint64_t)kind); }
  // The sign sits in the lowest bit and the magnitude above it: 12 becomes 24 and -7 becomes 15.
  void Relative(int64_t delta) { Number(((uint64_t)(delta < 0 ? -delta : delta) << 1) | (delta < 0)); }
  void Raw(const std::string &s) { out.insert(out.end(), s.begin(), s.end()); }
  void Put32(uint32_t v) {
    for (int b = 0; b < 4; b++) out.push_back((uint8_t)(v >> (8 * b)));
  }
  // The order is fixed: source, target, then the patch over all bytes before it, the other two
  // checksums included. It adds to the writer's own bytes, so it is called once and last.
  Bytes Finish(const Bytes &source, const Bytes &target) {
    Put32(crc32(source.data(), source.size()));
    Put32(crc32(target.data(), target.size()));
    Put32(crc32(out.data(), out.size()));
    return out;
  }
};

Bytes B(const std::string &s) { return Bytes(s.begin(), s.end()); }

TEST(UtilBps, AppliesEveryAction) {
  const Bytes source = B("Hello, world! Goodbye.");
  const Bytes target = B("Hello, there! world!!!!!!");
  BpsWriter w;
  w.Number(source.size());
  w.Number(target.size());
  // The length of the metadata, whose bytes follow and do not reach the output.
  w.Number(4);
  w.Raw("meta");
  w.Action(0, 7);  // "Hello, " from the source at the same place
  w.Action(1, 5);  // "there" from the patch
  w.Raw("there");
  w.Action(2, 2);  // "! " from source offset 12
  w.Relative(12);
  w.Action(2, 6);  // "world!" from source offset 7
  // Offsets are relative to where the last source copy ended: 12 + 2 = 14, and 14 - 7 = 7.
  w.Relative(-7);
  w.Action(3, 5);  // "!!!!!" from the target's last '!', overlapping
  // Target copies have a cursor of their own that starts at 0. Bytes 20 to 24 are read from 19 to
  // 23, so the copy must go forward byte by byte, each one written before it is read.
  w.Relative(19);
  Bytes patch = w.Finish(source, target);
  size_t size = 0;
  uint8_t *out = ApplyBps(source.data(), source.size(), patch.data(), patch.size(), &size);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(Bytes(out, out + size), target);
  free(out);
}

TEST(UtilBps, RefusesBadPatches) {
  const Bytes source = B("abcdefgh");
  // The target serves only for its checksum, and the size in the header is passed separately so
  // that the two can disagree with what the body writes.
  auto patch_with = [&](const Bytes &target, auto body, uint64_t target_size) {
    BpsWriter w;
    w.Number(source.size());
    w.Number(target_size);
    w.Number(0);
    body(w);
    return w.Finish(source, target);
  };
  Bytes wrong_source = patch_with(B("abcd"), [](BpsWriter &w) { w.Action(0, 4); }, 4);
  // The three checksums fill the last 12 bytes, so this flips a bit in the first of them, the
  // source's.
  wrong_source[wrong_source.size() - 12] ^= 1;
  // Recompute the patch CRC so only the source CRC is wrong.
  {
    uint32_t c = crc32(wrong_source.data(), wrong_source.size() - 4);
    for (int b = 0; b < 4; b++) wrong_source[wrong_source.size() - 4 + b] = (uint8_t)(c >> (8 * b));
  }
  Bytes bad_patch_crc = patch_with(B("abcd"), [](BpsWriter &w) { w.Action(0, 4); }, 4);
  bad_patch_crc.back() ^= 1;
  // The source has 8 bytes, so copying 4 from offset 6 would end at 10. The target copy from
  // offset 1 asks for the very byte about to be written. A literal run of 20 with 2 bytes given
  // would go on into the checksums.
  struct Case {
    const char *name;
    Bytes patch;
  } cases[] = {
      {"source CRC does not match", wrong_source},
      {"patch CRC does not match", bad_patch_crc},
      {"copy beyond the source",
       patch_with(B("ghij"), [](BpsWriter &w) { w.Action(2, 4); w.Relative(6); }, 4)},
      {"source read beyond the source",
       patch_with(Bytes(10, 'x'), [](BpsWriter &w) { w.Action(0, 10); }, 10)},
      {"source cursor before the start",
       patch_with(B("a"), [](BpsWriter &w) { w.Action(2, 1); w.Relative(-1); }, 1)},
      {"target copy of bytes not yet written",
       patch_with(B("aa"), [](BpsWriter &w) { w.Action(1, 1); w.Raw("a"); w.Action(3, 1); w.Relative(1); }, 2)},
      {"writes more than the target size",
       patch_with(B("ab"), [](BpsWriter &w) { w.Action(0, 3); }, 2)},
      {"writes less than the target size",
       patch_with(B("abc"), [](BpsWriter &w) { w.Action(0, 2); }, 3)},
      {"target read beyond the patch",
       patch_with(B("abcdefghijklmnopqrst"), [](BpsWriter &w) { w.Action(1, 20); w.Raw("ab"); }, 20)},
      {"huge target size", patch_with(B(""), [](BpsWriter &) {}, (uint64_t)1 << 40)},
      {"no magic", B("BPS2xxxxxxxxxxxxxxxx")},
      {"too short", B("BPS1")},
  };
  for (const Case &c : cases) {
    size_t size = 0;
    uint8_t *out = ApplyBps(source.data(), source.size(), c.patch.data(), c.patch.size(), &size);
    EXPECT_EQ(out, nullptr) << c.name;
    // Does nothing for the expected null, and releases the output if a patch is wrongly accepted.
    free(out);
  }
  // The good twin of the first cases applies.
  Bytes good = patch_with(B("abcd"), [](BpsWriter &w) { w.Action(0, 4); }, 4);
  // Shows that patch_with builds patches that apply, so the refusals above come from the damage
  // and not from the builder.
  size_t size = 0;
  uint8_t *out = ApplyBps(source.data(), source.size(), good.data(), good.size(), &size);
  ASSERT_NE(out, nullptr);
  EXPECT_EQ(std::string(out, out + size), "abcd");
  free(out);
}

}  // namespace
